// First fix without a prior position: entry point, solver, quality gates, report and DOPs.
#include "position/first_fix.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "position/dop.h"
#include "position/first_fix_search.h"

namespace {

using namespace firstfix;

constexpr u32 kModule = kQkLogModuleData;
constexpr int kRejectedFix = -2603;
constexpr double kBiasOffsetS = 0.02;  // s, taken off the reported clock bias
constexpr s32 kLimitThreeFrames = 5000;  // m, range-residual limits by list mode
constexpr s32 kLimitOneFrame = 1000;
constexpr s32 kLimitFewSatellites = 3000;  // fewer than 5 satellites
constexpr float kMinPlausible = 1000.0f;
constexpr float kMaxPlausible = 1e10f;

u32 Round8(u32 n) { return (n + 7u) & ~7u; }

// Matrix areas of the database storage, each sized for the largest layout.
constexpr u32 kAreaH = QkDMatrix2Size(kQkFirstFixMatrixRows, kQkFirstFixUnknowns);
constexpr u32 kAreaW = QkDMatrix2Size(kQkFirstFixMatrixRows, kQkFirstFixMatrixRows);
constexpr u32 kAreaY = QkDMatrix2Size(kQkFirstFixMatrixRows, 1);
constexpr u32 kAreaT = QkDMatrix2Size(kQkFirstFixUnknowns, kQkFirstFixMatrixRows);
constexpr u32 kAreaN = QkDMatrix2Size(kQkFirstFixUnknowns, kQkFirstFixUnknowns);

// Lays the matrices out for rows rows. False (logged) when they do not fit or fail.
bool LayOut(TQkFirstFixDb* db, int rows) {
  if (rows < 1 || rows > kQkFirstFixMatrixRows) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "fXa,%d", rows);
    return false;
  }
  u8* at = db->storage;
  TQkFirstFixMatrices& m = db->matrices;
  m.H = dmatrix2(rows, kQkFirstFixUnknowns, at);
  m.W = dmatrix2(rows, rows, at += kAreaH);
  m.Y = dmatrix2(rows, 1, at += kAreaW);
  m.Ht = dmatrix2(kQkFirstFixUnknowns, rows, at += kAreaY);
  m.HtW = dmatrix2(kQkFirstFixUnknowns, rows, at += kAreaT);
  m.N = dmatrix2(kQkFirstFixUnknowns, kQkFirstFixUnknowns, at += kAreaT);
  m.b = dmatrix2(kQkFirstFixUnknowns, 1, at += kAreaN);
  static_assert(kAreaH + kAreaW + kAreaY + 2 * kAreaT + kAreaN +
                    QkDMatrix2Size(kQkFirstFixUnknowns, 1) <= kQkFirstFixMatrixBytes);
  if (m.H == nullptr || m.W == nullptr || m.Y == nullptr || m.Ht == nullptr ||
      m.HtW == nullptr || m.N == nullptr || m.b == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "fXb,%d", rows);
    return false;
  }
  return true;
}

// Radius of the point at the assumed height (m above the ellipsoid) below position: the Earth
// row's target.
double SurfaceRadius(const TQkEcef& position, double height) {
  TQkLla below{};
  NAV_ECEF2LLH(&position, &below);
  below.longitude = 0.0;
  below.height = height;
  TQkEcef s{};
  NAV_LLH2ECEF(&below, &s);
  return std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
}

double Norm(const TQkEcef& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

struct TDop {
  double p, h, v;
};

// DOPs of the first rows of H (unweighted); false when singular or a diagonal is negative.
bool DopOf(TQkFirstFixDb* db, int rows, TDop* out) {
  if (CalcHdopUtil(db, rows, kQkFirstFixUnknowns) < 0) return false;
  TQkDMatrix n = db->matrices.N;
  if (n[1][1] < 0.0 || n[2][2] < 0.0 || n[3][3] < 0.0) return false;
  out->h = std::sqrt(n[1][1] + n[2][2]);
  out->p = std::sqrt(n[1][1] + n[2][2] + n[3][3]);
  out->v = std::sqrt(n[3][3]);
  return true;
}

}  // namespace

