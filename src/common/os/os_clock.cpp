// The process clock (see os_clock.h).
//
// Every thread that waits in the virtual mode has a wait record (thread-local, made on first
// use, removed at the thread's exit). All virtual wait state lives under one mutex. Whoever
// wakes a waiter (a signal, a lock release, the clock reaching a deadline) marks it running
// under that mutex before it notifies it, so there is no moment in which a woken thread is
// still counted as blocked and time could move under it.
#include "common/os/os_clock.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/os/os_descriptor.h"
#include "common/os/os_error.h"
#include "common/result_codes.h"

namespace {

constexpr u32 kModeHost = 0;
constexpr u32 kModeVirtual = 1;
// The mode is read on every platform wait; it changes only while no other known thread lives.
std::atomic<u32> gMode{kModeHost};

enum EWake : int { kNotWoken = 0, kWokenByOther = 1, kWokenByTime = 2, kWokenByData = 3, kWokenByGuard = 4 };
constexpr u32 kMaxOutside = 8;
// How often a blocked thread looks again at what the clock cannot be told about: threads that
// died without unregistering, and how long a deadlock has lasted.
constexpr auto kReviewPeriod = std::chrono::milliseconds(200);
constexpr int kReviewPeriodMs = 200;

struct TWaitRecord {
  char name[32] = {};
  bool registered = false;
  bool blocked = false;
  s32 tid = 0;
  pthread_t self{};
  s64 deadline = kQkOsClockNoDeadline;
  const void* object = nullptr;
  const char* kind = "";
  const char* objectName = "";
  int reason = kNotWoken;
  bool settling = false;         // waits for the end of the present instant (QkOsClockSettleLocked)
  std::condition_variable cv;
  int wakeFd = -1;               // outside reads wait in poll(2) and are woken through it
  pollfd outside[kMaxOutside] = {};
  u32 outsideCount = 0;
  TWaitRecord* next = nullptr;
};

struct TClock {
  std::mutex mu;
  std::atomic<s64> now{kQkOsClockVirtualStartNs};  // written under mu, read anywhere
  std::atomic<s64> realtimeBase{0};                // host realtime at selection - start
  TWaitRecord* head = nullptr;
  u32 known = 0;
  u64 generation = 0;  // moves on every change of a wait state
  bool guardArmed = false;
  u64 guardGeneration = 0;
  std::chrono::steady_clock::time_point guardSince{};
  // When virtual time last moved (wall), for the report of a thread that holds it too long.
  std::chrono::steady_clock::time_point movedAt{};
  bool stallReported = false;
  std::atomic<TQkOsClockDeadlockHandler> handler{nullptr};
  std::atomic<u32> graceMs{5000};
};

// Never destroyed: threads may still wait while the process exits.
TClock& Clock() {
  static TClock* clock = new TClock;
  return *clock;
}

void Detach(TWaitRecord* record);

struct TSelf {
  TWaitRecord* record = nullptr;
  ~TSelf() {
    if (record != nullptr) Detach(record);
    record = nullptr;
  }
};
thread_local TSelf tSelf;

// The caller holds the clock's lock.
TWaitRecord* SelfLocked(TClock& c) {
  if (tSelf.record != nullptr) return tSelf.record;
  auto* r = new TWaitRecord;
  r->tid = static_cast<s32>(::syscall(SYS_gettid));
  r->self = ::pthread_self();
  std::snprintf(r->name, sizeof(r->name), "tid %d", r->tid);
  TWaitRecord** at = &c.head;
  while (*at != nullptr) at = &(*at)->next;  // appended: wakes go first come, first served
  *at = r;
  tSelf.record = r;
  return r;
}

TWaitRecord* Self() {
  if (tSelf.record != nullptr) return tSelf.record;
  TClock& c = Clock();
  std::lock_guard<std::mutex> hold(c.mu);
  return SelfLocked(c);
}

s64 HostMonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<s64>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

s64 HostRealtimeNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<s64>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void WakeRecordLocked(TClock& c, TWaitRecord* r, int reason) {
  r->blocked = false;
  r->reason = reason;
  ++c.generation;
  if (r->outsideCount > 0 && r->wakeFd >= 0) {
    const u64 one = 1;
    const ssize_t ignored = ::write(r->wakeFd, &one, sizeof(one));
    (void)ignored;
  } else {
    r->cv.notify_one();
  }
}

// Outside readers whose descriptors are ready: woken instead of moving time past them.
bool WakeReadyReadersLocked(TClock& c) {
  bool woke = false;
  for (TWaitRecord* r = c.head; r != nullptr; r = r->next) {
    if (!r->blocked || r->outsideCount == 0) continue;
    pollfd probe[kMaxOutside];
    for (u32 i = 0; i < r->outsideCount; ++i) probe[i] = {r->outside[i].fd, r->outside[i].events, 0};
    if (::poll(probe, r->outsideCount, 0) > 0) {
      WakeRecordLocked(c, r, kWokenByData);
      woke = true;
    }
  }
  return woke;
}

// The clock's one decision, taken whenever a wait state changes: while a known thread runs,
// nothing; else ready outside readers run first; else time jumps to the earliest deadline and
// wakes those due; else, with nobody left who could be woken from outside, the guard is armed.
// Waits that settle the present instant are due at it, but are woken only once no other wait
// is due at it: everything else that happens at that instant has happened by then.
void EvaluateLocked(TClock& c) {
  if (gMode.load(std::memory_order_relaxed) != kModeVirtual) return;
  bool anyBlocked = false;
  bool anyOutside = false;
  s64 earliest = kQkOsClockNoDeadline;
  for (TWaitRecord* r = c.head; r != nullptr; r = r->next) {
    if (!r->blocked) {
      if (r->registered) {
        c.guardArmed = false;
        return;
      }
      continue;
    }
    anyBlocked = true;
    if (r->outsideCount > 0) anyOutside = true;
    if (r->deadline < earliest) earliest = r->deadline;
  }
  if (!anyBlocked) {
    c.guardArmed = false;
    return;
  }
  if (anyOutside && WakeReadyReadersLocked(c)) {
    c.guardArmed = false;
    return;
  }
  if (earliest != kQkOsClockNoDeadline) {
    c.guardArmed = false;
    if (earliest > c.now.load(std::memory_order_relaxed)) {
      c.now.store(earliest);
      c.movedAt = std::chrono::steady_clock::now();
      c.stallReported = false;
    }
    const s64 now = c.now.load(std::memory_order_relaxed);
    bool woke = false;
    for (TWaitRecord* r = c.head; r != nullptr; r = r->next) {
      if (r->blocked && !r->settling && r->deadline <= now) {
        WakeRecordLocked(c, r, kWokenByTime);
        woke = true;
      }
    }
    if (woke) return;
    for (TWaitRecord* r = c.head; r != nullptr; r = r->next) {
      if (r->blocked && r->settling && r->deadline <= now) WakeRecordLocked(c, r, kWokenByTime);
    }
    return;
  }
  if (anyOutside) {
    c.guardArmed = false;  // idle: data from outside may still come
    return;
  }
  if (!c.guardArmed || c.guardGeneration != c.generation) {
    c.guardArmed = true;
    c.guardGeneration = c.generation;
    c.guardSince = std::chrono::steady_clock::now();
  }
}

void DefaultDeadlockHandler(const char* report) {
  QkOsAndroidLog(QK_ANDROID_LOG_FATAL, kQkAndroidLogTag, "%s", report);
  std::abort();
}

// Known threads that died without unregistering (and without running their thread-local
// destructors) stop holding the clock.
void DropDeadLocked(TClock& c) {
  const pid_t pid = ::getpid();
  for (TWaitRecord* r = c.head; r != nullptr; r = r->next) {
    if (!r->registered || r->blocked || r->tid <= 0) continue;
    if (::syscall(SYS_tgkill, pid, r->tid, 0) != 0 && errno == ESRCH) {
      r->registered = false;
      --c.known;
      ++c.generation;
    }
  }
}

// Known threads that keep running while others wait for a deadline hold virtual time still:
// legitimate for long computations, a hang for a thread that waits outside the platform
// (a wall-clock sleep, a spin, a blocking read without poll). Said once per stall, naming them.
void ReportStallLocked(TClock& c, std::unique_lock<std::mutex>& held) {
  constexpr auto kStall = std::chrono::seconds(10);
  if (c.stallReported || std::chrono::steady_clock::now() - c.movedAt < kStall) return;
  bool someoneWaitsForTime = false;
  char running[512] = {};
  size_t n = 0;
  for (TWaitRecord* r = c.head; r != nullptr; r = r->next) {
    if (r->blocked && r->deadline != kQkOsClockNoDeadline) someoneWaitsForTime = true;
    if (r->registered && !r->blocked && n < sizeof(running)) {
      const int w = std::snprintf(running + n, sizeof(running) - n, " [%s]", r->name);
      if (w > 0) n += static_cast<size_t>(w);
    }
  }
  if (!someoneWaitsForTime || n == 0) return;
  c.stallReported = true;
  held.unlock();
  QkOsAndroidLog(QK_ANDROID_LOG_WARN, kQkAndroidLogTag,
                 "virtual time has not moved for 10 s of wall time; known threads still running:%s",
                 running);
  held.lock();
}

// A blocked thread's periodic look. May release and take the lock again (to report).
void ReviewLocked(TClock& c, std::unique_lock<std::mutex>& held) {
  DropDeadLocked(c);
  EvaluateLocked(c);
  ReportStallLocked(c, held);
  if (!c.guardArmed || c.guardGeneration != c.generation) return;
  const auto lasted = std::chrono::steady_clock::now() - c.guardSince;
  if (lasted < std::chrono::milliseconds(c.graceMs.load())) return;

  char report[4096];
  int n = std::snprintf(report, sizeof(report),
                        "virtual clock deadlock at %.3f s: every known thread waits without a "
                        "deadline and nothing outside can wake one:",
                        static_cast<double>(c.now.load()) * 1e-9);
  char lines[16][160];
  u32 count = 0;
  for (TWaitRecord* r = c.head; r != nullptr; r = r->next) {
    if (!r->blocked) continue;
    if (count < 16) {
      std::snprintf(lines[count], sizeof(lines[count]), "[%s] waits on %s \"%s\"", r->name,
                    r->kind, r->objectName);
      if (n >= 0 && static_cast<size_t>(n) < sizeof(report)) {
        n += std::snprintf(report + n, sizeof(report) - static_cast<size_t>(n), " %s;", lines[count]);
      }
    }
    ++count;
    WakeRecordLocked(c, r, kWokenByGuard);
  }
  c.guardArmed = false;
  held.unlock();
  for (u32 i = 0; i < count && i < 16; ++i) {
    QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "virtual clock deadlock: %s", lines[i]);
  }
  const TQkOsClockDeadlockHandler handler = c.handler.load();
  (handler != nullptr ? handler : DefaultDeadlockHandler)(report);
  held.lock();
}

