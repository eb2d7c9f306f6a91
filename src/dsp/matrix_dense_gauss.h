// The dense row-major Gauss-Jordan elimination with full pivoting shared by the float and the
// Q21 solvers. Internal to src/dsp.
#pragma once
#include <utility>

#include "common/result_codes.h"
#include "common/types.h"
#include "dsp/matrix_dense.h"

// Solves a x = b in place (a n x n, b n x m). Per step k the arithmetic comes from ops:
//   ops.pivot(a, n, k, &p, &q)     pivot position among rows and columns k..n-1
//   ops.reciprocal(pivot, &r)      false refuses the pivot (the solve returns -1)
//   ops.scale(v, r)                an element of the pivot row times r
//   ops.unit(pivot, r)             the pivot element after scaling
//   ops.eliminate(v, f, w)         v - f x w
// The row and column exchanges are recorded and the column exchanges undone on the rows of b
// last. 0 (also for n <= 0); -1 for a null pointer, n above kQkGaussJMaxN or a refused pivot.
template <typename T, typename Ops>
int QkDenseGaussJordan(T* a, int n, T* b, int m, const Ops& ops) {
  if (n <= 0) return EQkOk;
  if (n > kQkGaussJMaxN || a == nullptr || (m > 0 && b == nullptr)) return EQkInvalidArgument;
  s32 perm[kQkGaussJMaxN];
  for (int k = 0; k < n; ++k) {
    s32 p = k;
    s32 q = k;
    ops.pivot(a, n, k, &p, &q);
    if (p != k) {
      for (int j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
      for (int j = 0; j < m; ++j) std::swap(b[k * m + j], b[p * m + j]);
    }
    perm[k] = q;
    if (q != k)
      for (int i = 0; i < n; ++i) std::swap(a[i * n + k], a[i * n + q]);
    T r{};
    if (!ops.reciprocal(a[k * n + k], &r)) return EQkInvalidArgument;
    for (int j = 0; j < n; ++j)
      a[k * n + j] = j == k ? ops.unit(a[k * n + j], r) : ops.scale(a[k * n + j], r);
    for (int j = 0; j < m; ++j) b[k * m + j] = ops.scale(b[k * m + j], r);
    for (int i = 0; i < n; ++i) {
      if (i == k) continue;
      const T f = a[i * n + k];
      for (int j = 0; j < n; ++j) a[i * n + j] = ops.eliminate(a[i * n + j], f, a[k * n + j]);
      for (int j = 0; j < m; ++j) b[i * m + j] = ops.eliminate(b[i * m + j], f, b[k * m + j]);
    }
  }
  ASM_Permutate(b, n, m, perm);
  return EQkOk;
}
