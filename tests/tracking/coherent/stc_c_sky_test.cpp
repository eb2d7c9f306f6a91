// The coherent detector on correlation snaps of the simulated sky with the sky's data bits in
// the records: the coherent gain over the non-coherent detector on the same snaps, code phase
// and Doppler against the truth, wrong or missing bits, and the matrix set of satellites below
// the threshold.
#include <algorithm>
#include <cmath>

#include "coherent_sky.h"

namespace {

using cohtest::EBits;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - 1);
  return v[i];
}

struct TSnap {
  TSky* sky = nullptr;  // owned by the receiver below
  std::unique_ptr<rgsnap::RangeGateSky> rg;
  rgsnap::TCapture cap;
};

// One satellite, 15 gates of 2 ms, the window following the Doppler; the residual Doppler and
// the window's fraction of a gate vary with the seed.
TSnap Take(int prn, double cn0, int seed, u32 ms = 1200) {
  TSnap s;
  rgsnap::TSnapPlan plan;
  plan.gates = 15;
  plan.rowMs = 2;
  plan.ms = ms;
  rgsnap::TChannelPlan ch;
  ch.prn = prn;
  ch.windowOffset = 3.3 + 0.07 * seed;
  ch.dopplerOffset = -4.0 + 0.9 * seed;
  ch.follow = true;
  plan.channels.push_back(ch);
  plan.channels.push_back({});  // the non-coherent detector's noise reference
  s.sky = skytest::MakeSky(chipsnap::ScenarioBody({{prn, cn0}}, 0.0, seed)).release();
  s.rg = std::make_unique<rgsnap::RangeGateSky>(s.sky);
  s.cap = s.rg->Capture(plan, 30u * static_cast<u32>(seed));
  EXPECT_EQ(s.cap.rc, 0);
  return s;
}

// 16 dB-Hz over 1200 ms, measured on seeds 1..10 of this set-up: the coherent detector finds
// every one, the non-coherent detector of the same snaps three of them.
constexpr double kGainCn0 = 16.0;
constexpr int kSeeds = 10;

TEST(StcCSky, WipedBitsDetectWhatTheNonCoherentDetectorMisses) {
  const int prn = skytest::VisibleSatellites(0.0)[0].prn;
  std::vector<double> code, doppler;
  int found = 0, ncMissed = 0, foundWhereNcMissed = 0, unknownFound = 0, wrongEdgeFound = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    TSnap s = Take(prn, kGainCn0, seed);
    const bool nc = cohtest::DetectNC(s.cap).Find(prn) != nullptr;
    ncMissed += !nc;
    cohtest::PlaceBits(s.sky, s.cap, 0, EBits::Truth);
    const cohtest::TDetection d = cohtest::DetectC(s.cap, 1);
    ASSERT_EQ(d.rc, 0);
    if (const TQkSatMeasurement* m = d.Find(prn)) {
      ++found;
      foundWhereNcMissed += !nc;
      EXPECT_EQ(m->kind, 1);
      EXPECT_EQ(m->integrationMs, 0);
      code.push_back(std::fabs(cohtest::CodeError(m->codePhase, s.cap.truth[0].codePhase)));
      doppler.push_back(std::fabs(m->doppler - s.cap.truth[0].doppler));
    }
    cohtest::PlaceBits(s.sky, s.cap, 0, EBits::Unknown);
    unknownFound += cohtest::DetectC(s.cap, 1).Find(prn) != nullptr;
    cohtest::PlaceBits(s.sky, s.cap, 0, EBits::WrongEdge);
    wrongEdgeFound += cohtest::DetectC(s.cap, 1).Find(prn) != nullptr;
  }
  EXPECT_GE(found, kSeeds - 1);
  EXPECT_GE(ncMissed, kSeeds / 2) << "the level must be below the non-coherent detector's";
  EXPECT_GE(foundWhereNcMissed, ncMissed - 1);
  // The peak interpolation leaves up to 0.16 chip on two of the ten windows at this level
  // (0.13 at 18 dB-Hz): 80 % within 0.1 chip, all within 0.2.
  EXPECT_LE(Percentile(code, 0.8), 0.1);
  EXPECT_LE(Percentile(code, 1.0), 0.2);
  EXPECT_LE(Percentile(doppler, 0.9), 2.0);
  EXPECT_EQ(unknownFound, 0) << "no bits, no coherent gain";
  EXPECT_EQ(wrongEdgeFound, 0) << "bits inverted half a bit off the edge";
}

