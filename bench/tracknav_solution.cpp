// CPU time of one tracking solution (QkTrackingNavigationPosition on a snap of the measurement
// generator, filters running) with 6, 10 and 16 listed satellites. Counter "pct_of_snap": the
// CPU time as a share (%) of a 1-s snap interval; "used": the satellites the snap kept above
// the horizon. The gain step's float / double figures are bench_tracknav_kalman's.
#include <benchmark/benchmark.h>

#include <ctime>

#include "support/tracking_run.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void TrackingSolution(benchmark::State& state) {
  const int listed = static_cast<int>(state.range(0));
  navsnaps::Options o;
  o.rangeNoise = 3.0;
  o.dopplerNoise = 0.05 * navsnaps::kL1 / navsnaps::kLight;
  o.includeBelowHorizon = true;  // 16 listed: the low ones are prepared and then left out
  navsnaps::Generator all(o);
  TQkRawResults raw{};
  navsnaps::SnapTruth truth{};
  all.Snap(100.0, &raw, &truth);
  for (int j = 0; j < listed && j < raw.count; ++j) o.prns.push_back(raw.measurements[j].svid);
  trackrun::TrackingRun run(o);
  // The filter warms up on 20 snaps; then one snap a second, each made outside the timing
  // (the benchmark's own time includes the generator, "pct_of_snap" does not).
  double at = 100.0;
  for (int s = 0; s < 20; ++s, at += 1.0) {
    run.gen.Snap(at, &raw, &truth);
    run.Feed(raw);
  }
  double cpu = 0.0;
  for (auto _ : state) {
    if (at > 5000.0) state.SkipWithError("the broadcast orbits run out");
    run.gen.Snap(at, &raw, &truth);
    at += 1.0;
    const double t0 = CpuSeconds();
    run.Feed(raw);
    cpu += CpuSeconds() - t0;
    benchmark::DoNotOptimize(run.nav);
  }
  state.counters["pct_of_snap"] = 100.0 * cpu / static_cast<double>(state.iterations());
  state.counters["used"] = run.t->measTable.satellitesUsable;
}
BENCHMARK(TrackingSolution)->Arg(6)->Arg(10)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
