// Aiding while tracking, the bookkeeping of a period: the page and subframe on the air against
// the synthesised subframes 4 and 5 (IS-GPS-200 20.3.3.5.1 and Table 20-V, decoded here from
// the words), the almanac page masks, the choice of the download snap from the scheduled-snap
// table, the NCFIX interval and expiry, the download list upkeep, the channel budgets of a
// download snap, the order of download candidates, the block time step, and the bad input of
// the download branch (a subframe index of 5, a 19th satellite, a cancelled or failing job).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "common/result_codes.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "dsp/math_init.h"
#include "records/agps_data.h"
#include "sim/sky/nav_message.h"
#include "sim/sky/sky.h"
#include "support/engine_context.h"
#include "support/log_capture.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "tracking/bit_sync.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/hot_start.h"

namespace {

u32 Bit(int svid) { return 1u << (svid - 1); }

// IS-GPS-200 Table 20-V: the SV ID (page ID) word 3 of subframe 4 carries on pages 1..25.
constexpr int kSubframe4SvId[25] = {57, 25, 26, 27, 28, 57, 29, 30, 31, 32, 57, 62, 52,
                                    53, 54, 57, 55, 56, 58, 59, 57, 60, 61, 62, 63};

// Data bits d1..d24 of an encoded word: D1..D24 are the data complemented by D30* of the word
// before (20.3.5.2).
u32 WordData(const u32 words[10], int w) {
  const u32 d = (words[w] >> 6) & 0xFFFFFF;
  const u32 previousD30 = w == 0 ? 0 : words[w - 1] & 1u;
  return previousD30 != 0 ? (~d & 0xFFFFFF) : d;
}

// SV ID of word 3 (bits 3..8 after the 2-bit data ID).
int PageSvId(const u32 words[10]) { return static_cast<int>((WordData(words, 2) >> 16) & 0x3F); }

class AwtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine_.CreateResult(), 0);
    d_ = engine_.Data();
    d_->config.trackingPeriod = 10;
    QkAwtStateClear(&d_->awt);
    for (auto& k : d_->subframeRequest) k[1] = 0;
  }
  void Snap(u32 seconds, u32 nanoseconds = 0) {
    d_->snapRequest.snapStart.time = TQkAgpsTime{2190, 0, seconds, nanoseconds};
  }
  // One scheduled row of type, starting at seconds + ns, timeToSnap ms ahead.
  void Schedule(std::initializer_list<std::tuple<u32, u32, u32, double>> rows) {
    TQkScheduledSnaps& s = d_->snapRequest.scheduled;
    u32 i = 0;
    for (const auto& [type, seconds, ns, offset] : rows) {
      s.type[i] = type;
      s.start[i].time = TQkAgpsTime{2190, 0, seconds, ns};
      s.timeToSnap[i] = 400;
      s.gridOffset[i] = offset;
      ++i;
    }
    s.type[i] = kQkSnapTypeNone;
  }
  TQkSatAiding& Aid(int svid, u16 flags, double elevationDeg = 45.0) {
    TQkAidingList& l = d_->snapRequest.aiding;
    TQkSatAiding& e = l.entries[l.count++];
    e = TQkSatAiding{};
    e.svid = static_cast<s8>(svid);
    e.flags = flags;
    e.range = 21.0e6f + svid * 1000.0f;
    e.doppler = 100.0f * svid;
    e.elevation = static_cast<u16>(elevationDeg * M_PI / 180.0 * kQkAidingElevationScale);
    return e;
  }
  EngineContext engine_;
  TQkAgpsData* d_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Pages

