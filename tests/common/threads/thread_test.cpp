// Thread objects: nice values, the priority policy, base-change order, lifecycle, the list
// of 20, liveness, the crash record and CPU time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/os/os_thread.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace {

// Entry that honours the shut-down contract.
int PoliteEntry(TQkThread* thread) {
  // The flag is read again after every wake, so a wake for some other reason only leads to another
  // wait. The wait has no time limit, so a shut-down request has to signal the thread's event or
  // this entry never returns. A failing query ends the loop too.
  u8 called = 0;
  while (QkThreadIsShutdownCalled(thread, &called) == 0 && called == 0) {
    QkThreadEventWait(thread, kQkWaitForever);
  }
  return 0;
}

int ReturnAtOnce(TQkThread*) { return 0; }

// Whether this process may lower nice values: read independently of the engine from the
// capability set and RLIMIT_NICE.
bool MayRaisePriority() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      // substr(7) drops the seven characters of "CapEff:"; stoull skips the white space that
      // follows and reads the mask as hexadecimal.
      const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      if ((caps >> 23) & 1u) return true;  // CAP_SYS_NICE
    }
  }
  rlimit limit{};
  getrlimit(RLIMIT_NICE, &limit);
  // RLIMIT_NICE runs from 0 to 40 and stands for the nice value 20 - limit, so a limit of 30
  // allows nice down to -10. Capping at 40 first also keeps RLIM_INFINITY from overflowing the
  // cast. A limit of 0 gives 20, above every real nice value, and so answers false.
  const long floor = 20 - static_cast<long>(limit.rlim_cur > 40 ? 40 : limit.rlim_cur);
  return floor <= getpriority(PRIO_PROCESS, 0);
}

class Threads : public ::testing::Test {
 protected:
  // The backend and the base priority belong to the process, not to one thread object, so they
  // would carry over from one test to the next. Both are put back before and after each test.
  void SetUp() override {
    QkOsPriorityBackendSet(nullptr);
    QkThreadSetBasePriority(QKAGPS_DEFAULT_BASE_PRIORITY);
  }
  void TearDown() override {
    // The reference matters: QkThreadDestroy clears the pointer it is given, which here is the
    // vector's own element. Null entries come from starts that failed.
    for (TQkThread*& t : started_) {
      if (t != nullptr) QkThreadDestroy(&t);
    }
    QkOsPriorityBackendSet(nullptr);
    QkThreadSetBasePriority(QKAGPS_DEFAULT_BASE_PRIORITY);
    QkThreadDestroyTimeoutSet(kQkThreadDestroyTimeoutUs);
  }
  // Starts a thread and leaves its destruction to TearDown. A failed start is reported but does
  // not stop the test, since the fatal gtest macros need a void function; the caller may therefore
  // get null. A test must not destroy the returned thread through its own pointer, because
  // started_ would keep the stale one.
  TQkThread* Start(const std::string& name, u32 level, u32 maxBase = 8,
                   TQkThreadEntry entry = PoliteEntry, void* context = nullptr) {
    TQkThread* t = nullptr;
    EXPECT_EQ(QkThreadStart(&t, name.c_str(), entry, 4096, context, 0, level, maxBase), 0);
    started_.push_back(t);
    return t;
  }
  std::vector<TQkThread*> started_;
};

TEST_F(Threads, NiceValueTable) {
  struct Case { u32 base, maxBase, level; s32 nice; };
  // The rows fit nice = 16 - 2 * level - 2 * base, with the base limited by maxBase. {5, 2, 4}
  // uses base 2: 16 - 8 - 4 = 4. Out-of-range input comes out as 4: level 9 at base 3 gives 16 - 8
  // - 6 = 2, and 9/9 at level 4 gives 16 - 8 - 8 = 0.
  const Case cases[] = {{3, 8, 4, 2}, {3, 8, 8, -6}, {0, 8, 0, 16}, {8, 8, 8, -16},
                        {5, 2, 4, 4}, {3, 8, 9, 2},  {9, 9, 4, 0}};
  TQkThread* t = Start("NICE", 4);
  for (const Case& c : cases) {
    QkThreadSetBasePriority(c.base);
    QkThreadSetMaxBasePriority(t, c.maxBase);
    // 99 is no valid nice value, so a call that returns 0 without writing the result is noticed.
    s32 nice = 99;
    ASSERT_EQ(QkThreadGetOsPriority(t, c.level, &nice), 0);
    EXPECT_EQ(nice, c.nice) << c.base << "/" << c.maxBase << "/" << c.level;
  }
}

