// Loops over 1-based row-pointer matrices shared by the double, float and s32 forms of the
// matrix algebra. Internal to src/dsp: the public entry points check and log sizes.
#pragma once

// out[i][j] = op(a[i][j], b[i][j]) for i = 1..r, j = 1..c; out may be a or b.
template <typename O, typename A, typename B, typename Op>
void QkMatrixEach2(O** out, A** a, B** b, int r, int c, Op op) {
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= c; ++j) out[i][j] = op(a[i][j], b[i][j]);
}

// out[i][j] = op(in[i][j]) for i = 1..r, j = 1..c.
template <typename O, typename I, typename Op>
void QkMatrixEach1(O** out, I** in, int r, int c, Op op) {
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= c; ++j) out[i][j] = op(in[i][j]);
}

// out (c x r) = transpose of in (r x c).
template <typename T>
void QkMatrixTranspose(T** out, T** in, int r, int c) {
  for (int i = 1; i <= c; ++i)
    for (int j = 1; j <= r; ++j) out[i][j] = in[j][i];
}

// out[i][j] = finish(sum) for rows firstRow..lastRow and columns firstCol..lastCol, where
// sum = acc(sum, a[i][l], b[l][j]) for l = 1..k in ascending order, starting from zero of S.
template <typename S, typename O, typename A, typename B, typename Acc, typename Finish>
void QkMatrixProduct(O** out, A** a, B** b, int firstRow, int lastRow, int k, int firstCol,
                     int lastCol, Acc acc, Finish finish) {
  for (int i = firstRow; i <= lastRow; ++i) {
    for (int j = firstCol; j <= lastCol; ++j) {
      S sum = S(0);
      for (int l = 1; l <= k; ++l) sum = acc(sum, a[i][l], b[l][j]);
      out[i][j] = finish(sum);
    }
  }
}

// Straight-line least squares y = a0 + a1 x t over i = 0..n-1, sums in double in index order.
// False, with a0 and a1 untouched, for a null pointer or |n x Stt - St^2| < 1e-10 (written so
// that a NaN determinant from non-finite input counts as degenerate too).
template <typename X>
bool QkMatrixLineFit(const X* t, const double* y, int n, double* a0, double* a1) {
  if (t == nullptr || y == nullptr || a0 == nullptr || a1 == nullptr) return false;
  double st = 0.0;
  double sy = 0.0;
  double sty = 0.0;
  double stt = 0.0;
  for (int i = 0; i < n; ++i) {
    const double ti = static_cast<double>(t[i]);
    st += ti;
    sy += y[i];
    sty += ti * y[i];
    stt += ti * ti;
  }
  const double d = n * stt - st * st;
  if (!(d <= -1e-10 || d >= 1e-10)) return false;
  *a0 = (stt * sy - st * sty) / d;
  *a1 = (n * sty - st * sy) / d;
  return true;
}