TEST_F(AwtTest, AwtCurrentPageIsThePageIdOfTheSynthesisedSubframesOverACycle) {
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1));
  ASSERT_TRUE(sky);
  const TSkyNavData* nav = SkyNavDataOf(sky.get());
  int prn = 1;
  while (prn <= 32 && !nav->present[prn]) ++prn;
  ASSERT_LE(prn, 32);
  d_->trackMode.preSnapProcessing = 1;
  // 25 frames: 12.5 min, starting on a frame that is not the week's first.
  for (u32 frame = 17340; frame < 17340 + 25; ++frame) {
    for (int sf = 3; sf <= 4; ++sf) {
      const u32 sow = frame * 30 + 6 * sf;
      u32 words[10] = {};
      ASSERT_EQ(SkyNavSubframe(nav, prn, 2190, static_cast<s32>(sow), words), 0);
      Snap(sow + 2, 500000000);  // inside the subframe
      ASSERT_EQ(CalculateCurrentPage(d_), 0);
      const int page = d_->awt.currentPage;
      ASSERT_GE(page, 1);
      ASSERT_LE(page, 25);
      EXPECT_EQ(d_->awt.currentSubframe, sf);
      const int svId = PageSvId(words);
      if (sf == 4) {
        EXPECT_EQ(svId, page <= 24 ? page : 51) << sow;
      } else {
        EXPECT_EQ(svId, kSubframe4SvId[page - 1]) << sow;
      }
    }
  }
  // The last second of a frame with the fix still to come: the page of the next frame.
  d_->trackMode.preSnapProcessing = 0;
  for (u32 k : {0u, 1u, 806u}) {
    Snap(750 * k + 29);
    CalculateCurrentPage(d_);
    EXPECT_EQ(d_->awt.currentPage, 2) << k;
    EXPECT_EQ(d_->awt.currentSubframe, 0) << k;
  }
}

TEST_F(AwtTest, AwtAlmanacNeedsGiveTheirPagesAndThePageOnTheAirIsDue) {
  d_->almanacRequestMask = Bit(1) | Bit(25);
  d_->ionosphereRequest = 1;
  struct {
    u8 page;
    u32 due4, due5;
  } cases[] = {{1, 0, 1}, {2, 1, 0}, {18, 1, 0}, {25, 1, 1}, {3, 0, 0}};
  for (const auto& c : cases) {
    d_->awt.currentPage = c.page;
    ASSERT_EQ(CheckAndUpdateNeededPages(d_), 0);
    EXPECT_EQ(d_->awt.pageMask[1], (1u << 0) | (1u << 24)) << int{c.page};      // SF5: 1, 25
    EXPECT_EQ(d_->awt.pageMask[0], (1u << 1) | (1u << 17) | (1u << 24));      // SF4: 2, 18, 25
    EXPECT_EQ(d_->awt.dueWord[3], c.due4) << int{c.page};
    EXPECT_EQ(d_->awt.dueWord[4], c.due5) << int{c.page};
  }
  // Received: both satellites leave the masks, page 25 stays.
  UpdateFlagsAlmanac(d_, 1);
  UpdateFlagsAlmanac(d_, 25);
  EXPECT_EQ(d_->almanacRequestMask, 0u);
  EXPECT_EQ(d_->awt.pageMask[1], 1u << 24);
  EXPECT_EQ(d_->awt.pageMask[0], (1u << 17) | (1u << 24));
  EXPECT_EQ(UpdateFlagsEphemeris(d_, 3, 5), EQkOutOfBounds);
}

// ---------------------------------------------------------------------------------------------
// Snap-type choice

