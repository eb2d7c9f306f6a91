// Thread objects over the OS tier: start with a published kernel id, the list of live threads,
// nice values from the level and the global base priority, orderly destroy with a timed join,
// liveness, CPU time and the crash record.
#include "common/thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/file.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/os/os_android_log.h"
#include "common/os/os_clock.h"
#include "common/os/os_thread.h"
#include "common/result_codes.h"
#include "common/time.h"

namespace {

// The list of live threads. It is changed by creators and destroyers and walked by the
// watchdog and the priority threads, so every access holds its lock.
struct TQkThreadList {
  std::mutex lock;
  TQkThread* entries[kQkThreadListSize];
};
TQkThreadList gThreadList{};

std::atomic<u32> gBasePriority{QKAGPS_DEFAULT_BASE_PRIORITY};
std::atomic<s32> gProcessId{0};
std::atomic<u32> gDestroyTimeoutUs{kQkThreadDestroyTimeoutUs};

constexpr s32 kBaseNice[9] = {8, 6, 4, 2, 0, -2, -4, -6, -8};
constexpr s32 kLevelNice[9] = {8, 6, 4, 2, 0, -2, -4, -6, -8};

s32 NiceOf(u32 base, u32 maxBase, u32 level) {
  const u32 b = base < maxBase ? base : maxBase;
  s32 nice = (b <= 8 ? kBaseNice[b] : 0) + (level <= 8 ? kLevelNice[level] : 0);
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  return nice;
}

// Applies the nice value of `level` under the current base; 0 without doing anything while
// the thread has no OS thread, no process id is known or its kernel id is not yet known.
int ApplyPriority(TQkThread* thread, u32 level) {
  const s32 osId = thread->osId.load();
  if (thread->osHandle == 0 || gProcessId.load() == 0 || osId == 0) return EQkOk;
  return QkOsPriorityApply(osId, NiceOf(gBasePriority.load(), thread->maxBasePriority.load(), level));
}

void ApplyAtStart(TQkThread* thread) {
  if (ApplyPriority(thread, thread->priorityLevel.load()) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSys, "QkThreadStart", "alJ,%s", thread->name);
  }
}

int AddToList(TQkThread* thread) {
  std::lock_guard<std::mutex> hold(gThreadList.lock);
  for (u32 i = 0; i < kQkThreadListSize; ++i) {
    if (gThreadList.entries[i] == nullptr) {
      gThreadList.entries[i] = thread;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSys, "addThreadToList", "alR,%s,%d",
                            thread->name, static_cast<int>(i));
      return EQkOk;
    }
  }
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSys, "addThreadToList", "alS,%d",
                        static_cast<int>(kQkThreadListSize));
  return EQkNoMemory;
}

void RemoveFromList(TQkThread* thread) {
  std::lock_guard<std::mutex> hold(gThreadList.lock);
  for (u32 i = 0; i < kQkThreadListSize; ++i) {
    if (gThreadList.entries[i] == thread) {
      gThreadList.entries[i] = nullptr;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSys, "removeThreadFromList", "alQ,%s,%d",
                            thread->name, static_cast<int>(i));
      return;
    }
  }
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSys, "removeThreadFromList", "alP,%s",
                        thread->name);
}

// Releases what the object owns and the object itself.
void FreeThread(TQkThread** thread) {
  TQkThread* t = *thread;
  if (t->wakeEvent != nullptr) QkEventDestroy(&t->wakeEvent);
  TQkEvent end = t->endEvent.exchange(nullptr);
  if (end != nullptr) QkEventDestroy(&end);
  QkMemoryFree(thread);
}

// The engine time as date and time text for the crash record.
void FormatNow(char* buffer, u32 size) {
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  QkTimeFormat(&now, 3, buffer, size);
}

bool Alive(const TQkThread* thread) {
  if (thread->osHandle == 0) return false;
  if ((thread->stateFlags.load() & kQkThreadEnded) != 0) return false;
  return QkOsThreadAlive(gProcessId.load(), thread->osId.load()) == 1;
}

