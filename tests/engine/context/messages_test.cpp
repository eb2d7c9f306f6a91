// DATA and REQUEST handlers: time settings, reference positions, aiding data, property
// requests and refresh texts, and what the flow-manager thread applies of them afterwards.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/event.h"
#include "common/state_machine.h"
#include "config/aiding/adm.h"
#include "config/aiding/almanac_defined.h"
#include "config/properties/properties.h"
#include "engine/fm_update.h"
#include "engine/messages.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/wgs84_reference.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/standins.h"

namespace {

// ---- time ------------------------------------------------------------------------------

struct TAccuracyCase {
  const char* name;
  u32 msSinceLastSetting;  // 0: no setting before
  // Parts per million of drift: 20 ppm over 1000000 ms is 20 ms, and the 8 ms resolution makes it
  // 28.
  u16 ppm;
  u32 expectedMs;
};

// Uncertainty = RTC drift over the time since the last setting + resolution (8 ms), or
// 3000 ms + resolution for a first setting.
const TAccuracyCase kAccuracy[] = {
    {"FirstSetting", 0, 20, 3008},
    {"MillionMsAt20Ppm", 1000000, 20, 28},
    {"HundredMillionMsAt20Ppm", 100000000, 20, 2008},  // split product: 20 x 100000 / 1000
    {"MillionMsAt1000Ppm", 1000000, 1000, 1008},
};

class TimeAccuracy : public EngineTest, public ::testing::WithParamInterface<TAccuracyCase> {};

TEST_P(TimeAccuracy, Uncertainty) {
  const TAccuracyCase& c = GetParam();
  d_->config.rtcPpm = c.ppm;
  if (c.msSinceLastSetting != 0) {
    u32 now = 0;
    QkTimeGetMarker(&now);
    // Backdates the marker instead of waiting. The subtraction is unsigned, so a marker smaller
    // than the interval wraps round and does not go negative.
    d_->timeSettingMarker = now - c.msSinceLastSetting;
  }
  ASSERT_EQ(Engine().StartCounter(), 0);
  TQkTimeMessage time{};
  // The sender's accuracy only has to pass the limit. It does not enter the result: 28 ms is drift
  // plus resolution, with nothing of these 0.5 in it.
  time.accuracy = 0.5;
  TQkCommMessageData message = Message(4, &time);
  QkApgsHandleNewTime(d_, 3, 0, &message);
  // The same number of milliseconds is kept twice, as a plain count here and as a time offset in
  // timeUncertainty.
  EXPECT_EQ(d_->timeAccuracyClass, c.expectedMs);
  u32 uncertaintyMs = 0;
  QkTimeOffsetGetMS(&d_->timeUncertainty, &uncertaintyMs);
  EXPECT_EQ(uncertaintyMs, c.expectedMs);
  EXPECT_EQ(d_->timeSync, 1);
}

INSTANTIATE_TEST_SUITE_P(Settings, TimeAccuracy, ::testing::ValuesIn(kAccuracy),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, TimeAccuracyAtTheLimitIsAppliedAndAboveItIgnored) {
  LogCapture log;
  TQkTimeMessage time{};
  time.accuracy = 3600.001;
  TQkCommMessageData message = Message(4, &time);
  // A refusal on accuracy still returns 0, so it shows only in timeSync and the log.
  EXPECT_EQ(QkApgsHandleNewTime(d_, 3, 0, &message), 0);
  EXPECT_EQ(d_->timeSync, 0);
  EXPECT_EQ(log.Count("x3T,"), 1u);
  // The message holds a pointer to time, so changing the field is enough to send a new value.
  time.accuracy = 3600.0;
  QkApgsHandleNewTime(d_, 3, 0, &message);
  EXPECT_EQ(d_->timeSync, 1);
  // Still the value of a first setting, 3000 + 8: the refused message before it did not count as a
  // setting.
  EXPECT_EQ(d_->timeAccuracyClass, 3008u);
}

TEST_F(EngineTest, TimeWithDriftNeedsAValidDriftAndOtherKindsAreRefused) {
  LogCapture log;
  TQkTimeMessage time{};
  time.time = {2200, 0, 1000, 0};
  d_->timeAccuracyClass = 4;
  TQkCommMessageData message = Message(1, &time);
  EXPECT_EQ(QkApgsHandleNewTime(d_, 3, 0, &message), 0);
  // Kind 1 is accepted with result 0, but without a valid drift it leaves no pending time and does
  // not abort.
  EXPECT_EQ(d_->pendingTimeValid, 0);  // no drift calibration yet
  EXPECT_EQ(d_->abort, 0);
  EXPECT_EQ(log.Count("d29,"), 1u);
  for (u8 kind : {0, 2, 3, 5}) {
    message.kind = kind;
    EXPECT_EQ(QkApgsHandleNewTime(d_, 3, 0, &message), -2) << int(kind);
  }
  message.data = nullptr;
  // The kind is still 5 from the loop, which alone would give -2. The -1 shows that the missing
  // payload is checked before the kind.
  EXPECT_EQ(QkApgsHandleNewTime(d_, 3, 0, &message), -1);
  EXPECT_EQ(d_->timeSync, 0);
}

// ---- reference position ----------------------------------------------------------------

TEST_F(EngineTest, PositionBecomesTheReferenceInWholeMetresAndLaterOnesAreIgnored) {
  LogCapture log;
  TQkAgpsPosition position{32.0, 35.0, 100.0, {2200, 0, 345600, 0}};
  TQkCommMessageData message = Message(1, &position);
  ASSERT_EQ(QkApgsHandleNewPosition(d_, 4, 0, &message), 0);
  double truth[3];
  Wgs84Ecef(32.0, 35.0, 100.0, truth);
  for (int i = 0; i < 3; ++i) {
    // Truncation cuts towards zero. All three coordinates are positive here, so it equals rounding
    // down.
    EXPECT_EQ(d_->refEcef[i], std::trunc(truth[i])) << i;
    EXPECT_EQ(d_->lastPositionEcef[i], d_->refEcef[i]) << i;
  }
  EXPECT_EQ(d_->initialPositionSource, 1);
  EXPECT_EQ(d_->networkLocation, 1);
  // The reference is in place without a call of FmUpdateData, and no bit is left for a later pass
  // to apply it again.
  EXPECT_EQ(d_->dataUpdated & kQkDataUpdatedRefLocation, 0u);
  EXPECT_EQ(d_->lastPosition.timestamp.week, 2200);
  // Read back from the whole metres: within a metre of the message.
  EXPECT_NEAR(d_->lastPosition.latitude, 32.0, 2e-5);
  EXPECT_NEAR(d_->lastPosition.longitude, 35.0, 2e-5);
  EXPECT_NEAR(d_->lastPosition.altitude, 100.0, 1.5);

  TQkAgpsPosition later{10.0, 20.0, 5.0, {2201, 0, 0, 0}};
  message.data = &later;
  // The second message also returns 0. That it was ignored shows in the kept coordinates and in
  // week 2200, although its own week 2201 is newer.
  ASSERT_EQ(QkApgsHandleNewPosition(d_, 4, 0, &message), 0);
  EXPECT_EQ(log.Count("x3S,"), 1u);
  EXPECT_EQ(d_->refEcef[0], std::trunc(truth[0]));
  EXPECT_EQ(d_->lastPosition.timestamp.week, 2200);
}

TEST_F(EngineTest, AnAllZeroOrImpossiblePositionKeepsThePreviousReference) {
  LogCapture log;
  d_->refEcef[0] = 4000000.0;
  d_->refEcef[1] = 3000000.0;
  d_->refEcef[2] = 3500000.0;
  // Latitude 31 and the coordinates above are different places, so a reference recomputed from
  // either one would fail the checks below.
  d_->lastPosition = {31.0, 34.0, 10.0, {}};
  for (TQkAgpsPosition bad : {TQkAgpsPosition{0, 0, 0, {}}, TQkAgpsPosition{95.0, 10.0, 0, {}},
                              TQkAgpsPosition{NAN, 10.0, 0, {}}}) {
    TQkCommMessageData message = Message(1, &bad);
    // The handler answers 0 for an impossible position, and only the apply step, called directly
    // on the next line, reports the refusal as -3.
    EXPECT_EQ(QkApgsHandleNewPosition(d_, 4, 0, &message), 0);
    EXPECT_EQ(FmUpdateDataRefLocation(d_), -3);
    EXPECT_EQ(d_->refEcef[0], 4000000.0);
    EXPECT_EQ(d_->lastPosition.latitude, 31.0);
  }
  // A lower bound: at least one line for each of the three refused positions.
  EXPECT_GE(log.Count("aCz,"), 3u);
  TQkCommMessageData empty = Message(1, nullptr);
  EXPECT_EQ(QkApgsHandleNewPosition(d_, 4, 0, &empty), -1);
}

// ---- aiding data -----------------------------------------------------------------------

TQkAlmanacData BuiltInAlmanac() {
  TQkAlmanacData set{};
  QkAlmanacFillDefined(&set);
  // Set after the fill, so the set counts as 32 valid entries whatever the fill itself writes to
  // these two fields.
  set.count = 32;
  set.valid = 1;
  return set;
}

TEST_F(EngineTest, AlmanacDataIsStoredMarkedAndAppliedWithItsNotification) {
  TQkAlmanacData set = BuiltInAlmanac();
  TQkCommMessageData message = Message(1, &set);
  ASSERT_EQ(QkApgsHandleNewAlmanac(d_, 2, 0, &message), 0);
  // The handler only stores and marks. The working copy is brought up to date by FmUpdateData,
  // which then clears the mark.
  EXPECT_EQ(d_->dataUpdated & kQkDataUpdatedAlmanac, kQkDataUpdatedAlmanac);
  EXPECT_EQ(AdmGetInitilizeUpdate(d_->adm, kQkDataUpdatedAlmanac), 0);  // cycle closed
  // Without this bit FmUpdateData would still clear the marks but send no notification, as
  // DataBeforeTheInitialisationIsMarkedButNotReported shows.
  d_->fmState |= kQkFmStateInitialised;
  ASSERT_EQ(FmUpdateData(d_), 0);
  EXPECT_EQ(d_->dataUpdated, 0u);
  void* stored = nullptr;
  ASSERT_EQ(AdmGetDataPtr(d_->adm, kQkDataUpdatedAlmanac, &stored), 0);
  const auto* store = static_cast<const TQkAlmanacData*>(stored);
  EXPECT_GT(store->count, 0);
  EXPECT_EQ(d_->workAlmanac.count, store->count);
  // Compares the whole slot array, not just the first count entries.
  EXPECT_EQ(std::memcmp(d_->workAlmanac.slots, store->slots, sizeof store->slots), 0);
  // The slot index is the satellite number itself, not the number less one.
  EXPECT_EQ(d_->workAlmanac.slots[7].satellite, 7);
  // No ionosphere is stored; the report follows the almanac.
  const auto notes = Engine().Sent(EQkMsgNotification);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, 6146);
  ASSERT_EQ(Engine().Sent(EQkMsgStatus).size(), 1u);
  // With start position 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(Engine().Sent(EQkMsgStatus)[0].text.rfind("Almanac received,", 0), 0u);
}

