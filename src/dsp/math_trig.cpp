// Trigonometry of the numerics kit (see math_trig.h): the vectoring CORDIC in 32-bit Q(q),
// the guarded double atan2, and the Q55 double family with its tables.
#include "dsp/math_trig.h"

#include <cmath>

#include "common/os/os_math.h"
#include "common/result_codes.h"
#include "dsp/math_double.h"
#include "dsp/math_fixed.h"
#include "dsp/wrap.h"

namespace {

constexpr int kQ55 = 55;
constexpr s64 kOneQ55 = s64{1} << kQ55;
constexpr int kCordicEntries = 40;
constexpr int kFamilyCordicSteps = 38;
constexpr int kAngleMultiples = 41;
constexpr int kSamples = 64;
constexpr int kLastSample = kSamples - 1;

constexpr s32 kPiQ29 = 1686629713;                       // pi * 2^29
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSampleStep = 0.024933275028490423;     // (pi/2) / 63
constexpr double kMaxReducedArgument = 40 * kTwoPi;
constexpr double kTinyComponent = 1e-9;                  // QkMathAtan2's zero-vector bound
constexpr int kTaylorExponentLimit = -7;                 // atan by series below 2^-7
constexpr int kTaylorQ = 38;
constexpr int kTaylorCoefficientQ = 33;

TQkMathTrigTables gTables;

s64 ToQ55(double v) { return QkMathDouble2Fixed(v, kQ55, 64); }

// Signed Q55 product through the unsigned partial products of QkMathFixedMult64 (operands
// below 2^63 in magnitude; the result falls short by at most 2^9 units of Q55).
s64 MulQ55(s64 a, s64 b) {
  const bool negative = (a < 0) != (b < 0);
  const s64 m = QkMathFixedMult64(static_cast<s64>(QkMagnitude(a)),
                                  static_cast<s64>(QkMagnitude(b)), kQ55);
  return negative ? -m : m;
}

// Subtracts from v >= 0 the table multiple below it: the index estimated by v times the
// reciprocal of the period, then corrected by one entry so the remainder lies in
// [0, period). Returns the remainder, *index the multiple taken.
s64 Scale(s64 v, const s64* table, int last, double period, int* index) {
  const s64 reciprocal = ToQ55(1.0 / period);
  // Q55 * Q55 >> 64 = Q46.
  s64 j = QkMathFixedMult64(v, reciprocal, 64) >> (2 * kQ55 - 64);
  if (j < 0) j = 0;
  if (j > last) j = last;
  s64 r = v - table[j];
  if (r < 0 && j > 0) {
    --j;
    r = v - table[j];
  } else if (r >= table[1] && j < last) {
    ++j;
    r = v - table[j];
  }
  *index = static_cast<int>(j);
  return r;
}

// Index of the sample angle nearest to t: t * 63 / (pi/2), rounded.
int ExtractKey_Q(s64 t) {
  if (t <= 0) return 0;
  const s64 factor = ToQ55(kLastSample / kHalfPi);
  // Q55 * Q55 >> 64 = Q46, rounded half up to an integer key.
  const s64 k = QkRoundShr(QkMathFixedMult64(t, factor, 64), 2 * kQ55 - 64);
  return k > kLastSample ? kLastSample : static_cast<int>(k);
}

// 1 - t^2/2 + t^4/24 for a small remainder t.
s64 TaylorCos_Q(s64 t) {
  const s64 t2 = MulQ55(t, t);
  return kOneQ55 - (t2 >> 1) + MulQ55(t2, t2) / 24;
}

struct TSinCos {
  s64 s, c;
};

// sin and cos of t in [0, pi/2] (a hair outside is fine): the nearest sample angle a, then
// sin(a + r) = sin a cos r + cos a sin r and cos(a + r) = cos a cos r - sin a sin r.
TSinCos SinCosQ55(s64 t) {
  const int k = ExtractKey_Q(t);
  const s64 r = t - gTables.pValTable[k];
  const s64 sa = gTables.pSinTable[k], ca = gTables.pSinTable[kLastSample - k];
  const s64 cr = TaylorCos_Q(r);
  const s64 sr = r - MulQ55(MulQ55(r, r), r) / 6;
  return {MulQ55(sa, cr) + MulQ55(ca, sr), MulQ55(ca, cr) - MulQ55(sa, sr)};
}

// |x| reduced to [0, pi/2] with its quadrant; quadrants 1 and 3 are mirrored to pi/2 - t,
// so the sine of the mirrored angle is the cosine of the original remainder.
struct TReduced {
  TSinCos v;
  int quadrant;
};

TReduced Reduce(double x) {
  int turns = 0, quadrant = 0;
  s64 t = Scale(ToQ55(QkMathAbs(x)), gTables.pAngleScaleTable, kAngleMultiples - 1, kTwoPi,
                &turns);
  t = Scale(t, gTables.pQuarterScaleTable, 3, kHalfPi, &quadrant);
  if (quadrant == 1 || quadrant == 3) t = gTables.pQuarterScaleTable[1] - t;
  return {SinCosQ55(t), quadrant};
}

bool InReducedRange(double x) { return std::isfinite(x) && QkMathAbs(x) <= kMaxReducedArgument; }

// The vectoring CORDIC of the 64-bit family from the vector (x, y): the accumulated angle.
s64 AtanCordic(s64 x, s64 y) {
  s64 z = 0;
  for (int i = 0; i < kFamilyCordicSteps; ++i) {
    const s64 dx = y >> i, dy = x >> i;
    if (y < 0) {
      x -= dx;
      y += dy;
      z -= gTables.pAtanCordicTable[i];
    } else {
      x += dx;
      y -= dy;
      z += gTables.pAtanCordicTable[i];
    }
  }
  return z;
}

// u - u^3/3 + u^5/5 with u = a in Q38 (a below 2^-7); the result in Q55.
s64 AtanTaylor(double a) {
  const s64 u = QkMathDouble2Fixed(a, kTaylorQ, 64);
  const s64 u2 = (u * u) >> kTaylorQ;
  const s64 u3 = (u2 * u) >> kTaylorQ;
  const s64 u5 = (u3 * u2) >> kTaylorQ;
  const s64 third = static_cast<u32>(gTables.pAtanTaylorTable[0]);
  const s64 fifth = static_cast<u32>(gTables.pAtanTaylorTable[1]);
  const s64 r = u - ((u3 * third) >> kTaylorCoefficientQ) + ((u5 * fifth) >> kTaylorCoefficientQ);
  return r << (kQ55 - kTaylorQ);
}

// atan a for a >= 0 (infinity included) in Q55. The CORDIC starts from (1, a) scaled by
// 2^-e, e the exponent of a: (2^-e, mantissa), so both components fit Q55 with the gain.
s64 AtanQ55(double a) {
  if (a == 0.0) return 0;
  const s32 e = QkMathDoubleExponentGet(a);
  if (e < kTaylorExponentLimit) return AtanTaylor(a);
  const s64 mantissa = static_cast<s64>(QkMathDoubleMantissaGet(a) << (kQ55 - 52));
  const s64 unit = e > kQ55 ? 0 : s64{1} << (kQ55 - e);
  return AtanCordic(unit, mantissa);
}

// The 32-bit vectoring loop shared by both CORDIC entry points.
s32 CordicAngle(s32 x, s32 y, int iterations, int q) {
  if (iterations > kCordicEntries) iterations = kCordicEntries;
  s32 z = 0;
  for (int i = 0; i < iterations; ++i) {
    const s32 t = static_cast<s32>(gTables.pAtanCordicTable[i] >> (kQ55 - q));
    const s32 dx = QkShr(y, i), dy = QkShr(x, i);
    if (y < 0) {
      x = QkWrapSub(x, dx);
      y = QkWrapAdd(y, dy);
      z = QkWrapSub(z, t);
    } else {
      x = QkWrapAdd(x, dx);
      y = QkWrapSub(y, dy);
      z = QkWrapAdd(z, t);
    }
  }
  return z;
}

}  // namespace

