// Lookup tables: linear scans over null-terminated {name, value} rows.
#include "common/props/lookup.h"

#include "common/result_codes.h"
#include "common/string.h"

// Each function scans from the first row to the null name, so a table without that last row would
// be read past its end. The outputs describing a found row are optional and written only on a
// match, so a caller's preset defaults survive a failure.
int QkLookupGet(const TQkLookupEntry* table, const char* name, const char** rowName,
                intptr_t* value, int* index) {
  if (table == nullptr) return EQkInvalidArgument;
  if (name == nullptr) return EQkNotFound;
  for (int i = 0; table[i].name != nullptr; ++i) {
    if (QkStringEqual(table[i].name, name, 0) != 0) continue;
    if (rowName) *rowName = table[i].name;
    if (value) *value = table[i].value;
    if (index) *index = i;
    return EQkOk;
  }
  return EQkNotFound;
}

int QkLookupGetKey(const TQkLookupEntry* table, intptr_t value, const char** name) {
  if (table == nullptr) return EQkInvalidArgument;
  for (const TQkLookupEntry* row = table; row->name != nullptr; ++row) {
    // Several names may share a value, and row order decides which is returned: with {A, 1}, {B,
    // 1}, value 1 gives A.
    if (row->value != value) continue;
    if (name) *name = row->name;
    return EQkOk;
  }
  return EQkNotFound;
}

int QkLookupGetByIndex(const TQkLookupEntry* table, int index, intptr_t* value,
                       const char** name) {
  if (table == nullptr) return EQkInvalidArgument;
  if (index < 0) return EQkNotFound;
  // Walk to the row so an index beyond the terminator is never read past it.
  for (int i = 0; table[i].name != nullptr; ++i) {
    if (i != index) continue;
    if (value) *value = table[i].value;
    if (name) *name = table[i].name;
    return EQkOk;
  }
  return EQkNotFound;
}

// The count is also the first index QkLookupGetByIndex refuses: three rows give 3, with indexes 0
// to 2 valid.
int QkLookupCount(const TQkLookupEntry* table, u32* count) {
  if (table == nullptr || count == nullptr) return EQkInvalidArgument;
  u32 n = 0;
  while (table[n].name != nullptr) ++n;
  *count = n;
  return EQkOk;
}
