// The mode choice of the top-level machine from what the engine knows (time class, error of the
// reference position, satellites with a usable ephemeris), run through the real table from its
// tracking row; the start-mode choice; and the pass around a mode that ends with a mode
// switch: a command's requests are applied at the next pass and echoed once.
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/time.h"
#include "engine/messages.h"
#include "engine/mode_control.h"
#include "mode_control_fixture.h"
#include "support/log_capture.h"

namespace modetest {
namespace {

constexpr s16 kTrackingRow = 6;

class ModeChoiceTest : public ModeControlTest {
 protected:
  // A drift calibration of today: the aided cold start may run.
  void KnownDrift() {
    d_->driftValid = 1;
    d_->tcxoCalExpPeriod = 86400 * 60;
    d_->lastCalibrationTime = t0_;
  }
};

TEST_F(ModeChoiceTest, TheFirstModeWhoseLimitsHoldIsEntered) {
  KnownDrift();
  const struct {
    u32 timeClass;
    u32 error;
    u8 valid;
    u8 validForAiding;
    u32 coarseTrackings;
    EMode expected;
  } cases[] = {
      {0, 400, 3, 3, 0, kTracking},        // everything known: tracking
      {0, 500, 3, 3, 0, kTracking},        // the error limit itself
      {0, 501, 3, 3, 0, kHotStart},        // just beyond: hot start still holds
      {0, 400, 2, 3, 0, kHotStart},        // 2 satellites: hot start within its own limits
      {1, 125000, 2, 3, 0, kHotStart},     // the hot-start limits themselves
      {0, 400, 2, 2, 0, kAutonomous},      // 2 for aiding: no hot start; too few to aid
      {2, 400, 3, 3, 0, kAutonomous},      // class 2 with 3 to aid: neither
      {2, 400, 6, 6, 0, kAided},           // 6 to aid without terrain heights: aided cold start
      {2, 400, 6, 6, 3, kAutonomous},      // three coarse-time trackings in a row: unaided
      {4, 400, 6, 6, 0, kAutonomous},      // no time: unaided
      {1, 125001, 6, 6, 0, kAutonomous},   // too far for any aiding
  };
  for (const auto& c : cases) {
    Recorder() = TRecorder{};
    d_->timeAccuracyClass = c.timeClass;
    d_->refLocationError = c.error;
    d_->validEphemerisCount = c.valid;
    d_->validEphemerisForAidingCount = c.validForAiding;
    d_->coarseTimeTrackingCount = c.coarseTrackings;
    EXPECT_EQ(QkStateMachineRun(&AutomaticModeSM, d_, kTrackingRow), EQkExitMode);
    EXPECT_EQ(Recorder().order, std::string(1, "THSAU"[c.expected]))
        << c.timeClass << " " << c.error << " " << int(c.valid) << " " << int(c.validForAiding);
  }
}

TEST_F(ModeChoiceTest, AidedStartChoosesTheSatellitesItNeedsAndTheDrift) {
  KnownDrift();
  d_->timeAccuracyClass = 2;
  d_->refLocationError = 1000;
  const struct {
    bool heights;
    u8 n;
    u8 minSats;  // 0: the unaided start
  } cases[] = {{false, 6, 6}, {false, 5, 4}, {false, 4, 4}, {false, 3, 0},
               {true, 5, 5},  {true, 4, 4},  {true, 3, 0}};
  for (const auto& c : cases) {
    d_->minSatsForSuccess = 0;
    d_->validEphemerisForAidingCount = c.n;
    if (c.heights) {
      QkAgpsWordOr(d_->fmState, kQkFmStateHiMapEnabled);
    } else {
      QkAgpsWordClear(d_->fmState, kQkFmStateHiMapEnabled);
    }
    EXPECT_EQ(UnifiedHotStartCond(nullptr, d_, 0, 0), c.minSats != 0 ? 1 : 0) << int(c.n);
    EXPECT_EQ(d_->minSatsForSuccess, c.minSats) << int(c.n);
  }
  // An invalid drift cancels the aided start.
  d_->validEphemerisForAidingCount = 6;
  d_->driftValid = 0;
  EXPECT_EQ(UnifiedHotStartCond(nullptr, d_, 0, 0), 0);
  // A mode switch or a raised abort byte holds every condition.
  d_->driftValid = 1;
  EXPECT_EQ(UnifiedHotStartCond(nullptr, d_, 0, EQkExitMode), 0);
  QkAgpsAbortSet(d_, 1);
  EXPECT_EQ(UnifiedHotStartCond(nullptr, d_, 0, 0), 0);
  EXPECT_EQ(AutonomousCond(nullptr, d_, 0, 0), 0);
}

TEST_F(ModeChoiceTest, TheColdStartFallsBackFromAidedToVerificationAndRetriesUnaided) {
  KnownDrift();
  d_->timeAccuracyClass = 2;
  d_->refLocationError = 1000;
  const struct {
    u8 forAiding;  // 6: the aided start holds; 2: it does not
    int aided;
    int autonomous;
    const char* order;
    int result;
  } cases[] = {
      {6, 0, 0, "A", 0},                // the aided start found the position
      {6, -3, 0, "A", -3},              // it failed: verification (off here), then the end
      {6, EQkExitMode, 0, "A", EQkExitMode},
      {2, 0, 0, "U", 0},
      {2, -3, -3, "UU", EQkExitMode},   // the unaided start runs again until it ends
      {2, 0, EQkExitMode, "U", EQkExitMode},
  };
  for (const auto& c : cases) {
    Recorder() = TRecorder{};
    Recorder().result[kAided] = c.aided;
    Recorder().result[kAutonomous] = c.autonomous;
    d_->validEphemerisForAidingCount = c.forAiding;
    EXPECT_EQ(QkStateMachineRun(&ColdStart, d_, 0), c.result) << c.order;
    EXPECT_EQ(Recorder().order, c.order);
  }
}

TEST_F(ModeChoiceTest, StartModeFollowsTimeErrorAndEphemeris) {
  const struct {
    u32 timeClass;
    u32 error;
    u8 valid;
    u32 mode;
  } cases[] = {
      {2, 300000, 0, 2}, {2, 499999, 0, 2}, {2, 300000, 1, 3}, {2, 299999, 3, 1},
      {2, 299999, 2, 3}, {2, 500000, 3, 3}, {3, 1000, 5, 3},   {0, 0, 0, 2},
  };
  for (const auto& c : cases) {
    d_->timeAccuracyClass = c.timeClass;
    d_->refLocationError = c.error;
    d_->validEphemerisCount = c.valid;
    EXPECT_EQ(FmChooseStartMode(d_), c.mode)
        << c.timeClass << " " << c.error << " " << int(c.valid);
  }
}

TEST_F(ModeChoiceTest, AnInitialPositionThreeHoursOldIsThreeHundredKilometresOff) {
  // 100 km/h for 3 h: 300 km, the last error that is still an estimate.
  d_->maxSpeed = 100;
  d_->initialPositionSource = kQkPositionSourceLast;
  TQkAgpsTime now{};
  ASSERT_GE(QkFmGetHardwareTime(d_, &now), 0);
  d_->lastPosition.timestamp = now;
  QkTimeAddSec(&d_->lastPosition.timestamp, -3 * 3600);
  d_->validEphemerisForAidingCount = 0;
  EXPECT_GE(CheckRefLocation(d_), 0);
  EXPECT_NEAR(static_cast<double>(d_->refLocationError), 300000.0, 30.0);
  // No satellite to aid: a position was asked for and the initial position is no source now.
  EXPECT_EQ(d_->initialPositionSource, kQkPositionSourceNone);
  // One more minute: beyond 300 km the error is unknown.
  d_->initialPositionSource = kQkPositionSourceLast;
  QkTimeAddSec(&d_->lastPosition.timestamp, -60);
  Engine().ClearSent();
  EXPECT_GE(CheckRefLocation(d_), 0);
  EXPECT_EQ(d_->refLocationError, kQkRefLocationErrorNone);
  EXPECT_EQ(d_->initialPositionSource, kQkPositionSourceNone);
  EXPECT_FALSE(Engine().Sent(EQkMsgPosition | 0x8000).empty());
}

TEST_F(ModeChoiceTest, ANetworkPositionNeverGetsBetterThanItsOwnError) {
  // A position message without accuracy counts 500 m; ageing at 100 km/h only adds to it.
  d_->maxSpeed = 100;
  d_->validEphemerisForAidingCount = 6;
  d_->initialPositionSource = kQkPositionSourceNetwork;
  TQkAgpsTime now{};
  ASSERT_GE(QkFmGetHardwareTime(d_, &now), 0);
  d_->lastPosition.timestamp = now;
  QkTimeAddSec(&d_->lastPosition.timestamp, -10);
  d_->networkLocation = 1;
  EXPECT_GE(CheckRefLocation(d_), 0);
  EXPECT_EQ(d_->refLocationError, 500u);
  EXPECT_GE(CheckRefLocation(d_), 0);  // the next pass: no flag, the age counts on top
  EXPECT_NEAR(static_cast<double>(d_->refLocationError), 500.0 + 100.0 / 3.6 * 10.0, 2.0);
}

TEST_F(ModeChoiceTest, ARestartTakesTheTimeTheRtcKeptOnlyWithACalibratedOscillator) {
  // The daemon's first pass after a restart: the saved clock bias set the engine clock as a
  // first setting (3 s); the time stored by the earlier run is some seconds old.
  const struct {
    const char* name;
    bool calibrated;
    s32 storedAgoSec;  // 0: no stored time
    u16 resolutionMs;
    u8 firstPass;
    u32 timeClass;
  } cases[] = {
      {"exact RTC", true, 30, 0, 1, 1},
      {"8-ms RTC", true, 30, 8, 1, 2},
      {"day-old time", true, 86400, 0, 1, 2},  // 26 ms of RTC rate on top
      {"no calibration", false, 30, 0, 1, 4},
      {"RTC went back", true, -30, 0, 1, 4},
      {"nothing stored", true, 0, 0, 1, 4},
      {"later pass", true, 30, 0, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d_->driftValid = c.calibrated ? 1 : 0;
    d_->driftOutOfDate = c.calibrated ? 0 : 1;
    d_->config.rtcPpm = 20;
    d_->config.rtcResolution = c.resolutionMs;
    d_->initialUpdateDone = c.firstPass != 0 ? 0 : 1;
    TQkAgpsTime now{};
    QkTimeSystemGet(&now);
    TQkAgpsTime stored = now;
    QkTimeAddSec(&stored, -c.storedAgoSec);
    QkAgpsLastTimeStore(d_, c.storedAgoSec != 0 ? stored : TQkAgpsTime{});
    ASSERT_GE(UpdateCalibrationTime(d_, now, 3000), 0);
    d_->pendingTimeValid = 0;
    ASSERT_GE(InitCalibrationTime(d_), 0);
    CheckTimeAccuracy(d_);
    EXPECT_EQ(d_->timeAccuracyClass, c.timeClass);
  }
}

TEST_F(ModeChoiceTest, CommandRequestsApplyAfterAModeSwitchAndAreEchoedOnce) {
  d_->lastCommandCode = kQkCommandNone;
  // Pass 1: no knowledge, so the unaided start runs and ends with a mode switch.
  EXPECT_EQ(QkStateMachineRun(&AutomaticModeSM, d_, 0), EQkExitMode);
  EXPECT_EQ(Recorder().order, "U");
  EXPECT_TRUE(Engine().Sent(EQkMsgCommand).empty());

  // A cold-start command arrives between passes: its bits and its code.
  QkAgpsWordOr(d_->modeRequest, kQkModeRequestClearResults | kQkModeRequestTimeSyncState);
  d_->coldStart.timeSyncState = 7;
  d_->lastCommandCode = 2;
  Engine().ClearSent();
  EXPECT_EQ(QkStateMachineRun(&AutomaticModeSM, d_, 0), EQkExitMode);
  EXPECT_EQ(QkAgpsWordLoad(d_->modeRequest), 0u);
  EXPECT_EQ(d_->coldStart.timeSyncState, 0u);
  const auto echoes = Engine().Sent(EQkMsgCommand);
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].code, 2);
  EXPECT_EQ(d_->lastCommandCode, kQkCommandNone);

