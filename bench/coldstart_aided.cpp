// The aided detection job (job 15) against real time, on the simulated receiver (process
// virtual clock, so only CPU time is measured): an 8-satellite raw snap of 2048 ms arrives in
// 128-ms blocks while the job searches it; the job's thread CPU time per block received (the
// detection cancels the rest once enough satellites are found) is set against the block's
// 128 ms. The job's waits for further blocks are sleeps, not CPU.
// Run: build-bench/bench/bench_coldstart_aided
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "bench_sky.h"
#include "coldstart/aided_detect.h"
#include "coldstart/aided/aided_sky.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/lock.h"
#include "float_reference.h"
#include "records/agps_data.h"
#include "records/coldstart_jobs.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"

namespace {

using benchref::ThreadCpuMs;

constexpr u32 kSnapMs = 2048;
constexpr u32 kBlockMs = 128;

std::atomic<double> gJobCpuMs{0.0};

// Job 15 as installed, timed on the job's own thread.
int TimedAidedNcfix(void* engine, TQkJobDescriptor* job, void* pad, u32 size) {
  const double start = ThreadCpuMs();
  const int rc = HandleAidedNcfix(engine, job, pad, size);
  gJobCpuMs.store(gJobCpuMs.load() + ThreadCpuMs() - start);
  return rc;
}

// Eight satellites well above the horizon at a middling 40 dB-Hz, so the search does not stop
// on its first blocks.
std::vector<std::pair<int, double>> Sats() {
  std::vector<std::pair<int, double>> out;
  TSkyTruth t{};
  TSky* sky = benchsky::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
  if (sky != nullptr && SkyTruthAt(sky, 0.0, &t) == 0) {
    for (int i = 0; i < t.count && out.size() < 8; ++i)
      if (t.sat[i].visible && t.sat[i].elevation > 0.15) out.push_back({t.sat[i].prn, 40.0});
  }
  SkyDestroy(&sky);
  return out;
}

struct TRun {
  double jobCpuMs = 0;
  u32 blocks = 0;     // blocks of the snap received
  s32 integration = 0;  // ms the job's search reached
  u16 found = 0;
  int rc = 0;
};

TRun RunDetection(int seed) {
  TRun out;
  const auto sats = Sats();
  TSky* sky = benchsky::MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed));
  if (sky == nullptr) return out;
  modeharness::TConfig c;
  c.sky = sky;  // the harness owns it from here on
  auto h = std::make_unique<modeharness::ModeHarness>(c);
  if (!h->ok()) return out;
  TQkAgpsData* d = h->Data();
  // The harness bound the job handlers at creation: job 15 is bound again, timed.
  QkJobsExecutorSetHandler(h->Jenf(), kQkAidedNcfixJobType, TimedAidedNcfix, d,
                           AutonomousNCFIX_MemSize(&d->spThresholds.ncfix), 8, 0, 0);
  QkLockCreate(&d->aidedNcfixResultsLock, "AidedNcfixResultsLock");
  QkEventCreate(&d->aidedNcfixEvent, "AidedNcfixEvent");
  QkEventCreate(&d->aidedNcfixEndEvent, "AidedNcfixEndEvent");
  if (aidedsky::LoadAiding(d, sky, {}, 12000.0, 16000.0, 30000)) {
    d->minSatsForSuccess = 8;
    d->snapBufferSize = kSnapMs * 512;  // 2-bit samples at 1.024 MHz: 512 bytes per ms
    gJobCpuMs.store(0.0);
    out.rc = h->Run(&SatellitesDetectSM);
    QkJobsExecutorWaitForJobs(h->Jenf(), kQkAidedNcfixJobType, kQkAidedNcfixJobType);
    out.jobCpuMs = gJobCpuMs.load();
    out.blocks = d->snapBlockCount;
    out.integration = d->coldStart.aidedIntegrationMs;
    out.found = d->rawResults.count;
  }
  QkLockDestroy(&d->aidedNcfixResultsLock);
  QkEventDestroy(&d->aidedNcfixEvent);
  QkEventDestroy(&d->aidedNcfixEndEvent);
  h.reset();
  return out;
}

void BM_AidedJobPerBlock(benchmark::State& state) {
  double cpu = 0;
  u32 blocks = 0;
  int seed = 1;
  for (auto _ : state) {
    const TRun r = RunDetection(seed++);
    std::printf("seed %d: rc %d, %u found, %u blocks of %u ms, search reached %d ms, job %.1f CPU ms\n",
                seed - 1, r.rc, r.found, r.blocks, kBlockMs, r.integration, r.jobCpuMs);
    cpu += r.jobCpuMs;
    blocks += r.blocks;
  }
  const double per = blocks != 0 ? cpu / blocks : 0.0;
  state.counters["cpu_ms_per_block"] = per;
  state.counters["fraction_of_block"] = per / kBlockMs;
}
BENCHMARK(BM_AidedJobPerBlock)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
