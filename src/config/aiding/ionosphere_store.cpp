// The ionosphere store over TQkIonosphereData.
#include "config/aiding/ionosphere_store.h"

#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/store_common.h"

namespace {

// Moves one ionosphere record between the caller's struct, a tagged file and a tagged buffer, and
// answers questions about its age. Load and Save choose a path by file type; the tagged path goes
// through the shared store helpers with kForm, whose tag and size the buffer functions use too.
// Week 0 marks an empty record: Clear and the refused load types write it, and Set turns it away.
// GetTime and the age tests all start from RecordTime, so they agree on the reference moment.
constexpr u32 kTotSeconds = 4096;  // t_ot is held in units of 2^12 s

// The product may pass the end of the week and is then carried over: t_ot 147 gives 602112 s in
// the same week, t_ot 148 gives 606208 s, which is 1408 s into the next one.
TQkAgpsTime RecordTime(const TQkIonosphereData& r) {
  return StoreRefTime(r.week, r.t_ot, kTotSeconds);
}

// The lambdas capture nothing, so they convert to the plain function pointers of the form. They
// cast the void pointer back unchecked, so kForm must only be used with a TQkIonosphereData.
const TQkStoreTaggedForm kForm = {
    "IONO", kQkIonosphereTaggedSize,
    [](FILE* f, void* r, const TQkBinaryDataFile* d) {
      return IonosphereReadFromFileEx(f, static_cast<TQkIonosphereData*>(r), d);
    },
    [](FILE* f, const void* r, const TQkBinaryDataFile* d) {
      return IonosphereWriteToFileEx(f, static_cast<const TQkIonosphereData*>(r), d);
    }};

// Callers pass their own __func__ so that the log line names the public entry point and not this
// helper.
int Unsupported(const char* code, const char* function) {
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, function, "%s", code);
  return EQkNotSupported;
}

}  // namespace

int QkAidingIonosphereLoad(TQkIonosphereData* record, const char* path, int fileType) {
  if (record == nullptr || path == nullptr) return EQkInvalidArgument;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY: return QkAidingIonosphereLoadQkBinary(record, path);
    // Unlike a failed tagged load, a refused type empties the record, so older data is not
    // mistaken for the result of this load. Only the week changes; the other fields keep their
    // values.
    case QKAIDING_FILE_RAW_BINARY: record->week = 0; return Unsupported("ael", __func__);
    case QKAIDING_FILE_TEXT: record->week = 0; return Unsupported("ae9", __func__);
    default: return EQkInvalidArgument;
  }
}

int QkAidingIonosphereLoadQkBinary(TQkIonosphereData* record, const char* path) {
  // Null arguments are caught inside the helper, so this entry can also be called directly.
  return StoreLoadTaggedRecord(kForm, record, sizeof *record, path, {QKLOG_DEBUG1, "aei"},
                               {QKLOG_ERROR, "aeh"}, __func__);
}

int QkAidingIonosphereSave(const TQkIonosphereData* record, const char* path, int fileType) {
  if (record == nullptr || path == nullptr) return EQkInvalidArgument;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY: return QkAidingIonosphereSaveQkBinary(record, path);
    // Refused before any file is opened, so an existing file at path stays as it is.
    case QKAIDING_FILE_RAW_BINARY: return Unsupported("aek", __func__);
    case QKAIDING_FILE_TEXT: return Unsupported("ae8", __func__);
    default: return EQkInvalidArgument;
  }
}

int QkAidingIonosphereSaveQkBinary(const TQkIonosphereData* record, const char* path) {
  return StoreSaveTaggedRecord(kForm, record, path, {QKLOG_ERROR, "aeb"}, __func__);
}

int QkAidingIonosphereLoadFromBuf(TQkIonosphereData* record, const u8* buffer, u32 length) {
  if (record == nullptr || buffer == nullptr) return EQkInvalidArgument;
  // The decoder writes straight into the record, which is acceptable because the helper checks
  // header and length first and runs it only when both are right.
  return StoreLoadRecordFromBuf(buffer, length, kForm.tag, kForm.size,
                                [&](const u8* b, const TQkBinaryDataFile* d) {
                                  IonosphereReadFromBufEx(b, record, d);
                                });
}

