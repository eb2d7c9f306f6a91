// Stand-in for the handset's system log: lines "<tag>: <text>" on stderr (never stdout,
// which may carry NMEA). Used for the few start-up, shut-down, thread and driver lines.
#pragma once
#include "common/types.h"

enum EQkAndroidLogPriority : int {
  QK_ANDROID_LOG_VERBOSE = 2,
  QK_ANDROID_LOG_DEBUG = 3,
  QK_ANDROID_LOG_INFO = 4,
  QK_ANDROID_LOG_WARN = 5,
  QK_ANDROID_LOG_ERROR = 6,
  QK_ANDROID_LOG_FATAL = 7,
};

inline constexpr const char* kQkAndroidLogTag = "SorvaneEngine";

// Writes the formatted text (cut at 1023 characters) to stderr as lines "<tag>: <line>\n",
// one for each line of the text that is not blank, trailing blanks and carriage returns
// removed; each line goes out in a single write, so lines of different threads never
// interleave. Returns the bytes written (0 when the text holds no line), or a negative code
// (-1 for a null format).
int QkOsAndroidLog(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
