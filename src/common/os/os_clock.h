// The process clock. By default every reading and wait uses the host's clocks. In the virtual
// mode (tests, the scenario runner, SORVANE_CLOCK=virtual) one virtual time serves the monotonic
// markers, the realtime clock and every platform wait; it moves only when every known thread is
// blocked in a platform wait, and then jumps to the earliest deadline among the waiters. CPU
// work takes no virtual time, so a minute of signal can take a second and results do not depend
// on the machine's load. Waits due at one instant are decided in a known order: an event wait
// that reaches its deadline gives way to every other wait due at that instant first, so a
// signal given at the deadline's own instant ends it as signalled on every run.
//
// Known threads: platform threads register when they start and unregister when they end; any
// other thread (a test's main thread) may register itself. A known thread that runs, or waits
// for a mutex that is not a platform lock, holds the clock. A thread that exits without
// unregistering is dropped at its exit. Threads that are not known still wait on virtual time;
// they only never hold it.
//
// Deadlock guard: when every known thread waits without a deadline, no outside read is pending
// and nothing changed for the grace period, the clock logs every waiting thread and what it
// waits on, then calls the deadlock handler. The default handler aborts the process with that
// report; a handler that returns makes those waits give EQkDeadlock.
#pragma once
#include <poll.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "common/types.h"

inline constexpr s64 kQkOsClockNoDeadline = INT64_MAX;
// Virtual monotonic time when the mode is selected: fixed, so that runs repeat exactly.
inline constexpr s64 kQkOsClockVirtualStartNs = 1000 * 1000000000LL;

// Mode. Selecting either mode while another known thread lives gives EQkBusy and a log line,
// and the clock stays as it was. Selecting the virtual mode starts virtual time at
// kQkOsClockVirtualStartNs and the realtime clock at the host's realtime of that moment (plus
// the process-wide offset, as always).
int QkOsClockUseVirtual();
int QkOsClockUseHost();
// SORVANE_CLOCK=virtual selects the virtual mode, "host" the host clocks; unset or empty
// changes nothing (a test may have chosen already); any other value gives EQkInvalidArgument
// and a log line. Platform start-up (QkSystemInit) calls it before the engine starts threads.
int QkOsClockSelectFromEnvironment();
// 1 in the virtual mode. One load: the cost of the check on every platform call.
int QkOsClockIsVirtual();

// The monotonic clock in nanoseconds: CLOCK_MONOTONIC, or virtual time.
s64 QkOsClockMonotonicNs();
// The host's realtime clock in nanoseconds since 1970, or in the virtual mode the realtime of
// the selection plus the virtual time elapsed since (without the process-wide offset).
s64 QkOsClockHostRealtimeNs();

// Known threads. Register: the calling thread becomes known under name (cut at 31 characters);
// registering again renames it. 0, or EQkInvalidArgument for a null name.
int QkOsClockThreadRegister(const char* name);
// The calling thread is no longer known. 0 also when it was not.
int QkOsClockThreadUnregister();
// Number of known threads alive.
u32 QkOsClockKnownThreads();

// Sleeps of the calling thread on the process clock. A negative or non-finite duration is
// taken as 0 and logged. 0, or EQkDeadlock from the guard.
int QkOsClockSleepNs(s64 ns);
int QkOsClockSleepSeconds(double seconds);

// A condition for code that keeps its own std::mutex (the simulated chip): waits with the
// caller's lock held; the lock is released while blocked and held again on return.
// deadlineNs is absolute on QkOsClockMonotonicNs (kQkOsClockNoDeadline for none). 0 when
// notified (or woken spuriously in the host mode), EQkTimeout at the deadline, EQkDeadlock.
struct TQkOsCondition {
  std::condition_variable cv;  // host mode
  u64 sequence = 0;            // virtual mode, guarded by the clock
  const char* name = "condition";
};
int QkOsConditionWait(TQkOsCondition* condition, std::unique_lock<std::mutex>& lock, s64 deadlineNs);
void QkOsConditionNotifyAll(TQkOsCondition* condition);

// poll(2) on the process clock, with its results and errno. In the virtual mode a wait with a
// time-out returns at the virtual deadline when nothing arrived, and at once when a descriptor
// is ready; a wait without one counts as idle (something outside may wake it). A wait cut by
// the deadlock guard gives -1 with errno EDEADLK.
int QkOsClockPoll(pollfd* fds, nfds_t count, int timeoutMs);

// Deadlock handler: called (outside every lock) with the report when the guard fires. Null
// restores the default, which aborts.
using TQkOsClockDeadlockHandler = void (*)(const char* report);
void QkOsClockDeadlockHandlerSet(TQkOsClockDeadlockHandler handler);
// Wall time for which the deadlocked state must last before the guard fires (threads the clock
// does not know may still wake a waiter). Default 5000 ms.
void QkOsClockDeadlockGraceSet(u32 milliseconds);

// ---- For the OS layer's waits (locks, events, joins) ----------------------------------------
// The clock's lock; every virtual wait state is guarded by it. Never log or call out with it.
std::mutex& QkOsClockMutex();
// Under the clock's lock: blocks the calling thread on object (kind and name say what it is,
// for the guard's report) until QkOsClockWakeLocked wakes it or virtual time reaches
// deadlineNs. 1 woken, 0 deadline reached, EQkDeadlock.
int QkOsClockBlockLocked(std::unique_lock<std::mutex>& held, const void* object, const char* kind,
                         const char* name, s64 deadlineNs);
// Under the clock's lock: returns once every other known thread is blocked and no other wait is
// due at the present virtual instant, so that whatever happens at this instant (a thread woken
// at the same deadline, and all it sets off) has happened; time does not move meanwhile. At
// once in the host mode. 0 or EQkDeadlock.
int QkOsClockSettleLocked(std::unique_lock<std::mutex>& held);
// Under the clock's lock: wakes up to count threads blocked on object; how many were woken.
u32 QkOsClockWakeLocked(const void* object, u32 count);
// The calling thread's wait record (made on first use); identifies lock owners.
const void* QkOsClockSelf();
// Under the clock's lock: the virtual time now.
s64 QkOsClockNowLocked();
// pthread_create with the new thread's wait record made before it returns (virtual mode), so
// that a join at once after the start finds what to wait for. 0 or the pthread error number.
int QkOsClockThreadCreate(pthread_t* handle, void* (*body)(void*), void* argument);
// Joins handle on the process clock: in the virtual mode the joiner waits as blocked (without
// a deadline) until the thread's record is gone, so a thread that still sleeps can run on.
int QkOsClockJoin(pthread_t handle);
