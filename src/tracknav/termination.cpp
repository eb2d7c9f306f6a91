// Termination of a tracking snap, the quality control and the saved fixes.
#include "tracknav/termination.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "position/fix_prediction.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "records/raw_results.h"
#include "records/tracking.h"
#include "tracknav/fusion.h"
#include "tracknav/kalman_model.h"
#include "tracknav/measurement_prep.h"

namespace {
constexpr u32 kModule = kQkKalmanLogModule;
constexpr const char* kFn = "TrackingNavSolutionManagerTerminate";
constexpr float kErrorFailed = 1000.0f;
constexpr double kRadToDeg = 57.29577951308232;
// Reciprocal of the speed of light in s/m: a bias of 30,000 m becomes about 1.0007e-4 s.
constexpr double kMetresToSeconds = 3.33564095198e-9;
constexpr double kBiasReportLimit = 10000.0;  // m
constexpr u8 kFlagPredicted = 0x01;
constexpr u8 kFlagVelocityRegression = 0x04;
constexpr u8 kFlagPositionRegression = 0x08;
constexpr s32 kStatusFix = 0;
constexpr s32 kStatusNoFix = 2;
constexpr s32 kStatusDiscarded = 5;
constexpr s32 kStatusRegression = 7;
constexpr s32 kStatusRegressionUnconfirmed = 8;
constexpr s32 kStatusRecalculateAltitude = 9;
constexpr s32 kStatusPoorHdop = 10;

// An absolute tolerance, whatever the unit. A not-a-number input gives false, so callers that must
// reject one test isfinite as well.
bool NearZero(double v) { return std::fabs(v) <= 1e-9; }

void AndroidLine(const char* format, auto... args) {
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, format, args...);
}

// Covers the position, velocity, heading and clock values. The DOPs and error figures are outside
// this test.
bool FiniteResult(const TQkNavResult& n) {
  const double v[] = {n.latitude, n.longitude, n.height,      n.ecef[0],     n.ecef[1],
                      n.ecef[2],  n.velocity[0], n.velocity[1], n.velocity[2], n.heading,
                      n.clockBias, n.clockDrift};
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// The fields of a failed result that could carry a non-finite value.
void ClearPosition(TQkNavResult* n) {
  // Clears the same twelve values that FiniteResult tests, so a cleared result passes that test
  // again.
  n->latitude = n->longitude = n->height = 0.0;
  for (int j = 0; j < 3; ++j) n->ecef[j] = n->velocity[j] = 0.0;
  n->heading = n->clockBias = n->clockDrift = 0.0;
}

// Copies a result into a saved reference fix. The caller decides beforehand whether the result
// qualifies, because valid is set unconditionally.
void FillSaved(TQkSavedFix* s, const TQkNavResult& n) {
  s->week = n.time.week;
  s->seconds = n.time.seconds;
  s->nanoseconds = n.time.nanoseconds;
  s->latitude = n.latitude;
  s->longitude = n.longitude;
  s->height = n.height;
  s->x = n.ecef[0];
  s->y = n.ecef[1];
  s->z = n.ecef[2];
  const double h = static_cast<double>(n.horizontalError), v = static_cast<double>(n.verticalError);
  // The variances have a floor of 100 m², a 10 m sigma: an error of 4 m gives 16 and is stored as
  // 100, one of 20 m is stored as 400.
  s->horizontalVariance = static_cast<float>(std::max(h * h, 100.0));
  s->verticalVariance = static_cast<float>(std::max(v * v, 100.0));
  s->clockBias = n.clockBias;
  s->valid = 1;
}

// The regression's clock terms into the range trajectory and the context (both updates).
void RegressionClock(TQkTracking* t) {
  // The whole bias goes into clockBias, so state term 10 is zeroed with it; otherwise an old term
  // would remain beside the new bias.
  t->rangeTraject.clockBias = t->regression.bias;
  *QkTrajectTerm(&t->rangeTraject, 10) = 0.0;
  const double drift = t->regression.drift[0];
  // A regression drift is taken when it lies within 20 of the context's drift. With 5 in the
  // context and 30 from the regression the difference is 25, so term 11 gets 5 and the context
  // stays as it was. A not-a-number drift fails the comparison and is dropped the same way.
  if (std::fabs(drift - t->clockDrift) < 20.0) {
    *QkTrajectTerm(&t->rangeTraject, 11) = drift;
    t->clockDrift = drift;
  } else {
    *QkTrajectTerm(&t->rangeTraject, 11) = t->clockDrift;
  }
}

// The regression result into the navigation result with its flags and the clock bookkeeping.
void RegressionResult(TQkTracking* t, TQkNavResult* nav, u8 flags) {
  // Shared by the regression paths. The flags are OR-ed on, so bits set earlier survive: 0x04 with
  // 0x08 gives 0x0C. The heading and clock bias are written after the general update so that they
  // are the values left in the result.
  UpdateNavResultsRegression(t);
  nav->flags |= flags;
  nav->heading = t->regression.heading;
  t->previousClockBias = t->regression.bias;
  UpdateClockBias(t, &nav->clockBias);
  QkTrackingTakeState(t);
}

// Regression paths end alike: error 1000, status 5 when the position was discarded.
int RegressionEnd(TQkAgpsData* d, TQkNavResult* nav) {
  // The error estimate becomes 1000 even when the regression counted as a fix. positionDiscarded
  // may stem from an earlier snap, and it then replaces status 0 or 8 with 5. These paths return
  // before the discard counter in TerminateSnap, so they don't shorten the hold.
  d->tracking->errorEstimate = kErrorFailed;
  if (d->navQc.positionDiscarded != 0) nav->status = kStatusDiscarded;
  return EQkOk;
}

// A finished regression is a fix: quality control, then the next snap's start request.
void RegressionFix(TQkAgpsData* d, TQkNavResult* nav) {
  TQkTracking* t = d->tracking;
  t->positionRegressionActive = 0;
  // The status must be set before the quality control, which exits at once on a result that isn't
  // a fix.
  nav->status = kStatusFix;
  QkNav34SvQualityControl(d);
  // Evaluated after the quality control because that call can set keepLeastSquares. The request
  // stays 1 only for a reinitialised filter whose least-squares mode is to be kept; otherwise the
  // next snap runs without it.
  t->initialisationRequest =
      t->filterReinitialised == 1 && d->navQc.keepLeastSquares != 0 ? 1 : 0;
}

// Common failure exit of steps 4 to 6 in TerminateSnap. A range failure changes status 2 to 9 and
// sets altitudeRecalculation with it, so the two go together.
int RejectedLeastSquares(TQkTracking* t, TQkNavResult* nav) {
  nav->status = kStatusNoFix;
  t->errorEstimate = kErrorFailed;
  if (t->rangeFailure == 1) {
    nav->status = kStatusRecalculateAltitude;
    t->altitudeRecalculation = 1;
  }
  return EQkGeneralError2;
}
}  // namespace

