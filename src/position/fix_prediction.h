// Straight lines and parabolas through a short history of fixes: the predicted first fix at
// the caller's reference time, the range regression step of the tracking filter's start, and
// the trajectory and clock-bias bookkeeping around it. Owns `TQkFixHistoryEntry`,
// `TQkFixPrediction`.
#pragma once
#include "common/types.h"
#include "position/lms_solver.h"
#include "records/nav_records.h"

struct TQkTracking;
struct TQkNavOutputParams;

// One fix of the history, oldest first (12 doubles).
struct TQkFixHistoryEntry {
  double ecef[3];      // m
  double velocity[3];  // north, up, east (m/s) in this order
  double driftTerm;    // m/s
  double clockBias;    // m
  double time;         // s relative to the reference time (the prediction is for 0)
  double hdop;
  double uncertainty;  // m, not used here
  double height;       // m, not used here
};
static_assert(sizeof(TQkFixHistoryEntry) == 96);

// The predicted fix (17 doubles).
struct TQkFixPrediction {
  double ecef[3];
  double positionParameter[3];  // first fitted parameter of each position fit
  double velocity[3];           // north, east, up
  double velocityParameter[3];
  double driftTerm;
  double driftSlope;
  double clockBias;
  double clockSlope;
  double meanHdop;
};
static_assert(sizeof(TQkFixPrediction) == 136);

inline constexpr double kQkPredictBiasLimit = 140000.0;   // m
inline constexpr double kQkPredictOffsetLimit = 20000.0;  // m
inline constexpr double kQkPredictSlopeLimit = 15000.0;   // m/s

// Solves the fit laid out in solver (H rows with 1, 2 or 3 parameters: (1), (t, 1),
// (t^2, t, 1); y the observations) with the reweighted single-epoch solver. On success or
// non-convergence p1.. receive the solution; otherwise the mean of the observations becomes the
// constant term. The solver's result.
int CalcParamEstimateLinearRegression(TQkLmsSolver* solver, s16 rows, double* p1, double* p2,
                                      double* p3, double* p4);

// Predicted fix at time 0 from count history entries (oldest first; at most the newest 90
// are used). The drift fit's result; -6 (logged) for scratch below 158448 bytes, a null
// argument or fewer than 2 entries.
int QkTrackingPredictFFPos(void* scratch, u32 scratchSize, const TQkFixHistoryEntry* history,
                           u32 count, TQkFixPrediction* out);

// Range regression during the tracking filter's start (mode 1 takes the first trajectory's
// velocity). The regression's result, or 0 when the speed skips it.
int CalcPosRegressionFFix(TQkTracking* t, s32 mode);
// Second trajectory from the regression velocity, copied into the first and the three saved
// trajectories. 0.
int SetUserVecinRegression(TQkTracking* t);
// Navigation result of a regression: the regression position (its geodetic form also into
// the context's user position), the regression velocity, the context's DOPs, mean-square
// residual and ellipse, and the satellites of the measurement table (at most 29). 0.
int UpdateNavResultsRegression(TQkTracking* t);
// Clock bias carried to the next snap; with the bias-reset flag the solved bias moves to
// *navClockBias (the navigation result's field, may be null) and the bias terms are zeroed. 0.
int UpdateClockBias(TQkTracking* t, double* navClockBias);
int SetNavOutputParams(TQkTracking* t, const TQkNavOutputParams* params);
int CopyQkUserPosTraject(const TQkUserPosTraject* from, TQkUserPosTraject* to);
