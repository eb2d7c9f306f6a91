// Peak heights of one satellite in each 16-ms row of a raw snap by direct correlation, against
// the simulated sky: at the sky's code phase and Doppler the rows' heights follow the sky's own
// data bits (a bit that flips inside a row lowers it by the row window's split), a code phase
// far from the sky's finds only noise, and bad arguments are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_row_heights.h"
#include "common/result_codes.h"
#include "dsp/fft.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/sky_visible.h"

namespace {

constexpr int kRows = 16;  // a 256-ms snap

struct Snap {
  std::vector<u8> raw;
  double code = 0.0;     // samples, at the snap start
  double doppler = 0.0;  // Hz
  std::vector<double> split;  // per row: |sum of window x bit sign| / sum of window
};

// 256 ms of a one-satellite sky from sample `start`, with the sky's truth at its start and the
// share of each row's window that the row's data bits leave.
Snap Render(TSky* sky, int prn, s64 start) {
  Snap s;
  const u32 count = kRows * 16 * 1024u;
  std::vector<float> iq(2 * static_cast<size_t>(count));
  if (SkyRender(sky, start, count, iq.data()) != static_cast<int>(count)) return s;
  s.raw = chipsnap::PackAsChip(iq.data(), count, 2);
  TSkyTruth t{};
  SkyTruthAt(sky, static_cast<double>(start) / 1.024e6, &t);
  for (int k = 0; k < t.count; ++k)
    if (t.sat[k].prn == prn) {
      s.code = chipsnap::EpochCodePhase(t.sat[k]) * 1024.0 / 1023.0;
      s.doppler = t.sat[k].doppler;
    }
  s32 window[16];
  Window(window);
  for (int r = 0; r < kRows; ++r) {
    double signed_ = 0.0, total = 0.0;
    for (int m = 0; m < 16; ++m) {
      SkyTruthAt(sky, (static_cast<double>(start) / 1024.0 + 16 * r + m + 0.5) * 1e-3, &t);
      for (int k = 0; k < t.count; ++k)
        if (t.sat[k].prn == prn) signed_ += window[m] * (t.sat[k].bit != 0 ? -1.0 : 1.0);
      total += window[m];
    }
    s.split.push_back(std::fabs(signed_) / total);
  }
  return s;
}

// The visible satellite of the largest Doppler: its code drifts most during the snap.
int FastestSatellite(double* doppler) {
  const std::vector<TSkySatTruth> visible = skytest::VisibleSatellites(0.0);
  if (visible.empty()) return 0;
  const auto it = std::max_element(visible.begin(), visible.end(), [](const auto& a, const auto& b) {
    return std::fabs(a.doppler) < std::fabs(b.doppler);
  });
  *doppler = it->doppler;
  return it->prn;
}

// Snap starts 70 ms apart over 10 seeds walk the rows across the 20-ms data bits: rows that
// hold a bit edge and rows that do not. The heights, on the scale that fits them best, follow
// the data bits' split of the window: 2 % rms, no row more than 15 % off (a 45 dB-Hz row's
// noise is some 3 %).
TEST(NcfixRowHeights, FollowTheSkysDataBits) {
  double doppler = 0.0;
  const int prn = FastestSatellite(&doppler);
  ASSERT_GT(prn, 0);
  ASSERT_GT(std::fabs(doppler), 1500.0);
  int lowered = 0;
  double worst = 0.0, squares = 0.0;
  int n = 0;
  for (int seed = 1; seed <= 10; ++seed) {
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{prn, 45.0}}, 0.0, seed));
    ASSERT_TRUE(sky);
    const Snap s = Render(sky.get(), prn, 71680 * seed);
    ASSERT_FALSE(s.raw.empty());
    float w[kRows];
    ASSERT_EQ(NcfixRowHeights(2, s.raw.data(), kRows, prn, s.code, s.doppler, w), EQkOk);
    double wy = 0.0, yy = 0.0;
    for (int r = 0; r < kRows; ++r) {
      wy += w[r] * s.split[r];
      yy += s.split[r] * s.split[r];
    }
    ASSERT_GT(wy, 0.0);
    const double scale = wy / yy;
    for (int r = 0; r < kRows; ++r) {
      const double e = w[r] / scale - s.split[r];
      worst = std::max(worst, std::fabs(e));
      squares += e * e;
      ++n;
      EXPECT_LE(std::fabs(e), 0.15) << "seed " << seed << " row " << r << " split " << s.split[r];
      if (s.split[r] < 0.8) ++lowered;
    }
  }
  const double rms = std::sqrt(squares / n);
  std::printf("PRN %d at %.0f Hz: rows lowered by a bit edge %d of %d; height error rms %.3f, largest %.3f\n", prn,
              doppler, lowered, n, rms, worst);
  EXPECT_LE(rms, 0.05);
  EXPECT_GE(lowered, 10) << "the table holds too few bit edges to show anything";
}

