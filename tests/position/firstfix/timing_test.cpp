// Ambiguity windows of the first-fix pseudoranges, the whole-bit correction, the second strict
// pass, the nine-row table, the measurement clean-up and the pseudorange completion.
#include <gtest/gtest.h>

#include <cmath>

#include "support/log_capture.h"
#include "position/first_fix_timing.h"

namespace {

constexpr double kMs = 299792.458;  // m per ms

// The time within the bit and the code phase give the same delay twice, and d is their
// disagreement in chips. For 5.9 ms and 153.2 chips it is 0.9 x 1023 - 153.2 = 767.5.
struct MsCase {
  float time;  // time within the bit, ms
  float code;  // chips
  double d;    // f x 1023 - code, for the message
  int step;    // resolved millisecond: whole ms + code / 1023 + step; 99 = rejected
};

// A small d keeps the whole millisecond. A d towards +1023 or -1023 means the two values straddle
// a millisecond edge, so the millisecond moves by one; what lies between is refused. With d =
// 767.5 the result is 5 + 1 + 153.2 / 1023 = 6.150 ms, while 760 is still ambiguous.
TEST(FirstFixTiming, ThreeFrameWindows) {
  const MsCase cases[] = {
      {5.5f, 261.5f, 250.0, 99},  // d = 250 exactly rejects
      {5.9f, 153.2f, 767.5, 1},   {5.1f, 852.8f, -750.5, -1}, {5.1f, 802.3f, -700.0, 99},
      {5.9f, 160.7f, 760.0, 99},  {5.5f, 511.5f, 0.0, 0},     {5.5f, 300.0f, 211.5, 0},
  };
  for (const MsCase& c : cases) {
    TQkFirstFixTimingRow row{};
    row.valid = 1;
    // Starts at a value that neither outcome gives, so the zero expected after a rejection must
    // have been written by the call.
    double pr = -1;
    CalcNoAmbigRange(&row, c.time, c.code, 3, &pr);
    if (c.step == 99) {
      EXPECT_EQ(row.valid, 0) << c.d;
      EXPECT_EQ(pr, 0.0) << c.d;
    } else {
      EXPECT_EQ(row.valid, 1) << c.d;
      // The 60 is three whole bits of 20 ms, and 5 is the whole millisecond that the times in the
      // table share.
      EXPECT_NEAR(pr, (60 + 5 + c.step + c.code / 1023.0) * kMs, 0.05) << c.d;
    }
  }
}

// The strict flag narrows the window around zero: 511.5 - 311.5 = 200 is refused under it, while
// 254 passes without it. The last case has 102.3 - 873.3 = -771 and steps one millisecond back.
TEST(FirstFixTiming, OneFrameCodeWindows) {
  struct Case {
    bool strict;
    float time, code;
    int step;  // 99 = rejected
  };
  // d = 254 (257.5 chips at 5.5 ms) and 769 loose; 200 and 880 strict.
  const Case cases[] = {{false, 5.5f, 257.5f, 0},  {false, 5.9f, 151.7f, 1},
                        {true, 5.5f, 311.5f, 99},  {true, 5.9f, 40.7f, 1},
                        {true, 5.5f, 400.0f, 0},   {false, 5.1f, 873.3f, -1}};
  for (const Case& c : cases) {
    TQkFirstFixTimingRow row{};
    row.valid = 1;
    // The total time is built from the expected millisecond so that the two agree. A rejected case
    // takes step 0, which leaves the code window as the only reason to refuse it.
    const float m = 5.0f + c.code / 1023.0f + (c.step == 99 ? 0 : c.step);
    const float total = 40.0f + m;
    double pr = -1;
    CalcNoAmbigRangeACS(&row, c.time, c.code, total, 2, c.strict, &pr);
    SCOPED_TRACE(testing::Message() << c.strict << " " << c.code);
    if (c.step == 99) {
      EXPECT_EQ(row.valid, 0);
      EXPECT_EQ(pr, 0.0);
    } else {
      EXPECT_EQ(row.valid, 1);
      EXPECT_NEAR(pr, (40.0 + m) * kMs, 0.01);  // 40 ms of whole bits kept, m in double
    }
  }
}

TEST(FirstFixTiming, OneFrameTwentyMsWindow) {
  struct Case {
    float total, m, expected;  // ms; expected 0 = rejected
  };
  // The whole bits come from the total, and m may sit on the other side of a bit edge. 39.9 with
  // 0.3 gives 20.3, which is 19.6 short, so one bit is added: 40.3. 40.2 with 19.9 gives 59.9, so
  // one is taken off: 39.9. For 37.9 with 0.1 the nearest candidate, 40.1, is still 2.2 ms away
  // and the row is refused.
  const Case cases[] = {{37.9f, 18.2f, 38.2f}, {39.9f, 0.3f, 40.3f}, {40.2f, 19.9f, 39.9f},
                        {37.9f, 0.1f, 0.0f}};
  for (const Case& c : cases) {
    // The resolved millisecond value m comes from a time within the bit and a code phase that
    // agree (d = 0).
    const float whole = std::trunc(c.m);
    const float code = (c.m - whole) * 1023.0f;
    TQkFirstFixTimingRow row{};
    row.valid = 1;
    double pr = -1;
    CalcNoAmbigRangeACS(&row, c.m, code, c.total, 0, false, &pr);
    SCOPED_TRACE(testing::Message() << c.total << " " << c.m);
    if (c.expected == 0.0f) {
      EXPECT_EQ(row.valid, 0);
    } else {
      EXPECT_EQ(row.valid, 1);
      // Compared in milliseconds; the tolerance of 1e-4 ms is about 30 m.
      EXPECT_NEAR(pr / kMs, c.expected, 1e-4);
    }
  }
}

TEST(FirstFixTiming, WholeBitCorrectionAgainstExpectedValue) {
  struct Case {
    float measured, expected;
    double shift;  // ms added; 99 = rejected
  };
  // Expected minus measured decides: +19 ms is close to a whole bit and adds 20, -19 takes 20 off,
  // 1 ms is left alone, and 3 ms fits neither case and invalidates the row.
  const Case cases[] = {{0.5f, 19.5f, 20}, {19.5f, 0.5f, -20}, {5.0f, 8.0f, 99}, {5.0f, 6.0f, 0}};
  for (const Case& c : cases) {
    TQkFirstFixTimingTable table{};
    table.rows[0].valid = 1;
    double pr = 1000.0;
    CorrectTsyncTo_C_Frame(&table, c.measured, c.expected, &pr, 0);
    if (c.shift == 99) {
      EXPECT_EQ(table.rows[0].valid, 0) << c.expected;
    } else {
      EXPECT_EQ(table.rows[0].valid, 1);
      EXPECT_NEAR(pr, 1000.0 + c.shift * kMs, 1e-6) << c.expected;
    }
  }
  // 20 ms of range is 5995849.16 m.
  TQkFirstFixTimingTable table{};
  // The table is zeroed here, so row 0 is not marked valid, yet the range is still expected to be
  // shifted.
  double pr = 0;
  CorrectTsyncTo_C_Frame(&table, 0.0f, 19.0f, &pr, 0);
  EXPECT_DOUBLE_EQ(pr, 5995849.16);
}

TEST(FirstFixTiming, NegativeMeanTimeWrapsByOneBit) {
  TQkFirstFixTimingRow row{};
  for (int k = 0; k < 3; ++k) {
    // The times are -0.30, -0.29 and -0.28 ms. Their mean of -0.29 lies before the start of the
    // bit, so 20 ms is added to give 19.71.
    row.timeInBitAtRef[k] = -0.3f + 0.01f * k;
    row.codePhaseAtRef[k] = 716.1f;
  }
  float mt = 0, mc = 0, cs = 0, ts = 0;
  s16 wrapped = 0;
  FindMeanStdInitialFixUtil(&row, &mt, &mc, &cs, &ts, 3, &wrapped);
  EXPECT_EQ(wrapped, 1);
  EXPECT_NEAR(mt, 19.71f, 1e-4);
  // Wrapping must not widen the spread. The value is the sample deviation, with n - 1: sqrt(2 x
  // 0.01^2 / 2) = 0.01.
  EXPECT_NEAR(ts, 0.01f, 1e-4);
}

TEST(FirstFixTiming, ThreeFramesThatDisagreeAreUnresolved) {
  TQkInitialPosList list{};
  list.mode = kQkInitialPosThreeFrames;
  TQkRawResults raw{};
  const float codes[2][3] = {{300.0f, 301.0f, 299.5f}, {300.0f, 310.0f, 295.0f}};  // 5.4 chips std
  for (int i = 0; i < 2; ++i) {
    TQkInitialPosEntry& e = list.entries[i];
    e.svid = static_cast<u8>(i + 4);
    e.valid = 7;
    for (int k = 0; k < 3; ++k) {
      TQkInitialPosFrame& f = e.frames[k];
      f.frameTime = TQkAgpsTime{2190, 0, static_cast<u32>(520200 + k), 0};
      f.codePhase = codes[i][k];
      // Time and code agree within each frame, so the second satellite can fail only through the
      // scatter between its frames.
      f.timeInBit = 12.0f + codes[i][k] / 1023.0f;
      f.bitCount = 4;
    }
    raw.measurements[i].svid = static_cast<s8>(i + 4);
    raw.measurements[i].snr = 40.0f;
  }
  raw.count = 2;
  list.count = 2;
  float ms[33];
  // Close to the 12.29 ms of the first satellite, so the whole-bit correction has nothing to add.
  for (float& m : ms) m = 12.3f;
  double pr[33] = {};
  TQkFirstFixTimingTable table{};
  TQkAgpsTime reference{2190, 0, 0, 0};
  u32 unresolved = 0;
  ASSERT_EQ(PrepareNavInitialFix(&list, &table, ms, pr, &reference, &raw, &unresolved), 0);
  // The reference takes the time of the last of the three frames, 520200 + 2.
  EXPECT_EQ(reference.seconds, 520202u);
  EXPECT_EQ(table.rows[0].valid, 1);
  // Four bits of 20 ms, 12 whole milliseconds and the mean of the three code phases, 900.5 / 3 =
  // 300.1667 chips.
  EXPECT_NEAR(pr[0], (80 + 12 + 300.1667 / 1023.0) * kMs, 1.0);
  EXPECT_EQ(table.rows[1].valid, 0);
  EXPECT_EQ(pr[1], 0.0);
  // Bit svid - 1 stands for a satellite, so bit 4 is satellite 5.
  EXPECT_EQ(unresolved, 1u << 4);
}

// One-frame list entry whose time within the bit and code phase differ by d chips.
void Entry(TQkInitialPosList* list, TQkRawResults* raw, int i, int svid, double d) {
  TQkInitialPosEntry& e = list->entries[i];
  e.svid = static_cast<u8>(svid);
  e.valid = 1;
  TQkInitialPosFrame& f = e.frames[0];
  f.frameTime = TQkAgpsTime{2190, 0, 520200, 0};
  f.timeInBit = 7.5f;
  // At 7.5 ms the matching code phase is 511.5 chips, and subtracting d makes the disagreement
  // exactly d. The total of 47.5 ms fits two bits plus 7.5.
  f.codePhase = static_cast<float>(0.5 * 1023 - d);
  f.totalTime = 47.5f;
  f.bitCount = 2;
  raw->measurements[i].svid = static_cast<s8>(svid);
  raw->measurements[i].snr = 40.0f;
  // Both counts are set from the index, not incremented, so entries must be added in ascending
  // order.
  raw->count = static_cast<u16>(i + 1);
  list->count = static_cast<u8>(i + 1);
}

TEST(FirstFixTiming, FewSurvivorsAreCheckedAgainWithStrictWindows) {
  TQkInitialPosList list{};
  list.mode = kQkInitialPosOneFrame;
  TQkRawResults raw{};
  Entry(&list, &raw, 0, 3, 0.0);
  Entry(&list, &raw, 1, 5, 200.0);  // inside the loose window, outside the strict one
  Entry(&list, &raw, 2, 7, 500.0);  // outside both
  Entry(&list, &raw, 3, 9, -500.0);
  float ms[33];
  for (float& m : ms) m = 7.5f;
  double pr[33] = {};
  TQkFirstFixTimingTable table{};
  TQkAgpsTime reference{2190, 0, 0, 0};
  u32 unresolved = 0;
  ASSERT_EQ(PrepareNavInitialFix(&list, &table, ms, pr, &reference, &raw, &unresolved), 0);
  // Rejected satellites keep their rows; only the valid flag and the pseudorange are cleared.
  EXPECT_EQ(table.rowCount, 4);
  EXPECT_EQ(table.rows[0].valid, 1);
  EXPECT_EQ(table.rows[1].valid, 0);  // rejected only by the second, strict pass
  EXPECT_EQ(unresolved, (1u << 4) | (1u << 6) | (1u << 8));
  EXPECT_NEAR(pr[0], 47.5 * kMs, 0.1);
  EXPECT_EQ(pr[1], 0.0);
  EXPECT_EQ(reference.seconds, 520200u);
}

TEST(FirstFixTiming, TableHoldsNineRowsAndReportsTheRest) {
  TQkInitialPosList list{};
  list.mode = kQkInitialPosOneFrame;
  TQkRawResults raw{};
  // Twelve entries without any ambiguity, so only the size of the table can turn some away.
  for (int i = 0; i < 12; ++i) Entry(&list, &raw, i, i + 1, 0.0);
  // An entry without a measurement and one with two get no row either.
  list.entries[12].svid = 20;
  list.entries[12].valid = 1;
  // The measurement count stays at 12, so satellite 20 is in the list but has no measurement.
  list.count = 13;
  float ms[33];
  for (float& m : ms) m = 7.5f;
  double pr[33] = {};
  TQkFirstFixTimingTable table{};
  TQkAgpsTime reference{};
  u32 unresolved = 0;
  LogCapture log;
  ASSERT_EQ(PrepareNavInitialFix(&list, &table, ms, pr, &reference, &raw, &unresolved), 0);
  EXPECT_EQ(table.rowCount, kQkFirstFixRows);
  for (int r = 0; r < kQkFirstFixRows; ++r) EXPECT_EQ(table.rows[r].valid, 1);
  // Satellites 10 to 12 found no free row and are reported. Satellite 20, which was never
  // measured, is not, although it also loses its valid flag below.
  EXPECT_EQ(unresolved, (1u << 9) | (1u << 10) | (1u << 11));
  for (int e = 9; e < 13; ++e) EXPECT_EQ(list.entries[e].valid, 0);
  EXPECT_EQ(log.Count("fFb,"), 3u);
  EXPECT_EQ(log.Count("fFa,20,0"), 1u);
}

TEST(FirstFixTiming, DeleteDummySVsKeepsStrongKnownSatellites) {
  TQkRawResults raw{};
  const int svid[5] = {1, 2, 3, 4, 5};
  const float snr[5] = {30.0f, 0.5f, 30.0f, 30.0f, 20.0f};
  for (int i = 0; i < 5; ++i) {
    raw.measurements[i].svid = static_cast<s8>(svid[i]);
    raw.measurements[i].snr = snr[i];
  }
  raw.count = 5;
  // In this mask, too, satellite n is bit n - 1, so clearing bit 2 removes satellite 3 despite its
  // strong signal.
  ASSERT_EQ(DeleteDummySVs(&raw, 0x1Fu & ~(1u << 2)), 0);  // no ephemeris for 3, 2 is weak
  ASSERT_EQ(raw.count, 3);
  u32 kept = 0;
  // Collected as a set because the order of the remaining measurements is not part of the check.
  // Here the bit number is the svid itself.
  for (int i = 0; i < raw.count; ++i) kept |= 1u << raw.measurements[i].svid;
  EXPECT_EQ(kept, (1u << 1) | (1u << 4) | (1u << 5));
}

// Satellites at known positions, pseudoranges = geometric - c x clock + bias modulo 600 ms.
TEST(FirstFixTiming, CompletionRecoversTheCommonOffset) {
  const double span = 600 * kMs;
  // The last two offsets lie near half the 600 ms span on either side, where a wrong wrap would
  // show up as an error of a whole span.
  for (const double bias : {123456.0, -0.49 * span, 0.45 * span}) {
    TQkFirstFixDb db{};
    const TQkEcef user{4000000.0, 800000.0, 4900000.0};
    const TQkEcef sats[4] = {{15e6, 5e6, 20e6}, {-5e6, 10e6, 22e6}, {20e6, -8e6, 14e6},
                             {10e6, 18e6, 15e6}};
    for (int i = 0; i < 4; ++i) {
      TQkFirstFixSat& s = db.sats[i];
      s.position = sats[i];
      // Runs from -1e-4 to 2e-4 s, a different value for each satellite, so a wrong sign could not
      // hide in the common offset; 1e-4 s is about 30 km.
      s.clockCorrection = 1e-4 * (i - 1);
      const double d[3] = {sats[i].x - user.x, sats[i].y - user.y, sats[i].z - user.z};
      const double p = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) - 299792458.0 * s.clockCorrection;
      // fmod keeps the sign of its argument, hence the added span and second fmod to reach 0 to
      // span. For the first satellite and the -0.49 bias, 19.2 - 88.1 = -69.0 million m becomes
      // 110.9 million.
      s.pseudorange = std::fmod(std::fmod(p + bias, span) + span, span);
    }
    db.count = 4;
    UpdateClockBias_and_PseudoRange(&db, &user, 600);
    // The offset can be recovered only modulo the span, so the expected value is the one within
    // half a span of zero.
    const double wrapped = std::remainder(bias, span);
    EXPECT_NEAR(db.clockOffset, wrapped, 1e-3) << bias;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(db.sats[i].full, db.sats[i].predicted, 1e-3) << bias;
  }
}

