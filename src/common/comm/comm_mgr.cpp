// The comm manager: object creation through the factory, attachments, handler bindings,
// start and stop, routing of outgoing containers, dispatch of incoming messages and the
// receiver threads.
#include "common/comm/comm_mgr.h"

#include <atomic>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/props/context.h"
#include "common/result_codes.h"

// Keeps a manager's protocols and interfaces, which are linked both ways, and moves messages
// through them. Outgoing entries are routed by type, slot and class to protocols, whose send hooks
// run between Connect and DisConnect of their interfaces. Incoming bytes are read by an
// interface's receiver thread, handed to its linked protocols, and decoded messages reach bound
// handlers through QkCommProtocolHandleMsg. Set-up and sending share the manager's lock, while the
// object flags are atomic because the receiver thread reads them without it. Objects must exist
// before they are attached, since attachments look them up by name.
const TQkLookupEntry gMessageType[] = {
    {"EPHEMERIS", 1},
    {"ALMANAC", 2},
    {"TIME", 3},
    {"POSITION", 4},
    {"LT-EPHEMERIS", 5},
    {"IONOSPHERE", 6},
    {"IONO-MAP", 7},
    {"PROPERTY", 8},
    {"TLM", 9},
    {"STATUS", 10},
    {"RESULTS", 11},
    {"LOG", 12},
    {"NMEA", 13},
    {"NOTIFICATION", 14},
    {"BITS", 15},
    {"SA-EPHEMERIS", 16},
    {"CTRL", 17},
    {"PROP-SET", 18},
    {"PROP-GET", 19},
    {"COMMAND", 20},
    {"RAW-RESULT", 21},
    {"NAV-RESULT", 22},
    {"SAT-INFO-RESULT", 23},
    {"INITIAL-EPHEMERIS", 24},
    {"INITIAL-ALMANAC", 25},
    {"INITIAL-IONOSPHERE", 26},
    {"INITIAL-BITS", 27},
    {"INITIAL-TLM", 28},
    {"INITIAL-LT-EPHEMERIS", 29},
    {"HCA", 30},
    {"XLOG", 31},
    {"UTC-GPS-TIME-DIFF", 32},
    {"GEO-COLLECTING-NAV-RESULT", 33},
    {"GEO-COLLECTING-SAT-INFO-RESULT", 34},
    {"GEO-FILTERING-NAV-RESULT", 35},
    {"GEO-FILTERING-SAT-INFO-RESULT", 36},
    {nullptr, 0},
};

// The values match what ClassOf returns, which is also the last index of the attachments table.
const TQkLookupEntry gMessageClass[] = {{"REQUEST", 1}, {"DATA", 0}, {nullptr, 0}};

// Descriptors arrive through QkCommMgrRegisterDescriptor from the modules that own the types
// (the protocols at engine create, the interfaces with their module).
TQkLookupEntry qkCommMgrFactoryObj[] = {
    {"NMEA", 0},  {"FILE", 0}, {"SUPL", 0},  {"LOG", 0},   {"SERIAL", 0},   {"IFILE", 0},
    {"TRACE", 0}, {"TCP", 0},  {"DUMMY", 0}, {"STDIO", 0}, {"CALLBACK", 0}, {nullptr, 0},
};

namespace {

constexpr u32 kModule = kQkLogModuleComm;

// The field is a plain u32 shared between callers and the receiver thread, so changes go through
// an atomic reference; a plain read-modify-write could lose a bit set by the other side.
std::atomic_ref<u32> Flags(TQkCommObject* object) { return std::atomic_ref<u32>(object->flags); }

// Holds the manager's lock for one set-up call.
class Guard {
 public:
  // Remembers whether the lock was really taken. The manager must not be null, which is why the
  // public calls test it before building a Guard.
  explicit Guard(TQkCommMgr* mgr) : mgr_(mgr), held_(QkLock(mgr->lock) >= 0) {}
  // Releases only a lock that was obtained; giving back one that was not would upset the count of
  // a recursive lock.
  ~Guard() {
    if (held_) QkLockRelease(mgr_->lock);
  }
  // A copy would release the same lock twice.
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool Held() const { return held_; }

 private:
  TQkCommMgr* mgr_;
  bool held_;
};

// Replaces a missing text by an empty one, because a null pointer must not reach a %s.
const char* ErrorText(int code) {
  const char* text = QkErrorGetText(code);
  return text != nullptr ? text : "";
}

// Logs and hands the code back, so a failing step of object creation can report and return in one
// statement.
int CreateFailed(const char* name, int code) {
  qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommCreateObject", "x4b,%s,%s,%d", name,
                        ErrorText(code), code);
  return code;
}

// The result can still lie beyond the routing table, so callers compare it with kQkMessageTypes
// before using it as an index.
u32 TypeOf(u16 word) { return word & kQkMessageTypeMask; }
u32 ClassOf(u16 word) { return (word & kQkMessageRequest) != 0 ? 1u : 0u; }

