// Dilution of precision, first-fix error estimate, DOP watch and snapshot-fix pieces.
#include "position/dop.h"

#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "position/height_lookup.h"
#include "records/tracking.h"
#include "position/vel_regression_helpers.h"

namespace {

constexpr u32 kModule = kQkLogModuleData;
// CalcTrackingHDOP_Util and CalcFirstFixLMS share the Ht, scratch0 and scratch1 slots, so running
// one overwrites what the other left there. The DOP design has its own slot and outlives both.
constexpr int kSlotGain = 2, kSlotScratch0 = 6, kSlotScratch1 = 7, kSlotHtR = 9, kSlotHt = 10,
              kSlotHtRH = 11, kSlotDop = 14;
constexpr double kRadToDeg = 57.29577951308232;
static_assert(QkDMatrix2Size(kQkDopDesignRows, 4) <= kQkLsqBufferBytes);

TQkDMatrix Slot(TQkLsqWork* w, int slot, int rows, int cols) {
  return dmatrix2(rows, cols, w->storage[slot]);
}

struct TDops {
  double h, p, v;
};

// DOPs of Q when its horizontal diagonal is not negative.
bool DopsOf(TQkDMatrix q, TDops* d) {
  if (q[1][1] < 0.0 || q[2][2] < 0.0) return false;
  // The clock term q[4][4] takes no part. A diagonal of 1.0, 0.44, 2.56 gives h = sqrt(1.44) =
  // 1.2, p = sqrt(4.0) = 2.0 and v = 1.6.
  d->h = std::sqrt(q[1][1] + q[2][2]);
  d->p = std::sqrt(q[1][1] + q[2][2] + q[3][3]);
  d->v = std::sqrt(q[3][3]);
  return true;
}

// Unit vector from the reference towards the Earth's centre, local frame (east, north, up).
void EarthCentreRow(TQkDMatrix h, int row, const TQkEcef* reference) {
  TQkEcef origin{0.0, 0.0, 0.0};
  TQkEnu c{};
  Ecef2EnuCoord(&origin, reference, &c);
  double len = std::sqrt(c.north * c.north + c.east * c.east + c.up * c.up);
  // Keeps the division below finite when the reference lies at the Earth's centre.
  if (len < 1e-9) len = 0.1;
  h[row][1] = c.east / len;
  h[row][2] = c.north / len;
  h[row][3] = c.up / len;
  // The constraint does not depend on the receiver clock, hence 0 here against 1 in a satellite
  // row.
  h[row][4] = 0.0;
}

// d points from the user to the satellite. The range shrinks as the user moves that way, hence the
// minus signs: a satellite straight overhead gives (0, 0, -1, 1).
void SatelliteRow(TQkDMatrix h, int row, const TQkEnu& d) {
  double r = std::sqrt(d.north * d.north + d.east * d.east + d.up * d.up);
  if (r <= 0.0) r = 1.0;
  h[row][1] = -d.east / r;
  h[row][2] = -d.north / r;
  h[row][3] = -d.up / r;
  h[row][4] = 1.0;
}

}  // namespace

// Callers write their rows through this layout and CalcTrackingHDOP then lays the slot out again,
// so a repeated call has to keep the stored values.
TQkDMatrix LsqDopDesign(TQkLsqWork* w) {
  w->dopDesign = Slot(w, kSlotDop, kQkDopDesignRows, 4);
  return w->dopDesign;
}

int CalcTrackingHDOP_Util(TQkLsqWork* w, s16 rows, s16 columns) {
  if (w == nullptr || rows < 1 || rows > kQkDopDesignRows || columns != 4)
    return EQkGeneralError2;
  TQkDMatrix h = LsqDopDesign(w);
  w->Ht = Slot(w, kSlotHt, columns, rows);
  w->scratch0 = Slot(w, kSlotScratch0, columns, columns);
  w->scratch1 = Slot(w, kSlotScratch1, columns, 1);
  MTransposeD(w->Ht, h, rows, columns);
  MMultD(w->scratch0, w->Ht, h, columns, rows, rows, columns);
  // gaussjD solves and inverts together. Only the inverse left in scratch0 is wanted, so the
  // right-hand side is a zero column.
  MzeroD(w->scratch1, columns, 1);
  int rc = gaussjD(w->scratch0, columns, w->scratch1, 1);
  if (rc < 0) qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1eS");
  return rc;
}

