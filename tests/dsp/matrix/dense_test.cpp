// Dense float kernels checked against hand-computed results and a double-precision
// reference solver written here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/result_codes.h"
#include "dsp/matrix_dense.h"

namespace {

// Solves a x = b (n x n, one right-hand side) in double by partial pivoting.
std::vector<double> ReferenceSolve(std::vector<double> a, std::vector<double> b, int n) {
  // Elimination overwrites a and b. Both came in by value, so the caller can pass the same matrix
  // again for its next right-hand side.
  for (int k = 0; k < n; ++k) {
    int p = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs(a[i * n + k]) > std::fabs(a[p * n + k])) p = i;
    // The whole row moves together with its entry of b, so the equations stay the same and only
    // their order changes. When p is still k the swap does nothing.
    for (int j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
    std::swap(b[k], b[p]);
    for (int i = k + 1; i < n; ++i) {
      const double f = a[i * n + k] / a[k * n + k];
      // Starting at column k clears the entry below the pivot. The factor f was taken beforehand,
      // so overwriting a[i * n + k] does not disturb the rest of the row.
      for (int j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  // Back substitution runs from the last row up, because x[i] needs each x[j] with j > i.
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int j = i + 1; j < n; ++j) s -= a[i * n + j] * x[j];
    x[i] = s / a[i * n + i];
  }
  return x;
}

// The solver works in place: the solution replaces b and the matrix is reduced to the identity.
// The cases cover an inverse, a pivot off the diagonal, the smallest accepted pivot, and singular,
// NaN, empty and oversized input.
TEST(DspDenseGaussJ, CaseTable) {
  {
    float a[] = {2, 0, 0, 4};
    // With the identity as right-hand side the solution is the inverse itself: diag(2, 4) gives
    // diag(0.5, 0.25).
    float b[] = {1, 0, 0, 1};
    ASSERT_EQ(QkMathGaussJ_F(a, 2, b, 2), 0);
    const float inverse[] = {0.5f, 0, 0, 0.25f};
    const float identity[] = {1, 0, 0, 1};
    for (int i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(b[i], inverse[i]);
      EXPECT_FLOAT_EQ(a[i], identity[i]);
    }
  }
  {
    // The first 1 met (row 0, column 1) is the pivot; the column exchange is undone on b.
    float a[] = {0, 1, 1, 0};
    float b[] = {1, 2};
    ASSERT_EQ(QkMathGaussJ_F(a, 2, b, 1), 0);
    // The equations read x1 = 1 and x0 = 2, so without the exchange being undone the two results
    // would come out swapped.
    EXPECT_FLOAT_EQ(b[0], 2.0f);
    EXPECT_FLOAT_EQ(b[1], 1.0f);
  }
  {
    // A pivot of 0.0001f still counts as singular while 0.0002f is accepted, so the limit is an
    // absolute size and not a test for zero. The accepted one gives 1 / 0.0002 = 5000.
    float small[] = {0.0001f};
    float b[] = {1};
    EXPECT_EQ(QkMathGaussJ_F(small, 1, b, 1), -1);
    // The entry is set again because the solver works in place on its matrix.
    small[0] = 0.0001f;
    // The same refusal has two codes: -1 from QkMathGaussJ_F and EQkSingularMatrix from
    // QkMathFloatGaussJ.
    EXPECT_EQ(QkMathFloatGaussJ(small, 1, b, 1), EQkSingularMatrix);
    float enough[] = {0.0002f};
    float c[] = {1};
    EXPECT_EQ(QkMathGaussJ_F(enough, 1, c, 1), 0);
    EXPECT_NEAR(c[0], 5000.0f, 0.01f);
  }
  {
    // Row 1 is twice row 0, so eliminating with any pivot leaves an exact zero and no second
    // pivot.
    float singular[] = {1, 2, 2, 4};
    float b[] = {1, 1};
    EXPECT_EQ(QkMathFloatGaussJ(singular, 2, b, 1), EQkSingularMatrix);
    float nan[] = {std::numeric_limits<float>::quiet_NaN()};
    float c[] = {1};
    EXPECT_EQ(QkMathGaussJ_F(nan, 1, c, 1), -1);
    // Order 0 is a success with nothing to do, even with null pointers.
    EXPECT_EQ(QkMathGaussJ_F(nullptr, 0, nullptr, 0), 0);
    // The array holds only four floats, so the order has to be refused before elements are read at
    // that size.
    EXPECT_EQ(QkMathGaussJ_F(singular, kQkGaussJMaxN + 1, b, 1), -1);
  }
}

TEST(DspDenseGaussJ, RandomSystemsMatchADoubleReference) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    const int n = 6;
    const int m = 2;
    std::vector<double> a(n * n);
    std::vector<double> b(n * m);
    for (double& x : a) x = u(rng);
    for (int i = 0; i < n; ++i) a[i * n + i] += 4.0;  // well conditioned
    for (double& x : b) x = u(rng);
    // The solver gets float copies and overwrites them; the doubles stay intact for the reference.
    std::vector<float> af(a.begin(), a.end());
    std::vector<float> bf(b.begin(), b.end());
    ASSERT_EQ(QkMathFloatGaussJ(af.data(), n, bf.data(), m), 0);
    for (int col = 0; col < m; ++col) {
      std::vector<double> rhs(n);
      // Right-hand sides are interleaved by row, so column col of b sits at i * m + col. The
      // reference takes one column at a time.
      for (int i = 0; i < n; ++i) rhs[i] = b[i * m + col];
      const std::vector<double> x = ReferenceSolve(a, rhs, n);
      // The tolerance is 1e-4 absolute for solutions up to 1 in size and relative above that.
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(bf[i * m + col], x[i], 1e-4 * std::fmax(1.0, std::fabs(x[i])));
    }
  }
}