// Starts the protocol's interfaces in order and then the protocol itself; a protocol without
// interfaces is left stopped.
int StartProtocolAndInterface(TQkCommObject* protocol) {
  TQkCommProtocolBlock& block = protocol->protocol;
  if (block.interfaceCount == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "StartProtocolAndInterface", "x3E,%s,%d",
                          protocol->name, 0);
    return EQkOk;
  }
  int result = EQkOk;
  for (u32 i = 0; i < block.interfaceCount; ++i) {
    TQkCommObject* interface = block.interfaces[i];
    // A missing start hook counts as success, so such an interface is marked started too. The mark
    // is what lets a receiver thread go on from waiting to receiving.
    result = interface->descriptor->start != nullptr ? interface->descriptor->start(interface)
                                                     : EQkOk;
    if (result >= 0) Flags(interface).fetch_or(kQkCommStarted);
  }
  if (result >= 0 && protocol->descriptor->start != nullptr) {
    int started = protocol->descriptor->start(protocol);
    // The protocol's own error code goes to the log only; callers see EQkInvalidArgument whatever
    // it was.
    if (started < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, "StartProtocolAndInterface", "aha,%d,%d",
                            started, static_cast<int>(block.interfaceCount));
      return EQkInvalidArgument;
    }
    Flags(protocol).fetch_or(kQkCommStarted);
    return started;
  }
  qkxlog_with_arguments(QKLOG_WARNING, kModule, "StartProtocolAndInterface", "x3E,%s,%d",
                        protocol->name, static_cast<int>(block.interfaceCount));
  // Reached when the protocol has no start hook or the result before it was a failure; only in the
  // first case, with a good result, is the protocol marked started.
  if (result >= 0) Flags(protocol).fetch_or(kQkCommStarted);
  return result;
}

int StopProtocolAndInterface(TQkCommObject* protocol) {
  TQkCommProtocolBlock& block = protocol->protocol;
  int result = EQkOk;
  for (u32 i = 0; i < block.interfaceCount; ++i) {
    TQkCommObject* interface = block.interfaces[i];
    // The mark is removed before the stop hook runs, so a receiver thread that comes round its
    // loop waits instead of starting another receive.
    Flags(interface).fetch_and(~kQkCommStarted);
    if (interface->descriptor->stop != nullptr) result = interface->descriptor->stop(interface);
  }
  Flags(protocol).fetch_and(~kQkCommStarted);
  if (protocol->descriptor->stop != nullptr) result = protocol->descriptor->stop(protocol);
  return result;
}

// An interface without a connect hook counts as connected, so types with no connection to set up
// can leave the hook null. DisConnect and Send treat a missing hook the same way.
int Connect(TQkCommObject* interface) {
  return interface->descriptor->connect != nullptr ? interface->descriptor->connect(interface)
                                                   : EQkOk;
}
int DisConnect(TQkCommObject* interface) {
  return interface->descriptor->disconnect != nullptr
             ? interface->descriptor->disconnect(interface)
             : EQkOk;
}
int Send(TQkCommObject* protocol, TQkCommMessage* message) {
  return protocol->descriptor->send.protocol != nullptr
             ? protocol->descriptor->send.protocol(protocol, message)
             : EQkOk;
}

// A single entry goes to each protocol of its four slots: Connect of every interface, Send,
// then DisConnect while the results stay good.
int SendSingle(TQkCommMgr* mgr, TQkCommMessage* message, const TQkAgpsTime* time) {
  // The routing table is read under the lock that attach and detach take.
  Guard guard(mgr);
  TQkCommMessageEntry& entry = message->entries[0];
  u32 type = TypeOf(entry.type);
  if (type >= kQkMessageTypes) return EQkOutOfBounds;
  // An empty slot after a failed one must not turn the failure into success: the first
  // failure is kept, else the last protocol's result.
  int result = EQkOk;
  int failure = EQkOk;
  for (u32 slot = 0; slot < kQkCommSlots; ++slot) {
    TQkCommObject* protocol = mgr->attachments[type][slot][ClassOf(entry.type)];
    if (protocol == nullptr) continue;
    TQkCommProtocolBlock& block = protocol->protocol;
    // Stays good when the protocol has no interfaces, so Send is still called for it.
    int running = EQkOk;
    for (u32 i = 0; i < block.interfaceCount; ++i) running = Connect(block.interfaces[i]);
    if (running >= 0) {
      // A given time replaces the entry's own, and it is written into the caller's message. The
      // grouped path differs: it stamps only copies whose time is zero.
      if (time != nullptr) entry.time = *time;
      running = Send(protocol, message);
    }
    // The loop ends at the first DisConnect that fails, and that code becomes the protocol's
    // result.
    for (u32 i = 0; i < block.interfaceCount && running >= 0; ++i) {
      running = DisConnect(block.interfaces[i]);
    }
    result = running;
    if (running < 0 && failure == EQkOk) failure = running;
  }
  return failure < 0 ? failure : result;
}

using TGroup = TQkCommSendGroup;

// The group of a protocol: the first holding it, else the first free one; null when all
// belong to other protocols.
TGroup* GroupOf(TGroup* groups, TQkCommObject* protocol) {
  for (u32 g = 0; g < kQkCommMaxObjects; ++g) {
    if (groups[g].protocol == protocol) return &groups[g];
    // Groups are filled from the front without gaps, so the first empty one proves the protocol
    // has none yet. This needs the array to be zeroed before each send.
    if (groups[g].protocol == nullptr) {
      groups[g].protocol = protocol;
      return &groups[g];
    }
  }
  return nullptr;
}

