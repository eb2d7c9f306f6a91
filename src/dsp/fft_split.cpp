// Split-part radix-4 Stockham inverse transform of 1024 points and the fused correlations.
//
// Stage t (t = 0..4) of the transform has span n = 1024 / 4^t, stride s = 4^t and quarter
// m = n / 4 (s m = 256): for p < m and q < s it reads x[q + s (p + j m)], j = 0..3, forms the
// 4-point inverse DFT and writes output k, times w^(k p) with w = exp(+j 2 pi / n), to
// y[q + s (4 p + k)]. The stages alternate between two arrays and end in natural order.
#include "dsp/fft_split.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "common/result_codes.h"
#include "dsp/fft.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/lanes_avx2.h"
#endif

namespace {

constexpr int kN = 1024;
constexpr int kQuarter = kN / 4;

#if defined(__x86_64__)
bool CpuHasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  return has;
}

// The roots exp(+j 2 pi i / 1024), and for the first two stages the twiddles w^(k p) laid out
// as their vectors read them (stage 0: one per p; stage 1: each p's four times). Built once on
// first use and only read afterwards.
struct TSplitTwiddles {
  alignas(32) float rootRe[kN], rootIm[kN];
  alignas(32) float s0Re[3][kQuarter], s0Im[3][kQuarter];
  alignas(32) float s1Re[3][kQuarter], s1Im[3][kQuarter];
};
const TSplitTwiddles& Twiddles() {
  static const TSplitTwiddles table = [] {
    TSplitTwiddles t{};
    constexpr double kPi = 3.14159265358979323846264338327950288;
    for (int i = 0; i < kN; ++i) {
      t.rootRe[i] = static_cast<float>(std::cos(2.0 * kPi * i / kN));
      t.rootIm[i] = static_cast<float>(std::sin(2.0 * kPi * i / kN));
    }
    for (int k = 1; k <= 3; ++k)
      for (int p = 0; p < kQuarter; ++p) {
        t.s0Re[k - 1][p] = t.rootRe[k * p];
        t.s0Im[k - 1][p] = t.rootIm[k * p];
        const int at = (k * (p / 4) * 4) % kN;  // stage 1: w = exp(j 2 pi / 256), lane p of p / 4
        t.s1Re[k - 1][p] = t.rootRe[at];
        t.s1Im[k - 1][p] = t.rootIm[at];
      }
    return t;
  }();
  return table;
}

struct V {
  __m256 re, im;
};

__attribute__((target("avx2,fma"))) inline V Load(const float* re, const float* im, int at) {
  return {_mm256_load_ps(re + at), _mm256_load_ps(im + at)};
}
__attribute__((target("avx2,fma"))) inline V Mul(V x, __m256 wr, __m256 wi) {
  return {_mm256_fmsub_ps(x.re, wr, _mm256_mul_ps(x.im, wi)), _mm256_fmadd_ps(x.re, wi, _mm256_mul_ps(x.im, wr))};
}

// The 4-point inverse DFT of a, b, c, d: y0 = a + b + c + d, y1 = (a - c) + j (b - d),
// y2 = (a + c) - (b + d), y3 = (a - c) - j (b - d).
__attribute__((target("avx2,fma"))) inline void Butterfly(V a, V b, V c, V d, V y[4]) {
  const V apc{_mm256_add_ps(a.re, c.re), _mm256_add_ps(a.im, c.im)};
  const V amc{_mm256_sub_ps(a.re, c.re), _mm256_sub_ps(a.im, c.im)};
  const V bpd{_mm256_add_ps(b.re, d.re), _mm256_add_ps(b.im, d.im)};
  const V bmd{_mm256_sub_ps(b.re, d.re), _mm256_sub_ps(b.im, d.im)};
  y[0] = {_mm256_add_ps(apc.re, bpd.re), _mm256_add_ps(apc.im, bpd.im)};
  y[1] = {_mm256_sub_ps(amc.re, bmd.im), _mm256_add_ps(amc.im, bmd.re)};
  y[2] = {_mm256_sub_ps(apc.re, bpd.re), _mm256_sub_ps(apc.im, bpd.im)};
  y[3] = {_mm256_add_ps(amc.re, bmd.im), _mm256_sub_ps(amc.im, bmd.re)};
}

