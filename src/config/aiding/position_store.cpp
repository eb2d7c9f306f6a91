// The position store over TQkPositionData, and the long-term ephemeris stubs.
#include "config/aiding/position_store.h"

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/store_common.h"

namespace {

// Saves and loads one position record as a tagged file or tagged buffer, and answers the remaining
// store calls with fixed results. Load and Save choose by file type and hand the tagged case to
// the shared helpers with kForm; the buffer functions take tag and size from the same form. Within
// this store the record changes only through a successful tagged or buffer load, since Set refuses
// every payload. The long-term ephemeris entry points keep no state and ignore their arguments.
const TQkStoreTaggedForm kForm = {
    "GPOS", kQkPositionTaggedSize,
    [](FILE* f, void* r, const TQkBinaryDataFile* d) {
      // Returns the number of bytes moved, which the shared loader compares with the form's size
      // to detect a short file.
      return PositionReadFromFileEx(f, static_cast<TQkPositionData*>(r), d);
    },
    [](FILE* f, const void* r, const TQkBinaryDataFile* d) {
      return PositionWriteToFileEx(f, static_cast<const TQkPositionData*>(r), d);
    }};

// The message is the bare code; unlike the tagged failures, no path is added to it.
int Unsupported(const char* code, const char* function) {
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, function, "%s", code);
  return EQkNotSupported;
}

}  // namespace

int QkAidingPositionSave(const TQkPositionData* record, const char* path, int fileType) {
  if (record == nullptr || path == nullptr) return EQkInvalidArgument;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY:
      // Writing goes to a temporary file first, so a failed save leaves the earlier file in place.
      return StoreSaveTaggedRecord(kForm, record, path, {QKLOG_ERROR, "aic"}, __func__);
    case QKAIDING_FILE_RAW_BINARY: return Unsupported("aij", __func__);
    case QKAIDING_FILE_TEXT: return Unsupported("ai9", __func__);
    default: return EQkInvalidArgument;
  }
}

int QkAidingPositionLoad(TQkPositionData* record, const char* path, int fileType) {
  if (record == nullptr || path == nullptr) return EQkInvalidArgument;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY:
      return StoreLoadTaggedRecord(kForm, record, sizeof *record, path, {QKLOG_WARNING, "aih"},
                                   {QKLOG_ERROR, "aig"}, __func__);
    // The record is left alone here, while the ionosphere store sets its week to 0 for the same
    // refusal.
    case QKAIDING_FILE_RAW_BINARY: return Unsupported("aik", __func__);
    case QKAIDING_FILE_TEXT: return Unsupported("aia", __func__);
    default: return EQkInvalidArgument;
  }
}

int QkAidingPositionLoadFromBuf(TQkPositionData* record, const u8* buffer, u32 length) {
  if (record == nullptr || buffer == nullptr) return EQkInvalidArgument;
  // The decoder receives the descriptor filled from the buffer's header. At least 16 + 12 = 28
  // bytes are needed before it runs.
  return StoreLoadRecordFromBuf(buffer, length, kForm.tag, kForm.size,
                                [&](const u8* b, const TQkBinaryDataFile* d) {
                                  PositionReadFromBufEx(b, record, d);
                                });
}

int QkAidingPositionSaveToBuf(const TQkPositionData* record, u8* buffer, u32 capacity,
                              int* cursor) {
  if (record == nullptr || buffer == nullptr || cursor == nullptr) return EQkInvalidArgument;
  // The 1 selects little-endian. If the encoder does not return the full 12 bytes the result is
  // -3, but the header is already in the buffer and the cursor stands at 16, so the caller must
  // discard both.
  return StoreSaveToBuf(buffer, capacity, cursor, kForm.tag, kForm.size, 1,
                        [&](u8* b, const TQkBinaryDataFile* d) {
                          return PositionWriteToBufEx(b, record, d);
                        });
}

// Success only means that the flag was written; callers must read the flag, which is 0 for any
// record.
int QkAidingPositionIsValid(const TQkPositionData* record, u8* flag) {
  if (record == nullptr || flag == nullptr) return EQkInvalidArgument;
  *flag = 0;
  return EQkOk;
}

int QkAidingPositionSet(TQkPositionData* record, u8 kind, const void* /*payload*/,
                        const TQkAgpsTime* /*time*/, u32 /*period*/, u8* stored) {
  // Kind 0 is rejected before stored is cleared, so on -1 the caller's flag keeps its old value.
  if (record == nullptr || kind == 0) return EQkInvalidArgument;
  if (stored != nullptr) *stored = 0;
  return EQkNotSupported;
}

int QkAidingPositionGetTime(const TQkPositionData* record, TQkAgpsTime* out) {
  if (record == nullptr || out == nullptr) return EQkInvalidArgument;
  // The output time is not written, so callers must check the result before using it.
  return EQkNotSupported;
}

int QkAidingLongTermEphemerisLoad(void*, const char*, int) { return EQkNotSupported; }
int QkAidingLongTermEphemerisSave(const void*, const char*, int) { return EQkNotSupported; }
int QkLongTermEphemerisSizeOfGlobals() { return 0; }
