// Operating-system tier of files and folders.
#include "common/os/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/os/os_error.h"
#include "common/os/os_path.h"
#include "common/result_codes.h"

namespace {
// Resolves into a host path buffer; false when the path does not fit.
bool Resolve(const char* path, char (&out)[kQkOsPathMax]) {
  return QkOsPathResolve(path, out, kQkOsPathMax) == EQkOk;
}

// Compares up to the terminator only, so each 256-byte slot must hold a terminated name; bytes
// after it do not count.
int CompareNames(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
}  // namespace

FILE* QkOsFileOpen(const char* path, const char* mode) {
  char host[kQkOsPathMax];
  if (!Resolve(path, host)) return nullptr;
  return std::fopen(host, mode);
}

int QkOsFileRemove(const char* path) {
  char host[kQkOsPathMax];
  if (!Resolve(path, host)) return EQkInvalidArgument;
  return ::unlink(host) == 0 ? EQkOk : QkErrorGetLast(nullptr);
}

int QkOsFileChmod(const char* path, u32 mode) {
  char host[kQkOsPathMax];
  if (!Resolve(path, host)) return EQkInvalidArgument;
  return ::chmod(host, static_cast<mode_t>(mode)) == 0 ? EQkOk : QkErrorGetLast(nullptr);
}

// An existing target file is replaced in one step. Both paths must lie on one file system, or
// rename fails.
int QkOsFileRename(const char* from, const char* to) {
  char hostFrom[kQkOsPathMax];
  char hostTo[kQkOsPathMax];
  if (!Resolve(from, hostFrom) || !Resolve(to, hostTo)) return EQkInvalidArgument;
  return std::rename(hostFrom, hostTo) == 0 ? EQkOk : QkErrorGetLast(nullptr);
}

int QkOsFileSync(FILE* stream) {
  if (stream == nullptr) return EQkInvalidArgument;
  // fsync covers only what the kernel holds, so the stream's own buffer has to go out first.
  if (std::fflush(stream) != 0) return QkErrorGetLast(nullptr);
  return ::fsync(::fileno(stream)) == 0 ? EQkOk : QkErrorGetLast(nullptr);
}

int QkOsFolderSync(const char* path) {
  char host[kQkOsPathMax];
  if (path == nullptr || !Resolve(path, host)) return EQkInvalidArgument;
  char* slash = std::strrchr(host, '/');
  // /a/b.txt gives /a. For /b.txt the slash itself is kept, since cutting there would leave an
  // empty path; b.txt alone gives the current folder.
  if (slash == host) {
    slash[1] = '\0';
  } else if (slash != nullptr) {
    *slash = '\0';
  } else {
    host[0] = '.';
    host[1] = '\0';
  }
  const int fd = ::open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return QkErrorGetLast(nullptr);
  // The result is taken before close, which could change errno.
  const int rc = ::fsync(fd) == 0 ? EQkOk : QkErrorGetLast(nullptr);
  ::close(fd);
  return rc;
}

int QkOsFileSize(const char* path, u64* size) {
  char host[kQkOsPathMax];
  if (!Resolve(path, host)) return EQkInvalidArgument;
  struct stat info {};
  if (::stat(host, &info) != 0) return QkErrorGetLast(nullptr);
  *size = static_cast<u64>(info.st_size);
  return EQkOk;
}

// Makes only the last folder of the path. The process umask can clear bits of permissions, and an
// existing entry gives EQkAlreadyExists.
int QkOsMkDir(const char* path, u32 permissions) {
  char host[kQkOsPathMax];
  if (!Resolve(path, host)) return EQkInvalidArgument;
  return ::mkdir(host, static_cast<mode_t>(permissions)) == 0 ? EQkOk : QkErrorGetLast(nullptr);
}

// Collects the names in the order readdir gives them into a growing block, then sorts them. An
// empty folder gives EQkOk with *names null and *count 0, so there is nothing to free.
int QkOsFolderList(const char* folder, char (**names)[256], u32* count) {
  *names = nullptr;
  *count = 0;
  char host[kQkOsPathMax];
  if (!Resolve(folder, host)) return EQkGeneralError;
  DIR* dir = ::opendir(host);
  if (dir == nullptr) return EQkGeneralError;
  u32 capacity = 0;
  int rc = EQkOk;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (*count == capacity) {
      // Capacity goes 16, 32, 64: the 17th name moves the first 16 into a block of 32 slots, 8192
      // bytes.
      const u32 grown = capacity == 0 ? 16 : capacity * 2;
      char (*bigger)[256] = nullptr;
      rc = QkMemoryAllocate(&bigger, grown * 256u, "filefind", "global");
      // *names still holds the old block here; the clean-up after the loop frees it.
      if (rc < 0) break;
      if (*names != nullptr) {
        std::memcpy(bigger, *names, static_cast<size_t>(*count) * 256u);
        QkMemoryFree(names);
      }
      *names = bigger;
      capacity = grown;
    }
    // At most 255 bytes are copied, which leaves the slot's last byte for the terminator.
    const size_t n = ::strnlen(entry->d_name, 255);
    std::memcpy((*names)[*count], entry->d_name, n);
    (*names)[*count][n] = '\0';
    ++*count;
  }
  ::closedir(dir);
  if (rc < 0) {
    if (*names != nullptr) QkMemoryFree(names);
    *count = 0;
    return rc;
  }
  if (*count > 1) std::qsort(*names, *count, 256, CompareNames);
  return EQkOk;
}

int QkOsFileFreeSpace(const char* path, u64* bytes) {
  char host[kQkOsPathMax];
  if (!Resolve(path, host)) return EQkInvalidArgument;
  struct statvfs info {};
  if (::statvfs(host, &info) != 0) return QkErrorGetLast(nullptr);
  *bytes = static_cast<u64>(info.f_bsize) * static_cast<u64>(info.f_bavail);
  return EQkOk;
}

int QkOsExecutablePath(char* buffer, u32 size) {
  if (size == 0) return EQkOutOfBounds;
  const ssize_t n = ::readlink("/proc/self/exe", buffer, size - 1);
  if (n < 0) return QkErrorGetLast(nullptr);
  // readlink cuts without an error and adds no terminator. With size 256 it gets room for 255
  // bytes, so a result of 255 may be cut and 254 is the longest accepted.
  if (static_cast<u32>(n) >= size - 1) return EQkOutOfBounds;  // possibly cut
  buffer[n] = '\0';
  return EQkOk;
}
