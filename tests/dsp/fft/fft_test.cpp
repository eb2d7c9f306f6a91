// The fixed-point transforms against a double-precision DFT, and their exact cases.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "dsp/fft.h"
#include "dsp/fft_split.h"
#include "common/result_codes.h"
#include "dsp/math_init.h"

namespace {

using Vec = std::vector<TQkComplexS16>;

// Reference: (1/N) sum x[n] exp(sign * j 2 pi n k / N) in double precision.
std::vector<std::complex<double>> Dft(const Vec& x, int sign) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    for (size_t i = 0; i < n; ++i) {
      const double ang = sign * 2.0 * M_PI * static_cast<double>((i * k) % n) / static_cast<double>(n);
      acc += std::complex<double>(x[i].I, x[i].Q) * std::complex<double>(std::cos(ang), std::sin(ang));
    }
    out[k] = acc / static_cast<double>(n);
  }
  return out;
}

Vec RandomInput(int n, std::mt19937& rng) {
  // |z| < 0.7 * 2^15 keeps every stage inside the 16-bit range.
  std::uniform_real_distribution<double> r(0.0, 0.7 * 32768.0), a(0.0, 2.0 * M_PI);
  Vec v(n);
  for (auto& z : v) {
    const double m = r(rng), p = a(rng);
    z.I = static_cast<s16>(m * std::cos(p));
    z.Q = static_cast<s16>(m * std::sin(p));
  }
  return v;
}

double MaxError(const Vec& got, const std::vector<std::complex<double>>& want) {
  double e = 0;
  for (size_t k = 0; k < got.size(); ++k)
    e = std::max({e, std::fabs(got[k].I - want[k].real()), std::fabs(got[k].Q - want[k].imag())});
  return e;
}

}  // namespace

TEST(DspFft, MatchesDoubleDftForEverySize) {
  std::mt19937 rng(7);
  for (int log2N = 2; log2N <= 12; ++log2N) {
    const int n = 1 << log2N;
    const int stages = 1 + (log2N - ((log2N & 1) ? 3 : 2)) / 2;
    const Vec in = RandomInput(n, rng);
    Vec out(n);
    ASSERT_EQ(FFT(in.data(), out.data(), log2N), 0);
    // Each stage truncates once (shift toward -inf) and the Q14 twiddles round: the error
    // grows by about one LSB per stage.
    EXPECT_LE(MaxError(out, Dft(in, -1)), 1.5 + 1.5 * stages) << "forward N=" << n;
    ASSERT_EQ(IFFT(in.data(), out.data(), log2N), 0);
    EXPECT_LE(MaxError(out, Dft(in, +1)), 1.5 + 1.5 * stages) << "inverse N=" << n;
  }
}

TEST(DspFft, ExactCases) {
  // A constant lands in bin 0 only.
  for (int log2N : {2, 3, 4, 5, 10}) {
    const int n = 1 << log2N;
    Vec in(n, TQkComplexS16{1000, 0}), out(n);
    ASSERT_EQ(FFT(in.data(), out.data(), log2N), 0);
    EXPECT_EQ(out[0].I, 1000);
    EXPECT_EQ(out[0].Q, 0);
    for (int k = 1; k < n; ++k) {
      EXPECT_EQ(out[k].I, 0) << n << " " << k;
      EXPECT_EQ(out[k].Q, 0) << n << " " << k;
    }
  }
  // An impulse of 32767 spreads as 32767/N truncated into every bin, both directions.
  for (auto [log2N, want] : {std::pair{2, 8191}, std::pair{5, 1023}}) {
    const int n = 1 << log2N;
    Vec in(n, TQkComplexS16{0, 0}), out(n);
    in[0].I = 32767;
    for (auto* fn : {&FFT, &IFFT}) {
      ASSERT_EQ(fn(in.data(), out.data(), log2N), 0);
      for (int k = 0; k < n; ++k) {
        EXPECT_EQ(out[k].I, want);
        EXPECT_EQ(out[k].Q, 0);
      }
    }
  }
  // -32768 in every part still fits through the first pass.
  for (int log2N : {2, 3}) {
    const int n = 1 << log2N;
    Vec in(n, TQkComplexS16{-32768, -32768}), out(n);
    ASSERT_EQ(FFT(in.data(), out.data(), log2N), 0);
    EXPECT_EQ(out[0].I, -32768);
    EXPECT_EQ(out[0].Q, -32768);
    for (int k = 1; k < n; ++k) EXPECT_EQ(out[k].I | out[k].Q, 0);
  }
}

