// Error record of the simulated sky.
#include "sim/sky/sky_error.h"

#include <cstdarg>
#include <cstdio>

#include "common/log.h"

// Formats a failure once into a local buffer, so it is logged even when error is null and the
// arguments may point into the old error->text; text beyond the buffer is cut off.
int SkyErrorSet(TSkyError* error, int code, const char* format, ...) {
  char text[sizeof(TSkyError::text)];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  qkxlog_with_arguments(QKLOG_ERROR, 0, "SkyErrorSet", "sKe,%d,%s", code, text);
  if (error != nullptr) {
    error->code = code;
    std::snprintf(error->text, sizeof(error->text), "%s", text);
  }
  return code;
}

void SkyErrorClear(TSkyError* error) {
  if (error == nullptr) return;
  error->code = 0;
  error->text[0] = '\0';
}
