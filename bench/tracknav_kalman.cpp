// CPU time of the tracking filter's gain step (12 states, 9 to 67 measurement rows): the
// single-precision path on copies from the work pad beside the double-precision fall-back on
// the 1-based matrices, both measured in the same run. Counters: "x_double" is the fall-back's
// time over the float path's, "pct_of_snap" the float gain's CPU time as a share (%) of a 1-s
// snap interval, "pct_of_snap_double" the same for the fall-back.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "tracknav/kalman_float.h"
#include "tracknav/kalman_model.h"
#include "tracknav/kalman_steps.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct GainInputs {
  std::unique_ptr<TQkKalmanMatrices> k = std::make_unique<TQkKalmanMatrices>();
  std::unique_ptr<TQkKalmanCovariances> c = std::make_unique<TQkKalmanCovariances>();
  std::vector<u64> pad = std::vector<u64>(64 * 1024);
  int rows;
  explicit GainInputs(int r) : rows(r) {
    KalmanLayoutMatrices(k.get(), static_cast<s16>(rows));
    KalmanLayoutCovariances(c.get(), kQkCovarianceMaxMeasurements);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int i = 1; i <= 12; ++i) {
      c->Pr[i][i] = 5.0 + i;
      if (i > 1) c->Pr[i][i - 1] = c->Pr[i - 1][i] = 0.5;
    }
    for (int i = 1; i <= rows; ++i) {
      double e = g(rng), n = g(rng), u = std::fabs(g(rng)) + 0.2;
      const double norm = std::sqrt(e * e + n * n + u * u);
      const int base = i % 2 == 1 ? 1 : 2;  // pseudorange and range-rate rows in turn
      k->H[i][base] = -e / norm;
      k->H[i][base + 3] = -n / norm;
      k->H[i][base + 6] = -u / norm;
      k->H[i][base + 9] = 1.0;
      c->Rr[i][i] = 1.0 + 0.1 * i;
    }
  }
  int Gain(u32 padSize) {
    k->rows = static_cast<s16>(rows);
    return CalcKalmanGain(k.get(), c.get(), 1, 0, 0, 0, 0, 1, reinterpret_cast<u8*>(pad.data()),
                          padSize);
  }
};

void BM_KalmanGain(benchmark::State& state) {
  GainInputs in(static_cast<int>(state.range(0)));
  const u32 bigPad = static_cast<u32>(in.pad.size() * 8);
  constexpr int kSolves = 2000;
  const double t0 = CpuSeconds();
  for (int i = 0; i < kSolves; ++i) benchmark::DoNotOptimize(in.Gain(16));  // fall-back
  const double t1 = CpuSeconds();
  for (int i = 0; i < kSolves; ++i) benchmark::DoNotOptimize(in.Gain(bigPad));
  const double t2 = CpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(in.Gain(bigPad));
  const double perDouble = (t1 - t0) / kSolves, perFloat = (t2 - t1) / kSolves;
  state.counters["x_double"] = perDouble / perFloat;
  state.counters["pct_of_snap"] = 100.0 * perFloat;
  state.counters["pct_of_snap_double"] = 100.0 * perDouble;
}
BENCHMARK(BM_KalmanGain)->Arg(9)->Arg(17)->Arg(33)->Arg(67);

// The float primitive alone on dense copies (12 states).
void BM_QkKalmanGainPrimitive(benchmark::State& state) {
  const u32 m = static_cast<u32>(state.range(0));
  std::vector<float> K(12 * m), P(144, 0.0f), H(m * 12, 0.0f), R(m * m, 0.0f);
  for (u32 i = 0; i < 12; ++i) P[i * 12 + i] = 10.0f;
  for (u32 i = 0; i < m; ++i) {
    H[i * 12 + (i % 12)] = 1.0f;
    H[i * 12 + 9] = 1.0f;
    R[i * m + i] = 2.0f;
  }
  std::vector<u64> pad(QkKalmanGain_MEMSIZE(12, m) / 8 + 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(QkKalmanGain(K.data(), P.data(), H.data(), R.data(), 12, m,
                                          reinterpret_cast<u8*>(pad.data()),
                                          static_cast<u32>(pad.size() * 8)));
}
BENCHMARK(BM_QkKalmanGainPrimitive)->Arg(9)->Arg(17)->Arg(33)->Arg(67);

}  // namespace

BENCHMARK_MAIN();
