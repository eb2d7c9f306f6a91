// The fixed-point phasor ramp over one millisecond of samples (1024) beside a
// std::complex<float> rotation of the same length, in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/math_fixed_complex.h"
#include "dsp/math_init.h"

namespace {

// Both benchmarks share these three constants, so their items-per-second figures describe the same
// length and rotation rate.
constexpr int kSamples = 1024;
constexpr int kStepBits = 16;
constexpr s32 kStep = 1234;  // phase advance per sample in turns, Q16

void BM_FixedPhasorRamp(benchmark::State& state) {
  QkMathInit();
  std::mt19937 rng(1);
  // Inputs span the signed 12-bit range. The same seed and draw order in BM_FloatRotation give
  // both loops the same values.
  std::uniform_int_distribution<int> part(-2048, 2047);
  std::vector<TQkFixedComplex> in(kSamples), out(kSamples);
  for (auto& c : in) c = {part(rng), part(rng)};
  s32 stepOut = 0;
  for (auto _ : state) {
    QkMathFixedComplexExponentMult(out.data(), &stepOut, in.data(), kSamples, kStep, kStepBits);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_FixedPhasorRamp);

void BM_FloatRotation(benchmark::State& state) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> part(-2048, 2047);
  std::vector<std::complex<float>> in(kSamples), out(kSamples);
  for (auto& c : in) c = {static_cast<float>(part(rng)), static_cast<float>(part(rng))};
  // Converts the Q16 turns to radians: 2 pi * 1234 / 65536 is about 0.118.
  const float a = 2.0f * std::numbers::pi_v<float> * kStep / (1 << kStepBits);
  const std::complex<float> w{std::cos(a), std::sin(a)};
  for (auto _ : state) {
    // Restarting at 1 keeps rounding error from building up across iterations; sample i is
    // multiplied by w^i, so sample 0 stays unrotated.
    std::complex<float> p{1.0f, 0.0f};
    for (int i = 0; i < kSamples; ++i) {
      out[i] = in[i] * p;
      p *= w;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_FloatRotation);

}  // namespace

BENCHMARK_MAIN();
