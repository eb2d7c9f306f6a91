// A small property tree over a recording context: one slot per row holding the last value
// its setter received (texts copied), and a count of setter calls. Rows of every kind, the
// checks of the engine's tables, a write-only and a read-only row, and the nested
// CONFIG/INITIAL-TIME/UTC-GPS-TIME branch of the engine's tree.
#pragma once
#include <cstring>
#include <initializer_list>

#include "common/props/property.h"
#include "common/result_codes.h"

namespace config_test {

// The values index the arrays of Recorder and travel as param1 of the property rows. Each leaf row
// needs a slot of its own, or two settings would overwrite each other. kSlots sizes the arrays, so
// new slots go before it.
enum Slot : int {
  kU32, kU16, kU8, kS32, kS16, kS8, kFloat, kDouble, kBool, kTime, kText, kLevel, kRange,
  kSignedRange, kContext, kWriteOnly, kReadOnly, kDiff, kWeek, kQuoted, kSlots
};

// A text slot points into texts of the same object, so a plain copy of a Recorder would still
// refer to the original's texts.
struct Recorder {
  TQkVariant slots[kSlots];
  char texts[kSlots][256];
  int calls = 0;
  // A negative entry makes Get fail with that code for the slot and leave the output untouched; 0
  // lets it answer.
  int getterResult[kSlots] = {};

