// Fusion and prediction of the tracking filters.
#include "tracknav/fusion.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "tracknav/drive_track.h"
#include "tracknav/kalman_model.h"
#include "tracknav/kalman_steps.h"

namespace {
constexpr u32 kModule = kQkKalmanLogModule;
// Written to errorEstimate in wide mode in place of a computed error.
constexpr float kErrorFailed = 1000.0f;
constexpr double kMaxPredictedSpeed = 80.0;  // m/s

// Does nothing on a null matrix, so the regime code can call it without testing whether the
// covariances are laid out.
void Diag(TQkDMatrix m, int i, double v) {
  if (m != nullptr) m[i][i] = v;
}
void Scale(TQkDMatrix m, int i, double f) {
  if (m != nullptr) m[i][i] *= f;
}

// Horizontal position, velocity and acceleration terms (north, east) of a trajectory times f;
// withVertical also the up terms.
void ScaleTerms(TQkUserPosTraject* u, double f, bool horizontal, bool vertical) {
  for (int j = 0; j < 3; ++j) {
    // Axes 0 and 1 are the horizontal pair and axis 2 is up; f = 0 clears the chosen terms.
    if ((j < 2 && !horizontal) || (j == 2 && !vertical)) continue;
    u->position[j] *= f;
    u->velocity[j] *= f;
    u->acceleration[j] *= f;
  }
}
}  // namespace

// The excess over v dt is cut, keeping the sign of p. With vdt = 2 the gate is 6: p = 10 is 8
// away, so the result is 0.5 x 2 + 3 + 2 = 6, while p = 7 passes unchanged. A NaN p fails the
// comparison and is returned as it is.
double QkLimitFusionOffset(double p, double vdt) {
  if (std::fabs(p - vdt) > 1.5 * std::fabs(vdt) + 3.0)
    return std::copysign(0.5 * std::fabs(vdt) + 3.0, p) + vdt;
  return p;
}

// Age is tested before speed, so the first 15 snaps get 32 even at high speed. After that k = 20,
// vq = 3.0 and standing = 0 give 2.
int QkFusionNoiseScale(s32 k, double vq, double standing) {
  if (k < 15) return 32;
  if (vq < 0.7 || standing > 1.0) return 8;
  if (vq < 1.2) return 8;
  if (vq < 2.0) return 4;
  if (vq < 5.0) return 2;
  return 1;
}

void QkLimitPredictedVelocity(double v[3], bool wide) {
  const double h = std::sqrt(v[0] * v[0] + v[1] * v[1]);
  const double s = std::sqrt(h * h + v[2] * v[2]);
  // The h > 0 test guards the division. For (96, 72, 0) h is 120, the factor 2/3 and the result
  // (64, 48, 0); wide mode then lowers that to (60.8, 45.6, 0).
  if (s > kMaxPredictedSpeed && h > 0.0) {
    v[0] *= kMaxPredictedSpeed / h;
    v[1] *= kMaxPredictedSpeed / h;
    v[2] = 0.0;
  } else if (s > kMaxPredictedSpeed) {
    v[2] = 0.0;
  }
  if (wide)
    for (int j = 0; j < 3; ++j) v[j] *= 0.95;
}

