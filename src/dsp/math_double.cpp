// Doubles and 64-bit fixed point through the IEEE 754 binary64 fields, the double helpers and
// the software binary32 multiply and divide (see math_double.h).
#include "dsp/math_double.h"

#include <bit>
#include <cassert>
#include <cmath>

#include "common/result_codes.h"
#include "dsp/math_fixed.h"
#include "dsp/math_fixed_tables.h"

namespace {

constexpr u64 kSignBit = u64{1} << 63;
constexpr u64 kFractionMask = (u64{1} << 52) - 1;
constexpr u64 kHiddenBit = u64{1} << 52;
constexpr int kExponentBias = 1023;
constexpr u32 kExponentAllOnes = 0x7FF;

u32 BiasedExponent(u64 bits) { return static_cast<u32>((bits >> 52) & kExponentAllOnes); }

// Replaces the 52 stored mantissa bits of *x by the low 52 bits of m.
void QkMathDoubleMantissaSet(double* x, u64 m) {
  const u64 bits = std::bit_cast<u64>(*x);
  *x = std::bit_cast<double>((bits & ~kFractionMask) | (m & kFractionMask));
}

// Replaces the 11 exponent bits of *x by the low 11 bits of the biased exponent e.
int QkMathDoubleExponentSet(double* x, u32 e) {
  if (x == nullptr) return EQkInvalidArgument;
  const u64 bits = std::bit_cast<u64>(*x);
  const u64 field = static_cast<u64>(e & kExponentAllOnes) << 52;
  *x = std::bit_cast<double>((bits & ~(u64{kExponentAllOnes} << 52)) | field);
  return EQkOk;
}

}  // namespace

s64 QkMathDouble2Fixed(double x, int q, int /*width*/) {
  const u64 bits = std::bit_cast<u64>(x);
  const u32 e = BiasedExponent(bits);
  const u64 fraction = bits & kFractionMask;
  if (e == kExponentAllOnes) {
    assert(!"QkMathDouble2Fixed: infinity or NaN");
    return 0;
  }
  if (e == 0 && fraction == 0) return 0;
  // Denormals have no hidden bit and the exponent of the smallest normal.
  const u64 mantissa = e == 0 ? fraction : (fraction | kHiddenBit);
  const s64 exponent = e == 0 ? 1 - kExponentBias : static_cast<s64>(e) - kExponentBias;
  const s64 shift = static_cast<s64>(q) + exponent - 52;
  u64 magnitude;
  if (shift >= 0) {
    if (shift + std::bit_width(mantissa) > 63) {
      assert(!"QkMathDouble2Fixed: magnitude needs more than 63 bits");
      return 0;
    }
    magnitude = mantissa << shift;
  } else {
    magnitude = shift <= -64 ? 0 : mantissa >> -shift;
  }
  const s64 v = static_cast<s64>(magnitude);
  return (bits & kSignBit) != 0 ? -v : v;
}

int QkMathDouble2FixedArray(s32* out, const double* x, int n, int q) {
  if (out == nullptr || x == nullptr) return EQkInvalidArgument;
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<s32>(static_cast<u32>(static_cast<u64>(QkMathDouble2Fixed(x[i], q, 32))));
  }
  return EQkOk;
}

double QkMathFixed2Double(s64 v, int q) {
  if (v == 0) return 0.0;
  const bool negative = v < 0;
  const u64 m = negative ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v);
  u32 z = 0;
  QkMathFixedClz64Bit(&z, m);
  // Top one bit to bit 52; the bits shifted out are dropped.
  const u64 placed = z >= 11 ? m << (z - 11) : m >> (11 - z);
  const s64 biased = 1086 - static_cast<s64>(z) - q;
  if (biased < 1 || biased >= kExponentAllOnes) {
    // Outside the normal range the C library scales the same truncated value exactly
    // (to a denormal, zero or infinity).
    const s64 scale = biased < -4000 ? -4000 : (biased > 4000 ? 4000 : biased);
    const double r = std::ldexp(static_cast<double>(placed), static_cast<int>(scale - 1075));
    return negative ? -r : r;
  }
  double r = 1.0;
  QkMathDoubleMantissaSet(&r, placed);
  QkMathDoubleExponentSet(&r, static_cast<u32>(biased));
  return negative ? QkMathDoubleNegate(r) : r;
}

u64 QkMathDoubleMantissaGet(double x) {
  return (std::bit_cast<u64>(x) & kFractionMask) | kHiddenBit;
}

s32 QkMathDoubleExponentGet(double x) {
  return static_cast<s32>(BiasedExponent(std::bit_cast<u64>(x))) - kExponentBias;
}

double QkMathDoubleNegate(double x) { return std::bit_cast<double>(std::bit_cast<u64>(x) ^ kSignBit); }

double QkMathDoubleRound(double x) { return std::floor(x + 0.5); }

double QkMathFloatLog2(double x) { return std::log(x) / 0.69314718055995; }

double QkMathDoubleLog10(double x) { return std::log10(x); }