TEST_F(Threads, StartedThreadRunsAtThePolicyNice) {
  // Read before the engine touches anything, as the value the thread must keep when priorities are
  // withheld.
  const s32 start = getpriority(PRIO_PROCESS, 0);
  QkOsPriorityInit();
  TQkThread* t = Start("PRIO", EQkThreadPriorityHighest);
  ASSERT_NE(t, nullptr);
  // The kernel id is the thread's own gettid, not a truncated pthread_t.
  EXPECT_GT(t->osId.load(), 0);
  EXPECT_EQ(t->threadId.load(), static_cast<u32>(t->osId.load()));
  // On Linux the nice value belongs to the single thread, and PRIO_PROCESS accepts a thread id, so
  // this reads the new thread and not the whole process.
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(t->osId.load()));
  EXPECT_EQ(QkOsPriorityEnabled(), MayRaisePriority() ? 1 : 0);
  if (MayRaisePriority()) {
    // These are the base 3 figures of NiceValueTable: the highest level, 8, gives 16 - 16 - 6 =
    // -6, and the lowest, 0, gives 16 - 0 - 6 = 10.
    EXPECT_EQ(nice, -6);
    EXPECT_EQ(QkThreadSetPriority(t, EQkThreadPriorityLowest), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(t->osId.load())), 10);
  } else {
    // Withheld: calls succeed, levels are stored, the nice value never moves.
    EXPECT_EQ(nice, start);
    EXPECT_EQ(QkThreadSetPriority(t, EQkThreadPriorityLowest), 0);
    EXPECT_EQ(QkThreadSetBasePriority(8), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(t->osId.load())), start);
  }
  // The stored level has to be the requested one on both branches, whether or not the kernel value
  // moved.
  u32 level = 99;
  QkThreadGetPriority(t, &level);
  EXPECT_EQ(level, EQkThreadPriorityLowest);
}

TEST_F(Threads, WithheldPolicyWarnsOnce) {
  // stderr goes to a file while the policy is computed.
  char path[] = "/tmp/sorvane-stderr-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text still buffered from before must reach the real stderr, or it would end up in the file.
  fflush(stderr);
  // The duplicate keeps the real stderr reachable so that it can be put back below.
  const int saved = dup(2);
  dup2(fd, 2);
  QkOsPriorityInit();
  // Starting a thread, changing its level and changing the base each apply a priority, so each is
  // an occasion on which a repeated warning would show up.
  TQkThread* t = Start("WARN", 6);
  QkThreadSetPriority(t, 7);
  QkThreadSetBasePriority(5);
  QkOsPriorityInit();  // start-up computes it again: still one line
  // Flushed while descriptor 2 still points at the file; after the next dup2 buffered text would
  // miss it.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string line;
  int warnings = 0;
  while (std::getline(in, line)) warnings += line.find("priorities not applied") != std::string::npos;
  unlink(path);
  EXPECT_EQ(warnings, MayRaisePriority() ? 0 : 1);
}

// Recording priority backend: privileged, every read differs, so every application sets.
std::mutex gRecordLock;
// Kernel ids in the order in which the backend was asked to set them. Guarded by gRecordLock.
std::vector<s32> gRecorded;
int RecordGet(s32, s32* nice) {
  *nice = 99;
  return 0;
}
int RecordSet(s32 osId, s32) {
  std::lock_guard<std::mutex> hold(gRecordLock);
  gRecorded.push_back(osId);
  return 0;
}
// With the lowest nice value at -20 and the start at 0, the floor is below the start, so the
// policy is applied and not withheld.
s32 RecordLowest() { return -20; }
s32 RecordStart() { return 0; }
const TQkOsPriorityBackend kRecording{RecordGet, RecordSet, RecordLowest, RecordStart};