// Four vectors whose lane i belongs to p0 + i, written as y[4 (p0 + i) + k]: a 4 x 8 transpose.
__attribute__((target("avx2,fma"))) inline void StoreTransposed(__m256 y0, __m256 y1, __m256 y2, __m256 y3,
                                                                 float* out) {
  const __m256 t0 = _mm256_unpacklo_ps(y0, y1), t1 = _mm256_unpacklo_ps(y2, y3);
  const __m256 t2 = _mm256_unpackhi_ps(y0, y1), t3 = _mm256_unpackhi_ps(y2, y3);
  const __m256 u0 = _mm256_shuffle_ps(t0, t1, 0x44), u1 = _mm256_shuffle_ps(t0, t1, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t2, t3, 0x44), u3 = _mm256_shuffle_ps(t2, t3, 0xEE);
  _mm256_store_ps(out, _mm256_permute2f128_ps(u0, u1, 0x20));
  _mm256_store_ps(out + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
  _mm256_store_ps(out + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
  _mm256_store_ps(out + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

// Narrowed: the outputs only go on to Narrow16, so the multiplications by the unit twiddle
// (p = 0 in stages 2 to 4, the whole of stage 4) are left out. x 1 - y 0 and x 0 + y 1 are x and
// y but for the sign of a zero result, and a zero's sign changes only the sign of a zero at any
// later sum or product; Narrow16 turns both zeros into 0, so the narrowed outputs are the full
// transform's bit for bit.
template <bool Narrowed = false>
__attribute__((target("avx2,fma"))) void Transform(float* xr, float* xi, float* yr, float* yi) {
  const TSplitTwiddles& w = Twiddles();
  V y[4];
  // Stage 0 (s = 1, m = 256): eight values of p per vector.
  for (int p = 0; p < kQuarter; p += 8) {
    Butterfly(Load(xr, xi, p), Load(xr, xi, p + kQuarter), Load(xr, xi, p + 2 * kQuarter),
              Load(xr, xi, p + 3 * kQuarter), y);
    for (int k = 1; k <= 3; ++k) y[k] = Mul(y[k], _mm256_load_ps(w.s0Re[k - 1] + p), _mm256_load_ps(w.s0Im[k - 1] + p));
    StoreTransposed(y[0].re, y[1].re, y[2].re, y[3].re, yr + 4 * p);
    StoreTransposed(y[0].im, y[1].im, y[2].im, y[3].im, yi + 4 * p);
  }
  // Stage 1 (s = 4, m = 64): two values of p (four q each) per vector; each half goes to its p.
  for (int p = 0; p < 64; p += 2) {
    const int at = 4 * p;
    Butterfly(Load(yr, yi, at), Load(yr, yi, at + kQuarter), Load(yr, yi, at + 2 * kQuarter),
              Load(yr, yi, at + 3 * kQuarter), y);
    for (int k = 1; k <= 3; ++k)
      y[k] = Mul(y[k], _mm256_load_ps(w.s1Re[k - 1] + at), _mm256_load_ps(w.s1Im[k - 1] + at));
    for (int k = 0; k < 4; ++k) {
      float* lr = xr + 16 * p + 4 * k;
      float* li = xi + 16 * p + 4 * k;
      _mm_store_ps(lr, _mm256_castps256_ps128(y[k].re));
      _mm_store_ps(lr + 16, _mm256_extractf128_ps(y[k].re, 1));
      _mm_store_ps(li, _mm256_castps256_ps128(y[k].im));
      _mm_store_ps(li + 16, _mm256_extractf128_ps(y[k].im, 1));
    }
  }
  // Stages 2..4 (s = 16, 64, 256): eight values of q per vector, one twiddle per p.
  float* inR = xr;
  float* inI = xi;
  float* outR = yr;
  float* outI = yi;
  for (int s = 16; s <= 256; s *= 4) {
    const int m = kQuarter / s;
    for (int p = 0; p < m; ++p) {
      __m256 wr[3], wi[3];
      for (int k = 1; k <= 3; ++k) {
        wr[k - 1] = _mm256_set1_ps(w.rootRe[k * p * s]);
        wi[k - 1] = _mm256_set1_ps(w.rootIm[k * p * s]);
      }
      for (int q = 0; q < s; q += 8) {
        const int at = q + s * p;
        Butterfly(Load(inR, inI, at), Load(inR, inI, at + kQuarter), Load(inR, inI, at + 2 * kQuarter),
                  Load(inR, inI, at + 3 * kQuarter), y);
        if (!Narrowed || p != 0)
          for (int k = 1; k <= 3; ++k) y[k] = Mul(y[k], wr[k - 1], wi[k - 1]);
        for (int k = 0; k < 4; ++k) {
          _mm256_store_ps(outR + q + s * (4 * p + k), y[k].re);
          _mm256_store_ps(outI + q + s * (4 * p + k), y[k].im);
        }
      }
    }
    std::swap(inR, outR);
    std::swap(inI, outI);
  }
  // Five stages: x -> y -> x -> y -> x -> y; the result is in y.
}

// The same transform 16 lanes at a time where the processor has AVX-512: every output is formed
// by the same operations in the same order as in Transform, so the two agree bit for bit.
bool CpuHasAvx512() {
  static const bool has = CpuHasAvx2Fma() && __builtin_cpu_supports("avx512f") != 0;
  return has;
}
std::atomic<bool> gSplit512Selected{true};
std::atomic<bool> gSplitNarrowedSelected{true};

struct V16 {
  __m512 re, im;
};
__attribute__((target("avx512f,avx2,fma"))) inline V16 Load16(const float* re, const float* im, int at) {
  return {_mm512_loadu_ps(re + at), _mm512_loadu_ps(im + at)};
}
__attribute__((target("avx512f,avx2,fma"))) inline V16 Mul16(V16 x, __m512 wr, __m512 wi) {
  return {_mm512_fmsub_ps(x.re, wr, _mm512_mul_ps(x.im, wi)), _mm512_fmadd_ps(x.re, wi, _mm512_mul_ps(x.im, wr))};
}
__attribute__((target("avx512f,avx2,fma"))) inline void Butterfly16(V16 a, V16 b, V16 c, V16 d, V16 y[4]) {
  const V16 apc{_mm512_add_ps(a.re, c.re), _mm512_add_ps(a.im, c.im)};
  const V16 amc{_mm512_sub_ps(a.re, c.re), _mm512_sub_ps(a.im, c.im)};
  const V16 bpd{_mm512_add_ps(b.re, d.re), _mm512_add_ps(b.im, d.im)};
  const V16 bmd{_mm512_sub_ps(b.re, d.re), _mm512_sub_ps(b.im, d.im)};
  y[0] = {_mm512_add_ps(apc.re, bpd.re), _mm512_add_ps(apc.im, bpd.im)};
  y[1] = {_mm512_sub_ps(amc.re, bmd.im), _mm512_add_ps(amc.im, bmd.re)};
  y[2] = {_mm512_sub_ps(apc.re, bpd.re), _mm512_sub_ps(apc.im, bpd.im)};
  y[3] = {_mm512_add_ps(amc.re, bmd.im), _mm512_sub_ps(amc.im, bmd.re)};
}
__attribute__((target("avx512f,avx2,fma"))) inline __m256 Half(__m512 v, int h) {
  // Through memory rather than the cast intrinsics, which this compiler's headers build on an
  // undefined register that -Wuninitialized flags.
  __m256 half;
  __builtin_memcpy(&half, reinterpret_cast<const char*>(&v) + 32 * h, sizeof half);
  return half;
}

__attribute__((target("avx512f,avx2,fma"))) void Transform512(float* xr, float* xi, float* yr, float* yi) {
  const TSplitTwiddles& w = Twiddles();
  V16 y[4];
  // Stage 0: sixteen values of p per vector, each half stored as Transform stores its vector.
  for (int p = 0; p < kQuarter; p += 16) {
    Butterfly16(Load16(xr, xi, p), Load16(xr, xi, p + kQuarter), Load16(xr, xi, p + 2 * kQuarter),
                Load16(xr, xi, p + 3 * kQuarter), y);
    for (int k = 1; k <= 3; ++k)
      y[k] = Mul16(y[k], _mm512_loadu_ps(w.s0Re[k - 1] + p), _mm512_loadu_ps(w.s0Im[k - 1] + p));
    for (int h = 0; h < 2; ++h) {
      StoreTransposed(Half(y[0].re, h), Half(y[1].re, h), Half(y[2].re, h), Half(y[3].re, h), yr + 4 * (p + 8 * h));
      StoreTransposed(Half(y[0].im, h), Half(y[1].im, h), Half(y[2].im, h), Half(y[3].im, h), yi + 4 * (p + 8 * h));
    }
  }
  // Stage 1: four values of p (four q each) per vector; each quarter goes to its p.
  for (int p = 0; p < 64; p += 4) {
    const int at = 4 * p;
    Butterfly16(Load16(yr, yi, at), Load16(yr, yi, at + kQuarter), Load16(yr, yi, at + 2 * kQuarter),
                Load16(yr, yi, at + 3 * kQuarter), y);
    for (int k = 1; k <= 3; ++k)
      y[k] = Mul16(y[k], _mm512_loadu_ps(w.s1Re[k - 1] + at), _mm512_loadu_ps(w.s1Im[k - 1] + at));
    for (int k = 0; k < 4; ++k) {
      float* lr = xr + 16 * p + 4 * k;
      float* li = xi + 16 * p + 4 * k;
      // Quarter i of the vector to lr + 16 i (memory copies: see Half).
      for (int i = 0; i < 4; ++i) {
        __builtin_memcpy(lr + 16 * i, reinterpret_cast<const char*>(&y[k].re) + 16 * i, 16);
        __builtin_memcpy(li + 16 * i, reinterpret_cast<const char*>(&y[k].im) + 16 * i, 16);
      }
    }
  }
  // Stages 2..4: sixteen values of q per vector, one twiddle per p.
  float* inR = xr;
  float* inI = xi;
  float* outR = yr;
  float* outI = yi;
  for (int s = 16; s <= 256; s *= 4) {
    const int m = kQuarter / s;
    for (int p = 0; p < m; ++p) {
      __m512 wr[3], wi[3];
      for (int k = 1; k <= 3; ++k) {
        wr[k - 1] = _mm512_set1_ps(w.rootRe[k * p * s]);
        wi[k - 1] = _mm512_set1_ps(w.rootIm[k * p * s]);
      }
      for (int q = 0; q < s; q += 16) {
        const int at = q + s * p;
        Butterfly16(Load16(inR, inI, at), Load16(inR, inI, at + kQuarter), Load16(inR, inI, at + 2 * kQuarter),
                    Load16(inR, inI, at + 3 * kQuarter), y);
        for (int k = 1; k <= 3; ++k) y[k] = Mul16(y[k], wr[k - 1], wi[k - 1]);
        for (int k = 0; k < 4; ++k) {
          _mm512_storeu_ps(outR + q + s * (4 * p + k), y[k].re);
          _mm512_storeu_ps(outI + q + s * (4 * p + k), y[k].im);
        }
      }
    }
    std::swap(inR, outR);
    std::swap(inI, outI);
  }
}

// The transform on the widest lanes the processor has and the selection allows.
void TransformWidest(float* xr, float* xi, float* yr, float* yi) {
  if (CpuHasAvx512() && gSplit512Selected.load(std::memory_order_relaxed))
    Transform512(xr, xi, yr, yi);
  else
    Transform(xr, xi, yr, yi);
}

// Unpack and code multiply of one run, as FrontRunAvx2 in fft.cpp forms them, into split parts:
// output k of the run takes byte k and code sample k.
__attribute__((target("avx2,fma"))) void FrontSplit(const u8* __restrict bytes, const TQkComplexS16* __restrict code,
                                                     float* __restrict re, float* __restrict im, int count) {
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    __m256i r, i;
    QkFrontProductsAvx2(bytes + k, code + k, &r, &i);
    _mm256_storeu_ps(re + k, _mm256_cvtepi32_ps(r));
    _mm256_storeu_ps(im + k, _mm256_cvtepi32_ps(i));
  }
  for (; k < count; ++k) {
    const s32 ni = static_cast<s32>(static_cast<u32>(bytes[k]) << 28) >> 28;
    const s32 nq = static_cast<s32>(static_cast<u32>(bytes[k]) << 24) >> 28;
    const s32 r = ni * code[k].I - nq * code[k].Q, i = ni * code[k].Q + nq * code[k].I;
    re[k] = static_cast<float>(static_cast<s16>(static_cast<u32>(r) << 2));
    im[k] = static_cast<float>(static_cast<s16>(static_cast<u32>(i) << 2));
  }
}

// FrontSplit 16 samples a step where the processor has AVX-512 (with its 16-bit lanes): the
// lanes of QkFrontProductsAvx2 twice as wide, so the same products.
// (The 512-bit intrinsics of this compiler's headers start from an undefined register, which
// its uninitialised-value warnings flag in every caller; they are off for this function.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
bool CpuHasAvx512Bw() {
  static const bool has = CpuHasAvx512() && __builtin_cpu_supports("avx512bw") != 0;
  return has;
}
__attribute__((target("avx512f,avx512bw,avx2,fma"))) void FrontSplit512(const u8* __restrict bytes,
                                                                          const TQkComplexS16* __restrict code,
                                                                          float* __restrict re, float* __restrict im,
                                                                          int count) {
  const __m512i qOnly = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u)), low16 = _mm512_set1_epi32(0xFFFF);
  int k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m512i b = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k)));
    const __m512i ni = _mm512_and_si512(_mm512_srai_epi32(_mm512_slli_epi32(b, 28), 28), low16);
    const __m512i nq = _mm512_slli_epi32(_mm512_srai_epi32(_mm512_slli_epi32(b, 24), 28), 16);
    const __m512i x = _mm512_or_si512(ni, nq);
    const __m512i y = _mm512_loadu_si512(code + k);
    const __m512i sum = _mm512_madd_epi16(x, y), qq = _mm512_madd_epi16(_mm512_and_si512(x, qOnly), y);
    const __m512i r = _mm512_sub_epi32(sum, _mm512_add_epi32(qq, qq));
    const __m512i i = _mm512_madd_epi16(x, _mm512_shufflehi_epi16(_mm512_shufflelo_epi16(y, 0xB1), 0xB1));
    _mm512_storeu_ps(re + k, _mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(r, 18), 16)));
    _mm512_storeu_ps(im + k, _mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(i, 18), 16)));
  }
  FrontSplit(bytes + k, code + k, re + k, im + k, count - k);
}
#pragma GCC diagnostic pop

