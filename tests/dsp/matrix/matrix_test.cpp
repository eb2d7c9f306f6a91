// 1-based double matrix algebra checked against hand-computed inverses, known solutions and
// naive reference products written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/result_codes.h"
#include "dsp/matrix.h"

namespace {

// A heap matrix filled from a generator, freed on scope exit.
struct Heap {
  // Indexed from 1 in both directions, m[1][1] to m[r][c].
  TQkDMatrix m;
  // The bounds are kept because free_dmatrix takes them again on release.
  int r;
  int c;
  Heap(int rows, int cols) : m(dmatrix(1, rows, 1, cols)), r(rows), c(cols) {}
  ~Heap() { free_dmatrix(m, 1, r, 1, c); }
  // A copy would share the pointer, and the second destructor would free it again.
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
};

// The const reference protects the pointer and the bounds, not the elements, which are written
// through it.
void FillRandom(const Heap& h, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 1; i <= h.r; ++i)
    for (int j = 1; j <= h.c; ++j) h.m[i][j] = u(rng);
}

// The destination comes first. The size is taken from the source, so the destination must be at
// least as large.
void Copy(const Heap& to, const Heap& from) {
  for (int i = 1; i <= from.r; ++i)
    for (int j = 1; j <= from.c; ++j) to.m[i][j] = from.m[i][j];
}

TEST(DspMatrixAlloc, LayoutsOfTheAllocators) {
  alignas(8) u8 buffer[152];
  // The six doubles take 48 bytes and start at offset 104, which makes 152. Rows follow each
  // other: m[2][1] is two doubles on at 120, and m[3][2] is the last one at 144.
  ASSERT_EQ(QkDMatrix2Size(3, 2), 152u);
  TQkDMatrix m = dmatrix2(3, 2, buffer);
  ASSERT_EQ(static_cast<void*>(m), static_cast<void*>(buffer));
  const auto offset = [&](double* p) { return reinterpret_cast<u8*>(p) - buffer; };
  EXPECT_EQ(offset(&m[1][1]), 104);
  EXPECT_EQ(offset(&m[2][1]), 120);
  EXPECT_EQ(offset(&m[3][2]), 144);
  EXPECT_EQ(dmatrix2(3, 2, nullptr), nullptr);

  Heap h(4, 3);
  ASSERT_NE(h.m, nullptr);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(h.m[i][j], 0.0);  // zero-filled
      if (i > 1) {
        // Rows lie end to end, so the element after the last one of a row is the first of the
        // next.
        EXPECT_EQ(&h.m[i][1], &h.m[i - 1][3] + 1);  // rows consecutive
      }
    }
  // An upper bound below the lower one is an empty range and gives null.
  EXPECT_EQ(dmatrix(1, 0, 1, 3), nullptr);

  s32* v = ivector(1, 5);
  ASSERT_NE(v, nullptr);
  for (int i = 1; i <= 5; ++i) v[i] = i;
  EXPECT_EQ(free_ivector(v, 1, 5), 0);
  // Both bounds are inclusive and may be negative: -2 to 2 holds five entries, and the release
  // takes the same bounds.
  s32* w = ivector(-2, 2);
  ASSERT_NE(w, nullptr);
  w[-2] = 1;
  w[2] = 2;
  EXPECT_EQ(free_ivector(w, -2, 2), 0);
  EXPECT_EQ(ivector(3, 2), nullptr);
}

