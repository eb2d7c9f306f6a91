// Shared steps of the aiding stores: reference times, period tests and safe saves.
#include "config/aiding/store_common.h"

#include <cstring>

#include "common/file.h"
#include "common/log.h"
#include "common/result_codes.h"

// Turns week and unit counts into times, tests them against periods, and carries out the file and
// buffer steps behind the stores' loads and saves. A load opens the file for its tag, reads into a
// copy and commits it only when complete. A save runs in a fixed order: StoreSaveBegin takes the
// path's lock, StoreSaveCreateTagged opens the temporary file, the body is written, and
// StoreSaveEnd passes stream and lock on to be finished. No state is kept here between calls.
TQkAgpsTime StoreRefTime(u16 week, u32 units, u32 unitSeconds) {
  TQkAgpsTime t{};
  QkTimeSet(&t, week, units * unitSeconds, 0);
  return t;
}

// The period is first split into weeks and seconds, so the sum can cross a week: 600000 s plus
// 14400 s becomes 9600 s of the next week.
TQkAgpsTime StoreAddPeriod(const TQkAgpsTime& reference, u32 periodSeconds) {
  TQkAgpsTime span{};
  QkTimeSecondsToGPS(periodSeconds, &span);
  TQkAgpsTime t = reference;
  QkTimeIncrement(&t, &span);
  return t;
}

// The due moment itself is not late: reference 409600 s and period 14400 s give 424000 s, where
// the difference is 0 and the result false.
bool StoreIsLate(const TQkAgpsTime& now, const TQkAgpsTime& reference, u32 periodSeconds) {
  const TQkAgpsTime due = StoreAddPeriod(reference, periodSeconds);
  float d = 0;
  QkTimeDiff(&now, &due, &d);
  return d > 0;
}

// Equal times return false, so a caller looking for the minimum keeps the first one found.
// Nanoseconds are not compared.
bool StoreIsEarlier(const TQkAgpsTime& reference, const TQkAgpsTime& best, bool have) {
  if (!have) return true;
  if (reference.week != best.week) return reference.week < best.week;
  return reference.seconds < best.seconds;
}

// The satellite is tested first, so a record with both satellite and week 0 logs only "adD".
int StoreCheckRecord(u32 satellite, u32 week, u32 maxSatellite, const char* function) {
  if (satellite < 1 || satellite > maxSatellite) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, function, "adD,%u", satellite);
    return EQkDataNotValid;
  }
  if (week == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, function, "adC,%u", satellite);
    return EQkDataNotValid;
  }
  return EQkOk;
}

int StoreOpenTagged(TQkBinaryDataFile* descriptor, const char* path, const char* tag,
                    u32 level, const char* code, const char* function) {
  *descriptor = TQkBinaryDataFile{};
  int rc = QkBinaryDataFileOpen(descriptor, path, tag, 0);
  if (rc >= 0 && std::strncmp(descriptor->tag, tag, 4) != 0) {
    // Another store's file (an "ALMN" file handed to the ephemeris store, ...) is no data here.
    QkBinaryDataFileClose(descriptor);
    rc = EQkBadConfiguration;
  }
  // Open errors and a foreign tag share this one line; the result code tells them apart.
  if (rc < 0) StoreLog({level, code}, function, path);
  return rc;
}

int StoreReadFile(const char* path, u8* buffer, u32 capacity, u32* size) {
  if (path == nullptr || buffer == nullptr || size == nullptr) return EQkInvalidArgument;
  *size = 0;
  FILE* file = nullptr;
  int rc = QkFileOpen(path, &file, kQkFileTypeBinary, kQkFileAccessRead);
  if (rc < 0) return rc;
  *size = QkFileRead(buffer, 1, capacity, file);
  u8 extra = 0;
  // A full buffer may hide a longer file, so one more byte is tried outside it: with capacity 100
  // a 250-byte file gives size 101. Callers must compare the size with their capacity before using
  // it as a length.
  if (*size == capacity && QkFileRead(&extra, 1, 1, file) == 1) *size = capacity + 1;
  QkFileClose(&file);
  return EQkOk;
}

int StoreSaveBegin(TQkStoreSave* save, const char* path) {
  if (save == nullptr || path == nullptr || path[0] == '\0') return EQkInvalidArgument;
  const size_t n = ::strnlen(path, kQkFilePathMax);
  // The comparison is >= so that one place remains for the terminating zero, which the second copy
  // brings along with the suffix.
  if (n + std::strlen(kQkStoreTempSuffix) >= kQkFilePathMax) return EQkInvalidArgument;
  std::memcpy(save->temporary, path, n);
  std::memcpy(save->temporary + n, kQkStoreTempSuffix, std::strlen(kQkStoreTempSuffix) + 1);
  // Only the pointer is kept, so the caller's path must stay alive until StoreSaveEnd has copied
  // it.
  save->path = path;
  // Held until StoreSaveEnd, so no other thread writes the same temporary file meanwhile.
  const int slot = QkFileSaveLock(path);
  // No lock is held after this failure, so StoreSaveEnd must not be called for it.
  if (slot < 0) return slot;
  save->lockSlot = static_cast<u32>(slot);
  return EQkOk;
}

