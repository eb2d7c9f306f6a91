// Comm manager with recording fake protocols and interfaces: object creation, routing of
// single- and multi-entry containers, incoming dispatch, start and stop, the COMM section of
// the configuration and the receiver thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/props/context.h"
#include "common/result_codes.h"

namespace {

// Every call a fake receives, in order: "<object>.<call>[:details]".
std::mutex gCallsLock;
// Shared by the test thread and the receiver thread, so Record, OnData and Calls hold gCallsLock
// while they touch it.
std::vector<std::string> gCalls;

// Builds the text under the lock and appends it, so entries from two threads never interleave. An
// object with an empty name is logged as "?".
void Record(const TQkCommObject* object, const std::string& call) {
  std::lock_guard<std::mutex> hold(gCallsLock);
  gCalls.push_back(std::string(object->name[0] != '\0' ? object->name : "?") + "." + call);
}

// The manager sees a TQkCommObject, the fakes see the whole struct. head must stay the first
// member, because AsFake casts the object pointer straight to Fake. The descriptor's instanceSize
// covers the extra fields. Tests set just the results they need and expect the rest, such as rate
// and receives, to start at zero.
struct Fake {
  TQkCommObject head;
  void* createContext;
  int connectResult;
  int sendResult;
  int startResult;
  u32 rate;
  // Atomic because the receiver thread increments it in Receive while the test polls it.
  std::atomic<int> receives;
  int receiveLimit;
};

Fake* AsFake(TQkCommObject* object) { return reinterpret_cast<Fake*>(object); }

// Keeps the context pointer so a test can compare it. The address 0xBAD is a marker for "fail
// creation"; it is compared and never dereferenced.
int FakeCreate(TQkCommObject* object, void* context) {
  AsFake(object)->createContext = context;
  return context == reinterpret_cast<void*>(0xBAD) ? EQkInitFailure : EQkOk;
}
int FakeStart(TQkCommObject* o) {
  Record(o, "Start");
  return AsFake(o)->startResult;
}
int FakeStop(TQkCommObject* o) {
  Record(o, "Stop");
  return EQkOk;
}
// Gets the address of the object pointer but records the call and nothing more: it neither frees
// the object nor clears the pointer.
int FakeDestroy(TQkCommObject** o) {
  Record(*o, "Destroy");
  return EQkOk;
}
int FakeConnect(TQkCommObject* o) {
  Record(o, "Connect");
  return AsFake(o)->connectResult;
}
int FakeDisConnect(TQkCommObject* o) {
  Record(o, "DisConnect");
  return EQkOk;
}
// "Send:<type>@<seconds>,..." for each entry.
int FakeProtocolSend(TQkCommObject* o, TQkCommMessage* m) {
  std::string text = "Send:";
  for (u32 i = 0; i < m->count; ++i) {
    // The type is printed in decimal with its class bit, so 0x8003 at second 77 reads "32771@77".
    // The comma goes before every entry but the first.
    text += (i ? "," : "") + std::to_string(m->entries[i].type) + "@" +
            std::to_string(m->entries[i].time.seconds);
  }
  Record(o, text);
  return AsFake(o)->sendResult;
}
// Logs the length alone. FakeProtocolSend does not hand bytes on, so a protocol's send leaves no
// interface Send in the log.
int FakeInterfaceSend(TQkCommObject* o, const void*, u32 length) {
  Record(o, "Send:" + std::to_string(length));
  return EQkOk;
}
// The string is built from pointer and length, so the bytes need no terminating zero.
int FakeHandleIncoming(TQkCommObject* o, const void* bytes, u32 length) {
  Record(o, "Incoming:" + std::string(static_cast<const char*>(bytes), length));
  return EQkOk;
}

int SetRate(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*, int,
            int) {
  // The row in kFakeProperties declares EQkVariantU32, and this reads u32Value without checking
  // the kind. Tests pass the text "250" and find 250 here, so the conversion has happened before
  // the setter runs. The context is the object that owns the property.
  AsFake(static_cast<TQkCommObject*>(context))->rate = value->value.u32Value;
  return EQkOk;
}

// RATE has a setter and no getter, which is why reading it gives EQkMissingGetMethod. The row with
// a null name ends the table.
const TQkPropertyRow kFakeProperties[] = {
    {EQkPropertyWriteOnly, "RATE", EQkVariantU32, nullptr, SetRate, nullptr, 0, 0, nullptr, nullptr,
     nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

// One fake type of each kind; interfaces have the byte Send, Connect and DisConnect.
TQkCommObjectDescriptor FakeDescriptor(u32 kind) {
  // Zero-initialised, so the callbacks not set below stay null.
  TQkCommObjectDescriptor d{};
  d.instanceSize = sizeof(Fake);
  d.kind = kind;
  d.properties = kFakeProperties;
  d.create = FakeCreate;
  d.start = FakeStart;
  d.stop = FakeStop;
  d.destroy = FakeDestroy;
  // The kind decides which member of send is filled: the protocol form takes a message container,
  // the interface form takes bytes and a length. Incoming data goes to protocols, connecting to
  // interfaces.
  if (kind == kQkCommKindProtocol) {
    d.send.protocol = FakeProtocolSend;
    d.incoming.handleIncoming = FakeHandleIncoming;
  } else {
    d.send.interface = FakeInterfaceSend;
    d.connect = FakeConnect;
    d.disconnect = FakeDisConnect;
  }
  return d;
}

// Static storage keeps the addresses given to QkCommMgrRegisterDescriptor in SetUp valid for the
// whole run.
const TQkCommObjectDescriptor kProtocol = FakeDescriptor(kQkCommKindProtocol);
const TQkCommObjectDescriptor kInterface = FakeDescriptor(kQkCommKindInterface);

// Engine handlers: record the call and its context.
int OnData(void* context, u16 type, u8 request, void*) {
  // Appends directly instead of through Record, since a handler has a context but no TQkCommObject
  // to name.
  std::lock_guard<std::mutex> hold(gCallsLock);
  gCalls.push_back("handler:" + std::to_string(type) + ":" + std::to_string(request) +
                   (context != nullptr ? ":ctx" : ""));
  // A value other than 0, so a test that gets 5 back knows the handler ran and its result was
  // passed through.
  return 5;
}

// Lets the manager resolve a handler by its text name, as HANDLER in the configuration does. A
// name that is not in the table, such as "OnNothing", gives EQkNotFound.
const TQkLookupEntry kHandlerNames[] = {
    {"OnData", reinterpret_cast<intptr_t>(&OnData)},
    {nullptr, 0},
};

// Each test gets a new manager and an empty call log. The descriptors are registered before any
// object is created, and the manager is destroyed before they are removed again.
class CommMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    ClearDescriptors();  // another test may have registered the real interfaces
    // SERIAL stays without a descriptor on purpose: two tests use it as a type that is known by
    // name but cannot be created.
    for (const char* p : {"NMEA", "FILE", "SUPL"}) QkCommMgrRegisterDescriptor(p, &kProtocol);
    for (const char* i : {"DUMMY", "TCP"}) QkCommMgrRegisterDescriptor(i, &kInterface);
    ASSERT_EQ(QkCommCreate(&mgr_, kHandlerNames), 0);
  }
  void TearDown() override {
    // The start and stop test destroys the manager itself, which sets mgr_ to null, so this must
    // not be done twice.
    if (mgr_ != nullptr) QkCommDestroy(&mgr_);
    ClearDescriptors();
    QkContextClear();
  }
  // Registering null removes the descriptor but leaves the row, so the type name remains known to
  // the factory. The loop relies on a last row with a null name.
  static void ClearDescriptors() {
    for (TQkLookupEntry* row = qkCommMgrFactoryObj; row->name != nullptr; ++row) {
      QkCommMgrRegisterDescriptor(row->name, nullptr);
    }
  }

  // Kind 0 matches protocols and interfaces alike. A miss is reported through EXPECT, since ASSERT
  // cannot be used in a function that returns a value; the result is then null, and a caller must
  // not go on to dereference it.
  TQkCommObject* Object(const char* name) {
    TQkCommObject* o = nullptr;
    EXPECT_EQ(FindObject(mgr_, name, 0, &o), 0) << name;
    return o;
  }
  // A failing ASSERT leaves this helper, not the test that called it, so the test continues
  // without the object.
  void Make(const char* name, const char* type) {
    ASSERT_EQ(QkCommCreateObject(mgr_, name, type, nullptr), 0) << name;
  }
  // Swapping empties the log, so each call returns what was recorded since the one before. A bare
  // Calls() in a test throws away the records of its set-up.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(gCallsLock);
    std::vector<std::string> out;
    out.swap(gCalls);
    return out;
  }

