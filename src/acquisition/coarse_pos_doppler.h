// A second way of steering the blind search: the Doppler-hypothesis table that says, per
// satellite, which 1-kHz Doppler hypotheses of the unaided search are worth searching, the
// choice of the satellites of one search pass from it, the validity tests of the satellites'
// predictions, and the vector geometry of the coarse-position reasoning (unit vectors, angles,
// spherical coordinates, the wedge between satellite directions). Records: TQkDoppHypoTable.
// Nothing in the engine calls these routines; the unaided manager searches every hypothesis.
#pragma once
#include "acquisition/sat_measurement.h"
#include "common/types.h"
#include "config/aiding_records.h"
#include "engine/aiding_list.h"
#include "engine/required_sats.h"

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
