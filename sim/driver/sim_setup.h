// The simulated receiver as the daemon runs it: the scenario's sky (or the recording it plays),
// the link that feeds it to the chip, and the simulated driver installed as the process's
// driver backend, on the host's monotonic clock, with correlation rows from the sky's truth
// (the sample path is slower than real time for 16 channels; a recording takes it, having no
// truth). Owns TSimDrvSetup.
#pragma once
#include "sim/driver/sim_backend.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky_error.h"

struct TSimDrvSetup;

// Opens the scenario at path and installs the driver (the TCXO error is the scenario's; the
// counter's start value is the scenario's counter point). virtualClock is for tests.
// Result 0; the sky's -31/-35/-16 (a recording's file: SkySourceOpenFile's) with error
// filled; -1, -5.
int SimDrvSetupScenario(const char* path, bool virtualClock, TSimDrvSetup** out,
                        TSkyError* error);
// The scenario the setup runs (null for a null setup).
const TSkyScenario* SimDrvSetupScenarioOf(const TSimDrvSetup* setup);
// The process clock's monotonic time at the install: the scenario's start.
s64 SimDrvSetupStartNs(const TSimDrvSetup* setup);
// Makes the process realtime clock read the scenario's GPS time now (start plus the time since
// the install), less gpsMinusUtc seconds (the UTC the engine will convert back), plus
// errorSeconds. 0; -1 for a null setup.
int SimDrvSetupSetRealtime(const TSimDrvSetup* setup, int gpsMinusUtc, double errorSeconds);
// The scenario's true GPS time now, as seconds since the GPS epoch (week x 604800 + second).
double SimDrvSetupGpsSecondsNow(const TSimDrvSetup* setup);
// The true GPS time at which the chip's counter reads ticks, as seconds since the scenario's
// start (the counter runs at the oscillator's true rate from its start value at the install).
double SimDrvSetupSecondsAtTicks(const TSimDrvSetup* setup, u64 ticks);
// Uninstalls the driver and frees the sky; null is allowed. *setup becomes null.
void SimDrvSetupDestroy(TSimDrvSetup** setup);
