// Fixed-point radix-4 FFT/IFFT and the 1024-point inverse transform of the acquisition.
//
// The first pass reads the input in bit-reversed order and forms 4-point (even log2 N) or
// 8-point (odd log2 N) DFTs divided by the radix; every later stage of quarter span m combines
// four blocks with Q14 twiddles whose rows hold the angles of p = 2k, k and 3k, which together
// with the bit-reversed reads leaves the output in natural order. All sums are 32-bit with
// wrap-around, every division an arithmetic shift, every result the low 16 bits.
#include "dsp/fft.h"
#include "dsp/fft_split.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/packing.h"
#include "dsp/vector_kernels.h"
#include "dsp/wrap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/lanes_avx2.h"
#define QK_DSP_AVX2 1
#endif

extern "C" {
#include <libavutil/tx.h>
}

namespace {

// ---- compile-time twiddles ---------------------------------------------------------------
constexpr double kPi = 3.14159265358979323846264338327950288;

// Every twiddle angle is a whole number of 4096ths of a turn (4m divides 4096), so the rows
// are read from one quarter wave of sin(2*pi*i/4096), i = 0..1024, built by Taylor series on
// angles of at most pi/4 (accurate to a few 1e-16, far below the Q14 rounding step). The
// quarter wave is its own constant so each table stays well inside the compilers' limits on
// constant evaluation.
constexpr double TaylorSin(double x) {
  double term = x, sum = x;
  for (int n = 1; n < 12; ++n) {
    term *= -x * x / ((2.0 * n) * (2.0 * n + 1.0));
    sum += term;
  }
  return sum;
}
constexpr double TaylorCos(double x) {
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 12; ++n) {
    term *= -x * x / ((2.0 * n - 1.0) * (2.0 * n));
    sum += term;
  }
  return sum;
}
struct QuarterWave {
  double v[1025];
};
constexpr QuarterWave MakeQuarterWave() {
  QuarterWave q{};
  for (int i = 0; i <= 1024; ++i) {
    const double x = 2.0 * kPi * i / 4096.0;
    q.v[i] = i <= 512 ? TaylorSin(x) : TaylorCos(kPi / 2.0 - x);
  }
  return q;
}
constexpr QuarterWave kQuarterWave = MakeQuarterWave();
// sin of j 4096ths of a turn.
constexpr double SinTurn(int j) {
  j &= 4095;
  const int r = j & 1023;
  switch (j >> 10) {
    case 0: return kQuarterWave.v[r];
    case 1: return kQuarterWave.v[1024 - r];
    case 2: return -kQuarterWave.v[r];
    default: return -kQuarterWave.v[1024 - r];
  }
}
constexpr double CosTurn(int j) { return SinTurn(j + 1024); }
constexpr s16 RoundQ14(double v) {
  const double scaled = v * 16384.0;
  return static_cast<s16>(scaled >= 0 ? static_cast<s32>(scaled + 0.5) : -static_cast<s32>(-scaled + 0.5));
}
constexpr TQkTrigRow MakeRow(int k, int m) {
  TQkTrigRow row{};
  const int ps[3] = {2 * k, k, 3 * k};
  for (int i = 0; i < 3; ++i) {
    const int j = ps[i] * (4096 / (4 * m));  // phi = 2 pi p / (4m)
    row.pair[i][0] = RoundQ14(CosTurn(j) - SinTurn(j));
    row.pair[i][1] = RoundQ14(SinTurn(j));
  }
  return row;
}
template <typename Table, int Rows>
constexpr Table MakeTable(int firstM) {
  Table t{};
  t.maxPoints = 4096;
  int r = 0;
  for (int m = firstM; r < Rows; m *= 4)
    for (int k = 0; k < m; ++k) t.rows[r++] = MakeRow(k, m);
  return t;
}

}  // namespace

constexpr TQkTrigTable TRIG_TABLE = MakeTable<TQkTrigTable, kQkTrigRows>(4);
constexpr TQkTrigTable8 TRIG_TABLE_8 = MakeTable<TQkTrigTable8, kQkTrigRows8>(8);

namespace {

#if defined(QK_DSP_AVX2)
bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;  // read once, then only read
  return has;
}
#endif
std::atomic<bool> gWideSelected{true};

struct C32 {
  s32 re;
  s32 im;
};

inline C32 Load(const TQkComplexS16& z) { return {z.I, z.Q}; }
inline void Store(TQkComplexS16& z, C32 v) {
  z.I = static_cast<s16>(v.re);  // low 16 bits (modular conversion)
  z.Q = static_cast<s16>(v.im);
}
inline C32 Add(C32 a, C32 b) { return {QkWrapAdd(a.re, b.re), QkWrapAdd(a.im, b.im)}; }
inline C32 Sub(C32 a, C32 b) { return {QkWrapSub(a.re, b.re), QkWrapSub(a.im, b.im)}; }
inline C32 Shr(C32 a, int s) { return {a.re >> s, a.im >> s}; }
// -j*z (forward) or +j*z (inverse).
template <bool Inverse>
inline C32 RotQuarter(C32 z) {
  if constexpr (Inverse) return {QkWrapNeg(z.im), z.re};
  return {z.im, QkWrapNeg(z.re)};
}

// j bit-reversed over 10 bits, j < 1024, built at compile time; over fewer bits it is the
// 10-bit value shifted right (the first passes need at most 10 bits: N/4 = 1024).
struct BitReverseTable {
  u16 v[1024];
};
constexpr BitReverseTable MakeBitReverseTable() {
  BitReverseTable t{};
  for (unsigned j = 0; j < 1024; ++j) {
    unsigned r = 0;
    for (int b = 0; b < 10; ++b) r |= ((j >> b) & 1u) << (9 - b);
    t.v[j] = static_cast<u16>(r);
  }
  return t;
}
constexpr BitReverseTable kBitReverse10 = MakeBitReverseTable();
inline unsigned BitReverse(unsigned j, int bits) { return kBitReverse10.v[j] >> (10 - bits); }

