// The SUPL protocol object, its properties, its start-up and request handling, the pipe
// reader thread and the delivery of the assistance to the engine (see the header).
#include "protocols/supl/supl_protocol.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/os/os_fifo.h"
#include "common/os/os_file.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "config/aiding/agps_container.h"
#include "config/aiding/ephemeris_store.h"
#include "engine/fm_update.h"
#include "engine/messages.h"
#include "protocols/supl/supl_client.h"
#include "protocols/supl/supl_records.h"
#include "records/agps_data.h"
#include "records/message_payloads.h"

// Requests enter through QkCommProtocolRxSUPLSend, which marks wanted data as bits in the pending
// word of this shared state and starts a session of the client library. Answers come back another
// way: libsThread reads tagged records from a named pipe, Dispatch hands them to the
// QK_deliverAssistData functions, and these pass decoded data to the engine if its bit is still
// pending. Create must come first, since it sets the engine and protocol pointers the deliveries
// need. Start launches reader and client; Destroy ends both before it drops the pointers. The
// state is one global, so it serves one protocol object at a time.
TQkSuplGlue gSuplGlue;

namespace {

constexpr u32 kModule = kQkLogModuleComm;
constexpr u8 kValid = 1;
constexpr u8 kSourceSupl = 2;
constexpr double kTimeUncertaintyS = 0.01;
constexpr u32 kValueOffset = 9;         // '"', ' ', "VALUE", '=', '"' after the key
constexpr int kKeyMissing = 2;
constexpr int kFileMissing = 255;
constexpr u32 kStepUs = 100000;         // 100 ms
constexpr int kLocationRetries = 10;
constexpr u32 kReaderStack = 4096;
constexpr const char* kBuildString = "GPS_QK_W14.19.0, 14-04-29, RD ";

// The cast holds because instanceSize in the descriptor covers the whole TQkCommProtocolRxSupl;
// the common object has to stay at its start.
TQkCommProtocolRxSupl* Supl(TQkCommObject* object) {
  return reinterpret_cast<TQkCommProtocolRxSupl*>(object);
}

// The flag is a plain byte in the object, read here without the lock, so reads and writes go
// through atomic_ref to avoid a data race with SetEnable.
u8 EnableOf(TQkCommProtocolRxSupl* p) { return std::atomic_ref<u8>(p->enable).load(); }

// Sends a status text through the engine, when there is one.
void Status(const char* text) {
  TQkAgpsData* engine = gSuplGlue.engine.load();
  if (engine != nullptr) QkAgpsSendStatus(engine, text);
}

// Clears bit in the pending word; true when it was set (only one delivery takes it).
bool TakePending(u16 bit) { return (gSuplGlue.pending.fetch_and(static_cast<u16>(~bit)) & bit) != 0; }

class Held {
 public:
  explicit Held(TQkCommProtocolRxSupl* p) : lock_(p->lock) { QkLock(lock_); }
  ~Held() { QkLockRelease(lock_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  TQkLock lock_;
};

// ---- properties ---------------------------------------------------------------------------

TQkCommProtocolRxSupl* Context(void* context) {
  return Supl(static_cast<TQkCommObject*>(context));
}

int GetEnable(void* context, const char*, TQkVariant* out, const TQkPropertyRow*, int, int) {
  if (context == nullptr || out == nullptr) return EQkNullPointer;
  out->kind = EQkVariantBool;
  out->value.boolValue = EnableOf(Context(context));
  return EQkOk;
}

int SetEnable(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*, int,
              int) {
  if (context == nullptr || value == nullptr) return EQkNullPointer;
  std::atomic_ref<u8>(Context(context)->enable).store(value->value.boolValue != 0 ? 1 : 0);
  return EQkOk;
}

// Copies at most kQkSuplAddressMax characters and then the terminator, so serverAddress needs one
// byte more than that; a longer text is cut. Callers hold the lock, as Start hands the same field
// to the library.
void CopyAddress(TQkCommProtocolRxSupl* p, const char* text) {
  u32 n = 0;
  for (; text[n] != '\0' && n < kQkSuplAddressMax; ++n) p->serverAddress[n] = text[n];
  p->serverAddress[n] = '\0';
}

int GetAddress(void* context, const char*, TQkVariant* out, const TQkPropertyRow*, int, int) {
  if (context == nullptr || out == nullptr) return EQkNullPointer;
  TQkCommProtocolRxSupl* p = Context(context);
  const char* fqdn = RXN_getFQDN_H_SLP();
  out->kind = EQkVariantText;
  if (fqdn == nullptr) {
    // The library has no name (or is absent): the configured address stays as it was.
    out->value.text = "";
    return EQkOk;
  }
  Held held(p);
  CopyAddress(p, fqdn);
  out->value.text = p->serverAddress;
  return EQkOk;
}

int SetAddress(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*, int,
               int) {
  if (context == nullptr || value == nullptr || value->value.text == nullptr) {
    return EQkNullPointer;
  }
  TQkCommProtocolRxSupl* p = Context(context);
  Held held(p);
  CopyAddress(p, value->value.text);
  return EQkOk;
}

int GetPort(void* context, const char*, TQkVariant* out, const TQkPropertyRow*, int, int) {
  if (context == nullptr || out == nullptr) return EQkNullPointer;
  TQkCommProtocolRxSupl* p = Context(context);
  const int port = RXN_getSuplServerPort();
  // A negative answer, such as -2 without the library, is returned before the cast, which would
  // otherwise turn it into port 65534.
  if (port < 0) return port;
  {
    Held held(p);
    p->serverPort = static_cast<u16>(port);
  }
  out->kind = EQkVariantS32;
  out->value.s32Value = port;
  return EQkOk;
}

int SetPort(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*, int,
            int) {
  if (context == nullptr || value == nullptr) return EQkNullPointer;
  const s32 port = value->value.s32Value;
  // Both ends are tested before the cast to u16: 65536 would otherwise be stored as 0.
  if (port < 0 || port > 65535) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "SetPort", "x3e,%d", port);
    return EQkOutOfBounds;
  }
  TQkCommProtocolRxSupl* p = Context(context);
  Held held(p);
  p->serverPort = static_cast<u16>(port);
  return EQkOk;
}

// The cell identity: stored 16 bits, only logged; the getters fill nothing.
template <u16 TQkCommProtocolRxSupl::*Field>
int SetCell(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*, int, int) {
  if (context == nullptr || value == nullptr) return EQkNullPointer;
  // The cast keeps the low 16 bits, so 70000 is stored as 4464.
  Context(context)->*Field = static_cast<u16>(value->value.s32Value);
  return EQkOk;
}

int GetCell(void*, const char*, TQkVariant*, const TQkPropertyRow*, int, int) { return EQkOk; }

const char* const kBoolTexts[] = {"TRUE", "FALSE", "ON", "OFF", nullptr};

// ---- server file --------------------------------------------------------------------------

// Takes the server file's address and port into the object, when the file names them.
void ReadServerFile(TQkCommProtocolRxSupl* p) {
  char value[kQkSuplValueMax + 1];
  if (get_xml_value("SERVER-ADDRESS", value) == 0) {
    Held held(p);
    CopyAddress(p, value);
    QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "read supl server is %s", p->serverAddress);
  }
  if (get_xml_value("SERVER-PORT", value) == 0) {
    const int port = QkSuplParsePort(value);
    if (port < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkCommProtocolRxSUPLStart", "x3f,%s",
                            value);
    } else {
      Held held(p);
      p->serverPort = static_cast<u16>(port);
      QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "read port num is %d", port);
    }
  }
}

