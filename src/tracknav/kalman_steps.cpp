// Steps of the tracking Kalman filters.
#include "tracknav/kalman_steps.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "dsp/matrix.h"
#include "dsp/matrix_dense.h"
#include "tracknav/kalman_float.h"
#include "tracknav/kalman_model.h"
#include "records/tracking.h"

namespace {
// Runs the predict and update steps of two Kalman filters on 1-based matrices: the velocity filter
// (kind 0, with Pv, Qv and Rv) and the range filter (Pr, Qr and Rr). Prediction turns x into xp
// and carries P forward; the measurement rows are then linearised around xp, the gain is formed
// from H, P and R, and the innovations and K turn xp into the new x before P is reduced. The gain
// step stores the final row count in k->rows, and both update steps depend on it. Prediction, gain
// and covariance update try single precision in the caller's pad first and fall back to double
// precision.
constexpr u32 kModule = kQkKalmanLogModule;
constexpr int kN = kQkStates;
constexpr int kRows = kQkKalmanMaxRows;
// One row beyond the measurements leaves room for the extra row that d = 1 adds; Rr needs two rows
// per measurement plus that one.
constexpr int kRvRows = kQkCovarianceMaxMeasurements + 1;
constexpr int kRrRows = 2 * kQkCovarianceMaxMeasurements + 1;
// Bounds the satellite number before it indexes the cache, so callers must supply entries 0 to 32.
constexpr int kSatCache = 33;

int Beyond(const char* function, int rows, int capacity) {
  qkxlog_with_arguments(QKLOG_ERROR, kModule, function, "a1gA,%i,%i", rows, capacity);
  return EQkGeneralError2;
}

// Indices run from 1; a block with no rows counts as finite.
bool Finite(TQkDMatrix m, int r, int c) {
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= c; ++j)
      if (!std::isfinite(m[i][j])) return false;
  return true;
}

void Copy(TQkDMatrix out, TQkDMatrix in, int r, int c) {
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= c; ++j) out[i][j] = in[i][j];
}

// Covers only the state-sized members. H, K, G and the innovation vectors are not tested here, so
// each caller checks the ones it touches.
bool StateLaid(const TQkKalmanMatrices* k) {
  return k != nullptr && k->F != nullptr && k->x != nullptr && k->xp != nullptr &&
         k->Ft != nullptr && k->W1 != nullptr && k->W2 != nullptr && k->I != nullptr &&
         k->n == kN;
}

bool CovLaid(const TQkKalmanCovariances* c) {
  return c != nullptr && c->Pv != nullptr && c->Pr != nullptr && c->Qv != nullptr &&
         c->Qr != nullptr && c->Rv != nullptr && c->Rr != nullptr;
}

// A float copy of a matrix carved from the pad; false when the pad is short.
bool FloatCopy(float** out, TQkDMatrix m, int r, int c, u8** cursor, u32* remaining) {
  // Each element takes 4 bytes, so a 12 x 12 matrix takes 576. The cursor moves on with each copy,
  // and a null m reserves room for a result without filling it.
  if (QkWorkPadAllocate(out, static_cast<u32>(r * c) * 4u, cursor, remaining) != EQkOk)
    return false;
  if (m != nullptr) QkMathDmatrix2Float(*out, m, r, c);
  return true;
}

// The double-precision gain: Ht = H', PHt = P Ht, S = H PHt + R, then S X = PHt' solved by
// elimination (in Ht's region, laid again as rows x n) and K = X' (S is symmetric).
int GainDouble(TQkKalmanMatrices* k, TQkDMatrix P, TQkDMatrix R, int rows) {
  // The layouts depend on the row count, so they are laid afresh for each call over the existing
  // regions.
  k->Ht = dmatrix2(kN, rows, QkKalmanRegion(k, &TQkKalmanMatrices::Ht));
  k->PHt = dmatrix2(kN, rows, QkKalmanRegion(k, &TQkKalmanMatrices::PHt));
  k->S = dmatrix2(rows, rows, QkKalmanRegion(k, &TQkKalmanMatrices::S));
  MTransposeD(k->Ht, k->H, rows, kN);
  MMultD(k->PHt, P, k->Ht, kN, kN, kN, rows);
  MMultD(k->S, k->H, k->PHt, rows, kN, kN, rows);
  MAddD(k->S, k->S, R, rows, rows);
  // H' is no longer needed once PHt and S exist, and rows x n has as many elements as n x rows, so
  // the region can take PHt' as the right-hand side.
  k->Ht = dmatrix2(rows, kN, QkKalmanRegion(k, &TQkKalmanMatrices::Ht));
  MTransposeD(k->Ht, k->PHt, kN, rows);
  // The solution replaces the right-hand side in Ht. A negative result returns before K is
  // written, so K then keeps its earlier content.
  const int rc = gaussjD(k->S, rows, k->Ht, kN);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "CalcKalmanGain", "a1fV,%i", rc);
    return rc;
  }
  MTransposeD(k->K, k->Ht, rows, kN);
  return EQkOk;
}
}  // namespace

