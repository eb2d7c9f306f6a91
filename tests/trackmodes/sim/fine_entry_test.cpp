// The tracking mode entered with a fine time (the engine clock on GPS time) and a reference
// position 3 km north of the receiver, on the bundled open-sky scenario at 45 and 28 dB-Hz
// over several start times, under the virtual clock. The reference is farther off than the
// code windows reach, so only some satellites are in them at entry: the first fix, from those
// (three of them, with the altitude row, at some starts), has to bring the windows onto the
// rest. Every case reaches a fix within a few snaps and keeps it, and no fix it publishes as a
// position (status 0) lies more than 100 m from the scenario's receiver (written out from
// WGS-84).
// The same scenario also carries a navigation reset inside tracking: the quality reset
// re-creates the tracking navigation over the history the old one filled, and the fixes after
// it must come from the new navigation's own measurements, near the receiver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/os/os_clock.h"
#include "hardware/hw_time.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "support/log_capture.h"
#include "support/wgs84_reference.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

constexpr double kLatDeg = 46.5197, kLonDeg = 6.6323, kHeight = 450.0;
constexpr double kPpm = 0.8;
constexpr double kReferenceNorthM = 3000.0;
constexpr double kRunSeconds = 30.0;
constexpr double kBoundM = 100.0;
constexpr double kFirstFixBy = 5.0;  // s after entry
constexpr int kScenarioStart = 520200;

double Distance(const TQkNavResult& nav) {
  double truth[3];
  Wgs84Ecef(kLatDeg, kLonDeg, kHeight, truth);
  return std::sqrt((nav.ecef[0] - truth[0]) * (nav.ecef[0] - truth[0]) + (nav.ecef[1] - truth[1]) * (nav.ecef[1] - truth[1]) +
                   (nav.ecef[2] - truth[2]) * (nav.ecef[2] - truth[2]));
}

// Runs the tracking mode until onResult, called as each navigation result is published (its
// solution line is printed just before), returns false; the machine's result.
int RunTracking(TQkAgpsData* d, LogCapture& log, const std::function<bool()>& onResult) {
  std::function<void()> onFix = [&] {
    if (onResult()) {
      log.OnFirst("aNy", onFix);
    } else {
      QkAgpsAbortSet(d, 1);
    }
  };
  log.OnFirst("aNy", onFix);
  return QkStateMachineRun(&Tracking, d, 0);
}

double Worst(const std::vector<double>& v) {
  double worst = 0;
  for (double m : v) worst = std::fmax(worst, m);
  return worst;
}

struct Case {
  int startOffset;  // s after the scenario's start
  int seed;
  int cn0;          // dB-Hz
};

// The engine on the open-sky scenario of the case, the chip's drift known to it.
bool StartOpenSky(trackengine::TrackEngine& e, const Case& c) {
  const std::string body = trackengine::OpenSkyBody(c.seed, c.cn0);
  e.startSeconds = kScenarioStart + c.startOffset;
  if (body.empty() || !e.Start(c.seed, kPpm, true, body)) return false;
  if (QkHardwareDriftSet(e.d->hardware, static_cast<f32>(kPpm)) != 0) return false;
  e.d->snapRequest.tcxoDrift = static_cast<f32>(kPpm);
  return true;
}

class FineEntry : public ::testing::TestWithParam<Case> {};

