// First-fix coarse search on the Earth and the grid-point Doppler scores.
#include "position/first_fix_search.h"

#include <cmath>
#include <numbers>

#include "dsp/interpolation.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "position/first_fix_timing.h"

// Finds where on the Earth a receiver could be by testing points: at each point it predicts range
// rates and distances to the satellites and measures how widely the differences from the measured
// Dopplers and pseudoranges scatter. An error common to all satellites shifts the values alike and
// leaves their scatter unchanged, so neither clock nor oscillator offset has to be known.
// CoarsePosSearchOnEarth scans the grid with table trigonometry, interpolates around the best
// point, then descends with exact trigonometry on the Doppler scatter alone. The last two
// functions apply the same Doppler measure to a caller's satellite array on a sphere.
const float phase_table[217] = {
    -1.00000f, -0.99905f, -0.99619f, -0.99144f, -0.98481f, -0.97630f, -0.96593f, -0.95372f,
    -0.93969f, -0.92388f, -0.90631f, -0.88701f, -0.86603f, -0.84339f, -0.81915f, -0.79335f,
    -0.76604f, -0.73728f, -0.70711f, -0.67559f, -0.64279f, -0.60876f, -0.57358f, -0.53730f,
    -0.50000f, -0.46175f, -0.42262f, -0.38268f, -0.34202f, -0.30071f, -0.25882f, -0.21644f,
    -0.17365f, -0.13053f, -0.08716f, -0.04362f, 0.00000f, 0.04362f, 0.08716f, 0.13053f,
    0.17365f, 0.21644f, 0.25882f, 0.30071f, 0.34202f, 0.38268f, 0.42262f, 0.46175f,
    0.50000f, 0.53730f, 0.57358f, 0.60876f, 0.64279f, 0.67559f, 0.70711f, 0.73728f,
    0.76604f, 0.79335f, 0.81915f, 0.84339f, 0.86603f, 0.88701f, 0.90631f, 0.92388f,
    0.93969f, 0.95372f, 0.96593f, 0.97630f, 0.98481f, 0.99144f, 0.99619f, 0.99905f,
    1.00000f, 0.99905f, 0.99619f, 0.99144f, 0.98481f, 0.97630f, 0.96593f, 0.95372f,
    0.93969f, 0.92388f, 0.90631f, 0.88701f, 0.86603f, 0.84339f, 0.81915f, 0.79335f,
    0.76604f, 0.73728f, 0.70711f, 0.67559f, 0.64279f, 0.60876f, 0.57358f, 0.53730f,
    0.50000f, 0.46175f, 0.42262f, 0.38268f, 0.34202f, 0.30071f, 0.25882f, 0.21644f,
    0.17365f, 0.13053f, 0.08716f, 0.04362f, 0.00000f, -0.04362f, -0.08716f, -0.13053f,
    -0.17365f, -0.21644f, -0.25882f, -0.30071f, -0.34202f, -0.38268f, -0.42262f, -0.46175f,
    -0.50000f, -0.53730f, -0.57358f, -0.60876f, -0.64279f, -0.67559f, -0.70711f, -0.73728f,
    -0.76604f, -0.79335f, -0.81915f, -0.84339f, -0.86603f, -0.88701f, -0.90631f, -0.92388f,
    -0.93969f, -0.95372f, -0.96593f, -0.97630f, -0.98481f, -0.99144f, -0.99619f, -0.99905f,
    -1.00000f, -0.99905f, -0.99619f, -0.99144f, -0.98481f, -0.97630f, -0.96593f, -0.95372f,
    -0.93969f, -0.92388f, -0.90631f, -0.88701f, -0.86603f, -0.84339f, -0.81915f, -0.79335f,
    -0.76604f, -0.73728f, -0.70711f, -0.67559f, -0.64279f, -0.60876f, -0.57358f, -0.53730f,
    -0.50000f, -0.46175f, -0.42262f, -0.38268f, -0.34202f, -0.30071f, -0.25882f, -0.21644f,
    -0.17365f, -0.13053f, -0.08716f, -0.04362f, 0.00000f, 0.04362f, 0.08716f, 0.13053f,
    0.17365f, 0.21644f, 0.25882f, 0.30071f, 0.34202f, 0.38268f, 0.42262f, 0.46175f,
    0.50000f, 0.53730f, 0.57358f, 0.60876f, 0.64279f, 0.67559f, 0.70711f, 0.73728f,
    0.76604f, 0.79335f, 0.81915f, 0.84339f, 0.86603f, 0.88701f, 0.90631f, 0.92388f,
    0.93969f, 0.95372f, 0.96593f, 0.97630f, 0.98481f, 0.99144f, 0.99619f, 0.99905f,
    1.00000f,
};

