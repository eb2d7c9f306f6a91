// Snap content of the simulated chip against a signal of known PRN, code phase and Doppler:
// raw 2-bit samples decoded with the raw packing layout, on-chip correlation gates, and the
// RF front end's serial line.
#include <malloc.h>

#include <algorithm>
#include <complex>
#include <cstdlib>

#include "support/gps_ca_reference.h"
#include "sim/driver/sim_capture.h"
#include "sim_driver_fixture.h"

namespace {

using cd = std::complex<double>;

// Raw 2-bit layout: little-endian halfwords, the earlier samples in the high byte; in a byte
// sample k at bits 4k..4k+3, per component lower bit magnitude, upper bit sign:
// 00 +3, 01 +1, 10 -1, 11 -3.
std::vector<cd> Unpack2Bit(const u8* b, u32 samples) {
  static constexpr double kLevel[4] = {3.0, 1.0, -1.0, -3.0};
  std::vector<cd> out(samples);
  for (u32 s = 0; s < samples; ++s) {
    // Byte n of the time order lies at address n ^ 1 (the high byte of its halfword first).
    const u32 nib = b[(s / 2) ^ 1] >> (4 * (s % 2)) & 15;
    out[s] = cd(kLevel[nib & 3], kLevel[nib >> 2]);
  }
  return out;
}

double Correlate(const std::vector<cd>& x, const std::vector<int>& code, u32 spm, double phase,
                 double hz) {
  cd acc = 0.0;
  for (u32 k = 0; k < x.size(); ++k) {
    long chip = static_cast<long>(std::floor(k * 1023.0 / spm - phase)) % 1023;
    if (chip < 0) chip += 1023;
    const double ph = -2.0 * std::numbers::pi * hz * k / (spm * 1000.0);
    acc += x[k] * (code[chip] ? -1.0 : 1.0) * cd(std::cos(ph), std::sin(ph));
  }
  return std::norm(acc);
}

TEST(SimCapture, PackingsFollowTheRawLayout) {
  const float iq[8] = {0.2f, -0.2f, -1.5f, 1.5f, 0.9f, 0.1f, -0.1f, -0.9f};
  u8 two[2] = {};
  SimCapturePack(iq, 4, 2, 0.7071f, 0, two);
  // Samples 0 and 1 in the high byte: sample 0 I +1 (01), Q -1 (10) -> 0b1001; sample 1
  // I -3 (11), Q +3 (00) -> 0b0011.
  EXPECT_EQ(two[1], 0x39);
  // Sample 2: I +3 (00), Q +1 (01) -> 0b0100; sample 3: I -1 (10), Q -3 (11) -> 0b1110.
  EXPECT_EQ(two[0], 0xE4);
  u8 one[2] = {};
  SimCapturePack(iq, 4, 1, 0.0f, 0, one);
  // I bit 2k, Q bit 2k+1, 1 for negative: 10, 01, 00, 11 from sample 0 up, in the high byte.
  EXPECT_EQ(one[1], 0b11000110);
  EXPECT_EQ(one[0], 0);
}

TEST(SimCapture, GoldRegisterFollowsTheProgrammingRule) {
  // The rule: G1 window at (1023 - e) mod 1023, G2 window at (1023 - delay - e) mod 1023,
  // first chip most significant; half-chip flag when e - c = 0.5.
  const std::vector<int> g1 = GpsCaRegister({3, 10});
  const std::vector<int> g2 = GpsCaRegister({2, 3, 6, 8, 9, 10});
  TSimGoldTables t;
  SimGoldTablesBuild(&t);
  struct Case {
    int prn;
    double phase;
  };
  for (const Case c : {Case{1, 0.0}, Case{7, 100.5}, Case{32, 1022.0}, Case{19, 100.49}}) {
    const int e = static_cast<int>(std::floor(c.phase + 0.5));
    const int delay = kGpsCaTable[c.prn - 1].g2Delay;
    u32 w1 = 0, w2 = 0;
    for (int k = 0; k < 10; ++k) {
      w1 = w1 << 1 | g1[((1023 - e) % 1023 + k) % 1023];
      w2 = w2 << 1 | g2[((1023 - delay - e + 2046) % 1023 + k) % 1023];
    }
    const u32 reg = w1 << 10 | w2 | (e - c.phase == 0.5 ? 1u << 20 : 0u);
    EXPECT_EQ(SimGoldEncode(&t, c.prn, c.phase), reg) << c.prn;
    int prn = 0;
    double phase = -1.0;
    ASSERT_EQ(SimGoldDecode(&t, reg, &prn, &phase), 0);
    EXPECT_EQ(prn, c.prn);
    EXPECT_DOUBLE_EQ(phase, e - (reg >> 20 ? 0.5 : 0.0));
  }
  int prn = 0;
  double phase = 0.0;
  EXPECT_LT(SimGoldDecode(&t, 0, &prn, &phase), 0) << "a zero register names no PRN";
}

TEST_F(SimDriverTest, Raw2BitSnapDecodesToTheSignalsCodePhaseAndDoppler) {
  EnableCounter();
  Write(kSimRegControl, 3u << 9);  // 2048 samples per ms, 2 bits
  Write(kSimRegNcoStep, SimDrvMainNcoStep(drv_, 0.0));
  const u64 start = Arm(16384, 200000);
  signal_.t0 = static_cast<double>(start);
  signal_.codePhase = 300.5;
  signal_.dopplerHz = 1250.0;
  signal_.amplitude = 0.5;
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {16384, 0, 2, 0, 0}), 0);
  ASSERT_EQ(status(), 0);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
  ASSERT_EQ(status(), 0);
  const std::vector<cd> x = Unpack2Bit(Buffer(16384), 4096);  // the first 2 ms
  const std::vector<int> code = GpsCaBits(7);
  int best = -1;
  double bestPower = 0.0;
  for (int n = 0; n < 2046; ++n) {
    const double p = Correlate(x, code, 2048, n * 0.5, 1250.0);
    if (p > bestPower) {
      bestPower = p;
      best = n;
    }
  }
  EXPECT_EQ(best, 601) << "peak at 300.5 chips";
  double bestHz = 0.0;
  bestPower = 0.0;
  for (double hz = -5000.0; hz <= 5000.0; hz += 250.0) {
    const double p = Correlate(x, code, 2048, 300.5, hz);
    if (p > bestPower) {
      bestPower = p;
      bestHz = hz;
    }
  }
  EXPECT_EQ(bestHz, 1250.0);
  // A programmed drift of 1 ppm moves the carrier by 1575.42 Hz.
  Write(kSimRegNcoStep, SimDrvMainNcoStep(drv_, 1.0));
  Arm(16384, 200000);
  signal_.t0 = static_cast<double>(Latch()) + 200000 - 4;
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {16384, 0, 2, 0, 0}), 0);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
  const std::vector<cd> y = Unpack2Bit(Buffer(16384), 8192);
  const double at = Correlate(y, code, 2048, 300.5, 1250.0 + 1575.42);
  EXPECT_GT(at, 8.0 * Correlate(y, code, 2048, 300.5, 1250.0));
}