  // The pass after it echoes nothing.
  Engine().ClearSent();
  EXPECT_EQ(QkStateMachineRun(&AutomaticModeSM, d_, 0), EQkExitMode);
  EXPECT_TRUE(Engine().Sent(EQkMsgCommand).empty());
  EXPECT_EQ(Recorder().order, "UUU");
}

TEST_F(ModeChoiceTest, AModeThatEndsReturnsToTheChoiceAndAMissingModeEndsThePass) {
  // Tracking ends with 0: recovery, then the choice again, which finds the unaided start.
  Recorder().result[kTracking] = 0;
  d_->timeAccuracyClass = 0;
  d_->refLocationError = 100;
  d_->validEphemerisCount = 3;
  EXPECT_EQ(QkStateMachineRun(&AutomaticModeSM, d_, kTrackingRow), EQkExitMode);
  EXPECT_EQ(Recorder().order, "TU");

  // Without the tracking modes' table the unaided start still runs; without any table the pass
  // waits on "ModeSwitch" and ends as a mode switch, logging the missing mode.
  LogCapture log;
  QkApiGpsSetColdStartModes(nullptr);
  Recorder() = TRecorder{};
  EXPECT_EQ(QkStateMachineRun(&AutomaticModeSM, d_, kTrackingRow + 2), EQkExitMode);
  EXPECT_EQ(Recorder().order, "");
  EXPECT_TRUE(log.Has("awM,AutonomousNew"));
}

}  // namespace
}  // namespace modetest
