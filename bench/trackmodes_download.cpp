// The downloads while tracking, each against the time it has: one 512-ms block's in-snap
// detection and navigation (ProcessAndNavSolution) against the 512-ms block; one ephemeris
// subframe job (types 0-2: bit detection and merge of a 5,632-ms strip) against the 6-s
// subframe grid; one NCFIX job (type 5: the search of a 512-ms 2-bit raw snap) against the
// shortest NCFIX interval of 10 s. The snaps come from the simulated receiver of the tracking
// benches: a tracking snap taken by a real pass (its block stands for a download block), a
// download snap taken by real aiding passes (its first strip), a raw snap taken by the NCFIX
// rows. Reported: thread CPU time per run and its share of the budget on one core (targets:
// below 10 % for the block and the subframe job, below 5 % for the NCFIX job); nothing is
// asserted.
// Run: build/bench/bench_trackmodes_download
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "dsp/math_init.h"
#include "engine/snap_service.h"
#include "float_reference.h"
#include "hardware/hardware.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "track_recorded.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/ncfix_track.h"
#include "trackmodes/tracking.h"

namespace {

using trackbench::Recorded;

constexpr double kBlockMs = 512.0;
constexpr double kSubframeGridMs = 6000.0;
constexpr double kNcfixIntervalMs = 10000.0;

u8* SnapData(TQkAgpsData* d) { return d->hardware->snapBuffer + d->snapRequest.snapBuffer; }

int FirstEphemerisAided(const TQkAgpsData* d) {
  const TQkAidingList& l = d->snapRequest.aiding;
  for (u32 i = 0; i < l.count && i < kQkAidingEntries; ++i) {
    if ((l.entries[i].flags & kQkAidingEphemeris) != 0) return l.entries[i].svid;
  }
  return 0;
}

void BM_DownloadBlockNavigation(benchmark::State& state) {
  Recorded r;
  if (!r.ok) {
    state.SkipWithError("the recorded pass failed");
    return;
  }
  TQkAgpsData* d = r.d;
  // The tracking snap's plan and data stand for block 2 of a subframe download snap.
  TQkSnapRequest& q = d->snapRequest;
  d->awt.blockData = SnapData(d);
  d->awt.navChannelCount = static_cast<u8>(q.detectorChannelCount);
  d->awt.planChannelCount = static_cast<u8>(q.detectorChannelCount);
  d->awt.targetSubframe = 0;
  q.snapLength = kQkDownloadSnapMs;
  q.blockLength = kQkDownloadBlockMs;
  const TQkSnapRequest saved = q;
  double cpuMs = 0;
  u64 runs = 0;
  for (auto _ : state) {
    q = saved;
    d->snapBlockIndex = 2;
    const double t0 = benchref::ThreadCpuMs();
    const int rc = QkStateMachineRun(&ProcessAndNavSolution, d, 0);
    cpuMs += benchref::ThreadCpuMs() - t0;
    ++runs;
    benchmark::DoNotOptimize(rc);
  }
  const double per = runs != 0 ? cpuMs / static_cast<double>(runs) : 0.0;
  state.counters["cpu_ms_per_block"] = per;
  state.counters["share_of_block_pct"] = 100.0 * per / kBlockMs;
  state.counters["channels"] = saved.detectorChannelCount;
}
BENCHMARK(BM_DownloadBlockNavigation)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_EphemerisSubframeJob(benchmark::State& state) {
  Recorded r(false);
  if (!r.ok || QkMathInit() != 0) {
    state.SkipWithError("the recorded pass failed");
    return;
  }
  TQkAgpsData* d = r.d;
  for (int pass = 0; pass < 6; ++pass) QkStateMachineRun(&TrackLoop, d, 0);
  const int svid = FirstEphemerisAided(d);
  d->requestedDataMask = 0;
  d->almanacRequestMask = 0;
  d->ionosphereRequest = 0;
  d->tlmRequestMask = 0;
  for (u32 k = 0; k < 3; ++k) d->subframeRequest[k][1] = svid != 0 ? 1u << (svid - 1) : 0;
  // Aiding passes until the download snap's strips are posted (the jobs stay queued).
  const TQkStripJobSlot* posted = nullptr;
  for (int pass = 0; pass < 40 && posted == nullptr; ++pass) {
    QkStateMachineRun(&AidingWhileTracking, d, 0);
    for (const TQkStripJobSlot& s : d->modeSteps.stripJobs) {
      if (QkJobStateGet(&s.job) == EQkJobStateQueued && s.kind <= 2 && s.blockCount > 0) posted = &s;
    }
  }
  if (posted == nullptr) {
    state.SkipWithError("no subframe strip was posted");
    return;
  }
  auto slot = std::make_unique<TQkStripJobSlot>(*posted);
  std::vector<u8> pad(AutonomousNCFIX_MemSize(&d->spThresholds.ncfix));
  double cpuMs = 0;
  u64 runs = 0;
  for (auto _ : state) {
    *slot = *posted;
    const double t0 = benchref::ThreadCpuMs();
    const int rc = EphemerisSFHandler(d, slot.get(), pad.data(), static_cast<u32>(pad.size()));
    cpuMs += benchref::ThreadCpuMs() - t0;
    ++runs;
    benchmark::DoNotOptimize(rc);
  }
  const double per = runs != 0 ? cpuMs / static_cast<double>(runs) : 0.0;
  state.counters["cpu_ms_per_job"] = per;
  state.counters["share_of_6s_grid_pct"] = 100.0 * per / kSubframeGridMs;
  state.counters["strip_blocks"] = posted->blockCount;
}
BENCHMARK(BM_EphemerisSubframeJob)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_NcfixJob(benchmark::State& state) {
  Recorded r(false);
  if (!r.ok) {
    state.SkipWithError("the recorded pass failed");
    return;
  }
  TQkAgpsData* d = r.d;
  // The NCFIX rows take a raw 2-bit snap at the scheduled type-4 start.
  d->snapTypeMask = static_cast<u16>((1u << kQkTrackSnapNcfix) | 1u);
  int rc = FmMultiCallClock(d);
  if (rc >= 0) rc = NCFixPrepareSnap(nullptr, d, 0);
  if (rc >= 0) rc = RequestNcfixSnap(reinterpret_cast<void*>(&NCFixAidingHelper), d, 0);
  if (rc >= 0) rc = FmServiceSnapWait(nullptr, d, 0);
  // Every predicted satellite is searched, as if none had ephemeris.
  TQkSnapRequest& q = d->snapRequest;
  TQkAidingList predicted{};
  if (rc >= 0) rc = CalcAidingTracking(d->tracking, &q.snapStart.time, 0.0, &predicted, 11, 0, 0);
  if (rc < 0 || predicted.count == 0) {
    state.SkipWithError("no NCFIX snap");
    return;
  }
  q.aiding = predicted;
  auto job = std::make_unique<TQkAwtNcfixJob>();
  std::memcpy(job->samples, SnapData(d), sizeof job->samples);
  job->request = q;
  std::vector<u8> pad(AutonomousNCFIX_MemSize(&d->spThresholds.ncfix));
  TQkRawResults results{};
  double cpuMs = 0;
  u64 runs = 0;
  for (auto _ : state) {
    TQkSnapRequest request = job->request;
    const double t0 = benchref::ThreadCpuMs();
    rc = NCFixProcess(d, job->samples, pad.data(), static_cast<u32>(pad.size()), &results, 0, &request);
    cpuMs += benchref::ThreadCpuMs() - t0;
    ++runs;
    benchmark::DoNotOptimize(rc);
  }
  const double per = runs != 0 ? cpuMs / static_cast<double>(runs) : 0.0;
  state.counters["cpu_ms_per_job"] = per;
  state.counters["share_of_10s_interval_pct"] = 100.0 * per / kNcfixIntervalMs;
  state.counters["searched"] = predicted.count;
  state.counters["found"] = results.count;
}
BENCHMARK(BM_NcfixJob)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
