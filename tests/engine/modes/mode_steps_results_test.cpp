// The results bookkeeping of the shared steps on a bare engine context: regression, the
// best-results decision, the measurement history, the time-sync satellite ages, the
// hypothesis verification's work-pad check and the small conditions.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "common/history.h"
#include "common/state_machine.h"
#include "common/result_codes.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"
#include "support/log_capture.h"

namespace {

// Every test starts from a value-initialised context, so a step sees just what the test puts in.
// owner_ has to stay declared ahead of d_, because members are initialised in declaration order
// and d_ takes its pointer from owner_.
class ResultsStepsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (d_->measureHistory != nullptr) QkHistoryDestroy(&d_->measureHistory);
  }
  // Appends at the current count, so the order of the calls fixes the index: in the regression
  // test satellite 5 is added second and is later changed through measurements[1]. The caller
  // keeps the count within the array.
  static void Add(TQkRawResults& raw, int svid, float doppler, float snr) {
    TQkSatMeasurement& m = raw.measurements[raw.count++];
    m.svid = static_cast<s8>(svid);
    m.doppler = doppler;
    m.snr = snr;
  }
  void Aid(int svid, float doppler) {
    TQkAidingList& a = d_->snapRequest.aiding;
    a.entries[a.count].svid = static_cast<s8>(svid);
    a.entries[a.count].doppler = doppler;
    ++a.count;
  }
  bool Regression() const { return (d_->fmState & kQkFmStateRegression) != 0; }
  std::unique_ptr<TQkAgpsData> owner_ = std::make_unique<TQkAgpsData>();
  TQkAgpsData* d_ = owner_.get();
};

// Aided and measured Dopplers are paired by satellite number, not by position: the aiding lists 5
// before 9, the results hold 9 before 5. One pair 200 Hz or more apart is enough to turn
// regression off.
TEST_F(ResultsStepsTest, RegressionNeedsEveryDopplerWithin200Hz) {
  EXPECT_EQ(EnableRegression(nullptr, d_, 0), 0);
  EXPECT_TRUE(Regression()) << "no aiding: regression";

  Aid(5, 1000.0f);
  Aid(9, -500.0f);
  Aid(12, 40.0f);  // listed but not measured: not compared
  Add(d_->rawResults, 9, -500.0f + 150.0f, 20.0f);
  Add(d_->rawResults, 5, 1200.0f, 20.0f);  // exactly 200 Hz apart
  // The flag is still up from the call without aiding, so the step has to clear it here and not
  // merely leave it unset.
  EXPECT_EQ(EnableRegression(nullptr, d_, 0), 0);
  EXPECT_FALSE(Regression());

  // Satellite 5 is aided at 1000 Hz, so it is now 199.5 Hz off, and satellite 9 is still 150 Hz
  // off: both are inside the limit and the flag returns.
  d_->rawResults.measurements[1].doppler = 1199.5f;
  EXPECT_EQ(EnableRegression(nullptr, d_, 0), 0);
  EXPECT_TRUE(Regression());
  d_->rawResults.measurements[1].doppler = 799.0f;  // 201 Hz below
  EXPECT_EQ(EnableRegression(nullptr, d_, 0), 0);
  EXPECT_FALSE(Regression());

  // The Dopplers still differ by 201 Hz, so a step that did its work would clear this flag. That
  // it survives shows the incoming failure code is handed back before anything is compared.
  QkAgpsWordOr(d_->fmState, kQkFmStateRegression);
  EXPECT_EQ(EnableRegression(nullptr, d_, EQkExitMode), EQkExitMode);
  EXPECT_TRUE(Regression()) << "an aborted step changes nothing";
}

