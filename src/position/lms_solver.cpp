// Iteratively reweighted least squares with outlier ranking, and the pseudorange rebuild.
#include "position/lms_solver.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_trig.h"

namespace {

// Fits small overdetermined linear models by repeated weighted least squares, in which rows with
// large residuals lose influence, and marks the satellites whose residuals stay large. The two
// multi-epoch managers count rows, lay out the workspace, fill H, y and the numerators, set the
// first weights, iterate, and rank satellites after convergence; epoch 0 is the newest. These
// steps share the matrices in TQkLmsSolver, whose indices start at 1 and which must be laid out
// first. The single-epoch solver instead expects H and y filled by its caller. The last functions
// rebuild full pseudoranges from sub-millisecond ones and use none of that workspace.
constexpr u32 kModule = kQkLogModuleData;
constexpr double kTwoPi = 6.283185307179586;

// Bytes the workspace matrices take for rows x columns.
constexpr u32 LayoutBytes(u32 r, u32 c) {
  // Must stay in step with the list of matrices taken in LmsSolverLayout: a matrix added there and
  // not here could run past the storage unnoticed.
  return QkDMatrix2Size(r, c) + 2 * QkDMatrix2Size(c, r) + QkDMatrix2Size(r, r) +
         QkDMatrix2Size(c, 1) + 5 * QkDMatrix2Size(r, 1) + 2 * QkDMatrix2Size(c, c) +
         QkDMatrix2Size(c, 1);
}
// Checked for the largest design; smaller ones take less, so the layout needs no size test at run
// time.
static_assert(LayoutBytes(kQkLmsMaxRows, kQkLmsMaxColumns) <= sizeof(TQkLmsSolver::storage));

// Where each row of a multi-epoch design came from.
struct TRowSource {
  s8 epoch;  // -1: a constraint row
  // Index into that epoch's entries; meaningless when epoch is -1.
  s8 entry;
};

// Lets the ranking step walk from a residual's row number back to the satellite that produced it.
// Rows above measurementRows are not to be looked up, as their source may still be the zero
// default, which reads as epoch 0, entry 0.
struct TMultiDesign {
  // One element more than the row limit, because rows are numbered from 1.
  TRowSource source[kQkLmsMaxRows + 1];
  // Last row filled from the epochs. In the range design this includes the altitude rows in
  // between, which the ranking passes over by their epoch of -1.
  int measurementRows;
};

// The measurement of the record with that svid (first one), or null.
TQkSatMeasurement* FindMeasurement(TQkRankEpoch* epoch, s16 svid) {
  // The stored count is limited to the array size before it is used as a loop bound.
  int n = epoch->raw.count > kQkRawMeasurements ? kQkRawMeasurements : epoch->raw.count;
  for (int i = 0; i < n; ++i)
    if (epoch->raw.measurements[i].svid == svid) return &epoch->raw.measurements[i];
  return nullptr;
}

int EntryCount(const TQkRankEpoch& e) {
  return e.entryCount > kQkRankEntries ? kQkRankEntries : e.entryCount;
}

// W(i,i) = numerator(i) / |residual|(i) (CreateSigmaMatrix and its range and single forms).
void BuildWeights(TQkLmsSolver* s) {
  // Dividing by the residual makes the fit approach a least sum of absolute residuals: with
  // numerator 1 a residual of 4 gets weight 0.25 and costs 16 x 0.25 = 4 instead of 16. The
  // divisor cannot be zero, since it starts at 1 and is floored in Iterate.
  for (int i = 1; i <= s->rows; ++i) s->W[i][i] = s->numerator[i][1] / s->absResidual[i][1];
}

// First weight set: W = 0, every |residual| 1, no previous residuals.
void InitWeights(TQkLmsSolver* s) {
  MzeroD(s->W, s->rows, s->rows);
  for (int i = 1; i <= s->rows; ++i) {
    // With residuals of 1 the first weights equal the numerators. With previous residuals of 0 the
    // first pass can converge only if each residual is itself below the bound.
    s->absResidual[i][1] = 1.0;
    s->prevAbsResidual[i][1] = 0.0;
  }
  BuildWeights(s);
}

// x = (H'WH)^-1 H'Wy with a diagonal W.
int WeigthedLMSInvert(TQkLmsSolver* s) {
  const int r = s->rows, c = s->columns;
  MTransposeD(s->Ht, s->H, r, c);
  // Scaling by the diagonal replaces a full matrix product; the off-diagonal elements of W are not
  // read.
  for (int j = 1; j <= c; ++j)
    for (int i = 1; i <= r; ++i) s->HtW[j][i] = s->Ht[j][i] * s->W[i][i];
  MMultD(s->HtWH, s->HtW, s->H, c, r, r, c);
  MMultD(s->HtWy, s->HtW, s->y, c, r, r, 1);
  // The zero right-hand side is a filler: what is wanted is the inverse, which gaussjD2 leaves in
  // place of HtWH for the product below.
  MzeroD(s->gauss, c, 1);
  int rc = gaussjD2(s->HtWH, c, s->gauss, 1);
  if (rc < 0) return EQkGeneralError2;
  // x has as many columns as rows, but the solution is in column 1.
  MMultD(s->x, s->HtWH, s->HtWy, c, c, c, 1);
  return 0;
}

// The reweighted passes: solve, take |y - Hx| (single precision, floored at 1e-4), stop when
// no row's |residual| moved by bound or more, else reweight. The last solve's result; *passes
// is the number of solves, 0 when the first one failed.
int Iterate(TQkLmsSolver* s, double bound, bool* converged, int* passes) {
  *converged = false;
  *passes = 0;
  int rc = 0;
  for (int pass = 1; pass <= kQkLmsMaxPasses; ++pass) {
    rc = WeigthedLMSInvert(s);
    if (rc < 0) return rc;
    *passes = pass;
    MMultD(s->Hx, s->H, s->x, s->rows, s->columns, s->columns, 1);
    double change = 0.0;
    for (int i = 1; i <= s->rows; ++i) {
      double r = std::fabs(s->y[i][1] - s->Hx[i][1]);
      // The floor keeps the next weight finite when a row fits exactly.
      double a = r < kQkLmsResidualFloor ? kQkLmsResidualFloor : static_cast<double>(static_cast<float>(r));
      double d = std::fabs(a - s->prevAbsResidual[i][1]);
      if (d > change) change = d;
      s->absResidual[i][1] = a;
    }
    // Leaving before the reweighting keeps absResidual matched to the x just solved; the ranking
    // depends on that.
    if (change < bound) {
      *converged = true;
      return rc;
    }
    for (int i = 1; i <= s->rows; ++i) s->prevAbsResidual[i][1] = s->absResidual[i][1];
    BuildWeights(s);
  }
  // Reached when the pass limit runs out: the last x and residuals stay in the workspace and
  // converged is false, while the result still reports success.
  return rc;
}

// Static receiver test: standard deviation of y over all rows below 0.5 m/s.
bool CheckStdDelVel(TQkLmsSolver* s, double* mean) {
  const int r = s->rows;
  // Works on y itself, before any solve. The caller's three constraint rows, whose y is 0, take
  // part in both the mean and the deviation.
  double sum = 0.0;
  for (int i = 1; i <= r; ++i) sum += s->y[i][1];
  double div = r > 1 ? r : 1;
  *mean = sum / div;
  double var = 0.0;
  for (int i = 1; i <= r; ++i) var += (s->y[i][1] - *mean) * (s->y[i][1] - *mean);
  return std::sqrt(var / div) < 0.5;
}

// Refuses fewer than 6 usable rows (columns >= rows - 2) or more than 90 with the caller's
// line, else lays out the workspace with H, y and the numerators cleared.
int PrepareDesign(TQkLmsSolver* s, int rows, int columns, const char* line) {
  // The range-rate design has 6 columns and 3 constraint rows, so 6 measurements give 9 rows and
  // pass (6 < 7), while 5 give 8 and are refused. A range design with 4 columns needs 7 rows, one
  // with 8 columns needs 11.
  if (columns >= rows - 2 || rows > kQkLmsMaxRows) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "WeigthedLMSMngr", line, rows, columns);
    return EQkGeneralError2;
  }
  // Also sets s->rows and s->columns, which the fill and solve steps read.
  LmsSolverLayout(s, rows, columns);
  // Clearing matters because the fill steps write selected elements only. A row left unfilled
  // keeps a zero numerator, so its weight is 0 and it does not affect the fit.
  MzeroD(s->H, rows, columns);
  MzeroD(s->y, rows, 1);
  MzeroD(s->numerator, rows, 1);
  return 0;
}