struct TEmptyStoreCase {
  const char* name;
  u32 updated;
  // The exact codes in the order sent; an empty list demands silence. Marking only the reference
  // location still gives the almanac's -6146, so applying a reference also brings on the almanac's
  // update.
  std::vector<int> notifications;
};

// With nothing stored, each marked kind reports its failure (or nothing for ephemeris).
const TEmptyStoreCase kEmptyStores[] = {
    {"Almanac", kQkDataUpdatedAlmanac, {-6146}},
    {"Tlm", kQkDataUpdatedTlm, {-6149}},
    {"LongTermEphemeris", kQkDataUpdatedLtEphemeris, {-6150}},  // not registered
    {"Ephemeris", kQkDataUpdatedEphemeris, {}},
    {"ReferenceLocationThenAlmanac", kQkDataUpdatedRefLocation, {-6146}},
};

// The fixture makes a new engine for each row, so no row sees data that another one stored.
class EmptyStores : public EngineTest, public ::testing::WithParamInterface<TEmptyStoreCase> {};

TEST_P(EmptyStores, ReportTheirFailure) {
  d_->fmState |= kQkFmStateInitialised;
  d_->dataUpdated = GetParam().updated;
  // The result is not checked: the rows are judged by the cleared word and the notifications
  // alone.
  FmUpdateData(d_);
  EXPECT_EQ(d_->dataUpdated, 0u);
  std::vector<int> codes;
  for (const auto& m : Engine().Sent(EQkMsgNotification)) codes.push_back(m.code);
  EXPECT_EQ(codes, GetParam().notifications);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EmptyStores, ::testing::ValuesIn(kEmptyStores),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, DataBeforeTheInitialisationIsMarkedButNotReported) {
  d_->dataUpdated = kQkDataUpdatedAlmanac | kQkDataUpdatedTlm | kQkDataUpdatedEphemeris;
  EXPECT_EQ(FmUpdateData(d_), 0);
  // The marks are used up even though nothing was reported, so initialising later does not bring
  // these reports back.
  EXPECT_EQ(d_->dataUpdated, 0u);
  EXPECT_TRUE(Engine().Sent().empty());
}

