// Standing detection, static-navigation settings, error updates and state validity.
#include "tracknav/standing.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/heap_sort.h"
#include "dsp/matrix.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "tracknav/kalman_model.h"

namespace {
// Decides whether the receiver is standing, and computes the innovations, clock correction and
// plausibility checks around the Kalman steps. The standing memory lives in the tracking record
// from snap to snap: a ring of five velocity pairs, some counters, and a level that the detector
// keeps between 0 and 2. The detector ends by setting the velocity filter's measurement noise,
// which is how its inputs reach the filter. UpdateRangeErrors has to fill the range innovations
// before CheckClockBiasCorrectionRange splits off their common part.
constexpr u32 kModule = kQkKalmanLogModule;
constexpr int kN = kQkStates;
constexpr int kRows = kQkKalmanMaxRows;
constexpr int kRing = 5;
constexpr s32 kLowSpeedCap = 65536;
constexpr s16 kWarmUpSnaps = 20;
constexpr double kStandingMax = 2.0;
constexpr double kMsOfLight = 299792.458;  // m: one code period of range
constexpr double kTwoPi = 6.283185307179586;

double Horizontal(double e, double n) { return std::sqrt(e * e + n * n); }

// The median of values[0..n-1], sorted in place; 0 for n < 1.
double Median(double* values, int n) {
  if (n < 1) return 0.0;
  Gsl_heapsort(values, static_cast<u32>(n), sizeof(double), cmp_dbl);
  // An even count averages the two middle values: 1, 2, 4, 9 gives 3.
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// |sum of the count ring pairs ending at slot i|.
double RingSum(const double ring[kRing][2], int i, int count) {
  double e = 0.0, n = 0.0;
  for (int j = 0; j < count; ++j) {
    // The remainder of a negative number is negative in C++, so 5 is added before the second
    // remainder. For i = 1 and three pairs the slots are 1, 0 and 4.
    const int slot = ((i - j) % kRing + kRing) % kRing;
    e += ring[slot][0];
    n += ring[slot][1];
  }
  // The pairs are added as vectors, so scattered noise largely cancels while steady motion builds
  // up.
  return Horizontal(e, n);
}

// Velocity-noise band of a quality value below 3.0.
double NoiseBand(double q) {
  if (q > 1.2) return 16.0;
  if (q > 0.65) return 8.0;
  if (q > 0.4) return 4.0;
  if (q > 0.3) return 2.0;
  return 1.0;
}

int Usable(const TQkMeasTable* table) {
  const int n = table->satellitesUsable;
  return n < 0 ? 0 : n;
}

// A NaN fails both comparisons and therefore counts as outside the limit.
bool Within(double v, double limit) { return v >= -limit && v <= limit; }
bool Within(const double v[3], double limit) {
  return Within(v[0], limit) && Within(v[1], limit) && Within(v[2], limit);
}
}  // namespace

int ResetStanding(TQkAgpsData* engine) {
  if (engine != nullptr && engine->tracking != nullptr) QkTrackingResetStanding(engine->tracking);
  return EQkOk;
}

int QkTrackingResetStanding(TQkTracking* t) {
  if (t == nullptr) return EQkGeneralError2;
  t->standing = 0.0;
  t->standingLowSpeed = 0;
  t->lastSpeed = t->staticSpeedThreshold;
  // The ring keeps its old pairs. Slot and depth restart, and the depth decides how many pairs the
  // detector sums.
  t->standingSlot = 1;
  t->standingSettled = 0;
  t->standingDepth = 0;
  t->standingWarmUp = 0;
  return EQkOk;
}

int QkTrackingStaticNavParamsSet(TQkTracking* t, u32 platformType, u32 entrySpeed) {
  if (t == nullptr) return EQkGeneralError2;
  float threshold = 0.3f;
  if (platformType == 2) {
    // An entry speed of 1800 becomes 1.8 km/h and then 0.5 m/s.
    threshold = static_cast<float>(entrySpeed) / 1000.0f / 3.6f;  // m/h to m/s
  } else if (platformType > 2) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1fj,%i",
                          static_cast<int>(platformType));
    // An unknown type is stored as 0 and keeps the default threshold; the call still succeeds.
    platformType = 0;
  }
  t->staticSpeedThreshold = threshold;
  t->platformType[0] = platformType;
  t->platformType[1] = platformType;
  return EQkOk;
}

