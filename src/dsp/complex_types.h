// Fixed-point complex records shared by the signal-processing kernels.
// TQkFixedComplex: 32-bit parts in the caller's Q format; TQkComplexS8: the element of 8-bit
// sample strips and phasor ramps; TQkComplexS16: the interleaved 16-bit sample of every snap
// row and correlation vector (real part first in each).
#pragma once
#include "common/types.h"

struct TQkFixedComplex {
  s32 re;
  s32 im;
};
static_assert(sizeof(TQkFixedComplex) == 8);

struct TQkComplexS8 {
  s8 I;  // real part
  s8 Q;  // imaginary part
};
static_assert(sizeof(TQkComplexS8) == 2);

struct TQkComplexS16 {
  s16 I;
  s16 Q;
};
static_assert(sizeof(TQkComplexS16) == 4);
