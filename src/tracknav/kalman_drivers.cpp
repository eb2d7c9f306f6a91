// The velocity and range filter epochs of a tracking snap.
#include "tracknav/kalman_drivers.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "position/dop.h"
#include "position/error_ellipse.h"
#include "position/lms_solver.h"
#include "position/vel_regression_helpers.h"
#include "position/velocity_fit.h"
#include "position/velocity_quality.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "records/tracking.h"
#include "tracknav/altitude_control.h"
#include "tracknav/drive_track.h"
#include "tracknav/kalman_model.h"
#include "tracknav/kalman_screening.h"
#include "tracknav/kalman_steps.h"
#include "tracknav/standing.h"

namespace {
constexpr u32 kModule = kQkKalmanLogModule;
constexpr float kErrorFailed = 1000.0f;  // m
constexpr float kErrorHeld = 500.0f;     // m
constexpr double kLight = 299792458.0;   // m/s
// About 299792.458 m, the length that one millisecond of code stands for; the residual step folds
// by it.
constexpr double kMsOfLight = kLight * 1e-3;
constexpr int kBufferEntries = 60;       // 480-byte residual buffers

TQkTracking* TrackingOf(void* engine) {
  auto* d = static_cast<TQkAgpsData*>(engine);
  return d != nullptr ? d->tracking : nullptr;
}

s32 SnapSeconds(const TQkTracking* t) { return static_cast<s32>(t->snapTime.seconds); }

// The state vectors are columns with 1-based indices: 1 to 3 hold east position, velocity and
// acceleration, 4 to 6 the same for north, 7 and 8 up position and velocity, 10 the clock bias, 11
// the clock drift. Entries 2 and 5 are therefore the horizontal velocity, and values of 3 and 4
// give a speed of 5.
double Horizontal(TQkDMatrix v) {
  return std::sqrt(v[2][1] * v[2][1] + v[5][1] * v[5][1]);
}

// The prediction with zero accelerations into a trajectory: the filter's fall-back.
void HoldPrediction(const TQkKalmanMatrices* k, TQkUserPosTraject* traj) {
  // The copy comes first and the zeroing second, so that no predicted acceleration can survive in
  // the trajectory.
  UpdateUserPosByPredStateVector(k, traj, 0);
  for (double& a : traj->acceleration) a = 0.0;
}

// The format needs eight floating-point conversions in exactly this order: velocity, drift,
// position, bias, with element 1 ahead of element 0 in both vectors.
void LogState(const char* fn, const char* format, const TQkUserPosTraject& u) {
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, fn, format, u.velocity[1], u.velocity[0],
                        u.velocity[2], u.clockDrift, u.position[1], u.position[0],
                        u.position[2], u.clockBias);
}

// The velocity filter's DOP design: one row per measurement row of H (north, east, up, clock).
void FillDopDesign(TQkTracking* t, int rows) {
  TQkDMatrix h = LsqDopDesign(&t->lsq);
  if (h == nullptr) return;
  // Row 0 of the 1-based design stays unused, which costs one row of capacity. The rows are taken
  // from the front of H, so the surviving measurements must already stand there.
  const int n = std::min(rows, kQkDopDesignRows - 1);
  for (int i = 1; i <= n; ++i) {
    h[i][1] = t->kalman.H[i][5];
    h[i][2] = t->kalman.H[i][2];
    h[i][3] = t->kalman.H[i][8];
    h[i][4] = 1.0;
  }
}

// Gain over `rows` measurement rows of the velocity filter (the record's count is set first:
// the gain step stores the count it used).
int VelocityGain(TQkTracking* t, s16 m, s16 removed, s16 altitudeRow) {
  t->kalman.rows = m;
  return CalcKalmanGain(&t->kalman, &t->covariances, 0, removed, 0, 0, altitudeRow, 0,
                        t->workPad, t->workPadSize);
}
}  // namespace

// A median of 5 comes back whatever the spread; a median of 3 comes back with a spread of 0.5 but
// gives 0 with a spread of 1.5. The caller also reads a nonzero result as the sign that a bias was
// found.
double QkCommonDopplerBias(double median, double spread, int usable) {
  if (usable < 4) return 0.0;
  if (std::fabs(median) > 4.0 || (std::fabs(median) > 2.0 && spread < 1.0)) return median;
  return 0.0;
}