TEST_F(EngineTest, DataWithoutPayloadClosesTheInitialCycleAndStoresNothing) {
  LogCapture log;
  TQkCommMessageData message = Message(1, nullptr);
  // -35 means the initial cycle for this kind is still open, and 0 means it is closed.
  EXPECT_EQ(AdmGetInitilizeUpdate(d_->adm, kQkDataUpdatedEphemeris), -35);
  // A message without payload is a valid answer and returns 0, while a missing message, tested
  // last, is an error.
  EXPECT_EQ(QkApgsHandleNewEphemeris(d_, 1, 0, &message), 0);
  EXPECT_EQ(AdmGetInitilizeUpdate(d_->adm, kQkDataUpdatedEphemeris), 0);
  EXPECT_EQ(d_->dataUpdated, 0u);
  EXPECT_EQ(log.Count("aEh,00000002"), 1u);
  EXPECT_EQ(QkApgsHandleNewEphemeris(d_, 1, 0, nullptr), -1);
}

TEST_F(EngineTest, SelfAssistedEphemerisCollectionFollowsItsSwitch) {
  LogCapture log;
  d_->saEphemerisSwitch = 1;
  d_->dataUpdated = kQkDataUpdatedSaEphemeris;
  EXPECT_EQ(FmUpdateData(d_), 0);
  EXPECT_EQ(d_->saEphemerisSwitchActive, 1);
  EXPECT_EQ(log.Count("e2t,Enabled"), 1u);
  // The first pass cleared the mark, so it has to be set again for the second pass to look at the
  // switch at all.
  d_->dataUpdated = kQkDataUpdatedSaEphemeris;
  FmUpdateData(d_);  // unchanged switch: nothing to do
  EXPECT_EQ(log.Count("e2t,"), 1u);
}

