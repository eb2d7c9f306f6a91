// The aided cold start's tests on the simulated sky: the engine's stores filled from the sky
// and the fix's distance from the scenario's receiver.
#pragma once
#include <cmath>
#include <vector>

#include "config/aiding/adm.h"
#include "engine/results.h"
#include "position/geodesy.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "sim/sky/sky.h"

namespace aidedsky {

inline constexpr double kRadToDeg = 57.29577951308232;

// The engine's stores from the sky (the satellites of almanacOnly without ephemeris), the
// reference position east/north of the receiver with the claimed error, the tracking made.
inline bool LoadAiding(TQkAgpsData* d, const TSky* sky, const std::vector<int>& almanacOnly, double east,
                double north, u32 claimM) {
  void* e = nullptr;
  void* a = nullptr;
  if (AdmGetDataPtr(d->adm, 1u << 1, &e) != 0 || AdmGetDataPtr(d->adm, 1u << 0, &a) != 0) return false;
  auto* eph = static_cast<TQkEphemerisData*>(e);
  auto* alm = static_cast<TQkAlmanacData*>(a);
  const TSkyNavData* nav = SkyNavDataOf(sky);
  u8 withEphemeris = 0;
  for (int prn = 1; prn <= 32; ++prn) {
    if (!nav->present[prn]) continue;
    if (nav->alm[prn].present) {
      alm->slots[prn] = skystores::PackAlmanac(nav->alm[prn]);
      ++alm->count;
    }
    bool skip = false;
    for (int p : almanacOnly) skip |= p == prn;
    if (skip) continue;
    eph->records[prn] = skystores::PackEphemeris(nav->eph[prn]);
    ++eph->count;
    ++withEphemeris;
  }
  alm->week = static_cast<u16>(nav->almanacWeek);
  const TSkyScenario* s = SkyScenarioOf(sky);
  const TQkLla truth{s->lat, s->lon, s->height};
  TQkEcef t{};
  Lla2EcefC(&truth, &t);
  const double sl = std::sin(s->lat), cl = std::cos(s->lat);
  const double so = std::sin(s->lon), co = std::cos(s->lon);
  const double ref[3] = {t.x - so * east - sl * co * north, t.y + co * east - sl * so * north,
                         t.z + cl * north};
  for (int i = 0; i < 3; ++i) {
    d->refEcef[i] = ref[i];
    d->lastPositionEcef[i] = ref[i];
  }
  d->lastPosition.latitude = s->lat * kRadToDeg + north / 111000.0;
  d->lastPosition.longitude = s->lon * kRadToDeg;
  d->lastPosition.altitude = s->height;
  d->refLocationError = claimM;
  d->validEphemerisCount = withEphemeris;
  return FmCreateTracking(d) >= 0;
}

// The horizontal and vertical distances (m) of a fix from the scenario's receiver.
inline void FixError(const TSky* sky, const TQkNavResult& nav, double* horizontal, double* vertical) {
  const TSkyScenario* s = SkyScenarioOf(sky);
  const TQkLla truth{s->lat, s->lon, s->height};
  TQkEcef t{};
  Lla2EcefC(&truth, &t);
  const double dx = nav.ecef[0] - t.x, dy = nav.ecef[1] - t.y, dz = nav.ecef[2] - t.z;
  const double sl = std::sin(s->lat), cl = std::cos(s->lat);
  const double so = std::sin(s->lon), co = std::cos(s->lon);
  const double e = -so * dx + co * dy;
  const double n = -sl * co * dx - sl * so * dy + cl * dz;
  const double u = cl * co * dx + cl * so * dy + sl * dz;
  *horizontal = std::sqrt(e * e + n * n);
  *vertical = std::fabs(u);
}


}  // namespace aidedsky