// The transform of the rotated column times the code: the result in (re, im).
__attribute__((target("avx2,fma"))) void Correlate(const u8* row, s16 m, const TQkComplexS16* code, float* re,
                                                    float* im) {
  alignas(64) float xr[kN], xi[kN];
  const int shift = ((m % kN) + kN) % kN;
  if (CpuHasAvx512Bw() && gSplit512Selected.load(std::memory_order_relaxed)) {
    FrontSplit512(row, code + shift, xr + shift, xi + shift, kN - shift);
    FrontSplit512(row + (kN - shift), code, xr, xi, shift);
    Transform512(xr, xi, re, im);
    return;
  }
  FrontSplit(row, code + shift, xr + shift, xi + shift, kN - shift);
  FrontSplit(row + (kN - shift), code, xr, xi, shift);
  if (gSplitNarrowedSelected.load(std::memory_order_relaxed))
    Transform<true>(xr, xi, re, im);
  else
    Transform(xr, xi, re, im);
}

// Parts j .. j + 15 times 1/1024, rounded half away from zero, saturated to 16 bits: the
// 64-bit quarters of each result in the sample order 0 2 1 3, as QkPartsAvx2 gives them.
__attribute__((target("avx2,fma"))) inline __m256i Narrow16(const float* parts, int j) {
  const __m256 s = _mm256_set1_ps(1.0f / kN), half = _mm256_set1_ps(0.5f), sign = _mm256_set1_ps(-0.0f);
  const auto round = [&](const float* p) __attribute__((target("avx2,fma"))) {
    const __m256 v = _mm256_mul_ps(_mm256_load_ps(p), s);
    return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_or_ps(_mm256_and_ps(v, sign), half)));
  };
  return _mm256_packs_epi32(round(parts + j), round(parts + j + 8));
}

