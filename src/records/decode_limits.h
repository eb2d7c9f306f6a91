// Limits of navigation-word decoding: how many weak bits a 30-bit word may hold and the quality
// below which a bit counts as weak. The engine context holds one; decoding reads it.
// Records: TQkDecodeLimits.
#pragma once
#include "common/types.h"
#include "records/sp_thresholds.h"

struct TQkDecodeLimits {
  s16 maxWeakBits;       // a word with this many weak bits fails
  u16 qualityThreshold;  // a bit whose quality is below this is weak (qualities 0..120)
};
static_assert(sizeof(TQkDecodeLimits) == 4);

// The defaults of the bit-merge thresholds (3 weak bits, threshold 15).
inline constexpr TQkDecodeLimits kQkDecodeLimitsDefault{
    static_cast<s16>(QKAGPS_DEFAULT_BIT_MERGE_QUALITY_BITS_NUMBER),
    static_cast<u16>(QKAGPS_DEFAULT_BIT_MERGE_LOW_QUALITY_BIT)};