// One row of the decision table; an expected value of 1 means the current results should replace
// the store.
struct BestCase {
  const char* name;
  std::vector<int> current;  // satellites of the current results (SNR 20)
  std::vector<int> store;    // of the best-results store
  // Seconds by which the store's time lies before the current 5000 s: 30 puts it at 4970 s.
  s32 storeOlderS;
  bool noFirstPosition;
  int expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages instead of the bytes of the struct.
void PrintTo(const BestCase& c, std::ostream* os) { *os << c.name; }

// ResultsStepsTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class BestResultsTest : public ResultsStepsTest, public ::testing::WithParamInterface<BestCase> {};

// The requested satellites decide first: more of them than in the store means save, and on a tie
// the current results need at least as many satellites in total. With fewer, they win only over a
// store at least 30 s old and with enough satellites of their own.
TEST_P(BestResultsTest, Decision) {
  const BestCase& c = GetParam();
  // Satellite n is bit n - 1. The two requests sit in different mask words, so MoreInMask passes
  // only if both words are counted: with the first word alone it would be a tie of one each, lost
  // by two satellites to four.
  d_->modeSteps.ephemerisRequestMask[0] = 1u << (3 - 1);   // satellite 3
  d_->modeSteps.ephemerisRequestMask[1] = 1u << (14 - 1);  // satellite 14
  d_->snapRequest.noiseReferenceSvid = 31;
  // Acts as a lower limit in this decision: against a stale store four current satellites are
  // enough and three are not.
  d_->config.coldStartMaxSatellitesForSearch = 4;
  d_->rawResults.time = TQkAgpsTime{2300, 0, 5000, 0};
  d_->modeSteps.bestResults.time = TQkAgpsTime{2300, 0, static_cast<u32>(5000 - c.storeOlderS), 0};
  for (int s : c.current) Add(d_->rawResults, s, 0.0f, 20.0f);
  for (int s : c.store) Add(d_->modeSteps.bestResults, s, 0.0f, 20.0f);
  if (c.noFirstPosition) QkAgpsWordOr(d_->fmState, kQkFmStateNoFirstPosition);
  EXPECT_EQ(SaveBestSnapResultsCond(nullptr, d_, 0, 0), c.expected);
}

// The lambda turns each name into part of the test's name, so the names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    SaveBestSnapResultsCond, BestResultsTest,
    ::testing::Values(
        BestCase{"MoreInMask", {3, 14}, {3, 5, 6, 7}, 0, true, 1},
        BestCase{"SameInMaskAtLeastAsMany", {3, 5}, {14, 6}, 0, true, 1},
        BestCase{"SameInMaskFewer", {3}, {14, 6}, 0, true, 0},
        // The noise reference is not counted.
        BestCase{"NoiseReferenceNotCounted", {3, 31}, {14, 6}, 0, true, 0},
        BestCase{"FewerInMaskStaleStoreEnoughSats", {1, 2, 4, 5}, {3, 14}, 30, true, 1},
        BestCase{"FewerInMaskStoreNotStaleEnough", {1, 2, 4, 5}, {3, 14}, 29, true, 0},
        BestCase{"FewerInMaskStaleStoreTooFewSats", {1, 2, 4}, {3, 14}, 60, true, 0},
        BestCase{"OnlyWithoutAFirstPosition", {3, 14}, {}, 0, false, 0}),
    [](const ::testing::TestParamInfo<BestCase>& info) { return info.param.name; });

