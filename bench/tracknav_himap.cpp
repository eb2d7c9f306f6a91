// Terrain-height database costs: a lookup answered from a cached tile beside a bare array
// read, and the cache-miss load of a 60 x 60 JPEG tile beside a raw tile of the same size,
// measured side by side in one loop. A miss loads on the flow-manager thread, so the loads
// are also reported as a share of a 1-s snap (snap_pct).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/himap_writer.h"
#include "tracknav/height_database.h"

namespace {

struct Database {
  std::string folder;
  TQkHeightDatabase* db = nullptr;
  THiMapPlan plan;
  long lat0 = 0, lon0 = 0;

  Database() {
    char pattern[] = "/tmp/sorvane-bench-XXXXXX";
    folder = mkdtemp(pattern) ? pattern : "/tmp";
    lat0 = HiMapNodeLat(plan, 46.0);
    lon0 = HiMapNodeLon(plan, 6.0);
    const int n = plan.cellsPerTileLat;
    THiMapTile raw = HiMapTileOfNode(plan, lat0, lon0, HiMapTileKind::kRaw);
    THiMapTile jpeg = HiMapTileOfNode(plan, lat0, lon0 + n, HiMapTileKind::kJpeg);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) jpeg.image.push_back(static_cast<u8>(40 + 7 * (r / 8) + 3 * (c / 8)));
    plan.tiles = {raw, jpeg};
    const std::string path = folder + "/HiMap.db";
    if (HiMapWrite(plan, path) == 0) QkHeightDatabaseCreate(&db, path.c_str());
  }
  ~Database() {
    if (db != nullptr) QkHeightDatabaseDestroy(&db);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

void BM_CachedLookup(benchmark::State& state) {
  Database d;
  if (d.db == nullptr) return state.SkipWithError("no database");
  const double p[3] = {HiMapLatOfNode(d.plan, d.lat0 + 30), HiMapLonOfNode(d.plan, d.lon0 + 30), 0};
  s16 out[2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(QkHeightDatabaseGet(d.db, p, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CachedLookup);

// Baseline: one element read from a decoded tile.
void BM_ArrayRead(benchmark::State& state) {
  static s16 tile[3600];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tile[i]);
    i = (i + 61) % 3600;
  }
}
BENCHMARK(BM_ArrayRead);

// Both tiles reloaded every iteration (the slots are emptied first, buffers kept), each load
// timed on its own.
void BM_TileLoads(benchmark::State& state) {
  Database d;
  if (d.db == nullptr) return state.SkipWithError("no database");
  const THiMapTile& raw = d.plan.tiles[0];
  const THiMapTile& jpeg = d.plan.tiles[1];
  const TQkHeightSector* sector = nullptr;
  if (FindSectorIndex(d.db, raw.sectorLat, raw.sectorLon, &sector) != 0) {
    return state.SkipWithError("no sector");
  }
  double rawSeconds = 0, jpegSeconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    d.db->slotsUsed = 0;
    auto t0 = Clock::now();
    if (FindTileFromSector(d.db, sector, raw.tileLat, raw.tileLon) != 0) {
      return state.SkipWithError("raw load failed");
    }
    auto t1 = Clock::now();
    d.db->slotsUsed = 0;
    if (FindTileFromSector(d.db, sector, jpeg.tileLat, jpeg.tileLon) != 0) {
      return state.SkipWithError("JPEG load failed");
    }
    auto t2 = Clock::now();
    rawSeconds += std::chrono::duration<double>(t1 - t0).count();
    jpegSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_us"] = 1e6 * rawSeconds / n;
  state.counters["jpeg_us"] = 1e6 * jpegSeconds / n;
  state.counters["jpeg_over_raw"] = rawSeconds > 0 ? jpegSeconds / rawSeconds : 0;
  state.counters["jpeg_snap_pct"] = 100.0 * jpegSeconds / n;  // of a 1-s snap
}
BENCHMARK(BM_TileLoads);

}  // namespace

BENCHMARK_MAIN();
