// Kalman model of the tracking filter: layouts, snap interval, covariance, process noise,
// transition and measurement noise.
#include "tracknav/kalman_model.h"

#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/heap_sort.h"
#include "dsp/matrix.h"
#include "records/tracking.h"

namespace {
constexpr u32 kModule = kQkKalmanLogModule;
constexpr double kWeek = kQkSecondsPerWeek;
// The fold limit sits 50 s short of a week, so an ordinary step across the week end folds while
// differences inside one week do not.
constexpr double kWeekFold = 604750.0;
constexpr int kN = kQkStates;
constexpr int kRows = kQkKalmanMaxRows;
constexpr int kM = kQkCovarianceMaxMeasurements;

// Storage regions of the matrices record, in field order, each sized for the largest shape
// the field takes. PHt, Ht and S are laid by the gain fall-back at their real shapes (Ht also
// as rows x n), so their regions hold either orientation.
using TField = TQkDMatrix TQkKalmanMatrices::*;
// Ties a matrix field to the space it owns. A region has no stored offset: it begins where the
// bytes of the entries before it end.
struct TRegion {
  TField field;
  int rows;  // 0: laid by the gain step
  int cols;
  u32 bytes;
};
constexpr u32 Sz(int r, int c) { return QkDMatrix2Size(static_cast<u32>(r), static_cast<u32>(c)); }
// The larger of the two orientations, because the gain step may lay the same region as r x c or as
// c x r.
constexpr u32 Either(int r, int c) { return Sz(r, c) > Sz(c, r) ? Sz(r, c) : Sz(c, r); }
// The order of the entries fixes the storage offsets. KalmanLayoutMatrices and QkKalmanRegion both
// add up the bytes in this order, so an entry may be moved only if both keep walking the same
// table. Column vectors are laid two wide, and their values are used in column 1.
constexpr TRegion kRegions[kQkKalmanMatrixCount] = {
    {&TQkKalmanMatrices::F, kN, kN, Sz(kN, kN)},
    {&TQkKalmanMatrices::H, kRows, kN, Sz(kRows, kN)},
    {&TQkKalmanMatrices::K, kN, kRows, Sz(kN, kRows)},
    {&TQkKalmanMatrices::x, kN, 2, Sz(kN, 2)},
    {&TQkKalmanMatrices::xp, kN, 2, Sz(kN, 2)},
    {&TQkKalmanMatrices::Ft, kN, kN, Sz(kN, kN)},
    {&TQkKalmanMatrices::W1, kN, kN, Sz(kN, kN)},
    {&TQkKalmanMatrices::W2, kN, kN, Sz(kN, kN)},
    {&TQkKalmanMatrices::z, kRows, 2, Sz(kRows, 2)},
    {&TQkKalmanMatrices::PHt, 0, 0, Either(kN, kRows)},
    {&TQkKalmanMatrices::Ht, 0, 0, Either(kN, kRows)},
    {&TQkKalmanMatrices::S, 0, 0, Sz(kRows, kRows)},
    {&TQkKalmanMatrices::I, kN, kN, Sz(kN, kN)},
    {&TQkKalmanMatrices::hx, kRows, 2, Sz(kRows, 2)},
    {&TQkKalmanMatrices::nu, kRows, 2, Sz(kRows, 2)},
    {&TQkKalmanMatrices::nuSaved, kRows, 2, Sz(kRows, 2)},
    {&TQkKalmanMatrices::dx, kN, 2, Sz(kN, 2)},
    {&TQkKalmanMatrices::r, kRows, 2, Sz(kRows, 2)},
    {&TQkKalmanMatrices::nuRange, kRows, 2, Sz(kRows, 2)},
    {&TQkKalmanMatrices::nuRangeCorr, kRows, 2, Sz(kRows, 2)},
    {&TQkKalmanMatrices::G, kRows + 1, kN, Sz(kRows + 1, kN)},
};
constexpr u32 RegionsTotal() {
  u32 total = 0;
  for (const TRegion& r : kRegions) total += r.bytes;
  return total;
}
// Stops the build when a new field or a larger shape would run past the record's storage; nothing
// checks this at run time.
static_assert(RegionsTotal() <= sizeof(TQkKalmanMatrices::storage));

// Covariance record: Pv, Pr, the saved Pr, Qv, Qr, then Rv (at the offset the snapshot fixes
// share), Rr and the auxiliary column.
constexpr u32 kNN = Sz(kN, kN);
constexpr u32 kRvBytes = Sz(kM + 1, kM + 1);
constexpr u32 kRrOffset = kQkCovarianceRvOffset + kRvBytes;
constexpr u32 kRrBytes = Sz(2 * kM + 1, 2 * kM + 1);
constexpr u32 kAuxOffset = kRrOffset + kRrBytes;
constexpr int kAuxRows = 60;
static_assert(kAuxOffset + Sz(kAuxRows, 2) <= sizeof(TQkKalmanCovariances::storage));
// Five kN x kN blocks (Pv, Pr, PrSaved, Qv, Qr) precede Rv. Adding a block or changing the state
// count without moving the shared offset fails here instead of overlapping Rv.
static_assert(kQkCovarianceRvOffset == 5 * kNN);

// Rows of the diagonal a noise setter may write: min(m, usable), within the laid-out Rv.
int NoiseRows(const TQkKalmanCovariances* c, const TQkMeasTable* table) {
  // Zero rows for a null argument or an Rv that is not laid makes the setters' loops empty, which
  // is why they need no null checks of their own.
  if (c == nullptr || table == nullptr || c->Rv == nullptr) return 0;
  int rows = table->satellitesUsable < c->m ? table->satellitesUsable : c->m;
  if (rows > kM) rows = kM;
  return rows < 0 ? 0 : rows;
}

// Speed factor of the range-filter family.
double RangeSpeedFactor(double speed) { return speed < 3.0 ? 0.5 : 1.0; }

// One row of a signal-strength table: SNR above `snr` (strictly, in single precision) gives
// sigma = slope x s + offset.
struct TSnrRow {
  float kind1;
  float other;
  double slope;
  double offset;
  // The range columns hold variances in square metres, unlike slope and offset, which give a
  // sigma: 100.0 stands for 10 m.
  double rangeKind1;
  double rangeOther;
};
// Thresholds fall from row to row and the first match wins, so the rows must stay in descending
// order for both kinds.
constexpr TSnrRow kE4Table[] = {
    {35.0f, 25.0f, 0.0, 0.4, 100.0, 100.0},   {30.0f, 20.0f, 0.2, 0.4, 169.0, 169.0},
    {25.0f, 15.0f, 0.3, 0.5, 324.0, 289.0},   {20.0f, 10.0f, 0.4, 0.7, 900.0, 1600.0},
    {16.5f, 7.0f, 0.3, 1.0, 2500.0, 3025.0},
};
constexpr TSnrRow kE4Else = {0.0f, 0.0f, 0.4, 1.1, 3600.0, 4900.0};

// Picks the row by the threshold of the measurement's kind. An SNR of 22 passes 20 in the fourth
// row for kind 1, but already passes 20 in the second row for the other kinds. An SNR equal to a
// threshold drops to a later row.
const TSnrRow& E4Row(float snr, u8 kind) {
  for (const TSnrRow& row : kE4Table)
    if (snr > (kind == 1 ? row.kind1 : row.other)) return row;
  return kE4Else;
}

// Rv and (optionally) Rr and the auxiliary column from the signal-strength table, floored.
void SetE4(TQkKalmanCovariances* c, const TQkMeasTable* table, double speed, bool withRange) {
  const int rows = NoiseRows(c, table);
  const double s = RangeSpeedFactor(speed);
  for (int k = 1; k <= rows; ++k) {
    const TQkSatMeasurement& m = table->measurements[k - 1];
    const TSnrRow& row = E4Row(m.snr, m.kind);
    const double sigma = row.slope * s + row.offset;
    const int u = QkNoiseElevationIndex(table->elevationTerm[k - 1]);
    const double rateFloor = QkNoiseRateFloor(u);
    // The floor is a sigma, so both sides are squared before the comparison. Kind 1 with SNR 28 at
    // 5 m/s gives 0.3 x 1.0 + 0.5 = 0.8, variance 0.64; an elevation term of 22 gives index 4 and
    // floor 1.0, so 1.0 is stored.
    c->Rv[k][k] = std::fmax(sigma * sigma, rateFloor * rateFloor);
    if (withRange && c->Rr != nullptr) {
      if (c->aux != nullptr && k <= kAuxRows) c->aux[k][1] = 0.0;
      const double rangeFloor = QkNoiseRangeFloor(u);
      const double variance = m.kind == 1 ? row.rangeKind1 : row.rangeOther;
      // At a low elevation term the floor rules: index 0 gives 35 squared = 1225, far above the
      // 100 of the strongest SNR row.
      c->Rr[k][k] = std::fmax(variance, rangeFloor * rangeFloor);
    }
  }
}

// A threshold ladder: SNR above the threshold gives sigma = slope x s + offset.
struct TRateRow {
  double snr;
  double slope;
  double offset;
};

// The last row catches what the others leave, and its threshold is not compared. It must therefore
// stay last, and count must be at least 1.
double LadderSigma(const TRateRow* rows, int count, double snr, double s) {
  for (int i = 0; i < count - 1; ++i)
    if (snr > rows[i].snr) return rows[i].slope * s + rows[i].offset;
  return rows[count - 1].slope * s + rows[count - 1].offset;
}

// Covers just the four matrices that the covariance and process noise setters write; Rv, Rr and
// aux need their own checks.
bool Laid(const TQkKalmanCovariances* c) {
  return c != nullptr && c->Pv != nullptr && c->Pr != nullptr && c->Qv != nullptr &&
         c->Qr != nullptr;
}
}  // namespace