TEST(DspMatrixGaussJ, RandomMatricesInvertAndSolve) {
  std::mt19937 rng(1);
  // Both solvers share one contract: the matrix is replaced by its inverse and the right-hand
  // sides by the solutions.
  for (auto solver : {gaussjD, gaussjD2}) {
    for (int n = 1; n <= 8; ++n) {
      // keep and b hold the originals, since the solver overwrites a and x.
      Heap a(n, n), keep(n, n), b(n, 2), x(n, 2);
      FillRandom(a, rng);
      // Entries lie between -1 and 1; adding 3 to the diagonal moves the matrix away from
      // singular.
      for (int i = 1; i <= n; ++i) a.m[i][i] += 3.0;
      FillRandom(b, rng);
      Copy(keep, a);
      Copy(x, b);
      ASSERT_EQ(solver(a.m, n, x.m, 2), 0);
      for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
          double s = 0;
          // The original times the returned inverse must give the identity.
          for (int l = 1; l <= n; ++l) s += keep.m[i][l] * a.m[l][j];
          EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << "n " << n;
        }
        for (int j = 1; j <= 2; ++j) {
          double s = 0;
          // Putting the solution back into the original system must give the right-hand side.
          for (int l = 1; l <= n; ++l) s += keep.m[i][l] * x.m[l][j];
          EXPECT_NEAR(s, b.m[i][j], 1e-12);
        }
      }
    }
  }
}

TEST(DspMatrixGaussJ, HandCases) {
  Heap a(1, 1), b(1, 1);
  a.m[1][1] = 4.0;
  b.m[1][1] = 2.0;
  ASSERT_EQ(gaussjD(a.m, 1, b.m, 1), 0);
  // 4x = 2 has the inverse 0.25 and the solution 0.5, both exact in binary, so equality can be
  // asked for.
  EXPECT_EQ(a.m[1][1], 0.25);
  EXPECT_EQ(b.m[1][1], 0.5);

  Heap s(2, 2), sb(2, 1);
  // Only the off-diagonal ones are set; the rest relies on dmatrix filling with zeros. The zero
  // diagonal forces an exchange. This matrix is its own inverse, and the solution is the
  // right-hand side swapped.
  s.m[1][2] = 1.0;
  s.m[2][1] = 1.0;
  sb.m[1][1] = 1.0;
  sb.m[2][1] = 2.0;
  ASSERT_EQ(gaussjD(s.m, 2, sb.m, 1), 0);
  EXPECT_EQ(s.m[1][1], 0.0);
  EXPECT_EQ(s.m[1][2], 1.0);
  EXPECT_EQ(s.m[2][1], 1.0);
  EXPECT_EQ(s.m[2][2], 0.0);
  EXPECT_EQ(sb.m[1][1], 2.0);
  EXPECT_EQ(sb.m[2][1], 1.0);

  Heap z(3, 3), zb(3, 1);
  // Rows 1 and 3 become (1, 2, 3) and (1, 2, 7) while row 2 is zero, so the rank is 2 and both
  // solvers must refuse.
  for (int i = 1; i <= 3; ++i) z.m[1][i] = z.m[3][i] = i;
  z.m[3][3] = 7.0;  // row 2 stays zero
  EXPECT_EQ(gaussjD(z.m, 3, zb.m, 1), EQkGeneralError2);
  EXPECT_EQ(gaussjD2(z.m, 3, zb.m, 1), EQkGeneralError2);

  // The 9 shows whether a call with order 0 or with no right-hand sides writes anything before it
  // refuses.
  b.m[1][1] = 9.0;
  EXPECT_EQ(gaussjD(a.m, 0, b.m, 1), EQkGeneralError2);
  EXPECT_EQ(gaussjD2(a.m, 1, b.m, 0), EQkGeneralError2);
  EXPECT_EQ(b.m[1][1], 9.0);
}

TEST(DspMatrixOps, ProductsAndTransposeMatchANaiveReference) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> size(1, 7);
  for (int trial = 0; trial < 10; ++trial) {
    const int r = size(rng), k = size(rng), c = size(rng);
    Heap a(r, k), b(k, c), out(r, c), t(k, r);
    FillRandom(a, rng);
    FillRandom(b, rng);
    MMultD(out.m, a.m, b.m, r, k, k, c);
    for (int i = 1; i <= r; ++i)
      for (int j = 1; j <= c; ++j) {
        double s = 0;
        for (int l = 1; l <= k; ++l) s += a.m[i][l] * b.m[l][j];
        // Exact equality holds only while MMultD rounds as this loop does. Summing in another
        // order or fusing the multiply and add could change the last bit.
        EXPECT_EQ(out.m[i][j], s);
      }
    MTransposeD(t.m, a.m, r, k);
    for (int i = 1; i <= r; ++i)
      for (int j = 1; j <= k; ++j) EXPECT_EQ(t.m[j][i], a.m[i][j]);

    // Only the sub-block rows 2..r, columns 2..c is written.
    Heap part(r, c);
    // The fill of -7 marks elements the offset product must not touch. When r or c is 1 the block
    // is empty and the whole matrix keeps it.
    for (int i = 1; i <= r; ++i)
      for (int j = 1; j <= c; ++j) part.m[i][j] = -7.0;
    MMultDwOffset(part.m, a.m, b.m, r, k, 0, c, 2, 2);
    for (int i = 1; i <= r; ++i)
      for (int j = 1; j <= c; ++j)
        EXPECT_EQ(part.m[i][j], (i >= 2 && j >= 2) ? out.m[i][j] : -7.0);
  }
}

