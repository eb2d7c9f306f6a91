// The TCXO drift calibration: validity by age, the satellite-count window, the save, the jump
// that makes the measurement trace follow the drift, the drift uncertainty and the search
// spans derived from it.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "calibration_fixture.h"
#include "common/gps_constants.h"
#include "common/result_codes.h"
#include "engine/drift.h"
#include "records/raw_results.h"
#include "support/engine_context.h"

namespace {

constexpr u32 kMaxAge = 5443200;  // the default expiry period (s)

// ---- validity by age -------------------------------------------------------------------

struct TAgeCase {
  const char* name;
  s64 age;          // s: check time - drift time
  u8 valid;
  u8 outOfDate;
  u8 recalibrate;   // calibration running afterwards
  int checkResult;  // CheckDriftCalibrationCondition
};

const TAgeCase kAges[] = {
    {"Fresh", 3600, 1, 0, 0, EQkOk},
    {"ExactlyTwentyEightDays", 2419200, 1, 0, 0, EQkOk},
    {"OneSecondOlder", 2419201, 1, 0, 1, EQkOk},
    {"AtTheExpiry", kMaxAge, 1, 0, 1, EQkOk},
    {"PastTheExpiry", kMaxAge + 1, 0, 1, 0, EQkGeneralError},
    {"InTheFuture", -10, 0, 1, 0, EQkGeneralError},
};

class DriftAge : public CalibrationTest, public ::testing::WithParamInterface<TAgeCase> {
 protected:
  void Calibrated(const TQkAgpsTime& driftTime, u8 outOfDate) {
    d_->driftValid = 1;
    d_->driftOutOfDate = outOfDate;
    d_->driftCalibrationRunning = 0;
    d_->lastCalibrationTime = driftTime;
    d_->tcxoCalExpPeriod = kMaxAge;
  }
};

TEST_P(DriftAge, ValidityAtANewTime) {
  const TAgeCase& c = GetParam();
  const TQkAgpsTime now = Time(2300, 302400);
  Calibrated(Plus(now, -static_cast<double>(c.age)), 1);  // an accepted drift clears it
  u8 valid = 7;
  ASSERT_EQ(DriftValid(d_, &valid, now), EQkOk);
  EXPECT_EQ(valid, c.valid);
  EXPECT_EQ(d_->driftOutOfDate, c.outOfDate);
  EXPECT_EQ(d_->driftCalibrationRunning, c.recalibrate);
}

TEST_P(DriftAge, CheckAtStartAgainstTheEngineClock) {
  const TAgeCase& c = GetParam();
  TQkAgpsTime now{};
  ASSERT_EQ(QkTimeSystemGet(&now), 0);
  Calibrated(Plus(now, -static_cast<double>(c.age)), 0);
  d_->timeAccuracyClass = 1;
  EXPECT_EQ(CheckDriftCalibrationCondition(d_), c.checkResult);
  EXPECT_EQ(d_->driftOutOfDate, c.outOfDate);
  EXPECT_EQ(d_->driftCalibrationRunning, c.recalibrate);
  // An unusable drift sends the engine to the unaided start (time class 4, 3000 ms).
  EXPECT_EQ(d_->timeAccuracyClass, c.outOfDate != 0 ? 4u : 1u);
  EXPECT_LT(std::fabs(Diff(d_->lastHardwareTime, now)), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Ages, DriftAge, ::testing::ValuesIn(kAges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationTest, AStartWithoutADriftFileStartsUnaided) {
  d_->driftValid = 0;
  d_->timeAccuracyClass = 1;
  EXPECT_EQ(CheckDriftCalibrationCondition(d_), EQkOk);
  EXPECT_EQ(d_->driftOutOfDate, 1);
  EXPECT_EQ(d_->timeAccuracyClass, 4u);
  EXPECT_EQ(SpanMs(d_->timeUncertainty), 3000u);
  EXPECT_EQ(QkAgpsAbortGet(d_), 0);
}

// The byte is process-wide, so the check runs in a fresh process of its own.
TEST(DriftFirstRun, OnlyTheProcessesFirstCheckWithoutCalibrationAsksForTheResets) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EngineContext engine;
        TQkAgpsData* d = engine.Data();
        d->driftValid = 0;
        d->modeRequest = 0;
        u8 valid = 1;
        DriftValid(d, &valid, TQkAgpsTime{2300, 0, 0, 0});
        const bool first = d->modeRequest == 0x400010u && valid == 0;
        d->modeRequest = 0;
        DriftValid(d, &valid, TQkAgpsTime{2300, 0, 0, 0});
        const bool second = d->modeRequest == 0 && valid == 0;
        std::exit(first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CalibrationTest, DriftChecksRefuseNullArguments) {
  u8 valid = 1;
  EXPECT_EQ(DriftValid(nullptr, &valid, TQkAgpsTime{}), EQkInvalidArgument);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(DriftValid(d_, nullptr, TQkAgpsTime{}), EQkInvalidArgument);
  EXPECT_EQ(CheckDriftCalibrationCondition(nullptr), EQkInvalidArgument);
  EXPECT_EQ(FmDriftCalibration(nullptr, nullptr), EQkInvalidArgument);
  double limit = 0;
  EXPECT_EQ(QkApiGpsDriftErrLimitGet(nullptr, &limit, TQkAgpsTime{}), EQkInvalidArgument);
  EXPECT_EQ(QkApiGpsDriftErrLimitGet(d_, nullptr, TQkAgpsTime{}), EQkInvalidArgument);
  EXPECT_EQ(AdjustRawResultsMeasurements(nullptr, 1.0f), EQkInvalidArgument);
}

// ---- the window and the save ---------------------------------------------------------

TEST_F(CalibrationTest, TheWindowSumHoldsOnlyTheCountsInTheRing) {
  d_->driftUpdateMaxSnaps = 5;
  FmDriftUpdateAndSaveResetSatCount(d_);
  const u32 sums[] = {6, 13, 21, 30, 40, 45};  // 6..10, then 11 replaces the 6
  for (u32 i = 0; i < 6; ++i) {
    d_->navResult.satellitesUsed = static_cast<u16>(6 + i);
    ASSERT_EQ(DriftValidate(d_), EQkOk);
    EXPECT_EQ(d_->driftWindowSum, sums[i]) << "entry " << i + 1;
    EXPECT_EQ(d_->driftWindowFull, i >= 4 ? 1 : 0) << "entry " << i + 1;
  }
  // A shorter window afterwards still sums only what it holds: slots 0..2 (11, 7, 8).
  d_->driftUpdateMaxSnaps = 3;
  d_->navResult.satellitesUsed = 9;
  DriftValidate(d_);  // entry 7 lands in slot 6 % 3 = 0
  EXPECT_EQ(d_->driftWindowSum, 9u + 7u + 8u);
}

class DriftSaveTest : public CalibrationTest {
 protected:
  void SetUp() override {
    CalibrationTest::SetUp();
    d_->driftValid = 1;
    d_->driftOutOfDate = 1;
    d_->driftCalibrationRunning = 0;
    d_->driftAtLastSave = 0.0f;
    LeftOver(0.4f);
    d_->driftOffset = 0.25f;
    d_->initialDrift = 0.001f;
    d_->snapRequest.tcxoDrift = 0.5f;  // the chip took 0.5 ppm off: the fixes measure the rest
    d_->snapRequest.driftOffset = 0.0f;
    d_->driftUpdateMinSatsInUse = 400;
    d_->snapRequest.snapStart.time = Time(2301, 7200, 5);
    d_->navResult.satellitesUsed = 8;
    d_->maintenanceRequest = 0;
    Engine().ClearSent();
  }
  // The drift (ppm) the latest fix leaves over the chip's, as the navigation hands it over.
  void LeftOver(float ppm) {
    d_->newDrift = ppm;
    d_->driftEstimate = ppm;
    d_->navResult.clockDrift = ppm * 1e-6 * kQkSpeedOfLight;
  }
  size_t Saves() {
    size_t n = 0;
    for (const auto& m : Engine().Sent(EQkMsgStatus)) n += m.text.rfind("DriftSave", 0) == 0;
    return n;
  }
};

TEST_F(DriftSaveTest, FourHundredSummedSatellitesSaveTheDriftOnce) {
  u8 exitFlag = 1;
  // 50 fixes of 8 satellites fill the sum; the step after them saves.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(FmDriftCalibration(d_, &exitFlag), EQkOk);
  EXPECT_EQ(d_->driftWindowSum, 400u);
  EXPECT_EQ(Saves(), 0u);
  ASSERT_EQ(FmDriftCalibration(d_, &exitFlag), EQkOk);
  EXPECT_EQ(Saves(), 1u);
  // The oscillator's drift (the chip's 0.5 and the 0.4 left over it) is what the "drift"
  // file holds: the configured drift plus the offset.
  EXPECT_FLOAT_EQ(d_->initialDrift, 0.9f);
  EXPECT_FLOAT_EQ(d_->savedDrift, 0.9f + 0.25f);
  EXPECT_FLOAT_EQ(d_->driftAtLastSave, 0.4f);
  EXPECT_EQ(d_->maintenanceRequest & 0x4u, 0x4u);
  EXPECT_EQ(d_->driftOutOfDate, 0);
  EXPECT_EQ(d_->driftValid, 1);
  EXPECT_EQ(d_->driftSaveMark, 1u);
  EXPECT_EQ(d_->driftCalibrationRunning, 0);
  EXPECT_EQ(Diff(d_->lastCalibrationTime, Time(2301, 7200, 5)), 0.0);
  EXPECT_EQ(exitFlag, 1);  // 0.4 ppm is below the 1-ppm jump limit

  // The saved drift now matches the navigation's: further fixes start no calibration.
  for (int i = 0; i < 60; ++i) FmDriftCalibration(d_, &exitFlag);
  EXPECT_EQ(Saves(), 1u);
  EXPECT_EQ(d_->driftCalibrationRunning, 0);
}

// A start that measured the whole drift with the chip at none (the hot start) leaves it in the
// drift estimate, and the chip then takes it off: what the fixes leave over is their clock drift
// alone. Taking the estimate as left over saved twice the oscillator's drift (1.6 for 0.8 ppm).
TEST_F(DriftSaveTest, AWholeDriftLeftInTheEstimateIsNotTakenOffTwice) {
  d_->snapRequest.tcxoDrift = 0.8f;
  d_->driftOffset = 0.0f;
  d_->driftEstimate = 0.7997f;
  d_->newDrift = 0.7997f;
  d_->navResult.clockDrift = 0.0002e-6 * kQkSpeedOfLight;
  u8 exitFlag = 1;
  for (int i = 0; i < 51; ++i) ASSERT_EQ(FmDriftCalibration(d_, &exitFlag), EQkOk);
  ASSERT_EQ(Saves(), 1u);
  EXPECT_NEAR(d_->savedDrift, 0.8002, 3.1e-4);  // within half an NCO step of the chip's 0.8
  EXPECT_NEAR(d_->driftAtLastSave, 0.0002, 1e-6);
}

TEST_F(DriftSaveTest, ACalibrationStartsOnlyWhenTheDriftMovedPastFiftyHertz) {
  // 50 Hz at L1 are 0.031738 ppm. The oscillator's drift is the chip's 0.5 ppm and what the
  // fixes leave over (newDrift); the saved one is the configured drift.
  struct {
    float newDrift;
    float saved;
    u8 running;
  } cases[] = {
      {0.031f, 0.531f, 0},   // moved 0.031 ppm since the save, the saved drift right
      {0.0325f, 0.5325f, 1},  // moved past 50 Hz since the save
      {-0.0325f, 0.4675f, 1},
      {0.0f, 0.5f, 0},        // the fixes leave nothing over and the saved drift is right
      {0.0f, 0.4675f, 1},     // ... but the saved one is 50 Hz off (a chip set from a fix)
      {0.0f, 0.5325f, 1},
  };
  for (const auto& c : cases) {
    d_->driftOutOfDate = 0;
    d_->driftCalibrationRunning = 0;
    LeftOver(c.newDrift);
    d_->initialDrift = c.saved;
    EXPECT_EQ(FmDriftCalibration(d_, nullptr), EQkOk);
    EXPECT_EQ(d_->driftCalibrationRunning, c.running) << c.newDrift << " saved " << c.saved;
  }
}

TEST_F(CalibrationTest, TheTraceFollowsTheDriftOnlyAboveTheJumpLimit) {
  struct {
    float atLastSave;
    int result;
  } cases[] = {{0.9f, EQkOk}, {1.0f, EQkOk}, {-1.1f, EQkFatal}, {1.1f, EQkFatal}};
  d_->driftUpdateMinDiffForExitToHs = 1.0f;
  for (const auto& c : cases) {
    for (auto& slot : d_->measurementTrace) slot = TQkMeasTraceSlot{};
    d_->measurementTrace[4].measurement.svid = 5;
    d_->measurementTrace[4].measurement.doppler = 1000.0f;
    d_->measurementTrace[9].measurement.doppler = 77.0f;  // empty slot
    d_->driftAtLastSave = c.atLastSave;
    d_->newDrift = 0.5f;
    u8 exitFlag = 1;
    EXPECT_EQ(DriftCheckForExitToHotStart(d_, &exitFlag), c.result) << c.atLastSave;
    const bool jumped = c.result == EQkFatal;
    // 0.5 ppm of L1 is 787.71 Hz.
    EXPECT_NEAR(d_->measurementTrace[4].measurement.doppler, jumped ? 1000.0 - 787.71 : 1000.0,
                0.01);
    EXPECT_EQ(d_->measurementTrace[9].measurement.doppler, 77.0f);
    EXPECT_EQ(exitFlag, jumped ? 0 : 1);
  }
}

// ---- uncertainty and spans -------------------------------------------------------------

struct TLimitCase {
  const char* name;
  u8 exists;
  u8 outOfDate;
  u16 driftWeek;     // 0: no drift time
  double age;        // s, time - drift time
  double expected;   // ppm, with ageing 2.0, production 2.0, temperature 0.3
};

const TLimitCase kLimits[] = {
    {"NoCalibration", 0, 0, 2300, 0, 4.3},
    {"OutOfDateWithoutTime", 1, 1, 0, 0, 4.3},
    {"SameSecond", 1, 0, 2300, 0, 0.0},
    {"HalfAYear", 1, 0, 2300, 15724800, 1.0},
    {"OneAgeingPeriod", 1, 0, 2300, 31449600, 2.0},
    {"InTheFuture", 1, 0, 2300, -60, 2.0},
};

class DriftLimit : public CalibrationTest, public ::testing::WithParamInterface<TLimitCase> {};

TEST_P(DriftLimit, AtATime) {
  const TLimitCase& c = GetParam();
  d_->tcxoAgeingErr = 2.0f;
  d_->tcxoProductionErr = 2.0f;
  d_->tcxoTemperatureErr = 0.3f;
  d_->driftValid = c.exists;
  d_->driftOutOfDate = c.outOfDate;
  d_->lastCalibrationTime = c.driftWeek == 0 ? TQkAgpsTime{} : Time(c.driftWeek, 1000);
  const TQkAgpsTime at = Plus(Time(2300, 1000), c.age);
  double limit = -1.0;
  ASSERT_EQ(QkApiGpsDriftErrLimitGet(d_, &limit, at), EQkOk);
  EXPECT_NEAR(limit, c.expected, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Ages, DriftLimit, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationTest, UnaidedSearchUncertaintyWithoutTimeOrCalibration) {
  d_->tcxoAgeingErr = 2.0f;
  d_->tcxoProductionErr = 2.0f;
  d_->tcxoTemperatureErr = 0.3f;
  double limit = 0.0;
  d_->driftValid = 0;
  ASSERT_EQ(AutonomousErrDriftLimitGet(d_, &limit), EQkOk);
  EXPECT_NEAR(limit, 4.3, 1e-6);
  // A calibration, but neither a synchronised time nor a valid RTC: the ageing term alone.
  d_->driftValid = 1;
  d_->timeSync = 0;
  QkAgpsLastTimeStore(d_, TQkAgpsTime{});
  ASSERT_EQ(AutonomousErrDriftLimitGet(d_, &limit), EQkOk);
  EXPECT_NEAR(limit, 2.0, 1e-6);
  // Synchronised: at the calibration point's time, a quarter period after the drift time.
  d_->timeSync = 1;
  d_->driftOutOfDate = 0;
  d_->lastCalibrationTime = Time(2300, 0);
  d_->calibrationPoint.time = Plus(Time(2300, 0), 31449600 / 4.0);
  ASSERT_EQ(AutonomousErrDriftLimitGet(d_, &limit), EQkOk);
  EXPECT_NEAR(limit, 0.5, 1e-6);
}

TEST(DriftSpan, BinsForALimit) {
  struct {
    double limit;
    int span;
  } cases[] = {
      {2.0, 19}, {0.0, 13}, {0.6, 13}, {0.7, 15}, {4.3, 25}, {38.0, 127},
      {-3.0, 13},  // no negative uncertainty: as 0
      {1e12, 127}, {std::numeric_limits<double>::infinity(), 127},
      {std::numeric_limits<double>::quiet_NaN(), 127},
  };
  for (const auto& c : cases) EXPECT_EQ(DriftErrorLimitToDopplerSpan(c.limit), c.span) << c.limit;
}

TEST(DriftRawResults, TheCorrectionReachesOnlyTheMeasurementsInUse) {
  TQkRawResults raw{};
  for (auto& m : raw.measurements) m.doppler = 100.0f;
  raw.count = 2;
  ASSERT_EQ(AdjustRawResultsMeasurements(&raw, 1.0f), EQkOk);  // 1 x 8.1 - 0.9 = 7.2 Hz
  EXPECT_FLOAT_EQ(raw.measurements[0].doppler, 92.8f);
  EXPECT_FLOAT_EQ(raw.measurements[1].doppler, 92.8f);
  EXPECT_FLOAT_EQ(raw.measurements[2].doppler, 100.0f);
  raw.count = 500;  // a corrupt count stops at the 33 entries
  ASSERT_EQ(AdjustRawResultsMeasurements(&raw, 0.0f), EQkOk);  // -0.9 Hz
  EXPECT_FLOAT_EQ(raw.measurements[32].doppler, 100.9f);
}

TEST_F(CalibrationTest, DopplerLimitByRequestedLength) {
  struct {
    u16 length;
    u8 saved;
    u8 outOfDate;
    u32 span;
  } cases[] = {{64, 0, 0, 9}, {64, 1, 0, 9}, {128, 0, 0, 9}, {128, 1, 0, 0},
               {256, 0, 0, 0}, {64, 0, 1, 0}, {128, 0, 1, 0}};
  for (const auto& c : cases) {
    d_->snapRequest.requestedLength = c.length;
    d_->savedAidingMarker = c.saved;
    d_->driftOutOfDate = c.outOfDate;
    u32 span = 77;
    ASSERT_EQ(QkApiGpsGetDopplerLimit(d_, &span), EQkOk);
    EXPECT_EQ(span, c.span) << c.length << " " << int(c.saved) << " " << int(c.outOfDate);
  }
}

}  // namespace
