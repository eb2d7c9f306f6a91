// Verify-HOW while tracking on the simulated sky under the virtual clock. The engine clock is
// set off the simulator's GPS time by a known amount, so every satellite's time bias is
// 920 ms plus that offset: the fine-tracking window, the coarse-to-fine correction (the
// calibration against the sky's truth afterwards) and the failure rule are checked against
// what the synthesiser was told, not against the engine's own figures.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/jobs_executor.h"
#include "dsp/math_init.h"
#include "engine/calibration.h"
#include "records/agps_data.h"
#include "sim/driver/sim_backend.h"
#include "support/log_capture.h"
#include "trackmodes/eph_bits_verify.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"
#include "trackmodes/verify_how.h"

namespace {

constexpr int kMaxPasses = 40;

// The tracking engine with the verify-HOW handler on "JOBE", the engine clock offsetMs ahead
// of GPS time, tracking entered with a verification due (coarse: the time not yet trusted).
struct VerifyEngine {
  trackengine::TrackEngine e;
  TQkAgpsData* d = nullptr;

  bool Start(int seed, double offsetMs, bool coarse) {
    e.engineClockOffsetS = offsetMs * 1e-3;
    if (!e.Start(seed)) return false;
    if (QkMathInit() != 0) return false;
    d = e.d;
    for (u32 type : {13u, 19u}) {
      if (QkJobsExecutorSetHandler(d->jobsExecutor, type, type == 13 ? HandleVerifyHow : HandleVerifyEphBits,
                                   d, d->jobsExecutor->padSize, 8, 0, 0) != 0) {
        return false;
      }
    }
    d->trackingActive = 1;
    if (coarse) QkAgpsWordOr(d->fmState, kQkFmStateCoarseTimeTracking);
    int rc = UpdateRequiredFlags(nullptr, d, 0);
    rc = TrackingCleanJobs(nullptr, d, rc);
    if (GlobalTrackInit(nullptr, d, rc) != 0) return false;
    d->trackMode.verifyHowState = kQkVerifyHowDue;
    return true;
  }

  // Track-loop passes until a verify-HOW snap has ended ("aLo"); the pass results in *last.
  bool RunUntilVerified(LogCapture& log, int* last) {
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      *last = QkStateMachineRun(&TrackLoop, d, 0);
      if (log.Count("aLo,") > 0) return true;
    }
    return false;
  }

  // "_FM_"'s side of the hand-over: polls the state until the jobs leave 2, then reads.
  s32 AwaitJobs() {
    s32 state = QkVerifyHowStateGet(d);
    while (state == kQkVerifyHowRunning) {
      QkTimeSleep(1000);
      state = QkVerifyHowStateGet(d);
    }
    return state;
  }

  ~VerifyEngine() {
    if (d != nullptr) {
      QkAgpsAbortSet(d, 1);
      TrackingTerminate(nullptr, d, EQkExitMode);
    }
  }
};

// Fine tracking: the time is confirmed when the biases fall within 1.5 ms of 920 ms. Clock
// offsets of -1.0 and +0.9 ms put every bias inside, -1.6 and +1.6 ms outside.
TEST(VerifyHowSim, VerifyHowFineWindowOnTheSimulator) {
  struct Case {
    double offsetMs;
    bool verified;
  } cases[] = {{0.0, true}, {-1.0, true}, {1.0, true}, {-2.0, false}, {2.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsetMs);
    VerifyEngine v;
    ASSERT_TRUE(v.Start(5, c.offsetMs, false));
    LogCapture log;
    int last = 0;
    if (!v.RunUntilVerified(log, &last)) {
      ADD_FAILURE() << "no verify-HOW snap in " << kMaxPasses << " passes";
      continue;
    }
    EXPECT_GE(last, 0);
    const s32 state = v.AwaitJobs();
    TQkTrackModeState& t = v.d->trackMode;
    const s16 n = std::atomic_ref<s16>(t.candidateCount).load();
    EXPECT_GE(log.Count("aLs,") + log.Count("aLt,"), 1u) << "no strip correlated";
    if (c.verified) {
      EXPECT_EQ(state, kQkVerifyHowDone);
      EXPECT_EQ(QkVerifyHowFailuresGet(v.d), 0u);
      ASSERT_GE(n, 2);
    } else {
      EXPECT_EQ(state, kQkVerifyHowDue);
      EXPECT_EQ(n, 0);
    }
    // Every candidate read after the hand-over is whole: a tracked satellite, a bias near the
    // one the clock offset gives.
    for (s16 i = 0; i < n; ++i) {
      EXPECT_GE(t.candidates[i].svid, 1);
      EXPECT_LE(t.candidates[i].svid, 32);
      EXPECT_NEAR(t.candidates[i].biasMs, 920.0 + c.offsetMs, 0.75) << int(t.candidates[i].svid);
    }
  }
}