int RunFusionKalmanDegen(TQkTracking* t) {
  static const char* const kFn = "RunFusionKalmanDegen";
  if (t == nullptr) return EQkGeneralError2;
  TQkKalmanCovariances* c = &t->covariances;
  TQkUserPosTraject& range = t->rangeTraject;
  // A non-finite, zero or negative interval becomes 1 ms, so every noise term scaled by dt below
  // stays finite and positive.
  const double dt = std::isfinite(t->snapInterval) && t->snapInterval > 0.0 ? t->snapInterval
                                                                             : 0.001;
  const double vq = t->smoothedHorizontalSpeed;
  const double standing = t->standing;
  const s32 k = t->kalmanPhaseCounter;
  const bool laid = c->Qv != nullptr && c->Qr != nullptr;
  // 1.
  if (laid) {
    SetQR_QV_2(c, dt, 10.0, 0.1, 1.0, 0.1, 1);
    // Diag assigns rather than adds, so these values replace whatever the call above left in those
    // cells; keep them after it.
    for (int i : {2, 5, 8}) Diag(c->Qr, i, 0.001 * dt);
    Diag(c->Qv, 9, 0.001 * dt);
    Diag(c->Qr, 11, 0.01 * dt);
  }
  // 2. regimes
  bool limit = false;
  const int scale = QkFusionNoiseScale(k, vq, standing);
  if (k < 15) {
    if (laid) SetQR_QV_2(c, dt, 0.0, 0.0, 100.0, 1.0, 0);
    if (standing > 0.0 || (t->platformType[0] == 0 && vq < 0.7)) {
      Diag(c->Qv, 12, 0.1 * dt);
      // With the offset cleared, the conversion in step 5 leaves the position where it was. The up
      // terms are cleared too when fewer than 6 satellites are usable.
      if (t->freshStart == 1 || k > 6)
        ScaleTerms(&range, 0.0, true, t->measTable.satellitesUsable < 6);
    }
  } else {
    // Once 15 snaps are reached the fresh-start shortcut above is withdrawn; if the counter later
    // drops, it needs more than 6 snaps again unless the flag is set anew.
    t->freshStart = 0;
    if (vq < 0.7 || standing > 1.0) {
      if (laid) SetQR_QV_2(c, dt, 0.0, 0.0, 0.001, 1.0, 0);
      Diag(c->Qv, 12, 0.1 * dt);
      // A 2 m north offset becomes 0.6 m. Velocity shrinks by the same factor, so the limiter in
      // step 4 compares like with like.
      ScaleTerms(&range, 0.3, true, false);
      if (standing < 1e-9 && t->platformType[0] == 2) ScaleTerms(&range, 0.0, false, true);
    } else if (vq < 5.0) {
      if (laid) SetQR_QV_2(c, dt, 0.0, 0.0, vq < 2.0 ? 0.01 : 1.0, 0.01, 0);
      Diag(c->Qr, 9, 0.001 * dt);
      Diag(c->Qv, 12, 0.01 * dt);
    } else {
      if (laid) SetQR_QV_2(c, dt, vq < 10.0 ? 30.0 : 60.0, 0.01, 1.0, 0.01, 1);
      Diag(c->Qv, 9, 0.001 * dt);
      Diag(c->Qr, 9, 0.001 * dt);
      Diag(c->Qv, 12, 0.001 * dt);
    }
    // The limiter measures the offset against velocity, so it runs only in this older phase and
    // with the velocity figure at 2.5 or below.
    limit = t->velocityQuality <= 2.5;
  }
  // 3. wide mode
  if (t->flagWideMode != 0) {
    // Runs after the regimes so that it multiplies their final values; placed earlier, the
    // assignments there would overwrite the widening.
    for (TQkDMatrix q : {c->Qv, c->Qr}) {
      Scale(q, 3, 2.0);
      Scale(q, 6, 2.0);
      Scale(q, 9, 1.5);
      Scale(q, 12, 1.5);
    }
    t->errorEstimate = kErrorFailed;
  }
  t->velocityNoiseScale = scale;
  // 4. the offset limiter, north and east
  t->previousFusedEcef = t->userEcef;
  if (limit)
    for (int j = 0; j < 2; ++j)
      range.position[j] = QkLimitFusionOffset(range.position[j], range.velocity[j] * dt);
  // 5. local to ECEF
  const TQkEnu offset{range.position[0], range.position[1], range.position[2]};
  const TQkEnu velocity{range.velocity[0], range.velocity[1], range.velocity[2]};
  TQkEcef moved{}, tip{};
  // A failure returns before userEcef and the output positions change, so the last position
  // stands. The noise terms and the scaled range trajectory have already been modified by then.
  if (Enu2EcefCoord(&offset, &t->userEcef, &moved, &t->enuWork) < 0 ||
      Enu2EcefCoord(&velocity, &t->userEcef, &tip, &t->enuWork) < 0 || !std::isfinite(moved.x) ||
      !std::isfinite(moved.y) || !std::isfinite(moved.z)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dK");
    return EQkGeneralError2;
  }
  t->fusedEcef = moved;
  // The velocity was converted as if it were an offset from userEcef; subtracting that origin
  // leaves the rotated vector alone. This needs the old userEcef, which is why it is replaced only
  // after the outputs.
  t->fusedVelocity = TQkEcef{tip.x - t->userEcef.x, tip.y - t->userEcef.y, tip.z - t->userEcef.z};
  t->fusedClock[0] = range.clockBias;
  t->fusedClock[1] = *QkTrajectTerm(&range, 11);
  // 6. outputs
  int rc = EQkOk;
  if (t->preparationFailure[0] == -1) {
    TQkLla out{};
    Ecef2LlaC(&moved, &out);
    // Only the height is damped, since the track smoother is bypassed here: a new 110 m after an
    // output of 100 m gives 102 m.
    out.height = 0.2 * out.height + 0.8 * t->previousOutputLla.height;
    t->outputLla = out;
    t->outputLeadLla = out;
  } else {
    double fixed = 0.0;
    rc = SmoothTrackDriveWP(t, &t->driveTrack, t->snapTime, moved, &t->solutionTraject, standing,
                            t->velocityQuality, t->epochCounter, &t->outputLla,
                            &t->outputLeadLla, &fixed, t->positionDelay);
  }
  // Committed even when the smoother failed: rc reports that failure to the caller, but the filter
  // position still advances.
  t->userEcef = moved;
  Ecef2LlaC(&t->userEcef, &t->userLla);
  // 7.
  t->previousOutputLla = t->outputLla;
  if (rc < 0) qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dK");
  // 8.
  if (std::fabs(t->solutionTraject.acceleration[1]) > 1.0) Diag(c->Qr, 3, 0.1 * dt);
  // East acceleration drives state 3 and north acceleration state 6. Being last, these assignments
  // also replace values already widened by wide mode.
  if (std::fabs(t->solutionTraject.acceleration[0]) > 2.0) Diag(c->Qr, 6, 0.1 * dt);
  // 9.
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1dH,%5.5f,%5.5f,%5.5f,%i",
                        t->userEcef.x - t->previousFusedEcef.x,
                        t->userEcef.y - t->previousFusedEcef.y,
                        t->userEcef.z - t->previousFusedEcef.z,
                        static_cast<int>(t->snapTime.seconds));
  return rc;
}

