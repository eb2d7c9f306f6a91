// The unaided first fix's work against real time, on the simulated receiver (process virtual
// clock, so only the CPU time of the steps counts):
//  - "_FM_" per 512-ms block of a subframe download snap (6220 ms, 13 blocks, eight satellites
//    of the download list at 44 dB-Hz): the block detection, the strip cuts of the due
//    satellites and the first-fix detection, as thread CPU time per block against the block's
//    512 ms ("fraction_of_block");
//  - job 17 (the first position from nine satellites' timing frames, preparation, solver and
//    the stored result) per attempt, as CPU time against the same 512 ms and against the bare
//    solver call on the same inputs ("x_solver"), measured side by side in one run.
// Run: build/bench/bench_coldstart_firstfix
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "bench_sky.h"
#include "coldstart/channel_settings.h"
#include "coldstart/first_position.h"
#include "coldstart/sky_download.h"
#include "coldstart/time_of_week.h"
#include "common/lock.h"
#include "common/log.h"
#include "dsp/math_init.h"
#include "engine/hw_recovery.h"
#include "engine/mode_steps.h"
#include "engine/snap_service.h"
#include "float_reference.h"
#include "position/first_fix.h"
#include "position/firstfix/ff_inputs.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"

namespace {

using benchref::ThreadCpuMs;

constexpr double kBlockMs = 512.0;
constexpr u8 kSubframeIndex = 0;  // the 6220-ms snap while subframe 1 is due

std::vector<std::pair<int, double>> Sats() {
  std::vector<std::pair<int, double>> out;
  TSkyTruth t{};
  TSky* sky = benchsky::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
  if (sky != nullptr && SkyTruthAt(sky, 0.0, &t) == 0) {
    for (int i = 0; i < t.count && out.size() < 8; ++i)
      if (t.sat[i].visible && t.sat[i].elevation > 0.2) out.push_back({t.sat[i].prn, 44.0});
  }
  SkyDestroy(&sky);
  return out;
}

struct TDownloadRun {
  std::vector<double> blockMs;  // CPU per block of the "_FM_" steps
  u32 detections = 0;           // satellites detected over the blocks
  u32 stripBlocks = 0;          // blocks cut into the strips
};

// One subframe snap with the download list at the sky's truth, its blocks taken as the block
// machine takes them and the "_FM_" steps of each timed.
TDownloadRun RunDownloadSnap() {
  TDownloadRun out;
  std::vector<double>& perBlock = out.blockMs;
  const auto sats = Sats();
  modeharness::TConfig c;
  c.sky = benchsky::MakeSky(chipsnap::ScenarioBody(sats, 0.8, 1));
  c.tcxoPpm = 0.8;
  c.jobThreads = false;  // the frame jobs stay queued: only "_FM_" is timed here
  c.jobQueue = 18;
  modeharness::ModeHarness h(c);
  if (!h.ok() || QkMathInit() != 0) return out;
  TQkAgpsData* d = h.Data();
  TQkColdStartState& cs = d->coldStart;
  QkTimeOfWeekReset(d);
  TQkAgpsTime now{};
  QkFmGetHardwareTime(d, &now);
  const u64 ticks = h.TicksNow();
  cs.lastResults = TQkRawResults{};
  cs.lastResults.time = now;
  u32 due = 0;
  for (const auto& [prn, cn0] : sats) {
    double code = 0, doppler = 0;
    if (!h.SatAtTicks(ticks, prn, &code, &doppler)) continue;
    TQkSatMeasurement& m = cs.lastResults.measurements[cs.lastResults.count++];
    m.svid = static_cast<s16>(prn);
    m.codePhase = static_cast<float>(code);
    m.doppler = static_cast<float>(doppler);
    m.snr = static_cast<float>(cn0 - 30.0);
    cs.resultTimes[prn - 1] = now;
    due |= 1u << (prn - 1);
  }
  cs.requiredSubframe = kSubframeIndex;
  cs.dueMask[kSubframeIndex] = due;
  d->snapTypeMask = 0;
  d->currentSnapType = 11;  // the start is computed at the request
  if (DownloadSubFramePrepareSnap(nullptr, d, 0) < 0 ||
      DownloadSubFrameRequestSnap(reinterpret_cast<void*>(&DownloadSubFrameAidingHelper), d, 0) < 0) {
    return out;
  }
  for (int b = 0; DownloadBlockCond(nullptr, d, b, 0) != 0; ++b) {
    if (DownloadBlockSnapWait(nullptr, d, 0) < 0) break;
    const double start = ThreadCpuMs();
    DownloadBlockDetect(nullptr, d, 0);
    DownloadBlockSaveCodePhase(nullptr, d, 0);
    DetectSatellitesForFirstFixSolution(nullptr, d, 0);
    perBlock.push_back(ThreadCpuMs() - start);
    out.detections += d->rawResults.count;
  }
  for (const TQkStripJobSlot& slot : d->modeSteps.stripJobs) {
    if (slot.svid != 0 && slot.kind == kSubframeIndex) out.stripBlocks += slot.blockCount;
  }
  QkLogFlushResume();
  return out;
}

void BM_DownloadBlock(benchmark::State& state) {
  double total = 0, worst = 0;
  size_t n = 0;
  u32 detections = 0, strips = 0;
  for (auto _ : state) {
    const TDownloadRun run = RunDownloadSnap();
    for (double ms : run.blockMs) {
      total += ms;
      worst = std::max(worst, ms);
      ++n;
    }
    detections += run.detections;
    strips += run.stripBlocks;
  }
  if (n == 0) {
    state.SkipWithError("no blocks");
    return;
  }
  const double per = total / static_cast<double>(n);
  state.counters["blocks"] = static_cast<double>(n) / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_block"] = per;
  state.counters["fraction_of_block"] = per / kBlockMs;
  state.counters["worst_fraction"] = worst / kBlockMs;
  state.counters["detections_per_block"] = static_cast<double>(detections) / static_cast<double>(n);
  state.counters["strip_cuts_per_block"] = static_cast<double>(strips) / static_cast<double>(n);
}
BENCHMARK(BM_DownloadBlock)->Unit(benchmark::kMillisecond)->Iterations(2);

// Job 17 on the frame store of nine satellites (a receiver at the scenario's site, clock 3.1 ms
// off, 0.8 ppm), beside the solver alone on the same inputs.
void BM_InitialPositionJob(benchmark::State& state) {
  TSky* sky = nullptr;
  TSkyError error{};
  if (SkyOpen(SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml", &sky, &error) < 0) {
    state.SkipWithError(error.text);
    return;
  }
  TQkAgpsAdm adm{};
  skystores::TStores stores{};
  TQkPredictedSatInfo info{};
  ffscene::Inputs in;
  const TSkyScenario* s = SkyScenarioOf(sky);
  const int n = skystores::OpenStores(&adm, sky, &stores) == 0
                    ? ffscene::BuildInputs(SkyNavDataOf(sky), s->start, s->lat / ffscene::kDeg,
                                           s->lon / ffscene::kDeg, s->height, -0.0031, 9, 1,
                                           30.0, 0.8e-6, 5.0, &in)
                    : 0;
  QkPredictedSatInfoCreate(&info, &adm, 30);
  auto d = std::make_unique<TQkAgpsData>();
  d->adm = &adm;
  d->predictedSatInfo = &info;
  d->gdopLimit = d->hdopLimit = d->vdopLimit = 20.0f;
  d->initialAltitude = static_cast<s16>(0x8000);
  QkLockCreate(&d->maintenanceSnapResultsLock, "MaintenanceSnapResultsLock");
  d->coldStart.firstPosition.elevationMaskDeg = 5;
  std::vector<u8> work(NavFirstFixAutonomous_MemSize());
  u8 downloaded = 9;
  double jobMs = 0, solverMs = 0;
  u32 attempts = 0, stored = 0;
  if (n < 9) {
    state.SkipWithError("fewer than 9 satellites");
  } else {
    for (auto _ : state) {
      // The job edits the list and the store: each attempt starts from the same inputs.
      ffscene::Inputs copy = in;
      QkFirstPositionSetInputs(d.get(), {&copy.list, copy.msExpected, copy.sync, &downloaded});
      d->coldStart.syncTime = copy.snap;
      d->modeSteps.bestResults = copy.raw;
      d->fmState = kQkFmStateNoFirstPosition | kQkFmStateBestResultsSaved;
      TQkInitialPosJobSlot& slot = d->coldStart.firstPosition.jobs[0];
      slot.job.cancel = 0;
      slot.job.type = 17;
      double t0 = ThreadCpuMs();
      HandleInitialPosition(d.get(), &slot.job, work.data(), static_cast<u32>(work.size()));
      jobMs += ThreadCpuMs() - t0;
      stored += (d->fmState & kQkFmStateNoFirstPosition) == 0 ? 1 : 0;

      ffscene::Inputs bare = in;
      TQkFirstFixResult result{};
      u32 unresolved = 0, errors = 0, usedMask = 0;
      s32 used = 0;
      double pdop[2], hdop[2], vdop[2];
      t0 = ThreadCpuMs();
      const int rc = NavFirstFixAutonomous3Sat(work.data(), static_cast<u32>(work.size()), &info,
                                               bare.msExpected, bare.sync, &bare.raw, bare.snap,
                                               &bare.list, &result, bare.ephemerisMask,
                                               &unresolved, &errors, pdop, hdop, vdop, 0.0f, 0.0,
                                               &used, &usedMask);
      solverMs += ThreadCpuMs() - t0;
      benchmark::DoNotOptimize(rc);
      ++attempts;
    }
    const double per = jobMs / attempts;
    state.counters["cpu_ms_per_attempt"] = per;
    state.counters["fraction_of_block"] = per / kBlockMs;
    state.counters["x_solver"] = solverMs > 0 ? jobMs / solverMs : 0.0;
    state.counters["stored"] = static_cast<double>(stored) / attempts;
  }
  QkLockDestroy(&d->maintenanceSnapResultsLock);
  AdmDestroy(&adm);
  SkyDestroy(&sky);
}
BENCHMARK(BM_InitialPositionJob)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
