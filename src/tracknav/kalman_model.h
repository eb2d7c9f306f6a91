// The model the two tracking Kalman filters share: the layout of their matrices inside the
// context's records, the snap interval, the initial covariance, the process noise, the
// constant-acceleration transition and the measurement noise from signal strength, elevation
// and speed. State rows (1-based): E p/v/a 1..3, N p/v/a 4..6, U p/v/a 7..9, clock bias (m),
// drift (m/s) and drift rate (m/s^2) 10..12, in the local frame about the context's origin.
// Records: TQkKalmanMatrices and TQkKalmanCovariances (position/nav_records.h).
#pragma once
#include "common/log.h"
#include "common/time.h"
#include "common/types.h"
#include "records/nav_records.h"

struct TQkTracking;
struct TQkMeasTable;

// Log module of the tracking filter.
inline constexpr u32 kQkKalmanLogModule = kQkLogModuleData;

// ---- layout -------------------------------------------------------------------------------

// Lays every matrix of the record into its storage for the largest row count
// (kQkKalmanMaxRows: H, z, nu, ... have that many rows, K that many columns, G one row more),
// so any row count up to it indexes inside the record whatever the filter in turn; the gain
// fall-back products are laid by the gain step at their real shapes. Sets n = 12; rows is
// stored. Nothing is cleared. 0; -6 (logged "a1gA") for rows outside 0..kQkKalmanMaxRows, the
// record unchanged.
int KalmanLayoutMatrices(TQkKalmanMatrices* k, s16 rows);
// Lays Pv, Pr, the saved Pr, Qv, Qr (n x n), Rv ((m4 + 1) square), Rr ((2 m4 + 1) square) and
// the 60 x 2 auxiliary column into the record's storage, Rv at kQkCovarianceRvOffset (where the
// snapshot fixes also lay their weights, so re-lay after a snapshot fix). Rv and Rr are laid
// for the largest count (kQkCovarianceMaxMeasurements), so m may change between snaps. Sets
// n = 12 and m. Nothing is cleared. 0; -6 (logged "a1gA") for m outside
// 0..kQkCovarianceMaxMeasurements, the record unchanged.
int KalmanLayoutCovariances(TQkKalmanCovariances* c, s16 m);
// Start of a field's storage region in the matrices record (null for a field that is not a
// matrix of the record). The gain fall-back lays PHt, Ht and S there at their real shapes.
u8* QkKalmanRegion(TQkKalmanMatrices* k, TQkDMatrix TQkKalmanMatrices::*field);

// ---- snap interval and counters -----------------------------------------------------------

// *dt = (current - previous) in seconds of week (nanoseconds included), folded by a week beyond
// +-604,750 s; dt <= 0 is logged "a1g6" (warning). 0 (-1 for a null pointer).
int DeltaTimeLastSnapCalc(const TQkAgpsTime* current, const TQkAgpsTime* previous, double* dt);
// previous = current, current = snapTime; with keepPrevious 0 previous becomes snapTime one
// second earlier (second 0 goes to second 604,799 of the week before), snapTime's nanoseconds.
void SetCurrPrevSnapsTime(TQkAgpsTime* current, TQkAgpsTime* previous,
                          const TQkAgpsTime* snapTime, s32 keepPrevious);
// Round-robin satellite to (number mod 32) + 1; the epoch and Kalman-phase counters back to
// 2000 once above 2,140,000,000.
void AdvanceAccumNumSnapsAtTerminate(TQkTracking* t);

// ---- covariance, process noise, transition -------------------------------------------------

// Clears Pv and Pr (n x n) and writes their diagonals: 2500 / 100 (not from the start
// trajectory), 250 / 9 (from it, |standing| < 1e-9), 140 / 1 (from it, standing). 0.
int KalInitP(TQkKalmanCovariances* c, u8 fromStartTrajectory, double standing);
// Diagonal process noise, other entries untouched: Qv(3,3) = Qv(6,6) = 0.5 q, Qv(9,9) = 0.1 q,
// Qv(12,12) = q; Qr(3,3) = Qr(6,6) = Qr(9,9) = 0.01 q, Qr(12,12) = 0.1 q. 0.
int SetQ_QV(TQkKalmanCovariances* c, double q);
// With setVelocityFilter 1: Qv(3,3) = Qv(6,6) = Qv(9,9) = 0.01 a q, Qv(12,12) = 0.1 b q;
// always Qr(3,3) = Qr(6,6) = Qr(9,9) = 0.01 c q, Qr(12,12) = 0.1 d q. 0.
int SetQR_QV_2(TQkKalmanCovariances* c, double q, double a, double b, double cr, double d,
               s16 setVelocityFilter);
