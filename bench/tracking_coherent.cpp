// The coherent tracking detector (STC_C) and the very-weak-signal search (SpMinus160) on
// correlation snaps of the simulated sky taken through the hardware, measured side by side in
// one run:
//  - CPU time of STC_C per satellite of a 1200-ms snap (15 gates, 2-ms rows, six satellites), and
//    of SpMinus160 per call (n = 10) over six satellites' spectra, each against the snap's
//    real-time budget, and SpMinus160 against a plain nested-loop reference of its window sums;
//  - detection rates against C/N0: STC_C alone (one satellite, 1200 ms) and SpMinus160 with six
//    satellites below STC_C's threshold, and the level each needs for 90 %.
// Run: build-bench/bench/bench_tracking_coherent [--no-rates]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_defaults.h"
#include "bench_sky.h"
#include "float_reference.h"
#include "records/coherent_matrix_set.h"
#include "records/sat_measurement.h"
#include "records/sp_thresholds.h"
#include "sim/sky/coherent_aiding.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "support/chip_snap.h"
#include "support/range_gate_snap.h"
#include "tracking/minus160.h"
#include "tracking/stc_c.h"

namespace {

using benchref::ThreadCpuMs;

// 1200 ms is 600 rows of 2 ms, or 60 data bits of 20 ms, the number Take writes into the records.
constexpr u32 kSnapMs = 1200;

using benchsky::MakeSky;

// A satellite and the unit vector towards it; the third component is the sine of the elevation.
struct TVisible {
  int prn;
  float los[3];
};

// Satellites above the horizon at the scenario start, highest first, with their lines of sight.
std::vector<TVisible> Visible() {
  std::vector<TVisible> out;
  TSky* sky = MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
  // An empty list makes main stop with its message before a snap is taken.
  if (sky == nullptr) return out;
  TSkyTruth t{};
  SkyTruthAt(sky, 0.0, &t);
  std::vector<TSkySatTruth> v;
  for (int i = 0; i < t.count; ++i)
    if (t.sat[i].visible) v.push_back(t.sat[i]);
  // Highest first, so callers that take the first n entries get the n highest satellites.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.elevation > b.elevation; });
  for (const TSkySatTruth& s : v) {
    out.push_back({s.prn,
                   {static_cast<float>(std::cos(s.elevation) * std::cos(s.azimuth)),
                    static_cast<float>(std::cos(s.elevation) * std::sin(s.azimuth)),
                    static_cast<float>(std::sin(s.elevation))}});
  }
  SkyDestroy(&sky);
  return out;
}

// A capture kept together with the simulated receiver that took it.
struct TSnap {
  std::unique_ptr<rgsnap::RangeGateSky> rg;
  rgsnap::TCapture cap;
};

// n satellites at cn0, their windows on the truth, the sky's bits in the records.
TSnap Take(const std::vector<TVisible>& vis, int n, double cn0, int seed) {
  // vis must hold at least n entries. Channel k, truth k and vis[k] are the same satellite, and
  // the line-of-sight tables built by the callers rely on that order.
  TSnap s;
  std::vector<std::pair<int, double>> sats;
  rgsnap::TSnapPlan plan;
  plan.gates = 15;
  plan.rowMs = 2;
  plan.ms = kSnapMs;
  for (int k = 0; k < n; ++k) {
    sats.push_back({vis[k].prn, cn0});
    rgsnap::TChannelPlan c;
    c.prn = vis[k].prn;
    c.windowOffset = 3.5;
    c.follow = true;
    plan.channels.push_back(c);
  }
  TSky* sky = MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed));
  s.rg = std::make_unique<rgsnap::RangeGateSky>(sky);
  // The seed goes into the scenario and also sets the capture's second argument, 90 for seed 3, so
  // trials with different seeds differ in both.
  s.cap = s.rg->Capture(plan, 30u * static_cast<u32>(seed));
  for (int k = 0; k < n; ++k) {
    TQkSnapChannel& r = s.cap.request.channels[k];
    const rgsnap::TChannelTruth& t = s.cap.truth[static_cast<size_t>(k)];
    u8 raw[64] = {};
    SkyWipeOffBits(sky, t.prn, SkyTimeAdd(t.edgeTime, 0.08), 64, raw);
    // 60 bits of 20 ms span the 1200-ms snap; the last four of the 64 fetched are not used. A raw
    // 1 becomes +1 and anything else -1.
    r.dataBitCount = 60;
    for (int j = 0; j < 60; ++j) r.dataBits[j] = raw[j] == 1 ? 1 : -1;
    // The record takes whole milliseconds, so an edge at 7.4 ms is stored as 7.
    r.bitEdgeOffset = static_cast<s16>(std::lround(t.bitEdgeMs));
    // Takes the 3.5 window offset of the plan back out: a record at code phase 400 expects the
    // satellite at 396.5.
    r.expectedCodePhase = static_cast<float>(r.codePhase - 3.5);
  }
  return s;
}

