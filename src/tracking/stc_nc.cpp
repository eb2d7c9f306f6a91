// The non-coherent tracking detector (see stc_nc.h).
#include "tracking/stc_nc.h"

#include <algorithm>
#include <cmath>

#include "records/ncfix_thresholds.h"
#include "records/sat_measurement.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "dsp/code_peak.h"
#include "dsp/fft.h"
#include "dsp/nc_thresholds.h"
#include "dsp/packing.h"
#include "dsp/vector_kernels.h"
#include "tracking/compress_raw.h"
#include "tracking/range_gate.h"
#include "tracking/stc_c.h"
#include "tracking/stc_checks.h"
#include "records/track_thresholds.h"

namespace {

// Covers the largest use: an FFT length of 32 takes 64 words of block buffers plus 30 x 32 = 960
// matrix words, 1024 in all.
constexpr int kMatrixClearWords = 1600;  // 6400 bytes from the block word
// Doubling from 256 reaches 4096 at the fifth check.
constexpr int kBlockChecks = 5;          // m, 2m, 4m, ... up to 4096 ms
// Extra dB asked of a peak at a check before the last block, and again before the fine range
// migration is tried.
constexpr float kIntermediateMargin = 3.0f;
// Detections no more than this many dB above the threshold are reported as weak.
constexpr float kWeakMargin = 2.0f;
constexpr int kDebugDetections = 3;

// The tracking thresholds sit directly behind the NCFIX thresholds.
TQkTrackThresholds* TrackOf(TQkNcfixThresholds* t) {
  // The caller must therefore pass one contiguous memory area holding both structures; a lone
  // TQkNcfixThresholds would be read past its end.
  return reinterpret_cast<TQkTrackThresholds*>(reinterpret_cast<u8*>(t) + sizeof(TQkNcfixThresholds));
}
const TQkTrackThresholds* TrackOf(const TQkNcfixThresholds* t) {
  return reinterpret_cast<const TQkTrackThresholds*>(reinterpret_cast<const u8*>(t) +
                                                     sizeof(TQkNcfixThresholds));
}

// The block word is followed by n words of FFT input and n words of FFT output, one complex s16
// pair per word. The gate x bin matrix starts right behind them, so its place depends on the FFT
// length.
s32* Matrix(s32* work, int n) { return work + kQkStcNcBlockWord + 2 * n; }
const s32* Matrix(const s32* work, int n) { return work + kQkStcNcBlockWord + 2 * n; }
TQkComplexS16* Block(s32* work) { return reinterpret_cast<TQkComplexS16*>(work + kQkStcNcBlockWord); }

// Satellite offset: ms from the snap start to the satellite's first data-bit edge, 0..20.
int SatelliteOffset(const TQkSnapChannel& r, int snapBitOffset) {
  // One correction by 20 is enough, since the two offsets lie in -20..20 and 0..20. For example 15
  // + 12 = 27 becomes 7, and -8 + 3 = -5 becomes 15.
  int t = r.bitEdgeOffset + snapBitOffset;
  if (t < 0) t += 20;
  if (t > 20) t -= 20;
  return t;
}
// Index of the row that holds the bit edge: an offset of 7 ms with 2-ms rows gives floor(7.5 / 2)
// = 3, so integration starts at 6 ms.
int AlignedStart(int satelliteOffset, int mode) {
  return static_cast<int>(std::floor((satelliteOffset + 0.5) / mode));
}

// Everything one satellite's integration and checks need.
struct TSatellite {
  u32 gates;
  int fftLength;
  int log2Fft;
  // Rows taken from the data per FFT; the rest of the FFT length is padding. Multiplied by mode it
  // gives the block length in ms.
  int samplesPerBlock;
  // Length of one data row in ms, which also sets the Doppler span of 1000 / mode Hz.
  int mode;
  bool bitSync;
  // From Bit_start_Offset_msec with bit sync, otherwise 0.
  int snapBitOffset;
  TQkRangeGateLayout layout;
  const u8* data;
  const TQkSnapChannel* record;
  // Position of the record in the caller's array, which also selects the satellite's slot in each
  // data row.
  int index;
  s32* work;
  const TQkTrackThresholds* track;
  s16 migrationStart;
  // With 1, the window steps made before migrationStart are counted in the code phase too.
  int migrationFlag;
  // Flavour of the path: the 1-ms path logs its overflow elsewhere, writes no integration
  // length and prints every detection.
  bool blockPath;
  bool debug;
};

// Noise power per stored gate value of the reference row over rows 0 .. rows - 1, brought to
// true scale (x 2^-2e).
double NoisePower(const TQkRangeGateLayout& l, const u8* data, int rows, s32 exponent) {
  // The result is a mean over rows and noise gates, so it does not depend on the snap length.
  // Without rows or noise gates it is 0, which Check takes as no usable reference.
  u64 sum = 0;
  for (int r = 0; r < rows; ++r) {
    const u8* row = data + static_cast<size_t>(r) * l.rowStride;
    for (u32 g = 0; g < l.noiseGates; ++g) {
      const TQkComplexS8 v = QkRangeGateValue(row, QkRangeGateNoiseSlot(l, g));
      sum += static_cast<u64>(v.I * v.I + v.Q * v.Q);
    }
  }
  const double n = static_cast<double>(rows) * l.noiseGates;
  // The exponent scales amplitude, so power is scaled by twice as much: an exponent of 3 divides
  // by 64.
  return n > 0 ? static_cast<double>(sum) / n * std::ldexp(1.0, -2 * exponent) : 0.0;
}

int UnpackGate(const TSatellite& s, TQkComplexS16* out, int startSample, u32 gate) {
  // Only the low byte is used, as the level shares a packed word with the sample count and the FFT
  // length.
  const u32 level = s.track->overFlow & 0xFFu;
  const u8* base = s.data + QkRangeGateSlot(s.layout, static_cast<u32>(s.index), gate);
  // Sample count in bits 0-7, FFT length from bit 8, level from bit 16: 10 samples, length 16 and
  // level 5 give 0x5100A. The second word holds the start sample below the row stride, so each
  // must fit 16 bits.
  const u32 a = static_cast<u32>(s.samplesPerBlock) | static_cast<u32>(s.fftLength) << 8 | level << 16;
  const u32 b = (static_cast<u32>(startSample) & 0xFFFFu) | s.layout.rowStride << 16;
  const int over = UnpackSVWithHysteresisCountUtil(reinterpret_cast<const s8*>(base), out, a, b);
  // Gates of one satellite may be stored with different exponents. They are brought to one scale
  // here, because Check compares all gates with a single reference.
  const int d = QkRangeGateScaleExponent(s.gates, gate, s.record->exponent1, s.record->exponent2);
  if (d != 0) CorrectScaleFactorDblRangeGate(out, d, s.fftLength);
  return over;
}

// Transforms one block of every gate and adds the bin powers to the matrix; the overflow count.
int AccumulateBlock(const TSatellite& s, int startSample, int block, const char* function,
                    const char* code) {
  // Adds one block to every gate's matrix row. The matrix is not cleared here, so Integrate must
  // do that before the first block of a satellite.
  int over = 0;
  TQkComplexS16* blockBuf = Block(s.work);
  for (u32 g = 0; g < s.gates; ++g) {
    if (block > 256 || g > 30) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, function, code, block,
                            static_cast<int>(g), s.index);
    }
    over += UnpackGate(s, blockBuf, startSample, g);
    FFT(blockBuf, blockBuf + s.fftLength, s.log2Fft);
    // The powers overwrite the FFT input, which is no longer needed once the output stands behind
    // it. The last argument is 19, 18 or 17 for lengths 8, 16 and 32.
    AbsoluteOfFftRow(blockBuf, s.work + kQkStcNcBlockWord, s.fftLength, 22 - s.log2Fft);
    SumRowOfAbs(s.work + kQkStcNcBlockWord, s.fftLength, static_cast<int>(g));
  }
  return over;
}

