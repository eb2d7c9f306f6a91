// The snaps' time tags while tracking on the bundled open-sky scenario under the virtual clock,
// against the sky's true GPS time at each snap's first counter tick. The fixes refine the
// oscillator's drift every second; a refined drift may only move the time tags by what it
// changes over the time since the last snap, never by the change times the whole span since
// the calibration (which the range filter would take as a clock jump of hundreds of metres).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "hardware/hw_time.h"
#include "records/agps_data.h"
#include "support/log_capture.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

constexpr double kScenarioPpm = 0.8;
constexpr double kRunS = 120.0;
constexpr double kLight = 299792458.0;

double Seconds(const TQkAgpsTime& t) { return t.seconds + t.nanoseconds * 1e-9; }

TEST(DriftTimeTags, ARefinedDriftMovesTheTagsOnlyFromTheLastSnap) {
  // A drift estimate refined at once by step ppm, at s of tracking.
  const struct {
    double step, at;
  } cases[] = {{0.05, 90.0}, {-0.05, 60.0}};
  const int seed = 7;  // the time tags do not depend on the signal's noise
  for (const auto& c : cases) {
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed, kScenarioPpm, true, trackengine::OpenSkyBody(seed)));
    TQkAgpsData* d = e.d;
    ASSERT_EQ(QkHardwareDriftSet(d->hardware, static_cast<f32>(kScenarioPpm)), 0);
    d->snapRequest.tcxoDrift = static_cast<f32>(kScenarioPpm);
    d->trackingActive = 1;

    // Time-tag error of every snap (m of range), the first snap's time as the run's clock.
    std::vector<double> errors;
    double first = -1, stepped = -1;
    LogCapture log;
    std::function<void()> onDetect = [&] {
      const u64 ticks = d->snapRequest.snapStart.ticks;
      TSkyTruth truth{};
      if (e.harness->TruthAtTicks(ticks, &truth)) {
        const double tag = Seconds(d->snapRequest.snapStart.time);
        const double now = truth.gpsTime.second + truth.gpsTime.fraction;
        errors.push_back((tag - now) * kLight);
        if (first < 0) first = now;
        if (stepped < 0 && now - first >= c.at) {
          d->snapRequest.tcxoDrift = static_cast<f32>(d->snapRequest.tcxoDrift + c.step);
          stepped = static_cast<double>(errors.size());
        }
        if (now - first >= kRunS) QkAgpsAbortSet(d, 1);
      }
      log.OnFirst("aN5", onDetect);
    };
    log.OnFirst("aN5", onDetect);
    EXPECT_EQ(QkStateMachineRun(&Tracking, d, 0), -22);

    ASSERT_GE(errors.size(), static_cast<size_t>(kRunS) - 5) << c.at;
    ASSERT_GT(stepped, 0) << c.at;
    // From one snap to the next the tag moves by the drift error over about a second: 0.05
    // ppm is 15 m; against the calibration 90 s back it would be 1350 m.
    double largest = 0;
    for (size_t i = 1; i < errors.size(); ++i)
      largest = std::max(largest, std::fabs(errors[i] - errors[i - 1]));
    EXPECT_LT(largest, 60.0) << c.at;
    const auto [low, high] = std::minmax_element(errors.begin(), errors.end());
    std::printf("drift %+.2f ppm at %.0f s: %zu snaps, time-tag error %.1f .. %.1f m, largest step "
                "%.1f m\n", c.step, c.at, errors.size(), *low, *high, largest);
  }
}

}  // namespace
