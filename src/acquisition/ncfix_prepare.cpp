// Sample preparation of the non-coherent FFT acquisition: raw snap -> packed matrix.
#include "acquisition/ncfix_prepare.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "dsp/codes.h"
#include "dsp/fft.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr u32 kLogModule = kQkLogModuleSp;
constexpr int kRowDefaultShift = 10;
constexpr int kColDefaultShift = 8;
constexpr int kWindowStep = 2925;  // floor(2925.0): the tent's step
constexpr int kWindowBase = 9362;

// The 15 filter taps applied at 16 phases per chip (sum 16386).
constexpr s16 kCodeTaps[15] = {151, 246, 514, 916, 1375, 1797, 2094, 2200,
                               2094, 1797, 1375, 916, 514, 246, 151};

// Seeds of the phasor recursions: Q14 cos and -sin of 2 pi k / 16384, truncated.
constexpr s32 kPhasorReal[kNcfixBins] = {16384, 16383, 16383, 16383, 16383, 16383, 16383, 16383,
                                         16383, 16383, 16383, 16383, 16383, 16383, 16383, 16383};
constexpr s32 kPhasorImag[kNcfixBins] = {0,   -6,  -12, -18, -25, -31, -37, -43,
                                         -50, -56, -62, -69, -75, -81, -87, -94};

// Scratch layout of the row stage: the windowed input of one position and the 16 outputs of
// each position of a group.
constexpr int kRowIn = 0;     // 16 complex s16
constexpr int kRowOut = 16;   // 8 x 16 complex s16
constexpr int kRowLevels = 256;  // words: 8 positions x 16 ms x (I, Q) s32
// Scratch layout of the column stage (in complex s16 units, words for the s32 unpack).
constexpr int kColUnpack = 0;     // 2048 s32 words
constexpr int kColRotated = 2048; // 1024 complex s16
constexpr int kColFft = 3072;     // 1024 complex s16

int SignedNibble(int v) { return (v & 8) != 0 ? (v & 15) - 16 : (v & 15); }

// Levels of one raw byte's samples. One bit: 4 samples; two bits: 2 samples.
void ByteLevels1(u8 byte, int k, int* i, int* q) {
  *i = ((byte >> (2 * k)) & 1) != 0 ? -3 : 3;
  *q = ((byte >> (2 * k + 1)) & 1) != 0 ? -3 : 3;
}
void ByteLevels2(u8 byte, int k, int* i, int* q) {
  const int nib = (byte >> (4 * k)) & 15;
  *i = 3 - 2 * (nib & 3);
  *q = 3 - 2 * (nib >> 2);
}

// Unpacks the group of positions s0 .. s0 + group - 1 of 16 ms of row r to 32-bit levels:
// out[(j * 16 + m) * 2] = I, + 1 = Q; the left shift is 0 in this pipeline.
void UnpackRowTo32(int bits, const u8* raw, int r, int s0, s32* out, int shift) {
  const int group = bits == 1 ? 8 : 4;
  const int perByte = group / 2;
  for (int m = 0; m < kNcfixBins; ++m) {
    const u8* word = raw + NcfixRawWordOffset(bits, r, m, s0);
    for (int j = 0; j < group; ++j) {
      // The high byte (word[1]) holds the earlier samples.
      const u8 byte = j < perByte ? word[1] : word[0];
      const int k = j < perByte ? j : j - perByte;
      int i = 0, q = 0;
      if (bits == 1)
        ByteLevels1(byte, k, &i, &q);
      else
        ByteLevels2(byte, k, &i, &q);
      out[(j * kNcfixBins + m) * 2] = i * (1 << shift);
      out[(j * kNcfixBins + m) * 2 + 1] = q * (1 << shift);
    }
  }
}
void UnpackRow1To32(const u8* raw, int r, int s0, s32* out, int shift) { UnpackRowTo32(1, raw, r, s0, out, shift); }
void UnpackRow2To32(const u8* raw, int r, int s0, s32* out, int shift) { UnpackRowTo32(2, raw, r, s0, out, shift); }