// ---- reader -------------------------------------------------------------------------------

int ReadPipe(void* context, u8* buffer, u32 size, int timeoutMs) {
  return QkOsFifoRead(*static_cast<int*>(context), buffer, size, timeoutMs);
}

// Sleeps in 100-ms steps while the reader is to run (a reader that cannot open its pipe).
void IdleWhileRunning() {
  while (gSuplGlue.readerRunning.load() != 0) QkTimeSleep(kStepUs);
}

int OpenPipe(int* fd) {
  // Whatever stands at the path is removed first and the pipe made anew. A failed create is
  // logged, but the open below alone decides the result.
  QkOsFileRemove(kQkSuplFifoPath);
  QkOsMakeParentFolders(kQkSuplFifoPath);
  const int made = QkOsFifoCreate(kQkSuplFifoPath, kQkOsFifoPermissions);
  if (made < 0 && made != EQkAlreadyExists) {
    QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "cannot create fifoserver");
  }
  const int rc = QkOsFifoOpen(kQkSuplFifoPath, 0, fd);
  if (rc < 0) QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "open supl pipe fail");
  return rc;
}

void Dispatch(const TQkSuplRecord& record) {
  TQkSuplGlue& g = gSuplGlue;
  switch (record.tag) {
    case kQkSuplTagTime:
      std::memcpy(g.lastTime, record.payload, sizeof g.lastTime);
      g.haveTime = 1;
      QK_deliverAssistData_RefTime(g.lastTime);
      break;
    case kQkSuplTagLocation:
      std::memcpy(g.lastLocation, record.payload, sizeof g.lastLocation);
      // Until Create is followed by a first time record, null goes along and the location gets a
      // zeroed time.
      QK_deliverAssistData_RefLoc(g.lastLocation, g.haveTime != 0 ? g.lastTime : nullptr);
      break;
    case kQkSuplTagModel:
      std::memcpy(g.lastModel, record.payload, sizeof g.lastModel);
      QK_deliverAssistData_NavMdl(g.lastModel);
      break;
    case kQkSuplTagEnd:
      QK_deliverAssistData_End();
      break;
    default:
      break;
  }
}

