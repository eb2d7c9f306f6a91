// The log core: filters, the 254-character cut, null text, line time and marker, thread
// names (only with 0x100), the locked thread-name table, the last-function tracker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <barrier>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"
#include "support/log_capture.h"

namespace {

// Drives the log core through its shared control record and checks what reaches a sink, either a
// LogCapture or a hand-made sink stored in the compact slot. The fixture runs QkLogInit before and
// after each test, so levels, filters, flags and sinks changed by one test do not carry over to
// the next. Tests with their own sink call QkLogStop first, then store the sink and turn the
// reporter on. The thread tests add real threads, whose names the log looks up by thread id.
class Log : public ::testing::Test {
 protected:
  void SetUp() override { QkLogInit(); }
  void TearDown() override { QkLogInit(); }
};

TEST_F(Log, InitResetsTheControlRecord) {
  // These values all differ from the defaults checked below, so a reset that misses one is
  // noticed. The name entry is checked through its removal, which must find nothing.
  QkLogLevelSet(7);
  QkLogFlagsSet(0x80);
  QkLogModuleFilterSet(0xFF);
  QkLogThreadNameSet(1234, "OLD");
  EXPECT_EQ(QkLogInit(), 0);
  TQkLogControl* c = QkLogControlPtr();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->flags.load(), 0x11Fu);
  EXPECT_EQ(c->level.load(), 0u);
  EXPECT_EQ(c->moduleFilter.load(), 0u);
  EXPECT_EQ(c->compactReporterOn.load(), 0);
  ASSERT_NE(c->compactSink.load(), nullptr);  // the NMEA sink, created disabled
  EXPECT_STREQ(c->compactSink.load()->name, "NMEA");
  EXPECT_EQ(c->compactSink.load()->flags.load() & kQkLogSinkEnabled, 0u);
  EXPECT_EQ(QkLogThreadNameRemove(1234), EQkNotFound);
}

TEST_F(Log, FilterTable) {
  struct Case { u32 level, module, flags, controlLevel, filter; bool reporterOn, passes; };
  const u32 all = 0xFFFFFFFFu;
  // Each rejected row breaks one condition and meets the others, so a failure points at a single
  // filter. Module 31 uses the top bit of the filter word, and control level 0x109 compares as 9.
  const Case cases[] = {
      {5, 3, 0x11F, 5, all, true, true},
      {5, 3, 0x11F, 4, all, true, false},          // level above the control level
      {10, 3, 0x11F, 10, all, true, false},        // level 10 never passes
      {1, 32, 0x11F, 9, all, true, false},         // module 32
      {1, 3, 0x11F | 0x80, 9, all, true, false},   // flag 0x80 drops everything
      {1, 3, 0x11F, 9, all & ~(1u << 3), true, false},  // module bit clear
      {1, 31, 0x11F, 9, 1u << 31, true, true},
      {1, 3, 0x11F, 0x109, all, true, true},       // only the low byte is the level
      {1, 3, 0x11F, 9, all, false, false},         // reporter off
  };
  for (const Case& c : cases) {
    // The capture comes first because it opens the log for its own use; the case's values must be
    // stored after it to take effect.
    LogCapture log(c.flags);
    QkLogControlPtr()->level.store(c.controlLevel);
    QkLogControlPtr()->moduleFilter.store(c.filter);
    QkLogControlPtr()->compactReporterOn.store(c.reporterOn ? 1 : 0);
    qkxlog_with_arguments(c.level, c.module, "Test", "zz,%d", 1);
    EXPECT_EQ(log.Has("zz,1"), c.passes) << c.level << " " << c.module << " " << c.flags;
  }
}

TEST_F(Log, LinesAreCutAt254Characters) {
  LogCapture log;
  // 254 characters is the longest text that survives whole; the 400-character one loses its last
  // 146.
  const std::string exact(254, 'e');
  const std::string longer(400, 'l');
  qkxlog_with_arguments(QKLOG_ERROR, 0, "Test", "%s", exact.c_str());
  qkxlog_with_arguments(QKLOG_ERROR, 0, "Test", "%s", longer.c_str());
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, exact);
  EXPECT_EQ(lines[1].text, longer.substr(0, 254));
}

