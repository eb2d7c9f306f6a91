// The simulated driver as the process's driver backend: one simulated device, reached through
// the OS layer's backend table under the name "/dev/qkxdrv" with handles from 3 up, registered
// with QkOsDriverSimulatedRegister so that the engine's driver requests need no change.
#pragma once
#include "sim/driver/sim_driver.h"

// Creates the device with config (replacing an installed one; open handles become invalid)
// and registers the backend. Result 0, -1, -5.
int SimDrvInstall(const TSimDrvConfig* config);
// Unregisters the backend and destroys the device. Always 0.
int SimDrvUninstall();
// The installed device, or null (tests and tools read its log and set its faults).
TSimDriver* SimDrvInstalled();