// Range-rate design, oldest epoch first; constraint rows last.
int FillHMatrix(TQkLmsSolver* s, TQkRankEpoch* epochs, int count, s16 mode,
                TQkRegRowCounts* rowCounts, TMultiDesign* d) {
  const int rows = s->rows;
  int row = 0;
  for (int e = count - 1; e >= 0; --e) {
    TQkRankEpoch& ep = epochs[e];
    for (int k = 0; k < EntryCount(ep); ++k) {
      const TQkRankEntry& en = ep.entries[k];
      if (en.dopplerExclusion != 0) continue;
      ++row;
      // The last three rows are reserved for the constraints. The row total comes from the epochs'
      // dopplerRows, so this stops the fill when more entries are usable than that count says.
      if (row < 1 || row > rows - 3) {
        qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1bB,%i,%i", row, rows);
        return EQkGeneralError2;
      }
      for (int j = 0; j < 5; ++j) s->H[row][j + 1] = en.rateRow[j];
      // One common term shared by all epochs; the static shortcut puts the mean there.
      s->H[row][6] = 1.0;
      s->y[row][1] = en.rateResidual;
      // Mode 0 halves the measurements' pull against the constraint rows: a sigma of 0.25 gives 2
      // instead of 4.
      s->numerator[row][1] = (mode == 0 ? 0.5 : 1.0) / en.rateSigma;
      d->source[row] = {static_cast<s8>(e), static_cast<s8>(k)};
    }
    // The counts are running totals. With 7, 8 and 9 rows from epochs 2, 1 and 0 they become older
    // = 7, beforeNewest = 15 and all = 24.
    if (e == 2) rowCounts->older = static_cast<s16>(row);
    if (e == 1) rowCounts->beforeNewest = static_cast<s16>(row);
  }
  rowCounts->all = static_cast<s16>(row);
  d->measurementRows = row;
  // up velocity, east and north acceleration held at zero
  const double numerators[3] = {1.0, 0.5, 0.5};
  for (int c = 0; c < 3; ++c) {
    // For 12 rows these are rows 10, 11 and 12, acting on columns 3, 4 and 5.
    int i = rows - 2 + c;
    s->H[i][3 + c] = 1.0;
    s->y[i][1] = 0.0;
    s->numerator[i][1] = numerators[c];
    d->source[i] = {-1, -1};
  }
  return 0;
}

