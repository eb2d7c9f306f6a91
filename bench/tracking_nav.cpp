// Navigation-message work of the tracking signal processing, beside references in one run:
//  - HOW_Correlation on a 4.096-s strip of three channels (2-ms steps) against a direct
//    time-domain correlation over the same 32 frequency hypotheses and lags; the counter
//    "x_real_time" is seconds of strip per second of CPU;
//  - MergePageBitsManager per reception of a noisy subframe of the bundled ephemeris.
// Run: build-bench/bench/bench_tracking_nav
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "sim/sky/nav_message.h"
#include "sim/sky/rinex_nav.h"
#include "tracking/how_correlation.h"
#include "tracking/nav_merge.h"

namespace {

// Three channels interleaved in each 2-ms row; the signal sits on the middle one, index 1.
constexpr int kStride = 3;
constexpr int kSamples = 2048;
constexpr double kStripSeconds = kSamples * 0.002;

// Samples are stored row by row as byte pairs, imaginary part first. Channel ch of row m starts at
// byte 2 * (m * 3 + ch), so row 2, channel 1 is bytes 14 and 15.
struct TStrip {
  std::vector<s8> bytes;
  s8 pattern[kQkHowCorrBits];
};

// Random data bits at 35 dB-Hz on channel 1, the pattern's bits at 1.5 s.
const TStrip& Strip() {
  // Built once, on the first call. Both correlation benches fetch it before their timed loop, and
  // the fixed seed gives them the same data.
  static const TStrip s = [] {
    TStrip t;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 10.0);
    // The extra bit covers the remainder of the division: 2048 / 10 is 204, but row 2047 still
    // reads bits[204].
    std::vector<int> bits(kSamples / 10 + 1);
    for (int& b : bits) b = (rng() & 1u) ? 1 : -1;
    // Bit 75 of 20 ms each begins at 1500 ms, which is the time the search has to find.
    for (int k = 0; k < kQkHowCorrBits; ++k) t.pattern[k] = static_cast<s8>(bits[75 + k]);
    // Each noise component has a variance of 100, so the noise power is 200. The signal power is
    // C/N0 times 2 ms times that: 3162 * 0.002 * 200 = 1265, an amplitude of about 35.6.
    const double a = std::sqrt(std::pow(10.0, 3.5) * 0.002 * 2.0) * 10.0;
    t.bytes.resize(static_cast<size_t>(kSamples) * kStride * 2);
    for (int m = 0; m < kSamples; ++m)
      for (int ch = 0; ch < kStride; ++ch) {
        std::complex<double> v(noise(rng), noise(rng));
        // Ten rows share one data bit, and the carrier turns at 2 Hz.
        if (ch == 1) v += a * bits[m / 10] * std::polar(1.0, 2.0 * M_PI * 2.0 * 0.002 * m);
        // Clamping comes before the cast because a double outside the s8 range has no defined
        // conversion.
        auto q8 = [](double x) { return static_cast<s8>(std::fmax(-127.0, std::fmin(127.0, std::round(x)))); };
        t.bytes[2 * (m * kStride + ch)] = q8(v.imag());
        t.bytes[2 * (m * kStride + ch) + 1] = q8(v.real());
      }
    return t;
  }();
  return s;
}

