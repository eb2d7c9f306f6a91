// Files and folders: argument checks and the walks over the OS tier.
#include "common/file.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/memory.h"
#include "common/props/context.h"
#include "common/string.h"
#include "common/time.h"
#include "common/os/os_file.h"
#include "common/result_codes.h"

namespace {

// Wraps stdio streams and the OS file tier in argument checks and result codes, and builds
// whole-file saves on top. A save runs from QkFileSaveBegin through writes to its stream to
// QkFileSaveFinish: Begin claims the path in a shared slot table and opens a temporary file,
// Finish renames that file over the destination or deletes it, then gives the slot back.
// QkFileCopy, QkFileSaveBytes and QkFileHistorySave go this way, so a failed write leaves the
// earlier file in place. A folder search passes one handle from Create through Next to Destroy.
constexpr u32 kCopyBlock = 4096;
constexpr u32 kFprintfBuffer = 512;

// The device-id path: set by the SYSTEM property row, read by QkSystemIdGet.
struct TQkSystemIdPath {
  // Guards path. Setter and getter hold it just long enough to copy the text, not while a file is
  // opened or read.
  std::mutex lock;
  char path[kQkFilePathMax];
};
TQkSystemIdPath gSystemIdPath{};

// Save locks: one slot per path being saved. A save of a path already in a slot waits for
// it; so does a save when every slot is busy (saves are short, the table only bounds how many
// run at once).
constexpr u32 kSaveLockSlots = 16;
struct TQkSaveLocks {
  std::mutex lock;
  // Notified at each unlock; a waiter then scans the whole table again.
  std::condition_variable freed;
  struct {
    bool busy;
    // Owner and path have a meaning only while busy is set. An unlock clears the path but leaves
    // the old owner in place.
    std::thread::id owner;
    char path[kQkFilePathMax];
  } slots[kSaveLockSlots];
};
TQkSaveLocks gSaveLocks{};

// Write-failure seam for tests (QkFileSetWriteLimitHook); null in the engine.
std::atomic<TQkFileWriteLimitHook> gFileWriteLimitHook{nullptr};

// True when text holds 1..259 characters.
bool UsablePath(const char* text) {
  // strnlen looks at no more than kQkFilePathMax bytes, so a text without a terminator in that
  // range is refused without reading further.
  return text != nullptr && text[0] != '\0' && ::strnlen(text, kQkFilePathMax) < kQkFilePathMax;
}

// Pattern rules of the folder search: only these three forms are known.
bool Matches(const char* pattern, const char* name) {
  if (pattern[0] == '.') return false;
  // The tests are case-sensitive substring searches, so one pattern may hold several forms:
  // "*.qkx;*.zip" accepts names of both kinds.
  if (std::strstr(pattern, "*.qkx") != nullptr && std::strstr(name, ".qkx") != nullptr) return true;
  if (std::strstr(pattern, "fs*.xml") != nullptr && std::strstr(name, "fs") != nullptr) return true;
  if (std::strstr(pattern, "*.zip") != nullptr && std::strstr(name, ".zip") != nullptr) return true;
  return false;
}

bool IsDelimiter(int c, const char* delimiters) {
  // A zero byte in the stream separates tokens whatever the delimiter set is, so a token cannot
  // carry an embedded terminator.
  return c == '\0' || std::strchr(delimiters, c) != nullptr;
}

// Opens the id file for reading in text mode, logging the outcome.
int OpenIdFile(const char* path, FILE** file) {
  const int rc = QkFileOpen(path, file, kQkFileTypeText, kQkFileAccessRead);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSys, "QkSystemIdGet", "d1H,%s,%s", path,
                        rc < 0 ? "FAIL" : "SUCCESS");
  return rc;
}

}  // namespace