// The four outputs of a radix-4 butterfly: P + U, R -/+ jV, P - U, R +/- jV (shift s on U, V).
template <bool Inverse>
inline void Butterfly4(TQkComplexS16* out, int stride, C32 p, C32 r, C32 u, C32 v, int s) {
  const C32 us = Shr(u, s);
  const C32 jv = RotQuarter<Inverse>(Shr(v, s));
  Store(out[0], Add(p, us));
  Store(out[stride], Add(r, jv));
  Store(out[2 * stride], Sub(p, us));
  Store(out[3 * stride], Sub(r, jv));
}

template <bool Inverse>
void FirstPassRadix4(const TQkComplexS16* in, TQkComplexS16* out, int log2N) {
  const int n = 1 << log2N, q = n / 4;
  for (int j = 0; j < q; ++j) {
    const int d = static_cast<int>(BitReverse(static_cast<unsigned>(j), log2N - 2));
    const C32 a = Shr(Load(in[d]), 2), c = Shr(Load(in[d + 2 * q]), 2);
    const C32 b = Load(in[d + q]), e = Load(in[d + 3 * q]);
    Butterfly4<Inverse>(out + 4 * j, 1, Add(a, c), Sub(a, c), Add(b, e), Sub(b, e), 2);
  }
}

// w*a and w^3*b for w = exp(-j pi/4) (forward) or exp(+j pi/4) (inverse), kept in Q14.
template <bool Inverse>
inline C32 RotEighth(C32 a) {
  const s32 k = T_Q14R_RAD8;
  if constexpr (Inverse) return {QkWrapMul(k, QkWrapSub(a.re, a.im)), QkWrapMul(k, QkWrapAdd(a.re, a.im))};
  return {QkWrapMul(k, QkWrapAdd(a.re, a.im)), QkWrapMul(k, QkWrapSub(a.im, a.re))};
}
template <bool Inverse>
inline C32 RotThreeEighths(C32 b) {
  const s32 k = T_Q14R_RAD8;
  if constexpr (Inverse)
    return {QkWrapMul(k, QkWrapNeg(QkWrapAdd(b.re, b.im))), QkWrapMul(k, QkWrapSub(b.re, b.im))};
  return {QkWrapMul(k, QkWrapSub(b.im, b.re)), QkWrapMul(k, QkWrapNeg(QkWrapAdd(b.re, b.im)))};
}

template <bool Inverse>
void FirstPassRadix8(const TQkComplexS16* in, TQkComplexS16* out, int log2N) {
  const int n = 1 << log2N, e8 = n / 8;
  for (int j = 0; j < e8; ++j) {
    const int d = static_cast<int>(BitReverse(static_cast<unsigned>(j), log2N - 3));
    C32 x[8];
    for (int i = 0; i < 8; ++i) x[i] = Load(in[d + i * e8]);
    // Odd half, unshifted: O0 = s15 + s37, O2 = s15 - s37, O1/O3 = d15 -/+ j d37 (forward).
    const C32 s15 = Add(x[1], x[5]), d15 = Sub(x[1], x[5]);
    const C32 s37 = Add(x[3], x[7]), d37 = Sub(x[3], x[7]);
    const C32 o0 = Add(s15, s37), o2 = Sub(s15, s37);
    const C32 jd37 = RotQuarter<Inverse>(d37);
    const C32 o1 = Add(d15, jd37), o3 = Sub(d15, jd37);
    // Even half, each term divided by 8 before it is combined.
    const C32 x0 = Shr(x[0], 3), x4 = Shr(x[4], 3);
    const C32 e04p = Add(x0, x4);
    const C32 e04m = Sub(e04p, Shr(x[4], 2));
    const C32 s26 = Shr(Add(x[2], x[6]), 3), d26 = Shr(Sub(x[2], x[6]), 3);
    const C32 e0 = Add(e04p, s26), e2 = Sub(e04p, s26);
    const C32 jd26 = RotQuarter<Inverse>(d26);
    const C32 e1 = Add(e04m, jd26), e3 = Sub(e04m, jd26);
    // X[k] = E[k] + w^k O[k]; X[k+4] = X[k] - 2 (w^k O[k]) / 8.
    TQkComplexS16* o = out + 8 * j;
    const C32 t0 = o0;
    const C32 t2 = RotQuarter<Inverse>(o2);
    const C32 t1 = RotEighth<Inverse>(o1), t3 = RotThreeEighths<Inverse>(o3);
    const C32 x0o = Add(e0, Shr(t0, 3)), x2o = Add(e2, Shr(t2, 3));
    const C32 x1o = Add(e1, Shr(t1, 17)), x3o = Add(e3, Shr(t3, 17));
    Store(o[0], x0o);
    Store(o[4], Sub(x0o, Shr(t0, 2)));
    Store(o[2], x2o);
    Store(o[6], Sub(x2o, Shr(t2, 2)));
    Store(o[1], x1o);
    Store(o[5], Sub(x1o, Shr(t1, 16)));
    Store(o[3], x3o);
    Store(o[7], Sub(x3o, Shr(t3, 16)));
  }
}

// z times (cos -/+ j sin) with three multiplications; (A, S) = (cos - sin, sin) in Q14.
template <bool Inverse>
inline C32 Twiddle(C32 z, const s16 pair[2]) {
  const s32 a = pair[0], s = pair[1];
  if constexpr (Inverse) {
    const s32 common = QkWrapMul(QkWrapSub(z.re, z.im), s);
    return {QkWrapAdd(QkWrapMul(z.re, a), common), QkWrapAdd(QkWrapMul(z.im, a + 2 * s), common)};
  }
  const s32 common = QkWrapMul(QkWrapSub(z.im, z.re), s);
  return {QkWrapAdd(QkWrapMul(z.re, a + 2 * s), common), QkWrapAdd(QkWrapMul(z.im, a), common)};
}

