// The simulated driver's commands, counter, snap wait and cancel, and injected faults.
#include "sim_driver_fixture.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/result_codes.h"

namespace {

constexpr u32 kRec = kSimDrvStatusRecordOffset;

TEST_F(SimDriverTest, CounterRunsAtTheTrueOscillatorRateOnceEnabled) {
  struct Case {
    double ppm;
  };
  for (const Case c : {Case{0.0}, Case{1.5}, Case{-12.25}}) {
    static double ppm;
    ppm = c.ppm;
    Make([](TSimDrvConfig* cfg) { cfg->truePpm = ppm; });
    EXPECT_EQ(Latch(), 0u) << "counter reads 0 before the oscillator and its enable";
    EnableCounter();
    const u64 a = Latch();
    EXPECT_NE(a >> 32, 0u) << "the counter starts with a non-zero high word";
    SimDrvAdvance(drv_, 1000000000);
    const u64 b = Latch();
    const double expected = 16368000.0 * (1.0 + c.ppm * 1e-6);
    EXPECT_NEAR(static_cast<double>(b - a), expected, 1.0) << c.ppm;
    // Disabling the oscillator hides the count, which goes on.
    ASSERT_EQ(Req(ESimCmdTcxoEnable, {0}), 0);
    EXPECT_EQ(Latch(), 0u);
    SimDrvAdvance(drv_, 500000000);
    EnableCounter();
    EXPECT_NEAR(static_cast<double>(Latch() - b), expected / 2, 1.0);
  }
}

TEST_F(SimDriverTest, RegistersVersionRevisionAndPower) {
  EXPECT_EQ(Read(kSimRegHwVersion), 0x2001B00u);
  SimDrvSetHwVersion(drv_, 0x2001C00);
  EXPECT_EQ(Read(kSimRegHwVersion), 0x2001C00u);
  ASSERT_EQ(Req(ESimCmdCpuRevision), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf_ + 224), "SIM-X86-64");
  SimDrvSetCpuRevision(drv_, "S3C2450-R1");
  ASSERT_EQ(Req(ESimCmdCpuRevision), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf_ + 224), "S3C2450-R1");
  ASSERT_EQ(Req(ESimCmdGetVersion), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf_ + 24), "SIM-1.0");
  EXPECT_NE(buf_[184], 0);

  Write(kSimRegNcoStep, 4194304);
  Write(kSimRegNcoData + 8 + 64, 0x1234);  // channel C high word
  EXPECT_EQ(Read(kSimRegNcoStep), 4194304u);
  EXPECT_EQ(Read(kSimRegNcoData + 8 + 64), 0x1234u);
  // Absent addresses are refused.
  ASSERT_EQ(Req(ESimCmdReadReg, {0xFFE}), 0);
  EXPECT_EQ(status(), EQkInvalidArgument);
  // The semi reset and the reset after a power cycle keep the oscillator's registers and its
  // counter enable; a plain reset restores the power-on values.
  Write(kSimRegCyclesInMs, 163680123);
  Write(kSimRegControl + 4, 0x70 | 0x3);
  ASSERT_EQ(Req(ESimCmdReset, {2}), 0);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(Read(kSimRegNcoStep), 4194304u);
  EXPECT_EQ(Read(kSimRegCyclesInMs), 163680123u);
  EXPECT_EQ(Read(kSimRegControl + 4), 0x70u);
  EXPECT_EQ(Read(kSimRegNcoData + 8 + 64), 0u);
  ASSERT_EQ(Req(ESimCmdReset, {0}), 0);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(Read(kSimRegNcoStep), 0u);
  EXPECT_EQ(Read(kSimRegCyclesInMs), 163680000u);
  EXPECT_EQ(Read(kSimRegControl + 4), 0u);
  // Power off loses every register.
  Write(kSimRegNcoStep, 77);
  std::memset(buf_, 0, 32);
  ASSERT_EQ(SimDrvRequest(drv_, ESimCmdPowerOff, buf_, 32), 0);
  EXPECT_EQ(Read(kSimRegHwVersion), 0u);
  ASSERT_EQ(SimDrvRequest(drv_, ESimCmdPowerOn, buf_, 32), 0);
  EXPECT_EQ(Read(kSimRegNcoStep), 0u);
  EXPECT_EQ(Read(kSimRegHwVersion), 0x2001C00u);
}

