// Scalar fixed-point arithmetic of the numerics kit (see math_fixed.h for the Q conventions).
// Every sum, product and left shift wraps through the helpers of dsp/wrap.h.
#include "dsp/math_fixed.h"

#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_fixed_tables.h"
#include "dsp/wrap.h"

namespace {

// Does integer arithmetic on values whose binary point the caller tracks, returning simple results
// directly and others through out pointers with a status code. The larger routines build on the
// smaller: the deviation runs the mean and then the square root, while division and both
// normalisers take their shift from the leading-zero count, which reads a byte table. A table
// factor is computed once from the range and then passed to each key lookup with the same f.
constexpr u32 kLogModule = kQkLogModuleUtil;

// Largest magnitude of n values (0 for n <= 0).
template <typename T>
u32 MaxMagnitude(const T* v, int n) {
  u32 m = 0;
  for (int i = 0; i < n; ++i) m = QkMathFixedMaxMagnitude(m, v[i]);
  return m;
}

// Largest value (starting from 0 at index 0, replaced only by a strictly larger one).
template <typename T, typename M, typename Idx>
void MaxFrom0(M* max, Idx* index, const T* v, int n) {
  M best = 0;
  Idx at = 0;
  for (int i = 0; i < n; ++i) {
    if (v[i] > best) {
      best = v[i];
      at = static_cast<Idx>(i);
    }
  }
  *max = best;
  if (index != nullptr) *index = at;
}

}  // namespace

// In Q4, 1.5 * 2.5 is 24 * 40 = 960, and (960 + 8) >> 4 = 60, or 3.75. The full product must fit
// 32 bits before the shift, not just the result.
s32 QkMathFixedMult(s32 a, s32 b, int q) { return QkRoundShr(QkWrapMul(a, b), q); }

s32 QkMathFixedConvertFractional(s32 v, int from, int to) {
  if (to == from) return v;
  if (to > from) return QkWrapShl(v, to - from);
  return QkRoundShr(v, from - to);
}

// Shifting -5 by 1 gives -2 here, where an arithmetic shift would give -3.
s32 QkMathFixedBitShift(s32 v, int s) {
  if (v >= 0) return QkShr(v, s);
  // The magnitude as an unsigned word keeps the most negative value exact.
  return QkWrapNeg(static_cast<s32>(QkShrU(QkMagnitude(v), s)));
}

int QkMathFixedRound(s32* out, s32 v, int s) {
  if (out == nullptr || s < 1) return EQkInvalidArgument;
  const u32 half = QkShrU(0x80000000u, 32 - s);  // 2^(s-1); 0 past the word
  // Clearing the low s bits after adding half gives the multiple: for s = 2, 13 becomes 15 and
  // then 12, while 14 becomes 16. Shifting 1u by 32 or more is undefined, hence the separate case.
  const u32 mask = s >= 32 ? 0u : ~((1u << s) - 1u);
  *out = static_cast<s32>((static_cast<u32>(v) + half) & mask);
  return EQkOk;
}

s32 QkMathFixedSign(s32 v) { return (v > 0) - (v < 0); }

int QkMathFixedLog2(s32* out, s32 v) {
  if (out == nullptr) return EQkInvalidArgument;
  s32 shifts = 0;
  // For v = 10, x runs through 10, 5, 2, 1: four shifts, so the result is 3.
  for (s32 x = v; x > 0; x >>= 1) ++shifts;
  *out = v > 0 ? shifts - 1 : 0;
  return EQkOk;
}

int QkMathFixedSMULL(u32* low, u32* high, s32 a, s32 b) {
  if (low == nullptr || high == nullptr) return EQkInvalidArgument;
  const u64 p = static_cast<u64>(static_cast<s64>(a) * static_cast<s64>(b));
  *low = static_cast<u32>(p);
  *high = static_cast<u32>(p >> 32);
  return EQkOk;
}

