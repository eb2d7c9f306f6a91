/*
 * Solves a position and clock bias from one snapshot of satellite ranges by repeated weighted
 * least squares, drops ranges that disagree, and estimates the error of the result. SolveFirstFix
 * drives the steps: a layout of the matrices, then passes that measure, fill the rows, solve and
 * move the position until the residual sigma settles. The blunder check against saved fixes and
 * the residual test then decide whether another pass is needed. The work area and the covariances
 * are shared by these steps, and the error estimate reads the rows and weights left there by the
 * solve, so it must run before they are laid out or filled again.
 */
#include "position/snapshot_fix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "records/nav_result.h"
#include "position/dop.h"
#include "position/error_ellipse.h"
#include "records/tracking.h"

namespace {

constexpr u32 kModule = kQkLogModuleData;
// Besides widening each sigma, this keeps the divisor of the residual ratio test above zero when
// the residuals agree exactly.
constexpr double kSigmaFloor = 0.001;    // m, added to every residual sigma
// Compared with the change of the residual sigma between passes, not with the length of the
// position step.
constexpr double kConverged = 0.3;       // m
constexpr double kAltitudeWindow = 500.0;  // m
constexpr double kResidualRatio = 3.0;
constexpr double kResidualLarge = 100.0;  // m
constexpr int kResidualRows = 4;
// The test is <= and runs before the count goes up, so the residual test can still fire at a count
// of 2 and bring it to 3.
constexpr int kMaxRejections = 2;
constexpr double kWeek = kQkSecondsPerWeek;  // s

// Buffer index of each matrix of the work area, in field order.
enum : int { kH = 1, kGain = 2, kScratch0 = 6, kScratch1 = 7, kMeasurement = 8, kDop = 14 };

double Range(const TQkEcef& a, const TQkEcef& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double Norm(const TQkEcef& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

// Seconds from a saved fix to the snap, within one week (the 10-bit week count wraps).
double AgeOf(const TQkSavedFix& fix, const TQkAgpsTime& snap) {
  double w = static_cast<double>(snap.week) - static_cast<double>(fix.week);
  // Snap week 0 against fix week 1023 gives -1023, which becomes 1. Differences from -1020 upwards
  // are taken as they are.
  if (w < -1020.0) w += 1024.0;
  double age = w * kWeek + (static_cast<double>(snap.seconds) - static_cast<double>(fix.seconds));
  // A fix stamped shortly after the snap comes out almost a week old: 10 s ahead gives 604790 s.
  // The age limit in QkNavBlunderDetect then refuses it.
  if (age < 0.0) age += kWeek;
  return age;
}

// Sample spread sqrt(sum (x - mean)^2 / divisor) of sorted[first..last].
double Spread(const double sorted[], int first, int last, double divisor) {
  // The range must hold at least one value. Both callers pass the number of values as the divisor,
  // so the result is the spread of the set itself.
  double mean = 0.0;
  for (int i = first; i <= last; ++i) mean += sorted[i];
  mean /= static_cast<double>(last - first + 1);
  double sum = 0.0;
  for (int i = first; i <= last; ++i) sum += (sorted[i] - mean) * (sorted[i] - mean);
  return std::sqrt(sum / divisor);
}

// Edge test of sorted[first..last]: the end value farther from its neighbour is the
// candidate; it is rejected when its gap exceeds (spread of the others + 100) x 30 / size.
// Returns the candidate's sorted index, or -1.
int EdgeCandidate(const double sorted[], int first, int last) {
  // Needs two or more values, because each end is compared with its neighbour; QkNavGetBlunderMask
  // calls it with at least three. For 0, 10, 20, 2000 the gaps are 10 and 1980, the others spread
  // by 8.2, and the limit is 108.2 x 30 / 4 = 811, so the last value is the candidate.
  const int size = last - first + 1;
  const double gapLow = std::fabs(sorted[first] - sorted[first + 1]);
  const double gapHigh = std::fabs(sorted[last] - sorted[last - 1]);
  // Equal gaps choose the high end.
  const bool low = gapLow > gapHigh;
  const double sigma = low ? Spread(sorted, first + 1, last, size - 1)
                           : Spread(sorted, first, last - 1, size - 1);
  const double gap = low ? gapLow : gapHigh;
  if (gap > (sigma + 100.0) * 30.0 / static_cast<double>(size)) return low ? first : last;
  return -1;
}

struct PassStats {
  double largest;  // |residual|
  int largestRow;  // 1-based
  double sigma;
};

// Largest |prefit residual| of rows 1..k (first on a tie) and the residual sigma.
PassStats Statistics(TQkDMatrix y, int k) {
  // With no rows the caller gets the floor as sigma and row 1 as the largest.
  PassStats s{0.0, 1, kSigmaFloor};
  if (k <= 0) return s;
  double sum = 0.0;
  for (int j = 1; j <= k; ++j) {
    sum += y[j][1];
    if (std::fabs(y[j][1]) > s.largest) {
      s.largest = std::fabs(y[j][1]);
      s.largestRow = j;
    }
  }
  const double mean = k > 1 ? sum / k : sum;
  double sq = 0.0;
  for (int j = 1; j <= k; ++j) sq += (y[j][1] - mean) * (y[j][1] - mean);
  // The divisor is k - 1 from three rows on and 1 below that. Residuals 1, -2, 4 have mean 1 and
  // squares 0 + 9 + 9, so sigma is sqrt(18 / 2) + 0.001 = 3.001.
  const double q = k >= 3 ? k - 1 : 1;
  s.sigma = std::sqrt(sq / q) + kSigmaFloor;
  return s;
}

// Sigma of rows 1..k without the largest row: the root of the sum of squares (each square
// rounded to single precision), divided by cnt - 1 for more than two rows.
double SecondSigma(TQkDMatrix y, int k, int skipRow, int* cnt) {
  if (k <= 0) {
    *cnt = 0;
    return kSigmaFloor;
  }
  int n = 0;
  double sum = 0.0;
  for (int j = 1; j <= k; ++j) {
    if (j == skipRow) continue;
    sum += y[j][1];
    ++n;
  }
  const double mean = n > 1 ? sum / n : sum;
  double s = 0.0;
  for (int j = 1; j <= k; ++j) {
    if (j == skipRow) continue;
    s += static_cast<float>((y[j][1] - mean) * (y[j][1] - mean));
  }
  double sigma = std::sqrt(s);
  // The division comes after the root. Four rows deviating by 10 m each give sqrt(400) / 3 = 6.7,
  // less than a standard deviation of the same rows, and kResidualRatio is measured against this
  // smaller figure.
  if (n > 2) sigma /= static_cast<double>(n - 1);
  *cnt = n;
  return static_cast<float>(sigma + kSigmaFloor);
}

// The altitude-aiding point under the pass position (first: the call that starts the fix).
void AltitudePoint(TQkTracking* tr, s16 first, TQkFixPass* pass) {
  // GetFFExtAltitude takes the flag as a signed word by pointer and may change it, so it goes
  // through a local copy and back into the pass.
  s16 use = static_cast<s16>(pass->useAltitude);
  GetFFExtAltitude(tr, &pass->position, &pass->geodetic, &pass->altitudePoint, pass->mode,
                   &pass->radius, static_cast<s16>(pass->n), first, &use);
  pass->useAltitude = static_cast<u16>(use);
}

}  // namespace

// Returned by reference because QkSnapshotLayout replaces the matrix handle itself, not just its
// elements.
TQkDMatrix& QkSnapshotWeights(TQkKalmanCovariances* covariances) { return covariances->Rv; }

int QkSnapshotLayout(TQkLsqWork* work, TQkKalmanCovariances* covariances, int size,
                     int columns) {
  // The matrices are views on fixed storage, so a new layout takes over the buffers of the
  // previous one. Only the measurement and the weights are cleared here; H must be filled row by
  // row before a solve.
  work->minMatrixSize = static_cast<s16>(size);
  work->H = dmatrix2(size, columns, work->storage[kH]);
  work->gain = dmatrix2(size, size, work->storage[kGain]);
  work->scratch0 = dmatrix2(size, size, work->storage[kScratch0]);
  work->scratch1 = dmatrix2(size, size, work->storage[kScratch1]);
  work->measurement = dmatrix2(size, 2, work->storage[kMeasurement]);
  MzeroD(work->measurement, size, 2);
  // R in the filter's shape for its measurement count, or the fix's size when that is larger:
  // SetR_FF weighs m list entries and the velocity regression reads as many back.
  const int m4 = std::max<int>(covariances->m, 4);
  // With size 6 and m = 8 the weights get 9 rows if the maximum allows it. With m = 0 the count is
  // raised to 4, which asks for 5, and the size of 6 wins.
  const int weightSize = std::max(size, std::min(m4 + 1, kQkCovarianceRvMaxSize));
  TQkDMatrix& r = QkSnapshotWeights(covariances);
  r = dmatrix2(weightSize, weightSize, covariances->storage + kQkCovarianceRvOffset);
  MzeroD(r, weightSize, weightSize);
  return weightSize;
}

void QkFixPassBegin(const TQkFixContext* context, TQkLsqWork* work,
                    TQkKalmanCovariances* covariances, int n, int columns, s16 flag,
                    const TQkEcef* position, TQkFixPass* pass) {
  TQkTracking* tr = context->tracking;
  pass->n = n;
  // Two rows beyond the satellites, capped at what the work area can hold.
  pass->size = std::min(n + 2, kQkLsqMatrixRows);
  pass->weightSize = QkSnapshotLayout(work, covariances, pass->size, columns);
  pass->rows = static_cast<u16>(n);
  pass->useAltitude = 0;
  pass->few = tr->navigationFlags & 1;
  pass->mode = tr->altitudeModeWord;
  // Receives rows, useAltitude and few by pointer and can change them, so their starting values
  // are set above and the design matrix for the DOP is sized from rows only afterwards.
  FirstFixAltSatDecision(static_cast<s16>(n), static_cast<s16>(pass->mode), flag, &pass->rows,
                         &pass->useAltitude, &pass->few);
  // AltitudePoint looks under pass->position, so the start position must be copied before the
  // call.
  pass->position = *position;
  AltitudePoint(tr, 1, pass);
  work->dopDesign = dmatrix2(pass->rows + 1, pass->size, work->storage[kDop]);
}

void QkFixPassMeasure(const TQkFixContext* context, TQkLsqWork* work,
                      TQkKalmanCovariances* covariances, const s16 exclusion[],
                      TQkFixPass* pass) {
  TQkTracking* tr = context->tracking;
  // Set again on each pass, because QkNavLsqErrEst lowers the count in the work area when rows are
  // removed.
  work->rowCount = static_cast<s16>(pass->rows);
  UpdateCBnPseudoRangeECEF(tr->satPositionEcef, &pass->position, tr->prepared.entries,
                           pass->predicted, pass->pseudo, tr->satClockCorrection,
                           static_cast<s16>(pass->n), exclusion, &pass->bias);
  // The altitude row moves up when a satellite is dropped. Without this clearing its weight from
  // the pass before would stay behind in the old row.
  MzeroD(QkSnapshotWeights(covariances), pass->weightSize, pass->weightSize);
  SetR_FF(covariances, &tr->prepared, exclusion);
}

void QkFixPassAltitudeRow(TQkLsqWork* work, TQkKalmanCovariances* covariances, int row,
                          int columns, const TQkFixPass* pass) {
  // The row treats the Earth's centre like a satellite at a known distance: a unit vector towards
  // the altitude point and no clock part. It must follow QkFixPassMeasure, which clears the
  // weights, and the radius must not be zero.
  work->H[row][1] = pass->altitudePoint.x / pass->radius;
  work->H[row][2] = pass->altitudePoint.y / pass->radius;
  work->H[row][3] = pass->altitudePoint.z / pass->radius;
  for (int c = 4; c <= columns; ++c) work->H[row][c] = 0.0;
  // Positive when the position lies too low: a radius of 6371100 m against a position at 6371000 m
  // asks for 100 m outwards.
  work->measurement[row][1] = pass->radius - Norm(pass->position);
  QkSnapshotWeights(covariances)[row][row] = kQkAltitudeRowWeight;
}

void QkFixPassFollowAltitude(const TQkFixContext* context, double sigmaChange, TQkFixPass* pass) {
  // SolveFirstFix starts from a previous sigma of 0, so its first change is the sigma itself: 40 m
  // refreshes the altitude point, 800 m keeps the old one.
  if (sigmaChange > 0.001 && sigmaChange < kAltitudeWindow)
    AltitudePoint(context->tracking, 0, pass);
}

int SolveFirstFix(const TQkFixContext* context, TQkLsqWork* work,
                  TQkKalmanCovariances* covariances, TQkEcef* position, double* clockBias,
                  double* errorEstimate, s16 reportSigma) {
  TQkTracking* tr = context->tracking;
  const int n = std::min<int>(tr->prepared.satelliteCount, kQkFixSatellites);
  // Three satellites are logged but still solved with help from the altitude; fewer return at once
  // and leave the outputs untouched.
  if (n <= 3) qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1eH,%i", n);
  if (n < 3) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1eG,%i", n);
    return EQkGeneralError2;
  }
  // The altitude mode decides whether the Earth row is added; any other word would leave a
  // three-satellite fix with more unknowns than equations.
  const s32 mode = tr->altitudeModeWord;
  if (mode != 1 && mode != 2 && mode != 4) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1eM,%i", static_cast<int>(mode));
    return EQkBadConfiguration;
  }
  TQkFixPass fp{};
  QkFixPassBegin(context, work, covariances, n, 4, reportSigma, position, &fp);
  TQkEcef& pos = fp.position;
  const u16 rows = fp.rows;

