// The manager's scope from the measurement trace's ages and the search it picks: the fourth
// youngest age sets one coherent length and code window for every satellite, a record from a
// later week counts as the oldest, and a wide window or force = 1 runs the full search.
#include <gtest/gtest.h>

#include <vector>

#include "spot_sky.h"

namespace {

// A list of satellites 1..n with the given ages in a trace stamped by the sky's module.
struct TScopeInput {
  TQkAidingList list{};
  TQkMeasTraceSlot trace[kQkMeasTraceSlots]{};
  TSkyTime snap;
  explicit TScopeInput(const std::vector<double>& ages, const std::vector<int>& svids = {},
                       double snapSecond = 520206.0)
      : snap(SkyTimeMake(2190, snapSecond)) {
    TSkyTraceTime t[kSkyTraceSlots] = {};
    list.count = static_cast<u16>(ages.size());
    for (size_t i = 0; i < ages.size(); ++i) {
      const int sv = i < svids.size() ? svids[i] : static_cast<int>(i) + 1;
      list.entries[i].svid = static_cast<s8>(sv);
      SkyMeasurementTrace(snap, &sv, &ages[i], 1, t);
    }
    for (int k = 0; k < kQkMeasTraceSlots; ++k) trace[k].time = {t[k].week, 0, t[k].second, 0};
  }
  int Run(s16* L, s16* W, int* wide) const {
    return CalcCphDoppScopeSpot2(&list, trace, static_cast<u16>(snap.week), static_cast<u32>(snap.second), L, W,
                                 wide);
  }
};

struct TScopeCase {
  const char* name;
  std::vector<double> ages;
  int L, W;
  bool wide;
  double snapSecond = 520206.0;
};

TEST(SpotScope, FourthYoungestAgeSetsTheScope) {
  const TScopeCase cases[] = {
      {"fourth youngest 10 s", {1, 2, 10, 10, 500}, 128, 64, false},
      {"12 s still 128 ms", {12, 12, 12, 12}, 128, 64, false},
      {"fourth youngest 25 s", {25, 1, 300, 2, 3}, 256, 64, false},
      {"30 s still 256 ms", {30, 30, 30, 30, 30}, 256, 64, false},
      {"fourth youngest 100 s", {100, 100, 100, 100, 7}, 512, 64, false},
      {"180 s still 64 samples", {180, 180, 180, 180}, 512, 64, false},
      {"181 s: 100 m per second", {181, 181, 181, 181}, 512, 126, true},
      {"fourth youngest 200 s", {200, 200, 5, 200, 200, 200}, 512, 134, true},
      {"fewer than four: entry 0's age", {200, 5, 5}, 512, 134, true},
      {"fewer than four, young entry 0", {5, 500, 500}, 128, 64, false},
      {"a later week counts as oldest", {5, 5, 5, -604800.0}, 512, 32767, true},
      {"a previous week's record", {5, 5, 5, 100.0}, 512, 64, false, 50.0},
  };
  for (const TScopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TScopeInput in(c.ages, {}, c.snapSecond);
    s16 L[kQkSpotScopeEntries] = {}, W[kQkSpotScopeEntries] = {};
    int wide = -1;
    ASSERT_EQ(in.Run(L, W, &wide), 0);
    for (size_t i = 0; i < c.ages.size(); ++i) {
      EXPECT_EQ(L[i], c.L);
      EXPECT_EQ(W[i], c.W);
    }
    EXPECT_EQ(wide, c.wide ? static_cast<int>(c.ages.size()) : 0);
  }
}

// Bad satellite numbers take no part in the ages and index no trace slot.
TEST(SpotScope, BadSatelliteNumbersTakeNoPart) {
  const TScopeInput in({500, 500, 5, 5, 5, 5}, {0, 33, 1, 2, 3, 4});
  s16 L[kQkSpotScopeEntries] = {}, W[kQkSpotScopeEntries] = {};
  int wide = -1;
  ASSERT_EQ(in.Run(L, W, &wide), 0);
  EXPECT_EQ(L[0], 128);
  EXPECT_EQ(wide, 0);
  TQkAidingList empty{};
  L[0] = 77;
  EXPECT_EQ(CalcCphDoppScopeSpot2(&empty, in.trace, 2190, 0, L, W, &wide), 0);
  EXPECT_EQ(L[0], 77);
  EXPECT_EQ(CalcCphDoppScopeSpot2(&in.list, nullptr, 2190, 0, L, W, &wide), kQkCfixErrBadArgument);
}

struct TPathCase {
  const char* name;
  double age;
  int force;
  bool fullSearch;
};

// The path taken: the full search counts its Doppler spans, the spot search clears them.
TEST(SpotManager, ScopeAndForcePickTheSearch) {
  const std::vector<int> prns = cfixtest::Highest(1);
  ASSERT_EQ(prns.size(), 1u);
  auto snap = cfixtest::MakeSnap({{prns[0], 38}}, {}, 0.0, 2);
  ASSERT_TRUE(snap.sky);
  const TPathCase cases[] = {
      {"10 s: spot search", 10, 0, false},
      {"100 s: spot search", 100, 0, false},
      {"200 s: full search", 200, 0, true},
      {"force 1: full search", 10, 1, true},
  };
  for (const TPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    spottest::TSpotSearch s;
    spottest::SetAges(s, snap, c.age);
    ASSERT_EQ(spottest::RunManager(s, snap, c.force), 0);
    const TQkCfixState& st = s.Work()->state;
    EXPECT_EQ(st.fullSpanCount + st.halfSpanCount > 0, c.fullSearch);
    ASSERT_EQ(s.results.count, 1);
    EXPECT_EQ(s.results.measurements[0].svid, prns[0]);
    EXPECT_EQ(s.reliable, 1);
  }
}

}  // namespace