int QkFileModeText(u32 type, u32 access, char* mode) {
  if (mode == nullptr || type > 2 || access > 4) return EQkInvalidArgument;
  static constexpr char kAccess[] = {'r', 'w', 'a', 'r'};
  static constexpr char kType[] = {'b', 't', '\0'};
  u32 n = 0;
  // Type 0 with access 1 gives "wb". The longest result, such as "rb+", fills four bytes with its
  // terminator, the size QkFileOpen provides. Access 4 is accepted but gives an empty text, which
  // QkFileOpen turns into a null stream and EQkFileOpen.
  if (access < 4) {
    mode[n++] = kAccess[access];
    if (kType[type] != '\0') mode[n++] = kType[type];
    if (access == kQkFileAccessUpdate) mode[n++] = '+';
  }
  mode[n] = '\0';
  return EQkOk;
}

int QkFileOpen(const char* path, FILE** stream, u32 type, u32 access) {
  // A refused argument leaves *stream as it was, so callers set it to null beforehand. Past the
  // checks it is written on success and failure alike.
  if (!UsablePath(path) || stream == nullptr) return EQkInvalidArgument;
  char mode[4];
  if (QkFileModeText(type, access, mode) < 0) return EQkInvalidArgument;
  *stream = mode[0] != '\0' ? QkOsFileOpen(path, mode) : nullptr;
  return *stream != nullptr ? EQkOk : EQkFileOpen;
}

int QkFileClose(FILE** stream) {
  if (stream == nullptr) return EQkInvalidArgument;
  if (*stream == nullptr) return EQkOk;
  // fclose gives up the stream even when it reports an error, so the handle is cleared in both
  // cases and must not be closed again.
  const int rc = std::fclose(*stream) == 0 ? EQkOk : EQkGeneralError;
  *stream = nullptr;
  return rc;
}

int QkFileFlush(FILE* stream) {
  if (stream == nullptr) return EQkInvalidArgument;
  return std::fflush(stream) == 0 ? EQkOk : EQkGeneralError;
}

u32 QkFileRead(void* buffer, u32 itemSize, u32 count, FILE* stream) {
  if (buffer == nullptr || itemSize == 0 || count == 0 || stream == nullptr) return 0;
  // The result counts items, not bytes. A 0 may mean end of file, a read error or a refused
  // argument; the caller has to ask the stream which it was.
  return static_cast<u32>(std::fread(buffer, itemSize, count, stream));
}

int QkFileSetWriteLimitHook(TQkFileWriteLimitHook hook) {
  gFileWriteLimitHook.store(hook);
  return EQkOk;
}

u32 QkFileWrite(const void* buffer, u32 itemSize, u32 count, FILE* stream) {
  if (buffer == nullptr || itemSize == 0 || count == 0 || stream == nullptr) return 0;
  if (TQkFileWriteLimitHook hook = gFileWriteLimitHook.load(); hook != nullptr) {
    const u32 limit = hook(stream, itemSize, count);
    // The hook can only lower the count. With 4096 items asked and a limit of 100, 100 are written
    // and returned, which QkFileCopy and QkFileSaveBytes treat as a failed write.
    if (limit < count) count = limit;
    if (count == 0) return 0;
  }
  return static_cast<u32>(std::fwrite(buffer, itemSize, count, stream));
}

int QkFileSeek(FILE* stream, s32 offset, u32 origin) {
  if (stream == nullptr) return EQkInvalidArgument;
  // The origin numbers differ from the stdio constants: 1 is the end, 2 the current position, and
  // all other values mean the start.
  const int whence = origin == 1 ? SEEK_END : origin == 2 ? SEEK_CUR : SEEK_SET;
  return std::fseek(stream, offset, whence) == 0 ? EQkOk : EQkGeneralError;
}

int QkFileDelete(const char* path) {
  if (path == nullptr) return EQkInvalidArgument;
  if (!UsablePath(path)) return EQkGeneralError;
  return QkOsFileRemove(path);
}

