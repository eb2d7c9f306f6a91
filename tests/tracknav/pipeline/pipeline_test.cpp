// The whole tracking pipeline through QkTrackingNavigationPosition on the measurement
// generator's sky (static site, a 15 m/s drive towards 45 degrees, an outage, three satellites
// with terrain heights), the decisions of fusion and termination, and the output thread's
// prediction against WGS-84.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "support/himap_writer.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "tracknav/fusion.h"
#include "tracknav/height_database.h"
#include "tracknav/kalman/track_run.h"
#include "tracknav/kalman_model.h"
#include "tracknav/output_prediction.h"
#include "tracknav/termination.h"

namespace {

using trackrun::Percentile;

const std::string kDrive = std::string(SORVANE_SOURCE_DIR) + "/data/scenarios/drive.xml";
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kA = 6378137.0, kE2 = 6.69437999014e-3;  // WGS-84

navsnaps::Options Noisy(unsigned seed, const char* scenario = navsnaps::kOpenSky) {
  navsnaps::Options o;
  o.scenario = scenario;
  o.rangeNoise = 3.0;
  o.dopplerNoise = 0.05 * navsnaps::kL1 / navsnaps::kLight;
  o.seed = seed;
  return o;
}

double Rms(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return v.empty() ? NAN : std::sqrt(s / static_cast<double>(v.size()));
}

double AngleError(double a, double b) { return std::fabs(std::remainder(a - b, 360.0)); }

struct Snap {
  int index;
  double horizontal, up, speedError, headingError;
  trackrun::Run* run;
};

// Runs over 4 seeds and 2 start times; `each` sees every snap, `edit` may change its raw results.
void Runs(const char* scenario, int snaps, const std::function<void(const Snap&)>& each,
          const std::function<void(int, TQkRawResults&)>& edit = {}, u32 platform = 0,
          void* database = nullptr) {
  for (unsigned seed = 1; seed <= 4; ++seed)
    for (double start : {60.0, 400.0}) {
      trackrun::Run run(Noisy(seed, scenario), nullptr, platform, 0, database);
      for (int s = 0; s < snaps; ++s) {
        TQkRawResults raw{};
        navsnaps::SnapTruth truth{};
        ASSERT_TRUE(run.gen.Snap(start + s, &raw, &truth));
        if (edit) edit(s, raw);
        run.truth = truth;
        run.Feed(raw);
        ASSERT_TRUE(trackrun::Finite(*run.t)) << seed << " " << start << " " << s;
        Snap out{s, 0, 0, 0, 0, &run};
        run.ResultError(&out.horizontal, &out.up);
        const TQkEnu v = run.TrueVelocity();
        out.speedError = std::sqrt(std::pow(run.nav.velocity[0] - v.north, 2) +
                                   std::pow(run.nav.velocity[1] - v.east, 2) +
                                   std::pow(run.nav.velocity[2] - v.up, 2));
        const double trueHeading = std::atan2(v.east, v.north) * kRadToDeg;
        out.headingError = AngleError(run.nav.heading, trueHeading);
        each(out);
      }
    }
}

TEST(Pipeline, StaticSite) {
  std::vector<double> firstFix, horizontalRms, upRms, drift, residual;
  std::vector<double> horizontal, up;
  int zeroVelocityRuns = 0, runs = 0;
  bool stillRunZero = true;
  Runs(navsnaps::kOpenSky, 61, [&](const Snap& s) {
    const TQkNavResult& n = s.run->nav;
    if (s.index == 0) {
      EXPECT_EQ(n.status, 0);
      firstFix.push_back(std::hypot(s.horizontal, s.up));
      horizontal.clear();
      up.clear();
      stillRunZero = true;
      return;
    }
    EXPECT_EQ(n.status, 0) << s.index;
    horizontal.push_back(s.horizontal);
    up.push_back(s.up);
    if (s.index >= 30)
      stillRunZero = stillRunZero && n.velocity[0] == 0.0 && n.velocity[1] == 0.0 &&
                     n.velocity[2] == 0.0;
    if (s.index == 60) {
      horizontalRms.push_back(Rms(horizontal));
      upRms.push_back(Rms(up));
      drift.push_back(std::fabs(n.clockDrift - trackrun::TrueDrift(s.run->gen, s.run->truth.t)));
      residual.push_back(n.meanSquareResidual);
      ++runs;
      if (stillRunZero) ++zeroVelocityRuns;
    }
  });
  EXPECT_LT(Percentile(firstFix, 1.0), 30.0);
  EXPECT_LT(Percentile(horizontalRms, 0.9), 8.0);
  EXPECT_LT(Percentile(upRms, 0.9), 15.0);
  EXPECT_LT(Percentile(drift, 0.9), 0.2);
  // 3 m of range noise: the mean square pseudorange residual stays near 9 m^2.
  EXPECT_LT(Percentile(residual, 0.9), 40.0);
  // Platform type 0: a standing receiver reports no velocity from snap 30 on.
  EXPECT_GE(zeroVelocityRuns, runs * 9 / 10);
}

TEST(Pipeline, Drive) {
  std::vector<double> speed, heading, horizontal, rms;
  std::vector<double> runHorizontal;
  int covered = 0, counted = 0;
  Runs(kDrive.c_str(), 41, [&](const Snap& s) {
    const TQkNavResult& n = s.run->nav;
    if (s.index == 0) runHorizontal.clear();
    EXPECT_EQ(n.status, 0) << s.index;
    runHorizontal.push_back(s.horizontal);
    if (s.index >= 1) {
      ++counted;
      if (s.horizontal <= 3.0 * n.horizontalError) ++covered;
    }
    if (s.index >= 20) {
      speed.push_back(s.speedError);
      heading.push_back(s.headingError);
    }
    if (s.index == 40) rms.push_back(Rms(runHorizontal));
  });
  EXPECT_LT(Rms(speed), 0.3);
  EXPECT_LT(Percentile(heading, 0.95), 2.0);
  EXPECT_LT(Percentile(rms, 0.9), 12.0);
  EXPECT_GE(covered, counted * 95 / 100);
}

TEST(Pipeline, SatelliteAidingSeesTheFilterState) {
  // The next snap's satellite aiding predicts from the reference point and the first
  // trajectory's velocity: after each fix they hold the filter's position and velocity.
  trackrun::Run run(Noisy(6, kDrive.c_str()));
  for (int s = 0; s < 15; ++s) {
    ASSERT_TRUE(run.Step(200.0 + s));
    const TQkEcef& r = run.t->referencePoint;
    EXPECT_LT(std::sqrt(std::pow(r.x - run.truth.pos[0], 2) + std::pow(r.y - run.truth.pos[1], 2) +
                        std::pow(r.z - run.truth.pos[2], 2)),
              30.0)
        << s;
    const TQkEnu v = run.TrueVelocity();
    EXPECT_NEAR(run.t->firstTraject.velocity[0], v.north, 0.5) << s;
    EXPECT_NEAR(run.t->firstTraject.velocity[1], v.east, 0.5) << s;
  }
}

TEST(Pipeline, OutageInTheDrive) {
  std::vector<double> recovered;
  double errorAt29 = 0.0;
  int belowWithinTen = 0, runs = 0;
  bool below = false;
  Runs(
      kDrive.c_str(), 50,
      [&](const Snap& s) {
        const TQkNavResult& n = s.run->nav;
        if (s.index == 29) errorAt29 = s.horizontal;
        if (s.index >= 30 && s.index <= 32) {
          // Predicted fixes from the last state.
          EXPECT_EQ(n.status, 0) << s.index;
          EXPECT_NE(n.flags & 0x01, 0) << s.index;
          EXPECT_LT(std::hypot(s.horizontal, s.up), 15.0 + 1.0 * (s.index - 29) + errorAt29)
              << s.index;
          EXPECT_EQ(n.satellitesUsed, 0);
        }
        if (s.index == 32) {
          EXPECT_EQ(s.run->t->initialisationRequest, 1);
        }
        if (s.index == 33 || s.index == 34) {
          EXPECT_EQ(n.status, 2) << s.index;
        }
        if (s.index == 35) {
          EXPECT_EQ(n.status, 0);
          recovered.push_back(s.horizontal);
          below = false;
          ++runs;
        }
        if (s.index >= 35 && s.index < 45 && s.horizontal < 15.0 && !below) {
          below = true;
          ++belowWithinTen;
        }
      },
      [](int s, TQkRawResults& raw) {
        if (s >= 30 && s < 35) raw.count = 0;
      });
  EXPECT_LT(Percentile(recovered, 1.0), 30.0);
  EXPECT_EQ(belowWithinTen, runs);
}

// A car under way while every pseudorange moves together by 100 m a snap for five snaps (the
// common part of a snap's time tag when its length changes): the filter takes the common part
// as clock and keeps the fix, also with PRN 1 listed, whose satellite clock (0.469 ms on the
// bundled day) is near half a code period from the others'.
TEST(Pipeline, CommonRangeStepsOnTheMove) {
  std::vector<double> horizontal;
  for (unsigned seed = 1; seed <= 4; ++seed)
    for (double start : {60.0, 400.0}) {
      navsnaps::Options o = Noisy(seed, kDrive.c_str());
      for (int k = 0; k < 5; ++k) o.clockSteps.push_back({start + 20.0 + k, 100.0});
      trackrun::Run run(o);
      bool listed = false;
      for (int s = 0; s < 40; ++s) {
        ASSERT_TRUE(run.Step(start + s));
        for (const navsnaps::SatTruth& sat : run.truth.sats) listed = listed || sat.prn == 1;
        EXPECT_EQ(run.nav.status, 0) << seed << " " << start << " " << s;
        double h = 0.0, up = 0.0;
        run.ResultError(&h, &up);
        if (s >= 10) horizontal.push_back(h);
      }
      EXPECT_TRUE(listed);
    }
  EXPECT_LT(Percentile(horizontal, 0.95), 25.0);
}

// A static site on the bundled day with the receiver clock 4 us (1,200 m) off GPS, below the
// bias the navigation reports, so it carries it: the satellites' clock terms there spread
// over more than a millisecond. At 07:22:41 PRN 26 sets and at 19:06:05 PRN 16 rises (the
// satellites the engine used then); each change once flipped which satellites came out a
// code period off, every innovation sat a millisecond off, the clock check took it for a
// receiver clock jump and the carried bias fell to 0 with nothing reported. The carried bias
// must follow the receiver clock through both, over noise seeds.
TEST(Pipeline, CarriedClockBiasThroughASatelliteChangeOnSpreadClockTerms) {
  struct Case {
    int change;  // s of the day
    std::vector<int> prns;
    int changing;  // PRN
    bool setting;  // leaves at the change, else joins there
  };
  const Case cases[] = {
      {26561, {2, 3, 4, 6, 7, 9, 16, 20, 30, 26}, 26, true},
      {68765, {2, 4, 5, 12, 18, 20, 25, 26, 29, 31, 16}, 16, false},
  };
  TempFolder folder;
  std::vector<double> biasError;
  for (const Case& c : cases) {
    // The scenario starts 30 s before the change, on the ephemerides broadcast then.
    constexpr double kLead = 30.0;
    const std::string scenario = folder.Path("day-" + std::to_string(c.change) + ".xml");
    std::FILE* f = std::fopen(scenario.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f,
                 "<scenario><ephemeris file=\"%s/data/brdc0010.22n\"/>"
                 "<start week=\"2190\" seconds=\"%d\"/>"
                 "<receiver latitude=\"46.5197\" longitude=\"6.6323\" height=\"450\"/>"
                 "<clock offset=\"0.000004\" drift-ppm=\"0\"/>"
                 "<signal cn0=\"45\" noise=\"on\" seed=\"7\" ionosphere=\"on\" "
                 "troposphere=\"on\"/></scenario>\n",
                 SORVANE_SOURCE_DIR, 518400 + c.change - static_cast<int>(kLead));
    std::fclose(f);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      navsnaps::Options o = Noisy(seed, scenario.c_str());
      o.prns = c.prns;
      if (c.setting) {
        o.outages.push_back({c.changing, kLead, 1e9});
      } else {
        o.outages.push_back({c.changing, 0.0, kLead});
      }
      trackrun::Run run(o);
      for (int s = 0; s < 70; ++s) {
        ASSERT_TRUE(run.Step(s));
        if (s < 15) continue;
        EXPECT_EQ(run.nav.status, 0) << c.change << " " << seed << " " << s;
        biasError.push_back(std::fabs(run.t->carriedClockBias - run.truth.clockBias));
      }
    }
  }
  EXPECT_LT(Percentile(biasError, 0.95), 30.0);
  EXPECT_LT(Percentile(biasError, 1.0), 100.0);
}

