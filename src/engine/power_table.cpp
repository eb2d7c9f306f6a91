// The gain table (see the header).
#include "engine/power_table.h"

const u8 gPowerManagmentTable[kQkPowerRows][kQkPowerColumns] = {
    {1, 1, 0}, {2, 2, 1}, {3, 3, 2}, {4, 4, 3}, {4, 4, 4}, {4, 4, 4}, {4, 4, 4}};
