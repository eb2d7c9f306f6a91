// Heading filters, the speed-change tracker and the drive-track smoother, checked against
// angles worked by hand and against tracks from the test generator (true positions known).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "records/tracking.h"
#include "support/log_capture.h"
#include "tracknav/drive_track.h"
#include "tracknav/kalman_model.h"
#include "track_generator.h"

namespace {

constexpr double kDeg = M_PI / 180.0;

double AngleDiff(double a, double b) {
  double d = std::fmod(a - b + 3.0 * M_PI, 2.0 * M_PI) - M_PI;
  return std::fabs(d);
}

TEST(Angles, UnwrapAndFilter) {
  const struct {
    double next, previous, alpha, step, out;
  } cases[] = {
      {-170 * kDeg, 170 * kDeg, 1.0, 45.0, -170 * kDeg},  // across +-pi the short way
      {170 * kDeg, -170 * kDeg, 0.5, 45.0, 180 * kDeg},
      {90 * kDeg, 0.0, 1.0, 45.0, 45 * kDeg},  // step limit
      {90 * kDeg, 0.0, 0.5, 45.0, 22.5 * kDeg},
      {-30 * kDeg, 0.0, 0.5, 45.0, -15 * kDeg},
  };
  for (const auto& e : cases) {
    double out = 0;
    FilterAngle(e.next, e.previous, e.alpha, e.step, &out);
    EXPECT_LT(AngleDiff(out, e.out), 1e-12) << e.next / kDeg << " " << e.previous / kDeg;
    EXPECT_LE(std::fabs(out), M_PI);
  }
  double out = 0;
  UnwrapAngle(7.0 * M_PI / 2.0, &out);
  EXPECT_NEAR(out, -M_PI / 2.0, 1e-12);
  UnwrapAngle(1e300, &out);  // far out, still returns
  EXPECT_LE(std::fabs(out), M_PI);
  UnwrapAngle(std::numeric_limits<double>::infinity(), &out);
  EXPECT_TRUE(std::isinf(out));
  EXPECT_TRUE(std::isinf(Modulu_Double(std::numeric_limits<double>::infinity(), M_PI)));
  EXPECT_TRUE(std::isnan(Modulu_Double(std::numeric_limits<double>::quiet_NaN(), M_PI)));
  EXPECT_NEAR(Modulu_Double(-1.0, M_PI), M_PI - 1.0, 1e-15);
  EXPECT_NEAR(Modulu_Double(7.0, M_PI), 7.0 - 2.0 * M_PI, 1e-15);
  double a = 0;
  const double alphas[][2] = {
      {0.0, 0.1}, {10.0, 0.9}, {1.0, 1.0 / 1.7 - 0.11}, {-1.0, 1.0 / 1.7 - 0.11}};
  for (const auto& e : alphas) {
    CalcSmoothAlfa(e[0], &a);
    EXPECT_DOUBLE_EQ(a, e[1]) << e[0];
  }
}

struct Filter {
  std::unique_ptr<TQkTracking> t = std::make_unique<TQkTracking>();
  Filter() { KalmanLayoutMatrices(&t->kalman, 6); }
  void Velocity(double east, double north) {
    t->kalman.x[2][1] = east;
    t->kalman.x[5][1] = north;
  }
};

TEST(Angles, DirectionAbsorberLimitsTheTurn) {
  const struct {
    double speed;
    s16 reset;
    double turned;  // rad
  } cases[] = {{5.0, 0, 0.6109}, {2.0, 0, M_PI / 2.0}, {5.0, 1, M_PI / 2.0}};
  for (const auto& e : cases) {
    Filter f;
    f.t->startHeading = 0.0;  // east
    f.t->velocityResetFlag = e.reset;
    f.Velocity(0.0, e.speed);  // the new course: north
    DirectionAbsorber(f.t.get(), &f.t->kalman, e.speed);
    const double east = f.t->kalman.x[2][1], north = f.t->kalman.x[5][1];
    EXPECT_NEAR(std::atan2(north, east), e.turned, 1e-12) << e.speed << " " << e.reset;
    EXPECT_NEAR(std::hypot(east, north), e.speed, 1e-12);
    EXPECT_NEAR(f.t->startHeading, e.turned, 1e-12);
  }
  // A small change is halved.
  Filter f;
  f.t->startHeading = 0.0;
  f.Velocity(10.0 * std::cos(0.4), 10.0 * std::sin(0.4));
  DirectionAbsorber(f.t.get(), &f.t->kalman, 10.0);
  EXPECT_NEAR(f.t->startHeading, 0.2, 1e-12);
  double speed = 0;
  LimitVertVelocity(&f.t->kalman, &speed);
  EXPECT_NEAR(speed, 10.0, 1e-12);
}

TEST(Angles, SpeedChangeTracker) {
  Filter f;
  TQkSpeedChange& c = f.t->speedChange;
  c.previousSpeed = 10.0;
  for (int i = 3; i <= 9; i += 3) f.t->kalman.xp[i][1] = 0.7;
  HandleKVDeacceleration(&c, &f.t->kalman, 5.0);  // a 5 m/s drop
  EXPECT_EQ(c.decelCount, 2);
  EXPECT_EQ(c.decelerating, 1);
  EXPECT_EQ(c.accelCount, 0);
  EXPECT_EQ(f.t->kalman.xp[3][1], 0.7);
  HandleKVDeacceleration(&c, &f.t->kalman, 1.0);  // -4: one more step, and below 1.2 m/s
  EXPECT_EQ(c.decelCount, 0);
  for (int i = 3; i <= 9; i += 3) EXPECT_EQ(f.t->kalman.xp[i][1], 0.0);
  HandleKVDeacceleration(&c, &f.t->kalman, 6.0);  // +5
  EXPECT_EQ(c.accelCount, 3);  // two steps, then one more for d > 0.5
  EXPECT_EQ(c.accelerating, 1);
  EXPECT_EQ(c.previousSpeed, 6.0);
  HandleKVDeacceleration(&c, &f.t->kalman, 6.2);
  EXPECT_EQ(c.accelCount, 2);
  EXPECT_EQ(c.decelCount, 0);
}

TEST(DriveTrackHelpers, LineFitAcrossTheWeekAndTheSmallFunctions) {
  auto d = std::make_unique<TQkDriveTrack>();
  // Points 1..8 at one-second steps across the week boundary; E = 3 t + 7 in continuous time.
  const double times[8] = {604796, 604797, 604798, 604799, 0, 1, 2, 3};
  for (int i = 1; i <= 8; ++i) {
    const double tc = 604796.0 + (i - 1);
    d->track[i % 13] = {times[i - 1], 3.0 * tc + 7.0, -2.0 * tc};
  }
  d->pointCount = 8;
  double slope = 0, intercept = 0;
  EXPECT_EQ(SmoothTrackDriveCalcPolFitDel(d.get(), 8, &slope, &intercept, 0, 0), 0);
  EXPECT_NEAR(slope, 3.0, 1e-9);
  EXPECT_NEAR(intercept, 3.0 * 604803.0 + 7.0, 1e-6);  // the value at the newest point
  EXPECT_EQ(SmoothTrackDriveCalcPolFitDel(d.get(), 8, &slope, &intercept, 1, 1), 0);
  EXPECT_NEAR(slope, -2.0, 1e-9);
  EXPECT_EQ(d->fitTimes[0], -7.0);
  d->pointCount = 1;  // one point: no line
  EXPECT_LT(SmoothTrackDriveCalcPolFitDel(d.get(), 1, &slope, &intercept, 0, 0), 0);
  EXPECT_EQ(slope, 0.0);
  LogCapture log;
  d->pointCount = 20;
  SmoothTrackDriveCalcPolFitDel(d.get(), 15, &slope, &intercept, 0, 0);
  EXPECT_EQ(log.Count("a1fr,6"), 1u);

  double out = 0;
  const struct {
    u8 selector;
    double out;
  } speeds[] = {{0, 10.0}, {1, 10.2}, {2, 10.5}, {3, 10.7}, {9, 10.0}};
  for (const auto& e : speeds) {
    d->speedFilterSelector = e.selector;
    FilterSpeedForNavOutput(d.get(), 10.0, 12.0, &out);
    EXPECT_NEAR(out, e.out, 1e-12) << int(e.selector);
  }
  const struct {
    double fixedTime, confirm, dN;
    double t;
    int exit;
  } exits[] = {{100, 0, 0, 120.5, 1}, {100, 0, 0, 119, 0}, {100, 105, 0, 125.5, 1},
               {100, 105, 0, 124, 0}, {100, 0, 31, 101, 1}, {100, 0, 29, 101, 0}};
  for (const auto& e : exits) {
    d->fixedTime = e.fixedTime;
    d->fixedConfirmTime = e.confirm;
    d->fixedN = 1000.0 + e.dN;
    d->fixedE = d->nowE = 50.0;
    d->nowN = 1000.0;
    EXPECT_EQ(ExitFixedAzimuthCondition(d.get(), e.t), e.exit) << e.t << " " << e.dN;
  }
}

// Feeds generated samples through the smoother, one call a second.
struct Smoother {
  std::unique_ptr<TQkTracking> t = std::make_unique<TQkTracking>();
  TQkDriveTrack& d = t->driveTrack;
  TQkLla now{}, lead{};
  double fixed = 0;
  int rc = 0;
  int snaps = 0;
  int Feed(const trackgen::Sample& s, double quality, double standing, double lead_s,
           double velocityNoise = 0.0, double noiseSign = 1.0) {
    TQkUserPosTraject traj{};
    for (int i = 0; i < 3; ++i) traj.velocity[i] = s.velocity[i];
    traj.velocity[0] += velocityNoise * noiseSign;
    TQkAgpsTime time{};
    time.seconds = static_cast<u32>(std::floor(s.time));
    time.nanoseconds = static_cast<u32>((s.time - std::floor(s.time)) * 1e9 + 0.5);
    ++snaps;
    rc = SmoothTrackDriveWP(t.get(), &d, time, s.ecef, &traj, standing, quality, snaps, &now,
                            &lead, &fixed, lead_s);
    return rc;
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

// A straight drive at 10 m/s, course 60 degrees from east towards north, 5 m of position noise
// per axis, 120 s per seed over 12 seeds, start times and latitudes.
TEST(DriveTrack, StraightDriveAgainstTheTruth) {
  constexpr int kSeconds = 120;
  const double course = 60.0 * kDeg, speed = 10.0;
  std::vector<double> rms, headingError, leadError;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    const double startTime = 1000.0 + 37.0 * seed;
    const auto samples = trackgen::Drive(0.6 + 0.05 * seed, 0.3, 80.0, startTime,
                                         {{kSeconds, speed * std::sin(course), speed * std::cos(course)}},
                                         5.0, seed);
    Smoother sm;
    double sum = 0;
    int count = 0;
    double worstHeading = 0, worstLead = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(sm.Feed(samples[i], 0.25, 0.0, 0.5, 0.2, (i % 2) ? 1.0 : -1.0), 0) << i;
      if (i + 1 < 13) continue;
      double dN, dE;
      trackgen::Offset(sm.now, samples[i].truth, &dN, &dE);
      sum += dN * dN + dE * dE;
      ++count;
      worstHeading = std::max(worstHeading, AngleDiff(sm.t->outputHeading, course));
      // The lead output runs (1 - alpha) x 0.5 s x 10 m/s ahead along the course (alpha 0.1).
      double aN, aE;
      trackgen::Offset(sm.lead, sm.now, &aN, &aE);
      const double along = aN * std::sin(course) + aE * std::cos(course);
      worstLead += (along - 0.9 * 0.5 * speed) * (along - 0.9 * 0.5 * speed);
    }
    rms.push_back(std::sqrt(sum / count / 2.0));  // per axis, like the noise
    headingError.push_back(worstHeading);
    leadError.push_back(std::sqrt(worstLead / count));
  }
  // Per-axis RMS from the 13th point on, against the 5 m per-axis noise: measured 2.0..2.3 m
  // for most seeds, about 3.2 m for the worst (a slow start from the 12th raw point).
  EXPECT_LT(Percentile(rms, 0.5), 0.6 * 5.0);
  EXPECT_LT(Percentile(rms, 0.8), 0.6 * 5.0);
  EXPECT_LT(Percentile(rms, 1.0), 0.7 * 5.0);
  EXPECT_LT(Percentile(headingError, 1.0), 3.0 * kDeg);
  EXPECT_LT(Percentile(leadError, 1.0), 0.5);  // RMS of the lead offset's error per seed
}

TEST(DriveTrack, TurnIsRateLimitedAndSettles) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const auto samples =
        trackgen::Drive(0.8, -1.2, 20.0, 5000.0 + seed, {{20, 0.0, 10.0}, {15, 10.0, 0.0}}, 2.0,
                        seed);
    Smoother sm;
    double previous = 0.0;
    int settledAt = -1;
    for (size_t i = 0; i < samples.size(); ++i) {
      sm.Feed(samples[i], 0.25, 0.0, 0.0);
      const double heading = sm.t->outputHeading;
      if (i >= 1) {
        EXPECT_LE(AngleDiff(heading, previous), 45.0 * kDeg + 1e-9) << seed << " " << i;
      }
      previous = heading;
      if (i >= 20 && settledAt < 0 && AngleDiff(heading, M_PI / 2.0) < 5.0 * kDeg)
        settledAt = static_cast<int>(i) - 20;
    }
    EXPECT_GE(settledAt, 0) << seed;
    EXPECT_LT(settledAt, 5) << seed;
    EXPECT_LT(AngleDiff(sm.t->outputHeading, M_PI / 2.0), 5.0 * kDeg);
  }
}

