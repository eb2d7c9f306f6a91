// Orbits, geodesy and delay models of the simulated sky (IS-GPS-200 Rev. N, WGS-84).
#include "sim/sky/orbit.h"

#include <cmath>

#include "common/result_codes.h"
#include "sim/sky/sky_constants.h"

// Nothing is written to *out before the Newton loop has converged, so a failed call leaves the
// caller's state as it was. Times are differences from the record's own toe and toc.
int SkyOrbitCompute(const TSkyEphemeris& e, const TSkyTime& t, TSkySatState* out) {
  using namespace sky;
  // IS-GPS-200 Table 20-IV.
  const double a = e.sqrtA * e.sqrtA;
  const double n0 = std::sqrt(kMu / (a * a * a));
  const double tk = SkyTimeDiff(t, SkyTimeMake(e.week, e.toe));  // week crossings included
  const double n = n0 + e.deltaN;
  const double mk = e.m0 + n * tk;
  // The mean anomaly is the starting guess. With e = 0 the first step is already zero and the loop
  // ends with it = 1.
  double ek = mk;
  int it = 0;
  for (;;) {  // Kepler's equation M = E - e sin E, Newton steps
    const double f = ek - e.e * std::sin(ek) - mk;
    // The derivative 1 - e cos E is at least 1 - e, so it stays above 0.1 for the eccentricities
    // below 0.9 that ParseRecord accepts.
    const double step = f / (1.0 - e.e * std::cos(ek));
    ek -= step;
    ++it;
    if (std::fabs(step) < 1e-14) break;
    if (it >= kSkyKeplerIterations) return EQkGeneralError2;
  }
  const double sinE = std::sin(ek);
  const double cosE = std::cos(ek);
  const double oneMinusECosE = 1.0 - e.e * cosE;
  const double sq1e2 = std::sqrt(1.0 - e.e * e.e);
  // Both arguments leave out the common positive divisor 1 - e cos E. That keeps the angle and its
  // quadrant unchanged.
  const double nu = std::atan2(sq1e2 * sinE, cosE - e.e);
  const double phi = nu + e.omega;
  const double s2 = std::sin(2.0 * phi);
  const double c2 = std::cos(2.0 * phi);
  const double du = e.cus * s2 + e.cuc * c2;
  const double dr = e.crs * s2 + e.crc * c2;
  const double di = e.cis * s2 + e.cic * c2;
  const double u = phi + du;
  const double r = a * oneMinusECosE + dr;
  const double inc = e.i0 + di + e.idot * tk;
  const double xp = r * std::cos(u);
  const double yp = r * std::sin(u);
  // omega0 refers to the start of the week, so the Earth's rotation is taken off for toe (seconds
  // of week) as well as for tk. This puts the node in the Earth-fixed frame at t.
  const double om = e.omega0 + (e.omegaDot - kOmegaEarth) * tk - kOmegaEarth * e.toe;
  const double cO = std::cos(om), sO = std::sin(om), cI = std::cos(inc), sI = std::sin(inc);
  out->pos[0] = xp * cO - yp * cI * sO;
  out->pos[1] = xp * sO + yp * cI * cO;
  out->pos[2] = yp * sI;
  // Rates of the same quantities (derivatives of the Table 20-IV equations).
  const double eDot = n / oneMinusECosE;
  const double nuDot = eDot * sq1e2 / oneMinusECosE;
  // omega is constant, so phi changes at nuDot. The derivative turns s2 into 2 nuDot c2 and c2
  // into -2 nuDot s2, hence the swapped factors and the minus sign here and in uDot and rDot.
  const double iDot = e.idot + 2.0 * nuDot * (e.cis * c2 - e.cic * s2);
  const double uDot = nuDot + 2.0 * nuDot * (e.cus * c2 - e.cuc * s2);
  const double rDot = e.e * a * eDot * sinE + 2.0 * nuDot * (e.crs * c2 - e.crc * s2);
  const double omDot = e.omegaDot - kOmegaEarth;
  const double xpDot = rDot * std::cos(u) - r * uDot * std::sin(u);
  const double ypDot = rDot * std::sin(u) + r * uDot * std::cos(u);
  // Product rule applied term by term to the position formulas above; a change to those needs the
  // matching change here.
  out->vel[0] = -xp * omDot * sO + xpDot * cO - ypDot * sO * cI -
                yp * (omDot * cO * cI - iDot * sO * sI);
  out->vel[1] = xp * omDot * cO + xpDot * sO + ypDot * cO * cI -
                yp * (omDot * sO * cI + iDot * cO * sI);
  out->vel[2] = ypDot * sI + yp * iDot * cI;
  // IS-GPS-200 20.3.3.3.3.1 and 20.3.3.3.3.2: clock polynomial, relativity, L1 group delay.
  const double dt = SkyTimeDiff(t, e.toc);
  out->relativity = kRelativityF * e.e * e.sqrtA * sinE;
  out->clockBias = e.af0 + e.af1 * dt + e.af2 * dt * dt + out->relativity - e.tgd;
  // The group delay is constant and drops out of the rate; the relativistic term varies through
  // sin E, whose derivative is cosE * eDot.
  out->clockDrift = e.af1 + 2.0 * e.af2 * dt + kRelativityF * e.e * e.sqrtA * cosE * eDot;
  out->iterations = it;
  return EQkOk;
}

