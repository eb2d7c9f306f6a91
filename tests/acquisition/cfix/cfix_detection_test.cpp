// The full coherent search against the simulated sky's truth: code phase, Doppler, drift and
// the use of the data-bit wipe-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cfix_sky.h"

namespace {

using cfixtest::MakeSnap;
using cfixtest::TSearch;

int Search(cfixtest::TSkySnap& snap, TSearch& s, u32 flags = 0) {
  CFixInit(s.work.get(), CFixMemSize());
  s.Work()->state.yieldUs = 0;
  CFixInitSnap(s.work.get(), CFixMemSize(), snap.request.get(), &s.results);
  return CFix(0, s.work.get(), CFixMemSize(), snap.raw.data(), snap.request.get(), cfixtest::kSnapMs, &s.results,
              &s.thresholds, s.codeIndex, flags, nullptr);
}

using cfixtest::Highest;

TEST(CfixDetection, WeakSatellitesFoundWithinTruth) {
  const std::vector<int> kPrns = Highest(8);
  ASSERT_EQ(kPrns.size(), 8u);
  std::vector<std::pair<int, double>> sats;
  // Weakest first: six reliable satellites end the search, so the strong ones come last.
  const double cn0[] = {22, 23, 25, 26, 27, 28, 29, 30};
  const std::vector<float> errors = {150, -200, 80, 0, -120, 200, -60, 40};
  for (size_t i = 0; i < kPrns.size(); ++i) sats.push_back({kPrns[i], cn0[i]});
  auto snap = MakeSnap(sats, errors, 0.0, 11);
  ASSERT_TRUE(snap.sky);
  TSearch s;
  ASSERT_EQ(Search(snap, s), 0);
  int found = 0;
  for (size_t i = 0; i < kPrns.size(); ++i) {
    const TSkySatTruth* t = cfixtest::SatTruth(snap.truth, kPrns[i]);
    ASSERT_NE(t, nullptr);
    const TQkSatMeasurement* m = s.Find(kPrns[i]);
    if (m == nullptr) {
      // Below 25 dB-Hz a satellite may stay under MIN-SNR; six reliable ones end the search.
      if (cn0[i] >= 25 && s.Work()->state.reliableCount <= 5) ADD_FAILURE() << "prn " << kPrns[i] << " missed";
      std::printf("prn %d cn0 %.0f not reported (snr %.1f)\n", kPrns[i], cn0[i], s.Work()->results[kPrns[i]].snr);
      continue;
    }
    const double codeError = chipsnap::CodeDifference(m->codePhase, chipsnap::EpochCodePhase(*t));
    std::printf("prn %d cn0 %.0f code %.3f truth %.3f (%.3f) doppler %.2f truth %.2f snr %.1f\n", kPrns[i], cn0[i],
                m->codePhase, chipsnap::EpochCodePhase(*t), codeError, m->doppler, t->doppler, m->snr);
    ++found;
    EXPECT_LE(std::fabs(codeError), 0.1) << "prn " << kPrns[i];
    if (cn0[i] >= 26) {
      EXPECT_LE(std::fabs(m->doppler - t->doppler), 1.0) << "prn " << kPrns[i];
    }
  }
  EXPECT_GE(found, 6);
}

}  // namespace

