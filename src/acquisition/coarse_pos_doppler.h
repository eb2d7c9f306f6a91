// A second way of steering the blind search: the Doppler-hypothesis table that says, per
// satellite, which 1-kHz Doppler hypotheses of the unaided search are worth searching, the
// choice of the satellites of one search pass from it, the validity tests of the satellites'
// predictions, and the vector geometry of the coarse-position reasoning (unit vectors, angles,
// spherical coordinates, the wedge between satellite directions). Records: TQkDoppHypoTable.
// Nothing in the engine calls these routines; the unaided manager searches every hypothesis.
#pragma once
#include "records/sat_measurement.h"
#include "common/types.h"
#include "records/aiding_records.h"
#include "records/aiding_list.h"
#include "records/required_sats.h"
#include "position/first_fix_search.h"
#include "records/sat_pos_vel.h"

inline constexpr int kQkDoppHypotheses = 29;       // hypothesis i: -14000 + 1000 i Hz
inline constexpr int kQkDoppHypoZero = 14;         // the 0-Hz hypothesis
inline constexpr float kQkDoppHypoFirstHz = -14000.0f;
inline constexpr float kQkDoppHypoStepHz = 1000.0f;
inline constexpr float kQkDoppHypoHalfWidthHz = 700.0f;  // a hypothesis covers its centre +-700 Hz
inline constexpr int kQkDoppHypoRows = 33;          // indexed by satellite number 0..32

// byte [svid][i] = 1 when hypothesis i is to be searched for that satellite.
struct TQkDoppHypoTable {
  u8 hypo[kQkDoppHypoRows][kQkDoppHypotheses];
};
static_assert(sizeof(TQkDoppHypoTable) == 957);

// Centre (Hz) of hypothesis i.
constexpr float QkDoppHypoCentre(int i) { return kQkDoppHypoFirstHz + kQkDoppHypoStepHz * static_cast<float>(i); }

// Hypothesis i of satellite svid = 1 when low <= centre + 700 and high >= centre - 700 (Hz),
// else 0. -1 for a satellite outside 0..32 (table unchanged).
int SetSvDoppHypoTbl(TQkDoppHypoTable* table, int svid, float low, float high);
// Clears the 29 hypotheses of one satellite; -1 outside 0..32.
int ResetSvDoppHypTblLine(TQkDoppHypoTable* table, int svid);
// Clears the table, then opens, for every candidate not excluded, the hypotheses
// 14 - below .. 14 + above (limited to 0..28). Returns the number of satellites opened.
int ResetSvDoppHypoTbl(TQkDoppHypoTable* table, const TQkRequiredSats* candidates, int below, int above);

// Hypothesis of search pass p (1, 2, 3, ...): 14, 15, 13, 16, 12, ... (14 + p / 2, below 14 for
// odd passes); outside 0..28 for passes beyond the table.
int QkDoppHypoOfPass(int pass);

// The aiding list of one pass: with clearFound, the line of every candidate confirmed in found
// (status 4) is cleared first; the list is cleared, and every candidate not excluded whose table
// byte at the pass's hypothesis is 1 is appended with the given Doppler (Hz). Returns the number
// appended (0 for a pass beyond the table).
int FilterSvIdDopplerByTable(TQkDoppHypoTable* table, const TQkRequiredSats* candidates,
                             const TQkSatMeasurement* found, int foundCount, bool clearFound, int pass,
                             float doppler, TQkAidingList* aiding);

// Validity of a satellite's predicted position (m, ECEF) for the Doppler reasoning: -6 when all
// three components are below 1e-7 in magnitude (no prediction), any is above 1e12 (or not a
// number), the satellite number is outside 1..32, or it is excluded in the candidate table; else 0.
int CheckShortSvIdValidity(int svid, const double position[3], const TQkRequiredSats* candidates);
// The same for a requested satellite; a refused prediction also counts in *rejected (may be null).
int CheckReqSvIdValidity(int svid, const double position[3], const TQkRequiredSats* candidates, int* rejected);
// The same, and the satellite must be one of the n numbers of indexList.
int CheckReqSvIdValidity1(int svid, const double position[3], const TQkRequiredSats* candidates, int* rejected,
                          const s16* indexList, int n);