// One channel, 7 gates, 1 ms rows, 2046 samples per ms; 20 ms.
class SimCorrelationTest : public SimDriverTest {
 protected:
  std::vector<double> GatePower(int programmedPrn, double programmedPhase) {
    EnableCounter();
    Write(kSimRegControl, kSimControlCorrelation | 2u << 9 | 3u << 27);
    Write(kSimRegControl + 4, kSimControlCounterEnable);  // 1 channel
    TSimGoldTables t;
    SimGoldTablesBuild(&t);
    // The register from the rule (checked against it in GoldRegisterFollowsTheProgrammingRule).
    Write(kSimRegGoldData, SimGoldEncode(&t, programmedPrn, programmedPhase));
    const u32 step = SimDrvChannelNcoStep(1500.0);
    Write(kSimRegNcoData, (step & 0xFF) << 24);
    Write(kSimRegNcoData + kSimRegNcoDataHighOffset, step >> 8);
    Write(kSimRegRangeMigration, 0x7FFF);
    Write(kSimRegNormSat, 0);
    const u64 start = Arm(16384, 200000);
    signal_.t0 = static_cast<double>(start);
    signal_.codePhase = 300.0;
    signal_.dopplerHz = 1500.0;
    signal_.amplitude = 0.5;
    const u32 rows = 20, gates = 7;
    EXPECT_EQ(Req(ESimCmdPrepareReceive, {16384, rows * gates * 2, 2, 0, 0}), 0);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
    EXPECT_EQ(status(), 0);
    const u8* b = Buffer(16384);
    std::vector<double> power(gates, 0.0);
    for (u32 r = 0; r < rows; ++r) {
      for (u32 g = 0; g < gates; ++g) {
        const u8* at = b + r * gates * 2 + (gates - 1 - g) * 2;
        const double q = static_cast<s8>(at[0]), i = static_cast<s8>(at[1]);
        power[g] += i * i + q * q;
        if (programmedPrn == 7 && programmedPhase == 300.0 && g == gates - 1) {
          EXPECT_GT(i, 4.0 * std::fabs(q)) << "carrier wiped in phase: I at the higher byte";
        }
      }
    }
    return power;
  }
};

