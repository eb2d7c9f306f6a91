// Jobs executor: a bounded ring of caller-owned jobs served in order by one worker thread,
// with a handler, context, priority ceiling and prologue/epilogue values per job type and
// one work pad shared by all handlers. Owns `TQkJobDescriptor` and `TQkJobsExecutor`.
#pragma once
#include <atomic>
#include <cstddef>

#include "common/event.h"
#include "common/lock.h"
#include "common/types.h"

struct TQkThread;

inline constexpr u32 kQkJobTypeCount = 21;  // types 0..20
inline constexpr u8 kQkJobTypeNone = 20;    // "no type" for the cancel and wait arguments

enum EQkJobState : u8 {
  EQkJobStateFree = 0,      // also finished, removed or refused
  EQkJobStateReserved = 1,  // filled by its owner, not held by the executor
  EQkJobStateQueued = 2,
  EQkJobStateRunning = 3,
};

// Header at the start of every job record; the payload follows in the same record, which
// must stay valid until its state is back to 0.
struct TQkJobDescriptor {
  s32 id;        // sequence id, set by QkJobsExecutorAdd
  u8 type;       // handler index 0..20
  s32 priority;  // thread priority level while the job runs
  u8 state;      // EQkJobState
  u8 cancel;     // 1: the handler should stop early
};
static_assert(sizeof(TQkJobDescriptor) == 16);
static_assert(offsetof(TQkJobDescriptor, type) == 4 && offsetof(TQkJobDescriptor, priority) == 8 &&
              offsetof(TQkJobDescriptor, state) == 12 && offsetof(TQkJobDescriptor, cancel) == 13);

// The state and cancel bytes are shared between the posting thread, the worker and the
// handler; these read and write them without a data race.
inline u8 QkJobStateGet(const TQkJobDescriptor* job) {
  return std::atomic_ref<u8>(const_cast<u8&>(job->state)).load(std::memory_order_acquire);
}
inline void QkJobStateSet(TQkJobDescriptor* job, u8 state) {
  std::atomic_ref<u8>(job->state).store(state, std::memory_order_release);
}
inline u8 QkJobCancelGet(const TQkJobDescriptor* job) {
  return std::atomic_ref<u8>(const_cast<u8&>(job->cancel)).load(std::memory_order_acquire);
}
inline void QkJobCancelSet(TQkJobDescriptor* job, u8 cancel) {
  std::atomic_ref<u8>(job->cancel).store(cancel, std::memory_order_release);
}

// handler(context, job, work pad, pad size); its result is ignored.
using TQkJobHandler = int (*)(void* context, TQkJobDescriptor* job, void* workPad, u32 padSize);
// Run around every job with the type's context and values.
using TQkJobPrologue = int (*)(void* context, TQkThread* worker, s32 priority, u32 value1,
                               u32 value2);
using TQkJobEpilogue = int (*)(void* context, TQkThread* worker, u32 value1, u32 value2);

struct TQkJobsExecutor {
  u32 count;     // jobs held in the ring (queued or running)
  u32 capacity;  // ring size given at create
  TQkJobHandler handlers[kQkJobTypeCount];
  void* contexts[kQkJobTypeCount];
  TQkJobDescriptor** ring;  // capacity job pointers, inside the same allocation
  TQkThread* worker;
  u32 head;     // ring index of the next job to run
  u32 tail;     // ring index where the next job is put
  s32 lastId;   // sequence id of the most recently added job
  TQkLock lock;          // "JobExecutor": ring, count, indices, job states, waiters
  TQkEvent doneEvent;    // "JobExecutor": after every job handled, once per blocked waiter
  u8 waiters;            // callers currently blocked in a wait of this executor
  void* workPad;         // shared scratch buffer, allocated at start
  u32 padSize;           // largest pad size registered
  u8 noThread;           // 1: jobs are only queued
  s32 owner;             // id of the mode that owns the executor
  TQkJobPrologue prologue;
  TQkJobEpilogue epilogue;
  u32 value1[kQkJobTypeCount];
  u32 value2[kQkJobTypeCount];
  u32 ceiling[kQkJobTypeCount];  // maximum base priority while a job of the type runs
  u32 normalPriority;            // the worker's own level, restored after each job
  u32 normalCeiling;             // the worker's own maximum base priority
  u8 started;                    // 1 once the work pad is allocated: pad sizes are fixed
  // Hand-over of the teardown when destroy gives up waiting for the worker: whichever of
  // the two comes second (the worker leaving its loop, destroy abandoning it) frees.
  u8 workerDone;
  u8 orphaned;
};

