// The daemon's life on the simulated receiver: orderly shutdown through a command, the crash
// path, the watchdog, and start-up with a crash status or a missing configuration.
#include <pthread.h>

#include <csignal>
#include <string>
#include <vector>

#include "acquisition/ncfix_workers.h"
#include "common/os/os_clock.h"
#include "common/thread.h"
#include "daemon_run.h"
#include "engine/daemon.h"
#include "engine/engine_api.h"
#include "engine/flow_manager.h"
#include "engine/status_file.h"
#include "records/agps_data.h"
#include "sim/driver/sim_backend.h"
#include "support/log_capture.h"

namespace {

// Names of the threads in the order their destroy logged them ("aly,<name>,<id>").
std::vector<std::string> DestroyOrder(LogCapture& log) {
  std::vector<std::string> names;
  for (const TQkCapturedLine& line : log.Lines()) {
    if (line.text.rfind("aly,", 0) != 0) continue;
    names.push_back(line.text.substr(4, line.text.find(',', 4) - 4));
  }
  return names;
}

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The power requests in the simulated driver's log, in order.
std::vector<u32> PowerRequests() {
  std::vector<u32> codes;
  TSimDriver* driver = SimDrvInstalled();
  TSimDrvLogEntry e{};
  for (u32 i = 0; driver != nullptr && SimDrvLogAt(driver, i, &e); ++i) {
    if (e.code == kQkPowerOn || e.code == kQkPowerOff) codes.push_back(e.code);
  }
  return codes;
}

using Lifecycle = DaemonRun;

TEST_F(Lifecycle, ShutdownCommandStopsInOrderWithExitZeroAndTheStoppedStatus) {
  WriteConfiguration();
  std::unique_ptr<LogCapture> log;
  bool sent = false;
  const int code = Run(
      [&](TQkAgpsData* d, double seconds) {
        if (seconds >= 5 && !sent) {
          sent = true;
          Incoming(d, "$PQKDC,SHUTDOWN,0*00\r\n");
        }
        return seconds > 30 ? 1 : 0;  // a stop that never comes fails below
      },
      [&](TQkAgpsData*) {
        log = std::make_unique<LogCapture>();
        return 0;
      });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(sent);
  EXPECT_LT(Seconds(), 30.0) << "the shutdown command did not end the run";
  EXPECT_EQ(ReadStatus(), kQkStatusStopped);
  EXPECT_EQ(PowerRequests(), (std::vector<u32>{kQkPowerOn, kQkPowerOff}));
  const std::vector<std::string> order = DestroyOrder(*log);
  const std::vector<std::string> engine = {"DPMM", "JOBE", "JENF", "DPMS", "OTPT",
                                           "MANT", "WDOG", "_FM_"};
  std::vector<std::string> seen;
  for (const std::string& name : order) {
    for (const std::string& e : engine) {
      if (name == e) seen.push_back(name);
    }
  }
  EXPECT_EQ(seen, engine);
  // The acquisition workers (one per core the process may use, at most 4; none on one core)
  // are joined by the stop, before the job executors whose searches use them.
  const int workers = QkNcfixWorkersFromCores();
  std::vector<std::string> joined;
  for (const std::string& name : order) {
    if (name == "JOBE") break;
    if (name.rfind("NCW", 0) == 0) joined.push_back(name);
  }
  EXPECT_EQ(joined.size(), workers > 1 ? static_cast<size_t>(workers) : 0u);
  // The engine ran: one no-fix report a second on the NMEA protocol.
  const std::vector<std::string> nmea = Nmea();
  size_t gga = 0;
  for (const std::string& l : nmea) gga += l.rfind("$GPGGA,", 0) == 0;
  EXPECT_GE(gga, 4u);
}

// A crash signal on a thread of the process: the status file says so at once, the signalled
// thread ends, and the daemon's loop starts the stop within one 2-s tick; the stop then writes
// its own status over the crash.
TEST_F(Lifecycle, CrashSignalOnAHelperThreadEndsTheLoopWithinTwoSeconds) {
  WriteConfiguration();
  std::unique_ptr<LogCapture> log;
  double crashAt = -1;
  double stopAt = -1;
  s32 statusAtStop = 0;
  pthread_t helper{};
  bool started = false;
  const int code = Run(
      [&](TQkAgpsData*, double seconds) {
        if (seconds >= 3 && !started) {
          started = true;
          crashAt = seconds;
          pthread_create(&helper, nullptr,
                         [](void*) -> void* {
                           raise(SIGFPE);
                           return reinterpret_cast<void*>(1);  // not reached: the thread ends
                         },
                         nullptr);
          void* result = nullptr;
          pthread_join(helper, &result);
          EXPECT_EQ(result, nullptr);
          EXPECT_EQ(ReadStatus(), kQkStatusCrash);
        }
        return seconds > 30 ? 1 : 0;
      },
      [&](TQkAgpsData*) {
        log = std::make_unique<LogCapture>();
        log->OnFirst("aDc", [&] {
          stopAt = Seconds();
          statusAtStop = ReadStatus();
        });
        return 0;
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(QkDaemonCrashFlag(), 1);
  ASSERT_GE(crashAt, 0);
  ASSERT_GE(stopAt, crashAt);
  EXPECT_LE(stopAt - crashAt, 2.0);
  EXPECT_EQ(statusAtStop, kQkStatusCrash);
  EXPECT_EQ(ReadStatus(), kQkStatusStopped);
}

// A crash on a thread of the platform (an engine thread's kind): the thread ends in the
// handler, yet its destroy joins it at once and frees it instead of waiting out its time-out
// and leaving it behind.
TEST_F(Lifecycle, ACrashedPlatformThreadIsJoinedByItsDestroy) {
  WriteConfiguration();
  TQkThread* crashing = nullptr;
  const int code = Run([&](TQkAgpsData* d, double seconds) {
    if (seconds >= 3 && crashing == nullptr) {
      EXPECT_EQ(QkThreadStart(&crashing, "TCRA", [](TQkThread*) { return raise(SIGFPE); }, 4096,
                              d, 0, 2, 8),
                0);
    }
    return seconds > 30 ? 1 : 0;
  });
  EXPECT_TRUE(code == 0 || code == kQkExitWatchdog) << code;
  EXPECT_LT(Seconds(), 30.0);
  EXPECT_EQ(QkDaemonCrashFlag(), 1);
  ASSERT_NE(crashing, nullptr);
  const s64 before = QkOsClockMonotonicNs();
  EXPECT_EQ(QkThreadDestroy(&crashing), 0);
  EXPECT_LT(QkOsClockMonotonicNs() - before, 1000000000LL) << "the destroy waited";
  EXPECT_EQ(ReadStatus(), kQkStatusStopped);
}

// Idle-on at start: skipped after a crash that no stop followed (status 8192), run otherwise;
// a status of the wrong size reads as absent. The engine starts in every case.
TEST_F(Lifecycle, CrashStatusAtStartSkipsIdleOnOnly) {
  struct Case {
    const char* what;
    std::string status;  // bytes of the file; empty: no file
    u8 idle;
  };
  const s32 crash = kQkStatusCrash;
  const s32 stopped = kQkStatusStopped;
  const std::vector<Case> cases = {
      {"crash", std::string(reinterpret_cast<const char*>(&crash), 4), 0},
      {"stopped", std::string(reinterpret_cast<const char*>(&stopped), 4), 1},
      {"crash with a fifth byte", std::string(reinterpret_cast<const char*>(&crash), 4) + "x", 1},
      {"no file", "", 1},
  };
  WriteConfiguration();
  for (const Case& c : cases) {
    QkDaemonFlagsReset();
    std::remove(Host(kQkStatusFilePath).c_str());
    if (!c.status.empty()) WriteStatusBytes(c.status);
    int idle = -1;
    bool ran = false;
    const int code = Run([&](TQkAgpsData* d, double seconds) {
      if (seconds < 2) return 0;
      idle = d->idleActive;
      ran = (QkAgpsWordLoad(d->fmState) & kQkFmStateInitialised) != 0;
      return 1;
    });
    EXPECT_EQ(code, 0) << c.what;
    EXPECT_TRUE(ran) << c.what;
    EXPECT_EQ(idle, c.idle) << c.what;
  }
}

// A listed thread that ends: the watchdog reports it, the engine stops without saving, and
// the daemon exits with -99.
TEST_F(Lifecycle, WatchdogReportsADeadThreadAndTheDaemonExitsWithMinus99) {
  WriteConfiguration();
  std::unique_ptr<LogCapture> log;
  TQkThread* dying = nullptr;
  const int code = Run(
      [&](TQkAgpsData* d, double seconds) {
        if (seconds >= 2 && dying == nullptr) {
          EXPECT_EQ(QkThreadStart(&dying, "TDIE", [](TQkThread*) { return 0; }, 4096, d, 0, 2, 8),
                    0);
        }
        return seconds > 30 ? 1 : 0;
      },
      [&](TQkAgpsData*) {
        log = std::make_unique<LogCapture>();
        return 0;
      });
  EXPECT_EQ(code, kQkExitWatchdog);
  EXPECT_LT(Seconds(), 30.0);
  EXPECT_TRUE(HasLineStarting(Nmea(), "$PQKDS,DT,TDIE,")) << "no dead-thread status";
  EXPECT_EQ(log->Count("c22"), 0u) << "a stop with saving";
  EXPECT_EQ(log->Count("c2Z"), 1u) << "one orderly stop";
  ASSERT_NE(dying, nullptr);
  EXPECT_EQ(QkThreadDestroy(&dying), 0);
}

// Without any configuration file, or with a main configuration cut half-way (its parse error
// is logged and what was read before it stays), the engine configures on its defaults and
// starts.
TEST_F(Lifecycle, MissingOrCutConfigurationStillConfiguresAndStarts) {
  for (const bool cut : {false, true}) {
    QkDaemonFlagsReset();
    if (cut) {
      // Cut inside an attribute, as a write that stopped half-way would leave it.
      WriteConfiguration([](std::string& text) { text.resize(text.find("NAME=\"MODE\"") + 8); });
    }
    bool ran = false;
    const int code = Run([&](TQkAgpsData* d, double seconds) {
      ran = (QkAgpsWordLoad(d->fmState) & kQkFmStateInitialised) != 0;
      return seconds >= 2 ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << (cut ? "cut" : "missing");
    EXPECT_TRUE(ran) << (cut ? "cut" : "missing");
  }
}

// An engine that never started is no success: the exit status says so.
TEST_F(Lifecycle, AFailureBeforeTheStartGivesExitStatusOne) {
  WriteConfiguration();
  bool ticked = false;
  const int code = Run(
      [&](TQkAgpsData*, double) {
        ticked = true;
        return 1;
      },
      [](TQkAgpsData*) { return -1; });
  EXPECT_EQ(code, kQkDaemonStartFailed);
  EXPECT_FALSE(ticked);
  EXPECT_EQ(PowerRequests(), (std::vector<u32>{kQkPowerOn}));
}

}  // namespace
