// Velocity judgements and the bad-velocity handling.
#include "position/velocity_quality.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/heap_sort.h"
#include "dsp/math_trig.h"
#include "position/fix_prediction.h"
#include "position/regression.h"
#include "records/tracking.h"
#include "position/vel_regression_helpers.h"

namespace {

// Judges a solved velocity and steps in when it is poor. The first group of functions sorts the
// residuals of the normal solution and decides whether that solution is usable. The second judges
// a Doppler regression velocity: HandleVelocitySituationUtilREG fills a TQkRegJudgement and
// Accepted turns it into a yes or no. CalcRegressionBadVelFFix and HandleBadVelocitySituationREG
// both run the regression, which leaves its residuals in the tracking context, and must then judge
// it before those residuals are overwritten. The sorting helpers reorder their input, so row order
// is lost after them.
constexpr u32 kModule = kQkLogModuleData;
constexpr double kRadToDeg = 57.29577951308232;

double Horizontal(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1]); }
double Speed3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The trimmed mean is not part of this test; HandleBadVelocitySituationREG checks it on top, while
// the filter's start does without it.
bool Accepted(const TQkRegJudgement& j) {
  return j.verticalRatio < 0.5 && j.consistent == 1 && j.fractionAbove < 0.34 &&
         j.newestFractionAbove < j.newestBound && j.bad == 0;
}

// Needs ascending input, because the scan stops at the first value that reaches the limit.
s16 CountBelow(const double sorted[], int n, double limit) {
  s16 c = 0;
  while (c < n && sorted[c] < limit) ++c;
  return c;
}

}  // namespace

int HandleVelocitySituationUtil(TQkTracking* t, double* verticalRatio, s16* below05,
                                s16* below10, const TQkUserPosTraject* traj, s16* bad) {
  if (t == nullptr || verticalRatio == nullptr || below05 == nullptr || below10 == nullptr ||
      traj == nullptr || bad == nullptr)
    return EQkGeneralError2;
  int n = t->prepared.measurementCount;
  if (n < 0) n = 0;
  // The count comes from the prepared measurements, so it is held to the residual array's row
  // limit before sorting.
  if (n > kQkLsqMaxRows) n = kQkLsqMaxRows;
  Gsl_heapsort(t->velocityResiduals, static_cast<u32>(n), sizeof(double), cmp_dbl);
  *below05 = CountBelow(t->velocityResiduals, n, 0.5);
  *below10 = CountBelow(t->velocityResiduals, n, 1.0);
  double hs = Horizontal(traj->velocity);
  // The floor keeps slow movement from inflating the ratio: 1 m/s up at 2 m/s horizontal gives 1/4
  // = 0.25, not 0.5.
  if (hs < 4.0) hs = 4.0;
  *verticalRatio = std::fabs(traj->velocity[2]) / hs;
  double speed = Speed3(traj->velocity);
  *bad = 0;
  // Excess speed is reported through *bad and the log; the return value stays 0.
  if (speed > kQkBadSpeed) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1eu,%4.4f", speed);
    *bad = 1;
  }
  return 0;
}

int VelocitySolutionClassify(s16 n, s16 removed, const TQkTracking* t, double quality,
                             s16* usable) {
  if (t == nullptr || usable == nullptr) return EQkGeneralError2;
  const s32 mode = t->velocityClassification;
  if (mode == 0) {
    *usable = 1;
    return 0;
  }
  const int kept = n - removed;
  *usable = 1;
  // With n = 8 and removed = 3, 5/8 = 0.625 is under 0.63 and the solution is refused. With n = 7
  // and removed = 2 the same 5 kept satellites pass, since the share is not tested up to 7.
  if (kept <= 4 || (n > 7 && static_cast<float>(kept) / static_cast<float>(n) < 0.63f))
    *usable = 0;
  if (quality > 70.0 && mode == 1) *usable = 0;
  return 0;
}

// Does not sort by itself; a and b are a half-open index range into values the caller has already
// ordered.
int FindMeanSort(const double values[], s16 a, s16 b, double* mean) {
  if (values == nullptr || mean == nullptr) return EQkGeneralError2;
  if (a >= b) {
    *mean = 0.0;
    return 0;
  }
  double sum = 0.0;
  for (int i = a; i < b; ++i) sum += values[i];
  *mean = b - a == 1 ? sum : sum / (b - a);
  return 0;
}