int KalmanLayoutMatrices(TQkKalmanMatrices* k, s16 rows) {
  if (k == nullptr) return EQkGeneralError2;
  // Checked before the first write, so a refused row count leaves the earlier layout usable.
  if (rows < 0 || rows > kRows) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1gA,%i,%i", rows, kRows);
    return EQkGeneralError2;
  }
  u32 offset = 0;
  for (const TRegion& region : kRegions) {
    // The gain products get a null pointer here, which drops any shape left from an earlier snap
    // until the gain step lays them again.
    k->*region.field = region.rows > 0 ? dmatrix2(region.rows, region.cols, k->storage + offset)
                                       : nullptr;
    // Advances for the null fields too; skipping them would shift every later matrix onto their
    // reserved space.
    offset += region.bytes;
  }
  k->n = kN;
  k->rows = rows;
  return EQkOk;
}

// Region of a gain fall-back product (used by the gain step).
u8* QkKalmanRegion(TQkKalmanMatrices* k, TQkDMatrix TQkKalmanMatrices::*field) {
  u32 offset = 0;
  for (const TRegion& region : kRegions) {
    if (region.field == field) return k->storage + offset;
    offset += region.bytes;
  }
  return nullptr;
}

// Places the blocks at fixed offsets that do not depend on m, so a new m changes how many rows are
// used but moves no values.
int KalmanLayoutCovariances(TQkKalmanCovariances* c, s16 m) {
  if (c == nullptr) return EQkGeneralError2;
  if (m < 0 || m > kM) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1gA,%i,%i", m, kM);
    return EQkGeneralError2;
  }
  c->Pv = dmatrix2(kN, kN, c->storage);
  c->Pr = dmatrix2(kN, kN, c->storage + kNN);
  c->PrSaved = dmatrix2(kN, kN, c->storage + 2 * kNN);
  c->Qv = dmatrix2(kN, kN, c->storage + 3 * kNN);
  c->Qr = dmatrix2(kN, kN, c->storage + 4 * kNN);
  c->Rv = dmatrix2(kM + 1, kM + 1, c->storage + kQkCovarianceRvOffset);
  c->Rr = dmatrix2(2 * kM + 1, 2 * kM + 1, c->storage + kRrOffset);
  c->aux = dmatrix2(kAuxRows, 2, c->storage + kAuxOffset);
  c->n = kN;
  c->m = m;
  return EQkOk;
}