TEST_F(AwtTest, AwtDownloadSnapIsTakenOnlyForTheDueSubframeOfItsKind) {
  // Type-10 snaps start 0.12 s ahead of the 6-s edge of the subframe they catch.
  const u32 frame = 30 * 17340;
  struct {
    int subframeAtStart;
    u32 ephemerisDue;  // due word of subframe index 1 (subframe 2)
    u32 almanacDue4;
    int ephemeris, almanac;  // condition results (0 takes the branch)
  } cases[] = {
      {3, Bit(5), 0, 1, 1}, {3, Bit(5), 1, 1, 0}, {1, Bit(5), 1, 0, 1}, {1, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    d_->awt.dueWord[1] = c.ephemerisDue;
    d_->awt.dueWord[3] = c.almanacDue4;
    Schedule({{10, frame + 6 * c.subframeAtStart - 1, 880000000, -0.12}});
    d_->awt.targetSubframe = 9;
    EXPECT_EQ(NotEphemerisCond(nullptr, d_, 0, 0), c.ephemeris) << c.subframeAtStart;
    EXPECT_EQ(NotAlmanacCond(nullptr, d_, 0, 0), c.almanac) << c.subframeAtStart;
    if (c.ephemeris == 0 || c.almanac == 0) {
      EXPECT_EQ(d_->awt.targetSubframe, c.subframeAtStart);
      EXPECT_EQ(d_->trackMode.chosenSnapType, kQkTrackSnapDownload);
    }
  }
  // Not within the tracking period: no download.
  d_->awt.dueWord[1] = Bit(5);
  Schedule({{10, frame + 5, 880000000, -0.12}});
  d_->snapRequest.scheduled.timeToSnap[0] = 1001;
  EXPECT_EQ(NotEphemerisCond(nullptr, d_, 0, 0), 1);
}

// A pass that follows a short tracking snap comes early: the subframe edge then lies a little
// more than one period ahead, yet before the next tracking snap, so the next pass (after that
// snap, at least a lead ahead) cannot take it. Measured on the simulator: subframes 1 and 5
// lay 1,011 ms ahead with the tracking snap 891 ms ahead, every frame.
TEST_F(AwtTest, AwtDownloadSnapBeyondOnePeriodIsTakenWhenNoLaterPassCanReachIt) {
  const u32 frame = 30 * 17340;
  struct {
    u32 trackingToSnap;  // 0: no tracking row scheduled
    u32 downloadToSnap;
    int ephemeris;  // NotEphemerisCond (0 takes the download)
  } cases[] = {
      {891, 1011, 0},  // out of every pass's reach without the rule
      {781, 901, 0},   // within the period
      {891, 2011, 1},  // the next pass takes it
      {781, 1901, 1},
      {0, 1011, 1},    // no tracking snap to go by: the period alone
  };
  for (const auto& c : cases) {
    d_->awt.dueWord[0] = Bit(3);
    if (c.trackingToSnap != 0) {
      Schedule({{0, frame - 1, 680000000, 0.0}, {10, frame - 1, 880000000, -0.12}});
      d_->snapRequest.scheduled.timeToSnap[0] = c.trackingToSnap;
      d_->snapRequest.scheduled.timeToSnap[1] = c.downloadToSnap;
    } else {
      Schedule({{10, frame - 1, 880000000, -0.12}});
      d_->snapRequest.scheduled.timeToSnap[0] = c.downloadToSnap;
    }
    d_->awt.targetSubframe = 9;
    EXPECT_EQ(NotEphemerisCond(nullptr, d_, 0, 0), c.ephemeris)
        << c.trackingToSnap << " " << c.downloadToSnap;
    if (c.ephemeris == 0) {
      EXPECT_EQ(d_->awt.targetSubframe, 0);
    }
  }
}

TEST_F(AwtTest, AwtNcfixSnapIsRefusedOnASubframeEdgeWhilePowerSaving) {
  d_->snapTypeMask = 1u << 4;
  d_->trackMode.powerSaveBetweenSnaps = 1;
  d_->awt.currentPage = 7;
  Schedule({{4, 600, 0, 0.0}});
  EXPECT_EQ(NotNcfixCond(nullptr, d_, 0, 0), 1);
  Schedule({{4, 601, 0, 0.0}});
  EXPECT_EQ(NotNcfixCond(nullptr, d_, 0, 0), 0);
  EXPECT_EQ(d_->trackMode.chosenSnapType, kQkTrackSnapNcfix);
  EXPECT_EQ(d_->awt.pageAtLastNcfix, 7);
  EXPECT_EQ(d_->awt.ncfixChosen, 1);
  EXPECT_EQ(d_->awt.alternativeRequest, 1);
  // Without the mask bit, or without power saving on an edge.
  d_->snapTypeMask = 1u;
  EXPECT_EQ(NotNcfixCond(nullptr, d_, 0, 0), 1);
  d_->snapTypeMask = 1u << 4;
  d_->trackMode.powerSaveBetweenSnaps = 0;
  Schedule({{4, 600, 0, 0.0}});
  EXPECT_EQ(NotNcfixCond(nullptr, d_, 0, 0), 0);
}

TEST_F(AwtTest, AwtNcfixIntervalFollowsTheCountOfAidedSatellitesAboveTheMask) {
  d_->config.elevationLimit = 10.0 * M_PI / 180.0;
  struct {
    int aided;
    int low;  // aided satellites below the mask (not counted)
    s32 interval;
  } cases[] = {{2, 0, 10}, {4, 0, 20}, {5, 3, 30}, {8, 0, 120}, {9, 2, 120}, {20, 0, 300}};
  for (const auto& c : cases) {
    d_->snapRequest.aiding = TQkAidingList{};
    for (int s = 1; s <= c.aided; ++s) Aid(s, kQkAidingEphemeris, 40.0);
    for (int s = 0; s < c.low; ++s) Aid(c.aided + 1 + s, kQkAidingEphemeris, 5.0);
    Aid(31, kQkAidingAlmanac);  // needs an ephemeris, not found by NCFIX yet
    d_->subframeRequest[0][1] = Bit(31);
    d_->awt.ncfixJobIdle = 1;
    for (s32 since : {c.interval - 1, c.interval}) {
      Snap(100000);
      d_->awt.lastNcfixTime = TQkAgpsTime{2190, 0, static_cast<u32>(100000 - since), 0};
      ASSERT_EQ(CheckAndUpdateSnapMask(d_), 0);
      EXPECT_EQ((d_->snapTypeMask & (1u << 4)) != 0, since >= c.interval) << c.aided << " " << since;
      EXPECT_NE(d_->snapTypeMask & 1u, 0u);
    }
  }
  // A satellite already found is searched again only while it is also found again.
  d_->awt.lastNcfixTime = TQkAgpsTime{2190, 0, 1000, 0};
  d_->awt.ncfixFoundMask = Bit(31);
  CheckAndUpdateSnapMask(d_);
  EXPECT_EQ(d_->snapTypeMask & (1u << 4), 0u);
  d_->awt.ncfixFoundAgainMask = Bit(31);
  CheckAndUpdateSnapMask(d_);
  EXPECT_NE(d_->snapTypeMask & (1u << 4), 0u);
}

TEST_F(AwtTest, AwtNcfixFindingExpiresAfterSixMinutes) {
  Snap(200000, 500000000);
  for (s32 extra : {0, 1}) {
    d_->awt.ncfixFoundMask = Bit(12);
    d_->awt.ncfix[11].time = TQkAgpsTime{2190, 0, 200000 - 360, 500000000};
    QkTimeAddMs(&d_->awt.ncfix[11].time, -extra);
    d_->downloadingCount = 1;
    d_->downloading[0] = QkDownloadingEntry(12, 30);
    ASSERT_EQ(CheckAndUpdateNcfixFlags(d_), 0);
    EXPECT_EQ(d_->awt.ncfixFoundMask, extra == 0 ? Bit(12) : 0u) << extra;
    EXPECT_EQ(d_->downloadingCount, extra == 0 ? 1 : 0) << extra;
  }
}

TEST_F(AwtTest, AwtDownloadListDropsEverySatelliteThatNeedsNoSubframeInOnePass) {
  TQkRawResults& list = d_->trackMode.downloadList;
  list = TQkRawResults{};
  for (int s : {3, 5, 7, 9, 11}) {
    TQkSatMeasurement m{};
    m.svid = static_cast<s8>(s);
    m.snr = 20.0f + s;
    ASSERT_EQ(InsertSatelliteToDownload(&m, &list), 0);
  }
  TQkSatMeasurement again{};
  again.svid = 9;
  again.snr = 40.0f;
  InsertSatelliteToDownload(&again, &list);  // overwrites, never twice
  EXPECT_EQ(list.count, 5);
  d_->subframeRequest[0][1] = Bit(3);
  d_->subframeRequest[2][1] = Bit(9) | Bit(11);
  ASSERT_EQ(CheckAndUpdateEphemerisDownloadList(d_), 0);
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.measurements[0].svid, 3);
  EXPECT_EQ(list.measurements[1].svid, 9);
  EXPECT_EQ(list.measurements[1].snr, 40.0f);
  EXPECT_EQ(list.measurements[2].svid, 11);
  EXPECT_EQ(list.measurements[3].svid, 0);
}

