// Compression-model kernels: stream order of the raw bits, folds, products and correlations
// against plain complex arithmetic.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/correlation_kernels.h"

namespace {

TEST(DspCorrelation, RawStreamOrderTakesEachHalfwordsSecondByteFirst) {
  // Only bit 8 set: the first bit of the stream (byte 1, bit 0).
  const u32 word[2] = {1u << 8, 0};
  s16 out[64];
  Unpack_nByte_1bit_To_16bit(word, out, 16, 5);
  EXPECT_EQ(out[0], -32);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(out[i], 32) << i;
  // Stream positions of the four bytes: 1, 0, 3, 2; the 0/1 variant writes the bits.
  const u32 bytes[2] = {0x04030201u, 0x80000000u};
  s16 bits[64];
  Unpack_nByte_1bit_To_16bitU(bytes, bits, 32, 5);
  EXPECT_EQ(bits[1], 1);      // byte 1 = 0x02: bit 1
  EXPECT_EQ(bits[8], 1);      // byte 0 = 0x01: bit 0
  EXPECT_EQ(bits[16 + 2], 1); // byte 3 = 0x04: bit 2
  EXPECT_EQ(bits[24], 1);     // byte 2 = 0x03: bits 0, 1
  EXPECT_EQ(bits[25], 1);
  EXPECT_EQ(bits[32 + 23], 1);  // second word: byte 3 (0x80), third in order, bit 7
  int ones = 0;
  for (s16 b : bits) ones += b;
  EXPECT_EQ(ones, 6);
  // The fixed +-32 halfword unpacker reads the same order over 256 halfwords.
  std::vector<u16> in(256, 0);
  in[0] = 0x0100;  // bit 8 of halfword 0: the first value
  in[255] = 0x0080;  // bit 7 of the last halfword: its last value
  std::vector<s16> vals(4096);
  Unpack1Bit_asm(in.data(), vals.data());
  EXPECT_EQ(vals[0], -32);
  EXPECT_EQ(vals[1], 32);
  EXPECT_EQ(vals[4095], -32);
  EXPECT_EQ(vals[4094], 32);
}

TEST(DspCorrelation, FoldRotatesTheSecondMillisecond) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(-8000, 8000);
  std::vector<TQkComplexS16> x(2048);
  for (auto& z : x) z = {static_cast<s16>(d(rng)), static_cast<s16>(d(rng))};
  // Q8 phasors: 1, j, and exp(j 0.6) rounded; the packed-word variant must agree.
  for (auto [c, s] : {std::pair{256, 0}, std::pair{0, 256}, std::pair{211, 145}}) {
    std::vector<TQkComplexS16> a = x, b = x;
    const s32 p[2] = {c, s};
    sum_2msec_into_1msec(a.data(), p);
    sum_2msec_into_1msec2(b.data(), static_cast<u16>(c) | static_cast<u32>(static_cast<u16>(s)) << 16);
    for (int k = 0; k < 1024; ++k) {
      const std::complex<double> y(x[1024 + k].I, x[1024 + k].Q), w(c / 256.0, s / 256.0);
      const std::complex<double> want = std::complex<double>(x[k].I, x[k].Q) + y * w;
      ASSERT_NEAR(a[k].I, want.real(), 1.0) << k;  // >> 8 rounds toward -inf
      ASSERT_NEAR(a[k].Q, want.imag(), 1.0) << k;
      ASSERT_EQ(a[k].I, b[k].I);
      ASSERT_EQ(a[k].Q, b[k].Q);
      ASSERT_EQ(a[1024 + k].I, x[1024 + k].I);
    }
  }
}

