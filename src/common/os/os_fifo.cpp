// Operating-system tier of named pipes.
#include "common/os/os_fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os/os_clock.h"
#include "common/os/os_descriptor.h"
#include "common/os/os_error.h"
#include "common/os/os_path.h"
#include "common/result_codes.h"

// Creates, opens, reads, writes and closes named pipes through POSIX calls, with paths first
// mapped by QkOsPathResolve. The usual order is parent folders, FIFO, open, then transfers on the
// descriptor until QkOsFifoClose resets it to -1. No state is kept between calls, and reads wait
// in QkOsClockPoll so that their time-outs follow the process clock.
int QkOsFifoCreate(const char* path, u32 mode) {
  if (path == nullptr) return EQkInvalidArgument;
  char host[kQkOsPathMax];
  if (QkOsPathResolve(path, host, sizeof host) != EQkOk) return EQkInvalidArgument;
  if (::mknod(host, S_IFIFO | static_cast<mode_t>(mode & 0777), 0) == 0) {
    // mknod applies the process umask; the bits asked for are the bits wanted.
    ::chmod(host, static_cast<mode_t>(mode & 0777));
    return EQkOk;
  }
  if (errno == EEXIST) return EQkAlreadyExists;
  return QkErrorGetLast(nullptr);
}

int QkOsMakeParentFolders(const char* path) {
  if (path == nullptr) return EQkInvalidArgument;
  char host[kQkOsPathMax];
  if (QkOsPathResolve(path, host, sizeof host) != EQkOk) return EQkInvalidArgument;
  char* last = std::strrchr(host, '/');
  // An entry directly under the root, or a name without a folder, has no parent to make.
  if (last == nullptr || last == host) return EQkOk;
  *last = '\0';
  // Cuts the path at each slash in turn: for /a/b/c the parent is /a/b, so the loop makes /a, then
  // /a/b. Starting after the first character keeps a leading slash from being cut to an empty
  // path.
  for (char* p = host + 1; ; ++p) {
    const bool end = *p == '\0';
    if (*p == '/' || end) {
      const char saved = *p;
      *p = '\0';
      if (::mkdir(host, 0700) != 0 && errno != EEXIST) return QkErrorGetLast(nullptr);
      *p = saved;
    }
    if (end) break;
  }
  return EQkOk;
}

int QkOsFifoOpen(const char* path, int forWriting, int* fd) {
  if (fd == nullptr) return EQkInvalidArgument;
  *fd = -1;
  if (path == nullptr) return EQkInvalidArgument;
  char host[kQkOsPathMax];
  if (QkOsPathResolve(path, host, sizeof host) != EQkOk) return EQkInvalidArgument;
  const int flags = forWriting != 0 ? (O_WRONLY | O_NONBLOCK | O_CLOEXEC) : (O_RDWR | O_CLOEXEC);
  const int opened = ::open(host, flags);
  if (opened < 0) return QkErrorGetLast(nullptr);
  // The flag belongs to the open file description, so a duplicate made by QkOsDescriptorLift
  // blocks as well.
  if (forWriting != 0) {
    // Writes block like any pipe write once a reader holds the FIFO.
    ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  }
  *fd = QkOsDescriptorLift(opened);
  return *fd < 0 ? EQkGeneralError : EQkOk;
}

int QkOsFifoRead(int fd, void* buffer, u32 size, int timeoutMs) {
  if (fd < 0 || buffer == nullptr || size == 0) return EQkInvalidArgument;
  for (;;) {
    pollfd set{fd, POLLIN, 0};
    const int ready = QkOsClockPoll(&set, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return QkErrorGetLast(nullptr);
    }
    if (ready == 0) return 0;
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return static_cast<int>(n);
    // 0 already means time-out here, so end of file needs a code of its own.
    if (n == 0) return EQkEndOfFile;
    if (errno == EINTR || errno == EAGAIN) continue;
    return QkErrorGetLast(nullptr);
  }
}

int QkOsFifoWrite(int fd, const void* buffer, u32 size) {
  if (fd < 0 || (buffer == nullptr && size > 0)) return EQkInvalidArgument;
  const auto* p = static_cast<const u8*>(buffer);
  u32 done = 0;
  // With size 10 and 4 bytes taken by the first write, the next one starts at p + 4 with 6 left.
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return QkErrorGetLast(nullptr);
    }
    done += static_cast<u32>(n);
  }
  return static_cast<int>(size);
}

int QkOsFifoClose(int* fd) {
  if (fd == nullptr) return EQkInvalidArgument;
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
  return EQkOk;
}