// Appends " Thread [name] got exception (LastFunc [f])" to "Exception.txt" beside the
// executable, after the engine time.
void RecordCrash(TQkThread* thread) {
  const char* last = QkLogGetLastFuncNameById(thread->threadId.load());
  char text[160];
  std::snprintf(text, sizeof(text), " Thread [%s] got exception (LastFunc [%s])", thread->name,
                last != nullptr ? last : "");
  qkxlog_with_arguments(QKLOG_FATAL, kQkLogModuleSys, "ExceptionFilter", "c2s,%s", text);
  char path[kQkFilePathMax];
  if (QkFileBasePath(path, sizeof(path)) < 0) return;
  // The folder exists on the host; under a root folder it is made first so the record stays.
  QkFileMkDir(path);
  const size_t n = std::strlen(path);
  if (n + sizeof("Exception.txt") > sizeof(path)) return;
  std::memcpy(path + n, "Exception.txt", sizeof("Exception.txt"));
  FILE* file = nullptr;
  if (QkFileOpen(path, &file, kQkFileTypeText, kQkFileAccessAppend) < 0) return;
  char stamp[64] = {};
  FormatNow(stamp, sizeof(stamp));
  QkFprintf(file, "%s%s\r\n", stamp, text);
  QkFileClose(&file);
}

// The thread object of the calling thread, for the crash handler (initial-exec: reading it
// allocates nothing, also inside a signal handler).
__attribute__((tls_model("initial-exec"))) thread_local TQkThread* tCurrentThread = nullptr;

void* EntryWrapper(void* argument) {
  TQkThread* thread = static_cast<TQkThread*>(argument);
  tCurrentThread = thread;
  // Known to the process clock before its creator goes on, so virtual time cannot move while
  // the new thread starts up.
  QkOsClockThreadRegister(thread->name);
  const s32 kernelId = QkOsThreadKernelId();
  thread->threadId.store(static_cast<u32>(kernelId));
  // Publishing the kernel id releases the creator, which applies the nice value to it.
  thread->osId.store(kernelId);
  thread->osId.notify_all();
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleSys, "QkOsThreadCreate", "c4o,%s,%X,%d,%d,%X",
                        thread->name, thread->threadId.load(), kernelId, gProcessId.load(),
                        static_cast<u32>(QkOsThreadKernelId()));
  QkThreadMainBegin(thread);
  thread->entry(thread);
  if (QkThreadMainEnd(thread) == 1) {
    // Its destroyer gave up waiting: the thread is on its own and releases itself.
    QkLogThreadNameRemove(thread->threadId.load());
    QkOsThreadDetach(QkOsThreadSelf());
    FreeThread(&thread);
  }
  // Known to the process clock until the OS thread is gone (its record leaves at thread exit
  // and wakes the joiner then): unregistering here would let virtual time jump ahead while
  // the thread still runs its last steps and a destroyer waits in the join.
  return nullptr;
}

}  // namespace

void QkThreadDestroyTimeoutSet(u32 microseconds) { gDestroyTimeoutUs.store(microseconds); }

int QkThreadMainBegin(TQkThread* thread) {
  if (thread == nullptr) return EQkInvalidArgument;
  if (thread->threadId.load() == 0) thread->threadId.store(static_cast<u32>(QkOsThreadKernelId()));
  QkLogThreadNameSet(thread->threadId.load(), thread->name);
  // Running (and named); a shut-down request made before the body began is kept.
  thread->stateFlags.fetch_or(kQkThreadRunning);
  return EQkOk;
}

void QkThreadEndedBySignal() {
  TQkThread* thread = tCurrentThread;
  if (thread != nullptr) thread->stateFlags.fetch_or(kQkThreadEnded);
}

int QkThreadMainEnd(TQkThread* thread) {
  if (thread == nullptr) return EQkInvalidArgument;
  const u32 before = thread->stateFlags.fetch_or(kQkThreadEnded);
  if ((before & kQkThreadAbandoned) != 0) return 1;
  // The destroyer joins before it destroys the end event, so the event is still there.
  TQkEvent end = thread->endEvent.load();
  if (end != nullptr) QkEventSignal(end);
  return EQkOk;
}

