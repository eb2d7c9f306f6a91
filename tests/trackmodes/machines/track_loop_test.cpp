// The tracking machines on the simulated receiver: the runner's reading of their tables (an
// abort inside a pass, the closing rows of every pass, a bad snap duration at entry), the
// recovery of a driver overrun inside a pass, the choice of the pass's snap type and its
// time windows, the coarse-to-fine time correction, and the pass counters.
#include <gtest/gtest.h>

#include "common/result_codes.h"
#include "engine/mode_common.h"
#include "records/agps_data.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_driver.h"
#include "support/log_capture.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

// The entry rows of the tracking mode, as the machine runs them.
TEST(TrackLoop, AnAbortInsideAPassEndsItWithMinusTwentyTwo) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  ASSERT_EQ(trackengine::EnterTracking(d), 0);
  LogCapture log;
  // Raised when the single-track machine has returned, as the pass's last row starts.
  log.OnFirst("aMl", [d] { QkAgpsAbortSet(d, 1); });
  EXPECT_EQ(QkStateMachineRun(&TrackLoop, d, 0), -22);
  EXPECT_GE(log.Count("aNi"), 1u);  // the pass planned and took its snap
  EXPECT_EQ(TrackingLoopTerminate(nullptr, d, 0), -22);
  QkAgpsAbortSet(d, 0);
  EXPECT_EQ(TrackingLoopTerminate(nullptr, d, 0), 0);
  EXPECT_EQ(TrackingLoopTerminate(nullptr, d, -7), -7);
}

// A driver overrun at the snap wait goes to the pass's recovery row, and the pass still closes
// through its counting rows. The hardware's own handling resets the correlator, finds the
// oscillator counter running on, and the mode goes on: no receiver reset, no abort, and the
// next pass snaps again on the same calibration.
TEST(TrackLoop, AnOverrunAtTheSnapWaitIsRecoveredAndTheNextPassSnaps) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  ASSERT_EQ(trackengine::EnterTracking(d), 0);
  ASSERT_EQ(QkStateMachineRun(&TrackLoop, d, 0), 0);
  const u64 first = d->snapRequest.snapStart.ticks;
  d->trackMode.trackingSnapCounter = 5;
  TSimDrvFaults faults{};
  faults.overruns = 1;
  SimDrvFaultsSet(SimDrvInstalled(), &faults);
  LogCapture log;
  const TQkHwTimePoint calibration = d->calibrationPoint;
  const int rc = QkStateMachineRun(&TrackLoop, d, 0);
  EXPECT_NE(rc, -22);
  EXPECT_EQ(QkAgpsAbortGet(d), 0);
  EXPECT_EQ(d->hardwareReset, 1);
  EXPECT_GE(log.Count("aM4"), 1u);  // the flow manager's recovery ran
  EXPECT_GE(log.Count("d6,Driver Overrun"), 1u);
  EXPECT_EQ(log.Count("aBZ,Success,Driver Overrun"), 1u);
  const u64 ticksAfter = d->calibrationPoint.ticks, ticksBefore = calibration.ticks;
  EXPECT_EQ(ticksAfter, ticksBefore);  // no receiver reset
  EXPECT_NE(QkAgpsWordLoad(d->fmState) & kQkFmStateHardwareError, 0u);
  EXPECT_EQ(d->trackMode.trackingSnapCounter, 6u);  // the closing rows ran
  const u64 second = d->snapRequest.snapStart.ticks;
  EXPECT_GT(second, first);
  log.Clear();
  ASSERT_EQ(QkStateMachineRun(&TrackLoop, d, 0), 0);
  EXPECT_EQ(log.Count("aNi"), 1u);  // planned, requested and waited for its snap
  EXPECT_GE(d->snapRequest.channelCount, 7);
  EXPECT_EQ(d->trackMode.trackingSnapCounter, 7u);

  // A cancelled operation passes through the recovery untouched and touches no hardware.
  TSimDriver* chip = SimDrvInstalled();
  const u32 requests = SimDrvLogCount(chip);
  EXPECT_EQ(HandleHardwareRecovery(nullptr, d, -104), -104);
  EXPECT_EQ(SimDrvLogCount(chip), requests);
}

