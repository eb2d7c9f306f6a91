// Coarse-time fix against the scenario's truth: the assumed time and the hypothesis position
// off by known amounts, the time offset's convergence and rounding, the altitude-mode counts,
// and the velocity acceptance and heading report.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "fix_scene.h"
#include "position/coarse_time_fix.h"
#include "sim/sky/scenario.h"

using namespace fixscene;

namespace {

// A prepared context whose satellites were predicted for an assumed time timeError seconds
// after the true one, from a hypothesis position off the receiver.
struct CoarseScene {
  Scene s = MakeScene();
  Prepared p;
  CoarseScene(int count, double timeError, double bias, double noise, TQkEcef start) {
    Fill(p, s, count, bias, noise);
    TQkTracking& t = *p.tracking;
    for (int i = 0; i < count; ++i) {
      t.satPositionEcef[i].x += timeError * t.satVelocityEcef[i].x;
      t.satPositionEcef[i].y += timeError * t.satVelocityEcef[i].y;
      t.satPositionEcef[i].z += timeError * t.satVelocityEcef[i].z;
    }
    t.userEcef = start;
    t.coarseTime[0] = 1;  // accept without velocity
  }
};

TEST(CoarseTimeFix, FindsTheTimeErrorAndThePosition) {
  const double bias = 3000.0;
  struct Case {
    double noise;          // m on every pseudorange
    double timeTolerance;  // s
    double positionTolerance;
  } cases[] = {{0.0, 1e-6, 5.0}, {5.0, 2.5e-3, 30.0}};
  for (const Case& k : cases) {
    CoarseScene c(8, 1.234, bias, k.noise, TQkEcef{});
    c.p.tracking->userEcef = Offset(c.s, 12000.0, -16000.0, 0.0);
    double correction = 0.0, heading = 0.0;
    const int r = FindCoarseTimeFFix(&c.p.context, &c.p.tracking->covariances, &c.p.tracking->lsq,
                                     &correction, &heading);
    EXPECT_EQ(r, 0);
    // With 5 m of noise the time-offset solve lands 2 ms off, which the rounding to whole
    // milliseconds keeps.
    EXPECT_NEAR(correction, -1.234 - bias / kQkLight, k.timeTolerance) << k.noise;
    EXPECT_LT(ErrorOf(c.s, c.p.tracking->userEcef), k.positionTolerance) << k.noise;
    // The satellites are back where the preparation put them.
    EXPECT_NEAR(c.p.tracking->satPositionEcef[0].x,
                c.s.sats[0].pos[0] + 1.234 * c.s.sats[0].vel[0], 1e-6);
  }
}

// The state action on a context whose filter never ran (its measurement count still 0, or
// the 4 a short initialisation left): every prepared satellite is weighed all the same.
TEST(CoarseTimeFix, StateActionWeighsEveryPreparedSatellite) {
  for (s16 filterCount : {0, 4}) {
    CoarseScene c(8, 1.5, 3000.0, 5.0, TQkEcef{});
    TQkTracking& t = *c.p.tracking;
    t.userEcef = Offset(c.s, 12000.0, 16000.0, 0.0);
    t.covariances.m = filterCount;
    EXPECT_EQ(CoarseTimeFFixSolution(nullptr, &c.p.context, 7), 7) << filterCount;
    EXPECT_EQ(c.p.nav.status, 0);
    EXPECT_NEAR(c.p.nav.clockBias, -1.5 - 3000.0 / kQkLight, 5e-3) << filterCount;
    EXPECT_LT(ErrorOf(c.s, t.userEcef), 30.0) << filterCount;
  }
}

// A coarse-time fix that fails after its trial snapshot fixes ran (ranges kilometres apart)
// is no fix, whatever the trials wrote into the result.
TEST(CoarseTimeFix, AFailedFixIsReportedAsNoFix) {
  CoarseScene c(6, 1.5, 3000.0, 3000.0, TQkEcef{});
  TQkTracking& t = *c.p.tracking;
  t.userEcef = Offset(c.s, 12000.0, 16000.0, 0.0);
  EXPECT_LT(CoarseTimeFFixSolution(nullptr, &c.p.context, 7), 0);
  EXPECT_EQ(c.p.nav.status, 2);
}

TEST(CoarseTimeFix, FewerThanFiveSatellites) {
  CoarseScene c(4, 0.0, 0.0, 0.0, TQkEcef{});
  TQkEcef pos = c.p.tracking->userEcef;
  double clock = 0, quality = 0, offset = 1.0;
  TQkCoarseTimeQuality tq{};
  EXPECT_EQ(SolveFirstFixCoarseTime(&c.p.context, &c.p.tracking->lsq, &c.p.tracking->covariances,
                                    nullptr, 0, &pos, &clock, &quality, &offset, &tq),
            -6);
  EXPECT_EQ(offset, 0.0);
}

TEST(CoarseTimeFix, OffsetBelowThirtySecondsEndsTheLoop) {
  // The satellites predicted for an assumed time 29 s (31 s) off: the solved offset settles
  // near the error; below 30 s it ends the loop and is handed out, above it never does and only
  // the mean travel time is.
  struct Case {
    double timeError;
    bool converges;
  } cases[] = {{29.0, true}, {-29.0, true}, {31.0, false}};
  for (const Case& k : cases) {
    CoarseScene c(8, k.timeError, 0.0, 0.0, TQkEcef{});
    c.p.tracking->userEcef = Offset(c.s, 0.0, 0.0, 0.0);
    TQkEcef pos = c.p.tracking->userEcef;
    double clock = 0, quality = 0, offset = 0;
    TQkCoarseTimeQuality tq{};
    SolveFirstFixCoarseTime(&c.p.context, &c.p.tracking->lsq, &c.p.tracking->covariances,
                            nullptr, 0, &pos, &clock, &quality, &offset, &tq);
    double travel = 0.0;
    for (int i = 0; i < 8; ++i) travel += c.s.sats[static_cast<size_t>(i)].range / kQkLight / 8;
    EXPECT_NEAR(tq.lastOffset, -k.timeError, 1.0) << k.timeError;
    EXPECT_NEAR(offset, (k.converges ? tq.lastOffset : 0.0) + travel, 1e-3) << k.timeError;
  }
}

TEST(CoarseTimeFix, RoundsToWholeMilliseconds) {
  struct Case {
    double in, out;
  } cases[] = {{0.0004999, 0.0}, {-0.0015, -0.002}, {0.0015, 0.002}, {1.2344, 1.234}, {-1.2346, -1.235}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(CoarseTimeRoundMs(c.in), c.out) << c.in;
}

TEST(CoarseTimeFix, SatellitesNeededForTheAltitudeMode) {
  // No terrain tile is cached, so mode 4 falls back to the count of mode 1.
  CoarseScene c(6, 0.0, 0.0, 0.0, TQkEcef{});
  struct Case {
    s32 mode;
    s16 count;
    u8 enough;
  } cases[] = {{4, 5, 0}, {4, 6, 1}, {2, 5, 1}, {2, 4, 0}, {1, 5, 0}, {1, 6, 1}, {0, 9, 0}};
  const TQkEcef pos = Offset(c.s, 0, 0, 0);
  for (const Case& k : cases) {
    u8 enough = 9;
    CoarseTimeAltSatDecision(&c.p.context, k.count, k.mode, &pos, &enough);
    EXPECT_EQ(enough, k.enough) << k.mode << " " << k.count;
  }
}

TEST(CoarseTimeFix, VelocityAcceptanceAndReportedHeading) {
  // Range rates of the scene's satellites for a receiver moving with a given local velocity
  // and a clock drift of 120 m/s.
  struct Case {
    double north, east;
    int result;
    double heading;
  } cases[] = {
      {0, 5, 0, 90}, {-5, 0, 0, 180}, {0, -5, 0, 270}, {60, 60, -6, 0},  // above 80 m/s: bad
  };
  for (const Case& k : cases) {
    CoarseScene c(6, 0.0, 0.0, 0.0, Offset(MakeScene(), 0, 0, 0));
    TQkTracking& t = *c.p.tracking;
    const TQkEcef user = t.userEcef;
    const TQkEcef moved = Offset(c.s, k.east, k.north, 0.0);
    const double v[3] = {moved.x - user.x, moved.y - user.y, moved.z - user.z};
    for (int i = 0; i < 6; ++i) {
      const Satellite& sat = c.s.sats[static_cast<size_t>(i)];
      double rate = 120.0;
      for (int j = 0; j < 3; ++j)
        rate += (sat.pos[j] - c.s.receiver[j]) / sat.range * (sat.vel[j] - v[j]);
      t.prepared.entries[i].doppler = static_cast<float>(rate);
    }
    double heading = 0.0;
    EXPECT_EQ(CoarseTimeVelocitySolution(&c.p.context, &heading), k.result) << k.north;
    ReportOffBoardResult(c.p.tracking.get(), &c.p.nav, 0.001, heading);
    if (k.result == 0) {
      EXPECT_NEAR(c.p.nav.heading, k.heading, 0.5) << k.north << "," << k.east;
      EXPECT_NEAR(t.firstTraject.velocity[0], k.north, 0.05);
      EXPECT_NEAR(t.firstTraject.velocity[1], k.east, 0.05);
      EXPECT_EQ(t.coarseTime[2], 1);
      EXPECT_NEAR(t.driftKept, 120.0, 0.05);
    } else {
      EXPECT_EQ(t.firstTraject.velocity[0], 0.0);
      EXPECT_EQ(t.firstTraject.clockDrift, 0.0);
      EXPECT_EQ(t.coarseTime[2], 0);
    }
    EXPECT_EQ(c.p.nav.status, 0);
    EXPECT_EQ(c.p.nav.clockBias, 0.001);
    EXPECT_EQ(c.p.nav.satellitesUsed, 6);
  }
}

TEST(CoarseTimeFix, VelocityFromTheSkysDopplersOfAMovingReceiver) {
  // The bundled scenario's receiver driven north at 20 m/s: the sky synthesises the carriers,
  // the snap's range rates are -Doppler x c / L1 as the measurement preparation gives them.
  auto scenario = std::make_unique<TSkyScenario>();
  TSkyError err{};
  ASSERT_EQ(SkyScenarioRead(kScenario, scenario.get(), &err), 0);
  const double a = 6378137.0, e2 = 6.69437999014e-3;
  const double lat = scenario->lat;
  const double meridian = a * (1 - e2) / std::pow(1 - e2 * std::sin(lat) * std::sin(lat), 1.5);
  scenario->hasTrack = true;
  scenario->trackCount = 2;
  scenario->track[0] = TSkyTrackPoint{0.0, lat, scenario->lon, scenario->height};
  scenario->track[1] = TSkyTrackPoint{
      200.0, lat + 200.0 * 20.0 / (meridian + scenario->height), scenario->lon, scenario->height};
  TSky* sky = nullptr;
  ASSERT_EQ(SkyCreate(scenario.get(), &sky, &err), 0);
  const Scene s = MakeSceneOf(sky, 10.0);
  SkyDestroy(&sky);
  ASSERT_GE(s.sats.size(), 6u);

  // The truth's velocity in the local frame (north, east, up).
  TQkEcef at{s.receiver[0], s.receiver[1], s.receiver[2]};
  const double rl = std::atan2(at.z, std::hypot(at.x, at.y) * (1 - e2));
  const double ro = std::atan2(at.y, at.x);
  const double* v = s.receiverVel;
  const double north = -std::sin(rl) * std::cos(ro) * v[0] - std::sin(rl) * std::sin(ro) * v[1] +
                       std::cos(rl) * v[2];
  const double east = -std::sin(ro) * v[0] + std::cos(ro) * v[1];
  ASSERT_NEAR(std::hypot(north, east), 20.0, 0.1);

  Prepared p;
  const int n = static_cast<int>(std::min<size_t>(s.sats.size(), 10));
  Fill(p, s, n, 0.0, 0.0);
  TQkTracking& t = *p.tracking;
  for (int i = 0; i < n; ++i)
    t.prepared.entries[i].doppler =
        static_cast<float>(-s.sats[static_cast<size_t>(i)].doppler * kQkLight / 1575.42e6);
  t.userEcef = at;
  double heading = 0.0;
  EXPECT_EQ(CoarseTimeVelocitySolution(&p.context, &heading), 0);
  EXPECT_EQ(t.coarseTime[2], 1);
  EXPECT_NEAR(t.firstTraject.velocity[0], north, 0.2);
  EXPECT_NEAR(t.firstTraject.velocity[1], east, 0.2);
  EXPECT_NEAR(t.firstTraject.velocity[2], 0.0, 0.2);
  EXPECT_NEAR(heading, 90.0 - std::atan2(north, east) * 57.29577951308232, 1.0);
}

TEST(CoarseTimeFix, ReportedHeadingIsBroughtIntoOneTurn) {
  struct Case {
    double in, out;
  } cases[] = {{-30.0, 330.0}, {370.0, 10.0}, {90.0, 90.0}};
  for (const Case& k : cases) {
    CoarseScene c(6, 0.0, 0.0, 0.0, TQkEcef{});
    ReportOffBoardResult(c.p.tracking.get(), &c.p.nav, 0.0, k.in);
    EXPECT_DOUBLE_EQ(c.p.nav.heading, k.out) << k.in;
  }
}

TEST(CoarseTimeFix, SingularDesignGivesTheDilutionFloor) {
  TQkTracking* t = new TQkTracking{};
  TQkLsqWork& w = t->lsq;
  w.H = dmatrix2(6, 5, w.storage[1]);
  MzeroD(w.H, 6, 5);
  for (int i = 1; i <= 6; ++i) {
    w.H[i][1] = i;
    w.H[i][2] = i * i;
    w.H[i][3] = 1.0 / i;
    w.H[i][4] = 1.0;
  }
  w.rowCount = 6;
  TQkCoarseTimeQuality q{};
  EXPECT_LT(CalcCoarseTimeTQual(&w, 5, &q), 0);
  EXPECT_EQ(q.dilution, kQkCoarseSingular);
  for (int i = 1; i <= 6; ++i) w.H[i][5] = std::sin(i);
  EXPECT_EQ(CalcCoarseTimeTQual(&w, 5, &q), 0);
  EXPECT_GT(q.dilution, 0.0);
  EXPECT_LT(q.dilution, kQkCoarseSingular);
  delete t;
}

}  // namespace
