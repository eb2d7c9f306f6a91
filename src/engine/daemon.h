// The daemon's life around the engine, shared by the daemon and the scenario runner: create,
// "OUTPUT", configure, "CLOSE_CALLBACK", start, the wait loop, stop; the close callback that
// sets the exit code; the crash handler, which records the crash in the status file with
// async-signal-safe calls only; and the stop request of SIGINT and SIGTERM.
#pragma once
#include <csignal>

#include "common/types.h"

struct TQkAgpsData;

inline constexpr u32 kQkDaemonTickUs = 2000000;      // the wait loop's sleep
inline constexpr u32 kQkDaemonAfterStopUs = 3000000;  // sleep after the stop call
inline constexpr int kQkDaemonStartFailed = 1;        // exit status when the engine never ran

// What a caller adds to the run. Every member may be null / 0.
struct TQkDaemonHooks {
  // After configure succeeded, before start: attach protocols, write aiding. A negative
  // result skips the start (the run ends with kQkDaemonStartFailed).
  int (*beforeStart)(TQkAgpsData* data, void* user);
  // After every sleep of the wait loop; non-zero ends the wait (the orderly stop follows).
  int (*tick)(TQkAgpsData* data, void* user);
  void* user;
  u32 tickUs;  // 0: kQkDaemonTickUs
};

// Runs the engine until the close callback sets a non-zero exit code, the stop flag is set,
// a crash signal arrived, a stop was requested or the tick hook asks to end, then stops it.
// The exit status: the close callback's code; kQkDaemonStartFailed when create, configure,
// the hook or start failed (and no code was set).
int QkDaemonRun(const TQkDaemonHooks* hooks);

// Installs proc_signalHandler for SIGBUS, SIGILL, SIGFPE, SIGIO and SIGTRAP (SA_SIGINFO |
// SA_NODEFER, empty mask) and the stop request for SIGINT and SIGTERM. 0, or -1 with errno
// of the failing sigaction.
int QkDaemonInstallSignals();
// Ends the wait loop with the exit code unchanged (async-signal-safe).
void QkDaemonRequestStop();

// The crash handler: status 8192, crash flag; the signalled thread ends (the daemon's own
// thread returns, so its loop runs the stop; a fault of its own ends the process).
void proc_signalHandler(int signal, siginfo_t* info, void* ucontext);
// Stores code as the exit code.
void CloseCallback(void* context, int code);
// The exit code set by the close callback; the crash flag; clears both and the stop request
// (a new run in the same process).
int QkDaemonExitCode();
int QkDaemonCrashFlag();
void QkDaemonFlagsReset();