TEST(Tracking, ABadSnapDurationEndsTrackingAtOnce) {
  for (u16 duration : {0, 100}) {
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start());
    TQkAgpsData* d = e.d;
    d->config.trackingSnapDuration = duration;
    LogCapture log;
    EXPECT_EQ(QkStateMachineRun(&Tracking, d, 0), -1) << duration;
    EXPECT_EQ(log.Count("aMq"), 1u);
    EXPECT_EQ(log.Count("aNi"), 0u);  // no snap was planned
    EXPECT_EQ(d->trackMode.powerSaveBetweenSnaps, 0);  // the exit ran
    EXPECT_EQ(d->workPadSizeInUse, d->workPadSize);
  }
}

TEST(TrackLoop, ScheduledSnapTypesAndTheChosenSnap) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  ASSERT_EQ(trackengine::EnterTracking(d), 0);
  TQkTrackModeState& t = d->trackMode;
  struct Case {
    u8 sensitivity;
    s32 verify;
    u8 firstLoop;
    u16 requested;
    u16 mask;
  } cases[] = {{0, 0, 0, 512, 0x0001}, {1, 1, 0, 512, 0x0021}, {0, 1, 0, 2048, 0x0201},
               {0, 1, 1, 512, 0x0001}, {0, 1, 0, 2560, 0x0001}};
  for (const Case& c : cases) {
    t.sensitivityMode = c.sensitivity;
    t.verifyHowState = c.verify;
    t.firstTrackLoop = c.firstLoop;
    d->snapRequest.requestedLength = c.requested;
    ASSERT_GE(SingleTrackRequestMultiSnap(nullptr, d, 0), 0);
    EXPECT_EQ(d->snapTypeMask, c.mask) << int(c.sensitivity) << " " << c.verify;
  }
}

// The verify-HOW snap (type 9) is taken when it starts within max(100 x period, L + 768)
// ms (L >= 1024; else L + 512); the very-weak-signal snap (type 5) within 150 x period.
TEST(TrackLoop, DecisionWindows) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  TQkTrackModeState& t = d->trackMode;
  TQkScheduledSnaps& s = d->snapRequest.scheduled;
  auto schedule = [&](u32 type, u32 timeToSnap) {
    s = TQkScheduledSnaps{};
    s.type[0] = 0;
    s.timeToSnap[0] = 100;
    s.type[1] = type;
    s.timeToSnap[1] = timeToSnap;
    s.type[2] = kQkSnapTypeNone;
  };
  d->config.trackingPeriod = 10;
  t.verifyHowState = 1;
  t.firstTrackLoop = 0;
  t.trackingSnapCounter = 5;
  const struct {
    u16 requested;
    u32 timeToSnap;
    s32 chosen;
  } verify[] = {{1024, 1792, 9}, {1024, 1793, 0}, {512, 1024, 9}, {512, 1025, 0}, {2048, 2816, 9}};
  for (const auto& c : verify) {
    d->snapRequest.requestedLength = c.requested;
    schedule(9, c.timeToSnap);
    t.chosenSnapType = 0;
    ASSERT_EQ(SingleTrackMakeDecision(nullptr, d, 0), 0);
    EXPECT_EQ(t.chosenSnapType, c.chosen) << c.requested << " " << c.timeToSnap;
  }
  t.trackingSnapCounter = 4;  // too early in tracking for a verification
  schedule(9, 500);
  t.chosenSnapType = 0;
  SingleTrackMakeDecision(nullptr, d, 0);
  EXPECT_EQ(t.chosenSnapType, 0);

  t.sensitivityMode = 1;
  for (const auto& c : {std::pair<u32, s32>{1500, 5}, {1501, 0}}) {
    schedule(5, c.first);
    t.chosenSnapType = 0;
    SingleTrackMakeDecision(nullptr, d, 0);
    EXPECT_EQ(t.chosenSnapType, c.second) << c.first;
  }
}

