// The coherent tracking detector, block path (see stc_c.h).
#include "tracking/stc_c.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "dsp/code_peak.h"
#include "dsp/fft.h"
#include "dsp/math_fixed.h"
#include "dsp/sp_services.h"
#include "dsp/vector_kernels.h"
#include "records/ncfix_thresholds.h"
#include "records/sat_measurement.h"
#include "records/track_thresholds.h"
#include "tracking/range_gate.h"
#include "tracking/stc_checks.h"
#include "tracking/stc_nc.h"
#include "tracking/strip_cut.h"

namespace {

// Detects satellites by coherent integration: gate samples are unpacked, wiped of their data bits,
// transformed along time, turned into powers and searched for a peak, whose gate gives the code
// phase and whose bin gives the Doppler. STC_C carves the work pad and runs StcC2 on each used
// record; rows of 1 ms go to SpStcC instead, which runs SingleSatelliteProcessAdaptive. Both paths
// share SearchPeak, which clears cells of the matrix it searches, so spectra needed later are
// copied or summed before it. Work buffers are reused from one satellite to the next.
constexpr int kBadArguments = -2049;
constexpr int kMaxGates = 30;
constexpr int kMinGates = 4;           // the noise mean leaves out three rows
// From this gate count on the spectrum matrix shares memory with the series, which limits the
// block path to one block.
constexpr int kSeparateMatrixGates = 16;
constexpr int kMaxBits = 60;
// In dB above the threshold: with a threshold of 11.5 an entry counts as good only above 13.5.
constexpr float kWeakMargin = 2.0f;
constexpr int kDebugDetections = 3;

// The tracking thresholds must lie in memory directly behind the record passed in; a lone
// TQkNcfixThresholds is not enough.
const TQkTrackThresholds* TrackOf(const TQkNcfixThresholds* t) {
  return reinterpret_cast<const TQkTrackThresholds*>(reinterpret_cast<const u8*>(t) +
                                                     sizeof(TQkNcfixThresholds));
}

using TSeries = s32[2];

// The main block: gate series, the spectrum matrix of G below 16, the FFT buffers, the bits.
struct TMain {
  TSeries* series;        // G rows of 512
  u32* matrix;            // G rows of 512 bins (G < 16), else the series area (rows of 1024)
  // Distance between matrix rows in u32 cells, not the number of bins used, which is the transform
  // length.
  int rowLength;
  TQkComplexS16* fftIn;   // 512
  TQkComplexS16* fftOut;  // 512
  s8* bits;               // per sample of the snap, up to 2048
};

// The parts keep fixed places sized for 30 series rows and 15 matrix rows, whatever the gate
// count. In the shared case a series row of 512 pairs spans 1024 u32 cells, so matrix row g starts
// exactly on series row g and can replace it gate by gate.
TMain CarveMain(void* main, u32 gates) {
  u8* p = static_cast<u8*>(main);
  TMain m{};
  m.series = reinterpret_cast<TSeries*>(p);
  p += sizeof(TSeries) * kQkStcCSeriesRow * kMaxGates;
  if (gates < kSeparateMatrixGates) {
    m.matrix = reinterpret_cast<u32*>(p);
    m.rowLength = kQkStcCSeriesRow;
  } else {
    m.matrix = reinterpret_cast<u32*>(m.series);
    m.rowLength = 2 * kQkStcCSeriesRow;
  }
  p += sizeof(u32) * kQkStcCSeriesRow * (kSeparateMatrixGates - 1);
  m.fftIn = reinterpret_cast<TQkComplexS16*>(p);
  p += sizeof(TQkComplexS16) * kQkStcCSeriesRow;
  m.fftOut = reinterpret_cast<TQkComplexS16*>(p);
  p += sizeof(TQkComplexS16) * kQkStcCSeriesRow;
  m.bits = reinterpret_cast<s8*>(p);
  return m;
}
// Must follow CarveMain: a part added or enlarged there has to be counted here too.
static_assert(sizeof(TSeries) * kQkStcCSeriesRow * kMaxGates + sizeof(u32) * kQkStcCSeriesRow * 15 +
                  2 * sizeof(TQkComplexS16) * kQkStcCSeriesRow + 4096 / 2 <=
              kQkStcCMainBytes);

struct TSat {
  u32 gates;
  u16 hwChannels;
  const u8* data;
  // Points at element index of the caller's record array, so record - index is the start of that
  // array.
  const TQkSnapChannel* record;
  int index;
  int ms;
  int mode;
  const TQkStcCPlan* plan;
  const TQkTrackThresholds* track;
  s16 migrationStart;
};

// Bytes from one row to the next. Twelve hardware channels give 360 for 30 gates, as each holds 15
// of them, and also 360 for a plain layout of 15 gates.
u32 RowStride(u32 gates, u16 hwChannels) {
  return gates == kQkDoubleRangeGates ? hwChannels * 30u : hwChannels * gates * 2u;
}

// Unpacks rows first .. first + rows - 1 of every gate into the series; the overflow count.
int UncompressBlock(const TSat& s, int first, TSeries* series) {
  const TQkRangeGateLayout l{s.gates, RowStride(s.gates, s.hwChannels), 0, 0};
  const s32 level = static_cast<s32>(s.track->overFlow);
  int over = 0;
  for (u32 g = 0; g < s.gates; ++g) {
    // A byte offset within row 0; the loop below adds the row stride. Gates are stored last first,
    // and this turns them into ascending series rows.
    const u32 slot = QkRangeGateSlot(l, static_cast<u32>(s.index), g);
    const int d = QkRangeGateScaleExponent(s.gates, g, s.record->exponent1, s.record->exponent2);
    TSeries* row = series + g * kQkStcCSeriesRow;
    for (int k = 0; k < s.plan->rowsPerBlock; ++k) {
      const TQkComplexS8 v = QkRangeGateValue(s.data + static_cast<size_t>(first + k) * l.rowStride, slot);
      s32 re = v.I, im = v.Q;
      if (d > 0) {
        re *= s32{1} << d;
        im *= s32{1} << d;
      } else if (d < 0) {
        // Divided with truncation toward zero, as the non-coherent detector scales.
        const s32 q = s32{1} << std::min(-d, 30);
        re /= q;
        im /= q;
      }
      // A sample counts once even when both parts exceed the level; a part equal to the level does
      // not count.
      over += (re > level || re < -level || im > level || im < -level) ? 1 : 0;
      row[k][0] = re;
      row[k][1] = im;
    }
  }
  return over;
}

// Takes the navigation data off the samples so that they add up in phase: 1 keeps a sample, -1
// negates it, and 0, an unknown bit, blanks it so that it adds neither signal nor noise.
void MultByBits(TSeries* series, u32 gates, int rows, const s8* bits) {
  for (u32 g = 0; g < gates; ++g) {
    TSeries* row = series + g * kQkStcCSeriesRow;
    for (int k = 0; k < rows; ++k) {
      if (bits[k] == 1) continue;
      row[k][0] = bits[k] == 0 ? 0 : -row[k][0];
      row[k][1] = bits[k] == 0 ? 0 : -row[k][1];
    }
  }
}

// The square root of the amplitude, as the input is a power.
double FourthRoot(u32 v) { return std::sqrt(std::sqrt(static_cast<double>(v))); }
// Vertex of the parabola through three neighbouring cells, in cells from the middle one. Powers
// 16, 81 and 1 have roots 2, 3 and 1, which gives 0.5 * (2 - 1) / (2 + 1 - 6) = -0.17, towards the
// first cell. Three equal cells have no vertex and give 0.
float Parabola(u32 before, u32 peak, u32 after) {
  const double a = FourthRoot(before), b = FourthRoot(peak), c = FourthRoot(after);
  const double den = a + c - 2.0 * b;
  return den == 0.0 ? 0.0f : static_cast<float>(0.5 * (a - c) / den);
}

u32 Cell(const u32* m, int rowLength, int gate, int bin) { return m[static_cast<size_t>(gate) * rowLength + bin]; }

// The peak search of a gates x bins power matrix: the first strict maximum that is no
// interference line (up to N-ITERATIONS candidates, the depth rule against the reference
// threshold), its sub-cell position, the noise around it and the SNR. false when every
// candidate was an interference line. The matrix loses the cells around the peak.
struct TPeak {
  int gate, bin;
  float gateFraction, binFraction;
  // When no peak was taken this is the mean of the last FindMax_C pass, otherwise the result of
  // NoiseClaculate_C.
  float noise;
  float snr;
  // Offset from the Doppler of the satellite's record; callers add that Doppler to it.
  double residualHz;
};

// smearChips: the code's drift against the gates over the matrix's sum (CodeGateSmear).
bool SearchPeak(TPeak* out, u32* matrix, int gates, int n, int rowLength, float reference,
                const TQkTrackThresholds& track, int mode, double smearChips) {
  // Keeps the depth under the reference threshold: with a reference of 11.5, a configured depth of
  // 12 becomes 11.0.
  const float depth = track.stcCDepth < reference ? track.stcCDepth : reference - 0.5f;
  int gate = 0, bin = 0;
  u32 peak = 0;
  double mean = 0.0;
  bool taken = false;
  for (u32 it = 0; it < track.nIterations && !taken; ++it) {
    // Runs again after each rejected candidate. FindMax_C does not write to the matrix, so a new
    // pass finds another maximum only where the rejection changed cells.
    FindMax_C(&mean, &gate, &bin, &peak, gates, matrix, n, rowLength);
    // The stricter of two limits: depth dB above the mean and depth dB below the peak. With depth
    // 10, mean 100 and peak 50000 they are 1000 and 5000, so 5000 counts.
    const double level = std::max(mean * std::pow(10.0, depth / 10.0), peak * std::pow(10.0, -depth / 10.0));
    // The limit is clamped because the field is signed 32-bit while powers use the full unsigned
    // range.
    const TQkStcPeak p{gates, n, gate, bin, static_cast<s32>(std::min(level, 2147483647.0)),
                       static_cast<s32>(track.nPoints)};
    if (FindInterfearence(matrix, &p, rowLength) == 0) taken = true;
  }
  // Set before the early return, so a caller gets a noise level for a satellite without a peak
  // too.
  out->noise = static_cast<float>(mean);
  if (!taken) return false;
  // An empty matrix would otherwise send the logarithm below to minus infinity.
  if (peak == 0) peak = 1;
  // Sub-cell position: the gate offset corrected for the gates' triangle peak on the noise
  // around it, the bin offset by the fourth-root parabola; bins wrap over the transform. The
  // neighbours are read before the noise estimate clears the cells around the peak.
  const bool inner = gate > 0 && gate < gates - 1;
  const u32 before = inner ? Cell(matrix, rowLength, gate - 1, bin) : 0u;
  const u32 after = inner ? Cell(matrix, rowLength, gate + 1, bin) : 0u;
  out->binFraction = Parabola(Cell(matrix, rowLength, gate, (bin + n - 1) % n), peak, Cell(matrix, rowLength, gate, (bin + 1) % n));
  // Zeroes the peak's surroundings in the matrix; nothing after this line may read them.
  out->noise = NoiseClaculate_C(n, gate, bin, gates, matrix, rowLength);
  out->gateFraction = inner ? CodeGateOffset(before, peak, after, out->noise, smearChips) : 0.0f;
  out->snr = static_cast<float>(10.0 * std::log10(static_cast<double>(peak) / out->noise));
  const double span = 1000.0 / mode;
  // Bins in the upper half stand for negative frequencies. With mode 2 the span is 500 Hz: bin 500
  // of 512 is 488.28 Hz, which becomes -11.72 Hz.
  out->residualHz = (out->binFraction + bin) * span / n;
  if (out->residualHz > span / 2) out->residualHz -= span;
  out->gate = gate;
  out->bin = bin;
  return true;
}

// One satellite of the block path (type 0). *overflow 1 when refused for overflow; *noise the
// noise level; *copied 1 when the spectrum copy holds this satellite's matrix; *agcShift the
// AGC shift of its blocks.
int StcC2(const TSat& s, TMain& m, u32* spectrumCopy, int entriesBefore, TQkSatMeasurement* entry, bool* found,
          u16* overflow, float* noise, bool* copied, int* agcShift) {
  const TQkStcCPlan& plan = *s.plan;
  const int n = plan.fftLength;
  *found = false;
  *copied = false;
  *overflow = 0;
  if (s.mode == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "STC-C2.c", "x13");
    return kBadArguments;
  }
  // With this many gates the matrix lies on the series, so clearing the series for a second block
  // would wipe the first block's powers.
  if (s.gates >= kSeparateMatrixGates && plan.blocks > 1) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "STC-C2.c", "a17k,%i,%i,%i", plan.blocks,
                          static_cast<int>(s.gates), s.ms);
    return kBadArguments;
  }
  // Covers the whole snap, not one block; each block later picks its part by its first row.
  Collect_Data_Bits_C(s.index, s.ms, s.record - s.index, m.bits, s.mode, plan.samplesPerBit);
  // Below 16 gates the powers of all blocks are added into these cells, and the previous
  // satellite's values are still there.
  for (u32 g = 0; g < s.gates; ++g) std::fill_n(m.matrix + g * m.rowLength, n, 0u);
  // Negative means not yet chosen.
  int shift = -1;
  int over = 0;
  // The division by 64 is done in whole numbers: two blocks of 400 ms allow 2 * 6 = 12 times the
  // hysteresis value. The count must stay below this, so an allowance of 0 refuses even a
  // satellite without overflow.
  const u32 allowance = static_cast<u32>(plan.blocks) * s.track->overFlowHysteresis * (plan.blockMs / 64);
  for (int b = 0; b < plan.blocks; ++b) {
    const int first = b * plan.rowsPerBlock;
    std::memset(m.series, 0, sizeof(TSeries) * kQkStcCSeriesRow * s.gates);
    over += UncompressBlock(s, first, m.series);
    MultByBits(m.series, s.gates, plan.rowsPerBlock, m.bits + first);
    // The count only grows, so once the allowance is reached the satellite is refused after the
    // loop; the remaining blocks are just counted, without the cost of their transforms.
    if (static_cast<u32>(over) >= allowance) continue;
    for (u32 g = 0; g < s.gates; ++g) {
      s32* row = &m.series[g * kQkStcCSeriesRow][0];
      ScaleUPto32(row, row, 2 * plan.rowsPerBlock, 14);
      // Zero padding up to the transform length, in s32 units, two per sample: 200 rows become 512
      // points.
      std::fill(row + 2 * plan.rowsPerBlock, row + 2 * n, 0);
    }
    // Chosen once, from block 0, and kept for the later blocks, so that their powers are added on
    // the same scale.
    if (shift < 0) {
      s32 largest = 0;
      for (u32 g = 0; g < s.gates; ++g) FindMaxAbsValOf32arr(&m.series[g * kQkStcCSeriesRow][0], &largest, 2 * n, largest);
      // A largest value of 1048575 has log2(1048576) = 20 and gives shift 6. Values small enough
      // already get 0, never a negative shift.
      shift = std::max(0, static_cast<int>(std::floor(std::log2(static_cast<double>(largest) + 1.0) + 0.5)) - 14);
    }
    for (u32 g = 0; g < s.gates; ++g) {
      // Gate g's samples leave the series here, before its powers are written; in the shared
      // layout the power row overwrites that same series row.
      ScaleDownto16(m.fftIn, m.series + g * kQkStcCSeriesRow, n, shift);
      FFT(m.fftIn, m.fftOut, plan.log2Fft);
      u32* row = m.matrix + g * m.rowLength;
      for (int k = 0; k < n; ++k) {
        // Two squared 16-bit values can reach 2^31 together, one more than s32 holds.
        const u64 p = static_cast<u64>(s64{m.fftOut[k].I} * m.fftOut[k].I + s64{m.fftOut[k].Q} * m.fftOut[k].Q);
        // In the shared layout the cell still holds old sample data, not a power, so it must not
        // be added.
        const u64 sum = (s.gates < kSeparateMatrixGates ? row[k] : 0u) + p;
        // Saturates instead of wrapping, as a wrapped strong cell would look weak.
        row[k] = static_cast<u32>(std::min<u64>(sum, 0xFFFFFFFFu));
      }
    }
  }
  *agcShift = shift < 0 ? 0 : shift;
  if (static_cast<u32>(over) >= allowance) {
    *overflow = 1;
    return 0;
  }
  // Copied before SearchPeak clears the peak's surroundings. With rows of 4 ms the transform has
  // only 256 bins; the rest of each 512-cell row is copied too, but CopyWindow does not read it.
  if (plan.blockMs == 400 && spectrumCopy != nullptr) {
    for (u32 g = 0; g < s.gates; ++g) std::copy_n(m.matrix + g * m.rowLength, kQkStcCSeriesRow, spectrumCopy + g * kQkStcCSeriesRow);
    *copied = true;
  }
  const int g = static_cast<int>(s.gates);
  TPeak pk{};
  const bool taken = SearchPeak(&pk, m.matrix, g, n, m.rowLength, plan.threshold, *s.track, s.mode,
                                CodeGateSmear(s.record->doppler, s.ms, s.record->rangeMigration != kQkStcNoMigration));
  *noise = pk.noise;
  // Every candidate was an interference line: no detection, but not an error either.
  if (!taken) return 0;
  const int gate = pk.gate, bin = pk.bin;
  const float gateFraction = pk.gateFraction;
  const float snr = pk.snr;
  const double doppler = pk.residualHz + s.record->doppler;
  // Gates are half a chip apart and the last one sits at the record's code phase: with 15 gates, a
  // peak at gate 7 lies 7 * 0.5 = 3.5 chips before it.
  double code = s.record->codePhase - (g - (gate + gateFraction) - 1) * 0.5;
  if (s.record->rangeMigration != kQkStcNoMigration) {
    float window = 0.0f;
    RangeMigrationCorrectionII(s.record->rangeMigration, s.migrationStart, s.ms, 0, &window);
    code -= window;
  }
  // Referred to the middle of the snap.
  code -= (s.ms * 0.001 * doppler / kQkStcCyclesPerMetre / kQkStcMetresPerChip) * 0.5;
  const double length = GetSnapCodeSize();
  // One code length either way is enough only while the corrections above stay below 1023 chips.
  if (code < 0.0) code += length;
  if (code >= length) code -= length;
  // Written as a negation so that an SNR that is no number is refused too. A peak in an edge gate
  // is dropped because the true maximum may lie outside the window.
  if (!(snr > plan.threshold) || gate == 0 || gate == g - 1) return 0;
  // Keeps the system log short: only the snap's first three detections are written.
  if (entriesBefore < kDebugDetections) {
    QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                   "svid = %i, number_of_rangegates = %i, max_range_index = %i, "
                   "pow2SnapLength = %i, max_doppler_index = %i\n",
                   s.record->svid, g, gate, n / 2, bin);
  }
  *entry = TQkSatMeasurement{};
  entry->kind = 1;
  entry->svid = static_cast<s8>(s.record->svid);
  entry->status = snr > plan.threshold + kWeakMargin ? kQkMeasGood : kQkMeasWeak;
  entry->codePhase = static_cast<float>(code);
  // A double just below 1023 can round up to 1023 as a float, which is outside the valid range.
  if (entry->codePhase >= static_cast<float>(length)) entry->codePhase = 0.0f;
  entry->doppler = static_cast<float>(doppler);
  entry->snr = snr;
  entry->integrationMs = 0;
  *found = true;
  return 0;
}