int StoreSaveCreateTagged(TQkStoreSave* save, TQkBinaryDataFile* descriptor, const char* tag) {
  *descriptor = TQkBinaryDataFile{};
  descriptor->littleEndian = 1;
  // The byte order is set before the open because the header is written there. After a failure the
  // lock is still held, and the caller must go on to StoreSaveEnd.
  const int rc = QkBinaryDataFileOpen(descriptor, save->temporary, tag, 1);
  // In write mode a bad header can only be one that did not get written.
  return rc == EQkBadConfiguration ? EQkGeneralError : rc;
}

int StoreSaveEnd(TQkStoreSave* save, TQkBinaryDataFile* descriptor, FILE** stream, int result) {
  TQkFileSave durable{};
  QkFileNameCopy(durable.path, save->path);
  QkFileNameCopy(durable.temporary, save->temporary);
  durable.lockSlot = save->lockSlot;
  // Lock and stream move to the durable save; clearing them here keeps the old holders from
  // releasing or closing them a second time.
  save->lockSlot = 0;
  if (descriptor != nullptr && descriptor->open != 0) {
    durable.file = descriptor->file;
    descriptor->file = nullptr;
    descriptor->open = 0;
  } else if (stream != nullptr && *stream != nullptr) {
    durable.file = *stream;
    *stream = nullptr;
  }
  // Flush, sync, close, rename and folder sync; the temporary file goes on any failure.
  return QkFileSaveFinish(&durable, result);
}

int StoreWriteFile(const char* path, const u8* bytes, u32 size) {
  const int rc = QkFileSaveBytes(path, bytes, size, kQkFileTypeBinary);
  // Open and argument errors pass through unchanged; other failures are folded into the -3 that
  // store callers expect for an incomplete write.
  return rc == EQkFileOpen || rc == EQkInvalidArgument || rc >= 0 ? rc : EQkGeneralError;
}

void StoreLog(TQkStoreLogLine line, const char* function, const char* path) {
  qkxlog_with_arguments(line.level, kQkLogModuleData, function, "%s,%s", line.code,
                        path != nullptr ? path : "");
}

int StoreLoadTaggedRecord(const TQkStoreTaggedForm& form, void* record, u32 recordSize,
                          const char* path, TQkStoreLogLine openLine, TQkStoreLogLine readLine,
                          const char* function) {
  u8 copy[4096];
  if (record == nullptr || path == nullptr || recordSize > sizeof copy) return EQkInvalidArgument;
  TQkBinaryDataFile d{};
  int rc = StoreOpenTagged(&d, path, form.tag, openLine.level, openLine.code, function);
  if (rc < 0) return rc;
  // The copy starts from the current record, so anything the form does not fill keeps its present
  // value when the copy is committed.
  std::memcpy(copy, record, recordSize);
  const int got = form.read(d.file, copy, &d);
  QkBinaryDataFileClose(&d);
  // A short read ends here with only the copy changed.
  if (got != form.size) {
    StoreLog(readLine, function, path);
    return EQkGeneralError;
  }
  std::memcpy(record, copy, recordSize);
  return EQkOk;
}

int StoreSaveTaggedRecord(const TQkStoreTaggedForm& form, const void* record, const char* path,
                          TQkStoreLogLine writeLine, const char* function) {
  if (record == nullptr) return EQkInvalidArgument;
  // The null code of the open line means that a failure to create the file is returned without a
  // log line.
  return StoreSaveTagged(path, form.tag, {0, nullptr}, writeLine, function,
                         [&](TQkBinaryDataFile& d) {
                           return form.write(d.file, record, &d) == form.size ? EQkOk
                                                                              : EQkGeneralError;
                         });
}

int StoreBufHeaderRead(TQkBinaryDataFile* descriptor, const u8* buffer, u32 length,
                       const char* tag, int* cursor) {
  *descriptor = TQkBinaryDataFile{};
  // The order matters: the header reader is given no length, so the size is checked before it
  // runs, and the tag can be compared only after it has filled the descriptor.
  if (buffer == nullptr || length < static_cast<u32>(kQkAgpsHeaderSize) ||
      QkBinaryBufHeaderRead(descriptor, buffer, cursor) < 0 ||
      std::strncmp(descriptor->tag, tag, 4) != 0) {
    return EQkBadConfiguration;
  }
  return EQkOk;
}

int StoreBufHeaderWrite(TQkBinaryDataFile* descriptor, u8* buffer, u32 capacity, u32 needed,
                        const char* tag, u8 littleEndian, int* cursor) {
  *descriptor = TQkBinaryDataFile{};
  descriptor->littleEndian = littleEndian;
  // Callers pass the size of header and record together, so a buffer too small for the record does
  // not even receive the header.
  if (buffer == nullptr || cursor == nullptr || capacity < needed) return EQkGeneralError;
  return QkBinaryBufHeaderWrite(descriptor, buffer, tag, cursor) < 0 ? EQkGeneralError : EQkOk;
}
