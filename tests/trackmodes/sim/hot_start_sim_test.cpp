// The hot start end to end on the simulated sky under the virtual clock: eight satellites in
// open sky, the reference position 10 km off, the engine clock 0.5 ms ahead of GPS time and a
// calibrated oscillator drift. The hot start's passes run as the mode control runs them until
// the repaired fix is accepted; the fix, the corrected engine clock and the drift are held
// against the sky's truth, and the tracking mode that the mode control then chooses takes its
// snaps with every satellite's true code phase inside its windows and navigates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/event.h"
#include "common/os/os_clock.h"
#include "config/aiding/adm.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/mode_control.h"
#include "engine/mode_tables.h"
#include "engine/results.h"
#include "position/geodesy.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/low_quality.h"
#include "trackmodes/modes.h"
#include "trackmodes/track_engine.h"

namespace {

constexpr double kClockAheadS = 0.0005;
constexpr double kReferenceNorthM = 6000.0, kReferenceEastM = 8000.0;  // 10 km
constexpr s64 kNsPerS = 1000000000LL;

struct Case {
  int seed;
  int startSeconds;
  double ppm;         // the oscillator's true error
  double calibrated;  // the drift the engine's calibration holds
};

// The eight highest satellites of the sky at the site at start.
std::vector<std::pair<int, double>> EightHighest(int startSeconds, double ppm, int seed) {
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, ppm, seed), startSeconds);
  std::vector<std::pair<double, int>> up;
  TSkyTruth t{};
  if (!sky || SkyTruthAt(sky.get(), 0.0, &t) != 0) return {};
  for (int i = 0; i < t.count; ++i) {
    if (t.sat[i].visible) up.push_back({t.sat[i].elevation, t.sat[i].prn});
  }
  std::sort(up.rbegin(), up.rend());
  std::vector<std::pair<int, double>> out;
  for (size_t i = 0; i < up.size() && i < 8; ++i) out.push_back({up[i].second, 45.0});
  return out;
}

double Horizontal(const double a[3], const TQkEcef& b) {
  TQkLla lla{};
  Ecef2LlaC(&b, &lla);
  const double d[3] = {a[0] - b.x, a[1] - b.y, a[2] - b.z};
  const double sl = std::sin(lla.latitude), cl = std::cos(lla.latitude);
  const double so = std::sin(lla.longitude), co = std::cos(lla.longitude);
  const double n = -sl * co * d[0] - sl * so * d[1] + cl * d[2];
  const double e = -so * d[0] + co * d[1];
  return std::hypot(n, e);
}

double Seconds(const TQkAgpsTime& t) {
  return t.week * 604800.0 + t.seconds + t.nanoseconds * 1e-9;
}

// One tracking pass against the truth: the satellites whose true code phase lies outside
// their windows, and the fix the pass left.
struct TrackPass {
  u32 tracked = 0, outside = 0;
  bool coarse = false;
  u8 status = 0xFF;
  u32 used = 0;
  double horizontal = 0.0;
};

bool InWindow(double c, double last, u32 gates) {
  double below = std::fmod(last - c, 1023.0);
  if (below < 0) below += 1023.0;
  return below <= (gates - 1) * 0.5 + 0.25;
}

