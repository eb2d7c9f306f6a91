// STDOUT and SERIAL text sinks: lines written unchanged to standard output or to a serial
// port opened at the first line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/log_sink_head.h"
#include "common/log_sinks.h"
#include "common/memory.h"
#include "common/result_codes.h"

// Builds two text sinks from plain callbacks, one for standard output and one for a serial port.
// Neither keeps text in its own object: a print call checks the line, gets its length and hands
// the bytes straight on. The port object is made together with the sink, while opening it is left
// to UartPrint. The port number is read at creation, so a later change does not reach a sink that
// already exists.
u8 gLogToSerial_PortNumber = 255;

namespace {

int StdoutPrint(TQkLogSink* sink, const char* line, u32) {
  u32 length = 0;
  const int rc = QkLogSinkCheckLine(sink, line, &length);
  if (rc < 0) return rc;
  // write may take part of the line: if 6 of 10 bytes go, the next pass sends 4 from offset 6. On
  // an error other than EINTR the rest is dropped and the call still reports success.
  for (u32 done = 0; done < length;) {
    const ssize_t n = ::write(STDOUT_FILENO, line + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<u32>(n);
  }
  return EQkOk;
}

int NoFlush(TQkLogSink*) { return EQkOk; }

// Runs the destructor by hand because the block goes back through QkMemoryFree, not delete. Just
// the local pointer is cleared, so the caller must forget its own.
int FreeSink(TQkLogSink* sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  sink->~TQkLogSink();
  return QkMemoryFree(&sink);
}

int UartPrint(TQkLogSink* sink, const char* line, u32) {
  u32 length = 0;
  const int rc = QkLogSinkCheckLine(sink, line, &length);
  if (rc < 0) return rc;
  // The cast holds only while head is the first member of TQkLogToUart.
  auto* s = reinterpret_cast<TQkLogToUart*>(sink);
  // opened stays 0 after a failed open, so each later line tries again.
  if (s->opened == 0) {
    if (QkSerialPortOpen(s->port, s) < 0) return EQkOk;  // the line is dropped
    s->opened = 1;
  }
  return QkSerialPortWrite(s->port, line, length);
}

int UartFlush(TQkLogSink* sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  return QkSerialPortFlush(reinterpret_cast<TQkLogToUart*>(sink)->port);
}

int UartStop(TQkLogSink* sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  auto* s = reinterpret_cast<TQkLogToUart*>(sink);
  // Close comes first: it is given s, and FreeSink then releases the memory that holds the port
  // pointer.
  if (s->port != nullptr) QkSerialPortClose(s->port, s);
  return FreeSink(sink);
}

}  // namespace

int QkLogToStdoutCreate(TQkLogSink** sink) {
  struct TQkLogToStdout {
    TQkLogSink head;
  };
  if (sink == nullptr) return EQkInvalidArgument;
  *sink = nullptr;
  TQkLogToStdout* s = nullptr;
  const int rc = QkLogSinkAllocate(&s, "STDIO", "LogToStdout", "global", StdoutPrint, FreeSink, NoFlush);
  if (rc < 0) return rc;
  s->head.flags.store(kQkLogSinkEnabled);
  *sink = &s->head;
  return EQkOk;
}

int QkLogToUartCreate(TQkLogSink** sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  *sink = nullptr;
  TQkSerialPort* port = nullptr;
  // 115200 baud, 8 data bits, no output ring and no input thread.
  int rc = QkSerialPortCreate(&port, gLogToSerial_PortNumber, 115200, 8, 0, 0, nullptr);
  if (rc < 0) return rc;
  TQkLogToUart* s = nullptr;
  rc = QkLogSinkAllocate(&s, "SERIAL", "LogToSerial", "gloabal", UartPrint, UartStop, UartFlush);
  if (rc < 0) return rc;
  s->port = port;
  s->head.flags.store(QK_LOG_TOSERIAL_REPORTER_STARTUP);
  *sink = &s->head;
  return EQkOk;
}
