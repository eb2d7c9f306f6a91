// Tracking at 1 Hz on the bundled open-sky scenario (its receiver, clock offset, TCXO error,
// signal levels, ionosphere and troposphere; the start time and the noise seed varied; the
// start set through the scenario's <start>, so the sky and the engine begin together) under
// the virtual clock:
// the tracking mode is entered with the scenario's broadcast ephemeris, the true oscillator
// error as the engine's drift and a calibration from the simulator clock, and runs 300 s of
// simulated time. Every second publishes one navigation result; the fixes are held against
// the scenario's receiver position written out from WGS-84, and every snap's code phases
// against the sky's. (The simulated chip's correlation rows from the truth draw their noise
// from one fixed stream, so cases of one start and two seeds see the same noise; the starts
// are what vary.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/gps_constants.h"
#include "common/os/os_clock.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/wgs84_reference.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

constexpr double kScenarioLatDeg = 46.5197;
constexpr double kScenarioLonDeg = 6.6323;
constexpr double kScenarioHeight = 450.0;
constexpr double kScenarioPpm = 0.8;
constexpr double kRunSeconds = 300.0;
constexpr int kScenarioStart = 520200;  // s of GPS week 2190, the scenario's <start>

struct Fix {
  double seconds;
  s32 status;
  double horizontal;
  u16 used;
};

double Horizontal(const TQkNavResult& nav) {
  double truth[3], fix[3];
  Wgs84Ecef(kScenarioLatDeg, kScenarioLonDeg, kScenarioHeight, truth);
  Wgs84Ecef(nav.latitude * 180.0 / M_PI, nav.longitude * 180.0 / M_PI, nav.height, fix);
  const double lat = kScenarioLatDeg * M_PI / 180.0, lon = kScenarioLonDeg * M_PI / 180.0;
  const double dx = fix[0] - truth[0], dy = fix[1] - truth[1], dz = fix[2] - truth[2];
  const double e = -std::sin(lon) * dx + std::cos(lon) * dy;
  const double n = -std::sin(lat) * std::cos(lon) * dx - std::sin(lat) * std::sin(lon) * dy + std::cos(lat) * dz;
  return std::hypot(e, n);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return INFINITY;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - 1);
  return v[i];
}

// The scenario's start (00:30, half an hour after the broadcast record's toe) and later
// starts up to the next record (02:00): the ephemeris ages, the sky turns and the code
// phases' sub-chip positions change; at 45 dB-Hz the start matters more than the seed.
struct Case {
  int startOffset;  // s after the scenario's start
  int seed;
};

class Track1Hz : public ::testing::TestWithParam<Case> {};

