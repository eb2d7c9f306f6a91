// Almanac, ionosphere/UTC and health pages (IS-GPS-200 Rev. N, 20.3.3.5).
#include "tracking/nav_almanac.h"

#include "common/log.h"

namespace {

// Reads almanac, ionosphere, UTC and health pages out of decoded navigation words, storing the
// fields as raw integers without scale factors. SpSvExtractAlmanac is the entry: it rebuilds the
// bits, has the data words decoded, and lets IsAlmanacData turn the SV ID into a page kind that
// selects one reader. The readers use F for a field within one word, words and bits counted from
// 1, and StreamField for tables that run across words. They check nothing themselves, so decoding
// must have succeeded first.
u32 F(const TQkNavBitBuffer* b, int word, int first, int n) {
  return NavWordField(b->words[word - 1], first, n);
}

// The n-bit field starting at bit `bit` (1-based) of the 24-bit data stream of words 3..10.
u32 StreamField(const TQkNavBitBuffer* b, int bit, int n) {
  // Goes bit by bit so that a field may cross a word boundary. Example: bit 25 has i = 24 and is
  // bit 1 of word 4.
  u32 v = 0;
  for (int k = 0; k < n; ++k) {
    const int i = bit - 1 + k;
    v = (v << 1) | F(b, 3 + i / 24, 1 + i % 24, 1);
  }
  return v;
}

void Almanac(const TQkNavBitBuffer* b, u8 satellite, TQkAlmanacSlot* a) {
  a->satellite = satellite;
  a->e = static_cast<u16>(F(b, 3, 9, 16));
  a->t_oa = static_cast<u8>(F(b, 4, 1, 8));
  a->deltaI = SignExtend(F(b, 4, 9, 16), 15);
  a->OMEGAdot = SignExtend(F(b, 5, 1, 16), 15);
  a->health = static_cast<u8>(F(b, 5, 17, 8));
  a->sqrtA = F(b, 6, 1, 24);
  a->OMEGA0 = SignExtend(F(b, 7, 1, 24), 23);
  a->omega = SignExtend(F(b, 8, 1, 24), 23);
  a->M0 = SignExtend(F(b, 9, 1, 24), 23);
  // The 11-bit a_f0 is split around a_f1: its upper 8 bits open word 10 and its lower 3 start at
  // bit 20. Joined, bit 10 is the sign, so 0x7FF becomes -1.
  a->a_f0 = SignExtend((F(b, 10, 1, 8) << 3) | F(b, 10, 20, 3), 10);
  a->a_f1 = static_cast<s16>(SignExtend(F(b, 10, 9, 11), 10));
}

void IonoUtc(const TQkNavBitBuffer* b, TQkIonosphereData* iono, TQkUtcParams* utc) {
  iono->alpha[0] = static_cast<s8>(F(b, 3, 9, 8));
  iono->alpha[1] = static_cast<s8>(F(b, 3, 17, 8));
  iono->alpha[2] = static_cast<s8>(F(b, 4, 1, 8));
  iono->alpha[3] = static_cast<s8>(F(b, 4, 9, 8));
  iono->beta[0] = static_cast<s8>(F(b, 4, 17, 8));
  iono->beta[1] = static_cast<s8>(F(b, 5, 1, 8));
  iono->beta[2] = static_cast<s8>(F(b, 5, 9, 8));
  iono->beta[3] = static_cast<s8>(F(b, 5, 17, 8));
  iono->week = static_cast<u16>(F(b, 8, 17, 8));
  iono->t_ot = static_cast<u8>(F(b, 8, 9, 8));
  utc->deltaTLS = static_cast<s8>(F(b, 9, 1, 8));
  utc->A1 = static_cast<u32>(SignExtend(F(b, 6, 1, 24), 23));
  // The 24 and 8 bits fill all 32, so the cast alone yields the sign. A1 has only 24 bits and
  // needs the extension.
  utc->A0 = static_cast<s32>((F(b, 7, 1, 24) << 8) | F(b, 8, 1, 8));
  utc->t_ot = static_cast<u8>(F(b, 8, 9, 8));
  utc->WN_t = static_cast<u8>(F(b, 8, 17, 8));
  utc->WN_LSF = static_cast<u8>(F(b, 9, 9, 8));
  utc->DN = static_cast<u8>(F(b, 9, 17, 8));
  utc->deltaTLSF = static_cast<s8>(F(b, 10, 1, 8));
}

// SV ID 63: 4-bit A-S/configuration fields of SV 1..32 from data bit 9 of word 3, then the
// 6-bit health of SV 25..32 from word 8 bit 19.
void ConfigHealth(const TQkNavBitBuffer* b, TQkSatHealthPages* h) {
  // The mask drops the top bit of each 4-bit field, the anti-spoofing flag, and keeps the three
  // configuration bits.
  for (int sv = 0; sv < 32; ++sv) h->configuration[sv] = static_cast<u8>(StreamField(b, 9 + 4 * sv, 4) & 7u);
  for (int sv = 0; sv < 8; ++sv) h->health25to32[sv] = static_cast<u8>(StreamField(b, 5 * 24 + 19 + 6 * sv, 6));
  h->page63Seen = 1;
  h->state = 2;
}

// SV ID 51: t_oa and WN_a, then the 6-bit health of SV 1..24 from word 4.
void Health(const TQkNavBitBuffer* b, TQkAlmanacSlot* a, TQkSatHealthPages* h) {
  a->t_oa = static_cast<u8>(F(b, 3, 9, 8));
  a->week = static_cast<u16>(F(b, 3, 17, 8));
  for (int sv = 0; sv < 24; ++sv) h->health1to24[sv] = static_cast<u8>(StreamField(b, 25 + 6 * sv, 6));
  // State 1 is reached only when this page follows a configuration page, which sets state 2.
  // Coming from 0 or 1 it gives 3, and 3 stays 3 until the next configuration page.
  if (h->state == 0 || h->state == 1) h->state = 3;
  else if (h->state == 2) h->state = 1;
}

}  // namespace

