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
#include "common/history.h"
#include "common/state_machine.h"
#include "engine/hw_recovery.h"
#include "hardware/hardware.h"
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
    std::normal_distribution<double> rangeNoise(0.0, 3.0), dopplerNoise(0.0, 0.5);
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed, kPpm, false));
    TQkAgpsData* d = e.d;
    // The engine clock and its calibration run ahead of GPS time.
    TQkAgpsTime now{};
    QkTimeSystemGet(&now);
    QkTimeAdd(&now, c.ahead);
    QkTimeSystemSet(&now, 0);
    QkTimeAdd(&d->calibrationPoint.time, c.ahead);
    d->calibrationSnapshot = d->calibrationPoint;
    const double before = EngineMinusGps(e);

    // Eight snaps a second apart, time-tagged by the engine, measured from the sky.
    ASSERT_NE(d->measureHistory, nullptr);
    TQkRawResults raw{};
    TQkHwTimePoint point{};
    for (int k = 0; k < 8; ++k) {
      e.harness->Advance(1000);
      ASSERT_EQ(FmGetHardwareTime(d, &d->calibrationPoint, &point), 0);
      // Snaps start on the engine's millisecond grid: the counter value of the next whole ms.
      const u32 past = point.time.nanoseconds % 1000000u;
      const double ahead = (1000000u - past) * 1e-9;
      point.ticks += static_cast<u64>(std::llround(ahead * d->hardware->tcxoHz));
      point.time.nanoseconds += 1000000u - past;
      if (point.time.nanoseconds >= 1000000000u) {
        point.time.nanoseconds -= 1000000000u;
        ++point.time.seconds;
      }
      raw = TQkRawResults{};
      raw.time = point.time;
      raw.integrationMs = 512;
      for (int prn : e.harness->VisiblePrns(point.ticks)) {
        double code = 0, doppler = 0;
        if (raw.count >= 12 || !e.harness->SatAtTicks(point.ticks, prn, &code, &doppler)) continue;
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
      ASSERT_GE(raw.count, 5);
      ASSERT_EQ(QkHistoryPush(d->measureHistory, &raw, sizeof raw), 0);
    }
    d->modeSteps.bestResults = raw;
    d->modeSteps.bestResultsPoint = point;
    d->coldStart.syncTime = raw.time;
    d->coldStart.ownWeek = 1;
    // The first position: 190 m off, its bias measured a little wrong, the chip's drift.
    TQkFirstPositionState& fp = d->coldStart.firstPosition;
    fp.position = TQkEcef{e.receiver.x + 150.0, e.receiver.y - 80.0, e.receiver.z + 60.0};
    FirstPositionClockBias(before + c.biasError, &fp.clockBiasMs, &fp.clockBiasNs);
    fp.driftChange = kPpm;
    fp.errorEstimate = 45.0;  // the solver's estimate of the first position
    fp.elevationMaskInUse = 5;
    fp.altitudeMode = kQkAltitudeModeFree;
    d->driftEstimate = 0.0f;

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
    TQkHwTimePoint after{};
    ASSERT_EQ(FmGetHardwareTime(d, &d->calibrationPoint, &after), 0);
    TSkyTruth truth{};
    ASSERT_TRUE(e.harness->TruthAtTicks(after.ticks, &truth));
    clock.push_back(std::fabs(Seconds(after.time) - Seconds(truth.gpsTime)));
    EXPECT_LT(std::fabs(EngineMinusGps(e)), 1e-6) << "the engine clock";
    drift.push_back(std::fabs(d->driftEstimate - kPpm));
    // The chip takes the estimate off the tracking snaps that follow.
    EXPECT_EQ(d->snapRequest.tcxoDrift, d->driftEstimate);
  }
  EXPECT_LT(Percentile(clock, 0.9), 0.2e-6);  // s
  EXPECT_LT(Percentile(horizontal, 0.9), 30.0);
  EXPECT_LT(Percentile(drift, 0.9), 0.05);
}

}  // namespace
