// Heap blocks with labels, zero filling and 8-byte rounding.
#include "common/memory.h"

#include "common/os/os_memory.h"
#include "common/result_codes.h"

// Passes allocation, freeing, filling and copying on to the QkOs layer, adding argument checks and
// result codes. Owners hand in the address of their pointer, and a free sets it to null, so a
// second free through the same pointer returns EQkNullPointer without reaching the heap. Create
// and destroy have no work to do; QkMemoryInit is what starts the OS layer.
int QkMemoryCreate() { return EQkOk; }

int QkMemoryInit() {
  int rc = QkMemoryCreate();
  if (rc < 0) return rc;
  return QkOsMemoryInit();
}

int QkMemoryDestroy() { return EQkOk; }

int QkMemoryAllocateEx(void** block, u32 size, const char*, const char*, const char*, s32) {
  if (block == nullptr || size == 0) return EQkInvalidArgument;
  // Rounding must not wrap to a tiny block near 2^32.
  const u64 rounded = (static_cast<u64>(size) + 7u) & ~static_cast<u64>(7u);
  // Size 13 becomes 16 and 16 stays 16. 0xFFFFFFF8 is the largest size accepted; 0xFFFFFFF9 would
  // round to 2^32.
  if (rounded > 0xFFFFFFFFull) return EQkInvalidArgument;
  const int rc = QkOsMemoryAllocate(block, static_cast<u32>(rounded));
  if (rc < 0) {
    *block = nullptr;
    return rc;
  }
  QkOsMemorySet(*block, 0, static_cast<u32>(rounded));
  return EQkOk;
}

int QkMemoryFreeEx(void** block, const char*, s32) {
  if (block == nullptr) return EQkInvalidArgument;
  if (*block == nullptr) return EQkNullPointer;
  // The pointer is cleared whatever the OS call returns, so a failed free cannot be repeated
  // through it.
  const int rc = QkOsMemoryFree(*block);
  *block = nullptr;
  return rc;
}

int QkMemoryAllocatePhysicalEx(void** block, u32 size, u32* physical) {
  if (block == nullptr || physical == nullptr) return EQkInvalidArgument;
  const int rc = QkOsMemoryAllocatePhysical(block, size, physical);
  if (rc < 0) {
    *block = nullptr;
    return rc;
  }
  QkOsMemorySet(*block, 0, size);
  return EQkOk;
}

int QkMemoryFreePhysicalEx(void** block, u32* physical, const char*, s32) {
  if (block == nullptr) return EQkInvalidArgument;
  if (*block == nullptr) return EQkNullPointer;
  const int rc = QkOsMemoryFreePhysical(*block);
  *block = nullptr;
  // physical may be null here, unlike at allocation.
  if (physical) *physical = 0;
  return rc;
}

int QkMemorySet(void* destination, u8 value, u32 length) {
  // Tested before the length, so a null destination is an error even for length 0.
  if (destination == nullptr) return EQkInvalidArgument;
  if (length == 0) return EQkOk;
  if (length == 1) {
    *static_cast<u8*>(destination) = value;
    return EQkOk;
  }
  return QkOsMemorySet(destination, value, length);
}

int QkMemoryClear(void* destination, u32 length) { return QkMemorySet(destination, 0, length); }

int QkMemoryCopy(void* destination, const void* source, u32 length) {
  if (destination == nullptr || source == nullptr) return EQkInvalidArgument;
  // Only an exact overlap is settled here; partly overlapping ranges reach QkOsMemoryCopy.
  if (destination == source || length == 0) return EQkOk;
  return QkOsMemoryCopy(destination, source, length);
}

int QkMemoryTrackerDump(const char*) { return EQkOk; }
