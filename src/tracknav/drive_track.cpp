// Heading filters, speed-change tracker and the drive-track smoother.
#include "tracknav/drive_track.h"

#include <algorithm>
#include <cmath>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_trig.h"
#include "dsp/matrix.h"
#include "position/geodesy.h"
#include "records/tracking.h"
#include "tracknav/kalman_model.h"

namespace {
constexpr u32 kModule = kQkKalmanLogModule;
constexpr double kPi = wgs84::kPi;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kWeek = kQkSecondsPerWeek;
constexpr int kRing = kQkDriveTrackPoints;  // 13
// About 35 degrees. DirectionAbsorber halves the change first, so this cap takes hold only for
// changes above about 70 degrees.
constexpr double kMaxTurnPerCall = 0.6109;  // rad
constexpr s32 kPointCountWrap = 1073741824;
constexpr s32 kTurnCounterMax = 0x7ffe;

// C++ % keeps the dividend's sign, so the second modulo is needed for negative indexes: -1 gives
// 12, 14 gives 1.
int Slot(s32 index) { return ((index % kRing) + kRing) % kRing; }

// Newest-minus-older time difference folded by a week.
double FoldHalfWeek(double dt) {
  // Despite the name, only differences within 50 s of a full week are folded: 0.5 after 604799.5
  // gives -604799 and becomes 1 s, while -300000 stays negative for the caller to reject.
  if (dt > 604750.0) dt -= kWeek;
  if (dt < -604750.0) dt += kWeek;
  return dt;
}

// Local frame back to geodetic; a near-polar start latitude keeps the division finite.
void ToLla(const TQkDriveTrack* d, double N, double E, double h, TQkLla* out) {
  // Dividing by the cosine of the start latitude, not the current one, exactly undoes the E
  // scaling used when points are stored.
  double c = d->cosLat0;
  if (std::fabs(c) < 1e-9) c = c < 0.0 ? -1e-9 : 1e-9;
  out->latitude = N / kQkDriveTrackScale;
  out->longitude = E / (kQkDriveTrackScale * c);
  out->height = h;
}

// Step counters of the speed-change tracker.
u16 StepUp(u16 v) { return v < 2 ? static_cast<u16>(v + 1) : 3; }
// Up runs 0, 1, 2, 3 and stays at 3; down runs 3, 2, 1, 0. The test keeps the unsigned value from
// wrapping below zero.
u16 StepDown(u16 v) { return v < 2 ? 0 : static_cast<u16>(v - 1); }

bool Finite(double v) { return std::isfinite(v); }
}  // namespace

int UnwrapAngle(double angle, double* out) {
  if (out == nullptr) return EQkOk;
  // Infinity minus a turn is still infinity, so the loops below would not end.
  if (!Finite(angle)) {
    *out = angle;
    return EQkOk;
  }
  // Around 1e17 a double can't resolve one turn, so subtracting it would change nothing. After
  // fmod the angle is within one turn and each loop runs at most once.
  if (std::fabs(angle) > 64.0 * kPi) angle = std::fmod(angle, kTwoPi);  // bounded loops
  while (angle > kPi) angle -= kTwoPi;
  while (angle < -kPi) angle += kTwoPi;
  *out = angle;
  return EQkOk;
}

int FilterAngle(double newAngle, double previous, double alpha, double maxStepDegrees,
                double* out) {
  if (out == nullptr) return EQkOk;
  double d = 0.0;
  // Taking the short way matters at the seam: from 3.0 to -3.0 the raw change is -6.0, but the
  // turn is +0.283.
  UnwrapAngle(newAngle - previous, &d);
  const double limit = maxStepDegrees * kDegToRad;
  double candidate = newAngle;
  if (std::fabs(d) > limit) candidate = d > 0.0 ? previous + limit : previous - limit;
  double e = 0.0;
  // The candidate may still be the raw new angle across the seam, so its difference is folded
  // again before weighting. With a 45 degree limit and alpha 0.5, a 90 degree change moves the
  // result by 22.5 degrees.
  UnwrapAngle(candidate - previous, &e);
  // previous was passed by value, so out may point to the same variable, as the smoother does with
  // smoothedHeading.
  UnwrapAngle(previous + alpha * e, out);
  return EQkOk;
}