template <bool Inverse>
void Stages(TQkComplexS16* out, int n, int m, const TQkTrigRow* rows) {
  for (; 4 * m <= n; m *= 4) {
    for (int g = 0; g < n; g += 4 * m) {
      TQkComplexS16* grp = out + g;
      for (int k = 0; k < m; ++k) {
        const TQkTrigRow& row = rows[k];
        const C32 a = Shr(Load(grp[k]), 2);
        const C32 t1 = Twiddle<Inverse>(Load(grp[k + m]), row.pair[0]);
        const C32 t2 = Twiddle<Inverse>(Load(grp[k + 2 * m]), row.pair[1]);
        const C32 t3 = Twiddle<Inverse>(Load(grp[k + 3 * m]), row.pair[2]);
        const C32 t1s = Shr(t1, 16);
        Butterfly4<Inverse>(grp + k, m, Add(a, t1s), Sub(a, t1s), Add(t2, t3), Sub(t2, t3), 16);
      }
    }
    rows += m;
  }
}

// One sample at a time: the reference the vector path must match bit for bit.
template <bool Inverse>
int TransformOneLane(const TQkComplexS16* in, TQkComplexS16* out, int log2N) {
  if (log2N < 2 || log2N > 12 || (1u << log2N) > TRIG_TABLE.maxPoints) return 1;
  const int n = 1 << log2N;
  if ((log2N & 1) == 0) {
    FirstPassRadix4<Inverse>(in, out, log2N);
    Stages<Inverse>(out, n, 4, TRIG_TABLE.rows);
  } else {
    FirstPassRadix8<Inverse>(in, out, log2N);
    Stages<Inverse>(out, n, 8, TRIG_TABLE_8.rows);
  }
  return 0;
}

#if defined(__SSE2__)
// ---- SSE2 path (the x86-64 baseline) ------------------------------------------------------
// The twiddle product of a stage in exact 32-bit form: with C = A + S = cos phi (Q14),
//   forward t = (z.re C + z.im S, z.im C - z.re S), inverse t = (z.re C - z.im S, z.im C + z.re S).
// These are the three-multiplication formulas expanded in the ring of 32-bit integers, so they
// agree with them modulo 2^32; and since |z| < 2^15, |C| <= 16385 and |S| <= 16384 keep both
// sums below 2^31 in magnitude, neither form wraps and the results are equal. Each is one
// pmaddwd of the interleaved (re, im) samples with the coefficient pairs below.
struct LaneCoefficients {
  // [p][row]: the (C, +/-S) pair of the real output of each twiddle row, for pair p = 0, 1, 2
  // of the row (angles of 2k, k, 3k); the pair of the imaginary output is derived from it.
  u32 re[3][kQkTrigRows];
};
constexpr u32 PackPair(s32 lo, s32 hi) { return static_cast<u32>(static_cast<u16>(lo)) | (static_cast<u32>(static_cast<u16>(hi)) << 16); }
template <bool Inverse, int Rows, typename Table>
constexpr LaneCoefficients MakeLaneCoefficients(const Table& t) {
  LaneCoefficients c{};
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < Rows; ++r) {
      const s32 a = t.rows[r].pair[p][0], s = t.rows[r].pair[p][1];
      c.re[p][r] = PackPair(a + s, Inverse ? -s : s);
    }
  return c;
}
constexpr LaneCoefficients kLaneForward4 = MakeLaneCoefficients<false, kQkTrigRows>(TRIG_TABLE);
constexpr LaneCoefficients kLaneInverse4 = MakeLaneCoefficients<true, kQkTrigRows>(TRIG_TABLE);
constexpr LaneCoefficients kLaneForward8 = MakeLaneCoefficients<false, kQkTrigRows8>(TRIG_TABLE_8);
constexpr LaneCoefficients kLaneInverse8 = MakeLaneCoefficients<true, kQkTrigRows8>(TRIG_TABLE_8);