template <bool Plain>
__attribute__((target("avx2,fma"))) void AddMagnitudes(const float* re, const float* im, s16* acc, int u,
                                                        int shift) {
  const int r = ((u % kN) + kN) % kN;
  const __m128i count = _mm_cvtsi32_si128(shift);
  for (int j = 0; j < kN; j += 16) {
    TQkPartsAvx2 p;
    p.re = Narrow16(re, j);
    p.im = Narrow16(im, j);
    const __m256i sRe = _mm256_srai_epi16(p.re, 15), sIm = _mm256_srai_epi16(p.im, 15);
    p.ai = _mm256_sub_epi16(_mm256_xor_si256(p.re, sRe), sRe);
    p.aq = _mm256_sub_epi16(_mm256_xor_si256(p.im, sIm), sIm);
    const __m256i add =
        _mm256_permute4x64_epi64(Plain ? QkMagnitudeSat8Avx2(p) : _mm256_sra_epi16(QkMagnitudeFlagAvx2(p), count), 0xD8);
    const int at = j + r;
    if (at + 16 <= kN || at >= kN) {
      __m256i* out = reinterpret_cast<__m256i*>(acc + (at & (kN - 1)));
      _mm256_storeu_si256(out, _mm256_adds_epi16(_mm256_loadu_si256(out), add));
      continue;
    }
    alignas(32) s16 values[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(values), add);
    for (int i = 0; i < 16; ++i) {
      s16& a = acc[(at + i) & (kN - 1)];
      const s32 sum = a + values[i];
      a = static_cast<s16>(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
    }
  }
}

__attribute__((target("avx2,fma"))) void Interleave(const float* re, const float* im, TQkComplexS16* corr) {
  for (int j = 0; j < kN; j += 16) {
    // Both parts hold samples 0-3 and 8-11 in the low half, 4-7 and 12-15 in the high one, so
    // the low and high 16-bit interleaves are samples 0-7 and 8-15 in order.
    const __m256i r = Narrow16(re, j), i = Narrow16(im, j);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(corr + j), _mm256_unpacklo_epi16(r, i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(corr + j + 8), _mm256_unpackhi_epi16(r, i));
  }
}
#endif

}  // namespace

