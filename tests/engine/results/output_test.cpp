// "OTPT" on the virtual clock: one report per second whatever arrives, whole seconds sent
// once across the week wrap, prediction up to the limit and then "not predictable", status
// texts, and the two payloads read back at their byte offsets.
#include <algorithm>

#include "results_fixture.h"

namespace {

constexpr u16 kWeek = 2300;

// Whole degrees of the aiding angles: 65535 stands for 90 degrees of elevation and for a whole
// turn of azimuth.
int ElevationDeg(int svid, const TQkAidingList& list) {
  for (int i = 0; i < list.count; ++i) {
    if (list.entries[i].svid == svid) return static_cast<int>(list.entries[i].elevation * 90.0 / 65535);
  }
  return -1000;
}
int AzimuthDeg(int svid, const TQkAidingList& list) {
  for (int i = 0; i < list.count; ++i) {
    if (list.entries[i].svid == svid) return static_cast<int>(list.entries[i].azimuth * 360.0 / 65535);
  }
  return -1000;
}

class OutputTest : public ResultsTest {
 protected:
  void SetUp() override {
    Start(true);
    d_->positionUnknown = 0;
    d_->outputDepth = 10;
  }
  void Publish(const TQkRawResults& raw, const TQkNavResult& nav, const TQkAidingList* aiding) {
    ASSERT_EQ(QkAgpsHandleResults(d_, &raw, &nav, aiding, 0), 0);
  }
  void Publish(s32 status, TQkAgpsTime time) {
    Publish(Raw(time, {{3, 30}}), Nav(status, time, {3}), nullptr);
  }
  std::vector<NavReport> ReportsAt(u32 seconds) {
    std::vector<NavReport> out;
    for (const NavReport& r : NavReports()) {
      if (r.seconds == seconds) out.push_back(r);
    }
    return out;
  }
};

TEST_F(OutputTest, AnEmptyRingGivesOneNoFixReportPerSecondStampedWithTheClock) {
  ASSERT_EQ(QkNavOutputThreadStart(d_), 0);
  Sleep(10.2);
  const std::vector<TCapturedMessage> sent = Engine().Sent(EQkMsgNavResult);
  ASSERT_GE(sent.size(), 8u);
  ASSERT_LE(sent.size(), 10u);
  for (size_t i = 0; i < sent.size(); ++i) {
    const NavReport r = DecodeNav(sent[i].payload);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.lat, 0.0);
    EXPECT_EQ(r.height, 0.0);
    // The report time is the engine clock of the cycle, which is the message's time stamp.
    EXPECT_EQ(r.week, sent[i].time.week);
    EXPECT_EQ(r.seconds, sent[i].time.seconds);
    EXPECT_EQ(r.ns, sent[i].time.nanoseconds);
    if (i >= 2) {
      const NavReport p = DecodeNav(sent[i - 1].payload);
      EXPECT_EQ(r.seconds - p.seconds, 1u) << i;
    }
  }
}

TEST_F(OutputTest, FixesEitherSideOfTheWeekWrapAreBothSent) {
  ASSERT_EQ(QkNavOutputThreadStart(d_), 0);
  Publish(0, GpsTime(kWeek, 604799));
  Sleep(0.2);
  Publish(0, GpsTime(kWeek + 1, 1));
  Sleep(0.2);
  const std::vector<NavReport> reports = NavReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].week, kWeek);
  EXPECT_EQ(reports[0].seconds, 604799u);
  EXPECT_EQ(reports[1].week, kWeek + 1);
  EXPECT_EQ(reports[1].seconds, 1u);
}

TEST_F(OutputTest, AFreshFixInTheSameWholeSecondIsNotSentAgain) {
  ASSERT_EQ(QkNavOutputThreadStart(d_), 0);
  Publish(0, GpsTime(kWeek, 100, 200000000));
  Sleep(0.1);
  Publish(0, GpsTime(kWeek, 100, 700000000));
  Sleep(0.1);
  // Both round up to second 101.
  const std::vector<NavReport> reports = NavReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].seconds, 101u);
  EXPECT_EQ(reports[0].ns, 0u);
  Sleep(1.5);
  EXPECT_EQ(ReportsAt(101).size(), 1u);
  EXPECT_EQ(ReportsAt(102).size(), 1u);  // the next second is reported once
}

