// The first navigation fix of the hand-over on snaps of the simulated open sky (true
// pseudoranges of a known receiver whose clock runs 250 us ahead and 0.8 ppm fast, with range
// and Doppler noise): over a measurement history and from the single saved snap, against the
// sky's position, clock bias and drift.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "coldstart/hand_over.h"
#include "common/history.h"
#include "common/lock.h"
#include "common/result_codes.h"
#include "engine/results.h"
#include "records/agps_data.h"
#include "support/tracking_run.h"

namespace {

constexpr double kC = 299792458.0;
constexpr double kDriftPpm = 0.8;  // the scenario's oscillator
constexpr double kRadToDeg = 57.29577951308232;

struct Outcome {
  int rc = -100;
  s32 status = -1;
  double horizontal = 1e9, vertical = 1e9;  // m
  double biasErrorNs = 1e9;                 // against the newest snap's truth, mod 1 ms
  double driftPpm = 0.0;                    // the oscillator estimate after the fix
  u8 failed = 1;
  s32 biasNs = 0;                           // the clock-bias word after the call
  double calibrationMoved = 0.0;            // s: calibration point minus the snap time
  double tcxoDrift = 0.0;                   // ppm the chip takes off after the call
  double lastLatError = 1e9, lastLonError = 1e9;  // deg: last position minus the receiver
  double lastStampAge = 1e9;                // s: newest snap time minus the last position's
};

// An engine context over the sky's stores and the tracking context of run: snaps t0, t0 + 1,
// ... (history entries, newest last) or, with history 0, the single saved snap at t0.
// tweak changes the context just before the call.
Outcome FirstFix(unsigned seed, double t0, int history,
                 const std::function<void(TQkAgpsData*)>& tweak = {}) {
  navsnaps::Options o;
  o.rangeNoise = 3.0;
  o.dopplerNoise = 0.5;
  o.seed = seed;
  trackrun::TrackingRun run(o);
  Outcome out;
  if (!run.ok) return out;
  TQkAgpsData* d = run.d.get();
  d->adm = &run.adm;
  d->predictedSatInfo = &run.info;
  d->workPad = run.pad.data();
  d->workPadSize = d->workPadSizeInUse = static_cast<u32>(run.pad.size());
  d->initialAltitude = static_cast<s16>(0x8000);
  d->gdopLimit = d->hdopLimit = d->vdopLimit = 20.0f;
  QkLockCreate(&d->maintenanceSnapResultsLock, "MaintenanceSnapResultsLock");
  QkHistoryCreate(&d->measureHistory, sizeof(TQkRawResults), 30);
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  fp.altitudeMode = 1;
  fp.orbitDataCount = 8;
  fp.driftChange = kDriftPpm;  // what the first position measured
  TQkRawResults raw{};
  navsnaps::SnapTruth truth{};
  const int snaps = history > 0 ? history : 1;
  for (int k = 0; k < snaps; ++k) {
    if (!run.gen.Snap(t0 + k, &raw, &truth)) return out;
    if (history > 0) QkHistoryPush(d->measureHistory, &raw, sizeof raw);
  }
  d->modeSteps.bestResults = raw;
  u32 sync = 0;
  for (u16 i = 0; i < raw.count; ++i) sync |= 1u << (raw.measurements[i].svid - 1);
  d->coldStart.frames.syncSatMask = sync;
  fp.aidedMeasured = static_cast<u8>(raw.count);
  // The hand-over leaves the tracking at the first position, a few hundred metres off.
  d->lastPositionEcef[0] = truth.pos[0] + 200.0;
  d->lastPositionEcef[1] = truth.pos[1] - 150.0;
  d->lastPositionEcef[2] = truth.pos[2] + 100.0;
  d->calibrationPoint.time = raw.time;
  d->modeSteps.bestResultsPoint.time = raw.time;  // the saved hardware time point
  fp.clockBiasNs = 777;
  if (tweak) tweak(d);

  out.rc = CalculateFirstPosition(nullptr, d, 0);
  const TQkNavResult& nav = d->navResult;
  out.status = nav.status;
  out.failed = fp.firstFixFailed;
  const double e[3] = {nav.ecef[0] - truth.pos[0], nav.ecef[1] - truth.pos[1],
                       nav.ecef[2] - truth.pos[2]};
  const TQkEnu local = trackrun::Local(e, truth.lat, truth.lon);
  out.horizontal = std::hypot(local.east, local.north);
  out.vertical = std::fabs(local.up);
  // Code phases hold the bias within the millisecond; the whole ones are the first
  // position's (already taken out of the time tags by the clock-bias update).
  out.biasErrorNs = std::remainder(fp.clockBiasNs - truth.clockBias / kC * 1e9, 1e6);
  out.driftPpm = d->driftEstimate;
  out.biasNs = fp.clockBiasNs;
  QkTimeDiffDouble(&d->calibrationPoint.time, &raw.time, &out.calibrationMoved);
  out.tcxoDrift = d->snapRequest.tcxoDrift;
  if (d->lastPosition.timestamp.week != 0) {
    out.lastLatError = d->lastPosition.latitude - truth.lat * kRadToDeg;
    out.lastLonError = std::remainder(d->lastPosition.longitude - truth.lon * kRadToDeg, 360.0);
    QkTimeDiffDouble(&raw.time, &d->lastPosition.timestamp, &out.lastStampAge);
  }
  QkHistoryDestroy(&d->measureHistory);
  QkLockDestroy(&d->maintenanceSnapResultsLock);
  if (d->navigationHistory != nullptr) QkHistoryDestroy(&d->navigationHistory);
  d->predictedSatInfo = nullptr;  // the run's own
  return out;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

TEST(FirstNavigation, HistoryFitAndSingleSnapAgainstTheSky) {
  struct Path {
    const char* name;
    int history;
  };
  for (const Path& path : {Path{"history of 8 snaps", 8}, Path{"single saved snap", 0}}) {
    SCOPED_TRACE(path.name);
    std::vector<double> h, v, b, drift;
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
      for (double t0 : {20.0, 900.0}) {
        const Outcome o = FirstFix(seed, t0, path.history);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " t0 " << t0);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o.status, 0);
        EXPECT_EQ(o.failed, 0);
        // The calibration is the saved hardware time point, moved by the fix's clock term.
        EXPECT_NEAR(o.calibrationMoved, -o.biasNs * 1e-9, 2e-9);
        h.push_back(o.horizontal);
        v.push_back(o.vertical);
        b.push_back(std::fabs(o.biasErrorNs));
        drift.push_back(std::fabs(o.driftPpm - kDriftPpm));
      }
    }
    EXPECT_LT(Percentile(h, 0.9), 30.0);
    EXPECT_LT(Percentile(v, 0.9), 50.0);
    EXPECT_LT(Percentile(b, 0.9), 150.0);  // ns: 45 m of range
    EXPECT_LT(Percentile(drift, 0.9), 0.05);
  }
}