// Turns an angle counted from east towards north into a heading counted clockwise from north, in
// [0, 360). An angle of 0 gives 90, and 180 gives -90, then 270. A non-finite angle gives 0.
double QkNavHeadingFromAngle(double a) {
  double h = 90.0 - a;
  if (!std::isfinite(h)) return 0.0;
  h = std::fmod(h, 360.0);
  if (h < 0.0) h += 360.0;
  // A tiny negative remainder such as -1e-15 plus 360 rounds to exactly 360, which this folds back
  // to 0.
  if (h >= 360.0) h -= 360.0;
  return h;
}

// Pure decision without side effects apart from the log. Both rules need a large offset and an
// error ellipse over 100 m; they differ in how few satellites, or how weak a signal, make the
// offset suspicious.
bool QkNavQcDiscard(int n, double hdop, double semiMajor, double distance, double seconds,
                    double variances, bool weak) {
  // In double: the square of a distance in metres passes 32 bits beyond 46 km.
  const double d2 = distance * distance;
  // Compares squares: the limit is 50 m/s times the elapsed time, widened by the variances and not
  // below 500 m. After 60 s with variances of 200 it is 9,000,200 m², about 3,000 m; after 5 s it
  // would be 62,700, so the 250,000 floor applies.
  const bool big = d2 >= std::max(2500.0 * seconds * seconds + variances, 250000.0);
  if ((n == 3 || (n == 4 && hdop > 10.0)) && semiMajor > 100.0 && big) {
    AndroidLine("vamb, QkNav34SvQualityControl:: pos off, MajorAxisEllipse&Delta_Pos&HDOP:%lf %d %lf\n",
                semiMajor, static_cast<int>(distance), hdop);
    return true;
  }
  // A weak signal extends the suspicion to four satellites with good HDOP and to five, which the
  // first rule lets through.
  if (big && weak && semiMajor > 100.0 && n <= 5) {
    AndroidLine("vamb, QkNav34SvQualityControl:: big pos offset DeltaPos %d\n",
                static_cast<int>(distance));
    return true;
  }
  return false;
}

