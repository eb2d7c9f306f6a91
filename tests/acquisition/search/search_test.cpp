// Search core of the non-coherent acquisition: the Doppler grid, the range-migration table,
// the accumulation paths, the exit score and the list cut, the internal request check, the
// offset passes, a long chunked search that must follow the code's migration, and an early
// detection measured on the whole snap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_search.h"
#include "dsp/fft.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/scalar_kernels.h"
#include "ncfix_core.h"

namespace {

std::vector<int> SearchedBins(const TQkNcfixGrid& g) {
  std::vector<int> out;
  for (int b = 0; b < 16; ++b)
    if (g.flags[b] == 1) out.push_back(b);
  return out;
}

TEST(NcfixGrid, BinsAroundZeroHertz) {
  TQkNcfixGrid g{};
  DopplerHypoParameters(0, 0.0f, &g);
  EXPECT_EQ(g.K, 0);
  EXPECT_EQ(g.subBin, 1);
  EXPECT_EQ(g.start, 9);
  struct {
    int subBins;
    std::vector<int> bins;
  } cases[] = {{5, {0, 1, 2, 14, 15}},
               {9, {0, 1, 2, 3, 4, 12, 13, 14, 15}},
               {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}};
  for (auto& c : cases) {
    Doppler_Bins_4_testing(g.start, c.subBins, g.flags);
    std::sort(c.bins.begin(), c.bins.end());
    EXPECT_EQ(SearchedBins(g), c.bins) << c.subBins << " sub-bins";
  }
  // Bins 0..7 stand for K = 0, bins 8..15 for K - 1: 0 Hz is bin 0, -62.5 Hz bin 15.
  EXPECT_FLOAT_EQ(NcfixBinFrequency(g, 0), 0.0f);
  EXPECT_FLOAT_EQ(NcfixBinFrequency(g, 7), 437.5f);
  EXPECT_FLOAT_EQ(NcfixBinFrequency(g, 8), -500.0f);
  EXPECT_FLOAT_EQ(NcfixBinFrequency(g, 15), -62.5f);
}

TEST(NcfixGrid, StartSixteenMovesToSeventeen) {
  TQkNcfixGrid g{};
  DopplerHypoParameters(440, 0.0f, &g);  // 0.44 x 16 = 7.04 -> 7 + 1 = 8, start 16 -> 17
  EXPECT_EQ(g.subBin, 8);
  EXPECT_EQ(g.start, 17);
  EXPECT_EQ(g.K, 0);
  Doppler_Bins_4_testing(g.start, 5, g.flags);
  // No bin takes K - 1 and the cleared run is centred on bin 0: bins 6..10 stay.
  EXPECT_EQ(SearchedBins(g), (std::vector<int>{6, 7, 8, 9, 10}));
  for (int b = 0; b < 16; ++b) EXPECT_FLOAT_EQ(NcfixBinFrequency(g, static_cast<float>(b)), 62.5f * b);
  // A sub-bin of 17 (just below the next kHz) carries into K + 1.
  DopplerHypoParameters(990, 0.0f, &g);
  EXPECT_EQ(g.K, 1);
  EXPECT_EQ(g.start, 9);
}

TEST(NcfixRangeMigration, TableFollowsTheDoppler) {
  s32 t[128];
  // Zero Doppler and drift: no migration.
  CalcRangeMigration(1575.42e6f, 0.0f, 0, 1, 128, t);
  for (int k = 0; k < 128; ++k) EXPECT_EQ(t[k], 0);
  // One chunk: entry 0 only, 0.
  CalcRangeMigration(1575.42e6f, 0.0f, 4500, 16, 1, t);
  EXPECT_EQ(t[0], 0);
  // 4.5 kHz: 13.70 m per 16-ms row, a step every 2 x 11 rows from row 11, toward later samples.
  CalcRangeMigration(1575.42e6f, 0.0f, 4500, 1, 128, t);
  const int steps[] = {11, 33, 55, 77, 99, 121};
  int expect = 0;
  for (int k = 0; k < 128; ++k) {
    for (const int s : steps) expect += (k == s);
    ASSERT_EQ(t[k], expect) << k;
  }
  // The drift's frequency enters with its sign: -4.5 kHz steps down.
  CalcRangeMigration(1575.42e6f, 0.0f, -4500, 1, 128, t);
  EXPECT_EQ(t[127], -6);
  // Over 2048 ms the code moves 4500 / 1540 x 2.048 = 5.98 chips: the table ends at 6 samples.
}

TEST(NcfixAccumulate, ThreePathsAddMagnitudesAndSaturate) {
  std::vector<TQkComplexS16> corr(1024, TQkComplexS16{0, 0});
  corr[5] = {800, -300};  // max 800 + 3 x 300 / 8 = 912
  corr[1023] = {-32768, 0};
  std::vector<s16> acc(1024, 0);
  AddCol_16(acc.data(), corr.data(), 0, 0);
  EXPECT_EQ(acc[5], 912);
  AddCol_16(acc.data(), corr.data(), 0, 2);
  EXPECT_EQ(acc[5], 912 + 228);
  // A migration of 3 samples takes the value 3 positions earlier.
  std::fill(acc.begin(), acc.end(), 0);
  AddCol_16(acc.data(), corr.data(), 3, 0);
  EXPECT_EQ(acc[8], 912);
  EXPECT_EQ(acc[2], 32000);  // corr[1023]: a part of -32768 stands for 32000
  AddCol_16(acc.data(), corr.data(), -1, 0);
  EXPECT_EQ(acc[4], 912);
  // Sums that leave 16 bits stop at 32767 on every path, shifted ones included.
  std::fill(acc.begin(), acc.end(), 32000);
  AddCol_16(acc.data(), corr.data(), 0, 1);
  EXPECT_EQ(acc[1023], 32767);
  AddCol_16(acc.data(), corr.data(), 1, 0);
  EXPECT_EQ(acc[0], 32767);
  AddCol_16(acc.data(), corr.data(), 0, 0);
  EXPECT_EQ(acc[5], 32767);
}

TQkSatMeasurement Meas(int svid, float snr) {
  TQkSatMeasurement m{};
  m.svid = static_cast<s8>(svid);
  m.snr = snr;
  return m;
}

TEST(NcfixExitScore, SlicesAboveTheThreshold) {
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  t.lowSnr = 5.0f;
  t.slice = 3.0f;
  t.nSlices = 9.0f;
  // (14 - 5 - 0.5) / 3 = 2.83 -> 3 per entry: three reach 9.
  TQkSatMeasurement three[3] = {Meas(1, 14), Meas(2, 14), Meas(3, 14)};
  EXPECT_EQ(NCFixExitCriteria(3, three, &t), 1);
  EXPECT_EQ(NCFixExitCriteria(2, three, &t), 0);
  EXPECT_EQ(NCFixExitCriteria(0, three, &t), 0);
  // A repeated svid right after itself adds nothing.
  TQkSatMeasurement repeated[3] = {Meas(1, 14), Meas(1, 14), Meas(3, 14)};
  EXPECT_EQ(NCFixExitCriteria(3, repeated, &t), 0);
  // Below LOW-SNR + 0.5 the truncation toward zero still adds 1.
  TQkSatMeasurement weak[9];
  for (int i = 0; i < 9; ++i) weak[i] = Meas(i + 1, 5.2f);
  EXPECT_EQ(NCFixExitCriteria(9, weak, &t), 1);
}

TEST(NcfixExitScore, ListCutByTheScore) {
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  t.lowSnr = 5.0f;
  t.slice = 3.0f;
  const float never[6] = {6, 7, 6.5f, 5.5f, 7.5f, 6.2f};  // 1 slice each: 6 < 9
  const float reached[6] = {6, 14, 6.5f, 14, 7.5f, 14};   // the 3 strongest give 9
  struct {
    float slices;
    const float* snr;
    u16 expected;
  } cases[] = {{9, never, 5}, {9, reached, 3}, {10000, never, 6}, {10000, reached, 6}};
  for (const auto& c : cases) {
    t.nSlices = c.slices;
    TQkSatMeasurement list[6];
    for (int i = 0; i < 6; ++i) list[i] = Meas(i + 1, c.snr[i]);
    u16 count = 6;
    UpdateSVList(&count, list, &t);
    EXPECT_EQ(count, c.expected) << c.slices;
    for (int i = 1; i < 6; ++i) EXPECT_GE(list[i - 1].snr, list[i].snr);
  }
}

TEST(NcfixSearchLoop, EntryLimitsPerMode) {
  std::vector<u8> raw(256 * 256, 0x5A);
  for (const auto& c : {std::pair{1, 8}, std::pair{2, 10}, std::pair{1, 7}}) {
    Core core(256, c.second);
    float offset = 1.0f;
    int retry = 0;
    const int rc = NcFix(&core.request, raw.data(), core.work, core.profile, &retry, &offset, c.first, &core.t, 16,
                         &core.count, core.results, &core.flag, nullptr, 0);
    EXPECT_EQ(rc, c.first == 1 && c.second == 8 ? -1 : 0) << "mode " << c.first << ", " << c.second << " entries";
  }
  // One-chunk modes need an integration length within the longest one-chunk search.
  Core core(512, 2);
  std::vector<u8> longRaw(512 * 256, 0x5A);
  float offset = 1.0f;
  int retry = 0;
  EXPECT_EQ(NcFix(&core.request, longRaw.data(), core.work, core.profile, &retry, &offset, 1, &core.t, 16,
                  &core.count, core.results, &core.flag, nullptr, 0),
            -1);
}

TEST(NcfixSearchLoop, OffsetPassesOneOrFour) {
  std::vector<u8> raw(32 * 256, 0x96);
  for (const auto& c : {std::pair{1.0f, 1u}, std::pair{-1000.0f, 1u}, std::pair{0.0f, 4u}}) {
    Core core(32, 2);
    std::memset(core.work->spare, 0, sizeof(core.work->spare));
    float offset = c.first;
    EXPECT_EQ(NCFixProcessChunk(nullptr, &core.request, raw.data(), core.work, core.profile, &core.t, nullptr, 16,
                                &core.count, core.results, &core.flag, &offset, kNcfixModeOneChunk, nullptr, 0),
              1);
    EXPECT_EQ(core.Calls(), c.second) << "offset " << c.first;
  }
}

// A pass that the search refuses is the caller's error, not a search that found nothing; and
// the detection thresholds move on the loop's copy, never on the caller's.
TEST(NcfixSearchLoop, RefusedPassIsAnErrorAndThresholdsStayTheCallers) {
  std::vector<u8> raw(512 * 256, 0x96);
  for (const float x : {1.0f, 0.0f}) {
    Core core(512, 2);  // longer than the longest one-chunk search
    const TQkNcfixThresholds before = core.t;
    float offset = x;
    EXPECT_EQ(NCFixProcessChunk(nullptr, &core.request, raw.data(), core.work, core.profile, &core.t, nullptr, 16,
                                &core.count, core.results, &core.flag, &offset, kNcfixModeOneChunk, nullptr, 0),
              -1)
        << "offset " << x;
    Core chunked(64, 2);
    offset = x;
    EXPECT_EQ(NCFixProcessChunk(nullptr, &chunked.request, raw.data(), chunked.work, chunked.profile, &chunked.t,
                                nullptr, 16, &chunked.count, chunked.results, &chunked.flag, &offset,
                                kNcfixModeChunked, nullptr, 0),
              1);
    EXPECT_EQ(std::memcmp(&chunked.t, &before, sizeof before), 0) << "offset " << x;
  }
}

TEST(NcfixSearchLoop, LongChunkedSearchFollowsTheCodeMigration) {
  // A 27 dB-Hz satellite seen at -4.5 kHz (the TCXO error brings its Doppler there): 2048 ms
  // in one-row chunks; its code moves six samples over the snap.
  TSkySatTruth pick{};
  ASSERT_TRUE(PickSatellite(&pick, [](const TSkySatTruth& a, const TSkySatTruth& b) {
    return a.elevation > 0.3 && (b.elevation <= 0.3 || a.doppler < b.doppler);
  }));
  const int prn = pick.prn;
  const double geometric = pick.doppler;
  const double ppm = (geometric + 4500.0) / 1575.42;  // observed = geometric - 1575.42 ppm = -4500
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{prn, 27.0}}, ppm, 3));
  ASSERT_TRUE(sky);
  TSkyTruth truth{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &truth), 0);
  const TSkySatTruth& t = truth.sat[0];
  ASSERT_EQ(t.prn, prn);
  ASSERT_NEAR(t.doppler, -4500.0, 5.0);
  const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 2048, 2);

  Core core(2048, 1);
  ASSERT_EQ(core.SearchOne(raw, prn, t.doppler + 1575.42 * ppm, ppm, kNcfixModeChunked), 1);
  ASSERT_EQ(core.count, 1);
  EXPECT_LE(std::fabs(chipsnap::CodeDifference(core.results[0].codePhase, chipsnap::EpochCodePhase(t))), 0.5);
  EXPECT_LE(std::fabs(core.results[0].doppler - t.doppler), 31.0);
}

