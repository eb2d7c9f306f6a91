// Trigonometry of the numerics kit: vectoring CORDIC arctangents in Q(q) for the phase of
// fixed-point correlations, the guarded double atan2 of the navigation, and a double sine,
// cosine, tangent and arctangent family evaluated in 64-bit Q55 from tables.
// Q55: a signed 64-bit value holding x * 2^55 (range about +-256).
#pragma once
#include "common/types.h"

// The trigonometry tables in their layout order, built once by QkMathTrigInit.
struct TQkMathTrigTables {
  s64 pAtanCordicTable[40];    // atan(2^-i), Q55
  s32 pAtanTaylorTable[3];     // 1/3, 1/5, 1/7 in Q33, low words
  s32 gTrigInitFlagGlobal;     // 1 once QkMathTrigInit ran (the low byte is read)
  s64 pAngleScaleTable[41];    // j * 2 pi, Q55
  s64 pQuarterScaleTable[4];   // k * pi/2, Q55 (sums of the Q55 pi/2)
  s64 pValTable[64];           // sample angles k * (pi/2)/63 (accumulated), Q55
  s64 pSinTable[64];           // sin of the sample angles, Q55; cos of angle k is entry 63 - k
};

// Raises the initialised flag and builds the Q55 tables; returns 0.
int QkMathTrigInit();
// Non-zero once QkMathTrigInit has run.
int QkMathTrigIsInitialized();
// Read-only view of the tables (for checks).
const TQkMathTrigTables* QkMathTrigTablesGet();

// atan(y / x) for x > 0 by vectoring CORDIC with the given iterations (capped at 40), in
// radians in Q(q), clamped to +-pi/2 in Q(q). 0 when iterations <= 0 or q is outside 0..30.
// |x| and |y| must stay well below 2^30 (x grows by about 1.647).
s32 QkMathTrigFixedAtanCordic(s32 x, s32 y, int iterations, int q);
// Angle of (x, y) over the full circle in radians in Q(q), in (-pi, pi]: the CORDIC runs on
// (|x|, y); for x < 0 the result is pi - z (y > 0), -pi - z (y < 0) or pi on the negative
// real axis (y = 0). 0 when q is outside 0..29.
s32 QkMathTrigFixedAtan2Cordic(s32 x, s32 y, int iterations, int q);
// 0.0 when both |y| and |x| are below 1e-9, otherwise the C library atan2(y, x).
double QkMathAtan2(double y, double x);

// Double family in Q55 (radians in, values out). Arguments beyond 40 * 2 pi, infinities and
// NaN go to the C library.
double QkMathTrigSin(double x);
double QkMathTrigCos(double x);
double QkMathTrigTan(double x);
double QkMathTrigAtan(double x);
// atan2(y, x) from atan(|y / x|) and the signs; +-pi/2 for x = 0 and y != 0, 0 for (0, 0);
// x < 0 with y = 0 gives -pi.
double QkMathTrigAtan2(double y, double x);
