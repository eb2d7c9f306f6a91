// Offset-addressed property accessors of the interface types.
#include "common/comm/interfaces/comm_if_common.h"

#include <cstring>

#include "common/result_codes.h"

// Supplies ready-made functions with the signatures of object descriptors and property rows. The
// lifecycle ones return a fixed result or switch the started bit in the object's flags. The
// accessors add a byte offset to the object's address and copy between that field and a variant.
// Nothing here compares offset or size with the real layout, so the property row must describe the
// field exactly.
const char* const kQkCommIfBoolTexts[] = {"TRUE", "FALSE", "ON", "OFF", nullptr};

// Ignores its argument, so null succeeds too.
int QkCommIfNothing(TQkCommObject*) { return EQkOk; }
int QkCommIfNotSupported(TQkCommObject*) { return EQkNotSupported; }

// Sets one bit in a single atomic step, because other threads read and change the same word. A
// woken flag survives: 0x200 becomes 0x201.
int QkCommIfMarkStarted(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  QkCommIfFlags(object).fetch_or(kQkCommStarted);
  return EQkOk;
}

// Clears only the started bit, so 0x201 goes back to 0x200.
int QkCommIfMarkStopped(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  QkCommIfFlags(object).fetch_and(~kQkCommStarted);
  return EQkOk;
}

// Neither frees the object nor clears the handle; both remain the caller's concern.
int QkCommIfStopOnDestroy(TQkCommObject** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  return QkCommIfMarkStopped(*handle);
}

namespace {
// Callers must check the object for null before using this.
u8* Field(void* object, int offset) { return static_cast<u8*>(object) + offset; }
}  // namespace

int QkCommIfTextSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*,
                    int offset, int size) {
  if (object == nullptr || value == nullptr) return EQkInvalidArgument;
  const char* text = value->value.text != nullptr ? value->value.text : "";
  const size_t length = std::strlen(text);
  // The terminator needs a byte too: a field of 32 takes at most 31 characters. A longer text is
  // refused whole and the old value stays.
  if (length >= static_cast<size_t>(size)) return EQkOutOfBounds;
  std::memcpy(Field(object, offset), text, length + 1);
  return EQkOk;
}

// Hands out a pointer into the object, not a copy, so the text changes with the next set and ends
// with the object.
int QkCommIfTextGet(void* object, const char*, TQkVariant* out, const TQkPropertyRow*,
                    int offset, int) {
  if (object == nullptr || out == nullptr) return EQkInvalidArgument;
  out->kind = EQkVariantText;
  out->value.text = reinterpret_cast<const char*>(Field(object, offset));
  return EQkOk;
}

int QkCommIfUnsignedSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*,
                        int offset, int size) {
  if (object == nullptr || value == nullptr) return EQkInvalidArgument;
  u32 v = 0;
  // Reads the union member that matches the kind; any kind other than U8 or U16 is read as 32
  // bits.
  switch (value->kind) {
    case EQkVariantU8: v = value->value.u8Value; break;
    case EQkVariantU16: v = value->value.u16Value; break;
    default: v = value->value.u32Value; break;
  }
  // Size 1 keeps the low eight bits, so 300 is stored as 44. Every other size writes four bytes.
  if (size == 1) {
    *Field(object, offset) = static_cast<u8>(v);
  } else {
    std::memcpy(Field(object, offset), &v, sizeof(v));
  }
  return EQkOk;
}

int QkCommIfUnsignedGet(void* object, const char*, TQkVariant* out, const TQkPropertyRow*,
                        int offset, int size) {
  if (object == nullptr || out == nullptr) return EQkInvalidArgument;
  // The variant's kind follows the field size, by the same split as in the setter.
  if (size == 1) {
    out->kind = EQkVariantU8;
    out->value.u8Value = *Field(object, offset);
  } else {
    out->kind = EQkVariantU32;
    std::memcpy(&out->value.u32Value, Field(object, offset), sizeof(u32));
  }
  return EQkOk;
}

// Stores exactly 0 or 1 for any input. The variant's kind is not checked, so it must already hold
// a boolean.
int QkCommIfBoolSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*,
                    int offset, int) {
  if (object == nullptr || value == nullptr) return EQkInvalidArgument;
  *Field(object, offset) = value->value.boolValue != 0 ? 1 : 0;
  return EQkOk;
}

int QkCommIfBoolGet(void* object, const char*, TQkVariant* out, const TQkPropertyRow*,
                    int offset, int) {
  if (object == nullptr || out == nullptr) return EQkInvalidArgument;
  out->kind = EQkVariantBool;
  out->value.boolValue = *Field(object, offset);
  return EQkOk;
}
