// The fixed-point complex kit and the phasor multiplications, checked against exact integer
// complex arithmetic and against angles measured with the C library.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "common/result_codes.h"
#include "dsp/complex_types.h"
#include "dsp/math_fixed_complex.h"
#include "dsp/math_fixed_tables.h"
#include "dsp/math_init.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

class DspFixedComplex : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(QkMathInit(), 0); }
};

// floor((p + 2^(q-1)) / 2^q) on an exact product, no term for q = 0.
s64 RoundedShift(s64 p, int q) {
  if (q == 0) return p;
  return static_cast<s64>(std::floor((static_cast<double>(p) + std::ldexp(1.0, q - 1)) /
                                     std::ldexp(1.0, q)));
}

double Phase(const TQkFixedComplex& c) { return std::atan2(c.im, c.re); }

// Angle difference folded into (-pi, pi].
double AngleDiff(double a, double b) { return std::remainder(a - b, kTwoPi); }

TEST_F(DspFixedComplex, ProductsMatchExactComplexArithmetic) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<s32> part(-30000, 30000);
  for (int q : {0, 1, 7, 15}) {
    for (int trial = 0; trial < 500; ++trial) {
      const TQkFixedComplex a{part(rng), part(rng)}, b{part(rng), part(rng)};
      const s64 re = s64{a.re} * b.re - s64{a.im} * b.im;
      const s64 im = s64{a.im} * b.re + s64{a.re} * b.im;
      TQkFixedComplex out;
      QkMathFixedComplexMult(&out, &a, &b, q);
      ASSERT_EQ(out.re, RoundedShift(re, q)) << q;
      ASSERT_EQ(out.im, RoundedShift(im, q)) << q;
    }
  }
  // q = 0 adds no rounding term: (3 + i)(1 + i) = 2 + 4i exactly.
  TQkFixedComplex a{3, 1};
  const TQkFixedComplex b{1, 1};
  TQkFixedComplex out;
  QkMathFixedComplexMult(&out, &a, &b, 0);
  EXPECT_EQ(out, (TQkFixedComplex{2, 4}));
  // The output may be an input; (2 + 4i) / 2 rounds half up to 1 + 2i.
  QkMathFixedComplexMult(&a, &a, &b, 1);
  EXPECT_EQ(a, (TQkFixedComplex{1, 2}));
  // 32-bit products wrap: 2^16 * 2^16 = 2^32 = 0.
  const TQkFixedComplex big{65536, 0};
  QkMathFixedComplexMult(&out, &big, &big, 0);
  EXPECT_EQ(out, (TQkFixedComplex{0, 0}));
  // The accumulator adds the rounded product and wraps.
  TQkFixedComplex acc{INT32_MAX, 10};
  QkMathFixedComplexMAC(&acc, &b, &b, 0);  // (1 + i)^2 = 2i
  EXPECT_EQ(acc, (TQkFixedComplex{INT32_MAX, 12}));
  const TQkFixedComplex one{1, 0};
  QkMathFixedComplexMAC(&acc, &one, &one, 0);
  EXPECT_EQ(acc.re, INT32_MIN);
}

