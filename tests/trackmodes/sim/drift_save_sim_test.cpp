// The oscillator calibration that tracking saves, on the simulated sky under the virtual
// clock: the tracking mode starts with a calibration to renew (out of date) whose drift is
// 0.05 ppm (79 Hz) off the chip's true error, tracks until the window of fixes is full and the
// drift is saved, and the saved drift (the one the "drift" file gets) is held against the
// oscillator error the simulated chip was built with.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/os/os_clock.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"
#include "support/log_capture.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

constexpr double kStaleByPpm = 0.05;
constexpr double kRunLimitS = 120.0;

TEST(DriftSaveSim, TrackingSavesTheOscillatorsDriftNotWhatIsLeftOverTheChips) {
  const struct {
    int seed, startOffset;
    double ppm;
  } cases[] = {{1, 0, 0.8}, {2, 3600, -1.7}, {3, 10800, 2.4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppm);
    const std::string body = trackengine::OpenSkyBody(c.seed);
    ASSERT_FALSE(body.empty());
    trackengine::TrackEngine e;
    e.startSeconds = 520200 + c.startOffset;
    ASSERT_TRUE(e.Start(c.seed, c.ppm, true, chipsnap::ScenarioBody({}, c.ppm, c.seed)));
    TQkAgpsData* d = e.d;
    const f32 stale = static_cast<f32>(c.ppm + kStaleByPpm);
    ASSERT_EQ(QkHardwareDriftSet(d->hardware, stale), 0);
    d->snapRequest.tcxoDrift = stale;
    d->initialDrift = stale;
    d->driftOffset = 0.0f;
    d->driftValid = 1;
    d->driftOutOfDate = 1;  // too old: a new calibration is collected from the first fix on
    d->trackingActive = 1;

    LogCapture log;
    const s64 start = QkOsClockMonotonicNs();
    std::function<void()> onSave = [&] { QkAgpsAbortSet(d, 1); };
    log.OnFirst("aBC,", onSave);
    std::function<void()> onFix = [&] {
      if ((QkOsClockMonotonicNs() - start) * 1e-9 > kRunLimitS) {
        QkAgpsAbortSet(d, 1);
      } else {
        log.OnFirst("aN5", onFix);
      }
    };
    log.OnFirst("aN5", onFix);
    EXPECT_EQ(QkStateMachineRun(&Tracking, d, 0), -22);
    ASSERT_EQ(d->driftOutOfDate, 0) << "no drift saved";
    EXPECT_NE(d->maintenanceRequest & 0x4u, 0u);
    // The file holds the configured drift plus the offset: the chip's true error.
    EXPECT_NEAR(d->initialDrift + d->driftOffset, c.ppm, 0.005);
    EXPECT_NEAR(d->savedDrift, c.ppm, 0.005);
  }
}

}  // namespace
