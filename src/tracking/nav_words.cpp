// Navigation-word decoding (IS-GPS-200 Rev. N, 20.3.3.1, 20.3.3.2, 20.3.5.2).
#include "tracking/nav_words.h"

#include <cstring>
#include <initializer_list>

#include "common/log.h"

namespace {

// Mask of data bits d_i (1..24) in a 30-bit word (d1 in bit 29).
constexpr u32 DataMask(std::initializer_list<int> bits) {
  // d1 maps to bit 29 and d24 to bit 6, so {1, 24} gives 0x20000040. The six parity bits below
  // stay out of every mask.
  u32 m = 0;
  for (int b : bits) m |= 1u << (30 - b);
  return m;
}

// IS-GPS-200 20.3.5.2, Table 20-XIV: the data bits feeding D25..D30, and whether each starts
// from D29* (else D30*).
constexpr u32 kParity[6] = {
    DataMask({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23}),
    DataMask({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24}),
    DataMask({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22}),
    DataMask({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23}),
    DataMask({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24}),
    DataMask({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}),
};
// Same order as kParity, D25 first; the loop in SvDataCheckParity depends on both tables sharing
// it.
constexpr bool kParityFromD29[6] = {true, false, true, false, false, true};

// Undoing the D30* inversion also flips the two unused bits above the word; this mask removes
// them.
constexpr u32 kWordMask = 0x3FFFFFFFu;
constexpr u8 kPreamble = 0x8B;
// Bits integrated from differences may be wholly complemented, so the preamble has to be sought in
// both forms.
constexpr u8 kPreambleInverted = 0x74;
constexpr int kLastPreambleBit = 350;  // a subframe starting later leaves too little stream

u32 Parity(u32 v) { return static_cast<u32>(__builtin_parity(v)); }

// Keeps every bit loop inside the fixed buffer; a negative count becomes 0.
s32 ClampBits(s32 count) { return count < 0 ? 0 : (count > kQkNavBufferBits ? kQkNavBufferBits : count); }

// A position without a quality counts as 0, the weakest value, so words that run past the received
// bits fail any positive threshold instead of passing unnoticed.
u8 QualityAt(const u8* qualities, s32 qualityCount, s32 i) {
  return (qualities != nullptr && i >= 0 && i < qualityCount) ? qualities[i] : 0;
}

// The 8 bits starting at bit i.
u32 Byte8At(const TQkNavBitBuffer* b, int i) {
  u32 v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 1) | static_cast<u32>(NavBitGet(b, i + k));
  return v;
}

// The count is the first 17 data bits of the HOW, bits 29 to 13.
u32 TowCount(u32 how) { return (how >> 13) & 0x1FFFFu; }
// The HOW carries the time of the next subframe, so the start of its own lies 6 s earlier: count 1
// gives 0 s, and count 0 wraps to the last subframe of the week, 604794 s.
u32 SubframeStart(u32 tow) { return tow == 0 ? kQkSecondsPerWeek - 6 : 6 * tow - 6; }

}  // namespace

u32 SpSvDataMemSize() { return kQkNavMemSize; }

int NavBitGet(const TQkNavBitBuffer* buffer, int i) {
  // Reading outside the buffer yields 0, which parity and polarity code rely on when they look at
  // the bits before offset 0 or 1.
  if (i < 0 || i >= kQkNavBufferBits) return 0;
  // Bit 0 is the top bit of byte 0; bit 10 is in byte 1, shifted down by 5.
  return (buffer->bits[i >> 3] >> (7 - (i & 7))) & 1;
}

// Integrates the differences with a running XOR. Bit 0 is simply assumed to be 0, so the result is
// the true stream or its complement, and diffBits[0] is not used. Differences {x, 1, 0, 1} give
// bits 0, 1, 1, 0.
int SvDataBuildActualBits(TQkNavBitBuffer* buffer, const u8* diffBits, s32 count) {
  // The whole array is cleared, not just count bits, so what lies past the end reads as 0 and
  // leaves nothing of an earlier stream.
  std::memset(buffer->bits, 0, sizeof buffer->bits);
  count = ClampBits(count);
  int bit = 0;
  for (s32 k = 1; k < count; ++k) {
    bit ^= diffBits[k] != 0 ? 1 : 0;
    if (bit != 0) buffer->bits[k >> 3] |= static_cast<u8>(0x80u >> (k & 7));
  }
  return 0;
}