TEST_F(DspFixedComplex, SetGetDivisionAndNorms) {
  TQkFixedComplex c{};
  EXPECT_EQ(QkMathFixedComplexSet(&c, 5, -7), &c);
  s32 re = 0, im = 0;
  QkMathFixedComplexGet(&re, &im, &c);
  EXPECT_EQ(re, 5);
  EXPECT_EQ(im, -7);
  const s32 res[3] = {1, 2, 3}, ims[3] = {-1, -2, -3};
  TQkFixedComplex arr[3];
  QkMathFixedComplexSetArray(arr, res, ims, 3);
  EXPECT_EQ(arr[2], (TQkFixedComplex{3, -3}));

  // Each part divided like the scalar division: (2^20, -2^20) / -3 in Q0.
  TQkFixedComplex q{99, 99};
  const TQkFixedComplex num{1 << 20, -(1 << 20)};
  EXPECT_EQ(QkMathFixedComplexDiv(&q, &num, -3, 0), 0);
  EXPECT_EQ(q, (TQkFixedComplex{-349525, 349526}));
  // A failing real part skips the imaginary part: both parts are written, 0 where skipped.
  const TQkFixedComplex wide{INT32_MAX, 5};
  q = {99, 99};
  EXPECT_EQ(QkMathFixedComplexDiv(&q, &wide, 1, 29), EQkIntegerOverFlow);
  EXPECT_EQ(q, (TQkFixedComplex{0, 0}));
  q = {99, 99};
  const TQkFixedComplex wideIm{1, INT32_MAX};
  EXPECT_EQ(QkMathFixedComplexDiv(&q, &wideIm, 1, 29), EQkIntegerOverFlow);
  EXPECT_EQ(q, (TQkFixedComplex{1 << 29, 0}));
  EXPECT_EQ(QkMathFixedComplexDiv(nullptr, &num, 3, 0), EQkInvalidArgument);

  s32 n = 0;
  const TQkFixedComplex v{300, -400};
  ASSERT_EQ(QkMathFixedComplexSquareNorm(&n, &v, 4), 0);
  EXPECT_EQ(n, (400 * 400 >> 4) + (300 * 300 >> 4));
  EXPECT_EQ(QkMathFixedComplexSquareNorm(nullptr, &v, 0), EQkInvalidArgument);

  // The magnitude estimate stays within 5% of the true magnitude over all directions.
  for (int deg = 0; deg < 360; deg += 3) {
    const double a = deg * std::numbers::pi / 180;
    const TQkFixedComplex p{static_cast<s32>(std::lround(1e6 * std::cos(a))),
                            static_cast<s32>(std::lround(1e6 * std::sin(a)))};
    ASSERT_EQ(QkMathFixedComplexNorm(&n, &p), 0);
    EXPECT_NEAR(n, std::hypot(p.re, p.im), 0.05 * 1e6) << deg;
  }
  const TQkFixedComplex most{INT32_MIN, 0};
  ASSERT_EQ(QkMathFixedComplexNorm(&n, &most), 0);
  EXPECT_EQ(static_cast<u32>(n), 0x80000000u);  // the magnitude 2^31 as a word
}

TEST_F(DspFixedComplex, AgcLeavesExactlyHSignificantBits) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> bits(0, 30), len(1, 40), head(1, 30);
  for (int trial = 0; trial < 300; ++trial) {
    const int b = bits(rng), n = len(rng), h = head(rng);
    std::uniform_int_distribution<s32> part(-(s32{1} << b), (s32{1} << b) - 1);
    std::vector<TQkFixedComplex> in(n), out(n);
    for (auto& c : in) c = {part(rng), part(rng)};
    ASSERT_EQ(QkMathFixedComplexAGC(out.data(), in.data(), n, h), 0);
    u32 inMax = 0, outMax = 0;
    for (int i = 0; i < n; ++i) {
      inMax = std::max({inMax, static_cast<u32>(std::abs(in[i].re)),
                        static_cast<u32>(std::abs(in[i].im))});
      outMax = std::max({outMax, static_cast<u32>(std::abs(out[i].re)),
                         static_cast<u32>(std::abs(out[i].im))});
    }
    if (inMax == 0) continue;
    // h significant bits; a right shift floors, so a negative part can land on -2^h, which
    // still fits the signed (h + 1)-bit range.
    const bool flooredToPower =
        outMax == (u32{1} << h) &&
        std::any_of(out.begin(), out.end(), [h](const TQkFixedComplex& c) {
          return c.re == -(s32{1} << h) || c.im == -(s32{1} << h);
        });
    EXPECT_TRUE(static_cast<int>(std::bit_width(outMax)) == h || flooredToPower) << "h " << h << " max " << inMax;
    // Every part moved by the same power of two (floor for right shifts).
    const int sh = h - std::bit_width(inMax);
    for (int i = 0; i < n; ++i) {
      const s64 want = sh >= 0 ? s64{in[i].re} * (s64{1} << sh)
                               : static_cast<s64>(std::floor(in[i].re / std::ldexp(1.0, -sh)));
      ASSERT_EQ(out[i].re, want);
    }
  }
  // All zero stays zero, in place.
  std::vector<TQkFixedComplex> z(5, TQkFixedComplex{0, 0});
  ASSERT_EQ(QkMathFixedComplexAGC(z.data(), z.data(), 5, 12), 0);
  for (const auto& c : z) EXPECT_EQ(c, (TQkFixedComplex{0, 0}));
}

