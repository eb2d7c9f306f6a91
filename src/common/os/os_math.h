// 64-bit and floating-point utilities of the OS layer.
#pragma once
#include "common/types.h"

int QkMathDoubleToU64(double v, u64* out);  // signed, truncated toward zero; -1 for null
int QkMathU64ToDouble(u64 v, double* out);  // v taken as signed 64-bit; -1 for null
int QkMathU64Add(u64* accumulator, u64 v);  // modulo 2^64
int QkMathU64Substract(u64* accumulator, u64 v);
int QkMathU64ToU32(u64 v, u32* low, u32* high);
double QkMathAbs(double v);
double QkMathMod(double x, double y);
double QkMathFloor(double v);
