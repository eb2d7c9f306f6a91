// Shared steps of the aiding-while-tracking tests on the simulated sky: tracking entered and
// run for a few passes with the subframe jobs' handler on "JOBE" and one aided satellite's
// ephemeris asked for; the aiding passes run until the download snap has been planned and a
// few periods after; the published results' times and their 1-s cadence; the subframe jobs
// posted; the end of tracking.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <vector>

#include "common/jobs_executor.h"
#include "dsp/math_init.h"
#include "records/agps_data.h"
#include "support/log_capture.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace awtsim {

// Starts e on seed, enters tracking and runs passes tracking periods; the subframe jobs decode
// on the harness's executor and only the first aided satellite's ephemeris is wanted (*svid).
// Fatal test failures on the way (HasFatalFailure() tells the caller).
inline void TrackAndWantOneEphemeris(trackengine::TrackEngine& e, int seed, int passes, int* svid) {
  ASSERT_TRUE(e.Start(seed));
  ASSERT_EQ(QkMathInit(), 0);  // what the flow manager does at its start
  TQkAgpsData* d = e.d;
  d->trackingActive = 1;
  ASSERT_EQ(trackengine::EnterTracking(d), 0);
  for (int pass = 0; pass < passes; ++pass) ASSERT_EQ(QkStateMachineRun(&TrackLoop, d, 0), 0);
  // The harness registered the handlers before the tracking modes were installed.
  ASSERT_NE(d->jobsExecutor, nullptr);
  for (u32 type = 0; type <= 2; ++type) {
    ASSERT_EQ(QkJobsExecutorSetHandler(d->jobsExecutor, type, HandlerEphSubFrame, d,
                                       d->jobsExecutor->padSize, 8, 0, 0), 0);
  }
  *svid = trackengine::FirstEphemerisAided(d);
  ASSERT_NE(*svid, 0);
  trackengine::WantOnlyEphemerisOf(d, *svid);
}

// For each seed: a fresh engine through TrackAndWantOneEphemeris, then body on it with the
// wanted satellite; the first fatal failure ends the loop.
inline void ForEachSeed(std::initializer_list<int> seeds, int passes,
                        const std::function<void(trackengine::TrackEngine&, int seed, int svid)>& body) {
  for (int seed : seeds) {
    SCOPED_TRACE(seed);
    trackengine::TrackEngine e;
    int svid = 0;
    TrackAndWantOneEphemeris(e, seed, passes, &svid);
    if (testing::Test::HasFatalFailure()) return;
    body(e, seed, svid);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Runs the aiding passes (before each one, beforePass) until three periods after the one that
// planned the download snap ("avm,"), at most 40; planned runs once, right after that pass.
inline void RunPastTheDownloadSnap(TQkAgpsData* d, LogCapture& log, const std::function<void()>& beforePass,
                                   const std::function<void()>& planned) {
  int after = -1;
  for (int pass = 0; pass < 40 && after < 3; ++pass) {
    if (after < 0 && beforePass) beforePass();
    ASSERT_GE(QkStateMachineRun(&AidingWhileTracking, d, 0), 0) << pass;
    if (after < 0 && log.Count("avm,") > 0) {
      after = 0;
      planned();
    } else if (after >= 0) {
      ++after;
    }
  }
  ASSERT_GE(after, 0) << "no download snap in 40 periods";
}

// The time (s of week) of the published result of a line: tracking results ("aNy,") and the
// download snap's block results ("aNz,"); false for any other line.
inline bool PublishedAt(const std::string& text, double* seconds) {
  char kind[8] = {};
  int block = 0, a = 0, b = 0, c = 0, s = 0, ms = 0;
  if (std::sscanf(text.c_str(), "aNy,%7[^,],%d,%d,%d,%d,%d", kind, &a, &b, &c, &s, &ms) == 6 ||
      std::sscanf(text.c_str(), "aNz,%d,%d,%d,%d,%d,%d", &block, &a, &b, &c, &s, &ms) == 6) {
    *seconds = s + ms * 1e-3;
    return true;
  }
  return false;
}

// At least ten published results, each after the one before and within 2 s of it.
inline void ExpectOneSecondCadence(const std::vector<double>& published) {
  ASSERT_GE(published.size(), 10u);
  for (size_t i = 1; i < published.size(); ++i) {
    EXPECT_GT(published[i], published[i - 1]) << i;
    EXPECT_LE(published[i] - published[i - 1], 2.0) << i;
  }
}

// The wanted satellite's strips were posted as subframe jobs (once those have run).
inline void ExpectSubframeJobsPosted(TQkAgpsData* d, LogCapture& log) {
  if (d->jobsExecutor != nullptr) {
    for (u8 type = 0; type <= 2; ++type) QkJobsExecutorWaitForJobs(d->jobsExecutor, type, kQkJobTypeNone);
  }
  EXPECT_GE(log.Count("auO,") + log.Count("auP,"), 1u);
}

inline void EndTracking(TQkAgpsData* d) {
  QkAgpsAbortSet(d, 1);
  TrackingTerminate(nullptr, d, EQkExitMode);
}

}  // namespace awtsim
