// The simulated chip as a view of the process clock: a snap of N ms ends N ms of virtual time
// after its start whatever rendering costs; and one virtual hour of a 1-Hz job thread beside a
// 64-ms snap every second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "clock_fixture.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/time.h"
#include "sim/driver/sim_chip_regs.h"
#include "sim/driver/sim_driver.h"

namespace {

// Raw 2-bit snaps at 1024 samples per ms (512 bytes per ms) from a buffer at offset 0.
constexpr u32 kBytesPerMs = 512;

class SimChip {
 public:
  explicit SimChip(u32 maxMs, TSimDrvSource source = {}) {
    TSimDrvConfig c;
    SimDrvConfigDefaults(&c);
    c.virtualClock = true;
    c.source = source;
    EXPECT_EQ(SimDrvCreate(&c, &drv_), 0);
    EXPECT_EQ(Req(ESimCmdTcxoEnable, {1}), 0);
    Write(kSimRegControl + 4, kSimControlCounterEnable);
    Write(kSimRegControl, 1u << 9);
    EXPECT_EQ(Req(ESimCmdAllocBuff, {maxMs * kBytesPerMs}), 0);
  }
  ~SimChip() { SimDrvDestroy(&drv_); }

  // Arms a snap of ms at the counter's present and prepares it; the reply status.
  s32 Start(u32 ms) {
    Write(kSimRegCapturedTimer, 1);
    const u64 now = u64{Read(kSimRegCapturedTimer + 4)} << 32 | Read(kSimRegCapturedTimer);
    Write(kSimRegTimerStart, static_cast<u32>(now));
    Write(kSimRegTimerStart + 4, static_cast<u32>(now >> 32));
    Req(ESimCmdPrepareReceive, {ms * kBytesPerMs, 0, 2, 0, 0});
    return Status();
  }
  // Waits for the (only) block; the reply status.
  s32 Wait(u32 timeoutMs) {
    Req(ESimCmdWaitRcv, {timeoutMs, 0});
    return Status();
  }

 private:
  int Req(u32 code, std::initializer_list<u32> words) { return SimDrvCall(drv_, code, words, buf_, nullptr); }
  s32 Status() const { return static_cast<s32>(U32At(0)); }
  u32 U32At(u32 off) const {
    return u32{buf_[off]} | u32{buf_[off + 1]} << 8 | u32{buf_[off + 2]} << 16 | u32{buf_[off + 3]} << 24;
  }
  void Write(u32 address, u32 value) { Req(ESimCmdWriteReg, {address, value}); }
  u32 Read(u32 address) {
    Req(ESimCmdReadReg, {address});
    return U32At(220);
  }
  TSimDriver* drv_ = nullptr;
  u8 buf_[kSimDrvOutputBytes] = {};
};

// A signal source that costs wall time: 5 ms per rendered chunk.
int SlowSilence(void*, double, double, u32 count, float* iq) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (u32 k = 0; k < 2 * count; ++k) iq[k] = 0.0f;
  return static_cast<int>(count);
}

TEST_F(VirtualClockTest, ARawSnapEndsItsLengthAfterItsStartWhateverRenderingCosts) {
  SimChip chip(256, TSimDrvSource{nullptr, SlowSilence, nullptr, false});
  std::atomic<s64> sleeperAt{0};
  const s64 t0 = Now();
  PlatformThread sleeper("SLPR", [&] {
    QkTimeSleep(100000);
    sleeperAt = Now();
  });
  ASSERT_EQ(chip.Start(256), 0);
  ASSERT_EQ(chip.Wait(2000), 0);
  // The start is the counter tick at or just before t0 (one tick is 61 ns).
  EXPECT_NEAR(static_cast<double>(Now() - t0), 256.0 * kMs, 100.0);
  sleeper.Join();
  EXPECT_EQ(sleeperAt - t0, 100 * kMs) << "the snap's wait let the other thread's time come";
  // A wait shorter than the snap times out at its own deadline.
  const s64 t1 = Now();
  ASSERT_EQ(chip.Start(256), 0);
  EXPECT_EQ(chip.Wait(50), EQkTimeout);
  EXPECT_EQ(Now() - t1, 50 * kMs);
}

