// Satellite orbit and clock from broadcast ephemeris and almanac (IS-GPS-200 user algorithm).
#include "position/sat_orbit.h"

#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_trig.h"

using namespace orbit;

namespace {

// Module id passed with the log calls of this file, here by SolveKepler and
// QkSatPosVelExtrapolate.
constexpr u32 kModuleGeometry = kQkLogModuleSp;
constexpr int kMaxPrn = 32;

double P2(int n) { return std::ldexp(1.0, n); }

// Newton's method on E - e sin E = M from E = M; k = 1 / (1 - e cos E) of the last step.
// The step is compared with the tolerance relative to |E| (at least 1): M is not reduced to
// one turn, and a step can never fall below the rounding of a large E. False (logged) when
// the step limit is reached without converging (a damaged record: an anomaly or eccentricity
// that is no number, or far outside an orbit's range).
bool SolveKepler(double M, double e, double* E, double* k, const char* caller) {
  // E and M differ by e sin E, so this start is at most e radians away from the solution, which is
  // close for the nearly circular GPS orbits.
  double x = M;
  *k = 1.0;
  bool converged = false;
  for (int step = 0; step < kKeplerSteps && !converged; ++step) {
    *k = 1.0 / (1.0 - e * std::cos(x));
    // k belongs to the angle before the step. On the step that meets the tolerance the angle
    // hardly moves, so QkTrackingCalcSatVel can reuse k as 1 / (1 - e cos E) in its rates.
    const double dE = (M - x + e * std::sin(x)) * *k;
    x += dE;
    // A comparison with NaN is false, so an anomaly that is no number uses up the steps and ends
    // in the failure branch below.
    converged = std::fabs(dE) <= kKeplerTolerance * std::fmax(1.0, std::fabs(x));
  }
  *E = x;
  if (!converged) {
    qkxlog_with_arguments(QKLOG_WARNING, kModuleGeometry, caller, "kNc,%d,%e,%e", kKeplerSteps, M,
                          e);
  }
  return converged;
}

// Ascending-node longitude and the ECEF position of an orbital-plane point.
void PlaneToEcef(double r, double u, double i, double node, TQkEcef* out, double* xp,
                 double* yp) {
  *xp = r * std::cos(u);
  *yp = r * std::sin(u);
  // Turns the plane point by the inclination and then by the node. xp and yp also go back to the
  // caller, because yp enters the inclination terms of the velocity.
  out->x = *xp * std::cos(node) - *yp * std::cos(i) * std::sin(node);
  out->y = *xp * std::sin(node) + *yp * std::cos(i) * std::cos(node);
  out->z = *yp * std::sin(i);
}

}  // namespace

int QkTrackingConvertEphemeris(const TQkEphemerisRecord* record, TQkEphemerisConverted* out) {
  const TQkEphemerisRecord r = *record;  // packed: work on an aligned copy
  if (r.satellite < 1 || r.satellite > kMaxPrn) return EQkGeneralError2;
  out->satellite = r.satellite;
  out->health = r.health;
  // valid drops to 0 before the health check and rises to 1 after the last derived term, so a
  // reused output record cannot keep an earlier 1 when the new record is unhealthy.
  out->valid = 0;
  if (r.health != 0) return EQkInvalidData;
  out->iode = r.iode;
  // One count is 16 s: a raw 450 gives 7200 s of the week.
  out->t_oe = r.t_oe * 16.0;
  out->week = r.week;
  out->C_rc = r.C_rc * P2(-5);
  out->C_rs = r.C_rs * P2(-5);
  out->C_ic = r.C_ic * P2(-29);
  out->C_is = r.C_is * P2(-29);
  out->C_uc = r.C_uc * P2(-29);
  out->C_us = r.C_us * P2(-29);
  out->e = r.e * P2(-33);
  // Angles are broadcast in semicircles and the factor pi makes them radians: a raw M0 of 2^30 is
  // half a semicircle, or pi / 2.
  out->M0 = r.M0 * P2(-31) * kPi;
  // Exact for every u32: the halves are exact in a double before they are added.
  out->sqrtA = (r.sqrtA >> 1) * P2(-19) * 2.0 + (r.sqrtA & 1) * P2(-19);
  out->deltaN = r.deltaN * P2(-43) * kPi;
  out->OMEGA0 = r.OMEGA0 * P2(-31) * kPi;
  out->OMEGAdot = r.OMEGAdot * P2(-43) * kPi;
  out->i0 = r.i0 * P2(-31) * kPi;
  out->IDOT = r.IDOT * P2(-43) * kPi;
  out->omega = r.omega * P2(-31) * kPi;
  out->t_oc = r.t_oc * 16.0;
  out->T_GD = r.T_GD * P2(-31);
  out->a_f0 = r.a_f0 * P2(-31);
  out->a_f1 = r.a_f1 * P2(-43);
  out->a_f2 = r.a_f2 * P2(-55);
  out->A = out->sqrtA * out->sqrtA;
  // Kepler's third law plus the broadcast correction. It needs A and deltaN, so the derived terms
  // come after the scaled fields.
  out->n = std::sqrt(kMu / (out->A * out->A * out->A)) + out->deltaN;
  out->sqrtOneMinusE2 = std::sqrt(1.0 - out->e * out->e);
  out->Ae = out->A * out->e;
  out->valid = 1;
  return EQkOk;
}