namespace {

// With exact aiding and a 0.8-ppm oscillator the drift estimate is the simulated drift.
TEST(CfixDetection, DriftEstimateMatchesSimulatedDrift) {
  const std::vector<int> prns = Highest(4);
  std::vector<std::pair<int, double>> sats;
  for (int p : prns) sats.push_back({p, 32});
  auto snap = MakeSnap(sats, {}, 0.8, 5);
  ASSERT_TRUE(snap.sky);
  TSearch s;
  ASSERT_EQ(Search(snap, s), 0);
  ASSERT_EQ(s.results.count, 4);
  EXPECT_NEAR(s.results.driftEstimate, 0.8, 0.01);
  EXPECT_EQ(s.results.state, 1);
  EXPECT_EQ(s.results.integrationMs, cfixtest::kSnapMs);
  // Steering: the first reliable satellite clears the drift offset; after two the window halves.
  EXPECT_EQ(s.Work()->state.driftDopplerOffset, 0.0f);
  EXPECT_EQ(s.Work()->state.fullSpanCount, 2);
  EXPECT_EQ(s.Work()->state.halfSpanCount, 2);
}

// The bits are really wiped off: with every other bit inverted the satellite's power leaves
// its Doppler (the inversions modulate it to +-25 Hz), so the peak loses at least 3 dB and
// moves off the true Doppler, or the satellite is lost.
TEST(CfixDetection, WrongBitsLoseTheCoherentPeak) {
  const std::vector<int> prns = Highest(1);
  auto snap = MakeSnap({{prns[0], 25}}, {}, 0.0, 3);
  ASSERT_TRUE(snap.sky);
  const TSkySatTruth* t = cfixtest::SatTruth(snap.truth, prns[0]);
  TSearch good;
  ASSERT_EQ(Search(snap, good), 0);
  ASSERT_NE(good.Find(prns[0]), nullptr);
  EXPECT_GT(good.Find(prns[0])->snr, QKAGPS_DEFAULT_CFIX_MIN_SNR);
  EXPECT_LE(std::fabs(good.Find(prns[0])->doppler - t->doppler), 1.0);
  for (int j = 1; j < 64; j += 2) snap.request->wipeOffBits[j] = static_cast<u8>(-static_cast<s8>(snap.request->wipeOffBits[j]));
  TSearch bad;
  ASSERT_EQ(Search(snap, bad), 0);
  const TQkCfixSatResult& r = bad.Work()->results[prns[0]];
  std::printf("good %.1f dB, inverted bits %.1f dB at %.1f Hz (truth %.1f)\n", good.Find(prns[0])->snr, r.snr, r.doppler,
              t->doppler);
  EXPECT_LT(r.snr, good.Find(prns[0])->snr - 3.0f);
  if (bad.Find(prns[0]) != nullptr) {
    EXPECT_GT(std::fabs(r.doppler - t->doppler), 10.0);
  }
}

// Six satellites without a detection end the search before the seventh.
TEST(CfixDetection, SixMissesEndTheSearch) {
  const std::vector<int> prns = Highest(7);
  auto snap = MakeSnap({{prns[6], 40}}, {}, 0.0, 4);
  ASSERT_TRUE(snap.sky);
  cfixtest::SixAbsentThenPresent(snap, prns);
  TQkAidingList& list = snap.request->aiding;
  TSearch s;
  ASSERT_EQ(Search(snap, s), 0);
  EXPECT_EQ(s.results.count, 0);
  EXPECT_EQ(s.Work()->results[prns[6]].found, 0);
  // The same list with the present satellite first is found.
  std::swap(list.entries[0], list.entries[6]);
  TSearch t;
  ASSERT_EQ(Search(snap, t), 0);
  EXPECT_NE(t.Find(prns[6]), nullptr);
}

// Strong Dopplers: the code phase refers to the snap start, not to the middle of the sum.
TEST(CfixDetection, CodePhaseAtTheSnapStartAtStrongDopplers) {
  cfixtest::ExpectNoCodeDopplerBias([](cfixtest::TSkySnap& snap, int prn) {
    TSearch s;
    CFixInitSnap(s.work.get(), CFixMemSize(), snap.request.get(), &s.results);
    EXPECT_EQ(CFix(0, s.work.get(), CFixMemSize(), snap.raw.data(), snap.request.get(), cfixtest::kSnapMs,
                   &s.results, &s.thresholds, s.codeIndex, 0, nullptr),
              0);
    const TQkSatMeasurement* m = s.Find(prn);
    return m != nullptr ? *m : TQkSatMeasurement{};
  });
}

}  // namespace

namespace {

// The code phase between two samples: the highest satellite near 0 Hz (its code hardly drifts
// over the sum) with its code epoch at 16 positions a sixteenth of a sample apart, over noise
// seeds: the mean error at each position is the bias of the interpolation on the upsampled peak
// (the noise of a 40 dB-Hz satellite, about 0.015 chip, averages down over the seeds). The
// form with its former bias polynomial: position means from -0.073 to +0.017 chip, 95th
// percentile 0.070; corrected: -0.030 to +0.021, 95th 0.032.
TEST(CfixDetection, NoBiasBetweenTheSamplesOfAChip) {
  const int prn = cfixtest::Highest(1).at(0);
  constexpr int kPositions = 16;
  const int seeds[] = {7, 8, 9};
  std::vector<double> magnitude;
  double worst = 0.0, spreadLo = 1e9, spreadHi = -1e9;
  for (int k = 0; k < kPositions; ++k) {
    double mean = 0.0;
    for (const int seed : seeds) {
      const double chips = 300.0 + k / static_cast<double>(kPositions) * 1023.0 / 1024.0;
      auto snap = cfixtest::PlacedSnapAt(prn, 150.0, chips, seed);
      ASSERT_TRUE(snap.sky);
      const TSkySatTruth* t = cfixtest::SatTruth(snap.truth, prn);
      TSearch s;
      ASSERT_EQ(Search(snap, s), 0);
      const TQkSatMeasurement* m = s.Find(prn);
      ASSERT_NE(m, nullptr) << chips;
      const double error = chipsnap::CodeDifference(m->codePhase, chipsnap::EpochCodePhase(*t));
      magnitude.push_back(std::fabs(error));
      mean += error / std::size(seeds);
    }
    std::printf("code at %2d/16 of a sample: mean error %+.4f chip\n", k, mean);
    worst = std::max(worst, std::fabs(mean));
    spreadLo = std::min(spreadLo, mean);
    spreadHi = std::max(spreadHi, mean);
  }
  std::sort(magnitude.begin(), magnitude.end());
  const double p95 = magnitude[static_cast<size_t>(0.95 * magnitude.size())];
  std::printf("largest position mean %.4f chip, spread %.4f, 95th percentile |error| %.4f chip\n", worst,
              spreadHi - spreadLo, p95);
  EXPECT_LE(worst, 0.045);
  EXPECT_LE(spreadHi - spreadLo, 0.07);
  EXPECT_LE(p95, 0.05);
}

}  // namespace
