// The signal test's steps and machine on an engine over the simulated chip: entry and exit of
// the mode, the window pairing of a tracking block, the empty-search path through recovery,
// the missing cold-start services and the abort of every step.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/result_codes.h"
#include "common/state_machine.h"
#include "engine/mode_steps.h"
#include "engine/mode_tables.h"
#include "engine/modes/modes_engine.h"
#include "records/agps_data.h"
#include "records/sat_info_list.h"
#include "support/log_capture.h"
#include "trackmodes/signal_test.h"

namespace {

using SignalTestSteps = ModesEngineTest;

std::vector<TQkSatInfoList> SatInfo(EngineContext& engine) {
  std::vector<TQkSatInfoList> out;
  for (const TCapturedMessage& m : engine.Sent(EQkMsgSatInfoResult)) {
    TQkSatInfoList l{};
    if (m.payload.size() >= sizeof l) std::memcpy(&l, m.payload.data(), sizeof l);
    out.push_back(l);
  }
  return out;
}

void AddMeasurement(TQkRawResults& raw, int svid, float snr) {
  TQkSatMeasurement& m = raw.measurements[raw.count++];
  m.svid = static_cast<s8>(svid);
  m.snr = snr;
}

TEST_F(SignalTestSteps, EntrySetsTheTestStateAndTheExitClearsTheModeBits) {
  AddMeasurement(d_->rawResults, 5, 20.0f);
  d_->rawResults.driftEstimate = 0.3f;
  d_->snapRequest.aiding.count = 4;
  d_->snapRequest.tcxoDrift = 0.4f;
  d_->snapRequest.freqUncertainty = 1000;
  d_->currentSnapType = 6;
  d_->signalTestReport.reported = 44.0f;
  QkAgpsWordOr(d_->fmState, kQkFmStateAidedDetection | kQkFmStateRegression);
  engine_.Engine().ClearSent();

  ASSERT_EQ(SignalTestInitilize(nullptr, d_, 0), 0);
  const u32 word = QkAgpsWordLoad(d_->fmState);
  EXPECT_NE(word & kQkFmStateSignalTest, 0u);
  EXPECT_EQ(word & kQkFmStateRegression, 0u);
  EXPECT_EQ(d_->rawResults.count, 0);
  EXPECT_EQ(d_->rawResults.driftEstimate, 0.0f);
  EXPECT_EQ(d_->snapRequest.aiding.count, 0);
  EXPECT_EQ(d_->snapRequest.tcxoDrift, 0.0f);
  EXPECT_EQ(d_->snapRequest.freqUncertainty, 0u);
  EXPECT_EQ(d_->currentSnapType, kQkSnapTypeNone);
  EXPECT_LT(d_->signalTestReport.reported, 0.0f);  // the next report starts the average afresh
  EXPECT_EQ(d_->savedBasePriority, d_->basePriority1);
  const std::vector<TQkSatInfoList> sent = SatInfo(engine_.Engine());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].count, 0);

  // The exit leaves no mode bit behind, but a shutdown requested meanwhile and the
  // configured terrain-height switch survive it.
  QkAgpsWordOr(d_->fmState, kQkFmStateExit | kQkFmStateHiMapEnabled | kQkFmStateVerificationRequired);
  EXPECT_EQ(SignalTestTerminate(nullptr, d_, EQkExitMode), EQkExitMode);
  EXPECT_EQ(QkAgpsWordLoad(d_->fmState) & ~kQkFmStateInitialised,
            kQkFmStateExit | kQkFmStateHiMapEnabled);
  EXPECT_EQ(d_->savedBasePriority, d_->basePriority2);
}

TEST_F(SignalTestSteps, TheFirstBlockReadsEachWindowPairAsOneChannel) {
  TQkSnapRequest& r = d_->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = 512;
  r.requestedLength = 512;
  r.sampleRate = (2u << 8) | 15u;  // 15 gates, 2-ms rows
  // Two windows of satellites 7 and 9, then the noise pair and one filler.
  const u8 svids[] = {7, 7, 9, 9, 33, 33, 33};
  r.channelCount = r.detectorChannelCount = 7;
  for (u16 k = 0; k < 7; ++k) {
    r.channels[k].svid = svids[k];
    r.channels[k].codePhase = 100.0 + k;
    r.channels[k].exponent1 = k;
  }
  d_->signalTest.blockCounter = 0;
  engine_.Engine().ClearSent();

  // The chip's buffer holds no signal: nothing is found.
  EXPECT_EQ(SyncSystemBitDetectSatellites(nullptr, d_, 0), EQkGeneralError);
  EXPECT_EQ(r.sampleRate & 0xFFu, 30u);
  EXPECT_EQ(r.detectorChannelCount, 3);
  EXPECT_EQ(r.channelCount, 7);  // the hardware channels stay: they fix the row layout
  const struct {
    u8 svid;
    double code;
    s32 e1, e2;
  } want[] = {{7, 100, 0, 1}, {9, 102, 2, 3}, {33, 104, 4, 5}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(r.channels[k].svid, want[k].svid) << k;
    EXPECT_EQ(r.channels[k].codePhase, want[k].code) << k;
    EXPECT_EQ(r.channels[k].exponent1, want[k].e1) << k;
    EXPECT_EQ(r.channels[k].exponent2, want[k].e2) << k;
  }
  EXPECT_EQ(r.channels[3].svid, 0);
  EXPECT_EQ(d_->signalTest.emptySnapCount, 1);
  EXPECT_EQ(d_->signalTest.blockCounter, 1);
  for (const TQkSatInfoList& l : SatInfo(engine_.Engine())) EXPECT_EQ(l.count, 0);

  // A later block of the same snap keeps the pairing as it is.
  EXPECT_EQ(SyncSystemBitDetectSatellites(nullptr, d_, 0), EQkGeneralError);
  EXPECT_EQ(r.sampleRate & 0xFFu, 30u);
  EXPECT_EQ(r.detectorChannelCount, 3);
  EXPECT_EQ(d_->signalTest.emptySnapCount, 2);
}