// Rebuilds a single TLM word from 30 differences without a buffer; diffBits must hold at least 30
// elements, of which the first is not read.
int SvDataRetrunActualTlmBitsFromDiffBits(const u8* diffBits, u32* word) {
  u32 v = 0;
  u32 bit = 0;
  for (int k = 1; k <= 29; ++k) {
    bit ^= diffBits[k] != 0 ? 1u : 0u;
    v |= bit << (29 - k);
  }
  // The preamble 10001011 reads 0.1110100 relative to its own first bit in either polarity.
  if (((v >> 22) & 0xFFu) != kPreambleInverted) {
    *word = 0;
    return kSpNavTooFewBits;
  }
  *word = ~v;
  // The first bit was assumed 0 but a preamble starts with 1, so the complement is the true word.
  return 0;
}

// IS-GPS-200 20.3.5.2: D25..D30 from d1..d24 (after undoing the D30* inversion) and D29*, D30*.
int SvDataCheckParity(u32 D29star, u32 D30star, u32* word) {
  // Inverts d1 to d24 and leaves the six parity bits alone. The caller's word is changed in place
  // and stays so even when the parity fails.
  if (D30star & 1u) *word ^= ~0x3Fu;
  const u32 w = *word;
  u32 parity = 0;
  for (int k = 0; k < 6; ++k) {
    const u32 start = kParityFromD29[k] ? (D29star & 1u) : (D30star & 1u);
    // Each parity bit is its start value XORed with the data bits it covers, shifted in from D25
    // to D30. A word of all zeros therefore passes when D29* and D30* are both 0.
    parity = (parity << 1) | (start ^ Parity(w & kParity[k]));
  }
  return parity == (w & 0x3Fu) ? 0 : kSpNavParity;
}

// Passes while fewer than maximum of the n qualities lie below threshold; with maximum 1 a single
// weak one fails, and a quality equal to the threshold is not weak.
int QualityThreshold(const u8* qualities, s32 qualityCount, s32 start, s32 n, s32 threshold,
                     s32 maximum) {
  s32 weak = 0;
  for (s32 i = start; i < start + n; ++i) {
    const u8 q = QualityAt(qualities, qualityCount, i);
    if (q >= threshold) continue;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a15o,%i,%i", i, q);
    // Stops at the deciding position, since further bits cannot change the result.
    if (++weak >= maximum) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a15n,%i,%i", i, weak);
      return kSpNavWordCheck;
    }
  }
  return 0;
}

int Build30bitWord(const TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits, s32 offset,
                   u32* word, int skipParityAtZero, const u8* qualities, s32 qualityCount,
                   int check) {
  // Only the size of the buffer is checked here; words past the received bits are caught by the
  // quality test.
  if (offset < 0 || offset + 30 > kQkNavBufferBits) {
    *word = 0;
    return kSpNavWordCheck;
  }
  u32 w = 0;
  for (int k = 0; k < 30; ++k) w = (w << 1) | static_cast<u32>(NavBitGet(buffer, offset + k));
  *word = w;
  // Without checks the caller gets the bits as they stand in the buffer, with the D30* inversion
  // still in them.
  if (check == 0) return 0;
  if (!(offset == 0 && skipParityAtZero == 1)) {
    // The last two bits of the preceding word are taken from the same stream, so both words share
    // one polarity. In a wholly complemented stream they are complemented too.
    const u32 d29 = static_cast<u32>(NavBitGet(buffer, offset - 2));
    const u32 d30 = static_cast<u32>(NavBitGet(buffer, offset - 1));
    const int rc = SvDataCheckParity(d29, d30, &w);
    *word = w & kWordMask;
    if (rc != 0) return kSpNavWordCheck;
  }
  // The first quality belongs to the change from the preceding word into this one. The 29 after it
  // are the changes inside the word, which alone fix its bits relative to each other.
  if (QualityThreshold(qualities, qualityCount, offset + 1, 29, limits->qualityThreshold,
                       limits->maxWeakBits) != 0)
    return kSpNavWordCheck;
  return 0;
}

void InvertData(TQkNavBitBuffer* buffer, s32 count) {
  count = ClampBits(count);
  const s32 whole = count / 8;
  for (s32 i = 0; i < whole; ++i) buffer->bits[i] = static_cast<u8>(~buffer->bits[i]);
  const s32 rest = count % 8;
  // Flips just the first rest bits of the last byte. For count 245 there are 30 whole bytes and 5
  // bits over, and 0xFF00 >> 5 cut to a byte is 0xF8.
  if (rest != 0) buffer->bits[whole] ^= static_cast<u8>(0xFF00u >> rest);
}

