// The very-weak-signal position-domain search (see minus160.h).
#include "tracking/minus160.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "dsp/math_double.h"
#include "dsp/math_fixed.h"
#include "records/sat_measurement.h"

namespace {

// Searches a grid of small position and velocity errors for the one under which weak satellites
// add up best. Minus160Init checks the input and fills the fixed-point parameters; SpMinus160
// needs them, together with the same matrix set and channel records. The search first brings the
// windows to one scale, then Minus160PosMatGet sums them per hypothesis through
// ProjectionCalculate and Minus160SumMat, and Minus160PosMatMaxGet picks the winner. Its strongest
// cell and the shifts it implies become one measurement per satellite, provided the common SNR
// reaches the threshold.
constexpr int kQ = 15;
constexpr int kVelocities = kQkMinus160GridSize * kQkMinus160GridSize;
constexpr int kWindowCells = kQkMinus160WindowWidth * kQkMinus160WindowHeight;
constexpr double kL1Hz = 1.57542e9;
constexpr double kChipRate = 1.023e6;
constexpr double kCodeLength = 1023.0;
// SNR needed by satellite count (dB).
constexpr float kThresholds[kQkMatrixSetMaxEntries + 1] = {0.0f,  7.9f, 6.8f, 5.9f, 5.33f, 4.9f,
                                                           4.56f, 4.29f, 3.94f, 3.8f, 3.63f, 3.63f,
                                                           3.63f, 3.63f, 3.63f, 3.63f};

// The strongest window cell found for one position hypothesis, with the velocity hypothesis that
// produced it. Row and column count from the window's corner, not from its centre.
struct TBest {
  s32 sum;
  s32 velocity;  // l * 5 + m
  s32 row;
  s32 column;
};
static_assert(sizeof(TBest) == 16);

double Wrap(double code) {
  if (code <= 0.0) code += kCodeLength;
  if (code > kCodeLength) code -= kCodeLength;
  return code;
}

bool InUse(const TQkSnapChannel& r) { return r.svid != 0 && !(r.codePhase == 0.0 && r.doppler == 0.0f); }

// The matrices at one scale, with the code drifted over the integration moved back by a row.
int Minus160HypothesisMatricesPrepare(s32* matrices, s32* exponent, const TQkMinus160Params& p,
                                      const TQkSnapChannel* channels, const TQkCoherentMatrixSet& set) {
  const int cells = p.rows * p.columns;
  for (int e = 0; e < p.n; ++e) {
    s32* m = matrices + static_cast<size_t>(e) * cells;
    std::memcpy(m, set.windows[e], sizeof(s32) * cells);
    if (!InUse(channels[p.recordIndex[e]])) continue;
    const int d = p.scaleDifference[e];
    // One step of scaleDifference is a factor of 4, hence two bits: a difference of 1 turns 400
    // into 100, a difference of -1 turns it into 1600. The shift count is capped at 31 because a
    // wider shift of a 32-bit value is undefined.
    for (int c = 0; c < cells; ++c) m[c] = d <= 0 ? QkWrapShl(m[c], std::min(-2 * d, 31)) : QkShr(m[c], std::min(2 * d, 31));
  }
  // All matrices share one exponent, so the satellites keep their relative strength. SpMinus160
  // takes the exponent out again before comparing with the noise.
  QkMathFixedAGCS32(matrices, exponent, matrices, p.matrixSize, 16);
  for (int e = 0; e < p.n; ++e) {
    const TQkSnapChannel& r = channels[p.recordIndex[e]];
    s32* m = matrices + static_cast<size_t>(e) * cells;
    // Steps back by half the span of the snap's gates, which are 0.5 chip apart: 9 gates give 8 x
    // 0.25 = 2 chips.
    const double h = Wrap(r.codePhase - (p.codeGates - 1) * 0.25);
    // Code drift in chips per second, opposite in sign to the Doppler: 1540 Hz gives -1 chip per
    // second.
    const double f = -(r.doppler / kL1Hz) * kChipRate;
    const double t = p.integrationMs / 1000.0;
    if (f == 0.0) continue;
    // Splits the drift into whole half-chip steps and a remainder v. Example: 1 chip per second
    // over 700 ms drifts 0.7 chips, so o = 1.4, steps = 1 and v = 0.7 - 0.5 = 0.2.
    const double o = t / (0.5 / std::fabs(f));
    const double steps = o >= 0 ? std::trunc(o) : std::trunc(o - 0.5);
    const double v = std::fabs(t * f) - steps / 2;
    const double w = f > 0 ? (h + 0.25) - r.expectedCodePhase : r.expectedCodePhase - (h - 0.25);
    // b and c divide the whole drift between them, and their sum stays steps / 2 + v in both
    // branches. With steps = 1, v = 0.2 and w = 0.1, the values 0.4 and 0.3 become 0.5 and 0.2, so
    // the matrix moves. With w = 0.4 they are 0.1 and 0.6, and it stays.
    double b = steps * (0.5 - w), c = v + steps * w;
    if (w < v) {
      b += v - w;
      c = w + steps * w;
    }
    if (!(b > c)) continue;
    if (f >= 0) {
      // The ranges overlap, so memmove is needed. The row left free is zeroed, or the edge row
      // would be counted twice.
      std::memmove(m, m + p.columns, sizeof(s32) * (cells - p.columns));
      std::memset(m + cells - p.columns, 0, sizeof(s32) * p.columns);
    } else {
      std::memmove(m + p.columns, m, sizeof(s32) * (cells - p.columns));
      std::memset(m, 0, sizeof(s32) * p.columns);
    }
  }
  return 0;
}

// Runs 125 position hypotheses with 25 velocity hypotheses each and keeps only the best velocity
// per position. Position errors move rows and velocity errors move columns, so the row shifts are
// computed once per position.
int Minus160PosMatGet(s32* sums, TBest* best, const TQkMinus160Params& p, const s32* matrices) {
  s32 rowShifts[kQkMatrixSetMaxEntries], columnShifts[kQkMatrixSetMaxEntries];
  s32 window[kWindowCells];
  const int size = kQkMinus160GridSize;
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      for (int k = 0; k < size; ++k) {
        const int h = (i * size + j) * size + k;
        ProjectionCalculate(rowShifts, p.grid[0][i], p.grid[1][j], p.grid[2][k], p.los, p.n, p.q);
        TBest b{0, 0, 0, 0};
        for (int l = 0; l < size; ++l) {
          for (int m = 0; m < size; ++m) {
            ProjectionCalculate(columnShifts, p.grid[3][l], p.grid[4][m], 0, p.los, p.n, p.q);
            Minus160SumMat(window, matrices, rowShifts, columnShifts, p.columns, p.rows, p.n, p.halfWidth,
                           p.halfHeight, p.columnBase, p.rowBase);
            s32 top = 0;
            u32 index = 0;
            QkMathFixedMax(&top, &index, window, kWindowCells);
            // Only a sum above 0 is recorded, and on a tie the earlier velocity stays. A position
            // without a positive cell keeps sum 0.
            if (top > b.sum) {
              b = {top, l * size + m, static_cast<s32>(index) / p.width, static_cast<s32>(index) % p.width};
            }
          }
        }
        sums[h] = b.sum;
        best[h] = b;
      }
    }
  }
  return 0;
}

