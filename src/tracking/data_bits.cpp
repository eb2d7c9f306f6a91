// Predicted navigation bits (IS-GPS-200 Rev. N, 20.3.3.1, 20.3.3.2, 20.3.5.2).
#include "tracking/data_bits.h"

#include <cstring>

#include "common/log.h"
#include "tracking/nav_words.h"

namespace {

s8 Pm(u32 bit) { return bit != 0 ? s8{1} : s8{-1}; }
u32 Bit01(s8 b) { return b == 1 ? 1u : 0u; }

u32 SubframeId(u32 seconds) { return (seconds % 30) / 6 + 1; }

// TOW count of the subframe that starts after seconds (IS-GPS-200 20.3.3.2): the count of the
// end of the week is 0 again.
u32 TowCountAfter(u32 seconds) { return ((seconds + 6) / 6) % kQkTowCountLimit; }

constexpr u32 kDefaultTlm = 0x8Bu;  // preamble; the 22 bits after it predicted as 1

// HOW d1..d22 (IS-GPS-200 20.3.3.2): d1..d17 TOW count, d18 alert 0, d19 anti-spoof,
// d20..d22 subframe id.
void HowBits(u32 tow, u8 antiSpoof, u32 id, s8* bits22) {
  for (int k = 0; k < 17; ++k) bits22[k] = Pm((tow >> (16 - k)) & 1u);
  bits22[17] = -1;
  bits22[18] = Pm(antiSpoof);
  for (int k = 0; k < 3; ++k) bits22[19 + k] = Pm((id >> (2 - k)) & 1u);
}

}  // namespace

int HowDataBitsGenerator(u32 time, u8 antiSpoof, s8* bits22, u8* valid) {
  HowBits(TowCountAfter(time), antiSpoof, SubframeId(time), bits22);
  *valid = 1;
  return 0;
}

int DataBitsGenerator(u32 time, u8 antiSpoof, u8 satellite, int useBits,
                      const TQkBitsData* bitsStore, s8* bits60, u8* valid) {
  std::memset(bits60, 0, kQkPredictedBytes);
  *valid = 0;
  if (time % 6 == 0) return HowDataBitsGenerator(time, antiSpoof, bits60, valid);
  if (useBits == 0) return 0;
  const u32 subframe = SubframeId(time);
  if (subframe > 3) return 0;
  if (bitsStore == nullptr || satellite < 1 || satellite > kQkAidingMaxPrn ||
      (bitsStore->satelliteMask & (1u << (satellite - 1))) == 0) {
    *valid = 1;  // nothing stored: 22 zeros, no prediction
    return 0;
  }
  // The record holds the subframe from word 3 (bit 60) on; the bits from the second's start.
  const s32 first = 50 * static_cast<s32>(time % 6) - 60;
  s32 count = 0;
  if (first >= 0)
    ConvertCompressBitsToRealBits(bitsStore->subframes[satellite][subframe - 1], bits60,
                                  kQkHowDataBits, static_cast<u16>(first), &count);
  *valid = 1;
  return 0;
}

int HowDataBitsGenerator1(u32 seconds, u32 nanoseconds, u8 antiSpoof, s8* bits, u8* valid,
                          s32* count) {
  u32 tow = 0, idFrom = 0;
  int e = 1;  // first HOW bit still to come, 1-based (d_e)
  if (seconds % 6 != 0) {
    tow = ((seconds + 5) / 6) % kQkTowCountLimit;
    idFrom = seconds - 1;
    e = static_cast<int>(nanoseconds / 20000000u) + 16;
  } else {
    tow = TowCountAfter(seconds);
    idFrom = seconds;
    if (nanoseconds > 680000000u)
      e = static_cast<int>((nanoseconds - 680000000u) / 1000000.0 + 1.0) / 20 + 1;
  }
  s8 how[kQkHowDataBits];
  HowBits(tow, antiSpoof, SubframeId(idFrom), how);
  // Every bit from d_e on, so that bits[0] is the bit sent next.
  s32 n = 0;
  for (int d = e; d <= kQkHowDataBits; ++d) bits[n++] = how[d - 1];
  *valid = 1;
  *count = n;
  return 0;
}

int GetAgpsTLMBits(u8 satellite, const TQkTlmData* tlmStore, s8* bits30, u8* valid) {
  u32 word = 0;
  bool ok = false;  // entry of this satellite, valid, and the word starts 10001
  if (tlmStore != nullptr && satellite >= 1 && satellite <= kQkAidingMaxPrn) {
    const TQkTlmEntry& e = tlmStore->entries[satellite - 1];
    word = e.word;
    ok = e.satellite == satellite && e.state == 1 && ((word >> 25) & 0x1Fu) == 0x11u;
  }
  if (!ok) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleSp, __func__, "aF0,%d,%s", satellite, "Not ");
    for (int k = 0; k < 30; ++k) bits30[k] = k < 8 ? Pm((kDefaultTlm >> (7 - k)) & 1u) : s8{1};
    *valid = 0;
    return 0;
  }
  for (int k = 0; k < 30; ++k) bits30[k] = Pm((word >> (29 - k)) & 1u);
  *valid = 1;
  return 0;
}

