// Kernels of the software snap-compression model: unpack a raw 1-bit stream, fold milliseconds
// with a carrier rotation, multiply by a phasor, correlate with a code replica and reduce to a
// few bits, plus grouped correlators that keep two 8-bit lanes in one 16-bit word. Leaf
// routines on caller buffers: no allocation, no state, no argument checks (each size
// precondition is stated here and asserted in debug builds).
//
// Raw 1-bit stream: one bit per part, parts I, Q, I, Q ...; bytes taken in the order 1, 0, 3,
// 2 of each 32-bit word (the second byte of each halfword first), bits of a byte least
// significant first; 256 bytes per millisecond. Bit 0 stands for +2^shift, 1 for -2^shift.
// Packed pair word: one complex sample as Q*256 + I (low byte lane I, high byte lane Q).
// Code bit words: bits 0..15 the code of 16 samples (bit k for sample k, 1 = +1, 0 = -1),
// bits 16..31 a correction added to the accumulator after those 16 samples.
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

// One value per stream bit, +2^shift for 0 and -2^shift for 1; one 32-bit word (16 complex
// samples, 32 values) per step for max(1, samples / 16) steps. out holds 2 * samples values.
void Unpack_nByte_1bit_To_16bit(const u32* bits, s16* out, int samples, int shift);
// The same writing the bit values 0 and 1 themselves.
void Unpack_nByte_1bit_To_16bitU(const u32* bits, s16* out, int samples, int shift);
// 256 halfwords (bits 8..15 first, then 0..7) into 4096 values of +32 (bit 0) or -32 (bit 1).
void Unpack1Bit_asm(const u16 in[256], s16 out[4096]);

// Folds x[1024..2047] onto x[0..1023] rotated by the Q8 phasor (c, s) = (p[0], p[1]):
// x[k].I += (c yI - s yQ) >> 8, x[k].Q += (c yQ + s yI) >> 8 (32-bit wrap, 16-bit results).
void sum_2msec_into_1msec(TQkComplexS16 x[2048], const s32 p[2]);
// The same with the phasor packed as cos | sin << 16 (16-bit parts), two samples per step.
void sum_2msec_into_1msec2(TQkComplexS16 x[2048], u32 phasor);

// x = (xI wI - xQ wQ, xI wQ + xQ wI), low 16 bits; count a non-zero multiple of 4.
void MultVec_S16xS8_n(TQkComplexS16* x, const TQkComplexS8* w, int count);
// out[0] = sum x.I * code, out[1] = sum x.Q * code over 1024 samples (32-bit wrap).
void Mult_and_Integrate(int ignored, const s16 code[1024], s32 out[2], const TQkComplexS16 x[1024]);
// The same with the code as bits (low eight bits of each of 128 halfwords: bit k of halfword j
// is sample 8j + k; 1 adds, 0 subtracts) and the parts read as unsigned 16-bit values.
void Mult_and_Integrate1023(int ignored, const u16 code[128], s32 out[2], const TQkComplexS16 x[1024]);
// Each part shifted right by 10 in place (-32..31 from the 16-bit range).
void quantizeTo4Bit(TQkComplexS16 x[1024], int ignored);

// Grouped correlation over 1024 packed pair words: per group a 16-bit accumulator from 0x8080
// adds (code bit 1) or subtracts (0) each word, plus the correction half after every 16
// samples; its lanes L, H give v = (0x80 - L, 0x80 - H), multiplied by the group phasor
// (cos, sin) and added, shifted right by 2 (groups of 32) or 1 (groups of 16), to the sums;
// out[0] = imaginary sum, out[1] = real sum.
void Mult_and_IntegrateGroups32(const u16 x[1024], const u32 code[64], s32 out[2], const s16 phasors[32][2]);
void Mult_and_IntegrateGroups16(const u16 x[1024], const u32 code[64], s32 out[2], const s16 phasors[64][2]);

// Five milliseconds of the raw 1-bit stream, 256 bytes apart: for sample j the five I bits
// (millisecond 0 weighted 16 down to millisecond 4 weighted 1) index table for its low half
// and the five Q bits for its high half; the 16-bit sum of the two halves is stored as two
// bytes, each shifted right by 3 (arithmetic): out[2j] from the low byte, out[2j+1] from the
// high byte. 1024 samples.
void unpackSum_Nmsec_into_1msec_by_Table(const u8* raw, const u32 table[32], s8 out[2048]);

// Two bits per input word: bit 2k when the low 16 bits, read unsigned, exceed 4096, bit 2k+1
// when the high 16 bits are negative; eight words per output halfword.
void pack_Cacode(const s32 in[512], u16 out[64]);
