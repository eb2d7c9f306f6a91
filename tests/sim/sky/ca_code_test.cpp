// C/A codes of the simulated sky against IS-GPS-200 Table 3-Ia and the Gold-code properties.
#include <gtest/gtest.h>

#include "sim/sky/ca_code.h"

namespace {

// IS-GPS-200 Table 3-Ia, "First 10 Chips C/A" (octal; the first chip is the leftmost bit).
constexpr int kFirstTenOctal[32] = {
    01440, 01620, 01710, 01744, 01133, 01455, 01131, 01454, 01626, 01504, 01642,
    01750, 01764, 01772, 01775, 01776, 01156, 01467, 01633, 01715, 01746, 01763,
    01063, 01706, 01743, 01761, 01770, 01774, 01127, 01453, 01625, 01712};

// Table 3-Ia G2 delays, chips.
constexpr int kG2Delay[32] = {5,   6,   7,   8,   17,  18,  139, 140, 141, 251, 252,
                              254, 255, 256, 257, 258, 469, 470, 471, 472, 473, 474,
                              509, 512, 513, 514, 515, 516, 859, 860, 861, 862};

int CircularCorrelation(const u8* a, const u8* b, int lag) {
  int sum = 0;
  for (int n = 0; n < 1023; ++n) sum += (a[n] == b[(n + lag) % 1023]) ? 1 : -1;
  return sum;
}

TEST(SkyCaCode, FirstTenChipsAndDelaysOfEveryPrn) {
  for (int prn = 1; prn <= 32; ++prn) {
    u8 chips[1023];
    ASSERT_EQ(SkyCaCodeGenerate(prn, chips), 0);
    int first = 0;
    for (int i = 0; i < 10; ++i) first = (first << 1) | chips[i];
    EXPECT_EQ(first, kFirstTenOctal[prn - 1]) << "PRN " << prn;
    EXPECT_EQ(SkyCaCodeG2Delay(prn), kG2Delay[prn - 1]) << "PRN " << prn;
  }
}

TEST(SkyCaCode, G2DelayIsTheShiftBetweenCodes) {
  // Every code is G1 xor G2 delayed by the PRN's delay: the xor of two codes therefore is G2
  // at two delays, and the G1 part cancels. Check that against an independent G2 run.
  u8 g2[1023];
  u8 reg[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int n = 0; n < 1023; ++n) {
    g2[n] = reg[9];
    const u8 f = reg[1] ^ reg[2] ^ reg[5] ^ reg[7] ^ reg[8] ^ reg[9];
    for (int i = 9; i > 0; --i) reg[i] = reg[i - 1];
    reg[0] = f;
  }
  u8 a[1023], b[1023];
  ASSERT_EQ(SkyCaCodeGenerate(1, a), 0);
  ASSERT_EQ(SkyCaCodeGenerate(20, b), 0);
  for (int n = 0; n < 1023; ++n) {
    const u8 expect = g2[(n + 1023 - kG2Delay[0]) % 1023] ^ g2[(n + 1023 - kG2Delay[19]) % 1023];
    ASSERT_EQ(a[n] ^ b[n], expect) << n;
  }
}

TEST(SkyCaCode, BalanceAndCorrelationSidePeaks) {
  for (int prn : {1, 7, 19, 32}) {
    u8 chips[1023];
    ASSERT_EQ(SkyCaCodeGenerate(prn, chips), 0);
    int ones = 0;
    for (u8 c : chips) ones += c;
    EXPECT_EQ(ones, 512) << "PRN " << prn;
    EXPECT_EQ(CircularCorrelation(chips, chips, 0), 1023);
    for (int lag = 1; lag < 1023; ++lag) {
      const int r = CircularCorrelation(chips, chips, lag);
      ASSERT_TRUE(r == -65 || r == -1 || r == 63) << "PRN " << prn << " lag " << lag << ": " << r;
    }
  }
  u8 a[1023], b[1023];
  ASSERT_EQ(SkyCaCodeGenerate(3, a), 0);
  ASSERT_EQ(SkyCaCodeGenerate(24, b), 0);
  for (int lag = 0; lag < 1023; ++lag) {
    const int r = CircularCorrelation(a, b, lag);
    ASSERT_TRUE(r == -65 || r == -1 || r == 63) << "lag " << lag << ": " << r;
  }
}

TEST(SkyCaCode, RejectsUnknownPrns) {
  u8 chips[1023] = {7};
  EXPECT_EQ(SkyCaCodeGenerate(0, chips), -1);
  EXPECT_EQ(SkyCaCodeGenerate(33, chips), -1);
  EXPECT_EQ(chips[0], 7);
  EXPECT_EQ(SkyCaCodeGenerate(1, nullptr), -1);
  EXPECT_EQ(SkyCaCodeG2Delay(0), -1);
}

}  // namespace