// Sends one group to its protocol once, framed by Connect and DisConnect of each of its
// interfaces; interfaces whose Connect fails are left out of the frame. Sending once per
// interface would hand every entry to a protocol that writes to all its interfaces as
// many times as it has interfaces.
int SendGroup(TGroup* group) {
  TQkCommObject* protocol = group->protocol;
  TQkCommProtocolBlock& block = protocol->protocol;
  // Has room for kQkCommMaxLinks interfaces, the limit kept when interfaces are attached.
  bool connected[kQkCommMaxLinks] = {};
  bool any = false;
  int result = EQkOk;
  for (u32 i = 0; i < block.interfaceCount; ++i) {
    result = Connect(block.interfaces[i]);
    connected[i] = result >= 0;
    any = any || connected[i];
  }
  // With nothing connected there is no way out for the message, so Send is skipped and the last
  // Connect's code is returned.
  if (!any) return result;
  result = Send(protocol, &group->message);
  if (result < 0) return result;
  for (u32 i = 0; i < block.interfaceCount; ++i) {
    if (connected[i]) result = DisConnect(block.interfaces[i]);
  }
  return result;
}

// Works in two passes: entries are first copied into one group per protocol, then each group is
// sent once. With three entries routed to one protocol and the last of them also to a second, the
// first protocol gets one message of three entries and the second a message of one.
int SendGrouped(TQkCommMgr* mgr, TQkCommMessage* message, const TQkAgpsTime* time) {
  Guard guard(mgr);
  // The lock is recursive: a protocol that sends again from its own send would reuse the
  // groups still being sent.
  if (mgr->sending != 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommMgrSend", "x4n");
    return EQkBusy;
  }
  TGroup* groups = mgr->sendGroups;
  if (groups == nullptr) return EQkNullPointer;
  // Marks the shared groups as busy until the sends are over. A return added between here and the
  // reset to 0 would make later grouped sends fail with EQkBusy.
  mgr->sending = 1;
  std::memset(static_cast<void*>(groups), 0, sizeof(TGroup) * kQkCommMaxObjects);
  int result = EQkOk;
  bool invalid = false;
  bool grouped = false;
  for (u32 e = 0; e < message->count; ++e) {
    // The count comes from the caller, so it is checked against the array size. Entries within the
    // array are still sent, and the overrun shows in the final result.
    if (e >= kQkCommMessageEntries) {
      invalid = true;
      break;
    }
    const TQkCommMessageEntry& entry = message->entries[e];
    u32 type = TypeOf(entry.type);
    // A bad type spoils only its own entry: the others are still delivered, and EQkOutOfBounds is
    // returned afterwards unless a send failed.
    if (type >= kQkMessageTypes) {
      invalid = true;
      continue;
    }
    for (u32 slot = 0; slot < kQkCommSlots; ++slot) {
      TQkCommObject* protocol = mgr->attachments[type][slot][ClassOf(entry.type)];
      if (protocol == nullptr) continue;
      TGroup* group = GroupOf(groups, protocol);
      // A group can fill up before the message ends, since a protocol holding two slots of one
      // route takes two copies of an entry. Copies beyond the limit are left out.
      if (group == nullptr || group->message.count >= kQkCommMessageEntries) continue;
      TQkCommMessageEntry& copy = group->message.entries[group->message.count++];
      copy = entry;
      // Keeps a time the entry already carries; only the copy is stamped, so the caller's message
      // stays unchanged.
      if (time != nullptr && QkTimeIsZERO(&entry.time) == 1) copy.time = *time;
      grouped = true;
    }
  }
  result = EQkOk;
  int failure = EQkOk;
  if (grouped) {
    // The first group without a protocol ends the loop, as groups are filled in order.
    for (u32 g = 0; g < kQkCommMaxObjects && groups[g].protocol != nullptr; ++g) {
      // Protocols without interfaces get nothing here, as the single-entry path is the
      // only one that reaches them.
      if (groups[g].protocol->protocol.interfaceCount == 0) continue;
      result = SendGroup(&groups[g]);
      if (result < 0 && failure == EQkOk) failure = result;
    }
  }
  mgr->sending = 0;
  // A send failure outranks the invalid-entry result, because it is tested first.
  if (failure < 0) return failure;
  return invalid ? EQkOutOfBounds : result;
}

}  // namespace

u32 QkCommFlags(const TQkCommObject* object) {
  // The const is cast away only to form the atomic reference; the value is loaded and not changed.
  return std::atomic_ref<u32>(const_cast<TQkCommObject*>(object)->flags).load();
}

// Stores the pointer itself, and created objects keep it too, so the descriptor must outlive them.
// The table is shared by all managers. Registering a type again replaces its descriptor for
// objects created later, while existing ones keep theirs.
int QkCommMgrRegisterDescriptor(const char* typeName, const TQkCommObjectDescriptor* descriptor) {
  if (typeName == nullptr) return EQkInvalidArgument;
  for (TQkLookupEntry* row = qkCommMgrFactoryObj; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, typeName) == 0) {
      row->value = reinterpret_cast<intptr_t>(descriptor);
      return EQkOk;
    }
  }
  return EQkNotFound;
}

// The handle is written only once everything has succeeded, so a failed call leaves it untouched.
// The handler name table is kept by pointer and must live as long as the manager.
int QkCommCreate(TQkCommMgr** handle, const TQkLookupEntry* handlerNames) {
  if (handle == nullptr) return EQkNullPointer;
  TQkCommMgr* mgr = nullptr;
  int result = QkMemoryAllocate(&mgr, sizeof(TQkCommMgr), "CommMgr", "Gloabal");
  if (result < 0) return result;
  std::memset(mgr, 0, sizeof(*mgr));
  result = QkLockCreate(&mgr->lock, "CommMgr");
  if (result < 0) {
    QkMemoryFree(&mgr);
    return result;
  }
  // The groups are allocated once here, so a grouped send needs no allocation of its own.
  result = QkMemoryAllocate(&mgr->sendGroups, sizeof(TQkCommSendGroup) * kQkCommMaxObjects,
                            "CommMgr", "msg");
  // Undoes the earlier steps in reverse order; the lock lives inside the manager and has to go
  // before it.
  if (result < 0) {
    QkLockDestroy(&mgr->lock);
    QkMemoryFree(&mgr);
    return result;
  }
  mgr->started = 0;
  mgr->handlerNames = handlerNames;
  *handle = mgr;
  return EQkOk;
}