// The 9 x 61 window of a satellite's spectrum copy: rows from (G - 9) / 2 on, each the 30 bins
// below zero frequency then bins 0 .. 30.
void CopyWindow(s32* window, const u32* spectrum, u32 gates, int fftLength) {
  // Centres the nine rows: 15 gates start at row 3 and 4 gates at row -2. Rows outside the snap
  // are filled with zeros.
  const int firstRow = (static_cast<int>(gates) - kQkMatrixSetGates) / 2;
  for (int r = 0; r < kQkMatrixSetGates; ++r) {
    const int row = firstRow + r;
    for (int c = 0; c < kQkMatrixSetBins; ++c) {
      // Column 0 is bin length - 30, column 30 is zero frequency and column 60 is bin 30; adding
      // the length keeps the remainder positive.
      const int bin = (c - 30 + fftLength) % fftLength;
      const u32 v = row >= 0 && row < static_cast<int>(gates) ? spectrum[row * kQkStcCSeriesRow + bin] : 0u;
      // The window holds signed values, so large powers are clamped instead of turning negative.
      window[r * kQkMatrixSetBins + c] = static_cast<s32>(std::min<u32>(v, 0x7FFFFFFFu));
    }
  }
}

// ---- rows of 1 ms: the adaptive per-satellite path ------------------------------------------

