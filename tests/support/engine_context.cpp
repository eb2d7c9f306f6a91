// The engine context fixture (see the header).
#include "support/engine_context.h"

#include <cstdlib>
#include <filesystem>

#include "common/comm/comm_mgr.h"
#include "common/os/os_path.h"
#include "common/props/context.h"
#include "common/props/variant.h"
#include "records/agps_data.h"
#include "engine/engine_api.h"
#include "engine/messages.h"
#include "common/result_codes.h"
#include "hardware/hardware.h"
#include "hardware/hw_correlator.h"
#include "hardware/hw_time.h"
#include "protocols/protocols.h"
#include "sim/driver/sim_backend.h"

namespace {

// CaptureSend has no fixture at hand, so the list is shared by the whole process. Reads, writes
// and clearing take this lock, because the engine may send while a test looks at the list.
std::mutex gSentLock;
std::vector<TCapturedMessage> gSent;

// Flattens a message into one record per entry. The lock is held over the whole message, so its
// entries stay adjacent in the list. Texts and result bytes are copied, while an aiding pointer is
// kept as it came and is only as good as the data behind it. An entry without payload still leaves
// a record with its type and time.
int CaptureSend(TQkCommObject*, TQkCommMessage* message) {
  std::lock_guard<std::mutex> hold(gSentLock);
  for (u32 i = 0; i < message->count; ++i) {
    const TQkCommMessageEntry& e = message->entries[i];
    TCapturedMessage m;
    m.type = e.type;
    m.time = e.time;
    // The masked type picks the branch, but m.type keeps the full word, so a request and a data
    // message of one type stay distinguishable.
    const u16 type = e.type & kQkMessageTypeMask;
    if (e.payload != nullptr) {
      if (type == EQkMsgStatus) {
        m.text = static_cast<const char*>(e.payload);
      } else if (type == EQkMsgNotification) {
        m.code = *static_cast<const int*>(e.payload);
      } else if (type == EQkMsgCommand) {
        const auto* echo = static_cast<const TQkCommandRequest*>(e.payload);
        m.code = static_cast<int>(echo->code);
        m.count = echo->value;
      } else if (type == EQkMsgTime) {
        const auto* data = static_cast<const TQkCommMessageData*>(e.payload);
        m.kind = data->kind;
        if (data->data != nullptr) m.accuracy = static_cast<TQkTimeMessage*>(data->data)->accuracy;
      } else if ((e.type & kQkMessageRequest) == 0 &&
                 (type == EQkMsgEphemeris || type == EQkMsgAlmanac || type == EQkMsgLtEphemeris ||
                  type == EQkMsgIonosphere || type == EQkMsgTlm || type == EQkMsgBits ||
                  type == EQkMsgSaEphemeris)) {
        const auto* data = static_cast<const TQkCommMessageData*>(e.payload);
        m.kind = data->kind;
        m.source = data->source;
        m.pointer = data->data;
      } else if (type == EQkMsgNavResult || type == EQkMsgSatInfoResult) {
        const auto* bytes = static_cast<const u8*>(e.payload);
        // The length comes from the type alone, so the payload must hold at least 240 or 260
        // bytes.
        m.payload.assign(bytes, bytes + (type == EQkMsgNavResult ? 240 : 260));
      } else if (type == EQkMsgProperty) {
        const auto* answer = static_cast<const TQkCommPropertySet*>(e.payload);
        char value[6000] = "";
        QkVariantToText(answer->value, value, sizeof value);
        m.text = std::string(answer->name) + "=" + value;
      }
    }
    gSent.push_back(m);
  }
  return 0;
}

int CaptureRun(TQkCommObject*) { return 0; }
int CaptureIncoming(TQkCommObject*, const void*, u32) { return 0; }

// The instance size is that of the bare comm object, since the capture keeps its records outside
// the object.
const TQkCommObjectDescriptor kCapture = {
    .instanceSize = sizeof(TQkCommObject),
    .kind = kQkCommKindProtocol,
    .properties = nullptr,
    .create = nullptr,
    .start = CaptureRun,
    .stop = CaptureRun,
    .destroy = nullptr,
    .send = {.protocol = CaptureSend},
    .incoming = {.handleIncoming = CaptureIncoming},
    .connect = nullptr,
    .disconnect = nullptr,
};

// The capture's interface: the comm manager hands containers of several entries only to
// protocols with an interface (it frames them with Connect and DisConnect).
int CaptureLink(TQkCommObject*) { return 0; }
int CaptureBytes(TQkCommObject*, const void*, u32) { return 0; }

const TQkCommObjectDescriptor kCaptureLink = {
    .instanceSize = sizeof(TQkCommObject),
    .kind = kQkCommKindInterface,
    .properties = nullptr,
    .create = nullptr,
    .start = CaptureLink,
    .stop = CaptureLink,
    .destroy = nullptr,
    .send = {.interface = CaptureBytes},
    .incoming = {.handleIncoming = nullptr},
    .connect = CaptureLink,
    .disconnect = CaptureLink,
};

}  // namespace