int DetectStandingWithMemoryN(TQkTracking* t) {
  if (t == nullptr) return EQkGeneralError2;
  const TQkUserPosTraject& traj = t->solutionTraject;
  double v = Horizontal(traj.velocity[1], traj.velocity[0]);
  int i, next;
  if (t->initialisationRequest == 1) {
    t->standingDepth = 0;
    t->standingSettled = 0;
    t->standingLowSpeed = 0;
    i = 1;
    next = 2;
  } else {
    // Brings any stored slot, even a negative one, into 0 to 4 before it is used as an index.
    i = ((t->standingSlot % kRing) + kRing) % kRing;
    next = (i + 1) % kRing;
  }
  double h;
  if (t->platformType[0] == 1) {
    t->staticSpeedThreshold = 0.3f;
    h = 0.7;
    // 1.2 lies above both the threshold and h but below 2.0, so the low-speed counter cannot rise
    // and an existing level falls by one per snap instead of dropping at once. The ring still
    // receives the real velocity.
    v = 1.2;  // a pedestrian platform is never taken as standing by its speed alone
  } else {
    t->staticSpeedThreshold = 0.5f;
    h = 0.9;
  }
  const double threshold = t->staticSpeedThreshold;
  t->standingRing[i][0] = traj.velocity[1];
  t->standingRing[i][1] = traj.velocity[0];

  const double S = t->standing;
  double s = S;
  bool settled = false;  // the counting branch confirmed standing: straight to the store
  bool decay = false;    // the memory and decay branches end with the depth step
  // The level moves in whole steps and is clamped at 0, so the exact comparison is reliable.
  if (S == 0.0) {
    if (i == 4) t->standingSettled = 1;
    // counting branch
    if (v < threshold)
      t->standingLowSpeed = std::min(t->standingLowSpeed + 1, kLowSpeedCap);
    else
      t->standingLowSpeed = t->standingLowSpeed >= 2 ? t->standingLowSpeed - 1 : 0;
    if (t->standingWarmUp <= kWarmUpSnaps)
      t->standingWarmUp = t->standingWarmUp < 0 ? 0 : static_cast<s16>(t->standingWarmUp + 1);
    // Standing needs three net low-speed snaps, where a fast snap takes one back, and more than 20
    // snaps of warm-up. The warm-up counter stops at 21. Once confirmed, the level goes straight
    // to 2 and the depth to 0, so the memory branch starts with the newest pair alone.
    if (t->standingLowSpeed > 2 && t->standingWarmUp > kWarmUpSnaps) {
      t->standingDepth = 0;
      s = kStandingMax;
      settled = true;
    }
  } else if (i == 4 || t->standingSettled == 1) {
    // memory branch
    const int d1 = std::min<int>(t->standingDepth, 2), d2 = std::min<int>(t->standingDepth, 4);
    const double sumShort = RingSum(t->standingRing, i, d1 + 1);
    const double sumLong = RingSum(t->standingRing, i, d2 + 1);
    t->standingSettled = 1;
    // Above 2 m/s standing ends at once. Otherwise slow steady motion is caught by the sums: three
    // pairs of 0.7 m/s add up to 2.1, over the limit of 2.0, and cost one level although each
    // speed is below an h of 0.9.
    if (v > 2.0)
      s = 0.0;
    else if (sumShort > 2.0 || sumLong > 4.0 || v > h)
      s = S - 1.0;
    else
      s = std::min(v < threshold ? S + 1.0 : S, kStandingMax);
    decay = true;
  } else {
    // Until slot 4 has been reached the ring is not trusted for sums, so the level can only fall
    // here.
    s = v > 2.0 ? 0.0 : S - 1.0;
    decay = true;
  }
  if (decay) {
    // The depth runs 5, 6, 7 and then stays at 7, so it cannot overflow during a long stand.
    t->standingDepth = t->standingDepth <= 5 ? static_cast<s16>(t->standingDepth + 1) : 7;
    t->standingLowSpeed = 0;
    if (s == 0.0) t->standingDepth = 5;
  }
  if (!settled) s = std::max(s, 0.0);

  const double q = t->velocityQuality;
  // These two exact quality values cancel standing whatever the branches above decided, and they
  // also pick fixed noise scales further down.
  if (q == 10.0 || q == 3.0) {
    t->standing = 0.0;
  } else {
    t->standing = s;
    if (q < 3.0) {
      const double f = NoiseBand(q);
      // The scale rises to a larger band at once but falls gradually: from 16 with a band of 4 it
      // goes to 6.4 and then to 4.48.
      t->velocityNoiseScale2 = f >= t->velocityNoiseScale2
                                   ? f
                                   : 0.2 * t->velocityNoiseScale2 + 0.8 * f;
    }
  }
  t->lastSpeed = v;
  t->standingSlot = static_cast<s16>(next);
  double vs = std::max(t->velocityNoiseScale, t->velocityNoiseScale2);
  // The order of these tests is the priority, since a later one overwrites an earlier one. Fewer
  // than four satellites gives 8 even when flagStanding has just set 1000.
  if (q == 10.0) vs = 1000.0;
  if (q == 3.0) vs = 32.0;
  if (t->flagStanding != 0) vs = 1000.0;
  if (t->satellitesUsed < 4) vs = 8.0;
  t->velocityNoiseScale = vs;
  // v is the substituted 1.2 on a pedestrian platform here too. The caller gets this call's code,
  // not that of the scaling after it.
  const int rc = SetRV_for_KalmanRV(&t->covariances, &t->measTable, v);
  QkRangeRateNoiseFromRv(&t->covariances, vs);
  return rc;
}

