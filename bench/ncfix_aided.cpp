// The aided acquisition job and the unaided manager on snaps of the simulated sky, as ratios
// measured side by side in one run:
//  - real-time factor of the aided search loop: CPU time per 16-ms row for 10 satellites x 16
//    bins (the job's row step while the snap arrives) against the 16 ms of signal it covers;
//  - the blind search of 13 hypotheses x 32 candidates on a 64-ms snap, code spectra and noise
//    cached by the first hypothesis (cache modes 1 and 2) against computing them again on every
//    hypothesis (cache mode 0), also over 16 ms where the code spectra weigh more; and the
//    manager's own CPU time over the 64-ms snap (it drops satellites once they are confirmed).
// The searches' 1-ms yields are sleeps, not CPU time, so thread CPU time is what is compared.
// Run: build-bench/bench/bench_ncfix_aided
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "acquisition/ncfix_aided.h"
#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_search.h"
#include "acquisition/ncfix_workers.h"
#include "dsp/fft.h"
#include "dsp/fft_split.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_format.h"

namespace {

constexpr int kAidedMs = 1024;
constexpr int kBlindMs = 64;
constexpr int kHypotheses = 13;
constexpr int kManagerMs = 256;

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// A 2-bit snap of the bundled open-sky scenario (every visible satellite in it).
const std::vector<u8>& Snap(int ms) {
  static std::vector<u8> raw[3];
  std::vector<u8>& r = raw[ms == kAidedMs ? 0 : ms == kManagerMs ? 2 : 1];
  if (!r.empty()) return r;
  const std::string path = std::string(SORVANE_SOURCE_DIR) + "/data/scenarios/open-sky.xml";
  TSky* sky = nullptr;
  TSkyError error{};
  if (SkyOpen(path.c_str(), &sky, &error) < 0) {
    std::fprintf(stderr, "scenario: %s\n", error.text);
    r.assign(static_cast<size_t>(ms) * 512, 0);
    return r;
  }
  std::vector<float> iq(2 * static_cast<size_t>(ms) * 1024);
  SkyRender(sky, 0, static_cast<u32>(ms) * 1024, iq.data());
  r.assign(static_cast<size_t>(ms) * 512, 0);
  SkyFormatWrite(ESkyFormat2Bit, iq.data(), static_cast<u32>(ms) * 1024, kSky2BitThreshold, r.data());
  SkyDestroy(&sky);
  return r;
}

TQkSnapRequest Request(int ms) {
  TQkSnapRequest q{};
  q.snapLength = static_cast<u32>(ms);
  q.requestedLength = static_cast<u16>(ms);
  q.sampleFormat = 2;
  return q;
}

// The aided loop over the whole snap, 10 entries searched in every row (the wanted count is
// never reached, no gate wait): CPU ms per 16-ms row.
double AidedRowMs() {
  const std::vector<u8>& raw = Snap(kAidedMs);
  TQkSnapRequest q = Request(kAidedMs);
  for (int i = 0; i < 10; ++i) q.aiding.entries[q.aiding.count++] = {static_cast<s8>(i + 1), 0, 0, 250.0f * i, 0, 0, 0};
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  std::vector<u8> pad(NCFIX_MemSize(&t));
  auto* work = reinterpret_cast<TQkNcfixWork*>(pad.data());
  PrepareExpNCFix(work->phasors);
  TQkSatMeasurement results[10]{};
  u16 count = 0;
  u8 flag = 0;
  float offset = 1.0f;
  int retry = 0;
  TQkNcfixControl c{};
  c.wanted = 99;
  c.flags = kNcfixCtlExitWanted;
  const double t0 = ThreadCpuMs();
  NcfixAided(&q, raw.data(), work, pad.data() + kNcfixWorkBytes, &retry, &offset, kNcfixModeChunked, &t, 16, &count,
             results, &flag, nullptr, 0, &c);
  return (ThreadCpuMs() - t0) / (kAidedMs / 16);
}

// The blind hypotheses as the unaided manager runs them (groups of 7 of the 32 candidates on one
// matrix), with the cache or with cache mode 0 throughout: CPU ms of the 13 hypotheses.
double BlindMs(bool cached, int ms = kBlindMs) {
  const std::vector<u8>& raw = Snap(kBlindMs);  // a shorter search reads the start of it
  TQkSnapRequest q = Request(ms);
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  std::vector<u8> pad(NCFIX_MemSize(&t));
  std::vector<TQkComplexS16> cache(33 * 1024);
  auto* work = reinterpret_cast<TQkNcfixWork*>(pad.data());
  u8* profile = pad.data() + kNcfixWorkBytes;
  PrepareExpNCFix(work->phasors);
  TQkSatMeasurement results[10]{};
  u16 count = 0;
  u8 flag = 0;
  const double t0 = ThreadCpuMs();
  bool built = false;
  for (int k = 1; k <= kHypotheses; ++k) {
    const float o = AutonomousNcfixHypothesisOffset(k);
    const s16 mode = cached ? (k == 1 ? 1 : 2) : 0;
    for (int first = 1; first <= 32; first += kAutoNcfixGroup) {
      q.aiding = {};
      for (int s = first; s < first + kAutoNcfixGroup && s <= 32; ++s)
        q.aiding.entries[q.aiding.count++] = {static_cast<s8>(s), 0, 0, o, 0, 0, 0};
      float offset = 1.0f;
      NCFixProcessChunk(nullptr, &q, raw.data(), work, profile, &t, nullptr, 16, &count, results, &flag, &offset,
                        built ? kNcfixModeReuse : kNcfixModeOneChunk, cache.data(), mode);
      built = true;
    }
  }
  return ThreadCpuMs() - t0;
}

// An aided search of 10 entries (one manager call, one pass at the default uncertainty, never
// stopping early, so the CPU time does not depend on what is found): CPU ms.
double Aided10Ms() {
  const std::vector<u8>& raw = Snap(kManagerMs);
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  std::vector<u8> pad(NCFIX_MemSize(&t));
  TQkSnapRequest q = Request(kManagerMs);
  for (int s = 1; s <= 10; ++s) q.aiding.entries[q.aiding.count++] = {static_cast<s8>(s), 0, 0, 0.0f, 0, 0, 0};
  TQkSatMeasurement results[10]{};
  u16 count = 0;
  u8 state = 0, abort = 0;
  float offset = 0.0f;
  const double t0 = ThreadCpuMs();
  NCFIX_Mngr(0, &q, raw.data(), pad.data(), static_cast<u32>(pad.size()), &t, &count, results, &state, &offset, 0, 1,
             &abort);
  return ThreadCpuMs() - t0;
}

// An aided search of all 32 PRNs as the plain manager runs it: four calls of at most 10 entries
// on one snap and one pad, at the widest uncertainty (three passes each). With store 0 the pad
// is the manager's own size and every call packs every row again; with store 1 the pad keeps
// the rows for the later passes and calls. CPU ms of the four calls.
double Aided32Ms(bool store, int ms = kManagerMs) {
  const std::vector<u8>& raw = Snap(ms);
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  std::vector<u8> pad(NCFIX_MemSize(&t) + (store ? NcfixRowStoreBytes(ms / 16) : 0));
  const double t0 = ThreadCpuMs();
  for (int first = 1; first <= 32; first += 10) {
    TQkSnapRequest q = Request(ms);
    q.freqUncertainty = 3000;
    for (int s = first; s < first + 10 && s <= 32; ++s)
      q.aiding.entries[q.aiding.count++] = {static_cast<s8>(s), 0, 0, 0.0f, 0, 0, 0};
    TQkSatMeasurement results[10]{};
    u16 count = 0;
    u8 state = 0, abort = 0;
    float offset = 0.0f;
    NCFIX_Mngr(0, &q, raw.data(), pad.data(), static_cast<u32>(pad.size()), &t, &count, results, &state, &offset, 0,
               1, &abort);
  }
  return ThreadCpuMs() - t0;
}

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}
double WallMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// The blind full-sky search (32 candidates, every hypothesis) with its groups on `workers`
// (1: the caller's thread alone): wall and process CPU ms.
struct Timed {
  double wall, cpu;
};
Timed BlindManager(int ms, int workers) {
  TQkNcfixWorkers* pool = nullptr;
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  if (workers > 1 && QkNcfixWorkersCreate(&pool, workers, &t) == 0) QkNcfixWorkersInstall(pool);
  TQkSnapRequest q = Request(ms);
  std::vector<u8> pad(AutonomousNCFIX_MemSize(&t));
  TQkSatMeasurement results[33]{};
  TQkRequiredSats cand{};
  for (int i = 0; i < 32; ++i) cand.svid[i] = static_cast<u16>(i + 1);
  cand.count = 32;
  u16 count = 0;
  u8 state = 0, wanted = 32, abort = 0;
  float offset = 0.0f;
  const double w0 = WallMs(), c0 = ProcessCpuMs();
  AutonomousNCFix_Mngr(0, &q, Snap(ms).data(), pad.data(), static_cast<u32>(pad.size()), &t, 0.0f, &count, results,
                       &state, &offset, &wanted, nullptr, &cand, &abort, 0, 0, 0);
  const Timed r{WallMs() - w0, ProcessCpuMs() - c0};
  QkNcfixWorkersInstall(nullptr);
  if (pool != nullptr) QkNcfixWorkersDestroy(&pool);
  return r;
}

