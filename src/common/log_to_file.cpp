// FILE and TRACE text sinks: lines kept back to back in a 500,001-byte buffer. FILE writes it
// out to "<PATH>Logs/log%05d.txt" files of 500,000 bytes; TRACE keeps the first lines of the
// run in memory for inspection.
#include <cstdio>
#include <cstring>
#include <new>

#include "common/file.h"
#include "common/log_sink_head.h"
#include "common/log_sinks.h"
#include "common/memory.h"
#include "common/props/context.h"
#include "common/result_codes.h"

namespace {

// Implements two sinks that share a pattern: a lock, a buffer allocated by the first line and a
// count of used bytes, with CreateBuffered and BufferedStop doing the common setup and teardown.
// FilePrint appends under the lock and calls the sink's flush when the buffer would pass the flush
// threshold; FileFlush writes the bytes out and empties the buffer. TracePrint appends in the same
// way but stops collecting instead of flushing. FilePrint still holds the lock when FileFlush
// takes it again, so the lock must be re-entrant for its owner.
int AllocateBuffer(char** buffer, const char* tag) {
  if (*buffer != nullptr) return EQkOk;
  return QkMemoryAllocate(buffer, kQkLogTextBufferSize, tag, "buffer");
}

int FilePrint(TQkLogSink* sink, const char* line, u32 flags) {
  u32 length = 0;
  const int bad = QkLogSinkCheckLine(sink, line, &length);
  if (bad < 0) return bad;
  auto* s = reinterpret_cast<TQkLogToFile*>(sink);
  QkLock(s->lock);
  int rc = AllocateBuffer(&s->buffer, "LogToFile");
  if (rc < 0) {
    QkLockRelease(s->lock);
    return rc;
  }
  // A line whose flags suspend flushing may use the space between threshold and limit; it is
  // refused once it would pass the limit.
  if (s->used + length > kQkLogFlushThreshold && (flags & kQkLogFlagFlushSuspended) == 0) {
    s->flushPending = 1;
  } else if (s->used + length > kQkLogBufferLimit) {
    QkLockRelease(s->lock);
    return EQkGeneralError;
  }
  // The result is not looked at, since the room test below decides. A flush that fails before
  // writing leaves used and flushPending as they were, so a line that no longer fits gets
  // EQkDataOverrun and a later one tries the flush again.
  if (s->flushPending != 0) sink->flush(sink);
  if (s->used + length > kQkLogBufferLimit) {
    rc = EQkDataOverrun;
  } else {
    std::memcpy(s->buffer + s->used, line, length);
    s->used += length;
  }
  QkLockRelease(s->lock);
  return rc;
}

int FileFlush(TQkLogSink* sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  auto* s = reinterpret_cast<TQkLogToFile*>(sink);
  QkLock(s->lock);
  if (s->buffer == nullptr || s->used == 0) {
    QkLockRelease(s->lock);
    return EQkOk;
  }
  void* root = nullptr;
  if (QkContextGet("PATH", &root) < 0 || root == nullptr) {
    QkLockRelease(s->lock);
    return EQkBadConfiguration;
  }
  char folder[kQkFilePathMax];
  // No separator is put between PATH and "Logs", so PATH must end in one: "/data/" gives
  // "/data/Logs/" where the delimiter is a slash.
  if (std::snprintf(folder, sizeof(folder), "%sLogs%c", static_cast<const char*>(root),
                    QKFILE_DIR_DELIMITER) >= static_cast<int>(sizeof(folder))) {
    QkLockRelease(s->lock);
    return EQkInvalidArgument;
  }
  int rc = QkFileMkDir(folder);
  if (rc < 0 && rc != EQkAlreadyExists) {
    QkLockRelease(s->lock);
    return rc;
  }
  // Checked before the write, and one flush is not split over two files, so a file can end above
  // bytesPerFile. fileBytes counts what this sink wrote, not what an appended file already held.
  if (s->fileBytes >= s->bytesPerFile) {
    ++s->fileIndex;
    s->fileBytes = 0;
  }
  FILE* file = nullptr;
  rc = EQkFileOpen;
  // A name that cannot be opened is skipped for good: if log00001.txt fails, log00002.txt is tried
  // with a fresh byte count. Past lastFileIndex the loop ends with file null, and the buffer is
  // kept.
  while (s->fileIndex <= s->lastFileIndex) {
    char name[kQkFilePathMax + 16];
    const int n = std::snprintf(name, sizeof(name), "%s%s%05u.txt", folder, "log", s->fileIndex);
    if (n < 0 || n >= static_cast<int>(kQkFilePathMax)) break;
    rc = QkFileOpen(name, &file, kQkFileTypeBinary, kQkFileAccessAppend);
    if (rc >= 0) break;
    ++s->fileIndex;
    s->fileBytes = 0;
  }
  if (file == nullptr) {
    QkLockRelease(s->lock);
    return rc;
  }
  bool whole = true;
  for (u32 done = 0; done < s->used;) {
    // With a piece size P and 2P + 10 bytes used, the writes are P, P and 10.
    const u32 piece = s->used - done < kQkLogFileWritePiece ? s->used - done : kQkLogFileWritePiece;
    const u32 written = QkFileWrite(s->buffer + done, 1, piece, file);
    s->fileBytes += written;
    if (written != piece) {
      whole = false;
      break;
    }
    done += piece;
  }
  rc = QkFileClose(&file);
  // A cut write (a full disk) is no success: the close alone would report one.
  if (!whole && rc >= 0) rc = EQkGeneralError;
  // Emptied even after a cut write: keeping the text would write the earlier pieces a second time
  // at the next flush.
  s->used = 0;
  s->flushPending = 0;
  QkLockRelease(s->lock);
  return rc;
}

// buffer and lock point into the sink, so both are released before the sink's own memory.
int BufferedStop(TQkLogSink* sink, char** buffer, TQkLock* lock) {
  if (*buffer != nullptr) QkMemoryFree(buffer);
  QkLockDestroy(lock);
  sink->~TQkLogSink();
  return QkMemoryFree(&sink);
}

int FileStop(TQkLogSink* sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  auto* s = reinterpret_cast<TQkLogToFile*>(sink);
  return BufferedStop(sink, &s->buffer, &s->lock);
}

int TracePrint(TQkLogSink* sink, const char* line, u32 flags) {
  u32 length = 0;
  const int bad = QkLogSinkCheckLine(sink, line, &length);
  if (bad < 0) return bad;
  auto* s = reinterpret_cast<TQkLogToTrace*>(sink);
  QkLock(s->lock);
  int rc = AllocateBuffer(&s->buffer, "LogToFile");
  if (rc >= 0 && s->full == 0) {
    if (s->used + length > kQkLogFlushThreshold && (flags & kQkLogFlagFlushSuspended) == 0) {
      // The line that sets full is dropped too, and so are later ones, even short ones that would
      // fit; they all return the success code of AllocateBuffer.
      s->full = 1;  // keeps the first lines of the run
    } else if (s->used + length > kQkLogBufferLimit) {
      rc = EQkGeneralError;
    } else {
      std::memcpy(s->buffer + s->used, line, length);
      s->used += length;
    }
  }
  QkLockRelease(s->lock);
  return rc;
}

int TraceFlush(TQkLogSink*) { return EQkOk; }

int TraceStop(TQkLogSink* sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  auto* s = reinterpret_cast<TQkLogToTrace*>(sink);
  return BufferedStop(sink, &s->buffer, &s->lock);
}

// T must begin with head, because the callbacks cast the TQkLogSink pointer back to T. *made and
// *sink are set only once the lock exists, so a failure leaves the caller with a null sink.
template <typename T>
int CreateBuffered(TQkLogSink** sink, const char* name, const char* lockName,
                   TQkLogTextPrint print, TQkLogStop stop, TQkLogFlushFn flush, T** made) {
  if (sink == nullptr) return EQkInvalidArgument;
  *sink = nullptr;
  T* s = nullptr;
  int rc = QkLogSinkAllocate(&s, name, "LogToFile", "global", print, stop, flush);
  if (rc < 0) return rc;
  rc = QkLockCreate(&s->lock, lockName);
  if (rc < 0) {
    // BufferedStop cannot be used here: it would destroy a lock that was not created.
    s->~T();
    QkMemoryFree(&s);
    return rc;
  }
  *made = s;
  *sink = &s->head;
  return EQkOk;
}

}  // namespace

int QkLogToFileCreate(TQkLogSink** sink) {
  TQkLogToFile* s = nullptr;
  const int rc = CreateBuffered(sink, "FILE", "LogToFile", FilePrint, FileStop, FileFlush, &s);
  if (rc < 0) return rc;
  // The first file is log00001.txt. The buffer pointer, used, fileBytes and flushPending are not
  // set here, so the allocation must deliver them as zero.
  s->fileIndex = 1;
  s->bytesPerFile = kQkLogBytesPerFile;
  s->lastFileIndex = kQkLogLastFileIndex;
  s->head.flags.store(0);
  return EQkOk;
}

int QkLogToFileTraceCreate(TQkLogSink** sink) {
  TQkLogToTrace* s = nullptr;
  const int rc =
      CreateBuffered(sink, "FILE-TRACE", "LogToTrace", TracePrint, TraceStop, TraceFlush, &s);
  if (rc < 0) return rc;
  s->head.flags.store(QK_LOG_TOFILE_TRACE_REPORTER_STARTUP);
  return EQkOk;
}