  // Fills the container in list order, with count serving as the next index from 0. There is no
  // bounds check, so the list must fit the entries array.
  static TQkCommMessage Message(std::initializer_list<std::pair<u16, u32>> entries) {
    TQkCommMessage m{};
    for (auto& [type, seconds] : entries) {
      m.entries[m.count].type = type;
      m.entries[m.count].time.seconds = seconds;
      ++m.count;
    }
    return m;
  }

  TQkCommMgr* mgr_ = nullptr;
};

using V = std::vector<std::string>;

TEST_F(CommMgr, CreateObjectChecksNamesCountTypesAndContexts) {
  // The limit lies between these two lines: 33 characters are refused, 32 are accepted.
  EXPECT_EQ(QkCommCreateObject(mgr_, std::string(33, 'n').c_str(), "NMEA", nullptr),
            EQkInvalidArgument);
  EXPECT_EQ(QkCommCreateObject(mgr_, std::string(32, 'n').c_str(), "NMEA", nullptr), 0);
  // Type names are compared with case: "nmea" does not find NMEA.
  EXPECT_EQ(QkCommCreateObject(mgr_, "x", "nmea", nullptr), EQkNotFound);
  // A factory row without descriptor creates nothing and succeeds.
  EXPECT_EQ(QkCommCreateObject(mgr_, "serial", "SERIAL", nullptr), 0);
  // The 32-character object is the one counted; the SERIAL call returned 0 without adding
  // anything.
  EXPECT_EQ(mgr_->objectCount, 1u);
  EXPECT_EQ(QkCommCreateObject(mgr_, "x", "NMEA", "NOT-REGISTERED"), EQkNotFound);
  // Static because the registered address outlives this function body: contexts are cleared in
  // TearDown.
  static int shared = 0;
  ASSERT_EQ(QkContextRegister("COMMTEST", &shared), 0);
  EXPECT_EQ(QkCommCreateObject(mgr_, "ctx", "FILE", "COMMTEST"), 0);
  EXPECT_EQ(AsFake(Object("ctx"))->createContext, &shared);
  EXPECT_STREQ(Object("ctx")->typeName, "FILE");
  EXPECT_EQ(Object("ctx")->manager, mgr_);
  ASSERT_EQ(QkContextRegister("COMMBAD", reinterpret_cast<void*>(0xBAD)), 0);
  EXPECT_EQ(QkCommCreateObject(mgr_, "bad", "FILE", "COMMBAD"), EQkInitFailure);
  TQkCommObject* found = nullptr;
  // An object whose create callback failed must not be found afterwards.
  EXPECT_EQ(FindObject(mgr_, "bad", 0, &found), EQkNotFound);
  EXPECT_EQ(FindObject(mgr_, "ctx", kQkCommKindInterface, &found), EQkNotFound);
  // Names come from the current count, so each one is different. Once the table is full, even a
  // valid name and type are refused.
  while (mgr_->objectCount < kQkCommMaxObjects) {
    Make(("p" + std::to_string(mgr_->objectCount)).c_str(), "NMEA");
  }
  EXPECT_EQ(QkCommCreateObject(mgr_, "21st", "NMEA", nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkCommCreateObject(nullptr, "x", "NMEA", nullptr), EQkNullPointer);
}

// A TIME request attached to FILE in slot 0 and SUPL in slot 1 reaches both in slot order,
// each framed by its interfaces, with the given time.
TEST_F(CommMgr, SingleEntryReachesEverySlotInOrder) {
  Make("file", "FILE");
  Make("supl", "SUPL");
  Make("d1", "DUMMY");
  Make("d2", "DUMMY");
  ASSERT_EQ(QkCommAttachInterface(mgr_, "file", "d1"), 0);
  ASSERT_EQ(QkCommAttachInterface(mgr_, "supl", "d2"), 0);
  ASSERT_EQ(QkCommAttachOutgoingMessage(mgr_, EQkMsgTime, "file", kQkMessageClassRequest), 0);
  ASSERT_EQ(QkCommAttachOutgoingMessage(mgr_, EQkMsgTime, "supl", kQkMessageClassRequest), 0);
  // The indexes are message type, slot and class, where class 0 is DATA and 1 is REQUEST.
  EXPECT_EQ(mgr_->attachments[EQkMsgTime][0][1], Object("file"));
  EXPECT_EQ(mgr_->attachments[EQkMsgTime][1][1], Object("supl"));
  Calls();

  // Bit 0x8000 marks the REQUEST class and the low bits hold the type, here 3 for TIME. The
  // entry's own second 1 is replaced by 77 from now.
  TQkCommMessage m = Message({{0x8003, 1}});
  TQkAgpsTime now{};
  now.seconds = 77;
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, &now), 0);
  EXPECT_EQ(Calls(), (V{"d1.Connect", "file.Send:32771@77", "d1.DisConnect", "d2.Connect",
                        "supl.Send:32771@77", "d2.DisConnect"}));
  // The DATA class of the same type has no route: dropped silently.
  m = Message({{3, 1}});
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), 0);
  EXPECT_TRUE(Calls().empty());
  m.count = 0;
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), 0);
  // Type 37 is out of range and reported, unlike a valid type without a route, which returns 0.
  m = Message({{37, 1}});
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), EQkOutOfBounds);

  // A failed Connect skips Send and DisConnect; a failed Send leaves the interfaces connected.
  AsFake(Object("d1"))->connectResult = EQkNetworkDown;
  AsFake(Object("supl"))->sendResult = EQkBusy;
  m = Message({{0x8003, 1}});
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), EQkNetworkDown);  // the first failure
  // The failure in slot 0 does not stop slot 1 from being tried. EQkBusy from supl comes later and
  // does not replace the first result. With no time given, the entry keeps its second 1.
  EXPECT_EQ(Calls(), (V{"d1.Connect", "d2.Connect", "supl.Send:32771@1"}));
}