// Cells hold power, so this is the square root of the amplitude. It flattens the peak before the
// parabola is fitted.
double FourthRoot(u32 v) { return std::sqrt(std::sqrt(static_cast<double>(v))); }

// Offset of the vertex from the middle point, positive towards the larger right neighbour. Cells
// 1, 81 and 16 have roots 1, 3 and 2 and give 0.5 * (1 - 2) / (1 + 2 - 6) = 0.17. Three equal
// cells give 0.
float Parabola(u32 before, u32 peak, u32 after) {
  const double a = FourthRoot(before), b = FourthRoot(peak), c = FourthRoot(after);
  const double den = a + c - 2.0 * b;
  return den == 0.0 ? 0.0f : static_cast<float>(0.5 * (a - c) / den);
}

// The check after a block. 0: finished, *entry written; 1: integrate further.
int Check(const TSatellite& s, int overflowCount, int msSoFar, double noise, float threshold,
          float margin, int entriesBefore, TQkSatMeasurement* entry) {
  // Finds the strongest peak that is not an interference line and turns it into Doppler and code
  // phase. Wherever 1 is returned after the search, the matrix has been put back, so the next
  // block adds to intact sums.
  const int n = s.fftLength;
  const u32 g = s.gates;
  u32* matrix = reinterpret_cast<u32*>(Matrix(s.work, n));
  u32* copy = reinterpret_cast<u32*>(s.work + kQkStcNcCopyWord);
  const size_t cells = static_cast<size_t>(g) * n;
  // FindInterfearence erases whole columns of the matrix, so the sums are saved first.
  std::copy(matrix, matrix + cells, copy);
  const int svid = s.record->svid;
  *entry = TQkSatMeasurement{};
  entry->svid = static_cast<s8>(svid);
  // The allowance grows with integration time: 640 ms and a hysteresis of 2 allow 640 * 2 / 64 =
  // 20, and reaching 20 ends the satellite.
  const u32 allowedOver = static_cast<u32>(msSoFar) * s.track->overFlowHysteresis / 64;
  if (static_cast<u32>(overflowCount) >= allowedOver) {
    if (s.blockPath) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CalSV_SNR_Code_Doppler", "a17X,%i,%i",
                            svid, overflowCount);
    } else {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "StcNcMeasurmentGet", "a18W,%i,%i",
                            svid, overflowCount);
    }
    // Returning 0 here still means finished: the caller stores this not-found entry and no further
    // blocks are spent on the satellite.
    entry->status = kQkMeasNotFound;
    return 0;
  }
  // The noise arrives at true scale and is raised to the satellite's own scale, so that it can be
  // compared with the matrix cells. An exponent of 2 multiplies it by 16.
  const double reference = std::ldexp(noise, 2 * s.record->exponent1);
  int gate = 0, bin = 0;
  u32 peak = 0;
  float snr = 0.0f;
  bool taken = false;
  // A reference row without power cannot judge any peak.
  if (reference > 0.0) {
    const u32 iterations = s.track->nIterations;
    for (u32 it = 0; it < iterations && !taken; ++it) {
      // Searched afresh in each pass, because a rejected column has been set to 1 and the next
      // strongest peak now stands out.
      FindMax_NC(&gate, &bin, &peak, g, n, s.work);
      snr = static_cast<float>(10.0 * std::log10(static_cast<double>(peak) / reference));
      // Written as a negation so that a NaN ends the search as well. An empty matrix gives minus
      // infinity and stops here too.
      if (!(snr >= threshold + margin)) break;
      // The factor is 10^-0.5, so this level lies 5 dB below the peak.
      const double fromPeak = std::floor(peak * 0.31622776);
      // Dividing by 15 instead of 10 takes two thirds of the required dB: 15 dB gives a level of
      // 10 times the noise.
      const double fromNoise = std::floor(reference * std::pow(10.0, (threshold + margin) / 15.0));
      // The higher of the two levels applies, capped because the peak record holds it as a signed
      // 32-bit number.
      const double level = std::min(std::max(fromPeak, fromNoise), 2147483647.0);
      const TQkStcPeak p{static_cast<s32>(g), n, gate, bin, static_cast<s32>(level),
                         static_cast<s32>(s.track->nPoints)};
      if (FindInterfearence(matrix, &p, n) == 0) taken = true;
    }
  }
  if (!taken) {
    std::copy(copy, copy + cells, matrix);
    return 1;
  }
  const float binFraction = DopplerInterpolate_NC(gate, bin, g, n, s.work);
  // Rows arrive at this rate in Hz. With 2-ms rows and 16 bins a bin is 500 / 16 = 31.25 Hz wide,
  // and bin 14 at 437.5 Hz is above half the span, so it becomes -62.5 Hz.
  const double span = 1000.0 / s.mode;
  double doppler = (bin + binFraction) * span / n;
  if (doppler > span / 2) doppler -= span;
  // The matrix shows only the residual; the record's Doppler is added to get the full value.
  doppler += s.record->doppler;
  const float gateFraction =
      RangeInterpolate_NC(gate, bin, g, s.work, n, reference,
                          CodeGateSmear(doppler, msSoFar, s.record->rangeMigration != kQkStcNoMigration),
                          msSoFar / std::max(1, s.samplesPerBlock * s.mode));
  const int satOffset = SatelliteOffset(*s.record, s.snapBitOffset);
  const int startMs = s.bitSync ? AlignedStart(satOffset, s.mode) * s.mode : 0;
  // Middle of the integrated stretch in ms from the snap start; 300 ms starting at 6 ms gives 156.
  // The code phase is carried back from here to the snap start.
  double t = msSoFar / 2 + startMs;
  // The finer time estimate is tried only for a clear peak away from the outer gates, with 2-ms
  // rows and bit sync. The 140 ms minimum gives at least 7 bits, enough for one segment.
  if (s.blockPath && s.bitSync && s.mode == 2 && msSoFar >= 140 && msSoFar < 500 &&
      snr > threshold + kIntermediateMargin && gate >= 3 && gate < static_cast<int>(g) - 2 &&
      std::abs(static_cast<int>(s.record->rangeMigration)) > 15000) {
    // Moves the peak back to where it stood at the snap start. The factor 2 is there because gates
    // are half a chip apart.
    const float startGate = static_cast<float>(
        gate + gateFraction - 2.0 * t * 0.001 * doppler / kQkStcCyclesPerMetre / 293.0);
    // Gates are stored in reverse order, so the slot of the last gate is the base from which
    // StcNC_FineRangeMigration counts upwards.
    const u8* rows = s.data + static_cast<size_t>(AlignedStart(satOffset, s.mode)) * s.layout.rowStride +
                     QkRangeGateSlot(s.layout, static_cast<u32>(s.index), g - 1);
    // Preset to the plain middle, which stays in force when the function finds no power.
    float fine = static_cast<float>(t);
    StcNC_FineRangeMigration(s.work, rows, s.layout.rowStride, msSoFar / 20, s.mode, startMs,
                             startGate, static_cast<float>(doppler), g, &fine);
    t = fine;
  }
  float window = 0.0f;
  RangeMigrationCorrectionII(s.record->rangeMigration, s.migrationStart, msSoFar, s.migrationFlag,
                             &window);
  const double code = GetSnapCodeSize();
  // Counted from the last gate in half chips: with 30 gates, a peak at gate 27 lies (30 - 27 - 1)
  // * 0.5 = 1 chip before the record's code phase. Motion up to time t and the mean window shift
  // are then taken off.
  double phase = s.record->codePhase - (g - (gate + gateFraction) - 1) * 0.5 -
                 t * 0.001 * doppler / kQkStcCyclesPerMetre / kQkStcMetresPerChip - window;
  // A single wrap is made, so the phase must be less than one code length outside the range.
  if (phase < 0.0) {
    phase += code;
  } else if (phase >= code) {
    phase -= code;
  }
  // A peak in an outer gate has a neighbour on one side only, so its position can't be
  // interpolated. It is left for further integration, and after the last block the satellite gets
  // no entry.
  if (gate == 0 || gate == static_cast<int>(g) - 1 || !(snr > threshold)) {
    std::copy(copy, copy + cells, matrix);
    return 1;
  }
  if (s.debug && (!s.blockPath || entriesBefore < kDebugDetections)) {
    QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                   "svid = %i, number_of_rangegates = %i, max_range_index = %i, "
                   "max_doppler_index = %i\n",
                   svid, static_cast<int>(g), gate, bin);
  }
  entry->status = snr > threshold + kWeakMargin ? kQkMeasGood : kQkMeasWeak;
  entry->codePhase = static_cast<float>(phase);
  // The float may round a value just below the code length up to it.
  if (entry->codePhase >= static_cast<float>(code)) entry->codePhase = 0.0f;
  entry->doppler = static_cast<float>(doppler);
  entry->snr = snr;
  entry->integrationMs = s.blockPath ? static_cast<s16>(msSoFar) : 0;
  return 0;
}

