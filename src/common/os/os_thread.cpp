// Operating-system tier of threads.
#include "common/os/os_thread.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/os/os_android_log.h"
#include "common/os/os_clock.h"
#include "common/os/os_error.h"
#include "common/result_codes.h"

namespace {

int RealGetNice(s32 osId, s32* nice) {
  // getpriority may legitimately answer -1: only errno tells a failure apart.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(osId));
  if (value == -1 && errno != 0) return EQkGeneralError;
  *nice = value;
  return EQkOk;
}

int RealSetNice(s32 osId, s32 nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(osId), nice) != 0) {
    return QkErrorGetLast(nullptr);
  }
  return EQkOk;
}

bool HasSysNice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

s32 RealLowestNice() {
  if (HasSysNice()) return -20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) return 20;
  rlim_t ceiling = limit.rlim_cur;
  if (ceiling == RLIM_INFINITY || ceiling > 40) ceiling = 40;
  return 20 - static_cast<s32>(ceiling);
}

s32 RealStartingNice() {
  s32 nice = 0;
  if (RealGetNice(0, &nice) < 0) return 0;
  return nice;
}

constexpr TQkOsPriorityBackend kRealBackend{RealGetNice, RealSetNice, RealLowestNice,
                                            RealStartingNice};

std::atomic<const TQkOsPriorityBackend*> gBackend{&kRealBackend};
// Policy: 0 not computed yet, 1 applied, 2 withheld. The floor is the lowest nice applied.
std::atomic<int> gPolicy{0};
std::atomic<s32> gFloor{-20};

void EnsurePolicy() {
  if (gPolicy.load(std::memory_order_acquire) == 0) QkOsPriorityInit();
}
}  // namespace

void QkOsPriorityBackendSet(const TQkOsPriorityBackend* backend) {
  gBackend.store(backend ? backend : &kRealBackend);
  gPolicy.store(0);  // computed again, on the next init or application
}

int QkOsPriorityInit() {
  const TQkOsPriorityBackend* b = gBackend.load();
  const s32 floor = b->lowestNice();
  const s32 start = b->startingNice();
  gFloor.store(floor < -20 ? -20 : floor);
  if (floor <= start) {
    gPolicy.store(1, std::memory_order_release);
  } else if (gPolicy.exchange(2, std::memory_order_acq_rel) != 2) {
    // Once per process (or per backend): the engine runs on at the priority it was given.
    QkOsAndroidLog(QK_ANDROID_LOG_WARN, kQkAndroidLogTag,
                   "thread priorities not applied: lowest nice allowed %d is above the "
                   "starting nice %d",
                   floor, start);
  }
  return EQkOk;
}

int QkOsPriorityEnabled() {
  EnsurePolicy();
  return gPolicy.load() == 1 ? 1 : 0;
}

int QkOsPriorityApply(s32 osId, s32 nice) {
  EnsurePolicy();
  if (gPolicy.load() != 1) return EQkOk;
  const s32 floor = gFloor.load();
  if (nice < floor) nice = floor;
  if (nice > 19) nice = 19;
  const TQkOsPriorityBackend* b = gBackend.load();
  s32 current = 0;
  if (b->getNice(osId, &current) < 0) return EQkGeneralError;
  if (current == nice) return EQkOk;
  return b->setNice(osId, nice);
}

int QkOsThreadCreate(pthread_t* handle, void* (*body)(void*), void* argument) {
  if (QkOsClockThreadCreate(handle, body, argument) != 0) return EQkNoMemory;
  return EQkOk;
}

int QkOsThreadJoin(pthread_t handle) { return QkOsClockJoin(handle); }

int QkOsThreadDetach(pthread_t handle) {
  const int e = ::pthread_detach(handle);
  return e == 0 ? EQkOk : ConvertError(static_cast<u32>(e));
}

pthread_t QkOsThreadSelf() { return ::pthread_self(); }

namespace {
// The kernel id of the calling thread, asked once per thread: a log line needs it and the
// system call costs more than formatting the line. A forked child has a new id, so the
// child's (only) thread forgets its copy.
thread_local s32 tCachedKernelId = 0;
void ForgetKernelIdInChild() { tCachedKernelId = 0; }
}  // namespace

s32 QkOsThreadKernelId() {
  if (tCachedKernelId == 0) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, ForgetKernelIdInChild); });
    tCachedKernelId = static_cast<s32>(::syscall(SYS_gettid));
  }
  return tCachedKernelId;
}

s32 QkOsProcessId() { return static_cast<s32>(::getpid()); }

int QkOsThreadAlive(s32 pid, s32 tid) {
  if (pid <= 0 || tid <= 0) return 0;
  return ::syscall(SYS_tgkill, pid, tid, 0) == 0 ? 1 : 0;
}

int QkOsThreadParseStat(const char* line, u64* user, u64* system) {
  if (line == nullptr || user == nullptr || system == nullptr) return EQkInvalidArgument;
  // The command name sits in parentheses and may itself hold ')' and blanks: the fields
  // start after the last ')'.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return EQkInvalidData;
  ++p;
  u64 values[13] = {};
  for (int field = 1; field <= 13; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0' || *p == '\n') return EQkInvalidData;
    if (field >= 12) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(p, &end, 10);
      if (end == p || errno != 0) return EQkInvalidData;
      values[field - 1] = v;
      p = end;
    } else {
      while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
    }
  }
  *user = values[11];
  *system = values[12];
  return EQkOk;
}

int QkOsThreadCpuTicks(s32 pid, s32 tid, u64* user, u64* system) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", pid, tid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return EQkFileOpen;
  char line[1024];
  const size_t n = std::fread(line, 1, sizeof(line) - 1, f);
  std::fclose(f);
  line[n] = '\0';
  return QkOsThreadParseStat(line, user, system);
}
