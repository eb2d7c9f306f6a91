// Doppler-hypothesis table, pass selection, prediction checks and direction geometry of the
// coarse-position steering of the blind search.
#include "acquisition/coarse_pos_doppler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "acquisition/ncfix_sort.h"
#include "acquisition/ncfix_search.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/interpolation.h"
#include "dsp/math_trig.h"

namespace {

// The code offers two ways to decide which Doppler hypotheses of a blind search deserve time, plus
// the vector geometry they need. A per-satellite table of open hypotheses is filled coarsely or
// from a Doppler range, and FilterSvIdDopplerByTable turns it into the aiding list of one pass. A
// grid search over a sphere finds the point where the found satellites' Dopplers agree best. Its
// agree mask then lets DisqualSatByDoppler bound another satellite's Doppler and narrow that
// satellite's table line, so the grid search must succeed first. State lives in the caller's
// records.
constexpr double kNoPrediction = 1e-7;  // m: every component below it means "not predicted"
constexpr double kImpossible = 1e12;    // m: a component beyond it is garbage

constexpr u32 kLogModule = kQkLogModuleSp;
constexpr double kGridStepDeg = 5.0;
constexpr double kDegToRad = 0.017453292519943295;

// Row 0 counts as valid here, so code that opens rows also tests svid < 1 itself.
bool RowOk(int svid) { return svid >= 0 && svid < kQkDoppHypoRows; }

// A null candidate table excludes nothing. A number listed twice is excluded as soon as one of its
// entries is.
bool Excluded(int svid, const TQkRequiredSats* candidates) {
  if (candidates == nullptr) return false;
  for (int i = 0; i < kQkRequiredSatEntries; ++i)
    if (candidates->svid[i] == svid && candidates->excluded[i] != 0) return true;
  return false;
}

}  // namespace

// The whole line is rewritten, so hypotheses opened earlier do not survive. For low = -200 and
// high = 800 the 0-Hz window (-700..700) and the 1000-Hz window (300..1700) are opened, which are
// hypotheses 14 and 15. A range outside the table leaves the line all zero.
int SetSvDoppHypoTbl(TQkDoppHypoTable* table, int svid, float low, float high) {
  if (!RowOk(svid)) return EQkInvalidArgument;
  for (int i = 0; i < kQkDoppHypotheses; ++i) {
    const float c = QkDoppHypoCentre(i);
    // This is an interval overlap test with touching ends included. Windows are 1400 Hz wide on a
    // 1000-Hz step, so neighbours overlap by 400 Hz and a narrow range may open two of them.
    table->hypo[svid][i] = (low <= c + kQkDoppHypoHalfWidthHz && high >= c - kQkDoppHypoHalfWidthHz) ? 1 : 0;
  }
  return 0;
}

int ResetSvDoppHypTblLine(TQkDoppHypoTable* table, int svid) {
  if (!RowOk(svid)) return EQkInvalidArgument;
  std::memset(table->hypo[svid], 0, kQkDoppHypotheses);
  return 0;
}

int ResetSvDoppHypoTbl(TQkDoppHypoTable* table, const TQkRequiredSats* candidates, int below, int above) {
  std::memset(table, 0, sizeof(*table));
  // With below = 2 and above = 3 the opened span is 12..17. The clamps keep large arguments inside
  // the row.
  const int first = std::max(0, kQkDoppHypoZero - below);
  const int last = std::min(kQkDoppHypotheses - 1, kQkDoppHypoZero + above);
  int opened = 0;
  for (int c = 0; c < kQkRequiredSatEntries; ++c) {
    const int svid = candidates->svid[c];
    if (candidates->excluded[c] != 0 || svid < 1 || !RowOk(svid)) continue;
    for (int i = first; i <= last; ++i) table->hypo[svid][i] = 1;
    // Entries are counted, not distinct satellites: a number present twice adds two.
    ++opened;
  }
  return opened;
}

