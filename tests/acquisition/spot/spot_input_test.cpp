// Bad input of the spot search and its manager: refused parameters leave the results as they
// were, an abort returns -22 with what the snap preparation left, bad satellite numbers are
// skipped in both searches, and the wipe-off kernel's edges.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/result_codes.h"
#include "spot_sky.h"

namespace {

using TQuiet = cfixtest::TQuietSnap;

struct TMngrCase {
  const char* name;
  u16 length;
  u32 size;
  int nullArg;  // 0 none, 1 work, 2 raw, 3 request, 4 results, 5 thresholds, 6 trace, 7 code indices
  int expected;
};

TEST(SpotInput, ManagerRefusalsWriteNothing) {
  const TMngrCase cases[] = {
      {"length 511", 511, kQkSpotCfixMemSize, 0, kQkCfixErrBadLength},
      {"length 256", 256, kQkSpotCfixMemSize, 0, kQkCfixErrBadLength},
      {"short work", 512, kQkSpotCfixMemSize - 1, 0, kQkCfixErrBadArgument},
      {"null work", 512, kQkSpotCfixMemSize, 1, kQkCfixErrBadArgument},
      {"null raw", 512, kQkSpotCfixMemSize, 2, kQkCfixErrBadArgument},
      {"null request", 512, kQkSpotCfixMemSize, 3, kQkCfixErrBadArgument},
      {"null results", 512, kQkSpotCfixMemSize, 4, kQkCfixErrBadArgument},
      {"null thresholds", 512, kQkSpotCfixMemSize, 5, kQkCfixErrBadArgument},
      {"null trace", 512, kQkSpotCfixMemSize, 6, kQkCfixErrBadArgument},
      {"null code indices", 512, kQkSpotCfixMemSize, 7, kQkCfixErrBadArgument},
  };
  for (const TMngrCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQuiet q;
    spottest::TSpotSearch s;
    std::memset(&s.results, 0x5A, sizeof s.results);
    const TQkRawResults before = s.results;
    s16 reliable = 9;
    const int rc = SpotCFixMngr(0, c.nullArg == 1 ? nullptr : s.spotWork.get(), c.size,
                                c.nullArg == 2 ? nullptr : q.raw.data(), c.nullArg == 3 ? nullptr : q.request.get(),
                                c.length, c.nullArg == 6 ? nullptr : s.trace, 2190, 0, 0,
                                c.nullArg == 4 ? nullptr : &s.results, c.nullArg == 5 ? nullptr : &s.thresholds,
                                c.nullArg == 7 ? nullptr : s.codeIndex, 0.0f, 0, &reliable, nullptr, 0);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(reliable, 0);
    EXPECT_EQ(std::memcmp(&before, &s.results, sizeof before), 0);
  }
}

struct TSpotCase {
  const char* name;
  u16 length;
  s16 L, W;
  bool badBit;
  int expected;
};

TEST(SpotInput, SpotSearchRefusalsWriteNothing) {
  const TSpotCase cases[] = {
      {"length 100", 100, 64, 64, false, kQkCfixErrBadLength},
      {"length 440", 440, 128, 64, false, kQkCfixErrBadLength},
      {"L above the length", 256, 512, 64, false, kQkCfixErrSpan},
      {"512 ms, 65 samples", 512, 512, 65, false, kQkCfixErrBadArgument},
      {"256 ms, 200 samples", 512, 256, 200, false, kQkCfixErrBadArgument},
      {"256 ms, 256 samples (no room for the cut)", 512, 256, 256, false, kQkCfixErrBadArgument},
      {"128 ms, 258 samples", 512, 128, 258, false, kQkCfixErrBadArgument},
      {"L 100", 512, 100, 64, false, kQkCfixErrBadArgument},
      {"window too narrow for a snippet", 512, 512, 16, false, kQkCfixErrBadArgument},
      {"bit 21 is 0", 512, 512, 64, true, kQkCfixErrDataBits},
  };
  for (const TSpotCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQuiet q;
    if (c.badBit) q.request->wipeOffBits[21] = 0;
    spottest::TSpotSearch s;
    std::memset(&s.results, 0x5A, sizeof s.results);
    const TQkRawResults before = s.results;
    s16 L[kQkSpotScopeEntries], W[kQkSpotScopeEntries];
    for (int i = 0; i < kQkSpotScopeEntries; ++i) L[i] = c.L, W[i] = c.W;
    EXPECT_EQ(SpotCFix(s.spotWork.get(), SpotCfix_MemSize(), q.raw.data(), q.request.get(), c.length, &s.results,
                       &s.thresholds, L, W, s.codeIndex, 0.0f, 0, nullptr),
              c.expected);
    EXPECT_EQ(std::memcmp(&before, &s.results, sizeof before), 0);
  }
  // A short buffer is refused before anything is carved or cleared.
  TQuiet q;
  std::vector<u8> small(1000, 0xA5);
  s16 L[kQkSpotScopeEntries] = {512, 512, 512}, W[kQkSpotScopeEntries] = {64, 64, 64};
  spottest::TSpotSearch s;
  EXPECT_EQ(SpotCFix(small.data(), static_cast<u32>(small.size()), q.raw.data(), q.request.get(), 512, &s.results,
                     &s.thresholds, L, W, s.codeIndex, 0.0f, 0, nullptr),
            kQkCfixErrBadArgument);
  EXPECT_EQ(small[0], 0xA5);
  EXPECT_EQ(small[999], 0xA5);
  // The largest cuts are accepted: 256 ms x 128 samples, 128 x 256, 64 x 512.
  L[0] = 256, L[1] = 128, L[2] = 64;
  W[0] = 128, W[1] = 256, W[2] = 512;
  EXPECT_EQ(SpotCFix(s.spotWork.get(), SpotCfix_MemSize(), q.raw.data(), q.request.get(), 512, &s.results,
                     &s.thresholds, L, W, s.codeIndex, 0.0f, 0, nullptr),
            0);
}

// An abort before the manager's search returns -22; the results keep what the snap preparation
// wrote (count 0, every status 2), on both paths.
TEST(SpotInput, AbortLeavesPreparedResults) {
  TQuiet q;
  auto snap = cfixtest::TSkySnap{};
  snap.raw = q.raw;
  snap.request = std::move(q.request);
  for (int force = 0; force < 2; ++force) {
    spottest::TSpotSearch s;
    const u8 abort = 1;
    EXPECT_EQ(spottest::RunManager(s, snap, force, 0, &abort), EQkExitMode);
    EXPECT_EQ(s.results.count, 0);
    for (const TQkSatMeasurement& m : s.results.measurements) EXPECT_EQ(m.status, kQkMeasNotFound);
    EXPECT_EQ(s.reliable, 0);
    s16 L[kQkSpotScopeEntries] = {512, 512, 512}, W[kQkSpotScopeEntries] = {64, 64, 64};
    EXPECT_EQ(SpotCFix(s.spotWork.get(), SpotCfix_MemSize(), snap.raw.data(), snap.request.get(), 512, &s.results,
                       &s.thresholds, L, W, s.codeIndex, 0.0f, 0, &abort),
              EQkExitMode);
    EXPECT_EQ(s.results.count, 0);
  }
}

// An abort raised during the search: the abort byte is the first satellite's found flag in the
// work area, which the search itself sets once that satellite is analysed, so the next poll
// (before the second satellite) sees it. -22, and the results as the snap preparation left them.
TEST(SpotInput, AbortDuringTheSearchLeavesPreparedResults) {
  const std::vector<int> prns = cfixtest::Highest(2);
  ASSERT_EQ(prns.size(), 2u);
  auto snap = cfixtest::MakeSnap({{prns[0], 40}, {prns[1], 40}}, {}, 0.0, 6);
  ASSERT_TRUE(snap.sky);
  for (int force = 0; force < 2; ++force) {
    SCOPED_TRACE(force);
    spottest::TSpotSearch s;
    spottest::SetAges(s, snap, 20.0);
    const auto* flag = reinterpret_cast<const u8*>(&s.Work()->results[prns[0]].found);
    EXPECT_EQ(spottest::RunManager(s, snap, force, 0, flag), EQkExitMode);
    EXPECT_EQ(s.Work()->results[prns[0]].found, 1);
    EXPECT_EQ(s.Work()->results[prns[1]].found, 0);
    EXPECT_EQ(s.results.count, 0);
    for (const TQkSatMeasurement& m : s.results.measurements) EXPECT_EQ(m.status, kQkMeasNotFound);
    // The search ran, so its reliable count is reported: 1 in the spot search (the exit test
    // runs before the poll), 0 in the full search (it polls before the exit test).
    EXPECT_EQ(s.reliable, force == 0 ? 1 : 0);
    EXPECT_EQ(s.reliable, s.Work()->state.reliableCount);
  }
}

// Satellite numbers 0, 33 and 40 in a list of 20 entries are skipped by both searches (checked
// under AddressSanitizer); the one real satellite is found.
TEST(SpotInput, BadSatelliteNumbersAreSkipped) {
  const int prn = cfixtest::Highest(1).at(0);
  auto snap = cfixtest::MakeSnap({{prn, 40}}, {}, 0.0, 9);
  ASSERT_TRUE(snap.sky);
  cfixtest::BadNumbersThenPresent(snap, {0, 33, 40});
  for (int force = 0; force < 2; ++force) {
    SCOPED_TRACE(force);
    spottest::TSpotSearch s;
    spottest::SetAges(s, snap, 20.0);
    ASSERT_EQ(spottest::RunManager(s, snap, force), 0);
    ASSERT_EQ(s.results.count, 1);
    EXPECT_EQ(s.results.measurements[0].svid, prn);
  }
}

struct TBitsCase {
  const char* name;
  int offset, msPerSample, end;
  int expected;
  std::vector<int> signs;  // per value: 1 kept, -1 negated, 0 cleared
};

TEST(SpotInput, WipeOffKernelEdges) {
  // bits: 1, -1, 0 (not a bit), 1, ... ; values all (100, -50)
  const TBitsCase cases[] = {
      {"1 ms per sample", 0, 1, 8, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"negative offset clears the start", -3, 4, 8, 0, {0, 0, 0, 1, 1, 1, 1, 1}},
      {"5 ms per sample: 4 per bit", 0, 5, 8, 0, {1, 1, 1, 1, -1, -1, -1, -1}},
      {"offset into the second bit", 5, 5, 8, 0, {-1, -1, -1, 0, 0, 0, 0, 1}},
      {"end clears the rest", 0, 5, 5, 0, {1, 1, 1, 1, -1, 0, 0, 0}},
      {"0 ms per sample", 0, 0, 8, EQkGeneralError2, {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  u8 bits[kQkWipeOffBitCount];
  for (int i = 0; i < kQkWipeOffBitCount; ++i) bits[i] = 1;
  bits[1] = 0xFF;
  bits[2] = 0;
  for (const TBitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQkComplexS16 v[8];
    for (TQkComplexS16& x : v) x = {100, -50};
    EXPECT_EQ(Mult_with_Bits(bits, v, 8, c.offset, c.msPerSample, c.end), c.expected);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(v[i].I, 100 * c.signs[i]) << i;
      EXPECT_EQ(v[i].Q, -50 * c.signs[i]) << i;
    }
  }
  // Past the request's 64 bits nothing is read: the values are cleared.
  TQkComplexS16 v[4] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
  EXPECT_EQ(Mult_with_Bits(bits, v, 4, 20 * 64 - 2, 1, 4), 0);
  EXPECT_EQ(v[1].I, 1);
  EXPECT_EQ(v[2].I, 0);
}

}  // namespace