constexpr int kAdaptiveRow = 1024;       // complex samples (and powers) per gate row
// Each window move inside a block adds one row, so both work matrices reserve this many beyond the
// snap's gates.
constexpr int kAdaptiveExtraGates = 13;  // a block of up to 14 window segments

struct TAdaptivePlan {
  TQkStcCPlan base;
  // Threshold 1 accepts a single block. Threshold 2 is the search reference, less 1.5 dB the limit
  // for the summed blocks, and it grades a single block good or weak. Threshold 3 grades a result
  // from the sum.
  float threshold1, threshold2, threshold3;
  // Overflowing samples a satellite may have over all its blocks; applied only with 30 gates.
  u32 allowance;
  bool moves;
  u32 gates;
  u16 channels, hwChannels;
  const u8* data;
  const TQkTrackThresholds* track;
  s16 migrationStart, startFlag;
};

struct TAdaptiveWork {
  TQkComplexS16* series;  // (G + 13) rows of 1024; each row becomes its power row once transformed
  u32* sum;               // (G + 13) rows of 1024
  TQkComplexS16* fftOut;  // 1024
  s8* bits;               // per ms of the snap
  void* glue;             // the realignment's copy
  u32 glueSize;
};

// A step of zero counts as positive.
int Sign(s16 step) { return step < 0 ? -1 : 1; }

