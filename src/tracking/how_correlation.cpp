// HOW correlation of a 2-ms strip against predicted HOW bits (frequency-domain correlation with
// power-of-two fixed-point scaling, IS-GPS-200 speed of light for the travel time).
#include "tracking/how_correlation.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/gps_constants.h"
#include "common/log.h"
#include "dsp/fft.h"
#include "dsp/interpolation.h"

namespace {

constexpr int kN = kQkHowFftPoints;
constexpr int kLog2N = 10;
// The block count and the refinement block are found with shifts by 9, so those must change
// together with this value.
constexpr int kHop = 512;                          // 50 % overlap of the blocks
constexpr int kLastStart = kN - kQkHowCorrSamples;  // 804: the pattern stays inside the block
constexpr double kSampleSeconds = 0.002;
constexpr int kTestPoints = 256;
constexpr int kBitPoints = 16;
constexpr double kTestBinHz = 500.0 / kTestPoints;  // 1.953125 Hz
// Scaling of the two transforms' powers in the peak figure: 10 log10(2^22) and 10 log10(2^14).
constexpr double kCoherentDb = 66.22659904607586;
constexpr double kPerBitDb = 42.14419939295737;
// Paired by index with the thresholds below: the highest step under the level picks the threshold.
// Level 12 is above 11 but not 14, so the figure must exceed 11.
constexpr float kLevelSteps[6] = {3, 6, 8, 11, 14, 17};
constexpr float kFigureThresholds[6] = {10, 10, 10, 11, 11, 11};

s32 Saturate32(s64 v) {
  if (v > std::numeric_limits<s32>::max()) return std::numeric_limits<s32>::max();
  if (v < std::numeric_limits<s32>::min()) return std::numeric_limits<s32>::min();
  return static_cast<s32>(v);
}
s16 Saturate16(s64 v) { return static_cast<s16>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// Shift that brings a largest magnitude m into 16 bits: (int)(log2(1 + m / 32767) + 0.5).
int ScaleShift(s64 m) { return static_cast<int>(std::log2(1.0 + static_cast<double>(m) / 32767.0) + 0.5); }

// Loads 1024 time steps of one channel from step `first` into 16-bit complex values.
void LoadBlock(const s8* strip, s32 stride, s32 channel, s32 first, TQkComplexS16* out) {
  for (int i = 0; i < kN; ++i) {
    const s8* v = strip + 2 * (static_cast<s64>(first + i) * stride + channel);
    // The second byte is the real part. The factor 256 uses the full 16 bits: -128 becomes -32768,
    // which still fits.
    out[i].I = static_cast<s16>(v[1] * 256);
    out[i].Q = static_cast<s16>(v[0] * 256);
  }
}

// The parts lose two bits before squaring: two parts of -2^31 would sum to 2^63, one more than s64
// holds, while after the shift the sum is at most 2^59.
s64 Power(const s32* c, int i) {
  const s64 re = c[2 * i] >> 2, im = c[2 * i + 1] >> 2;
  return re * re + im * im;
}

}  // namespace

u32 HOW_CorrelationMemSize() { return kQkHowCorrelationMemSize; }

// A b of zero or less gives 0 and so never reaches the division. The remainder takes the sign of
// a, hence the correction: -1 mod 8 is 7.
s16 MatS16Mod(s16 a, s16 b) {
  if (b <= 0) return 0;
  const int r = a % b;
  return static_cast<s16>(r < 0 ? r + b : r);
}

void MaxFind(const s64* values, s32 n, s64* max, s32* index) {
  *max = n > 0 ? values[0] : 0;
  *index = 0;
  for (s32 i = 1; i < n; ++i)
    if (values[i] > *max) {
      *max = values[i];
      *index = i;
    }
}

f32 Interpolate16Bit(s32 peak, s32 n, const TQkComplexS16* spectrum) {
  auto root4 = [&](s32 i) {
    const s32 k = ((i % n) + n) % n;
    const double p = static_cast<double>(spectrum[k].I) * spectrum[k].I +
                     static_cast<double>(spectrum[k].Q) * spectrum[k].Q;
    return std::sqrt(std::sqrt(p));
  };
  float offset = Interpolate_3(root4(peak - 1), root4(peak), root4(peak + 1));
  if (offset > 0.5f) offset = 0.5f;
  if (offset < -0.5f) offset = -0.5f;
  float bin = static_cast<float>(peak) + offset;
  // Peak 0 with offset -0.3 gives -0.3, which becomes 255.7 for 256 bins.
  if (bin < 0) bin += static_cast<float>(n);
  if (bin >= static_cast<float>(n)) bin -= static_cast<float>(n);
  return bin;
}

void CmplxMult_Q1532Bit2Q1516Bit(s32* a, const s32* b, s32 n, s32* shift, TQkComplexS16* out) {
  s64 m = 0;
  for (s32 i = 0; i < n; ++i) {
    // All four parts are read before a is overwritten, since the second product still needs the
    // old a.
    const s64 ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    a[2 * i] = Saturate32(ar * br - ai * bi);
    a[2 * i + 1] = Saturate32(ar * bi + ai * br);
    for (int k = 0; k < 2; ++k) {
      const s64 v = a[2 * i + k] < 0 ? -static_cast<s64>(a[2 * i + k]) : a[2 * i + k];
      if (v > m) m = v;
    }
  }
  // ScaleShift may round down, so one more bit keeps the largest part inside 16 bits: 100000 gives
  // 2 + 1 = 3, and 100000 >> 3 is 12500.
  const int s = m >= 32768 ? ScaleShift(m) + 1 : 0;
  *shift = s;
  for (s32 i = 0; i < n; ++i) {
    out[i].I = Saturate16(a[2 * i] >> s);
    out[i].Q = Saturate16(a[2 * i + 1] >> s);
  }
}

void FastCorrSH(const TQkComplexS16* blockSpectrum, const TQkComplexS16* patternSpectrumConj,
                s32* out, s32 shift, TQkComplexS16* scratch) {
  s32* products = out;  // the 32-bit products go where the result will be
  s64 m = 0;
  for (int i = 0; i < kN; ++i) {
    // Reading the spectrum from a shifted bin tests one frequency offset without another forward
    // transform. The mask wraps the index because kN is a power of two.
    const TQkComplexS16 x = blockSpectrum[(shift + i) & (kN - 1)];
    const s64 xr = x.I >> 2, xi = x.Q >> 2;
    const s64 pr = patternSpectrumConj[i].I, pi = patternSpectrumConj[i].Q;
    const s64 re = xr * pr - xi * pi, im = xr * pi + xi * pr;
    products[2 * i] = static_cast<s32>(re);  // |re| < 2^29
    products[2 * i + 1] = static_cast<s32>(im);
    const s64 are = re < 0 ? -re : re, aim = im < 0 ? -im : im;
    if (are > m) m = are;
    if (aim > m) m = aim;
  }
  const int s = ScaleShift(m);
  TQkComplexS16* scaled = scratch;
  // The second half of scratch. HOW_Correlation passes w->product, so this half falls on
  // w->inverse, which has to stay the next member of the work record.
  TQkComplexS16* inverse = scratch + kN;
  for (int i = 0; i < kN; ++i) {
    scaled[i].I = Saturate16(products[2 * i] >> (s + 1));
    scaled[i].Q = Saturate16(products[2 * i + 1] >> (s + 1));
  }
  IFFT(scaled, inverse, kLog2N);
  for (int i = 0; i < kN; ++i) {
    // Right by s + 1 and left by s + 4 leave a factor of 8 whatever s was, so powers from
    // different blocks and hypotheses can be compared.
    out[2 * i] = Saturate32(static_cast<s64>(inverse[i].I) << (s + 4));
    out[2 * i + 1] = Saturate32(static_cast<s64>(inverse[i].Q) << (s + 4));
  }
}

int TestPeakValidity(const s32* samples, const s8* pattern, f32 freqHz,
                     TQkHowCorrelationWork* w, f32 level, f32* margin) {
  double f = freqHz;
  s64 d = 0;
  // The first pass measures the frequency left over after turning by f and corrects f; the second
  // repeats the turn with the corrected value. The d and w->rotated used below are those of the
  // second pass.
  for (int pass = 0; pass < 2; ++pass) {
    // Turn by f, wipe the data off, and find the strongest frequency of the 440 ms.
    s32* a = w->rotated32;
    // A fresh copy for each pass, because the multiplication overwrites its first operand.
    std::memcpy(a, samples, sizeof(s32) * 2 * kQkHowCorrSamples);
    s32 phasor[2 * kQkHowCorrSamples];
    for (int i = 0; i < kQkHowCorrSamples; ++i) {
      const double phase = 2.0 * wgs84::kPi * f * (kSampleSeconds * i);
      phasor[2 * i] = static_cast<s32>(std::lround(std::cos(phase) * 32767.0));
      phasor[2 * i + 1] = static_cast<s32>(std::lround(std::sin(phase) * 32767.0));
    }
    s32 shift = 0;
    CmplxMult_Q1532Bit2Q1516Bit(a, phasor, kQkHowCorrSamples, &shift, w->rotated);
    for (int bit = 0; bit < kQkHowCorrBits; ++bit) {
      // Bits of +1 stay as they are and the others are negated, so the samples of all 22 bits add
      // up in one spectral line.
      if (pattern[bit] == 1) continue;
      for (int k = 0; k < kQkHowSamplesPerBit; ++k) {
        TQkComplexS16& v = w->rotated[bit * kQkHowSamplesPerBit + k];
        v.I = Saturate16(-static_cast<s32>(v.I));
        v.Q = Saturate16(-static_cast<s32>(v.Q));
      }
    }
    std::memset(w->rotated + kQkHowCorrSamples, 0,
                sizeof(TQkComplexS16) * (kTestPoints - kQkHowCorrSamples));
    FFT(w->rotated, w->spectrum, 8);
    s64 best = -1;
    int bin = 0;
    for (int k = 0; k < kTestPoints; ++k) {
      const s64 re = w->spectrum[k].I >> 3, im = w->spectrum[k].Q >> 3;
      const s64 p = re * re + im * im;
      if (p > best) {
        best = p;
        bin = k;
      }
    }
    d = best;
    double hz = Interpolate16Bit(bin, kTestPoints, w->spectrum) * kTestBinHz;
    // Bins run from 0 to 500 Hz, and the upper part stands for negative frequencies: bin 250 is
    // 488.28 Hz and becomes -11.72 Hz.
    if (hz > 128.0) hz -= 500.0;
    f -= hz;
  }
  // Noise reference: each bit's 10 wiped samples alone, powers summed over the bits.
  s64 sums[kBitPoints] = {};
  for (int bit = 0; bit < kQkHowCorrBits; ++bit) {
    TQkComplexS16 in[kBitPoints] = {};
    TQkComplexS16 out[kBitPoints];
    std::memcpy(in, w->rotated + bit * kQkHowSamplesPerBit, sizeof(TQkComplexS16) * kQkHowSamplesPerBit);
    FFT(in, out, 4);
    for (int k = 0; k < kBitPoints; ++k) {
      const s64 re = out[k].I >> 3, im = out[k].Q >> 3;
      sums[k] += re * re + im * im;
    }
  }
  s64 e = 0;
  s32 at = 0;
  MaxFind(sums, kBitPoints, &e, &at);
  // The figure is the power of the whole pattern over the per-bit power, in dB. Equal d and e give
  // 66.23 - 42.14 = 24.08. A zero power gives 0, which no threshold lets through.
  const double g = (d != 0 && e != 0)
                       ? (10.0 * std::log10(static_cast<double>(d) + 1.0) + kCoherentDb) -
                             (10.0 * std::log10(static_cast<double>(e) + 1.0) + kPerBitDb)
                       : 0.0;
  if (level < kLevelSteps[0]) return 1;  // too weak a level for the test to mean anything
  int step = -1;
  for (int j = 5; j >= 0; --j)
    if (level > kLevelSteps[j]) {
      step = j;
      break;
    }
  if (step < 0 || !(g > kFigureThresholds[step])) return 0;
  *margin = static_cast<f32>(g - kFigureThresholds[step]);
  // An accepted figure is above 10, so the truncated value cannot become 0, the mark of a rejected
  // peak.
  return static_cast<int>(g);
}

// Each channel gets a coarse search over all blocks, hypotheses and lags, then one block is
// correlated again around the best position and tested. Among the channels that pass, the one with
// the strongest peak sets the outputs.
int HOW_Correlation(void* work, u32 workSize, const s8* strip, s32 channel, s32 channelCount,
                    s32 channelStride, s32 samples, s32 msPerSample, const s8* pattern,
                    s32 binOffset, f32 rangeM, f32 level, f32* metric, f32* timeMs,
                    f32* freqIndex, f32* margin, s8* channelOffset) {
  if (work == nullptr || workSize < sizeof(TQkHowCorrelationWork) || strip == nullptr ||
      pattern == nullptr || metric == nullptr || timeMs == nullptr || freqIndex == nullptr ||
      margin == nullptr || channelOffset == nullptr || channelCount < 1 || channelStride < 1) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, __func__, "a16a,%u,%i,%i", workSize,
                          channelCount, channelStride);
    return -1;
  }
  if (samples < kN) return kSpHowBadSamples;
  if (msPerSample != 2) return kSpHowBadMsPerSample;
  *metric = 0;
  *timeMs = 0;
  *freqIndex = 0;
  *channelOffset = 0;
  auto* w = static_cast<TQkHowCorrelationWork*>(work);

  // Pattern: 10 samples of +-2^14 per bit, then zeros; its spectrum conjugated.
  std::memset(w->blockSamples, 0, sizeof w->blockSamples);
  for (int i = 0; i < kQkHowCorrSamples; ++i)
    w->blockSamples[i].I = static_cast<s16>(pattern[i / kQkHowSamplesPerBit] * 16384);
  FFT(w->blockSamples, w->patternSpectrum, kLog2N);
  // With the conjugate, the inverse transform of the product is a correlation, and its lag is the
  // pattern's start in the block.
  for (TQkComplexS16& p : w->patternSpectrum) p.Q = Saturate16(-static_cast<s32>(p.Q));

  // Only whole blocks are searched: 2048 samples give blocks 0..2, while 1500 give block 0 alone
  // and leave the samples from 1024 on unread.
  const int lastBlock = (samples - kN) >> 9;
  // Keeps the neighbours inside the same group of channelCount channels: channel 16 of groups of 8
  // has centre 0, so channel 15 is skipped.
  const s32 centre = MatS16Mod(static_cast<s16>(channel), static_cast<s16>(channelCount));
  double bestAccepted = 0;
  for (int j = -1; j <= 1; ++j) {
    const s32 ch = channel + j;
    if (centre + j < 0 || centre + j >= channelCount || ch < 0 || ch >= channelStride) continue;
    for (int k = 0; k < kQkHowHypotheses; ++k) {
      w->maxPower[k] = 0;
      w->maxPosition[k] = 0;
    }
    for (int n = 0; n <= lastBlock; ++n) {
      LoadBlock(strip, channelStride, ch, kHop * n, w->blockSamples);
      FFT(w->blockSamples, w->blockSpectrum, kLog2N);
      for (int k = 0; k < kQkHowHypotheses; ++k) {
        // Hypotheses are two bins apart, about 0.98 Hz, from 32 bins below 2 * binOffset to 30
        // above. The double remainder makes negatives valid: binOffset 0 and k 0 give -32, which
        // becomes 992.
        const s32 shift = (((2 * binOffset - 32 + 2 * k) % kN) + kN) % kN;
        FastCorrSH(w->blockSpectrum, w->patternSpectrum, w->correlation, shift, w->product);
        for (int lag = 0; lag < kN; ++lag) {
          const s64 p = Power(w->correlation, lag);
          if (p > w->maxPower[k]) {
            w->maxPower[k] = p;
            // The position counts steps from the strip's start and is kept in 16 bits, enough for
            // strips of up to 32768 steps.
            w->maxPosition[k] = static_cast<s16>(kHop * n + lag);
          }
        }
      }
    }
    s64 top = 0;
    s32 k = 0;
    MaxFind(w->maxPower, kQkHowHypotheses, &top, &k);
    const s32 b = w->maxPosition[k];
    // The refinement block holds the whole pattern from offset o.
    s32 block = 0, o = b;
    if (b >= kLastStart) {
      // Takes a later block in which the pattern does not run over the end: b = 900 gives block 1
      // and o = 388, so the pattern covers 388..607.
      block = ((b - kLastStart) >> 9) + 1;
      if (block > lastBlock) block = lastBlock;
      o = b - kHop * block;
    }
    LoadBlock(strip, channelStride, ch, kHop * block, w->blockSamples);
    for (int i = 0; i < kN; ++i) {
      // Two bits less leave room for the test's rotation: parts of at most 2^13 times a phasor
      // below 2^15 stay within 32 bits.
      w->refined[2 * i] = w->blockSamples[i].I >> 2;
      w->refined[2 * i + 1] = w->blockSamples[i].Q >> 2;
    }
    FFT(w->blockSamples, w->blockSpectrum, kLog2N);
    const s32 shift = (((2 * binOffset - 32 + 2 * k) % kN) + kN) % kN;
    // w->correlation still holds the last block and hypothesis searched, so the winning pair is
    // computed again to get the powers beside the peak.
    FastCorrSH(w->blockSpectrum, w->patternSpectrum, w->correlation, shift, w->product);
    const double pm = static_cast<double>(Power(w->correlation, (o - 1 + kN) % kN));
    const double p0 = static_cast<double>(Power(w->correlation, ((o % kN) + kN) % kN));
    const double pp = static_cast<double>(Power(w->correlation, (o + 1) % kN));
    // When no later block exists, o may still be 804 or more; the pattern would then wrap round
    // the block and the test would read past the refined samples.
    if (o < 0 || o >= kLastStart) continue;
    const f32 freq = static_cast<f32>(-binOffset - (2.0 * k - 64.0) / 4.0);
    f32 testMargin = 0;
    const int valid = TestPeakValidity(w->refined + 2 * o, pattern, freq, w, level, &testMargin);
    // The strict comparison keeps the earlier channel on equal powers and never accepts a zero
    // power.
    if (valid == 0 || !(p0 > bestAccepted)) continue;
    bestAccepted = p0;
    *metric = static_cast<f32>(p0);
    // A parabola through the three powers at 0, 1 and 2, its top taken relative to the middle.
    // Powers 80, 100 and 90 give a = -15, bq = 35 and t = 0.167 samples, about 0.33 ms.
    const double a = (pm + pp - 2.0 * p0) / 2.0;
    const double bq = -1.5 * pm + 2.0 * p0 - 0.5 * pp;
    double t = a != 0.0 ? -bq / (2.0 * a) - 1.0 : 0.0;
    // Equal steps have no top, and one more than half a sample away means o is not the local peak;
    // both use the whole sample.
    if (a == 0.0 || std::fabs(t) > 0.5) t = 0.0;
    *timeMs = static_cast<f32>((2.0 * (b + t) / 1000.0 - rangeM / kQkSpeedOfLight) * 1000.0);
    *freqIndex = static_cast<f32>((2.0 * k - 32.0) * 1024.0 / 2048.0);
    *margin = testMargin;
    *channelOffset = static_cast<s8>(j);
  }
  // The caller reads its level back; the peak power only chose between the channels.
  *metric = level;
  // Without an accepted peak, time, frequency index and channel offset stay at the zeros set at
  // the start, while *metric already holds the level.
  if (bestAccepted > 0) return 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a16b,%i,%i", channel, samples);
  return kSpHowNoPeak;
}
