// Scalar fixed-point arithmetic checked against exact integer and double reference maths.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <tuple>
#include <random>
#include <vector>

#include "common/result_codes.h"
#include "dsp/math_fixed.h"
#include "dsp/math_fixed_tables.h"

namespace {

// Checks the scalar fixed-point routines against references computed independently in wider
// integers, doubles or the standard bit functions. Random tests draw from fixed seeds and compare
// exactly where the rounding is fully determined, or within a derived bound where the method is
// approximate. Refusal checks preload the output with a marker and confirm that it survives. The
// fixture builds the lookup tables first, because division and the table checks depend on them.
class DspFixedScalar : public ::testing::Test {
 protected:
  // Runs once per suite. DspFixedDivCases inherits it, so in a full run the initialisation is
  // called more than once in one process and must return 0 each time.
  static void SetUpTestSuite() { ASSERT_EQ(QkMathFixedInit(), 0); }
};

// round(2^30 / d) in exact integer arithmetic.
s64 ExactReciprocal(s64 d) { return ((s64{1} << 31) + d) / (2 * d); }

// Entry i of the division table is 2^30 / i rounded to nearest. Entry 0 is checked apart and the
// loop starts at 1, because the reference itself divides by i.
TEST_F(DspFixedScalar, TablesHoldTheirDefiningValues) {
  const s32* div = QkMathFixedDivTable();
  EXPECT_EQ(div[0], 0);
  EXPECT_EQ(div[1], 1073741824);
  EXPECT_EQ(div[3], 357913941);
  for (int i = 1; i < 256; ++i) EXPECT_EQ(div[i], ExactReciprocal(i)) << i;
  const u8* built = QkMathFixedLzTable();
  const u8* twin = QkMathFixedLzTableInitialised();
  for (unsigned i = 0; i < 256; ++i) {
    // The u8 cast makes the count run over 8 bits rather than 32: 0 gives 8, 1 gives 7 and 255
    // gives 0.
    const int expected = std::countl_zero(static_cast<u8>(i));
    EXPECT_EQ(built[i], expected) << i;
    EXPECT_EQ(twin[i], expected) << i;
  }
  const u32* divF = QkMathFixedDivTableF();
  // The two ends fit 2^23 * 256 / (256 + i): i = 0 gives 2^23, and i = 255 gives 2^31 / 511 =
  // 4202512.03, stored as 4202512.
  EXPECT_EQ(divF[0], 8388608u);
  EXPECT_EQ(divF[255], 4202512u);
}

// q is the number of fraction bits wanted in the quotient; width is the signed bit width that
// operands and result must fit.
struct DivCase {
  s32 num, den;
  int q, width;
  int rc;
  s32 out;  // checked when rc == 0
};

// DspFixedScalar already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DspFixedDivCases : public DspFixedScalar, public ::testing::WithParamInterface<DivCase> {};

TEST_P(DspFixedDivCases, GivesCodeAndQuotient) {
  const DivCase c = GetParam();
  s32 out = 0x5A5A5A5A;
  EXPECT_EQ(QkMathFixedDiv(&out, c.num, c.den, c.q, c.width), c.rc);
  EXPECT_EQ(out, c.rc == 0 ? c.out : 0x5A5A5A5A);  // untouched on failure
}

// The product with the table entry is shifted first and a negative divisor's sign applied
// afterwards, which is why 2^20 / -3 gives -349525 but -2^20 / 3 floors to -349526. The last case
// shows the table's rounding: entry 10 is 107374182, and 50 * 107374182 >> 26 is 79, just short of
// the exact 80.
INSTANTIATE_TEST_SUITE_P(
    Table, DspFixedDivCases,
    ::testing::Values(DivCase{1 << 20, 3, 0, 32, 0, 349525},  // (2^20 * 357913941) >> 30
                      DivCase{1 << 20, 3, 10, 32, 0, 357913941},  // the same quotient in Q10
                      DivCase{1 << 20, -3, 0, 32, 0, -349525},
                      DivCase{-(1 << 20), 3, 0, 32, 0, -349526},  // arithmetic shift floors
                      DivCase{12345, 0, 12, 32, 0, 0},             // entry 0 is 0
                      DivCase{7, 2, 0, 32, 0, 3}, DivCase{1, 1, 29, 32, 0, 1 << 29},
                      DivCase{1, INT32_MIN, 29, 32, 0, 0},
                      DivCase{INT32_MAX, 1, 29, 32, EQkIntegerOverFlow, 0},
                      DivCase{1 << 16, 1, 16, 32, EQkIntegerOverFlow, 0},  // 2^32
                      DivCase{1, 3, 30, 32, EQkInvalidArgument, 0},
                      DivCase{1, 3, -1, 32, EQkInvalidArgument, 0},
                      DivCase{1, 3, 10, 33, EQkInvalidArgument, 0},
                      DivCase{1, 3, 10, 0, EQkInvalidArgument, 0},
                      DivCase{1, 1000, 10, 8, EQkInvalidArgument, 0},  // 1000 is wider than 8 bits
                      DivCase{50, 10, 4, 8, 0, 79}));

TEST_F(DspFixedScalar, DivMatchesExactQuotient) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<s32> num(-(1 << 24), 1 << 24);
  std::uniform_int_distribution<int> bits(0, 30), qd(0, 29);
  for (int n = 0; n < 20000; ++n) {
    const s32 a = num(rng);
    // Shifting by 1 to 31 spreads the divisors over all bit lengths and keeps them below 2^31, so
    // the negation that follows cannot overflow.
    s32 d = static_cast<s32>(rng() >> (1 + bits(rng)));
    if (rng() & 1) d = -d;
    if (d == 0) continue;
    const int q = qd(rng);
    const long double exact = std::ldexp(static_cast<long double>(a), q) / d;
    s32 out = 0;
    const int rc = QkMathFixedDiv(&out, a, d, q, 32);
    // The approximation may be off by 1/128, about 0.8%, so the 2% margin skips quotients whose
    // overflow result could go either way. Clear overflows are skipped too; the case table covers
    // those.
    if (std::fabs(exact) >= 2147483648.0L * 0.98L) continue;  // near the width: either code
    ASSERT_EQ(rc, 0) << a << "/" << d << " q" << q;
    const s64 ad = d < 0 ? -static_cast<s64>(d) : d;
    if (ad < 256) {
      // The divisor is the table index itself: only the table's rounding remains.
      s64 t = (static_cast<s64>(a) * ExactReciprocal(ad)) >> (30 - q);
      // Negating after the shift mirrors the routine: the magnitude is floored or not according to
      // the numerator's sign alone.
      if (d < 0) t = -t;
      EXPECT_EQ(out, t) << a << "/" << d << " q" << q;
    } else {
      // 8 significant bits of the divisor: relative error below 2^-7, plus the final floor.
      EXPECT_LE(std::fabs(out - exact), std::fabs(exact) / 128.0L + 1.0L)
          << a << "/" << d << " q" << q;
    }
  }
}

