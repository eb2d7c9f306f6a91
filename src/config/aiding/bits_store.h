// The bits store: predicted navigation-message bits (TQkBitsData) loaded and saved as a
// tagged "BITS" file or the raw 2984-byte form, and the callbacks of aiding data type 10.
// The set is judged by which satellites have bits, never by age.
#pragma once
#include "records/aiding_records.h"

// One satellite's subframe as a kind-2 payload of Set.
struct TQkBitsRecord {
  u8 satellite;  // 1..32
  u8 subframe;   // 0..2
  u8 pad[2];
  u8 bits[kQkBitsSubframeBytes];
};
static_assert(sizeof(TQkBitsRecord) == 34);

// Type 0 tagged, 1 raw; the set changes only when all 2984 bytes were read, otherwise
// "ai3,%s" and -3. Type 2: reference time zeroed, "ahW", -2. -1 null set or
// path, -3 for an empty path, -1 another type.
int QkAidingBitsLoad(TQkBitsData* set, const char* path, int fileType);
int QkAidingBitsLoadQkBinary(TQkBitsData* set, const char* path);
int QkAidingBitsLoadRawBinary(TQkBitsData* set, const char* path);
// Type 0 tagged, 1 raw, through "<path>.tmp": the open error, or -3 ("ahY,%s" tagged) when
// not all was written. Type 2: "ahV", -2.
int QkAidingBitsSave(const TQkBitsData* set, const char* path, int fileType);
int QkAidingBitsSaveQkBinary(const TQkBitsData* set, const char* path);
int QkAidingBitsSaveRawBinary(const TQkBitsData* set, const char* path);

// The 2984-byte form in memory: the loader needs length >= 2984 (-3 otherwise, the set
// untouched); the saver needs capacity >= 2984 (-3) and sets *length = 2984. -2 for null.
int QkAidingBitsLoadFromBuf(TQkBitsData* set, const u8* buffer, u32 length);
int QkAidingBitsSaveToBuf(const TQkBitsData* set, u8* buffer, u32 capacity, int* length);
int QkAidingBitsIsValid(const TQkBitsData* set, u8* flag);  // flag 1; 0

// Callbacks. Set: the reference time becomes the given time first; kind 1 replaces the whole
// set, kind 2 stores one TQkBitsRecord (satellite outside 1..32: -27, nothing written;
// subframe 3..4: "ahT,%d" -2; 5 or more: "ahS,%d" -3); another kind "ahR,%d" -2.
int QkAidingBitsSet(TQkBitsData* set, u8 kind, const void* payload, const TQkAgpsTime* time,
                    u32 period, u8* stored);
int QkAidingBitsClear(TQkBitsData* set, u32 argument);
int QkAidingBitsGetTime(const TQkBitsData* set, TQkAgpsTime* out);
// out = the satellites of the mask that have no bits in the set.
int QkAidingBitsIsRequired(const TQkBitsData* set, const TQkAgpsTime* now, u32 period,
                           u32 satelliteMask, u32* out);
int QkAidingBitsIsExpired(const TQkBitsData* set, const TQkAgpsTime* now, u32 period,
                          u32 satelliteMask, u32* out);
