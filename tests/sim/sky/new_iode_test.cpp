// A satellite switched to its next broadcast record at a chosen time: subframes 1-3 before the
// switch carry the issue of data of the record valid at the start, after it that of the PRN's
// next record in the navigation file (read here on its own); the signal's orbit and clock
// switch with them.
#include <gtest/gtest.h>

#include <string>

#include "sim/sky/nav_message.h"
#include "sim/sky/sky.h"
#include "sky_fixture.h"

namespace {

constexpr int kStart = 520200;

// d1..d8 of word 3 (after a HOW whose D30 is 0 the data bits are sent as they are).
int Iode(const TSkyNavData* nav, int prn, int sow) {
  u32 words[10] = {};
  if (SkyNavSubframe(nav, prn, 2190, sow, words) != 0) return -1;
  return static_cast<int>((words[2] >> 22) & 0xFFu);
}

TEST(SkyNewIode, SubframesSwitchToTheNextRecordAtTheGivenTime) {
  const int prn = 10;
  const skytest::SkyPtr plain = skytest::MakeSky("<receiver latitude=\"46.5\" longitude=\"6.6\" height=\"400\"/>\n", kStart);
  const skytest::SkyPtr sky = skytest::MakeSky(
      "<receiver latitude=\"46.5\" longitude=\"6.6\" height=\"400\"/>\n<satellite prn=\"10\" new-iode-at=\"60\"/>\n",
      kStart);
  ASSERT_TRUE(plain && sky);
  const TSkyNavData* nav = SkyNavDataOf(sky.get());
  ASSERT_TRUE(nav->present[prn]);
  // The file's next record of the PRN: the smallest toe after the current one.
  const TSkyNavFile& file = skytest::BundledNav();
  const TSkyEphemeris& now = nav->eph[prn];
  const TSkyEphemeris* next = nullptr;
  for (int i = 0; i < file.count; ++i) {
    const TSkyEphemeris& e = file.records[i];
    const double toe = e.week * 604800.0 + e.toe;
    if (e.prn == prn && toe > now.week * 604800.0 + now.toe &&
        (next == nullptr || toe < next->week * 604800.0 + next->toe)) {
      next = &e;
    }
  }
  ASSERT_NE(next, nullptr);
  ASSERT_NE(static_cast<int>(next->iode), static_cast<int>(now.iode));
  // Subframe 2 of the frames before and after start + 60 s.
  EXPECT_EQ(Iode(nav, prn, kStart + 36), static_cast<int>(now.iode));
  EXPECT_EQ(Iode(nav, prn, kStart + 66), static_cast<int>(next->iode));
  EXPECT_EQ(Iode(SkyNavDataOf(plain.get()), prn, kStart + 66), static_cast<int>(now.iode));
  // Another satellite keeps its record.
  EXPECT_EQ(Iode(nav, 8, kStart + 66), Iode(SkyNavDataOf(plain.get()), 8, kStart + 66));
  // The signal follows the record broadcast: PRN 10's orbit and clock are the next record's
  // (a few metres from the start's), every other satellite's stay.
  TSkyTruth a{}, b{};
  ASSERT_EQ(SkyTruthAt(plain.get(), 90.0, &a), 0);
  ASSERT_EQ(SkyTruthAt(sky.get(), 90.0, &b), 0);
  for (int i = 0; i < a.count; ++i) {
    if (a.sat[i].prn == prn) {
      EXPECT_NE(a.sat[i].pseudorange, b.sat[i].pseudorange);
      EXPECT_NEAR(a.sat[i].pseudorange, b.sat[i].pseudorange, 10.0);
    } else {
      EXPECT_DOUBLE_EQ(a.sat[i].pseudorange, b.sat[i].pseudorange);
    }
  }
}

}  // namespace