int QkFileRename(const char* from, const char* to) {
  if (!UsablePath(from) || !UsablePath(to)) return EQkInvalidArgument;
  // Equal names succeed before the OS is asked, so this result does not show that the file exists.
  if (std::strcmp(from, to) == 0) return EQkOk;
  return QkOsFileRename(from, to);
}

int QkFileCopy(const char* source, const char* destination) {
  if (!UsablePath(source) || !UsablePath(destination)) return EQkInvalidArgument;
  if (std::strcmp(source, destination) == 0) return EQkInvalidArgument;
  FILE* in = nullptr;
  if (QkFileOpen(source, &in, kQkFileTypeBinary, kQkFileAccessRead) < 0) return EQkFileOpen;
  TQkFileSave out{};
  if (QkFileSaveBegin(&out, destination, kQkFileTypeBinary) < 0) {
    QkFileClose(&in);
    // A failed Begin leaves no stream, no slot and no temporary name, so Finish has nothing to
    // undo here.
    QkFileSaveFinish(&out, EQkFileOpen);
    return EQkFileOpen;
  }
  int rc = EQkOk;
  u8 block[kCopyBlock];
  for (;;) {
    const size_t got = std::fread(block, 1, kCopyBlock, in);
    if (got == 0) break;
    if (QkFileWrite(block, 1, static_cast<u32>(got), out.file) != got) {
      rc = EQkGeneralError2;
      break;
    }
  }
  // fread returns 0 at the end of the file and on an error. Without this test a read error would
  // pass for the end, and a shortened copy would replace the destination.
  if (std::ferror(in) != 0) rc = EQkGeneralError2;
  QkFileClose(&in);
  // The destination is replaced only by a whole copy.
  return QkFileSaveFinish(&out, rc) < 0 ? EQkGeneralError2 : EQkOk;
}

int QkFileIsExists(const char* path) {
  FILE* file = nullptr;
  if (QkFileOpen(path, &file, kQkFileTypeBinary, kQkFileAccessRead) < 0) return 0;
  QkFileClose(&file);
  return 1;
}

int QkFileSize(const char* path, u32* size) {
  if (path == nullptr || size == nullptr) return EQkInvalidArgument;
  if (!UsablePath(path)) return EQkGeneralError;
  u64 bytes = 0;
  const int rc = QkOsFileSize(path, &bytes);
  if (rc < 0) return rc;
  *size = static_cast<u32>(bytes);
  return EQkOk;
}

int QkFileMkDir(const char* path) {
  if (path == nullptr) return EQkInvalidArgument;
  if (path[0] == '\0') {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSys, "QkFileMkDir", "acb");
    return EQkInvalidArgument;
  }
  const size_t length = ::strnlen(path, kQkFilePathMax + 1);
  if (length > kQkFilePathMax - 1) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSys, "QkFileMkDir", "aca");
    return EQkInvalidArgument;
  }
  const size_t disk = std::strlen(QKFILE_DEFAULT_DISK);
  char level[kQkFilePathMax + 8];
  std::memcpy(level, QKFILE_DEFAULT_DISK, disk);
  int rc = EQkOk;
  // Only levels closed by a delimiter are made. With '/' as the delimiter, "/data/log/x" creates
  // "/data" and "/data/log" but not "x"; a caller that wants the last level too ends the path with
  // a delimiter. Starting at 1 skips a leading delimiter, which would name an empty level.
  for (size_t i = 1; i < length; ++i) {
    if (path[i] != QKFILE_DIR_DELIMITER) continue;
    std::memcpy(level + disk, path, i);
    level[disk + i] = '\0';
    rc = QkOsMkDir(level, 0777);
    // An existing level is no reason to stop, but its code stays in rc. When the deepest level was
    // already there the caller gets EQkAlreadyExists and has to accept it, as QkFileHistorySave
    // does.
    if (rc < 0 && rc != EQkAlreadyExists) return rc;
  }
  return rc;
}