TEST_F(SimDriverTest, UnknownCodesFailTheCallAndUnusedCodesDoNothing) {
  EXPECT_EQ(Req(99), EQkGeneralError);
  for (u32 code : {3u, 21u, 22u, 23u, 27u, 35u, 256u}) {
    EXPECT_EQ(Req(code), 0) << code;
    EXPECT_EQ(status(), 0) << code;
  }
  ASSERT_EQ(Req(ESimCmdGpioSet, {700, 1}), 0);
  ASSERT_EQ(Req(ESimCmdGpioGet, {700}), 0);
  EXPECT_EQ(u32At(20), 1u);
  // The log keeps code, words and status.
  TSimDrvLogEntry e{};
  ASSERT_TRUE(SimDrvLogAt(drv_, 0, &e));
  EXPECT_EQ(e.code, 99u);
  EXPECT_EQ(e.result, EQkGeneralError);
  ASSERT_TRUE(SimDrvLogAt(drv_, SimDrvLogCount(drv_) - 2, &e));
  EXPECT_EQ(e.code, u32{ESimCmdGpioSet});
  EXPECT_EQ(e.words[0], 700u);
  EXPECT_EQ(e.words[1], 1u);
}

TEST_F(SimDriverTest, BufferAllocationAndPrepareChecks) {
  // Prepare without a buffer.
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {16384, 0, 2, 0, 0}), 0);
  EXPECT_EQ(status(), EQkInvalidArgument);
  ASSERT_EQ(Req(ESimCmdAllocBuff, {65536}), 0);
  EXPECT_EQ(status(), 0);
  u8* b = Buffer(65536);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
  EXPECT_EQ(Buffer(65537), nullptr);
  ASSERT_EQ(Req(ESimCmdAllocBuff, {65536}), 0);
  EXPECT_EQ(status(), EQkNotSupported) << "one buffer at a time";
  EnableCounter();
  // Not armed.
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {16384, 0, 2, 0, 0}), 0);
  EXPECT_EQ(status(), EQkInvalidArgument);
  Arm(65536, 100000);
  // Past the buffer's end.
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {65536, 0, 2, 32, 0}), 0);
  EXPECT_EQ(status(), EQkInvalidArgument);
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {16384, 0, 2, 32, 0}), 0);
  EXPECT_EQ(status(), 0);
  ASSERT_EQ(Req(ESimCmdFreeBuff, {65536}), 0);
  EXPECT_EQ(Buffer(1), nullptr);
  TSimDrvFaults f{};
  f.allocBusy = 1;
  SimDrvFaultsSet(drv_, &f);
  ASSERT_EQ(Req(ESimCmdAllocBuff, {65536}), 0);
  EXPECT_EQ(status(), EQkNotSupported);
  ASSERT_EQ(Req(ESimCmdAllocBuff, {65536}), 0);
  EXPECT_EQ(status(), 0);
}

// Raw 2-bit snap of 2048 samples per ms in 5 blocks of 10 ms (51,200 bytes in a 65,536 one).
class SimSnapTest : public SimDriverTest {
 protected:
  u64 StartRaw(u32 blockBytes) {
    EnableCounter();
    Write(kSimRegControl, 3u << 9);
    const u64 start = Arm(131072, 163680);  // 10 ms ahead
    EXPECT_EQ(Req(ESimCmdPrepareReceive, {65536, blockBytes, 2, 0, 0}), 0);
    EXPECT_EQ(status(), 0);
    return start;
  }
};

