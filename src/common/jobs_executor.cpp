// Jobs executor: ring of job pointers under the executor lock, one worker thread that runs
// the head job with the lock released, and the waits on the job-done event.
#include "common/jobs_executor.h"

#include <cstdint>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"

namespace {

constexpr u32 kLogModule = kQkLogModuleFm;
constexpr u32 kWorkerStack = 0x6000;
constexpr u32 kWorkerSlotPeriod = 100;
// A waiter recounts at least this often, so a signal taken by another waiter cannot leave
// it blocked after the last job it waits for has ended.
constexpr u32 kWaitSliceUs = 100000;
constexpr u32 kDestroyPollUs = 100000;
constexpr u8 kAllTypes = 0xFF;

u32 CountGet(const TQkJobsExecutor* ex) {
  return std::atomic_ref<u32>(const_cast<u32&>(ex->count)).load(std::memory_order_acquire);
}
void CountSet(TQkJobsExecutor* ex, u32 value) {
  std::atomic_ref<u32>(ex->count).store(value, std::memory_order_release);
}

u32 RingIndex(const TQkJobsExecutor* ex, u32 from, u32 step) {
  return static_cast<u32>((static_cast<u64>(from) + step) % ex->capacity);
}

// Held jobs: the ring positions from the head, `count` of them.
template <typename F>
void ForEachHeld(TQkJobsExecutor* ex, F&& f) {
  const u32 n = CountGet(ex) <= ex->capacity ? CountGet(ex) : ex->capacity;
  for (u32 i = 0; i < n; ++i) {
    const u32 slot = RingIndex(ex, ex->head, i);
    if (ex->ring[slot] != nullptr) f(slot, ex->ring[slot]);
  }
}

// Jobs queued or running, of one type or of all (kAllTypes). Lock held.
u32 CountActive(TQkJobsExecutor* ex, u8 type) {
  u32 n = 0;
  ForEachHeld(ex, [&](u32, TQkJobDescriptor* job) {
    const u8 state = QkJobStateGet(job);
    if ((state == EQkJobStateQueued || state == EQkJobStateRunning) &&
        (type == kAllTypes || job->type == type)) {
      ++n;
    }
  });
  return n;
}

// Lock held.
void CancelHeld(TQkJobsExecutor* ex, u8 type) {
  ForEachHeld(ex, [&](u32 slot, TQkJobDescriptor* job) {
    if ((type == kAllTypes || job->type == type) && QkJobStateGet(job) != EQkJobStateFree) {
      QkJobCancelSet(job, 1);
      qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkJobsExecutorCancelJobs", "aiM,%d",
                            static_cast<int>(slot));
    }
  });
}

// Closes the gaps left by jobs set to state 0, keeping the order of the others. Lock held.
void FixHoles(TQkJobsExecutor* ex) {
  const u32 cap = ex->capacity;
  qkxlog_with_arguments(QKLOG_INFO, kLogModule, "FixHoles", "aiS,%d,%d,%d,%d",
                        static_cast<int>(ex->head), static_cast<int>(ex->tail),
                        static_cast<int>(CountGet(ex)), static_cast<int>(cap));
  if (CountGet(ex) == 0) {
    ex->head = 0;
    ex->tail = 0;
    for (u32 i = 0; i < cap; ++i) ex->ring[i] = nullptr;
    return;
  }
  // Walk head..tail unwrapped; head == tail with jobs held is a full ring, walked once.
  u32 span = (ex->tail + cap - ex->head) % cap;
  if (span == 0) span = cap;
  u32 i = 0;
  while (i < span) {
    TQkJobDescriptor* job = ex->ring[RingIndex(ex, ex->head, i)];
    // An empty slot inside the held range is a hole as well; leaving it would stall the head.
    if (job != nullptr && QkJobStateGet(job) != EQkJobStateFree) {
      ++i;
      continue;
    }
    for (u32 k = i; k + 1 < span; ++k) {
      ex->ring[RingIndex(ex, ex->head, k)] = ex->ring[RingIndex(ex, ex->head, k + 1)];
    }
    ex->ring[RingIndex(ex, ex->head, span - 1)] = nullptr;
    --span;
    ex->tail = (ex->tail + cap - 1) % cap;
  }
  u32 count = (ex->tail + cap - ex->head) % cap;
  if (count == 0 && ex->ring[ex->head] != nullptr) {
    count = cap;
    qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "FixHoles", "aiQ,%d,%d,%d",
                          static_cast<int>(ex->head), static_cast<int>(ex->tail),
                          static_cast<int>(count));
  }
  CountSet(ex, count);
  qkxlog_with_arguments(QKLOG_INFO, kLogModule, "FixHoles", "aiO,%d,%d,%d,%d",
                        static_cast<int>(ex->head), static_cast<int>(ex->tail),
                        static_cast<int>(count), static_cast<int>(cap));
}