TEST_F(SimCorrelationTest, RightPrnPeaksAtTheLastGateAndWrongPrnDoesNot) {
  const std::vector<double> right = GatePower(7, 300.0);
  const double peak = right[6];
  for (int g = 0; g < 6; ++g) EXPECT_LT(right[g], peak) << g;
  EXPECT_NEAR(right[5] / peak, 0.25, 0.12) << "half a chip off: half the amplitude";
  for (int g = 0; g < 4; ++g) EXPECT_LT(right[g], 0.05 * peak) << g;
  const std::vector<double> wrong = GatePower(8, 300.0);
  for (int g = 0; g < 7; ++g) EXPECT_LT(wrong[g], 0.05 * peak) << g;
  // The window sits one chip early: the peak moves two gates down.
  const std::vector<double> early = GatePower(7, 301.0);
  EXPECT_GT(early[4], 0.8 * peak);
  EXPECT_LT(early[6], 0.05 * peak);
}

TEST_F(SimCorrelationTest, NormalisationReadBackPicksTheExponentThatFitsAndReportsIt) {
  // Channel 0 programmed with exponent 7, which would saturate the peak; with read-back on
  // the chip picks the largest exponent that keeps the block within 8 bits.
  Write(kSimRegNormSat, 7);
  EnableCounter();
  Write(kSimRegControl + 4, kSimControlCounterEnable | kSimControlNormReadBack);
  Write(kSimRegControl, kSimControlCorrelation | 2u << 9 | 3u << 27);
  TSimGoldTables t;
  SimGoldTablesBuild(&t);
  Write(kSimRegGoldData, SimGoldEncode(&t, 7, 300.0));
  const u32 step = SimDrvChannelNcoStep(1500.0);
  Write(kSimRegNcoData, (step & 0xFF) << 24);
  Write(kSimRegNcoData + kSimRegNcoDataHighOffset, step >> 8);
  Write(kSimRegRangeMigration, 0x7FFF);
  const u64 start = Arm(16384, 200000);
  signal_.t0 = static_cast<double>(start);
  signal_.codePhase = 300.0;
  signal_.dopplerHz = 1500.0;
  signal_.amplitude = 0.5;
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {16384, 20 * 7 * 2, 2, 0, 0}), 0);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
  ASSERT_EQ(status(), 0);
  const u32 e = Read(kSimRegNormSat) & 7;
  EXPECT_LT(e, 7u);
  const u8* b = Buffer(16384);
  int peak = 0;
  for (u32 i = 0; i < 20 * 7 * 2; ++i) peak = std::max(peak, std::abs(static_cast<int>(static_cast<s8>(b[i]))));
  EXPECT_GE(peak, 64) << "the exponent uses the range";
  EXPECT_LE(peak, 127);
  // A wait for a block the snap does not have (past the short 59th) is refused.
  ASSERT_EQ(Req(ESimCmdWaitRcv, {10, (16384 + 279) / 280}), 0);
  EXPECT_EQ(status(), -1);
}

// The heap in use, bytes (glibc's count; the sanitizers' allocator keeps its own).
long long HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

TEST_F(SimCorrelationTest, ABlockLargerThanAnyBeforeKeepsTheHeapFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report the heap in use";
#endif
  // A long run meets its largest correlation block late (a wider search after a stretch
  // without satellites): the chip's memory must not take a step then.
  EnableCounter();
  Write(kSimRegControl, kSimControlCorrelation | 2u << 9 | 3u << 27);
  Write(kSimRegControl + 4, kSimControlCounterEnable);
  TSimGoldTables t;
  SimGoldTablesBuild(&t);
  Write(kSimRegGoldData, SimGoldEncode(&t, 7, 300.0));
  Write(kSimRegRangeMigration, 0x7FFF);
  constexpr u32 kBuffer = 65536, kRow = 7 * 2;
  const auto snap = [&](u32 bytes) {
    Arm(kBuffer, 200000);
    ASSERT_EQ(Req(ESimCmdPrepareReceive, {bytes, 0, 2, 0, 0}), 0);
    ASSERT_EQ(status(), 0);
    ASSERT_EQ(Req(ESimCmdWaitRcv, {100000, 0}), 0);
    ASSERT_EQ(status(), 0);
  };
  snap(20 * kRow);
  const long long small = HeapInUse();
  snap(kBuffer / kRow * kRow);  // the whole buffer in one block
  EXPECT_LE(HeapInUse() - small, 4096) << "the block's scratch grew with it";
}

