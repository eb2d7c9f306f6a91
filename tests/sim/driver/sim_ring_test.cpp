// A split correlation snap longer than the snap buffer: the simulated chip goes through the
// buffer block by block as a ring of whole block slots, each wait answering its block's slot,
// and each slot holds the rows of its own block (the signal's code-phase peak at its gate).
#include <gtest/gtest.h>

#include <vector>

#include "common/result_codes.h"
#include "sim/driver/sim_capture.h"
#include "sim_driver_fixture.h"

namespace {

class SimRingTest : public SimDriverTest {
 protected:
  static constexpr u32 kGates = 7;
  static constexpr u32 kRowBytes = kGates * 2;  // one channel, 1 ms a row
  static constexpr u32 kBlockRows = 400;
  static constexpr u32 kBlockBytes = kBlockRows * kRowBytes;  // 5600
  static constexpr u32 kBufferBytes = 16384;                  // two whole slots

  void Program(double codePhase) {
    EnableCounter();
    Write(kSimRegControl, kSimControlCorrelation | 2u << 9 | 3u << 27);
    Write(kSimRegControl + 4, kSimControlCounterEnable);
    TSimGoldTables t;
    SimGoldTablesBuild(&t);
    Write(kSimRegGoldData, SimGoldEncode(&t, 7, codePhase));
    const u32 step = SimDrvChannelNcoStep(1500.0);
    Write(kSimRegNcoData, (step & 0xFF) << 24);
    Write(kSimRegNcoData + kSimRegNcoDataHighOffset, step >> 8);
    Write(kSimRegRangeMigration, 0x7FFF);
    Write(kSimRegNormSat, 0);
  }
  // The chip programmed for code phase 300 at 1500 Hz, armed, and the sky's signal there.
  void ProgramAndArmTheSignal() {
    Program(300.0);
    const u64 start = Arm(kBufferBytes, 200000);
    signal_.t0 = static_cast<double>(start);
    signal_.codePhase = 300.0;
    signal_.dopplerHz = 1500.0;
    signal_.amplitude = 0.5;
  }
  // Power of the window's last gate in a block's rows.
  double LastGatePower(const u8* rows) const {
    double p = 0;
    for (u32 r = 0; r < kBlockRows; ++r) {
      const u8* at = rows + r * kRowBytes;
      const double q = static_cast<s8>(at[0]), i = static_cast<s8>(at[1]);
      p += i * i + q * q;
    }
    return p;
  }
};

TEST_F(SimRingTest, BlocksCycleThroughTheBufferAndKeepTheirOwnRows) {
  ProgramAndArmTheSignal();
  const u32 blocks = 5;
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {blocks * kBlockBytes, kBlockBytes, 2, 0, 0}), 0);
  ASSERT_EQ(status(), 0);
  const u8* b = Buffer(kBufferBytes);
  std::vector<double> power;
  std::vector<u8> firstSlot;
  for (u32 k = 0; k < blocks; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(Req(ESimCmdWaitRcv, {2000, k}), 0);
    ASSERT_EQ(status(), 0);
    EXPECT_EQ(u32At(8), (k % 2) * kBlockBytes) << "block slot";
    EXPECT_EQ(u32At(12), kBlockBytes);
    power.push_back(LastGatePower(b + u32At(8)));
    // The slot of block 0 holds block 2's own rows (its noise), not block 0's again.
    if (k == 0) firstSlot.assign(b, b + kBlockBytes);
    if (k == 2) {
      EXPECT_NE(std::vector<u8>(b, b + kBlockBytes), firstSlot);
    }
  }
  // Every block holds the signal at the programmed code phase, as strong as the first.
  for (u32 k = 1; k < blocks; ++k) EXPECT_NEAR(power[k] / power[0], 1.0, 0.3) << k;
  EXPECT_GT(power[0], 0.0);
}

// A ring snap shortened while its second block is captured (as the time-of-week search cuts
// its snap once the HOW is found): the blocks still to come arrive in time, each in its slot,
// and no later block overwrites a slot the host has not read yet.
TEST_F(SimRingTest, ShortenedSnapRunsOnToTheKeptEndWithoutOverwritingUnreadSlots) {
  ProgramAndArmTheSignal();
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {6 * kBlockBytes, kBlockBytes, 2, 0, 0}), 0);
  ASSERT_EQ(status(), 0);
  const u8* b = Buffer(kBufferBytes);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {2000, 0}), 0);
  ASSERT_EQ(status(), 0);
  const double full = LastGatePower(b + u32At(8));
  SimDrvAdvance(drv_, 100000000);  // 100 ms into block 1
  const u32 keep = 3 * kBlockBytes + kBlockBytes / 2;
  ASSERT_EQ(Req(ESimCmdCancelReceive, {keep}), 0);
  ASSERT_EQ(status(), 0);
  for (u32 k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(Req(ESimCmdWaitRcv, {2000, k}), 0);
    ASSERT_GE(status(), 0);
    EXPECT_EQ(u32At(8), (k % 2) * kBlockBytes);
    const u32 length = k < 3 ? kBlockBytes : kBlockBytes / 2;
    EXPECT_EQ(u32At(12), length);
    const u8* rows = b + u32At(8);
    // Rows of the block's second half carry the signal (block 3's render would have zeroed
    // block 1's slot from the cut on); the cut block ends at the kept byte.
    double late = 0;
    u32 zeros = 0;
    for (u32 i = kBlockBytes / 2; i < kBlockBytes; ++i) {
      zeros += rows[i] == 0 ? 1 : 0;
      late += static_cast<double>(static_cast<s8>(rows[i])) * static_cast<s8>(rows[i]);
    }
    if (k < 3) {
      EXPECT_LT(zeros, kBlockBytes / 4);
      EXPECT_NEAR(LastGatePower(rows) / full, 1.0, 0.3);
      EXPECT_GT(late, 0.0);
    } else {
      EXPECT_EQ(zeros, kBlockBytes / 2);
    }
  }
  ASSERT_EQ(Req(ESimCmdWaitRcv, {2000, 4}), 0);
  EXPECT_EQ(status(), EQkInvalidArgument) << "no block past the kept end";
}

TEST_F(SimRingTest, OnlySplitCorrelationSnapsWithTwoSlotsMayExceedTheBuffer) {
  Program(300.0);
  Arm(kBufferBytes, 200000);
  // Unsplit, or blocks of which fewer than two fit: refused.
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {3 * kBlockBytes, 0, 2, 0, 0}), 0);
  EXPECT_EQ(status(), EQkInvalidArgument);
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {3 * 9000, 9000, 2, 0, 0}), 0);
  EXPECT_EQ(status(), EQkInvalidArgument);
  // A raw snap never goes round.
  Write(kSimRegControl, 3u << 9);
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {3 * kBlockBytes, kBlockBytes, 2, 0, 0}), 0);
  EXPECT_EQ(status(), EQkInvalidArgument);
}

}  // namespace
