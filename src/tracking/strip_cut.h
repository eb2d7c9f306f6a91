// Strip cutting: one complex value per row that follows a satellite's true code phase through a
// correlation snap. The chip's window moves are undone by realigning the gate series, then each
// sample is a weighted mean of the two gates that enclose the code phase predicted from the
// detector's measurement, the pair moving on each time the code drifts across a gate. The strip
// is written as signed 8-bit pairs, real part first, the input order of bit synchronisation and
// bit detection.
#pragma once
#include "common/types.h"
#include "records/sat_measurement.h"
#include "records/snap_request.h"

inline constexpr u32 kQkCutStripMemSize = 330040;
inline constexpr int kQkCutStripMaxRows = 1280;     // samples per gate the raw strips hold
inline constexpr int kQkCutStripMatrixRows = 60;    // realigned gate rows
inline constexpr int kQkCutStripMaxMoves = 128;
inline constexpr int kQkCutStripMaxSegments = 128;
inline constexpr double kQkHalfChipMetres = 146.526123046875;  // single-precision half chip

// Cuts the strip of the satellite in channel index (record, measurement) from ms of range-gate
// data (rows of G gates x C channels, P = mode ms each) for block `block` of the snap. Writes
// rows x 2 bytes. 0 (also with nothing cut for a step or msPerSample of 0, with a line); -2049
// for invalid input (logged).
int CutStripMngr(void* work, u32 workSize, u8* strip, const TQkSnapChannel* record,
                 const TQkSatMeasurement* measurement, const u8* data, u32 gates, u32 channels,
                 int ms, int block, s16 migrationStart, int msPerSample, int mode, int index);

// Weights of one segment of length samples: a full-period segment (partial 0) falls from
// 2/3 to 1/3 of the norm over period samples; a partial one starts where a full period of
// `period` samples would stand length samples before its end. weightA/weightB per sample.
void CalcWeightingCutStrip(int rows, float period, int first, int last, int length, float* weightA,
                           float* weightB, int partial);

// ---- the coherent detector's window-move reversal ------------------------------------------

inline constexpr u32 kQkOpenRangeMigrationMemSize = 205824;
inline constexpr int kQkOpenRangeSeriesRow = 512;      // complex 32-bit samples per gate row
inline constexpr int kQkOpenRangeMaxSegments = 14;
inline constexpr int kQkOpenRangeMaxGates = 30;

u32 OpenRangeMigrationOfGL_forSTC_MemSize();
// Undoes the chip's window moves inside one block of 2-ms gate series. series: gate rows of
// 512 complex 32-bit samples, `samples` of them used, with room for gates + 13 rows; block:
// scratch of at least 205824 bytes. The window moved one gate every |step| ms, offset by start
// (moves at k |step| - start ms), on a timeline of blocks of rowsPerBlock 2-ms samples (block
// index -1: the first block, moves from -start on). Moves inside the block split it into
// segments; each later segment lands one gate row lower (positive step, the window moved
// towards lower code phase) or higher (negative step) than the one before, so a signal keeps
// one row. The series gains segments - 1 rows, *extraOut = sign(step) x (segments - 1).
// 0 (also for a step of 0, 32767 or below -32766: no moves, *extraOut 0); -6 for null pointers
// or sizes out of range ("aYQ"), a short block ("aYP") or more than 14 segments ("aYN").
// The realignment both reversals share: gate rows of rowLength elements, samples of them used,
// split at the m move samples; segment k of gate g goes to row g + (m - k) for a positive step
// and g + k for a negative one. copy holds gates rows of scratch; series must hold gates + m.
template <typename T>
void QkRealignWindowSegments(T* series, T* copy, int rowLength, int gates, int samples, const int* moves, int m,
                             s16 step) {
  const size_t row = static_cast<size_t>(rowLength);
  for (size_t i = 0; i < row * gates; ++i) copy[i] = series[i];
  for (size_t i = 0; i < row * (gates + m); ++i) series[i] = T{};
  for (int g = 0; g < gates; ++g) {
    for (int k = 0; k <= m; ++k) {
      const int first = k == 0 ? 0 : moves[k - 1], last = k == m ? samples : moves[k];
      const int to = g + (step > 0 ? m - k : k);
      for (int n = first; n < last; ++n) series[to * row + n] = copy[g * row + n];
    }
  }
}

int OpenRangeMigrationOfGL_forSTC(void* block, u32 blockSize, s32 (*series)[2], int samples,
                                  int rowsPerBlock, int gates, int blockIndex, s16 step, s16 start,
                                  int* extraOut);
