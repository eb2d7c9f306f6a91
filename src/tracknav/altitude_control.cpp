// Altitude rows and altitude control of the tracking filters.
#include "tracknav/altitude_control.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "records/tracking.h"
#include "tracknav/height_database.h"
#include "tracknav/kalman_model.h"

namespace {
constexpr u32 kModule = kQkKalmanLogModule;
constexpr int kN = kQkStates;
// Both limits leave one row beyond the measurements for the altitude aid: with 33 measurements, 34
// rows here and 2 * 33 + 1 = 67 for the range filter.
constexpr int kRvRows = kQkCovarianceMaxMeasurements + 1;
constexpr int kRrRows = 2 * kQkCovarianceMaxMeasurements + 1;
constexpr double kRadToDeg = 57.29577951308232;
constexpr s16 kNoQuality = -1;
constexpr s16 kNoHeight = static_cast<s16>(0x8000);

// A level of exactly 12 asks recovery for a single diagonal reset. Otherwise the level climbs
// while fewer than four satellites are usable and falls again with four or more.
constexpr float kLevelReinitialised = 12.0f;
constexpr float kLevelRecoveryStart = 8.0f;
constexpr float kLevelToRecovery = 10.0f;
// Variances put on the whole diagonal: standard deviations of 50 and 20 in each state's own unit.
constexpr double kDiagonalAfterReinit = 2500.0;
constexpr double kDiagonalRecovery = 400.0;

// The constants that tell the two control variants apart.
struct TControlTuning {
  double ownWeight;       // weight of the previous estimate in the normal blend
  s16 sigmaNormal;        // m
  double returnFactor;    // the range filter's P is multiplied by it when satellites return
  double stepLimitShare;  // |dz| at most this share of the horizontal speed (0: no limit)
};
constexpr TControlTuning kControl2 = {0.7, 15, 4.0, 0.0};
constexpr TControlTuning kControl1 = {0.8, 10, 10.0, 0.25};

// Scaling the off-diagonal terms too keeps the correlations between states; DiagonalP discards
// them. Indices start at 1.
void ScaleP(TQkDMatrix p, double f) {
  for (int i = 1; i <= kN; ++i)
    for (int j = 1; j <= kN; ++j) p[i][j] *= f;
}
void DiagonalP(TQkDMatrix p, double d) {
  for (int i = 1; i <= kN; ++i)
    for (int j = 1; j <= kN; ++j) p[i][j] = i == j ? d : 0.0;
}
void CopyP(TQkDMatrix to, TQkDMatrix from) {
  for (int i = 1; i <= kN; ++i)
    for (int j = 1; j <= kN; ++j) to[i][j] = from[i][j];
}

// The mode read at entry decides the blend, and the level update afterwards may change it, so a
// new mode takes effect on the next step. Most state is worked on in locals and written back at
// the end, but Pr, PrSaved and the database members change on the way.
int Control(TQkTracking* t, float* correctionOut, s16* sigmaOut, double hs, double vq,
            const TControlTuning& tune) {
  static const char* const kFn = "AltitudeControl_2";
  if (t == nullptr || correctionOut == nullptr || sigmaOut == nullptr) return EQkInvalidArgument;
  TQkKalmanCovariances& cov = t->covariances;
  // Without laid-out matrices the covariance work is skipped, while level, mode and estimate still
  // advance.
  const bool laid = cov.Pr != nullptr && cov.PrSaved != nullptr;
  double h = static_cast<float>(t->outputLla.height);
  const double previous = t->altitudeEstimate;
  if (!std::isfinite(h)) h = previous;
  double a = previous;
  // 1. the terrain height replaces the estimate before blending
  const int db = CheckAltitudeFromDB(t, &a, static_cast<float>(h));
  const int c = t->measTable.satellitesUsable;
  int u = t->rememberedSatellites;
  int e = t->altitudeCountdown;
  float level = t->altitudeControlLevel;
  s16 mode = t->altitudeControlMode;
  s16 sigma = t->altitudeSigma;
  bool levelUpdate = true;
  if (mode == kQkAltitudeControlNormal) {
    // 2.
    if (c < 4) {
      // The next three steps with four or more satellites will use sigma 30, even if the count did
      // not rise above the remembered one.
      e = 3;
      sigma = 5;
    } else {
      // A short gap leaves u alone, so falling from 5 to 2 and returning to 5 does not widen Pr.
      // With u = 3 and c = 5, Pr is scaled once, u becomes 5 and five steps get sigma 30, this one
      // included.
      if (u < c && u < 6) {  // satellites came back
        if (laid) ScaleP(cov.Pr, tune.returnFactor);
        u = c;
        e = 5;
      }
      const double vz = t->solutionTraject.velocity[2];
      double dz = vz * t->snapInterval;
      // An unusable interval drops the dead-reckoned step. A non-finite vz is not caught here; it
      // makes the estimate non-finite, which step 5 replaces with the previous one.
      if (!std::isfinite(t->snapInterval) || t->snapInterval < 0.0) dz = 0.0;
      if (tune.stepLimitShare > 0.0 && std::isfinite(hs)) {
        const double limit = tune.stepLimitShare * std::fabs(hs);
        dz = std::clamp(dz, -limit, limit);
      }
      const double w = tune.ownWeight;
      if (vq < 0.5 && hs > 6.0) {
        // With w = 0.7, h = 100, a = 110 and dz = 4 a fast climb gives 30 + 0.7 * 114 = 109.8. In
        // the slower case dz = 2 gives 30 + 77 + 1 = 108.
        if (std::fabs(vz) > 3.0) {
          a = (1.0 - w) * h + w * (a + dz);
          sigma = 30;
        } else {
          a = (1.0 - w) * h + w * a + 0.5 * dz;
          sigma = tune.sigmaNormal;
        }
      } else {
        a = (1.0 - w) * h + w * a;
        sigma = tune.sigmaNormal;
      }
      // Runs after the blend so that the countdown overrides whichever sigma was picked there.
      if (e > 0) {
        --e;
        sigma = 30;
      }
    }
  } else {
    // 3. recovery
    if (c < 4) {
      // Asks for the saved covariance once satellites return. At level 12 this is pointless,
      // because that step writes a fresh diagonal instead.
      if (level < kLevelReinitialised) t->covarianceRestore = 1;
      u = 3;
      sigma = 5;
      // The level is frozen while satellites are missing, so recovery resumes where it stopped.
      levelUpdate = false;
    } else {
      u = std::max(u == -1 ? 3 : u, c);
      a = 0.5 * h + 0.5 * a;
      // Leaving 12 for 11 makes the reset happen once; later steps count down from 11.
      if (level == kLevelReinitialised) {
        if (laid) DiagonalP(cov.Pr, kDiagonalAfterReinit);
        level = 11.0f;
      } else {
        if (t->covarianceRestore == 1) {
          // Undoes whatever happened to Pr during the gap by going back to the last recovery step
          // that had four satellites, or to the diagonal set on entry.
          if (laid) CopyP(cov.Pr, cov.PrSaved);
          t->covarianceRestore = 0;
        }
        // A standing value of 1e-9 or more holds the level and so prolongs recovery. From 8 it
        // takes eight steps below that value to reach 0.
        if (t->standing < 1e-9) level = std::max(level - 1.0f, 0.0f);
      }
      // Must follow the reset or restore above, so that the saved copy holds the matrix now in
      // use.
      if (laid) CopyP(cov.PrSaved, cov.Pr);
      e = 0;
      sigma = 15;
      // Only level 0 lets the update below run; it then goes negative, is set back to 0 and the
      // mode returns to normal.
      levelUpdate = level == 0.0f;
    }
  }
  // 4. level update
  if (levelUpdate) {
    // From 0, eleven steps in a row with fewer than four satellites give 11, which exceeds 10 and
    // starts recovery at 8. Four satellites take back 0.5 a step, five or more take back 2.
    if (c < 4)
      level += 1.0f;
    else
      level -= c == 4 ? 0.5f : 2.0f;
    if (level <= 0.0f) {
      mode = kQkAltitudeControlNormal;
      level = 0.0f;
    } else if (level > kLevelToRecovery) {
      if (laid) {
        DiagonalP(cov.Pr, kDiagonalRecovery);
        // Saved at once because satellites are still missing here: the restore on their return
        // must find this diagonal, not an older matrix.
        CopyP(cov.PrSaved, cov.Pr);
      }
      level = kLevelRecoveryStart;
      u = 3;
      mode = kQkAltitudeControlRecovery;
    } else {
      mode = kQkAltitudeControlNormal;
    }
  }
  // 5. outputs
  float estimate = static_cast<float>(a);
  if (!std::isfinite(estimate)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a3id,%5.3f,%5.3f", previous, h);
    estimate = static_cast<float>(previous);
  }
  *correctionOut = static_cast<float>(estimate - static_cast<float>(h));
  // A valid database quality replaces the sigma chosen above, including the countdown's 30.
  if (db >= 0 && t->databaseQuality != kNoQuality) {
    t->databaseAltitudeUsed = 1;
    sigma = t->databaseQuality;
  } else {
    t->databaseAltitudeUsed = 0;
  }
  *sigmaOut = sigma;
  t->altitudeCountdown = static_cast<u16>(std::max(e, 0));
  t->altitudeControlLevel = level;
  t->altitudeControlMode = mode;
  t->altitudeEstimate = estimate;
  t->altitudeSigma = sigma;
  t->rememberedSatellites = static_cast<s16>(std::clamp(u, -1, 32767));
  return EQkOk;
}
}  // namespace

