// The bits store over TQkBitsData.
#include "config/aiding/bits_store.h"

#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/store_common.h"

namespace {

// Moves a set of predicted navigation bits between memory, files and buffers, and answers which
// satellites it covers. Load and Save choose a form by file type: the tagged form goes through the
// shared store helpers with kForm, while the raw form is one fixed-size block handled by
// BitsReadFromBuf and BitsWriteToBuf. Set fills the subframe array and marks satellites in
// satelliteMask, and that mask is the state that Clear resets and IsRequired and IsExpired read.
constexpr int kFirstReservedSubframe = 3;
// Set tests this higher limit first, since a subframe of 5 or more would also pass the test for
// the reserved ones.
constexpr int kFirstBadSubframe = 5;

// The shared helpers handle the record as a void pointer, and these two lambdas cast it back. The
// pointer passed along with kForm must therefore be a TQkBitsData.
const TQkStoreTaggedForm kForm = {
    "BITS", kQkBitsSerialSize,
    [](FILE* f, void* r, const TQkBinaryDataFile* d) {
      return QkAgpsBitsReadFromFileEx(f, static_cast<TQkBitsData*>(r), d);
    },
    [](FILE* f, const void* r, const TQkBinaryDataFile*) {
      return QkAgpsBitsWriteToFile(f, static_cast<const TQkBitsData*>(r));
    }};

// The caller passes its own __func__, because inside this helper that name would be "Unsupported"
// in every log line.
int Unsupported(const char* code, const char* function) {
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, function, "%s", code);
  return EQkNotSupported;
}

}  // namespace

int QkAidingBitsLoad(TQkBitsData* set, const char* path, int fileType) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  if (path[0] == '\0') return EQkGeneralError;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY: return QkAidingBitsLoadQkBinary(set, path);
    case QKAIDING_FILE_RAW_BINARY: return QkAidingBitsLoadRawBinary(set, path);
    case QKAIDING_FILE_TEXT: set->time = TQkAgpsTime{}; return Unsupported("ahW", __func__);
    default: return EQkInvalidArgument;
  }
}

int QkAidingBitsLoadQkBinary(TQkBitsData* set, const char* path) {
  return StoreLoadTaggedRecord(kForm, set, sizeof *set, path, {QKLOG_ERROR, "ai3"},
                               {QKLOG_ERROR, "ai3"}, __func__);
}

int QkAidingBitsLoadRawBinary(TQkBitsData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  u8 bytes[kQkBitsSerialSize + 1];
  u32 size = 0;
  int rc = StoreReadFile(path, bytes, kQkBitsSerialSize, &size);
  if (rc < 0) return rc;
  // The raw form has no tag to recognise it by, so the exact size is the only check made on the
  // content.
  if (size != static_cast<u32>(kQkBitsSerialSize)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "ai3,%s", path);
    return EQkGeneralError;
  }
  // Starts from the present set rather than a cleared one, so a field that BitsReadFromBuf does
  // not fill keeps its value.
  TQkBitsData read = *set;
  BitsReadFromBuf(bytes, &read);
  *set = read;
  return EQkOk;
}

int QkAidingBitsSave(const TQkBitsData* set, const char* path, int fileType) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  if (path[0] == '\0') return EQkGeneralError;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY: return QkAidingBitsSaveQkBinary(set, path);
    case QKAIDING_FILE_RAW_BINARY: return QkAidingBitsSaveRawBinary(set, path);
    case QKAIDING_FILE_TEXT: return Unsupported("ahV", __func__);
    default: return EQkInvalidArgument;
  }
}

int QkAidingBitsSaveQkBinary(const TQkBitsData* set, const char* path) {
  return StoreSaveTaggedRecord(kForm, set, path, {QKLOG_ERROR, "ahY"}, __func__);
}

int QkAidingBitsSaveRawBinary(const TQkBitsData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  u8 bytes[kQkBitsSerialSize];
  BitsWriteToBuf(bytes, set);
  return StoreWriteFile(path, bytes, sizeof bytes);
}