int QkTrackingConvertAlmanac(const TQkAlmanacSlot* slot, const TQkIonosphereData* iono,
                             TQkAlmanacConverted* out, double klobuchar[8]) {
  if (slot == nullptr || iono == nullptr || out == nullptr || klobuchar == nullptr) {
    return EQkInvalidArgument;
  }
  // Unlike the ephemeris conversion, this one fills the whole output for an unhealthy slot too,
  // ionosphere coefficients included. The caller has to go by valid or the return code.
  out->satellite = slot->satellite;
  out->health = slot->health;
  out->week = slot->week;
  out->valid = slot->health == 0 ? 1 : 0;
  out->t_oa = slot->t_oa * 4096.0;
  // The decimal factors are powers of two written to ten digits: 4.768371582e-7 is 2^-21,
  // 1.192092896e-7 is 2^-23 and 3.637978807e-12 is 2^-38.
  out->e = slot->e * 4.768371582e-7;
  out->M0 = slot->M0 * 1.192092896e-7 * kPi;
  out->sqrtA = slot->sqrtA * P2(-11);
  out->OMEGA0 = slot->OMEGA0 * 1.192092896e-7 * kPi;
  out->OMEGAdot = slot->OMEGAdot * 3.637978807e-12 * kPi;
  // The inclination is an offset from 0.3 semicircles, so a deltaI of 0 means 54 degrees.
  out->i = (slot->deltaI * 1.907348633e-6 + 0.3) * kPi;
  out->omega = slot->omega * 1.192092896e-7 * kPi;
  out->a_f0 = slot->a_f0 * 9.536743164e-7;
  out->a_f1 = slot->a_f1 * 3.637978807e-12;
  out->A = out->sqrtA * out->sqrtA;
  out->n0 = std::sqrt(kMu / (out->A * out->A * out->A));
  out->sqrtOneMinusE2 = std::sqrt(1.0 - out->e * out->e);
  out->Ae = out->A * out->e;
  constexpr double kFactor[8] = {9.313225746e-10, 7.450580597e-9, 5.960464478e-8,
                                 5.960464478e-8,  2048.0,         16384.0,
                                 65536.0,         65536.0};
  for (int n = 0; n < 4; ++n) {
    klobuchar[n] = iono->alpha[n] * kFactor[n];
    klobuchar[4 + n] = iono->beta[n] * kFactor[4 + n];
  }
  return out->valid ? EQkOk : EQkInvalidData;
}