int CalcTrackingHDOP(TQkTracking* t, TQkLsqWork* w, s16 n, double* hdop, double* pdop,
                     double* vdop, const TQkEcef* reference, s16 mode) {
  if (t == nullptr || w == nullptr || hdop == nullptr || pdop == nullptr || vdop == nullptr ||
      reference == nullptr)
    return EQkGeneralError2;
  // Stored before the range check, so a rejected count is recorded too.
  t->dopSatellites = n;
  // The design has 34 rows and the constraint may need one, so n runs from 3 to 33.
  if (n < 3 || n >= kQkDopDesignRows) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1eR,%i", n);
    return 0;
  }
  TQkDMatrix h = LsqDopDesign(w);
  int rows = n;
  if (mode == 0 && n <= 7) {
    rows = n + 1;
    h[rows][1] = h[rows][2] = h[rows][4] = 0.0;
    h[rows][3] = 1.0;
  } else if (mode != 0 && n == 3) {
    // Three satellite rows cannot determine four unknowns; without a fourth row H'H would be
    // singular.
    rows = 4;
    EarthCentreRow(h, 4, reference);
  }
  TDops d{};
  // a singular design leaves the previous DOPs
  if (CalcTrackingHDOP_Util(w, static_cast<s16>(rows), 4) < 0) return 0;
  if (DopsOf(w->scratch0, &d)) {
    *hdop = d.h;
    *pdop = d.p;
    *vdop = d.v;
  }
  // In mode 0 four rows mean three satellites plus the constraint, and dropping the constraint
  // would leave a singular design.
  if (mode != 0 || rows <= 4) return 0;
  if (n <= 7) {
    // The constraint is the last row, so passing n instead of n + 1 leaves it out. If this second
    // inversion fails, the context keeps the DOPs it had.
    if (CalcTrackingHDOP_Util(w, n, 4) >= 0 && DopsOf(w->scratch0, &d)) {
      t->vdop = d.v;
      t->hdop = d.h;
      t->pdop = d.p;
    }
  } else {
    t->hdop = t->savedHdop;
    t->pdop = t->savedPdop;
    t->vdop = t->savedVdop;
  }
  return 0;
}

