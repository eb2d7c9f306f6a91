// The simulated receiver as the daemon runs it (see sim_setup.h).
#include "sim/driver/sim_setup.h"

#include <new>

#include "common/result_codes.h"
#include "sim/driver/sim_sky_link.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_source.h"

struct TSimDrvSetup {
  TSky* sky = nullptr;
  TSkySource* source = nullptr;
  TSimDrvSkyLink* link = nullptr;
};

int SimDrvSetupScenario(const char* path, bool virtualClock, TSimDrvSetup** out,
                        TSkyError* error) {
  if (path == nullptr || out == nullptr) return EQkInvalidArgument;
  auto* s = new (std::nothrow) TSimDrvSetup;
  if (s == nullptr) return EQkNoMemory;
  int rc = SkyOpen(path, &s->sky, error);
  if (rc >= 0) rc = SkySourceFromSky(s->sky, &s->source);
  TSimDrvConfig c;
  SimDrvConfigDefaults(&c);
  c.virtualClock = virtualClock;
  c.correlationFromTruth = true;
  if (rc >= 0) {
    c.truePpm = SkyScenarioOf(s->sky)->tcxoPpm;
    rc = SimDrvSkyLinkCreate(s->source, &c, SkyScenarioOf(s->sky), &s->link);
  }
  if (rc >= 0) {
    c.source = SimDrvSkyLinkSource(s->link);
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
  if (s->link != nullptr) SimDrvUninstall();
  SimDrvSkyLinkDestroy(&s->link);
  SkySourceClose(&s->source);
  SkyDestroy(&s->sky);
  delete s;
  *setup = nullptr;
}