// With n = 10, two deletions leave 8 and need no row, while three leave 7 and ask for one. With n
// = 8 and no deletion none is wanted, unless the terrain height is in use.
bool QkRangeAltitudeRowWanted(int n, int rangeRemoved, s16 databaseAltitudeUsed) {
  return std::max(n, 4) - rangeRemoved < 8 || databaseAltitudeUsed == 1 || n <= 7;
}

// Predicts, screens twice with a provisional update in between, then computes the final gain from
// the surviving rows. A return of 0 alone does not mean a new velocity: the prediction may have
// been held, so QkVelocityEpochOutcome also looks at velocitySolutions and velocityQuality. The
// row counts left in the context decide whether the range step runs.
int RunKalmanENU_V(TQkTracking* t) {
  static const char* const kFn = "RunKalmanENU_V";
  if (t == nullptr) return EQkGeneralError2;
  TQkKalmanMatrices* k = &t->kalman;
  TQkKalmanCovariances* c = &t->covariances;
  TQkMeasTable* table = &t->measTable;
  TQkUserPosTraject* current = &t->solutionTraject;
  // Only the local count is clamped here; the table keeps its own until the range epoch writes the
  // clamped value back.
  const s16 m = static_cast<s16>(std::clamp<int>(table->satellitesUsable, 0,
                                                 kQkFilterMaxMeasurements));
  // 1. layout, state
  int rc = KalmanLayoutMatrices(k, m);
  if (rc < 0) return rc;
  // The shared matrix steps take a mode: 0 stands for this filter, 2 for the range filter.
  if ((rc = ZeroMatrixes(k, 0)) < 0) return rc;
  InitRegressionGnrl(t);
  // Screening starts from the identity order: entry 0 names row 1, entry 1 names row 2, and so on.
  for (int i = 0; i < kQkScreenIndexEntries; ++i) k->screenIndex[i] = static_cast<s16>(i + 1);
  // A pessimistic start value: 2.0 fails the acceptance test (below 1.2) but stays under the
  // covariance reset limit of 9, so an early return is neither accepted nor costs the covariance.
  t->velocityQuality = 2.0;
  InitKStateVector(k, current);
  LogState(kFn, "a1e0,%4.4f,%4.4f,%4.4f,%6.4f,%3.4f,%3.4f,%3.4f,%3.4f", *current);
  // 2.
  rc = PredictKalmanVStateCovar(k, c, 0, 0, t->workPad, t->workPadSize);
  if (rc < 0) return rc;
  const double predictedSpeed = Horizontal(k->xp);
  // 3.
  s16 decided = 0;
  if (CheckSatPosListDecide(k, table->satellitesUsable, &decided) < 0) return EQkOk;
  // 4. rows and Doppler residuals
  s16 filled = 0;
  rc = FillHvMatrix(k, table, t->navSats, t->satPositionLocal, t->satVelocityLocal, 0, &filled);
  if (rc < 0) return rc;
  double buffer[kBufferEntries] = {};
  double median = 0.0, mean = 0.0, sigma = 0.0, spread = 0.0;
  rc = UpdateVelErrors(k, table, 0, buffer, &median, &mean, &sigma, &spread,
                       &t->dopplerConsistency, 0, &t->velocityResetFlag);
  if (rc < 0) return rc;
  // 5. a common Doppler bias comes out for the outlier pass
  const double bias = QkCommonDopplerBias(median, spread, table->satellitesUsable);
  // An offset shared by the satellites would make good rows look like outliers. With a bias of 5,
  // residuals of 4.8, 5.1 and 9 become -0.2, 0.1 and 4, and only the last stands out.
  for (int i = 1; i <= m; ++i) k->nu[i][1] -= bias;
  // 6. jump check, noise, first outlier pass
  double multiplier = 1.0;
  CheckDopplerJump(t, k, &t->dopplerJump, m, t->kalmanPhaseCounter, &multiplier);
  s16 o1 = 0, o2 = 0;
  // If the noise cannot be set, the screening is skipped and both counts stay 0, so the m rows all
  // go on to the update.
  if (SetRv_KalmanV(c, table, predictedSpeed) >= 0) {
    UpdateMatrixesByOutlyersThreshCheck(k, c, table, m, &o1, &o2, 0, 1, t->outlierThreshold,
                                        t->dopplerJump, k->firstPassFlags, k->rangeFlags,
                                        t->noDeweight, 0);
    // The range epoch reads these counts later for its number of satellites used.
    t->outlierCounts[0] = o1;
    t->outlierCounts[1] = o2;
  }
  // The filter itself must see the full innovations, so that the clock drift state can take up the
  // shared offset. The same number goes back to each row, so it does not matter whether the
  // screening moved rows.
  for (int i = 1; i <= m; ++i) k->nu[i][1] += bias;
  // 7.
  if (o1 >= m) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dW,%i,%i", m, o1);
    HoldPrediction(k, current);
    // The return code is 0 here, so this -1 is what keeps the outcome step from accepting the
    // epoch. An epoch with m = 0 also ends here, since 0 >= 0.
    t->velocitySolutions = -1;
    t->errorEstimate = kErrorFailed;
    return EQkOk;
  }
  // 8. a first update, then the second pass on the post-update residuals
  s16 o3 = 0;
  s16 big = 0;
  double threshold = 0.0;
  // Three velocity components and the clock drift need four rows; with fewer, the provisional
  // update and the second pass are left out.
  if (m - o1 >= 4) {
    rc = VelocityGain(t, m, o1, 0);
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dU");
      t->errorEstimate = kErrorFailed;
      return rc;
    }
    UpdateStateVecbyInnovation(k, table, 0, o1, 0, 0, 0);
    const double speed = Horizontal(k->x);
    HandleKVDeacceleration(&t->speedChange, k, speed);
    DirectionAbsorber(t, k, speed);
    double residuals[kBufferEntries] = {};
    // States 3 and 6, the horizontal acceleration after the provisional update.
    const double accel = std::sqrt(k->x[3][1] * k->x[3][1] + k->x[6][1] * k->x[6][1]);
    UpdateVelErrorsSecondRepeat(k, static_cast<s16>(m - o1), m, speed, accel, residuals, &o3,
                                &threshold, o1, static_cast<s16>(t->flagWideMode));
    double stdAfter = 0.0;
    CalcStdAfter(k, c, static_cast<s16>(m - o1), &stdAfter, &big);
    if (o3 > 0) {
      s16 marked = 0, unused = 0;
      // The second pass must work on the survivors of the first only. VelocityGain sets the count
      // back to m before the final gain.
      k->rows = static_cast<s16>(m - o1);
      UpdateMatrixesByOutlyersThreshCheck(k, c, table, static_cast<s16>(m - o1), &marked,
                                          &unused, 0, 2, t->outlierThreshold, threshold,
                                          k->secondPassFlags, k->rangeFlags, t->noDeweight, 0);
      if (marked != o3) qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dX,%i,%i", o3, marked);
      // The count of rows actually taken out replaces the count that was asked for, so that the
      // row arithmetic below agrees with the matrices.
      o3 = marked;
    }
    // The innovations of before the passes, over the rows that remain.
    const int remaining = m - o1 - o3;
    // The final update starts again from the prediction, so its innovations must be z - H xp and
    // not the residuals of the provisional state; otherwise the measurements would be weighed
    // against a state they had already shaped. With z = 5 and H xp = 3 the innovation is 2.
    for (int i = 1; i <= remaining; ++i) {
      double s = 0.0;
      for (int j = 1; j <= kQkStates; ++j) s += k->H[i][j] * k->xp[j][1];
      k->nu[i][1] = k->z[i][1] - s;
    }
  }
  // 9.
  t->satellitesUsed = static_cast<s16>(std::max<int>(m, 4) - o1 - o3);
  const s16 removed = static_cast<s16>(o1 + o3);
  // The case in which the first pass took everything has already returned, so this is reached only
  // when the second pass removed the last rows. Unlike that case, it reports a failure.
  if (removed >= m) {
    // 11.
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dW,%i,%i", m, removed);
    HoldPrediction(k, current);
    t->errorEstimate = kErrorFailed;
    return EQkGeneralError2;
  }
  // 10.
  s16 altitudeRow = 0;
  const int remaining = m - removed;
  // With m = 6, o1 = 1 and o3 = 2, three rows remain and the altitude row is asked for.
  if (remaining < 4 || CheckAltSatKalmanCondition(k) == 1 || table->satellitesUsable <= 3) {
    // Counted after the first pass only: a single remaining Doppler row is not filled up with an
    // altitude row, and the prediction is kept.
    if (m - o1 < 2) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dV,%i,%i", m, o1);
      HoldPrediction(k, current);
      t->errorEstimate = kErrorFailed;
      return EQkOk;
    }
    // A refused insertion is no error: altitudeRow stays 0 and the epoch goes on. The gain and the
    // state update must be given the same flag, or they would count different rows.
    if (InsertTrackingAltitudeConstrain(k, c, 0.0f, m, 0, removed, 0, 0) == EQkOk)
      altitudeRow = 1;
  }
  rc = VelocityGain(t, m, removed, altitudeRow);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dU");
    t->errorEstimate = kErrorFailed;
    HoldPrediction(k, current);
    return rc;
  }
  rc = UpdateStateVecbyInnovation(k, table, 0, removed, 0, 0, altitudeRow);
  if (rc < 0) {
    HoldPrediction(k, current);
    t->errorEstimate = kErrorFailed;
    return rc;
  }
  double speed = Horizontal(k->x);
  DirectionAbsorber(t, k, speed);
  LimitVertVelocity(k, &speed);
  rc = UpdatePcovMatrix(k, c, table, 0, o1, o3, 0, t->workPad, t->workPadSize);
  if (rc < 0) {
    HoldPrediction(k, current);
    t->errorEstimate = kErrorFailed;
    return rc;
  }
  double stdDev = -1.0;
  s16 good = 0;
  // The gain step has stored its own count; the quality step gets the full m together with o1 and
  // o3, and the range step later requires a positive count.
  k->rows = m;
  if (CalcV_BQualParamas(t, k, c, m, o1, o3, &t->velocityQuality, &stdDev, &good, &multiplier,
                         &mean, &sigma, bias != 0.0 ? 1 : 0, speed, big,
                         t->kalmanPhaseCounter) >= 0)
    t->velocitySolutions = good;
  UpdateUserPosByStateVector(k, current, 0);
  FillDopDesign(t, remaining);
  // Only the surviving measurements count here; the altitude row is not included in the count.
  CalcTrackingHDOP(t, &t->lsq, static_cast<s16>(remaining), &t->hdop, &t->pdop, &t->vdop,
                   &t->userEcef, 0);
  TQkMaskDop bc{};
  for (int i = 0; i < table->satellitesUsable && i < kQkMeasTableRows; ++i) {
    const int sv = table->svid[i];
    // Satellite n takes bit n - 1, so number 5 sets the value 16. Numbers outside 1 to 32 have no
    // bit in the mask and are passed over.
    if (sv >= 1 && sv <= 32) bc.mask |= 1u << (sv - 1);
  }
  if (CalcHDOP_BCEphemeris(t->navSats, &t->lsq, t, &bc, t->satPositionLocal, &t->userEcef,
                           static_cast<s16>(t->dopWord)) >= 0) {
    t->bcEphemerisHdop = bc.hdop;
    t->bcEphemerisPdop = bc.pdop;
  }
  LogState(kFn, "a1dT,%4.4f,%4.4f,%4.4f,%6.4f,%3.4f,%3.4f,%3.4f,%3.4f", *current);
  // A negative result here marks the epoch as failed although the trajectory already holds the new
  // state; the outcome step then decides what replaces it.
  return CheckUserRVVELValidity(current);
}

