// Lane helpers of the AVX2 kernels (x86-64 only; the callers choose them at run time).
#pragma once
#if defined(__x86_64__)
#include <immintrin.h>

#include "common/types.h"

// Parts of 16 interleaved complex 16-bit samples as 16-bit lanes: re and im, and their
// magnitudes ai, aq (|-32768| stays -32768). The packs work per 128-bit half, so every result
// holds its 64-bit quarters in the sample order 0 2 1 3 (_mm256_permute4x64_epi64(v, 0xD8)
// puts a result back in order).
struct TQkPartsAvx2 {
  __m256i re, im, ai, aq;
};
__attribute__((target("avx2"))) inline TQkPartsAvx2 QkPartsAvx2(const s16* parts) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(parts));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(parts + 16));
  TQkPartsAvx2 p;
  p.re = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                            _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
  p.im = _mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16));
  const __m256i sRe = _mm256_srai_epi16(p.re, 15), sIm = _mm256_srai_epi16(p.im, 15);
  p.ai = _mm256_sub_epi16(_mm256_xor_si256(p.re, sRe), sRe);
  p.aq = _mm256_sub_epi16(_mm256_xor_si256(p.im, sIm), sIm);
  return p;
}

// sat16(sat16(8 max) + 3 min) >> 3 of the magnitudes: doubling three times saturates as 8 x
// does, and adding min three times moves one way only, so it saturates as 3 min does.
__attribute__((target("avx2"))) inline __m256i QkMagnitudeSat8Avx2(const TQkPartsAvx2& p) {
  const __m256i mx = _mm256_max_epi16(p.ai, p.aq), mn = _mm256_min_epi16(p.ai, p.aq);
  __m256i m = _mm256_adds_epi16(mx, mx);
  m = _mm256_adds_epi16(m, m);
  m = _mm256_adds_epi16(m, m);
  m = _mm256_adds_epi16(_mm256_adds_epi16(_mm256_adds_epi16(m, mn), mn), mn);
  return _mm256_srai_epi16(m, 3);
}

// max + (3 min >> 3), or 32000 where a part is -32768 or the value reaches 32768: 3 min / 8 is
// the high half of min x 3 x 2^13, and a value of 32768 or more shows as a negative lane.
__attribute__((target("avx2"))) inline __m256i QkMagnitudeFlagAvx2(const TQkPartsAvx2& p) {
  const __m256i minPart = _mm256_set1_epi16(-32768), threeEighths = _mm256_set1_epi16(3 << 13);
  const __m256i mx = _mm256_max_epi16(p.ai, p.aq), mn = _mm256_min_epi16(p.ai, p.aq);
  const __m256i m = _mm256_add_epi16(mx, _mm256_mulhi_epu16(mn, threeEighths));
  const __m256i flag = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi16(p.re, minPart), _mm256_cmpeq_epi16(p.im, minPart)), _mm256_srai_epi16(m, 15));
  return _mm256_or_si256(_mm256_and_si256(flag, _mm256_set1_epi16(32000)), _mm256_andnot_si256(flag, m));
}
// The unpack and code multiply of eight packed bytes (low nibble I, high nibble Q) with eight
// code samples: 4 (n y) kept to its low 16 bits, sign-extended, real and imaginary parts as
// 32-bit lanes. A nibble n is n x 2048 once unpacked, so the 16-bit multiply's (x y) >> 9 is
// 4 (n y) exactly (|n y| < 2^20: no 32-bit wrap, no saturation).
__attribute__((target("avx2"))) inline void QkFrontProductsAvx2(const u8* bytes, const void* code, __m256i* re,
                                                                 __m256i* im) {
  const __m256i qOnly = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u)), low16 = _mm256_set1_epi32(0xFFFF);
  // (n_I, n_Q) as the 16-bit halves of every 32-bit lane.
  const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
  const __m256i ni = _mm256_and_si256(_mm256_srai_epi32(_mm256_slli_epi32(b, 28), 28), low16);
  const __m256i nq = _mm256_slli_epi32(_mm256_srai_epi32(_mm256_slli_epi32(b, 24), 28), 16);
  const __m256i x = _mm256_or_si256(ni, nq);
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code));
  const __m256i sum = _mm256_madd_epi16(x, y), qq = _mm256_madd_epi16(_mm256_and_si256(x, qOnly), y);
  const __m256i r = _mm256_sub_epi32(sum, _mm256_add_epi32(qq, qq));
  const __m256i ySwapped = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(y, 0xB1), 0xB1);
  const __m256i i = _mm256_madd_epi16(x, ySwapped);
  *re = _mm256_srai_epi32(_mm256_slli_epi32(r, 18), 16);
  *im = _mm256_srai_epi32(_mm256_slli_epi32(i, 18), 16);
}
#endif