// Host-GPIO Ormel line as the engine's soft serial writer drives it.
class SimRfTest : public SimDriverTest {
 protected:
  void Set(u32 id, u32 v) { ASSERT_EQ(Req(ESimCmdGpioSet, {id, v}), 0); }
  u32 Get(u32 id) {
    EXPECT_EQ(Req(ESimCmdGpioGet, {id}), 0);
    return u32At(20);
  }
  // Sends one sequence of words; the data line read at each acknowledge clock.
  std::vector<u32> Sequence(std::initializer_list<u8> words) {
    const u32 cs = 513, clk = 898, data = 273, reset = 385;
    Set(data, 1), Set(cs, 1), Set(clk, 1), Set(reset, 1), Set(reset, 0), Set(reset, 1);
    Set(data, 0), Set(clk, 0);
    std::vector<u32> acks;
    for (u8 w : words) {
      for (int bit = 7; bit >= 0; --bit) {
        Set(data, w >> bit & 1), Set(clk, 1), Set(clk, 0);
      }
      Set(clk, 1);
      acks.push_back(Get(data));
      Set(clk, 0);
    }
    Set(clk, 1), Set(data, 1);
    return acks;
  }
};

TEST_F(SimRfTest, DecodesAKnownStreamAndAcknowledges) {
  EXPECT_EQ(Sequence({0x88, 0x0E, 0xA2, 0x40}), (std::vector<u32>{0, 0, 0, 0}));
  TSimDrvFaults f{};
  f.refusedAcks = 1;
  SimDrvFaultsSet(drv_, &f);
  EXPECT_EQ(Sequence({0x88, 0x01}), (std::vector<u32>{1, 0}));
  ASSERT_EQ(SimDrvRfSequenceCount(drv_), 2u);
  u8 bytes[8] = {};
  ASSERT_EQ(SimDrvRfSequence(drv_, 0, bytes, sizeof bytes), 4);
  EXPECT_EQ(bytes[0], 0x88);
  EXPECT_EQ(bytes[1], 0x0E);
  EXPECT_EQ(bytes[2], 0xA2);
  EXPECT_EQ(bytes[3], 0x40);
  ASSERT_EQ(SimDrvRfSequence(drv_, 1, bytes, sizeof bytes), 2);
  EXPECT_EQ(bytes[1], 0x01);
  // THIRD_PARTY bytes through the RF control request.
  ASSERT_EQ(Req(ESimCmdRfWriteControl, {0, 0x5A}), 0);
  ASSERT_EQ(SimDrvRfControlCount(drv_), 1u);
  EXPECT_EQ(SimDrvRfControlByte(drv_, 0), 0x5A);
}

TEST_F(SimRfTest, ChipGpioLineAcknowledgesInTheInterruptRegister) {
  // Chip pins: clk bit 2, data bit 3 of KIO_Cfg.
  auto io = [this](bool clk, bool data) {
    Write(kSimRegIoCfg, (clk ? 4u : 0u) | (data ? 8u : 0u));
  };
  io(true, true);
  io(true, false);
  io(false, false);
  const u8 w = 0x88;
  bool data = false;
  for (int bit = 7; bit >= 0; --bit) {
    data = (w >> bit & 1) != 0;
    io(false, data);
    io(true, data);
    io(false, data);
  }
  io(true, data);
  Write(kSimRegIntClr, 256);
  EXPECT_EQ(Read(kSimRegRawInt) & kSimIntRfAck, kSimIntRfAck);
  io(false, data);
  io(true, data);
  io(true, true);
  ASSERT_EQ(SimDrvRfSequenceCount(drv_), 1u);
  u8 b = 0;
  ASSERT_EQ(SimDrvRfSequence(drv_, 0, &b, 1), 1);
  EXPECT_EQ(b, 0x88);
}

}  // namespace