// ---- start-up -----------------------------------------------------------------------------

int StartReader(TQkCommProtocolRxSupl* p) {
  if (gSuplGlue.readerStarted.load() != 0) return EQkOk;
  // Set before the thread exists, since libsThread leaves its loop as soon as it reads 0.
  gSuplGlue.readerRunning.store(1);
  const int rc = QkThreadStart(&p->reader, "libsupl", libsThread, kReaderStack, p, 0,
                               EQkThreadPriorityNormal, 4);
  // A negative code alone does not count as failure: with a handle set the thread is taken as
  // running, and Destroy can end it through that handle.
  if (rc < 0 && p->reader == nullptr) {
    gSuplGlue.readerRunning.store(0);
    return rc;
  }
  gSuplGlue.readerStarted.store(1);
  QkTimeSleep(kStepUs);
  return EQkOk;
}

int StartLibrary(TQkCommProtocolRxSupl* p) {
  if (gSuplGlue.clientStarted.load() == 0) {
    const int rc = RXN_startSUPLClient();
    if (rc < 0) return rc;
    // Kept apart from the ready state: after a timeout below, the next Start waits again without
    // starting the client a second time.
    gSuplGlue.clientStarted.store(1);
  }
  const int ready = RXN_waitForSUPLMsgHandlerReady(kQkSuplReadyWaitMs);
  QkTimeSleep(kStepUs);
  if (ready != 0) return EQkTimeout;
  int rc = RXN_setLogTcp();
  if (rc >= 0) rc = RXN_chgVersion(1, 0, 0);
  // Version 1.0.0 comes first, then the home server by name, with 0 for its address; the first
  // negative result stops the chain.
  if (rc >= 0) rc = RXN_setH_SLP(p->serverAddress, 0, p->serverPort);
  return rc < 0 ? rc : EQkOk;
}

int Deliver(u16 type, void* record) {
  TQkCommObject* protocol = gSuplGlue.protocol.load();
  if (protocol == nullptr) return EQkNullPointer;
  // The record lives on the stack of the delivery function, so its pointer holds only for the
  // duration of this call.
  TQkCommMessageData data{kValid, kSourceSupl, record};
  return QkCommProtocolHandleMsg(protocol, type, &data);
}

const TQkSuplDeliveries kDeliveries = {
    QK_deliverAssistData_RefTime,
    QK_deliverAssistData_RefLoc,
    QK_deliverAssistData_NavMdl,
    QK_deliverAssistData_End,
};

}  // namespace