int UpdateVelErrors(TQkKalmanMatrices* k, const TQkMeasTable* table, s32 kind,
                    double sortBuffer[], double* median, double* mean, double* sigma,
                    double* spread, float* count, s32 /*ignored*/, s16* resetDone) {
  if (k == nullptr || table == nullptr || sortBuffer == nullptr || median == nullptr ||
      mean == nullptr || sigma == nullptr || spread == nullptr || count == nullptr ||
      resetDone == nullptr || k->z == nullptr || k->H == nullptr || k->xp == nullptr)
    return EQkGeneralError2;
  const int N = Usable(table);
  const int rows = k->rows;
  // In kind 2 the record holds range and range-rate rows, so twice the row count must fit.
  const int hxRows = kind == 2 ? 2 * rows : rows;
  if (N > kQkFilterMaxMeasurements || rows < 0 || hxRows > kRows || N > kRows) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1gA,%i,%i", N, rows);
    return EQkGeneralError2;
  }
  double sum = 0.0;
  for (int i = 1; i <= N; ++i) {
    // Replaces the satellite's own range-rate term in place with the measured value minus that
    // term. z must be freshly filled before each call, because a second pass would give the
    // satellite term back.
    k->z[i][1] = table->measurements[i - 1].doppler - k->z[i][1];
    sum += k->z[i][1];
  }
  *mean = sum / std::max(N, 1);
  double squares = 0.0;
  for (int i = 1; i <= N; ++i) squares += (k->z[i][1] - *mean) * (k->z[i][1] - *mean);
  *sigma = std::sqrt(squares / std::max(N - 1, 1));

  if (kind == 0) {
    // *count carries over between calls: each agreeing snap adds 1, each other one takes off 0.5.
    // The reset comes when it exceeds 2, so on the third agreeing snap in a row, or after agree,
    // agree, disagree, agree (1, 2, 1.5, 2.5). *resetDone is set but not cleared here, so the
    // caller has to clear it.
    if ((*sigma < 0.4 && N >= 4) || (*sigma < 0.25 && N == 3)) {
      *count += 1.0f;
      if (*count > 2.0f) {
        // Range rates that agree among themselves: the receiver stands, the clock drift
        // explains them all.
        MzeroD(k->xp, kN, 1);
        // Has to follow the zeroing, which would wipe it. hx is computed afterwards, so the
        // innovations below already use the reset state.
        k->xp[11][1] = *mean;
        *count = 0.0f;
        *resetDone = 1;
      }
    } else {
      *count = std::max(*count - 0.5f, 0.0f);
    }
  }
  if (kind == 2) {
    for (int i = N + 1; i <= hxRows; ++i) {
      double s = 0.0;
      for (int j = 1; j <= kN; ++j) s += k->H[i][j] * k->xp[j][1];
      k->hx[i][1] = s;
    }
    // The range-rate rows of H lie N rows below the range rows, while z holds the range rates in
    // rows 1 to N. With N = 5, rows 6 to 10 are copied to 1 to 5 so that both line up for the
    // subtraction.
    for (int i = 1; i <= N && N + i <= hxRows; ++i) k->hx[i][1] = k->hx[N + i][1];
  } else if (rows > 0) {
    MMultD(k->hx, k->H, k->xp, rows, kN, kN, 1);
  }
  for (int i = 1; i <= rows; ++i) k->nu[i][1] = k->z[i][1] - k->hx[i][1];
  // The median sorts its input, so it works on a copy and nu keeps its satellite order.
  for (int i = 1; i <= N; ++i) sortBuffer[i - 1] = k->nu[i][1];
  *median = Median(sortBuffer, N);
  double eSum = 0.0;
  for (int i = 1; i <= N; ++i) eSum += k->nu[i][1] - *median;
  const double ebar = eSum / std::max(N, 1);
  double eSquares = 0.0;
  for (int i = 1; i <= N; ++i) {
    // Subtracting ebar cancels the median again, so the spread is the ordinary standard deviation
    // of nu with divisor N - 1.
    const double e = k->nu[i][1] - *median - ebar;
    eSquares += e * e;
  }
  *spread = std::sqrt(eSquares / std::max(N - 1, 1));
  return EQkOk;
}