// Result of one STC_C call. The count starts at 0, so a call that fails before setting it reads as
// no detections; the callers look at the count and not at rc.
struct TRun {
  int rc = -1;
  u16 count = 0;
  TQkSatMeasurement results[33]{};
};

// Runs STC_C over the first n channels. With a null set it only detects; with a set it also leaves
// the spectra windows that Search and ReferenceSums read.
TRun RunC(rgsnap::TCapture& cap, int n, TQkCoherentMatrixSet* set) {
  // Work memory and thresholds are set up on the first call and shared by later ones, so repeated
  // timings do not pay for them again, and two threads must not run this at once.
  static std::vector<u8> pad(StcCWorkSize(30, 20));
  static TQkSpThresholds t = [] {
    TQkSpThresholds v{};
    QkDefaultsThresholds(&v);
    return v;
  }();
  TRun r;
  const TQkSnapRequest& q = cap.request;
  // The request's sampleRate carries two values: the low byte goes in as the first argument and
  // the bits above it as a later one. A value of 0x0F02 would be passed as 2 and 15.
  r.rc = STC_C(q.sampleRate & 0xFF, &r.count, r.results, cap.request.channels, static_cast<u16>(n), q.channelCount,
               cap.data.data(), static_cast<int>(q.snapLength), q.sampleRate >> 8, pad.data(),
               static_cast<u32>(pad.size()), &t.ncfix, 0, 0, 0, 0, set);
  return r;
}

// Expects a capture of six channels and a set filled by RunC from that same capture, with los
// indexed by channel. Returns the number of satellites written to out, 0 when the parameters
// cannot be set up.
int Search(rgsnap::TCapture& cap, const TQkCoherentMatrixSet& set, const float (*los)[3], TQkSatMeasurement* out) {
  static std::vector<u8> pad(Minus160WorkSize());
  TQkMinus160Params p{};
  // 61 and 9 are the columns and rows of a window, the same layout ReferenceSums indexes as row *
  // 61 + column.
  if (Minus160Init(&p, cap.request.channels, 6, 2, 61, 9, &set, los, nullptr) < 0) return 0;
  int count = 0;
  SpMinus160(out, &count, &p, cap.request.channels, 6, &set, pad.data(), static_cast<u32>(pad.size()));
  return count;
}

// The window sums as a plain nested loop: every hypothesis, every satellite, every cell, with
// the projections in double precision.
s64 ReferenceSums(const TQkCoherentMatrixSet& set, const float (*los)[3]) {
  // Five values for each of five unknowns give 3125 hypotheses, each tried at 5 * 51 = 255 cells:
  // 796875 sums, with one term per satellite in the set.
  const double grid[5] = {-1.0, -0.5, 0.0, 0.5, 1.0};
  // Starting at 0 means an empty set, or sums that are all negative, returns 0.
  s64 best = 0;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k)
        for (int l = 0; l < 5; ++l)
          for (int m = 0; m < 5; ++m) {
            for (int r = 0; r < 5; ++r) {
              for (int c = 0; c < 51; ++c) {
                s64 sum = 0;
                for (int e = 0; e < set.count; ++e) {
                  // Entry e of the set is not necessarily channel e; recordIndex leads back to the
                  // channel and so to its line of sight.
                  const float* v = los[set.recordIndex[e]];
                  // The first three unknowns shift the rows, the last two the columns at double
                  // scale. For v = (0.6, 0, 0.8) with i and k at 1.0, the row shift is round(1.4)
                  // = 1; with l at 1.0 the column shift is round(1.2) = 1.
                  const int dr = static_cast<int>(std::lround(grid[i] * v[0] + grid[j] * v[1] + grid[k] * v[2]));
                  const int dc = static_cast<int>(std::lround(2 * grid[l] * v[0] + 2 * grid[m] * v[1]));
                  // The cells are centred on row 4 and column 30. For a unit vector the shifts
                  // reach at most 2 rows and 3 columns, so rows stay within 0..8 and columns
                  // within 2..58, and the bounds check drops nothing.
                  const int row = 4 + dr - 2 + r, column = 30 + dc - 25 + c;
                  if (row >= 0 && row < 9 && column >= 0 && column < 61) sum += set.windows[e][row * 61 + column];
                }
                best = std::max(best, sum);
              }
            }
          }
  return best;
}

