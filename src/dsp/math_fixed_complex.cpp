// The 32-bit fixed-point complex kit and phasor multiplication (see math_fixed_complex.h).
#include "dsp/math_fixed_complex.h"

#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_fixed.h"
#include "dsp/math_fixed_tables.h"
#include "dsp/wrap.h"

namespace {

constexpr u32 kLogModule = kQkLogModuleUtil;
// The table's phasors are Q15, so a product with one is shifted right by 15 to return to the
// sample's own scale.
constexpr int kPhasorBits = 15;

// Log codes of one phasor-ramp entry point, in the order of its checks.
struct TRampCodes {
  // Name logged as the source of each line, so the shared ramp still reports the entry point that
  // was called.
  const char* function;
  const char* stepRange;  // "%d,%d": step, 2^b
  const char* tableStep;  // "%d": the table step
  const char* fewBits;    // "%d,%d": b, 8
};
constexpr TRampCodes kComplexRampCodes{"QkMathFixedComplexExponentMult", "ak6,%d,%d", "ak5,%d",
                                       "ak4,%d,%d"};
constexpr TRampCodes kAnyRampCodes{"QkMathFixedExponentMult", "ak3,%d,%d", "ak2,%d", "ak1,%d,%d"};

// The ramp over n elements; element(i) returns the multiply of sample i by a phasor through
// apply(i, phasor). Checks, logs and results are shared by both entry points.
template <typename Apply>
int PhasorRamp(const TRampCodes& codes, s32* stepOut, int n, s32 step, int b, Apply apply) {
  // The tests on b come first because the shift in the last one is defined only for b in 0..30. A
  // step of exactly 2^b, one full turn, is accepted.
  if (b < 0 || b > 30 || step < 0 || step > (s32{1} << b)) {
    // This value only fills the log line. An out-of-range b cannot be used as a shift count, so 0
    // or INT32_MAX takes its place.
    const s32 turn = b < 0 ? 0 : (b > 30 ? INT32_MAX : s32{1} << b);
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, codes.function, codes.stepRange, step, turn);
    return EQkInvalidArgument;
  }
  // Advance in 1/256 turns, rounded; formed in 64 bits so large b cannot wrap the index.
  const s64 half = b > 0 ? s64{1} << (b - 1) : 0;
  // With b = 10 and step = 5 this is (1280 + 512) >> 10 = 1, so *stepOut becomes 1 << 2 = 4: the
  // caller learns that 4/1024 of a turn was applied, not 5/1024. A step of 1 gives 768 >> 10 = 0
  // and the phasor stands still.
  s64 t = (static_cast<s64>(step) * kQkMathTableSize + half) >> b;
  if (t > kQkMathTableSize) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, codes.function, codes.tableStep,
                          static_cast<s32>(t));
    return EQkGeneralError;
  }
  // A full turn per sample equals no turn. Folding it to 0 also keeps t below 256, which the index
  // wrap in the loop relies on.
  if (t == kQkMathTableSize) t = 0;
  const TQkFixedComplex* table = QkMathFixedExponentTable();
  int k = 0;
  for (int i = 0; i < n; ++i) {
    apply(i, table[k]);
    k += static_cast<int>(t);
    // One subtraction is enough: k and t are both at most 255, so their sum is at most 510.
    if (k >= kQkMathTableSize) k -= kQkMathTableSize;
  }
  // Tested after the loop, so the samples are already rotated when this fails. The shift by b - 8
  // below would have a negative count here.
  if (b < 8) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, codes.function, codes.fewBits, b, 8);
    return EQkInvalidArgument;
  }
  *stepOut = static_cast<s32>(t << (b - 8));
  return EQkOk;
}

// Element accessors: the parts sign-extended on reading, their low bits kept on writing.
// Elements are copied bytewise, so callers may hand any alignment.
template <typename E>
void ReadElement(TQkFixedComplex* c, const void* element) {
  E e;
  std::memcpy(&e, element, sizeof e);
  *c = {e.I, e.Q};
}
template <typename E>
void WriteElement(void* element, const TQkFixedComplex* c) {
  using Part = decltype(E::I);
  // The casts drop the high bits and do not saturate: 200 written to an 8-bit part reads back as
  // -56. Callers must scale samples into range first.
  const E e{static_cast<Part>(c->re), static_cast<Part>(c->im)};
  std::memcpy(element, &e, sizeof e);
}

