// The non-coherent detector on range-gate bytes written by hand: a noise row of exactly known
// power and noise-free tones of known gate, Doppler bin and amplitude, so that SNR, code phase,
// Doppler and the checks at which a satellite ends are known in advance. Covers the edges of the
// check rules, the Doppler fold, the code-phase wrap, overflowing samples, interference lines,
// the 30-gate pairing of two hardware channels and the 1- and 4-ms row periods.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "records/sat_measurement.h"
#include "engine/engine_defaults.h"
#include "records/sp_thresholds.h"
#include "support/log_capture.h"
#include "tracking/stc_nc.h"

namespace {

// A snap of ms milliseconds in rows of mode ms: records 0 .. channels - 2 are satellites, the
// last one the noise reference.
struct TSynth {
  u32 gates, channels, hw, mode;
  int ms;
  u32 stride;
  std::vector<u8> data;
  TQkSnapChannel rec[16]{};

  TSynth(u32 g, u32 c, u32 m, int length, u32 hardware = 0)
      : gates(g), channels(c), hw(hardware != 0 ? hardware : c), mode(m), ms(length) {
    stride = g == 30 ? hw * 30 : c * g * 2;
    data.assign(static_cast<size_t>(ms / static_cast<int>(mode)) * stride, 0);
    for (u32 i = 0; i + 1 < c; ++i) {
      rec[i].svid = static_cast<u8>(5 + i);
      rec[i].codePhase = 100.0;
      rec[i].rangeMigration = 0x7fff;
    }
    rec[c - 1].svid = 33;
  }
  int Rows() const { return ms / static_cast<int>(mode); }
  // The documented layout: gates of a channel last gate first, the real part at the higher
  // address; with 30 gates satellite s fills hardware channels 2s and 2s + 1.
  void Put(int row, u32 channel, u32 gate, int i, int q) {
    const size_t at = static_cast<size_t>(row) * stride + (channel * gates + gates - 1 - gate) * 2;
    data[at + 1] = static_cast<u8>(static_cast<s8>(i));
    data[at] = static_cast<u8>(static_cast<s8>(q));
  }
  // Noise of power 2 n^2 per gate: (+-n, +-n) with pseudo-random signs.
  void Noise(int n) {
    u32 x = 12345;
    const u32 noiseGates = gates == 30 ? 15 : gates;
    const size_t base = gates == 30 ? (std::min(hw, 13u) - 1) * 30 : (channels - 1) * gates * 2;
    for (int r = 0; r < Rows(); ++r) {
      for (u32 g = 0; g < noiseGates; ++g) {
        x = x * 1664525u + 1013904223u;
        const size_t at = static_cast<size_t>(r) * stride + base + g * 2;
        data[at + 1] = static_cast<u8>(static_cast<s8>(x & 0x100 ? n : -n));
        data[at] = static_cast<u8>(static_cast<s8>(x & 0x200 ? n : -n));
      }
    }
  }
  // A tone of amplitude a at Doppler bin k of an N-point transform on one gate.
  void Tone(u32 channel, u32 gate, double a, int k, int n) {
    for (int r = 0; r < Rows(); ++r) {
      const std::complex<double> z = std::polar(a, 2.0 * std::numbers::pi * k * r / n);
      Put(r, channel, gate, static_cast<int>(std::lround(z.real())), static_cast<int>(std::lround(z.imag())));
    }
  }
};

struct TCall {
  int rc;
  u16 count;
  u16 usedMs;
  TQkSatMeasurement results[33];
};

TCall Detect(TSynth& s, int bitSync = 0, u32 workSize = 51600, TQkSpThresholds* t = nullptr) {
  static std::vector<u8> pad(51600);
  TQkSpThresholds local{};
  QkDefaultsThresholds(&local);
  TCall c{};
  c.count = 77;
  TQkAgpsTime time{2190, 0, 520200, 0};
  c.rc = STC_NC(s.gates, &c.count, c.results, s.rec, static_cast<u16>(s.channels), static_cast<u16>(s.hw),
                s.data.data(), s.ms, 0, bitSync, static_cast<int>(s.mode), pad.data(), workSize,
                t != nullptr ? &t->ncfix : &local.ncfix, time, 0, 0, &c.usedMs);
  return c;
}

TEST(StcNcSynthetic, ChecksStatusesAndEdges) {
  struct Case {
    const char* name;
    u32 gate;
    double amplitude;  // of the tone; the noise is (+-n, +-n)
    int n;
    int bin;
    double codePhase;  // of the record
    bool reported;
    u16 status;
    int integrationMs;
    double expectCode, expectDoppler;
  };
  // Mode 2 without bit sync: blocks of 9 rows (18 ms), 55 blocks in 1000 ms; SNR =
  // 10 log10(4.5 a^2 / n^2) whatever the length. Checks at 270 ms (threshold 5.0 + 3 dB) and 990
  // ms (2.33 dB, status 3 up to 4.33 dB).
  const Case cases[] = {
      {"strong: ends at the first check", 7, 8, 3, 0, 100.0, true, kQkMeasGood, 270, 96.5, 0.0},
      {"just above the threshold: status 3 at the end", 7, 7, 10, 0, 100.0, true, kQkMeasWeak, 990, 96.5, 0.0},
      {"below the threshold: no entry", 7, 5, 10, 0, 100.0, false, 0, 0, 0, 0},
      {"peak on gate 0 is never reported", 0, 8, 3, 0, 100.0, false, 0, 0, 0, 0},
      {"peak on the last gate is never reported", 14, 8, 3, 0, 100.0, false, 0, 0, 0, 0},
      {"bin at 500 / P Hz stays positive", 7, 8, 3, 8, 100.0, true, kQkMeasGood, 270, 96.5, 250.0},
      {"bin above 500 / P Hz folds", 7, 8, 3, 9, 100.0, true, kQkMeasGood, 270, 96.5, -218.75},
      {"code phase below 0 raised by 1023", 7, 8, 3, 0, 3.25, true, kQkMeasGood, 270, 1022.75, 0.0},
      {"code phase of exactly 1023 becomes 0", 7, 8, 3, 0, 1026.5, true, kQkMeasGood, 270, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSynth s(15, 2, 2, 1000);
    s.rec[0].codePhase = c.codePhase;
    s.Noise(c.n);
    s.Tone(0, c.gate, c.amplitude, c.bin, 16);
    const TCall r = Detect(s);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, c.reported ? 1 : 0);
    if (!c.reported) {
      EXPECT_EQ(r.usedMs, 0);
      continue;
    }
    const TQkSatMeasurement& m = r.results[0];
    EXPECT_EQ(m.svid, 5);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.integrationMs, c.integrationMs);
    EXPECT_EQ(r.usedMs, c.integrationMs);
    // The code phase at the snap start: the peak's range moved at the Doppler's range rate until
    // the middle of the integration (L1 at 1575.42 MHz, 1.023 Mchip/s).
    const double drift = 0.001 * c.integrationMs / 2 * c.expectDoppler * 299792458.0 / 1575.42e6 / (299792458.0 / 1.023e6);
    EXPECT_NEAR(m.codePhase, c.expectCode + drift, 0.01);
    // The fixed-point transform leaves the two neighbour bins a hair apart: 0.1 Hz.
    EXPECT_NEAR(m.doppler, c.expectDoppler, c.bin == 9 ? 5.0 : 0.1);
    EXPECT_NEAR(m.snr, 10.0 * std::log10(4.5 * c.amplitude * c.amplitude / (c.n * c.n)), 0.3);
  }
}