TEST_F(DspFixedScalar, MultShiftAndRoundCases) {
  EXPECT_EQ(QkMathFixedMult(3, 1, 1), 2);  // 1.5 rounds half up
  // Half of the divisor is added before the arithmetic shift, so ties go up, not away from zero:
  // (-3 + 1) >> 1 = -1.
  EXPECT_EQ(QkMathFixedMult(-3, 1, 1), -1);
  EXPECT_EQ(QkMathFixedMult(7, 9, 0), 63);  // no rounding term
  EXPECT_EQ(QkMathFixedMult(1 << 16, 1 << 16, 0), 0);  // the 32-bit product wraps
  EXPECT_EQ(QkMathFixedMult(1 << 15, 1 << 15, 15), 1 << 15);
  EXPECT_EQ(QkMathFixedBitShift(-5, 1), -2);  // toward zero, where >> gives -3
  EXPECT_EQ(QkMathFixedBitShift(5, 1), 2);
  // The magnitude of INT32_MIN does not fit an s32, so a truncating shift built on plain negation
  // would break here.
  EXPECT_EQ(QkMathFixedBitShift(INT32_MIN, 1), -(1 << 30));
  // A count beyond the word width must give 0; the built-in shift is undefined for it.
  EXPECT_EQ(QkMathFixedBitShift(-7, 40), 0);
  EXPECT_EQ(QkMathFixedConvertFractional(3, 4, 4), 3);
  // The arguments are value, current fraction bits and wanted fraction bits. Going from 4 to 6
  // multiplies by 4; going down rounds half up, as in the next two checks.
  EXPECT_EQ(QkMathFixedConvertFractional(3, 4, 6), 12);
  EXPECT_EQ(QkMathFixedConvertFractional(6, 2, 0), 2);  // 1.5 -> 2
  EXPECT_EQ(QkMathFixedConvertFractional(-6, 2, 0), -1);
  s32 r = 99;
  EXPECT_EQ(QkMathFixedRound(&r, 0x1234, 8), 0);
  // The result keeps its scale with the low 8 bits cleared: 0x1234 + 0x80 = 0x12B4 becomes 0x1200,
  // while 0x1280 reaches 0x1300.
  EXPECT_EQ(r, 0x1200);
  EXPECT_EQ(QkMathFixedRound(&r, 0x1280, 8), 0);
  EXPECT_EQ(r, 0x1300);
  EXPECT_EQ(QkMathFixedRound(&r, 5, 0), EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedRound(nullptr, 5, 2), EQkInvalidArgument);
  EXPECT_EQ(r, 0x1300);
  EXPECT_EQ(QkMathFixedSign(-9), -1);
  EXPECT_EQ(QkMathFixedSign(0), 0);
  EXPECT_EQ(QkMathFixedSign(INT32_MAX), 1);
  for (s32 v : {1, 2, 3, 1000, INT32_MAX}) {
    EXPECT_EQ(QkMathFixedLog2(&r, v), 0);
    // This is the floor of the base-2 logarithm: 1000 has 10 significant bits, so the result is 9.
    EXPECT_EQ(r, std::bit_width(static_cast<u32>(v)) - 1) << v;
  }
  // A negative input is not refused: the call succeeds and writes 0.
  EXPECT_EQ(QkMathFixedLog2(&r, -4), 0);
  EXPECT_EQ(r, 0);
}

