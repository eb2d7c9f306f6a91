// Detection truth of the non-coherent acquisition on snaps of the simulated sky: satellites
// with known code phase, Doppler and C/N0, a drifting TCXO, real navigation data bits and
// thermal noise, quantised and packed as the chip stores them. The search must find each
// satellite at its code phase of the snap start and its observed frequency, report none that
// is absent, and find nothing in noise.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "acquisition/ncfix_manager.h"
#include "dsp/fft.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/sky_visible.h"
#include "support/ncfix_call.h"

namespace {

constexpr double kDriftPpm = 0.5;
constexpr double kL1PerPpm = 1575.42;  // Hz of carrier per ppm of TCXO error

struct Search : NcfixCall {
  Search(int ms, int bits) : NcfixCall(ms, bits, static_cast<float>(kDriftPpm)) { offset = 0.0f; }
  int Run(const std::vector<u8>& raw) { return NcfixCall::Run(raw.data()); }
};

// The visible satellites of the bundled scenario's sky, highest first by elevation.
std::vector<TSkySatTruth> Visible() { return skytest::VisibleSatellites(kDriftPpm); }

TEST(NcfixDetection, SevenSatellitesFoundAtTheirCodePhaseAndObservedFrequency) {
  const std::vector<TSkySatTruth> visible = Visible();
  ASSERT_GE(visible.size(), 8u);
  const double cn0[7] = {45, 42.5, 40, 37.5, 35, 32.5, 30};
  std::vector<std::pair<int, double>> sats;
  for (int i = 0; i < 7; ++i) sats.push_back({visible[i].prn, cn0[i]});
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, kDriftPpm, 11));
  ASSERT_TRUE(sky);
  TSkyTruth truth{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &truth), 0);
  const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 256, 2);
  ASSERT_EQ(raw.size(), 256u * 512u);

  Search s(256, 2);
  const int absent = visible[7].prn;  // visible but left out of the sky
  for (const auto& sat : truth.sat)
    for (int i = 0; i < 7; ++i)
      if (sat.prn == sats[i].first) s.Aid(sat.prn, sat.doppler + kL1PerPpm * kDriftPpm);
  s.Aid(absent, visible[7].doppler + kL1PerPpm * kDriftPpm);
  ASSERT_EQ(s.Run(raw), 0);

  EXPECT_EQ(s.Find(absent), nullptr);
  for (int i = 0; i < 7; ++i) {
    const TSkySatTruth* t = nullptr;
    for (int k = 0; k < truth.count; ++k)
      if (truth.sat[k].prn == sats[i].first) t = &truth.sat[k];
    ASSERT_NE(t, nullptr);
    const TQkSatMeasurement* m = s.Find(t->prn);
    ASSERT_NE(m, nullptr) << "PRN " << t->prn << " at " << cn0[i] << " dB-Hz not found";
    const bool strong = cn0[i] >= 40;
    const double codeError = chipsnap::CodeDifference(m->codePhase, chipsnap::EpochCodePhase(*t));
    EXPECT_LE(std::fabs(codeError), strong ? 0.25 : 0.5) << "PRN " << t->prn << " at " << cn0[i];
    EXPECT_LE(std::fabs(m->doppler - t->doppler), strong ? 20.0 : 31.0) << "PRN " << t->prn << " at " << cn0[i];
    // Status 0 only more than 2 dB above the detection level of the detection point: 6.9 + 3 dB
    // at 128 ms, 5.3 dB at the last point (256 ms); 3 otherwise.
    EXPECT_TRUE(m->status == 0 || m->status == 3);
    if (m->status == 0) {
      EXPECT_GT(m->snr, 5.3f + 2.0f) << t->prn;
    } else {
      EXPECT_LE(m->snr, 9.9f + 2.0f) << t->prn;
    }
    std::printf("PRN %2d %4.1f dB-Hz: code %8.3f (true %8.3f) Doppler %8.1f (true %8.1f) SNR %5.2f status %d\n",
                t->prn, cn0[i], m->codePhase, chipsnap::EpochCodePhase(*t), m->doppler, t->doppler, m->snr,
                m->status);
  }
}

TEST(NcfixDetection, NoiseOnlySnapsGiveNoDetection) {
  const std::vector<TSkySatTruth> visible = Visible();
  ASSERT_GE(visible.size(), 7u);
  std::vector<std::pair<int, double>> sats;
  for (int i = 0; i < 7; ++i) sats.push_back({visible[i].prn, 0.0});  // signals far below the noise
  int detections = 0;
  for (int seed = 1; seed <= 20; ++seed) {
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, kDriftPpm, 100 + seed));
    ASSERT_TRUE(sky);
    const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 256, 2);
    Search s(256, 2);
    for (int i = 0; i < 7; ++i) s.Aid(visible[i].prn, visible[i].doppler + kL1PerPpm * kDriftPpm);
    ASSERT_EQ(s.Run(raw), 0);
    detections += s.count;
    for (int i = 0; i < s.count; ++i)
      ADD_FAILURE() << "seed " << seed << ": PRN " << int(s.results[i].svid) << " SNR " << s.results[i].snr;
  }
  EXPECT_EQ(detections, 0);
}

TEST(NcfixDetection, FloatAndRadix4InverseTransformsFindTheSameSatellites) {
  ASSERT_EQ(QkFftPlatformInit(), 0);
  const std::vector<TSkySatTruth> visible = Visible();
  ASSERT_GE(visible.size(), 7u);
  const double cn0[7] = {45, 42.5, 40, 37.5, 35, 32.5, 30};
  std::vector<std::pair<int, double>> sats;
  for (int i = 0; i < 7; ++i) sats.push_back({visible[i].prn, cn0[i]});
  for (int seed : {11, 12, 13}) {
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, kDriftPpm, seed));
    ASSERT_TRUE(sky);
    const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 256, 2);
    auto run = [&](int platform, Search& s) {
      QkFftPlatformSelect(platform);
      for (int i = 0; i < 7; ++i) s.Aid(visible[i].prn, visible[i].doppler + kL1PerPpm * kDriftPpm);
      const int rc = s.Run(raw);
      QkFftPlatformSelect(1);
      return rc;
    };
    Search radix4(256, 2), platform(256, 2);
    ASSERT_EQ(run(0, radix4), 0);
    ASSERT_EQ(run(1, platform), 0);
    ASSERT_EQ(platform.count, radix4.count) << "seed " << seed;
    for (int i = 0; i < radix4.count; ++i) {
      const TQkSatMeasurement& r = radix4.results[i];
      const TQkSatMeasurement* p = platform.Find(r.svid);
      ASSERT_NE(p, nullptr) << "seed " << seed << " PRN " << int(r.svid);
      EXPECT_LE(std::fabs(chipsnap::CodeDifference(p->codePhase, r.codePhase)), 0.05) << int(r.svid);
      EXPECT_LE(std::fabs(p->doppler - r.doppler), 5.0) << int(r.svid);
    }
  }
}

}  // namespace