// k->rows must already hold the measurement count. Kind 2 stacks pseudorange and Doppler rows, so
// 8 measurements clear 16 rows of H and nu and 16 columns of K. Kinds other than 0 and 2 leave z,
// hx and nu as they were.
int ZeroMatrixes(TQkKalmanMatrices* k, s32 kind) {
  if (!StateLaid(k) || k->H == nullptr || k->K == nullptr || k->G == nullptr)
    return Beyond(__func__, k == nullptr ? -1 : k->rows, kRows);
  const int rows = k->rows;
  const int measured = kind == 2 ? 2 * rows : rows;
  if (rows < 0 || measured > kRows) return Beyond(__func__, measured, kRows);
  MzeroD(k->H, measured, kN);
  MzeroD(k->K, kN, measured);
  if (kind != 2) MzeroD(k->G, rows, 4);
  MzeroD(k->x, kN, 1);
  MzeroD(k->xp, kN, 1);
  MzeroD(k->W1, kN, kN);
  MzeroD(k->W2, kN, kN);
  MzeroD(k->I, kN, kN);
  if (kind == 0) {
    MzeroD(k->z, rows, 1);
    MzeroD(k->hx, rows, 1);
    MzeroD(k->nu, rows, 1);
  } else if (kind == 2) {
    MzeroD(k->z, rows, 1);
    MzeroD(k->hx, rows, 1);
    MzeroD(k->nu, 2 * rows, 1);
    MzeroD(k->r, rows, 1);
    MzeroD(k->nuRange, rows, 1);
  }
  return EQkOk;
}

// Pv and Pr are left alone because they carry the filters' memory between snaps. Q is cleared only
// for request 1, while R, F and Ft are cleared on each call and must be filled again before
// prediction and gain. A null k or c skips just its own part.
int ZeroCovMatrixes(TQkKalmanMatrices* k, TQkKalmanCovariances* c, s16 request) {
  if (c != nullptr && CovLaid(c)) {
    if (request == 1) {
      MzeroD(c->Qv, kN, kN);
      MzeroD(c->Qr, kN, kN);
    }
    // Every row the filters may use, the extra (altitude) row included, so no value of an
    // earlier snap or of a larger measurement count survives into this one.
    int m = c->m < 0 ? 0 : (c->m > kQkCovarianceMaxMeasurements ? kQkCovarianceMaxMeasurements
                                                                 : c->m);
    // At least four measurements are assumed: m = 2 clears Rv as 5 x 5 and Rr as 9 x 9, m = 10
    // clears 11 x 11 and 21 x 21.
    const int m4 = m > 4 ? m : 4;
    MzeroD(c->Rv, m4 + 1, m4 + 1);
    MzeroD(c->Rr, 2 * m4 + 1, 2 * m4 + 1);
    if (c->aux != nullptr) MzeroD(c->aux, 2 * m < 60 ? 2 * m : 60, 2);
  }
  if (k != nullptr && k->F != nullptr && k->Ft != nullptr) {
    MzeroD(k->F, kN, kN);
    MzeroD(k->Ft, kN, kN);
  }
  return EQkOk;
}

void ZeroTrackUtilData(TQkMeasTable* table) {
  if (table == nullptr) return;
  table->satellitesUsed = 0;
  table->satellitesUsable = 0;
  std::memset(table->svid, 0, sizeof(table->svid));
  std::memset(table->exclusion, 0, sizeof(table->exclusion));
  std::memset(table->clockCorrection, 0, sizeof(table->clockCorrection));
  std::memset(table->predictionTerm, 0, sizeof(table->predictionTerm));
  std::memset(table->measurements, 0, sizeof(table->measurements));
}

