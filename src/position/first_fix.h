// The first fix without a prior position: measurement preparation, coarse search on the Earth,
// a weighted Gauss-Newton solution of position and clock with an Earth-radius constraint row,
// the quality gates that accept or reject it, the re-prediction at the result and the DOPs with
// and without the Earth constraint. WGS-84 geodesy. All memory comes from the caller's work
// buffer (NavFirstFixAutonomous_MemSize bytes), matrices included.
#pragma once
#include <limits>
#include "records/raw_results.h"
#include "records/first_fix_records.h"
#include "position/first_fix_timing.h"
#include "position/predicted_sat_info.h"
#include "records/sat_pos_vel.h"

inline constexpr double kQkFirstFixSatWeight = 4.4506002242145e-07;  // 1 / (c x 5 us)^2
inline constexpr double kQkFirstFixEarthWeight = 2.5e-07;            // 1 / 2000^2
inline constexpr int kQkFirstFixMaxIterations = 50;
inline constexpr double kQkFirstFixConverged = 100.0;    // m^2, squared position step
inline constexpr double kQkFirstFixGeometry = 50000.0;   // m, sqrt of the largest (H'WH)^-1 term
inline constexpr double kQkFirstFixMaxDistance = 155000.0;  // m, final to coarse position
inline constexpr double kQkFirstFixMaxStd = 80.0;        // m/s, Doppler-consistency deviation
inline constexpr double kQkFirstFixMaxMean = 4000.0;     // m/s
inline constexpr double kQkFirstFixSyncWindow = 900.0;   // s, synchronisation time to snap time
inline constexpr double kQkFirstFixDriftPerMps = 5.255035400390625;  // Hz per m/s
inline constexpr double kQkDopUnknown = 100.0;

// The three work blocks (satellite array, timing table, database), each rounded up to 8.
u32 NavFirstFixAutonomous_MemSize();

// First fix from one snap's measurements of at least 3 satellites.
//   work, workSize: scratch of NavFirstFixAutonomous_MemSize bytes (cleared here);
//   msExpected: 33 floats (index svid - 1), expected time within the bit, ms;
//   syncTimes: 33 synchronisation times (index svid - 1);
//   raw: the snap's measurements (modified: dummies removed, stale ones' SNR zeroed);
//   result: cleared by the caller; unresolved: the list's mask word (in/out);
//   errorFlags: kQkFirstFixErr* (out); pdop, hdop, vdop: pairs {without, with} the Earth row;
//   height: the height the fix assumes (m above the ellipsoid: the aiding altitude), the Earth
//   row's target; kQkFirstFixHeightUnknown when none is known;
//   elevationMask: rad; usedCount, usedMask: the DOP satellites (bit svid - 1).
// 0 when a result was reported (accepted or rejected: result->status); -3 for a short work
// buffer; -1 for null arguments; -6, -2600 (EQkSpFirstFixTooFewEntries) or the failing step's code otherwise.
int NavFirstFixAutonomous3Sat(void* work, u32 workSize, TQkPredictedSatInfo* info,
                              const float* msExpected, const TQkAgpsTime* syncTimes,
                              TQkRawResults* raw, TQkAgpsTime snapTime, TQkInitialPosList* list,
                              TQkFirstFixResult* result, u32 ephemerisMask, u32* unresolved,
                              u32* errorFlags, double pdop[2], double hdop[2], double vdop[2],
                              float height, double elevationMask, s32* usedCount, u32* usedMask);

// Gauss-Newton solution from result->position (the coarse point). count: database entries.
// The Earth row holds the solution to the surface at assumedHeight (m above the ellipsoid, the
// aiding altitude). When it is not finite (no altitude known) the row holds it to 0 m until
// the solution has converged and, with four or more satellites, the iteration goes on without
// the row, so the height is the satellites'.
// 0; the database build's code; -6 on a matrix failure or a geometry beyond the limit (error
// word = kQkFirstFixErrGeometry); -52 (logged "fXg", result untouched but for the coarse
// point) when kQkFirstFixMaxIterations steps leave it still moving.
int NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats(
    TQkFirstFixDb* db, const TQkSatPosVel* sats, const TQkRawResults* raw, TQkAgpsTime snapTime,
    TQkFirstFixResult* result, u32* errorFlags, const double* pseudoranges,
    const TQkFirstFixTimingTable* table, s32* count, double assumedHeight = 0.0);

// The height argument of NavFirstFixAutonomous3Sat when no altitude is known.
inline constexpr float kQkFirstFixHeightUnknown = std::numeric_limits<float>::quiet_NaN();
// W = diag(satellite weight for rows 1..n, Earth weight for row n + 1).
void Build_W_matrix_by_foppler_Range_Earth_3Sat(const TQkFirstFixDb* db, TQkDMatrix W);
// WGS-84 geodetic (rad, m) to ECEF and back (closed form).
void NAV_LLH2ECEF(const TQkLla* geodetic, TQkEcef* ecef);
void NAV_ECEF2LLH(const TQkEcef* ecef, TQkLla* geodetic);
// Quality record at the final position.
void CalcParametersForPositionQuality(TQkFirstFixDb* db, const TQkEcef* finalPosition,
                                      const TQkEcef* coarse, double rangeStd);
// Horizontal 1-sigma error of a first fix: the position block of inverse ((H'WH)^-1 of the
// solution, W the satellite weight per row) rotated into east and north at position, scaled
// by the satellite residuals' scatter over the redundancy (n rows plus earthRows Earth rows
// minus the four unknowns; the weights' range sigma without redundancy), but never by less
// than priorVariance (m^2: what the measurements' SNRs say the ranges scatter by; a few
// residuals of weak satellites can lie close by chance). -1 when not finite.
double FirstFixHorizontalError(TQkDMatrix inverse, const TQkEcef& position, const double* residuals, int n,
                               int earthRows, double priorVariance = 0.0);
// Gates and report. 0; -6 with rejectRequest (the result is then rejected).
int ReportInitialPosNavResult(TQkFirstFixDb* db, TQkFirstFixResult* result, bool rejectRequest,
                              s32 listMode);
// DOP pairs at position. 0; -6 for fewer than 3 satellites (logged).
int CalcInitialFix_HDOP(TQkFirstFixDb* db, const TQkRawResults* raw,
                        const TQkFirstFixTimingTable* table, const TQkSatPosVel* sats,
                        int satelliteCount, const TQkEcef* position, double pdop[2],
                        double hdop[2], double vdop[2], s32 listMode, double elevationMask,
                        s32* usedCount, u32* usedMask, int rePrediction);
// Inverts H'H of the first rows x columns of H into N (Gauss-Jordan); negative when singular.
int CalcHdopUtil(TQkFirstFixDb* db, int rows, int columns);
