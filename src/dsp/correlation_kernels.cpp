// Kernels of the software snap-compression model.
#include "dsp/correlation_kernels.h"

#include <cassert>

#include "dsp/wrap.h"

namespace {

// Byte b (0..3) of the 32-bit word in stream order: 1, 0, 3, 2.
constexpr int kStreamByte[4] = {1, 0, 3, 2};

// The 32 stream bits of the word at `bytes`, in stream order, as 0/1.
template <typename Emit>
void ForEachStreamBit(const u8* bytes, Emit emit) {
  for (int b = 0; b < 4; ++b) {
    const u32 v = bytes[kStreamByte[b]];
    for (int t = 0; t < 8; ++t) emit(8 * b + t, (v >> t) & 1u);
  }
}

// The last two arguments are the values written for bit 0 and bit 1, which lets the signed and the
// 0/1 unpackers share this loop.
void UnpackStream(const u8* bytes, s16* out, int words, s16 zero, s16 one) {
  for (int w = 0; w < words; ++w)
    ForEachStreamBit(bytes + 4 * w, [&](int i, u32 bit) { out[32 * w + i] = bit ? one : zero; });
}

inline s16 Low16(s32 v) { return static_cast<s16>(v); }

void Fold(TQkComplexS16 x[2048], s32 c, s32 s) {
  for (int k = 0; k < 1024; ++k) {
    const TQkComplexS16 y = x[1024 + k];
    // Unity is c = 256. The two products are combined before the shift, so they are rounded once.
    const s32 re = QkWrapSub(QkWrapMul(c, s32{y.I}), QkWrapMul(s, s32{y.Q})) >> 8;
    const s32 im = QkWrapAdd(QkWrapMul(c, s32{y.Q}), QkWrapMul(s, s32{y.I})) >> 8;
    x[k].I = Low16(QkWrapAdd(s32{x[k].I}, re));
    x[k].Q = Low16(QkWrapAdd(s32{x[k].Q}, im));
  }
}

// Groups is the number of groups, not their length: 32 groups take two code words each, 64 groups
// take one.
template <int Groups>
void IntegrateGroups(const u16 x[1024], const u32 code[64], s32 out[2], const s16 phasors[Groups][2]) {
  constexpr int kSize = 1024 / Groups, kShift = Groups == 32 ? 2 : 1;
  s32 re = 0, im = 0;
  for (int g = 0; g < Groups; ++g) {
    // Each lane starts at 0x80 so that it can move both ways. A lane sum must stay within
    // -128..127, otherwise the low lane carries into the high one.
    u16 acc = 0x8080;
    for (int w = 0; w < kSize / 16; ++w) {
      const u32 word = code[g * (kSize / 16) + w];
      for (int k = 0; k < 16; ++k) {
        const u16 v = x[g * kSize + 16 * w + k];
        acc = static_cast<u16>((word >> k) & 1u ? acc + v : acc - v);
      }
      acc = static_cast<u16>(acc + (word >> 16));
    }
    // This removes the bias and also flips the sign: a low-lane sum of 3 leaves 0x83 and gives -3.
    const s32 vi = 0x80 - (acc & 0xFF), vq = 0x80 - (acc >> 8);
    const s32 c = phasors[g][0], s = phasors[g][1];
    // The shift is applied to each group before the addition, so rounding happens once per group.
    re = QkWrapAdd(re, QkWrapSub(vi * c, vq * s) >> kShift);
    im = QkWrapAdd(im, QkWrapAdd(vi * s, vq * c) >> kShift);
  }
  // The imaginary sum comes first here, the reverse of the I, Q order in Mult_and_Integrate.
  out[0] = im;
  out[1] = re;
}

}  // namespace

void Unpack_nByte_1bit_To_16bit(const u32* bits, s16* out, int samples, int shift) {
  assert(samples % 16 == 0);
  const s16 v = static_cast<s16>(QkWrapShl(1, shift));
  // At least one word is processed, so even zero samples read 4 bytes and write 32 values.
  UnpackStream(reinterpret_cast<const u8*>(bits), out, samples >= 32 ? samples / 16 : 1, v, static_cast<s16>(-v));
}

void Unpack_nByte_1bit_To_16bitU(const u32* bits, s16* out, int samples, int /*shift*/) {
  assert(samples % 16 == 0);
  UnpackStream(reinterpret_cast<const u8*>(bits), out, samples >= 32 ? samples / 16 : 1, 0, 1);
}

void Unpack1Bit_asm(const u16 in[256], s16 out[4096]) {
  // 128 words are 512 bytes, two milliseconds of the stream. The amplitude equals a shift of 5 in
  // Unpack_nByte_1bit_To_16bit.
  UnpackStream(reinterpret_cast<const u8*>(in), out, 128, 32, -32);
}

