// Complex vector kernels: products, powers, magnitude accumulation, maxima, scaling.
#include "dsp/vector_kernels.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/fft.h"
#include "dsp/lanes_avx2.h"
#include "dsp/wrap.h"

namespace {

// Does the arithmetic of the signal searches on 16-bit complex samples: products, squared powers,
// approximate magnitudes summed into 16-bit accumulators, maxima, scaling and transposes. The
// routines hold no state and allocate nothing; data passes from caller buffer to caller buffer,
// often in place. Where a loop has SSE2 or AVX2 steps, a run-time switch picks them, and a scalar
// loop written to give the same bits takes the remaining samples, or the whole vector when the
// switch is off. Several routines round the count up to a whole block, so buffers must be sized
// for the rounded count.
inline s16 Sat16(s32 v) { return static_cast<s16>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }
inline s32 Sat32(s64 v) { return static_cast<s32>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v)); }

// Real and imaginary parts of x*y as 32-bit wrap-around sums of 16 x 16-bit products.
inline s32 ProdRe(TQkComplexS16 x, TQkComplexS16 y) {
  return QkWrapSub(static_cast<s32>(x.I) * y.I, static_cast<s32>(x.Q) * y.Q);
}
inline s32 ProdIm(TQkComplexS16 x, TQkComplexS16 y) {
  return QkWrapAdd(static_cast<s32>(x.I) * y.Q, static_cast<s32>(x.Q) * y.I);
}
// The shift brings in zeros, which shows in the 16 kept bits once s exceeds 16: v = -1 with s = 20
// gives 4095, where an arithmetic shift would give -1. A count outside 0..31 gives 0, since C++
// leaves such a shift undefined.
inline s16 LogicalShr16(s32 v, int s) {
  return static_cast<s16>(s >= 32 || s < 0 ? 0u : static_cast<u32>(v) >> s);
}

// max(|I|,|Q|) + 3/8 min(|I|,|Q|) with |-32768| = 32768, the 3/8 term as ((min<<14)+(min<<13))>>16.
inline u32 Magnitude(TQkComplexS16 z) {
  // Example: I = -300, Q = 400 gives 400 + 112 = 512 (the true length is 500). The largest result,
  // for two parts of -32768, is 32768 + 12288 = 45056, so callers must deal with values above the
  // signed 16-bit range.
  const u32 ai = QkMagnitude<s32>(z.I), aq = QkMagnitude<s32>(z.Q);
  const u32 mx = std::max(ai, aq), mn = std::min(ai, aq);
  return mx + (((mn << 14) + (mn << 13)) >> 16);
}

// The count in b is the end index of the accumulators, not the number to process: startByte 8 and
// count 10 update accumulators 4 to 9 with six samples. parts must already point at the sample for
// the first of them, because sample numbering starts at 0 here.
void AddColPairs(u16* acc, const s16* parts, u32 a, u32 b) {
  const int shift = static_cast<int>(a & 0xFFFFu);
  const u32 count = b & 0xFFFFu, startByte = b >> 16;
  auto value = [&](u32 sample) -> u32 {
    const TQkComplexS16 z{parts[2 * sample], parts[2 * sample + 1]};
    const u32 m = Magnitude(z);
    const u32 v = m >= 32768u ? 32000u : m;
    return shift >= 32 ? 0u : (v >> shift) & 0xFFFFu;
  };
  u32 j = startByte / 2;
  u32 sample = 0;
  for (; j + 1 < count; j += 2, sample += 2) {
    // One 32-bit addition over two accumulators: the first one's carry enters the second.
    const u32 pair = static_cast<u32>(acc[j]) | (static_cast<u32>(acc[j + 1]) << 16);
    const u32 sum = pair + (value(sample) | (value(sample + 1) << 16));
    acc[j] = static_cast<u16>(sum);
    acc[j + 1] = static_cast<u16>(sum >> 16);
  }
  // An odd number of accumulators leaves one over; it is added alone and its carry is dropped.
  if (j < count) acc[j] = static_cast<u16>(acc[j] + value(sample));
}

}  // namespace

void CmplxMult_16Bitx16Bit_result_16Bit(TQkComplexS16* x, const TQkComplexS16* y, s16 count, const int* shift) {
  const int s = *shift;
  for (int k = 0; k < count; ++k) {
    const s32 re = ProdRe(x[k], y[k]), im = ProdIm(x[k], y[k]);
    x[k] = {LogicalShr16(re, s), LogicalShr16(im, s)};
  }
}