// Windowing into 16 bits: p = v x w, above 262143 -> 32767, below -262144 -> -32768, else p >> 3.
s16 WindowPart(s32 v, s32 w) {
  const s64 p = static_cast<s64>(v) * w;
  if (p > 262143) return 32767;
  if (p < -262144) return -32768;
  return static_cast<s16>(p >> 3);
}
void Mult_Cmplx_x_Real_32to16Bit(const s32* in, const s32* window, TQkComplexS16* out, int count) {
  for (int k = 0; k < count; ++k) {
    out[k].I = WindowPart(in[2 * k], window[k]);
    out[k].Q = WindowPart(in[2 * k + 1], window[k]);
  }
}

int QuantizationEstimate(const TQkComplexS16* values, int count, int def) {
  const s64 n = 2 * static_cast<s64>(count);
  s64 sum = 0;
  for (int k = 0; k < count; ++k) sum += values[k].I + values[k].Q;
  const s64 mean = sum / n;
  s64 total = 0;
  for (int k = 0; k < count; ++k) {
    const s64 di = values[k].I - mean, dq = values[k].Q - mean;
    total += di * di + dq * dq;
  }
  const s64 variance = total / n;
  if (variance <= 0) return def;  // no spread: log2 would be undefined
  const int e = static_cast<int>(std::log2(std::sqrt(static_cast<double>(variance))) + 0.5);
  return (e >= 0 && e <= 16 && std::abs(e - def) <= 5) ? e : def;
}

u8 PackComplex(TQkComplexS16 v, int shift) {
  return static_cast<u8>((NcfixPackPart(v.I, shift) & 15) | ((NcfixPackPart(v.Q, shift) & 15) << 4));
}

// Byte s0 + j of columns 16 r .. 16 r + 15 gets output k of position j.
void PackRow16To4(const TQkComplexS16* outputs, int group, int r, int s0, u8* matrix, int shift) {
  for (int j = 0; j < group; ++j)
    for (int k = 0; k < kNcfixBins; ++k)
      matrix[(kNcfixBins * r + k) * kNcfixColumnBytes + s0 + j] = PackComplex(outputs[j * kNcfixBins + k], shift);
}

#if defined(__x86_64__)
// The row stage of 8 positions at once, one position a 32-bit lane: levels, window, the 16-point
// forward transform and the packing. Every lane does the integer steps of UnpackRowTo32,
// Mult_Cmplx_x_Real_32to16Bit, FFT(.., 4) (its first pass and its one stage, sums wrapping
// at 32 bits, each pass's results kept to their low 16 bits) and PackRow16To4, so the bytes are
// theirs. Positions s0 .. s0 + 7 (s0 a multiple of 8) of row r; where outs is not null, the
// transform's outputs as FFT writes them (outs[16 j + k], bin k of position s0 + j).
// NcfixPackPart of eight I and Q values in 32-bit lanes, I in the low nibble: the eight bytes
// in lane order.
__attribute__((target("avx2"))) inline u64 PackEightAvx2(__m256i re, __m256i im, int shift) {
  const __m256i bias = _mm256_set1_epi32(shift > 0 ? 1 << (shift - 1) : 0);
  const __m128i count = _mm_cvtsi32_si128(shift);
  const __m256i top = _mm256_set1_epi32(7), bottom = _mm256_set1_epi32(-8), nibble = _mm256_set1_epi32(15);
  const __m256i firstBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const auto part = [&](__m256i v) __attribute__((target("avx2"))) {
    const __m256i p = _mm256_sra_epi32(_mm256_add_epi32(v, bias), count);
    return _mm256_and_si256(_mm256_max_epi32(_mm256_min_epi32(p, top), bottom), nibble);
  };
  const __m256i gathered = _mm256_shuffle_epi8(_mm256_or_si256(part(re), _mm256_slli_epi32(part(im), 4)), firstBytes);
  const u32 lo = static_cast<u32>(_mm_cvtsi128_si32(_mm256_castsi256_si128(gathered)));
  const u32 hi = static_cast<u32>(_mm_cvtsi128_si32(_mm256_extracti128_si256(gathered, 1)));
  return static_cast<u64>(lo) | (static_cast<u64>(hi) << 32);
}

