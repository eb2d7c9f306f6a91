// Platform start-up and the idle system services.
#include "common/system_init.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/os/os_clock.h"
#include "common/os/os_path.h"
#include "common/os/os_thread.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"

namespace {
std::atomic<TQkMathInitHook> gMathInitHook{nullptr};

// The OS layer's own start-up: the root folder must be usable (a refused root is an error
// at start, never a silent run on the real paths); then which nice values this process may
// set, and the clock that SORVANE_CLOCK asks for. A refused or unknown clock mode is logged
// there and the engine runs on the clock it has, so it does not fail the start.
int OsSystemInit() {
  const int root = QkOsPathRootCheck();
  if (root < 0) {
    qkxlog_with_arguments(QKLOG_FATAL, kQkLogModuleSys, "QkSystemInit", "rtL,%d", root);
    return root;
  }
  QkOsClockSelectFromEnvironment();
  return QkOsPriorityInit();
}

// An OS clock whose year is not plausible is set to the start of 2009.
int CheckClock() {
  TQkSystemTime now{};
  int rc = QkTimeSystemLocalGet(&now);
  if (rc < 0) return rc;
  if (QkTimeSystemCheckYearValidation(now.year) < 0) {
    TQkSystemTime start{};
    start.year = 2009;
    rc = QkTimeSystemLocalSet(start);
  }
  return rc;
}
}  // namespace

int QkSystemSetMathInitHook(TQkMathInitHook hook) {
  gMathInitHook.store(hook);
  return EQkOk;
}

int QkSystemInit() {
  int first = EQkOk;
  auto keep = [&first](int rc) {
    if (rc < 0 && first == EQkOk) first = rc;
  };
  keep(OsSystemInit());
  keep(QkMemoryInit());
  keep(CheckClock());
  keep(QkThreadSetBasePriority(QKAGPS_DEFAULT_BASE_PRIORITY));
  const TQkMathInitHook hook = gMathInitHook.load();
  const int math = hook != nullptr ? hook() : EQkOk;
  return first < 0 ? first : math;
}

int QkSystemKernelLogDump() { return EQkOk; }
void QkSystemBeep() {}
int QkSystemRestart() { return EQkOk; }
int QkSystemDebugMsg(const char*) { return EQkOk; }
int QkSystemNotificationSimulate(u32) { return EQkOk; }

int QkSystemRun(const char* folder, const char* command) {
  if (command == nullptr) return EQkInvalidArgument;
  char text[1025];
  if (folder == nullptr || folder[0] == '\0') {
    std::snprintf(text, sizeof(text), "%s", command);
  } else {
    const char last = folder[std::strlen(folder) - 1];
    std::snprintf(text, sizeof(text), (last == '/' || last == '\\') ? "%s%s" : "%s/%s", folder,
                  command);
  }
  const int ignored = std::system(text);
  (void)ignored;
  return EQkOk;
}

void QkOsKillApplication() { std::exit(0); }
