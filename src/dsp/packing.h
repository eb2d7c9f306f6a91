// Storage formats of snap samples and the conversions between them: raw 1-bit and 2-bit
// complex samples (1024 per millisecond), the 4-bit packed complex matrix of the acquisition
// searches (one byte per sample, low nibble I, high nibble Q, 1024-byte rows) and 8-bit
// tracking range gates. Leaf routines on caller buffers: no allocation, no state; the callers
// own every size (each precondition is stated at the function and asserted in debug builds).
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

// ---- raw samples ----------------------------------------------------------------------------
// 1-bit: bit 2j of a little-endian word is I and 2j+1 is Q of sample j; 0 = +16384, 1 = -16384.
// 2-bit: bits 4j, 4j+1 = I (lower = magnitude, upper = sign), 4j+2, 4j+3 = Q; the value is
// (3 - 2u) * 8192 with u = 2 upper + lower.

// Unpacks raw row `row` (2*count bytes from byte 2*count*row) of 1-bit samples into 8*count
// samples. out holds 8*count samples.
void unpack_rows_1BitIII(const u8* packed, TQkComplexS16* out, int row, int count);
// The same for 2-bit samples: 4*count samples.
void unpack_rows_2BitIII(const u8* packed, TQkComplexS16* out, int row, int count);
// Older 1-bit unpacker: one bit per byte (bit 0 of byte 2j is I, of byte 2j+1 Q), count samples.
void unpack_rows_1BitII(const u8* packed, TQkComplexS16* out, int count);
// quarter words from packed + start, step words apart; lut[byte] holds two complex samples:
// lut[low byte] gives samples k and k + quarter, lut[high byte] k + 2q and k + 3q.
// out holds 4*quarter samples; quarter < 16384.
void unpack_rows(const u16* packed, TQkComplexS16* out, int start, int quarter, int step,
                 const s16 lut[256][4]);
// Corner turn for 1-bit rows: gathers sample k of eight halfwords S apart into plane k.
// out (2P bytes) must be zeroed first. Returns in advanced past the P rows read.
const u16* ReshapeMtrixUtilI(const u16* in, u16* out, int P, int S);
// Corner turn for 2-bit rows: sample k of four halfwords S apart into plane k; out (2P bytes)
// zeroed first. Returns in advanced past the P rows read.
const u16* ReshapeMtrixUtilI_2bit(const u16* in, u16* out, int P, int S);

// ---- 4-bit packed matrix ------------------------------------------------------------------
// One part packed: (part + bias) >> shift saturated to -8..7.
u8 QkPack4(TQkComplexS16 sample, int bias, int shift);
// Sample k of in goes to matrix[1024*k] for k = first..end-1.
void PackRow16bit_To_4bitUtil(const TQkComplexS16* in, u8* matrix, int bias, int shift, s16 first, s16 end);
void PackRow16bit_To_4bitUtilAsm(const TQkComplexS16* in, u8* matrix, int bias, int shift, s16 first, s16 end);
// Adds the packed byte of in[k] into matrix[8*k + column] (8-bit wrap; destination zeroed by the
// caller). bias taken as u16, shift as 4 bits, column as 8 bits, first/end as 16 bits;
// end - first a multiple of 4.
void PackRow16bit_To_4bitUtilIIT(const TQkComplexS16* in, u8* matrix, int bias, int shift, int first,
                                 int end, int column);