TEST_F(OutputTest, SixMissedSecondsWithoutPredictionBecomeNotPredictable) {
  d_->config.deadReckoningNumOfPoints = 0;
  ASSERT_EQ(QkNavOutputThreadStart(d_), 0);
  Publish(0, GpsTime(kWeek, 1000));
  Sleep(8);
  // Missed seconds 1..5 are reported on the last fix; the sixth cannot be predicted.
  for (u32 s = 1000; s <= 1005; ++s) {
    const std::vector<NavReport> at = ReportsAt(s);
    ASSERT_EQ(at.size(), 1u) << s;
    EXPECT_EQ(at[0].status, 0) << s;
    EXPECT_EQ(at[0].flags & 2, 0) << s;
  }
  const std::vector<NavReport> sixth = ReportsAt(1006);
  ASSERT_EQ(sixth.size(), 1u);
  EXPECT_EQ(sixth[0].status, 2);
  EXPECT_EQ(sixth[0].flags & 3, 2);
  const std::vector<std::string> texts = StatusTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "EPR"), texts.end());
  // The ring still holds the fix as it was published.
  EXPECT_EQ(d_->navInfoHistory[0].nav.status, 0);
  EXPECT_EQ(d_->navInfoHistory[0].nav.flags, 0);
}

TEST_F(OutputTest, StatusChangesAreAnnouncedOnce) {
  ASSERT_EQ(QkNavOutputThreadStart(d_), 0);
  Publish(0, GpsTime(kWeek, 2000));
  Sleep(0.2);
  Publish(0, GpsTime(kWeek, 2001));
  Sleep(0.2);
  Publish(3, GpsTime(kWeek, 2002));
  Sleep(0.2);
  std::vector<std::string> changes;
  for (const std::string& t : StatusTexts()) {
    if (t == "PVA" || t == "PNV") changes.push_back(t);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"PVA", "PNV"}));
}

TEST_F(OutputTest, ReportsReadBackAtTheirOffsets) {
  ASSERT_EQ(QkNavOutputThreadStart(d_), 0);
  // An older entry measured and used satellite 9, which the newest fix does not list.
  const TQkAidingList olderAiding = Aiding({{9, 60, 120}, {3, 10, -170}});
  Publish(Raw(GpsTime(kWeek, 3000), {{9, 28}, {3, 20}}), Nav(0, GpsTime(kWeek, 3000), {9, 3}),
          &olderAiding);
  Sleep(0.2);
  TQkNavResult nav = Nav(0, GpsTime(kWeek, 3001, 250000000), {3, 11});
  nav.latitude = 0.91234;
  nav.longitude = -1.2345;
  nav.height = 87.5;
  nav.clockBias = 12.25;
  nav.pdop = 2.5;
  nav.hdop = 1.25;
  nav.vdop = 2.0;
  nav.quality = 4.5;
  const TQkAidingList aiding = Aiding({{3, 45, -90}, {11, 75.2, 179}, {14, 5, 33}});
  Publish(Raw(GpsTime(kWeek, 3001, 250000000), {{3, 30}, {11, 40, 0, 0}}, 256), nav, &aiding);
  Sleep(0.2);
  const std::vector<TCapturedMessage> navs = Engine().Sent(EQkMsgNavResult);
  const std::vector<TCapturedMessage> sats = Engine().Sent(EQkMsgSatInfoResult);
  ASSERT_EQ(navs.size(), 2u);
  ASSERT_EQ(sats.size(), 2u);
  const NavReport r = DecodeNav(navs[1].payload);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.week, kWeek);
  EXPECT_EQ(r.seconds, 3002u);  // rounded up to the whole second
  EXPECT_EQ(r.ns, 0u);
  EXPECT_EQ(r.lat, 0.91234);
  EXPECT_EQ(r.lon, -1.2345);
  EXPECT_EQ(r.height, 87.5);
  EXPECT_EQ(r.ecef[0], 3.9e6);
  EXPECT_EQ(r.clockBias, 12.25);
  EXPECT_EQ(r.pdop, 2.5);
  EXPECT_EQ(r.hdop, 1.25);
  EXPECT_EQ(r.vdop, 2.0);
  EXPECT_EQ(r.quality, 4.5);
  EXPECT_EQ(r.svids, (std::vector<int>{3, 11, 9}));  // 9 merged from the older entry
  EXPECT_EQ(r.used, 3);

  const std::vector<SatReport> s = DecodeSatInfo(sats[1].payload);
  ASSERT_EQ(s.size(), 4u);
  // Order of first appearance over the ring, newest look angles, best corrected SNR.
  EXPECT_EQ(s[0].svid, 9);
  EXPECT_EQ(static_cast<int>(s[0].elevation), ElevationDeg(9, olderAiding));
  EXPECT_EQ(s[0].azimuth, AzimuthDeg(9, olderAiding));
  EXPECT_NEAR(s[0].azimuth, 120, 1);
  EXPECT_FLOAT_EQ(s[0].snr, 28 + 1);  // 1024 ms: correction 1
  EXPECT_EQ(s[1].svid, 3);
  EXPECT_EQ(static_cast<int>(s[1].elevation), ElevationDeg(3, aiding));  // the newest entry's
  EXPECT_EQ(s[1].azimuth, AzimuthDeg(3, aiding));
  EXPECT_NEAR(s[1].elevation, 45, 1);
  // 256 ms: 30 + 7, then + min(0.0412 x 37 + 0.194, 1.8); the older 20 + 1 is lower.
  EXPECT_NEAR(s[1].snr, 37 + (0.0412 * 37 + 0.194), 1e-4);
  EXPECT_EQ(s[2].svid, 11);
  EXPECT_EQ(static_cast<int>(s[2].elevation), ElevationDeg(11, aiding));
  EXPECT_EQ(s[2].azimuth, AzimuthDeg(11, aiding));
  EXPECT_NEAR(s[2].elevation, 75, 1);
  // Kind 0: a fixed 18 dB, then the short-integration term, capped at 1.8.
  EXPECT_NEAR(s[2].snr, 58 + 1.8, 1e-4);
  EXPECT_EQ(s[3].svid, 14);
  EXPECT_EQ(s[3].snr, 0.0f);  // not measured
}

