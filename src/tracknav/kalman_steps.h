// The steps the tracking Kalman filters are assembled from: zeroing, state transfer,
// prediction, the measurement matrix from the satellite geometry, the gain, the state update
// from the innovations and the covariance update. The heavy products run in single precision
// on copies carved from the work pad; when the pad cannot hold them (or the float solver
// fails) each step does the same computation in double precision on the records' matrices.
// Filter kind: 0 the velocity filter (Pv, Qv, Rv), 2 the range filter (Pr, Qr, Rr); any other
// non-zero kind uses the range filter's matrices. Records: TQkKalmanMatrices,
// TQkKalmanCovariances (laid out by kalman_model.h), TQkMeasTable.
#pragma once
#include "common/types.h"
#include "records/geodesy_records.h"
#include "records/nav_records.h"
#include "records/sat_pos_vel.h"

struct TQkMeasTable;

// Clears, with the record's n and rows: kind 2: H (2 rows x n) and K (n x 2 rows); other kinds:
// H (rows x n), K (n x rows) and G's first 4 columns; always x, xp, W1, W2 and I; then kind 0:
// z, hx, nu; kind 2: z, hx, nu (2 rows), r and nuRange. 0; -6 ("a1gA") when the rows exceed
// the record's capacity or the record is not laid out, nothing cleared.
int ZeroMatrixes(TQkKalmanMatrices* k, s32 kind);
// request 1: Qv and Qr; always Rv and Rr (the rows the filters use, (m4 + 1) and (2 m4 + 1)
// square), the auxiliary column, F and Ft. 0.
int ZeroCovMatrixes(TQkKalmanMatrices* k, TQkKalmanCovariances* c, s16 initialisationRequest);
// Clears both counts and, for all 60 entries, the satellite numbers, exclusion marks, the two
// per-measurement prediction doubles and the measurement entries; the elevation terms stay.
void ZeroTrackUtilData(TQkMeasTable* table);

// x from the trajectory's 12 terms (state order). 0; -6 when x is not laid out.
int InitKStateVector(TQkKalmanMatrices* k, const TQkUserPosTraject* traject);
// x into all 12 terms of the trajectory. 0; -6 when x is not laid out.
int UpdateUserPosByStateVector(const TQkKalmanMatrices* k, TQkUserPosTraject* out, s16 ignored);

// xp = F x and P = F P F' + Q (Pv/Qv for kind 0, Pr/Qr otherwise); "a1fS" and double
// precision when the pad is short. 0; -6 when the records are not laid out.
int PredictKalmanVStateCovar(TQkKalmanMatrices* k, TQkKalmanCovariances* c, s32 kind,
                             s32 ignored, u8* pad, u32 padSize);
// First range-filter snaps: xp = F x, Pr = Pr + Qr. 0; -6 when not laid out.
int PredictKalmanVStateCovar1st(TQkKalmanMatrices* k, TQkKalmanCovariances* c, s32 kind,
                                s32 ignored, u8* pad, u32 padSize);
// x = (0, vE, 0, 0, vN, 0, 0, vU, 0, b, d, 0) from velocity (north, east, up), then xp = F x:
// the displacement over the interval F was built for. 0; -6 when not laid out.
int PredictKalmanNonStateCovar2(TQkKalmanMatrices* k, const double velocity[3], double clockBias,
                                double clockDrift);
// xp = F x alone (no engine caller). 0; -6 when not laid out.
int PredictKalmanNonStateCovar(TQkKalmanMatrices* k);
// With no usable satellite: x = xp with the accelerations and the drift rate set to 0,
// *out = 0 and -6. Otherwise 0, nothing changed.
int CheckSatPosListDecide(TQkKalmanMatrices* k, s32 satellitesUsable, s16* out);

// Measurement rows from the geometry about the predicted position: per used satellite i
// (skipped with "a1fK" when excluded, without a prediction carrying its number, or at the
// user's position), h = -(satellite - user) / range; kind 0 range-rate rows (H columns 2, 5,
// 8, 11; z = the satellite's own range-rate term, G = (h, 1)); kind 1 pseudorange rows
// (columns 1, 4, 7, 10); kind 2 both, the range-rate row at row + satellites used, z and r
// (the range). *rowsFilled = the satellites filled. 0; -6 ("a1gA") when the used count
// exceeds the tables or the matrices, nothing written.
// cache holds 33 records indexed by satellite number; satPos and satVel one entry per used
// satellite (compacted order).
int FillHvMatrix(TQkKalmanMatrices* k, const TQkMeasTable* table, const TQkSatPosVel cache[],
                 const TQkEnu satPos[], const TQkEnu satVel[], s32 kind, s16* rowsFilled);

// K = P H' (H P H' + R)^-1 over the remaining rows: kind 0 rows - a (+ 1 when d is 1); kind 2
// with keep 0 2 rows + d - c - a; the count is stored in the record. 0; -6 ("a1fX") when no
// row remains; -6 ("a1gA") beyond capacity, ("a1gB") for a non-finite H, R or P, the record
// unchanged; "a1fY" and double precision when the pad is short or the float solver fails;
// "a1fV" and the elimination result when S is singular in double precision too.
int CalcKalmanGain(TQkKalmanMatrices* k, TQkKalmanCovariances* c, s32 kind, s32 rateRemoved,
                   s16 rangeRemoved, s32 ignored, s16 extraRows, s16 keepRows, u8* pad,
                   u32 padSize);
// dx = K nu, x = xp + dx. Kind 2 first assembles nu: the N - b range-rate innovations move
// (as one block) behind the N + d - c range innovations taken from nuRange (N the usable
// count). 0; -6 ("a1fH") when the record's rows do not cover the assembly, ("a1gA") beyond
// capacity, ("a1gB") for a non-finite innovation; x unchanged then.
int UpdateStateVecbyInnovation(TQkKalmanMatrices* k, const TQkMeasTable* table, s32 kind,
                               s32 rateRemoved, s16 rangeRemoved, s32 ignored, s16 extraRows);
// P = (I - K H) P (Pv for kind 0, Pr otherwise); "a1fE" and double precision when the pad is
// short. 0; -6 (kind 2 with 2N - a - b above the rows: "a1g1", "a1fE", "a1fD"; beyond
// capacity: "a1gA"), P unchanged.
int UpdatePcovMatrix(TQkKalmanMatrices* k, TQkKalmanCovariances* c, const TQkMeasTable* table,
                     s32 kind, s16 removed1, s16 removed2, s32 ignored, u8* pad, u32 padSize);
