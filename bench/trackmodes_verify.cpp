// The two verification jobs of tracking on recorded simulator data: job 13 (one satellite's
// verify-HOW strip: the HOW correlation and, for the first candidate of a fine pass, the HOW
// decode) and job 19 (the second, non-coherent detection of an ephemeris-bits verification
// snap over its private copy). The strips and the snap are taken once by real passes of the
// track loop on the simulated chip (jobs only queued); the benchmark then repeats each job on
// them. Reported: thread CPU time per call and its share of the 6-s grid on which both come
// (a verify-HOW snap every 6 s at most, a verification snap every 30 s); the target is below
// 5 % each.
// Run: build/bench/bench_trackmodes_verify
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_tracking.h"
#include "common/jobs_executor.h"
#include "dsp/math_init.h"
#include "float_reference.h"
#include "records/agps_data.h"
#include "support/chip_snap.h"
#include "trackmodes/eph_bits_verify.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/tracking.h"
#include "trackmodes/verify_how.h"

namespace {

constexpr double kGridMs = 6000.0;
constexpr int kMaxPasses = 60;

// Tracking entered with the verification due; "JOBE" only queues.
struct Recorded {
  benchtrack::Tracking tracking;
  TQkAgpsData* d = nullptr;
  bool ok = false;

  Recorded() {
    modeharness::TConfig c;
    c.jobThreads = false;
    c.jobQueue = 20;
    if (QkMathInit() != 0 || !tracking.Enter(chipsnap::ScenarioBody({}, 0.0, 1), c)) return;
    d = tracking.d;
    ok = true;
  }
};

void Report(benchmark::State& state, double cpuMs, u64 calls) {
  const double perCall = calls != 0 ? cpuMs / static_cast<double>(calls) : 0.0;
  state.counters["cpu_ms_per_call"] = perCall;
  state.counters["share_of_6s_grid_pct"] = 100.0 * perCall / kGridMs;
}

void BM_VerifyHowJob(benchmark::State& state) {
  Recorded r;
  if (!r.ok) {
    state.SkipWithError("the tracking entry failed");
    return;
  }
  TQkAgpsData* d = r.d;
  d->trackMode.verifyHowState = kQkVerifyHowDue;
  TQkStripJobSlot* slot = nullptr;
  for (int pass = 0; pass < kMaxPasses && slot == nullptr; ++pass) {
    QkStateMachineRun(&TrackLoop, d, 0);
    for (TQkStripJobSlot& s : d->modeSteps.stripJobs) {
      if (QkJobStateGet(&s.job) == EQkJobStateQueued && s.job.type == kQkVerifyHowJobType) slot = &s;
    }
  }
  if (slot == nullptr) {
    state.SkipWithError("no verify-HOW strip");
    return;
  }
  TQkJobsExecutor* jobe = d->jobsExecutor;
  TQkTrackModeState& t = d->trackMode;
  double cpuMs = 0;
  u64 calls = 0;
  for (auto _ : state) {
    t.verifyHowState = kQkVerifyHowRunning;
    t.verifyHowJobsPending = 2;  // the pass never ends: every call correlates (and decodes)
    t.candidateCount = 0;
    const double t0 = benchref::ThreadCpuMs();
    const int rc = HandleVerifyHow(d, &slot->job, jobe->workPad, jobe->padSize);
    cpuMs += benchref::ThreadCpuMs() - t0;
    ++calls;
    benchmark::DoNotOptimize(rc);
  }
  Report(state, cpuMs, calls);
  state.counters["blocks"] = t.verifyHowBlocks;
  state.counters["candidates"] = t.candidateCount;
  QkJobsExecutorWaitForJobs(jobe, kQkJobTypeNone, kQkVerifyHowJobType);
  QkJobsExecutorRemoveJobs(jobe, EQkJobStateQueued);
  t.verifyHowState = kQkVerifyHowDue;
}
BENCHMARK(BM_VerifyHowJob)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_VerifyEphBitsJob(benchmark::State& state) {
  Recorded r;
  if (!r.ok || QkStateMachineRun(&TrackLoop, r.d, 0) < 0 || r.d->rawResults.count < 4) {
    state.SkipWithError("the recorded pass failed");
    return;
  }
  TQkAgpsData* d = r.d;
  // The pass's snap as a verification snap would leave it: every satellite channel with the
  // 22 predicted bits of a 512-ms snap.
  TQkTrackModeState& t = d->trackMode;
  for (u16 k = 0; k < t.detectorChannels; ++k) {
    if (t.detectorRecords[k].ncoWord != 0) t.detectorRecords[k].dataBitCount = 22;
  }
  if (SendVerifyEphBitsJob(nullptr, d, 0) < 0) {
    state.SkipWithError("job 19 not posted");
    return;
  }
  TQkJobsExecutor* jobe = d->jobsExecutor;
  TQkEphBitsJob& job = d->ephBitsJob;
  const TQkSnapRequest copy = job.request;
  double cpuMs = 0;
  u64 calls = 0;
  for (auto _ : state) {
    job.request = copy;
    const double t0 = benchref::ThreadCpuMs();
    const int rc = HandleVerifyEphBits(d, &job.job, jobe->workPad, jobe->padSize);
    cpuMs += benchref::ThreadCpuMs() - t0;
    ++calls;
    benchmark::DoNotOptimize(rc);
  }
  Report(state, cpuMs, calls);
  state.counters["channels"] = copy.detectorChannelCount;
  state.counters["bytes"] = job.dataBytes;
  QkJobsExecutorWaitForJobs(jobe, kQkJobTypeNone, kQkEphBitsJobType);
  QkJobsExecutorRemoveJobs(jobe, EQkJobStateQueued);
}
BENCHMARK(BM_VerifyEphBitsJob)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