// Takes the head slot off the ring. Lock held.
void PopHead(TQkJobsExecutor* ex) {
  CountSet(ex, CountGet(ex) - 1);
  ex->ring[ex->head] = nullptr;
  ex->head = RingIndex(ex, ex->head, 1);
}

// Blocks on the job-done event while `active(ex)` exceeds `limit`, recounting after every
// wake-up. Lock not held on entry; `wake` runs after each wake-up with the new count.
template <typename Active, typename Wake>
int WaitWhileAbove(TQkJobsExecutor* ex, u32 limit, Active&& active, Wake&& wake) {
  int rc = QkLock(ex->lock);
  if (rc < 0) return rc;
  int result = EQkOk;
  u32 n = active(ex);
  while (n > limit) {
    ++ex->waiters;
    QkLockRelease(ex->lock);
    const int w = QkEventWait(ex->doneEvent, kWaitSliceUs);
    QkLock(ex->lock);
    --ex->waiters;
    n = active(ex);
    wake(n);
    if (w < 0 && w != EQkTimeout) {
      result = w;
      break;
    }
  }
  QkLockRelease(ex->lock);
  return result < 0 ? result : static_cast<int>(n);
}

// Runs f() under the executor lock; the lock's error, or the release result.
template <typename F>
int Locked(TQkJobsExecutor* ex, F&& f) {
  const int rc = QkLock(ex->lock);
  if (rc < 0) return rc;
  f();
  return QkLockRelease(ex->lock);
}

// Sets every held job in `state` to 0 (never a running one) and compacts. Lock held.
void RemoveInState(TQkJobsExecutor* ex, u8 state) {
  if (state == EQkJobStateRunning) return;
  ForEachHeld(ex, [&](u32, TQkJobDescriptor* job) {
    if (QkJobStateGet(job) == state) QkJobStateSet(job, EQkJobStateFree);
  });
  FixHoles(ex);
}

// Frees the work pad, hands held jobs back, releases blocked waiters, then frees the
// executor. Called by destroy, or by an abandoned worker once its loop has ended. Lock
// not held; nothing else may use the executor any more but its waiters.
int Teardown(TQkJobsExecutor* ex) {
  QkLock(ex->lock);
  if (ex->workPad != nullptr) QkMemoryFreeEx(&ex->workPad, __FILE__, __LINE__);
  // Jobs still held (only without a worker) go back to their owners.
  ForEachHeld(ex, [](u32, TQkJobDescriptor* job) { QkJobStateSet(job, EQkJobStateFree); });
  for (u32 i = 0; i < ex->capacity; ++i) ex->ring[i] = nullptr;
  CountSet(ex, 0);
  ex->head = 0;
  ex->tail = 0;
  // A waiter recounts (nothing held now) and leaves; none may stay on a destroyed event.
  while (ex->waiters > 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "QkJobsExecutorDestroy", "aiA,%d",
                          static_cast<int>(ex->waiters));
    QkEventSignal(ex->doneEvent);
    QkLockRelease(ex->lock);
    QkTimeSleep(kDestroyPollUs);
    QkLock(ex->lock);
  }
  QkLockRelease(ex->lock);
  QkEventDestroy(&ex->doneEvent);
  const int rc = QkLockDestroy(&ex->lock);
  QkMemoryFree(&ex);
  return rc;
}

int JobExecutorThread(TQkThread* thread) {
  TQkJobsExecutor* ex = static_cast<TQkJobsExecutor*>(thread->context);
  // Jobs queued before start run with the worker known to the prologue and priorities.
  QkLock(ex->lock);
  ex->worker = thread;
  QkLockRelease(ex->lock);
  for (;;) {
    while (CountGet(ex) != 0) {
      const int rc = QkJobsExecutorRunNextJob(ex);
      // Every waiter gets its own wake-up: a counting event wakes one waiter per signal.
      QkLock(ex->lock);
      const u32 signals = ex->waiters > 0 ? ex->waiters : 1;
      QkLockRelease(ex->lock);
      for (u32 i = 0; i < signals; ++i) QkEventSignal(ex->doneEvent);
      // Corrupt indices cannot be repaired here: wait for the next wake-up, do not spin.
      if (rc == EQkOutOfBounds) break;
    }
    u8 shutdown = 0;
    QkThreadIsShutdownCalled(thread, &shutdown);
    if (shutdown) break;
    QkThreadEventWait(thread, kQkWaitForever);
    QkThreadIsShutdownCalled(thread, &shutdown);
    if (shutdown) break;
  }
  QkLock(ex->lock);
  ex->workerDone = 1;
  ex->worker = nullptr;
  const bool orphaned = ex->orphaned != 0;
  QkLockRelease(ex->lock);
  if (orphaned) {
    qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "JobExecutorThread", "aiJ");
    Teardown(ex);
  }
  return EQkOk;
}

}  // namespace

