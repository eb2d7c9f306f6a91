// Multi-epoch regressions of the tracking navigation: the newest epoch record of the navigation
// history (satellites, sigmas, ranges), the per-epoch design rows, the Doppler regression
// (velocity and clock drift from up to four epochs) with its quality figure, the range
// regression (position correction from up to six epochs within 15 s), and the single-snap
// velocity fit with residual screening. The solvers and records are those of lms_solver.h.
#pragma once
#include "common/history.h"
#include "common/types.h"
#include "position/lms_solver.h"
#include "records/nav_records.h"

struct TQkTracking;

inline constexpr int kQkRegressionResiduals = 90;
inline constexpr double kQkRegressionSpeedLimit = 90.0;  // m/s
inline constexpr double kQkRangeEpochWindow = 15.0;      // s

// Epoch time of a snap: seconds and nanoseconds each narrowed to single precision, summed in
// double (s).
double RegressionEpochTime(const TQkAgpsTime& t);

// Fills the newest history record for the regressions: sigmas, ranges and satellites of the
// snap (at most 15), its rank area cleared first. 0; -6 (logged) for a null argument, a work
// block below TrackingRankResults_MemSize(), a history whose records are smaller than an epoch
// record, or no newest record.
int InitRegression(void* work, u32 workSize, const TQkEnu satPositions[],
                   const TQkEnu satVelocities[], const s16 svids[], float constraintAltitude,
                   TQkHistory* history, const double rateSigmas[], const double ranges[],
                   const TQkEcef* reference, s16 count, u8 rangeUse);

// Entries of one epoch record from the caller's satellite list; measured range rates and range
// sigmas from the record's measurements with the same svid; ranks of the measurements cleared.
int EnterRnkPosVelwWeight2(s16 count, const s16 svids[], const TQkEnu satPositions[],
                           const TQkEnu satVelocities[], const TQkEcef* reference,
                           const double rateSigmas[], const double ranges[],
                           TQkRankEpoch* epoch, float constraintAltitude, u8 rangeUse);

// Range-rate design rows and residuals of one epoch (offsets[epochIndex] its time offset from
// the newest epoch, s); measurements ranked above 122 exclude their entries. 0.
int CalcRnkVel2D2(TQkRankEpoch* epoch, s16 epochIndex, float drift, const double offsets[]);

// Range design rows and residuals of one epoch; referenceOffset is the epoch's reference seen
// from the newest epoch's reference (local frame). 0.
int CalcRnkRng(TQkRankEpoch* epoch, s16 epochIndex, const double offsets[],
               const TQkEnu* referenceOffset);

// Doppler regression over up to four history records: velocity (north, east, up, m/s), clock
// drift (m/s), quality, the final |residual| of each row into residuals[90] and the row counts.
// Ranks and lowered row counts are written back into the history. 0; -6 (logged) for bad
// arguments, fewer than two records with entries, a failed solve or a speed above 90 m/s
// (outputs 0).
int CalcRegressionDoppler(void* work, u32 workSize, const s16 svids[], TQkHistory* history,
                          double velocity[3], double* drift, double* quality,
                          double residuals[kQkRegressionResiduals], TQkRegRowCounts* rows);

// Quality of a converged Doppler solve: sqrt of the largest diagonal of (H'H)^-1 times the mean
// |residual| (each capped at 5, the capped value stored). 0; -6 for a singular design.
int CalcRegresionQual(TQkLmsSolver* solver, double* quality, double residuals[],
                      const TQkRegRowCounts* rows);

// Range regression over the history records within 15 s of the newest (and after cutoffTime):
// local position correction (north, east, up, m) and clock term (m). 0; -6 for bad arguments
// or too few epochs; the solver's error (outputs 0).
int CalcRegressionRange(void* work, u32 workSize, const s16 svids[], TQkHistory* history,
                        u16 minimumEpochs, double position[3], double* clock,
                        double modelSelector, double cutoffTime);

// Pops min(count, 6) records. 0, or the history's count result when records remain.
int ClearNavHistory(TQkHistory* history);