int SortAboveThreshold(double values[], u32 count, double threshold, s16* above) {
  if (values == nullptr || above == nullptr) return EQkGeneralError2;
  Gsl_heapsort(values, count, sizeof(double), cmp_dbl);
  s16 c = 0;
  for (u32 i = 0; i < count; ++i)
    if (values[i] > threshold) ++c;
  *above = c;
  return 0;
}

int SortUtilsForRegression(double scratch[kQkLmsMaxRows], const double residuals[],
                           double threshold, s16 olderRows, s16 allRows, double* fractionAbove,
                           double* newestFractionAbove, double* trimmedMean) {
  if (scratch == nullptr || residuals == nullptr || fractionAbove == nullptr ||
      newestFractionAbove == nullptr || trimmedMean == nullptr)
    return EQkGeneralError2;
  // Limits the row count to what scratch can hold; a negative count becomes 0 and yields zero
  // fractions and a zero mean.
  const int all = allRows < 0 ? 0 : (allRows > kQkLmsMaxRows ? kQkLmsMaxRows : allRows);
  std::memcpy(scratch, residuals, sizeof(double) * static_cast<u32>(all));
  s16 above = 0;
  SortAboveThreshold(scratch, static_cast<u32>(all), threshold, &above);
  // After the sort the first d entries are those at or below the threshold, so the mean leaves out
  // every outlier.
  const int d = all - above;
  // With more than 6 such rows the smallest third is dropped too, so that very small residuals do
  // not flatter the mean: d = 9 averages indices 3 to 8, d = 6 averages all six.
  FindMeanSort(scratch, static_cast<s16>(d > 6 ? d / 3 : 0), static_cast<s16>(d), trimmedMean);
  *fractionAbove = static_cast<double>(above) / (all > 1 ? all : 1);
  const int older = olderRows < 0 ? 0 : (olderRows < all ? olderRows : all);
  const int newest = all - older;
  // Reuses scratch for the newest epoch, so the trimmed mean must be taken before this. It copies
  // from residuals, which are still in row order; with 12 rows and 8 older ones, the last 4 are
  // counted.
  std::memcpy(scratch, residuals + older, sizeof(double) * static_cast<u32>(newest));
  SortAboveThreshold(scratch, static_cast<u32>(newest), threshold, &above);
  *newestFractionAbove = static_cast<double>(above) / (newest > 1 ? newest : 1);
  return 0;
}

int HandleVelocitySituationUtilREG(TQkTracking* t, double qualityBound,
                                   const TQkRegRowCounts* rows, const TQkUserPosTraject* reg,
                                   TQkRegJudgement* out) {
  if (t == nullptr || rows == nullptr || reg == nullptr || out == nullptr)
    return EQkGeneralError2;
  const double hs = Horizontal(reg->velocity), s = std::sqrt(hs);
  // The square root of the speed, held to 0.5..3.0, is the largest quality value still called
  // consistent: at 4 m/s it is 2.0.
  const double c = s < 0.5 ? 0.5 : (s > 3.0 ? 3.0 : s);
  if (c < qualityBound) out->consistent = 0;
  // The residual limit grows with speed: 1 m/s gives 1.1 (0.71 raised to the floor), 4 m/s gives
  // 1.43 and 9 m/s gives 3.0.
  const double threshold = hs < 5.0 ? std::fmax(s / 1.4, 1.1) : s;
  double scratch[kQkLmsMaxRows];
  SortUtilsForRegression(scratch, t->regressionResiduals, threshold, rows->beforeNewest,
                         rows->all, &out->fractionAbove, &out->newestFractionAbove,
                         &out->trimmedMean);
  // Both branches meet at 3.5 for 2.5 m/s, so the ratio has no jump. At 5 m/s horizontal, 3 m/s up
  // gives 3/6 = 0.5, which Accepted refuses.
  const double divisor = hs > 2.5 ? hs + 1.0 : 3.5;
  out->horizontalSpeedUsed = hs > 2.5 ? hs : 2.5;
  out->verticalRatio = std::fabs(reg->velocity[2]) / divisor;
  out->newestBound = out->fractionAbove < 0.25 ? 0.4 : 0.375;
  out->trimmedBound = threshold / 3.0;
  const double speed = Speed3(reg->velocity);
  out->bad = 0;
  if (speed > kQkBadSpeed) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "t4,%4.4f", speed);
    out->bad = 1;
  }
  return 0;
}