// The best interior hypothesis; ties go to the largest sum over the hypothesis and its six
// neighbours, the first in scan order.
int Minus160PosMatMaxGet(int* bi, int* bj, int* bk, const s32* sums) {
  const int size = kQkMinus160GridSize;
  const auto at = [&](int i, int j, int k) { return sums[(i * size + j) * size + k]; };
  s32 top = -1;
  // Indices 0 and 4 are left out because such hypotheses lack a neighbour on one side; they count
  // only as neighbours of others.
  for (int i = 1; i < size - 1; ++i)
    for (int j = 1; j < size - 1; ++j)
      for (int k = 1; k < size - 1; ++k) top = std::max(top, at(i, j, k));
  s64 bestNeighbourhood = -1;
  *bi = *bj = *bk = 2;
  for (int i = 1; i < size - 1; ++i) {
    for (int j = 1; j < size - 1; ++j) {
      for (int k = 1; k < size - 1; ++k) {
        if (at(i, j, k) != top) continue;
        // Seven 32-bit sums can exceed 32 bits, so they are added in 64.
        const s64 around = s64{at(i, j, k)} + at(i - 1, j, k) + at(i + 1, j, k) + at(i, j - 1, k) +
                           at(i, j + 1, k) + at(i, j, k - 1) + at(i, j, k + 1);
        if (around > bestNeighbourhood) {
          bestNeighbourhood = around;
          *bi = i;
          *bj = j;
          *bk = k;
        }
      }
    }
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "Minus160PosMatMaxGet", "x2t,%d,%d,%d", *bi, *bj, *bk);
  return 0;
}

}  // namespace

