// The correlator's gain by signal power, shared by the cold-start and tracking snaps: one
// normalisation exponent (gain code) per power row and correlator output period.
// Owns gPowerManagmentTable.
#pragma once
#include "common/types.h"

// Gain codes by power row (0..6, strongest first) and column (ms per correlator output
// sample / 2, the last column for longer periods).
inline constexpr int kQkPowerRows = 7;
inline constexpr int kQkPowerColumns = 3;
extern const u8 gPowerManagmentTable[kQkPowerRows][kQkPowerColumns];