void Detach(TWaitRecord* record) {
  TClock& c = Clock();
  {
    std::lock_guard<std::mutex> hold(c.mu);
    for (TWaitRecord** at = &c.head; *at != nullptr; at = &(*at)->next) {
      if (*at == record) {
        *at = record->next;
        break;
      }
    }
    if (record->registered) --c.known;
    ++c.generation;
    QkOsClockWakeLocked(record, UINT32_MAX);  // its joiners
    EvaluateLocked(c);
  }
  if (record->wakeFd >= 0) ::close(record->wakeFd);
  delete record;
}

int Select(u32 mode) {
  TClock& c = Clock();
  const TWaitRecord* me = tSelf.record;
  u32 others = 0;
  char first[32] = {};
  {
    std::lock_guard<std::mutex> hold(c.mu);
    if (gMode.load() == mode) return EQkOk;
    for (TWaitRecord* r = c.head; r != nullptr; r = r->next) {
      if (r == me || (!r->registered && !r->blocked)) continue;
      if (others++ == 0) std::memcpy(first, r->name, sizeof(first));
    }
    if (others == 0) {
      if (mode == kModeVirtual) {
        c.movedAt = std::chrono::steady_clock::now();
        c.stallReported = false;
        c.now.store(kQkOsClockVirtualStartNs);
        c.realtimeBase.store(HostRealtimeNs() - kQkOsClockVirtualStartNs);
      }
      c.guardArmed = false;
      ++c.generation;
      gMode.store(mode);
      return EQkOk;
    }
  }
  const char* wanted = mode == kModeVirtual ? "virtual" : "host";
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSys, "QkOsClockUse", "clkB,%s,%u,%s", wanted,
                        others, first);
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                 "clock mode %s refused: %u other thread(s) already run, first [%s]", wanted,
                 others, first);
  return EQkBusy;
}

}  // namespace