int QkThreadStart(TQkThread** thread, const char* name, TQkThreadEntry entry, u32 /*stackSize*/,
                  void* context, u32 userValue, u32 priorityLevel, u32 maxBasePriority) {
  if (thread == nullptr) return EQkInvalidArgument;
  if (name == nullptr || name[0] == '\0') {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSys, "QkThreadCreate", "alN");
    return EQkInvalidArgument;
  }
  const size_t length = ::strnlen(name, kQkThreadNameMax + 1);
  if (length > kQkThreadNameMax) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSys, "QkThreadCreate", "alM,%s,%d", name,
                          static_cast<int>(kQkThreadNameMax));
    return EQkInvalidArgument;
  }
  if (entry == nullptr) return EQkInvalidArgument;

  TQkThread* t = nullptr;
  int rc = QkMemoryAllocate(&t, sizeof(TQkThread), "thread", name);
  if (rc < 0) return rc;
  new (t) TQkThread{};
  char eventName[kQkThreadNameMax + 1 + 8];
  std::snprintf(eventName, sizeof(eventName), "%sEvent", name);
  rc = QkEventCreate(&t->wakeEvent, eventName);
  if (rc < 0) {
    QkMemoryFree(&t);
    return rc;
  }
  std::memcpy(t->name, name, length);
  t->name[length] = '\0';
  t->context = context;
  t->userValue = userValue;
  t->priorityLevel.store(priorityLevel);
  t->maxBasePriority.store(maxBasePriority);
  t->stateFlags.store(0);
  t->entry = entry;

  s32 expected = 0;
  gProcessId.compare_exchange_strong(expected, QkOsProcessId());
  // The handle is the caller's before the thread runs, so the new thread may read it at once.
  *thread = t;
  if (QkOsThreadCreate(&t->osHandle, EntryWrapper, t) < 0 || t->osHandle == 0) {
    *thread = nullptr;
    FreeThread(&t);
    return EQkNoMemory;
  }
  // Nice values and /proc statistics need the kernel's id of that very thread.
  t->osId.wait(0);
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "Create Thread [%s] id:[0X%lX] process:[%d]",
                 t->name, static_cast<unsigned long>(t->osHandle), t->osId.load());
  ApplyAtStart(t);
  rc = AddToList(t);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSys, "QkThreadCreate", "alK,%s,%X", t->name,
                        t->threadId.load());
  ApplyAtStart(t);
  return rc;
}

int QkThreadDestroy(TQkThread** thread) {
  if (thread == nullptr || *thread == nullptr) return EQkInvalidArgument;
  TQkThread* t = *thread;
  RemoveFromList(t);
  if (t->osHandle == 0) {
    // No OS thread was ever made: only the object is left.
    FreeThread(thread);
    return EQkOk;
  }
  if ((t->stateFlags.load() & kQkThreadEnded) == 0) {
    TQkEvent end = nullptr;
    if (QkEventCreate(&end, "ThreadEndEvent") == 0) t->endEvent.store(end);
    QkThreadSignalShutdown(t);
    if ((t->stateFlags.load() & kQkThreadEnded) == 0 && end != nullptr) {
      QkEventWait(end, gDestroyTimeoutUs.load());
    }
    u32 flags = t->stateFlags.load();
    while ((flags & kQkThreadEnded) == 0) {
      QkThreadKill(t);
      // Still running: leave the object to the thread, which frees it when its entry
      // returns. Freeing it here would pull memory from under a live thread.
      if (t->stateFlags.compare_exchange_weak(flags, flags | kQkThreadAbandoned)) {
        QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                       "Thread [%s] did not end after its shutdown request, left running",
                       t->name);
        *thread = nullptr;
        return EQkTimeout;
      }
    }
  }
  QkOsThreadJoin(t->osHandle);
  const u32 threadId = t->threadId.load();
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleSys, "QkThreadDestroy", "aly,%s,%X", t->name,
                        threadId);
  FreeThread(thread);
  QkLogThreadNameRemove(threadId);
  return EQkOk;
}

int QkThreadSignalShutdown(TQkThread* thread) {
  if (thread == nullptr) return EQkInvalidArgument;
  if (thread->wakeEvent == nullptr) return EQkOk;
  thread->stateFlags.fetch_or(kQkThreadShutdown);
  return QkEventSignal(thread->wakeEvent);
}

int QkThreadIsShutdownCalled(TQkThread* thread, u8* called) {
  if (thread == nullptr || called == nullptr) return EQkInvalidArgument;
  *called = (thread->stateFlags.load() & kQkThreadShutdown) != 0 ? 1 : 0;
  return EQkOk;
}

