// WGS-84 geodetic to ECEF written out from the ellipsoid's definition (a = 6378137 m,
// f = 1 / 298.257223563): the tests' reference, independent of the engine's geodesy.
#pragma once
#include <cmath>

inline void Wgs84Ecef(double latDeg, double lonDeg, double h, double out[3]) {
  const double a = 6378137.0;
  const double f = 1.0 / 298.257223563;
  const double e2 = f * (2.0 - f);
  const double lat = latDeg * M_PI / 180.0;
  const double lon = lonDeg * M_PI / 180.0;
  const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
  out[0] = (n + h) * std::cos(lat) * std::cos(lon);
  out[1] = (n + h) * std::cos(lat) * std::sin(lon);
  out[2] = (n * (1.0 - e2) + h) * std::sin(lat);
}