int QkFileNameCopy(char* destination, const char* source) {
  if (destination == nullptr || source == nullptr) return EQkInvalidArgument;
  // Longer names are cut without an error. The destination needs room for up to kQkFilePathMax
  // bytes, terminator included.
  const size_t n = ::strnlen(source, kQkFilePathMax - 1);
  std::memcpy(destination, source, n);
  destination[n] = '\0';
  return EQkOk;
}

int QkFileBasePath(char* buffer, u32 size) {
  if (buffer == nullptr) return EQkInvalidArgument;
  char exe[4096];
  const int rc = QkOsExecutablePath(exe, sizeof(exe));
  if (rc < 0) return rc;
  char* slash = std::strrchr(exe, '/');
  if (slash == nullptr) return EQkGeneralError;
  // Cuts behind the last slash and keeps it: "/opt/app/run" becomes "/opt/app/", ready for a file
  // name to be appended.
  slash[1] = '\0';
  const size_t n = std::strlen(exe);
  if (n >= size) return EQkOutOfBounds;
  std::memcpy(buffer, exe, n + 1);
  return EQkOk;
}

int QkFileAppName(char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return EQkInvalidArgument;
  static constexpr char kName[] = "<unknown>";
  // The text is cut to fit: a size of 5 gives "<unk" and the terminator.
  const size_t n = sizeof(kName) - 1 < size - 1 ? sizeof(kName) - 1 : size - 1;
  std::memcpy(buffer, kName, n);
  buffer[n] = '\0';
  return EQkOk;
}

int QkFileReadToken(FILE* stream, char* token, u32 length, const char* delimiters) {
  if (stream == nullptr || token == nullptr || delimiters == nullptr || length == 0) {
    return EQkInvalidArgument;
  }
  int c = std::fgetc(stream);
  while (c != EOF && IsDelimiter(c, delimiters)) c = std::fgetc(stream);
  u32 stored = 0;
  bool cut = false;
  while (c != EOF && !IsDelimiter(c, delimiters)) {
    // One byte is held back for the terminator. With length 4 the token "abcdef" is stored as
    // "abc", read to its end and reported as EQkOutOfBounds, so the next call starts at the next
    // token. The delimiter that ends a token is consumed as well.
    if (stored + 1 < length) {
      token[stored++] = static_cast<char>(c);
    } else {
      cut = true;  // the rest of the token is read past, never stored
    }
    c = std::fgetc(stream);
  }
  // The buffer is not terminated on this return, so it must not be read after EQkNotFound.
  if (stored == 0) return EQkNotFound;
  token[stored] = '\0';
  return cut ? EQkOutOfBounds : EQkOk;
}

int QkFprintf(FILE* stream, const char* format, ...) {
  if (stream == nullptr || format == nullptr) return 0;
  char text[kFprintfBuffer];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n <= 0) return 0;
  // vsnprintf returns the length the whole text would have had. A result of 600 is brought down to
  // the 511 characters the buffer holds.
  const size_t length = static_cast<u32>(n) < kFprintfBuffer ? static_cast<size_t>(n)
                                                             : kFprintfBuffer - 1;
  return static_cast<int>(std::fwrite(text, 1, length, stream));
}

int QkFscanf(FILE*, const char*, ...) { return EQkOk; }

int QkFileFindCreate(TQkFileFind** find, const char* folder, const char* pattern, char* name,
                     u32 size) {
  if (find == nullptr || folder == nullptr || pattern == nullptr || name == nullptr) {
    return EQkInvalidArgument;
  }
  int rc = QkMemoryAllocate(find, sizeof(TQkFileFind), "filefind", "global");
  if (rc < 0) return rc;
  // From here on an error return leaves *find allocated, so the caller needs QkFileFindDestroy
  // after a failure too. The next index is not set here; the walk relies on the block arriving
  // zero-filled.
  TQkFileFind* f = *find;
  rc = QkOsFolderList(folder, &f->names, &f->count);
  if (rc < 0) return EQkGeneralError;
  if (::strnlen(pattern, kQkFilePathMax) >= kQkFilePathMax) return EQkNoMemory;
  std::memcpy(f->pattern, pattern, std::strlen(pattern) + 1);
  // An empty folder gives EQkGeneralError, while a folder without a matching name gives
  // EQkNoMoreFiles from the call below.
  if (f->count == 0) return EQkGeneralError;
  return QkFileFindNext(f, name, size);
}