TEST_F(DspFixedScalar, SignedOverflowBounds) {
  struct Case { s64 v; int n; int expected; };
  // An n-bit word holds -2^(n-1) to 2^(n-1) - 1, so 8 bits accept -128 and 127 but not 128. Zero
  // bits hold nothing, not even 0, and n = 64 must work without the bounds themselves overflowing.
  for (Case c : {Case{INT32_MAX, 32, 0}, Case{s64{1} << 31, 32, 1}, Case{INT32_MIN, 32, 0},
                 Case{s64{INT32_MIN} - 1, 32, 1}, Case{127, 8, 0}, Case{128, 8, 1},
                 Case{-128, 8, 0}, Case{INT64_MIN, 64, 0}, Case{0, 0, 1}}) {
    EXPECT_EQ(QkMathFixedIsSignedOverflow(c.v, c.n), c.expected) << c.v << " " << c.n;
  }
}

TEST_F(DspFixedScalar, LeadingZerosMatchTheStandardLibrary) {
  std::mt19937 rng(11);
  // The fixed words include zero, which must give 32, and values on either side of byte
  // boundaries, where a byte-table lookup changes its step.
  std::vector<u32> words = {0, 1, 8388608, 0x80000000u, 0xFFFFFFFFu, 0xFF, 0x100, 0x10000};
  // The random shift varies the length of the words; unshifted draws would rarely have more than a
  // few leading zeros.
  for (int i = 0; i < 2000; ++i) words.push_back(static_cast<u32>(rng()) >> (rng() % 32));
  for (u32 w : words) EXPECT_EQ(QkMathClz(w), static_cast<u32>(std::countl_zero(w))) << w;
  std::mt19937_64 rng64(12);
  u32 z = 0;
  for (int i = 0; i < 2000; ++i) {
    const u64 w = i == 0 ? 0 : rng64() >> (rng64() % 64);
    EXPECT_EQ(QkMathFixedClz64Bit(&z, w), 0);
    EXPECT_EQ(z, static_cast<u32>(std::countl_zero(w))) << w;
  }
  EXPECT_EQ(QkMathFixedClz64Bit(nullptr, 1), EQkInvalidArgument);
}

