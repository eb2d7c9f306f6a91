// The normalisation exponents (gain codes) of the correlator channels by power row (0..6) and
// column (ms per correlator output sample / 2), shared by the cold-start and tracking modes'
// channel settings.
#pragma once
#include "common/types.h"

extern const u8 gPowerManagmentTable[7][3];
