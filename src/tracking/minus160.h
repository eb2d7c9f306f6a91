// The very-weak-signal search in the position domain: a small error in the assumed receiver
// position and horizontal velocity moves every satellite's code phase and Doppler by the
// projection of the error on its line of sight. For each hypothesis on a grid of position errors
// (5 x 5 x 5, in code gates) and velocity errors (5 x 5, in Doppler bins) the coherent spectra
// of the satellites the coherent detector did not find are shifted accordingly and added; the
// strongest cell of the best interior hypothesis gives every satellite a code phase, a Doppler
// and one common SNR, reported when the SNR passes a threshold by satellite count.
#pragma once
#include <cstddef>

#include "common/types.h"
#include "records/coherent_matrix_set.h"
#include "records/snap_request.h"

struct TQkSatMeasurement;

inline constexpr int kQkMinus160GridValues = 10;
inline constexpr int kQkMinus160Grids = 5;
inline constexpr int kQkMinus160GridSize = 5;
inline constexpr int kQkMinus160Positions = kQkMinus160GridSize * kQkMinus160GridSize * kQkMinus160GridSize;
inline constexpr int kQkMinus160WindowWidth = 51;
inline constexpr int kQkMinus160WindowHeight = 5;

struct TQkMinus160Params {
  s32 grid[kQkMinus160Grids][kQkMinus160GridValues];  // Q15: x, y, z position (gates), x, y velocity (bins)
  s32 gridSize[kQkMinus160Grids];
  s32 los[kQkMatrixSetMaxEntries][3];                 // unit line of sight per entry, Q15
  s32 columns, rows, n;
  s32 halfWidth, halfHeight, width, height;
  s32 q;
  s32 columnBase, rowBase;
  s32 matrixSize;
  s32 integrationMs;
  float noise;                                        // at the entries' common scale
  u8 recordIndex[kQkMatrixSetMaxEntries];
  s8 scaleDifference[kQkMatrixSetMaxEntries];
  u8 pad[2];
  float gateSpacing;                                  // chips
  float binSpacing;                                   // Hz
  s32 exponent;                                       // common scaling of the prepared matrices
  s32 codeGates;                                      // G of the snap
  float thresholds[kQkMatrixSetMaxEntries + 1];       // dB by satellite count
};
static_assert(sizeof(TQkMinus160Params) == 564);
static_assert(offsetof(TQkMinus160Params, noise) == 448);
static_assert(offsetof(TQkMinus160Params, thresholds) == 500);

// Fills params for the matrix set of a snap: channels (count records, the set's record indices
// point into them), msPerSample the row period, columns and rows of the windows (61, 9), losVectors
// the unit lines of sight by channel record. configuredThresholds is not read: the fixed table
// applies. 0; -1 for a null pointer, a non-positive count, msPerSample, columns or rows, an FFT
// length of 0 or less, or a line of sight or noise level that is no number (logged "x2x");
// -27 when the set holds no satellite ("x2w").
int Minus160Init(TQkMinus160Params* params, const TQkSnapChannel* channels, int count, int msPerSample,
                 int columns, int rows, const TQkCoherentMatrixSet* matrixSet, const float (*losVectors)[3],
                 const float* configuredThresholds);

// The search: up to n measurements (kind 1, status 0, the common SNR) into results and their count
// (0 below the threshold). The work pad {cursor, remaining} holds the prepared matrices, the sums
// and the best cells. 0; -1 for null pointers; -108 when the pad is short (logged).
int SpMinus160(TQkSatMeasurement* results, int* resultCount, TQkMinus160Params* params,
               const TQkSnapChannel* channels, int count, const TQkCoherentMatrixSet* matrixSet, u8* cursor,
               u32 remaining);
// Bytes of work pad the search takes.
u32 Minus160WorkSize();

// Projection of (x, y, z) (Q(q)) on each of the n lines of sight, rounded to whole units.
int ProjectionCalculate(s32* out, s32 x, s32 y, s32 z, const s32 (*los)[3], int n, int q);
// Adds, over the n satellites, each one's window of 2 halfHeight + 1 rows and 2 halfWidth + 1
// columns around (rowBase + rowShift, columnBase + columnShift) of its matrix into window.
int Minus160SumMat(s32* window, const s32* matrices, const s32* rowShifts, const s32* columnShifts, int rowLength,
                   int rowsPerSatellite, int n, int halfWidth, int halfHeight, int columnBase, int rowBase);
