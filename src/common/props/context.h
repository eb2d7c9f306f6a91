// The context registry: ten process-wide named pointers through which modules that are not
// linked by arguments find each other's objects ("AGPS", "ROOT", "COMMMGR", ...).
// It is written during start-up before the readers run and is not locked; it does not own
// the pointers it holds.
#pragma once

inline constexpr int kQkContextSlots = 10;
inline constexpr int kQkContextNameMax = 16;  // characters, without the terminator

// Registers `pointer` under `name`; a name already registered has its pointer replaced.
// -1 null or empty name, null pointer, or a name of more than 16 characters ("ahC"); -9 when all ten
// slots hold other names ("ahA").
int QkContextRegister(const char* name, void* pointer);
// The pointer registered under exactly `name`. -1 null name or output; -9 when the name is
// not registered (*pointer keeps its value).
int QkContextGet(const char* name, void** pointer);
// Empties every slot; 0.
int QkContextClear();