// The row with the null name ends the table, so new rows go before it. One SetCell template serves
// the four cell rows, told apart by the member pointer.
const TQkPropertyRow QkSUPLPropertiesTable[] = {
    {EQkPropertyCheckEnumeration | EQkPropertyReadWrite, "ENABLE", EQkVariantBool, GetEnable,
     SetEnable, nullptr, 0, 0, nullptr, nullptr, kBoolTexts},
    {EQkPropertyReadWrite, "SERVER-ADDRESS", EQkVariantText, GetAddress, SetAddress, nullptr, 0,
     0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "SERVER-PORT", EQkVariantS32, GetPort, SetPort, nullptr, 0, 0,
     nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "CELL-ID-GSM-MCC", EQkVariantS32, GetCell,
     SetCell<&TQkCommProtocolRxSupl::mcc>, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "CELL-ID-GSM-MNC", EQkVariantS32, GetCell,
     SetCell<&TQkCommProtocolRxSupl::mnc>, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "CELL-ID-GSM-LAC", EQkVariantS32, GetCell,
     SetCell<&TQkCommProtocolRxSupl::lac>, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "CELL-ID-GSM-CI", EQkVariantS32, GetCell,
     SetCell<&TQkCommProtocolRxSupl::ci>, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

// Searches the text instead of parsing XML: the first place where key occurs counts, even inside a
// longer word. With SERVER-PORT" VALUE="7275" in the file, the nine characters after the key are
// skipped and copying runs from the first 7 to the closing quote. The buffer must hold
// kQkSuplValueMax + 1 bytes; it is emptied before the file is opened.
int get_xml_value(const char* key, char* value) {
  if (key == nullptr || value == nullptr) return EQkInvalidArgument;
  value[0] = '\0';
  // Read only: the glue never writes the platform's server file.
  FILE* file = QkOsFileOpen(kQkSuplServerFile, "rb");
  if (file == nullptr) return kFileMissing;
  char window[kQkSuplFileWindow];
  // The window is not terminated, so the search and the copy below are bounded by length; a key
  // beyond the window counts as missing.
  const size_t length = std::fread(window, 1, sizeof window, file);
  std::fclose(file);
  const size_t keyLength = std::strlen(key);
  if (keyLength == 0 || keyLength > length) return kKeyMissing;
  for (size_t at = 0; at + keyLength <= length; ++at) {
    if (std::memcmp(window + at, key, keyLength) != 0) continue;
    size_t from = at + keyLength + kValueOffset;
    if (from > length) return kKeyMissing;
    u32 n = 0;
    while (from < length && window[from] != '"' && n < kQkSuplValueMax) value[n++] = window[from++];
    value[n] = '\0';
    return EQkOk;
  }
  return kKeyMissing;
}

// Gives 0 for null or empty text and 1 on reaching a character that is no digit, so a negative
// result means too large a number. For 65536 the fifth digit makes 6553 * 10 + 6, which is over
// the limit. Testing after each digit also keeps the u32 from overflowing.
int QkSuplParsePort(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  u32 port = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 1;
    port = port * 10 + static_cast<u32>(*c - '0');
    if (port > 65535) return EQkOutOfBounds;
  }
  return static_cast<int>(port);
}

int QkCommProtocolRxSUPLCreate(TQkCommObject* object, void*) {
  if (object == nullptr) return EQkNullPointer;
  void* engine = nullptr;
  const int found = QkContextGet("AGPS", &engine);
  if (found < 0) return found;
  TQkCommProtocolRxSupl* p = Supl(object);
  const int rc = QkLockCreate(&p->lock, "rxSUPLSend");
  if (rc < 0) return rc;
  TQkSuplGlue& g = gSuplGlue;
  g.pending.store(0);
  g.sessionStarted.store(0);
  g.lastSessionStart.store(0);
  g.requestMarker.store(0);
  g.blocked.store(0);
  g.ephemerisSaved.store(0);
  g.lastEphemerisTime.store(0);
  g.haveTime = 0;
  std::atomic_ref<u8>(p->enable).store(0);
  qkxlog_with_arguments(QKLOG_INFO, kModule, "QkCommProtocolRxSUPLCreate", "x3y");
  // The engine goes in before the protocol: the deliveries test protocol first, so one that sees
  // it set also finds the engine.
  g.engine.store(static_cast<TQkAgpsData*>(engine));
  g.protocol.store(object);
  QkSuplDeliveriesRegister(&kDeliveries);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "SUPL protocol created");
  return EQkOk;
}

