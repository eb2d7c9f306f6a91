// Strip cutting on range-gate data written by hand from a known signal: a satellite at 3 kHz
// whose code drifts across the gates for 2 s while the chip moves the window, with data bits;
// the cut strip keeps the signal and its bits throughout. Also the edge cases and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "records/sat_measurement.h"
#include "records/snap_request.h"
#include "support/log_capture.h"
#include "tracking/strip_cut.h"

namespace {

// Range rate of a Doppler, chips per second: L1 1575.42 MHz, 1.023 Mchip/s.
constexpr double kChipsPerSecondPerHz = 1.023e6 / 1575.42e6;

struct TSignal {
  u32 gates = 15, channels = 2;
  int ms = 2000, mode = 2;
  double codePhase = 300.0;  // chips at the snap start
  double doppler = 3000.0;   // Hz: the code phase falls at doppler x 1.023e6 / 1575.42e6 chips/s
  double window = 303.0;     // last gate at the snap start
  int step = 500;            // ms per half-chip move of the window towards lower code phase,
                             // half the drift: the code still crosses gates inside the window
  double amplitude = 60.0;
  double phase = 0.7;
  std::vector<int> bits;     // per 20 ms
  std::vector<u8> data;

  // The chip's rows: the correlation triangle of each gate around the code phase at the row's
  // middle, the data bit and a fixed carrier phase; gates last gate first, real byte higher.
  void Render() {
    const int rows = ms / mode;
    data.assign(static_cast<size_t>(rows) * gates * channels * 2, 0);
    u32 x = 99;
    bits.clear();
    for (int k = 0; k <= ms / 20; ++k) {
      x = x * 1664525u + 1013904223u;
      bits.push_back(x & 0x10000 ? 1 : -1);
    }
    for (int r = 0; r < rows; ++r) {
      const double t = (r + 0.5) * mode;  // ms
      const double code = codePhase - doppler * kChipsPerSecondPerHz * t * 1e-3;
      const double w = window - 0.5 * std::floor(r * mode / static_cast<double>(step));
      const int bit = bits[static_cast<size_t>(t / 20)];
      for (u32 g = 0; g < gates; ++g) {
        const double at = w - 0.5 * (gates - 1 - g);
        const double tri = std::max(0.0, 1.0 - std::fabs(code - at));
        const std::complex<double> v = std::polar(amplitude * tri * bit, phase);
        const size_t o = static_cast<size_t>(r) * gates * channels * 2 + (gates - 1 - g) * 2;
        data[o + 1] = static_cast<u8>(static_cast<s8>(std::lround(v.real())));
        data[o] = static_cast<u8>(static_cast<s8>(std::lround(v.imag())));
      }
    }
  }
};

struct TCut {
  int rc;
  std::vector<u8> strip;
};

TCut Cut(const TSignal& s, TQkSnapChannel record, TQkSatMeasurement m, int msPerSample = 2,
         u32 workSize = kQkCutStripMemSize, int block = 0) {
  static std::vector<u8> work(kQkCutStripMemSize);
  TCut c;
  c.strip.assign(static_cast<size_t>(s.ms / s.mode) * 2 + 16, 0xAB);
  c.rc = CutStripMngr(work.data(), workSize, c.strip.data(), &record, &m, s.data.data(), s.gates, s.channels,
                      s.ms, block, 0, msPerSample, s.mode, 0);
  return c;
}

TQkSnapChannel Record(const TSignal& s) {
  TQkSnapChannel r{};
  r.svid = 12;
  r.codePhase = s.window;
  r.rangeMigration = static_cast<s16>(s.step);
  r.exponent1 = 3;
  return r;
}

TQkSatMeasurement Measured(const TSignal& s) {
  TQkSatMeasurement m{};
  m.svid = 12;
  m.codePhase = static_cast<float>(s.codePhase);
  m.doppler = static_cast<float>(s.doppler);
  m.snr = 20.0f;
  return m;
}

TEST(CutStrip, FollowsTheCodeAcrossGatesAndWindowMoves) {
  TSignal s;
  s.Render();
  const TCut c = Cut(s, Record(s), Measured(s));
  ASSERT_EQ(c.rc, 0);
  const int rows = s.ms / s.mode;
  const std::complex<double> unit = std::polar(1.0, -s.phase);
  int strong = 0;
  for (int i = 0; i < rows; ++i) {
    const std::complex<double> v(static_cast<s8>(c.strip[2 * i]), static_cast<s8>(c.strip[2 * i + 1]));
    if (std::abs(v) >= 0.6 * s.amplitude) ++strong;
  }
  EXPECT_GE(strong, rows * 95 / 100) << "the strip keeps the signal through the block";
  // Each raw gate holds the signal only while the code passes it.
  for (u32 g = 0; g < s.gates; ++g) {
    int held = 0;
    for (int r = 0; r < rows; ++r) {
      const size_t o = static_cast<size_t>(r) * s.gates * s.channels * 2 + (s.gates - 1 - g) * 2;
      const std::complex<double> v(static_cast<s8>(s.data[o + 1]), static_cast<s8>(s.data[o]));
      if (std::abs(v) >= 0.6 * s.amplitude) ++held;
    }
    EXPECT_LT(held, rows / 2) << "gate " << g;
  }
  // The 20-ms sums carry the transmitted bits.
  int wrong = 0;
  for (int k = 0; k < rows / 10; ++k) {
    std::complex<double> sum = 0.0;
    for (int i = 10 * k; i < 10 * k + 10; ++i) {
      sum += std::complex<double>(static_cast<s8>(c.strip[2 * i]), static_cast<s8>(c.strip[2 * i + 1]));
    }
    wrong += ((sum * unit).real() > 0 ? 1 : -1) != s.bits[static_cast<size_t>(k)];
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(c.strip[2 * rows], 0xAB) << "nothing written past the strip";
}

TEST(CutStrip, EdgeCases) {
  TSignal s;
  s.ms = 400;
  s.Render();
  const int rows = s.ms / s.mode;
  {
    SCOPED_TRACE("an unmeasured satellite gets the middle gate's raw strip");
    TQkSatMeasurement m{};
    const TCut c = Cut(s, Record(s), m);
    ASSERT_EQ(c.rc, 0);
    for (int r = 0; r < rows; ++r) {
      const size_t o = static_cast<size_t>(r) * s.gates * s.channels * 2 + (s.gates - 1 - s.gates / 2) * 2;
      ASSERT_EQ(c.strip[2 * r], s.data[o + 1]);
      ASSERT_EQ(c.strip[2 * r + 1], s.data[o]);
    }
    EXPECT_EQ(c.strip[2 * rows], 0xAB);
  }
  {
    SCOPED_TRACE("no step, no sample length: nothing cut");
    LogCapture log;
    TQkSnapChannel r = Record(s);
    r.rangeMigration = 0;
    TCut c = Cut(s, r, Measured(s));
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.strip[0], 0xAB);
    EXPECT_EQ(log.Count("c2p,0"), 1u);
    c = Cut(s, Record(s), Measured(s), 0);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.strip[0], 0xAB);
    EXPECT_EQ(log.Count("c2q,"), 1u);
  }
  {
    SCOPED_TRACE("zero Doppler: one segment of constant weights");
    TSignal z = s;
    z.doppler = 0.0;
    z.step = 0x7fff;
    z.codePhase = 300.75;  // between the last gate but one (300.5) and the last (301)
    z.window = 301.0;
    z.Render();
    const TCut c = Cut(z, Record(z), Measured(z));
    ASSERT_EQ(c.rc, 0);
    for (int i = 1; i < rows; ++i) {
      const int a0 = static_cast<s8>(c.strip[0]) * z.bits[0], ai = static_cast<s8>(c.strip[2 * i]) * z.bits[static_cast<size_t>(i / 10)];
      EXPECT_NEAR(ai, a0, 1) << i;
    }
  }
}

