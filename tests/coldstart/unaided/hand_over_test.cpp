// The hand-over's physics: the drift change against the L1 carrier and the code's chip
// length (a clock running fast by d ppm sees every Doppler d x 1575.42 Hz high and its code
// phases drift by d x c x 1e-6 m per second), the clock term's nanoseconds, the altitude
// request and the gates of the history fit.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "coldstart/hand_over.h"
#include "common/history.h"
#include "common/lock.h"
#include "common/result_codes.h"
#include "common/state_machine.h"
#include "engine/results.h"
#include "records/agps_data.h"

namespace {

TEST(HandOver, DriftMovesDopplersAndHistoryCodePhases) {
  std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
  QkLockCreate(&d->maintenanceSnapResultsLock, "MaintenanceSnapResultsLock");
  ASSERT_EQ(QkHistoryCreate(&d->measureHistory, sizeof(TQkRawResults), 6), 0);
  const double delta = 0.8;  // ppm
  d->coldStart.firstPosition.driftChange = delta;
  d->driftEstimate = 0.25f;
  // Three snaps 0.5 s apart, newest last; code phases near both ends of the code.
  const float codes[] = {1022.9f, 0.05f, 511.0f};
  for (int k = 0; k < 3; ++k) {
    TQkRawResults r{};
    r.time.week = 2190;
    r.time.seconds = 100000;
    r.time.nanoseconds = static_cast<u32>(k * 500000000);
    r.count = 3;
    for (int i = 0; i < 3; ++i) {
      r.measurements[i].svid = static_cast<s8>(i + 1);
      r.measurements[i].codePhase = codes[i];
      r.measurements[i].doppler = 1000.0f;
    }
    ASSERT_EQ(QkHistoryPush(d->measureHistory, &r, sizeof r), 0);
  }
  d->modeSteps.bestResults.count = 1;
  d->modeSteps.bestResults.measurements[0].svid = 9;
  d->modeSteps.bestResults.measurements[0].doppler = -200.0f;
  void* newest = nullptr;
  ASSERT_EQ(QkHistoryGet(d->measureHistory, 0, &newest), 0);
  auto* p = static_cast<TQkRawResults*>(newest);
  ASSERT_EQ(UseInitialPositionDrift(d.get(), &p, 3), 0);

  EXPECT_NEAR(d->driftEstimate, 1.05f, 1e-6);
  EXPECT_EQ(d->coldStart.firstPosition.driftChange, 0.0);
  EXPECT_NEAR(d->modeSteps.bestResults.measurements[0].doppler, -200.0 - delta * 1575.42, 1e-3);
  const double chipsPerSecond = delta * 299792458.0 * 1e-6 / 293.05225;  // about 0.818
  for (int age = 0; age > -3; --age) {
    void* e = nullptr;
    ASSERT_EQ(QkHistoryGet(d->measureHistory, age, &e), 0);
    const auto* r = static_cast<const TQkRawResults*>(e);
    const double dt = -0.5 * age;  // newest minus this snap
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << "age " << age << " satellite " << i + 1);
      EXPECT_NEAR(r->measurements[i].doppler, 1000.0 - delta * 1575.42, 1e-3);
      double expected = std::fmod(codes[i] + chipsPerSecond * dt, 1023.0);
      EXPECT_NEAR(r->measurements[i].codePhase, expected, 1e-3);
      EXPECT_GE(r->measurements[i].codePhase, 0.0f);
      EXPECT_LT(r->measurements[i].codePhase, 1023.0f);
    }
  }
  // The pointer is left at the oldest record read.
  void* oldest = nullptr;
  QkHistoryGet(d->measureHistory, -2, &oldest);
  EXPECT_EQ(p, oldest);
  TQkRawResults* none = nullptr;
  EXPECT_EQ(UseInitialPositionDrift(d.get(), &none, 0), EQkInvalidArgument);
  QkHistoryDestroy(&d->measureHistory);
  QkLockDestroy(&d->maintenanceSnapResultsLock);
}

TEST(HandOver, ClockTermNanoseconds) {
  const struct {
    double metres;
    s32 ns;
  } cases[] = {{29.9792448, 100}, {-29.9792448, -100}, {0.29, 0}, {299792.448, 1000000}};
  for (const auto& c : cases) EXPECT_EQ(HandOverClockTermNs(c.metres), c.ns) << c.metres;
}

TEST(HandOver, AltitudeRequestAndFixGates) {
  const struct {
    u32 fixes, fivePlus;
    double sigma;
    s32 request;
  } requests[] = {{6, 2, 1.0, 2}, {5, 2, 3.0, 1}, {5, 2, 3.01, 2}, {4, 0, 0.5, 2}, {3, 3, 0.1, 1}};
  for (const auto& r : requests) {
    EXPECT_EQ(HandOverAltitudeRequest(r.fixes, r.fivePlus, r.sigma), r.request)
        << r.fixes << "/" << r.fivePlus << " sigma " << r.sigma;
  }
  const struct {
    double height;
    u32 sats;
    bool usable;
  } gates[] = {{5999.9, 4, true}, {6000.1, 4, false}, {-450.0, 3, true},
               {-450.1, 5, false}, {100.0, 2, false}};
  for (const auto& g : gates) EXPECT_EQ(HandOverFixUsable(g.height, g.sats), g.usable) << g.height;
}

TEST(HandOver, TooFewSatellitesWithOrbitsAskOneMoreEphemeris) {
  std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
  d->coldStart.frames.requiredCount = 3;
  EXPECT_EQ(UpdateClockBiasFineSync(nullptr, d.get(), 0), EQkGeneralError);
  EXPECT_EQ(d->coldStart.frames.requiredCount, 4);
  EXPECT_EQ(d->coldStart.firstPosition.clockBiasValid, 0);
  EXPECT_EQ(UpdateClockBiasFineSync(nullptr, d.get(), EQkExitMode), EQkExitMode);
  QkAgpsResultsFree(d.get());  // the hand-over created the tracking's stores
}

// A failed clock-bias update skips the first navigation fix: the machine goes on with the
// aiding-file step and the termination, which clears the sync mask only while the hand-over
// is active.
TEST(HandOver, MachineSkipsTheFixAfterAFailedClockBiasUpdate) {
  for (const u8 active : {0, 1}) {
    std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
    d->coldStart.frames.requiredCount = 3;
    d->coldStart.frames.syncSatMask = 0x15;
    d->coldStart.firstPosition.handOverActive = active;
    EXPECT_EQ(QkStateMachineRun(&PositionSyncSM, d.get(), 0), EQkGeneralError);
    EXPECT_EQ(d->coldStart.frames.requiredCount, 4);
    EXPECT_EQ(d->coldStart.firstPosition.timeUncertainty, 0) << "the fix ran";
    EXPECT_EQ(d->coldStart.frames.syncSatMask, active != 0 ? 0u : 0x15u);
    QkAgpsResultsFree(d.get());
  }
}

}  // namespace
