// Measurement screening and jump detection of the tracking Kalman filters.
#include "tracknav/kalman_screening.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/heap_sort.h"
#include "dsp/math_trig.h"
#include "dsp/matrix.h"
#include "tracknav/kalman_model.h"
#include "records/tracking.h"

namespace {
constexpr u32 kModule = kQkKalmanLogModule;
constexpr int kN = kQkStates;
constexpr int kRows = kQkKalmanMaxRows;
// These sizes must match the shapes KalmanLayoutCovariances gives Rv and Rr, because the deletions
// below index up to them.
constexpr int kRvRows = kQkCovarianceMaxMeasurements + 1;
constexpr int kRrRows = 2 * kQkCovarianceMaxMeasurements + 1;
// Flag lists are 1-based with entry 0 unused; the index list holds one entry per measurement.
constexpr int kListRows = kQkScreenFlagEntries - 1;
// A 1-based flag list has one entry more than the 0-based index list, so one row limit serves
// both.
static_assert(kListRows == kQkScreenIndexEntries);
// A variance limit. Since a de-weighted row gets twice its squared innovation, it is reached at
// 150 m: 2 x 150 x 150 = 45000.
constexpr double kDeweightLimit = 45000.0;

// Logs the excess and hands back the error code, so a caller can refuse the rows in a single
// return statement.
int Beyond(const char* function, int rows, int capacity) {
  qkxlog_with_arguments(QKLOG_ERROR, kModule, function, "a1gA,%i,%i", rows, capacity);
  return EQkGeneralError2;
}

// Gives 0 for a missing table or a row outside it; the number is used here just for the log.
int Svid(const TQkMeasTable* meas, int k) {
  return meas != nullptr && k >= 1 && k <= kQkMeasTableRows ? meas->svid[k - 1] : 0;
}

// Entry k of v[1..last] removed: later entries move up one, the freed last entry is cleared.
void DeleteEntry(TQkDMatrix v, int k, int last) {
  if (v == nullptr || k < 1 || k > last) return;
  // Ascending order matters, as each entry must be read before it is overwritten.
  for (int i = k; i < last; ++i) v[i][1] = v[i + 1][1];
  v[last][1] = 0.0;
}
void DeleteEntry(s16* list, int k, int last) {  // 1-based list
  if (k < 1 || k > last) return;
  for (int i = k; i < last; ++i) list[i] = list[i + 1];
  list[last] = 0;
}

// Row k of m[1..last][1..cols] removed (rows below move up, the freed row is cleared).
void DeleteRow(TQkDMatrix m, int k, int last, int cols) {
  // Unlike the vector version this has no null check, so callers must have verified the matrix.
  if (k < 1 || k > last) return;
  for (int i = k; i < last; ++i)
    for (int j = 1; j <= cols; ++j) m[i][j] = m[i + 1][j];
  for (int j = 1; j <= cols; ++j) m[last][j] = 0.0;
}

// Row k and column k of the size x size matrix removed, keeping the rest aligned.
void DeleteRowCol(TQkDMatrix m, int k, int size) {
  if (k < 1 || k > size) return;
  // Rows go first, then the columns in every row. Removing 2 from a 3 x 3 matrix brings entry
  // (3,3) to (2,2) and leaves row and column 3 zero. The zero diagonal is no valid noise, so the
  // caller must go on with the smaller count.
  DeleteRow(m, k, size, size);
  for (int i = 1; i <= size; ++i) {
    for (int j = k; j < size; ++j) m[i][j] = m[i][j + 1];
    m[i][size] = 0.0;
  }
}

// States 2 and 5 are the east and north velocities; the vertical one is left out.
double HorizontalSpeed(const TQkKalmanMatrices* k) {
  return std::sqrt(k->x[2][1] * k->x[2][1] + k->x[5][1] * k->x[5][1]);
}

// nu = z - H x over rows (hx holds H x).
void Residuals(TQkKalmanMatrices* k, int rows) {
  if (rows < 1) return;
  MMultD(k->hx, k->H, k->x, rows, kN, kN, 1);
  for (int i = 1; i <= rows; ++i) k->nu[i][1] = k->z[i][1] - k->hx[i][1];
}

// Covers the matrices needed to form residuals; the range innovations and the gain are checked
// where they are used.
bool Laid(const TQkKalmanMatrices* k) {
  return k != nullptr && k->H != nullptr && k->x != nullptr && k->z != nullptr &&
         k->hx != nullptr && k->nu != nullptr;
}

// Works in two stages: the first marks and logs every row beyond the limit while the numbering is
// intact, the second deletes as many rows as were marked. Deleting during the first stage would
// make the logged numbers and flags refer to shifted rows.
int ScreenVelocity(TQkKalmanMatrices* k, TQkKalmanCovariances* c, const TQkMeasTable* meas,
                   int count, s16* removedA, s16* removedB, s16 pass, double limit,
                   s16* flagsA) {
  int d = 0;
  for (int i = 1; i <= count; ++i) {
    const double nu = k->nu[i][1];
    if (!(std::fabs(nu) > limit)) continue;
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, "UpdateMatrixesByOutlyersThreshCheck",
                          "a1e9,%i,%i,%3.3f,%i", i, Svid(meas, i), nu, pass);
    flagsA[i] = 1;
    // In the first pass the row number still is the place in the index list. The -1 written here
    // is what ScreenRange later looks for when it drops the matching range-rate row.
    if (pass == 0) {
      k->screenIndex[i - 1] = -1;
    } else {
      for (int j = i; j <= kQkScreenIndexEntries; ++j) {
        if (k->screenIndex[j - 1] > 0) {
          k->screenIndex[j - 1] = -1;
          break;
        }
      }
    }
    ++d;
  }
  // Rv may hold more rows than are screened, so the deletion spans the larger of m and count,
  // keeping rows behind count aligned as well.
  const int rvSize = std::min(std::max<int>(c->m, count), kRvRows);
  // The search restarts at row 1 each time because the rows have moved up. Freed innovations are
  // zero and cannot match again.
  for (int rep = 0; rep < d; ++rep) {
    int i = 1;
    while (i <= count && !(std::fabs(k->nu[i][1]) > limit)) ++i;
    if (i > count) break;
    // H, the innovations, the measurements and Rv must lose the same row together, otherwise a
    // measurement would be paired with another one's geometry or noise.
    DeleteRow(k->H, i, count, kN);
    DeleteEntry(k->nu, i, count);
    DeleteEntry(k->z, i, count);
    if (pass == 1) DeleteEntry(k->nuSaved, i, count);
    DeleteRowCol(c->Rv, i, rvSize);
  }
  *removedA = static_cast<s16>(d);
  *removedB = 0;
  return EQkOk;
}