TEST(CutStrip, BadInputIsRefused) {
  TSignal s;
  s.ms = 400;
  s.Render();
  struct Case {
    const char* name;
    void (*spoil)(TQkSnapChannel&, TQkSatMeasurement&, TSignal&, u32&, int&);
    const char* code;
  } cases[] = {
      {"svid 38", [](TQkSnapChannel& r, TQkSatMeasurement&, TSignal&, u32&, int&) { r.svid = 38; }, "aYR,38"},
      {"svid 0", [](TQkSnapChannel& r, TQkSatMeasurement&, TSignal&, u32&, int&) { r.svid = 0; }, "aZm"},
      {"work one byte short", [](TQkSnapChannel&, TQkSatMeasurement&, TSignal&, u32& w, int&) { w = kQkCutStripMemSize - 1; },
       "aYV,400,330039,15"},
      {"more rows than the raw strips hold", [](TQkSnapChannel&, TQkSatMeasurement&, TSignal& t, u32&, int&) { t.ms = 2600; },
       "aYV,2600"},
      {"block 16", [](TQkSnapChannel&, TQkSatMeasurement&, TSignal&, u32&, int& b) { b = 16; }, "aYU,16"},
      {"mode 3", [](TQkSnapChannel&, TQkSatMeasurement&, TSignal& t, u32&, int&) { t.mode = 3; }, "aYS,3"},
      {"no channels", [](TQkSnapChannel&, TQkSatMeasurement&, TSignal& t, u32&, int&) { t.channels = 0; }, "aYT,0"},
      {"Doppler no number",
       [](TQkSnapChannel&, TQkSatMeasurement& m, TSignal&, u32&, int&) { m.doppler = std::numeric_limits<float>::quiet_NaN(); },
       "aYO,12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TQkSnapChannel r = Record(s);
    TQkSatMeasurement m = Measured(s);
    TSignal t = s;
    u32 work = kQkCutStripMemSize;
    int block = 0;
    c.spoil(r, m, t, work, block);
    if (t.ms != s.ms) t.data.resize(static_cast<size_t>(t.ms / 2) * t.gates * 2 * 2);
    const TCut cut = Cut(t, r, m, 2, work, block);
    EXPECT_EQ(cut.rc, -2049);
    EXPECT_EQ(log.Count(c.code), 1u);
    EXPECT_EQ(cut.strip[0], 0xAB);
  }
  std::vector<u8> work(kQkCutStripMemSize), strip(8);
  TQkSatMeasurement m = Measured(s);
  LogCapture log;
  EXPECT_EQ(CutStripMngr(work.data(), kQkCutStripMemSize, strip.data(), nullptr, &m, s.data.data(), 15, 2, 400, 0,
                         0, 2, 2, 0),
            -2049);
  EXPECT_EQ(log.Count("c2r,"), 1u);
}

// The coherent detector's window-move reversal: a tone on one code phase, seen by gate series
// whose window moves at the chip's instants k |step| - start ms, ends up on one row.
TEST(OpenRangeMigration, PutsAMovingSignalBackOnOneRow) {
  constexpr int kRow = kQkOpenRangeSeriesRow, kGates = 15, kSamples = 256;
  struct Case {
    s16 step, start;
    int blockIndex, moves;
  } cases[] = {{90, 0, 0, 5}, {-90, 0, 0, 5}, {200, 30, 1, 3}, {-37, 0, 0, 13}, {600, 0, 0, 0}};
  std::vector<u8> block(kQkOpenRangeMigrationMemSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<s32> series(2 * kRow * (kGates + 14), 0);
    const int begin = c.blockIndex * kSamples * 2;
    const int s = c.step < 0 ? -c.step : c.step;
    for (int n = 0; n < kSamples; ++n) {
      // Moves before the middle of the sample: the window moved by that many gates.
      const double mid = begin + 2.0 * n + 1.0;
      int moved = 0;
      for (int k = 1; k * s - c.start < mid; ++k) moved += k * s - c.start > begin;
      const int gate = (c.step > 0 ? 1 + moved : 14 - moved);
      if (gate < 0 || gate >= kGates) continue;
      series[2 * (gate * kRow + n)] = 1000 + n;
      series[2 * (gate * kRow + n) + 1] = -n;
    }
    int extra = 99;
    auto* rows = reinterpret_cast<s32(*)[2]>(series.data());
    ASSERT_EQ(OpenRangeMigrationOfGL_forSTC(block.data(), static_cast<u32>(block.size()), rows, kSamples,
                                            kSamples, kGates, c.blockIndex, c.step, c.start, &extra),
              0);
    EXPECT_EQ(extra, c.step > 0 ? c.moves : -c.moves);
    // Every sample of the tone sits on one row; at most one sample per move lands beside it.
    const int target = c.step > 0 ? 1 + c.moves : 14;
    int onRow = 0, total = 0;
    for (int r = 0; r < kGates + c.moves; ++r)
      for (int n = 0; n < kSamples; ++n)
        if (rows[r * kRow + n][0] != 0) {
          ++total;
          onRow += r == target && rows[r * kRow + n][0] == 1000 + n;
        }
    EXPECT_GE(onRow, total - c.moves);
    EXPECT_GE(total, kSamples - c.moves);
  }
  // Refusals.
  std::vector<s32> series(2 * kRow * 30, 0);
  auto* rows = reinterpret_cast<s32(*)[2]>(series.data());
  int extra = 0;
  LogCapture log;
  EXPECT_EQ(OpenRangeMigrationOfGL_forSTC(nullptr, 205824, rows, 256, 256, 9, 0, 90, 0, &extra), -6);
  EXPECT_EQ(OpenRangeMigrationOfGL_forSTC(block.data(), 205823, rows, 256, 256, 9, 0, 90, 0, &extra), -6);
  EXPECT_EQ(log.Count("aYQ"), 1u);
  EXPECT_EQ(log.Count("aYP,205823,205824"), 1u);
  EXPECT_EQ(OpenRangeMigrationOfGL_forSTC(block.data(), 205824, rows, 256, 256, 9, 0, 30, 0, &extra), -6);
  EXPECT_EQ(log.Count("aYN"), 1u);
  for (s16 none : {s16{0}, s16{32767}, s16{-32767}}) {
    series[0] = 5;
    EXPECT_EQ(OpenRangeMigrationOfGL_forSTC(block.data(), 205824, rows, 256, 256, 9, 0, none, 0, &extra), 0);
    EXPECT_EQ(extra, 0);
    EXPECT_EQ(series[0], 5);
  }
  EXPECT_EQ(OpenRangeMigrationOfGL_forSTC_MemSize(), 205824u);
}

}  // namespace
