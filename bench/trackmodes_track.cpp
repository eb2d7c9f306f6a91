// One tracking pass's processing on a recorded simulator snap: the detection of a 512-ms
// correlation snap (the plan of every satellite in view at the bundled site, 15 gates, 2-ms
// rows) and the tracking navigation of its measurements, as SingleTrackSTC and
// SingleTrackNavSolution run them on "_FM_". The snap is taken once by a real pass of the
// track loop on the simulated chip; the benchmark then repeats the two rows on it. Reported:
// thread CPU time per pass and its share of one core at the 1-s tracking period (the target
// is below 10 %).
// Run: build/bench/bench_trackmodes_track
#include <benchmark/benchmark.h>

#include "bench_tracking.h"
#include "float_reference.h"
#include "records/agps_data.h"
#include "support/chip_snap.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/tracking.h"

namespace {

constexpr double kPeriodMs = 1000.0;

// The tracking mode entered on the simulated receiver with one pass taken: its snap stays in
// the snap buffer and its channel plan in the request.
struct Recorded {
  benchtrack::Tracking tracking;
  TQkAgpsData* d = nullptr;
  bool ok = false;

  Recorded() {
    if (!tracking.Enter(chipsnap::ScenarioBody({}, 0.0, 1), modeharness::TConfig{})) return;
    d = tracking.d;
    ok = QkStateMachineRun(&TrackLoop, d, 0) >= 0 && d->rawResults.count >= 4;
  }
};

void BM_SingleTrackPass(benchmark::State& state) {
  Recorded r;
  if (!r.ok) {
    state.SkipWithError("the recorded pass failed");
    return;
  }
  TQkAgpsData* d = r.d;
  double cpuMs = 0;
  u64 passes = 0;
  u32 measured = 0;
  for (auto _ : state) {
    const double t0 = benchref::ThreadCpuMs();
    int rc = SingleTrackSTC(nullptr, d, 0);
    measured = d->rawResults.count;
    if (rc >= 0) rc = SingleTrackNavSolution(nullptr, d, 0);
    cpuMs += benchref::ThreadCpuMs() - t0;
    ++passes;
    benchmark::DoNotOptimize(rc);
  }
  const double perPass = passes != 0 ? cpuMs / static_cast<double>(passes) : 0.0;
  state.counters["cpu_ms_per_pass"] = perPass;
  state.counters["core_share_at_1Hz_pct"] = 100.0 * perPass / kPeriodMs;
  state.counters["channels"] = d->snapRequest.channelCount;
  state.counters["gates"] = d->snapRequest.sampleRate & 0xFF;
  state.counters["measured"] = measured;
}
BENCHMARK(BM_SingleTrackPass)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