int DeltaTimeLastSnapCalc(const TQkAgpsTime* current, const TQkAgpsTime* previous, double* dt) {
  if (current == nullptr || previous == nullptr || dt == nullptr) return EQkInvalidArgument;
  // Both times are seconds of week and the week numbers are not compared. From second 604,799 to
  // second 1 the difference is -604,798, and the fold below adds a week to give 2.
  double d = (current->seconds + current->nanoseconds * 1e-9) -
             (previous->seconds + previous->nanoseconds * 1e-9);
  if (d > kWeekFold) d -= kWeek;
  if (d < -kWeekFold) d += kWeek;
  *dt = d;
  // A zero or negative interval is still returned with result 0, so the caller has to look at the
  // sign before using dt.
  if (d <= 0.0) qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1g6,%f", d);
  return EQkOk;
}

void SetCurrPrevSnapsTime(TQkAgpsTime* current, TQkAgpsTime* previous,
                          const TQkAgpsTime* snapTime, s32 keepPrevious) {
  if (current == nullptr || previous == nullptr || snapTime == nullptr) return;
  *previous = *current;
  *current = *snapTime;
  // Keeping the previous time ends with the plain shift above; otherwise the previous time is
  // rebuilt to make the interval exactly one second.
  if (keepPrevious != 0) return;
  *previous = *snapTime;
  if (snapTime->seconds == 0) {
    // Week 0 stays 0, since the decrement would wrap the unsigned 16-bit number to 65535.
    if (previous->week > 0) previous->week = static_cast<u16>(previous->week - 1);
    previous->seconds = kQkSecondsPerWeek - 1;
  } else {
    previous->seconds = snapTime->seconds - 1;
  }
}