int QkCommProtocolRxSUPLStart(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  TQkCommProtocolRxSupl* p = Supl(object);
  // Runs even for a disabled object, and overrides an address or port set through the properties.
  ReadServerFile(p);
  qkxlog_with_arguments(QKLOG_INFO, kModule, "QkCommProtocolRxSUPLStart", "x3t");
  Held held(p);
  // Success without kQkCommStarted, so Send calls Start again once the object is enabled.
  if (EnableOf(p) == 0) return EQkOk;
  qkxlog_with_arguments(QKLOG_INFO, kModule, "SetSuplInitialConfiguration", "c4b,%d,%d,%d,%d",
                        p->mcc, p->mnc, p->lac, p->ci);
  int rc = StartReader(p);
  if (rc >= 0) rc = StartLibrary(p);
  if (rc >= 0) {
    std::atomic_ref<u32>(object->flags).fetch_or(kQkCommStarted);
  } else {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkCommProtocolRxSUPLStart", "x3g,%d", rc);
  }
  return rc;
}

int QkCommProtocolRxSUPLStop(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  // Clears the flag alone: reader thread and client go on, and answers to a session under way are
  // still delivered. The next Send that needs the object runs Start again, which finds both
  // started.
  std::atomic_ref<u32>(object->flags).fetch_and(~kQkCommStarted);
  return EQkOk;
}

int QkCommProtocolRxSUPLDestroy(TQkCommObject** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  TQkCommProtocolRxSupl* p = Supl(*handle);
  TQkSuplGlue& g = gSuplGlue;
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "SUPL protocol destroy");
  g.readerRunning.store(0);
  QkTimeSleep(1000);
  if (g.clientStarted.exchange(0) != 0) RXN_stopSUPLClient();
  if (p->reader != nullptr) {
    // The reader waits for a tag byte: one byte through the pipe lets it see the flag.
    const int fd = g.pipe.load();
    if (fd >= 0) {
      const u8 wake = 0;
      QkOsFifoWrite(fd, &wake, 1);
    }
    QkThreadDestroy(&p->reader);
    QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "SUPL reader ended");
  }
  g.readerStarted.store(0);
  // The pipe is closed after QkThreadDestroy, as the reader uses the same descriptor through its
  // own copy.
  int fd = g.pipe.exchange(-1);
  QkOsFifoClose(&fd);
  // A newer object may own the shared state by now; its pointers and registration then stay.
  if (g.protocol.load() == *handle) {
    QkSuplDeliveriesRegister(nullptr);
    g.protocol.store(nullptr);
    g.engine.store(nullptr);
  }
  return QkLockDestroy(&p->lock);
}

// Answers arrive through the reader's own pipe, so bytes handed in here are refused.
int QkCommProtocolRxSUPLHandleIncoming(TQkCommObject*, const void*, u32) {
  return EQkNotSupported;
}