TEST(DspFft, ToneLandsOnPositiveBinAndLimitsAreKept) {
  const int n = 1024, bin = 37;
  Vec in(n), out(n);
  for (int i = 0; i < n; ++i) {
    const double ang = 2.0 * M_PI * bin * i / n;  // exp(+j 2 pi k n / N)
    in[i] = {static_cast<s16>(20000 * std::cos(ang)), static_cast<s16>(20000 * std::sin(ang))};
  }
  ASSERT_EQ(FFT10(in.data(), out.data()), 0);
  EXPECT_NEAR(out[bin].I, 20000, 6);
  EXPECT_NEAR(out[n - bin].I, 0, 6);
  // Sizes outside 4..4096 are refused and leave the output untouched.
  Vec big(8192, TQkComplexS16{5, 5}), bigOut(8192, TQkComplexS16{-7, -7});
  EXPECT_EQ(FFT(big.data(), bigOut.data(), 13), 1);
  EXPECT_EQ(IFFT(big.data(), bigOut.data(), 1), 1);
  for (auto z : bigOut) ASSERT_EQ(z.I, -7);
  // Forward then inverse gives the input divided by N.
  Vec small = {{4000, 0}, {0, 4000}, {-4000, 0}, {0, 0}}, mid(4), back(4);
  FFT(small.data(), mid.data(), 2);
  IFFT(mid.data(), back.data(), 2);
  EXPECT_NEAR(back[0].I, 1000, 1);
  EXPECT_NEAR(back[1].Q, 1000, 1);
}

TEST(DspFft, TwiddleTablesHoldQ14Angles) {
  EXPECT_EQ(TRIG_TABLE.maxPoints, 4096u);
  EXPECT_EQ(TRIG_TABLE_8.maxPoints, 4096u);
  // Every row of both tables: stages m = 4, 16, .. (m = 8, 32, .. for odd sizes), rows k, pairs
  // for p = 2k, k, 3k of round(16384 (cos - sin)) and round(16384 sin) at 2 pi p / (4m).
  auto check = [](const TQkTrigRow* rows, int count, int firstM) {
    int r = 0;
    for (int m = firstM; r < count; m *= 4)
      for (int k = 0; k < m; ++k, ++r) {
        const int ps[3] = {2 * k, k, 3 * k};
        for (int i = 0; i < 3; ++i) {
          const double phi = 2 * M_PI * ps[i] / (4.0 * m);
          ASSERT_EQ(rows[r].pair[i][0], std::lround(16384 * (std::cos(phi) - std::sin(phi)))) << m << " " << k;
          ASSERT_EQ(rows[r].pair[i][1], std::lround(16384 * std::sin(phi))) << m << " " << k;
        }
      }
    EXPECT_EQ(r, count);
  };
  check(TRIG_TABLE.rows, kQkTrigRows, 4);
  check(TRIG_TABLE_8.rows, kQkTrigRows8, 8);
}

TEST(DspFft, Inverse1024MatchesReferenceAndIsThreadSafe) {
  // The numerics start-up prepares the platform transform, which the build requires.
  ASSERT_EQ(QkMathInit(), 0);
  ASSERT_EQ(QkFftPlatformActive(), 1);
  ASSERT_EQ(QkFftPlatformInit(), 0);  // once only: a second call reports the same result
  std::mt19937 rng(11);
  const Vec a = RandomInput(1024, rng), b = RandomInput(1024, rng);
  Vec out(1024), radix4(1024);
  IFFT_1024_neon(a.data(), out.data());
  const double bound = QkFftPlatformActive() ? 1.0 : 1.5 + 1.5 * 5;
  EXPECT_LE(MaxError(out, Dft(a, +1)), bound);
  IFFT(a.data(), radix4.data(), 10);
  for (int k = 0; k < 1024; ++k) ASSERT_NEAR(out[k].I, radix4[k].I, 1.5 + 1.5 * 5 + 1);
  // Two threads on different inputs give the single-thread results bit for bit.
  Vec refA(1024), refB(1024);
  IFFT_1024_neon(a.data(), refA.data());
  IFFT_1024_neon(b.data(), refB.data());
  Vec outA(1024), outB(1024);
  auto run = [](const Vec& in, Vec& o) {
    for (int i = 0; i < 200; ++i) IFFT_1024_neon(in.data(), o.data());
  };
  std::thread t1(run, std::cref(a), std::ref(outA)), t2(run, std::cref(b), std::ref(outB));
  t1.join();
  t2.join();
  for (int k = 0; k < 1024; ++k) {
    ASSERT_EQ(outA[k].I, refA[k].I);
    ASSERT_EQ(outA[k].Q, refA[k].Q);
    ASSERT_EQ(outB[k].I, refB[k].I);
    ASSERT_EQ(outB[k].Q, refB[k].Q);
  }
}

