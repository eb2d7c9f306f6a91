// Robust least squares of the navigation: iteratively reweighted solvers (every row's weight
// divided by the magnitude of its own last residual, tending to a least-absolute-deviation fit)
// over several epochs of range rates or ranges, and over one snap's range rates; outlier ranking
// into the navigation history records; the rebuild of full pseudoranges from sub-millisecond
// ranges. Owns `TQkRankEntry`, `TQkRankEpoch`, `TQkLmsSolver`, `TQkRegRowCounts`.
// Everything runs in caller-supplied memory; matrices are 1-based `TQkDMatrix` laid out by
// dmatrix2 inside the solver record.
#pragma once
#include <cstddef>
#include "common/types.h"
#include "common/gps_constants.h"
#include "dsp/matrix.h"
#include "records/raw_results.h"
#include "position/geodesy.h"

inline constexpr int kQkRankEntries = 15;    // satellites per epoch record
inline constexpr int kQkRankEpochs = 6;      // epoch records of the navigation history
inline constexpr int kQkLmsMaxRows = 90;
inline constexpr int kQkLmsMaxColumns = 8;
inline constexpr int kQkLmsMaxPasses = 50;
inline constexpr int kQkLmsNotConverged = -51;  // single-epoch solver: 50 passes, no convergence
inline constexpr double kQkLmsResidualFloor = 1e-4;
inline constexpr double kQkLmsBound = 0.09;     // multi-epoch convergence bound
inline constexpr float kQkLmsBoundSingle = 0.005f;
inline constexpr float kQkDopplerToRate = -kQkL1WavelengthF;    // m/s per Hz, L1 closing rate
inline constexpr double kQkLight = kQkSpeedOfLight;                // m/s
inline constexpr double kQkMsRange = kQkSpeedOfLight / 1000.0;     // m of one millisecond
inline constexpr double kQkHalfMsRange = kQkSpeedOfLight / 2000.0;  // m
inline constexpr u16 kQkRankRemoved = 125;
inline constexpr u16 kQkRankOutlier = 127;
inline constexpr u16 kQkRankPrevious = 123;
inline constexpr u16 kQkRankExcludes = 122;  // a rank above this excludes the measurement

// Per-satellite entry of an epoch record (112 bytes).
struct TQkRankEntry {
  s16 svid;
  s16 dopplerExclusion;  // 0 use, -1 excluded from the range-rate solver
  float rateRow[5];      // -e/r, -n/r, -u/r, dt(-e/r), dt(-n/r)
  float reserved0;
  float rangeRow[6];     // -e/g, -n/g, -u/g and the same times dt
  float rateResidual;    // m/s: measured range rate - satellite-motion term
  float measuredRate;    // m/s: Doppler x kQkDopplerToRate
  float rangeResidual;   // m: range value - geometric range from the newest reference
  float reserved1[5];
  float rateSigma;       // m/s
  float rangeSigma;
  float reserved2[3];
  s16 rangeExclusion;    // 0 use, -1 excluded from the range solver
  s16 reserved3[3];
};
static_assert(sizeof(TQkRankEntry) == 112);
static_assert(offsetof(TQkRankEntry, rangeRow) == 28);
static_assert(offsetof(TQkRankEntry, rateSigma) == 84);
static_assert(offsetof(TQkRankEntry, rangeExclusion) == 104);

// One snap of the navigation history (3504 bytes): the raw results pushed by the tracking
// navigation, then the rank area the regression set-up fills.
struct TQkRankEpoch {
  TQkRawResults raw;
  u16 entryCount;   // at most 15
  u16 dopplerRows;  // entries giving a range-rate row; lowered by the ranking
  u16 rangeRows;    // entries giving a range row (0 when not used for range)
  TQkRankEntry entries[kQkRankEntries];
  TQkEnu satPosition[kQkRankEntries];  // relative to the epoch reference, local frame
  TQkEnu satVelocity[kQkRankEntries];
  TQkEcef reference;                   // user reference position of the epoch
  float rateSigma[kQkRankEntries];
  float rangeSigma[kQkRankEntries];
  double range[kQkRankEntries];        // m
  float constraintAltitude;            // m above the ellipsoid
  s8 rangeUse;                         // non-zero: the epoch takes part in the range solver
};
static_assert(sizeof(TQkRankEpoch) == 3504);
static_assert(offsetof(TQkRankEpoch, entryCount) == 824);
static_assert(offsetof(TQkRankEpoch, entries) == 832);
static_assert(offsetof(TQkRankEpoch, satPosition) == 2512);
static_assert(offsetof(TQkRankEpoch, reference) == 3232);
static_assert(offsetof(TQkRankEpoch, range) == 3376);
static_assert(offsetof(TQkRankEpoch, rangeUse) == 3500);

// Row counts of a range-rate solve: rows of the epochs older than the previous one (0 with fewer
// than three epochs), rows of all epochs before the newest, all measurement rows.
struct TQkRegRowCounts {
  s16 older;
  s16 beforeNewest;
  s16 all;
};
static_assert(sizeof(TQkRegRowCounts) == 6);

