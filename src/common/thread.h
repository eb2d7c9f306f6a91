// Thread objects: a named OS thread with a wake event, shut-down flags and a priority level
// 0..8 that, with the one global base priority, gives the thread's nice value. Also the list
// of live threads (watchdog, priority re-application), CPU time from /proc, and the crash
// record "Exception.txt". Records: TQkThread, EQkThreadPriority.
#pragma once
#include <pthread.h>

#include <atomic>

#include "common/event.h"
#include "common/types.h"

enum EQkThreadPriority : u32 {
  EQkThreadPriorityLowest = 0,
  EQkThreadPriorityVeryLow = 1,
  EQkThreadPriorityLow = 2,
  EQkThreadPriorityBelowNormal = 3,
  EQkThreadPriorityNormal = 4,
  EQkThreadPriorityAboveNormal = 5,
  EQkThreadPriorityHigh = 6,
  EQkThreadPriorityVeryHigh = 7,
  EQkThreadPriorityHighest = 8,
};

inline constexpr u32 QKAGPS_DEFAULT_BASE_PRIORITY = 3;
inline constexpr u32 kQkThreadListSize = 20;
inline constexpr u32 kQkThreadNameMax = 31;
inline constexpr u32 kQkThreadDestroyTimeoutUs = 60000000;  // 60 s

// State flag bits.
inline constexpr u32 kQkThreadRunning = 0x1;
inline constexpr u32 kQkThreadEnded = 0x2;
inline constexpr u32 kQkThreadShutdown = 0x4;
inline constexpr u32 kQkThreadAbandoned = 0x8;  // destroy gave up; the thread frees itself

struct TQkThread;
using TQkThreadEntry = int (*)(TQkThread* thread);

// One zero-filled heap block (tag "thread", owner the name). The flags, ids and the end
// event are read by other threads and are atomic.
struct TQkThread {
  pthread_t osHandle;               // 0 until the OS thread exists
  TQkEvent wakeEvent;               // "%sEvent"
  std::atomic<TQkEvent> endEvent;   // only while QkThreadDestroy waits
  std::atomic<u32> stateFlags;
  void* context;
  TQkThreadEntry entry;
  u32 userValue;
  std::atomic<u32> threadId;        // kernel id as the thread reads it (log table, tracker)
  char name[32];
  std::atomic<s32> osId;            // kernel id used for nice values and /proc statistics
  std::atomic<u32> priorityLevel;
  std::atomic<u32> maxBasePriority;
};

// Creates and starts a thread: -1 null address or bad name (0 or more than 31 characters,
// logged "alN" / "alM,%s,%d"); -5 when the OS thread cannot be made; -5 when the list of 20
// is full (the thread runs, unlisted, and *thread is set). The stack size is not used.
// Returns only once the thread has published its kernel id; a failure to apply the nice
// value is logged "alJ,%s" and still gives 0.
int QkThreadStart(TQkThread** thread, const char* name, TQkThreadEntry entry, u32 stackSize,
                  void* context, u32 userValue, u32 priorityLevel, u32 maxBasePriority);
// Unlists the thread, requests shut-down and waits for the entry to return (up to the destroy
// time-out), then joins and frees it and clears *thread: the free result. A thread still alive
// after the time-out is abandoned: its object stays allocated until its entry returns, *thread
// is cleared and the result is -15. -1 for a null address or thread.
int QkThreadDestroy(TQkThread** thread);
// Destroy time-out in microseconds (kQkThreadDestroyTimeoutUs by default; tests shorten it).
void QkThreadDestroyTimeoutSet(u32 microseconds);

int QkThreadSignalShutdown(TQkThread* thread);
int QkThreadIsShutdownCalled(TQkThread* thread, u8* called);
int QkThreadEventWait(TQkThread* thread, u32 timeoutUs);
int QkThreadEventSignal(TQkThread* thread);
int QkThreadEventReset(TQkThread* thread);

// Priority level of the thread: applied first, stored only when applying succeeded.
int QkThreadSetPriority(TQkThread* thread, u32 level);
int QkThreadGetPriority(TQkThread* thread, u32* level);
// Stores the base, logs "alw,%d,%d" and re-applies every listed thread: level 8 first when the
// base rises, level 0 first otherwise. The result of the last application.
int QkThreadSetBasePriority(u32 base);
int QkThreadGetBasePriority(u32* base);
int QkThreadSetMaxBasePriority(TQkThread* thread, u32 value);
// The nice value the level would give: 16 - 2 x (min(base, max base) + level), clamped to
// -20..19 (0 contribution for values above 8).
int QkThreadGetOsPriority(TQkThread* thread, u32 level, s32* nice);
int QkThreadSlotPeriodSet(TQkThread* thread, u32 period);
// CPU time of the thread: (user + system ticks) x 5; 0 when /proc cannot be read.
int QkGetThreadTimes(TQkThread* thread, u32* time);
// The calling thread's kernel id.
int QkThreadGetRunningId(u32* id);
int QkThreadKill(TQkThread* thread);
// For a crash handler that ends the calling thread: marks the calling thread's object (when it
// runs a thread of this module) ended, with one lock-free store, so that its destroy joins it
// at once instead of waiting out the time-out for an entry that never returns.
// Async-signal-safe.
void QkThreadEndedBySignal();
// First listed thread that is not alive -> *dead, "Thread [%s] Destroy !" and 0; 1 when all
// are alive. -1 for a null address.
int QkThreadAnyRunning(TQkThread** dead);
// 1 alive; 0 (recorded in "Exception.txt", ended flag set) when not; 255 for null.
int QkThreadIsRunning(TQkThread* thread);

// The entry wrapper's steps around the entry function.
int QkThreadMainBegin(TQkThread* thread);
int QkThreadMainEnd(TQkThread* thread);
