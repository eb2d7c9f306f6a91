// Satellite orbit and clock from the broadcast ephemeris (IS-GPS-200 Rev. N, 20.3.3.4.3 user
// algorithm, Table 20-IV, and 20.3.3.3.3.1 clock correction with the relativistic term and
// the L1 group delay), WGS-84 geodesy, look angles, and the delay models of the simulated
// sky: Klobuchar ionosphere (20.3.3.5.2.5) and a simple elevation-mapped troposphere.
// All plain double precision; the engine's own orbit code is checked against this one.
#pragma once
#include "sim/sky/rinex_nav.h"
#include "sim/sky/sky_time.h"

struct TSkySatState {
  double pos[3];       // m, ECEF (WGS-84) at the instant t, in the frame of t
  double vel[3];       // m/s, ECEF, rotating frame
  double clockBias;    // s, satellite time minus GPS time for L1 C/A (af terms + relativity - TGD)
  double clockDrift;   // s/s
  double relativity;   // s, the relativistic term included in clockBias
  int iterations;      // Kepler iterations used
};

// Orbit and clock of ephemeris e at GPS time t (the transmit instant). Result 0; -6 when
// Kepler's equation does not converge in kSkyKeplerIterations steps (not met by valid orbits).
constexpr int kSkyKeplerIterations = 30;
int SkyOrbitCompute(const TSkyEphemeris& e, const TSkyTime& t, TSkySatState* out);

// WGS-84 geodetic latitude, longitude (rad) and ellipsoidal height (m) to ECEF (m).
void SkyGeodeticToEcef(double lat, double lon, double height, double ecef[3]);

// Elevation and azimuth (rad; azimuth 0..2pi from north through east) of ECEF point target
// seen from an observer at geodetic lat, lon and ECEF position observer.
void SkyLookAngles(double lat, double lon, const double observer[3], const double target[3],
                   double* elevation, double* azimuth);

// Klobuchar L1 ionospheric delay (s) for a user at lat, lon (rad), a satellite at elevation
// and azimuth (rad), at GPS seconds of week gpsSeconds, with the broadcast alpha and beta.
double SkyKlobucharDelay(const double alpha[4], const double beta[4], double lat, double lon,
                         double elevation, double azimuth, double gpsSeconds);

// Tropospheric delay (m): zenith 2.47 m at sea level scaled by exp(-h / 8620 m), mapped with
// 1 / (sin(elevation) + 0.0121).
double SkyTroposphereDelay(double elevation, double height);
