// The time calibration against the simulated chip's own clock (its counter runs at the
// configured true oscillator error on a virtual time), the RTC bias, the exits of the modes
// and the GPS-time helpers.
#include <cmath>
#include <string>

#include "calibration_fixture.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "records/aiding_records.h"
#include "engine/calibration.h"
#include "hardware/hardware.h"
#include "hardware/hw_time.h"
#include "sim/driver/sim_driver.h"

namespace {

constexpr double kTcxoHz = 16368000.0;

// ---- the calibration point through the chip ----------------------------------------------

struct TChipCase {
  const char* name;
  double truePpm;    // the simulated oscillator's error
  double engineppm;  // the drift the engine schedules with
};

const TChipCase kChips[] = {
    {"NoError", 0.0, 0.0},
    {"FastKnown", 3.0, 3.0},
    {"SlowKnown", -1.5, -1.5},
    {"FastUnknown", 3.0, 0.0},
    {"SlowMisjudged", -1.5, 0.5},
};

double gShapePpm = 0.0;
void Shape(TSimDrvConfig* c) { c->truePpm = gShapePpm; }

class ChipTime : public CalibrationTest, public ::testing::WithParamInterface<TChipCase> {
 protected:
  void SetUp() override {
    gShapePpm = GetParam().truePpm;
    Create(Shape);
    ASSERT_EQ(Engine().StartCounter(), 0);
  }
  // The virtual instant (s) at which the chip's counter reads ticks.
  double TrueSeconds(u64 ticks) { return SimDrvTickToNs(Sim(), static_cast<double>(ticks)) * 1e-9; }
};

TEST_P(ChipTime, TenSecondsThroughTheCalibrationPoint) {
  const TChipCase& c = GetParam();
  const TQkAgpsTime t0 = Time(2300, 345600, 250000000);
  ASSERT_EQ(UpdateCalibrationTime(d_, t0, 20), 0);
  EXPECT_EQ(SpanMs(d_->timeUncertainty), 20u);
  const double calibratedAt = TrueSeconds(d_->calibrationPoint.ticks);
  SimDrvAdvance(Sim(), 10000000000LL);

  // Reading the counter through the point counts nominal ticks: exact for an oscillator
  // without error, 10 s x ppm x 1e-6 off otherwise.
  TQkHwTimePoint now{};
  ASSERT_EQ(QkHardwareTimeGet(d_->hardware, &d_->calibrationPoint, &now), 0);
  const double elapsed = TrueSeconds(now.ticks) - calibratedAt;
  EXPECT_NEAR(Diff(now.time, t0) - elapsed, elapsed * c.truePpm * 1e-6, 1e-6);

  // A snap start scheduled with the engine's drift: on time within 1 µs when the drift is the
  // oscillator's, else off by the time since the point x the drift error.
  const u8 period = 10;
  const double offset = 0.0, lead = 0.1;
  TQkHwTimePoint start{};
  u32 msToStart = 0;
  TQkSnapTiming timing{};
  ASSERT_EQ(QkHardwareTimeCalcSnapStart(d_->hardware, &d_->calibrationPoint, &period, &offset,
                                        static_cast<f32>(c.engineppm), &lead, &start, &msToStart,
                                        1, &timing),
            0);
  const double trueSince = TrueSeconds(start.ticks) - calibratedAt;
  const double engineSince = Diff(start.time, t0);
  const double expectedError = trueSince * (c.truePpm - c.engineppm) * 1e-6;
  EXPECT_NEAR(engineSince - trueSince, expectedError, 1e-6);
  EXPECT_GT(msToStart, 0u);
  EXPECT_LE(msToStart, 1100u);
}

INSTANTIATE_TEST_SUITE_P(Oscillators, ChipTime, ::testing::ValuesIn(kChips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationTest, AFailedCounterReadKeepsThePreviousPoint) {
  ASSERT_EQ(Engine().StartCounter(), 0);
  const TQkAgpsTime t0 = Time(2300, 1000);
  ASSERT_EQ(UpdateCalibrationTime(d_, t0, 5), 0);
  const TQkHwTimePoint before = d_->calibrationPoint;
  TSimDrvFaults faults{};
  faults.counterStuck = true;
  SimDrvFaultsSet(Sim(), &faults);
  EXPECT_EQ(UpdateCalibrationTime(d_, Time(2300, 2000), 900), kQkHwCounterFailure);
  EXPECT_EQ(u64{d_->calibrationPoint.ticks}, u64{before.ticks});
  EXPECT_EQ(Diff(d_->calibrationPoint.time, t0), 0.0);
  EXPECT_EQ(SpanMs(d_->timeUncertainty), 5u);
  // The engine time is still set when the snapshot cannot be read; the snapshot stays.
  d_->calibrationSnapshot = before;
  EXPECT_EQ(QkAgpsSetTime(d_, Time(2300, 3000), 40), kQkHwCounterFailure);
  EXPECT_EQ(u64{d_->calibrationSnapshot.ticks}, u64{before.ticks});
  EXPECT_EQ(UpdateCalibrationTime(nullptr, t0, 5), EQkInvalidArgument);
}

TEST_F(CalibrationTest, GivenPointsCarryTheirUncertaintyInMsOrUs) {
  TQkHwTimePoint p{123456789, Time(2300, 10, 5)};
  ASSERT_EQ(UpdateCalibrationTimeMS(d_, p, 1500), 0);
  EXPECT_EQ(u64{d_->calibrationPoint.ticks}, 123456789u);
  EXPECT_EQ(SpanMs(d_->timeUncertainty), 1500u);
  ASSERT_EQ(UpdateCalibrationTimeUS(d_, p, 2500), 0);
  EXPECT_EQ(d_->timeUncertainty.seconds, 0u);
  EXPECT_EQ(d_->timeUncertainty.nanoseconds, 2500000u);
  ASSERT_EQ(UpdateCalibrationTimeUS(d_, p, 3200000), 0);
  EXPECT_EQ(d_->timeUncertainty.seconds, 3u);
  EXPECT_EQ(d_->timeUncertainty.nanoseconds, 200000000u);
}

TEST_F(CalibrationTest, SettingTheTimeMovesTheEngineClockAndTheSnapshot) {
  ASSERT_EQ(Engine().StartCounter(), 0);
  const TQkAgpsTime t = Time(2310, 86400, 500000000);
  ASSERT_EQ(QkAgpsSetTime(d_, t, 40), 0);
  EXPECT_NEAR(EngineNow() - (2310 * 604800.0 + 86400.5), 0.0, 0.05);
  EXPECT_EQ(Diff(d_->calibrationSnapshot.time, t), 0.0);
  EXPECT_EQ(d_->calibrationSnapshotUncertainty, 40u);
  u32 counter[2] = {};
  ASSERT_EQ(QkHardwareTimeHwGet(d_->hardware, counter), 0);
  const u64 ticks = (u64{counter[1]} << 32) | counter[0];
  EXPECT_LE(u64{d_->calibrationSnapshot.ticks}, ticks);
  EXPECT_GT(u64{d_->calibrationSnapshot.ticks}, 0u);
}

TEST_F(CalibrationTest, AnAdoptedTimeIsAdvancedByItsMarkersAgeAndSynchronisesTheEngine) {
  ASSERT_EQ(Engine().StartCounter(), 0);
  struct {
    double accuracy;  // s, as it arrives
    u32 markerAge;    // s; 0: no marker
    u32 expectedMs;
  } cases[] = {{0.25, 0, 250},      {0.25, 5, 250}, {-1.0, 0, 0}, {std::nan(""), 3, 0}, {1e12, 0, 0x7FFFFFFF},
               // Below a millisecond: rounded up, never an exact time.
               {0.00051, 0, 1}, {0.00001, 0, 1}, {0.0015, 0, 2}};
  for (const auto& c : cases) {
    d_->timeSync = 0;
    d_->timeAccuracyClass = 4;
    TQkTimeMessage m{};
    m.time = Time(2305, 200000);
    m.accuracy = c.accuracy;
    if (c.markerAge != 0) {
      u32 now = 0;
      QkTimeGetMarker(&now);  // ms
      m.marker = now - c.markerAge * 1000u;
    }
    ASSERT_EQ(FmAdoptCalibrationTime(d_, &m), 0);
    const TQkAgpsTime expected = Plus(m.time, c.markerAge);
    // The marker counts milliseconds: the advance is the age to the millisecond.
    const double advance = Diff(d_->calibrationPoint.time, m.time);
    EXPECT_GE(advance, c.markerAge);
    EXPECT_LE(advance, c.markerAge + 0.002);
    EXPECT_EQ(Diff(d_->calibrationSnapshot.time, d_->calibrationPoint.time), 0.0);
    EXPECT_EQ(SpanMs(d_->timeUncertainty), c.expectedMs);
    EXPECT_EQ(d_->calibrationSnapshotUncertainty, c.expectedMs);
    EXPECT_EQ(d_->timeAccuracyClass, 2u);
    EXPECT_EQ(d_->timeSync, 1);
    EXPECT_NEAR(EngineNow() - (expected.week * 604800.0 + expected.seconds), 0.0, 1.1);
  }
  EXPECT_EQ(FmAdoptCalibrationTime(d_, nullptr), EQkInvalidArgument);
}

// ---- exits -------------------------------------------------------------------------------

TEST_F(CalibrationTest, ExitsLeaveTheirCalibration) {
  const TQkHwTimePoint snapshot{5000, Time(2300, 50)};
  const TQkHwTimePoint fix{9000, Time(2300, 90)};
  struct {
    const char* name;
    int (*exit)(TQkAgpsData*);
    int result;
    u8 abort;
    u64 pointTicks;
    u32 ms;
    u32 timeClass;
  } cases[] = {
      {"Tracking", nullptr, EQkFatal, 1, 9000, 1, 7},
      {"Hs", ExitToHs, 0, 1, 5000, 1, 7},
      {"HotStart", ExitToHotStart, 0, 1, 5000, 1, 7},
      {"UnifiedColdStart", ExitToUnifiedColdStart, 0, 1, 5000, 3000, 7},
      {"Autonomous", ExitToAutonomous, 0, 0, 1, 3000, 4},
  };
  for (const auto& c : cases) {
    QkAgpsAbortSet(d_, 0);
    d_->calibrationSnapshot = snapshot;
    d_->calibrationPoint = TQkHwTimePoint{1, Time(2300, 1)};
    d_->timeAccuracyClass = 7;
    const int rc = c.exit != nullptr ? c.exit(d_) : FmTrackingExit(d_, fix);
    EXPECT_EQ(rc, c.result) << c.name;
    EXPECT_EQ(QkAgpsAbortGet(d_), c.abort) << c.name;
    EXPECT_EQ(u64{d_->calibrationPoint.ticks}, c.pointTicks) << c.name;
    EXPECT_EQ(SpanMs(d_->timeUncertainty), c.ms) << c.name;
    EXPECT_EQ(d_->timeAccuracyClass, c.timeClass) << c.name;
  }
}

// ---- RTC bias and the clock of the last snap start ---------------------------------------

TEST_F(CalibrationTest, RtcBiasMovesByTheCounterDisagreement) {
  ASSERT_NE(d_->hardware, nullptr);
  d_->hardware->tcxoHz = static_cast<u32>(kTcxoHz);
  QkTimeRtcBiasSet(0.25);
  const TQkAgpsTime t0 = Time(2300, 604790, 0);
  const u64 k0 = 1000000000ull;
  ASSERT_EQ(UpdateRtcBias(d_, t0, k0), 0);  // the first pair: against the empty one
  double first = 0.0;
  QkTimeRtcBiasGet(&first);
  // 20 s later across the week's end; the counter ran 2 ppm fast: -40 µs.
  const TQkAgpsTime t1 = Time(2301, 10, 0);
  const u64 k1 = k0 + static_cast<u64>(std::llround(20.0 * kTcxoHz * (1 + 2e-6)));
  ASSERT_EQ(UpdateRtcBias(d_, t1, k1), 0);
  double second = 0.0;
  QkTimeRtcBiasGet(&second);
  EXPECT_NEAR(second - first, -40e-6, 1e-7);
  EXPECT_EQ(u64{d_->rtcReference.ticks}, k1);

  d_->hardware->tcxoHz = 0;  // no rate known: nothing moves
  EXPECT_EQ(UpdateRtcBias(d_, Time(2302, 0), k1 + 99999999), 0);
  double third = 0.0;
  QkTimeRtcBiasGet(&third);
  EXPECT_EQ(third, second);
  EXPECT_EQ(u64{d_->rtcReference.ticks}, k1);
}

TEST_F(CalibrationTest, TheClockFollowsTheLastSnapStartOnlyWhenFiveSecondsOff) {
  d_->hardware->tcxoHz = static_cast<u32>(kTcxoHz);
  d_->initialTimeSave = 1;
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  struct {
    double offset;  // s: the snap start's computation against the engine clock
    bool set;
  } cases[] = {{4.0, false}, {-4.0, false}, {30.0, true}, {-600.0, true}};
  for (const auto& c : cases) {
    QkTimeSystemGet(&now);
    d_->maintenanceRequest = 0;
    d_->deferredMaintenance = 0;
    QkAgpsLastTimeStore(d_, TQkAgpsTime{});
    // The computation lay 2 s after the point and 500 ms before the start.
    d_->calibrationPoint = TQkHwTimePoint{4000000000ull, Plus(now, c.offset - 1.5)};
    d_->snapRequest.snapStart.ticks = 4000000000ull + static_cast<u64>(2 * kTcxoHz);
    d_->snapRequest.timeToSnap = 500;
    const double before = EngineNow();
    ASSERT_EQ(FmUpdateRtcClock(d_), 0);
    const double moved = EngineNow() - before;
    if (c.set) {
      EXPECT_NEAR(moved, c.offset, 0.05);
      EXPECT_NEAR(Diff(QkAgpsLastTimeLoad(d_), now), c.offset, 0.05);
      EXPECT_EQ(d_->maintenanceRequest, 0x2u);
      EXPECT_EQ(d_->deferredMaintenance, 1);
    } else {
      EXPECT_NEAR(moved, 0.0, 0.05);
      EXPECT_EQ(QkAgpsLastTimeLoad(d_).week, 0);
      EXPECT_EQ(d_->maintenanceRequest, 0u);
    }
  }
}

// ---- GPS-time helpers --------------------------------------------------------------------

TEST(TimeHelpers, DeltaOnWeekZeroRetriesWithWeekOne) {
  struct {
    TQkAgpsTime time;
    s32 seconds;
    s32 ns;
    int result;
    TQkAgpsTime expected;
  } cases[] = {
      {{0, 0, 10, 0}, -20, 0, 0, {0, 0, 604790, 0}},  // before week 0: tried again at week 1
      {{0, 0, 10, 0}, 5, 500000000, 0, {0, 0, 15, 500000000}},
      {{2300, 0, 604799, 900000000}, 1, 0, 0, {2301, 0, 0, 900000000}},
  };
  for (const auto& c : cases) {
    TQkAgpsTime t = c.time;
    EXPECT_EQ(UpdateTimeSyncDeltaTime(&t, c.seconds, c.ns), c.result);
    EXPECT_EQ(t.week, c.expected.week);
    EXPECT_EQ(t.seconds, c.expected.seconds);
    EXPECT_EQ(t.nanoseconds, c.expected.nanoseconds);
  }
  EXPECT_EQ(UpdateTimeSyncDeltaTime(nullptr, 1, 0), EQkInvalidArgument);
}

TEST(TimeHelpers, WeekRolloverAgainstAReference) {
  struct {
    u32 seconds;
    u32 referenceSeconds;
    u16 referenceWeek;
    u16 week;
  } cases[] = {
      {604000, 100, 2301, 2300},  // the time lies before the reference's week began
      {1000, 100, 2301, 2301},    // exactly 900 s ahead: the same week
      {1001, 100, 2301, 2300},
      {50, 100, 2301, 2301},
      {604000, 100, 0, 0},        // no week before week 0
  };
  for (const auto& c : cases) {
    TQkAgpsTime t{7, 0, c.seconds, 123};
    const TQkAgpsTime reference{c.referenceWeek, 0, c.referenceSeconds, 0};
    ASSERT_EQ(AutonomousWeekUpdateRollover(&t, &reference), 0);
    EXPECT_EQ(t.week, c.week) << c.seconds;
    EXPECT_EQ(t.seconds, c.seconds);
  }
}

TEST_F(CalibrationTest, TheRtcIsValidWithALastTimeOfAWeek) {
  QkAgpsLastTimeStore(d_, TQkAgpsTime{});
  EXPECT_EQ(RTCIsValid(d_), 0);
  QkAgpsLastTimeStore(d_, Time(1, 0));
  EXPECT_EQ(RTCIsValid(d_), 1);
  EXPECT_EQ(RTCIsValid(nullptr), 0);
}

TEST_F(CalibrationTest, ClearingAidingEmptiesTheStoreAndMarksTheTypeUpdated) {
  void* data = nullptr;
  ASSERT_GE(AdmGetDataPtr(d_->adm, 0x1, &data), 0);
  auto* almanac = static_cast<TQkAlmanacData*>(data);
  almanac->slots[5].satellite = 5;
  almanac->slots[6].satellite = 6;
  almanac->valid = 1;
  d_->dataUpdated = 0;
  ASSERT_EQ(QkAgpsClearAssistanceData(d_, 0x1, 1u << 4), 0);  // satellite 5 only
  EXPECT_EQ(almanac->slots[5].satellite, 0);
  EXPECT_EQ(almanac->slots[6].satellite, 6);
  EXPECT_EQ(almanac->valid, 0);
  EXPECT_EQ(d_->dataUpdated & 0x1u, 0x1u);
  EXPECT_EQ(QkAgpsClearAssistanceData(nullptr, 0x1, 0), EQkInvalidArgument);
}

}  // namespace
