// Records that the navigation solvers share with the tracking filter: the user trajectory
// state, the saved fixes, the altitude-regression summary, and the least-squares and Kalman
// work areas (1-based matrices laid out by dmatrix2 inside the records' own storage; nothing is
// allocated).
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

// Summary of the last altitude regression (the tracking context keeps one; the altitude
// decision compares a new collection against it).
struct TQkAltRegSummary {
  float combinedVdop;
  s16 meanSatellites;
  u16 spreadCounter;  // spread-offset counter; top bit set: reset
};
static_assert(sizeof(TQkAltRegSummary) == 8);
static_assert(offsetof(TQkAltRegSummary, meanSatellites) == 4);
static_assert(offsetof(TQkAltRegSummary, spreadCounter) == 6);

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

// A snap's raw results hold at most 33 measurements, so a filter never sizes for more: the
// velocity filter has up to 33 + 1 rows, the range filter up to 2 x 33 + 1.
inline constexpr int kQkFilterMaxMeasurements = 33;

// Kalman working matrices with their storage: 148,616 bytes. The velocity and the range
// filter use the record in turn, each laying out the measurement-sized matrices for its own row
// count (up to kQkKalmanMaxRows). After the matrix pointers and the two sizes come the outlier
// screening's lists and the per-row contribution scratch of the range de-weighting, then the
// storage the matrices are laid out in.
inline constexpr u32 kQkKalmanMatricesSize = 148616;
inline constexpr int kQkKalmanMaxRows = 2 * kQkFilterMaxMeasurements + 1;
inline constexpr int kQkKalmanMatrixCount = 21;
inline constexpr int kQkScreenIndexEntries = 32;
inline constexpr int kQkScreenFlagEntries = 33;
inline constexpr int kQkContributionEntries = 60;
inline constexpr u32 kQkKalmanStorageOffset = 928;
struct TQkKalmanMatrices {
  TQkDMatrix F;     // transition, n x n
  TQkDMatrix H;     // measurement matrix, rows x n
  TQkDMatrix K;     // gain, n x rows
  TQkDMatrix x;     // state, n x 1
  TQkDMatrix xp;    // predicted state, n x 1
  TQkDMatrix Ft;    // transpose of F
  TQkDMatrix W1;    // work, n x n
  TQkDMatrix W2;    // work, n x n
  TQkDMatrix z;     // rows x 1
  TQkDMatrix PHt;   // gain fall-back products
  TQkDMatrix Ht;
  TQkDMatrix S;
  TQkDMatrix I;     // identity / work, n x n
  TQkDMatrix hx;    // predicted measurements, rows x 1
  TQkDMatrix nu;    // innovations, rows x 1
  TQkDMatrix nuSaved;
  TQkDMatrix dx;    // state correction, n x 1
  TQkDMatrix r;     // geometric ranges, rows x 1
  TQkDMatrix nuRange;
  TQkDMatrix nuRangeCorr;
  TQkDMatrix G;     // geometry rows, (rows + 1) x n
  s16 n;            // state size, 12
  s16 rows;         // measurement count
  // Outlier screening: entry k - 1 holds k, or -1 once the velocity filter excluded
  // measurement k; the range filter then drops that measurement's range-rate row.
  s16 screenIndex[kQkScreenIndexEntries];
  // Per-measurement flags (1-based, entry 0 unused): first velocity pass, pseudorange pass,
  // second velocity pass.
  s16 firstPassFlags[kQkScreenFlagEntries];
  s16 rangeFlags[kQkScreenFlagEntries];
  s16 secondPassFlags[kQkScreenFlagEntries];
  // Largest east/north position change per range row (1-based, entry 0 unused) of the range
  // de-weighting, scanned for a dominating row.
  alignas(8) double contributions[kQkContributionEntries + 1];
  alignas(8) u8 storage[kQkKalmanMatricesSize - kQkKalmanStorageOffset];
};
static_assert(sizeof(TQkKalmanMatrices) == kQkKalmanMatricesSize);
static_assert(offsetof(TQkKalmanMatrices, n) == kQkKalmanMatrixCount * sizeof(TQkDMatrix));
static_assert(offsetof(TQkKalmanMatrices, storage) == kQkKalmanStorageOffset);