// One satellite through its blocks. checks: the check points (ms on the block path, blocks on
// the 1-ms path), checkCount of them. Returns the block count at which it finished (0: not).
int Integrate(const TSatellite& s, int blocks, const int* checks, int checkCount, bool checksInMs,
              double blockNoise, TQkNcfixThresholds* thresholds, int entriesBefore,
              TQkSatMeasurement* entry, const char* unpackFunction, const char* unpackCode) {
  // Clears the previous satellite's sums, which Check may also have left with erased columns.
  std::fill(s.work + kQkStcNcBlockWord, s.work + kQkStcNcBlockWord + kMatrixClearWords, 0);
  const int satOffset = SatelliteOffset(*s.record, s.snapBitOffset);
  // Without bit sync there is no known edge to align to, so integration starts at the first row.
  const int s0 = s.bitSync ? AlignedStart(satOffset, s.mode) : 0;
  int overflow = 0;
  int next = 0;
  TQkTrackThresholds* track = TrackOf(thresholds);
  for (int j = 0; j < blocks; ++j) {
    overflow += AccumulateBlock(s, s0 + j * s.samplesPerBlock, j, unpackFunction, unpackCode);
    // Blocks need not hit a check point exactly: with 18-ms blocks the check at 256 ms is made at
    // 270 ms.
    const int msSoFar = (j + 1) * s.samplesPerBlock * s.mode;
    const int progress = checksInMs ? msSoFar : j + 1;
    const bool last = j == blocks - 1;
    // The last block is checked whatever the table says, so an empty table means one check at the
    // end.
    if (!last && (next >= checkCount || progress < checks[next])) continue;
    const float threshold = NC_Threshold(msSoFar);
    // Written to the caller's thresholds, so after the call it holds the threshold of the last
    // check made.
    track->stcNcSnr = threshold;
    // An early stop needs a stronger peak; at the end the bare threshold must do, as no more data
    // follows.
    const float margin = last ? 0.0f : kIntermediateMargin;
    // The matrix is a sum over j + 1 blocks, so the noise of one block is scaled by the same
    // number.
    if (Check(s, overflow, msSoFar, blockNoise * (j + 1), threshold, margin, entriesBefore, entry) == 0) {
      return j + 1;
    }
    while (next < checkCount && progress >= checks[next]) ++next;
  }
  return 0;
}

