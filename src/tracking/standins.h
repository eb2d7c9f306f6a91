// Stand-ins for the tracking signal-processing services that engine control calls before
// their modules exist: the work-pad sizes (the real figures) and the bit detection entry
// points, which answer -2. A module that builds one deletes its line here.
#pragma once
#include "common/types.h"

inline constexpr u32 kQkStcMemSize = 416656;
inline constexpr u32 kQkBitDetectMemSize = 19528;

u32 STC_MemSize();
u32 BitDetectMemSize();

// Bit detection on one satellite strip. -2 here.
int BitDetectMngr(void* workPad, u32 workPadSize, void* strip, int mode, void* out);
