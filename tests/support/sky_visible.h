// The satellites above the horizon in the bundled scenario's sky at its start, highest first,
// for tests that build skies of chosen satellites.
#pragma once
#include <algorithm>
#include <vector>

#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"

namespace skytest {

// highestFirst false keeps the scenario's own order.
inline std::vector<TSkySatTruth> VisibleSatellites(double driftPpm, bool highestFirst = true) {
  const SkyPtr sky = MakeSky(chipsnap::ScenarioBody({}, driftPpm, 1, false));
  std::vector<TSkySatTruth> out;
  TSkyTruth truth{};
  if (!sky || SkyTruthAt(sky.get(), 0.0, &truth) != 0) return out;
  for (int i = 0; i < truth.count; ++i)
    if (truth.sat[i].visible) out.push_back(truth.sat[i]);
  if (highestFirst)
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.elevation > b.elevation; });
  return out;
}

}  // namespace skytest