int QkAidingBitsLoadFromBuf(TQkBitsData* set, const u8* buffer, u32 length) {
  // The two buffer functions answer null with EQkNotSupported, whereas the path functions use
  // EQkInvalidArgument.
  if (set == nullptr || buffer == nullptr) return EQkNotSupported;
  // A longer buffer is accepted and only its first kQkBitsSerialSize bytes are meant. The test
  // must come before the read, which goes straight into the caller's set and is given no length.
  if (length < static_cast<u32>(kQkBitsSerialSize)) return EQkGeneralError;
  BitsReadFromBuf(buffer, set);
  return EQkOk;
}

int QkAidingBitsSaveToBuf(const TQkBitsData* set, u8* buffer, u32 capacity, int* length) {
  if (set == nullptr || buffer == nullptr || length == nullptr) return EQkNotSupported;
  if (capacity < static_cast<u32>(kQkBitsSerialSize)) return EQkGeneralError;
  *length = BitsWriteToBuf(buffer, set);
  return EQkOk;
}

int QkAidingBitsIsValid(const TQkBitsData* set, u8* flag) {
  // There is no condition on the content: a set without any satellite is reported valid too.
  if (set == nullptr || flag == nullptr) return EQkInvalidArgument;
  *flag = 1;
  return EQkOk;
}

int QkAidingBitsSet(TQkBitsData* set, u8 kind, const void* payload, const TQkAgpsTime* time,
                    u32 /*period*/, u8* stored) {
  if (stored != nullptr) *stored = 0;
  if (set == nullptr || payload == nullptr) return EQkInvalidArgument;
  TQkBitsRecord record{};
  if (kind == 2) {
    // No payload length is passed, so the caller must supply a full TQkBitsRecord for kind 2 and a
    // full TQkBitsData for kind 1. Copying the bytes out also means the payload need not be
    // aligned.
    std::memcpy(&record, payload, sizeof record);
    // A satellite outside 1..32 has no slot: refuse before anything in the set changes.
    if (record.satellite < 1 || record.satellite > kQkAidingMaxPrn) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, __func__, "adD,%u",
                            record.satellite);
      return EQkDataNotValid;
    }
  }
  // From here on the time has changed, even when the subframe or the kind is refused below.
  if (time != nullptr) set->time = *time;
  int rc = EQkOk;
  if (kind == 1) {
    // The copy covers set->time as well, so the payload's own time replaces the one stored just
    // above.
    std::memcpy(set, payload, sizeof *set);
  } else if (kind == 2) {
    if (record.subframe >= kFirstBadSubframe) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "ahS,%d", record.subframe);
      rc = EQkGeneralError;
    } else if (record.subframe >= kFirstReservedSubframe) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "ahT,%d", record.subframe);
      rc = EQkNotSupported;
    } else {
      std::memcpy(set->subframes[record.satellite][record.subframe], record.bits,
                  kQkBitsSubframeBytes);
      // The array is indexed by the satellite number itself but the mask starts at bit 0:
      // satellite 5 sets 0x10. One stored subframe is enough to mark the satellite as present.
      set->satelliteMask |= 1u << (record.satellite - 1);
    }
  } else {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "ahR,%d", kind);
    rc = EQkNotSupported;
  }
  if (stored != nullptr) *stored = rc >= 0 ? 1 : 0;
  return rc;
}

int QkAidingBitsClear(TQkBitsData* set, u32 /*argument*/) {
  if (set == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleData, __func__, "ahQ");
  // Only the mask is reset. The subframe bits and the time stay in memory, but the satellites
  // count as missing again.
  set->satelliteMask = 0;
  return EQkOk;
}

int QkAidingBitsGetTime(const TQkBitsData* set, TQkAgpsTime* out) {
  if (set == nullptr || out == nullptr) return EQkInvalidArgument;
  *out = set->time;
  return EQkOk;
}

int QkAidingBitsIsRequired(const TQkBitsData* set, const TQkAgpsTime* /*now*/, u32 /*period*/,
                           u32 satelliteMask, u32* out) {
  if (set == nullptr || out == nullptr) return EQkInvalidArgument;
  *out = satelliteMask & ~set->satelliteMask;
  return EQkOk;
}

int QkAidingBitsIsExpired(const TQkBitsData* set, const TQkAgpsTime* now, u32 period,
                          u32 satelliteMask, u32* out) {
  // Bits do not age here, so now and period have no effect and a satellite counts as expired when
  // it has no bits.
  return QkAidingBitsIsRequired(set, now, period, satelliteMask, out);
}