// Three satellites from snap 10 on, on the static site.
void KeepThree(int s, TQkRawResults& raw) {
  if (s < 10 || raw.count < 5) return;
  raw.measurements[1] = raw.measurements[2];
  raw.measurements[2] = raw.measurements[4];
  raw.count = 3;
}

TEST(Pipeline, AltitudeAidingWithThreeSatellites) {
  TempRoot root;
  std::filesystem::create_directories(root.Host("/data"));
  navsnaps::Generator g(Noisy(1));
  TQkRawResults raw{};
  navsnaps::SnapTruth truth{};
  ASSERT_TRUE(g.Snap(60.0, &raw, &truth));
  THiMapPlan plan;
  THiMapTile tile = HiMapTileOfNode(plan, HiMapNodeLat(plan, truth.lat * kRadToDeg),
                                    HiMapNodeLon(plan, truth.lon * kRadToDeg),
                                    HiMapTileKind::kConstant);
  tile.constant = static_cast<s16>(std::lround(truth.height));
  tile.quality = 5;
  plan.tiles = {tile};
  ASSERT_EQ(HiMapWrite(plan, root.Host("/data/HiMap.db")), 0);
  TQkHeightDatabase* db = nullptr;
  ASSERT_EQ(QkHeightDatabaseCreate(&db, "/data/HiMap.db"), 0);

  std::vector<double> up, horizontal;
  int used = 0;
  Runs(
      navsnaps::kOpenSky, 50,
      [&](const Snap& s) {
        if (s.index < 10) return;
        EXPECT_TRUE(s.run->nav.status == 0 || s.run->nav.status == 5) << s.index;
        up.push_back(std::fabs(s.up));
        horizontal.push_back(s.horizontal);
        used += s.run->t->databaseAltitudeUsed;
      },
      KeepThree, 0, db);
  EXPECT_LT(Percentile(up, 0.9), 10.0);
  EXPECT_LT(Percentile(horizontal, 0.9), 50.0);
  EXPECT_GT(used, 0);
  QkHeightDatabaseDestroy(&db);

  // Without the database: fixes or discarded fixes, never a crash.
  Runs(navsnaps::kOpenSky, 30, [&](const Snap& s) {
    EXPECT_TRUE(s.run->nav.status == 0 || s.run->nav.status == 5) << s.index;
  }, KeepThree);
}