// Compares a fix with a saved one and leaves its verdict in navQc. The return value is 0 on every
// path, so callers must read the flags. Here the two flags are only set; TerminateSnap clears them
// when the hold runs out.
int QkNav34SvQualityControl(TQkAgpsData* d) {
  if (d == nullptr || d->tracking == nullptr || d->tracking->navResult == nullptr) return EQkOk;
  TQkTracking* t = d->tracking;
  const TQkNavResult& nav = *t->navResult;
  TQkNavQcParam& qc = d->navQc;
  if (nav.status != kStatusFix) {
    AndroidLine("vamb, QkNav34SvQualityControl, exit due no nav results\r\n");
    return EQkOk;
  }
  const int n = nav.satellitesUsed;
  AndroidLine("vamb, QkNav34SvQualityControl, mode %d satNum %d\r\n",
              static_cast<int>(qc.startMode), n);
  // A used satellite measured at 25 dB or weaker in the engine's current raw results.
  bool weak = false;
  const TQkRawResults& raw = d->rawResults;
  // Matches used satellites to raw measurements by svid, with both loops bounded by the array
  // sizes as well as the counts. One weak match is enough.
  for (int i = 0; i < n && i < kQkNavResultSvids; ++i)
    for (int j = 0; j < raw.count && j < kQkRawMeasurements; ++j)
      if (raw.measurements[j].svid == nav.svids[i] && raw.measurements[j].snr <= 25.0f)
        weak = true;
  AndroidLine("vamb, QkNav34SvQualityControl, BadMsrExist %d, pNavQcParm %x\r\n", weak ? 1 : 0,
              static_cast<unsigned>(qc.keepLeastSquares));
  AndroidLine("vamb, QkNav34SvQualityControl, last valid %d  %d\r\n", qc.lastFix.valid,
              qc.lastGoodFix.valid);
  // The last fix is preferred, and the last good fix stands in when there is none. With neither,
  // nothing is discarded.
  const TQkSavedFix* ref = qc.lastFix.valid ? &qc.lastFix
                           : qc.lastGoodFix.valid ? &qc.lastGoodFix
                                                  : nullptr;
  double distance = 0.0, seconds = 0.0, variances = 0.0;
  if (ref != nullptr) {
    const TQkLla a{nav.latitude, nav.longitude, nav.height};
    const TQkLla b{ref->latitude, ref->longitude, ref->height};
    FmCalcDistanceMeters(&a, &b, &distance);
    // Whole seconds across week boundaries: from second 604,790 of one week to second 20 of the
    // next is 604,800 - 604,770 = 30 s. The nanoseconds don't enter.
    const double dt = (static_cast<double>(nav.time.week) - ref->week) * 604800.0 +
                      (static_cast<double>(nav.time.seconds) - ref->seconds);
    AndroidLine("vamb, QkNav34SvQualityControl, delta to %s, disatance %d, time %d[%d %d]\r\n",
                ref == &qc.lastFix ? "lastFix" : "lastGoodFix", static_cast<int>(distance),
                static_cast<int>(dt), static_cast<int>(nav.time.seconds),
                static_cast<int>(ref->seconds));
    // Older than an hour, or from the future: no decision.
    if (dt < 0.0 || dt > 3600.0) return EQkOk;
    seconds = dt;
    // FillSaved keeps both variances at 100 or more, so a reference it stored adds at least 200 m²
    // to the limit.
    variances = static_cast<double>(ref->horizontalVariance) + ref->verticalVariance;
  } else {
    distance = 0.0;
  }
  AndroidLine("vamb, QkNav34SvQualityControl, start mode %d hdop %.2f, MajorAxis %.2f,  offset %d,  badMsrExit %d\r\n",
              static_cast<int>(qc.startMode), nav.hdop, nav.ellipseSemiMajor,
              static_cast<int>(distance), weak ? 1 : 0);
  if (ref != nullptr &&
      QkNavQcDiscard(n, nav.hdop, nav.ellipseSemiMajor, distance, seconds, variances, weak)) {
    qc.keepLeastSquares = 1;
    qc.positionDiscarded = 1;
    AndroidLine("vamb, QkNav34SvQualityControl, Pos discard\r\n");
  }
  return EQkOk;
}

