// Radix-2 complex FFT of doubles, kept beside the matrix algebra for the navigation's
// off-line analyses (not called by the engine). Complex values are interleaved re, im.
#pragma once
#include "common/types.h"

// In place over n complex values (n given as a double, a power of two): bit-reversal
// reordering, then butterfly passes whose twiddle angle is -sign x 2 pi / span, the twiddles
// advanced by the half-angle sine recurrence. sign = +1 is the forward transform
// X[k] = sum x[t] e^(-2 pi i k t / n). Anything but a power of two from 1 to 2^30, or a null
// data, does nothing.
void fourD(double* data, double n, int sign);
// out = forward transform of the 2^p complex values of in, divided by 2^p. The work copy
// lives in a heap block (tag "SP", owner "FFT"). 1; -1 for a null pointer, p outside 0..24
// or a failed allocation. in and out may be the same array.
int FFTD(const double* in, double* out, int p);
// out = inverse transform (sign -1) of in, not scaled, so IFFTD(FFTD(x)) = x. 1 or -1 as FFTD.
int IFFTD(const double* in, double* out, int p);