// The unaided manager on the 64-ms snap on one thread, asking for more satellites than the sky
// holds so that every hypothesis runs: CPU ms.
double ManagerMs() { return BlindManager(kBlindMs, 1).cpu; }

// f() with the given paths deselected (then selected again).
template <typename F>
double Without(std::initializer_list<int (*)(int)> selects, F&& f) {
  for (const auto select : selects) select(0);
  const double v = f();
  for (const auto select : selects) select(1);
  return v;
}

// The table of the cases: today's scalar code (transforms and kernels one sample at a time,
// the radix-4 inverse transform, rows packed on every pass, one thread), the vector paths at the
// x86-64 baseline (SSE2), and the new paths (the wide paths where the processor has them) on one
// thread and on 4 workers, as fractions of the snap (CPU; wall for the workers). The columns
// are measured one after the other in this run, so they see the same machine load.
[[maybe_unused]] void Table() {
  QkFftPlatformInit();
  struct Row {
    const char* name;
    double scalar, baseline, before, vector, workersBefore, workers;
  };
  // The scalar code (transforms and kernels one sample at a time, the radix-4 transform), the
  // x86-64 baseline (SSE2), and the new paths as they were before the unit twiddles were left
  // out of the narrowed transform and the workers shared the groups' entries out evenly.
  const auto scalar = [](auto&& f) { return Without({QkDspVectorSelect, QkFftPlatformSelect}, f); };
  const auto baseline = [](auto&& f) { return Without({QkDspWideSelect}, f); };
  const auto before = [](auto&& f) { return Without({QkFftSplitNarrowedSelect, QkNcfixWorkersShareSelect}, f); };
  Row rows[4];
  for (int i = 0; i < 2; ++i) {
    const int ms = i == 0 ? kBlindMs : kManagerMs;
    const double s = scalar([ms] { return BlindManager(ms, 1).cpu; });
    const double b = baseline([ms] { return BlindManager(ms, 1).cpu; });
    const double o = before([ms] { return BlindManager(ms, 1).cpu; });
    const double n = BlindManager(ms, 1).cpu;
    const double ow = before([ms] { return BlindManager(ms, 4).wall; });
    const double nw = BlindManager(ms, 4).wall;
    rows[i] = {i == 0 ? "blind full sky, 64-ms snap" : "blind full sky, 256-ms snap", s / ms, b / ms, o / ms, n / ms,
               ow / ms, nw / ms};
  }
  const double a32 = scalar([] { return Aided32Ms(false); });
  const double a32b = baseline([] { return Aided32Ms(true); });
  const double a32o = before([] { return Aided32Ms(true); });
  rows[2] = {"aided 32 PRNs, 256-ms snap", a32 / kManagerMs, a32b / kManagerMs, a32o / kManagerMs,
             Aided32Ms(true) / kManagerMs, 0, 0};
  const double a10 = scalar([] { return Aided10Ms(); });
  const double a10b = baseline([] { return Aided10Ms(); });
  const double a10o = before([] { return Aided10Ms(); });
  rows[3] = {"aided 10 satellites, 256-ms snap", a10 / kManagerMs, a10b / kManagerMs, a10o / kManagerMs,
             Aided10Ms() / kManagerMs, 0, 0};
  std::printf("%-34s %8s %8s %8s %8s %8s %8s %8s %10s %10s %8s\n", "fraction of the snap", "scalar", "sse2", "before",
              "new", "new/sc", "new/sse2", "new/bef", "4w before", "4 workers", "4w n/b");
  for (const Row& r : rows)
    std::printf("%-34s %8.3f %8.3f %8.3f %8.3f %8.2f %8.2f %8.2f %10.3f %10.3f %8.2f\n", r.name, r.scalar, r.baseline,
                r.before, r.vector, r.vector / r.scalar, r.vector / r.baseline, r.vector / r.before, r.workersBefore,
                r.workers, r.workersBefore > 0 ? r.workers / r.workersBefore : 0.0);
  std::printf("wide (AVX2) paths %s; targets: blind 256 ms at most 1.0 (one core) and 0.3 (4 workers); aided 32 PRNs "
              "0.15, 10 satellites 0.03\n",
              QkDspWideActive() ? "active" : "not available");
  std::FILE* load = std::fopen("/proc/loadavg", "r");
  char text[64] = {};
  if (load != nullptr && std::fgets(text, sizeof text, load) != nullptr) std::printf("load average: %s", text);
  if (load != nullptr) std::fclose(load);
}