  // One flag per list entry: SetR_FF reads as many as it weighs; the fix uses the first n.
  s16 exclusion[kQkPreparedEntries] = {};
  int rowSatellite[kQkLsqMatrixRows + 1] = {};
  double clock = 0.0;
  double sigma = kSigmaFloor;
  double sigmaPrev = 0.0;
  int rejections = 0;
  bool screened = false;
  bool converged = false;
  int result = 0;

  for (int pass = 0; pass < kQkFixPasses; ++pass) {
    QkFixPassMeasure(context, work, covariances, exclusion, &fp);

    int excluded = 0;
    int j = 0;
    // Rows are packed: i walks the satellite list and j counts those still in use, which is also
    // how pseudo and predicted are indexed. With entry 1 of five excluded, rows 1 to 4 come from
    // entries 0, 2, 3 and 4, and rowSatellite keeps the way back.
    for (int i = 0; i < n; ++i) {
      if (exclusion[i] == 1) {
        ++excluded;
        continue;
      }
      const TQkEcef& sat = tr->satPositionEcef[i];
      const double rho = fp.pseudo[j];
      ++j;
      work->H[j][1] = (pos.x - sat.x) / rho;
      work->H[j][2] = (pos.y - sat.y) / rho;
      work->H[j][3] = (pos.z - sat.z) / rho;
      // The ranges are in metres, so the fourth unknown is the clock bias in metres too.
      work->H[j][4] = 1.0;
      work->measurement[j][1] = rho - fp.predicted[j - 1];
      rowSatellite[j] = i;
    }
    // The altitude row follows directly on the satellites in use: six satellites with one excluded
    // put it in row 6.
    const int altitudeRow = n - excluded + 1;
    QkFixPassAltitudeRow(work, covariances, altitudeRow, 4, &fp);

    result = CalcFirstFixLMS(work, covariances, static_cast<s16>(excluded), 4);
    if (result < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1eF,%i", pass);
      // A failed solve leaves position and exclusions as they are and uses up one pass. Its error
      // code is returned only if no later pass replaces it.
      continue;
    }
    pos.x += work->HtRH[1][1];
    pos.y += work->HtRH[2][1];
    pos.z += work->HtRH[3][1];
    // The position adds up its steps, while the clock term is replaced on each pass; fp.bias is
    // added to the last one at the end.
    clock = work->HtRH[4][1];

    const int k = rows - rejections;
    const PassStats stats = Statistics(work->measurement, k);
    sigma = stats.sigma;
    const double change = std::fabs(sigma - sigmaPrev);
    QkFixPassFollowAltitude(context, change, &fp);
    // While the sigma still moves, the residuals reflect the position error more than single bad
    // ranges, so the rejection tests wait until it settles.
    if (change >= kConverged) {
      sigmaPrev = sigma;
      continue;
    }

    u32 mask = 0;
    // Compared with the saved fixes once per call. Bits of the mask count the satellites in use,
    // not list entries: with entry 1 already excluded, bit 2 means entry 3.
    if (!screened) {
      QkNavBlunderDetect(context, fp.pseudo, exclusion, &mask);
      int bit = 0;
      for (int i = 0; i < n; ++i) {
        if (exclusion[i] == 1) continue;
        if ((mask >> bit) & 1u) {
          exclusion[i] = 1;
          ++rejections;
        }
        ++bit;
      }
      screened = true;
    }

    int cnt = 0;
    const double sigma2 = SecondSigma(work->measurement, k, stats.largestRow, &cnt);
    // All limits must hold together. A largest residual of 240 m against a sigma of 30 m has ratio
    // 8 and is dropped if four other rows remain, while one of 90 m stays whatever its ratio.
    const bool fires = stats.largest / sigma2 > kResidualRatio && rejections <= kMaxRejections &&
                       stats.largest > kResidualLarge && cnt >= kResidualRows && fp.few == 0;
    // The altitude row names no satellite: a largest residual there excludes nothing.
    if (fires && stats.largestRow < altitudeRow) {
      exclusion[rowSatellite[stats.largestRow]] = 1;
      ++rejections;
      sigmaPrev = sigma;
      continue;
    }
    // A mask that is not zero has just excluded satellites, so the present solution still contains
    // them and another pass must run before the fix is accepted.
    if (mask == 0) {
      // A fix whose 95 % horizontal radius (twice the 1-sigma estimate) passes the good-fix
      // radius is marked lower quality: few weak satellites give fixes 100 m off whose 1-sigma
      // estimate is honest and still below 100 m. A good fix leaves the status to its caller.
      if (QkNavLsqErrEst(work, covariances, 4, 0, tr) == 0 && tr->navResult != nullptr &&
          2.0 * static_cast<double>(tr->navResult->horizontalError) > kQkFixGoodRadius)
        tr->navResult->status = kQkNavStatusLowerQuality;
      converged = true;
      break;
    }
    sigmaPrev = sigma;
  }
  // A solver error from the last pass is kept as it is. The position, bias and estimate below are
  // written in this case too, so the caller must check the return value before using them.
  if (!converged && result >= 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1eA,%i,%f", kQkFixPasses, sigma);
    result = EQkNotConverged;
  }

