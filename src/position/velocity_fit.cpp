// Regression set-up of a snap and the single-snap velocity fit.
#include "position/velocity_fit.h"

#include <cmath>
#include <cstdint>

#include "common/log.h"
#include "common/result_codes.h"
#include "position/dop.h"
#include "position/lms_solver.h"
#include "position/regression.h"
#include "records/tracking.h"
#include "position/vel_regression_helpers.h"

namespace {

// Prepares a snap's satellite data for the multi-snap regressions and also solves the snap's own
// velocity. The set-up predicts ranges, refreshes the weights and picks a reference position
// before handing them to InitRegression. The fit builds range-rate equations on the work pad,
// solves them reweighted, drops rows with large residuals and solves again unweighted as a
// cross-check. Both read the prepared list and local satellite vectors in the tracking context, so
// these must belong to the current snap.
constexpr u32 kModule = kQkLogModuleData;

struct TSpread {
  double mean, deviation;
};

// Population deviation over 1-based rows; with one row or none the divisor is 1, so the deviation
// is 0 and nothing is divided by zero.
TSpread Spread(TQkDMatrix y, int rows) {
  double div = rows > 1 ? rows : 1, sum = 0.0, var = 0.0;
  for (int i = 1; i <= rows; ++i) sum += y[i][1];
  double mean = sum / div;
  for (int i = 1; i <= rows; ++i) var += (y[i][1] - mean) * (y[i][1] - mean);
  return {mean, std::sqrt(var / div)};
}

void StandStill(TQkUserPosTraject* traj, double* drift, double value) {
  for (double& v : traj->velocity) v = 0.0;
  *drift = value;
}

void VelocityDops(TQkTracking* t, s16 n, s16 dopMode) {
  if (dopMode == 1)
    CalcTrackingHDOP(t, &t->lsq, n, &t->hdop, &t->pdop, &t->vdop, &t->userEcef, 1);
}

}  // namespace

int InitRegressionGnrl(TQkTracking* t) {
  if (t == nullptr) return EQkGeneralError2;
  const s16 n = t->prepared.satelliteCount < kQkPreparedEntries ? t->prepared.satelliteCount
                                                                 : kQkPreparedEntries;
  double predicted[kQkPreparedEntries] = {}, pseudo[kQkPreparedEntries] = {};
  const TQkEnu origin{0.0, 0.0, 0.0};
  UpdateCBnPseudoRange(t->satPositionLocal, &origin, t->prepared.entries, predicted, pseudo,
                       t->satClockCorrection, n, t->prepared.exclusion, 0,
                       t->snapTime.nanoseconds);
  // the predictions are compacted over the kept satellites; the epoch record is by list place
  double ranges[kQkPreparedEntries] = {};
  // With the middle of three entries excluded, predicted holds {p0, p2} and ranges becomes {p0, 0,
  // p2}, so that each range stays beside its own svid and satellite position.
  for (int i = 0, k = 0; i < n; ++i)
    if (t->prepared.exclusion[i] != -1) ranges[i] = predicted[k++];
  // Must come before InitRegression, which is given velocitySigma as its weights.
  SetWeightsVelRegr(&t->measTable, &t->covariances, t->velocitySigma);
  TQkEcef reference = t->userEcef;
  // Outside initialisation, a slow or standing receiver is referred to the stored reference
  // position instead of the latest fix.
  if (t->initialisationRequest == 0 && (t->horizontalSpeed < 0.7 || t->standing > 1e-9))
    Lla2EcefC(&t->referenceLla, &reference);
  u8 rangeUse = t->initialisationRequest == 1 && t->regressionMode == 1 ? 0 : 1;
  return InitRegression(t->workPad, t->workPadSize, t->satPositionLocal, t->satVelocityLocal,
                        t->prepared.svid, t->constraintAltitude, t->history, t->velocitySigma,
                        ranges, &reference, n, rangeUse);
}