// Window moves in (from, to] ms: at k |step| - start.
int MovesIn(s16 step, s16 start, int from, int to) {
  // The no-migration marker and the two lowest 16-bit values mean that the window stands still.
  if (step == 0 || step == kQkStcNoMigration || step < -32766) return 0;
  const int s = step < 0 ? -step : step;
  int n = 0;
  // With step 100 and start 30 the moves fall at 70, 170, 270 and 370 ms, so the range 0 to 400
  // holds four. Moves at or before from are not counted.
  for (int k = 1; k * s - start <= to; ++k) n += k * s - start > from;
  return n;
}

// Unpacks one block of every gate (rows of C x G x 2 bytes; 30 gates: the double-range-gate rows
// with the second channel scaled and overflows counted) and wipes the bits.
int UnpackAdaptive(const TAdaptivePlan& p, const TQkSnapChannel& r, int index, int first, int rows,
                   const s8* bits, TQkComplexS16* series) {
  const bool pair = p.gates == kQkDoubleRangeGates;
  // This path takes its plain row stride from the channel count; hardware channels matter only
  // with 30 gates.
  const TQkRangeGateLayout l{p.gates, pair ? p.hwChannels * 30u : p.channels * p.gates * 2u, 0, 0};
  const s32 level = static_cast<s32>(p.track->overFlow);
  int over = 0;
  for (u32 g = 0; g < p.gates; ++g) {
    const u32 slot = QkRangeGateSlot(l, static_cast<u32>(index), g);
    const int d = QkRangeGateScaleExponent(p.gates, g, r.exponent1, r.exponent2);
    TQkComplexS16* row = series + static_cast<size_t>(g) * kAdaptiveRow;
    for (int k = 0; k < rows; ++k) {
      const TQkComplexS8 v = QkRangeGateValue(p.data + static_cast<size_t>(first + k) * l.rowStride, slot);
      s32 re = v.I, im = v.Q;
      if (d > 0) {
        // The cap of 8 holds a scaled byte within -32768 .. 32512, the range of the 16-bit series.
        re *= s32{1} << std::min(d, 8);
        im *= s32{1} << std::min(d, 8);
      } else if (d < 0) {
        re /= s32{1} << std::min(-d, 8);
        im /= s32{1} << std::min(-d, 8);
      }
      // Counted before the data bit is applied, so samples under an unknown bit count as well.
      if (pair) over += (re > level || re < -level || im > level || im < -level) ? 1 : 0;
      const s32 b = bits[first + k];
      row[k] = {static_cast<s16>(re * b), static_cast<s16>(im * b)};
    }
  }
  return over;
}

}  // namespace

// Undoes the window moves that fall inside one block, so that the signal stays in one row for the
// transform. It lists the moves as times from the block's start, has the segments between them
// shifted, and returns in *extraOut the number of added rows with the sign of the step. The series
// must have room for gates plus that many rows.
int GlueLogicCodeTrackingRevert(int* extraOut, TQkComplexS16* series, int blockMs, int samples, int gates,
                                int blockIndex, s16 step, s16 start, void* work, u32 workSize) {
  if (extraOut == nullptr || series == nullptr || samples < 1 || samples > kAdaptiveRow || gates < 1 ||
      gates > kQkStcMaxMs) {
    return EQkInvalidArgument;
  }
  *extraOut = 0;
  if (work == nullptr || workSize < OpenRangeMigrationOfGL_forSTC_MemSize()) return EQkGeneralError;
  // No moves: success with zero extra rows, and the series stays untouched.
  if (step == 0 || step == kQkStcNoMigration || step < -32766) return 0;
  const int s = step < 0 ? -step : step;
  // Samples are 1 ms apart here, so sample counts and milliseconds mix freely.
  const int begin = blockIndex * blockMs, end = begin + samples;
  int moves[kQkOpenRangeMaxSegments];
  int m = 0;
  for (int k = 1; k * s - start < end; ++k) {
    const int t = k * s - start;
    // A move exactly at the block's start belongs to the time before it, as MovesIn counts it. For
    // step 100, start 30 and the block from 400 to 800 ms, the list becomes 70, 170, 270, 370.
    if (t <= begin) continue;
    if (m == kQkOpenRangeMaxSegments - 1) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "GlueLogicCodeTrackingRevert", "a16L,%i,%i", m + 2, step);
      return EQkGeneralError2;
    }
    moves[m++] = t - begin;
  }
  if (m == 0) return 0;
  // The realignment needs a full copy of the gate rows: 15 gates take 15 * 1024 * 4 = 61440 bytes.
  if (static_cast<u32>(gates) * kAdaptiveRow * sizeof(TQkComplexS16) > workSize) return EQkGeneralError;
  // Later segments one row lower (positive step: the window moved towards lower code phase) or
  // higher, so the signal keeps one row; the series gains m rows.
  QkRealignWindowSegments(series, static_cast<TQkComplexS16*>(work), kAdaptiveRow, gates, samples, moves, m, step);
  *extraOut = Sign(step) * m;
  return 0;
}

