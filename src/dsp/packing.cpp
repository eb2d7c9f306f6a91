// Sample packing and unpacking between raw snaps, 16-bit vectors, the 4-bit matrix and gates.
#include "dsp/packing.h"

#include <cassert>
#include <cstring>

#include "dsp/wrap.h"

namespace {

// Indexed by the raw bit: 0 gives the positive level, 1 the negative one.
constexpr s16 k1Bit[2] = {16384, -16384};
// 2-bit code u = 2*upper + lower -> (3 - 2u) * 8192.
constexpr s16 k2Bit[4] = {24576, 8192, -8192, -24576};

// Only the two lowest bits count, so callers may pass a value with further fields above them. A
// field of 3 gives -24576.
inline s16 TwoBit(u32 nibblePair) {
  const u32 lower = nibblePair & 1u, upper = (nibblePair >> 1) & 1u;
  return k2Bit[2 * upper + lower];
}

inline int Sat4(int v) { return v < -8 ? -8 : (v > 7 ? 7 : v); }
// Left shift keeping the low 16 bits; shifts of 32 or more give 0.
inline s16 Shl16(int v, int shift) {
  // Shift counts outside 0..31 are undefined in C++, so they are caught first. Shifting as
  // unsigned lets high bits drop out: -8 by 12 gives -32768, by 13 gives 0.
  return shift >= 32 || shift < 0 ? 0 : static_cast<s16>(static_cast<u32>(v) << shift);
}
inline s16 SignExtend4(u32 nibble) { return static_cast<s16>(static_cast<int>(nibble & 15u) - ((nibble & 8u) ? 16 : 0)); }

// out[j] = (sign-extended low nibble, high nibble) x 2048 of bytes[j], j < count.
void UnpackNibbleRun(const u8* __restrict bytes, TQkComplexS16* __restrict out, int count) {
  s16* parts = reinterpret_cast<s16*>(out);
  for (int j = 0; j < count; ++j) {
    // (b << 28) >> 28 sign-extends the nibble; times 2048 it is a left shift by 11.
    const s32 b = bytes[j];
    parts[2 * j] = static_cast<s16>(static_cast<s32>(static_cast<u32>(b) << 28) >> 17);
    // Here the low nibble still lies below the wanted one, so the shift by 28 must discard it
    // before scaling; a single shift by 17 would let it leak in. Byte 0x9F gives I = -2048 and Q =
    // -14336.
    parts[2 * j + 1] = static_cast<s16>(static_cast<s32>(static_cast<u32>(b) << 24) >> 28 << 11);
  }
}

}  // namespace

void unpack_rows_1BitIII(const u8* packed, TQkComplexS16* out, int row, int count) {
  assert(count >= 0);
  // A byte holds four samples, so a row is 2 x count bytes and fills 8 x count entries of out.
  const u8* p = packed + 2 * count * row;
  for (int i = 0; i < 2 * count; ++i) {
    const u32 b = p[i];
    for (int t = 0; t < 4; ++t) {
      out[4 * i + t].I = k1Bit[(b >> (2 * t)) & 1u];
      out[4 * i + t].Q = k1Bit[(b >> (2 * t + 1)) & 1u];
    }
  }
}

void unpack_rows_2BitIII(const u8* packed, TQkComplexS16* out, int row, int count) {
  assert(count >= 0);
  // A byte holds two samples here, so the same 2 x count bytes fill only 4 x count entries.
  const u8* p = packed + 2 * count * row;
  for (int i = 0; i < 2 * count; ++i) {
    const u32 b = p[i];
    for (int t = 0; t < 2; ++t) {
      const u32 nib = (b >> (4 * t)) & 15u;
      out[2 * i + t].I = TwoBit(nib);
      out[2 * i + t].Q = TwoBit(nib >> 2);
    }
  }
}

void unpack_rows_1BitII(const u8* packed, TQkComplexS16* out, int count) {
  for (int j = 0; j < count; ++j) {
    out[j].I = k1Bit[packed[2 * j] & 1u];
    out[j].Q = k1Bit[packed[2 * j + 1] & 1u];
  }
}

// Each halfword carries four samples, two per byte as decoded by lut, and they go to the same
// position k in the four quarters of out. out therefore needs room for 4 x quarter samples.
void unpack_rows(const u16* packed, TQkComplexS16* out, int start, int quarter, int step, const s16 lut[256][4]) {
  if (quarter < 1) return;
  assert(quarter < 16384);
  // Only the low 16 bits of step count, as a signed value: 65535 walks backwards one halfword at a
  // time.
  const int stride = static_cast<s16>(step);
  const u16* w = packed + start;
  for (int k = 0; k < quarter; ++k, w += stride) {
    const s16* lo = lut[*w & 0xFFu];
    const s16* hi = lut[*w >> 8];
    out[k] = {lo[0], lo[1]};
    out[k + quarter] = {lo[2], lo[3]};
    out[k + 2 * quarter] = {hi[0], hi[1]};
    out[k + 3 * quarter] = {hi[2], hi[3]};
  }
}