TEST_F(EngineTest, RefusedDataLeavesTheInitialCycleOpen) {
  LogCapture log;
  TQkAlmanacData set = BuiltInAlmanac();
  TQkCommMessageData message = Message(7, &set);  // a kind the store does not know
  EXPECT_EQ(QkApgsHandleNewAlmanac(d_, 2, 0, &message), 0);
  EXPECT_EQ(log.Count("aEg,"), 1u);
  // A refused payload leaves the cycle open at -35, whereas a message with no payload closes it.
  EXPECT_EQ(AdmGetInitilizeUpdate(d_->adm, kQkDataUpdatedAlmanac), -35);
  EXPECT_EQ(d_->dataUpdated, 0u);
}

TEST_F(EngineTest, HostAidingUpdateRejectsMalformedBuffers) {
  const u8 shortRecord[10] = {};
  EXPECT_EQ(QkApiGpsAidingUpdate(d_, shortRecord, sizeof shortRecord, 1), -6);
  const u8 noise[64] = {'N', 'O', 'T', 'A', 'F', 'I', 'L', 'E'};
  EXPECT_LT(QkApiGpsAidingUpdate(d_, noise, sizeof noise, 2), 0);
  // The same bytes as above: kind 2 fails with a negative code on the contents, while kind 3 is
  // refused with -2.
  EXPECT_EQ(QkApiGpsAidingUpdate(d_, noise, sizeof noise, 3), -2);
  EXPECT_EQ(QkApiGpsAidingUpdate(d_, nullptr, 10, 1), -1);
  EXPECT_EQ(d_->dataUpdated, 0u);
  void* stored = nullptr;
  ASSERT_EQ(AdmGetDataPtr(d_->adm, kQkDataUpdatedEphemeris, &stored), 0);
  // The store exists from creation and must still be empty, so none of the refused buffers left a
  // partial entry behind.
  EXPECT_EQ(static_cast<TQkEphemerisData*>(stored)->count, 0);
  EXPECT_EQ(QkApiGpsAidingUpdateComplete(d_), 0);
  EXPECT_EQ(QkApiGpsAidingUpdateComplete(nullptr), -1);
}