int QkCommDestroy(TQkCommMgr** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  TQkCommMgr* mgr = *handle;
  // Objects go first, while the manager, its lock and its groups still exist, because a destroy
  // hook may still reach the manager through its object.
  for (u32 i = 0; i < mgr->objectCount; ++i) QkCommObjectDestroy(&mgr->objects[i]);
  QkLockDestroy(&mgr->lock);
  if (mgr->sendGroups != nullptr) QkMemoryFree(&mgr->sendGroups);
  QkMemoryFree(handle);
  return EQkOk;
}

int QkCommCreateObject(TQkCommMgr* mgr, const char* name, const char* typeName,
                       const char* contextName) {
  if (mgr == nullptr || name == nullptr || typeName == nullptr) return EQkNullPointer;
  // Guards the copy into the object's fixed name field further down, which also needs room for the
  // terminator.
  if (std::strlen(name) > kQkCommNameMax) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommCreateObject", "ahj,%d",
                          static_cast<int>(kQkCommNameMax));
    return EQkInvalidArgument;
  }
  Guard guard(mgr);
  if (mgr->objectCount >= kQkCommMaxObjects) return CreateFailed(name, EQkInvalidArgument);
  void* context = nullptr;
  if (contextName != nullptr) {
    int result = QkContextGet(contextName, &context);
    if (result < 0) return CreateFailed(name, result);
  }
  const char* rowName = nullptr;
  intptr_t value = 0;
  int result = QkLookupGet(qkCommMgrFactoryObj, typeName, &rowName, &value, nullptr);
  if (result < 0) return CreateFailed(name, EQkNotFound);
  const auto* descriptor = reinterpret_cast<const TQkCommObjectDescriptor*>(value);
  // Success is reported although no object was made, so a later attach by this name fails in
  // FindObject.
  if (descriptor == nullptr) return EQkOk;  // the type's module has not registered it
  // The common head sits at the start of each instance, so a smaller size would let the writes
  // below run past the block.
  if (descriptor->instanceSize < sizeof(TQkCommObject) ||
      (descriptor->kind != kQkCommKindProtocol && descriptor->kind != kQkCommKindInterface)) {
    return CreateFailed(name, EQkInvalidArgument);
  }
  TQkCommObject* object = nullptr;
  result = QkMemoryAllocate(&object, descriptor->instanceSize, "CommMgr", name);
  if (result < 0) return CreateFailed(name, result);
  std::memset(object, 0, descriptor->instanceSize);
  object->kind = descriptor->kind;
  object->properties = descriptor->properties;
  object->descriptor = descriptor;
  // The hook sees the kind, the properties and the descriptor, but the name is still empty and the
  // manager still null, as they are filled in afterwards.
  result = descriptor->create != nullptr ? descriptor->create(object, context) : EQkOk;
  if (result < 0) {
    // Only the block is freed and the destroy hook is not called, so a create hook that fails must
    // release what it took itself.
    QkMemoryFree(&object);
    return CreateFailed(name, result);
  }
  std::memcpy(object->name, name, std::strlen(name) + 1);
  object->manager = mgr;
  object->typeName = rowName;
  // Added last, so a lookup finds only finished objects. Names are not compared with existing
  // ones; with duplicates of one kind, FindObject returns the one created first.
  mgr->objects[mgr->objectCount++] = object;
  return EQkOk;
}

// A kind of 0 matches protocols and interfaces alike. A null name ends as not found, with a log
// line, and the output pointer is written only on success.
int FindObject(TQkCommMgr* mgr, const char* name, u32 kind, TQkCommObject** found) {
  if (mgr == nullptr || found == nullptr) return EQkNullPointer;
  for (u32 i = 0; name != nullptr && i < mgr->objectCount; ++i) {
    TQkCommObject* object = mgr->objects[i];
    if (std::strcmp(object->name, name) == 0 && (kind == 0 || object->kind == kind)) {
      *found = object;
      return EQkOk;
    }
  }
  qkxlog_with_arguments(QKLOG_ERROR, kModule, "FindObject", "ahr,%s,%d",
                        name != nullptr ? name : "", static_cast<int>(kind));
  return EQkNotFound;
}

int QkCommObjectDestroy(TQkCommObject** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  TQkCommDestroyObject destroy = (*handle)->descriptor->destroy;
  // A type without a destroy hook yields EQkGeneralError, yet its block is still freed below.
  int result = destroy != nullptr ? destroy(handle) : EQkGeneralError;
  // The head and the type's fields are one block of ours, freed whatever Destroy said.
  if (*handle != nullptr) QkMemoryFree(handle);
  return result;
}