namespace {

// Corner turn shared by both sample widths: halfword i of plane k gathers field k (fieldBits
// wide) of the `fields` input halfwords (fields*i + r)*S, r = 0..fields-1, the r-th at bits
// r*fieldBits. The fields are added, so the planes must be zeroed first.
const u16* CornerTurn(const u16* in, u16* const* plane, int fields, int fieldBits, int planeWords, int S) {
  const u32 mask = (1u << fieldBits) - 1u;
  for (int i = 0; i < planeWords; ++i)
    for (int r = 0; r < fields; ++r) {
      // With four 4-bit fields and inputs 0x4321, 0x8765, 0xCBA9, 0x0FED, plane 0 receives 0xD951
      // and plane 1 receives 0xEA62.
      const u32 word = in[(fields * i + r) * S];
      for (int k = 0; k < fields; ++k)
        plane[k][i] = static_cast<u16>(plane[k][i] + (((word >> (fieldBits * k)) & mask) << (fieldBits * r)));
    }
  return in + fields * planeWords * S;
}

}  // namespace

// The eight planes together cover P halfwords of out, which must be zero on entry because nothing
// here clears them. The returned pointer is P x S halfwords past in.
const u16* ReshapeMtrixUtilI(const u16* in, u16* out, int P, int S) {
  assert(P % 8 == 0);
  const int planeWords = P / 8;  // P/4 bytes
  // Planes of fields 4..7 first, then 0..3.
  u16* plane[8];
  for (int k = 0; k < 4; ++k) {
    plane[4 + k] = out + k * planeWords;
    plane[k] = out + (4 + k) * planeWords;
  }
  return CornerTurn(in, plane, 8, 2, planeWords, S);
}

const u16* ReshapeMtrixUtilI_2bit(const u16* in, u16* out, int P, int S) {
  assert(P % 4 == 0);
  const int planeWords = P / 4;  // P/2 bytes
  // Nibbles 2 and 3 go to the first two planes, 0 and 1 to the last two.
  u16* const plane[4] = {out + 2 * planeWords, out + 3 * planeWords, out, out + planeWords};
  return CornerTurn(in, plane, 4, 4, planeWords, S);
}

u8 QkPack4(TQkComplexS16 sample, int bias, int shift) {
  const int i = Sat4(QkShr<s32>(sample.I + bias, shift));
  const int q = Sat4(QkShr<s32>(sample.Q + bias, shift));
  return static_cast<u8>((i & 15) | ((q & 15) << 4));
}

// Writes one byte in each 1024-byte row, that is one column of the matrix; the matrix pointer
// itself selects which column.
void PackRow16bit_To_4bitUtil(const TQkComplexS16* in, u8* matrix, int bias, int shift, s16 first, s16 end) {
  for (int k = first; k < end; ++k) matrix[1024 * k] = QkPack4(in[k], bias, shift);
}

void PackRow16bit_To_4bitUtilAsm(const TQkComplexS16* in, u8* matrix, int bias, int shift, s16 first, s16 end) {
  // An empty or reversed range stops here, before the multiple-of-four assertion in the callee.
  if (first < end) PackRow16bit_To_4bitAsmUtil(in, matrix, bias, shift, first, end);
}

void PackRow16bit_To_4bitUtilIIT(const TQkComplexS16* in, u8* matrix, int bias, int shift, int first, int end,
                                 int column) {
  // Arguments are cut to their field widths: a shift of 16 acts as 0, and a bias of -1 becomes
  // 65535.
  const int b = static_cast<u16>(bias), s = shift & 15, c = column & 0xFF;
  const int f = static_cast<u16>(first), e = static_cast<u16>(end);
  assert((e - f) % 4 == 0);
  // The packed byte is added to what is there, so the target bytes must be zero beforehand.
  for (int k = f; k < e; ++k) matrix[8 * k + c] = static_cast<u8>(matrix[8 * k + c] + QkPack4(in[k], b, s));
}

void PackRow16bitExpandUtil(const u8 (*in)[8], u8* matrix, int first, int end) {
  for (int k = first; k < end; ++k) std::memcpy(matrix + 1024 * k, in[k], 8);
}

const TQkComplexS16* PackCol16To4(const TQkComplexS16* in, u8* matrix, int index, int shift) {
  // Half of the last kept step makes the shift round to nearest: with shift 11, 1023 packs to 0
  // and 1024 to 1. A shift of 0 needs no bias and must not form 1 << -1.
  const int bias = shift > 0 ? 1 << (shift - 1) : 0;
  u8* row = matrix + 1024 * index;
  for (int i = 0; i < 1024; ++i) row[i] = QkPack4(in[i], bias, shift);
  // Returning the next 1024 samples lets calls be chained over successive rows.
  return in + 1024;
}