// The first fix of a context created 3 km north of the receiver, from three satellites of the
// first snap: the altitude row (the initial altitude, the site's height) makes up the fourth
// equation, so the fix lands near the site whether its DOP lets it out or not. The position
// it leaves is the one the next snap's windows are predicted from.
TEST(Pipeline, ThreeSatelliteFirstFixFromAFarReference) {
  std::vector<double> errors;
  for (unsigned seed = 1; seed <= 3; ++seed)
    for (double start : {60.0, 900.0, 2400.0})
      for (const auto& pick : {std::array<int, 3>{0, 1, 2}, {0, 2, 4}, {1, 3, 5}, {2, 3, 4}}) {
        trackrun::Run run(Noisy(seed));
        TQkRawResults raw{};
        ASSERT_TRUE(run.gen.Snap(start, &raw, &run.truth));
        ASSERT_GE(raw.count, 6);
        const double lat = run.truth.lat + 3000.0 / 6378137.0;
        const TQkLla north{lat, run.truth.lon, run.truth.height};
        TQkEcef reference{};
        Lla2EcefC(&north, &reference);
        ASSERT_GE(QkTrackingCreate(run.t.get(), run.pad.data(), static_cast<u32>(run.pad.size()),
                                   &run.info, 0.0f, reference, run.history, 0, 0, nullptr, 1,
                                   static_cast<s16>(std::lround(run.truth.height)), 0, 0, nullptr),
                  0);
        TQkRawResults three = raw;
        for (int k = 0; k < 3; ++k) three.measurements[k] = raw.measurements[pick[k]];
        three.count = 3;
        run.Feed(three);
        // A fix that fails outright leaves the reference where it was.
        const TQkEcef& u = run.t->userEcef;
        if (u.x == reference.x && u.y == reference.y && u.z == reference.z) continue;
        errors.push_back(run.PositionError());
        if (run.nav.status == 0) {
          double horizontal = 0.0, up = 0.0;
          run.ResultError(&horizontal, &up);
          EXPECT_LT(horizontal, 100.0) << seed << " " << start << " " << pick[1];
        }
      }
  // 3 m of range noise through DOPs of up to about 10.
  EXPECT_LT(Percentile(errors, 0.5), 30.0);
  EXPECT_LT(Percentile(errors, 0.95), 150.0);
}