// History entries that hold fewer satellites of the sync mask than were measured in the best
// snap give no fix for the fit: the first fix fails, the clock and the calibration stay, and
// the first position's drift is taken instead of the fit's.
TEST(FirstNavigation, HistoryWithoutEnoughSyncSatellitesFailsAndKeepsTheClock) {
  const Outcome o = FirstFix(1, 20.0, 8, [](TQkAgpsData* d) {
    d->coldStart.frames.syncSatMask = 0x3;  // PRNs 1 and 2 only
    d->coldStart.firstPosition.aidedMeasured = 4;
  });
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.failed, 1);
  EXPECT_EQ(o.biasNs, 777);
  EXPECT_EQ(o.calibrationMoved, 0.0);
  EXPECT_NEAR(o.driftPpm, kDriftPpm, 1e-6);
}

// The same failing history with the first position's clock bias applied (as the clock-bias
// update leaves it): the stored first position is handed on instead of a restart of the unaided
// start. It becomes the last position at its snap's time, and its drift change reaches the
// oscillator estimate and the chip once, whether the fit path took it early (3 satellites with
// orbits) or late.
TEST(FirstNavigation, FailedHistoryFixHandsOnTheStoredFirstPosition) {
  for (u32 orbits : {8u, 3u}) {
    SCOPED_TRACE(testing::Message() << orbits << " satellites with orbits");
    const Outcome o = FirstFix(1, 20.0, 8, [orbits](TQkAgpsData* d) {
      d->coldStart.frames.syncSatMask = 0x3;
      TQkFirstPositionState& fp = d->coldStart.firstPosition;
      fp.aidedMeasured = 4;
      fp.orbitDataCount = orbits;
      fp.clockBiasValid = 1;
      fp.position = TQkEcef{d->lastPositionEcef[0], d->lastPositionEcef[1], d->lastPositionEcef[2]};
      d->snapRequest.tcxoDrift = 0.25f;  // a calibration the chip already takes off
    });
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.failed, 1);
    EXPECT_EQ(o.biasNs, 777);
    // The first position is some 270 m off the receiver: within 0.005 degrees.
    EXPECT_LT(std::fabs(o.lastLatError), 0.005);
    EXPECT_LT(std::fabs(o.lastLonError), 0.005);
    EXPECT_NEAR(o.lastStampAge, 0.0, 1e-9);
    EXPECT_NEAR(o.tcxoDrift, 0.25 + kDriftPpm, 1e-5);
    EXPECT_NEAR(o.driftPpm, o.tcxoDrift, 1e-6);
  }
}

}  // namespace
