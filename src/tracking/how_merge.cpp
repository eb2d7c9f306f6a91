// Time of week from merged subframe starts (IS-GPS-200 Rev. N, 20.3.3.1, 20.3.3.2).
#include "tracking/how_merge.h"

#include <cstring>

#include "common/log.h"

namespace {

// Locates a subframe start whose approximate time is known and gains strength by averaging
// repeated receptions. CorrelateHOW fills eight slots, one per bit shift, plus one unshifted
// stream, and MergeHOWBits folds each into running averages. Score then rates the merged slots
// against the pattern from CreateHOWCorrelPattern, and the best shift places the TLM and HOW,
// which Build30bitHOWCorrelate reads from the merged stream. The averages and reception counts
// live in the caller's store, so the store has to persist from call to call.
constexpr int kShifts = 8;
constexpr int kSlotElements = 35;
constexpr int kScoreThreshold = 20;
constexpr int kMinBits = 90;
constexpr int kMaxBits = 490;
constexpr u32 kLastExpectedTime = 604801;

void Log(u32 level, const char* stage, const char* format, int a = 0, int b = 0, int c = 0,
         int d = 0) {
  qkxlog_with_arguments(level, kQkLogModuleSp, stage, format, a, b, c, d);
}

// The expected TOW count's 17 bits as the differential stream carries them: the HOW's d1 follows
// the TLM's D30, which it carries (d1 xor D30* xor D30*), so d1 counts against 0 and every
// further bit against the one before.
void TowTransitions(u32 tow, u8 out[17]) {
  u32 previous = 0;
  for (int k = 0; k < 17; ++k) {
    const u32 b = (tow >> (16 - k)) & 1u;
    out[k] = static_cast<u8>(b ^ previous);
    previous = b;
  }
}

// Largest |sum_k P[k] x bit[k + d]| over d = -22 .. 21, both read as +1 / -1.
int Score(const u8 pattern[kQkHowPatternBits], const u8* bits) {
  int best = 0;
  for (int d = -(kQkHowPatternBits - 1); d <= kQkHowPatternBits - 2; ++d) {
    int c = 0;
    for (int k = 0; k < kQkHowPatternBits; ++k) {
      const int j = k + d;
      if (j < 0 || j >= kQkHowPatternBits) continue;
      c += (pattern[k] != 0) == (bits[j] != 0) ? 1 : -1;
    }
    if (c < 0) c = -c;
    if (c > best) best = c;
  }
  return best;
}

}  // namespace

// A bit of 1 enters as minus its quality and any other value as plus, so doubtful bits move the
// average less. Example: bit 1 with quality 60, an average of 40 and receptions 1 give (-60 + 40)
// / 2 = -10, stored as bit 1 with quality 10. With receptions 0 the old average has no weight.
// Raising the count is left to the caller.
int MergeHOWBits(s16* averages, u8* bits, u8* qualities, s32 n, s32 receptions) {
  if (averages == nullptr || bits == nullptr || qualities == nullptr || n < 1 || receptions < 0) {
    Log(QKLOG_ERROR, __func__, "a155,%d,%d,%i,%i", averages != nullptr, bits != nullptr, n,
        receptions);
    return 1;
  }
  for (s32 j = 0; j < n; ++j) {
    const s32 sample = bits[j] == 1 ? -static_cast<s32>(qualities[j]) : qualities[j];
    const s32 avg = (sample + receptions * averages[j]) / (receptions + 1);
    averages[j] = static_cast<s16>(avg);
    // An average of exactly 0 reads as bit 1, but with quality 0.
    bits[j] = avg < 1 ? 1 : 0;
    qualities[j] = static_cast<u8>(avg < 0 ? -avg : avg);
  }
  return 0;
}

void CreateHOWCorrelPattern(u8 pattern[kQkHowPatternBits], u32 count) {
  static constexpr u8 kPreambleTransitions[6] = {1, 0, 0, 1, 1, 1};
  u8 plain[kQkHowPatternBits];
  std::memcpy(plain, kPreambleTransitions, 6);
  for (int k = 0; k < 17; ++k) plain[6 + k] = static_cast<u8>((count >> (16 - k)) & 1u);
  std::memcpy(pattern, plain, kQkHowPatternBits);
  pattern[7] = plain[7] != 0 ? 1 : 0;
  // The differences read the untouched copy in plain; formed in place from the front, they would
  // use neighbours that had already been changed.
  for (int k = 8; k < kQkHowPatternBits; ++k) pattern[k] = plain[k] != plain[k - 1] ? 1 : 0;
}