// Needs at least six entries in vis, which main checks. Strong satellites time STC_C; weaker ones
// supply the windows on which SpMinus160 and the plain loop are then compared.
void CpuReport(const std::vector<TVisible>& vis) {
  float los[16][3]{};
  for (int k = 0; k < 6; ++k) std::memcpy(los[k], vis[static_cast<size_t>(k)].los, sizeof(los[k]));
  TSnap strong = Take(vis, 6, 18.0, 3);
  constexpr int kRuns = 5;
  double start = ThreadCpuMs();
  for (int i = 0; i < kRuns; ++i) RunC(strong.cap, 6, nullptr);
  // Per run and per satellite: 60 ms for the five runs is 2 ms per satellite, 0.167 % of the
  // 1200-ms snap.
  const double perSatellite = (ThreadCpuMs() - start) / kRuns / 6;
  TSnap weak = Take(vis, 6, 11.0, 4);
  TQkCoherentMatrixSet set{};
  // Not timed; it fills the set that both searches below read.
  RunC(weak.cap, 6, &set);
  TQkSatMeasurement out[16];
  constexpr int kSearches = 10;
  start = ThreadCpuMs();
  for (int i = 0; i < kSearches; ++i) Search(weak.cap, set, los, out);
  const double perSearch = (ThreadCpuMs() - start) / kSearches;
  start = ThreadCpuMs();
  const s64 reference = ReferenceSums(set, los);
  const double referenceMs = ThreadCpuMs() - start;
  std::printf("Coherent detection, one core, %u-ms snaps of 15 gates and 2-ms rows\n", kSnapMs);
  std::printf("  STC_C per satellite           %8.3f ms CPU: %6.3f %% of the snap's real time\n", perSatellite,
              100.0 * perSatellite / kSnapMs);
  std::printf("  SpMinus160 per call (%d sats)  %8.3f ms CPU: %6.3f %% of the snap's real time\n", set.count,
              perSearch, 100.0 * perSearch / kSnapMs);
  // The ratio sets the whole SpMinus160 call against the window sums alone. Printing the largest
  // sum also gives the loop's result a use, so it cannot be optimised away.
  std::printf("  nested-loop window sums       %8.3f ms CPU: SpMinus160 takes %.3f of it (largest sum %lld)\n",
              referenceMs, referenceMs > 0 ? perSearch / referenceMs : 0.0, static_cast<long long>(reference));
}

// The level where the rate first rises through 90 %, by linear interpolation between neighbouring
// points, which must be in ascending order: 80 % at 14 and 100 % at 15 give 14.5.
double Level90(const std::vector<std::pair<double, double>>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i].second >= 90.0 && v[i - 1].second < 90.0) {
      return v[i - 1].first + (90.0 - v[i - 1].second) / (v[i].second - v[i - 1].second) * (v[i].first - v[i - 1].first);
    }
  }
  // No crossing found: NAN if the list is empty or starts below 90 %, otherwise the lowest level
  // tried, since the true limit may lie below it.
  return v.empty() || v.front().second < 90.0 ? NAN : v.front().first;
}

