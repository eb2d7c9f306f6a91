// Direct correlation of the raw snap's 16-ms rows with one satellite's code and carrier.
#include "acquisition/ncfix_row_heights.h"

#include <array>
#include <cmath>

#include "acquisition/ncfix_prepare.h"
#include "common/gps_constants.h"
#include "common/result_codes.h"
#include "dsp/codes.h"
#include "dsp/fft.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int kMsPerRow = 16;
constexpr int kSamplesPerMs = 1024;
constexpr double kSampleRate = 1.024e6;
constexpr double kPi = 3.14159265358979323846;

// The I and Q levels of the four (one bit) or two (two bits) samples of a raw byte, earlier
// sample first (in the low bits).
struct TByteLevels {
  s8 i[4];
  s8 q[4];
};
constexpr std::array<TByteLevels, 256> ByteTable(int bits) {
  std::array<TByteLevels, 256> table{};
  for (int v = 0; v < 256; ++v)
    for (int k = 0; k < (bits == 1 ? 4 : 2); ++k) {
      if (bits == 1) {
        table[v].i[k] = static_cast<s8>(((v >> (2 * k)) & 1) != 0 ? -3 : 3);
        table[v].q[k] = static_cast<s8>(((v >> (2 * k + 1)) & 1) != 0 ? -3 : 3);
      } else {
        const int nib = (v >> (4 * k)) & 15;
        table[v].i[k] = static_cast<s8>(3 - 2 * (nib & 3));
        table[v].q[k] = static_cast<s8>(3 - 2 * (nib >> 2));
      }
    }
  return table;
}
constexpr std::array<TByteLevels, 256> kOneBit = ByteTable(1);
constexpr std::array<TByteLevels, 256> kTwoBits = ByteTable(2);

// The levels of one millisecond's 1024 samples; words are little-endian 16-bit with the
// earlier samples in the high byte.
void UnpackMs(int bits, const u8* ms, float* i, float* q) {
  const auto& table = bits == 1 ? kOneBit : kTwoBits;
  const int perByte = bits == 1 ? 4 : 2;
  const int bytes = kSamplesPerMs / perByte;
  int s = 0;
  for (int b = 0; b < bytes; b += 2)
    for (const int at : {b + 1, b}) {
      const TByteLevels& l = table[ms[at]];
      for (int k = 0; k < perByte; ++k, ++s) {
        i[s] = l.i[k];
        q[s] = l.q[k];
      }
    }
}

// One millisecond's sum over its samples of code x samples turned by the carrier, from the
// code phase `phase` (advanced past the millisecond).
void MsSum(int bits, const u8* ms, const s16* chips, s64* phase, s64 step, s64 wrap, const float* wr, const float* wi,
           float* ar, float* ai) {
  float si[kSamplesPerMs], sq[kSamplesPerMs];
  UnpackMs(bits, ms, si, sq);
  float sumR = 0.0f, sumI = 0.0f;
  s64 p = *phase;
  for (int n = 0; n < kSamplesPerMs; ++n) {
    const float c = chips[p >> 32];
    p += step;
    if (p >= wrap) p -= wrap;
    const float xr = c * si[n], xi = c * sq[n];
    sumR += xr * wr[n] - xi * wi[n];
    sumI += xr * wi[n] + xi * wr[n];
  }
  *phase = p;
  *ar = sumR;
  *ai = sumI;
}

