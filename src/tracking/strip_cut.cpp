// Strip cutting (see strip_cut.h).
#include "tracking/strip_cut.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "tracking/stc_nc.h"

namespace {

// Undoes the range window's moves in correlation data and, for one satellite, reduces its gates to
// a single complex value per row. CutStripMngr checks its input, carves the caller's work pad,
// copies the satellite's gates out of the interleaved rows, realigns them in a matrix and splits
// the block into segments with one gate pair each. CalcWeightingCutStrip fills a segment's
// weights, and the last loop mixes the pairs into strip. The moves must be found before the gate
// pairs, because the pairs are matrix rows. OpenRangeMigrationOfGL_forSTC works apart from this
// and realigns 32-bit series in place.
constexpr int kInvalid = -2049;

struct TSegment {
  int first, last;  // samples, inclusive
  int gateA, gateB;
};

// Work layout (bytes): raw gate strips, the realigned matrix, the weights.
struct TCutWork {
  u8* raw;       // gates x 2560
  u8* aligned;   // 60 x 2560
  float* weightA;
  float* weightB;
};

// The parts take 128000, 153600 and twice 5120 bytes, 291840 together, within the
// kQkCutStripMemSize that CutStripMngr demands. The weights begin at byte 281600, a multiple of 4,
// so they are aligned for float as long as work itself is.
TCutWork Carve(void* work) {
  u8* p = static_cast<u8*>(work);
  TCutWork w{};
  w.raw = p;
  p += 50 * kQkCutStripMaxRows * 2;
  w.aligned = p;
  p += kQkCutStripMatrixRows * kQkCutStripMaxRows * 2;
  w.weightA = reinterpret_cast<float*>(p);
  p += kQkCutStripMaxRows * sizeof(float);
  w.weightB = reinterpret_cast<float*>(p);
  return w;
}

int Refuse(const char* code, int a, int b, int c, int index, int svid, int block, int channels) {
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CutStripValidityCheck2", code, a, b, c);
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CutStripMngr.c", "aZn,%i,%i,%i,%i", index,
                        svid, block, channels);
  return kInvalid;
}

// Halves round away from zero, 2.5 to 3 and -2.5 to -3. The clamp comes before the cast because a
// double outside the s8 range has no defined conversion.
s8 Round(double v) {
  const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
  return static_cast<s8>(std::clamp(r, -128.0, 127.0));
}

}  // namespace

// The two weights of a sample add up to norm. With 200 rows and a period of 50 samples, norm is
// 1024, d3 is 300 and slope is 2: raw falls from 200 to 100 over the period, so weightA goes from
// about 683 to 341 while weightB rises to meet it.
void CalcWeightingCutStrip(int rows, float period, int first, int last, int length, float* weightA,
                           float* weightB, int partial) {
  const float norm = static_cast<float>(std::max(2 * rows, 1024));
  const float d3 = static_cast<float>(static_cast<int>(1.5 * rows));
  const float slope = period > 0 ? static_cast<float>(rows) / (2.0f * period) : 0.0f;
  // A partial segment joins the ramp late but ends at the same point. In the example above, a
  // length of 20 starts raw at 100 + 40 = 140, a weightA of about 478.
  float raw = partial != 0 ? static_cast<float>(rows) / 2.0f + static_cast<float>(length) * slope
                           : static_cast<float>(rows);
  for (int i = first; i <= last; ++i) {
    const float a = d3 > 0 ? norm * raw / d3 : norm;
    weightA[i] = a;
    weightB[i] = norm - a;
    raw -= slope;
  }
}