// ---- configuration applied between passes ----------------------------------------------

TEST_F(EngineTest, PendingConfigurationIsAppliedWithTheSnapDurationAndDrift) {
  d_->pending.trackingSnapDuration = 513;
  d_->pending.trackingPeriod = 3;
  d_->initialDrift = 0.5f;
  // This flag alone makes FmUpdateData take over the pending settings; neither a data mark nor the
  // initialised bit is set here.
  d_->configChanged = 1;
  FmUpdateData(d_);
  EXPECT_EQ(d_->configChanged, 0);
  EXPECT_EQ(d_->config.trackingPeriod, 3);
  // An odd duration is split: the requested 513 becomes an active 512 with oddDuration set to 1.
  EXPECT_EQ(d_->activeSnapDuration, 512);
  EXPECT_EQ(d_->oddDuration, 1);
  EXPECT_FLOAT_EQ(d_->activeDrift, 0.5f);
  EXPECT_FLOAT_EQ(d_->snapRequest.tcxoDrift, 0.5f);
}

// ---- properties and texts --------------------------------------------------------------

TEST_F(EngineTest, PropertyGetAnswersValuesAndSubtrees) {
  LogCapture log;
  const char* row[] = {"CONFIG/TRACKING/PERIOD"};
  ASSERT_EQ(QkAgpsHandleNewPropGetRequest(d_, 0x8013, 1, row), 0);
  // The code is decimal 13, although the low byte of 0x8013 is 0x13, or 19.
  EXPECT_EQ(d_->lastCommandCode, 13u);
  const char* subtree[] = {"CONFIG/TRACKING/DRIFT-UPDATE"};
  ASSERT_EQ(QkAgpsHandleNewPropGetRequest(d_, 0x8013, 1, subtree), 0);
  const auto answers = Engine().Sent(EQkMsgProperty);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].text, "CONFIG/TRACKING/PERIOD=10");
  EXPECT_NE(answers[1].text.find("<SORVANE>"), std::string::npos);
  EXPECT_NE(answers[1].text.find("DRIFT-UPDATE"), std::string::npos);
  // The whole configuration does not fit the 5120-byte answer.
  const char* config[] = {"CONFIG"};
  EXPECT_EQ(QkAgpsHandleNewPropGetRequest(d_, 0x8013, 1, config), -108);
  EXPECT_EQ(log.Count("aE8,CONFIG"), 1u);
  // Still the two earlier answers: a subtree that is too long is refused as a whole and not sent
  // in part.
  EXPECT_EQ(Engine().Sent(EQkMsgProperty).size(), 2u);
  const char* unknown[] = {"CONFIG/NO-SUCH-ROW"};
  EXPECT_LT(QkAgpsHandleNewPropGetRequest(d_, 0x8013, 1, unknown), 0);
  const char* none[] = {nullptr};
  EXPECT_EQ(QkAgpsHandleNewPropGetRequest(d_, 0x8013, 1, none), -1);
}

