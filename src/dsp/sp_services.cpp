// Signal-processing services shared by the searches and the modes.
#include "dsp/sp_services.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "dsp/fft.h"
#include "dsp/heap_sort.h"
#include "dsp/math_fixed_complex.h"
#include "dsp/math_fixed.h"
#include "dsp/matrix_dense.h"
#include "dsp/wrap.h"

namespace {

constexpr u32 kMod = kQkLogModuleSp;
// Passed by SP_Check_Bias as the grouping threshold, in the unit of the biases: a value joins a
// group when it lies at most this far above the group's smallest member.
constexpr float kBiasTolerance = 1.5f;

int CompareVoid(const void* a, const void* b) {
  return Compare(static_cast<const float*>(a), static_cast<const float*>(b));
}

// Used for both refusals that leave no clear winner: a single candidate, and two groups sharing
// the largest size.
void LogTie() {
  qkxlog_with_arguments(QKLOG_INFO, kMod, "BiasCalc", "aVs");
  qkxlog_with_arguments(QKLOG_ERROR, kMod, "SpCheckBias", "aVq");
}

// Shared by the three widths of the noise estimate.
template <typename T, typename Out>
int NoiseCalc(Out* noise, const T* power, int n, int peak, int m) {
  if (noise == nullptr || power == nullptr) return EQkInvalidArgument;
  // m is the divisor: 0 would divide by zero.
  if (m >= n || m <= 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "SpNoiseCalc", "c9,%d,%d", m, n);
    return EQkInvalidArgument;
  }
  assert(peak >= 0 && peak < n);
  // The samples nearer than h to the peak are left out of the sum. With n = 10, m = 4 and peak =
  // 1, h is 3, lo = -2 wraps to 8 and hi is 4, so the loop runs from 4 to 8. One correction by n
  // is enough because h < n and peak must lie in 0..n-1.
  const int h = (n - m) >> 1;
  int lo = peak - h, hi = peak + h;
  if (lo < 0) lo += n;
  if (hi >= n) hi -= n;
  // Happens only for h = 0, that is m = n - 1, when no gap around the peak is left to exclude.
  if (lo == hi) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "SpNoiseCalc", "c8");
    return EQkInvalidArgument;
  }
  s64 sum = 0;
  // From hi forward to lo, both included, wrapping from n - 1 to 0.
  for (int k = hi;; k = (k + 1 == n) ? 0 : k + 1) {
    sum += static_cast<s64>(power[k]);
    if (k == lo) break;
  }
  // Signed inputs can add up to a negative total, which is no noise power; *noise stays unwritten.
  // A total of zero is accepted.
  if (sum < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "SpNoiseCalc", "c7");
    return EQkGeneralError;
  }
  *noise = static_cast<Out>(sum / m);
  return EQkOk;
}

// Copies in to the work pad when one is given; returns the source to read or null (-3).
const u8* PadSource(const void* in, u32 bytes, const TQkSpMatrixFormat& format, int* rc) {
  *rc = EQkOk;
  // Without a pad the caller's buffer is read directly, so output and input must then not overlap.
  // With one, the input is read from the copy and may be overwritten, which permits in-place
  // calls.
  if (format.workPad == nullptr) return static_cast<const u8*>(in);
  u8* cursor = static_cast<u8*>(format.workPad);
  u32 remaining = format.workPadSize;
  void* copy = nullptr;
  if (QkWorkPadAllocate(&copy, bytes, &cursor, &remaining) < 0) {
    *rc = EQkGeneralError;
    return nullptr;
  }
  QkMemoryCopy(copy, in, bytes);
  return static_cast<const u8*>(copy);
}

}  // namespace

// Three-way order for an ascending qsort; a NaN on either side compares as equal.
int Compare(const float* a, const float* b) {
  if (*a > *b) return 1;
  if (*a < *b) return -1;
  return 0;
}

