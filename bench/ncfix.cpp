// The plain non-coherent FFT acquisition (NCFIX_Mngr) on a 256-ms 2-bit snap of the simulated
// sky, beside a plain float reference in the same run:
//  - a report per satellite of the scenario: true and measured code phase, Doppler and SNR;
//  - CPU time of NCFIX_Mngr (7 satellites, 16 bins) and of the reference, their ratio, and CPU
//    ms per ms of snap (the search's 1-ms yields between chunks are sleeps, not CPU time);
//  - a detection-rate table against C/N0 for both, and the C/N0 each needs for 90 %.
// The reference: per satellite, 62.5-Hz bin and 16-ms row, the carrier wiped off in single
// precision and the 16 ms summed coherently, then a 1024-point correlation with the code
// (FFTW single precision when built with it, else a plain float DFT), magnitudes summed over the
// rows.
// Run: build-bench/bench/bench_ncfix --scenario data/scenarios/open-sky.xml [--no-rates]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "acquisition/ncfix_manager.h"
#include "dsp/fft.h"
#include "float_reference.h"
#include "sim/sky/ca_code.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_format.h"
#include "dsp/nc_thresholds.h"

namespace {

constexpr int kMs = 256;
constexpr int kSats = 7;
constexpr double kL1PerPpm = 1575.42;
using benchref::Cf;
using benchref::Transform;
using benchref::ThreadCpuMs;
using benchref::Unpack2Bit;

std::string gScenario = std::string(SORVANE_SOURCE_DIR) + "/data/scenarios/open-sky.xml";

// ---- the float reference -----------------------------------------------------------------

struct RefResult {
  float snr = 0;  // dB, peak over the off-peak mean of its bin
  int code = 0;   // sample of the code epoch
  float doppler = 0;
};

// Searches one satellite: 16 bins of 62.5 Hz centred on doppler, 1024 code phases.
RefResult ReferenceSearch(const std::vector<Cf>& x, int prn, double doppler, Transform& t) {
  u8 chips[1023];
  SkyCaCodeGenerate(prn, chips);
  std::vector<Cf> code(1024), spectrum(1024), sum(1024), prod(1024), corr(1024);
  for (int n = 0; n < 1024; ++n) code[n] = chips[(n * 1023) / 1024] ? -1.0f : 1.0f;
  t.Run(code.data(), spectrum.data(), false);
  for (auto& c : spectrum) c = std::conj(c);
  std::vector<float> acc(16 * 1024, 0.0f);
  const int rows = static_cast<int>(x.size() / (16 * 1024));
  for (int b = 0; b < 16; ++b) {
    const double f = doppler + 62.5 * (b - 8);
    const Cf step = std::polar(1.0f, static_cast<float>(-2.0 * M_PI * f / 1.024e6));
    for (int r = 0; r < rows; ++r) {
      Cf ph = std::polar(1.0f, static_cast<float>(-2.0 * M_PI * f * (r * 16 * 1024) / 1.024e6));
      std::fill(sum.begin(), sum.end(), Cf(0));
      const Cf* s = x.data() + static_cast<size_t>(r) * 16 * 1024;
      for (int m = 0; m < 16; ++m)
        for (int n = 0; n < 1024; ++n) {
          sum[n] += s[m * 1024 + n] * ph;
          ph *= step;
        }
      t.Run(sum.data(), prod.data(), false);
      for (int k = 0; k < 1024; ++k) prod[k] *= spectrum[k];
      t.Run(prod.data(), corr.data(), true);
      for (int k = 0; k < 1024; ++k) acc[b * 1024 + k] += std::abs(corr[k]);
    }
  }
  RefResult best;
  float peak = -1;
  int bestBin = 0;
  for (int i = 0; i < 16 * 1024; ++i)
    if (acc[i] > peak) {
      peak = acc[i];
      bestBin = i / 1024;
      best.code = i % 1024;
    }
  double noise = 0;
  int cells = 0;
  for (int k = 0; k < 1024; ++k) {
    const int d = std::abs(k - best.code);
    if (std::min(d, 1024 - d) > 10) {
      noise += acc[bestBin * 1024 + k];
      ++cells;
    }
  }
  best.snr = static_cast<float>(20.0 * std::log10(peak / (noise / cells)));
  best.doppler = static_cast<float>(doppler + 62.5 * (bestBin - 8));
  return best;
}

// ---- snaps and calls -----------------------------------------------------------------------

struct Snap {
  std::vector<u8> raw;
  TSkyTruth truth{};
  std::vector<int> order;  // visible satellites by elevation, indices into truth.sat
  double ppm = 0;
};

std::vector<u8> Render(TSky* sky, int ms) {
  std::vector<float> iq(2 * static_cast<size_t>(ms) * 1024);
  SkyRender(sky, 0, static_cast<u32>(ms) * 1024, iq.data());
  std::vector<u8> raw(static_cast<size_t>(ms) * 512);
  SkyFormatWrite(ESkyFormat2Bit, iq.data(), static_cast<u32>(ms) * 1024, kSky2BitThreshold, raw.data());
  return raw;
}

bool MakeSnap(TSky* sky, Snap* s) {
  if (SkyTruthAt(sky, 0.0, &s->truth) != 0) return false;
  s->ppm = SkyScenarioOf(sky)->tcxoPpm;
  for (int i = 0; i < s->truth.count; ++i)
    if (s->truth.sat[i].visible) s->order.push_back(i);
  std::sort(s->order.begin(), s->order.end(),
            [s](int a, int b) { return s->truth.sat[a].elevation > s->truth.sat[b].elevation; });
  s->raw = Render(sky, kMs);
  return true;
}

double EpochChips(const TSkySatTruth& t) { return std::fmod(1023.0 - t.codePhase, 1023.0); }

struct Ncfix {
  TQkSnapRequest request{};
  TQkNcfixThresholds thresholds = QkNcfixThresholdsDefault();
  std::vector<u8> pad = std::vector<u8>(NCFIX_MemSize(&thresholds));
  TQkSatMeasurement results[10]{};
  u16 count = 0;
  Ncfix(const Snap& s, int sats) {
    request.snapLength = kMs;
    request.requestedLength = kMs;
    request.sampleFormat = 2;
    request.tcxoDrift = static_cast<float>(s.ppm);
    for (int i = 0; i < sats && i < static_cast<int>(s.order.size()); ++i) {
      const TSkySatTruth& t = s.truth.sat[s.order[i]];
      TQkSatAiding& a = request.aiding.entries[request.aiding.count++];
      a.svid = static_cast<s8>(t.prn);
      a.doppler = static_cast<float>(t.doppler + kL1PerPpm * s.ppm);
    }
  }
  int Run(const std::vector<u8>& raw) {
    TQkSnapRequest r = request;  // the manager writes the lengths back
    u8 state = 0, abort = 0;
    float offset = 0;
    return NCFIX_Mngr(0, &r, raw.data(), pad.data(), static_cast<u32>(pad.size()), &thresholds, &count, results,
                      &state, &offset, 0, 1, &abort);
  }
};

Snap* gSnap = nullptr;

void Report() {
  TSky* sky = nullptr;
  TSkyError error{};
  if (SkyOpen(gScenario.c_str(), &sky, &error) < 0) {
    std::fprintf(stderr, "bench_ncfix: %s\n", error.text);
    std::exit(1);
  }
  static Snap snap;
  MakeSnap(sky, &snap);
  gSnap = &snap;
  Ncfix n(snap, 10);
  n.Run(snap.raw);
  std::printf("scenario %s: %d ms 2-bit snap, TCXO %.3f ppm, %d aided satellites\n", gScenario.c_str(), kMs, snap.ppm,
              n.request.aiding.count);
  std::printf("PRN  C/N0 | code true  measured |  Doppler true  measured |  SNR dB status\n");
  for (int i = 0; i < n.request.aiding.count; ++i) {
    const TSkySatTruth& t = snap.truth.sat[snap.order[i]];
    const TQkSatMeasurement* m = nullptr;
    for (int k = 0; k < n.count; ++k)
      if (n.results[k].svid == t.prn) m = &n.results[k];
    if (m)
      std::printf("%3d  %4.1f | %9.3f %9.3f | %12.1f %9.1f | %7.2f %d\n", t.prn, t.cn0, EpochChips(t), m->codePhase,
                  t.doppler, m->doppler, m->snr, m->status);
    else
      std::printf("%3d  %4.1f | %9.3f %9s | %12.1f %9s |   not found\n", t.prn, t.cn0, EpochChips(t), "-", t.doppler,
                  "-");
  }
  // Side by side, one thread: CPU time per snap of both, 3 runs each.
  Ncfix seven(snap, kSats);
  const std::vector<Cf> x = Unpack2Bit(snap.raw);
  Transform tr;
  double t0 = ThreadCpuMs();
  for (int k = 0; k < 3; ++k) seven.Run(snap.raw);
  const double fixedMs = (ThreadCpuMs() - t0) / 3;
  t0 = ThreadCpuMs();
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < seven.request.aiding.count; ++i)
      ReferenceSearch(x, seven.request.aiding.entries[i].svid, seven.request.aiding.entries[i].doppler - kL1PerPpm * snap.ppm, tr);
  const double refMs = (ThreadCpuMs() - t0) / 3;
  std::printf("CPU per snap (%d satellites, 16 bins): NCFIX_Mngr %.1f ms (%.3f ms per ms of snap), reference (%s) "
              "%.1f ms; reference / NCFIX = %.2f\n",
              seven.request.aiding.count, fixedMs, fixedMs / kMs, Transform::Name(), refMs, refMs / fixedMs);
  // The inverse transform of the search: the float platform transform against the radix-4
  // one, alternated in one run so that the load of the machine weighs on both alike.
  QkFftPlatformInit();
  double radix4Ms = 0, platformMs = 0;
  for (int k = 0; k < 3; ++k) {
    QkFftPlatformSelect(0);
    t0 = ThreadCpuMs();
    seven.Run(snap.raw);
    radix4Ms += ThreadCpuMs() - t0;
    QkFftPlatformSelect(1);
    t0 = ThreadCpuMs();
    seven.Run(snap.raw);
    platformMs += ThreadCpuMs() - t0;
  }
  std::printf("NCFIX_Mngr per snap, radix-4 inverse transform %.1f ms (%.3f of the snap), float platform "
              "transform %.1f ms (%.3f of the snap): platform / radix-4 = %.2f\n",
              radix4Ms / 3, radix4Ms / 3 / kMs, platformMs / 3, platformMs / 3 / kMs, platformMs / radix4Ms);
  SkyDestroy(&sky);
}