// H and Rr hold s range rows followed by s range-rate rows. Range outliers are de-weighted or
// removed first (g of them), then the range-rate rows already rejected by the velocity filter (e
// of them). The second step relies on g to find where the range-rate block now starts.
int ScreenRange(TQkKalmanMatrices* k, TQkKalmanCovariances* c, const TQkMeasTable* meas, int s,
                s16* removedA, s16* removedB, float rangeThreshold, s16* flagsB,
                s16 noDeweight, s16 dopplerInflation) {
  const double limit = rangeThreshold;
  int e = 0;
  for (int i = 1; i <= s; ++i) {
    if (k->screenIndex[i - 1] >= 0) continue;
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, "UpdateMatrixesByOutlyersThreshCheck",
                          "a1e8,%i,%i,%3.3f,%i", i, Svid(meas, i), k->nu[i][1],
                          k->screenIndex[i - 1]);
    ++e;
  }
  int f = 0;
  for (int i = 1; i <= s; ++i) {
    if (!(std::fabs(k->nuRangeCorr[i][1]) > limit)) continue;
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, "UpdateMatrixesByOutlyersThreshCheck",
                          "a1e6,%i,%i,%3.3f", i, Svid(meas, i), k->nuRangeCorr[i][1]);
    flagsB[i] = 1;
    ++f;
  }
  const int size = std::min(2 * s, kRrRows);
  int g = 0;
  // Each turn settles one flagged row, either by clearing its flag or by deleting it, so the
  // search moves on to the next one.
  for (int rep = 0; rep < f; ++rep) {
    int i = 1;
    while (i <= s && !(flagsB[i] == 1 && std::fabs(k->nuRangeCorr[i][1]) > limit)) ++i;
    if (i > s) break;
    if (noDeweight == 0) {
      const double nu = k->nuRangeCorr[i][1];
      // Never lowers an existing variance. An innovation of 100 m gives 20000 and the row stays
      // with little weight; one of 150 m gives 45000, which is not below the limit, and the row
      // goes.
      c->Rr[i][i] = std::fmax(c->Rr[i][i], 2.0 * nu * nu);
      if (c->Rr[i][i] < kDeweightLimit) {
        flagsB[i] = 0;  // kept with less weight
        continue;
      }
    }
    // Deletes over both blocks, so each removed range row also moves the range-rate rows up by
    // one.
    DeleteRow(k->H, i, size, kN);
    DeleteEntry(k->nuRangeCorr, i, s);
    DeleteEntry(k->nuRange, i, s);
    // The flags shift with the innovations, because the search above tests both at the same index.
    DeleteEntry(flagsB, i, s);
    DeleteRowCol(c->Rr, i, size);
    ++g;
  }
  for (int rep = 0; rep < e; ++rep) {
    int i = 1;
    while (i <= s && k->screenIndex[i - 1] >= 0) ++i;
    if (i > s) continue;
    // Range-rate row i after g range rows have gone: with s = 8, g = 1 and i = 3 it is row 10.
    const int row = s - g + i;
    DeleteRow(k->H, row, 2 * s - g, kN);
    DeleteEntry(k->nu, i, s);
    // The index list is 0-based in the record; shift entries i..s down one.
    for (int j = i; j < s; ++j) k->screenIndex[j - 1] = k->screenIndex[j];
    // Zero is not negative, so the freed entry cannot be picked again in the next turn.
    k->screenIndex[s - 1] = 0;
    DeleteRowCol(c->Rr, row, 2 * s - g);
  }
  if (dopplerInflation > 0) {
    const int N = 2 * s - g - e;
    const double factor = 100.0 * dopplerInflation;
    for (int i = s - g + 1; i <= N - 1; ++i)
      for (int j = s - g + 1; j <= N - 1; ++j) c->Rr[i][j] *= factor;
  }
  *removedA = static_cast<s16>(e);
  *removedB = static_cast<s16>(g);
  return EQkOk;
}
}  // namespace