TEST_F(Log, NullTextIsAPlaceholderAndEmptyLinesAreDropped) {
  LogCapture log;
  const char* volatile none = nullptr;  // hidden from the compiler's format check
  qkxlog_with_arguments(QKLOG_ERROR, 0, "Test", "ak,%s", none);
  qkxlog_with_arguments(QKLOG_ERROR, 0, "Test", "%s", "");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "ak,(null)");
}

// The head must stay the first member: the log passes a pointer to it, and the print function
// casts that back to the whole struct.
struct TimedSink {
  TQkLogSink head;
  TQkAgpsTime time;
  u32 marker;
  int lines;
};

int TimedPrint(TQkLogSink* sink, const char*, const TQkAgpsTime* time, u32 marker, const char*, u32) {
  auto* s = reinterpret_cast<TimedSink*>(sink);
  s->time = *time;
  s->marker = marker;
  ++s->lines;
  return 0;
}

TEST_F(Log, LineTimeAndMarker) {
  TimedSink sink{};
  sink.head.print.compact = TimedPrint;
  sink.head.flags.store(kQkLogSinkEnabled);
  TQkLogControl* c = QkLogControlPtr();
  c->level.store(9);
  c->moduleFilter.store(~0u);
  QkLogStop();  // releases the sinks SetUp's QkLogInit made
  // Stored after the stop, because a stop empties this slot and would take the test's sink out
  // again.
  c->compactSink.store(&sink.head);
  c->compactReporterOn.store(1);
  TQkAgpsTime before{};
  QkTimeSystemGet(&before);
  qkxlog_with_arguments(QKLOG_ERROR, 0, "Test", "t1");
  // Starts outside the accepted range, so a difference that is not written fails the check below.
  double age = 99;
  QkTimeDiffDouble(&sink.time, &before, &age);
  EXPECT_GE(age, 0.0);
  EXPECT_LT(age, 1.0);
  EXPECT_EQ(sink.marker, 0u);  // no marker without 0x20
  c->flags.store(0x11F | kQkLogFlagMarker);
  qkxlog_with_arguments(QKLOG_ERROR, 0, "Test", "t2");
  u32 now = 0;
  QkTimeGetMarker(&now);
  // The unsigned subtraction stays right if the marker wraps between the two readings, while a
  // marker later than now gives a huge value and fails.
  EXPECT_LE(now - sink.marker, 1000u);
  // A disabled sink gets nothing.
  sink.head.flags.store(0);
  qkxlog_with_arguments(QKLOG_ERROR, 0, "Test", "t3");
  EXPECT_EQ(sink.lines, 2);
  // The sink lives on this stack frame, so the slot must be emptied before TearDown runs
  // QkLogInit.
  c->compactSink.store(nullptr);
  c->compactReporterOn.store(0);
}

// A sink whose print holds until released and whose stop records whether a print was still
// running: a sink taken out of its slot must not be released under a line being printed.
struct HeldSink {
  TQkLogSink head;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::atomic<bool> stoppedUnderAPrint{false};
  std::atomic<bool> stopped{false};
};

// Holds the log call inside the sink: inside stays 1 until the test sets release, which gives a
// stop a print to collide with.
int HeldPrint(TQkLogSink* sink, const char*, const TQkAgpsTime*, u32, const char*, u32) {
  auto* s = reinterpret_cast<HeldSink*>(sink);
  s->inside.store(1);
  while (!s->release.load()) std::this_thread::yield();
  s->inside.store(0);
  return 0;
}

// Samples inside before setting stopped, so whoever sees stopped also sees the final verdict in
// stoppedUnderAPrint.
int HeldStop(TQkLogSink* sink) {
  auto* s = reinterpret_cast<HeldSink*>(sink);
  s->stoppedUnderAPrint.store(s->inside.load() != 0);
  s->stopped.store(true);
  return 0;
}

