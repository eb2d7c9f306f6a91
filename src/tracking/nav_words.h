// Navigation-word decoding: differential bits from the bit detector become a packed bit
// stream; the TLM preamble, the polarity, the 30-bit words with their parity, the HOW (time of
// week, subframe id, anti-spoof), the IODE/IODC word of subframes 1-3 and the eight data words
// of a subframe are read from it. Implements IS-GPS-200 (Rev. N) 20.3.3.1, 20.3.3.2 and the
// parity algorithm of 20.3.5.2 (Table 20-XIV).
// Records: TQkNavBitBuffer.
//
// Bit numbering of a 30-bit word: bit 29 holds d1 (sent first), bit 0 holds d30. Qualities are
// one byte per bit (0..120) and always come with their count: a bit beyond the count has
// quality 0, so nothing is read past the caller's array.
#pragma once
#include <cstddef>

#include "common/gps_constants.h"
#include "common/time.h"
#include "common/types.h"
#include "records/decode_limits.h"

// Result codes of decoding and merging (signal-processing family).
inline constexpr int kSpNavBadArguments = -2049;
inline constexpr int kSpNavTooFewBits = -3;
inline constexpr int kSpNavPolarity = -2548;
inline constexpr int kSpNavHowCheckBits = -2550;
inline constexpr int kSpNavParity = -2551;
inline constexpr int kSpNavNoPreamble = -2552;
inline constexpr int kSpNavDataWord = -2557;
inline constexpr int kSpNavWordCheck = -2558;
inline constexpr int kSpNavTime = -2559;
inline constexpr int kSpNavIodeUndetermined = -2560;
inline constexpr int kSpNavIodeFirst = -2561;
inline constexpr int kSpNavIodeSame = -2562;
inline constexpr int kSpNavIodeChanged = -2563;

inline constexpr int kQkNavBufferBits = 4096;
inline constexpr int kQkNavWordSlots = 10;
inline constexpr u32 kQkNavMemSize = 1692;
inline constexpr u32 kQkTowCountLimit = 100800;  // TOW counts run 0 .. 100799 (20.3.3.2)
inline constexpr u8 kQkMaxQuality = 120;

struct TQkNavBitBuffer {
  u8 bits[kQkNavBufferBits / 8];  // bit 0 = most significant bit of byte 0
  u32 words[kQkNavWordSlots];     // 0 TLM, 1 HOW, 2..9 words 3..10
  u8 pad[2];
  u8 flags[8];  // 1 when word 3 + i decoded non-zero
  u8 reserved[kQkNavMemSize - 562];
};
static_assert(sizeof(TQkNavBitBuffer) == 1692);
static_assert(offsetof(TQkNavBitBuffer, words) == 512);
static_assert(offsetof(TQkNavBitBuffer, flags) == 554);

// For subframes 1, 2, 3: words between the HOW and the word whose d1..d8 hold the IODC low
// byte (word 8) or the IODE (words 3 and 10).
inline constexpr int IODEWordIdxGlobal[3] = {6, 1, 8};

u32 SpSvDataMemSize();

// Bit i of the packed stream (0 for i outside the buffer).
int NavBitGet(const TQkNavBitBuffer* buffer, int i);

// Integrates diffBits[1 .. count-1] into the packed stream (bit 0 = 0); clears it first.
// count is limited to the buffer's 4096 bits. Result 0.
int SvDataBuildActualBits(TQkNavBitBuffer* buffer, const u8* diffBits, s32 count);

// The TLM word (d2..d30 in bits 28..0, true polarity, bits 31..29 set) from the differential
// bits of its first 30 bits. 0 when the preamble is there; else *word = 0 and -3.
int SvDataRetrunActualTlmBitsFromDiffBits(const u8* diffBits, u32* word);

// IS-GPS-200 20.3.5.2 parity of *word after a word ending D29*, D30*. D30* = 1 complements the
// data bits (and everything above them) of *word in place first. 0 or -2551.
int SvDataCheckParity(u32 D29star, u32 D30star, u32* word);

