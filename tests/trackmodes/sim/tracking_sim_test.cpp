// The tracking mode on the simulated receiver under the virtual clock: entered with the
// broadcast ephemeris of the sky and a calibration from the simulator clock, it takes one
// correlation snap per tracking period for a minute of simulated time, every aided
// satellite's true code phase (the sky's truth at the snap's counter ticks) lies inside its
// windows, and an abort ends the mode with -22 after the job drain. The oscillator runs
// exact: nothing in these passes computes a fix that would follow a drifting calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include "common/jobs_executor.h"
#include "common/os/os_clock.h"
#include "hardware/hardware.h"
#include "records/agps_data.h"
#include "support/log_capture.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

struct Pass {
  u64 ticks;
  u32 channels;
  u32 tracked;
  u32 outside;  // tracked satellites whose true code phase lies outside their windows
  std::vector<int> outsidePrns;
};

bool InWindow(double c, double last, u32 gates) {
  double below = std::fmod(last - c, 1023.0);
  if (below < 0) below += 1023.0;
  return below <= (gates - 1) * 0.5 + 0.25;
}

// Noise and filler channels carry a satellite absent from the aiding; the others are tracked.
Pass Inspect(const modeharness::ModeHarness& h, const TQkSnapRequest& r, int filler) {
  Pass p{r.snapStart.ticks, r.channelCount, 0, 0, {}};
  const u32 gates = r.sampleRate & 0xFF;
  std::set<int> seen;
  for (u32 k = 0; k < r.channelCount; ++k) {
    const int prn = r.channels[k].svid;
    if (prn == r.noiseReferenceSvid || prn == filler || !seen.insert(prn).second) continue;
    ++p.tracked;
    double code = 0.0;
    bool covered = false;
    if (h.SatAtTicks(p.ticks, prn, &code, nullptr)) {
      for (u32 j = 0; j < r.channelCount; ++j)
        if (r.channels[j].svid == prn) covered |= InWindow(code, r.channels[j].codePhase, gates);
    }
    if (!covered) {
      ++p.outside;
      p.outsidePrns.push_back(prn);
    }
  }
  return p;
}

TEST(TrackingSim, OneSnapPerPeriodForAMinuteThenAbort) {
  for (int seed : {1, 2}) {
    SCOPED_TRACE(seed);
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed));
    TQkAgpsData* d = e.d;
    // The fixes of an open sky (no pass here navigates): the exit score stays 0.
    d->navResult.satellitesUsed = 8;
    const s64 start = QkOsClockMonotonicNs();
    const s64 minute = 60LL * 1000000000LL;
    std::vector<Pass> passes;
    LogCapture log;
    // At the end of every pass ("aMl" opens the pass's last row) the snap it took is held
    // against the sky; a minute after the entry the mode is asked to switch.
    std::function<void()> onPassEnd = [&] {
      if (d->snapRequest.channelCount != 0) passes.push_back(Inspect(*e.harness, d->snapRequest, d->trackMode.dummySvid));
      if (QkOsClockMonotonicNs() - start >= minute) {
        QkAgpsAbortSet(d, 1);
      } else {
        log.OnFirst("aMl", onPassEnd);
      }
    };
    log.OnFirst("aMl", onPassEnd);
    const int rc = QkStateMachineRun(&Tracking, d, 0);
    EXPECT_EQ(rc, -22);

    // One snap per period (10 x 0.1 s) for the minute, each on the next grid second.
    ASSERT_GE(passes.size(), 59u);
    EXPECT_LE(passes.size(), 61u);
    const double ticksPerSecond = d->hardware->tcxoHz;
    for (size_t i = 1; i < passes.size(); ++i) {
      const double gap = static_cast<double>(passes[i].ticks - passes[i - 1].ticks) / ticksPerSecond;
      EXPECT_NEAR(gap, 1.0, 1e-3) << i;
    }
    for (const Pass& p : passes) {
      EXPECT_GE(p.tracked, 4u);
      EXPECT_EQ(p.outside, 0u) << (p.outsidePrns.empty() ? 0 : p.outsidePrns[0]);
    }
    // The drain left no job behind and the exit undid the entry.
    EXPECT_EQ(QkJobsExecutorIsEmpty(d->jobsExecutor), 1);
    EXPECT_EQ(QkJobsExecutorIsEmpty(d->jobsExecutorNcfix), 1);
    EXPECT_EQ(d->trackMode.powerSaveBetweenSnaps, 0);
    EXPECT_EQ(d->workPadSizeInUse, d->workPadSize);
    EXPECT_EQ(log.Count("aMq"), 0u);
  }
}

}  // namespace