TEST_F(Log, AStopWaitsForTheLineBeingPrinted) {
  HeldSink sink{};
  sink.head.print.compact = HeldPrint;
  sink.head.stop = HeldStop;
  sink.head.flags.store(kQkLogSinkEnabled);
  TQkLogControl* c = QkLogControlPtr();
  c->level.store(9);
  c->moduleFilter.store(~0u);
  QkLogStop();
  c->compactSink.store(&sink.head);
  c->compactReporterOn.store(1);
  std::thread writer([] { qkxlog_with_arguments(QKLOG_ERROR, 0, "Test", "held"); });
  while (sink.inside.load() == 0) std::this_thread::yield();
  // The stop needs its own thread: it blocks until the print ends, and the print is released from
  // this one, so calling it here would deadlock.
  std::thread stopper([] { QkLogStop(); });
  // The slot is emptied at once; the sink itself stays until the line is through.
  while (c->compactSink.load() != nullptr) std::this_thread::yield();
  // Gives a stop that fails to wait the time to reach HeldStop and be caught by the next check. A
  // stop that does wait passes however the threads are scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sink.stopped.load());
  sink.release.store(true);
  writer.join();
  stopper.join();
  EXPECT_TRUE(sink.stopped.load());
  EXPECT_FALSE(sink.stoppedUnderAPrint.load());
}

// Logs one line from the new thread, then parks until shutdown. The loop asks again after each
// wake, so an event alone does not end the thread; a failing shutdown query does.
int NameProbe(TQkThread* thread) {
  qkxlog_with_arguments(QKLOG_ERROR, 0, "NameProbe", "np");
  u8 stop = 0;
  while (QkThreadIsShutdownCalled(thread, &stop) == 0 && stop == 0) {
    QkThreadEventWait(thread, kQkWaitForever);
  }
  return 0;
}

TEST_F(Log, ThreadNameOnlyWithItsFlag) {
  // The two flag words differ only in 0x100, so the presence of the name depends on that bit
  // alone.
  for (u32 flags : {0x11Fu, 0x1Fu}) {
    LogCapture log(flags);
    TQkThread* t = nullptr;
    ASSERT_EQ(QkThreadStart(&t, "NAMD", NameProbe, 0, nullptr, 0, 4, 8), 0);
    while (log.Count("np") == 0) std::this_thread::yield();
    QkThreadDestroy(&t);
    for (const auto& line : log.Lines()) {
      // Other lines may be captured while the thread starts and ends; only the probe's own line is
      // judged.
      if (line.text != "np") continue;
      EXPECT_EQ(line.hadName, flags == 0x11Fu);
      if (line.hadName) {
        EXPECT_EQ(line.threadName, "NAMD");
      }
    }
  }
}

TEST_F(Log, TwentyThreadsStartingAtOnceEachGetTheirOwnEntry) {
  constexpr int kThreads = 20;
  std::barrier start(kThreads);
  // Sized before the starters run, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<TQkThread*> made(kThreads, nullptr);
  std::vector<std::thread> starters;
  for (int i = 0; i < kThreads; ++i) {
    starters.emplace_back([&, i] {
      // Lines up all twenty starters, so their threads compete for entries in the name table at
      // the same moment.
      start.arrive_and_wait();
      QkThreadStart(&made[i], ("T" + std::to_string(i)).c_str(), NameProbe, 0, nullptr, 0, 4, 8);
    });
  }
  for (auto& s : starters) s.join();
  std::set<std::string> names;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(made[i], nullptr);
    while ((made[i]->stateFlags.load() & kQkThreadRunning) == 0) std::this_thread::yield();
    const char* name = nullptr;
    // The id is read after the running flag is seen. Two threads sharing an entry would make one
    // of these name checks fail.
    ASSERT_EQ(QkLogThreadNameGet(made[i]->threadId.load(), &name), 0);
    EXPECT_EQ(std::string(name), "T" + std::to_string(i));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads));
  // The table is full: a 21st name is refused; unregistered ids read as the application.
  EXPECT_EQ(QkLogThreadNameSet(99999, "EXTRA"), EQkNotFound);
  const char* fallback = nullptr;
  QkLogThreadNameGet(99999, &fallback);
  EXPECT_STREQ(fallback, "test_common_log");
  // Taken by reference so that destroy receives the address of the vector's element, not of a
  // copy.
  for (TQkThread*& t : made) QkThreadDestroy(&t);
  EXPECT_EQ(QkLogThreadNameSet(99999, nullptr), EQkNullPointer);
  EXPECT_EQ(QkLogThreadNameGet(1, nullptr), EQkNullPointer);
}