// Validation, the pad size and the shared set-up of both paths.
int Prepare(u32 gates, u16* count, TQkSatMeasurement* results, TQkSnapChannel* records,
            u16 channels, const u8* data, int ms, int bitSync, int mode, void* work, u32 workSize,
            TQkNcfixThresholds* thresholds) {
  // A refused call leaves count and results as they were, since both are reset only after the
  // checks.
  if (Test_STC_Parameter_Validity(gates, count, results, records, channels, data, ms, bitSync,
                                  mode, work, thresholds) < 0) {
    return EQkInvalidArgument;
  }
  if (workSize < kQkStcNcMemSize) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "STC_NC", "a17Y,%u,%u", workSize,
                          kQkStcNcMemSize);
    return EQkInSufficientWorkPadSize;
  }
  *count = 0;
  // The caller must provide all kQkStcNcResultSlots entries, however few channels are used.
  for (int i = 0; i < kQkStcNcResultSlots; ++i) {
    results[i].kind = 0;
    results[i].status = kQkMeasNotFound;
  }
  return 0;
}

TSatellite SatelliteBase(u32 gates, u16 channels, u16 hwChannels, const u8* data, int bitSync,
                         int mode, void* work, const TQkNcfixThresholds* thresholds,
                         s16 migrationStart) {
  // Fills what all satellites share. The FFT sizes, record, index and flags stay zero until the
  // caller sets them, and UnpackGate and Check need them.
  TSatellite s{};
  s.gates = gates;
  s.mode = mode;
  s.bitSync = bitSync != 0;
  s.layout = QkRangeGateLayout(gates, channels, hwChannels);
  s.data = data;
  s.work = static_cast<s32*>(work);
  s.track = TrackOf(thresholds);
  s.migrationStart = migrationStart;
  return s;
}