// Links the pair in both directions: the protocol's list serves start, stop and sending, the
// interface's list serves incoming bytes. Nothing is started here, so in a running manager the
// interfaces should be attached before the protocol is routed, because a protocol without
// interfaces is left stopped.
int QkCommAttachInterface(TQkCommMgr* mgr, const char* protocolName, const char* interfaceName) {
  if (mgr == nullptr) return EQkNullPointer;
  Guard guard(mgr);
  if (!guard.Held()) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommAttachInterface", "ahg,%s",
                          interfaceName != nullptr ? interfaceName : "");
  }
  TQkCommObject* protocol = nullptr;
  TQkCommObject* interface = nullptr;
  if (FindObject(mgr, protocolName, kQkCommKindProtocol, &protocol) < 0) return EQkGeneralError;
  if (FindObject(mgr, interfaceName, kQkCommKindInterface, &interface) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommAttachInterface", "ahf,%s",
                          interfaceName != nullptr ? interfaceName : "");
    return EQkGeneralError;
  }
  TQkCommProtocolBlock& p = protocol->protocol;
  if (p.interfaceCount < kQkCommMaxLinks) p.interfaces[p.interfaceCount++] = interface;
  TQkCommInterfaceBlock& i = interface->interface;
  if (i.protocolCount < kQkCommMaxLinks) i.protocols[i.protocolCount++] = protocol;
  return EQkOk;
}

namespace {

// The protocol a route of typeWord names: -8 a type above 36, -9 no such protocol.
int RoutedProtocol(TQkCommMgr* mgr, u16 typeWord, const char* name, TQkCommObject** protocol) {
  // Checked before the name so that callers may use the type as a table index once this succeeds.
  if (TypeOf(typeWord) >= kQkMessageTypes) return EQkOutOfBounds;
  return FindObject(mgr, name, kQkCommKindProtocol, protocol);
}

}  // namespace

// Puts the protocol into the first free slot of its type and class, including one emptied by a
// detach. Attaching the same protocol twice takes two slots, and it then gets each such message
// twice.
int QkCommAttachProtocol(TQkCommMgr* mgr, u16 typeWord, const char* protocolName) {
  if (mgr == nullptr) return EQkNullPointer;
  Guard guard(mgr);
  u32 type = TypeOf(typeWord);
  TQkCommObject* protocol = nullptr;
  int result = RoutedProtocol(mgr, typeWord, protocolName, &protocol);
  if (result < 0) return result;
  TQkCommObject** slots = nullptr;
  for (u32 slot = 0; slot < kQkCommSlots; ++slot) {
    TQkCommObject*& entry = mgr->attachments[type][slot][ClassOf(typeWord)];
    if (entry == nullptr) {
      slots = &entry;
      break;
    }
  }
  if (slots == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommAttachProtocol", "ah6,%d",
                          static_cast<int>(type));
    return EQkOk;
  }
  *slots = protocol;
  // QkCommStart has already run, so a protocol routed later has to be started here.
  if (mgr->started) StartProtocolAndInterface(protocol);
  return EQkOk;
}

// Binds a handler to one protocol, or to each existing protocol when the name is null; protocols
// created afterwards are not covered. The type must have a name in gMessageType.
int QkCommSetMsgHandler(TQkCommMgr* mgr, const char* protocolName, u16 typeWord,
                        TQkCommHandler handler, void* context) {
  if (mgr == nullptr) return EQkNullPointer;
  u32 type = TypeOf(typeWord);
  if (type >= kQkMessageTypes) return EQkOutOfBounds;
  const char* typeName = nullptr;
  int result = QkLookupGetKey(gMessageType, static_cast<intptr_t>(type), &typeName);
  if (result < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommSetMsgHandler", "agM,%d",
                          static_cast<int>(type));
    return result;
  }
  Guard guard(mgr);
  // Each type owns two neighbouring entries, data first. PROP-SET, type 18, uses 36 for data and
  // 37 for requests. QkCommProtocolHandleMsg computes the same index, so both must change
  // together.
  u32 index = type * 2 + ClassOf(typeWord);
  const char* classText = ClassOf(typeWord) != 0 ? "request" : "data";
  auto bind = [&](TQkCommObject* protocol) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, "QkCommSetMsgHandler", "agL,%s,%s,%s", typeName,
                          classText, protocol->name);
    // A null handler keeps the one already bound and replaces only its context.
    if (handler != nullptr) protocol->protocol.handlers[index] = handler;
    protocol->protocol.contexts[index] = context;
  };
  if (protocolName != nullptr) {
    TQkCommObject* protocol = nullptr;
    if (FindObject(mgr, protocolName, kQkCommKindProtocol, &protocol) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommSetMsgHandler", "agK");
      return EQkNotFound;
    }
    bind(protocol);
    return EQkOk;
  }
  for (u32 i = 0; i < mgr->objectCount; ++i) {
    if (mgr->objects[i]->kind == kQkCommKindProtocol) bind(mgr->objects[i]);
  }
  return EQkOk;
}

namespace {

// The type word of a class: 0 DATA, 1 REQUEST; false for any other class.
bool WordOf(u16 type, u32 messageClass, u16* word) {
  if (messageClass > kQkMessageClassRequest) return false;
  *word = static_cast<u16>((type & kQkMessageTypeMask) |
                           (messageClass == kQkMessageClassRequest ? kQkMessageRequest : 0));
  return true;
}

}  // namespace

// The class argument alone decides the request bit, since WordOf masks out whatever the type
// carries beyond its type bits.
int QkCommAttachOutgoingMessage(TQkCommMgr* mgr, u16 type, const char* protocolName,
                                u32 messageClass) {
  u16 word = 0;
  if (!WordOf(type, messageClass, &word)) return EQkNotSupported;
  return QkCommAttachProtocol(mgr, word, protocolName);
}

