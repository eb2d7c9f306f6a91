// Operating-system tier of locks and events.
// Event deadlines are taken on CLOCK_MONOTONIC (sem_clockwait), so a step of the wall clock
// can neither stretch nor cut short a wait. In the virtual clock mode both wait on the process
// clock instead: an event keeps its count in the semaphore (so signals given before the mode
// was chosen stay pending) and is waited on through the clock; a lock is an owner and a depth
// guarded by the clock, so a thread that waits for a held lock counts as blocked while its
// holder sleeps.
#include "common/os/os_sync.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "common/memory.h"
#include "common/os/os_clock.h"
#include "common/os/os_error.h"
#include "common/result_codes.h"

struct TQkOsLock {
  pthread_mutex_t mutex;
  const void* owner;  // virtual mode: the owner's wait record, under the clock's lock
  u32 depth;
  char name[32];
};

struct TQkOsEvent {
  sem_t semaphore;
  char name[32];
};

namespace {

void KeepName(char (&to)[32], const char* name) {
  std::snprintf(to, sizeof(to), "%s", name != nullptr ? name : "");
}

int VirtualLock(TQkOsLock* lock) {
  const void* self = QkOsClockSelf();
  std::unique_lock<std::mutex> held(QkOsClockMutex());
  while (lock->owner != nullptr && lock->owner != self) {
    const int rc = QkOsClockBlockLocked(held, lock, "lock", lock->name, kQkOsClockNoDeadline);
    if (rc < 0) return rc;
  }
  lock->owner = self;
  ++lock->depth;
  return EQkOk;
}

int VirtualRelease(TQkOsLock* lock) {
  const void* self = QkOsClockSelf();
  std::lock_guard<std::mutex> held(QkOsClockMutex());
  if (lock->owner != self || lock->depth == 0) return ConvertError(EPERM);
  if (--lock->depth == 0) {
    lock->owner = nullptr;
    QkOsClockWakeLocked(lock, 1);
  }
  return EQkOk;
}

// Takes the lock only when it is free or already the caller's.
int VirtualTryLock(TQkOsLock* lock) {
  const void* self = QkOsClockSelf();
  std::lock_guard<std::mutex> held(QkOsClockMutex());
  if (lock->owner != nullptr && lock->owner != self) return EQkBusy;
  lock->owner = self;
  ++lock->depth;
  return EQkOk;
}

// 1 when another thread holds the lock, -1 when the caller does, 0 when it is free.
int VirtualHolder(TQkOsLock* lock) {
  const void* self = QkOsClockSelf();
  std::lock_guard<std::mutex> held(QkOsClockMutex());
  if (lock->owner == nullptr) return 0;
  return lock->owner == self ? -1 : 1;
}

int VirtualLockDestroy(TQkOsLock** lock) {
  int holder = VirtualHolder(*lock);
  for (int i = 0; i < 4000 && holder == 1; ++i) {
    QkOsClockSleepNs(1000000);
    holder = VirtualHolder(*lock);
  }
  if (holder == 1) return EQkBusy;
  if (holder == -1) return ConvertError(EBUSY);
  pthread_mutex_destroy(&(*lock)->mutex);
  QkMemoryFree(lock);
  return EQkOk;
}

int VirtualEventWait(TQkOsEvent* event, u32 timeoutUs) {
  QkOsClockSelf();
  std::unique_lock<std::mutex> held(QkOsClockMutex());
  const s64 deadline = timeoutUs == 0xFFFFFFFFu
                           ? kQkOsClockNoDeadline
                           : QkOsClockNowLocked() + static_cast<s64>(timeoutUs) * 1000;
  bool settled = timeoutUs == 0;  // a poll takes the count as it is
  for (;;) {
    if (sem_trywait(&event->semaphore) == 0) return EQkOk;
    if (QkOsClockNowLocked() >= deadline) {
      if (settled) return EQkTimeout;
      // The deadline's instant may also be when another thread signals (woken at the same
      // deadline, or by one so woken). Which of the two ran first would be up to the host;
      // the signal given at that instant wins, so the wait ends the same way on every run.
      settled = true;
      const int rc = QkOsClockSettleLocked(held);
      if (rc < 0) return rc;
      continue;
    }
    const int rc = QkOsClockBlockLocked(held, event, "event", event->name, deadline);
    if (rc < 0) return rc;
  }
}

}  // namespace