double ReferenceNoise(const TSatellite& s, const TQkSnapChannel* records, u16 channels, int ms) {
  // The last record is the noise record, and its exponent brings the mean to true scale. A result
  // of 0 is logged but does not end the call; Check then accepts no peak.
  const double noise = NoisePower(s.layout, s.data, ms / s.mode, records[channels - 1].exponent1);
  if (noise <= 0.0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "STC_NC", "a17T,%i", ms);
  }
  return noise;
}

// One satellite of the 1-ms path from its plan.
TSatellite FromPlan(const TQkStcNcPlan& plan, const TQkSnapChannel* record, int index,
                    const u8* data, s32* work) {
  // Flag bit 0 is bit sync; bit 1 turns on both the debug print and the migration start term.
  TSatellite s{};
  s.gates = plan.gates;
  s.fftLength = plan.fftLength;
  s.log2Fft = plan.log2Fft;
  s.samplesPerBlock = plan.samplesPerBlock;
  s.mode = plan.mode;
  s.bitSync = (plan.flags & 1) != 0;
  s.snapBitOffset = plan.snapBitOffset;
  s.layout = QkRangeGateLayout(plan.gates, plan.channels, plan.hwChannels);
  s.data = data;
  s.record = record;
  s.index = index;
  s.work = work;
  s.track = TrackOf(plan.thresholds);
  s.migrationStart = plan.migrationStart;
  s.migrationFlag = (plan.flags & 2) != 0 ? 1 : 0;
  s.blockPath = false;
  s.debug = (plan.flags & 2) != 0;
  return s;
}

}  // namespace

u32 STCNC_MemSize() { return kQkStcNcMemSize; }
int SP_STC_NC_init() { return 0; }

int Bit_start_Offset_msec(TQkAgpsTime time) {
  // Gives 1..20: 47.3 ms is 7 ms into a bit, so the next edge is 13 ms away. A time exactly on an
  // edge gives 20, not 0.
  return 20 - static_cast<int>((time.nanoseconds / 1000000u) % 20u);
}

int CorrectScaleFactorDblRangeGate(TQkComplexS16* samples, int d, int fftLength) {
  if (samples == nullptr || fftLength <= 0) return 0;
  s16* v = reinterpret_cast<s16*>(samples);
  for (int i = 0; i < 2 * fftLength; ++i) {
    // The exponent is capped at 16, where the largest product still fits 32 bits and any nonzero
    // value saturates. With d = 2, 9000 becomes 36000 and is clamped to 32767; with d = -2, -7
    // becomes -1, as division rounds towards zero.
    const s32 x = d >= 0 ? static_cast<s32>(v[i]) * (s32{1} << std::min(d, 16))
                         : static_cast<s32>(v[i]) / (s32{1} << std::min(-d, 16));
    v[i] = static_cast<s16>(std::clamp<s32>(x, -32768, 32767));
  }
  return 0;
}

int RangeMigrationCorrectionII(s16 step, s16 start, int ms, int flag, float* out) {
  if (out == nullptr) return 1;
  *out = 0.0f;
  // Held as int because negating the smallest s16 would not fit an s16.
  int magnitude = step;
  double sign = 1.0;
  if (step == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, "RangeMigrationCorrectionII", "a17U");
    // Keeps the divisions below defined when the step is 0.
    magnitude = 1;
  } else if (step < 0) {
    magnitude = -step;
    sign = -1.0;
  }
  // The window moves half a chip every magnitude ms; k0 and k1 count the moves made by the start
  // and by the end of the integration.
  const int k0 = start / magnitude;
  const int k1 = (start + ms) / magnitude;
  double value = flag == 1 ? k0 * 0.5 * sign : 0.0;
  if (k1 != k0 && ms > 0) {
    double sum = 0.0;
    // Averages the shift over time. A step of 100, start 50 and 200 ms give k0 = 0 and k1 = 2: one
    // move holds for 100 ms and two for 50 ms, so the sum is 0.5 + 0.5 = 1 and the mean shift is
    // half a chip.
    for (int n = 0; n < k1 - k0; ++n) {
      // The last stretch is cut off where the integration ends.
      const int end = std::min(magnitude * (k0 + n + 2), start + ms);
      sum += static_cast<double>(end - magnitude * (k0 + n + 1)) / ms * (n + 1);
    }
    value += 0.5 * sign * sum;
  }
  *out = static_cast<float>(value);
  return 1;
}

void FindMax_NC(int* gateOut, int* binOut, u32* maxOut, u32 gates, int fftLength, const s32* work) {
  const u32* m = reinterpret_cast<const u32*>(Matrix(work, fftLength));
  int bestGate = 0, bestBin = 0;
  u32 best = 0;
  for (u32 g = 0; g < gates; ++g) {
    for (int b = 0; b < fftLength; ++b) {
      const u32 v = m[static_cast<size_t>(g) * fftLength + b];
      // The strict comparison keeps the first of equal cells. A matrix of zeros yields gate 0, bin
      // 0 and a maximum of 0.
      if (v > best) {
        best = v;
        bestGate = static_cast<int>(g);
        bestBin = b;
      }
    }
  }
  if (gateOut != nullptr) *gateOut = bestGate;
  if (binOut != nullptr) *binOut = bestBin;
  if (maxOut != nullptr) *maxOut = best;
}