// The verify-HOW time biases agree: the calibration moves by 920 ms less their mean, rounded
// to whole milliseconds (the time is right within the millisecond already), either way, and
// tracking becomes fine; the navigation goes on without a reset. Without an agreeing group
// nothing moves.
TEST(TrackLoop, CoarseToFineTimeCorrection) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  TQkTrackModeState& t = d->trackMode;
  auto arm = [&](std::initializer_list<float> biases) {
    QkAgpsWordOr(d->fmState, kQkFmStateCoarseTimeTracking);
    t.verifyHowState = 0;
    t.candidateCount = 0;
    for (float b : biases) t.candidates[t.candidateCount++] = {1, {}, 1.0f, b};
  };
  const struct {
    std::initializer_list<float> biases;
    double movedS;
  } cases[] = {{{918.1f, 918.2f, 918.3f}, 0.002}, {{921.7f, 921.8f, 921.9f}, -0.002},
               {{915.9f, 916.0f, 916.1f}, 0.004}};
  for (const auto& c : cases) {
    const TQkAgpsTime before = d->calibrationPoint.time;
    t.navResetState = 0;
    arm(c.biases);
    EXPECT_EQ(TrackingLoopTerminate(nullptr, d, 0), 0);
    double moved = 0.0;
    QkTimeDiffDouble(&d->calibrationPoint.time, &before, &moved);
    EXPECT_NEAR(moved, c.movedS, 1e-7);
    EXPECT_EQ(QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking, 0u);
    EXPECT_EQ(t.verifyHowState, 1);
    EXPECT_EQ(t.candidateCount, 0);
    EXPECT_EQ(t.verifyHowFailures, 0u);
    EXPECT_EQ(t.navResetState, 0u);
  }

  const TQkAgpsTime kept = d->calibrationPoint.time;
  arm({918.5f});  // one candidate: no group
  EXPECT_EQ(TrackingLoopTerminate(nullptr, d, 0), 0);
  EXPECT_EQ(d->calibrationPoint.time.seconds, kept.seconds);
  EXPECT_EQ(d->calibrationPoint.time.nanoseconds, kept.nanoseconds);
  EXPECT_NE(QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking, 0u);
  EXPECT_EQ(t.verifyHowFailures, 1u);
  EXPECT_EQ(t.verifyHowState, 1);
}

// Each entry in coarse time counts, an entry in fine time clears the count (the aided start
// is not taken again after more than two in a row).
TEST(TrackLoop, EntriesInCoarseTimeAreCountedInARow) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  d->coarseTimeTrackingCount = 0;
  QkAgpsWordOr(d->fmState, kQkFmStateCoarseTimeTracking);
  for (u32 n = 1; n <= 3; ++n) {
    ASSERT_EQ(trackengine::EnterTracking(d), 0);
    EXPECT_EQ(d->coarseTimeTrackingCount, n);
  }
  QkAgpsWordClear(d->fmState, kQkFmStateCoarseTimeTracking);
  ASSERT_EQ(trackengine::EnterTracking(d), 0);
  EXPECT_EQ(d->coarseTimeTrackingCount, 0u);
}

// A counter starts at the first good fix of a pass and then counts every pass.
TEST(SingleTrack, PassCountersStartAtTheFirstGoodFix) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  TQkTrackModeState& t = d->trackMode;
  const struct {
    s32 detection;
    s32 status;
    u32 counter;
  } passes[] = {{-3, 0, 0}, {0, 2, 0}, {0, 0, 1}, {-3, 2, 2}, {0, 2, 3}};
  for (const auto& p : passes) {
    t.lastDetectionResult = p.detection;
    d->navResult.status = p.status;
    EXPECT_EQ(SingleTrackTerminate(nullptr, d, -5), -5);
    EXPECT_EQ(t.trackingSnapCounter, p.counter);
    EXPECT_EQ(t.navCallCounter, p.counter);
  }
}

}  // namespace