TEST_F(AwtTest, AwtGateClosesForSensitivityFilterVerificationAndTooManyWindows) {
  d_->rawResults.state = 1;
  d_->aidingFilterMinSats = 6;
  d_->trackMode = TQkTrackModeState{};
  d_->trackMode.halfRangesFactor = 1;
  d_->trackMode.navResetRequestWord = 0;
  EXPECT_EQ(SatsCondForAiding(d_), 1);
  d_->trackMode.sensitivityMode = kQkSensitivityUltraHigh;
  EXPECT_EQ(SatsCondForAiding(d_), 0);
  d_->trackMode.sensitivityMode = kQkSensitivityHigh;
  d_->trackMode.halfRangesFactor = 3;
  EXPECT_EQ(SatsCondForAiding(d_), 0);
  d_->trackMode.halfRangesFactor = 2;
  EXPECT_EQ(SatsCondForAiding(d_), 1);
  for (int s = 1; s <= 6; ++s) Aid(s, kQkAidingFurther);
  EXPECT_EQ(SatsCondForAiding(d_), 0);
  d_->trackMode.halfRangesFactor = 1;
  d_->trackMode.navResetRequestWord = 1;
  EXPECT_EQ(SatsCondForAiding(d_), 0);
}

// ---------------------------------------------------------------------------------------------
// Download snap plan and blocks