const double earth_rad_by_el[91] = {
    6378137.0000, 6378130.5409, 6378111.1715, 6378078.9145, 6378033.8085, 6377975.9070,
    6377905.2787, 6377822.0077, 6377726.1928, 6377617.9481, 6377497.4021, 6377364.6984,
    6377219.9947, 6377063.4634, 6376895.2907, 6376715.6771, 6376524.8365, 6376322.9964,
    6376110.3976, 6375887.2938, 6375653.9513, 6375410.6488, 6375157.6772, 6374895.3390,
    6374623.9481, 6374343.8296, 6374055.3189, 6373758.7621, 6373454.5151, 6373142.9430,
    6372824.4203, 6372499.3300, 6372168.0634, 6371831.0193, 6371488.6040, 6371141.2307,
    6370789.3185, 6370433.2928, 6370073.5841, 6369710.6277, 6369344.8632, 6368976.7342,
    6368606.6873, 6368235.1720, 6367862.6397, 6367489.5439, 6367116.3386, 6366743.4789,
    6366371.4195, 6366000.6147, 6365631.5175, 6365264.5795, 6364900.2496, 6364538.9744,
    6364181.1968, 6363827.3557, 6363477.8860, 6363133.2170, 6362793.7729, 6362459.9716,
    6362132.2244, 6361810.9354, 6361496.5012, 6361189.3100, 6360889.7416, 6360598.1664,
    6360314.9452, 6360040.4289, 6359774.9577, 6359518.8607, 6359272.4556, 6359036.0485,
    6358809.9330, 6358594.3901, 6358389.6878, 6358196.0808, 6358013.8102, 6357843.1028,
    6357684.1714, 6357537.2140, 6357402.4138, 6357279.9389, 6357169.9422, 6357072.5608,
    6356987.9162, 6356916.1143, 6356857.2446, 6356811.3806, 6356778.5796, 6356758.8826,
    6356752.3142,
};