u32 TrackingMngrMemSize() { return kQkTrackingMngrMemSize; }
u32 TrackingPredictionMemSize() { return kQkTrackingPredictionMemSize; }

int CheckAltSatKalmanCondition(const TQkKalmanMatrices* k) {
  if (k == nullptr || k->x == nullptr) return 0;
  // Speeds of 3, 4 and 3 give vh = 5, vs = 5.83 and a ratio of 0.6, so the result is 1; a vertical
  // speed of 2 gives 0.4 and 0. A NaN fails the comparisons and also gives 0.
  const double ve = k->x[2][1], vn = k->x[5][1], vu = k->x[8][1];
  const double vh = std::max(std::sqrt(ve * ve + vn * vn), 0.05);
  const double vs = std::sqrt(vh * vh + vu * vu);
  return vs < 12.0 && vh > 1.0 && std::fabs(vu / vh) > 0.5 ? 1 : 0;
}

int InsertTrackingAltitudeConstrain(TQkKalmanMatrices* k, TQkKalmanCovariances* c,
                                    float altitudeCorrection, s16 count, s16 removedA,
                                    s16 removedB, s16 mode, s16 sigma) {
  static const char* const kFn = "InsertTrackingAltitudeConstrain";
  if (k == nullptr || c == nullptr || k->H == nullptr || k->xp == nullptr)
    return EQkGeneralError2;
  if (mode == 0) {
    const int r = count - removedB + 1;
    // All limits are checked before the first write, so a refused row leaves the matrices as they
    // were.
    if (k->nu == nullptr || c->Rv == nullptr || r < 1 || r > kRvRows || r > kQkKalmanMaxRows) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gA,%i,%i", r, kRvRows);
      return EQkGeneralError2;
    }
    for (int j = 1; j <= kN; ++j) k->H[r][j] = 0.0;
    k->H[r][8] = 1.0;
    k->nu[r][1] = 0.0 - k->xp[8][1];
    for (int j = 1; j < r; ++j) c->Rv[r][j] = c->Rv[j][r] = 0.0;
    c->Rv[r][r] = kQkVerticalVelocityRowVariance;
    return EQkOk;
  }
  // Example: count = 8, removedA = 1 and removedB = 2 leave 7 + 6 = 13 rows. The altitude row
  // becomes r = 8, and old rows 8 to 13 of H move to 9 to 14.
  const int n = 2 * count - removedA - removedB;  // rows in use
  const int r = count - removedA + 1;
  if (k->nuRange == nullptr || c->Rr == nullptr || r < 1 || n < r - 1 || n + 1 > kRrRows ||
      n + 1 > kQkKalmanMaxRows) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gA,%i,%i", n + 1, kRrRows);
    return EQkGeneralError2;
  }
  // Runs from the bottom up; going down would overwrite row i + 1 before it had been copied.
  for (int i = n; i >= r; --i)
    for (int j = 1; j <= kN; ++j) k->H[i + 1][j] = k->H[i][j];
  for (int j = 1; j <= kN; ++j) k->H[r][j] = 0.0;
  k->H[r][7] = 1.0;
  k->nuRange[r][1] = static_cast<double>(altitudeCorrection) - k->xp[7][1];
  // Rows and columns r..n of Rr move down and right by one, from the far corner.
  for (int i = n; i >= 1; --i) {
    // With r = 8, element (13, 3) moves to (14, 3) and (13, 13) to (14, 14). Targets never lie
    // before their source, so descending loops overwrite only elements already moved.
    const int ti = i >= r ? i + 1 : i;
    for (int j = n; j >= 1; --j) {
      const int tj = j >= r ? j + 1 : j;
      if (ti != i || tj != j) c->Rr[ti][tj] = c->Rr[i][j];
    }
  }
  // Clears what the move left behind in row and column r, making the altitude uncorrelated with
  // the other measurements.
  for (int j = 1; j <= n + 1; ++j) c->Rr[r][j] = c->Rr[j][r] = 0.0;
  c->Rr[r][r] = static_cast<double>(sigma) * sigma;
  return EQkOk;
}

