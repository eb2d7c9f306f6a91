// Fix prediction by regression and the range-regression step of the tracking filter's start.
#include "position/fix_prediction.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_trig.h"
#include "records/nav_result.h"
#include "position/regression.h"
#include "records/tracking.h"

namespace {

// Predicts position, velocity, clock bias and drift by least squares over a fix history, and moves
// a tracking reference point by a range regression. QkTrackingPredictFFPos works apart from the
// tracking record: it takes the history and a scratch solver and calls Fit for each curve. The
// other steps share TQkTracking: CalcPosRegressionFFix sets the regression velocity, position and
// clock bias, SetUserVecinRegression restarts the trajectories from that velocity,
// UpdateNavResultsRegression publishes position and velocity, and UpdateClockBias settles the
// solved bias.
constexpr u32 kModule = kQkLogModuleData;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kMetresToSeconds = 3.33564095198e-9;

struct TFit {
  double p[4];
  int rc;
};

// Fits values v[i] over times t[i] (i in first..count-1) with 1, 2 or 3 parameters.
TFit Fit(TQkLmsSolver* s, const double* t, const double* v, int first, int count, int params) {
  // Parameters start at 0, so those the solver does not set read as 0. The solver's matrices are
  // 1-based, and the columns run from the highest power down to the constant, which makes p[0] the
  // leading coefficient.
  TFit f{{0, 0, 0, 0}, 0};
  const int rows = count - first;
  LmsSolverLayout(s, rows, params);
  for (int i = 0; i < rows; ++i) {
    double ti = t[first + i];
    if (params == 3) {
      s->H[i + 1][1] = ti * ti;
      s->H[i + 1][2] = ti;
      s->H[i + 1][3] = 1.0;
    } else if (params == 2) {
      s->H[i + 1][1] = ti;
      s->H[i + 1][2] = 1.0;
    } else {
      s->H[i + 1][1] = 1.0;
    }
    s->y[i + 1][1] = v[first + i];
  }
  f.rc = CalcParamEstimateLinearRegression(s, static_cast<s16>(rows), &f.p[0], &f.p[1],
                                           &f.p[2], &f.p[3]);
  return f;
}

// The constant is the fitted curve's value at time 0. The predictions are built on it, so history
// times must be counted from the moment to be predicted.
double Constant(const TFit& f, int params) { return f.p[params - 1]; }

// Converts the angle from east into a heading clockwise from north. North -1 and east -1 give an
// angle of -135 degrees and a heading of 225; north 1 and east -1 give -45, raised to 315.
double Heading(double north, double east) {
  double h = 90.0 - QkMathAtan2(north, east) * kRadToDeg;
  while (h < 0.0) h += 360.0;
  while (h >= 360.0) h -= 360.0;
  return h;
}

}  // namespace

int CalcParamEstimateLinearRegression(TQkLmsSolver* s, s16 rows, double* p1, double* p2,
                                      double* p3, double* p4) {
  if (s == nullptr || p1 == nullptr || p2 == nullptr || p3 == nullptr || p4 == nullptr)
    return EQkGeneralError2;
  const int u = s->columns;
  int rc = rows > 0 ? SolveFirstFixVelocityWLMS_dbl(s, rows) : EQkGeneralError2;
  // A result that did not converge is still copied out, and its code is passed on for the caller
  // to judge.
  if (rc >= 0 || rc == kQkLmsNotConverged) {
    *p1 = s->x[1][1];
    if (u >= 2) *p2 = s->x[2][1];
    if (u >= 3) *p3 = s->x[3][1];
    if (u >= 4) *p4 = s->x[4][1];
    return rc;
  }
  // When the solver fails, the mean of the inputs becomes the constant and the other parameters
  // keep the caller's values. For a history of 8, 9, 10 the inputs last - h are 2, 1, 0 with mean
  // 1, so the prediction is 10 - 1 = 9, the history's own mean.
  double mean = 0.0;
  if (rows > 0) {
    for (int i = 1; i <= rows; ++i) mean += s->y[i][1];
    mean /= rows;
  }
  if (u == 1)
    *p1 = mean;
  else if (u == 2)
    *p2 = mean;
  else
    *p3 = mean;
  return rc;
}

