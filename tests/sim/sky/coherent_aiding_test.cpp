// The predicted wipe-off bits and measurement trace of the simulated sky: the bit array opens
// with the TLM preamble (IS-GPS-200 20.3.3.1) when the snap starts 80 ms after a subframe, and
// agrees with the bits the rendered signal carries.
#include <gtest/gtest.h>

#include "sim/sky/coherent_aiding.h"
#include "sky_fixture.h"

namespace {

const char* kBody = "<receiver latitude=\"46.5197\" longitude=\"6.6323\" height=\"450\"/>\n";

TEST(SkyCoherentAiding, BitsOpenWithThePreambleAndMatchTheSignal) {
  auto sky = skytest::MakeSky(kBody);
  ASSERT_TRUE(sky);
  TSkyTruth t0{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &t0), 0);
  const TSkySatTruth* sat = nullptr;
  for (int i = 0; i < t0.count; ++i)
    if (t0.sat[i].visible) sat = &t0.sat[i];
  ASSERT_NE(sat, nullptr);
  // The scenario starts on a subframe boundary (520200 s is a multiple of 6).
  const TSkyTime snap = SkyTimeAdd(t0.gpsTime, 6.08);
  u8 bits[64];
  ASSERT_EQ(SkyWipeOffBits(sky.get(), sat->prn, snap, 64, bits), 0);
  const u8 preamble[8] = {0xFF, 1, 1, 1, 0xFF, 1, 0xFF, 0xFF};  // 10001011
  for (int j = 0; j < 8; ++j) EXPECT_EQ(bits[j], preamble[j]) << j;
  // Against the signal: the bit arriving mid-way through each 20 ms of satellite time.
  for (int j = 0; j < 64; j += 7) {
    TSkyTruth t{};
    const double sv = 6.08 - 0.08 + 0.02 * j + 0.01;  // satellite seconds from the start
    ASSERT_EQ(SkyTruthAt(sky.get(), sv + sat->pseudorange / 299792458.0, &t), 0);
    for (int i = 0; i < t.count; ++i) {
      if (t.sat[i].prn == sat->prn) {
        EXPECT_EQ(bits[j], t.sat[i].bit ? 0xFF : 1) << j;
      }
    }
  }
  EXPECT_EQ(SkyWipeOffBits(sky.get(), 0, snap, 8, bits), -1);
  EXPECT_EQ(SkyWipeOffBits(sky.get(), sat->prn, snap, 65, bits), -1);
}

TEST(SkyCoherentAiding, TraceHoldsTheChosenAges) {
  TSkyTraceTime trace[kSkyTraceSlots] = {};
  trace[8] = {7, 7};
  const TSkyTime snap = SkyTimeMake(2190, 100.0);
  const int prns[] = {3, 17, 5, 40, 0};
  const double ages[] = {25.0, 120.0, -604800.0, 1.0, 1.0};
  SkyMeasurementTrace(snap, prns, ages, 5, trace);
  EXPECT_EQ(trace[2].week, 2190);
  EXPECT_EQ(trace[2].second, 75u);
  EXPECT_EQ(trace[16].week, 2189);  // across the week
  EXPECT_EQ(trace[16].second, 604780u);
  EXPECT_EQ(trace[4].week, 2191);   // after the snap
  EXPECT_EQ(trace[4].second, 100u);
  EXPECT_EQ(trace[8].week, 7);      // untouched
}

}  // namespace
