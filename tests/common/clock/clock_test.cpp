// The virtual clock: sleeps, event and lock waits, joins, outside reads and the realtime clock
// wake at the virtual moments they name; CPU work takes no virtual time; the deadlock guard
// names the waiting threads; the mode is chosen only before other threads run.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "clock_fixture.h"
#include "common/event.h"
#include "common/lock.h"
#include "common/os/os_thread.h"
#include "common/os/os_time.h"
#include "common/time.h"
#include "support/log_capture.h"

namespace {

TEST_F(VirtualClockTest, SleepAndTimedEventWaitWakeAtTheirDeadlines) {
  TQkEvent never = nullptr;
  ASSERT_EQ(QkEventCreate(&never, "Never"), 0);
  const s64 t0 = Now();
  u32 m0 = 0;
  QkTimeGetMarker(&m0);
  std::atomic<s64> sleptAt{0}, waitedAt{0};
  std::atomic<u32> sleptMarker{0}, waitedMarker{0};
  std::atomic<int> waitRc{1};
  {
    PlatformThread a("SLPA", [&] {
      QkTimeSleep(10000000);
      sleptAt = Now();
      u32 m = 0;
      QkTimeGetMarker(&m);
      sleptMarker = m;
    });
    PlatformThread b("EVTB", [&] {
      waitRc = QkEventWait(never, 20000000);
      waitedAt = Now();
      u32 m = 0;
      QkTimeGetMarker(&m);
      waitedMarker = m;
    });
  }
  EXPECT_EQ(sleptAt - t0, 10 * kSec);
  EXPECT_EQ(waitedAt - t0, 20 * kSec);
  EXPECT_EQ(waitRc, EQkTimeout);
  EXPECT_EQ(sleptMarker - m0, 10000u);
  EXPECT_EQ(waitedMarker - m0, 20000u);
  QkEventDestroy(&never);
}

TEST_F(VirtualClockTest, CpuWorkTakesNoTimeAndASignalWakesAtItsMoment) {
  TQkEvent go = nullptr;
  ASSERT_EQ(QkEventCreate(&go, "Go"), 0);
  const s64 t0 = Now();
  std::atomic<s64> sleeperAt{0}, waiterAt{0};
  std::atomic<int> waiterRc{1};
  PlatformThread sleeper("SLP1", [&] {
    QkTimeSleep(1000000);
    sleeperAt = Now();
  });
  // 200 ms of work on the known test thread: it holds the clock, so the sleeper stays asleep.
  const auto wall0 = std::chrono::steady_clock::now();
  volatile u64 spins = 0;
  while (std::chrono::steady_clock::now() - wall0 < std::chrono::milliseconds(200)) spins = spins + 1;
  EXPECT_EQ(Now(), t0);
  EXPECT_EQ(sleeperAt.load(), 0);
  {
    PlatformThread waiter("WAIT", [&] {
      waiterRc = QkEventWait(go, kQkWaitForever);
      waiterAt = Now();
    });
    PlatformThread signaller("SIGN", [&] {
      QkTimeSleep(3000000);
      QkEventSignal(go);
    });
    signaller.Join();
  }
  EXPECT_EQ(waiterRc, 0);
  EXPECT_EQ(waiterAt - t0, 3 * kSec);
  EXPECT_EQ(sleeperAt - t0, 1 * kSec);
  QkEventDestroy(&go);
}

TEST_F(VirtualClockTest, ALockWaiterLetsTimeMoveWhileTheHolderSleeps) {
  TQkLock lock = nullptr;
  TQkEvent held = nullptr;
  ASSERT_EQ(QkLockCreate(&lock, "Shared"), 0);
  ASSERT_EQ(QkEventCreate(&held, "Held"), 0);
  const s64 t0 = Now();
  std::atomic<s64> gotAt{0};
  {
    PlatformThread holder("HOLD", [&] {
      QkLock(lock);
      QkLock(lock);  // recursive: both holds must go
      QkEventSignal(held);
      QkTimeSleep(2000000);
      QkLockRelease(lock);
      QkTimeSleep(3000000);
      QkLockRelease(lock);
    });
    PlatformThread taker("TAKE", [&] {
      QkEventWait(held, kQkWaitForever);
      QkLock(lock);
      gotAt = Now();
      QkLockRelease(lock);
    });
  }
  EXPECT_EQ(gotAt - t0, 5 * kSec);
  QkEventDestroy(&held);
  QkLockDestroy(&lock);
}

// Wall-clock work that takes no virtual time: long enough that a thread woken at the same
// instant would run to its end first if nothing ordered the two.
void BusyFor(std::chrono::milliseconds span) {
  const auto wall0 = std::chrono::steady_clock::now();
  volatile u64 spins = 0;
  while (std::chrono::steady_clock::now() - wall0 < span) spins = spins + 1;
}

TEST_F(VirtualClockTest, ASignalGivenAtATimedWaitsDeadlineEndsItAsSignalled) {
  struct Case {
    const char* what;
    s64 signalAfterNs;  // from the start; the wait's deadline is at 1 s
    bool relayed;       // the thread woken at that moment wakes another, which signals
    int expected;
  };
  const Case cases[] = {
      {"signal at the deadline's instant", kSec, false, EQkOk},
      {"signal by a thread woken at that instant", kSec, true, EQkOk},
      {"signal one nanosecond after the deadline", kSec + 1, false, EQkTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQkEvent wake = nullptr, relay = nullptr;
    ASSERT_EQ(QkEventCreate(&wake, "Wake"), 0);
    ASSERT_EQ(QkEventCreate(&relay, "Relay"), 0);
    const s64 t0 = Now();
    std::atomic<int> waitRc{1};
    std::atomic<s64> endedAt{0};
    {
      PlatformThread waiter("WAIT", [&] {
        waitRc = QkEventWait(wake, 1000000);
        endedAt = Now();
      });
      PlatformThread relayer("RELY", [&] {
        if (!c.relayed) return;
        QkEventWait(relay, kQkWaitForever);
        BusyFor(std::chrono::milliseconds(30));
        QkEventSignal(wake);
      });
      PlatformThread signaller("SIGN", [&] {
        QkOsClockSleepNs(c.signalAfterNs);
        BusyFor(std::chrono::milliseconds(30));
        QkEventSignal(c.relayed ? relay : wake);
      });
    }
    EXPECT_EQ(waitRc, c.expected);
    EXPECT_EQ(endedAt - t0, kSec) << "the wait ends at its deadline's instant either way";
    QkEventDestroy(&relay);
    QkEventDestroy(&wake);
  }
}

void* SleepThreeSeconds(void*) {
  QkOsClockThreadRegister("JOIN");
  QkTimeSleep(3000000);
  return nullptr;  // exits known: the clock drops it at the thread's exit
}

TEST_F(VirtualClockTest, AJoinWaitsAsBlockedAndAThreadEndingKnownIsDropped) {
  const s64 t0 = Now();
  pthread_t handle{};
  ASSERT_EQ(QkOsThreadCreate(&handle, SleepThreeSeconds, nullptr), 0);
  EXPECT_EQ(QkOsThreadJoin(handle), 0);
  EXPECT_EQ(Now() - t0, 3 * kSec);
  EXPECT_EQ(QkOsClockKnownThreads(), 1u) << "only the test thread";
  // Time still moves: nothing dead holds it.
  EXPECT_EQ(QkTimeSleep(500000), 0);
  EXPECT_EQ(Now() - t0, 3500 * kMs);
}

TEST_F(VirtualClockTest, BadDurationsAreTakenAsNowAndLogged) {
  LogCapture log;
  const s64 t0 = Now();
  EXPECT_EQ(QkOsClockSleepNs(-5), 0);
  EXPECT_EQ(QkOsClockSleepSeconds(-1.5), 0);
  EXPECT_EQ(QkOsClockSleepSeconds(std::nan("")), 0);
  EXPECT_EQ(QkOsClockSleepSeconds(INFINITY), 0);
  EXPECT_EQ(Now(), t0);
  EXPECT_EQ(log.Count("clkS,"), 4u);
  EXPECT_EQ(QkOsClockSleepSeconds(0.25), 0);
  EXPECT_EQ(Now() - t0, 250 * kMs);
}

class PtyRead : public VirtualClockTest {
 protected:
  void SetUp() override {
    VirtualClockTest::SetUp();
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave_, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    VirtualClockTest::TearDown();
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PtyRead, ReturnsAtTheDeadlineWithoutDataAndAtOnceWithIt) {
  TQkEvent first = nullptr, second = nullptr;
  ASSERT_EQ(QkEventCreate(&first, "FirstRead"), 0);
  ASSERT_EQ(QkEventCreate(&second, "SecondRead"), 0);
  std::atomic<int> firstReady{-9}, secondReady{-9};
  std::atomic<s64> firstAt{0}, secondAt{0};
  const s64 t0 = Now();
  PlatformThread reader("PTYR", [&] {
    pollfd p{slave_, POLLIN, 0};
    firstReady = QkOsClockPoll(&p, 1, 2000);
    firstAt = Now();
    QkEventSignal(first);
    p.revents = 0;
    secondReady = QkOsClockPoll(&p, 1, 2000);
    secondAt = Now();
    QkEventSignal(second);
  });
  ASSERT_EQ(QkEventWait(first, kQkWaitForever), 0);
  EXPECT_EQ(firstReady, 0);
  EXPECT_EQ(firstAt - t0, 2 * kSec);
  // A byte at virtual T: the read ends at T. The test waits (on the host) until the line
  // shows the byte, so that "arrived" is the kernel's fact, not a race with its queue.
  const s64 writtenAt = Now();
  ASSERT_EQ(write(master_, "x", 1), 1);
  pollfd shown{slave_, POLLIN, 0};
  ASSERT_EQ(poll(&shown, 1, 5000), 1);
  ASSERT_EQ(QkEventWait(second, kQkWaitForever), 0);
  EXPECT_EQ(secondReady, 1);
  EXPECT_EQ(secondAt.load(), writtenAt);
  reader.Join();
  QkEventDestroy(&first);
  QkEventDestroy(&second);
}

std::mutex gReportLock;
std::string gReport;
int gReports = 0;
void KeepReport(const char* report) {
  std::lock_guard<std::mutex> hold(gReportLock);
  gReport = report;
  ++gReports;
}

TEST_F(VirtualClockTest, DeadlockGuardNamesEveryWaitingThreadAndWhatItWaitsOn) {
  {
    std::lock_guard<std::mutex> hold(gReportLock);
    gReports = 0;  // a repeated run counts its own reports
  }
  QkOsClockDeadlockHandlerSet(KeepReport);
  QkOsClockDeadlockGraceSet(50);
  TQkEvent fromA = nullptr, fromB = nullptr, done = nullptr;
  ASSERT_EQ(QkEventCreate(&fromA, "FromA"), 0);
  ASSERT_EQ(QkEventCreate(&fromB, "FromB"), 0);
  ASSERT_EQ(QkEventCreate(&done, "Done"), 0);
  std::atomic<int> rcA{1}, rcB{1};
  {
    // Each waits for the other's signal before giving its own.
    PlatformThread a("DLKA", [&] {
      rcA = QkEventWait(fromB, kQkWaitForever);
      if (rcA == 0) QkEventSignal(fromA);
    });
    PlatformThread b("DLKB", [&] {
      rcB = QkEventWait(fromA, kQkWaitForever);
      if (rcB == 0) QkEventSignal(fromB);
    });
    EXPECT_EQ(QkEventWait(done, kQkWaitForever), EQkDeadlock);
  }
  EXPECT_EQ(rcA, EQkDeadlock);
  EXPECT_EQ(rcB, EQkDeadlock);
  std::lock_guard<std::mutex> hold(gReportLock);
  EXPECT_EQ(gReports, 1);
  EXPECT_NE(gReport.find("[DLKA] waits on event \"FromB\""), std::string::npos) << gReport;
  EXPECT_NE(gReport.find("[DLKB] waits on event \"FromA\""), std::string::npos) << gReport;
  EXPECT_NE(gReport.find("[TEST] waits on event \"Done\""), std::string::npos) << gReport;
  QkEventDestroy(&fromA);
  QkEventDestroy(&fromB);
  QkEventDestroy(&done);
}

TEST(VirtualClockDeathTest, WithoutAHandlerTheGuardEndsTheRunWithItsReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        QkOsClockUseVirtual();
        QkOsClockThreadRegister("MAIN");
        QkOsClockDeadlockGraceSet(50);
        TQkEvent never = nullptr;
        QkEventCreate(&never, "NeverSignalled");
        QkEventWait(never, kQkWaitForever);
      },
      "virtual clock deadlock.*\\[MAIN\\] waits on event \"NeverSignalled\"");
}

TEST_F(VirtualClockTest, RealtimeFollowsItsSettingPlusVirtualTimeElapsed) {
  // 2022-01-01 00:00:00 UTC, a Saturday: GPS week 2190, second 6 x 86400 + 18 leap seconds.
  const timespec set{1640995200, 0};
  ASSERT_EQ(QkOsClockSetRealtime(&set), 0);
  TQkUtcGpsTime leap{};
  leap.week = 2190;
  leap.gpsMinusUtc = 18;
  QkTimeUtcGpsSet(leap);
  ASSERT_EQ(QkOsClockSleepNs(90 * kSec + 250 * kMs), 0);
  timespec now{};
  ASSERT_EQ(QkOsClockGetRealtime(&now), 0);
  EXPECT_EQ(now.tv_sec, 1640995290);
  EXPECT_EQ(now.tv_nsec, 250000000);
  TQkAgpsTime gps{};
  ASSERT_EQ(QkTimeDeviceGet(&gps), 0);
  EXPECT_EQ(gps.week, 2190);
  EXPECT_EQ(gps.seconds, 6u * 86400u + 18u + 90u);
  EXPECT_EQ(gps.nanoseconds, 250000000u);
  QkOsClockSetOffsetNs(0);
  QkTimeUtcGpsSet(TQkUtcGpsTime{});
}

// The leap seconds learnt from the sky (16 assumed, 18 broadcast) move only the UTC the engine
// derives from its GPS time: the GPS time stays. IS-GPS-200 20.3.3.5.2.4 with A0, A1 left out
// (nanoseconds): UTC = GPS - delta t LS.
TEST_F(VirtualClockTest, ANewLeapSecondCountKeepsTheGpsTimeAndMovesTheUtc) {
  const timespec set{1640995200, 0};  // 2022-01-01 00:00:00 on the OS clock
  ASSERT_EQ(QkOsClockSetRealtime(&set), 0);
  TQkUtcGpsTime leap{};
  leap.week = 2190;
  leap.gpsMinusUtc = 16;
  QkTimeUtcGpsSet(leap);
  const double bias0 = 0.0;
  QkTimeClockBiasSet(&bias0);
  // The engine's GPS time set from the satellites: 2022-01-01 00:30:00 GPS.
  TQkAgpsTime sky{};
  sky.week = 2190;
  sky.seconds = 6u * 86400u + 1800u;
  sky.nanoseconds = 125000000u;
  ASSERT_EQ(QkTimeSystemSet(&sky, 0), 0);
  leap.gpsMinusUtc = 18;
  ASSERT_EQ(QkTimeUtcGpsReplace(leap), 0);
  TQkAgpsTime now{};
  ASSERT_EQ(QkTimeSystemGet(&now), 0);
  EXPECT_EQ(now.week, sky.week);
  EXPECT_EQ(now.seconds, sky.seconds);
  EXPECT_NEAR(static_cast<double>(now.nanoseconds), 125e6, 1e3);
  TQkSystemTime utc{};
  ASSERT_EQ(QkTimeGpsToSystem(&now, &utc), 0);
  EXPECT_EQ(utc.hour * 3600 + utc.minute * 60 + utc.second, 1800 - 18);
  // Told the same count again, nothing moves.
  ASSERT_EQ(QkTimeUtcGpsReplace(leap), 0);
  ASSERT_EQ(QkTimeSystemGet(&now), 0);
  EXPECT_EQ(now.seconds, sky.seconds);
  // The count changing while another thread reads the engine time: virtual time stands still
  // while both run, so every reading is the same second.
  std::atomic<bool> stop{false};
  std::atomic<int> off{0}, reads{0};
  {
    PlatformThread reader("READ", [&] {
      while (!stop.load()) {
        TQkAgpsTime t{};
        if (QkTimeSystemGet(&t) == 0 && t.seconds != sky.seconds) ++off;
        ++reads;
      }
    });
    while (reads.load() == 0) std::this_thread::yield();
    for (int k = 0; k < 20000; ++k) {
      leap.gpsMinusUtc = static_cast<s8>(k % 2 == 0 ? 16 : 18);
      QkTimeUtcGpsReplace(leap);
    }
    stop = true;
  }
  EXPECT_EQ(off.load(), 0) << "of " << reads.load() << " readings off by the leap-second change";
  QkTimeClockBiasSet(&bias0);
  QkOsClockSetOffsetNs(0);
  QkTimeUtcGpsSet(TQkUtcGpsTime{});
}

class ClockMode : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("SORVANE_CLOCK");
    QkOsClockUseHost();
  }
};

