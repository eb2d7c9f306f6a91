// Terrain-height lookup of the tracking navigation. Until tiles can be loaded, every position
// is answered as "tile not cached".
#pragma once
#include "common/types.h"
#include "position/height_lookup.h"

// Height (m, out[0]; kQkHeightNone when none) and its quality (out[1]; -1 when none) at
// latitude, longitude (degrees) from the cached tiles. 0 when the tile is cached; -9 when it
// is not (out is set to none); -3 for null arguments.
int QkHeightDatabaseGet(void* database, const double position[3], s16 out[2]);