void DetectionRates(const std::vector<TVisible>& vis) {
  std::printf("Detection rate against C/N0 (%u ms; within 0.5 chip of the truth)\n", kSnapMs);
  std::printf("  C/N0    STC_C, 1 sat\n");
  std::vector<std::pair<double, double>> single;
  for (double cn0 = 12.0; cn0 <= 18.0; cn0 += 1.0) {
    int hits = 0, trials = 0;
    // Ten seeds per level, so the rate moves in steps of 10 %.
    for (int seed = 1; seed <= 10; ++seed) {
      TSnap s = Take(vis, 1, cn0, seed);
      const TRun r = RunC(s.cap, 1, nullptr);
      // Counted before the results are looked at, so a run that finds nothing is a miss.
      ++trials;
      for (int i = 0; i < r.count; ++i)
        hits += r.results[i].status != kQkMeasNotFound &&
                std::fabs(chipsnap::CodeDifference(r.results[i].codePhase, s.cap.truth[0].codePhase)) < 0.5;
    }
    single.push_back({cn0, 100.0 * hits / trials});
    std::printf("  %4.0f    %5.1f %%\n", cn0, single.back().second);
  }
  float los[16][3]{};
  for (int k = 0; k < 6; ++k) std::memcpy(los[k], vis[static_cast<size_t>(k)].los, sizeof(los[k]));
  std::printf("  C/N0    SpMinus160, 6 sats (with STC_C's own detections)\n");
  std::vector<std::pair<double, double>> joint;
  for (double cn0 = 8.0; cn0 <= 14.0; cn0 += 1.0) {
    // Six snaps of six satellites make 36 trials per level; one satellite more or less changes the
    // rate by about 2.8 points.
    int hits = 0, trials = 0;
    for (int seed = 1; seed <= 6; ++seed) {
      TSnap s = Take(vis, 6, cn0, seed);
      // A new set for each snap, so no windows of an earlier trial reach the search.
      TQkCoherentMatrixSet set{};
      const TRun r = RunC(s.cap, 6, &set);
      TQkSatMeasurement out[16];
      // Without windows there is nothing to search; n is then 0 and out is never read.
      const int n = set.count > 0 ? Search(s.cap, set, los, out) : 0;
      for (size_t c = 0; c < 6; ++c) {
        ++trials;
        bool hit = false;
        // A satellite counts once, whether STC_C or SpMinus160 found it; the second loop is passed
        // over after a hit in the first. The curve is therefore the rate of the two together.
        for (int i = 0; i < r.count && !hit; ++i)
          hit = r.results[i].svid == s.cap.truth[c].prn &&
                std::fabs(chipsnap::CodeDifference(r.results[i].codePhase, s.cap.truth[c].codePhase)) < 0.5;
        for (int i = 0; i < n && !hit; ++i)
          hit = out[i].svid == s.cap.truth[c].prn &&
                std::fabs(chipsnap::CodeDifference(out[i].codePhase, s.cap.truth[c].codePhase)) < 0.5;
        hits += hit;
      }
    }
    joint.push_back({cn0, 100.0 * hits / trials});
    std::printf("  %4.0f    %5.1f %%\n", cn0, joint.back().second);
  }
  std::printf("  90 %% detection: STC_C at %.1f dB-Hz, SpMinus160 with 6 satellites at %.1f dB-Hz\n", Level90(single),
              Level90(joint));
}

void BM_StcC(benchmark::State& state) {
  // Static, so that the sky and the snap are made once however often the library calls this
  // function. One iteration covers all six satellites, whereas CpuReport prints the time of one.
  static const std::vector<TVisible> vis = Visible();
  static TSnap s = Take(vis, 6, 18.0, 3);
  for (auto _ : state) benchmark::DoNotOptimize(RunC(s.cap, 6, nullptr).count);
}
BENCHMARK(BM_StcC)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool rates = true;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // The bench's own switch is taken out here, and the other arguments go on to the benchmark
    // library.
    if (std::strcmp(argv[i], "--no-rates") == 0) {
      rates = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  const std::vector<TVisible> vis = Visible();
  // The report, the rates and BM_StcC index the first six satellites without a check of their own.
  if (vis.size() < 6) {
    std::fprintf(stderr, "fewer than six satellites in view\n");
    return 1;
  }
  CpuReport(vis);
  if (rates) DetectionRates(vis);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