TEST_F(SignalTestSteps, TheSearchResultsListTheSatellitesOrFailWithAnEmptyReport) {
  LogCapture log;
  engine_.Engine().ClearSent();
  EXPECT_EQ(FindSatellitesCheckResults(nullptr, d_, 0), EQkGeneralError);
  EXPECT_EQ(log.Count("aJH"), 1u);
  ASSERT_EQ(SatInfo(engine_.Engine()).size(), 1u);
  EXPECT_EQ(SatInfo(engine_.Engine())[0].count, 0);

  for (int sv : {12, 3, 25}) AddMeasurement(d_->rawResults, sv, 18.0f);
  EXPECT_GE(FindSatellitesCheckResults(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->navResult.satellitesUsed, 3);
  EXPECT_EQ(d_->navResult.svids[0], 12);
  EXPECT_EQ(d_->navResult.svids[2], 25);
}

// The cold start's detection, replaced: counts its runs and the runs that were asked for
// satellites (the blind search), finds nothing, and raises the abort byte on its third run.
int gDetections = 0;
int gBlind = 0;
int FakeDetect(void*, void* context, int) {
  auto* d = static_cast<TQkAgpsData*>(context);
  d->rawResults.count = 0;
  gBlind += d->savedAidingMarker != 0 ? 1 : 0;
  if (++gDetections == 3) QkAgpsAbortSet(d, 1);
  return 0;
}
const TQkStateMachineState kFakeRows[] = {
    {EQkStateKindAction, {.action = FakeDetect}, 0, nullptr, 0, nullptr, nullptr, "FakeDetect"}};
const TQkStateMachine kFakeDetection = {"FakeDetection", kFakeRows, 1};

TEST_F(SignalTestSteps, AnEmptySearchGoesThroughRecoveryToANewStartUntilTheSwitch) {
  TQkColdStartModes cold{};
  cold.detectAutonomousSatellites = &kFakeDetection;
  ASSERT_EQ(QkApiGpsSetColdStartModes(&cold), 0);
  gDetections = 0;
  gBlind = 0;
  d_->savedAidingMarker = 0;
  LogCapture log;
  EXPECT_EQ(QkStateMachineRun(&SignalTestSM, d_, 0), EQkExitMode);
  QkApiGpsSetColdStartModes(nullptr);
  EXPECT_EQ(gDetections, 3);
  EXPECT_EQ(gBlind, 3);                  // every search searched blind
  EXPECT_EQ(d_->savedAidingMarker, 0);  // and left the engine's marker as it was
  EXPECT_EQ(log.Count("aJK"), 3u);  // one start, two restarts after the empty searches
  EXPECT_EQ(log.Count("aJH"), 2u);  // the aborted third search reports nothing
  EXPECT_EQ(log.Count("aJA"), 1u);
  EXPECT_EQ(QkAgpsWordLoad(d_->fmState) & kQkFmStateSignalTest, 0u);
}

TEST_F(SignalTestSteps, MissingColdStartServicesAreReportedNotRun) {
  ASSERT_EQ(QkApiGpsSetColdStartModes(nullptr), 0);
  LogCapture log;
  EXPECT_EQ(SignalTestDetectSatellites(nullptr, d_, 0), EQkNotSupported);
  EXPECT_EQ(SignalTestFindHowAidingHelper(d_), EQkNotSupported);
  EXPECT_EQ(SyncSystemToBitSaveCph(nullptr, d_, 0), EQkNotSupported);
  EXPECT_EQ(log.Count("aJD") + log.Count("aJC") + log.Count("aJ9"), 3u);
  EXPECT_EQ(SignalTestUpdateDownloadList(nullptr, d_, 7), 7);
}

TEST_F(SignalTestSteps, EveryStepUnwindsOnTheAbortByte) {
  const TQkStateMachineAction steps[] = {
      SignalTestInitilize,         SignalTestPrepareSnap,         SignalTestDetectSatellites,
      FindSatellitesCheckResults,  SignalTestPrepareVerifySnap,   SignalTestUpdateDownloadList,
      TrackSatellitesPrepareSnap,  SyncSystemBitDetectSatellites, SyncSystemToTheBitPrepareSnap,
      SyncSystemToBitSaveCph,      CalculateBitSync};
  QkAgpsAbortSet(d_, 1);
  for (TQkStateMachineAction step : steps) {
    EXPECT_EQ(step(nullptr, d_, 0), EQkExitMode);
    EXPECT_EQ(step(nullptr, d_, EQkExitMode), EQkExitMode);
  }
  QkAgpsAbortSet(d_, 0);
  for (TQkStateMachineAction step : steps) EXPECT_EQ(step(nullptr, d_, EQkExitMode), EQkExitMode);
}

}  // namespace