// Rotates n samples by the same phasor. out may be in, because each product reads its sample
// before writing the same index.
void MultByPhasor(TQkFixedComplex* out, const TQkFixedComplex* in, int n,
                  const TQkFixedComplex& phasor) {
  for (int i = 0; i < n; ++i) QkMathFixedComplexMult(&out[i], &in[i], &phasor, kPhasorBits);
}

}  // namespace

TQkFixedComplex* QkMathFixedComplexSet(TQkFixedComplex* c, s32 re, s32 im) {
  if (c != nullptr) {
    c->re = re;
    c->im = im;
  }
  return c;
}

void QkMathFixedComplexGet(s32* re, s32* im, const TQkFixedComplex* c) {
  if (re == nullptr || im == nullptr || c == nullptr) return;
  *re = c->re;
  *im = c->im;
}

void QkMathFixedComplexSetArray(TQkFixedComplex* out, const s32* re, const s32* im, int n) {
  if (out == nullptr || re == nullptr || im == nullptr) return;
  for (int i = 0; i < n; ++i) out[i] = {re[i], im[i]};
}

// The rounding term makes ties go upward: with q = 15, 3 times 16384 gives (49152 + 16384) >> 15 =
// 2, while -3 times 16384 gives (-49152 + 16384) >> 15 = -1.
void QkMathFixedComplexMult(TQkFixedComplex* out, const TQkFixedComplex* a,
                            const TQkFixedComplex* b, int q) {
  // Both inputs are read before out is written, so out may alias either.
  const s32 ar = a->re, ai = a->im, br = b->re, bi = b->im;
  const s32 r = q > 0 ? QkWrapShl(s32{1}, q - 1) : 0;  // 2^(q-1); no term for q = 0
  // Wrapping in an intermediate sum does no harm as long as the final sum fits in 32 bits, since
  // the arithmetic is modulo 2^32.
  const s32 re = QkWrapSub(QkWrapAdd(QkWrapMul(ar, br), r), QkWrapMul(ai, bi));
  const s32 im = QkWrapAdd(QkWrapAdd(QkWrapMul(ai, br), QkWrapMul(ar, bi)), r);
  out->re = QkShr(re, q);
  out->im = QkShr(im, q);
}

// The product goes through a temporary, so acc may also be a or b. With q > 0 every term is
// rounded before it is added, so rounding errors build up over a long sum.
void QkMathFixedComplexMAC(TQkFixedComplex* acc, const TQkFixedComplex* a,
                           const TQkFixedComplex* b, int q) {
  TQkFixedComplex m;
  QkMathFixedComplexMult(&m, a, b, q);
  acc->re = QkWrapAdd(acc->re, m.re);
  acc->im = QkWrapAdd(acc->im, m.im);
}

int QkMathFixedComplexDiv(TQkFixedComplex* out, const TQkFixedComplex* in, s32 den, int q) {
  if (out == nullptr || in == nullptr) return EQkInvalidArgument;
  // Both quotients are formed in locals before out is written, so out may be in.
  s32 re = 0, im = 0;
  int rc = QkMathFixedDiv(&re, in->re, den, q, 32);
  if (rc == EQkOk) rc = QkMathFixedDiv(&im, in->im, den, q, 32);
  out->re = re;
  out->im = rc == EQkOk ? im : 0;
  return rc;
}

// Each square is shifted before the sum, so both lose their fraction: (3, 3) with s = 1 gives 4 +
// 4 = 8, not 9. A part beyond 46340 in magnitude makes its square wrap.
int QkMathFixedComplexSquareNorm(s32* out, const TQkFixedComplex* c, int s) {
  if (out == nullptr || c == nullptr) return EQkInvalidArgument;
  *out = QkWrapAdd(QkShr(QkWrapMul(c->im, c->im), s), QkShr(QkWrapMul(c->re, c->re), s));
  return EQkOk;
}