int CalcHDOP_BCEphemeris(const TQkSatPosVel predicted[33], TQkLsqWork* w, TQkTracking* t,
                         TQkMaskDop* out, const TQkEnu satPositions[], const TQkEcef* reference,
                         s16 altitudeFlag) {
  if (predicted == nullptr || w == nullptr || t == nullptr || out == nullptr ||
      satPositions == nullptr || reference == nullptr)
    return EQkGeneralError2;
  // Written first, so that the early returns below leave 99 rather than stale values.
  out->hdop = out->pdop = 99.0;
  TQkDMatrix h = LsqDopDesign(w);
  const TQkKalmanMatrices& k = t->kalman;
  // The initialiser runs north, east, up, which is why state term 4 comes before term 1. Without a
  // state vector the user sits at the local origin.
  const TQkEnu user = k.x != nullptr ? TQkEnu{k.x[4][1], k.x[1][1], k.x[7][1]} : TQkEnu{};
  int rows = 0;
  const int n = t->prepared.satelliteCount < kQkPreparedEntries ? t->prepared.satelliteCount
                                                                 : kQkPreparedEntries;
  // Stops at 33 satellite rows, which keeps the 34th free for the Earth row.
  for (int i = 0; i < n && rows < kQkDopDesignRows - 1; ++i) {
    s16 svid = t->prepared.svid[i];
    // The range test must come before the shift, which is undefined for svid 33 and above.
    // Satellite 5, for example, tests bit 4 of the mask.
    if (svid < 1 || svid > 32 || (out->mask & (1u << (svid - 1))) == 0) continue;
    if (t->prepared.exclusion[i] == -1 || predicted[svid].satellite != svid) {
      qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "e2w,%i,%i,%i", svid,
                            t->prepared.exclusion[i], predicted[svid].satellite);
      continue;
    }
    TQkEnu d{satPositions[i].north - user.north, satPositions[i].east - user.east,
             satPositions[i].up - user.up};
    SatelliteRow(h, ++rows, d);
  }
  if (rows < 3) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "e2v,%i,%i", rows, n);
    return EQkGeneralError2;
  }
  // With exactly three satellites the Earth row is needed to solve for four unknowns, whatever the
  // flag says.
  if (altitudeFlag == 1 || rows == 3) EarthCentreRow(h, ++rows, reference);
  TDops d{};
  if (CalcTrackingHDOP_Util(w, static_cast<s16>(rows), 4) < 0 || !DopsOf(w->scratch0, &d))
    return 0;
  out->hdop = d.h;
  out->pdop = d.p;
  return 0;
}

int FirstFixERR_Hdop(TQkTracking* t, double sigma, double* errorEstimate) {
  if (t == nullptr) return EQkGeneralError2;
  const s16 n = t->prepared.satelliteCount;
  if (n < 3) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1ex,%i", n);
    return 0;
  }
  TQkDMatrix h = LsqDopDesign(&t->lsq);
  // Rows beyond the 33rd satellite are dropped, again to leave space for a constraint row.
  const int rows = n < kQkDopDesignRows ? n : kQkDopDesignRows - 1;
  for (int k = 0; k < rows; ++k) SatelliteRow(h, k + 1, t->satPositionLocal[k]);
  // The saved DOPs take the constrained design. The second call below writes the current ones,
  // which for 4 to 7 satellites end up unconstrained; with three satellites both sets stay equal.
  CalcTrackingHDOP(t, &t->lsq, static_cast<s16>(rows), &t->savedHdop, &t->savedPdop,
                   &t->savedVdop, &t->userEcef, 0);
  t->hdop = t->savedHdop;
  t->pdop = t->savedPdop;
  t->vdop = t->savedVdop;
  if (n > 3)
    CalcTrackingHDOP(t, &t->lsq, static_cast<s16>(rows), &t->hdop, &t->pdop, &t->vdop,
                     &t->userEcef, 0);
  // With five satellites and VDOP 2, sigma 30 gives 60 x 2 + 50 = 170 m, while sigma 10 uses the
  // fixed 40 and gives 130 m.
  double e = n < 4 ? 500.0 : (sigma > 20.0 ? 2.0 * sigma : 40.0) * t->vdop + 50.0;
  if (errorEstimate != nullptr) *errorEstimate = e;
  // CalcTrackingHDOP stored the clamped row count, so the full count is put back.
  t->dopSatellites = n;
  return 0;
}