TEST_F(SimSnapTest, WaitBlocksUntilEachBlockAndTheStatusRecordFollows) {
  const u64 start = StartRaw(10240);
  ASSERT_EQ(Req(ESimCmdStatus), 0);
  EXPECT_EQ(u32At(kRec + 4), 1u);
  EXPECT_EQ(u32At(kRec + 32), 10240u);
  EXPECT_NE(u32At(kRec + 32), u32At(kRec + 36));
  // Block 2 ends 30 ms after the start.
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 2}), 0);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(u32At(8), 2u * 10240);
  EXPECT_EQ(u32At(12), 10240u);
  const double end = static_cast<double>(start) + 3 * 163680;
  EXPECT_NEAR(static_cast<double>(SimDrvCounterNow(drv_)), end, 20.0);
  EXPECT_EQ(Read(kSimRegRawInt) & kSimIntBlock, kSimIntBlock);
  Write(kSimRegIntClr, kSimIntBlock);
  EXPECT_EQ(Read(kSimRegRawInt) & kSimIntBlock, 0u);
  // A short time-out: -15 and the record shows the block still running.
  ASSERT_EQ(Req(ESimCmdWaitRcv, {2, 5}), 0);
  EXPECT_EQ(status(), EQkTimeout);
  ASSERT_EQ(Req(ESimCmdStatus), 0);
  EXPECT_EQ(u32At(kRec + 8), 3u);
  EXPECT_EQ(u32At(kRec + 44), 3u);
  EXPECT_LT(u32At(kRec + 36), u32At(kRec + 32));
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 5}), 0);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(Read(kSimRegRawInt) & kSimIntSnap, 0u) << "a short seventh block remains";
  // 65536 bytes are six whole blocks and a seventh of 4096 bytes, which ends 0.4 of a block
  // (4 ms) after the sixth and is filled like the others.
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 6}), 0);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(u32At(8), 6u * 10240);
  EXPECT_EQ(u32At(12), 4096u);
  EXPECT_NEAR(static_cast<double>(SimDrvCounterNow(drv_)), static_cast<double>(start) + 6.4 * 163680,
              20.0);
  EXPECT_EQ(Read(kSimRegRawInt) & kSimIntSnap, kSimIntSnap);
  ASSERT_EQ(Req(ESimCmdStatus), 0);
  EXPECT_EQ(u32At(kRec + 32), u32At(kRec + 36));
  EXPECT_NE(u32At(kRec + 36), 4u);
  EXPECT_EQ(u32At(kRec + 52), 65536u);
  const u8* b = Buffer(65536);
  u32 filled = 0;
  for (u32 i = 6 * 10240; i < 65536; ++i) filled += b[i] != 0 ? 1 : 0;
  EXPECT_GT(filled, 2048u) << "the last block's samples";
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 7}), 0);
  EXPECT_EQ(status(), EQkInvalidArgument) << "no eighth block";
}

TEST_F(SimSnapTest, CancelKeepsTheAskedBytesAndAnswersCancelled) {
  StartRaw(0);
  SimDrvAdvance(drv_, 25000000);
  ASSERT_EQ(Req(ESimCmdCancelReceive, {10240}), 0);
  EXPECT_EQ(status(), 0);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
  EXPECT_EQ(status(), EQkCanceled);
  EXPECT_EQ(u32At(12), 10240u);
  const u8* b = Buffer(65536);
  u32 nonZero = 0;
  for (u32 i = 0; i < 10240; ++i) nonZero += b[i] != 0;
  EXPECT_GT(nonZero, 5000u) << "the kept part holds samples";
  for (u32 i = 10240; i < 65536; ++i) ASSERT_EQ(b[i], 0) << i;
}