TEST(DspFftPlatform, FloatTransformWithinOneTenThousandthOfFullScale) {
  ASSERT_EQ(QkFftPlatformInit(), 0);
  std::mt19937 rng(23);
  alignas(64) static u8 pad[QkFftPlatformPadBytes(12) + 8];
  for (int log2N : {8, 9, 10}) {
    const int n = 1 << log2N;
    // Random data, and a tone near full scale whose whole energy lands in one bin.
    Vec tone(n);
    for (int i = 0; i < n; ++i) {
      const double ph = 2.0 * M_PI * 37.0 * i / n;
      tone[i] = {static_cast<s16>(std::lround(30000 * std::cos(ph))), static_cast<s16>(std::lround(30000 * std::sin(ph)))};
    }
    for (const Vec& in : {RandomInput(n, rng), tone})
      for (int inverse : {0, 1}) {
        Vec out(n);
        // An unaligned start of the pad is taken up by its slack.
        ASSERT_EQ(QkFftPlatform(in.data(), out.data(), log2N, inverse, pad + 4, QkFftPlatformPadBytes(log2N)), 0);
        EXPECT_LE(MaxError(out, Dft(in, inverse ? +1 : -1)), 1e-4 * 32768.0) << n << " inverse " << inverse;
      }
  }
}

// The split-part 1024-point inverse transform against the double DFT: random data, a tone near
// full scale, and the worst case for the sums (every sample at the same near-full-scale value,
// all of it landing in bin 0).
TEST(DspFftPlatform, SplitTransformWithinOneTenThousandthOfFullScale) {
  alignas(32) static float re[1024], im[1024], outRe[1024], outIm[1024];
  if (QkIfftSplit1024(re, im, outRe, outIm) == EQkNotSupported) GTEST_SKIP() << "no AVX2/FMA";
  std::mt19937 rng(41);
  Vec tone(1024), flat(1024, TQkComplexS16{-32768, 32767});
  for (int i = 0; i < 1024; ++i) {
    const double ph = -2.0 * M_PI * 301.0 * i / 1024;
    tone[i] = {static_cast<s16>(std::lround(32000 * std::cos(ph))), static_cast<s16>(std::lround(32000 * std::sin(ph)))};
  }
  for (const Vec& in : {RandomInput(1024, rng), RandomInput(1024, rng), tone, flat}) {
    for (int i = 0; i < 1024; ++i) {
      re[i] = in[i].I;
      im[i] = in[i].Q;
    }
    ASSERT_EQ(QkIfftSplit1024(re, im, outRe, outIm), 0);
    const auto want = Dft(in, +1);
    double e = 0;
    for (int k = 0; k < 1024; ++k)
      e = std::max({e, std::fabs(outRe[k] / 1024.0 - want[k].real()), std::fabs(outIm[k] / 1024.0 - want[k].imag())});
    EXPECT_LE(e, 1e-4 * 32768.0);
  }
  // Unaligned or missing arrays are refused before anything is written.
  outRe[0] = 7.0f;
  EXPECT_EQ(QkIfftSplit1024(re + 1, im, outRe, outIm), EQkInvalidArgument);
  EXPECT_EQ(QkIfftSplit1024(re, im, nullptr, outIm), EQkInvalidArgument);
  EXPECT_EQ(outRe[0], 7.0f);
}

// The 16-lane form of the split transform against the 8-lane one, bit for bit: random data at
// full scale, a tone, and data on 32- but not 64-byte boundaries.
TEST(DspFftPlatform, SixteenLaneSplitTransformIsTheEightLaneOne) {
  alignas(64) static float buf[8][1024 + 8];
  if (QkFftSplit512Select(1) == 0 || QkFftSplit512Active() == 0) GTEST_SKIP() << "no AVX-512";
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> part(-32768.0f, 32767.0f);
  for (const int offset : {0, 8})
    for (int trial = 0; trial < 3; ++trial) {
      float* in[2][2] = {{buf[0] + offset, buf[1] + offset}, {buf[2] + offset, buf[3] + offset}};
      float* out[2][2] = {{buf[4] + offset, buf[5] + offset}, {buf[6] + offset, buf[7] + offset}};
      for (int i = 0; i < 1024; ++i) {
        const double ph = 2.0 * M_PI * 77.0 * i / 1024;
        in[0][0][i] = trial == 2 ? static_cast<float>(std::lround(32000 * std::cos(ph))) : part(rng);
        in[0][1][i] = trial == 2 ? static_cast<float>(std::lround(32000 * std::sin(ph))) : part(rng);
        in[1][0][i] = in[0][0][i];
        in[1][1][i] = in[0][1][i];
      }
      for (int lanes = 0; lanes < 2; ++lanes) {
        QkFftSplit512Select(lanes == 0);
        ASSERT_EQ(QkIfftSplit1024(in[lanes][0], in[lanes][1], out[lanes][0], out[lanes][1]), 0);
      }
      QkFftSplit512Select(1);
      EXPECT_EQ(std::memcmp(out[0][0], out[1][0], 4096), 0) << "offset " << offset << " trial " << trial;
      EXPECT_EQ(std::memcmp(out[0][1], out[1][1], 4096), 0) << "offset " << offset << " trial " << trial;
    }
}

