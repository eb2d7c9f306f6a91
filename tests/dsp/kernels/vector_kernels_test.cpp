// Complex vector kernels against plain 64-bit reference arithmetic and their edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/vector_kernels.h"

namespace {

using Vec = std::vector<TQkComplexS16>;

// ---- complex products ------------------------------------------------------------------

enum class Mult { Plain16, SA, Neon, WithShift, WithShiftA };
struct MultCase {
  const char* name;
  Mult kernel;
  int count;      // passed count
  int processed;  // samples the kernel must change
  int shift;
};

// x*y per part as exact 64-bit sums, then the kernel's own reduction: 32-bit wrap (or sat32
// for the imaginary part of the SIMD form), the shift (logical or arithmetic), low 16 bits.
TQkComplexS16 Reference(TQkComplexS16 x, TQkComplexS16 y, Mult k, int shift) {
  const s64 re = s64{x.I} * y.I - s64{x.Q} * y.Q, im = s64{x.I} * y.Q + s64{x.Q} * y.I;
  const auto wrap = [](s64 v) { return static_cast<s32>(static_cast<u32>(static_cast<u64>(v))); };
  s32 r = wrap(re), i = wrap(im);
  if (k == Mult::Neon) {
    i = static_cast<s32>(std::clamp<s64>(im, INT32_MIN, INT32_MAX));
    return {static_cast<s16>(r >> 9), static_cast<s16>(i >> 9)};
  }
  if (k == Mult::Plain16 || k == Mult::SA)
    return {static_cast<s16>(static_cast<u32>(r) >> shift), static_cast<s16>(static_cast<u32>(i) >> shift)};
  return {static_cast<s16>(r >> shift), static_cast<s16>(i >> shift)};
}

class ComplexProduct : public ::testing::TestWithParam<MultCase> {};

TEST_P(ComplexProduct, MatchesReferenceWithWrapAndSaturation) {
  const MultCase c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(c.count * 31 + c.shift));
  std::uniform_int_distribution<int> d(-32768, 32767);
  const int n = std::max(c.count, c.processed) + 4;
  Vec x(n), y(n);
  for (int k = 0; k < n; ++k) {
    x[k] = {static_cast<s16>(d(rng)), static_cast<s16>(d(rng))};
    y[k] = {static_cast<s16>(d(rng)), static_cast<s16>(d(rng))};
  }
  // Full-scale corners: both products -32768 * -32768 (the imaginary sum is 2^31, which
  // saturates in the SIMD form and wraps elsewhere) and a real part of 2^31 - 32768.
  x[0] = {-32768, -32768};
  y[0] = {-32768, -32768};
  x[1] = {-32768, 32767};
  y[1] = {-32768, -32768};
  const Vec x0 = x;
  Vec out(n, TQkComplexS16{0x55, 0x55});
  Vec* result = &x;
  switch (c.kernel) {
    case Mult::Plain16:
      CmplxMult_16Bitx16Bit_result_16Bit(x.data(), y.data(), static_cast<s16>(c.count), &c.shift);
      break;
    case Mult::SA:
      CmplxMult_16Bitx16Bit_result_16BitSA(x.data(), y.data(), out.data(),
                                           static_cast<u32>(c.count) << 8 | static_cast<u32>(c.shift));
      result = &out;
      break;
    case Mult::Neon: EXPECT_EQ(CmplxMult_16Bitx16Bit_result_16Bit_neon(x.data(), y.data(), c.count), 0); break;
    case Mult::WithShift: CmplxMultWithShiftS16(x.data(), y.data(), c.count, c.shift); break;
    case Mult::WithShiftA: CmplxMultWithShiftS16A(x.data(), y.data(), c.count, c.shift); break;
  }
  for (int k = 0; k < n; ++k) {
    const TQkComplexS16 want =
        k < c.processed ? Reference(x0[k], y[k], c.kernel, c.shift) : (result == &out ? out[n - 1] : x0[k]);
    ASSERT_EQ((*result)[k].I, want.I) << c.name << " sample " << k;
    ASSERT_EQ((*result)[k].Q, want.Q) << c.name << " sample " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    DspKernels, ComplexProduct,
    ::testing::Values(MultCase{"plain15", Mult::Plain16, 64, 64, 15}, MultCase{"plain0", Mult::Plain16, 7, 7, 0},
                      MultCase{"plainCount0", Mult::Plain16, 0, 0, 9},
                      MultCase{"plainNegative", Mult::Plain16, -3, 0, 9},
                      MultCase{"sa12", Mult::SA, 33, 33, 12},
                      MultCase{"saAtLeastOne", Mult::SA, 0, 1, 4},
                      MultCase{"neon", Mult::Neon, 64, 64, 9},
                      MultCase{"neonRemainderLeft", Mult::Neon, 6, 4, 9},
                      MultCase{"neonBelowFour", Mult::Neon, 3, 0, 9},
                      MultCase{"shift14", Mult::WithShift, 40, 40, 14},
                      MultCase{"shiftNone", Mult::WithShift, 0, 0, 14},
                      MultCase{"pairsOdd", Mult::WithShiftA, 5, 6, 13},
                      MultCase{"pairsEven", Mult::WithShiftA, 8, 8, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- magnitude accumulation ------------------------------------------------------------

struct AddColCase {
  const char* name;
  TQkComplexS16 sample;
  int shift;
  u16 before;
  u16 after;
};
class AddColAsm : public ::testing::TestWithParam<AddColCase> {};

TEST_P(AddColAsm, AddsTheShiftedMagnitudeWithWrap) {
  const AddColCase c = GetParam();
  // Accumulators 0..2 (an odd count exercises the single tail accumulator); each sample the same.
  std::vector<u16> acc = {c.before, c.before, c.before, 0x7777};
  Vec iq(4, c.sample);
  AddCol_16UtilASM(acc.data(), iq.data(), static_cast<u32>(c.shift), 3u);
  EXPECT_EQ(acc[2], c.after) << c.name;
  EXPECT_EQ(acc[3], 0x7777) << c.name;
  std::vector<u16> odd = {c.before, c.before};
  AddCol_16UtilAsmOddCase(odd.data(), iq.data(), static_cast<u32>(c.shift), 1u | 1u << 16);
  EXPECT_EQ(odd[0], c.before);
  EXPECT_EQ(odd[1], c.after) << c.name;  // the wrap-around search path agrees on one sample
}

INSTANTIATE_TEST_SUITE_P(
    DspKernels, AddColAsm,
    ::testing::Values(AddColCase{"fullScale", {-32768, 0}, 0, 0, 32000},  // 32000, not a shifted value
                      AddColCase{"threeFour", {3, 4}, 0, 0, 5},           // 4 + (9 >> 3)
                      AddColCase{"negatives", {-3, -4}, 0, 10, 15},
                      // The magnitude is divided by 2^shift, never multiplied.
                      AddColCase{"shiftDown", {400, -100}, 2, 1, 1 + (400 + 37) / 4},
                      AddColCase{"fullScaleShifted", {0, -32768}, 3, 0, 4000},
                      AddColCase{"overMagnitude", {30000, 30000}, 1, 0, 16000},  // 41250 -> 32000 >> 1
                      AddColCase{"wraps", {3, 4}, 0, 0xFFFE, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DspKernels, AddColPairsCarryAndOffsets) {
  // One 32-bit addition over two accumulators: the first one's carry enters the second.
  std::vector<u16> acc = {0xFFFF, 0x0010};
  Vec iq = {{3, 4}, {0, 0}};
  AddCol_16UtilASM(acc.data(), iq.data(), 0u, 2u);
  EXPECT_EQ(acc[0], 4);
  EXPECT_EQ(acc[1], 0x0011);
  // The sample offset counts 16-bit values: offset 4 starts at sample 2.
  std::vector<u16> acc2(2, 0);
  Vec iq2 = {{0, 0}, {0, 0}, {8, 0}, {16, 0}};
  AddCol_16UtilASM(acc2.data(), iq2.data(), 4u << 16, 2u);
  EXPECT_EQ(acc2[0], 8);
  EXPECT_EQ(acc2[1], 16);
  std::fill(acc2.begin(), acc2.end(), 0);
  AddCol_16UtilODDASM(acc2.data(), iq2.data(), 4u << 16, 2u);
  EXPECT_EQ(acc2[1], 16);
  // The wrap-around search path: accumulators from `start`, samples from `offset`, the 3/8
  // term truncated, and a magnitude whose 16-bit value is negative stored as 32000.
  std::vector<u16> acc3(4, 1);
  Vec iq3 = {{0, 0}, {7, -5}, {-30000, 20000}};
  AddCol_16UtilAsmOddCase(acc3.data(), iq3.data(), 1u << 16, 2u | 2u << 16);
  EXPECT_EQ(acc3[1], 1);
  EXPECT_EQ(acc3[2], 1 + 7 + 15 / 8);
  EXPECT_EQ(acc3[3], 1 + 32000);  // 30000 + 7500 = 37500 reads negative in 16 bits
}

TEST(DspKernels, AddColSimdSaturates) {
  std::vector<s16> acc(1024, 0);
  Vec iq(1024, TQkComplexS16{3, 4});
  acc[0] = 32767;                  // stays
  acc[1] = 32765;                  // 32765 + 5 saturates
  acc[2] = -5;                     // ordinary sum: (8*4 + 3*3) >> 3 = 5
  iq[3] = {32767, 32767};          // 8 max saturates to 32767, then (32767 + 3*32767) saturates
  iq[4] = {-32768, 0};             // |-32768| stays -32768 in 16 bits: min is -32768
  AddCol_16Util1024_neon(acc.data(), iq.data());
  EXPECT_EQ(acc[0], 32767);
  EXPECT_EQ(acc[1], 32767);
  EXPECT_EQ(acc[2], 0);
  EXPECT_EQ(acc[3], 32767 >> 3);
  EXPECT_EQ(acc[4], -32768 >> 3);
  EXPECT_EQ(acc[1023], 5);
}

// ---- powers and maxima -------------------------------------------------------------------

TEST(DspKernels, MaximaTiesAndOnesComplement) {
  struct Case {
    Vec v;
    int count;
    s32 power;
    s16 index;
  };
  const Case cases[] = {
      {{{1, 0}, {0, 1}}, 2, 1, 1},           // a later equal power wins
      {{{0, 0}, {0, 0}, {0, 0}}, 3, 0, 2},   // all zero: the last index
      {{{3, 4}, {5, 0}, {-4, -3}}, 3, 25, 2},
      {{{100, 0}, {2, 2}}, 2, 10000, 0},
      {{{7, 7}}, 0, 0, 0},                   // nothing searched
  };
  for (const Case& c : cases) {
    s32 p = -1;
    s16 i = -1;
    find_max_abs_c(c.v.data(), &p, &i, c.count);
    EXPECT_EQ(p, c.power);
    EXPECT_EQ(i, c.index);
  }
  // v XOR sign: -5 counts as 4; count 3 reads one step of 8 values; count 8 reads 16.
  std::vector<s32> v(16, 0);
  v[0] = -5;
  v[7] = 3;
  v[12] = 99;
  s32 mx = 0;
  FindMaxAbsValOf32arr(v.data(), &mx, 3, 0);
  EXPECT_EQ(mx, 4);
  FindMaxAbsValOf32arr(v.data(), &mx, 3, 10);
  EXPECT_EQ(mx, 10);
  FindMaxAbsValOf32arr(v.data(), &mx, 8, 0);
  EXPECT_EQ(mx, 99);
  v[1] = INT32_MIN;  // one's complement: INT32_MAX
  FindMaxAbsValOf32arr(v.data(), &mx, 1, 0);
  EXPECT_EQ(mx, INT32_MAX);
}

TEST(DspKernels, PowersOfTheSecondHalfAndRowSums) {
  // N = 8, a = 22 - 3 = 19: shift 6; the powers overwrite the first half of the row.
  Vec row(16, TQkComplexS16{0, 0});
  for (int k = 0; k < 8; ++k) row[8 + k] = {static_cast<s16>(100 * k), static_cast<s16>(-64)};
  std::vector<s32> want(8);
  for (int k = 0; k < 8; ++k) want[k] = (100 * k * 100 * k + 64 * 64) >> 6;
  AbsoluteOfFftRow(row.data(), reinterpret_cast<s32*>(row.data()), 8, 19);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(reinterpret_cast<s32*>(row.data())[k], want[k]) << k;
  // A shift of 32 or more gives 0.
  Vec big(4, TQkComplexS16{1000, 1000});
  s32 out[2] = {7, 7};
  AbsoluteOfFftRow(big.data(), out, 2, 32);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  // Row k of the accumulation matrix starts (k + 2) * N values on.
  std::vector<s32> rows(4 * 5, 1);
  for (int i = 0; i < 4; ++i) rows[i] = 10 + i;
  SumRowOfAbs(rows.data(), 4, 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[12 + i], 11 + i);
    EXPECT_EQ(rows[16 + i], 1);
    EXPECT_EQ(rows[8 + i], 1);
  }
}

// ---- scaling, transposes, data bits -----------------------------------------------------------

TEST(DspKernels, ScalingBetween16And32Bits) {
  // count 3 -> ceil(3/2) = 2 steps of four samples, in place.
  std::vector<s32> buf(16);
  for (int i = 0; i < 16; ++i) buf[i] = (i % 2 ? -1 : 1) * (i + 1) * 4096 + 5;
  const std::vector<s32> in = buf;
  ScaleDownto16(reinterpret_cast<TQkComplexS16*>(buf.data()), reinterpret_cast<const s32(*)[2]>(buf.data()), 3, 12);
  const auto* out = reinterpret_cast<const TQkComplexS16*>(buf.data());
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(out[k].I, static_cast<s16>(in[2 * k] >> 12)) << k;
    EXPECT_EQ(out[k].Q, static_cast<s16>(in[2 * k + 1] >> 12)) << k;
  }
  EXPECT_EQ(buf[8], in[8]);  // 8 samples packed: 32 bytes, the rest untouched
  std::vector<s32> up(16, 0), src(16, -3);
  ScaleUPto32(src.data(), up.data(), 2, 4);  // at least one step of eight
  EXPECT_EQ(up[7], -48);
  EXPECT_EQ(up[8], 0);
  ScaleUPto32(src.data(), up.data(), 8, 32);
  EXPECT_EQ(up[15], 0);
}

TEST(DspKernels, TransposeShiftsWholeWords) {
  // 3 x 3 block of a matrix with rows 4 samples apart; sample (r, c) = (r * 16 + c, -1).
  Vec m(12);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m[r * 4 + c] = {static_cast<s16>(r * 16 + c), -1};
  const Vec before = m;
  MatrixTransposeS16InPlaceA(m.data(), 3, 1, 2);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      u32 w;
      std::memcpy(&w, &before[c * 4 + r], 4);
      w <<= 1;  // I's top bit enters Q
      u32 got;
      std::memcpy(&got, &m[r * 4 + c], 4);
      EXPECT_EQ(got, w) << r << "," << c;
    }
    EXPECT_EQ(m[r * 4 + 3].I, before[r * 4 + 3].I);  // outside the block
  }
  Vec one = {{-32768, 1}};
  MatrixTransposeS16InPlaceA(one.data(), 1, 1, 0);
  EXPECT_EQ(one[0].I, 0);
  EXPECT_EQ(one[0].Q, 3);

  s32 data[8] = {5, -6, 7, 8, 9, 10, 11, 12};
  const u32 bits = 0x02'00'FFu;  // pairs: -1 inverts, 0 zeroes, 2 keeps, 0 zeroes
  Mult_by_Data_BitsUtil(&bits, data, 4);
  const s32 want[8] = {~5, ~-6, 0, 0, 9, 10, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(data[i], want[i]) << i;
  std::vector<u8> clear(2100, 0xAB);
  ClearDatabuff2048byte_neon(clear.data());
  EXPECT_EQ(clear[2047], 0);
  EXPECT_EQ(clear[2048], 0xAB);
}

}  // namespace
