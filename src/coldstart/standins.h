// Stand-ins for the cold-start modes that engine control registers and nests before the
// modes exist: the job handlers (-2) and the aided cold-start machine (one state that waits on
// "ModeSwitch" and ends the pass with -22). A module that builds one deletes its line here.
// Jobs 8 and 12: coldstart/frame_jobs.h.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

int HandleFtsDetectHow(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);

extern const TQkStateMachine UnifiedHotStart;