// Sorts the biases, splits them into groups, takes the strictly largest group and returns its
// weighted mean. members receives the input indices of that group in ascending order of bias and
// must hold count entries. *bias is written only on success.
int SpCheckBias(float* bias, s32* members, s32* groupSize, const float* biases, const float* weights, s16 count,
                float threshold) {
  if (bias == nullptr || members == nullptr || groupSize == nullptr || biases == nullptr || weights == nullptr)
    return EQkInvalidArgument;
  // The scratch arrays hold 16 candidates: more are refused rather than overrun.
  if (count <= 0 || count > kSpMaxBiasCandidates || !(threshold > 0.0f)) return EQkGeneralError;
  float sorted[kSpMaxBiasCandidates] = {};
  s32 sizes[kSpMaxBiasCandidates] = {};
  float memberWeights[kSpMaxBiasCandidates] = {};
  bool used[kSpMaxBiasCandidates] = {};
  for (int i = 0; i < count; ++i) members[i] = 0;
  *groupSize = 0;
  if (count == 1) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "Group", "aVN");
    LogTie();
    return EQkGeneralError;
  }
  for (int i = 0; i < count; ++i) sorted[i] = biases[i];
  std::qsort(sorted, static_cast<size_t>(count), sizeof(float), CompareVoid);

  int groups = 1;
  // The reference is the first, smallest value of the current group and does not move as members
  // join, so a chain of close values cannot stretch a group beyond the threshold. With threshold
  // 1.5, the sorted values 10, 11, 12, 30 give the groups {10, 11}, {12}, {30}.
  float reference = sorted[0];
  sizes[0] = 1;
  for (int i = 1; i < count; ++i) {
    if (static_cast<double>(std::fabs(sorted[i] - reference)) <= static_cast<double>(threshold)) {
      ++sizes[groups - 1];
    } else {
      reference = sorted[i];
      sizes[groups++] = 1;
    }
  }
  u32 chosen = 0;
  if (groups > 1) {
    s32 largest = 0, second = 0;
    QkMathFixedMax(&largest, &chosen, sizes, groups);
    s32 rest[kSpMaxBiasCandidates];
    for (int g = 0; g < groups; ++g) rest[g] = sizes[g];
    // Blanking the winner makes the second search return the runner-up; if that equals the largest
    // size, two groups tie and no bias is chosen. Two candidates far apart therefore always fail.
    rest[chosen] = 0;
    QkMathFixedMax(&second, nullptr, rest, groups);
    if (second == largest) {
      LogTie();
      return EQkGeneralError;
    }
  }
  // Groups lie one after another in sorted, so the sizes before the chosen one add up to its
  // start. For sizes 1, 3, 1 and chosen = 1, the members are sorted[1] to sorted[3].
  int first = 0;
  for (u32 g = 0; g < chosen; ++g) first += sizes[g];
  const int size = sizes[chosen];
  const float* values = sorted + first;
  for (int j = 0; j < size; ++j) {
    // The first input index holding the value that is not yet a member, so equal biases
    // report distinct members and carry their own weights.
    int k = 0;
    while (k < count && (used[k] || biases[k] != values[j])) ++k;
    if (k == count) k = 0;  // not reachable: every sorted value came from the input
    used[k] = true;
    members[j] = k;
    memberWeights[j] = weights[k];
  }
  float mean = 0.0f;
  if (QkMathFloatWeightedMean(&mean, values, size, memberWeights) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "BiasCalc", "aVr");
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "SpCheckBias", "aVq");
    // Undoes the indices already stored, so a failure leaves members all zero and, from the
    // earlier reset, a group size of 0.
    for (int j = 0; j < size; ++j) members[j] = 0;
    return EQkGeneralError;
  }
  *bias = mean;
  *groupSize = size;
  return EQkOk;
}

