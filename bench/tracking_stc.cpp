// The non-coherent tracking detector (STC_NC) on correlation snaps of the simulated sky taken
// through the hardware, beside a plain float per-gate DFT reference in the same run:
//  - CPU time of STC_NC per satellite per second of snap (15 gates, 2-ms rows, 4096 ms, weak
//    satellites that integrate the whole snap), against real time and against the reference;
//  - SpCompressRawDecimate (factor 2, 8-bit strips): samples per second;
//  - a detection-rate table against C/N0 for 1024-ms snaps, both detectors, and the C/N0 each
//    needs for 90 %.
// The reference: per satellite and gate, each 20-ms block of 10 rows transformed by a float DFT
// at the same 16 Doppler offsets, powers summed; the peak against the noise row's power.
// Run: build-bench/bench/bench_tracking_stc [--no-rates]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/gps_constants.h"
#include "dsp/math_fixed_complex.h"
#include "dsp/nc_thresholds.h"
#include "engine/engine_defaults.h"
#include "bench_sky.h"
#include "float_reference.h"
#include "records/sat_measurement.h"
#include "records/sp_thresholds.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "support/chip_snap.h"
#include "support/range_gate_snap.h"
#include "tracking/compress_raw.h"
#include "tracking/range_gate.h"
#include "tracking/stc_nc.h"

namespace {

using benchref::ThreadCpuMs;
using Cf = std::complex<float>;

using benchsky::MakeSky;

// PRNs above the horizon at the scenario start, highest first.
std::vector<int> Visible() {
  std::vector<int> out;
  TSky* sky = MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
  if (sky == nullptr) return out;
  TSkyTruth t{};
  // Elevations are stored negated so that the ascending sort puts the highest satellite first;
  // equal ones follow by PRN.
  std::vector<std::pair<double, int>> v;
  if (SkyTruthAt(sky, 0.0, &t) == 0) {
    for (int i = 0; i < t.count; ++i)
      if (t.sat[i].visible && t.sat[i].elevation > 0.1) v.push_back({-t.sat[i].elevation, t.sat[i].prn});
  }
  SkyDestroy(&sky);
  std::sort(v.begin(), v.end());
  for (auto& e : v) out.push_back(e.second);
  return out;
}

// A capture of the given satellites at one C/N0 (windows following their Doppler).
rgsnap::TCapture Take(const std::vector<int>& prns, double cn0, int seed, u32 ms) {
  std::vector<std::pair<int, double>> sats;
  rgsnap::TSnapPlan plan;
  plan.ms = ms;
  for (size_t k = 0; k < prns.size(); ++k) {
    sats.push_back({prns[k], cn0});
    rgsnap::TChannelPlan c;
    c.prn = prns[k];
    // Seed and index spread the offsets so that the peaks do not all fall on the same gate and
    // Doppler: seed 3 gives its first satellite 3.61 and 9. The ranges are 2.5 to 4.35 and -60 to
    // 55.
    c.windowOffset = 2.5 + 0.37 * static_cast<double>((seed + k) % 6);
    c.dopplerOffset = -60.0 + 23.0 * static_cast<double>((seed + 2 * k) % 6);
    c.follow = true;
    plan.channels.push_back(c);
  }
  // A default channel closes the plan. It must stay last, because Reference takes its noise from
  // the last detector channel.
  plan.channels.push_back({});
  rgsnap::RangeGateSky sky(MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed)));
  if (!sky.ok()) return {};
  return sky.Capture(plan);
}

// Only the first count entries of results are filled in by a run.
struct TStcRun {
  u16 count = 0, usedMs = 0;
  TQkSatMeasurement results[33]{};
};

TStcRun RunStc(rgsnap::TCapture& cap) {
  // The work area is allocated on the first call and shared by later ones, which keeps allocation
  // out of nearly all the timing; two threads must not run this at once.
  static std::vector<u8> pad(STCNC_MemSize());
  TQkSpThresholds t{};
  QkDefaultsThresholds(&t);
  TStcRun r;
  const TQkSnapRequest& q = cap.request;
  // sampleRate is a packed field: its low byte is the number of gates, and the part above it is
  // passed on separately.
  STC_NC(q.sampleRate & 0xFF, &r.count, r.results, cap.request.channels, q.detectorChannelCount,
         q.channelCount, cap.data.data(), static_cast<int>(q.snapLength), 0, 1, q.sampleRate >> 8, pad.data(),
         static_cast<u32>(pad.size()), &t.ncfix, cap.snapTime, 0, 0, &r.usedMs);
  return r;
}

