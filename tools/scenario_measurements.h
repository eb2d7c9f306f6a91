// The --measurements mode of sorvane-scenario (see scenario_measurements.cpp).
#pragma once

// argv[0] is "--measurements"; the exit status of the mode.
int ScenarioMeasurementsMain(int argc, char** argv);