int CutStripMngr(void* work, u32 workSize, u8* strip, const TQkSnapChannel* record,
                 const TQkSatMeasurement* measurement, const u8* data, u32 gates, u32 channels,
                 int ms, int block, s16 migrationStart, int msPerSample, int mode, int index) {
  if (strip == nullptr || record == nullptr || measurement == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CutStripMngr.c", "c2r,%x,%x,%x",
                          strip != nullptr, record != nullptr, measurement != nullptr);
    return kInvalid;
  }
  const int svid = record->svid;
  const int g = static_cast<int>(gates), c = static_cast<int>(channels);
  if (work == nullptr || data == nullptr) {
    return Refuse("aYW,%i,%i,%i", work != nullptr, data != nullptr, 0, index, svid, block, c);
  }
  // The raw strips hold 1280 rows per gate: a longer block would run past them.
  if (ms < 20 || ms > 4096 || workSize < kQkCutStripMemSize || g < 1 || g > 50 ||
      (mode > 0 && ms / mode > kQkCutStripMaxRows)) {
    return Refuse("aYV,%i,%i,%i", ms, static_cast<int>(workSize), g, index, svid, block, c);
  }
  if (block < 0 || block > 15) return Refuse("aYU,%i", block, 0, 0, index, svid, block, c);
  if (c < 1 || c > 31 || msPerSample < 0 || msPerSample > 64 || index < 0 || index >= c) {
    return Refuse("aYT,%i,%i", c, msPerSample, 0, index, svid, block, c);
  }
  if (mode != 1 && mode != 2 && mode != 4) return Refuse("aYS,%i", mode, 0, 0, index, svid, block, c);
  if (svid > 37) return Refuse("aYR,%i", svid, 0, 0, index, svid, block, c);
  if (!std::isfinite(measurement->doppler) || !std::isfinite(measurement->codePhase) ||
      !std::isfinite(record->codePhase)) {
    return Refuse("aYO,%i", svid, 0, 0, index, svid, block, c);
  }
  // Above 2560 ms just the first 400 ms are cut: 4000 ms in mode 4 copies 1000 rows to the raw
  // strips but writes 100 to strip.
  const int blockMs = ms <= 2560 ? ms : 400;
  const int rows = blockMs / mode;
  const int allRows = ms / mode;
  if (svid == 0 || (record->codePhase <= 0.0 && record->exponent1 == 5)) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CutStripMngr.c", "aZm,%i,%i", svid, index);
    return kInvalid;
  }
  const TCutWork w = Carve(work);
  const u32 stride = gates * channels * 2;
  for (int k = 0; k < g; ++k) {
    // The gate order is reversed, so raw strip 0 holds the window's last gate. With 8 gates,
    // channel 1 and k = 0 the slot is (8 + 7) * 2 = 30.
    const u32 slot = (static_cast<u32>(index) * gates + gates - 1 - static_cast<u32>(k)) * 2;
    u8* out = w.raw + static_cast<size_t>(k) * kQkCutStripMaxRows * 2;
    for (int r = 0; r < allRows; ++r) {
      // The rows store the imaginary byte first, and the swap puts the real part first as readers
      // of the strip expect.
      out[2 * r] = data[r * stride + slot + 1];
      out[2 * r + 1] = data[r * stride + slot];
    }
  }
  double d = measurement->doppler + 1e-9;
  // The gate time divides by the Doppler, so values near zero are pushed out to 0.1 Hz with their
  // sign kept.
  if (std::fabs(d) < 0.1) d = d < 0 ? -0.1f : 0.1f;
  // Gates from the window's last gate to the measured code phase, across the code's wrap.
  double diff = record->codePhase - measurement->codePhase;
  // Code phases of 1 and 1021 chips differ by -1020, which wraps to 3 chips. That makes x 6
  // half-chip gates and, with 20 gates, position 13.
  diff = std::fmod(diff, 1023.0);
  if (diff > 511.5) diff -= 1023.0;
  if (diff < -511.5) diff += 1023.0;
  const double x = 2.0 * diff;
  if (std::fabs(x) > 1023 - g) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CutStripMngr.c", "aZl,%i,%3.3f", svid, x);
  }
  double position = g - x - 1;
  const bool unmeasured = measurement->svid == 0 && measurement->snr < 1e-6f;
  if (unmeasured) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleSp, "CutStripMngr.c", "aZj,%i,%i", svid, block);
  }
  // This return and the one for a zero step leave strip unwritten although the result is 0. The
  // code below divides by both values.
  if (msPerSample == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CutStrip2", "c2q,%x,%i", svid, msPerSample);
    return 0;
  }
  const int step = record->rangeMigration;
  if (step == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CutStrip2", "c2p,%i", step);
    return 0;
  }
  if (unmeasured) {
    // Without a measurement there is no code phase to follow, so the middle gate is copied as it
    // is, without realignment or weighting.
    std::memcpy(strip, w.raw + static_cast<size_t>(g / 2) * kQkCutStripMaxRows * 2,
                static_cast<size_t>(rows) * 2);
    return 0;
  }
  // Window moves inside the block, as sample indices.
  int moves[kQkCutStripMaxMoves];
  int m = 0;
  const int s = std::abs(step);
  const int sampleMs = rows * msPerSample;
  const int begin = block * sampleMs, end = begin + sampleMs;
  // Candidates k from the first move that can fall inside the block to the last: the start
  // shifts the whole timeline, so a start above the step still reaches the block's end.
  const long shifted = static_cast<long>(begin) + migrationStart;
  const long firstK = std::max(1L, shifted / s);
  const long lastK = (static_cast<long>(end) + migrationStart) / s + 1;
  for (long k = firstK; k <= lastK && m < kQkCutStripMaxMoves; ++k) {
    const long instant = k * s - migrationStart;
    if (instant > begin && instant < end) {
      // Rounding up leaves a row that straddles the move in the earlier segment. With a step of
      // 300, a start of 50, 4 ms samples and a block from 400 to 800 ms, k = 2 gives 550 ms and
      // index 138 - 100 = 38.
      moves[m++] = static_cast<int>((instant + msPerSample - 1) / msPerSample) - begin / msPerSample;
    }
  }
  // Realign: a fixed code phase stays on one matrix row through the moves.
  const int matrixRows = std::min(g + m, kQkCutStripMatrixRows);
  std::memset(w.aligned, 0, static_cast<size_t>(kQkCutStripMatrixRows) * kQkCutStripMaxRows * 2);
  for (int k = 1; k <= m + 1; ++k) {
    // A move inside the last row rounds up to rows, which leaves the final segment empty. The
    // bounds then match and nothing is copied for it.
    const int from = k == 1 ? 0 : std::clamp(moves[k - 2], 0, rows);
    const int to = k == m + 1 ? rows : std::clamp(moves[k - 1], 0, rows);
    // For two moves and a positive step the segments shift by 2, 1 and 0 rows, for a negative step
    // by 0, 1 and 2. Gate 5 thus lands on rows 7, 6 and 5 in the first case.
    const int shift = step < 0 ? k - 1 : m + 1 - k;
    for (int gate = 0; gate < g; ++gate) {
      const int row = std::min(gate + shift, kQkCutStripMatrixRows - 1);
      if (to > from) {
        std::memcpy(w.aligned + (static_cast<size_t>(row) * kQkCutStripMaxRows + from) * 2,
                    w.raw + (static_cast<size_t>(gate) * kQkCutStripMaxRows + from) * 2,
                    static_cast<size_t>(to - from) * 2);
      }
    }
  }
  // Gate timing: seconds for the code to drift by one gate (half a chip).
  const double perGate = kQkHalfChipMetres / (d / kQkStcCyclesPerMetre);
  int a = 0, b = 0, direction = 1;
  double firstCrossing = 0;  // ms
  if (perGate >= 0) {
    a = static_cast<int>(std::floor(position));
    b = a + 1;
    firstCrossing = (static_cast<int>(position + 1) - position) * perGate * 1000.0;
  } else {
    // The first segment of a positive step sits m rows up, so the start position has to move by m
    // as well. This branch relies on a positive Doppler, which makes perGate negative, going with
    // a positive step.
    position += m;
    a = static_cast<int>(position + 1);
    b = a - 1;
    direction = -1;
    firstCrossing = (position - std::floor(position)) * perGate * 1000.0;
  }
  const double period = std::min(std::fabs(perGate) * 1000.0, 32767.0);  // ms per gate
  double crossing = std::fabs(firstCrossing);
  if (crossing <= 2.0) crossing = 2.0;
  TSegment segments[kQkCutStripMaxSegments];
  int count = 0;
  const float samplePeriod = static_cast<float>(period / msPerSample);
  // When the first crossing is this far away the pair does not change within the block, and one
  // full-weight segment covers it.
  if (crossing >= 32767.0 || static_cast<int>(crossing) > std::max(rows, 512)) {
    segments[count++] = {0, rows - 1, a, b};
    CalcWeightingCutStrip(rows, samplePeriod, 0, rows - 1, rows, w.weightA, w.weightB, 0);
  } else {
    const int first = std::min(static_cast<int>(std::floor(crossing / msPerSample)), rows);
    if (first > 0) {
      segments[count++] = {0, first - 1, a, b};
      CalcWeightingCutStrip(rows, samplePeriod, 0, first - 1, first, w.weightA, w.weightB, 1);
    }
    // At -4000 Hz a gate lasts about 192.5 ms, or 48 samples of 4 ms. From position 13.5 the first
    // crossing comes at sample 24, so 100 rows split into 0-23 on gates 13 and 14, 24-71 on 14 and
    // 15, and 72-99 on 15 and 16.
    const int length = static_cast<int>(std::floor(period / msPerSample));
    // A length of 0 would keep the loop below from advancing, so such a period, like one longer
    // than the block, gets a single segment for the remaining rows.
    if (period > sampleMs || period < 1 || length < 1) {
      if (first < rows) {
        segments[count++] = {first, rows - 1, a + direction, b + direction};
        CalcWeightingCutStrip(rows, samplePeriod, first, rows - 1, rows - first, w.weightA, w.weightB, 0);
      }
    } else {
      int at = first, pa = a, pb = b;
      while (at < rows && count < kQkCutStripMaxSegments) {
        pa += direction;
        pb += direction;
        const int last = std::min(at + length, rows) - 1;
        segments[count++] = {at, last, pa, pb};
        CalcWeightingCutStrip(rows, samplePeriod, at, last, last - at + 1, w.weightA, w.weightB, 0);
        at = last + 1;
      }
    }
  }
  // This must stay equal to norm in CalcWeightingCutStrip, or the strip changes its amplitude.
  const double divisor = 2 * rows < 1024 ? 1024.0 : 2.0 * rows;
  for (int k = 0; k < count; ++k) {
    TSegment sg = segments[k];
    // A pair outside the matrix is replaced by the middle gate and its neighbour in the drift
    // direction, while the weights already computed stay in use.
    if (sg.gateA < 0 || sg.gateA >= matrixRows || sg.gateB < 0 || sg.gateB >= matrixRows) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CutStrip2", "aYX,%i", sg.gateA);
      sg.gateA = g / 2;
      sg.gateB = std::clamp(g / 2 + direction, 0, matrixRows - 1);
    }
    const u8* ga = w.aligned + static_cast<size_t>(sg.gateA) * kQkCutStripMaxRows * 2;
    const u8* gb = w.aligned + static_cast<size_t>(sg.gateB) * kQkCutStripMaxRows * 2;
    for (int i = sg.first; i <= sg.last; ++i) {
      // Weights are cut to whole numbers first. Bytes 90 and 60 with weights 682 and 341 give
      // 81840 / 1024 = 79.9, stored as 80.
      const double wa = std::trunc(w.weightA[i]), wb = std::trunc(w.weightB[i]);
      for (int p = 0; p < 2; ++p) {
        const double v = static_cast<s8>(ga[2 * i + p]) * wa + static_cast<s8>(gb[2 * i + p]) * wb;
        strip[2 * i + p] = static_cast<u8>(Round(v / divisor));
      }
    }
  }
  return 0;
}