// Entries for A, B, A become one container of two for A and one of one for B; only entries
// without a time of their own take the given time.
TEST_F(CommMgr, MultiEntryContainersAreGroupedPerProtocol) {
  Make("a", "NMEA");
  Make("b", "FILE");
  Make("ia", "DUMMY");
  Make("ib", "DUMMY");
  ASSERT_EQ(QkCommAttachInterface(mgr_, "a", "ia"), 0);
  ASSERT_EQ(QkCommAttachInterface(mgr_, "b", "ib"), 0);
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgNavResult, "a"), 0);
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgStatus, "b"), 0);
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgSatInfoResult, "a"), 0);
  Calls();
  // Types 22 and 23 go to a, type 10 to b. Groups go out in order of first appearance, so a gets
  // 22 and 23 together before b gets 10. Entry 22 keeps its 5, the two zeros become 9.
  TQkCommMessage m = Message({{22, 5}, {10, 0}, {23, 0}});
  TQkAgpsTime now{};
  now.week = 1;
  now.seconds = 9;
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, &now), 0);
  EXPECT_EQ(Calls(), (V{"ia.Connect", "a.Send:22@5,23@9", "ia.DisConnect", "ib.Connect",
                        "b.Send:10@9", "ib.DisConnect"}));
  EXPECT_EQ(m.entries[1].time.seconds, 0u);  // the caller's container is left as it was

  // An invalid entry is not routed; the valid ones are still sent and the result says -8.
  m = Message({{22, 1}, {40, 1}, {10, 1}});
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), EQkOutOfBounds);
  EXPECT_EQ(Calls(), (V{"ia.Connect", "a.Send:22@1", "ia.DisConnect", "ib.Connect",
                        "b.Send:10@1", "ib.DisConnect"}));
}

