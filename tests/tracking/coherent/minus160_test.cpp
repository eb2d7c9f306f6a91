// The position-domain search over the coherent spectra of six weak satellites of the simulated
// sky whose predicted code phases carry a known receiver-position error (the projection of one
// grid hypothesis on each line of sight), a noise-only set, the parameters and refusals.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "coherent_sky.h"
#include "support/log_capture.h"
#include "tracking/minus160.h"

namespace {

using cohtest::EBits;

struct TSixSnap {
  TSky* sky = nullptr;
  std::unique_ptr<rgsnap::RangeGateSky> rg;
  rgsnap::TCapture cap;
  float los[16][3]{};
  int shifts[6]{};  // gates from each prediction to the truth
};

// The error of the records: hypothesis (3, 1, 3) of the position grids, (0.5, -0.5, 0.5) gates
// along north, east and up.
constexpr s32 kErrorQ15[3] = {16384, -16384, 16384};

// present false: the six channels see only noise (the sky holds another satellite).
TSixSnap TakeSix(double cn0, int seed, bool present = true) {
  TSixSnap s;
  const auto vis = skytest::VisibleSatellites(0.0);
  std::vector<std::pair<int, double>> sats;
  rgsnap::TSnapPlan plan;
  plan.gates = 15;
  plan.rowMs = 2;
  plan.ms = 1200;
  s32 los[6][3];
  for (int k = 0; k < 6; ++k) {
    const TSkySatTruth& v = vis[k];
    s.los[k][0] = static_cast<float>(std::cos(v.elevation) * std::cos(v.azimuth));
    s.los[k][1] = static_cast<float>(std::cos(v.elevation) * std::sin(v.azimuth));
    s.los[k][2] = static_cast<float>(std::sin(v.elevation));
    for (int c = 0; c < 3; ++c) los[k][c] = static_cast<s32>(s.los[k][c] * 32768.0f);
    if (present) sats.push_back({v.prn, cn0});
  }
  if (!present) sats.push_back({vis.back().prn, cn0});
  s32 shift[6];
  ProjectionCalculate(shift, kErrorQ15[0], kErrorQ15[1], kErrorQ15[2], los, 6, 15);
  for (int k = 0; k < 6; ++k) {
    s.shifts[k] = shift[k];
    rgsnap::TChannelPlan ch;
    ch.prn = vis[k].prn;
    // The window centred half a chip per gate of error away from the truth.
    ch.windowOffset = 3.5 - 0.5 * shift[k];
    ch.dopplerOffset = 0.0;
    ch.follow = true;
    plan.channels.push_back(ch);
  }
  s.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed)).release();
  s.rg = std::make_unique<rgsnap::RangeGateSky>(s.sky);
  s.cap = s.rg->Capture(plan, 30u * static_cast<u32>(seed));
  EXPECT_EQ(s.cap.rc, 0);
  for (int k = 0; k < 6; ++k) {
    TQkSnapChannel& r = s.cap.request.channels[k];
    r.expectedCodePhase = static_cast<float>(r.codePhase - 3.5);
    if (present) {
      cohtest::PlaceBits(s.sky, s.cap, static_cast<size_t>(k), EBits::Truth);
    } else {
      r.bitEdgeOffset = 0;
      r.dataBitCount = 60;
      for (s8& b : r.dataBits) b = 1;
    }
  }
  return s;
}

struct TSearch {
  int rc = -1;
  int count = 0;
  TQkSatMeasurement results[16]{};
  int i = -1, j = -1, k = -1;
  int entries = 0;
};

