// Records that the navigation solvers share with the tracking filter: the user trajectory
// state, the saved fixes, and the least-squares and Kalman work areas (1-based matrices laid
// out by dmatrix2 inside the records' own storage; nothing is allocated).
#pragma once
#include <cstddef>
#include "common/types.h"
#include "dsp/matrix.h"

// Twelve terms: position, velocity and acceleration (north, east, up in the local frame
// about the tracking reference point), clock bias (m), clock drift (m/s) and the time value
// (s) the range regression uses as its cut-off.
struct TQkUserPosTraject {
  double position[3];
  double velocity[3];
  double acceleration[3];
  double clockBias;
  double clockDrift;
  double timeValue;
};
static_assert(sizeof(TQkUserPosTraject) == 96);
static_assert(offsetof(TQkUserPosTraject, clockBias) == 72);

// A saved fix (last good fix and last fix of the quality control).
struct TQkSavedFix {
  u8 valid;
  u16 week;
  u32 seconds;
  u32 nanoseconds;
  double latitude;   // rad
  double longitude;  // rad
  double height;     // m
  double x, y, z;    // m, ECEF
  float horizontalVariance;  // m^2, at least 100
  float verticalVariance;    // m^2, at least 100
  double clockBias;          // m
};
static_assert(offsetof(TQkSavedFix, seconds) == 4);
static_assert(offsetof(TQkSavedFix, latitude) == 16);
static_assert(offsetof(TQkSavedFix, horizontalVariance) == 64);
static_assert(offsetof(TQkSavedFix, clockBias) == 72);
static_assert(sizeof(TQkSavedFix) == 80);

// Least-squares work area. Each matrix gets a buffer of 17 x 17 elements, which holds every
// layout the snapshot fixes use (17 rows, up to 17 columns).
inline constexpr int kQkLsqMatrixRows = 17;
inline constexpr u32 kQkLsqBufferBytes = QkDMatrix2Size(kQkLsqMatrixRows, kQkLsqMatrixRows);
inline constexpr int kQkLsqMaxRows = 60;
inline constexpr int kQkLsqMatrices = 15;
struct TQkLsqWork {
  TQkDMatrix filterSlot0;
  TQkDMatrix H;       // design matrix, matrix size x 4
  TQkDMatrix gain;    // matrix size x matrix size
  TQkDMatrix filterSlot1;
  TQkDMatrix filterSlot2;
  TQkDMatrix filterSlot3;
  TQkDMatrix scratch0;
  TQkDMatrix scratch1;
  TQkDMatrix measurement;  // matrix size x 2, column 1 the prefit residuals
  TQkDMatrix HtR;          // then the post-fit residuals
  TQkDMatrix Ht;
  TQkDMatrix HtRH;         // inverted in place, then the solution X
  TQkDMatrix filterSlot4;
  TQkDMatrix filterSlot5;
  TQkDMatrix dopDesign;    // (rows + 1) x matrix size
  s16 minMatrixSize;
  s16 rowCount;
  alignas(8) u8 storage[kQkLsqMatrices][kQkLsqBufferBytes];
  double residuals[kQkLsqMaxRows + 1];  // 1-based post-fit residuals
  double residualCount;
};

// Kalman working matrices with their storage: 148,616 bytes.
inline constexpr u32 kQkKalmanMatricesSize = 148616;
struct TQkKalmanMatrices {
  TQkDMatrix covariance1;
  TQkDMatrix covariance2;  // the position filter's (reset by the altitude check)
  TQkDMatrix filter1;      // 12 x 12
  TQkDMatrix filter2;      // 12 x 12
  TQkDMatrix R;            // measurement weights, rows x rows
  TQkDMatrix filter3;
  TQkDMatrix filter4;
  TQkDMatrix filter5;      // 12 x 12
  u16 stateCount;          // 12
  u16 measurementCount;    // list entries SetR_FF weights
  alignas(8) u8 storage[kQkKalmanMatricesSize - 8 * sizeof(TQkDMatrix) - 8];
};
static_assert(sizeof(TQkKalmanMatrices) == kQkKalmanMatricesSize);