// The mended framing: a protocol on two interfaces gets each group once, between the
// Connects and DisConnects of both; a protocol without interfaces gets only single entries.
TEST_F(CommMgr, GroupsGoOncePerProtocolAndNeedAnInterface) {
  Make("nmea", "NMEA");
  Make("lonely", "FILE");
  Make("i1", "DUMMY");
  Make("i2", "TCP");
  ASSERT_EQ(QkCommAttachInterface(mgr_, "nmea", "i1"), 0);
  ASSERT_EQ(QkCommAttachInterface(mgr_, "nmea", "i2"), 0);
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgNavResult, "nmea"), 0);
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgNavResult, "lonely"), 0);
  Calls();
  // Two entries take the grouped path. lonely is routed for type 22 but has no interface, so it
  // gets nothing, and the result is still 0.
  TQkCommMessage m = Message({{22, 1}, {22, 2}});
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), 0);
  EXPECT_EQ(Calls(), (V{"i1.Connect", "i2.Connect", "nmea.Send:22@1,22@2", "i1.DisConnect",
                        "i2.DisConnect"}));
  m = Message({{22, 3}});
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), 0);
  EXPECT_EQ(Calls(), (V{"i1.Connect", "i2.Connect", "nmea.Send:22@3", "i1.DisConnect",
                        "i2.DisConnect", "lonely.Send:22@3"}));
  // An interface whose Connect fails is left out of the frame; the others still carry it.
  AsFake(Object("i1"))->connectResult = EQkNetworkDown;
  m = Message({{22, 1}, {22, 2}});
  // The result is 0 although i1 failed, because i2 connected. With a sole interface that fails,
  // SingleEntryReachesEverySlotInOrder expects EQkNetworkDown instead. i1 gets no DisConnect, as
  // it never connected.
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), 0);
  EXPECT_EQ(Calls(), (V{"i1.Connect", "i2.Connect", "nmea.Send:22@1,22@2", "i2.DisConnect"}));
}

