// Windows at the wrap: Doppler windows around bin 0 and the last bin split into two ranges whose
// rows keep their own bins, code windows around sample 0 and 1023 split likewise, and peaks
// placed there in the simulated sky are measured at the simulated code phase and Doppler (the
// full search's wrap cases are in tests/acquisition/cfix).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "spot_sky.h"

namespace {

constexpr double kLight = 299792458.0;

// Range whose travel time is 70 ms + samples / 1024 ms.
float RangeFor(double samples) { return static_cast<float>((70.0 + samples / 1024.0) * 1e-3 * kLight); }

struct TDopplerCase {
  float D;
  int L;
  int kind, start1, end1, start2, end2;
  int kiloHz, split;
  int firstSecondBin;  // bin of the second range's first cut row (-1: no second range)
};

TEST(SpotWindows, DopplerWindowsSplitAtTheEdgeBins) {
  const TDopplerCase cases[] = {
      // bin 0 of a full window: rows 0..255, then 256..511
      {0.6f, 512, kQkSpotWrapBelow, 0, 256, 256, 512, 0, 257, 256},
      // bin 510: rows 0..252, then 253..511 (row 511 exists but is never written)
      {996.5f, 512, kQkSpotWrapAbove, 0, 253, 253, 512, -1, 255, 253},
      // bin 0 of a 128-row window at -2 kHz: rows 0..63, then bins 448..511
      {-1999.0f, 128, kQkSpotWrapBelow, 0, 64, 448, 512, 2, 258, 448},
      // bin 509 of a 128-row window: bins 0..59, then 444..511
      {1995.0f, 128, kQkSpotWrapAbove, 0, 60, 444, 512, -2, 254, 444},
      // inside: bin 256 +- 64
      {500.0f, 128, kQkSpotWrapNone, 192, 320, -1, -1, -1, 1, -1},
  };
  for (const TDopplerCase& c : cases) {
    TQkSpotSatParams p{};
    prepareSpotCFixSingleSv(&p, c.D, RangeFor(500), 512, c.L, 64);
    SCOPED_TRACE(c.D);
    EXPECT_EQ(p.wrapKind, c.kind);
    EXPECT_EQ(p.rowStart1, c.start1);
    EXPECT_EQ(p.rowEnd1, c.end1);
    EXPECT_EQ(p.rowStart2, c.start2);
    EXPECT_EQ(p.rowEnd2, c.end2);
    EXPECT_EQ(p.kiloHz, c.kiloHz);
    EXPECT_EQ(p.splitRow, c.split);
    // The cut holds L rows; each row's bin follows the cut itself.
    const int rows = (p.rowEnd1 - p.rowStart1) + (p.rowStart2 >= 0 ? p.rowEnd2 - p.rowStart2 : 0);
    EXPECT_EQ(rows, c.L);
    EXPECT_EQ(SpotCutRowBin(p, 0, 512), p.rowStart1);
    if (c.firstSecondBin >= 0) {
      EXPECT_EQ(SpotCutRowBin(p, p.rowEnd1 - p.rowStart1, 512), c.firstSecondBin);
    }
    EXPECT_EQ(SpotCutRowBin(p, c.L - 1, 512), (p.rowStart2 >= 0 ? p.rowEnd2 : p.rowEnd1) - 1);
  }
}

struct TCodeCase {
  double samples;  // expected code position
  int L, W;
  int code, start1, end1, start2, end2;
  int noise[4];
  int bitOffset;
};

TEST(SpotWindows, CodeWindowsSplitAtSampleZero) {
  const TCodeCase cases[] = {
      {5, 512, 64, 5, 996, 1024, 0, 36, {932, 936, 96, 100}, 10},
      {1010, 512, 64, 1010, 977, 1024, 0, 17, {913, 917, 77, 81}, 9},
      // 1023.7 samples rounds to 1024, that is sample 0 of the next millisecond
      {1023.7, 512, 64, 0, 991, 1024, 0, 31, {927, 931, 91, 95}, 9},
      {500, 512, 64, 500, 467, 531, -1, -1, {403, 407, 591, 595}, 10},
      // too close to 0 for noise below the window: both halves above it
      {40, 512, 64, 40, 7, 71, -1, -1, {131, 135, 135, 139}, 10},
      {500, 128, 256, 500, 371, 627, -1, -1, {295, 311, 687, 703}, 2},
  };
  for (const TCodeCase& c : cases) {
    TQkSpotSatParams p{};
    prepareSpotCFixSingleSv(&p, 500.0f, RangeFor(c.samples), 512, c.L, c.W);
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(p.expectedCode, c.code);
    EXPECT_EQ(p.codeStart1, c.start1);
    EXPECT_EQ(p.codeEnd1, c.end1);
    EXPECT_EQ(p.codeStart2, c.start2);
    EXPECT_EQ(p.codeEnd2, c.end2);
    const int width = (p.codeEnd1 - p.codeStart1) + (p.codeStart2 >= 0 ? p.codeEnd2 - p.codeStart2 : 0);
    EXPECT_EQ(width, c.W);
    EXPECT_EQ(p.noiseStart1, c.noise[0]);
    EXPECT_EQ(p.noiseEnd1, c.noise[1]);
    EXPECT_EQ(p.noiseStart2, c.noise[2]);
    EXPECT_EQ(p.noiseEnd2, c.noise[3]);
    EXPECT_EQ(p.bitOffset, c.bitOffset);
    EXPECT_EQ(p.samplesPerBit, 20 * c.L / 512);
  }
}

TEST(SpotWrap, PeaksAtTheWrapGiveTheSimulatedValues) {
  cfixtest::ExpectWrapCases({{"code 0, bin 0", 0.6, 0.3},
                             {"code 1023, bin 510 (the last bin the spot search packs)", 996.5, 1022.7}},
                            [](cfixtest::TSkySnap& snap, int prn, s16* codeIndex) {
                              spottest::TSpotSearch s;
                              spottest::SetAges(s, snap, 60.0);
                              EXPECT_EQ(spottest::RunManager(s, snap), 0);
                              const TQkCfixState& st = s.Work()->state;
                              EXPECT_EQ(st.fullSpanCount + st.halfSpanCount, 0);  // the spot search ran
                              *codeIndex = s.codeIndex[0];
                              const TQkSatMeasurement* m = s.Find(prn);
                              return m != nullptr ? *m : TQkSatMeasurement{};
                            });
}

}  // namespace
