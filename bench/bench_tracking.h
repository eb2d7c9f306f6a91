// The tracking benches' engine: the mode harness on a bundled-scenario sky, the sky's broadcast
// ephemeris in the aiding data manager, the tracking navigation at the true position, the
// calibration from the simulated clock, the tracking modes installed and tracking entered.
#pragma once
#include <memory>
#include <string>

#include "bench_sky.h"
#include "config/aiding/adm.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/results.h"
#include "position/geodesy.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "support/mode_harness.h"
#include "trackmodes/modes.h"
#include "trackmodes/tracking.h"

namespace benchtrack {

constexpr u32 kEphemerisType = 0x2;
constexpr u32 kDayS = 86400;

// The harness owns the engine data that d points to, so d is usable only after Enter has built the
// harness and until the harness is destroyed.
struct Tracking {
  std::unique_ptr<modeharness::ModeHarness> harness;
  TQkAgpsData* d = nullptr;

  // false when any step fails.
  bool Enter(const std::string& body, modeharness::TConfig c) {
    c.sky = benchsky::MakeSky(body);
    if (c.sky == nullptr) return false;
    harness = std::make_unique<modeharness::ModeHarness>(c);
    if (!harness->ok()) return false;
    d = harness->Data();
    // A second sky from the same body serves only to read the broadcast records and the true
    // position; the first one went into the harness configuration. Each exit below has to destroy
    // this one.
    TSky* probe = benchsky::MakeSky(body);
    if (probe == nullptr) return false;
    void* e = nullptr;
    if (AdmGetDataPtr(d->adm, kEphemerisType, &e) != 0 || e == nullptr) {
      SkyDestroy(&probe);
      return false;
    }
    auto* eph = static_cast<TQkEphemerisData*>(e);
    const TSkyNavData* nav = SkyNavDataOf(probe);
    for (int prn = 1; prn <= 32; ++prn) {
      if (!nav->present[prn]) continue;
      eph->records[prn] = skystores::PackEphemeris(nav->eph[prn]);
      ++eph->count;
    }
    const TSkyScenario* s = SkyScenarioOf(probe);
    // The scenario belongs to the probe, so its position is copied and converted before the probe
    // is destroyed. Latitude and longitude are in radians.
    const TQkLla lla{s->lat, s->lon, s->height};
    TQkEcef receiver{};
    Lla2EcefC(&lla, &receiver);
    SkyDestroy(&probe);
    if (AdmSetUpdatePeriod(d->adm, kEphemerisType, kDayS) != 0) return false;
    d->lastPositionEcef[0] = receiver.x;
    d->lastPositionEcef[1] = receiver.y;
    d->lastPositionEcef[2] = receiver.z;
    if (FmCreateTracking(d) < 0) return false;
    // The tracking block is reached through d->tracking, so it can be filled only after the
    // creation above succeeded.
    d->tracking->referencePoint = receiver;
    TQkAgpsTime now{};
    if (QkFmGetHardwareTime(d, &now) < 0 || UpdateCalibrationTime(d, now, 1) < 0) return false;
    d->config.trackingSnapDuration = 512;
    d->config.trackingPeriod = 10;
    // Matches the 512 set as the tracking snap duration; change both together.
    d->snapRequest.requestedLength = 512;
    d->trackingActive = 1;
    QkTrackModesInstall();
    int rc = UpdateRequiredFlags(nullptr, d, 0);
    rc = TrackingCleanJobs(nullptr, d, rc);
    // Each step receives the status of the one before, and the last result decides whether
    // tracking was entered.
    return GlobalTrackInit(nullptr, d, rc) >= 0;
  }

  // Members are destroyed after this body, so the explicit reset is what makes the harness go
  // first, while the track modes are still registered.
  ~Tracking() {
    harness.reset();
    QkApiGpsSetTrackModes(nullptr);
  }
};

}  // namespace benchtrack