TEST(DspCorrelation, ProductsIntegrationAndQuantiser) {
  std::vector<TQkComplexS16> x(1024);
  std::vector<s16> code(1024, 1);
  std::vector<u16> codeBits(128, 0xFF);
  s64 si = 0, sq = 0;
  for (int k = 0; k < 1024; ++k) {
    x[k] = {static_cast<s16>(k * 7 - 3000), static_cast<s16>(1000 - k)};
    si += x[k].I;
    sq += x[k].Q;
  }
  s32 out[2];
  Mult_and_Integrate(0, code.data(), out, x.data());  // all +1: the sums of the parts
  EXPECT_EQ(out[0], si);
  EXPECT_EQ(out[1], sq);
  // Alternate -1 / +1 against the bit form (1 adds, 0 subtracts; parts taken unsigned).
  s64 ai = 0, aq = 0, ui = 0, uq = 0;
  for (int k = 0; k < 1024; ++k) {
    const int c = k % 3 == 0 ? -1 : 1;
    code[k] = static_cast<s16>(c);
    if (c < 0) codeBits[k / 8] = static_cast<u16>(codeBits[k / 8] & ~(1u << (k % 8)));
    ai += c * x[k].I;
    aq += c * x[k].Q;
    ui += c * static_cast<u16>(x[k].I);
    uq += c * static_cast<u16>(x[k].Q);
  }
  Mult_and_Integrate(0, code.data(), out, x.data());
  EXPECT_EQ(out[0], ai);
  EXPECT_EQ(out[1], aq);
  Mult_and_Integrate1023(0, codeBits.data(), out, x.data());
  EXPECT_EQ(out[0], ui);
  EXPECT_EQ(out[1], uq);

  // Products keep their low 16 bits: (-32768 + 32767j) * j = -32767 - 32768j.
  const std::vector<TQkComplexS16> v0 = {{100, -200}, {-32768, 32767}, {3, 4}, {-5, 6}};
  const std::vector<TQkComplexS8> w = {{64, 0}, {0, 1}, {-2, 3}, {127, -128}};
  std::vector<TQkComplexS16> v = v0;
  MultVec_S16xS8_n(v.data(), w.data(), 4);
  for (int k = 0; k < 4; ++k) {
    const std::complex<int> full = std::complex<int>(v0[k].I, v0[k].Q) * std::complex<int>(w[k].I, w[k].Q);
    EXPECT_EQ(v[k].I, static_cast<s16>(full.real())) << k;
    EXPECT_EQ(v[k].Q, static_cast<s16>(full.imag())) << k;
  }
  EXPECT_EQ(v[3].I, static_cast<s16>(-5 * 127 + 6 * 128));

  std::vector<TQkComplexS16> q(1024, TQkComplexS16{0, 0});
  q[0] = {-1, 1023};
  q[1] = {1024, -32768};
  q[2] = {32767, -1025};
  quantizeTo4Bit(q.data(), 0);
  EXPECT_EQ(q[0].I, -1);
  EXPECT_EQ(q[0].Q, 0);
  EXPECT_EQ(q[1].I, 1);
  EXPECT_EQ(q[1].Q, -32);
  EXPECT_EQ(q[2].I, 31);
  EXPECT_EQ(q[2].Q, -2);
}

