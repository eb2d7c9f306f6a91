// The two Kalman filters of a tracking snap: the velocity filter on the range rates (velocity,
// acceleration, clock drift of the current trajectory) and the range filter on pseudoranges
// and range rates together (the position offset from the current position, clock bias and the
// error figures of the navigation result). Each epoch lays its matrices out in the context,
// predicts, builds the rows from the satellite geometry, screens outliers, adds the altitude
// row when the geometry needs it, updates state and covariance and checks the result.
#pragma once
#include "common/types.h"
#include "records/nav_records.h"

struct TQkTracking;
struct TQkMeasTable;

// State actions of the solution machine (context = the engine record). The velocity step: the
// altitude-control result; -6 when the snap was not prepared ("a1cW"); 0 while a least-squares
// start is requested. The range step: the range filter's result; -6 when the snap was not
// prepared ("a1cU") or the filter has no measurements ("a1cT"); 0 on a least-squares start.
int RunKalmanVelocity(void* user, void* engine, int previous);
int RunKalmanCombinedRangeVelocity(void* user, void* engine, int previous);

// One velocity-filter epoch on the context's current trajectory. 0 or positive on success; -6
// or a matrix step's negative result on failure (the trajectory then holds the prediction).
int RunKalmanENU_V(TQkTracking* t);
// One range-filter epoch on the range-filter trajectory. Same convention.
int RunKalmanENURangeVel(TQkTracking* t);

// The common Doppler bias (m/s) the velocity filter takes out for its outlier pass: the
// residuals' median when at least 4 satellites are usable and |median| > 4, or > 2 with a
// spread below 1; else 0.
double QkCommonDopplerBias(double median, double spread, int usable);
// The range filter's altitude row: max(n, 4) less the deleted pseudoranges below 8, the
// terrain height in use, or at most 7 satellites.
bool QkRangeAltitudeRowWanted(int n, int rangeRemoved, s16 databaseAltitudeUsed);
// Steps after a velocity epoch with result rc: the last good trajectory or the hold, the
// bad-velocity handling, the covariance reset above quality 9, the error-case noise or the
// drive-track and standing updates. 0.
int QkVelocityEpochOutcome(TQkTracking* t, int rc);

// Mean square pseudorange residual (m^2) into the navigation result over the usable, not
// excluded measurements: pseudorange - range - clock bias of the state + satellite clock
// term, taken within half a millisecond of light. 0; -6 for a null argument.
int QkCalPsrResidual(const TQkKalmanMatrices* k, const TQkMeasTable* table,
                     const double pseudoranges[], TQkTracking* t);