// A navigation re-created inside tracking (a reset) at the last fix, over the history the old
// context filled, with its first call asking for the start regressions (as the engine does
// when the snaps are short). Those old epochs were solved against the other context's clock:
// the new context's first fixes must come from its own measurements, near the site, and the
// ones after them too.
TEST(Pipeline, ReCreatedNavigationOverTheKeptHistory) {
  constexpr u32 kStartRegressions = 0x400 | 0x800;
  std::vector<double> errors;
  for (unsigned seed = 1; seed <= 4; ++seed)
    for (double start : {60.0, 400.0, 1500.0})
      for (u32 asked : {0x400u, 0x800u, kStartRegressions}) {
        trackrun::Run run(Noisy(seed));
        run.flags = 0x12;
        for (int s = 0; s < 15; ++s) ASSERT_TRUE(run.Step(start + s));
        ASSERT_EQ(run.nav.status, 0);
        const TQkEcef last{run.nav.ecef[0], run.nav.ecef[1], run.nav.ecef[2]};
        ASSERT_GE(QkTrackingCreate(run.t.get(), run.pad.data(), static_cast<u32>(run.pad.size()),
                                   &run.info, 0.0f, last, run.history, 0, 0, nullptr, 1,
                                   static_cast<s16>(std::lround(run.truth.height)), 0, 0,
                                   nullptr),
                  0);
        run.flags = 0x12 | asked;
        for (int s = 15; s < 20; ++s) {
          ASSERT_TRUE(run.Step(start + s));
          run.flags = 0x12;
          ASSERT_EQ(run.nav.status, 0) << seed << " " << start << " " << asked << " " << s;
          double horizontal = 0.0, up = 0.0;
          run.ResultError(&horizontal, &up);
          errors.push_back(std::hypot(horizontal, up));
          EXPECT_LT(horizontal, 50.0) << seed << " " << start << " " << asked << " " << s;
        }
      }
  // 3 m of range noise through open-sky DOPs.
  EXPECT_LT(Percentile(errors, 0.5), 10.0);
  EXPECT_LT(Percentile(errors, 0.95), 25.0);
}

