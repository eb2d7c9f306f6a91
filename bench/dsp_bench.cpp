// Hot paths of the non-coherent acquisition, each beside a baseline in the same run:
//  - the 1024-point inverse transform on the platform FFT against the radix-4 IFFT and a
//    plain O(N^2) double-precision DFT, with the platform / radix-4 ratio measured side by side;
//  - the per-millisecond chain (2-bit unpack of 1 ms, product with the code spectrum, inverse
//    transform, magnitude sums) in chains per second and as a real-time factor for
//    10 satellites x 40 Doppler bins per millisecond of snap.
// Run: build-bench/bench/dsp_bench --benchmark_filter='IFFT|Chain'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "acquisition/ncfix_search.h"
#include "dsp/fft.h"
#include "dsp/fft_split.h"
#include "dsp/packing.h"
#include "dsp/vector_kernels.h"
#include "support/scalar_kernels.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}
#if SORVANE_HAVE_FFTW3F
#include <fftw3.h>
#endif

namespace {

using Vec = std::vector<TQkComplexS16>;

// Nanoseconds per call of f over 256 calls (the side-by-side benchmarks alternate their paths
// with it, so each ratio comes from one run under one load).
template <typename F>
double NsPerCall(F&& f) {
  constexpr int kReps = 256;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < kReps; ++r) {
    f();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kReps;
}
constexpr double kHypothesesPerMs = 10.0 * 40.0;  // satellites x Doppler bins

Vec RandomVector(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-20000, 20000);
  Vec v(1024);
  for (auto& z : v) z = {static_cast<s16>(d(rng)), static_cast<s16>(d(rng))};
  return v;
}

// The plain reference: (1/N) sum x[n] exp(+j 2 pi n k / N) with a precomputed twiddle table.
struct NaiveDft {
  std::vector<std::complex<double>> w;
  NaiveDft() : w(1024) {
    for (int i = 0; i < 1024; ++i) w[i] = std::polar(1.0 / 1024.0, 2.0 * M_PI * i / 1024.0);
  }
  void Run(const TQkComplexS16* in, TQkComplexS16* out) const {
    for (int k = 0; k < 1024; ++k) {
      std::complex<double> acc = 0;
      for (int n = 0; n < 1024; ++n) acc += std::complex<double>(in[n].I, in[n].Q) * w[(n * k) & 1023];
      out[k] = {static_cast<s16>(std::lround(acc.real())), static_cast<s16>(std::lround(acc.imag()))};
    }
  }
};

