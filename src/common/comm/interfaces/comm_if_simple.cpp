// CALLBACK (written bytes handed to a registered function), DUMMY (no transport) and LOG
// (accepts and discards) interfaces.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/comm/interfaces/comm_if_common.h"
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/log.h"
#include "common/props/context.h"
#include "common/result_codes.h"

namespace {

// Provides three small interfaces whose descriptors mostly point at shared slots. The callback one
// finds its target in the context under the object's own name at the first write and keeps it for
// later writes. The dummy one answers each slot with success, and the log one only looks at the
// first byte it is given. None of them starts a thread or holds a resource of its own, so
// destroying them at most clears the started bit.
int NothingDestroy(TQkCommObject**) { return EQkOk; }
int NothingCreate(TQkCommObject*, void*) { return EQkOk; }
int NothingSend(TQkCommObject*, const void*, u32) { return EQkOk; }

int CallbackSend(TQkCommObject* object, const void* bytes, u32 length) {
  if (object == nullptr) return EQkNullPointer;
  auto* s = reinterpret_cast<TQkCommIfCallback*>(object);
  // Once found, the target is kept, so a function registered later under the same name is not
  // noticed.
  if (s->target == nullptr) {
    void* found = nullptr;
    const int rc = QkContextGet(object->name, &found);
    if (rc < 0) return rc;  // tried again at the next write
    s->target = reinterpret_cast<TQkCommCallbackTarget>(found);
  }
  // An entry that exists but is null counts as success without a call, and the lookup is repeated
  // at the next write. Bytes and length reach the target unchecked, including null or 0.
  if (s->target != nullptr) s->target(bytes, length);
  return EQkOk;
}

int LogCreate(TQkCommObject* object, void*) {
  auto* s = reinterpret_cast<TQkCommIfLog*>(object);
  // Defaults that the LEVEL and FUNC-NAME rows can replace.
  s->level = QKLOG_INFO;
  s->unused = 1;
  std::snprintf(s->functionName, sizeof(s->functionName), "%s", "COMM");
  return EQkOk;
}

int LogSend(TQkCommObject* object, const void* bytes, u32) {
  if (object == nullptr || bytes == nullptr) return EQkNullPointer;
  // An empty text is an error. The length is not consulted, so the caller must supply at least one
  // readable byte.
  return static_cast<const char*>(bytes)[0] == '\0' ? EQkGeneralError : EQkOk;
}

// Both rows are write-only and so have no getter. A FUNC-NAME can hold 31 characters plus the
// closing zero.
const TQkPropertyRow kLogRows[] = {
    {EQkPropertyCheckRange | EQkPropertyWriteOnly, "LEVEL", EQkVariantU8, nullptr, QkCommIfUnsignedSet,
     nullptr, static_cast<int>(offsetof(TQkCommIfLog, level)), 1, "0", "9", nullptr},
    {EQkPropertyWriteOnly, "FUNC-NAME", EQkVariantText, nullptr, QkCommIfTextSet, nullptr,
     static_cast<int>(offsetof(TQkCommIfLog, functionName)), 32, nullptr, nullptr, nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

}  // namespace

const TQkCommObjectDescriptor gCommCallbackDescriptor = {
    .instanceSize = sizeof(TQkCommIfCallback),
    .kind = kQkCommKindInterface,
    .properties = nullptr,
    .create = NothingCreate,
    .start = QkCommIfMarkStarted,
    .stop = QkCommIfMarkStopped,
    .destroy = QkCommIfStopOnDestroy,
    .send = {.interface = CallbackSend},
    .incoming = {.receive = QkCommIfNotSupported},
    .connect = QkCommIfNothing,
    .disconnect = QkCommIfNothing,
};

// Start is a slot that does nothing, so the started bit stays clear even after a successful start.
const TQkCommObjectDescriptor gCommDummyDescriptor = {
    .instanceSize = sizeof(TQkCommIfDummy),
    .kind = kQkCommKindInterface,
    .properties = nullptr,
    .create = NothingCreate,
    .start = QkCommIfNothing,
    .stop = QkCommIfNothing,
    .destroy = NothingDestroy,
    .send = {.interface = NothingSend},
    .incoming = {.receive = QkCommIfNothing},
    .connect = QkCommIfNothing,
    .disconnect = QkCommIfNothing,
};

const TQkCommObjectDescriptor gCommLogDescriptor = {
    .instanceSize = sizeof(TQkCommIfLog),
    .kind = kQkCommKindInterface,
    .properties = kLogRows,
    .create = LogCreate,
    .start = QkCommIfMarkStarted,
    .stop = QkCommIfMarkStopped,
    .destroy = QkCommIfStopOnDestroy,
    .send = {.interface = LogSend},
    .incoming = {.receive = QkCommIfNotSupported},
    .connect = QkCommIfNothing,
    .disconnect = QkCommIfNothing,
};