// The passes fan out from 0 Hz, even ones upwards and odd ones downwards: pass 2 gives 15, pass 3
// gives 13, pass 28 gives 28 and pass 29 gives 0. Passes 1..29 thus visit each hypothesis once,
// and pass 30 gives 29, which the caller must reject.
int QkDoppHypoOfPass(int pass) {
  if (pass <= 1) return kQkDoppHypoZero;
  return pass % 2 == 0 ? kQkDoppHypoZero + pass / 2 : kQkDoppHypoZero - pass / 2;
}

// The table keeps the lines cleared by clearFound, so a confirmed satellite stays out of later
// passes too until its line is set again. The Doppler is stored as given for every entry; it is
// not derived from the pass, so the caller has to keep the two in step.
int FilterSvIdDopplerByTable(TQkDoppHypoTable* table, const TQkRequiredSats* candidates,
                             const TQkSatMeasurement* found, int foundCount, bool clearFound, int pass,
                             float doppler, TQkAidingList* aiding) {
  if (clearFound && found != nullptr)
    for (int c = 0; c < kQkRequiredSatEntries; ++c) {
      const int svid = candidates->svid[c];
      if (RowOk(svid) && searchSVidFound(svid, found, foundCount) != 0) ResetSvDoppHypTblLine(table, svid);
    }
  // The reset comes before the range check so that a pass beyond the table does not leave the
  // previous pass's entries behind.
  AgpsAidingReset(aiding);
  const int h = QkDoppHypoOfPass(pass);
  if (h < 0 || h >= kQkDoppHypotheses) return 0;
  for (int c = 0; c < kQkRequiredSatEntries; ++c) {
    const int svid = candidates->svid[c];
    if (candidates->excluded[c] != 0 || svid < 1 || !RowOk(svid) || table->hypo[svid][h] != 1) continue;
    // A full list ends the selection, so the order of the candidates decides who gets in.
    if (aiding->count >= kQkAidingEntries) break;
    TQkSatAiding& e = aiding->entries[aiding->count++];
    e.svid = static_cast<s8>(svid);
    e.doppler = doppler;
  }
  return aiding->count;
}

int CheckShortSvIdValidity(int svid, const double position[3], const TQkRequiredSats* candidates) {
  bool none = true, garbage = false;
  for (int k = 0; k < 3; ++k) {
    const double a = std::fabs(position[k]);
    // Both tests are written negated so that a NaN component, for which each comparison is false,
    // clears none and sets garbage and is therefore refused. One component of ordinary size is
    // enough to count as a prediction: (0, 0, 5e6) passes.
    if (!(a < kNoPrediction)) none = false;
    if (!(a <= kImpossible)) garbage = true;
  }
  if (none || garbage || svid < 1 || svid > 32 || Excluded(svid, candidates)) return EQkGeneralError2;
  return 0;
}

int CheckReqSvIdValidity(int svid, const double position[3], const TQkRequiredSats* candidates, int* rejected) {
  const int rc = CheckShortSvIdValidity(svid, position, candidates);
  // The counter is only added to, so it can run over several calls; the caller zeroes it.
  if (rc < 0 && rejected != nullptr) ++*rejected;
  return rc;
}

int CheckReqSvIdValidity1(int svid, const double position[3], const TQkRequiredSats* candidates, int* rejected,
                          const s16* indexList, int n) {
  const int rc = CheckReqSvIdValidity(svid, position, candidates, rejected);
  if (rc < 0) return rc;
  for (int i = 0; i < n; ++i)
    if (indexList[i] == svid) return 0;
  // A satellite missing from the list is refused without touching *rejected, which counts only
  // failures of the earlier checks. With n = 0 everything is refused.
  return EQkGeneralError2;
}

double NormalizeVec(double v[3]) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (n > 0.0)
    for (int k = 0; k < 3; ++k) v[k] /= n;
  return n;
}