TEST_F(DspFixedScalar, ProductsAgainstWideArithmetic) {
  std::mt19937 rng(13);
  u32 lo = 0, hi = 0;
  for (int i = 0; i < 2000; ++i) {
    const s32 a = static_cast<s32>(rng()), b = static_cast<s32>(rng());
    ASSERT_EQ(QkMathFixedSMULL(&lo, &hi, a, b), 0);
    EXPECT_EQ((static_cast<u64>(hi) << 32) | lo, static_cast<u64>(s64{a} * b));
  }
  EXPECT_EQ(QkMathFixedSMULL(nullptr, &hi, 1, 1), EQkInvalidArgument);
  std::mt19937_64 rng64(14);
  for (int i = 0; i < 2000; ++i) {
    // The shifts keep a below 2^63 and b below 2^62, so both are non-negative and the unsigned
    // 128-bit product is exact.
    const s64 a = static_cast<s64>(rng64() >> 1), b = static_cast<s64>(rng64() >> 2);
    const int e = 32 + static_cast<int>(rng64() % 33);
    __extension__ using u128 = unsigned __int128;
    const u64 exact = static_cast<u64>((static_cast<u128>(a) * static_cast<u128>(b)) >> e);
    // The omitted low product is below 2^64, hence the bound: 1 at e = 64, 2^32 at e = 32. The
    // subtraction is unsigned, so a result above the exact one wraps to a huge value and fails as
    // well.
    const u64 got = static_cast<u64>(QkMathFixedMult64(a, b, e));
    // Only low x low is left out: the result falls short by at most 2^(64-e).
    EXPECT_LE(exact - got, u64{1} << (64 - e)) << a << " " << b << " " << e;
  }
}

TEST_F(DspFixedScalar, SquareRootByBisection) {
  s32 r = 77;
  EXPECT_EQ(QkMathFixedSqrt(&r, 0, 16, 8), 0);
  EXPECT_EQ(r, 0);
  r = 77;
  // In turn: n above 16, a negative x, more fraction bits than n, and n of zero. One shared r
  // shows that none of them writes the output.
  for (auto [x, n, q] : {std::tuple{4, 17, 0}, std::tuple{-1, 8, 0}, std::tuple{4, 4, 5},
                         std::tuple{4, 0, 0}}) {
    EXPECT_EQ(QkMathFixedSqrt(&r, x, n, q), EQkInvalidArgument) << x << " " << n << " " << q;
  }
  EXPECT_EQ(QkMathFixedSqrt(nullptr, 4, 8, 0), EQkInvalidArgument);
  EXPECT_EQ(r, 77);
  // The root is limited to n bits: with n = 1 the largest result is 1, and the call still succeeds
  // although the true root is 3.
  EXPECT_EQ(QkMathFixedSqrt(&r, 9, 1, 0), 0);
  EXPECT_EQ(r, 1);
  std::mt19937 rng(15);
  for (int i = 0; i < 3000; ++i) {
    const int q = static_cast<int>(rng() % 13), n = 16;
    const s32 x = static_cast<s32>(rng() % (1u << (2 * n - 2 - q)));  // root stays below 2^15
    ASSERT_EQ(QkMathFixedSqrt(&r, x, n, q), 0);
    // Root of x in Q(q): sqrt(x * 2^q). Bisection ends within one step of it, or earlier at an
    // r whose truncated square already equals x (then r^2 lies in [x, x + 1) * 2^q).
    const double root = std::sqrt(std::ldexp(static_cast<double>(x), q));
    // The second term covers the early stop. With q = 12 and x = 1 the root is 64, yet each r from
    // 64 to 90 has r * r >> 12 equal to 1; the tolerance there is about 32.8.
    EXPECT_NEAR(r, root, 1.0 + std::ldexp(1.0, q) / (2 * root + 1)) << x << " q" << q;
  }
}

