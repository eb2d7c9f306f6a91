// The property engine over constant row tables: path resolution, set with conversion and
// checks, get, the text dump and the atomic save of a dump.
#include "common/props/property.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/string.h"

namespace {

// Row whose name is exactly the first n characters of step; an empty step matches nothing.
const TQkPropertyRow* FindTableIndex(const TQkPropertyRow* table, const char* step, size_t n) {
  if (table == nullptr || n == 0) return nullptr;
  for (const TQkPropertyRow* row = table; row->name != nullptr; ++row) {
    if (std::strlen(row->name) == n && std::memcmp(row->name, step, n) == 0) return row;
  }
  return nullptr;
}

// Walks path from root to its last row. innerError is the code for a step before the last
// that names a row without sub-table (-20 for set, -24 for get).
int ResolvePath(const TQkPropertyRow* root, const char* path, int innerError,
                const TQkPropertyRow** found) {
  const TQkPropertyRow* table = root;
  for (;;) {
    const char* slash = std::strchr(path, '/');
    size_t n = slash ? static_cast<size_t>(slash - path) : std::strlen(path);
    const TQkPropertyRow* row = FindTableIndex(table, path, n);
    if (row == nullptr) return EQkNotFound;
    if (slash == nullptr) {
      *found = row;
      return EQkOk;
    }
    if (row->subTable == nullptr) return innerError;
    table = row->subTable;
    path = slash + 1;
  }
}

// A bound text parsed in the row's kind; false when the text is absent.
bool ParseBound(u32 kind, const char* text, TQkVariant* bound) {
  if (text == nullptr) return false;
  *bound = TQkVariant{};
  bound->kind = kind;
  switch (kind) {
    case EQkVariantU32: QkStringToU32(text, &bound->value.u32Value); break;
    case EQkVariantU16: QkStringToU16(text, &bound->value.u16Value); break;
    case EQkVariantU8: QkStringToU8(text, &bound->value.u8Value); break;
    case EQkVariantFloat: QkStringToFloat(text, &bound->value.floatValue); break;
    case EQkVariantDouble: QkStringToDouble(text, &bound->value.doubleValue); break;
    default: {
      s32 v = 0;
      QkStringToS32(text, &v);
      if (kind == EQkVariantS32) bound->value.s32Value = v;
      if (kind == EQkVariantS16) bound->value.s16Value = static_cast<s16>(static_cast<u16>(v));
      if (kind == EQkVariantS8) bound->value.s8Value = static_cast<s8>(static_cast<u8>(v));
      break;
    }
  }
  return true;
}

// -1, 0 or 1 as a is below, equal to or above b, both of kind: unsigned for kinds 1..3,
// signed for 4..6.
int Compare(u32 kind, const TQkVariant* a, const TQkVariant* b) {
  auto order = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  switch (kind) {
    case EQkVariantU32: return order(a->value.u32Value, b->value.u32Value);
    case EQkVariantU16: return order(a->value.u16Value, b->value.u16Value);
    case EQkVariantU8: return order(a->value.u8Value, b->value.u8Value);
    case EQkVariantS32: return order(a->value.s32Value, b->value.s32Value);
    case EQkVariantS16: return order(a->value.s16Value, b->value.s16Value);
    case EQkVariantS8: return order(a->value.s8Value, b->value.s8Value);
    case EQkVariantFloat: return order(a->value.floatValue, b->value.floatValue);
    default: return order(a->value.doubleValue, b->value.doubleValue);
  }
}

// Enumeration test: the text the value came from (or the value itself when it is a text)
// against the row's list. A value that carries no text is not subject to it (nullopt-like
// result 2).
int EnumerationTest(const TQkPropertyRow* row, const TQkVariant* value, const TQkVariant* before) {
  const char* text = nullptr;
  bool hasText = false;
  if (before != nullptr && before->kind == EQkVariantText) {
    text = before->value.text;
    hasText = true;
  } else if (value->kind == EQkVariantText) {
    text = value->value.text;
    hasText = true;
  }
  if (!hasText || text == nullptr) return 2;
  if (row->enumeration == nullptr) return 0;
  for (const char* const* entry = row->enumeration; *entry != nullptr; ++entry) {
    if (std::strcmp(*entry, text) == 0) return 1;
  }
  return 0;
}

// ---- text dump ------------------------------------------------------------------------

struct TDumpWriter {
  char* buffer;
  u32 size;
  u32 length;
  bool full;  // a piece did not fit: nothing more is appended
  void* context;
};

void Append(TDumpWriter* w, const char* text, size_t n) {
  if (w->full) return;
  if (static_cast<u64>(w->length) + n + 1 > w->size) {
    w->full = true;
    return;
  }
  std::memcpy(w->buffer + w->length, text, n);
  w->length += static_cast<u32>(n);
  w->buffer[w->length] = '\0';
}
void Append(TDumpWriter* w, const char* text) { Append(w, text, std::strlen(text)); }

// A line feed and depth tabs: every tag and property line starts a new line.
void SerializeIndent(TDumpWriter* w, u32 depth) {
  char line[80];
  u32 n = 0;
  line[n++] = '\n';
  for (u32 i = 0; i < depth && n < sizeof(line); ++i) line[n++] = '\t';
  Append(w, line, n);
}

void SerializeTag(TDumpWriter* w, const char* name, u32 depth, bool closing) {
  SerializeIndent(w, depth);
  Append(w, closing ? "</" : "<");
  Append(w, name);
  Append(w, ">");
}

void SerializeTable(TDumpWriter* w, const TQkPropertyRow* table, u32 depth);

// One property line; rows without a value text produce nothing.
void SerializeText(TDumpWriter* w, const TQkPropertyRow* row, u32 depth) {
  char text[512];
  const char* shown = nullptr;
  if (QkPropertyRowValueText(row, w->context, text, sizeof(text), &shown, nullptr) < 0) return;
  SerializeIndent(w, depth);
  Append(w, "<PROPERTY NAME = \"");
  Append(w, row->name);
  Append(w, "\" VALUE = \"");
  Append(w, shown);
  Append(w, "\"/>");
}

void SerializeEntry(TDumpWriter* w, const TQkPropertyRow* row, u32 depth) {
  if (row->subTable == nullptr) {
    SerializeText(w, row, depth);
    return;
  }
  SerializeTag(w, row->name, depth, false);
  SerializeTable(w, row->subTable, depth);
  SerializeTag(w, row->name, depth, true);
}

// Rows of a table, each two tabs deeper than the element holding them.
void SerializeTable(TDumpWriter* w, const TQkPropertyRow* table, u32 depth) {
  for (const TQkPropertyRow* row = table; row->name != nullptr; ++row) {
    SerializeEntry(w, row, depth + 2);
  }
}

// The elements of the path's steps (one tab deeper each) and the subtree or line of its
// last step. Only an unknown first step is an error.
int SerializePath(TDumpWriter* w, const TQkPropertyRow* table, const char* path, u32 depth,
                  bool first) {
  const char* slash = std::strchr(path, '/');
  size_t n = slash ? static_cast<size_t>(slash - path) : std::strlen(path);
  const TQkPropertyRow* row = FindTableIndex(table, path, n);
  if (row == nullptr) return first ? EQkNotFound : EQkOk;
  if (slash == nullptr) {
    SerializeEntry(w, row, depth + 2);
    return EQkOk;
  }
  if (row->subTable == nullptr) return EQkOk;
  SerializeTag(w, row->name, depth + 1, false);
  SerializePath(w, row->subTable, slash + 1, depth + 1, false);
  SerializeTag(w, row->name, depth + 1, true);
  return EQkOk;
}

}  // namespace

