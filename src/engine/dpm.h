// Dynamic priority management: the request table (a thread doing time-critical work asks to
// run raised; the most important request is the active one), the monitor "DPMM" that measures
// the active thread's CPU share once a second and moves its raised level one step at a time,
// the scheduler "DPMS" that duty-cycles it between its raised and normal levels and switches
// idle on and off, and idle itself (priority mode: a low global base priority; standby mode:
// the mode machine's standby with the chip powered off).
#pragma once
#include "common/types.h"

struct TQkAgpsData;
struct TQkThread;

// The request the modes make for "_FM_" around their heavy computations (the first position,
// the HOW correlation of every strip): its normal level and its importance.
inline constexpr u32 kQkFmRaisedLevel = 7;
inline constexpr u32 kQkFmRaisedImportance = 4;

// Registers or updates a thread's request (0, -3 for a full table, -1 for null arguments).
int FmDpmStart(TQkAgpsData* data, TQkThread* thread, u32 normalLevel, u32 config, u32 importance);
// Removes a thread's request; answers -3, which callers ignore; -1 for null arguments.
int FmDpmStop(TQkAgpsData* data, TQkThread* thread);
// The job executors' prologue and epilogue around a job.
int FmJobsProlog(TQkAgpsData* data, TQkThread* worker, u32 jobLevel, u32 config, u32 importance);
int FmJobsEpilog(TQkAgpsData* data, TQkThread* worker);
// Saves the base priority the flow manager asks for and applies it unless idle is active.
int FmSetBasePriority(TQkAgpsData* data, u32 base);
// "_FM_" raised to its high level around a snap request / lowered to its low level after it.
int FmHighPriorityEnter(TQkAgpsData* data);
int FmHighPriorityExit(TQkAgpsData* data);
// Kept for diagnosis: frees every request (the active thread back to its normal level) /
// forgets the learned levels, with restoreLevels 1 also every raised level. 0; -1 null.
int FmDpmClearRequestList(TQkAgpsData* data);
int FmDpmClearDecisions(TQkAgpsData* data, int restoreLevels);

// Idle on / off in the configured idle mode (0 priority, 1 standby). 0; -1 null.
int QkAgpsIdleOn(TQkAgpsData* data);
int QkAgpsIdleOff(TQkAgpsData* data);

// The monitor's state between its decisions.
struct TQkDpmMonitorState {
  u32 nextWaitUs;    // 0 = wait for a signal
  u32 lastWaitUs;
  TQkThread* thread;  // whose CPU time the reference holds
  u32 referenceCpu;  // ms
  u32 referenceMs;   // marker
  u8 haveReference;
  u32 starved;       // consecutive starved seconds
};
// One pass of "DPMM" after a wait (woken: ended by a signal) with the active thread's CPU time
// cpuMs (0: the read failed) at marker nowMs; sets state->nextWaitUs. 0; -1 null.
int QkDpmMonitorStep(TQkAgpsData* data, TQkDpmMonitorState* state, u8 woken, u32 cpuMs, u32 nowMs);

// The scheduler's state between its wakes.
struct TQkDpmSchedulerState {
  u32 nextWaitUs;    // 0 = wait for a signal
  u8 debouncing;     // an idle-on request is being held for 2 s
  u32 requestMs;     // marker of its start
  u8 confirming;     // an idle-off in priority mode waits 12 s for a new request
};
// One pass of "DPMS" after a wait (woken: ended by a signal) at marker nowMs. 0; -1 null.
int QkDpmSchedulerStep(TQkAgpsData* data, TQkDpmSchedulerState* state, u8 woken, u32 nowMs);

// Entries of "DPMM" and "DPMS" (context: the engine).
int dynamicPriorityManagmentThread(TQkThread* self);
int DpmSchedulerThread(TQkThread* self);
