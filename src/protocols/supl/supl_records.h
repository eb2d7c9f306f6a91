// The SUPL pipe's records: reading one tagged record from a byte source (the FIFO, or memory
// for the fuzzer), the explicit little-endian codecs of the 'T', 'L' and 'M' payloads with
// their range checks, and the resolution of 10-bit GPS weeks (IS-GPS-200 20.3.3.3.1.1: the
// broadcast week is the full week modulo 1024).
// Records: TQkSuplByteSource, TQkSuplRecord, TQkSuplTimeRecord.
#pragma once
#include "common/os/os_supl_library.h"
#include "common/time.h"
#include "common/types.h"
#include "records/aiding_records.h"

// Full GPS week taken as "now" when the engine has no time: 2300 (2024-02-11).
inline constexpr u16 kQkSuplPivotWeek = 2300;
inline constexpr u16 kQkGpsWeekRollover = 1024;
// Time-out for the rest of a record once its tag arrived; a record cut short is dropped.
inline constexpr int kQkSuplPayloadTimeoutMs = 1000;

// Where record bytes come from. read: the bytes read (> 0) within timeoutMs (-1 without
// limit), 0 when none came in time, negative at the end or on an error.
struct TQkSuplByteSource {
  int (*read)(void* context, u8* buffer, u32 size, int timeoutMs);
  void* context;
};

struct TQkSuplRecord {
  u8 tag;
  u32 length;  // payload bytes
  u8 payload[kQkSuplModelRecordSize];
};

// A decoded 'T' payload: the time (bytes 0-11: u16 week, 2 unused, u32 seconds, u32 ns) and the
// u32 of bytes 10-13 that the TIME message carries as its marker.
struct TQkSuplTimeRecord {
  TQkAgpsTime time;
  u32 marker;
};

// Payload size of a tag: 14, 24, 2019, 0 for 'E', -1 for a tag that is not a record's.
int QkSuplRecordPayloadSize(u8 tag);
// Reads one record: waits without limit for a tag byte, then reads the payload to its full
// size, each further wait up to payloadTimeoutMs. The tag (> 0) with out filled; 0 when the
// byte read was no record's tag (skipped); -37 and a log line "x3a,%c,%d,%d" (tag, bytes
// read, bytes wanted) when the payload stopped short (dropped); -1 null arguments; else the
// source's result for the tag byte.
int QkSuplRecordRead(const TQkSuplByteSource* source, int payloadTimeoutMs, TQkSuplRecord* out);

// Full week of a broadcast week: weeks of 1024 or more are kept; a 10-bit week becomes the
// full week nearest engineWeek (kQkSuplPivotWeek when engineWeek is 0).
u16 QkSuplResolveWeek(u16 week, u16 engineWeek);
// The engine's current GPS week, or 0 without engine time.
u16 QkSuplEngineWeek();

// 'T' payload (14 bytes) with the week resolved against engineWeek. 0; -35 and "x3b,%d,%d,%d"
// for seconds above 604799 or nanoseconds of 1e9 or more (out untouched); -1 null.
int QkSuplDecodeTime(const u8* bytes, u16 engineWeek, TQkSuplTimeRecord* out);
// 'L' payload (24 bytes: f64 latitude, longitude in degrees, altitude in m). 0; -35 and "x3c"
// for a value that is not finite, a latitude outside -90..90 or a longitude outside
// -180..180 (out untouched); -1 null.
int QkSuplDecodeLocation(const u8* bytes, TQkSuplPosition* out);
// 'M' payload (2019 bytes: count, 4 reserved bytes, 33 records of 61 bytes in the tagged
// little-endian form, flag byte). 0; -35 and "x3d,%d" for a count above 32 (out untouched);
// -1 null. Weeks are left as sent.
int QkSuplDecodeModel(const u8* bytes, TQkEphemerisData* out);
// The inverse codecs, for the stand-in's callers and the tests: the bytes written.
int QkSuplEncodeTime(const TQkAgpsTime* time, u8* bytes);
int QkSuplEncodeLocation(const TQkSuplPosition* position, u8* bytes);
int QkSuplEncodeModel(const TQkEphemerisData* set, u8* bytes);