int QkFileFindNext(TQkFileFind* find, char* name, u32 size) {
  if (find == nullptr || name == nullptr) return EQkInvalidArgument;
  while (find->next < find->count) {
    // The index moves on before the name is tested, so the next call resumes behind a match
    // instead of returning it again.
    const char* entry = find->names[find->next++];
    if (std::strlen(entry) < kQkFilePathMax && Matches(find->pattern, entry)) {
      QkStringFormat(name, static_cast<u16>(size), "%s", entry);
      return EQkOk;
    }
  }
  return EQkNoMoreFiles;
}

int QkFileFindDestroy(TQkFileFind** find) {
  if (find == nullptr || *find == nullptr) return EQkInvalidArgument;
  // The name list is reachable only through *find, so it has to go first.
  if ((*find)->names != nullptr) QkMemoryFree(&(*find)->names);
  return QkMemoryFree(find);
}

int QkFileSaveLock(const char* path) {
  if (!UsablePath(path)) return EQkInvalidArgument;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(gSaveLocks.lock);
  for (;;) {
    int samePath = -1;
    int freeSlot = -1;
    // The scan covers the whole table even after a free slot turns up, because the path may be
    // busy in a later one. Paths are compared as text, so two spellings of one file count as
    // different paths.
    for (u32 i = 0; i < kSaveLockSlots; ++i) {
      const auto& slot = gSaveLocks.slots[i];
      if (!slot.busy) {
        if (freeSlot < 0) freeSlot = static_cast<int>(i);
      } else if (std::strcmp(slot.path, path) == 0) {
        samePath = static_cast<int>(i);
      }
    }
    // Waiting would never end here, since the slot can be freed only by the thread that is asking.
    if (samePath >= 0 && gSaveLocks.slots[samePath].owner == self) {
      // The thread's own open save of path would share its temporary file.
      hold.unlock();
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSys, "QkFileSaveLock", "fsN,%s", path);
      return EQkInvalidArgument;
    }
    if (samePath < 0 && freeSlot >= 0) {
      auto& slot = gSaveLocks.slots[freeSlot];
      slot.busy = true;
      slot.owner = self;
      QkFileNameCopy(slot.path, path);
      // Slot numbers start at 1, which keeps 0 free to mean that a save holds no lock.
      return freeSlot + 1;
    }
    // The wait lets go of the mutex so that an unlock can get in. The loop then scans afresh,
    // because another waiter may have taken the slot first.
    gSaveLocks.freed.wait(hold);
  }
}

void QkFileSaveUnlock(u32 lockSlot) {
  // Ignoring 0 lets QkFileSaveFinish call this for a save that never got its slot.
  if (lockSlot == 0 || lockSlot > kSaveLockSlots) return;
  {
    std::lock_guard<std::mutex> hold(gSaveLocks.lock);
    auto& slot = gSaveLocks.slots[lockSlot - 1];
    slot.busy = false;
    slot.path[0] = '\0';
  }
  // Waiters may want different paths. Waking just one could pick a thread whose path is still busy
  // and leave the one that could go on asleep.
  gSaveLocks.freed.notify_all();
}

