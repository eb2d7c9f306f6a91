// A real comm manager with the NMEA protocol on a CALLBACK interface that captures what it
// writes, and recorders bound for every message type the protocol delivers.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "records/message_payloads.h"
#include "records/nav_result.h"
#include "records/sat_info_list.h"
#include "support/nmea_lines.h"
#include "protocols/nmea/nmea.h"
#include "protocols/protocols.h"

namespace nmeatest {

// What a recorder copied out of a delivered payload (the payload lives only for the call).
struct Delivered {
  // Kept as delivered, request bit included, so a test can tell a request from plain data.
  u16 type = 0;
  u32 code = 0;
  u32 value = 0;
  u32 parameter = 0;
  TQkAgpsTime step{};
  std::string name;      // property name
  std::string text;      // property value, status text or command argument
  std::string sentence;  // the sentence text of the payload
  TQkNmeaSentence nmea{};
};

// Capture gets no context argument and Record ignores its own, so both report through these
// globals. SetUp resets them for each test.
inline std::string gCaptured;
inline std::vector<Delivered> gDelivered;
// A test sets this to make Record answer the protocol with a failure; the message is recorded all
// the same.
inline int gHandlerResult = 0;

inline int Capture(const void* bytes, u32 length) {
  gCaptured.append(static_cast<const char*>(bytes), length);
  return 0;
}

// Building a std::string from a null pointer is undefined, and the marker keeps a null apart from
// an empty text.
inline std::string Text(const char* s) { return s != nullptr ? s : "(null)"; }

inline int Record(void*, u16 type, u8, void* payload) {
  Delivered d;
  d.type = type;
  // The mask removes the request bit, so a request and its plain type share one case.
  switch (type & kQkMessageTypeMask) {
    case EQkMsgCommand: {
      const auto* c = static_cast<const TQkCommandRequest*>(payload);
      d.code = c->code;
      d.value = c->value;
      d.parameter = c->parameter;
      d.step = c->clockBiasStep;
      d.text = Text(c->argument);
      d.sentence = Text(c->sentence);
      break;
    }
    case EQkMsgPropSet:
    case EQkMsgPropGet:
    case EQkMsgProperty: {
      const auto* p = static_cast<const TQkPropertyRequest*>(payload);
      d.name = Text(p->name);
      // "(none)" means that the payload has no value at all, "(null)" that it has one whose text
      // is null.
      d.text = p->value != nullptr ? Text(p->value->value.text) : "(none)";
      break;
    }
    case EQkMsgStatus: {
      const auto* s = static_cast<const TQkNmeaStatus*>(payload);
      d.text = Text(s->text);
      d.sentence = Text(s->sentence);
      break;
    }
    // Any type without a case is read as a TQkNmeaSentence. Binding Record to a type with another
    // payload needs a case of its own.
    default: {
      const auto* s = static_cast<const TQkNmeaSentence*>(payload);
      d.nmea = *s;
      d.sentence = Text(s->sentence);
      // The copied struct still points at text that ends with the call, so the pointer is cleared
      // once the text is held in d.sentence.
      d.nmea.sentence = nullptr;
      break;
    }
  }
  gDelivered.push_back(d);
  return gHandlerResult;
}

class NmeaProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    gCaptured.clear();
    gDelivered.clear();
    gHandlerResult = 0;
    QkContextClear();
    ASSERT_EQ(QkTimeUtcGpsSet(TQkUtcGpsTime{2190, 18, 0}), 0);
    ASSERT_EQ(QkCommInterfacesRegister(), 0);
    ASSERT_EQ(QkProtocolsRegister(), 0);
    ASSERT_EQ(QkCommCreate(&mgr_, nullptr), 0);
    // The context entry and the CALLBACK object share the name CAPTURE, which ties the function to
    // the interface.
    ASSERT_EQ(QkContextRegister("CAPTURE", reinterpret_cast<void*>(&Capture)), 0);
    ASSERT_EQ(QkCommCreateObject(mgr_, "CAPTURE", "CALLBACK", nullptr), 0);
    ASSERT_EQ(QkCommCreateObject(mgr_, "NMEA", "NMEA", nullptr), 0);
    ASSERT_EQ(QkCommAttachInterface(mgr_, "NMEA", "CAPTURE"), 0);
    for (u16 type : {EQkMsgNavResult, EQkMsgSatInfoResult, EQkMsgStatus, EQkMsgProperty,
                     EQkMsgCommand, EQkMsgXlog, EQkMsgPropSet, EQkMsgRawResult,
                     EQkMsgNotification}) {
      ASSERT_EQ(QkCommAttachProtocol(mgr_, type, "NMEA"), 0);
    }
    ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgPropGet | kQkMessageRequest, "NMEA"), 0);
    // OR-ing in the request bit changes the type of the expression; the casts give the list the
    // single element type that the loop needs.
    for (u16 type : {u16(EQkMsgCommand | kQkMessageRequest), u16(EQkMsgPropGet | kQkMessageRequest),
                     u16(EQkMsgPropSet | kQkMessageRequest), u16(EQkMsgStatus),
                     u16(EQkMsgXlog), u16(EQkMsgNmea), u16(EQkMsgProperty)}) {
      ASSERT_EQ(QkCommSetMsgHandler(mgr_, "NMEA", type, Record, nullptr), 0);
    }
    ASSERT_EQ(QkCommStart(mgr_), 0);
    TQkCommObject* o = nullptr;
    ASSERT_EQ(QkCommGetProtocolByName(mgr_, "NMEA", &o), 0);
    nmea_ = reinterpret_cast<TQkCommProtocolNmea*>(o);
    // What the start writes is kept apart for tests that look at it, and gCaptured begins empty.
    startup_ = gCaptured;
    gCaptured.clear();
  }
  void TearDown() override {
    QkCommStop(mgr_);
    QkCommDestroy(&mgr_);
    // The descriptor table is global and outlives the manager, so null is registered for each name
    // up to the row without one, and the next SetUp registers anew.
    for (TQkLookupEntry* row = qkCommMgrFactoryObj; row->name != nullptr; ++row) {
      QkCommMgrRegisterDescriptor(row->name, nullptr);
    }
    QkContextClear();
  }


 public:
  int SendOne(u16 type, void* payload) {
    TQkCommMessage m{};
    m.count = 1;
    m.entries[0].type = type;
    m.entries[0].payload = payload;
    return QkCommMgrSend(mgr_, &m, nullptr);
  }
  // The sentences one message writes.
  std::vector<std::string> Sent(u16 type, void* payload, int* result = nullptr) {
    // Clearing first limits the result to this message. The capture is read as soon as the send
    // returns, so the sentences must be written within that call.
    gCaptured.clear();
    const int r = SendOne(type, payload);
    if (result != nullptr) *result = r;
    return NmeaSplitLines(gCaptured);
  }

 protected:
  int SetRate(const char* name, const char* value) {
    return QkCommPropertySet(mgr_, "NMEA", name, value);
  }
  // Leaves gDelivered and gCaptured as they are, so records add up over several calls.
  int Feed(const std::string& bytes) {
    return QkCommProtocolNmeaHandleIncoming(&nmea_->head, bytes.data(),
                                            static_cast<u32>(bytes.size()));
  }

  TQkCommMgr* mgr_ = nullptr;
  TQkCommProtocolNmea* nmea_ = nullptr;
  std::string startup_;
};

