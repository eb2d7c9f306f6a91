// The compact-log sink: coded log lines collected into batches of timed entries ("VER" header,
// then "%02x,%s,%s;" per line) and sent in 71-character pieces as XLOG messages through the
// comm manager registered as "COMMMGR". Records: TQkXLogToNmea.
#pragma once
#include <atomic>
#include <mutex>

#include "common/lock.h"
#include "common/log.h"
#include "common/time.h"
#include "common/types.h"

inline constexpr u32 kQkXLogBatchSize = 1136;        // characters, plus a terminating zero
inline constexpr u32 kQkXLogSendAt = 1008;           // a batch this long is sent before a line
inline constexpr u32 kQkXLogFirstThreshold = 568;
inline constexpr u32 kQkXLogThreshold = 284;
inline constexpr u32 kQkXLogPiece = 71;              // characters per XLOG message
inline constexpr u32 kQkXLogMaxElapsed = 255;
inline constexpr u32 kQkXLogHeaderDue = 0x10;        // sink flag: next entry opens a batch
inline constexpr u32 kQkXLogOutboxBatches = 4;       // finished batches waiting for the sender
inline constexpr u32 QK_XLOG_TONMEA_FLAGS_STARTUP = QK_XLOG_TONMEA_REPORTER_STARTUP;

struct TQkXLogToNmea {
  TQkLogSink head;  // "NMEA"; flags bit 0 enabled, bit 4 header due
  char batch[kQkXLogBatchSize + 1];
  u32 length;
  TQkAgpsTime headerTime;
  TQkLock lock;  // "XLOG"
  u32 threshold;
  // Finished batches wait here until the one sending thread takes them, so no lock is held
  // while the comm manager and the protocols run.
  char outbox[kQkXLogOutboxBatches][kQkXLogBatchSize + 1];
  u32 outboxLength[kQkXLogOutboxBatches];
  u32 outboxCount;
  std::mutex sender;
  std::atomic<u32> senderId;  // kernel id of the thread sending; its own lines are dropped
};

int QkXLogToNmeaCreate(TQkLogSink** sink);
// Print of the compact sink: -1 null sink, -11 null line, -3 empty line, else 0.
int QkXLogToNmeaPrint(TQkLogSink* sink, const char* line, const TQkAgpsTime* time, u32 marker,
                      const char* threadName, u32 flags);
// Sends the pending batch (an empty one only resets): header due, length 0, threshold 284.
int QkXLogSendMessages(TQkLogSink* sink);
