// Counting events: Signal adds one, Wait consumes one with a time-out in microseconds
// (0xFFFFFFFF waits without limit, 0 only polls). Signals given while nobody waits are kept.
#pragma once
#include "common/os/os_sync.h"

using TQkEvent = TQkOsEvent*;

inline constexpr unsigned kQkWaitForever = 0xFFFFFFFFu;

int QkEventCreate(TQkEvent* event, const char* name);  // -1 null address
int QkEventDestroy(TQkEvent* event);                   // -1 null address, -11 null event
int QkEventWait(TQkEvent event, u32 timeoutUs);        // 0 consumed, -15 time-out, -1 null
int QkEventSignal(TQkEvent event);                     // -1 null
int QkEventReset(TQkEvent event);                      // keeps pending signals; -1 null
