// Code-phase interpolation between the samples of one chip, against the simulated sky's code
// phase: one satellite at 45 dB-Hz, seen near 0 Hz so that its code stays put over the snap,
// walked across the sample grid in sixteenths of a sample by the receiver clock's offset, over
// a table of noise seeds. The measured code phase must carry no bias that depends on where the
// peak falls between two samples; the bare three-point form on the same sums shows that bias.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "acquisition/ncfix_search.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/ncfix_peak.h"
#include "ncfix_core.h"

namespace {

constexpr double kL1PerPpm = 1575.42;  // Hz of carrier per ppm of TCXO error
constexpr double kChipsPerSample = 1023.0 / 1024.0;
constexpr int kSteps = 16;  // sub-sample positions
constexpr int kSeeds = 8;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[k];
}

double Mean(const std::vector<double>& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s / static_cast<double>(v.size());
}

std::vector<double> Abs(std::vector<double> v) {
  for (double& x : v) x = std::fabs(x);
  return v;
}

// Errors (chips) of one search: the reported code phase, and the same peak measured by the
// bare three-point form.
struct Errors {
  double corrected;
  double parabola;
};

// The core with one satellite to search.
struct Search : Core {
  Search() : Core(256, 1) {}

  // Searches the 256 ms of raw for prn at the grid-frame Doppler; false when it is not found.
  bool Run(const std::vector<u8>& raw, int prn, double doppler, double ppm, double truth, Errors* e) {
    request.sampleFormat = 2;
    request.tcxoDrift = static_cast<float>(ppm);
    request.aiding.entries[0].svid = static_cast<s8>(prn);
    request.aiding.entries[0].doppler = static_cast<float>(doppler);
    t.nSlices = 10000.0f;  // search the whole snap
    float offset = 1.0f;
    NCFixProcessChunk(nullptr, &request, raw.data(), work, profile, &t, nullptr, 16, &count, results, &flag, &offset,
                      kNcfixModeOneChunk, nullptr, 0);
    if (count != 1) return false;
    const double shift = ncfixpeak::BareFormShift(work, results[0].snr);
    e->corrected = chipsnap::CodeDifference(results[0].codePhase, truth);
    e->parabola = chipsnap::CodeDifference(results[0].codePhase + shift, truth);
    return true;
  }
};

TEST(NcfixCodeInterpolation, NoBiasBetweenTheSamplesOfAChip) {
  // The highest satellite of the bundled sky, its Doppler taken out by the TCXO error.
  const skytest::SkyPtr probe = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
  ASSERT_TRUE(probe);
  TSkyTruth truth{};
  ASSERT_EQ(SkyTruthAt(probe.get(), 0.0, &truth), 0);
  const TSkySatTruth* pick = nullptr;
  for (int i = 0; i < truth.count; ++i)
    if (truth.sat[i].visible && (!pick || truth.sat[i].elevation > pick->elevation)) pick = &truth.sat[i];
  ASSERT_NE(pick, nullptr);
  const int prn = pick->prn;
  const double ppm = pick->doppler / kL1PerPpm;

  std::vector<double> corrected, parabola;
  std::vector<double> meanCorrected(kSteps), meanParabola(kSteps), fraction(kSteps);
  for (int step = 0; step < kSteps; ++step) {
    std::vector<double> c, p;
    for (int seed = 1; seed <= kSeeds; ++seed) {
      // The receiver clock's offset moves the code across the samples: 1/16 sample per step.
      std::string body = chipsnap::ScenarioBody({{prn, 45.0}}, ppm, 100 * step + seed);
      const std::string from = "offset=\"0\"";
      char offset[64];
      std::snprintf(offset, sizeof offset, "offset=\"%.12e\"", step / (kSteps * 1.024e6));
      body.replace(body.find(from), from.size(), offset);
      const skytest::SkyPtr sky = skytest::MakeSky(body);
      ASSERT_TRUE(sky);
      TSkyTruth t{};
      ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &t), 0);
      ASSERT_EQ(t.sat[0].prn, prn);
      const double code = chipsnap::EpochCodePhase(t.sat[0]);
      fraction[step] = std::fmod(code / kChipsPerSample, 1.0);
      const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 256, 2);
      Search s;
      Errors e{};
      ASSERT_TRUE(s.Run(raw, prn, t.sat[0].doppler + kL1PerPpm * ppm, ppm, code, &e)) << step << " " << seed;
      c.push_back(e.corrected);
      p.push_back(e.parabola);
    }
    meanCorrected[step] = Mean(c);
    meanParabola[step] = Mean(p);
    corrected.insert(corrected.end(), c.begin(), c.end());
    parabola.insert(parabola.end(), p.begin(), p.end());
  }

  std::printf("sub-sample  mean error (chip): corrected  three-point\n");
  for (int step = 0; step < kSteps; ++step)
    std::printf("   %5.3f                         %+7.4f      %+7.4f\n", fraction[step], meanCorrected[step],
                meanParabola[step]);
  const double biasC = Mean(corrected), biasP = Mean(parabola);
  const double p95C = Percentile(Abs(corrected), 0.95), p95P = Percentile(Abs(parabola), 0.95);
  const auto spread = [](const std::vector<double>& m) {
    return *std::max_element(m.begin(), m.end()) - *std::min_element(m.begin(), m.end());
  };
  std::printf("all: mean %+7.4f / %+7.4f, 95th percentile |error| %6.4f / %6.4f, spread of means %6.4f / %6.4f\n",
              biasC, biasP, p95C, p95P, spread(meanCorrected), spread(meanParabola));

  EXPECT_LE(std::fabs(biasC), 0.01);
  EXPECT_LE(p95C, 0.06);
  // The bare form on the same sums is biased by the position (over 0.2 chip from one
  // position to another), which the correction takes most of: the table would show the
  // correction going away.
  EXPECT_GT(p95P, 0.1);
  EXPECT_GT(spread(meanParabola), 1.5 * spread(meanCorrected));
}

}  // namespace
