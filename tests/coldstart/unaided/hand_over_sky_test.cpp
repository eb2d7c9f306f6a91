// The whole hand-over on the simulated receiver (virtual clock): an engine whose clock runs
// off GPS time by milliseconds holds a first position 190 m off, its clock bias measured a few
// microseconds wrong and its 0.8-ppm drift, and a history of eight snaps a second apart on the
// engine's millisecond grid, measured from the sky's truth at the chip's counter with code and
// Doppler noise; PositionSyncSM must leave the engine clock on the sky's GPS time, the fix on
// the receiver and the oscillator estimate on the chip's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../../trackmodes/track_engine.h"
#include "coldstart/first_position.h"
#include "coldstart/hand_over.h"
#include "coldstart/sky_download.h"
#include "common/history.h"
#include "common/state_machine.h"
#include "engine/hw_recovery.h"
#include "hardware/hardware.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"

namespace {

constexpr double kPpm = 0.8;
constexpr double kChipsPerMetre = 1.0 / 293.05225;

double Seconds(const TQkAgpsTime& t) { return t.week * 604800.0 + t.seconds + t.nanoseconds * 1e-9; }
double Seconds(const TSkyTime& t) { return t.week * 604800.0 + t.second + t.fraction; }

// Engine clock minus the sky's GPS time now.
double EngineMinusGps(trackengine::TrackEngine& e) {
  const u64 ticks = e.harness->TicksNow();
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  TSkyTruth truth{};
  if (!e.harness->TruthAtTicks(ticks, &truth)) return 1e9;
  return Seconds(now) - Seconds(truth.gpsTime);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

// Moves the engine clock and its calibration by s seconds.
void MoveEngineClock(TQkAgpsData* d, double s) {
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  QkTimeAdd(&now, s);
  QkTimeSystemSet(&now, 0);
  QkTimeAdd(&d->calibrationPoint.time, s);
  d->calibrationSnapshot = d->calibrationPoint;
}

// The counter point of the next whole millisecond of the engine clock: snaps start on that grid.
TQkHwTimePoint NextMillisecond(TQkAgpsData* d, TQkHwTimePoint point) {
  const u32 past = point.time.nanoseconds % 1000000u;
  const double ahead = (1000000u - past) * 1e-9;
  point.ticks += static_cast<u64>(std::llround(ahead * d->hardware->tcxoHz));
  QkTimeAdd(&point.time, ahead);
  return point;
}

// The snap results at the counter value ticks, time-tagged time by the engine, measured from
// the sky with code and Doppler noise.
TQkRawResults Measure(trackengine::TrackEngine& e, u64 ticks, const TQkAgpsTime& time,
                      std::mt19937& rng) {
  std::normal_distribution<double> rangeNoise(0.0, 3.0), dopplerNoise(0.0, 0.5);
  TQkRawResults raw{};
  raw.time = time;
  raw.integrationMs = 512;
  for (int prn : e.harness->VisiblePrns(ticks)) {
    double code = 0, doppler = 0;
    if (raw.count >= 12 || !e.harness->SatAtTicks(ticks, prn, &code, &doppler)) continue;
    TQkSatMeasurement& m = raw.measurements[raw.count++];
    m.svid = static_cast<s8>(prn);
    m.codePhase =
        static_cast<float>(std::fmod(code + rangeNoise(rng) * kChipsPerMetre + 1023.0, 1023.0));
    m.doppler = static_cast<float>(doppler + dopplerNoise(rng));
    m.snr = 15.0f;
    m.kind = 1;
    m.status = kQkMeasGood;
    m.integrationMs = 512;
  }
  return raw;
}

// The first position: 190 m off, its bias (the engine clock minus GPS time) measured, the
// chip's drift.
void StoreFirstPosition(trackengine::TrackEngine& e, double biasS) {
  TQkAgpsData* d = e.d;
  d->coldStart.ownWeek = 1;
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  fp.position = TQkEcef{e.receiver.x + 150.0, e.receiver.y - 80.0, e.receiver.z + 60.0};
  FirstPositionClockBias(biasS, &fp.clockBiasMs, &fp.clockBiasNs);
  fp.driftChange = kPpm;
  fp.errorEstimate = 45.0;  // the solver's estimate of the first position
  fp.elevationMaskInUse = 5;
  fp.altitudeMode = kQkAltitudeModeFree;
  d->driftEstimate = 0.0f;
}

// The engine's GPS time of the counter now through its calibration, minus the sky's.
double CalibrationMinusGps(trackengine::TrackEngine& e) {
  TQkHwTimePoint after{};
  if (FmGetHardwareTime(e.d, &e.d->calibrationPoint, &after) != 0) return 1e9;
  TSkyTruth truth{};
  if (!e.harness->TruthAtTicks(after.ticks, &truth)) return 1e9;
  return Seconds(after.time) - Seconds(truth.gpsTime);
}

TEST(HandOverSky, EngineClockFixAndDriftLandOnTheSky) {
  struct Case {
    double ahead;        // s, engine clock minus GPS time
    double biasError;    // s, first position's bias minus the truth
  };
  const Case cases[] = {{0.0123456789, 2e-6}, {-0.0076543210, -3e-6}, {0.000250123, 1e-6}};
  std::vector<double> clock, horizontal, drift;
  for (const Case& c : cases) for (int seed : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "ahead " << c.ahead << " seed " << seed);
    std::mt19937 rng(static_cast<unsigned>(seed));
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed, kPpm, false));
    TQkAgpsData* d = e.d;
    // The engine clock and its calibration run ahead of GPS time.
    MoveEngineClock(d, c.ahead);
    const double before = EngineMinusGps(e);

