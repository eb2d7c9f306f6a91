// The comm manager: up to 20 comm objects (protocols and the interfaces they write to), the
// outgoing routing table of message type and class to protocols, the per-protocol incoming
// handlers, and the receiver threads of interfaces that read by themselves.
// Records: EQkMessageType, TQkCommMessage, TQkCommMessageData, TQkCommObjectDescriptor,
// TQkCommObject, TQkCommMgr; tables gMessageType, gMessageClass, qkCommMgrFactoryObj and
// gCommMgrXmlTags (the COMM section's INTERFACE, PROTOCOL and MESSAGE elements).
#pragma once
#include "common/lock.h"
#include "common/props/lookup.h"
#include "common/props/property.h"
#include "common/props/xml.h"
#include "common/thread.h"
#include "common/time.h"
#include "common/types.h"

enum EQkMessageType : u16 {
  EQkMsgEphemeris = 1,
  EQkMsgAlmanac = 2,
  EQkMsgTime = 3,
  EQkMsgPosition = 4,
  EQkMsgLtEphemeris = 5,
  EQkMsgIonosphere = 6,
  EQkMsgIonoMap = 7,
  EQkMsgProperty = 8,
  EQkMsgTlm = 9,
  EQkMsgStatus = 10,
  EQkMsgResults = 11,
  EQkMsgLog = 12,
  EQkMsgNmea = 13,
  EQkMsgNotification = 14,
  EQkMsgBits = 15,
  EQkMsgSaEphemeris = 16,
  EQkMsgCtrl = 17,
  EQkMsgPropSet = 18,
  EQkMsgPropGet = 19,
  EQkMsgCommand = 20,
  EQkMsgRawResult = 21,
  EQkMsgNavResult = 22,
  EQkMsgSatInfoResult = 23,
  EQkMsgInitialEphemeris = 24,
  EQkMsgInitialAlmanac = 25,
  EQkMsgInitialIonosphere = 26,
  EQkMsgInitialBits = 27,
  EQkMsgInitialTlm = 28,
  EQkMsgInitialLtEphemeris = 29,
  EQkMsgHca = 30,
  EQkMsgXlog = 31,
  EQkMsgUtcGpsTimeDiff = 32,
  EQkMsgGeoCollectingNavResult = 33,
  EQkMsgGeoCollectingSatInfoResult = 34,
  EQkMsgGeoFilteringNavResult = 35,
  EQkMsgGeoFilteringSatInfoResult = 36,
};
inline constexpr u32 kQkMessageTypes = 37;          // every per-type table: types 0..36
inline constexpr u16 kQkMessageRequest = 0x8000;    // bit 15 of a type word: REQUEST
inline constexpr u16 kQkMessageTypeMask = 0x7FFF;
inline constexpr u32 kQkMessageClassData = 0;
inline constexpr u32 kQkMessageClassRequest = 1;

extern const TQkLookupEntry gMessageType[];   // "EPHEMERIS" 1 .. "GEO-FILTERING-SAT-INFO-RESULT" 36
extern const TQkLookupEntry gMessageClass[];  // "REQUEST" 1, "DATA" 0

inline constexpr u32 kQkCommMessageEntries = 10;

struct TQkCommMessageEntry {
  u16 type;  // message-type word: low 15 bits the type, bit 15 REQUEST
  TQkAgpsTime time;
  void* payload;  // borrowed for the duration of the send
};

// The container the engine sends and protocols decode into: count 1..10, then the entries.
struct TQkCommMessage {
  u8 count;
  TQkCommMessageEntry entries[kQkCommMessageEntries];
};

// What a DATA entry of an aiding type points to.
struct TQkCommMessageData {
  u8 kind;    // aiding data: 1 the whole set, 2 one record; TIME: 1 or 4
  u8 source;  // 1 produced by the engine, 2 loaded from a file or received through SUPL
  void* data;
};

// The payload of an incoming PROP-SET DATA entry.
struct TQkCommPropertySet {
  const char* name;
  const TQkVariant* value;
};

struct TQkCommObject;
struct TQkCommMgr;

using TQkCommCreate = int (*)(TQkCommObject* object, void* context);
using TQkCommRun = int (*)(TQkCommObject* object);
using TQkCommDestroyObject = int (*)(TQkCommObject** object);
using TQkCommProtocolSend = int (*)(TQkCommObject* protocol, TQkCommMessage* message);
using TQkCommInterfaceSend = int (*)(TQkCommObject* interface, const void* bytes, u32 length);
using TQkCommHandleIncoming = int (*)(TQkCommObject* protocol, const void* bytes, u32 length);
// Handler of an incoming message: (context, type word, request flag, payload).
using TQkCommHandler = int (*)(void* context, u16 type, u8 request, void* payload);

inline constexpr u32 kQkCommKindProtocol = 1;
inline constexpr u32 kQkCommKindInterface = 2;

