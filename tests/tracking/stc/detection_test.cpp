// The non-coherent detector on correlation snaps of the simulated sky, programmed through the
// hardware: code phase and Doppler against the synthesiser's truth over a table of noise seeds,
// strong satellites finishing at the first check, channels without signal, and windows that
// move during long snaps.
#include <algorithm>
#include <cmath>

#include "stc_sky.h"
#include "tracking/smeared_svs.h"

namespace {

using stctest::CodeError;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - 1);
  return v[i];
}

struct TSatCase {
  double cn0;
  double codeBound;  // chips, 90th percentile
};

TEST(StcNcSky, CodePhaseAndDopplerAgainstTruthOverSeeds) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_GE(vis.size(), 4u);
  const TSatCase cases[] = {{45.0, 0.05}, {35.0, 0.1}, {30.0, 0.1}, {24.0, 0.25}};
  constexpr int kSeeds = 12;
  std::vector<double> code[4], doppler[4];
  int reported[4] = {}, firstCheck45 = 0, usedIsLongest = 0, silentReported = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    std::vector<std::pair<int, double>> sats;
    rgsnap::TSnapPlan plan;
    for (int k = 0; k < 4; ++k) {
      sats.push_back({vis[k].prn, cases[k].cn0});
      rgsnap::TChannelPlan c;
      c.prn = vis[k].prn;
      // Windows at varied fractions of a gate, residual Dopplers across the bins.
      c.windowOffset = 2.5 + 0.29 * ((seed + k) % 8);
      c.dopplerOffset = -90.0 + 16.0 * ((3 * seed + k) % 12);
      c.follow = true;
      plan.channels.push_back(c);
    }
    plan.channels.push_back({});  // a PRN the sky does not hold
    plan.channels.push_back({});  // the noise reference
    rgsnap::RangeGateSky sky(skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed)).release());
    ASSERT_TRUE(sky.ok());
    rgsnap::TCapture cap = sky.Capture(plan, 40u * static_cast<u32>(seed));
    ASSERT_EQ(cap.rc, 0);
    const stctest::TDetection d = stctest::Detect(cap);
    ASSERT_EQ(d.rc, 0);
    int longest = 0;
    for (int k = 0; k < 4; ++k) {
      const TQkSatMeasurement* m = d.Find(vis[k].prn);
      if (m == nullptr) continue;
      ++reported[k];
      EXPECT_EQ(m->kind, 0);
      code[k].push_back(std::fabs(CodeError(m->codePhase, cap.truth[k].codePhase)));
      doppler[k].push_back(std::fabs(m->doppler - cap.truth[k].doppler));
      longest = std::max<int>(longest, m->integrationMs);
      if (k == 0 && m->integrationMs == 260) ++firstCheck45;
    }
    silentReported += d.Find(cap.truth[4].prn) != nullptr;
    usedIsLongest += d.usedMs == longest;
  }
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(testing::Message() << cases[k].cn0 << " dB-Hz");
    EXPECT_GE(reported[k], k < 3 ? kSeeds : kSeeds - 2);
    EXPECT_LE(Percentile(code[k], 0.9), cases[k].codeBound);
    EXPECT_LE(Percentile(doppler[k], 0.9), k < 3 ? 10.0 : 20.0);
  }
  EXPECT_EQ(firstCheck45, kSeeds) << "a strong satellite ends at the first check";
  EXPECT_EQ(usedIsLongest, kSeeds);
  EXPECT_EQ(silentReported, 0) << "a channel without signal leaves no entry";
}

