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
#include "common/result_codes.h"
#include "dsp/code_peak.h"
#include "sim/sky/ca_code.h"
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
    const double shift = ncfixpeak::BareFormShift(work, results[0].snr, prn, 256 / 16);
    e->corrected = chipsnap::CodeDifference(results[0].codePhase, truth);
    e->parabola = chipsnap::CodeDifference(results[0].codePhase + shift, truth);
    return true;
  }
};

// The table at one C/N0: every search's errors, both forms, and the per-position means.
struct Table {
  std::vector<double> corrected, parabola;
  std::vector<double> meanCorrected = std::vector<double>(kSteps), meanParabola = std::vector<double>(kSteps);
  std::vector<double> fraction = std::vector<double>(kSteps);
  int searched = 0;
};

// The highest satellite of the bundled sky, its Doppler taken out by the TCXO error but for
// residual Hz, walked over the sub-sample positions at cn0 with seeds noise seeds each; a
// search that misses (weak peaks) is left out.
void WalkTheSamples(double cn0, Table* out, double residual = 0.0, int seeds = kSeeds) {
  TSkySatTruth pick{};
  ASSERT_TRUE(HighestSatellite(&pick));
  const int prn = pick.prn;
  const double ppm = (pick.doppler - residual) / kL1PerPpm;
  for (int step = 0; step < kSteps; ++step) {
    std::vector<double> c, p;
    for (int seed = 1; seed <= seeds; ++seed) {
      // The receiver clock's offset moves the code across the samples: 1/16 sample per step.
      std::string body = chipsnap::ScenarioBody({{prn, cn0}}, ppm, 100 * step + seed);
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
      out->fraction[step] = std::fmod(code / kChipsPerSample, 1.0);
      const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 256, 2);
      Search s;
      Errors e{};
      ++out->searched;
      // A false peak elsewhere in the code is no interpolation error.
      if (!s.Run(raw, prn, t.sat[0].doppler + kL1PerPpm * ppm, ppm, code, &e) || std::fabs(e.corrected) > 1.5) continue;
      c.push_back(e.corrected);
      p.push_back(e.parabola);
    }
    out->meanCorrected[step] = c.empty() ? 0.0 : Mean(c);
    out->meanParabola[step] = p.empty() ? 0.0 : Mean(p);
    out->corrected.insert(out->corrected.end(), c.begin(), c.end());
    out->parabola.insert(out->parabola.end(), p.begin(), p.end());
  }
  std::printf("%.0f dB-Hz, %+.0f Hz, %zu of %d found\nsub-sample  mean error (chip): corrected  three-point\n", cn0,
              residual, out->corrected.size(), out->searched);
  for (int step = 0; step < kSteps; ++step)
    std::printf("   %5.3f                         %+7.4f      %+7.4f\n", out->fraction[step],
                out->meanCorrected[step], out->meanParabola[step]);
}

double Spread(const std::vector<double>& m) {
  return *std::max_element(m.begin(), m.end()) - *std::min_element(m.begin(), m.end());
}

TEST(NcfixCodeInterpolation, NoBiasBetweenTheSamplesOfAChip) {
  Table t;
  ASSERT_NO_FATAL_FAILURE(WalkTheSamples(45.0, &t));
  ASSERT_EQ(t.corrected.size(), static_cast<size_t>(t.searched));
  const double biasC = Mean(t.corrected), biasP = Mean(t.parabola);
  const double p95C = Percentile(Abs(t.corrected), 0.95), p95P = Percentile(Abs(t.parabola), 0.95);
  std::printf("all: mean %+7.4f / %+7.4f, 95th percentile |error| %6.4f / %6.4f, spread of means %6.4f / %6.4f\n",
              biasC, biasP, p95C, p95P, Spread(t.meanCorrected), Spread(t.meanParabola));

  EXPECT_LE(std::fabs(biasC), 0.01);
  EXPECT_LE(p95C, 0.06);
  // The bare form on the same sums is biased by the position (over 0.2 chip from one
  // position to another), which the correction takes most of: the table would show the
  // correction going away. The satellite's code has strong sides (-65/1023 at one chip), so a
  // peak model without them leaves a spread of position means near 0.09 chip.
  EXPECT_GT(p95P, 0.1);
  EXPECT_GT(Spread(t.meanParabola), 3.0 * Spread(t.meanCorrected));
  EXPECT_LE(Spread(t.meanCorrected), 0.06);
}

// A code 4 kHz off the samples' rate drifts 0.66 chip over the 256-ms sum: the peak is smeared,
// and a data bit flipping inside a 16-ms row lowers that row, so the sum's peak sits at the
// rows' weighted time. Neither may bias the code phase referred to the snap start (unmodelled,
// the smear gives a 95th percentile near 0.08 chip, the unweighted rows a mean near 0.02).
TEST(NcfixCodeInterpolation, ADriftingCodeIsMeasuredAtTheSnapStart) {
  for (const double residual : {-4000.0, 4000.0}) {
    Table t;
    ASSERT_NO_FATAL_FAILURE(WalkTheSamples(45.0, &t, residual, 4));
    ASSERT_EQ(t.corrected.size(), static_cast<size_t>(t.searched));
    const double bias = Mean(t.corrected), p95 = Percentile(Abs(t.corrected), 0.95);
    std::printf("mean %+7.4f, 95th percentile |error| %6.4f, spread of means %6.4f\n", bias, p95,
                Spread(t.meanCorrected));
    EXPECT_LE(std::fabs(bias), 0.012) << residual;
    EXPECT_LE(p95, 0.06) << residual;
  }
}

