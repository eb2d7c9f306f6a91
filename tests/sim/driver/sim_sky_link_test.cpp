// The simulated chip fed by the simulated sky of the bundled scenario: a raw snap holds the
// sky's satellites at the code phase and Doppler of its truth for the snap's first sample, and
// correlation rows computed from the truth agree with those computed from the samples and
// with those computed from a recording of them, and a row that holds a data-bit edge sums the
// parts of both bits.
#include <algorithm>
#include <complex>
#include <cstdio>
#include <string>

#include "sim/driver/sim_capture.h"
#include "sim/driver/sim_sky_link.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_format.h"
#include "sim_driver_fixture.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/gps_ca_reference.h"

namespace {

using cd = std::complex<double>;

class SimSkyLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSkyError error{};
    ASSERT_EQ(SkyOpen(SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml", &sky_, &error), 0);
    ASSERT_EQ(SkySourceFromSky(sky_, &source_), 0);
  }
  void TearDown() override {
    SimDrvDestroy(&drv_);
    SimDrvSkyLinkDestroy(&link_);
    SkySourceClose(&recording_);
    SkySourceClose(&source_);
    SkyDestroy(&sky_);
    if (!recordingPath_.empty()) std::remove(recordingPath_.c_str());
  }
  // The chip on the sky, or (recorded) on an 8-bit I/Q recording of its first seconds.
  void MakeDriver(bool fromTruth, bool recorded = false) {
    SimDrvDestroy(&drv_);
    SimDrvSkyLinkDestroy(&link_);
    if (recorded && recording_ == nullptr) Record(0.6);
    TSimDrvConfig c;
    SimDrvConfigDefaults(&c);
    c.virtualClock = true;
    c.truePpm = SkyScenarioOf(sky_)->tcxoPpm;
    c.correlationFromTruth = fromTruth;
    ASSERT_EQ(SimDrvSkyLinkCreate(recorded ? recording_ : source_, &c, SkyScenarioOf(sky_), &link_), 0);
    c.source = SimDrvSkyLinkSource(link_);
    ASSERT_EQ(SimDrvCreate(&c, &drv_), 0);
  }
  int Req(u32 code, std::initializer_list<u32> words = {}) {
    return SimDrvCall(drv_, code, words, buf_, &status_);
  }
  s32 Status() const { return status_; }
  void Write(u32 a, u32 v) { ASSERT_EQ(Req(ESimCmdWriteReg, {a, v}), 0); }
  // Counter on, buffer, a start 0.5 s into the scenario; the start tick.
  u64 Arm() {
    Req(ESimCmdTcxoEnable, {1});
    Write(kSimRegControl + 4, kSimControlCounterEnable | (controlHigh_ & 0xF));
    Req(ESimCmdAllocBuff, {65536});
    SimDrvAdvance(drv_, 500000000);
    const u64 start = SimDrvCounterNow(drv_) + 100000;
    Write(kSimRegTimerStart, static_cast<u32>(start));
    Write(kSimRegTimerStart + 4, static_cast<u32>(start >> 32));
    return start;
  }
  // Visible PRNs at receiver time r, strongest elevation first.
  std::vector<TSkySatTruth> Visible(double r) {
    TSkyTruth t;
    EXPECT_EQ(SkyTruthAt(sky_, r, &t), 0);
    std::vector<TSkySatTruth> v;
    for (int i = 0; i < t.count; ++i)
      if (t.sat[i].visible && t.sat[i].elevation > 0.5) v.push_back(t.sat[i]);
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.elevation > b.elevation; });
    return v;
  }

  void Record(double seconds) {
    const u32 count = static_cast<u32>(seconds * 1.024e6);
    std::vector<float> iq(2 * static_cast<size_t>(count));
    ASSERT_EQ(SkyRender(sky_, 0, count, iq.data()), static_cast<int>(count));
    std::vector<u8> bytes(2 * static_cast<size_t>(count));
    ASSERT_EQ(SkyFormatWrite(ESkyFormatIq8, iq.data(), count, 0.0f, bytes.data()), static_cast<s64>(bytes.size()));
    recordingPath_ = ::testing::TempDir() + "sim_sky_link_recording.iq8";
    std::FILE* f = std::fopen(recordingPath_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    TSkyError error{};
    ASSERT_EQ(SkySourceOpenFile(recordingPath_.c_str(), &recording_, &error), 0) << error.text;
  }

  TSky* sky_ = nullptr;
  TSkySource* source_ = nullptr;
  TSkySource* recording_ = nullptr;
  std::string recordingPath_;
  TSimDrvSkyLink* link_ = nullptr;
  TSimDriver* drv_ = nullptr;
  u32 controlHigh_ = 0;
  s32 status_ = 0;
  u8 buf_[kSimDrvOutputBytes];
};

