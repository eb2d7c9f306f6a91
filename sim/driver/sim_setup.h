// The simulated receiver as the daemon runs it: the scenario's sky, the link that feeds it to
// the chip, and the simulated driver installed as the process's driver backend, on the host's
// monotonic clock, with correlation rows from the sky's truth (the sample path is slower than
// real time for 16 channels). Owns TSimDrvSetup.
#pragma once
#include "sim/driver/sim_backend.h"
#include "sim/sky/sky_error.h"

struct TSimDrvSetup;

// Opens the scenario at path and installs the driver (the TCXO error is the scenario's; the
// counter's start value is the scenario's counter point). virtualClock is for tests.
// Result 0; the sky's -31/-35/-16 with error filled; -1, -5.
int SimDrvSetupScenario(const char* path, bool virtualClock, TSimDrvSetup** out,
                        TSkyError* error);
// Uninstalls the driver and frees the sky; null is allowed. *setup becomes null.
void SimDrvSetupDestroy(TSimDrvSetup** setup);
