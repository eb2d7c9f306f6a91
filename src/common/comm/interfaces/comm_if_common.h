// What the interface types share: slots that do nothing or only move the started bit, and
// property-row accessors of fields addressed by their offset in the object (param1) and
// their size (param2).
#pragma once
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/props/property.h"

int QkCommIfNothing(TQkCommObject* object);               // 0
int QkCommIfNotSupported(TQkCommObject* object);          // -2
int QkCommIfMarkStarted(TQkCommObject* object);           // sets the started bit; 0
int QkCommIfMarkStopped(TQkCommObject* object);           // clears it; 0
int QkCommIfStopOnDestroy(TQkCommObject** handle);        // clears a set started bit; 0

// Text field: a text longer than size - 1 is refused (-8); an empty one is taken.
int QkCommIfTextSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*,
                    int offset, int size);
int QkCommIfTextGet(void* object, const char*, TQkVariant* out, const TQkPropertyRow*,
                    int offset, int size);
// Unsigned fields of 1 or 4 bytes (param2), given and read as u32 or u8 rows.
int QkCommIfUnsignedSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*,
                        int offset, int size);
int QkCommIfUnsignedGet(void* object, const char*, TQkVariant* out, const TQkPropertyRow*,
                        int offset, int size);
// A u8 field from a bool row.
int QkCommIfBoolSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*,
                    int offset, int size);
int QkCommIfBoolGet(void* object, const char*, TQkVariant* out, const TQkPropertyRow*,
                    int offset, int size);

// Enumeration texts of the bool rows.
extern const char* const kQkCommIfBoolTexts[];