namespace {

// Code phase (snap start) of a peak at row `row` of a matrix whose rows are the gates of block
// b's starting window lowered by `offset` rows, seen at block time tMs.
double AdaptiveCode(const TQkSnapChannel& r, const TAdaptivePlan& p, int b, double row, int offset, double tMs,
                    double doppler) {
  // The record gives the window at the snap start; every move before this block displaced it by
  // half a chip.
  const int before = MovesIn(r.rangeMigration, p.migrationStart, 0, b * p.base.blockMs);
  const double window = r.codePhase - Sign(r.rangeMigration) * 0.5 * before;
  // Subtracting offset turns a realigned row back into a gate of the block's starting window.
  double code = window - (static_cast<int>(p.gates) - 1 - (row - offset)) * 0.5;
  // Takes out the code drift between the snap start and the time at which the peak was seen.
  code -= tMs * 0.001 * doppler / kQkStcCyclesPerMetre / kQkStcMetresPerChip;
  if (p.startFlag == 1 && p.moves && r.rangeMigration != 0) {
    float pre = 0.0f;
    RangeMigrationCorrectionII_C(r.rangeMigration, p.migrationStart, 0, 0, 1, &pre);
    code -= pre;
  }
  const double length = GetSnapCodeSize();
  // The remainder handles displacements of more than one code length, which a single wrap would
  // miss.
  code = std::fmod(code, length);
  if (code < 0.0) code += length;
  return code;
}

// Searches each block alone first and returns at once when one is strong enough; otherwise it
// searches the sum of the blocks, aligned to block 0's rows. A return of EQkDataNotValid means no
// detection, and *entry is written only on success.
int SingleSatelliteProcessAdaptive(TQkSatMeasurement* entry, const TAdaptivePlan& p, TQkSnapChannel& r, int index,
                                   const TAdaptiveWork& w) {
  const TQkStcCPlan& b0 = p.base;
  const int n = b0.fftLength, rows = b0.rowsPerBlock;
  Collect_Data_Bits_C(index, b0.blockMs * b0.blocks, &r - index, w.bits, 1, 20);
  int over = 0, sumGates = 0, sumOffset = 0;
  const float rate = [&] {
    float v = 0.0f;
    RangeMigrationRateCalculate(&v, r.doppler);
    return v;
  }();
  // The blocks' window moves are undone, so the code drifts over the gates through a block.
  const double smear = CodeGateSmear(r.doppler, b0.blockMs, false);
  // Grades and stores a peak; t is the threshold for the grade alone, as the caller has already
  // accepted the peak.
  const auto report = [&](const TPeak& pk, float t, double code) {
    *entry = TQkSatMeasurement{};
    entry->kind = 1;
    entry->svid = static_cast<s8>(r.svid);
    entry->status = pk.snr > t + kWeakMargin ? kQkMeasGood : kQkMeasWeak;
    entry->codePhase = static_cast<float>(code);
    if (entry->codePhase >= static_cast<float>(GetSnapCodeSize())) entry->codePhase = 0.0f;
    entry->doppler = static_cast<float>(pk.residualHz + r.doppler);
    entry->snr = pk.snr;
    return 0;
  };
  for (int b = 0; b < b0.blocks; ++b) {
    // Clears the extra rows as well: the area still holds powers of the previous block or
    // satellite, and realignment may bring those rows into use.
    std::memset(w.series, 0, sizeof(TQkComplexS16) * kAdaptiveRow * (p.gates + kAdaptiveExtraGates));
    over += UnpackAdaptive(p, r, index, b * rows, rows, w.bits, w.series);
    int extra = 0;
    if (p.moves) {
      const int rc = GlueLogicCodeTrackingRevert(&extra, w.series, b0.blockMs, rows, static_cast<int>(p.gates), b,
                                                 r.rangeMigration, p.migrationStart, w.glue, w.glueSize);
      if (rc < 0) {
        qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CorrelationMatrixGet", "a16H,%i", rc);
        // Drops this block only. When block 0 is dropped, sumGates stays 0 and later blocks add
        // nothing to the sum; they can then succeed only on their own.
        continue;
      }
    }
    const int gates = static_cast<int>(p.gates) + (extra < 0 ? -extra : extra);
    // Only a positive step lowers the rows; this remembers by how many, to map a row back to its
    // gate.
    const int offset = extra > 0 ? extra : 0;
    QkMathFixedAGC(reinterpret_cast<s16*>(w.series), reinterpret_cast<const s16*>(w.series),
                   2 * kAdaptiveRow * gates, 15);
    // Leaves the loop without failing: blocks summed before this one are still searched below.
    if (static_cast<u32>(over) >= p.allowance && p.gates == kQkDoubleRangeGates) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, "SingleSatelliteProcessAdaptive", "a16G,%i,%i", r.svid,
                            over);
      break;
    }
    // Transform each gate; its power row takes the place of its series row.
    u32* block = reinterpret_cast<u32*>(w.series);
    for (int g = 0; g < gates; ++g) {
      TQkComplexS16* row = w.series + static_cast<size_t>(g) * kAdaptiveRow;
      // The result goes to a separate buffer, so the row can be overwritten; a power takes the
      // same 4 bytes as a complex sample.
      FFT(row, w.fftOut, b0.log2Fft);
      u32* power = block + static_cast<size_t>(g) * kAdaptiveRow;
      for (int k = 0; k < n; ++k)
        power[k] = static_cast<u32>(s32{w.fftOut[k].I} * w.fftOut[k].I + s32{w.fftOut[k].Q} * w.fftOut[k].Q);
    }
    if (b == 0) {
      sumGates = gates;
      sumOffset = offset;
      for (int g = 0; g < gates; ++g)
        std::copy_n(block + static_cast<size_t>(g) * kAdaptiveRow, n, w.sum + static_cast<size_t>(g) * kAdaptiveRow);
    } else {
      // Onto block 0's rows: the code drift between the blocks and the window moves between their
      // starts taken out. The code climbs rate chips per ms (two rows a chip), the way a window
      // that follows it moves: with a following window the two cancel.
      const double drift = 2.0 * rate * b * b0.blockMs;
      const int moved = MovesIn(r.rangeMigration, p.migrationStart, 0, b * b0.blockMs);
      // At 0.002 chips per ms and 400 ms, block 1 drifts 2 * 0.002 * 400 = 1.6 rows. Without moves
      // or offsets that is a shift of -2, and gate 9 is added to row 7.
      const int shift = -static_cast<int>(std::lround(drift + offset + Sign(r.rangeMigration) * moved - sumOffset));
      for (int g = 0; g < gates; ++g) {
        const int to = g + shift;
        // Rows shifted outside block 0's range are dropped, so edge rows of the sum may contain
        // fewer blocks.
        if (to < 0 || to >= sumGates) continue;
        u32* dst = w.sum + static_cast<size_t>(to) * kAdaptiveRow;
        const u32* src = block + static_cast<size_t>(g) * kAdaptiveRow;
        for (int k = 0; k < n; ++k) dst[k] = static_cast<u32>(std::min<u64>(u64{dst[k]} + src[k], 0xFFFFFFFFu));
      }
    }
    TPeak pk{};
    // Comes after the block was added to the sum, because the search clears cells in it. An edge
    // peak is not accepted, but the loop goes on to the next block.
    if (SearchPeak(&pk, block, gates, n, kAdaptiveRow, p.threshold2, *p.track, 1, smear) && pk.snr > p.threshold1 &&
        pk.gate > 0 && pk.gate < gates - 1) {
      // The middle of this block in ms from the snap start; rows equal ms here.
      const double t = (b + 0.5) * rows;
      return report(pk, p.threshold2, AdaptiveCode(r, p, b, pk.gate + pk.gateFraction, offset, t, pk.residualHz + r.doppler));
    }
  }
  // No block reached the sum, so there is nothing to search.
  if (sumGates == 0) return EQkDataNotValid;
  TPeak pk{};
  if (!SearchPeak(&pk, w.sum, sumGates, n, kAdaptiveRow, p.threshold2, *p.track, 1, smear) || pk.gate == 0 ||
      pk.gate == sumGates - 1 || pk.snr < p.threshold2 - 1.5f) {
    return EQkDataNotValid;
  }
  // The summed blocks stand on block 0's rows: the code phase of block 0's middle.
  const double t = 0.5 * rows;
  return report(pk, p.threshold3, AdaptiveCode(r, p, 0, pk.gate + pk.gateFraction, sumOffset, t, pk.residualHz + r.doppler));
}

}  // namespace