s64 QkMathFixedMult64(s64 a, s64 b, int e) {
  if (e < 32) e = 32;
  if (e > 64) e = 64;
  const u64 ah = static_cast<u64>(a) >> 32, al = static_cast<u64>(a) & 0xFFFFFFFFu;
  const u64 bh = static_cast<u64>(b) >> 32, bl = static_cast<u64>(b) & 0xFFFFFFFFu;
  const u64 hh = ah * bh;
  const u64 hl = ah * bl, lh = al * bh;
  // mid = hl + lh is up to 65 bits; the product without low x low is hh*2^64 + mid*2^32.
  const u64 midLow = hl + lh;
  // An unsigned sum smaller than one of its addends has wrapped. The lost bit is worth 2^64 in
  // mid, so after the shift by k it belongs at bit 64 - k.
  const u64 carry = midLow < hl ? 1u : 0u;
  const int k = e - 32;  // mid * 2^32 >> e = mid >> k, k in 0..32
  // With k = 0 the carry lies above the 64 bits kept, and shifting by 64 would be undefined, so it
  // is left out.
  const u64 midShifted = QkShrU(midLow, k) | (k == 0 ? 0u : carry << (64 - k));
  const u64 high = e == 64 ? hh : hh << (64 - e);
  return static_cast<s64>(high + midShifted);
}

int QkMathFixedIsSignedOverflow(s64 v, int n) {
  if (n < 1) return 1;
  // Every s64 fits 64 bits, and leaving here keeps the limit below within range. For n = 8 the
  // limit is 128: -128 fits, 128 does not.
  if (n >= 64) return 0;
  const s64 limit = s64{1} << (n - 1);
  return (v < -limit || v >= limit) ? 1 : 0;
}

int QkMathFixedDiv(s32* out, s32 num, s32 den, int q, int width) {
  if (out == nullptr || q < 0 || q > 29 || width < 1 || width > 32) return EQkInvalidArgument;
  const s32 sign = den < 0 ? -1 : 1;
  const u32 d = QkMagnitude(den);
  // Keep the top 8 significant bits of d as the table index.
  int s = width - static_cast<int>(QkMathClz(d)) - 8;
  // With width 32, den = 1000 has 22 leading zeros, so s = 2 and the index is 250. Divisors below
  // 256 need no shift and index the table directly.
  if (s < 0) s = 0;
  const u32 i = QkShrU(d, s);
  // A divisor wider than width would index past the table.
  if (i >= static_cast<u32>(kQkMathTableSize)) return EQkInvalidArgument;
  // The shift treats entry i as 2^30 / i: s restores the divisor bits dropped from the index and q
  // sets the result's scale. It rounds down for a negative num, before the divisor's sign is
  // applied.
  const s64 t = (static_cast<s64>(num) * QkMathFixedDivTable()[i]) >> (s + 30 - q);
  if (QkMathFixedIsSignedOverflow(t, width)) return EQkIntegerOverFlow;
  const s32 low = static_cast<s32>(static_cast<u32>(static_cast<u64>(t)));
  *out = sign < 0 ? QkWrapNeg(low) : low;
  return EQkOk;
}

int QkMathFixedSqrt(s32* out, s32 x, int n, int q) {
  if (out == nullptr || x < 0 || n < 1 || n > 16 || q < 0 || n < q) return EQkInvalidArgument;
  // The search below cannot go under 1, so zero needs its own answer.
  if (x == 0) {
    *out = 0;
    return EQkOk;
  }
  // Starts at the middle of the n-bit range and moves by a step that halves each time. For x = 9,
  // n = 4, q = 0, r goes 8, 4, 2, 3 and stops on the exact square. The last move is not undone, so
  // x = 8 also ends at 3: the result can lie one unit above the true root.
  s32 r = s32{1} << (n - 1);
  s32 step = n >= 2 ? s32{1} << (n - 2) : 0;
  s32 p = QkShr(QkWrapMul(r, r), q);
  for (int i = 1; i <= n - 1 && p != x; ++i) {
    if (x < p) r -= step;
    else r += step;
    p = QkShr(QkWrapMul(r, r), q);
    step >>= 1;
  }
  *out = r;
  return EQkOk;
}

