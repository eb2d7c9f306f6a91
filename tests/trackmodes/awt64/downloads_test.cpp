// The almanac, health, leap-second, TLM and NCFIX downloads while tracking, step by step: the
// satellite each page of subframes 4 and 5 carries against the pages the synthesiser encodes
// (IS-GPS-200 Table 20-V), the full week of an 8-bit almanac week, pending entries dated by the
// sender's page 25, the page-25 health applied once, the leap seconds of page 18, the TLM posting
// rule, the NCFIX search list and the entering of its results, and the aiding-pass guard.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "records/nav_decode_records.h"
#include "sim/sky/nav_message.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/engine_context.h"
#include "support/log_capture.h"
#include "tracking/nav_almanac.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/almanac_download.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/ncfix_track.h"
#include "trackmodes/tlm_download.h"

namespace {

constexpr u16 kWeek = 2190;
u32 Bit(int svid) { return 1u << (svid - 1); }

// Data bits d1..d24 of an encoded word (20.3.5.2: complemented after a word ending D30 = 1).
u32 WordData(const u32 words[10], int w) {
  const u32 d = (words[w] >> 6) & 0xFFFFFF;
  const u32 previousD30 = w == 0 ? 0 : words[w - 1] & 1u;
  return previousD30 != 0 ? (~d & 0xFFFFFF) : d;
}

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine_.CreateResult(), 0);
    d_ = engine_.Data();
    QkAwtStateClear(&d_->awt);
    ClearAlmanacPage25Data(d_, 1);
    for (auto& k : d_->subframeRequest) k[1] = 0;
    d_->almanacRequestMask = 0;
    d_->requestedDataMask = 0;
    slot_ = std::make_unique<TQkStripJobSlot>();
    QkTimeUtcGpsGet(&utcSaved_);
  }
  void TearDown() override { QkTimeUtcGpsSet(utcSaved_); }
  TQkStripJobSlot& Slot(int sender, u8 kind, u8 page, u32 seconds = 520200) {
    *slot_ = TQkStripJobSlot{};
    slot_->svid = static_cast<u8>(sender);
    slot_->kind = kind;
    slot_->page = page;
    slot_->snapTime = TQkAgpsTime{kWeek, 0, seconds, 0};
    return *slot_;
  }
  template <typename T>
  T* Store(u32 type) {
    void* p = nullptr;
    EXPECT_EQ(AdmGetDataPtr(d_->adm, type, &p), 0);
    return static_cast<T*>(p);
  }
  EngineContext engine_;
  TQkAgpsData* d_ = nullptr;
  std::unique_ptr<TQkStripJobSlot> slot_;
  TQkUtcGpsTime utcSaved_{};
};

TEST(AlmanacPages, AlmanacSatelliteOfEveryPageIsTheSvIdTheSynthesiserEncodes) {
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1), 520200);
  ASSERT_TRUE(sky);
  const TSkyNavData* nav = SkyNavDataOf(sky.get());
  int prn = 0;
  for (int p = 1; p <= 32 && prn == 0; ++p) prn = nav->present[p] ? p : 0;
  // Subframes 4 and 5 of the 25 frames of a cycle starting at second 0 of a 12.5-min cycle.
  const s32 cycle = (520200 / 750) * 750;
  int carried[2] = {0, 0};
  for (int page = 1; page <= 25; ++page) {
    for (u32 index : {3u, 4u}) {
      SCOPED_TRACE(testing::Message() << "subframe " << index + 1 << " page " << page);
      u32 words[10];
      const s32 sow = cycle + (page - 1) * 30 + static_cast<s32>(index) * 6;
      ASSERT_EQ(SkyNavSubframe(nav, prn, kWeek, sow, words), 0);
      ASSERT_EQ(QkAwtPageOf(static_cast<u32>(sow)), page);
      const int svId = static_cast<int>((WordData(words, 2) >> 16) & 0x3F);
      // SV IDs 1..32 carry that satellite's almanac; 0 is a dummy of an absent satellite.
      const int expected = svId >= 1 && svId <= 32 ? svId : 0;
      const int got = QkAwtAlmanacSatOfPage(index, static_cast<u32>(page));
      if (svId != 0) {
        EXPECT_EQ(got, expected);
      }
      if (got != 0) ++carried[index - 3];
    }
  }
  EXPECT_EQ(carried[0], 8);   // satellites 25..32 on pages 2-5, 7-10 of subframe 4
  EXPECT_EQ(carried[1], 24);  // satellites 1..24 on pages 1..24 of subframe 5
  EXPECT_EQ(QkAwtAlmanacSatOfPage(3, 18), 0);  // ionosphere and UTC
  EXPECT_EQ(QkAwtAlmanacSatOfPage(3, 25), 0);
  EXPECT_EQ(QkAwtAlmanacSatOfPage(4, 25), 0);
}