TEST_F(DspFixedComplex, FirIsTheValidPartOfTheConvolution) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<s32> part(-3000, 3000);
  const int n = 20, m = 5, s = 3;
  std::vector<TQkFixedComplex> in(n), taps(m), out(n, TQkFixedComplex{7, 7});
  for (auto& c : in) c = {part(rng), part(rng)};
  for (auto& c : taps) c = {part(rng), part(rng)};
  s32 count = 0;
  ASSERT_EQ(QkMathFixedComplexFIR(out.data(), &count, in.data(), n, taps.data(), m, s), 0);
  ASSERT_EQ(count, n - m + 1);
  for (int i = 0; i < count; ++i) {
    s64 re = 0, im = 0;
    for (int k = 0; k < m; ++k) {
      const TQkFixedComplex& x = in[i + m - 1 - k];
      re += s64{x.re} * taps[k].re - s64{x.im} * taps[k].im;
      im += s64{x.im} * taps[k].re + s64{x.re} * taps[k].im;
    }
    EXPECT_EQ(out[i].re, static_cast<s64>(std::floor(re / 8.0))) << i;
    EXPECT_EQ(out[i].im, static_cast<s64>(std::floor(im / 8.0))) << i;
  }
  EXPECT_EQ(out[count], (TQkFixedComplex{7, 7}));  // nothing past the valid part

  // Refusals leave the outputs alone.
  count = -5;
  out.assign(n, TQkFixedComplex{7, 7});
  EXPECT_EQ(QkMathFixedComplexFIR(out.data(), &count, in.data(), 4, taps.data(), m, s),
            EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedComplexFIR(out.data(), &count, in.data(), n, taps.data(), m, -1),
            EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedComplexFIR(out.data(), &count, nullptr, n, taps.data(), m, s),
            EQkInvalidArgument);
  EXPECT_EQ(count, -5);
  EXPECT_EQ(out[0], (TQkFixedComplex{7, 7}));
}

TEST_F(DspFixedComplex, ElementAccessorsSignExtendAndKeepLowBits) {
  TQkFixedComplex c;
  const TQkComplexS8 s8{-128, 127};
  QkMathFixedComplexS8Get(&c, &s8);
  EXPECT_EQ(c, (TQkFixedComplex{-128, 127}));
  TQkComplexS8 o8{};
  c = {300, -129};  // 300 = 256 + 44; -129 = -256 + 127
  QkMathFixedComplexS8Set(&o8, &c);
  EXPECT_EQ(o8.I, 44);
  EXPECT_EQ(o8.Q, 127);
  const TQkComplexS16 s16{-32768, 1234};
  QkMathFixedComplexS16Get(&c, &s16);
  EXPECT_EQ(c, (TQkFixedComplex{-32768, 1234}));
  TQkComplexS16 o16{};
  c = {65536 + 5, -32769};
  QkMathFixedComplexS16Set(&o16, &c);
  EXPECT_EQ(o16.I, 5);
  EXPECT_EQ(o16.Q, 32767);
  // They are the reader and writer types the generic ramp takes.
  const TQkFixedComplexGetter get = QkMathFixedComplexS16Get;
  const TQkFixedComplexSetter set = QkMathFixedComplexS16Set;
  EXPECT_NE(get, nullptr);
  EXPECT_NE(set, nullptr);
}

TEST_F(DspFixedComplex, PhasorTableHoldsTruncatedQ15CosineAndSine) {
  const TQkFixedComplex* table = nullptr;
  s32 size = 0, valueBits = 0, indexBits = 0;
  ASSERT_EQ(QkMathFixedExponentTableInfoGet(&table, &size, &valueBits, &indexBits), 0);
  EXPECT_EQ(size, 256);
  EXPECT_EQ(valueBits, 15);
  EXPECT_EQ(indexBits, 8);
  EXPECT_EQ(table[0], (TQkFixedComplex{32768, 0}));
  EXPECT_EQ(table[1], (TQkFixedComplex{32758, 804}));
  EXPECT_EQ(table[64], (TQkFixedComplex{0, 32768}));
  EXPECT_EQ(table[128], (TQkFixedComplex{-32768, 0}));
  for (int k = 0; k < 256; ++k) {
    const double a = kTwoPi * k / 256;
    EXPECT_NEAR(table[k].re, std::trunc(32768 * std::cos(a)), 1.0) << k;
    EXPECT_NEAR(table[k].im, std::trunc(32768 * std::sin(a)), 1.0) << k;
  }
}