TrackPass Inspect(const modeharness::ModeHarness& h, const TQkAgpsData* d, const TQkEcef& receiver) {
  TrackPass p;
  const TQkSnapRequest& r = d->snapRequest;
  const u32 gates = r.sampleRate & 0xFF;
  for (u32 k = 0; k < r.channelCount; ++k) {
    const int prn = r.channels[k].svid;
    if (prn == r.noiseReferenceSvid || prn == d->trackMode.dummySvid) continue;
    bool first = true;
    for (u32 j = 0; j < k; ++j) first &= r.channels[j].svid != prn;
    if (!first) continue;
    // Satellites the ephemeris predicts but the sky does not transmit have no truth.
    double code = 0.0;
    if (!h.SatAtTicks(r.snapStart.ticks, prn, &code, nullptr)) continue;
    ++p.tracked;
    bool covered = false;
    for (u32 j = 0; j < r.channelCount; ++j)
      if (r.channels[j].svid == prn) covered |= InWindow(code, r.channels[j].codePhase, gates);
    if (!covered) ++p.outside;
  }
  p.coarse = (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0;
  p.status = d->navResult.status;
  p.used = d->navResult.satellitesUsed;
  p.horizontal = Horizontal(d->navResult.ecef, receiver);
  return p;
}

struct HotStartRun {
  std::unique_ptr<modeharness::ModeHarness> h;
  TQkAgpsData* d = nullptr;
  TQkEcef receiver{};

  bool Start(const Case& c) {
    const std::string body = chipsnap::ScenarioBody(EightHighest(c.startSeconds, c.ppm, c.seed), c.ppm, c.seed);
    modeharness::TConfig config;
    config.sky = skytest::MakeSky(body, c.startSeconds).release();
    config.tcxoPpm = c.ppm;
    config.engineClockOffsetS = kClockAheadS;
    // Installed first: the harness registers the job handlers the mode tables hold.
    QkTrackModesInstall();
    h = std::make_unique<modeharness::ModeHarness>(config);
    if (!h->ok()) return false;
    d = h->Data();
    if (!trackengine::LoadBroadcastEphemeris(d, body, c.startSeconds, &receiver)) return false;
    TQkLla site{};
    Ecef2LlaC(&receiver, &site);
    // The reference position: 10 km from the site.
    const TQkLla ref{site.latitude + kReferenceNorthM / 6378137.0,
                     site.longitude + kReferenceEastM / (6378137.0 * std::cos(site.latitude)),
                     site.height};
    TQkEcef start{};
    Lla2EcefC(&ref, &start);
    d->lastPositionEcef[0] = start.x;
    d->lastPositionEcef[1] = start.y;
    d->lastPositionEcef[2] = start.z;
    d->refLocationError = 10000;
    if (FmCreateTracking(d) < 0) return false;
    d->tracking->referencePoint = start;
    // The engine clock (0.5 ms ahead), good to a millisecond, and a valid drift calibration.
    TQkAgpsTime now{};
    if (QkFmGetHardwareTime(d, &now) < 0 || UpdateCalibrationTime(d, now, 1) < 0) return false;
    d->snapRequest.tcxoDrift = static_cast<float>(c.calibrated);
    d->driftOutOfDate = 0;
    return QkEventCreate(&d->hotStartEvent, "HotStartEvent") == 0;
  }

  ~HotStartRun() {
    if (d != nullptr) QkEventDestroy(&d->hotStartEvent);
    h.reset();
    QkApiGpsSetTrackModes(nullptr);
  }

  s64 Now() const { return QkOsClockMonotonicNs(); }
};

TEST(HotStartSim, AcceptedFixWithin15SecondsThenTrackingInFineMode) {
  const Case cases[] = {
      {1, 520200, 0.8, 0.8},
      {2, 521700, -0.6, -0.6},
      {3, 523200, 0.3, 0.35},
      {4, 519600, -0.2, -0.25},
      {5, 524400, 0.6, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    HotStartRun run;
    ASSERT_TRUE(run.Start(c));
    TQkAgpsData* d = run.d;
    LogCapture log;
    const s64 begin = run.Now();
    s64 acceptedAt = -1;
    for (int pass = 0; pass < 60 && d->hotStart.success == 0; ++pass) {
      run.h->Run(QkFmTrackModes()->hotStart);
      if (run.Now() - begin > 20 * kNsPerS) break;
    }
    acceptedAt = run.Now() - begin;
    ASSERT_EQ(d->hotStart.success, 1);
    EXPECT_GT(log.Count("aIt,"), 0u);
    EXPECT_LE(acceptedAt, 15 * kNsPerS);
    const double horizontal = Horizontal(d->navResult.ecef, run.receiver);
    EXPECT_LE(horizontal, 50.0);
    TSkyTruth truth{};
    ASSERT_TRUE(run.h->TruthAtTicks(d->calibrationSnapshot.ticks, &truth));
    const double clock = Seconds(d->calibrationSnapshot.time) -
                         (truth.gpsTime.week * 604800.0 + truth.gpsTime.second + truth.gpsTime.fraction);
    // The time was known to a millisecond: with the clock half a millisecond off, the code
    // phases fit the whole millisecond either side; below it the clock is exact.
    EXPECT_NEAR(std::remainder(clock, 1e-3), 0.0, 0.5e-6);
    EXPECT_LT(std::fabs(clock), 1.001e-3);
    EXPECT_NEAR(d->snapRequest.tcxoDrift, c.ppm, 0.02);

    // The mode control's next pass chooses the tracking mode, which tracks and navigates.
    UpdateAidingInfo(nullptr, d, 0);
    EXPECT_EQ(TrackingCond(nullptr, d, 0, 0), 1);
    d->awt.switchedOff = 1;  // the passes are counted at the track loop's end
    std::vector<TrackPass> passes;
    std::function<void()> onPassEnd = [&] {
      passes.push_back(Inspect(*run.h, d, run.receiver));
      if (passes.size() >= 8) {
        QkAgpsAbortSet(d, 1);
      } else {
        log.OnFirst("aMl", onPassEnd);
      }
    };
    log.OnFirst("aMl", onPassEnd);
    EXPECT_EQ(run.h->Run(QkFmTrackModes()->tracking), -22);
    ASSERT_GE(passes.size(), 8u);
    u32 fixes = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
      const TrackPass& p = passes[i];
      SCOPED_TRACE(i);
      EXPECT_FALSE(p.coarse);
      EXPECT_GE(p.tracked, 6u);
      EXPECT_EQ(p.outside, 0u);
      if (p.status == 0 && p.used >= 4) {
        ++fixes;
        EXPECT_LE(p.horizontal, 50.0);
      }
    }
    EXPECT_GE(fixes, 6u);
  }
}

// The repair snap's channels on the sky: every satellite of the hot-start results (those
// below the elevation mask as well) gets the data-bit edge of its own travel time.
TEST(HotStartRepairSim, EveryChannelTakesTheBitEdgeOfItsOwnTravelTime) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start(1, 0.0, false));
  TQkAgpsData* d = e.d;
  d->agpsElevationLimitDeg[0] = 45;  // most satellites lie below it
  const u64 ticks = e.harness->TicksNow();
  TSkyTruth truth{};
  ASSERT_TRUE(e.harness->TruthAtTicks(ticks, &truth));
  TQkAgpsTime now{};
  ASSERT_EQ(QkFmGetHardwareTime(d, &now), 0);
  d->snapRequest.snapStart = TQkHwTimePoint{ticks, now};
  d->snapRequest.snapLength = 512;
  TQkRawResults& raw = d->rawResults;
  raw = TQkRawResults{};
  raw.time = now;
  for (int i = 0; i < truth.count && raw.count < 12; ++i) {
    const TSkySatTruth& t = truth.sat[i];
    if (!t.visible || t.elevation < 5.0 * M_PI / 180.0) continue;
    TQkSatMeasurement& m = raw.measurements[raw.count++];
    m.svid = static_cast<s8>(t.prn);
    m.doppler = static_cast<float>(t.doppler);
    m.codePhase = static_cast<float>(chipsnap::EpochCodePhase(t));
    m.snr = 20.0f;
  }
  ASSERT_GE(raw.count, 6);
  ASSERT_EQ(LowQualityAidingHelper(d), 0);
  int low = 0;
  for (u16 k = 0; k + 1 < d->snapRequest.channelCount; ++k) {
    const TQkSnapChannel& ch = d->snapRequest.channels[k];
    const TSkySatTruth* t = nullptr;
    for (int i = 0; i < truth.count; ++i)
      if (truth.sat[i].prn == ch.svid) t = &truth.sat[i];
    ASSERT_NE(t, nullptr);
    if (t->elevation < 45.0 * M_PI / 180.0) ++low;
    const double expected = (t->pseudorange / 299792458.0 - 0.08) * 1000.0;
    EXPECT_NEAR(ch.bitEdgeOffset, expected, 1.0) << static_cast<int>(ch.svid);
  }
  EXPECT_GE(low, 3);
}

}  // namespace