// Resolves the handler's name in the table given to QkCommCreate, whose values are function
// pointers stored as integers. The context is bound as null, so such a handler gets null as its
// first argument.
int QkCommAttachIncomingMessage(TQkCommMgr* mgr, u16 type, const char* protocolName,
                                const char* handlerName, u32 messageClass) {
  u16 word = 0;
  if (!WordOf(type, messageClass, &word)) return EQkNotSupported;
  if (mgr == nullptr) return EQkNullPointer;
  intptr_t value = 0;
  int result = QkLookupGet(mgr->handlerNames, handlerName, nullptr, &value, nullptr);
  if (result < 0) return result;
  return QkCommSetMsgHandler(mgr, protocolName, word, reinterpret_cast<TQkCommHandler>(value),
                             nullptr);
}

// Starts the protocols in creation order, each with its interfaces. One that fails does not hold
// back the others, and its error is not returned.
int QkCommStart(TQkCommMgr* mgr) {
  if (mgr == nullptr) return EQkNullPointer;
  Guard guard(mgr);
  for (u32 i = 0; i < mgr->objectCount; ++i) {
    if (mgr->objects[i]->kind == kQkCommKindProtocol) StartProtocolAndInterface(mgr->objects[i]);
  }
  // From now on QkCommAttachProtocol starts what it routes.
  mgr->started = 1;
  return EQkOk;
}

// Walks the routes, not the object list, so a protocol with several routes is stopped once for
// each. Stop hooks must therefore bear repeated calls. The result is that of the last stop.
int QkCommStop(TQkCommMgr* mgr) {
  if (mgr == nullptr) return EQkNullPointer;
  Guard guard(mgr);
  mgr->started = 0;
  int result = EQkOk;
  for (u32 type = 0; type < kQkMessageTypes; ++type) {
    for (u32 slot = 0; slot < kQkCommSlots; ++slot) {
      for (u32 messageClass = 0; messageClass < 2; ++messageClass) {
        TQkCommObject* protocol = mgr->attachments[type][slot][messageClass];
        if (protocol != nullptr) result = StopProtocolAndInterface(protocol);
      }
    }
  }
  return result;
}

int QkCommMgrSend(TQkCommMgr* mgr, TQkCommMessage* message, const TQkAgpsTime* time) {
  if (mgr == nullptr || message == nullptr) return EQkNullPointer;
  if (message->count == 0) return EQkOk;
  // A single entry goes out straight from the caller's message, without copying and without the
  // shared groups, so the busy check of the grouped path does not apply to it.
  if (message->count == 1) return SendSingle(mgr, message, time);
  return SendGrouped(mgr, message, time);
}

// Tries for the same lock that sending and attaching use. A caller that gets it holds those calls
// off in other threads until it calls QkCommMgrRelease, which must follow once for each success.
int QkCommMgrTryHold(TQkCommMgr* mgr) {
  if (mgr == nullptr) return EQkNullPointer;
  return QkLockTry(mgr->lock);
}

int QkCommMgrRelease(TQkCommMgr* mgr) {
  if (mgr == nullptr) return EQkNullPointer;
  return QkLockRelease(mgr->lock);
}

int QkCommProtocolHandleMsg(TQkCommObject* protocol, u16 typeWord, void* payload) {
  if (protocol == nullptr) return EQkNullPointer;
  TQkCommProtocolBlock& block = protocol->protocol;
  // A property set of either class tries the protocol's own settings first; the protocols
  // deliver the ones their clients send as requests.
  if ((typeWord & kQkMessageTypeMask) == EQkMsgPropSet) {
    const auto* set = static_cast<const TQkCommPropertySet*>(payload);
    if (set == nullptr || set->name == nullptr || set->value == nullptr) return EQkInvalidArgument;
    qkxlog_with_arguments(QKLOG_INFO, kModule, "QkCommProtocolHandleMsg", "ew,%s,%d", set->name,
                          static_cast<int>(set->value->kind));
    if (set->value->kind == EQkVariantBool) {
      qkxlog_with_arguments(QKLOG_INFO, kModule, "QkCommProtocolHandleMsg", "ev,%s",
                            set->value->value.boolValue ? "On" : "Off");
    }
    // A protocol without a table of its own has no such property either.
    int result = protocol->properties != nullptr
                     ? QkPropertySet(protocol->properties, set->name, set->value, protocol)
                     : EQkNotFound;
    // Only an unknown name goes on to the bound handler. Any other result is final, including an
    // error from a property the protocol does own.
    if (result != EQkNotFound) return result;
  }
  u32 type = TypeOf(typeWord);
  if (type >= kQkMessageTypes) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommProtocolHandleMsg", "er,%u",
                          static_cast<unsigned>(typeWord));
    return EQkNotSupported;
  }
  u32 index = type * 2 + ClassOf(typeWord);
  // A message without a bound handler is refused here, so the call below cannot go through a null
  // pointer.
  if (block.handlers[index] == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommProtocolHandleMsg", "eq,%d,%s",
                          static_cast<int>(type), ClassOf(typeWord) != 0 ? "Request" : "Data");
    return EQkNotSupported;
  }
  return block.handlers[index](block.contexts[index], typeWord,
                               static_cast<u8>(ClassOf(typeWord)), payload);
}