// A constant input (16384, 0) through the ramp: sample i turns by 2 pi t i / 256.
TEST_F(DspFixedComplex, RampAdvancesThePhaseByTheQuantisedStep) {
  const int n = 64;
  const std::vector<TQkFixedComplex> in(n, TQkFixedComplex{16384, 0});
  std::vector<TQkFixedComplex> out(n);
  struct Case {
    s32 step;
    int b;
    s32 tableStep;
  };
  // step / 2^b of a turn, rounded to 1/256 turns.
  for (const Case c : {Case{1, 8, 1}, Case{3, 8, 3}, Case{100, 12, 6}, Case{1 << 13, 16, 32},
                       Case{77777, 20, 19}, Case{255, 8, 255}}) {
    s32 stepOut = -1;
    ASSERT_EQ(QkMathFixedComplexExponentMult(out.data(), &stepOut, in.data(), n, c.step, c.b), 0);
    EXPECT_EQ(stepOut, c.tableStep << (c.b - 8));
    for (int i = 0; i < n; ++i) {
      const double want = kTwoPi * c.tableStep * i / 256;
      EXPECT_NEAR(AngleDiff(Phase(out[i]), want), 0.0, 1e-3) << c.step << " " << i;
      EXPECT_NEAR(std::hypot(out[i].re, out[i].im), 16384, 2.0);
    }
  }
  // A full turn per sample is the table step 0: every sample times entry 0.
  s32 stepOut = -1;
  ASSERT_EQ(QkMathFixedComplexExponentMult(out.data(), &stepOut, in.data(), n, 1 << 10, 10), 0);
  EXPECT_EQ(stepOut, 0);
  for (const auto& o : out) EXPECT_EQ(o, (TQkFixedComplex{16384, 0}));
  // A quarter turn repeats every fourth sample.
  ASSERT_EQ(QkMathFixedComplexExponentMult(out.data(), &stepOut, in.data(), n, 1 << 8, 10), 0);
  EXPECT_EQ(stepOut, 64 << 2);
  for (int i = 4; i < n; ++i) EXPECT_EQ(out[i], out[i - 4]) << i;
  EXPECT_EQ(out[1], (TQkFixedComplex{0, 16384}));
  EXPECT_EQ(out[2], (TQkFixedComplex{-16384, 0}));
}

TEST_F(DspFixedComplex, RampRefusals) {
  const int n = 8;
  const std::vector<TQkFixedComplex> in(n, TQkFixedComplex{16384, 0});
  const std::vector<TQkFixedComplex> sentinel(n, TQkFixedComplex{-9, -9});
  std::vector<TQkFixedComplex> out = sentinel;
  s32 stepOut = -77;
  // Steps outside 0..2^b and b beyond the word: refused, nothing written.
  EXPECT_EQ(QkMathFixedComplexExponentMult(out.data(), &stepOut, in.data(), n, -1, 10),
            EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedComplexExponentMult(out.data(), &stepOut, in.data(), n, 1025, 10),
            EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedComplexExponentMult(out.data(), &stepOut, in.data(), n, 1, 31),
            EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedComplexExponentMult(out.data(), nullptr, in.data(), n, 1, 10),
            EQkInvalidArgument);
  // The step is checked before b < 8 is reported: nothing written either.
  EXPECT_EQ(QkMathFixedComplexExponentMult(out.data(), &stepOut, in.data(), n, 17, 4),
            EQkInvalidArgument);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(stepOut, -77);
  // b < 8: the outputs are written (step 1/4 turn), then the call fails, step out untouched.
  EXPECT_EQ(QkMathFixedComplexExponentMult(out.data(), &stepOut, in.data(), n, 1, 2),
            EQkInvalidArgument);
  EXPECT_EQ(stepOut, -77);
  EXPECT_EQ(out[1], (TQkFixedComplex{0, 16384}));
  EXPECT_EQ(out[5], (TQkFixedComplex{0, 16384}));
  // The same order through the generic ramp.
  out = sentinel;
  EXPECT_EQ(QkMathFixedExponentMult(out.data(), &stepOut, in.data(), QkMathFixedComplexS16Get,
                                    QkMathFixedComplexS16Set, 8, 8, n, 2000, 10),
            EQkInvalidArgument);
  EXPECT_EQ(out, sentinel);
}

