// Heading and drive-track smoothing of the tracking output: the angle filters, the turn limit
// of the velocity filter's horizontal velocity, the speed-change tracker, and the drive-track
// smoother that keeps a 13-point ring of recent positions in a local metric frame
// (N = latitude x 6,400,000, E = longitude x 6,400,000 x cos(latitude at the start)), fits
// lines through it, blends fit and measurement, freezes the heading when slowing in a straight
// line, holds the position while standing and writes a fix-time and a lead-time position.
// Angles are radians in [-pi, pi], headings measured from east towards north.
// Records: TQkDriveTrack and TQkSpeedChange (records/tracking.h).
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "records/geodesy_records.h"
#include "records/nav_records.h"

struct TQkTracking;
struct TQkDriveTrack;
struct TQkSpeedChange;

// Scale of the smoother's local frame (m per radian).
inline constexpr double kQkDriveTrackScale = 6400000.0;

// *out = angle brought into [-pi, pi] by whole turns; a non-finite angle is passed through. 0.
int UnwrapAngle(double angle, double* out);
// Rate-limited exponential filter: the step from previous towards newAngle (the short way) is
// limited to maxStepDegrees, then alpha of it is taken. 0.
int FilterAngle(double newAngle, double previous, double alpha, double maxStepDegrees,
                double* out);
// Turns the Kalman state's horizontal velocity (x2 east, x5 north) from the start heading by at
// most half the change and at most 0.6109 rad per call, keeping magnitude `speed`; accepts the
// new direction at once at 2 m/s or below or after a velocity reset. 0.
int DirectionAbsorber(TQkTracking* t, TQkKalmanMatrices* k, double speed);
// Speed-change tracker (counters 0..3) from the new horizontal speed; below 1.2 m/s after a
// deceleration the predicted accelerations (xp 3, 6, 9) are cleared. 0.
int HandleKVDeacceleration(TQkSpeedChange* tracker, TQkKalmanMatrices* k, double speed);
// *speed = the horizontal speed of the Kalman state; nothing is limited. 0.
int LimitVertVelocity(TQkKalmanMatrices* k, double* speed);

// alpha = |x|^0.6 / 1.7 - 0.11, within 0.1..0.9. 0.
int CalcSmoothAlfa(double x, double* alpha);
// x reduced into [0, m) (m > 0); a non-finite x or a non-positive m returns x unchanged.
double Modulu_Double(double x, double m);
// Straight-line fit value = intercept + slope x dt over the last `count` track points (at most
// 13, "a1fr" above 12), dt from the newest point with the week folded at 518,400 / -604,700 s;
// skipOld 1 leaves out points older than 8 s; E or (useNorth != 0) N. slope and intercept are 0
// when the fit has no solution. The fit's result (0, or negative for a degenerate fit).
int SmoothTrackDriveCalcPolFitDel(TQkDriveTrack* track, s32 count, double* slope,
                                  double* intercept, s16 useNorth, s16 skipOld);
// *out = w b + (1 - w) a, w = 0.1 / 0.25 / 0.35 for speed-filter selector 1 / 2 / 3, else 0. 0.
int FilterSpeedForNavOutput(const TQkDriveTrack* track, double a, double b, double* out);
// 1 when the frozen heading should be released at time t (20 s unconfirmed, 20 s after the
// standing confirmation, or 30 m from where it froze), else 0.
int ExitFixedAzimuthCondition(const TQkDriveTrack* track, double t);
// Smoothed east and north velocity (half each from the current trajectory) and their speed. 0.
int UpdateDriveTrajAngle(TQkTracking* t);

// One smoother step after the fusion: snapTime and the fused ECEF position and trajectory in,
// the fix-time (outNow) and lead-time (outLead, leadTime seconds ahead) geodetic positions
// (radians, m), the context's output heading (radians) and *fixedAzimuthOut (1.0 while the
// heading is frozen) out. 0; -6 when the snap time went backwards ("a1fp", "a1fo") or the
// input is not finite ("a1gC"; the track state unchanged), with the unsmoothed position in
// both outputs; the negative result of a failed line fit ("a1fl", "a1fm") after the outputs
// are written.
int SmoothTrackDriveWP(TQkTracking* t, TQkDriveTrack* track, TQkAgpsTime snapTime,
                       TQkEcef position, TQkUserPosTraject* trajectory, double standing,
                       double velocityQuality, s32 runningSnaps, TQkLla* outNow, TQkLla* outLead,
                       double* fixedAzimuthOut, double leadTime);
