// Tracking at 1 Hz on the bundled open-sky scenario (its receiver, clock offset, TCXO error,
// signal levels, ionosphere and troposphere; the start time and the noise seed varied; the
// start set through the scenario's <start>, so the sky and the engine begin together) under
// the virtual clock:
// the tracking mode is entered with the scenario's broadcast ephemeris, the true oscillator
// error as the engine's drift and a calibration from the simulator clock, and runs 300 s of
// simulated time. Every second publishes one navigation result; the fixes are held against
// the scenario's receiver position written out from WGS-84.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/os/os_clock.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"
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

// The scenario's elements after <start>, with the noise seed replaced.
std::string OpenSkyBody(int seed) {
  std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/data/scenarios/open-sky.xml");
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  std::string body;
  for (const char* tag : {"<receiver", "<clock", "<signal"}) {
    const size_t at = text.find(tag);
    if (at == std::string::npos) return "";
    body += text.substr(at, text.find("/>", at) + 2 - at) + "\n";
  }
  return std::regex_replace(body, std::regex("seed=\"[0-9]+\""), "seed=\"" + std::to_string(seed) + "\"");
}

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
    const std::string body = OpenSkyBody(seed);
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
    // Each navigation of a snap prints its solution line just before it is published.
    std::function<void()> onFix = [&] {
      const double t = (QkOsClockMonotonicNs() - start) * 1e-9;
      const TQkNavResult& nav = d->navResult;
      fixes.push_back({t, nav.status, nav.status == 0 ? Horizontal(nav) : INFINITY, nav.satellitesUsed});
      if (t >= kRunSeconds) {
        QkAgpsAbortSet(d, 1);
      } else {
        log.OnFirst("aNy", onFix);
      }
    };
    log.OnFirst("aNy", onFix);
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
    EXPECT_LE(median, 15.0);
    EXPECT_LE(p95, 40.0);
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