int CheckAltitudeFromDB(TQkTracking* t, double* altitude, float height) {
  static const char* const kFn = "CheckAltitudeFromDB";
  if (t == nullptr || altitude == nullptr) return EQkGeneralError;
  const double query[3] = {t->outputLeadLla.latitude * kRadToDeg,
                           t->outputLeadLla.longitude * kRadToDeg, t->outputLeadLla.height};
  // Preset to the "no data" marks, so a lookup that succeeds without filling in a value is still
  // rejected below.
  s16 result[2] = {kNoHeight, kNoQuality};
  const int rc = QkHeightDatabaseGet(t->heightDatabase, query, result);
  if (rc < 0) return rc;
  if (result[1] == kNoQuality || result[0] == kNoHeight) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "c3x");
    return EQkDataNotValid;
  }
  // Logged before the members change, so the line shows the old initial altitude beside the new
  // height. The height argument serves this log alone.
  qkxlog_with_arguments(QKLOG_INFO, kModule, kFn, "dp,%d,%d,%5.3f,%5.3f", result[0],
                        t->initialAltitude, *altitude, static_cast<double>(height));
  t->initialAltitude = result[0];
  t->databaseQuality = result[1];
  *altitude = result[0];
  return rc;
}

int AltitudeControl_2(TQkTracking* t, float* altitudeCorrection, s16* sigma,
                      double horizontalSpeed, double velocityQuality) {
  return Control(t, altitudeCorrection, sigma, horizontalSpeed, velocityQuality, kControl2);
}

int AltitudeControl(TQkTracking* t, float* altitudeCorrection, s16* sigma,
                    double horizontalSpeed, double velocityQuality) {
  return Control(t, altitudeCorrection, sigma, horizontalSpeed, velocityQuality, kControl1);
}

int AltitudeControl_DB(TQkTracking* t, float* altitudeCorrection, s16* sigma) {
  if (t == nullptr || altitudeCorrection == nullptr || sigma == nullptr)
    return EQkInvalidArgument;
  const float h = static_cast<float>(t->outputLla.height);
  double a = t->altitudeEstimate;
  const int rc = CheckAltitudeFromDB(t, &a, h);
  // With a non-finite fix height the lookup's result is returned although the outputs stay unset;
  // the database members have already been updated by then.
  if (rc < 0 || !std::isfinite(h)) return rc;
  t->altitudeEstimate = static_cast<float>(a);
  *altitudeCorrection = static_cast<float>(a) - h;
  *sigma = static_cast<s16>(std::clamp(2 * t->databaseQuality, -32768, 32767));
  return rc;
}
