// A common step of every range while tracking at 1 Hz on the bundled open-sky scenario under
// the virtual clock: the snaps' time tags are moved at once by the step (a jump of the
// receiver clock as the engine counts it), and the sky's truth at each snap's first counter
// tick says what the tags' error really is. The navigation must follow the step in its clock
// bias, keep its bias and the tags' error together when it hands the bias over (a navigation
// reset reports the bias of its first fix), and be back on fixes soon after a step wider than
// the code windows, whose satellites only the widened windows find again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hardware/hw_time.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "support/log_capture.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

constexpr double kScenarioPpm = 0.8;
constexpr double kLight = 299792458.0;
constexpr u32 kNavResetWanted = 2;  // the HDOP reset state: a reset on the next good snap

double Seconds(const TQkAgpsTime& t) { return t.seconds + t.nanoseconds * 1e-9; }

struct Snap {
  double at;        // s since the first snap (sky's GPS time)
  double tagError;  // m: the snap's time tag against the sky's GPS time
  double carried;   // m: the clock bias the navigation carries into the next snap's windows
  u16 measured;     // measurements of the snap
  bool fix;         // the snap's navigation gave a fix that was not a prediction
  double error;     // m: 3-D distance of that fix from the receiver
};

struct TStep {
  double stepM = 0;   // each step of the tags (m of range)
  double stepAt = 0;  // s: the first step
  int steps = 1;      // steps 20 s apart
  double resetAt = -1;  // s: a navigation reset is asked for at the first snap from then on
  double seconds = 120;
};

// One tracking run with the step; one record per detected snap (its fix read at the next).
std::vector<Snap> Track(const TStep& run, int seed, int startOffset) {
  std::vector<Snap> snaps;
  trackengine::TrackEngine e;
  e.startSeconds += startOffset;
  if (!e.Start(seed, kScenarioPpm, true, trackengine::OpenSkyBody(seed))) return snaps;
  TQkAgpsData* d = e.d;
  if (QkHardwareDriftSet(d->hardware, static_cast<f32>(kScenarioPpm)) != 0) return snaps;
  d->snapRequest.tcxoDrift = static_cast<f32>(kScenarioPpm);
  d->trackingActive = 1;

  double first = -1;
  int stepped = 0;
  bool reset = false;
  LogCapture log;
  std::function<void()> onDetect = [&] {
    // The previous snap's navigation has run by now (before this snap or after the last).
    if (!snaps.empty()) {
      Snap& s = snaps.back();
      const TQkNavResult& nav = d->navResult;
      s.fix = nav.status == kQkNavFix && (nav.flags & kQkNavFlagPredicted) == 0 &&
              nav.satellitesUsed >= 4;
      s.error = std::sqrt(std::pow(nav.ecef[0] - e.receiver.x, 2) +
                          std::pow(nav.ecef[1] - e.receiver.y, 2) +
                          std::pow(nav.ecef[2] - e.receiver.z, 2));
    }
    TSkyTruth truth{};
    if (e.harness->TruthAtTicks(d->snapRequest.snapStart.ticks, &truth)) {
      const double now = truth.gpsTime.second + truth.gpsTime.fraction;
      if (first < 0) first = now;
      Snap s{};
      s.at = now - first;
      s.tagError = (Seconds(d->snapRequest.snapStart.time) - now) * kLight;
      s.carried = d->tracking != nullptr ? d->tracking->carriedClockBias : NAN;
      s.measured = d->rawResults.count;
      snaps.push_back(s);
      // The next snap is counted on from this one's start.
      if (stepped < run.steps && s.at >= run.stepAt + 20.0 * stepped && run.stepM != 0) {
        ClkAddBiasNS(&d->calibrationSnapshot.time,
                     -static_cast<s32>(std::lround(run.stepM / kLight * 1e9)));
        ++stepped;
      }
      if (!reset && run.resetAt >= 0 && s.at >= run.resetAt) {
        d->trackMode.navResetState = kNavResetWanted;
        reset = true;
      }
      if (s.at >= run.seconds) QkAgpsAbortSet(d, 1);
    }
    log.OnFirst("aN5", onDetect);
  };
  log.OnFirst("aN5", onDetect);
  QkStateMachineRun(&Tracking, d, 0);
  if (!snaps.empty()) snaps.pop_back();  // its fix was never read
  return snaps;
}

