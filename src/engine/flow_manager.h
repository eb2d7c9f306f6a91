// The flow manager: the "_FM_" thread's start-up (snap buffer, terrain heights, idle, side
// threads, job executors), its main loop over the top-level mode machine and its orderly stop;
// the initialisation that makes the engine's events, locks, results ring and histories and
// binds the engine as the receiver of every message; the watchdog "WDOG"; and the process-wide
// flags of the engine's life (stop, watchdog-off, engine-stopped).
#pragma once
#include "common/jobs_executor.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkThread;

inline constexpr u32 kQkFmStackSize = 0xC000;
inline constexpr u32 kQkWatchdogPeriodUs = 2000000;
// Queue lengths of the two job executors.
inline constexpr u32 kQkJobsQueueNcfix = 4;   // "JENF"
inline constexpr u32 kQkJobsQueueMain = 18;   // "JOBE"
// Bytes of one record of the tracking navigation's history, and its depth.
inline constexpr u32 kQkNavigationHistoryRecord = 3504;
inline constexpr u32 kQkNavigationHistoryDepth = 6;
// Work pad of the how-word verification job.
inline constexpr u32 kQkColdStartMemSize = 43584;
// Exit code the close callback gets when the watchdog found a dead engine thread.
inline constexpr int kQkExitWatchdog = -99;

// One row of the job table: which executor serves the job, its handler, work-pad size, the
// maximum base priority while it runs and its priority-management configuration and
// importance. Registered in table order.
struct TQkFmJobRow {
  u8 type;
  u8 ncfixExecutor;  // 1 "JENF", 0 "JOBE"
  u32 padSize;
  u32 maxBase;
  u32 dpmConfig;
  u32 importance;
};
// The 20 rows in registration order (0-4, 6, 8, 12, 5, 7, 9-11, 13-19); the sizes are computed
// from the engine's thresholds. count gets 20.
int QkFmJobTable(const TQkAgpsData* data, TQkFmJobRow* rows, u32* count);
// The handler the flow manager registers for a job type: the engine's own verification job
// (14) or the installed mode table's; null when none provides it.
TQkJobHandler QkFmJobHandler(u32 type);

// The initialisation run by "_FM_" (events, locks, results ring, message bindings, hardware,
// notification monitor, saved time, first data update, navigation initialisation, tracking,
// histories). Always sets the initialisation-finished bit; the first failing step's code.
int QkAgpsFMInit(TQkAgpsData* data);
// The navigation initialisation from the saved positions (degrees): the last good fix (when
// CONFIG/INITIAL-POSITION/LAST-VALID is set) and the last fix, each with its ECEF position,
// latitude and longitude in radians, variances of 100 and the clock bias in metres. -1 null.
int FmInitializeNav(TQkAgpsData* data);
// "_FM_": start-up, main loop while the exit bit is clear, then the stop (with saving unless
// the watchdog fired). 0; the snap buffer's error when it cannot be had twice.
int FmRun(TQkThread* self);
// The orderly stop: runs once per engine (later calls only signal "Shutdown Event"); save = 1
// saves the aiding data that must be kept. The comm manager stays (stopped) for the daemon's
// stop call to free with the engine. 0; -1 for null.
int FmStop(TQkAgpsData* data, int save);
// Frees what outlives the stop: the predicted-satellite object and the coprocessor. -1 null.
int FmDestroy(TQkAgpsData* data);
// "WDOG": every 2 s checks that each listed thread lives; a dead one stops the engine without
// saving and closes the daemon with -99.
int WatchDogThread(TQkThread* self);

// Process-wide flags. The stop flag: set by the power-off request and at the watchdog's end.
int QkOverFlag();
void QkOverFlagSet();
// The daemon's stop call sets it before it destroys the watchdog, which then returns at once.
void QkFmWatchdogOffSet();
// Clears the stop, watchdog-off and engine-stopped flags: a new engine starts.
void QkFmProcessFlagsReset();
