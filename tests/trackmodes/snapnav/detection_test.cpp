// The detection and navigation of a tracking pass on the simulated receiver: a 512-ms
// correlation snap of eight satellites at 45 dB-Hz is detected with every satellite's code
// phase and Doppler at the sky's truth for the snap; a fix above the height window fails the
// pass and leaves the clock alone; a results list from outside is clamped and cleaned.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "records/agps_data.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

const std::vector<std::pair<int, double>> kEight = {{1, 45.0},  {8, 45.0},  {10, 45.0}, {14, 45.0},
                                                    {16, 45.0}, {21, 45.0}, {23, 45.0}, {27, 45.0}};

TEST(SnapDetection, EightSatellitesAtTheirTrueCodePhaseAndDoppler) {
  for (int seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed, 0.0, true, chipsnap::ScenarioBody(kEight, 0.0, seed)));
    TQkAgpsData* d = e.d;
    d->trackingActive = 1;
    ASSERT_EQ(trackengine::EnterTracking(d), 0);
    // One pass: its snap is detected and, the first time, navigated after the detection.
    ASSERT_EQ(QkStateMachineRun(&TrackLoop, d, 0), 0);
    EXPECT_EQ(d->snapRequest.snapLength, 512u);
    const u64 ticks = d->trackMode.resultsSnapStart.ticks;
    const TQkRawResults& raw = d->rawResults;
    EXPECT_NE(raw.state, 0);  // 1 from the detection, 2 once the fix applied its bias
    for (const auto& [prn, cn0] : kEight) {
      const TQkSatMeasurement* m = nullptr;
      for (u16 i = 0; i < raw.count; ++i)
        if (raw.measurements[i].svid == prn) m = &raw.measurements[i];
      ASSERT_NE(m, nullptr) << prn;
      double code = 0, doppler = 0;
      ASSERT_TRUE(e.harness->SatAtTicks(ticks, prn, &code, &doppler));
      EXPECT_LE(std::fabs(chipsnap::CodeDifference(m->codePhase, code)), 0.25) << prn;
      EXPECT_LE(std::fabs(m->doppler - doppler), 10.0) << prn;
    }
    // Nothing but the eight: no noise or filler channel is reported as a satellite.
    EXPECT_EQ(raw.count, kEight.size());
    EXPECT_EQ(d->navResult.status, 0);
    EXPECT_EQ(d->navResult.satellitesUsed, kEight.size());
  }
}

TEST(SnapDetection, CoherentIntegrationFollowsThePredictedBits) {
  // Bits from the edge on: (B + 1) bit periods when shorter than the snap.
  struct Case {
    u32 snap;
    s32 bits;
    u32 ms;
  } cases[] = {{512, 11, 240}, {512, 30, 512}, {1280, 30, 620}, {512, 0, 512}};
  for (const Case& c : cases) EXPECT_EQ(SingleTrackCoherentLength(c.snap, c.bits), c.ms) << c.bits;
}

TEST(SnapNavigation, AFixAboveTheHeightWindowFailsThePassAndLeavesTheClock) {
  trackengine::TrackEngine e;
  std::string body = chipsnap::ScenarioBody(kEight, 0.0, 1);
  body.replace(body.find("height=\"450\""), 12, "height=\"6500\"");
  ASSERT_TRUE(e.Start(1, 0.0, true, body));
  TQkAgpsData* d = e.d;
  d->trackingActive = 1;
  ASSERT_EQ(trackengine::EnterTracking(d), 0);
  const TQkHwTimePoint calibration = d->calibrationPoint;
  const float drift = d->snapRequest.tcxoDrift;
  LogCapture log;
  // The failure counter takes the failed pass: it counts it and the loop goes on.
  EXPECT_EQ(QkStateMachineRun(&TrackLoop, d, 0), 0);
  EXPECT_EQ(d->trackMode.failedSnapCounter, 1u);
  EXPECT_EQ(log.Count("aNk"), 1u);
  EXPECT_NEAR(d->navResult.height, 6500.0, 50.0);
  EXPECT_EQ(d->trackMode.lastDetectionResult, -3);
  const u64 ticksAfter = d->calibrationPoint.ticks, ticksBefore = calibration.ticks;
  const u32 nsAfter = d->calibrationPoint.time.nanoseconds, nsBefore = calibration.time.nanoseconds;
  EXPECT_EQ(ticksAfter, ticksBefore);
  EXPECT_EQ(nsAfter, nsBefore);
  EXPECT_EQ(d->snapRequest.tcxoDrift, drift);
  EXPECT_EQ(d->trackMode.trackingSnapCounter, 0u);  // no good fix counted
}

TEST(SnapNavigation, NonFiniteMeasurementsGiveNoFixAndKeepTheLastPosition) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start(1, 0.0, true, chipsnap::ScenarioBody(kEight, 0.0, 1)));
  TQkAgpsData* d = e.d;
  d->trackingActive = 1;
  ASSERT_EQ(trackengine::EnterTracking(d), 0);
  ASSERT_EQ(QkStateMachineRun(&TrackLoop, d, 0), 0);
  ASSERT_EQ(d->navResult.status, 0);
  const TQkAgpsPosition last = d->lastPosition;
  TQkRawResults& raw = d->rawResults;
  for (u16 i = 0; i < raw.count; ++i) {
    raw.measurements[i].codePhase = NAN;
    raw.measurements[i].doppler = INFINITY;
    raw.measurements[i].snr = NAN;
  }
  const int rc = SingleTrackNavSolution(nullptr, d, 0);
  EXPECT_LT(rc, 0);
  EXPECT_NE(d->navResult.status, 0);
  EXPECT_TRUE(std::isfinite(d->navResult.latitude) && std::isfinite(d->navResult.height));
  EXPECT_EQ(d->lastPosition.latitude, last.latitude);
  EXPECT_EQ(d->lastPosition.longitude, last.longitude);
  EXPECT_EQ(d->lastPosition.altitude, last.altitude);
}

TEST(SnapNavigation, AResultsListFromOutsideIsClampedAndCleaned) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  TQkRawResults& raw = d->rawResults;
  raw = TQkRawResults{};
  for (int i = 0; i < kQkRawMeasurements; ++i) raw.measurements[i].svid = static_cast<s8>(i % 32 + 1);
  raw.measurements[3].svid = 0;
  raw.measurements[4].svid = 40;
  raw.measurements[5].svid = -2;
  raw.count = 60;
  LogCapture log;
  EXPECT_EQ(UpdateResultsByEphemeris(nullptr, d, 0), 0);
  EXPECT_EQ(log.Count("aN1,60"), 1u);
  EXPECT_EQ(log.Count("aN2"), 3u);
  EXPECT_LE(raw.count, kQkRawMeasurements - 3);
  for (u16 i = 0; i < raw.count; ++i) {
    EXPECT_GE(raw.measurements[i].svid, 1);
    EXPECT_LE(raw.measurements[i].svid, 32);
  }
  EXPECT_EQ(UpdateResultsByEphemeris(nullptr, d, -22), -22);
}

}  // namespace