int QkOsClockUseVirtual() { return Select(kModeVirtual); }
int QkOsClockUseHost() { return Select(kModeHost); }

int QkOsClockSelectFromEnvironment() {
  const char* value = std::getenv("SORVANE_CLOCK");
  if (value == nullptr || value[0] == '\0') return EQkOk;  // the mode stays as chosen
  if (std::strcmp(value, "host") == 0) return QkOsClockUseHost();
  if (std::strcmp(value, "virtual") == 0) return QkOsClockUseVirtual();
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSys, "QkOsClockSelectFromEnvironment", "clkE,%s",
                        value);
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                 "SORVANE_CLOCK=%s is neither \"virtual\" nor \"host\"; the host clocks stay", value);
  return EQkInvalidArgument;
}

int QkOsClockIsVirtual() { return gMode.load(std::memory_order_relaxed) == kModeVirtual ? 1 : 0; }

s64 QkOsClockMonotonicNs() {
  if (gMode.load(std::memory_order_relaxed) != kModeVirtual) return HostMonotonicNs();
  return Clock().now.load(std::memory_order_acquire);
}

s64 QkOsClockHostRealtimeNs() {
  if (gMode.load(std::memory_order_relaxed) != kModeVirtual) return HostRealtimeNs();
  TClock& c = Clock();
  return c.realtimeBase.load() + c.now.load(std::memory_order_acquire);
}