TEST_F(Log, TrackerFreezesOnTheFirstReader) {
  LogCapture log;
  u32 self = 0;
  QkThreadGetRunningId(&self);
  // Registers the test's own thread, so that the report has a name to print for it.
  ASSERT_EQ(QkLogThreadNameSet(self, "MAIN"), 0);
  qkxlog_with_arguments(QKLOG_ERROR, 0, "FirstFunction", "f1");
  // The report logs under its own function name, so this thread's tracked name changes from
  // FirstFunction to QkLogDebugLastFuncName while the lines are written.
  QkLogDebugLastFuncName();
  char prefix[64];
  // The id is printed in upper-case hex: an id of 0x1a2b gives "xZ,MAIN,1A2B,FirstFunction,".
  std::snprintf(prefix, sizeof(prefix), "xZ,MAIN,%X,FirstFunction,", self);
  bool listed = false;
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test.
  for (const auto& l : log.Lines()) listed |= l.text.rfind(prefix, 0) == 0;
  EXPECT_TRUE(listed);
  EXPECT_STREQ(QkLogGetLastFuncNameById(self), "QkLogDebugLastFuncName");
  qkxlog_with_arguments(QKLOG_ERROR, 0, "LaterFunction", "f2");
  // Frozen: the crash reader keeps what it saw.
  EXPECT_STREQ(QkLogGetLastFuncName(), "QkLogDebugLastFuncName");
  EXPECT_EQ(QkLogGetLastFuncNameById(1), nullptr);
  QkLogThreadNameRemove(self);
}

TEST_F(Log, SettersAndGetters) {
  // 10 is the highest level the setter takes, although a line of level 10 itself is dropped by the
  // filter.
  EXPECT_EQ(QkLogLevelSet(10), 0);
  EXPECT_EQ(QkLogLevelSet(11), EQkInvalidArgument);
  u8 level = 0;
  EXPECT_EQ(QkLogLevelGet(&level), 0);
  EXPECT_EQ(level, 10);
  EXPECT_EQ(QkLogLevelGet(nullptr), EQkInvalidArgument);
  QkLogLevelSet(5);
  EXPECT_STREQ(QkLogGetLogLevelText(), "DBG1");
  QkLogLevelSet(2);
  EXPECT_STREQ(QkLogGetLogLevelText(), "ERR ");
  EXPECT_EQ(QkLogModuleEnable(31), 0);
  EXPECT_EQ(QkLogModuleIsEnabled(31), 1);
  EXPECT_EQ(QkLogModuleDisable(31), 0);
  EXPECT_EQ(QkLogModuleIsEnabled(31), 0);
  EXPECT_EQ(QkLogModuleEnable(32), EQkInvalidArgument);
  EXPECT_EQ(QkLogModuleDisable(32), EQkInvalidArgument);
  // An out-of-range module reads as disabled here, where enable and disable return an error.
  EXPECT_EQ(QkLogModuleIsEnabled(32), 0);
  u32 word = 0;
  QkLogModuleFilterSet(0x5);
  QkLogModuleFilterGet(&word);
  EXPECT_EQ(word, 0x5u);
  QkLogFlushSuspend();
  QkLogFlagsGet(&word);
  // Suspending adds 0x400 to the flags already set, giving 0x51F, and resuming clears just that
  // bit.
  EXPECT_EQ(word, 0x11Fu | 0x400u);
  QkLogFlushResume();
  QkLogFlagsGet(&word);
  EXPECT_EQ(word, 0x11Fu);
  EXPECT_EQ(QkLogFlagsGet(nullptr), EQkInvalidArgument);
  EXPECT_STREQ(QkLogModuleName(3), "SYS");
  EXPECT_STREQ(QkLogModuleName(16), "DEBUG");
  // Names end at module 16, although the filter accepts modules up to 31, so callers must expect
  // null.
  EXPECT_EQ(QkLogModuleName(17), nullptr);
  // Starts at 7 so that the 0 checked below must have been written by the call.
  u8 on = 7;
  EXPECT_EQ(QkLogReporterStatusGet("FILE", &on), 0);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(QkLogStop(), 0);
}

}  // namespace