// The results, the start point of their snap and the state bit are stored by the same step, so a
// reader that sees the bit finds results and point that belong together.
TEST_F(ResultsStepsTest, BestResultsStoreTakesTheCurrentResults) {
  Add(d_->rawResults, 7, 10.0f, 25.0f);
  d_->snapRequest.snapStart.ticks = 123456;
  EXPECT_EQ(SaveBestSnapResults(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->modeSteps.bestResults.count, 1);
  EXPECT_EQ(d_->modeSteps.bestResults.measurements[0].svid, 7);
  EXPECT_EQ(d_->modeSteps.bestResultsPoint.ticks, 123456u);
  EXPECT_NE(d_->fmState & kQkFmStateBestResultsSaved, 0u);
}

TEST_F(ResultsStepsTest, MeasurementHistoryStampsTheBlockTime) {
  // The element size has to be that of TQkRawResults, because the entry read back below is cast to
  // that type.
  ASSERT_EQ(QkHistoryCreate(&d_->measureHistory, sizeof(TQkRawResults), 4), 0);
  d_->config.coldStartMaxMeasuresHistory = 30;
  for (int s : {1, 2, 3}) Add(d_->rawResults, s, 0.0f, 20.0f);
  d_->snapRequest.blockLength = 400;
  d_->snapBlockIndex = 3;
  EXPECT_EQ(SaveMeasureHistoryCond(nullptr, d_, 0, 0), 0) << "odd block";
  // The time-sync variant accepts the same block 3 that the plain condition has just turned down.
  EXPECT_EQ(SaveMeasureHistoryInTimeSyncCond(nullptr, d_, 0, 0), 1);
  d_->rawResults.time = TQkAgpsTime{2300, 0, 10, 999000000};
  d_->furtherSnaps = 2;
  EXPECT_EQ(SaveMeasureHistory(nullptr, d_, 0), 0);
  // 3 blocks of 400 ms after 10.999 s: 12.199 s, the nanoseconds carried into the seconds.
  EXPECT_EQ(d_->rawResults.time.seconds, 12u);
  EXPECT_EQ(d_->rawResults.time.nanoseconds, 199000000u);
  u32 held = 0;
  ASSERT_EQ(QkHistoryCount(d_->measureHistory, &held), 0);
  EXPECT_EQ(held, 1u);
  void* newest = nullptr;
  ASSERT_EQ(QkHistoryGet(d_->measureHistory, 0, &newest), 0);
  // The stored copy carries the moved time as well, so the stamp is applied before the results are
  // pushed.
  EXPECT_EQ(static_cast<TQkRawResults*>(newest)->time.seconds, 12u);
  EXPECT_EQ(d_->furtherSnaps, 1);

  // An even block passes with three measurements. The count and the history limit are then spoiled
  // one at a time, with the count restored in between, so each 0 has a single cause.
  d_->snapBlockIndex = 2;
  EXPECT_EQ(SaveMeasureHistoryCond(nullptr, d_, 0, 0), 1);
  d_->rawResults.count = 2;
  EXPECT_EQ(SaveMeasureHistoryCond(nullptr, d_, 0, 0), 0) << "fewer than 3 measurements";
  d_->rawResults.count = 3;
  d_->config.coldStartMaxMeasuresHistory = 0;
  EXPECT_EQ(SaveMeasureHistoryCond(nullptr, d_, 0, 0), 0) << "history off";
}

TEST_F(ResultsStepsTest, SatelliteValidityAgesTheFirstChannelsOnly) {
  TQkColdStartState& cs = d_->coldStart;
  // The limit itself is already too old: age 29 stays valid, ages 30 and 31 do not.
  cs.timeSyncAgeLimit = 30;
  const u16 ages[] = {29, 30, 31, 0, 100};
  for (u32 i = 0; i < 5; ++i) {
    cs.timeSyncSats[i] = TQkTimeSyncSatSlot{static_cast<u8>(i + 1), 1, ages[i]};
  }
  cs.timeSyncSats[3].svid = 0;  // a free slot is not aged
  cs.timeSyncSats[3].age = 500;
  d_->snapRequest.channelCount = 5;  // slots 0..3
  EXPECT_EQ(UpdateValidSatAndSafeBits(nullptr, d_, 0), 0);
  // Slot 4 keeps its validity in spite of age 100, since five channels cover only the first four
  // slots; slot 3 keeps it because it holds no satellite.
  const u8 valid[] = {1, 0, 0, 1, 1};
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(cs.timeSyncSats[i].valid, valid[i]) << i;

  // With this set, age no longer matters: slot 0, at age 29, loses its validity too once the
  // channel count covers it.
  cs.timeSyncAllInvalid = 1;
  d_->snapRequest.channelCount = 1;
  EXPECT_EQ(UpdateValidSatAndSafeBits(nullptr, d_, 0), 0);
  EXPECT_EQ(cs.timeSyncSats[0].valid, 1) << "one channel: nothing aged";
  d_->snapRequest.channelCount = 200;  // more channels than slots: the table's end holds
  EXPECT_EQ(UpdateValidSatAndSafeBits(nullptr, d_, 0), 0);
  for (u32 i = 0; i < 5; ++i) {
    if (cs.timeSyncSats[i].svid != 0) {
      EXPECT_EQ(cs.timeSyncSats[i].valid, 0) << i;
    }
  }
  EXPECT_EQ(UpdateValidSatAndSafeBits(nullptr, d_, EQkExitMode), EQkExitMode);
}

TEST_F(ResultsStepsTest, HypothesisVerificationWithAShortPad) {
  Add(d_->rawResults, 4, 100.0f, 10.0f);
  std::vector<u8> scratch(4096);
  std::vector<u8> snap(64 * 512);
  // The capture must exist before the call, as the log line is written while the verification
  // runs.
  LogCapture log;
  EXPECT_EQ(HypoVerification(d_, &d_->spThresholds.ncfix, snap.data(), &d_->rawResults,
                             scratch.data(), static_cast<u32>(scratch.size()), &d_->abort, 128, 128),
            EQkNoMemory);
  EXPECT_TRUE(log.Count("aHL") == 1);
  EXPECT_EQ(d_->rawResults.measurements[0].doppler, 100.0f) << "results untouched";
  // The pad is as short as before, yet the result changes to the abort code, so the abort byte is
  // looked at before the pad size.
  d_->abort = 1;
  EXPECT_EQ(HypoVerification(d_, &d_->spThresholds.ncfix, snap.data(), &d_->rawResults,
                             scratch.data(), static_cast<u32>(scratch.size()), &d_->abort, 128, 128),
            EQkExitMode);
}

TEST_F(ResultsStepsTest, SmallStepsAndConditions) {
  EXPECT_EQ(FirstBlockCond(nullptr, d_, 0, 0), 1);
  d_->snapBlockIndex = 1;
  EXPECT_EQ(FirstBlockCond(nullptr, d_, 0, 0), 0);
  d_->snapBlockIndex = 0;
  // Block 0 alone would give 1; the incoming failure code makes the condition false.
  EXPECT_EQ(FirstBlockCond(nullptr, d_, 0, EQkExitMode), 0);
  // A timeout ends the search normally and becomes 0, while another failure is passed on.
  EXPECT_EQ(SearchMoreSatellitesSMTerminate(nullptr, d_, EQkTimeout), 0);
  EXPECT_EQ(SearchMoreSatellitesSMTerminate(nullptr, d_, EQkGeneralError), EQkGeneralError);
  EXPECT_EQ(DetectSatellitesTerminate(nullptr, d_, -7), -7);
  EXPECT_EQ(ColdStartDelayCalculate(10, 0), 11);
  EXPECT_EQ(ColdStartDelayCalculate(10, 3), 4);

  Add(d_->rawResults, 6, -1234.0f, 30.0f);
  Add(d_->rawResults, 19, 567.0f, 25.0f);
  // Set beforehand so that the copy can be seen to clear it; the initialise step then raises it
  // again.
  d_->savedAidingMarker = 1;
  EXPECT_EQ(CopyAidingFromResults(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->snapRequest.aiding.count, 2);
  EXPECT_EQ(d_->savedAidingList.entries[1].svid, 19);
  EXPECT_EQ(d_->savedAidingList.entries[1].doppler, 567.0f);
  EXPECT_EQ(d_->savedAidingMarker, 0);
  EXPECT_EQ(DetectAutonomousSatellitesInitilize(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->savedAidingMarker, 1);
  EXPECT_EQ(DeleteAiding(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->snapRequest.aiding.count, 0);
  EXPECT_EQ(CopyAidingFromTimeSync(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->snapRequest.aiding.entries[0].doppler, -1234.0f);
}

}  // namespace

namespace {

// A small machine of shared rows through the runner: a pass ends in the recovery row and the
// terminal row; a raised abort byte unwinds it with -22 and none of the rows' effects.
int SetRequestedTo64(void*, void* context, int) {
  // The incoming code is ignored on purpose of the check: a length of 64 tells only that the
  // runner reached this row.
  static_cast<TQkAgpsData*>(context)->snapRequest.requestedLength = 64;
  return 0;
}

const TQkStateMachineTransition kAnyFailureToRecovery[] = {{kQkStateAnyFailure, 4}};
// On block 0 the condition holds and the pass carries on through this row and the next, as the
// regression bit and the length of 64 show.
const TQkStateMachineCondition kFirstBlock[] = {{FirstBlockCond, 4}};
// Jump targets are positions in this array, and 4 is HandleHardwareRecovery. Adding or removing a
// row ahead of it means changing both tables above and the row count in kMachine.
const TQkStateMachineState kRows[] = {
    {EQkStateKindActionWithTransitions, {.action = CreateReqSatsList}, 0, nullptr, 1,
     kAnyFailureToRecovery, nullptr, "CreateReqSatsList"},
    {EQkStateKindActionWithTransitions, {.action = EnableRegression}, 1, kFirstBlock, 1,
     kAnyFailureToRecovery, nullptr, "EnableRegression"},
    {EQkStateKindAction, {.action = SetRequestedTo64}, 0, nullptr, 0, nullptr, nullptr, "Set"},
    {EQkStateKindAction, {.action = DummyState}, 0, nullptr, 0, nullptr, nullptr, "DummyState"},
    {EQkStateKindAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr,
     "HandleHardwareRecovery"},
    {EQkStateKindAction, {.action = TempTermination}, 0, nullptr, 0, nullptr, nullptr,
     "TempTermination"},
};
const TQkStateMachine kMachine = {"SharedRowsSM", kRows, 6};

TEST(SharedRowsMachine, PassAndModeSwitch) {
  auto owner = std::make_unique<TQkAgpsData>();
  TQkAgpsData* d = owner.get();
  EXPECT_EQ(QkStateMachineRun(&kMachine, d, 0), 0);
  EXPECT_EQ(d->modeSteps.searchList.count, 32);
  EXPECT_NE(d->fmState & kQkFmStateRegression, 0u);
  EXPECT_EQ(d->snapRequest.requestedLength, 64);

  // A fresh context keeps the effects of the first pass from being taken for those of the aborted
  // one. d has to be read again, since the assignment destroys the old object.
  owner = std::make_unique<TQkAgpsData>();
  d = owner.get();
  QkAgpsAbortSet(d, 1);
  EXPECT_EQ(QkStateMachineRun(&kMachine, d, 0), EQkExitMode);
  EXPECT_EQ(d->modeSteps.searchList.count, 0) << "aborted rows change nothing";
  EXPECT_EQ(d->fmState, 0u);
  EXPECT_EQ(d->snapRequest.requestedLength, 0) << "the failure went straight to recovery";
}

}  // namespace

namespace {

// The additional search's snap starts where the schedule put the NCFIX-while-tracking snap.
TEST(AdditionalSearchSnap, TakesTheScheduledNcfixStart) {
  auto owner = std::make_unique<TQkAgpsData>();
  TQkAgpsData* d = owner.get();
  TQkSnapRequest& r = d->snapRequest;
  for (u32 i = 0; i < kQkScheduledSnapRows; ++i) r.scheduled.type[i] = kQkSnapTypeNone;
  // Row 0 comes first and is due sooner, but has another type; the start and the 730 expected
  // below come from row 1, so the row is chosen by type.
  r.scheduled.type[0] = 2;
  r.scheduled.timeToSnap[0] = 40;
  r.scheduled.type[1] = 4;
  r.scheduled.timeToSnap[1] = 730;
  r.scheduled.start[1].ticks = 987654321;
  // These three start at values other than the ones the step leaves behind, so each check after
  // the call proves a write.
  d->modeSteps.additionSearch = 1;
  d->snapBlockIndex = 5;
  r.captureMode = kQkCaptureCorrelation;

  // No scheduled types: the start stays to be computed at the request.
  EXPECT_EQ(SearchMoreSatellitesPrepareSnap(nullptr, d, 0), 0);
  EXPECT_EQ(u64{r.snapStart.ticks}, 0u);
  EXPECT_EQ(r.captureMode, kQkCaptureRaw);
  EXPECT_EQ(r.gridPeriod, 10);
  EXPECT_EQ(d->snapBlockIndex, 0);
  EXPECT_EQ(d->modeSteps.additionSearch, 0);

  // 0x14 has bits 2 and 4 set, matching the two types listed in the schedule.
  d->snapTypeMask = 0x14;
  EXPECT_EQ(SearchMoreSatellitesPrepareSnap(nullptr, d, 0), 0);
  EXPECT_EQ(u64{r.snapStart.ticks}, 987654321u);
  EXPECT_EQ(r.timeToSnap, 730u);

  r.scheduled.timeToSnap[1] = 0;  // listed but not scheduled
  EXPECT_EQ(SearchMoreSatellitesPrepareSnap(nullptr, d, 0), EQkGeneralError);
}

}  // namespace