// ---- the float reference -----------------------------------------------------------------

struct TRefResult {
  // Set only for a peak that is off the edge gates and above the threshold; gate and snr are
  // filled in either way.
  bool found = false;
  int gate = 0;
  float snr = 0;
};

// One satellite: 20-ms blocks aligned on its bit edge, 16 offsets of 31.25 Hz, every gate.
TRefResult Reference(const rgsnap::TCapture& cap, int index, int snapBitOffset) {
  const TQkSnapRequest& q = cap.request;
  // The channel count includes the noise channel, which is the last record.
  const u32 gates = q.sampleRate & 0xFF, channels = q.detectorChannelCount;
  const int ms = static_cast<int>(q.snapLength);
  const TQkRangeGateLayout l = QkRangeGateLayout(gates, channels, channels);
  const TQkSnapChannel& rec = q.channels[index];
  const TQkSnapChannel& noiseRec = q.channels[channels - 1];
  // Filled on the first call and then reused. With 2-ms rows, bin k stands for k * 31.25 Hz, and
  // the upper bins are negative offsets: k = 15 is -31.25 Hz.
  static Cf twiddle[16][10];
  static bool ready = false;
  if (!ready) {
    for (int k = 0; k < 16; ++k)
      for (int n = 0; n < 10; ++n) twiddle[k][n] = std::polar(1.0f, static_cast<float>(-2.0 * M_PI * k * n / 16));
    ready = true;
  }
  double noise = 0;
  const int rows = ms / 2;
  for (int r = 0; r < rows; ++r)
    for (u32 g = 0; g < l.noiseGates; ++g) {
      const TQkComplexS8 v = QkRangeGateValue(cap.data.data() + static_cast<size_t>(r) * l.rowStride,
                                              QkRangeGateNoiseSlot(l, g));
      noise += v.I * v.I + v.Q * v.Q;
    }
  // Mean noise power, brought to the satellite's scale. The exponents scale amplitudes by powers
  // of two, so a difference of 1 changes the power by 4.
  noise = noise / (rows * l.noiseGates) * std::ldexp(1.0, 2 * (rec.exponent1 - noiseRec.exponent1));
  // Milliseconds from the snap's start to a bit edge. One wrap is enough while the sum lies
  // between -20 and 40: an edge offset of 15 and a snap offset of 12 give 27, hence 7, and the
  // blocks start at row 3.
  int t = rec.bitEdgeOffset + snapBitOffset;
  if (t < 0) t += 20;
  if (t > 20) t -= 20;
  const int start = static_cast<int>((t + 0.5) / 2);
  // One block is given up to make room for the start offset of up to 10 rows. For 1024 ms, 50
  // blocks from row 10 end at row 509 of 512.
  const int blocks = ms / 20 - 1;
  // Summed powers, 16 Doppler bins after one another for each gate.
  std::vector<float> acc(gates * 16, 0.0f);
  for (u32 g = 0; g < gates; ++g) {
    for (int b = 0; b < blocks; ++b) {
      Cf x[10];
      for (int n = 0; n < 10; ++n) {
        const TQkComplexS8 v = QkRangeGateValue(
            cap.data.data() + static_cast<size_t>(start + b * 10 + n) * l.rowStride, QkRangeGateSlot(l, index, g));
        x[n] = Cf(v.I, v.Q);
      }
      for (int k = 0; k < 16; ++k) {
        Cf s = 0;
        for (int n = 0; n < 10; ++n) s += x[n] * twiddle[k][n];
        // Samples add coherently within a bit and only powers add across bits, so the sign of the
        // data bits cancels nothing.
        acc[g * 16 + k] += std::norm(s);
      }
    }
  }
  const auto peak = std::max_element(acc.begin(), acc.end());
  TRefResult r;
  // Dividing by the 16 bins recovers the gate: index 115 is gate 7, bin 3.
  r.gate = static_cast<int>((peak - acc.begin()) / 16);
  // Ten noise samples sum to ten times the noise power per block, so a bin holding noise alone
  // averages a ratio of 1, or 0 dB.
  r.snr = static_cast<float>(10.0 * std::log10(*peak / (noise * 10.0 * blocks)));
  // A maximum on the first or last gate may be the flank of a peak outside the window, so it does
  // not count. The threshold is taken for the time really summed, 1000 ms for 50 blocks.
  r.found = r.gate > 0 && r.gate < static_cast<int>(gates) - 1 && r.snr > NC_Threshold((blocks) * 20);
  return r;
}

