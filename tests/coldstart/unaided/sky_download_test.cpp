// The download's snap choice on the 6-s subframe grid (subframes 1-3 carry the ephemeris of
// IS-GPS-200 20.3.2; a type-2 start falls on subframe 1, a type-1 start on subframes 2 and 3)
// and the ageing of the download list and of the download itself.
#include <gtest/gtest.h>

#include <memory>

#include "coldstart/search.h"
#include "coldstart/sky_download.h"
#include "common/history.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"

namespace {

TEST(DownloadSnap, ChoiceBySubframeIndexTypeAndDueWindow) {
  struct Case {
    const char* name;
    u32 type;
    u8 index;
    u32 timeToSnap;
    u32 d1, d2, d3, initial;
    EQkDownloadSnap snap;
    u16 length;  // ms of the snap taken (subframe and bit-sync snaps)
  };
  const Case cases[] = {
      {"type 2 at subframe 1 with D1", 2, 0, 1200, 0x1, 0, 0, 0, EQkDownloadSnapSubframe, 6220},
      {"type 2 without D1, bit edges wanted", 2, 0, 1200, 0, 0x2, 0, 0x4, EQkDownloadSnapBitSync,
       3072},
      {"type 2 without D1 or bit edges", 2, 0, 1200, 0, 0x2, 0x2, 0, EQkDownloadSnapNone, 0},
      {"type 1 at subframe 2 with D2", 1, 1, 0, 0, 0x8, 0, 0, EQkDownloadSnapSubframe, 5020},
      {"type 1 at subframe 3 with D3", 1, 2, 1500, 0, 0, 0x8, 0, EQkDownloadSnapSubframe, 5020},
      {"type 1 at index 3 is bit sync only", 1, 3, 100, 0xF, 0xF, 0xF, 0x1,
       EQkDownloadSnapBitSync, 3072},
      {"type 1 at index 3 without bit edges", 1, 3, 100, 0xF, 0xF, 0xF, 0, EQkDownloadSnapNone, 0},
      {"type 2 at index 4: bit sync", 2, 4, 100, 0xF, 0xF, 0xF, 0x1, EQkDownloadSnapBitSync,
       3072},
      {"1501 ms is not due", 2, 0, 1501, 0x1, 0, 0, 0x1, EQkDownloadSnapNone, 0},
      {"type 0 is never a subframe snap", 0, 0, 0, 0x1, 0, 0, 0x1, EQkDownloadSnapNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 due[3] = {c.d1, c.d2, c.d3};
    const EQkDownloadSnap snap = DownloadSnapChoice(c.type, c.index, c.timeToSnap, due, c.initial);
    EXPECT_EQ(snap, c.snap);
    if (snap == EQkDownloadSnapNone) continue;
    const bool covers = snap == EQkDownloadSnapSubframe;
    const u16 length = DownloadSubFrameSnapLength(c.index, covers);
    EXPECT_EQ(length, c.length);
  }
  // In 512-ms blocks: 13, 10 and 6.
  EXPECT_EQ((DownloadSubFrameSnapLength(0, true) + 511) / 512, 13);
  EXPECT_EQ((DownloadSubFrameSnapLength(2, true) + 511) / 512, 10);
  EXPECT_EQ((DownloadSubFrameSnapLength(3, true) + 511) / 512, 6);
}

struct Download : ::testing::Test {
  std::unique_ptr<TQkAgpsData> d{new TQkAgpsData{}};
  u32& sync = d->coldStart.frames.syncSatMask;
  u32& initial = d->coldStart.frames.initialPosSatMask;
  TQkInitialPosList& list = d->coldStart.frames.initialPos;
  TQkAgpsTime t0 = Time(2190, 300000);
  static TQkAgpsTime Time(u16 week, u32 seconds) {
    TQkAgpsTime t{};
    QkTimeSet(&t, week, seconds, 0);
    return t;
  }

  void List(u8 svid, s32 unseen, s32 age) {
    TQkRawResults& l = d->coldStart.lastResults;
    l.measurements[l.count++].svid = static_cast<s8>(svid);
    d->coldStart.resultTimes[svid - 1] = t0;
    QkTimeAdd(&d->coldStart.resultTimes[svid - 1], -unseen);
    d->coldStart.downloadAge[svid] = age;
  }
};

TEST_F(Download, SatellitesUnseenBeyondTheirAgeLeaveTheList) {
  List(3, 56, 10);   // 46 s beyond its age: removed
  List(5, 55, 10);   // 45: stays
  List(7, 500, 0);   // in the sync mask: never leaves
  List(9, 100, 0);   // removed
  List(11, 0, 0);
  sync = 1u << 6;
  EXPECT_EQ(RemoveOldSatellitesFromDownloadList(d.get(), t0), 2);
  const TQkRawResults& l = d->coldStart.lastResults;
  ASSERT_EQ(l.count, 3);
  // The last entry fills the first gap.
  EXPECT_EQ(l.measurements[0].svid, 11);
  EXPECT_EQ(l.measurements[1].svid, 5);
  EXPECT_EQ(l.measurements[2].svid, 7);
  EXPECT_TRUE(QkTimeIsZERO(&d->coldStart.resultTimes[2]) == 1);
}

TEST_F(Download, InitialPositionEntriesOlderThan59sAreRefreshed) {
  const struct {
    u8 svid;
    s32 age;
    bool unresolved, refresh;
  } cases[] = {{2, 59, false, false}, {4, 60, false, true}, {6, 1, true, true}, {8, 0, false, false}};
  int i = 0;
  for (const auto& c : cases) {
    TQkInitialPosEntry& e = list.entries[i++];
    e.svid = c.svid;
    e.frames[0].frameTime = t0;
    QkTimeAdd(&e.frames[0].frameTime, -c.age);
    if (c.unresolved) list.unresolvedMask |= 1u << (c.svid - 1);
  }
  InitialPositionRefreshFlags(d.get(), t0);
  for (const auto& c : cases) EXPECT_EQ((initial >> (c.svid - 1)) & 1, c.refresh ? 1u : 0u) << +c.svid;
}

// The time sync's own snaps enter the history on the clock before the correction (an hour
// off on a cold start): at the download start every entry, not the newest alone, moves to the
// corrected clock, so that the first navigation fits them at their true time.
TEST_F(Download, EveryHistoryEntryMovesToTheCorrectedClock) {
  ASSERT_EQ(QkHistoryCreate(&d->measureHistory, sizeof(TQkRawResults), 8), 0);
  const s32 sec = -3600, ns = -250000;  // the engine clock ran 3600.00025 s ahead
  for (u32 k = 0; k < 5; ++k) {
    TQkRawResults raw{};
    raw.time = t0;
    QkTimeAdd(&raw.time, 3600.00025 + k);  // the old clock's stamps of snaps 1 s apart
    ASSERT_EQ(QkHistoryPush(d->measureHistory, &raw, sizeof raw), 0);
  }
  d->modeSteps.bestResults.time = t0;
  QkTimeAdd(&d->modeSteps.bestResults.time, 3604.00025);
  ASSERT_EQ(MoveKeptTimesToCorrectedClock(d.get(), sec, ns), 0);
  for (s32 age = 0; age > -5; --age) {
    void* entry = nullptr;
    ASSERT_EQ(QkHistoryGet(d->measureHistory, age, &entry), 0);
    double off = 0.0;
    QkTimeDiffDouble(&static_cast<TQkRawResults*>(entry)->time, &t0, &off);
    EXPECT_NEAR(off, 4.0 + age, 1e-6) << "age " << age;
  }
  double best = 0.0;
  QkTimeDiffDouble(&d->modeSteps.bestResults.time, &t0, &best);
  EXPECT_NEAR(best, 4.0, 1e-6);
  QkHistoryDestroy(&d->measureHistory);
}

TEST_F(Download, NineHundredSecondsEndTheDownloadAndAClockStepBackRestartsIt) {
  d->fmState = kQkFmStateNoFirstPosition;
  d->coldStart.firstPosition.downloadStart = t0;
  TQkAgpsTime now = t0;
  QkTimeAdd(&now, 899.0);
  EXPECT_EQ(DownloadClockCheck(d.get(), now), 1);
  QkTimeAdd(&now, 1.0);
  EXPECT_EQ(DownloadClockCheck(d.get(), now), 0);
  EXPECT_EQ(d->timeAccuracyClass, 4u);  // the unaided restart was requested
  // Stepped back: the 900 s start again from now.
  d->timeAccuracyClass = 0;
  now = t0;
  QkTimeAdd(&now, -30.0);
  EXPECT_EQ(DownloadClockCheck(d.get(), now), 1);
  EXPECT_EQ(QkTimeGreater(&d->coldStart.firstPosition.downloadStart, &t0), 0);
  QkTimeAdd(&now, 899.0);
  EXPECT_EQ(DownloadClockCheck(d.get(), now), 1);
  // A stored first position or a given-up one ends it at once.
  d->fmState = 0;
  EXPECT_EQ(DownloadClockCheck(d.get(), t0), 0);
  d->fmState = 0x42000;
  EXPECT_EQ(DownloadClockCheck(d.get(), t0), 0);
}

TEST_F(Download, SnapTypeMask) {
  DownloadDataCheckAndUpdateSnapMask(d.get());
  EXPECT_EQ(d->snapTypeMask, 0x11);  // nothing listed yet: tracking and the search
  List(1, 0, 0);
  DownloadDataCheckAndUpdateSnapMask(d.get());
  EXPECT_EQ(d->snapTypeMask, 0x17);
  for (u8 s = 2; s <= 9; ++s) List(s, 0, 0);  // nine listed: no more searching
  DownloadDataCheckAndUpdateSnapMask(d.get());
  EXPECT_EQ(d->snapTypeMask, 0x07);
  d->furtherSnaps = 1;  // a first position passed its DOPs: only tracking
  DownloadDataCheckAndUpdateSnapMask(d.get());
  EXPECT_EQ(d->snapTypeMask, 0x01);
  initial = 1;  // bit edges wanted do not bring the grid back then
  DownloadDataCheckAndUpdateSnapMask(d.get());
  EXPECT_EQ(d->snapTypeMask, 0x01);
}

// The additional search the time sync asked for bars the download's own searches only while
// its job runs or its results wait: once it is over (here: never posted, the last snap giving
// no longer integration) a download list of three satellites asks for an NCFIX snap again.
TEST_F(Download, AnAdditionalSearchThatIsOverLetsTheDownloadSearchAgain) {
  for (u8 s = 1; s <= 3; ++s) List(s, 0, 0);
  d->snapRequest.snapStart.time = t0;
  d->coldStart.additionSearchRequested = 1;
  d->fmState = kQkFmStateNoFirstPosition | kQkFmStateSearchJob;
  ASSERT_GE(DownloadDataPrepareFlags(nullptr, d.get(), 0), 0);
  EXPECT_EQ(d->snapTypeMask & 0x10, 0) << "the job still runs";
  d->fmState = kQkFmStateNoFirstPosition;
  ASSERT_GE(DownloadDataPrepareFlags(nullptr, d.get(), 0), 0);
  EXPECT_EQ(d->snapTypeMask & 0x10, 0x10);
  EXPECT_EQ(d->coldStart.additionSearchRequested, 0);
}

}  // namespace