// A protocol in two slots of one type gets each entry twice; a group holds at most ten.
TEST_F(CommMgr, GroupsHoldTenEntries) {
  Make("p", "NMEA");
  Make("i", "DUMMY");
  ASSERT_EQ(QkCommAttachInterface(mgr_, "p", "i"), 0);
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgStatus, "p"), 0);
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgStatus, "p"), 0);
  Calls();
  TQkCommMessage m = Message({{10, 1}, {10, 2}});
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), 0);
  // Index 0 is the Connect and index 1 the Send. The copies for the two slots stay side by side:
  // entry 1 twice, then entry 2 twice.
  EXPECT_EQ(Calls()[1], "p.Send:10@1,10@1,10@2,10@2");
  m = Message({{10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}, {10, 6}});
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), 0);
  // Six entries in two slots make twelve copies; the group is full after the fifth entry, so both
  // copies of the sixth are dropped while the send still returns 0.
  EXPECT_EQ(Calls()[1], "p.Send:10@1,10@1,10@2,10@2,10@3,10@3,10@4,10@4,10@5,10@5");
  // A fifth slot is refused without attaching.
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgStatus, "p"), 0);
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgStatus, "p"), 0);
  // The caller cannot tell from the result that nothing was attached: it is 0, as for the four
  // before.
  EXPECT_EQ(QkCommAttachProtocol(mgr_, EQkMsgStatus, "p"), 0);
  EXPECT_EQ(QkCommAttachProtocol(mgr_, 37, "p"), EQkOutOfBounds);
  EXPECT_EQ(QkCommAttachProtocol(mgr_, EQkMsgStatus, "none"), EQkNotFound);
  EXPECT_EQ(QkCommAttachInterface(mgr_, "p", "none"), EQkGeneralError);
  // Class 2 is neither DATA (0) nor REQUEST (1).
  EXPECT_EQ(QkCommAttachOutgoingMessage(mgr_, EQkMsgStatus, "p", 2), EQkNotSupported);
}

