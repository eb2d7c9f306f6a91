// POSIX sockets on IPv4.
#include "common/os/os_network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/os/os_clock.h"
#include "common/os/os_descriptor.h"
#include "common/os/os_error.h"
#include "common/result_codes.h"

// Opens, uses and closes IPv4 sockets, with 0 standing for no socket. QkOsNetworkConnect looks up
// the host, creates a socket and connects to the first address found; *stage tells how far it got:
// 0 lookup, 1 socket creation, 2 connect. On failure *fd stays 0. Send and receive return a result
// code and pass the byte count through a pointer, -1 on failure.
int QkOsNetworkConnect(const char* host, u32 port, int type, int* fd, s32* osError, u8* stage) {
  *fd = 0;
  *osError = 0;
  *stage = 0;
  char service[16];
  std::snprintf(service, sizeof(service), "%u", port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = type;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return EQkGeneralError;
  }
  *stage = 1;
  int s = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (s < 0) {
    const int rc = QkErrorGetLast(osError);
    ::freeaddrinfo(found);
    return rc;
  }
  s = QkOsDescriptorLift(s);
  if (s < 0) {
    ::freeaddrinfo(found);
    return EQkGeneralError;
  }
  *stage = 2;
  int rc = EQkOk;
  while (::connect(s, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno == EINTR) continue;
    rc = QkErrorGetLast(osError);
    // A failure must stay negative: an error number that converts to 0 would otherwise pass as
    // success.
    if (rc >= 0) rc = EQkGeneralError;
    break;
  }
  ::freeaddrinfo(found);
  if (rc < 0) {
    ::close(s);
    return rc;
  }
  *fd = s;
  return EQkOk;
}

int QkOsNetworkSend(int fd, const void* bytes, u32 length, int flags, int* sent, s32* osError) {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL a send to a peer that has closed could end the process with SIGPIPE.
    // One call may take fewer bytes than length, so callers must look at *sent.
    n = ::send(fd, bytes, length, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *sent = -1;
    const int rc = QkErrorGetLast(osError);
    return rc < 0 ? rc : EQkGeneralError;
  }
  *sent = static_cast<int>(n);
  return EQkOk;
}

int QkOsNetworkReceive(int fd, void* buffer, u32 size, int flags, int* count, s32* osError) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *count = -1;
    const int rc = QkErrorGetLast(osError);
    return rc < 0 ? rc : EQkGeneralError;
  }
  *count = static_cast<int>(n);
  // On a stream socket a count of 0 means that the peer closed, which is still EQkOk.
  return EQkOk;
}

int QkOsNetworkClose(int fd) {
  if (fd == 0) return EQkOk;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return EQkOk;
}

int QkOsNetworkHostAddress(const char* host, u32* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return EQkGeneralError;
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return EQkOk;
}

int QkOsNetworkWaitReadable(int fd, u32 milliseconds) {
  pollfd p{fd, POLLIN, 0};
  // A value above INT32_MAX turns negative in the cast, and poll takes a negative time-out as no
  // limit.
  const int ready = QkOsClockPoll(&p, 1, static_cast<int>(milliseconds));
  if (ready < 0) return QkErrorGetLast(nullptr);
  return ready == 0 ? EQkTimeout : EQkOk;
}
