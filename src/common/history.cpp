// History ring over one heap block: the header, then capacity fixed-size slots.
#include "common/history.h"

#include "common/memory.h"
#include "common/result_codes.h"

// Keeps the most recent fixed-size records in a ring that overwrites its oldest slot once full.
// Creation lays the header and the slots out in one block and makes the lock that the other calls
// take before touching the ring's state. A push advances the newest index and a pop steps it back,
// while lookups count backwards from it by an age of zero or less. Lookups hand out a pointer into
// the ring, not a copy, so a later push can overwrite what it points to.
int QkHistoryCreate(TQkHistory** history, u32 recordSize, u32 capacity) {
  if (history == nullptr || recordSize == 0 || capacity == 0) return EQkInvalidArgument;
  // Slot sizes round up to a multiple of 8: 20 becomes 24, and 24 stays 24.
  const u64 rounded = (static_cast<u64>(recordSize) + 7u) & ~static_cast<u64>(7u);
  const u64 total = sizeof(TQkHistory) + rounded * capacity;
  // The allocator takes a 32-bit size: a ring that does not fit must not wrap to a small block.
  if (total > 0xFFFFFFF8ull) return EQkInvalidArgument;

  TQkHistory* h = nullptr;
  int rc = QkMemoryAllocateEx(reinterpret_cast<void**>(&h), static_cast<u32>(total), "History",
                              "global", __FILE__, __LINE__);
  if (rc < 0) return rc;
  h->count = 0;
  h->recordSize = static_cast<u32>(rounded);
  h->capacity = capacity;
  h->newest = -1;
  h->records = reinterpret_cast<u8*>(h + 1);
  rc = QkLockCreate(&h->lock, "LockToHistory");
  if (rc < 0) {
    // Without its lock the ring is unusable; hand back nothing rather than a half object.
    QkMemoryFree(&h);
    return rc;
  }
  *history = h;
  return rc;
}

// The lock handle lives inside the block, so it is destroyed before the block is freed. The block
// goes even when that fails, and the lock's result is returned.
int QkHistoryDestroy(TQkHistory** history) {
  if (history == nullptr || *history == nullptr) return EQkInvalidArgument;
  const int rc = QkLockDestroy(&(*history)->lock);
  QkMemoryFree(history);
  return rc;
}

int QkHistoryPush(TQkHistory* history, const void* record, u32 length) {
  if (history == nullptr || record == nullptr) return EQkInvalidArgument;
  // The limit is the rounded slot size, so a ring created for 20 bytes accepts 24.
  if (length > history->recordSize) return EQkOutOfBounds;
  int rc = QkLock(history->lock);
  if (rc < 0) return rc;
  const s32 previous = history->newest;
  const u32 slot = (previous < 0 || static_cast<u32>(previous) + 1 >= history->capacity)
                       ? 0u
                       : static_cast<u32>(previous) + 1;
  history->newest = static_cast<s32>(slot);
  rc = QkMemoryCopy(history->records + static_cast<u64>(slot) * history->recordSize, record,
                    length);
  if (rc < 0) {
    // A failed copy puts the old index back, so the count and the newest entry still agree.
    history->newest = previous;
  } else if (history->count < history->capacity) {
    ++history->count;
  }
  const int unlock = QkLockRelease(history->lock);
  return rc < 0 ? rc : unlock;
}

int QkHistoryPop(TQkHistory* history) {
  if (history == nullptr) return EQkInvalidArgument;
  int rc = QkLock(history->lock);
  if (rc < 0) return rc;
  if (history->count > 0) {
    --history->count;
    if (history->count == 0) {
      // An emptied ring returns to its initial state, and the next push uses slot 0.
      history->newest = -1;
    } else {
      history->newest = history->newest == 0 ? static_cast<s32>(history->capacity - 1)
                                             : history->newest - 1;
    }
  }
  return QkLockRelease(history->lock);
}

int QkHistoryCount(TQkHistory* history, u32* count) {
  if (history == nullptr || count == nullptr) return EQkInvalidArgument;
  int rc = QkLock(history->lock);
  if (rc < 0) return rc;
  *count = history->count;
  return QkLockRelease(history->lock);
}

int QkHistoryGet(TQkHistory* history, s32 age, void** entry) {
  if (history == nullptr || entry == nullptr) return EQkInvalidArgument;
  *entry = nullptr;
  if (age > 0) return EQkInvalidArgument;
  int rc = QkLock(history->lock);
  if (rc < 0) return rc;
  const s64 back = -static_cast<s64>(age);  // 0..2^31, no overflow for the most negative age
  // With capacity 4 and two entries, age -4 is an invalid argument, while age -2 is merely not
  // found.
  if (back >= history->capacity) {
    rc = EQkInvalidArgument;
  } else if (history->count < back + 1) {
    rc = EQkNotFound;
  } else {
    const s64 cap = history->capacity;
    // Adding cap keeps the remainder from going negative: newest 1, back 3, cap 4 gives -2, then
    // slot 2.
    const u64 slot = static_cast<u64>(((history->newest - back) % cap + cap) % cap);
    *entry = history->records + slot * history->recordSize;
  }
  const int unlock = QkLockRelease(history->lock);
  return rc < 0 ? rc : unlock;
}

int QkHistoryClear(TQkHistory* history) {
  if (history == nullptr) return EQkInvalidArgument;
  // The whole loop holds the (recursive) lock so no push slips in between the test and a pop.
  int rc = QkLock(history->lock);
  if (rc < 0) return rc;
  while (history->count > 0) {
    // A failed pop may leave the count unchanged, so stopping here avoids an endless loop.
    if (QkHistoryPop(history) < 0) break;
  }
  QkLockRelease(history->lock);
  return EQkOk;
}
