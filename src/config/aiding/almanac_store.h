// The almanac store: Load and Save of TQkAlmanacData by file type (tagged "ALMN" with the
// built-in almanac standing in for missing slots, raw, text refused), the buffer loaders,
// and the callbacks the aiding data manager runs on its almanac set (type 1) and, without a
// set, for the hard-coded almanac type (12), where every callback answers -1.
#pragma once
#include "config/aiding/agps_container.h"
#include "records/aiding_records.h"

// Load by file type 0 tagged, 1 raw, 2 text (valid flag cleared, error line "acN", -2);
// -1 for a null set, a null or empty path or another type.
// Tagged: a file that cannot be opened (or holds another store's tag, -20) gives the debug
// lines "acT,%s" and "acT", the set cleared and filled from the built-in almanac, and the
// open error. A count byte or slot cut short gives the debug line "acS,%s" and -17 / -35
// with the set untouched. Slots whose sqrt(A) is 100 or less take the built-in entry. The
// set's week becomes that of the last healthy slot among the first count (at most 33).
// Raw: the open error; -3 for a header or record cut short or a count above 33 ("acZ,%d").
int QkAidingAlmanacLoad(TQkAlmanacData* set, const char* path, int fileType);
int QkAidingAlmanacLoadQkBinary(TQkAlmanacData* set, const char* path);
int QkAidingAlmanacLoadRawBinary(TQkAlmanacData* set, const char* path);
int QkAidingAlmanacLoadText(TQkAlmanacData* set, const char* path);
// Save by file type 0 tagged (marked satellites written with health 25), 1 raw, 2 text
// ("acM", -2); another type -1. Through "<path>.tmp": an open failure gives "acP,%s" and the
// error, any short write "acO,%s" and -3, with the previous file untouched.
int QkAidingAlmanacSave(const TQkAlmanacData* set, const char* path, int fileType);
int QkAidingAlmanacSaveQkBinary(const TQkAlmanacData* set, const char* path);
int QkAidingAlmanacSaveRawBinary(const TQkAlmanacData* set, const char* path);
int QkAidingAlmanacSaveText(const TQkAlmanacData* set, const char* path);

// Buffers of length bytes. Form 0 tagged (QkAidingAlmanacLoadQkBinaryFromBuf), 1 raw
// (QkAidingAlmanacLoadRawBinaryFromBuf), 2 nothing (0), another -1.
int QkAidingAlmanacLoadFromBuf(TQkAlmanacData* set, const u8* buffer, u32 length, int form);
// Clears the set; a bad header or another tag gives "ad5" and "ad4" and -20, a buffer cut
// short -35; then count byte and 33 slots (no built-in replacement) and a recount.
int QkAidingAlmanacLoadQkBinaryFromBuf(TQkAlmanacData* set, const u8* buffer, u32 length);
// The raw buffer form (13-byte header, count records); -3 for a null set or bad data.
int QkAidingAlmanacLoadRawBinaryFromBuf(TQkAlmanacData* set, const u8* buffer, u32 length);
// The tagged buffer form, little-endian, marked satellites with health 25; *cursor ends behind
// the last slot. -3 with "ad8" when capacity cannot hold the 1238 bytes; -1 null.
int QkAidingAlmanacSaveQkBinaryToBuf(const TQkAlmanacData* set, u8* buffer, u32 capacity,
                                     int* cursor);
// Every slot s gets satellite s and health 1; count and valid flag cleared. 0, -1 null.
int QkAlmanacInvalidateSatellites(TQkAlmanacData* set);

// Callbacks.
int QkAidingAlmanacGetTime(const TQkAlmanacData* set, TQkAgpsTime* out);
int QkAidingAlmanacSet(TQkAlmanacData* set, u8 kind, const void* payload,
                       const TQkAgpsTime* time, u32 period, u8* stored);
int QkAidingAlmanacClear(TQkAlmanacData* set, u32 satelliteMask);
int QkAidingAlmanacIsRequired(const TQkAlmanacData* set, const TQkAgpsTime* now,
                              u32 updatePeriod, u32 satelliteMask, u32* out);
int QkAidingAlmanacIsExpired(const TQkAlmanacData* set, const TQkAgpsTime* now,
                             u32 expirationPeriod, u32 satelliteMask, u32* out);
// Of the first count slots (at most 33), those with a satellite outside 1..32 or week 0 are
// emptied and the rest counted; out and the valid flag = 1 when any, else 0 and -20.
int QkAidingAlmanacIsValid(TQkAlmanacData* set, u8* out);