  double estimate = sigma;
  // Four rows for four unknowns can be fitted exactly, so a small sigma proves little: 0.5 m is
  // raised to 15 m. With fewer rows a fixed 20 m stands in.
  if (rows == 4) estimate = std::max(sigma, 15.0);
  if (rows < 4) estimate = 20.0;
  // With reportSigma 0 the caller gets kQkFixReported in place of a good or poorly supported
  // estimate; larger estimates pass unchanged.
  if (reportSigma == 0 && (rows < 4 || estimate < kQkFixAcceptable)) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1eD,%f,%f,%f", estimate,
                          kQkFixAcceptable, kQkFixReported);
    estimate = kQkFixReported;
  }
  *position = pos;
  *clockBias = clock + fp.bias;
  *errorEstimate = estimate;
  return result;
}

void QkNavBlunderDetect(const TQkFixContext* context, const double pseudoRanges[],
                        const s16 exclusion[], u32* mask) {
  TQkTracking* tr = context->tracking;
  TQkNavQcParam* qc = context->qc;
  // The early returns leave *mask unwritten, so the caller must set it to 0 beforehand.
  if (qc == nullptr || mask == nullptr) return;
  TQkSavedFix& good = qc->lastGoodFix;
  TQkSavedFix& last = qc->lastFix;
  if (last.valid == 0 || good.valid == 0 || good.seconds == 0) return;
  double age = AgeOf(good, tr->snapTime);
  if (age < 1.0 || age > 3599.0) return;
  // How far the user may have moved since the good fix: 50 m for each second plus 1000 m, so 60 s
  // allow 4000 m.
  double u = 50.0 * age + 1000.0;
  const TQkLla goodLla{good.latitude, good.longitude, good.height};
  const TQkLla lastLla{last.latitude, last.longitude, last.height};
  double d = 0.0;
  FmCalcDistanceMeters(&goodLla, &lastLla, &d);
  TQkEcef reference{good.x, good.y, good.z};
  // The newer fix serves as reference only if it lies within that reach of the good one. A good
  // fix 100 s old allows 6000 m, so a last fix 2000 m away is accepted and u is then taken from
  // its own age.
  if (u > d) {
    age = AgeOf(last, tr->snapTime);
    u = 50.0 * age + 1000.0;
    reference = TQkEcef{last.x, last.y, last.z};
  }
  u = std::max(u, 2500.0);
  const double b = last.clockBias;

  const int n = std::min<int>(tr->prepared.satelliteCount, kQkFixSatellites);
  double deltas[kQkFixSatellites] = {};
  int k = 0;
  int strong = 0;
  float bestSnr = 0.0f;
  bool haveReference = false;
  double referenceDelta = 0.0;
  for (int i = 0; i < n; ++i) {
    if (exclusion[i] == 1) continue;
    const float snr = tr->prepared.entries[i].snr;
    if (snr >= 35.0f) ++strong;
    // What remains of the range after geometry and clocks. An error common to the satellites
    // shifts the deltas alike and does not matter, since the mask is built from their gaps and
    // spread.
    const double delta = pseudoRanges[k] - Range(reference, tr->satPositionEcef[i]) - b +
                         kQkLight * tr->satClockCorrection[i];
    // The strongest satellite above 30 gives the reference for the spread below; if there is none,
    // the mean does. The mask itself does not use it.
    if (snr > bestSnr && snr > 30.0f) {
      bestSnr = snr;
      referenceDelta = delta;
      haveReference = true;
    }
    deltas[k++] = delta;
  }
  if (k <= 2) return;
  if (!haveReference) {
    referenceDelta = 0.0;
    for (int i = 0; i < k; ++i) referenceDelta += deltas[i];
    referenceDelta /= k;
  }
  double sq = 0.0;
  for (int i = 0; i < k; ++i) sq += (deltas[i] - referenceDelta) * (deltas[i] - referenceDelta);
  const double spread = std::sqrt(sq / k);
  for (int i = 0; i < k; ++i)
    qkxlog_with_arguments(QKLOG_DEBUG2, kModule, __func__, "a1eC,%i,%f", i, deltas[i]);
  u32 m = QkNavGetBlunderMask(static_cast<u32>(k), deltas, 2.0 * u, u);
  const int bits = std::popcount(m & ((1u << k) - 1u));
  // When strong satellites are in the majority, most are flagged and the spread reaches 100 km,
  // the saved fixes are doubted instead of the satellites. Both are marked invalid in the shared
  // parameters, so later calls return early until they are valid again. With five satellites this
  // takes three strong and three flagged.
  if (spread >= 100000.0 && strong > k / 2 && bits > k / 2 && k != 3) {
    good.valid = 0;
    last.valid = 0;
    m = 0;
  }
  qkxlog_with_arguments(QKLOG_DEBUG2, kModule, __func__, "a1eB,%x,%f", m, spread);
  *mask = m;
}

