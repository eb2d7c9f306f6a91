// Troposphere and ionosphere delays and their caches.
#include "position/delays.h"

#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_trig.h"
#include "records/raw_results.h"
#include "position/sat_orbit.h"

using namespace delays;

namespace {

constexpr u32 kModuleFix = 12;
constexpr double kPi = 3.141592653589793;
constexpr double kSecondsPerDay = 86400.0;

// The pierce point of the IS-GPS-200 single-frequency model; angles in semicircles.
struct PiercePoint {
  double E;         // elevation, semicircles
  double phiM;      // geomagnetic latitude
  double localTime; // s, 0..86400
  double F;         // obliquity factor
  double lambdaI;
};

// Elevation, azimuth and the user's latitude and longitude come in as radians. All but the azimuth
// are divided by pi first, because the model's constants apply to semicircles.
PiercePoint Pierce(const TQkLla* user, float elevation, float azimuth, double timeOfWeek) {
  PiercePoint p{};
  const double E = static_cast<double>(elevation) / kPi;
  const double A = static_cast<double>(azimuth);
  const double phiU = user->latitude / kPi;
  const double lambdaU = user->longitude / kPi;
  const double psi = 0.0137 / (E + 0.11) - 0.022;
  double phiI = phiU + psi * std::cos(A);
  double cosPhiI = 0;
  if (phiI > 0.416) {
    phiI = 0.416;
    // This is cos(0.416 pi), the same for both limits since cosine is even. The clamp keeps the
    // divisor of the longitude step away from zero near the poles.
    cosPhiI = 0.260841506289897;
  } else if (phiI < -0.416) {
    phiI = -0.416;
    cosPhiI = 0.260841506289897;
  } else {
    cosPhiI = std::cos(phiI * kPi);
  }
  const double lambdaI = lambdaU + psi * std::sin(A) / cosPhiI;
  p.phiM = phiI + 0.064 * std::cos((lambdaI - 1.617) * kPi);
  // One semicircle of longitude is half a day, 43200 s. The time of week can span several days, so
  // whole days are removed in a loop: longitude 0.5 at 100000 s gives 121600, then 35200.
  double t = 4.32e4 * lambdaI + timeOfWeek;
  while (t >= kSecondsPerDay) t -= kSecondsPerDay;
  while (t < 0) t += kSecondsPerDay;
  p.localTime = t;
  // The slant factor grows toward the horizon: about 1.0004 at the zenith (E = 0.5) and about 3.38
  // at E = 0.
  p.F = 1.0 + 16.0 * std::pow(0.53 - E, 3.0);
  p.E = E;
  p.lambdaI = lambdaI;
  return p;
}

// F (5 ns + AMP cos-series) for |x| < 1.57, else F 5 ns; in metres.
float Delay(const PiercePoint& p, double amp, double x) {
  // The series is the cosine cut after the fourth power. At 1.57 it is still about 0.02, so the
  // switch to the night floor leaves only a small step.
  const double seconds = std::fabs(x) < 1.57
                             ? p.F * (5e-9 + amp * (1.0 - x * x / 2.0 + x * x * x * x / 24.0))
                             : p.F * 5e-9;
  return static_cast<float>(seconds * orbit::kC);
}

}  // namespace

void InitTropo(TQkTropoModel* out, float relativeHumidity) {
  const double e = relativeHumidity * 0.0611 * 4.198245738679183 * 1.0000004346689044;
  out->dryRefractivity = 266.86954692007464;
  out->wetRefractivity = e * 1249.2554624130325 / 294.65;
  out->dryHeight = 43.21589005977533;
  // The vapour term e is also a factor of the wet refractivity, so it cancels here: the wet height
  // comes out near 11.57 km for any nonzero humidity.
  out->wetHeight = 0.011385 / (out->wetRefractivity * 1e-6) * 0.001 * 4.309290683862209 * e;
}

