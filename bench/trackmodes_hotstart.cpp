// The hot start's two searches on snaps of the simulated receiver: job 9 (the coherent search)
// on a 512-ms 2-bit snap and job 10 (NCFIX) on a 256-ms 1-bit snap, each taken by real hot-start
// passes on the simulated chip (eight satellites in open sky, 45 dB-Hz, a 10-km reference and
// the engine clock 0.5 ms off) with the executors left unstarted, so that the jobs stay queued
// in their slots. The benchmark then runs the job handlers on those slots. Reported: thread CPU
// time per job and its share of one core at the snap's grid (6 s for the coherent snap, 1 s
// for the NCFIX snap; the target is below 10 %).
// Run: build/bench/bench_trackmodes_hotstart
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "bench_sky.h"
#include "acquisition/spot_cfix.h"
#include "common/event.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/results.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "sim/sky/sky.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/modes.h"

namespace {

constexpr double kCoherentGridS = 6.0;
constexpr double kNcfixGridS = 1.0;

// Hot-start passes on the simulated receiver until a coherent and an NCFIX job wait in their
// slots.
struct Recorded {
  std::unique_ptr<modeharness::ModeHarness> harness;
  TQkAgpsData* d = nullptr;
  int coherent = -1, ncfix = -1;
  bool ok = false;

  Recorded() {
    const std::string body = chipsnap::ScenarioBody({{1, 45}, {8, 45}, {10, 45}, {14, 45}, {16, 45},
                                                     {21, 45}, {27, 45}, {32, 45}},
                                                    0.0, 1);
    QkTrackModesInstall();
    modeharness::TConfig c;
    c.sky = benchsky::MakeSky(body);
    c.engineClockOffsetS = 0.0005;
    c.jobThreads = false;
    if (c.sky == nullptr) return;
    harness = std::make_unique<modeharness::ModeHarness>(c);
    if (!harness->ok()) return;
    d = harness->Data();
    TSky* probe = benchsky::MakeSky(body);
    if (!benchsky::LoadEphemeris(d, probe)) return;
    const TSkyScenario* s = SkyScenarioOf(probe);
    const TQkLla site{s->lat + 6000.0 / 6378137.0, s->lon, s->height};
    SkyDestroy(&probe);
    TQkEcef start{};
    Lla2EcefC(&site, &start);
    d->lastPositionEcef[0] = start.x;
    d->lastPositionEcef[1] = start.y;
    d->lastPositionEcef[2] = start.z;
    if (FmCreateTracking(d) < 0) return;
    d->tracking->referencePoint = start;
    TQkAgpsTime now{};
    if (QkFmGetHardwareTime(d, &now) < 0 || UpdateCalibrationTime(d, now, 1) < 0) return;
    d->driftOutOfDate = 0;
    if (QkEventCreate(&d->hotStartEvent, "HotStartEvent") != 0) return;
    for (int pass = 0; pass < 12 && (coherent < 0 || ncfix < 0); ++pass) {
      harness->Run(QkFmTrackModes()->hotStart);
      for (int slot = 0; slot < 4; ++slot) {
        if (QkHotStartBusyGet(d->hotStart.jobs[slot]) == 0) continue;
        if (slot < 2 && coherent < 0) coherent = slot;
        if (slot >= 2 && ncfix < 0) ncfix = slot;
      }
    }
    ok = coherent >= 0 && ncfix >= 0;
    if (!ok) std::fprintf(stderr, "no queued jobs: coherent %d, NCFIX %d\n", coherent, ncfix);
  }

  ~Recorded() {
    if (d != nullptr) QkEventDestroy(&d->hotStartEvent);
    harness.reset();
    QkApiGpsSetTrackModes(nullptr);
  }
};

Recorded& Shared() {
  static Recorded r;
  return r;
}

// One job on its slot, with the slot made ready again before each run.
void RunJob(benchmark::State& state, bool coherentJob) {
  Recorded& r = Shared();
  if (!r.ok) {
    state.SkipWithError("no recorded hot-start snaps");
    return;
  }
  TQkAgpsData* d = r.d;
  const int slot = coherentJob ? r.coherent : r.ncfix;
  TQkHotStartJob& j = d->hotStart.jobs[slot];
  const TQkSnapRequest request = j.request;
  const u32 padSize = coherentJob ? SpotCfix_MemSize() : AutonomousNCFIX_MemSize(&d->spThresholds.ncfix);
  std::vector<u8> pad(padSize);
  QkHotStartByteSet(d->hotStart.resultsTaken, 1);  // no event signals while benchmarking
  for (auto _ : state) {
    state.PauseTiming();
    QkHotStartFoundClear(d->hotStart, 0xF);
    j.request = request;
    j.job.cancel = 0;
    QkHotStartBusySet(j, 1);
    state.ResumeTiming();
    const int rc = coherentJob ? HandleHotStartCoherentSnap(d, &j.job, pad.data(), padSize)
                               : HandleHotStartNoneCoherentSnap(d, &j.job, pad.data(), padSize);
    benchmark::DoNotOptimize(rc);
  }
  const double grid = coherentJob ? kCoherentGridS : kNcfixGridS;
  state.counters["snap_ms"] = static_cast<double>(request.snapLength);
  state.counters["grid_s"] = grid;
  // CPU time per job over the grid period: grid x iterations / CPU time, inverted.
  state.counters["cpu_share_of_grid"] = benchmark::Counter(
      grid, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_HotStartCoherentJob(benchmark::State& state) { RunJob(state, true); }
void BM_HotStartNcfixJob(benchmark::State& state) { RunJob(state, false); }

BENCHMARK(BM_HotStartCoherentJob)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_HotStartNcfixJob)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
