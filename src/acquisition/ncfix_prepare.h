// Front end of the non-coherent FFT acquisition: turns a raw snap (1024 complex samples per
// ms, 1 or 2 bits per component) 16 ms at a time into the packed time-frequency matrix of the
// work area (a 16-point FFT across the 16 ms of every sample position, then per column a
// de-rotation by the bin's 62.5-Hz frequency and a 1024-point FFT), and provides the code
// replica (C/A code resampled to 1024 samples through a 15-tap filter), the de-rotation
// phasor tables and the split of a Doppler into whole kHz and 62.5-Hz sub-bins.
//
// Raw words are little-endian 16-bit; the high byte holds the earlier samples, and inside a
// byte the earlier sample sits in the low bits. One bit per component: bit 2k I, 2k+1 Q of the
// byte's sample k, 0 -> +3, 1 -> -3. Two bits: one nibble per sample, bits 0..1 the I code v,
// bits 2..3 the Q code v, value 3 - 2v.
#pragma once
#include "acquisition/ncfix_work.h"
#include "common/gps_constants.h"
#include "common/types.h"
#include "dsp/complex_types.h"

inline constexpr float kNcfixCarrierHz = kQkL1HzF;

// Byte offset of the 16-bit word holding sample position s (0..1023) of millisecond m (0..15)
// of row r, for one (bits 1) or two bits per component.
constexpr u32 NcfixRawWordOffset(int bits, int r, int m, int s) {
  return bits == 1 ? ((static_cast<u32>(s) + 16384u * r) / 4u & ~1u) + 256u * m
                   : ((static_cast<u32>(s) + 16384u * r) / 2u & ~1u) + 512u * m;
}

// The I and Q levels (+-3, +-1) of sample position s of the millisecond that starts at ms.
void NcfixRawSample(int bits, const u8* ms, int s, int* i, int* q);

// Row FFT of `rows` consecutive 16-ms rows starting at raw: columns 0 .. 16 rows - 1 of the
// work area's matrix; estimates the row quantisation shift when it is undetermined.
void RowFFT16(int rows, const u8* raw, TQkNcfixWork* work);       // one bit per component
void RowFFT16_2Bit(int rows, const u8* raw, TQkNcfixWork* work);  // two bits per component

// The row store: packed 16-ms rows of a snap kept at the tail of a work pad (past the bytes a
// manager carves), so that every chunked search of the same samples (the passes of one manager
// and later manager calls on the same pad: plain, aided, the unaided plain path) packs each
// row once. A row depends only on its raw bytes and the sample format; a slot is trusted only
// when the hash of the row's samples and the hash of the slot's own bytes both match what was
// stored with it, so another snap, another format or a pad that other jobs wrote over is simply
// packed again.
inline constexpr int kNcfixRowStoreSlots = 64;                        // 1024 ms of rows
inline constexpr u32 kNcfixRowRaw2Bit = 8192;                          // raw bytes of a 2-bit row
inline constexpr u32 kNcfixRowBytes = kNcfixBins * kNcfixColumnBytes;  // one packed row
struct TQkNcfixRowSlot {
  u64 rawHash;
  u64 packedHash;
  u32 format;  // bits per component of the samples, 0 for an empty slot
  u32 spare;
};
struct TQkNcfixRowStoreHeader {
  u64 magic;
  u32 hits;    // rows taken from the store since the header was laid out
  u32 stores;  // rows packed into it
  TQkNcfixRowSlot slots[kNcfixRowStoreSlots];
};
struct TQkNcfixRowStore {
  TQkNcfixRowStoreHeader* header;  // at the very end of the pad
  int capacity;                    // slots that fit (row c uses slot c mod capacity)
};
// Pad bytes past the managers' own that keep `rows` rows (at most kNcfixRowStoreSlots).
u32 NcfixRowStoreBytes(int rows);
// The store in the tail of pad beyond its first `used` bytes: capacity 0 (no store) when not
// even one row fits. A header that is not laid out yet (or was overwritten) is laid out empty.
TQkNcfixRowStore NcfixRowStoreAt(u8* pad, u32 padSize, u32 used);
// Packs row c of the snap that starts at raw (bits per component 1 or 2) into the first 16
// columns of the work area's matrix: taken from the store when it holds the same samples,
// else built (row and column FFT, their shifts estimated afresh) and kept in the store.
// store may be null.
void NcfixPackRow(int bits, int c, const u8* raw, TQkNcfixWork* work, const TQkNcfixRowStore* store);

// Column FFT of the 16 rows columns just written; estimates the column quantisation shift
// when undetermined; afterwards frequency indices -2..+2 of every column are zero.
void PrepareFFT1KForAllSVs(int rows, TQkNcfixWork* work);

// The 16 tables k = 0..15 of exp(-j 2 pi k 62.5 (n + 2) / 1.024 MHz), n = 0..1023, Q6.
void PrepareExpNCFix(TQkComplexS8 tables[kNcfixBins][kNcfixSamples]);

// Doppler (Hz) corrected by the oscillator drift (ppm) into whole kHz K (floor) and the
// sub-bin 1..17 of the remainder in 62.5-Hz steps.
void DopplerFreq2Rational(float carrier, float drift, int doppler, int* kHz, int* subBin);

// Code replica: count samples of the 1023 chips (+-1) at 1024 samples per ms, filtered at 16
// phases per chip; offset in samples. A chip index outside the code ends it with a log line.
void shape_code_2048_R_ina(const s16* chips, int count, s16* out, float offset);

// The 16 tent weights 6143 .. 16381 .. 6143.
void Window(s32 out[kNcfixBins]);

// Quantisation estimates (exposed for tests): the shift that brings the spread of count
// complex values near one 4-bit step, or def when out of range.
int QuantizationFactorRow16(const TQkComplexS16* values, int count, int def);
int QuantizationFactorCol(const TQkComplexS16* values, int count, int def);
// One part packed to a nibble: (x + 2^(shift-1)) >> shift, no rounding for shift 0,
// saturated to -8..7 (inline, so that the packing loops vectorise).
inline int NcfixPackPart(int x, int shift) {
  const int bias = shift > 0 ? 1 << (shift - 1) : 0;
  const int v = (x + bias) >> shift;
  return v < -8 ? -8 : v > 7 ? 7 : v;
}
