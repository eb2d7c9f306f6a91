// System-log stand-in on stderr.
#include "common/os/os_android_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/os/os_error.h"
#include "common/result_codes.h"

int QkOsAndroidLog(int, const char* tag, const char* format, ...) {
  if (format == nullptr) return EQkInvalidArgument;
  char line[1100];
  int n = std::snprintf(line, 64, "%s: ", tag ? tag : kQkAndroidLogTag);
  if (n < 0) return EQkGeneralError;
  if (n > 63) n = 63;
  va_list args;
  va_start(args, format);
  const int t = std::vsnprintf(line + n, 1024, format, args);
  va_end(args);
  if (t < 0) return EQkGeneralError;
  n += (t > 1023) ? 1023 : t;
  line[n++] = '\n';
  ssize_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(STDERR_FILENO, line + done, static_cast<size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return QkErrorGetLast(nullptr);
    }
    done += w;
  }
  return n;
}