// Ranks of the range-rate solve (newest epoch 0, previous epoch 1).
void CalcRankfromEpsilonD(TQkLmsSolver* s, TQkRankEpoch* epochs, int count,
                          const TMultiDesign& d) {
  int removed = 0;
  for (int i = 1; i <= d.measurementRows; ++i) {
    if (d.source[i].epoch != 0) continue;
    double a = s->absResidual[i][1];
    if (a <= 3.0) continue;
    TQkRankEpoch& ep = epochs[0];
    s16 svid = ep.entries[d.source[i].entry].svid;
    TQkSatMeasurement* m = FindMeasurement(&ep, svid);
    // In the newest epoch a residual of 3.5 is ranked as removed and one of 4.2 as outlier; 3.0 or
    // less leaves the satellite's rank as it was.
    u16 rank = a > 4.0 ? kQkRankOutlier : kQkRankRemoved;
    if (m != nullptr) m->dopplerRank = rank;
    ++removed;
    qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "a1bx,%i,%i,%5.5f", svid, rank, a);
  }
  // Held at zero because the count is unsigned and would wrap.
  epochs[0].dopplerRows = static_cast<u16>(epochs[0].dopplerRows > removed
                                               ? epochs[0].dopplerRows - removed : 0);
  // The previous epoch is examined only when the newest one had a satellite ranked, and then with
  // the tighter limit of 2.5.
  if (removed == 0 || count < 2) return;
  int previous = 0;
  for (int i = 1; i <= d.measurementRows; ++i) {
    if (d.source[i].epoch != 1) continue;
    double a = s->absResidual[i][1];
    if (a <= 2.5) continue;
    TQkRankEpoch& ep = epochs[1];
    s16 svid = ep.entries[d.source[i].entry].svid;
    TQkSatMeasurement* m = FindMeasurement(&ep, svid);
    if (m != nullptr) m->dopplerRank = kQkRankPrevious;
    ++previous;
    qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "a1bw,%i,%i,%5.5f", svid,
                          kQkRankPrevious, a);
  }
  epochs[1].dopplerRows = static_cast<u16>(epochs[1].dopplerRows > previous
                                               ? epochs[1].dopplerRows - previous : 0);
}

