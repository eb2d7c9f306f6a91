// Lookup tables: constant arrays of {name, value} rows ending with a row whose name is null.
// They carry the engine's vocabulary (enumerations, message types, unit words, factories).
// The value is pointer-wide so a row can hold a pointer (a table of functions) as well as
// an integer. Names compare exactly and case-sensitively over their whole length.
#pragma once
#include <cstdint>

#include "common/types.h"

struct TQkLookupEntry {
  const char* name;  // null ends the table
  intptr_t value;
};

// Output pointers may each be null (then they are not written).

// First row whose name equals `name`: its own name pointer, value and position (0 = first).
// -1 null table; -9 null name or no such row (outputs untouched).
int QkLookupGet(const TQkLookupEntry* table, const char* name, const char** rowName,
                intptr_t* value, int* index);
// Name of the first row holding `value`. -1 null table, -9 when no row holds it.
int QkLookupGetKey(const TQkLookupEntry* table, intptr_t value, const char** name);
// Value and name of the row at `index`. -1 null table, -9 for a negative index or one at or
// beyond the terminator.
int QkLookupGetByIndex(const TQkLookupEntry* table, int index, intptr_t* value,
                       const char** name);
// Number of rows before the terminator. -1 when the table or the output is null.
int QkLookupCount(const TQkLookupEntry* table, u32* count);