// A cancel that keeps less than the chip has already written leaves those bytes as they are
// (a search may still be reading them); only what was never written reads as 0.
TEST_F(SimSnapTest, CancelBehindTheWrittenBlocksLeavesThemAsTheyAre) {
  StartRaw(10240);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 2}), 0);  // three blocks of 10 ms written
  ASSERT_EQ(status(), 0);
  const u8* b = Buffer(65536);
  const std::vector<u8> before(b, b + 3 * 10240);
  u32 nonZero = 0;
  for (u8 v : before) nonZero += v != 0;
  ASSERT_GT(nonZero, 15000u);
  ASSERT_EQ(Req(ESimCmdCancelReceive, {0}), 0);
  EXPECT_EQ(status(), 0);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), b));
  for (u32 i = 3 * 10240; i < 65536; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(SimSnapTest, InjectedFaults) {
  StartRaw(10240);
  TSimDrvFaults f{};
  f.resumePending = true;
  SimDrvFaultsSet(drv_, &f);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
  EXPECT_EQ(status(), EQkSystemResumes);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
  EXPECT_EQ(status(), EQkSystemResumes);
  ASSERT_EQ(Req(ESimCmdResumeClear), 0);
  f = {};
  f.overruns = 1;
  f.waitTimeouts = 1;
  SimDrvFaultsSet(drv_, &f);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
  EXPECT_EQ(status(), kSimDrvOverrun);
  // The scripted time-out waits its time; the status record shows the block complete.
  ASSERT_EQ(Req(ESimCmdWaitRcv, {100, 0}), 0);
  EXPECT_EQ(status(), EQkTimeout);
  ASSERT_EQ(Req(ESimCmdStatus), 0);
  EXPECT_EQ(u32At(kRec + 12), 1u);
  EXPECT_GE(u32At(kRec + 8), 1u);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
  EXPECT_EQ(status(), 0);
  f = {};
  f.counterStuck = true;
  f.badStatus = -4109;
  SimDrvFaultsSet(drv_, &f);
  EXPECT_EQ(Latch(), 0u);
  ASSERT_EQ(Req(ESimCmdStatus), 0);
  EXPECT_EQ(status(), -4109);
  ASSERT_EQ(Req(ESimCmdStatus), 0);
  EXPECT_EQ(status(), 0);
}

TEST_F(SimSnapTest, ResetDropsThePendingSnap) {
  StartRaw(10240);
  ASSERT_EQ(Req(ESimCmdReset, {0}), 0);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {100, 0}), 0);
  EXPECT_EQ(status(), EQkTimeout);
  // The counter kept running (only the enable bits went with the registers).
  Write(kSimRegControl + 4, kSimControlCounterEnable);
  EXPECT_NE(Latch(), 0u);
}

}  // namespace

namespace {

// On the host's clock a wait really blocks, and a cancel from another thread ends it.
TEST(SimDriverHostClock, CancelFromAnotherThreadEndsTheWait) {
  TSimDrvConfig c;
  SimDrvConfigDefaults(&c);
  TSimDriver* d = nullptr;
  ASSERT_EQ(SimDrvCreate(&c, &d), 0);
  const auto req = [d](u32 code, std::initializer_list<u32> words, u8* b) {
    s32 status = 0;
    EXPECT_EQ(SimDrvCall(d, code, words, b, &status), 0);
    return status;
  };
  u8 b[kSimDrvOutputBytes];
  req(ESimCmdTcxoEnable, {1}, b);
  req(ESimCmdWriteReg, {kSimRegControl + 4, kSimControlCounterEnable}, b);
  req(ESimCmdWriteReg, {kSimRegControl, 3u << 9}, b);
  req(ESimCmdAllocBuff, {1u << 20}, b);
  // One second of raw samples, starting a minute from now: the snap cannot end before the
  // cancel however late the host runs the cancelling thread (a cancel that comes before the
  // wait begins ends it as well).
  const u64 start = (SimDrvCounterNow(d) & ((u64{1} << 45) - 1)) + 60ull * 16368000;
  req(ESimCmdWriteReg, {kSimRegTimerStart, static_cast<u32>(start)}, b);
  req(ESimCmdWriteReg, {kSimRegTimerStart + 4, static_cast<u32>(start >> 32)}, b);
  ASSERT_EQ(req(ESimCmdPrepareReceive, {1u << 20, 0, 2, 0, 0}, b), 0);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    u8 cb[kSimDrvOutputBytes];
    req(ESimCmdCancelReceive, {20480}, cb);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(req(ESimCmdWaitRcv, {120000, 0}, b), EQkCanceled);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  canceller.join();
  EXPECT_LT(waited, 50.0) << "the wait ended with the snap, not with the cancel";
  EXPECT_EQ(b[12] | b[13] << 8 | b[14] << 16, 20480);
  SimDrvDestroy(&d);
}

}  // namespace