int QkTrackingCalcSatVel(const TQkEphemerisConverted* eph, const TQkAgpsTime* time,
                         bool keepBelowHorizon, TQkSatPosVel* out, u8 velocityFlag, u8 clockMode,
                         double* elevation, const TQkEcef* userEcef, const TQkLla* userLla) {
  double t = time->seconds + time->nanoseconds * 1e-9;
  double tk = t - eph->t_oe;
  // Takes the nearest occurrence of t_oe across a week change. With t = 100 and t_oe = 604784 the
  // difference is -604684, so t becomes 604900 and tk 116 s. t moves along with tk because the
  // clock polynomial uses it next.
  if (tk > kHalfWeek) {
    t -= kWeek;
    tk = t - eph->t_oe;
  } else if (tk < -kHalfWeek) {
    t += kWeek;
    tk = t - eph->t_oe;
  }
  const double M = eph->M0 + eph->n * tk;
  double k = 1.0;
  double E = 0.0;
  if (!SolveKepler(M, eph->e, &E, &k, __func__)) return EQkNotConverged;
  const double sinE = std::sin(E), cosE = std::cos(E);
  if (clockMode == 1) {
    const double relativistic = kF * eph->e * eph->sqrtA * sinE;
    // t is already wrapped, so near a week change dt is not off by 604800 s. T_GD is subtracted
    // below as IS-GPS-200 has it for a user of L1 alone.
    const double dt = t - eph->t_oc;
    const double correction =
        eph->a_f0 + eph->a_f1 * dt + eph->a_f2 * dt * dt + relativistic - eph->T_GD;
    out->relativisticTerm = relativistic;
    out->clockCorrection = correction;
    t -= correction;
  }
  // Sine and cosine of the true anomaly share the positive divisor 1 - e cos E. It cancels in the
  // arctangent and is left out of both arguments.
  const double nu = QkMathAtan2(eph->sqrtOneMinusE2 * sinE, cosE - eph->e);
  const double phi = nu + eph->omega;
  // The six harmonic corrections vary with twice the argument of latitude, so one sine and cosine
  // pair serves u, r and i here and their rates below.
  const double s2 = std::sin(2.0 * phi), c2 = std::cos(2.0 * phi);
  const double u = phi + eph->C_us * s2 + eph->C_uc * c2;
  const double r = eph->A * (1.0 - eph->e * cosE) + eph->C_rs * s2 + eph->C_rc * c2;
  const double i = eph->i0 + eph->C_is * s2 + eph->C_ic * c2 + eph->IDOT * tk;
  // OMEGA0 refers to the start of the week. The Earth has turned for tk + t_oe seconds since then,
  // which is why the rate appears once with tk and once with t_oe.
  const double node = eph->OMEGA0 + (eph->OMEGAdot - kEarthRate) * tk - kEarthRate * eph->t_oe;
  double xp = 0, yp = 0;
  PlaneToEcef(r, u, i, node, &out->position, &xp, &yp);
  out->satellite = eph->satellite;
  double azimuth = 0;
  QkTrackingCalcSatElevation(&out->position, userEcef, userLla, elevation, &azimuth);
  // This exit also returns EQkOk, with usable, velocity and time left as they were, so the caller
  // must look at *elevation. When the range is not valid the elevation is not written and this
  // test reads the caller's own value.
  if (!keepBelowHorizon && *elevation < 0) return EQkOk;
  out->usable = (eph->health == 0 || eph->health == 3) ? 1 : 0;
  if (velocityFlag == 1) {
    // Chain of derivatives: mean motion to eccentric anomaly, then to true anomaly, then to u, r
    // and i. dE = n / (1 - e cos E), and the true anomaly takes the same divisor a second time.
    const double dE = k * eph->n;
    const double dPhi = k * eph->sqrtOneMinusE2 * dE;
    const double du = dPhi * (1.0 + 2.0 * (eph->C_us * c2 - eph->C_uc * s2));
    const double dr = eph->Ae * sinE * dE + 2.0 * dPhi * (eph->C_rs * c2 - eph->C_rc * s2);
    const double di = 2.0 * dPhi * (eph->C_is * c2 - eph->C_ic * s2) + eph->IDOT;
    const double cu = std::cos(u), su = std::sin(u);
    const double dxp = dr * cu - r * du * su;
    const double dyp = dr * su + r * du * cu;
    // Part of the velocity that comes from the tilting of the orbital plane, projected on the
    // equator. It lies at right angles to the node line, hence the sine in x and the cosine in y.
    const double q = yp * di * std::sin(i);
    const double cn = std::cos(node), sn = std::sin(node), ci = std::cos(i);
    // The node turns at this rate in the Earth-fixed frame, which adds rate times (-y, x) to the
    // velocity. The position must therefore be in place first.
    const double rate = eph->OMEGAdot - kEarthRate;
    out->velocity.x = dxp * cn - dyp * ci * sn + q * sn - rate * out->position.y;
    out->velocity.y = dxp * sn + dyp * ci * cn - q * cn + rate * out->position.x;
    out->velocity.z = dyp * std::sin(i) + yp * di * ci;
    // t may have left the week in the half-week wrap; the seconds field stays within it.
    double seconds = std::trunc(t);
    if (seconds < 0) seconds += kWeek;
    if (seconds >= kWeek) seconds -= kWeek;
    out->time.seconds = static_cast<u32>(seconds);
  }
  return EQkOk;
}

