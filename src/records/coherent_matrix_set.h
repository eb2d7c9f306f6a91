// The coherent spectra of the satellites a coherent detection did not find: per satellite a
// window of 9 code gates x 61 Doppler bins of 32-bit powers around the predicted code phase and
// zero frequency, which the very-weak-signal search of the tracking mode adds up over the
// satellites under hypotheses of a common position and velocity error.
#pragma once
#include <cstddef>
#include "common/types.h"

inline constexpr int kQkMatrixSetMaxEntries = 15;
inline constexpr int kQkMatrixSetGates = 9;
inline constexpr int kQkMatrixSetBins = 61;
inline constexpr int kQkMatrixSetCells = kQkMatrixSetGates * kQkMatrixSetBins;

struct TQkCoherentMatrixSet {
  // Entry e, gate row r (0 .. 8, the centre row on the predicted code phase), bin c (0 .. 60,
  // zero frequency in column 30): windows[e][r * 61 + c].
  s32 windows[kQkMatrixSetMaxEntries][kQkMatrixSetCells];
  u8 recordIndex[kQkMatrixSetMaxEntries];     // the satellite's channel record
  s8 scaleDifference[kQkMatrixSetMaxEntries]; // e: the entry's powers carry 4^e
  u16 reserved;
  s32 count;          // entries in use
  s32 bins;           // 61
  s32 gates;          // 9
  s32 fftLength;      // 2N': Doppler bins over the row rate
  s32 blockMs;        // coherent block length
  float noise;        // mean noise cell of the first entry's spectrum
  s32 noiseScale;     // its scale difference
  s32 snapGates;      // G of the snap
  s32 blocks;         // block count: blockMs x blocks is the integration length
};
static_assert(sizeof(s32) * kQkMatrixSetCells == 2196);
static_assert(offsetof(TQkCoherentMatrixSet, recordIndex) == kQkMatrixSetMaxEntries * 2196);