double QkLevelLowVec(int count) {
  static constexpr double kLevel[12] = {1.89464570814, 1.62065659669, 1.42647488284,
                                        1.28056425894, 1.2, 1.2, 1.2, 1.2, 1.2, 1.2, 1.2, 1.2};
  // Counts up to 4 use the first entry; 7 gives about 1.28 and 8 or more give 1.2. Fewer
  // measurements thus allow larger residuals.
  const int i = count - 4;
  return kLevel[i < 0 ? 0 : (i > 11 ? 11 : i)];
}

int CheckDopplerJump(TQkTracking* t, TQkKalmanMatrices* k, double* threshold, s16 count,
                     s32 kalmanSnaps, double* multiplier) {
  if (t == nullptr || !Laid(k) || threshold == nullptr || multiplier == nullptr)
    return EQkGeneralError2;
  if (count > kRows) return Beyond(__func__, count, kRows);
  double base = 4.0;
  // During the first three snaps the limit is wider and the quality memory, bad score and
  // speed-change state start afresh, so nothing from an earlier run influences the new one.
  if (kalmanSnaps < 3) {
    base = 7.0;
    t->velocityQualityMemory = 0.3;
    t->startHeading = QkMathAtan2(k->x[5][1], k->x[2][1]);
    t->velocityBadScore = 0.0f;
    t->speedChange.decelCount = 0;
    t->speedChange.accelCount = 0;
    t->speedChange.decelerating = 0;
    t->speedChange.accelerating = 0;
    t->speedChange.previousSpeed = HorizontalSpeed(k);
  }
  double limit = base;
  double grade = 1.0;
  if (count > 0) {
    int small = 0, big = 0;
    for (int i = 1; i <= count; ++i) {
      const double a = std::fabs(k->nu[i][1]);
      if (a < 3.5) ++small;
      if (a > base) ++big;
    }
    // Nothing is adjusted while at least 60 percent of the innovations are below 3.5. Otherwise
    // the share beyond the base limit sets the grade, which CalcV_BQualParamas later compares with
    // 2.5.
    if (static_cast<double>(small) / count < 0.6) {
      const double ratio = static_cast<double>(big) / count;
      // The bounds lie just above 2/7 and 3/7, so two of seven still give grade 2.0 and three of
      // seven give 2.5. Five of ten exceed both, which doubles the limit and gives 3.0.
      if (ratio < 0.28572) {
        grade = 2.0;
      } else if (ratio <= 0.42857143) {
        grade = 2.5;
      } else {
        limit = 2.0 * base;
        grade = 3.0;
      }
    }
  }
  // The floor comes before the factor, so with both states set a limit of 4 becomes 7 and then
  // 10.5.
  if (t->flagWideMode != 0) limit = std::fmax(limit, 7.0);
  if (t->badVelocityState != 0) limit *= 1.5;
  *threshold = limit;
  *multiplier = grade;
  return EQkOk;
}

