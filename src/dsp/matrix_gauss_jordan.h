// The Gauss-Jordan elimination with full pivoting shared by the double and float forms of the
// 1-based matrix algebra. Internal to src/dsp: the public entry points log their own lines.
#pragma once
#include <cmath>
#include <utility>

#include "common/types.h"
#include "dsp/matrix.h"

// How one elimination ended; each public entry point maps these to its own log lines.
enum class EQkGaussJordanEnd { kOk, kBadSize, kNoMemory, kZeroPivot };

// Index vectors of one elimination (1-based, from ivector), freed by the destructor on every
// path out of the elimination.
struct TQkGaussJordanIndex {
  s32* indxc = nullptr;
  s32* indxr = nullptr;
  s32* ipiv = nullptr;
  int n = 0;
  explicit TQkGaussJordanIndex(int size) : n(size) {
    indxc = ivector(1, n);
    indxr = ivector(1, n);
    ipiv = ivector(1, n);
  }
  ~TQkGaussJordanIndex() {
    if (indxc != nullptr) free_ivector(indxc, 1, n);
    if (indxr != nullptr) free_ivector(indxr, 1, n);
    if (ipiv != nullptr) free_ivector(ipiv, 1, n);
  }
  TQkGaussJordanIndex(const TQkGaussJordanIndex&) = delete;
  TQkGaussJordanIndex& operator=(const TQkGaussJordanIndex&) = delete;
  bool ok() const { return indxc != nullptr && indxr != nullptr && ipiv != nullptr; }
};

// a (n x n) is replaced by its inverse and b (n x m) by the solution of a x = b, in the
// arithmetic of T. The pivot is the largest magnitude among the rows and columns not yet
// used; ">=" makes the last of equal magnitudes (row-major) win, and an all-zero candidate
// set still selects an element, which the exact zero test then refuses.
template <typename T>
EQkGaussJordanEnd QkGaussJordanFullPivot(T** a, int n, T** b, int m) {
  if (n < 1 || m < 1) return EQkGaussJordanEnd::kBadSize;
  TQkGaussJordanIndex index(n);
  if (!index.ok()) return EQkGaussJordanEnd::kNoMemory;
  s32* const indxc = index.indxc;
  s32* const indxr = index.indxr;
  s32* const ipiv = index.ipiv;
  for (int i = 1; i <= n; ++i) {
    T big = 0;
    int irow = 1;
    int icol = 1;
    for (int j = 1; j <= n; ++j) {
      if (ipiv[j] == 1) continue;
      for (int k = 1; k <= n; ++k) {
        if (ipiv[k] != 0) continue;
        const T mag = static_cast<T>(std::fabs(a[j][k]));
        if (mag >= big) {
          big = mag;
          irow = j;
          icol = k;
        }
      }
    }
    ipiv[icol] += 1;
    if (irow != icol) {
      for (int l = 1; l <= n; ++l) std::swap(a[irow][l], a[icol][l]);
      for (int l = 1; l <= m; ++l) std::swap(b[irow][l], b[icol][l]);
    }
    indxr[i] = irow;
    indxc[i] = icol;
    if (a[icol][icol] == T(0)) return EQkGaussJordanEnd::kZeroPivot;
    const T pivinv = T(1) / a[icol][icol];
    a[icol][icol] = T(1);
    for (int l = 1; l <= n; ++l) a[icol][l] *= pivinv;
    for (int l = 1; l <= m; ++l) b[icol][l] *= pivinv;
    for (int r = 1; r <= n; ++r) {
      if (r == icol) continue;
      const T d = a[r][icol];
      a[r][icol] = T(0);
      for (int l = 1; l <= n; ++l) a[r][l] -= a[icol][l] * d;
      for (int l = 1; l <= m; ++l) b[r][l] -= b[icol][l] * d;
    }
  }
  // The row exchanges of the pivots are column exchanges of the inverse, undone last first.
  for (int l = n; l >= 1; --l) {
    if (indxr[l] == indxc[l]) continue;
    for (int k = 1; k <= n; ++k) std::swap(a[k][indxr[l]], a[k][indxc[l]]);
  }
  return EQkGaussJordanEnd::kOk;
}