// The filters' covariances and noise matrices with their storage; measurement noise sized for
// up to kQkCovarianceMaxMeasurements measurements (m4 = max(m, 4)). Rv is also the measurement
// weight matrix R of the snapshot fixes (diagonal; a fix uses its first matrix-size rows) and
// the source of the velocity regression's weights, m the number of list entries the fixes
// weigh; Pr is the position filter's covariance that the altitude check resets, n its size.
inline constexpr int kQkCovarianceMaxMeasurements = kQkFilterMaxMeasurements;
inline constexpr int kQkStates = 12;
struct TQkKalmanCovariances {
  TQkDMatrix Pv;     // velocity-filter covariance, n x n
  TQkDMatrix Pr;     // range-filter covariance, n x n
  TQkDMatrix Qv;     // velocity-filter process noise
  TQkDMatrix Qr;     // range-filter process noise
  TQkDMatrix Rv;     // (m4 + 1) x (m4 + 1)
  TQkDMatrix Rr;     // (2 m4 + 1) x (2 m4 + 1): pseudorange rows, then range-rate rows
  TQkDMatrix aux;    // 60 x 2 code-phase correction column
  TQkDMatrix PrSaved;  // range-filter covariance at the last re-initialisation
  s16 n;
  s16 m;
  alignas(8) u8 storage[5 * QkDMatrix2Size(kQkStates, kQkStates) +
                        QkDMatrix2Size(kQkCovarianceMaxMeasurements + 1,
                                       kQkCovarianceMaxMeasurements + 1) +
                        QkDMatrix2Size(2 * kQkCovarianceMaxMeasurements + 1,
                                       2 * kQkCovarianceMaxMeasurements + 1) +
                        QkDMatrix2Size(60, 2)];
};
static_assert(offsetof(TQkKalmanCovariances, Rv) == 4 * sizeof(TQkDMatrix));
// Rv's place in the storage: after the five n x n matrices (Pv, Pr, the saved Pr, Qv, Qr), room
// for kQkCovarianceRvMaxSize square. The snapshot fixes lay their weights out there, so they
// never touch the filter covariances in front of it.
inline constexpr u32 kQkCovarianceRvOffset = 5 * QkDMatrix2Size(kQkStates, kQkStates);
inline constexpr int kQkCovarianceRvMaxSize = kQkCovarianceMaxMeasurements + 1;
static_assert(kQkCovarianceRvOffset % 8 == 0);
static_assert(kQkCovarianceRvOffset + QkDMatrix2Size(kQkCovarianceRvMaxSize,
                                                     kQkCovarianceRvMaxSize) <=
              sizeof(TQkKalmanCovariances::storage));
static_assert(kQkLsqMatrixRows <= kQkCovarianceRvMaxSize);
static_assert(offsetof(TQkKalmanCovariances, PrSaved) == 7 * sizeof(TQkDMatrix));
static_assert(offsetof(TQkKalmanCovariances, n) == 8 * sizeof(TQkDMatrix));

// State row (1-based) of each filter state and the trajectory term (0-based) it maps to: state
// row r holds trajectory term kQkStateToTrajectTerm[r - 1].
inline constexpr int kQkStateToTrajectTerm[kQkStates] = {1, 4, 7, 0, 3, 6, 2, 5, 8, 9, 11, 10};
// Trajectory term i (0-based) by address.
inline double* QkTrajectTerm(TQkUserPosTraject* t, int i) {
  if (i < 3) return &t->position[i];
  if (i < 6) return &t->velocity[i - 3];
  if (i < 9) return &t->acceleration[i - 6];
  if (i == 9) return &t->clockBias;
  if (i == 10) return &t->clockDrift;
  return &t->timeValue;
}
inline double QkTrajectTerm(const TQkUserPosTraject* t, int i) {
  return *QkTrajectTerm(const_cast<TQkUserPosTraject*>(t), i);
}

// Navigation quality control of the engine: start mode, the two saved fixes and the flags.
struct TQkNavQcParam {
  u32 startMode;
  TQkSavedFix lastGoodFix;
  TQkSavedFix lastFix;
  u16 discardCounter;
  u8 fixAvailable;
  u8 keepLeastSquares;
  u8 positionDiscarded;
  s16 initialisationCalls;  // filter initialisations run (each clears the two flags above)
};
