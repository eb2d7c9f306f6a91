// The generic property engine: constant trees of TQkPropertyRow reached by slash-separated
// paths ("CONFIG/TRACKING/PERIOD"), set with conversion and range or enumeration checks, read
// through getters, and dumped as XML-like text into a buffer or a file.
// Records: TQkPropertyRow (tables end with a row whose name is null).
#pragma once
#include "common/props/variant.h"
#include "common/types.h"

struct TQkPropertyRow;

// Getter: fills out (kind and value); name is null when the engine calls it. 0 or negative.
using TQkPropertyGetter = int (*)(void* context, const char* name, TQkVariant* out,
                                  const TQkPropertyRow* subTable, int param1, int param2);
// Setter: value always has the row's kind; name is the row's own name. 0 (or positive) or
// a negative code.
using TQkPropertySetter = int (*)(void* context, const char* name, const TQkVariant* value,
                                  const TQkPropertyRow* subTable, int param1, int param2);

// Row flags. Only the two checks change what the engine does; the access bits describe the
// accessors present.
enum EQkPropertyFlag : u32 {
  EQkPropertyCheckEnumeration = 0x01,
  EQkPropertyCheckRange = 0x02,
  EQkPropertyReadOnly = 0x04,
  EQkPropertyWriteOnly = 0x08,
  EQkPropertyReadWrite = 0x10,
};

struct TQkPropertyRow {
  u32 flags;
  const char* name;  // path step, compared exactly; null ends the table
  u32 kind;          // EQkVariantKind; EQkVariantTable for a branch
  TQkPropertyGetter getter;
  TQkPropertySetter setter;
  const TQkPropertyRow* subTable;  // non-null makes the row a branch
  int param1;
  int param2;
  const char* minimum;  // bounds as text, parsed in the row's kind; inclusive
  const char* maximum;
  const char* const* enumeration;  // null-terminated list of the texts allowed
};

// Sets the row at path (relative to root) from value, converting it to the row's kind.
// -1 a null argument; -9 a step not found; -20 a step before the last has no sub-table;
// -21 no setter; a conversion error; else the setter's result. A value that fails the
// row's check is dropped: the setter is not called and the result is the conversion's (0).
int QkPropertySet(const TQkPropertyRow* root, const char* path, const TQkVariant* value,
                  void* context);

// Reads the row at path through its getter into out.
// -1 a null argument; -9 a step not found; -24 a step before the last has no sub-table;
// -25 no getter or a branch row; else the getter's result. Failures other than -1 are
// logged ("ald").
int QkPropertyGet(const TQkPropertyRow* root, const char* path, TQkVariant* out, void* context);

// The row's range and enumeration check of a value already in the row's kind; before is the
// value as it was before conversion (its text is what the enumeration list is matched
// against), or null. 1 passes, 0 fails.
int QkPropertyCheckRange(const TQkPropertyRow* row, const TQkVariant* value,
                         const TQkVariant* before);

// The text of a leaf's current value for dumps and the writer: *text points into buffer or
// at the getter's own text; *kind (may be null) gets the value's kind. 0; -25 no getter or a
// branch; the getter's error; -2 a kind without a text form; -5 buffer too small; -18 a text
// holding a double quote, which the dialect cannot carry (warning "ale").
int QkPropertyRowValueText(const TQkPropertyRow* row, void* context, char* buffer, u32 size,
                           const char** text, u32* kind);

// Writes the subtree or row at path (null: the whole tree) under the root element "SORVANE"
// into buffer, terminated; *length gets the characters written (terminator not counted).
// -1 a null table, buffer, length or context; -9 the path's first step is unknown; -5 the
// text did not fit (the buffer holds what fitted). Text values holding a double quote cannot
// be written in the dialect and are left out with a warning ("ale").
int QkPropertySerialize(const TQkPropertyRow* root, const char* path, u32 flags, char* buffer,
                        u32 bufferSize, u32* length, void* context);

// Dumps path into a buffer of bufferSize bytes and, unless skipWrite, replaces filePath with
// it through a durable save (common/file.h): "<filePath>.tmp" is written, synced, closed and
// renamed over filePath, so a failure or a crash leaves the previous file as it was.
// -1 a null table, path, file path or context, or a file path too long for its ".tmp" name;
// the allocation or dump error; the open error; -3 a short write, a flush, sync, close or
// rename failure.
int QkPropertySave(const TQkPropertyRow* root, const char* path, u32 skipWrite,
                   const char* filePath, u32 bufferSize, void* context);