TEST(FirstFixTiming, FewerThanThreeEntriesGive2600) {
  TQkRawResults raw{};
  TQkFirstFixTimingTable table{};
  TQkSatPosVel sats[33] = {};
  double pr[33] = {};
  for (int i = 0; i < 3; ++i) {
    raw.measurements[i].svid = static_cast<s8>(i + 1);
    table.rows[i].svid = static_cast<s16>(i + 1);
    table.rows[i].valid = i < 2 ? 1 : 0;  // the third is unresolved
    // Satellite positions are indexed by svid, whereas measurements and table rows are indexed
    // from zero.
    sats[i + 1].satellite = static_cast<u8>(i + 1);
    sats[i + 1].position = TQkEcef{1e7, 1e7, 1e7};
  }
  raw.count = 3;
  table.rowCount = 3;
  TQkFirstFixDb db{};
  // Set beforehand so that the check below can see the failed call clear it.
  db.inUse = 1;
  LogCapture log;
  EXPECT_EQ(Calculate_SV_clock_dt_Update_DB_3Sats(&db, sats, pr, &raw, &table), -2600);
  EXPECT_EQ(db.count, 2);
  EXPECT_EQ(db.inUse, 0);
  EXPECT_EQ(log.Count("fFm,2"), 1u);
  // A third usable one, and an implausible prediction left out.
  table.rows[2].valid = 1;
  EXPECT_EQ(Calculate_SV_clock_dt_Update_DB_3Sats(&db, sats, pr, &raw, &table), 0);
  // Only about 173 m from the Earth's centre, so satellite 2 drops out and two usable entries
  // remain, again too few.
  sats[2].position = TQkEcef{100.0, 100.0, 100.0};
  EXPECT_EQ(Calculate_SV_clock_dt_Update_DB_3Sats(&db, sats, pr, &raw, &table), -2600);
}

}  // namespace
