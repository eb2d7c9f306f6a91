// Double and 64-bit fixed-point conversions through the IEEE-754 fields, the double helpers
// and the software float routines, checked against ldexp, trunc and hardware arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/result_codes.h"
#include "dsp/math_double.h"
#include "dsp/math_init.h"

namespace {

class DspFixedDouble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(QkMathInit(), 0); }
};

TEST_F(DspFixedDouble, Double2FixedTruncatesTowardZero) {
  EXPECT_EQ(QkMathDouble2Fixed(-1.5, 1, 32), -3);
  EXPECT_EQ(QkMathDouble2Fixed(-1.75, 1, 32), -3);
  EXPECT_EQ(QkMathDouble2Fixed(1.75, 1, 32), 3);
  EXPECT_EQ(QkMathDouble2Fixed(0.0, 20, 32), 0);
  EXPECT_EQ(QkMathDouble2Fixed(-0.0, 20, 32), 0);
  EXPECT_EQ(QkMathFixed2Double(-3, 1), -1.5);
  EXPECT_EQ(QkMathFixed2Double(0, 7), 0.0);

  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> mant(-2.0, 2.0);
  std::uniform_int_distribution<int> expo(-40, 40), frac(0, 60);
  for (int trial = 0; trial < 20000; ++trial) {
    const double x = std::ldexp(mant(rng), expo(rng));
    const int q = frac(rng);
    const double scaled = std::ldexp(x, q);
    if (std::abs(scaled) >= std::ldexp(1.0, 62)) continue;
    const s64 want = static_cast<s64>(std::trunc(scaled));
    ASSERT_EQ(QkMathDouble2Fixed(x, q, 64), want) << x << " q " << q;
    // Back to double: exact whenever the value has at most 53 significant bits.
    if (want != 0 && std::bit_width(static_cast<u64>(want < 0 ? -want : want)) <= 53) {
      ASSERT_EQ(QkMathFixed2Double(want, q), std::ldexp(static_cast<double>(want), -q));
    }
  }
  // Wider values keep their top 53 bits, dropping the rest toward zero.
  const s64 wide = (s64{1} << 60) + 0xFF;  // below the 53rd significant bit
  EXPECT_EQ(QkMathFixed2Double(wide, 0), std::ldexp(1.0, 60));
  EXPECT_EQ(QkMathFixed2Double(-wide, 0), -std::ldexp(1.0, 60));
  EXPECT_EQ(QkMathFixed2Double(INT64_MIN, 63), -1.0);
  // Denormal results come out exact.
  EXPECT_EQ(QkMathFixed2Double(3, 1074), std::ldexp(3.0, -1074));
  EXPECT_EQ(QkMathDouble2Fixed(std::ldexp(3.0, -1074), 1074, 64), 3);
}

// NaN, infinity and magnitudes that need more than 63 bits are never passed by callers: a
// debug build stops on them, a release build answers 0.
TEST_F(DspFixedDouble, Double2FixedOutOfRangeGivesZero) {
  for (double x : {std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::ldexp(1.0, 63), -1e300}) {
#ifdef NDEBUG
    EXPECT_EQ(QkMathDouble2Fixed(x, 0, 64), 0) << x;
#else
    EXPECT_DEATH(QkMathDouble2Fixed(x, 0, 64), "QkMathDouble2Fixed");
#endif
  }
  EXPECT_EQ(QkMathDouble2Fixed(std::ldexp(1.0, 62), 0, 64), s64{1} << 62);
  EXPECT_EQ(QkMathDouble2Fixed(1e-300, 4, 64), 0);  // shifted out entirely
  s32 out[3] = {9, 9, 9};
  const double in[3] = {1.25, -2.5, 4096.0};
  ASSERT_EQ(QkMathDouble2FixedArray(out, in, 3, 20), 0);
  EXPECT_EQ(out[0], 1310720);
  EXPECT_EQ(out[1], -2621440);
  EXPECT_EQ(out[2], 0);  // 2^32: the low word
  EXPECT_EQ(QkMathDouble2FixedArray(nullptr, in, 3, 20), EQkInvalidArgument);
}