// Expects savedTraject[0] to have been set by RunKalmanVelocity and the quality and solution count
// to come from the epoch just run. The steps build on each other: the hold decides which
// trajectory the bad-velocity handling sees.
int QkVelocityEpochOutcome(TQkTracking* t, int rc) {
  if (t == nullptr) return EQkGeneralError2;
  TQkUserPosTraject& before = t->savedTraject[0];
  TQkUserPosTraject& lastGood = t->savedTraject[1];
  TQkUserPosTraject& badResult = t->savedTraject[2];
  // 4. acceptance
  if (rc < 0) t->velocitySolutions = 0;
  if (rc >= 0 && t->velocitySolutions > 0 && t->velocityQuality < 1.2 &&
      t->measTable.satellitesUsable > 3) {
    // What is kept is the saved trajectory from before the filter, not the solution just accepted,
    // so a hold goes back to a state ahead of the last accepted epoch.
    lastGood = before;
    // A middling quality, from 0.6 up to 1.2, arms the hold once. Two epochs at 0.8 in a row give
    // velocityHold = 1 and then 0, because velocityHoldUsed is still set.
    if (t->velocityQuality >= 0.6 && t->velocityHoldUsed == 0) {
      t->velocityHold = 1;
      t->velocityHoldUsed = 1;
    } else {
      t->velocityHold = 0;
    }
  } else {
    if (t->velocityHold == 1 || t->velocityRestart == 1) {
      t->solutionTraject = lastGood;
      // The saved copy follows as well, since the bad-velocity handling below starts from it.
      before = lastGood;
      t->velocityHold = 1;
    } else {
      t->velocityHold = 0;
      t->velocityHoldUsed = 0;
    }
    t->errorEstimate = kErrorHeld;
  }
  // 5. bad-velocity handling
  // A good epoch (positive situation) only winds the bad-velocity counter down; otherwise the
  // handling runs and may put a regression velocity in place (restart flag set).
  const s16 situation = rc >= 0 && t->velocitySolutions > 0 ? 1 : 0;
  // The flag is remembered before it is cleared, because the handler may set it anew for this
  // epoch.
  const s16 restartBefore = t->velocityRestart;
  t->velocityRestart = 0;
  TQkUserPosTraject copy = before;
  if (HandleBadVelocitySituationREG(t, &copy, &t->solutionTraject, situation) >= 0 &&
      t->badVelocityHandled == 1) {
    // With the restart flag set, the next call of RunKalmanVelocity loads this entry as its
    // starting trajectory.
    badResult = t->velocityRestart == 1 ? t->solutionTraject : copy;
    t->clockDrift = *QkTrajectTerm(&badResult, 11);
  }
  // An epoch that began from a restart makes the one-time hold available again.
  if (restartBefore == 1) t->velocityHoldUsed = 0;
  // 6.
  if (t->velocityQuality > 9.0) {
    // The old covariance is dropped for independent states with a variance of 100 each, a standard
    // deviation of 10 in the unit of the state.
    for (int i = 1; i <= kQkStates; ++i)
      for (int j = 1; j <= kQkStates; ++j) t->covariances.Pv[i][j] = i == j ? 100.0 : 0.0;
    t->covarianceReset = 1;
    t->errorEstimate = kErrorHeld;
  }
  // 7.
  if (rc < 0) {
    SetRVinErrKalV(t);
    t->covarianceReset = 1;
    t->errorEstimate = kErrorFailed;
  } else {
    // This branch also takes epochs that returned 0 while holding the prediction; only negative
    // results keep the angle and standing updates from running.
    UpdateDriveTrajAngle(t);
    DetectStandingWithMemoryN(t);
  }
  return EQkOk;
}