int QkFileSaveBegin(TQkFileSave* save, const char* path, u32 type) {
  if (save == nullptr) return EQkInvalidArgument;
  // The fields are reset before the checks, so QkFileSaveFinish can follow a Begin that failed at
  // any step.
  save->file = nullptr;
  save->lockSlot = 0;
  save->path[0] = '\0';
  save->temporary[0] = '\0';
  if (!UsablePath(path)) return EQkInvalidArgument;
  const int n = QkStringFormat(save->temporary, sizeof(save->temporary), "%s%s", path,
                               kQkFileSaveSuffix);
  if (n <= 0 || static_cast<u32>(n) >= sizeof(save->temporary) - 1) {
    save->temporary[0] = '\0';
    return EQkInvalidArgument;
  }
  // The lock comes before the open. Two saves of one path use the same temporary name, and opening
  // it for writing would empty the file the other save is still filling.
  const int slot = QkFileSaveLock(path);
  if (slot < 0) {
    // Another save of path is open on this thread: its temporary file is not ours to remove.
    save->temporary[0] = '\0';
    return slot;
  }
  QkFileNameCopy(save->path, path);
  const int rc = QkFileOpen(save->temporary, &save->file, type, kQkFileAccessWrite);
  if (rc < 0) {
    // Nothing was created; once unlocked the name may be another save's.
    save->temporary[0] = '\0';
    QkFileSaveUnlock(static_cast<u32>(slot));
    return rc;
  }
  save->lockSlot = static_cast<u32>(slot);
  return rc;
}

int QkFileSaveFinish(TQkFileSave* save, int result) {
  if (save == nullptr) return EQkInvalidArgument;
  const char* step = nullptr;
  if (save->file == nullptr) {
    // A caller that reports success without an open stream gets an error, since there is nothing
    // to put in place.
    if (result >= 0) {
      result = EQkGeneralError;
      step = "open";
    }
  } else {
    // The data is synced before the rename. In the other order a power loss could leave the final
    // name on a file whose contents never reached the disk.
    if (result >= 0 && QkOsFileSync(save->file) < 0) step = "sync";
    // fclose stands first in the condition, so the stream is closed whatever happened before; step
    // keeps the first failure for the log line.
    if (std::fclose(save->file) != 0 && result >= 0 && step == nullptr) step = "close";
    save->file = nullptr;
    if (result >= 0 && step == nullptr && QkFileRename(save->temporary, save->path) < 0) {
      step = "rename";
    }
    if (step != nullptr) result = EQkGeneralError;
  }
  if (result < 0) {
    // The temporary file is deleted while the slot is still held. After the unlock the same name
    // could already belong to another thread's save.
    if (save->temporary[0] != '\0') QkFileDelete(save->temporary);
    QkFileSaveUnlock(save->lockSlot);
    save->lockSlot = 0;
    if (step != nullptr) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSys, "QkFileSaveFinish", "fsE,%s,%s", step,
                            save->path);
    }
    return result;
  }
  QkFileSaveUnlock(save->lockSlot);
  save->lockSlot = 0;
  // The rename is durable only once the folder entry is on the disk; the new file is whole
  // either way, so a failed folder sync is logged and the save stands.
  if (QkOsFolderSync(save->path) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSys, "QkFileSaveFinish", "fsF,%s",
                          save->path);
  }
  return result;
}

int QkFileSaveBytes(const char* path, const void* bytes, u32 length, u32 type) {
  if (bytes == nullptr && length > 0) return EQkInvalidArgument;
  TQkFileSave save{};
  int rc = QkFileSaveBegin(&save, path, type);
  // Nothing was opened, and Finish passes the code from Begin through unchanged.
  if (rc < 0) return QkFileSaveFinish(&save, rc);
  if (length > 0 && QkFileWrite(bytes, 1, length, save.file) != length) rc = EQkGeneralError;
  return QkFileSaveFinish(&save, rc);
}

int QkSystemIdSetPath(const char* path) {
  if (path == nullptr) return EQkInvalidArgument;
  {
    std::lock_guard<std::mutex> hold(gSystemIdPath.lock);
    std::snprintf(gSystemIdPath.path, sizeof(gSystemIdPath.path), "%s", path);
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSys, "QkSystemIdSetPath", "alr,%s", path);
  return EQkOk;
}