u32 QkNavGetBlunderMask(u32 count, const double values[], double gapThreshold,
                        double spreadThreshold) {
  const int n = static_cast<int>(std::min<u32>(count, kQkFixSatellites));
  if (n < 3 || values == nullptr) return 0;
  double sorted[kQkFixSatellites];
  int origin[kQkFixSatellites];
  bool taken[kQkFixSatellites] = {};
  // Sorts by repeated selection and notes where each value came from, because the mask bits refer
  // to the input order. Equal values keep that order.
  for (int p = 0; p < n; ++p) {
    int best = -1;
    for (int i = 0; i < n; ++i)
      if (!taken[i] && (best < 0 || values[i] < values[best])) best = i;
    taken[best] = true;
    sorted[p] = values[best];
    origin[p] = best;
  }

  int groupFirst[kQkFixSatellites];
  int groupLast[kQkFixSatellites];
  int groups = 0;
  int gaps = 0;
  int start = 0;
  for (int k = 0; k + 1 < n; ++k) {
    // Cuts the sorted values wherever neighbours lie too far apart. Inputs 10, 20, 9000, 30 with a
    // threshold of 5000 give the groups 10, 20, 30 and 9000.
    if (std::fabs(sorted[k + 1] - sorted[k]) > gapThreshold) {
      ++gaps;
      groupFirst[groups] = start;
      groupLast[groups++] = k;
      start = k + 1;
    }
  }
  // The loop closes a group only at a gap, so the last one is closed here and groups is gaps + 1.
  groupFirst[groups] = start;
  groupLast[groups++] = n - 1;

  int best = -1;
  // Starting at size 2 with an infinite spread lets a pair win through the equal-size branch,
  // while a single value is kept out by its spread above the threshold.
  int bestSize = 2;
  double bestSpread = HUGE_VAL;
  for (int g = 0; g < groups; ++g) {
    const int size = groupLast[g] - groupFirst[g] + 1;
    const double spread = size == 1 ? spreadThreshold + 1.0
                                    : Spread(sorted, groupFirst[g], groupLast[g], size);
    if (spread >= spreadThreshold) continue;
    if (size > bestSize || (size == bestSize && spread < bestSpread)) {
      best = g;
      bestSize = size;
      bestSpread = spread;
    }
  }
  const u32 all = (1u << n) - 1u;
  u32 mask = 0;
  if (best >= 0) {
    // Everything outside the best group is flagged: in the example the group 10, 20, 30 leaves
    // only input 2, a mask of 4. Without a group that is tight enough the mask stays 0.
    mask = all;
    for (int p = groupFirst[best]; p <= groupLast[best]; ++p) mask &= ~(1u << origin[p]);
  }
  qkxlog_with_arguments(QKLOG_DEBUG2, kModule, __func__, "a1eA,%i,%i,%x", n, gaps, mask);

  // With no gap at all the values can still have one end that stands off, so the edge test has the
  // last word.
  if (groups == 1) {
    const int c = EdgeCandidate(sorted, 0, n - 1);
    if (c >= 0) mask = 1u << origin[c];
  } else if (gaps < n - 1) {
    // Reached when there are gaps but some values still share a group. The first of the largest
    // groups is taken, and it needs three values for an end to be judged against the others.
    int largest = 0;
    for (int g = 1; g < groups; ++g)
      if (groupLast[g] - groupFirst[g] > groupLast[largest] - groupFirst[largest]) largest = g;
    if (groupLast[largest] - groupFirst[largest] + 1 >= 3) {
      const int c = EdgeCandidate(sorted, groupFirst[largest], groupLast[largest]);
      if (c >= 0) mask = 1u << origin[c];
    }
  }
  return mask;
}