// Altitude-constraint row of one epoch: the direction of the point at the constraint height
// above the epoch's reference, in the newest epoch's local frame (east, north, up).
void AddAltConstrainPosReg(TQkLmsSolver* s, int row, const TQkRankEpoch& ep,
                           const TQkEcef& newestReference, double dt) {
  TQkLla lla;
  Ecef2LlaC(&ep.reference, &lla);
  // Replacing just the height keeps the point above the same latitude and longitude as the epoch's
  // reference.
  lla.height = ep.constraintAltitude;
  TQkEcef p;
  Lla2EcefC(&lla, &p);
  double len = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  double ref = std::sqrt(ep.reference.x * ep.reference.x + ep.reference.y * ep.reference.y +
                         ep.reference.z * ep.reference.z);
  // Adding the unit vector to the newest reference means the conversion below subtracts that
  // reference again, so what remains is a pure rotation of the direction.
  TQkEcef tip{newestReference.x + p.x / len, newestReference.y + p.y / len,
              newestReference.z + p.z / len};
  TQkEnu u;
  Ecef2EnuCoord(&tip, &newestReference, &u);
  const double dir[3] = {u.east, u.north, u.up};
  for (int j = 0; j < 3; ++j) s->H[row][j + 1] = dir[j];
  if (s->columns == 8) {
    // The fit's position belongs to the newest epoch, so an older epoch also sees velocity times
    // dt, with dt the epoch's time minus the newest one's.
    for (int j = 0; j < 3; ++j) s->H[row][j + 4] = dir[j] * dt;
    s->H[row][7] = 1.0;
    s->H[row][8] = dt;
  } else {
    s->H[row][4] = 1.0;
  }
  // Difference of distances from the Earth's centre: a constraint height 30 m above the
  // reference's own gives about +30.
  s->y[row][1] = len - ref;
  s->numerator[row][1] = 1.0;
}