TEST_F(DspFixedComplex, GenericRampMatchesOverEveryElementFormat) {
  const int n = 32;
  std::vector<TQkFixedComplex> in(n), want(n);
  std::vector<TQkComplexS16> samples16(n), s16out(n);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> part(-2000, 2000);
  for (int i = 0; i < n; ++i) {
    samples16[i] = {static_cast<s16>(part(rng)), static_cast<s16>(part(rng))};
    in[i] = {samples16[i].I, samples16[i].Q};
  }
  s32 stepWant = 0, stepGot = 0;
  ASSERT_EQ(QkMathFixedComplexExponentMult(want.data(), &stepWant, in.data(), n, 1234, 14), 0);
  ASSERT_EQ(QkMathFixedExponentMult(s16out.data(), &stepGot, samples16.data(), QkMathFixedComplexS16Get,
                                    QkMathFixedComplexS16Set, sizeof(TQkComplexS16),
                                    sizeof(TQkComplexS16), n, 1234, 14),
            0);
  EXPECT_EQ(stepGot, stepWant);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(s16out[i].I, want[i].re) << i;
    EXPECT_EQ(s16out[i].Q, want[i].im) << i;
  }
  // 8-bit samples read with a stride of two elements, written densely into 32-bit records.
  std::vector<TQkComplexS8> samples8(2 * n);
  for (int i = 0; i < n; ++i) {
    samples8[2 * i] = {static_cast<s8>(in[i].re / 16), static_cast<s8>(in[i].im / 16)};
    in[i] = {samples8[2 * i].I, samples8[2 * i].Q};
  }
  std::vector<TQkFixedComplex> got(n);
  const TQkFixedComplexSetter copy = [](void* e, const TQkFixedComplex* c) {
    *static_cast<TQkFixedComplex*>(e) = *c;
  };
  ASSERT_EQ(QkMathFixedComplexExponentMult(want.data(), &stepWant, in.data(), n, 99, 9), 0);
  ASSERT_EQ(QkMathFixedExponentMult(got.data(), &stepGot, samples8.data(), QkMathFixedComplexS8Get,
                                    copy, 2 * sizeof(TQkComplexS8), sizeof(TQkFixedComplex), n,
                                    99, 9),
            0);
  EXPECT_EQ(got, want);
}

TEST_F(DspFixedComplex, PhasorByAngleChoosesTheNearestEntry) {
  const TQkFixedComplex in[2] = {{16384, 0}, {0, -8192}};
  TQkFixedComplex out[2];
  // Angles in Q12 and Q8: the key is round(angle * 256 / (2 pi)).
  for (int b : {12, 8, 3}) {
    for (double a : {0.0, 0.3, 1.0, std::numbers::pi / 2, 3.0, 4.5, 6.2}) {
      const s32 angle = static_cast<s32>(std::floor(std::ldexp(a, b)));
      ASSERT_EQ(QkMathFixedExponentConstMult(out, in, 2, angle, b), 0) << a;
      const double key = std::round(std::ldexp(angle, -b) * 256 / kTwoPi);
      const double want = kTwoPi * std::fmod(key, 256) / 256;
      EXPECT_NEAR(AngleDiff(Phase(out[0]), want), 0.0, 1e-3) << a << " " << b;
      EXPECT_NEAR(AngleDiff(Phase(out[1]), want - std::numbers::pi / 2), 0.0, 2e-3);
    }
  }
  // 25735 (just below 2 pi in Q12) rounds to key 256, which wraps to entry 0.
  ASSERT_EQ(QkMathFixedExponentConstMult(out, in, 2, 25735, 12), 0);
  EXPECT_EQ(out[0], (TQkFixedComplex{16384, 0}));
  EXPECT_EQ(out[1], (TQkFixedComplex{0, -8192}));
  // Refusals: beyond the highest angle, below the lowest, too many angle bits.
  out[0] = {-9, -9};
  EXPECT_EQ(QkMathFixedExponentConstMult(out, in, 2, 25736, 12), EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedExponentConstMult(out, in, 2, -1, 12), EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedExponentConstMult(out, in, 2, 100, 13), EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedExponentConstMult(out, in, 2, 202, 5), EQkInvalidArgument);  // above 25735 >> 7
  EXPECT_EQ(QkMathFixedExponentConstMult(nullptr, in, 2, 0, 12), EQkInvalidArgument);
  EXPECT_EQ(out[0], (TQkFixedComplex{-9, -9}));
}

}  // namespace