// offset must be the start of a word whose predecessor ends in two 0 bits, as the HOW does. Read
// as 00 the stream is upright, as 11 it is inverted as a whole; a mixed pair means a bit error,
// and the stream is left alone with an error code.
int DeterminePolarity(TQkNavBitBuffer* buffer, s32 offset, s32 count) {
  if (offset == 0) return 0;
  const int pair = NavBitGet(buffer, offset - 2) * 2 + NavBitGet(buffer, offset - 1);
  if (pair == 0) return 0;
  if (pair == 3) {
    InvertData(buffer, count);
    return 0;
  }
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, __func__, "a14B,%i", offset);
  return kSpNavPolarity;
}

// Scans for a preamble in either polarity and accepts the first position where TLM and HOW pass
// their word checks, the subframe number fits the time and the HOW ends in two 0 bits. A candidate
// that fails any of these is skipped and the scan goes on one bit later.
int SpSvExtractHOW(TQkNavBitBuffer* buffer, u32 workSize, const TQkDecodeLimits* limits,
                   TQkAgpsTime /*reference*/, const u8* diffBits, const u8* qualities, s32 count,
                   TQkAgpsTime* time, s16* offset, u8* subframeId, u8* antiSpoof) {
  if (buffer == nullptr || workSize < kQkNavMemSize || limits == nullptr || diffBits == nullptr ||
      qualities == nullptr || time == nullptr || offset == nullptr || subframeId == nullptr ||
      antiSpoof == nullptr || count < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, __func__, "a14H,%u,%i", workSize, count);
    return kSpNavBadArguments;
  }
  count = ClampBits(count);
  SvDataBuildActualBits(buffer, diffBits, count);
  int position = 0;
  u32 lastId = 0;
  for (; position + 8 <= count; ++position) {
    const u32 v = Byte8At(buffer, position);
    if (v != kPreamble && v != kPreambleInverted) continue;
    const int g = position;
    // The inversion stays in force when the candidate is rejected. This loses nothing, since later
    // positions are tested for both forms.
    if (v == kPreambleInverted) InvertData(buffer, count);
    if (g > kLastPreambleBit) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, __func__, "a14V,%i", g);
      break;
    }
    // A TLM at bit 0 or 1 lacks the two bits its parity starts from: use the next subframe.
    const int start = g <= 1 ? g + 300 : g;
    // Both words must be complete; a preamble at bit 0 or 1 therefore needs 360 or 361 bits.
    if (start + 60 > count) continue;
    u32 tlm = 0, how = 0;
    if (Build30bitWord(buffer, limits, start, &tlm, 1, qualities, count, 1) != 0) continue;
    if (Build30bitWord(buffer, limits, start + 30, &how, 1, qualities, count, 1) != 0) continue;
    const u32 id = (how >> 8) & 7u;
    if (id < 1 || id > 5) continue;
    lastId = id;
    const u32 tow = TowCount(how);
    const u32 u = SubframeStart(tow);
    // Subframes repeat every 30 s and last 6 s each: count 3 starts at 12 s and must be subframe
    // 3, and count 0 starts at 604794 s and must be subframe 5.
    const u32 expected = (u % 30) / 6 + 1;
    bool reject = false;
    if (id != expected) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a14P,%i,%u,%u", start, id,
                            expected);
      reject = true;
    }
    // The last two parity bits are 0 in every HOW, so anything else exposes a chance match of the
    // preamble.
    if ((how & 3u) != 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a14O,%i,%u", start, how & 3u);
      reject = true;
    }
    if (reject) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a14N,%i", start);
      continue;
    }
    buffer->words[0] = tlm;
    buffer->words[1] = how;
    time->seconds = u;
    *offset = static_cast<s16>(start);
    *subframeId = static_cast<u8>(id);
    // TOW counts end at 100799: a larger count is no time of this week.
    if (tow >= kQkTowCountLimit) {
      // Time, offset and subframe number are already written at this point, but antiSpoof is not;
      // on this code the caller must not read it.
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, __func__, "a14F,%u", tow);
      return kSpNavTime;
    }
    *antiSpoof = static_cast<u8>((how >> 11) & 1u);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a14C,%u,%u,%u,%i", u, tow,
                          expected, start);
    return 0;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a14G,%i,%u", position, lastId);
  *offset = 0;
  return kSpNavNoPreamble;
}

