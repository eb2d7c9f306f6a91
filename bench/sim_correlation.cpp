// Speed of the simulated chip's on-chip correlation against real time: one second of a
// 16-channel, 15-gate, 1 ms-row snap of the bundled scenario, computed from the rendered
// samples and from the sky's truth, side by side, and a raw 2-bit snap at 2046 samples per ms
// for reference. The counter "x_real_time" is seconds of signal per second of CPU.
#include <benchmark/benchmark.h>

#include <cstring>
#include <initializer_list>

#include "sim/driver/sim_capture.h"
#include "sim/driver/sim_driver.h"
#include "sim/driver/sim_sky_link.h"
#include "sim/sky/sky.h"

namespace {

constexpr u32 kChannels = 16, kGates = 15, kRows = 1000;
constexpr u32 kBytes = kChannels * kGates * 2 * kRows;

s32 Req(TSimDriver* d, u32 code, std::initializer_list<u32> words) {
  u8 b[kSimDrvOutputBytes];
  s32 status = 0;
  SimDrvCall(d, code, words, b, &status);
  return status;
}

void Snap(benchmark::State& state, bool correlation, bool fromTruth) {
  TSky* sky = nullptr;
  TSkySource* source = nullptr;
  TSkyError error{};
  if (SkyOpen(SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml", &sky, &error) < 0 ||
      SkySourceFromSky(sky, &source) < 0) {
    state.SkipWithError("scenario");
    return;
  }
  TSimDrvConfig c;
  SimDrvConfigDefaults(&c);
  c.virtualClock = true;
  c.correlationFromTruth = fromTruth;
  TSimDrvSkyLink* link = nullptr;
  SimDrvSkyLinkCreate(source, &c, SkyScenarioOf(sky), &link);
  c.source = SimDrvSkyLinkSource(link);
  TSimDriver* d = nullptr;
  SimDrvCreate(&c, &d);
  Req(d, ESimCmdTcxoEnable, {1});
  Req(d, ESimCmdAllocBuff, {1u << 20});
  TSimGoldTables gold;
  SimGoldTablesBuild(&gold);
  for (u32 ch = 0; ch < kChannels; ++ch) {
    Req(d, ESimCmdWriteReg, {kSimRegGoldData + 4 * ch, SimGoldEncode(&gold, static_cast<int>(ch + 1), 100.0 + ch)});
    Req(d, ESimCmdWriteReg, {kSimRegRangeMigration + 4 * ch, 0x7FFF});
  }
  const u32 control = correlation ? (kSimControlCorrelation | 2u << 9 | 7u << 27) : 2u << 9;
  const u32 bytes = correlation ? kBytes : 2046u * 1000 / 2;
  for (auto _ : state) {
    Req(d, ESimCmdWriteReg, {kSimRegControl, control});
    Req(d, ESimCmdWriteReg, {kSimRegControl + 4, kSimControlCounterEnable | (correlation ? kChannels - 1 : 0)});
    const u64 start = SimDrvCounterNow(d) + 100000;
    Req(d, ESimCmdWriteReg, {kSimRegTimerStart, static_cast<u32>(start)});
    Req(d, ESimCmdWriteReg, {kSimRegTimerStart + 4, static_cast<u32>(start >> 32)});
    Req(d, ESimCmdPrepareReceive, {bytes, 0, 2, 0, 0});
    benchmark::DoNotOptimize(Req(d, ESimCmdWaitRcv, {5000, 0}));
  }
  state.counters["x_real_time"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  SimDrvDestroy(&d);
  SimDrvSkyLinkDestroy(&link);
  SkySourceClose(&source);
  SkyDestroy(&sky);
}

void BM_CorrelationFromSamples(benchmark::State& state) { Snap(state, true, false); }
void BM_CorrelationFromTruth(benchmark::State& state) { Snap(state, true, true); }
void BM_Raw2Bit2046(benchmark::State& state) { Snap(state, false, false); }

}  // namespace

BENCHMARK(BM_CorrelationFromSamples)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CorrelationFromTruth)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Raw2Bit2046)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