int SetRRinLowVel(TQkTracking* t) {
  if (t == nullptr) return EQkGeneralError2;
  const double v = t->horizontalSpeed;
  // Written as a negation so that a NaN speed also leaves without changing anything.
  if (!(v < 1.8)) return EQkOk;
  // The factor grows with the inverse cube of the speed: 1.7 m/s gives about 4.07 (whole 4) and
  // 1.0 m/s gives 20. Once the cube is 0.7 or less, near 0.89 m/s, it is held at 28.57 (whole 28),
  // which also avoids dividing by zero at rest.
  const double vc = v * v * v;
  double f;
  double whole;
  if (vc > 0.7) {
    f = 20.0 / vc;
    whole = std::floor(f);
  } else {
    f = 20.0 / 0.7;
    whole = 28.0;
  }
  TQkKalmanCovariances& c = t->covariances;
  if (c.Rr != nullptr) {
    const int m = std::min<int>(c.m, kQkCovarianceMaxMeasurements);
    // Scaled in place, as is the altitude sigma below, so a second call on the same values would
    // multiply them again.
    for (int k = 1; k <= m; ++k) c.Rr[k][k] *= f;
  }
  const double a = t->altitudeSigma * whole;
  // Keeps the product inside the s16 range: 1200 times 28 is 33600 and is stored as 32766.
  t->altitudeSigma = a >= -32765.0 && a <= 32765.0 ? static_cast<s16>(std::fabs(a)) : 32766;
  return EQkOk;
}