#if defined(__x86_64__)
// The sums of 8 consecutive milliseconds at once, one lane each: every lane steps its code
// phase and adds its samples in sample order with the roundings of MsSum, so each lane's sum is
// MsSum's bit for bit. start: the code phase at each millisecond's first sample; code: the
// chips as 32-bit words; 0 <= step < wrap.
// Sample s of each 32-bit load sits this many bits up (the earlier byte of a word is its high
// one; two-bit samples low nibble first, one-bit samples I then Q from bit 0).
constexpr int kTwoBitShift[8] = {8, 12, 0, 4, 24, 28, 16, 20};
constexpr int kOneBitShift[16] = {8, 10, 12, 14, 0, 2, 4, 6, 24, 26, 28, 30, 16, 18, 20, 22};
__attribute__((target("avx2"))) void MsSums8Avx2(int bits, const u8* first, u32 msBytes, const s32* code,
                                                 const s64* start, s64 step, s64 wrap, const float* wr,
                                                 const float* wi, float* ar, float* ai) {
  __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start));
  __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start + 4));
  const __m256i vstep = _mm256_set1_epi64x(step), vwrap = _mm256_set1_epi64x(wrap);
  const __m256i last = _mm256_set1_epi64x(wrap - 1);
  const __m256i rows = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(msBytes)));
  const __m256i three = _mm256_set1_epi32(3), one = _mm256_set1_epi32(1), mask2 = _mm256_set1_epi32(3);
  const int perLoad = bits == 1 ? 16 : 8;
  __m256 sr = _mm256_setzero_ps(), si = _mm256_setzero_ps();
  for (int n0 = 0; n0 < kSamplesPerMs; n0 += perLoad) {
    const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(first + n0 / perLoad * 4), rows, 1);
    for (int s = 0; s < perLoad; ++s) {
      const int n = n0 + s;
      const __m128i c0 = _mm256_i64gather_epi32(code, _mm256_srli_epi64(p0, 32), 4);
      const __m128i c1 = _mm256_i64gather_epi32(code, _mm256_srli_epi64(p1, 32), 4);
      const __m256i c = _mm256_set_m128i(c1, c0);
      p0 = _mm256_add_epi64(p0, vstep);
      p1 = _mm256_add_epi64(p1, vstep);
      p0 = _mm256_sub_epi64(p0, _mm256_and_si256(_mm256_cmpgt_epi64(p0, last), vwrap));
      p1 = _mm256_sub_epi64(p1, _mm256_and_si256(_mm256_cmpgt_epi64(p1, last), vwrap));
      __m256i li, lq;
      if (bits == 1) {
        // Bit set: -3, clear: +3.
        const __m128i at = _mm_cvtsi32_si128(kOneBitShift[s]);
        const __m128i atQ = _mm_cvtsi32_si128(kOneBitShift[s] + 1);
        const __m256i bi = _mm256_and_si256(_mm256_srl_epi32(v, at), one);
        const __m256i bq = _mm256_and_si256(_mm256_srl_epi32(v, atQ), one);
        li = _mm256_sub_epi32(three, _mm256_mullo_epi32(bi, _mm256_set1_epi32(6)));
        lq = _mm256_sub_epi32(three, _mm256_mullo_epi32(bq, _mm256_set1_epi32(6)));
      } else {
        // A nibble: I in its low two bits, Q in its high two, level 3 - 2 x value.
        const __m256i nib = _mm256_srl_epi32(v, _mm_cvtsi32_si128(kTwoBitShift[s]));
        li = _mm256_sub_epi32(three, _mm256_slli_epi32(_mm256_and_si256(nib, mask2), 1));
        lq = _mm256_sub_epi32(three, _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(nib, 2), mask2), 1));
      }
      const __m256 xr = _mm256_cvtepi32_ps(_mm256_sign_epi32(li, c));
      const __m256 xi = _mm256_cvtepi32_ps(_mm256_sign_epi32(lq, c));
      const __m256 cr = _mm256_set1_ps(wr[n]), ci = _mm256_set1_ps(wi[n]);
      sr = _mm256_add_ps(sr, _mm256_sub_ps(_mm256_mul_ps(xr, cr), _mm256_mul_ps(xi, ci)));
      si = _mm256_add_ps(si, _mm256_add_ps(_mm256_mul_ps(xr, ci), _mm256_mul_ps(xi, cr)));
    }
  }
  _mm256_storeu_ps(ar, sr);
  _mm256_storeu_ps(ai, si);
}
#endif

}  // namespace

