// TCP interface (client): the receiver thread "TCPR" connects to IP and PORT, hands received
// bytes to the attached protocols and reconnects 5 s after a connection was lost or refused.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/comm/interfaces/comm_if_common.h"
#include "common/log.h"
#include "common/result_codes.h"

namespace {

// The receiver thread owns the connection: each call of TcpReceive either connects or receives,
// depending on the connected bit. The other functions never close the socket; to drop it they
// clear that bit and shut the socket down, after which the thread closes it and connects again.
// The lock guards the socket against sends and shutdowns in progress and protects the address and
// port while they are changed. Sending and receiving share one failure counter, which a success on
// either side resets.
constexpr u32 kFailureLimit = 3;  // more failures than this drop the connection
constexpr u32 kRetryPauseMs = 5000;
constexpr u32 kIpMax = 15;

TQkCommIfTcp* AsTcp(void* o) { return static_cast<TQkCommIfTcp*>(o); }
// The fields are plain members used by the receiver thread and by callers of Send, Start and Stop,
// so access goes through atomic references.
std::atomic_ref<TQkSocket> Socket(TQkCommIfTcp* s) { return std::atomic_ref<TQkSocket>(s->socket); }
std::atomic_ref<u8> Failures(TQkCommIfTcp* s) { return std::atomic_ref<u8>(s->failures); }

bool Connected(TQkCommObject* o) { return (QkCommIfFlags(o).load() & kQkCommTcpConnected) != 0; }

// Counts one failure; true when there were more than the limit.
bool CountFailure(TQkCommIfTcp* s) {
  // fetch_add returns the old count, hence the + 1. Starting from 0, the first three failures give
  // false and the fourth, 4 > 3, gives true. The cast follows the wrap of the u8 counter.
  return static_cast<u8>(Failures(s).fetch_add(1) + 1) > kFailureLimit;
}

void Pause(TQkCommObject* object) {
  TQkCommIfTcp* s = AsTcp(object);
  // The default of 5000 ms becomes 5,000,000 us; TcpDestroy signals the event to end the wait
  // early.
  QkEventWait(s->pause, s->retryPauseMs * 1000u);
}

// Closes the sockets; only the receiver thread (or Destroy once it has ended) closes, so no
// descriptor is closed under a receive or a send in progress. Caller holds "TCP".
void CloseSockets(TQkCommIfTcp* s) {
  // Swapping in 0, which stands for no socket here, keeps a later call from closing the same
  // descriptor again.
  TQkSocket socket = Socket(s).exchange(0);
  QkNetworkCloseSocket(&socket);
  TQkSocket listening = std::atomic_ref<TQkSocket>(s->listening).exchange(0);
  QkNetworkCloseSocket(&listening);
}

// Drops the connection (also used as Stop): the interface stays started and the receiver
// closes the socket and connects again.
int TcpStop(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  TQkCommIfTcp* s = AsTcp(object);
  if (QkCommIfStarted(object)) {
    // The lock is taken here, so the callers in this file release it first. It also makes the
    // shutdown wait for a send in progress.
    QkLock(s->lock);
    QkCommIfFlags(object).fetch_and(~kQkCommTcpConnected);
    QkNetworkShutdownSocket(Socket(s).load());
    QkLockRelease(s->lock);
  }
  return EQkOk;
}

int TcpReceive(TQkCommObject* object) {
  TQkCommIfTcp* s = AsTcp(object);
  if (!Connected(object)) {
    QkLock(s->lock);
    CloseSockets(s);  // a dropped connection
    // Port and address are copied under the lock and the connect runs without it, so a slow
    // connect does not block the property setters.
    const u32 port = s->port;
    char ip[sizeof(s->ip)];
    std::memcpy(ip, s->ip, sizeof(ip));
    QkLockRelease(s->lock);
    TQkSocket socket = 0;
    int rc = EQkGeneralError;
    // While no IP is set nothing is dialled; rc keeps its error, and the thread pauses and looks
    // again.
    if ((QkCommIfFlags(object).load() & kQkCommTcpServer) == 0 && ip[0] != '\0') {
      rc = QkNetworkSocketConnect(ip, port, kQkNetworkModeTcp, &socket);
    }
    if (rc >= 0) {
      QkLock(s->lock);
      // The socket is stored before the connected bit is set, so whoever sees the bit also finds
      // the socket.
      Socket(s).store(socket);
      QkCommIfFlags(object).fetch_or(kQkCommTcpConnected);
      QkLockRelease(s->lock);
    } else {
      Pause(object);
    }
    return rc;
  }
  int count = 0;
  const TQkSocket socket = Socket(s).load();
  const int rc = socket != 0 ? QkNetworkReceive(socket, s->buffer, sizeof(s->buffer), 0, &count)
                             : EQkGeneralError;
  // A receive that succeeds with 0 bytes does not count as success; it goes on to the failure
  // handling below.
  if (rc >= 0 && count > 0) {
    QkCommCallAttachedProtocols(object, s->buffer, static_cast<u32>(count));
    Failures(s).store(0);
    return EQkOk;
  }
  // A connection known to be gone is dropped at once, without using up the allowed failures.
  if (rc == EQkNetworkSocketNotConnected) {
    Failures(s).store(0);
    TcpStop(object);
    Pause(object);
    return rc;
  }
  // Other errors are tolerated up to the limit, so the connection survives three of them in a row
  // and falls at the fourth.
  if (CountFailure(s)) {
    TcpStop(object);
    Pause(object);
  }
  // An empty receive has a non-negative rc, which is turned into an error here.
  return rc < 0 ? rc : EQkGeneralError;
}

int TcpCreate(TQkCommObject* object, void*) {
  TQkCommIfTcp* s = AsTcp(object);
  s->retryPauseMs = kRetryPauseMs;
  int rc = QkEventCreate(&s->pause, "TCPPause");
  if (rc < 0) return rc;
  rc = QkLockCreate(&s->lock, "TCP");
  // If the lock cannot be created the event is given back, so a failed creation leaves neither
  // behind.
  if (rc < 0) QkEventDestroy(&s->pause);
  return rc;
}

int TcpStart(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  TQkCommIfTcp* s = AsTcp(object);
  // The count is reset even when the interface already runs, which gives a shaky connection its
  // full allowance again.
  Failures(s).store(0);
  if (QkCommIfStarted(object)) return EQkOk;
  // The network must be ready before the thread exists, because its first call may connect right
  // away.
  QkNetworkStartup();
  QkCommIfMarkStarted(object);
  const int rc = QkCommReceiverStart(object, "TCPR", TcpReceive, 0x8000, 0, EQkThreadPriorityNormal);
  if (rc < 0) {
    QkCommIfMarkStopped(object);
    return rc;
  }
  return EQkOk;
}

int TcpDestroy(TQkCommObject** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  TQkCommObject* object = *handle;
  TQkCommIfTcp* s = AsTcp(object);
  // The stop request comes first, so that the thread ends once it is woken below instead of
  // connecting again.
  QkCommReceiverStop(object);
  QkLock(s->lock);
  QkCommIfFlags(object).fetch_and(~(kQkCommStarted | kQkCommTcpConnected));
  QkNetworkShutdownSocket(Socket(s).load());  // ends a receive in progress
  QkLockRelease(s->lock);
  // The shutdown above ends a blocked receive, and this signal ends a pause; the thread can be in
  // either when the receiver is destroyed.
  QkEventSignal(s->pause);
  QkCommReceiverDestroy(object);
  CloseSockets(s);  // the receiver has ended
  QkNetworkCleanup();
  QkLockDestroy(&s->lock);
  QkEventDestroy(&s->pause);
  return EQkOk;
}

int TcpSend(TQkCommObject* object, const void* bytes, u32 length) {
  if (object == nullptr || bytes == nullptr) return EQkNullPointer;
  if (!QkCommIfStarted(object)) return EQkGeneralError;
  // A separate code lets the caller tell a started interface without a connection from one that
  // was not started.
  if (!Connected(object)) return EQkExitMode;
  TQkCommIfTcp* s = AsTcp(object);
  int sent = 0;
  // Holding the lock during the send keeps the receiver thread from closing the descriptor
  // meanwhile and keeps the data of two senders apart.
  QkLock(s->lock);
  const TQkSocket socket = Socket(s).load();
  const int rc = socket != 0 ? QkNetworkSend(socket, bytes, length, 0, &sent) : EQkGeneralError;
  QkLockRelease(s->lock);
  // A partial send is a failure too: 60 of 100 bytes gives an error although 60 are already out,
  // so repeating the whole buffer would send those twice.
  if (rc < 0 || sent != static_cast<int>(length)) {
    const bool drop = CountFailure(s);
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleComm, "TcpSend", "aa,%d,%u", sent, length);
    if (drop) TcpStop(object);
    return EQkGeneralError;
  }
  Failures(s).store(0);
  return EQkOk;
}