int QkOsLockCreate(TQkOsLock** lock, const char* name) {
  int rc = QkMemoryAllocate(lock, sizeof(TQkOsLock), "lock", name);
  if (rc < 0) return rc;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int e = pthread_mutex_init(&(*lock)->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (e != 0) {
    QkMemoryFree(lock);
    return ConvertError(static_cast<u32>(e));
  }
  KeepName((*lock)->name, name);
  return EQkOk;
}

int QkOsLockDestroy(TQkOsLock** lock) {
  if (QkOsClockIsVirtual()) return VirtualLockDestroy(lock);
  // Give a holder up to about 4 s to leave. A mutex still held after that cannot be
  // destroyed safely (undefined behaviour), so it stays as it is and the caller is told.
  bool taken = false;
  for (int i = 0; i < 4000; ++i) {
    if (pthread_mutex_trylock(&(*lock)->mutex) == 0) {
      taken = true;
      break;
    }
    const timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
  }
  if (!taken) return EQkBusy;
  pthread_mutex_unlock(&(*lock)->mutex);
  const int e = pthread_mutex_destroy(&(*lock)->mutex);
  if (e != 0) return ConvertError(static_cast<u32>(e));  // still held by this thread
  QkMemoryFree(lock);
  return EQkOk;
}

int QkOsLock(TQkOsLock* lock) {
  if (QkOsClockIsVirtual()) return VirtualLock(lock);
  const int e = pthread_mutex_lock(&lock->mutex);
  return e ? ConvertError(static_cast<u32>(e)) : EQkOk;
}

int QkOsLockTry(TQkOsLock* lock) {
  if (QkOsClockIsVirtual()) return VirtualTryLock(lock);
  const int e = pthread_mutex_trylock(&lock->mutex);
  if (e == EBUSY) return EQkBusy;
  return e ? ConvertError(static_cast<u32>(e)) : EQkOk;
}

int QkOsLockRelease(TQkOsLock* lock) {
  if (QkOsClockIsVirtual()) return VirtualRelease(lock);
  const int e = pthread_mutex_unlock(&lock->mutex);
  return e ? ConvertError(static_cast<u32>(e)) : EQkOk;
}

int QkOsEventCreate(TQkOsEvent** event, const char* name) {
  int rc = QkMemoryAllocate(event, sizeof(TQkOsEvent), "event", name);
  if (rc < 0) return rc;
  if (sem_init(&(*event)->semaphore, 0, 0) != 0) {
    rc = QkErrorGetLast(nullptr);
    QkMemoryFree(event);
    return rc;
  }
  KeepName((*event)->name, name);
  return EQkOk;
}

int QkOsEventDestroy(TQkOsEvent** event) {
  if (sem_destroy(&(*event)->semaphore) != 0) return QkErrorGetLast(nullptr);
  QkMemoryFree(event);
  return EQkOk;
}

int QkOsEventWait(TQkOsEvent* event, u32 timeoutUs) {
  if (QkOsClockIsVirtual()) return VirtualEventWait(event, timeoutUs);
  if (timeoutUs == 0xFFFFFFFFu) {
    while (sem_wait(&event->semaphore) != 0) {
      if (errno != EINTR) return QkErrorGetLast(nullptr);
    }
    return EQkOk;
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutUs / 1000000u;
  deadline.tv_nsec += static_cast<long>(timeoutUs % 1000000u) * 1000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
  }
  while (sem_clockwait(&event->semaphore, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == EINTR) continue;
    if (errno == ETIMEDOUT) return EQkTimeout;
    return QkErrorGetLast(nullptr);
  }
  return EQkOk;
}

int QkOsEventSignal(TQkOsEvent* event) {
  if (QkOsClockIsVirtual()) {
    std::lock_guard<std::mutex> held(QkOsClockMutex());
    if (sem_post(&event->semaphore) != 0) return QkErrorGetLast(nullptr);
    QkOsClockWakeLocked(event, 1);
    return EQkOk;
  }
  if (sem_post(&event->semaphore) != 0) return QkErrorGetLast(nullptr);
  return EQkOk;
}