int UpdateRangeErrors(TQkKalmanMatrices* k, const TQkMeasTable* table, s32 /*ignored*/,
                      const double rho[]) {
  if (k == nullptr || table == nullptr || rho == nullptr || k->nuRange == nullptr ||
      k->r == nullptr || k->xp == nullptr)
    return EQkGeneralError2;
  const int N = Usable(table);
  if (N > kQkFilterMaxMeasurements) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1gA,%i,%i", N,
                          kQkFilterMaxMeasurements);
    return EQkGeneralError2;
  }
  int skipped = 0;
  for (int i = 1; i <= N; ++i) {
    if (table->exclusion[i - 1] == -1) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fB,%i,%i", i, -1);
      ++skipped;
      continue;
    }
    // Rows stay dense: with entry 2 of 4 excluded, entries 1, 3 and 4 fill rows 1, 2 and 3.
    const int row = i - skipped;
    // The expected pseudorange is the geometric range minus the satellite clock term plus the
    // predicted clock bias in state row 10.
    k->nuRange[row][1] =
        rho[row - 1] - (k->r[row][1] - table->clockCorrection[i - 1] + k->xp[10][1]);
  }
  // The rebuilt pseudoranges take their whole milliseconds from a prediction without the
  // satellite clock, so a satellite whose clock term sits near half a millisecond comes out a
  // code period off, and when the clock terms spread over more than a millisecond half of the
  // satellites may. Each innovation is folded to within half a code period of the common part:
  // its fraction is the circular mean over one code period (whole periods do not move it), its
  // whole periods those most satellites carry, the fewest on a tie (five satellites right and
  // five a period off are right). A receiver clock jump stays in it for the clock check.
  const int rows = N - skipped;
  // Adding unit vectors avoids the error of a plain mean at the period boundary: innovations of 2
  // m and 299790 m average to about -0.2 m, not to 149896 m.
  double sn = 0.0, cs = 0.0;
  for (int row = 1; row <= rows; ++row) {
    const double phase = kTwoPi * k->nuRange[row][1] / kMsOfLight;
    if (!std::isfinite(phase)) continue;
    sn += std::sin(phase);
    cs += std::cos(phase);
  }
  const double fraction = std::atan2(sn, cs) / kTwoPi * kMsOfLight;
  double periods[kQkFilterMaxMeasurements];
  for (int row = 1; row <= rows; ++row)
    periods[row - 1] = std::round((k->nuRange[row][1] - fraction) / kMsOfLight);
  double whole = 0.0;
  int most = 0;
  for (int i = 0; i < rows; ++i) {
    if (!std::isfinite(periods[i])) continue;
    // The values are already rounded to whole numbers, so the exact comparison in the count is
    // sound. Non-finite ones are skipped and cannot win the vote.
    const int n = static_cast<int>(std::count(periods, periods + rows, periods[i]));
    if (n > most || (n == most && std::fabs(periods[i]) < std::fabs(whole))) {
      most = n;
      whole = periods[i];
    }
  }
  const double common = fraction + whole * kMsOfLight;
  for (int row = 1; row <= rows; ++row) {
    // The remainder lies within half a period either way. With a common part of 10 m, an
    // innovation of 299807.458 m leaves 5 and becomes 15 m.
    const double folded = std::remainder(k->nuRange[row][1] - common, kMsOfLight);
    if (std::isfinite(folded)) k->nuRange[row][1] = common + folded;
  }
  return EQkOk;
}