int UpdateMatrixesByOutlyersThreshCheck(TQkKalmanMatrices* k, TQkKalmanCovariances* c,
                                        const TQkMeasTable* meas, s16 count, s16* removedA,
                                        s16* removedB, s16 mode, s16 pass, float rangeThreshold,
                                        double dopplerThreshold, s16* flagsA, s16* flagsB,
                                        s16 noDeweight, s16 dopplerInflation) {
  if (!Laid(k) || c == nullptr || removedA == nullptr || removedB == nullptr)
    return EQkGeneralError2;
  if (count < 0 || count > kListRows) return Beyond(__func__, count, kListRows);
  // Mode 0 screens the velocity filter's rows and mode 2 the range filter's; another mode removes
  // nothing and reports zero counts.
  if (mode == 0) {
    if (flagsA == nullptr || c->Rv == nullptr) return EQkGeneralError2;
    return ScreenVelocity(k, c, meas, count, removedA, removedB, pass, dopplerThreshold, flagsA);
  }
  if (mode == 2) {
    if (flagsB == nullptr || c->Rr == nullptr || k->nuRange == nullptr ||
        k->nuRangeCorr == nullptr)
      return EQkGeneralError2;
    // Range mode keeps two rows per measurement in H, so the doubled count has to fit.
    if (2 * count > kRows) return Beyond(__func__, 2 * count, kRows);
    return ScreenRange(k, c, meas, count, removedA, removedB, rangeThreshold, flagsB, noDeweight,
                       dopplerInflation);
  }
  *removedA = 0;
  *removedB = 0;
  return EQkOk;
}

int UpdateThreshVectorsUtility(TQkDMatrix vector, s16* flags, s16 count, double threshold,
                               s16* flagged) {
  if (vector == nullptr || flags == nullptr || flagged == nullptr) return EQkOk;
  int n = 0;
  for (int i = 1; i <= count; ++i) {
    // The comparison is strict, and flags behind count keep their old values.
    flags[i] = std::fabs(vector[i][1]) > threshold ? 1 : 0;
    n += flags[i];
  }
  *flagged = static_cast<s16>(n);
  return EQkOk;
}

