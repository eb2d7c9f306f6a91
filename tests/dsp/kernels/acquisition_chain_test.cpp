// Sign and scale of the non-coherent acquisition chain on a synthesised C/A signal with a known
// code phase and Doppler: raw 2-bit snap -> corner turn and unpack -> carrier wipe -> FFT ->
// product with the conjugate code spectrum -> 1024-point inverse FFT -> magnitude sums.
// The signal is built here from the simulator's own C/A generator and plain double-precision
// arithmetic, so nothing of the engine's signal processing takes part in making it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/codes.h"
#include "dsp/fft.h"
#include "dsp/packing.h"
#include "dsp/vector_kernels.h"
#include "sim/sky/ca_code.h"

namespace {

using Vec = std::vector<TQkComplexS16>;

constexpr int kPrn = 7;
constexpr int kCodePhase = 345;       // samples of 1024 per millisecond
constexpr double kDopplerHz = 2500.0;
constexpr double kSampleRate = 1.024e6;
constexpr int kMs = 4;

// 2-bit code of one part, u = 2 * sign + (small magnitude): the level (3 - 2u) * 8192.
int Quantise2(double x, double threshold) {
  if (x >= 0) return x >= threshold ? 0 : 1;
  return x >= -threshold ? 2 : 3;
}

struct Snap {
  std::vector<u16> raw;               // kMs milliseconds of 256 halfwords
  std::vector<std::array<int, 2>> u;  // 2-bit codes per sample, [ms * 1024 + t]
};

// The chip's raw snap: each 16-bit word holds four consecutive samples, its high byte first
// in time (times 4h, 4h + 1 in nibbles 2, 3; times 4h + 2, 4h + 3 in nibbles 0, 1).
Snap Synthesise(double amplitude, unsigned seed) {
  u8 chips[1023];
  EXPECT_EQ(SkyCaCodeGenerate(kPrn, chips), 0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  Snap s;
  s.raw.assign(kMs * 256, 0);
  s.u.resize(kMs * 1024);
  for (int n = 0; n < kMs * 1024; ++n) {
    const int t = n % 1024;
    const int chip = ((t - kCodePhase + 1024) % 1024) * 1023 / 1024;
    const double c = chips[chip] ? 1.0 : -1.0;
    const double phase = 2.0 * M_PI * kDopplerHz * n / kSampleRate + 0.3;
    const double i = amplitude * c * std::cos(phase) + noise(rng), q = amplitude * c * std::sin(phase) + noise(rng);
    const int ui = Quantise2(i, 1.0), uq = Quantise2(q, 1.0);
    s.u[n] = {ui, uq};
    const int slot = t % 4, nibble = slot < 2 ? slot + 2 : slot - 2;
    s.raw[(n / 1024) * 256 + t / 4] |= static_cast<u16>((ui | uq << 2) << (4 * nibble));
  }
  return s;
}

// Milliseconds of 1024 samples through the corner turn (word position by word position) and
// the 2-bit row unpacker.
std::vector<Vec> Unpack(const Snap& s) {
  std::vector<u16> area(256 * kMs, 0);
  std::vector<Vec> ms(kMs, Vec(1024));
  Vec row(4 * kMs);
  for (int w = 0; w < 256; ++w) {
    ReshapeMtrixUtilI_2bit(s.raw.data() + w, area.data() + w * kMs, kMs, 256);
    unpack_rows_2BitIII(reinterpret_cast<const u8*>(area.data()), row.data(), w, kMs);
    for (int j = 0; j < 4; ++j)
      for (int m = 0; m < kMs; ++m) ms[m][4 * w + j] = row[j * kMs + m];
  }
  return ms;
}

// Conjugate spectrum of the code replica, 1024 samples of +-8192.
Vec CodeSpectrumConj() {
  s16 chips[1023];
  Generate_Cacode1023(kPrn, chips);
  Vec code(1024), spec(1024);
  for (int n = 0; n < 1024; ++n) code[n] = {static_cast<s16>(8192 * chips[n * 1023 / 1024]), 0};
  EXPECT_EQ(FFT10(code.data(), spec.data()), 0);
  for (auto& z : spec) z.Q = static_cast<s16>(-z.Q);
  return spec;
}

// Non-coherent sums over the snap for one Doppler hypothesis.
std::vector<s16> Search(const std::vector<Vec>& ms, const Vec& codeConj, double dopplerHz) {
  std::vector<s16> acc(1024, 0);
  Vec wipe(1024), x(1024), spec(1024), corr(1024);
  // exp(+j 2 pi i f) with f = (b - (a + 0.5) / 8) / 1024 = -Doppler / sample rate.
  generate_exponent(wipe.data(), -0.5f, static_cast<float>(-dopplerHz / 1000.0), 1024);
  for (const Vec& m : ms) {
    x = m;
    CmplxMultWithShiftS16(x.data(), wipe.data(), 1024, 16);
    EXPECT_EQ(FFT10(x.data(), spec.data()), 0);
    CmplxMult_16Bitx16Bit_result_16Bit_neon(spec.data(), codeConj.data(), 1024);
    IFFT_1024_neon(spec.data(), corr.data());
    AddCol_16Util1024_neon(acc.data(), corr.data());
  }
  return acc;
}

int ArgMax(const std::vector<s16>& v, s16* peak) {
  int at = 0;
  for (int k = 1; k < 1024; ++k)
    if (v[k] > v[at]) at = k;
  *peak = v[at];
  return at;
}

TEST(DspAcquisitionChain, UnpackReproducesTheSynthesisedSamples) {
  const Snap s = Synthesise(0.5, 1);
  const std::vector<Vec> ms = Unpack(s);
  for (int n = 0; n < kMs * 1024; ++n) {
    const TQkComplexS16 z = ms[n / 1024][n % 1024];
    ASSERT_EQ(z.I, (3 - 2 * s.u[n][0]) * 8192) << n;
    ASSERT_EQ(z.Q, (3 - 2 * s.u[n][1]) * 8192) << n;
  }
}

TEST(DspAcquisitionChain, PeakAtTheKnownCodePhaseAndDoppler) {
  ASSERT_EQ(QkFftPlatformInit(), 0);
  const std::vector<Vec> ms = Unpack(Synthesise(0.5, 2));
  const Vec codeConj = CodeSpectrumConj();
  // The right hypothesis: the peak at the code phase, well above every other cell.
  std::vector<s16> acc = Search(ms, codeConj, kDopplerHz);
  s16 peak = 0;
  const int at = ArgMax(acc, &peak);
  EXPECT_LE(std::abs(at - kCodePhase), 1) << "peak " << peak;
  s16 floor = 0;
  for (int k = 0; k < 1024; ++k)
    if (std::abs(k - kCodePhase) > 2) floor = std::max(floor, acc[k]);
  EXPECT_GT(peak, 3 * floor);
  // The mirrored Doppler (a wipe of the wrong sign) leaves a 5 kHz residual: no peak.
  s16 mirrored = 0;
  ArgMax(Search(ms, codeConj, -kDopplerHz), &mirrored);
  EXPECT_GT(peak, 3 * mirrored);
  // A grid search over +-5 kHz in 500 Hz steps picks the synthesised Doppler and code phase.
  double bestHz = 0;
  s16 best = 0;
  int bestAt = -1;
  for (int b = -10; b <= 10; ++b) {
    s16 p = 0;
    const int k = ArgMax(Search(ms, codeConj, 500.0 * b), &p);
    if (p > best) {
      best = p;
      bestHz = 500.0 * b;
      bestAt = k;
    }
  }
  EXPECT_EQ(bestHz, kDopplerHz);
  EXPECT_LE(std::abs(bestAt - kCodePhase), 1);
}

}  // namespace
