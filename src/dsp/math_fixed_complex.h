// The 32-bit fixed-point complex kit: products, multiply-accumulate, FIR, AGC and norms on
// TQkFixedComplex, element accessors for 8- and 16-bit complex samples, and multiplication
// by phasors of the 256-entry Q15 table (a ramp by a phase step, or one phasor by angle).
// Products wrap in 32 bits, right shifts are arithmetic, nothing saturates.
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

// Element reader and writer handed to QkMathFixedExponentMult.
using TQkFixedComplexGetter = void (*)(TQkFixedComplex* out, const void* element);
using TQkFixedComplexSetter = void (*)(void* element, const TQkFixedComplex* in);

// Stores both parts; returns c.
TQkFixedComplex* QkMathFixedComplexSet(TQkFixedComplex* c, s32 re, s32 im);
// Copies both parts out.
void QkMathFixedComplexGet(s32* re, s32* im, const TQkFixedComplex* c);
// out[i] = (re[i], im[i]) for i < n.
void QkMathFixedComplexSetArray(TQkFixedComplex* out, const s32* re, const s32* im, int n);
// out = (a * b + 2^(q-1)) >> q per part (32-bit products, no term for q = 0); out may be a
// or b.
void QkMathFixedComplexMult(TQkFixedComplex* out, const TQkFixedComplex* a,
                            const TQkFixedComplex* b, int q);
// acc += QkMathFixedComplexMult(a, b, q), wrapping.
void QkMathFixedComplexMAC(TQkFixedComplex* acc, const TQkFixedComplex* a,
                           const TQkFixedComplex* b, int q);
// Each part of in divided by the real den with QkMathFixedDiv(..., q, 32); the imaginary part
// is skipped once the real part failed. Both parts of out are written (0 where not
// computed); the first failure or 0. -1 for a null pointer (nothing written).
int QkMathFixedComplexDiv(TQkFixedComplex* out, const TQkFixedComplex* in, s32 den, int q);
// *out = (im * im >> s) + (re * re >> s); 0, or -1 for a null pointer.
int QkMathFixedComplexSquareNorm(s32* out, const TQkFixedComplex* c, int s);
// *out = magnitude estimate from the larger part M and the smaller m: 7 (M >> 3) + (m >> 1)
// when M < 3m, else M + (m >> 3); 0, or -1 for a null pointer.
int QkMathFixedComplexNorm(s32* out, const TQkFixedComplex* c);
// Power-of-two normalisation so that the largest |re| or |im| keeps h significant bits
// (shift CLZ(largest) + h - 32, left when positive); out may be in. 0; -1 for a null pointer
// when n > 0.
int QkMathFixedComplexAGC(TQkFixedComplex* out, const TQkFixedComplex* in, int n, int h);
// Valid-part convolution: out[i] = sum_k in[i + m - 1 - k] * taps[k] (full 32-bit products,
// wrapping), each part >> s, for i = 0..n-m; *count = n - m + 1. -1 when n < m or m < 1 (logged
// "ak9", "ak8"), s < 0 ("ak7") or a pointer is null. out must not overlap in.
int QkMathFixedComplexFIR(TQkFixedComplex* out, s32* count, const TQkFixedComplex* in, int n,
                          const TQkFixedComplex* taps, int m, int s);
// Logs "aka" with re at level 5 when im is 0.
void QkMathFixedComplexPrint(const TQkFixedComplex* c);

// Accessors: sign-extending readers and low-bits writers of TQkComplexS8 / TQkComplexS16.
void QkMathFixedComplexS8Get(TQkFixedComplex* c, const void* element);
void QkMathFixedComplexS8Set(void* element, const TQkFixedComplex* c);
void QkMathFixedComplexS16Get(TQkFixedComplex* c, const void* element);
void QkMathFixedComplexS16Set(void* element, const TQkFixedComplex* c);

// Phasor ramp: out[i] = in[i] * table[k_i] (Q15 products), k_0 = 0, k advancing by the table
// step t = round(step * 256 / 2^b) modulo 256; step is the phase advance per sample as a
// fraction of a turn in Q(b), the phasor turns counter-clockwise.
// 0 with *stepOut = t << (b - 8) (the advance applied, in Q(b)); -1 ("ak6") for step outside
// 0..2^b or b outside 0..30; -3 ("ak5") for t above 256; for b < 8 every output is written,
// then -1 ("ak4") and *stepOut is not written. -1 for a null pointer.
int QkMathFixedComplexExponentMult(TQkFixedComplex* out, s32* stepOut, const TQkFixedComplex* in,
                                   int n, s32 step, int b);
// The same ramp over any element format: element i is read with get from src + i * srcStride
// bytes and written with set to dst + i * dstStride bytes; codes as above, lines "ak3",
// "ak2", "ak1".
int QkMathFixedExponentMult(void* dst, s32* stepOut, const void* src, TQkFixedComplexGetter get,
                            TQkFixedComplexSetter set, int srcStride, int dstStride, int n,
                            s32 step, int b);
// out[i] = in[i] * the table phasor nearest to angle (radians in Q(b), b <= 12): key =
// round(angle * 256 / (2 pi)), 256 wrapping to 0. 0; -1 ("ajZ"/"ajY", "ajS") for b outside
// 0..12 or an angle outside [0, 2 pi]; -3 ("ajX"/"ajR", "ajS") for a key outside the table;
// -1 for a null pointer.
int QkMathFixedExponentConstMult(TQkFixedComplex* out, const TQkFixedComplex* in, int n,
                                 s32 angle, int b);
