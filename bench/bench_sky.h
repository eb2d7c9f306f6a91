// The benchmarks' sky: the bundled scenario (its broadcast ephemeris and start time) with the
// receiver, signals and noise of a given scenario body (the elements after <ephemeris>).
#pragma once
#include <cstdio>
#include <string>

#include "config/aiding/adm.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"

namespace benchsky {

// The sky, owned by the caller (SkyDestroy); null (with a line on stderr) when it cannot be made.
inline TSky* MakeSky(const std::string& body) {
  const std::string text = "<scenario>\n<ephemeris file=\"" + std::string(SORVANE_SOURCE_DIR) +
                           "/data/brdc0010.22n\"/>\n<start week=\"2190\" seconds=\"520200\"/>\n" + body +
                           "</scenario>\n";
  TSkyScenario scenario{};
  TSkyError error{};
  TSky* sky = nullptr;
  if (SkyScenarioParse(text.data(), static_cast<u32>(text.size()), "bench.xml", &scenario, &error) < 0 ||
      SkyCreate(&scenario, &sky, &error) < 0) {
    std::fprintf(stderr, "sky: %s\n", error.text);
    return nullptr;
  }
  return sky;
}

// The ephemeris sky's satellites broadcast, into the engine's aiding data manager for a day.
inline bool LoadEphemeris(TQkAgpsData* d, const TSky* sky) {
  constexpr u32 kEphemerisType = 0x2;
  void* e = nullptr;
  if (sky == nullptr || AdmGetDataPtr(d->adm, kEphemerisType, &e) != 0 || e == nullptr) return false;
  auto* eph = static_cast<TQkEphemerisData*>(e);
  const TSkyNavData* nav = SkyNavDataOf(sky);
  for (int prn = 1; prn <= 32; ++prn) {
    if (!nav->present[prn]) continue;
    eph->records[prn] = skystores::PackEphemeris(nav->eph[prn]);
    ++eph->count;
  }
  return AdmSetUpdatePeriod(d->adm, kEphemerisType, 86400) == 0;
}

}  // namespace benchsky
