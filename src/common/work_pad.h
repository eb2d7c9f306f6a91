// The work pad: a bump allocator over the scratch buffer a caller hands to signal processing
// and navigation. The pad is the caller's pair {byte cursor, bytes remaining}; blocks are
// 8-byte aligned by rounding the end address and are never freed one by one.
#pragma once
#include "common/types.h"

// Carves size bytes: *block = old cursor, cursor moves to the next multiple of 8 past the
// block. -1 for a null address; -108 (logged "amG") and nothing changed when it does not fit.
int QkWorkPadAllocate(void** block, u32 size, u8** cursor, u32* remaining);

template <typename T>
inline int QkWorkPadAllocate(T** block, u32 size, u8** cursor, u32* remaining) {
  return QkWorkPadAllocate(reinterpret_cast<void**>(block), size, cursor, remaining);
}