TEST(StcCSky, StrongSatellitesAndTheirStatus) {
  const int prn = skytest::VisibleSatellites(0.0)[0].prn;
  for (int seed = 1; seed <= 4; ++seed) {
    TSnap s = Take(prn, 35.0, seed);
    cohtest::PlaceBits(s.sky, s.cap, 0, EBits::Truth);
    const cohtest::TDetection d = cohtest::DetectC(s.cap, 1);
    const TQkSatMeasurement* m = d.Find(prn);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->status, kQkMeasGood);
    EXPECT_GT(m->snr, 8.25f + 2.0f);
    EXPECT_LE(std::fabs(cohtest::CodeError(m->codePhase, s.cap.truth[0].codePhase)), 0.1);
    EXPECT_LE(std::fabs(m->doppler - s.cap.truth[0].doppler), 2.0);
  }
  // 512 ms: one block at 11.5 dB.
  TSnap s = Take(prn, 35.0, 5, 512);
  cohtest::PlaceBits(s.sky, s.cap, 0, EBits::Truth);
  const cohtest::TDetection one = cohtest::DetectC(s.cap, 1);
  ASSERT_NE(one.Find(prn), nullptr);
  EXPECT_LE(std::fabs(cohtest::CodeError(one.Find(prn)->codePhase, s.cap.truth[0].codePhase)), 0.1);
}

TEST(StcCSky, TheMatrixSetHoldsTheSpectrumOfASatelliteBelowTheThreshold) {
  const int prn = skytest::VisibleSatellites(0.0)[0].prn;
  int atTruth = 0, entries = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    TSnap s = Take(prn, 13.0, seed);
    cohtest::PlaceBits(s.sky, s.cap, 0, EBits::Truth);
    TQkCoherentMatrixSet set{};
    const cohtest::TDetection d = cohtest::DetectC(s.cap, 1, &set);
    if (d.Find(prn) != nullptr) continue;
    ASSERT_EQ(set.count, 1);
    ++entries;
    EXPECT_EQ(set.recordIndex[0], 0);
    EXPECT_EQ(set.bins, 61);
    EXPECT_EQ(set.gates, 9);
    EXPECT_EQ(set.fftLength, 512);
    EXPECT_EQ(set.blockMs, 400);
    EXPECT_EQ(set.blocks, 3);
    EXPECT_EQ(set.snapGates, 15);
    EXPECT_GT(set.noise, 0.0f);
    // Truth: the gate of the code phase (at the middle of the snap, where the window followed it)
    // and the bin of the residual Doppler the chip left.
    const double gate = 14 - (s.cap.request.channels[0].codePhase - s.cap.truth[0].codePhase) * 2.0;
    const double residual = s.cap.truth[0].doppler - s.cap.request.channels[0].doppler;
    const int row = static_cast<int>(std::lround(gate)) - 3;
    const int column = 30 + static_cast<int>(std::lround(residual / (500.0 / 512.0)));
    const s32* w = set.windows[0];
    const int peak = static_cast<int>(std::max_element(w, w + kQkMatrixSetCells) - w);
    atTruth += std::abs(peak / 61 - row) <= 1 && std::abs(peak % 61 - column) <= 1;
  }
  ASSERT_GE(entries, kSeeds / 2);
  EXPECT_GE(atTruth * 10, entries * 8) << atTruth << " of " << entries;
}

}  // namespace