// The return value says only that the input was in range: an ID such as 57 returns 1 with kind 0.
// For IDs 1 to 32 the kind is the satellite number itself, so the page constants must stay clear
// of those values.
int IsAlmanacData(const u8 page[2], u8 kind[2]) {
  kind[0] = 0;
  kind[1] = 0;
  if (page[0] == 0 || page[1] > 24) return 0;
  switch (page[0]) {
    case 51: kind[0] = kQkPageHealth; break;
    case 56: kind[0] = kQkPageIonoUtc; break;
    case 63: kind[0] = kQkPageConfigHealth; break;
    default: kind[0] = page[0] <= 32 ? page[0] : 0; break;
  }
  kind[1] = page[1];
  return 1;
}

int SvBuildRawDataAlmanac(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits,
                          const u8* qualities, s32 qualityCount, s32 wordOffset) {
  return NavDecodeDataWords(buffer, limits, qualities, qualityCount, wordOffset, __func__,
                            "a13W,%i,%i,%x", "a13V,%i,%i,%x");
}

int SpSvExtractAlmanac(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits,
                       const u8* diffBits, const u8* qualities, s32 bitCount,
                       TQkAlmanacSlot* almanac, s32 wordOffset, u8* found,
                       TQkIonosphereData* iono, TQkUtcParams* utc, TQkSatHealthPages* health) {
  if (buffer == nullptr || limits == nullptr || diffBits == nullptr || qualities == nullptr ||
      almanac == nullptr || found == nullptr || iono == nullptr || utc == nullptr ||
      health == nullptr || bitCount < 0 || wordOffset < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, __func__, "a13U,%i,%i", bitCount, wordOffset);
    return kSpNavBadArguments;
  }
  // The 270 bits are nine words of 30, so a wordOffset of 30 needs at least 300 bits. This return
  // and the one above leave *found untouched.
  if (wordOffset + 270 > bitCount) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a144,%i,%i,%i", 0, wordOffset,
                          bitCount);
    return kSpNavTooFewBits;
  }
  SvDataBuildActualBits(buffer, diffBits, bitCount);
  const int rc = SvBuildRawDataAlmanac(buffer, limits, qualities, bitCount, wordOffset);
  *found = 0;
  if (rc != 0) return rc;
  // The SV ID is the six bits after the two data ID bits. IsAlmanacData's result can be ignored
  // because it clears kind first, and kind 0 ends the call below.
  const u8 page[2] = {static_cast<u8>(F(buffer, 3, 3, 6)), 0};
  u8 kind[2];
  IsAlmanacData(page, kind);
  switch (kind[0]) {
    case 0: return 0;
    case kQkPageIonoUtc:
      IonoUtc(buffer, iono, utc);
      *found |= kQkFoundIonosphere;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a14t,%i,%i", iono->week, iono->t_ot);
      *found |= kQkFoundUtc | kQkFoundIonosphere;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a14s,%i,%i", utc->WN_t, utc->t_ot);
      return 0;
    // This page and the two kinds below set no bit in *found, so the caller sees 0 there even
    // though health or almanac has been written.
    case kQkPageConfigHealth: ConfigHealth(buffer, health); return 0;
    case kQkPageHealth: Health(buffer, almanac, health); return 0;
    default: Almanac(buffer, kind[0], almanac); return 0;
  }
}