// PROP-SET first tries the protocol's own table; everything else goes to the bound handler.
TEST_F(CommMgr, IncomingMessagesReachTheProtocolOrTheirHandler) {
  Make("nmea", "NMEA");
  TQkCommObject* p = Object("nmea");
  TQkVariant value{};
  value.kind = EQkVariantText;
  value.value.text = "250";
  TQkCommPropertySet own{"RATE", &value};
  EXPECT_EQ(QkCommProtocolHandleMsg(p, EQkMsgPropSet, &own), 0);
  EXPECT_EQ(AsFake(p)->rate, 250u);
  // CONFIG/X is not in the protocol's table and no handler is bound yet, so there is nobody to
  // take it.
  TQkCommPropertySet engine{"CONFIG/X", &value};
  EXPECT_EQ(QkCommProtocolHandleMsg(p, EQkMsgPropSet, &engine), EQkNotSupported);

  static int engineContext = 0;
  ASSERT_EQ(QkCommAttachIncomingMessage(mgr_, EQkMsgPropSet, "nmea", "OnData",
                                        kQkMessageClassData),
            0);
  // With a null handler the call sets the context and leaves the bound OnData in place, as the
  // ":ctx" in the log below shows. No protocol is named here.
  ASSERT_EQ(QkCommSetMsgHandler(mgr_, nullptr, EQkMsgPropSet, nullptr, &engineContext), 0);
  ASSERT_EQ(QkCommAttachIncomingMessage(mgr_, EQkMsgCommand, "nmea", "OnData",
                                        kQkMessageClassRequest),
            0);
  Calls();
  value.value.text = "300";
  EXPECT_EQ(QkCommProtocolHandleMsg(p, EQkMsgPropSet, &own), 0);
  EXPECT_EQ(AsFake(p)->rate, 300u);
  EXPECT_EQ(QkCommProtocolHandleMsg(p, EQkMsgPropSet, &engine), 5);
  EXPECT_EQ(QkCommProtocolHandleMsg(p, 0x8000 | EQkMsgCommand, nullptr), 5);
  // Setting RATE leaves no handler record, because the protocol's table consumed it. 32788 is
  // 0x8000 plus 20: the handler gets the type with its class bit and the request flag separately.
  EXPECT_EQ(Calls(), (V{"handler:18:0:ctx", "handler:32788:1"}));

  TQkCommPropertySet noName{nullptr, &value};
  TQkCommPropertySet noValue{"RATE", nullptr};
  // A set without name, value or content is refused before the lookup, even though a handler for
  // PROP-SET is bound.
  EXPECT_EQ(QkCommProtocolHandleMsg(p, EQkMsgPropSet, &noName), EQkInvalidArgument);
  EXPECT_EQ(QkCommProtocolHandleMsg(p, EQkMsgPropSet, &noValue), EQkInvalidArgument);
  EXPECT_EQ(QkCommProtocolHandleMsg(p, EQkMsgPropSet, nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkCommProtocolHandleMsg(p, 37, nullptr), EQkNotSupported);
  EXPECT_EQ(QkCommProtocolHandleMsg(p, 0x8000 | 37, nullptr), EQkNotSupported);
  EXPECT_EQ(QkCommProtocolHandleMsg(p, EQkMsgCommand, nullptr), EQkNotSupported);  // DATA unbound
  EXPECT_TRUE(Calls().empty());

  EXPECT_EQ(QkCommSetMsgHandler(mgr_, "nmea", 0, OnData, nullptr), EQkNotFound);
  EXPECT_EQ(QkCommSetMsgHandler(mgr_, "none", EQkMsgTime, OnData, nullptr), EQkNotFound);
  EXPECT_EQ(QkCommAttachIncomingMessage(mgr_, EQkMsgTime, "nmea", "OnNothing", 0), EQkNotFound);
}

TEST_F(CommMgr, StartAndStopWalkProtocolsAndInterfaces) {
  Make("nmea", "NMEA");
  Make("bare", "FILE");
  Make("late", "SUPL");
  Make("i1", "DUMMY");
  Make("i2", "TCP");
  ASSERT_EQ(QkCommAttachInterface(mgr_, "nmea", "i1"), 0);
  ASSERT_EQ(QkCommAttachInterface(mgr_, "nmea", "i2"), 0);
  ASSERT_EQ(QkCommAttachInterface(mgr_, "late", "i1"), 0);
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgNavResult, "nmea"), 0);
  Calls();
  EXPECT_EQ(QkCommStart(mgr_), 0);
  // Each protocol starts its interfaces before itself, and i1 is shared, so it is started twice.
  // late is started without any message route because it has an interface; bare has none and is
  // skipped.
  EXPECT_EQ(Calls(), (V{"i1.Start", "i2.Start", "nmea.Start", "i1.Start", "late.Start"}));
  EXPECT_NE(QkCommFlags(Object("nmea")) & kQkCommStarted, 0u);
  EXPECT_EQ(QkCommFlags(Object("bare")) & kQkCommStarted, 0u);
  // Attached after start: started at once.
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgTime | 0x8000, "late"), 0);
  // The shared i1 gets another Start although it is already running, so an interface's start
  // callback must tolerate repeats.
  EXPECT_EQ(Calls(), (V{"i1.Start", "late.Start"}));
  EXPECT_EQ(QkCommStop(mgr_), 0);
  // Stop also takes interfaces before their protocol, but here late comes before nmea, which is
  // not the order of the start. i1 is stopped once for each of its two protocols.
  EXPECT_EQ(Calls(), (V{"i1.Stop", "late.Stop", "i1.Stop", "i2.Stop", "nmea.Stop"}));
  EXPECT_EQ(QkCommFlags(Object("i2")) & kQkCommStarted, 0u);
  // A protocol whose Start fails gives -1.
  AsFake(Object("nmea"))->startResult = EQkBusy;
  // The overall result stays 0 when nmea fails to start; the missing kQkCommStarted flag is what
  // shows it.
  EXPECT_EQ(QkCommStart(mgr_), 0);
  EXPECT_EQ(QkCommFlags(Object("nmea")) & kQkCommStarted, 0u);
  Calls();
  QkCommDestroy(&mgr_);
  // Objects are destroyed in creation order, and destroying them issues no Stop.
  EXPECT_EQ(Calls(), (V{"nmea.Destroy", "bare.Destroy", "late.Destroy", "i1.Destroy",
                        "i2.Destroy"}));
  EXPECT_EQ(mgr_, nullptr);
}

