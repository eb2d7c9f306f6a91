// Signal-processing services: bias consensus, noise window, block scaling, median, shifts,
// transposes and the code drift of a Doppler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "dsp/sp_services.h"

namespace {

// Drives the signal-processing services with small inputs whose answers can be worked out by hand,
// checking results, status codes and memory that must stay untouched. Bias grouping runs from a
// parameter table, while the other services are called directly or from local case arrays. Outputs
// are often preloaded with values that no case expects, so a missing write shows up. Routines that
// need scratch memory take it from an aligned pad, some through a cursor and a remaining-byte
// count, which are set again before a further call.
template <typename T>
bool Same(const T* got, std::initializer_list<T> want) {
  // Compares just as many elements as the list holds, so the array must be at least that long and
  // anything after it goes unchecked. Byte callers name T explicitly because a list of plain ints
  // would otherwise deduce int and clash with the u8 pointer.
  return std::equal(want.begin(), want.end(), got);
}

struct BiasCase {
  const char* name;
  std::vector<float> biases;
  std::vector<float> weights;  // empty: all 1
  int size;                    // 0: failure
  // Indexes into the unsorted input, listed in ascending order of bias: 31.5 and 30.0 at positions
  // 0 and 1 give {1, 0}.
  std::vector<s32> members;
  // The mean split in two: out0 is the fraction in millionths and out1 the whole part. Both carry
  // the sign, so -2.25 becomes -250000 and -2.
  s32 out0, out1;
};
class CheckBias : public ::testing::TestWithParam<BiasCase> {};

TEST_P(CheckBias, GroupsAndSplitsTheMean) {
  const BiasCase& c = GetParam();
  const int n = static_cast<int>(c.biases.size());
  std::vector<float> w = c.weights.empty() ? std::vector<float>(n, 1.0f) : c.weights;
  // One element more than the candidates, prefilled with 77, acts as a guard. The max keeps a
  // usable buffer even for the empty case.
  std::vector<s32> members(std::max(n, 1) + 1, 77);
  // Values that no case expects, so failures must also write their zeros here.
  s32 size = 55, out[2] = {66, 66};
  EXPECT_EQ(SP_Check_Bias(0, c.biases.data(), w.data(), n, &size, members.data(), out), c.size) << c.name;
  EXPECT_EQ(size, c.size) << c.name;
  EXPECT_EQ(out[0], c.out0) << c.name;
  EXPECT_EQ(out[1], c.out1) << c.name;
  for (int i = 0; i < c.size; ++i) EXPECT_EQ(members[i], c.members[i]) << c.name << " " << i;
  if (c.size == 0) {
    // A failure clears the member list, but only as far as 16 entries are checked, which matters
    // for the 17-candidate case.
    for (int i = 0; i < std::min(n, 16); ++i) EXPECT_EQ(members[i], 0) << c.name;
  }
  EXPECT_EQ(members[members.size() - 1], 77) << c.name;  // nothing written past count
}

std::vector<float> Seventeen() {
  std::vector<float> v(17);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// The names become test name suffixes, so they must be unique and alphanumeric. In the tie case,
// {1, 2} and {10, 11} are equally large groups, and the expected answer is a failure rather than a
// pick of one.
INSTANTIATE_TEST_SUITE_P(
    DspSp, CheckBias,
    ::testing::Values(
        // Mean 10.2 in single precision: 0.1999998 * 1e6 truncates to 199999.
        BiasCase{"majority", {10.0f, 10.4f, 25.0f}, {}, 2, {0, 1}, 199999, 10},
        BiasCase{"tie", {1.0f, 2.0f, 10.0f, 11.0f}, {}, 0, {}, 0, 0},
        BiasCase{"single", {4.0f}, {}, 0, {}, 0, 0},
        BiasCase{"empty", {}, {}, 0, {}, 0, 0},
        // Exactly 1.5 above the group's first value still joins; sorted order differs from input.
        BiasCase{"edgeJoins", {31.5f, 30.0f, 90.0f}, {}, 2, {1, 0}, 750000, 30},
        BiasCase{"negative", {-2.25f, -2.25f, 40.0f}, {}, 2, {0, 1}, -250000, -2},
        // Weighted: (1*1 + 3*2) / 4 = 1.75.
        BiasCase{"weighted", {1.0f, 2.0f, 9.0f}, {1.0f, 3.0f, 1.0f}, 2, {0, 1}, 750000, 1},
        BiasCase{"zeroWeights", {1.0f, 2.0f, 9.0f}, {0.0f, 0.0f, 1.0f}, 0, {}, 0, 0},
        // The scratch arrays hold 16: a 17th candidate is refused, nothing overruns.
        BiasCase{"tooMany", Seventeen(), {}, 0, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DspSp, CheckBiasRefusals) {
  float bias = 0, b[2] = {1, 2}, w[2] = {1, 1};
  s32 members[2], size = 9;
  EXPECT_EQ(SpCheckBias(nullptr, members, &size, b, w, 2, 1.5f), -1);
  EXPECT_EQ(SpCheckBias(&bias, members, &size, b, nullptr, 2, 1.5f), -1);
  // A zero grouping width is reported apart from a null pointer: -3 instead of -1.
  EXPECT_EQ(SpCheckBias(&bias, members, &size, b, w, 2, 0.0f), -3);
  EXPECT_EQ(SpCheckBias(&bias, members, &size, b, w, 2, 1.5f), 0);
  EXPECT_EQ(size, 2);
  EXPECT_FLOAT_EQ(bias, 1.5f);
  // The sign convention of a qsort comparator, taking pointers to the values.
  EXPECT_EQ(Compare(&b[0], &b[1]), -1);
  EXPECT_EQ(Compare(&b[1], &b[0]), 1);
  EXPECT_EQ(Compare(&b[0], &b[0]), 0);
}

TEST(DspSp, NoiseWindowLeavesThePeakOut) {
  std::vector<s32> p(8);
  for (int i = 0; i < 8; ++i) p[i] = 1 << i;  // each cell identifies itself
  s32 noise = -1;
  // h = 2, lo = 6, hi = 2: cells 2..6 (124), divided by m = 4.
  ASSERT_EQ(SpNoiseCalc(&noise, p.data(), 8, 0, 4), 0);
  // Five cells are summed but the divisor is m = 4, so the result is 124 / 4 = 31 and not the
  // plain average.
  EXPECT_EQ(noise, (4 + 8 + 16 + 32 + 64) / 4);
  // Peak 4: lo = 2, hi = 6: cells 6, 7, 0, 1, 2.
  ASSERT_EQ(SpNoiseCalc(&noise, p.data(), 8, 4, 4), 0);
  // The window runs past the end and wraps to cell 0: 199 / 4 truncates to 49.
  EXPECT_EQ(noise, (64 + 128 + 1 + 2 + 4) / 4);
  noise = -1;
  EXPECT_EQ(SpNoiseCalc(&noise, p.data(), 8, 0, 8), -1);  // m >= n
  EXPECT_EQ(SpNoiseCalc(&noise, p.data(), 8, 0, 0), -1);  // the divisor would be 0
  EXPECT_EQ(SpNoiseCalc(&noise, p.data(), 8, 3, 7), -1);  // h = 0: lo == hi, empty window
  // The refused calls above must leave the output as it was.
  EXPECT_EQ(noise, -1);
  std::vector<s32> neg(8, -5);
  // Five cells of -5 add up to -25, which is reported as -3 instead of being returned as a noise
  // level.
  EXPECT_EQ(SpNoiseCalc(&noise, neg.data(), 8, 0, 4), -3);
  // The 16- and 64-bit forms agree.
  std::vector<s16> p16(p.begin(), p.end());
  std::vector<s64> p64(p.begin(), p.end());
  // Cell 3 lies inside the window and no longer fits 32 bits, so the sum must be carried in 64:
  // (2^40 + 116) / 4.
  p64[3] = s64{1} << 40;
  s64 n64 = 0;
  ASSERT_EQ(SpNoiseCalcS16(&noise, p16.data(), 8, 0, 4), 0);
  EXPECT_EQ(noise, 31);
  ASSERT_EQ(SpNoiseCalcS64(&n64, p64.data(), 8, 0, 4), 0);
  EXPECT_EQ(n64, ((s64{1} << 40) + 4 + 16 + 32 + 64) / 4);
}

TEST(DspSp, BlockScalingToTheTarget) {
  struct Case {
    std::vector<s16> v;
    int limit;
    // Expected return value and also the left shift applied: the number of doublings until the OR
    // of the magnitudes reaches limit.
    int n;
  };
  const Case cases[] = {
      {{1, -1, 0}, 8192, 13},     // magnitude 1: 13 doublings
      {{0, 0}, 8192, 0},          // all zero: nothing
      {{8192, 3}, 8192, 0},       // already there
      {{5000, -100}, 8192, 1},    // OR 5100 -> 10200
      {{-32768}, 8192, 0},        // |-32768| sets bit 15: 32767
      {{3}, 100, 6},              // 3 << 6 = 192 >= 100
  };
  for (const Case& c : cases) {
    std::vector<s16> keep = c.v, shifted = c.v;
    EXPECT_EQ(scale_vector_new2(keep.data(), static_cast<int>(keep.size()), 0, c.limit), c.n);
    EXPECT_EQ(keep, c.v);  // no change unless mode is 32767
    EXPECT_EQ(scale_vector_new2(shifted.data(), static_cast<int>(shifted.size()), 32767, c.limit), c.n);
    // Multiplying by a power of two avoids left-shifting a negative value, which was undefined
    // before C++20.
    for (size_t i = 0; i < c.v.size(); ++i) EXPECT_EQ(shifted[i], static_cast<s16>(c.v[i] * (1 << c.n)));
  }
  std::vector<s16> one = {1, -1, 0};
  // Takes no limit, yet gives the same 13 doublings as a limit of 8192.
  EXPECT_EQ(scale_vector_new(one.data(), 3, 32767), 13);
  EXPECT_EQ(one[0], 8192);
  EXPECT_EQ(one[1], -8192);
  const s16 m[] = {0x0101, -0x0010, 0x2000};
  // The result is the OR of the magnitudes, not their maximum: 0x0101 | 0x0010 | 0x2000.
  EXPECT_EQ(max_msb_abs_c(m, 3), 0x2111);
  EXPECT_EQ(max_msb_abs_c(m, 0), 0);
}

TEST(DspSp, MedianOfACopy) {
  struct Case {
    std::vector<float> v;
    float want;
  };
  std::vector<float> big(151, 1.0f);
  // An even count averages the two middle values, (2 + 3) / 2. The 151 ones would have a median of
  // 1, so the expected 0 shows that this length is refused.
  const Case cases[] = {{{3, 1, 2, 4}, 2.5f}, {{}, 0.0f}, {{5, -1, 3}, 3.0f}, {{7}, 7.0f}, {big, 0.0f}};
  for (const Case& c : cases) {
    std::vector<float> copy = c.v;
    float out = -9;
    EXPECT_FLOAT_EQ(median(copy.data(), static_cast<int>(copy.size()), &out), c.want);
    EXPECT_FLOAT_EQ(out, c.want);
    // The sorting must not reorder the caller's data.
    EXPECT_EQ(copy, c.v);
  }
}

TEST(DspSp, ByteShiftsAndTransposes) {
  const u8 in[6] = {1, 2, 3, 4, 5, 6};
  u8 out[6];
  ASSERT_EQ(ShiftArrayLeft(out, in, 6, 2), 0);
  EXPECT_TRUE(Same<u8>(out, {3, 4, 5, 6, 0, 0}));
  ASSERT_EQ(ShiftArrayRight(out, in, 6, 2), 0);
  EXPECT_TRUE(Same<u8>(out, {0, 0, 1, 2, 3, 4}));
  // Shifting by the full length is allowed and leaves only zeros; one more is refused below.
  ASSERT_EQ(ShiftArrayRight(out, in, 6, 6), 0);
  EXPECT_EQ(out[5], 0);
  for (auto* fn : {&ShiftArrayLeft, &ShiftArrayRight}) {
    EXPECT_EQ(fn(out, in, 6, 7), -1);
    EXPECT_EQ(fn(out, in, 6, -1), -1);
    // Unlike the transpose further down, these do not work in place.
    EXPECT_EQ(fn(out, out, 6, 1), -1);
    EXPECT_EQ(fn(nullptr, in, 6, 1), -1);
  }
  // in holds cols = 3 rows of rows = 2 s16 elements: out (2 x 3) = its transpose.
  const s16 m[6] = {10, 11, 20, 21, 30, 31};
  s16 t[6];
  // The first field is the element size in bytes, 2 for s16 and 4 for s32. No pad is needed while
  // source and destination differ.
  ASSERT_EQ(SpTranspose(t, m, 2, 3, TQkSpMatrixFormat{2, nullptr, 0}), 0);
  const s16 want[6] = {10, 20, 30, 11, 21, 31};
  EXPECT_EQ(0, std::memcmp(t, want, sizeof want));
  // In place through the work pad, and a pad too small.
  alignas(8) u8 pad[16];
  s16 inplace[6] = {10, 11, 20, 21, 30, 31};
  ASSERT_EQ(SpTranspose(inplace, inplace, 2, 3, TQkSpMatrixFormat{2, pad, sizeof pad}), 0);
  EXPECT_EQ(0, std::memcmp(inplace, want, sizeof want));
  // Six s16 elements take 12 bytes. A pad that is supplied is checked for size even though this
  // call is not in place.
  EXPECT_EQ(SpTranspose(t, m, 2, 3, TQkSpMatrixFormat{2, pad, 8}), -3);
  // Circular shift by elements, in place through the pad.
  s32 ring[4] = {1, 2, 3, 4};
  ASSERT_EQ(SpCircShift(ring, ring, 4, 1, TQkSpMatrixFormat{4, pad, sizeof pad}), 0);
  EXPECT_EQ(ring[0], 4);
  EXPECT_EQ(ring[1], 1);
  EXPECT_EQ(SpCircShift(ring, ring, 4, 5, TQkSpMatrixFormat{4, pad, sizeof pad}), -1);
}

TEST(DspSp, CodeDriftOfADoppler) {
  // Independent: the C/A chip rate is L1 / 1540, so a carrier Doppler of f Hz moves the code
  // by -f / 1540 chips per second.
  float rate = 0;
  ASSERT_EQ(RangeMigrationRateCalculate(&rate, 1000.0f), 0);
  // The second division by 1000 turns chips per second into chips per millisecond, about -0.00065
  // for 1000 Hz.
  const double want = -1000.0 / 1540.0 / 1000.0;
  EXPECT_NEAR(rate, want, std::fabs(want) * 1e-3);
  ASSERT_EQ(RangeMigrationRateCalculate(&rate, -4000.0f), 0);
  EXPECT_GT(rate, 0.0f);
  EXPECT_EQ(RangeMigrationRateCalculate(nullptr, 1.0f), -1);
  float chips = 0;
  ASSERT_EQ(Meter2Range(&chips, 293.05f), 0);
  EXPECT_NEAR(chips, 1.0, 1e-3);  // one chip is about 293 m
}

TEST(DspSp, SmallRoutines) {
  const u8 diff[5] = {1, 0, 1, 1, 0};
  u8 bits[6];
  // Running XOR from a starting 0, so n differences yield n + 1 bits and the output needs one
  // extra element.
  SpDiff2NormalBits(diff, bits, 5);
  EXPECT_TRUE(Same<u8>(bits, {0, 1, 1, 0, 1, 1}));
  s16 padded[6];
  const s16 src[3] = {4, 5, 6};
  ASSERT_EQ(SpZeroPadding(padded, src, 3, 6), 0);
  EXPECT_EQ(padded[2], 6);
  EXPECT_EQ(padded[5], 0);
  EXPECT_EQ(SpZeroPadding(padded, src, 3, 2), -1);
  // Vertex offset of the parabola through three points: (2 - 1) / (2 * (2 * 3 - 1 - 2)) = 1/6,
  // positive towards the larger right neighbour.
  EXPECT_FLOAT_EQ(SpParabolicInterpolate(1.0f, 3.0f, 2.0f), 1.0f / 6.0f);
  u8 gray[4];
  SpGrayCode(gray, 5, 4);  // 0101 ^ 0010 = 0111
  EXPECT_TRUE(Same<u8>(gray, {0, 1, 1, 1}));
  u8 st[6];
  const u8 twice[2] = {7, 8};
  Stutter(st, twice, 2, 3);
  EXPECT_TRUE(Same<u8>(st, {7, 7, 7, 8, 8, 8}));
  const u16 mat[6] = {1, 2, 3, 4, 5, 6};
  u16 row[3];
  read_dma_col(row, mat, 1, 3);
  EXPECT_EQ(row[0], 4);
  std::vector<s32> grid(12, 1), nulled(12);
  SpNullify(nulled.data(), grid.data(), 3, 4, 0, 0, 1, 1);  // wraps to row 2 and column 3
  EXPECT_EQ(nulled[0], 0);
  EXPECT_EQ(nulled[2 * 4 + 3], 0);
  EXPECT_EQ(nulled[1 * 4 + 2], 1);
  // Rows 2, 0, 1 crossed with columns 3, 0, 1 are cleared; only column 2 keeps its ones.
  EXPECT_EQ(std::count(nulled.begin(), nulled.end(), 0), 9);
  const TQkComplexS16 v[4] = {{3, 4}, {1, 0}, {0, 1}, {1, 1}};
  alignas(8) u8 pad[64];
  u8* cursor = pad;
  u32 remaining = sizeof pad;
  s32 mx = 0, at = 0, snr = 0;
  ASSERT_EQ(SpGetMaxPowerAndSNR(v, 4, &mx, &at, &snr, &cursor, &remaining), 0);
  EXPECT_EQ(mx, 25);
  EXPECT_EQ(at, 0);
  // The powers are 25, 1, 1 and 2, so noise is (1 + 1 + 2) / 3. The ratio 18.75 is about 12.73 dB,
  // returned in thousandths.
  EXPECT_EQ(snr, static_cast<s32>(10.0 * std::log10(25.0 / (4.0 / 3.0)) * 1000.0));  // lowest 3 of 4
  u32 small = 8;
  cursor = pad;
  EXPECT_EQ(SpGetMaxPowerAndSNR(v, 4, &mx, &at, nullptr, &cursor, &small), -108);
}

TEST(DspSp, FrequencyOfAStripWithItsDataBitsWiped) {
  // One sample per millisecond (1000 Hz), N = 64: bins of 15.625 Hz; 50 samples zero-padded.
  struct Case {
    int bin;
    float hz;
  };
  for (const Case c : {Case{5, 78.125f}, Case{-7, -109.375f}, Case{0, 0.0f}}) {
    std::vector<TQkComplexS16> strip(50);
    std::vector<u8> bits(50), diff(50, 0);
    for (int i = 0; i < 50; ++i) {
      bits[i] = static_cast<u8>((i / 4) & 1);  // a square wave: without the wipe bin 5 would be empty
      const double a = 2 * M_PI * c.bin * i / 64.0, sign = bits[i] ? -1.0 : 1.0;
      strip[i] = {static_cast<s16>(sign * 300 * std::cos(a)), static_cast<s16>(sign * 300 * std::sin(a))};
      // Marks a change between neighbouring samples. The first bit is 0, so a running XOR from 0
      // restores the same bits and both forms must give one frequency.
      if (i > 0) diff[i - 1] = static_cast<u8>(bits[i] ^ bits[i - 1]);
    }
    // Room for two 64-point arrays of 4-byte complex samples.
    alignas(8) u8 pad[2 * 64 * 4];
    for (int differential : {0, 1}) {
      u8* cursor = pad;
      u32 remaining = sizeof pad;
      float hz = 99;
      ASSERT_EQ(SpFrequencyEstimation(&hz, strip.data(), 50, 1, differential ? diff.data() : bits.data(),
                                      differential, 6, &cursor, &remaining),
                0);
      // The tones sit exactly on a bin, so the estimate can be compared without a wide tolerance:
      // 5 * 1000 / 64 = 78.125.
      EXPECT_FLOAT_EQ(hz, c.hz) << c.bin << " differential " << differential;
    }
  }
  // Two milliseconds per sample halve the frequency scale: 1000 / 2 * 5 / 64.
  std::vector<TQkComplexS16> tone(64);
  for (int i = 0; i < 64; ++i)
    tone[i] = {static_cast<s16>(2000 * std::cos(2 * M_PI * 5 * i / 64.0)),
               static_cast<s16>(2000 * std::sin(2 * M_PI * 5 * i / 64.0))};
  alignas(8) u8 pad[2 * 64 * 4];
  u8* cursor = pad;
  u32 remaining = sizeof pad;
  float hz = 0;
  ASSERT_EQ(SpFrequencyEstimation(&hz, tone.data(), 64, 2, nullptr, 0, 6, &cursor, &remaining), 0);
  EXPECT_FLOAT_EQ(hz, 500.0f * 5 / 64);
  std::vector<TQkComplexS16> zero(64, TQkComplexS16{0, 0});
  cursor = pad;
  remaining = sizeof pad;
  // An all-zero input has no peak to report, hence an error instead of 0 Hz.
  EXPECT_EQ(SpFrequencyEstimation(&hz, zero.data(), 64, 1, nullptr, 0, 6, &cursor, &remaining), -35);
  cursor = pad;
  remaining = sizeof pad;
  EXPECT_EQ(SpFrequencyEstimation(&hz, tone.data(), 64, 1, nullptr, 0, 5, &cursor, &remaining), -1);  // 64 > 32
  remaining = 100;
  cursor = pad;
  EXPECT_EQ(SpFrequencyEstimation(&hz, tone.data(), 64, 1, nullptr, 0, 6, &cursor, &remaining), -108);
  // Square law through the fixed-point complex product.
  const TQkComplexS16 in[2] = {{3, 4}, {100, 0}};
  TQkComplexS16 sq[2];
  SpSquareLaw(sq, in, 1, 0);
  // (3 + 4i) squared is 9 - 16 + 24i.
  EXPECT_EQ(sq[0].I, -7);
  EXPECT_EQ(sq[0].Q, 24);
  SpSquareLaw(sq, in + 1, 1, 2);
  // The last argument is a right shift: 100 * 100 = 10000, and 10000 >> 2 = 2500.
  EXPECT_EQ(sq[0].I, 2500);
  EXPECT_EQ(sq[0].Q, 0);
}

}  // namespace