int QkJobsExecutorCreate(TQkJobsExecutor** handle, u32 capacity, TQkJobPrologue prologue,
                         TQkJobEpilogue epilogue) {
  if (handle == nullptr) return EQkNullPointer;
  const u64 size = sizeof(TQkJobsExecutor) + static_cast<u64>(capacity) * sizeof(void*);
  // The allocator takes a 32-bit size: a ring that does not fit must not wrap to a small block.
  if (capacity == 0 || size > 0xFFFFFFF8ull) return EQkInvalidArgument;
  TQkJobsExecutor* ex = nullptr;
  int rc = QkMemoryAllocateEx(reinterpret_cast<void**>(&ex), static_cast<u32>(size), "JobExec",
                              "global", __FILE__, __LINE__);
  if (rc < 0) return rc;
  ex->capacity = capacity;
  ex->ring = reinterpret_cast<TQkJobDescriptor**>(ex + 1);
  ex->prologue = prologue;
  ex->epilogue = epilogue;
  rc = QkLockCreate(&ex->lock, "JobExecutor");
  if (rc >= 0) rc = QkEventCreate(&ex->doneEvent, "JobExecutor");
  if (rc < 0) {
    if (ex->lock != nullptr) QkLockDestroy(&ex->lock);
    QkMemoryFree(&ex);
    return rc;
  }
  *handle = ex;
  return EQkOk;
}

int QkJobsExecutorSetHandler(TQkJobsExecutor* executor, u32 type, TQkJobHandler handler,
                             void* context, u32 padSize, u32 priorityCeiling, u32 value1,
                             u32 value2) {
  if (executor == nullptr || context == nullptr) return EQkNullPointer;
  if (type >= kQkJobTypeCount) return EQkOutOfBounds;
  int rc = QkLock(executor->lock);
  if (rc < 0) return rc;
  // The pad is allocated once at start: a larger need afterwards would overrun it.
  if (executor->started && padSize > executor->padSize) {
    QkLockRelease(executor->lock);
    return EQkInSufficientWorkPadSize;
  }
  executor->handlers[type] = handler;
  executor->contexts[type] = context;
  executor->ceiling[type] = priorityCeiling;
  executor->value1[type] = value1;
  executor->value2[type] = value2;
  if (padSize > executor->padSize) executor->padSize = padSize;
  return QkLockRelease(executor->lock);
}

int QkJobsExecutorStart(TQkJobsExecutor* executor, u32 threadValue, u8 noThread,
                        const char* name, u32 priority, u32 priorityCeiling) {
  if (executor == nullptr) return EQkNullPointer;
  int rc = QkLock(executor->lock);
  if (rc < 0) return rc;
  if (executor->started) {
    QkLockRelease(executor->lock);
    return EQkAlreadyExists;
  }
  const char* tag = name != nullptr ? name : "JobExec";
  if (executor->padSize > 0) {
    rc = QkMemoryAllocateEx(&executor->workPad, executor->padSize, tag, "workpad", __FILE__,
                            __LINE__);
    if (rc < 0) {
      QkLockRelease(executor->lock);
      return rc;
    }
  }
  executor->started = 1;
  executor->noThread = noThread;
  executor->normalPriority = priority;
  executor->normalCeiling = priorityCeiling;
  QkLockRelease(executor->lock);
  qkxlog_with_arguments(QKLOG_INFO, kLogModule, "QkJobsExecutorStart", "aiB");
  if (noThread) return EQkOk;

  TQkThread* worker = nullptr;
  rc = QkThreadStart(&worker, tag, JobExecutorThread, kWorkerStack, executor, threadValue,
                     priority, priorityCeiling);
  if (worker == nullptr) return rc < 0 ? rc : EQkGeneralError;
  QkLock(executor->lock);
  // The worker may have left its loop already only when destroyed, which cannot race start.
  executor->worker = worker;
  QkLockRelease(executor->lock);
  QkThreadSlotPeriodSet(worker, kWorkerSlotPeriod);
  return rc;
}

