// sorvane-himap: writes a small terrain-height database "HiMap.db" around a scenario's
// receiver position, for runs of the engine on the simulated receiver.
//
//   sorvane-himap SCENARIO.xml --out FILE [--tilt M] [--radius N]
//
// The grid has 60" cells, 60 x 60 cells a tile and 10 x 10 tiles a sector; the file holds the
// (2N + 1) x (2N + 1) raw tiles centred on the receiver's tile (N = 1 by default). Heights
// form a plane through the scenario height at the receiver's node, rising M metres per cell
// towards the north (0 by default: flat). Every tile has quality 10 (m). The file is written
// under a temporary name and renamed when complete. Exit code 0 on success, 1 for a bad
// command line, 2 for a bad scenario, 3 when the file cannot be written.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sky/scenario.h"
#include "support/himap_writer.h"

namespace {

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
constexpr u8 kQuality = 10;

int Usage(const char* why) {
  std::fprintf(stderr,
               "sorvane-himap: %s\nusage: sorvane-himap SCENARIO.xml --out FILE [--tilt M] "
               "[--radius N]\n",
               why);
  return 1;
}

s16 Clamp(double h) {
  const double r = std::round(h);
  if (r < -32767.0) return -32767;
  if (r > 32767.0) return 32767;
  return static_cast<s16>(r);
}

}  // namespace

int main(int argc, char** argv) {
  const char* scenarioPath = nullptr;
  const char* out = nullptr;
  double tilt = 0.0;
  long radius = 1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    char* end = nullptr;
    if (std::strcmp(a, "--out") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else if (std::strcmp(a, "--tilt") == 0 && i + 1 < argc) {
      tilt = std::strtod(argv[++i], &end);
      if (*end != '\0' || !std::isfinite(tilt)) return Usage("bad --tilt");
    } else if (std::strcmp(a, "--radius") == 0 && i + 1 < argc) {
      radius = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || radius < 0 || radius > 4) return Usage("bad --radius (0..4)");
    } else if (a[0] != '-' && scenarioPath == nullptr) {
      scenarioPath = a;
    } else {
      return Usage("unknown argument");
    }
  }
  if (scenarioPath == nullptr || out == nullptr) return Usage("a scenario and --out are needed");

  static TSkyScenario scenario;  // large: kept off the stack
  TSkyError error{};
  if (SkyScenarioRead(scenarioPath, &scenario, &error) != 0) {
    std::fprintf(stderr, "sorvane-himap: %s: cannot read the scenario\n", scenarioPath);
    return 2;
  }
  double lat = scenario.lat, lon = scenario.lon, height = scenario.height;
  if (scenario.hasTrack && scenario.trackCount > 0) {
    lat = scenario.track[0].lat;
    lon = scenario.track[0].lon;
    height = scenario.track[0].height;
  }
  lat *= kRadToDeg;
  lon *= kRadToDeg;

  THiMapPlan plan;
  const long nLat0 = HiMapNodeLat(plan, lat), nLon0 = HiMapNodeLon(plan, lon);
  const long tileLat0 = nLat0 / plan.cellsPerTileLat, tileLon0 = nLon0 / plan.cellsPerTileLon;
  const int rows = plan.cellsPerTileLat, cols = plan.cellsPerTileLon;
  for (long dy = -radius; dy <= radius; ++dy) {
    for (long dx = -radius; dx <= radius; ++dx) {
      const long firstLat = (tileLat0 + dy) * rows, firstLon = (tileLon0 + dx) * cols;
      THiMapTile tile = HiMapTileOfNode(plan, firstLat, firstLon, HiMapTileKind::kRaw);
      tile.quality = kQuality;
      tile.heights.resize(static_cast<size_t>(rows) * cols);
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
          tile.heights[static_cast<size_t>(r) * cols + c] =
              Clamp(height + tilt * static_cast<double>(firstLat + r - nLat0));
        }
      }
      plan.tiles.push_back(tile);
    }
  }
  const int rc = HiMapWrite(plan, out);
  if (rc != 0) {
    std::fprintf(stderr, "sorvane-himap: %s: cannot write the file (%d)\n", out, rc);
    return 3;
  }
  std::printf("sorvane-himap: %s: %zu tiles around %.7f %.7f, height %.1f m, tilt %.3f m/cell\n",
              out, plan.tiles.size(), lat, lon, height, tilt);
  return 0;
}