void CmplxMult_16Bitx16Bit_result_16BitSA(const TQkComplexS16* x, const TQkComplexS16* y, TQkComplexS16* out,
                                          u32 ctrl) {
  // ctrl packs both settings: 0x40009 means shift 9 and 0x400 = 1024 samples. A sample count of 0
  // still processes one sample, so the buffers need room for it.
  const int s = static_cast<int>(ctrl & 0xFFu);
  const u32 n = std::max<u32>(1u, ctrl >> 8);
  for (u32 k = 0; k < n; ++k) {
    const s32 re = ProdRe(x[k], y[k]), im = ProdIm(x[k], y[k]);
    out[k] = {LogicalShr16(re, s), LogicalShr16(im, s)};
  }
}

int CmplxMult_16Bitx16Bit_result_16Bit_neon(TQkComplexS16* x, const TQkComplexS16* y, int count) {
  // Rounds down to whole groups of four: with count 10 eight samples are multiplied and the last
  // two of x stay as they were.
  const int n = (count / 4) * 4;
  // The restrict qualifiers bind the caller: x and y must not overlap, so a vector cannot be
  // squared in place by passing it twice.
  s16* __restrict xp = reinterpret_cast<s16*>(x);
  const s16* __restrict yp = reinterpret_cast<const s16*>(y);
  int k = 0;
#if defined(__SSE2__)
  // Four samples per step on pmaddwd: xI yI + xQ yQ wraps (like the sums below) only at
  // 2 x (-2^15)^2, and the real part is that sum minus twice xQ yQ in 32-bit wrap-around, so
  // it is exact; the imaginary sum reaches 2^31 only in the saturating case, which pmaddwd
  // gives as INT32_MIN and one compare turns into INT32_MAX.
  const __m128i qOnly = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  const __m128i intMin = _mm_set1_epi32(INT32_MIN);
  const int vectorEnd = QkDspVectorActive() ? n : 0;
  for (; k < vectorEnd; k += 4) {
    const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xp + 2 * k));
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yp + 2 * k));
    const __m128i sum = _mm_madd_epi16(xv, yv);
    const __m128i qq = _mm_madd_epi16(_mm_and_si128(xv, qOnly), yv);
    const __m128i re = _mm_srai_epi32(_mm_sub_epi32(sum, _mm_add_epi32(qq, qq)), 9);
    const __m128i ySwapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(yv, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    __m128i im = _mm_madd_epi16(xv, ySwapped);
    im = _mm_add_epi32(im, _mm_cmpeq_epi32(im, intMin));
    im = _mm_srai_epi32(im, 9);
    // Only the low 16 bits of each part are stored. A part is therefore exact while its sum lies
    // in -2^24..2^24 - 1; a sum of 2^24 shifts to 32768 and is stored as -32768.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(xp + 2 * k), _mm_or_si128(_mm_and_si128(re, low16), _mm_slli_epi32(im, 16)));
  }
#endif
  for (; k < n; ++k) {
    const s32 xi = xp[2 * k], xq = xp[2 * k + 1], yi = yp[2 * k], yq = yp[2 * k + 1];
    const s32 re = QkWrapSub(xi * yi, xq * yq);
    // Each product lies in [-2^30 + 2^15, 2^30]: the 64-bit sum leaves the 32-bit range only
    // at 2^31 (both products (-2^15)^2), where it saturates to INT32_MAX.
    const s32 p1 = xi * yq, p2 = xq * yi;
    s32 im = QkWrapAdd(p1, p2);
    im = (p1 > 0 && p2 > 0 && im < 0) ? INT32_MAX : im;
    xp[2 * k] = static_cast<s16>(re >> 9);
    xp[2 * k + 1] = static_cast<s16>(im >> 9);
  }
  return 0;
}

void CmplxMultWithShiftS16A(TQkComplexS16* x, const TQkComplexS16* y, int count, int shift) {
  // Count 5 becomes 6, so both vectors need a valid sample after an odd count.
  const int n = count <= 0 ? 0 : (count + 1) & ~1;
  CmplxMultWithShiftS16(x, y, n, shift);
}