TEST_F(Threads, BaseChangeOrderSeenThroughTheSeam) {
  std::map<s32, u32> levelOf;
  // The levels are started out of order, so neither expected sequence below can result from simply
  // walking the threads in start order.
  for (u32 level : {4u, 0u, 8u, 2u, 6u, 1u, 7u, 3u, 5u}) {
    TQkThread* t = Start("LV" + std::to_string(level), level);
    levelOf[t->osId.load()] = level;
  }
  QkOsPriorityBackendSet(&kRecording);
  // Takes the record and empties it, so each call shows only what was set since the one before.
  // at() throws for an id that this test did not start.
  auto order = [&] {
    std::vector<u32> levels;
    std::lock_guard<std::mutex> hold(gRecordLock);
    for (s32 id : gRecorded) levels.push_back(levelOf.at(id));
    gRecorded.clear();
    return levels;
  };
  // Discards anything recorded while the backend was being installed.
  order();
  EXPECT_EQ(QkThreadSetBasePriority(5), 0);
  // Raising the base goes from the highest level down, so no thread overtakes a higher one on the
  // way. From base 3 to 5 each nice value drops by 4: level 5 goes from 0 to -4 and level 4 from 2
  // to -2. Were level 4 moved first, it would briefly run at -2 against level 5's 0.
  EXPECT_EQ(order(), (std::vector<u32>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(QkThreadSetBasePriority(2), 0);
  // Lowering runs the other way for the same reason. From base 5 to 2 level 5 goes from -4 to 2;
  // moved first, it would fall behind level 4, still at -2.
  EXPECT_EQ(order(), (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  u32 base = 0;
  QkThreadGetBasePriority(&base);
  EXPECT_EQ(base, 2u);
}

// Backend with a configurable floor that records the nice values set.
s32 gFloorNice = -20;
// Nice values passed to FloorSet, in call order. Guarded by gRecordLock, like gRecorded.
std::vector<s32> gNiceSet;
int FloorSet(s32, s32 nice) {
  std::lock_guard<std::mutex> hold(gRecordLock);
  gNiceSet.push_back(nice);
  return 0;
}
s32 FloorLowest() { return gFloorNice; }
const TQkOsPriorityBackend kFloored{RecordGet, FloorSet, FloorLowest, RecordStart};

TEST_F(Threads, PolicyClampsToTheFloorOrWithholdsEverything) {
  TQkThread* t = Start("CLMP", EQkThreadPriorityLowest);
  // set lists the nice values the backend must receive; an empty list means that it must not be
  // called at all.
  struct Case { s32 floor; u32 level; std::vector<s32> set; };
  const Case cases[] = {
      {-4, EQkThreadPriorityHighest, {-4}},  // -6 wanted, -4 allowed
      {-4, EQkThreadPriorityLow, {6}},       // within the range: as computed
      {0, EQkThreadPriorityHighest, {0}},    // floor equal to the starting nice
      {1, EQkThreadPriorityHighest, {}},     // floor above the start: nothing applied
      {20, EQkThreadPriorityLowest, {}},
  };
  for (const Case& c : cases) {
    // The floor is written before the backend is installed, so the policy is worked out with this
    // row's value.
    gFloorNice = c.floor;
    QkOsPriorityBackendSet(&kFloored);
    {
      // The inner block releases the lock before QkThreadSetPriority, which can reach FloorSet;
      // that takes the same non-recursive mutex and would deadlock. Clearing after the
      // installation leaves only this row's calls in the list.
      std::lock_guard<std::mutex> hold(gRecordLock);
      gNiceSet.clear();
    }
    // The call succeeds and the level is stored even in the rows where nothing is applied.
    EXPECT_EQ(QkThreadSetPriority(t, c.level), 0);
    u32 level = 99;
    QkThreadGetPriority(t, &level);
    EXPECT_EQ(level, c.level);
    std::lock_guard<std::mutex> hold(gRecordLock);
    EXPECT_EQ(gNiceSet, c.set) << c.floor;
  }
}

TEST_F(Threads, NamesAreCheckedAndLogged) {
  LogCapture log;
  TQkThread* t = nullptr;
  // 31 characters is the longest name accepted and 32 the shortest refused.
  const std::string longest(31, 'n');
  const std::string tooLong(32, 'n');
  EXPECT_EQ(QkThreadStart(&t, tooLong.c_str(), PoliteEntry, 0, nullptr, 0, 4, 8), EQkInvalidArgument);
  EXPECT_TRUE(log.Has("alM," + tooLong + ",31"));
  EXPECT_EQ(QkThreadStart(&t, "", PoliteEntry, 0, nullptr, 0, 4, 8), EQkInvalidArgument);
  EXPECT_EQ(QkThreadStart(&t, nullptr, PoliteEntry, 0, nullptr, 0, 4, 8), EQkInvalidArgument);
  // The empty and the null name are refused with the same message, hence two.
  EXPECT_EQ(log.Count("alN"), 2u);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(QkThreadStart(nullptr, "X", PoliteEntry, 0, nullptr, 0, 4, 8), EQkInvalidArgument);
  t = Start(longest, 4);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->name), longest);
  EXPECT_EQ(log.Count("alR," + longest + ","), 1u);
}

TEST_F(Threads, PoliteThreadIsJoinedAndCleared) {
  TQkThread* t = nullptr;
  // Started without the fixture's helper because the test destroys the thread itself and checks
  // the pointer; TearDown would otherwise destroy it a second time.
  ASSERT_EQ(QkThreadStart(&t, "POLI", PoliteEntry, 0, nullptr, 7, 4, 8), 0);
  EXPECT_EQ(t->userValue, 7u);
  EXPECT_EQ(QkThreadIsRunning(t), 1);
  EXPECT_EQ(QkThreadDestroy(&t), 0);
  EXPECT_EQ(t, nullptr);
  // The first destroy cleared the pointer, so a repeated call is refused and does not touch freed
  // memory.
  EXPECT_EQ(QkThreadDestroy(&t), EQkInvalidArgument);
  // A thread whose entry already returned is joined at once.
  ASSERT_EQ(QkThreadStart(&t, "DONE", ReturnAtOnce, 0, nullptr, 0, 4, 8), 0);
  while ((t->stateFlags.load() & kQkThreadEnded) == 0) std::this_thread::yield();
  EXPECT_EQ(QkThreadDestroy(&t), 0);
  EXPECT_EQ(t, nullptr);
}

// The test sets release to let the entry go; the entry sets left as its last access to this
// object.
struct Stubborn {
  std::atomic<bool> release{false};
  std::atomic<bool> left{false};
};

int StubbornEntry(TQkThread* thread) {
  auto* s = static_cast<Stubborn*>(thread->context);
  while (!s->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s->left.store(true);
  return 0;
}

TEST_F(Threads, ThreadIgnoringShutdownIsAbandonedNotFreed) {
  // Static: the abandoned thread may still read it after the test; fresh flags every run.
  static Stubborn stubborn;
  stubborn.release.store(false);
  stubborn.left.store(false);
  // 100000 microseconds, so that the test waits a tenth of a second. The elapsed time is checked
  // against 90 ms to leave some margin.
  QkThreadDestroyTimeoutSet(100000);
  TQkThread* t = nullptr;
  ASSERT_EQ(QkThreadStart(&t, "STUB", StubbornEntry, 0, &stubborn, 0, 4, 8), 0);
  // Destroy clears t even when it times out, so a second pointer is needed to look at the object
  // afterwards.
  TQkThread* object = t;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(QkThreadDestroy(&t), EQkTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90));
  EXPECT_EQ(t, nullptr);
  // The object is still allocated (ASan would report a use after free) and unlisted.
  EXPECT_STREQ(object->name, "STUB");
  EXPECT_NE(object->stateFlags.load() & kQkThreadShutdown, 0u);
  TQkThread* dead = nullptr;
  EXPECT_EQ(QkThreadAnyRunning(&dead), 1);
  // Let it go: it frees itself when its entry returns.
  stubborn.release.store(true);
  while (!stubborn.left.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // left is set before the entry returns, so this pause gives the thread time to finish and free
  // itself before the test ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(Threads, TwentyFirstThreadRunsUnlisted) {
  // Fills all 20 places of the list; TearDown destroys these threads.
  for (int i = 0; i < 20; ++i) Start("L" + std::to_string(i), 4);
  LogCapture log;
  TQkThread* extra = nullptr;
  // EQkNoMemory here does not mean that nothing was started: the thread runs and the pointer is
  // set, so the caller still has to destroy it.
  EXPECT_EQ(QkThreadStart(&extra, "EXTRA", ReturnAtOnce, 0, nullptr, 0, 4, 8), EQkNoMemory);
  ASSERT_NE(extra, nullptr);
  EXPECT_TRUE(log.Has("alS,20"));
  while ((extra->stateFlags.load() & kQkThreadEnded) == 0) std::this_thread::yield();
  // The ended extra thread is not in the list, so the walk finds every listed one alive.
  TQkThread* dead = nullptr;
  EXPECT_EQ(QkThreadAnyRunning(&dead), 1);
  EXPECT_EQ(QkThreadDestroy(&extra), 0);
  EXPECT_TRUE(log.Has("alP,EXTRA"));
}

TEST_F(Threads, DeadThreadIsFoundAndRecorded) {
  TempRoot root;
  // A thread whose entry has returned stays in the list until it is destroyed, which is how the
  // walk below comes to find it.
  TQkThread* t = Start("GONE", 4, 8, ReturnAtOnce);
  while ((t->stateFlags.load() & kQkThreadEnded) == 0) std::this_thread::yield();
  TQkThread* dead = nullptr;
  EXPECT_EQ(QkThreadAnyRunning(&dead), 0);
  EXPECT_EQ(dead, t);
  EXPECT_EQ(QkThreadIsRunning(t), 0);
  // 255 keeps "no thread given" apart from the answers 0 and 1.
  EXPECT_EQ(QkThreadIsRunning(nullptr), 255);
  char base[kQkFilePathMax];
  ASSERT_EQ(QkFileBasePath(base, sizeof(base)), 0);
  std::ifstream in(root.Host(std::string(base) + "Exception.txt"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(" Thread [GONE] got exception (LastFunc ["), std::string::npos);
  EXPECT_EQ(text.str().substr(text.str().size() - 2), "\r\n");
}

struct Spin {
  std::atomic<bool> done{false};
  std::atomic<long long> cpuNs{0};
};

// Burns 300 ms of CPU time, publishes the exact figure and then waits for shut-down, which uses
// next to no CPU, so the engine's later reading stays comparable. cpuNs is stored before done, so
// whoever sees done set also sees the figure. After that the context is not touched again, which
// lets it live on the test's stack although TearDown joins the thread later.
int SpinEntry(TQkThread* thread) {
  auto* s = static_cast<Spin*>(thread->context);
  timespec now{};
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while (now.tv_sec * 1000000000LL + now.tv_nsec < 300000000LL);
  s->cpuNs.store(now.tv_sec * 1000000000LL + now.tv_nsec);
  s->done.store(true);
  return PoliteEntry(thread);
}

TEST_F(Threads, CpuTimeMatchesTheThreadClock) {
  Spin spin;
  TQkThread* t = Start("SPIN", 4, 8, SpinEntry, &spin);
  while (!spin.done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  u32 time = 0;
  ASSERT_EQ(QkGetThreadTimes(t, &time), 0);
  // Nanoseconds in one clock tick: 10000000 at 100 ticks per second. The engine reports 5 units
  // per tick, so 300 ms is 30 ticks and a reading of 150.
  const double tick = 1.0e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double ticks = static_cast<double>(time) / 5.0;
  // /proc truncates to whole ticks.
  EXPECT_NEAR(ticks, std::floor(static_cast<double>(spin.cpuNs.load()) / tick), 1.0);
}

TEST(ThreadStat, ParsesAfterTheLastParenthesis) {
  // A thread name may itself hold spaces and parentheses, so fields can be counted only from the
  // last ')'. From there the state is field 1, user time field 12 and system time field 13. A line
  // with too few fields is refused and leaves both results at 0.
  struct Case { const char* line; int rc; u64 user, system; };
  const Case cases[] = {
      {"42 (plain) S 1 2 3 4 5 6 7 8 9 10 111 222 13 14\n", 0, 111, 222},
      {"42 (we) ird (n a m e)) R 1 2 3 4 5 6 7 8 9 10 7 9 13\n", 0, 7, 9},
      {"42 (cut) S 1 2 3\n", EQkInvalidData, 0, 0},
      {"no parenthesis", EQkInvalidData, 0, 0},
  };
  for (const Case& c : cases) {
    u64 user = 0, system = 0;
    EXPECT_EQ(QkOsThreadParseStat(c.line, &user, &system), c.rc) << c.line;
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(system, c.system);
  }
}

TEST_F(Threads, RunningIdIsTheKernelId) {
  struct Probe { std::atomic<u32> id{0}; } probe;
  // It captures nothing, so it converts to a plain entry pointer; the probe arrives through the
  // context and is not used once the id is stored.
  auto entry = [](TQkThread* thread) -> int {
    u32 id = 0;
    QkThreadGetRunningId(&id);
    static_cast<Probe*>(thread->context)->id.store(id);
    return PoliteEntry(thread);
  };
  // Installed before the start so that the lines logged by the new thread are caught.
  LogCapture log;
  TQkThread* t = Start("RID", 4, 8, entry, &probe);
  while (probe.id.load() == 0) std::this_thread::yield();
  EXPECT_EQ(probe.id.load(), t->threadId.load());
  EXPECT_EQ(static_cast<s32>(probe.id.load()), t->osId.load());
  // The wrapper logs the recorded ids beside the kernel's own id of the running thread.
  char line[96];
  std::snprintf(line, sizeof(line), "c4o,RID,%X,%d,%d,%X", probe.id.load(), t->osId.load(),
                static_cast<int>(getpid()), probe.id.load());
  EXPECT_TRUE(log.Has(line)) << line;
  std::snprintf(line, sizeof(line), "alK,RID,%X", probe.id.load());
  EXPECT_TRUE(log.Has(line)) << line;
}

TEST(ThreadKernelId, IsTheCallersOwnAlsoAfterFork) {
  EXPECT_EQ(QkOsThreadKernelId(), static_cast<s32>(syscall(SYS_gettid)));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // A child has a kernel id of its own, so an id remembered from the parent would be wrong here.
  // _exit skips the exit handlers and the buffers inherited from the test process.
  if (child == 0) _exit(QkOsThreadKernelId() == static_cast<s32>(syscall(SYS_gettid)) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Threads, NiceOfMinusOneIsNotAnError) {
  if (!MayRaisePriority()) GTEST_SKIP() << "needs permission to lower nice values";
  QkOsPriorityInit();
  TQkThread* t = Start("MONE", 4);
  // getpriority returns -1 both for an error and for a real nice value of -1, and only errno tells
  // them apart. The thread is put at exactly that value; an engine that took it for a failure
  // would not move it on to 16 - 12 - 6 = -2.
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(t->osId.load()), -1), 0);
  EXPECT_EQ(QkThreadSetPriority(t, EQkThreadPriorityHigh), 0);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(t->osId.load())), -2);
}

}  // namespace