float RangeInterpolate_NC(int gate, int bin, u32 gates, const s32* work, int fftLength,
                          double noisePower, double smearChips, int blocks) {
  // An outer gate lacks one neighbour, so no offset is given.
  if (gate <= 0 || gate >= static_cast<int>(gates) - 1) return 0.0f;
  const u32* m = reinterpret_cast<const u32*>(Matrix(work, fftLength));
  const auto at = [&](int g) { return static_cast<double>(m[static_cast<size_t>(g) * fftLength + bin]); };
  return CodeGateOffset(at(gate - 1), at(gate), at(gate + 1), noisePower, smearChips, blocks);
}

float DopplerInterpolate_NC(int gate, int bin, u32 gates, int fftLength, const s32* work) {
  if (gate < 0 || gate >= static_cast<int>(gates) || fftLength <= 0) return 0.0f;
  const u32* row = reinterpret_cast<const u32*>(Matrix(work, fftLength)) + static_cast<size_t>(gate) * fftLength;
  // The spectrum is cyclic, so bin 0 has the last bin as its left neighbour.
  return Parabola(row[(bin + fftLength - 1) % fftLength], row[bin], row[(bin + 1) % fftLength]);
}

int StcNC_FineRangeMigration(s32* work, const u8* data, u32 rowStride, int bits, int mode,
                             int startOffsetMs, float startGate, float dopplerHz, u32 gates,
                             float* timeOut) {
  // On any early return *timeOut keeps the value the caller put there.
  if (work == nullptr || data == nullptr || timeOut == nullptr || bits <= 0 || mode != 2) return 0;
  constexpr int kBitSamples = 10;  // one 20-ms bit of 2-ms rows
  constexpr int kMaxSegments = 4;
  // Segments grow slowly with the length: 16 bits give segments of 5, three of them, and the one
  // spare bit goes to the first, so the lengths are 6, 5 and 5. Fewer than 5 bits give no segment.
  const int segment = bits / 24 + 5;
  const int segments = std::min(bits / segment, kMaxSegments);
  if (segments <= 0) return 0;
  const int extra = bits - segments * segment;
  // The two 16-point buffers fill exactly the 32 words in front of a 16-bin matrix, so the matrix
  // sums survive.
  TQkComplexS16* in = Block(work);
  TQkComplexS16* out = in + 16;
  double weighted = 0.0, total = 0.0;
  int cumulated = 0;
  float gateAt = startGate;
  for (int k = 0; k < segments; ++k) {
    const int length = segment + (k < extra ? 1 : 0);
    // The gate is taken at the segment's start and searched one gate to each side; only afterwards
    // is it advanced by the motion during the segment, two gates per chip.
    const int centre = static_cast<int>(std::floor(gateAt + 0.5f));
    gateAt += static_cast<float>(length * 0.02 * 2.0 * dopplerHz / kQkStcCyclesPerMetre /
                                 kQkStcMetresPerChipFine);
    s64 best = 0;
    for (int g = centre - 1; g <= centre + 1; ++g) {
      // When all three gates fall outside, best stays 0 and the segment has no weight.
      if (g < 0 || g >= static_cast<int>(gates)) continue;
      // Powers are summed per bin over the bits of the segment, so a change of data-bit sign
      // between bits does not cancel them.
      s64 acc[16] = {};
      for (int bit = 0; bit < length; ++bit) {
        const int row0 = (cumulated + bit) * 20 / mode;
        for (int i = 0; i < 16; ++i) {
          if (i < kBitSamples) {
            const TQkComplexS8 v = QkRangeGateValue(
                data, static_cast<u32>(row0 + i) * rowStride + (gates - 1 - static_cast<u32>(g)) * 2);
            // The factor 16 uses more of the 16-bit range; the largest magnitude is 128 * 16 =
            // 2048.
            in[i] = {static_cast<s16>(v.I * 16), static_cast<s16>(v.Q * 16)};
          } else {
            in[i] = {0, 0};
          }
        }
        FFT(in, out, 4);
        for (int i = 0; i < 16; ++i) acc[i] += s64{out[i].I} * out[i].I + s64{out[i].Q} * out[i].Q;
      }
      for (s64 a : acc) best = std::max(best, a);
    }
    // Weights the middle of the segment by its power. A segment of 5 bits after 6 earlier ones has
    // its middle at 50 + 120 = 170 ms.
    weighted += static_cast<double>(best) * (length * 10 + cumulated * 20);
    total += static_cast<double>(best);
    cumulated += length;
  }
  if (total > 0.0) *timeOut = static_cast<float>(weighted / total + startOffsetMs);
  return 0;
}