int FindMinIndxVectorsUtility(TQkDMatrix vector, const s16* flags, s16 count, s16* index,
                              double* minimum) {
  if (vector == nullptr || flags == nullptr || index == nullptr || minimum == nullptr)
    return EQkOk;
  // With no flagged entry the minimum comes back as 1e10 and the index is not written. Callers
  // must therefore preset the index to recognise that case.
  double best = 1e10;
  for (int i = 1; i <= count; ++i) {
    if (flags[i] != 1) continue;
    const double a = std::fabs(vector[i][1]);
    if (a < best) {
      best = a;
      *index = static_cast<s16>(i);
    }
  }
  *minimum = best;
  return EQkOk;
}

// Decides which velocity rows to reject after the state has been updated. It flags residuals above
// a limit built from speed, acceleration and mean residual, then releases the mildest ones again
// if too few measurements would remain. The flags stay in the record, and the threshold returned
// is meant to reproduce the decision.
int UpdateVelErrorsSecondRepeat(TQkKalmanMatrices* k, s16 used, s16 count, double speed,
                                double accel, double* buffer, s16* flagged, double* threshold,
                                s16 removedFirst, s16 wideMode) {
  if (!Laid(k) || buffer == nullptr || flagged == nullptr || threshold == nullptr)
    return EQkGeneralError2;
  if (used > kListRows) return Beyond(__func__, used, kListRows);
  const int u = used < 0 ? 0 : used;
  Residuals(k, u);
  double sum = 0.0;
  for (int i = 1; i <= u; ++i) {
    // From here on nu holds magnitudes; the signs are gone until the residuals are computed again.
    k->nu[i][1] = std::fabs(k->nu[i][1]);
    buffer[i - 1] = k->nu[i][1];
    sum += k->nu[i][1];
  }
  Gsl_heapsort(buffer, static_cast<u32>(u), sizeof(double), cmp_dbl);
  const double mean = u > 0 ? sum / u : 0.0;
  const double floor = QkLevelLowVec(count);
  double limit;
  if (speed >= 7.0)
    limit = 2.5;
  else if (accel > 0.4)
    limit = std::fmax(std::sqrt(speed), 1.0) + accel;
  else
    limit = std::fmax(std::sqrt(speed), 1.2);
  // Twice the mean residual, raised to the level for the count and capped by the motion limit. At
  // speed 4 with acceleration 0.5 the cap is 2.5; a mean of 0.4 with eight measurements gives
  // max(0.8, 1.2), so T is 1.2.
  const double T = std::fmin(limit, std::fmax(2.0 * mean, floor));
  double kept = T;
  // Wide mode raises just the threshold handed back; the flags are still set with T.
  if (wideMode != 0) kept = std::fmax(kept, 7.0);
  *threshold = kept;
  s16 c = 0;
  int rc = UpdateThreshVectorsUtility(k->nu, k->secondPassFlags, static_cast<s16>(u), T, &c);
  if (c > 0) {
    int M = c + removedFirst;
    int a = count - M;
    const float divisor = count < 2 ? 1.0f : static_cast<float>(count);
    // Releases one flag at a time while more than half are rejected and at most three remain. With
    // six measurements, two removed earlier and two flagged now, 4/6 is too many; after one
    // release 3/6 is not above one half and the loop ends.
    while (static_cast<float>(M) / divisor > 0.5f && c > 0 && a <= 3) {
      s16 index = 0;
      double smallest = 0.0;
      rc = FindMinIndxVectorsUtility(k->nu, k->secondPassFlags, static_cast<s16>(u), &index,
                                     &smallest);
      if (index == 0) break;
      k->secondPassFlags[index] = 0;
      // The second search finds the smallest residual still flagged. A threshold just below it
      // keeps that one rejected and lets the released one pass; with none left the threshold is
      // about 1e10 and rejects nothing.
      rc = FindMinIndxVectorsUtility(k->nu, k->secondPassFlags, static_cast<s16>(u), &index,
                                     &smallest);
      kept = smallest - 0.000001;
      --c;
      ++a;
      --M;
    }
  }
  if (wideMode != 0) kept = std::fmax(kept, 7.0);
  *threshold = kept;
  *flagged = c;
  return rc;
}