int DirectionAbsorber(TQkTracking* t, TQkKalmanMatrices* k, double speed) {
  if (t == nullptr || k == nullptr || k->x == nullptr) return EQkOk;
  const double theta = QkMathAtan2(k->x[5][1], k->x[2][1]);
  // The state is left alone here; only the reference heading moves, so the next faster call
  // measures its turn from this direction.
  if (t->velocityResetFlag == 1 || speed <= 2.0) {
    t->startHeading = theta;
    return EQkOk;
  }
  const double h0 = t->startHeading;
  double d = 0.0, e = 0.0, theta2 = 0.0;
  // A change of 60 degrees is halved to 30 and passes; one of 90 is halved to 45 and then cut to
  // about 35. The rest is left for later calls.
  UnwrapAngle(theta - h0, &d);
  double candidate = h0 + 0.5 * d;
  UnwrapAngle(candidate - h0, &e);
  if (std::fabs(e) > kMaxTurnPerCall) candidate = e > 0.0 ? h0 + kMaxTurnPerCall : h0 - kMaxTurnPerCall;
  UnwrapAngle(candidate, &theta2);
  // Both components are rebuilt from the speed argument, so any difference from the state's own
  // magnitude is overwritten too.
  k->x[2][1] = speed * std::cos(theta2);
  k->x[5][1] = speed * std::sin(theta2);
  t->startHeading = theta2;
  return EQkOk;
}

int HandleKVDeacceleration(TQkSpeedChange* c, TQkKalmanMatrices* k, double speed) {
  if (c == nullptr || k == nullptr || k->xp == nullptr) return EQkOk;
  const double d = speed - c->previousSpeed;
  if (d < -2.0) {
    c->decelCount = StepUp(c->decelCount);
    // A drop of more than 4 counts twice, taking the counter from 0 to 2 in one call, so the flag
    // outlasts the drop by one call.
    if (d < -4.0) c->decelCount = StepUp(c->decelCount);
  } else {
    c->decelCount = StepDown(c->decelCount);
  }
  // Clearing the counter along with the accelerations makes this happen once per slowdown, and the
  // decelerating flag below then reads 0.
  if (speed < 1.2 && c->decelCount > 0) {
    k->xp[3][1] = k->xp[6][1] = k->xp[9][1] = 0.0;  // stopping: no acceleration carried on
    c->decelCount = 0;
  }
  if (d > 2.0) {
    c->accelCount = StepUp(c->accelCount);
    if (d > 4.0) c->accelCount = StepUp(c->accelCount);
  } else {
    c->accelCount = StepDown(c->accelCount);
  }
  // The smoother reads these flags to choose its heading step limit and weight; accelerating is
  // tested first there.
  c->accelerating = c->accelCount > 0 ? 1 : 0;
  c->decelerating = c->decelCount > 0 ? 1 : 0;
  // Raised after the flag is set, so a moderate gain affects later calls only. A gain of 3 from
  // count 0 gives 1, sets the flag and ends at 2; a steady next call steps down to 1 and the flag
  // holds once more.
  if (d > 0.5) c->accelCount = StepUp(c->accelCount);
  c->previousSpeed = speed;
  return EQkOk;
}

int LimitVertVelocity(TQkKalmanMatrices* k, double* speed) {
  if (k == nullptr || k->x == nullptr || speed == nullptr) return EQkOk;
  *speed = std::sqrt(k->x[2][1] * k->x[2][1] + k->x[5][1] * k->x[5][1]);
  return EQkOk;
}

int CalcSmoothAlfa(double x, double* alpha) {
  if (alpha == nullptr) return EQkOk;
  // An input of 1 gives about 0.48. The limits take over below about 0.18, where the weight is
  // 0.1, and above about 2.5, where it is 0.9.
  double a = std::pow(std::fabs(x), 0.6) / 1.7 - 0.11;
  // The negated comparison is what catches NaN, for which a > 0.9 would be false.
  if (!(a <= 0.9)) a = 0.9;  // a non-finite input takes the largest weight
  if (a < 0.1) a = 0.1;
  *alpha = a;
  return EQkOk;
}