struct TLanePair {
  __m256i re, im;
};
__attribute__((target("avx2"))) inline __m256i Low16(__m256i v) {
  return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
}
__attribute__((target("avx2"))) inline TLanePair Low16(TLanePair v) { return {Low16(v.re), Low16(v.im)}; }
__attribute__((target("avx2"))) inline TLanePair AddL(TLanePair a, TLanePair b) {
  return {_mm256_add_epi32(a.re, b.re), _mm256_add_epi32(a.im, b.im)};
}
__attribute__((target("avx2"))) inline TLanePair SubL(TLanePair a, TLanePair b) {
  return {_mm256_sub_epi32(a.re, b.re), _mm256_sub_epi32(a.im, b.im)};
}
__attribute__((target("avx2"))) inline TLanePair ShrL(TLanePair a, int s) {
  const __m128i c = _mm_cvtsi32_si128(s);
  return {_mm256_sra_epi32(a.re, c), _mm256_sra_epi32(a.im, c)};
}
// -j z, the forward quarter turn.
__attribute__((target("avx2"))) inline TLanePair MinusJ(TLanePair z) {
  return {z.im, _mm256_sub_epi32(_mm256_setzero_si256(), z.re)};
}
// z times (cos - j sin) with three multiplications, (A, S) = (cos - sin, sin) in Q14.
__attribute__((target("avx2"))) inline TLanePair TwiddleL(TLanePair z, const s16 pair[2]) {
  const __m256i a = _mm256_set1_epi32(pair[0]), a2s = _mm256_set1_epi32(pair[0] + 2 * pair[1]);
  const __m256i common = _mm256_mullo_epi32(_mm256_sub_epi32(z.im, z.re), _mm256_set1_epi32(pair[1]));
  return {_mm256_add_epi32(_mm256_mullo_epi32(z.re, a2s), common), _mm256_add_epi32(_mm256_mullo_epi32(z.im, a), common)};
}
// The four outputs P + U, R - jV, P - U, R + jV (U and V shifted by s) to y[k], y[k + stride]...
__attribute__((target("avx2"))) inline void Butterfly4L(TLanePair* y, int k, int stride, TLanePair p, TLanePair r,
                                                        TLanePair u, TLanePair v, int s) {
  const TLanePair us = ShrL(u, s), jv = MinusJ(ShrL(v, s));
  y[k] = Low16(AddL(p, us));
  y[k + stride] = Low16(AddL(r, jv));
  y[k + 2 * stride] = Low16(SubL(p, us));
  y[k + 3 * stride] = Low16(SubL(r, jv));
}

