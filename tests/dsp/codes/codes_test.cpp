// C/A codes against IS-GPS-200, and the phasor and window generators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/memory.h"
#include "dsp/codes.h"
#include "support/gps_ca_reference.h"

// Checks each code twice against independent references, its first ten chips as an octal number
// and then all 1023 chips, before requiring cacode_find to deliver the same array.
TEST(DspCodes, CaCodesMatchIsGps200) {
  for (const TGpsCaTableRow& t : kGpsCaTable) {
    const std::vector<int> bits = GpsCaBits(t.prn);
    s16 chips[1023], again[1023];
    ASSERT_EQ(Generate_Cacode1023(t.prn, chips), 1);
    int first = 0;
    // The first chip becomes the highest of ten bits, with +1 read as 1 and -1 as 0: 1100100000 is
    // octal 1440.
    for (int i = 0; i < 10; ++i) first = (first << 1) | (chips[i] > 0 ? 1 : 0);
    EXPECT_EQ(first, t.firstChipsOctal) << "PRN " << t.prn;
    int sum = 0;
    for (int i = 0; i < 1023; ++i) {
      ASSERT_EQ(chips[i], bits[i] ? 1 : -1) << "PRN " << t.prn << " chip " << i;
      sum += chips[i];
    }
    EXPECT_EQ(sum, 1) << "PRN " << t.prn;  // balanced Gold code: one more +1 than -1
    ASSERT_EQ(cacode_find(t.prn, again), 1);
    EXPECT_EQ(0, std::memcmp(chips, again, sizeof chips));
  }
}

// For Gold codes of length 2^10 - 1, the off-peak circular correlation takes just the values -1,
// -65 and 63. At lag 0 each product is 1, which gives 1023.
TEST(DspCodes, AutocorrelationTakesGoldValuesOnly) {
  for (int prn = 1; prn <= 32; ++prn) {
    s16 c[1023];
    Generate_Cacode1023(prn, c);
    for (int lag = 0; lag < 1023; ++lag) {
      int acc = 0;
      for (int i = 0; i < 1023; ++i) acc += c[i] * c[(i + lag) % 1023];
      if (lag == 0) EXPECT_EQ(acc, 1023);
      else EXPECT_TRUE(acc == -1 || acc == -65 || acc == 63) << prn << " lag " << lag << " " << acc;
    }
  }
}

TEST(DspCodes, PhasorRampsFollowTheSineTable) {
  for (int k = 0; k <= 768; ++k)
    ASSERT_EQ(sin_table[k], static_cast<s16>(32766.0 * std::sin(2 * M_PI * k / 1024.0))) << k;
  // Step 0: (32766, 0) everywhere.
  std::vector<TQkComplexS16> out(16);
  generate_exponent(out.data(), -0.5f, 0.0f, 16);  // f = (0 - 0/8) / 16 = 0
  for (auto z : out) {
    EXPECT_EQ(z.I, 32766);
    EXPECT_EQ(z.Q, 0);
  }
  // f = 1/64 cycles per sample: the phase advances by trunc(f * 65534) = 1023 of 65536 units
  // per sample (the ramp runs slightly slow by design), read from the table at 1/1024 turn.
  std::vector<TQkComplexS16> ramp(256);
  generate_exponent(ramp.data(), -0.5f, 4.0f, 256);  // f = 4 / 256
  for (int i = 0; i < 256; ++i) {
    // The modulo wraps the phase at a full turn: sample 255 has 255 * 1023 = 260865, which leaves
    // 64257 units.
    const double ang = 2 * M_PI * ((i * 1023) % 65536) / 65536.0;
    // One table step is 2 pi / 1024 rad, or about 201 at this amplitude; the factor 1.1 leaves
    // some room for rounding.
    EXPECT_NEAR(ramp[i].I, 32766 * std::cos(ang), 32766 * 2 * M_PI / 1024 * 1.1) << i;
    EXPECT_NEAR(ramp[i].Q, 32766 * std::sin(ang), 32766 * 2 * M_PI / 1024 * 1.1) << i;
  }
  // The 1/32 variant returns its step and stays at amplitude 1024.
  std::vector<TQkComplexS16> gen(8);
  const int step = Generate_ExponentGen(gen.data(), 0.5f, 1, 8);
  EXPECT_EQ(step, 0);
  // Integer division makes this 1023. With step 0 the phase does not move, so sample 3 still has
  // the full real part.
  EXPECT_EQ(gen[3].I, 32766 / 32);
}