u32 NavFirstFixAutonomous_MemSize() {
  return Round8(kQkPredictedSlots * sizeof(TQkSatPosVel)) + Round8(sizeof(TQkFirstFixTimingTable)) +
         Round8(sizeof(TQkFirstFixDb));
}

void NAV_LLH2ECEF(const TQkLla* geodetic, TQkEcef* ecef) { Lla2EcefC(geodetic, ecef); }
void NAV_ECEF2LLH(const TQkEcef* ecef, TQkLla* geodetic) { Ecef2LlaC(ecef, geodetic); }

void Build_W_matrix_by_foppler_Range_Earth_3Sat(const TQkFirstFixDb* db, TQkDMatrix W) {
  const int rows = db->count + 1;
  MzeroD(W, rows, rows);
  for (int i = 1; i <= db->count; ++i) W[i][i] = kQkFirstFixSatWeight;
  W[rows][rows] = kQkFirstFixEarthWeight;
}

double FirstFixHorizontalError(TQkDMatrix inverse, const TQkEcef& position, const double* residuals, int n,
                               int earthRows, double priorVariance) {
  // The range scatter about the solution (satellite residuals over the redundancy); a fix
  // without redundancy says nothing about it, so the weights' own range sigma stands in.
  const int redundancy = n + earthRows - kQkFirstFixUnknowns;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += residuals[i] * residuals[i];
  const double sigma2 = redundancy > 0 ? std::fmax(sum / redundancy, priorVariance) : 1.0 / kQkFirstFixSatWeight;
  // The position cofactor in units of one satellite row, rotated onto east and north.
  TQkLla at{};
  NAV_ECEF2LLH(&position, &at);
  const double sl = std::sin(at.latitude), cl = std::cos(at.latitude);
  const double so = std::sin(at.longitude), co = std::cos(at.longitude);
  const double east[3] = {-so, co, 0.0};
  const double north[3] = {-sl * co, -sl * so, cl};
  double hh = 0.0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) hh += (east[a] * east[b] + north[a] * north[b]) * inverse[a + 1][b + 1];
  const double h2 = hh * kQkFirstFixSatWeight * sigma2;
  return h2 > 0.0 && std::isfinite(h2) ? std::sqrt(h2) : -1.0;
}

int CalcHdopUtil(TQkFirstFixDb* db, int rows, int columns) {
  TQkFirstFixMatrices& m = db->matrices;
  MTransposeD(m.Ht, m.H, rows, columns);
  MMultD(m.N, m.Ht, m.H, columns, rows, rows, columns);
  const int rc = gaussjD(m.N, columns, m.b, 1);
  if (rc < 0) qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fXc,%d,%d", rc, rows);
  return rc;
}

int NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats(
    TQkFirstFixDb* db, const TQkSatPosVel* sats, const TQkRawResults* raw, TQkAgpsTime snapTime,
    TQkFirstFixResult* result, u32* errorFlags, const double* pseudoranges,
    const TQkFirstFixTimingTable* table, s32* count, double assumedHeight) {
  int rc = Calculate_SV_clock_dt_Update_DB_3Sats(db, sats, pseudoranges, raw, table);
  if (rc < 0) {
    result->position = TQkEcef{-1.0, -1.0, -1.0};
    return rc;
  }
  const int n = db->count;
  const int rows = n + 1;
  if (n > kQkFirstFixMaxSolve || !LayOut(db, rows)) return EQkGeneralError2;
  TQkFirstFixMatrices& m = db->matrices;
  Build_W_matrix_by_foppler_Range_Earth_3Sat(db, m.W);
  // Without an assumed height the row holds the surface (0 m) only until the solution has
  // converged; with four or more satellites, which fix position and clock alone, the
  // iteration then goes on without it.
  const bool heightKnown = std::isfinite(assumedHeight);
  const double target = heightKnown ? assumedHeight : 0.0;
  bool n4Free = !heightKnown && n >= 4;
  TQkEcef x = result->position;
  double clock = 0.0;
  double residuals[kQkFirstFixMaxSolve];
  double step2 = 0.0;
  int iterations = 0;
  // The Earth row (needed by three satellites, and a steady start for more) pulls the solution
  // towards its target height with a weight that matches the loose satellite weights: a
  // receiver 500 m above the target comes out some 350 m low with six satellites. Hence the
  // target is the height the caller assumes, and an unknown height is dropped once the
  // constrained solution has converged; a singular unconstrained design keeps the constraint.
  bool constrained = true;
  int used = rows;
  do {
    UpdateClockBias_and_PseudoRange(db, &x, 600);
    for (int i = 0; i < n; ++i) {
      const TQkFirstFixSat& s = db->sats[i];
      const double p = s.predicted;
      m.H[i + 1][1] = (x.x - s.position.x) / p;
      m.H[i + 1][2] = (x.y - s.position.y) / p;
      m.H[i + 1][3] = (x.z - s.position.z) / p;
      m.H[i + 1][4] = 1.0;
      m.Y[i + 1][1] = residuals[i] = s.full - p;
    }
    // The Earth row holds the solution to the surface at the assumed height (radial direction).
    const double r = Norm(x);
    m.H[rows][1] = x.x / r;
    m.H[rows][2] = x.y / r;
    m.H[rows][3] = x.z / r;
    m.H[rows][4] = 0.0;
    m.Y[rows][1] = SurfaceRadius(x, target) - r;
    used = constrained ? rows : n;
    MTransposeD(m.Ht, m.H, used, kQkFirstFixUnknowns);
    MMultD(m.HtW, m.Ht, m.W, kQkFirstFixUnknowns, used, used, used);
    MMultD(m.N, m.HtW, m.H, kQkFirstFixUnknowns, used, used, kQkFirstFixUnknowns);
    MMultD(m.b, m.HtW, m.Y, kQkFirstFixUnknowns, used, used, 1);
    rc = gaussjD(m.N, kQkFirstFixUnknowns, m.b, 1);
    if (rc < 0 && !constrained) {
      // Singular without the Earth: back to the constrained solution at this point.
      constrained = true;
      n4Free = false;
      continue;
    }
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fXd,%d,%d", rc, n);
      return EQkGeneralError2;
    }
    x.x += m.b[1][1];
    x.y += m.b[2][1];
    x.z += m.b[3][1];
    clock = m.b[4][1];
    step2 = m.b[1][1] * m.b[1][1] + m.b[2][1] * m.b[2][1] + m.b[3][1] * m.b[3][1];
    ++iterations;
    if (step2 < kQkFirstFixConverged && constrained && n4Free) {
      constrained = false;  // converged on the Earth: go on with the satellites alone
      n4Free = false;
      step2 = kQkFirstFixConverged;
    }
  } while (step2 >= kQkFirstFixConverged && iterations < kQkFirstFixMaxIterations);
  if (step2 >= kQkFirstFixConverged) {
    // The iteration limit, still moving: no solution to report.
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fXg,%d,%f,%d", iterations,
                          std::sqrt(step2), n);
    return EQkNotConverged;
  }
  const double rangeStd = STD_Double(residuals, n);
  result->fixTime = snapTime;
  result->position = x;
  result->clockBias = clock + db->clockOffset;
  // The range scatter the satellites' SNRs stand for (the snapshot fix's weights).
  double prior = 0.0;
  for (int i = 0; i < n; ++i) prior += 1.0 / SnapshotWeight(db->sats[i].snr);
  result->errorEstimate = FirstFixHorizontalError(m.N, x, residuals, n, used - n, prior / n);
  result->rangeStd = rangeStd;
  result->count = static_cast<u16>(n);
  for (int i = 0; i < n; ++i) result->svids[i] = static_cast<u8>(db->sats[i].svid);
  *count = n;
  double largest = 0.0;
  for (int k = 1; k <= kQkFirstFixUnknowns; ++k) largest = std::fmax(largest, m.N[k][k]);
  if (std::sqrt(largest) >= kQkFirstFixGeometry) {
    *errorFlags = kQkFirstFixErrGeometry;
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fXe,%f,%d", std::sqrt(largest), n);
    return EQkGeneralError2;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fXf,%d,%d,%f", n, iterations, rangeStd);
  return 0;
}