TEST_F(EngineTest, PropertySetPassesTheEnginesCodeAndTheLongSnapRule) {
  TQkVariant v{};
  v.kind = EQkVariantText;
  v.value.text = "7";
  TQkCommPropertySet unknown{"CONFIG/NO-SUCH-ROW", &v};
  // Takes the engine's own code first, so the handler is compared with it and not with a fixed
  // number. The log capture starts afterwards, so this call cannot add to the count.
  const int missing = QkApiGpsPropertySet(d_, unknown.name, &v);
  LogCapture log;
  EXPECT_EQ(QkAgpsHandleNewPropSetRequest(d_, 0x8012, 1, &unknown), missing);
  EXPECT_EQ(log.Count("aEe,CONFIG/NO-SUCH-ROW"), 1u);
  // Needed for the comparison above to mean anything: two zeros would also be equal.
  EXPECT_LT(missing, 0);
  EXPECT_EQ(d_->lastCommandCode, 12u);
  v.value.text = "seven";
  TQkCommPropertySet bad{"CONFIG/TRACKING/PERIOD", &v};
  EXPECT_LT(QkAgpsHandleNewPropSetRequest(d_, 0x8012, 1, &bad), 0);
  // A text that is not a number is refused before it touches the pending value, which stays at its
  // default of 10.
  EXPECT_EQ(d_->pending.trackingPeriod, 10);

  // A 1280-ms snap duration remembers the tracking period; the next duration restores it.
  v.value.text = "1280";
  TQkCommPropertySet longSnap{"CONFIG/TRACKING/SNAP-DURATION", &v};
  ASSERT_EQ(QkAgpsHandleNewPropSetRequest(d_, 0x8012, 1, &longSnap), 0);
  TQkVariant period{};
  period.kind = EQkVariantText;
  period.value.text = "5";
  // Changes the period while the long duration is in force, so that the restore can be told from a
  // value that was merely left alone.
  ASSERT_EQ(QkApiGpsPropertySet(d_, "CONFIG/TRACKING/PERIOD", &period), 0);
  // longSnap points to v, so this changes the value it carries.
  v.value.text = "512";
  ASSERT_EQ(QkAgpsHandleNewPropSetRequest(d_, 0x8012, 1, &longSnap), 0);
  // The period was 10 when 1280 was set, then became 5, and setting 512 brings back the remembered
  // 10.
  EXPECT_EQ(d_->pending.trackingPeriod, 10);
  EXPECT_EQ(QkAgpsHandleNewPropSetRequest(d_, 0x8012, 1, nullptr), -1);
}