TSearch Search(TSixSnap& s) {
  TSearch out;
  TQkCoherentMatrixSet set{};
  cohtest::DetectC(s.cap, 6, &set);
  out.entries = set.count;
  if (set.count == 0) return out;
  TQkMinus160Params p{};
  EXPECT_EQ(Minus160Init(&p, s.cap.request.channels, 6, 2, 61, 9, &set, s.los, nullptr), 0);
  std::vector<u8> pad(Minus160WorkSize());
  LogCapture log;
  out.rc = SpMinus160(out.results, &out.count, &p, s.cap.request.channels, 6, &set, pad.data(),
                      static_cast<u32>(pad.size()));
  for (const auto& line : log.Lines()) {
    const size_t at = line.text.find("x2t,");
    if (at != std::string::npos) std::sscanf(line.text.c_str() + at, "x2t,%d,%d,%d", &out.i, &out.j, &out.k);
  }
  return out;
}

// 12 dB-Hz: below the coherent detector's threshold for each satellite alone.
TEST(Minus160Sky, SixWeakSatellitesFindTheCommonErrorAndTheirCodePhases) {
  int searches = 0, matched = 0, reported = 0, codeWithin = 0, codes = 0;
  for (int seed = 1; seed <= 10; ++seed) {
    TSixSnap s = TakeSix(12.0, seed);
    const TSearch r = Search(s);
    if (r.entries < 4) continue;
    ++searches;
    ASSERT_EQ(r.rc, 0);
    // Border hypotheses are never chosen.
    EXPECT_TRUE(r.i >= 1 && r.i <= 3 && r.j >= 1 && r.j <= 3 && r.k >= 1 && r.k <= 3);
    // The hypothesis puts every satellite on the gate the error moved it to.
    s32 los[6][3], chosen[6];
    for (int k = 0; k < 6; ++k)
      for (int c = 0; c < 3; ++c) los[k][c] = static_cast<s32>(s.los[k][c] * 32768.0f);
    const s32 grid[5] = {-32768, -16384, 0, 16384, 32768};
    if (r.i >= 0) ProjectionCalculate(chosen, grid[r.i], grid[r.j], grid[r.k], los, 6, 15);
    bool same = r.i >= 0;
    // Up to a common offset (the window's free row), every satellite within a gate: the chip's
    // window follows the code in whole gates, so a satellite's power lies on two neighbouring rows.
    std::vector<int> offsets;
    for (int k = 0; k < 6; ++k) offsets.push_back(chosen[k] - s.shifts[k]);
    std::sort(offsets.begin(), offsets.end());
    for (int k = 0; k < 6 && same; ++k) same = std::abs(offsets[k] - offsets[2]) <= 1;
    matched += same;
    reported += r.count > 0;
    for (int n = 0; n < r.count; ++n) {
      for (size_t c = 0; c < 6; ++c) {
        if (s.cap.truth[c].prn != r.results[n].svid) continue;
        ++codes;
        codeWithin += std::fabs(cohtest::CodeError(r.results[n].codePhase, s.cap.truth[c].codePhase)) <= 0.5;
        EXPECT_EQ(r.results[n].kind, 1);
        EXPECT_LE(std::fabs(r.results[n].doppler - s.cap.truth[c].doppler), 3.0);
      }
    }
  }
  ASSERT_GE(searches, 8);
  // Measured on these ten seeds: 8 of 10 hypotheses match, 54 of 56 code phases within 0.5 chip.
  EXPECT_GE(matched * 10, searches * 6) << matched << " of " << searches << " hypotheses matching the error";
  EXPECT_GE(reported, searches - 1) << "searches above the threshold";
  EXPECT_GE(codeWithin * 10, codes * 9) << codeWithin << " of " << codes << " within 0.5 chip";
}

TEST(Minus160Sky, ANoiseOnlySetReportsNothing) {
  int reported = 0;
  for (int seed = 1; seed <= 6; ++seed) {
    TSixSnap s = TakeSix(12.5, seed, false);
    const TSearch r = Search(s);
    ASSERT_EQ(r.entries, 6);
    ASSERT_EQ(r.rc, 0);
    reported += r.count > 0;
  }
  EXPECT_EQ(reported, 0);
}

