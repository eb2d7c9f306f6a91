// Stand-ins of the tracking signal-processing services (see the header).
#include "tracking/standins.h"

u32 STC_MemSize() { return kQkStcMemSize; }