// Integration lengths of the previous snap set the blocks: the third shortest decides.
TEST(VerifyHowSim, VerifyHowBlockPlanFromThePreviousSnap) {
  struct Case {
    std::vector<s16> lengths;
    u32 block, blocks;
  } cases[] = {{{256, 512, 1024}, 1024, 4}, {{256, 512}, 512, 8}, {{2048, 2048, 1024}, 2048, 2},
               {{}, 512, 8}, {{512, 1024, 1024, 64}, 1024, 4}};
  VerifyEngine v;
  ASSERT_TRUE(v.Start(2, 0.0, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lengths.size());
    v.d->rawResults = TQkRawResults{};
    for (s16 l : c.lengths) {
      TQkSatMeasurement& m = v.d->rawResults.measurements[v.d->rawResults.count++];
      m.svid = static_cast<s8>(v.d->rawResults.count);
      m.integrationMs = l;
    }
    v.d->snapTypeMask = 0;
    ASSERT_GE(VerifyHowPrepareSnap(nullptr, v.d, 0), 0);
    EXPECT_EQ(v.d->snapRequest.blockLength, c.block);
    EXPECT_EQ(v.d->trackMode.verifyHowBlocks, c.blocks);
    // Whole blocks that hold the 3,840 ms.
    EXPECT_EQ(v.d->snapRequest.snapLength, c.block * c.blocks);
    EXPECT_GE(v.d->snapRequest.snapLength, kQkVerifyHowSnapMs);
    EXPECT_EQ(QkVerifyHowStateGet(v.d), kQkVerifyHowRunning);
  }
  v.d->trackMode.verifyHowState = kQkVerifyHowDue;
}

// Coarse tracking with the engine clock 4 ms ahead: the pass collects the biases (924 ms) and
// the end of the track loop takes the clock back: the calibration then reads the simulator's
// GPS time within 1 ms and tracking is fine.
TEST(VerifyHowSim, VerifyHowCoarseCorrectsAFourMillisecondClock) {
  for (int seed : {3, 6}) {
    SCOPED_TRACE(seed);
    VerifyEngine v;
    ASSERT_TRUE(v.Start(seed, 4.0, true));
    LogCapture log;
    bool corrected = false;
    for (int pass = 0; pass < kMaxPasses && !corrected; ++pass) {
      EXPECT_GE(QkStateMachineRun(&TrackLoop, v.d, 0), 0) << pass;
      corrected = log.Count("e28,") > 0;
      if (log.Count("aLo,") > 0) v.AwaitJobs();
    }
    ASSERT_TRUE(corrected) << "no time correction in " << kMaxPasses << " passes";
    EXPECT_EQ(QkAgpsWordLoad(v.d->fmState) & kQkFmStateCoarseTimeTracking, 0u);
    const TQkHwTimePoint& cal = v.d->calibrationSnapshot;
    TSkyTruth truth{};
    ASSERT_TRUE(v.e.harness->TruthAtTicks(cal.ticks, &truth));
    const double engine = cal.time.seconds + cal.time.nanoseconds * 1e-9;
    const double gps = truth.gpsTime.second + truth.gpsTime.fraction;
    EXPECT_NEAR((engine - gps) * 1e3, 0.0, 1.0);
    EXPECT_EQ(QkVerifyHowStateGet(v.d), kQkVerifyHowDue);
  }
}

// A snap whose blocks stop after five of eight: the verification stays due, no job is posted
// and no slot stays reserved.
TEST(VerifyHowSim, VerifyHowCutSnapStaysDue) {
  VerifyEngine v;
  ASSERT_TRUE(v.Start(4, 0.0, false));
  LogCapture log;
  log.OnFirst("c2H,4", [] {
    TSimDrvFaults faults{};
    faults.overruns = 1;
    SimDrvFaultsSet(SimDrvInstalled(), &faults);
  });
  int last = 0;
  ASSERT_TRUE(v.RunUntilVerified(log, &last));
  EXPECT_EQ(log.Count("c2H,"), 5u);
  EXPECT_EQ(QkVerifyHowStateGet(v.d), kQkVerifyHowDue);
  EXPECT_EQ(log.Count("aLs,") + log.Count("aLt,") + log.Count("e21,"), 0u);
  for (const TQkStripJobSlot& s : v.d->modeSteps.stripJobs) {
    EXPECT_EQ(QkJobStateGet(&s.job), EQkJobStateFree);
  }
}

// Fine tracking with the clock 3 ms off: every verification fails; the third failure in a
// row ends tracking for the unaided cold start (-19).
TEST(VerifyHowSim, VerifyHowThreeFailuresLeaveTracking) {
  VerifyEngine v;
  ASSERT_TRUE(v.Start(7, 3.0, false));
  LogCapture log;
  int rc = 0;
  int pass = 0;
  for (; pass < 4 * kMaxPasses && rc != EQkFatal; ++pass) {
    rc = QkStateMachineRun(&TrackLoop, v.d, 0);
    if (QkVerifyHowStateGet(v.d) == kQkVerifyHowRunning) v.AwaitJobs();
  }
  EXPECT_EQ(rc, EQkFatal) << "still tracking after " << pass << " passes";
  EXPECT_EQ(log.Count("aMW,"), 1u);
  EXPECT_GE(log.Count("aLo,"), 3u);
  EXPECT_EQ(log.Count("aLs,"), 0u);
}

}  // namespace