// The first snap from `from` on after which every snap to the end gives a fix; -1 for none.
double BackOnFixesAt(const std::vector<Snap>& snaps, double from) {
  double back = -1;
  for (const Snap& s : snaps) {
    if (s.at < from) continue;
    if (!s.fix) {
      back = -1;
    } else if (back < 0) {
      back = s.at;
    }
  }
  return back;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return INFINITY;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - 1)];
}

struct Case {
  int seed;
  int startOffset;  // s after the scenario's start
};
constexpr Case kCases[] = {{1, 0}, {2, 1800}, {3, 3600}};

// The navigation takes two steps within the windows into its bias (together wider than the
// windows); a navigation reset then starts a navigation without a bias, and the tags must take
// what the old one carried, or the new one's windows miss every satellite.
TEST(ClockStep, ANavigationResetHandsItsBiasOverToTheTimeTags) {
  TStep run;
  run.stepM = 600.0;  // 2 us: inside the windows' half-width of 3.5 chips
  run.stepAt = 20.0;
  run.steps = 2;
  run.resetAt = 60.0;
  run.seconds = 110.0;
  for (const Case& c : kCases) {
    const std::vector<Snap> snaps = Track(run, c.seed, c.startOffset);
    ASSERT_GE(snaps.size(), 100u) << c.seed;
    double worstGap = 0;
    std::vector<double> errors;
    size_t fixes = 0, counted = 0;
    for (const Snap& s : snaps) {
      if (s.at < run.resetAt + 10.0) continue;
      ++counted;
      // What the navigation carries is what the tags are off by (the drift over a second
      // and the fix's noise aside).
      worstGap = std::max(worstGap, std::fabs(s.carried - s.tagError));
      if (s.fix) {
        ++fixes;
        errors.push_back(s.error);
      }
    }
    ASSERT_GT(counted, 30u) << c.seed;
    EXPECT_LT(worstGap, 40.0) << c.seed;
    EXPECT_GE(fixes, counted - 2) << c.seed;
    EXPECT_LT(Percentile(errors, 0.95), 30.0) << c.seed;
    std::printf("seed %d start +%d s: bias against tag error at most %.1f m, %zu fixes of %zu\n",
                c.seed, c.startOffset, worstGap, fixes, counted);
  }
}

// A step wider than the windows: every window misses until the exit score widens them; the
// satellites they find must bring the navigation back, not a stretch of predictions.
TEST(ClockStep, AStepWiderThanTheWindowsEndsInFixesWithinAMinute) {
  TStep run;
  run.stepM = 1200.0;  // 4 us: beyond the half-width of the windows
  run.stepAt = 20.0;
  run.seconds = 150.0;
  std::vector<double> backAfter;
  for (const Case& c : kCases) {
    const std::vector<Snap> snaps = Track(run, c.seed, c.startOffset);
    ASSERT_GE(snaps.size(), 130u) << c.seed;
    const double back = BackOnFixesAt(snaps, run.stepAt);
    ASSERT_GE(back, 0) << c.seed << ": not back on fixes by the end";
    backAfter.push_back(back - run.stepAt);
    std::vector<double> errors;
    for (const Snap& s : snaps) {
      if (s.at >= back + 5.0 && s.fix) errors.push_back(s.error);
    }
    EXPECT_LT(Percentile(errors, 0.95), 30.0) << c.seed;
    std::printf("seed %d start +%d s: fixes again %.0f s after the step\n", c.seed,
                c.startOffset, back - run.stepAt);
  }
  // The windows widen after 30 s of misses (the exit score at 10 a second reaching 300).
  EXPECT_LT(Percentile(backAfter, 1.0), 60.0);
}

}  // namespace
