// Hot start and its repair: snap choice, result keeping, spot rotation, slot hand-over and
// the repair's Doppler filter and channel code phase.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/result_codes.h"
#include "records/agps_data.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/low_quality.h"

namespace {

std::unique_ptr<TQkAgpsData> MakeData() { return std::unique_ptr<TQkAgpsData>(new TQkAgpsData{}); }

TQkRawResults Results(const std::vector<std::pair<int, float>>& svSnr) {
  TQkRawResults r{};
  for (const auto& [sv, snr] : svSnr) {
    TQkSatMeasurement& m = r.measurements[r.count++];
    m.svid = static_cast<s8>(sv);
    m.snr = snr;
    m.codePhase = 100.0f;
    m.doppler = 1000.0f;
  }
  return r;
}

TEST(HotStartSnapChoice, NearerNcfixWinsAndAStaleNcfixTakesTheCoherentSlot) {
  auto d = MakeData();
  const TQkAgpsTime t6{2300, 0, 100000, 0};
  u8 at6 = 9;
  // First coherent choice only records the NCFIX reference.
  EXPECT_EQ(HotStartChooseSnap(d.get(), 1000, 4000, t6, &at6), 6u);
  EXPECT_EQ(at6, 0);
  EXPECT_EQ(d->hotStart.ncfixReference.seconds, 100000u);
  // Coherent 3 s ahead, NCFIX 1 s ahead: NCFIX at its own start.
  EXPECT_EQ(HotStartChooseSnap(d.get(), 3000, 1000, t6, &at6), 7u);
  EXPECT_EQ(at6, 0);
  struct Case {
    u32 gapS;
    u32 type;
    u8 at6;
  } cases[] = {{11, 6, 0}, {12, 6, 0}, {13, 7, 1}};
  for (const Case& c : cases) {
    d->hotStart.ncfixReference = TQkAgpsTime{2300, 0, 100000 - c.gapS, 0};
    EXPECT_EQ(HotStartChooseSnap(d.get(), 1000, 4000, t6, &at6), c.type) << c.gapS;
    EXPECT_EQ(at6, c.at6) << c.gapS;
  }
  // The reference carries over the week boundary.
  d->hotStart.ncfixReference = TQkAgpsTime{2299, 0, 604795, 0};
  EXPECT_EQ(HotStartForceNcfixSnap(d.get(), TQkAgpsTime{2300, 0, 9, 0}), 1);
  EXPECT_EQ(HotStartForceNcfixSnap(d.get(), TQkAgpsTime{2300, 0, 5, 0}), 0);
}

// The first snap of a hot start is not left to the 6-s/3-s grids; later ones are, and so is
// any snap while a search runs or results wait, or one that would still run (with the pass
// behind it) when the coherent snap on the HOW word is due: in a weak sky that snap is the
// only one that finds the satellites, and the next comes six seconds later.
TEST(HotStartSnapChoice, TheFirstSnapIsTakenSoonLaterOnesOnTheGrid) {
  const TQkAgpsTime now{2300, 0, 100000, 0};
  struct Case {
    const char* what;
    u32 tts6, tts7;
    int busySlot;     // -1: none
    u32 found;
    s32 lastSnapAgoS;  // < 0: no snap yet
    bool soon;
    u32 length = 256;  // of the early snap
  } cases[] = {
      {"first snap, grid 651 ms out", 651, 651, -1, 0, -1, true},
      {"first snap, grid 2651 ms out", 5651, 2651, -1, 0, -1, true},
      {"256 ms end 104 ms before the coherent snap", 531, 531, -1, 0, -1, true, 256},
      {"256 ms would end 64 ms before it: 128 ms", 491, 491, -1, 0, -1, true, 128},
      {"128 ms end 100 ms before it", 399, 2399, -1, 0, -1, true, 128},
      {"128 ms would end 99 ms before it", 398, 2398, -1, 0, -1, false, 0},
      {"the grid snap is near anyway", 5651, 299, -1, 0, -1, false},
      {"an NCFIX search runs", 5651, 2651, 2, 0, -1, false},
      {"a coherent search runs", 5651, 2651, 0, 0, -1, false},
      {"results wait", 5651, 2651, -1, kQkHotStartNcfix0, -1, false},
      {"a snap 1 s ago", 5651, 2651, -1, 0, 1, false},
      {"a snap 3 s ago", 5651, 2651, -1, 0, 3, true},
  };
  for (const Case& c : cases) {
    auto d = MakeData();
    if (c.busySlot >= 0) QkHotStartBusySet(d->hotStart.jobs[c.busySlot], 1);
    if (c.found != 0) QkHotStartFoundPublish(d->hotStart, c.found);
    if (c.lastSnapAgoS >= 0) {
      d->hotStart.lastSnap = TQkAgpsTime{2300, 0, 100000u - static_cast<u32>(c.lastSnapAgoS), 0};
    }
    // The 100-ms grid offers a start 171 ms out.
    u32 length = 0;
    EXPECT_EQ(HotStartSnapSoon(d.get(), c.tts6, c.tts7, now, 171, &length), c.soon) << c.what;
    if (c.soon) {
      EXPECT_EQ(length, c.length) << c.what;
    }
  }
}

TEST(HotStartResultKeeping, ThresholdsFollowTheFoundCount) {
  struct Case {
    std::vector<std::pair<int, float>> in;
    std::vector<int> kept;
  } cases[] = {
      {{{1, 12.6f}, {2, 12.7f}, {3, 14.0f}}, {1, 2, 3}},
      {{{1, 12.6f}, {2, 12.4f}, {3, 14.0f}}, {1, 3}},
      {{{1, 12.9f}, {2, 13.5f}, {3, 14.0f}, {4, 20.0f}}, {2, 3, 4}},
      {{{1, 13.0f}, {2, 13.01f}, {3, 14.0f}, {4, 20.0f}}, {2, 3, 4}},
  };
  for (const Case& c : cases) {
    TQkRawResults r = Results(c.in);
    const u16 n = HotStartKeepCoherent(&r, r.count);
    ASSERT_EQ(n, c.kept.size());
    for (u16 i = 0; i < n; ++i) EXPECT_EQ(r.measurements[i].svid, c.kept[i]);
  }
}

TEST(HotStartResultKeeping, NcfixKeepsAidedAndThreeNeedSixteenDecibels) {
  TQkAidingList list{};
  for (int sv : {3, 5, 7, 9}) {
    TQkSatAiding& a = list.entries[list.count++];
    a.svid = static_cast<s8>(sv);
    a.flags = sv == 9 ? kQkAidingTraceDoppler : kQkAidingEphemeris;  // 9 has no orbit aiding
  }
  struct Case {
    std::vector<std::pair<int, float>> in;
    u16 kept;
  } cases[] = {
      {{{3, 20.0f}, {5, 15.0f}, {7, 18.0f}}, 2},             // exactly 3: the 15-dB one goes
      {{{3, 20.0f}, {5, 17.0f}, {7, 18.0f}}, 3},
      {{{3, 20.0f}, {5, 15.0f}, {7, 18.0f}, {9, 30.0f}}, 2},  // unaided 9 dropped first
      {{{3, 20.0f}, {5, 10.0f}, {7, 11.0f}, {11, 9.0f}}, 1},  // 11 unlisted; then 3 left
  };
  for (const Case& c : cases) {
    TQkRawResults r = Results(c.in);
    EXPECT_EQ(HotStartKeepNcfix(&r, &list), c.kept);
    for (u16 i = 0; i < r.count; ++i) EXPECT_NE(r.measurements[i].svid, 9);
  }
}

TEST(HotStartSpot, RotationCyclesThePositionBeyondTheLimit) {
  TQkAidingList base{};
  for (int sv = 1; sv <= 12; ++sv) {
    TQkSatAiding& a = base.entries[base.count++];
    a.svid = static_cast<s8>(sv);
    a.flags = kQkAidingEphemeris;
  }
  u32 index = 0;
  std::vector<int> seen;
  for (int snap = 0; snap < 7; ++snap) {
    TQkAidingList l = base;  // every snap starts from the request's list
    HotStartSpotRotate(&l, 8, &index);
    seen.push_back(l.entries[7].svid);
  }
  EXPECT_EQ(seen, (std::vector<int>{8, 9, 10, 11, 12, 8, 9}));
  // A limit of 0 (or not below the count) leaves the list alone.
  for (s32 limit : {0, -1, 12, 40}) {
    TQkAidingList l = base;
    u32 i = 0;
    HotStartSpotRotate(&l, limit, &i);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(l.entries[k].svid, k + 1) << limit;
  }
}

TEST(HotStartSpot, CoherentAidingKeepsOrbitAidedTraceFirstThenElevation) {
  TQkAidingList l{};
  for (int sv = 1; sv <= 16; ++sv) {
    TQkSatAiding& a = l.entries[l.count++];
    a.svid = static_cast<s8>(sv);
    a.flags = sv == 16 ? kQkAidingAlmanac : kQkAidingEphemeris;
    if (sv == 10) a.flags |= kQkAidingTraceDoppler;
    a.elevation = static_cast<u16>(sv * 100);
  }
  l.entries[0].flags = 0;  // no orbit aiding: out
  EXPECT_EQ(HotStartFilterCoherentAiding(&l), 12);
  EXPECT_EQ(l.entries[0].svid, 10);
  EXPECT_EQ(l.entries[1].svid, 15);  // 16 (almanac only) is not kept by the 0x15 mask
  EXPECT_EQ(l.entries[11].svid, 4);
}

TEST(HotStartHandOver, AWeekZeroSlotIsDroppedAndTheNextTaken) {
  auto d = MakeData();
  TQkHotStartState& s = d->hotStart;
  s.results[0] = Results({{1, 20.0f}, {2, 20.0f}, {3, 20.0f}});
  s.timePoints[0] = TQkHwTimePoint{100, TQkAgpsTime{0, 0, 10, 0}};
  s.results[2] = Results({{4, 20.0f}, {5, 20.0f}, {6, 20.0f}});
  s.timePoints[2] = TQkHwTimePoint{200, TQkAgpsTime{2300, 0, 11, 0}};
  QkHotStartBusySet(s.jobs[0], 1);
  QkHotStartBusySet(s.jobs[2], 1);
  QkHotStartFoundPublish(s, kQkHotStartCoherent0 | kQkHotStartNcfix0);
  EXPECT_EQ(HotStartNavSolutionCond(nullptr, d.get(), 0, 0), 1);
  EXPECT_EQ(HotStartNavSolution(nullptr, d.get(), 0), 0);
  EXPECT_EQ(d->rawResults.measurements[0].svid, 4);
  EXPECT_EQ(d->rawResults.time.week, 2300);
  EXPECT_EQ(s.fromCoherent, 0);
  EXPECT_EQ(s.hasResults, 1);
  EXPECT_EQ(QkHotStartByteGet(s.resultsTaken), 1);
  EXPECT_EQ(QkHotStartFoundLoad(s), 0u);
  EXPECT_EQ(QkHotStartBusyGet(s.jobs[0]), 0);
  EXPECT_EQ(QkHotStartBusyGet(s.jobs[2]), 0);
  EXPECT_EQ(HandleLowQualitySolutionSMCond(nullptr, d.get(), 0, 0), 1);
  d->navResult.status = 11;
  EXPECT_EQ(HotStartSolutionSMCond(nullptr, d.get(), 0, 0), 0);
  // Nothing found: the row is diverted.
  EXPECT_EQ(HotStartNavSolutionCond(nullptr, d.get(), 0, 0), 0);
}

TEST(HotStartHandOver, BothSlotsRunningDropsTheSnap) {
  auto d = MakeData();
  for (int i = 0; i < 4; ++i) QkHotStartBusySet(d->hotStart.jobs[i], 1);
  EXPECT_EQ(GetHotStartJobIndex(d.get(), 0), -3);
  EXPECT_EQ(GetHotStartJobIndex(d.get(), 1), -3);
  QkHotStartBusySet(d->hotStart.jobs[3], 0);
  EXPECT_EQ(GetHotStartJobIndex(d.get(), 1), 3);
}

TEST(LowQualityRepair, DopplerFilterAndTooFewSatellites) {
  auto d = MakeData();
  d->hotStart.resultsCopy = Results({{1, 20.0f}, {2, 20.0f}, {3, 20.0f}, {4, 20.0f}});
  TQkRawResults now = Results({{1, 20.0f}, {2, 20.0f}, {3, 20.0f}, {4, 20.0f}, {9, 20.0f}});
  now.measurements[1].doppler = 1025.5f;  // 25.5 Hz off: dropped
  now.measurements[2].doppler = 975.0f;   // 25.0 Hz off: kept
  d->rawResults = now;
  EXPECT_EQ(FilterIncorrectSatellites(nullptr, d.get(), 0), 0);
  ASSERT_EQ(d->rawResults.count, 4);
  const int expect[] = {1, 3, 4, 9};  // 9 was not in the hot-start results: it stays
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d->rawResults.measurements[i].svid, expect[i]);
  d->rawResults = Results({{1, 20.0f}, {2, 20.0f}, {3, 20.0f}});
  d->rawResults.measurements[0].doppler = 2000.0f;
  EXPECT_EQ(FilterIncorrectSatellites(nullptr, d.get(), 0), -3);
  d->rawResults = TQkRawResults{};
  EXPECT_EQ(FilterIncorrectSatellites(nullptr, d.get(), 0), -3);
}

