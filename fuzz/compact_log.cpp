// Feeds outside text to the compact-log sink as log lines (one per '\n', each with a time and
// a thread name taken from its first bytes), sending through a comm manager: every batch
// stays inside its buffer, every XLOG piece is at most 71 characters, and the last batch
// comes out whole at the end of what was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/comm/comm_mgr.h"
#include "common/log_to_nmea.h"
#include "common/props/context.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string* gSent = nullptr;

int PieceSend(TQkCommObject*, TQkCommMessage* message) {
  Check(message->count == 1 && message->entries[0].type == EQkMsgXlog);
  const char* piece = static_cast<const char*>(message->entries[0].payload);
  Check(std::strlen(piece) <= kQkXLogPiece);
  gSent->append(piece);
  return 0;
}
int Run(TQkCommObject*) { return 0; }
int Create(TQkCommObject*, void*) { return 0; }
int Destroy(TQkCommObject**) { return 0; }

const TQkCommObjectDescriptor kRecorder = {
    .instanceSize = sizeof(TQkCommObject),
    .kind = kQkCommKindProtocol,
    .properties = nullptr,
    .create = Create,
    .start = Run,
    .stop = Run,
    .destroy = Destroy,
    .send = {.protocol = PieceSend},
    .incoming = {.handleIncoming = nullptr},
    .connect = nullptr,
    .disconnect = nullptr,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 15) return 0;
  std::string sent;
  gSent = &sent;
  QkContextClear();
  QkCommMgrRegisterDescriptor("NMEA", &kRecorder);
  TQkCommMgr* mgr = nullptr;
  Check(QkCommCreate(&mgr, nullptr) == 0);
  Check(QkCommCreateObject(mgr, "X", "NMEA", nullptr) == 0);
  Check(QkCommAttachProtocol(mgr, EQkMsgXlog, "X") == 0);
  Check(QkContextRegister("COMMMGR", mgr) == 0);
  TQkLogSink* sink = nullptr;
  Check(QkXLogToNmeaCreate(&sink) == 0);
  auto* s = reinterpret_cast<TQkXLogToNmea*>(sink);

  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  while (start < size) {
    const void* nl = std::memchr(text + start, '\n', size - start);
    const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text) : size;
    // Lines reach the sink cut at 254 characters, as the log core cuts them.
    std::string line(text + start, end - start < 254 ? end - start : 254);
    line = line.substr(0, std::strlen(line.c_str()));
    TQkAgpsTime t{};
    if (line.size() >= 3) {
      t.week = static_cast<u16>(static_cast<u8>(line[0]) * 8u);
      t.seconds = static_cast<u32>(static_cast<u8>(line[1])) * 2400u + static_cast<u8>(line[2]);
    }
    const char* name = line.size() > 4 && (line[3] & 1) != 0 ? line.c_str() + 4 : nullptr;
    QkXLogToNmeaPrint(sink, line.c_str(), &t, 0, name, 0);
    Check(s->length <= kQkXLogBatchSize && std::strlen(s->batch) == s->length);
    start = end + 1;
  }
  const std::string pending(s->batch, s->length);
  QkXLogSendMessages(sink);
  Check(sent.size() >= pending.size() && sent.compare(sent.size() - pending.size(), pending.size(), pending) == 0);
  sink->stop(sink);
  QkCommDestroy(&mgr);
  QkCommMgrRegisterDescriptor("NMEA", nullptr);
  QkContextClear();
  gSent = nullptr;
  return 0;
}