// Rounding can push the quotient slightly past 1 in magnitude, so clamp it before acos, as
// Calc_angle_of_wedge does.
double DotProductVecforAngle(const double a[3], const double b[3]) {
  const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  if (na == 0.0 || nb == 0.0) return 0.0;
  return (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb);
}

void Xyz2Sphere(const double v[3], double* radius, double* azimuth, double* polar) {
  *radius = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  *azimuth = QkMathAtan2(v[1], v[0]);
  *polar = *radius > 0.0 ? std::acos(std::clamp(v[2] / *radius, -1.0, 1.0)) : 0.0;
}

void Sphere2Xyz(double radius, double azimuth, double polar, double v[3]) {
  v[0] = radius * std::sin(polar) * std::cos(azimuth);
  v[1] = radius * std::sin(polar) * std::sin(azimuth);
  v[2] = radius * std::cos(polar);
}

// The outputs are written only after the zero-vector test, so a refused call leaves them
// unchanged. The lengths of s, a and b do not matter, only their directions.
int Calc_angle_of_wedge(const double s[3], const double a[3], const double b[3], double r, double* angle,
                        double* opening) {
  double ra = 0, aa = 0, pa = 0, rb = 0, ab = 0, pb = 0;
  Xyz2Sphere(a, &ra, &aa, &pa);
  Xyz2Sphere(b, &rb, &ab, &pb);
  const double ns = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
  if (ra == 0.0 || rb == 0.0 || ns == 0.0) return EQkInvalidArgument;
  // Mean of the two azimuths on the circle (the short way round), mean of the polar angles.
  double diff = ab - aa;
  // Without this wrap, azimuths of 170 and -170 degrees would average to 0. Here diff = -340
  // becomes 20, and the middle is 180.
  if (diff > M_PI) diff -= 2.0 * M_PI;
  if (diff < -M_PI) diff += 2.0 * M_PI;
  double mid[3];
  Sphere2Xyz(1.0, aa + 0.5 * diff, 0.5 * (pa + pb), mid);
  *angle = std::acos(std::clamp(DotProductVecforAngle(s, mid), -1.0, 1.0));
  const double h = std::sin(*angle / 2.0);
  // The root is never negative, so only the upper end of the asin argument needs limiting.
  const double x = std::sqrt(0.9455138 * r * r + 4.096e13 * h * h) * 0.466845854 / 2.56e7;
  *opening = 2.0 * std::asin(std::min(x, 1.0));
  return 0;
}

void createTempAlmanac(TQkAlmanacData* almanac) {
  std::memset(almanac, 0, sizeof(*almanac));
  for (int i = 0; i < kQkAidingSlots; ++i) almanac->slots[i].satellite = static_cast<u8>(i + 1);
  almanac->count = kQkAidingSlots;
  almanac->valid = 1;
}

// Fractional rows are allowed, which the refined position relies on: row 18 is the equator and
// 18.5 is 2.5 degrees north. The last row, 35, lies at 85 degrees, so the north pole is not a grid
// point.
double QkDoppGridLatitude(double row) { return (row * kGridStepDeg - 90.0) * kDegToRad; }
double QkDoppGridLongitude(double column) { return column * kGridStepDeg * kDegToRad; }