int NcfixRowHeights(int bits, const u8* raw, int rows, int svid, double codeSamples, double frequencyHz,
                    float* heights) {
  if (raw == nullptr || heights == nullptr || (bits != 1 && bits != 2) || rows < 1 || rows > kNcfixHeightRows ||
      svid < 1 || svid > 32 || !std::isfinite(codeSamples) || !std::isfinite(frequencyHz))
    return EQkInvalidArgument;
  s16 chips[kQkCaCodeLength];
  Generate_Cacode1023(svid, chips);
  s32 window[kMsPerRow];
  Window(window);
  // The carrier within a millisecond (the same at every millisecond, whose start phase is
  // applied to its sum) and the code's phase in chips, 2^-32 chip units, advancing by the
  // code rate the frequency gives against the samples.
  float wr[kSamplesPerMs], wi[kSamplesPerMs];
  const double perSample = -2.0 * kPi * frequencyHz / kSampleRate;
  for (int n = 0; n < kSamplesPerMs; ++n) {
    wr[n] = static_cast<float>(std::cos(perSample * n));
    wi[n] = static_cast<float>(std::sin(perSample * n));
  }
  const double chipsPerSample = (1.0 + frequencyHz / static_cast<double>(kNcfixCarrierHz)) * kQkCaCodeLength / kSamplesPerMs;
  constexpr double kUnit = 4294967296.0;
  const s64 wrap = static_cast<s64>(kQkCaCodeLength) << 32;
  // The step within one period (a step of a period or more, from a frequency far outside any
  // Doppler, would carry the phase past the period's end).
  s64 step = static_cast<s64>(std::llround(chipsPerSample * kUnit)) % wrap;
  if (step < 0) step += wrap;
  // Chip phase of sample 0: the code's chip 0 sits codeSamples samples in.
  double start = std::fmod(-codeSamples * kQkCaCodeLength / kSamplesPerMs, static_cast<double>(kQkCaCodeLength));
  if (start < 0.0) start += kQkCaCodeLength;
  s64 phase = static_cast<s64>(start * kUnit);
  if (phase >= wrap) phase -= wrap;  // a start a rounding below 0 lands on the period itself
  const u32 msBytes = bits == 1 ? 256u : 512u;
#if defined(__x86_64__)
  const bool wide = QkDspWideActive() != 0;
#else
  const bool wide = false;
#endif
  s32 code[kQkCaCodeLength];
  for (int k = 0; k < kQkCaCodeLength; ++k) code[k] = chips[k];
  for (int r = 0; r < rows; ++r) {
    float sumR[kMsPerRow], sumI[kMsPerRow];
    const u8* row = raw + static_cast<size_t>(msBytes) * static_cast<u32>(kMsPerRow * r);
    if (wide) {
#if defined(__x86_64__)
      // Each millisecond's start phase: 1024 steps on from the one before, within the period.
      s64 start[kMsPerRow];
      for (int m = 0; m < kMsPerRow; ++m) {
        start[m] = phase;
        phase = (phase + step * kSamplesPerMs) % wrap;
      }
      for (int h = 0; h < kMsPerRow; h += 8)
        MsSums8Avx2(bits, row + static_cast<size_t>(msBytes) * h, msBytes, code, start + h, step, wrap, wr, wi,
                    sumR + h, sumI + h);
#endif
    } else {
      for (int m = 0; m < kMsPerRow; ++m)
        MsSum(bits, row + static_cast<size_t>(msBytes) * m, chips, &phase, step, wrap, wr, wi, sumR + m, sumI + m);
    }
    double yr = 0.0, yi = 0.0;
    for (int m = 0; m < kMsPerRow; ++m) {
      const int ms = kMsPerRow * r + m;
      const float ar = sumR[m], ai = sumI[m];
      // The millisecond's start phase, then the row's tent window.
      const double turn = perSample * kSamplesPerMs * ms;
      const double cr = std::cos(turn), ci = std::sin(turn), w = window[m];
      yr += w * (ar * cr - ai * ci);
      yi += w * (ar * ci + ai * cr);
    }
    heights[r] = static_cast<float>(std::sqrt(yr * yr + yi * yi));
  }
  return EQkOk;
}