TEST_F(SimSkyLinkTest, RawSnapHoldsTheSkysSatellitesAtTheirTruth) {
  MakeDriver(false);
  Write(kSimRegControl, 1u << 9);  // 1024 samples per ms, 2 bits: the sky's own rate
  Write(kSimRegNcoStep, SimDrvMainNcoStep(drv_, 0.0));
  const u64 start = Arm();
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {16384, 0, 2, 0, 0}), 0);
  ASSERT_EQ(Status(), 0);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
  ASSERT_EQ(Status(), 0);
  const double r = SimDrvSkyLinkReceiverTime(link_, static_cast<double>(start));
  const std::vector<TSkySatTruth> sats = Visible(r);
  ASSERT_GE(sats.size(), 3u);
  // Unpack 4 ms by the raw 2-bit layout (halfwords with the earlier byte high).
  const u8* b = SimDrvMap(drv_, 16384);
  static constexpr double kLevel[4] = {3.0, 1.0, -1.0, -3.0};
  std::vector<cd> x(4096);
  for (u32 s = 0; s < x.size(); ++s) {
    const u32 nib = b[(s / 2) ^ 1] >> (4 * (s % 2)) & 15;
    x[s] = cd(kLevel[nib & 3], kLevel[nib >> 2]);
  }
  const auto power = [&x](const std::vector<int>& code, double chip0, double rate, double hz,
                          double cycles) {
    cd acc = 0.0;
    for (u32 k = 0; k < x.size(); ++k) {
      const double t = k / 1.024e6;
      long chip = static_cast<long>(std::floor(chip0 + rate * t)) % 1023;
      if (chip < 0) chip += 1023;
      const double ph = -2.0 * std::numbers::pi * (cycles + hz * t);
      acc += x[k] * (code[chip] ? -1.0 : 1.0) * cd(std::cos(ph), std::sin(ph));
    }
    return std::norm(acc);
  };
  for (size_t i = 0; i < 3; ++i) {
    const TSkySatTruth& s = sats[i];
    const std::vector<int> code = GpsCaBits(s.prn);
    const double at = power(code, s.codePhase, s.codeRate, s.doppler, s.carrierPhase);
    EXPECT_GT(at, 6.0 * power(code, s.codePhase + 2.0, s.codeRate, s.doppler, s.carrierPhase)) << s.prn;
    EXPECT_GT(at, 6.0 * power(code, s.codePhase, s.codeRate, s.doppler + 500.0, s.carrierPhase)) << s.prn;
  }
}