// Least-squares workspace, 158448 bytes: matrix handles, counts, then their storage.
inline constexpr u32 kQkLmsSolverSize = 158448;
struct TQkLmsSolver {
  TQkDMatrix H;           // rows x columns
  TQkDMatrix Ht;          // columns x rows
  TQkDMatrix W;           // rows x rows, diagonal
  TQkDMatrix HtW;         // columns x rows
  TQkDMatrix gauss;       // columns x 1, Gauss-Jordan right-hand side
  TQkDMatrix y;           // rows x 1
  TQkDMatrix HtWH;        // columns x columns, inverted in place
  TQkDMatrix HtWy;        // columns x 1
  TQkDMatrix x;           // columns x columns (column 1 is the solution)
  TQkDMatrix absResidual;      // rows x 1
  TQkDMatrix prevAbsResidual;  // rows x 1
  TQkDMatrix Hx;               // rows x 1
  TQkDMatrix numerator;        // rows x 1, weight numerators
  s16 rows;
  s16 columns;
  alignas(8) u8 storage[kQkLmsSolverSize - 13 * sizeof(TQkDMatrix) - 8];
};
static_assert(sizeof(TQkLmsSolver) == kQkLmsSolverSize);

// 181184: the work memory the engine reserves for the ranking and regression solvers.
inline constexpr u32 kQkRankResultsMemSize = 181184;
u32 TrackingRankResults_MemSize();

// Lays out every matrix of the workspace for rows x columns (1..90 x 1..8) and stores the
// counts; the contents are not cleared. The same sizes give the same places, so a caller lays
// out, fills H and y, and hands the workspace to a solver. 0; -6 for sizes out of range.
int LmsSolverLayout(TQkLmsSolver* solver, int rows, int columns);

// Multi-epoch range-rate solver over the first epochCount records (newest first) of epochs,
// whose range-rate rows have been filled. Mode 0 gives measurement rows the weight numerator
// 0.5/sigma, other modes 1/sigma. Three constraint rows hold up velocity and both horizontal
// accelerations at zero. Solution x1..x6: east, north, up velocity (m/s), east, north
// acceleration (m/s^2), clock drift (m/s). On convergence the newest epoch's residuals above
// 3 m/s are ranked 125 (above 4 m/s 127) and, when any was, the previous epoch's above 2.5 m/s
// 123, lowering the epochs' Doppler rows. 0 (or the last solve's result without convergence);
// -6 for null arguments, fewer than 6 usable rows, more than 90 rows or a singular matrix.
int WeigthedLMSMngr(TQkLmsSolver* solver, TQkRankEpoch* epochs, s16 mode, s16 epochCount,
                    TQkRegRowCounts* rowCounts);

// Multi-epoch range solver with one altitude-constraint row per used epoch. A model selector of
// at most 1 gives 4 terms (east, north, up position correction, clock), a larger one 8 (position
// correction, east, north, up velocity, clock, clock rate). epochTimes[] are the epochs' times
// (s), newest first. On convergence the newest epoch's residuals above 200 m are ranked 127,
// the previous epoch's above 150 m 123, their entries excluded. Results as WeigthedLMSMngr.
int WeigthedLMSMngrR(TQkLmsSolver* solver, TQkRankEpoch* epochs, s16 mode, s16 epochCount,
                     double modelSelector, const double epochTimes[]);

// Single-epoch reweighted solver on a workspace laid out by LmsSolverLayout with H and y
// filled; rows may lower the laid-out row count. 0; -6 for a singular matrix or bad sizes;
// kQkLmsNotConverged after 50 passes. The final |residual| of each row is in absResidual.
int SolveFirstFixVelocityWLMS_dbl(TQkLmsSolver* solver, s16 rows);

// Unweighted x = (H'H)^-1 H'y over rows x columns (the matrices laid out by the caller; Ht, the
// Gauss scratch, HtH and Hty hold at least columns x rows, columns x 1, columns x columns and
// columns x 1). 0; -6 for a singular matrix.
int LMSInvert(TQkDMatrix H, TQkDMatrix Ht, TQkDMatrix gauss, TQkDMatrix y, TQkDMatrix HtH,
              TQkDMatrix Hty, TQkDMatrix x, s16 rows, s16 columns);

double CalcRangeENU(const double a[3], const double b[3]);
double CalcRangeECEF(const double a[3], const double b[3]);

// Full pseudoranges from sub-millisecond ranges: for each list satellite i not excluded (-1,
// logged), the prediction P = |satellite - user| (mode 1: minus the satellite clock term x c)
// and R = whole milliseconds of P + the sub-millisecond range of measurement i; the common
// bias b of the fractional parts (circular mean) is removed, each R wrapped to within half a
// millisecond of P, and b (and in mode 1 the snap-time offset of timeNs) added back. Outputs
// are compacted: predicted[k], pseudo[k] for the k-th satellite kept.
void UpdateCBnPseudoRange(const TQkEnu satPositions[], const TQkEnu* user,
                          const TQkSatMeasurement measurements[], double predicted[],
                          double pseudo[], const double satClock[], s16 count,
                          const s16 exclusion[], u8 mode, u32 timeNs);
// The same in ECEF: entries with exclusion 1 are skipped, the satellite clock term always
// subtracted, no snap-time offset, and the pseudoranges are left without the bias, which goes
// to *bias.
void UpdateCBnPseudoRangeECEF(const TQkEcef satPositions[], const TQkEcef* user,
                              const TQkSatMeasurement measurements[], double predicted[],
                              double pseudo[], const double satClock[], s16 count,
                              const s16 exclusion[], double* bias);
