// The coherent tracking detector, block path (see stc_c.h).
#include "tracking/stc_c.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "dsp/fft.h"
#include "dsp/vector_kernels.h"
#include "records/ncfix_thresholds.h"
#include "records/sat_measurement.h"
#include "records/track_thresholds.h"
#include "tracking/range_gate.h"
#include "tracking/stc_checks.h"
#include "tracking/stc_nc.h"
#include "tracking/strip_cut.h"

namespace {

constexpr int kBadArguments = -2049;
constexpr int kMaxGates = 30;
constexpr int kMinGates = 4;           // the noise mean leaves out three rows
constexpr int kSeparateMatrixGates = 16;
constexpr int kMaxBits = 60;
constexpr float kWeakMargin = 2.0f;
constexpr int kDebugDetections = 3;

const TQkTrackThresholds* TrackOf(const TQkNcfixThresholds* t) {
  return reinterpret_cast<const TQkTrackThresholds*>(reinterpret_cast<const u8*>(t) +
                                                     sizeof(TQkNcfixThresholds));
}

using TSeries = s32[2];

// The main block: gate series, the spectrum matrix of G below 16, the FFT buffers, the bits.
struct TMain {
  TSeries* series;        // G rows of 512
  u32* matrix;            // G rows of 512 bins (G < 16), else the series area (rows of 1024)
  int rowLength;
  TQkComplexS16* fftIn;   // 512
  TQkComplexS16* fftOut;  // 512
  s8* bits;               // per sample of the snap, up to 2048
};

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
static_assert(sizeof(TSeries) * kQkStcCSeriesRow * kMaxGates + sizeof(u32) * kQkStcCSeriesRow * 15 +
                  2 * sizeof(TQkComplexS16) * kQkStcCSeriesRow + 4096 / 2 <=
              kQkStcCMainBytes);

struct TSat {
  u32 gates;
  u16 hwChannels;
  const u8* data;
  const TQkSnapChannel* record;
  int index;
  int ms;
  int mode;
  const TQkStcCPlan* plan;
  const TQkTrackThresholds* track;
  s16 migrationStart;
};

u32 RowStride(u32 gates, u16 hwChannels) {
  return gates == kQkDoubleRangeGates ? hwChannels * 30u : hwChannels * gates * 2u;
}

// Unpacks rows first .. first + rows - 1 of every gate into the series; the overflow count.
int UncompressBlock(const TSat& s, int first, TSeries* series) {
  const TQkRangeGateLayout l{s.gates, RowStride(s.gates, s.hwChannels), 0, 0};
  const s32 level = static_cast<s32>(s.track->overFlow);
  int over = 0;
  for (u32 g = 0; g < s.gates; ++g) {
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
      over += (re > level || re < -level || im > level || im < -level) ? 1 : 0;
      row[k][0] = re;
      row[k][1] = im;
    }
  }
  return over;
}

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

double FourthRoot(u32 v) { return std::sqrt(std::sqrt(static_cast<double>(v))); }
float Parabola(u32 before, u32 peak, u32 after) {
  const double a = FourthRoot(before), b = FourthRoot(peak), c = FourthRoot(after);
  const double den = a + c - 2.0 * b;
  return den == 0.0 ? 0.0f : static_cast<float>(0.5 * (a - c) / den);
}