TEST(AlmanacPages, AlmanacWeekIsTheNearestWeekWithTheBroadcastLowByte) {
  const struct {
    u8 broadcast;
    u16 snap;
    u16 week;
  } cases[] = {{0x05, 0x0205, 0x0205}, {0x05, 0x0206, 0x0205}, {0x05, 0x02FF, 0x0305},
               {0x03, 0x0205, 0x0203}, {0xFF, 0x0300, 0x02FF}, {0x00, 0x00FF, 0x0100}};
  for (const auto& c : cases) {
    EXPECT_EQ(QkAwtAlmanacWeek(c.broadcast, c.snap), c.week)
        << std::hex << int{c.broadcast} << " " << c.snap;
  }
}

TEST_F(DownloadsTest, AlmanacEntryBeforeAnyPage25WaitsAndIsDatedByTheSendersNextPage25) {
  auto* alm = Store<TQkAlmanacData>(kQkDataUpdatedAlmanac);
  ASSERT_NE(alm, nullptr);
  alm->slots[25] = TQkAlmanacSlot{};
  // Satellite 3 sends the almanac of satellite 25 (subframe 4 page 2) with toa 100.
  TQkAlmanacSlot entry{};
  entry.satellite = 25;
  entry.t_oa = 100;
  entry.sqrtA = 10561234;
  ASSERT_EQ(HandleAlmanacEntry(d_, &Slot(3, 3, 2), &entry), 0);
  EXPECT_EQ(d_->awt.pendingCount, 1u);
  EXPECT_EQ(d_->awt.pending[25].sender, 3);
  EXPECT_EQ(alm->slots[25].satellite, 0);

  // Another sender's page 25 does not date it; a toa of 149 is no reference.
  TQkAlmanacSlot health{};
  health.t_oa = 100;
  health.week = 0x8E;  // 2190 = 0x88E
  u8 done = 0;
  d_->awt.healthPages[5].state = 3;
  ASSERT_EQ(HandlePage25Data(d_, &Slot(5, 4, 25), 0, &health, &done), 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(d_->awt.pendingCount, 1u);
  LogCapture log;
  health.t_oa = 149;
  d_->awt.healthPages[3].state = 3;
  ASSERT_EQ(HandlePage25Data(d_, &Slot(3, 4, 25), 0, &health, &done), 0);
  EXPECT_EQ(log.Count("aut,"), 1u);
  EXPECT_EQ(d_->awt.references[3].toa, kQkAlmanacToaUnknown);
  EXPECT_EQ(d_->awt.pendingCount, 1u);

  // Its own page 25 with toa 100 stores it with the full week.
  health.t_oa = 100;
  ASSERT_EQ(HandlePage25Data(d_, &Slot(3, 4, 25), 0, &health, &done), 0);
  EXPECT_EQ(d_->awt.pendingCount, 0u);
  EXPECT_EQ(alm->slots[25].satellite, 25);
  EXPECT_EQ(alm->slots[25].week, kWeek);
  EXPECT_EQ(alm->slots[25].t_oa, 100);
  EXPECT_EQ(alm->slots[25].sqrtA, 10561234u);
  EXPECT_EQ(d_->awt.references[3].week, kWeek);

  // Now an entry of the same toa from satellite 3 is stored at once; toa 148 is a time.
  entry.satellite = 26;
  ASSERT_EQ(HandleAlmanacEntry(d_, &Slot(3, 3, 3), &entry), 0);
  EXPECT_EQ(alm->slots[26].week, kWeek);
  EXPECT_EQ(d_->awt.pendingCount, 0u);
  health.t_oa = 148;
  ASSERT_EQ(HandlePage25Data(d_, &Slot(3, 4, 25), 0, &health, &done), 0);
  EXPECT_EQ(d_->awt.references[3].toa, 148);

  // Leaving with no almanac need forgets references and pending entries.
  entry.satellite = 27;
  entry.t_oa = 7;
  ASSERT_EQ(HandleAlmanacEntry(d_, &Slot(3, 3, 4), &entry), 0);
  EXPECT_EQ(d_->awt.pendingCount, 1u);
  ASSERT_EQ(ClearAlmanacPage25Data(d_, 1), 0);
  EXPECT_EQ(d_->awt.pendingCount, 0u);
  EXPECT_EQ(d_->awt.references[3].toa, kQkAlmanacToaUnknown);
  EXPECT_EQ(d_->awt.pending[27].entry.t_oa, kQkAlmanacToaUnknown);
}

TEST_F(DownloadsTest, AlmanacPage25HealthMarksAnUnhealthySatelliteOnceForItsReferenceTime) {
  auto* eph = Store<TQkEphemerisData>(kQkDataUpdatedEphemeris);
  auto* alm = Store<TQkAlmanacData>(kQkDataUpdatedAlmanac);
  ASSERT_NE(eph, nullptr);
  ASSERT_NE(alm, nullptr);
  for (int s : {7, 9}) {
    eph->records[s] = TQkEphemerisRecord{};
    eph->records[s].satellite = static_cast<u8>(s);
    eph->records[s].week = kWeek;
    alm->slots[s] = TQkAlmanacSlot{};
    alm->slots[s].satellite = static_cast<u8>(s);
    alm->slots[s].week = kWeek;
    alm->slots[s].t_oa = 90;
  }
  alm->slots[9].health = 25;  // marked before, healthy again now
  // Both pages 25 of satellite 2 known, the reference of its subframe 5 taken: SV 7 unhealthy.
  TQkSatHealthPages& pages = d_->awt.healthPages[2];
  pages.state = 1;
  pages.health1to24[6] = 0x3F;
  TQkAlmanacSlot health{};
  health.t_oa = 100;
  health.week = 0x8E;
  u8 done = 0;
  LogCapture log;
  ASSERT_EQ(HandlePage25Data(d_, &Slot(2, 3, 25), 2, &health, &done), 0);
  for (u32 k = 0; k < 3; ++k) EXPECT_EQ(IsSatReq(d_, 7, k), 1) << k;
  EXPECT_EQ(alm->slots[7].health, 25);
  EXPECT_NE(alm->markedMask & Bit(7), 0u);
  EXPECT_EQ(alm->slots[9].health, 0);
  EXPECT_EQ(alm->markedMask & Bit(9), 0u);
  EXPECT_EQ(IsSatReq(d_, 9, 0), 0);
  EXPECT_EQ(log.Count("aus,"), 1u);
  // The page-25 bit left both page masks (page 25 is asked again each pass).
  EXPECT_EQ(d_->awt.pageMask[0] & (1u << 24), 0u);

  // The same page 25 again: its reference time is not later, the health is not applied again.
  for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d_, 7, k, 0);
  ASSERT_EQ(HandlePage25Data(d_, &Slot(2, 3, 25), 1, &health, &done), 0);
  EXPECT_EQ(IsSatReq(d_, 7, 0), 0);
  EXPECT_EQ(log.Count("aus,"), 1u);
}