int QkOsClockThreadRegister(const char* name) {
  if (name == nullptr) return EQkInvalidArgument;
  TClock& c = Clock();
  std::lock_guard<std::mutex> hold(c.mu);
  TWaitRecord* r = SelfLocked(c);
  std::snprintf(r->name, sizeof(r->name), "%s", name);
  if (!r->registered) {
    r->registered = true;
    ++c.known;
    ++c.generation;
  }
  return EQkOk;
}

int QkOsClockThreadUnregister() {
  TWaitRecord* r = tSelf.record;
  if (r == nullptr) return EQkOk;
  TClock& c = Clock();
  std::lock_guard<std::mutex> hold(c.mu);
  if (r->registered) {
    r->registered = false;
    --c.known;
    ++c.generation;
    EvaluateLocked(c);
  }
  return EQkOk;
}

u32 QkOsClockKnownThreads() {
  TClock& c = Clock();
  std::lock_guard<std::mutex> hold(c.mu);
  DropDeadLocked(c);
  return c.known;
}

std::mutex& QkOsClockMutex() { return Clock().mu; }

const void* QkOsClockSelf() { return Self(); }

s64 QkOsClockNowLocked() { return Clock().now.load(std::memory_order_relaxed); }

int QkOsClockBlockLocked(std::unique_lock<std::mutex>& held, const void* object, const char* kind,
                         const char* name, s64 deadlineNs) {
  TClock& c = Clock();
  TWaitRecord* r = SelfLocked(c);
  r->blocked = true;
  r->object = object;
  r->kind = kind;
  r->objectName = name != nullptr ? name : "";
  r->deadline = deadlineNs;
  r->reason = kNotWoken;
  ++c.generation;
  EvaluateLocked(c);
  while (r->blocked) {
    if (r->cv.wait_for(held, kReviewPeriod) == std::cv_status::timeout && r->blocked) {
      ReviewLocked(c, held);
    }
  }
  r->object = nullptr;
  r->kind = "";
  r->objectName = "";
  switch (r->reason) {
    case kWokenByGuard:
      return EQkDeadlock;
    case kWokenByTime:
      return 0;
    default:
      return 1;
  }
}

int QkOsClockSettleLocked(std::unique_lock<std::mutex>& held) {
  if (gMode.load(std::memory_order_relaxed) != kModeVirtual) return EQkOk;
  TClock& c = Clock();
  TWaitRecord* r = SelfLocked(c);
  r->settling = true;
  const int rc = QkOsClockBlockLocked(held, r, "settle", r->name, c.now.load(std::memory_order_relaxed));
  r->settling = false;
  return rc < 0 ? rc : EQkOk;
}

u32 QkOsClockWakeLocked(const void* object, u32 count) {
  if (object == nullptr) return 0;
  TClock& c = Clock();
  u32 woken = 0;
  for (TWaitRecord* r = c.head; r != nullptr && woken < count; r = r->next) {
    if (r->blocked && r->object == object) {
      WakeRecordLocked(c, r, kWokenByOther);
      ++woken;
    }
  }
  return woken;
}

