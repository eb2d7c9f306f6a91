// The log core: filters, line formatting into a stack buffer, the thread-name table (under
// its own lock, since threads start and end concurrently) and the last-function tracker.
#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/os/os_android_log.h"
#include "common/os/os_file.h"
#include "common/os/os_thread.h"
#include "common/result_codes.h"

namespace {

// Last function each registered thread logged from, parallel to the thread table. Written
// by the thread itself; frozen (no longer written) once a crash reader fixed a thread.
struct TQkLogTracker {
  // Only the pointer is kept, never the text, so a function name passed to the log must outlive
  // the call, as a string literal does.
  std::atomic<const char*> function[kQkLogThreads];
  // Raw high-resolution counter at that last line; QkLogDebugLastFuncName divides it by the
  // counter frequency to get seconds.
  std::atomic<u64> counter[kQkLogThreads];
  // 0 while threads may still record; Freeze sets it to 1 and only QkLogInit clears it.
  std::atomic<u8> frozen;
  std::atomic<u32> frozenThreadId;
};

TQkLogControl gLogControl{};
TQkLogTracker gLogTracker{};
std::mutex gLogThreadLock;  // guards the names of the thread table

// Slot of threadId in the thread table, or -1; caller holds gLogThreadLock.
int FindThread(u32 threadId) {
  // 0 marks a free slot, so without this check a search for 0 would return the first unused entry.
  if (threadId == 0) return -1;
  for (u32 i = 0; i < kQkLogThreads; ++i) {
    // Relaxed order is enough because the ids are changed under the same lock that the caller
    // holds.
    if (gLogControl.threads[i].threadId.load(std::memory_order_relaxed) == threadId) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The application's file name, looked up once (at most 31 characters), else "unknown".
const char* ApplicationName() {
  static char name[32];
  static std::once_flag once;
  // Threads arriving during the first lookup wait here until the name is complete; a failed lookup
  // is final too, since "unknown" is then kept.
  std::call_once(once, [] {
    char path[4096];
    if (QkOsExecutablePath(path, sizeof(path)) < 0) {
      std::memcpy(name, "unknown", sizeof("unknown"));
      return;
    }
    const char* slash = std::strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    // The length is capped at 31 to leave room for the terminator: "/system/bin/abc" gives the
    // base "abc" and n = 3.
    const size_t n = ::strnlen(base, sizeof(name) - 1);
    std::memcpy(name, base, n);
    name[n] = '\0';
  });
  return name;
}

u64 HighResNow() {
  u64 counter = 0;
  QkTimeGetHighResCounter(&counter);
  return counter;
}

u64 HighResFrequency() {
  u64 frequency = 0;
  QkTimeHighResFrequencyGet(&frequency);
  return frequency;
}

// Fixes the tracker on threadId unless it is fixed already; caller holds gLogThreadLock.
void Freeze(u32 threadId) {
  u8 expected = 0;
  // The first caller wins: a later Freeze with another id finds 1 here and changes nothing, so the
  // recorded thread stays the one first asked about.
  if (gLogTracker.frozen.compare_exchange_strong(expected, 1)) {
    gLogTracker.frozenThreadId.store(threadId);
  }
}

}  // namespace

TQkLogControl* QkLogControlPtr() { return &gLogControl; }

const char* QkLogModuleName(u32 module) {
  return module < kQkLogModuleCount ? kQkLogModuleNames[module] : nullptr;
}

// Filters run before the tracker update, so a dropped line leaves no trace in the last-function
// table either. The thread lock is taken inside, so a caller that already holds gLogThreadLock
// would deadlock.
void qkxlog_with_arguments(u32 level, u32 module, const char* function, const char* format, ...) {
  TQkLogControl& c = gLogControl;
  if (c.compactReporterOn.load(std::memory_order_relaxed) == 0) return;
  // The module bound also keeps the shift below within 32 bits. Level 10 is a setting that admits
  // every line level, not a level a line may have.
  if (module >= kQkLogModuleCount || level >= kQkLogLevelMax) return;
  const u32 flags = c.flags.load(std::memory_order_relaxed);
  if ((flags & kQkLogFlagDropAll) != 0) return;
  // Only the low byte of the level counts. With level 4, an INFO line (4) passes and a DEBUG1 line
  // (5) is dropped.
  if (level > (c.level.load(std::memory_order_relaxed) & 0xFFu)) return;
  if ((c.moduleFilter.load(std::memory_order_relaxed) & (1u << module)) == 0) return;
  if (format == nullptr) return;

  const u32 self = static_cast<u32>(QkOsThreadKernelId());
  char threadName[32] = {};
  bool named = false;
  {
    std::lock_guard<std::mutex> hold(gLogThreadLock);
    const int slot = FindThread(self);
    if (slot >= 0) {
      // After a freeze the entries stay as they were, so logging by the crash reader itself can't
      // overwrite the evidence.
      if (gLogTracker.frozen.load() == 0) {
        gLogTracker.function[slot].store(function);
        gLogTracker.counter[slot].store(HighResNow());
      }
      if ((flags & kQkLogFlagThreadName) != 0) {
        // Copied under the lock, so the name stays intact if the thread is removed from the table
        // before the line is printed.
        std::memcpy(threadName, c.threads[slot].name, sizeof(threadName));
        named = true;
      }
    }
  }

  // glibc prints a null string argument as "(null)": a text-less code never crashes a line.
  char line[kQkLogLineBuffer];
  va_list args;
  va_start(args, format);
  // The size of 255 includes the terminator, which leaves 254 characters. The result is the
  // untruncated length: a 300-character message returns 300 and is still printed, cut to 254.
  const int n = std::vsnprintf(line, kQkLogLineBuffer - 1, format, args);
  va_end(args);
  // Drops empty messages as well as formatting errors.
  if (n <= 0) return;

  TQkAgpsTime lineTime{};
  QkTimeSystemGet(&lineTime);
  u32 marker = 0;
  if ((flags & kQkLogFlagMarker) != 0) QkTimeGetMarker(&marker);
  const char* name = nullptr;
  if ((flags & kQkLogFlagThreadName) != 0) {
    if (!named) {
      const char* fallback = ApplicationName();
      // A thread without a table entry is shown under the application's file name.
      std::snprintf(threadName, sizeof(threadName), "%s", fallback);
    }
    name = threadName;
  }
  // The count must rise before the sink is loaded. QkLogStop empties the slot first and reads the
  // count afterwards, so either this thread sees null or the stopper sees the count and waits.
  c.printsInFlight.fetch_add(1);
  TQkLogSink* sink = c.compactSink.load();
  if (sink != nullptr && sink->print.compact != nullptr &&
      (sink->flags.load() & kQkLogSinkEnabled) != 0) {
    sink->print.compact(sink, line, &lineTime, marker, name, flags);
  }
  c.printsInFlight.fetch_sub(1);
}

// The count covers text and compact prints together. A sink must not call this from its own print
// function: its own line keeps the count above 0 and the wait would never end.
void QkLogWaitForPrints() {
  while (gLogControl.printsInFlight.load() != 0) std::this_thread::yield();
}

int QkLogInit() {
  TQkLogControl& c = gLogControl;
  QkLogStop();  // sinks left by an earlier init are released, not leaked
  {
    std::lock_guard<std::mutex> hold(gLogThreadLock);
    for (TQkLogThreadName& t : c.threads) {
      // Registrations don't survive an init; threads have to set their names again to be tracked.
      t.threadId.store(0);
      std::memset(t.name, 0, sizeof(t.name));
    }
    for (u32 i = 0; i < kQkLogThreads; ++i) {
      gLogTracker.function[i].store(nullptr);
      gLogTracker.counter[i].store(0);
    }
    gLogTracker.frozen.store(0);
    gLogTracker.frozenThreadId.store(0);
  }
  c.level.store(0);
  // With no module bit set every line is filtered out until a filter is stored or a module
  // enabled.
  c.moduleFilter.store(0);
  c.flags.store(kQkLogInitFlags);
  u32 marker = 0;
  QkTimeGetMarker(&marker);
  c.marker.store(marker);
  c.lineCounter.store(0);
  c.buildFlags.store(0);
  for (auto& s : c.textSinks) s.store(nullptr);
  c.compactSink.store(nullptr);
  c.textReporterOn.store(0);
  c.compactReporterOn.store(0);

  int rc = EQkOk;
  for (const TQkLookupEntry* row = gLogFactoryObj; row->name != nullptr; ++row) {
    TQkLogSink* sink = nullptr;
    // The row's integer value is the constructor's address, cast back to its function type.
    rc = reinterpret_cast<TQkLogSinkCreate>(row->value)(&sink);
    // A constructor that leaves the pointer null takes no slot, and the loop goes on with the next
    // row.
    if (sink == nullptr) continue;
    for (auto& slot : c.textSinks) {
      // Reset for each slot, because a failed exchange overwrites it with the sink found there and
      // the next comparison would then look for that sink instead of null.
      TQkLogSink* empty = nullptr;
      if (slot.compare_exchange_strong(empty, sink)) break;
    }
  }
  for (const TQkLookupEntry* row = gXLogFactoryObj; row->name != nullptr; ++row) {
    TQkLogSink* sink = nullptr;
    rc = reinterpret_cast<TQkLogSinkCreate>(row->value)(&sink);
    if (sink == nullptr) continue;
    TQkLogSink* empty = nullptr;
    if (!c.compactSink.compare_exchange_strong(empty, sink)) {
      // Only one compact sink is kept; a further one is released again.
      if (sink->stop != nullptr) sink->stop(sink);
      rc = EQkGeneralError;
    }
  }
  c.textReporterOn.store(0);
  // The startup value is 0, so after init compact lines stop at the first check until this switch
  // is turned on.
  c.compactReporterOn.store(QK_XLOG_TONMEA_REPORTER_STARTUP);
  c.buildFlags.fetch_or(0x2);
  return rc;
}

// Works in three steps whose order matters: take the sinks out of their slots, wait for running
// prints, then release them. Calling it again is harmless, as the slots are then null.
int QkLogStop() {
  TQkLogControl& c = gLogControl;
  int rc = EQkOk;
  TQkLogSink* taken[kQkLogTextSinks] = {};
  // The exchange hands each sink to one caller only, so two concurrent stops can't release the
  // same sink twice.
  for (u32 i = 0; i < kQkLogTextSinks; ++i) taken[i] = c.textSinks[i].exchange(nullptr);
  TQkLogSink* compact = c.compactSink.exchange(nullptr);
  QkLogWaitForPrints();
  for (TQkLogSink* sink : taken) {
    if (sink != nullptr && sink->stop != nullptr) rc = sink->stop(sink);
  }
  if (compact != nullptr && compact->stop != nullptr) rc = compact->stop(compact);
  c.textReporterOn.store(0);
  c.compactReporterOn.store(0);
  return rc;
}

int QkLogFlush() {
  int rc = EQkOk;
  for (auto& slot : gLogControl.textSinks) {
    TQkLogSink* sink = slot.load();
    if (sink != nullptr && sink->flush != nullptr) rc = sink->flush(sink);
  }
  return rc;
}

int QkLogLevelSet(u32 level) {
  if (level > kQkLogLevelMax) return EQkInvalidArgument;
  gLogControl.level.store(level);
  return EQkOk;
}

int QkLogLevelGet(u8* level) {
  if (level == nullptr) return EQkInvalidArgument;
  *level = static_cast<u8>(gLogControl.level.load());
  return EQkOk;
}

const char* QkLogGetLogLevelText() {
  // Values above 10 can't come from QkLogLevelSet, only from a direct write to the control record;
  // they get the placeholder text.
  const u32 level = gLogControl.level.load() & 0xFFu;
  return level <= kQkLogLevelMax ? kQkLogLevelNames[level] : "<? ? ?>";
}

int QkLogFlagsSet(u32 flags) {
  gLogControl.flags.store(flags);
  return EQkOk;
}

int QkLogFlagsGet(u32* flags) {
  if (flags == nullptr) return EQkInvalidArgument;
  *flags = gLogControl.flags.load();
  return EQkOk;
}

int QkLogModuleFilterSet(u32 filter) {
  gLogControl.moduleFilter.store(filter);
  return EQkOk;
}

int QkLogModuleFilterGet(u32* filter) {
  if (filter == nullptr) return EQkInvalidArgument;
  *filter = gLogControl.moduleFilter.load();
  return EQkOk;
}

int QkLogModuleEnable(u32 module) {
  if (module >= kQkLogModuleCount) return EQkInvalidArgument;
  // An atomic OR keeps changes that other threads make to other bits at the same time. Module 14
  // sets 0x4000.
  gLogControl.moduleFilter.fetch_or(1u << module);
  return EQkOk;
}

int QkLogModuleDisable(u32 module) {
  if (module >= kQkLogModuleCount) return EQkInvalidArgument;
  gLogControl.moduleFilter.fetch_and(~(1u << module));
  return EQkOk;
}

int QkLogModuleIsEnabled(u32 module) {
  if (module >= kQkLogModuleCount) return 0;
  return (gLogControl.moduleFilter.load() & (1u << module)) != 0 ? 1 : 0;
}

// Moves the zero point of the marker field in text lines; compact lines carry the current marker
// without subtracting it.
int QKLogSetMarker() {
  u32 marker = 0;
  const int rc = QkTimeGetMarker(&marker);
  gLogControl.marker.store(marker);
  return rc;
}

int QkLogFlushSuspend() {
  gLogControl.flags.fetch_or(kQkLogFlagFlushSuspended);
  return EQkOk;
}

int QkLogFlushResume() {
  gLogControl.flags.fetch_and(~kQkLogFlagFlushSuspended);
  return EQkOk;
}

// Both calls succeed without changing any state.
int QkLogSuspend() { return EQkOk; }
int QkLogResume() { return EQkOk; }

// An unknown or null name is no error: the result is 0 with EQkOk. Only text sinks are searched,
// so the compact sink's name also gives 0.
int QkLogReporterStatusGet(const char* name, u8* on) {
  if (on == nullptr) return EQkInvalidArgument;
  *on = 0;
  if (name == nullptr) return EQkOk;
  for (auto& slot : gLogControl.textSinks) {
    TQkLogSink* sink = slot.load();
    if (sink != nullptr && std::strncmp(sink->name, name, sizeof(sink->name)) == 0) {
      *on = (sink->flags.load() & kQkLogSinkEnabled) != 0 ? 1 : 0;
      break;
    }
  }
  return EQkOk;
}

// Takes the first free slot without looking for an earlier entry of the same thread. If an id is
// registered twice, lookups find the lower slot. Names are cut to 31 characters.
int QkLogThreadNameSet(u32 threadId, const char* name) {
  if (name == nullptr) return EQkNullPointer;
  std::lock_guard<std::mutex> hold(gLogThreadLock);
  for (u32 i = 0; i < kQkLogThreads; ++i) {
    TQkLogThreadName& t = gLogControl.threads[i];
    if (t.threadId.load() == 0) {
      std::snprintf(t.name, sizeof(t.name), "%s", name);
      gLogTracker.function[i].store(nullptr);
      gLogTracker.counter[i].store(0);
      // The id is stored last, so the slot counts as taken only once its name is set and the
      // previous owner's tracker values are cleared.
      t.threadId.store(threadId);
      return EQkOk;
    }
  }
  return EQkNotFound;
}

int QkLogThreadNameRemove(u32 threadId) {
  std::lock_guard<std::mutex> hold(gLogThreadLock);
  const int slot = FindThread(threadId);
  if (slot < 0) return EQkNotFound;
  TQkLogThreadName& t = gLogControl.threads[slot];
  // The tracker entry is left alone here; QkLogThreadNameSet clears it when the slot is reused.
  t.threadId.store(0);
  std::memset(t.name, 0, sizeof(t.name));
  return EQkOk;
}

int QkLogThreadNameGet(u32 threadId, const char** name) {
  if (name == nullptr) return EQkNullPointer;
  std::lock_guard<std::mutex> hold(gLogThreadLock);
  const int slot = FindThread(threadId);
  *name = slot >= 0 ? gLogControl.threads[slot].name : ApplicationName();
  return EQkOk;
}

const char* QkLogGetLastFuncName() {
  std::lock_guard<std::mutex> hold(gLogThreadLock);
  Freeze(static_cast<u32>(QkOsThreadKernelId()));
  // Looks up the frozen thread, not the caller: if thread 12 froze the tracker earlier, a call
  // from thread 15 returns the last function of 12.
  const int slot = FindThread(gLogTracker.frozenThreadId.load());
  return slot >= 0 ? gLogTracker.function[slot].load() : nullptr;
}

const char* QkLogGetLastFuncNameById(u32 threadId) {
  char name[32];
  const char* function = nullptr;
  {
    std::lock_guard<std::mutex> hold(gLogThreadLock);
    // Freezes before the lookup, so the tracker stops even when the thread turns out not to be
    // registered.
    Freeze(threadId);
    const int slot = FindThread(threadId);
    if (slot < 0) return nullptr;
    std::memcpy(name, gLogControl.threads[slot].name, sizeof(name));
    function = gLogTracker.function[slot].load();
  }
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "the oops triger thread is %s", name);
  return function;
}

// Copies the table under the lock and logs from the copy. qkxlog_with_arguments takes the same
// non-recursive lock, so logging inside the locked block would deadlock. The copy also keeps these
// lines from altering the rows still to be printed.
int QkLogDebugLastFuncName() {
  struct Row {
    char name[32];
    u32 id;
    const char* function;
    u64 counter;
  };
  Row rows[kQkLogThreads];
  u32 count = 0;
  {
    std::lock_guard<std::mutex> hold(gLogThreadLock);
    for (u32 i = 0; i < kQkLogThreads; ++i) {
      const u32 id = gLogControl.threads[i].threadId.load();
      if (id == 0) continue;
      Row& r = rows[count++];
      std::memcpy(r.name, gLogControl.threads[i].name, sizeof(r.name));
      r.id = id;
      r.function = gLogTracker.function[i].load();
      r.counter = gLogTracker.counter[i].load();
    }
  }
  const u64 frequency = HighResFrequency();
  for (u32 i = 0; i < count; ++i) {
    // A counter of 5000000 at a frequency of 1000000 gives 5.000; a frequency of 0 gives 0 instead
    // of a division by zero.
    const double seconds =
        frequency != 0 ? static_cast<double>(rows[i].counter) / static_cast<double>(frequency) : 0.0;
    // Subject to the usual filters: the rows appear only with level 4 or higher and the UTIL
    // module enabled.
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleUtil, "QkLogDebugLastFuncName",
                          "xZ,%s,%X,%s,%.3lf", rows[i].name, rows[i].id,
                          rows[i].function != nullptr ? rows[i].function : "", seconds);
  }
  return EQkOk;
}
