// The ionosphere store: one TQkIonosphereData record (IS-GPS-200 Klobuchar words) loaded and
// saved as a tagged "IONO" file, and the callbacks of aiding data type 3. The store reports
// one flag for the whole record, not a satellite mask.
#pragma once
#include "records/aiding_records.h"

// Type 0 tagged: open failure "aei,%s" (debug) and the open error; nothing (or not all) read
// "aeh,%s" and -3, the record untouched. Types 1 and 2: week set to 0, "ael" / "ae9", -2.
// -1 for a null record or path or another type.
int QkAidingIonosphereLoad(TQkIonosphereData* record, const char* path, int fileType);
int QkAidingIonosphereLoadQkBinary(TQkIonosphereData* record, const char* path);
// Type 0 tagged through "<path>.tmp": the open error, or "aeb,%s" and -3 when not all was
// written. Types 1 and 2: "aek" / "ae8", -2.
int QkAidingIonosphereSave(const TQkIonosphereData* record, const char* path, int fileType);
int QkAidingIonosphereSaveQkBinary(const TQkIonosphereData* record, const char* path);

// Tagged buffers: the loader reads the header (-20 when bad or of another tag) and the 11-byte
// form (-3 and the record untouched when the buffer is shorter). The saver writes the header
// with "BE" and the record with its week big-endian at offset 16; *cursor ends behind it; -3
// when capacity is too small. -1 null.
int QkAidingIonosphereLoadFromBuf(TQkIonosphereData* record, const u8* buffer, u32 length);
int QkAidingIonosphereSaveToBuf(const TQkIonosphereData* record, u8* buffer, u32 capacity,
                                int* cursor);

// Callbacks. Set takes a whole record for kinds 1 and 2 (week 0: "aer", -27).
int QkAidingIonosphereSet(TQkIonosphereData* record, u8 kind, const void* payload,
                          const TQkAgpsTime* time, u32 period, u8* stored);
int QkAidingIonosphereClear(TQkIonosphereData* record, u32 argument);
int QkAidingIonosphereGetTime(const TQkIonosphereData* record, TQkAgpsTime* out);
int QkAidingIonosphereIsRequired(const TQkIonosphereData* record, const TQkAgpsTime* now,
                                 u32 updatePeriod, u32 satelliteMask, u32* out);
int QkAidingIonosphereIsExpired(const TQkIonosphereData* record, const TQkAgpsTime* now,
                                u32 expirationPeriod, u32 satelliteMask, u32* out);
// flag 1 and 0; older than period: warning "ae6,%d" (age in hours), flag 0, -27.
int QkAidingIonosphereIsValid(const TQkIonosphereData* record, const TQkAgpsTime* now,
                              u32 period, u8* flag);
int QkIonosphereInvalidateSatellites(TQkIonosphereData* record);
