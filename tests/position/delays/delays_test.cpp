// Troposphere and ionosphere delays against closed forms and a test-side implementation of the
// IS-GPS-200 single-frequency algorithm; the refresh rules of the caches.
#include <gtest/gtest.h>

#include <cmath>

#include "common/result_codes.h"
#include "position/delays.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kC = 299792458.0;

// IS-GPS-200 20.3.3.5.2.5, in semicircles, written from the document.
double Klobuchar(double latRad, double lonRad, double elRad, double azRad, double tow,
                 const double alpha[4], const double beta[4]) {
  double E = elRad / kPi, phiU = latRad / kPi, lambdaU = lonRad / kPi;
  double psi = 0.0137 / (E + 0.11) - 0.022;
  double phiI = phiU + psi * std::cos(azRad);
  phiI = std::fmax(-0.416, std::fmin(0.416, phiI));
  double lambdaI = lambdaU + psi * std::sin(azRad) / std::cos(phiI * kPi);
  double phiM = phiI + 0.064 * std::cos((lambdaI - 1.617) * kPi);
  double t = std::fmod(4.32e4 * lambdaI + tow, 86400.0);
  if (t < 0) t += 86400.0;
  double F = 1.0 + 16.0 * std::pow(0.53 - E, 3);
  double amp = 0, per = 0;
  for (int n = 0; n < 4; ++n) {
    amp += alpha[n] * std::pow(phiM, n);
    per += beta[n] * std::pow(phiM, n);
  }
  amp = std::fmax(amp, 0.0);
  per = std::fmax(per, 72000.0);
  double x = 2 * kPi * (t - 50400) / per;
  return std::fabs(x) < 1.57 ? F * (5e-9 + amp * (1 - x * x / 2 + x * x * x * x / 24)) : F * 5e-9;
}

TQkIonosphereParams Broadcast() {
  // The ION ALPHA / ION BETA lines of the bundled 2022-01-01 broadcast file.
  TQkIonosphereParams p{};
  const double alpha[4] = {0.1211e-07, -0.7451e-08, -0.5960e-07, 0.1192e-06};
  const double beta[4] = {0.1167e+06, -0.2458e+06, -0.6554e+05, 0.1114e+07};
  for (int n = 0; n < 4; ++n) {
    p.alpha[n] = alpha[n];
    p.beta[n] = beta[n];
  }
  return p;
}

}  // namespace

TEST(Troposphere, HopfieldZenithAndLowElevations) {
  TQkTropoModel m{};
  InitTropo(&m, 60.0f);
  const double e = 60 * 0.0611 * 4.198245738679183 * 1.0000004346689044;
  EXPECT_NEAR(e, 15.39, 0.01);
  EXPECT_NEAR(m.wetRefractivity / e, 4.2398, 1e-4);

  // At the zenith each layer's series sums to h / 5: the delay is N h / 5 (km -> m).
  TQkLla sea{0.7, 0.2, 0.0};
  TQkTropoModel dryOnly = m, wetOnly = m;
  dryOnly.wetRefractivity = 0;
  wetOnly.dryRefractivity = 0;
  float dry = 0, wet = 0, both = 0;
  ASSERT_EQ(CalcTropoDel(&sea, &dryOnly, static_cast<float>(kPi / 2), &dry, 0), 0);
  ASSERT_EQ(CalcTropoDel(&sea, &wetOnly, static_cast<float>(kPi / 2), &wet, 0), 0);
  ASSERT_EQ(CalcTropoDel(&sea, &m, static_cast<float>(kPi / 2), &both, 0), 0);
  EXPECT_NEAR(dry, m.dryRefractivity * m.dryHeight / 5 * 0.001, 1e-4);
  EXPECT_NEAR(dry, 2.3066, 1e-4);
  EXPECT_NEAR(wet, 0.1510, 1e-4);
  EXPECT_NEAR(both, dry + wet, 1e-5);

  // Lower is longer; at the horizon finite; below it nothing.
  float at30 = 0, at0 = 0, below = 5;
  ASSERT_EQ(CalcTropoDel(&sea, &m, static_cast<float>(kPi / 6), &at30, 0), 0);
  EXPECT_NEAR(at30, both / std::sin(kPi / 6), 0.05 * both / std::sin(kPi / 6));
  ASSERT_EQ(CalcTropoDel(&sea, &m, 0.0f, &at0, 0), 0);
  EXPECT_TRUE(std::isfinite(at0));
  EXPECT_GT(at0, at30);
  EXPECT_EQ(CalcTropoDel(&sea, &m, -0.01f, &below, 0), EQkGeneralError2);
  EXPECT_EQ(below, 0.0f);
  below = 5;
  EXPECT_EQ(CalcTropoDel(&sea, &m, -0.01f, &below, 1), 0);
  EXPECT_EQ(below, 0.0f);
  // Higher up, less atmosphere.
  TQkLla mountain{0.7, 0.2, 3000.0};
  float high = 0;
  CalcTropoDel(&mountain, &m, static_cast<float>(kPi / 2), &high, 0);
  EXPECT_LT(high, both * 0.75);
}