int FillHMatrixR(TQkLmsSolver* s, TQkRankEpoch* epochs, int count, const double times[],
                 TMultiDesign* d) {
  const int rows = s->rows;
  int row = 0;
  for (int e = count - 1; e >= 0; --e) {
    TQkRankEpoch& ep = epochs[e];
    // An unused epoch adds neither measurements nor an altitude row. The manager still counts one
    // altitude row for it, which stays empty at the end and has weight 0.
    if (ep.rangeUse == 0) continue;
    double dt = times[e] - times[0];
    for (int k = 0; k < EntryCount(ep); ++k) {
      const TQkRankEntry& en = ep.entries[k];
      if (en.rangeExclusion != 0) continue;
      ++row;
      if (row < 1 || row > rows) {
        qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1yy,%i,%i", row, rows);
        return EQkGeneralError2;
      }
      for (int j = 0; j < 3; ++j) s->H[row][j + 1] = en.rangeRow[j];
      // Eight columns are position, velocity, bias and bias rate; four are position and bias.
      if (s->columns == 8) {
        for (int j = 0; j < 3; ++j) s->H[row][j + 4] = en.rangeRow[j + 3];
        s->H[row][7] = 1.0;
        s->H[row][8] = dt;
      } else {
        s->H[row][4] = 1.0;
      }
      s->y[row][1] = en.rangeResidual;
      // A sigma of 20 gives 0.05. At or below 0.001 the numerator is held at 1000, so a zero sigma
      // cannot divide.
      s->numerator[row][1] = en.rangeSigma > 0.001f ? 1.0 / en.rangeSigma : 1000.0;
      d->source[row] = {static_cast<s8>(e), static_cast<s8>(k)};
    }
    ++row;
    if (row > rows) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1yy,%i,%i", row, rows);
      return EQkGeneralError2;
    }
    // Follows the epoch's measurements directly, so measurement and altitude rows alternate by
    // epoch.
    AddAltConstrainPosReg(s, row, ep, epochs[0].reference, dt);
    d->source[row] = {-1, -1};
  }
  d->measurementRows = row;
  return 0;
}

void RankRangeEpoch(TQkLmsSolver* s, TQkRankEpoch* epochs, const TMultiDesign& d, int epoch,
                    double limit, u16 rank) {
  int ranked = 0;
  TQkRankEpoch& ep = epochs[epoch];
  for (int i = 1; i <= d.measurementRows; ++i) {
    // Altitude rows carry epoch -1 and are skipped here, so the entry index below is valid.
    if (d.source[i].epoch != epoch) continue;
    double a = s->absResidual[i][1];
    if (a <= limit) continue;
    TQkRankEntry& en = ep.entries[d.source[i].entry];
    TQkSatMeasurement* m = FindMeasurement(&ep, en.svid);
    if (m != nullptr) m->rangeRank = rank;
    if (en.rangeExclusion != -1) ++ranked;
    // Excluding the entry keeps it out of a later range solve on these epochs. The row count is
    // lowered to match, because the manager sizes its design from it.
    en.rangeExclusion = -1;
    qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "a1yx,%i,%i,%5.5f", en.svid, rank, a);
  }
  ep.rangeRows = static_cast<u16>(ep.rangeRows > ranked ? ep.rangeRows - ranked : 0);
}

double Norm3(const double a[3], const double b[3]) {
  double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

// The rebuild shared by both frames: R from whole milliseconds of P plus the sub-millisecond
// range, the circular mean of R - P as common bias, wrap to half a millisecond.
double CommonBias(const double predicted[], double pseudo[], int kept, int listCount) {
  double sn = 0.0, cs = 0.0;
  for (int k = 0; k < kept; ++k) {
    // Differences are averaged as angles because they repeat with each millisecond of range.
    // Values of +0.49 and -0.49 of a millisecond average to 0 as plain numbers, but as angles they
    // correctly meet at half a millisecond.
    double phase = kTwoPi * (pseudo[k] - predicted[k]) / kQkMsRange;
    sn += std::sin(phase);
    cs += std::cos(phase);
  }
  // Satellites skipped from the list are counted too, but dividing both sums by the same number
  // leaves the angle unchanged.
  double n = listCount > 0 ? listCount : 1;
  return QkMathAtan2(sn / n, cs / n) / kTwoPi * kQkMsRange;
}

void WrapToPrediction(const double predicted[], double pseudo[], int kept, double b) {
  for (int k = 0; k < kept; ++k) {
    double r = pseudo[k] - b;
    double diff = r - predicted[k];
    // Repairs a whole-millisecond count that is off by one. With a prediction of 0.9 ms, a
    // measured part of 0.05 ms and no bias, r is 0.05 and the difference -0.85, so r becomes 1.05.
    if (diff < -kQkHalfMsRange)
      r += kQkMsRange;
    else if (diff > kQkHalfMsRange)
      r -= kQkMsRange;
    pseudo[k] = r;
  }
}

// Predictions and first pseudoranges of the satellites kept (exclusion value other than skip):
// P = |satellite - user| (minus the clock term x c when clocks are given), R = whole
// milliseconds of P + the sub-millisecond range of the satellite's own measurement.
template <typename P, typename F>
int WholeMilliseconds(const P sats[], const P& user, const TQkSatMeasurement meas[],
                      double predicted[], double pseudo[], const double clock[], int count,
                      const s16 exclusion[], s16 skip, F triple) {
  double u[3], sp[3];
  triple(user, u);
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    // The callers use different skip values, -1 for the local frame and 1 for ECEF; an entry with
    // another non-zero value is kept.
    if (exclusion[i] == skip) {
      if (skip == -1)
        qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1az,%i,%i", i, kept);
      continue;
    }
    triple(sats[i], sp);
    double p = Norm3(sp, u);
    if (clock != nullptr) p -= clock[i] * kQkLight;
    // Outputs are packed: index kept, not i, so after a skipped satellite they no longer line up
    // with the input arrays.
    predicted[kept] = p;
    pseudo[kept] = std::floor(p / kQkMsRange) * kQkMsRange + meas[i].codePhase;
    ++kept;
  }
  return kept;
}

}  // namespace

