// The tracking modes' table of mode machines, job handlers and hooks for the engine.
#pragma once
#include "engine/mode_tables.h"

extern const TQkTrackModes gQkTrackModes;
// Installs gQkTrackModes and the navigation-reset check with the engine. 0.
int QkTrackModesInstall();
