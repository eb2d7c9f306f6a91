// Feeds outside bytes to the NMEA protocol's incoming parser through a real comm manager, in
// chunks whose sizes the first input byte chooses: nothing may crash or read outside the
// parser's buffers, every delivered text lies within the sentence it came from, and every
// delivered command carries a code of the command table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/props/context.h"
#include "protocols/nmea/nmea.h"
#include "protocols/protocols.h"
#include "records/message_payloads.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

TQkCommProtocolNmea* gNmea = nullptr;

// A text the parser hands out must end inside the protocol's own input area.
void CheckText(const char* text) {
  if (text == nullptr) return;
  const char* begin = reinterpret_cast<const char*>(&gNmea->input);
  const char* end = begin + sizeof(gNmea->input);
  Check(text >= begin && text < end);
  Check(std::memchr(text, '\0', static_cast<size_t>(end - text)) != nullptr);
}

int Handler(void*, u16 type, u8, void* payload) {
  Check(payload != nullptr);
  switch (type & kQkMessageTypeMask) {
    case EQkMsgCommand: {
      const auto* c = static_cast<const TQkCommandRequest*>(payload);
      const char* word = nullptr;
      Check(QkLookupGetKey(gNmeaCmdType, static_cast<intptr_t>(c->code), &word) == 0);
      CheckText(c->argument);
      CheckText(c->sentence);
      break;
    }
    case EQkMsgPropSet:
    case EQkMsgPropGet:
    case EQkMsgProperty: {
      const auto* p = static_cast<const TQkPropertyRequest*>(payload);
      CheckText(p->name);
      Check(p->value != nullptr);
      if (p->value->value.text[0] != '\0') CheckText(p->value->value.text);
      break;
    }
    case EQkMsgStatus: {
      const auto* s = static_cast<const TQkNmeaStatus*>(payload);
      if (s->text[0] != '\0') CheckText(s->text);
      CheckText(s->sentence);
      break;
    }
    default: {
      const auto* s = static_cast<const TQkNmeaSentence*>(payload);
      Check(std::memchr(s->address, '\0', sizeof(s->address)) != nullptr);
      CheckText(s->sentence);
      break;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 14) return 0;
  QkContextClear();
  QkProtocolsRegister();
  TQkCommMgr* mgr = nullptr;
  Check(QkCommCreate(&mgr, nullptr) == 0);
  Check(QkCommCreateObject(mgr, "NMEA", "NMEA", nullptr) == 0);
  TQkCommObject* object = nullptr;
  Check(QkCommGetProtocolByName(mgr, "NMEA", &object) == 0);
  gNmea = reinterpret_cast<TQkCommProtocolNmea*>(object);
  for (u16 type : {u16(EQkMsgCommand | kQkMessageRequest), u16(EQkMsgPropGet | kQkMessageRequest),
                   u16(EQkMsgPropSet | kQkMessageRequest), u16(EQkMsgStatus), u16(EQkMsgXlog),
                   u16(EQkMsgNmea), u16(EQkMsgProperty)}) {
    Check(QkCommSetMsgHandler(mgr, "NMEA", type, Handler, nullptr) == 0);
  }
  const size_t chunk = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  while (left > 0) {
    const size_t n = left < chunk ? left : chunk;
    QkCommProtocolNmeaHandleIncoming(object, bytes, static_cast<u32>(n));
    Check(gNmea->input.count <= kQkNmeaSentenceMax && gNmea->input.state <= kQkNmeaChecksum);
    bytes += n;
    left -= n;
  }
  QkCommDestroy(&mgr);
  QkCommMgrRegisterDescriptor("NMEA", nullptr);
  QkContextClear();
  gNmea = nullptr;
  return 0;
}
