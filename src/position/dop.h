// Geometry quality and the small pieces of the snapshot fixes: dilution of precision from a
// four-column design (east, north, up, clock) with optional constraint rows, the first-fix error
// estimate, the DOP watch of the tracking navigation, signal-strength weights, one weighted
// least-squares step, the altitude-aiding decision and the altitude-aiding point.
#pragma once
#include "common/types.h"
#include "position/delays.h"
#include "position/geodesy.h"
#include "records/nav_records.h"

struct TQkTracking;

inline constexpr int kQkDopDesignRows = 34;  // 33 satellites and one constraint row
inline constexpr int kQkDopRing = 40;

// Broadcast-ephemeris DOP of a satellite mask.
struct TQkMaskDop {
  u32 mask;  // bit (svid - 1)
  double hdop;
  double pdop;
};

// The DOP design of the work area (kQkDopDesignRows x 4), laid out in its own storage slot.
TQkDMatrix LsqDopDesign(TQkLsqWork* w);

// Q = (H'H)^-1 of the first rows of the DOP design into the work area's scratch0 (4 x 4). 0;
// the Gauss-Jordan error after "a1eS".
int CalcTrackingHDOP_Util(TQkLsqWork* w, s16 rows, s16 columns);

// DOPs of n satellite rows already in the DOP design. Mode 0 with n <= 7 adds a vertical
// constraint row; another mode with n = 3 adds the direction to the Earth's centre. The
// outputs take the DOPs of that design; in mode 0 with more than 4 rows the context's current
// DOPs take the unconstrained ones (n <= 7) or the saved ones (n > 7). A singular design leaves
// every DOP as it was. 0.
int CalcTrackingHDOP(TQkTracking* t, TQkLsqWork* w, s16 n, double* hdop, double* pdop,
                     double* vdop, const TQkEcef* reference, s16 mode);

// DOP of the satellites of out->mask seen from the Kalman state's position (terms 1, 4, 7);
// HDOP = PDOP = 99 when fewer than 3 rows (-6, "e2v") or a singular design. 0 or -6.
int CalcHDOP_BCEphemeris(const TQkSatPosVel predicted[33], TQkLsqWork* w, TQkTracking* t,
                         TQkMaskDop* out, const TQkEnu satPositions[], const TQkEcef* reference,
                         s16 altitudeFlag);

// DOPs after a snapshot fix from the context's satellites and the error estimate (m) of the
// fix: 500 with fewer than 4 satellites, else (2 sigma when sigma > 20, else 40) x VDOP + 50.
// The estimate goes to *errorEstimate (the navigation result's field). 0.
int FirstFixERR_Hdop(TQkTracking* t, double sigma, double* errorEstimate);

// DOP watch: pushes the saved (which = 1) or current HDOP into the ring; from the 16th snap on
// more than 28 of 40 above 50 take the predicted filter position and give -6; an HDOP above 15
// (6) sets the tracking error estimate to 1000 (500) m. 0 or -6.
int UpdateTrackStatusByHdop(TQkTracking* t, s16 which);

// Signal-strength weight (1/sigma^2) of an SNR in dB: above 32, 25, 18, 15 dB sigma 7, 15, 20,
// 40 m, else 70 m.
double SnapshotWeight(float snr);

// The snapshot weights into the diagonal of the covariance record's Rv (laid out by the
// caller, at least min(m, list count) + 1 square): the next diagonal element (1-based, counting
// only used measurements) for each of the first min(m, measurement count) list entries whose
// exclusion value is not 1. exclusion holds that many entries. 0; -6 for a null argument or an
// Rv not laid out.
int SetR_FF(TQkKalmanCovariances* covariances, const TQkPreparedList* list,
            const s16 exclusion[]);

// x = (H'WH)^-1 H'W y over row count - removed rows (stored back), W = the covariance record's
// Rv: the gain stays in w->gain, x goes to column 1 of w->scratch1 and of w->HtRH (the rest of
// HtRH keeps the inverse), the post-fit residuals to w->residuals. The Gauss-Jordan result (0
// or -6; x untouched on failure).
int CalcFirstFixLMS(TQkLsqWork* w, const TQkKalmanCovariances* covariances, s16 removedRows,
                    s16 columns);

// Altitude-aiding decision by satellite count n and altitude-aiding mode. 0.
int FirstFixAltSatDecision(s16 n, s16 mode, s16 flag, u16* counter, u16* use,
                           s32* fewSatellites);

// The altitude-aiding point under position: height from the terrain database (source 4) or
// the context's aiding altitude. 0, or the database's negative result.
int GetFFExtAltitude(TQkTracking* t, const TQkEcef* position, TQkLla* geodetic, TQkEcef* ecef,
                     s32 source, double* radius, s16 n, s16 flag, s16* use);
