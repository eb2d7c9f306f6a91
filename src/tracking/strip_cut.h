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
