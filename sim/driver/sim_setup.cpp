// The simulated receiver as the daemon runs it (see sim_setup.h).
#include "sim/driver/sim_setup.h"

#include <new>

#include "common/os/os_clock.h"
#include "common/os/os_time.h"
#include "common/result_codes.h"
#include "sim/driver/sim_sky_link.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_source.h"

// Setup runs from scenario to sky or recording, then source, link and installed driver, and
// teardown takes the driver off first. The clock reading and counter value stored around the
// install are the common origin of the time conversions below, so those conversions hold only for
// this one install.
struct TSimDrvSetup {
  TSkyScenario* scenario = nullptr;  // as read (a recording has no sky)
  TSky* sky = nullptr;
  TSkySource* source = nullptr;
  TSimDrvSkyLink* link = nullptr;
  s64 startNs = 0;
  u64 startCounter = 0;      // the counter at the install
  double ticksPerSecond = 0;  // the counter's true rate
};

namespace {
constexpr double kGpsEpochUnixSeconds = 315964800.0;  // 1980-01-06 00:00:00 UTC
constexpr double kSecondsPerWeek = 604800.0;
}  // namespace

int SimDrvSetupScenario(const char* path, bool virtualClock, TSimDrvSetup** out,
                        TSkyError* error) {
  if (path == nullptr || out == nullptr) return EQkInvalidArgument;
  auto* s = new (std::nothrow) TSimDrvSetup;
  if (s == nullptr) return EQkNoMemory;
  s->scenario = new (std::nothrow) TSkyScenario;
  // A failed allocation becomes an ordinary rc, so this and each later failure skips the remaining
  // steps and reaches the single cleanup below.
  int rc = s->scenario != nullptr ? SkyScenarioRead(path, s->scenario, error) : EQkNoMemory;
  // A recording plays its samples; correlation rows are then computed from them, as the chip
  // does, since a recording carries no truth.
  if (rc >= 0 && s->scenario->hasRecording) {
    rc = SkySourceOpenFile(s->scenario->recordingPath, &s->source, error);
  } else if (rc >= 0) {
    rc = SkyCreate(s->scenario, &s->sky, error);
    if (rc >= 0) rc = SkySourceFromSky(s->sky, &s->source);
  }
  TSimDrvConfig c;
  SimDrvConfigDefaults(&c);
  c.virtualClock = virtualClock;
  c.correlationFromTruth = true;
  if (rc >= 0) {
    // Set before the link is created, while tcxoHz and startCounter already hold their defaults:
    // the link copies those two, so changing them afterwards would put chip and link on different
    // time scales.
    c.truePpm = s->scenario->tcxoPpm;
    rc = SimDrvSkyLinkCreate(s->source, &c, s->scenario, &s->link);
  }
  if (rc >= 0) {
    c.source = SimDrvSkyLinkSource(s->link);
    s->startNs = QkOsClockMonotonicNs();
    s->startCounter = c.startCounter;
    // True rate, not nominal: 16,368,000 Hz at +1 ppm gives 16,368,016.368 ticks per second.
    s->ticksPerSecond = c.tcxoHz * (1.0 + c.truePpm * 1e-6);
    rc = SimDrvInstall(&c);
  }
  if (rc < 0) {
    SimDrvSetupDestroy(&s);
    return rc;
  }
  *out = s;
  return 0;
}

void SimDrvSetupDestroy(TSimDrvSetup** setup) {
  if (setup == nullptr || *setup == nullptr) return;
  TSimDrvSetup* s = *setup;
  // A link exists once setup has got as far as the install. The driver's source record points at
  // the link, so the driver goes before the link, and the link before the source it renders from.
  if (s->link != nullptr) SimDrvUninstall();
  SimDrvSkyLinkDestroy(&s->link);
  SkySourceClose(&s->source);
  SkyDestroy(&s->sky);
  delete s->scenario;
  delete s;
  *setup = nullptr;
}

const TSkyScenario* SimDrvSetupScenarioOf(const TSimDrvSetup* setup) {
  return setup != nullptr ? setup->scenario : nullptr;
}

s64 SimDrvSetupStartNs(const TSimDrvSetup* setup) { return setup != nullptr ? setup->startNs : 0; }

double SimDrvSetupGpsSecondsNow(const TSimDrvSetup* setup) {
  const TSkyScenario* s = SimDrvSetupScenarioOf(setup);
  if (s == nullptr) return 0.0;
  const double elapsed = static_cast<double>(QkOsClockMonotonicNs() - setup->startNs) * 1e-9;
  return s->start.week * kSecondsPerWeek + s->start.second + s->start.fraction + elapsed;
}

double SimDrvSetupSecondsAtTicks(const TSimDrvSetup* setup, u64 ticks) {
  if (setup == nullptr || setup->ticksPerSecond <= 0.0) return 0.0;
  // The unsigned difference is read as signed, so a tick 100 before the start counter gives -100
  // ticks and a small negative time instead of a huge one.
  return static_cast<double>(static_cast<s64>(ticks - setup->startCounter)) / setup->ticksPerSecond;
}

int SimDrvSetupSetRealtime(const TSimDrvSetup* setup, int gpsMinusUtc, double errorSeconds) {
  if (SimDrvSetupScenarioOf(setup) == nullptr) return EQkInvalidArgument;
  // For GPS second 1,391,040,000 and gpsMinusUtc 18, with no error, this gives 1,707,004,782.
  const double unix = kGpsEpochUnixSeconds + SimDrvSetupGpsSecondsNow(setup) - gpsMinusUtc +
                      errorSeconds;
  timespec value{};
  value.tv_sec = static_cast<time_t>(unix);
  // A double of this size resolves about 0.24 microseconds, which bounds how fine the nanoseconds
  // can be.
  value.tv_nsec = static_cast<long>((unix - static_cast<double>(value.tv_sec)) * 1e9);
  return QkOsClockSetRealtime(&value);
}