int PrepareForDoppSpCheck(TQkDoppSpreadSearch* search, const TQkSatMeasurement* found, int count,
                          const TQkSatPosVel* predictions, const TQkRequiredSats* candidates) {
  if (count < kQkDoppSpreadMinSats || count > kQkDoppSpreadMaxSats) return EQkGeneralError2;
  search->count = count;
  for (int i = 0; i < count; ++i) {
    TQkDoppSpreadSat& s = search->sats[i];
    s = {};
    s.svid = found[i].svid;
    s.doppler = found[i].doppler;
    s.snr = found[i].snr;
    s.codePhase = found[i].codePhase;
    // Validity starts as unusable and becomes 0 only when every test below passes, so each
    // continue leaves a satellite that is listed but marked.
    s.validity = -1;
    // The number must be checked before it indexes predictions.
    if (s.svid < 1 || s.svid > 32) continue;
    const TQkSatPosVel& p = predictions[s.svid];
    const double pos[3] = {p.position.x, p.position.y, p.position.z};
    if (CheckShortSvIdValidity(s.svid, pos, candidates) < 0) continue;
    s.validity = 0;
    s.position = p.position;
    s.velocity = p.velocity;
  }
  // A point cannot be told from the others by fewer than two usable Dopplers.
  int usable = 0;
  for (int i = 0; i < count; ++i) usable += search->sats[i].validity == 0 ? 1 : 0;
  return usable >= kQkDoppSpreadMinSats ? 0 : EQkGeneralError2;
}

namespace {

// Scores one point again for the refinement; fractional rows and columns would work too. Longitude
// is passed before latitude.
float StdAt(const TQkDoppSpreadSearch* search, double row, double column) {
  float std = 0, mean = 0;
  TQkEcef p{};
  CalcStdVelocity(search->sats, search->count, kQkDoppGridRadius, QkDoppGridLongitude(column),
                  QkDoppGridLatitude(row), &std, &mean, &p);
  return std;
}

}  // namespace

int CoarsPosSrchEqDoppSprd(TQkDoppSpreadSearch* search, TQkDoppSpreadGrid* grid, const TQkSatMeasurement* found,
                           int count, const TQkSatPosVel* predictions, const TQkRequiredSats* candidates) {
  if (PrepareForDoppSpCheck(search, found, count, predictions, candidates) < 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "CoarsPosSrchEqDoppSprd", "aSd");
    return EQkGeneralError2;
  }
  int bestRow = -1, bestColumn = -1;
  float best = 0.0f, bestMean = 0.0f;
  for (int i = 0; i < kQkDoppGridRows; ++i)
    for (int j = 0; j < kQkDoppGridColumns; ++j) {
      float std = 0, mean = 0, largest = 0, smallest = 0;
      s16 flag = 0;
      TQkEcef p{};
      CalcStdVelExDoppSprd(search->sats, search->count, kQkDoppGridRadius, QkDoppGridLongitude(j),
                           QkDoppGridLatitude(i), &std, &mean, &largest, &smallest, &flag, &p);
      grid->score[i][j] = std;
      // The mask is set whatever the visibility flag says; the flag only restricts the choice of
      // the best point.
      grid->agree[i][j] = largest - smallest <= kQkDoppSpreadAgree ? 1 : 0;
      // The strict comparison keeps the first of equal scores, that is the southernmost row and
      // then the lowest column.
      if (flag == 0 && (bestRow < 0 || std < best)) {
        best = std;
        bestMean = mean;
        bestRow = i;
        bestColumn = j;
      }
    }
  if (bestRow < 0) return EQkGeneralError2;
  const double s = best;
  double dLat = 0.0;
  if (bestRow == 0) {
    const double up = StdAt(search, 1, bestColumn);
    // The first row has no southern neighbour, so the shift is a ratio of two scores: s = 2 and up
    // = 6 give 0.25 row, or 1.25 degrees north. The zero test avoids 0 / 0.
    dLat = s + up > 0.0 ? s / (s + up) : 0.0;
  } else if (bestRow == kQkDoppGridRows - 1) {
    const double down = StdAt(search, kQkDoppGridRows - 2, bestColumn);
    dLat = s + down > 0.0 ? -s / (s + down) : 0.0;
  } else {
    dLat = Interpolate_3(StdAt(search, bestRow - 1, bestColumn), s, StdAt(search, bestRow + 1, bestColumn));
  }
  // Adding the column count before the modulo keeps the index positive: west of column 0 is column
  // 71.
  const int west = (bestColumn + kQkDoppGridColumns - 1) % kQkDoppGridColumns;
  const int east = (bestColumn + 1) % kQkDoppGridColumns;
  const double dLon = Interpolate_3(StdAt(search, bestRow, west), s, StdAt(search, bestRow, east));
  search->latitude = static_cast<float>(QkDoppGridLatitude(bestRow + dLat));
  double lon = QkDoppGridLongitude(bestColumn + dLon);
  // A best column of 0 with an offset of -0.2 gives -1 degree, which is stored as 359.
  if (lon < 0.0) lon += 2.0 * M_PI;
  search->longitude = static_cast<float>(lon);
  grid->mean = bestMean;
  return 0;
}

