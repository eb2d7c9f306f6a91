// Heap blocks with labels, zero filling and 8-byte rounding, over the OS heap.
// A block is a plain pointer held by its owner; allocation writes it, free clears it.
#pragma once
#include "common/types.h"

int QkMemoryInit();
int QkMemoryDestroy();
int QkMemoryCreate();

// Allocates size bytes rounded up to a multiple of 8, zero-filled, into *block.
// tag/owner/file/line are labels only. -1 for a null address or size 0 (*block untouched),
// -1 when rounding would pass 2^32, -5 when the heap has no room (*block null).
int QkMemoryAllocateEx(void** block, u32 size, const char* tag, const char* owner, const char* file,
                       s32 line);
// Frees *block and clears it: -1 for a null address, -11 when *block is already null.
int QkMemoryFreeEx(void** block, const char* file, s32 line);
// As QkMemoryAllocateEx without rounding; *physical is set to 0.
int QkMemoryAllocatePhysicalEx(void** block, u32 size, u32* physical);
int QkMemoryFreePhysicalEx(void** block, u32* physical, const char* file, s32 line);
// Fills / clears / copies; -1 for null pointers; length 0 does nothing.
int QkMemorySet(void* destination, u8 value, u32 length);
int QkMemoryClear(void* destination, u32 length);
int QkMemoryCopy(void* destination, const void* source, u32 length);
int QkMemoryTrackerDump(const char* caption);

// Typed conveniences over the Ex functions for any pointer type.
template <typename T>
inline int QkMemoryAllocate(T** block, u32 size, const char* tag, const char* owner) {
  return QkMemoryAllocateEx(reinterpret_cast<void**>(block), size, tag, owner, __FILE__, __LINE__);
}
template <typename T>
inline int QkMemoryFree(T** block) {
  return QkMemoryFreeEx(reinterpret_cast<void**>(block), __FILE__, __LINE__);
}
