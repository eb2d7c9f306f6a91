// Routines around the two tracking Kalman filters: the standing (stationary receiver) detector
// with the range filter's velocity-noise scale, the static-navigation settings, the velocity
// filter's residual statistics with its zero-velocity reset, the low-speed de-weighting of
// pseudoranges, the range innovations and the clock-bias jump check, and the validity checks
// of a filter state. Works on the standing members of TQkTracking and the Kalman records.
// The "current trajectory" of the context is its solutionTraject (the velocity filter's output).
#pragma once
#include "common/types.h"
#include "records/nav_records.h"

struct TQkTracking;
struct TQkMeasTable;
struct TQkAgpsData;

// QkTrackingResetStanding on the engine's tracking context (the track loop ended). 0.
int ResetStanding(TQkAgpsData* engine);
// The detector back to its start state: S = 0, C = 0, last speed = the static speed
// threshold, ring slot 1, P = D = W = 0. 0 (-6 for a null context).
int QkTrackingResetStanding(TQkTracking* t);

// Platform type 0 or 1: static speed threshold 0.3 m/s; 2: entrySpeed (m/h) / 1000 / 3.6;
// another type: "a1fj,%i", 0.3 m/s and type 0. Stores the type (both copies). 0.
int QkTrackingStaticNavParamsSet(TQkTracking* t, u32 platformType, u32 entrySpeed);

// One standing-detector step on the current trajectory's horizontal velocity (ring of 5,
// counting, memory and decay branches), the velocity-noise scales vs / vs2 from the velocity
// quality, then the velocity filter's noise (SetRV_for_KalmanRV) and the range filter's rate
// block (vs x Rv). The noise setter's result (0); -6 for a null context.
int DetectStandingWithMemoryN(TQkTracking* t);

// Velocity-filter residual statistics. z(k) becomes measured range rate - z(k) for the N usable
// measurements; *mean and *sigma of those; kind 0: a consistent snap (sigma below 0.4 with 4 or
// more, below 0.25 with 3) adds 1 to *count, otherwise *count drops by 0.5 (not below 0); past
// 2.0 the prediction becomes zero velocity with the drift at the mean, *count = 0 and
// *resetDone = 1. Then hx = H xp (kind 2: the rate rows moved to 1..N), nu = z - hx, *median of
// nu(1..N) (sorted into sortBuffer) and *spread of nu - median. 0; -6 ("a1gA") beyond capacity.
int UpdateVelErrors(TQkKalmanMatrices* k, const TQkMeasTable* table, s32 kind,
                    double sortBuffer[], double* median, double* mean, double* sigma,
                    double* spread, float* count, s32 ignored, s16* resetDone);

// Below 1.8 m/s (the context's horizontal speed) the pseudorange rows of Rr are scaled by
// 20 / v^3 (by 20 / 0.7 when v^3 <= 0.7) and the altitude sigma by the whole part of that
// factor (32,766 when the product leaves -32,765..32,765). 0.
int SetRRinLowVel(TQkTracking* t);

// nuRange(row) = pseudorange - (r(row) - satellite clock term + xp(10)) per usable measurement;
// excluded ones are skipped with "a1fB,%i,%i". 0; -6 ("a1gA") beyond capacity.
int UpdateRangeErrors(TQkKalmanMatrices* k, const TQkMeasTable* table, s32 ignored,
                      const double pseudoranges[]);

// Median M of the range innovations and their mean absolute deviation *spread. |M| above
// 3,000 m is a clock jump: x(10) = x(11) dt, xp = F x, M removed from nuRange and nuRangeCorr,
// *jump = 1, *correction = M. Otherwise nuRangeCorr = nuRange - c, c = M, M/2, M/4 or 0 as the
// spread is below 0.2, 0.4, 0.6 of |M| or not; *correction = c. 0.
int CheckClockBiasCorrectionRange(TQkKalmanMatrices* k, const TQkMeasTable* table,
                                  double* correction, s16* jump, double sortBuffer[],
                                  s32 ignored, double dt, double* spread);

// Position within +-5,000 m, velocity and acceleration within +-800, drift and drift rate
// within +-800 (closed intervals; not-a-number fails). 0, or -6 with "a1fi" / "a1fh" / "a1fg"
// (the triple cleared) or "a1ff" (nothing cleared).
int CheckUserPosEnuValidity(TQkUserPosTraject* t);
// CheckUserPosEnuValidity, then -6 with "dG,%5.5f,%5.5f" for a horizontal speed of 100 m/s or
// more. 0 otherwise.
int CheckUserRVVELValidity(TQkUserPosTraject* t);