int QkOsClockSleepNs(s64 ns) {
  if (ns < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSys, "QkOsClockSleep", "clkS,%lld",
                          static_cast<long long>(ns));
    ns = 0;
  }
  if (gMode.load(std::memory_order_relaxed) != kModeVirtual) {
    timespec request{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (::nanosleep(&request, &request) != 0) {
      if (errno != EINTR) return QkErrorGetLast(nullptr);
    }
    return EQkOk;
  }
  if (ns == 0) return EQkOk;
  TClock& c = Clock();
  std::unique_lock<std::mutex> held(c.mu);
  const s64 now = c.now.load(std::memory_order_relaxed);
  const s64 deadline = ns > kQkOsClockNoDeadline - now ? kQkOsClockNoDeadline - 1 : now + ns;
  while (c.now.load(std::memory_order_relaxed) < deadline) {
    const int rc = QkOsClockBlockLocked(held, nullptr, "sleep", "", deadline);
    if (rc < 0) return rc;
  }
  return EQkOk;
}

int QkOsClockSleepSeconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSys, "QkOsClockSleep", "clkS,%f", seconds);
    return QkOsClockSleepNs(0);
  }
  const double ns = seconds * 1e9;
  return QkOsClockSleepNs(ns >= 9.2e18 ? kQkOsClockNoDeadline - 1 : static_cast<s64>(ns));
}

int QkOsConditionWait(TQkOsCondition* condition, std::unique_lock<std::mutex>& lock, s64 deadlineNs) {
  if (gMode.load(std::memory_order_relaxed) != kModeVirtual) {
    if (deadlineNs == kQkOsClockNoDeadline) {
      condition->cv.wait(lock);
      return EQkOk;
    }
    const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(deadlineNs)};
    return condition->cv.wait_until(lock, until) == std::cv_status::timeout ? EQkTimeout : EQkOk;
  }
  TClock& c = Clock();
  Self();
  std::unique_lock<std::mutex> held(c.mu);
  const u64 ticket = condition->sequence;
  if (c.now.load(std::memory_order_relaxed) >= deadlineNs) return EQkTimeout;
  lock.unlock();
  int rc = EQkOk;
  while (condition->sequence == ticket) {
    if (c.now.load(std::memory_order_relaxed) >= deadlineNs) {
      rc = EQkTimeout;
      break;
    }
    const int woke = QkOsClockBlockLocked(held, condition, "condition", condition->name, deadlineNs);
    if (woke < 0) {
      rc = woke;
      break;
    }
  }
  held.unlock();
  lock.lock();
  return rc;
}

void QkOsConditionNotifyAll(TQkOsCondition* condition) {
  if (gMode.load(std::memory_order_relaxed) != kModeVirtual) {
    condition->cv.notify_all();
    return;
  }
  std::lock_guard<std::mutex> hold(Clock().mu);
  ++condition->sequence;
  QkOsClockWakeLocked(condition, UINT32_MAX);
}