TEST(DspDenseKernels, ProductsTransposeAndConversions) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  // Three different sizes make a swapped dimension or a wrong row stride show up in the result.
  const int r = 3;
  const int k = 4;
  const int c = 5;
  std::vector<float> a(r * k);
  std::vector<float> b(k * c);
  for (float& x : a) x = u(rng);
  for (float& x : b) x = u(rng);
  // The fill of 99 exposes an element the product leaves unwritten.
  std::vector<float> out(r * c, 99.0f);
  QkMathMMul_F(out.data(), a.data(), b.data(), r, k, c);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) {
      double s = 0;
      for (int l = 0; l < k; ++l) s += double(a[i * k + l]) * b[l * c + j];
      EXPECT_NEAR(out[i * c + j], s, 1e-5);
    }
  // With an inner size of 0 each element is an empty sum, so the call must still write zeros over
  // the previous product.
  QkMathMMul_F(out.data(), a.data(), b.data(), r, 0, c);
  for (float x : out) EXPECT_EQ(x, 0.0f);

  std::vector<float> t(k * r);
  QkMathFloatMatrixTranspose(t.data(), a.data(), r, k);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < k; ++j) EXPECT_EQ(t[j * r + i], a[i * k + j]);

  std::vector<float> sum(r * k);
  // Both operands are the same matrix; doubling a float is exact here, so the check can ask for
  // equality.
  QkMathFloatMatrixAdd(sum.data(), a.data(), a.data(), r, k);
  for (int i = 0; i < r * k; ++i) EXPECT_EQ(sum[i], 2.0f * a[i]);

  double storage[4][6] = {};
  // The double matrix is 1-based: rows[0] is null and column 0 of storage goes unused. Element (i,
  // j) comes from in[(i - 1) * 5 + j - 1], so rows[2][3] is in[7] = 8.
  double* rows[4] = {nullptr, &storage[1][0], &storage[2][0], &storage[3][0]};
  const float in[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  QkMathFloat2Dmatrix(rows, in, 3, 5);
  EXPECT_EQ(rows[1][1], 1.0);
  EXPECT_EQ(rows[2][3], 8.0);
  EXPECT_EQ(rows[3][5], 15.0);
  std::vector<float> back(15);
  QkMathDmatrix2Float(back.data(), rows, 3, 5);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(back[i], in[i]);
}

TEST(DspDenseKernels, WeightedMeanAndItsRefusals) {
  const float v[] = {1, 2, 4};
  const float w[] = {1, 1, 2};
  float out = -1;
  // (1 * 1 + 2 * 1 + 4 * 2) / (1 + 1 + 2) = 11 / 4.
  ASSERT_EQ(QkMathFloatWeightedMean(&out, v, 3, w), 0);
  EXPECT_FLOAT_EQ(out, 11.0f / 4.0f);

  // A marker value: the refusals up to the check for 123 must leave the output alone.
  out = 123.0f;
  EXPECT_EQ(QkMathFloatWeightedMean(&out, v, 0, w), -1);
  // These weights sum to zero, which leaves nothing to divide by.
  const float zero[] = {1, -1, 0};
  EXPECT_EQ(QkMathFloatWeightedMean(&out, v, 3, zero), -1);
  const float inf[] = {std::numeric_limits<float>::infinity(), 1, 1};
  EXPECT_EQ(QkMathFloatWeightedMean(&out, inf, 3, w), -1);
  EXPECT_EQ(out, 123.0f);
  EXPECT_EQ(QkMathFloatWeightedMean(&out, nullptr, 3, w), -1);
  EXPECT_EQ(QkMathFloatWeightedMean(&out, v, 3, nullptr), -1);

  float mean = 0;
  ASSERT_EQ(QkMathFloatMean(&mean, v, 3), 0);
  EXPECT_FLOAT_EQ(mean, 7.0f / 3.0f);
  EXPECT_EQ(QkMathFloatMean(&mean, v, 0), -1);
  float sd = 0;
  const float samples[] = {2, 4, 4, 4, 5, 5, 7, 9};  // mean 5, sample deviation sqrt(32/7)
  // The squared deviations 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16 add up to 32 and are divided by n - 1 =
  // 7. The deviation is read from the return value, the mean through the last argument.
  EXPECT_FLOAT_EQ(QkMathFloatVecSTD(samples, 8, &sd, &mean), std::sqrt(32.0f / 7.0f));
  EXPECT_FLOAT_EQ(mean, 5.0f);
}