void sum_2msec_into_1msec(TQkComplexS16 x[2048], const s32 p[2]) { Fold(x, p[0], p[1]); }

void sum_2msec_into_1msec2(TQkComplexS16 x[2048], u32 phasor) {
  // The s16 casts restore the sign of each half: 0xFF00 must act as -256, not 65280.
  Fold(x, static_cast<s16>(phasor & 0xFFFFu), static_cast<s16>(phasor >> 16));
}

void MultVec_S16xS8_n(TQkComplexS16* x, const TQkComplexS8* w, int count) {
  assert(count > 0 && count % 4 == 0);
  // With assertions compiled out, a count below 4 still processes four samples, so both buffers
  // need that many.
  const int n = count >= 4 ? count : 4;
  for (int k = 0; k < n; ++k) {
    const s32 xi = x[k].I, xq = x[k].Q, wi = w[k].I, wq = w[k].Q;
    x[k] = {Low16(xi * wi - xq * wq), Low16(xi * wq + xq * wi)};
  }
}

void Mult_and_Integrate(int /*ignored*/, const s16 code[1024], s32 out[2], const TQkComplexS16 x[1024]) {
  s32 i = 0, q = 0;
  for (int k = 0; k < 1024; ++k) {
    i = QkWrapAdd(i, s32{x[k].I} * code[k]);
    q = QkWrapAdd(q, s32{x[k].Q} * code[k]);
  }
  out[0] = i;
  out[1] = q;
}

void Mult_and_Integrate1023(int /*ignored*/, const u16 code[128], s32 out[2], const TQkComplexS16 x[1024]) {
  s32 i = 0, q = 0;
  for (int k = 0; k < 1024; ++k) {
    // Zero extension makes -1 count as 65535. The low 16 bits of each sum still match a signed
    // correlation, but the upper bits do not.
    const s32 xi = static_cast<u16>(x[k].I), xq = static_cast<u16>(x[k].Q);
    const bool add = (code[k / 8] >> (k % 8)) & 1u;
    i = add ? QkWrapAdd(i, xi) : QkWrapSub(i, xi);
    q = add ? QkWrapAdd(q, xq) : QkWrapSub(q, xq);
  }
  out[0] = i;
  out[1] = q;
}

void quantizeTo4Bit(TQkComplexS16 x[1024], int /*ignored*/) {
  // The shift rounds down, so 1023 becomes 0 while -1 stays -1.
  for (int k = 0; k < 1024; ++k) x[k] = {static_cast<s16>(x[k].I >> 10), static_cast<s16>(x[k].Q >> 10)};
}

void Mult_and_IntegrateGroups32(const u16 x[1024], const u32 code[64], s32 out[2], const s16 phasors[32][2]) {
  IntegrateGroups<32>(x, code, out, phasors);
}

void Mult_and_IntegrateGroups16(const u16 x[1024], const u32 code[64], s32 out[2], const s16 phasors[64][2]) {
  IntegrateGroups<64>(x, code, out, phasors);
}

void unpackSum_Nmsec_into_1msec_by_Table(const u8* raw, const u32 table[32], s8 out[2048]) {
  for (int w = 0; w < 64; ++w) {
    u32 idx[32] = {};  // 16 samples of this word: I index at 2j, Q index at 2j + 1
    // The five bits of one part form an index from 0 to 31; ones in milliseconds 0 and 4 alone
    // give 16 + 1 = 17.
    for (int m = 0; m < 5; ++m)
      ForEachStreamBit(raw + 256 * m + 4 * w, [&](int i, u32 bit) { idx[i] |= bit << (4 - m); });
    for (int j = 0; j < 16; ++j) {
      const u16 sum = static_cast<u16>((table[idx[2 * j]] & 0xFFFFu) + (table[idx[2 * j + 1]] >> 16));
      // The byte is made signed before the shift so that its sign is kept: 0xF8 is -8 and gives
      // -1, not 31.
      out[2 * (16 * w + j)] = static_cast<s8>(static_cast<s8>(sum & 0xFF) >> 3);
      out[2 * (16 * w + j) + 1] = static_cast<s8>(static_cast<s8>(sum >> 8) >> 3);
    }
  }
}

void pack_Cacode(const s32 in[512], u16 out[64]) {
  for (int h = 0; h < 64; ++h) {
    u32 v = 0;
    for (int k = 0; k < 8; ++k) {
      const u32 word = static_cast<u32>(in[8 * h + k]);
      // A negative low half also sets this bit, since it reads as at least 32768; exactly 4096
      // does not. The word 0xFFFF2000 sets both of its bits.
      if ((word & 0xFFFFu) > 4096u) v |= 1u << (2 * k);
      if (static_cast<s16>(word >> 16) < 0) v |= 1u << (2 * k + 1);
    }
    out[h] = static_cast<u16>(v);
  }
}
