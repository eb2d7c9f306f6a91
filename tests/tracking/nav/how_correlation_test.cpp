// HOW correlation on 2-ms strips synthesised at 35 dB-Hz from the sky's navigation bits, with a
// known HOW instant, range, residual Doppler and channel: the time of the HOW's start, the
// frequency hypothesis and the channel are found; noise is refused at the peak test's levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>

#include "nav_fixture.h"
#include "tracking/how_correlation.h"

namespace {

constexpr double kC = 299792458.0;  // m/s, IS-GPS-200 20.3.4.3
constexpr int kStride = 3;
constexpr int kSamples = 2048;  // 4.096 s of 2-ms steps

struct TStripCase {
  double rangeM;
  double howAtS;     // receive time of the HOW's first edge after the strip's first step
  double dopplerHz;  // residual frequency left in the correlator output
  int channel;       // where the satellite's values are
  unsigned seed;
};

struct TStrip {
  std::vector<s8> bytes;
  s8 pattern[22];
  double truthMs;  // HOW start in transmission time, relative to the strip's first step
};

// C/N0 35 dB-Hz in 2 ms: |A|^2 / (2 sigma^2) = 10^3.5 x 0.002.
TStrip Synthesise(const TStripCase& c, bool withSignal = true) {
  const s32 sow = navtest::kSow + 6;
  std::vector<u8> sent;  // bits of the subframes at sow - 6 and sow
  navtest::AppendBits(navtest::Subframe(sow - 6), &sent);
  navtest::AppendBits(navtest::Subframe(sow), &sent);
  const double howTx = 6.0 + 0.6;  // HOW start, transmission seconds after sent[0]
  const double travel = c.rangeM / kC;
  const double start = howTx + travel - c.howAtS;  // receive time of the strip's first step
  const double sigma = 10.0;
  const double amplitude = std::sqrt(std::pow(10.0, 3.5) * 0.002 * 2.0) * sigma;
  std::mt19937 rng(c.seed);
  std::normal_distribution<double> noise(0.0, sigma);
  TStrip s;
  s.bytes.assign(static_cast<size_t>(kSamples) * kStride * 2, 0);
  for (int m = 0; m < kSamples; ++m) {
    for (int ch = 0; ch < kStride; ++ch) {
      std::complex<double> v(noise(rng), noise(rng));
      if (withSignal && ch == c.channel) {
        std::complex<double> sum = 0;
        for (int q = 0; q < 20; ++q) {  // 0.1-ms pieces of the 2-ms step
          const double tr = start + 0.002 * m + 0.0001 * (q + 0.5);
          const int bit = static_cast<int>(std::floor((tr - travel) / 0.02));
          const double d = (bit >= 0 && bit < static_cast<int>(sent.size()) && sent[bit]) ? 1.0 : -1.0;
          sum += d * std::polar(1.0, 2.0 * M_PI * c.dopplerHz * tr + 0.7);
        }
        v += amplitude * sum / 20.0;
      }
      auto q8 = [](double x) { return static_cast<s8>(std::clamp(std::lround(x), -127L, 127L)); };
      s.bytes[2 * (static_cast<size_t>(m) * kStride + ch)] = q8(v.imag());
      s.bytes[2 * (static_cast<size_t>(m) * kStride + ch) + 1] = q8(v.real());
    }
  }
  const u32 how = navtest::Subframe(sow)[1];
  for (int k = 0; k < 22; ++k) s.pattern[k] = ((how >> (29 - k)) & 1u) ? 1 : -1;
  s.truthMs = c.howAtS * 1000.0 - travel * 1000.0;
  return s;
}

struct TResult {
  int rc;
  f32 metric, timeMs, freqIndex, margin;
  s8 channelOffset;
};

TResult Correlate(const TStrip& s, s32 channel, f32 level, f32 rangeM, s32 samples = kSamples,
                  s32 msPerSample = 2) {
  auto work = std::make_unique<u8[]>(HOW_CorrelationMemSize());
  TResult r{};
  r.margin = -99;
  r.rc = HOW_Correlation(work.get(), HOW_CorrelationMemSize(), s.bytes.data(), channel, kStride,
                         kStride, samples, msPerSample, s.pattern, 0, rangeM, level, &r.metric,
                         &r.timeMs, &r.freqIndex, &r.margin, &r.channelOffset);
  return r;
}

// Over a table of ranges, HOW instants (refined in the first, middle and last block), residual
// Dopplers and channels: the time within 1 ms of the truth for every seed.
TEST(HowCorrelation, FindsTheHowInASynthesisedStrip) {
  const TStripCase cases[] = {
      {20.2e6, 0.70, 0.0, 1, 1},  {21.5e6, 1.50, 3.3, 2, 2},   {23.1e6, 2.90, -4.2, 0, 3},
      {24.9e6, 1.61, 1.9, 1, 4},  {22.0e6, 0.05, -1.0, 2, 5},  {25.6e6, 3.55, 6.5, 1, 6},
  };
  std::vector<double> errors;
  for (const TStripCase& c : cases) {
    const TStrip s = Synthesise(c);
    const TResult r = Correlate(s, 1, 6.0f, static_cast<f32>(c.rangeM));
    ASSERT_EQ(r.rc, 0) << c.seed;
    errors.push_back(std::fabs(r.timeMs - s.truthMs));
    EXPECT_EQ(r.channelOffset, c.channel - 1) << c.seed;
    EXPECT_LE(std::fabs(r.freqIndex * 500.0 / 512.0 - c.dopplerHz), 1.0) << c.seed;
    EXPECT_FLOAT_EQ(r.metric, 6.0f);  // the level comes back
    EXPECT_GT(r.margin, 0.0f);
  }
  EXPECT_LT(*std::max_element(errors.begin(), errors.end()), 1.0);
}

TEST(HowCorrelation, PeakTestLevels) {
  const TStripCase c{22.0e6, 1.2, 2.0, 1, 9};
  const TStrip noise = Synthesise(c, false);
  // Below level 3 every peak passes; from 3 on, noise is refused.
  EXPECT_EQ(Correlate(noise, 1, 2.9f, 22.0e6f).rc, 0);
  for (unsigned seed = 10; seed < 14; ++seed) {
    const TStrip n = Synthesise({22.0e6, 1.2, 2.0, 1, seed}, false);
    const TResult r = Correlate(n, 1, 3.0f, 22.0e6f);
    EXPECT_EQ(r.rc, kSpHowNoPeak) << seed;
    EXPECT_EQ(r.timeMs, 0.0f);
    EXPECT_EQ(r.channelOffset, 0);
    EXPECT_EQ(r.margin, -99.0f);  // not written
    EXPECT_EQ(Correlate(n, 1, 6.0f, 22.0e6f).rc, kSpHowNoPeak);
  }
  // Channel 0 of three: channel -1 is not tried, the signal on channel 0 is found.
  const TStrip s = Synthesise({22.0e6, 1.2, 2.0, 0, 9});
  const TResult r = Correlate(s, 0, 6.0f, 22.0e6f);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.channelOffset, 0);
  // Levels above 11 ask a figure above 11 instead of 10: the same peak keeps one dB less margin.
  const TResult high = Correlate(s, 0, 11.5f, 22.0e6f);
  ASSERT_EQ(high.rc, 0);
  EXPECT_NEAR(r.margin - high.margin, 1.0f, 1e-4f);
  EXPECT_FLOAT_EQ(high.metric, 11.5f);
}

TEST(HowCorrelation, ArgumentChecks) {
  const TStrip s = Synthesise({22.0e6, 1.2, 2.0, 1, 9}, false);
  EXPECT_EQ(Correlate(s, 1, 6.0f, 22.0e6f, 1023).rc, kSpHowBadSamples);
  EXPECT_EQ(Correlate(s, 1, 6.0f, 22.0e6f, kSamples, 1).rc, kSpHowBadMsPerSample);
  EXPECT_EQ(MatS16Mod(-1, 3), 2);
  EXPECT_EQ(MatS16Mod(7, 3), 1);
}

}  // namespace
