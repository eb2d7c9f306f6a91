// Test engine of the tracking-mode tests: the mode harness (simulated chip on the virtual
// clock) over a sky of every satellite of the bundled ephemeris at the test site, that
// ephemeris packed into the engine's aiding data manager, the tracking navigation created at
// the true receiver position, a calibration from the simulator clock, and the tracking
// modes' table installed. The sky's truth at a snap's counter ticks is the reference.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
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
#include "trackmodes/tracking.h"

namespace trackengine {

constexpr u32 kEphemerisType = 0x2;
constexpr u32 kDayS = 86400;

// The bundled open-sky scenario's elements after <start>, with the noise seed replaced and,
// when cn0 is not 0, every signal level (dB-Hz); empty when the file cannot be read.
inline std::string OpenSkyBody(int seed, int cn0 = 0) {
  std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/data/scenarios/open-sky.xml");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  std::string body;
  for (const char* tag : {"<receiver", "<clock", "<signal"}) {
    const size_t at = text.find(tag);
    if (at == std::string::npos) return "";
    body += text.substr(at, text.find("/>", at) + 2 - at) + "\n";
  }
  body = std::regex_replace(body, std::regex("seed=\"[0-9]+\""), "seed=\"" + std::to_string(seed) + "\"");
  if (cn0 == 0) return body;
  return std::regex_replace(body, std::regex("cn0=\"[0-9.]+\""), "cn0=\"" + std::to_string(cn0) + "\"");
}

// A last position `metres` north of the receiver, kept both ways as the engine keeps it: the
// tracking starts at the ECEF one and takes its initial altitude from the geodetic one
// (degrees). Returns the ECEF point.
inline TQkEcef PlaceLastPositionNorth(TQkAgpsData* d, const TQkEcef& receiver, double metres) {
  TQkLla site{};
  Ecef2LlaC(&receiver, &site);
  const TQkLla north{site.latitude + metres / 6378137.0, site.longitude, site.height};
  TQkEcef reference{};
  Lla2EcefC(&north, &reference);
  d->lastPositionEcef[0] = reference.x;
  d->lastPositionEcef[1] = reference.y;
  d->lastPositionEcef[2] = reference.z;
  d->lastPosition.latitude = north.latitude * 57.29577951308232;
  d->lastPosition.longitude = north.longitude * 57.29577951308232;
  d->lastPosition.altitude = north.height;
  return reference;
}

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

// The tracking mode's entry rows, as the mode runs them before its first track loop pass.
inline int EnterTracking(TQkAgpsData* d) {
  int rc = UpdateRequiredFlags(nullptr, d, 0);
  rc = TrackingCleanJobs(nullptr, d, rc);
  return GlobalTrackInit(nullptr, d, rc);
}

// Only the ephemeris of svid is wanted: no almanac, ionosphere or TLM download.
inline void WantOnlyEphemerisOf(TQkAgpsData* d, int svid) {
  d->requestedDataMask = 0;
  d->almanacRequestMask = 0;
  d->ionosphereRequest = 0;
  d->tlmRequestMask = 0;
  for (auto& k : d->subframeRequest) k[1] = 0;
  for (u32 k = 0; k < 3; ++k) d->subframeRequest[k][1] = 1u << (svid - 1);
}

// The first satellite of the snap's aiding list that carries an ephemeris, 0 for none.
inline int FirstEphemerisAided(const TQkAgpsData* d) {
  const TQkAidingList& l = d->snapRequest.aiding;
  for (u32 i = 0; i < l.count && i < kQkAidingEntries; ++i) {
    if ((l.entries[i].flags & kQkAidingEphemeris) != 0) return l.entries[i].svid;
  }
  return 0;
}

}  // namespace trackengine