int QkAlmanacCalcSatPosVel(const TQkAlmanacConverted* alm, const TQkAgpsTime* time,
                           const TQkEcef* userEcef, const TQkLla* userLla, bool keepBelowHorizon,
                           u8 velocityFlag, TQkSatPosVel* out, double* elevation,
                           double* azimuth) {
  // The week difference replaces the half-week wrap, so both weeks must be counted the same way.
  // Time week 2200, 100 s against almanac week 2199, t_oa 503808 gives 604800 + 100 - 503808 =
  // 101092 s.
  const double tk = (static_cast<double>(time->week) - alm->week) * kWeek + time->seconds -
                    alm->t_oa;
  const double M = alm->M0 + alm->n0 * tk;
  double k = 1.0;
  double E = 0.0;
  if (!SolveKepler(M, alm->e, &E, &k, __func__)) return EQkNotConverged;
  const double sinE = std::sin(E), cosE = std::cos(E);
  double nu = QkMathAtan2(alm->sqrtOneMinusE2 * sinE, cosE - alm->e);
  // Brings the anomaly into 0 to 2 pi. Later steps use only the sine and cosine of phi, so the
  // result does not depend on it.
  if (nu < 0) nu += 2.0 * kPi;
  const double phi = nu + alm->omega;
  const double r = alm->A * (1.0 - alm->e * cosE);
  const double node = alm->OMEGA0 + (alm->OMEGAdot - kEarthRate) * tk - kEarthRate * alm->t_oa;
  double xp = 0, yp = 0;
  PlaneToEcef(r, phi, alm->i, node, &out->position, &xp, &yp);
  QkTrackingCalcSatElevation(&out->position, userEcef, userLla, elevation, azimuth);
  if (!keepBelowHorizon && *elevation < 0) return EQkOk;
  if (velocityFlag == 1) {
    const double oneMinus = 1.0 - alm->e * cosE;
    // Same rates as in QkTrackingCalcSatVel without harmonic terms. The inclination is constant
    // here, so the velocity has no tilting part.
    const double dE = alm->n0 / oneMinus;
    const double dPhi = alm->sqrtOneMinusE2 * dE / oneMinus;
    const double dr = alm->Ae * sinE * dE;
    const double dxp = dr * std::cos(phi) - r * dPhi * std::sin(phi);
    const double dyp = dr * std::sin(phi) + r * dPhi * std::cos(phi);
    const double cn = std::cos(node), sn = std::sin(node), ci = std::cos(alm->i);
    const double rate = alm->OMEGAdot - kEarthRate;
    out->velocity.x = dxp * cn - dyp * ci * sn - rate * out->position.y;
    out->velocity.y = dxp * sn + dyp * ci * cn + rate * out->position.x;
    out->velocity.z = dyp * std::sin(alm->i);
  }
  // Time and relativistic term are written only on this full path, not after the exit below the
  // horizon. The clock terms a_f0 and a_f1 are not applied here.
  out->time = *time;
  out->relativisticTerm = kF * alm->e * alm->sqrtA * sinE;
  return EQkOk;
}

