// Pieces every text sink shares: the argument rules of Print and the allocation of a sink
// record with its head filled in.
#pragma once
#include <cstdio>
#include <cstring>
#include <new>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"

// Print's argument rules: -1 null sink, -11 null line, -3 empty line; else 0 and the length.
inline int QkLogSinkCheckLine(const TQkLogSink* sink, const char* line, u32* length) {
  if (sink == nullptr) return EQkInvalidArgument;
  if (line == nullptr) return EQkNullPointer;
  *length = static_cast<u32>(std::strlen(line));
  return *length == 0 ? EQkGeneralError : EQkOk;
}

// Allocates a zero-filled T (whose first member is the TQkLogSink head) and fills the head.
// The flags are left 0 for the caller.
template <typename T>
int QkLogSinkAllocate(T** made, const char* name, const char* tag, const char* owner,
                      TQkLogTextPrint print, TQkLogStop stop, TQkLogFlushFn flush) {
  void* block = nullptr;
  const int rc = QkMemoryAllocate(&block, static_cast<u32>(sizeof(T)), tag, owner);
  if (rc < 0) return rc;
  T* s = new (block) T{};
  s->head.print.text = print;
  s->head.stop = stop;
  s->head.flush = flush;
  std::snprintf(s->head.name, sizeof(s->head.name), "%s", name);
  *made = s;
  return EQkOk;
}