inline __m128i LoadU(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void StoreU(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
// Negates the 32-bit lanes whose mask lane is all ones (wrap-around, like QkWrapNeg).
inline __m128i NegateLanes(__m128i v, __m128i mask) { return _mm_sub_epi32(_mm_xor_si128(v, mask), mask); }
// (x, y) 16-bit pairs to (-y, x) for the imaginary output's coefficients: forward (C, S) gives
// (-S, C), inverse (C, -S) gives (S, C).
inline __m128i ImaginaryPairs(__m128i re) {
  const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(re, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
  const __m128i low = _mm_set1_epi32(0x0000FFFF);
  const __m128i negated = _mm_sub_epi16(_mm_setzero_si128(), swapped);  // |S| <= 16384: no wrap
  return _mm_or_si128(_mm_and_si128(low, negated), _mm_andnot_si128(low, swapped));
}
// The four 32-bit twiddle products of four consecutive samples: (re, im) of the first two in
// lo, of the last two in hi.
inline void TwiddleLanes(__m128i z, __m128i coef, __m128i* lo, __m128i* hi) {
  const __m128i re = _mm_madd_epi16(z, coef), im = _mm_madd_epi16(z, ImaginaryPairs(coef));
  *lo = _mm_unpacklo_epi32(re, im);
  *hi = _mm_unpackhi_epi32(re, im);
}
// Sign-extended 16-bit parts of samples 0, 1 (lo) and 2, 3 (hi), shifted right by s.
inline __m128i WidenLo(__m128i z, int s) { return _mm_srai_epi32(_mm_unpacklo_epi16(z, z), 16 + s); }
inline __m128i WidenHi(__m128i z, int s) { return _mm_srai_epi32(_mm_unpackhi_epi16(z, z), 16 + s); }
// The low 16 bits of every 32-bit lane, lo's then hi's.
inline __m128i NarrowLow16(__m128i lo, __m128i hi) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}
// +/-j times (re, im) pairs: forward (im, -re), inverse (-im, re).
template <bool Inverse>
inline __m128i RotQuarterLanes(__m128i v) {
  const __m128i swapped = _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
  const __m128i mask = Inverse ? _mm_set_epi32(0, -1, 0, -1) : _mm_set_epi32(-1, 0, -1, 0);
  return NegateLanes(swapped, mask);
}

// One radix-4 butterfly over two samples per operand (32-bit lanes).
template <bool Inverse>
inline void ButterflyLanes(__m128i a, __m128i t1, __m128i t2, __m128i t3, __m128i out[4]) {
  const __m128i t1s = _mm_srai_epi32(t1, 16);
  const __m128i p = _mm_add_epi32(a, t1s), r = _mm_sub_epi32(a, t1s);
  const __m128i u = _mm_srai_epi32(_mm_add_epi32(t2, t3), 16);
  const __m128i v = RotQuarterLanes<Inverse>(_mm_srai_epi32(_mm_sub_epi32(t2, t3), 16));
  out[0] = _mm_add_epi32(p, u);
  out[1] = _mm_add_epi32(r, v);
  out[2] = _mm_sub_epi32(p, u);
  out[3] = _mm_sub_epi32(r, v);
}

#if defined(QK_DSP_AVX2)
// The same stages eight samples at a time, for the spans of eight or more. Every AVX2 step
// below works inside each 128-bit half as its SSE2 form does on the whole register, so the
// halves hold samples 0..3 and 4..7 of the step throughout and no lane crosses.
__attribute__((target("avx2"))) inline __m256i ImaginaryPairs8(__m256i re) {
  const __m256i swapped = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(re, 0xB1), 0xB1);
  const __m256i low = _mm256_set1_epi32(0x0000FFFF);
  const __m256i negated = _mm256_sub_epi16(_mm256_setzero_si256(), swapped);
  return _mm256_or_si256(_mm256_and_si256(low, negated), _mm256_andnot_si256(low, swapped));
}
template <bool Inverse>
__attribute__((target("avx2"))) inline __m256i RotQuarterLanes8(__m256i v) {
  const __m256i swapped = _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
  const __m256i mask = Inverse ? _mm256_set_epi32(0, -1, 0, -1, 0, -1, 0, -1) : _mm256_set_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
  return _mm256_sub_epi32(_mm256_xor_si256(swapped, mask), mask);
}
template <bool Inverse>
__attribute__((target("avx2"))) inline void ButterflyLanes8(__m256i a, __m256i t1, __m256i t2, __m256i t3,
                                                             __m256i out[4]) {
  const __m256i t1s = _mm256_srai_epi32(t1, 16);
  const __m256i p = _mm256_add_epi32(a, t1s), r = _mm256_sub_epi32(a, t1s);
  const __m256i u = _mm256_srai_epi32(_mm256_add_epi32(t2, t3), 16);
  const __m256i v = RotQuarterLanes8<Inverse>(_mm256_srai_epi32(_mm256_sub_epi32(t2, t3), 16));
  out[0] = _mm256_add_epi32(p, u);
  out[1] = _mm256_add_epi32(r, v);
  out[2] = _mm256_sub_epi32(p, u);
  out[3] = _mm256_sub_epi32(r, v);
}
__attribute__((target("avx2"))) inline void TwiddleLanes8(__m256i z, __m256i c, __m256i* lo, __m256i* hi) {
  const __m256i re = _mm256_madd_epi16(z, c), im = _mm256_madd_epi16(z, ImaginaryPairs8(c));
  *lo = _mm256_unpacklo_epi32(re, im);
  *hi = _mm256_unpackhi_epi32(re, im);
}
__attribute__((target("avx2"))) inline __m256i Load8(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
// One stage of quarter span m (a multiple of 8) with its twiddle rows from row0.
template <bool Inverse>
__attribute__((target("avx2"))) void StageLanes8(TQkComplexS16* out, int n, int m, int row0,
                                                  const LaneCoefficients& coef) {
  for (int g = 0; g < n; g += 4 * m) {
    TQkComplexS16* grp = out + g;
    for (int k = 0; k < m; k += 8) {
      const __m256i z0 = Load8(grp + k), z1 = Load8(grp + k + m), z2 = Load8(grp + k + 2 * m), z3 = Load8(grp + k + 3 * m);
      __m256i t1lo, t1hi, t2lo, t2hi, t3lo, t3hi;
      TwiddleLanes8(z1, Load8(&coef.re[0][row0 + k]), &t1lo, &t1hi);
      TwiddleLanes8(z2, Load8(&coef.re[1][row0 + k]), &t2lo, &t2hi);
      TwiddleLanes8(z3, Load8(&coef.re[2][row0 + k]), &t3lo, &t3hi);
      __m256i lo[4], hi[4];
      ButterflyLanes8<Inverse>(_mm256_srai_epi32(_mm256_unpacklo_epi16(z0, z0), 18), t1lo, t2lo, t3lo, lo);
      ButterflyLanes8<Inverse>(_mm256_srai_epi32(_mm256_unpackhi_epi16(z0, z0), 18), t1hi, t2hi, t3hi, hi);
      for (int q = 0; q < 4; ++q) {
        const __m256i l = _mm256_srai_epi32(_mm256_slli_epi32(lo[q], 16), 16);
        const __m256i h = _mm256_srai_epi32(_mm256_slli_epi32(hi[q], 16), 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(grp + k + q * m), _mm256_packs_epi32(l, h));
      }
    }
  }
}
#endif

#if defined(QK_DSP_AVX2)
// The radix-8 first pass eight butterflies at a time: the real and imaginary parts of input i
// of butterflies j0..j0+7 in the 32-bit lanes of two registers, every step of the one-sample
// pass done lane-wise in the same 32-bit wrap-around arithmetic, and the eight outputs of each
// butterfly put back together by an 8 x 8 transpose of the packed samples.
struct Lanes8 {
  __m256i re, im;
};
__attribute__((target("avx2"))) inline Lanes8 Add8(Lanes8 a, Lanes8 b) {
  return {_mm256_add_epi32(a.re, b.re), _mm256_add_epi32(a.im, b.im)};
}
__attribute__((target("avx2"))) inline Lanes8 Sub8(Lanes8 a, Lanes8 b) {
  return {_mm256_sub_epi32(a.re, b.re), _mm256_sub_epi32(a.im, b.im)};
}
__attribute__((target("avx2"))) inline Lanes8 Shr8(Lanes8 a, int s) {
  return {_mm256_srai_epi32(a.re, s), _mm256_srai_epi32(a.im, s)};
}
__attribute__((target("avx2"))) inline __m256i Neg8(__m256i a) { return _mm256_sub_epi32(_mm256_setzero_si256(), a); }
template <bool Inverse>
__attribute__((target("avx2"))) inline Lanes8 RotQuarter8(Lanes8 z) {
  if constexpr (Inverse) return {Neg8(z.im), z.re};
  return {z.im, Neg8(z.re)};
}
template <bool Inverse>
__attribute__((target("avx2"))) inline Lanes8 RotEighth8(Lanes8 a) {
  const __m256i k = _mm256_set1_epi32(T_Q14R_RAD8);
  if constexpr (Inverse)
    return {_mm256_mullo_epi32(k, _mm256_sub_epi32(a.re, a.im)), _mm256_mullo_epi32(k, _mm256_add_epi32(a.re, a.im))};
  return {_mm256_mullo_epi32(k, _mm256_add_epi32(a.re, a.im)), _mm256_mullo_epi32(k, _mm256_sub_epi32(a.im, a.re))};
}
template <bool Inverse>
__attribute__((target("avx2"))) inline Lanes8 RotThreeEighths8(Lanes8 b) {
  const __m256i k = _mm256_set1_epi32(T_Q14R_RAD8);
  const __m256i negSum = Neg8(_mm256_add_epi32(b.re, b.im));
  if constexpr (Inverse) return {_mm256_mullo_epi32(k, negSum), _mm256_mullo_epi32(k, _mm256_sub_epi32(b.re, b.im))};
  return {_mm256_mullo_epi32(k, _mm256_sub_epi32(b.im, b.re)), _mm256_mullo_epi32(k, negSum)};
}
__attribute__((target("avx2"))) inline __m256i Packed8(Lanes8 z) {
  return _mm256_or_si256(_mm256_and_si256(z.re, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(z.im, 16));
}
template <bool Inverse>
__attribute__((target("avx2"))) void FirstPassRadix8Lanes(const TQkComplexS16* in, TQkComplexS16* out, int log2N) {
  const int n = 1 << log2N, e8 = n / 8;
  const int* words = reinterpret_cast<const int*>(in);  // one (I, Q) sample per 32-bit word
  for (int j0 = 0; j0 < e8; j0 += 8) {
    alignas(32) s32 d[8];
    for (int l = 0; l < 8; ++l) d[l] = static_cast<s32>(BitReverse(static_cast<unsigned>(j0 + l), log2N - 3));
    const __m256i base = _mm256_load_si256(reinterpret_cast<const __m256i*>(d));
    Lanes8 x[8];
    for (int i = 0; i < 8; ++i) {
      const __m256i w = _mm256_i32gather_epi32(words, _mm256_add_epi32(base, _mm256_set1_epi32(i * e8)), 4);
      x[i] = {_mm256_srai_epi32(_mm256_slli_epi32(w, 16), 16), _mm256_srai_epi32(w, 16)};
    }
    const Lanes8 s15 = Add8(x[1], x[5]), d15 = Sub8(x[1], x[5]);
    const Lanes8 s37 = Add8(x[3], x[7]), d37 = Sub8(x[3], x[7]);
    const Lanes8 o0 = Add8(s15, s37), o2 = Sub8(s15, s37);
    const Lanes8 jd37 = RotQuarter8<Inverse>(d37);
    const Lanes8 o1 = Add8(d15, jd37), o3 = Sub8(d15, jd37);
    const Lanes8 e04p = Add8(Shr8(x[0], 3), Shr8(x[4], 3));
    const Lanes8 e04m = Sub8(e04p, Shr8(x[4], 2));
    const Lanes8 s26 = Shr8(Add8(x[2], x[6]), 3), d26 = Shr8(Sub8(x[2], x[6]), 3);
    const Lanes8 e0 = Add8(e04p, s26), e2 = Sub8(e04p, s26);
    const Lanes8 jd26 = RotQuarter8<Inverse>(d26);
    const Lanes8 e1 = Add8(e04m, jd26), e3 = Sub8(e04m, jd26);
    const Lanes8 t0 = o0, t2 = RotQuarter8<Inverse>(o2);
    const Lanes8 t1 = RotEighth8<Inverse>(o1), t3 = RotThreeEighths8<Inverse>(o3);
    const Lanes8 x0o = Add8(e0, Shr8(t0, 3)), x2o = Add8(e2, Shr8(t2, 3));
    const Lanes8 x1o = Add8(e1, Shr8(t1, 17)), x3o = Add8(e3, Shr8(t3, 17));
    const __m256i p[8] = {Packed8(x0o), Packed8(x1o), Packed8(x2o), Packed8(x3o),
                          Packed8(Sub8(x0o, Shr8(t0, 2))), Packed8(Sub8(x1o, Shr8(t1, 16))),
                          Packed8(Sub8(x2o, Shr8(t2, 2))), Packed8(Sub8(x3o, Shr8(t3, 16)))};
    // Transpose: row l holds output i = 0..7 of butterfly j0 + l.
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_epi32(p[i], p[i + 1]);
      t[i + 1] = _mm256_unpackhi_epi32(p[i], p[i + 1]);
    }
    for (int h = 0; h < 8; h += 4) {
      u[h] = _mm256_unpacklo_epi64(t[h], t[h + 2]);      // butterflies 0 and 4 of the step
      u[h + 1] = _mm256_unpackhi_epi64(t[h], t[h + 2]);  // 1 and 5
      u[h + 2] = _mm256_unpacklo_epi64(t[h + 1], t[h + 3]);  // 2 and 6
      u[h + 3] = _mm256_unpackhi_epi64(t[h + 1], t[h + 3]);  // 3 and 7
    }
    __m256i* o = reinterpret_cast<__m256i*>(out + 8 * j0);
    for (int l = 0; l < 4; ++l) {
      _mm256_storeu_si256(o + l, _mm256_permute2x128_si256(u[l], u[l + 4], 0x20));
      _mm256_storeu_si256(o + l + 4, _mm256_permute2x128_si256(u[l], u[l + 4], 0x31));
    }
  }
}
#endif

// The later stages four samples at a time: every quarter span m is a multiple of 4.
template <bool Inverse>
void StagesLanes(TQkComplexS16* out, int n, int m, const LaneCoefficients& coef) {
  int row0 = 0;
  for (; 4 * m <= n; m *= 4) {
#if defined(QK_DSP_AVX2)
    if (m >= 8 && CpuHasAvx2() && gWideSelected.load(std::memory_order_relaxed)) {
      StageLanes8<Inverse>(out, n, m, row0, coef);
      row0 += m;
      continue;
    }
#endif
    for (int g = 0; g < n; g += 4 * m) {
      TQkComplexS16* grp = out + g;
      for (int k = 0; k < m; k += 4) {
        const __m128i z0 = LoadU(grp + k), z1 = LoadU(grp + k + m);
        const __m128i z2 = LoadU(grp + k + 2 * m), z3 = LoadU(grp + k + 3 * m);
        __m128i t1lo, t1hi, t2lo, t2hi, t3lo, t3hi;
        TwiddleLanes(z1, LoadU(&coef.re[0][row0 + k]), &t1lo, &t1hi);
        TwiddleLanes(z2, LoadU(&coef.re[1][row0 + k]), &t2lo, &t2hi);
        TwiddleLanes(z3, LoadU(&coef.re[2][row0 + k]), &t3lo, &t3hi);
        __m128i lo[4], hi[4];
        ButterflyLanes<Inverse>(WidenLo(z0, 2), t1lo, t2lo, t3lo, lo);
        ButterflyLanes<Inverse>(WidenHi(z0, 2), t1hi, t2hi, t3hi, hi);
        for (int q = 0; q < 4; ++q) StoreU(grp + k + q * m, NarrowLow16(lo[q], hi[q]));
      }
    }
    row0 += m;
  }
}

// The radix-4 first pass one butterfly per step, the four inputs' parts in 32-bit lanes.
template <bool Inverse>
void FirstPassRadix4Lanes(const TQkComplexS16* in, TQkComplexS16* out, int log2N) {
  const int n = 1 << log2N, q = n / 4;
  const __m128i lowHalf = _mm_set_epi32(0, 0, -1, -1);
  const __m128i rotMask = Inverse ? _mm_set_epi32(0, -1, 0, 0) : _mm_set_epi32(-1, 0, 0, 0);
  const auto word = [in](int i) {
    s32 w;
    std::memcpy(&w, in + i, sizeof(w));
    return _mm_cvtsi32_si128(w);
  };
  for (int j = 0; j < q; ++j) {
    const int d = static_cast<int>(BitReverse(static_cast<unsigned>(j), log2N - 2));
    // (a, b) and (c, e) as sign-extended (re, im, re, im); a and c divided by 4.
    const __m128i ab16 = _mm_unpacklo_epi32(word(d), word(d + q));
    const __m128i ce16 = _mm_unpacklo_epi32(word(d + 2 * q), word(d + 3 * q));
    const __m128i ab = WidenLo(ab16, 0), ce = WidenLo(ce16, 0);
    const __m128i abs = _mm_or_si128(_mm_and_si128(lowHalf, _mm_srai_epi32(ab, 2)), _mm_andnot_si128(lowHalf, ab));
    const __m128i ces = _mm_or_si128(_mm_and_si128(lowHalf, _mm_srai_epi32(ce, 2)), _mm_andnot_si128(lowHalf, ce));
    const __m128i sum = _mm_add_epi32(abs, ces), diff = _mm_sub_epi32(abs, ces);  // (p, u), (r, v)
    const __m128i pr = _mm_unpacklo_epi64(sum, diff);
    __m128i uv = _mm_srai_epi32(_mm_unpackhi_epi64(sum, diff), 2);
    uv = NegateLanes(_mm_shuffle_epi32(uv, _MM_SHUFFLE(2, 3, 1, 0)), rotMask);  // (u, -/+ j v)
    StoreU(out + 4 * j, NarrowLow16(_mm_add_epi32(pr, uv), _mm_sub_epi32(pr, uv)));
  }
}

template <bool Inverse>
int Transform(const TQkComplexS16* in, TQkComplexS16* out, int log2N) {
  if (!QkDspVectorActive()) return TransformOneLane<Inverse>(in, out, log2N);
  if (log2N < 2 || log2N > 12 || (1u << log2N) > TRIG_TABLE.maxPoints) return 1;
  const int n = 1 << log2N;
  if ((log2N & 1) == 0) {
    FirstPassRadix4Lanes<Inverse>(in, out, log2N);
    StagesLanes<Inverse>(out, n, 4, Inverse ? kLaneInverse4 : kLaneForward4);
  } else {
#if defined(QK_DSP_AVX2)
    if (n >= 64 && CpuHasAvx2() && gWideSelected.load(std::memory_order_relaxed))
      FirstPassRadix8Lanes<Inverse>(in, out, log2N);
    else
#endif
      FirstPassRadix8<Inverse>(in, out, log2N);
    StagesLanes<Inverse>(out, n, 8, Inverse ? kLaneInverse8 : kLaneForward8);
  }
  return 0;
}
#else
template <bool Inverse>
int Transform(const TQkComplexS16* in, TQkComplexS16* out, int log2N) {
  return TransformOneLane<Inverse>(in, out, log2N);
}
#endif

// ---- platform transform -----------------------------------------------------------------
// One float context per size and direction, built once at init (under gPlatformOnce) and only
// read afterwards, like the twiddle tables. Without AV_TX_UNALIGNED the library picks its SIMD
// kernels, which need the 64-byte aligned blocks of the caller's work pad.
struct PlatformFft {
  AVTXContext* ctx[2][13] = {};  // [inverse][log2N]
  av_tx_fn fn[2][13] = {};
  int result = EQkNotSupported;
};
PlatformFft gPlatform;
std::once_flag gPlatformOnce;
std::atomic<bool> gPlatformReady{false};
std::atomic<bool> gPlatformSelected{true};
std::atomic<bool> gVectorSelected{true};

constexpr int kPlatformMinLog2 = 2;
constexpr int kPlatformMaxLog2 = 12;
constexpr uintptr_t kPadAlign = 64;

// s16 parts to float, count values (a multiple of 8 on the vector path).
void WidenParts(const s16* __restrict in, float* __restrict out, int count) {
  int i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= count; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_store_ps(out + i, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)));
    _mm_store_ps(out + i + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)));
  }