double QkMathDoubleSqrt(double x) {
  const u64 bits = std::bit_cast<u64>(x);
  const u32 e = BiasedExponent(bits);
  if ((bits & kSignBit) != 0 || e == 0 || e == kExponentAllOnes) return std::sqrt(x);
  constexpr s64 kOne = s64{1} << 30;  // 1.0 in Q30
  const u64 mantissa = QkMathDoubleMantissaGet(x);
  const s64 d = static_cast<s64>(mantissa >> 22);  // [1, 2) in Q30
  // Seed: the reciprocal of d from its top 8 fraction bits (Q23 -> Q30), then Newton steps
  // y = y (3 - d y^2) / 2 toward 1 / sqrt(d).
  s64 y = static_cast<s64>(QkMathFixedDivTableF()[(mantissa >> 44) & 0xFF]) << 7;
  for (int i = 0; i < 4; ++i) {
    const s64 y2 = (y * y) >> 30;
    const s64 dy2 = (d * y2) >> 30;
    y = (y * (3 * kOne - dy2)) >> 31;
  }
  s64 root = (d * y) >> 30;  // sqrt(d) = d / sqrt(d), Q30
  s64 exponent = static_cast<s64>(e) - kExponentBias;
  if ((exponent & 1) == 0) {
    exponent /= 2;
  } else {
    root = QkMathFixedMult64(root, 6369051672525773, 52);  // sqrt(2) in Q52
    exponent = (exponent - 1) / 2;
  }
  while (root >= 2 * kOne) {
    root >>= 1;
    ++exponent;
  }
  while (root < kOne) {
    root <<= 1;
    --exponent;
  }
  double r = 1.0;
  QkMathDoubleMantissaSet(&r, static_cast<u64>(root) << 22);
  QkMathDoubleExponentSet(&r, static_cast<u32>(exponent + kExponentBias));
  return r;
}

int QkMathDoubleMedian(double* out, const double* v, int n) {
  constexpr int kMaxValues = 150;
  if (out == nullptr || v == nullptr || n < 0 || n > kMaxValues) return EQkInvalidArgument;
  if (n == 0) {
    *out = 0.0;
    return EQkOk;
  }
  double s[kMaxValues];
  for (int i = 0; i < n; ++i) s[i] = v[i];
  for (int pass = 0; pass < n; ++pass) {
    for (int i = 0; i + 1 < n; ++i) {
      if (s[i] > s[i + 1]) {
        const double t = s[i];
        s[i] = s[i + 1];
        s[i + 1] = t;
      }
    }
  }
  *out = (n & 1) != 0 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0;
  return EQkOk;
}

// ---- software binary32 ----------------------------------------------------------------

namespace {

constexpr u32 kFSign = 0x80000000u;
constexpr u32 kFFraction = 0x007FFFFFu;
constexpr u32 kFHidden = 0x00800000u;
constexpr s32 kFBias = 127;

s32 FExponent(u32 w) { return static_cast<s32>((w >> 23) & 0xFF); }
bool FSpecial(u32 w) { return FExponent(w) == 0 || FExponent(w) == 0xFF; }

// Packs sign, biased exponent and a 24-bit mantissa (hidden bit at 23); exponents below
// the normal range give signed zero, above it infinity.
u32 FPack(u32 sign, s32 biased, u32 mantissa) {
  if (biased <= 0) return sign;
  if (biased >= 0xFF) return sign | 0x7F800000u;
  return sign | (static_cast<u32>(biased) << 23) | (mantissa & kFFraction);
}

}  // namespace

int QkMathFloatAdd(float* out, float a, float b) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = a + b;
  return EQkOk;
}

int QkMathMul_F(u32* out, u32 a, u32 b) {
  if (out == nullptr) return EQkInvalidArgument;
  if (a == 0 || b == 0) {
    *out = 0;
    return EQkOk;
  }
  if (FSpecial(a) || FSpecial(b)) {
    *out = std::bit_cast<u32>(std::bit_cast<float>(a) * std::bit_cast<float>(b));
    return EQkOk;
  }
  u32 low = 0, high = 0;
  QkMathFixedSMULL(&low, &high, static_cast<s32>((a & kFFraction) | kFHidden),
                   static_cast<s32>((b & kFFraction) | kFHidden));
  u64 p = (static_cast<u64>(high) << 32) | low;  // Q46, in [1, 4)
  s32 exponent = FExponent(a) + FExponent(b) - kFBias;
  if (p >= (u64{1} << 47)) {
    p >>= 1;
    ++exponent;
  }
  *out = FPack((a ^ b) & kFSign, exponent, static_cast<u32>(p >> 23));
  return EQkOk;
}

int QkMathDiv_F(u32* out, u32 a, u32 b) {
  if (out == nullptr) return EQkInvalidArgument;
  if (FSpecial(a) || FSpecial(b)) {
    *out = std::bit_cast<u32>(std::bit_cast<float>(a) / std::bit_cast<float>(b));
    return EQkOk;
  }
  const s64 ma = (a & kFFraction) | kFHidden, mb = (b & kFFraction) | kFHidden;  // Q23
  const s64 r = QkMathFixedDivTableF()[(b >> 15) & 0xFF];                       // ~1/mb, Q23
  s64 q = (ma * r) >> 23;
  for (int i = 0; i < 2; ++i) {
    const s64 remainder = (ma << 23) - q * mb;  // Q46
    q += ((remainder >> 23) * r) >> 23;
  }
  s32 exponent = FExponent(a) - FExponent(b) + kFBias;
  if (q >= (s64{1} << 24)) {
    q >>= 1;
    ++exponent;
  }
  while (q > 0 && q < (s64{1} << 23)) {
    q <<= 1;
    --exponent;
  }
  *out = FPack((a ^ b) & kFSign, exponent, static_cast<u32>(q));
  return EQkOk;
}