int CalcStdAfter(TQkKalmanMatrices* k, const TQkKalmanCovariances* c, s16 used, double* std,
                 s16* bigCount) {
  if (k == nullptr || k->nu == nullptr || c == nullptr || c->Rv == nullptr || std == nullptr ||
      bigCount == nullptr)
    return EQkGeneralError2;
  // Limited to the rows laid out in Rv, whatever count the caller passes.
  const int u = std::min<int>(used, kRvRows);
  double weighted = 0.0, weights = 0.0;
  int big = 0;
  for (int i = 1; i <= u; ++i) {
    double r = c->Rv[i][i];
    double w;
    // A zero or tiny variance is treated as 1e-9, which avoids a division by zero but gives that
    // row an overwhelming weight.
    if (r > 1e-9) {
      w = 1.0 / r;
    } else {
      w = 999999999.9999999;
      r = 1e-9;
    }
    const double nu = k->nu[i][1];
    // Builds a weighted mean square. Residuals 1 and 2 with variances 1 and 4 add 1 + 1 = 2 over
    // weights 1.25, so the result is the root of 1.6, about 1.26.
    weighted += nu * nu / r;
    weights += w;
    if (std::fabs(nu) > 2.1) ++big;
  }
  *std = weights > 0.0 ? std::sqrt(weighted / weights) : 0.0;
  *bigCount = static_cast<s16>(big);
  return EQkOk;
}

int CalcV_BQualParamas(TQkTracking* t, TQkKalmanMatrices* k, const TQkKalmanCovariances* c,
                       s16 count, s16 removedFirst, s16 removedSecond, double* quality,
                       double* std, s16* velocityGood, double* multiplier, double* zMean,
                       double* zStd, s32 medianRemoved, double speedAfter, s16 bigCount,
                       s32 runningSnaps) {
  if (t == nullptr || !Laid(k) || c == nullptr || quality == nullptr || std == nullptr ||
      velocityGood == nullptr || multiplier == nullptr || zMean == nullptr || zStd == nullptr)
    return EQkGeneralError2;
  if (count < 1) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1ee,%i", count);
    return EQkGeneralError2;
  }
  if (count > kRvRows) return Beyond(__func__, count, kRvRows);
  const int used = count - removedFirst - removedSecond;
  // Returns success without writing the quality, deviation or good flag, so the caller keeps the
  // values it passed in.
  if (used < 1) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1ed,%i,%i,%i", count,
                          removedFirst, removedSecond);
    return EQkOk;
  }
  Residuals(k, std::min<int>(k->rows, kRows));
  // A deviation of -1.0 asks for it to be computed here, after the residuals are fresh. The big
  // count is renewed too, but only in this function's own copy.
  if (*std == -1.0) CalcStdAfter(k, c, count, std, &bigCount);
  *velocityGood = 1;
  const float rej = static_cast<float>(removedFirst + removedSecond) / static_cast<float>(count);
  static constexpr double kUsedTerm[15] = {1.0, 1.0, 0.4, 0.25, 0.2, 0.15, 0.13, 0.12,
                                           0.11, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
  // The two branches meet at 0.25, where 0.3 x 0.25 is 0.075; smaller deviations do not improve
  // the quality further.
  const double base = *std > 0.25 ? 0.3 * *std : 0.075;
  // Half comes from this snap and half from the remembered value. A deviation of 0.5 with seven
  // rows used, none rejected and a memory of 0.3 gives 0.5 x (0.15 + 0.12) + 0.15 = 0.285.
  const double q = 0.5 * (base + kUsedTerm[std::min(used, 14)] + 0.3 * rej) +
                   0.5 * t->velocityQualityMemory;
  // Applied before the score is updated, so after a reset a single bad snap worth 2 reaches 4 and
  // already marks the velocity as bad.
  if (t->velocityResetFlag == 1) t->velocityBadScore = 2.0f;
  *quality = q;
  t->velocityQualityMemory = q;
  // The score falls by 1 for a good snap and rises by 0.5 to 2 for a poor one, so isolated trouble
  // fades. The velocity is refused only above 3.0, and only on a snap that raised the score.
  if (*multiplier < 2.5 && rej < 0.33f) {
    t->velocityBadScore = std::fmax(t->velocityBadScore - 1.0f, 0.0f);
  } else {
    if ((rej >= 0.5f && count >= 5) || *std > 2.0)
      t->velocityBadScore += 2.0f;
    else if (rej >= 0.4f)
      t->velocityBadScore += 1.0f;
    else
      t->velocityBadScore += 0.5f;
    if (t->velocityBadScore > 3.0f) *velocityGood = 0;
  }
  // Comes after the memory was stored, so the forced 3.0 affects this snap and is not carried into
  // the next one.
  if (medianRemoved == 1 && runningSnaps > 10) *quality = 3.0;
  if (speedAfter < 3.0 && removedSecond > 0 &&
      static_cast<double>(bigCount) / count > 0.285714)
    *velocityGood = 0;
  // Range rates that agree this closely are checked against the solution: a speed above 3, or a
  // clock drift more than 3 away from their mean, makes the velocity bad.
  if (*zStd < 0.3) {
    if (speedAfter > 3.0) {
      *velocityGood = 0;
    } else if (std::fabs(k->x[11][1] - *zMean) > 3.0) {
      *velocityGood = 0;  // the drift disagrees with range rates that agree among themselves
    }
  }
  return EQkOk;
}

