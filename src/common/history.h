// History ring: a locked ring of equal-size records keeping the newest N entries of a
// series (the navigation's measurement history). Push overwrites the oldest entry when the
// ring is full; readers address entries by age (0 newest, -1 the one before, ...) and get
// a pointer into the ring's own storage. Owns `TQkHistory`.
#pragma once
#include "common/lock.h"
#include "common/types.h"

// Header of the single heap block; the record storage (capacity x record size bytes)
// follows it directly. The entry of age a (a <= 0, count + a > 0) lies in slot
// (newest + a) modulo capacity.
struct TQkHistory {
  u32 count;       // entries held, 0..capacity
  u32 recordSize;  // requested size rounded up to a multiple of 8
  u32 capacity;    // number of slots
  s32 newest;      // slot of the newest entry; -1 when empty
  u8* records;     // the first slot
  TQkLock lock;    // "LockToHistory"
};
static_assert(sizeof(TQkHistory) % 8 == 0, "record storage must start 8-byte aligned");

// Creates an empty ring of `capacity` records of `recordSize` bytes into *history.
// -1 for a null address, a zero size or capacity, or a ring larger than 4 GiB; the
// allocation's or the lock's error otherwise (*history null then).
int QkHistoryCreate(TQkHistory** history, u32 recordSize, u32 capacity);
// Destroys the lock, frees the block and clears *history; returns the lock-destroy result.
// -1 for a null address or history.
int QkHistoryDestroy(TQkHistory** history);
// Copies `length` bytes of `record` into the slot after the newest one, overwriting the
// oldest entry when full; bytes of the slot past `length` keep their old content.
// -1 for a null argument; -8 (nothing changed) when length exceeds the record size.
int QkHistoryPush(TQkHistory* history, const void* record, u32 length);
// Removes the newest entry when there is one; returns the lock result, -1 for null.
int QkHistoryPop(TQkHistory* history);
// *count = entries held; returns the lock result, -1 for a null argument.
int QkHistoryCount(TQkHistory* history, u32* count);
// *entry = the record of that age inside the ring (valid until a later push overwrites
// its slot). *entry is cleared first. -1 for a null argument, age > 0 or -age >= capacity;
// -9 when fewer than 1 - age entries are held.
int QkHistoryGet(TQkHistory* history, s32 age, void** entry);
// Pops until the ring is empty; 0, -1 for null.
int QkHistoryClear(TQkHistory* history);