__attribute__((target("avx2"))) void RowGroup8Avx2(int bits, const u8* raw, int r, int s0, const s32* window,
                                                   int shift, u8* matrix, TQkComplexS16* outs) {
  // Where sample j of the group sits in the 32-bit load (two bits) or 16-bit load (one bit).
  const __m256i at2 = _mm256_setr_epi32(8, 12, 0, 4, 24, 28, 16, 20);
  const __m256i at1 = _mm256_setr_epi32(8, 10, 12, 14, 0, 2, 4, 6);
  const __m256i three = _mm256_set1_epi32(3), one = _mm256_set1_epi32(1), six = _mm256_set1_epi32(6);
  const __m256i hi = _mm256_set1_epi32(262143), lo = _mm256_set1_epi32(-262144);
  const __m256i satHi = _mm256_set1_epi32(32767), satLo = _mm256_set1_epi32(-32768);
  TLanePair x[kNcfixBins];
  for (int m = 0; m < kNcfixBins; ++m) {
    const u8* word = raw + NcfixRawWordOffset(bits, r, m, s0);
    u32 v = 0;
    std::memcpy(&v, word, bits == 1 ? 2 : 4);
    const __m256i all = _mm256_set1_epi32(static_cast<int>(v));
    __m256i li, lq;
    if (bits == 1) {
      const __m256i bi = _mm256_and_si256(_mm256_srlv_epi32(all, at1), one);
      const __m256i bq = _mm256_and_si256(_mm256_srlv_epi32(all, _mm256_add_epi32(at1, one)), one);
      li = _mm256_sub_epi32(three, _mm256_mullo_epi32(bi, six));
      lq = _mm256_sub_epi32(three, _mm256_mullo_epi32(bq, six));
    } else {
      const __m256i nib = _mm256_srlv_epi32(all, at2);
      li = _mm256_sub_epi32(three, _mm256_slli_epi32(_mm256_and_si256(nib, three), 1));
      lq = _mm256_sub_epi32(three, _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(nib, 2), three), 1));
    }
    // WindowPart: the product, saturated outside -262144..262143, else shifted down by 3.
    const __m256i w = _mm256_set1_epi32(window[m]);
    const auto part = [&](__m256i level) __attribute__((target("avx2"))) {
      const __m256i prod = _mm256_mullo_epi32(level, w);
      __m256i out = _mm256_srai_epi32(prod, 3);
      out = _mm256_blendv_epi8(out, satHi, _mm256_cmpgt_epi32(prod, hi));
      return _mm256_blendv_epi8(out, satLo, _mm256_cmpgt_epi32(lo, prod));
    };
    x[m] = {part(li), part(lq)};
  }
  // First pass (N = 16, q = 4), inputs in bit-reversed order of j.
  TLanePair y[kNcfixBins], z[kNcfixBins];
  constexpr int kReverse2[4] = {0, 2, 1, 3};
  for (int j = 0; j < 4; ++j) {
    const int d = kReverse2[j];
    const TLanePair a = ShrL(x[d], 2), c = ShrL(x[d + 8], 2), b = x[d + 4], e = x[d + 12];
    Butterfly4L(y, 4 * j, 1, AddL(a, c), SubL(a, c), AddL(b, e), SubL(b, e), 2);
  }
  // The one stage (m = 4).
  for (int k = 0; k < 4; ++k) {
    const TQkTrigRow& row = TRIG_TABLE.rows[k];
    const TLanePair a = ShrL(y[k], 2);
    const TLanePair t1 = TwiddleL(y[k + 4], row.pair[0]);
    const TLanePair t2 = TwiddleL(y[k + 8], row.pair[1]);
    const TLanePair t3 = TwiddleL(y[k + 12], row.pair[2]);
    const TLanePair t1s = ShrL(t1, 16);
    Butterfly4L(z, k, 4, AddL(a, t1s), SubL(a, t1s), AddL(t2, t3), SubL(t2, t3), 16);
  }
  if (outs != nullptr)
    for (int k = 0; k < kNcfixBins; ++k) {
      alignas(32) s32 re[8], im[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(re), z[k].re);
      _mm256_store_si256(reinterpret_cast<__m256i*>(im), z[k].im);
      for (int j = 0; j < 8; ++j) outs[16 * j + k] = {static_cast<s16>(re[j]), static_cast<s16>(im[j])};
    }
  if (shift < 0) return;
  // Byte s0 + j of column 16 r + k.
  for (int k = 0; k < kNcfixBins; ++k) {
    const u64 eight = PackEightAvx2(z[k].re, z[k].im, shift);
    std::memcpy(matrix + (kNcfixBins * r + k) * kNcfixColumnBytes + s0, &eight, sizeof eight);
  }
}
#endif

