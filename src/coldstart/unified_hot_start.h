// The aided cold start's top machine: with ephemeris, a reference position and a rough time
// but no fix, the mode detects the aided satellites in one long raw snap, tries a coarse-time
// fix with enough of them, and otherwise synchronises the time by the HOW and fixes with
// range/Doppler and compressed snaps. It succeeds only with an accepted fix (FM state bit
// 0x800000, set by the coarse-time fix on a correlation snap); after the fine-time path it
// ends with -3 even when a fix was published, and the top-level mode machine picks the next
// mode.
#pragma once
#include "common/state_machine.h"

int UnifiedHotStartCleanJobs(void* user, void* context, int previous);
int UnifieHotStartInitialize(void* user, void* context, int previous);
int UnifiedHotStartTerminate(void* user, void* context, int previous);

extern const TQkStateMachine UnifiedHotStart;
