// Operating-system tier of locks and events: recursive pthread mutexes and counting
// semaphores waited on the monotonic clock; in the process clock's virtual mode both wait on
// virtual time (os_clock.h).
#pragma once
#include "common/types.h"

struct TQkOsLock;
struct TQkOsEvent;

int QkOsLockCreate(TQkOsLock** lock, const char* name);
int QkOsLockDestroy(TQkOsLock** lock);
int QkOsLock(TQkOsLock* lock);
int QkOsLockTry(TQkOsLock* lock);  // EQkBusy while another thread holds it
int QkOsLockRelease(TQkOsLock* lock);

int QkOsEventCreate(TQkOsEvent** event, const char* name);
int QkOsEventDestroy(TQkOsEvent** event);
int QkOsEventWait(TQkOsEvent* event, u32 timeoutUs);
int QkOsEventSignal(TQkOsEvent* event);