void SkyGeodeticToEcef(double lat, double lon, double height, double ecef[3]) {
  using namespace sky;
  const double f = 1.0 / kWgs84InvF;
  const double e2 = f * (2.0 - f);
  const double s = std::sin(lat);
  // Radius of curvature in the prime vertical: kWgs84A at the equator, growing towards the poles.
  const double nRad = kWgs84A / std::sqrt(1.0 - e2 * s * s);
  ecef[0] = (nRad + height) * std::cos(lat) * std::cos(lon);
  ecef[1] = (nRad + height) * std::cos(lat) * std::sin(lon);
  ecef[2] = (nRad * (1.0 - e2) + height) * s;
}

void SkyLookAngles(double lat, double lon, const double observer[3], const double target[3],
                   double* elevation, double* azimuth) {
  const double d[3] = {target[0] - observer[0], target[1] - observer[1], target[2] - observer[2]};
  const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
  // lat and lon only orient the local east, north and up axes, so they must belong to the same
  // point as observer.
  const double east = -so * d[0] + co * d[1];
  const double north = -sl * co * d[0] - sl * so * d[1] + cl * d[2];
  const double up = cl * co * d[0] + cl * so * d[1] + sl * d[2];
  *elevation = std::atan2(up, std::hypot(east, north));
  double az = std::atan2(east, north);
  // atan2 gives -pi to pi; due west, -pi/2, becomes 3pi/2.
  if (az < 0) az += 2.0 * M_PI;
  *azimuth = az;
}

double SkyKlobucharDelay(const double alpha[4], const double beta[4], double lat, double lon,
                         double elevation, double azimuth, double gpsSeconds) {
  using namespace sky;
  // IS-GPS-200 20.3.3.5.2.5, angles in semicircles.
  const double el = elevation / kGpsPi;
  const double phiU = lat / kGpsPi;
  const double lamU = lon / kGpsPi;
  // Earth-centred angle between user and ionospheric point: about 0.0005 semicircles at the zenith
  // (el = 0.5) and 0.10 at the horizon.
  const double psi = 0.0137 / (el + 0.11) - 0.022;
  double phiI = phiU + psi * std::cos(azimuth);
  // The limit also keeps cos(phiI) in the next division at 0.26 or more.
  if (phiI > 0.416) phiI = 0.416;
  if (phiI < -0.416) phiI = -0.416;
  const double lamI = lamU + psi * std::sin(azimuth) / std::cos(phiI * kGpsPi);
  const double phiM = phiI + 0.064 * std::cos((lamI - 1.617) * kGpsPi);
  // Local time at the ionospheric point, 43200 s per semicircle: lamI = 0.5 adds 21600 s. fmod
  // keeps the sign, so a negative result needs a day added.
  double t = 4.32e4 * lamI + gpsSeconds;
  t = std::fmod(t, 86400.0);
  if (t < 0) t += 86400.0;
  const double f = 1.0 + 16.0 * std::pow(0.53 - el, 3.0);
  double per = beta[0] + phiM * (beta[1] + phiM * (beta[2] + phiM * beta[3]));
  if (per < 72000.0) per = 72000.0;
  double amp = alpha[0] + phiM * (alpha[1] + phiM * (alpha[2] + phiM * alpha[3]));
  if (amp < 0.0) amp = 0.0;
  const double x = 2.0 * kGpsPi * (t - 50400.0) / per;
  // Beyond about a quarter period from the 50400 s peak only the 5 ns night level remains. At the
  // shortest period, 72000 s, that is some 18000 s either side.
  if (std::fabs(x) >= 1.57) return f * 5.0e-9;
  return f * (5.0e-9 + amp * (1.0 - x * x / 2.0 + x * x * x * x / 24.0));
}

double SkyTroposphereDelay(double elevation, double height) {
  // The 0.0121 keeps the horizon finite: at sea level the delay is 2.44 m at the zenith and about
  // 204 m at elevation 0. The elevation must stay above about -0.69 degrees, where the divisor
  // reaches zero.
  return 2.47 * std::exp(-height / 8620.0) / (std::sin(elevation) + 0.0121);
}
