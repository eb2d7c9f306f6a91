// Test engine of the tracking-mode tests: the mode harness (simulated chip on the virtual
// clock) over a sky of every satellite of the bundled ephemeris at the test site, that
// ephemeris packed into the engine's aiding data manager, the tracking navigation created at
// the true receiver position, a calibration from the simulator clock, and the tracking
// modes' table installed. The sky's truth at a snap's counter ticks is the reference.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "config/aiding/adm.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/results.h"
#include "hardware/hardware.h"
#include "position/geodesy.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "trackmodes/modes.h"

namespace trackengine {

constexpr u32 kEphemerisType = 0x2;
constexpr u32 kDayS = 86400;

// The ephemeris the sky's satellites broadcast into the engine's aiding data manager, current
// for a day; *receiver gets the scenario's site.
inline bool LoadBroadcastEphemeris(TQkAgpsData* d, const std::string& scenario, int startSeconds,
                                   TQkEcef* receiver) {
  const skytest::SkyPtr probe = skytest::MakeSky(scenario, startSeconds);
  if (!probe) return false;
  void* e = nullptr;
  if (AdmGetDataPtr(d->adm, kEphemerisType, &e) != 0 || e == nullptr) return false;
  auto* eph = static_cast<TQkEphemerisData*>(e);
  const TSkyNavData* nav = SkyNavDataOf(probe.get());
  for (int prn = 1; prn <= 32; ++prn) {
    if (!nav->present[prn]) continue;
    eph->records[prn] = skystores::PackEphemeris(nav->eph[prn]);
    ++eph->count;
  }
  const TSkyScenario* s = SkyScenarioOf(probe.get());
  const TQkLla lla{s->lat, s->lon, s->height};
  Lla2EcefC(&lla, receiver);
  return AdmSetUpdatePeriod(d->adm, kEphemerisType, kDayS) == 0;
}

struct TrackEngine {
  std::unique_ptr<modeharness::ModeHarness> harness;
  TQkAgpsData* d = nullptr;
  TQkEcef receiver{};
  int startSeconds = 520200;  // the sky's start, s of GPS week 2190
  double engineClockOffsetS = 0.0;  // the engine clock against the sky's GPS time

  // seed: the sky's noise seed; ppm: the chip's true oscillator error; body: the scenario's
  // elements after <start> (empty: every satellite at the test site, exact clock).
  bool awt = false;  // set before Start: aiding while tracking on

  bool Start(int seed = 1, double ppm = 0.0, bool jobThreads = true, const std::string& body = "") {
    const std::string scenario = body.empty() ? chipsnap::ScenarioBody({}, ppm, seed) : body;
    modeharness::TConfig c;
    c.sky = skytest::MakeSky(scenario, startSeconds).release();
    c.tcxoPpm = ppm;
    c.jobThreads = jobThreads;
    c.jobQueue = 18;  // as the daemon's "JOBE"
    c.engineClockOffsetS = engineClockOffsetS;
    harness = std::make_unique<modeharness::ModeHarness>(c);
    if (!harness->ok()) return false;
    d = harness->Data();
    if (!LoadBroadcastEphemeris(d, scenario, startSeconds, &receiver)) return false;
    d->lastPositionEcef[0] = receiver.x;
    d->lastPositionEcef[1] = receiver.y;
    d->lastPositionEcef[2] = receiver.z;
    if (FmCreateTracking(d) < 0) return false;
    // The position a fix would have left: the aiding predicts from the reference point.
    d->tracking->referencePoint = receiver;
    // The calibration: the simulator clock's GPS time now.
    TQkAgpsTime now{};
    if (QkFmGetHardwareTime(d, &now) < 0) return false;
    if (UpdateCalibrationTime(d, now, 1) < 0) return false;
    d->config.trackingSnapDuration = 512;
    d->config.trackingPeriod = 10;
    d->snapRequest.requestedLength = 512;
    // The tests step the track loop a period at a time: aiding while tracking, which runs
    // every period itself until tracking ends, is switched on by the tests of it.
    d->awt.switchedOff = awt ? 0 : 1;
    QkTrackModesInstall();
    return true;
  }

  ~TrackEngine() {
    harness.reset();
    QkApiGpsSetTrackModes(nullptr);
  }
};

}  // namespace trackengine