void RowFFT(int bits, int rows, const u8* raw, TQkNcfixWork* work) {
  s32 window[kNcfixBins];
  Window(window);
  const int group = bits == 1 ? 8 : 4;
  u8* matrix = NcfixMatrix(work);
  TQkComplexS16* in = work->scratch.c16 + kRowIn;
  TQkComplexS16* outs = work->scratch.c16 + kRowOut;
  s32* levels = work->scratch.words + kRowLevels;
#if defined(__x86_64__)
  if (QkDspWideActive()) {
    for (int r = 0; r < rows; ++r)
      for (int s0 = 0; s0 < kNcfixSamples; s0 += 8) {
        if (work->rowShift == kNcfixShiftUndetermined && r == 0 && s0 == 0) {
          // The shift from the first positions' outputs, as the one-position path finds it.
          RowGroup8Avx2(bits, raw, r, s0, window, -1, matrix, outs);
          work->rowShift = QuantizationFactorRow16(outs, 4 * kNcfixBins, kRowDefaultShift);
        }
        RowGroup8Avx2(bits, raw, r, s0, window, work->rowShift, matrix, nullptr);
      }
    return;
  }
#endif
  for (int r = 0; r < rows; ++r) {
    for (int s0 = 0; s0 < kNcfixSamples; s0 += group) {
      if (bits == 1)
        UnpackRow1To32(raw, r, s0, levels, 0);
      else
        UnpackRow2To32(raw, r, s0, levels, 0);
      for (int j = 0; j < group; ++j) {
        Mult_Cmplx_x_Real_32to16Bit(levels + j * 2 * kNcfixBins, window, in, kNcfixBins);
        FFT(in, outs + j * kNcfixBins, 4);
      }
      if (work->rowShift == kNcfixShiftUndetermined && r == 0 && s0 == 0)
        work->rowShift = QuantizationFactorRow16(outs, 4 * kNcfixBins, kRowDefaultShift);
      PackRow16To4(outs, group, r, s0, matrix, work->rowShift);
    }
  }
}

void UnpackCol4To32(const u8* column, s32* out) {
  for (int k = 0; k < kNcfixSamples; ++k) {
    out[2 * k] = SignedNibble(column[k]) * 2048;
    out[2 * k + 1] = SignedNibble(column[k] >> 4) * 2048;
  }
}

// Removes the mean of each part: (sum + 512) >> 10 from every value.
void DC_CANCELColumn(s32* values) {
  s32 si = 0, sq = 0;
  for (int k = 0; k < kNcfixSamples; ++k) {
    si += values[2 * k];
    sq += values[2 * k + 1];
  }
  const s32 di = (si + 512) >> 10, dq = (sq + 512) >> 10;
  for (int k = 0; k < kNcfixSamples; ++k) {
    values[2 * k] -= di;
    values[2 * k + 1] -= dq;
  }
}

// (I c - Q d) >> 5, (Q c + I d) >> 5 kept to 16 bits (the products' overflow wraps).
void CmplxMult_32bitx8bit_to16bit(const s32* in, const TQkComplexS8* phasor, TQkComplexS16* out) {
  for (int k = 0; k < kNcfixSamples; ++k) {
    const s32 i = in[2 * k], q = in[2 * k + 1];
    out[k].I = static_cast<s16>((i * phasor[k].I - q * phasor[k].Q) >> 5);
    out[k].Q = static_cast<s16>((q * phasor[k].I + i * phasor[k].Q) >> 5);
  }
}

void PackCol16To4(const TQkComplexS16* in, u8* column, int shift) {
  for (int k = 0; k < kNcfixSamples; ++k) column[k] = PackComplex(in[k], shift);
}

// Frequency indices -2..+2 (the DC and the +-1, +-2 kHz lines) of every column are cleared.
void ZeroRow(u8* matrix, int columns) {
  for (int c = 0; c < columns; ++c) {
    u8* col = matrix + c * kNcfixColumnBytes;
    col[0] = col[1] = col[2] = 0;
    col[1022] = col[1023] = 0;
  }
}

}  // namespace

int NcfixWorkAttach(TQkNcfixWork* work, const u8* matrix, const u8* acc) {
  const auto base = reinterpret_cast<uintptr_t>(work);
  const auto m = reinterpret_cast<uintptr_t>(matrix), a = reinterpret_cast<uintptr_t>(acc);
  if (work == nullptr || m < base || a < base || m - base > 0xFFFFFFFFu || a - base > 0xFFFFFFFFu) return -1;
  work->matrixOffset = static_cast<u32>(m - base);
  work->accOffset = static_cast<u32>(a - base);
  return 0;
}