// At 28 dB-Hz the noise of the inverted offset reaches the bias it takes out: the correction
// is shrunk, so the measurement is within a few per cent of the bare form's in its tail and better in
// its middle (taken whole, the 95th percentile would be some 30 % worse than the bare form's).
TEST(NcfixCodeInterpolation, AWeakPeakIsNoWorseThanTheBareForm) {
  Table t;
  ASSERT_NO_FATAL_FAILURE(WalkTheSamples(28.0, &t));
  ASSERT_GE(t.corrected.size(), static_cast<size_t>(t.searched / 2));
  const double p50C = Percentile(Abs(t.corrected), 0.5), p50P = Percentile(Abs(t.parabola), 0.5);
  const double p95C = Percentile(Abs(t.corrected), 0.95), p95P = Percentile(Abs(t.parabola), 0.95);
  std::printf("50th percentile |error| %6.4f / %6.4f, 95th %6.4f / %6.4f\n", p50C, p50P, p95C, p95P);
  EXPECT_LE(p50C, p50P);
  EXPECT_LE(p95C, 1.1 * p95P);
}

// The peak's shape against its definition summed term by term: the triangle (with the code's
// sides at lags 1..3) averaged over each of the 15 taps' sixteenths of a chip and the four
// roundings of the replica's positions, normalised at the top 1/32 chip late. Over the support
// and beyond, on a fine grid and on the corners of the pieces (odd multiples of 1/128 chip).
TEST(NcfixCodeInterpolation, PeakShapeFollowsItsDefinition) {
  const auto integral = [](double x) {
    return x <= -1.0 ? 0.0 : x <= 0.0 ? 0.5 * (x + 1) * (x + 1) : x <= 1.0 ? 1.0 - 0.5 * (1 - x) * (1 - x) : 1.0;
  };
  const double taps[15] = {151, 246, 514, 916, 1375, 1797, 2094, 2200, 2094, 1797, 1375, 916, 514, 246, 151};
  const auto raw = [&](double x, const TCodePeakSides* sides) {
    double sum = 0.0;
    for (const double u : {-3.0, -1.0, 1.0, 3.0})
      for (int k = 0; k < 15; ++k) {
        const double a = x - (k - 7) / 16.0 - u / 128.0 - 1.0 / 16.0;
        double mean = integral(a + 1.0 / 16) - integral(a);
        for (int lag = 1; sides != nullptr && lag <= 3; ++lag)
          mean += sides->lag[lag - 1] * (integral(a - lag + 1.0 / 16) - integral(a - lag) +
                                         integral(a + lag + 1.0 / 16) - integral(a + lag));
        sum += taps[k] * mean * 16.0;
      }
    return sum;
  };
  TCodePeakSides prn7{};
  ASSERT_EQ(CodePeakSidesOf(7, &prn7), 0);
  const TCodePeakSides* const cases[] = {nullptr, &prn7};
  for (const TCodePeakSides* sides : cases) {
    const double top = raw(1.0 / 32.0, sides);
    for (int j = -6000; j <= 6000; ++j)
      for (const double x : {j / 1000.0 + 1e-4, j / 1280.0 + 1.0 / 128.0})
        ASSERT_NEAR(CodePeakShape(x, sides), raw(x, sides) / top, 1e-12) << "x " << x << (sides ? " PRN 7" : "");
  }
  EXPECT_NEAR(CodePeakShape(1.0 / 32.0), 1.0, 1e-12);
}

// The code's own sides, against the simulator's generator of the same codes.
TEST(NcfixCodeInterpolation, CodeSidesAreTheCodesOwnCorrelation) {
  for (int prn = 1; prn <= 32; ++prn) {
    u8 chips[1023];
    ASSERT_EQ(SkyCaCodeGenerate(prn, chips), 0);
    TCodePeakSides sides{};
    ASSERT_EQ(CodePeakSidesOf(prn, &sides), 0);
    for (int k = 1; k <= 3; ++k) {
      int sum = 0;
      for (int i = 0; i < 1023; ++i) sum += (chips[i] == chips[(i + k) % 1023]) ? 1 : -1;
      EXPECT_NEAR(sides.lag[k - 1], sum / 1023.0, 1e-12) << prn << " lag " << k;
    }
  }
  TCodePeakSides sides{{1.0, 1.0, 1.0}};
  EXPECT_EQ(CodePeakSidesOf(0, &sides), EQkOutOfBounds);
  EXPECT_EQ(sides.lag[0], 0.0);
  EXPECT_EQ(CodePeakSidesOf(33, &sides), EQkOutOfBounds);
}

}  // namespace
