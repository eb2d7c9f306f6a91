// Cyclic byte buffer: copies run outside the lock; the totals move under it, so the writer's
// free space and the reader's fill level are always taken from one consistent pair.
#include "common/cyclic_buffer.h"

#include <cstring>
#include <new>

#include "common/memory.h"
#include "common/result_codes.h"

namespace {

// Filled bytes from a consistent pair of totals; caller holds the lock.
u32 Filled(const TQkCyclicBuffer* b) {
  return b->writeTotal.load(std::memory_order_acquire) - b->readTotal.load(std::memory_order_acquire);
}

}  // namespace

int QkCyclicBufferCreate(TQkCyclicBuffer** handle, u32 size) {
  if (handle == nullptr) return EQkInvalidArgument;
  *handle = nullptr;
  if (size == 0) return EQkGeneralError;
  if (size > 0xFFFFFFFFu - sizeof(TQkCyclicBuffer)) return EQkInvalidArgument;
  void* block = nullptr;
  int rc = QkMemoryAllocate(&block, static_cast<u32>(sizeof(TQkCyclicBuffer)) + size,
                            "CyclicBuffer", "global");
  if (rc < 0) return rc;
  auto* b = new (block) TQkCyclicBuffer{};
  b->data = static_cast<u8*>(block) + sizeof(TQkCyclicBuffer);
  b->size = size;
  rc = QkLockCreate(&b->lock, "Cyclic");
  if (rc < 0) {
    b->~TQkCyclicBuffer();
    QkMemoryFree(&block);
    return rc;
  }
  *handle = b;
  return EQkOk;
}

int QkCyclicBufferDestroy(TQkCyclicBuffer** handle) {
  if (handle == nullptr) return EQkInvalidArgument;
  if (*handle == nullptr) return EQkNullPointer;
  TQkCyclicBuffer* b = *handle;
  QkLockDestroy(&b->lock);
  b->~TQkCyclicBuffer();
  void* block = b;
  *handle = nullptr;
  return QkMemoryFree(&block);
}

int QkCyclicBufferWrite(TQkCyclicBuffer* buffer, const void* bytes, u32 length) {
  if (buffer == nullptr) return EQkInvalidArgument;
  if (length == 0) return EQkOk;
  if (bytes == nullptr) return EQkNullPointer;
  QkLock(buffer->lock);
  const u32 free = buffer->size - Filled(buffer);
  const u32 start = buffer->writeTotal.load(std::memory_order_relaxed) % buffer->size;
  QkLockRelease(buffer->lock);
  if (free < length) return EQkDataOverrun;

  // Up to the end of the storage, then from its start.
  const auto* in = static_cast<const u8*>(bytes);
  const u32 first = length < buffer->size - start ? length : buffer->size - start;
  std::memcpy(buffer->data + start, in, first);
  QkLock(buffer->lock);
  buffer->writeTotal.fetch_add(first, std::memory_order_release);
  QkLockRelease(buffer->lock);
  if (first < length) {
    std::memcpy(buffer->data, in + first, length - first);
    QkLock(buffer->lock);
    buffer->writeTotal.fetch_add(length - first, std::memory_order_release);
    QkLockRelease(buffer->lock);
  }
  return EQkOk;
}

int QkCyclicBufferRead(TQkCyclicBuffer* buffer, void* target, u32 max, u32* count) {
  if (buffer == nullptr) return EQkInvalidArgument;
  if (target == nullptr || count == nullptr) return EQkNullPointer;
  *count = 0;
  QkLock(buffer->lock);
  const u32 filled = Filled(buffer);
  const u32 start = buffer->readTotal.load(std::memory_order_relaxed) % buffer->size;
  QkLockRelease(buffer->lock);
  if (filled == 0 || max == 0) return EQkOk;

  u32 n = max < filled ? max : filled;
  if (n > buffer->size - start) n = buffer->size - start;  // a wrapped content takes two reads
  std::memcpy(target, buffer->data + start, n);
  QkLock(buffer->lock);
  u32 read = buffer->readTotal.fetch_add(n, std::memory_order_release) + n;
  u32 written = buffer->writeTotal.load(std::memory_order_acquire);
  if (read > buffer->size && written > buffer->size) {
    // Keep the totals small: reduce both by the same multiple of the size.
    const u32 lower = read < written ? read : written;
    const u32 cut = ((lower - 1) / buffer->size) * buffer->size;
    buffer->readTotal.fetch_sub(cut, std::memory_order_release);
    buffer->writeTotal.fetch_sub(cut, std::memory_order_release);
  }
  QkLockRelease(buffer->lock);
  *count = n;
  return EQkOk;
}

u32 QkCyclicBufferFilled(TQkCyclicBuffer* buffer) {
  if (buffer == nullptr) return 0;
  QkLock(buffer->lock);
  const u32 filled = Filled(buffer);
  QkLockRelease(buffer->lock);
  return filled;
}
