// The full coherent search at the wraps: a peak at code 0 or 1023 takes its snippet across the
// end of the millisecond, a Doppler at bin 0 or the last bin takes its neighbour row across the
// end of the kHz; the simulated code phase and Doppler come out either way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "cfix_sky.h"

namespace {

struct TWrapCase {
  const char* name;
  double hz, chips;
};

TEST(CfixWrap, PeaksAtTheWrapGiveTheSimulatedValues) {
  const int prn = cfixtest::Highest(1).at(0);
  const TWrapCase cases[] = {
      {"code 0, bin 0", 0.6, 0.3},
      {"code 1023, bin 511", 998.9, 1022.7},
      {"code 1023, bin 0", 0.6, 1022.7},
      {"code 0, bin 511", 998.9, 0.3},
  };
  for (const TWrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = cfixtest::PlacedSnap(prn, c.hz, c.chips);
    ASSERT_TRUE(snap.sky);
    const TSkySatTruth* t = cfixtest::SatTruth(snap.truth, prn);
    const double truthCode = chipsnap::EpochCodePhase(*t);
    ASSERT_LT(std::fabs(chipsnap::CodeDifference(truthCode, c.chips)), 1.0);
    cfixtest::TSearch s;
    CFixInitSnap(s.work.get(), CFixMemSize(), snap.request.get(), &s.results);
    ASSERT_EQ(CFix(0, s.work.get(), CFixMemSize(), snap.raw.data(), snap.request.get(), cfixtest::kSnapMs,
                   &s.results, &s.thresholds, s.codeIndex, 0, nullptr),
              0);
    const TQkSatMeasurement* m = s.Find(prn);
    ASSERT_NE(m, nullptr);
    std::printf("%s: code %.3f truth %.3f doppler %.2f truth %.2f snr %.1f\n", c.name, m->codePhase, truthCode,
                m->doppler, t->doppler, m->snr);
    EXPECT_LE(std::fabs(chipsnap::CodeDifference(m->codePhase, truthCode)), 0.1);
    EXPECT_GE(m->codePhase, 0.0f);
    EXPECT_LT(m->codePhase, 1023.0f);
    EXPECT_LE(std::fabs(m->doppler - t->doppler), 1.0);
  }
}

}  // namespace
