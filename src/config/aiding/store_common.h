// What the aiding stores share: reference times built from a week and a count of time units,
// the late and expired tests against a period, the satellite check of incoming records, and
// the file steps of Load and Save (a tagged file opened for the store's own tag; every save
// written to "<name>.tmp" and renamed over the file only when every byte went out).
#pragma once
#include "common/file.h"
#include "common/time.h"
#include "common/result_codes.h"
#include "config/aiding/agps_file.h"
#include "records/aiding_records.h"

inline constexpr const char* kQkStoreTempSuffix = ".tmp";

// {week, units x unitSeconds s, 0 ns}, normalised into the following weeks when needed.
TQkAgpsTime StoreRefTime(u16 week, u32 units, u32 unitSeconds);
// reference + period seconds (whole weeks carried off).
TQkAgpsTime StoreAddPeriod(const TQkAgpsTime& reference, u32 periodSeconds);
// True when now - (reference + period), as a single-precision difference, is positive.
bool StoreIsLate(const TQkAgpsTime& now, const TQkAgpsTime& reference, u32 periodSeconds);
// True when reference is earlier than best or best is unset (*have false).
bool StoreIsEarlier(const TQkAgpsTime& reference, const TQkAgpsTime& best, bool have);

// 0 for a satellite 1..maxSatellite with a non-zero week; -27 otherwise, with the warning
// line "adD,%d" (satellite out of range) or "adC,%d" (week 0).
int StoreCheckRecord(u32 satellite, u32 week, u32 maxSatellite, const char* function);

// Opens a tagged file for reading and checks its tag. 0; the open error (info line
// "<code>,<path>" at the given level); -20 with the same line when the file's tag is not
// `tag` (the descriptor is then closed).
int StoreOpenTagged(TQkBinaryDataFile* descriptor, const char* path, const char* tag,
                    u32 level, const char* code, const char* function);

// Reads the whole of a headerless file into buffer (capacity bytes; a longer file is read
// up to capacity + 1 bytes so that the caller can see it is too long). 0 and *size; -1 null;
// the open error (-12).
int StoreReadFile(const char* path, u8* buffer, u32 capacity, u32* size);

// A save in progress: the temporary file "<path>.tmp" and the final path.
struct TQkStoreSave {
  char temporary[kQkFilePathMax];
  const char* path;
  u32 lockSlot;  // the path's save lock (common/file.h), released by StoreSaveEnd
};
// Starts a save: the temporary name and the path's save lock (-1 when path is null, empty or
// too long for it, or already being saved on this thread). StoreSaveEnd must follow a success.
int StoreSaveBegin(TQkStoreSave* save, const char* path);
// Creates the temporary file as a little-endian version-1 tagged file. 0, the open error, or
// -3 when the header could not be written.
int StoreSaveCreateTagged(TQkStoreSave* save, TQkBinaryDataFile* descriptor, const char* tag);
// Ends a save as a durable save (common/file.h). With result >= 0 the stream (tagged
// descriptor or plain stream, whichever is open) is flushed, synced and closed and the
// temporary file renamed over the path, the folder synced; a failed flush, sync or close
// gives -3. With a negative result, or when finishing fails, the temporary file is
// deleted and the previous file stays as it was. Returns result, or the finishing error.
int StoreSaveEnd(TQkStoreSave* save, TQkBinaryDataFile* descriptor, FILE** stream, int result);
// Writes a headerless file in one transfer through the temporary file: 0; -3 short write;
// the open error.
int StoreWriteFile(const char* path, const u8* bytes, u32 size);

// A log line of a store: level and message code; the path is appended as ",%s".
struct TQkStoreLogLine {
  u32 level;
  const char* code;
};
void StoreLog(TQkStoreLogLine line, const char* function, const char* path);

// The tagged body of the set stores: the count byte, then 33 entries of entrySize bytes,
// each moved by entry(index) which returns the bytes it moved. 0; the count byte's transfer
// error (-17); -35 (read) or -3 (write) when an entry comes out short.
template <typename Entry>
int StoreReadCountAndEntries(TQkBinaryDataFile* descriptor, u8* count, int entrySize,
                             Entry entry) {
  int rc = QkBinaryDataFileReadByte(descriptor, count);
  for (int i = 0; rc >= 0 && i < kQkAidingSlots; ++i) {
    if (entry(i) != entrySize) rc = EQkInvalidData;
  }
  return rc;
}
template <typename Entry>
int StoreWriteCountAndEntries(TQkBinaryDataFile* descriptor, u8 count, int entrySize,
                              Entry entry) {
  int rc = QkBinaryDataFileWriteByte(descriptor, count) < 0 ? EQkGeneralError : EQkOk;
  for (int i = 0; rc >= 0 && i < kQkAidingSlots; ++i) {
    if (entry(i) != entrySize) rc = EQkGeneralError;
  }
  return rc;
}

// One record form after the header of a tagged file (ionosphere, bits, position).
using TQkStoreReadForm = int (*)(FILE* file, void* record, const TQkBinaryDataFile* descriptor);
using TQkStoreWriteForm = int (*)(FILE* file, const void* record,
                                  const TQkBinaryDataFile* descriptor);
struct TQkStoreTaggedForm {
  const char* tag;
  int size;  // bytes of the form
  TQkStoreReadForm read;
  TQkStoreWriteForm write;
};
// Opens path for the form's tag (failure: openLine and the open error, -20 for another tag),
// reads the form into a copy of the record (recordSize bytes, at most 4096) and commits it
// only when all of it arrived; otherwise readLine and -3, the record untouched.
int StoreLoadTaggedRecord(const TQkStoreTaggedForm& form, void* record, u32 recordSize,
                          const char* path, TQkStoreLogLine openLine, TQkStoreLogLine readLine,
                          const char* function);