// The code phase between two gates: strong satellites whose windows sit at 16 positions across
// one gate (half a chip), four snaps at each. The satellite nearest 0 Hz stays where its window
// puts it, so the mean error at each position is the bias the three-point form would have on
// the gates' triangle peak (up to 0.03 chip between the gates, far above a 45 dB-Hz
// satellite's noise); the one of the largest Doppler drifts over a gate during the sum. (The correlation rows' noise does not follow the scenario's seed: the repeated
// snaps of one sky give the independent noise.)
TEST(StcNcSky, NoBiasBetweenTheGates) {
  auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_GE(vis.size(), 2u);
  std::sort(vis.begin(), vis.end(), [](const auto& a, const auto& b) { return std::fabs(a.doppler) < std::fabs(b.doppler); });
  const int prns[2] = {vis.front().prn, vis.back().prn};
  ASSERT_LT(std::fabs(vis.front().doppler), 500.0);
  ASSERT_GT(std::fabs(vis.back().doppler), 2500.0);
  constexpr int kPositions = 16, kRepeats = 4;
  std::vector<double> all[2], atPosition[kPositions];
  rgsnap::RangeGateSky sky(
      skytest::MakeSky(chipsnap::ScenarioBody({{prns[0], 45.0}, {prns[1], 45.0}}, 0.0, 3)).release());
  ASSERT_TRUE(sky.ok());
  for (int r = 0; r < kRepeats; ++r) {
    for (int p = 0; p < kPositions; ++p) {
      rgsnap::TSnapPlan plan;
      plan.ms = 512;
      for (int k = 0; k < 2; ++k) {
        rgsnap::TChannelPlan c;
        c.prn = prns[k];
        c.windowOffset = 3.0 + 0.5 * p / kPositions;
        c.follow = true;
        plan.channels.push_back(c);
      }
      plan.channels.push_back({});  // the noise reference
      rgsnap::TCapture cap = sky.Capture(plan, 20);
      ASSERT_EQ(cap.rc, 0);
      const stctest::TDetection d = stctest::Detect(cap);
      ASSERT_EQ(d.rc, 0);
      for (int k = 0; k < 2; ++k) {
        const TQkSatMeasurement* m = d.Find(prns[k]);
        ASSERT_NE(m, nullptr) << prns[k];
        const double e = CodeError(m->codePhase, cap.truth[k].codePhase);
        all[k].push_back(std::fabs(e));
        if (k == 0) atPosition[p].push_back(e);
      }
    }
  }
  double worstMean = 0.0;
  for (int p = 0; p < kPositions; ++p) {
    double sum = 0.0;
    for (double e : atPosition[p]) sum += e;
    const double mean = sum / atPosition[p].size();
    std::printf("window at %2d/16 of a gate: mean error %+.4f chip\n", p, mean);
    worstMean = std::max(worstMean, std::fabs(mean));
  }
  std::printf("largest position mean %.4f chip; 95th percentile |error| %.4f chip (near 0 Hz), %.4f chip (fast)\n",
              worstMean, Percentile(all[0], 0.95), Percentile(all[1], 0.95));
  EXPECT_LE(worstMean, 0.01);
  EXPECT_LE(Percentile(all[0], 0.95), 0.02);
  EXPECT_LE(Percentile(all[1], 0.95), 0.06);
}