// Wraps SpCheckBias with the fixed tolerance and turns its error codes into a return of 0; on
// success it returns the group size.
int SP_Check_Bias(int /*ignored*/, const float* biases, const float* weights, int count, s32* groupSize,
                  s32* members, s32 out[2]) {
  if (groupSize == nullptr || members == nullptr || out == nullptr) return 0;
  float bias = 0.0f;
  // Counts outside 1..16 reach the check as 0 (refused) instead of a truncated 16-bit value.
  const s16 n = static_cast<s16>(count < 0 || count > kSpMaxBiasCandidates ? 0 : count);
  if (SpCheckBias(&bias, members, groupSize, biases, weights, n, kBiasTolerance) < 0) {
    *groupSize = 0;
    out[0] = out[1] = 0;
    for (int i = 0; i < std::min(count, kSpMaxBiasCandidates); ++i) members[i] = 0;
    return 0;
  }
  // The cast truncates toward zero, so the whole part and the millionths carry the same sign:
  // -2.25 gives out[1] = -2 and out[0] = -250000.
  out[1] = static_cast<s32>(bias);
  const float fraction = bias - static_cast<float>(out[1]);
  out[0] = static_cast<s32>(static_cast<double>(fraction) * 1e6);
  return *groupSize;
}

int SpNoiseCalc(s32* noise, const s32* power, int n, int peak, int m) { return NoiseCalc(noise, power, n, peak, m); }
int SpNoiseCalcS16(s32* noise, const s16* power, int n, int peak, int m) {
  return NoiseCalc(noise, power, n, peak, m);
}
int SpNoiseCalcS64(s64* noise, const s64* power, int n, int peak, int m) {
  return NoiseCalc(noise, power, n, peak, m);
}

// ORs the magnitudes instead of searching for the maximum. The result has the same top bit as the
// true peak but may exceed it: 5 and -2 give 7. A magnitude of 32768 is reported as 32767.
int max_msb_abs_c(const s16* v, int count) {
  u32 bits = 0;
  for (int i = 0; i < count; ++i) bits |= QkMagnitude(s32{v[i]});
  return (bits & 0x8000u) ? 32767 : static_cast<int>(bits);
}

// Finds the smallest left shift, at most 15, that brings the magnitude bound up to limit: a bound
// of 7 with limit 8192 gives 11, since 7 << 10 is 7168. The vector is changed only when mode is
// 32767; otherwise the shift is just returned. An all-zero vector gives 0. Limits up to 16384 keep
// the shifted values within 16 bits.
int scale_vector_new2(s16* v, int count, int mode, int limit) {
  const int m = max_msb_abs_c(v, count);
  int n = 0;
  if (m != 0)
    while (n < 15 && (m << n) < limit) ++n;
  if (mode == 32767 && n > 0)
    for (int i = 0; i < count; ++i) v[i] = static_cast<s16>(QkWrapShl(s32{v[i]}, n));
  return n;
}

// With this limit a nonzero vector whose peak is below 8192 ends with its peak in 8192..16383,
// leaving a spare bit below the 16-bit range.
int scale_vector_new(s16* v, int count, int mode) { return scale_vector_new2(v, count, mode, 8192); }

// Sorts a local copy, so v keeps its order. An even count averages the two middle values: 4, 1, 3,
// 2 gives 2.5. Null, empty or oversized input yields 0, which a caller cannot tell from a real
// median of 0.
float median(const float* v, int count, float* out) {
  float result = 0.0f;
  if (v != nullptr && count > 0 && count <= kSpMaxMedianValues) {
    float s[kSpMaxMedianValues];
    for (int i = 0; i < count; ++i) s[i] = v[i];
    for (int pass = 0; pass < count; ++pass)
      for (int i = 0; i + 1 < count - pass; ++i)
        if (s[i] > s[i + 1]) {
          const float t = s[i];
          s[i] = s[i + 1];
          s[i + 1] = t;
        }
    result = (count & 1) ? s[count / 2] : (s[count / 2 - 1] + s[count / 2]) * 0.5f;
  }
  if (out != nullptr) *out = result;
  return result;
}

// Drops the first shift bytes and fills the end with zeros: a b c d e shifted by 2 becomes c d e 0
// 0. A shift equal to bytes clears everything. The two shift checks together also refuse a
// negative bytes.
int ShiftArrayLeft(void* out, const void* in, int bytes, int shift) {
  if (out == nullptr || in == nullptr || out == in || shift > bytes || shift < 0) return EQkInvalidArgument;
  QkMemoryCopy(out, static_cast<const u8*>(in) + shift, static_cast<u32>(bytes - shift));
  QkMemoryClear(static_cast<u8*>(out) + (bytes - shift), static_cast<u32>(shift));
  return EQkOk;
}