TEST_F(ClockMode, RefusedWhileAnotherThreadRunsAndTheClockStaysAsItWas) {
  LogCapture log;
  TQkEvent release = nullptr;
  ASSERT_EQ(QkEventCreate(&release, "Release"), 0);
  {
    PlatformThread running("RUNS", [&] { QkEventWait(release, kQkWaitForever); });
    EXPECT_EQ(QkOsClockUseVirtual(), EQkBusy);
    EXPECT_EQ(QkOsClockIsVirtual(), 0);
    setenv("SORVANE_CLOCK", "virtual", 1);
    EXPECT_EQ(QkOsClockSelectFromEnvironment(), EQkBusy);
    EXPECT_EQ(QkOsClockIsVirtual(), 0);
    EXPECT_EQ(log.Count("clkB,virtual,1,RUNS"), 2u);
    QkEventSignal(release);
  }
  setenv("SORVANE_CLOCK", "fast", 1);
  EXPECT_EQ(QkOsClockSelectFromEnvironment(), EQkInvalidArgument);
  EXPECT_EQ(log.Count("clkE,fast"), 1u);
  EXPECT_EQ(QkOsClockIsVirtual(), 0);
  setenv("SORVANE_CLOCK", "virtual", 1);
  EXPECT_EQ(QkOsClockSelectFromEnvironment(), 0);
  EXPECT_EQ(QkOsClockIsVirtual(), 1);
  EXPECT_EQ(QkOsClockMonotonicNs(), kQkOsClockVirtualStartNs);
  // And back, while a known thread runs on virtual time: refused as well.
  {
    PlatformThread running("RUNV", [&] { QkEventWait(release, kQkWaitForever); });
    EXPECT_EQ(QkOsClockUseHost(), EQkBusy);
    EXPECT_EQ(QkOsClockIsVirtual(), 1);
    QkEventSignal(release);
  }
  EXPECT_EQ(QkOsClockUseHost(), 0);
  QkEventDestroy(&release);
}

}  // namespace