int TrackPredict(TQkTracking* t) {
  static const char* const kFn = "TrackPredict";
  if (t == nullptr) return EQkGeneralError2;
  // Shared exit for a prediction that cannot be made; the -1 it stores is what FusionKalmanFilters
  // checks to refuse the snap.
  auto impossible = [&]() {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gv");
    t->preparationFailure[0] = -1;
    t->preparationFailure[1] = -2;
    return EQkGeneralError2;
  };
  // 1.
  if (t->initialisationRequest == 1) return impossible();
  // 2.
  TQkKalmanMatrices* k = &t->kalman;
  t->covariances.n = kQkStates;
  if (KalmanLayoutMatrices(k, 0) < 0) return impossible();
  double dt = 0.0;
  if (DeltaTimeLastSnapCalc(&t->snapTime, &t->previousSnapTime, &dt) < 0) return impossible();
  // Written as a negation so that a NaN interval is caught as well as zero and negative ones.
  if (!(dt > 0.0)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gw,%5.5f", dt);
    return kQkNothingPredicted;
  }
  t->snapInterval = dt;
  // 3. transition and heading
  SetFmat(k, dt);
  const TQkUserPosTraject& source =
      t->velocityQuality >= 1.2 ? t->rangeTraject : t->solutionTraject;
  const double heading = t->epochCounter < 11
                             ? std::atan2(source.velocity[0], source.velocity[1])
                             : t->outputHeading;
  // 4. velocity (north, east, up)
  double v[3] = {0.0, 0.0, 0.0};
  // When standing is above 1 the velocity stays zero, so the prediction assumes no movement.
  if (t->standing <= 1.0) {
    if (t->epochCounter < 13) {
      v[0] = source.velocity[0];
      v[1] = source.velocity[1];
    } else {
      v[0] = t->driveTrack.outputSpeed * std::sin(heading);
      v[1] = t->driveTrack.outputSpeed * std::cos(heading);
    }
    const double h = std::sqrt(v[0] * v[0] + v[1] * v[1]);
    // Climb or descent is held to a third of the horizontal speed: at 15 m/s an 8 m/s climb
    // becomes 5, and at zero speed it becomes 0.
    v[2] = std::clamp(t->solutionTraject.velocity[2], -h / 3.0, h / 3.0);
  }
  // Must precede the limiter, where a NaN speed would fail both comparisons and pass through.
  for (double& x : v)
    if (!std::isfinite(x)) x = 0.0;
  QkLimitPredictedVelocity(v, t->flagWideMode != 0);
  // 5. propagate, then fuse
  if (PredictKalmanNonStateCovar2(k, v, t->rangeTraject.clockBias, t->clockDriftF) < 0)
    return impossible();
  // The state vector counts from 1 and holds east before north, whereas the trajectory stores
  // north first; hence the crossed indices.
  t->rangeTraject.position[0] = k->xp[4][1];
  t->rangeTraject.position[1] = k->xp[1][1];
  t->rangeTraject.position[2] = k->xp[7][1];
  // The fusion reads these velocities for its offset limiter and ECEF velocity, so they must be
  // the ones used to propagate.
  for (int j = 0; j < 3; ++j) t->rangeTraject.velocity[j] = v[j];
  t->rangeTraject.clockBias = k->xp[10][1];
  const int rc = RunFusionKalmanDegen(t);
  qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gu,%i",
                        static_cast<int>(t->snapTime.seconds));
  return rc;
}

int FusionKalmanFilters(void*, void* engine, int) {
  static const char* const kFn = "FusionKalmanFilters";
  auto* d = static_cast<TQkAgpsData*>(engine);
  TQkTracking* t = d != nullptr ? d->tracking : nullptr;
  if (t == nullptr) return EQkGeneralError2;
  if (t->preparationFailure[0] == -1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1cS,%i,%i", -1,
                          static_cast<int>(t->snapTime.seconds));
    return EQkGeneralError2;
  }
  // The least-squares fix is already in userEcef, so no offset is applied. Seeding
  // previousOutputLla gives a later height blend the fix to start from.
  if (t->initialisationRequest == 1) {
    Ecef2LlaC(&t->userEcef, &t->userLla);
    Ecef2LlaC(&t->userEcef, &t->outputLla);
    t->outputLeadLla = t->outputLla;
    t->previousOutputLla = t->outputLla;
    return EQkOk;
  }
  return RunFusionKalmanDegen(t);
}