// A satellite with a large Doppler drifts through a window that the chip moves every 200 ms
// (a step that does not match the drift exactly): the detector undoes both.
TEST(StcNcSky, MovingWindowAtLargeDoppler) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_FALSE(vis.empty());
  const auto fast = *std::max_element(vis.begin(), vis.end(), [](const auto& a, const auto& b) {
    return std::fabs(a.doppler) < std::fabs(b.doppler);
  });
  ASSERT_GT(std::fabs(fast.doppler), 2500.0) << "the scenario has a satellite near 3 kHz";
  std::vector<double> code, doppler;
  int moved = 0;
  for (int seed = 1; seed <= 10; ++seed) {
    rgsnap::RangeGateSky sky(
        skytest::MakeSky(chipsnap::ScenarioBody({{fast.prn, 23.0}}, 0.0, 100 + seed)).release());
    ASSERT_TRUE(sky.ok());
    rgsnap::TSnapPlan plan;
    plan.ms = 2000;
    rgsnap::TChannelPlan c;
    c.prn = fast.prn;
    c.windowOffset = 3.0 + 0.21 * seed;
    c.rangeMigration = static_cast<s16>(fast.doppler > 0 ? 200 : -200);
    plan.channels = {c, {}};
    rgsnap::TCapture cap = sky.Capture(plan, 30u * static_cast<u32>(seed));
    ASSERT_EQ(cap.rc, 0);
    const stctest::TDetection d = stctest::Detect(cap);
    ASSERT_EQ(d.rc, 0);
    const TQkSatMeasurement* m = d.Find(fast.prn);
    if (m == nullptr) continue;
    moved += m->integrationMs >= 400;
    code.push_back(std::fabs(CodeError(m->codePhase, cap.truth[0].codePhase)));
    doppler.push_back(std::fabs(m->doppler - cap.truth[0].doppler));
  }
  EXPECT_GE(code.size(), 9u);
  EXPECT_GE(moved, 5) << "most detections integrate over several window moves";
  EXPECT_LE(Percentile(code, 0.9), 0.1);
  EXPECT_LE(Percentile(doppler, 0.9), 10.0);
}

}  // namespace

namespace {

// A 50 dB-Hz satellite leaks into the channels of PRNs the sky does not hold (rows from the
// rendered samples, where the codes' cross-correlation is real): the detector reports the leak
// as weak satellites at the strong one's Doppler, and the smeared-satellite filter removes
// them while the strong one stays.
TEST(StcNcSky, CrossCorrelationOfAStrongSatelliteIsFilteredOut) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_FALSE(vis.empty());
  const int strong = vis[0].prn;
  rgsnap::RangeGateSky sky(skytest::MakeSky(chipsnap::ScenarioBody({{strong, 50.0}}, 0.0, 7)).release(), false);
  ASSERT_TRUE(sky.ok());
  rgsnap::TSnapPlan plan;
  rgsnap::TChannelPlan mine;
  mine.prn = strong;
  plan.channels.push_back(mine);
  // Other PRNs listening at the strong satellite's Doppler, windows spread over the code.
  for (int prn = 1, n = 0; prn <= 32 && n < 8; ++prn) {
    if (prn == strong) continue;
    rgsnap::TChannelPlan c;
    c.prn = prn;
    c.dopplerOf = strong;
    c.windowOffset = 3.5 + 37.0 * n++;
    plan.channels.push_back(c);
  }
  plan.channels.push_back({});
  rgsnap::TCapture cap = sky.Capture(plan);
  ASSERT_EQ(cap.rc, 0);
  TQkSpThresholds t = stctest::DefaultThresholds();
  t.track.overFlow = 127;  // the strong satellite's own rows reach the top of the 8-bit range
  stctest::TDetection d = stctest::Detect(cap, 1, &t);
  ASSERT_EQ(d.rc, 0);
  const TQkSatMeasurement* own = d.Find(strong);
  ASSERT_NE(own, nullptr);
  ASSERT_GT(own->snr, 30.0f) << "strong enough for the filter's first sets";
  int leaks = 0;
  for (int i = 0; i < d.count; ++i) {
    if (d.results[i].svid == strong) continue;
    ++leaks;
    EXPECT_LT(d.results[i].snr, 12.0f);
    EXPECT_NEAR(d.results[i].doppler, own->doppler, 15.0f) << "the leak sits at the strong Doppler";
  }
  ASSERT_GE(leaks, 3) << "the codes' cross-correlation shows in several channels";
  std::vector<u8> pad(1024);
  ASSERT_EQ(SpFindSmearedSVs(d.results, &d.count, 2, &t, pad.data(), static_cast<u32>(pad.size())), 0);
  ASSERT_EQ(d.count, 1);
  EXPECT_EQ(d.results[0].svid, strong);
}

}  // namespace