int QkJobsExecutorAdd(TQkJobsExecutor* executor, TQkJobDescriptor* job) {
  if (executor == nullptr || job == nullptr) return EQkNullPointer;
  // A type past the handler table or a job not marked queued would be indexed out of
  // bounds or left at the head for ever; refuse it before it is held.
  const u8 state = QkJobStateGet(job);
  if (job->type >= kQkJobTypeCount || state != EQkJobStateQueued) {
    QkJobStateSet(job, EQkJobStateFree);
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkJobsExecutorAdd", "aiI,%d,%d",
                          static_cast<int>(job->type), static_cast<int>(state));
    return EQkOutOfBounds;
  }
  int rc = QkLock(executor->lock);
  if (rc < 0) return rc;
  if (CountGet(executor) >= executor->capacity) {
    QkJobStateSet(job, EQkJobStateFree);
    QkLockRelease(executor->lock);
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkJobsExecutorAdd", "aiI");
    return EQkTableFull;
  }
  // Sequence ids wrap after 2^31 jobs rather than overflow.
  executor->lastId = static_cast<s32>(static_cast<u32>(executor->lastId) + 1u);
  job->id = executor->lastId;
  executor->ring[executor->tail] = job;
  executor->tail = RingIndex(executor, executor->tail, 1);
  CountSet(executor, CountGet(executor) + 1);
  if (executor->worker != nullptr) {
    rc = QkThreadEventSignal(executor->worker);
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkJobsExecutorAdd", "aiI,%d", rc);
    }
  }
  const int unlock = QkLockRelease(executor->lock);
  return rc < 0 ? rc : unlock;
}

int QkJobsExecutorRunNextJob(TQkJobsExecutor* executor) {
  if (executor == nullptr) return EQkNullPointer;
  TQkJobsExecutor* ex = executor;
  int rc = QkLock(ex->lock);
  if (rc < 0) return rc;
  if (CountGet(ex) > ex->capacity || ex->head >= ex->capacity) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkJobsExecutorRunNextJob", "x17,%d,%d",
                          static_cast<int>(CountGet(ex)), static_cast<int>(ex->head));
    QkLockRelease(ex->lock);
    return EQkOutOfBounds;
  }
  if (CountGet(ex) == 0) return QkLockRelease(ex->lock);

  TQkJobDescriptor* job = ex->ring[ex->head];
  const u8 state = job != nullptr ? QkJobStateGet(job) : u8{EQkJobStateFree};
  if (job == nullptr || state != EQkJobStateQueued || job->type >= kQkJobTypeCount) {
    // Removed, refused, re-reserved by its owner or retyped after it was queued: drop it.
    // Leaving it would keep the count up with nothing to run, and the worker would spin.
    if (job != nullptr && state == EQkJobStateQueued) QkJobStateSet(job, EQkJobStateFree);
    PopHead(ex);
    return QkLockRelease(ex->lock);
  }

  QkJobStateSet(job, EQkJobStateRunning);
  const u8 type = job->type;
  const TQkJobHandler handler = ex->handlers[type];
  if (handler != nullptr) {
    void* context = ex->contexts[type];
    const u32 v1 = ex->value1[type];
    const u32 v2 = ex->value2[type];
    const u32 ceiling = ex->ceiling[type];
    const s32 priority = job->priority;
    TQkThread* worker = ex->worker;
    void* pad = ex->workPad;
    const u32 padSize = ex->padSize;
    QkLockRelease(ex->lock);
    if (ex->prologue != nullptr) ex->prologue(context, worker, priority, v1, v2);
    if (worker != nullptr) {
      QkThreadSetMaxBasePriority(worker, ceiling);
      QkThreadSetPriority(worker, static_cast<u32>(priority));
    }
    handler(context, job, pad, padSize);
    if (worker != nullptr) {
      QkThreadSetMaxBasePriority(worker, ex->normalCeiling);
      QkThreadSetPriority(worker, ex->normalPriority);
    }
    if (ex->epilogue != nullptr) ex->epilogue(context, worker, v1, v2);
    rc = QkLock(ex->lock);
    if (rc < 0) return rc;
  }
  QkJobStateSet(job, EQkJobStateFree);
  if (ex->ring[ex->head] == job) {
    PopHead(ex);
  } else {
    // Only a running job's own slot can be taken from under it by a bad removal; close
    // whatever gap is left instead of dropping the job that now sits at the head.
    FixHoles(ex);
  }
  return QkLockRelease(ex->lock);
}

