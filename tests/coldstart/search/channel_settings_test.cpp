// Correlator channel settings: the start code phase of a satellite's window against the sky's
// own code phase later on, the edge values of the settings (half chips, NCO words, migration,
// gain codes), the noise channels that keep the channel count even and the 16-record limit
// of the chip, and the migration programmed into a long correlation snap on the simulated chip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "coldstart/channel_settings.h"
#include "coldstart/refresh.h"
#include "common/lock.h"
#include "records/agps_data.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/range_gate_snap.h"
#include "tracking/range_gate.h"

namespace {

TQkAgpsTime TimeAt(double seconds) {
  TQkAgpsTime t{};
  t.week = 2190;
  t.seconds = static_cast<u32>(std::floor(seconds));
  t.nanoseconds = static_cast<u32>((seconds - std::floor(seconds)) * 1e9);
  return t;
}

double Wrap(double x) { return std::fmod(std::fmod(x, 1023.0) + 1023.0, 1023.0); }

// For satellites of the sky measured at t0 (true code phase and Doppler) the window placed for
// a snap at t0 + dt holds the true phase 2.5 chips below its last gate, within half a chip,
// over Dopplers to +-5 kHz (oscillator errors of +-2.5 ppm) and across the 0/1023 wrap (the
// measured phase moved to 0.3 and to 1022.7 chips, the truth with it).
TEST(ChannelSettings, WindowHoldsTheSkysCodePhaseLater) {
  int cases = 0;
  double worst = 0.0, maxDoppler = 0.0;
  for (double ppm : {-2.5, 0.0, 2.5}) {
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, ppm, 1, false));
    ASSERT_TRUE(sky);
    const double r0 = 3.0;
    TSkyTruth t0{};
    ASSERT_EQ(SkyTruthAt(sky.get(), r0, &t0), 0);
    for (double dt : {0.5, 2.0, 5.0, 10.0, 20.0}) {
      TSkyTruth t1{};
      ASSERT_EQ(SkyTruthAt(sky.get(), r0 + dt, &t1), 0);
      for (int i = 0; i < t0.count; ++i) {
        const TSkySatTruth& a = t0.sat[i];
        if (!a.visible) continue;
        const TSkySatTruth* b = nullptr;
        for (int k = 0; k < t1.count; ++k)
          if (t1.sat[k].prn == a.prn) b = &t1.sat[k];
        ASSERT_NE(b, nullptr);
        const double measured = chipsnap::EpochCodePhase(a);
        const double later = chipsnap::EpochCodePhase(*b);
        for (double moveTo : {-1.0, 0.3, 1022.7}) {
          const double shift = moveTo < 0 ? 0.0 : moveTo - measured;
          TQkChannelSource s{static_cast<u8>(a.prn), static_cast<float>(Wrap(measured + shift)),
                             static_cast<float>(a.doppler), TimeAt(520200.0 + r0), 0};
          TQkSnapChannel ch{};
          double q = 0;
          QkChannelFill(&ch, s, TimeAt(520200.0 + r0 + dt), 512, 2.5, false, false, &q);
          ASSERT_GE(ch.codePhase, 0.0);
          ASSERT_LT(ch.codePhase, 1023.0);
          // Half chips only: the chip places its windows there.
          EXPECT_EQ(ch.codePhase * 2.0, std::floor(ch.codePhase * 2.0));
          const double error = chipsnap::CodeDifference(ch.codePhase - 2.5, Wrap(later + shift));
          EXPECT_LE(std::fabs(error), 0.5) << "PRN " << a.prn << " dt " << dt << " D " << a.doppler;
          worst = std::max(worst, std::fabs(error));
          maxDoppler = std::max(maxDoppler, std::fabs(a.doppler));
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(maxDoppler, 5000.0);
  EXPECT_GT(cases, 100);
  std::printf("window placement: %d cases, worst %.3f chips, |D| up to %.0f Hz\n", cases, worst,
              maxDoppler);
}

TEST(ChannelSettings, EdgeValues) {
  // 0.2 chips at +3000 Hz one second later: drift 1.948 chips, p = -1.748 + 1023 = 1021.252
  // (the code wraps at 1023 chips), q = 1021.5, start (1021.5 + 2.5) mod 1023 = 1.0.
  const double p = QkChannelPredictCodePhase(0.2, 3000.0, 1.0);
  EXPECT_NEAR(p, 1021.252, 0.001);
  EXPECT_EQ(QkChannelHalfChip(p), 1021.5);
  TQkSnapChannel ch{};
  QkChannelFill(&ch, TQkChannelSource{5, 0.2f, 3000.0f, TimeAt(100.0), 0}, TimeAt(101.0), 512,
                2.5, false, false, nullptr);
  EXPECT_EQ(ch.codePhase, 1.0);
  // +1000 Hz, 10 s old: the stored phase less 6.49 chips, half-chip rounded, plus 2.5.
  EXPECT_NEAR(QkChannelPredictCodePhase(500.0, 1000.0, 10.0), 500.0 - 6.4935, 0.001);

  struct Nco {
    float doppler;
    u32 word;
  } ncos[] = {{0.0f, 0}, {-1023.0f, 16777}, {1023.0f, 16760438}};
  for (const Nco& n : ncos) EXPECT_EQ(QkChannelNcoWord(n.doppler), n.word) << n.doppler;

  EXPECT_EQ(QkChannelMigrationPeriod(1000.0, 512, false), 0x7FFF);
  EXPECT_EQ(QkChannelMigrationPeriod(1000.0, 13312, false), 770);
  EXPECT_EQ(QkChannelMigrationPeriod(1000.0, 13312, true), 770);
  EXPECT_EQ(QkChannelMigrationPeriod(-1000.0, 13312, false), -769);  // sign kept, truncated
  // No Doppler, or so little that the period passes the 16-bit word: no migration.
  EXPECT_EQ(QkChannelMigrationPeriod(0.0, 13312, false), 0x7FFF);
  EXPECT_EQ(QkChannelMigrationPeriod(20.0, 13312, false), 0x7FFF);
  EXPECT_EQ(QkChannelMigrationPeriod(-20.0, 13312, true), 0x7FFF);
  EXPECT_EQ(QkChannelMigrationPeriod(24.0, 13312, false), 32083);

  struct Gain {
    float snr;
    u8 ms;
    u32 code;
  } gains[] = {{20.0f, 2, 2}, {20.0f, 0, 2}, {20.0f, 4, 1}, {40.0f, 2, 1},
               {-10.0f, 2, 4}, {-10.0f, 4, 4}, {28.05f, 4, 0}};
  for (const Gain& g : gains) EXPECT_EQ(QkChannelGainCode(g.snr, g.ms), g.code) << g.snr << " " << int(g.ms);
}

TEST(ChannelSettings, FalseSatelliteIsTheLowestFreeNumber) {
  TQkSatResultsList list{};
  TQkAidingList aiding{};
  EXPECT_EQ(QkChannelFalseSatellite(&list, &aiding), 1);
  list.slots[0].svid = 1;
  aiding.count = 1;
  aiding.entries[0].svid = 2;
  EXPECT_EQ(QkChannelFalseSatellite(&list, &aiding), 3);
  for (int s = 1; s <= 32; ++s) {
    if (s % 2 == 0) list.slots[s - 1].svid = static_cast<u8>(s);
  }
  aiding.count = 16;
  for (int k = 0; k < 16; ++k) aiding.entries[k].svid = static_cast<s8>(2 * k + 1);
  EXPECT_EQ(QkChannelFalseSatellite(&list, &aiding), 33);
  TQkSnapChannel two[2]{};
  two[1].svid = 9;
  EXPECT_EQ(AddSnapFalseSatellites(&list, &aiding, two, 0), 33);
  EXPECT_EQ(two[0].svid, 33);
  EXPECT_EQ(two[0].exponent1, 5);
  EXPECT_EQ(two[0].rangeMigration, 0x7FFF);
  EXPECT_EQ(two[0].ncoWord, 0u);
  EXPECT_EQ(two[1].svid, 9);  // one noise channel only without the flag
}

// The refresh helper over result lists of several sizes: one channel per satellite, one noise
// channel after an odd count and two after an even one, never more than 16 records.
TEST(ChannelSettings, ChannelCountsStayEvenAndWithinTheChip) {
  std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
  ASSERT_EQ(QkLockCreate(&d->satResultsLock, "SatResultsList"), 0);
  struct Case {
    int satellites;
    int channels;
  } cases[] = {{0, 2}, {3, 4}, {4, 6}, {5, 6}, {6, 8}, {14, 16}, {15, 16}, {16, 16}, {20, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.satellites);
    std::memset(&d->satResults, 0, sizeof d->satResults);
    for (int i = 0; i < c.satellites; ++i) {
      TQkSatResultsSlot& s = d->satResults.slots[i];
      s.svid = static_cast<u8>(i + 1);
      s.codePhase = 100.0f + i;
      s.doppler = 500.0f;
      s.time = TimeAt(100.0);
    }
    d->satResults.count = static_cast<u8>(c.satellites);
    d->snapRequest = TQkSnapRequest{};
    d->snapRequest.snapStart.time = TimeAt(110.0);
    d->snapRequest.snapLength = 512;
    d->snapRequest.normalisationFlag = 1;
    d->snapRequest.sampleRate = 15 | 2 << 8;
    ASSERT_EQ(RefreshSatellitesAidingHelper(d.get()), 0);
    const TQkSnapRequest& r = d->snapRequest;
    EXPECT_EQ(r.channelCount, c.channels);
    EXPECT_EQ(r.detectorChannelCount, c.channels);
    const int sats = std::min(c.satellites, 15);
    const int noise = c.channels - sats;
    EXPECT_EQ(d->coldStart.noiseChannels, noise);
    EXPECT_EQ(r.noiseReferenceSvid, c.satellites >= 32 ? 33 : c.satellites + 1);
    for (int i = 0; i < sats; ++i) {
      EXPECT_EQ(r.channels[i].svid, i + 1);
      EXPECT_EQ(r.channels[i].exponent1, 0);  // the AGC flag: gain code 0
      EXPECT_EQ(r.channels[i].rangeMigration, 0x7FFF);
    }
    for (int i = sats; i < c.channels; ++i) {
      EXPECT_EQ(r.channels[i].svid, r.noiseReferenceSvid);
      EXPECT_EQ(r.channels[i].exponent1, 5);
    }
  }
  QkLockDestroy(&d->satResultsLock);
}

// The HOW helper of the tracking modes: two windows side by side per satellite, at most four
// satellites, two noise channels and the padding to 7, 10 or 13 records.
TEST(ChannelSettings, FindHowHelperPairsWindowsAndPads) {
  std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
  d->rawResults.time = TimeAt(100.0);
  d->rawResults.count = 6;
  for (int i = 0; i < 6; ++i) {
    TQkSatMeasurement& m = d->rawResults.measurements[i];
    m.svid = static_cast<s8>(i + 3);
    m.codePhase = 200.0f;
    m.doppler = 0.0f;
    m.snr = 20.0f;
  }
  d->snapRequest.snapStart.time = TimeAt(100.0);
  d->snapRequest.snapLength = 512;
  ASSERT_EQ(FindHowAidingHelper(d.get()), 0);
  const TQkSnapRequest& r = d->snapRequest;
  EXPECT_EQ(d->rawResults.count, 4);
  EXPECT_EQ(r.sampleRate & 0xFF, 15);
  EXPECT_EQ(r.sampleRate >> 8, 2);
  EXPECT_EQ(r.channelCount, 10);  // 8 satellite channels and 2 noise make an allowed 10
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.channels[2 * i].svid, i + 3);
    EXPECT_EQ(r.channels[2 * i + 1].svid, i + 3);
    EXPECT_EQ(r.channels[2 * i].codePhase, 207.0);
    EXPECT_EQ(r.channels[2 * i + 1].codePhase, 199.5);
    EXPECT_EQ(r.channels[2 * i].exponent1, 2);
  }
  for (int i = 8; i < 10; ++i) EXPECT_EQ(r.channels[i].exponent1, 5);
  // Three satellites: 6 channels and 2 noise, padded with two more to 10.
  d->rawResults.count = 3;
  ASSERT_EQ(FindHowAidingHelper(d.get()), 0);
  EXPECT_EQ(r.channelCount, 10);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(r.channels[i].svid, r.noiseReferenceSvid);
}

// The download helpers over the download list: gains from the SNR estimates (row 0 without
// one for the tracking snaps, the list's SNR for the subframe snaps, 0 with the AGC flag), the
// last-seen times, and the subframe snaps padded to 7, 10 or 13 channels.
TEST(ChannelSettings, DownloadHelpersGainsTimesAndPadding) {
  std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
  TQkColdStartState& s = d->coldStart;
  s.lastResults.count = 4;
  for (int i = 0; i < 4; ++i) {
    TQkSatMeasurement& m = s.lastResults.measurements[i];
    m.svid = static_cast<s8>(10 + i);
    m.codePhase = 300.0f;
    m.doppler = -1000.0f;
    m.snr = 20.0f;
    s.resultTimes[m.svid - 1] = TimeAt(100.0 - i);  // seen 0..3 s before the list's first
  }
  d->snrEstimateCount = 1;
  d->snrEstimates[0] = TQkSnrEstimate{11, 40.0f};
  TQkSnapRequest& r = d->snapRequest;
  r.snapStart.time = TimeAt(100.0);
  r.snapLength = 512;
  r.sampleRate = 2u << 8;
  ASSERT_EQ(TrackSatellitesAidingHelper(d.get()), 0);
  EXPECT_EQ(r.sampleRate & 0xFF, 15);
  EXPECT_EQ(r.channelCount, 6);
  EXPECT_EQ(r.channels[0].exponent1, 1);  // no estimate: row 0
  EXPECT_EQ(r.channels[1].exponent1, 1);  // 40 dB: row 0 as well
  for (int i = 0; i < 4; ++i) {
    const double p = QkChannelPredictCodePhase(300.0, -1000.0, i);
    EXPECT_EQ(r.channels[i].codePhase, std::fmod(QkChannelHalfChip(p) + 2.5, 1023.0)) << i;
  }
  ASSERT_EQ(DownloadSubFrameAidingHelper(d.get()), 0);
  EXPECT_EQ(r.channelCount, 7);  // 4 satellites and 2 noise channels, one more to 7
  EXPECT_EQ(r.channels[0].exponent1, 2);  // the list's 20 dB
  EXPECT_EQ(r.channels[6].svid, r.noiseReferenceSvid);
  EXPECT_NEAR(r.channels[3].expectedCodePhase, QkChannelPredictCodePhase(300.0, -1000.0, 3), 1e-3);
  r.normalisationFlag = 1;
  ASSERT_EQ(DownloadSubFrameAidingHelper(d.get()), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.channels[i].exponent1, 0);
}

// The find-HOW helper: the raw results' satellites in their order, each predicted from the
// time of its entry in the results list, gains from their SNR, and a false satellite that is
// neither in the results list nor in the aiding list.
TEST(ChannelSettings, FindHowSnapHelperUsesTheListTimes) {
  std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
  ASSERT_EQ(QkLockCreate(&d->satResultsLock, "SatResultsList"), 0);
  const s8 svids[] = {9, 1, 4};
  const float snrs[] = {30.0f, 20.0f, 12.0f};
  d->rawResults.count = 3;
  for (int i = 0; i < 3; ++i) {
    TQkSatMeasurement& m = d->rawResults.measurements[i];
    m.svid = svids[i];
    m.codePhase = 500.0f;
    m.doppler = 2000.0f;
    m.snr = snrs[i];
    d->satResults.slots[svids[i] - 1] = TQkSatResultsSlot{static_cast<u8>(svids[i]), 500.0f, 2000.0f, snrs[i],
                                                         TimeAt(100.0 - 2 * i)};
  }
  d->satResults.slots[1].svid = 2;  // found earlier, not in this snap's results
  d->snapRequest.aiding.count = 1;
  d->snapRequest.aiding.entries[0].svid = 3;
  d->snapRequest.snapStart.time = TimeAt(100.0);
  d->snapRequest.snapLength = 13312;
  d->snapRequest.sampleRate = 15 | 2 << 8;
  ASSERT_EQ(FindHowSnapAidingHelper(d.get()), 0);
  const TQkSnapRequest& r = d->snapRequest;
  EXPECT_EQ(r.channelCount, 4);
  EXPECT_EQ(r.noiseReferenceSvid, 5);
  const u32 gains[] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.channels[i].svid, svids[i]);
    const double p = QkChannelPredictCodePhase(500.0, 2000.0, 2.0 * i);
    EXPECT_EQ(r.channels[i].codePhase, std::fmod(QkChannelHalfChip(p) + 2.5, 1023.0));
    EXPECT_EQ(r.channels[i].rangeMigration, QkChannelMigrationPeriod(2000.0, 13312, true));
    EXPECT_EQ(static_cast<u32>(r.channels[i].exponent1), gains[i]);
  }
  EXPECT_EQ(r.channels[3].svid, 5);
  QkLockDestroy(&d->satResultsLock);
}