// A strong satellite is detected at 128 ms of a 256-ms snap; the chunked search goes on summing
// it and measures it on the whole snap, as the one-chunk search over all 16 rows does (near 0 Hz,
// where neither moves the code during the sum). The two sums differ only by their packing: over
// 24 noise seeds their code phases lie 0.009 chip rms apart, against 0.020 chip when the chunked
// search measures at the detection, on half the snap.
TEST(NcfixSearchLoop, AnEarlyDetectionIsMeasuredOnTheWholeSnap) {
  TSkySatTruth pick{};
  ASSERT_TRUE(HighestSatellite(&pick));
  const int prn = pick.prn;
  const double ppm = (pick.doppler - 100.0) / 1575.42;  // seen at +100 Hz
  double apart = 0.0, off = 0.0;  // sums of squares: chunked against one-chunk, and against the sky
  constexpr int kSeeds = 24;
  for (int seed = 11; seed < 11 + kSeeds; ++seed) {
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{prn, 45.0}}, ppm, seed));
    ASSERT_TRUE(sky);
    TSkyTruth truth{};
    ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &truth), 0);
    const TSkySatTruth& t = truth.sat[0];
    const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 256, 2);
    TQkSatMeasurement found[2]{};
    const int modes[2] = {kNcfixModeChunked, kNcfixModeOneChunk};
    for (int k = 0; k < 2; ++k) {
      Core core(256, 1);
      ASSERT_EQ(core.SearchOne(raw, prn, t.doppler + 1575.42 * ppm, ppm, modes[k]), 1);
      ASSERT_EQ(core.count, 1) << "mode " << modes[k] << " seed " << seed;
      found[k] = core.results[0];
    }
    EXPECT_NEAR(found[0].doppler, found[1].doppler, 5.0) << "seed " << seed;
    const double d = chipsnap::CodeDifference(found[0].codePhase, found[1].codePhase);
    const double e = chipsnap::CodeDifference(found[0].codePhase, chipsnap::EpochCodePhase(t));
    apart += d * d;
    off += e * e;
  }
  const double apartRms = std::sqrt(apart / kSeeds), offRms = std::sqrt(off / kSeeds);
  std::printf("chunked against one-chunk %.4f chip rms, against the sky %.4f chip rms\n", apartRms, offRms);
  EXPECT_LE(apartRms, 0.015);
  EXPECT_LE(offRms, 0.04);
}

}  // namespace