int QkSystemIdGet(char* buffer, u32 length) {
  if (buffer == nullptr) return EQkInvalidArgument;
  // Clearing the whole buffer and reading at most length - 1 bytes keeps the text terminated,
  // whatever the file holds.
  std::memset(buffer, 0, length);
  char path[kQkFilePathMax];
  {
    std::lock_guard<std::mutex> hold(gSystemIdPath.lock);
    std::memcpy(path, gSystemIdPath.path, sizeof(path));
  }
  FILE* file = nullptr;
  // Until a path has been set it is empty, QkFileOpen refuses it, and the fallback file is tried.
  if (OpenIdFile(path, &file) < 0) {
    const int rc = OpenIdFile(kQkSystemIdFallback, &file);
    if (rc < 0) return rc;
  }
  if (length > 1) {
    // An empty file is no error: the result is EQkOk with an empty text.
    const size_t got = std::fread(buffer, 1, length - 1, file);
    if (got > 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSys, "QkSystemIdGet", "als,%s", buffer);
    }
  }
  QkFileClose(&file);
  return EQkOk;
}

int QkFileNameAddExt(char* name, const char* extension) {
  if (name == nullptr || extension == nullptr) return EQkInvalidArgument;
  const size_t n = ::strnlen(name, kQkFilePathMax + 1);
  const size_t e = std::strlen(extension);
  // The sum must leave room for the terminator: 255 characters plus ".qkx" make 259 and fit, 256
  // make 260 and are refused. No dot is added, so the extension brings its own.
  if (n > kQkFilePathMax || n + e >= kQkFilePathMax) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSys, "QkFileNameAddExt", "ahP");
    return EQkInvalidArgument;
  }
  std::memcpy(name + n, extension, e + 1);
  return EQkOk;
}

int QkFileRemovePathEndDelimiter(char* path) {
  if (path == nullptr) return EQkInvalidArgument;
  const size_t n = std::strlen(path);
  // Removes a single delimiter: with '/', "/a//" becomes "/a/" and "/" becomes empty.
  if (n > 0 && path[n - 1] == QKFILE_DIR_DELIMITER) path[n - 1] = '\0';
  return EQkOk;
}

int QkFileSkip(FILE* stream) {
  if (stream == nullptr) return EQkInvalidArgument;
  int c = std::fgetc(stream);
  while (c == '+') c = std::fgetc(stream);
  // The first character that is not a '+' goes back, so the next read on the stream still sees it.
  if (c != EOF) std::ungetc(c, stream);
  return EQkOk;
}

int QkFileScanInt(FILE* stream, s32* value) {
  if (stream == nullptr || value == nullptr) return EQkInvalidArgument;
  char token[64] = {};
  int rc = QkFileReadToken(stream, token, sizeof(token), " \t\r\n,");
  if (rc < 0) return rc;
  const char* p = token;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p == '\0') return EQkInvalidCharacter;
  s64 v = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return EQkInvalidCharacter;
    v = v * 10 + (*p - '0');
    // Testing at each digit keeps v far below the s64 limit. 2147483648 may pass here because with
    // a minus sign it is the smallest s32; without one the check after the loop refuses it.
    if (v > 0x80000000LL) return EQkOutOfBounds;
  }
  if (negative) v = -v;
  if (v > 0x7FFFFFFFLL) return EQkOutOfBounds;
  *value = static_cast<s32>(v);
  return EQkOk;
}

int QkFileGetFreeSpace(const char* path, u32* bytes) {
  if (!UsablePath(path) || bytes == nullptr) return EQkInvalidArgument;
  u64 free = 0;
  const int rc = QkOsFileFreeSpace(path, &free);
  if (rc < 0) return rc;
  *bytes = static_cast<u32>(free);
  return EQkOk;
}

int QkFolderRename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || from[0] == '\0' || to[0] == '\0') {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSys, "QkFolderRename", "ahN");
    return EQkInvalidArgument;
  }
  if (!UsablePath(from) || !UsablePath(to)) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSys, "QkFolderRename", "ahM");
    return EQkInvalidArgument;
  }
  return QkFileRename(from, to);
}