int RunKalmanVelocity(void*, void* engine, int) {
  static const char* const kFn = "RunKalmanVelocity";
  TQkTracking* t = TrackingOf(engine);
  if (t == nullptr) return EQkGeneralError2;
  // 1.
  if (t->preparationFailure[0] == -1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1cW,%i,%i", -1, SnapSeconds(t));
    t->errorEstimate = kErrorFailed;
    return EQkGeneralError2;
  }
  if (t->initialisationRequest == 1) return EQkOk;
  // 2. savedTraject: [0] before the filter, [1] the last good velocity, [2] the bad-velocity
  // result.
  t->covarianceReset = 0;
  // The flag comes from the previous epoch. In that case savedTraject[0] is not refreshed and
  // keeps its earlier content.
  if (t->velocityRestart == 1)
    t->solutionTraject = t->savedTraject[2];
  else
    t->savedTraject[0] = t->solutionTraject;
  // 3.
  const int rc = RunKalmanENU_V(t);
  // The bound keeps a large negative code negative in 16 bits: -40000 is stored as -32768. The
  // step returns the altitude result, so this field is where the filter's own code remains.
  t->velocityFilterResult = static_cast<s16>(std::max(rc, -32768));
  QkVelocityEpochOutcome(t, rc);
  // 8.
  return AltitudeControl_2(t, &t->altitudeCorrection, &t->altitudeSigma,
                           t->smoothedHorizontalSpeed, t->velocityQuality);
}

