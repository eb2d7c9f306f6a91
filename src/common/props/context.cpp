// The context registry (mainContextTable): ten {name, pointer} slots; a slot with an empty
// name is free.
#include "common/props/context.h"

#include "common/log.h"
#include "common/result_codes.h"
#include "common/string.h"

namespace {

struct TQkContextSlot {
  char name[kQkContextNameMax + 1];
  void* pointer;
};

TQkContextSlot mainContextTable[kQkContextSlots];

}  // namespace

int QkContextRegister(const char* name, void* pointer) {
  if (name == nullptr || pointer == nullptr) return EQkInvalidArgument;
  // An empty name would mark its slot free and lose the pointer.
  if (name[0] == '\0') return EQkInvalidArgument;
  if (QkStringLength(name) > static_cast<u32>(kQkContextNameMax)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkContextRegister", "ahC,%s", name);
    return EQkInvalidArgument;
  }
  TQkContextSlot* slot = nullptr;
  for (TQkContextSlot& s : mainContextTable) {
    if (s.name[0] != '\0' && QkStringEqual(s.name, name, 0) == 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleUtil, "QkContextRegister", "ahB,%s", name);
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    for (TQkContextSlot& s : mainContextTable) {
      if (s.name[0] == '\0') {
        slot = &s;
        break;
      }
    }
  }
  if (slot == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkContextRegister", "ahA,%s", name);
    return EQkNotFound;
  }
  QkStringCopy(slot->name, name, 0);  // fits: checked above, terminator included
  slot->pointer = pointer;
  return EQkOk;
}

int QkContextGet(const char* name, void** pointer) {
  if (name == nullptr || pointer == nullptr) return EQkInvalidArgument;
  if (name[0] == '\0') return EQkNotFound;  // an empty name marks a free slot, never a match
  for (const TQkContextSlot& s : mainContextTable) {
    if (QkStringEqual(s.name, name, 0) == 0) {
      *pointer = s.pointer;
      return EQkOk;
    }
  }
  return EQkNotFound;
}

int QkContextClear() {
  for (TQkContextSlot& s : mainContextTable) {
    s.name[0] = '\0';
    s.pointer = nullptr;
  }
  return EQkOk;
}
