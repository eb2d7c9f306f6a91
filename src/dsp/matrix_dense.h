// Dense row-major float matrices of the single-precision Kalman filter and the bias check:
// product, sum, transpose, conversion to and from the 1-based `TQkDMatrix`, weighted mean and
// the Gauss-Jordan solver with full pivoting; also the uncalled weighted least squares,
// element-wise, diagonal and statistics kernels. An r x c matrix is r x c consecutive
// elements, (i, j) at index i x c + j from 0. Log module 0.
#pragma once
#include "common/types.h"
#include "dsp/matrix.h"

// Smallest pivot magnitude QkMathGaussJ_F accepts (absolute, about 2^-13).
inline constexpr double kQkGaussJPivotMin = 0.00012207;
// Largest system QkMathGaussJ_F solves (its pivot record lives on the stack).
inline constexpr int kQkGaussJMaxN = 1000;

// out (r x c) = a (r x k) x b (k x c), each element summed in float from 0.0 in ascending l;
// k = 0 gives 0.0. out must not overlap a or b.
void QkMathMMul_F(float* out, const float* a, const float* b, int r, int k, int c);
// out[i] = a[i] + b[i] for i < r x c; out may be a or b.
void QkMathFloatMatrixAdd(float* out, const float* a, const float* b, int r, int c);
// out (c x r) = transpose of in (r x c); they must not overlap.
void QkMathFloatMatrixTranspose(float* out, const float* in, int r, int c);
// out[(i-1) x c + (j-1)] = (float) m[i][j], i = 1..r, j = 1..c.
void QkMathDmatrix2Float(float* out, TQkDMatrix m, int r, int c);
// m[i][j] = in[(i-1) x c + (j-1)] widened to double.
void QkMathFloat2Dmatrix(TQkDMatrix m, const float* in, int r, int c);

// QkMathGaussJ_F; a failure becomes -106 after the line "akl" (level 3). 0 on success.
int QkMathFloatGaussJ(float* a, int n, float* b, int m);
// Solves a x = b in place: b (n x m) becomes a^-1 x b and a is destroyed. Pivots are searched
// as bit patterns with the sign cleared, compared unsigned; a strictly larger one replaces the
// best, so the first maximum in row-major order wins. 0 (also for n <= 0); -1 when a pivot's
// magnitude is below kQkGaussJPivotMin or not a number (a and b then partly transformed), or
// for n above kQkGaussJMaxN (nothing touched).
int QkMathGaussJ_F(float* a, int n, float* b, int m);
// Undoes the column exchanges recorded by the solvers on the rows of b (n rows of m words):
// for k = n-1 down to 0, rows k and perm[k] are exchanged when they differ.
void ASM_Permutate(float* b, int n, int m, const s32* perm);
void ASM_Permutate(s32* b, int n, int m, const s32* perm);

// *out = sum(w[i] v[i]) / sum(w[i]), sums in float in index order. -1 for a null v, w or out;
// -1 after "akg,%d" (n, level 2) for n <= 0; -1 after "aki,%d" (n, level 2) when the weights
// sum to 0 or the mean is not finite, *out untouched. 0 on success.
int QkMathFloatWeightedMean(float* out, const float* v, int n, const float* w);

// ---- kernels the engine does not call ----------------------------------------------------

// Weighted least squares for n parameters from a measurements (H is a x n): solves
// (H^T W H) x = H^T W y with W = diag(w). Ht may be null (then formed on the pad). Scratch
// comes from the work pad {*cursor, *remaining}. -1 for a null x, H, w, y or pad; -3 for
// a <= 0, n <= 0, a short pad or a singular normal matrix (x untouched); 0 on success.
int QkMathFloatWLMS(float* x, const float* H, int a, int n, const float* Ht, const float* w,
                    const float* y, u8** cursor, u32* remaining);
// Pad bytes QkMathFloatWLMS takes, with or without a given H^T.
u32 QkMathFloatWLMSMemSize(int a, int n, bool haveHt);
// out[i][j] = in[i][j] x d[j]: the product with a diagonal matrix from the right.
void QkMathMdiagMulR_F(float* out, const float* in, int r, int c, const float* d);
// out = a - b element-wise.
void QkMathFloatMatrixSub(float* out, const float* a, const float* b, int r, int c);
// Every element replaced by its square root (computed in double).
void QkMathFloatMatrixSqrt(float* m, int r, int c);
// Every element replaced by its square.
void QkMathFloatMatrixSQuare(float* m, int r, int c);
// Sets the diagonal element (i, i), i below r and c, to v: every one for p = 0, else those
// with i mod p = 1.
void QkMathFloatDiagScale(float* m, int r, int c, u32 p, float v);
// toMatrix != 0: d[i] onto the diagonal (i, i); else the diagonal into d; i below r and c.
void QkMathFloatDiagExtract(float* m, int r, int c, int toMatrix, float* d);
// *out = sum(v) / n (float sum). -1 for a null v or out; -1 after "akh,%d" for n <= 0.
int QkMathFloatMean(float* out, const float* v, int n);
// In double: mean = sum(v) / max(n, 1e-7), std = sqrt(sum((v - mean)^2) / max(n - 1, 1e-7)),
// both stored as floats (when the pointers are given); returns std.
float QkMathFloatVecSTD(const float* v, int n, float* std, float* mean);
