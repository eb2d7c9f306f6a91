// Timing frames against the signal truth of the same sky: the frames' travel time, code phase
// and Doppler must be what the synthesiser puts on the air for the same receiver, instant and
// clock (delay models off, since the frames leave the atmosphere out).
#include <gtest/gtest.h>

#include <cmath>

#include "sim/sky/timing_frames.h"
#include "sky_fixture.h"

namespace {

TEST(SkyTimingFrames, AgreeWithTheSignalTruth) {
  skytest::SkyPtr sky = skytest::MakeSky(
      "<receiver latitude=\"-35\" longitude=\"149\" height=\"300\"/>"
      "<clock offset=\"0.007\" drift-ppm=\"0.5\"/>"
      "<signal noise=\"off\" ionosphere=\"off\" troposphere=\"off\"/>");
  ASSERT_TRUE(sky);
  TSkyTruth truth{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 12.0, &truth), 0);
  const TSkyReceiverSite site{truth.lat, truth.lon, truth.height};
  const TSkyReceiverClock clock{truth.clockBias, truth.clockDrift};
  int checked = 0;
  for (int i = 0; i < truth.count; ++i) {
    const TSkySatTruth& t = truth.sat[i];
    if (!t.visible) continue;
    TSkyTimingFrame f{};
    ASSERT_EQ(SkyTimingFrameOf(SkyNavDataOf(sky.get()), t.prn, site, truth.gpsTime, clock, &f), 0);
    SCOPED_TRACE(t.prn);
    EXPECT_NEAR(f.travel * 299792458.0, t.pseudorange, 0.05);
    // The frame's code phase is the delay of the code epoch: 1023 minus the chip arriving.
    const double epoch = std::fmod(1023.0 - t.codePhase, 1023.0);
    double d = std::fabs(f.codePhase - epoch);
    d = std::fmin(d, 1023.0 - d);
    EXPECT_LT(d, 2e-4);
    EXPECT_NEAR(f.doppler, t.doppler, 0.05);
    EXPECT_NEAR(f.range, t.range, 0.05);
    EXPECT_NEAR(f.elevation, t.elevation, 1e-6);
    EXPECT_NEAR(f.totalMs, std::fmod(f.travel * 1000.0, 600.0), 1e-9);
    // Counted from 1, the bit being received runs one bit ahead of the travel.
    EXPECT_NEAR(f.timeInBitMs + 20.0 * (f.bitCount - 1), f.totalMs, 1e-9);
    EXPECT_NEAR(f.countedMs, f.totalMs + 20.0, 1e-9);
    EXPECT_GE(f.bitCount, 1);
    EXPECT_LE(f.bitCount, 30);
    EXPECT_NEAR(SkyTimeDiff(f.frameTime, truth.gpsTime), truth.clockBias, 1e-9);
    ++checked;
  }
  EXPECT_GE(checked, 6);
  TSkyTimingFrame frames[32];
  const int n = SkyTimingFrames(SkyNavDataOf(sky.get()), site, truth.gpsTime, clock, 0.0, frames, 32);
  EXPECT_EQ(n, checked);
  for (int i = 1; i < n; ++i) EXPECT_GE(frames[i - 1].elevation, frames[i].elevation);
  EXPECT_EQ(SkyTimingFrameOf(SkyNavDataOf(sky.get()), 0, site, truth.gpsTime, clock, frames), -6);
}

}  // namespace