TEST(Pipeline, BadSnapsGiveNoFix) {
  trackrun::Run run(Noisy(7));
  for (int s = 0; s < 6; ++s) ASSERT_TRUE(run.Step(100.0 + s));
  ASSERT_EQ(run.nav.status, 0);
  const TQkSavedFix saved = run.d->navQc.lastFix;
  ASSERT_EQ(saved.valid, 1);
  struct Case {
    const char* name;
    double at;
  } cases[] = {{"duplicate", 105.0}, {"backwards", 103.0}};
  for (const Case& c : cases) {
    LogCapture log;
    run.Step(c.at);
    EXPECT_EQ(run.nav.status, 2) << c.name;
    EXPECT_EQ(run.t->errorEstimate, 1000.0f) << c.name;
    EXPECT_GE(log.Count("a1cX"), 1u) << c.name;
    EXPECT_TRUE(trackrun::Finite(*run.t)) << c.name;
    EXPECT_EQ(std::memcmp(&run.d->navQc.lastFix, &saved, sizeof saved), 0) << c.name;
  }
  // Tracking goes on afterwards.
  for (int s = 6; s < 10; ++s) ASSERT_TRUE(run.Step(100.0 + s));
  EXPECT_EQ(run.nav.status, 0);
  // At the start, snaps with 0, 1 or 2 satellites give no fix.
  for (int keep = 0; keep <= 2; ++keep) {
    trackrun::Run fresh(Noisy(7));
    TQkRawResults raw{};
    ASSERT_TRUE(fresh.gen.Snap(100.0, &raw, &fresh.truth));
    raw.count = static_cast<u16>(keep);
    fresh.Feed(raw);
    EXPECT_EQ(fresh.nav.status, 2) << keep;
    EXPECT_EQ(fresh.t->errorEstimate, 1000.0f) << keep;
  }
}

