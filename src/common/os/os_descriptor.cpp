// Keeps descriptor 0 out of the engine's hands.
#include "common/os/os_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

int QkOsDescriptorLift(int fd) {
  if (fd < 0) return -1;
  if (fd != 0) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted < 0 ? -1 : lifted;
}
