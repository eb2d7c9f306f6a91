// The oscillator calibration that tracking saves, on the simulated sky under the virtual
// clock: the tracking mode starts with a saved drift 0.05 ppm (79 Hz) off the chip's true
// error (a calibration to renew, or a current one that is simply wrong), tracks until the
// window of fixes is full and the drift is saved, and the saved drift (the one the "drift"
// file gets) is held against the oscillator error the simulated chip was built with.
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
    // false: the calibration is out of date and the chip runs at its stale drift (the fixes
    // see the 0.05 ppm left over); true: a current calibration whose saved drift is stale
    // while the chip runs at the right one, as the hot start sets it from its fix (the fixes
    // see nothing left over, only the oscillator's drift against the saved one shows it).
    bool chipRight;
  } cases[] = {{1, 0, 0.8, false}, {2, 3600, -1.7, false}, {3, 10800, 2.4, false},
               {4, 1800, 0.8, true}, {5, 7200, -1.7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppm);
    SCOPED_TRACE(c.chipRight ? "chip right, saved drift stale" : "calibration out of date");
    const std::string body = trackengine::OpenSkyBody(c.seed);
    ASSERT_FALSE(body.empty());
    trackengine::TrackEngine e;
    e.startSeconds = 520200 + c.startOffset;
    ASSERT_TRUE(e.Start(c.seed, c.ppm, true, chipsnap::ScenarioBody({}, c.ppm, c.seed)));
    TQkAgpsData* d = e.d;
    const f32 stale = static_cast<f32>(c.ppm + kStaleByPpm);
    const f32 chip = c.chipRight ? static_cast<f32>(c.ppm) : stale;
    ASSERT_EQ(QkHardwareDriftSet(d->hardware, chip), 0);
    d->snapRequest.tcxoDrift = chip;
    d->initialDrift = stale;
    d->savedDrift = stale;
    d->driftOffset = 0.0f;
    d->driftValid = 1;
    // Out of date: a new calibration is collected from the first fix on.
    d->driftOutOfDate = c.chipRight ? 0 : 1;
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
    ASSERT_NE(d->maintenanceRequest & 0x4u, 0u) << "no drift saved";
    EXPECT_EQ(d->driftOutOfDate, 0);
    // The file holds the configured drift plus the offset: the chip's true error.
    EXPECT_NEAR(d->initialDrift + d->driftOffset, c.ppm, 0.005);
    EXPECT_NEAR(d->savedDrift, c.ppm, 0.005);
  }
}

}  // namespace