void NcfixRawSample(int bits, const u8* ms, int s, int* i, int* q) {
  const u8* word = ms + NcfixRawWordOffset(bits, 0, 0, s);
  const int group = bits == 1 ? 8 : 4;
  const int j = s % group, perByte = group / 2;
  const u8 byte = j < perByte ? word[1] : word[0];
  if (bits == 1)
    ByteLevels1(byte, j % perByte, i, q);
  else
    ByteLevels2(byte, j % perByte, i, q);
}

int QuantizationFactorRow16(const TQkComplexS16* values, int count, int def) {
  return QuantizationEstimate(values, count, def);
}
int QuantizationFactorCol(const TQkComplexS16* values, int count, int def) {
  return QuantizationEstimate(values, count, def);
}

void Window(s32 out[kNcfixBins]) {
  for (int k = 0; k < kNcfixBins / 2; ++k) {
    out[k] = (kWindowBase + kWindowStep * (k + 1)) >> 1;
    out[kNcfixBins - 1 - k] = out[k];
  }
}

void RowFFT16(int rows, const u8* raw, TQkNcfixWork* work) { RowFFT(1, rows, raw, work); }
void RowFFT16_2Bit(int rows, const u8* raw, TQkNcfixWork* work) { RowFFT(2, rows, raw, work); }

namespace {

constexpr u64 kRowStoreMagic = 0x3157'4f52'5846'434eull;

// 64-bit hash of n bytes (n a multiple of 8): multiply-xor per word.
u64 HashWords(const u8* p, u32 n) {
  u64 h = 0x243F'6A88'85A3'08D3ull ^ n;
  for (u32 i = 0; i + 8 <= n; i += 8) {
    u64 w;
    std::memcpy(&w, p + i, sizeof(w));
    h = (h ^ w) * 0x9E37'79B9'7F4A'7C15ull;
    h ^= h >> 29;
  }
  return h;
}

u8* SlotBytes(const TQkNcfixRowStore& store, int slot) {
  return reinterpret_cast<u8*>(store.header) - static_cast<size_t>(slot + 1) * kNcfixRowBytes;
}

}  // namespace

u32 NcfixRowStoreBytes(int rows) {
  const int n = std::clamp(rows, 0, kNcfixRowStoreSlots);
  return static_cast<u32>(sizeof(TQkNcfixRowStoreHeader)) + static_cast<u32>(n) * kNcfixRowBytes + 8u;
}

TQkNcfixRowStore NcfixRowStoreAt(u8* pad, u32 padSize, u32 used) {
  TQkNcfixRowStore store{nullptr, 0};
  constexpr u32 header = sizeof(TQkNcfixRowStoreHeader);
  if (pad == nullptr || used > padSize || padSize - used < NcfixRowStoreBytes(1)) return store;
  // The header ends on an 8-byte boundary at the end of the pad; the slots grow down from it,
  // so managers that carve different amounts still agree on where every slot is.
  const uintptr_t end = (reinterpret_cast<uintptr_t>(pad) + padSize) & ~uintptr_t{7};
  store.header = reinterpret_cast<TQkNcfixRowStoreHeader*>(end - header);
  const uintptr_t free = end - header - (reinterpret_cast<uintptr_t>(pad) + used);
  store.capacity = static_cast<int>(std::min<uintptr_t>(free / kNcfixRowBytes, kNcfixRowStoreSlots));
  if (store.capacity <= 0) return {nullptr, 0};
  if (store.header->magic != kRowStoreMagic) {
    std::memset(store.header, 0, header);
    store.header->magic = kRowStoreMagic;
  }
  return store;
}