void CmplxMultWithShiftS16(TQkComplexS16* x, const TQkComplexS16* y, int count, int shift) {
  int k = 0;
#if defined(__SSE2__)
  // Four samples per step on pmaddwd: its sums wrap in 32 bits like the ones below (the real
  // part is xI yI + xQ yQ minus twice xQ yQ), and an arithmetic shift by the count clamped to
  // 0..31 is the one below.
  if (QkDspVectorActive()) {
    const __m128i qOnly = _mm_set1_epi32(static_cast<int>(0xFFFF0000u)), low16 = _mm_set1_epi32(0xFFFF);
    // The lower clamp matters as much as the upper one: the SSE2 shift reads its count as
    // unsigned, so a negative count would fill each lane with its sign, while QkShr leaves the
    // value unshifted.
    const __m128i by = _mm_cvtsi32_si128(std::clamp(shift, 0, 31));
    s16* xp = reinterpret_cast<s16*>(x);
    const s16* yp = reinterpret_cast<const s16*>(y);
    for (; k + 4 <= count; k += 4) {
      const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xp + 2 * k));
      const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yp + 2 * k));
      const __m128i sum = _mm_madd_epi16(xv, yv), qq = _mm_madd_epi16(_mm_and_si128(xv, qOnly), yv);
      const __m128i re = _mm_sra_epi32(_mm_sub_epi32(sum, _mm_add_epi32(qq, qq)), by);
      const __m128i ySwapped =
          _mm_shufflehi_epi16(_mm_shufflelo_epi16(yv, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
      const __m128i im = _mm_sra_epi32(_mm_madd_epi16(xv, ySwapped), by);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(xp + 2 * k),
                       _mm_or_si128(_mm_and_si128(re, low16), _mm_slli_epi32(im, 16)));
    }
  }
#endif
  for (; k < count; ++k) {
    const s32 re = ProdRe(x[k], y[k]), im = ProdIm(x[k], y[k]);
    x[k] = {static_cast<s16>(QkShr(re, shift)), static_cast<s16>(QkShr(im, shift))};
  }
}

void AbsoluteOfFftRow(const TQkComplexS16* row, s32* out, int count, int q) {
  assert(count >= 2 && count % 2 == 0);
  // A power grows with the square of the amplitude, hence two bits for each step of q above 16: q
  // = 18 shifts by 4. For q up to 16 nothing is shifted.
  const int shift = 2 * (q - 16);
  for (int k = 0; k < count; ++k) {
    const TQkComplexS16 z = row[count + k];  // read before out[k] may overwrite it
    // The sum wraps in one case only, both parts at -32768: 2^30 + 2^30 becomes INT32_MIN, which
    // the sign-filling shift below keeps negative.
    const s32 p = QkWrapAdd(static_cast<s32>(z.I) * z.I, static_cast<s32>(z.Q) * z.Q);
    out[k] = shift >= 32 ? (p < 0 ? -1 : 0) : QkShr(p, shift);
  }
}

void SumRowOfAbs(s32* rows, int count, int k) {
  assert(count >= 4 && count % 4 == 0);
  // Row 0 is the source and row k + 2 the accumulator: with k = 0 and count = 1024 the sums go to
  // values 2048 to 3071.
  s32* dst = rows + static_cast<long>(k + 2) * count;
  for (int i = 0; i < count; ++i) dst[i] = QkWrapAdd(dst[i], rows[i]);
}

void AddCol_16UtilASM(u16* acc, const TQkComplexS16* iq, u32 a, u32 b) {
  const u32 startByte = b >> 16, offset = a >> 16;
  AddColPairs(acc, reinterpret_cast<const s16*>(iq) + ((startByte + offset) & 0xFFFFu), a, b);
}

void AddCol_16UtilODDASM(u16* acc, const TQkComplexS16* iq, u32 a, u32 b) {
  const u32 startByte = b >> 16, offset = a >> 16;
  // A start byte of 40000 with offset 30000 reaches part 70000 here; the masked variant would
  // start at part 4464.
  AddColPairs(acc, reinterpret_cast<const s16*>(iq) + (startByte + offset), a, b);
}