void AdvanceAccumNumSnapsAtTerminate(TQkTracking* t) {
  if (t == nullptr) return;
  // Kept in 1..32 whatever the stored number (a negative one included).
  const int n = ((t->roundRobinSatellite % 32) + 32) % 32;
  // Stored numbers run 1..32: 5 becomes 6, 32 becomes 1 and -1 becomes 32.
  t->roundRobinSatellite = static_cast<s16>(n + 1);
  constexpr s32 kCounterWrap = 2140000000;
  constexpr s32 kCounterRestart = 2000;
  // The limit lies below the 32-bit maximum of 2,147,483,647, so the counter restarts before it
  // can overflow. It comes back at 2000 and not at 0, so it does not look like a filter that has
  // just started.
  if (t->epochCounter > kCounterWrap) t->epochCounter = kCounterRestart;
  if (t->kalmanPhaseCounter > kCounterWrap) t->kalmanPhaseCounter = kCounterRestart;
}

int KalInitP(TQkKalmanCovariances* c, u8 fromStartTrajectory, double standing) {
  // A record that is not laid out is left alone and still reports success.
  if (!Laid(c) || c->n <= 0) return EQkOk;
  const int n = c->n > kN ? kN : c->n;
  MzeroD(c->Pv, n, n);
  MzeroD(c->Pr, n, n);
  // These are variances, used alike for every state: 2500 in Pr is a sigma of 50 and 100 in Pv a
  // sigma of 10, in the unit of the state concerned.
  double pr = 2500.0, pv = 100.0;
  if (fromStartTrajectory != 0) {
    if (std::fabs(standing) < 1e-9) {
      pr = 250.0;
      pv = 9.0;
    } else {
      pr = 140.0;
      pv = 1.0;
    }
  }
  for (int i = 1; i <= n; ++i) {
    c->Pr[i][i] = pr;
    c->Pv[i][i] = pv;
  }
  return EQkOk;
}

// Noise enters only at the highest derivative of each block, the accelerations (3, 6, 9) and the
// clock drift rate (12). The transition from SetFmat then carries it into velocity and position.
int SetQ_QV(TQkKalmanCovariances* c, double q) {
  if (!Laid(c)) return EQkOk;
  c->Qv[3][3] = c->Qv[6][6] = 0.5 * q;
  c->Qv[9][9] = 0.1 * q;
  c->Qv[12][12] = q;
  c->Qr[3][3] = c->Qr[6][6] = c->Qr[9][9] = 0.01 * q;
  c->Qr[12][12] = 0.1 * q;
  return EQkOk;
}

int SetQR_QV_2(TQkKalmanCovariances* c, double q, double a, double b, double cr, double d,
               s16 setVelocityFilter) {
  if (!Laid(c)) return EQkOk;
  // With another value Qv keeps what an earlier call, such as SetQ_QV, left in it.
  if (setVelocityFilter == 1) {
    c->Qv[3][3] = c->Qv[6][6] = c->Qv[9][9] = 0.01 * a * q;
    c->Qv[12][12] = 0.1 * b * q;
  }
  c->Qr[3][3] = c->Qr[6][6] = c->Qr[9][9] = 0.01 * cr * q;
  c->Qr[12][12] = 0.1 * d * q;
  return EQkOk;
}

// Writes the blocks starting at 1, 4, 7 and 10, one each for E, N, U and the clock. Entries
// between the blocks are not written, so they must already be zero or they would couple the axes.
// With dt = 2 the row of a position is 1, 2, 2.
int SetFmat(TQkKalmanMatrices* k, double dt) {
  if (k == nullptr || k->F == nullptr || k->Ft == nullptr) return EQkGeneralError2;
  for (int i = 1; i <= 10; i += 3) {
    k->F[i][i] = k->F[i + 1][i + 1] = k->F[i + 2][i + 2] = 1.0;
    k->F[i][i + 1] = dt;
    k->F[i][i + 2] = dt * dt / 2.0;
    k->F[i + 1][i + 2] = dt;
  }
  // Ft is a stored copy, so it has to be renewed whenever F changes.
  MTransposeD(k->Ft, k->F, kN, kN);
  return EQkOk;
}