int QkCommProtocolRxSUPLSend(TQkCommObject* object, TQkCommMessage* message) {
  if (object == nullptr || message == nullptr) return EQkInvalidArgument;
  const char* fn = "QkCommProtocolRxSUPLSend";
  TQkCommProtocolRxSupl* p = Supl(object);
  TQkSuplGlue& g = gSuplGlue;
  TQkAgpsData* engine = g.engine.load();
  if (QkAgpsIsIdleOnAndModeStandby(engine) == 1) {
    qkxlog_with_arguments(QKLOG_INFO, kModule, fn, "d27");
    return EQkOk;
  }
  if (EnableOf(p) == 0) {
    qkxlog_with_arguments(QKLOG_INFO, kModule, fn, "d26");
    return EQkOk;
  }
  u32 pass = 0;
  QkTimeGetMarkerSec(&pass);
  g.passTime.store(pass);
  // Within the spacing the whole message is passed over with success: its requests are not marked,
  // so the sender has to ask again.
  if (g.sessionStarted.load() != 0 &&
      pass - g.lastSessionStart.load() <= kQkSuplSessionSpacingSec) {
    return EQkOk;
  }
  int rc = EQkOk;
  bool wasPending = false;
  {
    Held held(p);
    // Starts the object on first need. Start takes the same lock again on this thread, so the lock
    // has to let its holder re-enter.
    if ((QkCommFlags(object) & kQkCommStarted) == 0) rc = object->descriptor->start(object);
    if (rc >= 0) {
      u32 age = 0;
      const u32 marker = g.requestMarker.load();
      QkTimeGetMarkerAge(&marker, &age);
      // Requests left unanswered too long are dropped; otherwise wasPending would go on holding
      // back new sessions.
      if (g.pending.load() != 0 && age > kQkSuplPendingExpiryMs) {
        QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                       "SUPL pending request did not arrive, after %u seconds. Erasing pending "
                       "requests",
                       age / 1000);
        qkxlog_with_arguments(QKLOG_INFO, kModule, fn, "x3x,%u", age / 1000);
        g.pending.store(0);
      }
      // Sampled before the loop adds bits, to separate a round already under way from the requests
      // of this message.
      wasPending = g.pending.load() != 0;
      const u32 count =
          message->count < kQkCommMessageEntries ? message->count : kQkCommMessageEntries;
      for (u32 i = 0; i < count; ++i) {
        const u16 word = message->entries[i].type;
        const u16 type = word & kQkMessageTypeMask;
        const bool request = (word & kQkMessageRequest) != 0;
        qkxlog_with_arguments(QKLOG_DEBUG1, kModule, fn, "x3w,%d,%d,%d,%s", i + 1, count, type,
                              request ? "REQUEST" : "DATA");
        if (!request) continue;
        switch (type) {
          case EQkMsgTime:
            // One wanted item marks everything, because the session asks for everything; if the
            // time bit is still set, nothing changes.
            if ((g.pending.load() & kQkSuplAssistTime) == 0) g.pending.fetch_or(kQkSuplAssistAll);
            break;
          case EQkMsgPosition:
            if ((g.pending.load() & kQkSuplAssistLocation) == 0) {
              g.pending.fetch_or(kQkSuplAssistAll);
            }
            break;
          case EQkMsgEphemeris:
            // An ephemeris request sets no bit of its own: if nothing was pending and the message
            // asks for nothing else, no session starts.
            if (QkAgpsIsEphemerisRequested(engine) == 0) {
              qkxlog_with_arguments(QKLOG_INFO, kModule, fn, "d3N");
              continue;
            }
            break;
          case EQkMsgInitialEphemeris:
            break;
          default:
            qkxlog_with_arguments(QKLOG_WARNING, kModule, fn, "c4c,%d", word);
            continue;
        }
        if (wasPending) {
          qkxlog_with_arguments(QKLOG_INFO, kModule, fn, "x3u,%x,%x", type, g.pending.load());
        } else {
          // The age counts from the message that opened the round; repeated requests while one is
          // pending do not put off its expiry.
          u32 now = 0;
          QkTimeGetMarker(&now);
          g.requestMarker.store(now);
        }
      }
    }
    char enable[kQkSuplValueMax + 1];
    // A missing file leaves blocked as it was. A file without the key gives an empty text, which
    // is not TRUE and therefore blocks.
    if (get_xml_value("ENABLE", enable) != kFileMissing) {
      g.blocked.store(std::strcmp(enable, "TRUE") == 0 ? 0 : 1);
      QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "enable supl is %d",
                     static_cast<int>(g.blocked.load()));
    }
  }
  if (rc < 0 || g.blocked.load() != 0 || wasPending || EnableOf(p) == 0 ||
      g.pending.load() == 0) {
    return rc;
  }
  Status("SUPL START");
  qkxlog_with_arguments(QKLOG_INFO, kModule, fn, "x3v,%x,%x", kQkSuplAssistAll, g.pending.load());
  const int session = RXN_startSISession(kQkSuplAssistAll, nullptr);
  // Noted even when the session failed, so a new try waits out the spacing too. The pending bits
  // stay set until data arrives or they expire.
  g.lastSessionStart.store(pass);
  g.sessionStarted.store(1);
  return session == 0 ? EQkOk : EQkGeneralError;
}

