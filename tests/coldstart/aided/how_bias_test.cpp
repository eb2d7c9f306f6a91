// The time from the HOW: the HOW's place in a strip, the bias rounding, the grouping of the
// satellites' offsets by the reference error, the satellite clock correction against
// IS-GPS-200 20.3.3.3.3.1 on both sides of the week's end, and the verdicts on decoded HOWs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "coldstart/how_bias.h"
#include "common/result_codes.h"

namespace {

TQkFineTimeState Table(const std::vector<float>& offsets) {
  TQkFineTimeState s{};
  for (size_t i = 0; i < offsets.size(); ++i) {
    s.table[i].svid = static_cast<s8>(i + 1);
    s.table[i].timeOffsetMs = offsets[i];
    s.table[i].weight = 1.0f;
    s.table[i].howState = kQkHowVerified;
  }
  return s;
}

}  // namespace

TEST(HowBias, HowPlaceInTheStrip) {
  s32 out = -1;
  EXPECT_EQ(SatelliteHowBiasCalc(&out, 5.0f, 20000000.0f, 2.0f), 0);
  EXPECT_EQ(out, 36);  // floor((5 + 66.71) / 2 + 0.5)
  EXPECT_EQ(SatelliteHowBiasCalc(nullptr, 5.0f, 2e7f, 2.0f), EQkInvalidArgument);
  EXPECT_EQ(SatelliteHowBiasCalc(&out, 5.0f, 0.0f, 2.0f), EQkGeneralError);
  EXPECT_EQ(SatelliteHowBiasCalc(&out, 5.0f, 2e7f, 0.0f), EQkGeneralError);
}

TEST(HowBias, WholeMillisecondsFromEightyWithTheHalfRoundingDown) {
  struct Case {
    s32 ms, ns, want;
  } cases[] = {{3, 600000, 84}, {3, 500000, 83}, {3, 499999, 83}, {3, 500001, 84},
               {2262, 0, 2342}, {-3, -500000, 76}, {-3, -400000, 77}};
  for (const Case& c : cases) EXPECT_EQ(QkHowBiasWholeMs(c.ms, c.ns), c.want) << c.ms << " " << c.ns;
}

// 1.4 ms apart group within 125 km of reference error, 1.8 ms apart do not (2.0 ms beyond
// it); the satellite outside the largest group is excluded; the bias is the group's mean + 80
// rounded; a bias beyond the snap is refused.
TEST(HowBias, GroupingByTheReferenceError) {
  struct Case {
    std::vector<float> offsets;
    u32 refErrorM;
    int rc;
    s32 bias;
    s32 group;
  } cases[] = {
      {{2300.0f, 2301.4f}, 3000, 0, 2381, 2},
      {{2300.0f, 2301.8f}, 3000, EQkSpHowCorrelationFailed, 0, 0},
      {{2300.0f, 2301.8f}, 200000, 0, 2381, 2},
      {{2262.3f, 2262.9f, 2275.0f}, 3000, 0, 2343, 2},
      {{2300.0f}, 3000, EQkSpHowCorrelationFailed, 0, 0},
      {{5100.0f, 5100.5f}, 3000, EQkSpHowCorrelationFailed, 5180, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsets[0]);
    TQkFineTimeState s = Table(c.offsets);
    s32 bias = 0;
    EXPECT_EQ(QkHowBiasFromTable(&s, static_cast<u16>(c.offsets.size() - 1), c.refErrorM, 5120, &bias), c.rc);
    if (c.group == 0) continue;
    EXPECT_EQ(bias, c.bias);
    EXPECT_EQ(s.groupCount, c.group);
    EXPECT_EQ(s.howFound, 1);
  }
  TQkFineTimeState s = Table({2262.3f, 2262.9f, 2275.0f});
  s32 bias = 0;
  ASSERT_EQ(QkHowBiasFromTable(&s, 2, 3000, 5120, &bias), 0);
  EXPECT_EQ(s.table[2].howState, kQkHowExcluded);
  EXPECT_EQ(s.table[0].howState, kQkHowVerified);
}

