// A small drive-track generator for the smoother tests, independent of the engine's navigation
// code: a receiver moving on the WGS-84 ellipsoid (NIMA TR8350.2) with a piecewise-constant
// velocity in the local north-east frame, sampled once a second, with Gaussian horizontal
// position noise; each sample gives the true and the noisy geodetic position, the noisy ECEF
// position and the true velocity.
#pragma once
#include <cmath>
#include <random>
#include <vector>

#include "records/geodesy_records.h"

namespace trackgen {

constexpr double kA = 6378137.0;
constexpr double kE2 = 0.00669437999014;

// Meridian and prime-vertical radii of curvature (m).
inline double Meridian(double lat) {
  const double s = std::sin(lat);
  return kA * (1.0 - kE2) / std::pow(1.0 - kE2 * s * s, 1.5);
}
inline double PrimeVertical(double lat) {
  const double s = std::sin(lat);
  return kA / std::sqrt(1.0 - kE2 * s * s);
}

inline TQkEcef ToEcef(double lat, double lon, double h) {
  const double n = PrimeVertical(lat);
  return {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
          (n * (1.0 - kE2) + h) * std::sin(lat)};
}

// Horizontal distance (m) from b to a, north and east components.
inline void Offset(const TQkLla& a, const TQkLla& b, double* north, double* east) {
  *north = (a.latitude - b.latitude) * (Meridian(b.latitude) + b.height);
  *east = (a.longitude - b.longitude) * (PrimeVertical(b.latitude) + b.height) *
          std::cos(b.latitude);
}

struct Sample {
  double time;  // s of week
  TQkLla truth;
  TQkLla noisy;
  TQkEcef ecef;      // noisy
  double velocity[3];  // north, east, up (m/s), true
};

// One leg: `seconds` samples at the given north/east velocity.
struct Leg {
  int seconds;
  double north, east;
};

inline std::vector<Sample> Drive(double lat, double lon, double h, double startTime,
                                 const std::vector<Leg>& legs, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<Sample> out;
  double t = startTime;
  for (const Leg& leg : legs) {
    for (int i = 0; i < leg.seconds; ++i) {
      lat += leg.north / (Meridian(lat) + h);
      lon += leg.east / ((PrimeVertical(lat) + h) * std::cos(lat));
      t += 1.0;
      if (t >= 604800.0) t -= 604800.0;
      Sample s{};
      s.time = t;
      s.truth = {lat, lon, h};
      const double nN = g(rng), nE = g(rng);
      s.noisy = {lat + nN / (Meridian(lat) + h),
                 lon + nE / ((PrimeVertical(lat) + h) * std::cos(lat)), h};
      s.ecef = ToEcef(s.noisy.latitude, s.noisy.longitude, h);
      s.velocity[0] = leg.north;
      s.velocity[1] = leg.east;
      s.velocity[2] = 0.0;
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace trackgen