int CheckRangeJump(float* threshold, s32 kalmanSnaps, TQkTracking* t) {
  if (threshold == nullptr || t == nullptr) return EQkGeneralError2;
  const TQkKalmanMatrices* k = &t->kalman;
  const int count = std::min<int>(t->measTable.satellitesUsable, kRows);
  // The first snaps use a wide limit while the filter settles. It narrows to 80 only with more
  // than six satellites and few large innovations: one of nine passes, two of nine (0.222) do not.
  if (kalmanSnaps < 11) {
    *threshold = 200.0f;
    if (count > 0 && k->nuRangeCorr != nullptr) {
      int b = 0;
      for (int i = 1; i <= count; ++i)
        if (std::fabs(k->nuRangeCorr[i][1]) > 80.0) ++b;
      if (count > 6 && static_cast<double>(b) / count <= 0.22) *threshold = 80.0f;
    }
    // DetectBigRangeErrorsSituation carries these from snap to snap, so they are held at zero
    // until start-up is over.
    t->bigRangeErrorHits = 0;
    t->bigRangeErrorCountdown = 0;
    t->rangeJumpRatioSum = 0.0f;
  } else {
    *threshold = count < 4 ? 120.0f : 60.0f;
  }
  if (t->flagWideMode != 0) *threshold = 200.0f;
  return EQkOk;
}