// F = four constant-acceleration blocks [[1, dt, dt^2/2], [0, 1, dt], [0, 0, 1]] on the
// diagonal (entries outside them untouched), Ft = F'. 0; -6 when F or Ft is not laid out.
int SetFmat(TQkKalmanMatrices* k, double dt);

// ---- measurement noise ---------------------------------------------------------------------
// The setters write diagonal entries k = 1..min(m, usable count) only; speed is the
// horizontal speed (m/s). They never fail (0).

// Floor index u = round(e / 5) of an elevation term e (single precision, half away from zero),
// clamped to 0..15.
int QkNoiseElevationIndex(double elevationTerm);
// Range sigma floor (m) and range-rate sigma floor (m/s) for a floor index.
double QkNoiseRangeFloor(int u);
double QkNoiseRateFloor(int u);

// Rv(k,k) and Rr(k,k) from the SNR tables of the measurement's kind, raised to the elevation
// floors; the auxiliary column's entry (k, 1) cleared.
int SetR_RV_DCOR_E4(TQkKalmanCovariances* c, const TQkMeasTable* table, double speed);
// The Rv part of SetR_RV_DCOR_E4 alone.
int Set_RV_DCOR_E4(TQkKalmanCovariances* c, const TQkMeasTable* table, double speed);
// Rv(k,k) of the range filter's velocity rows (kind-0 SNR + 10 dB), no floor.
int SetRV_for_KalmanRV(TQkKalmanCovariances* c, const TQkMeasTable* table, double speed);
// Rv(k,k) of the velocity filter (kind-0 SNR + 10 dB), speed factor 0 / 1 / 0.5 below 2.5,
// below 12 and from 12 m/s.
int SetRv_KalmanV(TQkKalmanCovariances* c, const TQkMeasTable* table, double speed);
// After a failed velocity filter: SetRV_for_KalmanRV at the context's horizontal speed, then
// Rr(k,k) = vs x Rv(k - m, k - m) for k = m + 1..2m (vs the velocity-noise scale). Its result.
int SetRVinErrKalV(TQkTracking* t);
// The range-rate block of the range filter's noise follows the velocity filter's:
// Rr(k,k) = vs x Rv(k - m, k - m) for k = m + 1..2m.
void QkRangeRateNoiseFromRv(TQkKalmanCovariances* c, double vs);

// De-weights a range row whose position correction dominates: c[j - 1] and the record's
// contribution scratch (1-based) get max(|K(1,j) nuRange(j)|, |K(4,j) nuRange(j)|) for
// j = 1..rows; with |gate| < 1e-9, an outlier found by CheckCorR and epoch > 10, the outlier's
// Rr(k,k) becomes 2 nuRange(k)^2 and then every Rr(j,j), j <= rows, is halved; *applied = 1.
// 0; -6 (logged "a1gA") when rows exceeds the scratch or the matrices, nothing changed.
int Adjust_R_by_CoordR(TQkKalmanCovariances* c, TQkKalmanMatrices* k, double contributions[],
                       s32 rows, s32 ignored, s32 epoch, float gate, s16* applied);
// Sorts values[0..count-1] ascending in place; T = max(3 x median, 3.0); *index = the j
// (1..count) whose contribution scratch entry is the largest above T (first on ties), 0 when
// none. 1 when one was found, else 0 (also for count < 2).
int CheckCorR(TQkKalmanMatrices* k, double values[], s32 count, s16* index);

// out[k - 1] = sqrt(Rr(k,k)) for k = 1..count (at most the laid-out rows). 0.
int CalcDigRforRegration(float out[], s32 count, const TQkKalmanCovariances* c);
