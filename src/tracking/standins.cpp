// Stand-ins of the tracking signal-processing services (see the header).
#include "tracking/standins.h"

#include "common/result_codes.h"

u32 STC_MemSize() { return kQkStcMemSize; }
u32 BitDetectMemSize() { return kQkBitDetectMemSize; }

int BitDetectMngr(void*, u32, void*, int, void*) { return EQkNotSupported; }
