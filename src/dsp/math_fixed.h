// Scalar fixed-point arithmetic: Q-format multiply, divide, round, shifts, square root,
// mean and deviation, table keys, vector maxima and power-of-two normalisation, leading-zero
// counts. The tables behind division live in dsp/math_fixed_tables.h.
// Q(f): an integer v stands for v / 2^f; f is an argument of each call and never stored.
// 32-bit products and sums wrap, signed right shifts are arithmetic, a rounded shift adds
// 2^(s-1) first, and nothing saturates unless a contract says so.
#pragma once
#include "common/types.h"
#include "dsp/wrap.h"

// ---- scalar Q-format operations (s32, wrapping) ---------------------------------------

// (a * b + 2^(q-1)) >> q: 32-bit wrapping product, round half up (no term when q = 0).
s32 QkMathFixedMult(s32 a, s32 b, int q);
// v from Q(from) to Q(to): left shift (wraps) or rounded right shift.
s32 QkMathFixedConvertFractional(s32 v, int from, int to);
// Right shift by s that rounds toward zero: the magnitude is shifted and the sign restored.
s32 QkMathFixedBitShift(s32 v, int s);
// *out = v rounded half up to a multiple of 2^s (scale kept). -1 for a null out or s < 1.
int QkMathFixedRound(s32* out, s32 v, int s);
// -1, 0 or 1.
s32 QkMathFixedSign(s32 v);
// *out = floor(log2 v) for v > 0, 0 for v <= 0; 0, or -1 for a null out.
int QkMathFixedLog2(s32* out, s32 v);
// Signed 64-bit product a * b split into its low and high words; 0, or -1 for a null pointer.
int QkMathFixedSMULL(u32* low, u32* high, s32 a, s32 b);
// (a * b) >> e (e clamped into 32..64) from the 32-bit partial products taken as unsigned
// numbers, leaving out low x low, so the result may fall short by up to 2^(64-e); low 64
// bits. Meant for non-negative operands.
s64 QkMathFixedMult64(s64 a, s64 b, int e);
// 1 when v does not fit a signed n-bit integer (n < 1 fits nothing), else 0.
int QkMathFixedIsSignedOverflow(s64 v, int n);
// *out = num / den in Q(q) through the 256-entry reciprocal table: den keeps its top 8
// significant bits (relative error below 2^-7), a 64-bit product and shift follow.
// q in 0..29, width in 1..32 (every caller passes 32). 0; -1 for a null out, q or width out
// of range or a den too wide for width; -107 when the quotient does not fit width bits
// (out untouched). den = 0 gives 0 and succeeds.
int QkMathFixedDiv(s32* out, s32 num, s32 den, int q, int width);
// *out = bisection square root of x (x and result in Q(q), result of at most n bits).
// -1 for a null out, x < 0, n outside 1..16, q < 0 or n < q; else 0.
int QkMathFixedSqrt(s32* out, s32 x, int n, int q);
// *out = leading zero bits of a 64-bit word (64 for 0); 0, or -1 for a null out.
int QkMathFixedClz64Bit(u32* out, u64 v);
// Leading zero bits of v (32 for 0), by byte-table lookups from the top byte down.
u32 QkMathClz(u32 v);
// out (cols x rows) = transpose of in (rows x cols), both row-major; -1 for a null pointer,
// a size below 1 or out == in; else 0.
int QkMathFixedTranspose(s32* out, const s32* in, int rows, int cols);
// Splits v into low and high words; -1 when either pointer is null, else 0.
int QkMathUINT64ToU32(u64 v, u32* low, u32* high);
// Number of one bits of v.
u32 QkMathCountBitsVal1U32(u32 v);

// ---- statistics and lookup-table keys -------------------------------------------------

// *out = (scale * sum(v)) >> s (32-bit wrapping sum and product; scale is 1/n in Q(s)).
// -1 for a null pointer; -3 for n <= 0, scale <= 0 or s < 0; else 0.
int QkMathFixedMean(s32* out, const s32* v, int n, s32 scale, int s);
// *out = standard deviation of v: sqrt of (scale * sum((v - mean)^2 >> s)) >> s with a
// bits-bit root in Q(s). -1 for a null pointer, n <= 0, scale <= 0, bits outside 1..32 or
// s <= 0; otherwise the result of the mean or of the root (a root failure is logged).
int QkMathFixedStd(s32* out, const s32* v, int n, s32 scale, int bits, int s);
// *out = floor(2^f * entries / (high - low) + 0.5), the factor that turns a distance from low
// into a table index in Q(f). -1 for a null out or f < 0; -1 with "ake" when the ratio is not
// within +-(2^(31-f) - 1) (a zero or NaN span included); else 0.
int QkMathFixedInitTableFactor(s32* out, double low, double high, int entries, int f);
// *key = ((x - low) * factor) >> 2f in 64 bits, x, low and high in Q(f).
// -1 for a null key; -1 with "akd" for x outside [low, high]; -1 with "akc" when size
// exceeds 2^f - 1 (or f is outside 0..31); -107 with "akb" when the key needs more than 32
// bits; else 0.
int QkMathFixedGetTableKey(s32* key, s32 x, s32 low, s32 high, int size, s32 factor, int f);

// ---- vector maxima and normalisation ------------------------------------------------

// Largest value of v[0..n) and the index of its first occurrence, the search starting from
// 0 at index 0 (so no value above 0 gives 0 at index 0). index may be null.
// -1 when max or v is null, else 0.
int QkMathFixedMax(s32* max, u32* index, const s32* v, int n);
int QkMathFixedMaxS16(s32* max, s32* index, const s16* v, int n);
int QkMathFixedMaxS64(s64* max, s32* index, const s64* v, int n);
// Shifts every value by sh = CLZ(largest magnitude) + h - 32 (left when positive, arithmetic
// right otherwise) so the largest magnitude keeps h significant bits; out may be in.
// The s16 variant keeps the low 16 bits of each result. 0; -1 for a null pointer when n > 0.
int QkMathFixedAGC(s16* out, const s16* in, int n, int h);
// As QkMathFixedAGC for s32; *shiftOut = sh (positive = left), written also for n <= 0.
int QkMathFixedAGCS32(s32* out, s32* shiftOut, const s32* in, int n, int h);

// Normalisation steps shared by the real and complex AGC: the larger of m and |v| (the
// magnitude taken as an unsigned word, so the most negative value counts fully), the shift
// that leaves a largest magnitude m with h significant bits, and one element's shift.
inline u32 QkMathFixedMaxMagnitude(u32 m, s32 v) {
  const u32 a = QkMagnitude(v);
  return a > m ? a : m;
}
inline int QkMathFixedAgcShift(u32 m, int h) { return static_cast<int>(QkMathClz(m)) + h - 32; }
inline s32 QkMathFixedAgcApply(s32 v, int sh) { return sh > 0 ? QkWrapShl(v, sh) : QkShr(v, -sh); }
