// The work area of the non-coherent FFT acquisition (TQkNcfixWork, 94516 bytes) and the layout
// of its profile buffer: the packed time-frequency matrix (one byte per complex value, low
// nibble I, high nibble Q, 1024-byte columns, column = 16 x row + bin) followed by the 16-bit
// accumulators, 16 bins x 1024 code phases per aiding entry.
// The matrix and accumulator locations are held as 32-bit offsets from the start of the work
// area (the profile buffer is carved after it), so the layout keeps its size on 64-bit hosts.
#pragma once
#include <cstddef>

#include "records/sat_measurement.h"
#include "common/types.h"
#include "dsp/complex_types.h"

inline constexpr int kNcfixMaxEntries = 10;     // aiding entries of one search
inline constexpr int kNcfixCandidates = 32;
inline constexpr int kNcfixMaxChunks = 512;
inline constexpr int kNcfixBins = 16;           // 62.5-Hz bins of the row FFT
inline constexpr int kNcfixSamples = 1024;      // samples per ms, code phases per bin
inline constexpr int kNcfixColumnBytes = 1024;
inline constexpr u32 kNcfixBlockBytes = 32768;  // one profile block
inline constexpr u32 kNcfixAccBytes = 32768;    // accumulators of one aiding entry
inline constexpr s32 kNcfixShiftUndetermined = -100;
inline constexpr int kNcfixScratchBytes = 17024;

struct TQkNcfixWork {
  union {
    u8 bytes[kNcfixScratchBytes];
    s32 words[kNcfixScratchBytes / 4];
    TQkComplexS16 c16[kNcfixScratchBytes / 4];
    s16 h16[kNcfixScratchBytes / 2];
  } scratch;
  TQkSatMeasurement candidates[kNcfixCandidates];  // code index, bin index, SNR
  s32 rangeMigration[kNcfixMaxChunks];             // cumulative shift in samples per chunk
  s32 rowShift;                                    // kNcfixShiftUndetermined until estimated
  s32 colShift;
  u8 spare[80];
  TQkSatMeasurement lists[3][kNcfixMaxEntries];    // managers: other offsets, merging
  u32 matrixOffset;                                // bytes from the start of this record
  u32 accOffset;
  TQkComplexS8 phasors[kNcfixBins][kNcfixSamples];  // Q6 de-rotation tables
  TQkComplexS16 codeSpectra[kNcfixMaxEntries][kNcfixSamples];
  float noise[33];                                 // per satellite number, index svid - 1
};
static_assert(sizeof(TQkNcfixWork) == 94516);
static_assert(offsetof(TQkNcfixWork, candidates) == 17024);
static_assert(offsetof(TQkNcfixWork, rangeMigration) == 17792);
static_assert(offsetof(TQkNcfixWork, rowShift) == 19840);
static_assert(offsetof(TQkNcfixWork, lists) == 19928);
static_assert(offsetof(TQkNcfixWork, matrixOffset) == 20648);
static_assert(offsetof(TQkNcfixWork, phasors) == 20656);
static_assert(offsetof(TQkNcfixWork, codeSpectra) == 53424);
static_assert(offsetof(TQkNcfixWork, noise) == 94384);

// Names the matrix and the accumulators (both after the work area in one pad). -1 when a
// location lies before the work area or more than 4 GiB after it; the work area is unchanged.
int NcfixWorkAttach(TQkNcfixWork* work, const u8* matrix, const u8* acc);

inline u8* NcfixMatrix(TQkNcfixWork* work) {
  return reinterpret_cast<u8*>(work) + work->matrixOffset;
}
inline s16* NcfixAccumulators(TQkNcfixWork* work, int entry) {
  return reinterpret_cast<s16*>(reinterpret_cast<u8*>(work) + work->accOffset + kNcfixAccBytes * entry);
}
