// Synthesis speed of the simulated sky against real time: seconds of signal rendered (and
// written as 8-bit I/Q) per second of CPU, for the bundled scenario and for a receiver that
// sees 12 satellites. The counter "x_real_time" is the ratio; 20 or more is what the
// simulated receiver needs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sim/sky/sky.h"
#include "sim/sky/sky_format.h"

namespace {

void RenderSeconds(benchmark::State& state, TSky* sky) {
  TSkyTruth truth{};
  SkyTruthAt(sky, 0.0, &truth);
  int visible = 0;
  for (int i = 0; i < truth.count; ++i) visible += truth.sat[i].visible;
  const u32 chunk = 102400;  // 100 ms
  std::vector<float> iq(2 * chunk);
  std::vector<u8> bytes(2 * chunk);
  s64 k = 0;
  for (auto _ : state) {
    for (int c = 0; c < 10; ++c, k += chunk) {  // one second of signal
      SkyRender(sky, k, chunk, iq.data());
      SkyFormatWrite(ESkyFormatIq8, iq.data(), chunk, 0, bytes.data());
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.counters["satellites"] = visible;
  state.counters["x_real_time"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SkyBundledScenario(benchmark::State& state) {
  TSky* sky = nullptr;
  TSkyError error{};
  if (SkyOpen(SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml", &sky, &error) < 0) {
    state.SkipWithError(error.text);
    return;
  }
  RenderSeconds(state, sky);
  SkyDestroy(&sky);
}

void BM_SkyTwelveSatellites(benchmark::State& state) {
  // On the equator at the prime meridian 12 satellites are above the horizon at the start.
  const std::string text = std::string("<scenario><ephemeris file=\"") + SORVANE_SOURCE_DIR +
                           "/data/brdc0010.22n\"/><start week=\"2190\" seconds=\"520200\"/>"
                           "<receiver latitude=\"0\" longitude=\"0\"/><clock drift-ppm=\"0.8\"/></scenario>";
  TSkyScenario* s = new TSkyScenario;
  TSkyError error{};
  TSky* sky = nullptr;
  int rc = SkyScenarioParse(text.data(), static_cast<u32>(text.size()), "bench.xml", s, &error);
  if (rc == 0) rc = SkyCreate(s, &sky, &error);
  delete s;
  if (rc < 0) {
    state.SkipWithError(error.text);
    return;
  }
  RenderSeconds(state, sky);
  SkyDestroy(&sky);
}

}  // namespace

BENCHMARK(BM_SkyBundledScenario)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SkyTwelveSatellites)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