u32 STC_C_MemSize() { return kQkStcCMemSize; }
u32 STC_MemSize() { return (OpenRangeMigrationOfGL_forSTC_MemSize() + 210826u + 7u) & ~7u; }

// Mirrors the allocations of STC_C one by one, each rounded up to 8 bytes; a change there must be
// made here too. Rows of 1 ms are carved differently and sized by SpStcCWorkSize.
u32 StcCWorkSize(u32 gates, u32 channels) {
  const auto r8 = [](u32 v) { return (v + 7u) & ~7u; };
  return r8(kQkStcCMainBytes) + r8(channels * 112u + 224u) + r8(channels * 24u + 48u) + r8(4u) + r8(channels + 2u) +
         r8(OpenRangeMigrationOfGL_forSTC_MemSize()) + r8(gates * 4096u);
}

// In dB, lower from 1200 ms of integration on.
float C_Threshold(int ms) { return ms <= 1199 ? 11.5f : 8.25f; }

// Splits a snap into blocks and picks the transform length. *plan is written only on success.
int StcCPlan(TQkStcCPlan* plan, int ms, int mode) {
  if (plan == nullptr || ms < kQkStcMinMs || ms > kQkStcMaxMs || (mode != 2 && mode != 4 && mode != 1)) {
    return EQkInvalidArgument;
  }
  TQkStcCPlan p{};
  if (ms <= 512) {
    p.blocks = 1;
    p.blockMs = ms;
  } else {
    // Whole blocks only: 1000 ms gives two blocks, and the last 200 ms are not integrated.
    p.blocks = ms / 400;
    p.blockMs = 400;
  }
  p.threshold = C_Threshold(p.blockMs * p.blocks);
  p.rowsPerBlock = p.blockMs / mode;
  // Rounds twice the row count to the nearest power of two: 200 rows give log2(400) = 8.64, so 9
  // and 512 points. The result always exceeds the row count, leaving room for zero padding.
  p.log2Fft = static_cast<int>(std::floor(std::log2(2.0 * p.rowsPerBlock) + 0.5));
  p.fftLength = 1 << p.log2Fft;
  p.samplesPerBit = mode == 2 ? 10 : (mode == 4 ? 5 : 20);
  *plan = p;
  return 0;
}

// Spreads the record's data bits over the rows of the snap, one value per row: 1, -1, or 0 where
// no bit is known. bitsOut needs ms / mode bytes.
void Collect_Data_Bits_C(int index, int ms, const TQkSnapChannel* records, s8* bitsOut, int mode,
                         int samplesPerBit) {
  const TQkSnapChannel& r = records[index];
  const int samples = ms / mode;
  std::memset(bitsOut, 0, static_cast<size_t>(samples));
  const int offset = r.bitEdgeOffset;
  int k = 0;
  int firstLength = samplesPerBit;
  if (offset >= 0) {
    // The first known bit starts inside the snap; the rows before it stay 0.
    k = std::min(offset / mode, samples);
  } else {
    // The first bit began before the snap, so only its rest is used. With mode 2 and offset -6, (1
    // + 6) / 2 = 3 rows are gone and 7 of 10 remain; adding mode / 2 rounds to the nearest row.
    firstLength = samplesPerBit - (mode / 2 - offset) / mode;
  }
  // Stops at the bits the snap can touch, at 60, and at the bits the record has; rows after the
  // last known bit stay 0.
  const int bits = std::min({ms / 20 + 1, kMaxBits, std::max(0, static_cast<int>(r.dataBitCount))});
  for (int b = 0; b < bits && k < samples; ++b) {
    const int length = b == 0 ? firstLength : samplesPerBit;
    const s8 bit = r.dataBits[b] == 1 ? 1 : (r.dataBits[b] == -1 ? -1 : 0);
    for (int j = 0; j < length && k < samples; ++j) bitsOut[k++] = bit;
  }
}

// Window displacement in chips before the snap start: half a chip for each whole step contained in
// start. Step -100 and start 250 give -0.5 * 2 = -1.0. A flag other than 1 gives 0.
int RangeMigrationCorrectionII_C(s16 step, s16 start, int ms, int length, int flag, float* out) {
  (void)ms;
  (void)length;
  int magnitude = step < 0 ? -step : step;
  if (step == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, "RangeMigrationCorrectionII_C", "a16S");
    magnitude = 1;
  }
  const double sign = step < 0 ? -1.0 : 1.0;
  *out = flag == 1 ? static_cast<float>(0.5 * sign * (start / magnitude)) : 0.0f;
  return 1;
}

// Finds the largest cell and the mean of the cells away from it, without changing the matrix. Of
// equal cells the first wins, and an all-zero matrix gives gate 0, bin 0 and peak 0.
void FindMax_C(double* noiseOut, int* gateOut, int* binOut, u32* maxOut, int gates, const u32* matrix,
               int bins, int rowLength) {
  u32 peak = 0;
  int gate = 0, bin = 0;
  u64 total = 0;
  for (int g = 0; g < gates; ++g) {
    for (int k = 0; k < bins; ++k) {
      const u32 v = Cell(matrix, rowLength, g, k);
      // Summed in units of 1024 and scaled back at the end, so cells below 1024 count as nothing.
      total += v >> 10;
      if (v > peak) {
        peak = v;
        gate = g;
        bin = k;
      }
    }
  }
  // Leave out the three rows around the peak and the five bins around it in the other rows.
  u64 excluded = 0;
  for (int g = 0; g < gates; ++g) {
    // Distances wrap in both directions, so the first and last rows count as neighbours; exactly
    // three rows are left out even for a peak at the edge.
    const int d = std::min((g - gate + gates) % gates, (gate - g + gates) % gates);
    for (int k = 0; k < bins; ++k) {
      const int e = std::min((k - bin + bins) % bins, (bin - k + bins) % bins);
      if (d <= 1 || e <= 2) excluded += Cell(matrix, rowLength, g, k) >> 10;
    }
  }
  // For an even bin count this equals (bins - 5) * (gates - 3): 512 bins and 15 gates leave 507 *
  // 12 = 6084 cells. Three gates would leave none.
  const double cells = 2.0 * (bins / 2) * gates - 6.0 * (bins / 2) - 5.0 * gates + 15.0;
  *noiseOut = cells > 0 ? static_cast<double>(total - excluded) * 1024.0 / cells : 0.0;
  *gateOut = gate;
  *binOut = bin;
  *maxOut = peak;
}