TEST_P(Track1Hz, OnOpenSkyForFiveMinutes) {
  const Case c = GetParam();
  {
    const int seed = c.seed;
    const std::string body = trackengine::OpenSkyBody(seed);
    ASSERT_FALSE(body.empty());
    trackengine::TrackEngine e;
    e.startSeconds = kScenarioStart + c.startOffset;
    ASSERT_TRUE(e.Start(seed, kScenarioPpm, true, body));
    TQkAgpsData* d = e.d;
    // The oscillator's error is known, as a saved drift calibration gives it.
    ASSERT_EQ(QkHardwareDriftSet(d->hardware, static_cast<f32>(kScenarioPpm)), 0);
    d->snapRequest.tcxoDrift = static_cast<f32>(kScenarioPpm);
    d->trackingActive = 1;

    const s64 start = QkOsClockMonotonicNs();
    std::vector<Fix> fixes;
    LogCapture log;
    // Each navigation of a snap prints its solution line just before it is published; each
    // snap's detector logs its summary line before that.
    std::function<void()> onFix;
    // Each snap's code phases against the sky's at the snap's first tick, by satellite and by
    // where the code sat between two range gates of its window (eighths of a gate).
    std::map<int, std::vector<double>> bySatellite;
    std::vector<double> byPosition[8];
    std::function<void()> onDetect = [&] {
      const TQkRawResults& raw = d->rawResults;
      const u64 ticks = d->snapRequest.snapStart.ticks;
      for (u16 i = 0; i < raw.count; ++i) {
        const TQkSatMeasurement& m = raw.measurements[i];
        double code = 0, doppler = 0;
        if (!e.harness->SatAtTicks(ticks, m.svid, &code, &doppler)) continue;
        const double error = chipsnap::CodeDifference(m.codePhase, code) * kQkCaChipMetres;
        bySatellite[m.svid].push_back(error);
        for (u16 k = 0; k < d->trackMode.detectorChannels; ++k) {
          const TQkSnapChannel& r = d->trackMode.detectorRecords[k];
          if (r.svid != m.svid) continue;
          const double gates = 2.0 * chipsnap::CodeDifference(code, r.codePhase);
          byPosition[static_cast<int>(8.0 * (gates - std::floor(gates))) % 8].push_back(error);
        }
      }
      log.OnFirst("aNy", onFix);
    };
    onFix = [&] {
      const double t = (QkOsClockMonotonicNs() - start) * 1e-9;
      const TQkNavResult& nav = d->navResult;
      fixes.push_back({t, nav.status, nav.status == 0 ? Horizontal(nav) : INFINITY, nav.satellitesUsed});
      if (t >= kRunSeconds) {
        QkAgpsAbortSet(d, 1);
      } else {
        log.OnFirst("aN5", onDetect);
      }
    };
    log.OnFirst("aN5", onDetect);
    EXPECT_EQ(QkStateMachineRun(&Tracking, d, 0), -22);

    // A result every second: one per pass, but for the one pass of the pipeline's hand-over
    // from after-snap to before-snap navigation.
    ASSERT_GE(fixes.size(), static_cast<size_t>(kRunSeconds) - 3);
    EXPECT_LE(fixes.size(), static_cast<size_t>(kRunSeconds) + 1);
    size_t gaps = 0;
    for (size_t i = 1; i < fixes.size(); ++i) {
      const double gap = fixes[i].seconds - fixes[i - 1].seconds;
      EXPECT_LE(gap, 2.01) << i;
      if (gap > 1.5) ++gaps;
    }
    EXPECT_LE(gaps, 1u);
    std::vector<double> horizontal;
    size_t good = 0;
    for (const Fix& f : fixes) {
      if (f.status != 0) continue;
      ++good;
      horizontal.push_back(f.horizontal);
      EXPECT_GE(f.used, 4u);
    }
    EXPECT_GE(good, static_cast<size_t>(0.95 * fixes.size())) << good << " of " << fixes.size();
    const double median = Percentile(horizontal, 0.5);
    const double p95 = Percentile(horizontal, 0.95);
    EXPECT_LE(median, 6.0);
    EXPECT_LE(p95, 10.0);
    // The code phases: every satellite within the noise of its detections (5-7 m at the 95th
    // percentile for the strong ones, up to 11 m for a setting one), none with a bias of its
    // own, and no bias by where the code sits between two gates (the uncorrected three-point
    // form is 4 m off on average in the eighths on either side of a gate).
    for (const auto& [prn, v] : bySatellite) {
      std::vector<double> magnitude;
      double sum = 0;
      for (double x : v) {
        magnitude.push_back(std::fabs(x));
        sum += x;
      }
      std::printf("  PRN %2d: %zu code phases, mean error %+.1f m, 95th percentile |error| %.1f m\n", prn, v.size(),
                  sum / v.size(), Percentile(magnitude, 0.95));
      EXPECT_LE(Percentile(magnitude, 0.95), 14.0) << "PRN " << prn;
      if (v.size() >= 100) {
        EXPECT_LE(std::fabs(sum / v.size()), 2.0) << "PRN " << prn;
      }
    }
    for (int p = 0; p < 8; ++p) {
      double sum = 0;
      for (double x : byPosition[p]) sum += x;
      const double mean = byPosition[p].empty() ? 0.0 : sum / byPosition[p].size();
      std::printf("  code at %d/8 of a gate: %zu, mean error %+.2f m\n", p, byPosition[p].size(), mean);
      EXPECT_LE(std::fabs(mean), 1.5) << p << "/8 of a gate";
    }
    std::printf("seed %d, start +%d s: %zu results, status 0 on %zu, horizontal median %.1f m, 95%% %.1f m\n",
                seed, c.startOffset, fixes.size(), good, median, p95);
  }
}

INSTANTIATE_TEST_SUITE_P(StartsAndSeeds, Track1Hz,
                         ::testing::Values(Case{0, 7}, Case{0, 11}, Case{600, 7}, Case{600, 23},
                                           Case{1500, 11}, Case{2400, 7}, Case{3600, 23},
                                           Case{5400, 11}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return "Start" + std::to_string(i.param.startOffset) + "Seed" +
                                  std::to_string(i.param.seed);
                         });

}  // namespace