int UpdateTrackStatusByHdop(TQkTracking* t, s16 which) {
  if (t == nullptr) return EQkGeneralError2;
  const double d = which == 1 ? t->savedHdop : t->hdop;
  int index = t->dopRingIndex;
  // An index outside the ring restarts at 0 instead of writing past the array.
  if (index < 0 || index >= kQkDopRing) index = 0;
  t->dopRing[index] = static_cast<float>(d);
  t->dopRingIndex = static_cast<s16>((index + 1) % kQkDopRing);
  if (t->snapCounter >= 16) {
    int above = 0;
    double sum = 0.0;
    for (float v : t->dopRing) {
      if (v > 50.0f) ++above;
      sum += v;
    }
    // The new HDOP is already in the ring and counts here. This exit leaves trackingError
    // unchanged.
    if (above > 28) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1ev,%i,%4.4f", above,
                            sum / kQkDopRing);
      UpdateUserPosByPredStateVector(&t->kalman, &t->filterTraject, 2);
      for (double& a : t->filterTraject.acceleration) a = 0.0;
      t->dopWatch[0] = -1;
      t->dopWatch[1] = 1;
      return EQkGeneralError2;
    }
  }
  // An HDOP of 6 or less leaves the earlier error estimate standing; nothing here lowers it.
  if (d > 15.0)
    t->trackingError = 1000.0f;
  else if (d > 6.0)
    t->trackingError = 500.0f;
  return 0;
}

double SnapshotWeight(float snr) {
  // The bounds are strict: exactly 32 dB falls into the next class and weighs 1/225.
  if (snr > 32.0f) return 1.0 / 49.0;
  if (snr > 25.0f) return 1.0 / 225.0;
  if (snr > 18.0f) return 1.0 / 400.0;
  if (snr > 15.0f) return 1.0 / 1600.0;
  return 1.0 / 4900.0;
}

int SetR_FF(TQkKalmanCovariances* covariances, const TQkPreparedList* list,
            const s16 exclusion[]) {
  if (covariances == nullptr || covariances->Rv == nullptr || list == nullptr ||
      exclusion == nullptr)
    return EQkGeneralError2;
  TQkDMatrix R = covariances->Rv;
  int count = list->measurementCount < covariances->m ? list->measurementCount : covariances->m;
  if (count > kQkPreparedEntries) count = kQkPreparedEntries;
  int used = 0;
  for (int k = 0; k < count; ++k) {
    // Excluded entries leave no gap on the diagonal: with exclusion {0, 1, 0} the third entry goes
    // to R[2][2]. Off-diagonal elements are not written, so the caller has to have zeroed them.
    if (exclusion[k] == 1) continue;
    ++used;
    R[used][used] = SnapshotWeight(list->entries[k].snr);
  }
  return 0;
}

int CalcFirstFixLMS(TQkLsqWork* w, const TQkKalmanCovariances* covariances, s16 removedRows,
                    s16 columns) {
  if (w == nullptr || covariances == nullptr || covariances->Rv == nullptr || w->H == nullptr ||
      w->measurement == nullptr || columns < 1)
    return EQkGeneralError2;
  TQkDMatrix R = covariances->Rv;
  // The reduced count is stored back, so a second call with the same removedRows would subtract
  // them again. It stays reduced even when a later step fails.
  const int rows = w->rowCount - removedRows;
  if (rows < 1 || rows > kQkLsqMaxRows) return EQkGeneralError2;
  w->rowCount = static_cast<s16>(rows);
  // The work matrices are square with side m, the larger of the row count and the configured
  // minimum, and the unknowns must fit in it too.
  const int m = rows > w->minMatrixSize ? rows : w->minMatrixSize;
  if (m > kQkLsqMatrixRows || columns > m) return EQkGeneralError2;
  w->Ht = Slot(w, kSlotHt, m, m);
  w->HtR = Slot(w, kSlotHtR, m, m);
  w->HtRH = Slot(w, kSlotHtRH, m, m);
  w->gain = Slot(w, kSlotGain, m, m);
  w->scratch0 = Slot(w, kSlotScratch0, m, m);
  TQkDMatrix x = Slot(w, kSlotScratch1, m, m);
  MTransposeD(w->Ht, w->H, rows, columns);
  MMultD(w->HtR, w->Ht, R, columns, rows, rows, rows);
  MMultD(w->HtRH, w->HtR, w->H, columns, rows, rows, columns);
  MzeroD(w->scratch0, columns, 1);
  // Replaces H'WH by its inverse in place, which the gain product below relies on; the zero
  // right-hand side is a dummy.
  int rc = gaussjD(w->HtRH, columns, w->scratch0, 1);
  if (rc < 0) return rc;
  MMultD(w->gain, w->HtRH, w->HtR, columns, columns, columns, rows);
  w->scratch1 = x;
  MMultD(x, w->gain, w->measurement, columns, rows, rows, 1);
  // The inverse has served the gain; its first column takes the solution X, where the
  // snapshot fixes read it.
  for (int j = 1; j <= columns; ++j) w->HtRH[j][1] = x[j][1];
  // Residuals are 1-based like the matrix rows, so element 0 is not written.
  for (int i = 1; i <= rows; ++i) {
    double hx = 0.0;
    for (int j = 1; j <= columns; ++j) hx += w->H[i][j] * x[j][1];
    w->residuals[i] = w->measurement[i][1] - hx;
  }
  w->residualCount = rows;
  return rc;
}

