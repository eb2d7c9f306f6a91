// Operating-system tier of the memory services (C heap).
#include "common/os/os_memory.h"

#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/result_codes.h"

// Wraps the C heap, memset and memcpy as calls that give engine result codes; blocks from either
// allocate call come from malloc, so both free calls end in free.
int QkOsMemoryInit() { return EQkOk; }

int QkOsMemoryAllocate(void** block, u32 size) {
  *block = std::malloc(size);
  // For size 0 malloc may return null, which counts as EQkNoMemory here.
  return *block ? EQkOk : EQkNoMemory;
}

int QkOsMemoryAllocatePhysical(void** block, u32 size, u32* physical) {
  if (physical) *physical = 0;
  return QkOsMemoryAllocate(block, size);
}

int QkOsMemoryFree(void* block) {
  std::free(block);
  return EQkOk;
}

int QkOsMemoryFreePhysical(void* block) { return QkOsMemoryFree(block); }

int QkOsMemorySet(void* destination, u8 value, u32 length) {
  std::memset(destination, value, length);
  return EQkOk;
}

int QkOsMemoryCopy(void* destination, const void* source, u32 length) {
  // The two ranges must not overlap.
  std::memcpy(destination, source, length);
  return EQkOk;
}

int QkOsMemoryClear(void* destination, u32 length) { return QkMemorySet(destination, 0, length); }