u32 Cell(const u32* m, int rowLength, int gate, int bin) { return m[static_cast<size_t>(gate) * rowLength + bin]; }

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
  if (s.gates >= kSeparateMatrixGates && plan.blocks > 1) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "STC-C2.c", "a17k,%i,%i,%i", plan.blocks,
                          static_cast<int>(s.gates), s.ms);
    return kBadArguments;
  }
  Collect_Data_Bits_C(s.index, s.ms, s.record - s.index, m.bits, s.mode, plan.samplesPerBit);
  for (u32 g = 0; g < s.gates; ++g) std::fill_n(m.matrix + g * m.rowLength, n, 0u);
  int shift = -1;
  int over = 0;
  const u32 allowance = static_cast<u32>(plan.blocks) * s.track->overFlowHysteresis * (plan.blockMs / 64);
  for (int b = 0; b < plan.blocks; ++b) {
    const int first = b * plan.rowsPerBlock;
    std::memset(m.series, 0, sizeof(TSeries) * kQkStcCSeriesRow * s.gates);
    over += UncompressBlock(s, first, m.series);
    MultByBits(m.series, s.gates, plan.rowsPerBlock, m.bits + first);
    if (static_cast<u32>(over) >= allowance) continue;
    for (u32 g = 0; g < s.gates; ++g) {
      s32* row = &m.series[g * kQkStcCSeriesRow][0];
      ScaleUPto32(row, row, 2 * plan.rowsPerBlock, 14);
      std::fill(row + 2 * plan.rowsPerBlock, row + 2 * n, 0);
    }
    if (shift < 0) {
      s32 largest = 0;
      for (u32 g = 0; g < s.gates; ++g) FindMaxAbsValOf32arr(&m.series[g * kQkStcCSeriesRow][0], &largest, 2 * n, largest);
      shift = std::max(0, static_cast<int>(std::floor(std::log2(static_cast<double>(largest) + 1.0) + 0.5)) - 14);
    }
    for (u32 g = 0; g < s.gates; ++g) {
      ScaleDownto16(m.fftIn, m.series + g * kQkStcCSeriesRow, n, shift);
      FFT(m.fftIn, m.fftOut, plan.log2Fft);
      u32* row = m.matrix + g * m.rowLength;
      for (int k = 0; k < n; ++k) {
        const u64 p = static_cast<u64>(s64{m.fftOut[k].I} * m.fftOut[k].I + s64{m.fftOut[k].Q} * m.fftOut[k].Q);
        const u64 sum = (s.gates < kSeparateMatrixGates ? row[k] : 0u) + p;
        row[k] = static_cast<u32>(std::min<u64>(sum, 0xFFFFFFFFu));
      }
    }
  }
  *agcShift = shift < 0 ? 0 : shift;
  if (static_cast<u32>(over) >= allowance) {
    *overflow = 1;
    return 0;
  }
  if (plan.blockMs == 400 && spectrumCopy != nullptr) {
    for (u32 g = 0; g < s.gates; ++g) std::copy_n(m.matrix + g * m.rowLength, kQkStcCSeriesRow, spectrumCopy + g * kQkStcCSeriesRow);
    *copied = true;
  }
  const float depth = s.track->stcCDepth < plan.threshold ? s.track->stcCDepth : plan.threshold - 0.5f;
  const int g = static_cast<int>(s.gates);
  int gate = 0, bin = 0;
  u32 peak = 0;
  double mean = 0.0;
  bool taken = false;
  for (u32 it = 0; it < s.track->nIterations && !taken; ++it) {
    FindMax_C(&mean, &gate, &bin, &peak, g, m.matrix, n, m.rowLength);
    const double level = std::max(mean * std::pow(10.0, depth / 10.0), peak * std::pow(10.0, -depth / 10.0));
    const TQkStcPeak p{g, n, gate, bin, static_cast<s32>(std::min(level, 2147483647.0)),
                       static_cast<s32>(s.track->nPoints)};
    if (FindInterfearence(m.matrix, &p, m.rowLength) == 0) taken = true;
  }
  *noise = static_cast<float>(mean);
  if (!taken) return 0;
  if (peak == 0) peak = 1;
  // Sub-cell position by the fourth-root parabola; bins wrap over the transform.
  float gateFraction = 0.0f;
  if (gate > 0 && gate < g - 1) {
    gateFraction = Parabola(Cell(m.matrix, m.rowLength, gate - 1, bin), peak, Cell(m.matrix, m.rowLength, gate + 1, bin));
  }
  const float binFraction = Parabola(Cell(m.matrix, m.rowLength, gate, (bin + n - 1) % n), peak,
                                     Cell(m.matrix, m.rowLength, gate, (bin + 1) % n));
  const float noiseLevel = NoiseClaculate_C(n, gate, bin, g, m.matrix, m.rowLength);
  *noise = noiseLevel;
  const float snr = static_cast<float>(10.0 * std::log10(static_cast<double>(peak) / noiseLevel));
  const double span = 1000.0 / s.mode;
  double doppler = (bin + binFraction) * span / n;
  if (doppler > span / 2) doppler -= span;
  doppler += s.record->doppler;
  double code = s.record->codePhase - (g - (gate + gateFraction) - 1) * 0.5;
  if (s.record->rangeMigration != kQkStcNoMigration) {
    float window = 0.0f;
    RangeMigrationCorrectionII(s.record->rangeMigration, s.migrationStart, s.ms, 0, &window);
    code -= window;
  }
  // Referred to the middle of the snap.
  code -= (s.ms * 0.001 * doppler / kQkStcCyclesPerMetre / kQkStcMetresPerChip) * 0.5;
  const double length = GetSnapCodeSize();
  if (code < 0.0) code += length;
  if (code >= length) code -= length;
  if (!(snr > plan.threshold) || gate == 0 || gate == g - 1) return 0;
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
  const int firstRow = (static_cast<int>(gates) - kQkMatrixSetGates) / 2;
  for (int r = 0; r < kQkMatrixSetGates; ++r) {
    const int row = firstRow + r;
    for (int c = 0; c < kQkMatrixSetBins; ++c) {
      const int bin = (c - 30 + fftLength) % fftLength;
      const u32 v = row >= 0 && row < static_cast<int>(gates) ? spectrum[row * kQkStcCSeriesRow + bin] : 0u;
      window[r * kQkMatrixSetBins + c] = static_cast<s32>(std::min<u32>(v, 0x7FFFFFFFu));
    }
  }
}

}  // namespace

u32 STC_C_MemSize() { return kQkStcCMemSize; }
u32 STC_MemSize() { return (OpenRangeMigrationOfGL_forSTC_MemSize() + 210826u + 7u) & ~7u; }

u32 StcCWorkSize(u32 gates, u32 channels) {
  const auto r8 = [](u32 v) { return (v + 7u) & ~7u; };
  return r8(kQkStcCMainBytes) + r8(channels * 112u + 224u) + r8(channels * 24u + 48u) + r8(4u) + r8(channels + 2u) +
         r8(OpenRangeMigrationOfGL_forSTC_MemSize()) + r8(gates * 4096u);
}

