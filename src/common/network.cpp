// Client sockets: the engine-facing calls with their log lines over the OS layer.
#include "common/network.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "common/os/os_network.h"
#include "common/result_codes.h"

// Puts argument checks, result codes and log entries around the OS socket calls. A caller
// connects, sends and receives on the handle it got, and closes it at the end; no state is kept
// here between calls. Handle 0 stands for "no socket" throughout, so descriptor 0 cannot be used
// through these functions. Startup and cleanup have nothing to do.
int QkNetworkStartup() { return EQkOk; }
int QkNetworkCleanup() { return EQkOk; }
int QkNetworkGetLastError() { return EQkGeneralError; }

// *socket is zeroed before the mode is checked, so it holds 0 after a bad mode or a failed
// connect.
int QkNetworkSocketConnect(const char* host, u32 port, u32 mode, TQkSocket* socket) {
  if (socket == nullptr || host == nullptr) return EQkNullPointer;
  *socket = 0;
  if (mode != kQkNetworkModeTcp && mode != kQkNetworkModeUdp) return EQkInvalidArgument;
  int fd = 0;
  s32 osError = 0;
  u8 stage = 0;
  const int rc = QkOsNetworkConnect(host, port, mode == kQkNetworkModeTcp ? SOCK_STREAM : SOCK_DGRAM,
                                    &fd, &osError, &stage);
  if (rc < 0) {
    // Stage 1 logs the OS error number; the other stages log the host and the result code.
    if (stage == 1) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleComm, "QkNetworkSocketConnect", "a8r,%ld",
                            static_cast<long>(osError));
    } else {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleComm, "QkNetworkSocketConnect", "xj,%s,%d",
                            host, rc);
    }
    return rc;
  }
  *socket = fd;
  return EQkOk;
}

int QkNetworkSend(TQkSocket socket, const void* bytes, u32 length, int flags, int* sent) {
  if (socket == 0 || bytes == nullptr || sent == nullptr) return EQkNullPointer;
  s32 osError = 0;
  // A failure is returned without a log entry. TcpPrint sends its lines through here, so logging
  // would happen in the middle of printing a line.
  return QkOsNetworkSend(socket, bytes, length, flags, sent, &osError);
}

int QkNetworkReceive(TQkSocket socket, void* buffer, u32 size, int flags, int* count) {
  if (socket == 0 || buffer == nullptr || count == nullptr) return EQkNullPointer;
  s32 osError = 0;
  const int rc = QkOsNetworkReceive(socket, buffer, size, flags, count, &osError);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleComm, "QkNetworkReceive", "a8n,%d", osError);
    return rc;
  }
  // No bytes for a non-empty buffer is taken as the peer having closed, and turned into an error
  // so that a receive loop notices. With size 0 a count of 0 is a normal result.
  if (*count == 0 && size != 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleComm, "QkNetworkReceive", "c2X");
    return EQkNetworkSocketNotConnected;
  }
  return EQkOk;
}

// The caller's handle is not zeroed, so the caller must drop it and not close it twice.
int QkNetworkCloseSocket(TQkSocket* socket) {
  if (socket == nullptr) return EQkNullPointer;
  if (*socket != 0) QkOsNetworkClose(*socket);
  return EQkOk;
}

// Ends traffic in both directions, which also wakes a blocked receive, but keeps the descriptor
// open; QkNetworkCloseSocket is still needed.
int QkNetworkShutdownSocket(TQkSocket socket) {
  if (socket != 0) ::shutdown(socket, SHUT_RDWR);
  return EQkOk;
}

int QkNetworkAccept(TQkSocket listening, TQkSocket* socket) {
  if (socket == nullptr) return EQkNullPointer;
  *socket = 0;
  if (listening == 0) return EQkOk;
  const int fd = ::accept(listening, nullptr, nullptr);
  // A failed accept also returns EQkOk, so callers must test *socket for 0 and not the result.
  if (fd > 0) *socket = fd;
  return EQkOk;
}

// Opens nothing and still reports success; the handle of 0 tells the caller that there is no
// socket.
int QkNetworkSocketServer(u32, TQkSocket* socket) {
  if (socket != nullptr) *socket = 0;
  return EQkOk;
}

// Any non-empty text passes, "abc" included; the format is not parsed.
int QkNetworkIsValidIP(const char* text) { return text != nullptr && text[0] != '\0' ? 1 : 0; }

int QkNetworkGetHostIP(const char* name, u32* address) {
  if (name == nullptr || address == nullptr) return EQkNullPointer;
  if (QkOsNetworkHostAddress(name, address) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleComm, "QkNetworkGetHostIP", "a8l,%s", name);
    return EQkGeneralError;
  }
  return EQkOk;
}

u32 QkNetworkLocalAddress() {
  // The zeroed array and the size less one keep the name terminated even if it is cut. Failure is
  // reported as 0xFFFFFFFF, not 0.
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return 0xFFFFFFFFu;
  u32 address = 0;
  if (QkOsNetworkHostAddress(name, &address) < 0) return 0xFFFFFFFFu;
  return address;
}

int QkNetworkHtonl(u32 value, u32* out) {
  if (out == nullptr) return EQkNullPointer;
  *out = htonl(value);
  return EQkOk;
}

int QkNetworkSelect(TQkSocket socket, u32 milliseconds) {
  if (socket == 0) return EQkNullPointer;
  const int rc = QkOsNetworkWaitReadable(socket, milliseconds);
  // A timeout is logged and returned as EQkTimeout; other failures are returned without a log
  // entry.
  if (rc == EQkTimeout) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleComm, "QkNetworkSelect", "a8o");
  }
  return rc;
}