int QkJobsExecutorIsEmpty(TQkJobsExecutor* executor) {
  return executor == nullptr || CountGet(executor) == 0 ? 1 : 0;
}

int QkJobsExecutorGetNumJobInQ(TQkJobsExecutor* executor, u32* count) {
  if (executor == nullptr || count == nullptr) return EQkNullPointer;
  return Locked(executor, [&] { *count = CountGet(executor); });
}

int QkJobsExecutorCancelJobs(TQkJobsExecutor* executor, u8 type) {
  if (executor == nullptr) return EQkNullPointer;
  return Locked(executor, [&] { CancelHeld(executor, type); });
}

int QkJobExecutorCancelAllJobs(TQkJobsExecutor* executor) {
  return QkJobsExecutorCancelJobs(executor, kAllTypes);
}

int QkJobsExecutorWaitForJobs(TQkJobsExecutor* executor, u8 waitType, u8 cancelType) {
  if (executor == nullptr) return EQkNullPointer;
  qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkJobsExecutorWaitForJobs", "d5,%08x,%d",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(executor)),
                        static_cast<int>(waitType));
  if (cancelType != kQkJobTypeNone) QkJobsExecutorCancelJobs(executor, cancelType);
  if (waitType == kQkJobTypeNone) return EQkOk;
  qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkJobsExecutorWaitForJobs", "aiF");
  const int rc = WaitWhileAbove(
      executor, 0, [waitType](TQkJobsExecutor* ex) { return CountActive(ex, waitType); },
      [](u32 n) {
        qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkJobsExecutorWaitForJobs", "aiD,%d",
                              static_cast<int>(n));
      });
  qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkJobsExecutorWaitForJobs", "aiE");
  return rc;
}

int QkJobsExecutorValidateAllJobsInQ(TQkJobsExecutor* executor, u8 cancelType) {
  if (executor == nullptr) return EQkNullPointer;
  const u32 limit = 2 * executor->capacity / 3;
  int rc = QkLock(executor->lock);
  if (rc < 0) return rc;
  const u32 held = CountActive(executor, kAllTypes);
  if (held <= limit) return QkLockRelease(executor->lock);
  qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkJobsExecutorValidateAllJobsInQ", "aiz,%d",
                        static_cast<int>(held));
  if (cancelType != kQkJobTypeNone) CancelHeld(executor, cancelType);
  QkLockRelease(executor->lock);
  rc = WaitWhileAbove(
      executor, limit, [](TQkJobsExecutor* ex) { return CountActive(ex, kAllTypes); },
      [limit](u32 n) {
        qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkJobsExecutorValidateAllJobsInQ",
                              "aiw,%d,%d", static_cast<int>(n), static_cast<int>(limit));
      });
  return rc < 0 ? rc : EQkOk;
}

int QkJobsExecutorRemoveJobs(TQkJobsExecutor* executor, u8 state) {
  if (executor == nullptr) return EQkNullPointer;
  return Locked(executor, [&] { RemoveInState(executor, state); });
}

int QkJobsExecutorRemove(TQkJobsExecutor* executor, s32 id) {
  if (executor == nullptr) return EQkNullPointer;
  int rc = QkLock(executor->lock);
  if (rc < 0) return rc;
  if (CountGet(executor) == 0) {
    QkLockRelease(executor->lock);
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkJobsExecutorRemove", "aiG");
    return EQkNotFound;
  }
  TQkJobDescriptor* found = nullptr;
  ForEachHeld(executor, [&](u32, TQkJobDescriptor* job) {
    if (found == nullptr && job->id == id) found = job;
  });
  if (found == nullptr) {
    rc = EQkNotFound;
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkJobsExecutorRemove", "aiH");
  } else if (QkJobStateGet(found) == EQkJobStateRunning) {
    rc = EQkBusy;  // the worker owns a running job's slot until its handler returns
  } else {
    QkJobStateSet(found, EQkJobStateFree);
    FixHoles(executor);
  }
  const int unlock = QkLockRelease(executor->lock);
  return rc < 0 ? rc : unlock;
}

