// The coherent detector on built range-gate data: the block plan, the per-sample bits, a tone on
// a known gate and bin (and on the edge gates), refusals, and the work it carves.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "coherent_sky.h"
#include "support/log_capture.h"
#include "tracking/range_gate.h"

namespace {

TEST(StcCPlan, BlocksThresholdsAndTransformLength) {
  struct {
    int ms, mode, blocks, blockMs, fft;
    float threshold;
  } cases[] = {{512, 2, 1, 512, 512, 11.5f}, {1200, 2, 3, 400, 512, 8.25f}, {1199, 2, 2, 400, 512, 11.5f},
               {20, 2, 1, 20, 16, 11.5f},    {1200, 4, 3, 400, 256, 8.25f}, {4096, 2, 10, 400, 512, 8.25f}};
  for (const auto& c : cases) {
    TQkStcCPlan p{};
    ASSERT_EQ(StcCPlan(&p, c.ms, c.mode), 0) << c.ms;
    EXPECT_EQ(p.blocks, c.blocks) << c.ms;
    EXPECT_EQ(p.blockMs, c.blockMs) << c.ms;
    EXPECT_EQ(p.fftLength, c.fft) << c.ms;
    EXPECT_EQ(p.threshold, c.threshold) << c.ms;
    EXPECT_EQ(p.samplesPerBit, 20 / c.mode);
  }
  EXPECT_EQ(C_Threshold(1199), 11.5f);
  EXPECT_EQ(C_Threshold(1200), 8.25f);
  EXPECT_EQ(STC_C_MemSize(), 206032u);
  EXPECT_EQ(STC_MemSize(), 416656u);
}

TEST(StcCBits, SamplesOfEachBitFromTheEdge) {
  TQkSnapChannel r[1]{};
  r[0].dataBitCount = 60;
  for (int j = 0; j < 60; ++j) r[0].dataBits[j] = static_cast<s8>(j % 3 == 0 ? 1 : (j % 3 == 1 ? -1 : 0));
  std::vector<s8> bits(600, 99);
  r[0].bitEdgeOffset = 7;  // P = 2: three unknown samples, then ten per bit
  Collect_Data_Bits_C(0, 1200, r, bits.data(), 2, 10);
  EXPECT_EQ(bits[0], 0);
  EXPECT_EQ(bits[2], 0);
  for (int k = 3; k < 13; ++k) EXPECT_EQ(bits[k], 1) << k;
  EXPECT_EQ(bits[13], -1);
  EXPECT_EQ(bits[23], 0);
  EXPECT_EQ(bits[33], 1);
  // Before the edge: the first bit is cut short.
  r[0].bitEdgeOffset = -7;
  Collect_Data_Bits_C(0, 1200, r, bits.data(), 2, 10);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(bits[k], 1) << k;
  EXPECT_EQ(bits[6], -1);
  // The bits run out: the rest is unknown.
  r[0].bitEdgeOffset = 0;
  r[0].dataBitCount = 2;
  Collect_Data_Bits_C(0, 1200, r, bits.data(), 2, 10);
  EXPECT_EQ(bits[19], -1);
  EXPECT_EQ(bits[20], 0);
  EXPECT_EQ(bits[599], 0);
}

// Range-gate rows of 2 ms: channel 0 holds a tone of amplitude a at residual hz on one gate
// (the others hold low noise); channel 1 is a quiet second channel.
struct TBuilt {
  std::vector<u8> data;
  TQkSnapChannel records[2]{};
};

TBuilt Build(int ms, int gate, double hz, double a, unsigned seed = 1) {
  constexpr u32 kG = 15, kH = 2;
  TBuilt b;
  const int rows = ms / 2;
  b.data.assign(static_cast<size_t>(rows) * kG * kH * 2, 0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (int r = 0; r < rows; ++r) {
    for (u32 c = 0; c < kH; ++c) {
      for (u32 g = 0; g < kG; ++g) {
        std::complex<double> v(noise(rng), noise(rng));
        if (c == 0 && static_cast<int>(g) == gate) v += std::polar(a, 2 * std::numbers::pi * hz * (2.0 * r + 1.0) * 1e-3);
        const u32 at = QkRangeGateOffset(static_cast<u32>(r), c, g, kG, kH);
        b.data[at + 1] = static_cast<u8>(static_cast<s8>(std::lround(std::clamp(v.real(), -120.0, 120.0))));
        b.data[at] = static_cast<u8>(static_cast<s8>(std::lround(std::clamp(v.imag(), -120.0, 120.0))));
      }
    }
  }
  TQkSnapChannel& r = b.records[0];
  r.svid = 7;
  r.doppler = 1000.0f;
  r.codePhase = 300.0;
  r.rangeMigration = kQkStcNoMigration;
  r.dataBitCount = 60;
  for (s8& bit : r.dataBits) bit = 1;
  r.exponent1 = 4;
  return b;
}

cohtest::TDetection RunC(TBuilt& b, int ms, u32 gates = 15, u32 pad = StcCWorkSize(30, 20), u32 overFlow = 0) {
  static std::vector<u8> work(StcCWorkSize(30, 20));
  TQkSpThresholds t = cohtest::DefaultThresholds();
  if (overFlow != 0) {
    t.track.overFlow = overFlow;
    t.track.overFlowHysteresis = 1;  // 8 samples over it in 512 ms
  }
  cohtest::TDetection d;
  d.rc = STC_C(gates, &d.count, d.results, b.records, 1, 2, b.data.data(), ms, 2, work.data(), pad, &t.ncfix, 0, 0,
               0, 0, nullptr);
  return d;
}

TEST(StcCBuilt, AToneOnAKnownGateAndBin) {
  // 7.8125 Hz: bin 8 of the 512-point transform over 500 Hz; gate 6 lies 4 gates (2 chips) below
  // the last one.
  TBuilt b = Build(512, 6, 7.8125, 6.0);
  const cohtest::TDetection d = RunC(b, 512);
  ASSERT_EQ(d.rc, 0);
  ASSERT_EQ(d.count, 1);
  const TQkSatMeasurement& m = d.results[0];
  EXPECT_EQ(m.kind, 1);
  EXPECT_EQ(m.status, kQkMeasGood);
  EXPECT_NEAR(m.doppler, 1007.8125, 0.3);
  // The code phase of gate 6, referred to the middle of the snap by the measured Doppler.
  const double mid = 0.512 * m.doppler / kQkStcCyclesPerMetre / kQkStcMetresPerChip * 0.5;
  EXPECT_NEAR(m.codePhase, 300.0 - 8 * 0.5 - mid, 0.05);
  // Peaks on the first or last gate give no entry.
  for (int edge : {0, 14}) {
    TBuilt e = Build(512, edge, 7.8125, 6.0);
    EXPECT_EQ(RunC(e, 512).count, 0) << edge;
  }
  // A saturated satellite is refused.
  TBuilt loud = Build(512, 6, 7.8125, 110.0);
  EXPECT_EQ(RunC(loud, 512, 15, StcCWorkSize(30, 20), 100).count, 0);
  EXPECT_EQ(RunC(b, 512, 15, StcCWorkSize(30, 20), 100).count, 1);
}

TEST(StcCBuilt, BadInputIsRefused) {
  LogCapture log;
  TBuilt b = Build(512, 6, 7.8125, 6.0);
  // No data bits on the first record in use.
  b.records[0].dataBitCount = 0;
  EXPECT_EQ(RunC(b, 512).rc, -1);
  EXPECT_EQ(log.Count("x12"), 1u);
  b.records[0].dataBitCount = 60;
  b.records[0].svid = 0;
  EXPECT_EQ(RunC(b, 512).rc, -1);
  EXPECT_EQ(log.Count("x12"), 2u);
  b.records[0].svid = 7;
  // Validation: gates beyond the strides, a bit-edge offset out of range.
  EXPECT_EQ(RunC(b, 512, 0).rc, -1);
  b.records[0].bitEdgeOffset = 25;
  EXPECT_EQ(RunC(b, 512).rc, -1);
  b.records[0].bitEdgeOffset = 0;
  // Fewer than four gates leave no noise cells.
  EXPECT_EQ(RunC(b, 512, 3).rc, -1);
  // A short pad.
  EXPECT_EQ(RunC(b, 512, 15, STC_MemSize()).rc, -108);
  // Several blocks with 16 gates or more.
  TBuilt wide = Build(1200, 6, 7.8125, 6.0);
  log.Clear();
  EXPECT_EQ(RunC(wide, 1200, 16).rc, -2049);
  EXPECT_EQ(log.Count("a17k,3,16,1200"), 1u);
  EXPECT_EQ(log.Count("a164,0,7"), 1u);
}

TEST(StcCAdaptive, BadInputIsRefused) {
  TBuilt b = Build(512, 6, 7.8125, 6.0);
  std::vector<u8> work(SpStcCWorkSize(15));
  TQkSpThresholds t = cohtest::DefaultThresholds();
  TQkSatMeasurement results[4];
  u16 count = 9;
  LogCapture log;
  b.records[0].bitEdgeOffset = -21;
  EXPECT_EQ(SpStcC(results, &count, b.data.data(), b.records, &t.ncfix, 15, 2, 2, 512, 1, 0, 0, 0, 0, work.data(),
                   static_cast<u32>(work.size())),
            -1);
  EXPECT_EQ(log.Count("a16O,7,-21"), 1u);
  EXPECT_EQ(b.records[0].bitEdgeOffset, 1);
  EXPECT_EQ(SpStcC(results, &count, b.data.data(), b.records, &t.ncfix, 50, 2, 2, 512, 1, 0, 0, 0, 0, work.data(),
                   static_cast<u32>(work.size())),
            -1);
  EXPECT_EQ(SpStcC(results, &count, b.data.data(), b.records, &t.ncfix, 15, 2, 2, 512, 1, 0, 0, 0, 0, work.data(), 4096),
            -108);
  // The realignment: more than 14 segments, a short copy area.
  std::vector<TQkComplexS16> series(1024 * 30);
  int extra = 0;
  EXPECT_EQ(GlueLogicCodeTrackingRevert(&extra, series.data(), 400, 400, 15, 0, 20, 0, work.data(), 205824), -6);
  EXPECT_EQ(log.Count("a16L"), 1u);
  EXPECT_EQ(GlueLogicCodeTrackingRevert(&extra, series.data(), 400, 400, 15, 0, 200, 0, work.data(), 1000), -3);
  EXPECT_EQ(GlueLogicCodeTrackingRevert(&extra, series.data(), 400, 400, 15, 0, 200, 0, work.data(), 205824), 0);
  EXPECT_EQ(extra, 1);
}

}  // namespace