namespace {

using namespace firstfix;

constexpr u32 kModule = kQkLogModuleData;
constexpr float kStepRad = 0.08726646f;       // 5 degrees
constexpr float kFirstLatRad = 1.5271631f;    // 87.5 degrees
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;
// Also an upper limit: a grid point must score below this to become a candidate.
constexpr float kNoScore = 1e10f;
// The coarse point's refinement: from 1 degree down to 0.01 degree (about 1 km).
constexpr double kRefineFirstStepRad = 0.017453292519943295;
// Halving from 1 degree makes 0.015625 degree the last step used, since the next, 0.0078125, is
// below this limit.
constexpr double kRefineLastStepRad = 0.00017453292519943295;

// Radius of the table at round(|latitude in degrees|), halves away from zero.
double RadiusAt(double latitude) {
  // The absolute value serves both hemispheres, as the ellipsoid is symmetric about the equator.
  // Grid latitudes lie on half degrees, so float rounding decides which neighbouring entry is
  // taken; around 45 degrees neighbours differ by about 373 m.
  long i = std::lround(std::fabs(latitude * kRadToDeg));
  // The table ends at index 90, so a latitude beyond the pole must not index past it.
  if (i > 90) i = 90;
  return earth_rad_by_el[i];
}

// Per-satellite values at one point: v is the Doppler consistency in m/s, r the pseudorange minus
// distance in m. Only the first db->count elements are filled; the rest stay uninitialised.
struct TPointScore {
  double v[kQkFirstFixDbEntries];
  double r[kQkFirstFixDbEntries];
};

// Doppler consistency (m/s) of one satellite at P; rho gets the distance, *flag -1 when the
// satellite fails the visibility test.
double Consistency(const TQkEcef& sat, const TQkEcef& vel, double doppler, const TQkEcef& p,
                   double* rho, s16* flag) {
  // Vector from the point to the satellite; its sign makes the projected velocity below positive
  // when the satellite recedes.
  const double d[3] = {sat.x - p.x, sat.y - p.y, sat.z - p.z};
  *rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const double dot = sat.x * p.x + sat.y * p.y + sat.z * p.z;
  // This is not the sine of the elevation, because the point's own radius is not subtracted from
  // the dot product. A GPS satellite on the horizon, about 25,785 km away, still gives about
  // 0.246, so the 0.15 limit admits satellites down to roughly five degrees below it. The flag is
  // only set here, so the caller must clear it first.
  if (dot / (*rho * kQkVisibilityRadius) < kQkVisibilityLimit) *flag = -1;
  // An approaching satellite has a positive Doppler and a negative range rate, so at the true
  // point the two cancel except for the common oscillator term.
  return doppler * kWavelength + (d[0] * vel.x + d[1] * vel.y + d[2] * vel.z) / *rho;
}

// Consistency and residuals of every entry at P; flag -1 when one fails the visibility test.
s16 Evaluate(const TQkFirstFixDb* db, const TQkEcef& p, TPointScore* s) {
  // Shared by all entries: one satellite failing the test marks the whole point, yet the values of
  // the others are still computed.
  s16 flag = 0;
  for (int e = 0; e < db->count; ++e) {
    const TQkFirstFixSat& sat = db->sats[e];
    double rho = 0;
    s->v[e] = Consistency(sat.position, sat.velocity, sat.doppler, p, &rho, &flag);
    s->r[e] = sat.pseudorange - rho;
  }
  return flag;
}

float MeanOf(const double* v, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += v[i];
  return n > 0 ? static_cast<float>(sum / n) : 0.0f;
}

// Scores a neighbour of the best grid point for the interpolation. Its mean and visibility flag
// are dropped, so a neighbour the scan rejected still shapes the result. Null residuals leave the
// timing table untouched.
double ScoreAt(TQkFirstFixDb* db, int row, int column) {
  double score = 0;
  float mean = 0;
  TQkEcef p{};
  s16 flag = 0;
  const double lat = row * kStepRad - kFirstLatRad;
  CalcStdVelocity3Sats(db, kQkVisibilityRadius, column * kStepRad, lat, row, column, &score,
                       &mean, nullptr, &p, &flag);
  return score;
}

// Longitude needs no wrapping, so the refinement may step below 0 or above 360 degrees.
TQkEcef SpherePoint(double radius, double longitude, double latitude) {
  return TQkEcef{radius * std::cos(latitude) * std::cos(longitude),
                 radius * std::cos(latitude) * std::sin(longitude), radius * std::sin(latitude)};
}

}  // namespace

double STD_Double(const double* values, int n) {
  // With a single value the divisor n - 1 would be zero.
  if (n < 2) return 0.0;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += values[i];
  const double mean = sum / n;
  double var = 0;
  for (int i = 0; i < n; ++i) var += (values[i] - mean) * (values[i] - mean);
  return std::sqrt(var / (n - 1));
}

void CalcStdVelocity3Sats(TQkFirstFixDb* db, double, double, double latitude, int row,
                          int column, double* score, float* mean, double* residuals,
                          TQkEcef* position, s16* flag) {
  // Latitude only selects the radius while row sets the direction, so the caller must pass the
  // latitude that belongs to the row.
  const double radius = RadiusAt(latitude);
  // Column -1 stands for 355 degrees.
  const int cosLon = column < 0 ? 70 : 2 * column + 72;
  const int sinLon = column < 0 ? 34 : 2 * column + 36;
  // Row 18 is latitude 2.5 degrees: entry 73 gives the cosine 0.99905 and entry 37 the sine
  // 0.04362.
  const double cl = phase_table[2 * row + 37], sl = phase_table[2 * row + 1];
  const TQkEcef p{radius * cl * phase_table[cosLon], radius * cl * phase_table[sinLon],
                  radius * sl};
  *position = p;
  TPointScore s;
  *flag = Evaluate(db, p, &s);
  const int n = db->count;
  if (residuals != nullptr) {
    // The caller's array is bounded by kQkFirstFixRows, separately from the entry count.
    for (int e = 0; e < n && e < kQkFirstFixRows; ++e) residuals[e] = s.r[e];
  }
  *mean = MeanOf(s.v, n);
  *score = STD_Double(s.v, n) * STD_Double(s.r, n);
}