int QkMathTrigInit() {
  TQkMathTrigTables& t = gTables;
  t.gTrigInitFlagGlobal = 1;
  double theta = 0.0;
  for (int k = 0; k < kSamples; ++k) {
    t.pSinTable[k] = k == 0 ? 0 : ToQ55(std::sin(theta));
    theta += kSampleStep;
  }
  theta = 0.0;
  for (int k = 0; k < kSamples; ++k) {
    t.pValTable[k] = ToQ55(theta);
    theta += kSampleStep;
  }
  double turn = 0.0;
  for (int j = 0; j < kAngleMultiples; ++j) {
    t.pAngleScaleTable[j] = ToQ55(turn);
    turn += kTwoPi;
  }
  const s64 quarter = ToQ55(kHalfPi);
  t.pQuarterScaleTable[0] = 0;
  for (int k = 1; k < 4; ++k) t.pQuarterScaleTable[k] = t.pQuarterScaleTable[k - 1] + quarter;
  for (int i = 0; i < kCordicEntries; ++i) t.pAtanCordicTable[i] = ToQ55(std::atan(std::pow(2.0, -i)));
  const int odd[3] = {3, 5, 7};
  for (int k = 0; k < 3; ++k) {
    const s64 v = QkMathDouble2Fixed(1.0 / odd[k], kTaylorCoefficientQ, 32);
    t.pAtanTaylorTable[k] = static_cast<s32>(static_cast<u32>(static_cast<u64>(v)));
  }
  return EQkOk;
}