// Runs after the velocity epoch of the same snap, whose outlier counts it reads, and after the
// altitude control, which supplies the correction and sigma of the altitude row. Each satellite
// can give two rows, a pseudorange and a range rate.
int RunKalmanENURangeVel(TQkTracking* t) {
  static const char* const kFn = "RunKalmanENURangeVel";
  if (t == nullptr) return EQkGeneralError2;
  TQkKalmanMatrices* k = &t->kalman;
  TQkKalmanCovariances* c = &t->covariances;
  TQkMeasTable* table = &t->measTable;
  TQkUserPosTraject* range = &t->rangeTraject;
  // 1. the range filter is capped at the laid-out 33 measurements
  double pseudo[kBufferEntries] = {};
  double predicted[kBufferEntries] = {};
  const s16 n = static_cast<s16>(std::clamp<int>(table->satellitesUsable, 0,
                                                 kQkFilterMaxMeasurements));
  // Written back so that the steps reading the table, down to the residual at the end, use the
  // same count as the matrices.
  table->satellitesUsable = n;
  int rc = KalmanLayoutMatrices(k, n);
  if (rc < 0) return rc;
  if ((rc = ZeroMatrixes(k, 2)) < 0) return rc;
  // The position states are an offset from the current position, so each epoch starts at zero.
  for (double& p : range->position) p = 0.0;
  InitKStateVector(k, range);
  LogState(kFn, "a1dR,%4.4f,%4.4f,%4.4f,%6.4f,%3.4f,%3.4f,%3.4f,%3.4f", *range);
  // 2.
  rc = t->epochCounter < 2 ? PredictKalmanVStateCovar1st(k, c, 2, 0, t->workPad, t->workPadSize)
                           : PredictKalmanVStateCovar(k, c, 2, 0, t->workPad, t->workPadSize);
  if (rc < 0) return rc;
  // 3. full pseudoranges about the predicted position, satellite clocks in metres. The whole
  // milliseconds come from a prediction with each satellite's clock term: the terms spread over
  // more than a millisecond (the bundled day: 1.2 ms), and without them the satellites whose
  // term lies more than half a millisecond from the others come out a code period off. Once
  // those are the most, every innovation sits a millisecond off, the clock check takes it for
  // a receiver clock jump and the carried clock bias restarts from 0, so the windows of the
  // next snaps miss by the bias the time tags still carry.
  const TQkEnu user{k->xp[4][1], k->xp[1][1], k->xp[7][1]};
  UpdateCBnPseudoRange(t->satPositionLocal, &user, table->measurements, predicted, pseudo,
                       table->clockCorrection, n, table->exclusion, 1, 0);
  // Converted in place from seconds, 1 microsecond becoming about 299.8 m. It must follow the
  // pseudorange step, which takes the terms unscaled, and must run once per snap.
  for (int i = 0; i < n; ++i) table->clockCorrection[i] *= kLight;
  // 4. rows, innovations, clock and jump checks, screening
  SetRRinLowVel(t);
  s16 filled = 0;
  rc = FillHvMatrix(k, table, t->navSats, t->satPositionLocal, t->satVelocityLocal, 2, &filled);
  if (rc < 0) return rc;
  double buffer[kBufferEntries] = {};
  double median = 0.0, mean = 0.0, sigma = 0.0, spread = 0.0;
  float consistency = 0.0f;
  s16 reset = 0;
  UpdateVelErrors(k, table, 2, buffer, &median, &mean, &sigma, &spread, &consistency, 0, &reset);
  UpdateRangeErrors(k, table, 0, pseudo);
  double correction = 0.0, rangeSpread = 0.0;
  s16 jump = 0;
  CheckClockBiasCorrectionRange(k, table, &correction, &jump, buffer, 0, t->snapInterval,
                                &rangeSpread);
  // The checks below may change the threshold; they work on a copy for this epoch.
  float threshold = t->outlierThreshold;
  // Mind the argument order of the shared steps: the outlier pass and the gain take the rate count
  // first, while the altitude insertion and the covariance update take the range count first.
  s16 rateRemoved = 0, rangeRemoved = 0;
  s16 consistent = 1;
  // When the jump check fails, nothing is screened: both counts stay 0 and consistent stays 1.
  if (CheckRangeJump(&threshold, t->kalmanPhaseCounter, t) >= 0) {
    DetectBigRangeErrorsSituation(t, k, c, table, correction, n, &threshold, &t->noDeweight,
                                  &consistent);
    UpdateMatrixesByOutlyersThreshCheck(k, c, table, n, &rateRemoved, &rangeRemoved, 2, 1,
                                        threshold, 0.0, k->firstPassFlags, k->rangeFlags,
                                        t->noDeweight, 0);
  }
  // 5.
  if (consistent == 0) {
    // Only flags are raised here; the epoch still runs to its end.
    t->lsqRejected = 1;
    t->rangeFailure = 1;
    t->errorEstimate = kErrorFailed;
  }
  // 6.
  const int o1 = t->outlierCounts[0], o2 = t->outlierCounts[1];
  t->satellitesUsed = static_cast<s16>((2 * n - o1 - o2) / 2);
  // Of the 2n rows at least three must survive. With n = 4, six removals leave 2 and the
  // prediction is held; n = 1 gives 2 rows and stops here too.
  if (2 * n - rangeRemoved - rateRemoved < 3) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dQ,%i,%i", 2 * n,
                          rangeRemoved + rateRemoved);
    HoldPrediction(k, range);
    t->velocitySolutions = -1;
    t->errorEstimate = kErrorFailed;
    return EQkGeneralError2;
  }
  // 7. the altitude row
  s16 altitudeRow = 0;
  if (QkRangeAltitudeRowWanted(n, rangeRemoved, t->databaseAltitudeUsed)) {
    if (InsertTrackingAltitudeConstrain(k, c, t->altitudeCorrection, n, rangeRemoved,
                                        rateRemoved, 2, t->altitudeSigma) == EQkOk)
      altitudeRow = 1;
  }
  // The count is set back to n before each call, since the gain step overwrites it and may run
  // twice.
  auto gain = [&]() {
    k->rows = n;
    return CalcKalmanGain(k, c, 2, rateRemoved, rangeRemoved, 0, altitudeRow, 0, t->workPad,
                          t->workPadSize);
  };
  rc = gain();
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dP");
    HoldPrediction(k, range);
    t->errorEstimate = kErrorFailed;
    return rc;
  }
  // 8.
  s16 applied = 0;
  Adjust_R_by_CoordR(c, k, k->contributions, n - rangeRemoved + altitudeRow, 0,
                     t->epochCounter, t->noDeweight == 1 ? 1.0f : 0.0f, &applied);
  // The gain was computed from the old noise, so changed noise requires a new gain before the
  // state is updated.
  if (applied == 1 && (rc = gain()) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dP");
    HoldPrediction(k, range);
    t->errorEstimate = kErrorFailed;
    return rc;
  }
  rc = UpdateStateVecbyInnovation(k, table, 2, rateRemoved, rangeRemoved, 0, altitudeRow);
  // The covariance is touched only after a successful state update, and the trajectory is not
  // written before both have passed.
  if (rc >= 0) rc = UpdatePcovMatrix(k, c, table, 2, rangeRemoved, rateRemoved, 0, t->workPad,
                                     t->workPadSize);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dO");
    HoldPrediction(k, range);
    t->errorEstimate = kErrorFailed;
    return rc;
  }
  double speed = 0.0;
  LimitVertVelocity(k, &speed);
  if (UpdateUserPosByStateVector(k, range, 0) >= 0) {
    // The bias is carried on only when the new state reached the trajectory.
    t->carriedClockBias = range->clockBias;
    UpdateTrackStatusByHdop(t, 0);
  }
  LogState(kFn, "a1dN,%4.4f,%4.4f,%4.4f,%6.4f,%3.4f,%3.4f,%3.4f,%3.4f", *range);
  rc = CheckUserRVVELValidity(range);
  // 9.
  if (rc < 0) {
    // The test comes before the increment: from a count of 0, two invalid epochs raise it to 2,
    // and the third sets the flags.
    if (t->invalidStateCount >= 2) {
      t->lsqRejected = 1;
      t->rangeFailure = 1;
    }
    t->invalidStateCount = static_cast<s16>(std::min(t->invalidStateCount + 1, 2));
    t->errorEstimate = kErrorFailed;
    return rc;
  }
  // 10. error figures of the result
  TQkDMatrix P = c->Pr;
  // East plus north variance, held at zero because rounding can push a variance slightly negative
  // and the root would be NaN. Variances of 9 and 16 give 5 m; with a vertical error of 12 m the
  // 3D error is 13 m.
  const double h = std::sqrt(std::max(P[1][1] + P[4][4], 0.0));
  const double v = std::sqrt(std::max(P[7][7], 0.0));
  double major = 0.0, minor = 0.0;
  QkNavCalErrEllipse(P[4][4], P[1][1], P[1][4], &major, &minor);
  if (t->navResult != nullptr) {
    t->navResult->horizontalError = static_cast<float>(h);
    t->navResult->verticalError = static_cast<float>(v);
    t->navResult->error3d = static_cast<float>(std::sqrt(h * h + v * v));
    t->navResult->ellipseSemiMajor = major;
  }
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                 "vamb,RunKalmanENURangeVel: estimate error %.2f %.2f %.2f, Ellipse: %.2f "
                 "%.2f\r\n ",
                 h, v, std::sqrt(h * h + v * v), major, minor);
  // Called after the final update, because it uses the clock bias of the updated state; its result
  // does not affect the return code.
  QkCalPsrResidual(k, table, pseudo, t);
  return rc;
}

