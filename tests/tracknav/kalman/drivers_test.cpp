// The filter start and the two Kalman drivers: the start decisions, the continue-path checks,
// the drivers' decision rules, and short runs on the measurement generator's sky (static site,
// a 15 m/s drive, blunders and bad snaps) against the generator's truth.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "position/geodesy.h"
#include "support/log_capture.h"
#include "tracknav/filter_init.h"
#include "tracknav/kalman/track_run.h"
#include "tracknav/kalman_drivers.h"
#include "tracknav/kalman_model.h"

namespace {

using trackrun::Percentile;

const std::string kDrive = std::string(SORVANE_SOURCE_DIR) + "/data/scenarios/drive.xml";

// Doppler is in Hz, so the rate noise is multiplied by carrier frequency over the speed of light:
// at GPS L1 1 m/s is about 5.25 Hz, which makes 0.05 m/s about 0.26 Hz.
navsnaps::Options Noisy(unsigned seed, const char* scenario = navsnaps::kOpenSky) {
  navsnaps::Options o;
  o.scenario = scenario;
  o.rangeNoise = 3.0;                                       // m
  o.dopplerNoise = 0.05 * navsnaps::kL1 / navsnaps::kLight;  // 0.05 m/s in Hz
  o.seed = seed;
  return o;
}

// ---- decisions -----------------------------------------------------------------------------

TEST(FilterStart, FixAcceptance) {
  // A mark of 0 takes the fix, 1 turns it down. With neither bit set, HDOP times an error term is
  // held against 150: 6 x 25 = 150 still passes, while 6.1 x 25 = 152.5 and 13 x 12 = 156 fail.
  // Many rows sit just either side of a limit, so a moved limit shows up here.
  struct Case {
    double err;
    bool fixOk;
    u16 bit7, bit8;
    int used;
    double hdop, vdop;
    s16 mark;
    bool drift;
  } cases[] = {
      {149.9, true, 1, 0, 8, 1.0, 1.0, 0, false},   // the error gate
      {150.0, true, 1, 0, 8, 1.0, 1.0, 1, false},
      {20.0, false, 1, 0, 8, 1.0, 1.0, 1, false},   // a failed fix
      {80.0, true, 0, 1, 8, 4.0, 1.0, 1, false},    // bit 8: 4 x 80 = 320
      {80.0, true, 0, 1, 8, 3.7, 1.0, 0, false},    // 296
      {80.0, true, 0, 1, 8, 15.0, 1.0, 1, true},    // HDOP of 15 sets the drift decision
      {5.0, true, 0, 1, 8, 0.1, 1.0, 0, false},     // both floors: 0.5 x 20 = 10
      {30.0, true, 0, 0, 4, 7.0, 20.0, 0, false},   // 4 satellites: 7.0 x 21.4 = 149.8
      {30.0, true, 0, 0, 4, 7.1, 20.0, 1, true},    // 151.94
      {30.0, true, 0, 0, 4, 7.0, 30.0, 1, true},    // VDOP 30
      {30.0, true, 0, 0, 3, 6.0, 10.0, 0, false},   // 6 x 25 = 150
      {30.0, true, 0, 0, 3, 6.1, 10.0, 1, true},
      {12.0, true, 0, 0, 6, 12.0, 10.0, 0, false},  // 12 x 12 = 144
      {12.0, true, 0, 0, 6, 13.0, 10.0, 1, false},  // D starts false above 10 m
      {8.0, true, 0, 0, 6, 16.0, 10.0, 1, true},    // 16 x 10 = 160, D starts true
      {100.0, true, 1, 0, 4, 50.0, 90.0, 0, false}, // bit 7 alone accepts
  };
  for (const Case& c : cases) {
    const TFixDecisionResult r =
        QkFirstFixDecision(c.err, c.fixOk, c.bit7, c.bit8, c.used, c.hdop, c.vdop);
    EXPECT_EQ(r.mark, c.mark) << c.err << " " << c.hdop << " " << c.used;
    EXPECT_EQ(r.drift, c.drift) << c.err << " " << c.hdop << " " << c.used;
  }
}

// The entry speed decides the standing value: 0.2 m/s is below the threshold and gives 3, 1 m/s
// gives 1, 2 m/s gives 0. A non-zero standing narrows the initial variances from 250 and 9 to 140
// and 1.
TEST(FilterStart, StartTrajectoryStanding) {
  struct Case {
    double speed;
    double standing, rangeDiagonal, velocityDiagonal;
  } cases[] = {{0.2, 3.0, 140.0, 1.0}, {1.0, 1.0, 140.0, 1.0}, {2.0, 0.0, 250.0, 9.0}};
  for (const Case& c : cases) {
    // Platform type 2 with an entry speed of 1,080 m/h: a static threshold of 0.3 m/s.
    trackrun::Run run(Noisy(1), nullptr, 2, 1080);
    run.flags = 0x18;  // start from the trajectory, reset allowed
    TQkRawResults raw{};
    navsnaps::SnapTruth truth{};
    // The snap is generated first, so that the start position is the truth of the same epoch as
    // the measurements fed with it.
    ASSERT_TRUE(run.gen.Snap(100.0, &raw, &truth));
    for (int j = 0; j < 3; ++j) run.start.terms[j] = truth.pos[j];
    // 0.36 + 0.64 = 1, so the horizontal speed is c.speed itself: 2 m/s splits into 1.2 north and
    // 1.6 east.
    run.start.terms[6] = c.speed * 0.6;  // north
    run.start.terms[7] = c.speed * 0.8;  // east
    run.start.terms[16] = 1.5;           // HDOP
    run.Feed(raw);
    const TQkTracking& t = *run.t;
    EXPECT_EQ(t.standing, c.standing) << c.speed;
    for (int i = 1; i <= kQkStates; ++i) {
      EXPECT_EQ(t.covariances.Pr[i][i], c.rangeDiagonal) << c.speed << " " << i;
      EXPECT_EQ(t.covariances.Pv[i][i], c.velocityDiagonal) << c.speed << " " << i;
    }
    EXPECT_EQ(t.userEcef.x, truth.pos[0]);
    EXPECT_NEAR(t.solutionTraject.velocity[1], c.speed * 0.8, 1e-12);
    EXPECT_EQ(t.freshStart, 1);
    EXPECT_EQ(t.filterReinitialised, 1);
    EXPECT_EQ(t.altitudeControlMode, 1);
    // The published DOPs: the start's HDOP, and no PDOP or VDOP of 0 beside it.
    EXPECT_EQ(run.nav.hdop, 1.5);
    // PDOP squared is HDOP squared plus VDOP squared, so a PDOP below the HDOP would be impossible
    // geometry.
    EXPECT_GE(run.nav.pdop, run.nav.hdop);
    EXPECT_GT(run.nav.vdop, 0.0);
  }
}

// A context that has run a few Kalman snaps on the static site.
struct Tracking {
  trackrun::Run run{Noisy(2)};
  // The first step is the least-squares start, the other five are Kalman epochs. EXPECT is used
  // because gtest's ASSERT macros do not work in a constructor.
  Tracking() {
    for (int s = 0; s < 6; ++s) run.Step(100.0 + s);
    EXPECT_EQ(run.t->initialisationRequest, 0);
  }
  // Calls the start routine without feeding a snap, so a test can alter one field of a running
  // context and see what the continue path makes of it.
  int Init() { return TrackingNavSolutionInit(nullptr, run.d.get(), 0); }
  // Puts the fused position the given metres east of the user position. TQkEnu lists north first,
  // so east is the second member.
  void FusedAt(double east) {
    const TQkEnu o{0.0, east, 0.0};
    Enu2EcefCoord(&o, &run.t->userEcef, &run.t->fusedEcef, &run.t->enuWork);
  }
};

TEST(FilterStart, ContinuePathChecks) {
  {
    Tracking k;
    // The two biases have opposite signs, so the check has to act on the magnitude.
    k.run.t->solutionTraject.clockBias = 600000.0;
    k.run.t->rangeTraject.clockBias = -600000.0;
    EXPECT_EQ(k.Init(), 0);
    EXPECT_EQ(k.run.t->solutionTraject.clockBias, 0.0);
    EXPECT_EQ(k.run.t->rangeTraject.clockBias, 0.0);
  }
  {
    Tracking k;
    k.FusedAt(4999.0);
    EXPECT_EQ(k.Init(), 0);
    // The accepted offset turns up as the range filter's east position relative to userEcef; the
    // tolerance covers the trip through ECEF and back.
    EXPECT_NEAR(k.run.t->rangeTraject.position[1], 4999.0, 1e-3);
  }
  // One context serves all four failures because the counts build up: lsqRejected runs 0, 0, 1, 1
  // and invalidStateCount 1, 2, 2, 2.
  Tracking k;
  LogCapture log;
  for (int failure = 1; failure <= 4; ++failure) {
    // Set again in each pass, so that the call below sees the same distance whatever the failure
    // before it did to the positions.
    k.FusedAt(5000.1);
    EXPECT_EQ(k.Init(), -6) << failure;
    EXPECT_EQ(k.run.t->errorEstimate, 1000.0f);
    EXPECT_EQ(k.run.t->lsqRejected, failure >= 3 ? 1 : 0) << failure;
    EXPECT_EQ(k.run.t->invalidStateCount, std::min(failure, 2));
  }
  EXPECT_EQ(log.Count("a1cZ"), 4u);
}

TEST(KalmanDrivers, DecisionRules) {
  // A median of 3 is removed with a spread of 0.5 but not with 1.5, while 4.5 is removed even with
  // a spread of 5. Four usable satellites are enough, three are not, and the sign is kept.
  struct Bias {
    double median, spread;
    int usable;
    double removed;
  } biases[] = {{3.0, 0.5, 9, 3.0},  {3.0, 1.5, 9, 0.0}, {4.5, 5.0, 9, 4.5},
                {-4.5, 5.0, 4, -4.5}, {4.5, 0.1, 3, 0.0}, {2.0, 0.1, 9, 0.0}};
  for (const Bias& b : biases)
    EXPECT_EQ(QkCommonDopplerBias(b.median, b.spread, b.usable), b.removed) << b.median;
  // What counts is the rows left after removal: 9 - 2 = 7 asks for the altitude row, 9 - 1 = 8
  // does not. The database flag asks for it even with 8.
  struct Row {
    int n, rangeRemoved;
    s16 database;
    bool wanted;
  } rows[] = {{7, 0, 0, true}, {8, 0, 0, false}, {8, 0, 1, true}, {9, 2, 0, true},
              {9, 1, 0, false}, {3, 0, 0, true}};
  for (const Row& r : rows)
    EXPECT_EQ(QkRangeAltitudeRowWanted(r.n, r.rangeRemoved, r.database), r.wanted) << r.n;
}

TEST(KalmanDrivers, VelocityEpochOutcome) {
  // The layout calls set up the matrix views, so they must come before anything touches Pv. The
  // velocities 7 and 3 tell which saved trajectory a result came from.
  auto context = [] {
    auto t = std::make_unique<TQkTracking>();
    KalmanLayoutCovariances(&t->covariances, 8);
    KalmanLayoutMatrices(&t->kalman, 8);
    t->savedTraject[0].velocity[0] = 7.0;  // before the filter
    t->savedTraject[1].velocity[0] = 3.0;  // the last good one
    t->velocitySolutions = 1;
    t->measTable.satellitesUsable = 4;
    t->errorEstimate = 1.0f;
    return t;
  };
  {
    auto t = context();
    // Just inside the limit: the epoch counts as good, so slot 0 is copied to slot 1 as the new
    // last good trajectory.
    t->velocityQuality = 1.19;
    QkVelocityEpochOutcome(t.get(), 0);
    EXPECT_EQ(t->savedTraject[1].velocity[0], 7.0);
    EXPECT_EQ(t->errorEstimate, 1.0f);
  }
  {
    auto t = context();
    // Exactly 1.2 is already poor: slot 1 keeps its 3 and the error estimate rises to 500.
    t->velocityQuality = 1.2;
    QkVelocityEpochOutcome(t.get(), 0);
    EXPECT_EQ(t->savedTraject[1].velocity[0], 3.0);
    EXPECT_EQ(t->errorEstimate, 500.0f);
  }
  {
    auto t = context();
    // The quality passes here, so it is the satellite count that stops the copy.
    t->velocityQuality = 1.0;
    t->measTable.satellitesUsable = 3;  // too few satellites
    QkVelocityEpochOutcome(t.get(), 0);
    EXPECT_EQ(t->savedTraject[1].velocity[0], 3.0);
  }
  {
    auto t = context();
    // A quality this poor also discards the covariance: 100 on the diagonal, as KalInitP gives for
    // start 0, and zeros elsewhere so that no old correlation survives.
    t->velocityQuality = 9.1;
    QkVelocityEpochOutcome(t.get(), 0);
    for (int i = 1; i <= kQkStates; ++i)
      for (int j = 1; j <= kQkStates; ++j)
        EXPECT_EQ(t->covariances.Pv[i][j], i == j ? 100.0 : 0.0);
    EXPECT_EQ(t->covarianceReset, 1);
    EXPECT_EQ(t->errorEstimate, 500.0f);
  }
  {
    // A held velocity replaces a poor epoch's result.
    auto t = context();
    t->velocityQuality = 2.0;
    t->velocityHold = 1;
    QkVelocityEpochOutcome(t.get(), 0);
    EXPECT_EQ(t->solutionTraject.velocity[0], 3.0);
    EXPECT_EQ(t->velocityHold, 1);
  }
}

// ---- short runs on the sky -----------------------------------------------------------------

struct Figures {
  // One entry per run, so eight for four seeds and two start times. firstFix is taken at snap 0,
  // the others after the last snap.
  std::vector<double> firstFix, position, velocity, drift;
};

// Runs of 31 snaps (one least-squares start, 30 Kalman epochs) over seeds and start times.
Figures ShortRuns(const char* scenario, int epochs,
                  const std::function<void(navsnaps::Options&)>& edit = {},
                  const std::function<void(double, TQkRawResults&)>& editSnap = {}) {
  Figures f;
  for (unsigned seed = 1; seed <= 4; ++seed)
    for (double start : {60.0, 400.0}) {
      navsnaps::Options o = Noisy(seed, scenario);
      // An empty std::function tests false, so callers can leave out either edit.
      if (edit) edit(o);
      // Blunders and steps are given relative to the run's start.
      for (auto& b : o.blunders) b.at += start;
      // A step given at 12 s falls at 72 s in the run from 60 s and at 412 s in the run from 400
      // s. The shift must come before Run is built from these options.
      for (auto& c : o.clockSteps) c.at += start;
      trackrun::Run run(o);
      // The bound is inclusive: 20 epochs make 21 snaps, the first of which starts the filter.
      for (int s = 0; s <= epochs; ++s) {
        TQkRawResults raw{};
        navsnaps::SnapTruth truth{};
        EXPECT_TRUE(run.gen.Snap(start + s, &raw, &truth));
        // The measurements change but the truth stays as generated, so whatever the fault does to
        // the solution counts as error.
        if (editSnap) editSnap(static_cast<double>(s), raw);
        run.truth = truth;
        run.Feed(raw);
        EXPECT_TRUE(trackrun::Finite(*run.t)) << seed << " " << start << " " << s;
        if (s > 0) {
          EXPECT_TRUE(trackrun::Healthy(run.t->covariances.Pv)) << seed << " " << s;
          EXPECT_TRUE(trackrun::Healthy(run.t->covariances.Pr)) << seed << " " << s;
        }
        if (s == 0) f.firstFix.push_back(run.PositionError());
      }
      // Errors are taken after the last snap: a fault may disturb the run in between, but its
      // effect must have worn off by the end.
      f.position.push_back(run.PositionError());
      f.velocity.push_back(run.VelocityError());
      f.drift.push_back(std::fabs(*QkTrajectTerm(&run.t->solutionTraject, 11) -
                                  trackrun::TrueDrift(run.gen, start + epochs)));
    }
  return f;
}

// The fault tests share these limits, so a blunder or clock step has to end as well as an
// undisturbed static run must.
void ExpectStaticBounds(const Figures& f) {
  EXPECT_LT(Percentile(f.firstFix, 1.0), 30.0);
  EXPECT_LT(Percentile(f.position, 0.9), 10.0);
  EXPECT_LT(Percentile(f.velocity, 0.9), 0.2);
  EXPECT_LT(Percentile(f.drift, 0.9), 0.5);
}

TEST(KalmanSky, StaticSite) { ExpectStaticBounds(ShortRuns(navsnaps::kOpenSky, 30)); }

// In motion the velocity limit is 0.3 instead of 0.2, and the final position and drift carry no
// limit.
TEST(KalmanSky, Drive) {
  const Figures f = ShortRuns(kDrive.c_str(), 20);
  EXPECT_LT(Percentile(f.firstFix, 1.0), 30.0);
  EXPECT_LT(Percentile(f.velocity, 0.9), 0.3);
}

TEST(KalmanSky, RangeBlunder) {
  ExpectStaticBounds(ShortRuns(navsnaps::kOpenSky, 30, [](navsnaps::Options& o) {
    // +500 m on the satellite listed second (the generator lists by elevation) for 3 snaps.
    o.prns = {};
    TQkRawResults raw{};
    navsnaps::SnapTruth truth{};
    // This separate generator finds the satellite number before any blunder is added. It looks at
    // 60 s, so the runs from 400 s disturb the satellite that was second at that time.
    navsnaps::Generator g(o);
    g.Snap(60.0, &raw, &truth);
    for (double at : {10.0, 11.0, 12.0}) o.blunders.push_back({raw.measurements[1].svid, at, 500.0});
  }));
}

TEST(KalmanSky, ReceiverClockStep) {
  ExpectStaticBounds(ShortRuns(navsnaps::kOpenSky, 30, [](navsnaps::Options& o) {
    // A receiver clock step shifts all ranges alike, so it belongs in the clock bias; the position
    // limit shows whether some of it leaked into the coordinates.
    o.clockSteps.push_back({12.0, 5000.0});
  }));
}

TEST(KalmanSky, DopplerBlunder) {
  // 5 m/s is about 26 Hz at L1. The fault follows the place in the list, not the satellite number,
  // and hits snaps 10, 11 and 12.
  ExpectStaticBounds(ShortRuns(navsnaps::kOpenSky, 30, {}, [](double s, TQkRawResults& raw) {
    if (s >= 10.0 && s < 13.0)
      raw.measurements[2].doppler -= static_cast<float>(5.0 * navsnaps::kL1 / navsnaps::kLight);
  }));
}

TEST(KalmanSky, BadSnaps) {
  struct Case {
    const char* name;
    int keep;  // satellites left in the snap
    const char* code;
  } cases[] = {{"empty", 0, "a1dg"}, {"one", 1, "a1d3"}, {"two", 2, "a1d3"}};
  for (const Case& c : cases) {
    // At the start: no least-squares fix.
    trackrun::Run run(Noisy(5));
    TQkRawResults raw{};
    navsnaps::SnapTruth truth{};
    ASSERT_TRUE(run.gen.Snap(100.0, &raw, &truth));
    // Lowering the count hides the remaining measurements, although the array still holds them.
    raw.count = static_cast<u16>(c.keep);
    LogCapture log;
    run.Feed(raw);
    EXPECT_GE(log.Count(c.code), 1u) << c.name;
    EXPECT_EQ(run.t->errorEstimate, 1000.0f) << c.name;
    // The request stays set, so a later good snap can start the filter; the steps below depend on
    // that.
    EXPECT_EQ(run.t->initialisationRequest, 1) << c.name;
    EXPECT_TRUE(trackrun::Finite(*run.t)) << c.name;
    // While tracking: the filters carry on or predict, and nothing becomes non-finite.
    for (int s = 1; s <= 8; ++s) run.Step(100.0 + s);
    ASSERT_EQ(run.t->initialisationRequest, 0);
    for (int s = 9; s <= 12; ++s) {
      ASSERT_TRUE(run.gen.Snap(100.0 + s, &raw, &truth));
      raw.count = static_cast<u16>(c.keep);
      run.Feed(raw);
      EXPECT_TRUE(trackrun::Finite(*run.t)) << c.name << " " << s;
    }
  }
  // The all-zero position.
  const double zero[3] = {0.0, 0.0, 0.0};
  // All zeros is the Earth's centre, where latitude and longitude are undefined, so the
  // preparation must report failure instead of passing non-finite numbers on.
  trackrun::Run run(Noisy(5), zero);
  LogCapture log;
  run.Step(100.0);
  EXPECT_EQ(run.t->preparationFailure[0], -1);
  EXPECT_EQ(run.t->errorEstimate, 1000.0f);
  EXPECT_TRUE(trackrun::Finite(*run.t));
}

}  // namespace
