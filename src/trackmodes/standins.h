// Stand-ins for the tracking modes that engine control registers and nests before the modes
// exist: the job handlers (-2), the hot-start and signal-test machines (one state
// that waits on "ModeSwitch" and ends the pass with -22) and the snap query (-2).
// A module that builds one deletes its line here.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkRawResults;


extern const TQkStateMachine SignalTestSM;