int QkTrackingPredictFFPos(void* scratch, u32 scratchSize, const TQkFixHistoryEntry* history,
                           u32 count, TQkFixPrediction* out) {
  if (scratch == nullptr || scratchSize < kQkLmsSolverSize) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1h1,%i,%i",
                          static_cast<int>(kQkLmsSolverSize), static_cast<int>(scratchSize));
    return EQkGeneralError2;
  }
  if (history == nullptr || out == nullptr || count < 2) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1h0,%i", static_cast<int>(count));
    return EQkGeneralError2;
  }
  std::memset(scratch, 0, kQkLmsSolverSize);
  TQkLmsSolver* s = static_cast<TQkLmsSolver*>(scratch);
  // the newest entries that fit the solver
  const int n = count > static_cast<u32>(kQkLmsMaxRows) ? kQkLmsMaxRows : static_cast<int>(count);
  // History must run from oldest to newest: surplus entries are skipped at the front, and the last
  // one is the base for the differences below.
  const TQkFixHistoryEntry* h = history + (count - static_cast<u32>(n));
  const TQkFixHistoryEntry& last = h[n - 1];
  double t[kQkLmsMaxRows], v[kQkLmsMaxRows];
  for (int i = 0; i < n; ++i) t[i] = h[i].time;
  *out = {};
  // velocity north, east, up from the entries' north, up, east
  const int velocityField[3] = {0, 2, 1};
  const int velocityParams = n <= 7 ? 2 : 3;
  for (int c = 0; c < 3; ++c) {
    const int f = velocityField[c];
    // Differences from the newest entry are fitted and taken off again afterwards; for ECEF
    // coordinates of millions of metres this keeps the fitted numbers small. p[0] thus describes
    // the difference, as a slope with two parameters or the t*t coefficient with three.
    for (int i = 0; i < n; ++i) v[i] = last.velocity[f] - h[i].velocity[f];
    TFit fit = Fit(s, t, v, 0, n, velocityParams);
    out->velocity[c] = last.velocity[f] - Constant(fit, velocityParams);
    out->velocityParameter[c] = fit.p[0];
  }
  const double speed = std::sqrt(out->velocity[0] * out->velocity[0] +
                                 out->velocity[1] * out->velocity[1]);
  // The position model follows the predicted horizontal speed: a constant below 1, a line below 5,
  // and from there a parabola over the newest 15 entries, or 10 once the speed reaches 10. With n
  // = 20 and speed 7, first is 5.
  int params = 3, first = 0;
  if (speed < 1.0) {
    params = 1;
  } else if (speed < 5.0) {
    params = 2;
  } else {
    const int newest = speed < 10.0 ? 15 : 10;
    first = n > newest ? n - newest : 0;
  }
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < n; ++i) v[i] = last.ecef[c] - h[i].ecef[c];
    TFit fit = Fit(s, t, v, first, n, params);
    out->ecef[c] = last.ecef[c] - Constant(fit, params);
    out->positionParameter[c] = fit.p[0];
  }
  for (int i = 0; i < n; ++i) v[i] = last.clockBias - h[i].clockBias;
  TFit clock = Fit(s, t, v, 0, n, 2);
  // If the newest bias or either fitted term exceeds its limit, the line is not used and the
  // newest bias is held with zero slope.
  if (std::fabs(last.clockBias) > kQkPredictBiasLimit ||
      std::fabs(clock.p[1]) > kQkPredictOffsetLimit ||
      std::fabs(clock.p[0]) > kQkPredictSlopeLimit) {
    qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "a1gO,%6.4f,%6.4f", clock.p[1],
                          clock.p[0]);
    out->clockBias = last.clockBias;
    out->clockSlope = 0.0;
  } else {
    out->clockBias = last.clockBias - clock.p[1];
    out->clockSlope = clock.p[0];
  }
  for (int i = 0; i < n; ++i) v[i] = h[i].driftTerm;
  TFit drift = Fit(s, t, v, 0, n, 2);
  out->driftTerm = drift.p[1];
  out->driftSlope = drift.p[0];
  double hdop = 0.0;
  for (int i = 0; i < n; ++i) hdop += h[i].hdop;
  out->meanHdop = hdop / n;
  // This code belongs to the drift fit alone; *out is completely written by now, even when it is
  // negative.
  return drift.rc;
}

int CalcPosRegressionFFix(TQkTracking* t, s32 mode) {
  if (t == nullptr) return EQkGeneralError2;
  // Mode 1 takes velocity and time from the first trajectory; other modes work with the regression
  // velocity already stored.
  if (mode == 1) {
    for (int j = 0; j < 3; ++j) t->regressionVelocity[j] = t->firstTraject.velocity[j];
    t->regressionTimeValue = t->firstTraject.timeValue;
  }
  const double vn = t->regressionVelocity[0], ve = t->regressionVelocity[1];
  t->regressionHeading = Heading(vn, ve);
  const double hs = std::sqrt(vn * vn + ve * ve);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1yN,%5.5f,%5.5f", hs,
                        t->regressionHeading);
  const bool aboveThree = hs > t->speedThreshold[0] && hs > t->speedThreshold[1] &&
                          hs > t->speedThreshold[2];
  // Above all four thresholds the range regression is skipped: the reference point serves as the
  // position, while regressionFlag and the clock bias stay as they were.
  if (aboveThree && hs > t->speedThreshold[3]) {
    t->regressionPosition = t->referencePoint;
    ++t->regressionCounter;
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1yM,%5.5f", hs);
    return 0;
  }
  const u16 minimum = aboveThree ? 2 : 3;
  double local[3] = {}, clock = 0.0;
  int rc = CalcRegressionRange(t->workPad, t->workPadSize, t->prepared.svid, t->history, minimum,
                               local, &clock, hs, t->firstTraject.timeValue);
  // A failed regression falls back to the unmoved reference point and the present clock bias,
  // without advancing regressionCounter.
  if (rc < 0) {
    t->regressionClockBias = t->firstTraject.clockBias;
    t->regressionPosition = t->referencePoint;
    t->regressionFlag = 1;
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1yK,%i", rc);
    return rc;
  }
  for (int j = 0; j < 3; ++j) t->firstTraject.position[j] = local[j];
  // The solution is an east, north, up offset from the reference point, which then moves by it, so
  // the next regression starts from the new point. The work pad is shared with the range
  // regression, so the conversion has to come after it.
  TQkEnu offset{local[0], local[1], local[2]};
  TQkEcef moved{};
  if (t->workPad != nullptr && t->workPadSize >= sizeof(TQkEnuMatrixWork) &&
      Enu2EcefCoord(&offset, &t->referencePoint, &moved,
                    reinterpret_cast<TQkEnuMatrixWork*>(t->workPad)) >= 0) {
    t->referencePoint = moved;
    t->regressionPosition = moved;
  }
  // The solved clock term is a correction, so it is added to the bias and builds up over
  // successful calls.
  t->firstTraject.clockBias += clock;
  t->regressionClockBias = t->firstTraject.clockBias;
  t->regressionFlag = 1;
  ++t->regressionCounter;
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1yL,%5.5f,%5.5f,%5.5f,%5.5f",
                        local[0], local[1], local[2], clock);
  return rc;
}