// Stores the stricter of the two references. An error return means that the previous one stays in
// place.
int QkNavSaveLastGoodFix(TQkAgpsData* d) {
  if (d == nullptr || d->tracking == nullptr || d->tracking->navResult == nullptr)
    return EQkGeneralError2;
  const TQkTracking* t = d->tracking;
  // TerminateSnap sets the next snap's request before it saves, so a fix after which the filter is
  // to be restarted doesn't become a good reference.
  if (t->initialisationRequest == 1) return EQkGeneralError2;
  const TQkNavResult& n = *t->navResult;
  AndroidLine("vamb, QkNavSaveLastGoodFix, status %d satNum %d, dop %.1f %.1f acc %.1f %.1f\r\n",
              static_cast<int>(n.status), n.satellitesUsed, n.hdop, n.vdop,
              static_cast<double>(n.horizontalError), static_cast<double>(n.verticalError));
  // At least five satellites are needed, so a predicted result, which reports 0, can't pass. The
  // limits are written as negated comparisons so that a not-a-number value is refused too.
  if (n.status != kStatusFix || n.satellitesUsed <= 4 || !(n.hdop < 6.0) || !(n.vdop < 6.0) ||
      !(n.verticalError < 50.0f) || !(n.meanSquareResidual < 100.0) ||
      !(n.ellipseSemiMajor < 100.0) || !FiniteResult(n))
    return EQkGeneralError2;
  FillSaved(&d->navQc.lastGoodFix, n);
  AndroidLine("vamb, QkNavSaveLastGoodFix: get valid fix %d %d, %f %f %f\r\n", n.time.week,
              static_cast<int>(n.time.seconds), n.latitude, n.longitude, n.height);
  return EQkOk;
}

// Asks only for finite values and doesn't look at the status; TerminateSnap calls it just for
// status 0 on a filter that wasn't reinitialised.
int QkNavSaveLastFix(TQkAgpsData* d) {
  if (d == nullptr || d->tracking == nullptr || d->tracking->navResult == nullptr)
    return EQkGeneralError2;
  const TQkNavResult& n = *d->tracking->navResult;
  if (!FiniteResult(n)) return EQkGeneralError2;
  FillSaved(&d->navQc.lastFix, n);
  AndroidLine("vamb, QkNavSaveLastFix: get valid fix%d %d, %f %f %f\r\n", n.time.week,
              static_cast<int>(n.time.seconds), n.latitude, n.longitude, n.height);
  return EQkOk;
}

// Finishes a position regression. The result is written first because the quality control inside
// RegressionFix judges the position in the navigation result.
int UpdateRegressionRes1(TQkAgpsData* d, TQkNavResult* nav) {
  if (d == nullptr || d->tracking == nullptr || nav == nullptr) return EQkGeneralError2;
  TQkTracking* t = d->tracking;
  RegressionResult(t, nav, kFlagPositionRegression);
  qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1yH");
  RegressionClock(t);
  t->positionRegressionCounter = 0;
  t->flag10 = 0;
  RegressionFix(d, nav);
  AndroidLine("vamb UpdateRegressionRes1: KalInit %d, status %d\r\n ", t->initialisationRequest,
              static_cast<int>(nav->status));
  return EQkOk;
}

// Publishes the velocity regression's position as unconfirmed, then promotes it to a fix if the
// conditions below hold. The null checks are its only error exit.
int UpdateRegressionRes0(TQkAgpsData* d, TQkNavResult* nav, int previous) {
  if (d == nullptr || d->tracking == nullptr || nav == nullptr) return EQkGeneralError2;
  TQkTracking* t = d->tracking;
  u8 flags = kFlagVelocityRegression;
  // Read before the counter is cleared below: a count above 0 marks the result with both
  // regression flags, 0x0C.
  if (t->velocityRegressionCounter > 0) {
    flags |= kFlagPositionRegression;
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1yI");
  }
  RegressionResult(t, nav, flags);
  // The context takes over the regression position before the state is shared, so that what is
  // shared is the new position.
  t->userEcef = t->regressionPosition;
  QkTrackingShareState(t);
  nav->status = kStatusRegressionUnconfirmed;
  // Promotion needs a successful snap, a pending initialisation and either a counted regression or
  // the ready mark. Otherwise status 8 stands and the regression state is kept for the next snap.
  if (previous >= 0 && t->initialisationRequest == 1 &&
      (t->velocityRegressionCounter > 0 || t->velocityRegressionReady == 1)) {
    RegressionClock(t);
    // The regression's requests and counters are cleared together, so the next snap doesn't enter
    // the velocity regression branch again on old marks.
    t->velocityRegressionCounter = 0;
    t->flag10 = 0;
    t->flag11 = 0;
    t->regressionAvailable = 0;
    t->velocityRegressionReady = 0;
    t->lsqRejected = 0;
    t->velocityRegressionRequest = 0;
    RegressionFix(d, nav);
    AndroidLine("vamb UpdateRegressionRes0: KalInit %d, status 0\r\n ", t->initialisationRequest);
  }
  return EQkOk;
}

