/*
 * Turns the angle between two positions into whole metres, scaled at the first one's latitude, so
 * argument order can change the answer.
 */
#include "engine/fm_distance.h"

#include <cmath>

int FmCalcDistanceMeters(const TQkLla* a, const TQkLla* b, double* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return -1;
  const double dLat = a->latitude - b->latitude;
  const double dLon = a->longitude - b->longitude;
  const double d = std::sqrt(dLat * dLat + dLon * dLon) * 6378137.0 * std::cos(a->latitude);
  *out = static_cast<double>(static_cast<u32>(std::fabs(std::trunc(d))));
  return 0;
}
