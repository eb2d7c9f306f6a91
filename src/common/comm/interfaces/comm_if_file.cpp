// IFILE (bytes appended to a file, kept open or opened for every write) and TRACE (a memory
// trace of written bytes, and a receiver that reads a trace file) interfaces.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/comm/interfaces/comm_if_common.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/props/context.h"
#include "common/props/lookup.h"
#include "common/result_codes.h"
#include "common/time.h"

// Two descriptors at the end of the file bind property rows and functions to one object struct
// each. For the file interface, Start settles the path and, unless immediateFlush is set, opens
// the stream that Send writes to and Destroy closes; with immediateFlush, Send opens and closes
// the file around its own write. For the trace interface, Start allocates the buffer that Send
// fills, and with Read access it also starts a receiver thread that passes file chunks to the
// attached protocols. Destroy has to end that thread before it releases what the thread uses.
const TQkLookupEntry gFileAccess[] = {
    {"Read", kQkFileAccessRead},     {"Write", kQkFileAccessWrite},
    {"Append", kQkFileAccessAppend}, {"Update", kQkFileAccessUpdate},
    {nullptr, 0},
};

namespace {

constexpr u32 kTraceDefaultSize = 12288;

// These casts keep the address, so the common object has to stay the first part of both structs.
TQkCommIfFile* AsFile(TQkCommObject* o) { return reinterpret_cast<TQkCommIfFile*>(o); }
TQkCommIfTrace* AsTrace(void* o) { return static_cast<TQkCommIfTrace*>(o); }

// FILEACCESS rows: param1 is the field offset, param2 is 1 when an unknown text is refused.
int AccessSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*,
              int offset, int refuseUnknown) {
  if (object == nullptr || value == nullptr) return EQkInvalidArgument;
  intptr_t code = 0;
  const int rc = QkLookupGet(gFileAccess, value->value.text, nullptr, &code, nullptr);
  // With refuseUnknown 0 an unknown text still reports success; with 1, as in the trace rows, the
  // lookup error goes back to the caller. The field is untouched in both cases.
  if (rc < 0) return refuseUnknown != 0 ? rc : EQkOk;  // IFILE keeps the setting
  const u32 access = static_cast<u32>(code);
  // Four bytes are written at a raw offset, so a row using this setter may only name a u32 field.
  std::memcpy(static_cast<u8*>(object) + offset, &access, sizeof(access));
  return EQkOk;
}

int AccessGet(void* object, const char*, TQkVariant* out, const TQkPropertyRow*, int offset, int) {
  if (object == nullptr || out == nullptr) return EQkInvalidArgument;
  u32 access = 0;
  std::memcpy(&access, static_cast<u8*>(object) + offset, sizeof(access));
  const char* name = nullptr;
  // The reverse lookup can fail when the stored code has no entry in the table; out is then left
  // as it was.
  const int rc = QkLookupGetKey(gFileAccess, static_cast<intptr_t>(access), &name);
  if (rc < 0) return rc;
  out->kind = EQkVariantText;
  out->value.text = name;
  return EQkOk;
}

#define QK_FIELD(type, field) static_cast<int>(offsetof(type, field))