// Header and form need 16 + 11 = 27 bytes; a capacity of 26 is refused before anything is written.
int QkAidingIonosphereSaveToBuf(const TQkIonosphereData* record, u8* buffer, u32 capacity,
                                int* cursor) {
  if (record == nullptr || buffer == nullptr || cursor == nullptr) return EQkInvalidArgument;
  // This form goes out big-endian.
  return StoreSaveToBuf(buffer, capacity, cursor, kForm.tag, kForm.size, 0,
                        [&](u8* b, const TQkBinaryDataFile* d) {
                          return IonosphereWriteToBufEx(b, record, d);
                        });
}

int QkAidingIonosphereSet(TQkIonosphereData* record, u8 kind, const void* payload,
                          const TQkAgpsTime* /*time*/, u32 /*period*/, u8* stored) {
  if (record == nullptr || payload == nullptr) return EQkInvalidArgument;
  // Cleared before the kind and week checks so that their refusals also report nothing stored.
  if (stored != nullptr) *stored = 0;
  // The store holds a single record, so a whole set and a single record mean the same payload
  // here.
  if (kind != 1 && kind != 2) return EQkNotSupported;
  TQkIonosphereData incoming;
  // Copied bytewise because a void pointer promises no alignment, and so that the week is checked
  // before the held record is overwritten.
  std::memcpy(&incoming, payload, sizeof incoming);
  if (incoming.week == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "aer");
    return EQkDataNotValid;
  }
  *record = incoming;
  if (stored != nullptr) *stored = 1;
  return EQkOk;
}

int QkAidingIonosphereClear(TQkIonosphereData* record, u32 /*argument*/) {
  if (record == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleData, __func__, "aem");
  record->week = 0;
  record->t_ot = 0;
  std::memset(record->alpha, 0, sizeof record->alpha);
  std::memset(record->beta, 0, sizeof record->beta);
  return EQkOk;
}

// After a Clear this still succeeds and gives the start of week 0, so success does not mean that a
// record is present.
int QkAidingIonosphereGetTime(const TQkIonosphereData* record, TQkAgpsTime* out) {
  if (record == nullptr || out == nullptr) return EQkInvalidArgument;
  *out = RecordTime(*record);
  return EQkOk;
}

// The record is due once now is past reference plus period: t_ot 100 is 409600 s, so with a period
// of 3600 s it is required after 413200 s of that week. A cleared record counts from week 0 and so
// reads as long overdue.
int QkAidingIonosphereIsRequired(const TQkIonosphereData* record, const TQkAgpsTime* now,
                                 u32 updatePeriod, u32 /*satelliteMask*/, u32* out) {
  if (record == nullptr || out == nullptr || now == nullptr) return EQkInvalidArgument;
  *out = StoreIsLate(*now, RecordTime(*record), updatePeriod) ? 1 : 0;
  return EQkOk;
}

// Expiry is the same test with a longer or shorter period, so both callbacks must keep the same
// meaning of late.
int QkAidingIonosphereIsExpired(const TQkIonosphereData* record, const TQkAgpsTime* now,
                                u32 expirationPeriod, u32 satelliteMask, u32* out) {
  return QkAidingIonosphereIsRequired(record, now, expirationPeriod, satelliteMask, out);
}

int QkAidingIonosphereIsValid(const TQkIonosphereData* record, const TQkAgpsTime* now,
                              u32 period, u8* flag) {
  if (record == nullptr || now == nullptr || flag == nullptr) return EQkInvalidArgument;
  *flag = 1;
  const TQkAgpsTime t = RecordTime(*record);
  float age = 0;
  // The age is now minus the reference, so a reference still in the future gives a negative age
  // and passes as valid.
  QkTimeDiff(now, &t, &age);
  if (age > static_cast<float>(period)) {
    // The cast drops the fraction: an age of 9000 s is logged as 2 hours.
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, __func__, "ae6,%d",
                          static_cast<int>(age / 3600.0f));
    *flag = 0;
    return EQkDataNotValid;
  }
  return EQkOk;
}

// Resets the whole struct, where Clear zeroes named fields and writes a log line.
int QkIonosphereInvalidateSatellites(TQkIonosphereData* record) {
  if (record == nullptr) return EQkInvalidArgument;
  *record = TQkIonosphereData{};
  return EQkOk;
}