TEST_P(FineEntry, NoPublishedFixFarFromTheReceiver) {
  const Case c = GetParam();
  trackengine::TrackEngine e;
  ASSERT_TRUE(StartOpenSky(e, c));
  TQkAgpsData* d = e.d;
  // The reference 3 km north: the tracking navigation starts there and the aiding predicts
  // from it.
  const TQkEcef reference = trackengine::PlaceLastPositionNorth(d, e.receiver, kReferenceNorthM);
  ASSERT_GE(FmCreateTracking(d), 0);
  d->tracking->referencePoint = reference;
  d->trackingActive = 1;

  const s64 start = QkOsClockMonotonicNs();
  LogCapture log;
  std::vector<double> published;  // distances of the status-0 results
  double firstFix = -1.0;
  int results = 0, resultsAfterFirst = 0, fixesAfterFirst = 0;
  const int rc = RunTracking(d, log, [&] {
    const double t = (QkOsClockMonotonicNs() - start) * 1e-9;
    ++results;
    if (firstFix >= 0) {
      ++resultsAfterFirst;
      if (d->navResult.status == 0) ++fixesAfterFirst;
    }
    if (d->navResult.status == 0) {
      published.push_back(Distance(d->navResult));
      if (firstFix < 0) firstFix = t;
    }
    return t < kRunSeconds;
  });
  EXPECT_TRUE(rc == -22 || rc == -19) << rc;
  const double worst = Worst(published);
  std::printf("start +%d s, %d dB-Hz: %zu fixes, first at %.1f s, worst %.1f m\n", c.startOffset, c.cn0,
              published.size(), firstFix, worst);
  EXPECT_LE(worst, kBoundM);
  EXPECT_GE(firstFix, 0.0) << "no fix in " << results << " results";
  EXPECT_LE(firstFix, kFirstFixBy);
  EXPECT_GE(fixesAfterFirst * 10, resultsAfterFirst * 9) << fixesAfterFirst << " of " << resultsAfterFirst;
}

INSTANTIATE_TEST_SUITE_P(StartsAndLevels, FineEntry,
                         ::testing::Values(Case{0, 7, 45}, Case{0, 7, 28}, Case{1500, 11, 45},
                                           Case{1500, 11, 28}, Case{3600, 23, 45}, Case{3600, 23, 28}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return "Start" + std::to_string(i.param.startOffset) + "At" +
                                  std::to_string(i.param.cn0);
                         });

constexpr int kResetAtResult = 8;  // the reset is asked for with this result
constexpr int kResultsAfter = 12;  // results looked at after it
constexpr double kResetBoundM = 50.0;
constexpr u32 kQualityReset = 6;

class NavResetSim : public ::testing::TestWithParam<Case> {};

TEST_P(NavResetSim, FixesAfterTheResetStayOnTheReceiver) {
  const Case c = GetParam();
  trackengine::TrackEngine e;
  ASSERT_TRUE(StartOpenSky(e, c));
  TQkAgpsData* d = e.d;
  d->trackingActive = 1;

  LogCapture log;
  int results = 0, resetAt = -1, after = 0, fixesAfter = 0;
  std::vector<double> afterReset;  // distances of the status-0 results after the reset
  const int rc = RunTracking(d, log, [&] {
    ++results;
    // The reset row clears the request when it re-creates the navigation.
    if (resetAt < 0 && results > kResetAtResult && d->trackMode.navResetState == 0) {
      resetAt = results - 1;
    }
    if (results == kResetAtResult) d->trackMode.navResetState = kQualityReset;
    if (resetAt >= 0) {
      ++after;
      if (d->navResult.status == 0) {
        ++fixesAfter;
        afterReset.push_back(Distance(d->navResult));
      }
    }
    return after < kResultsAfter && results <= kResetAtResult + 2 * kResultsAfter;
  });
  EXPECT_TRUE(rc == -22 || rc == -19) << rc;
  const double worst = Worst(afterReset);
  std::printf("start +%d s, %d dB-Hz: reset after result %d, %d of %d results fixes, worst %.1f m\n",
              c.startOffset, c.cn0, resetAt, fixesAfter, after, worst);
  ASSERT_EQ(log.Count("aLH"), 1u) << "no reset";
  ASSERT_GE(resetAt, kResetAtResult);
  EXPECT_EQ(after, kResultsAfter);
  EXPECT_LE(worst, kResetBoundM);
  EXPECT_GE(fixesAfter * 10, after * 9) << fixesAfter << " of " << after;
}

INSTANTIATE_TEST_SUITE_P(StartsAndSeeds, NavResetSim,
                         ::testing::Values(Case{0, 7, 45}, Case{1500, 11, 45}, Case{3600, 23, 45}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return "Start" + std::to_string(i.param.startOffset) + "Seed" +
                                  std::to_string(i.param.seed);
                         });

}  // namespace
