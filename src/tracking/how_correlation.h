// HOW correlation: finds where a known 22-bit piece of the navigation message (the predicted
// HOW bits) lies in a satellite strip of 2-ms correlator samples, without detecting bits: a
// frequency-domain correlation over 32 frequency hypotheses, a refinement of the best peak, and
// a peak test against a per-bit noise reference. The time comes out in milliseconds of
// transmission (travel time taken off, IS-GPS-200 speed of light).
// Records: TQkHowCorrelationWork.
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

inline constexpr int kQkHowFftPoints = 1024;
inline constexpr int kQkHowCorrBits = 22;
inline constexpr int kQkHowSamplesPerBit = 10;
inline constexpr int kQkHowCorrSamples = kQkHowCorrBits * kQkHowSamplesPerBit;  // 220
inline constexpr int kQkHowHypotheses = 32;
inline constexpr u32 kQkHowCorrelationMemSize = 43584;

inline constexpr int kSpHowBadSamples = -2452;
inline constexpr int kSpHowNoPeak = -2453;
inline constexpr int kSpHowBadMsPerSample = -2456;

// The caller's work area (43584 bytes reserved).
struct TQkHowCorrelationWork {
  TQkComplexS16 patternSpectrum[kQkHowFftPoints];  // conjugated
  TQkComplexS16 blockSamples[kQkHowFftPoints];
  TQkComplexS16 blockSpectrum[kQkHowFftPoints];
  TQkComplexS16 product[kQkHowFftPoints];  // FastCorrSH scratch
  TQkComplexS16 inverse[kQkHowFftPoints];
  s32 correlation[2 * kQkHowFftPoints];  // re, im
  s32 refined[2 * kQkHowFftPoints];      // time samples of the refinement block
  s64 maxPower[kQkHowHypotheses];
  s16 maxPosition[kQkHowHypotheses];
  // TestPeakValidity
  TQkComplexS16 rotated[256];
  TQkComplexS16 spectrum[256];
  s32 rotated32[2 * kQkHowCorrSamples];
};
static_assert(sizeof(TQkHowCorrelationWork) <= kQkHowCorrelationMemSize);

u32 HOW_CorrelationMemSize();

// Strip: `samples` time steps of channelStride interleaved channels, each channel value two
// signed bytes (the complex value (second x 256, first x 256)), one step per 2 ms. Channels
// channel - 1 .. channel + 1 are tried when (channel mod channelCount) + j lies inside
// 0 .. channelCount - 1 (and the channel inside the step). pattern: 22 bytes +1 / -1.
// binOffset: centre of the frequency search in units of two FFT bins. rangeM: the satellite's
// range, m. level: the caller's signal level for the peak test; it comes back in *metric.
// Outputs: *timeMs (pattern start, transmission time relative to the strip's first step),
// *freqIndex (hypothesis - 16), *margin (of the accepted peak), *channelOffset (-1, 0, +1).
// 0, -2452 (samples < 1024), -2456 (msPerSample not 2), -2453 (no valid peak), -1 (bad
// arguments).
int HOW_Correlation(void* work, u32 workSize, const s8* strip, s32 channel, s32 channelCount,
                    s32 channelStride, s32 samples, s32 msPerSample, const s8* pattern,
                    s32 binOffset, f32 rangeM, f32 level, f32* metric, f32* timeMs,
                    f32* freqIndex, f32* margin, s8* channelOffset);

// out[i] = X[(shift + i) mod 1024] x P[i] (X parts >> 2, 32-bit products), scaled into 16 bits
// by a right shift of s + 1 (s from the largest part), inverse FFT, shifted left by s + 4 into
// 32 bits (saturating). out: 1024 pairs re, im. scratch: 2 x 1024 complex values.
void FastCorrSH(const TQkComplexS16* blockSpectrum, const TQkComplexS16* patternSpectrumConj,
                s32* out, s32 shift, TQkComplexS16* scratch);

// Is the peak real? samples: 220 complex 32-bit values from the pattern start; freqHz: start
// of the frequency refinement. Non-zero when accepted (*margin = figure - threshold).
int TestPeakValidity(const s32* samples, const s8* pattern, f32 freqHz,
                     TQkHowCorrelationWork* scratch, f32 level, f32* margin);

// Small routines of the module.
s16 MatS16Mod(s16 a, s16 b);  // a mod b in 0 .. b - 1
void MaxFind(const s64* values, s32 n, s64* max, s32* index);  // first index of the largest
// Peak bin plus the parabolic offset of the fourth roots of the powers around it (circular
// over n bins), the offset held within +-0.5 and the result wrapped into 0 .. n.
f32 Interpolate16Bit(s32 peak, s32 n, const TQkComplexS16* spectrum);
// a[i] x b[i] in place (32-bit), then into 16 bits: a right shift (in *shift) when the largest
// part is 32768 or more, saturating. a, b: n pairs re, im; out: n complex values.
void CmplxMult_Q1532Bit2Q1516Bit(s32* a, const s32* b, s32 n, s32* shift, TQkComplexS16* out);
