// The daemon's run around the engine (see the header).
#include "engine/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/os/os_path.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"
#include "engine/engine_api.h"
#include "engine/flow_manager.h"
#include "engine/status_file.h"
#include "records/agps_data.h"
#include "records/agps_defaults.h"

namespace {

constexpr int kCrashSignals[] = {SIGBUS, SIGILL, SIGFPE, SIGIO, SIGTRAP};
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Process-wide state of the daemon. The signal handlers touch only these lock-free atomics
// and the paths below, which are written before the handlers can run.
std::atomic<int> gExitCode{0};
std::atomic<int> gCrashFlag{0};
std::atomic<int> gStopRequest{0};
std::atomic<int> gCrashSignal{0};
std::atomic<u32> gCrashThread{0};
std::atomic<u32> gDaemonThread{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<u32>::is_always_lock_free);
// Host paths of the status file and of its temporary name, resolved at the run's start: the
// crash handler cannot resolve them (the resolver is not async-signal-safe).
char gStatusPath[kQkOsPathMax];
char gStatusTemp[kQkOsPathMax];

u32 KernelThreadId() { return static_cast<u32>(syscall(SYS_gettid)); }

void WriteText(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// The crash status with async-signal-safe calls: the whole value to the temporary name,
// renamed over the file, as every other writer does.
void WriteCrashStatus() {
  if (gStatusPath[0] == '\0') return;
  const int fd = open(gStatusTemp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    WriteText("open stasync fail\n");
    return;
  }
  const s32 value = kQkStatusCrash;
  // Only async-signal-safe calls: the value reaches the disk before the rename makes it the
  // status file, so a power loss right after the crash leaves the old file or the new one.
  bool whole = write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  whole = fsync(fd) == 0 && whole;
  whole = close(fd) == 0 && whole;
  if (!whole || rename(gStatusTemp, gStatusPath) != 0) WriteText("open stasync fail\n");
}

void ResolveStatusPaths() {
  char name[kQkOsPathMax];
  std::snprintf(name, sizeof name, "%s.crash", kQkStatusFilePath);
  char temp[kQkOsPathMax];
  char path[kQkOsPathMax];
  if (QkOsPathResolve(kQkStatusFilePath, path, sizeof path) < 0 ||
      QkOsPathResolve(name, temp, sizeof temp) < 0) {
    gStatusPath[0] = '\0';
    return;
  }
  std::memcpy(gStatusTemp, temp, sizeof temp);
  std::memcpy(gStatusPath, path, sizeof path);
}

void StopSignalHandler(int) { gStopRequest.store(1); }

bool WaitOver() {
  return gExitCode.load() != 0 || QkOverFlag() == 1 || gCrashFlag.load() == 1 ||
         gStopRequest.load() == 1;
}

// The crash report, written by the loop: the handler could not format it safely.
void LogCrash() {
  const u32 thread = gCrashThread.load();
  const char* last = QkLogGetLastFuncNameById(thread);
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                 "[PID=%u] Oops... Signal [%d] delivered to thread [0X%X] LastFunc [%s]\n",
                 static_cast<unsigned>(getpid()), gCrashSignal.load(), thread,
                 last != nullptr ? last : "");
}

}  // namespace

void proc_signalHandler(int signal, siginfo_t* info, void*) {
  const u32 thread = KernelThreadId();
  gCrashSignal.store(signal);
  gCrashThread.store(thread);
  WriteCrashStatus();
  gCrashFlag.store(1);
  if (thread != gDaemonThread.load()) {
    QkThreadEndedBySignal();
    pthread_exit(nullptr);
  }
  // The daemon's own thread must run the stop: a signal sent to it returns to the loop, a
  // fault of its own would only repeat, so the process ends with the crash recorded.
  if (info != nullptr && info->si_code > 0) _exit(128 + signal);
}

void CloseCallback(void*, int code) { gExitCode.store(code); }

int QkDaemonExitCode() { return gExitCode.load(); }
int QkDaemonCrashFlag() { return gCrashFlag.load(); }
void QkDaemonRequestStop() { gStopRequest.store(1); }
void QkDaemonFlagsReset() {
  gExitCode.store(0);
  gCrashFlag.store(0);
  gStopRequest.store(0);
  gCrashSignal.store(0);
  gCrashThread.store(0);
}

int QkDaemonInstallSignals() {
  struct sigaction crash {};
  crash.sa_sigaction = proc_signalHandler;
  crash.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&crash.sa_mask);
  for (int signal : kCrashSignals) {
    if (sigaction(signal, &crash, nullptr) != 0) return -1;
  }
  struct sigaction stop {};
  stop.sa_handler = StopSignalHandler;
  sigemptyset(&stop.sa_mask);
  for (int signal : kStopSignals) {
    if (sigaction(signal, &stop, nullptr) != 0) return -1;
  }
  return 0;
}

int QkDaemonRun(const TQkDaemonHooks* hooks) {
  const TQkDaemonHooks none{};
  const TQkDaemonHooks& h = hooks != nullptr ? *hooks : none;
  const u32 tickUs = h.tickUs != 0 ? h.tickUs : kQkDaemonTickUs;
  gDaemonThread.store(KernelThreadId());
  ResolveStatusPaths();
  QkApiGpsLogPortSet(1);

  void* handle = nullptr;
  int rc = QkApiGpsCreate(&handle);
  auto* d = static_cast<TQkAgpsData*>(handle);
  bool started = false;
  if (rc < 0) {
    QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "Failed to create application (%ld)\n",
                   static_cast<long>(rc));
  } else {
    QkContextRegister("OUTPUT", const_cast<char*>(DEFAULT_ROOT_FILE_PATH));
    rc = QkApiGpsConfig(d, nullptr);
    if (rc >= 0) {
      rc = QkContextRegister("CLOSE_CALLBACK", reinterpret_cast<void*>(CloseCallback));
    } else {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "main", "aDb,%d", rc);
    }
    if (rc >= 0 && h.beforeStart != nullptr) rc = h.beforeStart(d, h.user);
    if (rc >= 0) rc = QkApiGpsStart(d, 0);
    started = rc >= 0;
    while (started && !WaitOver()) {
      QkTimeSleep(tickUs);
      if (h.tick != nullptr && h.tick(d, h.user) != 0) break;
    }
  }
  if (gCrashFlag.load() == 1) LogCrash();
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "<<<<<<<<<<<<<<<<<<<< SHUT-DOWN <<<<<<<<<<<<<<<<<<<<\n");
  if (handle != nullptr) {
    if (started) {
      QkApiGpsStop(&handle);
    } else {
      // The flow manager never ran: only what the create call made is there to free.
      QkAgpsFree(&d);
    }
  }
  QkTimeSleep(kQkDaemonAfterStopUs);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "<<<<<<<<<<<<<<<<<<<< main stop <<<<<<<<<<<<<<<<<<<<\n");
  const int code = gExitCode.load();
  if (code == 0 && !started) return kQkDaemonStartFailed;
  return code;
}