void Report() {
  Table();
  // Both inverse transforms side by side, then the rest on the float platform transform.
  QkFftPlatformInit();
  QkFftPlatformSelect(0);
  const double rowRadix4 = AidedRowMs(), managerRadix4 = ManagerMs();
  QkFftPlatformSelect(1);
  const double rowPlatform = AidedRowMs(), managerPlatform = ManagerMs();
  std::printf("radix-4 / float platform transform: aided row %.3f / %.3f CPU ms (ratio %.2f), unaided manager "
              "%.1f / %.1f CPU ms (ratio %.2f, %.3f / %.3f of the %d-ms snap)\n",
              rowRadix4, rowPlatform, rowPlatform / rowRadix4, managerRadix4, managerPlatform,
              managerPlatform / managerRadix4, managerRadix4 / kBlindMs, managerPlatform / kBlindMs, kBlindMs);
  const double rebuilt = Aided32Ms(false), shared = Aided32Ms(true);
  std::printf("aided 32 PRNs, four manager calls x three passes, %d-ms snap: rows packed every pass %.1f CPU ms "
              "(%.3f of the snap), rows packed once %.1f CPU ms (%.3f of the snap), ratio %.2f\n",
              kManagerMs, rebuilt, rebuilt / kManagerMs, shared, shared / kManagerMs, shared / rebuilt);
  for (const int ms : {kBlindMs, kManagerMs}) {
    const Timed one = BlindManager(ms, 1), four = BlindManager(ms, 4);
    std::printf("blind full-sky search (32 candidates, every hypothesis), %d-ms snap: one thread %.1f wall ms "
                "(%.3f of the snap; CPU %.3f), 4 workers %.1f wall ms (%.3f of the snap; CPU %.3f), wall ratio %.2f\n",
                ms, one.wall, one.wall / ms, one.cpu / ms, four.wall, four.wall / ms, four.cpu / ms,
                four.wall / one.wall);
  }
  const double row = AidedRowMs();
  std::printf("aided loop: %.3f CPU ms per 16-ms row (10 satellites x 16 bins): real-time factor %.3f\n", row,
              row / 16.0);
  const double withCache = BlindMs(true), withoutCache = BlindMs(false);
  std::printf("blind search, %d hypotheses x 32 candidates, %d ms: cached %.1f CPU ms, cache mode 0 %.1f CPU ms, "
              "ratio %.2f\n",
              kHypotheses, kBlindMs, withCache, withoutCache, withoutCache / withCache);
  const double short16 = BlindMs(true, 16), short16Plain = BlindMs(false, 16);
  std::printf("the same over 16 ms: cached %.1f CPU ms, cache mode 0 %.1f CPU ms, ratio %.2f\n", short16,
              short16Plain, short16Plain / short16);
  const double manager = ManagerMs();
  std::printf("unaided manager over the same snap: %.1f CPU ms (%.2f of the cached hypotheses)\n", manager,
              manager / withCache);
}