int QkMathTrigIsInitialized() { return gTables.gTrigInitFlagGlobal & 0xFF; }

const TQkMathTrigTables* QkMathTrigTablesGet() { return &gTables; }

s32 QkMathTrigFixedAtanCordic(s32 x, s32 y, int iterations, int q) {
  if (iterations <= 0 || q < 0 || q > 30) return 0;
  const s32 z = CordicAngle(x, y, iterations, q);
  const s32 halfPi = kPiQ29 >> (30 - q);
  if (z > halfPi) return halfPi;
  if (z < -halfPi) return -halfPi;
  return z;
}

s32 QkMathTrigFixedAtan2Cordic(s32 x, s32 y, int iterations, int q) {
  if (q < 0 || q > 29) return 0;
  const s32 z = CordicAngle(x < 0 ? QkWrapNeg(x) : x, y, iterations, q);
  if (x >= 0) return z;
  const s32 pi = kPiQ29 >> (29 - q);
  if (y > 0) return QkWrapSub(pi, z);
  if (y < 0) return QkWrapSub(QkWrapNeg(pi), z);
  // The negative real axis: the loop ran on (|x|, 0), whose angle is about 0; the vector's
  // phase is pi.
  return pi;
}

double QkMathAtan2(double y, double x) {
  if (QkMathAbs(y) < kTinyComponent && QkMathAbs(x) < kTinyComponent) return 0.0;
  return std::atan2(y, x);
}

double QkMathTrigSin(double x) {
  if (!InReducedRange(x)) return std::sin(x);
  const TReduced r = Reduce(x);
  const double v = QkMathFixed2Double(r.v.s, kQ55);
  const bool negative = (r.quadrant >= 2) != (x < 0);
  return negative ? -v : v;
}

double QkMathTrigCos(double x) {
  if (!InReducedRange(x)) return std::cos(x);
  const TReduced r = Reduce(x);
  const double v = QkMathFixed2Double(r.v.c, kQ55);
  return (r.quadrant == 1 || r.quadrant == 2) ? -v : v;
}

double QkMathTrigTan(double x) {
  if (!InReducedRange(x)) return std::tan(x);
  const TReduced r = Reduce(x);
  // tan(t) in quadrants 0 and 2, -cot(t) in 1 and 3, which the mirror turns into -s/c.
  const double v = QkMathFixed2Double(r.v.s, kQ55) / QkMathFixed2Double(r.v.c, kQ55);
  const bool negative = (r.quadrant == 1 || r.quadrant == 3) != (x < 0);
  return negative ? -v : v;
}

double QkMathTrigAtan(double x) {
  if (std::isnan(x)) return std::atan(x);
  const double v = QkMathFixed2Double(AtanQ55(QkMathAbs(x)), kQ55);
  return x < 0 ? -v : v;
}

double QkMathTrigAtan2(double y, double x) {
  if (std::isnan(x) || std::isnan(y)) return std::atan2(y, x);
  if (x == 0.0) {
    if (y == 0.0) return 0.0;
    return y > 0 ? kHalfPi : -kHalfPi;
  }
  const s64 u = AtanQ55(QkMathAbs(y / x));
  const s64 pi = gTables.pQuarterScaleTable[2];
  s64 angle;
  if (x > 0) angle = y > 0 ? u : -u;
  else angle = y > 0 ? pi - u : u - pi;
  return QkMathFixed2Double(angle, kQ55);
}
