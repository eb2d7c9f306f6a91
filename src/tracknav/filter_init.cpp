// Start of a tracking snap: continue the Kalman filters, or (re)start them from the caller's
// start trajectory or a least-squares fix of the snap with a Doppler velocity fit.
#include "tracknav/filter_init.h"

#include <algorithm>
#include <cmath>

#include "common/history.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "position/altitude_check.h"
#include "position/coarse_time_fix.h"
#include "position/dop.h"
#include "position/fix_prediction.h"
#include "position/geodesy.h"
#include "position/regression.h"
#include "position/snapshot_fix.h"
#include "position/vel_regression_helpers.h"
#include "position/velocity_fit.h"
#include "position/velocity_quality.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "records/tracking.h"
#include "tracknav/altitude_control.h"
#include "tracknav/kalman_model.h"
#include "tracknav/kalman_steps.h"
#include "tracknav/measurement_prep.h"
#include "tracknav/standing.h"

namespace {
constexpr u32 kModule = kQkKalmanLogModule;
constexpr const char* kFn = "TrackingNavSolutionInit";
constexpr double kFirstFixGate = 150.0;     // m
constexpr double kClockBiasLimit = 500000.0;  // m
// Lower bound for the step given to the process noise, and the stand-by interval when the snap
// time doesn't advance.
constexpr double kQFloor = 0.001;           // s
constexpr float kErrorFailed = 1000.0f;
constexpr double kDopNotComputed = 99.0;

double HorizontalSpeed(const TQkUserPosTraject& u) {
  return std::sqrt(u.velocity[0] * u.velocity[0] + u.velocity[1] * u.velocity[1]);
}

// Shared failure exit: the large error estimate marks the result as unusable along with the return
// code.
int Fail(TQkTracking* t) {
  t->errorEstimate = kErrorFailed;
  return EQkGeneralError2;
}

// D. the tail of both paths.
int Tail(TQkTracking* t) {
  // Both counters advance before the interval is checked, so a snap with a bad time is counted
  // too.
  ++t->kalmanPhaseCounter;
  ++t->epochCounter;
  t->measurementCountKept = t->measTable.satellitesUsable;
  SetR_RV_DCOR_E4(&t->covariances, &t->measTable, HorizontalSpeed(t->solutionTraject));
  double dt = 0.0;
  const int rc = DeltaTimeCalc(t->history, t->deltaTimeScratch, &dt);
  if (rc < 0 || !std::isfinite(dt) || dt <= 0.0) {
    // A duplicate or backwards snap time: the filters never see a non-positive interval.
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1cX,%i,%5.5f", rc, dt);
    t->snapInterval = kQFloor;
    // The -1 is what step A2 tests on entry. The second element tells the causes apart: -2 for a
    // bad interval, -1 for no usable satellites.
    t->preparationFailure[0] = -1;
    t->preparationFailure[1] = -2;
    return Fail(t);
  }
  t->snapInterval = dt;
  return SetFmat(&t->kalman, dt);
}
}  // namespace

// Mark 0 accepts the fix and 1 rejects it. The second value goes into driftDecision and can be
// true only together with a rejection.
TFixDecisionResult QkFirstFixDecision(double err, bool fixOk, u16 bit7, u16 bit8, int used,
                                      double hdop, double vdop) {
  TFixDecisionResult r{1, false};
  // Written as a negated comparison so that a NaN error is rejected as well.
  if (!fixOk || !(err < kFirstFixGate)) return r;
  if (bit8 != 0) {
    // The floors stop a very small HDOP or error from hiding a weak other factor: HDOP 2 with
    // error 100 gives 200 and passes, while HDOP 20 with error 5 counts as 20 x 20 = 400 and fails
    // with drift set.
    const double h = std::max(hdop, 0.5), e = std::max(err, 20.0);
    if (h * e < 300.0) return {0, false};
    return {1, hdop >= 15.0};
  }
  if (bit7 != 0) return {0, false};
  bool d = false;
  double f = 0.0;
  if (used < 5) {
    d = true;
    // With so few satellites a fixed error replaces the computed one, which makes this a pure HDOP
    // limit: about 7.0 for four satellites and 6.0 for fewer.
    f = used == 4 ? 21.4 : 25.0;
  } else {
    f = std::max(err, 10.0);
    d = err <= 10.0;
  }
  const double h = std::max(hdop, 0.5);
  // With five satellites, error 20 and HDOP 5 give 100 and pass if VDOP is below 30; error 50 and
  // HDOP 4 give 200 and fail without drift unless VDOP reaches 30.
  if (h * f <= 150.0) {
    if (vdop < 30.0) return {0, false};
    return {1, true};
  }
  return {1, vdop >= 30.0 ? true : d};
}

