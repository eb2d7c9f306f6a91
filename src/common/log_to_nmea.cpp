// The compact-log sink. Lines are batched under the lock "XLOG"; a finished batch moves to the
// outbox and is cut into XLOG messages after the lock is released, by one thread at a time
// and in batch order. A protocol that logs from inside its own Send therefore never waits for
// "XLOG" while the sender waits for the protocol, and lines the sending thread logs during a
// send are dropped instead of feeding the batch it is sending.
#include "common/log_to_nmea.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/comm/comm_mgr.h"
#include "common/memory.h"
#include "common/os/os_thread.h"
#include "common/props/context.h"
#include "common/result_codes.h"

namespace {

TQkXLogToNmea* Sink(TQkLogSink* sink) { return reinterpret_cast<TQkXLogToNmea*>(sink); }

// Moves the pending batch to the outbox (dropped when the outbox is full) and resets the
// batch; caller holds "XLOG".
void FinishBatch(TQkXLogToNmea* s) {
  if (s->length != 0 && s->outboxCount < kQkXLogOutboxBatches) {
    std::memcpy(s->outbox[s->outboxCount], s->batch, s->length);
    s->outboxLength[s->outboxCount] = s->length;
    ++s->outboxCount;
  }
  std::memset(s->batch, 0, sizeof(s->batch));
  s->head.flags.fetch_or(kQkXLogHeaderDue);
  s->length = 0;
  s->threshold = kQkXLogThreshold;
}

// Restarts the batch with the header of the line time; caller holds "XLOG".
void StartBatch(TQkXLogToNmea* s, const TQkAgpsTime& lineTime) {
  s->headerTime = lineTime;
  const u32 stamp = (static_cast<u32>(lineTime.week) << 20) | (lineTime.seconds & 0xFFFFFu);
  const int n = std::snprintf(s->batch, sizeof(s->batch), "VER,%s,%s,%x;", "0.0", "3", stamp);
  s->length = n > 0 ? static_cast<u32>(n) : 0;
  s->head.flags.fetch_and(~kQkXLogHeaderDue);
}

int SendBatch(TQkCommMgr* mgr, const char* text, u32 length) {
  int rc = EQkOk;
  for (u32 at = 0; at < length; at += kQkXLogPiece) {
    char piece[kQkXLogPiece + 1];
    const u32 n = length - at < kQkXLogPiece ? length - at : kQkXLogPiece;
    std::memcpy(piece, text + at, n);
    piece[n] = '\0';
    TQkCommMessage message{};
    message.count = 1;
    message.entries[0].type = EQkMsgXlog;
    message.entries[0].payload = piece;
    if (mgr != nullptr) rc = QkCommMgrSend(mgr, &message, nullptr);
  }
  return rc;
}

// Sends what waits in the outbox unless another thread is sending; that thread then sends
// it after its own batch.
int Drain(TQkXLogToNmea* s) {
  int rc = EQkOk;
  for (;;) {
    std::unique_lock<std::mutex> sending(s->sender, std::try_to_lock);
    if (!sending.owns_lock()) return rc;
    s->senderId.store(static_cast<u32>(QkOsThreadKernelId()));
    void* found = nullptr;
    QkContextGet("COMMMGR", &found);
    auto* mgr = static_cast<TQkCommMgr*>(found);
    // The calling thread may hold a protocol's lock (a protocol that logs) while a sender
    // holds the manager's and waits for that protocol: never wait for the manager here. A
    // batch that cannot go now stays first in the outbox for the next line's pass.
    const bool held = mgr == nullptr || QkCommMgrTryHold(mgr) == EQkOk;
    while (held) {
      char text[kQkXLogBatchSize + 1];
      u32 length = 0;
      QkLock(s->lock);
      if (s->outboxCount != 0) {
        length = s->outboxLength[0];
        std::memcpy(text, s->outbox[0], length);
        --s->outboxCount;
        for (u32 i = 0; i < s->outboxCount; ++i) {
          std::memcpy(s->outbox[i], s->outbox[i + 1], s->outboxLength[i + 1]);
          s->outboxLength[i] = s->outboxLength[i + 1];
        }
      }
      QkLockRelease(s->lock);
      if (length == 0) break;
      rc = SendBatch(mgr, text, length);
    }
    if (held && mgr != nullptr) QkCommMgrRelease(mgr);
    s->senderId.store(0);
    sending.unlock();
    if (!held) return rc;
    // A batch finished while this thread held the sender waits for the next pass.
    QkLock(s->lock);
    const bool more = s->outboxCount != 0;
    QkLockRelease(s->lock);
    if (!more) return rc;
  }
}

// Whole seconds from the header time to the line time (nanoseconds ignored).
s64 Elapsed(const TQkAgpsTime& from, const TQkAgpsTime& to) {
  return (static_cast<s64>(to.week) - from.week) * kQkSecondsPerWeek +
         (static_cast<s64>(to.seconds) - from.seconds);
}

int Stop(TQkLogSink* sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  TQkXLogToNmea* s = Sink(sink);
  QkLockDestroy(&s->lock);
  s->~TQkXLogToNmea();
  return QkMemoryFree(&s);
}

int Flush(TQkLogSink*) { return EQkOk; }

}  // namespace