// Copies 8-byte element k to the start of 1024-byte row k, k = first..end-1.
void PackRow16bitExpandUtil(const u8 (*in)[8], u8* matrix, int first, int end);
// Packs 1024 samples into row index of the 4-bit matrix with the rounding bias 2^(shift-1);
// returns in + 1024.
const TQkComplexS16* PackCol16To4(const TQkComplexS16* in, u8* matrix, int index, int shift);
const TQkComplexS16* SIMD_PackCol16(const TQkComplexS16* in, u8* matrix, int index, int shift);
// Row `column` (1024 bytes) to 1024 samples: sign-extended nibbles << shift (16-bit wrap).
void UnpackCol4To16(const u8* matrix, TQkComplexS16* out, int column, int shift);
void UnpackCol4To16_CFixA(const u8* matrix, TQkComplexS16* out, int column, int shift);
void SIMD_UnpackCol16(const u8* matrix, TQkComplexS16* out, int column, int shift);
// Row `column` to 1024 samples with the fixed scale 2^11.
void SIMD_UnpackCol4To16_neon_asm(const u8* matrix, TQkComplexS16* out, int column);
// Unpacks row `column` (scale 2^11) and rotates it: out[t] = u[(t - m) mod 1024], t = 0..1023.
// Writes only the 1024 output samples, for any m.
void SIMD_UnpackCol16_neon(const u8* matrix, TQkComplexS16* out, int column, int ignored, s16 m);
// Bytes matrix[offset + i] unpacked into out[start..end-1] with the nibble rules and a left
// shift; offsetShift = byte offset (bits 0..23) | shift << 24, range = start | end << 16.
// At least one sample.
void UnpackColWithMigration16UtilASM(const u8* matrix, TQkComplexS16* out, u32 offsetShift, u32 range);
// Copies a 1024-sample vector into (parts x 8) or out of row index of a 4096-byte-row matrix.
void PackCol16To16(const TQkComplexS16* in, TQkComplexS16* matrix, int index);
void UnpackCol16To16(const TQkComplexS16* matrix, TQkComplexS16* out, int index);

// ---- older forms nothing in the engine calls ------------------------------------------------
// Reads four halfwords `stride` apart and scatters their eight 1-bit samples over eight
// output rows of rowLength samples: sample j of halfword r goes to out[j * rowLength + r].
void unpack_rows_1BitU(const u16* in, TQkComplexS16* out, int stride, int rowLength);
// 1-bit corner turn that expands each 2-bit field to a halfword (I bit to bit 0, Q bit to
// bit 8): field k of in[i * S] goes to halfword i of plane k (planes of P halfwords, in field
// order). Returns in advanced past the P rows read.
const u16* ReshapeMtrixUtil(const u16* in, u16* out, int P, int S);
// Body of PackRow16bit_To_4bitUtilAsm: groups of four samples from first to end
// (end - first a multiple of 4).
void PackRow16bit_To_4bitAsmUtil(const TQkComplexS16* in, u8* matrix, int bias, int shift, int first, int end);
// The packed byte of one sample (the rules of the 4-bit matrix).
u8 Pack16bit_to_4bit_routine(TQkComplexS16 sample, int bias, int shift);
// Sample k of eight 1024-sample vectors (in, in + 1024, ..) into the bytes of the 32-bit words
// 1024*k (vectors 0..3, vector v in byte v) and 1024*k + 1 (vectors 4..7) of out, k = first..end-1.
void PackRow16bit_To_4bitUtilII(const TQkComplexS16* in, u32* out, int bias, int shift, int first, int end);
// Combines byte i of four 1024-byte rows into one 32-bit word (row r in byte r), stored at the
// start of 1024-byte row i of out, i = 0..count-1.
void pack_rows_4bitsPartialU(const u8* rows, u8* out, int count);
// PackRow16bitExpandUtil reading its elements from element `inStart` on and writing rows from
// `first` on: element inStart + (k - first) to row k, k = first..end-1.
void PackRow16bitExpandUtilAsm(const u8 (*in)[8], u8* matrix, int inStart, int first, int end);

// ---- 8-bit range gates ----------------------------------------------------------------------
// a: n = bits 0..7 (gates), total = bits 8..15 (samples out must hold), threshold = bits 16..23;
// b: offset = signed bits 0..15, stride = bits 16..31 (bytes). out[k] = (second byte, first byte)
// * 64 from gates + stride*(offset + k); samples n..total-1 are zeroed. n and total are clamped
// to 128, the most out can hold. Returns the gates whose |I| or |Q| exceeds the threshold.
int UnpackSVWithHysteresisCountUtil(const s8* gates, TQkComplexS16* out, u32 a, u32 b);
// Older form: the same unpack with a signed-byte test (a byte above the threshold or, read
// unsigned, below 256 - threshold when negative); the count goes to the first halfword of the
// gate buffer (little-endian) and the buffer pointer is returned.
s8* UnpackSVWithHysteresisCountUtilasmOLD(s8* gates, TQkComplexS16* out, u32 a, u32 b);