// Unit vector of v in place; returns the former length (0 leaves v unchanged).
double NormalizeVec(double v[3]);
// Cosine of the angle between a and b; 0 when either is the zero vector.
double DotProductVecforAngle(const double a[3], const double b[3]);
// Radius, azimuth (atan2(y, x), rad) and polar angle from +z (rad) of v, and back.
void Xyz2Sphere(const double v[3], double* radius, double* azimuth, double* polar);
void Sphere2Xyz(double radius, double azimuth, double polar, double v[3]);
// The angle (rad) between the direction of s and the mid-direction of a and b (the spherical
// mean of their azimuths and polar angles), and the associated opening angle
// 2 asin(sqrt(0.9455138 r^2 + 4.096e13 sin^2(angle / 2)) x 0.466845854 / 2.56e7), the asin
// argument limited to 1. r in metres. 0; -1 when a direction is the zero vector.
int Calc_angle_of_wedge(const double s[3], const double a[3], const double b[3], double r, double* angle,
                        double* opening);

// A 33-slot almanac record holding only the satellite numbers 1..33 (slot i: number i + 1),
// count 33 and flag 1.
void createTempAlmanac(TQkAlmanacData* almanac);

// ---- coarse position by equal Doppler spread ----------------------------------------------------

inline constexpr int kQkDoppSpreadMinSats = 2;
inline constexpr int kQkDoppSpreadMaxSats = 15;
inline constexpr int kQkDoppGridRows = 36;      // latitude -90 + 5 i degrees
inline constexpr int kQkDoppGridColumns = 72;   // longitude 5 j degrees
inline constexpr double kQkDoppGridRadius = 6400000.0;  // m, the sphere of the grid
inline constexpr float kQkDoppSpreadAgree = 47.5734f;   // m/s: largest - smallest consistency
inline constexpr float kQkDoppPerRangeRate = -5.0f;     // Hz per m/s of the hypothesis ranges

// The search record: the satellites found (number, Doppler, SNR, code phase, validity -1 = no
// usable prediction, predicted position and velocity) and the coarse point found from them.
struct TQkDoppSpreadSearch {
  s32 count;  // 2..15
  TQkDoppSpreadSat sats[kQkDoppSpreadMaxSats];
  float latitude;   // rad
  float longitude;  // rad
};

// The grid tables of a search: the Doppler score (std of the consistency, m/s) of every point and
// 1 where the satellites' consistency values spread by at most 47.5734 m/s (those points bound
// the Doppler ranges of the other satellites).
struct TQkDoppSpreadGrid {
  float score[kQkDoppGridRows][kQkDoppGridColumns];
  u8 agree[kQkDoppGridRows][kQkDoppGridColumns];
  float mean;  // m/s: mean consistency (the receiver's oscillator term) at the best point
};

// Grid point latitude and longitude (rad).
double QkDoppGridLatitude(double row);
double QkDoppGridLongitude(double column);

// Fills the search record from the first count entries of found (2..15, else -6): number,
// Doppler, SNR and code phase; predicted position and velocity (predictions: 33 entries indexed
// by satellite number) for satellites passing CheckShortSvIdValidity, validity -1 for the others.
// -6 also when fewer than 2 satellites have a usable prediction.
int PrepareForDoppSpCheck(TQkDoppSpreadSearch* search, const TQkSatMeasurement* found, int count,
                          const TQkSatPosVel* predictions, const TQkRequiredSats* candidates);

// The coarse position: fills the record (failure: debug log "aSd", -6), scores every grid point
// (CalcStdVelExDoppSprd), marks the points of small spread, keeps the point of smallest score
// without a visibility warning (none: -6), refines it by parabolic interpolation over its
// neighbours in latitude (a one-sided ratio in the first or last row) and longitude (wrapping),
// and writes latitude and longitude (rad) into the record. 0.
int CoarsPosSrchEqDoppSprd(TQkDoppSpreadSearch* search, TQkDoppSpreadGrid* grid, const TQkSatMeasurement* found,
                           int count, const TQkSatPosVel* predictions, const TQkRequiredSats* candidates);

// Copies satellite svid's prediction for the Doppler bounds; -3 for an unusable one.
int PrepareDopDisqCheck(int svid, const TQkSatPosVel* predictions, const TQkRequiredSats* candidates,
                        TQkDoppSpreadSat* out);
// The Doppler range of satellite svid over the grid points the agree table allows (shifted by
// latShift rows and lonShift columns, columns wrapping): range rate + receiverTerm (m/s) gives
// its minimum and maximum, and the satellite's line of the table is set for -5 x maximum ..
// -5 x minimum Hz. 0; -6 for an unusable prediction (logged "aSg") or no allowed point (the line
// is cleared).
int DisqualSatByDoppler(TQkDoppHypoTable* table, int svid, const TQkSatPosVel* predictions,
                        const TQkRequiredSats* candidates, const TQkDoppSpreadGrid* grid, int latShift, int lonShift,
                        float receiverTerm);
