// The position store: a TQkPositionData saved (and loaded) as a tagged "GPOS" file. It is
// not a data type of the aiding data manager. Also the long-term ephemeris entry points,
// which this build does not support.
#pragma once
#include "records/aiding_records.h"

// Type 0 tagged through "<path>.tmp": the open error, or "aic,%s" and -3 when not all was
// written. Type 1: "aij", -2 and no file; type 2: "ai9", -2. -1 null or another type.
int QkAidingPositionSave(const TQkPositionData* record, const char* path, int fileType);
// Type 0 tagged: open failure warning "aih,%s" and the error; nothing (or not all) read
// "aig,%s" and -3, the record untouched. Type 1: "aik", -2; type 2: "aia", -2.
int QkAidingPositionLoad(TQkPositionData* record, const char* path, int fileType);
// Tagged buffers: header (-20 bad or another tag) and the 12-byte form (-3 when the buffer is
// shorter, or when a value cannot be written); the saver writes "LE" and *cursor ends behind
// the record. -1 null.
int QkAidingPositionLoadFromBuf(TQkPositionData* record, const u8* buffer, u32 length);
int QkAidingPositionSaveToBuf(const TQkPositionData* record, u8* buffer, u32 capacity,
                              int* cursor);
int QkAidingPositionIsValid(const TQkPositionData* record, u8* flag);  // flag 0; 0
// Not settable: stored = 0 and -2 (-1 for a null record or kind 0).
int QkAidingPositionSet(TQkPositionData* record, u8 kind, const void* payload,
                        const TQkAgpsTime* time, u32 period, u8* stored);
int QkAidingPositionGetTime(const TQkPositionData* record, TQkAgpsTime* out);  // -2

// Long-term ephemeris: -2; no globals (0 bytes).
int QkAidingLongTermEphemerisLoad(void* set, const char* path, int fileType);
int QkAidingLongTermEphemerisSave(const void* set, const char* path, int fileType);
int QkLongTermEphemerisSizeOfGlobals();