int QkThreadEventWait(TQkThread* thread, u32 timeoutUs) {
  if (thread == nullptr) return EQkInvalidArgument;
  if (thread->wakeEvent == nullptr) return EQkOk;
  return QkEventWait(thread->wakeEvent, timeoutUs);
}

int QkThreadEventSignal(TQkThread* thread) {
  if (thread == nullptr) return EQkInvalidArgument;
  if (thread->wakeEvent == nullptr) return EQkOk;
  return QkEventSignal(thread->wakeEvent);
}

int QkThreadEventReset(TQkThread* thread) {
  if (thread == nullptr) return EQkInvalidArgument;
  if (thread->wakeEvent == nullptr) return EQkOk;
  return QkEventReset(thread->wakeEvent);
}

int QkThreadSetPriority(TQkThread* thread, u32 level) {
  if (thread == nullptr) return EQkInvalidArgument;
  const int rc = ApplyPriority(thread, level);
  if (rc >= 0) thread->priorityLevel.store(level);
  return rc;
}

int QkThreadGetPriority(TQkThread* thread, u32* level) {
  if (thread == nullptr || level == nullptr) return EQkInvalidArgument;
  *level = thread->priorityLevel.load();
  return EQkOk;
}

int QkThreadSetBasePriority(u32 base) {
  const u32 old = gBasePriority.exchange(base);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleSys, "QkThreadSetBasePriority", "alw,%d,%d",
                        static_cast<int>(old), static_cast<int>(base));
  // A rising base lifts the most important threads first; a falling one lowers the least
  // important first, so the order between levels holds throughout.
  const bool rising = base > old;
  int rc = EQkOk;
  std::lock_guard<std::mutex> hold(gThreadList.lock);
  for (u32 step = 0; step <= 8; ++step) {
    const u32 level = rising ? 8 - step : step;
    for (TQkThread* t : gThreadList.entries) {
      if (t != nullptr && t->priorityLevel.load() == level) rc = ApplyPriority(t, level);
    }
  }
  return rc;
}

int QkThreadGetBasePriority(u32* base) {
  if (base == nullptr) return EQkInvalidArgument;
  *base = gBasePriority.load();
  return EQkOk;
}

int QkThreadSetMaxBasePriority(TQkThread* thread, u32 value) {
  if (thread == nullptr) return EQkInvalidArgument;
  thread->maxBasePriority.store(value);
  return EQkOk;
}

int QkThreadGetOsPriority(TQkThread* thread, u32 level, s32* nice) {
  if (thread == nullptr || nice == nullptr) return EQkInvalidArgument;
  *nice = NiceOf(gBasePriority.load(), thread->maxBasePriority.load(), level);
  return EQkOk;
}

int QkThreadSlotPeriodSet(TQkThread* thread, u32 /*period*/) {
  if (thread == nullptr) return EQkInvalidArgument;
  return EQkOk;
}

int QkGetThreadTimes(TQkThread* thread, u32* time) {
  if (thread == nullptr || time == nullptr) return EQkInvalidArgument;
  u64 user = 0;
  u64 system = 0;
  if (QkOsThreadCpuTicks(gProcessId.load(), thread->osId.load(), &user, &system) < 0) {
    *time = 0;
    return EQkOk;
  }
  *time = static_cast<u32>((user + system) * 5u);
  return EQkOk;
}

int QkThreadGetRunningId(u32* id) {
  if (id == nullptr) return EQkInvalidArgument;
  *id = static_cast<u32>(QkOsThreadKernelId());
  return EQkOk;
}

int QkThreadKill(TQkThread* thread) {
  if (thread == nullptr) return EQkInvalidArgument;
  return EQkOk;
}

int QkThreadAnyRunning(TQkThread** dead) {
  if (dead == nullptr) return EQkInvalidArgument;
  std::lock_guard<std::mutex> hold(gThreadList.lock);
  for (TQkThread* t : gThreadList.entries) {
    if (t != nullptr && !Alive(t)) {
      QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "Thread [%s] Destroy !", t->name);
      *dead = t;
      return 0;
    }
  }
  return 1;
}

int QkThreadIsRunning(TQkThread* thread) {
  if (thread == nullptr) return 255;
  if (Alive(thread)) return 1;
  RecordCrash(thread);
  thread->stateFlags.fetch_or(kQkThreadEnded);
  return 0;
}