// Allocates an executor with a ring of `capacity` jobs into *handle (no thread yet).
// -11 for a null handle, -1 for capacity 0 or a ring too large for one block; the
// allocation's, lock's or event's error.
int QkJobsExecutorCreate(TQkJobsExecutor** handle, u32 capacity, TQkJobPrologue prologue,
                         TQkJobEpilogue epilogue);
// Registers the handler of one type; the executor's pad size becomes the maximum registered.
// -8 for a type above 20; -11 for a null executor or context; -108 (nothing registered)
// after start for a pad size above the one allocated.
int QkJobsExecutorSetHandler(TQkJobsExecutor* executor, u32 type, TQkJobHandler handler,
                             void* context, u32 padSize, u32 priorityCeiling, u32 value1,
                             u32 value2);
// Allocates the work pad and, unless noThread is set, starts the worker thread `name`.
// -36 when already started; the allocation's or thread's error.
int QkJobsExecutorStart(TQkJobsExecutor* executor, u32 threadValue, u8 noThread,
                        const char* name, u32 priority, u32 priorityCeiling);
// Queues a job the caller filled (type 0..20, priority, cancel 0, state 2) and wakes the
// worker. -11 null; -8 (state 0, nothing queued) for a bad type or state; -34 (state 0)
// when the ring is full; else 0 or the wake-up error.
int QkJobsExecutorAdd(TQkJobsExecutor* executor, TQkJobDescriptor* job);
// Runs or drops the job at the head; -8 for corrupt indices (ring untouched).
int QkJobsExecutorRunNextJob(TQkJobsExecutor* executor);
// 1 when no job is held or the executor is null; a snapshot read without the lock.
int QkJobsExecutorIsEmpty(TQkJobsExecutor* executor);
// *count = jobs held (queued or running).
int QkJobsExecutorGetNumJobInQ(TQkJobsExecutor* executor, u32* count);
// Raises the cancel byte of every held job of that type (of every type) not in state 0.
int QkJobsExecutorCancelJobs(TQkJobsExecutor* executor, u8 type);
int QkJobExecutorCancelAllJobs(TQkJobsExecutor* executor);
// Cancels the jobs of cancelType (20 = none); unless waitType is 20, blocks until no job of
// waitType is queued or running. Returns the last count (0) or a wait error.
int QkJobsExecutorWaitForJobs(TQkJobsExecutor* executor, u8 waitType, u8 cancelType);
// Back-pressure: while more than floor(2 x capacity / 3) jobs are held, cancels the jobs
// of cancelType (20 = none) and blocks until at most that many remain.
int QkJobsExecutorValidateAllJobsInQ(TQkJobsExecutor* executor, u8 cancelType);
// Takes every held job in `state` off the ring (state 0) and closes the gaps. A running
// job is never taken off: the worker still owns its slot.
int QkJobsExecutorRemoveJobs(TQkJobsExecutor* executor, u8 state);
// Takes the held job with that sequence id off the ring; -9 when the ring is empty or the
// id is not held, -38 when that job is running.
int QkJobsExecutorRemove(TQkJobsExecutor* executor, s32 id);
// When the most recently added job is still held in `state`, takes it off and gives its
// id; else *id = -1. -11 for a null id.
int QkJobsExecutorSearchAndRemove(TQkJobsExecutor* executor, u8 state, s32* id);
// On a change of owner (*changed = 1): removes the queued jobs, cancels the others and
// blocks until none is held; then stores the owner. The same owner gives *changed = 0.
int QkJobsExecutorSetOwner(TQkJobsExecutor* executor, s32 owner, u8* changed);
// Destroys the worker (which drains the ring first), frees the work pad, wakes blocked
// waiters every 100 ms until none is left, frees the executor and clears *handle.
// When the worker does not end within the thread destroy time-out, the executor, its pad
// and its lock stay alive for the worker, which frees them when its loop ends; *handle is
// cleared and the result is -15. -11 for a null handle.
int QkJobsExecutorDestroy(TQkJobsExecutor** handle);

int QkJobsExecutorSetPriority(TQkJobsExecutor* executor, u32 priority);  // checks only; 0
int QkJobsExecutorStop(TQkJobsExecutor* executor);                       // checks only; 0
int QkJobsExecutorGetLastJobsId(TQkJobsExecutor* executor, s32* id);
int QkJobsExecutorThreadHandlerGet(TQkJobsExecutor* executor, TQkThread** thread);
