// Measurement screening of the tracking Kalman filters: innovation thresholds from the
// filters' recent history (jump detection), marking and deleting or de-weighting outlying
// measurements in place in the filter matrices (H, the innovation vectors and R's rows and
// columns stay aligned), the velocity filter's second pass on post-update residuals and the
// grading of the velocity solution. Works on TQkKalmanMatrices, TQkKalmanCovariances and the
// screening members of TQkTracking; nothing is allocated.
#pragma once
#include "common/types.h"
#include "records/nav_records.h"

struct TQkTracking;
struct TQkMeasTable;

// The second-pass floor for count measurements (4..15 from the table; 1.2 above 15, the
// table's last value; counts below 4 take the first entry).
double QkLevelLowVec(int count);

// Doppler innovation threshold (m/s) of the first velocity pass and the innovation multiplier
// (1.0, 2.0, 2.5, 3.0): base 7.0 during the first 3 Kalman snaps (which also restart the
// velocity quality memory, the start heading, the bad score and the speed-change tracker),
// else 4.0; at least 60 % of |nu| below 3.5 keeps the base; otherwise the share above base
// grades the multiplier, above 3/7 doubling the threshold. Wide mode raises it to at least
// 7.0, the bad-velocity state multiplies it by 1.5. 0; -6 ("a1gA") when count exceeds the
// matrices, outputs untouched.
int CheckDopplerJump(TQkTracking* t, TQkKalmanMatrices* k, double* threshold, s16 count,
                     s32 kalmanSnaps, double* multiplier);

// Mode 0 (velocity filter, count = m rows): deletes every Doppler row with |nu| above
// dopplerThreshold from H, nu, z (pass 1: nuSaved too) and Rv, marks flagsA and the index
// list; *removedA = the deletions, *removedB = 0. Mode 2 (range filter, count = satellites):
// pseudoranges with |nuRangeCorr| above rangeThreshold are de-weighted (Rr(k,k) = max(itself,
// 2 nu^2) while that stays below 45,000 and noDeweight is 0) or deleted (H, nuRangeCorr,
// nuRange, flagsB, Rr); then the Doppler rows of the measurements the velocity filter
// excluded are deleted; with dopplerInflation > 0 the Doppler block of Rr (its last row and
// column excepted) is multiplied by 100 x dopplerInflation; *removedA = the Doppler
// deletions, *removedB = the pseudorange deletions. The row count is not changed. 0; -6
// ("a1gA") when count exceeds the lists or the matrices, nothing changed.
int UpdateMatrixesByOutlyersThreshCheck(TQkKalmanMatrices* k, TQkKalmanCovariances* c,
                                        const TQkMeasTable* meas, s16 count, s16* removedA,
                                        s16* removedB, s16 mode, s16 pass, float rangeThreshold,
                                        double dopplerThreshold, s16* flagsA, s16* flagsB,
                                        s16 noDeweight, s16 dopplerInflation);

// After the first velocity update: residuals nu = |z - H x| over the used rows, threshold
// T = min(limit(speed, accel), max(2 x mean, floor)), second-pass flags above T, flagged ones
// re-admitted by increasing residual while more than half of count would be out and at most 3
// accepted; *threshold = the kept threshold (at least 7.0 in wide mode), *flagged = the count
// left flagged. buffer holds at least `used` doubles. 0; -6 ("a1gA") beyond capacity.
int UpdateVelErrorsSecondRepeat(TQkKalmanMatrices* k, s16 used, s16 count, double speed,
                                double accel, double* buffer, s16* flagged, double* threshold,
                                s16 removedFirst, s16 wideMode);

// Weighted RMS of nu over the used rows with weights 1 / Rv(k,k) (a diagonal at or below 1e-9
// taken as 1e-9) and the count of |nu| above 2.1. 0.
int CalcStdAfter(TQkKalmanMatrices* k, const TQkKalmanCovariances* c, s16 used, double* std,
                 s16* bigCount);

// Velocity quality value and the velocity-good flag (quality memory, bad score, rejection
// share, drift check). std = -1.0 runs CalcStdAfter first. 0; -6 ("a1ee") for count < 1;
// 0 ("a1ed") with the outputs untouched when every measurement was removed.
int CalcV_BQualParamas(TQkTracking* t, TQkKalmanMatrices* k, const TQkKalmanCovariances* c,
                       s16 count, s16 removedFirst, s16 removedSecond, double* quality,
                       double* std, s16* velocityGood, double* multiplier, double* zMean,
                       double* zStd, s32 medianRemoved, double speedAfter, s16 bigCount,
                       s32 runningSnaps);

// Pseudorange innovation threshold (m): 200 during the first 11 Kalman snaps (80 when more than
// 6 measurements and at most 22 % of them above 80 m; the big-error members reset), then 60
// (120 below 4 measurements); 200 in wide mode. 0.
int CheckRangeJump(float* threshold, s32 kalmanSnaps, TQkTracking* t);

// Big pseudorange errors: a snap with a clock correction above 150 m, half of the innovations
// above 2T, or more than 4/7 above T with 2/7 above 2T scores 2 hits (every call removes 1);
// at the fourth in a row the range filter widens (countdown 7, Pr doubled, T tripled,
// Qr(12,12) = 2.0, *noDeweight = 1). While the countdown runs T is doubled (not in the
// widening call) and the error estimate is 1000 m. 0.
int DetectBigRangeErrorsSituation(TQkTracking* t, TQkKalmanMatrices* k, TQkKalmanCovariances* c,
                                  const TQkMeasTable* meas, double clockCorrection, s16 count,
                                  float* threshold, s16* noDeweight, s16* rangesConsistent);

// flags[k] = |vector(k)| > threshold for k = 1..count; *flagged = the number set. 0.
int UpdateThreshVectorsUtility(TQkDMatrix vector, s16* flags, s16 count, double threshold,
                               s16* flagged);
// Among the flagged k the smallest |vector(k)| (lowest k on ties): *index = k (unchanged when
// none), *minimum = its magnitude (1e10 when none). 0.
int FindMinIndxVectorsUtility(TQkDMatrix vector, const s16* flags, s16 count, s16* index,
                              double* minimum);

// Caps each pseudorange innovation so that its position correction (rows 1 and 4 of K) moves
// the position by at most 5 m; skip != 0 does nothing. 0.
int LimitCorrectInnovationRV(TQkKalmanMatrices* k, s16 count, s16 skip);
// For every usable measurement whose quality word (status) is 0, subtracts its entry of the
// code-phase correction column (the noise record's auxiliary column 1) from its code phase. 0.
int UpdateCphDueQualityBySNR(TQkMeasTable* meas, const TQkKalmanCovariances* c);
