// Recursive locks: the owning thread may take a lock again; each take needs one release.
// Created into a handle that the caller passes by address; destroy clears the handle.
#pragma once
#include "common/os/os_sync.h"

using TQkLock = TQkOsLock*;

// -1 for a null address; an OS error is converted and the handle set to null.
int QkLockCreate(TQkLock* lock, const char* name);
// -1 null address, -11 null lock; waits up to about 4 s for a holder to leave
// (-38 and nothing destroyed when it never does).
int QkLockDestroy(TQkLock* lock);
int QkLock(TQkLock lock);         // blocks without time-out; -1 for a null lock
int QkLockTry(TQkLock lock);      // never waits: EQkBusy while another thread holds it
int QkLockRelease(TQkLock lock);  // releases one hold; -1 for a null lock