int Build30bitHOWCorrelate(const TQkNavBitBuffer* buffer, s32 offset, u32* word) {
  // CorrelateHOW passes -1 here when shift 0 wins, which ends as a parity failure with a zero
  // word.
  if (offset < 0 || offset + 30 > kQkNavBufferBits) {
    *word = 0;
    return kSpNavParity;
  }
  u32 w = 0;
  for (int k = 0; k < 30; ++k) w = (w << 1) | static_cast<u32>(NavBitGet(buffer, offset + k));
  const int rc = SvDataCheckParity(static_cast<u32>(NavBitGet(buffer, offset - 2)),
                                   static_cast<u32>(NavBitGet(buffer, offset - 1)), &w);
  *word = w & 0x3FFFFFFFu;
  return rc;
}

// The merge comes before any verdict, so a reception that ends without a match has still changed
// the averages and raised the counts in store.
int CorrelateHOW(TQkNavBitBuffer* buffer, u32 workSize, const TQkDecodeLimits* limits,
                 TQkHowMergeStore* store, u32 expectedTime, const u8* diffBits,
                 const u8* qualities, s32 bitCount, s32 maxReceptions, s16* offset) {
  const char* check = "CorrelateHOWValidityCeck";
  const char* stage = "CorrelateHOW";
  bool bad = false;
  if (workSize < kQkCorrelateHowMemSize) {
    Log(QKLOG_ERROR, check, "a15d,%i,%i", static_cast<int>(workSize),
        static_cast<int>(kQkCorrelateHowMemSize));
    bad = true;
  } else if (buffer == nullptr || limits == nullptr || store == nullptr || diffBits == nullptr ||
             qualities == nullptr) {
    Log(QKLOG_ERROR, check, "a15c,%i,%i,%i,%i", buffer != nullptr, store != nullptr,
        diffBits != nullptr, qualities != nullptr);
    bad = true;
  } else if (offset == nullptr) {
    Log(QKLOG_ERROR, check, "a15b,%i", 0);
    bad = true;
  } else if (bitCount < kMinBits || bitCount > kMaxBits) {
    // Eight shifts read up to bit 66 and the stream takes 90 bits.
    Log(QKLOG_ERROR, check, "a15a,%i", bitCount);
    bad = true;
  } else if (expectedTime > kLastExpectedTime) {
    Log(QKLOG_ERROR, check, "a159,%i", static_cast<int>(expectedTime));
    bad = true;
  }
  if (bad) {
    Log(QKLOG_ERROR, check, "a13T");
    return kSpNavBadArguments;
  }
  *offset = -255;

  // Each shift's comparison: the preamble's transitions as received, then the expected TOW
  // count's transitions against the received ones (0 where they agree).
  u8 tow[17];
  // The HOW carries the count of the next subframe start, hence the + 1: an expected time of
  // 345600 gives 345600 / 6 + 1 = 57601.
  TowTransitions((expectedTime / 6 + 1) % kQkTowCountLimit, tow);
  // Shift i assumes a TLM starting at bit i - 1. Differential bit i is then the preamble's first
  // transition, and the HOW's first bit follows 29 places later.
  for (int i = 0; i < kShifts; ++i) {
    TQkHowMergeSlot& slot = store->slots[i];
    slot.shift = static_cast<s16>(i);
    std::memset(slot.bits, 0, sizeof slot.bits);
    std::memset(slot.qualities, 0, sizeof slot.qualities);
    for (int k = 0; k < 7; ++k) slot.bits[k] = diffBits[i + k] != 0 ? 1 : 0;
    // The XOR turns a correct TOW into zeros whatever its value. This is what allows receptions
    // with different TOW counts to be averaged, and why the pattern below is built for count 0.
    for (int k = 0; k < 17; ++k) slot.bits[7 + k] = static_cast<u8>(tow[k] ^ (diffBits[29 + i + k] != 0 ? 1 : 0));
    // Each bit keeps its own quality: the TOW part's qualities are those of bits 29 + i on.
    for (int k = 0; k < 7; ++k) slot.qualities[k] = qualities[i + k];
    for (int k = 0; k < 17; ++k) slot.qualities[7 + k] = qualities[29 + i + k];
  }
  TQkHowMergeStream& stream = store->stream;
  for (int k = 0; k < kQkHowStreamBits; ++k) {
    stream.bits[k] = diffBits[k] != 0 ? 1 : 0;
    stream.qualities[k] = qualities[k];
  }
  // A maxReceptions of 0 turns the restart off. Slot 0's count can speak for the other slots
  // because all of them are raised together below.
  if (maxReceptions != 0 && store->slots[0].receptions >= maxReceptions) {
    std::memset(store->slots[0].averages, 0, sizeof store->slots[0].averages);
    std::memset(stream.averages, 0, sizeof stream.averages);
    Log(QKLOG_INFO, stage, "a13S,%i,%i", store->slots[0].receptions, static_cast<int>(expectedTime));
    for (TQkHowMergeSlot& slot : store->slots) slot.receptions = 1;
    stream.receptions = 1;
  }
  for (TQkHowMergeSlot& slot : store->slots) {
    MergeHOWBits(slot.averages, slot.bits, slot.qualities, kSlotElements, slot.receptions);
    ++slot.receptions;
  }
  MergeHOWBits(stream.averages, stream.bits, stream.qualities, kQkHowStreamBits, stream.receptions);
  ++stream.receptions;

  u8 pattern[kQkHowPatternBits];
  // For count 0 the pattern is 1 0 0 1 1 1 and 17 zeros: the first zero is the preamble's seventh
  // transition, the other 16 stand for TOW bits that agree.
  CreateHOWCorrelPattern(pattern, 0);
  int best = 0, bestScore = -1;
  for (int i = 0; i < kShifts; ++i) {
    const int score = Score(pattern, store->slots[i].bits);
    // On equal scores the later shift wins.
    if (score >= bestScore) {
      bestScore = score;
      best = i;
    }
  }
  Log(QKLOG_DEBUG1, stage, "a13Q,%i,%i", bestScore, best - 1);
  // An aligned full match scores 23. One wrong bit gives 22 - 1 = 21 and still passes, two give 21
  // - 2 = 19 and fail.
  if (bestScore <= kScoreThreshold) {
    for (int k = 0; k < 30; ++k)
      if (qualities[k] <= 50) return kSpNavBadArguments;  // a weak reception: no verdict
    Log(QKLOG_DEBUG1, stage, "a13L,%d,%d,%i", bestScore, static_cast<int>(expectedTime), best);
    return kSpNavTime;
  }
  const s32 found = best - 1;
  *offset = static_cast<s16>(found);
  const TQkHowMergeSlot& slot = store->slots[best];
  // The count already includes this reception. Example: a qualityThreshold of 60 after three
  // receptions asks for 20 per bit.
  const u8 threshold = static_cast<u8>((limits->qualityThreshold / (slot.receptions > 0 ? slot.receptions : 1)) & 0xFF);
  int weak = 0;
  // Slot 0 stands for a TLM one bit before the buffer: its first position is not there.
  for (s32 p = found < 0 ? 0 : found; p <= found + 6; ++p) {
    if (slot.qualities[p] >= threshold) continue;
    Log(QKLOG_DEBUG1, stage, "a13P,%i,%i", p, slot.qualities[p]);
    // Reaching maxWeakBits is enough to reject; the match is then withdrawn by resetting the
    // offset.
    if (++weak >= limits->maxWeakBits) {
      Log(QKLOG_DEBUG1, stage, "a13O,%i,%i", p, weak);
      *offset = -255;
      return kSpNavWordCheck;
    }
  }
  // The words are decoded from the merged stream, not from the newest reception alone.
  SvDataBuildActualBits(buffer, stream.bits, kQkHowStreamBits);
  u32 tlm = 0;
  // A parity failure does not undo the match: the result stays 0 with the offset set, and only the
  // word slot is left unwritten. The HOW below is handled the same way, so slot 0 can be new while
  // slot 1 is old.
  if (Build30bitHOWCorrelate(buffer, found, &tlm) != 0) {
    Log(QKLOG_DEBUG1, stage, "a13M,%i", found);
    Log(QKLOG_DEBUG1, stage, "a13E,%i,%i", found, 0);
    return 0;
  }
  Log(QKLOG_DEBUG1, stage, "a13N,%i", found);
  buffer->words[0] = tlm;
  u32 how = 0;
  if (Build30bitHOWCorrelate(buffer, found + 30, &how) != 0) {
    Log(QKLOG_DEBUG1, stage, "a13E,%i,%i", found, 1);
    return 0;
  }
  Log(QKLOG_DEBUG1, stage, "a13J,%i", found + 30);
  buffer->words[1] = how;
  const u32 towCount = (how >> 13) & 0x1FFFFu;
  // Reverses the count formed above: 6 x 57601 - 6 = 345600. Count 0 announces the start of a
  // week, so its subframe began 6 seconds before the old week ended.
  const u32 time = towCount == 0 ? kQkSecondsPerWeek - 6 : 6 * towCount - 6;
  // A decoded time that differs from the expected one is only logged; the caller still gets 0 and
  // has to compare for itself.
  if (time != expectedTime) Log(QKLOG_DEBUG1, stage, "a13H,%i,%i", static_cast<int>(time), static_cast<int>(expectedTime));
  return 0;
}
