// Seams of engine control: the long-term ephemeris integrity check (a stand-in answering -2
// until its module replaces it), the priority request table (dpm.cpp), and
// QkStandInModeWait, the single state of the stand-in mode machines of the neighbouring
// subsystems.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkThread;

// Checks the long-term ephemeris against the fix. -2 here.
int LteIntegrityCheckStatus(TQkAgpsData* data);
// The priority request table (dpm.cpp): registers / removes a thread's request (0, -3 for a
// full table; FmDpmStop answers -3, which callers ignore; -1 for null arguments), the job
// executors' prologue and epilogue around a job, and "_FM_" raised to its high level around a
// snap request / lowered to its low level after it.
int FmDpmStart(TQkAgpsData* data, TQkThread* thread, u32 normalLevel, u32 config, u32 importance);
int FmDpmStop(TQkAgpsData* data, TQkThread* thread);
int FmJobsProlog(TQkAgpsData* data, TQkThread* worker, u32 jobLevel, u32 config, u32 importance);
int FmJobsEpilog(TQkAgpsData* data, TQkThread* worker);
// Saves the base priority the flow manager asks for and applies it unless idle is active.
int FmSetBasePriority(TQkAgpsData* data, u32 base);
int FmHighPriorityEnter(TQkAgpsData* data);
int FmHighPriorityExit(TQkAgpsData* data);

// A mode that is not built: waits up to 1 s on "ModeSwitch" of the engine context and
// returns -22, so a pass of the mode control ends instead of spinning.
int QkStandInModeWait(void* user, void* context, int previousResult);

// Stand-ins of the flow manager's neighbours until they are built: idle-on at start
// (priority mode: marks idle active and requested; 0), and the two priority threads, which
// wait on their wake event until the exit bit or a shut-down request ends them (0).
int QkAgpsIdleOn(TQkAgpsData* data);
int DpmSchedulerThread(TQkThread* self);
int dynamicPriorityManagmentThread(TQkThread* self);