namespace {

// Interpolation in Doppler takes its neighbours in the grid's frequency order: around 0 Hz
// (start 9) bin 8 is the lowest frequency (-500 Hz) and bin 7 the highest (+437.5 Hz), so
// bin 8 has no lower neighbour, and bin 9's lower neighbour is bin 8.
TEST(NcfixInterpolation, DopplerNeighboursFollowTheGridSeam) {
  struct {
    int peakBin;
    s16 left, right;  // accumulators at the peak's code index in bins peakBin - 1, peakBin + 1
    float low, high;  // the reported Doppler lies in [low, high]
  } cases[] = {{8, 900, 100, -500.0f, -500.0f}, {9, 800, 200, -468.75f, -437.6f}, {9, 200, 800, -437.4f, -406.25f}};
  for (const auto& c : cases) {
    Core core(256, 1);
    core.request.aiding.entries[0].svid = 3;
    core.t.lowSnr = 5.0f;
    TQkNcfixGrid g{};
    DopplerHypoParameters(0, 0.0f, &g);
    Doppler_Bins_4_testing(g.start, 16, g.flags);
    ASSERT_EQ(NcfixWorkAttach(core.work, core.profile, core.profile + kNcfixBlockBytes), 0);
    s16* acc = NcfixAccumulators(core.work, 0);
    std::fill(acc, acc + 16 * 1024, s16{50});
    acc[c.peakBin * 1024 + 100] = 1000;
    acc[(c.peakBin - 1) * 1024 + 100] = c.left;
    acc[(c.peakBin + 1) * 1024 + 100] = c.right;
    ASSERT_EQ(CalcSNR_PlusInterpolation(0, g, core.work, &core.request, &core.count, core.results, &core.t, 3.0f, 0),
              1);
    EXPECT_GE(core.results[0].doppler, c.low) << "peak in bin " << c.peakBin;
    EXPECT_LE(core.results[0].doppler, c.high) << "peak in bin " << c.peakBin;
    // Even code neighbours: the peak's top, which lies 1/32 chip after the true code phase.
    EXPECT_NEAR(core.results[0].codePhase, 100 * 0.99902344f - 1.0f / 32.0f, 0.002f);
  }
}

}  // namespace

