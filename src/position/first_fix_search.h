// Coarse search on the Earth for the first fix: every point of a 5-degree latitude/longitude
// grid on the WGS-84 ellipsoid is scored by how well the measured Dopplers agree with the range
// rates it implies (one common oscillator term) times how well the unambiguous pseudoranges agree
// with its distances (one common clock term); the best point is refined by parabolic
// interpolation. Also the grid-point Doppler scores of the equal-Doppler-spread search.
#pragma once
#include "records/first_fix_records.h"

inline constexpr int kQkGridRows = 36;     // latitude -87.5 + 5 i degrees
inline constexpr int kQkGridColumns = 72;  // longitude 5 j degrees
inline constexpr double kQkVisibilityRadius = 6400000.0;  // m
inline constexpr double kQkVisibilityLimit = 0.15;
inline constexpr double kQkGridMaxMean = 1000.0;  // m/s, |mean Doppler consistency| of a candidate

// Entry k = -cos(k x 2.5 degrees), five decimals. Row i: cos(lat) = [2i + 37], sin(lat) = [2i + 1];
// column j: cos(lon) = [2j + 72], sin(lon) = [2j + 36].
extern const float phase_table[217];
// Distance (m) from the Earth's centre of the WGS-84 ellipsoid point at geodetic latitude i
// degrees, 0.1 mm.
extern const double earth_rad_by_el[91];

// Standard deviation with divisor n - 1; 0 for n < 2.
double STD_Double(const double* values, int n);

// Grid point (row, column): position out (ellipsoid surface), flag -1 when a satellite fails
// the visibility test, mean Doppler consistency (m/s), score = std(consistency) x std(range
// residual). Range residuals of the first kQkFirstFixRows entries go to residuals (may be null).
// radius and longitude are not used (the column gives the longitude); latitude (rad) picks the
// radius.
void CalcStdVelocity3Sats(TQkFirstFixDb* db, double radius, double longitude, double latitude,
                          int row, int column, double* score, float* mean, double* residuals,
                          TQkEcef* position, s16* flag);
// The refined point with exact trigonometry: position (and the Doppler std and mean).
void CalcStdVelocityFloat(TQkFirstFixDb* db, double radius, double longitude, double latitude,
                          float* std, float* mean, TQkEcef* position);

// Scan of the 2,592 grid points and refinement of the best one: *coarse gets the refined point.
// 0; -6 with more than kQkFirstFixMaxSolve entries (nothing evaluated), or without a candidate
// (logged; *coarse = the kept best position, zeros when none).
int CoarsePosSearchOnEarth(TQkFirstFixDb* db, TQkFirstFixTimingTable* table, TQkEcef* coarse);

// ---- Doppler scores of the equal-Doppler-spread search ----------------------------------------

// One satellite of that search: validity -1 marks a satellite without a usable prediction.
struct TQkDoppSpreadSat {
  s32 svid;
  float doppler;    // Hz
  float snr;        // dB
  float codePhase;  // chips
  s32 validity;
  TQkEcef position;  // m
  TQkEcef velocity;  // m/s
};

// Doppler consistency (Doppler x wavelength + range rate, m/s) of the valid satellites at the
// point (latitude, longitude rad) of a sphere of radius m: std (divisor n - 1) and mean; position
// out.
void CalcStdVelocity(const TQkDoppSpreadSat* sats, int count, double radius, double longitude,
                     double latitude, float* std, float* mean, TQkEcef* position);
// The same with the largest and smallest consistency value (the spread is their difference) and
// flag -1 when a valid satellite fails the visibility test.
void CalcStdVelExDoppSprd(const TQkDoppSpreadSat* sats, int count, double radius,
                          double longitude, double latitude, float* std, float* mean,
                          float* largest, float* smallest, s16* flag, TQkEcef* position);