u32 TrackingRankResults_MemSize() { return kQkRankResultsMemSize; }

// A new layout moves the matrices as the dimensions change, so their earlier contents must be
// treated as lost and filled again.
int LmsSolverLayout(TQkLmsSolver* s, int rows, int columns) {
  if (s == nullptr || rows < 1 || rows > kQkLmsMaxRows || columns < 1 ||
      columns > kQkLmsMaxColumns)
    return EQkGeneralError2;
  u8* p = s->storage;
  auto take = [&p](int r, int c) {
    TQkDMatrix m = dmatrix2(r, c, p);
    // Advances by the size LayoutBytes counts, so the matrices follow each other without overlap.
    p += QkDMatrix2Size(static_cast<u32>(r), static_cast<u32>(c));
    return m;
  };
  s->H = take(rows, columns);
  s->Ht = take(columns, rows);
  s->W = take(rows, rows);
  s->HtW = take(columns, rows);
  s->gauss = take(columns, 1);
  s->y = take(rows, 1);
  s->HtWH = take(columns, columns);
  s->HtWy = take(columns, 1);
  s->x = take(columns, columns);
  s->absResidual = take(rows, 1);
  s->prevAbsResidual = take(rows, 1);
  s->Hx = take(rows, 1);
  s->numerator = take(rows, 1);
  s->rows = static_cast<s16>(rows);
  s->columns = static_cast<s16>(columns);
  return 0;
}

int WeigthedLMSMngr(TQkLmsSolver* s, TQkRankEpoch* epochs, s16 mode, s16 epochCount,
                    TQkRegRowCounts* rowCounts) {
  if (s == nullptr || epochs == nullptr || rowCounts == nullptr || epochCount < 1 ||
      epochCount > kQkRankEpochs)
    return EQkGeneralError2;
  int entries = 0, excluded = 0, dopplerRows = 0;
  for (int e = 0; e < epochCount; ++e) {
    entries += EntryCount(epochs[e]);
    dopplerRows += epochs[e].dopplerRows;
    for (int k = 0; k < EntryCount(epochs[e]); ++k)
      if (epochs[e].entries[k].dopplerExclusion == -1) ++excluded;
  }
  // A mismatch between flags and row counts is only logged; the row check in FillHMatrix catches
  // the case that would overrun the design.
  if (excluded + dopplerRows != entries)
    qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "a1bC,%i,%i", excluded + dopplerRows,
                          entries);
  const int rows = dopplerRows + 3, columns = 6;
  if (PrepareDesign(s, rows, columns, "a1bu,%i,%i") < 0) return EQkGeneralError2;
  *rowCounts = {};
  TMultiDesign d{};
  int rc = FillHMatrix(s, epochs, epochCount, mode, rowCounts, &d);
  if (rc < 0) return rc;
  // Done before the static test, so even the early return leaves defined residuals of 1.
  InitWeights(s);
  double mean = 0.0;
  // A static receiver gets zero velocity and acceleration and the mean as the common term; neither
  // the solve nor the ranking runs.
  if (CheckStdDelVel(s, &mean)) {
    MzeroD(s->x, columns, columns);
    s->x[6][1] = mean;
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1bt,%5.5f", mean);
    return 0;
  }
  bool converged = false;
  int passes = 0;
  rc = Iterate(s, kQkLmsBound, &converged, &passes);
  if (rc < 0) return rc;
  // Without convergence the residuals were still moving, so no satellite is ranked on them, though
  // x is kept and the result is not an error.
  if (converged) CalcRankfromEpsilonD(s, epochs, epochCount, d);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1bs,%i,%i", passes, converged ? 1 : 0);
  return rc;
}