int QkPropertyRowValueText(const TQkPropertyRow* row, void* context, char* buffer, u32 size,
                           const char** text, u32* kind) {
  if (row == nullptr || buffer == nullptr || text == nullptr) return EQkInvalidArgument;
  if (row->getter == nullptr || row->subTable != nullptr) return EQkMissingGetMethod;
  TQkVariant value{};
  int result = row->getter(context, nullptr, &value, row->subTable, row->param1, row->param2);
  if (result < 0) return result;
  if (kind != nullptr) *kind = value.kind;
  if (value.kind != EQkVariantText) {
    result = QkVariantToText(&value, buffer, size);
    if (result < 0) return result;
    *text = buffer;
    return EQkOk;
  }
  const char* shown = value.value.text ? value.value.text : "";
  if (std::strchr(shown, '"') != nullptr) {
    // The dialect has no escapes: such a value would end the attribute early and the rest
    // of it would be read back as attributes.
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, "SerializeEntry", "ale,%s", row->name);
    return EQkInvalidCharacter;
  }
  *text = shown;
  return EQkOk;
}

int QkPropertyCheckRange(const TQkPropertyRow* row, const TQkVariant* value,
                         const TQkVariant* before) {
  if (row == nullptr || value == nullptr) return 0;
  bool enumerated = (row->flags & EQkPropertyCheckEnumeration) != 0;
  bool ranged = (row->flags & EQkPropertyCheckRange) != 0 && row->kind >= EQkVariantU32 &&
                row->kind <= EQkVariantDouble;
  if (ranged) {
    TQkVariant bound{};
    bool failed = false;
    if (ParseBound(row->kind, row->minimum, &bound) && Compare(row->kind, value, &bound) < 0) {
      failed = true;
    }
    if (!failed) {
      if (!ParseBound(row->kind, row->maximum, &bound)) return 1;
      if (Compare(row->kind, value, &bound) <= 0) return 1;
    }
    if (!enumerated) return 0;
    return EnumerationTest(row, value, before) == 1 ? 1 : 0;
  }
  if (!enumerated) return 1;
  return EnumerationTest(row, value, before) == 0 ? 0 : 1;
}

