// The shared routines of the unaided cold start: the HOW check on navigation bits encoded by
// the simulated sky from the broadcast ephemeris (IS-GPS-200 subframes), the sync time across
// a week rollover and the measurement filter.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "coldstart/shared_steps.h"
#include "records/agps_data.h"
#include "tracking/nav_words.h"
#include "../../tracking/nav/nav_fixture.h"

namespace {

struct THowCase {
  const char* name;
  s32 timeOffset;   // s added to the true subframe start
  int bitSlip;      // bits between the stated TLM offset and the true one
  u8 mode;
  u8 quality;       // of every bit
  bool invalid;     // the satellite ends in the HOW-invalid mask
};

TEST(HowValidation, TrueTimeValidWrongTimeInvalidWeakBitsNoVerdict) {
  const THowCase cases[] = {
      {"true time, one position", 0, 0, 1, 100, false},
      {"true time, five positions", 0, 0, 2, 100, false},
      {"HOW a bit late: five positions find it", 0, 1, 2, 100, false},
      {"HOW a bit late: one position misses it", 0, 1, 1, 100, true},
      {"6 s off at quality 45", 6, 0, 2, 45, true},
      {"6 s off at quality 44: too weak", 6, 0, 2, 44, false},
      {"6 s off, one position", 6, 0, 1, 100, true},
  };
  constexpr int kLead = 40;
  for (const THowCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
    d->decodeLimits = kQkDecodeLimitsDefault;
    auto buffer = std::make_unique<TQkNavBitBuffer>();
    const std::vector<u8> bits = navtest::Stream(navtest::kSow, 2, kLead + c.bitSlip, 0);
    const std::vector<u8> diff = navtest::Diff(bits);
    const std::vector<u8> quality(diff.size(), c.quality);
    const TQkHowBits b{buffer.get(), SpSvDataMemSize(), diff.data(), quality.data(),
                       static_cast<s32>(diff.size())};
    // The frame jobs hand the time one second before the subframe start.
    TQkAgpsTime t{};
    t.week = navtest::kWeek;
    t.seconds = static_cast<u32>(navtest::kSow + c.timeOffset - 1);
    HowValidation(d.get(), &b, navtest::kPrn, t, kLead, c.mode);
    const bool invalid = (d->coldStart.howInvalidMask & (1u << (navtest::kPrn - 1))) != 0;
    EXPECT_EQ(invalid, c.invalid);
    EXPECT_EQ(d->coldStart.howInvalidCount, c.invalid ? 1 : 0);
    // A satellite already marked is left alone.
    HowValidation(d.get(), &b, navtest::kPrn, t, kLead, c.mode);
    EXPECT_EQ(d->coldStart.howInvalidCount, c.invalid ? 1 : 0);
  }
}

TEST(SyncTime, BlockTimeAndWeekRollover) {
  std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
  d->snapRequest.snapStart.time = TQkAgpsTime{2190, 0, 604799, 500000000};
  d->snapRequest.blockLength = 512;
  d->snapBlockIndex = 3;  // 1.536 s in: the next week's second 1
  AutonomousSyncTimeSave(d.get());
  EXPECT_EQ(d->coldStart.syncTime.week, 2191);  // the block's own week without the flag
  EXPECT_EQ(d->coldStart.syncTime.seconds, 1u);
  // With the own-week flag the stored week counts: seconds going back advance it by one.
  d->coldStart.ownWeek = 1;
  d->coldStart.syncTime = TQkAgpsTime{1000, 0, 604790, 0};
  AutonomousSyncTimeSave(d.get());
  EXPECT_EQ(d->coldStart.syncTime.week, 1001);
  EXPECT_EQ(d->coldStart.syncTime.seconds, 1u);
  d->snapBlockIndex = 6;
  AutonomousSyncTimeSave(d.get());
  EXPECT_EQ(d->coldStart.syncTime.week, 1001);
  EXPECT_EQ(d->coldStart.syncTime.seconds, 2u);
}

TEST(SharedRoutines, RemoveSatellitesWithoutEphemeris) {
  TQkRawResults r{};
  const s8 svids[] = {3, 0, 7, 12, 40, 7};
  r.count = 6;
  for (int i = 0; i < 6; ++i) r.measurements[i].svid = svids[i];
  TQkRawResults all = r;
  EXPECT_EQ(RemoveSatellitesWithoutEphemeris(&all, 0xFFFFFFFFu), 0);
  EXPECT_EQ(all.count, 4);  // no satellite 0 or 40 is kept
  const s8 kept[] = {3, 7, 12, 7};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all.measurements[i].svid, kept[i]);
  EXPECT_EQ(all.measurements[4].svid, 0);
  EXPECT_EQ(all.measurements[5].svid, 0);
  TQkRawResults some = r;
  EXPECT_EQ(RemoveSatellitesWithoutEphemeris(&some, 1u << 6), 0);
  EXPECT_EQ(some.count, 2);
  EXPECT_EQ(some.measurements[0].svid, 7);
  EXPECT_EQ(some.measurements[1].svid, 7);
  EXPECT_EQ(RemoveSatellitesWithoutEphemeris(&r, 0), 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(RemoveSatellitesWithoutEphemeris(nullptr, 1), -1);
}

}  // namespace
