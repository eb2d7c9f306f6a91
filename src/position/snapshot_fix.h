// Snapshot fixes of one snap without filter state: the iterated weighted least-squares fix of
// position and clock bias with an optional altitude row, one screening of the pseudoranges
// against the saved fixes, rejection of the largest residual, and the covariance estimate.
// Each pass completes the pseudoranges (UpdateCBnPseudoRangeECEF), weighs them by SNR (SetR_FF
// into the covariance record's Rv, which the velocity regression reads afterwards), takes one
// weighted least-squares step (CalcFirstFixLMS) and follows the altitude decision and point
// (FirstFixAltSatDecision, GetFFExtAltitude).
#pragma once
#include "common/types.h"
#include "position/delays.h"
#include "position/geodesy.h"
#include "position/lms_solver.h"
#include "records/nav_records.h"
#include "records/nav_result.h"

struct TQkTracking;
struct TQkNavQcParam;

inline constexpr int kQkFixSatellites = 15;   // list entries a snapshot fix uses at most
inline constexpr int kQkFixPasses = 20;
inline constexpr double kQkAltitudeRowWeight = 0.0016;  // 1 / (25 m)^2
inline constexpr double kQkFixAcceptable = 150.0;       // m
// The horizontal radius (m) a snapshot fix vouches for at 95 %; beyond it the navigation
// result's status is kQkNavStatusLowerQuality.
inline constexpr double kQkFixGoodRadius = 100.0;
inline constexpr s32 kQkNavStatusLowerQuality = 5;
inline constexpr double kQkFixReported = 19.9;          // m

// What a snapshot fix needs of the engine context: the tracking context and the
// quality-control record with the two saved fixes.
struct TQkFixContext {
  TQkTracking* tracking;
  TQkNavQcParam* qc;
};

// The weight matrix R of the snapshot fixes: the covariance record's Rv.
TQkDMatrix& QkSnapshotWeights(TQkKalmanCovariances* covariances);
// Lays out H (size x columns), gain, the two scratch matrices and the measurement vector of
// the work area, each in its own buffer, and stores size as the minimum matrix size. R is laid
// out zeroed in Rv's own place of the covariance storage, square at the larger of size and the
// filter's m4 + 1 (at most kQkCovarianceRvMaxSize), so every weight SetR_FF writes and every
// one the velocity regression reads lies inside it. Returns R's size.
int QkSnapshotLayout(TQkLsqWork* work, TQkKalmanCovariances* covariances, int size, int columns);

// The state of one iterated fix that the snapshot and the coarse-time fix share: the list
// size, rows, the altitude decision and point, and the pass's prepared ranges.
struct TQkFixPass {
  int n;       // list entries used (at most 15)
  int size;    // matrix size min(n + 2, 17)
  int weightSize;  // R's laid-out size (QkSnapshotLayout)
  u16 rows;    // satellite rows, plus 1 with an altitude row
  u16 useAltitude;
  s32 few;
  s32 mode;    // altitude mode word
  TQkEcef position;
  TQkLla geodetic;
  TQkEcef altitudePoint;
  double radius;
  double predicted[kQkFixSatellites];
  double pseudo[kQkFixSatellites];
  double bias;  // common bias removed from the pseudoranges (m)
};
// Lays out the matrices for n entries and columns parameters, makes the altitude decision
// (flag handed to it) and the first altitude point about *position.
void QkFixPassBegin(const TQkFixContext* context, TQkLsqWork* work,
                    TQkKalmanCovariances* covariances, int n, int columns, s16 flag,
                    const TQkEcef* position, TQkFixPass* pass);
// One pass's ranges and weights with the exclusion flags (kQkPreparedEntries of them: SetR_FF
// reads one per list entry it weighs); row count = rows.
void QkFixPassMeasure(const TQkFixContext* context, TQkLsqWork* work,
                      TQkKalmanCovariances* covariances, const s16 exclusion[],
                      TQkFixPass* pass);