struct TTickJob {
  TQkJobDescriptor head;
};

struct TJobLog {
  u32 markers[3600] = {};
  std::atomic<u32> count{0};
};

int RecordMarker(void* context, TQkJobDescriptor*, void*, u32) {
  auto* log = static_cast<TJobLog*>(context);
  u32 m = 0;
  QkTimeGetMarker(&m);
  const u32 i = log->count.load();
  if (i < 3600) log->markers[i] = m;
  log->count.store(i + 1);
  return 0;
}

TEST_F(VirtualClockTest, OneVirtualHourOfAOneHertzJobBesideASnapEverySecond) {
  constexpr u32 kSeconds = 3600;
  SimChip chip(64);
  TJobLog log;
  TQkJobsExecutor* ex = nullptr;
  ASSERT_EQ(QkJobsExecutorCreate(&ex, 4, nullptr, nullptr), 0);
  ASSERT_EQ(QkJobsExecutorSetHandler(ex, 0, RecordMarker, &log, 64, 8, 0, 0), 0);
  ASSERT_EQ(QkJobsExecutorStart(ex, 0, 0, "JOBT", 3, 8), 0);
  TQkEvent done = nullptr;
  ASSERT_EQ(QkEventCreate(&done, "HourDone"), 0);

  const auto wall0 = std::chrono::steady_clock::now();
  const s64 t0 = Now();
  std::atomic<u32> busyJob{0}, addFailures{0}, badSnaps{0};
  std::atomic<s64> worstSnapError{0};
  TTickJob job{};
  PlatformThread tick("TICK", [&] {
    for (u32 i = 0; i < kSeconds; ++i) {
      QkTimeSleep(1000000);
      if (QkJobStateGet(&job.head) != EQkJobStateFree) busyJob.fetch_add(1);
      job.head.type = 0;
      job.head.priority = 3;
      job.head.cancel = 0;
      QkJobStateSet(&job.head, EQkJobStateQueued);
      if (QkJobsExecutorAdd(ex, &job.head) != 0) addFailures.fetch_add(1);
    }
    QkEventSignal(done);
  });
  PlatformThread snap("SNAP", [&] {
    for (u32 i = 0; i < kSeconds; ++i) {
      QkOsClockSleepNs(t0 + static_cast<s64>(i) * kSec + 500 * kMs - Now());
      const s64 start = Now();
      if (chip.Start(64) != 0 || chip.Wait(1000) != 0) badSnaps.fetch_add(1);
      const s64 error = std::llabs(Now() - start - 64 * kMs);
      if (error > worstSnapError.load()) worstSnapError.store(error);
    }
    QkEventSignal(done);
  });
  ASSERT_EQ(QkEventWait(done, kQkWaitForever), 0);
  ASSERT_EQ(QkEventWait(done, kQkWaitForever), 0);
  // The last job was posted at the same moment: let it run before the worker is told to stop
  // (a stop request ends the worker without running what is still queued).
  QkJobsExecutorWaitForJobs(ex, 0, kQkJobTypeNone);
  const s64 elapsed = Now() - t0;
  tick.Join();
  snap.Join();
  EXPECT_EQ(QkJobsExecutorDestroy(&ex), 0);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  RecordProperty("wall_seconds", std::to_string(wall));
  std::printf("one virtual hour took %.2f s of wall time\n", wall);

  EXPECT_EQ(elapsed, kSeconds * kSec);
  EXPECT_EQ(log.count.load(), kSeconds);
  u32 off = 0;
  for (u32 i = 1; i < kSeconds; ++i) off += log.markers[i] - log.markers[i - 1] != 1000u ? 1 : 0;
  EXPECT_EQ(off, 0u) << "every job saw its marker 1000 ms after the one before";
  EXPECT_EQ(busyJob.load(), 0u);
  EXPECT_EQ(addFailures.load(), 0u);
  EXPECT_EQ(badSnaps.load(), 0u);
  EXPECT_LT(worstSnapError.load(), 100) << "ns";
  QkEventDestroy(&done);
}

}  // namespace