void NcfixPackRow(int bits, int c, const u8* raw, TQkNcfixWork* work, const TQkNcfixRowStore* store) {
  const u32 rowRaw = bits == 1 ? 4096u : 8192u;
  const u8* samples = raw + static_cast<size_t>(rowRaw) * static_cast<u32>(c);
  u8* matrix = NcfixMatrix(work);
  const bool stored = store != nullptr && store->capacity > 0 && store->header != nullptr;
  TQkNcfixRowSlot* slot = nullptr;
  u8* bytes = nullptr;
  u64 rawHash = 0;
  if (stored) {
    const int s = c % store->capacity;
    slot = &store->header->slots[s];
    bytes = SlotBytes(*store, s);
    rawHash = HashWords(samples, rowRaw);
    if (slot->format == static_cast<u32>(bits) && slot->rawHash == rawHash &&
        slot->packedHash == HashWords(bytes, kNcfixRowBytes)) {
      std::memcpy(matrix, bytes, kNcfixRowBytes);
      ++store->header->hits;
      return;
    }
  }
  work->rowShift = kNcfixShiftUndetermined;
  work->colShift = kNcfixShiftUndetermined;
  RowFFT(bits, 1, samples, work);
  PrepareFFT1KForAllSVs(1, work);
  if (stored) {
    std::memcpy(bytes, matrix, kNcfixRowBytes);
    slot->format = static_cast<u32>(bits);
    slot->rawHash = rawHash;
    slot->packedHash = HashWords(bytes, kNcfixRowBytes);
    ++store->header->stores;
  }
}

#if defined(__x86_64__)
namespace {

// A column's nibbles k .. k + 7 as I and Q in 32-bit lanes (sign-extended).
__attribute__((target("avx2"))) inline void ColumnNibbles(const u8* column, int k, __m256i* i, __m256i* q) {
  const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + k)));
  *i = _mm256_srai_epi32(_mm256_slli_epi32(v, 28), 28);
  *q = _mm256_srai_epi32(_mm256_slli_epi32(v, 24), 28);
}

// UnpackCol4To32, DC_CANCELColumn and CmplxMult_32bitx8bit_to16bit of one column, eight samples
// a step with their integer steps (the sums are of nibbles times 2048, exact in 32 bits).
__attribute__((target("avx2"))) void ColumnFrontAvx2(const u8* column, const TQkComplexS8* phasor,
                                                     TQkComplexS16* out) {
  __m256i si = _mm256_setzero_si256(), sq = _mm256_setzero_si256();
  for (int k = 0; k < kNcfixSamples; k += 8) {
    __m256i i, q;
    ColumnNibbles(column, k, &i, &q);
    si = _mm256_add_epi32(si, i);
    sq = _mm256_add_epi32(sq, q);
  }
  alignas(32) s32 li[8], lq[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(li), si);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lq), sq);
  s32 ti = 0, tq = 0;
  for (int j = 0; j < 8; ++j) {
    ti += li[j];
    tq += lq[j];
  }
  const __m256i di = _mm256_set1_epi32((ti * 2048 + 512) >> 10), dq = _mm256_set1_epi32((tq * 2048 + 512) >> 10);
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  for (int k = 0; k < kNcfixSamples; k += 8) {
    __m256i i, q;
    ColumnNibbles(column, k, &i, &q);
    i = _mm256_sub_epi32(_mm256_slli_epi32(i, 11), di);
    q = _mm256_sub_epi32(_mm256_slli_epi32(q, 11), dq);
    const __m256i ph = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(phasor + k)));
    const __m256i pi = _mm256_srai_epi32(_mm256_slli_epi32(ph, 16), 16), pq = _mm256_srai_epi32(ph, 16);
    const __m256i re = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_mullo_epi32(i, pi), _mm256_mullo_epi32(q, pq)), 5);
    const __m256i im = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(q, pi), _mm256_mullo_epi32(i, pq)), 5);
    // Low 16 bits of each part, I first: the TQkComplexS16 layout.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_or_si256(_mm256_and_si256(re, low), _mm256_slli_epi32(im, 16)));
  }
}