TEST(DriveTrack, StopFreezesTheHeadingAndStaticModeHolds) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const double course = 30.0 * kDeg;
    const auto samples = trackgen::Drive(
        0.5, 0.5, 10.0, 9000.0,
        {{20, 10.0 * std::sin(course), 10.0 * std::cos(course)},
         {1, 1.9 * std::sin(course), 1.9 * std::cos(course)},
         {15, 0.0, 0.0}},
        3.0, seed);
    Smoother sm;
    sm.t->platformType[0] = sm.t->platformType[1] = 2;
    TQkLla held{};
    for (size_t i = 0; i < samples.size(); ++i) {
      const bool stopped = i > 20;
      sm.Feed(samples[i], 0.25, stopped ? 2.0 : 0.0, 0.0);
      if (i == 20) {
        EXPECT_EQ(sm.fixed, 1.0) << seed;  // slowing in a straight line: the heading freezes
        EXPECT_LT(AngleDiff(sm.t->outputHeading, course), 5.0 * kDeg);
      }
      if (i == 21) held = sm.now;
      if (i > 21) {
        double dN, dE;
        trackgen::Offset(sm.now, held, &dN, &dE);
        EXPECT_LT(std::hypot(dN, dE), 1.5) << seed << " " << i;
        EXPECT_LT(AngleDiff(sm.t->outputHeading, course), 5.0 * kDeg);
      }
    }
  }
}

