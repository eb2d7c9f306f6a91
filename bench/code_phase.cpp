// Code-phase error of the non-coherent search against the simulated sky, before and after the
// correction for the correlation peak's shape, side by side in one run: one satellite seen near
// 0 Hz, walked across the sample grid in sixteenths of a sample by the receiver clock's offset,
// noise seeds per position, at 45, 35 and 28 dB-Hz, 256-ms 2-bit snaps. "Before" is the bare
// three-point form on fourth roots of the same sums, "after" the reported code phase.
// Run: build/bench/bench_code_phase [seeds per position, default 8] [Doppler left in the snap,
// Hz, default 0] [C/N0 levels, default 45 35 28]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_search.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_format.h"
#include "support/chip_snap.h"
#include "support/ncfix_peak.h"

namespace {

constexpr int kMs = 256;
constexpr int kSteps = 16;
constexpr double kL1PerPpm = 1575.42;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::vector<double> Abs(std::vector<double> v) {
  for (double& x : v) x = std::fabs(x);
  return v;
}

double Mean(const std::vector<double>& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return v.empty() ? NAN : s / static_cast<double>(v.size());
}

TSky* MakeSky(int prn, double cn0, double ppm, double offset, int seed, bool* ok) {
  TSkyScenario* s = new TSkyScenario;
  SkyScenarioDefaults(s);
  char text[1024];
  std::snprintf(text, sizeof text,
                "<scenario><ephemeris file=\"%s/data/brdc0010.22n\"/><start week=\"2190\" seconds=\"520200\"/>"
                "<receiver latitude=\"46.5197\" longitude=\"6.6323\" height=\"450\"/>"
                "<clock offset=\"%.12e\" drift-ppm=\"%.9f\"/>"
                "<signal cn0=\"%.1f\" noise=\"on\" seed=\"%d\" ionosphere=\"off\" troposphere=\"off\"/></scenario>",
                SORVANE_SOURCE_DIR, offset, ppm, cn0, seed);
  TSkyError error{};
  TSky* sky = nullptr;
  int rc = SkyScenarioParse(text, static_cast<u32>(std::strlen(text)), "bench.xml", s, &error);
  for (int p = 1; p <= 32; ++p) s->exclude[p] = p != prn;
  if (rc == 0) rc = SkyCreate(s, &sky, &error);
  delete s;
  if (rc < 0) std::fprintf(stderr, "%s\n", error.text);
  *ok = rc == 0;
  return sky;
}

// One search: errors (chips) after and before the correction; false when not found.
bool Measure(TSky* sky, int prn, double ppm, double* after, double* before) {
  TSkyTruth t{};
  if (SkyTruthAt(sky, 0.0, &t) != 0 || t.count < 1 || t.sat[0].prn != prn) return false;
  const double truth = std::fmod(1023.0 - t.sat[0].codePhase, 1023.0);
  const u32 count = kMs * 1024u;
  std::vector<float> iq(2 * static_cast<size_t>(count));
  if (SkyRender(sky, 0, count, iq.data()) != static_cast<int>(count)) return false;
  std::vector<u8> raw(static_cast<size_t>(SkyFormatBytes(ESkyFormat2Bit, count)));
  if (SkyFormatWrite(ESkyFormat2Bit, iq.data(), count, kSky2BitThreshold, raw.data()) <= 0) return false;

  TQkNcfixThresholds th = QkNcfixThresholdsDefault();
  std::vector<u8> pad(NCFIX_MemSize(&th));
  TQkNcfixWork* work = reinterpret_cast<TQkNcfixWork*>(pad.data());
  u8* profile = pad.data() + kNcfixWorkBytes;
  PrepareExpNCFix(work->phasors);
  TQkSnapRequest request{};
  request.requestedLength = kMs;
  request.snapLength = kMs;
  request.sampleFormat = 2;
  request.tcxoDrift = static_cast<float>(ppm);
  request.aiding.count = 1;
  request.aiding.entries[0].svid = static_cast<s8>(prn);
  request.aiding.entries[0].doppler = static_cast<float>(t.sat[0].doppler + kL1PerPpm * ppm);
  th.nSlices = 10000.0f;
  TQkSatMeasurement results[10]{};
  u16 found = 0;
  u8 flag = 0;
  float offset = 1.0f;
  NCFixProcessChunk(nullptr, &request, raw.data(), work, profile, &th, nullptr, 16, &found, results, &flag, &offset,
                    kNcfixModeOneChunk, nullptr, 0);
  if (found != 1) return false;
  const double shift = ncfixpeak::BareFormShift(work, results[0].snr, prn, 256 / 16);
  *after = chipsnap::CodeDifference(results[0].codePhase, truth);
  *before = chipsnap::CodeDifference(results[0].codePhase + shift, truth);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seeds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const double residual = argc > 2 ? std::atof(argv[2]) : 0.0;
  // The highest satellite of the bundled sky at the start, its Doppler taken out by the TCXO.
  bool ok = false;
  TSkyScenario* s = new TSkyScenario;
  char path[600];
  std::snprintf(path, sizeof path, "%s/data/scenarios/open-sky.xml", SORVANE_SOURCE_DIR);
  TSkyError error{};
  TSky* sky = nullptr;
  if (SkyScenarioRead(path, s, &error) < 0 || SkyCreate(s, &sky, &error) < 0) {
    std::fprintf(stderr, "%s\n", error.text);
    delete s;
    return 1;
  }
  const double scenarioPpm = s->tcxoPpm;
  delete s;
  TSkyTruth truth{};
  SkyTruthAt(sky, 0.0, &truth);
  SkyDestroy(&sky);
  const TSkySatTruth* pick = nullptr;
  for (int i = 0; i < truth.count; ++i)
    if (truth.sat[i].visible && (!pick || truth.sat[i].elevation > pick->elevation)) pick = &truth.sat[i];
  if (pick == nullptr) return 1;
  const int prn = pick->prn;
  // The geometric Doppler (the scenario's TCXO error taken out) is cancelled by the TCXO.
  const double ppm = (pick->doppler + kL1PerPpm * scenarioPpm - residual) / kL1PerPpm;

  std::printf("Code-phase error (chips) of PRN %d, %d sub-sample positions x %d seeds, %d-ms 2-bit snaps\n", prn,
              kSteps, seeds, kMs);
  std::printf("C/N0   found |  mean before  after | 50th |e| before  after | 95th |e| before  after | "
              "spread of position means before  after\n");
  std::vector<double> levels = {45.0, 35.0, 28.0};
  if (argc > 3) levels.assign(argc - 3, 0.0);
  for (int k = 3; k < argc; ++k) levels[k - 3] = std::atof(argv[k]);
  for (const double cn0 : levels) {
    std::vector<double> after, before, meanA, meanB;
    int tries = 0;
    for (int step = 0; step < kSteps; ++step) {
      std::vector<double> a, b;
      for (int seed = 1; seed <= seeds; ++seed) {
        ++tries;
        TSky* one = MakeSky(prn, cn0, ppm, step / (kSteps * 1.024e6), 100 * step + seed, &ok);
        if (!ok) return 1;
        double ea = 0.0, eb = 0.0;
        if (Measure(one, prn, ppm, &ea, &eb) && std::fabs(ea) < 1.5) {  // a false peak is no code error
          a.push_back(ea);
          b.push_back(eb);
        }
        SkyDestroy(&one);
      }
      if (!a.empty()) {
        meanA.push_back(Mean(a));
        meanB.push_back(Mean(b));
      }
      after.insert(after.end(), a.begin(), a.end());
      before.insert(before.end(), b.begin(), b.end());
    }
    const auto spread = [](const std::vector<double>& m) {
      return m.empty() ? NAN : *std::max_element(m.begin(), m.end()) - *std::min_element(m.begin(), m.end());
    };
    std::printf("%4.0f %4zu/%-4d | %+7.4f  %+7.4f |     %6.4f  %6.4f |     %6.4f  %6.4f |"
                "                        %6.4f  %6.4f\n",
                cn0, after.size(), tries, Mean(before), Mean(after), Percentile(Abs(before), 0.5),
                Percentile(Abs(after), 0.5), Percentile(Abs(before), 0.95), Percentile(Abs(after), 0.95),
                spread(meanB), spread(meanA));
  }
  return 0;
}
