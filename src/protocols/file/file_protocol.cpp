// The FILE protocol object, its properties and its Send: aiding requests answered from files,
// aiding data stored as files.
#include "protocols/file/file_protocol.h"

#include <atomic>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "config/aiding/agps_container.h"
#include "config/aiding/almanac_store.h"
#include "config/aiding/bits_store.h"
#include "config/aiding/ephemeris_store.h"
#include "config/aiding/ionosphere_store.h"
#include "config/aiding/position_store.h"
#include "config/aiding/tlm_store.h"
#include "records/aiding_records.h"

namespace {

// Lets files stand in for an aiding source behind the communication protocol interface. The
// properties store a path expression and a format code in the object, and Send works through the
// entries of a message using both. A request entry loads a file and hands the set back as a data
// message within the same call; a data entry is written to a file. The expression is expanded anew
// for each entry, so one object can address files by date. Start and Stop change just the started
// flag, which Send does not consult.
constexpr u32 kModule = kQkLogModuleComm;
constexpr u8 kValid = 1;
constexpr u8 kNotAvailable = 0;
constexpr u8 kSourceFile = 2;

// The cast holds only for objects that are the head of a TQkCommProtocolFile, whose size the
// descriptor gives as instanceSize.
TQkCommProtocolFile* File(TQkCommObject* object) {
  return reinterpret_cast<TQkCommProtocolFile*>(object);
}

// Copies text after the first `used` characters of path, keeping at most 259 in all.
void CopyPath(char* path, u32 used, const char* text) {
  // used must not exceed kQkFileNameChars, as the terminator is written at n even when nothing is
  // copied. Text that does not fit is cut silently: after 250 characters, 9 more are taken.
  u32 n = used;
  for (const char* p = text; *p != '\0' && n < kQkFileNameChars; ++p) path[n++] = *p;
  path[n] = '\0';
}

int GetPath(void* context, const char*, TQkVariant* out, const TQkPropertyRow*, int, int) {
  if (context == nullptr || out == nullptr) return EQkNullPointer;
  out->kind = EQkVariantText;
  // Hands out a pointer into the object, not a copy, so the text changes with the next path set.
  // Tokens appear unexpanded.
  out->value.text = File(static_cast<TQkCommObject*>(context))->path;
  return EQkOk;
}

int SetFullPath(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*, int,
                int) {
  if (context == nullptr || value == nullptr || value->value.text == nullptr) {
    return EQkNullPointer;
  }
  CopyPath(File(static_cast<TQkCommObject*>(context))->path, 0, value->value.text);
  return EQkOk;
}

int SetRelativePath(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*,
                    int, int) {
  if (context == nullptr || value == nullptr || value->value.text == nullptr) {
    return EQkNullPointer;
  }
  void* root = nullptr;
  // ROOT is read when the property is set; a later change of ROOT does not move a path already
  // stored.
  const int rc = QkContextGet("ROOT", &root);
  if (rc < 0 || root == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "SetRelativePath", "a4r,%s", value->value.text);
    // A lookup that succeeds with a null root is also an error. In both cases the old path stays.
    return rc < 0 ? rc : EQkNotFound;
  }
  // Built in a scratch name first, so that a root text cannot overlap the path it replaces.
  char path[kQkFilePathMax] = {};
  CopyPath(path, 0, static_cast<const char*>(root));
  // Joined without a separator: root "/data" and "eph.bin" give "/dataeph.bin", so one of the two
  // must bring the slash.
  CopyPath(path, static_cast<u32>(std::strlen(path)), value->value.text);
  std::memcpy(File(static_cast<TQkCommObject*>(context))->path, path, sizeof(path));
  return EQkOk;
}

int SetFileType(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*, int,
                int) {
  if (context == nullptr || value == nullptr || value->value.text == nullptr) {
    return EQkNullPointer;
  }
  // The name must match exactly, including case; the table ends at a null name. An unknown type
  // leaves the format code unchanged.
  for (const TQkAidingFileTypeName* row = gAidingFileType; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, value->value.text) == 0) {
      File(static_cast<TQkCommObject*>(context))->formatCode = row->code;
      return EQkOk;
    }
  }
  qkxlog_with_arguments(QKLOG_WARNING, kModule, "SetFileType", "a4s,%s", value->value.text);
  return EQkNotFound;
}