TEST(StcNcSynthetic, ShortSnapWithBitSyncHasNoBlock) {
  TSynth s(15, 2, 2, 20);
  s.Noise(3);
  s.Tone(0, 7, 8, 0, 16);
  const TCall r = Detect(s, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.usedMs, 0);
}

TEST(StcNcSynthetic, OverflowingSamplesGiveAStatus2Entry) {
  LogCapture log;
  TSynth s(15, 2, 2, 1000);
  s.Noise(3);
  s.Tone(0, 7, 127, 0, 16);  // above the OVER-FLOW level of 100 in every row
  const TCall r = Detect(s);
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.results[0].svid, 5);
  EXPECT_EQ(r.results[0].status, kQkMeasNotFound);
  EXPECT_EQ(r.results[0].snr, 0.0f);
  EXPECT_EQ(log.Count("a17X,5,"), 1u);
}

TEST(StcNcSynthetic, InterferenceLineIsBlankedAndTheTruePeakFound) {
  TSynth s(15, 2, 2, 1000);
  s.Noise(3);
  // A carrier line at bin 8 on every gate, stronger than the satellite at bin 0 of gate 7.
  for (u32 g = 0; g < 15; ++g) s.Tone(0, g, 20, 8, 16);
  for (int r = 0; r < s.Rows(); ++r) {
    const double line = (r % 2 == 0 ? 20.0 : -20.0);
    s.Put(r, 0, 7, static_cast<int>(line + 8), 0);
  }
  const TCall r = Detect(s);
  ASSERT_EQ(r.count, 1);
  EXPECT_NEAR(r.results[0].doppler, 0.0, 0.1);
  EXPECT_NEAR(r.results[0].codePhase, 96.5, 0.01);
  // With no gates allowed to differ the line passes as the peak (on gate 0: not reported) and
  // the satellite is still found once the column is blanked; with the test switched off
  // (allowed count above the gate count) the line wins and sits on a gate inside the window.
  TQkSpThresholds t{};
  QkDefaultsThresholds(&t);
  t.track.nPoints = 20;
  const TCall off = Detect(s, 0, 51600, &t);
  ASSERT_EQ(off.count, 1);
  EXPECT_NEAR(off.results[0].doppler, 250.0, 0.01);
}

