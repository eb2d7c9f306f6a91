// Linear algebra of the navigation and the filters on 1-based row-pointer matrices
// (`TQkDMatrix`): allocators, Gauss-Jordan inversion with full pivoting, transpose, products,
// sums, differences, absolute values, clearing and the straight-line least-squares fit.
// A matrix m is used as m[i][j], 1 <= i <= rows, 1 <= j <= cols; m[0] is never used and each
// row pointer points at the element before the row's first one. Rows are consecutive.
// Diagnostics go to log module 10 ("SP"); size errors at level 3, allocation at level 2.
#pragma once
#include "common/types.h"

using TQkDMatrix = double**;

// Log module of the matrix algebra.
inline constexpr u32 kQkMatrixLogModule = 10;

// ---- allocation -------------------------------------------------------------------------

// s32 vector usable as v[nl..nh]: one zero-filled heap block of (nh - nl + 2) words (tag "DSP",
// owner "vector"). Null after "aVm" (level 2) when nh < nl or the allocation fails.
s32* ivector(int nl, int nh);
// Frees a vector of ivector; returns the result of QkMemoryFreeEx (-11 for a null v).
int free_ivector(s32* v, int nl, int nh);

// rows x cols matrix (rows = nrh - nrl + 1, cols = nch - ncl + 1) in one zero-filled heap
// block (tag "DSP", owner "dmatrix"): the row-pointer table (index 0..rows), one spare
// element, then the elements, so m[i][1] lies at byte 8 x (rows + 1) + 8 x ((i - 1) x cols + 1).
// Only nrl = ncl = 1 is supported (every caller passes 1). Null after "aVl" (level 2) for
// other bases, empty sizes or a failed allocation.
TQkDMatrix dmatrix(int nrl, int nrh, int ncl, int nch);
// Frees a matrix of dmatrix; the index arguments are not used. Result of QkMemoryFreeEx.
int free_dmatrix(TQkDMatrix m, int nrl, int nrh, int ncl, int nch);

// Bytes dmatrix2 needs: 32 x rows + 8 x rows x cols + 8.
constexpr u32 QkDMatrix2Size(u32 rows, u32 cols) { return 32u * rows + 8u * rows * cols + 8u; }
// Lays a rows x cols matrix into the caller's buffer (8-byte aligned, QkDMatrix2Size bytes):
// row pointers in its pointer slots 1..rows, m[i][1] at byte 32 x rows + 8 x ((i - 1) x cols + 1).
// Nothing is allocated or cleared. Returns the buffer as the matrix; null after "aVk" (level 2)
// for a null or misaligned buffer or empty sizes, null after "aVj,%i" for a row at address 0.
TQkDMatrix dmatrix2(int rows, int cols, void* buffer);
// Bytes dmatrix2f and dmatrix2i need: 8 x rows + 4 x rows x cols + 8. The row-pointer slots
// are 8 bytes wide, so the elements start 4 bytes later than a 4-byte pointer table would
// put them: m[i][1] at byte 8 x rows + 4 x ((i - 1) x cols + 2).
constexpr u32 QkDMatrix2fSize(u32 rows, u32 cols) { return 8u * rows + 4u * rows * cols + 8u; }
// dmatrix2 for float and s32 elements, with the same lines under the name "dmatrix2".
float** dmatrix2f(int rows, int cols, void* buffer);
s32** dmatrix2i(int rows, int cols, void* buffer);

// ---- double operations (size errors: level 3 line, outputs untouched) ---------------------

// Gauss-Jordan elimination with full pivoting: a (n x n) becomes its inverse and b (n x m)
// the solution of a x = b. 0; -6 for n < 1 or m < 1 ("aZR,%i,%i"), a failed allocation of the
// index vectors ("aZQ") or an exactly zero pivot ("aZP"; a and b then partly transformed).
int gaussjD(TQkDMatrix a, int n, TQkDMatrix b, int m);
// The same, with the lines "aZA,%i,%i", "aZz" and "aZy".
int gaussjD2(TQkDMatrix a, int n, TQkDMatrix b, int m);
// The same in float arithmetic, lines "aZK,%i,%i", "aZJ", "aZI" (not called).
int gaussjDf(float** a, int n, float** b, int m);
// As gaussjDf with the lines "aZG,%i,%i", "aZF", "aZE" (not called).
int gaussjDi(float** a, int n, float** b, int m);

// out (c x r) = transpose of in (r x c); out must not be in. "aZO,%i,%i" for r or c <= 0.
void MTransposeD(TQkDMatrix out, TQkDMatrix in, int r, int c);
// out (r x c) = a (r x k) x b (k x c), each element summed from 0.0 in ascending l; kb (rows
// of b) is only checked to be positive. "aZN,%i,%i,%i,%i" for any size <= 0. out must not be
// a or b.
void MMultD(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int r, int k, int kb, int c);
// The sub-block out[firstRow..lastRow][firstCol..lastCol] of a x b with inner size k (k <= 0
// stores 0.0); nothing happens when lastRow < firstRow. No checks, no log.
void MMultDwOffset(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int lastRow, int k, int unused,
                   int lastCol, s16 firstRow, s16 firstCol);
// For i = 1..n in turn out[n][j] = a[row][j] x b[j][i], j = 1..c: each pass overwrites row n,
// so row n ends as the element-wise product of row `row` of a and column n of b. k is only
// checked to be positive. "aZx,%i,%i,%i,%i" for row < 1 or c, k or n <= 0.
void MMultDrow(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int row, int c, int k, int n);
// out = a + b; "aZL,%i,%i" for a size <= 0. out may be a or b.
void MAddD(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int r, int c);
// out = a - b; "aZM,%i,%i" for a size <= 0. out may be a or b.
void MSubstructD(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int r, int c);
// m[1..r][1..c] = 0.0 (a size <= 0 does nothing).
void MzeroD(TQkDMatrix m, int r, int c);
// out = |in| element-wise: the sign bit is cleared when the value compares below 0.
void MABSVALD(TQkDMatrix out, TQkDMatrix in, int r, int c);

// Straight-line least squares y = a0 + a1 x t over t[0..n-1], y[0..n-1]. 0; -6 with a0 and a1
// untouched when |n x Stt - St^2| < 1e-10 (degenerate normal equations, n < 1 included) or a
// pointer is null.
int polyfit2D_Dbl_Dtime(const double* t, const double* y, int n, double* a0, double* a1);
// The same fit over s16 abscissae, with the same degeneracy refusal (not called).
int polyfit2D_Dbl(const s16* x, const double* y, int n, double* a0, double* a1);
// out[i] = *a0 + *a1 x x[i] for i < n; 0, or -1 for a null pointer (not called).
int polyVal2D_Dbl(const s16* x, double* out, int n, const double* a0, const double* a1);
int polyVal2D_Dbl_Dtime(const double* t, double* out, int n, const double* a0, const double* a1);
