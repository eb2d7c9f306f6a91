// The sky download's bookkeeping: the additional search's finds merged into the download list
// (new satellites appended with their age, later measurements taken, the old clock of a search
// posted before the time sync moved to the corrected one), and the choice between a subframe,
// a bit-sync and a tracking snap from the scheduled-snap table (a start plus its grid offset
// falls in subframe (seconds mod 30) / 6 of IS-GPS-200 20.3.4.1).
#include <gtest/gtest.h>

#include <memory>

#include "coldstart/sky_download.h"
#include "common/result_codes.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"

namespace {

struct DownloadList : ::testing::Test {
  std::unique_ptr<TQkAgpsData> d{new TQkAgpsData{}};
  TQkColdStartState& cs = d->coldStart;
  static TQkAgpsTime Time(u32 seconds, u32 ms = 0) {
    TQkAgpsTime t{};
    QkTimeSet(&t, 2190, seconds, ms * 1000000u);
    return t;
  }
  void Listed(s8 svid, float code, const TQkAgpsTime& seen, s32 age) {
    TQkSatMeasurement& m = cs.lastResults.measurements[cs.lastResults.count++];
    m.svid = svid;
    m.codePhase = code;
    cs.resultTimes[svid - 1] = seen;
    cs.downloadAge[svid] = age;
  }
  static TQkSatMeasurement Found(s8 svid, float code, float doppler, u16 status = 4) {
    TQkSatMeasurement m{};
    m.svid = svid;
    m.codePhase = code;
    m.doppler = doppler;
    m.snr = 15.0f;
    m.status = status;
    return m;
  }
};

TEST_F(DownloadList, AdditionalSearchFindsEnterTheList) {
  const TQkAgpsTime now = Time(300100);
  d->snapRequest.snapStart.time = Time(300090);
  Listed(5, 100.0f, Time(300000), 0);   // older than the search: replaced
  Listed(7, 200.0f, Time(300080), 3);   // measured at the search's time: kept as it is
  QkAgpsReqFlagForSatSet(d.get(), 7, 1, 1);  // subframe 2 still asked
  TQkRawResults r{};
  r.time = Time(300080);
  r.measurements[r.count++] = Found(5, 101.0f, -500.0f);
  r.measurements[r.count++] = Found(7, 201.0f, 800.0f);
  r.measurements[r.count++] = Found(9, 300.0f, 1200.0f);       // new
  r.measurements[r.count++] = Found(11, 400.0f, 1500.0f, 1);   // not of the additional search
  cs.additionSearchDone = 1;

  ASSERT_EQ(DownloadListUpdate(d.get(), &r, now), 0);
  const TQkRawResults& l = cs.lastResults;
  ASSERT_EQ(l.count, 3);
  EXPECT_EQ(l.measurements[0].codePhase, 101.0f);
  EXPECT_EQ(QkTimeGreater(&cs.resultTimes[4], &r.time) == 0 &&
                QkTimeGreater(&r.time, &cs.resultTimes[4]) == 0,
            true);
  EXPECT_EQ(cs.downloadAge[5], 10);  // snap start - the results' time
  EXPECT_EQ(l.measurements[1].codePhase, 200.0f);
  EXPECT_EQ(cs.downloadAge[7], 3);
  EXPECT_EQ(l.measurements[2].svid, 9);
  EXPECT_EQ(cs.downloadAge[9], 20);  // now - the results' time
  EXPECT_NE(cs.frames.initialPosSatMask & (1u << 8), 0u);
  EXPECT_EQ(cs.frames.initialPosSatMask & (1u << 4), 0u);
  // Satellites without a request get all three subframes asked; a request stays as it was.
  for (u32 k = 0; k < 3; ++k) {
    EXPECT_EQ(IsSatReq(d.get(), 9, k), 1) << k;
    EXPECT_EQ(IsSatReq(d.get(), 7, k), k == 1 ? 1 : 0) << k;
  }
  EXPECT_EQ(IsSatReq(d.get(), 11, 0), 0);
  // The changed satellites are in the snap aiding list with their Doppler.
  const TQkAidingList& a = d->snapRequest.aiding;
  ASSERT_EQ(a.count, 2);
  EXPECT_EQ(a.entries[0].svid, 5);
  EXPECT_EQ(a.entries[0].doppler, -500.0f);
  EXPECT_EQ(a.entries[1].svid, 9);
  EXPECT_EQ(cs.additionSearchDone, 0);
}

TEST_F(DownloadList, ASearchOfTheOldClockIsMovedToTheCorrectedTime) {
  cs.tow.correctionSeconds = -3600;
  cs.tow.correctionNs = -250000000;
  cs.additionBeforeTimeSync = 1;
  TQkRawResults r{};
  r.time = Time(303700, 500);
  r.measurements[r.count++] = Found(3, 10.0f, 0.0f);
  ASSERT_EQ(DownloadListUpdate(d.get(), &r, Time(300110, 500)), 0);
  const TQkAgpsTime moved = Time(300100, 250);
  EXPECT_EQ(cs.resultTimes[2].seconds, moved.seconds);
  EXPECT_EQ(cs.resultTimes[2].nanoseconds, moved.nanoseconds);
  EXPECT_EQ(cs.downloadAge[3], 10);
  EXPECT_EQ(cs.additionBeforeTimeSync, 0);
  EXPECT_EQ(DownloadListUpdate(d.get(), nullptr, Time(0)), EQkInvalidArgument);
}

// The scheduled row of a type: its start and time to snap.
void Schedule(TQkAgpsData* d, u32 row, u32 type, u32 seconds, u32 ms, double offset, u32 tts) {
  TQkScheduledSnaps& s = d->snapRequest.scheduled;
  s.type[row] = type;
  QkTimeSet(&s.start[row].time, 2190, seconds, ms * 1000000u);
  s.gridOffset[row] = offset;
  s.timeToSnap[row] = tts;
}

TEST_F(DownloadList, ScheduledSnapsChooseTheSnapByTheirSubframe) {
  // Type 2 starts 0.72 s before subframe 1 (300000 s mod 30 = 0), type 1 0.5 s into subframe 3.
  Schedule(d.get(), 0, 0, 299998, 0, 0.0, 400);
  Schedule(d.get(), 1, 1, 300012, 500, -0.5, 1400);
  Schedule(d.get(), 2, 2, 299999, 280, 0.72, 1200);
  for (u32 r = 3; r < kQkScheduledSnapRows; ++r) d->snapRequest.scheduled.type[r] = kQkSnapTypeNone;
  d->currentSnapType = kQkSnapTypeNone;

  // Nothing due and no bit edges wanted: the tracking snap.
  EXPECT_EQ(NotDownloadSubFrameCond(nullptr, d.get(), 0, 0), 1);
  EXPECT_EQ(NotBitSyncCond(nullptr, d.get(), 0, 0), 1);
  // Subframe 3 due: the type-1 snap (type 2 has nothing to take).
  cs.dueMask[2] = 0x10;
  EXPECT_EQ(NotDownloadSubFrameCond(nullptr, d.get(), 0, 0), 0);
  EXPECT_EQ(cs.requiredSubframe, 2);
  EXPECT_EQ(d->currentSnapType, 1u);
  // Subframe 1 due too: the type-2 snap goes first.
  cs.dueMask[0] = 0x10;
  EXPECT_EQ(NotDownloadSubFrameCond(nullptr, d.get(), 0, 0), 0);
  EXPECT_EQ(cs.requiredSubframe, 0);
  EXPECT_EQ(d->currentSnapType, 2u);
  // Out of the 1500-ms window nothing is due; bit edges then take the type-1 snap.
  d->snapRequest.scheduled.timeToSnap[2] = 1501;
  cs.dueMask[2] = 0;
  EXPECT_EQ(NotDownloadSubFrameCond(nullptr, d.get(), 0, 0), 1);
  cs.frames.initialPosSatMask = 0x4;
  EXPECT_EQ(NotBitSyncCond(nullptr, d.get(), 0, 0), 0);
  EXPECT_EQ(cs.requiredSubframe, 2);
  EXPECT_EQ(d->currentSnapType, 1u);
}

}  // namespace