namespace {
std::atomic<bool> gSplitSelected{true};
}  // namespace

int QkFftSplit512Select(int use) {
#if defined(__x86_64__)
  return gSplit512Selected.exchange(use != 0, std::memory_order_relaxed) ? 1 : 0;
#else
  (void)use;
  return 0;
#endif
}
int QkFftSplitNarrowedSelect(int use) {
#if defined(__x86_64__)
  return gSplitNarrowedSelected.exchange(use != 0, std::memory_order_relaxed) ? 1 : 0;
#else
  (void)use;
  return 0;
#endif
}
int QkFftSplit512Active() {
#if defined(__x86_64__)
  return CpuHasAvx512() && gSplit512Selected.load(std::memory_order_relaxed) ? 1 : 0;
#else
  return 0;
#endif
}

int QkFftSplitSelect(int use) { return gSplitSelected.exchange(use != 0, std::memory_order_relaxed) ? 1 : 0; }

int QkFftSplitActive() {
#if defined(__x86_64__)
  return CpuHasAvx2Fma() && gSplitSelected.load(std::memory_order_relaxed) && QkDspWideActive() &&
                 QkFftPlatformActive()
             ? 1
             : 0;
#else
  return 0;
#endif
}

int QkIfftSplit1024(float* re, float* im, float* outRe, float* outIm) {
#if defined(__x86_64__)
  if (!CpuHasAvx2Fma()) return EQkNotSupported;
  for (const float* p : {static_cast<const float*>(re), static_cast<const float*>(im), static_cast<const float*>(outRe),
                         static_cast<const float*>(outIm)})
    if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & 31u) != 0) return EQkInvalidArgument;
  TransformWidest(re, im, outRe, outIm);
  return EQkOk;
#else
  (void)re, (void)im, (void)outRe, (void)outIm;
  return EQkNotSupported;
#endif
}

int QkCorrelateSplit1024(const u8* row, s16 m, const TQkComplexS16* code, TQkComplexS16* corr) {
#if defined(__x86_64__)
  if (!QkFftSplitActive()) return EQkNotSupported;
  alignas(64) float re[kN], im[kN];
  Correlate(row, m, code, re, im);
  Interleave(re, im, corr);
  return EQkOk;
#else
  (void)row, (void)m, (void)code, (void)corr;
  return EQkNotSupported;
#endif
}

int QkCorrelateAddSplit1024(const u8* row, s16 m, const TQkComplexS16* code, s16* acc, int u, int shift) {
#if defined(__x86_64__)
  if (!QkFftSplitActive()) return EQkNotSupported;
  alignas(64) float re[kN], im[kN];
  Correlate(row, m, code, re, im);
  if (u == 0 && shift == 0)
    AddMagnitudes<true>(re, im, acc, 0, 0);
  else
    AddMagnitudes<false>(re, im, acc, u, shift);
  return EQkOk;
#else
  (void)row, (void)m, (void)code, (void)acc, (void)u, (void)shift;
  return EQkNotSupported;
#endif
}
