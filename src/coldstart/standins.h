// Stand-ins for the cold-start modes that engine control registers and nests before the
// modes exist: the job handlers (-2), the aided and unaided cold-start machines (one state
// that waits on "ModeSwitch" and ends the pass with -22) and the download conditions (-2).
// A module that builds one deletes its line here. Jobs 8 and 12: coldstart/frame_jobs.h.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

extern const TQkStateMachine AutonomousNew;

