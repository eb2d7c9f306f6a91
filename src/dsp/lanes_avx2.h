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
#endif
