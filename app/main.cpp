// The daemon: the engine on the receiver of this machine, or on the simulated receiver when
// there is no driver device (or SORVANE_DRIVER=sim). NMEA goes to standard output and commands
// come in on standard input, as the bundled configuration says; SIGINT and SIGTERM stop it.
//
// Environment of the simulated receiver: SORVANE_SCENARIO (the sky, by default the bundled
// open-sky scenario), SORVANE_SIM_CLOCK_ERROR (seconds added to the scenario's GPS time when
// the engine's clock is set, default 0), SORVANE_CLOCK=virtual (the process virtual clock).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coldstart/modes.h"
#include "common/file.h"
#include "common/os/os_clock.h"
#include "common/os/os_driver.h"
#include "engine/daemon.h"
#include "engine/engine_api.h"
#include "protocols/protocols.h"
#include "records/agps_defaults.h"
#include "sim/driver/sim_setup.h"
#include "app/supl_setup.h"
#include "trackmodes/modes.h"

namespace {

bool UseSimulatedReceiver() {
  const char* driver = std::getenv("SORVANE_DRIVER");
  if (driver != nullptr && std::strcmp(driver, "sim") == 0) return true;
  return QkFileIsExists(kQkDriverDevice) != 1;
}

}  // namespace

int main() {
  std::printf("=============== SorvaneEngine started ===================\n");
  std::fflush(stdout);
  if (QkDaemonInstallSignals() < 0) {
    std::perror("sigaction");
    return 1;
  }
  if (QkOsClockSelectFromEnvironment() < 0) return 2;
  const bool virtualClock = QkOsClockIsVirtual() != 0;
  // On the virtual clock this thread holds time while it works, like every engine thread.
  if (virtualClock) QkOsClockThreadRegister("main");

  QkApiGpsSetProtocolsRegistration(QkProtocolsRegister);
  QkColdStartModesInstall();
  QkTrackModesInstall();

  TSimDrvSetup* sim = nullptr;
  if (UseSimulatedReceiver()) {
    const char* scenario = std::getenv("SORVANE_SCENARIO");
    if (scenario == nullptr || scenario[0] == '\0') scenario = SORVANE_DEFAULT_SCENARIO;
    TSkyError error{};
    if (SimDrvSetupScenario(scenario, virtualClock, &sim, &error) < 0) {
      std::fprintf(stderr, "SorvaneEngine: scenario %s: %s\n", scenario, error.text);
      return 2;
    }
    // The engine's clock reads the scenario's GPS time (through the engine's GPS-UTC
    // difference) plus the configured error.
    const char* clockError = std::getenv("SORVANE_SIM_CLOCK_ERROR");
    SimDrvSetupSetRealtime(sim, QKAGPS_DEFAULT_UTC_GPS_TIME_DIFF,
                           clockError != nullptr ? std::atof(clockError) : 0.0);
    AppSuplSetup(scenario);
  }
  const int code = QkDaemonRun(nullptr);
  AppSuplTeardown();
  SimDrvSetupDestroy(&sim);
  if (virtualClock) QkOsClockThreadUnregister();
  return code;
}
