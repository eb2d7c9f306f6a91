// The outer Doppler hypotheses of the unaided search: a satellite that only the first or the
// last kHz of the span reaches (the simulated TCXO's offset carries it there) must come out of
// the search like one in the middle of the span.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/blind_search.h"
#include "support/chip_snap.h"

namespace {

TEST(AutoNcfixEdgeHypotheses, ASatelliteAtTheOuterKilohertzOfTheSpanIsDelivered) {
  // 11 hypotheses: 0, +-1 .. +-5 kHz, each 1 kHz wide. PRN 16 with the TCXO 0.8 ppm fast lies at
  // -5.04 kHz (the last hypothesis), PRN 22 with it 1.0 ppm slow at +5.11 kHz (the one before).
  const struct {
    int prn;
    double driftPpm;
  } cases[] = {{16, 0.8}, {22, -1.0}};
  constexpr int kSeeds = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "PRN " << c.prn << ", TCXO " << c.driftPpm << " ppm");
    int found = 0;
    for (int seed = 1; seed <= kSeeds; ++seed) {
      const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{c.prn, 35.0}}, c.driftPpm, seed));
      ASSERT_TRUE(sky);
      TSkyTruth truth{};
      ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &truth), 0);
      double doppler = 0.0;
      for (int k = 0; k < truth.count; ++k)
        if (truth.sat[k].prn == c.prn) doppler = truth.sat[k].doppler;
      ASSERT_GT(std::fabs(doppler), 4600.0) << "the case lies in an outer hypothesis";
      ASSERT_LT(std::fabs(doppler), 5400.0);
      const BlindSearch s(chipsnap::RenderSnap(sky.get(), 128, 2), 128, 11);
      ASSERT_EQ(s.rc, 0);
      for (int i = 0; i < s.count; ++i) {
        if (s.results[i].svid != c.prn) continue;
        EXPECT_LT(std::fabs(s.results[i].doppler - doppler), 40.0) << "seed " << seed;
        ++found;
      }
    }
    // At 35 dB-Hz a 128-ms search finds a satellite inside the span nearly always.
    EXPECT_GE(found, kSeeds - 1);
  }
}

}  // namespace