void CalcParametersForPositionQuality(TQkFirstFixDb* db, const TQkEcef* finalPosition,
                                      const TQkEcef* coarse, double rangeStd) {
  TQkFirstFixQuality& q = db->quality;
  const TQkEcef& p = *finalPosition;
  const int n = db->count;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    TQkFirstFixSat& s = db->sats[i];
    const TQkEcef d{s.position.x - p.x, s.position.y - p.y, s.position.z - p.z};
    s.dopplerConsistency = s.doppler * kWavelength +
                           (d.x * s.velocity.x + d.y * s.velocity.y + d.z * s.velocity.z) / Norm(d);
    sum += s.dopplerConsistency;
  }
  q.meanConsistency = n > 0 ? sum / n : 0.0;
  double var = 0.0;
  for (int i = 0; i < n; ++i) {
    const double e = db->sats[i].dopplerConsistency - q.meanConsistency;
    var += e * e;
  }
  q.stdConsistency = n > 0 ? std::sqrt(var / n) : 0.0;
  q.distance = Norm(TQkEcef{p.x - coarse->x, p.y - coarse->y, p.z - coarse->z});
  q.rangeStd = rangeStd;
  q.position = p;
  q.count = n;
  TQkLla geodetic{};
  NAV_ECEF2LLH(&p, &geodetic);
  q.height = geodetic.height;
}

int ReportInitialPosNavResult(TQkFirstFixDb* db, TQkFirstFixResult* result, bool rejectRequest,
                              s32 listMode) {
  TQkFirstFixQuality& q = db->quality;
  double limit = listMode == kQkInitialPosThreeFrames ? kLimitThreeFrames : kLimitOneFrame;
  if (result->count < 5) limit = kLimitFewSatellites;
  q.accepted = 1;
  const bool reject = rejectRequest || q.distance > kQkFirstFixMaxDistance ||
                      q.stdConsistency > kQkFirstFixMaxStd ||
                      q.meanConsistency > kQkFirstFixMaxMean || q.rangeStd > limit;
  if (!reject) {
    result->status = kQkFirstFixAccepted;
    result->position = q.position;
    result->drift = q.meanConsistency * kQkFirstFixDriftPerMps;
    // The solver's horizontal 1-sigma estimate (HDOP x range scatter); the residual spread
    // where the solver left none.
    if (!(result->errorEstimate > 0.0)) result->errorEstimate = q.rangeStd;
    result->count = static_cast<u16>(db->count);
    result->clockBias = result->clockBias / kC - kBiasOffsetS;
    return 0;
  }
  q.accepted = 0;
  result->status = kQkFirstFixRejected;
  result->clockBias = 0.0;
  qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fXg,%d,%f,%f,%f,%f,%f", kRejectedFix,
                        q.distance, q.stdConsistency, q.meanConsistency, q.rangeStd, limit);
  return rejectRequest ? EQkGeneralError2 : 0;
}