int QkMathFixedClz64Bit(u32* out, u64 v) {
  if (out == nullptr) return EQkInvalidArgument;
  const u32 high = QkMathClz(static_cast<u32>(v >> 32));
  *out = high < 32 ? high : 32 + QkMathClz(static_cast<u32>(v));
  return EQkOk;
}

u32 QkMathClz(u32 v) {
  const u8* lz = QkMathFixedLzTableInitialised();
  for (int byte = 3; byte >= 0; --byte) {
    const u32 b = (v >> (8 * byte)) & 0xFFu;
    // The first non-zero byte decides: 0x00012345 has one empty byte and then 0x01 with 7 leading
    // zeros, giving 8 + 7 = 15.
    if (b != 0) return static_cast<u32>(8 * (3 - byte)) + lz[b];
  }
  return 32;
}

int QkMathFixedTranspose(s32* out, const s32* in, int rows, int cols) {
  // Transposing in place would overwrite elements still to be read.
  if (out == nullptr || in == nullptr || rows < 1 || cols < 1 || out == in) {
    return EQkInvalidArgument;
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) out[c * rows + r] = in[r * cols + c];
  }
  return EQkOk;
}

int QkMathUINT64ToU32(u64 v, u32* low, u32* high) {
  if (low == nullptr || high == nullptr) return EQkInvalidArgument;
  *low = static_cast<u32>(v);
  *high = static_cast<u32>(v >> 32);
  return EQkOk;
}

u32 QkMathCountBitsVal1U32(u32 v) {
  // Neighbouring counts are added in ever wider fields: binary 1011 gives pair counts 1 and 2,
  // then 3. No byte count exceeds 8, so the last sum cannot carry between fields.
  v = (v & 0x55555555u) + ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  v = (v & 0x0F0F0F0Fu) + ((v >> 4) & 0x0F0F0F0Fu);
  return (v & 0xFFu) + ((v >> 8) & 0xFFu) + ((v >> 16) & 0xFFu) + (v >> 24);
}

int QkMathFixedMean(s32* out, const s32* v, int n, s32 scale, int s) {
  if (out == nullptr || v == nullptr) return EQkInvalidArgument;
  if (n <= 0 || scale <= 0 || s < 0) return EQkGeneralError;
  s32 sum = 0;
  for (int i = 0; i < n; ++i) sum = QkWrapAdd(sum, v[i]);
  *out = QkShr(QkWrapMul(scale, sum), s);
  return EQkOk;
}

int QkMathFixedStd(s32* out, const s32* v, int n, s32 scale, int bits, int s) {
  if (out == nullptr || v == nullptr || n <= 0 || scale <= 0 || bits < 1 || bits > 32 || s <= 0) {
    return EQkInvalidArgument;
  }
  s32 mean = 0;
  int rc = QkMathFixedMean(&mean, v, n, scale, s);
  if (rc != EQkOk) return rc;
  s32 acc = 0;
  for (int i = 0; i < n; ++i) {
    const s32 d = QkWrapSub(v[i], mean);
    // Each square is scaled down before it is summed, so small deviations vanish: with s = 10, any
    // |d| below 32 adds 0.
    acc = QkWrapAdd(acc, QkShr(QkWrapMul(d, d), s));
  }
  // The root accepts at most 16 bits and needs bits >= s, so a request that passed the check above
  // can still be refused here, as is a variance that wrapped negative.
  rc = QkMathFixedSqrt(out, QkShr(QkWrapMul(acc, scale), s), bits, s);
  if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedStd", "akf");
  return rc;
}