// A coarser check than QkNav34SvQualityControl, on DOP, height and distance, which uses the same
// two flags and likewise only sets them.
int QkNavQualityControlByDop(TQkAgpsData* d) {
  if (d == nullptr || d->tracking == nullptr || d->tracking->navResult == nullptr) return EQkOk;
  const TQkNavResult& n = *d->tracking->navResult;
  TQkNavQcParam& qc = d->navQc;
  if (n.status != kStatusFix) return EQkOk;
  // Three satellites or fewer are held to an HDOP of 5, more to 10: an HDOP of 7 is discarded with
  // three satellites and kept with four.
  bool discard = n.satellitesUsed <= 3 ? n.hdop > 5.0 : n.hdop > 10.0;
  // Written as a negated range, so a not-a-number height is discarded as well.
  discard = discard || !(n.height > -500.0 && n.height < 9000.0);
  const TQkSavedFix* ref = qc.lastFix.valid ? &qc.lastFix
                           : qc.lastGoodFix.valid ? &qc.lastGoodFix
                                                  : nullptr;
  if (!discard && ref != nullptr) {
    // The reference enters with height 0; its stored height has no part in the distance.
    const TQkLla a{n.latitude, n.longitude, n.height}, b{ref->latitude, ref->longitude, 0.0};
    double distance = 0.0;
    FmCalcDistanceMeters(&a, &b, &distance);
    const double dt = (static_cast<double>(n.time.week) - ref->week) * 604800.0 +
                      (static_cast<double>(n.time.seconds) - ref->seconds);
    // The allowance is 2,500 m plus 50 m/s: 5,500 m after 60 s. A reference older than an hour or
    // from the future has no say, and the result is kept.
    if (dt >= 0.0 && dt <= 3600.0) discard = distance > 2500.0 + 50.0 * dt;
  }
  AndroidLine("vamb, QkNavQualityControlByDop, hdop %.2f sat %d discard %d\r\n", n.hdop,
              n.satellitesUsed, discard ? 1 : 0);
  if (discard) {
    qc.keepLeastSquares = 1;
    qc.positionDiscarded = 1;
  }
  return EQkOk;
}