// Turns the term into steps of 5: 22 gives 4.4 and index 4, 12.5 gives 2.5 and index 3, and 74 or
// more lands on 15.
int QkNoiseElevationIndex(double elevationTerm) {
  const float q = static_cast<float>(elevationTerm / 5.0);
  if (!(q >= 0.0f)) return 0;  // negative (or not a number)
  const long u = std::lround(q);
  return u >= 15 ? 15 : static_cast<int>(u);
}

// Returns a sigma, which SetE4 squares. The index is clamped again here, so a value from elsewhere
// cannot read outside the table.
double QkNoiseRangeFloor(int u) {
  static constexpr double kFloor[16] = {35, 30, 25, 20, 15, 15, 10, 10,
                                        10, 10, 10, 10, 10, 10, 10, 10};
  return kFloor[u < 0 ? 0 : (u > 15 ? 15 : u)];
}

double QkNoiseRateFloor(int u) {
  static constexpr double kFloor[16] = {2.0, 2.0, 1.5, 1.0, 1.0, 0.9, 0.9, 0.7,
                                        0.6, 0.5, 0.5, 0.4, 0.4, 0.4, 0.4, 0.4};
  return kFloor[u < 0 ? 0 : (u > 15 ? 15 : u)];
}

int SetR_RV_DCOR_E4(TQkKalmanCovariances* c, const TQkMeasTable* table, double speed) {
  SetE4(c, table, speed, true);
  return EQkOk;
}

// Leaves Rr and the auxiliary column as they were.
int Set_RV_DCOR_E4(TQkKalmanCovariances* c, const TQkMeasTable* table, double speed) {
  SetE4(c, table, speed, false);
  return EQkOk;
}

int SetRV_for_KalmanRV(TQkKalmanCovariances* c, const TQkMeasTable* table, double speed) {
  static constexpr TRateRow kLadder[] = {{35, 0.0, 0.4}, {30, 0.2, 0.4}, {25, 0.3, 0.5},
                                         {20, 0.4, 0.7}, {17, 0.3, 1.0}, {15, 0.4, 1.1},
                                         {13, 0.6, 1.4}, {0, 1.2, 1.7}};
  const int rows = NoiseRows(c, table);
  const double s = RangeSpeedFactor(speed);
  for (int k = 1; k <= rows; ++k) {
    const TQkSatMeasurement& m = table->measurements[k - 1];
    // Kind 0 is raised by 10 so that both kinds can share one ladder. Kind 0 with SNR 18 counts as
    // 28 and takes the third row: at 3 m/s or more sigma is 0.8 and the stored variance 0.64.
    const double p = m.kind == 0 ? m.snr + 10.0 : m.snr;
    const double sigma = LadderSigma(kLadder, 8, p, s);
    c->Rv[k][k] = sigma * sigma;
  }
  return EQkOk;
}

int SetRv_KalmanV(TQkKalmanCovariances* c, const TQkMeasTable* table, double speed) {
  static constexpr TRateRow kLadder[] = {{33, 0.1, 0.4}, {30, 0.2, 0.6}, {27, 0.6, 0.8},
                                         {23, 1.0, 1.0}, {18, 3.0, 1.0}, {0, 4.5, 1.5}};
  const int rows = NoiseRows(c, table);
  // Below 2.5 m/s the factor 0 removes the slope term and sigma is the offset alone. For kind 1
  // with SNR 20, sigma is 1.0 when slow, 3.0 + 1.0 = 4.0 at 5 m/s and 2.5 at 15 m/s.
  const double s = speed < 2.5 ? 0.0 : (speed < 12.0 ? 1.0 : 0.5);
  for (int k = 1; k <= rows; ++k) {
    const TQkSatMeasurement& m = table->measurements[k - 1];
    const double p = m.kind == 0 ? static_cast<double>(m.snr) + 10.0 : m.snr;
    const double sigma = LadderSigma(kLadder, 6, p, s);
    c->Rv[k][k] = sigma * sigma;
  }
  return EQkOk;
}

int SetRVinErrKalV(TQkTracking* t) {
  if (t == nullptr) return EQkOk;
  TQkKalmanCovariances* c = &t->covariances;
  const int rc = SetRV_for_KalmanRV(c, &t->measTable, t->horizontalSpeed);
  // Must follow the Rv setter, because the range-rate block of Rr is scaled from the Rv values
  // just written.
  QkRangeRateNoiseFromRv(c, t->velocityNoiseScale);
  return rc;
}