// PackCol16To4 eight samples a step.
__attribute__((target("avx2"))) void ColumnPackAvx2(const TQkComplexS16* in, u8* column, int shift) {
  for (int k = 0; k < kNcfixSamples; k += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k));
    const u64 eight = PackEightAvx2(_mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16), _mm256_srai_epi32(v, 16), shift);
    std::memcpy(column + k, &eight, sizeof eight);
  }
}

}  // namespace
#endif

void PrepareFFT1KForAllSVs(int rows, TQkNcfixWork* work) {
  u8* matrix = NcfixMatrix(work);
  s32* unpacked = work->scratch.words + kColUnpack;
  TQkComplexS16* rotated = work->scratch.c16 + kColRotated;
  TQkComplexS16* spectrum = work->scratch.c16 + kColFft;
#if defined(__x86_64__)
  if (QkDspWideActive()) {
    for (int b = 0; b < kNcfixBins; ++b)
      for (int r = 0; r < rows; ++r) {
        u8* column = matrix + (b + kNcfixBins * r) * kNcfixColumnBytes;
        ColumnFrontAvx2(column, work->phasors[b], rotated);
        FFT10(rotated, spectrum);
        if (work->colShift == kNcfixShiftUndetermined && b == 0 && r == 0)
          work->colShift = QuantizationFactorCol(spectrum, kNcfixSamples, kColDefaultShift);
        ColumnPackAvx2(spectrum, column, work->colShift);
      }
    ZeroRow(matrix, kNcfixBins * rows);
    return;
  }
#endif
  for (int b = 0; b < kNcfixBins; ++b) {
    for (int r = 0; r < rows; ++r) {
      u8* column = matrix + (b + kNcfixBins * r) * kNcfixColumnBytes;
      UnpackCol4To32(column, unpacked);
      DC_CANCELColumn(unpacked);
      CmplxMult_32bitx8bit_to16bit(unpacked, work->phasors[b], rotated);
      FFT10(rotated, spectrum);
      if (work->colShift == kNcfixShiftUndetermined && b == 0 && r == 0)
        work->colShift = QuantizationFactorCol(spectrum, kNcfixSamples, kColDefaultShift);
      PackCol16To4(spectrum, column, work->colShift);
    }
  }
  ZeroRow(matrix, kNcfixBins * rows);
}

void PrepareExpNCFix(TQkComplexS8 tables[kNcfixBins][kNcfixSamples]) {
  for (int k = 0; k < kNcfixBins; ++k) Generate_Exp(kPhasorReal[k], kPhasorImag[k], kNcfixSamples, tables[k]);
}

void DopplerFreq2Rational(float carrier, float drift, int doppler, int* kHz, int* subBin) {
  const float product = -carrier * drift;
  const double scaled = static_cast<double>(product) * 1e-6;
  const float f = static_cast<float>(doppler) + static_cast<float>(scaled);
  const float khz = f / 1000.0f;
  const int k = static_cast<int>(std::floor(khz));
  *kHz = k;
  *subBin = static_cast<int>(std::fabs(khz - static_cast<float>(k)) * 16.0f + 0.5f) + 1;
}

void shape_code_2048_R_ina(const s16* chips, int count, s16* out, float offset) {
  for (int i = 0; i < count; ++i) {
    const float x = static_cast<float>(i) + offset;
    const int start = static_cast<int>(x * 1023.0f * 16.0f / 1024.0f + 0.5f) - 7;
    int j = start;
    s32 sum = 0;
    for (int k = 0; k < 15; ++k) {
      if (j < 0)
        j += 16368;
      else if (j > 16367)
        j -= 16368;
      // One wrap suffices for offsets within a code period; anything else is stopped here.
      if (j < 0 || (j >> 4) > 1022) {
        qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "shape_code_2048_R_ina", "a12d,%d,%d,%f,%d,%d,%d,%d,%d",
                              j >> 4, count, static_cast<double>(offset), i, j, start, sum, kCodeTaps[k]);
        return;
      }
      sum += chips[j >> 4] * kCodeTaps[k];
      ++j;
    }
    out[i] = static_cast<s16>(sum);
  }
}