// Checks the HOW at a known offset against the time the caller expects. The buffer may come back
// inverted, which serves later reads from the same stream.
int QKCheckOneWordHOW(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits, u32 expectedTime,
                      s32 count, const u8* qualities, s32 offset, TQkAgpsTime* time,
                      u8* minQuality) {
  if (buffer == nullptr || limits == nullptr || time == nullptr || minQuality == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, __func__, "a13b,%i", offset);
    return kSpNavBadArguments;
  }
  u32 how = 0;
  int rc = Build30bitWord(buffer, limits, offset, &how, 0, qualities, count, 1);
  if ((how & 3u) != 0) {
    // D29 = D30 = 0 in every HOW: 11 means the stream's polarity is upside down.
    InvertData(buffer, count);
    rc = Build30bitWord(buffer, limits, offset, &how, 0, qualities, count, 1);
    if ((how & 3u) != 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, __func__, "a13a,%x", how);
      rc = kSpNavHowCheckBits;
    }
  }
  const u32 tow = TowCount(how);
  const u32 t = SubframeStart(tow);
  time->seconds = t;
  u8 least = kQkMaxQuality;
  // These 17 positions carry the time count, so the result tells how reliable the time itself is,
  // whatever the state of the rest of the word.
  for (s32 i = offset; i < offset + 17; ++i) {
    const u8 q = QualityAt(qualities, count, i);
    if (q < least) least = q;
  }
  *minQuality = least;
  const bool inWeek = tow < kQkTowCountLimit;
  // A time equal to the expected one is accepted even if parity, quality or the last two bits
  // failed: rc is then only logged and 0 is returned.
  if (inWeek && t == expectedTime) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a137,%u,%i,%i", t, offset, rc);
    return 0;
  }
  if (!inWeek) qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, __func__, "a139,%u", tow);
  if (t != expectedTime)
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, __func__, "a138,%u", t);
  // A failed word check takes precedence over the wrong time, so kSpNavTime means that the word
  // itself was good.
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a135,%i,%u,%u", rc, t,
                          expectedTime);
    return rc;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a136,%i,%u,%u", kSpNavTime, t,
                        expectedTime);
  return kSpNavTime;
}

// diffBits must start two bits before the HOW, which gives the parity its D29* and D30*. That
// makes 2 + 30 = 32 bits the smallest count.
int QKExtractHOWWordOnly(TQkNavBitBuffer* buffer, u32 workSize, const TQkDecodeLimits* limits,
                         u32 expectedTime, s32 count, const u8* diffBits, const u8* qualities,
                         TQkAgpsTime* time, s16* offset, u8* minQuality) {
  if (buffer == nullptr || workSize < kQkNavMemSize || diffBits == nullptr || offset == nullptr ||
      count < 32) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, __func__, "a13c,%u,%i", workSize, count);
    return kSpNavBadArguments;
  }
  SvDataBuildActualBits(buffer, diffBits, count);
  *offset = 2;
  return QKCheckOneWordHOW(buffer, limits, expectedTime, count, qualities, 2, time, minQuality);
}