int QkMathFixedInitTableFactor(s32* out, double low, double high, int entries, int f) {
  if (out == nullptr || f < 0) return EQkInvalidArgument;
  const double ratio = entries / (high - low);
  // For f above 31 the limit of -1 makes the two tests below contradict each other, so every ratio
  // is refused.
  const double limit = f > 31 ? -1.0 : static_cast<double>((s64{1} << (31 - f)) - 1);
  // The negated limit also keeps a reversed span inside s32; NaN fails both tests.
  if (!(ratio <= limit && ratio >= -limit)) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedInitTableFactor", "ake,%lf,%lf",
                          limit, ratio);
    return EQkInvalidArgument;
  }
  *out = static_cast<s32>(std::floor(std::ldexp(ratio, f) + 0.5));
  return EQkOk;
}

// With 256 entries over 0..4 and f = 10, the factor is 64 * 1024 = 65536. Then x = 1.0 (1024)
// gives 2^26 >> 20 = 64, and x = high gives 256, the entry count itself; the key is not clamped to
// size.
int QkMathFixedGetTableKey(s32* key, s32 x, s32 low, s32 high, int size, s32 factor, int f) {
  if (key == nullptr) return EQkInvalidArgument;
  if (x < low || x > high) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedGetTableKey", "akd,%d,%d,%d", x,
                          low, high);
    return EQkInvalidArgument;
  }
  // f beyond 31 would shift the 64-bit product past its width: refused as too many bits.
  const s32 limit = f < 0 ? 0 : (f > 31 ? INT32_MAX : static_cast<s32>((s64{1} << f) - 1));
  if (f < 0 || f > 31 || size > limit) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedGetTableKey", "akc,%d,%d", limit,
                          size);
    return EQkInvalidArgument;
  }
  // x >= low, so the distance is non-negative and below 2^32: the product fits 64 bits.
  const s64 k = ((static_cast<s64>(x) - low) * factor) >> (2 * f);
  if (QkMathFixedIsSignedOverflow(k, 32)) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedGetTableKey", "akb,%d",
                          static_cast<s32>(static_cast<u32>(static_cast<u64>(k))));
    return EQkIntegerOverFlow;
  }
  *key = static_cast<s32>(k);
  return EQkOk;
}

int QkMathFixedMax(s32* max, u32* index, const s32* v, int n) {
  if (max == nullptr || v == nullptr) return EQkInvalidArgument;
  // An n of 0 or less still writes 0 and index 0.
  MaxFrom0(max, index, v, n);
  return EQkOk;
}

int QkMathFixedMaxS16(s32* max, s32* index, const s16* v, int n) {
  if (max == nullptr || v == nullptr) return EQkInvalidArgument;
  MaxFrom0(max, index, v, n);
  return EQkOk;
}

int QkMathFixedMaxS64(s64* max, s32* index, const s64* v, int n) {
  if (max == nullptr || v == nullptr) return EQkInvalidArgument;
  MaxFrom0(max, index, v, n);
  return EQkOk;
}

int QkMathFixedAGC(s16* out, const s16* in, int n, int h) {
  if (n > 0 && (out == nullptr || in == nullptr)) return EQkInvalidArgument;
  // The whole input is scanned before the first write, which lets out be in. A largest magnitude
  // of 100 with h = 12 gives 25 + 12 - 32 = 5, and 100 becomes 3200, a 12-bit value.
  const int sh = QkMathFixedAgcShift(MaxMagnitude(in, n), h);
  for (int i = 0; i < n; ++i) out[i] = static_cast<s16>(QkMathFixedAgcApply(in[i], sh));
  return EQkOk;
}

int QkMathFixedAGCS32(s32* out, s32* shiftOut, const s32* in, int n, int h) {
  if (shiftOut == nullptr || (n > 0 && (out == nullptr || in == nullptr))) {
    return EQkInvalidArgument;
  }
  // An all-zero or empty input has 32 leading zeros, so the reported shift is then h itself.
  const int sh = QkMathFixedAgcShift(MaxMagnitude(in, n), h);
  for (int i = 0; i < n; ++i) out[i] = QkMathFixedAgcApply(in[i], sh);
  *shiftOut = sh;
  return EQkOk;
}
