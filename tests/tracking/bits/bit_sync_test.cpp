// Bit synchronisation on strips with known bit edges: the edge over a table of positions (the
// wrap included), C/N0 and residual Dopplers; noise-only strips; the search length; bad input;
// and the bit-detection work area.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "bit_strips.h"
#include "dsp/math_init.h"
#include "support/log_capture.h"
#include "tracking/bit_sync.h"

namespace {

// The phasor table the rotation uses is built by the maths initialisation, as at engine start.
class MathTables : public ::testing::Environment {
 public:
  void SetUp() override { QkMathInit(); }
};
const auto* const gMath = ::testing::AddGlobalTestEnvironment(new MathTables);

std::vector<u8>& Work() {
  static std::vector<u8> w(BitSync_MemSize());
  return w;
}

TEST(BitSync, FindsTheEdgeOverPositionsLevelsAndDopplers) {
  struct Level {
    double cn0;
    double share;  // of the cases within 1 ms
  } levels[] = {{40.0, 1.0}, {30.0, 0.95}};
  const double edges[] = {0.5, 7.0, 13.5, 19.6};
  const double dopplers[] = {-35.0, -12.0, 0.0, 23.0, 35.0};
  for (const Level& l : levels) {
    for (int msPerSample : {1, 2}) {
      int within = 0, total = 0;
      unsigned seed = 1;
      for (double edge : edges) {
        for (double doppler : dopplers) {
          const bitstrip::TStrip s = bitstrip::Make(1024 / msPerSample, msPerSample, edge, l.cn0, doppler, seed++);
          s16 quality = 9;
          const float found = BitSync(s.bytes.data(), 5, 2, static_cast<float>(doppler), 1024, msPerSample,
                                      Work().data(), &quality);
          EXPECT_GE(found, 0.0f);
          EXPECT_LT(found, 21.0f);
          ++total;
          if (bitstrip::EdgeError(found, edge) <= 1.0) ++within;
          if (l.cn0 >= 40.0) {
            EXPECT_EQ(quality, 0) << edge << " ms, " << doppler << " Hz";
          }
        }
      }
      EXPECT_GE(within, static_cast<int>(l.share * total)) << l.cn0 << " dB-Hz, " << msPerSample << " ms per sample";
    }
  }
}

TEST(BitSync, NoiseOnlyStripsFailTheQualityTest) {
  int low = 0;
  constexpr int kSeeds = 10;
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    const bitstrip::TStrip s = bitstrip::Make(512, 2, 0.0, -1.0, 0.0, 100 + seed);
    s16 quality = 9;
    BitSync(s.bytes.data(), 0, 2, 0.0f, 1024, 2, Work().data(), &quality);
    low += quality == 1;
  }
  EXPECT_GE(low, kSeeds - 1);
  // An all-zero strip: flat metric, quality 1.
  std::vector<u8> zero(2048, 0);
  s16 quality = 9;
  BitSync(zero.data(), 0, 2, 0.0f, 1024, 1, Work().data(), &quality);
  EXPECT_EQ(quality, 1);
}

TEST(BitSync, SearchLengthFollowsTheSpan) {
  // The signal starts only after 1024 ms: a span of 3072 searches it, 3071 searches the noise.
  const bitstrip::TStrip s = bitstrip::Make(3072, 1, 9.0, 35.0, 0.0, 7, 1024.0);
  s16 quality = 9;
  const float longSpan = BitSync(s.bytes.data(), 0, 2, 0.0f, 3072, 1, Work().data(), &quality);
  EXPECT_LE(bitstrip::EdgeError(longSpan, 9.0), 1.0);
  EXPECT_EQ(quality, 0);
  BitSync(s.bytes.data(), 0, 2, 0.0f, 3071, 1, Work().data(), &quality);
  EXPECT_EQ(quality, 1);
}

TEST(BitSync, CentreOfTheFrequencyHypotheses) {
  // Stated -14 Hz, the search rotates by -D - 40 .. -D + 40 with -D = 10: a strip at -70 Hz is
  // 20 Hz off the nearest hypothesis. Stated +15 Hz (-D = -20) it is 50 Hz off: a window on the
  // bit sums one whole carrier turn to nothing, and the windows half a bit away, split by a
  // bit change, win.
  const bitstrip::TStrip s = bitstrip::Make(512, 2, 11.0, 40.0, -70.0, 9);
  s16 quality = 9;
  const float centred = BitSync(s.bytes.data(), 0, 2, -14.0f, 1024, 2, Work().data(), &quality);
  EXPECT_LE(bitstrip::EdgeError(centred, 11.0), 1.0);
  EXPECT_EQ(quality, 0);
  const float off = BitSync(s.bytes.data(), 0, 2, 15.0f, 1024, 2, Work().data(), &quality);
  EXPECT_GE(bitstrip::EdgeError(off, 11.0), 5.0);
}

TEST(BitSync, BadInputGivesZeroAndALine) {
  const bitstrip::TStrip s = bitstrip::Make(1024, 1, 5.0, 40.0, 0.0, 3);
  struct Case {
    const char* name;
    const u8* strip;
    float doppler;
    int span, msPerSample;
    bool nullWork;
    const char* code;
    s16 quality;  // expected; 9 = untouched
  } cases[] = {
      {"ms per sample 0", s.bytes.data(), 0.0f, 1024, 0, false, "aRr,0", 9},
      {"strip shorter than the search", s.bytes.data(), 0.0f, 1023, 1, false, "aRs,1023,1,1", 1},
      {"residual Doppler no number", s.bytes.data(), std::numeric_limits<float>::quiet_NaN(), 1024, 1, false,
       "aRs,1024,1,0", 1},
      {"null strip", nullptr, 0.0f, 1024, 1, false, "aRs,", 1},
      {"null work", s.bytes.data(), 0.0f, 1024, 1, true, "aRs,", 1},
      {"more than 20 ms per sample", s.bytes.data(), 0.0f, 4096, 21, false, "aRs,4096,21", 1},
      {"a hypothesis of a cycle per sample or more", s.bytes.data(), 990.0f, 1024, 1, false, "aRq", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    s16 quality = 9;
    EXPECT_EQ(BitSync(c.strip, 0, 2, c.doppler, c.span, c.msPerSample, c.nullWork ? nullptr : Work().data(), &quality),
              0.0f);
    EXPECT_EQ(quality, c.quality);
    EXPECT_EQ(log.Count(c.code), 1u);
  }
}

TEST(BitDetectWork, SizesAndScratchAddress) {
  EXPECT_EQ(BitSync_MemSize(), 18960u);
  EXPECT_EQ(BitDetectMngMemSize(), 47488u);
  std::vector<u8> pad(BitDetectMngMemSize());
  ASSERT_EQ(BitDetectInit(pad.data(), static_cast<u32>(pad.size())), 0);
  EXPECT_EQ(BitDetectScratch(pad.data()), pad.data() + 27960);
  EXPECT_EQ(BitDetectInit(nullptr, 0), -1);
}

}  // namespace