int QkNavFixErrors(TQkLsqWork* work, TQkKalmanCovariances* covariances, int parameters,
                   const TQkEcef* position, double sigmaFloor, TQkFixErrors* out) {
  const int rows = work->rowCount;
  const int u = parameters;
  if (rows < 1 || u < 3 || u > 5 || out == nullptr) return EQkGeneralError2;
  // Reads H, the weights and rowCount as the solve left them. A refusal leaves *out unwritten.
  TQkDMatrix R = QkSnapshotWeights(covariances);
  if (R == nullptr) return EQkGeneralError2;
  // These views lie on the same buffers as work->scratch0 and work->scratch1 and overwrite what is
  // there.
  TQkDMatrix q = dmatrix2(u, u, work->storage[kScratch0]);
  TQkDMatrix rhs = dmatrix2(u, 1, work->storage[kScratch1]);
  // Q = (H' R H)^-1 over the rows in use.
  for (int a = 1; a <= u; ++a) {
    rhs[a][1] = 0.0;
    for (int b = 1; b <= u; ++b) {
      double sum = 0.0;
      for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= rows; ++j) sum += work->H[i][a] * R[i][j] * work->H[j][b];
      q[a][b] = sum;
    }
  }
  // Inverts q in place; the zero right-hand side is there because the routine wants one.
  const int g = gaussjD(q, u, rhs, 1);
  if (g < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1eI");
    return g;
  }
  // A covariance cannot have a negative variance, so a negative diagonal means the inversion gave
  // nothing usable.
  if (q[1][1] < 0.0 || q[2][2] < 0.0 || q[3][3] < 0.0) return EQkGeneralError2;
  // The weights say what the ranges should scatter by; the post-fit residuals say what they
  // did: the variance factor r' R r / (rows - u) scales Q when it is above 1. The caller's
  // sigma floor (m) stands in for the residuals where they have little to say (a range
  // scatter below which no fix is trusted), against the weights' mean variance.
  double factor = 1.0;
  // Residuals count only if there is one for each row and more rows than unknowns. Eight rows,
  // four unknowns and a weighted sum of 12 give a factor of 3, which widens the errors by sqrt(3).
  if (rows > u && static_cast<int>(work->residualCount) == rows) {
    double weighted = 0.0;
    for (int i = 1; i <= rows; ++i) weighted += R[i][i] * work->residuals[i] * work->residuals[i];
    factor = std::max(factor, weighted / (rows - u));
  }
  double meanWeight = 0.0;
  for (int i = 1; i <= rows; ++i) meanWeight += R[i][i];
  meanWeight /= rows;
  // A floor of 20 m with a mean weight of 0.01 per square metre gives 400 x 0.01 = 4.
  if (sigmaFloor > 0.0) factor = std::max(factor, sigmaFloor * sigmaFloor * meanWeight);
  // The first three parameters are ECEF x, y, z: rotate their covariance into east, north,
  // up at the position (no rotation without one).
  double c[3][3];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) c[a][b] = factor * q[a + 1][b + 1];
  double e[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const double r = position != nullptr ? std::sqrt(position->x * position->x + position->y * position->y +
                                                   position->z * position->z)
                                       : 0.0;
  // A position that is absent or still near the Earth's centre has no usable local axes. The
  // identity stays in place and the results then lie along the ECEF axes.
  if (r > 1.0e6) {
    TQkLla lla{};
    Ecef2LlaC(position, &lla);
    const double sl = std::sin(lla.latitude), cl = std::cos(lla.latitude);
    const double so = std::sin(lla.longitude), co = std::cos(lla.longitude);
    const double rows3[3][3] = {{-so, co, 0.0}, {-sl * co, -sl * so, cl}, {cl * co, cl * so, sl}};
    std::memcpy(e, rows3, sizeof e);
  }
  double local[3][3];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      double sum = 0.0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) sum += e[a][i] * c[i][j] * e[b][j];
      local[a][b] = sum;
    }
  out->east2 = local[0][0];
  out->north2 = local[1][1];
  out->eastNorth = local[0][1];
  // Rounding can push a tiny variance below zero, and the clamp keeps the root a number.
  out->horizontal = std::sqrt(std::max(0.0, local[0][0] + local[1][1]));
  out->vertical = std::sqrt(std::max(0.0, local[2][2]));
  out->factor = factor;
  out->meanWeight = meanWeight;
  return 0;
}

