// Choosing the next satellite search: which search table and row the attempt counter, the drift
// calibration, the time synchronisation, the RTC and the last position select, the Doppler-span
// increment that follows, and the detection snap that a requested length gives.
#include <gtest/gtest.h>

#include <ostream>

#include "common/result_codes.h"
#include "common/time.h"
#include "engine/mode_steps.h"
#include "engine/modes/modes_engine.h"
#include "records/agps_data.h"

namespace {

// The search state the choice reads.
struct SearchCase {
  const char* name;
  bool calibrated;       // a drift calibration exists (10 days old unless old is set)
  bool oldCalibration;   // 70 days old
  bool positionMissing;
  bool rtcValid;
  bool synchronised;
  s32 sinceSyncS;        // age of the last known time; -1: none
  u32 attempt;
  // expected
  u16 snapLength;
  u16 requestedLength;
  s8 increment;
  bool aided;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

using SearchStepsTest = ModesEngineTest;

class SearchTableTest : public SearchStepsTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTableTest, RowAndIncrement) {
  const SearchCase& c = GetParam();
  TQkAgpsTime now{};
  ASSERT_EQ(QkTimeSystemGet(&now), 0);
  d_->driftValid = c.calibrated ? 1 : 0;
  d_->driftOutOfDate = 0;
  d_->lastCalibrationTime = now;
  QkTimeAddDay(&d_->lastCalibrationTime, c.oldCalibration ? -70 : -10);
  d_->lastPositionMissing = c.positionMissing ? 1 : 0;
  TQkAgpsTime last{};
  if (c.sinceSyncS >= 0) {
    last = now;
    QkTimeAddSec(&last, -c.sinceSyncS);
  } else if (c.rtcValid) {
    last = now;
    QkTimeAddDay(&last, -30);
  }
  QkAgpsLastTimeStore(d_, last);
  d_->timeSync = c.synchronised ? 1 : 0;
  d_->calibrationPoint.time = now;
  d_->coldStart.searchAttempts = c.attempt;
  d_->snapRequest.freqUncertainty = 250;  // the configured period

  const int rc = SatellitesSearchInitialize(nullptr, d_, 0);