int libsThread(TQkThread* thread) {
  (void)thread;
  TQkSuplGlue& g = gSuplGlue;
  int fd = -1;
  // The thread stays alive after a failed open, and readerStarted stays set, so no new open is
  // tried until Destroy and a new Start.
  if (OpenPipe(&fd) < 0) {
    IdleWhileRunning();
    return EQkOk;
  }
  // Lets Destroy write its wake byte and close the pipe; the thread itself does not close it.
  g.pipe.store(fd);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "%s", kBuildString);
  char version[64];
  std::snprintf(version, sizeof version, "Engine version:%s", kBuildString);
  Status(version);
  TQkSuplByteSource source{ReadPipe, &fd};
  TQkSuplRecord record;
  while (g.readerRunning.load() != 0) {
    const int rc = QkSuplRecordRead(&source, kQkSuplPayloadTimeoutMs, &record);
    // Tested again because the read may have returned on Destroy's wake byte, which must not be
    // dispatched.
    if (g.readerRunning.load() == 0) break;
    if (rc > 0) {
      Dispatch(record);
    } else if (rc < 0 && rc != EQkNotEnoughData) {
      // Lack of data goes straight to the next read; other errors pause 100 ms here so that a
      // lasting one does not spin.
      QkOsAndroidLog(QK_ANDROID_LOG_WARN, kQkAndroidLogTag, "no data yet");
      QkTimeSleep(kStepUs);
    }
  }
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "now libthread must exit");
  return EQkOk;
}

