// The tracking benches' recorded engine: the mode harness (simulated chip on the virtual
// clock) over every satellite of the bundled ephemeris at the test site, that ephemeris in the
// aiding data manager, the tracking navigation at the true receiver position, a calibration
// from the simulator clock and the tracking mode entered with one pass taken, so its snap is in
// the snap buffer and its channel plan in the request.
#pragma once
#include <cstdio>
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
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "trackmodes/modes.h"
#include "trackmodes/tracking.h"

namespace trackbench {

constexpr u32 kEphemerisType = 0x2;
constexpr u32 kDayS = 86400;

using benchsky::MakeSky;

// The tracking mode entered on the simulated receiver with one pass taken: its snap stays in
// the snap buffer and its channel plan in the request.
struct Recorded {
  std::unique_ptr<modeharness::ModeHarness> harness;
  TQkAgpsData* d = nullptr;
  bool ok = false;

  // jobThreads false: posted jobs stay queued (the bench runs them itself).
  explicit Recorded(bool jobThreads = true) {
    const std::string body = chipsnap::ScenarioBody({}, 0.0, 1);
    modeharness::TConfig c;
    c.jobThreads = jobThreads;
    c.sky = MakeSky(body);
    if (c.sky == nullptr) return;
    harness = std::make_unique<modeharness::ModeHarness>(c);
    if (!harness->ok()) return;
    d = harness->Data();
    TSky* probe = MakeSky(body);
    if (probe == nullptr) return;
    void* e = nullptr;
    if (AdmGetDataPtr(d->adm, kEphemerisType, &e) != 0 || e == nullptr) return;
    auto* eph = static_cast<TQkEphemerisData*>(e);
    const TSkyNavData* nav = SkyNavDataOf(probe);
    for (int prn = 1; prn <= 32; ++prn) {
      if (!nav->present[prn]) continue;
      eph->records[prn] = skystores::PackEphemeris(nav->eph[prn]);
      ++eph->count;
    }
    const TSkyScenario* s = SkyScenarioOf(probe);
    const TQkLla lla{s->lat, s->lon, s->height};
    TQkEcef receiver{};
    Lla2EcefC(&lla, &receiver);
    SkyDestroy(&probe);
    if (AdmSetUpdatePeriod(d->adm, kEphemerisType, kDayS) != 0) return;
    d->lastPositionEcef[0] = receiver.x;
    d->lastPositionEcef[1] = receiver.y;
    d->lastPositionEcef[2] = receiver.z;
    if (FmCreateTracking(d) < 0) return;
    d->tracking->referencePoint = receiver;
    TQkAgpsTime now{};
    if (QkFmGetHardwareTime(d, &now) < 0 || UpdateCalibrationTime(d, now, 1) < 0) return;
    d->config.trackingSnapDuration = 512;
    d->config.trackingPeriod = 10;
    d->snapRequest.requestedLength = 512;
    d->trackingActive = 1;
    QkTrackModesInstall();
    int rc = UpdateRequiredFlags(nullptr, d, 0);
    rc = TrackingCleanJobs(nullptr, d, rc);
    if (GlobalTrackInit(nullptr, d, rc) < 0) return;
    ok = QkStateMachineRun(&TrackLoop, d, 0) >= 0 && d->rawResults.count >= 4;
  }
  ~Recorded() {
    harness.reset();
    QkApiGpsSetTrackModes(nullptr);
  }
};

}  // namespace trackbench