// ---- decisions -----------------------------------------------------------------------------

TEST(PipelineDecisions, ClockBiasReport) {
  trackrun::Run run(Noisy(2));
  for (int s = 0; s < 8; ++s) run.Step(100.0 + s);
  ASSERT_EQ(run.t->initialisationRequest, 0);
  ASSERT_GE(run.t->solvedSnaps, 3);
  for (double bias : {10000.0, 10001.0, -10001.0}) {
    run.t->clockBiasReported = 0;
    run.t->rangeTraject.clockBias = bias;
    TrackingNavSolutionManagerTerminate(nullptr, run.d.get(), 0);
    EXPECT_EQ(run.t->clockBiasReported, std::fabs(bias) > 10000.0 ? 1 : 0) << bias;
  }
  // Reported: the result carries it, the context keeps it in seconds, the filters drop it.
  run.t->flagReportBias = 1;
  run.t->rangeTraject.clockBias = 12345.0;
  TrackingNavSolutionManagerTerminate(nullptr, run.d.get(), 0);
  EXPECT_EQ(run.nav.clockBias, 12345.0);
  EXPECT_NEAR(run.t->clockBiasSeconds, 12345.0 / 299792458.0, 1e-15);
  EXPECT_EQ(run.t->rangeTraject.clockBias, 0.0);
  EXPECT_EQ(run.t->clockBiasReported, 0);
  EXPECT_EQ(run.t->errorEstimate, 1000.0f);
}