TEST_F(DownloadsTest, AlmanacLeapSecondsOfPage18ReplaceTheStoredOnesWithTheirStatusText) {
  TQkUtcParams utc{};
  TQkIonosphereData iono{};
  u8 stored = 0;
  d_->ionosphereRequest = 0;
  LogCapture log;
  struct {
    TQkUtcGpsTime before;
    u8 found;
    s8 broadcast;
    TQkUtcGpsTime after;
    size_t texts;
  } cases[] = {
      {{kWeek, 18, 0}, kQkFoundUtc, 19, {kWeek, 19, 0}, 1},            // a new count
      {{kWeek, 18, 0}, kQkFoundUtc, 18, {kWeek, 18, 0}, 0},            // the same, week current
      {{2100, 18, 0}, kQkFoundUtc, 18, {kWeek, 18, 0}, 1},             // an old week is renewed
      {{kWeek, 18, 0}, kQkFoundUtc, 0, {kWeek, 18, 0}, 0},             // nothing broadcast
  };
  size_t texts = 0;
  for (const auto& c : cases) {
    QkTimeUtcGpsSet(c.before);
    utc.deltaTLS = c.broadcast;
    ASSERT_GE(HandleIonosphereData(d_, &Slot(4, 3, 18), c.found, &utc, &iono, &stored), 0);
    EXPECT_EQ(stored, 1);
    TQkUtcGpsTime after{};
    QkTimeUtcGpsGet(&after);
    EXPECT_EQ(after.week, c.after.week);
    EXPECT_EQ(after.gpsMinusUtc, c.after.gpsMinusUtc);
    texts += c.texts;
    EXPECT_EQ(log.Count("aur,"), texts);
  }
  // Nothing of page 18 decoded: nothing handled.
  ASSERT_EQ(HandleIonosphereData(d_, &Slot(4, 3, 18), 0, &utc, &iono, &stored), 0);
  EXPECT_EQ(stored, 0);
}

