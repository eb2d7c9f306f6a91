// Doubles and 64-bit fixed point through the IEEE-754 fields, a few double helpers, and the
// software single-precision routines over float bit patterns.
// IEEE 754-2008 binary64 (1 sign, 11 exponent, 52 stored mantissa bits) and binary32.
#pragma once
#include "common/types.h"

// x * 2^q truncated toward zero, from the 53-bit mantissa shifted by q + exponent - 52 in
// 64 bits, negated for x < 0; no rounding, no saturation; width is not used. Denormals are
// taken exactly. NaN, infinity or a magnitude that needs more than 63 bits give 0 (and
// trip a debug assertion: callers never pass them).
s64 QkMathDouble2Fixed(double x, int q, int width);
// out[i] = low word of QkMathDouble2Fixed(x[i], q, 32); -1 for a null pointer, else 0.
int QkMathDouble2FixedArray(s32* out, const double* x, int n, int q);
// v / 2^q built in the IEEE fields: the top 53 significant bits of |v| are kept (the rest
// dropped, toward zero). 0 gives 0.0. Results outside the normal exponent range come out as
// the same truncated value scaled by the C library (denormal, 0 or infinity).
double QkMathFixed2Double(s64 v, int q);
// The 53-bit mantissa with the hidden bit set.
u64 QkMathDoubleMantissaGet(double x);
// The unbiased exponent (biased exponent - 1023).
s32 QkMathDoubleExponentGet(double x);
// x with its sign bit inverted.
double QkMathDoubleNegate(double x);
// floor(x + 0.5).
double QkMathDoubleRound(double x);
// log(x) / 0.69314718055995.
double QkMathFloatLog2(double x);
// C library log10(x).
double QkMathDoubleLog10(double x);
// Square root of a positive normal x from its mantissa and exponent fields (Newton steps on
// the reciprocal root in Q30); other operands (zero, denormal, negative, infinity, NaN) go to
// the C library.
double QkMathDoubleSqrt(double x);
// *out = median of v[0..n): a sorted copy's middle value, or the mean of the two middle
// values for even n; 0.0 for n = 0. -1 for a null pointer or n outside 0..150, else 0.
int QkMathDoubleMedian(double* out, const double* v, int n);

// ---- software single precision over u32 bit patterns ---------------------------------

// *out = a + b; -1 for a null out, else 0.
int QkMathFloatAdd(float* out, float a, float b);
// *out = a * b from the 24-bit mantissas, truncated; 0 when either word is 0. Operands with
// a zero, denormal, infinite or NaN exponent field go to the hardware multiply; a result
// exponent below the normal range gives signed zero, above it infinity. -1 for a null out.
int QkMathMul_F(u32* out, u32 a, u32 b);
// *out = a / b from a reciprocal seed and two Newton corrections of the quotient mantissa;
// special operands and range limits as QkMathMul_F. -1 for a null out, else 0.
int QkMathDiv_F(u32* out, u32 a, u32 b);