TEST(StcNcSynthetic, ThirtyGatesPairTwoHardwareChannelsAtOneScale) {
  // Satellite record 0 in hardware channels 0 (gates 15..29) and 1 (gates 0..14), noise in
  // hardware channel 2; the second channel stores at half the first one's scale.
  TSynth s(30, 2, 2, 1000, 3);
  s.rec[0].exponent1 = 4;
  s.rec[0].exponent2 = 3;
  s.rec[1].exponent1 = 4;
  s.Noise(3);
  s.Tone(0, 13, 10, 0, 16);
  s.Tone(0, 14, 20, 0, 16);
  s.Tone(0, 15, 20, 0, 16);  // true 20 / 40 / 20 on the first channel's scale
  const TCall r = Detect(s);
  ASSERT_EQ(r.count, 1);
  EXPECT_NEAR(r.results[0].codePhase, 100.0 - 7.5, 0.01);
}

TEST(StcNcSynthetic, RowPeriodsOfOneAndFourMs) {
  // 4 ms: blocks of 4 rows, 8 bins of 31.25 Hz; 1 ms: blocks of 18 rows, 32 bins of 31.25 Hz, the
  // integration length not written.
  struct Case {
    u32 mode;
    int bin, n;
    double doppler;
    int integrationMs;
  } cases[] = {{4, 2, 8, 62.5, 256}, {1, 3, 32, 93.75, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TSynth s(15, 2, c.mode, 1000);
    s.Noise(3);
    s.Tone(0, 7, 8, c.bin, c.n);
    const TCall r = Detect(s);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.results[0].status, kQkMeasGood);
    EXPECT_NEAR(r.results[0].doppler, c.doppler, 0.5);
    EXPECT_NEAR(r.results[0].codePhase, 96.5, 0.01);
    EXPECT_EQ(r.results[0].integrationMs, c.integrationMs);
  }
}

}  // namespace