int QkFileNameSplit(const char* path, char* folder, u32 folderSize, char* base, u32 baseSize,
                    char* extension, u32 extensionSize) {
  if (path == nullptr) return EQkInvalidArgument;
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  // Both separators count and the later one wins, so "a/b\c.txt" has the folder "a/b\".
  if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
  const char* nameStart = slash != nullptr ? slash + 1 : path;
  // The dot is searched only behind the last separator, so "/v1.2/readme" has no extension. In
  // "/a/b.tar.gz" the last dot decides: folder "/a/", base "b.tar", extension "gz".
  const char* dot = std::strrchr(nameStart, '.');
  const char* nameEnd = dot != nullptr ? dot : nameStart + std::strlen(nameStart);
  auto put = [](char* out, u32 size, const char* from, const char* to) {
    // A caller passes null for a part it does not want; parts too long for their buffer are cut
    // and terminated.
    if (out == nullptr || size == 0) return;
    size_t n = static_cast<size_t>(to - from);
    if (n > size - 1) n = size - 1;
    std::memcpy(out, from, n);
    out[n] = '\0';
  };
  put(folder, folderSize, path, nameStart);
  put(base, baseSize, nameStart, nameEnd);
  put(extension, extensionSize, dot != nullptr ? dot + 1 : nameEnd, nameStart + std::strlen(nameStart));
  return EQkOk;
}

int QkFileScanDouble(FILE* stream, double* value) {
  if (stream == nullptr || value == nullptr) return EQkInvalidArgument;
  char token[64] = {};
  const int rc = QkFileReadToken(stream, token, sizeof(token), " \t\r\n,");
  if (rc < 0) return rc;
  return QkStringToDouble(token, value);
}

int QkFileHistorySave(const char* name, const void* data, u32 length) {
  if (name == nullptr || data == nullptr) return EQkInvalidArgument;
  if (length == 0) return EQkGeneralError;
  void* registered = nullptr;
  int rc = QkContextGet("PATH", &registered);
  if (rc < 0) return rc;
  // The year follows this text directly, so the registered folder has to end with a delimiter.
  const char* folder = static_cast<const char*>(registered);
  TQkAgpsTime now{};
  TQkSystemTime utc{};
  rc = QkTimeSystemGet(&now);
  if (rc >= 0) rc = QkTimeGpsToSystem(&now, &utc);
  if (rc < 0) return rc;
  const char d = QKFILE_DIR_DELIMITER;
  char path[kQkFilePathMax];
  // The year, month and day levels are folders; the file name carries the time of day.
  int n = QkStringFormat(path, sizeof(path), "%s%04d%c%02d%c%02d%c", folder, utc.year, d,
                         utc.month + 1, d, utc.day + 1, d);
  if (n <= 0 || static_cast<u32>(n) >= sizeof(path)) return EQkInvalidArgument;
  rc = QkFileMkDir(path);
  // The path ends with a delimiter here, so the day folder is made as well; from the second save
  // of a day on it already exists.
  if (rc < 0 && rc != EQkAlreadyExists) return rc;
  // Appended at offset n, with n added so that the result is the full length. At 09:05:07 the name
  // "log.bin" becomes "090507_log.bin"; a second save under that name in the same second replaces
  // the first.
  n = QkStringFormat(path + n, sizeof(path) - static_cast<u32>(n), "%02d%02d%02d_%s", utc.hour,
                     utc.minute, utc.second, name) + n;
  if (static_cast<u32>(n) >= sizeof(path)) return EQkInvalidArgument;
  rc = QkFileSaveBytes(path, data, length, kQkFileTypeBinary);
  // Open and argument errors keep their codes; other failures of the save are reported as
  // EQkGeneralError.
  return rc == EQkFileOpen || rc == EQkInvalidArgument ? rc : rc < 0 ? EQkGeneralError : rc;
}
