// The ephemeris store: Load and Save of TQkEphemerisData by file type (tagged "EPHE", raw,
// text refused), the tagged buffer loader of the aiding-update interface, and the callbacks
// the aiding data manager runs on its ephemeris and SA-ephemeris sets. The store owns no
// data: every operation works on the set its caller passes.
#pragma once
#include "config/aiding/agps_container.h"
#include "records/aiding_records.h"

// 0 when the record's satellite is 1..32 and its week non-zero, else -27 with the warning
// line "adD,%d" or "adC,%d". -1 for null.
int CheckEphemerisValidity(const TQkEphemerisRecord* record);
// count = slots 0..32 holding a satellite with health 0; returns the count (-1 null).
int SetEphCollCount(TQkEphemerisData* set);
// Every slot s gets satellite s and health 1; count 0. 0, -1 null.
int QkEphemerisInvalidateSatellites(TQkEphemerisData* set);
// Stores the SA-ephemeris flag byte; nothing for a null set.
void QkEphemerisCollecationEnableDisable(TQkEphemerisData* set, u8 flag);

// Load by file type 0 tagged, 1 raw, 2 text (error line "adF,%s", -2); another type -1.
// The set is replaced only by a load that succeeds; a failed load leaves it as it was.
// Tagged: open failure or another store's tag gives the info line "adL,%s" and the error
// (-20 for the tag); a count byte or a record cut short the info line "adK,%s" and -17 or
// -35. Raw: the open error; a file of fewer than 33 whole entries "adK,%s" and -35.
int QkAidingEphemerisLoad(TQkEphemerisData* set, const char* path, int fileType);
int QkAidingEphemerisLoadQkBinary(TQkEphemerisData* set, const char* path);
int QkAidingEphemerisLoadRawBinary(TQkEphemerisData* set, const char* path);
int QkAidingEphemerisLoadText(TQkEphemerisData* set, const char* path);
// Save by file type 0 tagged, 1 raw, 2 text (error line "adE", -2); another type -1. Saves
// go to "<path>.tmp", renamed over path only when complete: an open failure gives "adH,%s"
// and the open error, any short write "adG,%s" and -3, with the previous file untouched.
int QkAidingEphemerisSave(const TQkEphemerisData* set, const char* path, int fileType);
int QkAidingEphemerisSaveQkBinary(const TQkEphemerisData* set, const char* path);
int QkAidingEphemerisSaveRawBinary(const TQkEphemerisData* set, const char* path);
int QkAidingEphemerisSaveText(const TQkEphemerisData* set, const char* path);

// Tagged buffer of length bytes: clears and invalidates the set, reads the header ("adU" and
// -20 for a bad header or another tag; -35 and "adU" when the buffer is shorter than the
// count byte and 33 records), then the records from offset 17 in the header's byte order,
// and recounts. -1 null.
int QkAidingEphemerisLoadQkBinaryFromBuf(TQkEphemerisData* set, const u8* buffer, u32 length);
// The tagged buffer form, little-endian: header, count byte, 33 records; *cursor ends behind
// the last record. -3 with "adS" when capacity cannot hold the 2030 bytes; -1 null.
int QkAidingEphemerisSaveQkBinaryToBuf(const TQkEphemerisData* set, u8* buffer, u32 capacity,
                                       int* cursor);
// The raw file layout in a buffer, taking exactly the count byte's number of entries (numbers
// above 32 skipped), then a recount. -35 and "adU" when the buffer holds fewer; the set is
// replaced only on success. -1 null.
int QkAidingEphemerisLoadRawBinaryFromBuf(TQkEphemerisData* set, const u8* buffer, u32 length);

// Callbacks (TQkAdm* signatures with the set typed).
int QkAidingEphemerisGetTime(const TQkEphemerisData* set, TQkAgpsTime* out);
// Set: kind 1 a whole set, 2 one record, each into its satellite's slot; a healthy record whose
// clock reference lies more than 10 min before the healthy one held is left out with the info
// line "adZ,%d,%d,%d" (satellite, its IODE, the held IODE). *stored 1 when a record went in.
int QkAidingEphemerisSet(TQkEphemerisData* set, u8 kind, const void* payload,
                         const TQkAgpsTime* time, u32 period, u8* stored);
int QkAidingEphemerisClear(TQkEphemerisData* set, u32 satelliteMask);
int QkAidingEphemerisIsRequired(const TQkEphemerisData* set, const TQkAgpsTime* now,
                                u32 updatePeriod, u32 satelliteMask, u32* out);
int QkAidingEphemerisIsExpired(const TQkEphemerisData* set, const TQkAgpsTime* now,
                               u32 expirationPeriod, u32 satelliteMask, u32* out);
// out = 1 and 0 with at least 5 valid healthy records, else out = 0 and -16.
int QkAidingEphemerisIsValid(const TQkEphemerisData* set, u8* out);