int WeigthedLMSMngrR(TQkLmsSolver* s, TQkRankEpoch* epochs, s16 /*mode*/, s16 epochCount,
                     double modelSelector, const double epochTimes[]) {
  if (s == nullptr || epochs == nullptr || epochTimes == nullptr || epochCount < 1 ||
      epochCount > kQkRankEpochs)
    return EQkGeneralError2;
  int entries = 0, excluded = 0, rangeRows = 0;
  for (int e = 0; e < epochCount; ++e) {
    if (epochs[e].rangeUse == 0) continue;
    entries += EntryCount(epochs[e]);
    rangeRows += epochs[e].rangeRows;
    for (int k = 0; k < EntryCount(epochs[e]); ++k)
      if (epochs[e].entries[k].rangeExclusion == -1) ++excluded;
  }
  if (excluded + rangeRows != entries)
    qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "a1yz,%i,%i", excluded + rangeRows,
                          entries);
  // One altitude row per epoch on top of the measurements.
  const int rows = rangeRows + epochCount;
  // Up to 1.0 the selector gives the static model; above it velocity and bias rate are estimated
  // as well.
  const int columns = modelSelector <= 1.0 ? 4 : 8;
  if (PrepareDesign(s, rows, columns, "a1yw,%i,%i") < 0) return EQkGeneralError2;
  TMultiDesign d{};
  int rc = FillHMatrixR(s, epochs, epochCount, epochTimes, &d);
  if (rc < 0) return rc;
  InitWeights(s);
  bool converged = false;
  int passes = 0;
  rc = Iterate(s, kQkLmsBound, &converged, &passes);
  if (rc < 0) return rc;
  if (converged) {
    RankRangeEpoch(s, epochs, d, 0, 200.0, kQkRankOutlier);
    // Unlike the range-rate ranking, the previous epoch is checked whether or not the newest one
    // lost a satellite.
    if (epochCount > 1) RankRangeEpoch(s, epochs, d, 1, 150.0, kQkRankPrevious);
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1yr,%i,%i", passes, converged ? 1 : 0);
  return rc;
}

int SolveFirstFixVelocityWLMS_dbl(TQkLmsSolver* s, s16 rows) {
  if (s == nullptr || s->H == nullptr || rows < 1 || rows > s->rows) return EQkGeneralError2;
  // The smaller row count stays in the workspace, so a later call with more rows is refused until
  // it is laid out again.
  s->rows = rows;
  // All rows start with equal weight; later differences come from the residuals alone.
  for (int i = 1; i <= rows; ++i) s->numerator[i][1] = 1.0;
  InitWeights(s);
  bool converged = false;
  int passes = 0;
  int rc = Iterate(s, static_cast<double>(kQkLmsBoundSingle), &converged, &passes);
  if (rc < 0) return rc;
  // x still holds the last pass here, so a caller may choose to use it.
  if (!converged) return kQkLmsNotConverged;
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a19S,%i,%f", passes,
                        s->absResidual[1][1]);
  for (int i = 1; i <= rows; ++i)
    qkxlog_with_arguments(QKLOG_DEBUG3, kModule, __func__, "pEps = %7.7f", s->absResidual[i][1]);
  return rc;
}