double Modulu_Double(double x, double m) {
  // fmod, not repeated steps: a huge heading would loop for long, a non-finite one for ever.
  if (!Finite(x) || !(m > 0.0)) return x;
  double r = std::fmod(x, m);
  if (r < 0.0) r += m;
  // A tiny negative remainder plus m can round to exactly m, which lies outside the range; this
  // brings it to 0.
  if (r >= m) r -= m;
  return r;
}

int SmoothTrackDriveCalcPolFitDel(TQkDriveTrack* d, s32 count, double* slope, double* intercept,
                                  s16 useNorth, s16 skipOld) {
  if (d == nullptr || slope == nullptr || intercept == nullptr) return EQkGeneralError2;
  std::fill(std::begin(d->fitTimes), std::end(d->fitTimes), 0.0);
  std::fill(std::begin(d->fitValues), std::end(d->fitValues), 0.0);
  // With times counted from the newest point, the intercept is the fitted value at that point,
  // which the start-up path uses directly as the position.
  const double t0 = d->track[Slot(d->pointCount)].time;
  s32 first = d->pointCount - count + 1;
  // Above 12 the whole ring is read from slot 12 on. The points are then not in time order, which
  // a line fit doesn't need, as each carries its own dt.
  if (count > 12) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fr,%i", first);
    first = 12;
    count = kRing;
  }
  int n = 0;
  for (s32 i = 0; i < count; ++i) {
    const TQkDriveTrackPoint& p = d->track[Slot(first + i)];
    double dt = p.time - t0;
    // Handles points from before the week rollover: 604798 - 2 = 604796 becomes -4 s.
    if (dt > 518400.0) dt -= kWeek;
    if (dt < -604700.0) dt += kWeek;
    if (skipOld == 1 && dt < -8.0) continue;
    // n advances only for kept points, so skipped ones leave no gaps in the fit arrays.
    d->fitTimes[n] = dt;
    d->fitValues[n] = useNorth != 0 ? p.N : p.E;
    ++n;
  }
  double a0 = 0.0, a1 = 0.0;
  const int rc = polyfit2D_Dbl_Dtime(d->fitTimes, d->fitValues, n, &a0, &a1);
  *slope = rc < 0 ? 0.0 : a1;
  *intercept = rc < 0 ? 0.0 : a0;
  return rc;
}

int FilterSpeedForNavOutput(const TQkDriveTrack* d, double a, double b, double* out) {
  if (d == nullptr || out == nullptr) return EQkOk;
  static constexpr double kWeight[4] = {0.0, 0.1, 0.25, 0.35};
  // Selectors above 3 have no table entry and give a unchanged. With selector 2, a = 10 and b = 6
  // the result is 0.25 x 6 + 0.75 x 10 = 9.
  const double w = d->speedFilterSelector <= 3 ? kWeight[d->speedFilterSelector] : 0.0;
  *out = w * b + (1.0 - w) * a;
  return EQkOk;
}

int ExitFixedAzimuthCondition(const TQkDriveTrack* d, double t) {
  if (d == nullptr) return 0;
  // A confirmation time of 0 means standing has not been confirmed, so the 20 s run from the
  // freeze; otherwise they run from the latest confirmation.
  if (t - d->fixedTime > 20.0 && d->fixedConfirmTime < 1e-9) return 1;
  if (t - d->fixedConfirmTime > 20.0 && d->fixedConfirmTime > 0.0) return 1;
  // The smoother calls this before it moves nowN and nowE, so the distance is measured to the
  // previous call's position.
  const double dN = d->fixedN - d->nowN, dE = d->fixedE - d->nowE;
  return std::sqrt(dN * dN + dE * dE) > 30.0 ? 1 : 0;
}

int UpdateDriveTrajAngle(TQkTracking* t) {
  if (t == nullptr) return EQkOk;
  // Components are averaged before the speed is taken, so velocity noise in changing directions
  // partly cancels instead of adding to the speed.
  t->smoothedEast = 0.5 * t->smoothedEast + 0.5 * t->solutionTraject.velocity[1];
  t->smoothedNorth = 0.5 * t->smoothedNorth + 0.5 * t->solutionTraject.velocity[0];
  t->smoothedHorizontalSpeed = std::sqrt(t->smoothedEast * t->smoothedEast +
                                         t->smoothedNorth * t->smoothedNorth);
  return EQkOk;
}

