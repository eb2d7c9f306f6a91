// The strip chain's cost against the time its strips span, measured side by side in one run:
//  - BitDetectMngr per 6-s strip (1-ms samples, 300 bits);
//  - BitSync per 1-s strip (1-ms samples);
//  - CutStripMngr per 2560-ms block (15 gates, 2-ms rows, the window moving every 300 ms).
// Each line gives the thread CPU time per strip and its share of the strip's duration.
// Run: build-bench/bench/bench_tracking_bits
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "dsp/math_init.h"
#include "float_reference.h"
#include "records/sat_measurement.h"
#include "records/snap_request.h"
#include "tracking/bit_detect.h"
#include "tracking/bit_sync.h"
#include "tracking/bits/bit_strips.h"
#include "tracking/strip_cut.h"

namespace {

using benchref::ThreadCpuMs;

constexpr int kGates = 15, kChannels = 2, kBlockMs = 2560, kRowMs = 2;

// Input for one CutStripMngr call: the correlation block, the channel record it was taken with and
// the measurement found in it.
struct TCutInput {
  std::vector<u8> data;
  TQkSnapChannel record{};
  TQkSatMeasurement measurement{};
};

TCutInput MakeCutInput() {
  TCutInput in;
  // Two bytes per gate, channel and row: 1280 rows * 15 gates * 2 channels * 2 = 76800 bytes.
  in.data.resize(static_cast<size_t>(kBlockMs / kRowMs) * kGates * kChannels * 2);
  // The fixed seed gives the same noise on each run, so timings stay comparable; the block holds
  // no satellite signal, only bytes to work through.
  std::mt19937 rng(3);
  for (u8& b : in.data) b = static_cast<u8>(rng());
  in.record.svid = 5;
  in.record.codePhase = 400.0;
  in.record.doppler = 3000.0f;
  in.record.rangeMigration = 300;
  // The measurement shares the record's svid but lies 3.4 below its code phase and 12 above its
  // Doppler, so the two do not coincide.
  in.measurement.svid = 5;
  in.measurement.codePhase = 396.6f;
  in.measurement.doppler = 3012.0f;
  in.measurement.snr = 10.0f;
  return in;
}

// The bits buffer serves two outputs: bits from byte 0 and qualities from byte 512, so it must
// hold 1024 bytes. A 6000-ms strip at 20 ms per bit gives 300 entries, which fit in either half.
int Detect(const bitstrip::TStrip& s, std::vector<u8>& work, std::vector<u8>& bits) {
  TQkBitDetectOutput out{};
  out.bits = bits.data();
  out.qualities = reinterpret_cast<s8*>(bits.data() + 512);
  const TQkBitDetectParams p{s.bytes.data(), 6000, 23.0f, 20};
  return BitDetectMngr(work.data(), static_cast<u32>(work.size()), &p, 1, &out);
}

// The strip must hold at least the 1024 samples named in the call; the quality is dropped because
// only the cost matters here.
float Sync(const bitstrip::TStrip& s, std::vector<u8>& work) {
  s16 quality = 0;
  return BitSync(s.bytes.data(), 5, 2, 23.0f, 1024, 1, work.data(), &quality);
}

int Cut(const TCutInput& in, std::vector<u8>& work, std::vector<u8>& strip) {
  return CutStripMngr(work.data(), static_cast<u32>(work.size()), strip.data(), &in.record, &in.measurement,
                      in.data.data(), kGates, kChannels, kBlockMs, 0, 0, kRowMs, kRowMs, 0);
}

template <typename F>
void Report(const char* what, double stripMs, int runs, F run) {
  // One untimed call first, so that first-use costs such as cold caches stay out of the average.
  run();
  const double start = ThreadCpuMs();
  for (int i = 0; i < runs; ++i) run();
  const double perStrip = (ThreadCpuMs() - start) / runs;
  // The share is CPU time over signal time: 0.6 ms for a 6000-ms strip prints as 0.010 %.
  std::printf("  %-34s %8.3f ms CPU per %5.0f-ms strip: %6.3f %% of real time\n", what, perStrip, stripMs,
              100.0 * perStrip / stripMs);
}

// Strips and work buffers are made before the timing starts, and the lambdas hold them by
// reference, so repeated runs reuse the same memory and no allocation here is counted.
void CpuReport() {
  const auto detectStrip = bitstrip::Make(6000, 1, 0.0, 30.0, 23.0, 1);
  const auto syncStrip = bitstrip::Make(1024, 1, 7.0, 30.0, 23.0, 2);
  const TCutInput cut = MakeCutInput();
  std::vector<u8> detectWork(BitDetectMemSize()), bits(1024), syncWork(BitSync_MemSize());
  std::vector<u8> cutWork(kQkCutStripMemSize), strip(2 * kBlockMs / kRowMs);
  std::printf("Strip chain, one core (target: well under 1 %% of each strip's duration)\n");
  Report("BitDetectMngr, 6-s strip", 6000.0, 50, [&] { Detect(detectStrip, detectWork, bits); });
  Report("BitSync, 1-s strip", 1024.0, 200, [&] { Sync(syncStrip, syncWork); });
  Report("CutStripMngr, 2560-ms block", 2560.0, 200, [&] { Cut(cut, cutWork, strip); });
}

void BM_BitDetectMngr(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the strip is then synthesised once.
  static const auto s = bitstrip::Make(6000, 1, 0.0, 30.0, 23.0, 1);
  std::vector<u8> work(BitDetectMemSize()), bits(1024);
  for (auto _ : state) benchmark::DoNotOptimize(Detect(s, work, bits));
}
BENCHMARK(BM_BitDetectMngr)->Unit(benchmark::kMicrosecond);

void BM_BitSync(benchmark::State& state) {
  static const auto s = bitstrip::Make(1024, 1, 7.0, 30.0, 23.0, 2);
  std::vector<u8> work(BitSync_MemSize());
  for (auto _ : state) benchmark::DoNotOptimize(Sync(s, work));
}
BENCHMARK(BM_BitSync)->Unit(benchmark::kMicrosecond);

void BM_CutStripMngr(benchmark::State& state) {
  // Built once and only read, while the work and output buffers are new for each call of the
  // function.
  static const TCutInput in = MakeCutInput();
  std::vector<u8> work(kQkCutStripMemSize), strip(2 * kBlockMs / kRowMs);
  for (auto _ : state) benchmark::DoNotOptimize(Cut(in, work, strip));
}
BENCHMARK(BM_CutStripMngr)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QkMathInit();
  // The report comes before the library reads its flags, so a benchmark filter narrows the
  // registered benchmarks but not this table.
  CpuReport();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