TEST(AwtPlan, AwtChannelBudgetsOfADownloadSnap) {
  EXPECT_EQ(QkAwtChannelCapacity(12, 1), 10u);
  EXPECT_EQ(QkAwtChannelCapacity(12, 2), 11u);
  EXPECT_EQ(QkAwtChannelCapacity(16, 1), 11u);  // never above 13 - 2
  EXPECT_EQ(QkAwtNavSatellites(12, 10, 1, true), 10u);
  EXPECT_EQ(QkAwtNavSatellites(12, 10, 1, false), 9u);
  EXPECT_EQ(QkAwtNavSatellites(4, 10, 1, false), 4u);
  EXPECT_EQ(QkAwtNavSatellites(12, 11, 2, true), 5u);
  EXPECT_EQ(9 + QkAwtNoiseStep(9), 10u);
  EXPECT_EQ(10 + QkAwtNoiseStep(10), 12u);
}

TEST(AwtBlocks, AwtBlockTimeStepCarriesIntoSecondsAndWeeks) {
  EngineContext engine;
  TQkAgpsData* d = engine.Data();
  d->snapRequest.blockLength = 512;
  d->snapRequest.snapStart.time = TQkAgpsTime{2190, 0, 604799, 700000000};
  ASSERT_EQ(PredictNextBlockSnapTime(nullptr, d, 0), 0);
  EXPECT_EQ(d->snapRequest.snapStart.time.week, 2191);
  EXPECT_EQ(d->snapRequest.snapStart.time.seconds, 0u);
  EXPECT_EQ(d->snapRequest.snapStart.time.nanoseconds, 212000000u);
  // Ten full blocks from a snap 0.12 s ahead of a subframe edge end 5.0 s past it.
  d->snapRequest.snapStart.time = TQkAgpsTime{2190, 0, 1000, 880000000};
  for (int k = 0; k < 10; ++k) PredictNextBlockSnapTime(nullptr, d, 0);
  EXPECT_EQ(d->snapRequest.snapStart.time.seconds, 1006u);
  EXPECT_EQ(d->snapRequest.snapStart.time.nanoseconds, 0u);
  QkAgpsAbortSet(d, 1);
  EXPECT_EQ(PredictNextBlockSnapTime(nullptr, d, 0), EQkExitMode);
  QkAgpsAbortSet(d, 0);
}