void CalcStdVelocityFloat(TQkFirstFixDb* db, double, double longitude, double latitude,
                          float* std, float* mean, TQkEcef* position) {
  const TQkEcef p = SpherePoint(RadiusAt(latitude), longitude, latitude);
  *position = p;
  TPointScore s;
  // The visibility flag is ignored, so the refinement is steered by the Doppler scatter only.
  Evaluate(db, p, &s);
  *mean = MeanOf(s.v, db->count);
  *std = static_cast<float>(STD_Double(s.v, db->count));
}

int CoarsePosSearchOnEarth(TQkFirstFixDb* db, TQkFirstFixTimingTable* table, TQkEcef* coarse) {
  if (db == nullptr || table == nullptr || coarse == nullptr) return EQkInvalidArgument;
  if (db->count > kQkFirstFixMaxSolve) return EQkGeneralError2;
  float best = kNoScore;
  // Keeps the unrounded score for the interpolation, while best holds it as a float for the
  // comparison.
  double bestScore = 0;
  int bestRow = -1, bestColumn = -1;
  TQkEcef bestPosition{};
  for (int i = 0; i < kQkGridRows; ++i) {
    const float lat = static_cast<float>(i) * kStepRad - kFirstLatRad;
    for (int j = 0; j < kQkGridColumns; ++j) {
      const float lon = static_cast<float>(j) * kStepRad;
      double score = 0;
      float mean = 0;
      s16 flag = 0;
      TQkEcef p{};
      // rangeResidual is scratch during the scan: each grid point overwrites it, so afterwards it
      // holds the residuals of the last point scanned, not of the best one.
      CalcStdVelocity3Sats(db, kQkVisibilityRadius, lon, lat, i, j, &score, &mean,
                           table->rangeResidual, &p, &flag);
      // The mean is the oscillator offset the point implies, so an implausibly large one rules the
      // point out however well the satellites agree. A NaN mean or score fails these comparisons
      // and is never kept.
      if (std::fabs(mean) < kQkGridMaxMean && flag == 0 && score < static_cast<double>(best)) {
        best = static_cast<float>(score);
        bestScore = score;
        bestRow = i;
        bestColumn = j;
        bestPosition = p;
      }
    }
  }
  if (bestRow < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fSa,%d", db->count);
    *coarse = bestPosition;
    return EQkGeneralError2;
  }
  const double sb = bestScore;
  double dLat;
  // The outermost rows have a neighbour on one side only, so the point is pulled towards it by the
  // share of the scores: 2 here and 6 there give 0.25 row, or 1.25 degrees.
  if (bestRow == 0) {
    dLat = sb / (sb + ScoreAt(db, 1, bestColumn));
  } else if (bestRow == kQkGridRows - 1) {
    dLat = -sb / (sb + ScoreAt(db, kQkGridRows - 2, bestColumn));
  } else {
    dLat = Interpolate_3(ScoreAt(db, bestRow - 1, bestColumn), sb,
                         ScoreAt(db, bestRow + 1, bestColumn));
  }
  // Longitude wraps: column -1 is accepted as 355 degrees, and the modulo turns column 72 into 0.
  const double dLon = Interpolate_3(ScoreAt(db, bestRow, bestColumn - 1), sb,
                                    ScoreAt(db, bestRow, (bestColumn + 1) % kQkGridColumns));
  // Row 26 with an offset of 0.2 becomes 26.2 x 5 - 87.5 = 43.5 degrees.
  const float latDeg = static_cast<float>((bestRow + dLat) * 5.0 - 87.5);
  const float lonDeg = static_cast<float>((bestColumn + dLon) * 5.0);
  float std = 0, mean = 0;
  double lat = latDeg * kDegToRad, lon = lonDeg * kDegToRad;
  // Sets the scatter that the descent has to beat; pseudoranges play no part from here on.
  CalcStdVelocityFloat(db, kQkVisibilityRadius, lon, lat, &std, &mean, coarse);
  // The interpolated grid point can lie 200 km and more from the receiver, beyond what the
  // final check allows between the coarse and the solved position: a descent on the Doppler
  // consistency's spread takes it to within a few kilometres.
  for (double step = kRefineFirstStepRad; step >= kRefineLastStepRad;) {
    double bestLat = lat, bestLon = lon;
    float bestStd = std;
    // All eight neighbours are tried from the same centre and the best one is taken, so lat, lon
    // and std must not change inside this loop.
    for (int k = 0; k < 8; ++k) {
      static constexpr int kDirs[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
      const double la = lat + kDirs[k][0] * step;
      // Dividing by the cosine keeps the east-west ground distance equal to the north-south one:
      // at 60 degrees latitude a 1 degree step becomes 2 degrees of longitude. The floor of 0.1
      // limits the stretch to tenfold near the poles.
      const double lo = lon + kDirs[k][1] * step / std::fmax(std::cos(lat), 0.1);
      // A latitude past the pole is no valid point, so that direction is skipped.
      if (std::fabs(la) > 0.5 * std::numbers::pi) continue;
      float s = 0, m = 0;
      TQkEcef p{};
      CalcStdVelocityFloat(db, kQkVisibilityRadius, lo, la, &s, &m, &p);
      if (s < bestStd) {
        bestStd = s;
        bestLat = la;
        bestLon = lo;
      }
    }
    if (bestStd < std) {
      std = bestStd;
      lat = bestLat;
      lon = bestLon;
    } else {
      step *= 0.5;
    }
  }
  // The trial points went to a local variable, so coarse still holds the interpolated point until
  // this call writes the refined one.
  CalcStdVelocityFloat(db, kQkVisibilityRadius, lon, lat, &std, &mean, coarse);
  // The logged degrees are the interpolated point, before the descent.
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fSb,%d,%d,%f,%f", bestRow, bestColumn,
                        latDeg, lonDeg);
  return 0;
}