int CalcCheckSum(s8* bits60, int tlmKnown) {
  if (tlmKnown == 0) {
    for (int k = 52; k < 60; ++k) bits60[k] = 1;
    return 0;
  }
  const u32 D29s = Bit01(bits60[28]);
  const u32 D30s = Bit01(bits60[29]);
  u32 d[25] = {};
  for (int i = 1; i <= 22; ++i) d[i] = Bit01(bits60[29 + i]);
  // IS-GPS-200 20.3.5.2: d23, d24 chosen so that D29 = D30 = 0.
  d[24] = D30s ^ d[1] ^ d[3] ^ d[5] ^ d[6] ^ d[7] ^ d[9] ^ d[10] ^ d[14] ^ d[15] ^ d[16] ^
          d[17] ^ d[18] ^ d[21] ^ d[22];
  d[23] = D29s ^ d[3] ^ d[5] ^ d[6] ^ d[8] ^ d[9] ^ d[10] ^ d[11] ^ d[13] ^ d[15] ^ d[19] ^
          d[22] ^ d[24];
  // Table 20-XIV.
  const u32 D25 = D29s ^ d[1] ^ d[2] ^ d[3] ^ d[5] ^ d[6] ^ d[10] ^ d[11] ^ d[12] ^ d[13] ^
                  d[14] ^ d[17] ^ d[18] ^ d[20] ^ d[23];
  const u32 D26 = D30s ^ d[2] ^ d[3] ^ d[4] ^ d[6] ^ d[7] ^ d[11] ^ d[12] ^ d[13] ^ d[14] ^
                  d[15] ^ d[18] ^ d[19] ^ d[21] ^ d[24];
  const u32 D27 = D29s ^ d[1] ^ d[3] ^ d[4] ^ d[5] ^ d[7] ^ d[8] ^ d[12] ^ d[13] ^ d[14] ^
                  d[15] ^ d[16] ^ d[19] ^ d[20] ^ d[22];
  const u32 D28 = D30s ^ d[2] ^ d[4] ^ d[5] ^ d[6] ^ d[8] ^ d[9] ^ d[13] ^ d[14] ^ d[15] ^
                  d[16] ^ d[17] ^ d[20] ^ d[21] ^ d[23];
  for (int i = 1; i <= 24; ++i) bits60[29 + i] = Pm(d[i] ^ D30s);
  const u32 parity[6] = {D25, D26, D27, D28, 0, 0};
  for (int k = 0; k < 6; ++k) bits60[54 + k] = Pm(parity[k]);
  return 0;
}

int GetEphemerisFrameBits(u32 seconds, u32 nanoseconds, u8 satellite,
                          const TQkBitsData* bitsStore, s8* bits, s32 lengthMs, s32* count) {
  *count = 0;
  if (bitsStore == nullptr || satellite < 1 || satellite > kQkAidingMaxPrn ||
      (bitsStore->satelliteMask & (1u << (satellite - 1))) == 0)
    return 0;
  const u32 subframe = (seconds % 30) / 6;  // 0..2 for subframes 1..3
  if (subframe >= static_cast<u32>(kQkBitsSubframes)) return 0;
  const s32 n = lengthMs >= 440 ? kQkHowDataBits : (lengthMs > 0 ? lengthMs / 20 : 0);
  // The record's bit 0 is the subframe's bit 60 (word 3); the time is a receive time, about
  // 80 ms after the send time: start = floor((ms into the subframe - 80) / 20) - 60. The
  // division floors: truncating it toward zero would put the first 680 ms of every second one
  // bit ahead.
  const s32 m = static_cast<s32>(nanoseconds / 1000000.0 + 1.0);
  const s32 ahead = m - 680;
  const s32 bitsIn = ahead >= 0 ? ahead / 20 : -((-ahead + 19) / 20);
  const s32 start = bitsIn + 50 * static_cast<s32>(seconds % 6) - 30;
  return ConvertCompressBitsToRealBits(bitsStore->subframes[satellite][subframe], bits, n,
                                       static_cast<u16>(start), count);
}

int ConvertCompressBitsToRealBits(const u8 record30[30], s8* bits, s32 n, u16 startBit,
                                  s32* count) {
  constexpr s32 kRecordBits = 8 * kQkBitsSubframeBytes;
  s32 written = 0;
  for (s32 j = startBit; written < n && j < kRecordBits; ++j)
    bits[written++] = Pm((record30[j / 8] >> (j % 8)) & 1u);
  *count = written;
  return 0;
}
