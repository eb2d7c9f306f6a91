// Stand-ins for the tracking modes that engine control registers before the modes exist: the
// job handlers (-2).
// A module that builds one deletes its line here.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkRawResults;


