// The full coherent search against the simulated sky's truth: code phase, Doppler, drift and
// the use of the data-bit wipe-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cfix_sky.h"

namespace {

using cfixtest::MakeSnap;
using cfixtest::TSearch;

int Search(cfixtest::TSkySnap& snap, TSearch& s, u32 flags = 0) {
  CFixInit(s.work.get(), CFixMemSize());
  s.Work()->state.yieldUs = 0;
  CFixInitSnap(s.work.get(), CFixMemSize(), snap.request.get(), &s.results);
  return CFix(0, s.work.get(), CFixMemSize(), snap.raw.data(), snap.request.get(), cfixtest::kSnapMs, &s.results,
              &s.thresholds, s.codeIndex, flags, nullptr);
}

// The eight highest satellites of the bundled scenario at the snap time.
std::vector<int> Highest(int n) {
  auto sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1));
  TSkyTruth t{};
  SkyTruthAt(sky.get(), cfixtest::kSnapStart, &t);
  std::vector<TSkySatTruth> v;
  for (int i = 0; i < t.count; ++i)
    if (t.sat[i].visible) v.push_back(t.sat[i]);
  std::sort(v.begin(), v.end(), [](const TSkySatTruth& a, const TSkySatTruth& b) { return a.elevation > b.elevation; });
  std::vector<int> out;
  for (int i = 0; i < n && i < static_cast<int>(v.size()); ++i) out.push_back(v[i].prn);
  return out;
}

TEST(CfixDetection, WeakSatellitesFoundWithinTruth) {
  const std::vector<int> kPrns = Highest(8);
  ASSERT_EQ(kPrns.size(), 8u);
  std::vector<std::pair<int, double>> sats;
  // Weakest first: six reliable satellites end the search, so the strong ones come last.
  const double cn0[] = {22, 23, 25, 26, 27, 28, 29, 30};
  const std::vector<float> errors = {150, -200, 80, 0, -120, 200, -60, 40};
  for (size_t i = 0; i < kPrns.size(); ++i) sats.push_back({kPrns[i], cn0[i]});
  auto snap = MakeSnap(sats, errors, 0.0, 11);
  ASSERT_TRUE(snap.sky);
  TSearch s;
  ASSERT_EQ(Search(snap, s), 0);
  int found = 0;
  for (size_t i = 0; i < kPrns.size(); ++i) {
    const TSkySatTruth* t = cfixtest::SatTruth(snap.truth, kPrns[i]);
    ASSERT_NE(t, nullptr);
    const TQkSatMeasurement* m = s.Find(kPrns[i]);
    if (m == nullptr) {
      // Below 25 dB-Hz a satellite may stay under MIN-SNR; six reliable ones end the search.
      if (cn0[i] >= 25 && s.Work()->state.reliableCount <= 5) ADD_FAILURE() << "prn " << kPrns[i] << " missed";
      std::printf("prn %d cn0 %.0f not reported (snr %.1f)\n", kPrns[i], cn0[i], s.Work()->results[kPrns[i]].snr);
      continue;
    }
    const double codeError = chipsnap::CodeDifference(m->codePhase, chipsnap::EpochCodePhase(*t));
    std::printf("prn %d cn0 %.0f code %.3f truth %.3f (%.3f) doppler %.2f truth %.2f snr %.1f\n", kPrns[i], cn0[i],
                m->codePhase, chipsnap::EpochCodePhase(*t), codeError, m->doppler, t->doppler, m->snr);
    ++found;
    EXPECT_LE(std::fabs(codeError), 0.15) << "prn " << kPrns[i];
    if (cn0[i] >= 26) {
      EXPECT_LE(std::fabs(m->doppler - t->doppler), 1.0) << "prn " << kPrns[i];
    }
  }
  EXPECT_GE(found, 6);
}

}  // namespace
