// Coarse-time fix against the scenario's truth: the assumed time and the hypothesis position
// off by known amounts, the time offset's convergence and rounding, the altitude-mode counts,
// and the velocity acceptance and heading report.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fix_scene.h"
#include "position/coarse_time_fix.h"

using namespace fixscene;

namespace {

// A prepared context whose satellites were predicted for an assumed time timeError seconds
// after the true one, from a hypothesis position off the receiver.
struct CoarseScene {
  Scene s = MakeScene();
  Prepared p;
  std::vector<double> pad = std::vector<double>(256, 0.0);
  CoarseScene(int count, double timeError, double bias, double noise, TQkEcef start) {
    Fill(p, s, count, bias, noise);
    TQkTracking& t = *p.tracking;
    for (int i = 0; i < count; ++i) {
      t.satPositionEcef[i].x += timeError * t.satVelocityEcef[i].x;
      t.satPositionEcef[i].y += timeError * t.satVelocityEcef[i].y;
      t.satPositionEcef[i].z += timeError * t.satVelocityEcef[i].z;
    }
    t.userEcef = start;
    t.workPad = reinterpret_cast<u8*>(pad.data());
    t.workPadSize = static_cast<u32>(pad.size() * sizeof(double));
    t.coarseTime[0] = 1;  // accept without velocity
  }
};

TEST(CoarseTimeFix, FindsTheTimeErrorAndThePosition) {
  const double bias = 3000.0;
  CoarseScene c(8, 1.234, bias, 5.0, TQkEcef{});
  c.p.tracking->userEcef = Offset(c.s, 12000.0, -16000.0, 0.0);
  double correction = 0.0, heading = 0.0;
  const int r = FindCoarseTimeFFix(&c.p.context, &c.p.tracking->kalman, &c.p.tracking->lsq,
                                   &correction, &heading);
  EXPECT_EQ(r, 0);
  // The offset column's travel-time terms use each satellite's own travel time while the
  // offset adds back their mean: the spread of travel times (about 20 ms here) with range
  // rates of several hundred m/s leaves about 2 ms in the solved offset.
  EXPECT_NEAR(correction, -1.234 - bias / kQkLight, 2.5e-3);
  EXPECT_LT(ErrorOf(c.s, c.p.tracking->userEcef), 30.0);
  // The satellites are back where the preparation put them.
  EXPECT_NEAR(c.p.tracking->satPositionEcef[0].x,
              c.s.sats[0].pos[0] + 1.234 * c.s.sats[0].vel[0], 1e-6);
}

TEST(CoarseTimeFix, FewerThanFiveSatellites) {
  CoarseScene c(4, 0.0, 0.0, 0.0, TQkEcef{});
  TQkEcef pos = c.p.tracking->userEcef;
  double clock = 0, quality = 0, offset = 1.0;
  TQkCoarseTimeQuality tq{};
  EXPECT_EQ(SolveFirstFixCoarseTime(&c.p.context, &c.p.tracking->lsq, &c.p.tracking->kalman,
                                    nullptr, 0, &pos, &clock, &quality, &offset, &tq),
            -6);
  EXPECT_EQ(offset, 0.0);
}

// Steps with fixed residuals and a fixed time-offset correction: the loop's end can be seen.
double gOffsetStep = 0.0;
void FlatResiduals(const TQkEcef[], const TQkEcef*, const TQkSatMeasurement[], double predicted[],
                   double pseudo[], const double[], s16 count, const s16[], double* bias) {
  for (int i = 0; i < count; ++i) {
    predicted[i] = 2.0e7;
    pseudo[i] = 2.0e7 + (i % 2 ? 3.0 : -3.0);
  }
  *bias = 0.0;
}
int OffsetStep(TQkLsqWork* work, TQkKalmanMatrices*, s16, s16 columns) {
  work->HtRH = dmatrix2(columns, columns, work->storage[11]);
  MzeroD(work->HtRH, columns, columns);
  work->HtRH[5][1] = gOffsetStep;
  return 0;
}

TEST(CoarseTimeFix, OffsetBelowThirtySecondsEndsTheLoop) {
  const double travel = 2.0e7 / kQkLight;
  struct Case {
    double x5;
    double offset;
  } cases[] = {{29.0, 29.0 + travel}, {31.0, travel}, {-29.0, -29.0 + travel}};
  for (const Case& k : cases) {
    CoarseScene c(6, 0.0, 0.0, 0.0, TQkEcef{});
    TQkSnapshotSteps steps = kSteps;
    steps.pseudoRanges = FlatResiduals;
    steps.solve = OffsetStep;
    c.p.context.steps = &steps;
    gOffsetStep = k.x5;
    TQkEcef pos = c.p.tracking->userEcef;
    double clock = 0, quality = 0, offset = 0;
    TQkCoarseTimeQuality tq{};
    SolveFirstFixCoarseTime(&c.p.context, &c.p.tracking->lsq, &c.p.tracking->kalman, nullptr, 0,
                            &pos, &clock, &quality, &offset, &tq);
    EXPECT_NEAR(offset, k.offset, 1e-9) << k.x5;
    EXPECT_EQ(tq.lastOffset, k.x5);
  }
}

TEST(CoarseTimeFix, RoundsToWholeMilliseconds) {
  struct Case {
    double in, out;
  } cases[] = {{0.0004999, 0.0}, {-0.0015, -0.002}, {0.0015, 0.002}, {1.2344, 1.234}, {-1.2346, -1.235}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(CoarseTimeRoundMs(c.in), c.out) << c.in;
}

int FoundTile(void*, const double[3], s16 out[2]) {
  out[0] = 120;
  out[1] = 3;
  return 0;
}

TEST(CoarseTimeFix, SatellitesNeededForTheAltitudeMode) {
  CoarseScene c(6, 0.0, 0.0, 0.0, TQkEcef{});
  TQkSnapshotSteps tile = kSteps;
  tile.heightLookup = FoundTile;
  const TQkFixContext withTile{c.p.tracking.get(), &c.p.qc, &tile};
  struct Case {
    s32 mode;
    bool tile;
    s16 count;
    u8 enough;
  } cases[] = {{4, false, 5, 0}, {4, false, 6, 1}, {4, true, 5, 1}, {2, false, 5, 1},
               {2, false, 4, 0}, {1, false, 5, 0}, {1, false, 6, 1}, {0, false, 9, 0}};
  const TQkEcef pos = Offset(c.s, 0, 0, 0);
  for (const Case& k : cases) {
    u8 enough = 9;
    CoarseTimeAltSatDecision(k.tile ? &withTile : &c.p.context, k.count, k.mode, &pos, &enough);
    EXPECT_EQ(enough, k.enough) << k.mode << " " << k.count;
  }
}

// Velocity steps: the fit leaves a given horizontal velocity; the judgement gives given counts.
double gNorth = 0.0, gEast = 0.0;
s16 gBelow05 = 0, gBelow1 = 0, gBad = 0;
int GivenVelocity(TQkTracking*, double* drift, s16* flag, s16, TQkUserPosTraject* traj, s16,
                  float, s16*, s16) {
  traj->velocity[0] = gNorth;
  traj->velocity[1] = gEast;
  traj->velocity[2] = 0.0;
  *drift = 0.5;
  *flag = 1;
  return 0;
}
int GivenSituation(TQkTracking*, double* ratio, s16* below05, s16* below1, TQkUserPosTraject*,
                   s16* bad) {
  *ratio = 1.0;
  *below05 = gBelow05;
  *below1 = gBelow1;
  *bad = gBad;
  return 0;
}

TEST(CoarseTimeFix, VelocityAcceptanceAndReportedHeading) {
  struct Case {
    double north, east;
    s16 below05, below1, bad;
    int result;
    double heading;
  } cases[] = {
      {0, 1, 4, 0, 0, 0, 90},  {-1, 0, 4, 0, 0, 0, 180}, {0, -1, 4, 0, 0, 0, 270},
      {1, 0, 3, 5, 0, 0, 0},   {1, 1, 3, 4, 0, -6, 0},   {0, 1, 9, 9, 1, -6, 0},
  };
  for (const Case& k : cases) {
    CoarseScene c(6, 0.0, 0.0, 0.0, Offset(MakeScene(), 0, 0, 0));
    TQkSnapshotSteps steps = kSteps;
    steps.velocityFit = GivenVelocity;
    steps.velocitySituation = GivenSituation;
    c.p.context.steps = &steps;
    gNorth = k.north;
    gEast = k.east;
    gBelow05 = k.below05;
    gBelow1 = k.below1;
    gBad = k.bad;
    double heading = 0.0;
    EXPECT_EQ(CoarseTimeVelocitySolution(&c.p.context, &heading), k.result);
    ReportOffBoardResult(c.p.tracking.get(), &c.p.nav, 0.001, heading);
    TQkTracking& t = *c.p.tracking;
    if (k.result == 0) {
      EXPECT_NEAR(c.p.nav.heading, k.heading, 1e-9) << k.north << "," << k.east;
      EXPECT_EQ(t.coarseTime[2], 1);
      EXPECT_EQ(t.driftKept, 0.5);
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
