// The find-HOW snap's work against real time, on the simulated receiver (process virtual clock,
// so only the CPU time of the steps is measured):
//  - "_FM_" per 1024-ms block: the block detection (STC_NC over 512 ms of 8 channels, 1-ms
//    rows, 15 gates), the strip cuts of the six satellites and the first-fix detection, as
//    thread CPU time per block against the block's 1024 ms;
//  - job 11 (bit edge, bits, HOW and the time calculation of four candidates) on a 12-block
//    strip copy, against the same 1024 ms.
// Run: build-bench/bench/bench_coldstart_time
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coldstart/channel_settings.h"
#include "coldstart/time_of_week.h"
#include "common/lock.h"
#include "dsp/math_init.h"
#include "engine/hw_recovery.h"
#include "engine/snap_service.h"
#include "bench_sky.h"
#include "float_reference.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "tracking/bit_sync.h"

namespace {

using benchref::ThreadCpuMs;

constexpr u32 kBlockMs = 1024;
constexpr u32 kJobBlocks = 12;

// Six satellites well above the horizon at 43 dB-Hz.
std::vector<std::pair<int, double>> Sats() {
  std::vector<std::pair<int, double>> out;
  TSkyTruth t{};
  TSky* sky = benchsky::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
  if (sky != nullptr && SkyTruthAt(sky, 0.0, &t) == 0) {
    for (int i = 0; i < t.count && out.size() < 6; ++i)
      if (t.sat[i].visible && t.sat[i].elevation > 0.2) out.push_back({t.sat[i].prn, 43.0});
  }
  SkyDestroy(&sky);
  return out;
}

// The snap requested and its blocks cut as the block machine does, the steps timed; the
// satellites' strips stay in the slots for the job bench.
struct TFindHow {
  std::unique_ptr<modeharness::ModeHarness> h;
  std::vector<double> blockMs;  // CPU per block of the "_FM_" steps
};

TFindHow RunSnap(u32 blocks) {
  TFindHow out;
  const auto sats = Sats();
  modeharness::TConfig c;
  c.sky = benchsky::MakeSky(chipsnap::ScenarioBody(sats, 0.0, 1));
  c.engineClockOffsetS = 3600.0;
  c.jobThreads = false;  // the HOW jobs are left queued: only "_FM_" is timed here
  c.jobQueue = 16;
  out.h = std::make_unique<modeharness::ModeHarness>(c);
  if (!out.h->ok() || QkMathInit() != 0) return out;
  TQkAgpsData* d = out.h->Data();
  QkTimeOfWeekReset(d);
  TQkAgpsTime now{};
  QkFmGetHardwareTime(d, &now);
  const u64 ticks = out.h->TicksNow();
  for (const auto& [prn, cn0] : sats) {
    double code = 0, doppler = 0;
    if (!out.h->SatAtTicks(ticks, prn, &code, &doppler)) continue;
    d->satResults.slots[prn - 1] = TQkSatResultsSlot{static_cast<u8>(prn), static_cast<float>(code),
                                                     static_cast<float>(doppler), static_cast<float>(cn0 - 30.0), now};
    ++d->satResults.count;
  }
  FindHowPrepareSnapNew(nullptr, d, 0);
  if (RequestNoneTrackingSnap(reinterpret_cast<void*>(&FindHowSnapAidingHelper), d, 0) < 0) return out;
  for (u32 b = 0; b < blocks; ++b) {
    FindHowBlockDataSMCond(nullptr, d, static_cast<int>(b), 0);
    if (FmWaitBlockCompletion(nullptr, d, 0) < 0) break;
    const double start = ThreadCpuMs();
    FindHowDetectSatellites(nullptr, d, 0);
    SaveCodePhaseFromBlock(nullptr, d, 0);
    DetectSatellitesForFirstFixSolution(nullptr, d, 0);
    out.blockMs.push_back(ThreadCpuMs() - start);
  }
  return out;
}

void BM_FindHowBlock(benchmark::State& state) {
  double total = 0;
  size_t n = 0;
  for (auto _ : state) {
    const TFindHow run = RunSnap(4);
    for (double ms : run.blockMs) total += ms;
    n += run.blockMs.size();
  }
  const double per = n != 0 ? total / static_cast<double>(n) : 0.0;
  state.counters["cpu_ms_per_block"] = per;
  state.counters["fraction_of_real_time"] = per / kBlockMs;
}
BENCHMARK(BM_FindHowBlock)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_HowJob12Blocks(benchmark::State& state) {
  TFindHow run = RunSnap(kJobBlocks);
  TQkAgpsData* d = run.h ? run.h->Data() : nullptr;
  if (d == nullptr || run.blockMs.size() != kJobBlocks) {
    state.SkipWithError("snap");
    return;
  }
  const TQkTimeOfWeekState saved = d->coldStart.tow;
  auto job = std::make_unique<TQkStripJobSlot>(d->modeSteps.stripJobs[0]);
  job->job.type = 11;
  job->blockCount = kJobBlocks;
  std::vector<u64> pad(BitDetectMngMemSize() / 8 + 1);
  double total = 0;
  u32 n = 0;
  for (auto _ : state) {
    d->coldStart.tow = saved;  // no HOW found yet: the job runs in full, time calculation included
    d->coldStart.tow.howFound = 0;
    d->coldStart.tow.cancelWait = 1;  // leave the (finished) snap alone
    const double start = ThreadCpuMs();
    HandleDetectHow(d, &job->job, pad.data(), static_cast<u32>(pad.size() * 8));
    total += ThreadCpuMs() - start;
    ++n;
  }
  const double per = n != 0 ? total / n : 0.0;
  state.counters["cpu_ms"] = per;
  state.counters["fraction_of_block"] = per / kBlockMs;
  state.counters["time_synchronised"] = d->coldStart.tow.timeSynchronised;
}
BENCHMARK(BM_HowJob12Blocks)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