    // Eight snaps a second apart, time-tagged by the engine, measured from the sky.
    ASSERT_NE(d->measureHistory, nullptr);
    TQkRawResults raw{};
    TQkHwTimePoint point{};
    for (int k = 0; k < 8; ++k) {
      e.harness->Advance(1000);
      ASSERT_EQ(FmGetHardwareTime(d, &d->calibrationPoint, &point), 0);
      point = NextMillisecond(d, point);
      raw = Measure(e, point.ticks, point.time, rng);
      ASSERT_GE(raw.count, 5);
      ASSERT_EQ(QkHistoryPush(d->measureHistory, &raw, sizeof raw), 0);
    }
    d->modeSteps.bestResults = raw;
    d->modeSteps.bestResultsPoint = point;
    d->coldStart.syncTime = raw.time;
    // Its bias measured a little wrong.
    StoreFirstPosition(e, before + c.biasError);
    const TQkFirstPositionState& fp = d->coldStart.firstPosition;

    EXPECT_EQ(QkStateMachineRun(&PositionSyncSM, d, 0), 0);
    EXPECT_EQ(d->navResult.status, 0);
    EXPECT_EQ(fp.firstFixFailed, 0);
    // The published fix carries a real error estimate, at most the first position's.
    EXPECT_GT(d->navResult.errorEstimate, 0.0);
    EXPECT_LE(d->navResult.errorEstimate, 45.0);
    const double err[3] = {d->navResult.ecef[0] - e.receiver.x, d->navResult.ecef[1] - e.receiver.y,
                           d->navResult.ecef[2] - e.receiver.z};
    TQkLla lla{};
    Ecef2Lla(&e.receiver, &lla);
    const double sl = std::sin(lla.latitude), cl = std::cos(lla.latitude);
    const double so = std::sin(lla.longitude), co = std::cos(lla.longitude);
    const double north = -sl * co * err[0] - sl * so * err[1] + cl * err[2];
    const double east = -so * err[0] + co * err[1];
    horizontal.push_back(std::hypot(north, east));
    // The engine's GPS time of the counter now, through the new calibration.
    clock.push_back(std::fabs(CalibrationMinusGps(e)));
    EXPECT_LT(std::fabs(EngineMinusGps(e)), 1e-6) << "the engine clock";
    drift.push_back(std::fabs(d->driftEstimate - kPpm));
    // The chip takes the estimate off the tracking snaps that follow.
    EXPECT_EQ(d->snapRequest.tcxoDrift, d->driftEstimate);
  }
  EXPECT_LT(Percentile(clock, 0.9), 0.2e-6);  // s
  EXPECT_LT(Percentile(horizontal, 0.9), 30.0);
  EXPECT_LT(Percentile(drift, 0.9), 0.05);
}