TEST_F(EngineTest, RefreshTextsSetTheirRefreshRows) {
  EXPECT_EQ(QkApgsHandleNewSms(d_, 0, 0, const_cast<char*>("Almanac")), 0);
  EXPECT_EQ(QkApgsHandleNewSms(d_, 0, 0, const_cast<char*>("LTE")), -9);  // no such row
  // Letter case does not matter: the lower-case text finds the same row as "Almanac" above.
  EXPECT_EQ(QkApgsHandleNewSms(d_, 0, 0, const_cast<char*>("almanac")), 0);
  EXPECT_EQ(QkApgsHandleNewSms(d_, 0, 0, nullptr), -1);
}

TEST_F(EngineTest, RequestsCarryTheirPayloads) {
  ASSERT_EQ(QkAgpsRequestTime(d_), 0);
  ASSERT_EQ(QkAgpsRequestPosition(d_), 0);
  const auto time = Engine().Sent(0x8003);
  ASSERT_EQ(time.size(), 1u);
  EXPECT_EQ(time[0].kind, 1);
  EXPECT_DOUBLE_EQ(time[0].accuracy, 750.0);
  EXPECT_EQ(Engine().Sent(0x8004).size(), 1u);
  // The temporary string lives until the end of the full expression, so its pointer is valid
  // throughout the call.
  ASSERT_EQ(QkAgpsSendStatus(d_, std::string(150, 'x').c_str()), 0);
  // Of 150 characters 99 remain, which leaves one byte for the terminating zero.
  EXPECT_EQ(Engine().Sent(EQkMsgStatus)[0].text.size(), 99u);  // cut to the 100-byte buffer
  EXPECT_EQ(QkAgpsSendStatus(nullptr, "x"), -1);
}

// ---- queries of the SUPL glue and stand-in modes ---------------------------------------

TEST_F(EngineTest, StandbyIdleAndEphemerisQueries) {
  EXPECT_EQ(QkAgpsIsIdleOnAndModeStandby(d_), 0);
  d_->modeRequest = 0x1;
  d_->idleActive = 1;
  EXPECT_EQ(QkAgpsIsIdleOnAndModeStandby(d_), 1);

  d_->snapRequest.snapStart.time = {2200, 0, 1000, 0};
  d_->snapRequest.aiding.count = 3;
  d_->snapRequest.aiding.entries[0].svid = 5;
  d_->snapRequest.aiding.entries[1].svid = 40;  // not a GPS satellite number: skipped
  d_->snapRequest.aiding.entries[2].svid = 12;
  u32 invalid = 0;
  CheckValidEphemeris(d_, &invalid);
  // Bit svid - 1 stands for a satellite: 5 sets bit 4 and 12 sets bit 11, giving 0x810.
  EXPECT_EQ(invalid, (1u << 4) | (1u << 11));  // no ephemeris stored
  EXPECT_EQ(QkAgpsIsEphemerisRequested(d_), 0);  // neither tracking nor wanted
  // With tracking active, the same missing ephemerides now count as a request.
  d_->trackingActive = 1;
  EXPECT_EQ(QkAgpsIsEphemerisRequested(d_), 1);
  EXPECT_EQ(CheckValidEphemeris(d_, nullptr), -1);
}

TEST_F(EngineTest, DataBitTimesAndTlmRequestsOfTheTrackModes) {
  // Second 600 is a multiple of the 6 s GPS subframe. The answer changes between 679 ms and 682 ms
  // after it.
  TQkAgpsTime subframe{2200, 0, 600, 679000000};
  EXPECT_EQ(isHaveDataBits(&subframe), 1);
  subframe.nanoseconds = 682000000;
  EXPECT_EQ(isHaveDataBits(&subframe), 0);
  EXPECT_EQ(QkAgpsReqTlmFlagForSatSet(d_, 32, 1), 0);
  EXPECT_EQ(IsSatTlmReq(d_, 32), 1);
  // Satellite numbers end at 32, so 33 is refused with -1.
  EXPECT_EQ(QkAgpsReqTlmFlagForSatSet(d_, 33, 1), -1);
}

}  // namespace