// Sums a dry and a wet layer. In each, refractivity falls with the fourth power of the remaining
// height, and that profile is integrated in closed form along the slant path. Lengths are in km
// until the final scaling.
int CalcTropoDel(const TQkLla* user, const TQkTropoModel* model, float elevation, float* delay,
                 u8 keep) {
  if (elevation < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1gl,%f",
                          static_cast<double>(elevation));
    *delay = 0.0f;
    // The delay is zero in both cases; keep only decides whether the caller sees an error.
    return keep ? EQkOk : EQkGeneralError2;
  }
  const double H = user->height * 0.001;
  const double E = elevation;
  const double R = kEarthRadiusKm;
  const double N[2] = {model->dryRefractivity, model->wetRefractivity};
  const double h[2] = {model->dryHeight, model->wetHeight};
  double total = 0;
  for (int layer = 0; layer < 2; ++layer) {
    const double ratio = (h[layer] - H) / h[layer];
    const double NH = N[layer] * ratio * ratio * ratio * ratio;
    const double rc = (R + H) * std::cos(E);
    // Slant distance from the user to the top of the layer over a spherical earth. Straight up it
    // reduces to h - H.
    const double r = std::sqrt(std::fabs((R + h[layer]) * (R + h[layer]) - rc * rc)) -
                     (R + H) * std::sin(E);
    const double a = -std::sin(E) / (h[layer] - H);
    const double b = -std::cos(E) * std::cos(E) / (2.0 * R * (h[layer] - H));
    // Coefficients of (1 + a r + b r^2)^4 by rising power of r, the refractivity profile along the
    // path relative to its value at the user.
    const double alpha[9] = {1.0,
                             4.0 * a,
                             6.0 * a * a + 4.0 * b,
                             4.0 * a * (a * a + 3.0 * b),
                             a * a * a * a + 12.0 * a * a * b + 6.0 * b * b,
                             4.0 * a * b * (a * a + 3.0 * b),
                             b * b * (6.0 * a * a + 4.0 * b),
                             4.0 * a * b * b * b,
                             b * b * b * b};
    double S = 0, rk = 1.0;
    // Integrates the polynomial term by term from 0 to r. At the zenith and zero height the sum is
    // h / 5, so the dry layer gives 266.87 x 43.216 / 5 = 2307, or about 2.31 m after the 0.001
    // scaling.
    for (int k = 1; k <= 9; ++k) {
      rk *= r;
      S += alpha[k - 1] * rk / k;
    }
    total += NH * S;
  }
  *delay = static_cast<float>(total * 0.001);
  return EQkOk;
}

int CalcIonoDel(const TQkLla* user, const TQkIonosphereParams* params, float elevation,
                float azimuth, double timeOfWeek, float* delay) {
  const PiercePoint p = Pierce(user, elevation, azimuth, timeOfWeek);
  double amp = 0, per = 0, power = 1.0;
  // Both cubics are evaluated in geomagnetic latitude, with power holding the running power of
  // phiM.
  for (int n = 0; n < 4; ++n) {
    amp += params->alpha[n] * power;
    per += params->beta[n] * power;
    power *= p.phiM;
  }
  // A negative amplitude would pull the daytime delay below the night floor, and the lower limit
  // on the period keeps the division below valid.
  if (amp < 0) amp = 0;
  if (per < 72000.0) per = 72000.0;
  // The phase is zero at 50400 s, 14 h local time. With the 72000 s minimum period, 18 h gives x =
  // 1.257, still on the cosine, while 19 h gives pi / 2 and so the floor.
  const double x = 2.0 * kPi * (p.localTime - 50400.0) / per;
  *delay = Delay(p, amp, x);
  return EQkOk;
}

int CalcIonoDelbyConst(const TQkLla* user, float elevation, float azimuth, double timeOfWeek,
                       float* delay) {
  const PiercePoint p = Pierce(user, elevation, azimuth, timeOfWeek);
  // A fixed diurnal cosine peaking at 14 h local time over a 28-hour period; its amplitude is
  // taken equal to the 5 ns night floor.
  const double hour = p.localTime / 3600.0;
  // The cosine part covers 7 h to 21 h, where |x| reaches pi / 2. At the 14 h peak the delay is F
  // x 10 ns.
  const double x = 2.0 * kPi * (hour - 14.0) / 28.0;
  *delay = Delay(p, 5e-9, x);
  return EQkOk;
}

int GetIonoTropoDelay(const TQkEnu* vectors, const TQkLla* user, const TQkIonosphereParams* params,
                      const TQkTropoModel* model, double time, TQkDelayCacheEntry* cache,
                      s16 force, s16 vectorIndex, s16 cacheIndex, float* ionosphere,
                      float* troposphere, u8 keep) {
  TQkDelayCacheEntry& entry = cache[cacheIndex];
  // A stored time of 0 marks an empty entry. The index staggers expiry: entry 5 lasts 105 s and
  // entry 20 lasts 120 s, so entries filled together do not all expire at once. A hit ignores the
  // vector and user position passed in.
  if (force == 0 && entry.time != 0.0 && time - entry.time <= cacheIndex + kRefreshDelays) {
    *ionosphere = entry.ionosphere;
    *troposphere = entry.troposphere;
    return EQkOk;
  }
  const TQkEnu& v = vectors[vectorIndex];
  const float elevation =
      static_cast<float>(QkMathAtan2(v.up, std::sqrt(v.north * v.north + v.east * v.east)));
  // East comes first, so the angle is measured from north toward east.
  const float azimuth = static_cast<float>(QkMathAtan2(v.east, v.north));
  CalcIonoDel(user, params, elevation, azimuth, time, ionosphere);
  const int rc = CalcTropoDel(user, model, elevation, troposphere, keep);
  entry.ionosphere = *ionosphere;
  entry.troposphere = *troposphere;
  entry.time = time;
  return rc;
}

