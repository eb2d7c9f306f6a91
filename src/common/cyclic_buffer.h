// Cyclic byte buffer for one writer and one reader: writes are all or nothing, reads take
// what lies up to the end of the storage, and only the running totals change under the lock.
// Records: TQkCyclicBuffer.
#pragma once
#include <atomic>

#include "common/lock.h"
#include "common/types.h"

// One allocation (tags "CyclicBuffer"/"global"): the head, then the storage.
struct TQkCyclicBuffer {
  u8* data;
  std::atomic<u32> readTotal;
  std::atomic<u32> writeTotal;
  u32 size;
  TQkLock lock;  // "Cyclic"
};

// -1 null handle; -3 size 0; the allocation or lock error.
int QkCyclicBufferCreate(TQkCyclicBuffer** handle, u32 size);
// Frees the buffer and clears *handle. -1 null handle, -11 null buffer.
int QkCyclicBufferDestroy(TQkCyclicBuffer** handle);
// Copies all length bytes or none: -48 when the free space is smaller. -1 null buffer,
// -11 null bytes with a length.
int QkCyclicBufferWrite(TQkCyclicBuffer* buffer, const void* bytes, u32 length);
// Copies min(max, filled, bytes up to the end of the storage) into target; *count gets the
// number (0 when empty). -1 null buffer, -11 null target or count.
int QkCyclicBufferRead(TQkCyclicBuffer* buffer, void* target, u32 max, u32* count);
// Bytes waiting to be read (0 for a null buffer).
u32 QkCyclicBufferFilled(TQkCyclicBuffer* buffer);