const TQkComplexS16* SIMD_PackCol16(const TQkComplexS16* in, u8* matrix, int index, int shift) {
  return PackCol16To4(in, matrix, index, shift);
}

// With the shift used for packing, this restores the scale but not the lost bits: 3000 packed by
// PackCol16To4 with shift 11 comes back as 2048.
void UnpackCol4To16(const u8* matrix, TQkComplexS16* out, int column, int shift) {
  const u8* row = matrix + 1024 * column;
  for (int i = 0; i < 1024; ++i) {
    out[i].I = Shl16(SignExtend4(row[i]), shift);
    out[i].Q = Shl16(SignExtend4(row[i] >> 4), shift);
  }
}

void UnpackCol4To16_CFixA(const u8* matrix, TQkComplexS16* out, int column, int shift) {
  UnpackCol4To16(matrix, out, column, shift);
}

void SIMD_UnpackCol16(const u8* matrix, TQkComplexS16* out, int column, int shift) {
  UnpackCol4To16(matrix, out, column, shift);
}

void SIMD_UnpackCol4To16_neon_asm(const u8* matrix, TQkComplexS16* out, int column) {
  UnpackCol4To16(matrix, out, column, 11);
}

void SIMD_UnpackCol16_neon(const u8* matrix, TQkComplexS16* out, int column, int /*ignored*/, s16 m) {
  const u8* row = matrix + 1024 * column;
  // The C++ remainder keeps the sign of m, so 1024 is added to bring it into 0..1023: m = -1
  // becomes 1023.
  const int shift = ((m % 1024) + 1024) % 1024;
  // The rotation as two contiguous runs (bytes j < 1024 - shift land at j + shift, the rest
  // wrap to the start), so that each run vectorises.
  UnpackNibbleRun(row, out + shift, 1024 - shift);
  // With no rotation this run has length 0 and touches nothing.
  UnpackNibbleRun(row + (1024 - shift), out, shift);
}

// offsetShift packs a byte offset in its low 24 bits and the shift in the top 8; range packs start
// in the low half and end in the high half. Source bytes are read from the offset onward, while
// output begins at index start.
void UnpackColWithMigration16UtilASM(const u8* matrix, TQkComplexS16* out, u32 offsetShift, u32 range) {
  const u8* src = matrix + (offsetShift & 0xFFFFFFu);
  const int shift = static_cast<int>(offsetShift >> 24);
  const int start = static_cast<int>(range & 0xFFFFu), end = static_cast<int>(range >> 16);
  int i = start;
  // The test comes last, so one sample is written even when end does not exceed start.
  do {
    const u8 b = src[i - start];
    out[i].I = Shl16(SignExtend4(b), shift);
    out[i].Q = Shl16(SignExtend4(b >> 4), shift);
    ++i;
  } while (i < end);
}

void PackCol16To16(const TQkComplexS16* in, TQkComplexS16* matrix, int index) {
  TQkComplexS16* row = matrix + 1024 * index;
  // Components outside -4096..4095 do not survive the factor of 8: 5000 becomes 40000 and is
  // stored as -25536.
  for (int i = 0; i < 1024; ++i) row[i] = {static_cast<s16>(in[i].I * 8), static_cast<s16>(in[i].Q * 8)};
}

void UnpackCol16To16(const TQkComplexS16* matrix, TQkComplexS16* out, int index) {
  // A plain copy: the factor of 8 applied by PackCol16To16 stays in the samples.
  std::memcpy(out, matrix + 1024 * index, 1024 * sizeof(TQkComplexS16));
}

namespace {

// Shared by both gate unpackers; `over` decides whether a byte counts.
template <typename Over>
int UnpackGates(const s8* gates, TQkComplexS16* out, u32 a, u32 b, Over over) {
  // a holds the sample count, the padded length and the threshold in its three low bytes; b holds
  // a signed start index in its low half and the byte stride in its high half.
  u32 n = a & 0xFFu, total = (a >> 8) & 0xFFu;
  const u32 threshold = (a >> 16) & 0xFFu;
  // 8-bit halfword indices: out holds at most 128 samples, so larger counts are clamped.
  if (n > 128) n = 128;
  if (total > 128) total = 128;
  const int offset = static_cast<s16>(b & 0xFFFFu);
  const int stride = static_cast<int>(b >> 16);
  int counted = 0;
  for (u32 k = 0; k < n; ++k) {
    const s8* g = gates + static_cast<long>(stride) * (offset + static_cast<int>(k));
    out[k].I = static_cast<s16>(g[1] * 64);
    out[k].Q = static_cast<s16>(g[0] * 64);
    // A sample counts once even if both of its components exceed the threshold.
    if (over(g[1], threshold) || over(g[0], threshold)) ++counted;
  }
  for (u32 k = n; k < total; ++k) out[k] = {0, 0};
  return counted;
}

}  // namespace

