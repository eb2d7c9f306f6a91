// The work-pad bump allocator.
#include "common/work_pad.h"

#include <cstdint>

#include "common/log.h"
#include "common/result_codes.h"

// Charges the caller's pair for the distance from the cursor to the block's rounded end: 5 bytes
// from address 0x1003 end at 0x1008 and use 5, while from 0x1008 they use 8. The first block
// starts wherever the cursor stands.
int QkWorkPadAllocate(void** block, u32 size, u8** cursor, u32* remaining) {
  if (block == nullptr || cursor == nullptr || remaining == nullptr) return EQkInvalidArgument;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(*cursor);
  const std::uintptr_t end = (start + size + 7u) & ~static_cast<std::uintptr_t>(7u);
  const std::uintptr_t used = end - start;
  if (used > *remaining) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkWorkPadAllocate", "amG,%d,%d",
                          static_cast<int>(*remaining), static_cast<int>(used));
    return EQkInSufficientWorkPadSize;
  }
  *block = *cursor;
  *cursor = *cursor + used;
  *remaining -= static_cast<u32>(used);
  return EQkOk;
}