// PORT: a change while started drops the connection so the receiver reconnects to it.
int PortSet(void* object, const char* name, const TQkVariant* value, const TQkPropertyRow* row,
            int offset, int size) {
  TQkCommIfTcp* s = AsTcp(object);
  QkLock(s->lock);
  const u32 before = s->port;
  const int rc = QkCommIfUnsignedSet(object, name, value, row, offset, size);
  // Setting the port it already has leaves a running connection alone.
  const bool changed = rc >= 0 && s->port != before;
  QkLockRelease(s->lock);
  if (changed) TcpStop(static_cast<TQkCommObject*>(object));
  return rc;
}

// IP: only a non-empty text of at most 15 characters is taken.
int IpSet(void* object, const char* name, const TQkVariant* value, const TQkPropertyRow* row,
          int offset, int size) {
  if (value == nullptr || value->value.text == nullptr) return EQkInvalidArgument;
  // A text that is no valid IP is ignored with success, and the former address stays.
  if (QkNetworkIsValidIP(value->value.text) == 0) return EQkOk;
  if (std::strlen(value->value.text) > kIpMax) return EQkOutOfBounds;
  TQkCommIfTcp* s = AsTcp(object);
  // TcpReceive copies the address under the same lock, so it does not see a half-written one. A
  // new address is used at the next connect.
  QkLock(s->lock);
  const int rc = QkCommIfTextSet(object, name, value, row, offset, size);
  QkLockRelease(s->lock);
  return rc;
}

int ServerSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*, int, int) {
  if (object == nullptr || value == nullptr) return EQkInvalidArgument;
  auto* o = static_cast<TQkCommObject*>(object);
  if (value->value.boolValue != 0) {
    QkCommIfFlags(o).fetch_or(kQkCommTcpServer);
  } else {
    QkCommIfFlags(o).fetch_and(~kQkCommTcpServer);
  }
  return EQkOk;
}

int ServerGet(void* object, const char*, TQkVariant* out, const TQkPropertyRow*, int, int) {
  if (object == nullptr || out == nullptr) return EQkInvalidArgument;
  out->kind = EQkVariantBool;
  out->value.boolValue = (QkCommIfFlags(static_cast<TQkCommObject*>(object)).load() & kQkCommTcpServer) != 0;
  return EQkOk;
}

// SERVER has offset and size 0 because its value is a bit in the object's flags, not a field.
const TQkPropertyRow kTcpRows[] = {
    {EQkPropertyReadWrite, "PORT", EQkVariantU32, QkCommIfUnsignedGet, PortSet, nullptr,
     static_cast<int>(offsetof(TQkCommIfTcp, port)), 4, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "IP", EQkVariantText, QkCommIfTextGet, IpSet, nullptr,
     static_cast<int>(offsetof(TQkCommIfTcp, ip)), 16, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite | EQkPropertyCheckEnumeration, "SERVER", EQkVariantBool, ServerGet,
     ServerSet, nullptr, 0, 0, nullptr, nullptr, kQkCommIfBoolTexts},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

// Input arrives on the receiver thread through TcpReceive, so a direct call of this slot fails.
int TcpReceiveSlot(TQkCommObject*) { return EQkGeneralError; }

}  // namespace

// Connect and disconnect do nothing, since the receiver thread makes the connection by itself.
const TQkCommObjectDescriptor gCommTcpDescriptor = {
    .instanceSize = sizeof(TQkCommIfTcp),
    .kind = kQkCommKindInterface,
    .properties = kTcpRows,
    .create = TcpCreate,
    .start = TcpStart,
    .stop = TcpStop,
    .destroy = TcpDestroy,
    .send = {.interface = TcpSend},
    .incoming = {.receive = TcpReceiveSlot},
    .connect = QkCommIfNothing,
    .disconnect = QkCommIfNothing,
};
