// STDIO interface: lines of standard input handed to the attached protocols on the receiver
// thread "STDR", written bytes to standard output. At the end of the input the last line is
// delivered once and the receiver reads no more (-23) until the interface is stopped.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/comm/interfaces/comm_if_common.h"
#include "common/os/os_clock.h"
#include "common/os/os_error.h"
#include "common/result_codes.h"

namespace {

constexpr int kPollMs = 200;  // the receiver looks at its shut-down request this often
constexpr u32 kLineMax = kQkCommStdioLine - 1;

TQkCommIfStdio* AsStdio(TQkCommObject* o) { return reinterpret_cast<TQkCommIfStdio*>(o); }

// Delivers the first line held (up to and with its '\n', at most 1023 characters), or with
// force whatever is held. True when something was delivered.
bool DeliverLine(TQkCommObject* object, bool force) {
  TQkCommIfStdio* s = AsStdio(object);
  if (s->filled == 0) return false;
  const void* end = std::memchr(s->line, '\n', s->filled);
  u32 length = 0;
  if (end != nullptr) {
    length = static_cast<u32>(static_cast<const char*>(end) - s->line) + 1;
  } else if (force || s->filled >= kLineMax) {
    length = s->filled < kLineMax ? s->filled : kLineMax;
  } else {
    return false;
  }
  char line[kQkCommStdioLine];
  std::memcpy(line, s->line, length);
  line[length] = '\0';
  std::memmove(s->line, s->line + length, s->filled - length);
  s->filled -= length;
  QkCommCallAttachedProtocols(object, line, length);
  return true;
}

int StdioReceive(TQkCommObject* object) {
  TQkCommIfStdio* s = AsStdio(object);
  if (DeliverLine(object, false)) return EQkOk;
  if (s->endOfInput != 0) {
    DeliverLine(object, true);
    return EQkPeerGone;
  }
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const int ready = QkOsClockPoll(&p, 1, kPollMs);
  if (ready < 0) return errno == EINTR ? EQkOk : QkErrorGetLast(nullptr);
  if (ready == 0) return EQkOk;
  const ssize_t n = ::read(STDIN_FILENO, s->line + s->filled, kLineMax - s->filled);
  if (n < 0) return errno == EINTR || errno == EAGAIN ? EQkOk : QkErrorGetLast(nullptr);
  if (n == 0) {
    s->endOfInput = 1;
    DeliverLine(object, true);
    return EQkPeerGone;
  }
  s->filled += static_cast<u32>(n);
  DeliverLine(object, false);
  return EQkOk;
}

int StdioStart(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  if (QkCommIfStarted(object)) return EQkOk;
  // Started before the thread runs, so it reads at once instead of waiting to be woken.
  QkCommIfMarkStarted(object);
  const int rc = QkCommReceiverStart(object, "STDR", StdioReceive, 0x8000, 0, EQkThreadPriorityNormal);
  if (rc < 0) QkCommIfMarkStopped(object);
  return rc;
}

int StdioDestroy(TQkCommObject** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  QkCommIfMarkStopped(*handle);
  QkCommReceiverStop(*handle);
  return QkCommReceiverDestroy(*handle);
}

// Writes at most length bytes, stopping at a zero byte.
int StdioSend(TQkCommObject*, const void* bytes, u32 length) {
  if (bytes == nullptr) return EQkNullPointer;
  const auto* text = static_cast<const char*>(bytes);
  const u32 n = static_cast<u32>(::strnlen(text, length));
  for (u32 done = 0; done < n;) {
    const ssize_t w = ::write(STDOUT_FILENO, text + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<u32>(w);
  }
  return EQkOk;
}

}  // namespace

const TQkCommObjectDescriptor gCommStdioDescriptor = {
    .instanceSize = sizeof(TQkCommIfStdio),
    .kind = kQkCommKindInterface,
    .properties = nullptr,
    .create = [](TQkCommObject*, void*) { return static_cast<int>(EQkOk); },
    .start = StdioStart,
    .stop = QkCommIfMarkStopped,
    .destroy = StdioDestroy,
    .send = {.interface = StdioSend},
    .incoming = {.receive = QkCommIfNotSupported},
    .connect = QkCommIfNothing,
    .disconnect = QkCommIfNothing,
};
