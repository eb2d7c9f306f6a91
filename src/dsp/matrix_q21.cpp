// Q21 dense matrix kernels and their Gauss-Jordan solver.
#include "dsp/matrix_q21.h"

#include "common/result_codes.h"
#include "dsp/math_fixed.h"
#include "dsp/matrix_dense_gauss.h"
#include "dsp/wrap.h"

namespace {

// (x * y) >> 21 from a 64-bit product, low 32 bits kept.
s32 MulQ21(s32 x, s32 y) { return static_cast<s32>((static_cast<s64>(x) * y) >> kQkQ21Bits); }

// The same product through the split 64-bit multiply of the fixed-point kit.
s32 MulQ21Split(s32 x, s32 y) {
  u32 low = 0;
  u32 high = 0;
  QkMathFixedSMULL(&low, &high, x, y);
  // Rejoining the halves as a signed value makes the shift round toward minus infinity: -1 x 1
  // gives -1, not 0.
  const s64 p = static_cast<s64>((static_cast<u64>(high) << 32) | low);
  return static_cast<s32>(p >> kQkQ21Bits);
}

}  // namespace

void QkMathMMul_Q(s32* out, const s32* a, const s32* b, int r, int k, int c) {
  // The masked counts are also the row strides: kk for a, cc for b and out.
  const int kk = k & 0xFF;
  const int cc = c & 0xFF;
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < cc; ++j) {
      s32 sum = 0;
      for (int l = 0; l < kk; ++l) sum = QkWrapAdd(sum, MulQ21(a[i * kk + l], b[l * cc + j]));
      out[i * cc + j] = sum;
    }
  }
}

void QkMathMdiagMulR_Q(s32* out, const s32* in, int r, int c, const s32* d) {
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) out[i * c + j] = MulQ21(in[i * c + j], d[j]);
}

int QkMathFindMaxM(u32* max, s32* row, s32* col, const s32* m, int rowEnd, int c, int row0,
                   int col0) {
  if (max == nullptr || row == nullptr || col == nullptr || m == nullptr) return EQkInvalidArgument;
  u32 best = 0;
  s32 bestRow = row0;
  s32 bestCol = col0;
  for (int i = row0; i < rowEnd; ++i) {
    for (int j = col0; j < c; ++j) {
      const u32 mag = QkMagnitude(m[i * c + j]);
      if (mag > best) {
        best = mag;
        bestRow = i;
        bestCol = j;
      }
    }
  }
  *max = best;
  *row = bestRow;
  *col = bestCol;
  return EQkOk;
}

void ShiftArray(s32* v, int n, int s) {
  // Clamping before the negation keeps -s from overflowing for the smallest int.
  const int right = s < -64 ? 64 : -s;
  for (int i = 0; i < n; ++i) v[i] = s >= 1 ? QkWrapShl(v[i], s) : QkShr(v[i], right);
}

void QkMathNormQ(s32* v, int n, int h) {
  u32 m = 0;
  for (int i = 0; i < n; ++i) m = QkMathFixedMaxMagnitude(m, v[i]);
  // With m = 1024 (21 leading zeros) and h = 2 the shift is 19, which moves m to 2^29.
  ShiftArray(v, n, static_cast<int>(QkMathClz(m)) - h);
}

void QkMathNormLE_Q(s32* A, int n, s32* y, int cnt) {
  const int entries = n > 0 ? n * n : 0;
  u32 m = 0;
  for (int i = 0; i < entries; ++i) m = QkMathFixedMaxMagnitude(m, A[i]);
  // Eleven leading zeros put the largest entry of A in 2^20..2^21 - 1, that is 0.5 up to just
  // under 1.0 in Q21. Scaling both sides alike leaves the solution of A x = y unchanged apart from
  // lost low bits.
  const int s = static_cast<int>(QkMathClz(m)) - 11;
  ShiftArray(A, entries, s);
  ShiftArray(y, cnt, s);
}

int QkMathDiv_Q(s32* out, s32 a, s32 b) {
  if (out == nullptr || b == 0) return EQkInvalidArgument;
  const u32 d = QkMagnitude(b);
  const int z = static_cast<int>(QkMathClz(d));
  const u64 normalised = static_cast<u64>(d) << z;  // top bit of 32 set
  // y approximates 2^62 / normalised; the seed is within 2^-7 of it.
  const s64 y0 = static_cast<s64>(static_cast<u64>(DivTable[normalised >> 24]) << 8);
  // residual / 2^62 is the relative error of y0. The division is split into two shifts by 31 so
  // that the product with y0 stays within 64 bits.
  const s64 residual = (s64{1} << 62) - static_cast<s64>(static_cast<u64>(y0) * normalised);
  const s64 y1 = y0 + (((residual >> 31) * y0) >> 31);
  // Of the 62 scale bits in y1, 21 stay as the fraction and z cancel the normalisation. For a =
  // 3.0 and b = 2.0, z = 9 and y1 = 2^31, so (3 x 2^21 x 2^31) >> 32 = 3 x 2^20, which is 1.5.
  const u64 q = (static_cast<u64>(QkMagnitude(a)) * static_cast<u64>(y1)) >> (41 - z);
  const bool negative = (a < 0) != (b < 0);
  if (q > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return EQkIntegerOverFlow;
  *out = negative ? static_cast<s32>(0u - static_cast<u32>(q)) : static_cast<s32>(q);
  return EQkOk;
}

namespace {

// Q21 arithmetic of the solver: pivots by QkMathFindMaxM, the reciprocal by QkMathDiv_Q, the
// pivot element set to exactly 1.0, products through the split 64-bit multiply.
struct TQkQ21GaussOps {
  void pivot(const s32* a, int n, int k, s32* p, s32* q) const {
    // The magnitude is not used further. If the remaining block is all zero, p and q come back as
    // k and the zero pivot is then refused by reciprocal.
    u32 best = 0;
    QkMathFindMaxM(&best, p, q, a, n, n, k, k);
  }
  // The s32 range of the reciprocal sets the smallest usable pivot: +2048 would need 2^31 and is
  // refused, while -2048 gives -2^31 and passes.
  bool reciprocal(s32 pivot, s32* r) const { return QkMathDiv_Q(r, kQkQ21One, pivot) >= 0; }
  s32 scale(s32 v, s32 r) const { return MulQ21Split(v, r); }
  s32 unit(s32, s32) const { return kQkQ21One; }
  s32 eliminate(s32 v, s32 f, s32 w) const { return QkWrapSub(v, MulQ21Split(f, w)); }
};

}  // namespace

int QkMathGaussJ_Q(s32* a, int n, s32* b, int m) {
  return QkDenseGaussJordan(a, n, b, m, TQkQ21GaussOps{});
}
