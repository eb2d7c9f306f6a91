// Snap start, wait and cancel: sizes and register programming of raw-sample and on-chip
// correlation captures, the timer that starts the capture at a chosen counter value, the
// block wait with the normalisation read-back, and the cancel with its kept bytes.
#pragma once
#include "common/types.h"

struct TQkHardware;
struct TQkSnapRequest;

inline constexpr u32 kQkTimerMarginTicks = 61440;  // 3.75 ms at 16.368 MHz

// Sizes of a request: snap bytes and block bytes (unaligned), and the alignment unit.
// -2 unknown mode; -1 (logged) bad format, rate or correlation parameters.
int QkHardwareSnapSizes(const TQkSnapRequest* request, u32* snapBytes, u32* blockBytes,
                        u32* alignment);
// Programs and arms one capture of request: the sizes are checked first (their error, nothing
// changed), then the capture mode is recorded, the sample size or correlation channels, the
// snap buffer, the interrupts, the start timer (start ticks less the automatic snap delay when
// subtractAutoDelay) and the bus transfer to addressA/addressB. 0; -1 null argument; the first
// failing step's code (the capture mode stays recorded, so a cancel can stop what started).
int QkHardwareSnapStart(TQkHardware* hw, TQkSnapRequest* request, u32 addressA, u32 addressB,
                        u8 subtractAutoDelay);
// Arms the chip's timer at the start ticks; -15 when they are not 61440 ticks ahead.
int TimerTriggerSet(TQkHardware* hw, u32 startLow, u32 startHigh);
// Waits up to timeoutMs for block blockIndex; *block points into the mapped snap buffer (null
// without a mapping). A correlation capture with normalisation reads the exponents into the
// request's channels (the block's first 8 bytes kept). 0; -1 null argument; the wait's error.
int QkHardwareSnapWait(TQkHardware* hw, TQkSnapRequest* request, u32 timeoutMs, u8** block,
                       u32 blockIndex, u8* flag);
// Cancels the running capture keeping its first keepMs of data; *waitMs (may be null) gets the
// wait the capture mode needs before the buffer is read. -1 null hardware; the bus error.
int QkHardwareSnapCancel(TQkHardware* hw, u32 keepMs, u32* waitMs);
// Most satellites one correlation capture can hold at the TCXO rate (at most 16). -1 null
// argument or a raw capture; -2 another mode.
int QkHardwareSnapMaxSats(TQkHardware* hw, const TQkSnapRequest* request, u16* out);
int QkHardwareAgcTime(TQkHardware* hw, s32* ms, u32 mode, u32 flag);
int QkHardwareCleanBeforeSnap(TQkHardware* hw, u32 driftBits);
int QkHardwareAllocateBuffer(TQkHardware* hw, u32 length, u8** buffer);
int QkHardwareFreeBuffer(TQkHardware* hw, u32 length, u8** buffer);
int QkHardwareSnapEnable(TQkHardware* hw);
int QkHardwareSetPowerSaveBetweenSnaps(TQkHardware* hw, u32 flag);