  const TQkSnapRequest& r = d_->snapRequest;
  EXPECT_EQ(r.snapLength, c.snapLength);
  EXPECT_EQ(r.requestedLength, c.requestedLength);
  EXPECT_EQ(d_->modeSteps.dopplerSpanIncrement, c.increment);
  EXPECT_EQ(rc, c.aided ? 0x800 : 0);
  EXPECT_EQ((d_->fmState & kQkFmStateAidedDetection) != 0, c.aided);
  EXPECT_EQ(d_->coldStart.searchAttempts, c.attempt + 1);
}

// With a calibration the span of the drift uncertainty is at least 13 bins, so every search
// starts from an increment of 2 and unaided rows end at the cap of 11.
INSTANTIATE_TEST_SUITE_P(
    SatellitesSearchInitialize, SearchTableTest,
    ::testing::Values(
        // 15 modulo 11 = row 4 of the no-drift table: 128/128, increment 0 + 9.
        SearchCase{"NoDriftFifteenthAttempt", false, false, false, true, false, -1, 15, 128, 128, 9,
                   false},
        SearchCase{"NoDriftWideRow", false, false, false, true, false, -1, 13, 64, 16, 19, false},
        SearchCase{"NoLastPositionRow5", true, false, true, true, false, -1, 11, 256, 256, 11,
                   false},
        SearchCase{"NoLastPositionNoRtc", true, false, true, false, false, -1, 7, 256, 256, 11,
                   false},
        SearchCase{"NoRtcRow1", true, false, true, false, false, -1, 1, 128, 64, 11, false},
        // Last position known, no synchronisation for long: the no-sync table's row 13.
        SearchCase{"NoSyncLastRow", true, false, false, true, false, -1, 13, 128, 128, 9, false},
        // Within 3 hours of the last synchronisation: the 3-hour table's row 11 (64/16)
        // where the no-sync table has an aided 512-ms row.
        SearchCase{"RecentSyncRow11", true, false, false, true, false, 3600, 11, 64, 16, 11,
                   false},
        SearchCase{"SynchronisedFreshCalibrationRow8", true, false, false, true, true, 4 * 3600,
                   22, 64, 16, 11, false},
        SearchCase{"SynchronisedWithinThreeHoursRow8", true, false, false, true, true, 600, 8, 64,
                   64, 11, false},
        SearchCase{"SynchronisedOldCalibrationRow13", true, true, false, true, true, 600, 27, 128,
                   128, 9, false}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

// An aided row with nothing to aid (no ephemeris, no tracking position) falls back to the
// unaided no-RTC row 0, marks the last position missing and restarts the attempts.
TEST_F(SearchStepsTest, AidedRowWithoutAidingFallsBackToUnaided) {
  d_->driftValid = 1;
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  d_->lastCalibrationTime = now;
  d_->lastPositionMissing = 0;
  d_->coldStart.searchAttempts = 14;  // row 0: 128/64, aided, 1000-ms period
  d_->snapRequest.freqUncertainty = 250;
  EXPECT_EQ(SatellitesSearchInitialize(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->snapRequest.freqUncertainty, 250u) << "the configured period again";
  EXPECT_EQ(d_->snapRequest.snapLength, 64u);
  EXPECT_EQ(d_->snapRequest.requestedLength, 16);
  EXPECT_EQ(d_->snapRequest.aiding.count, 0);
  EXPECT_EQ(d_->lastPositionMissing, 1);
  EXPECT_EQ(d_->fmState & kQkFmStateAidedDetection, 0u);
  EXPECT_EQ(d_->coldStart.searchAttempts, 1u);
}

TEST_F(SearchStepsTest, FixedSearchAndAbort) {
  d_->modeSteps.fixedSearch = 1;
  d_->driftValid = 0;
  d_->coldStart.searchAttempts = 2;
  EXPECT_EQ(SatellitesSearchInitialize(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->snapRequest.snapLength, 256u);
  EXPECT_EQ(d_->snapRequest.requestedLength, 192);
  EXPECT_EQ(d_->modeSteps.dopplerSpanIncrement, 11);

  EXPECT_EQ(SatellitesSearchInitialize(nullptr, d_, EQkExitMode), EQkExitMode);
  QkAgpsAbortSet(d_, 1);
  EXPECT_EQ(SatellitesSearchInitialize(nullptr, d_, 0), EQkExitMode);
  EXPECT_EQ(d_->coldStart.searchAttempts, 3u) << "an aborted call counts no attempt";
}

TEST_F(SearchStepsTest, DetectionSnapLengths) {
  struct {
    u16 requested;
    u32 snap;
  } const cases[] = {{16, 128}, {127, 128}, {128, 256}, {255, 256}, {256, 512}, {300, 512}};
  for (const auto& c : cases) {
    d_->snapRequest.requestedLength = c.requested;
    d_->snapRequest.freqUncertainty = 0;
    QkAgpsWordClear(d_->fmState, kQkFmStateAidedDetection | kQkFmStateSearchAll);
    ASSERT_GE(DetectSatellitesPrepareSnap(nullptr, d_, 0), 0);
    EXPECT_EQ(d_->snapRequest.snapLength, c.snap) << c.requested;
    EXPECT_EQ(d_->snapRequest.requestedLength, c.snap) << c.requested;
    EXPECT_EQ(d_->snapRequest.freqUncertainty, 1000u);
    EXPECT_EQ(d_->snapRequest.gridPeriod, 1);
    EXPECT_NE(d_->fmState & kQkFmStateAidedDetection, 0u);
    EXPECT_NE(d_->modeSteps.detectionTime.week, 0);
  }
  // Searching every satellite keeps the request as it is.
  d_->snapRequest.requestedLength = 100;
  d_->snapRequest.snapLength = 100;
  QkAgpsWordOr(d_->fmState, kQkFmStateSearchAll);
  ASSERT_GE(DetectSatellitesPrepareSnap(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->snapRequest.snapLength, 100u);
}

TEST_F(SearchStepsTest, SearchListMarksAlmanacSatellites) {
  d_->workAlmanac = TQkAlmanacData{};
  EXPECT_EQ(CreateReqSatsList(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->modeSteps.searchList.count, 32) << "no almanac: every satellite";
  d_->workAlmanac.count = 3;
  for (int s : {2, 17, 32}) d_->workAlmanac.slots[s].satellite = static_cast<u8>(s);
  EXPECT_EQ(CreateReqSatsList(nullptr, d_, 0), 0);
  const TQkRequiredSats& list = d_->modeSteps.searchList;
  EXPECT_EQ(list.count, 29);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(list.svid[i], i + 1);
    EXPECT_EQ(list.excluded[i], (i + 1 == 2 || i + 1 == 17 || i + 1 == 32) ? 1 : 0) << i + 1;
  }
  QkAgpsWordOr(d_->fmState, kQkFmStateSearchAll);
  EXPECT_EQ(CreateReqSatsList(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->modeSteps.searchList.count, 32);
  EXPECT_EQ(CreateReqSatsList(nullptr, d_, EQkExitMode), EQkExitMode);
}

}  // namespace
