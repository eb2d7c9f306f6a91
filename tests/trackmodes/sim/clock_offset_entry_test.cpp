// The engine clock a fraction of a millisecond off GPS time (0.1 to 0.45 ms either way) or
// 10 us off, as a fine time message with its half-millisecond margin leaves it: the adopted
// calibration holds the time to a whole millisecond, so the mode control chooses the hot
// start, not fine tracking, whose code windows reach a few microseconds. On the bundled
// open-sky scenario under the virtual clock, with the reference 300 m off: the hot start puts
// the engine clock on GPS time, then the tracking mode tracks and publishes fixes held
// against the scenario's receiver (WGS-84), as percentiles over the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/event.h"
#include "common/os/os_clock.h"
#include "engine/calibration.h"
#include "engine/mode_control.h"
#include "engine/mode_tables.h"
#include "engine/results.h"
#include "hardware/hw_time.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/message_payloads.h"
#include "support/log_capture.h"
#include "support/wgs84_reference.h"
#include "trackmodes/track_engine.h"

namespace {

constexpr double kLatDeg = 46.5197, kLonDeg = 6.6323, kHeight = 450.0;
constexpr double kPpm = 0.8;
constexpr double kReferenceNorthM = 300.0;  // within the reach of fine tracking
constexpr int kScenarioStart = 520200;
constexpr s64 kNsPerS = 1000000000LL;
constexpr double kHotStartWithinS = 15.0;
constexpr int kTrackingResults = 20;

double Horizontal(const double ecef[3]) {
  double truth[3];
  Wgs84Ecef(kLatDeg, kLonDeg, kHeight, truth);
  const double d[3] = {ecef[0] - truth[0], ecef[1] - truth[1], ecef[2] - truth[2]};
  const double lat = kLatDeg * M_PI / 180.0, lon = kLonDeg * M_PI / 180.0;
  const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
  const double n = -sl * co * d[0] - sl * so * d[1] + cl * d[2];
  const double e = -so * d[0] + co * d[1];
  return std::hypot(n, e);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

double Seconds(const TQkAgpsTime& t) { return t.week * 604800.0 + t.seconds + t.nanoseconds * 1e-9; }

struct Case {
  double offsetS;   // engine clock minus GPS time
  int startOffset;  // s after the scenario's start
  int seed;
};

struct Outcome {
  u32 timeClass = 99;
  bool hotStartChosen = false, trackingRefused = false, accepted = false;
  double acceptedAfterS = -1.0;
  double clockErrorS = NAN;  // engine clock against the sky after the hot start
  int results = 0, fixes = 0;
  std::vector<double> horizontal;  // status-0 results of the tracking mode
};

Outcome RunCase(const Case& c) {
  Outcome out;
  QkTrackModesInstall();  // first: the harness registers the job handlers the tables hold
  trackengine::TrackEngine e;
  e.startSeconds = kScenarioStart + c.startOffset;
  e.engineClockOffsetS = c.offsetS;
  const std::string body = trackengine::OpenSkyBody(c.seed);
  if (body.empty() || !e.Start(c.seed, kPpm, true, body)) return out;
  TQkAgpsData* d = e.d;
  const TQkEcef reference = trackengine::PlaceLastPositionNorth(d, e.receiver, kReferenceNorthM);
  d->refLocationError = static_cast<u32>(kReferenceNorthM);
  if (FmCreateTracking(d) < 0) return out;
  d->tracking->referencePoint = reference;
  QkHardwareDriftSet(d->hardware, static_cast<f32>(kPpm));
  d->snapRequest.tcxoDrift = static_cast<f32>(kPpm);
  d->driftOutOfDate = 0;
  if (QkEventCreate(&d->hotStartEvent, "HotStartEvent") != 0) return out;

  // The fine time as a network hands it over: the engine clock's reading, good to the offset
  // plus half a millisecond.
  TQkTimeMessage message{};
  if (QkFmGetHardwareTime(d, &message.time) < 0) return out;
  message.accuracy = std::fabs(c.offsetS) + 0.0005;
  if (FmAdoptCalibrationTime(d, &message) < 0) return out;
  // The mode control's choice for that time.
  UpdateAidingInfo(nullptr, d, 0);
  CheckTimeAccuracy(d);
  out.timeClass = d->timeAccuracyClass;
  out.trackingRefused = TrackingCond(nullptr, d, 0, 0) == 0;
  out.hotStartChosen = HotStartCond(nullptr, d, 0, 0) == 1;

  LogCapture log;
  const s64 begin = QkOsClockMonotonicNs();
  for (int pass = 0; pass < 60 && d->hotStart.success == 0; ++pass) {
    e.harness->Run(QkFmTrackModes()->hotStart);
    if (QkOsClockMonotonicNs() - begin > 20 * kNsPerS) break;
  }
  out.accepted = d->hotStart.success == 1;
  out.acceptedAfterS = (QkOsClockMonotonicNs() - begin) * 1e-9;
  TSkyTruth truth{};
  if (out.accepted && e.harness->TruthAtTicks(d->calibrationSnapshot.ticks, &truth)) {
    out.clockErrorS = Seconds(d->calibrationSnapshot.time) -
                      (truth.gpsTime.week * 604800.0 + truth.gpsTime.second + truth.gpsTime.fraction);
  }
  if (out.accepted) {
    UpdateAidingInfo(nullptr, d, 0);
    d->trackingActive = 1;
    d->awt.switchedOff = 1;
    std::function<void()> onFix = [&] {
      ++out.results;
      if (d->navResult.status == 0) {
        ++out.fixes;
        out.horizontal.push_back(Horizontal(d->navResult.ecef));
      }
      if (out.results >= kTrackingResults) {
        QkAgpsAbortSet(d, 1);
      } else {
        log.OnFirst("aNy", onFix);
      }
    };
    log.OnFirst("aNy", onFix);
    e.harness->Run(QkFmTrackModes()->tracking);
  }
  QkEventDestroy(&d->hotStartEvent);
  return out;
}

TEST(ClockOffsetEntry, HotStartThenTrackingOnGpsTime) {
  const Case cases[] = {
      {0.0001, 0, 7},     {0.0003, 1500, 11},  {-0.0004, 3600, 23}, {0.00045, 0, 11},
      {0.00001, 1500, 7}, {-0.00001, 3600, 11}, {-0.0002, 0, 23},   {0.00025, 3600, 7},
  };
  std::vector<double> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offsetS * 1e3 << " ms, start +" << c.startOffset);
    const Outcome o = RunCase(c);
    EXPECT_EQ(o.timeClass, 1u);  // a millisecond
    EXPECT_TRUE(o.trackingRefused);
    EXPECT_TRUE(o.hotStartChosen);
    ASSERT_TRUE(o.accepted);
    EXPECT_LE(o.acceptedAfterS, kHotStartWithinS);
    // Below half a millisecond the code phases name the right millisecond: the clock is exact.
    EXPECT_LT(std::fabs(o.clockErrorS), 2e-6) << o.clockErrorS;
    EXPECT_GE(o.results, kTrackingResults);
    EXPECT_GE(o.fixes * 10, o.results * 9) << o.fixes << " of " << o.results;
    for (double h : o.horizontal) EXPECT_LE(h, 100.0);
    std::printf("offset %+.3f ms, start +%d s: hot start %.1f s, clock %+.2f us, %d/%d fixes, median %.1f m\n",
                c.offsetS * 1e3, c.startOffset, o.acceptedAfterS, o.clockErrorS * 1e6, o.fixes, o.results,
                Percentile(o.horizontal, 0.5));
    all.insert(all.end(), o.horizontal.begin(), o.horizontal.end());
  }
  std::printf("all: %zu fixes, median %.1f m, 95%% %.1f m, worst %.1f m\n", all.size(), Percentile(all, 0.5),
              Percentile(all, 0.95), Percentile(all, 1.0));
  EXPECT_LE(Percentile(all, 0.5), 10.0);
  EXPECT_LE(Percentile(all, 0.95), 25.0);
}

}  // namespace