TEST(DspCodes, PhasorRecursionWindowsAndStartUpTable) {
  // w = exp(j pi/8) in Q14: output k = w^(k+2) in Q6.
  const s32 c = static_cast<s32>(16384 * std::cos(M_PI / 8)), s = static_cast<s32>(16384 * std::sin(M_PI / 8));
  TQkComplexS8 e[6];
  // The six outputs run from 45 to 157.5 degrees in steps of 22.5. The tolerance of 2 covers the
  // truncated Q14 inputs and the rounding of the recursion down to Q6.
  Generate_Exp(c, s, 6, e);
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(e[k].I, 64 * std::cos((k + 2) * M_PI / 8), 2.0) << k;
    EXPECT_NEAR(e[k].Q, 64 * std::sin((k + 2) * M_PI / 8), 2.0) << k;
  }
  s16 win[32];
  load_interpol_win(win);
  // Both ends and both middle entries are checked, so a window that is not mirrored around its
  // centre fails.
  EXPECT_EQ(win[0], 32767);
  EXPECT_EQ(win[15], 15095);
  EXPECT_EQ(win[16], 15095);
  EXPECT_EQ(win[31], 32767);
  TQkComplexS16 v[2] = {{1000, -1000}, {32767, -32768}};
  window_gen(v, win, v, 2);  // in place
  EXPECT_EQ(v[0].I, (1000 * 32767) >> 15);
  // The shift rounds toward minus infinity: +1000 becomes 999 but -1000 stays -1000, so the two
  // parts need not be mirror images.
  EXPECT_EQ(v[0].Q, (-1000 * 32767) >> 15);
  EXPECT_EQ(v[1].Q, (-32768 * 31736) >> 15);

  ASSERT_EQ(SpExponentCreate(), 0);
  ASSERT_NE(exponentTable, nullptr);
  EXPECT_EQ(exponentTableSize, 100u);
  EXPECT_EQ(exponentTable[0], 8192);
  EXPECT_EQ(exponentTable[1], 0);
  // The table is interleaved, so pair 25 starts at index 50; it lies half a turn from pair 0,
  // hence the opposite sign.
  EXPECT_EQ(exponentTable[2 * 25], -8192);
  EXPECT_EQ(SpExponentCreate(), 0);  // reused and refilled
  // One destroy is enough after two creates, as there is no use count, and a further destroy
  // without a table also returns 0.
  EXPECT_EQ(SpExponentDestroy(), 0);
  EXPECT_EQ(exponentTable, nullptr);
  EXPECT_EQ(SpExponentDestroy(), 0);
}

// Constant chips make the interpolated value independent of position, so only scaling and rounding
// are tested here.
TEST(DspCodes, ResamplingAndQuantisation) {
  s16 chips[1023];
  for (auto& x : chips) x = 1;
  s16 out[8];
  ASSERT_EQ(Interpolate1023_to_1024_1_4Range(chips, 8, 0, out), 1);
  for (s16 v : out) EXPECT_EQ(v, 16);  // 16386 >> 10
  for (auto& x : chips) x = -1;
  ASSERT_EQ(Interpolate1023_to_1024_1_4Range(chips, 8, 3, out), 1);
  // -16386 / 1024 is just below -16 and the shift floors it to -17, unlike the 16 of the positive
  // case.
  for (s16 v : out) EXPECT_EQ(v, -17);
  s32 iq[2][2] = {{127, -127}, {5, 0}};
  s8 q[2][2];
  // A peak of 127 already fits into 8 bits, so the shift is 0 and the values pass unchanged.
  EXPECT_EQ(Quantize_8bit(iq, q, 2), 0);
  EXPECT_EQ(q[0][1], -127);
  s32 big[1][2] = {{1016, -1016}};  // 1016 / 127 = 8: shift (int)(3 + 0.9) = 3
  EXPECT_EQ(Quantize_8bit(big, q, 1), 3);
  EXPECT_EQ(q[0][0], 127);
  // With a zero peak there is no magnitude to derive a shift from; the result must still be 0.
  s32 zero[1][2] = {{0, 0}};
  EXPECT_EQ(Quantize_8bit(zero, q, 1), 0);
  // The result lies in 0..9 even for a negative input, where the % operator would give -3.
  EXPECT_EQ(Modulu(-3, 10), 7);
  EXPECT_EQ(Modulu(23, 10), 3);
}