float C_Threshold(int ms) { return ms <= 1199 ? 11.5f : 8.25f; }

int StcCPlan(TQkStcCPlan* plan, int ms, int mode) {
  if (plan == nullptr || ms < kQkStcMinMs || ms > kQkStcMaxMs || (mode != 2 && mode != 4 && mode != 1)) {
    return EQkInvalidArgument;
  }
  TQkStcCPlan p{};
  if (ms <= 512) {
    p.blocks = 1;
    p.blockMs = ms;
  } else {
    p.blocks = ms / 400;
    p.blockMs = 400;
  }
  p.threshold = C_Threshold(p.blockMs * p.blocks);
  p.rowsPerBlock = p.blockMs / mode;
  p.log2Fft = static_cast<int>(std::floor(std::log2(2.0 * p.rowsPerBlock) + 0.5));
  p.fftLength = 1 << p.log2Fft;
  p.samplesPerBit = mode == 2 ? 10 : (mode == 4 ? 5 : 20);
  *plan = p;
  return 0;
}

void Collect_Data_Bits_C(int index, int ms, const TQkSnapChannel* records, s8* bitsOut, int mode,
                         int samplesPerBit) {
  const TQkSnapChannel& r = records[index];
  const int samples = ms / mode;
  std::memset(bitsOut, 0, static_cast<size_t>(samples));
  const int offset = r.bitEdgeOffset;
  int k = 0;
  int firstLength = samplesPerBit;
  if (offset >= 0) {
    k = std::min(offset / mode, samples);
  } else {
    firstLength = samplesPerBit - (mode / 2 - offset) / mode;
  }
  const int bits = std::min({ms / 20 + 1, kMaxBits, std::max(0, static_cast<int>(r.dataBitCount))});
  for (int b = 0; b < bits && k < samples; ++b) {
    const int length = b == 0 ? firstLength : samplesPerBit;
    const s8 bit = r.dataBits[b] == 1 ? 1 : (r.dataBits[b] == -1 ? -1 : 0);
    for (int j = 0; j < length && k < samples; ++j) bitsOut[k++] = bit;
  }
}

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

void FindMax_C(double* noiseOut, int* gateOut, int* binOut, u32* maxOut, int gates, const u32* matrix,
               int bins, int rowLength) {
  u32 peak = 0;
  int gate = 0, bin = 0;
  u64 total = 0;
  for (int g = 0; g < gates; ++g) {
    for (int k = 0; k < bins; ++k) {
      const u32 v = Cell(matrix, rowLength, g, k);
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
    const int d = std::min((g - gate + gates) % gates, (gate - g + gates) % gates);
    for (int k = 0; k < bins; ++k) {
      const int e = std::min((k - bin + bins) % bins, (bin - k + bins) % bins);
      if (d <= 1 || e <= 2) excluded += Cell(matrix, rowLength, g, k) >> 10;
    }
  }
  const double cells = 2.0 * (bins / 2) * gates - 6.0 * (bins / 2) - 5.0 * gates + 15.0;
  *noiseOut = cells > 0 ? static_cast<double>(total - excluded) * 1024.0 / cells : 0.0;
  *gateOut = gate;
  *binOut = bin;
  *maxOut = peak;
}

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
  return count > 0 ? static_cast<float>(sum / count) : 1.0f;
}

int STC_C(u32 gates, u16* count, TQkSatMeasurement* results, TQkSnapChannel* records, u16 channels,
          u16 hwChannels, const u8* data, int ms, int mode, void* work, u32 workSize,
          TQkNcfixThresholds* thresholds, s16 bitShift, s16 migrationStart, s16 startFlag,
          s16 reserved, TQkCoherentMatrixSet* matrixSet) {
  (void)reserved;
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "STC_C\n");
  if (mode == 1) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "STC_C", "x14,%i", mode);
    return EQkNotSupported;
  }
  // The work carves, in order, each checked.
  u8* cursor = static_cast<u8*>(work);
  u32 remaining = work == nullptr ? 0 : workSize;
  void *main = nullptr, *copies = nullptr, *measurements = nullptr, *word = nullptr, *choice = nullptr;
  void *open = nullptr, *spectrum = nullptr;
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
  int first = -1;
  for (int i = 0; i < channels && first < 0; ++i)
    if (records[i].svid != 0) first = i;
  if (first < 0 || records[first].dataBitCount == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "STC_C", "x12");
    return EQkInvalidArgument;
  }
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
      results[(*count)++] = entry;
    } else if (matrixSet != nullptr && copied && matrixSet->count < kQkMatrixSetMaxEntries) {
      const int e = matrixSet->count++;
      CopyWindow(matrixSet->windows[e], static_cast<const u32*>(spectrum), gates, plan.fftLength);
      matrixSet->recordIndex[e] = static_cast<u8>(i);
      matrixSet->scaleDifference[e] = static_cast<s8>(r.exponent1 - shift);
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