// The COMM section: objects, their settings, attachments and handler bindings, checked by a
// send and an incoming message.
TEST_F(CommMgr, CommSectionSetsUpObjectsRoutesAndHandlers) {
  const TQkXmlTag root[] = {
      {"COMM", nullptr, QkXmlDefaultReader, nullptr, gCommMgrXmlTags, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  std::string text =
      "<COMM>\n"
      "  <INTERFACE NAME=\"dummy\" TYPE=\"DUMMY\"><PROPERTY NAME=\"RATE\" VALUE=\"7\"/></INTERFACE>\n"
      "  <INTERFACE NAME=\"tcp\" TYPE=\"TCP\"/>\n"
      "  <INTERFACE NAME=\"serial\" TYPE=\"SERIAL\"><PROPERTY NAME=\"RATE\" VALUE=\"1\"/></INTERFACE>\n"
      "  <PROTOCOL NAME=\"file\" TYPE=\"FILE\" INTERFACE=\"dummy\">\n"
      "    <PROPERTY NAME=\"RATE\" VALUE=\"3\"/>\n"
      "  </PROTOCOL>\n"
      "  <PROTOCOL NAME=\"nmea\" TYPE=\"NMEA\" INTERFACE=\"tcp\" INTERFACE2=\"missing\">\n"
      "    <PROPERTY NAME=\"RATE\" VALUE=\"4\"/>\n"
      "  </PROTOCOL>\n"
      "  <MESSAGE NAME=\"TIME\" PROTOCOL=\"file\" TYPE=\"REQUEST\" DIRECTION=\"OUTGOING\"/>\n"
      "  <MESSAGE NAME=\"COMMAND\" PROTOCOL=\"nmea\" TYPE=\"REQUEST\" DIRECTION=\"INCOMING\" HANDLER=\"OnData\"/>\n"
      "  <MESSAGE NAME=\"STATUS\" PROTOCOL=\"nmea\" HANDLER=\"OnData\"/>\n"
      "  <MESSAGE NAME=\"NO-SUCH-TYPE\" PROTOCOL=\"nmea\"/>\n"
      "</COMM>\n";
  // Parsing succeeds although the text names a missing interface, a type without descriptor and an
  // unknown message; such elements are passed over and the rest takes effect.
  ASSERT_EQ(QkXmlParseText(text.data(), root, mgr_), 0);
  ASSERT_EQ(mgr_->objectCount, 4u);  // SERIAL has no descriptor here
  EXPECT_EQ(AsFake(Object("dummy"))->rate, 7u);
  EXPECT_EQ(AsFake(Object("file"))->rate, 3u);
  EXPECT_EQ(AsFake(Object("nmea"))->rate, 0u);  // its last attach failed
  EXPECT_EQ(Object("file")->protocol.interfaces[0], Object("dummy"));
  // tcp was attached before INTERFACE2 failed and stays attached, while the PROPERTY inside that
  // element was not applied.
  EXPECT_EQ(Object("nmea")->protocol.interfaceCount, 1u);
  EXPECT_EQ(mgr_->attachments[EQkMsgTime][0][1], Object("file"));
  // An INCOMING message binds a handler and adds no outgoing route.
  EXPECT_EQ(mgr_->attachments[EQkMsgCommand][0][1], nullptr);
  // STATUS gives no DIRECTION and gets both: this route, and the handler called further down.
  EXPECT_EQ(mgr_->attachments[EQkMsgStatus][0][0], Object("nmea"));  // no TYPE: DATA
  // Handlers are indexed by type * 2 + class, so this is the REQUEST handler of TIME, left null by
  // DIRECTION OUTGOING.
  EXPECT_EQ(Object("file")->protocol.handlers[EQkMsgTime * 2 + 1], nullptr);

  Calls();
  TQkCommMessage m = Message({{0x8003, 1}});
  EXPECT_EQ(QkCommMgrSend(mgr_, &m, nullptr), 0);
  EXPECT_EQ(Calls(), (V{"dummy.Connect", "file.Send:32771@1", "dummy.DisConnect"}));
  EXPECT_EQ(QkCommProtocolHandleMsg(Object("nmea"), 0x8000 | EQkMsgCommand, nullptr), 5);
  EXPECT_EQ(QkCommProtocolHandleMsg(Object("nmea"), EQkMsgStatus, nullptr), 5);
  EXPECT_EQ(Calls(), (V{"handler:32788:1", "handler:10:0"}));
}

// The receiver thread calls receive while the interface is started, sleeps while it is not,
// and ends when the peer is gone; what it reads reaches every attached protocol.
int Receive(TQkCommObject* interface) {
  Fake* fake = AsFake(interface);
  int n = ++fake->receives;
  // Delivers before the limit is checked, so the read that reports EQkPeerGone still reaches the
  // protocols. With a limit of 3, the third call delivers and then ends the thread.
  QkCommCallAttachedProtocols(interface, "abc", 3);
  return n >= fake->receiveLimit ? EQkPeerGone : EQkOk;
}

TEST_F(CommMgr, ReceiverThreadReadsWhileStartedAndEndsOnPeerGone) {
  Make("p1", "NMEA");
  Make("p2", "FILE");
  Make("in", "TCP");
  ASSERT_EQ(QkCommAttachInterface(mgr_, "p1", "in"), 0);
  ASSERT_EQ(QkCommAttachInterface(mgr_, "p2", "in"), 0);
  TQkCommObject* in = Object("in");
  AsFake(in)->receiveLimit = 3;
  ASSERT_EQ(QkCommReceiverStart(in, "TCPR", Receive, 0x4000, 0, 4), 0);
  ASSERT_NE(in->interface.receiver, nullptr);
  // Not started: it waits on its wake event without reading.
  for (int i = 0; i < 50 && (QkCommFlags(in) & kQkCommWoken) == 0; ++i) {
    QkThreadEventSignal(in->interface.receiver);
    usleep(1000);
  }
  EXPECT_EQ(AsFake(in)->receives.load(), 0);
  ASSERT_EQ(QkCommStart(mgr_), 0);
  EXPECT_EQ(QkCommReceiverStart(in, "TCPR", Receive, 0x4000, 0, 4), 0);  // only wakes it
  // Waits up to about two seconds for the third read, so a thread that never reads fails the test
  // instead of hanging it.
  for (int i = 0; i < 2000 && AsFake(in)->receives.load() < 3; ++i) usleep(1000);
  // Ends the receiver before the counts are checked. Exactly 3 then proves that it did not read on
  // after EQkPeerGone.
  EXPECT_EQ(QkCommReceiverDestroy(in), 0);
  EXPECT_EQ(AsFake(in)->receives.load(), 3);
  EXPECT_EQ(in->interface.receiver, nullptr);
  size_t incoming = 0;
  for (const auto& call : Calls()) incoming += call.find(".Incoming:abc") != std::string::npos;
  // Three reads, each passed to p1 and p2, make six records.
  EXPECT_EQ(incoming, 6u);
}

}  // namespace

namespace {

// The calls kept for tools: lookups, settings of named objects and detaching.
TEST_F(CommMgr, NamedLookupsSettingsAndDetaching) {
  Make("nmea", "NMEA");
  Make("i1", "DUMMY");
  Make("i2", "TCP");
  TQkCommObject* p = nullptr;
  EXPECT_EQ(QkCommGetProtocolByName(mgr_, "nmea", &p), 0);
  EXPECT_EQ(p, Object("nmea"));
  EXPECT_EQ(QkCommGetProtocolByName(mgr_, "i1", &p), EQkNotFound);
  // i2 exists but has no protocol attached, and the answer is 2; an unknown name gives an error
  // code instead.
  EXPECT_EQ(QkCommInterfaceInUse(mgr_, "i2"), 2);
  EXPECT_EQ(QkCommInterfaceInUse(mgr_, "none"), EQkGeneralError);

  EXPECT_EQ(QkCommPropertySet(mgr_, "i1", "RATE", "12"), 0);
  EXPECT_EQ(AsFake(Object("i1"))->rate, 12u);
  TQkVariant v{};
  EXPECT_EQ(QkCommGetParam(mgr_, "i1", "RATE", &v), EQkMissingGetMethod);  // write-only row
  EXPECT_EQ(QkCommPropertySet(mgr_, "i1", "NONE", "1"), EQkNotFound);
  EXPECT_EQ(QkCommPropertySet(mgr_, "none", "RATE", "1"), EQkNotFound);

  ASSERT_EQ(QkCommAttachInterface(mgr_, "nmea", "i1"), 0);
  ASSERT_EQ(QkCommAttachInterface(mgr_, "nmea", "i2"), 0);
  ASSERT_EQ(QkCommAttachProtocolByName(mgr_, "TIME", "nmea"), 0);
  // Sets p again within the check, since the failed lookup of "i1" above was given its address.
  // Attaching by name without a class fills both the DATA and the REQUEST column.
  EXPECT_EQ(mgr_->attachments[EQkMsgTime][0][0], p = Object("nmea"));
  EXPECT_EQ(mgr_->attachments[EQkMsgTime][0][1], p);
  EXPECT_EQ(QkCommAttachProtocolByName(mgr_, "NO-TYPE", "nmea"), EQkNotFound);
  Calls();
  EXPECT_EQ(QkCommDetachInterface(mgr_, "nmea", "i1"), 0);
  EXPECT_EQ(p->protocol.interfaceCount, 1u);
  // i2 moves down to index 0, so the list has no gap. The link is removed on the interface's side
  // too.
  EXPECT_EQ(p->protocol.interfaces[0], Object("i2"));
  EXPECT_EQ(Object("i1")->interface.protocolCount, 0u);
  // The class bit limits the detach to REQUEST, so the DATA route stays until the detach by name.
  EXPECT_EQ(QkCommDetachProtocol(mgr_, 0x8000 | EQkMsgTime, "nmea"), 0);
  EXPECT_EQ(mgr_->attachments[EQkMsgTime][0][1], nullptr);
  EXPECT_EQ(mgr_->attachments[EQkMsgTime][0][0], p);
  EXPECT_EQ(QkCommDetachProtocolByName(mgr_, "TIME", "nmea"), 0);
  EXPECT_EQ(mgr_->attachments[EQkMsgTime][0][0], nullptr);
  EXPECT_EQ(QkCommDetachProtocol(mgr_, 0, "nmea"), EQkNotFound);
  // Detaching calls Stop even though nothing was started here. i1.Stop belongs to the interface
  // detach, and the two pairs of i2 and nmea to the protocol detaches after it.
  EXPECT_EQ(Calls(), (V{"i1.Stop", "i2.Stop", "nmea.Stop", "i2.Stop", "nmea.Stop"}));
}

}  // namespace