TEST(PipelineDecisions, ThreeAndFourSatelliteQualityControl) {
  struct Case {
    double axis, age;
    int satellites;
    double hdop;
    bool discarded;
  } cases[] = {
      {150.0, 10.0, 3, 2.0, true},   // 1000^2 >= max(250,200, 250,000)
      {50.0, 10.0, 3, 2.0, false},   // a small ellipse keeps it
      {150.0, 10.0, 4, 2.0, false},  // four satellites need an HDOP above 10
      {150.0, 10.0, 4, 11.0, true},
      {150.0, 3601.0, 3, 2.0, false},  // a reference older than an hour: no decision
  };
  for (const Case& c : cases) {
    auto d = std::make_unique<TQkAgpsData>();
    auto t = std::make_unique<TQkTracking>();
    TQkNavResult nav{};
    d->tracking = t.get();
    t->navResult = &nav;
    nav.status = 0;
    nav.satellitesUsed = static_cast<u16>(c.satellites);
    nav.hdop = c.hdop;
    nav.ellipseSemiMajor = c.axis;
    nav.latitude = 0.8;
    nav.longitude = 0.1;
    nav.time = TQkAgpsTime{2190, 0, 520300, 0};
    TQkSavedFix& last = d->navQc.lastFix;
    last.valid = 1;
    last.latitude = 0.8 - 1000.0 / 6378137.0;  // 1000 m south on the engine's distance
    last.longitude = 0.1;
    last.week = 2190;
    last.seconds = static_cast<u32>(520300 - c.age);
    last.horizontalVariance = 100.0f;
    last.verticalVariance = 100.0f;
    QkNav34SvQualityControl(d.get());
    EXPECT_EQ(d->navQc.positionDiscarded != 0, c.discarded) << c.axis << " " << c.age;
    EXPECT_EQ(d->navQc.keepLeastSquares != 0, c.discarded);
  }
  // The offset test in double: 100 km squared does not wrap.
  EXPECT_TRUE(QkNavQcDiscard(3, 2.0, 150.0, 100000.0, 10.0, 200.0, false));
}

TEST(PipelineDecisions, HeadingAndFusionRules) {
  EXPECT_DOUBLE_EQ(QkNavHeadingFromAngle(-360.0), 90.0);  // 450 folds to 90
  EXPECT_DOUBLE_EQ(QkNavHeadingFromAngle(120.0), 330.0);  // -30 folds to 330
  EXPECT_DOUBLE_EQ(QkNavHeadingFromAngle(90.0), 0.0);
  EXPECT_DOUBLE_EQ(QkNavHeadingFromAngle(-270.0), 0.0);   // 360 is 0
  struct Regime {
    s32 k;
    double vq, standing;
    int scale;
  } regimes[] = {{14, 20.0, 0.0, 32}, {15, 0.69, 0.0, 8}, {15, 0.7, 0.0, 8}, {15, 1.2, 0.0, 4},
                 {15, 2.0, 0.0, 2},   {15, 5.0, 0.0, 1},  {15, 10.0, 0.0, 1}, {15, 3.0, 1.5, 8}};
  for (const Regime& r : regimes)
    EXPECT_EQ(QkFusionNoiseScale(r.k, r.vq, r.standing), r.scale) << r.k << " " << r.vq;
  EXPECT_DOUBLE_EQ(QkLimitFusionOffset(10.0, 2.0), 6.0);
  EXPECT_DOUBLE_EQ(QkLimitFusionOffset(-10.0, -2.0), -6.0);
  EXPECT_DOUBLE_EQ(QkLimitFusionOffset(7.0, 2.0), 7.0);  // |7 - 2| = 5 is not above 6
  double v[3] = {60.0, 80.0, 10.0};
  QkLimitPredictedVelocity(v, false);
  EXPECT_NEAR(std::hypot(v[0], v[1]), 80.0, 1e-9);
  EXPECT_NEAR(v[0] / v[1], 0.75, 1e-12);
  EXPECT_EQ(v[2], 0.0);
  double w[3] = {10.0, 0.0, 1.0};
  QkLimitPredictedVelocity(w, true);
  EXPECT_DOUBLE_EQ(w[0], 9.5);
  EXPECT_DOUBLE_EQ(w[2], 0.95);
}