// Has to follow the three allocations in SpMinus160. Each size is rounded up to a multiple of 8,
// for example 125 x 4 = 500 to 504.
u32 Minus160WorkSize() {
  const auto r8 = [](u32 v) { return (v + 7u) & ~7u; };
  return r8(sizeof(s32) * kQkMinus160Positions) + r8(sizeof(TBest) * kQkMinus160Positions) +
         r8(sizeof(s32) * kQkMatrixSetCells * kQkMatrixSetMaxEntries);
}

int ProjectionCalculate(s32* out, s32 x, s32 y, s32 z, const s32 (*los)[3], int n, int q) {
  for (int s = 0; s < n; ++s) {
    // Each product is brought back to Q(q) before adding, and the added half makes the last shift
    // round to nearest. Example in Q15: an error of 1.0 on a component of 0.6 gives 19661 + 16384
    // = 36045, which shifts to 1; an error of 0.5 gives 9830 + 16384 = 26214, which shifts to 0. q
    // must be at least 1.
    const s64 sum = (s64{y} * los[s][1] >> q) + (s64{x} * los[s][0] >> q) + (s64{z} * los[s][2] >> q) +
                    (s64{1} << (q - 1));
    out[s] = static_cast<s32>(sum >> q);
  }
  return 0;
}

int Minus160SumMat(s32* window, const s32* matrices, const s32* rowShifts, const s32* columnShifts, int rowLength,
                   int rowsPerSatellite, int n, int halfWidth, int halfHeight, int columnBase, int rowBase) {
  const int width = 2 * halfWidth + 1, height = 2 * halfHeight + 1;
  std::memset(window, 0, sizeof(s32) * width * height);
  for (int s = 0; s < n; ++s) {
    const s32* m = matrices + static_cast<size_t>(s) * rowsPerSatellite * rowLength;
    // With the bases from Minus160Init, a row shift of 2 starts at 4 + 2 - 2 = 4 and ends at row
    // 8, the last of 9. Cells beyond the matrix are skipped, so window cells there sum fewer
    // satellites.
    const int row0 = rowBase + rowShifts[s] - halfHeight, column0 = columnBase + columnShifts[s] - halfWidth;
    for (int r = 0; r < height; ++r) {
      const int row = row0 + r;
      if (row < 0 || row >= rowsPerSatellite) continue;
      for (int c = 0; c < width; ++c) {
        const int column = column0 + c;
        if (column < 0 || column >= rowLength) continue;
        window[r * width + c] += m[row * rowLength + column];
      }
    }
  }
  return 0;
}