int QkMathFixedComplexNorm(s32* out, const TQkFixedComplex* c) {
  if (out == nullptr || c == nullptr) return EQkInvalidArgument;
  const u32 a = QkMagnitude(c->re), b = QkMagnitude(c->im);
  const u32 big = a > b ? a : b, small = a > b ? b : a;
  // Compared in 64 bits because 3 * small can exceed 32. (3000, 4000) takes the first branch: 7 *
  // 500 + 1500 = 5000. (8000, 800) takes the second: 8000 + 100 = 8100, against a true 8040. The
  // first branch drops the low three bits of big, so tiny vectors come out coarse: (7, 7) gives 3.
  const u32 n = static_cast<u64>(big) < 3 * static_cast<u64>(small)
                    ? 7 * (big >> 3) + (small >> 1)
                    : big + (small >> 3);
  *out = static_cast<s32>(n);
  return EQkOk;
}

int QkMathFixedComplexAGC(TQkFixedComplex* out, const TQkFixedComplex* in, int n, int h) {
  if (n > 0 && (out == nullptr || in == nullptr)) return EQkInvalidArgument;
  u32 m = 0;
  // One maximum over all parts yields one shift for the whole block, which preserves the samples'
  // relative levels and phases. For a largest magnitude of 1000 and h = 12 the shift is 22 + 12 -
  // 32 = 2, taking it to 4000.
  for (int i = 0; i < n; ++i) m = QkMathFixedMaxMagnitude(QkMathFixedMaxMagnitude(m, in[i].re), in[i].im);
  const int sh = QkMathFixedAgcShift(m, h);
  for (int i = 0; i < n; ++i) {
    out[i] = {QkMathFixedAgcApply(in[i].re, sh), QkMathFixedAgcApply(in[i].im, sh)};
  }
  return EQkOk;
}

int QkMathFixedComplexFIR(TQkFixedComplex* out, s32* count, const TQkFixedComplex* in, int n,
                          const TQkFixedComplex* taps, int m, int s) {
  if (out == nullptr || count == nullptr || in == nullptr || taps == nullptr) {
    return EQkInvalidArgument;
  }
  if (n < m || m < 1) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedComplexFIR", "ak9");
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedComplexFIR", "ak8,%d,%d", n, m);
    return EQkInvalidArgument;
  }
  if (s < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedComplexFIR", "ak7,%d", s);
    return EQkInvalidArgument;
  }
  for (int i = 0; i <= n - m; ++i) {
    TQkFixedComplex acc{0, 0};
    // The products are summed with q = 0, so no precision is lost until the single shift below,
    // which rounds down. With m = 3, out[0] = in[2] * taps[0] + in[1] * taps[1] + in[0] * taps[2].
    for (int k = 0; k < m; ++k) QkMathFixedComplexMAC(&acc, &in[i + m - 1 - k], &taps[k], 0);
    out[i] = {QkShr(acc.re, s), QkShr(acc.im, s)};
  }
  *count = n - m + 1;
  return EQkOk;
}

void QkMathFixedComplexPrint(const TQkFixedComplex* c) {
  if (c != nullptr && c->im == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkMathFixedComplexPrint", "aka,%d", c->re);
  }
}

// This and the next three accessors match the getter and setter types, so they can be passed
// straight to QkMathFixedExponentMult, also mixed to convert between widths.
void QkMathFixedComplexS8Get(TQkFixedComplex* c, const void* element) {
  ReadElement<TQkComplexS8>(c, element);
}
void QkMathFixedComplexS8Set(void* element, const TQkFixedComplex* c) {
  WriteElement<TQkComplexS8>(element, c);
}
void QkMathFixedComplexS16Get(TQkFixedComplex* c, const void* element) {
  ReadElement<TQkComplexS16>(c, element);
}
void QkMathFixedComplexS16Set(void* element, const TQkFixedComplex* c) {
  WriteElement<TQkComplexS16>(element, c);
}