  Recorder();
};

inline int Get(void* context, const char*, TQkVariant* out, const TQkPropertyRow*, int param1,
               int) {
  auto* r = static_cast<Recorder*>(context);
  if (r->getterResult[param1] < 0) return r->getterResult[param1];
  *out = r->slots[param1];
  return EQkOk;
}

// param2 is the row's kind: a getter of a never-set row still answers in its kind.
inline int Set(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*,
               int param1, int param2) {
  auto* r = static_cast<Recorder*>(context);
  ++r->calls;
  r->slots[param1] = *value;
  r->slots[param1].kind = static_cast<u32>(param2);
  if (value->kind == EQkVariantText) {
    // A null text is stored as an empty one. At most 255 characters are copied, so the last byte
    // keeps the zero the constructor put there and a longer text is cut but still terminated.
    std::strncpy(r->texts[param1], value->value.text ? value->value.text : "", 255);
    // The caller's pointer may not outlive the call, so the slot must refer to the copy.
    r->slots[param1].value.text = r->texts[param1];
  }
  return EQkOk;
}

// The null entry ends the list. QKLOG_MAX_LEVEL stands at index 10, above the 0 to 9 that the
// LEVEL row allows.
inline const char* const kLevelNames[] = {
    "QKLOG_NONE",   "QKLOG_FATAL",  "QKLOG_ERROR",  "QKLOG_WARNING", "QKLOG_INFO",
    "QKLOG_DEBUG1", "QKLOG_DEBUG2", "QKLOG_DEBUG3", "QKLOG_DEBUG4",  "QKLOG_DEBUG5",
    "QKLOG_MAX_LEVEL", nullptr};

constexpr u32 kRw = EQkPropertyReadWrite;
constexpr u32 kBoth = EQkPropertyReadWrite | EQkPropertyCheckRange | EQkPropertyCheckEnumeration;
constexpr u32 kRanged = EQkPropertyReadWrite | EQkPropertyCheckRange;

// kind goes in twice, as the row's kind and as the param2 that Set stores in the slot, so the two
// cannot differ.
#define LEAF(flags, name, kind, slot, min, max, list) \
  {flags, name, kind, Get, Set, nullptr, slot, kind, min, max, list}

// Tables are defined from the innermost outwards because each refers to the next one down. The row
// with a null name ends a table, and the loop in the constructor depends on it.
inline const TQkPropertyRow kUtcGpsTime[] = {
    LEAF(kRw, "DIFF", EQkVariantS8, kDiff, nullptr, nullptr, nullptr),
    LEAF(kRw, "WEEK-NUMBER", EQkVariantU16, kWeek, nullptr, nullptr, nullptr),
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};
inline const TQkPropertyRow kInitialTime[] = {
    {kRw, "UTC-GPS-TIME", EQkVariantTable, nullptr, nullptr, kUtcGpsTime, 0, 0, nullptr, nullptr,
     nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};
inline const TQkPropertyRow kConfig[] = {
    LEAF(kRw, "U32", EQkVariantU32, kU32, nullptr, nullptr, nullptr),
    LEAF(kRw, "U16", EQkVariantU16, kU16, nullptr, nullptr, nullptr),
    LEAF(kRw, "U8", EQkVariantU8, kU8, nullptr, nullptr, nullptr),
    LEAF(kRw, "S32", EQkVariantS32, kS32, nullptr, nullptr, nullptr),
    LEAF(kRw, "S16", EQkVariantS16, kS16, nullptr, nullptr, nullptr),
    LEAF(kRw, "S8", EQkVariantS8, kS8, nullptr, nullptr, nullptr),
    LEAF(kRw, "FLOAT", EQkVariantFloat, kFloat, nullptr, nullptr, nullptr),
    LEAF(kRw, "DOUBLE", EQkVariantDouble, kDouble, nullptr, nullptr, nullptr),
    LEAF(kRw, "BOOL", EQkVariantBool, kBool, nullptr, nullptr, nullptr),
    LEAF(kRw, "TIME", EQkVariantGpsTime, kTime, nullptr, nullptr, nullptr),
    LEAF(kRw, "TEXT", EQkVariantText, kText, nullptr, nullptr, nullptr),
    LEAF(kBoth, "LEVEL", EQkVariantU8, kLevel, "0", "9", kLevelNames),
    LEAF(kRanged, "RANGE", EQkVariantU32, kRange, "50", "1000", nullptr),
    LEAF(kRanged, "SRANGE", EQkVariantS16, kSignedRange, "-5", "5", nullptr),
    LEAF(kRw, "CTX", EQkVariantContext, kContext, nullptr, nullptr, nullptr),
    {EQkPropertyWriteOnly, "WO", EQkVariantU32, nullptr, Set, nullptr, kWriteOnly, EQkVariantU32,
     nullptr, nullptr, nullptr},
    {EQkPropertyReadOnly, "RO", EQkVariantU32, Get, nullptr, nullptr, kReadOnly, EQkVariantU32,
     nullptr, nullptr, nullptr},
    {kRw, "INITIAL-TIME", EQkVariantTable, nullptr, nullptr, kInitialTime, 0, 0, nullptr, nullptr,
     nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};
inline const TQkPropertyRow kRoot[] = {
    {kRw, "CONFIG", EQkVariantTable, nullptr, nullptr, kConfig, 0, 0, nullptr, nullptr, nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

#undef LEAF

// Every slot starts as a zero of its row's kind.
inline Recorder::Recorder() {
  std::memset(slots, 0, sizeof(slots));
  std::memset(texts, 0, sizeof(texts));
  // These two tables hold all the leaf rows. Another table with leaves has to be added here, or
  // its slots keep kind 0 until they are set.
  for (const TQkPropertyRow* table : {kConfig, kUtcGpsTime}) {
    for (const TQkPropertyRow* row = table; row->name != nullptr; ++row) {
      // Rows that lead to a sub-table have param1 0, which is also kU32; without this test
      // INITIAL-TIME would overwrite the kind of the U32 slot.
      if (row->subTable == nullptr) slots[row->param1].kind = row->kind;
    }
  }
}

// The variant borrows the pointer, so the text has to live as long as the variant is used.
inline TQkVariant Text(const char* text) {
  TQkVariant v{};
  v.kind = EQkVariantText;
  v.value.text = text;
  return v;
}

// The value goes in as text whatever the row's kind, and the engine converts it before Set is
// called: "9" for CONFIG/U16 arrives in the slot as the number 9.
inline int SetText(Recorder* r, const char* path, const char* text) {
  TQkVariant v = Text(text);
  return QkPropertySet(kRoot, path, &v, r);
}

}  // namespace config_test
