// The snap holdup check and the snap cancels on the simulated chip: what a held-up snap does to
// the cancel state and the chip, and how a cancel is recovered.
#include <gtest/gtest.h>

#include "common/driver.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/mode_steps.h"
#include "engine/modes/modes_engine.h"
#include "records/agps_data.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_driver.h"

namespace {

class SnapStepsTest : public ModesEngineTest {
 protected:
  u32 Requests(u32 code) {
    TSimDriver* sim = SimDrvInstalled();
    u32 n = 0;
    for (u32 i = 0; i < SimDrvLogCount(sim); ++i) {
      TSimDrvLogEntry e{};
      SimDrvLogAt(sim, i, &e);
      if (e.code == code) ++n;
    }
    return n;
  }
  // The last snap point `held` seconds (and ns) before the snapshot.
  void HoldFor(u32 seconds, u32 nanoseconds) {
    d_->calibrationSnapshot.time = TQkAgpsTime{2300, 0, 200000, 500000000};
    d_->modeSteps.lastSnapPoint = d_->calibrationSnapshot;
    TQkAgpsTime span{0, 0, seconds, nanoseconds};
    ASSERT_EQ(QkTimeDecrement(&d_->modeSteps.lastSnapPoint.time, &span), 0);
  }
};

TEST_F(SnapStepsTest, HoldupOfTwentySecondsCancelsTheSnap) {
  HoldFor(20, 0);
  SimDrvLogClear(SimDrvInstalled());
  EXPECT_EQ(CheckSnapHoldupTime(nullptr, d_, 0), EQkGeneralError);
  EXPECT_EQ(d_->modeSteps.cancelWord & 1u, 1u);
  EXPECT_EQ(d_->snapCancelled, 1);
  EXPECT_EQ(Requests(QKX_IOCTL_CANCEL_RECEIVE), 1u);
  // The held-up snap becomes the point: the next snap a second later goes ahead.
  EXPECT_EQ(d_->modeSteps.lastSnapPoint.time.seconds, d_->calibrationSnapshot.time.seconds);
  d_->modeSteps.cancelWord = 0;
  d_->snapCancelled = 0;
  d_->calibrationSnapshot.time.seconds += 1;
  EXPECT_EQ(CheckSnapHoldupTime(nullptr, d_, 0), 0) << "one hold-up cancelled every later snap";
  EXPECT_EQ(d_->snapCancelled, 0);
}

TEST_F(SnapStepsTest, HoldupBelowTwentySecondsRecordsThePoint) {
  for (u32 ns : {0u, 999999999u}) {  // 19 s and just under 20 s
    HoldFor(19, ns);
    SimDrvLogClear(SimDrvInstalled());
    EXPECT_EQ(CheckSnapHoldupTime(nullptr, d_, 0), 0);
    EXPECT_EQ(d_->modeSteps.lastSnapPoint.time.seconds, d_->calibrationSnapshot.time.seconds);
    EXPECT_EQ(d_->modeSteps.cancelWord, 0u);
    EXPECT_EQ(d_->snapCancelled, 0);
    EXPECT_EQ(SimDrvLogCount(SimDrvInstalled()), 0u);
  }
  // The first check of a mode has no last point: it records, it does not cancel.
  d_->modeSteps.lastSnapPoint = TQkHwTimePoint{};
  EXPECT_EQ(CheckSnapHoldupTime(nullptr, d_, 0), 0);
  EXPECT_EQ(d_->modeSteps.lastSnapPoint.time.seconds, d_->calibrationSnapshot.time.seconds);
}

TEST_F(SnapStepsTest, ImmediateCancelRecoversAndClearsTheCancelState) {
  d_->cancelSnapRecoveryUseClearOverrun = 1;
  SimDrvLogClear(SimDrvInstalled());
  EXPECT_EQ(QkFmSnapCancelImmediately(d_), 0);
  EXPECT_EQ(Requests(QKX_IOCTL_CANCEL_RECEIVE), 1u);
  EXPECT_EQ(Requests(QKX_IOCTL_RESET), 0u) << "the chip answered: no semi-reset";
  EXPECT_EQ(d_->snapCancelled, 0);
  EXPECT_EQ(d_->modeSteps.cancelWord, 0u);
}

TEST_F(SnapStepsTest, CancelRecoveryFallsBackToASemiReset) {
  d_->cancelSnapRecoveryUseClearOverrun = 0;  // the recovery may not check the chip: it fails
  d_->snapCancelled = 1;
  d_->modeSteps.cancelWord = 80;
  SimDrvLogClear(SimDrvInstalled());
  EXPECT_EQ(CancelSnapRecovery(nullptr, d_, -104), 0);
  EXPECT_EQ(Requests(QKX_IOCTL_RESET), 1u);
  EXPECT_EQ(d_->snapCancelled, 0);
  EXPECT_EQ(d_->modeSteps.cancelWord, 0u);
}

}  // namespace
