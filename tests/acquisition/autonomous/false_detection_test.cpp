// The blind search on snaps where 22 of the 32 requested satellites are absent (the sky's truth
// says which ten are in the snap). Its confirmation rule lets a weak noise peak through now and
// then (about one absent satellite in 40 over a hundred snaps, see the false-detection bench),
// so the gate is the later aided search of every delivered satellite at its delivered Doppler
// on a new snap: that must drop every false one and keep the real ones.
#include <gtest/gtest.h>

#include "acquisition/autonomous/false_detection.h"
#include "dsp/nc_thresholds.h"

namespace {

TEST(AutoNcfixFalseDetection, AbsentSatellitesAreWeakRareAndNotFoundAgain) {
  const std::vector<int> visible = falsedet::VisiblePrns();
  ASSERT_GE(static_cast<int>(visible.size()), falsedet::kPresent);
  constexpr int kSnaps = 12;
  const float lowSnr = NC_Threshold(falsedet::kSnapMs);
  int falseDelivered = 0, falseAgain = 0, present = 0, presentAgain = 0;
  for (int seed = 1; seed <= kSnaps; ++seed) {
    const falsedet::TTrial t = falsedet::Run(visible, seed);
    ASSERT_EQ(t.rc, 0) << seed;
    present += t.presentFound;
    presentAgain += t.presentAgain;
    falseAgain += t.falseAgain;
    // A false satellite is a noise peak just over the detection threshold, never one that
    // looks like the real ones (which come out near 20 dB).
    for (const auto& f : t.falseConf) EXPECT_LT(f.second, lowSnr + 3.5f) << "seed " << seed << " PRN " << f.first;
    for (const auto& f : t.falseSeen) EXPECT_LT(f.second, lowSnr + 3.5f) << "seed " << seed << " PRN " << f.first;
    falseDelivered += static_cast<int>(t.falseConf.size() + t.falseSeen.size());
  }
  // The rule as it stands: well below one false satellite per snap (0.53 over 100 snaps); a
  // rule that confirmed noise freely would give several per snap.
  EXPECT_LE(falseDelivered, kSnaps / 2 + 3);
  EXPECT_GE(present, kSnaps * falsedet::kPresent * 95 / 100);
  // The aided re-search is the gate: no false satellite survives it, the real ones do.
  EXPECT_EQ(falseAgain, 0);
  EXPECT_GE(presentAgain, present * 95 / 100);
}

}  // namespace