// Only the engine pointer is used. A zero initialisationRequest continues the running filters (B);
// otherwise they are rebuilt (C). Both ways end in Tail, which sets the interval and transition
// matrix, unless an earlier check fails.
int TrackingNavSolutionInit(void*, void* engine, int) {
  auto* d = static_cast<TQkAgpsData*>(engine);
  if (d == nullptr || d->tracking == nullptr) return EQkGeneralError2;
  TQkTracking* t = d->tracking;
  TQkKalmanMatrices* k = &t->kalman;
  TQkKalmanCovariances* c = &t->covariances;
  TQkUserPosTraject& current = t->solutionTraject;
  TQkUserPosTraject& range = t->rangeTraject;
  const s32 seconds = static_cast<s32>(t->snapTime.seconds);
  // A1.
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "standingFlag = %f", t->standing);
  d->navQc.keepLeastSquares = 0;
  d->navQc.positionDiscarded = 0;
  ++d->navQc.initialisationCalls;
  // A2.
  if (t->preparationFailure[0] == -1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1dg,%i,%i", -1, seconds);
    return EQkGeneralError2;
  }
  // A3.
  auto count = [&]() {
    // The clamp keeps the matrix row count within the filter's capacity even if the table reports
    // more satellites.
    return static_cast<s16>(std::clamp<int>(t->measTable.satellitesUsable, 0,
                                            kQkFilterMaxMeasurements));
  };
  s16 m = count();
  k->n = kQkStates;
  c->n = kQkStates;
  k->rows = m;
  c->m = m;
  if (m < 1) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dd,%i,%i", m, m);
    t->preparationFailure[0] = -1;
    t->preparationFailure[1] = -1;
    return EQkGeneralError2;
  }
  const TQkFixContext context{t, &d->navQc};
  // A4.
  if (t->initialisationRequest == 0) {
    // Altitude aiding can change the number of usable measurements, so they are counted again
    // before the matrices are laid out.
    HandleAltitudeAfter3SatsTrack(&context, &t->altitudeSummary);
    m = count();
    k->rows = m;
  }
  // A5. A6.
  if (KalmanLayoutCovariances(c, m) < 0 || KalmanLayoutMatrices(k, m) < 0) return Fail(t);
  ZeroCovMatrixes(k, c, t->initialisationRequest);

  if (t->initialisationRequest == 0) {
    // B. continue
    for (double& p : current.position) p = 0.0;
    t->regressionAvailable = 0;
    t->regressionHold = 0;
    t->positionRegressionCounter = 0;
    t->positionRegressionActive = 0;
    t->errorEstimate = 1.0f;
    // Set by a re-initialisation, so the altitude parameters are set up once more on the first
    // continuing call and then left alone.
    if (t->filterReinitialised == 1) {
      t->filterReinitialised = 0;
      SetInitAltParams(t);
    }
    TQkEnu offset{};
    // The range trajectory's position is the offset of the fused position from the reference point
    // userEcef, in local north, east and up.
    Ecef2EnuCoord(&t->fusedEcef, &t->userEcef, &offset);
    range.position[0] = offset.north;
    range.position[1] = offset.east;
    range.position[2] = offset.up;
    // The negated test also resets a NaN clock bias to zero.
    for (TQkUserPosTraject* u : {&current, &range})
      if (!(std::fabs(u->clockBias) <= kClockBiasLimit)) u->clockBias = 0.0;
    // Both checks run before either result is judged, so neither trajectory is skipped when the
    // other fails.
    const int a = CheckUserPosEnuValidity(&range);
    const int b = CheckUserPosEnuValidity(&current);
    if (a < 0 || b < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1cZ");
      // The count is read before it is raised: calls that find 0 or 1 just fail, and one that
      // finds 2 also sets the rejection flags. It stays at 2 until it is reset, as a
      // re-initialisation does.
      if (t->invalidStateCount >= 2) {
        t->lsqRejected = 1;
        t->rangeFailure = 1;
      }
      t->errorEstimate = kErrorFailed;
      t->invalidStateCount = static_cast<s16>(std::min(t->invalidStateCount + 1, 2));
      return EQkGeneralError2;
    }
    return Tail(t);
  }

  // C. re-initialisation
  KalInitP(c, t->flagStartTraject, 0.0);
  for (int i = 1; i <= kQkStates; ++i)
    for (int j = 1; j <= kQkStates; ++j) c->PrSaved[i][j] = c->Pr[i][j];
  t->filterReinitialised = 1;
  t->invalidStateCount = 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1db,%7.5f,%7.5f,%7.5f,%4.4f,%i",
                        t->userEcef.x, t->userEcef.y, t->userEcef.z, current.clockBias, seconds);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1da,%7.5f,%7.5f,%7.5f,%4.4f,%i",
                        t->reinitVelocity[1], t->reinitVelocity[0], t->reinitVelocity[2],
                        t->reinitClockDrift, seconds);
  double err = 0.0;
  const double* start = t->startTraject.terms;
  if (t->flagStartTraject != 0) {
    // C2a. from the caller's start trajectory
    t->userEcef = TQkEcef{start[0], start[1], start[2]};
    // The caller's terms hold position at 0 to 2, velocity at 6 to 8, clock drift at 12 and HDOP
    // at 16. Drift goes to term 11 here, so the indexes don't match one to one.
    for (int j = 0; j < 3; ++j) current.velocity[j] = start[6 + j];
    *QkTrajectTerm(&current, 11) = start[12];
    current.clockBias = 0.0;
    t->hdop = start[16];
    // The start trajectory carries no PDOP or VDOP: until the first DOP computation they read
    // as not computed, never as 0 beside a real HDOP.
    t->pdop = kDopNotComputed;
    t->vdop = kDopNotComputed;
    t->errorEstimate = 0.0f;
    t->lsqRejected = 0;
    t->velocityRegressionRequest = 0;
    t->positionRegressionActive = 0;
    t->freshStart = 1;
    // Old epochs belong to a different state, so the history is emptied before the regressions are
    // set up.
    ClearNavHistory(t->history);
    Set_RV_DCOR_E4(c, &t->measTable, HorizontalSpeed(current));
    InitRegressionGnrl(t);
  } else {
    // C2b.1 the least-squares fix
    t->freshStart = 0;
    // The start regressions fit one position and clock over the history's epochs. The
    // history outlives a re-creation, and the records a context before this one pushed were
    // solved against its state (clock bias, reference point), not this one's: fitted with
    // this context's first epoch they put the fix kilometres to thousands of kilometres off
    // (a navigation reset inside tracking). While the history holds any, they are not run.
    u32 kept = 0;
    if ((t->flag10 != 0 || t->flag11 != 0) && QkHistoryCount(t->history, &kept) >= 0 &&
        kept > t->ownHistoryRecords) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1yR,%u,%u", kept,
                            t->ownHistoryRecords);
      t->flag10 = 0;
      t->flag11 = 0;
    }
    t->databaseAltitudeUsed = 0;
    // The solver works on a copy, so a failed or poor fix leaves the reference point unchanged.
    TQkEcef position = t->userEcef;
    double bias = 0.0;
    const int fix = SolveFirstFix(&context, &t->lsq, c, &position, &bias, &err, 0);
    current.clockBias = bias;
    // C2b.2
    double resultError = 0.0;
    FirstFixERR_Hdop(t, std::max(err, 7.0), &resultError);
    if (t->navResult != nullptr) t->navResult->errorEstimate = resultError;
    const int used = t->measTable.satellitesUsed;
    u16 wanted = 0;
    CheckAltitudeSatCondintionFFix(used, t->altitudeAidingMode, &wanted);
    // C2b.3
    const bool fixOk = fix >= 0 && std::isfinite(err) && std::isfinite(position.x) &&
                       std::isfinite(position.y) && std::isfinite(position.z);
    // When altitude aiding is wanted the decision uses the saved DOP values, except that flag8
    // always takes the current HDOP.
    const double hdop = wanted != 0 ? t->savedHdop : t->hdop;
    const double vdop = wanted != 0 ? t->savedVdop : t->vdop;
    const TFixDecisionResult decision =
        QkFirstFixDecision(err, fixOk, t->flag7, t->flag8, used, t->flag8 ? t->hdop : hdop, vdop);
    t->lsqRejected = decision.mark;
    // The position is taken over on the error gate alone, so it may be adopted even when the
    // decision rejects the fix for its geometry.
    if (fixOk && err < kFirstFixGate) t->userEcef = position;
    t->driftDecision = decision.drift ? 1 : 0;
    // C2b.4
    Set_RV_DCOR_E4(c, &t->measTable, HorizontalSpeed(current));
    const int regression = InitRegressionGnrl(t);
    // This exit skips the common part from C3 on, so the reinit values, saved trajectories and
    // fused state are not refreshed.
    if (regression < 0 || t->lsqRejected != 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1d3");
      qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1d0,%4.4f,%4.4f", t->hdop, err);
      current.clockBias = 0.0;
      t->lsqRejected = 1;
      t->errorEstimate = kErrorFailed;
      return EQkGeneralError2;
    }
    s16 weight = 0;
    double clockDrift = *QkTrajectTerm(&current, 11);
    // Three satellites are the least for the velocity fit. Below that, velocity is zeroed and a
    // regression requested, but initialisation still goes on to C3.
    if (used < 3) {
      // C2b.5
      for (double& v : current.velocity) v = 0.0;
      t->lsqRejected = 1;
      t->velocityRegressionRequest = 1;
      t->errorEstimate = static_cast<float>(err);
      t->badVelocityCounter = 3;
      t->velocityQuality = 10.0;
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1d5,%3.5f,%3.5f,%3.5f,%2.3f,%i,%i,%i",
                            0.0, 0.0, 0.0, clockDrift, 0, 3, seconds);
    } else {
      // C2b.6 the single-epoch velocity fit
      t->rangeFailure = 0;
      // The satellites are expressed in the local frame around userEcef, so this has to follow the
      // adoption of the new position.
      for (int i = 0; i < used && i < kQkTrackingSlots; ++i)
        ConvertSatPosVelEcef2Enu2(&t->satPositionEcef[i], &t->satVelocityEcef[i], &t->userEcef,
                                  &t->satPositionLocal[i], &t->satVelocityLocal[i]);
      s16 solved = 0, large = 0;
      const float w0 = t->flag11 == 0 ? 2.0f : 1.6f;
      SolveFirstFixVelocityGetVel_a2(t, &clockDrift, &solved, 1, &current, 1, w0, &large, 2);
      *QkTrajectTerm(&current, 11) = clockDrift;
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1d7,%7.5f,%7.5f,%7.5f,%4.4f,%i,%i,%i",
                            current.velocity[1], current.velocity[0], current.velocity[2],
                            clockDrift, solved, t->badVelocityCounter, seconds);
      double ratio = 0.0;
      s16 k1 = 0, k2 = 0, bad = 0, usable = 0;
      HandleVelocitySituationUtil(t, &ratio, &k1, &k2, &current, &bad);
      VelocitySolutionClassify(static_cast<s16>(used), large, t,
                               std::max(t->hdop, 0.5) * std::max(err, 7.0), &usable);
      // C2b.7
      const int q = used == 3 ? 2 : 3;
      const bool good = (k1 > q || k2 > q) && ratio < 0.5 && solved == 1 && bad == 0 &&
                        usable == 1;
      if (good) {
        // Each good fit lowers the countdown and flag11 clears when it reaches 0: started at 3 by
        // a bad fit, it takes three good ones.
        t->velocityRegressionCountdown =
            static_cast<s16>(std::max(t->velocityRegressionCountdown - 1, 0));
        t->flag11 = t->velocityRegressionCountdown > 0 ? 1 : 0;
        if (t->flag11 == 0) t->regressionAvailable = 0;
        weight = 1;
        t->velocityRegressionRequest = 0;
        t->regressionHold = t->velocityRegressionCounter >= 2 ? 1 : 0;
        t->errorEstimate = static_cast<float>(err);
      } else {
        qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1d8,%i,%i,%4.4f,%i,%i,%4.4f",
                              t->lsqRejected, std::max(k1, k2), ratio, solved, bad, err);
        t->velocityRegressionRequest = 1;
        t->regressionHold = 0;
        t->velocityRegressionCountdown = t->velocityRegressionCounter < 2 ? 3 : 2;
        t->badVelocityCounter = 3;
        t->velocityQuality = 10.0;
        solved = 0;
        // Restoring the saved trajectory overwrites the whole record, so the clock bias just
        // solved is carried across.
        const double keptBias = current.clockBias;
        current = t->savedTraject[2];
        current.clockBias = keptBias;
        // An unconvincing velocity ratio adds 50 m to the reported error; a NaN ratio does so too.
        t->errorEstimate = static_cast<float>(ratio < 0.5 ? err : err + 50.0);
      }
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1d6,%i,%i,%4.4f,%i,%4.4f",
                            t->lsqRejected, std::max(k1, k2), ratio, solved, err);
    }
    // C2b.8 C2b.9 the regressions
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1yG,%i,%i,%i,%i,%i",
                          static_cast<int>(t->flag11), static_cast<int>(t->flag10),
                          t->positionRegressionActive, t->positionRegressionCounter, seconds);
    double regressionOut = 0.0;
    QkTrackingShareState(t);
    if (t->flag11 == 1) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1d4,%7.5f,%7.5f,%7.5f,%4.4f,%4.4f,%3.3f,%i",
                            t->userEcef.x, t->userEcef.y, t->userEcef.z, current.clockBias, err,
                            t->hdop, seconds);
      CalcRegressionBadVelFFix(t, &current.clockBias, weight, err, &regressionOut);
      // The regression writes the bias through the pointer it was given, so the copy has to come
      // after the call.
      t->firstTraject.clockBias = current.clockBias;
    }
    if (t->flag10 == 1) {
      CalcPosRegressionFFix(t, weight);
      QkTrackingTakeState(t);
      t->reportedClockBias = current.clockBias;
    }
  }
  // C3.
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1d2,%7.5f,%7.5f,%7.5f,%4.4f,%4.4f,%i",
                        t->userEcef.x, t->userEcef.y, t->userEcef.z, current.clockBias, err,
                        seconds);
  const double clockDrift = *QkTrajectTerm(&current, 11);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1d1,%7.5f,%7.5f,%7.5f,%4.4f,%i",
                        current.velocity[1], current.velocity[0], current.velocity[2], clockDrift,
                        seconds);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1d0,%4.4f,%4.4f", t->hdop, err);
  // The reinit fields act as a filter: non-finite values become 0 there, and the trajectory is
  // refilled from them below.
  t->reinitClockBias = std::isfinite(current.clockBias) ? current.clockBias : 0.0;
  for (int j = 0; j < 3; ++j)
    t->reinitVelocity[j] = std::isfinite(current.velocity[j]) ? current.velocity[j] : 0.0;
  t->reinitClockDrift = std::isfinite(clockDrift) ? clockDrift : 0.0;
  // C13.
  m = count();
  // Sizes are set again from the fresh count because the first fix may have changed the usable
  // satellites.
  k->n = kQkStates;
  c->n = kQkStates;
  k->rows = m;
  c->m = m;
  ZeroCovMatrixes(k, c, t->initialisationRequest);
  current.clockBias = t->reinitClockBias;
  // The position offset starts at zero because userEcef itself now carries the position.
  for (int j = 0; j < 3; ++j) {
    current.velocity[j] = t->reinitVelocity[j];
    current.position[j] = 0.0;
    current.acceleration[j] = 0.0;
  }
  *QkTrajectTerm(&current, 11) = t->reinitClockDrift;
  *QkTrajectTerm(&current, 10) = 0.0;
  // C14.
  range = current;
  // All three saved copies get the new state, so a later fallback to one of them can't bring back
  // values from before the restart.
  for (int s = 0; s < 3; ++s) CopyQkUserPosTraject(&current, &t->savedTraject[s]);
  t->velocityHold = 0;
  t->velocityRestart = 0;
  t->velocityHoldUsed = 0;
  SetInitAltParams(t);
  t->altitudeControlMode = kQkAltitudeControlRecovery;
  // C15.
  const double speed = HorizontalSpeed(current);
  t->velocityNoiseScale = 8.0;
  t->velocityNoiseScale2 = 8.0;
  // Starting the averages at the current velocity spares them a climb from old values, since
  // UpdateDriveTrajAngle moves only halfway per call.
  t->smoothedEast = current.velocity[1];
  t->smoothedNorth = current.velocity[0];
  t->smoothedHorizontalSpeed = speed;
  t->horizontalSpeedAtReinit = speed;
  // C16. the fused state
  t->fusedEcef = t->userEcef;
  const TQkEnu v{current.velocity[0], current.velocity[1], current.velocity[2]};
  TQkEcef tip{};
  // The velocity is treated as a displacement from userEcef: converting its end point and
  // subtracting the reference leaves the velocity along the ECEF axes. If the conversion fails it
  // is set to zero.
  if (Enu2EcefCoord(&v, &t->userEcef, &tip, &t->enuWork) == 0) {
    t->fusedVelocity = TQkEcef{tip.x - t->userEcef.x, tip.y - t->userEcef.y,
                               tip.z - t->userEcef.z};
  } else {
    t->fusedVelocity = TQkEcef{};
  }
  t->fusedAcceleration = TQkEcef{};
  t->fusedClock[0] = t->reinitClockBias;
  t->fusedClock[1] = t->reinitClockDrift;
  t->roundRobinSatellite = 1;
  t->badVelocityState = 0;
  t->badVelocityHandled = 0;
  // C17. standing from a supplied trajectory
  t->standing = 0.0;
  // Standing is set only from a caller-supplied trajectory on platform type 2; a least-squares
  // start leaves it at 0.
  if (t->flagStartTraject != 0 && t->platformType[0] == 2) {
    if (speed < t->staticSpeedThreshold)
      t->standing = 3.0;
    else if (speed < 1.2)
      t->standing = 1.0;
  }
  KalInitP(c, t->flagStartTraject, t->flagStartTraject != 0 ? t->standing : 0.0);
  // C18.
  for (int i = 1; i <= kQkStates; ++i)
    for (int j = 1; j <= kQkStates; ++j) c->Qv[i][j] = c->Qr[i][j] = 0.0;
  // Tail computes this snap's interval later, so the value here is the one stored before; the
  // floor keeps the process noise step positive if it is 0 or not finite.
  const double dt = std::isfinite(t->snapInterval) ? t->snapInterval : 0.0;
  SetQ_QV(c, std::max(dt, kQFloor));
  return Tail(t);
}
