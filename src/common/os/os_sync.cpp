// Operating-system tier of locks and events.
// Event deadlines are taken on CLOCK_MONOTONIC (sem_clockwait), so a step of the wall clock
// can neither stretch nor cut short a wait.
#include "common/os/os_sync.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>

#include "common/memory.h"
#include "common/os/os_error.h"
#include "common/result_codes.h"

struct TQkOsLock {
  pthread_mutex_t mutex;
};

struct TQkOsEvent {
  sem_t semaphore;
};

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
  return EQkOk;
}

int QkOsLockDestroy(TQkOsLock** lock) {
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
  const int e = pthread_mutex_lock(&lock->mutex);
  return e ? ConvertError(static_cast<u32>(e)) : EQkOk;
}

int QkOsLockRelease(TQkOsLock* lock) {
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
  return EQkOk;
}

int QkOsEventDestroy(TQkOsEvent** event) {
  if (sem_destroy(&(*event)->semaphore) != 0) return QkErrorGetLast(nullptr);
  QkMemoryFree(event);
  return EQkOk;
}

int QkOsEventWait(TQkOsEvent* event, u32 timeoutUs) {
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
  if (sem_post(&event->semaphore) != 0) return QkErrorGetLast(nullptr);
  return EQkOk;
}