// Hands the same bytes to each linked protocol in the order of attachment. The results of the
// hooks are not looked at, so one protocol's failure does not keep the bytes from the next.
int QkCommCallAttachedProtocols(TQkCommObject* interface, const void* bytes, u32 length) {
  if (interface == nullptr) return EQkNullPointer;
  TQkCommInterfaceBlock& block = interface->interface;
  for (u32 i = 0; i < block.protocolCount; ++i) {
    TQkCommObject* protocol = block.protocols[i];
    if (protocol->descriptor->incoming.handleIncoming != nullptr) {
      protocol->descriptor->incoming.handleIncoming(protocol, bytes, length);
    }
  }
  return EQkOk;
}

// Alternates between waiting while the interface is stopped and calling its receive function while
// it is started. The result of the last receive becomes the thread's result.
int QkCommReceiverThread(TQkThread* thread) {
  if (thread == nullptr) return EQkInvalidArgument;
  auto* interface = static_cast<TQkCommObject*>(thread->context);
  int result = EQkOk;
  for (;;) {
    u8 shutdown = 0;
    QkThreadIsShutdownCalled(thread, &shutdown);
    // Shutdown is tested on each round before waiting or receiving, so a thread woken in order to
    // end does not start another receive.
    if (shutdown != 0 || interface->interface.receive == nullptr) break;
    if ((QkCommFlags(interface) & kQkCommStarted) == 0) {
      QkThreadEventWait(thread, kQkWaitForever);
      // Set after a wait and cleared after the next receive, so the receive function can tell the
      // first call after a wake-up from the ones that follow.
      Flags(interface).fetch_or(kQkCommWoken);
      continue;
    }
    result = interface->interface.receive(interface);
    Flags(interface).fetch_and(~kQkCommWoken);
    if (result == EQkPeerGone) {
      // The peer is gone for good (the end of standard input): the thread stays, idle, until
      // its interface is stopped. A listed thread that ended would read as a dead engine
      // thread to the watchdog, which ends the daemon.
      for (;;) {
        QkThreadIsShutdownCalled(thread, &shutdown);
        if (shutdown != 0) break;
        QkThreadEventWait(thread, kQkWaitForever);
      }
      break;
    }
  }
  return result;
}

int QkCommReceiverStart(TQkCommObject* interface, const char* threadName, TQkCommRun receive,
                        u32 stackSize, u32 threadValue, u32 priority) {
  if (interface == nullptr) return EQkNullPointer;
  TQkCommInterfaceBlock& block = interface->interface;
  // An existing thread is only woken, and the other arguments are ignored. This lets a start hook
  // run again after a stop without creating a second thread.
  if (block.receiver != nullptr) {
    QkThreadEventSignal(block.receiver);
    return EQkOk;
  }
  // Must be set before the thread starts, because the thread ends at once when it finds no receive
  // function.
  block.receive = receive;
  Flags(interface).fetch_and(~kQkCommWoken);
  int result = QkThreadStart(&block.receiver, threadName, QkCommReceiverThread, stackSize,
                             interface, threadValue, priority, 8);
  if (result < 0) block.receive = nullptr;
  return result;
}

// Only asks the thread to end and returns without destroying it; the handle stays until
// QkCommReceiverDestroy. An interface that has no receiver counts as stopped.
int QkCommReceiverStop(TQkCommObject* interface) {
  if (interface == nullptr) return EQkNullPointer;
  if (interface->interface.receiver == nullptr) return EQkOk;
  return QkThreadSignalShutdown(interface->interface.receiver);
}

// May be called without a receiver, in which case it only clears the woken mark and returns EQkOk.
int QkCommReceiverDestroy(TQkCommObject* interface) {
  if (interface == nullptr) return EQkNullPointer;
  int result = EQkOk;
  if (interface->interface.receiver != nullptr) {
    result = QkThreadDestroy(&interface->interface.receiver);
  }
  Flags(interface).fetch_and(~kQkCommWoken);
  return result;
}

int QkCommGetProtocolByName(TQkCommMgr* mgr, const char* name, TQkCommObject** protocol) {
  if (mgr == nullptr || name == nullptr || protocol == nullptr) return EQkNullPointer;
  return FindObject(mgr, name, kQkCommKindProtocol, protocol);
}

// Returns the object's position in the manager's list, so 0 is a hit and callers must test for a
// negative value. The kind is not compared, so a protocol of that name is found too.
int QkCommInterfaceInUse(TQkCommMgr* mgr, const char* name) {
  if (mgr == nullptr || name == nullptr) return EQkGeneralError;
  for (u32 i = 0; i < mgr->objectCount; ++i) {
    if (std::strcmp(mgr->objects[i]->name, name) == 0) return static_cast<int>(i);
  }
  return EQkGeneralError;
}

namespace {

// Accepts a protocol or an interface. An object without a property table gives EQkNotFound, just
// as an unknown name does, so the two calls below can use the table without testing it.
int ObjectOf(TQkCommMgr* mgr, const char* objectName, const char* path, TQkCommObject** found) {
  if (mgr == nullptr || objectName == nullptr || path == nullptr) return EQkNullPointer;
  int result = FindObject(mgr, objectName, 0, found);
  if (result < 0) return result;
  return (*found)->properties != nullptr ? EQkOk : EQkNotFound;
}

// Removes the first occurrence of item from a list of count entries, keeping the order.
void Unlink(TQkCommObject** list, u32* count, const TQkCommObject* item) {
  for (u32 i = 0; i < *count; ++i) {
    if (list[i] != item) continue;
    for (u32 j = i + 1; j < *count; ++j) list[j - 1] = list[j];
    // The freed last place is cleared so that no stale pointer stays behind the count. Removing A
    // from A, B, C leaves B, C, null and a count of 2.
    list[--*count] = nullptr;
    return;
  }
}

}  // namespace