// IS-GPS-200 20.3.3.3.3.1 written out with the scale factors of Table 20-III; t folded into
// +-302,400 s across the end of the week.
TEST(HowBias, SatelliteClockCorrectionAcrossTheWeekBoundary) {
  TQkEphemerisRecord e{};
  e.a_f0 = 100000;
  e.a_f1 = -20000;
  e.a_f2 = 100;
  e.T_GD = -5;
  auto reference = [&](double t) {
    return std::ldexp(100000.0, -31) + std::ldexp(-20000.0, -43) * t + std::ldexp(100.0, -55) * t * t -
           std::ldexp(-5.0, -31);
  };
  struct Case {
    u16 toc16;  // t_oc in 16 s
    double tow, t;
  } cases[] = {
      {37799, 100.0, 116.0},       // t_oc at the end of the week, the satellite in the next
      {6, 604700.0, -196.0},       // t_oc at the start of the next week, the satellite before it
      {37799, 604790.0, 6.0},      // both in one week
      {18900, 302400.0, 0.0},
  };
  for (const Case& c : cases) {
    e.t_oc = c.toc16;
    EXPECT_NEAR(QkSatelliteClockCorrectionS(e, c.tow), reference(c.t), 1e-15) << c.tow;
  }
  // Without the fold the drift term alone would be 1.4 us off.
  EXPECT_GT(std::fabs(reference(100.0 - 604784.0) - reference(116.0)), 1e-6);
}

TEST(HowBias, VerdictOfTheDecodedHows) {
  struct Case {
    std::vector<std::pair<s32, u8>> entries;  // state, minimum bit quality
    int want;
  } cases[] = {
      {{{kQkHowOtherTime, 0}, {kQkHowVerified, 0}}, 0},
      {{{kQkHowOtherTime, 0}}, EQkFatal},
      {{{kQkHowParityFailure, 40}}, EQkFatal},
      {{{kQkHowParityFailure, 30}, {kQkHowParityFailure, 30}}, EQkFatal},
      {{{kQkHowParityFailure, 30}}, 0},
      {{{kQkHowParityFailure, 20}, {kQkHowExcluded, 90}}, 0},
  };
  for (const Case& c : cases) {
    TQkFineTimeState s{};
    for (size_t i = 0; i < c.entries.size(); ++i) {
      s.table[i].svid = static_cast<s8>(i + 1);
      s.table[i].howState = c.entries[i].first;
      s.table[i].minBitQuality = c.entries[i].second;
    }
    EXPECT_EQ(QkHowVerificationVerdict(&s), c.want) << c.entries.size();
  }
}

// A bias within 3 ms of the previous one is confirmed, a farther one counts a trouble; without
// a bias, four strong satellites invalidate the previous one and count a trouble.
TEST(HowBias, SuccessiveBiases) {
  TQkFineTimeState s{};
  s.howFound = 1;
  s.biasMs = 2341;
  QkHowUpdateCorrelationFlags(&s, nullptr);
  EXPECT_EQ(s.previousBiasValid, 1);
  s.biasMs = 2343;
  QkHowUpdateCorrelationFlags(&s, nullptr);
  EXPECT_EQ(s.biasConfirmed, 1);
  EXPECT_EQ(s.troubleCount, 0);
  s.biasMs = 2350;
  QkHowUpdateCorrelationFlags(&s, nullptr);
  EXPECT_EQ(s.troubleCount, 1);
  TQkRawResults raw{};
  raw.count = 4;
  for (int i = 0; i < 4; ++i) raw.measurements[i].snr = 12.0f;
  s.howFound = 0;
  QkHowUpdateCorrelationFlags(&s, &raw);
  EXPECT_EQ(s.previousBiasValid, 0);
  EXPECT_EQ(s.troubleCount, 2);
}