// fewSatellites is only ever set, and use is cleared only in mode 1, so the caller must initialise
// both. The counter goes up each time aiding is chosen.
int FirstFixAltSatDecision(s16 n, s16 mode, s16 flag, u16* counter, u16* use,
                           s32* fewSatellites) {
  if (counter == nullptr || use == nullptr || fewSatellites == nullptr) return EQkGeneralError2;
  // In mode 1 a flag of 1 also aids a four-satellite fix; otherwise four satellites clear use but
  // still count as few.
  const int limit = flag == 1 ? 5 : 4;
  switch (mode) {
    case 2:
      // More than nine satellites leave all three outputs as they were.
      if (n > 9) break;
      ++*counter;
      *use = 1;
      if (n <= 6) *fewSatellites = 1;
      break;
    case 4:
      ++*counter;
      *use = 1;
      if (n <= 6) *fewSatellites = 1;
      break;
    case 1:
      if (n < limit) {
        ++*counter;
        *use = 1;
        *fewSatellites = 1;
      } else {
        *use = 0;
        if (n <= 6) *fewSatellites = 1;
      }
      break;
    default:
      if (n <= 6) *fewSatellites = 1;
      break;
  }
  return 0;
}

int GetFFExtAltitude(TQkTracking* t, const TQkEcef* position, TQkLla* geodetic, TQkEcef* ecef,
                     s32 source, double* radius, s16 n, s16 flag, s16* use) {
  if (t == nullptr || position == nullptr || geodetic == nullptr || ecef == nullptr ||
      radius == nullptr || use == nullptr)
    return EQkGeneralError2;
  Ecef2LlaC(position, geodetic);
  // Used unless the database branch replaces it, so a failed lookup still yields a point, along
  // with the negative result.
  double altitude = t->aidingAltitude;
  int rc = 0;
  if (source == 4) {
    const double at[3] = {geodetic->latitude * kRadToDeg, geodetic->longitude * kRadToDeg,
                          geodetic->height};
    s16 found[2] = {kQkHeightNone, kQkHeightQualityNone};
    rc = QkPositionHeightGet(t->heightDatabase, at, found);
    if (rc < 0 || found[1] == kQkHeightQualityNone) {
      if (*use > 0) t->databaseHeightFlag = 0;
    } else if (*use > 0 && flag == 1 && n > 3) {
      // With more than three satellites and the flag set, the height is only marked as found; the
      // point keeps the earlier aiding altitude.
      t->databaseHeightFlag = 1;
    } else if (*use > 0) {
      // Stored in the context, so later calls with another source start from this height.
      t->aidingAltitude = found[0];
      t->aidingAltitudeQuality = found[1];
      t->databaseHeightFlag = 1;
      altitude = found[0];
    }
  }
  // Latitude and longitude stay those of position; only the height changes before converting back.
  geodetic->height = altitude;
  Lla2EcefC(geodetic, ecef);
  *radius = std::sqrt(ecef->x * ecef->x + ecef->y * ecef->y + ecef->z * ecef->z);
  return rc;
}
