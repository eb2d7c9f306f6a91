// The fine time synchronisation against real time, on the simulated receiver (process virtual
// clock, so only CPU time is measured): the aided cold start with 5 satellites and a reference
// 50 km off runs whole, as the engine runs it. Reported per 1024-ms block of the 5120-ms
// fine-time snap: the flow manager's CPU time (the range-gate detection and the 3-gate strip
// cuts of each block; the figure is an upper bound, since it also holds the HOW correlation of
// every strip and the fixes that follow on the same thread) and the HOW-search job's (job 18)
// CPU time per call, each against the block's 1024 ms.
// Run: build-bench/bench/bench_coldstart_finetime
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "bench_sky.h"
#include "coldstart/aided/aided_sky.h"
#include "coldstart/fine_time.h"
#include "coldstart/unified_hot_start.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/lock.h"
#include "dsp/math_init.h"
#include "float_reference.h"
#include "records/agps_data.h"
#include "records/coldstart_jobs.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "trackmodes/modes.h"

namespace {

using benchref::ThreadCpuMs;

std::atomic<double> gJobCpuMs{0.0};
std::atomic<int> gJobCalls{0};

// Job 18 as installed, timed on the job's own thread.
int TimedHowJob(void* engine, TQkJobDescriptor* job, void* pad, u32 size) {
  const double start = ThreadCpuMs();
  const int rc = HandleFtsDetectHow(engine, job, pad, size);
  gJobCpuMs.store(gJobCpuMs.load() + ThreadCpuMs() - start);
  gJobCalls.fetch_add(1);
  return rc;
}

// The five highest satellites at 45 dB-Hz.
std::vector<std::pair<int, double>> Sats() {
  std::vector<std::pair<int, double>> out;
  TSkyTruth t{};
  TSky* sky = benchsky::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
  if (sky != nullptr && SkyTruthAt(sky, 0.0, &t) == 0) {
    std::vector<std::pair<double, int>> byElevation;
    for (int i = 0; i < t.count; ++i)
      if (t.sat[i].visible) byElevation.push_back({-t.sat[i].elevation, t.sat[i].prn});
    std::sort(byElevation.begin(), byElevation.end());
    for (size_t i = 0; i < byElevation.size() && i < 5; ++i) out.push_back({byElevation[i].second, 45.0});
  }
  SkyDestroy(&sky);
  return out;
}

struct TRun {
  double fmCpuMs = 0;
  u32 blocks = 0;
  int rc = 0;
  bool howFound = false;
};

TRun RunFineTime(int seed) {
  TRun out;
  QkTrackModesInstall();
  QkMathInit();
  TSky* sky = benchsky::MakeSky(chipsnap::ScenarioBody(Sats(), 0.0, seed));
  if (sky == nullptr) return out;
  modeharness::TConfig c;
  c.sky = sky;  // the harness owns it from here on
  c.engineClockOffsetS = 0.0123;
  auto h = std::make_unique<modeharness::ModeHarness>(c);
  if (!h->ok()) return out;
  TQkAgpsData* d = h->Data();
  QkJobsExecutorSetHandler(h->Jobe(), kQkHowJobType, TimedHowJob, d,
                           AutonomousNCFIX_MemSize(&d->spThresholds.ncfix), 8, 0, 0);
  QkLockCreate(&d->aidedNcfixResultsLock, "AidedNcfixResultsLock");
  QkEventCreate(&d->aidedNcfixEvent, "AidedNcfixEvent");
  QkEventCreate(&d->aidedNcfixEndEvent, "AidedNcfixEndEvent");
  if (aidedsky::LoadAiding(d, sky, {}, 30000.0, 40000.0, 60000)) {
    QkAgpsWordClear(d->fmState, kQkFmStateHiMapEnabled);
    d->calibrationSnapshotUncertainty = 2000;
    d->minSatsForSuccess = 4;
    d->snapBufferSize = 1u << 20;
    const double start = ThreadCpuMs();
    out.rc = h->Run(&UnifiedHotStart);
    out.fmCpuMs = ThreadCpuMs() - start;
    const TQkFineTimeState& f = d->coldStart.fineTime;
    out.howFound = f.howFound != 0;
    out.blocks = f.howJobBlocks != 0 ? f.howJobBlocks : kQkFineTimeSnapMs / kQkFineTimeBlockMs;
  }
  QkJobsExecutorWaitForJobs(h->Jenf(), kQkAidedNcfixJobType, kQkAidedNcfixJobType);
  QkJobsExecutorWaitForJobs(h->Jobe(), kQkHowJobType, kQkHowJobType);
  QkLockDestroy(&d->aidedNcfixResultsLock);
  QkEventDestroy(&d->aidedNcfixEvent);
  QkEventDestroy(&d->aidedNcfixEndEvent);
  h.reset();
  return out;
}

void BM_FineTimePerBlock(benchmark::State& state) {
  double fm = 0;
  u32 blocks = 0;
  int seed = 1;
  gJobCpuMs.store(0.0);
  gJobCalls.store(0);
  for (auto _ : state) {
    const TRun r = RunFineTime(seed++);
    std::printf("seed %d: rc %d, HOW %s, %u fine-time blocks, flow manager %.1f CPU ms\n", seed - 1, r.rc,
                r.howFound ? "found" : "not found", r.blocks, r.fmCpuMs);
    fm += r.fmCpuMs;
    blocks += r.blocks;
  }
  const double perBlock = blocks != 0 ? fm / blocks : 0.0;
  const int calls = gJobCalls.load();
  const double perJob = calls != 0 ? gJobCpuMs.load() / calls : 0.0;
  state.counters["fm_cpu_ms_per_block_upper"] = perBlock;
  state.counters["fm_fraction_of_block_upper"] = perBlock / kQkFineTimeBlockMs;
  state.counters["job18_cpu_ms_per_call"] = perJob;
  state.counters["job18_fraction_of_block"] = perJob / kQkFineTimeBlockMs;
}
BENCHMARK(BM_FineTimePerBlock)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
