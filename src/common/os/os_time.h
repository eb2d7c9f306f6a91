// Operating-system tier of time: the realtime clock seen through a process-wide offset (the
// engine never steps the host clock), the monotonic clock for markers, and sleeps. All of them
// read the process clock (os_clock.h): host clocks, or one virtual time.
#pragma once
#include <time.h>

#include "common/types.h"

// The realtime clock as the engine sees it: host realtime plus the process-wide offset.
int QkOsClockGetRealtime(timespec* out);
// Makes the engine's realtime clock read `value` from now on (moves the offset only).
int QkOsClockSetRealtime(const timespec* value);
// Offset of the engine's realtime clock from the host's, in nanoseconds.
s64 QkOsClockGetOffsetNs();
void QkOsClockSetOffsetNs(s64 offsetNs);

// Milliseconds of the monotonic clock modulo 2^32.
u32 QkOsTimeGetMarker();
// Whole seconds of the monotonic clock modulo 2^32.
u32 QkOsTimeGetMarkerSec();
// Suspends the calling thread; a sleep cut short by a signal gives the converted OS error.
int QkOsTimeSleep(u32 microseconds);