// The functions of one object type, in slot order. Protocols use the first nine slots
// (send.protocol, incoming.handleIncoming); interfaces all eleven (send.interface,
// incoming.receive, connect, disconnect).
struct TQkCommObjectDescriptor {
  u32 instanceSize;  // the whole object, head included
  u32 kind;
  const TQkPropertyRow* properties;
  TQkCommCreate create;
  TQkCommRun start;
  TQkCommRun stop;
  TQkCommDestroyObject destroy;
  union {
    TQkCommProtocolSend protocol;
    TQkCommInterfaceSend interface;
  } send;
  union {
    TQkCommHandleIncoming handleIncoming;
    TQkCommRun receive;
  } incoming;
  TQkCommRun connect;
  TQkCommRun disconnect;
};

// Type names to descriptors, searched in this order: "NMEA", "FILE", "SUPL", "LOG",
// "SERIAL", "IFILE", "TRACE", "TCP", "DUMMY", "STDIO", "CALLBACK". A row holds its
// descriptor once the module that owns the type has registered it.
extern TQkLookupEntry qkCommMgrFactoryObj[];

// Sets (or with null clears) the descriptor of a factory row. -1 null name; -9 no such row.
int QkCommMgrRegisterDescriptor(const char* typeName, const TQkCommObjectDescriptor* descriptor);

inline constexpr u32 kQkCommMaxObjects = 20;
inline constexpr u32 kQkCommMaxLinks = 4;   // interfaces per protocol, protocols per interface
inline constexpr u32 kQkCommSlots = 4;      // protocols per (type, class)
inline constexpr u32 kQkCommNameMax = 32;
inline constexpr u32 kQkCommHandlers = kQkMessageTypes * 2;  // index type x 2 + class

inline constexpr u32 kQkCommStarted = 0x001;  // object flag: started
inline constexpr u32 kQkCommWoken = 0x200;    // interface flag: receiver woken

struct TQkCommProtocolBlock {
  TQkCommObject* interfaces[kQkCommMaxLinks];
  u32 interfaceCount;
  TQkCommHandler handlers[kQkCommHandlers];
  void* contexts[kQkCommHandlers];
};

struct TQkCommInterfaceBlock {
  u32 protocolCount;
  TQkCommObject* protocols[kQkCommMaxLinks];
  TQkThread* receiver;
  TQkCommRun receive;
};

// The head of every comm object; the type's own fields follow it in the same allocation.
struct TQkCommObject {
  char name[36];
  const char* typeName;
  u32 kind;
  const TQkPropertyRow* properties;
  TQkCommMgr* manager;
  u32 flags;  // kQkCommStarted, kQkCommWoken; read across threads through QkCommFlags
  const TQkCommObjectDescriptor* descriptor;
  union {
    TQkCommProtocolBlock protocol;
    TQkCommInterfaceBlock interface;
  };
};

// One protocol's share of a multi-entry send: the entries routed to it.
struct TQkCommSendGroup {
  TQkCommObject* protocol;
  TQkCommMessage message;
};

struct TQkCommMgr {
  TQkCommObject* objects[kQkCommMaxObjects];  // creation order
  u32 objectCount;
  TQkCommObject* attachments[kQkMessageTypes][kQkCommSlots][2];  // [type][slot][class]
  u8 started;
  TQkLock lock;                       // "CommMgr", recursive
  const TQkLookupEntry* handlerNames;  // handler name -> TQkCommHandler
  // The groups of a multi-entry send, made with the manager: a send reads the routing table
  // and uses these under the lock, so attach and detach never change a route mid-send and a
  // send allocates nothing.
  TQkCommSendGroup* sendGroups;  // kQkCommMaxObjects entries
  u8 sending;                    // a multi-entry send is using sendGroups
};

// The object's flags as seen from any thread.
u32 QkCommFlags(const TQkCommObject* object);

// Allocates the manager (tags "CommMgr"/"Gloabal") with its lock and its send groups. -11
// null handle; the allocation or lock error.
int QkCommCreate(TQkCommMgr** handle, const TQkLookupEntry* handlerNames);
// Destroys every object, the lock and the manager; *handle is cleared. -11 null.
int QkCommDestroy(TQkCommMgr** handle);

// Creates an object of a factory type. -11 null manager, name or type; -1 a name of more
// than 32 characters ("ahj") or 20 objects already; the context registry's error; -9 an
// unknown type; 0 without creating anything for a type without descriptor; Create's error.
// Failures after the name check are logged "x4b".
int QkCommCreateObject(TQkCommMgr* mgr, const char* name, const char* typeName,
                       const char* contextName);
// First object of that name and kind (0: any) in creation order. -9 ("ahr") when none.
int FindObject(TQkCommMgr* mgr, const char* name, u32 kind, TQkCommObject** found);
int QkCommObjectDestroy(TQkCommObject** handle);  // -3 when the type has no Destroy