namespace {
// Runs numbered steps whose order matters. Failed predictions, impossible positions, rejected
// least squares and both regressions return early; other snaps get the full result, quality
// control and the next snap's mode. A predicted result returns 0, a solved one hands back
// previous, so a negative code can accompany a filled result.
int TerminateSnap(TQkAgpsData* d, int previous) {
  TQkTracking* t = d->tracking;
  TQkNavResult scratch{};
  // Without a navigation result the steps write to a local one. The quality control and the saves
  // look at the context's pointer and then do nothing.
  TQkNavResult* nav = t->navResult != nullptr ? t->navResult : &scratch;
  TQkNavQcParam& qc = d->navQc;
  const s32 seconds = static_cast<s32>(t->snapTime.seconds);
  // 1.
  if (previous < 0)
    t->failedSolutions = static_cast<s16>(std::min(t->failedSolutions + 1, 32767));
  else
    t->failedSolutions = 0;
  // The fallback status for failures in steps 2 and 3 and for a prediction that doesn't count as a
  // fix in step 13.
  s32 s0 = kStatusNoFix;
  if (t->hdopTrackStatus == 1) {
    s0 = kStatusPoorHdop;
    t->errorEstimate = kErrorFailed;
  }
  nav->status = s0;
  // 2. the prediction of an unprepared snap
  bool predicted = false;
  if (t->preparationFailure[0] == -1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1cR,%i,%i", -1, seconds);
    const int rc = TrackPredict(t);
    nav->flags |= kFlagPredicted;
    t->errorEstimate = kErrorFailed;
    nav->status = s0;
    if (rc < 0 || rc == kQkNothingPredicted) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1cQ,%i,%i", rc, seconds);
      // A prediction that ran but produced nothing is turned into an error, so the caller doesn't
      // take it for success.
      return rc < 0 ? rc : EQkGeneralError2;
    }
    predicted = true;
  }
  // 3. impossible positions
  const TQkEcef& u = t->userEcef;
  // Latitude and longitude must both be near zero to fail, so a place on the equator or the zero
  // meridian alone passes. The finite tests are separate because NearZero is false for
  // not-a-number.
  if ((NearZero(u.x) && NearZero(u.y) && NearZero(u.z)) ||
      (NearZero(t->userLla.latitude) && NearZero(t->userLla.longitude)) ||
      !std::isfinite(u.x) || !std::isfinite(u.y) || !std::isfinite(u.z)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1cP,%f,%f,%f", u.x, u.y, u.z);
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1cO,%f,%f", t->userLla.latitude,
                          t->userLla.longitude);
    nav->status = s0;
    t->errorEstimate = kErrorFailed;
    return EQkGeneralError2;
  }
  // 4.
  if (t->lsqRejected == 1) return RejectedLeastSquares(t, nav);
  // 5. velocity regression
  if (t->velocityRegressionRequest == 1) {
    if (t->rangeFailure == 1) return RejectedLeastSquares(t, nav);
    // The regression isn't ready for UpdateRegressionRes0: either none is available, or a position
    // regression is active without a count. The snap then ends with status 7, or 2 if flag11 is 0.
    if (t->regressionAvailable == 0 ||
        (t->positionRegressionActive == 1 && t->positionRegressionCounter < 1)) {
      t->velocityRegressionCounter = 0;
      const u8 flags = t->positionRegressionActive == 1
                           ? kFlagVelocityRegression | kFlagPositionRegression
                           : kFlagVelocityRegression;
      nav->flags |= flags;
      if (t->flag11 == 0) {
        nav->status = kStatusNoFix;
        t->errorEstimate = kErrorFailed;
        return EQkGeneralError2;
      }
      RegressionResult(t, nav, flags);
      // Must follow RegressionResult, so that a velocity written there isn't reported.
      for (double& v : nav->velocity) v = 0.0;
      qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1cM,%i,%i,%i",
                            t->regressionAvailable, t->positionRegressionActive, seconds);
      nav->status = kStatusRegression;
      t->errorEstimate = kErrorFailed;
      return EQkOk;
    }
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1cN,%i,%i,%i", t->regressionAvailable,
                          t->positionRegressionActive, seconds);
    // The result can be ignored: its error return is for null pointers, and these were checked or
    // created above.
    UpdateRegressionRes0(d, nav, previous);
    return RegressionEnd(d, nav);
  }
  // 6. position regression
  if (t->positionRegressionActive == 1) {
    if (t->rangeFailure == 1) return RejectedLeastSquares(t, nav);
    // Until the counter reaches 1 the position goes out with status 7 and the regression stays
    // active; from then on UpdateRegressionRes1 closes it.
    if (t->positionRegressionCounter < 1) {
      RegressionResult(t, nav, kFlagPositionRegression);
      qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1yF,%i,%i,%i",
                            t->positionRegressionActive, t->positionRegressionCounter, seconds);
      nav->status = kStatusRegression;
      t->errorEstimate = kErrorFailed;
      return EQkOk;
    }
    UpdateRegressionRes1(d, nav);
    return RegressionEnd(d, nav);
  }
  // 7. the single-precision drift
  const TQkUserPosTraject& current = t->solutionTraject;
  const TQkUserPosTraject& range = t->rangeTraject;
  if (!predicted && t->epochCounter > 1) {
    // Below a velocity quality value of 0.75 the velocity filter's drift is used, otherwise the
    // context's. A non-finite drift leaves the earlier clockDriftF in force.
    const double drift = t->velocityQuality < 0.75 ? QkTrajectTerm(&current, 11) : t->clockDrift;
    if (std::isfinite(drift)) t->clockDriftF = static_cast<float>(drift);
  }
  // 8. the clock bias
  double c = range.clockBias;
  nav->clockBias = 0.0;
  // The bias is flagged when it exceeds 10 km after three solved snaps, or when a successful snap
  // still has an initialisation pending.
  if ((std::fabs(c) > kBiasReportLimit && t->solvedSnaps >= 3) ||
      (t->initialisationRequest == 1 && t->failedSolutions == 0)) {
    t->clockBiasReported = 1;
    t->errorEstimate = kErrorFailed;
  }
  if (t->flagReportBias == 1) {
    t->clockBiasSeconds = c * kMetresToSeconds;
    nav->clockBias = c;
    t->clockBiasReported = 0;
    // The bias moves out to the result, so both trajectories and the carried value go to 0;
    // leaving it in would count it twice. This also resets the mark set just above.
    t->solutionTraject.clockBias = 0.0;
    t->rangeTraject.clockBias = 0.0;
    t->errorEstimate = kErrorFailed;
    c = 0.0;
  }
  t->carriedClockBias = c;
  // The context's drift is replaced by its single-precision copy, so the rounded value is what
  // later snaps start from.
  t->clockDrift = t->clockDriftF;
  if (previous >= 0) nav->clockDrift = t->clockDriftF;
  // 9.
  nav->latitude = t->outputLla.latitude;
  nav->longitude = t->outputLla.longitude;
  nav->height = t->outputLla.height;
  nav->hdop = t->hdop;
  nav->vdop = t->vdop;
  nav->vdopCurrent = t->savedVdop;
  nav->pdop = t->pdop;
  nav->pdopSecond = t->pdop;
  const int usable = std::clamp<int>(t->measTable.satellitesUsable, 0, kQkNavResultSvids);
  // Consumers go by this count: at 0 the quality control matches no satellites, although the svids
  // are still copied below.
  nav->satellitesUsed = static_cast<u16>(predicted ? 0 : usable);
  // 10. heading
  const bool standing = t->standing > 0.0 ||
                        (NearZero(current.velocity[0]) && NearZero(current.velocity[1]));
  const bool kalmanFix = !predicted && t->initialisationRequest == 0;
  double angle = 90.0;
  if (kalmanFix) {
    // The smoothed heading is trusted after 14 solved snaps, or earlier once it is non-zero, since
    // 0 can also mean that none has been formed yet.
    if (t->solvedSnaps > 14 || t->outputHeading != 0.0)
      angle = t->outputHeading * kRadToDeg;
    else
      angle = standing ? 90.0 : 0.0;
  } else if (!standing) {
    const TQkUserPosTraject& s = t->velocityQuality >= 1.2 ? range : current;
    // Component 0 points north and component 1 east: a velocity of (0, 5) gives angle 0 and
    // heading 90, (5, 0) gives 90 and heading 0.
    angle = std::atan2(s.velocity[0], s.velocity[1]) * kRadToDeg;
  }
  nav->heading = QkNavHeadingFromAngle(angle);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1cL,%3.3f,%3.3f,%i,%3.3f,%3.3f",
                        nav->heading, angle, t->solvedSnaps, current.velocity[0],
                        current.velocity[1]);
  // 11. satellites, position, time
  const int listed = std::min(usable, kQkNavResultSvids);
  for (int i = 0; i < listed; ++i) nav->svids[i] = static_cast<u8>(t->measTable.svid[i] & 0xFF);
  TQkEcef e{};
  // Derived from the reported latitude, longitude and height, so both forms describe the same
  // point.
  Lla2EcefC(&t->outputLla, &e);
  nav->ecef[0] = e.x;
  nav->ecef[1] = e.y;
  nav->ecef[2] = e.z;
  nav->time = t->snapTime;
  AndroidLine("NavTerminal:: time %d %d, pos %f %f %f\r\n", t->snapTime.week, seconds,
              nav->longitude, nav->latitude, nav->height);
  // 12. velocity
  // The drive track stores its speed from its first smoothed point on; before that (the
  // least-squares solution of a fresh filter) there is no speed to hold against the threshold,
  // and the solved velocity is reported: zeroing it would hand a moving receiver's first
  // solutions on as standing still.
  const double speed = t->driveTrack.outputSpeed;
  const bool slowTrack = t->driveTrack.started != 0 && speed < 0.7;
  if (t->standing > 1.0 || ((t->platformType[0] == 1 || t->platformType[0] == 2) && slowTrack)) {
    for (double& v : nav->velocity) v = 0.0;
  } else if (t->epochCounter <= 12) {
    // For the first 12 epochs a filter's velocity is passed on directly. The range filter supplies
    // it only without big range errors and with a velocity quality value above 4.
    const TQkUserPosTraject& s =
        t->bigRangeErrorHits == 0 && t->velocityQuality > 4.0 ? range : current;
    for (int j = 0; j < 3; ++j) nav->velocity[j] = s.velocity[j];
  } else {
    // Built from the reported heading's angle so that velocity and heading agree: 10 m/s at 30
    // degrees gives 5 and 8.66, with heading 60. The vertical part still comes from the velocity
    // filter.
    nav->velocity[0] = speed * std::sin(angle / kRadToDeg);
    nav->velocity[1] = speed * std::cos(angle / kRadToDeg);
    nav->velocity[2] = current.velocity[2];
  }
  // 13. status
  nav->status = !predicted ? kStatusFix
                : (t->failedSolutions >= 1 && s0 != kStatusPoorHdop) ? kStatusFix
                                                                     : s0;
  // Nothing non-finite leaves: such a snap fails and the filters restart.
  if (!FiniteResult(*nav)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1cY,%i", seconds);
    ClearPosition(nav);
    nav->status = kStatusNoFix;
    t->errorEstimate = kErrorFailed;
    t->initialisationRequest = 1;
    // Goes back to the last fused position, so the restart doesn't begin from the state that
    // produced the non-finite result.
    t->userEcef = t->previousFusedEcef;
    return EQkGeneralError2;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1cI,%i,%3.6f,%3.6f,%3.3f,%3.3f,%3.3f,%i",
                        static_cast<int>(nav->status), nav->latitude * kRadToDeg,
                        nav->longitude * kRadToDeg, nav->height, nav->heading,
                        static_cast<double>(t->errorEstimate), nav->satellitesUsed);
  // 15. quality control
  const bool reinitialised = t->filterReinitialised == 1 && t->initialisationRequest == 1;
  // reinitialised is captured before step 17 changes the request; steps 17 and 19 rely on the
  // value from the start of this step.
  if (nav->status == kStatusFix && reinitialised) QkNav34SvQualityControl(d);
  if (qc.positionDiscarded != 0 && nav->status == kStatusFix) {
    ++qc.discardCounter;
    // A discard lasts for 29 counted results; the 30th clears both flags and goes out as a fix.
    // The count follows the quality control, so the release wins even if that call has just set
    // the flags again.
    if (qc.discardCounter > 29) {
      qc.discardCounter = 0;
      qc.keepLeastSquares = 0;
      qc.positionDiscarded = 0;
    }
  }
  // 16.
  AndroidLine("vamb, NavTerminal:: %02d%02d%02d, last mode %d, cur Mode %d, bKeepLsq %d 3SvCnt %d\r\n",
              static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60),
              static_cast<int>(seconds % 60), static_cast<int>(qc.startMode),
              static_cast<int>(qc.startMode), qc.keepLeastSquares, qc.discardCounter);
  // 17. the next snap
  if (reinitialised && (qc.keepLeastSquares != 0 || qc.positionDiscarded != 0)) {
    // Keeps the next snap on least squares while a discard is in force; this branch comes first so
    // that the last one can't switch to the Kalman filter.
    t->initialisationRequest = 1;
    AndroidLine("vamb NavTerminal: KalInit 1, keep LSQ due QC  \r\n ");
  } else if (previous < 0 && t->failedSolutions > 2 && t->emptySnaps > 2 &&
             t->flagResetAllowed != 0) {
    // Needs at least three failures in a row and more than two empty snaps, and the reset must be
    // allowed.
    t->initialisationRequest = 1;
    t->errorEstimate = kErrorFailed;
    AndroidLine("vamb NavTerminal: KalInit 1, switch to LSQ due fail or tunnel  \r\n ");
  } else if (t->initialisationRequest == 1 && t->lsqRejected == 0) {
    // The pending initialisation has been served and was not rejected, so the next snap runs the
    // Kalman filter.
    t->initialisationRequest = 0;
    AndroidLine("vamb NavTerminal: KalInit 0, switch to KF  \r\n ");
  }
  // 18.
  if (qc.positionDiscarded != 0) nav->status = kStatusDiscarded;
  AdvanceAccumNumSnapsAtTerminate(t);
  // 19.
  if (nav->status == kStatusFix) {
    // A discarded result has status 5 by now, so it neither counts as available nor becomes a
    // reference for later checks.
    qc.fixAvailable = 1;
    // The cap keeps the count below the 32-bit limit of 2,147,483,647.
    if (!predicted) t->solvedSnaps = std::min(t->solvedSnaps + 1, 2000000000);
    if (!reinitialised) {
      QkNavSaveLastGoodFix(d);
      QkNavSaveLastFix(d);
    }
  }
  // 20.
  return predicted ? EQkOk : previous;
}
}  // namespace

int TrackingNavSolutionManagerTerminate(void*, void* engine, int previous) {
  auto* d = static_cast<TQkAgpsData*>(engine);
  if (d == nullptr || d->tracking == nullptr) return EQkGeneralError2;
  // The regressions and the satellite aiding of the next snap see the filter's state.
  QkTrackingShareState(d->tracking);
  const int rc = TerminateSnap(d, previous);
  // Done out here so that the early returns of TerminateSnap are covered too; they can leave a
  // changed state behind.
  QkTrackingShareState(d->tracking);
  return rc;
}