TEST_F(DownloadsTest, TlmStripWithFewerThanThreeBlocksIsFreedWithoutAJob) {
  TQkStripJobSlot& s = d_->modeSteps.stripJobs[0];
  s = TQkStripJobSlot{};
  QkJobStateSet(&s.job, EQkJobStateReserved);
  s.svid = 12;
  s.blockCount = 2;
  LogCapture log;
  EXPECT_EQ(ProcessTlmJob(nullptr, d_, 0), 0);
  EXPECT_EQ(QkJobStateGet(&s.job), EQkJobStateFree);
  EXPECT_EQ(log.Count("av4,12,2"), 1u);
  EXPECT_EQ(ProcessTlmJob(nullptr, d_, EQkExitMode), EQkExitMode);
}

TEST_F(DownloadsTest, NcfixSearchesOnlyPredictedSatellitesWithoutEphemerisAidingThatNeedIt) {
  TQkAidingList predicted{};
  const struct {
    int svid;
    u16 flags;
  } rows[] = {{3, kQkAidingEphemeris}, {5, kQkAidingSaEphemeris}, {8, kQkAidingAlmanac},
              {11, kQkAidingAlmanac}, {14, kQkAidingAlmanac}, {17, kQkAidingAlmanac}};
  for (const auto& r : rows) {
    TQkSatAiding& e = predicted.entries[predicted.count++];
    e = TQkSatAiding{};
    e.svid = static_cast<s8>(r.svid);
    e.flags = r.flags;
    e.range = 2.1e7f + r.svid;
    e.doppler = 100.0f * r.svid;
  }
  for (int s : {3, 5, 8, 14, 17}) QkAgpsReqFlagForSatSet(d_, s, 1, 1);  // 11 needs nothing
  d_->awt.ncfixFoundMask = Bit(14) | Bit(17);
  d_->awt.ncfixFoundAgainMask = Bit(17);
  TQkAidingList search{};
  float range[33] = {};
  float doppler[33] = {};
  ASSERT_EQ(QkNcfixSearchList(d_, &predicted, &search, range, doppler), 2);
  EXPECT_EQ(search.entries[0].svid, 8);   // almanac aiding only: searched
  EXPECT_EQ(search.entries[1].svid, 17);  // found, and found again
  EXPECT_FLOAT_EQ(range[5], 2.1e7f + 5);  // every predicted satellite keeps its prediction
  EXPECT_FLOAT_EQ(doppler[11], 1100.0f);
}

