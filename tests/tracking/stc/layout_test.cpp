// The range-gate layout and the compression helpers: a buffer whose bytes name their own row,
// channel, gate and part is read back through the accessors for 9 and 15 gates and for the
// 30-gate pairing of two hardware channels; the strip decimator and the gate address.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dsp/math_fixed_complex.h"
#include "support/log_capture.h"
#include "tracking/compress_raw.h"
#include "tracking/range_gate.h"
#include "tracking/stc_nc.h"

namespace {

// A buffer of numbered bytes with, per byte, the row, hardware channel, hardware gate and part
// (0 real, 1 imaginary) that the chip's rule puts there.
struct TCoded {
  std::vector<u8> bytes;
  std::vector<int> row, channel, gate, part;  // per byte
};

// Chip rule: rows of `channels` hardware channels of hwGates gates, each channel's gates stored
// last gate first, a gate's imaginary byte first and its real byte second.
TCoded Code(u32 rows, u32 channels, u32 hwGates) {
  TCoded c;
  const u32 n = rows * channels * hwGates * 2;
  c.bytes.resize(n);
  c.row.resize(n);
  c.channel.resize(n);
  c.gate.resize(n);
  c.part.resize(n);
  u32 i = 0;
  for (u32 r = 0; r < rows; ++r)
    for (u32 ch = 0; ch < channels; ++ch)
      for (u32 k = 0; k < hwGates; ++k)
        for (u32 p = 0; p < 2; ++p, ++i) {
          c.bytes[i] = static_cast<u8>(i & 0xFF);
          c.row[i] = static_cast<int>(r);
          c.channel[i] = static_cast<int>(ch);
          c.gate[i] = static_cast<int>(hwGates - 1 - k);
          c.part[i] = p == 1 ? 0 : 1;  // 0 real, 1 imaginary
        }
  return c;
}

TEST(RangeGateLayout, GatesOfPlainLayoutsReadTheirOwnBytes) {
  for (u32 gates : {9u, 15u}) {
    SCOPED_TRACE(gates);
    const u32 channels = 4, rows = 3;
    const TCoded c = Code(rows, channels, gates);
    const TQkRangeGateLayout l = QkRangeGateLayout(gates, channels, 0);
    EXPECT_EQ(l.rowStride, channels * gates * 2);
    for (u32 r = 0; r < rows; ++r) {
      for (u32 s = 0; s < channels; ++s) {
        for (u32 g = 0; g < gates; ++g) {
          const u32 at = r * l.rowStride + QkRangeGateSlot(l, s, g);
          ASSERT_EQ(at, QkRangeGateOffset(r, s, g, gates, channels));
          const TQkComplexS8 v = QkRangeGateValue(c.bytes.data(), at);
          const u32 re = at + 1, im = at;
          EXPECT_EQ(static_cast<u8>(v.I), c.bytes[re]);
          EXPECT_EQ(static_cast<u8>(v.Q), c.bytes[im]);
          EXPECT_TRUE(c.row[re] == static_cast<int>(r) && c.channel[re] == static_cast<int>(s) &&
                      c.gate[re] == static_cast<int>(g) && c.part[re] == 0 && c.part[im] == 1);
        }
      }
      // The noise row is the last channel.
      for (u32 g = 0; g < gates; ++g) {
        const u32 at = r * l.rowStride + QkRangeGateNoiseSlot(l, g);
        EXPECT_EQ(c.channel[at], static_cast<int>(channels - 1));
        EXPECT_EQ(c.gate[at], static_cast<int>(g));
      }
    }
  }
  // Gate 0 is the last byte pair of its channel's slot, gate G - 1 the first.
  const TQkRangeGateLayout l = QkRangeGateLayout(9, 3, 0);
  EXPECT_EQ(QkRangeGateSlot(l, 1, 0), (2 * 9 - 1) * 2u);
  EXPECT_EQ(QkRangeGateSlot(l, 1, 8), 9 * 2u);
}

TEST(RangeGateLayout, ThirtyGatesPairHardwareChannels) {
  // Five hardware channels of 15 gates: satellites 0 and 1 in channels 0..3; with H = 5 the
  // noise row is hardware channel 4, with H = 16 hardware channel 12.
  for (u32 hw : {5u, 16u}) {
    SCOPED_TRACE(hw);
    const u32 rows = 2;
    const TCoded c = Code(rows, hw, 15);
    const TQkRangeGateLayout l = QkRangeGateLayout(30, 3, hw);
    EXPECT_EQ(l.rowStride, hw * 30);
    for (u32 r = 0; r < rows; ++r) {
      for (u32 s = 0; s < 2; ++s) {
        for (u32 g = 0; g < 30; ++g) {
          const u32 at = r * l.rowStride + QkRangeGateSlot(l, s, g) + 1;
          EXPECT_EQ(c.row[at], static_cast<int>(r));
          EXPECT_EQ(c.channel[at], static_cast<int>(g >= 15 ? 2 * s : 2 * s + 1));
          EXPECT_EQ(c.gate[at], static_cast<int>(g % 15));
          EXPECT_EQ(c.part[at], 0);
        }
      }
      for (u32 g = 0; g < 15; ++g) {
        const u32 at = r * l.rowStride + QkRangeGateNoiseSlot(l, g);
        EXPECT_EQ(c.channel[at], static_cast<int>(std::min(hw, 13u) - 1));
        EXPECT_EQ(c.gate[at], static_cast<int>(g));
      }
    }
  }
  // Only the second hardware channel's gates take the exponent difference.
  EXPECT_EQ(QkRangeGateScaleExponent(30, 14, 5, 3), 2);
  EXPECT_EQ(QkRangeGateScaleExponent(30, 15, 5, 3), 0);
  EXPECT_EQ(QkRangeGateScaleExponent(15, 3, 5, 3), 0);
  TQkComplexS16 v[2] = {{100, -100}, {7, -7}};
  CorrectScaleFactorDblRangeGate(v, 2, 2);
  EXPECT_EQ(v[0], (TQkComplexS16{400, -400}));
  CorrectScaleFactorDblRangeGate(v, -3, 2);
  EXPECT_EQ(v[0], (TQkComplexS16{50, -50}));
  EXPECT_EQ(v[1], (TQkComplexS16{3, -3})) << "divided with truncation toward zero";
  EXPECT_EQ(GetSnapCodeSize(), 1023);
}

TEST(CompressRaw, GateAddressAcceptsIndexZero) {
  u8 base[4 * 3 * 5 * 2];
  u8* at = nullptr;
  ASSERT_EQ(SpCompressRawPointerGet(&at, base, 0, 5, 0, 3, 0, 4), 0);
  EXPECT_EQ(at, base + 8);
  ASSERT_EQ(SpCompressRawPointerGet(&at, base, 4, 5, 2, 3, 3, 4), 0);
  EXPECT_EQ(at, base + QkRangeGateOffset(3, 2, 4, 5, 3));
  EXPECT_EQ(SpCompressRawPointerGet(&at, base, 5, 5, 0, 3, 0, 4), -1);
  EXPECT_EQ(SpCompressRawPointerGet(&at, base, 0, 5, 3, 3, 0, 4), -1);
  EXPECT_EQ(SpCompressRawPointerGet(&at, base, 0, 5, 0, 3, -1, 4), -1);
  EXPECT_EQ(SpCompressRawPointerGet(nullptr, base, 0, 5, 0, 3, 0, 4), -1);
  EXPECT_EQ(CompressRawMngMemSize(), 690296u);
  s32 chip = -1, quarter = -1;
  CompressRawCalculateInvCph(&chip, &quarter, 3, 1);  // 1024 - 3.25 = 1020.75
  EXPECT_EQ(chip, 1021);
  EXPECT_EQ(quarter, 1);
  CompressRawCalculateInvCph(&chip, &quarter, 0, 0);
  EXPECT_EQ(chip, 0) << "1024 wraps to 0";
  EXPECT_EQ(quarter, 0);
}

TEST(CompressRaw, DecimatorSumsRotatedSamples) {
  LogCapture log;
  const TQkFixedComplex unit{128, 0};
  // Factor 2 of 8-bit samples: each output the sum of two inputs, low byte kept; 11 inputs give
  // 5 outputs and a warning.
  std::vector<TQkComplexS8> in(11);
  for (int i = 0; i < 11; ++i) in[i] = {static_cast<s8>(100 + i), static_cast<s8>(-3 * i)};
  std::vector<TQkComplexS8> out(6, TQkComplexS8{9, 9});
  ASSERT_EQ(SpCompressRawDecimate(out.data(), in.data(), 11, &unit, 2, QkMathFixedComplexS8Get,
                                  QkMathFixedComplexS8Set, 2, 2, 7), 0);
  for (int n = 0; n < 5; ++n) {
    const int re = 200 + 4 * n + 1, im = -3 * (4 * n + 1);
    EXPECT_EQ(out[n].I, static_cast<s8>(re & 0xFF)) << n;
    EXPECT_EQ(out[n].Q, static_cast<s8>(im & 0xFF)) << n;
  }
  EXPECT_EQ(out[5], (TQkComplexS8{9, 9})) << "the remainder is not written";
  EXPECT_EQ(log.Count("d1L,11,2"), 1u);
  // In place with factor 1: unchanged.
  std::vector<TQkComplexS16> x = {{1000, -2000}, {-5, 7}, {32000, -32000}};
  const std::vector<TQkComplexS16> copy = x;
  ASSERT_EQ(SpCompressRawDecimate(x.data(), x.data(), 3, &unit, 1, QkMathFixedComplexS16Get,
                                  QkMathFixedComplexS16Set, 4, 4, 7), 0);
  EXPECT_EQ(x, copy);
  // A quarter-turn phasor over factor 4 cancels a constant input: 1 + j - 1 - j = 0.
  const TQkFixedComplex quarterTurn{0, 1 << 14};
  std::vector<TQkComplexS16> c4(4, TQkComplexS16{1000, 0});
  TQkComplexS16 sum{1, 1};
  ASSERT_EQ(SpCompressRawDecimate(&sum, c4.data(), 4, &quarterTurn, 4, QkMathFixedComplexS16Get,
                                  QkMathFixedComplexS16Set, 4, 4, 14), 0);
  EXPECT_EQ(sum, (TQkComplexS16{0, 0}));
  // The factor is refused before anything is divided by it.
  EXPECT_EQ(SpCompressRawDecimate(out.data(), in.data(), 11, &unit, 0, QkMathFixedComplexS8Get,
                                  QkMathFixedComplexS8Set, 2, 2, 7), -1);
  EXPECT_EQ(SpCompressRawDecimate(out.data(), in.data(), 11, &unit, 11, QkMathFixedComplexS8Get,
                                  QkMathFixedComplexS8Set, 2, 2, 7), -1);
  EXPECT_EQ(log.Count("d1K,0,10"), 1u);
  EXPECT_EQ(log.Count("d1K,11,10"), 1u);
  EXPECT_EQ(SpCompressRawDecimate(out.data(), nullptr, 11, &unit, 2, QkMathFixedComplexS8Get,
                                  QkMathFixedComplexS8Set, 2, 2, 7), -1);
}

}  // namespace