void BM_HowCorrelation(benchmark::State& state) {
  const TStrip& s = Strip();
  auto work = std::make_unique<u8[]>(HOW_CorrelationMemSize());
  f32 metric = 0, timeMs = 0, freq = 0, margin = 0;
  s8 offset = 0;
  for (auto _ : state) {
    const int rc = HOW_Correlation(work.get(), HOW_CorrelationMemSize(), s.bytes.data(), 1, kStride,
                                   kStride, kSamples, 2, s.pattern, 0, 2.2e7f, 6.0f, &metric,
                                   &timeMs, &freq, &margin, &offset);
    benchmark::DoNotOptimize(rc);
  }
  // Seconds of strip processed, which kIsRate divides by the CPU time: 100 iterations in 0.5 s
  // give 819.
  state.counters["x_real_time"] = benchmark::Counter(kStripSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["timeMs"] = timeMs;
}
BENCHMARK(BM_HowCorrelation)->Unit(benchmark::kMillisecond);

// The same search written directly: every channel, hypothesis and lag, 220 complex products.
void BM_DirectCorrelation(benchmark::State& state) {
  const TStrip& s = Strip();
  std::vector<std::complex<float>> x(kSamples);
  for (auto _ : state) {
    float best = 0;
    int bestLag = 0;
    for (int ch = 0; ch < kStride; ++ch) {
      for (int m = 0; m < kSamples; ++m)
        x[m] = {static_cast<float>(s.bytes[2 * (m * kStride + ch) + 1]),
                static_cast<float>(s.bytes[2 * (m * kStride + ch)])};
      for (int k = 0; k < kQkHowHypotheses; ++k) {
        // Steps of 0.98 Hz centred on k = 16: k = 0 is -15.6 Hz, and k = 18 (1.95 Hz) lies nearest
        // to the strip's 2 Hz.
        const float hz = static_cast<float>((2 * k - 32) * 500.0 / 1024.0);
        std::vector<std::complex<float>> ref(kQkHowCorrSamples);
        // The pattern, each bit held for ten rows, times the opposite carrier rotation, so that at
        // the right lag and frequency the products add in phase.
        for (int i = 0; i < kQkHowCorrSamples; ++i)
          ref[i] = static_cast<float>(s.pattern[i / 10]) * std::polar(1.0f, -2.0f * static_cast<float>(M_PI) * hz * 0.002f * i);
        for (int lag = 0; lag + kQkHowCorrSamples <= kSamples; ++lag) {
          std::complex<float> c = 0;
          for (int i = 0; i < kQkHowCorrSamples; ++i) c += x[lag + i] * ref[i];
          // The squared magnitude ignores the unknown carrier phase and also a pattern received
          // inverted.
          if (std::norm(c) > best) {
            best = std::norm(c);
            bestLag = lag;
          }
        }
      }
    }
    benchmark::DoNotOptimize(bestLag);
  }
  state.counters["x_real_time"] = benchmark::Counter(kStripSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectCorrelation)->Unit(benchmark::kMillisecond);

void BM_MergeReception(benchmark::State& state) {
  auto file = std::make_unique<TSkyNavFile>();
  TSkyError error{};
  auto data = std::make_unique<TSkyNavData>();
  // The data set is built only if the file was read; either failure skips the bench instead of
  // timing an empty merge.
  if (SkyRinexNavRead(SORVANE_SOURCE_DIR "/data/brdc0010.22n", file.get(), &error) < 0 ||
      SkyNavDataBuild(file.get(), SkyTimeMake(2190, 520200.0), data.get()) < 0) {
    state.SkipWithError("navigation file");
    return;
  }
  // 40 zero bits go ahead of two consecutive subframes of 300 bits, 640 in all; the first subframe
  // occupies 40 to 339.
  std::vector<u8> bits(40, 0);
  for (int k = 0; k < 2; ++k) {
    u32 w[10];
    SkyNavSubframe(data.get(), 5, 2190, 520206 + 6 * k, w);
    for (u32 word : w)
      for (int b = 29; b >= 0; --b) bits.push_back(static_cast<u8>((word >> b) & 1u));
  }
  std::mt19937 rng(3);
  std::vector<u8> q(bits.size(), 40);
  for (int e = 0; e < 6; ++e) {
    // Indices 100 to 339: errors fall in words 3 to 10 of the first subframe and spare its first
    // two words. An index drawn twice is flipped back but keeps its low quality.
    const int i = 100 + static_cast<int>(rng() % 240);
    bits[i] ^= 1u;
    // A wrong bit spoils two differences, its own and the next one's, so both get quality 10
    // instead of 40.
    q[i] = q[i + 1] = 10;
  }
  std::vector<u8> d(bits.size(), 0);
  // The merge is fed bit changes, not bits: 1, 1, 0 becomes a change of 0 and then 1. Entry 0 has
  // no predecessor and stays 0.
  for (size_t k = 1; k < bits.size(); ++k) d[k] = bits[k] ^ bits[k - 1];
  auto buffers = std::make_unique<TQkNavBitBuffer[]>(kQkMergeBuffers);
  auto merge = std::make_unique<TQkSubframeMergeRecord>();
  TQkEphemerisRecord eph{};
  const TQkDecodeLimits limits = kQkDecodeLimitsDefault;
  u8 pending = 0, reset = 0;
  for (auto _ : state) {
    *merge = TQkSubframeMergeRecord{};
    // The record starts afresh in each iteration, while the buffers, the ephemeris record and the
    // two flags carry over from the one before.
    merge->iode = -1;
    u16 how = 70;
    const int rc = MergePageBitsManager(buffers.get(), kQkMergeBuffers * sizeof(TQkNavBitBuffer),
                                        merge.get(), &eph, &limits, d.data(), q.data(), &how, 2,
                                        static_cast<s32>(d.size()), 5, 10, 1, &pending, &reset);
    benchmark::DoNotOptimize(rc);
  }
  // One reception covers a 6-s subframe.
  state.counters["x_real_time"] = benchmark::Counter(6.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MergeReception)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