namespace {

// The exact (unsmoothed) point in both outputs; now and lead follow it.
void WriteUnsmoothed(TQkDriveTrack* d, double N, double E, const TQkLla& lla, TQkLla* outNow,
                     TQkLla* outLead) {
  // The prev and held positions are untouched, so a later standing hold still returns the last
  // regular output.
  d->nowN = d->leadN = N;
  d->nowE = d->leadE = E;
  d->nowH = d->leadH = d->smoothedHeight;
  *outNow = lla;
  *outLead = lla;
}

void Start(TQkTracking* t, TQkDriveTrack* d, double time, const TQkLla& lla, double s,
           double theta, s32 runningSnaps) {
  for (TQkDriveTrackPoint& p : d->track) p = {};
  d->fixedTime = d->fixedE = d->fixedN = 0.0;
  const double N = lla.latitude * kQkDriveTrackScale;
  // Must be set before E is computed. It stays fixed until the next start, because points scaled
  // with different cosines could not share one frame.
  d->cosLat0 = std::cos(lla.latitude);
  const double E = lla.longitude * kQkDriveTrackScale * d->cosLat0;
  d->track[1] = {time, E, N};
  d->nowN = d->prevN = d->heldN = d->leadN = d->prevLeadN = d->heldLeadN = N;
  d->nowE = d->prevE = d->heldE = d->leadE = d->prevLeadE = d->heldLeadE = E;
  d->nowH = d->prevH = d->heldH = d->leadH = d->prevLeadH = d->heldLeadH = 0.0;
  // Starting at half the speed keeps steady motion from looking like slowing, which step 11
  // detects as an estimate above the current speed.
  d->speedEstimate = 0.5 * s;
  // Every entry gets the start heading with a recent index, so the spread and freeze tests have a
  // reference before any heading is accepted.
  for (TQkHeadingEntry& h : d->headingRing) h = {theta, runningSnaps - 1};
  d->fixedAzimuth = 0.0;
  d->fixedBudget = 0.0;
  d->headingHoldCountdown = 5.0;
  d->fitLengthE = d->fitLengthN = 5.0;
  d->turnCounter = 0;
  d->holdCountdown = 0;
  d->slowHeightCountdown = 0;
  t->outputHeading = theta;
  d->smoothedHeading = theta;
  d->outputSpeed = s;
  d->smoothedHeight = lla.height;
  d->pointCount = 1;
  d->headingSlot = 1;
  d->started = 1;
}

// Fit length of one axis (points) from its smoothing weight, growing by half a point a call.
int FitLength(double alpha, double* length) {
  int n = static_cast<int>(1.0 / alpha + 1.0 + 0.5);
  // Growth is gradual but shrinking is immediate. Weight 0.1 asks for 11 points: from 5.0 the
  // length goes to 5.5 (5 points used), then 6.0. Weight 0.9 drops it to 2 at once.
  if (*length < n) {
    *length += 0.5;
    n = static_cast<int>(*length);
  } else {
    *length = n;
  }
  return n;
}

}  // namespace