// Degrees per radian. Results hold latitude and longitude in radians: 48.1173 degrees is stored as
// about 0.8398.
constexpr double kDegrees = 57.29577951308232;

// A valid fix of 8 satellites at 2022-01-01 12:35:19.50 UTC (GPS week 2190, 563737.5 s with
// 18 leap seconds), 22.4 knots towards 84.4 degrees.
inline TQkNavResult Fix(double latitude, double longitude, double height) {
  TQkNavResult n{};
  n.status = 0;
  // Second 563737 is six days (518400) plus 45337 s, or 12:35:37 GPS time; less 18 leap seconds it
  // is 12:35:19 UTC.
  n.time = TQkAgpsTime{2190, 0, 563737, 500000000};
  n.latitude = latitude / kDegrees;
  n.longitude = longitude / kDegrees;
  n.height = height;
  // 22.4 knots is about 11.52 m/s. The cosine gives the north part, about 1.12, and the sine the
  // east part, about 11.47, matching the heading set below.
  const double speed = 22.4 / 1.9438452;  // m/s
  n.velocity[0] = speed * std::cos(84.4 / kDegrees);
  n.velocity[1] = speed * std::sin(84.4 / kDegrees);
  n.heading = 84.4;
  n.satellitesUsed = 8;
  // The number of entries must agree with satellitesUsed.
  const u8 svids[8] = {4, 5, 9, 12, 24, 25, 29, 31};
  std::memcpy(n.svids, svids, sizeof(svids));
  n.pdop = 1.8;
  n.hdop = 0.9;
  n.vdop = 1.5;
  return n;
}

// The sentence of that address among lines; empty when none.
inline std::string Find(const std::vector<std::string>& lines, const std::string& address) {
  for (const std::string& l : lines) {
    // The 2 counts the dollar sign and the comma: for GPGGA the first 7 characters must be
    // "$GPGGA,". The comma stops a longer address from matching, and the first match wins.
    if (l.compare(0, address.size() + 2, "$" + address + ",") == 0) return l;
  }
  return "";
}

}  // namespace nmeatest