int SetUserVecinRegression(TQkTracking* t) {
  if (t == nullptr) return EQkGeneralError2;
  TQkUserPosTraject& s = t->secondTraject;
  // Position restarts at zero because it is an offset from the reference point. The copies below
  // take whole records, so the second trajectory's clock bias and time value also replace those in
  // the first and the saved ones.
  for (int j = 0; j < 3; ++j) {
    s.position[j] = 0.0;
    s.acceleration[j] = 0.0;
    s.velocity[j] = t->regressionVelocity[j];
  }
  CopyQkUserPosTraject(&s, &t->firstTraject);
  for (int k = 0; k < 3; ++k) CopyQkUserPosTraject(&s, &t->savedTraject[k]);
  return 0;
}

int UpdateNavResultsRegression(TQkTracking* t) {
  if (t == nullptr) return EQkGeneralError2;
  // Runs before the null test, so userLla is refreshed even when there is no result record to
  // fill.
  Ecef2LlaC(&t->regressionPosition, &t->userLla);
  TQkNavResult* nav = t->navResult;
  if (nav == nullptr) return 0;
  nav->time = t->snapTime;
  nav->latitude = t->userLla.latitude;
  nav->longitude = t->userLla.longitude;
  nav->height = t->userLla.height;
  nav->ecef[0] = t->regressionPosition.x;
  nav->ecef[1] = t->regressionPosition.y;
  nav->ecef[2] = t->regressionPosition.z;
  for (int j = 0; j < 3; ++j) nav->velocity[j] = t->regressionVelocity[j];
  nav->pdop = t->pdop;
  nav->pdopSecond = t->pdop;
  nav->hdop = t->hdop;
  nav->vdop = t->vdopAltitude;
  nav->vdopCurrent = t->vdop;
  nav->meanSquareResidual = t->meanSquareResidual;
  nav->ellipseSemiMajor = t->ellipseSemiMajor;
  // Clamped to 0..kQkNavResultSvids, because the count also bounds the writes into svids.
  int used = t->satellitesUsed;
  if (used < 0) used = 0;
  if (used > kQkNavResultSvids) used = kQkNavResultSvids;
  nav->satellitesUsed = static_cast<u16>(used);
  for (int i = 0; i < used; ++i) nav->svids[i] = static_cast<u8>(t->measTable.svid[i] & 0xFF);
  return 0;
}

int UpdateClockBias(TQkTracking* t, double* navClockBias) {
  if (t == nullptr) return EQkGeneralError2;
  // Set ahead of the reset branch, which clears it again; in the other order a reset would leave
  // the flag raised.
  if (t->badVelocityRegressions > 0) t->regressionOutputFlag = 1;
  if (t->biasReset == 1) {
    // Saved before the fields are zeroed. The caller gets the bias in metres and the record keeps
    // it in seconds: 299.792458 m becomes 1e-6 s. Without a reset neither output is written.
    const double b = t->solvedClockBias;
    if (navClockBias != nullptr) *navClockBias = b;
    t->clockBiasSeconds = b * kMetresToSeconds;
    t->solvedClockBias = 0.0;
    t->firstTraject.clockBias = 0.0;
    t->secondTraject.clockBias = 0.0;
    t->carriedClockBias = 0.0;
    t->regressionOutputFlag = 0;
  } else {
    t->carriedClockBias = t->secondTraject.clockBias;
    t->solvedClockBias = t->secondTraject.clockBias;
  }
  return 0;
}

int SetNavOutputParams(TQkTracking* t, const TQkNavOutputParams* params) {
  if (t == nullptr || params == nullptr) return EQkGeneralError2;
  t->navOutputOption = params->option;
  return 0;
}

int CopyQkUserPosTraject(const TQkUserPosTraject* from, TQkUserPosTraject* to) {
  if (from == nullptr || to == nullptr) return EQkGeneralError2;
  *to = *from;
  return 0;
}
