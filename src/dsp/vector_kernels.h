// Complex vector kernels of the acquisition and tracking searches: products of 16-bit complex
// vectors, powers and magnitudes of FFT outputs, magnitude accumulation over milliseconds,
// maxima, block scaling between 16 and 32 bits, transposes. Leaf routines on caller buffers;
// sizes are the caller's (preconditions stated here, asserted in debug builds).
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

// x = ((xI yI - xQ yQ) >> s, (xI yQ + xQ yI) >> s), s = *shift, logical shifts, low 16 bits;
// count taken as 16 bits; nothing for count <= 0.
void CmplxMult_16Bitx16Bit_result_16Bit(TQkComplexS16* x, const TQkComplexS16* y, s16 count, const int* shift);
// out = x * y >> (ctrl & 0xFF) for ctrl >> 8 samples (at least one).
void CmplxMult_16Bitx16Bit_result_16BitSA(const TQkComplexS16* x, const TQkComplexS16* y, TQkComplexS16* out,
                                          u32 ctrl);
// x = ((xI yI - xQ yQ) >> 9, sat32(xI yQ + xQ yI) >> 9); count / 4 steps of four samples.
int CmplxMult_16Bitx16Bit_result_16Bit_neon(TQkComplexS16* x, const TQkComplexS16* y, int count);
// x = x * y >> shift (arithmetic), two samples per step: an odd count processes one more.
void CmplxMultWithShiftS16A(TQkComplexS16* x, const TQkComplexS16* y, int count, int shift);
// x = x * y >> shift one sample at a time; nothing for count <= 0.
void CmplxMultWithShiftS16(TQkComplexS16* x, const TQkComplexS16* y, int count, int shift);

// out[k] = (I^2 + Q^2) >> 2(q - 16) of row[count + k]; count even, >= 2; out may be row.
void AbsoluteOfFftRow(const TQkComplexS16* row, s32* out, int count, int q);
// rows[(k + 2) count + i] += rows[i]; count a multiple of 4.
void SumRowOfAbs(s32* rows, int count, int k);
// Adds (max(|I|,|Q|) + 3/8 min) >> shift (32000 for magnitudes of 32768 or more, before the
// shift) to 16-bit accumulators with wrap; a = shift | sampleOffset << 16 (16-bit values),
// b = count | startByte << 16. Two accumulators per 32-bit add: the carry of the first enters
// the second.
void AddCol_16UtilASM(u16* acc, const TQkComplexS16* iq, u32 a, u32 b);
// The same without the 16-bit wrap of the sample offset.
void AddCol_16UtilODDASM(u16* acc, const TQkComplexS16* iq, u32 a, u32 b);
// acc[start + i] += v(iq[offset + i]) >> shift for i < count (16-bit wrap), with v = max + 3/8 min
// (3/8 term truncated), and 32000 for a part of -32768 or a magnitude whose 16-bit value is
// negative. a = shift | offset << 16 (samples), b = count | start << 16 (accumulators).
void AddCol_16UtilAsmOddCase(u16* acc, const TQkComplexS16* iq, u32 a, u32 b);
// acc[k] = sat16(acc[k] + (sat16(sat16(8 max) + 3 min) >> 3)), 1024 samples.
void AddCol_16Util1024_neon(s16 acc[1024], const TQkComplexS16 iq[1024]);
// Largest I^2 + Q^2 and its index (a later equal value wins); count <= 0 gives 0 and 0;
// count below 16384.
void find_max_abs_c(const TQkComplexS16* v, s32* maxPower, s16* index, int count);
// Running maximum of v XOR sign from start over 8 * max(1, ceil(count / 4)) values.
void FindMaxAbsValOf32arr(const s32* v, s32* max, int count, s32 start);

// out part = in part >> shift (capped at 31), 4 * max(1, ceil(count / 2)) samples; out may be in.
void ScaleDownto16(TQkComplexS16* out, const s32 (*in)[2], int count, int shift);
// out = in << shift (0 for shift >= 32), 8 * max(1, ceil(count / 4)) values.
void ScaleUPto32(const s32* in, s32* out, int count, int shift);
// In-place transpose of the n x n block (rows 2^log2Stride samples apart), each element shifted
// left by shift as one 32-bit word (Q above I).
void MatrixTransposeS16InPlaceA(TQkComplexS16* m, int n, int shift, int log2Stride);
void MatrixTransposeS16CopyA(const u32* in, u32* out, int cols, int rows);
void ClearDatabuff2048byte_neon(void* buffer);
// Data-bit wipe of count pairs: byte -1 inverts both values, 0 zeroes them, others keep them.
void Mult_by_Data_BitsUtil(const u32* bits, s32* data, int count);
void AbsValueAsm(s32* out, int I, int Q);
void MemCopyLocal(u32* dst, const u32* src, int count);