// Mean of the non-zero cells outside the peak's three rows and five bins, which it sets to zero in
// the matrix. Cells that were already zero do not pull the mean down.
float NoiseClaculate_C(int bins, int gate, int bin, int gates, u32* matrix, int rowLength) {
  double sum = 0.0;
  u64 count = 0;
  for (int g = 0; g < gates; ++g) {
    const int d = std::min((g - gate + gates) % gates, (gate - g + gates) % gates);
    for (int k = 0; k < bins; ++k) {
      u32& v = matrix[static_cast<size_t>(g) * rowLength + k];
      const int e = std::min((k - bin + bins) % bins, (bin - k + bins) % bins);
      if (d <= 1 || e <= 2) v = 0;
      if (v > 0) {
        sum += v;
        ++count;
      }
    }
  }
  // Never zero, because the caller divides the peak by it.
  return count > 0 ? static_cast<float>(sum / count) : 1.0f;
}

// Runs the block path over all used records and packs the detections at the front of results.
// Satellites that were missed may leave their spectrum window in matrixSet. The return value is
// that of the last satellite processed; an earlier failure is only logged.
int STC_C(u32 gates, u16* count, TQkSatMeasurement* results, TQkSnapChannel* records, u16 channels,
          u16 hwChannels, const u8* data, int ms, int mode, void* work, u32 workSize,
          TQkNcfixThresholds* thresholds, s16 bitShift, s16 migrationStart, s16 startFlag,
          s16 reserved, TQkCoherentMatrixSet* matrixSet) {
  (void)reserved;
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "STC_C\n");
  if (mode == 1) {
    return SpStcC(results, count, data, records, thresholds, gates, channels, hwChannels, ms, mode, bitShift,
                  migrationStart, startFlag, reserved, work, workSize);
  }
  // The work carves, in order, each checked.
  u8* cursor = static_cast<u8*>(work);
  // A null work pad counts as empty.
  u32 remaining = work == nullptr ? 0 : workSize;
  void *main = nullptr, *copies = nullptr, *measurements = nullptr, *word = nullptr, *choice = nullptr;
  void *open = nullptr, *spectrum = nullptr;
  // The order and sizes must match StcCWorkSize. A failure skips the remaining carves and is
  // returned before any output is touched.
  int rc = QkWorkPadAllocate(&main, kQkStcCMainBytes, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&copies, channels * 112u + 224u, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&measurements, channels * 24u + 48u, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&word, 4u, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&choice, channels + 2u, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&open, OpenRangeMigrationOfGL_forSTC_MemSize(), &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&spectrum, gates * 4096u, &cursor, &remaining);
  if (rc < 0) return rc;
  if (Test_STC_C_Parameter_Validity(gates, count, results, records, channels, data, ms, 1, mode, main,
                                    thresholds) < 0) {
    return EQkInvalidArgument;
  }
  *count = 0;
  if (gates < kMinGates) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "STC_C", "x15,%i", static_cast<int>(gates));
    return EQkInvalidArgument;
  }
  std::memset(choice, 0, channels + 2u);
  TQkStcCPlan plan{};
  StcCPlan(&plan, ms, mode);
  // A svid of 0 marks an unused slot.
  int first = -1;
  for (int i = 0; i < channels && first < 0; ++i)
    if (records[i].svid != 0) first = i;
  // Only the first used record is checked for data bits; without them no row could be wiped and
  // integrated.
  if (first < 0 || records[first].dataBitCount == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "STC_C", "x12");
    return EQkInvalidArgument;
  }
  // Marks one entry per channel, so results must have room for all channels, not just for the
  // detections.
  for (int i = 0; i < channels; ++i) {
    results[i].status = kQkMeasNotFound;
    results[i].kind = 0;
  }
  TMain m = CarveMain(main, gates);
  const TQkTrackThresholds* track = TrackOf(thresholds);
  if (matrixSet != nullptr) {
    std::memset(matrixSet, 0, sizeof(*matrixSet));
  }
  int last = 0;
  for (int i = 0; i < channels; ++i) {
    TQkSnapChannel& r = records[i];
    if (r.svid == 0) continue;
    const s16 offset = r.bitEdgeOffset;
    // Shifted only for this call of StcC2 and restored right after it, also on failure, so the
    // caller's record keeps its offset.
    r.bitEdgeOffset = static_cast<s16>(offset - bitShift);
    const TSat s{gates, hwChannels, data, &r, i, ms, mode, &plan, track, migrationStart};
    TQkSatMeasurement entry{};
    bool found = false, copied = false;
    u16 overflow = 0;
    float noise = 0.0f;
    int shift = 0;
    last = StcC2(s, m, static_cast<u32*>(spectrum), *count, &entry, &found, &overflow, &noise, &copied, &shift);
    r.bitEdgeOffset = offset;
    if (last < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "STC_C", "a164,%i,%i", 0, r.svid);
      continue;
    }
    if (found) {
      // Detections are packed, so an entry's position says nothing about its channel; the loop
      // below matches them by svid.
      results[(*count)++] = entry;
    } else if (matrixSet != nullptr && copied && matrixSet->count < kQkMatrixSetMaxEntries) {
      const int e = matrixSet->count++;
      CopyWindow(matrixSet->windows[e], static_cast<const u32*>(spectrum), gates, plan.fftLength);
      // Points back into the caller's records, because windows are stored only for missed
      // satellites.
      matrixSet->recordIndex[e] = static_cast<u8>(i);
      matrixSet->scaleDifference[e] = static_cast<s8>(r.exponent1 - shift);
      // The first stored satellite supplies the noise level for the whole set, together with the
      // scale it was measured on.
      if (e == 0) {
        matrixSet->noise = noise;
        matrixSet->noiseScale = r.exponent1 - shift;
      }
    }
  }
  // The window displacement before the snap start.
  for (int k = 0; k < *count; ++k) {
    TQkSatMeasurement& e = results[k];
    for (int i = 0; i < channels; ++i) {
      // The entry keeps svid as a signed byte; the cast brings back the record's unsigned value.
      if (records[i].svid != static_cast<u8>(e.svid)) continue;
      if (e.status != kQkMeasNotFound) {
        float before = 0.0f;
        RangeMigrationCorrectionII_C(records[i].rangeMigration, migrationStart, ms, ms, startFlag, &before);
        double code = e.codePhase - before;
        const double length = GetSnapCodeSize();
        if (code < 0.0) code += length;
        if (code >= length) code -= length;
        e.codePhase = static_cast<float>(code);
        e.kind = 1;
      }
      break;
    }
  }
  // Filled in even when no window was stored, so count tells whether there is data.
  if (matrixSet != nullptr) {
    matrixSet->bins = kQkMatrixSetBins;
    matrixSet->gates = kQkMatrixSetGates;
    matrixSet->fftLength = plan.fftLength;
    matrixSet->blockMs = plan.blockMs;
    matrixSet->snapGates = static_cast<s32>(gates);
    matrixSet->blocks = plan.blocks;
  }
  return last;
}