TEST_F(DownloadsTest, NcfixResultsEnterTheDownloadListOnceWithOffsetsAndClampedSnr) {
  TQkRawResults results{};
  const struct {
    int svid;
    float codePhase, doppler, snr;
  } rows[] = {{0, 1, 1, 30}, {33, 1, 1, 30}, {9, 100.0f, 1500.0f, 27.6f}, {9, 101.0f, 1510.0f, 40.0f},
              {12, 5.0f, -2000.0f, 254.0f}, {20, 3.0f, 0.0f, -9.0f}};
  for (const auto& r : rows) {
    TQkSatMeasurement& m = results.measurements[results.count++];
    m.svid = static_cast<s8>(r.svid);
    m.codePhase = r.codePhase;
    m.doppler = r.doppler;
    m.snr = r.snr;
  }
  TQkSnapRequest request{};
  request.snapStart.time = TQkAgpsTime{kWeek, 0, 520300, 0};
  float range[33] = {};
  float doppler[33] = {};
  // Satellite 9 predicted at 95 chips (the remainder of the range in whole code periods)
  // and 1,480 Hz; satellite 12 at 1,020 chips.
  range[9] = static_cast<float>(70 * 299792.458 + 95 * 293.0522561);
  doppler[9] = 1480.0f;
  range[12] = static_cast<float>(72 * 299792.458 + 1020 * 293.0522561);
  LogCapture log;
  ASSERT_EQ(ProcessResults(d_, &results, &request, range, doppler), 0);
  EXPECT_EQ(log.Count("ava,"), 2u);
  const TQkRawResults& list = d_->trackMode.downloadList;
  int nines = 0;
  for (u16 i = 0; i < list.count; ++i) nines += list.measurements[i].svid == 9 ? 1 : 0;
  EXPECT_EQ(nines, 1);
  EXPECT_EQ(list.count, 2);  // 9 and 12; 20 has no SNR above 0
  const TQkNcfixSatRecord& f = d_->awt.ncfix[8];
  EXPECT_NEAR(f.codePhaseOffset, 6.0, 0.05);   // the second result of 9
  EXPECT_NEAR(f.dopplerOffset, 30.0, 0.01);
  EXPECT_NEAR(d_->awt.ncfix[11].codePhaseOffset, 8.0, 0.05);  // the short way round
  // Satellite 12 measured 2 kHz from its prediction: the millisecond search's alias nearest it.
  EXPECT_NEAR(d_->awt.ncfix[11].dopplerOffset, 0.0, 0.01);
  EXPECT_EQ(d_->awt.ncfix[8].time.seconds, 520300u);
  EXPECT_EQ(d_->awt.ncfixFoundMask & (Bit(9) | Bit(12)), Bit(9) | Bit(12));

  // The downloading list: SNR + 3 dB truncated and clamped to a byte.
  ASSERT_EQ(QkNcfixDownloadingFill(d_, &results), 0);
  ASSERT_EQ(d_->downloadingCount, 6);
  EXPECT_EQ(QkDownloadingSnr(d_->downloading[2]), 30);   // 27.6 dB
  EXPECT_EQ(QkDownloadingSnr(d_->downloading[4]), 255);  // 257 dB
  EXPECT_EQ(QkDownloadingSnr(d_->downloading[5]), 0);    // -6 dB
}

TEST_F(DownloadsTest, AwtPassThatTookNoSnapHandsBackToTheTrackLoopOnce) {
  d_->snapRequest.snapStart.ticks = 1000;
  ASSERT_EQ(AidingWhileTrackingInitilize(nullptr, d_, 0), 0);
  // A pass that took no snap: the mode's loop condition closes once.
  AidingWhileTrackingTerminate(nullptr, d_, 0);
  EXPECT_EQ(d_->awt.idlePass, 1);
  EXPECT_EQ(AidingWhileTrackingSMCond(nullptr, d_, 1, 0), 0);
  // A pass with a snap keeps it open.
  d_->snapRequest.snapStart.ticks = 2000;
  AidingWhileTrackingTerminate(nullptr, d_, 0);
  EXPECT_EQ(d_->awt.idlePass, 0);
  EXPECT_EQ(AidingWhileTrackingSMCond(nullptr, d_, 1, 0), 1);
  // Switched off, the track loop never enters it.
  d_->awt.switchedOff = 1;
  d_->trackMode.trackingSnapCounter = 10;
  EXPECT_EQ(AidingWhileTrackingCond(nullptr, d_, 0, 0), 0);
  d_->awt.switchedOff = 0;
  EXPECT_EQ(AidingWhileTrackingCond(nullptr, d_, 0, 0), 1);
}

}  // namespace
