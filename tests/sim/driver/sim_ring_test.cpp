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
  Program(300.0);
  const u64 start = Arm(kBufferBytes, 200000);
  signal_.t0 = static_cast<double>(start);
  signal_.codePhase = 300.0;
  signal_.dopplerHz = 1500.0;
  signal_.amplitude = 0.5;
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