EngineContext::EngineContext(void (*prepare)(const std::string& root),
                             void (*shape)(TSimDrvConfig* config)) {
  // Drops the records that an earlier context in the same process left behind.
  ClearSent();
  char current[kQkOsPathMax] = "";
  QkOsPathRootGet(current, sizeof current);
  std::error_code ignored;
  // A root that is set but no longer a directory counts as unset. The error code overload keeps
  // the check from throwing.
  if (current[0] == '\0' || !std::filesystem::is_directory(current, ignored)) {
    root_ = std::make_unique<TempRoot>();
    rootPath_ = root_->Path();
  } else {
    rootPath_ = current;
  }
  if (prepare != nullptr) prepare(rootPath_);
  TSimDrvConfig config;
  SimDrvConfigDefaults(&config);
  config.virtualClock = true;
  // Runs after the defaults and the virtual clock are set, so shape can override either of them.
  if (shape != nullptr) shape(&config);
  SimDrvInstall(&config);
  // The simulated chip is installed and selected before the create call, so that the engine is
  // created on top of it.
  setenv("SORVANE_DRIVER", "sim", 1);
  QkApiGpsSetProtocolsRegistration(QkProtocolsRegister);
  void* handle = nullptr;
  createResult_ = QkApiGpsCreate(&handle);
  data_ = static_cast<TQkAgpsData*>(handle);
  // After a failed create the fixture stays usable only for CreateResult and Data; no capture is
  // attached and StartCounter refuses a null engine.
  if (data_ == nullptr || data_->commMgr == nullptr) return;
  // The capture protocol takes the factory row of the file protocol, which has no transport.
  QkCommMgrRegisterDescriptor("FILE", &kCapture);
  QkCommCreateObject(data_->commMgr, "CAPTURE", "FILE", nullptr);
  QkCommMgrRegisterDescriptor("DUMMY", &kCaptureLink);
  QkCommCreateObject(data_->commMgr, "CAPTURE-LINK", "DUMMY", nullptr);
  QkCommAttachInterface(data_->commMgr, "CAPTURE", "CAPTURE-LINK");
  const u16 data[] = {EQkMsgStatus,   EQkMsgNotification, EQkMsgCommand,
                      EQkMsgProperty, EQkMsgNavResult,    EQkMsgSatInfoResult};
  for (u16 type : data) {
    QkCommAttachOutgoingMessage(data_->commMgr, type, "CAPTURE", kQkMessageClassData);
  }
  // These two are attached for their request class, unlike the types above, which are attached for
  // data.
  for (u16 type : {EQkMsgTime, EQkMsgPosition}) {
    QkCommAttachOutgoingMessage(data_->commMgr, type, "CAPTURE", kQkMessageClassRequest);
  }
}

// The engine goes first, while its descriptors, driver and root still exist. The environment
// variable and the two descriptor rows are process-wide, so they are reset for the next context;
// the temporary root is deleted last.
EngineContext::~EngineContext() {
  if (data_ != nullptr) QkAgpsFree(&data_);
  QkCommMgrRegisterDescriptor("FILE", nullptr);
  QkCommMgrRegisterDescriptor("DUMMY", nullptr);
  QkContextClear();
  SimDrvUninstall();
  unsetenv("SORVANE_DRIVER");
  root_.reset();
}

// A result of zero or more counts as success and lets the next step run; a negative one skips the
// rest and is returned.
int EngineContext::StartCounter() {
  if (data_ == nullptr || data_->hardware == nullptr) return EQkInvalidArgument;
  int rc = QkHardwareInit(data_->hardware, 0);
  if (rc >= 0) rc = QkHardwareSetDefaults(data_->hardware);
  if (rc >= 0) rc = QkHardwareTcxoEnable(data_->hardware);
  return rc;
}

std::vector<TCapturedMessage> EngineContext::Sent() {
  std::lock_guard<std::mutex> hold(gSentLock);
  return gSent;
}

// Filters a copy, so the lock is not held during the search. The full word is compared: a request
// is found only when type includes the request bit.
std::vector<TCapturedMessage> EngineContext::Sent(u16 type) {
  std::vector<TCapturedMessage> out;
  for (const TCapturedMessage& m : Sent()) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

void EngineContext::ClearSent() {
  std::lock_guard<std::mutex> hold(gSentLock);
  gSent.clear();
}