// Ways: 0 the sky's samples, 1 the truth, 2 a recording of the sky's samples (a source with
// samples only at its own instants, 1.024 Msps, against the chip's 2.046 Msps).
TEST_F(SimSkyLinkTest, CorrelationFromTruthAgreesWithCorrelationFromSamples) {
  constexpr u32 kChannels = 4, kGates = 7, kRows = 40;
  std::vector<double> power[3];
  for (int way = 0; way < 3; ++way) {
    MakeDriver(way == 1, way == 2);
    Write(kSimRegControl, kSimControlCorrelation | 2u << 9 | 3u << 27);
    Write(kSimRegNcoStep, SimDrvMainNcoStep(drv_, 0.0));
    controlHigh_ = kChannels - 1;
    const u64 start = Arm();
    const double r = SimDrvSkyLinkReceiverTime(link_, static_cast<double>(start));
    std::vector<TSkySatTruth> sats = Visible(r);
    ASSERT_GE(sats.size(), 3u);
    TSimGoldTables t;
    SimGoldTablesBuild(&t);
    for (u32 c = 0; c < kChannels; ++c) {
      // Channel 3 listens for a PRN that is not in the sky: noise only.
      int prn = 0;
      double phase = 100.0, hz = 0.0;
      if (c < 3) {
        prn = sats[c].prn;
        // The window's last gate 1.5 chips after the signal: the peak on gate 3 of 0..6.
        phase = std::fmod(1023.0 - sats[c].codePhase + 1.5, 1023.0);
        hz = sats[c].doppler;
      } else {
        for (prn = 1; prn <= 32; ++prn) {
          TSkyTruth all;
          SkyTruthAt(sky_, r, &all);
          bool inSky = false;
          for (int i = 0; i < all.count; ++i) inSky |= all.sat[i].prn == prn && all.sat[i].visible;
          if (!inSky) break;
        }
      }
      Write(kSimRegGoldData + 4 * c, SimGoldEncode(&t, prn, phase));
      const u32 step = SimDrvChannelNcoStep(hz);
      Write(kSimRegNcoData + 4 * c, (step & 0xFF) << 24);
      Write(kSimRegNcoData + 4 * c + kSimRegNcoDataHighOffset, step >> 8);
      Write(kSimRegRangeMigration + 4 * c, 0x7FFF);
    }
    Write(kSimRegNormSat, 0);
    const u32 bytes = kRows * kChannels * kGates * 2;
    ASSERT_EQ(Req(ESimCmdPrepareReceive, {16384, bytes, 2, 0, 0}), 0);
    ASSERT_EQ(Status(), 0);
    ASSERT_EQ(Req(ESimCmdWaitRcv, {1000, 0}), 0);
    ASSERT_EQ(Status(), 0);
    const u8* b = SimDrvMap(drv_, 16384);
    power[way].assign(kChannels * kGates, 0.0);
    for (u32 row = 0; row < kRows; ++row) {
      for (u32 c = 0; c < kChannels; ++c) {
        for (u32 g = 0; g < kGates; ++g) {
          const u8* at = b + row * kChannels * kGates * 2 + (c * kGates + kGates - 1 - g) * 2;
          const double q = static_cast<s8>(at[0]), i = static_cast<s8>(at[1]);
          power[way][c * kGates + g] += (i * i + q * q) / kRows;
        }
      }
    }
  }
  // Noise channel: the same power in both ways.
  double noiseS = 0.0, noiseT = 0.0;
  for (u32 g = 0; g < kGates; ++g) {
    noiseS += power[0][3 * kGates + g] / kGates;
    noiseT += power[1][3 * kGates + g] / kGates;
  }
  EXPECT_NEAR(noiseT / noiseS, 1.0, 0.25);
  // Signal channels: the peak on the same gate (give or take one) and the signal energy in
  // the window alike.
  double energyS = 0.0, energyT = 0.0;
  for (u32 c = 0; c < 3; ++c) {
    const auto first = power[0].begin() + c * kGates, firstT = power[1].begin() + c * kGates;
    const long peakS = std::max_element(first, first + kGates) - first;
    const long peakT = std::max_element(firstT, firstT + kGates) - firstT;
    EXPECT_LE(std::labs(peakS - peakT), 1) << "channel " << c;
    EXPECT_NEAR(peakS, 3, 1) << "the signal sits mid-window";
    double eS = 0.0, eT = 0.0;
    for (u32 g = 0; g < kGates; ++g) {
      eS += power[0][c * kGates + g] - noiseS;
      eT += power[1][c * kGates + g] - noiseT;
    }
    EXPECT_NEAR(eT / eS, 1.0, 0.4) << "channel " << c;
    energyS += eS;
    energyT += eT;
  }
  EXPECT_NEAR(energyT / energyS, 1.0, 0.25);
  // The recording against the truth: the noise, the peak gate and the peak's share of the
  // window's signal energy (samples held to the nearest recorded instant left the noise half
  // as strong again and moved a peak's share by up to a third).
  double noiseR = 0.0;
  for (u32 g = 0; g < kGates; ++g) noiseR += power[2][3 * kGates + g] / kGates;
  EXPECT_NEAR(noiseR / noiseT, 1.0, 0.25);
  for (u32 c = 0; c < 3; ++c) {
    const auto firstR = power[2].begin() + c * kGates, firstT = power[1].begin() + c * kGates;
    const long peakR = std::max_element(firstR, firstR + kGates) - firstR;
    const long peakT = std::max_element(firstT, firstT + kGates) - firstT;
    EXPECT_LE(std::labs(peakR - peakT), 1) << "channel " << c;
    double eR = 0.0, eT = 0.0;
    for (u32 g = 0; g < kGates; ++g) {
      eR += power[2][c * kGates + g] - noiseR;
      eT += power[1][c * kGates + g] - noiseT;
    }
    EXPECT_NEAR(eR / eT, 1.0, 0.4) << "channel " << c;
    const double shareR = (firstR[peakR] - noiseR) / eR, shareT = (firstT[peakT] - noiseT) / eT;
    EXPECT_NEAR(shareR / shareT, 1.0, 0.1) << "channel " << c;
  }
}