int RunKalmanCombinedRangeVelocity(void*, void* engine, int) {
  static const char* const kFn = "RunKalmanCombinedRangeVelocity";
  TQkTracking* t = TrackingOf(engine);
  if (t == nullptr) return EQkGeneralError2;
  if (t->preparationFailure[0] == -1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1cU,%i,%i", -1, SnapSeconds(t));
    t->errorEstimate = kErrorFailed;
    return EQkGeneralError2;
  }
  if (t->initialisationRequest == 1) return EQkOk;
  // Preset to a failure, so that the branch without measurements does not leave the result of an
  // earlier snap.
  t->rangeFilterResult = -1;
  // Both counts are left over from the velocity epoch, so the velocity step has to come first.
  if (t->covariances.m > 0 && t->kalman.rows > 0) {
    const int rc = RunKalmanENURangeVel(t);
    t->rangeFilterResult = static_cast<s16>(std::max(rc, -32768));
    return rc;
  }
  qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1cT,%i,%i", t->covariances.m,
                        t->kalman.rows);
  t->errorEstimate = kErrorFailed;
  return EQkGeneralError2;
}

int QkCalPsrResidual(const TQkKalmanMatrices* k, const TQkMeasTable* table,
                     const double pseudoranges[], TQkTracking* t) {
  if (k == nullptr || table == nullptr || pseudoranges == nullptr || t == nullptr ||
      k->r == nullptr || k->x == nullptr)
    return EQkGeneralError2;
  const int n = std::min<int>(table->satellitesUsable, kQkFilterMaxMeasurements);
  double sum = 0.0;
  int included = 0, row = 0;
  for (int i = 0; i < n; ++i) {
    if (table->exclusion[i] == -1) continue;
    // The pseudoranges and ranges are packed without the excluded satellites, while the table is
    // not. With the middle one of three excluded, table index 2 belongs to row 2, that is
    // pseudoranges[1] and r[2].
    ++row;
    // Within half a code period: a pseudorange rebuilt a millisecond off (a satellite clock
    // term near half a millisecond from the others) is the range filter's to screen.
    const double residual = std::remainder(
        pseudoranges[row - 1] - k->r[row][1] - k->x[10][1] + table->clockCorrection[i],
        kMsOfLight);
    QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                   "vamb, UpdateRangeErrors: sv %d psr residual is %f\r\n", table->svid[i],
                   residual);
    // The row was counted already, so leaving out a NaN does not shift the satellites that follow.
    if (!std::isfinite(residual)) continue;
    sum += residual * residual;
    ++included;
  }
  // A mean of 0 may therefore also say that no measurement was included.
  const double mean = included > 0 ? sum / included : 0.0;
  if (t->navResult != nullptr) t->navResult->meanSquareResidual = mean;
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                 "vamb, UpdateRangeErrors: mean square residual is %f\r\n", mean);
  return EQkOk;
}