int Unpack_SV(int index, u32 gates, int fftLength, int block, int samples,
              const TQkSnapChannel* records, u16 channels, u16 hwChannels, const u8* data,
              int bitSync, int mode, s32* work, const TQkNcfixThresholds* thresholds,
              int startSample, u32 gate) {
  if (records == nullptr || data == nullptr || work == nullptr || thresholds == nullptr) return 0;
  if (block > 256 || gate > 30) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "STC-NC-UnpackSV", "a18n,%i,%i,%i", block,
                          static_cast<int>(gate), index);
  }
  // Sets just what UnpackGate reads; the result lands in the block buffer of work, over whatever
  // was there.
  TSatellite s = SatelliteBase(gates, channels, hwChannels, data, bitSync, mode, work,
                               thresholds, 0);
  s.fftLength = fftLength;
  s.samplesPerBlock = samples;
  s.record = &records[index];
  s.index = index;
  return UnpackGate(s, Block(work), startSample, gate);
}

int CalSV_SNR_Code_Doppler(s32* work, int overflowCount, int ms, u32 gates, int fftLength,
                           double noise, const TQkSnapChannel* records, int index,
                           float threshold, float margin, int mode, int bitSync,
                           int snapBitOffset, int samplesPerBlock, u16 channels, const u8* data,
                           TQkSatMeasurement* results, u16* count, s16 migrationStart, s16 flags,
                           TQkNcfixThresholds* thresholds) {
  // Runs one check on a matrix that must already hold the sums of ms milliseconds. The noise must
  // be scaled to the same number of blocks.
  TSatellite s = SatelliteBase(gates, channels, channels, data, bitSync, mode, work, thresholds,
                               migrationStart);
  s.fftLength = fftLength;
  s.log2Fft = fftLength == 16 ? 4 : 3;
  s.samplesPerBlock = samplesPerBlock;
  s.snapBitOffset = snapBitOffset;
  s.record = &records[index];
  s.index = index;
  s.migrationFlag = flags == 1 ? 1 : 0;
  s.blockPath = true;
  s.debug = flags == 1;
  TQkSatMeasurement entry{};
  const int rc = Check(s, overflowCount, ms, noise, threshold, margin, *count, &entry);
  // An entry is appended only when the check finished; with 1 the caller is expected to add more
  // blocks.
  if (rc == 0) results[(*count)++] = entry;
  return rc;
}

int STC_NC(u32 gates, u16* count, TQkSatMeasurement* results, TQkSnapChannel* records,
           u16 channels, u16 hwChannels, const u8* data, int ms, int singleCheckMs, int bitSync,
           int mode, void* work, u32 workSize, TQkNcfixThresholds* thresholds,
           TQkAgpsTime snapTime, s16 migrationStart, s16 flags, u16* usedMs) {
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "STC_NC\n");
  // Rows of 1 ms need the longer FFT and have their own path. Only that path uses singleCheckMs.
  if (mode == 1) {
    return SpStcNc(results, count, gates, records, channels, hwChannels, data, ms, singleCheckMs,
                   bitSync, mode, work, workSize, thresholds, snapTime, migrationStart, flags,
                   usedMs, 1);
  }
  const int rc = Prepare(gates, count, results, records, channels, data, ms, bitSync, mode, work,
                         workSize, thresholds);
  if (rc < 0) return rc;
  int checks[kBlockChecks];
  int checkCount = 0;
  // Check points double from 256 ms: 1000 ms gives 256 and 512, while 100 ms gives just 100.
  for (int m = std::min(ms, 256); m <= ms && checkCount < kBlockChecks; m *= 2) checks[checkCount++] = m;
  TSatellite s = SatelliteBase(gates, channels, hwChannels, data, bitSync, mode, work,
                               thresholds, migrationStart);
  // The next power of two above the rows of a block: 10 rows of 2 ms need 16, and 5 rows of 4 ms
  // need 8.
  s.fftLength = mode == 2 ? 16 : 8;
  s.log2Fft = mode == 2 ? 4 : 3;
  s.samplesPerBlock = (bitSync != 0 ? 20 : 18) / mode;
  // With bit sync the start may lie up to 20 ms into the data, so one block is given up to stay
  // inside it: 400 ms gives 19 blocks, against 22 without sync.
  const int blocks = bitSync != 0 ? ms / 20 - 1 : ms / 18;
  s.snapBitOffset = bitSync != 0 ? Bit_start_Offset_msec(snapTime) : 0;
  s.migrationFlag = flags == 1 ? 1 : 0;
  s.blockPath = true;
  s.debug = flags == 1;
  // Noise power in a bin grows with the number of samples summed, so the mean per sample becomes
  // the noise of one block.
  const double noise = ReferenceNoise(s, records, channels, ms) * s.samplesPerBlock;
  int longest = 0;
  // The last record is the noise reference and is not searched.
  for (int i = 0; i + 1 < channels; ++i) {
    if (records[i].svid == 0) continue;
    s.record = &records[i];
    s.index = i;
    TQkSatMeasurement entry{};
    const int used = Integrate(s, blocks, checks, checkCount, true, noise, thresholds, *count, &entry,
                               "STC-NC-UnpackSV", "a18n,%i,%i,%i");
    if (used > 0) {
      results[(*count)++] = entry;
      longest = std::max(longest, used);
    }
  }
  // Time used by the satellite that needed the most blocks, 0 when none finished.
  if (usedMs != nullptr) *usedMs = static_cast<u16>(longest * mode * s.samplesPerBlock);
  return 0;
}