u32 OpenRangeMigrationOfGL_forSTC_MemSize() { return kQkOpenRangeMigrationMemSize; }

int OpenRangeMigrationOfGL_forSTC(void* block, u32 blockSize, s32 (*series)[2], int samples,
                                  int rowsPerBlock, int gates, int blockIndex, s16 step, s16 start,
                                  int* extraOut) {
  constexpr int kRefused = -6;
  if (block == nullptr || series == nullptr || extraOut == nullptr || samples < 1 ||
      samples > kQkOpenRangeSeriesRow || rowsPerBlock < 1 || gates < 1 || gates > kQkOpenRangeMaxGates) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "OpenRangeMigrationOfGL_forSTC", "aYQ");
    return kRefused;
  }
  if (blockSize < kQkOpenRangeMigrationMemSize) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "OpenRangeMigrationOfGL_forSTC", "aYP,%i,%i",
                          static_cast<int>(blockSize), static_cast<int>(kQkOpenRangeMigrationMemSize));
    return kRefused;
  }
  *extraOut = 0;
  if (step == 0 || step == 32767 || step < -32766) return 0;
  const int s = step < 0 ? -step : step;
  // Times are in ms and a sample lasts 2 ms, hence the factor. Block index -1 shares the timeline
  // of block 0 and differs in the first k below.
  const s64 begin = s64{blockIndex < 0 ? 0 : blockIndex} * rowsPerBlock * 2;
  const s64 end = begin + s64{samples} * 2;
  // The move samples inside the block: half the ms from the block start, rounded, plus one.
  int moves[kQkOpenRangeMaxSegments];
  int m = 0;
  // Starting at k = 0 lets a negative start produce a move of its own: a start of -30 and a step
  // of 100 give moves at 30 and 130 ms, where block index 0 sees just the one at 130.
  for (s64 k = blockIndex < 0 ? 0 : 1;; ++k) {
    const s64 t = k * s - start;
    if (t >= end) break;
    if (t <= begin) continue;
    // The limit is checked before series is touched, so a refused block keeps its data and
    // *extraOut stays 0.
    if (m == kQkOpenRangeMaxSegments - 1) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "OpenRangeMigrationOfGL_forSTC", "aYN,%i,%i",
                            static_cast<int>((end - t) / s + m + 2), step);
      return kRefused;
    }
    const int at = static_cast<int>((t - begin + 1) / 2) + 1;
    // A move in the last ms would index one past the samples. The cap leaves an empty last segment
    // that still counts in m and in the row shift.
    moves[m++] = std::min(at, samples);
  }
  if (m == 0) return 0;
  // Rebuild every gate from a copy: segment k goes (m - k) rows up for a positive step, k rows up
  // for a negative one.
  struct TPair {
    s32 re, im;
  };
  // The copy takes 8 bytes per sample, 122880 for 30 gates, which fits the size demanded above.
  // Rows that receive no segment are left at zero.
  QkRealignWindowSegments(reinterpret_cast<TPair*>(series), static_cast<TPair*>(block), kQkOpenRangeSeriesRow, gates,
                          samples, moves, m, step);
  *extraOut = (step > 0 ? 1 : -1) * m;
  return 0;
}
