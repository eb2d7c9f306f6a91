// The coherent searches on a 512-ms 2-bit snap of the simulated sky (12 aided satellites,
// wipe-off bits and a 60-s-old measurement trace from the sky's own navigation message):
//  - truth against measurement per satellite for the full search (CFix) and the spot search
//    (SpotCFixMngr on the spot path);
//  - CPU time per searched satellite of both (yields off), side by side with a plain float
//    reference over the same Doppler windows: per 1.95-Hz bin the data bits and the carrier
//    wiped off in single precision over the 440 ms the searches weigh, the milliseconds summed
//    coherently, then a 1024-point correlation with the code (FFTW single precision when built
//    with it, else a plain float DFT); and CPU ms per ms of the 512 ms of signal.
// Run: build-bench/bench/bench_cfix --scenario data/scenarios/open-sky.xml [--cn0 30]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/spot_cfix.h"
#include "records/sp_thresholds.h"
#include "dsp/fft.h"
#include "float_reference.h"
#include "sim/sky/ca_code.h"
#include "sim/sky/coherent_aiding.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_format.h"

namespace {

constexpr int kMs = 512;
constexpr int kSats = 12;
constexpr double kStart = 6.08;  // s of receiver time: 80 ms after a subframe of receiver time
constexpr double kL1PerPpm = 1575.42;
constexpr double kLight = 299792458.0;
using benchref::Cf;
using benchref::Transform;
using benchref::ThreadCpuMs;
using benchref::Unpack2Bit;

std::string gScenario = std::string(SORVANE_SOURCE_DIR) + "/data/scenarios/open-sky.xml";
double gCn0 = -1.0;  // > 0: every satellite at this C/N0

// ---- the float reference -----------------------------------------------------------------

struct RefResult {
  int code = 0;       // sample of the code epoch
  float doppler = 0;  // Hz, bin centre
};

// One satellite over `bins` Doppler bins of 1000 / 512 Hz centred on doppler.
RefResult ReferenceSearch(const std::vector<Cf>& x, const TQkSatAiding& a, double doppler, const u8* bits, int bins,
                          Transform& t) {
  u8 chips[1023];
  SkyCaCodeGenerate(a.svid, chips);
  std::vector<Cf> code(1024), spectrum(1024), sum(1024), prod(1024), corr(1024);
  for (int n = 0; n < 1024; ++n) code[n] = chips[(n * 1023) / 1024] ? -1.0f : 1.0f;
  t.Run(code.data(), spectrum.data(), false);
  for (auto& c : spectrum) c = std::conj(c);
  const int offset = static_cast<int>(std::lround((0.08 - a.range / kLight) * 1000.0));
  RefResult best;
  float peak = -1;
  for (int b = 0; b < bins; ++b) {
    const double f = doppler + (b - bins / 2) * 1000.0 / kMs;
    const Cf step = std::polar(1.0f, static_cast<float>(-2.0 * M_PI * f / 1.024e6));
    std::fill(sum.begin(), sum.end(), Cf(0));
    for (int m = std::max(0, -offset); m < 440; ++m) {
      const float sign = static_cast<s8>(bits[(m + offset) / 20]) < 0 ? -1.0f : 1.0f;
      Cf ph = std::polar(sign, static_cast<float>(-2.0 * M_PI * std::fmod(f * m * 1e-3, 1.0)));
      const Cf* s = x.data() + static_cast<size_t>(m) * 1024;
      for (int n = 0; n < 1024; ++n) {
        sum[n] += s[n] * ph;
        ph *= step;
      }
    }
    t.Run(sum.data(), prod.data(), false);
    for (int k = 0; k < 1024; ++k) prod[k] *= spectrum[k];
    t.Run(prod.data(), corr.data(), true);
    for (int k = 0; k < 1024; ++k)
      if (std::norm(corr[k]) > peak) {
        peak = std::norm(corr[k]);
        best.code = k;
        best.doppler = static_cast<float>(f);
      }
  }
  return best;
}

// ---- snap, request and searches ----------------------------------------------------------

struct Snap {
  std::vector<u8> raw;
  TSkyTruth truth{};
  std::vector<int> order;  // the aided satellites, indices into truth.sat
  double ppm = 0;
  std::unique_ptr<TQkSnapRequest> request = std::make_unique<TQkSnapRequest>();
  TQkMeasTraceSlot trace[kQkMeasTraceSlots]{};
  TSkyTime tag{};
};

double EpochChips(const TSkySatTruth& t) { return std::fmod(1023.0 - t.codePhase, 1023.0); }

bool MakeSnap(Snap* s) {
  TSkyScenario sc{};
  TSkyError error{};
  if (SkyScenarioRead(gScenario.c_str(), &sc, &error) < 0) {
    std::fprintf(stderr, "bench_cfix: %s\n", error.text);
    return false;
  }
  if (gCn0 > 0)
    for (int p = 1; p <= 32; ++p) sc.cn0[p] = gCn0;
  TSky* sky = nullptr;
  if (SkyCreate(&sc, &sky, &error) < 0) {
    std::fprintf(stderr, "bench_cfix: %s\n", error.text);
    return false;
  }
  const s64 first = static_cast<s64>(kStart * 1024000.0 + 0.5);
  std::vector<float> iq(2 * static_cast<size_t>(kMs) * 1024);
  SkyRender(sky, first, static_cast<u32>(kMs) * 1024, iq.data());
  s->raw.assign(static_cast<size_t>(kMs) * 512, 0);
  SkyFormatWrite(ESkyFormat2Bit, iq.data(), static_cast<u32>(kMs) * 1024, kSky2BitThreshold, s->raw.data());
  SkyTruthAt(sky, static_cast<double>(first) / 1024000.0, &s->truth);
  s->ppm = sc.tcxoPpm;
  for (int i = 0; i < s->truth.count; ++i)
    if (s->truth.sat[i].visible) s->order.push_back(i);
  std::sort(s->order.begin(), s->order.end(),
            [s](int a, int b) { return s->truth.sat[a].elevation > s->truth.sat[b].elevation; });
  if (s->order.size() > kSats) s->order.resize(kSats);
  s->tag = SkyTimeAdd(s->truth.gpsTime, s->truth.clockBias);
  TQkSnapRequest& q = *s->request;
  std::memset(&q, 0, sizeof q);
  q.requestedLength = kMs;
  q.snapLength = kMs;
  q.sampleFormat = 2;
  q.tcxoDrift = static_cast<float>(s->ppm);
  q.snapStart.time.week = static_cast<u16>(s->tag.week);
  q.snapStart.time.seconds = static_cast<u32>(s->tag.second);
  TSkyTraceTime trace[kSkyTraceSlots] = {};
  for (const int i : s->order) {
    const TSkySatTruth& t = s->truth.sat[i];
    TQkSatAiding& a = q.aiding.entries[q.aiding.count++];
    a.svid = static_cast<s8>(t.prn);
    a.doppler = static_cast<float>(t.doppler + kL1PerPpm * s->ppm);  // the satellite's share only
    a.range = static_cast<float>(t.pseudorange);
    const double age = 60.0;
    SkyMeasurementTrace(s->tag, &t.prn, &age, 1, trace);
  }
  for (int k = 0; k < kQkMeasTraceSlots; ++k) s->trace[k].time = {trace[k].week, 0, trace[k].second, 0};
  const int rc = s->order.empty() ? -1
                                  : SkyWipeOffBits(sky, s->truth.sat[s->order[0]].prn, s->tag, 64, q.wipeOffBits);
  SkyDestroy(&sky);
  return rc == 0;
}

TQkSpThresholds Thresholds() {
  TQkSpThresholds t{};
  t.cfixMinSnr = QKAGPS_DEFAULT_CFIX_MIN_SNR;
  t.cfixReliableLevel = QKAGPS_DEFAULT_CFIX_RELIABLE_LEVEL;
  t.cfixSmearAboveNoise = QKAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE;
  t.cfixSmearBelowPeak = QKAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK;
  return t;
}

struct Search {
  std::vector<u8> work = std::vector<u8>(SpotCfix_MemSize());
  TQkRawResults results{};
  TQkSpThresholds thresholds = Thresholds();
  s16 codeIndex[33]{};
  s16 reliable = 0;
  TQkCfixWork* Work() { return reinterpret_cast<TQkCfixWork*>(work.data()); }
  int Full(const Snap& s) {
    CFixInitSnap(work.data(), CFixMemSize(), s.request.get(), &results);
    Work()->state.yieldUs = 0;
    return CFix(0, work.data(), CFixMemSize(), s.raw.data(), s.request.get(), kMs, &results, &thresholds, codeIndex,
                0, nullptr);
  }
  int Spot(const Snap& s) {
    CFixInitSnap(work.data(), SpotCfix_MemSize(), s.request.get(), &results);
    return SpotCFixMngr(0, work.data(), SpotCfix_MemSize(), s.raw.data(), s.request.get(), kMs, s.trace,
                        static_cast<u16>(s.tag.week), static_cast<u32>(s.tag.second), 0, &results, &thresholds,
                        codeIndex, s.request->tcxoDrift, 0, &reliable, nullptr, 0);
  }
  // Satellites analysed in the last search (the exit rules may stop before the end of the list).
  int Searched() {
    int n = 0;
    for (int sv = 1; sv <= 32; ++sv) n += Work()->results[sv].found == 1;
    return n > 0 ? n : 1;
  }
  const TQkSatMeasurement* Find(int prn) const {
    for (int i = 0; i < results.count; ++i)
      if (results.measurements[i].svid == prn) return &results.measurements[i];
    return nullptr;
  }
};

Snap* gSnap = nullptr;

void PrintRow(const char* name, const TQkSatMeasurement* m) {
  if (m != nullptr)
    std::printf(" | %s %9.3f %9.2f %5.1f", name, m->codePhase, m->doppler, m->snr);
  else
    std::printf(" | %s %9s %9s %5s", name, "-", "-", "-");
}

void Report() {
  static Snap snap;
  if (!MakeSnap(&snap)) std::exit(1);
  gSnap = &snap;
  Search full, spot;
  full.Full(snap);
  spot.Spot(snap);
  std::printf("scenario %s: %d ms 2-bit snap, TCXO %.3f ppm, %d aided satellites, trace 60 s old\n",
              gScenario.c_str(), kMs, snap.ppm, snap.request->aiding.count);
  std::printf("PRN  C/N0 |   code true  Doppler true |  full  code  Doppler   SNR |  spot  code  Doppler   SNR\n");
  for (const int i : snap.order) {
    const TSkySatTruth& t = snap.truth.sat[i];
    std::printf("%3d  %4.1f | %11.3f %13.2f", t.prn, t.cn0, EpochChips(t), t.doppler);
    PrintRow("full", full.Find(t.prn));
    PrintRow("spot", spot.Find(t.prn));
    std::printf("\n");
  }
  std::printf("drift estimate: full %.3f ppm, spot %.3f ppm (simulated %.3f)\n", full.results.driftEstimate,
              spot.results.driftEstimate, snap.ppm);
  // Side by side in one thread: CPU per searched satellite, 3 runs of each search.
  double t0 = ThreadCpuMs();
  for (int k = 0; k < 3; ++k) full.Full(snap);
  const double fullMs = (ThreadCpuMs() - t0) / 3;
  const int fullSats = full.Searched();
  t0 = ThreadCpuMs();
  for (int k = 0; k < 3; ++k) spot.Spot(snap);
  const double spotMs = (ThreadCpuMs() - t0) / 3;
  const int spotSats = spot.Searched();
  // The reference over a full 512-bin window (what both searches give their first satellites).
  const std::vector<Cf> x = Unpack2Bit(snap.raw);
  Transform tr;
  const TQkSatAiding& a0 = snap.request->aiding.entries[0];
  t0 = ThreadCpuMs();
  const RefResult r = ReferenceSearch(x, a0, a0.doppler - kL1PerPpm * snap.ppm, snap.request->wipeOffBits, 512, tr);
  const double refMs = ThreadCpuMs() - t0;
  const TSkySatTruth& t = snap.truth.sat[snap.order[0]];
  std::printf("reference (%s), PRN %d: code %.3f (truth %.3f), Doppler %.2f (truth %.2f)\n", Transform::Name(),
              a0.svid, r.code * 1023.0 / 1024.0, EpochChips(t), r.doppler, t.doppler);
  std::printf("CPU per searched satellite: full %.1f ms (%d satellites, %.3f ms per ms of signal), spot %.1f ms (%d "
              "satellites, %.3f ms per ms), reference %.1f ms per satellite (512 bins)\n",
              fullMs / fullSats, fullSats, fullMs / kMs, spotMs / spotSats, spotSats, spotMs / kMs, refMs);
  std::printf("ratios: full / spot = %.2f, reference / full = %.2f, reference / spot = %.2f (per satellite)\n",
              (fullMs / fullSats) / (spotMs / spotSats), refMs / (fullMs / fullSats), refMs / (spotMs / spotSats));
  // The full search with the transforms and kernels one sample at a time (the scalar code)
  // beside their vector paths, alternated in this run; scaled to 32 satellites.
  // The vector paths at the x86-64 baseline (SSE2) and with the wide (AVX2) paths where the
  // processor has them, in the same alternation.
  double oneLane = 0, baseline = 0, vector = 0;
  for (int k = 0; k < 3; ++k) {
    QkDspVectorSelect(0);
    t0 = ThreadCpuMs();
    full.Full(snap);
    oneLane += ThreadCpuMs() - t0;
    QkDspVectorSelect(1);
    QkDspWideSelect(0);
    t0 = ThreadCpuMs();
    full.Full(snap);
    baseline += ThreadCpuMs() - t0;
    QkDspWideSelect(1);
    t0 = ThreadCpuMs();
    full.Full(snap);
    vector += ThreadCpuMs() - t0;
  }
  const double per32 = 32.0 / (3.0 * fullSats);
  std::printf("CFIX, 32 satellites on the %d-ms snap: scalar %.3f, sse2 %.3f, new %.3f of the snap (CPU; target 0.5), "
              "new/scalar %.2f, new/sse2 %.2f, wide paths %s\n",
              kMs, oneLane * per32 / kMs, baseline * per32 / kMs, vector * per32 / kMs, vector / oneLane,
              vector / baseline, QkDspWideActive() ? "active" : "not available");
}

void BM_CFix(benchmark::State& state) {
  Search s;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuMs();
    benchmark::DoNotOptimize(s.Full(*gSnap));
    cpu += ThreadCpuMs() - t0;
  }
  state.counters["cpu_ms_per_sat"] = cpu / static_cast<double>(state.iterations()) / s.Searched();
  state.counters["cpu_ms_per_signal_ms"] = cpu / static_cast<double>(state.iterations()) / kMs;
}
BENCHMARK(BM_CFix)->Unit(benchmark::kMillisecond);

void BM_SpotCFix(benchmark::State& state) {
  Search s;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuMs();
    benchmark::DoNotOptimize(s.Spot(*gSnap));
    cpu += ThreadCpuMs() - t0;
  }
  state.counters["cpu_ms_per_sat"] = cpu / static_cast<double>(state.iterations()) / s.Searched();
  state.counters["cpu_ms_per_signal_ms"] = cpu / static_cast<double>(state.iterations()) / kMs;
}
BENCHMARK(BM_SpotCFix)->Unit(benchmark::kMillisecond);

void BM_FloatReferenceOneSatellite(benchmark::State& state) {
  const std::vector<Cf> x = Unpack2Bit(gSnap->raw);
  Transform tr;
  const TQkSatAiding& a = gSnap->request->aiding.entries[0];
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ReferenceSearch(x, a, a.doppler - kL1PerPpm * gSnap->ppm, gSnap->request->wipeOffBits, 512, tr));
}
BENCHMARK(BM_FloatReferenceOneSatellite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
      gScenario = argv[++i];
    } else if (std::strcmp(argv[i], "--cn0") == 0 && i + 1 < argc) {
      gCn0 = std::atof(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  Report();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