int QkTrackingCalcSatDistance(TQkSatPosVel* state, const TQkEcef* user, TQkAgpsTime* time) {
  const double dx = state->position.x - user->x;
  const double dy = state->position.y - user->y;
  const double dz = state->position.z - user->z;
  const double tau = std::sqrt(dx * dx + dy * dy + dz * dz) / kC;
  // QkTrackingCompensateEarthRotation reads this field, so it has to run after this function.
  state->travelTime = tau;
  // At the end of a week a double resolves about 0.12 ns, finer than the nanosecond field it is
  // split into.
  double t = time->seconds + time->nanoseconds * 1e-9 - tau;
  // Within the travel time after the week start the transmission lies in the previous week.
  if (t < 0 && time->week > 0) {
    t += kWeek;
    --time->week;
  }
  // In week 0 there is no earlier week to borrow from. The time stops at the week start, since a
  // negative value cannot go into the unsigned seconds.
  if (t < 0) t = 0;
  const double whole = std::floor(t);
  double ns = std::trunc((t - whole) * 1e9);
  // Keeps the field below one full second whatever the rounding of the product gives.
  if (ns > 999999999.0) ns = 999999999.0;
  time->seconds = static_cast<u32>(whole);
  time->nanoseconds = static_cast<u32>(ns);
  return EQkOk;
}

int QkTrackingCompensateEarthRotation(TQkSatPosVel* state) {
  // A travel time of 0.075 s gives about 5.5e-6 rad, which moves a satellite 26560 km from the
  // axis by some 145 m.
  const double theta = kEarthRate * state->travelTime;
  const float s = static_cast<float>(std::sin(theta));
  const float c = static_cast<float>(std::cos(theta));
  // A rotation of the frame by theta: both new components come from the original ones.
  auto rotate = [s, c](TQkEcef* v) {
    const double x = v->x, y = v->y;
    v->x = c * x + s * y;
    v->y = c * y - s * x;
  };
  rotate(&state->position);
  rotate(&state->velocity);
  return EQkOk;
}

void NavEcefVectorToGeo(const TQkEcef* d, const TQkLla* reference, double out[3]) {
  const double sp = std::sin(reference->latitude), cp = std::cos(reference->latitude);
  const double sl = std::sin(reference->longitude), cl = std::cos(reference->longitude);
  out[0] = -sp * cl * d->x - sp * sl * d->y + cp * d->z;
  // The second component points west: at latitude 0 and longitude 0 a difference of (0, 1, 0)
  // gives -1. Callers that want east must change the sign.
  out[1] = sl * d->x - cl * d->y;
  out[2] = cp * cl * d->x + cp * sl * d->y + sp * d->z;
}

void QkTrackingCalcSatElevation(const TQkEcef* satellite, const TQkEcef* userEcef,
                                const TQkLla* userLla, double* elevation, double* azimuth) {
  const TQkEcef d{satellite->x - userEcef->x, satellite->y - userEcef->y,
                  satellite->z - userEcef->z};
  const double range = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  double local[3];
  // Azimuth is taken from east and north, so the second component is negated below. A satellite
  // due east has local[1] < 0 and local[0] = 0, which gives 90 degrees.
  NavEcefVectorToGeo(&d, userLla, local);
  // The check keeps a zero range out of the division; *elevation then holds what the caller put
  // there.
  if (QkRangeIsValid(range) == EQkOk) *elevation = std::asin(local[2] / range);
  *azimuth = QkMathAtan2(-local[1], local[0]);
}

int QkSatPosVelExtrapolate(TQkSatPosVel* state, double dt) {
  // Written as a negated <= so that a dt that is no number is refused too. The state is unchanged
  // on refusal.
  if (!(std::fabs(dt) <= kExtrapolationLimit)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModuleGeometry, __func__, "a12f,%5.5f", dt);
    return EQkGeneralError2;
  }
  TQkEcef& p = state->position;
  TQkEcef& v = state->velocity;
  const TQkEcef& a = state->acceleration;
  // Positions come first because they need the velocity from before the step. With v = 3000 m/s, a
  // = 0.5 m/s^2 and dt = 10 s the move is 30000 + 25 m. The time in the state is not advanced.
  p.x += v.x * dt + 0.5 * a.x * dt * dt;
  p.y += v.y * dt + 0.5 * a.y * dt * dt;
  p.z += v.z * dt + 0.5 * a.z * dt * dt;
  v.x += a.x * dt;
  v.y += a.y * dt;
  v.z += a.z * dt;
  return EQkOk;
}
