// Shared pieces of the Kalman tests: heap copies of the two filter records laid out as the
// filters use them, and a small dense linear-algebra reference in double (plain loops,
// Gauss-Jordan with partial pivoting) that the engine's matrix code is checked against.
#pragma once
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tracknav/kalman_model.h"

// The matrices are views into their own record's storage, set by the layout calls. Heap ownership
// keeps each record at one address, and unique_ptr rules out a copy whose views would point into
// the original.
struct KalmanRecords {
  std::unique_ptr<TQkKalmanMatrices> k = std::make_unique<TQkKalmanMatrices>();
  std::unique_ptr<TQkKalmanCovariances> c = std::make_unique<TQkKalmanCovariances>();
  explicit KalmanRecords(s16 rows = 8, s16 m = 8) {
    KalmanLayoutMatrices(k.get(), rows);
    KalmanLayoutCovariances(c.get(), m);
  }
};

// Row-major dense matrix.
struct Dense {
  int r = 0, c = 0;
  std::vector<double> v;
  Dense(int rows, int cols) : r(rows), c(cols), v(static_cast<size_t>(rows * cols), 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<size_t>(i * c + j)]; }
  double operator()(int i, int j) const { return v[static_cast<size_t>(i * c + j)]; }
};

// The engine counts rows and columns from 1, Dense from 0: d(0, 0) is m[1][1].
inline Dense FromD(TQkDMatrix m, int r, int c) {
  Dense d(r, c);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) d(i, j) = m[i + 1][j + 1];
  return d;
}
inline void ToD(TQkDMatrix m, const Dense& d) {
  for (int i = 0; i < d.r; ++i)
    for (int j = 0; j < d.c; ++j) m[i + 1][j + 1] = static_cast<double>(d(i, j));
}
inline Dense Mul(const Dense& a, const Dense& b) {
  Dense o(a.r, b.c);
  for (int i = 0; i < a.r; ++i)
    for (int j = 0; j < b.c; ++j) {
      double s = 0;
      for (int l = 0; l < a.c; ++l) s += a(i, l) * b(l, j);
      o(i, j) = s;
    }
  return o;
}
inline Dense T(const Dense& a) {
  Dense o(a.c, a.r);
  for (int i = 0; i < a.r; ++i)
    for (int j = 0; j < a.c; ++j) o(j, i) = a(i, j);
  return o;
}
// sb scales b, so -1 gives a - b. Both shapes must match.
inline Dense Add(const Dense& a, const Dense& b, double sb = 1.0) {
  Dense o(a.r, a.c);
  for (size_t i = 0; i < a.v.size(); ++i) o.v[i] = a.v[i] + sb * b.v[i];
  return o;
}
// Taken by value because elimination turns a into the identity, while inv, given the same row
// operations, becomes the inverse. The matrix must be square and non-singular.
inline Dense Inverse(Dense a) {
  const int n = a.r;
  Dense inv(n, n);
  for (int i = 0; i < n; ++i) inv(i, i) = 1.0;
  for (int col = 0; col < n; ++col) {
    // The largest element on or below the diagonal becomes the pivot, which limits rounding
    // errors.
    int p = col;
    for (int i = col + 1; i < n; ++i)
      if (std::fabs(a(i, col)) > std::fabs(a(p, col))) p = i;
    for (int j = 0; j < n; ++j) {
      std::swap(a(col, j), a(p, j));
      std::swap(inv(col, j), inv(p, j));
    }
    // Saved first, because the loop sets a(col, col) to 1 at j == col and the later columns still
    // need the old value.
    const double d = a(col, col);
    for (int j = 0; j < n; ++j) {
      a(col, j) /= d;
      inv(col, j) /= d;
    }
    for (int i = 0; i < n; ++i) {
      if (i == col) continue;
      // Saved for the same reason: a(i, col) becomes 0 at j == col.
      const double f = a(i, col);
      for (int j = 0; j < n; ++j) {
        a(i, j) -= f * a(col, j);
        inv(i, j) -= f * inv(col, j);
      }
    }
  }
  return inv;
}
inline double Norm(const Dense& a) {
  double s = 0;
  for (double x : a.v) s += x * x;
  return std::sqrt(s);
}
// x' A^-1 x for a column x.
inline double Quadratic(const Dense& x, const Dense& a) {
  // The product is 1 x 1: x = 6 with A = 4 gives 9.
  return Mul(T(x), Mul(Inverse(a), x))(0, 0);
}