TEST_F(DspFixedScalar, MeanAndDeviationAgainstDoubles) {
  std::mt19937 rng(16);
  constexpr int kS = 16;
  for (int trial = 0; trial < 50; ++trial) {
    const int n = 8 + static_cast<int>(rng() % 57);
    // Rounding 1/n to Q16 leaves an error of up to 2^-17, which the sum multiplies: a sum of
    // 100000 can move the mean by about 0.76. The tolerance of 5 below allows for this.
    const s32 scale = static_cast<s32>(std::lround(std::ldexp(1.0 / n, kS)));  // 1/n in Q16
    std::vector<s32> v(n);
    double sum = 0;
    for (s32& x : v) {
      x = static_cast<s32>(rng() % 40001) - 20000;
      sum += x;
    }
    double var = 0;
    for (s32 x : v) var += (x - sum / n) * (x - sum / n);
    // Division is by n, not n - 1, so the reference is the population deviation, matching the
    // single 1/n scale passed to the routine.
    var /= n;
    s32 mean = 0, sd = 0;
    ASSERT_EQ(QkMathFixedMean(&mean, v.data(), n, scale, kS), 0);
    EXPECT_NEAR(mean, sum / n, 5.0) << trial;
    // The deviation comes out in the values' own scale.
    ASSERT_EQ(QkMathFixedStd(&sd, v.data(), n, scale, 16, kS), 0);
    EXPECT_NEAR(sd, std::sqrt(var), 0.01 * std::sqrt(var) + 2.0) << trial;
  }
  s32 out = 5;
  const s32 v[2] = {1, 2};
  // A zero count or zero scale gives EQkGeneralError, unlike a null output, which gives
  // EQkInvalidArgument.
  EXPECT_EQ(QkMathFixedMean(&out, v, 0, 1, 0), EQkGeneralError);
  EXPECT_EQ(QkMathFixedMean(&out, v, 2, 0, 0), EQkGeneralError);
  EXPECT_EQ(QkMathFixedMean(nullptr, v, 2, 1, 0), EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedStd(&out, v, 2, 128, 33, 8), EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedStd(&out, v, 2, 128, 17, 8), EQkInvalidArgument);  // the root refuses n > 16
  EXPECT_EQ(out, 5);
}