// Mirror of ShiftArrayLeft: zeros enter at the front and the last shift bytes are dropped.
int ShiftArrayRight(void* out, const void* in, int bytes, int shift) {
  // A negative shift would clear a negative length: refused like its left twin.
  if (out == nullptr || in == nullptr || out == in || shift > bytes || shift < 0) return EQkInvalidArgument;
  QkMemoryClear(out, static_cast<u32>(shift));
  QkMemoryCopy(static_cast<u8*>(out) + shift, in, static_cast<u32>(bytes - shift));
  return EQkOk;
}

// rows and cols describe the output; the input holds cols rows of rows elements. For rows = 2 and
// cols = 3, output element 1 (row 0, column 1) comes from input element 2. A transpose with out
// equal to in needs the work pad, or elements would be overwritten before they are read.
int SpTranspose(void* out, const void* in, int rows, int cols, TQkSpMatrixFormat format) {
  if (out == nullptr || in == nullptr || rows < 1 || cols < 1 || format.elementBytes < 1) return EQkInvalidArgument;
  const u32 e = static_cast<u32>(format.elementBytes);
  int rc = EQkOk;
  const u8* src = PadSource(in, static_cast<u32>(rows) * static_cast<u32>(cols) * e, format, &rc);
  if (src == nullptr) return rc;
  u8* dst = static_cast<u8*>(out);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      for (u32 b = 0; b < e; ++b)
        dst[(static_cast<u32>(i) * cols + j) * e + b] = src[(static_cast<u32>(j) * rows + i) * e + b];
  return EQkOk;
}

// doppler * c / L1 is a speed in metres per second for a Doppler in Hz, scaled by the factor of
// Meter2Range and divided by 1000. The sign flips because a positive Doppler means a shrinking
// range: 1000 Hz gives about -0.00065.
int RangeMigrationRateCalculate(float* rate, float doppler) {
  if (rate == nullptr) return EQkInvalidArgument;
  *rate = -(doppler * kQkSpeedOfLightF / kQkL1HzF) * 0.00341f / 1000.0f;
  return EQkOk;
}

// Uses the same factor as RangeMigrationRateCalculate, so the two must change together; 1000
// metres give 3.41.
int Meter2Range(float* out, float metres) {
  *out = metres * 0.00341f;
  return EQkOk;
}

// ---- routines nothing in the engine calls ------------------------------------------------

void SpDiff2NormalBits(const u8* data, u8* out, int count) {
  out[0] = 0;
  for (int i = 0; i < count; ++i) out[i + 1] = data[i] == 1 ? static_cast<u8>(out[i] ^ 1u) : out[i];
}

// a is the output length in halfwords. out may equal in, which is how SpFrequencyEstimation pads
// its buffer.
int SpZeroPadding(s16* out, const s16* in, int count, int a) {
  if (a < count) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "SpZeroPadding", "ce,%d,%d", a, count);
    return EQkInvalidArgument;
  }
  for (int i = 0; i < a; ++i) out[i] = i < count ? in[i] : 0;
  return EQkOk;
}

// Offset of the vertex of the parabola through a, b, c at positions -1, 0, 1, relative to b: 2, 4,
// 3 gives 1/6, toward c. The three values must not lie on a straight line, where the divisor is 0.
float SpParabolicInterpolate(float a, float b, float c) { return (a - c) / (2.0f * (a + c - 2.0f * b)); }

// Writes the most significant bit first: x = 6 with len = 3 gives 1, 0, 1. Code bits above len are
// dropped, and len may be at most 32.
void SpGrayCode(u8* out, u32 x, int len) {
  const u32 g = x ^ (x >> 1);
  for (int i = 0; i < len; ++i) out[i] = static_cast<u8>((g >> (len - 1 - i)) & 1u);
}

void read_dma_col(u16* out, const u16* matrix, int a, int b) {
  QkMemoryCopy(out, matrix + static_cast<long>(a) * b, static_cast<u32>(b) * sizeof(u16));
}