TEST(DriveTrack, TimeRulesAndBadInput) {
  // An exact straight line across the week boundary: the +2 s step is smoothed like any other
  // and the output stays on the line.
  auto samples = trackgen::Drive(0.7, 0.2, 0.0, 604780.0, {{30, 6.0, 8.0}}, 0.0, 1);
  Smoother sm;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].time == 0.0) continue;  // 604799 -> 1: a 2-s step
    ASSERT_EQ(sm.Feed(samples[i], 0.25, 0.0, 0.0), 0) << i;
    if (i < 2) continue;  // one and two points: their mean
    double dN, dE;
    trackgen::Offset(sm.now, samples[i].truth, &dN, &dE);
    EXPECT_LT(std::hypot(dN, dE), 0.05) << i;
  }
  LogCapture log;
  // The same time again: the unsmoothed position, nothing else.
  const s32 points = sm.d.pointCount;
  trackgen::Sample again = samples.back();
  again.ecef = trackgen::ToEcef(again.truth.latitude + 1e-6, again.truth.longitude, 0.0);
  EXPECT_EQ(sm.Feed(again, 0.25, 0.0, 0.0), 0);
  EXPECT_EQ(sm.d.pointCount, points);
  EXPECT_NEAR(sm.now.latitude, again.truth.latitude + 1e-6, 1e-9);
  EXPECT_EQ(sm.lead.latitude, sm.now.latitude);
  // Backwards in time: -6, unsmoothed outputs, the point kept.
  trackgen::Sample back = samples.back();
  back.time -= 5.0;
  EXPECT_EQ(sm.Feed(back, 0.25, 0.0, 0.0), -6);
  EXPECT_EQ(log.Count("a1fp"), 1u);
  EXPECT_EQ(log.Count("a1fo"), 1u);
  EXPECT_EQ(sm.d.pointCount, points + 1);
  double dN, dE;
  trackgen::Offset(sm.now, back.noisy, &dN, &dE);
  EXPECT_LT(std::hypot(dN, dE), 1e-3);
  // A non-finite input leaves the track as it was.
  const TQkDriveTrack before = sm.d;
  trackgen::Sample bad = samples.back();
  bad.time += 10.0;
  bad.velocity[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(sm.Feed(bad, 0.25, 0.0, 0.0), -6);
  EXPECT_EQ(log.Count("a1gC"), 1u);
  EXPECT_EQ(std::memcmp(&before, &sm.d, sizeof(before)), 0);
  // A gap of more than half a week is logged and smoothed like any other step.
  trackgen::Sample late = samples.back();
  late.time = std::fmod(late.time + 400000.0, 604800.0);
  EXPECT_EQ(sm.Feed(late, 0.25, 0.0, 0.0), 0);
  EXPECT_EQ(log.Count("a1fp"), 2u);
  EXPECT_EQ(log.Count("a1fo"), 1u);
}

TEST(DriveTrack, StartAtThePoleStaysFinite) {
  auto samples = trackgen::Drive(M_PI / 2.0 - 1e-12, 0.4, 0.0, 100.0, {{20, 0.0, 0.0}}, 0.0, 1);
  Smoother sm;
  for (const auto& s : samples) {
    sm.Feed(s, 0.25, 0.0, 0.5);
    EXPECT_TRUE(std::isfinite(sm.now.latitude) && std::isfinite(sm.now.longitude));
    EXPECT_TRUE(std::isfinite(sm.lead.longitude));
  }
}

}  // namespace
