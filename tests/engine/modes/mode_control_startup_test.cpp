// The pass start applies the mode-request bits in their fixed order, with their log codes and
// the save mask; clock-bias steps; standby with and without powering the chip off; and the
// verification job's bad inputs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/event.h"
#include "common/log.h"
#include "common/time.h"
#include "engine/mode_control.h"
#include "engine/status_file.h"
#include "mode_control_fixture.h"
#include "support/log_capture.h"

namespace modetest {
namespace {

std::vector<std::string> Codes(LogCapture& log, const std::vector<std::string>& wanted) {
  std::vector<std::string> seen;
  for (const TQkCapturedLine& line : log.Lines()) {
    const std::string code = line.text.substr(0, line.text.find(','));
    for (const std::string& w : wanted) {
      if (code == w) seen.push_back(w);
    }
  }
  return seen;
}

TEST_F(ModeControlTest, EveryRequestBitIsAppliedInItsOrder) {
  LogCapture log;
  d_->coldStart.timeSyncState = 5;
  d_->coldStart.searchAttempts = 9;
  d_->hotStartAidingFailures = 4;
  d_->resetTime = TQkAgpsTime{0, 0, 4, 0};
  d_->clockBiasStep = TQkAgpsTime{0, 0, 1, 0};
  std::atomic_ref<u32>(d_->modeRequest).store(0xFFFFFFFFu);
  ASSERT_EQ(AutomaticSMStartup(nullptr, d_, 0), 0);

  const std::vector<std::string> order = {"awy", "awx", "aww", "awv", "awu", "d3", "awt",
                                          "aws", "awr", "awq", "awp", "awo", "awn", "x3K"};
  EXPECT_EQ(Codes(log, order), order);
  EXPECT_TRUE(log.Has("awA,FF801800"));              // the unknown bits, cleared
  EXPECT_EQ(log.Count("c1T,607"), 1u) << "almanac, ephemeris, ionosphere, bits and TLM saves";
  // Standby and signal test are the conditions' to take; the backward step waits a pass.
  EXPECT_EQ(QkAgpsWordLoad(d_->modeRequest),
            kQkModeRequestStandby | kQkModeRequestSignalTest | kQkModeRequestClockBack);
  EXPECT_EQ(d_->coldStart.timeSyncState, 0u);
  EXPECT_EQ(d_->coldStart.searchAttempts, 0u);
  EXPECT_EQ(d_->hotStartAidingFailures, 0u);
  EXPECT_EQ(d_->sensitivityLevel, 1);  // ultra-high after high
  EXPECT_EQ(d_->config.aidingDisable, 0x407u);
  EXPECT_EQ(d_->activeSnapDuration, 10);
  // The time reset put the engine at week 1404 (then the 4-s uncertainty from 0x400).
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  EXPECT_EQ(now.week, 1404);
  EXPECT_EQ(d_->timeUncertainty.seconds, 4u);
}

TEST_F(ModeControlTest, AClockStepBeyondTheUncertaintyMovesTheClock) {
  const struct {
    u32 bit;
    u32 stepMs;
    u32 uncertaintyMs;
    s32 movedMs;  // of the calibration point and the engine clock
  } cases[] = {
      {kQkModeRequestClockForward, 500, 800, 0},     // smaller than the uncertainty: nothing
      {kQkModeRequestClockForward, 2000, 500, 1500},
      {kQkModeRequestClockBack, 2000, 500, -1500},
      {kQkModeRequestClockBack, 500, 500, 0},        // equal: a step of 0
  };
  for (const auto& c : cases) {
    QkTimeOffsetSetMS(static_cast<s32>(c.stepMs), &d_->clockBiasStep);
    QkTimeOffsetSetMS(static_cast<s32>(c.uncertaintyMs), &d_->timeUncertainty);
    const TQkAgpsTime point = d_->calibrationPoint.time;
    TQkAgpsTime before{};
    QkTimeSystemGet(&before);
    QkAgpsWordOr(d_->modeRequest, c.bit);
    ASSERT_EQ(AutomaticSMStartup(nullptr, d_, 0), 0);
    TQkAgpsTime after{};
    QkTimeSystemGet(&after);
    s32 moved = 0;
    QkTimeDiffMS(&d_->calibrationPoint.time, &point, &moved);
    EXPECT_EQ(moved, c.movedMs) << c.stepMs << " " << c.uncertaintyMs;
    QkTimeDiffMS(&after, &before, &moved);
    EXPECT_NEAR(moved, c.movedMs, 5) << c.stepMs << " " << c.uncertaintyMs;
    u32 uncertainty = 0;
    QkTimeOffsetGetMS(&d_->timeUncertainty, &uncertainty);
    EXPECT_EQ(uncertainty, c.uncertaintyMs + static_cast<u32>(std::abs(c.movedMs)));
    EXPECT_EQ(QkAgpsWordLoad(d_->modeRequest) & c.bit, 0u);
  }
}

TEST_F(ModeControlTest, StandbyWaitsForModeSwitchAndPowersTheChipAroundIt) {
  for (bool powerOff : {false, true}) {
    SCOPED_TRACE(powerOff ? "power-off standby" : "plain standby");
    ASSERT_EQ(SetLibgpsFlag(kQkStatusStopped), 0);
    QkAgpsWordOr(d_->modeRequest, kQkModeRequestStandby);
    if (powerOff) QkAgpsWordOr(d_->fmState, kQkFmStatePowerOffStandby);
    d_->coarseTimeTrackingCount = 2;
    ASSERT_EQ(StandbyCond(nullptr, d_, 0, 0), 1);
    // A mode switch from before standby does not end it.
    QkEventSignal(d_->modeSwitchEvent);
    std::atomic<bool> returned{false};
    std::atomic<int> result{1};
    const u32 known = QkOsClockKnownThreads();
    std::thread fm([&] {
      QkOsClockThreadRegister("_FM_");
      result = GoToStandby(nullptr, d_, 0);
      returned = true;
      QkOsClockThreadUnregister();
    });
    // The thread holds the virtual clock once it is known; then standby is entered, and
    // stays until "ModeSwitch".
    while (QkOsClockKnownThreads() <= known) std::this_thread::yield();
    for (int i = 0; i < 1000 && (QkAgpsWordLoad(d_->fmState) & kQkFmStateStandby) == 0; ++i) {
      QkTimeSleep(1000);
    }
    QkTimeSleep(2000000);
    EXPECT_FALSE(returned.load());
    s32 status = 0;
    ASSERT_EQ(QkStatusFileRead(&status), 0);
    EXPECT_EQ(status, powerOff ? kQkStatusPowerOffOk : kQkStatusStopped);
    QkEventSignal(d_->modeSwitchEvent);
    while (!returned.load()) QkTimeSleep(1000);  // a platform wait: the power-on's waits run
    fm.join();
    EXPECT_EQ(result.load(), 0);
    ASSERT_EQ(QkStatusFileRead(&status), 0);
    EXPECT_EQ(status, powerOff ? kQkStatusPowerOnOk : kQkStatusStopped);
    EXPECT_EQ(QkAgpsWordLoad(d_->modeRequest) & kQkModeRequestStandby, 0u);
    EXPECT_EQ(QkAgpsWordLoad(d_->fmState) & (kQkFmStateStandby | kQkFmStatePowerOffStandby), 0u);
    EXPECT_EQ(d_->coarseTimeTrackingCount, 0u);
    if (powerOff) {
      EXPECT_NE(d_->calibrationSnapshot.ticks, 0u);  // the time is re-armed
    }
  }
}

TEST_F(ModeControlTest, AStaleOrShortPaddedVerificationJobRearms) {
  LogCapture log;
  QkAgpsVerifyStateSet(d_, kQkVerifyDue);
  EXPECT_EQ(HandleVerifyConditions(d_, &d_->verifyJob.job, nullptr, 0), 0);
  EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyArmed);