TEST_F(DspFixedScalar, TableKeysIndexTheirTable) {
  // An 18-entry table over [0, pi/2] in Q12, as bit detection builds it.
  constexpr int kF = 12, kEntries = 18;
  const double lowD = 0.0, highD = std::numbers::pi / 2;
  s32 factor = 0;
  ASSERT_EQ(QkMathFixedInitTableFactor(&factor, lowD, highD, kEntries, kF), 0);
  // 4096 * 18 / (pi/2) is 46936.7, so rounding to nearest gives 46937.
  EXPECT_EQ(factor, static_cast<s32>(std::floor(4096.0 * kEntries / (highD - lowD) + 0.5)));
  const s32 low = 0, high = static_cast<s32>(std::floor(highD * 4096));
  s32 key = -1;
  for (s32 x = low; x <= high; ++x) {
    ASSERT_EQ(QkMathFixedGetTableKey(&key, x, low, high, kEntries, factor, kF), 0);
    const double exact = (x - low) * kEntries / (high - low + 0.0);
    EXPECT_NEAR(key, std::floor(exact), 1.0) << x;
    // The key may equal the entry count: at x = high, 6433, the exact ratio is 6433 * 18 / 6433 =
    // 18.
    EXPECT_LE(key, kEntries);
  }
  key = 42;
  EXPECT_EQ(QkMathFixedGetTableKey(&key, high + 1, low, high, kEntries, factor, kF),
            EQkInvalidArgument);
  EXPECT_EQ(QkMathFixedGetTableKey(&key, -1, low, high, kEntries, factor, kF), EQkInvalidArgument);
  // The entry count must fit the fraction bits: 12 bits allow up to 4095, so 4096 is one too many.
  EXPECT_EQ(QkMathFixedGetTableKey(&key, 1, low, high, 4096, factor, kF), EQkInvalidArgument);
  // Here x - low is 2^32 - 1 and the factor is INT32_MAX, with no fraction bits to shift the
  // product back into 32 bits. The arguments pass the range checks, so the overflow code is
  // returned instead.
  EXPECT_EQ(QkMathFixedGetTableKey(&key, INT32_MAX, INT32_MIN, INT32_MAX, 0, INT32_MAX, 0),
            EQkIntegerOverFlow);
  EXPECT_EQ(QkMathFixedGetTableKey(&key, 1, 0, 2, 1, 1, 40), EQkInvalidArgument);
  EXPECT_EQ(key, 42);
  s32 f = 9;
  EXPECT_EQ(QkMathFixedInitTableFactor(&f, 0.0, 1.0, 1 << 20, 12), EQkInvalidArgument);  // > 2^19-1
  // 0 / 0 gives NaN, which compares false with everything, so a lone "greater than the limit" test
  // would let it through.
  EXPECT_EQ(QkMathFixedInitTableFactor(&f, 1.0, 1.0, 0, 12), EQkInvalidArgument);  // NaN ratio
  EXPECT_EQ(QkMathFixedInitTableFactor(&f, 1.0, 1.0, 5, 12), EQkInvalidArgument);  // infinite
  EXPECT_EQ(QkMathFixedInitTableFactor(&f, 0.0, 1.0, 5, -1), EQkInvalidArgument);
  EXPECT_EQ(f, 9);
}

TEST_F(DspFixedScalar, MaximaStartFromZero) {
  struct Case { std::vector<s32> v; s32 max; u32 index; };
  // data() of an empty vector may be null; a real address leaves the zero length as the only
  // unusual input.
  const s32 none[1] = {-1};
  // The search starts at value 0, index 0 and moves only on a strictly larger element:
  // all-negative input gives 0 at 0, and of two equal maxima the first wins.
  for (const Case& c : {Case{{-5, -3}, 0, 0}, Case{{2, 7, 7}, 7, 1}, Case{{}, 0, 0},
                        Case{{0, 0, 4}, 4, 2}}) {
    const s32* v = c.v.empty() ? none : c.v.data();
    s32 m = -1;
    u32 i = 99;
    EXPECT_EQ(QkMathFixedMax(&m, &i, v, static_cast<int>(c.v.size())), 0);
    EXPECT_EQ(m, c.max);
    EXPECT_EQ(i, c.index);
    // The index output is optional.
    EXPECT_EQ(QkMathFixedMax(&m, nullptr, v, static_cast<int>(c.v.size())), 0);
  }
  const s16 v16[3] = {-1, 300, 299};
  // Values beyond 32 bits would give a wrong maximum if the search narrowed them.
  const s64 v64[3] = {s64{1} << 40, -(s64{1} << 50), s64{1} << 41};
  s32 m32 = 0, i32 = 0;
  s64 m64 = 0;
  EXPECT_EQ(QkMathFixedMaxS16(&m32, &i32, v16, 3), 0);
  EXPECT_EQ(m32, 300);
  EXPECT_EQ(i32, 1);
  EXPECT_EQ(QkMathFixedMaxS64(&m64, &i32, v64, 3), 0);
  EXPECT_EQ(m64, s64{1} << 41);
  EXPECT_EQ(i32, 2);
  EXPECT_EQ(QkMathFixedMax(nullptr, nullptr, nullptr, 0), EQkInvalidArgument);
}

