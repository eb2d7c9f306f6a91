// Over a day the sky broadcasts, at every instant, the record a satellite of the bundled day
// broadcast then: the message's subframes 1-3 switch at the start of the frame in which the
// file's transmission time falls, and the signal's orbit and clock switch with them. The
// records and their times are read from the file here; the switch of the signal is checked
// against the test's own orbit and clock of both records.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/sky/nav_message.h"
#include "sim/sky/sky.h"
#include "sky_fixture.h"

namespace {

constexpr int kStart = 520200;
constexpr double kLight = 299792458.0;

// The record of prn with toe (seconds of week 2190) in the bundled file; null when absent.
const TSkyEphemeris* Record(int prn, double toe) {
  const TSkyNavFile& f = skytest::BundledNav();
  for (int i = 0; i < f.count; ++i)
    if (f.records[i].prn == prn && f.records[i].week == 2190 && f.records[i].toe == toe) return &f.records[i];
  return nullptr;
}

// The 24 data bits of the 10 words of a subframe, with the D30* inversion taken off.
void DataBits(const u32 words[10], u32 data[10]) {
  u32 previous = 0;
  for (int w = 0; w < 10; ++w) {
    data[w] = ((words[w] >> 6) & 0xFFFFFFu) ^ ((previous & 1u) != 0 ? 0xFFFFFFu : 0u);
    previous = words[w];
  }
}

struct TIssue {
  int iodc = -1, iode2 = -1, iode3 = -1, toe = -1;
};

// IODC of subframe 1, IODE and toe of subframe 2, IODE of subframe 3 of the frame at sow.
TIssue IssueOfFrame(const TSkyNavData* nav, int prn, int sow) {
  TIssue out;
  u32 words[10], d[10];
  if (SkyNavSubframe(nav, prn, 2190, sow, words) != 0) return out;
  DataBits(words, d);
  out.iodc = static_cast<int>(((d[2] & 0x3u) << 8) | (d[7] >> 16));
  if (SkyNavSubframe(nav, prn, 2190, sow + 6, words) != 0) return out;
  DataBits(words, d);
  out.iode2 = static_cast<int>(d[2] >> 16);
  out.toe = static_cast<int>((d[9] >> 8) * 16);
  if (SkyNavSubframe(nav, prn, 2190, sow + 12, words) != 0) return out;
  DataBits(words, d);
  out.iode3 = static_cast<int>(d[9] >> 16);
  return out;
}

// Cut-overs of the bundled day: the record broadcast before, the one after, and the frame
// start that holds the latter's transmission time (the file's value noted beside it).
struct TCutover {
  int prn;
  double toeBefore, toeAfter;
  int at;
};
constexpr TCutover kCutovers[] = {
    {1, 525600, 532800, 525600},  // transmitted 525618: the 2-h upload
    {1, 554400, 554384, 549810},  // 549828: an extra upload, toe 16 s before the 2-h one
    {4, 532800, 537280, 530100},  // 530118: IODC and IODE differ (993 / 225)
    {6, 540000, 547200, 540000},  // 540018
};

TEST(SkyBroadcastDay, SubframesOneToThreeCarryTheRecordOfTheirFrame) {
  const skytest::SkyPtr sky = skytest::MakeSky("<receiver latitude=\"46.5\" longitude=\"6.6\" height=\"400\"/>\n", kStart);
  ASSERT_TRUE(sky);
  const TSkyNavData* nav = SkyNavDataOf(sky.get());
  for (const TCutover& c : kCutovers) {
    SCOPED_TRACE(testing::Message() << "PRN " << c.prn << " at " << c.at);
    const TSkyEphemeris* before = Record(c.prn, c.toeBefore);
    const TSkyEphemeris* after = Record(c.prn, c.toeAfter);
    ASSERT_TRUE(before != nullptr && after != nullptr);
    ASSERT_NE(before->iode, after->iode);
    // The last frame before the cut-over and the first one at it (frames start every 30 s).
    for (const auto& [sow, e] : {std::pair{c.at - 30, before}, std::pair{c.at - 120, before},
                                 std::pair{c.at, after}, std::pair{c.at + 90, after}}) {
      const TIssue got = IssueOfFrame(nav, c.prn, sow);
      EXPECT_EQ(got.iodc, static_cast<int>(e->iodc)) << sow;
      EXPECT_EQ(got.iode2, static_cast<int>(e->iode)) << sow;
      EXPECT_EQ(got.iode3, static_cast<int>(e->iode)) << sow;
      EXPECT_EQ(got.toe, static_cast<int>(e->toe)) << sow;
    }
  }
  // A satellite with no upload between keeps its record: PRN 3 from 518442 to 525618.
  const TSkyEphemeris* prn3 = Record(3, 525600);
  ASSERT_NE(prn3, nullptr);
  for (int sow : {kStart, 523200, 525570})
    EXPECT_EQ(IssueOfFrame(nav, 3, sow).iode2, static_cast<int>(prn3->iode)) << sow;
}

// Satellite clock (L1 C/A, no relativity: its change between records is below 1e-11 s) of e
// at GPS seconds of week t.
double Clock(const TSkyEphemeris& e, double t) {
  const double dt = t - (e.toc.second + e.toc.fraction);
  return e.af0 + e.af1 * dt + e.af2 * dt * dt - e.tgd;
}

TEST(SkyBroadcastDay, TheSignalSwitchesRecordsWithoutAJumpBeyondTheirDifference) {
  const skytest::SkyPtr sky = skytest::MakeSky("<receiver latitude=\"46.5\" longitude=\"6.6\" height=\"400\"/>\n", kStart);
  ASSERT_TRUE(sky);
  for (const TCutover& c : kCutovers) {
    SCOPED_TRACE(testing::Message() << "PRN " << c.prn << " at " << c.at);
    const TSkyEphemeris& before = *Record(c.prn, c.toeBefore);
    const TSkyEphemeris& after = *Record(c.prn, c.toeAfter);
    // Pseudorange around the instant the arriving signal left at the cut-over (transit about
    // 70-80 ms): a quadratic through three points before it predicts one 0.2 s later.
    const double r0 = (c.at - kStart) + 0.075;
    auto pseudorange = [&](double r) {
      TSkyTruth t{};
      EXPECT_EQ(SkyTruthAt(sky.get(), r, &t), 0);
      for (int i = 0; i < t.count; ++i)
        if (t.sat[i].prn == c.prn) return t.sat[i].pseudorange;
      ADD_FAILURE() << "no PRN";
      return 0.0;
    };
    const double p0 = pseudorange(r0 - 0.3), p1 = pseudorange(r0 - 0.2), p2 = pseudorange(r0 - 0.1);
    const double predicted = p2 + (p2 - p1) + ((p2 - p1) - (p1 - p0));  // at r0 + 0.0
    const double predictedLater = predicted + (p2 - p1) + ((p2 - p1) - (p1 - p0)) * 2.0;
    const double jump = pseudorange(r0 + 0.1) - predictedLater;
    // The records' own difference at the cut-over: range from the site and clock.
    TSkyTruth t{};
    ASSERT_EQ(SkyTruthAt(sky.get(), r0, &t), 0);
    double a[3], b[3];
    skytest::ReferencePosition(before, c.at - before.toe, a);
    skytest::ReferencePosition(after, c.at - after.toe, b);
    const double ra = std::hypot(a[0] - t.pos[0], a[1] - t.pos[1], a[2] - t.pos[2]);
    const double rb = std::hypot(b[0] - t.pos[0], b[1] - t.pos[1], b[2] - t.pos[2]);
    const double expected = (rb - ra) - kLight * (Clock(after, c.at) - Clock(before, c.at));
    EXPECT_NEAR(jump, expected, 0.05);
    EXPECT_LT(std::fabs(jump), 10.0);  // two records of one satellite within their fit
    // Well before and after the switch the pseudorange runs on smoothly (no second switch).
    const double q0 = pseudorange(r0 + 1.0), q1 = pseudorange(r0 + 1.1), q2 = pseudorange(r0 + 1.2);
    EXPECT_NEAR(q2 - 2 * q1 + q0, 0.0, 0.005);
  }
}

}  // namespace

// The truth carries the health each satellite's record broadcasts (PRN 11, 22 and 28 are
// flagged unhealthy on the bundled day), so a test can leave those out of the sky in view.
TEST(SkyBroadcastDay, TheTruthCarriesTheBroadcastHealth) {
  const skytest::SkyPtr sky = skytest::MakeSky("<receiver latitude=\"46.5\" longitude=\"6.6\" height=\"400\"/>\n", kStart);
  ASSERT_TRUE(sky);
  TSkyTruth t{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 10.0, &t), 0);
  int unhealthy = 0;
  for (int i = 0; i < t.count; ++i) {
    const TSkyEphemeris* e = Record(t.sat[i].prn, 525600);  // the record on air at 00:30 (toe 02:00)
    if (e == nullptr) continue;
    EXPECT_EQ(t.sat[i].health, e->health) << "PRN " << t.sat[i].prn;
    unhealthy += t.sat[i].health != 0 ? 1 : 0;
  }
  EXPECT_EQ(unhealthy, 3);
}