void IFFT_1024_platform(benchmark::State& state) {
  const Vec in = RandomVector(1);
  Vec out(1024);
  for (auto _ : state) {
    IFFT_1024_neon(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["platform"] = QkFftPlatformActive();
}
BENCHMARK(IFFT_1024_platform);

void IFFT_1024_radix4(benchmark::State& state) {
  const Vec in = RandomVector(1);
  Vec out(1024);
  for (auto _ : state) {
    IFFT(in.data(), out.data(), 10);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(IFFT_1024_radix4);

void IFFT_1024_naive_dft(benchmark::State& state) {
  const Vec in = RandomVector(1);
  Vec out(1024);
  const NaiveDft dft;
  for (auto _ : state) {
    dft.Run(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(IFFT_1024_naive_dft)->Unit(benchmark::kMicrosecond);

// Both fixed-point transforms timed alternately within one benchmark, so the ratio comes from
// the same run under the same load; the naive DFT is sampled once per iteration.
void IFFT_1024_ratio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Vec in = RandomVector(2);
  Vec out(1024);
  const NaiveDft dft;
  constexpr int kReps = 256;
  double platformNs = 0, radix4Ns = 0, naiveNs = 0;
  long rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int r = 0; r < kReps; ++r) {
      IFFT_1024_neon(in.data(), out.data());
      benchmark::ClobberMemory();
    }
    auto t1 = Clock::now();
    for (int r = 0; r < kReps; ++r) {
      IFFT(in.data(), out.data(), 10);
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    dft.Run(in.data(), out.data());
    benchmark::ClobberMemory();
    auto t3 = Clock::now();
    platformNs += std::chrono::duration<double, std::nano>(t1 - t0).count() / kReps;
    radix4Ns += std::chrono::duration<double, std::nano>(t2 - t1).count() / kReps;
    naiveNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
    ++rounds;
  }
  if (rounds == 0) return;
  state.counters["platform_ns"] = platformNs / rounds;
  state.counters["radix4_ns"] = radix4Ns / rounds;
  state.counters["naive_dft_ns"] = naiveNs / rounds;
  state.counters["platform_over_radix4"] = platformNs / radix4Ns;
  state.counters["radix4_over_naive"] = radix4Ns / naiveNs;
}
BENCHMARK(IFFT_1024_ratio)->Unit(benchmark::kMicrosecond);

// One millisecond of one satellite-Doppler hypothesis.
template <bool Platform>
void ChainMs(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<u8> raw(2 * 256 * 4);  // four raw rows of 1 ms (2-bit)
  for (auto& b : raw) b = static_cast<u8>(rng());
  const Vec code = RandomVector(4);
  Vec x(1024), corr(1024);
  std::vector<s16> acc(1024, 0);
  int row = 0;
  for (auto _ : state) {
    unpack_rows_2BitIII(raw.data(), x.data(), row, 256);
    CmplxMult_16Bitx16Bit_result_16Bit_neon(x.data(), code.data(), 1024);
    if constexpr (Platform) IFFT_1024_neon(x.data(), corr.data());
    else IFFT(x.data(), corr.data(), 10);
    AddCol_16Util1024_neon(acc.data(), corr.data());
    benchmark::DoNotOptimize(acc.data());
    row = (row + 1) & 3;
  }
  state.counters["chains_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Real time: one millisecond of snap needs kHypothesesPerMs chains; the factor is the seconds
  // of snap that one second of CPU time searches (above 1: faster than real time).
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / (kHypothesesPerMs * 1000.0),
                         benchmark::Counter::kIsRate);
}

void Chain_platform(benchmark::State& state) { ChainMs<true>(state); }
void Chain_radix4(benchmark::State& state) { ChainMs<false>(state); }
BENCHMARK(Chain_platform);
BENCHMARK(Chain_radix4);

// The search's kernels, vectorised against their one-sample-at-a-time definitions on the same
// data, alternated within one benchmark so the ratio comes from one run under one load.
void Kernels_vectorised_over_scalar(benchmark::State& state) {
  std::mt19937 rng(5);
  std::vector<u8> matrix(1024);
  for (auto& b : matrix) b = static_cast<u8>(rng());
  const Vec y = RandomVector(6), corr = RandomVector(7);
  Vec x(1024);
  std::vector<s16> acc(1024, 0);
  double newNs[4] = {}, oldNs[4] = {};
  long rounds = 0;
  const auto time = [](auto&& f) { return NsPerCall(f); };
  for (auto _ : state) {
    newNs[0] += time([&] { SIMD_UnpackCol16_neon(matrix.data(), x.data(), 0, 0, 37); });
    oldNs[0] += time([&] { scalarref::UnpackCol16(matrix.data(), x.data(), 0, 37); });
    newNs[1] += time([&] { CmplxMult_16Bitx16Bit_result_16Bit_neon(x.data(), y.data(), 1024); });
    oldNs[1] += time([&] { scalarref::SpectrumMultiply(x.data(), y.data(), 1024); });
    newNs[2] += time([&] { AddCol_16(acc.data(), corr.data(), 37, 1); });
    oldNs[2] += time([&] { scalarref::AddColMigrated(acc.data(), corr.data(), 37, 1); });
    newNs[3] += time([&] { AddCol_16Util1024_neon(acc.data(), corr.data()); });
    oldNs[3] += time([&] { scalarref::AddCol1024(acc.data(), corr.data()); });
    ++rounds;
  }
  if (rounds == 0) return;
  const char* names[4] = {"unpack", "multiply", "addcol_migrated", "addcol"};
  for (int i = 0; i < 4; ++i) {
    state.counters[std::string(names[i]) + "_ns"] = newNs[i] / rounds;
    state.counters[std::string(names[i]) + "_over_scalar"] = newNs[i] / oldNs[i];
  }
}
BENCHMARK(Kernels_vectorised_over_scalar)->Unit(benchmark::kMicrosecond);

// The 1024-point inverse transform six ways on the same data, alternated within one
// benchmark: the radix-4 transform one sample at a time (today's scalar code, the baseline),
// its vector path, the platform transform with its s16 conversions, libavutil's float
// transform and FFTW single precision alone on aligned float buffers, and the split-part
// transform of the correlations (with the copy of its input, which it overwrites). Ratios to
// the baseline.
void Transforms_over_scalar_radix4(benchmark::State& state) {
  const Vec in = RandomVector(8);
  Vec out(1024);
  alignas(64) static u8 pad[QkFftPlatformPadBytes(10)];
  float* fin = static_cast<float*>(av_malloc(8 * 1024));
  float* fout = static_cast<float*>(av_malloc(8 * 1024));
  for (int i = 0; i < 2048; ++i) fin[i] = reinterpret_cast<const s16*>(in.data())[i];
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  const float scale = 1.0f;
  av_tx_init(&ctx, &fn, AV_TX_FLOAT_FFT, 1, 1024, &scale, 0);
#if SORVANE_HAVE_FFTW3F
  fftwf_complex* win = fftwf_alloc_complex(1024);
  fftwf_complex* wout = fftwf_alloc_complex(1024);
  fftwf_plan plan = fftwf_plan_dft_1d(1024, win, wout, FFTW_BACKWARD, FFTW_MEASURE);
  for (int i = 0; i < 1024; ++i) {
    win[i][0] = in[i].I;
    win[i][1] = in[i].Q;
  }
#endif
  alignas(32) static float splitIn[2][1024], splitWork[2][1024], splitOut[2][1024];
  for (int i = 0; i < 1024; ++i) {
    splitIn[0][i] = in[i].I;
    splitIn[1][i] = in[i].Q;
  }
  const bool split = QkIfftSplit1024(splitWork[0], splitWork[1], splitOut[0], splitOut[1]) == 0;
  constexpr int kPaths = 6;
  double ns[kPaths] = {};
  long rounds = 0;
  const auto time = [](auto&& f) { return NsPerCall(f); };
  for (auto _ : state) {
    ns[0] += time([&] { IFFTOneLane(in.data(), out.data(), 10); });
    ns[1] += time([&] { IFFT(in.data(), out.data(), 10); });
    ns[2] += time([&] { QkFftPlatform(in.data(), out.data(), 10, 1, pad, sizeof(pad)); });
    ns[3] += time([&] { fn(ctx, fout, fin, 2 * sizeof(float)); });
#if SORVANE_HAVE_FFTW3F
    ns[4] += time([&] { fftwf_execute(plan); });
#endif
    if (split)
      ns[5] += time([&] {
        std::memcpy(splitWork, splitIn, sizeof(splitIn));
        QkIfftSplit1024(splitWork[0], splitWork[1], splitOut[0], splitOut[1]);
      });
    ++rounds;
  }
  const char* names[kPaths] = {"scalar_radix4",   "vector_radix4", "platform_s16",
                               "libavutil_float", "fftw_float",    "split_float"};
  if (rounds > 0)
    for (int i = 0; i < kPaths; ++i) {
      if (ns[i] == 0) continue;
      state.counters[std::string(names[i]) + "_ns"] = ns[i] / rounds;
      if (i > 0) state.counters[std::string(names[i]) + "_over_scalar"] = ns[i] / ns[0];
    }
#if SORVANE_HAVE_FFTW3F
  fftwf_destroy_plan(plan);
  fftwf_free(win);
  fftwf_free(wout);
#endif
  av_tx_uninit(&ctx);
  av_free(fin);
  av_free(fout);
}
BENCHMARK(Transforms_over_scalar_radix4)->Unit(benchmark::kMicrosecond);

// The forward 16-point transform of the row FFT and the 1024-point forward transform of the
// column FFT, vector path over the one-sample code.
void ForwardRadix4_over_scalar(benchmark::State& state) {
  const Vec in = RandomVector(9);
  Vec out(1024);
  double ns[4] = {};
  long rounds = 0;
  const auto time = [](auto&& f) { return NsPerCall(f); };
  for (auto _ : state) {
    ns[0] += time([&] { FFTOneLane(in.data(), out.data(), 4); });
    ns[1] += time([&] { FFT(in.data(), out.data(), 4); });
    ns[2] += time([&] { FFTOneLane(in.data(), out.data(), 10); });
    ns[3] += time([&] { FFT(in.data(), out.data(), 10); });
    ++rounds;
  }
  if (rounds == 0) return;
  state.counters["fft16_over_scalar"] = ns[1] / ns[0];
  state.counters["fft1024_over_scalar"] = ns[3] / ns[2];
  state.counters["fft1024_ns"] = ns[3] / rounds;
}
BENCHMARK(ForwardRadix4_over_scalar)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QkFftPlatformInit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