void AddCol_16UtilAsmOddCase(u16* acc, const TQkComplexS16* iq, u32 a, u32 b) {
  const int shift = static_cast<int>(a & 0xFFFFu);
  const u32 offset = a >> 16, count = b & 0xFFFFu, start = b >> 16;
  // Unlike in AddColPairs, count is the number of accumulators updated and start is an index, not
  // a byte position. Each accumulator wraps by itself, with no carry into its neighbour.
  for (u32 i = 0; i < count; ++i) {
    const TQkComplexS16 z = iq[offset + i];
    const u32 ai = QkMagnitude<s32>(z.I), aq = QkMagnitude<s32>(z.Q);
    const u32 m = std::max(ai, aq) + (3u * std::min(ai, aq)) / 8u;
    const u32 v = (z.I == -32768 || z.Q == -32768 || static_cast<s16>(m) < 0) ? 32000u : m;
    acc[start + i] = static_cast<u16>(acc[start + i] + (shift >= 32 ? 0u : v >> shift));
  }
}

#if defined(__x86_64__)
namespace {
// The SSE2 loop below sixteen samples per step; the magnitudes are put back in sample order
// before the accumulators are added.
__attribute__((target("avx2"))) void AddCol1024Avx2(s16* acc, const TQkComplexS16* iq) {
  for (int k = 0; k < 1024; k += 16) {
    const TQkPartsAvx2 p = QkPartsAvx2(reinterpret_cast<const s16*>(iq + k));
    // The selector 0xD8 takes the 64-bit quarters in the order 0, 2, 1, 3.
    const __m256i m = _mm256_permute4x64_epi64(QkMagnitudeSat8Avx2(p), 0xD8);
    __m256i* out = reinterpret_cast<__m256i*>(acc + k);
    _mm256_storeu_si256(out, _mm256_adds_epi16(_mm256_loadu_si256(out), m));
  }
}
}  // namespace
#endif

void AddCol_16Util1024_neon(s16 acc[1024], const TQkComplexS16 iq[1024]) {
  int k = 0;
#if defined(__x86_64__)
  if (QkDspWideActive()) return AddCol1024Avx2(acc, iq);
#endif
#if defined(__SSE2__)
  // Eight samples per step in saturating 16-bit lanes: doubling three times saturates as 8 x
  // does, and adding min three times moves one way only, so it saturates as 3 min does.
  const int vectorEnd = QkDspVectorActive() ? 1024 : 0;
  for (; k < vectorEnd; k += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iq + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iq + k + 4));
    const __m128i re = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    const __m128i im = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
    const __m128i sRe = _mm_srai_epi16(re, 15), sIm = _mm_srai_epi16(im, 15);
    const __m128i ai = _mm_sub_epi16(_mm_xor_si128(re, sRe), sRe);  // |-32768| stays -32768
    const __m128i aq = _mm_sub_epi16(_mm_xor_si128(im, sIm), sIm);
    const __m128i mx = _mm_max_epi16(ai, aq), mn = _mm_min_epi16(ai, aq);
    __m128i m = _mm_adds_epi16(mx, mx);
    m = _mm_adds_epi16(m, m);
    m = _mm_adds_epi16(m, m);
    m = _mm_adds_epi16(_mm_adds_epi16(_mm_adds_epi16(m, mn), mn), mn);
    __m128i* out = reinterpret_cast<__m128i*>(acc + k);
    _mm_storeu_si128(out, _mm_adds_epi16(_mm_loadu_si128(out), _mm_srai_epi16(m, 3)));
  }
#endif
  for (; k < 1024; ++k) {
    // 16-bit absolute values: |-32768| stays -32768.
    const s16 ai = static_cast<s16>(iq[k].I < 0 ? -iq[k].I : iq[k].I);
    const s16 aq = static_cast<s16>(iq[k].Q < 0 ? -iq[k].Q : iq[k].Q);
    const s16 mx = std::max(ai, aq), mn = std::min(ai, aq);
    // Example: parts 400 and 300 give (3200 + 900) >> 3 = 512. From a larger part of 4096 on, 8 mx
    // saturates, so one sample adds at most 4095 and an accumulator starting at 0 takes eight such
    // samples (32760) before it saturates.
    const s16 m = Sat16(Sat16(8 * mx) + 3 * mn);
    acc[k] = Sat16(acc[k] + (m >> 3));
  }
}