// Milliseconds to the next 20-ms boundary, from 1 to 20: a snap 33 ms into the second gives 7.
// Exactly on a boundary it gives 20, which Reference accepts.
int SnapBitOffset(const TQkAgpsTime& t) { return 20 - static_cast<int>((t.nanoseconds / 1000000u) % 20u); }

// ---- reports --------------------------------------------------------------------------------

void CpuReport(const std::vector<int>& prns) {
  // At most the twelve highest satellites, fewer if fewer are up.
  std::vector<int> sats(prns.begin(), prns.begin() + std::min<size_t>(prns.size(), 12));
  rgsnap::TCapture cap = Take(sats, 18.0, 3, 4096);
  if (cap.rc != 0) {
    std::printf("capture failed\n");
    return;
  }
  constexpr int kRuns = 5;
  double t0 = ThreadCpuMs();
  u16 used = 0;
  for (int i = 0; i < kRuns; ++i) used = RunStc(cap).usedMs;
  const double stcMs = (ThreadCpuMs() - t0) / kRuns;
  t0 = ThreadCpuMs();
  // One run covers every satellite, as one STC_NC call does, so the two times compare directly.
  for (int i = 0; i < kRuns; ++i)
    for (size_t s = 0; s < sats.size(); ++s) benchmark::DoNotOptimize(Reference(cap, static_cast<int>(s), SnapBitOffset(cap.snapTime)));
  const double refMs = (ThreadCpuMs() - t0) / kRuns;
  // Milliseconds of CPU per satellite and second of signal. Dividing by 10 turns this into percent
  // of a core: 0.5 ms per 1000 ms is 0.05 %.
  const double perSatSecond = stcMs / (sats.size() * 4.096);
  std::printf("STC_NC, 15 gates, 2-ms rows, 4096 ms, %zu satellites at 18 dB-Hz (usedMs %u)\n", sats.size(), used);
  std::printf("  STC_NC       %8.2f ms CPU per call, %.3f ms per satellite per s of snap = %.4f %% of one core\n",
              stcMs, perSatSecond, perSatSecond / 10.0);
  std::printf("  float DFT    %8.2f ms CPU per call; reference / STC_NC = %.2f\n", refMs, refMs / stcMs);
}

void DecimateReport() {
  constexpr int kSamples = 1 << 20;
  std::vector<TQkComplexS8> in(kSamples), out(kSamples / 2);
  // The casts wrap the products into 8 bits, which gives a repeatable input covering the full
  // range.
  for (int i = 0; i < kSamples; ++i) in[i] = {static_cast<s8>(i * 7), static_cast<s8>(i * 13)};
  const TQkFixedComplex unit{128, 0};
  constexpr int kRuns = 10;
  const double t0 = ThreadCpuMs();
  for (int r = 0; r < kRuns; ++r)
    SpCompressRawDecimate(out.data(), in.data(), kSamples, &unit, 2, QkMathFixedComplexS8Get,
                          QkMathFixedComplexS8Set, 2, 2, 7);
  const double ms = (ThreadCpuMs() - t0) / kRuns;
  // Samples per ms divided by 1000 are millions per second: 1048576 samples in 2 ms make 524.3.
  std::printf("SpCompressRawDecimate, factor 2, 8-bit: %.1f M input samples per s of CPU\n", kSamples / ms / 1e3);
}

