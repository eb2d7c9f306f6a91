// The text log sinks of the log control record (FILE, TRACE, STDOUT, SERIAL, TCP), their
// factory constructors, the TCP reporter's server-mode accessors and the text-line builder.
// Records: TQkLogToFile, TQkLogToTrace, TQkLogToUart, TQkLogToTcp.
#pragma once
#include <atomic>
#include <mutex>

#include "common/lock.h"
#include "common/log.h"
#include "common/network.h"
#include "common/serial_port.h"
#include "common/thread.h"
#include "common/types.h"

inline constexpr u32 kQkLogTextBufferSize = 500001;
inline constexpr u32 kQkLogFlushThreshold = 400000;
inline constexpr u32 kQkLogBufferLimit = 500000;
inline constexpr u32 kQkLogBytesPerFile = 500000;
inline constexpr u32 kQkLogLastFileIndex = 999;
inline constexpr u32 kQkLogFileWritePiece = 5000;

inline constexpr u32 QK_LOG_TOFILE_TRACE_REPORTER_STARTUP = 0;
inline constexpr u32 QK_LOG_TOSERIAL_REPORTER_STARTUP = 0;
inline constexpr u32 QK_LOG_TO_TCP_REPORTER_STARTUP = 0;
inline constexpr u8 QK_DEFAULTS_LOG_TO_TCP_REPORTER_SERVER = 0;

// TCP sink flag bits.
inline constexpr u32 kQkLogTcpEnabled = 0x1;
inline constexpr u32 kQkLogTcpThreadStarted = 0x2;
inline constexpr u32 kQkLogTcpConnected = 0x4;
inline constexpr u32 kQkLogTcpServer = 0x8;

inline constexpr u32 kQkLogTcpDefaultPort = 5000;
inline constexpr const char* kQkLogTcpDefaultHost = "127.0.0.1";
inline constexpr u32 kQkLogTcpRetryPauseMs = 10000;

struct TQkLogToFile {
  TQkLogSink head;
  char* buffer;  // kQkLogTextBufferSize bytes, allocated at the first line
  u32 used;
  u8 flushPending;
  TQkLock lock;  // "LogToFile"
  u32 fileIndex;
  u32 fileBytes;
  u32 bytesPerFile;
  u32 lastFileIndex;
};

struct TQkLogToTrace {
  TQkLogSink head;
  char* buffer;
  u32 used;
  u8 full;
  TQkLock lock;  // "LogToTrace"
};

struct TQkLogToUart {
  TQkLogSink head;
  TQkSerialPort* port;
  u8 opened;
};

struct TQkLogToTcp {
  TQkLogSink head;  // flags: kQkLogTcp*
  TQkThread* reporter;
  std::atomic<TQkSocket> socket;
  u32 peerPort;
  char peerHost[16];
  std::atomic<u32> failures;
  std::atomic<u32> attempts;
  u32 retryPauseMs;  // pause after a failed connection attempt
  std::mutex sending;  // a send and the reporter's close of the socket never overlap
};

// Port of the SERIAL sink; 255 (no SERIAL sink) until the engine sets it before QkLogInit.
extern u8 gLogToSerial_PortNumber;

int QkLogToFileCreate(TQkLogSink** sink);
int QkLogToFileTraceCreate(TQkLogSink** sink);
int QkLogToStdoutCreate(TQkLogSink** sink);
int QkLogToUartCreate(TQkLogSink** sink);
int QkLogToTcpCreate(TQkLogSink** sink);

// LOG/REPORTER/TCP/SERVER: the server-mode bit of the text sink named "TCP". -9 without it,
// -1 null output.
int GetLogTCPReporterServer(u8* on);
int SetLogTCPReporterServer(u8 on);

// Builds a text line (date, time, line number, marker, module, level, function, thread id
// and name as the flag word asks; at most 255 characters ending in "\r\n") and hands it to
// every enabled text sink. Nothing in the engine produces text lines.
void qklog_with_arguments(u32 level, u32 module, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