double RegressionHeading(double angle) {
  // The angle counts from east towards north, so 0 becomes 90 and pi becomes -90, then 270. One
  // wrap each way is enough for angles within -pi..pi.
  double h = 90.0 - angle * kRadToDeg;
  if (h > 360.0) h -= 360.0;
  if (h < 0.0) h += 360.0;
  return h;
}

double RegressionVerticalSpeed(double up, double horizontal) {
  double v = up > kQkRegressionVerticalLimit
                 ? kQkRegressionVerticalLimit
                 : (up < -kQkRegressionVerticalLimit ? -kQkRegressionVerticalLimit : up);
  // For -6 up at 10 horizontal the result is -2; with no horizontal speed it is 0.
  double m = std::fmin(std::fabs(v), 0.2 * horizontal);
  return v < 0.0 ? -m : m;
}

int CalcRegressionBadVelFFix(TQkTracking* t, double* bias, s16 copyVelocity, double quality,
                             double* regressionQuality) {
  if (t == nullptr || bias == nullptr || regressionQuality == nullptr) return EQkGeneralError2;
  u16 wanted = 0;
  CheckAltitudeSatCondintionFFix(t->prepared.satelliteCount, t->altitudeAidingMode, &wanted);
  const double d = std::fmax(wanted != 0 ? t->savedHdop : t->hdop, 0.5);
  const double q = std::fmax(quality, 7.0);
  TQkRegressionSolution& r = t->regression;
  // Skipping refreshes position and bias but leaves velocity, drift and heading of the record as
  // they were, and *regressionQuality unwritten.
  if (d * q >= 400.0) {
    r.ecef[0] = t->userEcef.x;
    r.ecef[1] = t->userEcef.y;
    r.ecef[2] = t->userEcef.z;
    r.bias = *bias;
    r.accepted = 0;
    return 0;
  }
  if (DeltaTimeCalc(t->history, t->deltaTimeScratch, &t->deltaTime[0]) >= 0) {
    ++r.counter;
    // This copy survives only if the regression below fails; a successful one overwrites it.
    if (copyVelocity == 1)
      for (int j = 0; j < 3; ++j) r.velocity[j] = t->solutionTraject.velocity[j];
  }
  double v[3] = {}, drift = 0.0;
  TQkRegRowCounts rows{};
  int rc = CalcRegressionDoppler(t->workPad, t->workPadSize, t->prepared.svid, t->history, v,
                                 &drift, regressionQuality, t->regressionResiduals, &rows);
  // Stored before rc is tested, so a failed regression still leaves the current position and bias
  // in the record.
  r.ecef[0] = t->userEcef.x;
  r.ecef[1] = t->userEcef.y;
  r.ecef[2] = t->userEcef.z;
  r.bias = *bias;
  if (rc < 0) {
    r.accepted = 0;
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1gy,%i", rc);
    return rc;
  }
  for (int j = 0; j < 3; ++j) r.velocity[j] = v[j];
  r.drift[0] = r.drift[1] = drift;
  const double up = v[2] > kQkRegressionVerticalLimit
                        ? kQkRegressionVerticalLimit
                        : (v[2] < -kQkRegressionVerticalLimit ? -kQkRegressionVerticalLimit : v[2]);
  const double hs = Horizontal(v);
  double angle = QkMathAtan2(v[0], v[1]);
  TQkUserPosTraject reg{};
  for (int j = 0; j < 3; ++j) reg.velocity[j] = v[j];
  TQkRegJudgement j{};
  // Must be set first, because the judgement can clear this flag but does not set it.
  j.consistent = 1;
  // A bound of 0.1 lies below the 0.5 floor of the compared value, so the quality test cannot
  // clear the flag here.
  HandleVelocitySituationUtilREG(t, 0.1, &rows, &reg, &j);
  r.accepted = Accepted(j) ? 1 : 0;
  if (r.accepted == 0 && ((hs > 0.0 && std::fabs(up / hs) > 0.2) || hs <= 0.0 || hs > 53.6 ||
                          d * q > 500.0)) {
    TQkEnu moved{};
    Ecef2EnuCoord(&t->userEcef, &t->previousEcef, &moved);
    r.velocity[0] = moved.north;
    r.velocity[1] = moved.east;
    r.velocity[2] = moved.up;
    angle = QkMathAtan2(moved.north, moved.east);
  }
  // Rebuilds north by sine and east by cosine. The speed is the regression's in either case; the
  // displacement between the two positions can change the direction alone.
  r.velocity[0] = hs * std::sin(angle);
  r.velocity[1] = hs * std::cos(angle);
  r.velocity[2] = RegressionVerticalSpeed(up, hs);
  r.heading = RegressionHeading(angle);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1gx,%7.5f,%7.5f,%7.5f,%4.4f,%i",
                        r.velocity[0], r.velocity[1], r.velocity[2], r.heading, r.accepted);
  // A refused velocity still returns the regression's result; r.accepted carries the verdict.
  return rc;
}