TEST_F(AwtTest, EphDownloadCandidatesNeedingFewerSubframesComeFirstThenTheStronger) {
  struct {
    u32 needA, needB;  // request bits, subframes 1..3
    float snrA, snrB;
    int first;
  } cases[] = {{0x1, 0x6, 20.0f, 40.0f, 7}, {0x6, 0x1, 40.0f, 20.0f, 9}, {0x1, 0x1, 20.0f, 30.0f, 9}};
  for (const auto& c : cases) {
    d_->snapRequest.aiding = TQkAidingList{};
    d_->snapRequest.sampleRate = kQkDownloadGates | (2 << 8);
    d_->trackMode.halfRangesFactor = 1;
    Aid(7, kQkAidingAlmanac);
    Aid(9, kQkAidingAlmanac);
    for (auto& k : d_->subframeRequest) k[1] = 0;
    for (u32 k = 0; k < 3; ++k) {
      if ((c.needA >> k) & 1) d_->subframeRequest[k][1] |= Bit(7);
      if ((c.needB >> k) & 1) d_->subframeRequest[k][1] |= Bit(9);
    }
    TQkRawResults& list = d_->trackMode.downloadList;
    list = TQkRawResults{};
    TQkSatMeasurement m{};
    m.svid = 7;
    m.snr = c.snrA;
    InsertSatelliteToDownload(&m, &list);
    m.svid = 9;
    m.snr = c.snrB;
    InsertSatelliteToDownload(&m, &list);
    std::memset(d_->snapRequest.channels, 0, sizeof d_->snapRequest.channels);
    u16 count = 9;  // room for one
    ASSERT_EQ(EphemerisAidingHelper(d_, 10, &count, 0), 0);
    ASSERT_EQ(count, 10);
    EXPECT_EQ(d_->snapRequest.channels[9].svid, c.first);
  }
  // Negative room: nothing is added.
  u16 count = 12;
  ASSERT_EQ(EphemerisAidingHelper(d_, 10, &count, 0), 0);
  EXPECT_EQ(count, 12);
  // A satellite that already has a channel is not added again.
  d_->snapRequest.channels[0].svid = 7;
  d_->snapRequest.channels[1].svid = 9;
  count = 2;
  ASSERT_EQ(EphemerisAidingHelper(d_, 10, &count, 0), 0);
  EXPECT_EQ(count, 2);
}

TEST_F(AwtTest, EphDownloadBadSubframeIndexOrSlotKindPostsNothing) {
  LogCapture log;
  d_->awt.targetSubframe = 5;
  EXPECT_EQ(AidingWhileTrackingAidingHelper(d_), EQkOutOfBounds);
  EXPECT_EQ(DetectSatellitesWithoutEphemeris(nullptr, d_, 0), EQkOutOfBounds);
  EXPECT_EQ(SaveEphemerisCodePhase(nullptr, d_, 0), EQkOutOfBounds);
  for (TQkStripJobSlot& s : d_->modeSteps.stripJobs) s.job.state = 0;
  TQkStripJobSlot& slot = d_->modeSteps.stripJobs[4];
  slot.svid = 6;
  slot.kind = 7;
  QkJobStateSet(&slot.job, EQkJobStateReserved);
  EXPECT_EQ(ProcessJobs(nullptr, d_, 0), EQkOutOfBounds);
  EXPECT_EQ(QkJobStateGet(&slot.job), EQkJobStateReserved);  // not handed to an executor
  EXPECT_GE(log.Count("ave,6,7"), 1u);
  QkJobStateSet(&slot.job, EQkJobStateFree);
  EXPECT_EQ(ProcessJobs(nullptr, d_, EQkExitMode), EQkExitMode);
}