int QkJobsExecutorSearchAndRemove(TQkJobsExecutor* executor, u8 state, s32* id) {
  if (executor == nullptr || id == nullptr) return EQkNullPointer;
  int rc = QkLock(executor->lock);
  if (rc < 0) return rc;
  *id = -1;
  TQkJobDescriptor* found = nullptr;
  if (state != EQkJobStateRunning) {
    ForEachHeld(executor, [&](u32, TQkJobDescriptor* job) {
      if (job->id == executor->lastId && QkJobStateGet(job) == state) found = job;
    });
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkJobsExecutorSearchAndRemove",
                        "aiu,%d,%d,%d", static_cast<int>(executor->lastId),
                        static_cast<int>(state), found != nullptr ? 1 : 0);
  if (found != nullptr) {
    QkJobStateSet(found, EQkJobStateFree);
    FixHoles(executor);
    *id = executor->lastId;
    qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "QkJobsExecutorSearchAndRemove",
                          "ait,%d,%d,%d,%d", static_cast<int>(*id),
                          static_cast<int>(executor->head), static_cast<int>(executor->tail),
                          static_cast<int>(CountGet(executor)));
  }
  return QkLockRelease(executor->lock);
}

int QkJobsExecutorSetOwner(TQkJobsExecutor* executor, s32 owner, u8* changed) {
  if (executor == nullptr || changed == nullptr) return EQkNullPointer;
  *changed = 0;
  int rc = QkLock(executor->lock);
  if (rc < 0) return rc;
  if (owner == executor->owner) return QkLockRelease(executor->lock);
  *changed = 1;
  qkxlog_with_arguments(QKLOG_INFO, kLogModule, "QkJobsExecutorSetOwner", "ain,%d,%d,%d",
                        static_cast<int>(executor->owner), static_cast<int>(owner),
                        static_cast<int>(CountGet(executor)));
  int result = EQkOk;
  if (CountGet(executor) > 0) {
    qkxlog_with_arguments(QKLOG_INFO, kLogModule, "WaitForAllJobs", "aip,%d",
                          static_cast<int>(CountGet(executor)));
    RemoveInState(executor, EQkJobStateQueued);
    CancelHeld(executor, kAllTypes);
    QkLockRelease(executor->lock);
    qkxlog_with_arguments(QKLOG_INFO, kLogModule, "WaitForAllJobs", "air");
    result = WaitWhileAbove(
        executor, 0, [](TQkJobsExecutor* ex) { return CountActive(ex, kAllTypes); },
        [](u32) { qkxlog_with_arguments(QKLOG_INFO, kLogModule, "WaitForAllJobs", "aiq"); });
    qkxlog_with_arguments(QKLOG_INFO, kLogModule, "WaitForAllJobs", "aio");
    QkLock(executor->lock);
  }
  executor->owner = owner;
  rc = QkLockRelease(executor->lock);
  return result < 0 ? result : rc;
}

int QkJobsExecutorDestroy(TQkJobsExecutor** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  TQkJobsExecutor* ex = *handle;
  *handle = nullptr;
  QkLock(ex->lock);
  TQkThread* worker = ex->worker;
  QkLockRelease(ex->lock);
  if (worker != nullptr) {
    // The worker drains the ring before it honours the shut-down; the pad and the ring may
    // go only once its loop has returned.
    const int rc = QkThreadDestroy(&worker);
    QkLock(ex->lock);
    const bool done = ex->workerDone != 0;
    if (!done) ex->orphaned = 1;
    QkLockRelease(ex->lock);
    if (!done) {
      // Abandoned inside a handler that does not end: the worker frees the executor when
      // its loop ends, so no handler ever writes into a freed pad.
      qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkJobsExecutorDestroy", "aiK,%d", rc);
      return rc < 0 ? rc : EQkTimeout;
    }
  }
  return Teardown(ex);
}

int QkJobsExecutorSetPriority(TQkJobsExecutor* executor, u32) {
  return executor == nullptr ? EQkNullPointer : EQkOk;
}

int QkJobsExecutorStop(TQkJobsExecutor* executor) {
  return executor == nullptr ? EQkNullPointer : EQkOk;
}

int QkJobsExecutorGetLastJobsId(TQkJobsExecutor* executor, s32* id) {
  if (executor == nullptr || id == nullptr) return EQkNullPointer;
  return Locked(executor, [&] { *id = executor->lastId; });
}

int QkJobsExecutorThreadHandlerGet(TQkJobsExecutor* executor, TQkThread** thread) {
  if (executor == nullptr || thread == nullptr) return EQkNullPointer;
  return Locked(executor, [&] { *thread = executor->worker; });
}