int QkXLogToNmeaPrint(TQkLogSink* sink, const char* line, const TQkAgpsTime* time, u32,
                      const char* threadName, u32) {
  if (sink == nullptr) return EQkInvalidArgument;
  if (line == nullptr) return EQkNullPointer;
  if (line[0] == '\0') return EQkGeneralError;
  TQkXLogToNmea* s = Sink(sink);
  if (s->senderId.load() == static_cast<u32>(QkOsThreadKernelId())) return EQkOk;
  TQkAgpsTime lineTime{};
  if (time != nullptr) lineTime = *time;

  QkLock(s->lock);
  if (s->length >= kQkXLogSendAt) FinishBatch(s);
  s64 elapsed = Elapsed(s->headerTime, lineTime);
  if ((s->head.flags.load() & kQkXLogHeaderDue) != 0 || elapsed > kQkXLogMaxElapsed) {
    // Only a batch that holds something is sent here: the first batch keeps its threshold.
    if (elapsed > kQkXLogMaxElapsed && s->length != 0) FinishBatch(s);
    StartBatch(s, lineTime);
    elapsed = 0;
  }
  if (elapsed < 0) elapsed = 0;
  const u32 tick = static_cast<u32>(elapsed) & 0xFFu;
  char thread[5];
  std::snprintf(thread, sizeof(thread), "%.4s", threadName != nullptr ? threadName : "NONE");
  char entry[kQkXLogBatchSize + 1];
  const int n = std::snprintf(entry, sizeof(entry), "%02x,%s,%s;", tick, thread, line);
  if (n > 0 && static_cast<u32>(n) < sizeof(entry)) {
    if (s->length + static_cast<u32>(n) > kQkXLogBatchSize) FinishBatch(s);
    // After a forced send the entry starts a new batch, which needs its header first.
    if (s->length == 0 && (s->head.flags.load() & kQkXLogHeaderDue) != 0) StartBatch(s, lineTime);
    if (s->length + static_cast<u32>(n) <= kQkXLogBatchSize) {
      std::memcpy(s->batch + s->length, entry, static_cast<size_t>(n) + 1);
      s->length += static_cast<u32>(n);
    }
  }
  if (s->length >= s->threshold) FinishBatch(s);
  const bool waiting = s->outboxCount != 0;
  QkLockRelease(s->lock);
  if (waiting) Drain(s);
  return EQkOk;
}

int QkXLogSendMessages(TQkLogSink* sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  TQkXLogToNmea* s = Sink(sink);
  QkLock(s->lock);
  FinishBatch(s);
  QkLockRelease(s->lock);
  return Drain(s);
}

int QkXLogToNmeaCreate(TQkLogSink** sink) {
  if (sink == nullptr) return EQkInvalidArgument;
  *sink = nullptr;
  void* block = nullptr;
  int rc = QkMemoryAllocate(&block, static_cast<u32>(sizeof(TQkXLogToNmea)), "XLogToNmea", "gloabal");
  if (rc < 0) return rc;
  auto* s = new (block) TQkXLogToNmea{};
  s->head.print.compact = QkXLogToNmeaPrint;
  s->head.stop = Stop;
  s->head.flush = Flush;
  std::snprintf(s->head.name, sizeof(s->head.name), "%s", "NMEA");
  s->threshold = kQkXLogFirstThreshold;
  rc = QkLockCreate(&s->lock, "XLOG");
  if (rc < 0) {
    s->~TQkXLogToNmea();
    QkMemoryFree(&block);
    return rc;
  }
  s->head.flags.store(QK_XLOG_TONMEA_REPORTER_STARTUP);
  *sink = &s->head;
  return EQkOk;
}