// The window of the repair channel must hold the true code phase at the snap time: the
// phase after dt seconds falls by dt x Doppler x 1023000 / 1575420000 chips (modulo 1023),
// and the channel sits 2.5 chips behind it to the half chip.
TEST(LowQualityRepair, ChannelCodePhaseFollowsTheCodeDopplerAcrossTheWrap) {
  struct Case {
    double phase, doppler, dt;
  } cases[] = {
      {500.0, 1000.0, 2.0},  {3.0, 4000.0, 1.0},    {3.0, 4000.0, 400.0},  // far below 0
      {1020.0, -4000.0, 1.0}, {0.2, 0.0, 5.0},      {700.3, -2500.0, 250.0},
  };
  for (const Case& c : cases) {
    double truth = c.phase - c.dt * c.doppler * 1023000.0 / 1575420000.0;
    truth = std::fmod(truth, 1023.0);
    if (truth < 0) truth += 1023.0;
    const double ch = LowQualityChannelCodePhase(c.phase, c.doppler, c.dt);
    EXPECT_GE(ch, 0.0);
    EXPECT_LT(ch, 1023.0);
    double diff = std::fmod(ch - 2.5 - truth + 2 * 1023.0, 1023.0);
    if (diff > 511.5) diff -= 1023.0;
    EXPECT_LE(std::fabs(diff), 0.25) << c.phase << " " << c.doppler << " " << c.dt;
  }
}

