// The cold start's table of mode machines, job handlers and hooks for the engine.
#pragma once
#include "engine/mode_tables.h"

extern const TQkColdStartModes gQkColdStartModes;
// Installs gQkColdStartModes with the engine. 0.
int QkColdStartModesInstall();
