// Time of week from repeated subframe starts without a preamble search: the differential bits
// around each subframe start are compared, for eight bit shifts, with the preamble's
// transitions and the expected TOW count's (IS-GPS-200 Rev. N, 20.3.3.1, 20.3.3.2), merged over
// receptions by running averages, and the best shift's TLM and HOW are decoded.
#pragma once
#include "records/nav_decode_records.h"
#include "tracking/nav_words.h"

inline constexpr u32 kQkCorrelateHowMemSize = 3044;
inline constexpr int kQkHowPatternBits = 23;
inline constexpr int kQkHowStreamBits = 90;

// One reception of a subframe start (diffBits, qualities: bitCount of them, 90..490) for the
// expected subframe start time (seconds of week). *offset: the TLM's bit offset (best shift - 1)
// or -255 when none. 0 (a match; TLM and HOW in word slots 0 and 1 when their parity holds),
// -2559 (no match), -2558 (too many weak bits), -2049 (bad arguments or a weak reception).
int CorrelateHOW(TQkNavBitBuffer* buffer, u32 workSize, const TQkDecodeLimits* limits,
                 TQkHowMergeStore* store, u32 expectedTime, const u8* diffBits,
                 const u8* qualities, s32 bitCount, s32 maxReceptions, s16* offset);

// Running average of n elements over receptions: the new bit and quality in bits[j] and
// qualities[j] join averages[j]; then bits[j] = 1 when the average is below 1 and qualities[j]
// = its magnitude. 0, or 1 for null pointers, n < 1 or receptions < 0.
int MergeHOWBits(s16* averages, u8* bits, u8* qualities, s32 n, s32 receptions);

// pattern[0..5] = 1 0 0 1 1 1 (the preamble's transitions), pattern[6..22] the 17 bits of count,
// elements 7..22 then made differential.
void CreateHOWCorrelPattern(u8 pattern[kQkHowPatternBits], u32 count);

// The 30-bit word at offset and its parity after the two bits before it. 0 or -2551 (also for
// an offset outside the buffer).
int Build30bitHOWCorrelate(const TQkNavBitBuffer* buffer, s32 offset, u32* word);
