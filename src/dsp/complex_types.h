// Fixed-point complex records shared by the signal-processing kernels.
// TQkFixedComplex: 32-bit parts in the caller's Q format; TQkComplexS8: the element of 8-bit
// sample strips and phasor ramps; TQkComplexS16: the interleaved 16-bit sample of every snap
// row and correlation vector (real part first in each).
#pragma once
#include "common/types.h"

struct TQkFixedComplex {
  s32 re;
  s32 im;
  friend bool operator==(const TQkFixedComplex&, const TQkFixedComplex&) = default;
};
static_assert(sizeof(TQkFixedComplex) == 8);

struct TQkComplexS8 {
  s8 I;  // real part
  s8 Q;  // imaginary part
  friend bool operator==(const TQkComplexS8&, const TQkComplexS8&) = default;
};
static_assert(sizeof(TQkComplexS8) == 2);

struct TQkComplexS16 {
  s16 I;
  s16 Q;
  friend bool operator==(const TQkComplexS16&, const TQkComplexS16&) = default;
};
static_assert(sizeof(TQkComplexS16) == 4);