TEST_F(DspFixedDouble, FieldsAndSmallHelpers) {
  EXPECT_EQ(QkMathDoubleMantissaGet(1.5), (u64{3} << 51));
  EXPECT_EQ(QkMathDoubleExponentGet(1.5), 0);
  EXPECT_EQ(QkMathDoubleExponentGet(-0.375), -2);
  EXPECT_EQ(QkMathDoubleNegate(2.5), -2.5);
  EXPECT_TRUE(std::signbit(QkMathDoubleNegate(0.0)));
  EXPECT_EQ(QkMathDoubleRound(2.5), 3.0);
  EXPECT_EQ(QkMathDoubleRound(-2.5), -2.0);
  EXPECT_NEAR(QkMathFloatLog2(1024.0), 10.0, 1e-12);
  EXPECT_EQ(QkMathDoubleLog10(1000.0), std::log10(1000.0));

  std::mt19937 rng(2);
  std::uniform_real_distribution<double> val(-100.0, 100.0);
  double m = 0.0;
  for (int n : {0, 1, 2, 7, 150}) {
    std::vector<double> v(std::max(n, 1));
    for (double& x : v) x = val(rng);
    ASSERT_EQ(QkMathDoubleMedian(&m, v.data(), n), 0);
    std::vector<double> s(v.begin(), v.begin() + n);
    std::sort(s.begin(), s.end());
    const double want = n == 0 ? 0.0 : (n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2);
    EXPECT_EQ(m, want) << n;
  }
  std::vector<double> many(151, 1.0);
  EXPECT_EQ(QkMathDoubleMedian(&m, many.data(), 151), EQkInvalidArgument);
}

TEST_F(DspFixedDouble, SquareRootFromTheFields) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  std::uniform_int_distribution<int> expo(-300, 300);
  for (int trial = 0; trial < 5000; ++trial) {
    const double x = std::ldexp(mant(rng), expo(rng));
    // Four Newton steps from a reciprocal (not reciprocal-root) seed: about 1e-6 at worst.
    ASSERT_NEAR(QkMathDoubleSqrt(x) / std::sqrt(x), 1.0, 1e-6) << x;
  }
  EXPECT_EQ(QkMathDoubleSqrt(4.0), 2.0);
  EXPECT_EQ(QkMathDoubleSqrt(0.0), 0.0);
  EXPECT_TRUE(std::isnan(QkMathDoubleSqrt(-1.0)));
}

TEST_F(DspFixedDouble, SoftwareFloatMultiplyAndDivide) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> mant(-2.0f, 2.0f);
  std::uniform_int_distribution<int> expo(-60, 60);
  const auto ulpDistance = [](float a, float b) {
    return std::abs(static_cast<s64>(std::bit_cast<s32>(a)) - std::bit_cast<s32>(b));
  };
  for (int trial = 0; trial < 5000; ++trial) {
    const float a = std::ldexp(mant(rng), expo(rng)), b = std::ldexp(mant(rng), expo(rng));
    if (a == 0.0f || b == 0.0f) continue;
    u32 p = 0, d = 0;
    ASSERT_EQ(QkMathMul_F(&p, std::bit_cast<u32>(a), std::bit_cast<u32>(b)), 0);
    ASSERT_EQ(QkMathDiv_F(&d, std::bit_cast<u32>(a), std::bit_cast<u32>(b)), 0);
    // The product is truncated rather than rounded: at most one unit in the last place off;
    // the quotient's two corrections in Q23 leave a few units.
    ASSERT_LE(ulpDistance(std::bit_cast<float>(p), a * b), 1) << a << " * " << b;
    ASSERT_LE(ulpDistance(std::bit_cast<float>(d), a / b), 4) << a << " / " << b;
  }
  u32 p = 7;
  EXPECT_EQ(QkMathMul_F(&p, 0, std::bit_cast<u32>(3.0f)), 0);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(QkMathMul_F(nullptr, 1, 1), EQkInvalidArgument);
  float f = 0.0f;
  ASSERT_EQ(QkMathFloatAdd(&f, 1.5f, 2.25f), 0);
  EXPECT_EQ(f, 3.75f);
}

}  // namespace
