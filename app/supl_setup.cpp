// The daemon's SUPL stand-in set-up (see the header).
#include "app/supl_setup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/aiding/aiding_convert.h"
#include "config/aiding/ephemeris_store.h"
#include "protocols/supl/supl_records.h"
#include "records/aiding_records.h"
#include "sim/sky/rinex_nav.h"
#include "sim/sky/scenario.h"
#include "sim/supl/sim_supl.h"

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// One RINEX broadcast record in the engineering units of the aiding-update interface.
TQkDmbEphemeris Engineering(const TSkyEphemeris& r) {
  TQkDmbEphemeris d{};
  d.satellite = static_cast<s16>(r.prn);
  // The source record carries the full GPS week, while this field takes the week modulo 1024: week
  // 2190 becomes 142.
  d.week = static_cast<u16>(r.week % 1024);
  // The one issue number of the RINEX record fills both fields, so the two always agree here.
  d.iode = d.iode2 = static_cast<u8>(r.iode);
  d.M0 = r.m0;
  d.deltaN = r.deltaN;
  d.e = r.e;
  d.sqrtA = r.sqrtA;
  d.OMEGA0 = r.omega0;
  d.i0 = r.i0;
  d.omega = r.omega;
  d.OMEGAdot = r.omegaDot;
  d.IDOT = r.idot;
  d.C_uc = r.cuc;
  d.C_us = r.cus;
  d.C_rc = r.crc;
  d.C_rs = r.crs;
  d.C_ic = r.cic;
  d.C_is = r.cis;
  d.T_GD = r.tgd;
  d.a_f0 = r.af0;
  d.a_f1 = r.af1;
  d.a_f2 = r.af2;
  d.health = static_cast<u32>(r.health);
  d.t_oe = static_cast<u32>(r.toe);
  // Only the second of the week is kept for the clock epoch; the week itself travels in the week
  // field above.
  d.t_oc = static_cast<u32>(r.toc.second);
  return d;
}

// The broadcast set the satellites transmit at the scenario's start, packed as the 'M' record.
int PackModel(const TSkyScenario& scenario, TSimSuplAssistance* a) {
  auto nav = std::make_unique<TSkyNavFile>();
  TSkyError error{};
  const int rc = SkyRinexNavRead(scenario.ephemerisPath, nav.get(), &error);
  if (rc < 0) {
    std::fprintf(stderr, "SorvaneEngine: SUPL stand-in: %s\n", error.text);
    return rc;
  }
  TQkEphemerisData set{};
  for (int prn = 1; prn <= kQkAidingMaxPrn; ++prn) {
    const int index = SkyRinexNavSelect(nav.get(), prn, scenario.start);
    // Slots are indexed by PRN, so slot 0 stays unused and a satellite with no record for the
    // start time keeps its zeroed slot.
    if (index < 0) continue;
    const TQkDmbEphemeris d = Engineering(nav->records[index]);
    TQkEphemerisRecord record{};
    if (QkDmbEphemerisReadFromBuf(&d, sizeof d, &record) < 0) continue;
    record.week %= 1024;  // as broadcast: the engine resolves the roll-over
    set.records[prn] = record;
  }
  // The loop stores records without counting them, so this step has to follow it and precede the
  // encoding.
  SetEphCollCount(&set);
  QkSuplEncodeModel(&set, a->model);
  // Reached only after the navigation file was read; on a read error the early return leaves the
  // flag and model untouched.
  a->haveModel = true;
  return 0;
}

}  // namespace

int AppSuplSetup(const char* scenarioPath) {
  SimSuplInstall();
  TSimSuplFaults faults;
  SimSuplFaultsFromEnvironment(&faults);
  SimSuplSetFaults(&faults);
  auto scenario = std::make_unique<TSkyScenario>();
  TSkyError error{};
  int rc = SkyScenarioRead(scenarioPath, scenario.get(), &error);
  if (rc < 0) return rc;
  TSimSuplAssistance a;
  a.week = static_cast<u16>(scenario->start.week);
  a.seconds = static_cast<u32>(scenario->start.second);
  // The fraction of a second becomes whole nanoseconds, cut off rather than rounded: 0.25 gives
  // 250000000.
  a.nanoseconds = static_cast<u32>(scenario->start.fraction * 1e9);
  a.latitudeDeg = scenario->lat * kDegreesPerRadian;
  a.longitudeDeg = scenario->lon * kDegreesPerRadian;
  a.altitudeM = scenario->height;
  if (const char* offset = std::getenv("SORVANE_SUPL_OFFSET")) {
    // "100,-50" moves the reference 100 m north and 50 m south-to-west sense negative east; with
    // "100" alone just the north offset changes.
    std::sscanf(offset, "%lf,%lf", &a.offsetNorthM, &a.offsetEastM);
  }
  rc = PackModel(*scenario, &a);
  // Handed over even when the model could not be packed, so time and position are still served
  // while rc reports the ephemeris error.
  SimSuplSetAssistance(&a);
  return rc;
}

int AppSuplTeardown() { return SimSuplUninstall(); }