int QkCommSetParam(TQkCommMgr* mgr, const char* objectName, const char* path,
                   const TQkVariant* value) {
  TQkCommObject* object = nullptr;
  int result = ObjectOf(mgr, objectName, path, &object);
  if (result < 0) return result;
  if (value == nullptr) return EQkNullPointer;
  // The table comes from the descriptor and is shared by the objects of a type, so the object is
  // passed along to say whose value is meant.
  return QkPropertySet(object->properties, path, value, object);
}

int QkCommGetParam(TQkCommMgr* mgr, const char* objectName, const char* path, TQkVariant* value) {
  TQkCommObject* object = nullptr;
  int result = ObjectOf(mgr, objectName, path, &object);
  if (result < 0) return result;
  if (value == nullptr) return EQkNullPointer;
  return QkPropertyGet(object->properties, path, value, object);
}

int QkCommPropertySet(TQkCommMgr* mgr, const char* objectName, const char* path,
                      const char* text) {
  TQkVariant value{};
  value.kind = EQkVariantText;
  value.value.text = text;
  // A null text is passed on as a null value, so an unknown object is still reported first and
  // EQkNullPointer only after that.
  return QkCommSetParam(mgr, objectName, path, text != nullptr ? &value : nullptr);
}

int QkCommDetachInterface(TQkCommMgr* mgr, const char* protocolName, const char* interfaceName) {
  if (mgr == nullptr) return EQkNullPointer;
  Guard guard(mgr);
  TQkCommObject* protocol = nullptr;
  TQkCommObject* interface = nullptr;
  if (FindObject(mgr, protocolName, kQkCommKindProtocol, &protocol) < 0 ||
      FindObject(mgr, interfaceName, kQkCommKindInterface, &interface) < 0) {
    return EQkGeneralError;
  }
  // Both directions are removed together; a link left on one side would keep sending to, or
  // receiving from, a partner that no longer knows it.
  Unlink(protocol->protocol.interfaces, &protocol->protocol.interfaceCount, interface);
  Unlink(interface->interface.protocols, &interface->interface.protocolCount, protocol);
  // Cleared before the stop hook for the same reason as in StopProtocolAndInterface: the receiver
  // thread must not begin another receive.
  Flags(interface).fetch_and(~kQkCommStarted);
  return interface->descriptor->stop != nullptr ? interface->descriptor->stop(interface) : EQkOk;
}

int QkCommDetachProtocol(TQkCommMgr* mgr, u16 typeWord, const char* protocolName) {
  if (mgr == nullptr) return EQkNullPointer;
  Guard guard(mgr);
  u32 type = TypeOf(typeWord);
  TQkCommObject* protocol = nullptr;
  int result = RoutedProtocol(mgr, typeWord, protocolName, &protocol);
  if (result < 0) return result;
  bool found = false;
  for (u32 t = 0; t < kQkMessageTypes; ++t) {
    for (u32 c = 0; c < 2; ++c) {
      // A word of 0 stands for all types and both classes. Any other word limits the search to its
      // own pair: PROP-SET as a request matches only type 18 with class 1.
      if (typeWord != 0 && (t != type || c != ClassOf(typeWord))) continue;
      for (u32 slot = 0; slot < kQkCommSlots; ++slot) {
        if (mgr->attachments[t][slot][c] != protocol) continue;
        // The search goes on after a hit, so a protocol attached twice loses both slots. The gap
        // does no harm, since the senders skip empty slots and the next attach fills the first
        // one.
        mgr->attachments[t][slot][c] = nullptr;
        found = true;
      }
    }
  }
  if (!found) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommDetachProtocol", "ah3,%s,%d",
                          protocolName, static_cast<int>(typeWord));
    return EQkNotFound;
  }
  return StopProtocolAndInterface(protocol);
}

namespace {

// Runs call for both classes of a named type; the first failure, else the last result.
template <typename Call>
int BothClasses(const char* typeName, Call call) {
  intptr_t type = 0;
  int result = QkLookupGet(gMessageType, typeName, nullptr, &type, nullptr);
  if (result < 0) return result;
  // Both calls are made before either result is judged, so a failure for data does not keep the
  // request class from being handled.
  int data = call(static_cast<u16>(type));
  int request = call(static_cast<u16>(type | kQkMessageRequest));
  return data < 0 ? data : request;
}

}  // namespace

int QkCommDetachProtocolByName(TQkCommMgr* mgr, const char* typeName, const char* protocolName) {
  // A protocol routed for one class only is still detached: -9 only when neither held it.
  bool detached = false;
  // An unknown type name fails before the lambda runs, so detached stays false and the lookup's
  // error is returned.
  int result = BothClasses(typeName, [&](u16 word) {
    int r = QkCommDetachProtocol(mgr, word, protocolName);
    detached = detached || r >= 0;
    return r;
  });
  return detached ? EQkOk : result;
}

// Takes one slot for data and one for requests. In a running manager each of the two attachments
// starts the protocol, so its start hooks must bear a second call; QkCommReceiverStart does, by
// only waking its existing thread.
int QkCommAttachProtocolByName(TQkCommMgr* mgr, const char* typeName, const char* protocolName) {
  return BothClasses(typeName,
                     [&](u16 word) { return QkCommAttachProtocol(mgr, word, protocolName); });
}