TEST(DspFftPlatform, BadArgumentsWriteNothingAndTheRadix4PathStaysSelectable) {
  ASSERT_EQ(QkFftPlatformInit(), 0);
  alignas(64) static u8 pad[QkFftPlatformPadBytes(10)];
  std::mt19937 rng(5);
  const Vec in = RandomInput(1024, rng);
  Vec out(1024, TQkComplexS16{7, 7});
  EXPECT_EQ(QkFftPlatform(in.data(), out.data(), 13, 1, pad, sizeof(pad)), EQkInvalidArgument);
  EXPECT_EQ(QkFftPlatform(in.data(), out.data(), 1, 1, pad, sizeof(pad)), EQkInvalidArgument);
  EXPECT_EQ(QkFftPlatform(in.data(), out.data(), 10, 1, nullptr, sizeof(pad)), EQkInvalidArgument);
  EXPECT_EQ(QkFftPlatform(in.data(), out.data(), 10, 1, pad + 1, sizeof(pad) - 2), EQkInvalidArgument);  // one byte short
  for (const auto& z : out) ASSERT_EQ(z, (TQkComplexS16{7, 7}));
  // Deselected, the 1024-point inverse transform is the radix-4 one bit for bit.
  Vec radix4(1024);
  ASSERT_EQ(IFFT(in.data(), radix4.data(), 10), 0);
  EXPECT_EQ(QkFftPlatformSelect(0), 1);
  EXPECT_EQ(QkFftPlatformActive(), 0);
  IFFT_1024_neon(in.data(), out.data());
  EXPECT_EQ(QkFftPlatformSelect(1), 0);
  EXPECT_EQ(out, radix4);
}

// The vector path of the radix-4 transforms against the one-sample reference, bit for bit, on
// every size, on random full-range data and on the edge values whose sums wrap (outside the
// range the callers keep, where both must still wrap alike), at an unaligned start.
TEST(DspFft, VectorPathIsBitExactWithTheOneSampleTransform) {
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> any(-32768, 32767);
  const TQkComplexS16 edges[] = {{-32768, -32768}, {32767, 32767}, {-32768, 32767}, {32767, -32768}, {0, -32768}};
  for (int log2N = 2; log2N <= 12; ++log2N) {
    const int n = 1 << log2N;
    std::vector<Vec> inputs;
    for (int kind = 0; kind < 4; ++kind) {
      Vec v(n + 1);
      for (int i = 0; i <= n; ++i) {
        switch (kind) {
          case 0: v[i] = {static_cast<s16>(any(rng)), static_cast<s16>(any(rng))}; break;
          case 1: v[i] = edges[rng() % 5]; break;
          case 2: v[i] = i % 2 ? TQkComplexS16{-32768, -32768} : TQkComplexS16{32767, 32767}; break;
          default: v[i] = {static_cast<s16>(i == 1 ? 32767 : 0), static_cast<s16>(i == 1 ? -32768 : 0)}; break;
        }
      }
      inputs.push_back(v);
    }
    inputs.push_back(RandomInput(n + 1, rng));
    // The wide (AVX2) stages where the processor has them, and the baseline ones.
    for (const Vec& in : inputs)
      for (int inverse : {0, 1})
        for (int wide : {1, 0}) {
          const int before = QkDspWideSelect(wide);
          Vec got(n + 1), want(n + 1);
          // One sample in: neither buffer starts on a 16-byte boundary of the vector.
          const int rc =
              inverse ? IFFT(in.data() + 1, got.data() + 1, log2N) : FFT(in.data() + 1, got.data() + 1, log2N);
          QkDspWideSelect(before);
          ASSERT_EQ(rc, 0);
          ASSERT_EQ(inverse ? IFFTOneLane(in.data() + 1, want.data() + 1, log2N)
                            : FFTOneLane(in.data() + 1, want.data() + 1, log2N),
                    0);
          ASSERT_EQ(got, want) << "N=" << n << " inverse " << inverse << " wide " << wide;
        }
  }
  Vec in(8192), out(8192, TQkComplexS16{3, 3});
  EXPECT_EQ(FFT(in.data(), out.data(), 13), 1);
  EXPECT_EQ(IFFTOneLane(in.data(), out.data(), 13), 1);
  for (const auto& z : out) ASSERT_EQ(z, (TQkComplexS16{3, 3}));
}