// Stops at the first vector that fails, leaving its value in *out if it was below the horizon. A
// zero count leaves *out untouched.
int ExcludeLowElSats(u16 count, const TQkEnu* vectors, s32 printed, double* out, u8 keep) {
  for (u16 n = 0; n < count; ++n) {
    const TQkEnu& v = vectors[n];
    const double length = std::sqrt(v.north * v.north + v.east * v.east + v.up * v.up);
    // Guards the division by length below.
    if (length < 1e-9) {
      qkxlog_with_arguments(QKLOG_ERROR, kModuleFix, __func__, "a1gd,%i", printed);
      return EQkGeneralError2;
    }
    // The sine of the elevation scaled by 180/pi: only its sign decides, the value is reported.
    const float value = static_cast<float>(v.up / length * kRadToDeg);
    *out = value;
    if (keep == 0 && value < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1gb,%f,%i",
                            static_cast<double>(value), printed);
      return EQkGeneralError2;
    }
  }
  return EQkOk;
}

int GetElevationAzimuth(const TQkEcef* d, const TQkLla* user, const TQkAgpsTime* time,
                        TQkLookAngleEntry* cache, double range, s16 force, s16 cacheIndex,
                        double* elevation, double* azimuth) {
  TQkLookAngleEntry& entry = cache[cacheIndex];
  s32 age = 0;
  // Week 0 marks an entry that was never filled, so its age is not computed.
  bool stale = force != 0 || entry.time.week == 0;
  if (!stale) {
    QkTimeDiffSec(time, &entry.time, &age);
    stale = age > cacheIndex + kRefreshAngles;
  }
  // With a range near zero even a stale or forced request falls through to the stored angles,
  // which avoids dividing by it. The range must be the length of d for the arcsine to be valid.
  if (stale && std::fabs(range) > 1e-9) {
    double local[3];
    NavEcefVectorToGeo(d, user, local);
    *elevation = std::asin(local[2] / range);
    *azimuth = QkMathAtan2(-local[1], local[0]);
    // Stored in single precision, so later cache hits can differ slightly from the values returned
    // now.
    entry.elevation = static_cast<float>(*elevation);
    entry.azimuth = static_cast<float>(*azimuth);
    entry.time = *time;
    return EQkOk;
  }
  *elevation = entry.elevation;
  *azimuth = entry.azimuth;
  return EQkOk;
}

int CalcTropoIonoCphDopTrackMngr(const TQkRawResults* snap, TQkPreparedList* list,
                                 const TQkSatPosVel satellites[33], const TQkEnu* vectors,
                                 const TQkLla* user, const TQkIonosphereParams* params,
                                 const TQkTropoModel* model, TQkDelayCacheEntry* cache,
                                 float* ionosphere, float* troposphere, u8 keep) {
  const double t = snap->time.seconds + snap->time.nanoseconds * 1e-9;
  const int count = snap->count < kQkPreparedEntries ? snap->count : kQkPreparedEntries;
  int result = EQkOk;
  // Counts accepted entries separately from m, so the output stays packed when measurements are
  // skipped.
  s16 written = 0;
  for (int m = 0; m < count; ++m) {
    const TQkSatMeasurement& meas = snap->measurements[m];
    const int svid = meas.svid;
    // Satellite numbers index the 33-element array directly, so anything outside 1..32 must be
    // rejected before the lookup.
    const bool known = svid >= 1 && svid <= 32;
    const TQkEcef* p = known ? &satellites[svid].position : nullptr;
    if (p == nullptr || std::fabs(p->z) <= 1e-9 ||
        (std::fabs(p->x) <= 1e-9 && std::fabs(p->y) <= 1e-9)) {
      qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1gi,%i", svid);
      continue;
    }
    // A weak signal is only logged; the measurement is still used.
    if (meas.snr < 2.0f) {
      qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1gg,%i,%3.3f",
                            static_cast<int>(list->svid[m]), static_cast<double>(meas.snr));
    }
    if (list->exclusion[m] == -1) {
      qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1gf,%i", svid);
      // The mark works once: clearing it lets the entry at this index through on the next call.
      list->exclusion[m] = 0;
      continue;
    }
    // The local vector is taken at the packed index, so vectors must hold the accepted satellites
    // in this same order. An error here does not drop the entry, and the next satellite overwrites
    // the result.
    result = GetIonoTropoDelay(vectors, user, params, model, t, cache, 0, written,
                               static_cast<s16>(svid), &ionosphere[written],
                               &troposphere[written], keep);
    TQkSatMeasurement& entry = list->entries[written];
    entry = meas;
    // Replaces chips with metres: 10 chips with delays of 5 m and 3 m become 2930.52 - 8 =
    // 2922.52.
    entry.codePhase = meas.codePhase * kChipF - ionosphere[written] - troposphere[written];
    // The sign turns a positive Doppler, an approaching satellite, into a shrinking range.
    entry.doppler = -(meas.doppler * kLightF / kL1F);
    ++written;
  }
  list->satelliteCount = written;
  list->measurementCount = written;
  return result;
}
