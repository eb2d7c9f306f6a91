// The TLM store: TQkTlmData (the TLM word of up to 33 satellites, entry s - 1 for
// satellite s) loaded and saved as a tagged "TLM_" file, and the callbacks of aiding data
// type 11.
#pragma once
#include "records/aiding_records.h"

inline constexpr int kQkTlmMaxSatellite = 33;

// Type 0 tagged, read over the set's present content; the set changes only when the whole
// file was read. Open failure: debug line "afC,%s" and the open error (-20 for another
// store's tag); a count byte or entry cut short: "afA,%s" and -17 / -3. Types 1 and 2:
// "aft", -1. -1 for a null set or a null or empty path.
int QkAidingTlmLoad(TQkTlmData* set, const char* path, int fileType);
int QkAidingTlmLoadQkBinary(TQkTlmData* set, const char* path);
// Type 0 tagged through "<path>.tmp": "afx,%s" and the open error; "afv,%s" and -3 for any
// short write, the previous file untouched. Types 1 and 2: "afs", -1.
int QkAidingTlmSave(const TQkTlmData* set, const char* path, int fileType);
int QkAidingTlmSaveQkBinary(const TQkTlmData* set, const char* path);

// Callbacks. Set refuses an entry of satellite 0 or above 33 with -27 and writes nothing.
int QkAidingTlmSet(TQkTlmData* set, u8 kind, const void* payload, const TQkAgpsTime* time,
                   u32 period, u8* stored);
int QkAidingTlmClear(TQkTlmData* set, u32 argument);
// The earliest time among the entries holding a valid word (state 1); the zero time when
// there is none.
int QkAidingTlmGetTime(const TQkTlmData* set, TQkAgpsTime* out);
int QkAidingTlmIsRequired(const TQkTlmData* set, const TQkAgpsTime* now, u32 updatePeriod,
                          u32 satelliteMask, u32* out);
int QkAidingTlmIsExpired(const TQkTlmData* set, const TQkAgpsTime* now, u32 expirationPeriod,
                         u32 satelliteMask, u32* out);
// Tagged buffers of length bytes / capacity bytes. The loader clears the set, reads the count
// byte and 33 entries (a bad header or another tag: "af9" and "af8", -20; a buffer cut short
// -35, the set left cleared), then recounts. The saver writes a little-endian "TLM_" form
// ("af6" and -3 when it does not fit); *cursor ends behind the last entry. -1 null.
int QkAidingTlmLoadQkBinaryFromBuf(TQkTlmData* set, const u8* buffer, u32 length);
int QkAidingTlmSaveQkBinaryToBuf(const TQkTlmData* set, u8* buffer, u32 capacity, int* cursor);
// Empties the entries without a valid word (satellite 1..33 "afq,%d", state "afp,%d,%d") or
// older than period ("afo,%d,%s"), counts the rest; flag and valid flag = any; -20 when none.
int QkAidingTlmIsValid(TQkTlmData* set, const TQkAgpsTime* now, u32 period, u8* flag);
// Every entry's state 0, count 0, valid flag 0. 0, -1 null.
int QkTlmInvalidateSatellites(TQkTlmData* set);
