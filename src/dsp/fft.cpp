// Fixed-point radix-4 FFT/IFFT and the 1024-point inverse transform of the acquisition.
//
// The first pass reads the input in bit-reversed order and forms 4-point (even log2 N) or
// 8-point (odd log2 N) DFTs divided by the radix; every later stage of quarter span m combines
// four blocks with Q14 twiddles whose rows hold the angles of p = 2k, k and 3k, which together
// with the bit-reversed reads leaves the output in natural order. All sums are 32-bit with
// wrap-around, every division an arithmetic shift, every result the low 16 bits.
#include "dsp/fft.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/wrap.h"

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

template <bool Inverse>
int Transform(const TQkComplexS16* in, TQkComplexS16* out, int log2N) {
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

constexpr int kPlatformMinLog2 = 2;
constexpr int kPlatformMaxLog2 = 12;
constexpr uintptr_t kPadAlign = 64;

// s16 parts to float, 2n values; the compiler vectorises the plain loop.
void WidenParts(const s16* __restrict in, float* __restrict out, int count) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]);
}
// float parts times scale, rounded half away from zero and saturated to 16 bits.
void NarrowParts(const float* __restrict in, s16* __restrict out, int count, float scale) {
  for (int i = 0; i < count; ++i) {
    // Branch-free for the vectoriser: sign copy, truncation, then integer limits (|v| stays
    // below 2^16 for inputs of |z| < 2^15, well inside the 32-bit conversion).
    const float v = in[i] * scale;
    s32 r = static_cast<s32>(v + std::copysign(0.5f, v));
    r = r < 32767 ? r : 32767;
    r = r > -32768 ? r : -32768;
    out[i] = static_cast<s16>(r);
  }
}

}  // namespace

int FFT(const TQkComplexS16* in, TQkComplexS16* out, int log2N) { return Transform<false>(in, out, log2N); }
int IFFT(const TQkComplexS16* in, TQkComplexS16* out, int log2N) { return Transform<true>(in, out, log2N); }
int FFT10(const TQkComplexS16* in, TQkComplexS16* out) { return FFT(in, out, 10); }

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
  NarrowParts(result, reinterpret_cast<s16*>(out), 2 * n, 1.0f / static_cast<float>(n));
  return EQkOk;
}

void IFFT_1024_neon(const TQkComplexS16* in, TQkComplexS16* out) {
  alignas(64) u8 pad[QkFftPlatformPadBytes(10)];
  if (!QkFftPlatformActive() || QkFftPlatform(in, out, 10, 1, pad, sizeof(pad)) != EQkOk) IFFT(in, out, 10);
}