// Repeats each byte a times in a row, so out needs len * a bytes: 1, 2 with a = 3 gives 1, 1, 1,
// 2, 2, 2.
void Stutter(u8* out, const u8* in, int len, int a) {
  for (int i = 0; i < len; ++i)
    for (int r = 0; r < a; ++r) out[i * a + r] = in[i];
}

// The strides are in bytes, so fn can visit one field inside larger records. Its return values are
// ignored.
int ObjectFieldGet(int (*fn)(void*, void*), void* p, int pStride, void* q, int qStride, int count) {
  if (fn == nullptr || p == nullptr || q == nullptr) return EQkInvalidArgument;
  u8* a = static_cast<u8*>(p);
  u8* b = static_cast<u8*>(q);
  for (int i = 0; i < count; ++i, a += pStride, b += qStride) fn(a, b);
  return EQkOk;
}

int SpCircShift(void* out, const void* in, int count, int shift, TQkSpMatrixFormat format) {
  if (out == nullptr || in == nullptr || format.elementBytes < 1 || count < 1 || shift > count || shift < -count)
    return EQkInvalidArgument;
  const u32 e = static_cast<u32>(format.elementBytes);
  int rc = EQkOk;
  const u8* src = PadSource(in, static_cast<u32>(count) * e, format, &rc);
  if (src == nullptr) return rc;
  // Brings a negative shift into 0..count-1: count = 5 and shift = -2 give s = 3, so element 0
  // moves to 3 and element 2 to 0.
  const int s = ((shift % count) + count) % count;
  u8* dst = static_cast<u8*>(out);
  for (int i = 0; i < count; ++i)
    for (u32 b = 0; b < e; ++b) dst[static_cast<u32>((i + s) % count) * e + b] = src[static_cast<u32>(i) * e + b];
  return EQkOk;
}

void SpNullify(s32* out, const s32* in, int rows, int cols, int r, int c, int e, int f) {
  for (int i = 0; i < rows * cols; ++i) out[i] = in[i];
  for (int dr = -e; dr <= e; ++dr)
    for (int dc = -f; dc <= f; ++dc) {
      // The second modulo is needed because % keeps the sign of a negative index. The zeroed block
      // of 2e + 1 rows by 2f + 1 columns thus wraps at the edges: with 8 rows, r = 0 and e = 1 it
      // covers rows 7, 0 and 1.
      const int rr = (((r + dr) % rows) + rows) % rows, cc = (((c + dc) % cols) + cols) % cols;
      out[rr * cols + cc] = 0;
    }
}

int SpCompressedSnapOverFlowCheck(const s8* snap, int a, int b, int c) {
  int over = 0;
  for (int i = 0; i < 2 * a * b; ++i) over += (snap[i] > 100 || snap[i] < -100) ? 1 : 0;
  // The comparison is strict: a = 1024 and c = 1 set the limit at 160, so 160 large values return
  // 0 and 161 return 1.
  return static_cast<double>(over) > 0.15625 * a * c ? 1 : 0;
}

int SpGetMaxPowerAndSNR(const TQkComplexS16* v, int count, s32* maxPower, s32* index, s32* snr, u8** cursor,
                        u32* remaining) {
  if (v == nullptr || maxPower == nullptr || index == nullptr || cursor == nullptr || remaining == nullptr ||
      count < 1)
    return EQkInvalidArgument;
  s32* power = nullptr;
  if (QkWorkPadAllocate(&power, static_cast<u32>(count) * sizeof(s32), cursor, remaining) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "SpGetMaxPowerAndSNR", "cb");
    return EQkInSufficientWorkPadSize;
  }
  s32 best = 0;
  s32 at = 0;
  for (int i = 0; i < count; ++i) {
    power[i] = QkWrapAdd(s32{v[i].I} * v[i].I, s32{v[i].Q} * v[i].Q);
    // The strict test keeps the first of equal peaks, and an all-zero vector reports power 0 at
    // index 0.
    if (power[i] > best) {
      best = power[i];
      at = i;
    }
  }
  *maxPower = best;
  *index = at;
  if (snr != nullptr) {
    // Sorting destroys the sample order, so the peak index has to be found first. The mean of the
    // lowest 95 percent serves as the noise level, which keeps the peak out of it for all but tiny
    // counts. The ratio is in thousandths of a decibel: 100 times the mean gives 20000.
    Gsl_heapsort(power, static_cast<u32>(count), sizeof(s32), cmp_int);
    const int low = std::max(1, static_cast<int>(count * 0.95));
    double sum = 0;
    for (int i = 0; i < low; ++i) sum += power[i];
    const double mean = sum / low;
    *snr = mean > 0 ? static_cast<s32>(10.0 * std::log10(best / mean) * 1000.0) : 0;
  }
  return EQkOk;
}