TEST(DspMatrixOps, SizeErrorsLeaveOutputsUntouched) {
  Heap a(2, 2), out(2, 2);
  a.m[1][1] = 1.0;
  out.m[1][1] = 5.0;
  // Each of these calls has a size of zero or below and must return without writing; out[1][1]
  // would show it.
  MMultD(out.m, a.m, a.m, 2, 2, 0, 2);
  MTransposeD(out.m, a.m, 0, 2);
  MAddD(out.m, a.m, a.m, 2, -1);
  MSubstructD(out.m, a.m, a.m, 0, 0);
  MMultDrow(out.m, a.m, a.m, 0, 2, 1, 1);
  EXPECT_EQ(out.m[1][1], 5.0);
}

TEST(DspMatrixOps, RowProductSumsDifferencesAndAbsolute) {
  Heap a(3, 3), b(3, 3), out(3, 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      // The values encode their position: a[2][3] is 23 and b[2][3] is -32. A mixed-up row and
      // column therefore changes the result.
      a.m[i][j] = 10 * i + j;
      b.m[i][j] = -(i + 10 * j);
    }
  MMultDrow(out.m, a.m, b.m, 2, 3, 1, 1);
  // The row product is not summed: each element of row 2 of a is multiplied by its partner in
  // column 1 of b and stored in row 1 of out. The first is 21 * -11 = -231.
  for (int j = 1; j <= 3; ++j) EXPECT_EQ(out.m[1][j], a.m[2][j] * b.m[j][1]);
  EXPECT_EQ(out.m[2][1], 0.0);

  MAddD(out.m, a.m, b.m, 3, 3);
  EXPECT_EQ(out.m[2][3], 23.0 - 32.0);
  MSubstructD(out.m, a.m, b.m, 3, 3);
  // b[3][1] is -13, so subtracting it adds 13 to 31.
  EXPECT_EQ(out.m[3][1], 31.0 + 13.0);
  MABSVALD(out.m, b.m, 3, 3);
  EXPECT_EQ(out.m[1][2], 21.0);
  MzeroD(out.m, 3, 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(out.m[i][j], 0.0);
}

TEST(DspMatrixFit, LineFitRecoversAnExactLineAndRefusesEqualTimes) {
  const double t[] = {1, 2, 3};
  const double y[] = {2, 4, 6};
  double a0 = 7, a1 = 7;
  ASSERT_EQ(polyfit2D_Dbl_Dtime(t, y, 3, &a0, &a1), 0);
  // The points lie on y = 2t, so a0 is the constant term 0 and a1 the slope 2.
  EXPECT_NEAR(a0, 0.0, 1e-12);
  EXPECT_NEAR(a1, 2.0, 1e-12);
  // Equal times have no spread, so the slope is undetermined and the fit is refused.
  const double same[] = {5, 5, 5};
  // Both outputs get a marker again; it must survive the equal times and the empty input.
  a0 = a1 = 7;
  EXPECT_EQ(polyfit2D_Dbl_Dtime(same, y, 3, &a0, &a1), EQkGeneralError2);
  EXPECT_EQ(polyfit2D_Dbl_Dtime(t, y, 0, &a0, &a1), EQkGeneralError2);
  EXPECT_EQ(a0, 7.0);
  EXPECT_EQ(a1, 7.0);
}

}  // namespace
