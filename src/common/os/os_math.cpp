// 64-bit and floating-point utilities of the OS layer.
#include "common/os/os_math.h"

#include <cmath>

#include "common/result_codes.h"

// Converts and combines 64-bit integers and doubles without shared state; the double conversions
// read the integer as signed, so -1.5 gives -1, stored as 2^64 - 1.
int QkMathDoubleToU64(double v, u64* out) {
  if (out == nullptr) return EQkInvalidArgument;
  // Values outside the signed 64-bit range (and NaN) have no defined conversion: clamp them.
  s64 r;
  // NaN fails the range comparisons and would reach the cast, so it is tested first. The upper
  // literal rounds to 2^63 as a double, so that value is clamped too.
  if (std::isnan(v)) r = 0;
  else if (v >= 9223372036854775807.0) r = INT64_MAX;
  else if (v <= -9223372036854775808.0) r = INT64_MIN;
  else r = static_cast<s64>(v);
  *out = static_cast<u64>(r);
  return EQkOk;
}

int QkMathU64ToDouble(u64 v, double* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = static_cast<double>(static_cast<s64>(v));
  return EQkOk;
}

int QkMathU64Add(u64* accumulator, u64 v) {
  if (accumulator == nullptr) return EQkInvalidArgument;
  *accumulator += v;
  return EQkOk;
}

int QkMathU64Substract(u64* accumulator, u64 v) {
  if (accumulator == nullptr) return EQkInvalidArgument;
  *accumulator -= v;
  return EQkOk;
}

int QkMathU64ToU32(u64 v, u32* low, u32* high) {
  if (low == nullptr || high == nullptr) return EQkInvalidArgument;
  *low = static_cast<u32>(v);
  *high = static_cast<u32>(v >> 32);
  return EQkOk;
}

double QkMathAbs(double v) { return std::fabs(v); }
// The result takes the sign of x: -7 and 3 give -1.
double QkMathMod(double x, double y) { return std::fmod(x, y); }
double QkMathFloor(double v) { return std::floor(v); }
