// The status file "/data/qk/online/stasync": one 4-byte value in the processor's byte order
// that tells the next start how the last run ended (crash, orderly stop, power off/on).
// Written whole to a temporary name and renamed over the old file, mode 0644.
#pragma once
#include "common/types.h"

inline constexpr const char* kQkStatusFilePath = "/data/qk/online/stasync";
inline constexpr s32 kQkStatusCrash = 8192;
inline constexpr s32 kQkStatusPowerOffOk = 1001;
inline constexpr s32 kQkStatusPowerOffFailed = 1002;
inline constexpr s32 kQkStatusPowerOnOk = 1003;
inline constexpr s32 kQkStatusPowerOnFailed = 1004;
inline constexpr s32 kQkStatusStopped = 1005;

// The crash handler's writer ("open stasync fail" when the file cannot be written).
// 0, or the save's error.
int SetFlag(s32 value);
// Every other writer's ("open come fail"). 0, or the save's error.
int SetLibgpsFlag(s32 value);
// Reads the value. 0; -31 without a file; -35 for a file that is not 4 bytes; -1 for null.
int QkStatusFileRead(s32* value);
