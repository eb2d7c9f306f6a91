// Code phases of the non-coherent search refer to the snap start: the sums follow a drifting
// code in whole samples, so without care a satellite's peak lies where its code was some way
// into the snap. Snaps of the simulated sky with satellites at strong Dopplers, whose code
// moves a sizeable part of a chip while the search sums, must give each satellite's code
// phase at sample 0 of the snap, for every position of the code between two samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "acquisition/ncfix_manager.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/sky_visible.h"
#include "support/ncfix_call.h"

namespace {

constexpr double kL1PerPpm = 1575.42;  // Hz of carrier per ppm of TCXO error

// The visible satellites of the bundled scenario at its start, in its own order.
std::vector<TSkySatTruth> Visible() { return skytest::VisibleSatellites(0.0, false); }

// Code-phase error (chips) of satellite prn in a search of ms milliseconds of sky, rendered
// from sample start; false when the satellite is not found.
bool SearchError(TSky* sky, const std::vector<int>& prns, double ppm, s64 start, int ms, std::vector<double>* errors) {
  TSkyTruth truth{};
  if (SkyTruthAt(sky, static_cast<double>(start) / 1.024e6, &truth) != 0) return false;
  const u32 count = static_cast<u32>(ms) * 1024u;
  std::vector<float> iq(2 * static_cast<size_t>(count));
  if (SkyRender(sky, start, count, iq.data()) != static_cast<int>(count)) return false;
  const std::vector<u8> raw = chipsnap::PackAsChip(iq.data(), count, 2);
  NcfixCall call(ms, 2, static_cast<float>(ppm));
  for (const int prn : prns)
    for (int k = 0; k < truth.count; ++k)
      if (truth.sat[k].prn == prn) call.Aid(prn, truth.sat[k].doppler + kL1PerPpm * ppm);
  if (call.Run(raw.data()) != 0) return false;
  errors->clear();
  for (const int prn : prns) {
    const TQkSatMeasurement* m = call.Find(prn);
    if (m == nullptr) return false;
    for (int k = 0; k < truth.count; ++k)
      if (truth.sat[k].prn == prn)
        errors->push_back(chipsnap::CodeDifference(m->codePhase, chipsnap::EpochCodePhase(truth.sat[k])));
  }
  return true;
}

// A 45 dB-Hz satellite seen at -4.5 and +4.5 kHz (the TCXO error brings it there), noise-free:
// its code moves some 0.4 samples over the first 128 ms summed. Snaps start 35 ms apart, which
// walks the code across the sample grid. Each code phase holds the interpolation's error
// between two samples; their mean over the walk is the snap start, whatever the Doppler's
// sign (the whole-sample steps left +0.22 chip at -4.5 kHz and -0.15 at +4.5 kHz).
TEST(NcfixSnapStart, CodePhaseAtTheSnapStartForStrongDopplers) {
  const std::vector<TSkySatTruth> visible = Visible();
  ASSERT_FALSE(visible.empty());
  const TSkySatTruth& pick = visible.front();
  for (const double observed : {-4500.0, 4500.0}) {
    const double ppm = (pick.doppler - observed) / kL1PerPpm;
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{pick.prn, 45.0}}, ppm, 5, false));
    ASSERT_TRUE(sky);
    double sum = 0.0;
    constexpr int kSnaps = 10;
    for (int k = 0; k < kSnaps; ++k) {
      std::vector<double> e;
      ASSERT_TRUE(SearchError(sky.get(), {pick.prn}, ppm, 35840 * k, 256, &e)) << observed << " Hz, snap " << k;
      EXPECT_LE(std::fabs(e[0]), 0.15) << observed << " Hz, snap " << k;
      sum += e[0];
    }
    EXPECT_LE(std::fabs(sum / kSnaps), 0.05) << observed << " Hz";
  }
}

// Two weak satellites of opposite Doppler (-3.8 and +3.5 kHz) in one long search: each follows
// its own code's migration over the 2048 ms (some five samples), not that of the entry
// prepared last, which put the first one a whole chip off. The bound is the code noise of a
// 29 dB-Hz signal.
TEST(NcfixSnapStart, EachSatelliteFollowsItsOwnMigration) {
  std::vector<TSkySatTruth> visible = Visible();
  ASSERT_GE(visible.size(), 2u);
  std::sort(visible.begin(), visible.end(), [](const auto& a, const auto& b) { return a.doppler < b.doppler; });
  const TSkySatTruth& low = visible.front();
  const TSkySatTruth& high = visible.back();
  ASSERT_GT(high.doppler - low.doppler, 5000.0);
  const double ppm = 0.5 * (low.doppler + high.doppler) / kL1PerPpm;  // centres the two on 0 Hz
  const skytest::SkyPtr sky =
      skytest::MakeSky(chipsnap::ScenarioBody({{low.prn, 29.0}, {high.prn, 29.0}}, ppm, 3));
  ASSERT_TRUE(sky);
  std::vector<double> e;
  ASSERT_TRUE(SearchError(sky.get(), {low.prn, high.prn}, ppm, 0, 2048, &e));
  EXPECT_LE(std::fabs(e[0]), 0.35) << "PRN " << low.prn;
  EXPECT_LE(std::fabs(e[1]), 0.35) << "PRN " << high.prn;
}

}  // namespace
