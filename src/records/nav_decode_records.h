// Records of navigation-message merging and extraction that the callers keep between
// receptions (per satellite) or receive as results: the subframe merge record, the HOW merge
// store, and the UTC and health pages of subframes 4 and 5 (IS-GPS-200 Rev. N, 20.3.3.5).
// Records: TQkSubframeMergeEntry, TQkSubframeMergeRecord, TQkHowMergeSlot, TQkHowMergeStream,
// TQkHowMergeStore, TQkUtcParams, TQkSatHealthPages.
#pragma once
#include <cstddef>

#include "common/types.h"

inline constexpr int kQkMergeBits = 245;  // from 26 bits after the HOW start to word 10's end + 1

// One subframe's receptions. Local bit 0 is bit 26 of the HOW; words 3..10 begin at local bits
// 4, 34, ..., 214.
struct TQkSubframeMergeEntry {
  s16 receptions;
  s16 status;  // 1 = all eight data words decoded
  s16 accumulators[kQkMergeBits];  // soft sums, -120 .. +120, negative for a transition
  u8 mergedBits[kQkMergeBits];     // differential bits
  u8 mergedQualities[kQkMergeBits];
  u8 latestBits[kQkMergeBits];
  u8 latestQualities[kQkMergeBits];
};
static_assert(sizeof(TQkSubframeMergeEntry) == 1474);

struct TQkSubframeMergeRecord {
  s16 reserved;
  s16 satellite;
  s16 iode;  // issue of data of the merged data, -1 = none yet
  TQkSubframeMergeEntry subframes[3];
};
static_assert(sizeof(TQkSubframeMergeRecord) == 4428);
static_assert(offsetof(TQkSubframeMergeRecord, subframes) == 6);

// Merge of one bit shift of the subframe start: 24 pattern bits and 31 qualities are used of
// the 35 elements.
struct TQkHowMergeSlot {
  s16 unused;
  s16 receptions;
  s16 shift;  // 0..7
  s16 averages[35];
  u8 gap0[110];
  u8 bits[35];
  u8 gap1[55];
  u8 qualities[35];
  u8 gap2[53];
};
static_assert(sizeof(TQkHowMergeSlot) == 364);
static_assert(offsetof(TQkHowMergeSlot, bits) == 186);
static_assert(offsetof(TQkHowMergeSlot, qualities) == 276);

// Merge of the first 90 differential bits of the subframe starts.
struct TQkHowMergeStream {
  s16 unused0;
  s16 receptions;
  s16 unused1;
  s16 averages[90];
  u8 bits[90];
  u8 qualities[90];
};
static_assert(sizeof(TQkHowMergeStream) == 366);
static_assert(offsetof(TQkHowMergeStream, bits) == 186);

struct TQkHowMergeStore {
  TQkHowMergeSlot slots[8];
  TQkHowMergeStream stream;
};
static_assert(sizeof(TQkHowMergeStore) == 3278);
static_assert(offsetof(TQkHowMergeStore, stream) == 2912);

// UTC parameters of subframe 4 page 18 in broadcast units (20.3.3.5.1.6).
struct TQkUtcParams {
  s8 deltaTLS;  // s
  u8 pad0[3];
  s32 A0;  // 2^-30 s
  u32 A1;  // 2^-50 s/s, the 24-bit field sign-extended
  u8 t_ot;  // 2^12 s
  u8 WN_t;
  u8 WN_LSF;
  u8 DN;
  s8 deltaTLSF;  // s
  u8 pad1[3];
};
static_assert(sizeof(TQkUtcParams) == 20);
static_assert(offsetof(TQkUtcParams, A0) == 4);
static_assert(offsetof(TQkUtcParams, t_ot) == 12);
static_assert(offsetof(TQkUtcParams, deltaTLSF) == 16);

// Configuration and health of the constellation from subframe 4 page 25 (SV ID 63) and
// subframe 5 page 25 (SV ID 51).
struct TQkSatHealthPages {
  u8 page63Seen;  // 1
  u8 state;
  u8 configuration[32];  // 3 bits, satellites 1..32
  u8 health1to24[24];    // 6 bits
  u8 health25to32[8];    // 6 bits
};
static_assert(sizeof(TQkSatHealthPages) == 66);