void SpBitsStripOff(TQkComplexS16* strip, int count, const u8* bits, int differential) {
  u8 level = 0;  // the running toggle of differential bits
  for (int i = 0; i < count; ++i) {
    // The level is read before it toggles, so a differential 1 takes effect from the next sample
    // on: bits 1, 0, 1, 0 negate samples 1 and 2.
    const u8 bit = differential ? level : bits[i];
    if (differential && bits[i] == 1) level ^= 1u;
    if (bit == 1) strip[i] = {static_cast<s16>(-strip[i].I), static_cast<s16>(-strip[i].Q)};
  }
}

// Squaring removes a sign flip, as z and -z have the same square, and doubles the phase. The
// results are cut to 16 bits, so shift must bring them into that range.
void SpSquareLaw(TQkComplexS16* out, const TQkComplexS16* in, int count, int shift) {
  for (int i = 0; i < count; ++i) {
    const TQkFixedComplex z{in[i].I, in[i].Q};
    TQkFixedComplex sq;
    QkMathFixedComplexMult(&sq, &z, &z, shift);
    out[i] = {static_cast<s16>(sq.re), static_cast<s16>(sq.im)};
  }
}

int SpFrequencyEstimation(float* hz, const TQkComplexS16* strip, int count, int msPerSample, const u8* bits,
                          int differential, int log2N, u8** cursor, u32* remaining) {
  if (hz == nullptr || strip == nullptr || cursor == nullptr || remaining == nullptr || msPerSample < 1 ||
      log2N < 2 || log2N > 12 || count < 0)
    return EQkInvalidArgument;
  const int n = 1 << log2N;
  if (count > n) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "SpFrequencyEstimation", "cm,%d,%d", count, n);
    return EQkInvalidArgument;
  }
  TQkComplexS16* time = nullptr;
  TQkComplexS16* spec = nullptr;
  if (QkWorkPadAllocate(&time, static_cast<u32>(n) * sizeof(TQkComplexS16), cursor, remaining) < 0 ||
      QkWorkPadAllocate(&spec, static_cast<u32>(n) * sizeof(TQkComplexS16), cursor, remaining) < 0)
    return EQkInSufficientWorkPadSize;
  // Works on a copy, so the bit removal and scaling below leave the caller's strip unchanged.
  for (int i = 0; i < count; ++i) time[i] = strip[i];
  if (bits != nullptr) SpBitsStripOff(time, count, bits, differential);
  s16* parts = reinterpret_cast<s16*>(time);
  QkMathFixedAGC(parts, parts, 2 * count, 14);
  SpZeroPadding(parts, parts, 2 * count, 2 * n);
  FFT(time, spec, log2N);
  s64 best = 0;
  int bin = -1;
  for (int k = 0; k < n; ++k) {
    // 64 bits are needed because two full-scale squares add up to 2^31.
    const s64 p = s64{spec[k].I} * spec[k].I + s64{spec[k].Q} * spec[k].Q;
    if (p > best) {
      best = p;
      bin = k;
    }
  }
  if (bin < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kMod, "SpFrequencyEstimation", "cj");
    return EQkInvalidData;
  }
  // Bins from n / 2 up stand for negative frequencies. With msPerSample = 20 the rate is 50, so
  // bin 60 of n = 64 counts as -4 and gives -3.125 Hz.
  const int rate = 1000 / msPerSample;  // samples per second, integer as the callers had it
  *hz = static_cast<float>(rate) * static_cast<float>(bin >= n / 2 ? bin - n : bin) / static_cast<float>(n);
  return EQkOk;
}