// The measurements lie exactly on a parabola, so the residual at the true state is zero and any
// positive weights lead to the same solution.
TEST(DspDenseKernels, WeightedLeastSquaresRecoversAKnownState) {
  const int a = 8;
  const int n = 3;
  const double truth[] = {1.5, -2.0, 0.25};
  std::vector<float> H(a * n);
  std::vector<float> y(a);
  std::vector<float> w(a);
  for (int i = 0; i < a; ++i) {
    // t runs from -3.5 to 3.5 in whole steps. The entries of H and y are then multiples of 1/16,
    // and narrowing them to float loses nothing.
    const double t = i - 3.5;
    const double row[] = {1.0, t, t * t};
    double s = 0;
    for (int j = 0; j < n; ++j) {
      H[i * n + j] = static_cast<float>(row[j]);
      s += row[j] * truth[j];
    }
    y[i] = static_cast<float>(s);
    w[i] = 0.5f + 0.25f * static_cast<float>(i % 3);
  }
  // The transpose may come from the caller or be passed as null; the workspace size is asked for
  // with the same choice.
  for (bool giveHt : {false, true}) {
    std::vector<float> Ht(n * a);
    QkMathFloatMatrixTranspose(Ht.data(), H.data(), a, n);
    const u32 need = QkMathFloatWLMSMemSize(a, n, giveHt);
    alignas(8) u8 pad[1024];
    ASSERT_LE(need, sizeof(pad));
    float x[n] = {9, 9, 9};
    u8* cursor = pad;
    // A workspace 4 bytes too small must be refused with -3 before x is written.
    u32 remaining = need - 4;  // one float short
    EXPECT_EQ(QkMathFloatWLMS(x, H.data(), a, n, giveHt ? Ht.data() : nullptr, w.data(), y.data(),
                              &cursor, &remaining),
              -3);
    EXPECT_EQ(x[0], 9.0f);
    // Only the byte count is set again; cursor carries on from where the refused call left it.
    remaining = need;
    ASSERT_EQ(QkMathFloatWLMS(x, H.data(), a, n, giveHt ? Ht.data() : nullptr, w.data(), y.data(),
                              &cursor, &remaining),
              0);
    // Nothing remains, so the size function gives the exact need and not just an upper bound.
    EXPECT_EQ(remaining, 0u);
    for (int j = 0; j < n; ++j) EXPECT_NEAR(x[j], truth[j], 1e-4);
  }
}

TEST(DspDenseKernels, DiagonalAndElementWiseHelpers) {
  float m[] = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const float d[] = {2, 3, 4};
  float out[6];
  // Multiplying by a diagonal on the right scales columns: row (4, 5, 6) becomes (8, 15, 24).
  QkMathMdiagMulR_F(out, m, 2, 3, d);
  const float expected[] = {2, 6, 12, 8, 15, 24};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]);
  float diag[2];
  // A 2 x 3 matrix has two diagonal entries, at indices 0 and 4 of the row-major array.
  QkMathFloatDiagExtract(m, 2, 3, 0, diag);
  EXPECT_EQ(diag[0], 1.0f);
  EXPECT_EQ(diag[1], 5.0f);
  // The diagonal is set to the value, not multiplied by it: m[4] goes from 5 to 7, not to 35.
  QkMathFloatDiagScale(m, 2, 3, 0, 7.0f);
  EXPECT_EQ(m[0], 7.0f);
  EXPECT_EQ(m[4], 7.0f);
  // Both helpers work in place, so the square takes the roots 3 and 4 back to 9 and 16.
  float sq[] = {9, 16};
  QkMathFloatMatrixSqrt(sq, 1, 2);
  EXPECT_EQ(sq[0], 3.0f);
  QkMathFloatMatrixSQuare(sq, 1, 2);
  EXPECT_EQ(sq[1], 16.0f);
}

}  // namespace