// C/N0 at which the rate first reaches 90 %, interpolated linearly; NAN when never.
double At90(const std::vector<double>& cn0, const std::vector<double>& rate) {
  for (size_t i = 0; i < cn0.size(); ++i)
    if (rate[i] >= 0.9) {
      if (i == 0) return cn0[0];
      return cn0[i - 1] + (0.9 - rate[i - 1]) / (rate[i] - rate[i - 1]) * (cn0[i] - cn0[i - 1]);
    }
  return NAN;
}

void DetectionRates() {
  const std::vector<double> levels = {25, 27, 29, 31, 33, 35, 37, 40};
  constexpr int kTrials = 20;
  TSkyScenario base{};
  TSkyError error{};
  if (SkyScenarioRead(gScenario.c_str(), &base, &error) < 0) return;
  const int prn = gSnap->truth.sat[gSnap->order[0]].prn;
  const float low = NC_Threshold4NCFIX(kMs);
  Transform tr;
  std::vector<double> rateFixed, rateRef;
  std::printf("detection rate, PRN %d alone, %d trials per level (code within 1 chip, Doppler within 62.5 Hz)\n",
              prn, kTrials);
  std::printf("C/N0 dB-Hz | NCFIX_Mngr | reference\n");
  for (const double cn0 : levels) {
    int hitFixed = 0, hitRef = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      TSkyScenario s = base;
      for (int p = 1; p <= 32; ++p) s.exclude[p] = p != prn;
      s.cn0[prn] = cn0;
      s.noise = true;
      s.seed = 1000 + static_cast<u64>(trial) * 77 + static_cast<u64>(cn0);
      TSky* sky = nullptr;
      if (SkyCreate(&s, &sky, &error) < 0) return;
      Snap snap;
      MakeSnap(sky, &snap);
      SkyDestroy(&sky);
      if (snap.order.empty()) continue;
      const TSkySatTruth& t = snap.truth.sat[snap.order[0]];
      const auto good = [&t](double code, double doppler) {
        double d = std::fmod(code - EpochChips(t) + 1023.0 * 2, 1023.0);
        d = std::min(d, 1023.0 - d);
        return d <= 1.0 && std::fabs(doppler - t.doppler) <= 62.5;
      };
      Ncfix n(snap, 1);
      n.Run(snap.raw);
      if (n.count > 0 && good(n.results[0].codePhase, n.results[0].doppler)) ++hitFixed;
      const RefResult r = ReferenceSearch(Unpack2Bit(snap.raw), prn, t.doppler, tr);
      if (r.snr > low && good(r.code * 1023.0 / 1024.0, r.doppler)) ++hitRef;
    }
    rateFixed.push_back(hitFixed / static_cast<double>(kTrials));
    rateRef.push_back(hitRef / static_cast<double>(kTrials));
    std::printf("%10.1f | %9.0f%% | %8.0f%%\n", cn0, 100 * rateFixed.back(), 100 * rateRef.back());
  }
  const double a = At90(levels, rateFixed), b = At90(levels, rateRef);
  std::printf("90 %% detection: NCFIX_Mngr at %.1f dB-Hz, reference at %.1f dB-Hz: fixed-point loss %.1f dB "
              "(target: within 1 dB)\n",
              a, b, a - b);
}

