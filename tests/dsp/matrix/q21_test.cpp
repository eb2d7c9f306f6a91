// Q21 matrix kernels checked against double-precision arithmetic on the represented values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/result_codes.h"
#include "dsp/matrix_q21.h"

namespace {

// Values enter through ToQ, pass through an integer kernel and are compared as raw counts or,
// after FromQ, as reals; 1.0 is 2^21 counts, so an s32 spans about -1024 to 1024. Random operands
// come from fixed seeds, so a failure repeats on the next run. Hand-worked cases cover what random
// draws rarely hit: zero divisors, singular matrices, ties and exact shifts.
constexpr double kOne = 2097152.0;

s32 ToQ(double v) { return static_cast<s32>(std::lround(v * kOne)); }
double FromQ(s32 v) { return v / kOne; }

TEST(DspMatrixQ21, DivideSeedsAndQuotients) {
  // Entries 1, 128 and 255 equal 2^30 / i rounded down: 2^30 / 255 = 4210752.25 gives 4210752.
  EXPECT_EQ(DivTable[128], 8388608u);
  EXPECT_EQ(DivTable[255], 4210752u);
  EXPECT_EQ(DivTable[1], 1u << 30);
  EXPECT_EQ(DivTable[0], 0xCCCCCCCCu);

  std::mt19937 rng(4);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-12, 8);
  for (int trial = 0; trial < 2000; ++trial) {
    const s32 a = ToQ(mant(rng) * std::ldexp(1.0, expo(rng)));
    const s32 b = ToQ(mant(rng) * std::ldexp(1.0, expo(rng)));
    if (b == 0) continue;
    // The Q21 scale cancels in a / b, so it is multiplied back in to get the expected raw count.
    const double exact = static_cast<double>(a) / b * kOne;
    s32 q = 0;
    const int rc = QkMathDiv_Q(&q, a, b);
    if (std::fabs(exact) >= 2147483647.0) {
      EXPECT_EQ(rc, EQkIntegerOverFlow);
      continue;
    }
    ASSERT_EQ(rc, 0) << a << " / " << b;
    // The relative part allows 2^-13 of the quotient, the 1.0 one count of rounding: a quotient of
    // 1.0 may be 257 counts off.
    EXPECT_NEAR(q, exact, std::fabs(exact) * 1.0 / 8192 + 1.0) << a << " / " << b;
  }
  // The 5 is a marker: neither the zero divisor nor the overflow may write the output.
  s32 q = 5;
  EXPECT_EQ(QkMathDiv_Q(&q, kQkQ21One, 0), -1);
  EXPECT_EQ(QkMathDiv_Q(&q, std::numeric_limits<s32>::max(), 1), EQkIntegerOverFlow);
  EXPECT_EQ(q, 5);
  ASSERT_EQ(QkMathDiv_Q(&q, kQkQ21One, std::numeric_limits<s32>::min()), 0);
  EXPECT_EQ(q, -2048);  // 1 / -1024 in Q21
}