TEST_F(AwtTest, EphDownloadCancelledOrFailingJobWritesNothingAndKeepsTheSubframeRequired) {
  std::vector<u8> pad(BitDetectMngMemSize());
  ASSERT_EQ(QkMathInit(), 0);  // what the flow manager does at its start
  auto slot = std::make_unique<TQkStripJobSlot>();
  slot->svid = 14;
  slot->kind = 1;
  slot->range = 2.1e7f;
  slot->snapLength = kQkDownloadSnapMs;
  slot->snapTime = TQkAgpsTime{2190, 0, 1000, 880000000};
  // Cancelled: nothing written.
  QkJobCancelSet(&slot->job, 1);
  EXPECT_EQ(EphemerisSFHandler(d_, slot.get(), pad.data(), static_cast<u32>(pad.size())), 0);
  EXPECT_EQ(IsSatReq(d_, 14, 1), 0);
  QkJobCancelSet(&slot->job, 0);
  // A strip of noise: its words fail, nothing is stored and the subframe stays required.
  u32 seed = 7;
  for (s8& v : slot->strip.iq) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<s8>((seed >> 16) % 9) - 4;
  }
  const u32 requested = d_->requestedDataMask;
  EXPECT_LT(EphemerisSFHandler(d_, slot.get(), pad.data(), static_cast<u32>(pad.size())), 0);
  EXPECT_EQ(IsSatReq(d_, 14, 1), 1);
  EXPECT_EQ(d_->requestedDataMask, requested);
  EXPECT_EQ(d_->awt.decodedBitsMask & Bit(14), 0u);
  // A pad too small for the bit detection: refused, still required.
  QkAgpsReqFlagForSatSet(d_, 14, 1, 0);
  EXPECT_EQ(EphemerisSFHandler(d_, slot.get(), pad.data(), 64), EQkInvalidArgument);
  EXPECT_EQ(IsSatReq(d_, 14, 1), 1);
}

TEST_F(AwtTest, EphDownloadTlmAndEphemerisNeedsOfUnpredictedSatellitesAreDropped) {
  d_->snapRequest.aiding = TQkAidingList{};
  Aid(4, kQkAidingEphemeris);
  for (int s : {4, 17}) {
    QkAgpsReqTlmFlagForSatSet(d_, static_cast<u8>(s), 1);
    for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d_, s, k, 1);
  }
  ASSERT_EQ(CleanEphRequireFlags(d_, &d_->snapRequest.aiding), 0);
  EXPECT_EQ(IsSatTlmReq(d_, 4), 1);
  EXPECT_EQ(IsSatTlmReq(d_, 17), 0);
  for (u32 k = 0; k < 3; ++k) {
    EXPECT_EQ(IsSatReq(d_, 4, k), 1);
    EXPECT_EQ(IsSatReq(d_, 17, k), 0);
  }
  // The TLM due mask leaves out satellites that still need a subframe.
  QkAgpsReqTlmFlagForSatSet(d_, 20, 1);
  CheckAndUpdateTlmFlags(d_);
  EXPECT_EQ(d_->awt.tlmDueMask, Bit(20));
}

TEST_F(AwtTest, EphDownloadNineteenthDueSatelliteGetsNoStripAndStaysRequired) {
  LogCapture log;
  // 18 slots held by the executor for other satellites.
  for (u32 i = 0; i < kQkStripJobSlots; ++i) {
    d_->modeSteps.stripJobs[i].svid = static_cast<u8>(i + 1);
    QkJobStateSet(&d_->modeSteps.stripJobs[i].job, EQkJobStateQueued);
  }
  std::vector<u8> block(64 * 1024);
  d_->awt.blockData = block.data();
  d_->awt.targetSubframe = 0;
  d_->awt.dueWord[0] = Bit(23);
  d_->awt.planChannelCount = 1;
  d_->snapBlockIndex = 0;
  d_->snapRequest.snapLength = kQkDownloadSnapMs;
  d_->snapRequest.blockLength = kQkDownloadBlockMs;
  d_->snapRequest.sampleRate = kQkDownloadGates | (2 << 8);
  d_->snapRequest.detectorChannelCount = 2;
  d_->snapRequest.channels[0].svid = 23;
  d_->snapRequest.channels[1].svid = 24;  // noise
  d_->snapRequest.noiseReferenceSvid = 24;
  QkAgpsReqFlagForSatSet(d_, 23, 0, 1);
  ASSERT_NE(d_->workPad, nullptr);
  EXPECT_EQ(SaveEphemerisCodePhase(nullptr, d_, 0), 0);
  EXPECT_EQ(log.Count("d11,23,0"), 1u);
  for (const TQkStripJobSlot& slot : d_->modeSteps.stripJobs) EXPECT_NE(slot.svid, 23);
  EXPECT_EQ(IsSatReq(d_, 23, 0), 1);
  for (TQkStripJobSlot& slot : d_->modeSteps.stripJobs) QkJobStateSet(&slot.job, EQkJobStateFree);
  d_->awt.blockData = nullptr;
}

}  // namespace