TEST_F(OutputTest, SatelliteInfoNeverListsMoreThanSixteen) {
  ASSERT_EQ(QkNavOutputThreadStart(d_), 0);
  TQkAidingList first{}, second{};
  for (int s = 1; s <= 12; ++s) first.entries[first.count++] = Aid({s});
  for (int s = 13; s <= 24; ++s) second.entries[second.count++] = Aid({s});
  Publish(Raw(GpsTime(kWeek, 4000), {}), Nav(0, GpsTime(kWeek, 4000)), &first);
  Sleep(0.1);
  Publish(Raw(GpsTime(kWeek, 4001), {}), Nav(0, GpsTime(kWeek, 4001)), &second);
  Sleep(0.1);
  const std::vector<TCapturedMessage> sats = Engine().Sent(EQkMsgSatInfoResult);
  ASSERT_EQ(sats.size(), 2u);
  const std::vector<SatReport> s = DecodeSatInfo(sats[1].payload);
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ(s[15].svid, 16);
  EXPECT_EQ(At<u16>(sats[1].payload, 0), 16);
}

// A 13-s multi-block snap of a cold start: every 512-ms block publishes results stamped with
// the snap's start (and an empty navigation result, which reads as status 0 without
// satellites). With the position unknown the reports still come once a second, as no-fix on
// the engine clock, and the first real fix ends the unknown position and is sent at once.
TEST_F(OutputTest, BlocksOfALongSnapDoNotHoldTheReportsBackUntilTheFirstFix) {
  ASSERT_EQ(QkAgpsPositionUnknownSet(d_), 0);
  ASSERT_EQ(QkNavOutputThreadStart(d_), 0);
  TQkAgpsTime snapStart{};
  QkTimeSystemGet(&snapStart);
  const TQkNavResult empty{};
  for (int block = 0; block < 26; ++block) {
    Publish(Raw(snapStart, {{3, 30}}), empty, nullptr);
    Sleep(0.512);
  }
  std::vector<NavReport> reports = NavReports();
  ASSERT_GE(reports.size(), 12u) << "one report a second through the snap";
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].status, 2) << i;
    if (i > 0) {
      EXPECT_EQ(reports[i].seconds - reports[i - 1].seconds, 1u) << i;
    }
  }
  EXPECT_EQ(d_->positionUnknown, 1);

  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  const size_t before = reports.size();
  Publish(0, now);
  Sleep(0.1);
  reports = NavReports();
  ASSERT_EQ(reports.size(), before + 1) << "the first fix goes out without waiting";
  EXPECT_EQ(reports.back().status, 0);
  EXPECT_EQ(d_->positionUnknown, 0);
}

}  // namespace