int HandleBadVelocitySituationREG(TQkTracking* t, TQkUserPosTraject* copyTarget,
                                  TQkUserPosTraject* traj, s16 situation) {
  if (t == nullptr || copyTarget == nullptr || traj == nullptr) return EQkGeneralError2;
  if (t->initialisationRequest == 1) t->badVelocityCounter = 0;
  t->badVelocityHandled = 0;
  t->badVelocityStatus = 0;
  // A bad velocity with no positive count returns here, before the trajectory or the noise is
  // touched.
  if (situation > 0 && t->badVelocityCounter <= 0) return 0;
  // Provisional value: it stays when there are too few measurements, and rises to 1000 when the
  // regression fails or is refused.
  t->trackingError = 500.0f;
  t->badVelocityHandled = 1;
  for (double& a : traj->acceleration) a = 0.0;
  CopyQkUserPosTraject(traj, copyTarget);
  // Counted in int so that the step cannot overflow s16 before the limits apply.
  int counter = t->badVelocityCounter;
  if (situation == 0)
    ++counter;
  else
    counter += counter > 3 ? 1 : -1;
  if (counter > kQkBadVelocityCounterLimit) counter = kQkBadVelocityCounterLimit;
  if (counter < -kQkBadVelocityCounterLimit) counter = -kQkBadVelocityCounterLimit;
  // A reset starts at 4, the lowest count that grows on further bad velocities.
  if (situation == -1) counter = 4;
  t->badVelocityCounter = static_cast<s16>(counter);
  t->velocityNoise = 1.5;
  if (t->prepared.measurementCount <= 3) return 0;
  double v[3] = {}, drift = 0.0, quality = 0.0;
  TQkRegRowCounts rows{};
  int rc = CalcRegressionDoppler(t->workPad, t->workPadSize, t->prepared.svid, t->history, v,
                                 &drift, &quality, t->regressionResiduals, &rows);
  TQkRegJudgement j{};
  j.consistent = 1;
  if (rc >= 0) {
    TQkUserPosTraject reg{};
    for (int k = 0; k < 3; ++k) reg.velocity[k] = v[k];
    // Here the regression's own quality is the bound, so any value above 3.0 clears the consistent
    // flag whatever the speed.
    HandleVelocitySituationUtilREG(t, quality, &rows, &reg, &j);
    if (Accepted(j) && j.trimmedMean < j.trimmedBound) {
      ResetBadVelocitySituationResult(t, traj, v, drift);
      return rc;
    }
  }
  t->trackingError = 1000.0f;
  // After a failed regression j is still zero, so the noise stays at 1.5; 3.0 needs a judged but
  // refused velocity above 5 m/s.
  if (j.horizontalSpeedUsed > 5.0) t->velocityNoise = 3.0;
  return rc;
}
