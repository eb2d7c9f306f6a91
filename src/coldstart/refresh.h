// The refresh of the satellites the unaided search found: about every 15 s a 512-ms
// correlation snap (capture mode 1) on the satellites of the results list, programmed around
// each one's predicted code phase, measured again with the non-coherent tracking detector and
// put back into the results list, the last-results record and the sky download's tables.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

inline constexpr u32 kQkRefreshPeriodS = 14;  // a refresh is due when more have passed
inline constexpr u32 kQkRefreshSnapMs = 512;

// Condition (user, engine context, pass, previous): true when more than 14 whole seconds
// passed since the last refresh (which then becomes now). False on abort, with an empty
// results list or without the hardware time.
int RefreshSatellitesCond(void* user, void* context, int pass, int previous);
// Actions (user, engine context, previous result).
// Merges the finished search job's results into the results list (ages above 45 s dropped).
// The time read's result.
int RefreshSatellites(void* user, void* context, int previous);
// The 512-ms one-block correlation snap on the 1-s grid, or at the scheduled type-0 start.
// 0, or the scheduled lookup's error.
int RefreshSatellitesPrepareSnap(void* user, void* context, int previous);
// Aiding helper: one channel per satellite of the results list (at most 15), 15 gates,
// gain from the hardware SNR table (0 with the AGC flag), one or two noise channels. 0.
int RefreshSatellitesAidingHelper(TQkAgpsData* data);
// The snap wait (time-to-snap + snap length + 300 ms); keeps the block's buffer.
int RefreshSatellitesSnapWait(void* user, void* context, int previous);
// Detection over the block: satellites found (0 or more), -3 nothing found, or the
// detector's error.
int RefreshSatellitesSnapDetect(void* user, void* context, int previous);

extern const TQkStateMachine RefreshSatellitesSM;