// A noiseless sky of one satellite, the channel on its code and carrier: in the correlation
// rows from the truth, a millisecond that holds a data-bit edge sums both bits' parts, so its
// peak is 1 - 2f of a whole bit's, f being the share of the other bit. The edge instant comes
// from the sky's own bit values, found by bisection over the row.
class SimSkyLinkBitEdgeTest : public SimSkyLinkTest {
 protected:
  void SetUp() override {
    TSkyError error{};
    prn_ = 0;
    auto probe = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
    ASSERT_NE(probe, nullptr);
    TSkyTruth t{};
    ASSERT_EQ(SkyTruthAt(probe.get(), 0.5, &t), 0);
    for (int i = 0; i < t.count && prn_ == 0; ++i) {
      if (t.sat[i].visible && t.sat[i].elevation > 0.5) prn_ = t.sat[i].prn;
    }
    ASSERT_NE(prn_, 0);
    sky_ = skytest::MakeSky(chipsnap::ScenarioBody({{prn_, 45.0}}, 0.0, 1, false)).release();
    ASSERT_NE(sky_, nullptr) << error.text;
    ASSERT_EQ(SkySourceFromSky(sky_, &source_), 0);
  }
  // The satellite's truth at chip counter tick.
  TSkySatTruth At(double tick) const {
    TSkyTruth t{};
    EXPECT_EQ(SkyTruthAt(sky_, SimDrvSkyLinkReceiverTime(link_, tick), &t), 0);
    for (int i = 0; i < t.count; ++i) {
      if (t.sat[i].prn == prn_) return t.sat[i];
    }
    ADD_FAILURE() << "satellite gone";
    return TSkySatTruth{};
  }
  int prn_ = 0;
};

TEST_F(SimSkyLinkBitEdgeTest, AnEdgeMillisecondSumsBothBitsParts) {
  constexpr u32 kGates = 7, kRows = 400;
  MakeDriver(true);
  Write(kSimRegControl, kSimControlCorrelation | 2u << 9 | 3u << 27);
  Write(kSimRegNcoStep, SimDrvMainNcoStep(drv_, 0.0));
  controlHigh_ = 0;
  const u64 start = Arm();
  const TSkySatTruth s0 = At(static_cast<double>(start));
  TSimGoldTables t;
  SimGoldTablesBuild(&t);
  // The window's last gate 1.5 chips after the signal: the peak on gate 3 of 0..6.
  Write(kSimRegGoldData, SimGoldEncode(&t, prn_, std::fmod(1023.0 - s0.codePhase + 1.5, 1023.0)));
  const u32 step = SimDrvChannelNcoStep(s0.doppler);
  Write(kSimRegNcoData, (step & 0xFF) << 24);
  Write(kSimRegNcoData + kSimRegNcoDataHighOffset, step >> 8);
  Write(kSimRegRangeMigration, 0x7FFF);
  Write(kSimRegNormSat, 6);  // a whole bit's peak near 90 of 127
  const u32 bytes = kRows * kGates * 2;
  ASSERT_EQ(Req(ESimCmdPrepareReceive, {16384, bytes, 2, 0, 0}), 0);
  ASSERT_EQ(Status(), 0);
  ASSERT_EQ(Req(ESimCmdWaitRcv, {2000, 0}), 0);
  ASSERT_EQ(Status(), 0);
  const u8* b = SimDrvMap(drv_, 16384);
  auto peak = [&](u32 row) {
    const u8* at = b + row * kGates * 2 + (kGates - 1 - 3) * 2;
    return std::abs(cd(static_cast<s8>(at[1]), static_cast<s8>(at[0])));
  };
  constexpr double msTicks = 16368.0;  // a row: one millisecond of the chip's counter
  std::vector<double> whole;
  struct Edge {
    double expected, got;
  };
  std::vector<Edge> edges;
  for (u32 r = 0; r < kRows; ++r) {
    const double a = static_cast<double>(start) + r * msTicks, e = a + msTicks;
    const int first = At(a).bit, last = At(e).bit;
    if (first == last) {
      whole.push_back(peak(r));
      continue;
    }
    double lo = a, hi = e;  // the bit changes between lo and hi
    for (int i = 0; i < 40; ++i) {
      const double mid = 0.5 * (lo + hi);
      (At(mid).bit == first ? lo : hi) = mid;
    }
    const double f = std::min(lo - a, e - lo) / msTicks;  // the smaller bit's share
    edges.push_back({1.0 - 2.0 * f, peak(r)});
  }
  ASSERT_GE(edges.size(), 3u) << "bit changes within the snap";
  std::sort(whole.begin(), whole.end());
  const double full = whole[whole.size() / 2];
  ASSERT_GT(full, 60.0);
  for (const Edge& e : edges) EXPECT_NEAR(e.got / full, e.expected, 0.04) << e.expected;
}

}  // namespace
