// Bad input of the full coherent search: refused parameters leave the results as they were,
// an abort leaves what the snap preparation wrote, bad bits or satellite numbers fail only
// their satellite.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "acquisition/cfix.h"
#include "cfix_sky.h"
#include "common/result_codes.h"

namespace {

struct TInputCase {
  const char* name;
  u16 length;
  bool nullRaw, nullRequest, nullResults, nullThresholds, nullCodeIndex, abort;
  int expected;
};

using cfixtest::TQuietSnap;

// Snap preparation and the search of the request's list, as the manager runs them.
int PrepareAndSearch(cfixtest::TSearch& s, const u8* raw, const TQkSnapRequest* request, u32 flags) {
  CFixInitSnap(s.work.get(), CFixMemSize(), request, &s.results);
  return CFix(0, s.work.get(), CFixMemSize(), raw, request, 512, &s.results, &s.thresholds, s.codeIndex, flags,
              nullptr);
}

TEST(CfixInput, RefusedParametersWriteNothing) {
  const TInputCase cases[] = {
      {"length 100", 100, false, false, false, false, false, false, kQkCfixErrBadLength},
      {"length 0", 0, false, false, false, false, false, false, kQkCfixErrBadLength},
      {"null raw snap", 512, true, false, false, false, false, false, kQkCfixErrNullPointer},
      {"null request", 512, false, true, false, false, false, false, kQkCfixErrNullPointer},
      {"null results", 512, false, false, true, false, false, false, kQkCfixErrNullPointer},
      {"null thresholds", 512, false, false, false, true, false, false, kQkCfixErrNullPointer},
      {"null code indices", 512, false, false, false, false, true, false, kQkCfixErrNullPointer},
      {"abort set", 512, false, false, false, false, false, true, EQkExitMode},
  };
  for (const TInputCase& c : cases) {
    TQuietSnap snap;
    cfixtest::TSearch s;
    std::memset(&s.results, 0x5A, sizeof s.results);
    const TQkRawResults before = s.results;
    const u8 abort = c.abort ? 1 : 0;
    const int rc = CFix(0, s.work.get(), CFixMemSize(), c.nullRaw ? nullptr : snap.raw.data(),
                        c.nullRequest ? nullptr : snap.request.get(), c.length, c.nullResults ? nullptr : &s.results,
                        c.nullThresholds ? nullptr : &s.thresholds, c.nullCodeIndex ? nullptr : s.codeIndex, 0, &abort);
    EXPECT_EQ(rc, c.expected) << c.name;
    EXPECT_EQ(std::memcmp(&before, &s.results, sizeof before), 0) << c.name;
  }
}

// An abort during the search returns -22 with the results as the snap preparation left them.
TEST(CfixInput, AbortLeavesPreparedResults) {
  TQuietSnap snap;
  cfixtest::TSearch s;
  ASSERT_EQ(CFixInitSnap(s.work.get(), CFixMemSize(), snap.request.get(), &s.results), 0);
  const u8 abort = 1;
  EXPECT_EQ(CFix(0, s.work.get(), CFixMemSize(), snap.raw.data(), snap.request.get(), 512, &s.results, &s.thresholds,
                 s.codeIndex, 0, &abort),
            EQkExitMode);
  EXPECT_EQ(s.results.count, 0);
  for (const TQkSatMeasurement& m : s.results.measurements) EXPECT_EQ(m.status, kQkMeasNotFound);
}

// A bit among the first 22 that is not +-1 fails each satellite alone; the search still returns.
TEST(CfixInput, BadBitsFailTheSatellitesOnly) {
  TQuietSnap snap;
  snap.request->wipeOffBits[21] = 0;
  cfixtest::TSearch s;
  EXPECT_EQ(PrepareAndSearch(s, snap.raw.data(), snap.request.get(), 1), 0);
  EXPECT_EQ(s.results.count, 0);
  for (int sv = 5; sv < 8; ++sv) EXPECT_EQ(s.Work()->results[sv].found, 0);
  EXPECT_EQ(CfixCheckBits(snap.request->wipeOffBits), kQkCfixErrDataBits);
  snap.request->wipeOffBits[21] = 0xFF;
  snap.request->wipeOffBits[22] = 7;  // beyond the 22 bits used
  EXPECT_EQ(CfixCheckBits(snap.request->wipeOffBits), 0);
}

// Satellite numbers outside 1..32 are skipped, in a list of 20 entries (checked under ASan).
TEST(CfixInput, BadSatelliteNumbersAreSkipped) {
  const std::vector<int> prns = cfixtest::Highest(1);
  ASSERT_FALSE(prns.empty());
  auto snap = cfixtest::MakeSnap({{prns[0], 40}}, {}, 0.0, 9);
  ASSERT_TRUE(snap.sky);
  cfixtest::BadNumbersThenPresent(snap, {0, 33, 40, -3, 127});
  cfixtest::TSearch s;
  ASSERT_EQ(PrepareAndSearch(s, snap.raw.data(), snap.request.get(), 0), 0);
  ASSERT_EQ(s.results.count, 1);
  EXPECT_EQ(s.results.measurements[0].svid, prns[0]);
}

}  // namespace
