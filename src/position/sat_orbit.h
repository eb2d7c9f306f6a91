// The satellite model: broadcast ephemeris and almanac in engineering units, and from them the
// WGS-84 position, velocity, clock correction and relativistic term at a GPS time by the
// IS-GPS-200 user algorithm; signal travel time, Earth rotation during it, elevation and
// azimuth from the user, and short extrapolation of a previous state.
#pragma once
#include "records/aiding_records.h"
#include "common/gps_constants.h"
#include "position/geodesy.h"
#include "records/sat_pos_vel.h"

namespace orbit {
inline constexpr double kMu = kQkGpsMu;
inline constexpr double kEarthRate = kQkEarthRotationRate;
inline constexpr double kF = kQkRelativisticF;
inline constexpr double kC = kQkSpeedOfLight;
inline constexpr double kPi = wgs84::kPi;
inline constexpr double kWeek = kQkSecondsPerWeek;
inline constexpr double kHalfWeek = kQkSecondsPerWeek / 2.0;
inline constexpr double kKeplerTolerance = 1e-14;
inline constexpr int kKeplerSteps = 21;
inline constexpr double kExtrapolationLimit = 60.0;
}  // namespace orbit

struct TQkEphemerisConverted {
  u8 satellite;
  u8 health;
  u8 valid;  // 0 while converting, 1 when complete
  u8 iode;
  double t_oe;  // s, orbit reference time
  u16 week;
  double C_rc, C_rs;              // m
  double C_ic, C_is, C_uc, C_us;  // rad
  double e;
  double M0;      // rad
  double sqrtA;   // m^1/2
  double deltaN;  // rad/s
  double OMEGA0;  // rad
  double OMEGAdot;  // rad/s
  double i0;      // rad
  double IDOT;    // rad/s
  double omega;   // rad
  double t_oc;    // s, clock reference time
  double T_GD;    // s
  double a_f0;    // s
  double a_f1;    // s/s
  double a_f2;    // s/s^2
  double A;       // m
  double n;       // rad/s, corrected mean motion
  double sqrtOneMinusE2;
  double Ae;      // m
};

struct TQkAlmanacConverted {
  u8 satellite;
  u8 health;
  u8 valid;  // 1 when healthy
  u16 week;
  double t_oa;  // s
  double e;
  double M0;        // rad
  double sqrtA;     // m^1/2
  double OMEGA0;    // rad
  double OMEGAdot;  // rad/s
  double i;         // rad
  double omega;     // rad
  double a_f0;      // s
  double a_f1;      // s/s
  double A;         // m
  double n0;        // rad/s
  double sqrtOneMinusE2;
  double Ae;        // m
};

// 0; -6 for a satellite number outside 1..32 (nothing written); -35 for an unhealthy record
// (satellite, health and valid = 0 written).
int QkTrackingConvertEphemeris(const TQkEphemerisRecord* record, TQkEphemerisConverted* out);
// 0; -1 for a null argument; -35 (valid 0) for an unhealthy slot. klobuchar receives
// alpha0..3, beta0..3 of the ionosphere record in s, s/semicircle^n.
int QkTrackingConvertAlmanac(const TQkAlmanacSlot* slot, const TQkIonosphereData* iono,
                             TQkAlmanacConverted* out, double klobuchar[8]);
// Ephemeris state at *time (seconds of week; the week is not used). clockMode 1 fills the
// clock terms; velocityFlag 1 the velocity. Below the horizon without keepBelowHorizon it stops
// after the position and elevation. 0; -52 (logged "kNc", *out untouched) when Kepler's
// equation does not converge within kKeplerSteps steps (a damaged record).
int QkTrackingCalcSatVel(const TQkEphemerisConverted* eph, const TQkAgpsTime* time,
                         bool keepBelowHorizon, TQkSatPosVel* out, u8 velocityFlag, u8 clockMode,
                         double* elevation, const TQkEcef* userEcef, const TQkLla* userLla);
// Almanac state at *time (no half-week wrap, nanoseconds not used). 0; -52 as above.
int QkAlmanacCalcSatPosVel(const TQkAlmanacConverted* alm, const TQkAgpsTime* time,
                           const TQkEcef* userEcef, const TQkLla* userLla, bool keepBelowHorizon,
                           u8 velocityFlag, TQkSatPosVel* out, double* elevation,
                           double* azimuth);
// Travel time to the user into the record, and *time moved back by it (into the previous
// week when it crosses the week start). 0.
int QkTrackingCalcSatDistance(TQkSatPosVel* state, const TQkEcef* user, TQkAgpsTime* time);
// Rotates position and velocity by the Earth's rotation during the travel time. 0.
int QkTrackingCompensateEarthRotation(TQkSatPosVel* state);
// Elevation (left as it was for a zero-length range) and azimuth, radians, clockwise from north.
void QkTrackingCalcSatElevation(const TQkEcef* satellite, const TQkEcef* userEcef,
                                const TQkLla* userLla, double* elevation, double* azimuth);
// (north, -east, up) of a difference vector in the reference's local frame.
void NavEcefVectorToGeo(const TQkEcef* difference, const TQkLla* reference, double out[3]);
// position += v dt + a dt^2 / 2, velocity += a dt, for |dt| <= 60 s; else -6 ("a12f").
int QkSatPosVelExtrapolate(TQkSatPosVel* state, double dt);