namespace {

// Consistency values of the valid satellites at a sphere point.
int SpreadValues(const TQkDoppSpreadSat* sats, int count, const TQkEcef& p, double* v, s16* flag) {
  int n = 0;
  *flag = 0;
  // The second bound protects v, which the caller sizes to kQkFirstFixDbEntries.
  for (int i = 0; i < count && i < kQkFirstFixDbEntries; ++i) {
    const TQkDoppSpreadSat& s = sats[i];
    // Skipped satellites leave no gap, so an index into v need not match the index into sats.
    if (s.validity == -1) continue;
    double rho = 0;
    v[n++] = Consistency(s.position, s.velocity, s.doppler, p, &rho, flag);
  }
  return n;
}

}  // namespace

void CalcStdVelocity(const TQkDoppSpreadSat* sats, int count, double radius, double longitude,
                     double latitude, float* std, float* mean, TQkEcef* position) {
  float largest = 0, smallest = 0;
  s16 flag = 0;
  CalcStdVelExDoppSprd(sats, count, radius, longitude, latitude, std, mean, &largest, &smallest,
                       &flag, position);
}

void CalcStdVelExDoppSprd(const TQkDoppSpreadSat* sats, int count, double radius,
                          double longitude, double latitude, float* std, float* mean,
                          float* largest, float* smallest, s16* flag, TQkEcef* position) {
  // The given radius places the point, but the visibility test still scales by
  // kQkVisibilityRadius.
  const TQkEcef p = SpherePoint(radius, longitude, latitude);
  *position = p;
  double v[kQkFirstFixDbEntries] = {};
  const int n = SpreadValues(sats, count, p, v, flag);
  *std = static_cast<float>(STD_Double(v, n));
  *mean = MeanOf(v, n);
  // Starting from the first value keeps a zero out of the extremes when all values share one sign.
  // Without a valid satellite both extremes, the deviation and the mean are 0.
  double hi = n > 0 ? v[0] : 0.0, lo = hi;
  for (int i = 1; i < n; ++i) {
    hi = std::fmax(hi, v[i]);
    lo = std::fmin(lo, v[i]);
  }
  *largest = static_cast<float>(hi);
  *smallest = static_cast<float>(lo);
}