// The table gives the trajectory term for each state row. UpdateUserPosByStateVector uses the same
// table in the other direction, so a change to the state order must be made there and nowhere
// else.
int InitKStateVector(TQkKalmanMatrices* k, const TQkUserPosTraject* traject) {
  if (k == nullptr || k->x == nullptr || traject == nullptr) return EQkGeneralError2;
  for (int row = 1; row <= kN; ++row)
    k->x[row][1] = QkTrajectTerm(traject, kQkStateToTrajectTerm[row - 1]);
  return EQkOk;
}

int UpdateUserPosByStateVector(const TQkKalmanMatrices* k, TQkUserPosTraject* out, s16) {
  if (k == nullptr || k->x == nullptr || out == nullptr) return EQkGeneralError2;
  for (int row = 1; row <= kN; ++row)
    *QkTrajectTerm(out, kQkStateToTrajectTerm[row - 1]) = k->x[row][1];
  return EQkOk;
}

// Computes xp = F x and P = F P F' + Q, replacing P in place. F, Ft and Q must be filled first;
// the double path reads Ft as it stands, so it must be the transpose of F. Each call adds another
// step of Q to P.
int PredictKalmanVStateCovar(TQkKalmanMatrices* k, TQkKalmanCovariances* c, s32 kind, s32,
                             u8* pad, u32 padSize) {
  if (!StateLaid(k) || !CovLaid(c)) return EQkGeneralError2;
  TQkDMatrix P = kind == 0 ? c->Pv : c->Pr;
  TQkDMatrix Q = kind == 0 ? c->Qv : c->Qr;
  u8* cursor = pad;
  u32 remaining = pad == nullptr ? 0 : padSize;
  float *fx = nullptr, *fxp = nullptr, *fF = nullptr, *fQ = nullptr, *fP = nullptr,
        *fPout = nullptr;
  bool single = pad != nullptr && FloatCopy(&fx, k->x, kN, 1, &cursor, &remaining) &&
                FloatCopy(&fxp, nullptr, kN, 1, &cursor, &remaining) &&
                FloatCopy(&fF, k->F, kN, kN, &cursor, &remaining) &&
                FloatCopy(&fQ, Q, kN, kN, &cursor, &remaining) &&
                FloatCopy(&fP, P, kN, kN, &cursor, &remaining) &&
                FloatCopy(&fPout, nullptr, kN, kN, &cursor, &remaining);
  // Results stay in the pad until both parts succeed, so the fall-back starts from an unchanged P.
  if (single) {
    QkKalmanPredicitonState(fxp, fF, fx, kN);
    single = QkKalmanPredicitonCovariance(fPout, fP, fF, fQ, kN, cursor, remaining) == EQkOk;
  }
  if (single) {
    QkMathFloat2Dmatrix(k->xp, fxp, kN, 1);
    QkMathFloat2Dmatrix(P, fPout, kN, kN);
    return EQkOk;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1fS");
  MMultD(k->xp, k->F, k->x, kN, kN, kN, 1);
  MMultD(k->W1, P, k->Ft, kN, kN, kN, kN);
  MMultD(k->W2, k->F, k->W1, kN, kN, kN, kN);
  MAddD(P, k->W2, Q, kN, kN);
  return EQkOk;
}

// Predicts the state through F but only adds Qr to Pr, with no propagation of Pr through F. It
// works on the range filter's covariance whatever kind is passed.
int PredictKalmanVStateCovar1st(TQkKalmanMatrices* k, TQkKalmanCovariances* c, s32, s32, u8*,
                                u32) {
  if (!StateLaid(k) || !CovLaid(c)) return EQkGeneralError2;
  MMultD(k->xp, k->F, k->x, kN, kN, kN, 1);
  MAddD(c->Pr, c->Pr, c->Qr, kN, kN);
  return EQkOk;
}

// Rebuilds x from a known velocity and clock, with all other states zero, then predicts xp; the
// previous x is lost and no covariance changes. The order of v is north, east, up: v = {3, 4, 0}
// puts 4 in row 2 (east) and 3 in row 5 (north).
int PredictKalmanNonStateCovar2(TQkKalmanMatrices* k, const double v[3], double clockBias,
                                double clockDrift) {
  if (!StateLaid(k) || v == nullptr) return EQkGeneralError2;
  MzeroD(k->x, kN, 1);
  k->x[2][1] = v[1];
  k->x[5][1] = v[0];
  k->x[8][1] = v[2];
  k->x[10][1] = clockBias;
  k->x[11][1] = clockDrift;
  MMultD(k->xp, k->F, k->x, kN, kN, kN, 1);
  return EQkOk;
}

int PredictKalmanNonStateCovar(TQkKalmanMatrices* k) {
  if (!StateLaid(k)) return EQkGeneralError2;
  MMultD(k->xp, k->F, k->x, kN, kN, kN, 1);
  return EQkOk;
}

// With no usable satellite the prediction becomes the state, and the error code tells the caller
// that there is nothing to update with. A positive count changes nothing, not even *out.
int CheckSatPosListDecide(TQkKalmanMatrices* k, s32 satellitesUsable, s16* out) {
  if (satellitesUsable > 0) return EQkOk;
  if (k != nullptr && k->x != nullptr && k->xp != nullptr) {
    for (int row = 1; row <= kN; ++row) k->x[row][1] = k->xp[row][1];
    // These are the third terms of the three axes and of the clock; zeroing them keeps an
    // unmeasured snap from handing them on in x.
    k->x[3][1] = k->x[6][1] = k->x[9][1] = k->x[12][1] = 0.0;
  }
  if (out != nullptr) *out = 0;
  return EQkGeneralError2;
}

// Needs xp from the prediction and a cleared H, since only four entries of each row are written.
// Kind 0 fills Doppler rows, kind 2 pseudorange rows with a Doppler block below, and other kinds
// pseudorange rows only.
int FillHvMatrix(TQkKalmanMatrices* k, const TQkMeasTable* table, const TQkSatPosVel cache[],
                 const TQkEnu satPos[], const TQkEnu satVel[], s32 kind, s16* rowsFilled) {
  if (k == nullptr || table == nullptr || cache == nullptr || satPos == nullptr ||
      satVel == nullptr || rowsFilled == nullptr || k->H == nullptr || k->xp == nullptr)
    return EQkGeneralError2;
  const int used = table->satellitesUsed;
  if (used < 0 || used > kQkFilterMaxMeasurements || (kind == 2 && 2 * used > kRows))
    return Beyond(__func__, used, kQkFilterMaxMeasurements);
  *rowsFilled = 0;
  int skipped = 0;
  for (int i = 1; i <= used; ++i) {
    const int s = table->svid[i - 1];
    const int e = table->exclusion[i - 1];
    const int cached = s >= 0 && s < kSatCache ? cache[s].satellite : -1;
    const TQkEnu& p = satPos[i - 1];
    const double dE = p.east - k->xp[1][1];
    const double dN = p.north - k->xp[4][1];
    const double dU = p.up - k->xp[7][1];
    const double rho = std::sqrt(dE * dE + dN * dN + dU * dU);
    // A satellite at the user's own position has no line of sight: left out like one without
    // a prediction rather than filling the row with a division by zero.
    if (e == -1 || cached != s || !(rho > 1e-3)) {
      // The distance test is written as "not greater", so a NaN distance is skipped as well. A
      // satellite number of 33 or more gets cached = -1, which cannot match it.
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fK,%i,%i,%i", s, e, cached);
      ++skipped;
      continue;
    }
    // The derivatives of the range with respect to the user's position: the unit vector to the
    // satellite, negated. Offsets of 3 east and 4 up give rho = 5, hE = -0.6 and hU = -0.8. A
    // satellite velocity of 100 east then gives own = 60, positive when it recedes.
    const double hE = -dE / rho, hN = -dN / rho, hU = -dU / rho;
    const TQkEnu& v = satVel[i - 1];
    const double own = -(hE * v.east + hN * v.north + hU * v.up);
    // Skipped satellites leave no gap: after one skip, measurement 4 goes to row 3.
    const int row = i - skipped;
    if (kind == 0) {
      k->H[row][2] = hE;
      k->H[row][5] = hN;
      k->H[row][8] = hU;
      k->H[row][11] = 1.0;
      k->z[row][1] = own;
      k->G[row][1] = hE;
      k->G[row][2] = hN;
      k->G[row][3] = hU;
      k->G[row][4] = 1.0;
    } else {
      k->H[row][1] = hE;
      k->H[row][4] = hN;
      k->H[row][7] = hU;
      k->H[row][10] = 1.0;
      if (kind == 2) {
        // The Doppler block starts after `used` rows: with 5 measurements and none skipped, the
        // third fills rows 3 and 8.
        const int rate = row + used;
        k->H[rate][2] = hE;
        k->H[rate][5] = hN;
        k->H[rate][8] = hU;
        k->H[rate][11] = 1.0;
        k->z[row][1] = own;
        k->r[row][1] = rho;
      }
    }
    ++*rowsFilled;
  }
  return EQkOk;
}

// Turns the measurement count in k->rows into the final row count and computes K for it. For kind
// 2, 8 measurements with d = 1, cr = 2 and a = 1 give 16 + 1 - 2 - 1 = 14 rows. As k->rows is
// overwritten, a repeated kind 2 call must pass a nonzero keep, or the count would be doubled
// again.
int CalcKalmanGain(TQkKalmanMatrices* k, TQkKalmanCovariances* c, s32 kind, s32 a, s16 cr, s32,
                   s16 d, s16 keep, u8* pad, u32 padSize) {
  if (!StateLaid(k) || !CovLaid(c) || k->H == nullptr || k->K == nullptr)
    return EQkGeneralError2;
  int rows = k->rows;
  if (kind == 0)
    rows = rows - a + (d == 1 ? 1 : 0);
  else if (kind == 2 && keep == 0)
    rows = 2 * rows + d - cr - a;
  if (rows <= 0) {
    // The count is stored even here: with 0 rows, UpdateStateVecbyInnovation then sets x to the
    // prediction, while a negative count makes it return an error.
    k->rows = static_cast<s16>(rows);
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1fX,%i,%i,%i", cr, rows, a);
    return EQkGeneralError2;
  }
  const int capacity = kind == 0 ? kRvRows : kRrRows;
  if (rows > capacity || rows > kRows) return Beyond(__func__, rows, capacity);
  TQkDMatrix P = kind == 0 ? c->Pv : c->Pr;
  TQkDMatrix R = kind == 0 ? c->Rv : c->Rr;
  // One NaN or infinity would spread through S into the whole gain. This exit leaves k->rows and K
  // unchanged.
  if (!Finite(k->H, rows, kN) || !Finite(R, rows, rows) || !Finite(P, kN, kN)) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1gB,%i,%i", kind, rows);
    return EQkGeneralError2;
  }
  k->rows = static_cast<s16>(rows);
  u8* cursor = pad;
  u32 remaining = pad == nullptr ? 0 : padSize;
  float *fK = nullptr, *fP = nullptr, *fH = nullptr, *fR = nullptr;
  if (pad != nullptr && FloatCopy(&fK, nullptr, kN, rows, &cursor, &remaining) &&
      FloatCopy(&fP, P, kN, kN, &cursor, &remaining) &&
      FloatCopy(&fH, k->H, rows, kN, &cursor, &remaining) &&
      FloatCopy(&fR, R, rows, rows, &cursor, &remaining) &&
      QkKalmanGain(fK, fP, fH, fR, kN, static_cast<u32>(rows), cursor, remaining) == EQkOk) {
    QkMathFloat2Dmatrix(k->K, fK, kN, rows);
    return EQkOk;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1fY");
  return GainDouble(k, P, R, rows);
}

// Computes x = xp + K nu. For kind 2 it first joins the two innovation vectors in nu, pseudoranges
// above Doppler as in H. Call it once per set of innovations: a second call would take the joined
// vector's first rows for Doppler values.
int UpdateStateVecbyInnovation(TQkKalmanMatrices* k, const TQkMeasTable* table, s32 kind, s32 b,
                               s16 cr, s32, s16 d) {
  if (!StateLaid(k) || k->K == nullptr || k->nu == nullptr || k->dx == nullptr ||
      table == nullptr)
    return EQkGeneralError2;
  const int rows = k->rows;
  if (rows < 0 || rows > kRows) return Beyond(__func__, rows, kRows);
  if (kind == 2) {
    const int N = table->satellitesUsable;
    const int total = 2 * N + d - b - cr;
    if (rows < total) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1fH,%i,%i", 2 * N, rows);
      return EQkGeneralError2;
    }
    // b counts the removed Doppler rows and cr the removed pseudorange rows; the extra row d
    // belongs to the range block. N = 3, b = 1, cr = 0 and d = 1 give 2 rates and 4 ranges, so the
    // rates move to rows 5 and 6.
    const int rates = N - b;
    const int ranges = N + d - cr;
    if (rates < 0 || ranges < 0 || k->nuRange == nullptr) return Beyond(__func__, total, rows);
    if (!Finite(k->nu, rates, 1) || !Finite(k->nuRange, ranges, 1)) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1gB,%i,%i", kind, rows);
      return EQkGeneralError2;
    }
    // The block moves towards higher rows over itself: copy from its end.
    for (int i = rates; i >= 1; --i) k->nu[ranges + i][1] = k->nu[i][1];
    // Must follow the move above, because it overwrites the rows where the Doppler innovations
    // stood.
    for (int i = 1; i <= ranges; ++i) k->nu[i][1] = k->nuRange[i][1];
  }
  if (!Finite(k->nu, rows, 1)) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1gB,%i,%i", kind, rows);
    return EQkGeneralError2;
  }
  if (rows == 0) {
    // Without rows the correction is zero and x becomes xp.
    MzeroD(k->dx, kN, 1);
  } else {
    MMultD(k->dx, k->K, k->nu, kN, rows, rows, 1);
  }
  MAddD(k->x, k->xp, k->dx, kN, 1);
  return EQkOk;
}