int LMSInvert(TQkDMatrix H, TQkDMatrix Ht, TQkDMatrix gauss, TQkDMatrix y, TQkDMatrix HtH,
              TQkDMatrix Hty, TQkDMatrix x, s16 rows, s16 columns) {
  if (H == nullptr || Ht == nullptr || gauss == nullptr || y == nullptr || HtH == nullptr ||
      Hty == nullptr || x == nullptr || rows < 1 || columns < 1)
    return EQkGeneralError2;
  MTransposeD(Ht, H, rows, columns);
  MMultD(HtH, Ht, H, columns, rows, rows, columns);
  MMultD(Hty, Ht, y, columns, rows, rows, 1);
  MzeroD(gauss, columns, 1);
  // HtH is replaced by its inverse and stays so on return.
  if (gaussjD2(HtH, columns, gauss, 1) < 0) return EQkGeneralError2;
  MMultD(x, HtH, Hty, columns, columns, columns, 1);
  return 0;
}

double CalcRangeENU(const double a[3], const double b[3]) { return Norm3(a, b); }
double CalcRangeECEF(const double a[3], const double b[3]) { return Norm3(a, b); }

void UpdateCBnPseudoRange(const TQkEnu satPositions[], const TQkEnu* user,
                          const TQkSatMeasurement measurements[], double predicted[],
                          double pseudo[], const double satClock[], s16 count,
                          const s16 exclusion[], u8 mode, u32 timeNs) {
  if (satPositions == nullptr || user == nullptr || measurements == nullptr ||
      predicted == nullptr || pseudo == nullptr || exclusion == nullptr ||
      (mode == 1 && satClock == nullptr))
    return;
  double offset = 0.0;
  if (mode == 1) {
    // Time left to the next whole millisecond, in seconds. A time of 12300000 ns leaves 0.7 ms,
    // which the fold below turns into -0.3 ms of range; an exact millisecond gives 1 ms and folds
    // to about 0.
    float f = static_cast<float>(1000000u - timeNs % 1000000u) / 1e9f;
    offset = static_cast<double>(f) * kQkLight;
    if (offset > kQkHalfMsRange) offset -= kQkMsRange;
  }
  auto triple = [](const TQkEnu& p, double out[3]) {
    out[0] = p.north;
    out[1] = p.east;
    out[2] = p.up;
  };
  int kept = WholeMilliseconds(satPositions, *user, measurements, predicted, pseudo,
                               mode == 1 ? satClock : nullptr, count, exclusion, -1, triple);
  double b = CommonBias(predicted, pseudo, kept, count);
  WrapToPrediction(predicted, pseudo, kept, b);
  // The bias is removed for the wrap and put back here, so these pseudoranges contain it. The ECEF
  // form leaves it out and hands it over separately.
  for (int k = 0; k < kept; ++k) pseudo[k] = offset + pseudo[k] + b;
}

void UpdateCBnPseudoRangeECEF(const TQkEcef satPositions[], const TQkEcef* user,
                              const TQkSatMeasurement measurements[], double predicted[],
                              double pseudo[], const double satClock[], s16 count,
                              const s16 exclusion[], double* bias) {
  if (satPositions == nullptr || user == nullptr || measurements == nullptr ||
      predicted == nullptr || pseudo == nullptr || satClock == nullptr || exclusion == nullptr ||
      bias == nullptr)
    return;
  auto triple = [](const TQkEcef& p, double out[3]) {
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
  };
  // The satellite clocks are applied unconditionally here, which is why a null satClock is refused
  // above.
  int kept = WholeMilliseconds(satPositions, *user, measurements, predicted, pseudo, satClock,
                               count, exclusion, 1, triple);
  double b = CommonBias(predicted, pseudo, kept, count);
  WrapToPrediction(predicted, pseudo, kept, b);
  *bias = b;
}