void find_max_abs_c(const TQkComplexS16* v, s32* maxPower, s16* index, int count) {
  assert(count < 16384);  // the index is 16-bit
  s32 best = 0;
  s16 at = 0;
  for (int k = 0; k < count; ++k) {
    const s32 p = QkWrapAdd(static_cast<s32>(v[k].I) * v[k].I, static_cast<s32>(v[k].Q) * v[k].Q);
    // With >= against a start of 0, an all-zero vector reports power 0 at its last index, not at
    // 0.
    if (p >= best) {
      best = p;
      at = static_cast<s16>(k);
    }
  }
  *maxPower = best;
  *index = at;
}

void FindMaxAbsValOf32arr(const s32* v, s32* max, int count, s32 start) {
  // Each step covers eight values: count 5 makes two steps and reads 16 values, and a count of 0
  // or less still reads 8. The buffer must hold them, and stale values in the padding would enter
  // the maximum.
  const int steps = std::max(1, (count + 3) / 4);
  s32 best = start;
  // The XOR gives -v - 1 for negative v: -5 counts as 4, and INT32_MIN becomes INT32_MAX without
  // overflow.
  for (int i = 0; i < 8 * steps; ++i) best = std::max(best, v[i] ^ (v[i] >> 31));
  *max = best;
}

void ScaleDownto16(TQkComplexS16* out, const s32 (*in)[2], int count, int shift) {
  // Count 5 gives three steps of four, so 12 samples are read and written.
  const int n = 4 * std::max(1, (count + 1) / 2);
  for (int k = 0; k < n; ++k) {
    const s32 re = in[k][0], im = in[k][1];  // read both before out (4 bytes) may overlap in
    // The low 16 bits are kept without saturation, so the shift must be large enough to bring the
    // block into 16 bits.
    out[k] = {static_cast<s16>(QkShr(re, shift)), static_cast<s16>(QkShr(im, shift))};
  }
}

void ScaleUPto32(const s32* in, s32* out, int count, int shift) {
  const int n = 8 * std::max(1, (count + 3) / 4);
  for (int k = 0; k < n; ++k) out[k] = QkWrapShl(in[k], shift);
}

void MatrixTransposeS16InPlaceA(TQkComplexS16* m, int n, int shift, int log2Stride) {
  const long stride = 1L << log2Stride;
  auto word = [&](long r, long c) -> u32* { return reinterpret_cast<u32*>(m + r * stride + c); };
  auto shl = [&](u32 v) { return shift >= 32 || shift < 0 ? 0u : v << shift; };
  for (long r = 0; r < n; ++r) {
    *word(r, r) = shl(*word(r, r));
    // Starting right of the diagonal visits each pair once; a full column loop would swap every
    // pair back.
    for (long c = r + 1; c < n; ++c) {
      const u32 a = *word(r, c), b = *word(c, r);
      *word(r, c) = shl(b);
      *word(c, r) = shl(a);
    }
  }
}

void MatrixTransposeS16CopyA(const u32* in, u32* out, int cols, int rows) {
  // With rows = 2 and cols = 3, in[3] (row 1, column 0) goes to out[1]. The buffers must not
  // overlap, as nothing is saved before it is overwritten.
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) out[c * rows + r] = in[r * cols + c];
}

void ClearDatabuff2048byte_neon(void* buffer) { std::memset(buffer, 0, 2048); }

void Mult_by_Data_BitsUtil(const u32* bits, s32* data, int count) {
  for (int p = 0; p < count; ++p) {
    // Four pairs share one word, lowest byte first: pair 5 takes bits 8 to 15 of bits[1].
    const s8 bit = static_cast<s8>(bits[p / 4] >> (8 * (p % 4)));
    if (bit == -1) {
      // The complement is -v - 1, not -v: 100 becomes -101. It cannot overflow, even for
      // INT32_MIN.
      data[2 * p] = ~data[2 * p];
      data[2 * p + 1] = ~data[2 * p + 1];
    } else if (bit == 0) {
      data[2 * p] = data[2 * p + 1] = 0;
    }
  }
}

// The result is exact while the sum stays below 2^31; I = 46341 alone already wraps to a negative
// value.
void AbsValueAsm(s32* out, int I, int Q) { *out = QkWrapAdd(QkWrapMul(I, I), QkWrapMul(Q, Q)); }

void MemCopyLocal(u32* dst, const u32* src, int count) {
  // Without the test a negative count would turn into a huge size_t.
  if (count > 0) std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(u32));
}