int CalcInitialFix_HDOP(TQkFirstFixDb* db, const TQkRawResults* raw,
                        const TQkFirstFixTimingTable* table, const TQkSatPosVel* sats,
                        int satelliteCount, const TQkEcef* position, double pdop[2],
                        double hdop[2], double vdop[2], s32 listMode, double elevationMask,
                        s32* usedCount, u32* usedMask, int rePrediction) {
  if (satelliteCount < 3) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fXh,%d", satelliteCount);
    return EQkGeneralError2;
  }
  if (!LayOut(db, kQkFirstFixMatrixRows)) return EQkGeneralError2;
  TQkDMatrix H = db->matrices.H;
  int rows = 0;
  u32 mask = 0;
  const int measurements = raw->count > kQkRawMeasurements ? kQkRawMeasurements : raw->count;
  for (int i = 0; i < measurements && rows < kQkFirstFixMatrixRows - 1; ++i) {
    const int svid = raw->measurements[i].svid;
    const int row = FirstFixRowOf(table, svid);
    if (row < 0 || svid < 1 || svid > 32) {
      qkxlog_with_arguments(QKLOG_DEBUG2, kModule, __func__, "fXi,%d", svid);
      continue;
    }
    const TQkSatPosVel& s = sats[svid];
    const float sum = static_cast<float>(s.position.x) + static_cast<float>(s.position.y) +
                      static_cast<float>(s.position.z);
    if (std::fabs(sum) <= kMinPlausible || std::fabs(sum) >= kMaxPlausible || s.satellite != svid ||
        (listMode == kQkInitialPosThreeFrames && table->rows[row].valid == 0)) {
      continue;
    }
    if (rePrediction >= 0) {
      if (s.elevation < elevationMask) continue;
      mask |= 1u << (svid - 1);
    }
    TQkEnu d{};
    Ecef2EnuCoord(&s.position, position, &d);
    double r = std::sqrt(d.north * d.north + d.east * d.east + d.up * d.up);
    if (r <= 0.0) r = 1.0;
    ++rows;
    H[rows][1] = -d.east / r;
    H[rows][2] = -d.north / r;
    H[rows][3] = -d.up / r;
    H[rows][4] = 1.0;
  }
  *usedCount = rows;
  *usedMask = mask;
  // The Earth row: towards the Earth's centre, no clock term.
  const TQkEcef origin{0.0, 0.0, 0.0};
  TQkEnu c{};
  Ecef2EnuCoord(&origin, position, &c);
  double len = std::sqrt(c.north * c.north + c.east * c.east + c.up * c.up);
  if (len < 1e-9) len = 0.1;
  const int earth = rows + 1;
  H[earth][1] = c.east / len;
  H[earth][2] = c.north / len;
  H[earth][3] = c.up / len;
  H[earth][4] = 0.0;
  TDop d{};
  if (rows <= 3) {
    if (DopOf(db, earth, &d)) {
      pdop[0] = pdop[1] = d.p;
      hdop[0] = hdop[1] = d.h;
      vdop[0] = vdop[1] = d.v;
    }
    return 0;
  }
  if (DopOf(db, rows, &d)) {
    pdop[0] = pdop[1] = d.p;
    hdop[0] = hdop[1] = d.h;
    vdop[0] = vdop[1] = d.v;
  }
  if (DopOf(db, earth, &d)) {
    pdop[1] = d.p;
    hdop[1] = d.h;
    vdop[1] = d.v;
  }
  return 0;
}