TEST(Minus160, ParametersAndRefusals) {
  TQkCoherentMatrixSet set{};
  TQkSnapChannel channels[16]{};
  float los[16][3]{};
  for (auto& l : los) l[2] = 1.0f;
  set.fftLength = 512;
  set.blockMs = 400;
  set.blocks = 3;
  set.noise = 100.0f;
  set.noiseScale = 1;
  set.snapGates = 15;
  TQkMinus160Params p{};
  LogCapture log;
  EXPECT_EQ(Minus160Init(&p, channels, 6, 2, 61, 9, &set, los, nullptr), -27);
  EXPECT_EQ(log.Count("x2w,0,1"), 1u);
  set.count = 6;
  for (int e = 0; e < 6; ++e) set.recordIndex[e] = static_cast<u8>(e);
  ASSERT_EQ(Minus160Init(&p, channels, 6, 2, 61, 9, &set, los, nullptr), 0);
  EXPECT_EQ(p.grid[0][0], -32768);
  EXPECT_EQ(p.grid[2][4], 32768);
  EXPECT_EQ(p.grid[3][0], -65536);
  EXPECT_EQ(p.grid[4][3], 32768);
  EXPECT_EQ(p.columnBase, 30);
  EXPECT_EQ(p.rowBase, 4);
  EXPECT_EQ(p.matrixSize, 9 * 61 * 6);
  EXPECT_EQ(p.integrationMs, 1200);
  EXPECT_FLOAT_EQ(p.noise, 25.0f);
  EXPECT_FLOAT_EQ(p.binSpacing, 500.0f / 512.0f);
  EXPECT_EQ(p.los[0][2], 32768);
  los[1][0] = 0.6f;
  ASSERT_EQ(Minus160Init(&p, channels, 6, 2, 61, 9, &set, los, nullptr), 0);
  EXPECT_EQ(p.los[1][0], 19660) << "truncated to Q15";
  los[1][0] = 0.0f;
  // The threshold by satellite count.
  const float table[16] = {0, 7.9f, 6.8f, 5.9f, 5.33f, 4.9f, 4.56f, 4.29f, 3.94f, 3.8f, 3.63f, 3.63f, 3.63f, 3.63f, 3.63f, 3.63f};
  for (int n = 0; n < 16; ++n) EXPECT_FLOAT_EQ(p.thresholds[n], table[n]) << n;
  // Refusals.
  EXPECT_EQ(Minus160Init(nullptr, channels, 6, 2, 61, 9, &set, los, nullptr), -1);
  EXPECT_EQ(Minus160Init(&p, channels, 0, 2, 61, 9, &set, los, nullptr), -1);
  EXPECT_EQ(Minus160Init(&p, channels, 6, 0, 61, 9, &set, los, nullptr), -1);
  los[3][1] = std::nanf("");
  EXPECT_EQ(Minus160Init(&p, channels, 6, 2, 61, 9, &set, los, nullptr), -1);
  EXPECT_EQ(log.Count("x2x,3,2"), 1u);
  los[3][1] = 0.0f;
  set.noise = std::numeric_limits<float>::infinity();
  EXPECT_EQ(Minus160Init(&p, channels, 6, 2, 61, 9, &set, los, nullptr), -1);
  set.noise = 100.0f;
  set.fftLength = 0;
  EXPECT_EQ(Minus160Init(&p, channels, 6, 2, 61, 9, &set, los, nullptr), -1);
  set.fftLength = 512;
  // A short pad.
  ASSERT_EQ(Minus160Init(&p, channels, 6, 2, 61, 9, &set, los, nullptr), 0);
  TQkSatMeasurement results[16];
  int count = 9;
  std::vector<u8> pad(Minus160WorkSize());
  EXPECT_EQ(SpMinus160(results, &count, &p, channels, 6, &set, pad.data(), 1000), -108);
  EXPECT_EQ(count, 0);
}