// Everything carried between calls lives in the track record, so calls must come in snap order.
// Full smoothing starts at 13 points; before that step 19 writes the positions. Step 20 sets the
// heading in both cases.
int SmoothTrackDriveWP(TQkTracking* t, TQkDriveTrack* d, TQkAgpsTime snapTime, TQkEcef position,
                       TQkUserPosTraject* trajectory, double standing, double velocityQuality,
                       s32 runningSnaps, TQkLla* outNow, TQkLla* outLead,
                       double* fixedAzimuthOut, double leadTime) {
  if (t == nullptr || d == nullptr || trajectory == nullptr || outNow == nullptr ||
      outLead == nullptr || fixedAzimuthOut == nullptr)
    return EQkGeneralError2;
  // 1. Inputs.
  const double time = snapTime.seconds + 1e-9 * snapTime.nanoseconds;
  TQkLla lla{};
  Ecef2LlaC(&position, &lla);
  const double* v = trajectory->velocity;
  // This speed includes the vertical component, whereas the heading uses only north (0) and east
  // (1).
  const double s = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double theta = QkMathAtan2(v[0], v[1]);
  // Checked before the track is touched, since one non-finite value would persist in the recursive
  // averages.
  if (!Finite(lla.latitude) || !Finite(lla.longitude) || !Finite(lla.height) || !Finite(s) ||
      !Finite(trajectory->acceleration[0]) || !Finite(trajectory->acceleration[1]) ||
      !Finite(time) || !Finite(leadTime)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1gC,%i", runningSnaps);
    *outNow = lla;
    *outLead = lla;
    *fixedAzimuthOut = d->fixedAzimuth;
    return EQkGeneralError2;
  }
  // 2. Quality and speed factors of the heading filter.
  const double q = velocityQuality;
  double qc, beta;
  if (q >= 1.2) {
    qc = q;
    beta = 0.5;
  } else {
    // A smaller q gives the new heading more weight: beta is 0.57 at 0.25 and 0.22 at 0.95. The
    // clamp also keeps qc below 1.2 here, so later tests on qc can tell the two branches apart.
    qc = std::clamp(q, 0.25, 0.95);
    beta = 1.0 - ((qc + 0.75) * 0.5 - 0.07);
  }
  // Rises smoothly from 0.1 at rest through 0.55 at 1.5 to 1.0 at 3, so slow, noisy headings count
  // less and there is no jump at the threshold.
  const double g = s >= 3.0 ? 1.0 : (1.0 - std::cos(s * kPi / 3.0)) * 0.45 + 0.1;
  double b = g * beta * 1.5;
  double stepLimit = 45.0;
  if (t->speedChange.accelerating != 0) {
    stepLimit = 55.0;
    // The cap is needed: at full speed and best quality b is 0.855, and 1.2 times that exceeds 1,
    // which would overshoot the target heading.
    b = std::min(b * 1.2, 1.0);
  } else if (t->speedChange.decelerating != 0) {
    stepLimit = 35.0;
    b = std::max(b * 0.9, 0.0);
  }
  const u32 mode = t->platformType[0];

  // 3. Repeated time, 4. start or push.
  if (d->started >= 1) {
    const double N = lla.latitude * kQkDriveTrackScale;
    const double E = lla.longitude * kQkDriveTrackScale * d->cosLat0;
    const double dt = FoldHalfWeek(time - d->track[Slot(d->pointCount)].time);
    // Returning before the push keeps points with equal times out of the ring.
    if (std::fabs(dt) < 1e-12) {
      WriteUnsmoothed(d, N, E, lla, outNow, outLead);
      *fixedAzimuthOut = d->fixedAzimuth;
      return EQkOk;
    }
    d->pointCount += 1;
    if (d->pointCount >= kPointCountWrap) d->pointCount = d->pointCount % 50 + 51;
    d->track[Slot(d->pointCount)] = {time, E, N};
  } else {
    Start(t, d, time, lla, s, theta, runningSnaps);
  }
  // Computed again here because on a first call cosLat0 exists only after Start.
  const double N = lla.latitude * kQkDriveTrackScale;
  const double E = lla.longitude * kQkDriveTrackScale * d->cosLat0;
  const double h = lla.height;

  // 5. Smoothing weights from the accelerations (east, north).
  double alphaE = 0.1, alphaN = 0.1;
  CalcSmoothAlfa(trajectory->acceleration[1], &alphaE);
  CalcSmoothAlfa(trajectory->acceleration[0], &alphaN);

  double thetaIn = theta;
  double vN = 0.0, vE = 0.0;
  bool fitsGood = false;
  int fitResult = EQkOk;
  bool done = false;  // the outputs are written (steps 14, 17 and 18)
  if (d->pointCount > 1) {
    // 7. Time step of the newest point.
    thetaIn = standing > 0.0 ? d->smoothedHeading : theta;
    const double dt2 = FoldHalfWeek(d->track[Slot(d->pointCount)].time -
                                    d->track[Slot(d->pointCount - 1)].time);
    if (dt2 < 0.0 || dt2 > 302400.0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fp,%i", static_cast<int>(dt2));
      // Only a negative step ends the call, with its point already in the ring; a step over half a
      // week is logged and processed.
      if (dt2 < 60.0) {
        qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fo,%i",
                              static_cast<int>(dt2));
        WriteUnsmoothed(d, N, E, lla, outNow, outLead);
        *fixedAzimuthOut = d->fixedAzimuth;
        return EQkGeneralError2;
      }
    }
    // 8. Spread of the recent accepted headings.
    double f = 0.0;
    // A trial heading used just for the spread; smoothedHeading is not changed until step 11.
    FilterAngle(thetaIn, d->smoothedHeading, 0.8, 50.0, &f);
    double spread = 0.0;
    bool recent = false;
    for (const TQkHeadingEntry& e : d->headingRing) {
      if (e.snapIndex < runningSnaps - 6) continue;
      recent = true;
      spread = std::max(spread, Modulu_Double(std::fabs(f - e.heading), kPi));
    }
    // 9. Turn counter.
    d->headingHoldCountdown -= 1.0;
    d->turnCounter = d->turnCounter < 2 ? 0 : d->turnCounter - 1;
    if (spread > 0.3490658503988659 && q < 0.5 && s > 0.8 && standing < 1e-9) {
      // The counter loses one per call and a freeze needs it at 0, so an added 3 bars freezing for
      // a few calls, and the 6 set for a spread above 50 degrees for longer.
      d->turnCounter = std::min(d->turnCounter + (s > 1.5 ? 3 : 1), kTurnCounterMax);
      if (s > 1.5) {
        d->fixedAzimuth = 0.0;
        if (spread > 0.8726646259971648) d->turnCounter = 6;
      }
    }
    // 10. Entering static mode 1 releases a frozen heading once.
    if (mode == 1 && (t->platformType[1] == 0 || t->platformType[1] == 2)) {
      d->fixedAzimuth = 0.0;
      // Marking the mode as entered stops this branch from releasing the heading again on every
      // call.
      t->platformType[1] = 1;
    }
    // 11. Freezing, keeping or releasing the heading.
    if (s < 2.0 && d->speedEstimate > s && d->headingHoldCountdown > 0.0 &&
        d->turnCounter == 0 && recent && (mode == 0 || mode == 2)) {
      d->fixedTime = time;
      d->fixedN = d->nowN;
      d->fixedE = d->nowE;
      d->fixedConfirmTime = 0.0;
      d->fixedAzimuth = 1.0;
      d->fixedBudget = 8.0;
      // Bars another freeze until step 13 accepts a new heading and refills the countdown.
      d->headingHoldCountdown = 0.0;
      d->turnCounter = 0;
    } else if (d->fixedAzimuth > 0.0) {
      // Refreshed on each standing call, so the 20 s release delay counts from the last one.
      if (time > d->fixedTime + 2.0 && standing >= 1.0) d->fixedConfirmTime = time;
      if (ExitFixedAzimuthCondition(d, time) == 1) {
        d->fixedTime = d->fixedE = d->fixedN = d->fixedConfirmTime = 0.0;
        d->fixedAzimuth = 0.0;
        d->turnCounter = 0;
      }
      if (s > 1.2) {
        FilterAngle(thetaIn, d->smoothedHeading, b, stepLimit, &d->smoothedHeading);
        // The budget of 8 is spent by rounded speed: at 2.6 it goes 8, 5, 2, -1 and the third call
        // releases the heading. Slow calls earn back 1 each.
        if (standing < 1.0) d->fixedBudget -= std::round(s);
        if (d->fixedBudget <= 0.0) {
          d->fixedAzimuth = 0.0;
          d->headingHoldCountdown = 0.0;
        }
      } else {
        d->fixedBudget = std::min(d->fixedBudget + 1.0, 8.0);
      }
    } else {
      FilterAngle(thetaIn, d->smoothedHeading, b, stepLimit, &d->smoothedHeading);
    }
    // 12. Speeds.
    FilterSpeedForNavOutput(d, s, d->speedEstimate, &d->outputSpeed);
    d->speedEstimate = 0.4 * d->speedEstimate + 0.6 * s;
    // 13. Accepting the heading while moving.
    if ((d->speedEstimate > 2.5 && qc < 0.45) || (d->speedEstimate > 3.5 && qc < 0.65) ||
        (d->speedEstimate > 5.0 && qc < 0.75)) {
      // The countdown drops before the freeze test, so 2 leaves one further call in which a freeze
      // may start and 5 leaves four.
      d->headingHoldCountdown = d->speedEstimate <= 3.3 ? 2.0 : 5.0;
      d->headingSlot = static_cast<s16>((d->headingSlot + 1) % 5);
      d->headingRing[d->headingSlot] = {d->smoothedHeading, runningSnaps - 1};
    }

    if (d->pointCount >= kRing) {
      if (standing >= 1.0 && mode >= 2) {
        // 14. Standing in static mode 2: hold the previous output.
        ToLla(d, d->prevN, d->prevE, d->smoothedHeight, outNow);
        d->heldN = d->prevN;
        d->heldE = d->prevE;
        d->heldH = d->prevH;
        ToLla(d, d->prevLeadN, d->prevLeadE, d->smoothedHeight, outLead);
        d->heldLeadN = d->prevLeadN;
        d->heldLeadE = d->prevLeadE;
        d->heldLeadH = d->prevLeadH;
        d->slowHeightCountdown = 15;
        // Step 17 decrements before testing, so at most 19 later calls can repeat the held
        // position.
        d->holdCountdown = 20;
        done = true;
      } else {
        // 15. Line fits with adaptive lengths.
        int nE = 7, nN = 7;
        if (qc >= 1.2) {
          alphaE = alphaN = 0.2;
        } else {
          nE = FitLength(alphaE, &d->fitLengthE);
          nN = FitLength(alphaN, &d->fitLengthN);
        }
        double a0 = 0.0;
        // Only the slopes are used here; the position comes from predicting the previous output
        // with them, so the intercept is discarded.
        int rc = SmoothTrackDriveCalcPolFitDel(d, nN, &vN, &a0, 1, 0);
        if (rc < 0) {
          qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fl");
          vN = vE = 0.0;
          fitResult = rc;
        } else {
          rc = SmoothTrackDriveCalcPolFitDel(d, nE, &vE, &a0, 0, 0);
          if (rc < 0) {
            qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fm");
            // The north slope stays in use for the prediction, but fitsGood stays false, so step
            // 20 won't take a heading from the fit.
            vE = 0.0;
            fitResult = rc;
          } else {
            fitsGood = true;
          }
        }
        // 16. Fix-time and lead-time positions.
        if (std::fabs(d->nowN) < 1e-9 || std::fabs(d->nowE) < 1e-9) {
          d->nowN = d->leadN = N;
          d->nowE = d->leadE = E;
        }
        const double dtLead = dt2 + leadTime;
        // Both outputs are predicted from the previous position, so it is saved before nowN and
        // nowE are overwritten.
        const double oldN = d->nowN, oldE = d->nowE;
        if (d->fixedAzimuth >= 1.0 && mode >= 2) {
          // Uses the last accepted heading, because smoothedHeading can still move during a
          // freeze. Headings start at east, hence sine for north and cosine for east.
          const double heading = d->headingRing[d->headingSlot].heading;
          const double step = std::max(dt2 * d->speedEstimate, 0.0);
          const double lead = std::max(dtLead * d->speedEstimate, 0.0);
          d->nowN = oldN + step * std::sin(heading);
          d->nowE = oldE + step * std::cos(heading);
          d->leadN = oldN + lead * std::sin(heading);
          d->leadE = oldE + lead * std::cos(heading);
        } else {
          // With weight 0.1, old value 100, slope 10, a 1 s step and a measured 112, the result is
          // 0.9 x 110 + 0.1 x 112 = 110.2.
          d->nowN = (1.0 - alphaN) * (oldN + dt2 * vN) + alphaN * N;
          d->nowE = (1.0 - alphaE) * (oldE + dt2 * vE) + alphaE * E;
          d->leadN = (1.0 - alphaN) * (oldN + dtLead * vN) + alphaN * N;
          d->leadE = (1.0 - alphaE) * (oldE + dtLead * vE) + alphaE * E;
        }
        // 17. Standing hold in static mode 2 while the new position stays near the held one.
        const double hN = d->heldN - d->nowN, hE = d->heldE - d->nowE;
        if (std::sqrt(hN * hN + hE * hE) < 1.5) {
          if (d->holdCountdown > 0) d->holdCountdown = static_cast<u16>(d->holdCountdown - 1);
          if (d->holdCountdown > 0 && mode == 2) {
            ToLla(d, d->heldN, d->heldE, d->smoothedHeight, outNow);
            ToLla(d, d->heldLeadN, d->heldLeadE, d->smoothedHeight, outLead);
            done = true;
          }
        }
        if (!done) {
          // 18. Normal output.
          if (d->slowHeightCountdown > 0) {
            d->smoothedHeight = 0.8 * d->smoothedHeight + 0.2 * h;
            d->slowHeightCountdown = static_cast<u16>(d->slowHeightCountdown - 1);
          } else {
            d->smoothedHeight = 0.5 * d->smoothedHeight + 0.5 * h;
          }
          // One regular output ends the hold; only another standing call in step 14 arms it again.
          d->holdCountdown = 0;
          d->nowH = d->leadH = d->smoothedHeight;
          ToLla(d, d->nowN, d->nowE, d->smoothedHeight, outNow);
          ToLla(d, d->leadN, d->leadE, d->smoothedHeight, outLead);
          // Saved for regular outputs so that step 14 can repeat them when standing begins.
          d->prevN = d->nowN;
          d->prevE = d->nowE;
          d->prevH = d->nowH;
          d->prevLeadN = d->leadN;
          d->prevLeadE = d->leadE;
          d->prevLeadH = d->leadH;
          done = true;
        }
      }
    }
  }
  if (!done) {
    // 19. Fewer than 13 points: a short fit or the mean of the points.
    double outN = 0.0, outE = 0.0;
    bool fitted = false;
    if (standing == 0.0 && d->pointCount > 2) {
      const s32 n = std::min<s32>(d->pointCount, 6);
      double slope = 0.0;
      if (SmoothTrackDriveCalcPolFitDel(d, n, &slope, &outN, 1, 0) >= 0 &&
          SmoothTrackDriveCalcPolFitDel(d, n, &slope, &outE, 0, 0) >= 0) {
        fitted = true;
        d->smoothedHeight = 0.5 * d->smoothedHeight + 0.5 * h;
      }
    }
    if (!fitted) {
      const s32 n = std::min<s32>(d->pointCount, kRing);
      for (s32 j = 0; j < n; ++j) {
        outN += d->track[Slot(d->pointCount - j)].N;
        outE += d->track[Slot(d->pointCount - j)].E;
      }
      outN /= n;
      outE /= n;
    }
    ToLla(d, outN, outE, d->smoothedHeight, outNow);
    *outLead = *outNow;
    // The raw point is stored, not the averaged output, so the first full smoothing step predicts
    // from the latest measurement.
    d->nowN = d->leadN = d->prevN = d->prevLeadN = N;
    d->nowE = d->leadE = d->prevE = d->prevLeadE = E;
    d->nowH = d->leadH = d->smoothedHeight;
  }
  // 20. Output heading (kept while standing).
  double heading = thetaIn;
  if (d->fixedAzimuth == 1.0) {
    heading = d->headingRing[d->headingSlot].heading;
  } else if (qc < 1.2) {
    heading = d->smoothedHeading;
  } else if (fitsGood) {
    // With poor velocity quality the heading comes from the fitted track instead, moving a third
    // of the way and at most 25 degrees before weighting.
    FilterAngle(QkMathAtan2(vN, vE), t->outputHeading, 0.33, 25.0, &heading);
    const double fitSpeed = std::sqrt(vN * vN + vE * vE);
    d->outputSpeed = 0.2 * s + 0.8 * fitSpeed;
    d->speedEstimate = 0.7 * d->speedEstimate + 0.3 * fitSpeed;
  }
  // While standing, the last moving heading is kept, as velocity direction is mostly noise then.
  if (standing <= 1e-9) t->outputHeading = heading;
  *fixedAzimuthOut = d->fixedAzimuth;
  d->inputHeading = thetaIn;
  return fitResult;
}