int StcNcUnpack(TQkComplexS16* out, int* overflowCount, const TQkStcNcPlan* plan,
                const TQkSnapChannel* record, const u8* data, int index, int startSample,
                u32 gate) {
  if (out == nullptr || plan == nullptr || record == nullptr || data == nullptr) {
    return EQkInvalidArgument;
  }
  // No work pad is needed, since UnpackGate writes only to out.
  const TSatellite s = FromPlan(*plan, record, index, data, nullptr);
  const int over = UnpackGate(s, out, startSample, gate);
  if (overflowCount != nullptr) *overflowCount = over;
  return 0;
}

int StcNcSingleSatellite(TQkSatMeasurement* result, u16* usedMs, const TQkStcNcPlan* plan,
                         const TQkSnapChannel* record, int index, const u8* data, double noise,
                         s32* work) {
  if (result == nullptr || plan == nullptr || record == nullptr || data == nullptr || work == nullptr) {
    return EQkInvalidArgument;
  }
  const TSatellite s = FromPlan(*plan, record, index, data, work);
  int checkCount = 0;
  while (checkCount < kQkStcNcChecks && plan->checks[checkCount] > 0) ++checkCount;
  // The threshold field is written through the plan's pointer, as on the block path.
  auto* thresholds = const_cast<TQkNcfixThresholds*>(plan->thresholds);
  // Check points count blocks here, not ms. The 0 for earlier entries has no effect on this path.
  const int used = Integrate(s, plan->blocks, plan->checks, checkCount, false, noise, thresholds, 0,
                             result, "StcNcUnpack", "a19i,%i,%i,%i");
  // Not an error in itself: no check finished, and SpStcNc goes on to the next satellite.
  if (used == 0) return EQkDataNotValid;
  if (usedMs != nullptr) *usedMs = static_cast<u16>(used * plan->samplesPerBlock * plan->mode);
  return 0;
}

int SpStcNc(TQkSatMeasurement* results, u16* count, u32 gates, TQkSnapChannel* records,
            u16 channels, u16 hwChannels, const u8* data, int ms, int singleCheckMs, int bitSync,
            int mode, void* work, u32 workSize, TQkNcfixThresholds* thresholds,
            TQkAgpsTime snapTime, s16 migrationStart, s16 flags, u16* usedMs, int decimation) {
  int rc = Prepare(gates, count, results, records, channels, data, ms, bitSync, mode, work,
                   workSize, thresholds);
  if (rc < 0) return rc;
  // Tested after Prepare, so count is already 0 when this is refused.
  if (decimation != 1) {
    // Only undecimated 1-ms rows are defined: the samples to decimate per block are not.
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "SpStcNc", "a19h,%i", decimation);
    return EQkInvalidArgument;
  }
  TQkStcNcPlan plan{};
  plan.gates = gates;
  plan.mode = mode;
  plan.samplesPerBlock = bitSync != 0 ? 20 : 18;
  plan.decimatedSamples = plan.samplesPerBlock;
  plan.fftLength = 32;
  plan.log2Fft = 5;
  plan.powerQ = 22 - plan.log2Fft;
  // One block is held back with or without bit sync: 400 ms gives 19 or 21 blocks.
  plan.blocks = (bitSync != 0 ? ms / 20 : ms / 18) - 1;
  plan.snapBitOffset = bitSync != 0 ? Bit_start_Offset_msec(snapTime) : 0;
  plan.flags = (bitSync != 0 ? 1 : 0) | (flags != 0 ? 2 : 0);
  plan.channels = channels;
  plan.hwChannels = hwChannels;
  plan.migrationStart = migrationStart;
  plan.decimation = decimation;
  // Check points are 16, 32, 64 ... blocks, the first at 320 ms with bit sync. When both times are
  // equal the table stays zero and only the last block is checked.
  if (singleCheckMs != ms) {
    for (int k = 0; k < kQkStcNcChecks; ++k) plan.checks[k] = 16 << k;
  }
  plan.overFlow = &TrackOf(thresholds)->overFlow;
  plan.thresholds = thresholds;
  TSatellite base = SatelliteBase(gates, channels, hwChannels, data, bitSync, mode, work,
                                  thresholds, migrationStart);
  // The base satellite serves only this noise estimate; each satellite is built from the plan.
  const double noise = ReferenceNoise(base, records, channels, ms) * plan.samplesPerBlock;
  u16 longest = 0;
  for (int i = 0; i + 1 < channels; ++i) {
    if (records[i].svid == 0) continue;
    TQkSatMeasurement entry{};
    u16 used = 0;
    rc = StcNcSingleSatellite(&entry, &used, &plan, &records[i], i, data, noise,
                              static_cast<s32*>(work));
    if (rc == EQkDataNotValid) continue;
    // Any other failure ends the whole call. Entries already stored stay counted, but usedMs is
    // not written.
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "SpStcNc", "a18L,%i", rc);
      return rc;
    }
    results[(*count)++] = entry;
    longest = std::max(longest, used);
  }
  if (usedMs != nullptr) *usedMs = longest;
  return 0;
}