// Size of the load buffer of a request type; -2 for a type without a file.
int LoadSize(u16 type, u32* size) {
  switch (type) {
    case EQkMsgEphemeris:
    case EQkMsgSaEphemeris:
    case EQkMsgInitialEphemeris:
      *size = sizeof(TQkEphemerisData);
      return EQkOk;
    case EQkMsgAlmanac:
    case EQkMsgInitialAlmanac:
    case EQkMsgHca:
      *size = sizeof(TQkAlmanacData);
      return EQkOk;
    case EQkMsgIonosphere:
    case EQkMsgInitialIonosphere:
      *size = sizeof(TQkIonosphereData);
      return EQkOk;
    case EQkMsgTlm:
    case EQkMsgInitialTlm:
      *size = sizeof(TQkTlmData);
      return EQkOk;
    case EQkMsgBits:
    case EQkMsgInitialBits:
      *size = sizeof(TQkBitsData);
      return EQkOk;
    case EQkMsgLtEphemeris:
    case EQkMsgInitialLtEphemeris: {
      // The size of a long-term set is known only at run time. A result of 0 or less becomes size
      // 0, and the caller then loads with a null buffer.
      const int globals = QkLongTermEphemerisSizeOfGlobals();
      *size = globals > 0 ? static_cast<u32>(globals) : 0;
      return EQkOk;
    }
    // Position ends up here: HandleDataMsg can store one, but a request for it is refused.
    default:
      return EQkNotSupported;
  }
}

// Loads the file into buffer; *answer gets the DATA type the set is delivered as.
int Load(u16 type, void* buffer, const char* name, TQkAidingFileType converted, u16* answer) {
  // Each case sets *answer before loading, so that the caller can still send "not available" when
  // the load fails. The initial variants are answered under the plain type.
  switch (type) {
    case EQkMsgEphemeris:
    case EQkMsgInitialEphemeris:
      *answer = EQkMsgEphemeris;
      return QkAidingEphemerisLoad(static_cast<TQkEphemerisData*>(buffer), name,
                                   QKAIDING_FILE_QK_BINARY);
    // The almanac types alone are read in the configured format; the other sets have a fixed one.
    case EQkMsgAlmanac:
    case EQkMsgInitialAlmanac:
      *answer = EQkMsgAlmanac;
      return QkAidingAlmanacLoad(static_cast<TQkAlmanacData*>(buffer), name, converted);
    case EQkMsgHca:
      *answer = EQkMsgHca;
      return QkAidingAlmanacLoad(static_cast<TQkAlmanacData*>(buffer), name, converted);
    case EQkMsgLtEphemeris:
    case EQkMsgInitialLtEphemeris:
      *answer = EQkMsgLtEphemeris;
      return QkAidingLongTermEphemerisLoad(buffer, name, QKAIDING_FILE_QK_BINARY);
    case EQkMsgIonosphere:
    case EQkMsgInitialIonosphere:
      *answer = EQkMsgIonosphere;
      return QkAidingIonosphereLoad(static_cast<TQkIonosphereData*>(buffer), name,
                                    QKAIDING_FILE_QK_BINARY);
    case EQkMsgTlm:
    case EQkMsgInitialTlm:
      *answer = EQkMsgTlm;
      return QkAidingTlmLoad(static_cast<TQkTlmData*>(buffer), name, QKAIDING_FILE_QK_BINARY);
    case EQkMsgBits:
    case EQkMsgInitialBits:
      *answer = EQkMsgBits;
      return QkAidingBitsLoad(static_cast<TQkBitsData*>(buffer), name, QKAIDING_FILE_RAW_BINARY);
    // *answer keeps the caller's 0, which means that no message is sent.
    default:
      return EQkNotSupported;
  }
}

}  // namespace

