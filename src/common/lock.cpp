// Recursive locks over the OS layer.
#include "common/lock.h"

#include "common/result_codes.h"

// Checks handles, then leaves the locking itself to the OS layer and returns its result unchanged.
// Create clears the handle first, and destroy reports a null address and a null lock with
// different codes.
int QkLockCreate(TQkLock* lock, const char* name) {
  if (lock == nullptr) return EQkInvalidArgument;
  *lock = nullptr;
  return QkOsLockCreate(lock, name);
}

int QkLockDestroy(TQkLock* lock) {
  if (lock == nullptr) return EQkInvalidArgument;
  if (*lock == nullptr) return EQkNullPointer;
  return QkOsLockDestroy(lock);
}

int QkLock(TQkLock lock) {
  if (lock == nullptr) return EQkInvalidArgument;
  return QkOsLock(lock);
}

int QkLockTry(TQkLock lock) {
  if (lock == nullptr) return EQkInvalidArgument;
  return QkOsLockTry(lock);
}

int QkLockRelease(TQkLock lock) {
  if (lock == nullptr) return EQkInvalidArgument;
  return QkOsLockRelease(lock);
}
