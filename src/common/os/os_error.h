// Conversion of operating-system error numbers into engine result codes.
#pragma once
#include "common/types.h"

// Result code of an OS error number (errno); never fails.
int ConvertError(u32 osError);
// The calling thread's last OS error, converted; stores the raw number in *raw when not null.
int QkErrorGetLast(s32* raw);