// Computes P = (I - K H) P. This short form holds only for the gain derived from the same P, H and
// R, so it must run after CalcKalmanGain with none of them changed in between.
int UpdatePcovMatrix(TQkKalmanMatrices* k, TQkKalmanCovariances* c, const TQkMeasTable* table,
                     s32 kind, s16 a, s16 b, s32, u8* pad, u32 padSize) {
  if (!StateLaid(k) || !CovLaid(c) || k->K == nullptr || k->H == nullptr || table == nullptr)
    return EQkGeneralError2;
  const int rows = k->rows;
  if (rows < 0 || rows > kRows) return Beyond(__func__, rows, kRows);
  if (kind == 2) {
    const int N = table->satellitesUsable;
    // The gain must cover the rows that remain: N = 8 with a = 1 and b = 2 needs at least 13.
    if (2 * N - a - b > rows) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, "UpdatePcovMatrixOptimized", "a1g1,%i,%i",
                            2 * N, rows);
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1fE");
      qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "a1fD,%i,%i", 2 * N, rows);
      return EQkGeneralError2;
    }
  }
  TQkDMatrix P = kind == 0 ? c->Pv : c->Pr;
  u8* cursor = pad;
  u32 remaining = pad == nullptr ? 0 : padSize;
  float *fK = nullptr, *fP = nullptr, *fH = nullptr;
  if (pad != nullptr && FloatCopy(&fK, k->K, kN, rows, &cursor, &remaining) &&
      FloatCopy(&fP, P, kN, kN, &cursor, &remaining) &&
      FloatCopy(&fH, k->H, rows, kN, &cursor, &remaining) &&
      QkKalmanCovarianceUpdate(fP, fK, fH, kN, static_cast<u32>(rows), cursor, remaining) ==
          EQkOk) {
    // P is replaced only after success, so the double path below still starts from the predicted
    // P.
    QkMathFloat2Dmatrix(P, fP, kN, kN);
    return EQkOk;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1fE");
  if (rows == 0) return EQkOk;  // no measurement: P stays the prediction
  // I is rebuilt whole: after an earlier fall-back it holds a product, not the identity.
  MzeroD(k->I, kN, kN);
  for (int i = 1; i <= kN; ++i) k->I[i][i] = 1.0;
  MMultD(k->W1, k->K, k->H, kN, rows, rows, kN);
  MSubstructD(k->W1, k->I, k->W1, kN, kN);
  MMultD(k->I, k->W1, P, kN, kN, kN, kN);
  Copy(P, k->I, kN, kN);
  return EQkOk;
}