int SolveFirstFixVelocityGetVel_a2(TQkTracking* t, double* drift, s16* agreement,
                                   s16 storeResiduals, TQkUserPosTraject* traj, s16 dopMode,
                                   float bound, s16* large, s16 allowedLarge) {
  if (t == nullptr || drift == nullptr || agreement == nullptr || traj == nullptr ||
      large == nullptr)
    return EQkGeneralError2;
  const s16 n = t->prepared.satelliteCount;
  if (n < 3 || n > kQkPreparedEntries) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1ez,%i", n);
    return EQkGeneralError2;
  }
  // The pad is used in place as the solver structure, so it needs both the size and the 8-byte
  // alignment.
  if (t->workPad == nullptr || t->workPadSize < sizeof(TQkLmsSolver) ||
      reinterpret_cast<std::uintptr_t>(t->workPad) % 8 != 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1ey,%u", t->workPadSize);
    return EQkGeneralError2;
  }
  TQkLmsSolver* s = reinterpret_cast<TQkLmsSolver*>(t->workPad);
  // Four unknowns (east, north, up, drift) need at least four rows, so three satellites get one
  // constraint row.
  const int rows = n == 3 ? 4 : n;
  LmsSolverLayout(s, rows, 4);
  TQkDMatrix dop = LsqDopDesign(&t->lsq);
  for (int k = 0; k < n; ++k) {
    const TQkEnu& p = t->satPositionLocal[k];
    const TQkEnu& v = t->satVelocityLocal[k];
    double r = std::sqrt(p.north * p.north + p.east * p.east + p.up * p.up);
    // Avoids a division by zero; a satellite at the origin then contributes a row with the drift
    // term alone.
    if (r <= 0.0) r = 1.0;
    // unit vector from the satellite to the user
    const double u[3] = {-p.east / r, -p.north / r, -p.up / r};
    for (int j = 0; j < 3; ++j) s->H[k + 1][j + 1] = dop[k + 1][j + 1] = u[j];
    s->H[k + 1][4] = dop[k + 1][4] = 1.0;
    // The satellite's own part of the range rate. For one straight overhead climbing at 100 m/s, u
    // is (0, 0, -1) and motion is 100, so a measured 103 leaves 3 for user velocity and drift.
    double motion = -(u[0] * v.east + u[1] * v.north + u[2] * v.up);
    s->y[k + 1][1] = t->prepared.entries[k].doppler - motion;
  }
  if (n == 3) {
    // vertical velocity held at zero
    s->H[4][1] = s->H[4][2] = s->H[4][4] = 0.0;
    s->H[4][3] = 1.0;
    s->y[4][1] = 0.0;
  }
  TSpread first = Spread(s->y, rows);
  // Clock drift shifts every satellite's rate equally, while user motion shifts them by direction,
  // so a small spread means standing and the mean is taken as drift. This exit and a failed first
  // solve leave *large unwritten.
  if (first.deviation < kQkStaticSpread1) {
    StandStill(traj, drift, first.mean);
    *agreement = 1;
    if (storeResiduals != 0)
      for (int i = 0; i < rows && i < kQkLsqMaxRows; ++i) t->velocityResiduals[i] = 0.0;
    VelocityDops(t, n, dopMode);
    return 0;
  }
  int rc = SolveFirstFixVelocityWLMS_dbl(s, static_cast<s16>(rows));
  if (rc < 0) {
    StandStill(traj, drift, 0.0);
    *agreement = 0;
    VelocityDops(t, n, dopMode);
    return rc;
  }
  s16 count = 0;
  for (int i = 1; i <= rows; ++i)
    if (s->absResidual[i][1] > kQkLargeVelocityResidual) ++count;
  *large = count;
  int kept = rows;
  if (n >= 5) {
    // At least four rows must survive: with n = 6, two large residuals may go but three may not.
    // The returned code is still that of the successful solve, so callers must look at *agreement
    // to see the rejection.
    if (count > allowedLarge || n - count < 4) {
      StandStill(traj, drift, 0.0);
      *agreement = 0;
      VelocityDops(t, n, dopMode);
      return rc;
    }
    kept = 0;
    for (int i = 1; i <= rows; ++i) {
      if (s->absResidual[i][1] > kQkLargeVelocityResidual) continue;
      ++kept;
      // Compacting in place works because kept never exceeds i, so no unread row is overwritten.
      for (int j = 1; j <= 4; ++j) s->H[kept][j] = s->H[i][j];
      s->y[kept][1] = s->y[i][1];
    }
  }
  double weighted[4];
  // Saved now because the next solve writes its result into the same s->x.
  for (int j = 0; j < 4; ++j) weighted[j] = s->x[j + 1][1];
  rc = LMSInvert(s->H, s->Ht, s->gauss, s->y, s->HtWH, s->HtWy, s->x, static_cast<s16>(kept), 4);
  if (rc < 0) {
    StandStill(traj, drift, 0.0);
    *agreement = 0;
    VelocityDops(t, n, dopMode);
    return rc;
  }
  *agreement = 1;
  for (int j = 0; j < 4; ++j)
    if (std::fabs(s->x[j + 1][1] - weighted[j]) > bound) *agreement = 0;
  if (storeResiduals != 0) {
    for (int i = 1; i <= kept && i <= kQkLsqMaxRows; ++i) {
      double hx = 0.0;
      for (int j = 1; j <= 4; ++j) hx += s->H[i][j] * s->x[j][1];
      // Indexed by surviving row, so after a rejection the places no longer match the prepared
      // list.
      t->velocityResiduals[i - 1] = std::fabs(s->y[i][1] - hx);
    }
  }
  // Tested again because a dropped outlier may have caused the spread: rates 1, 1, 1, 1, 6 deviate
  // by 2, but without the 6 by 0, giving standstill with drift 1.
  TSpread second = Spread(s->y, kept);
  if (second.deviation < kQkStaticSpread2) {
    StandStill(traj, drift, second.mean);
  } else {
    // The solution is ordered east, north, up, whereas the trajectory wants north first, hence the
    // swapped indices.
    traj->velocity[0] = s->x[2][1];
    traj->velocity[1] = s->x[1][1];
    traj->velocity[2] = s->x[3][1];
    *drift = s->x[4][1];
  }
  VelocityDops(t, n, dopMode);
  return rc;
}
