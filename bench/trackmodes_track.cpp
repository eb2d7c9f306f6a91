// One tracking pass's processing on a recorded simulator snap: the detection of a 512-ms
// correlation snap (the plan of every satellite in view at the bundled site, 15 gates, 2-ms
// rows) and the tracking navigation of its measurements, as SingleTrackSTC and
// SingleTrackNavSolution run them on "_FM_". The snap is taken once by a real pass of the
// track loop on the simulated chip; the benchmark then repeats the two rows on it. Reported:
// thread CPU time per pass and its share of one core at the 1-s tracking period (the target
// is below 10 %).
// Run: build/bench/bench_trackmodes_track
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "config/aiding/adm.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/results.h"
#include "float_reference.h"
#include "position/geodesy.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "trackmodes/modes.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/tracking.h"

namespace {

constexpr u32 kEphemerisType = 0x2;
constexpr u32 kDayS = 86400;
constexpr double kPeriodMs = 1000.0;

TSky* MakeSky(const std::string& body) {
  const std::string text = "<scenario>\n<ephemeris file=\"" + std::string(SORVANE_SOURCE_DIR) +
                           "/data/brdc0010.22n\"/>\n<start week=\"2190\" seconds=\"520200\"/>\n" + body +
                           "</scenario>\n";
  TSkyScenario scenario{};
  TSkyError error{};
  TSky* sky = nullptr;
  if (SkyScenarioParse(text.data(), static_cast<u32>(text.size()), "bench.xml", &scenario, &error) < 0 ||
      SkyCreate(&scenario, &sky, &error) < 0) {
    std::fprintf(stderr, "sky: %s\n", error.text);
    return nullptr;
  }
  return sky;
}

// The tracking mode entered on the simulated receiver with one pass taken: its snap stays in
// the snap buffer and its channel plan in the request.
struct Recorded {
  std::unique_ptr<modeharness::ModeHarness> harness;
  TQkAgpsData* d = nullptr;
  bool ok = false;

  Recorded() {
    const std::string body = chipsnap::ScenarioBody({}, 0.0, 1);
    modeharness::TConfig c;
    c.sky = MakeSky(body);
    if (c.sky == nullptr) return;
    harness = std::make_unique<modeharness::ModeHarness>(c);
    if (!harness->ok()) return;
    d = harness->Data();
    TSky* probe = MakeSky(body);
    if (probe == nullptr) return;
    void* e = nullptr;
    if (AdmGetDataPtr(d->adm, kEphemerisType, &e) != 0 || e == nullptr) return;
    auto* eph = static_cast<TQkEphemerisData*>(e);
    const TSkyNavData* nav = SkyNavDataOf(probe);
    for (int prn = 1; prn <= 32; ++prn) {
      if (!nav->present[prn]) continue;
      eph->records[prn] = skystores::PackEphemeris(nav->eph[prn]);
      ++eph->count;
    }
    const TSkyScenario* s = SkyScenarioOf(probe);
    const TQkLla lla{s->lat, s->lon, s->height};
    TQkEcef receiver{};
    Lla2EcefC(&lla, &receiver);
    SkyDestroy(&probe);
    if (AdmSetUpdatePeriod(d->adm, kEphemerisType, kDayS) != 0) return;
    d->lastPositionEcef[0] = receiver.x;
    d->lastPositionEcef[1] = receiver.y;
    d->lastPositionEcef[2] = receiver.z;
    if (FmCreateTracking(d) < 0) return;
    d->tracking->referencePoint = receiver;
    TQkAgpsTime now{};
    if (QkFmGetHardwareTime(d, &now) < 0 || UpdateCalibrationTime(d, now, 1) < 0) return;
    d->config.trackingSnapDuration = 512;
    d->config.trackingPeriod = 10;
    d->snapRequest.requestedLength = 512;
    d->trackingActive = 1;
    QkTrackModesInstall();
    int rc = UpdateRequiredFlags(nullptr, d, 0);
    rc = TrackingCleanJobs(nullptr, d, rc);
    if (GlobalTrackInit(nullptr, d, rc) < 0) return;
    ok = QkStateMachineRun(&TrackLoop, d, 0) >= 0 && d->rawResults.count >= 4;
  }
  ~Recorded() {
    harness.reset();
    QkApiGpsSetTrackModes(nullptr);
  }
};

void BM_SingleTrackPass(benchmark::State& state) {
  Recorded r;
  if (!r.ok) {
    state.SkipWithError("the recorded pass failed");
    return;
  }
  TQkAgpsData* d = r.d;
  double cpuMs = 0;
  u64 passes = 0;
  u32 measured = 0;
  for (auto _ : state) {
    const double t0 = benchref::ThreadCpuMs();
    int rc = SingleTrackSTC(nullptr, d, 0);
    measured = d->rawResults.count;
    if (rc >= 0) rc = SingleTrackNavSolution(nullptr, d, 0);
    cpuMs += benchref::ThreadCpuMs() - t0;
    ++passes;
    benchmark::DoNotOptimize(rc);
  }
  const double perPass = passes != 0 ? cpuMs / static_cast<double>(passes) : 0.0;
  state.counters["cpu_ms_per_pass"] = perPass;
  state.counters["core_share_at_1Hz_pct"] = 100.0 * perPass / kPeriodMs;
  state.counters["channels"] = d->snapRequest.channelCount;
  state.counters["gates"] = d->snapRequest.sampleRate & 0xFF;
  state.counters["measured"] = measured;
}
BENCHMARK(BM_SingleTrackPass)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