// The same snaps with the code 200 samples away or the frequency's sign turned: noise only,
// far below the rows' heights at the sky's code and frequency (a 45 dB-Hz row stands some 30
// times above the noise's magnitude).
TEST(NcfixRowHeights, AWrongCodeOrFrequencyFindsOnlyNoise) {
  double doppler = 0.0;
  const int prn = FastestSatellite(&doppler);
  ASSERT_GT(prn, 0);
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{prn, 45.0}}, 0.0, 3));
  ASSERT_TRUE(sky);
  const Snap s = Render(sky.get(), prn, 0);
  ASSERT_FALSE(s.raw.empty());
  ASSERT_GT(std::fabs(s.doppler), 500.0);
  float right[kRows], code[kRows], sign[kRows];
  ASSERT_EQ(NcfixRowHeights(2, s.raw.data(), kRows, prn, s.code, s.doppler, right), EQkOk);
  ASSERT_EQ(NcfixRowHeights(2, s.raw.data(), kRows, prn, std::fmod(s.code + 200.0, 1024.0), s.doppler, code), EQkOk);
  ASSERT_EQ(NcfixRowHeights(2, s.raw.data(), kRows, prn, s.code, -s.doppler, sign), EQkOk);
  const float top = *std::max_element(right, right + kRows);
  for (int r = 0; r < kRows; ++r) {
    EXPECT_LT(code[r], 0.2f * top) << "row " << r;
    EXPECT_LT(sign[r], 0.2f * top) << "row " << r;
  }
}

// The wide path (8 milliseconds a lane each) against the one-sample loop, bit for bit: random
// raw bytes in both formats, code phases across the period (its end a rounding below 1024
// included) and frequencies of either sign, up to one so large that the code steps more than a
// whole period a sample (which must neither read past the code nor differ).
TEST(NcfixRowHeights, WideLanesMatchTheOneSampleLoop) {
  if (QkDspWideSelect(1) == 0 || QkDspWideActive() == 0) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(30);
  std::vector<u8> raw(3 * 16 * 512);
  for (u8& b : raw) b = static_cast<u8>(rng());
  const double codes[] = {0.0, 0.37, 511.5, 1023.999999999, std::nextafter(1024.0, 0.0)};
  const double frequencies[] = {0.0, 4321.7, -6999.5, 2.0e12};
  for (const int bits : {1, 2})
    for (const double code : codes)
      for (const double f : frequencies) {
        float wide[3], lanes[3];
        ASSERT_EQ(NcfixRowHeights(bits, raw.data(), 3, 7, code, f, wide), EQkOk);
        QkDspWideSelect(0);
        ASSERT_EQ(NcfixRowHeights(bits, raw.data(), 3, 7, code, f, lanes), EQkOk);
        QkDspWideSelect(1);
        for (int r = 0; r < 3; ++r)
          EXPECT_EQ(std::memcmp(&wide[r], &lanes[r], sizeof(float)), 0)
              << "bits " << bits << " code " << code << " Hz " << f << " row " << r << ": " << wide[r] << " vs "
              << lanes[r];
      }
}

TEST(NcfixRowHeights, RefusesBadArguments) {
  std::vector<u8> raw(kRows * 16 * 512);
  float w[kNcfixHeightRows + 1];
  struct Case {
    int bits;
    const u8* raw;
    int rows, svid;
    double code, frequency;
    float* out;
  };
  const Case cases[] = {
      {3, raw.data(), 1, 1, 0.0, 0.0, w},   {2, nullptr, 1, 1, 0.0, 0.0, w},
      {2, raw.data(), 0, 1, 0.0, 0.0, w},   {2, raw.data(), kNcfixHeightRows + 1, 1, 0.0, 0.0, w},
      {2, raw.data(), 1, 0, 0.0, 0.0, w},   {2, raw.data(), 1, 33, 0.0, 0.0, w},
      {2, raw.data(), 1, 1, NAN, 0.0, w},   {2, raw.data(), 1, 1, 0.0, INFINITY, w},
      {2, raw.data(), 1, 1, 0.0, 0.0, nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NcfixRowHeights(c.bits, c.raw, c.rows, c.svid, c.code, c.frequency, c.out), EQkInvalidArgument);
}

}  // namespace