// Finds the word that holds the issue of data near its expected place, reads its first 8 bits and
// compares them with expectedIode, where a negative value means none is known yet. When the result
// is undetermined, *iode is left unchanged.
int CheckIODEWord(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits, const u8* qualities,
                  s32 qualityCount, s32 howOffset, s32 searchRange, s32 subframeIndex,
                  s32 expectedIode, s32* iode) {
  if (buffer == nullptr || limits == nullptr || iode == nullptr || subframeIndex < 0 ||
      subframeIndex > 2 || searchRange < 0 || searchRange > 8) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, __func__, "a15l,%i,%i", subframeIndex,
                          searchRange);
    return kSpNavBadArguments;
  }
  const s32 nominal = howOffset + 30 * IODEWordIdxGlobal[subframeIndex];
  // Same lower bound as in ChecksumAmbigBuff, so that two bits always precede word 3.
  const s32 first = -(howOffset + 28) > -searchRange ? -(howOffset + 28) : -searchRange;
  // Room for every shift at the largest range: -8 to 8 are 17.
  s32 candidates[17];
  int n = 0;
  u32 w = 0;
  for (s32 d = first; d <= searchRange; ++d)
    if (Build30bitWord(buffer, limits, nominal + d, &w, 0, qualities, qualityCount, 1) == 0)
      candidates[n++] = d;
  s32 shift = 0;
  if (n == 1) {
    shift = candidates[0];
  } else if (n > 1) {
    int best = -1, bestCount = -1, ties = 0;
    for (int c = 0; c < n; ++c) {
      int passed = 0;
      // One word passing at several shifts can be chance, so the HOW and the seven words after it
      // are tried at each. With the right shift most of them line up, and the highest number of
      // passes wins.
      for (int k = 0; k < 8; ++k)
        if (Build30bitWord(buffer, limits, candidates[c] + howOffset + 30 * k, &w, 0, qualities,
                           qualityCount, 1) == 0)
          ++passed;
      if (passed > bestCount) {
        best = c;
        bestCount = passed;
        ties = 1;
      } else if (passed == bestCount) {
        ++ties;
      }
    }
    // Equal counts do not single out a shift, and a guess could report a false change of issue and
    // so discard a merge.
    if (ties > 1) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a15k,%i,%i", bestCount, ties);
      return kSpNavIodeUndetermined;
    }
    shift = candidates[best];
  } else if (searchRange == 0) {
    // With a known position the word may fail as a whole while its beginning is still good. It is
    // used if the two bits before it and its first 11 all have quality 40 or more.
    if (QualityThreshold(qualities, qualityCount, nominal - 2, 13, 40, 1) != 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a15j,%i", nominal);
      return kSpNavIodeUndetermined;
    }
  } else {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a15i,%i,%i", nominal,
                          searchRange);
    return kSpNavIodeUndetermined;
  }
  // d1..d8 in true polarity: a preceding D30* of 1 sends them complemented.
  const s32 at = nominal + shift;
  // Read without checks because the last word built above may belong to another shift, and the
  // inversion is undone by hand below.
  Build30bitWord(buffer, limits, at, &w, 0, qualities, qualityCount, 0);
  u32 value = NavWordField(w, 1, 8);
  if (NavBitGet(buffer, at - 1) != 0) value ^= 0xFFu;
  if (expectedIode < 0) {
    *iode = static_cast<s32>(value);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a15h,%u,%i", value, at);
    return kSpNavIodeFirst;
  }
  // A wrongly read D30* complements all 8 bits, so the exact complement is taken as the same
  // issue: with 0x5A expected, a received 0xA5 is turned back to 0x5A.
  if (static_cast<u32>(expectedIode) == (value ^ 0xFFu)) {
    value ^= 0xFFu;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a15g,%u", value);
  }
  *iode = static_cast<s32>(value);
  if (static_cast<u32>(expectedIode) == value) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a15f,%u,%i", value, at);
    return kSpNavIodeSame;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, __func__, "a15e,%i,%u,%i", expectedIode,
                        value, at);
  return kSpNavIodeChanged;
}

int NavDecodeDataWords(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits,
                       const u8* qualities, s32 qualityCount, s32 start, const char* stage,
                       const char* failFormat, const char* zeroFormat) {
  int rc = 0;
  for (int slot = 2; slot < kQkNavWordSlots; ++slot) {
    // Slot 2 is word 3, 30 bits after the HOW start, and slot 9 is word 10, 240 bits after it.
    const s32 at = start + 30 * (slot - 1);
    u32 w = 0;
    // Cleared before the word is tried, so a flag left from an earlier decoding cannot vouch for a
    // word that now fails.
    buffer->flags[slot - 2] = 0;
    if (Build30bitWord(buffer, limits, at, &w, 0, qualities, qualityCount, 1) != 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, stage, failFormat, slot, at, w);
      buffer->words[slot] = 0;
      rc = kSpNavDataWord;
      // The remaining words are still decoded, because a caller may use individual good words
      // through their flags although the result is a failure.
      continue;
    }
    buffer->words[slot] = w;
    // An empty stretch of zeros passes parity, so such a word is no error but is not flagged as
    // data either.
    if (w == 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, stage, zeroFormat, slot, at, w);
    } else {
      buffer->flags[slot - 2] = 1;
    }
  }
  return rc;
}

int SvBuildRawData(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits, const u8* qualities,
                   s32 qualityCount, s32 start) {
  return NavDecodeDataWords(buffer, limits, qualities, qualityCount, start, __func__,
                            "a14n,%i,%i,%x", "a14m,%i,%i,%x");
}

s32 SignExtend(u32 value, s32 topBit) {
  // Full 32-bit values need only the cast, and shifting by a width of 32 would be undefined.
  if (topBit < 0 || topBit > 30) return static_cast<s32>(value);
  const u32 width = static_cast<u32>(topBit) + 1;
  const u32 mask = (1u << width) - 1u;
  const u32 v = value & mask;
  const u32 sign = 1u << topBit;
  // Flipping the sign bit and subtracting it again maps the upper half of the range to negative
  // values. With topBit 13, 0x3FFF becomes 0x1FFF, and 8191 - 8192 = -1; 5 becomes 8197 - 8192 =
  // 5.
  return static_cast<s32>(v ^ sign) - static_cast<s32>(sign);
}