int Minus160Init(TQkMinus160Params* params, const TQkSnapChannel* channels, int count, int msPerSample,
                 int columns, int rows, const TQkCoherentMatrixSet* matrixSet, const float (*losVectors)[3],
                 const float* configuredThresholds) {
  (void)configuredThresholds;  // the fixed table applies
  if (params == nullptr || channels == nullptr || matrixSet == nullptr || losVectors == nullptr || count <= 0 ||
      msPerSample <= 0 || columns <= 0 || rows <= 0 || matrixSet->fftLength <= 0) {
    return EQkInvalidArgument;
  }
  const int n = matrixSet->count;
  if (n <= 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "Minus160Init", "x2w,%d,%d", n, 1);
    return EQkDataNotValid;
  }
  if (n > kQkMatrixSetMaxEntries || columns != kQkMatrixSetBins || rows != kQkMatrixSetGates) {
    return EQkInvalidArgument;
  }
  // Built in a local copy and stored at the very end, so an error return leaves the caller's
  // params as they were.
  TQkMinus160Params p{};
  // In Q15 these are -1 to 1 gate in half-gate steps, and the velocities below -2 to 2 bins in
  // whole steps.
  const s32 position[5] = {-32768, -16384, 0, 16384, 32768};
  const s32 velocity[5] = {-65536, -32768, 0, 32768, 65536};
  for (int g = 0; g < kQkMinus160Grids; ++g) {
    for (int v = 0; v < kQkMinus160GridSize; ++v) p.grid[g][v] = g < 3 ? position[v] : velocity[v];
    p.gridSize[g] = kQkMinus160GridSize;
  }
  // Uses the same factor of 4 per scale step as the matrices, so noise and sums stay comparable.
  const double noise = matrixSet->noise * std::pow(4.0, -matrixSet->noiseScale);
  if (!std::isfinite(noise)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "Minus160Init", "x2x,%d,%d", -1, 0);
    return EQkInvalidArgument;
  }
  for (int e = 0; e < n; ++e) {
    const int r = matrixSet->recordIndex[e];
    // Checked before r is used to index losVectors.
    if (r >= count) return EQkInvalidArgument;
    for (int c = 0; c < 3; ++c) {
      const float v = losVectors[r][c];
      if (!std::isfinite(v) || std::fabs(v) > 1.0f) {
        qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "Minus160Init", "x2x,%d,%d", e, c + 1);
        return EQkInvalidArgument;
      }
      p.los[e][c] = static_cast<s32>(QkMathDouble2Fixed(v, kQ, 32));
    }
    p.recordIndex[e] = matrixSet->recordIndex[e];
    p.scaleDifference[e] = matrixSet->scaleDifference[e];
  }
  p.columns = columns;
  p.rows = rows;
  p.n = n;
  p.halfWidth = 25;
  p.halfHeight = 2;
  p.width = kQkMinus160WindowWidth;
  p.height = kQkMinus160WindowHeight;
  p.q = kQ;
  // The centre index: 30 for 61 columns, 4 for 9 rows.
  p.columnBase = (columns - 1) >> 1;
  p.rowBase = (rows - 1) >> 1;
  p.matrixSize = rows * columns * n;
  p.integrationMs = matrixSet->blockMs * matrixSet->blocks;
  p.noise = static_cast<float>(noise);
  p.gateSpacing = 0.5f;
  // Example: a row period of 20 ms and an FFT length of 64 give 1000 / 20 / 64 = 0.78125 Hz per
  // bin.
  p.binSpacing = static_cast<float>(1000.0 / msPerSample / matrixSet->fftLength);
  p.codeGates = matrixSet->snapGates;
  std::memcpy(p.thresholds, kThresholds, sizeof(kThresholds));
  *params = p;
  return 0;
}