TEST(Minus160, ProjectionAndWindowSums) {
  const s32 los[2][3] = {{32767, 0, 0}, {0, 23170, 23170}};
  s32 out[2];
  ProjectionCalculate(out, 32768, 32768, 32768, los, 2, 15);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 1);  // 1.41 rounds to 1
  ProjectionCalculate(out, -65536, 0, 0, los, 2, 15);
  EXPECT_EQ(out[0], -2);
  EXPECT_EQ(out[1], 0);
  // Two satellites' windows, each shifted onto its peak, add up in the window's centre.
  std::vector<s32> m(2 * 9 * 61, 1);
  m[0 * 549 + 5 * 61 + 32] = 100;  // satellite 0: row 5, column 32
  m[1 * 549 + 3 * 61 + 29] = 50;   // satellite 1: row 3, column 29
  const s32 rows[2] = {1, -1}, columns[2] = {2, -1};
  s32 window[5 * 51];
  Minus160SumMat(window, m.data(), rows, columns, 61, 9, 2, 25, 2, 30, 4);
  EXPECT_EQ(window[2 * 51 + 25], 150);
  EXPECT_EQ(window[0], 2);
}

// Built spectra: each satellite's peak on the row and column a hypothesis of the grids moves it
// to. The search finds a hypothesis with the same shifts up to a common row, and reports every
// satellite on its true code phase and Doppler.
TEST(Minus160, BuiltSpectraGiveTheHypothesisAndTheTruth) {
  const float los[6][3] = {{0.9f, 0.1f, 0.42f}, {-0.5f, 0.7f, 0.5f}, {0.1f, -0.95f, 0.3f},
                           {-0.8f, -0.3f, 0.52f}, {0.3f, 0.3f, 0.9f}, {0.6f, -0.6f, 0.52f}};
  s32 q[6][3];
  for (int k = 0; k < 6; ++k)
    for (int c = 0; c < 3; ++c) q[k][c] = static_cast<s32>(los[k][c] * 32768.0f);
  // Position error (1, -1, 0.5) gates, velocity error (1, -1) bins.
  s32 rows[6], columns[6];
  ProjectionCalculate(rows, 32768, -32768, 16384, q, 6, 15);
  ProjectionCalculate(columns, 32768, -32768, 0, q, 6, 15);
  TQkCoherentMatrixSet set{};
  TQkSnapChannel channels[6]{};
  set.count = 6;
  set.fftLength = 512;
  set.blockMs = 400;
  set.blocks = 3;
  set.noise = 100.0f;
  set.snapGates = 15;
  for (int k = 0; k < 6; ++k) {
    set.recordIndex[k] = static_cast<u8>(k);
    for (int c = 0; c < kQkMatrixSetCells; ++c) set.windows[k][c] = 90 + (c * 7919 + k * 104729) % 21;
    set.windows[k][(4 + rows[k]) * 61 + 30 + columns[k]] = 400;
    channels[k].svid = static_cast<u8>(k + 1);
    channels[k].codePhase = 200.0 + 100 * k + 3.5;
    channels[k].expectedCodePhase = static_cast<float>(200.0 + 100 * k);
    channels[k].doppler = 0.001f;  // no code drift to correct
  }
  TQkMinus160Params p{};
  ASSERT_EQ(Minus160Init(&p, channels, 6, 2, 61, 9, &set, los, nullptr), 0);
  std::vector<u8> pad(Minus160WorkSize());
  TQkSatMeasurement results[16];
  int count = 0;
  ASSERT_EQ(SpMinus160(results, &count, &p, channels, 6, &set, pad.data(), static_cast<u32>(pad.size())), 0);
  ASSERT_EQ(count, 6);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(results[k].svid, k + 1);
    EXPECT_EQ(results[k].kind, 1);
    EXPECT_EQ(results[k].status, 0);
    // The true code phase: the peak's gate, half a chip per gate from the prediction.
    EXPECT_NEAR(results[k].codePhase, 200.0 + 100 * k + 0.5 * rows[k], 0.5) << k;
    EXPECT_NEAR(results[k].doppler, columns[k] * 500.0 / 512.0, 0.99) << k;
    EXPECT_FLOAT_EQ(results[k].snr, results[0].snr);
  }
}

}  // namespace