// Links a protocol and an interface both ways (a full list ignores the addition). -3 when
// either is missing.
int QkCommAttachInterface(TQkCommMgr* mgr, const char* protocolName, const char* interfaceName);
// Routes (type, class) of a type word to the protocol in the first free of its four slots;
// starts it at once when the manager runs. -8 type above 36; -9 no such protocol.
int QkCommAttachProtocol(TQkCommMgr* mgr, u16 typeWord, const char* protocolName);
// Binds handler (unless null) and context for (type, class) in the named protocol or, with a
// null name, in every protocol. -8 type above 36; -9 a type without name or no protocol.
int QkCommSetMsgHandler(TQkCommMgr* mgr, const char* protocolName, u16 typeWord,
                        TQkCommHandler handler, void* context);
// Class 0 DATA, 1 REQUEST (else -2).
int QkCommAttachOutgoingMessage(TQkCommMgr* mgr, u16 type, const char* protocolName,
                                u32 messageClass);
int QkCommAttachIncomingMessage(TQkCommMgr* mgr, u16 type, const char* protocolName,
                                const char* handlerName, u32 messageClass);

// Starts every protocol with its interfaces, then marks the manager started.
int QkCommStart(TQkCommMgr* mgr);
// Marks the manager stopped and stops every attached protocol with its interfaces; the
// last result.
int QkCommStop(TQkCommMgr* mgr);

// Sends a container to the protocols attached to its entries' types and classes; time, when
// given, replaces the time of a single entry or of the zero-time entries of a longer
// container. Longer containers are grouped per protocol and each group is sent once to its
// protocol, framed by Connect and DisConnect of its interfaces; protocols without
// interfaces get only single-entry containers. 0 for count 0 or no attached protocol; -8 an
// invalid type (the valid entries of a longer container are still sent); the first failure
// of a protocol's Connect, Send or DisConnect; else the result of the last call made.
int QkCommMgrSend(TQkCommMgr* mgr, TQkCommMessage* message, const TQkAgpsTime* time);
// Holds the manager's routing lock only when no other thread holds it (EQkBusy then), for a
// sender that may itself hold a protocol's lock: the log sink, whose caller can be any
// thread. The sends made while it is held take the lock again without waiting.
int QkCommMgrTryHold(TQkCommMgr* mgr);
int QkCommMgrRelease(TQkCommMgr* mgr);
// A message decoded by a protocol: PROP-SET (DATA or REQUEST) is tried on the protocol's own
// table first;
// others go to the handler bound for (type, class). -11 null protocol; -1 a PROP-SET
// without name or value; -2 a type above 36 ("er") or no handler ("eq").
int QkCommProtocolHandleMsg(TQkCommObject* protocol, u16 typeWord, void* payload);
// Hands received bytes to every protocol attached to the interface; 0.
int QkCommCallAttachedProtocols(TQkCommObject* interface, const void* bytes, u32 length);

// Receiver threads of interfaces that read by themselves.
int QkCommReceiverStart(TQkCommObject* interface, const char* threadName, TQkCommRun receive,
                        u32 stackSize, u32 threadValue, u32 priority);
int QkCommReceiverStop(TQkCommObject* interface);
int QkCommReceiverDestroy(TQkCommObject* interface);
// Calls the interface's receive function while it is started, sleeps on the wake event while
// it is not; ends on shut-down or without a receive function. When receive gives -23 (the
// peer is gone for good) it reads no more and waits for its shut-down.
int QkCommReceiverThread(TQkThread* thread);

// Calls the engine does not make, for tools and tests.
// The protocol of that name. -11 null arguments; -9 none.
int QkCommGetProtocolByName(TQkCommMgr* mgr, const char* name, TQkCommObject** protocol);
// 0 or more (its position) when an object of that name exists, else -3.
int QkCommInterfaceInUse(TQkCommMgr* mgr, const char* name);
// Set or get a setting of a named object through its property table (Set converts the value
// to the row's kind; PropertySet takes a text). -11 null arguments; -9 no such object or row;
// else the property engine's result.
int QkCommSetParam(TQkCommMgr* mgr, const char* objectName, const char* path,
                   const TQkVariant* value);
int QkCommGetParam(TQkCommMgr* mgr, const char* objectName, const char* path, TQkVariant* value);
int QkCommPropertySet(TQkCommMgr* mgr, const char* objectName, const char* path,
                      const char* text);
// Unlinks a protocol and an interface (the other entries keep their order) and stops the
// interface. -3 when either is missing.
int QkCommDetachInterface(TQkCommMgr* mgr, const char* protocolName, const char* interfaceName);
// Clears the protocol's routes for a type word (its class from bit 15) or, with 0, for every
// type and class, and stops it with its interfaces. -8 type above 36; -9 ("ah3") when no
// route held it.
int QkCommDetachProtocol(TQkCommMgr* mgr, u16 typeWord, const char* protocolName);
// Both classes of a type named as in gMessageType. -9 an unknown type name; else as above
// (detaching succeeds when either class held the protocol).
int QkCommDetachProtocolByName(TQkCommMgr* mgr, const char* typeName, const char* protocolName);
int QkCommAttachProtocolByName(TQkCommMgr* mgr, const char* typeName, const char* protocolName);

// INTERFACE, PROTOCOL and MESSAGE elements of the COMM section, read with the manager as
// the current object.
extern const TQkXmlTag gCommMgrXmlTags[];