#endif
  for (; i < count; ++i) out[i] = static_cast<float>(in[i]);
}
// float parts times scale, rounded half away from zero and saturated to 16 bits. |v| stays
// below 2^16 for inputs of |z| < 2^15, well inside the 32-bit conversion.
inline s16 NarrowPart(float x, float scale) {
  const float v = x * scale;
  s32 r = static_cast<s32>(v + std::copysign(0.5f, v));
  r = r < 32767 ? r : 32767;
  r = r > -32768 ? r : -32768;
  return static_cast<s16>(r);
}
void NarrowParts(const float* __restrict in, s16* __restrict out, int count, float scale) {
  int i = 0;
#if defined(__SSE2__)
  // The same steps four lanes at a time: sign copy, truncation, and the pack's saturation.
  const __m128 s = _mm_set1_ps(scale), half = _mm_set1_ps(0.5f), sign = _mm_set1_ps(-0.0f);
  const auto round = [&](const float* p) {
    const __m128 v = _mm_mul_ps(_mm_load_ps(p), s);
    return _mm_cvttps_epi32(_mm_add_ps(v, _mm_or_ps(_mm_and_ps(v, sign), half)));
  };
  for (; i + 8 <= count; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(round(in + i), round(in + i + 4)));
#endif
  for (; i < count; ++i) out[i] = NarrowPart(in[i], scale);
}

