// Seams of engine control whose owners are not built yet: the long-term ephemeris integrity
// check and the priority management. Each keeps its final signature and answers -2 (not
// available) until its module replaces it. QkStandInModeWait is the single state of the
// stand-in mode machines of the neighbouring subsystems.
#pragma once
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkThread;

// Checks the long-term ephemeris against the fix. -2 here.
int LteIntegrityCheckStatus(TQkAgpsData* data);
// Raises "_FM_" to its high level around a snap request / lowers it again. -2 here.
int FmHighPriorityEnter(TQkAgpsData* data);
int FmHighPriorityExit(TQkAgpsData* data);
// Registers / removes a thread's priority request. -2 here.
int FmDpmStart(TQkAgpsData* data, TQkThread* thread, u32 normalLevel, u32 config, u32 importance);
int FmDpmStop(TQkAgpsData* data, TQkThread* thread);

// A mode that is not built: waits up to 1 s on "ModeSwitch" of the engine context and
// returns -22, so a pass of the mode control ends instead of spinning.
int QkStandInModeWait(void* user, void* context, int previousResult);