int DetectBigRangeErrorsSituation(TQkTracking* t, TQkKalmanMatrices* k, TQkKalmanCovariances* c,
                                  const TQkMeasTable* meas, double clockCorrection, s16 count,
                                  float* threshold, s16* noDeweight, s16* rangesConsistent) {
  if (t == nullptr || k == nullptr || k->nuRangeCorr == nullptr || c == nullptr ||
      c->Pr == nullptr || c->Qr == nullptr || threshold == nullptr || noDeweight == nullptr ||
      rangesConsistent == nullptr)
    return EQkGeneralError2;
  if (count > kRows) return Beyond(__func__, count, kRows);
  // A copy is taken because the threshold is scaled further down, while the counts must refer to
  // the value passed in.
  const double T = *threshold;
  int big = 0, huge = 0;
  for (int i = 1; i <= count; ++i) {
    const double a = std::fabs(k->nuRangeCorr[i][1]);
    if (a > T) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1e4,%i,%i,%3.3f", i,
                            Svid(meas, i), k->nuRangeCorr[i][1]);
      ++big;
    }
    if (a > 2.0 * T) ++huge;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1e2,%i,%i", big, huge);
  *noDeweight = 0;
  const double bigShare = count > 0 ? static_cast<double>(big) / count : 0.0;
  const double hugeShare = count > 0 ? static_cast<double>(huge) / count : 0.0;
  // The shares again lean on sevenths: four of seven beyond T is not enough, five of seven is,
  // provided at least two of seven are beyond 2 T.
  const bool bigErrorSnap = std::fabs(clockCorrection) > 150.0 || hugeShare >= 0.5 ||
                            (bigShare > 0.57143 && hugeShare >= 0.28571);
  if (bigErrorSnap) {
    // A bad snap adds 2 hits and every snap takes 1 away, so bad snaps in a row count up by one.
    // Starting from zero, the fourth consecutive one finds 3 hits and opens the filter.
    if (t->bigRangeErrorHits > 2) {
      t->bigRangeErrorCountdown = 7;
      *noDeweight = 1;
      // Doubling the covariance makes the filter trust its prediction less, so it can follow the
      // ranges to a new position. The wider threshold below keeps those ranges from being screened
      // out.
      for (int i = 1; i <= kN; ++i)
        for (int j = 1; j <= kN; ++j) c->Pr[i][j] *= 2.0;
      *threshold *= 3.0f;
      c->Qr[12][12] = 2.0;
    } else {
      t->rangeJumpRatioSum = 0.0f;
    }
    t->bigRangeErrorHits = static_cast<s16>(t->bigRangeErrorHits + 2);
    if (t->standing < 1e-9) t->rangeJumpRatioSum += static_cast<float>(hugeShare);
    if (t->rangeJumpRatioSum > 2.0f) *rangesConsistent = 0;
    t->errorEstimate = 1000.0f;
  }
  if (t->bigRangeErrorCountdown > 0) --t->bigRangeErrorCountdown;
  if (t->bigRangeErrorHits > 0) --t->bigRangeErrorHits;
  if (t->bigRangeErrorCountdown != 0) {
    // The snap that opened the filter already has its threshold tripled; just the later snaps of
    // the countdown get the factor 2.
    if (*noDeweight == 0) *threshold *= 2.0f;
    t->errorEstimate = 1000.0f;
  }
  return EQkOk;
}

int LimitCorrectInnovationRV(TQkKalmanMatrices* k, s16 count, s16 skip) {
  if (skip != 0 || k == nullptr || k->K == nullptr || k->nuRange == nullptr) return EQkOk;
  const int n = std::min<int>(count, kRows);
  for (int j = 1; j <= n; ++j) {
    const double east = std::fabs(k->K[1][j] * k->nuRange[j][1]);
    const double north = std::fabs(k->K[4][j] * k->nuRange[j][1]);
    const double correction = std::fmax(east, north);
    // Scales the innovation so that this row alone moves the position by at most 5 m east or
    // north. A correction of 20 m from an innovation of 40 m divides it by 4, leaving 10 m and a
    // correction of 5 m.
    if (correction > 5.0) k->nuRange[j][1] /= correction / 5.0;
  }
  return EQkOk;
}

int UpdateCphDueQualityBySNR(TQkMeasTable* meas, const TQkKalmanCovariances* c) {
  if (meas == nullptr || c == nullptr || c->aux == nullptr) return EQkOk;
  const int n = std::min<int>(meas->satellitesUsable, kQkContributionEntries);
  for (int k = 1; k <= n; ++k) {
    TQkSatMeasurement& m = meas->measurements[k - 1];
    // Changes the table in place, so a second call in the same snap would subtract the correction
    // twice. SetR_RV_DCOR_E4 zeroes these entries; one not filled since then changes nothing.
    if (m.status == 0) m.codePhase = static_cast<float>(m.codePhase - c->aux[k][1]);
  }
  return EQkOk;
}