TEST(LowQualityRepair, PowerRowFromTheSavedSnr) {
  auto d = MakeData();
  d->hotStart.snrCount = 3;
  d->hotStart.snr[0] = {1, 40.0f};  // level -111: strong
  d->hotStart.snr[1] = {2, 10.0f};  // -141.04: row 3
  d->hotStart.snr[2] = {3, -20.0f};  // -171: weakest
  EXPECT_EQ(LowQualityPowerRow(d.get(), 1), 0);
  EXPECT_EQ(LowQualityPowerRow(d.get(), 2), 3);
  EXPECT_EQ(LowQualityPowerRow(d.get(), 3), 6);
  EXPECT_EQ(LowQualityPowerRow(d.get(), 7), 0);
}

}  // namespace

namespace {

// The fix's clock terms as the time synchronisation takes them: bias (m) over the stored
// light speed out of the time tag, drift (m/s) to ppm into the three-value average, and the
// coherent SNRs brought down by 10 log10 32 for the gain choice.
TEST(HotStartSync, BiasDriftAndSnrTableFromTheFix) {
  auto d = MakeData();
  d->hotStart.snapTimeTag.time = TQkAgpsTime{2300, 0, 1000, 500000};
  d->navResult.clockBias = 299.792448;   // 1000 ns
  d->navResult.clockDrift = 299.792448;  // 1.0 ppm
  d->rawResults = Results({{5, 30.0f}, {6, 30.0f}});
  d->rawResults.measurements[0].kind = 1;
  EXPECT_EQ(UseNavSolutionForSync(d.get(), 0), 0);
  EXPECT_EQ(d->hotStart.snapTimeTag.time.seconds, 1000u);
  EXPECT_EQ(d->hotStart.snapTimeTag.time.nanoseconds, 499000u);
  ASSERT_EQ(d->hotStart.snrCount, 2);
  EXPECT_NEAR(d->hotStart.snr[0].snr, 30.0 - 10.0 * std::log10(32.0), 1e-4);
  EXPECT_FLOAT_EQ(d->hotStart.snr[1].snr, 30.0f);
  // Three agreeing drifts move the request's TCXO drift.
  for (int i = 0; i < 2; ++i) UseNavSolutionForSync(d.get(), 0);
  EXPECT_NEAR(d->snapRequest.tcxoDrift, 1.0, 1e-5);
  EXPECT_EQ(UseNavSolutionForSync(nullptr, 0), -1);
}

}  // namespace