TEST(PipelineDecisions, FusionLimiterAndPredictedHeight) {
  auto context = [](double quality) {
    auto t = std::make_unique<TQkTracking>();
    KalmanLayoutCovariances(&t->covariances, 8);
    KalmanLayoutMatrices(&t->kalman, 8);
    const TQkLla at{46.5 / kRadToDeg, 6.6 / kRadToDeg, 100.0};
    Lla2EcefC(&at, &t->userEcef);
    t->snapInterval = 1.0;
    t->kalmanPhaseCounter = 20;
    t->smoothedHorizontalSpeed = 3.0;
    t->velocityQuality = quality;
    t->previousOutputLla = at;
    t->rangeTraject.position[1] = 10.0;  // east offset
    t->rangeTraject.velocity[1] = 2.0;
    t->preparationFailure[0] = -1;       // the prediction path
    return t;
  };
  for (double quality : {2.5, 2.6}) {
    auto t = context(quality);
    t->rangeTraject.position[2] = 50.0;
    const TQkEcef before = t->userEcef;
    RunFusionKalmanDegen(t.get());
    TQkEnu moved{};
    Ecef2EnuCoord(&t->userEcef, &before, &moved);
    EXPECT_NEAR(moved.east, quality <= 2.5 ? 6.0 : 10.0, 1e-6) << quality;
    EXPECT_NEAR(moved.up, 50.0, 1e-3);
    // The output height moves a fifth of the way.
    EXPECT_NEAR(t->outputLla.height, 0.2 * 150.0 + 0.8 * 100.0, 1e-3);
  }
}

// ---- output prediction ---------------------------------------------------------------------

TEST(OutputPrediction, NorthwardAgainstTheMeridianRadius) {
  std::vector<u8> scratch(kQkTrackingPredictionMemSize);
  const double lat = 46.5197 / kRadToDeg, h = 450.0;
  const TQkLla start{lat, 6.6323 / kRadToDeg, h};
  TQkEcef e{};
  Lla2EcefC(&start, &e);
  const double ecef[3] = {e.x, e.y, e.z};
  TQkNavResult nav{};
  nav.latitude = start.latitude;
  nav.longitude = start.longitude;
  nav.height = h;
  nav.velocity[0] = 1.0;  // north
  nav.pdop = 1.7;
  ASSERT_EQ(TrackPredictNonKalmanStateUpdate2(scratch.data(), static_cast<u32>(scratch.size()),
                                              ecef, nullptr, 2.5, &nav, nullptr, nullptr, 7),
            0);
  const double s = std::sin(lat);
  const double meridian = kA * (1.0 - kE2) / std::pow(1.0 - kE2 * s * s, 1.5);
  EXPECT_NEAR((nav.latitude - lat) * (meridian + h), 2.5, 1e-3);
  EXPECT_NEAR(nav.longitude, start.longitude, 1e-3 / 6.4e6);
  EXPECT_EQ(nav.height, h);
  EXPECT_EQ(nav.status, 0);
  EXPECT_EQ(nav.satellitesUsed, 7);
  EXPECT_EQ(nav.pdopSecond, 1.7);
  EXPECT_EQ(nav.flags & 0x02, 0);  // engine control's "not predictable" stays clear

  // Nothing to predict, a short region, no position: -6 and the result unchanged.
  LogCapture log;
  const TQkNavResult kept = nav;
  EXPECT_EQ(TrackPredictNonKalmanStateUpdate2(scratch.data(), static_cast<u32>(scratch.size()),
                                              ecef, nullptr, 0.0, &nav, nullptr, nullptr, 7),
            -6);
  EXPECT_EQ(log.Count("a1gr"), 1u);
  EXPECT_EQ(TrackPredictNonKalmanStateUpdate2(scratch.data(), kQkTrackingPredictionMemSize - 1,
                                              ecef, nullptr, 1.0, &nav, nullptr, nullptr, 7),
            -6);
  EXPECT_EQ(log.Count("a1gt"), 1u);
  EXPECT_EQ(TrackPredictNonKalmanStateUpdate2(scratch.data(), static_cast<u32>(scratch.size()),
                                              nullptr, nullptr, 1.0, &nav, nullptr, nullptr, 7),
            -6);
  EXPECT_EQ(std::memcmp(&kept, &nav, sizeof nav), 0);
  // At the Earth's centre with no velocity: status 2.
  const double centre[3] = {0.0, 0.0, 0.0};
  nav.velocity[0] = 0.0;
  EXPECT_EQ(TrackPredictNonKalmanStateUpdate2(scratch.data(), static_cast<u32>(scratch.size()),
                                              centre, nullptr, 1.0, &nav, nullptr, nullptr, 7),
            -6);
  EXPECT_EQ(nav.status, 2);
}

}  // namespace
