// Dense row-major matrix kernels in Q21 (s32 holding value x 2^21, 1.0 = 2097152): product,
// diagonal product, pivot search, normalising shifts, a table-seeded divide and a
// Gauss-Jordan solver with full pivoting. Kept for an integer filter the engine does not run.
// Products are formed in 64 bits and shifted right (arithmetic) by 21; the low 32 bits are
// kept and 32-bit sums wrap.
#pragma once
#include <array>

#include "common/types.h"

inline constexpr int kQkQ21Bits = 21;
inline constexpr s32 kQkQ21One = s32{1} << kQkQ21Bits;

// Reciprocal seeds floor(2^30 / k) for k = 1..255; entry 0 is filler (0xCCCCCCCC), reached
// only by a zero divisor. Entry 128 = 8388608, entry 255 = 4210752.
inline constexpr std::array<u32, 256> DivTable = [] {
  std::array<u32, 256> t{};
  t[0] = 0xCCCCCCCCu;
  for (u32 k = 1; k < 256; ++k) t[k] = static_cast<u32>((u64{1} << 30) / k);
  return t;
}();

// out (r x c) = a (r x k) x b (k x c): out[i][j] = sum_l ((a[i][l] x b[l][j]) >> 21). k and c
// are taken as 8-bit counts (their low byte), as on the target.
void QkMathMMul_Q(s32* out, const s32* a, const s32* b, int r, int k, int c);
// out[i][j] = (in[i][j] x d[j]) >> 21.
void QkMathMdiagMulR_Q(s32* out, const s32* in, int r, int c, const s32* d);
// The largest magnitude (as an unsigned word) among rows row0..rowEnd-1 and columns
// col0..c-1 of the row-major matrix m with c columns, with its row and column. The search
// starts from 0 at (row0, col0) and only a strictly larger magnitude replaces the best, so
// the first maximum in row-major order wins. 0; -1 for a null pointer.
int QkMathFindMaxM(u32* max, s32* row, s32* col, const s32* m, int rowEnd, int c, int row0,
                   int col0);
// v[i] <<= s (wrapping) when s >= 1, else v[i] >>= -s (arithmetic, capped at 31).
void ShiftArray(s32* v, int n, int s);
// Shifts v so that its largest magnitude m ends with h leading zero bits:
// ShiftArray(v, n, QkMathClz(m) - h).
void QkMathNormQ(s32* v, int n, int h);
// One common shift QkMathClz(m) - 11 applied to the n x n matrix A and the cnt entries of y,
// m the largest magnitude over all n x n entries of A.
void QkMathNormLE_Q(s32* A, int n, s32* y, int cnt);
// *out = a / b in Q21 for a and b in the same Q format (a x 2^21 / b): the reciprocal of |b|
// from the DivTable seed of its normalised top byte, one residual correction (relative error
// about 2^-14), the quotient's sign that of a / b. 0; -1 for a null out or b = 0; -107 when
// the quotient does not fit 32 bits (out untouched).
int QkMathDiv_Q(s32* out, s32 a, s32 b);
// Solves a x = b in place in Q21 (a n x n, b n x m): the elimination of QkMathGaussJ_F with
// pivots from QkMathFindMaxM, the pivot's reciprocal by QkMathDiv_Q(2^21, pivot), the pivot
// element set to exactly 2^21, products through QkMathFixedSMULL, rows of b restored by
// ASM_Permutate. 0 (also for n <= 0); -1 for a null pointer, n above 1000, or a pivot whose
// reciprocal cannot be formed (zero, or too small for Q21), a and b then partly transformed.
int QkMathGaussJ_Q(s32* a, int n, s32* b, int m);
