// The engine's diagnostic log: one call, qkxlog_with_arguments(level, module, function,
// format, ...), whose format starts with a short message code followed by comma-separated
// values ("aEo,%d"). Lines pass the level and module filters of the log control record
// and reach the compact-log sink while that reporter is on.
#pragma once
#include "common/types.h"

enum EQkLogLevel : u32 {
  QKLOG_NONE = 0,
  QKLOG_FATAL = 1,
  QKLOG_ERROR = 2,
  QKLOG_WARNING = 3,
  QKLOG_INFO = 4,
  QKLOG_DEBUG1 = 5,
  QKLOG_DEBUG2 = 6,
  QKLOG_DEBUG3 = 7,
  QKLOG_DEBUG4 = 8,
  QKLOG_DEBUG5 = 9,
};

void qkxlog_with_arguments(u32 level, u32 module, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