void BM_NcfixManager(benchmark::State& state) {
  Ncfix n(*gSnap, kSats);
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuMs();
    benchmark::DoNotOptimize(n.Run(gSnap->raw));
    cpu += ThreadCpuMs() - t0;
  }
  state.counters["cpu_ms_per_snap_ms"] = cpu / static_cast<double>(state.iterations()) / kMs;
}
BENCHMARK(BM_NcfixManager)->Unit(benchmark::kMillisecond);

void BM_FloatReference(benchmark::State& state) {
  Ncfix n(*gSnap, kSats);
  Transform tr;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuMs();
    const std::vector<Cf> x = Unpack2Bit(gSnap->raw);
    for (int i = 0; i < n.request.aiding.count; ++i)
      benchmark::DoNotOptimize(ReferenceSearch(x, n.request.aiding.entries[i].svid,
                                               n.request.aiding.entries[i].doppler - kL1PerPpm * gSnap->ppm, tr));
    cpu += ThreadCpuMs() - t0;
  }
  state.counters["cpu_ms_per_snap_ms"] = cpu / static_cast<double>(state.iterations()) / kMs;
}
BENCHMARK(BM_FloatReference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool rates = true;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
      gScenario = argv[++i];
    } else if (std::strcmp(argv[i], "--no-rates") == 0) {
      rates = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  Report();
  if (rates) DetectionRates();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