int QkMathFixedComplexExponentMult(TQkFixedComplex* out, s32* stepOut, const TQkFixedComplex* in,
                                   int n, s32 step, int b) {
  if (out == nullptr || stepOut == nullptr || in == nullptr) return EQkInvalidArgument;
  return PhasorRamp(kComplexRampCodes, stepOut, n, step, b,
                    [&](int i, const TQkFixedComplex& p) {
                      // A sample's complex magnitude should stay below about 2^16; beyond that the
                      // product with a Q15 phasor can wrap in 32 bits.
                      QkMathFixedComplexMult(&out[i], &in[i], &p, kPhasorBits);
                    });
}

int QkMathFixedExponentMult(void* dst, s32* stepOut, const void* src, TQkFixedComplexGetter get,
                            TQkFixedComplexSetter set, int srcStride, int dstStride, int n,
                            s32 step, int b) {
  if (dst == nullptr || stepOut == nullptr || src == nullptr || get == nullptr || set == nullptr) {
    return EQkInvalidArgument;
  }
  // Byte pointers, because the strides count bytes and the two element formats may differ in size.
  const u8* from = static_cast<const u8*>(src);
  u8* to = static_cast<u8*>(dst);
  return PhasorRamp(kAnyRampCodes, stepOut, n, step, b, [&](int i, const TQkFixedComplex& p) {
    TQkFixedComplex v;
    get(&v, from + static_cast<std::ptrdiff_t>(i) * srcStride);
    QkMathFixedComplexMult(&v, &v, &p, kPhasorBits);
    set(to + static_cast<std::ptrdiff_t>(i) * dstStride, &v);
  });
}

// Turns the angle into a table index, then rotates all samples by that entry. In Q12 a quarter
// turn is 6434; times the key factor 20861 and shifted by 9 it is about 262147, which rounds to
// key 64 after the shift by 12. out is written only once all checks have passed.
int QkMathFixedExponentConstMult(TQkFixedComplex* out, const TQkFixedComplex* in, int n,
                                 s32 angle, int b) {
  if (out == nullptr || in == nullptr) return EQkInvalidArgument;
  // QkMathFixedInit fills this descriptor, so it must have run before the first call.
  const TQkLookUpTable& d = *QkMathFixedExponentLookUpTable();
  if (b < 0 || b > d.angleBits) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "LookUpTableKeyFractional", "ajZ,%d,%d", b,
                          d.angleBits);
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedExponentConstMult", "ajS");
    return EQkInvalidArgument;
  }
  // The limits are stored in Q(angleBits) and brought down to Q(b); the check above keeps the
  // shift count from going negative. The upper limit 25735 in Q12 becomes 6433 in Q10.
  const s32 lo = d.lowestAngle >> (d.angleBits - b), hi = d.highestAngle >> (d.angleBits - b);
  if (angle < lo || angle > hi) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "LookUpTableKeyFractional", "ajY,%d,%d,%d",
                          angle, lo, hi);
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedExponentConstMult", "ajS");
    return EQkInvalidArgument;
  }
  // The nearest entry: angle * 256 / (2 pi), rounded.
  s32 key = QkRoundShr(QkMathFixedMult(angle, d.keyFactor, d.keyBits), b);
  // Angles within half an entry of a full turn round up to 256: 25735 in Q12 gives about 255.99.
  // In mode 2, which QkMathFixedInit sets, they take entry 0, the same direction.
  if (key == d.size && d.wrapMode == 2) key = 0;
  if (key == d.size && d.wrapMode == 1) key = d.size - 1;
  if (key < 0 || key > d.size) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "LookUpTableKeyFractional", "ajX,%d", key);
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedExponentConstMult", "ajS");
    return EQkGeneralError;
  }
  // Reached only with a wrap mode other than 1 or 2, as those have already moved the key. The
  // table ends at size - 1, so the key cannot be used.
  if (key == d.size) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkMathFixedExponentConstMult", "ajR,%d", key);
    return EQkGeneralError;
  }
  MultByPhasor(out, in, n, d.table[key]);
  return EQkOk;
}