// Saves the record in the form through "<path>.tmp": the open error, or writeLine and -3 when
// it is not all written (the previous file untouched).
int StoreSaveTaggedRecord(const TQkStoreTaggedForm& form, const void* record, const char* path,
                          TQkStoreLogLine writeLine, const char* function);

// Loads the tagged body of a set store from path: opens it for tag (failure: openLine and
// the open error, *opened false), then the count byte and 33 entries through
// entry(descriptor, index) (failure: readLine and the error). The caller commits its copy
// only on 0.
template <typename Entry>
int StoreLoadTaggedSet(const char* path, const char* tag, u8* count, int entrySize,
                       TQkStoreLogLine openLine, TQkStoreLogLine readLine, const char* function,
                       bool* opened, Entry entry) {
  TQkBinaryDataFile d{};
  *opened = false;
  int rc = StoreOpenTagged(&d, path, tag, openLine.level, openLine.code, function);
  if (rc < 0) return rc;
  *opened = true;
  rc = StoreReadCountAndEntries(&d, count, entrySize, [&](int i) { return entry(d, i); });
  QkBinaryDataFileClose(&d);
  if (rc < 0) StoreLog(readLine, function, path);
  return rc;
}

// Saves a tagged file through "<path>.tmp": creates it for tag (failure: openLine and the
// open error), runs body(descriptor) -> 0 or a negative code, and renames it over path only
// on 0; otherwise writeLine and the code, the previous file untouched.
template <typename Body>
int StoreSaveTagged(const char* path, const char* tag, TQkStoreLogLine openLine,
                    TQkStoreLogLine writeLine, const char* function, Body body) {
  TQkStoreSave save{};
  int rc = StoreSaveBegin(&save, path);
  if (rc < 0) return rc;
  TQkBinaryDataFile d{};
  rc = StoreSaveCreateTagged(&save, &d, tag);
  if (rc < 0) {
    if (openLine.code != nullptr) StoreLog(openLine, function, path);
    return StoreSaveEnd(&save, &d, nullptr, rc);
  }
  rc = StoreSaveEnd(&save, &d, nullptr, body(d));
  if (rc < 0) StoreLog(writeLine, function, path);
  return rc;
}

// The tagged body of a set store: count byte and 33 entries; -3 for any short write.
template <typename Entry>
int StoreSaveTaggedSet(const char* path, const char* tag, u8 count, int entrySize,
                       TQkStoreLogLine openLine, TQkStoreLogLine writeLine, const char* function,
                       Entry entry) {
  return StoreSaveTagged(path, tag, openLine, writeLine, function, [&](TQkBinaryDataFile& d) {
    return StoreWriteCountAndEntries(&d, count, entrySize, [&](int i) { return entry(d, i); });
  });
}

// Tagged buffers. Reads the header of a buffer of length bytes and checks its tag: 0 and
// *cursor = 16; -20 for a buffer shorter than a header, a bad header or another tag.
int StoreBufHeaderRead(TQkBinaryDataFile* descriptor, const u8* buffer, u32 length,
                       const char* tag, int* cursor);
// Writes a version-1 header in the given byte order when capacity holds `needed` bytes:
// 0 and *cursor = 16; -3 when the buffer is too small or the header cannot be written.
int StoreBufHeaderWrite(TQkBinaryDataFile* descriptor, u8* buffer, u32 capacity, u32 needed,
                        const char* tag, u8 littleEndian, int* cursor);

// One record form after a tagged buffer header: decode(bytes, descriptor) runs only when the
// header is right (-20 otherwise) and `size` bytes follow it (-3 otherwise).
template <typename Decode>
int StoreLoadRecordFromBuf(const u8* buffer, u32 length, const char* tag, int size,
                           Decode decode) {
  TQkBinaryDataFile d{};
  int cursor = 0;
  if (StoreBufHeaderRead(&d, buffer, length, tag, &cursor) < 0) return EQkBadConfiguration;
  if (length < static_cast<u32>(cursor + size)) return EQkGeneralError;
  decode(buffer + cursor, &d);
  return EQkOk;
}
// Writes header and encode(bytes, descriptor) -> bytes written, which must be `size`: 0 and
// *cursor behind the record; -3 when capacity is short or the record cannot be written.
template <typename Encode>
int StoreSaveToBuf(u8* buffer, u32 capacity, int* cursor, const char* tag, int size,
                   u8 littleEndian, Encode encode) {
  TQkBinaryDataFile d{};
  if (StoreBufHeaderWrite(&d, buffer, capacity, kQkAgpsHeaderSize + size, tag, littleEndian,
                          cursor) < 0) {
    return EQkGeneralError;
  }
  const int written = encode(buffer + *cursor, &d);
  if (written != size) return EQkGeneralError;
  *cursor += written;
  return EQkOk;
}
// The set stores' buffer body: count byte then 33 entries written by entry(bytes, descriptor,
// index) -> bytes.
template <typename Entry>
int StoreSaveSetToBuf(u8* buffer, u32 capacity, int* cursor, const char* tag, u8 count,
                      int entrySize, Entry entry) {
  return StoreSaveToBuf(buffer, capacity, cursor, tag, 1 + kQkAidingSlots * entrySize, 1,
                        [&](u8* out, const TQkBinaryDataFile* d) {
                          int at = 0;
                          BufWriteByte(out, &at, count);
                          for (int i = 0; i < kQkAidingSlots; ++i) at += entry(out + at, d, i);
                          return at;
                        });
}