// Mirrors the five carves at the end of SpStcC's setup and must change with them.
u32 SpStcCWorkSize(u32 gates) {
  const auto r8 = [](u32 v) { return (v + 7u) & ~7u; };
  const u32 rows = gates + kAdaptiveExtraGates;
  return r8(rows * kAdaptiveRow * 4u) * 2 + r8(kAdaptiveRow * 4u) + r8(kQkStcMaxMs) +
         r8(OpenRangeMigrationOfGL_forSTC_MemSize());
}

// Runs the adaptive path over all used records, with one plan for the whole snap. A satellite that
// is not found is skipped without an error.
int SpStcC(TQkSatMeasurement* results, u16* count, const u8* data, TQkSnapChannel* records,
           TQkNcfixThresholds* thresholds, u32 gates, u16 channels, u16 hwChannels, int ms, int mode, s16 bitShift,
           s16 migrationStart, s16 startFlag, s16 reserved, void* work, u32 workSize) {
  (void)reserved;  // the decimation factor stays 1
  if (gates < 1 || gates > 49 || count == nullptr || results == nullptr || records == nullptr || data == nullptr ||
      work == nullptr || thresholds == nullptr || channels < 1 || channels > 19 || ms < kQkStcMinMs ||
      ms > kQkStcMaxMs || (mode != 1 && mode != 2 && mode != 4)) {
    return EQkInvalidArgument;
  }
  // All records, unused slots included, are checked before any satellite is processed.
  for (int i = 0; i < channels; ++i) {
    TQkSnapChannel& r = records[i];
    if (r.svid > kQkStcMaxSvid) return EQkInvalidArgument;
    if (r.bitEdgeOffset < -20 || r.bitEdgeOffset > 20) {
      qkxlog_with_arguments(QKLOG_FATAL, kQkLogModuleSp, "StcCArgumentsValidate", "a16O,%i,%i", r.svid,
                            r.bitEdgeOffset);
      // The record stays changed after this refusal: its offset is now 1.
      r.bitEdgeOffset = 1;
      return EQkInvalidArgument;
    }
  }
  // The noise mean leaves out three rows; the strides end at 30 gates.
  if (gates < kMinGates || gates > kMaxGates) return EQkInvalidArgument;
  *count = 0;
  int first = -1;
  for (int i = 0; i < channels && first < 0; ++i)
    if (records[i].svid != 0) first = i;
  // A snap without satellites succeeds with a count of 0.
  if (first < 0) return 0;
  TAdaptivePlan p{};
  TQkStcCPlan& b = p.base;
  b.blocks = ms <= 512 ? 1 : ms / 400;
  // The snap is divided evenly, unlike in StcCPlan: 1000 ms becomes two blocks of 500 rather than
  // two of 400.
  b.blockMs = ms / b.blocks;
  // A threshold 3 of 0.0 for a one-stage plan is kept: a satellite from the summed blocks of
  // such a plan is good (status 0) whenever its SNR passes 2 dB.
  if (ms >= 256 && ms <= 512 && records[first].dataBitCount > 10 && gates < kSeparateMatrixGates) {
    // A shorter snap with enough known bits is split in two. 400 ms gives blocks of 200 with
    // threshold 2 at 11.5, so a block alone needs more than 16.5 and the sum is graded against
    // 10.0.
    b.blocks = 2;
    b.blockMs = ms / 2;
    p.threshold2 = C_Threshold(2 * ms);
    p.threshold1 = p.threshold2 + 5.0f;
    p.threshold3 = p.threshold2 - 1.5f;
  } else {
    p.threshold1 = p.threshold2 = C_Threshold(b.blocks * b.blockMs);
    p.threshold3 = 0.0f;
  }
  // A block searched alone has integrated one block: it is held to that length's threshold,
  // not to the whole snap's, which noise in a single block's 1024 x G cells passes too often.
  p.threshold1 = std::max(p.threshold1, C_Threshold(b.blockMs));
  b.rowsPerBlock = b.blockMs / mode;
  b.log2Fft = static_cast<int>(std::floor(std::log2(2.0 * b.rowsPerBlock) + 0.5));
  b.fftLength = 1 << b.log2Fft;
  b.samplesPerBit = 20 / mode;
  b.threshold = p.threshold2;
  p.track = TrackOf(thresholds);
  // Multiplied before dividing, so short blocks keep a fraction's worth: 400 ms with a hysteresis
  // of 5 allows 2000 / 64 = 31.
  p.allowance = static_cast<u32>(b.blockMs) * p.track->overFlowHysteresis / 64;
  // The first used record decides for all satellites whether window moves are undone.
  p.moves = records[first].rangeMigration != kQkStcNoMigration;
  p.gates = gates;
  p.channels = channels;
  p.hwChannels = hwChannels;
  p.data = data;
  p.migrationStart = migrationStart;
  p.startFlag = startFlag;
  // Blocks of 725 ms or more would round up to 2048 points, more than a work row holds.
  if (mode != 1 || b.fftLength > kAdaptiveRow) return EQkInvalidArgument;
  u8* cursor = static_cast<u8*>(work);
  u32 remaining = workSize;
  TAdaptiveWork w{};
  const u32 rowsBytes = (gates + kAdaptiveExtraGates) * kAdaptiveRow * 4u;
  int rc = QkWorkPadAllocate(&w.series, rowsBytes, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&w.sum, rowsBytes, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&w.fftOut, kAdaptiveRow * 4u, &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&w.bits, static_cast<u32>(kQkStcMaxMs), &cursor, &remaining);
  if (rc == 0) rc = QkWorkPadAllocate(&w.glue, OpenRangeMigrationOfGL_forSTC_MemSize(), &cursor, &remaining);
  if (rc < 0) return rc;
  w.glueSize = OpenRangeMigrationOfGL_forSTC_MemSize();
  for (int i = 0; i < channels; ++i) {
    TQkSnapChannel& r = records[i];
    if (r.svid == 0) continue;
    const s16 offset = r.bitEdgeOffset;
    // Restored after the satellite's run, as in STC_C.
    r.bitEdgeOffset = static_cast<s16>(offset - bitShift);
    TQkSatMeasurement entry{};
    rc = SingleSatelliteProcessAdaptive(&entry, p, r, i, w);
    r.bitEdgeOffset = offset;
    if (rc == EQkDataNotValid) continue;
    if (rc < 0) return rc;
    results[(*count)++] = entry;
  }
  return 0;
}