// The history of one long time-sync snap: its entries are the snap start's time and counter
// value moved on by whole blocks, all tagged on the engine clock before the time sync. The
// time sync then moves the engine clock by whole milliseconds (or an hour) and the kept times
// with it, and a first position stored while that snap still runs is handed over at once,
// before any later snap enters the history: the hand-over ties its clock term to the newest
// entry through the snap start, which must have moved with the entries. Left on the old clock
// it put the engine clock off by the correction (4 ms), and tracking never took it out.
TEST(HandOverSky, FirstPositionStraightFromTheTimeSyncSnapKeepsTheClockOnTheSky) {
  struct Case {
    double ahead;       // s, engine clock minus GPS time before the time sync
    s32 seconds, ns;    // the time sync's correction
  };
  const Case cases[] = {{0.0000123, 0, 4000000}, {3600.0071234, -3600, -2000000}};
  constexpr double kBlockS = 1.024;
  constexpr int kBlocks = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ahead " << c.ahead << " correction " << c.seconds
                                    << " s " << c.ns << " ns");
    std::mt19937 rng(7);
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(7, kPpm, false));
    TQkAgpsData* d = e.d;
    MoveEngineClock(d, c.ahead);

    // The snap starts on the engine's millisecond grid; its blocks follow on the chip's clock.
    TQkHwTimePoint start{};
    e.harness->Advance(100);
    ASSERT_EQ(FmGetHardwareTime(d, &d->calibrationPoint, &start), 0);
    start = NextMillisecond(d, start);
    d->snapRequest.snapStart = start;
    ASSERT_NE(d->measureHistory, nullptr);
    TQkRawResults raw{};
    for (int k = 0; k < kBlocks; ++k) {
      e.harness->Advance(1024);
      TQkHwTimePoint block = start;
      QkHardwareTimeHwAdd(d->hardware, &block, k * kBlockS, 0.0);
      QkTimeAdd(&block.time, k * kBlockS);
      raw = Measure(e, block.ticks, block.time, rng);
      ASSERT_GE(raw.count, 5);
      ASSERT_EQ(QkHistoryPush(d->measureHistory, &raw, sizeof raw), 0);
      d->measureHistorySnapshot = start;
      d->modeSteps.bestResults = raw;
      d->modeSteps.bestResultsPoint = start;
    }

    // The time sync: the engine clock, its calibration and the kept times move by the
    // correction.
    MoveEngineClock(d, c.seconds + c.ns * 1e-9);
    ASSERT_EQ(MoveKeptTimesToCorrectedClock(d, c.seconds, c.ns), 0);
    const double after = EngineMinusGps(e);
    ASSERT_LT(std::fabs(after), 0.01);
    d->coldStart.syncTime = d->modeSteps.bestResults.time;
    StoreFirstPosition(e, after + 1e-6);

    EXPECT_EQ(QkStateMachineRun(&PositionSyncSM, d, 0), 0);
    EXPECT_EQ(d->navResult.status, 0);
    EXPECT_EQ(d->coldStart.firstPosition.firstFixFailed, 0);
    EXPECT_LT(std::fabs(EngineMinusGps(e)), 2e-6) << "the engine clock, s";
    EXPECT_LT(std::fabs(CalibrationMinusGps(e)), 2e-6) << "the calibration, s";
  }
}

}  // namespace