// The row with the null name ends the table; the descriptor carries no row count.
const TQkPropertyRow kFileRows[] = {
    {EQkPropertyReadWrite, "FULL-PATH", EQkVariantText, QkCommIfTextGet, QkCommIfTextSet, nullptr,
     QK_FIELD(TQkCommIfFile, fullPath), kQkFilePathMax, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "RELATIVE-PATH", EQkVariantText, QkCommIfTextGet, QkCommIfTextSet,
     nullptr, QK_FIELD(TQkCommIfFile, relativePath), kQkFilePathMax, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "SLEEPTIME", EQkVariantU32, QkCommIfUnsignedGet, QkCommIfUnsignedSet,
     nullptr, QK_FIELD(TQkCommIfFile, sleepMs), 4, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "FILEACCESS", EQkVariantText, AccessGet, AccessSet, nullptr,
     QK_FIELD(TQkCommIfFile, access), 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite | EQkPropertyCheckEnumeration, "FLUSH", EQkVariantBool, QkCommIfBoolGet,
     QkCommIfBoolSet, nullptr, QK_FIELD(TQkCommIfFile, immediateFlush), 1, nullptr, nullptr,
     kQkCommIfBoolTexts},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

int FileCreate(TQkCommObject* object, void*) {
  // Only the non-zero defaults are set. FileStart reads fullPath, immediateFlush and the rest as
  // they come, so the instance must arrive zeroed.
  TQkCommIfFile* s = AsFile(object);
  s->sleepMs = 1000;
  s->access = kQkFileAccessAppend;
  return EQkOk;
}

int FileStart(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  if (QkCommIfStarted(object)) return EQkOk;
  TQkCommIfFile* s = AsFile(object);
  void* folder = nullptr;
  const int found = QkContextGet("PATH", &folder);
  // The full path is built only while it is empty, so a FULL-PATH given as a property wins and a
  // later start keeps the first result. No separator is added: PATH "/data/" with the relative
  // path "a.txt" gives "/data/a.txt", while "/data" would give "/dataa.txt".
  if (s->fullPath[0] == '\0') {
    const char* base = found >= 0 && folder != nullptr ? static_cast<const char*>(folder) : "";
    // snprintf returns the length it needed, so a result of at least the buffer size means the
    // path was cut. It is cleared again, or the next start would take the cut path for a given
    // one.
    if (std::snprintf(s->fullPath, sizeof(s->fullPath), "%s%s", base, s->relativePath) >=
        static_cast<int>(sizeof(s->fullPath))) {
      s->fullPath[0] = '\0';
      return EQkOutOfBounds;
    }
  }
  if (found >= 0 && folder != nullptr) {
    // A folder that already existed may hold the file of an earlier run: start afresh.
    if (QkFileMkDir(s->fullPath) == EQkAlreadyExists) QkFileDelete(s->fullPath);
  } else if (s->immediateFlush != 0) {
    return found;
  }
  // The stream is opened before the started bit is set, so a failed open leaves the interface
  // stopped and Start can be called again.
  if (s->immediateFlush == 0) {
    const int rc = QkFileOpen(s->fullPath, &s->file, kQkFileTypeText, s->access);
    if (rc < 0) return rc;
  }
  return QkCommIfMarkStarted(object);
}

int FileSend(TQkCommObject* object, const void* bytes, u32 length) {
  if (object == nullptr || bytes == nullptr) return EQkNullPointer;
  TQkCommIfFile* s = AsFile(object);
  // The mode is read at every write and the started bit is not consulted.
  if (s->immediateFlush != 0) {
    FILE* file = nullptr;
    const int rc = QkFileOpen(s->fullPath, &file, kQkFileTypeText, s->access);
    if (rc < 0) return rc;
    // A cut write or a failed close (the buffered tail not written) is no success.
    const bool whole = QkFileWrite(bytes, 1, length, file) == length;
    // The close runs after a short write too, so the handle is released on both outcomes before
    // the result is judged.
    const int closed = QkFileClose(&file);
    return whole && closed >= 0 ? EQkOk : EQkGeneralError;
  }
  // There is no stream when FLUSH was on at the start and has been turned off since, because a
  // repeated Start returns early while the bit is set.
  if (s->file == nullptr) return EQkFileOpen;
  return QkFileWrite(bytes, 1, length, s->file) == length ? EQkOk : EQkGeneralError;
}

int FileDestroy(TQkCommObject** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  TQkCommIfFile* s = AsFile(*handle);
  // With immediateFlush no stream is held between writes, so there may be nothing to close.
  if (s->file != nullptr) QkFileClose(&s->file);
  return QkCommIfMarkStopped(*handle);
}

// A new BUFFER-SIZE is only stored here; TraceStart applies it at the next start from the stopped
// state.
const TQkPropertyRow kTraceRows[] = {
    {EQkPropertyReadWrite, "FILE-NAME", EQkVariantText, QkCommIfTextGet, QkCommIfTextSet, nullptr,
     QK_FIELD(TQkCommIfTrace, fileName), kQkFilePathMax, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "SLEEPTIME", EQkVariantU32, QkCommIfUnsignedGet, QkCommIfUnsignedSet,
     nullptr, QK_FIELD(TQkCommIfTrace, sleepMs), 4, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "FILEACCESS", EQkVariantText, AccessGet, AccessSet, nullptr,
     QK_FIELD(TQkCommIfTrace, access), 1, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "BUFFER-SIZE", EQkVariantU32, QkCommIfUnsignedGet, QkCommIfUnsignedSet,
     nullptr, QK_FIELD(TQkCommIfTrace, bufferSize), 4, nullptr, nullptr, nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

int TraceCreate(TQkCommObject* object, void* context) {
  TQkCommIfTrace* s = AsTrace(object);
  std::snprintf(s->fileName, sizeof(s->fileName), "%s", "NMEA");
  s->sleepMs = 1000;
  s->access = kQkFileAccessAppend;
  s->bufferSize = kTraceDefaultSize;
  s->context = context;
  // Creating the event is the only step that can fail, so its result is the result of the whole
  // creation.
  return QkEventCreate(&s->pause, "TracePause");
}

// Each call handles one chunk, which may be shorter than the array, so the count read is passed on
// and not the array size.
int TraceReceive(TQkCommObject* object) {
  TQkCommIfTrace* s = AsTrace(object);
  int rc = EQkOk;
  if (s->file == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleComm, "TraceReceive", "ab");
    rc = EQkFileOpen;
  } else {
    u8 chunk[kQkCommTraceRead];
    const u32 n = QkFileRead(chunk, 1, sizeof(chunk), s->file);
    if (n == 0) {
      rc = EQkGeneralError;  // end of the file
    } else {
      QkCommCallAttachedProtocols(object, chunk, n);
    }
  }
  // The pause keeps the thread from spinning at the end of the file or without a file, and a
  // signal ends it early. The default of 1000 ms becomes 1,000,000 us; the u32 product holds up to
  // 4,294,967 ms.
  if (rc < 0) QkEventWait(s->pause, s->sleepMs * 1000u);
  return rc;
}

int TraceStart(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  TQkCommIfTrace* s = AsTrace(object);
  if (QkCommIfStarted(object)) {
    // Start on a running reader acts as a wake-up: it cuts the pause in TraceReceive short, so the
    // file is read again at once.
    if (s->access == kQkFileAccessRead) QkEventSignal(s->pause);
    return EQkOk;
  }
  // A BUFFER-SIZE changed after the first start takes a buffer of the new size.
  if (s->buffer != nullptr && s->allocated != s->bufferSize) {
    QkMemoryFree(&s->buffer);
    s->allocated = 0;
    // The old position could lie beyond a smaller buffer, for example 9000 after a change from
    // 12288 to 4096 bytes.
    s->writePos = 0;
  }
  // A size of 0 is allowed and leaves no buffer; TraceSend then accepts bytes and drops them.
  if (s->buffer == nullptr && s->bufferSize != 0) {
    const int rc = QkMemoryAllocate(&s->buffer, s->bufferSize, object->name, "incoming");
    if (rc < 0) return rc;
    s->allocated = s->bufferSize;
  }
  QkCommIfMarkStarted(object);
  if (s->access == kQkFileAccessRead) {
    // The result of the open does not decide Start. If there is still no file, TraceReceive logs
    // that on its thread and pauses.
    if (s->file == nullptr) QkFileOpen(s->fileName, &s->file, kQkFileTypeBinary, kQkFileAccessRead);
    return QkCommReceiverStart(object, "TRFR", TraceReceive, 0x4000, 0, EQkThreadPriorityHigh);
  }
  return EQkOk;
}

int TraceSend(TQkCommObject* object, const void* bytes, u32 length) {
  if (object == nullptr || bytes == nullptr) return EQkNullPointer;
  TQkCommIfTrace* s = AsTrace(object);
  if (!QkCommIfStarted(object) || s->buffer == nullptr || length == 0) return EQkOk;
  const auto* in = static_cast<const u8*>(bytes);
  // The limit is the allocated size, not bufferSize, because the property can change while the old
  // buffer is still in use.
  if (length >= s->allocated) {
    // Longer than the whole trace: its last bytes fill the buffer.
    std::memcpy(s->buffer, in + (length - s->allocated), s->allocated);
    // The position now stands at the end, so the next non-empty write wraps to the front.
    s->writePos = s->allocated;
    return EQkOk;
  }
  // A write is never split across the end. With 12288 bytes, position 12000 and length 500, the
  // sum 12500 is too large, so the bytes go to 0..499 and the position becomes 500; the old bytes
  // from 12000 on stay.
  if (s->writePos + length > s->allocated) s->writePos = 0;
  std::memcpy(s->buffer + s->writePos, in, length);
  s->writePos += length;
  return EQkOk;
}

int TraceDestroy(TQkCommObject** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  TQkCommObject* object = *handle;
  TQkCommIfTrace* s = AsTrace(object);
  QkCommIfMarkStopped(object);
  QkCommReceiverStop(object);
  // Wakes a receiver waiting in its pause, which would otherwise hold up the destruction for as
  // long as sleepMs.
  QkEventSignal(s->pause);
  QkCommReceiverDestroy(object);
  // Buffer, file and event are released only after the receiver is gone, since TraceReceive uses
  // the file and the event.
  if (s->buffer != nullptr) QkMemoryFree(&s->buffer);
  if (s->file != nullptr) QkFileClose(&s->file);
  QkEventDestroy(&s->pause);
  return EQkOk;
}

}  // namespace

const TQkCommObjectDescriptor gCommIFileDescriptor = {
    .instanceSize = sizeof(TQkCommIfFile),
    .kind = kQkCommKindInterface,
    .properties = kFileRows,
    .create = FileCreate,
    .start = FileStart,
    .stop = QkCommIfMarkStopped,
    .destroy = FileDestroy,
    .send = {.interface = FileSend},
    .incoming = {.receive = QkCommIfNothing},
    .connect = QkCommIfNothing,
    .disconnect = QkCommIfNothing,
};

// Stop only clears the started bit, so the buffer, its content and the write position are still
// there for the next start.
const TQkCommObjectDescriptor gCommTraceDescriptor = {
    .instanceSize = sizeof(TQkCommIfTrace),
    .kind = kQkCommKindInterface,
    .properties = kTraceRows,
    .create = TraceCreate,
    .start = TraceStart,
    .stop = QkCommIfMarkStopped,
    .destroy = TraceDestroy,
    .send = {.interface = TraceSend},
    .incoming = {.receive = QkCommIfNothing},
    .connect = QkCommIfNothing,
    .disconnect = QkCommIfNothing,
};