// A 13-s correlation snap of a satellite near 3 kHz: with the migration its window follows the
// code (the peak gate stays put), without it the peak leaves the 15-gate window within 4 s.
TEST(ChannelSettings, MigrationKeepsTheWindowOnALongSnap) {
  const auto visible = []() {
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
    std::vector<TSkySatTruth> out;
    TSkyTruth t{};
    SkyTruthAt(sky.get(), 0.0, &t);
    for (int i = 0; i < t.count; ++i)
      if (t.sat[i].visible) out.push_back(t.sat[i]);
    return out;
  }();
  ASSERT_FALSE(visible.empty());
  // The oscillator error that brings the fastest satellite to 3 kHz.
  const TSkySatTruth* fastest = &visible[0];
  for (const TSkySatTruth& s : visible)
    if (std::fabs(s.doppler) > std::fabs(fastest->doppler)) fastest = &s;
  const double target = fastest->doppler >= 0 ? 3000.0 : -3000.0;
  const double ppm = -(target - fastest->doppler) / 1575.42;
  const int prn = fastest->prn;
  constexpr u32 kMs = 13312;
  constexpr u32 kGates = 15;
  for (bool migrate : {true, false}) {
    SCOPED_TRACE(migrate ? "with migration" : "without");
    rgsnap::RangeGateSky rg(skytest::MakeSky(chipsnap::ScenarioBody({{prn, 50.0}}, ppm, 3)).release());
    ASSERT_TRUE(rg.ok());
    rgsnap::TSnapPlan plan;
    plan.gates = kGates;
    plan.rowMs = 2;
    plan.ms = kMs;
    rgsnap::TChannelPlan sat;
    sat.prn = prn;
    plan.channels.push_back(sat);
    plan.channels.push_back(rgsnap::TChannelPlan{});
    // The capture's own record is replaced by the helper's migration for the true Doppler.
    rgsnap::TCapture probe = rg.Capture(plan, 10);
    ASSERT_EQ(probe.rc, 0);
    const double doppler = probe.truth[0].doppler;
    ASSERT_NEAR(std::fabs(doppler), 3000.0, 50.0);
    plan.channels[0].rangeMigration = migrate ? QkChannelMigrationPeriod(doppler, kMs, false) : 0x7FFF;
    const rgsnap::TCapture cap = rg.Capture(plan, 10);
    ASSERT_EQ(cap.rc, 0);
    const u32 rows = kMs / 2;
    // Peak gate of half a second of rows and its power over the mean of the window.
    struct Peak {
      int gate;
      double contrast;
    };
    auto peakAt = [&](u32 firstRow) {
      double power[kGates] = {};
      for (u32 g = 0; g < kGates; ++g) {
        for (u32 row = firstRow; row < firstRow + 250 && row < rows; ++row) {
          const TQkComplexS8 v = QkRangeGateValue(cap.data.data(), QkRangeGateOffset(row, 0, g, kGates, 2));
          power[g] += double(v.I) * v.I + double(v.Q) * v.Q;
        }
      }
      Peak p{0, 0.0};
      double sum = 0;
      for (u32 g = 0; g < kGates; ++g) {
        sum += power[g];
        if (power[g] > power[p.gate]) p.gate = static_cast<int>(g);
      }
      p.contrast = power[p.gate] / (sum / kGates);
      return p;
    };
    const Peak first = peakAt(0);
    ASSERT_GT(first.contrast, 3.0);
    ASSERT_GE(first.gate, 1);
    ASSERT_LE(first.gate, 13);
    bool left = false;
    for (u32 second = 1; second < 13; ++second) {
      const Peak p = peakAt(second * 500);
      if (migrate) {
        EXPECT_LE(std::abs(p.gate - first.gate), 1) << "second " << second;
        EXPECT_GT(p.contrast, 3.0) << "second " << second;
      }
      if (!migrate && second <= 4 && p.contrast < 2.0) left = true;
    }
    if (!migrate) {
      EXPECT_TRUE(left);
    }
  }
}

}  // namespace