void DetectionRates(const std::vector<int>& prns) {
  std::vector<int> sats(prns.begin(), prns.begin() + std::min<size_t>(prns.size(), 6));
  constexpr int kSeeds = 10;
  std::printf("Detection rate, 1024-ms snaps, %zu satellites x %d seeds per level (right: within 0.5 chip)\n",
              sats.size(), kSeeds);
  std::printf("  C/N0   STC_NC  float DFT\n");
  std::vector<std::pair<double, double>> stcRate, refRate;
  for (double cn0 = 12.0; cn0 <= 28.0; cn0 += 2.0) {
    int hits = 0, refHits = 0, trials = 0;
    for (int seed = 1; seed <= kSeeds; ++seed) {
      // The seeds are the same at each level, so the window and Doppler offsets repeat and the
      // levels differ in C/N0.
      rgsnap::TCapture cap = Take(sats, cn0, 1000 + seed, 1024);
      // A failed capture adds no trials, so it does not lower the rates.
      if (cap.rc != 0) continue;
      const TStcRun r = RunStc(cap);
      for (size_t s = 0; s < sats.size(); ++s) {
        ++trials;
        for (int i = 0; i < r.count; ++i) {
          // A hit needs the right satellite, a status other than not found, and a code phase close
          // to the simulated truth.
          if (r.results[i].svid == sats[s] && r.results[i].status != kQkMeasNotFound &&
              std::fabs(chipsnap::CodeDifference(r.results[i].codePhase, cap.truth[s].codePhase)) < 0.5) {
            ++hits;
          }
        }
        const TRefResult ref = Reference(cap, static_cast<int>(s), SnapBitOffset(cap.snapTime));
        const double window = cap.request.channels[s].codePhase;
        // The window's code phase belongs to gate 14 and the gates are half a chip apart, so gate
        // 10 lies 2 chips below it.
        const double refCode = window - (14 - ref.gate) * 0.5;
        if (ref.found && std::fabs(chipsnap::CodeDifference(refCode, cap.truth[s].codePhase)) < 1.0) ++refHits;
      }
    }
    const double a = trials > 0 ? 100.0 * hits / trials : 0.0, b = trials > 0 ? 100.0 * refHits / trials : 0.0;
    stcRate.push_back({cn0, a});
    refRate.push_back({cn0, b});
    std::printf("  %4.0f   %5.1f %%  %5.1f %%\n", cn0, a, b);
  }
  // Finds the first step where the rate climbs through 90 % and interpolates linearly: 80 % at 18
  // dB-Hz and 95 % at 20 give 19.3.
  const auto level = [](const std::vector<std::pair<double, double>>& v) {
    for (size_t i = 1; i < v.size(); ++i) {
      if (v[i].second >= 90.0 && v[i - 1].second < 90.0) {
        return v[i - 1].first + (90.0 - v[i - 1].second) / (v[i].second - v[i - 1].second) * (v[i].first - v[i - 1].first);
      }
    }
    // Without a crossing, the curve either starts at 90 % or above, and the lowest level is
    // returned, or never gets there, and the result is NAN.
    return v.empty() || v.front().second < 90.0 ? NAN : v.front().first;
  };
  std::printf("  90 %% detection: STC_NC at %.1f dB-Hz, float DFT at %.1f dB-Hz\n", level(stcRate), level(refRate));
}

void BM_StcNc(benchmark::State& state) {
  static std::vector<int> prns = Visible();
  // Static, because the library may call this function several times while it settles the
  // iteration count; the costly capture is then taken once.
  static rgsnap::TCapture cap = Take(std::vector<int>(prns.begin(), prns.begin() + std::min<size_t>(prns.size(), 8)), 18.0, 5, 4096);
  for (auto _ : state) benchmark::DoNotOptimize(RunStc(cap).count);
}
BENCHMARK(BM_StcNc)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool rates = true;
  std::vector<char*> rest;
  // Takes out the bench's own switch before the library parses the rest; starting at 0 keeps the
  // program name in front, where Initialize expects it.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-rates") == 0) {
      rates = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  const std::vector<int> prns = Visible();
  // The reports print before the registered benchmarks and do not depend on the library's filter
  // options.
  CpuReport(prns);
  DecimateReport();
  if (rates) DetectionRates(prns);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