int PrepareDopDisqCheck(int svid, const TQkSatPosVel* predictions, const TQkRequiredSats* candidates,
                        TQkDoppSpreadSat* out) {
  if (svid < 1 || svid > 32) return EQkGeneralError;
  const TQkSatPosVel& p = predictions[svid];
  const double pos[3] = {p.position.x, p.position.y, p.position.z};
  if (CheckShortSvIdValidity(svid, pos, candidates) < 0) return EQkGeneralError;
  *out = {};
  out->svid = svid;
  out->position = p.position;
  out->velocity = p.velocity;
  return 0;
}

// An unusable prediction leaves the table line as it was, whereas an empty mask clears it, so the
// same return code stands for two table states.
int DisqualSatByDoppler(TQkDoppHypoTable* table, int svid, const TQkSatPosVel* predictions,
                        const TQkRequiredSats* candidates, const TQkDoppSpreadGrid* grid, int latShift, int lonShift,
                        float receiverTerm) {
  TQkDoppSpreadSat sat{};
  if (PrepareDopDisqCheck(svid, predictions, candidates, &sat) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "DisqualSatByDoppler", "aSg,%i", svid);
    return EQkGeneralError2;
  }
  bool any = false;
  double lo = 0.0, hi = 0.0;
  for (int i = 0; i < kQkDoppGridRows; ++i) {
    // The mask is read at the shifted cell while the geometry uses the unshifted one: with
    // latShift = 2, a mark in row 10 applies to the point in row 8. Rows pushed past either end
    // are dropped, since latitude does not wrap.
    const int r = i + latShift;
    if (r < 0 || r >= kQkDoppGridRows) continue;
    for (int j = 0; j < kQkDoppGridColumns; ++j) {
      // The second modulo handles negative shifts: j = 0 with lonShift = -1 gives 71.
      const int c = ((j + lonShift) % kQkDoppGridColumns + kQkDoppGridColumns) % kQkDoppGridColumns;
      if (grid->agree[r][c] != 1) continue;
      const double lat = QkDoppGridLatitude(i), lon = QkDoppGridLongitude(j);
      const double p[3] = {kQkDoppGridRadius * std::cos(lat) * std::cos(lon),
                           kQkDoppGridRadius * std::cos(lat) * std::sin(lon), kQkDoppGridRadius * std::sin(lat)};
      const double d[3] = {sat.position.x - p[0], sat.position.y - p[1], sat.position.z - p[2]};
      const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (rho <= 0.0) continue;
      // The satellite velocity is projected on the line from the grid point to the satellite, so v
      // is positive while the distance grows.
      const double v = (d[0] * sat.velocity.x + d[1] * sat.velocity.y + d[2] * sat.velocity.z) / rho + receiverTerm;
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
  }
  if (!any) {
    ResetSvDoppHypTblLine(table, svid);
    return EQkGeneralError2;
  }
  // The factor is negative, so the largest rate gives the lowest Doppler and the ends swap. For lo
  // = -400 and hi = 100 m/s the range is -500..2000 Hz, which opens hypotheses 13..16.
  return SetSvDoppHypoTbl(table, svid, static_cast<float>(kQkDoppPerRangeRate * hi),
                          static_cast<float>(kQkDoppPerRangeRate * lo));
}