extern "C" {

int QK_deliverAssistData_RefTime(const void* timeRecord) {
  if (gSuplGlue.protocol.load() == nullptr) return EQkNullPointer;
  if (timeRecord == nullptr) return EQkInvalidArgument;
  if ((gSuplGlue.pending.load() & kQkSuplAssistTime) == 0) return EQkOk;
  TQkSuplTimeRecord decoded{};
  const int rc = QkSuplDecodeTime(static_cast<const u8*>(timeRecord), QkSuplEngineWeek(),
                                  &decoded);
  if (rc < 0) return rc;
  // Taken after decoding, so a bad record leaves the bit for the next one. Of two deliveries at
  // once, the one that clears the bit goes on.
  if (!TakePending(kQkSuplAssistTime)) return EQkOk;
  TQkTimeMessage message{};
  message.time = decoded.time;
  message.accuracy = kTimeUncertaintyS;
  message.marker = decoded.marker;
  Deliver(EQkMsgTime, &message);
  char text[96];
  std::snprintf(text, sizeof text, "SUPL TIME RECEIVED, %d.%d.%d", decoded.time.week,
                static_cast<int>(decoded.time.seconds), static_cast<int>(decoded.time.nanoseconds));
  Status(text);
  return EQkOk;
}

int QK_deliverAssistData_RefLoc(const void* locationRecord, const void* timeRecord) {
  if (gSuplGlue.protocol.load() == nullptr) return EQkNullPointer;
  if (locationRecord == nullptr) return EQkInvalidArgument;
  TQkSuplPosition position{};
  int rc = QkSuplDecodeLocation(static_cast<const u8*>(locationRecord), &position);
  if (rc < 0) return rc;
  TQkSuplTimeRecord time{};
  if (timeRecord != nullptr) {
    rc = QkSuplDecodeTime(static_cast<const u8*>(timeRecord), QkSuplEngineWeek(), &time);
    // A bad time does not hold back the location, which then goes out with a zeroed time.
    if (rc < 0) time = {};
  }
  // The location may come before its request was marked: look again for up to a second.
  for (int i = 0; i < kLocationRetries && (gSuplGlue.pending.load() & kQkSuplAssistLocation) == 0;
       ++i) {
    // On the reader thread this wait also holds up the reading of further records.
    QkTimeSleep(kStepUs);
  }
  if (!TakePending(kQkSuplAssistLocation)) return EQkOk;
  TQkAgpsPosition record{position.latitude, position.longitude, position.altitude, time.time};
  Deliver(EQkMsgPosition, &record);
  char text[128];
  std::snprintf(text, sizeof text, "SUPL LOCATION RECEIVED, %.6lf, %.6lf, %.2lf",
                position.latitude, position.longitude, position.altitude);
  Status(text);
  return EQkOk;
}

int QK_deliverAssistData_NavMdl(const void* modelRecord) {
  if (gSuplGlue.protocol.load() == nullptr) return EQkNullPointer;
  if (modelRecord == nullptr) return EQkInvalidArgument;
  TQkSuplGlue& g = gSuplGlue;
  if ((g.pending.load() & kQkSuplAssistEphemeris) == 0) return EQkOk;
  TQkEphemerisData set{};
  const int rc = QkSuplDecodeModel(static_cast<const u8*>(modelRecord), &set);
  if (rc < 0) return rc;
  // Clears the whole pending word, not the ephemeris bit alone: the model closes the round, and a
  // later Send may open a new session even if time or location never came.
  if ((g.pending.exchange(0) & kQkSuplAssistEphemeris) == 0) return EQkOk;
  char text[64];
  std::snprintf(text, sizeof text, "SUPL EPHEMERIS RECEIVED, %02d", set.count);
  const u16 engineWeek = QkSuplEngineWeek();
  const TQkEphemerisRecord* last = nullptr;
  for (TQkEphemerisRecord& r : set.records) {
    if (r.satellite == 0) continue;
    // Done in place before the save and Deliver, so both see the resolved week.
    r.week = QkSuplResolveWeek(r.week, engineWeek);
    r.health = 0;  // the server's sets are taken as healthy
    QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                   "SUPL : Received ephemeris for Sat %d exp time [%d.%d] Status [%d]",
                   r.satellite, r.week, r.t_oc, 0);
    last = &r;
  }
  // A new set is saved once: its reference time (record bytes 3-4) tells it from the last.
  if (last != nullptr &&
      (g.ephemerisSaved.load() == 0 || last->t_oc != g.lastEphemerisTime.load())) {
    QkOsMakeParentFolders(kQkSuplEphemerisFile);
    const int saved = QkAidingEphemerisSave(&set, kQkSuplEphemerisFile, QKAIDING_FILE_QK_BINARY);
    if (saved >= 0) {
      // Updated after a successful save only, so a failed one is tried again with the next set.
      // After a saved t_oc of 7200, another set whose last used record has 7200 is delivered but
      // not written.
      g.lastEphemerisTime.store(last->t_oc);
      g.ephemerisSaved.store(1);
    } else {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, "QK_deliverAssistData_NavMdl", "x3h,%d",
                            saved);
    }
  }
  Deliver(EQkMsgEphemeris, &set);
  Status(text);
  return EQkOk;
}

// Leaves the pending bits alone, so items the server did not send stay marked until they expire or
// an ephemeris set clears them.
int QK_deliverAssistData_End() {
  qkxlog_with_arguments(QKLOG_INFO, kModule, "QK_deliverAssistData_End", "x3s,%x",
                        gSuplGlue.pending.load());
  Status("SUPL DeliverAssistData End");
  return EQkOk;
}

}  // extern "C"

// Both connect and disconnect are null: the reader opens its pipe itself. Send reaches Start
// through this table, so another start entry here changes the restart as well.
const TQkCommObjectDescriptor QkCommProtocolRxSUPLObject = {
    .instanceSize = sizeof(TQkCommProtocolRxSupl),
    .kind = kQkCommKindProtocol,
    .properties = QkSUPLPropertiesTable,
    .create = QkCommProtocolRxSUPLCreate,
    .start = QkCommProtocolRxSUPLStart,
    .stop = QkCommProtocolRxSUPLStop,
    .destroy = QkCommProtocolRxSUPLDestroy,
    .send = {.protocol = QkCommProtocolRxSUPLSend},
    .incoming = {.handleIncoming = QkCommProtocolRxSUPLHandleIncoming},
    .connect = nullptr,
    .disconnect = nullptr,
};
