// Stand-ins for the tracking signal-processing services that engine control calls before
// their modules exist: the work-pad sizes (the real figures). A module that builds one deletes
// its line here.
#pragma once
#include "common/types.h"

inline constexpr u32 kQkStcMemSize = 416656;

u32 STC_MemSize();