int QkOsClockPoll(pollfd* fds, nfds_t count, int timeoutMs) {
  if (gMode.load(std::memory_order_relaxed) != kModeVirtual || timeoutMs == 0 || count == 0 ||
      count > kMaxOutside) {
    return ::poll(fds, count, timeoutMs);
  }
  TWaitRecord* r = Self();
  if (r->wakeFd < 0) {
    r->wakeFd = QkOsDescriptorLift(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (r->wakeFd < 0) return ::poll(fds, count, timeoutMs);
  }
  TClock& c = Clock();
  std::unique_lock<std::mutex> held(c.mu);
  const s64 deadline = timeoutMs < 0 ? kQkOsClockNoDeadline
                                     : c.now.load(std::memory_order_relaxed) + timeoutMs * 1000000LL;
  char what[24];
  std::snprintf(what, sizeof(what), "descriptor %d", fds[0].fd);
  for (;;) {
    const int ready = ::poll(fds, count, 0);
    if (ready != 0) return ready;
    if (c.now.load(std::memory_order_relaxed) >= deadline) return 0;

    for (nfds_t i = 0; i < count; ++i) r->outside[i] = {fds[i].fd, fds[i].events, 0};
    r->outsideCount = static_cast<u32>(count);
    r->blocked = true;
    r->object = r;
    r->kind = "read";
    r->objectName = what;
    r->deadline = deadline;
    r->reason = kNotWoken;
    ++c.generation;
    EvaluateLocked(c);
    while (r->blocked) {
      pollfd set[kMaxOutside + 1];
      for (nfds_t i = 0; i < count; ++i) set[i] = {fds[i].fd, fds[i].events, 0};
      set[count] = {r->wakeFd, POLLIN, 0};
      held.unlock();
      const int woke = ::poll(set, count + 1, kReviewPeriodMs);
      const int pollErrno = errno;
      held.lock();
      u64 drained = 0;
      while (::read(r->wakeFd, &drained, sizeof(drained)) > 0) {
      }
      if (!r->blocked) break;
      bool data = false;
      for (nfds_t i = 0; i < count && woke > 0; ++i) data = data || set[i].revents != 0;
      if (data) {
        r->blocked = false;
        r->reason = kWokenByData;
        ++c.generation;
        break;
      }
      if (woke < 0 && pollErrno != EINTR) {
        r->blocked = false;
        r->reason = kWokenByData;  // the real poll below reports the error
        ++c.generation;
        break;
      }
      if (woke == 0) ReviewLocked(c, held);
    }
    r->outsideCount = 0;
    r->object = nullptr;
    if (r->reason == kWokenByGuard) {
      errno = EDEADLK;
      return -1;
    }
  }
}

namespace {
struct TThreadStart {
  void* (*body)(void*);
  void* argument;
  TWaitRecord* record;
};

void* AdoptRecordAndRun(void* raw) {
  TThreadStart* start = static_cast<TThreadStart*>(raw);
  TWaitRecord* r = start->record;
  {
    std::lock_guard<std::mutex> hold(Clock().mu);
    r->tid = static_cast<s32>(::syscall(SYS_gettid));
    r->self = ::pthread_self();
    if (!r->registered) std::snprintf(r->name, sizeof(r->name), "tid %d", r->tid);
  }
  tSelf.record = r;
  void* (*body)(void*) = start->body;
  void* argument = start->argument;
  delete start;
  return body(argument);
}
}  // namespace

int QkOsClockThreadCreate(pthread_t* handle, void* (*body)(void*), void* argument) {
  if (gMode.load(std::memory_order_relaxed) != kModeVirtual) {
    return ::pthread_create(handle, nullptr, body, argument);
  }
  TClock& c = Clock();
  auto* start = new TThreadStart{body, argument, new TWaitRecord};
  std::snprintf(start->record->name, sizeof(start->record->name), "starting");
  std::lock_guard<std::mutex> hold(c.mu);
  TWaitRecord** at = &c.head;
  while (*at != nullptr) at = &(*at)->next;
  *at = start->record;
  // Created under the clock's lock: the new thread adopts its record only once its handle is
  // stored, so a join that follows at once finds it.
  const int e = ::pthread_create(handle, nullptr, AdoptRecordAndRun, start);
  if (e != 0) {
    for (at = &c.head; *at != nullptr; at = &(*at)->next) {
      if (*at == start->record) {
        *at = start->record->next;
        break;
      }
    }
    delete start->record;
    delete start;
    return e;
  }
  start->record->self = *handle;
  return 0;
}

void QkOsClockDeadlockHandlerSet(TQkOsClockDeadlockHandler handler) { Clock().handler.store(handler); }

void QkOsClockDeadlockGraceSet(u32 milliseconds) { Clock().graceMs.store(milliseconds); }

int QkOsClockJoin(pthread_t handle) {
  if (gMode.load(std::memory_order_relaxed) == kModeVirtual) {
    TClock& c = Clock();
    Self();
    std::unique_lock<std::mutex> held(c.mu);
    for (;;) {
      TWaitRecord* target = nullptr;
      for (TWaitRecord* r = c.head; r != nullptr; r = r->next) {
        if (::pthread_equal(r->self, handle)) target = r;
      }
      if (target == nullptr || target == tSelf.record) break;
      const int rc = QkOsClockBlockLocked(held, target, "join", target->name, kQkOsClockNoDeadline);
      if (rc < 0) return rc;
    }
  }
  const int e = ::pthread_join(handle, nullptr);
  return e == 0 ? EQkOk : ConvertError(static_cast<u32>(e));
}