void QkRangeRateNoiseFromRv(TQkKalmanCovariances* c, double vs) {
  if (c == nullptr || c->Rv == nullptr || c->Rr == nullptr) return;
  const int m = c->m > kM ? kM : c->m;
  // Rows 1..m of Rr belong to the ranges and m + 1..2m to the range rates. With m = 8 and vs = 2,
  // Rr(9,9) becomes twice Rv(1,1).
  for (int k = m + 1; k <= 2 * m; ++k) c->Rr[k][k] = vs * c->Rv[k - m][k - m];
}

int Adjust_R_by_CoordR(TQkKalmanCovariances* c, TQkKalmanMatrices* k, double contributions[],
                       s32 rows, s32 /*ignored*/, s32 epoch, float gate, s16* applied) {
  if (c == nullptr || k == nullptr || contributions == nullptr || applied == nullptr)
    return EQkOk;
  if (rows > kQkContributionEntries || rows > kRows || rows > 2 * kM + 1) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1gA,%i,%i", rows,
                          kQkContributionEntries);
    return EQkGeneralError2;
  }
  *applied = 0;
  std::memset(k->contributions, 0, sizeof(k->contributions));
  if (rows < 1 || k->K == nullptr || k->nuRange == nullptr) return EQkOk;
  for (int j = 1; j <= rows; ++j) {
    // Gain rows 1 and 4 are the east and north positions, so this is how far the row alone would
    // move the fix in each direction.
    const double east = std::fabs(k->K[1][j] * k->nuRange[j][1]);
    const double north = std::fabs(k->K[4][j] * k->nuRange[j][1]);
    // Two copies are needed: CheckCorR sorts the caller's array for the median, while the copy in
    // the record keeps the row order that identifies the outlier.
    contributions[j - 1] = k->contributions[j] = std::fmax(east, north);
  }
  if (std::fabs(gate) >= 1e-9f || c->Rr == nullptr) return EQkOk;
  s16 index = 0;
  // CheckCorR runs before the epoch test, so the caller's array comes back sorted even when no
  // weight is changed.
  if (CheckCorR(k, contributions, rows, &index) == 1 && epoch > 10) {
    const int kk = index > 1 ? index : 1;
    // The halving below also reaches this row. An innovation of 30 m gives 2 x 900 = 1800 and ends
    // at 900, the innovation squared, while the other rows gain weight.
    c->Rr[kk][kk] = 2.0 * k->nuRange[kk][1] * k->nuRange[kk][1];
    for (int j = 1; j <= rows; ++j) c->Rr[j][j] *= 0.5;
    *applied = 1;
  }
  return EQkOk;
}

int CheckCorR(TQkKalmanMatrices* k, double values[], s32 count, s16* index) {
  if (index == nullptr) return 0;
  *index = 0;
  if (k == nullptr || values == nullptr || count < 2) return 0;
  if (count > kQkContributionEntries) count = kQkContributionEntries;
  Gsl_heapsort(values, static_cast<u32>(count), sizeof(double), cmp_dbl);
  // Middle entry for an odd count, mean of the two middle entries for an even one: five values use
  // index 2, four use indices 1 and 2.
  const double median = count % 2 == 1 ? values[count / 2]
                                       : 0.5 * (values[count / 2 - 1] + values[count / 2]);
  // The lower bound of 3.0 keeps small contributions from counting as outliers. For 0.5, 0.8, 6
  // and 1 the median is 0.9, the limit 3.0, and row 3 is reported.
  const double limit = std::fmax(3.0 * median, 3.0);
  double best = limit;
  for (int j = 1; j <= count; ++j) {
    if (k->contributions[j] > best) {
      best = k->contributions[j];
      *index = static_cast<s16>(j);
    }
  }
  return *index != 0 ? 1 : 0;
}

int CalcDigRforRegration(float out[], s32 count, const TQkKalmanCovariances* c) {
  if (out == nullptr || c == nullptr || c->Rr == nullptr) return EQkOk;
  if (count > 2 * kM + 1) count = 2 * kM + 1;
  // Turns the stored variances into sigmas; the output is 0-based while Rr is 1-based.
  for (int k = 1; k <= count; ++k) out[k - 1] = static_cast<float>(std::sqrt(c->Rr[k][k]));
  return EQkOk;
}
