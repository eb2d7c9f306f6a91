// Subframe merging: repeated receptions of subframes 1-3 of one satellite are combined bit by
// bit with their soft qualities until every data word passes parity, the three subframes are
// checked for one issue of data, and the raw 61-byte ephemeris record is filled from them
// (IS-GPS-200 Rev. N, 20.3.3.3, Table 20-III for the fields).
#pragma once
#include "records/aiding_records.h"
#include "records/nav_decode_records.h"
#include "tracking/nav_words.h"

inline constexpr int kQkMergeBuffers = 3;  // the pad holds one bit buffer per subframe
inline constexpr int kQkAmbigCandidates = 5;

// One reception of subframe `subframe` (0..2) of satellite (1..32). buffers: a pad of at least
// three TQkNavBitBuffer (workSize bytes). howOffset (in/out): the HOW's bit offset in diffBits,
// corrected by the alignment found. pendingMask: bit s set while subframe s + 1 is missing;
// reset: 1 when the merge was abandoned after maxReceptions. Results: 0 (complete when the
// mask is 0), -2563 (issues of data disagree), -2557 (a word of a complete set failed),
// -3 (fewer than 245 bits from 26 bits after the HOW), -2049 (bad arguments), or another code
// of CheckIODEWord. On every failure the merge record stays consistent.
int MergePageBitsManager(TQkNavBitBuffer* buffers, u32 workSize, TQkSubframeMergeRecord* merge,
                         TQkEphemerisRecord* ephemeris, const TQkDecodeLimits* limits,
                         const u8* diffBits, const u8* qualities, u16* howOffset,
                         s32 searchRange, s32 bitCount, s32 satellite, s32 maxReceptions,
                         s32 subframe, u8* pendingMask, u8* reset);

// Moves every used subframe record's arrays by shift: element k takes element k + shift; the
// elements without a source are cleared. Result 0.
int MergePageBitsDataShift(TQkSubframeMergeRecord* merge, s32 shift);

// bits[0] = 0, bits[k + 1] = bits[k] flipped where diffBits[k] is non-zero (diffBits[0]
// counts). Result 0.
int RecoverUndiffBits(const u8* diffBits, u8* bits, s32 count);

// *pendingMask = the subframe records not yet decoded (bit s for subframe s + 1). Result 0.
int CheckPageMergeBits(const TQkSubframeMergeRecord* merge, u8* pendingMask);

// For every shift d from max(-(howOffset + 28), -range) to range on the built local bits of
// a subframe (245 bits): fixes the polarity at local bit d + 4 and decodes words 3..10; lists
// the shifts at which all eight pass (at most five kept, *count = all found). Result 0.
int ChecksumAmbigBuff(TQkNavBitBuffer* buffer, s32 range, const u8* qualities, s32 howOffset,
                      s32 candidates[kQkAmbigCandidates], s32* count,
                      const TQkDecodeLimits* limits);