int CheckClockBiasCorrectionRange(TQkKalmanMatrices* k, const TQkMeasTable* table,
                                  double* correction, s16* jump, double sortBuffer[],
                                  s32 /*ignored*/, double dt, double* spread) {
  if (k == nullptr || table == nullptr || correction == nullptr || jump == nullptr ||
      sortBuffer == nullptr || spread == nullptr || k->nuRange == nullptr ||
      k->nuRangeCorr == nullptr)
    return EQkGeneralError2;
  const int N = std::min(Usable(table), kRows);
  *jump = 0;
  for (int i = 1; i <= N; ++i) sortBuffer[i - 1] = k->nuRange[i][1];
  // The median keeps one bad satellite from moving the common part, and nuRange keeps its order
  // because the buffer is a copy.
  const double M = Median(sortBuffer, N);
  double deviation = 0.0;
  for (int i = 1; i <= N; ++i) deviation += std::fabs(k->nuRange[i][1] - M);
  *spread = N < 1 ? 0.0 : deviation / (N < 2 ? 1 : N);
  if (std::fabs(M) > 3000.0) {
    // A clock jump: the bias restarts from the drift, the common part leaves the innovations.
    k->x[10][1] = k->x[11][1] * dt;
    // xp was predicted with the old bias, so it is predicted again from the restarted one. The
    // removed median is handed back through *correction.
    MMultD(k->xp, k->F, k->x, kN, kN, kN, 1);
    for (int i = 1; i <= N; ++i) {
      k->nuRange[i][1] -= M;
      k->nuRangeCorr[i][1] = k->nuRange[i][1];
    }
    *jump = 1;
    *correction = M;
    return EQkOk;
  }
  // The less the innovations scatter, the more of the median is removed. For a median of 100 m, a
  // spread of 10 removes 100, 30 removes 50, 50 removes 25 and 70 removes nothing. Here nuRange
  // itself stays as it was; only nuRangeCorr is corrected. With no satellites the correction is 0.
  const double a = std::fabs(M);
  double c = 0.0;
  if (*spread < 0.2 * a)
    c = M;
  else if (*spread < 0.4 * a)
    c = 0.5 * M;
  else if (*spread < 0.6 * a)
    c = 0.25 * M;
  for (int i = 1; i <= N; ++i) k->nuRangeCorr[i][1] = k->nuRange[i][1] - c;
  *correction = c;
  return EQkOk;
}

int CheckUserPosEnuValidity(TQkUserPosTraject* t) {
  if (t == nullptr) return EQkGeneralError2;
  // The groups are tested in order and the first one out of range ends the check, so only that
  // group is zeroed and the later ones have not been looked at.
  if (!Within(t->position, 5000.0)) {
    t->position[0] = t->position[1] = t->position[2] = 0.0;
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fi");
    return EQkGeneralError2;
  }
  if (!Within(t->velocity, 800.0)) {
    t->velocity[0] = t->velocity[1] = t->velocity[2] = 0.0;
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fh");
    return EQkGeneralError2;
  }
  if (!Within(t->acceleration, 800.0)) {
    t->acceleration[0] = t->acceleration[1] = t->acceleration[2] = 0.0;
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fg");
    return EQkGeneralError2;
  }
  if (!Within(t->clockDrift, 800.0) || !Within(t->timeValue, 800.0)) {
    // The clock terms are reported but, unlike the vectors above, left unchanged.
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1ff");
    return EQkGeneralError2;
  }
  return EQkOk;
}

int CheckUserRVVELValidity(TQkUserPosTraject* t) {
  const int rc = CheckUserPosEnuValidity(t);
  if (rc != EQkOk) return rc;
  const double vN = t->velocity[0], vE = t->velocity[1];
  // Limits the horizontal speed to below 100 m/s, compared as squares. 80 and 70 m/s give 11300
  // and are refused, although each passes the 800 limit of the first check. The velocity is not
  // zeroed here.
  if (vE * vE + vN * vN >= 10000.0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "dG,%5.5f,%5.5f", vE, vN);
    return EQkGeneralError2;
  }
  return EQkOk;
}