// Counts the bits start .. start + n - 1 whose quality is below threshold; the maximum-th
// weak bit fails the range. 0 or -2558.
int QualityThreshold(const u8* qualities, s32 qualityCount, s32 start, s32 n, s32 threshold,
                     s32 maximum);

// The 30 bits at bit offset into *word. check 1: parity (skipped at offset 0 when
// skipParityAtZero is 1; the data come back in true polarity) and the quality of bits
// offset + 1 .. offset + 29 against limits; check 0: the raw bits. 0 or -2558 (also for an
// offset outside the buffer).
int Build30bitWord(const TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits, s32 offset,
                   u32* word, int skipParityAtZero, const u8* qualities, s32 qualityCount,
                   int check);

// Complements bits 0 .. count - 1 of the stream (count limited to the buffer).
void InvertData(TQkNavBitBuffer* buffer, s32 count);

// Fixes the stream's polarity from the two bits before offset (the end of a HOW, which IS-GPS-200
// makes 00): 00 keeps, 11 inverts the first count bits, a mixed pair gives -2548. 0 at offset 0.
int DeterminePolarity(TQkNavBitBuffer* buffer, s32 offset, s32 count);

// Finds the first subframe in the differential bits and reads its HOW. Outputs: time->seconds
// the subframe's start (seconds of week), *offset the TLM's bit offset, the subframe id and
// the anti-spoof flag; TLM and HOW in word slots 0 and 1. workSize must be at least
// SpSvDataMemSize(); reference is not used. 0, -2552 (no subframe), -2559 (TOW count beyond the
// week), -2049 (bad arguments).
int SpSvExtractHOW(TQkNavBitBuffer* buffer, u32 workSize, const TQkDecodeLimits* limits,
                   TQkAgpsTime reference, const u8* diffBits, const u8* qualities, s32 count,
                   TQkAgpsTime* time, s16* offset, u8* subframeId, u8* antiSpoof);

// Is the HOW at bit offset of the built stream the one of expectedTime (seconds of week of the
// subframe start)? time->seconds gets the decoded time, *minQuality the smallest quality of
// the TOW bits. 0 when the time matches; else the word's failure (-2558, -2550) or -2559.
int QKCheckOneWordHOW(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits, u32 expectedTime,
                      s32 count, const u8* qualities, s32 offset, TQkAgpsTime* time,
                      u8* minQuality);

// Builds the stream from count differential bits and checks the HOW at bit 2 (*offset = 2).
int QKExtractHOWWordOnly(TQkNavBitBuffer* buffer, u32 workSize, const TQkDecodeLimits* limits,
                         u32 expectedTime, s32 count, const u8* diffBits, const u8* qualities,
                         TQkAgpsTime* time, s16* offset, u8* minQuality);

// Locates the IODE/IODC word of subframe index subframeIndex (0..2) near its nominal place
// after the HOW at howOffset (shifts up to searchRange bits) and compares its d1..d8 with
// expectedIode (-1: none yet); *iode gets the value read. -2560 undetermined, -2561 first,
// -2562 same, -2563 changed; -2049 for bad arguments.
int CheckIODEWord(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits, const u8* qualities,
                  s32 qualityCount, s32 howOffset, s32 searchRange, s32 subframeIndex,
                  s32 expectedIode, s32* iode);

// Decodes words 3..10 at start + 30 .. start + 240 with checks into slots 2..9 and sets the
// flag of every non-zero word. 0, or -2557 when any word failed.
int SvBuildRawData(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits, const u8* qualities,
                   s32 qualityCount, s32 start);

// The loop of SvBuildRawData with the caller's stage and log formats (slot, offset, word).
int NavDecodeDataWords(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits,
                       const u8* qualities, s32 qualityCount, s32 start, const char* stage,
                       const char* failFormat, const char* zeroFormat);

// The low topBit + 1 bits of value as a signed number (topBit <= 30); else value unchanged.
s32 SignExtend(u32 value, s32 topBit);

// Data bits d_first .. d_first + n - 1 (1-based, n <= 24) of a 30-bit word.
inline u32 NavWordField(u32 word, int first, int n) {
  return (word >> (30 - first - n + 1)) & ((1u << n) - 1u);
}
