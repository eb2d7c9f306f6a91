// The text-line builder: formats one line of at most 255 characters with the fields the flag
// word asks for and hands it to every enabled text sink. No engine code produces text lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log_sinks.h"
#include "common/os/os_thread.h"
#include "common/time.h"

namespace {

// Applies the same kinds of filter as the compact log, then builds the line in a stack buffer of
// this size. The count of characters used is the write position that each field advances in turn,
// followed by the message and the line ending. Sinks are called while printsInFlight is raised, so
// QkLogStop can't release one in the middle of a line.
constexpr u32 kTextLine = 256;

// Appends to line at *used, never past the 255-character limit.
void Append(char* line, u32* used, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Append(char* line, u32* used, const char* format, ...) {
  if (*used >= kTextLine - 1) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line + *used, kTextLine - *used, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, not what it wrote, so the position is clamped. With
  // 250 used and a 20-character field, 5 characters fit and the position becomes 255, not 270.
  if (n > 0) *used = *used + static_cast<u32>(n) < kTextLine - 1 ? *used + static_cast<u32>(n) : kTextLine - 1;
}

}  // namespace

void qklog_with_arguments(u32 level, u32 module, const char* function, const char* format, ...) {
  TQkLogControl* c = QkLogControlPtr();
  if (c->textReporterOn.load() == 0 || format == nullptr) return;
  if (module >= kQkLogModuleCount || level >= kQkLogLevelMax) return;
  const u32 flags = c->flags.load();
  if ((flags & kQkLogFlagDropAll) != 0 || level > (c->level.load() & 0xFFu)) return;
  if ((c->moduleFilter.load() & (1u << module)) == 0) return;

  char line[kTextLine];
  u32 used = 0;
  line[0] = '\0';
  if ((flags & (kQkLogFlagDate | kQkLogFlagTime)) != 0) {
    TQkAgpsTime now{};
    TQkSystemTime t{};
    QkTimeSystemGet(&now);
    QkTimeGpsToSystem(&now, &t);
    // Month and day count from 0 in this record, hence the added 1.
    if ((flags & kQkLogFlagDate) != 0) Append(line, &used, "%04u-%02u-%02u ", t.year, t.month + 1u, t.day + 1u);
    if ((flags & kQkLogFlagTime) != 0) {
      Append(line, &used, "%02u:%02u:%02u.%03u ", t.hour, t.minute, t.second, t.microseconds / 1000u);
    }
  }
  // The counter advances only while this flag is set, so lines written without it leave no gap.
  if ((flags & kQkLogFlagLine) != 0) Append(line, &used, "[%10d]", static_cast<int>(c->lineCounter.fetch_add(1)));
  if ((flags & kQkLogFlagMarker) != 0) {
    u32 marker = 0;
    QkTimeGetMarker(&marker);
    // Shows the time since the stored marker: 1250 now with 1000 stored prints 250.
    Append(line, &used, "[%8d] ", static_cast<int>(marker - c->marker.load()));
  }
  if ((flags & kQkLogFlagSystem) != 0) {
    const char* name = QkLogModuleName(module);
    Append(line, &used, "%-8s", name != nullptr ? name : "");
  }
  if ((flags & kQkLogFlagLevel) != 0) Append(line, &used, "%.*s ", 4, kQkLogLevelNames[level]);
  if ((flags & kQkLogFlagFunction) != 0 && function != nullptr) Append(line, &used, "%s", function);
  const u32 self = static_cast<u32>(QkOsThreadKernelId());
  if ((flags & kQkLogFlagThread) != 0) Append(line, &used, "{%08lX}", static_cast<unsigned long>(self));
  if ((flags & kQkLogFlagThreadName) != 0) {
    const char* name = nullptr;
    QkLogThreadNameGet(self, &name);
    Append(line, &used, "{%s}", name != nullptr ? name : "");
  }
  Append(line, &used, ": ");
  va_list args;
  va_start(args, format);
  // Formatted here rather than through Append, which takes its arguments directly and can't accept
  // a va_list; the clamp is the same.
  if (used < kTextLine - 1) {
    const int n = std::vsnprintf(line + used, kTextLine - used, format, args);
    if (n > 0) used = used + static_cast<u32>(n) < kTextLine - 1 ? used + static_cast<u32>(n) : kTextLine - 1;
  }
  va_end(args);
  while (used > 0 && (line[used - 1] == '\r' || line[used - 1] == '\n' || line[used - 1] == ' ')) --used;
  // Keeps three bytes for the ending: a full line of 255 is cut to 253, then '\r', '\n' and the
  // terminator fill 253 to 255.
  if (used > kTextLine - 3) used = kTextLine - 3;
  line[used++] = '\r';
  line[used++] = '\n';
  line[used] = '\0';
  // Raised before the slots are read, so a sink taken out meanwhile isn't released until this line
  // is done.
  c->printsInFlight.fetch_add(1);
  for (auto& slot : c->textSinks) {
    TQkLogSink* sink = slot.load();
    if (sink != nullptr && sink->print.text != nullptr && (sink->flags.load() & kQkLogSinkEnabled) != 0) {
      sink->print.text(sink, line, flags);
    }
  }
  c->printsInFlight.fetch_sub(1);
}
