// The spot coherent search against the simulated sky's truth: code phase and Doppler of weak
// satellites, the steering after the first reliable satellite, the use of the wipe-off bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "spot_sky.h"

namespace {

using cfixtest::MakeSnap;

using cfixtest::Highest;

// Prints and checks one satellite's measurement against the truth; false when not reported.
bool CheckAgainstTruth(const spottest::TSpotSearch& s, const cfixtest::TSkySnap& snap, int prn, double cn0) {
  const TSkySatTruth* t = cfixtest::SatTruth(snap.truth, prn);
  const TQkSatMeasurement* m = s.Find(prn);
  if (m == nullptr) {
    std::printf("prn %d cn0 %.0f not reported\n", prn, cn0);
    return false;
  }
  const double codeError = chipsnap::CodeDifference(m->codePhase, chipsnap::EpochCodePhase(*t));
  std::printf("prn %d cn0 %.0f code %.3f truth %.3f (%.3f) doppler %.2f truth %.2f snr %.1f\n", prn, cn0, m->codePhase,
              chipsnap::EpochCodePhase(*t), codeError, m->doppler, t->doppler, m->snr);
  EXPECT_LE(std::fabs(codeError), 0.1) << "prn " << prn;
  if (cn0 >= 26) {
    EXPECT_LE(std::fabs(m->doppler - t->doppler), 1.0) << "prn " << prn;
  }
  return true;
}

// Eight satellites at 22..30 dB-Hz, aiding 60 s old: the spot search (512 ms, then 256 ms after
// the first reliable satellite) finds them at the simulated code phase and Doppler. The aiding
// errors share a common 150 Hz (an oscillator offset the aiding does not know) plus up to
// +-50 Hz of their own, so the steering by the mean error is exercised.
TEST(SpotDetection, WeakSatellitesFoundWithinTruth) {
  const std::vector<int> prns = Highest(8);
  ASSERT_EQ(prns.size(), 8u);
  const double cn0[] = {30, 22, 23, 25, 26, 27, 28, 29};
  const std::vector<float> errors = {150, 200, 110, 170, 100, 190, 130, 150};
  std::vector<std::pair<int, double>> sats;
  for (size_t i = 0; i < prns.size(); ++i) sats.push_back({prns[i], cn0[i]});
  auto snap = MakeSnap(sats, errors, 0.0, 11);
  ASSERT_TRUE(snap.sky);
  spottest::TSpotSearch s;
  spottest::SetAges(s, snap, 60.0);
  ASSERT_EQ(spottest::RunManager(s, snap), 0);
  EXPECT_EQ(s.Work()->state.fullSpanCount, 0);  // the full search did not run
  int found = 0;
  for (size_t i = 0; i < prns.size(); ++i) {
    const bool reported = CheckAgainstTruth(s, snap, prns[i], cn0[i]);
    found += reported;
    // Seven detected satellites (or six reliable ones) end the search before the rest.
    const TQkCfixState& st = s.Work()->state;
    const bool ended = st.reliableCount > 5 || st.detectedCount > 6;
    if (!reported && cn0[i] >= 25 && !(ended && s.Work()->results[prns[i]].found == 0))
      ADD_FAILURE() << "prn " << prns[i] << " missed";
  }
  EXPECT_GE(found, 6);
  EXPECT_EQ(s.reliable, s.Work()->state.reliableCount);
}

// With exact aiding and a 0.8-ppm oscillator: the drift estimate is the simulated drift; the
// first reliable satellite clears the drift offset and every later 512-ms entry runs 256 ms.
TEST(SpotDetection, DriftAndSteeringAfterTheFirstReliable) {
  const std::vector<int> prns = Highest(4);
  std::vector<std::pair<int, double>> sats;
  for (int p : prns) sats.push_back({p, 32});
  auto snap = MakeSnap(sats, {}, 0.8, 5);
  ASSERT_TRUE(snap.sky);
  spottest::TSpotSearch s;
  CFixInitSnap(s.spotWork.get(), SpotCfix_MemSize(), snap.request.get(), &s.results);
  s16 L[kQkSpotScopeEntries], W[kQkSpotScopeEntries];
  for (int i = 0; i < kQkSpotScopeEntries; ++i) L[i] = 512, W[i] = 64;
  ASSERT_EQ(SpotCFix(s.spotWork.get(), SpotCfix_MemSize(), snap.raw.data(), snap.request.get(), 512, &s.results,
                     &s.thresholds, L, W, s.codeIndex, 0.8f, 0, nullptr),
            0);
  ASSERT_EQ(s.results.count, 4);
  for (size_t i = 0; i < prns.size(); ++i) CheckAgainstTruth(s, snap, prns[i], 32);
  EXPECT_NEAR(s.results.driftEstimate, 0.8, 0.01);
  EXPECT_EQ(s.Work()->state.driftDopplerOffset, 0.0f);
  EXPECT_EQ(s.Work()->state.reliableCount, 4);
  EXPECT_EQ(L[0], 512);
  EXPECT_EQ(L[1], 256);
  EXPECT_EQ(L[3], 256);
  EXPECT_EQ(L[4], 512);  // beyond the list
  // The last Doppler row is outside the spot search's bin range and stays 0.
  const u8* last = s.Work()->matrix[511];
  EXPECT_TRUE(std::all_of(last, last + 1024, [](u8 b) { return b == 0; }));
  EXPECT_FALSE(std::all_of(s.Work()->matrix[510], s.Work()->matrix[510] + 1024, [](u8 b) { return b == 0; }));
}

// The bits are really wiped off. Every other bit inverted leaves a 25-Hz square wave on the
// signal: its strongest lines (-3.9 dB, 25 Hz off) are what the search can still find, so the
// peak loses more than 3 dB and leaves the true Doppler. Wrong bits without such a pattern
// (a pseudo-random half of them inverted) drop the 25 dB-Hz satellite below MIN-SNR.
TEST(SpotDetection, WrongBitsLoseTheSatellite) {
  const std::vector<int> prns = Highest(1);
  auto snap = MakeSnap({{prns[0], 25}}, {}, 0.0, 3);
  ASSERT_TRUE(snap.sky);
  const TSkySatTruth* t = cfixtest::SatTruth(snap.truth, prns[0]);
  spottest::TSpotSearch good;
  spottest::SetAges(good, snap, 60.0);
  ASSERT_EQ(spottest::RunManager(good, snap), 0);
  const TQkSatMeasurement* m = good.Find(prns[0]);
  ASSERT_NE(m, nullptr);
  EXPECT_LE(std::fabs(m->doppler - t->doppler), 1.0);
  u8 right[64];
  std::memcpy(right, snap.request->wipeOffBits, 64);
  auto invert = [&](bool (*pick)(int)) {
    for (int j = 0; j < 64; ++j)
      snap.request->wipeOffBits[j] = pick(j) ? static_cast<u8>(-static_cast<s8>(right[j])) : right[j];
    spottest::TSpotSearch s;
    spottest::SetAges(s, snap, 60.0);
    EXPECT_EQ(spottest::RunManager(s, snap), 0);
    return s.Work()->results[prns[0]];
  };
  const TQkCfixSatResult alternate = invert([](int j) { return j % 2 == 1; });
  std::printf("right bits %.1f dB; every other inverted %.1f dB at %.1f Hz (truth %.1f)\n", m->snr, alternate.snr,
              alternate.doppler, t->doppler);
  EXPECT_LT(alternate.snr, m->snr - 3.0f);
  EXPECT_GT(std::fabs(alternate.doppler - t->doppler), 10.0);
  // A fixed pseudo-random half: the bits j where 5j + 1 has an odd number of ones.
  const TQkCfixSatResult scrambled = invert([](int j) { return __builtin_popcount(static_cast<unsigned>(j) * 5u + 1u) % 2 == 1; });
  std::printf("scrambled %.1f dB\n", scrambled.snr);
  EXPECT_LT(scrambled.snr, QKAGPS_DEFAULT_CFIX_MIN_SNR);
}

// Six satellites without a detection end the spot search before the seventh.
TEST(SpotDetection, SixMissesEndTheSearch) {
  const std::vector<int> prns = Highest(7);
  auto snap = MakeSnap({{prns[6], 40}}, {}, 0.0, 4);
  ASSERT_TRUE(snap.sky);
  cfixtest::SixAbsentThenPresent(snap, prns);
  TQkAidingList& list = snap.request->aiding;
  spottest::TSpotSearch s;
  spottest::SetAges(s, snap, 20.0);
  ASSERT_EQ(spottest::RunManager(s, snap), 0);
  EXPECT_EQ(s.results.count, 0);
  EXPECT_EQ(s.Work()->results[prns[6]].found, 0);
  std::swap(list.entries[0], list.entries[6]);
  spottest::TSpotSearch t;
  spottest::SetAges(t, snap, 20.0);
  ASSERT_EQ(spottest::RunManager(t, snap), 0);
  EXPECT_NE(t.Find(prns[6]), nullptr);
}

// Strong Dopplers: the code phase refers to the snap start. A strong satellite's Doppler cells
// must keep their values through the fixed-point steps (no clipped code spectra, no wrapped
// transform), or its drift looks shorter and the code comes out as it was early in the snap.
TEST(SpotDetection, CodePhaseAtTheSnapStartAtStrongDopplers) {
  cfixtest::ExpectNoCodeDopplerBias([](cfixtest::TSkySnap& snap, int prn) {
    spottest::TSpotSearch s;
    CFixInitSnap(s.spotWork.get(), SpotCfix_MemSize(), snap.request.get(), &s.results);
    s16 L[kQkSpotScopeEntries], W[kQkSpotScopeEntries];
    for (int i = 0; i < kQkSpotScopeEntries; ++i) L[i] = 512, W[i] = 64;
    EXPECT_EQ(SpotCFix(s.spotWork.get(), SpotCfix_MemSize(), snap.raw.data(), snap.request.get(), 512, &s.results,
                       &s.thresholds, L, W, s.codeIndex, snap.request->tcxoDrift, 0, nullptr),
              0);
    const TQkSatMeasurement* m = s.Find(prn);
    return m != nullptr ? *m : TQkSatMeasurement{};
  });
}

}  // namespace
