// Conversion of operating-system error numbers into engine result codes.
#include "common/os/os_error.h"

#include <cerrno>

#include "common/result_codes.h"

int ConvertError(u32 osError) {
  switch (osError) {
    case 0: return EQkOk;
    case 2: return EQkFileNotFound;    // ENOENT
    case 12: return EQkNoMemory;       // ENOMEM
    case 13: return EQkPermissionDenied;  // EACCES
    case 17: return EQkAlreadyExists;  // EEXIST
    case 22: return EQkInvalidArgument;   // EINVAL
    case 79:
    case 80: return EQkPermissionDenied;
    case 110: return EQkTimeout;       // ETIMEDOUT
    default: return EQkGeneralError;
  }
}

int QkErrorGetLast(s32* raw) {
  const int e = errno;
  if (raw) *raw = e;
  return ConvertError(static_cast<u32>(e));
}
