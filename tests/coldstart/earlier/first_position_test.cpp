// The earlier first position on the simulated receiver: a snap cancelled by the frame jobs is
// recovered first (the hardware recovery with -104 takes the cancel's wait), and a cancel the
// recovery cannot clear is returned as it came. The download list's refresh from the
// additional search counts ages from the snap start and asks the first position for nothing.
#include <gtest/gtest.h>

#include "coldstart/earlier_download.h"
#include "coldstart/earlier_first_fix.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "records/agps_data.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"

namespace {

modeharness::TConfig Quiet() {
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false)).release();
  c.signal = false;
  return c;
}

TEST(EarlierFirstPosition, ACancelledSnapIsRecoveredBeforeThePosition) {
  modeharness::ModeHarness h(Quiet());
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  TQkTimeOfWeekState& tow = d->coldStart.tow;
  tow.snapCancelled = 1;
  tow.cancelWait = 20;
  LogCapture log;
  const int rc = CalcInitialPosition(nullptr, d, 0);
  EXPECT_EQ(log.Count("aH2"), 1u);
  EXPECT_EQ(log.Count("aM7"), 1u) << "the cancel recovery ran";
  EXPECT_EQ(tow.snapCancelled, 0);
  EXPECT_EQ(tow.cancelWait, 0u);
  EXPECT_EQ(d->modeSteps.cancelWord, 0u);
  // Nothing to fix from: the position fails, but not for the cancel.
  EXPECT_NE(rc, EQkCanceled);
  EXPECT_LT(rc, 0);
  // Aborted: -22 before anything.
  QkAgpsAbortSet(d, 1);
  EXPECT_EQ(CalcInitialPosition(nullptr, d, 0), EQkExitMode);
}

TEST(EarlierFirstPosition, TheAdditionalSearchRefreshesTheListFromTheSnapStart) {
  modeharness::ModeHarness h(Quiet());
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  TQkColdStartState& cs = d->coldStart;
  QkTimeSet(&d->snapRequest.snapStart.time, 2190, 4000, 0);
  TQkRawResults results{};
  QkTimeSet(&results.time, 2190, 3990, 0);  // the search's snap, 10 s before this snap
  results.count = 1;
  results.measurements[0].svid = 7;
  results.measurements[0].status = 4;
  results.measurements[0].codePhase = 300.0f;
  results.measurements[0].snr = 18.0f;
  ASSERT_EQ(CheckAndUpdateDownloadList(d, &results), 0);
  ASSERT_EQ(cs.lastResults.count, 1);
  EXPECT_EQ(cs.lastResults.measurements[0].svid, 7);
  EXPECT_EQ(cs.downloadAge[7], 10);
  EXPECT_EQ(cs.frames.initialPosSatMask, 0u);
  // The same result again is skipped whole.
  results.measurements[0].codePhase = 301.0f;
  ASSERT_EQ(CheckAndUpdateDownloadList(d, &results), 0);
  EXPECT_FLOAT_EQ(cs.lastResults.measurements[0].codePhase, 300.0f);
}

}  // namespace
