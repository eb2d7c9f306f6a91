// System-log stand-in on stderr.
#include "common/os/os_android_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/os/os_error.h"
#include "common/result_codes.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Writes all n bytes of line to stderr; the bytes written or a negative code.
int WriteAll(const char* line, int n) {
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

}  // namespace

int QkOsAndroidLog(int, const char* tag, const char* format, ...) {
  if (format == nullptr) return EQkInvalidArgument;
  char text[1024];
  va_list args;
  va_start(args, format);
  const int t = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (t < 0) return EQkGeneralError;
  const int length = t > 1023 ? 1023 : t;
  char line[64 + sizeof text];
  int prefix = std::snprintf(line, 64, "%s: ", tag ? tag : kQkAndroidLogTag);
  if (prefix < 0) return EQkGeneralError;
  if (prefix > 63) prefix = 63;
  // Many texts carry their own line ends ("\r\n", "\n \n"): each line of the text becomes one
  // line of its own with the tag, without trailing blanks, and blank lines are left out.
  int total = 0;
  for (int begin = 0; begin < length;) {
    int end = begin;
    while (end < length && text[end] != '\n') ++end;
    int last = end;
    while (last > begin && Blank(text[last - 1])) --last;
    if (last > begin) {
      const int size = last - begin;
      std::memcpy(line + prefix, text + begin, static_cast<size_t>(size));
      line[prefix + size] = '\n';
      const int w = WriteAll(line, prefix + size + 1);
      if (w < 0) return w;
      total += w;
    }
    begin = end + 1;
  }
  return total;
}