TEST(Ionosphere, NightDayAndClampedPiercePoint) {
  TQkIonosphereParams p = Broadcast();
  TQkLla user{48.1 * kPi / 180, 11.6 * kPi / 180, 520};
  // At night (local time near 02:00) only the floor: F x 5 ns x c.
  float night = 0;
  const double tow = 6 * 86400 + 1 * 3600;
  ASSERT_EQ(CalcIonoDel(&user, &p, static_cast<float>(kPi / 2), 0.0f, tow, &night), 0);
  const double F = 1.0 + 16.0 * std::pow(0.03, 3);
  EXPECT_NEAR(night, F * 5e-9 * kC, 1e-4);
  EXPECT_NEAR(night, 1.4996, 1e-4);

  struct Case {
    double lat, lon, el, az, tow;
  } cases[] = {{48.1, 11.6, 30, 120, 6 * 86400 + 12 * 3600},
               {-33.9, 151.2, 15, -60, 3 * 86400 + 3 * 3600},
               {80.0, -20.0, 10, 0, 50400},  // pierce point beyond 0.416 semicircles
               {0.0, -75.0, 60, 200, 86400 * 2 + 18 * 3600}};
  for (const Case& c : cases) {
    TQkLla u{c.lat * kPi / 180, c.lon * kPi / 180, 0};
    float el = static_cast<float>(c.el * kPi / 180), az = static_cast<float>(c.az * kPi / 180);
    float delay = 0;
    CalcIonoDel(&u, &p, el, az, c.tow, &delay);
    double truth = Klobuchar(u.latitude, u.longitude, el, az, c.tow, p.alpha, p.beta) * kC;
    EXPECT_NEAR(delay, truth, 1e-4 + truth * 1e-6) << c.lat << " " << c.lon;
    EXPECT_GT(delay, 1.0) << c.lat;
  }
}

TEST(DelayCache, RefreshAfterIndexPlus100Seconds) {
  TQkTropoModel m{};
  InitTropo(&m, 60.0f);
  TQkIonosphereParams p = Broadcast();
  TQkLla user{0.8, 0.2, 100};
  TQkEnu vectors[2] = {{1000, 0, 1000}, {0, 1000, 10}};
  TQkDelayCacheEntry cache[33] = {};
  float iono = 0, tropo = 0;
  GetIonoTropoDelay(vectors, &user, &p, &m, 1000.0, cache, 0, 0, 5, &iono, &tropo, 0);
  EXPECT_EQ(cache[5].time, 1000.0);
  const float first = tropo;
  // A different geometry now, but the entry is young: the cached values come back.
  GetIonoTropoDelay(vectors, &user, &p, &m, 1104.0, cache, 0, 1, 5, &iono, &tropo, 0);
  EXPECT_EQ(tropo, first);
  GetIonoTropoDelay(vectors, &user, &p, &m, 1106.0, cache, 0, 1, 5, &iono, &tropo, 0);
  EXPECT_GT(tropo, first);  // recomputed at the low elevation
  EXPECT_EQ(cache[5].time, 1106.0);
  // Forced: recomputed at once.
  GetIonoTropoDelay(vectors, &user, &p, &m, 1107.0, cache, 1, 0, 5, &iono, &tropo, 0);
  EXPECT_EQ(tropo, first);
}

TEST(LookAngles, CacheAndHorizonTest) {
  TQkLla user{0.0, 0.0, 0.0};
  TQkEcef d{10000.0, 0.0, 10000.0};  // up and north, 45 degrees
  const double range = std::sqrt(2.0) * 10000.0;
  TQkLookAngleEntry cache[33] = {};
  TQkAgpsTime t{};
  t.week = 2190;
  t.seconds = 1000;
  double el = 0, az = 0;
  ASSERT_EQ(GetElevationAzimuth(&d, &user, &t, cache, range, 0, 3, &el, &az), 0);
  EXPECT_NEAR(el, kPi / 4, 1e-12);
  EXPECT_NEAR(az, 0.0, 1e-12);
  TQkEcef east{10000.0, 10000.0, 0.0};
  t.seconds = 1033;  // 33 s: within 3 + 30
  GetElevationAzimuth(&east, &user, &t, cache, range, 0, 3, &el, &az);
  EXPECT_NEAR(el, kPi / 4, 1e-6);  // cached, single precision
  t.seconds = 1034;
  GetElevationAzimuth(&east, &user, &t, cache, range, 0, 3, &el, &az);
  EXPECT_NEAR(az, kPi / 2, 1e-12);
  // A zero range keeps the cached angles.
  GetElevationAzimuth(&d, &user, &t, cache, 0.0, 1, 3, &el, &az);
  EXPECT_NEAR(az, kPi / 2, 1e-6);

  TQkEnu vectors[3] = {{100, 0, 100}, {0, 100, 0}, {0, 0, 50}};
  double out = 0;
  EXPECT_EQ(ExcludeLowElSats(3, vectors, 7, &out, 0), 0);
  EXPECT_NEAR(out, 57.29577951308232, 1e-5);  // the third vector's value stays
  TQkEnu low[2] = {{100, 0, 100}, {100, 0, -1}};
  EXPECT_EQ(ExcludeLowElSats(2, low, 7, &out, 0), EQkGeneralError2);
  EXPECT_EQ(ExcludeLowElSats(2, low, 7, &out, 1), 0);
  TQkEnu zero[1] = {{0, 0, 0}};
  EXPECT_EQ(ExcludeLowElSats(1, zero, 7, &out, 1), EQkGeneralError2);
}