int NavFirstFixAutonomous3Sat(void* work, u32 workSize, TQkPredictedSatInfo* info,
                              const float* msExpected, const TQkAgpsTime* syncTimes,
                              TQkRawResults* raw, TQkAgpsTime snapTime, TQkInitialPosList* list,
                              TQkFirstFixResult* result, u32 ephemerisMask, u32* unresolved,
                              u32* errorFlags, double pdop[2], double hdop[2], double vdop[2],
                              float height, double elevationMask, s32* usedCount, u32* usedMask) {
  if (work == nullptr || info == nullptr || msExpected == nullptr || syncTimes == nullptr ||
      raw == nullptr || list == nullptr || result == nullptr || unresolved == nullptr ||
      errorFlags == nullptr || pdop == nullptr || hdop == nullptr || vdop == nullptr ||
      usedCount == nullptr || usedMask == nullptr) {
    return EQkInvalidArgument;
  }
  if (QkMemoryClear(work, workSize) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "fXj,%u", workSize);
    return EQkGeneralError2;
  }
  u8* cursor = static_cast<u8*>(work);
  u32 remaining = workSize;
  TQkSatPosVel* sats = nullptr;
  TQkFirstFixTimingTable* table = nullptr;
  TQkFirstFixDb* db = nullptr;
  if (QkWorkPadAllocate(&sats, kQkPredictedSlots * sizeof(TQkSatPosVel), &cursor, &remaining) < 0 ||
      QkWorkPadAllocate(&table, sizeof(TQkFirstFixTimingTable), &cursor, &remaining) < 0 ||
      QkWorkPadAllocate(&db, sizeof(TQkFirstFixDb), &cursor, &remaining) < 0) {
    return EQkGeneralError;
  }
  *errorFlags = 0;
  *usedCount = 0;
  *usedMask = 0;
  double pseudoranges[kQkPredictedSlots] = {};

  DeleteDummySVs(raw, ephemerisMask);
  TQkAgpsTime reference{};
  reference.week = snapTime.week;
  int rc = PrepareNavInitialFix(list, table, msExpected, pseudoranges, &reference, raw, unresolved);
  if (rc < 0) {
    *errorFlags = kQkFirstFixErrPreparation;
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fXk,%d", rc);
    return rc;
  }
  // Measurements whose synchronisation is stale (or not comparable) take no part.
  for (int i = 0; i < raw->count; ++i) {
    TQkSatMeasurement& m = raw->measurements[i];
    if (m.svid < 1 || m.svid > 33) continue;
    float since = 0.0f;
    if (QkTimeDiff(&syncTimes[m.svid - 1], &snapTime, &since) < 0 ||
        std::fabs(since) > kQkFirstFixSyncWindow) {
      m.snr = 0.0f;
    }
  }
  const TQkEcef centre{0.0, 0.0, 0.0};
  rc = NAV_FF_prepare_SatPosAndVel_3Sats(info, raw, sats, &centre, reference, table);
  if (rc < 0) {
    *errorFlags = kQkFirstFixErrEphemeris;
    return EQkGeneralError2;
  }
  db->inUse = 1;
  rc = Calculate_SV_clock_dt_Update_DB_3Sats(db, sats, pseudoranges, raw, table);
  if (rc < 0) {
    result->position = TQkEcef{-1.0, -1.0, -1.0};
    return rc;
  }
  if (db->count > kQkFirstFixMaxSolve) {
    result->position = TQkEcef{0.0, 0.0, 0.0};
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fXl,%d", db->count);
    return EQkGeneralError2;
  }
  TQkEcef coarse{};
  rc = CoarsePosSearchOnEarth(db, table, &coarse);
  result->position = coarse;
  if (rc < 0) return EQkGeneralError2;
  // Seen from the Earth's centre every travel time is some 15 ms too long, which moves each
  // satellite along its orbit by tens of metres; the coarse point (within a grid cell) brings
  // the travel times to within a few milliseconds before the solver rebuilds the database.
  if (NAV_FF_prepare_SatPosAndVel_3Sats(info, raw, sats, &coarse, reference, table) < 0) {
    *errorFlags = kQkFirstFixErrEphemeris;
    return EQkGeneralError2;
  }
  s32 count = 0;
  rc = NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats(db, sats, raw, snapTime, result,
                                                             errorFlags, pseudoranges, table,
                                                             &count, height);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fXm,%d,%d", rc, db->count);
    return rc;
  }
  CalcParametersForPositionQuality(db, &result->position, &coarse, result->rangeStd);
  const int report = ReportInitialPosNavResult(db, result, false, list->mode);
  int rePrediction = report;
  if (report >= 0) {
    rePrediction = NAV_FF_prepare_SatPosAndVel_3Sats(info, raw, sats, &db->quality.position,
                                                     reference, table);
    if (rePrediction < 0) *errorFlags |= kQkFirstFixErrRePrediction;
  }
  for (int k = 0; k < 2; ++k) pdop[k] = hdop[k] = vdop[k] = kQkDopUnknown;
  CalcInitialFix_HDOP(db, raw, table, sats, db->count, &db->quality.position, pdop, hdop, vdop,
                      list->mode, elevationMask, usedCount, usedMask, rePrediction);
  return report;
}
