// TCP text sink: a reporter thread "TCPL" keeps a client connection to the log peer; lines
// are sent while it is connected and dropped otherwise. Repeated failures switch the reporter
// off, closing its socket.
#include <cstdio>
#include <cstring>
#include <new>

#include "common/log_sink_head.h"
#include "common/log_sinks.h"
#include "common/memory.h"
#include "common/result_codes.h"

namespace {

constexpr u32 kFailureLimit = 3;   // more than this many failures switch the reporter off
constexpr u32 kAttemptLimit = 4;   // failed connection attempts before switching off
constexpr u32 kReceiveSize = 128;

void CloseSocket(TQkLogToTcp* s) {
  std::lock_guard<std::mutex> hold(s->sending);
  TQkSocket socket = s->socket.exchange(0);
  if (socket != 0) QkNetworkCloseSocket(&socket);
}

// Clears enabled, started and connected, shuts the connection down and asks the reporter to
// end; the reporter closes the socket on its way out (no descriptor is closed under its
// receive).
void SwitchOff(TQkLogToTcp* s, TQkThread* reporter) {
  s->head.flags.fetch_and(~(kQkLogTcpEnabled | kQkLogTcpThreadStarted | kQkLogTcpConnected));
  QkNetworkShutdownSocket(s->socket.load());
  if (reporter != nullptr) QkThreadSignalShutdown(reporter);
}

bool Running(TQkThread* thread, TQkLogToTcp* s) {
  u8 shutdown = 0;
  QkThreadIsShutdownCalled(thread, &shutdown);
  return shutdown == 0 && (s->head.flags.load() & kQkLogTcpEnabled) != 0;
}

int Reporter(TQkThread* thread) {
  auto* s = static_cast<TQkLogToTcp*>(thread->context);
  s->head.flags.fetch_or(kQkLogTcpThreadStarted);
  while (Running(thread, s)) {
    if ((s->head.flags.load() & kQkLogTcpConnected) == 0) {
      TQkSocket socket = 0;
      int rc = EQkGeneralError;
      if ((s->head.flags.load() & kQkLogTcpServer) != 0) {
        QkNetworkSocketServer(s->peerPort, &socket);  // no listening socket exists
      } else {
        rc = QkNetworkSocketConnect(s->peerHost, s->peerPort, kQkNetworkModeTcp, &socket);
      }
      if (rc >= 0 && socket != 0) {
        s->socket.store(socket);
        s->failures.store(0);
        s->head.flags.fetch_or(kQkLogTcpConnected);
        continue;
      }
      if (s->attempts.fetch_add(1) + 1 >= kAttemptLimit) {
        SwitchOff(s, thread);
        break;
      }
      QkThreadEventWait(thread, s->retryPauseMs * 1000u);
      continue;
    }
    // Receiving (and discarding) is how a dead peer is noticed.
    u8 discard[kReceiveSize];
    int count = 0;
    const TQkSocket socket = s->socket.load();
    if (socket == 0 || QkNetworkReceive(socket, discard, sizeof(discard), 0, &count) < 0) {
      if (s->failures.fetch_add(1) + 1 > kFailureLimit) {
        SwitchOff(s, thread);
        break;
      }
    }
  }
  CloseSocket(s);
  return EQkOk;
}

int TcpPrint(TQkLogSink* sink, const char* line, u32) {
  u32 length = 0;
  const int bad = QkLogSinkCheckLine(sink, line, &length);
  if (bad < 0) return bad;
  auto* s = reinterpret_cast<TQkLogToTcp*>(sink);
  const u32 flags = sink->flags.load();
  if ((flags & kQkLogTcpEnabled) == 0) return EQkOk;
  if ((sink->flags.fetch_or(kQkLogTcpThreadStarted) & kQkLogTcpThreadStarted) == 0) {
    // A reporter that switched itself off has ended; its object is replaced.
    if (s->reporter != nullptr) QkThreadDestroy(&s->reporter);
    s->attempts.store(0);
    s->failures.store(0);
    QkThreadStart(&s->reporter, "TCPL", Reporter, 0x8000, s, 0, EQkThreadPriorityNormal, 8);
    return EQkOk;
  }
  if ((flags & kQkLogTcpConnected) == 0) return EQkOk;
  int sent = 0;
  int rc = EQkGeneralError;
  {
    std::lock_guard<std::mutex> hold(s->sending);
    const TQkSocket socket = s->socket.load();
    if (socket != 0) rc = QkNetworkSend(socket, line, length, 0, &sent);
  }
  if (rc < 0 || sent != static_cast<int>(length)) {
    if (s->failures.fetch_add(1) + 1 > kFailureLimit) SwitchOff(s, s->reporter);
  }
  return EQkOk;
}

int TcpFlush(TQkLogSink*) { return EQkOk; }

int TcpStop(TQkLogSink* sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  auto* s = reinterpret_cast<TQkLogToTcp*>(sink);
  SwitchOff(s, s->reporter);
  if (s->reporter != nullptr) QkThreadDestroy(&s->reporter);
  CloseSocket(s);
  s->~TQkLogToTcp();
  return QkMemoryFree(&s);
}

}  // namespace

int QkLogToTcpCreate(TQkLogSink** sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  *sink = nullptr;
  TQkLogToTcp* s = nullptr;
  const int rc = QkLogSinkAllocate(&s, "TCP", "LogToTcp", "global", TcpPrint, TcpStop, TcpFlush);
  if (rc < 0) return rc;
  s->peerPort = kQkLogTcpDefaultPort;
  std::snprintf(s->peerHost, sizeof(s->peerHost), "%s", kQkLogTcpDefaultHost);
  s->retryPauseMs = kQkLogTcpRetryPauseMs;
  u32 flags = QK_LOG_TO_TCP_REPORTER_STARTUP;
  if (QK_DEFAULTS_LOG_TO_TCP_REPORTER_SERVER != 0) flags |= kQkLogTcpServer;
  s->head.flags.store(flags);
  *sink = &s->head;
  return EQkOk;
}

namespace {

TQkLogSink* FindTcpSink() {
  for (auto& slot : QkLogControlPtr()->textSinks) {
    TQkLogSink* sink = slot.load();
    if (sink != nullptr && std::strncmp(sink->name, "TCP", sizeof(sink->name)) == 0) return sink;
  }
  return nullptr;
}

}  // namespace

int GetLogTCPReporterServer(u8* on) {
  if (on == nullptr) return EQkInvalidArgument;
  TQkLogSink* sink = FindTcpSink();
  if (sink == nullptr) return EQkNotFound;
  *on = (sink->flags.load() & kQkLogTcpServer) != 0 ? 1 : 0;
  return EQkOk;
}

int SetLogTCPReporterServer(u8 on) {
  TQkLogSink* sink = FindTcpSink();
  if (sink == nullptr) return EQkNotFound;
  if (on != 0) {
    sink->flags.fetch_or(kQkLogTcpServer);
  } else {
    sink->flags.fetch_and(~kQkLogTcpServer);
  }
  return EQkOk;
}