TEST(DspMatrixQ21, GaussJordanSolvesKnownSystems) {
  // [[0, 1], [1, 0]] x = [1, 2]: the first 1 is the pivot and the column exchange is undone.
  s32 swap[] = {0, kQkQ21One, kQkQ21One, 0};
  s32 rhs[] = {ToQ(1), ToQ(2)};
  ASSERT_EQ(QkMathGaussJ_Q(swap, 2, rhs, 1), 0);
  EXPECT_EQ(rhs[0], ToQ(2));
  EXPECT_EQ(rhs[1], ToQ(1));

  std::mt19937 rng(8);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 10; ++trial) {
    const int n = 5;
    std::vector<double> a(n * n);
    std::vector<double> x(n);
    for (double& v : a) v = u(rng);
    for (int i = 0; i < n; ++i) a[i * n + i] += 3.0;
    for (double& v : x) v = u(rng);
    std::vector<s32> aq(n * n);
    std::vector<s32> bq(n);
    for (int i = 0; i < n * n; ++i) aq[i] = ToQ(a[i]);
    for (int i = 0; i < n; ++i) {
      double s = 0;
      // The right-hand side uses the quantised matrix, not a, so rounding the coefficients adds no
      // error to the comparison with x.
      for (int j = 0; j < n; ++j) s += FromQ(aq[i * n + j]) * x[j];
      bq[i] = ToQ(s);
    }
    ASSERT_EQ(QkMathGaussJ_Q(aq.data(), n, bq.data(), 1), 0);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(FromQ(bq[i]), x[i], 2e-3);
    // The matrix is reduced in place to ones on the diagonal; it does not come back as the
    // inverse.
    for (int i = 0; i < n; ++i) EXPECT_EQ(aq[i * n + i], kQkQ21One);
  }
  s32 zero[] = {0, 0, 0, 0};
  s32 b2[] = {1, 1};
  EXPECT_EQ(QkMathGaussJ_Q(zero, 2, b2, 1), -1);
}

TEST(DspMatrixQ21, ProductsPivotSearchAndNormalisation) {
  const s32 a[] = {ToQ(1.5), ToQ(-2), ToQ(0.25), ToQ(4)};  // 2 x 2
  const s32 b[] = {ToQ(2), ToQ(1), ToQ(-1), ToQ(0.5)};
  s32 out[4];
  QkMathMMul_Q(out, a, b, 2, 2, 2);
  EXPECT_EQ(out[0], ToQ(1.5 * 2 + 2));
  EXPECT_EQ(out[1], ToQ(1.5 - 1));
  EXPECT_EQ(out[2], ToQ(0.5 - 4));
  EXPECT_EQ(out[3], ToQ(0.25 + 2));
  s32 untouched[4] = {7, 7, 7, 7};
  QkMathMMul_Q(untouched, a, b, 2, 2, 256);  // a column count of 256 is 0 in 8 bits
  EXPECT_EQ(untouched[0], 7);
  const s32 d[] = {ToQ(2), ToQ(-0.5)};
  QkMathMdiagMulR_Q(out, a, 2, 2, d);
  // Right multiplication scales columns: -2 in column 1 times -0.5 is 1.
  EXPECT_EQ(out[1], ToQ(1));
  EXPECT_EQ(out[2], ToQ(0.5));

  const s32 m[] = {1, -9, 3, 9, 0, -9};  // 2 x 3
  u32 max = 0;
  s32 row = -1;
  s32 col = -1;
  ASSERT_EQ(QkMathFindMaxM(&max, &row, &col, m, 2, 3, 0, 0), 0);
  EXPECT_EQ(max, 9u);
  // Magnitude 9 occurs three times; the first in row order, at (0, 1), wins.
  EXPECT_EQ(row, 0);
  EXPECT_EQ(col, 1);
  // The search starts at row 1, column 2, yet reports indices of the whole matrix.
  ASSERT_EQ(QkMathFindMaxM(&max, &row, &col, m, 2, 3, 1, 2), 0);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(col, 2);

  s32 v[] = {3, -100, 50};
  QkMathNormQ(v, 3, 4);  // 100 has 25 leading zeros: shifted left by 21
  EXPECT_EQ(v[1], -100 << 21);
  EXPECT_EQ(v[0], 3 << 21);
  s32 w[] = {1 << 30, -64};
  ShiftArray(w, 2, -3);
  EXPECT_EQ(w[0], 1 << 27);
  EXPECT_EQ(w[1], -8);
  s32 A[] = {1, 2, 3, 1 << 24};
  s32 y[] = {5};
  QkMathNormLE_Q(A, 2, y, 1);  // largest entry (the last) keeps 11 leading zeros
  EXPECT_EQ(A[3], 1 << 20);
  // Both sides get the same right shift of 4, which keeps the equations consistent but drops small
  // values: 5 >> 4 = 0.
  EXPECT_EQ(y[0], 0);
}

}  // namespace
