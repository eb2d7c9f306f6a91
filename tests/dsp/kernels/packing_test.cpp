// Sample formats: raw 1-bit and 2-bit rows, the corner turns, the 4-bit matrix and range gates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "dsp/packing.h"

namespace {

using Vec = std::vector<TQkComplexS16>;

struct RawRowCase {
  const char* name;
  int bits;               // 1 or 2
  std::vector<u8> bytes;  // one raw row (2 * count bytes)
  Vec want;               // leading samples expected
};

class RawRow : public ::testing::TestWithParam<RawRowCase> {};

TEST_P(RawRow, Unpacks) {
  const RawRowCase& c = GetParam();
  const int count = static_cast<int>(c.bytes.size()) / 2;
  // Row 1 of a two-row matrix: row 0 is filled with a different pattern that must not leak in.
  std::vector<u8> matrix(c.bytes.size(), 0x5A);
  matrix.insert(matrix.end(), c.bytes.begin(), c.bytes.end());
  const int samples = (c.bits == 1 ? 8 : 4) * count;
  Vec out(samples + 1, TQkComplexS16{7, 7});
  if (c.bits == 1) unpack_rows_1BitIII(matrix.data(), out.data(), 1, count);
  else unpack_rows_2BitIII(matrix.data(), out.data(), 1, count);
  for (int k = 0; k < samples; ++k) {
    const TQkComplexS16 w = c.want[std::min<size_t>(k, c.want.size() - 1)];
    ASSERT_EQ(out[k].I, w.I) << c.name << " sample " << k;
    ASSERT_EQ(out[k].Q, w.Q) << c.name << " sample " << k;
  }
  EXPECT_EQ(out[samples].I, 7);  // nothing past 8*count (4*count) samples
}

// The last expected sample repeats to the end of the row.
INSTANTIATE_TEST_SUITE_P(
    DspPacking, RawRow,
    ::testing::Values(RawRowCase{"zeros1", 1, std::vector<u8>(8, 0x00), {{16384, 16384}}},
                      RawRowCase{"ones1", 1, std::vector<u8>(8, 0xFF), {{-16384, -16384}}},
                      // bit 0 = I of sample 0, bit 1 = Q, LSB first: 0b10'01'00'10.
                      RawRowCase{"mixed1", 1, {0x92, 0, 0, 0},
                                 {{16384, -16384}, {16384, 16384}, {-16384, 16384}, {16384, -16384},
                                  {16384, 16384}}},
                      // 0x1B: bits 0..7 = 1,1,0,1,1,0,0,0.
                      RawRowCase{"byte1B", 2, {0x1B, 0x00, 0x00, 0x00},
                                 {{-24576, -8192}, {8192, 24576}, {24576, 24576}}},
                      RawRowCase{"levels2", 2, {0x00, 0x55, 0xAA, 0xFF},
                                 {{24576, 24576}, {24576, 24576}, {8192, 8192}, {8192, 8192},
                                  {-8192, -8192}, {-8192, -8192}, {-24576, -24576}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Raw snap written the way the chip does it: milliseconds of 1024 samples one after another,
// each 16-bit word holding consecutive samples with its high byte first in time.
// Returns the halfwords; sample (ms, t) values are in `truth` as +-1 per part (1-bit) or the
// 2-bit codes u (value (3 - 2u) * 8192).
std::vector<u16> RawSnap(int bits, int ms, std::vector<std::array<int, 2>>& truth, std::mt19937& rng) {
  const int perWord = 16 / (2 * bits), words = 1024 / perWord;
  std::uniform_int_distribution<int> code(0, (1 << bits) - 1);
  truth.assign(static_cast<size_t>(ms) * 1024, {0, 0});
  std::vector<u16> raw(static_cast<size_t>(ms) * words, 0);
  for (int m = 0; m < ms; ++m)
    for (int t = 0; t < 1024; ++t) {
      const int i = code(rng), q = code(rng);
      truth[m * 1024 + t] = {i, q};
      const int inWord = t % perWord, half = perWord / 2;
      // high byte first in time: time slots 0..half-1 take fields half..perWord-1.
      const int field = inWord < half ? inWord + half : inWord - half;
      raw[m * words + t / perWord] |= static_cast<u16>((i | (q << bits)) << (2 * bits * field));
    }
  return raw;
}

TEST(DspPacking, CornerTurnsGiveEachSamplePositionOverAllMilliseconds) {
  std::mt19937 rng(3);
  for (int bits : {1, 2}) {
    const int ms = 16, perWord = 16 / (2 * bits), words = 1024 / perWord;
    std::vector<std::array<int, 2>> truth;
    const std::vector<u16> raw = RawSnap(bits, ms, truth, rng);
    // One reshaped area of 2*ms bytes per word position, then one unpacked row per position:
    // perWord runs of ms samples, run j holding time perWord*w + j of every millisecond.
    std::vector<u16> area(static_cast<size_t>(words) * ms, 0);
    for (int w = 0; w < words; ++w) {
      const u16* next = bits == 1 ? ReshapeMtrixUtilI(raw.data() + w, area.data() + w * ms, ms, words)
                                  : ReshapeMtrixUtilI_2bit(raw.data() + w, area.data() + w * ms, ms, words);
      EXPECT_EQ(next, raw.data() + w + ms * words);
    }
    Vec row(static_cast<size_t>(perWord) * ms);
    for (int w = 0; w < words; ++w) {
      if (bits == 1) unpack_rows_1BitIII(reinterpret_cast<const u8*>(area.data()), row.data(), w, ms);
      else unpack_rows_2BitIII(reinterpret_cast<const u8*>(area.data()), row.data(), w, ms);
      for (int j = 0; j < perWord; ++j)
        for (int m = 0; m < ms; ++m) {
          const auto [i, q] = truth[m * 1024 + perWord * w + j];
          const auto level = [bits](int u) { return bits == 1 ? (u ? -16384 : 16384) : (3 - 2 * u) * 8192; };
          ASSERT_EQ(row[j * ms + m].I, level(i)) << bits << "-bit w " << w << " j " << j << " ms " << m;
          ASSERT_EQ(row[j * ms + m].Q, level(q)) << bits << "-bit w " << w << " j " << j << " ms " << m;
        }
    }
  }
}

struct PackCase {
  s16 i, q;
  int shift;
  int nibbleI, nibbleQ;  // -8..7
};
class Pack4 : public ::testing::TestWithParam<PackCase> {};

TEST_P(Pack4, EveryPackerAgrees) {
  const PackCase c = GetParam();
  const int bias = c.shift > 0 ? 1 << (c.shift - 1) : 0;
  const u8 want = static_cast<u8>((c.nibbleI & 15) | ((c.nibbleQ & 15) << 4));
  Vec in(1024, TQkComplexS16{c.i, c.q});
  std::vector<u8> matrix(3 * 1024, 0xEE);
  // The live packer fills row 2 only.
  EXPECT_EQ(SIMD_PackCol16(in.data(), matrix.data(), 2, c.shift), in.data() + 1024);
  EXPECT_EQ(matrix[2 * 1024 - 1], 0xEE);
  EXPECT_EQ(matrix[2 * 1024], want) << c.i << "," << c.q << " >> " << c.shift;
  EXPECT_EQ(matrix[3 * 1024 - 1], want);
  // Sample k to row k, and sample k into byte 8k + column of the 8-byte groups.
  std::vector<u8> rows(4 * 1024, 0);
  PackRow16bit_To_4bitUtil(in.data(), rows.data(), bias, c.shift, 1, 3);
  EXPECT_EQ(rows[0], 0);
  EXPECT_EQ(rows[1024], want);
  EXPECT_EQ(rows[2048], want);
  EXPECT_EQ(rows[3072], 0);
  std::vector<u8> groups(8 * 8, 0);
  PackRow16bit_To_4bitUtilIIT(in.data(), groups.data(), bias, c.shift, 4, 8, 3);
  EXPECT_EQ(groups[8 * 4 + 3], want);
  EXPECT_EQ(groups[8 * 7 + 3], want);
  EXPECT_EQ(groups[8 * 3 + 3], 0);
  EXPECT_EQ(groups[8 * 4 + 2], 0);
}

INSTANTIATE_TEST_SUITE_P(DspPacking, Pack4,
                         ::testing::Values(PackCase{1000, -1000, 6, 7, -8},  // 1032 >> 6 = 16, -968 >> 6 = -16
                                           PackCase{0, 0, 6, 0, 0},
                                           PackCase{95, -95, 6, 1, -1},   // 127 >> 6, -63 >> 6
                                           PackCase{96, -97, 6, 2, -2},   // 128 >> 6, -65 >> 6
                                           PackCase{-5, 3, 0, -5, 3},     // no bias at shift 0
                                           PackCase{32767, -32768, 12, 7, -8}));

TEST(DspPacking, NibblesUnpackSignExtendedAndShifted) {
  std::vector<u8> matrix(2 * 1024);
  for (int i = 0; i < 1024; ++i) matrix[1024 + i] = static_cast<u8>(i);  // row 1: I = i & 15, Q = i >> 4 & 15
  const auto nib = [](int v) { return v >= 8 ? v - 16 : v; };
  Vec out(1024), cfix(1024), simd(1024);
  UnpackCol4To16(matrix.data(), out.data(), 1, 3);
  UnpackCol4To16_CFixA(matrix.data(), cfix.data(), 1, 3);
  SIMD_UnpackCol4To16_neon_asm(matrix.data(), simd.data(), 1);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(out[i].I, nib(i & 15) * 8) << i;
    ASSERT_EQ(out[i].Q, nib((i >> 4) & 15) * 8) << i;
    ASSERT_EQ(cfix[i].I, out[i].I);
    ASSERT_EQ(cfix[i].Q, out[i].Q);
    ASSERT_EQ(simd[i].I, nib(i & 15) * 2048) << i;
    ASSERT_EQ(simd[i].Q, nib((i >> 4) & 15) * 2048) << i;
  }
  // -8 << 13 keeps its low 16 bits: -65536 -> 0.
  UnpackCol4To16(matrix.data(), out.data(), 1, 13);
  EXPECT_EQ(out[8].I, 0);
  EXPECT_EQ(out[7].I, static_cast<s16>(7 << 13));
}

class Rotation : public ::testing::TestWithParam<int> {};

TEST_P(Rotation, MatchesStdRotateAndStaysInsideTheOutput) {
  const int m = GetParam();
  std::mt19937 rng(static_cast<unsigned>(m + 5000));
  std::vector<u8> matrix(3 * 1024);
  for (auto& b : matrix) b = static_cast<u8>(rng());
  Vec plain(1024);
  SIMD_UnpackCol4To16_neon_asm(matrix.data(), plain.data(), 2);
  // out[t] = u[(t - m) mod 1024]: a right rotation by m.
  Vec want = plain;
  const int r = ((m % 1024) + 1024) % 1024;
  std::rotate(want.begin(), want.end() - r, want.end());
  // Guard samples on both sides of the 1024 outputs must stay untouched.
  Vec buf(1024 + 2 * 1600, TQkComplexS16{0x1234, 0x1234});
  SIMD_UnpackCol16_neon(matrix.data(), buf.data() + 1600, 2, 0, static_cast<s16>(m));
  for (int t = 0; t < 1024; ++t) {
    ASSERT_EQ(buf[1600 + t].I, want[t].I) << "m " << m << " t " << t;
    ASSERT_EQ(buf[1600 + t].Q, want[t].Q) << "m " << m << " t " << t;
  }
  for (int g = 0; g < 1600; ++g) {
    ASSERT_EQ(buf[g].I, 0x1234) << "m " << m;
    ASSERT_EQ(buf[1600 + 1024 + g].I, 0x1234) << "m " << m;
  }
  if (m == 1) {
    EXPECT_EQ(buf[1600].I, plain[1023].I);
  }
  if (m == -1) {
    EXPECT_EQ(buf[1600 + 1023].I, plain[0].I);
  }
}

INSTANTIATE_TEST_SUITE_P(DspPacking, Rotation, ::testing::Values(0, 1, -1, 1023, -1023, 1500, -1500));

struct GateCase {
  const char* name;
  u32 n, total, threshold;
  int counted;
};
class Gates : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gates, UnpackCountAndPad) {
  const GateCase c = GetParam();
  // Gates 3 bytes apart from row 2 on: gate k = (Q byte, I byte) = (-k, k + 1) for k < 200.
  const int stride = 3, start = 2;
  std::vector<s8> gates(stride * (200 + start));
  for (int k = 0; k < 200; ++k) {
    gates[stride * (start + k)] = static_cast<s8>(-k);
    gates[stride * (start + k) + 1] = static_cast<s8>(k + 1);
  }
  Vec out(200, TQkComplexS16{99, 99});
  const u32 a = c.n | c.total << 8 | c.threshold << 16;
  const u32 b = static_cast<u16>(start) | static_cast<u32>(stride) << 16;
  EXPECT_EQ(UnpackSVWithHysteresisCountUtil(gates.data(), out.data(), a, b), c.counted) << c.name;
  const u32 n = std::min(c.n, 128u), total = std::min(c.total, 128u);
  for (u32 k = 0; k < n; ++k) {
    ASSERT_EQ(out[k].I, static_cast<s8>(k + 1) * 64) << c.name << " " << k;
    ASSERT_EQ(out[k].Q, static_cast<s8>(-static_cast<int>(k)) * 64) << c.name << " " << k;
  }
  for (u32 k = n; k < total; ++k) ASSERT_EQ(out[k].I | out[k].Q, 0) << c.name << " " << k;
  for (u32 k = std::max(n, total); k < 200; ++k) ASSERT_EQ(out[k].I, 99) << c.name << " " << k;
}

INSTANTIATE_TEST_SUITE_P(
    DspPacking, Gates,
    ::testing::Values(GateCase{"padded", 4, 10, 2, 2},        // gates 2, 3 have |I| > 2
                      GateCase{"noPad", 6, 6, 0, 6},          // n = total writes no zeros
                      GateCase{"threshold255", 20, 32, 255, 0},
                      GateCase{"qCounts", 3, 3, 1, 2},        // gate 1 (I 2), gate 2 (I 3, Q -2)
                      // 8-bit counts past 128 are clamped to the 128 samples out can hold;
                      // gate 127 has the I byte -128, whose magnitude 128 exceeds 127.
                      GateCase{"clamped", 200, 250, 127, 1}, GateCase{"clampTotal", 100, 200, 126, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(DspPacking, OlderFormsKeepTheirMechanics) {
  // 1-bit scatter: sample j of halfword r (r = 0..3, `stride` apart) to out[j * len + r].
  const u16 words[8] = {0x0001, 0, 0x0002, 0, 0x8000, 0, 0xFFFF, 0};
  Vec rows(8 * 5, TQkComplexS16{1, 1});
  unpack_rows_1BitU(words, rows.data(), 2, 5);
  EXPECT_EQ(rows[0].I, -16384);       // halfword 0 sample 0 I bit
  EXPECT_EQ(rows[0].Q, 16384);
  EXPECT_EQ(rows[1].Q, -16384);       // halfword 1 (words[2]) sample 0 Q bit
  EXPECT_EQ(rows[7 * 5 + 2].Q, -16384);  // halfword 2 (words[4]) sample 7 Q bit
  EXPECT_EQ(rows[7 * 5 + 2].I, 16384);
  EXPECT_EQ(rows[4 * 5 + 3].I, -16384);  // halfword 3 all ones
  EXPECT_EQ(rows[4].I, 1);              // column 4 of each row untouched

  // Expanding corner turn: field k of in[i * S] to halfword i of plane k.
  const u16 raw[4] = {0x0009, 0, 0x8000, 0};  // field 0 = 01 (I), field 1 = 10 (Q); field 7 = 10
  u16 planes[8 * 2];
  EXPECT_EQ(ReshapeMtrixUtil(raw, planes, 2, 2), raw + 4);
  EXPECT_EQ(planes[0], 0x0001);
  EXPECT_EQ(planes[2], 0x0100);
  EXPECT_EQ(planes[7 * 2 + 1], 0x0100);

  // Eight vectors into two words per sample, one byte per vector.
  Vec eight(8 * 1024, TQkComplexS16{0, 0});
  for (int v = 0; v < 8; ++v) eight[1024 * v + 3] = {static_cast<s16>(v - 4), static_cast<s16>(3 - v)};
  std::vector<u32> words32(1024 * 4 + 2, 0xDEADBEEF);
  PackRow16bit_To_4bitUtilII(eight.data(), words32.data(), 0, 0, 3, 4);
  u32 want[2] = {0, 0};
  for (int v = 0; v < 8; ++v)
    want[v / 4] |= static_cast<u32>(((v - 4) & 15) | (((3 - v) & 15) << 4)) << (8 * (v % 4));
  EXPECT_EQ(words32[1024 * 3], want[0]);
  EXPECT_EQ(words32[1024 * 3 + 1], want[1]);
  EXPECT_EQ(words32[1024 * 3 + 2], 0xDEADBEEFu);
  EXPECT_EQ(Pack16bit_to_4bit_routine({1000, -1000}, 32, 6), 0x87);

  // Groups of four from first to end, one byte per 1024-byte row.
  Vec in(8, TQkComplexS16{16, -16});
  std::vector<u8> m(8 * 1024, 0);
  PackRow16bit_To_4bitUtilAsm(in.data(), m.data(), 2, 2, 4, 8);
  EXPECT_EQ(m[1024 * 3], 0);
  EXPECT_EQ(m[1024 * 4], 0xC4);  // (16 + 2) >> 2 = 4, (-16 + 2) >> 2 = -4
  EXPECT_EQ(m[1024 * 7], 0xC4);

  // Four rows into one word per row; elements from their own start into rows.
  std::vector<u8> four(4 * 1024), packed(3 * 1024, 0);
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 3; ++i) four[1024 * r + i] = static_cast<u8>(16 * r + i);
  pack_rows_4bitsPartialU(four.data(), packed.data(), 3);
  EXPECT_EQ(packed[1024 * 2 + 0], 2);
  EXPECT_EQ(packed[1024 * 2 + 3], 48 + 2);
  const u8 elems[4][8] = {{1}, {2}, {3}, {4}};
  std::vector<u8> expanded(4 * 1024, 0);
  PackRow16bitExpandUtilAsm(elems, expanded.data(), 2, 1, 3);
  EXPECT_EQ(expanded[1024], 3);
  EXPECT_EQ(expanded[2048], 4);
  EXPECT_EQ(expanded[0], 0);
}

TEST(DspPacking, OlderGateUnpackerCountsSignedBytesAndReportsInTheBuffer) {
  // Gates 2 bytes apart from row 0: (Q, I) = (-20, 5), (3, 30), (0, -3).
  std::vector<s8> gates = {-20, 5, 3, 30, 0, -3};
  Vec out(4, TQkComplexS16{9, 9});
  const u32 a = 3u | 4u << 8 | 10u << 16, b = 2u << 16;
  s8* back = UnpackSVWithHysteresisCountUtilasmOLD(gates.data(), out.data(), a, b);
  EXPECT_EQ(back, gates.data());
  EXPECT_EQ(gates[0] | gates[1] << 8, 2);  // -20 below -10 and 30 above 10 count; -3 does not
  EXPECT_EQ(out[0].I, 5 * 64);
  EXPECT_EQ(out[0].Q, -20 * 64);
  EXPECT_EQ(out[3].I | out[3].Q, 0);
}

}  // namespace
