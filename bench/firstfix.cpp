// CPU time of one first fix without a prior position (9 satellites of the simulated sky; the
// 2,592-point coarse scan dominates) beside one weighted least-squares solve of the same size
// (10 x 4 design, normal equations, Gauss-Jordan). The counter "x_least_squares" is the ratio
// of the two, measured in the same run. Not a real-time path: it runs once per cold start.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "dsp/matrix.h"
#include "position/first_fix.h"
#include "tests/position/firstfix/ff_inputs.h"
#include "tests/position/sky_pack.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One weighted least-squares solve x = (H'WH)^-1 H'W y of rows x 4 in dmatrix2 storage.
struct LeastSquares {
  static constexpr int kRows = 10;
  std::vector<u8> area = std::vector<u8>(6 * QkDMatrix2Size(kRows, kRows));
  TQkDMatrix H, W, y, Ht, HtW, N, b;
  LeastSquares() {
    u8* at = area.data();
    auto next = [&](int r, int c) {
      TQkDMatrix m = dmatrix2(r, c, at);
      at += QkDMatrix2Size(r, c);
      return m;
    };
    H = next(kRows, 4), W = next(kRows, kRows), y = next(kRows, 1), Ht = next(4, kRows);
    HtW = next(4, kRows), N = next(4, 4), b = next(4, 1);
  }
  void Solve() {
    MzeroD(W, kRows, kRows);
    for (int i = 1; i <= kRows; ++i) {
      H[i][1] = 0.3 * i - 1.2, H[i][2] = 0.1 * i * i - 2.0, H[i][3] = 1.0 / i, H[i][4] = 1.0;
      W[i][i] = 1.0 + 0.1 * i;
      y[i][1] = 10.0 * i;
    }
    MTransposeD(Ht, H, kRows, 4);
    MMultD(HtW, Ht, W, 4, kRows, kRows, kRows);
    MMultD(N, HtW, H, 4, kRows, kRows, 4);
    MMultD(b, HtW, y, 4, kRows, kRows, 1);
    gaussjD(N, 4, b, 1);
  }
};

void BM_FirstFixNineSatellites(benchmark::State& state) {
  TSky* sky = nullptr;
  TSkyError error{};
  if (SkyOpen(SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml", &sky, &error) < 0) {
    state.SkipWithError(error.text);
    return;
  }
  TQkAgpsAdm adm{};
  skystores::TStores stores{};
  TQkPredictedSatInfo info{};
  ffscene::Inputs inputs;
  const int n = skystores::OpenStores(&adm, sky, &stores) == 0
                    ? ffscene::BuildInputs(SkyNavDataOf(sky), SkyScenarioOf(sky)->start, -35.0,
                                           149.0, 0.0, 0.3e-3, 9, kQkInitialPosOneFrame, 30.0,
                                           0.0, 0.0, &inputs)
                    : 0;
  QkPredictedSatInfoCreate(&info, &adm, 30);
  if (n != 9) {
    state.SkipWithError("fewer than 9 satellites");
  } else {
    std::vector<u8> work(NavFirstFixAutonomous_MemSize());
    LeastSquares ls;
    constexpr int kSolves = 20000;
    const double t0 = CpuSeconds();
    for (int i = 0; i < kSolves; ++i) {
      ls.Solve();
      benchmark::DoNotOptimize(ls.b[1][1]);
    }
    const double perSolve = (CpuSeconds() - t0) / kSolves;
    double fixSeconds = 0;
    s64 fixes = 0;
    for (auto _ : state) {
      ffscene::Inputs in = inputs;  // the fix edits its inputs
      TQkFirstFixResult result{};
      u32 unresolved = 0, errors = 0, usedMask = 0;
      s32 used = 0;
      double pdop[2], hdop[2], vdop[2];
      const double t1 = CpuSeconds();
      const int rc = NavFirstFixAutonomous3Sat(work.data(), static_cast<u32>(work.size()), &info,
                                               in.msExpected, in.sync, &in.raw, in.snap, &in.list,
                                               &result, in.ephemerisMask, &unresolved, &errors,
                                               pdop, hdop, vdop, 0.0f, 0.0, &used, &usedMask);
      fixSeconds += CpuSeconds() - t1;
      ++fixes;
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(result.position.x);
    }
    state.counters["satellites"] = n;
    state.counters["x_least_squares"] = fixSeconds / static_cast<double>(fixes) / perSolve;
  }
  AdmDestroy(&adm);
  SkyDestroy(&sky);
}

}  // namespace

BENCHMARK(BM_FirstFixNineSatellites)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
