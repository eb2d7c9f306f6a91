// The 1024-point float inverse transform on split parts and the correlation kernels built on it.
//
// A radix-4 Stockham transform (natural order in and out, no bit reversal) on separate real and
// imaginary arrays, AVX2 and FMA, chosen at run time; it serves the platform path of the
// acquisition's correlations, whose rounding is the float transform's (the 1/N scaling, the
// natural order and the 16-bit range are what the callers rely on).
#pragma once

#include "common/types.h"
#include "dsp/complex_types.h"

// 1 where the split transform runs: the processor has AVX2 and FMA, the wide paths and the
// platform transform are selected (QkDspWideActive, QkFftPlatformActive).
int QkFftSplitActive();
// Selects the split transform (use != 0, the default) or the platform one, so tests and
// benchmarks can run both in one process; returns the previous choice.
int QkFftSplitSelect(int use);

// Selects the 16-lane (AVX-512) form of the split transform where the processor has it (use != 0,
// the default) or the 8-lane one (bit for bit the same results); returns the previous choice.
// Active: 1 where the processor has it and it is selected.
int QkFftSplit512Select(int use);
int QkFftSplit512Active();
// Selects, for the correlations (whose outputs are narrowed to 16 bits), the 8-lane transform
// without its multiplications by the unit twiddle (use != 0, the default: the same narrowed
// outputs bit for bit) or with them; returns the previous choice.
int QkFftSplitNarrowedSelect(int use);

// out = sum in[n] exp(+j 2 pi n k / 1024), unscaled. re/im (the input) are overwritten; all four
// arrays hold 1024 floats on 32-byte boundaries. EQkNotSupported (nothing written) where the
// processor lacks AVX2/FMA, EQkInvalidArgument for a null or unaligned array; else 0.
int QkIfftSplit1024(float* re, float* im, float* outRe, float* outIm);

// corr = IFFT(x)/1024 rounded half away from zero and saturated to 16 bits, where
// x[k] = nibble sample (k - m) mod 1024 of the packed column `row` times code[k] (the product's
// low 16 bits), as UnpackMultIFFT_1024 defines it. EQkNotSupported where the split transform is
// not active (nothing written), else 0.
int QkCorrelateSplit1024(const u8* row, s16 m, const TQkComplexS16* code, TQkComplexS16* corr);

// The same correlation with its magnitudes summed into acc in one pass, output k adding into
// acc[(k + u) mod 1024]: with u = 0 and shift = 0 the magnitude of AddCol_16Util1024_neon
// (sat16(sat16(8 max) + 3 min) >> 3), else max + (3 min >> 3) (32000 for a part of -32768 or
// a value of 32768 and more) shifted right by `shift`; every sum saturates at the 16-bit
// limits. EQkNotSupported where the split transform is not active (nothing written), else 0.
int QkCorrelateAddSplit1024(const u8* row, s16 m, const TQkComplexS16* code, s16* acc, int u, int shift);
