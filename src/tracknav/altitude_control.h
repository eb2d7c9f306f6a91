// Vertical aiding of the two tracking Kalman filters: the zero-vertical-velocity row of the
// velocity filter, the altitude row of the range filter, and the altitude control that keeps
// the altitude estimate (filter height, dead-reckoned vertical step, terrain height of the
// height database), picks the row's sigma and widens the range filter's covariance when
// satellites come back after a stretch with too few. Also the scratch sizes of the tracking
// navigation. Members: the altitude-control block of TQkTracking (records/tracking.h).
#pragma once
#include "common/types.h"
#include "records/nav_records.h"

struct TQkTracking;

// Scratch bytes every tracking navigation entry point needs, and those of the output thread's
// prediction between fixes (a region of its own after the main pad).
inline constexpr u32 kQkTrackingMngrMemSize = 166912;
inline constexpr u32 kQkTrackingPredictionMemSize = 149664;
u32 TrackingMngrMemSize();
u32 TrackingPredictionMemSize();

// Altitude-control modes.
inline constexpr s16 kQkAltitudeControlNormal = 0;
inline constexpr s16 kQkAltitudeControlRecovery = 1;
// Variance of the velocity filter's zero-vertical-velocity row, (m/s)^2.
inline constexpr double kQkVerticalVelocityRowVariance = 9.0;

// 1 when the state's vertical velocity (x8) is implausibly large for its horizontal speed
// vh = |(x2, x5)| (at least 0.05): |(vh, x8)| < 12, vh > 1 and |x8 / vh| > 0.5. Else 0 (also
// for a record that is not laid out).
int CheckAltSatKalmanCondition(const TQkKalmanMatrices* k);

// The altitude row. Mode 0 (velocity filter): row r = count - removedB + 1 gets H(r, 8) = 1,
// nu(r) = -xp(8) and Rv(r, r) = 9 (its row and column cleared). Mode 2 (range filter):
// count = satellites, removedA the deleted pseudorange rows, removedB the removed range-rate
// rows (the mode-2 screening returns these two the other way round); the row goes in right
// after the remaining pseudorange rows, r = count - removedA + 1: rows r..N of H and rows and
// columns r..N of Rr move down (and right) by one, H(r, 7) = 1, nuRange(r) = altitudeCorrection
// - xp(7), Rr(r, r) = sigma^2. 0 when the row was inserted; -6 (logged "a1gA") when it would
// not fit the laid-out matrices (67 range-filter rows, 34 velocity-filter rows), the counts
// do not make a row, or a record is not laid out: nothing changed, the caller adds no row.
int InsertTrackingAltitudeConstrain(TQkKalmanMatrices* k, TQkKalmanCovariances* c,
                                    float altitudeCorrection, s16 count, s16 removedA,
                                    s16 removedB, s16 mode, s16 sigma);

// Terrain height for the lead-time output position (degrees and metres) from the context's
// height database: on success *altitude = the height, the initial altitude and the database
// quality members take the height and its quality ("dp,..."). The lookup's negative result
// (-3 without a database) with nothing changed; -27 ("c3x") for a height without quality.
int CheckAltitudeFromDB(TQkTracking* t, double* altitude, float height);

// One altitude-control step at the end of the velocity filter: outputs the altitude correction
// (estimate - fix-time output height) and the range filter's altitude sigma; updates the mode,
// level, countdown, remembered satellite count, estimate, database-used flag and the range
// filter's covariance (x4 when satellites return, 2500 / 400 diagonal resets, save and
// restore). A non-finite estimate (database height, vertical velocity) keeps the previous one
// ("a3id"). 0; -1 for a null argument.
int AltitudeControl_2(TQkTracking* t, float* altitudeCorrection, s16* sigma,
                      double horizontalSpeed, double velocityQuality);
// The same structure with the blend 0.8 / 0.2, sigmas 10 and 30, a covariance factor of 10
// when satellites return and the dead-reckoned step limited to 0.25 of the horizontal speed.
int AltitudeControl(TQkTracking* t, float* altitudeCorrection, s16* sigma,
                    double horizontalSpeed, double velocityQuality);
// The estimate straight from the database: correction = height - fix-time height, sigma = 2 x
// its quality; without a database height the outputs and the estimate stay. The lookup's
// result.
int AltitudeControl_DB(TQkTracking* t, float* altitudeCorrection, s16* sigma);