TEST_F(DspFixedScalar, AgcLeavesExactlyHSignificantBits) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 40);
    const int h = 1 + static_cast<int>(rng() % 30);
    std::vector<s32> v(n), out(n);
    const int width = static_cast<int>(rng() % 31);
    for (s32& x : v) x = static_cast<s32>(rng() >> (32 - width)) * ((rng() & 1) ? 1 : -1);
    s32 shift = 0;
    ASSERT_EQ(QkMathFixedAGCS32(out.data(), &shift, v.data(), n, h), 0);
    u32 largest = 0, before = 0;
    bool floorToPower = false;  // a negative value shifted right can floor onto -2^h
    for (int i = 0; i < n; ++i) {
      largest = std::max(largest, static_cast<u32>(std::abs(out[i])));
      before = std::max(before, static_cast<u32>(std::abs(v[i])));
      floorToPower = floorToPower || out[i] == -(s32{1} << h);
    }
    if (before == 0) {
      EXPECT_EQ(largest, 0u);
      // With no significant bits to place, the shift is h - 0 = h.
      EXPECT_EQ(shift, h);
      continue;
    }
    // h significant bits: the largest magnitude has bit length h, or is exactly 2^h when an
    // arithmetic right shift floored a negative value onto -2^h (still a signed h+1-bit word).
    if (floorToPower) EXPECT_EQ(largest, u32{1} << h) << trial;
    else EXPECT_EQ(std::bit_width(largest), h) << trial;
    // Positive shifts scale up and negative ones down. For h = 3 and a lone -15, which has 4 bits,
    // the shift is -1 and -15 >> 1 = -8, the -2^h case above.
    EXPECT_EQ(shift, h - std::bit_width(before));
    for (int i = 0; i < n; ++i) {
      const s64 expected = shift >= 0 ? s64{v[i]} * (s64{1} << shift) : (s64{v[i]} >> -shift);
      EXPECT_EQ(out[i], expected);
    }
  }
  // s16, in place, and an all-zero input.
  s16 w[4] = {-300, 5, 0, 100};
  // Source and destination are the same buffer. The largest magnitude, 300, has 9 bits, so the
  // shift is 14 - 9 = 5 and every element is multiplied by 32.
  ASSERT_EQ(QkMathFixedAGC(w, w, 4, 14), 0);
  EXPECT_EQ(w[0], -300 * 32);
  EXPECT_EQ(w[1], 160);
  s16 z[3] = {0, 0, 0};
  ASSERT_EQ(QkMathFixedAGC(z, z, 3, 12), 0);
  for (s16 x : z) EXPECT_EQ(x, 0);
  s32 shift = 0;
  // Null buffers are accepted when the count is 0.
  EXPECT_EQ(QkMathFixedAGCS32(nullptr, &shift, nullptr, 0, 9), 0);
  EXPECT_EQ(shift, 9);  // written also for an empty input
}

TEST_F(DspFixedScalar, SmallHelpers) {
  const s32 in[6] = {1, 2, 3, 4, 5, 6};
  s32 out[6] = {};
  // The input is 2 rows of 3, stored row by row; the output is 3 rows of 2, so 4, the start of the
  // second row, moves to index 1.
  EXPECT_EQ(QkMathFixedTranspose(out, in, 2, 3), 0);
  const s32 expected[6] = {1, 4, 2, 5, 3, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]);
  EXPECT_EQ(QkMathFixedTranspose(out, in, 0, 3), EQkInvalidArgument);
  u32 lo = 0, hi = 0;
  EXPECT_EQ(QkMathUINT64ToU32(0x0123456789ABCDEFull, &lo, &hi), 0);
  EXPECT_EQ(lo, 0x89ABCDEFu);
  EXPECT_EQ(hi, 0x01234567u);
  EXPECT_EQ(QkMathUINT64ToU32(1, nullptr, &hi), EQkInvalidArgument);
  std::mt19937 rng(18);
  for (int i = 0; i < 1000; ++i) {
    const u32 w = static_cast<u32>(rng());
    EXPECT_EQ(QkMathCountBitsVal1U32(w), static_cast<u32>(std::popcount(w)));
  }
  // A full word gives 32, which needs six bits, so a counter with narrower final fields would lose
  // it.
  EXPECT_EQ(QkMathCountBitsVal1U32(0xFFFFFFFFu), 32u);
}

}  // namespace