int QkPropertySet(const TQkPropertyRow* root, const char* path, const TQkVariant* value,
                  void* context) {
  if (root == nullptr || path == nullptr || value == nullptr || context == nullptr) {
    return EQkInvalidArgument;
  }
  const TQkPropertyRow* row = nullptr;
  int result = ResolvePath(root, path, EQkBadConfiguration, &row);
  if (result < 0) return result;
  if (row->setter == nullptr) return EQkReadOnlyProperty;
  if (value->kind == row->kind) {
    if (!QkPropertyCheckRange(row, value, nullptr)) return EQkOk;
    return row->setter(context, row->name, value, row->subTable, row->param1, row->param2);
  }
  TQkVariant converted{};
  converted.kind = row->kind;
  result = QkVariantConvert(value, &converted);
  if (result < 0 || !QkPropertyCheckRange(row, &converted, value)) return result;
  return row->setter(context, row->name, &converted, row->subTable, row->param1, row->param2);
}

int QkPropertyGet(const TQkPropertyRow* root, const char* path, TQkVariant* out, void* context) {
  if (root == nullptr || path == nullptr || out == nullptr || context == nullptr) {
    return EQkInvalidArgument;
  }
  const TQkPropertyRow* row = nullptr;
  int result = ResolvePath(root, path, EQkMissingLevel, &row);
  if (result == EQkOk) {
    if (row->getter == nullptr || row->subTable != nullptr) {
      result = EQkMissingGetMethod;
    } else {
      result = row->getter(context, nullptr, out, row->subTable, row->param1, row->param2);
    }
  }
  if (result < 0 && result != EQkInvalidArgument) {
    const char* text = QkErrorGetText(result);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, "QKPropertyGet", "ald,%s,%d,%s", text ? text : "",
                          result, path);
  }
  return result;
}

int QkPropertySerialize(const TQkPropertyRow* root, const char* path, u32 /*flags*/, char* buffer,
                        u32 bufferSize, u32* length, void* context) {
  if (root == nullptr || buffer == nullptr || length == nullptr || context == nullptr) {
    return EQkInvalidArgument;
  }
  *length = 0;
  if (bufferSize == 0) return EQkNoMemory;
  buffer[0] = '\0';
  TDumpWriter w{buffer, bufferSize, 0, false, context};
  SerializeTag(&w, "SORVANE", 0, false);
  if (path == nullptr) {
    SerializeTable(&w, root, 0);
  } else if (SerializePath(&w, root, path, 0, true) < 0) {
    *length = w.length;
    return w.full ? EQkNoMemory : EQkNotFound;
  }
  SerializeTag(&w, "SORVANE", 0, true);
  *length = w.length;
  return w.full ? EQkNoMemory : EQkOk;
}