int UnpackSVWithHysteresisCountUtil(const s8* gates, TQkComplexS16* out, u32 a, u32 b) {
  // The s8 is promoted to int before the negation, so -128 correctly becomes 128.
  return UnpackGates(gates, out, a, b, [](s8 v, u32 t) { return static_cast<u32>(v < 0 ? -v : v) > t; });
}

s8* UnpackSVWithHysteresisCountUtilasmOLD(s8* gates, TQkComplexS16* out, u32 a, u32 b) {
  const int counted = UnpackGates(gates, out, a, b, [](s8 v, u32 t) {
    // For a negative v the byte is 256 - |v|, so the comparison again means |v| > t: v = -5 gives
    // 251, which passes t = 4 (251 < 252) but not t = 5.
    const u32 u = static_cast<u8>(v);
    return v >= 0 ? u > t : u < 256u - t;
  });
  // The count replaces the first two gate bytes, low byte first. This must follow the unpacking,
  // which may read them, and it leaves the input changed for a later call.
  gates[0] = static_cast<s8>(counted & 0xFF);
  gates[1] = static_cast<s8>((counted >> 8) & 0xFF);
  return gates;
}

// ---- older forms nothing in the engine calls ------------------------------------------------

void unpack_rows_1BitU(const u16* in, TQkComplexS16* out, int stride, int rowLength) {
  // Word r supplies column r of eight output rows, so its eight samples land rowLength entries
  // apart.
  for (int r = 0; r < 4; ++r) {
    const u32 w = in[r * stride];
    for (int j = 0; j < 8; ++j)
      out[j * rowLength + r] = {k1Bit[(w >> (2 * j)) & 1u], k1Bit[(w >> (2 * j + 1)) & 1u]};
  }
}

// Spreads each 2-bit field over a halfword, first bit in the low byte and second in the high:
// field 2 becomes 0x0100. Values are assigned, so out need not be cleared. On a little-endian
// machine these are the byte pairs unpack_rows_1BitII reads.
const u16* ReshapeMtrixUtil(const u16* in, u16* out, int P, int S) {
  for (int i = 0; i < P; ++i) {
    const u32 w = in[i * S];
    for (int k = 0; k < 8; ++k)
      out[k * P + i] = static_cast<u16>(((w >> (2 * k)) & 1u) | (((w >> (2 * k + 1)) & 1u) << 8));
  }
  return in + P * S;
}

u8 Pack16bit_to_4bit_routine(TQkComplexS16 sample, int bias, int shift) { return QkPack4(sample, bias, shift); }

void PackRow16bit_To_4bitAsmUtil(const TQkComplexS16* in, u8* matrix, int bias, int shift, int first, int end) {
  // Rows are written four at a time, so any other length would run past end.
  assert((end - first) % 4 == 0);
  for (int k = first; k < end; k += 4)
    for (int j = 0; j < 4; ++j) matrix[1024 * (k + j)] = QkPack4(in[k + j], bias, shift);
}

// Gathers sample k from eight input rows of 1024 into eight bytes, rows 0..3 in the first word and
// 4..7 in the second, lowest row in the lowest byte. The output step is 1024 words, not bytes.
void PackRow16bit_To_4bitUtilII(const TQkComplexS16* in, u32* out, int bias, int shift, int first, int end) {
  for (int k = first; k < end; ++k) {
    u32 w[2] = {0, 0};
    for (int v = 0; v < 8; ++v)
      w[v / 4] |= static_cast<u32>(Pack16bit_to_4bit_routine(in[1024 * v + k], bias, shift)) << (8 * (v % 4));
    out[1024 * k] = w[0];
    out[1024 * k + 1] = w[1];
  }
}

// Transposes four 1024-byte rows: byte i of row r becomes byte r of output row i.
void pack_rows_4bitsPartialU(const u8* rows, u8* out, int count) {
  for (int i = 0; i < count; ++i)
    for (int r = 0; r < 4; ++r) out[1024 * i + r] = rows[1024 * r + i];
}

// Source and destination rows are numbered separately: inStart = 3, first = 10, end = 12 copies
// rows 3 and 4 to rows 10 and 11.
void PackRow16bitExpandUtilAsm(const u8 (*in)[8], u8* matrix, int inStart, int first, int end) {
  for (int k = first; k < end; ++k) std::memcpy(matrix + 1024 * k, in[inStart + (k - first)], 8);
}
