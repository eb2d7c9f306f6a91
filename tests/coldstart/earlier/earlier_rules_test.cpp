// The rules of the earlier download, time-of-week and first-position states, each against the
// numbers worked out by hand: channel counts of the snap aiding, snap and detection lengths,
// the download list's age limit, the reprocessing lengths, the decoding candidates, the
// subframe grid inside the find-HOW strips, the history a poor first position asks for, and
// the refusals that must not leave a slot behind.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "coldstart/earlier_download.h"
#include "coldstart/earlier_first_fix.h"
#include "coldstart/earlier_time_sync.h"
#include "coldstart/two_pass_detect.h"
#include "common/history.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"

namespace {

std::unique_ptr<TQkAgpsData> Context() { return std::make_unique<TQkAgpsData>(); }

// n satellites 1..n in the download list, seen at the snap start.
void DownloadList(TQkAgpsData* d, u16 n) {
  TQkColdStartState& cs = d->coldStart;
  QkTimeSet(&d->snapRequest.snapStart.time, 2190, 3600, 0);
  for (u16 i = 0; i < n; ++i) {
    TQkSatMeasurement& m = cs.lastResults.measurements[i];
    m.svid = static_cast<s8>(i + 1);
    m.codePhase = 100.0f + 50.0f * i;
    m.doppler = 1000.0f;
    m.snr = 20.0f;
    cs.resultTimes[i] = d->snapRequest.snapStart.time;
    // The download keeps its satellites in the snap aiding list.
    d->snapRequest.aiding.entries[d->snapRequest.aiding.count++].svid = m.svid;
  }
  cs.lastResults.count = n;
}

TEST(EarlierRules, SubframeAidingPadsToSixChannelsAndPreSyncTakesOneNoiseChannel) {
  struct Case {
    u16 satellites;
    u16 channels;  // satellites + 1 (odd) or 2 (even) noise, then padding to 6
  };
  for (const Case c : {Case{0, 6}, Case{3, 6}, Case{5, 6}, Case{8, 10}}) {
    auto d = Context();
    DownloadList(d.get(), c.satellites);
    ASSERT_EQ(EphDownloadSFAidingHelper(d.get()), 0);
    const TQkSnapRequest& r = d->snapRequest;
    EXPECT_EQ(r.channelCount, c.channels) << c.satellites;
    EXPECT_EQ(r.detectorChannelCount, c.channels);
    EXPECT_EQ(r.sampleRate & 0xFF, 15) << "range gates";
    std::set<int> listed;
    for (u16 i = 0; i < c.satellites; ++i) listed.insert(r.channels[i].svid);
    EXPECT_EQ(listed.size(), c.satellites);
    for (u16 i = c.satellites; i < c.channels; ++i) {
      EXPECT_EQ(r.channels[i].exponent1, 5) << "noise gain code";
      EXPECT_EQ(listed.count(r.channels[i].svid), 0u) << "noise on a listed satellite";
      EXPECT_EQ(r.channels[i].svid, r.noiseReferenceSvid);
    }
  }
  for (const u16 n : {u16{3}, u16{4}}) {
    auto d = Context();
    DownloadList(d.get(), n);
    ASSERT_EQ(PreSyncAidingHelper(d.get()), 0);
    EXPECT_EQ(d->snapRequest.channelCount, n + 1) << n;
  }
}

TEST(EarlierRules, SnapAndDetectionLengths) {
  for (const auto& [index, ms] : {std::pair{0, 6220}, {1, 5020}, {2, 5020}}) {
    auto d = Context();
    d->coldStart.requiredSubframe = static_cast<u8>(index);
    EXPECT_EQ(SubFramePrepareSnap(nullptr, d.get(), 0), 0);
    EXPECT_EQ(d->snapRequest.snapLength, static_cast<u32>(ms)) << index;
    EXPECT_EQ(d->snapRequest.blockLength, 512u);
    EXPECT_EQ(d->snapRequest.gridPeriod, 60);
    EXPECT_EQ(d->snapRequest.sampleRate >> 8, 2) << "ms per output sample";
  }
  EXPECT_EQ(QkEarlierFrameDetectionMs(0), 6656u);
  EXPECT_EQ(QkEarlierFrameDetectionMs(1), 5120u);
  EXPECT_EQ(QkEarlierFrameDetectionMs(2), 5120u);
  // A frame job for subframe index 3 ends at once, before any decoding.
  auto d = Context();
  auto slot = std::make_unique<TQkStripJobSlot>();
  slot->svid = 5;
  slot->kind = 3;
  LogCapture log;
  EXPECT_EQ(HandleAutonomousFrame(d.get(), &slot->job, nullptr, 0), EQkGeneralError);
  EXPECT_EQ(log.Count("aFw"), 1u);
  slot->kind = 3;
  EXPECT_EQ(HandleAutonomousFrameInTimeSync(d.get(), &slot->job, nullptr, 0), EQkGeneralError);
}

TEST(EarlierRules, ASatelliteUnseenBeyondFortyFiveSecondsOverItsAgeLeavesTheList) {
  struct Case {
    s32 age;
    bool removed;
  };
  for (const Case c : {Case{3, true}, Case{5, false}, Case{6, false}}) {
    auto d = Context();
    DownloadList(d.get(), 2);
    TQkColdStartState& cs = d->coldStart;
    QkTimeAddSec(&cs.resultTimes[0], -50);  // satellite 1 last seen 50 s before the snap
    cs.downloadAge[1] = c.age;              // 50 - 3 = 47 > 45; 50 - 5 = 45 and 44 stay
    EXPECT_EQ(RemoveSatWithOldTimeStampFromDownloadList(d.get()), c.removed ? 1 : 0) << c.age;
    EXPECT_EQ(cs.lastResults.count, c.removed ? 1 : 2);
    EXPECT_EQ(cs.lastResults.measurements[0].svid, c.removed ? 2 : 1);
  }
}

TEST(EarlierRules, ReprocessingMovesToTheNextLength) {
  auto d = Context();
  TQkColdStartState& cs = d->coldStart;
  d->rawResults.count = 2;
  EXPECT_EQ(ReProcessingCond(nullptr, d.get(), 0, 0), 1);
  EXPECT_EQ(cs.tow.reprocessingStage, 1u);
  EXPECT_EQ(d->snapRequest.snapLength, 64u);
  EXPECT_EQ(d->snapRequest.requestedLength, 64);
  // Stage 1 with nothing asked: no more reprocessing.
  EXPECT_EQ(ReProcessingCond(nullptr, d.get(), 0, 0), 0);
  struct Case {
    u32 stage;
    u16 ms;
  };
  for (const Case c : {Case{2, 256}, Case{1, 64}, Case{0, 16}}) {
    cs.tow.reprocessingStage = c.stage;
    cs.earlier.reprocess = 1;
    cs.earlier.aidedDetectionFound = 1;
    EXPECT_EQ(ReProcessingCond(nullptr, d.get(), 0, 0), 1) << c.stage;
    EXPECT_EQ(d->snapRequest.requestedLength, c.ms);
    EXPECT_EQ(cs.earlier.reprocess, 0);
  }
  // The aided pass found satellites that the unaided look lost: reprocess without aiding.
  cs.earlier.aidedDetectionFound = 1;
  d->rawResults.count = 0;
  d->snapRequest.aiding.count = 3;
  EXPECT_EQ(TimeSyncCheckReProcessingReq(nullptr, d.get(), 0), EQkGeneralError);
  EXPECT_EQ(cs.earlier.reprocess, 1);
  EXPECT_EQ(d->snapRequest.aiding.count, 0);
}

TEST(EarlierRules, DecodingCandidatesFollowTheChannelCount) {
  struct Case {
    u16 channels;
    int candidates;
  };
  for (const Case c : {Case{3, 2}, Case{5, 4}, Case{9, 4}, Case{1, 0}, Case{0, 0}}) {
    auto d = Context();
    d->snapRequest.channelCount = c.channels;
    int n = 0;
    while (n < 8 && DecodingCond(nullptr, d.get(), n, 0) == 1) ++n;
    EXPECT_EQ(n, c.candidates) << c.channels;
    EXPECT_EQ(d->coldStart.tow.candidateIndex, static_cast<u32>(n));
  }
}

TEST(EarlierRules, SubframeGridStartInsideTheFindHowStrips) {
  // dt 0.4213 s after the calibration time, AGC time 6 ms: 210 - 3 = 207 output samples of
  // 2 ms, the subframe snap starts 414 ms after the calibration time, 7.3 ms before the grid.
  const TQkSubFrameGridOffset g = QkSubFrameGridOffset(0.4213, 6);
  EXPECT_EQ(g.samples, 207);
  EXPECT_EQ(g.startMs, 414);
  EXPECT_NEAR(g.subMs, 7.3, 1e-9);
  const TQkSubFrameGridOffset h = QkSubFrameGridOffset(0.4213, 0);
  EXPECT_EQ(h.samples, 210);
}

TEST(EarlierRules, PublicationPeriodCountsAZeroPeriodAsOne) {
  EXPECT_TRUE(QkEarlierPublishBlock(0, 10));
  EXPECT_FALSE(QkEarlierPublishBlock(1, 10));
  EXPECT_TRUE(QkEarlierPublishBlock(2, 10));
  EXPECT_FALSE(QkEarlierPublishBlock(2, 20));
  EXPECT_TRUE(QkEarlierPublishBlock(4, 20));
  // Periods below 10 ms would divide by zero.
  EXPECT_TRUE(QkEarlierPublishBlock(2, 0));
  EXPECT_FALSE(QkEarlierPublishBlock(1, 5));
}

TEST(EarlierRules, FewPreSyncDetectionsRaiseTheFailedSearchCounter) {
  auto d = Context();
  d->rawResults.count = 2;
  d->rawResults.measurements[0].svid = 4;
  d->rawResults.measurements[1].svid = 9;
  LogCapture log;
  EXPECT_EQ(CheckPreSyncSnapResults(nullptr, d.get(), 0), EQkGeneralError);
  EXPECT_EQ(d->coldStart.earlier.failedSearchCount, 1);
  EXPECT_EQ(log.Count("aGq"), 1u);
  d->rawResults.measurements[2].svid = 12;
  d->rawResults.count = 3;
  EXPECT_EQ(CheckPreSyncSnapResults(nullptr, d.get(), 0), 0);
  EXPECT_EQ(d->coldStart.frames.syncSatMask, (1u << 3) | (1u << 8) | (1u << 11));
  // The search asks for the full number of satellites after a failure.
  d->config.coldStartMaxSatellitesForSearch = 7;
  EXPECT_EQ(SvToCollectSet(nullptr, d.get(), 0), 0);
  EXPECT_EQ(d->coldStart.satsToCollect, 7);
  EXPECT_EQ(d->snapRequest.requestedLength, 128);
}

// A DOP of 12 asks for 20 history entries holding three valid-ephemeris satellites: with 19
// the first position gives -3, the level stays at 20 (so the download goes on) and the
// required-ephemeris count is left alone; with 20 the level is cleared.
TEST(EarlierRules, APoorFirstPositionAsksForTwentyHistoryEntries) {
  for (const u32 entries : {19u, 20u}) {
    auto d = Context();
    ASSERT_EQ(QkHistoryCreate(&d->measureHistory, sizeof(TQkRawResults), 64), 0);
    d->maxSatForDopLimit = 8;
    d->coldStart.firstPosition.validEphemerisMask = 0x7;
    d->coldStart.frames.requiredCount = 4;
    d->coldStart.frames.downloadedCount = 4;
    d->coldStart.earlier.downloadedCopy = 4;
    TQkRawResults raw{};
    raw.count = 3;
    for (int i = 0; i < 3; ++i) raw.measurements[i].svid = static_cast<s8>(i + 1);
    for (u32 k = 0; k < entries; ++k) ASSERT_EQ(QkHistoryPush(d->measureHistory, &raw, sizeof raw), 0);
    // Entries of only two valid satellites do not count.
    raw.measurements[2].svid = 9;
    ASSERT_EQ(QkHistoryPush(d->measureHistory, &raw, sizeof raw), 0);
    const double dops[3] = {3.0, 12.0, 4.0};
    const int rc = QkEarlierHistoryRequirement(d.get(), dops, 3, false);
    if (entries == 19) {
      EXPECT_EQ(rc, EQkGeneralError);
      EXPECT_EQ(d->furtherSnaps, 20);
      EXPECT_EQ(QkEarlierFirstPositionFailure(d.get(), rc, false), EQkGeneralError);
      EXPECT_EQ(d->coldStart.frames.requiredCount, 4);
      EXPECT_EQ(DownloadDataCond(nullptr, d.get(), 0, 0), 1) << "the download goes on";
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(d->furtherSnaps, 0);
    }
    const double good[3] = {3.0, 2.0, 4.0};
    EXPECT_EQ(QkEarlierHistoryRequirement(d.get(), good, 3, false), entries >= 16 ? 0 : EQkGeneralError);
    QkHistoryDestroy(&d->measureHistory);
  }
}

TEST(EarlierRules, SevenEphemeridesWithoutAPositionEndTheDownload) {
  struct Case {
    u8 downloaded;
    int rc;
    u8 required;
  };
  for (const Case c : {Case{7, EQkExitMode, 5}, Case{6, EQkGeneralError, 7}, Case{3, EQkGeneralError, 6}}) {
    auto d = Context();
    d->coldStart.frames.downloadedCount = c.downloaded;
    d->coldStart.frames.requiredCount = 5;
    d->coldStart.earlier.trackingOnly = 1;
    d->modeSteps.bestResults.count = 4;
    EXPECT_EQ(QkEarlierFirstPositionFailure(d.get(), EQkGeneralError, false), c.rc) << int(c.downloaded);
    EXPECT_EQ(d->coldStart.frames.requiredCount, c.required);
    EXPECT_EQ(d->modeSteps.bestResults.count, 0);
  }
}

// With "JOBE" full, the subframe and HOW jobs it refuses give their strip slots back.
TEST(EarlierRules, RefusedFrameAndHowJobsFreeTheirSlots) {
  modeharness::TConfig config;
  config.sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false)).release();
  config.signal = false;
  config.jobThreads = false;
  config.jobQueue = 2;
  modeharness::ModeHarness h(config);
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  TQkStripJobSlot* slots = d->modeSteps.stripJobs;
  for (int i = 0; i < 4; ++i) {
    slots[i].svid = static_cast<u8>(i + 1);
    QkJobStateSet(&slots[i].job, EQkJobStateReserved);
  }
  LogCapture log;
  EXPECT_LT(HandleSubFrameProcessJobs(nullptr, d, 0), 0);
  int queued = 0, free = 0;
  for (int i = 0; i < 4; ++i) {
    const u8 state = QkJobStateGet(&slots[i].job);
    queued += state == EQkJobStateQueued;
    free += state == EQkJobStateFree;
  }
  EXPECT_EQ(queued, 2);
  EXPECT_EQ(free, 2) << "a refused slot must not stay queued";
  // A HOW job refused by the full executor frees its slot too.
  d->rawResults.count = 1;
  d->rawResults.measurements[0].svid = 1;
  d->coldStart.earlier.blockIndex = 3;
  EXPECT_EQ(SendDetectHowJobToProcess(nullptr, d, 0), 0);
  int busy = 0;
  for (u32 i = 0; i < kQkStripJobSlots; ++i) busy += QkJobStateGet(&slots[i].job) != EQkJobStateFree;
  EXPECT_EQ(busy, 2);
  EXPECT_GE(log.Count("aLk"), 1u);
}

}  // namespace