#if defined(QK_DSP_AVX2)
// ---- AVX2 path (chosen at run time when the processor has it) ----------------------------
// The same steps as the SSE2 conversions, eight lanes at a time.
__attribute__((target("avx2"))) void NarrowPartsAvx2(const float* __restrict in, s16* __restrict out, int count,
                                                       float scale) {
  int i = 0;
  const __m256 s = _mm256_set1_ps(scale), half = _mm256_set1_ps(0.5f), sign = _mm256_set1_ps(-0.0f);
  const auto round = [&](const float* p) __attribute__((target("avx2"))) {
    const __m256 v = _mm256_mul_ps(_mm256_load_ps(p), s);
    return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_or_ps(_mm256_and_ps(v, sign), half)));
  };
  for (; i + 16 <= count; i += 16) {
    // The pack works per 128-bit half; the 64-bit permutation puts the halves in order.
    const __m256i packed = _mm256_packs_epi32(round(in + i), round(in + i + 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  for (; i < count; ++i) out[i] = NarrowPart(in[i], scale);
}

// Unpack, code multiply and widening of one run of a packed column (see UnpackMultIFFT_1024):
// out k of the run takes byte k of bytes and code sample k. A nibble n is n x 2048 once
// unpacked, so the multiply's (x y) >> 9 is 4 (n y) exactly (|n y| < 2^20: no 32-bit wrap,
// no saturation), kept to its low 16 bits like the 16-bit result.
inline void FrontSample(u8 b, TQkComplexS16 y, float* out) {
  const s32 ni = static_cast<s32>(static_cast<u32>(b) << 28) >> 28, nq = static_cast<s32>(static_cast<u32>(b) << 24) >> 28;
  const s32 re = ni * y.I - nq * y.Q, im = ni * y.Q + nq * y.I;
  out[0] = static_cast<float>(static_cast<s16>(static_cast<u32>(re) << 2));
  out[1] = static_cast<float>(static_cast<s16>(static_cast<u32>(im) << 2));
}
__attribute__((target("avx2"))) void FrontRunAvx2(const u8* __restrict bytes, const TQkComplexS16* __restrict code,
                                                    float* __restrict out, int count) {
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    __m256i re, im;
    QkFrontProductsAvx2(bytes + k, code + k, &re, &im);
    const __m256 fr = _mm256_cvtepi32_ps(re), fi = _mm256_cvtepi32_ps(im);
    const __m256 lo = _mm256_unpacklo_ps(fr, fi), hi = _mm256_unpackhi_ps(fr, fi);  // samples 0 1 4 5, 2 3 6 7
    _mm256_storeu_ps(out + 2 * k, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 2 * k + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  for (; k < count; ++k) FrontSample(bytes[k], code[k], out + 2 * k);
}

#endif

}  // namespace

int QkDspWideActive();

namespace {
void Narrow(const float* in, s16* out, int count, float scale) {
#if defined(QK_DSP_AVX2)
  if (QkDspWideActive()) return NarrowPartsAvx2(in, out, count, scale);
#endif
  NarrowParts(in, out, count, scale);
}
}  // namespace

int QkDspWideSelect(int use) { return gWideSelected.exchange(use != 0, std::memory_order_relaxed) ? 1 : 0; }
int QkDspWideActive() {
#if defined(QK_DSP_AVX2)
  return CpuHasAvx2() && gWideSelected.load(std::memory_order_relaxed) && QkDspVectorActive() ? 1 : 0;
#else
  return 0;
#endif
}

int FFT(const TQkComplexS16* in, TQkComplexS16* out, int log2N) { return Transform<false>(in, out, log2N); }
int IFFT(const TQkComplexS16* in, TQkComplexS16* out, int log2N) { return Transform<true>(in, out, log2N); }
int FFT10(const TQkComplexS16* in, TQkComplexS16* out) { return FFT(in, out, 10); }
int FFTOneLane(const TQkComplexS16* in, TQkComplexS16* out, int log2N) { return TransformOneLane<false>(in, out, log2N); }
int IFFTOneLane(const TQkComplexS16* in, TQkComplexS16* out, int log2N) { return TransformOneLane<true>(in, out, log2N); }

int QkFftPlatformInit() {
  std::call_once(gPlatformOnce, [] {
    for (int inverse = 0; inverse < 2; ++inverse)
      for (int l = kPlatformMinLog2; l <= kPlatformMaxLog2; ++l) {
        const float scale = 1.0f;
        AVTXContext* ctx = nullptr;
        av_tx_fn fn = nullptr;
        const int rc = av_tx_init(&ctx, &fn, AV_TX_FLOAT_FFT, inverse, 1 << l, &scale, 0);
        if (rc < 0 || ctx == nullptr || fn == nullptr) {
          qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "QkFftPlatformInit", "fx1,%d,%d", rc, 1 << l);
          for (auto& row : gPlatform.ctx)
            for (AVTXContext*& c : row) av_tx_uninit(&c);
          av_tx_uninit(&ctx);
          gPlatform.result = EQkNotSupported;
          return;
        }
        gPlatform.ctx[inverse][l] = ctx;
        gPlatform.fn[inverse][l] = fn;
      }
    gPlatform.result = EQkOk;
    gPlatformReady.store(true, std::memory_order_release);
  });
  return gPlatform.result;
}

int QkFftPlatformActive() {
  return gPlatformReady.load(std::memory_order_acquire) && gPlatformSelected.load(std::memory_order_relaxed) ? 1 : 0;
}

int QkDspVectorSelect(int use) { return gVectorSelected.exchange(use != 0, std::memory_order_relaxed) ? 1 : 0; }
int QkDspVectorActive() { return gVectorSelected.load(std::memory_order_relaxed) ? 1 : 0; }

int QkFftPlatformSelect(int use) {
  return gPlatformSelected.exchange(use != 0, std::memory_order_relaxed) ? 1 : 0;
}

int QkFftPlatform(const TQkComplexS16* in, TQkComplexS16* out, int log2N, int inverse, void* pad, u32 padBytes) {
  if (!gPlatformReady.load(std::memory_order_acquire)) return EQkNotSupported;
  if (log2N < kPlatformMinLog2 || log2N > kPlatformMaxLog2 || in == nullptr || out == nullptr || pad == nullptr)
    return EQkInvalidArgument;
  const int n = 1 << log2N;
  const uintptr_t base = reinterpret_cast<uintptr_t>(pad);
  const uintptr_t aligned = (base + kPadAlign - 1) & ~(kPadAlign - 1);
  if (padBytes < 2 * QkFftPadBlockBytes(log2N) || aligned - base > padBytes - 2 * QkFftPadBlockBytes(log2N))
    return EQkInvalidArgument;
  float* wide = reinterpret_cast<float*>(aligned);
  float* result = wide + 2 * n;  // the block size is a multiple of 64 bytes: both stay aligned
  const int dir = inverse ? 1 : 0;
  // Out of place: the in-place form may use the context's scratch, which threads would share.
  WidenParts(reinterpret_cast<const s16*>(in), wide, 2 * n);
  gPlatform.fn[dir][log2N](gPlatform.ctx[dir][log2N], result, wide, 2 * sizeof(float));
  Narrow(result, reinterpret_cast<s16*>(out), 2 * n, 1.0f / static_cast<float>(n));
  return EQkOk;
}

void IFFT_1024_neon(const TQkComplexS16* in, TQkComplexS16* out) {
  alignas(64) u8 pad[QkFftPlatformPadBytes(10)];
  if (!QkFftPlatformActive() || QkFftPlatform(in, out, 10, 1, pad, sizeof(pad)) != EQkOk) IFFT(in, out, 10);
}

void UnpackMultIFFT_1024(const u8* matrix, int column, s16 m, const TQkComplexS16* code, TQkComplexS16* scratch,
                         TQkComplexS16* corr) {
#if defined(QK_DSP_AVX2)
  if (QkCorrelateSplit1024(matrix + 1024 * column, m, code, corr) == EQkOk) return;
  if (QkFftPlatformActive() && QkDspWideActive()) {
    alignas(64) float wide[2 * 1024];
    alignas(64) float result[2 * 1024];
    const u8* row = matrix + 1024 * column;
    const int shift = ((m % 1024) + 1024) % 1024;
    // The rotation as two contiguous runs, as the unpacking makes it.
    FrontRunAvx2(row, code + shift, wide + 2 * shift, 1024 - shift);
    FrontRunAvx2(row + (1024 - shift), code, wide, shift);
    gPlatform.fn[1][10](gPlatform.ctx[1][10], result, wide, 2 * sizeof(float));
    NarrowPartsAvx2(result, reinterpret_cast<s16*>(corr), 2 * 1024, 1.0f / 1024.0f);
    return;
  }
#endif
  SIMD_UnpackCol16_neon(matrix, scratch, column, 0, m);
  CmplxMult_16Bitx16Bit_result_16Bit_neon(scratch, code, 1024);
  IFFT_1024_neon(scratch, corr);
}
