// Terrain heights for the fixes' altitude checks. The height database sits above the fixes (it
// belongs to the tracking navigation), so the fixes reach it through a lookup that the engine
// installs when it is created; without one every position is answered as "no height".
#pragma once
#include "common/types.h"

inline constexpr s16 kQkHeightNone = static_cast<s16>(0x8000);
inline constexpr s16 kQkHeightQualityNone = -1;

// Height (m, out[0]; kQkHeightNone when none) and its quality (out[1]; -1 when none) at
// latitude, longitude (degrees) from a height database.
using TQkHeightLookup = int (*)(void* database, const double position[3], s16 out[2]);

// Installs the lookup (null removes it). 0.
int QkPositionSetHeightLookup(TQkHeightLookup lookup);
// The installed lookup's answer. Without a lookup: out set to none and -9 (not found); -3 for
// null arguments either way.
int QkPositionHeightGet(void* database, const double position[3], s16 out[2]);
