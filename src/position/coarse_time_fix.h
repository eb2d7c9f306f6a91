// Coarse-time fix: when GPS time is known only coarsely, a five-parameter least-squares fix
// (position, clock bias and the time offset, whose partial derivative is each satellite's
// range rate) finds the time error; the satellites are then moved along their velocities by the
// rounded offset, the snapshot fix is solved again at the corrected time, the satellite count
// is checked against the altitude mode, velocity and heading are computed and the result is
// written into the navigation result.
#pragma once
#include "common/types.h"
#include "position/geodesy.h"
#include "records/nav_records.h"
#include "records/sat_pos_vel.h"
#include "position/snapshot_fix.h"

struct TQkNavResult;

inline constexpr int kQkCoarseMinSatellites = 5;
inline constexpr double kQkCoarseMaxOffset = 30.0;   // s, |X5| for convergence
inline constexpr double kQkCoarseConverged = 0.1;    // m
inline constexpr double kQkCoarseAcceptable = 500.0; // m
inline constexpr double kQkCoarseSingular = 10000.0; // time-offset dilution of a singular solve
inline constexpr u32 kQkCoarsePadBytes = 33 * sizeof(TQkEcef) + 2 * sizeof(double);

// Time-quality record of the five-parameter solve.
struct TQkCoarseTimeQuality {
  double dilution;    // time-offset dilution, written on request
  double lastOffset;  // s, the last solve's X5
};

// Position and velocity in the local frame about the user position (north, east, up).
int ConvertSatPosVelEcef2Enu(const TQkSatPosVel* satellite, const TQkEcef* user, TQkEnu* position,
                             TQkEnu* velocity);
int ConvertSatPosVelEcef2Enu2(const TQkEcef* position, const TQkEcef* velocity,
                              const TQkEcef* user, TQkEnu* positionOut, TQkEnu* velocityOut);

// count = min(count, 60): work area minimum size 12 and row count count; the covariance
// record's state count 12 and measurement count m = count (the list entries SetR_FF weighs). 0.
int SetOffBoardSolMatrixes(TQkKalmanCovariances* covariances, TQkLsqWork* work, s16 count);

// Unweighted (H'H)^-1 over the rows in use; dilution = sqrt(Q55), 10000 when singular.
int CalcCoarseTimeTQual(TQkLsqWork* work, s16 parameters, TQkCoarseTimeQuality* quality);

// The time offset brought to a whole millisecond (s), rounded half away from zero in single
// precision.
double CoarseTimeRoundMs(double seconds);

// Five-parameter fix. Time offset out = solved offset + mean travel time (s); quality written
// only with more than 5 rows. -6 below 5 satellites ("e2m").
int SolveFirstFixCoarseTime(const TQkFixContext* context, TQkLsqWork* work,
                            TQkKalmanCovariances* covariances, const s16 exclusion[], s8 dilution,
                            TQkEcef* position, double* clockBias, double* quality,
                            double* timeOffset, TQkCoarseTimeQuality* timeQuality);

// Snapshot fixes at trial times (k - trials/2) x step + start with the satellites moved along
// their velocities; the positions are restored before the return. Keep-last 1 adopts the last
// trial's position as the user position and puts its clock bias into errors[1]; otherwise
// *best is the trial with the smallest error. The last fix's result.
int OffBoardTimeIteration(const TQkFixContext* context, TQkKalmanCovariances* covariances,
                          TQkLsqWork* work, const TQkEcef savedSatellites[], s16 trials,
                          double step, double start, double errors[], s16* best, s16 keepLast);

// Whether count satellites suffice for the altitude mode (mode 4 asks the height database).
int CoarseTimeAltSatDecision(const TQkFixContext* context, s16 count, s32 mode,
                             const TQkEcef* position, u8* enough);

// Velocity and heading (90 - atan2(north, east) in degrees) of the fix. 0 accepted, -6 rejected.
int CoarseTimeVelocitySolution(const TQkFixContext* context, double* heading);

// Writes the user position, fix time, velocity, DOPs, time correction, heading (0..360) and
// satellites used into the navigation result, status 0.
void ReportOffBoardResult(TQkTracking* tracking, TQkNavResult* nav, double timeCorrection,
                          double heading);

// The coarse-time fix on the prepared snap: time correction (s) and heading (degrees). 0 or
// negative.
int FindCoarseTimeFFix(const TQkFixContext* context, TQkKalmanCovariances* covariances,
                       TQkLsqWork* work, double* timeCorrection, double* heading);

// The state action: the previous result on success, -6 on failure.
int CoarseTimeFFixSolution(void* user, const TQkFixContext* context, int previous);