// results needs room for p.n entries. The search writes p.exponent, so params is changed here as
// well.
int SpMinus160(TQkSatMeasurement* results, int* resultCount, TQkMinus160Params* params,
               const TQkSnapChannel* channels, int count, const TQkCoherentMatrixSet* matrixSet, u8* cursor,
               u32 remaining) {
  if (results == nullptr || resultCount == nullptr || params == nullptr || channels == nullptr ||
      matrixSet == nullptr || cursor == nullptr) {
    return EQkInvalidArgument;
  }
  *resultCount = 0;
  TQkMinus160Params& p = *params;
  s32* sums = nullptr;
  TBest* best = nullptr;
  s32* matrices = nullptr;
  int rc = QkWorkPadAllocate(&sums, sizeof(s32) * kQkMinus160Positions, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&best, sizeof(TBest) * kQkMinus160Positions, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&matrices, sizeof(s32) * kQkMatrixSetCells * kQkMatrixSetMaxEntries, &cursor, &remaining);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "SpMinus160", "x2y,%u", remaining);
    return rc;
  }
  // The count may differ from the one Minus160Init saw, so the indices are checked again before
  // channels is read.
  for (int e = 0; e < p.n; ++e)
    if (p.recordIndex[e] >= count) return EQkInvalidArgument;
  Minus160HypothesisMatricesPrepare(matrices, &p.exponent, p, channels, *matrixSet);
  Minus160PosMatGet(sums, best, p, matrices);
  int i = 2, j = 2, k = 2;
  Minus160PosMatMaxGet(&i, &j, &k, sums);
  // Also keeps the division by p.n below from dividing by zero.
  if (p.n == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "Minus160NavsGet", "x2v");
    return 0;
  }
  const TBest& b = best[(i * kQkMinus160GridSize + j) * kQkMinus160GridSize + k];
  // The mean per satellite with the common scaling removed. Example: a sum of 4096 from 4
  // satellites at exponent 2 gives 1024 / 4 = 256; against a noise of 64 that is 6.02 dB, above
  // the 5.33 dB asked of 4 satellites.
  const double d = static_cast<double>(b.sum) / p.n * std::ldexp(1.0, -p.exponent);
  double snr = 0.0;
  if (d > 0.0 && p.noise > 0.0f) {
    snr = 10.0 * std::log10(d / p.noise);
  } else {
    // The SNR stays 0 here, which is below the threshold of every non-zero satellite count, so
    // nothing is reported.
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "Minus160NavsGet", "m3,%d,%d", d > 0.0 ? 1 : 0,
                          p.noise > 0.0f ? 1 : 0);
  }
  const float threshold = p.thresholds[p.n];
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "Minus160NavsGet", "x2u,%d,%12.6f,%12.6f,%d,%12.6f", p.n,
                        threshold, snr, static_cast<int>(std::min(d, 2147483647.0)), p.noise);
  if (threshold > snr) return 0;
  const int l = b.velocity / kQkMinus160GridSize, m = b.velocity % kQkMinus160GridSize;
  for (int s = 0; s < p.n; ++s) {
    const TQkSnapChannel& r = channels[p.recordIndex[s]];
    // The hypothesis's shift of this satellite in gates and bins (unrounded).
    const double shiftGates = (s64{p.los[s][0]} * p.grid[0][i] + s64{p.los[s][1]} * p.grid[1][j] +
                               s64{p.los[s][2]} * p.grid[2][k]) * std::ldexp(1.0, -2 * kQ);
    const double shiftBins = (s64{p.los[s][1]} * p.grid[4][m] + s64{p.los[s][0]} * p.grid[3][l]) * std::ldexp(1.0, -2 * kQ);
    TQkSatMeasurement& out = results[(*resultCount)++];
    out = TQkSatMeasurement{};
    out.kind = 1;
    out.svid = static_cast<s8>(r.svid);
    out.status = kQkMeasGood;
    // Subtracting (height - 1) / 2 = 2 measures the row from the window's centre. Example: row 3
    // with a shift of 0.6 gates gives 1.6 gates, or 0.8 chips on top of the expected code phase.
    out.codePhase = static_cast<float>(Wrap((b.row + shiftGates - (p.height - 1) / 2) * p.gateSpacing + r.expectedCodePhase));
    out.doppler = static_cast<float>((b.column + shiftBins - (p.width - 1) / 2) * p.binSpacing + r.doppler);
    out.snr = static_cast<float>(snr);
  }
  return 0;
}