TEST(NcfixAccumulate, MigratedColumnAddMatchesTheOneSampleDefinition) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> any(-32768, 32767);
  const s16 edge[4] = {-32768, 32767, -32767, 0};
  std::vector<TQkComplexS16> corr(1024);
  for (int k = 0; k < 1024; ++k)
    corr[k] = k % 5 == 0 ? TQkComplexS16{edge[k % 4], edge[(k / 5) % 4]}
                         : TQkComplexS16{static_cast<s16>(any(rng)), static_cast<s16>(any(rng))};
  // The wide (AVX2) path where the processor has it, and the baseline one.
  for (const int wide : {1, 0}) {
    const int before = QkDspWideSelect(wide);
    for (int u : {0, 1, -1, 37, 1023, 1024, -2047, 5000})
      for (int shift : {0, 1, 4, 15}) {
        std::vector<s16> got(1024), want(1024);
        for (int k = 0; k < 1024; ++k) got[k] = want[k] = static_cast<s16>(k % 2 ? 32700 : any(rng));
        AddCol_16(got.data(), corr.data(), u, shift);
        if (u == 0 && shift == 0)
          scalarref::AddCol1024(want.data(), corr.data());
        else
          scalarref::AddColMigrated(want.data(), corr.data(), u, shift);
        ASSERT_EQ(got, want) << "u " << u << " shift " << shift << " wide " << wide;
      }
    QkDspWideSelect(before);
  }
}