void BM_AidedRow(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(AidedRowMs() / 1e3);
}
BENCHMARK(BM_AidedRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BlindCached(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(BlindMs(true) / 1e3);
}
BENCHMARK(BM_BlindCached)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BlindUncached(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(BlindMs(false) / 1e3);
}
BENCHMARK(BM_BlindUncached)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // --workers N: the blind 256-ms search on one thread and on 4 workers (one job per group, and
  // the groups' entries shared out evenly), alternated N times (run it under taskset on 4 idle
  // cores): median wall times and their ratios.
  if (argc >= 2 && std::strcmp(argv[1], "--workers") == 0) {
    QkFftPlatformInit();
    const int n = argc >= 3 ? std::atoi(argv[2]) : 5;
    std::vector<double> one, groups, four, fourCpu;
    for (int i = 0; i < n; ++i) {
      one.push_back(BlindManager(256, 1).wall);
      QkNcfixWorkersShareSelect(0);
      groups.push_back(BlindManager(256, 4).wall);
      QkNcfixWorkersShareSelect(1);
      const Timed f = BlindManager(256, 4);
      four.push_back(f.wall);
      fourCpu.push_back(f.cpu);
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("blind 256-ms search, median of %d: one thread %.1f wall ms (%.3f of the snap); 4 workers, a job per "
                "group %.1f wall ms (%.3f of the snap), wall ratio %.2f; 4 workers, even shares %.1f wall ms (%.3f of "
                "the snap; CPU %.3f), wall ratio %.2f; shares / groups %.2f\n",
                n, median(one), median(one) / 256, median(groups), median(groups) / 256, median(groups) / median(one),
                median(four), median(four) / 256, median(fourCpu) / 256, median(four) / median(one),
                median(four) / median(groups));
    return 0;
  }
  // --repeat=aided10|aided32|blind256 N: that case alone, N times, for a profiler.
  if (argc >= 2 && std::strncmp(argv[1], "--repeat=", 9) == 0) {
    QkFftPlatformInit();
    const std::string what = argv[1] + 9;
    const int n = argc >= 3 ? std::atoi(argv[2]) : 20;
    const auto run = [&what] {
      return what == "aided10" ? Aided10Ms() : what == "aided32" ? Aided32Ms(true) : BlindManager(256, 1).cpu;
    };
    // A third argument "split": the split transform alone (a profile of the default path);
    // "lanes": its 16-lane and 8-lane forms alternated.
    if (argc >= 4 && std::strcmp(argv[3], "split") == 0) {
      double total = 0.0;
      for (int i = 0; i < n; ++i) total += run();
      std::printf("%s: %.3f CPU ms per run (split transform)\n", what.c_str(), total / n);
      return 0;
    }
    // The path each select switches on and off, alternated run by run: CPU ms per run of each.
    const auto alternate = [&run, n](int (*select)(int), double ms[2]) {
      ms[0] = ms[1] = 0.0;
      for (int i = 0; i < 2 * n; ++i) {
        select(i % 2 == 0);
        ms[i % 2] += run() / n;
      }
      select(1);
    };
    double ms[2];
    // "narrowed": the correlations' transform without and with its unit-twiddle products.
    if (argc >= 4 && std::strcmp(argv[3], "narrowed") == 0) {
      alternate(QkFftSplitNarrowedSelect, ms);
      std::printf("%s: %.3f CPU ms per run (unit twiddles left out), %.3f (applied), ratio %.2f\n", what.c_str(),
                  ms[0], ms[1], ms[0] / ms[1]);
      return 0;
    }
    if (argc >= 4 && std::strcmp(argv[3], "lanes") == 0) {
      alternate(QkFftSplit512Select, ms);
      std::printf("%s: %.3f CPU ms per run (16 lanes%s), %.3f (8 lanes), ratio %.2f\n", what.c_str(), ms[0],
                  QkFftSplit512Active() ? "" : ": not available", ms[1], ms[0] / ms[1]);
      return 0;
    }
    // Alternating the split transform and the platform one: side by side under one load.
    alternate(QkFftSplitSelect, ms);
    std::printf("%s: %.3f CPU ms per run (split transform), %.3f (platform), ratio %.2f\n", what.c_str(), ms[0], ms[1],
                ms[0] / ms[1]);
    return 0;
  }
  Report();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