void QkNavFixErrorsFloor(TQkFixErrors* errors, double sigmaFloor) {
  // The negated test also turns away a factor of zero, as in a cleared record, and one that is no
  // number; either would spoil the division below.
  if (errors == nullptr || !(errors->factor > 0.0)) return;
  const double factor = std::max(errors->factor, sigmaFloor * sigmaFloor * errors->meanWeight);
  // The variances are proportional to the factor, so a floor can be applied later without a new
  // inversion. From factor 1 to 4 the variances grow fourfold and the two errors double. The
  // larger factor is kept, so errors do not shrink.
  const double scale = factor / errors->factor;
  errors->east2 *= scale;
  errors->north2 *= scale;
  errors->eastNorth *= scale;
  errors->horizontal *= std::sqrt(scale);
  errors->vertical *= std::sqrt(scale);
  errors->factor = factor;
}

void QkNavWriteFixErrors(const TQkFixErrors& errors, TQkNavResult* nav) {
  if (nav == nullptr) return;
  nav->horizontalError = static_cast<float>(errors.horizontal);
  nav->verticalError = static_cast<float>(errors.vertical);
  // Read back from the stored single-precision fields, so the 3D error agrees with the two values
  // beside it.
  const double h = nav->horizontalError;
  const double v = nav->verticalError;
  nav->error3d = static_cast<float>(std::sqrt(h * h + v * v));
  QkNavCalErrEllipse(errors.north2, errors.east2, errors.eastNorth, &nav->ellipseSemiMajor, nullptr);
}

int QkNavLsqErrEst(TQkLsqWork* work, TQkKalmanCovariances* covariances, s16 parameters,
                   s16 removed, TQkTracking* tracking) {
  // Lowers the count in the shared work area for good: a second call with the same removed would
  // take the rows off twice, unless QkFixPassMeasure has set it anew.
  work->rowCount = static_cast<s16>(work->rowCount - removed);
  TQkFixErrors errors{};
  const int rc = QkNavFixErrors(work, covariances, parameters,
                                tracking != nullptr ? &tracking->userEcef : nullptr, 0.0, &errors);
  // On failure the navigation result keeps its earlier error values.
  if (rc < 0) return rc;
  if (tracking != nullptr) QkNavWriteFixErrors(errors, tracking->navResult);
  return 0;
}
