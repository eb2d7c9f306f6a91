// Bit synchronisation and the bit-detection work area (see bit_sync.h).
#include "tracking/bit_sync.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_double.h"
#include "dsp/math_fixed_complex.h"
#include "tracking/nav_words.h"
#include "tracking/bit_detect.h"

namespace {

// BitSync checks its input and sets the search size, and RunBitSyncHyp scores the segments. Within
// each segment the carrier guess with the highest single peak wins, and its whole metric is added
// to a common total, so segments may settle on different frequencies.
constexpr int kSegments = 3;
constexpr int kFrequencies = 5;
// Rotation steps are 1/256 cycle per sample, about 3.9 Hz at 1 ms per sample.
constexpr int kPhaseBits = 8;

// Approximates the length of (i, q) without a square root: the larger part plus 3/8 of the
// smaller, so (4, 3) gives 4 + (9 >> 3) = 5.
s32 Magnitude(s32 i, s32 q) {
  const s32 a = i < 0 ? -i : i, b = q < 0 ? -q : q;
  return std::max(a, b) + ((3 * std::min(a, b)) >> 3);
}

// first and count are in samples, while the strip is indexed in bytes, two per sample.
void CopyStrip(const u8* strip, int first, int count, TQkComplexS16* out) {
  for (int k = 0; k < count; ++k) {
    out[k].I = static_cast<s8>(strip[2 * (first + k)]);
    out[k].Q = static_cast<s8>(strip[2 * (first + k) + 1]);
  }
}

// Centre of the frequency hypotheses: the residual truncated to whole hertz, rounded to 10 Hz
// with halves away from zero.
int CentreHz(float residual) {
  const int d = static_cast<int>(std::trunc(residual));
  if (d >= 0) return (d + 5) - ((d + 5) % 10);
  return -((5 - d) - ((5 - d) % 10));
}

}  // namespace

u32 BitSync_MemSize() { return kQkBitSyncMemSize; }

u32 BitDetectMngMemSize() {
  const u32 largest = std::max({BitSync_MemSize(), BitDetectMemSize(), SpSvDataMemSize()});
  return (largest + kQkBitDetectMngHeaderBytes + 7u) & ~7u;
}

int BitDetectInit(void* managerWork, u32 size) {
  (void)size;
  if (managerWork == nullptr) return EQkInvalidArgument;
  u8* scratch = static_cast<u8*>(managerWork) + kQkBitDetectMngHeaderBytes;
  // The stored address points into this same block, so a block that is moved or copied needs
  // BitDetectInit again.
  std::memcpy(managerWork, &scratch, sizeof(scratch));
  return 0;
}

// Meaningful only after BitDetectInit has filled the first word.
void* BitDetectScratch(void* managerWork) {
  if (managerWork == nullptr) return nullptr;
  void* scratch = nullptr;
  std::memcpy(&scratch, managerWork, sizeof(scratch));
  return scratch;
}

int CalcMPower(const TQkComplexS16* samples, int n, int hypotheses) {
  if (samples == nullptr || n - hypotheses < 1) return 0;
  s32 sum = 0;
  for (int k = 0; k < n - hypotheses; ++k) sum += Magnitude(samples[k].I, samples[k].Q);
  return sum;
}

int CalcQualBitSync(int hypotheses, const s32* metric, int maxIndex, int mPower, double slope1,
                    double intercept1, float position) {
  // h is the peak height on the rising line at the interpolated position, which can exceed the
  // largest metric.
  const double h = position * slope1 + intercept1;
  const double r = mPower / h;
  // The floor is the mean of three metrics 4 to 6 places past the peak, wrapped round the circle:
  // with 20 hypotheses and a peak at 17 they are 1, 2 and 3.
  const double a = (static_cast<double>(metric[(maxIndex + 4) % hypotheses]) +
                    metric[(maxIndex + 5) % hypotheses] + metric[(maxIndex + 6) % hypotheses]) /
                   3.0;
  // The required margin depends on total power over peak height; r = 2 asks for about 373.9. A
  // margin equal to t fails.
  const double t = -112.2812 * r * r + 701.2524 * r - 579.4994;
  if (h - a > t) return 0;
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "CalcQualBitSync", "aRw,%i,%3.3f,%3.3f", 1,
                        h - a, t);
  return 1;
}

int BitSyncInterpolateMaxPeakHighRes(int hypotheses, const s32* metric, s32 maxValue, int maxIndex,
                                     int mPower, float* position) {
  (void)maxValue;
  // The second modulo brings negative indices back into range, so -1 reads the last hypothesis.
  const auto at = [&](int k) { return metric[((k % hypotheses) + hypotheses) % hypotheses]; };
  const s32 left = at(maxIndex - 1), right = at(maxIndex + 1);
  // The higher neighbour decides which side the edge lies on, so that two points fall on the
  // rising line and two on the falling one.
  const int s = right >= left ? maxIndex - 1 : maxIndex - 2;
  double x[4], v[4];
  for (int k = 0; k < 4; ++k) {
    // x stays unwrapped so the lines remain straight across the end of the circle; this is why the
    // position can be negative.
    x[k] = s + k;
    v[k] = at(s + k);
  }
  // With metrics 60, 100, 90, 50 at 4 to 7, the lines are 40x - 100 and -40x + 330, which meet at
  // 5.375.
  const double slope1 = v[1] - v[0], intercept1 = v[0] - x[0] * slope1;
  const double slope2 = v[3] - v[2], intercept2 = v[2] - x[2] * slope2;
  *position = static_cast<float>((intercept2 - intercept1) / (slope1 - slope2));
  return CalcQualBitSync(hypotheses, metric, maxIndex, mPower, slope1, intercept1, *position);
}