// Both path properties share one getter, so reading RELATIVE-PATH returns the joined path and not
// the relative text that was set.
const TQkPropertyRow gProtocolFileProperties[] = {
    {EQkPropertyReadWrite, "FULL-PATH", EQkVariantText, GetPath, SetFullPath, nullptr, 0, 0,
     nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "RELATIVE-PATH", EQkVariantText, GetPath, SetRelativePath, nullptr, 0,
     0, nullptr, nullptr, nullptr},
    {EQkPropertyWriteOnly, "FILE-TYPE", EQkVariantText, nullptr, SetFileType, nullptr, 0, 0,
     nullptr, nullptr, nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

int QkCommProtocolFileCreate(TQkCommObject* object, void*) {
  if (object == nullptr) return EQkNullPointer;
  TQkCommProtocolFile* f = File(object);
  f->formatCode = kQkFileFormatDefault;
  // An empty path marks the object as not configured; Send refuses to work until a path is set.
  std::memset(f->path, 0, sizeof(f->path));
  return EQkOk;
}

int QkCommProtocolFileStart(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  // Atomic, so that setting this bit cannot lose a change another thread makes to other bits of
  // the same word.
  std::atomic_ref<u32>(object->flags).fetch_or(kQkCommStarted);
  return EQkOk;
}

int QkCommProtocolFileStop(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  std::atomic_ref<u32>(object->flags).fetch_and(~kQkCommStarted);
  return EQkOk;
}

// The path lives inside the object, so this protocol holds nothing of its own to release.
int QkCommProtocolFileDestroy(TQkCommObject**) { return EQkOk; }

// Received bytes are ignored; answers come out of Send itself, through HandleRequestMsg.
int QkCommProtocolFileHandleIncoming(TQkCommObject*, const void*, u32) { return EQkOk; }

// Stores one delivered set. The types handled are the plain ones: initial variants and EQkMsgHca
// are refused as not supported.
int HandleDataMsg(TQkCommProtocolFile* object, u16 type, void* payload) {
  if (object == nullptr) return EQkNullPointer;
  const auto* data = static_cast<const TQkCommMessageData*>(payload);
  if (data == nullptr) return EQkInvalidArgument;
  type &= kQkMessageTypeMask;
  if (type == EQkMsgSaEphemeris) return EQkOk;
  // A "not available" notice counts as handled and leaves an existing file alone. Position is let
  // through whatever its kind says.
  if (type != EQkMsgPosition && data->kind != kValid) return EQkOk;
  if (data->data == nullptr) return EQkInvalidArgument;
  char name[kQkFilePathMax];
  // Expanded per message with the current time: a path with "*[DD]" writes to "05" on the 5th and
  // to "06" a day later.
  QkFileGetNameByExpression(object->path, name);
  const void* set = data->data;
  switch (type) {
    case EQkMsgEphemeris:
      return QkAidingEphemerisSave(static_cast<const TQkEphemerisData*>(set), name,
                                   QKAIDING_FILE_QK_BINARY);
    case EQkMsgAlmanac:
      return QkAidingAlmanacSave(static_cast<const TQkAlmanacData*>(set), name,
                                 QKAIDING_FILE_QK_BINARY);
    case EQkMsgPosition:
      return QkAidingPositionSave(static_cast<const TQkPositionData*>(set), name,
                                  QKAIDING_FILE_QK_BINARY);
    case EQkMsgLtEphemeris:
      return QkAidingLongTermEphemerisSave(set, name, QKAIDING_FILE_QK_BINARY);
    case EQkMsgIonosphere:
      return QkAidingIonosphereSave(static_cast<const TQkIonosphereData*>(set), name,
                                    QKAIDING_FILE_QK_BINARY);
    case EQkMsgTlm:
      return QkAidingTlmSave(static_cast<const TQkTlmData*>(set), name, QKAIDING_FILE_QK_BINARY);
    case EQkMsgBits:
      return QkAidingBitsSave(static_cast<const TQkBitsData*>(set), name,
                              QKAIDING_FILE_RAW_BINARY);
    default:
      return EQkNotSupported;
  }
}

int HandleRequestMsg(TQkCommProtocolFile* object, u16 typeWord) {
  if (object == nullptr) return EQkNullPointer;
  const u16 type = typeWord & kQkMessageTypeMask;
  if (type == EQkMsgSaEphemeris) return EQkOk;  // nothing to load
  char name[kQkFilePathMax];
  QkFileGetNameByExpression(object->path, name);
  u32 size = 0;
  // A type without a file stops here with an error and no answer message.
  int rc = LoadSize(type, &size);
  if (rc < 0) return rc;
  TQkAidingFileType converted = QKAIDING_FILE_QK_BINARY;
  // Runs for every type, so a format code that cannot be converted also stops requests whose load
  // does not use it.
  rc = QkAidingConvertFileType(object->formatCode, &converted);
  if (rc < 0) return rc;
  void* buffer = nullptr;
  if (size > 0) {
    rc = QkMemoryAllocate(&buffer, size, "file", "data");
    if (rc < 0) return rc;
  }
  // Stays 0 unless Load knows the type, which decides whether a failure is answered below.
  u16 answer = 0;
  rc = Load(type, buffer, name, converted, &answer);
  if (rc >= 0) {
    TQkCommMessageData payload{kValid, kSourceFile, buffer};
    // The buffer is freed below, so the payload is valid only during this call. The handler's
    // result replaces the load's and becomes the result of the request.
    rc = QkCommProtocolHandleMsg(&object->head, answer, &payload);
  } else if (answer != 0) {
    // A file that is missing or unreadable is still an answer: "not available" (no set), so
    // the engine does not wait for data this source will never have. The load's error is
    // the result and is logged by the caller.
    TQkCommMessageData none{kNotAvailable, kSourceFile, nullptr};
    // The result of this call is dropped on purpose of the return value: rc must keep the load's
    // error.
    QkCommProtocolHandleMsg(&object->head, answer, &none);
  }
  // Reached after success and failure alike; from the allocation on there is no earlier return,
  // and a new one would leak the buffer.
  if (buffer != nullptr) QkMemoryFree(&buffer);
  return rc;
}

// Checks a format code against a message type without touching any file. The listed sets need code
// 2, bits also take 0, and other types below kQkMessageTypes, such as Tlm and Position, pass with
// any code.
int IsAidingFormatSupported(const s32* formatCode, u16 typeWord) {
  if (formatCode == nullptr) return EQkInvalidArgument;
  const u16 type = typeWord & kQkMessageTypeMask;
  if (type >= kQkMessageTypes) return EQkNotSupported;
  switch (type) {
    case EQkMsgEphemeris:
    case EQkMsgAlmanac:
    case EQkMsgLtEphemeris:
    case EQkMsgIonosphere:
    case EQkMsgSaEphemeris:
    case EQkMsgInitialEphemeris:
    case EQkMsgInitialAlmanac:
    case EQkMsgInitialIonosphere:
    case EQkMsgInitialLtEphemeris:
    case EQkMsgHca:
      return *formatCode == 2 ? EQkOk : EQkNotSupported;
    case EQkMsgBits:
    case EQkMsgInitialBits:
      return *formatCode == 0 || *formatCode == 2 ? EQkOk : EQkNotSupported;
    default:
      return EQkOk;
  }
}

int QkCommProtocolFileSend(TQkCommObject* object, TQkCommMessage* message) {
  if (object == nullptr) return EQkNullPointer;
  if (message == nullptr) return EQkInvalidArgument;
  TQkCommProtocolFile* f = File(object);
  // Without a path no entry is handled, and this is one of the few failures the caller sees as a
  // return value.
  if (f->path[0] == '\0') return EQkGeneralError;
  // Entries beyond the fixed array size are ignored, so a count that is too large cannot read past
  // the array.
  const u32 count = message->count < kQkCommMessageEntries ? message->count
                                                           : kQkCommMessageEntries;
  for (u32 i = 0; i < count; ++i) {
    const TQkCommMessageEntry& entry = message->entries[i];
    // The request bit selects the direction: with it the entry's payload is unused and a file is
    // read, without it the payload is written.
    const int rc = (entry.type & kQkMessageRequest) != 0
                       ? HandleRequestMsg(f, entry.type)
                       : HandleDataMsg(f, entry.type, entry.payload);
    // A failed entry is logged and the loop goes on, so one missing file does not hold back the
    // rest. The log shows the path expression, not the expanded name.
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkCommProtocolFileSend", "a4p,%X,%s,%d,%s",
                            static_cast<unsigned>(entry.type), f->path, rc, QkErrorGetText(rc));
    }
  }
  // Returned even when entries failed; their errors appear in the log alone.
  return EQkOk;
}

// No connect or disconnect step is given, as files are opened by name for each entry.
const TQkCommObjectDescriptor QkCommProtocolFileObject = {
    .instanceSize = sizeof(TQkCommProtocolFile),
    .kind = kQkCommKindProtocol,
    .properties = gProtocolFileProperties,
    .create = QkCommProtocolFileCreate,
    .start = QkCommProtocolFileStart,
    .stop = QkCommProtocolFileStop,
    .destroy = QkCommProtocolFileDestroy,
    .send = {.protocol = QkCommProtocolFileSend},
    .incoming = {.handleIncoming = QkCommProtocolFileHandleIncoming},
    .connect = nullptr,
    .disconnect = nullptr,
};