  QkAgpsVerifyStateSet(d_, kQkVerifyQueued);
  static u8 pad[4096];
  EXPECT_EQ(HandleVerifyConditions(d_, &d_->verifyJob.job, pad, sizeof pad), EQkNoMemory);
  EXPECT_EQ(log.Count("awi,4096"), 1u);
  EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyArmed);
  EXPECT_EQ(HandleVerifyConditions(nullptr, &d_->verifyJob.job, pad, sizeof pad),
            EQkInvalidArgument);
}

TEST_F(ModeControlTest, TheVerificationArmsThenRunsSixtyOneSecondsLater) {
  d_->verifyAidingActive = 1;
  QkAgpsVerifyStateSet(d_, kQkVerifyIdle);
  EXPECT_EQ(VerifiyConditionsSMCond(nullptr, d_, 0, 0), 0);
  EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyArmed);
  QkTimeSleep(60000000);
  EXPECT_EQ(VerifiyConditionsSMCond(nullptr, d_, 0, 0), 0);
  QkTimeSleep(1000000);
  EXPECT_EQ(VerifiyConditionsSMCond(nullptr, d_, 0, 0), 1);
  EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyDue);
  // A verification whose job was not queued goes back to armed.
  EXPECT_EQ(VerifyConditionsTerminate(nullptr, d_, -3), -3);
  EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyArmed);
  d_->verifyAidingActive = 0;
  EXPECT_EQ(VerifiyConditionsSMCond(nullptr, d_, 0, 0), 0);
}

}  // namespace
}  // namespace modetest