int RunBitSyncHyp(float* result, int n, int, int, float residualDopplerHz, int hypotheses, int,
                  int msPerSample, void* work, const u8* strip, int flags, s16* quality) {
  const int h = hypotheses;
  TQkComplexS16* copy = static_cast<TQkComplexS16*>(work);
  // The work area holds n samples for the power sum, then one segment that is rotated in place.
  TQkComplexS16* rotated = copy + n;
  CopyStrip(strip, 0, n, copy);
  const int power = CalcMPower(copy, n, h);
  // A whole number of bit periods, so index k means the same edge in every segment: n = 1024 and h
  // = 20 give 340, and the last 4 samples go unused.
  const int length = h * ((n / h) / kSegments);
  s32 total[kQkBitSyncMaxHypotheses] = {};
  s32 kept[kQkBitSyncMaxHypotheses] = {};
  const int centre = -CentreHz(residualDopplerHz);
  for (int segment = 0; segment < kSegments; ++segment) {
    s32 best = 0;
    for (int f = 0; f < kFrequencies; ++f) {
      const float hz = static_cast<float>(centre - 40 + 20 * f);
      const float cycles = hz * static_cast<float>(msPerSample) * 0.001f;
      s32 step = static_cast<s32>(QkMathDouble2Fixed(cycles, kPhaseBits, 32));
      // A negative step becomes the equivalent positive one: -64 turns into 192.
      if (step < 0) step += 1 << kPhaseBits;
      // Reloaded for each frequency because the previous rotation overwrote the samples.
      CopyStrip(strip, segment * length, length, rotated);
      s32 applied = 0;
      const int rc = QkMathFixedExponentMult(rotated, &applied, rotated, QkMathFixedComplexS16Get,
                                             QkMathFixedComplexS16Set, 4, 4, length, step,
                                             kPhaseBits);
      if (rc < 0) {
        qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "GetBitSyncWeights", "aRu,%i", rc);
        qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "RunBitSyncHyp", "aRt,%i", rc);
        return rc;
      }
      s32 metric[kQkBitSyncMaxHypotheses] = {};
      s32 si = 0, sq = 0;
      // Sums the first window; the loop below slides it by adding one sample and dropping one.
      for (int k = 0; k < h; ++k) {
        si += rotated[k].I;
        sq += rotated[k].Q;
      }
      // Stopping at length - h keeps the read of w + h inside the segment. Windows one bit period
      // apart add to the same metric: 340 samples give 16 per edge.
      for (int w = 0; w < length - h; ++w) {
        metric[w % h] += Magnitude(si, sq);
        si += rotated[w + h].I - rotated[w].I;
        sq += rotated[w + h].Q - rotated[w].Q;
      }
      const s32 top = *std::max_element(metric, metric + h);
      if (top > best) {
        std::copy(metric, metric + h, kept);
        best = top;
      }
    }
    for (int k = 0; k < h; ++k) total[k] += kept[k];
  }
  int index = 0;
  s32 top = 0;
  for (int k = 0; k < h; ++k) {
    // Ties keep the earliest edge, and an all-zero total gives index 0.
    if (total[k] > top) {
      top = total[k];
      index = k;
    }
  }
  if ((flags & 1) == 0) {
    *result = static_cast<float>(index * msPerSample);
    return 0;
  }
  float position = 0.0f;
  const int q = BitSyncInterpolateMaxPeakHighRes(h, total, top, index, power, &position);
  if (quality != nullptr) *quality = static_cast<s16>(q);
  *result = position * static_cast<float>(msPerSample);
  return 0;
}

float BitSync(const u8* strip, int svid, int kind, float residualDopplerHz, int spanMs,
              int msPerSample, void* work, s16* quality) {
  (void)svid;
  (void)kind;
  // Must come before the divisions by msPerSample below.
  if (msPerSample == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitSync", "aRr,%i", msPerSample);
    return 0.0f;
  }
  const int h = msPerSample > 0 ? 20 / msPerSample : 0;
  // The search covers 1024 ms, or 3072 ms once the strip is that long: 4000 ms at 2 ms per sample
  // gives h = 10 and n = 1536. A 1000 ms strip is refused, being shorter than 1024.
  const int n = msPerSample > 0 ? (spanMs < 3072 ? 1024 : 3072) / msPerSample : 0;
  // The search reads n samples of the strip: a shorter strip, or input that no search can use,
  // is refused.
  if (strip == nullptr || work == nullptr || quality == nullptr || h < 1 ||
      !std::isfinite(residualDopplerHz) || spanMs / msPerSample < n) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitSync", "aRs,%i,%i,%i", spanMs,
                          msPerSample, std::isfinite(residualDopplerHz) ? 1 : 0);
    if (quality != nullptr) *quality = 1;
    return 0.0f;
  }
  float result = 0.0f;
  if (RunBitSyncHyp(&result, n, 0, 0, residualDopplerHz, h, 0, msPerSample, work, strip, 1, quality) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitSync", "aRq");
    return 0.0f;
  }
  // Edges repeat every bit, so an edge at -0.4 ms is reported as 19.6.
  if (result < 0.0f) result += 20.0f;
  return result;
}
