// Seams of engine control: the long-term ephemeris integrity check (maintenance_flags.cpp),
// the priority management (engine/dpm.h, included for its callers), and
// QkStandInModeWait, the single state of the stand-in mode machines of the neighbouring
// subsystems.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"
#include "engine/dpm.h"

struct TQkAgpsData;
struct TQkThread;

// After a fix: with enough satellites of the fix on long-term ephemeris and a small HDOP, the
// collection of self-assisted ephemeris is switched off at the next data update. 0; -1 null.
int LteIntegrityCheckStatus(TQkAgpsData* data);

// A mode that is not built: waits up to 1 s on "ModeSwitch" of the engine context and
// returns -22, so a pass of the mode control ends instead of spinning.
int QkStandInModeWait(void* user, void* context, int previousResult);

