// The daemon's SUPL library on the simulated receiver: the stand-in of sim/supl answering
// sessions with the scenario's start time, receiver position and broadcast ephemeris.
// Environment: SORVANE_SUPL_FAULTS (the stand-in's faults and answer delay) and
// SORVANE_SUPL_OFFSET ("<north m>,<east m>", the reference location's offset from the truth).
#pragma once

// Installs the stand-in with the scenario's answers. 0; the scenario's or ephemeris file's
// read error (the stand-in is installed all the same, with a time and position only when the
// scenario was read).
int AppSuplSetup(const char* scenarioPath);
// Removes the stand-in. 0.
int AppSuplTeardown();