// The altitude row at row of H (columns wide, zero past the third) with weight 0.0016.
void QkFixPassAltitudeRow(TQkLsqWork* work, TQkKalmanCovariances* covariances, int row,
                          int columns, const TQkFixPass* pass);
// Moves the altitude point under the pass position when the sigma changed by 0.001..500 m.
void QkFixPassFollowAltitude(const TQkFixContext* context, double sigmaChange, TQkFixPass* pass);

// Position and clock bias from the snap's prepared list (first 15 entries), weighed by R in
// the covariance record (Rv; m list entries weighed). Position, clock bias (m) and error
// estimate (m) are written on every return but the -6 for fewer than 3 satellites and the
// EQkBadConfiguration (logged "a1eM") for an altitude mode word other than 1, 2 or 4. Returns the
// result of the last normal-equation solve, or -52 (logged "a1eA") when the passes ran out
// without converging (the last pass's position is written all the same).
int SolveFirstFix(const TQkFixContext* context, TQkLsqWork* work,
                  TQkKalmanCovariances* covariances, TQkEcef* position, double* clockBias,
                  double* errorEstimate, s16 reportSigma);

// Screens the pseudoranges (compacted as the fix holds them) against the saved fixes; *mask
// is written only when the screening runs to its end. When the saved position itself proves
// inconsistent (a spread of 100 km or more, most entries strong and most flagged, other than
// three), it clears the valid byte of both saved fixes (last good fix and last fix) and writes
// a mask of 0: the fix goes on unscreened, and no later screening uses that position.
void QkNavBlunderDetect(const TQkFixContext* context, const double pseudoRanges[],
                        const s16 exclusion[], u32* mask);

// Rejection mask of count values (at most 15) by gaps and group spreads.
u32 QkNavGetBlunderMask(u32 count, const double values[], double gapThreshold,
                        double spreadThreshold);

// 1-sigma errors of a least-squares fix in the local frame at its position.
struct TQkFixErrors {
  double horizontal;  // m, sqrt(east variance + north variance)
  double vertical;    // m
  double east2, north2, eastNorth;  // m^2, the horizontal covariance
  double factor;      // the variance factor applied
  double meanWeight;  // 1/m^2, the mean weight of the rows
};

// Errors of the fix whose design (rows in use, `parameters` columns, the first three ECEF x, y,
// z), weights and post-fit residuals the work area and Kalman record hold: Q = (H'RH)^-1,
// scaled by the variance factor max(1, r'Rr / (rows - parameters), sigmaFloor^2 x mean weight)
// so that ranges that scatter more than their weights say widen the estimate, rotated into
// east, north, up at position (ECEF axes when position is null or not on the Earth).
// 0; -6 for bad arguments or a negative variance; gaussjD's error for a singular matrix.
int QkNavFixErrors(TQkLsqWork* work, TQkKalmanCovariances* covariances, int parameters,
                   const TQkEcef* position, double sigmaFloor, TQkFixErrors* out);
// Raises the errors' variance factor to at least sigmaFloor^2 x mean weight (a range scatter
// learnt after the errors were formed, e.g. of a later solve on the same ranges).
void QkNavFixErrorsFloor(TQkFixErrors* errors, double sigmaFloor);
// Writes the errors into the navigation result: horizontal, vertical, 3-D and the error
// ellipse's semi-major axis.
void QkNavWriteFixErrors(const TQkFixErrors& errors, TQkNavResult* nav);

// Covariance error estimate into the navigation result: horizontal, vertical and 3-D errors
// and the error-ellipse semi-major axis, in the local frame at the tracking position, from
// QkNavFixErrors. 0; -6 for a negative variance; gaussjD's error.
int QkNavLsqErrEst(TQkLsqWork* work, TQkKalmanCovariances* covariances, s16 parameters,
                   s16 removed, TQkTracking* tracking);