// Grouped correlation against a plain complex correlation: with small parts the lanes hold
// 0x80 + sum, so each group gives v = -(sum of code * x) times its phasor.
TEST(DspCorrelation, GroupedCorrelationMatchesPlainComplexSums) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> part(-3, 3), bit(0, 1), ph(-2000, 2000);
  std::vector<u16> x(1024);
  std::vector<std::complex<s64>> z(1024);
  for (int k = 0; k < 1024; ++k) {
    const int i = part(rng), q = part(rng);
    z[k] = {i, q};
    x[k] = static_cast<u16>(q * 256 + i);
  }
  std::vector<u32> code(64);
  std::vector<int> sign(1024);
  for (int k = 0; k < 1024; ++k) {
    sign[k] = bit(rng) ? 1 : -1;
    if (sign[k] > 0) code[k / 16] |= 1u << (k % 16);
  }
  for (int groups : {32, 64}) {
    std::vector<s16> phasors(2 * groups);
    for (auto& p : phasors) p = static_cast<s16>(ph(rng));
    s64 re = 0, im = 0;
    const int size = 1024 / groups, shift = groups == 32 ? 2 : 1;
    for (int g = 0; g < groups; ++g) {
      std::complex<s64> sum = 0;
      for (int k = g * size; k < (g + 1) * size; ++k) sum += z[k] * static_cast<s64>(sign[k]);
      const std::complex<s64> v = -sum * std::complex<s64>(phasors[2 * g], phasors[2 * g + 1]);
      re += v.real() >> shift;
      im += v.imag() >> shift;
    }
    s32 out[2] = {0, 0};
    if (groups == 32)
      Mult_and_IntegrateGroups32(x.data(), code.data(), out, reinterpret_cast<const s16(*)[2]>(phasors.data()));
    else
      Mult_and_IntegrateGroups16(x.data(), code.data(), out, reinterpret_cast<const s16(*)[2]>(phasors.data()));
    EXPECT_EQ(out[0], im) << groups;
    EXPECT_EQ(out[1], re) << groups;
  }
  // The correction half is added after its 16 samples: +1 in the Q lane (256) of every word
  // of an all-zero input gives v = (0, -1) per group (-2 for the two words of a 32-group).
  std::vector<u16> zero(1024, 0);
  std::vector<u32> corr(64, 0x0100'0000u);
  std::vector<s16> unit(64 * 2, 0);
  for (int g = 0; g < 64; ++g) unit[2 * g] = 4;  // cos 4, sin 0
  s32 out[2];
  Mult_and_IntegrateGroups16(zero.data(), corr.data(), out, reinterpret_cast<const s16(*)[2]>(unit.data()));
  EXPECT_EQ(out[0], 64 * ((-1 * 4) >> 1));
  EXPECT_EQ(out[1], 0);
  Mult_and_IntegrateGroups32(zero.data(), corr.data(), out, reinterpret_cast<const s16(*)[2]>(unit.data()));
  EXPECT_EQ(out[0], 32 * ((-2 * 4) >> 2));
}

TEST(DspCorrelation, TableFoldAndCodePacking) {
  // Five milliseconds of raw bits: sample 0's I bits are 1,0,1,1,0 (index 22), its Q bits
  // 0,0,0,0,1 (index 1); every other sample has index 0 for both parts.
  std::vector<u8> raw(5 * 256, 0);
  const int iBits[5] = {1, 0, 1, 1, 0}, qBits[5] = {0, 0, 0, 0, 1};
  for (int m = 0; m < 5; ++m) raw[256 * m + 1] = static_cast<u8>(iBits[m] | qBits[m] << 1);  // stream byte 0
  std::vector<u32> table(32);
  for (int i = 0; i < 32; ++i) table[i] = static_cast<u32>(i * 16) | static_cast<u32>(i * 8) << 16;
  std::vector<s8> out(2048, 99);
  unpackSum_Nmsec_into_1msec_by_Table(raw.data(), table.data(), out.data());
  // Low half of entry 22 (352) plus high half of entry 1 (8): 360 = 0x0168.
  EXPECT_EQ(out[0], static_cast<s8>(0x68) >> 3);
  EXPECT_EQ(out[1], 0x01 >> 3);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[2047], 0);

  std::vector<s32> words(512, 0);
  words[0] = 4097;                                      // bit 0
  words[1] = 4096;                                      // nothing: not above 4096
  words[2] = -1;                                        // low 0xFFFF and high negative: bits 4, 5
  words[7] = static_cast<s32>(0x8000'0000u);            // high negative only: bit 15
  words[8] = 5000;                                      // next halfword, bit 0
  std::vector<u16> packed(64, 0xFFFF);
  pack_Cacode(words.data(), packed.data());
  EXPECT_EQ(packed[0], 0x8031);
  EXPECT_EQ(packed[1], 0x0001);
  EXPECT_EQ(packed[63], 0);
}

}  // namespace
