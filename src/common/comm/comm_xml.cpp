// The COMM section of the configuration: INTERFACE and PROTOCOL elements create objects
// (their PROPERTY children set the new object's settings), MESSAGE elements route message
// types to protocols and bind incoming handlers. Each element starts from the manager; a
// failing element is logged and the reading goes on.
#include <cstring>
#include <initializer_list>

#include "common/comm/comm_mgr.h"
#include "common/log.h"
#include "common/result_codes.h"

namespace {

constexpr u32 kModule = kQkLogModuleComm;

// Creates the element's object; the new object, or null when nothing was created.
TQkCommObject* CreateFromElement(TQkCommMgr* mgr, const TQkXmlAttribute* attributes,
                                 int* result) {
  const char* name = QkXmlAttributeGet(attributes, "NAME");
  const char* type = QkXmlAttributeGet(attributes, "TYPE");
  const char* context = QkXmlAttributeGet(attributes, "CONTEXT");
  // A missing NAME or TYPE ends here before the manager is asked for anything. CONTEXT may be
  // absent and is then passed on as null.
  if (mgr == nullptr || name == nullptr || type == nullptr) {
    *result = EQkNullPointer;
    return nullptr;
  }
  u32 before = mgr->objectCount;
  *result = QkCommCreateObject(mgr, name, type, context);
  // A type without descriptor succeeds without an object.
  return *result >= 0 && mgr->objectCount > before ? mgr->objects[before] : nullptr;
}

// Applies one setting to the object that the enclosing element left in the context. A null object
// means that element produced nothing usable, so its settings are skipped without a message. It
// returns success even when a setting is refused, so the siblings are still read.
int PropertyReader(const char*, TQkXmlAttribute* attributes, void** context,
                   const TQkPropertyRow**, const TQkXmlTag**) {
  auto* object = static_cast<TQkCommObject*>(*context);
  const char* name = QkXmlAttributeGet(attributes, "NAME");
  const char* value = QkXmlAttributeGet(attributes, "VALUE");
  if (object == nullptr || name == nullptr || value == nullptr) return EQkOk;
  TQkVariant text{};
  // The value is handed over as text whatever the kind of the setting, so turning it into a number
  // or a boolean is left to the property engine.
  text.kind = EQkVariantText;
  text.value.text = value;
  int result = QkPropertySet(object->properties, name, &text, object);
  if (result < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkCommXmlProperty", "amW,%s,%s", name, value);
  }
  return EQkOk;
}

const TQkXmlTag kObjectChildren[] = {
    {"PROPERTY", nullptr, PropertyReader, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Replaces the manager in the context with the new object, which is how the PROPERTY children find
// their target. The creation result is dropped because the manager logs its own creation failures.
int InterfaceReader(const char*, TQkXmlAttribute* attributes, void** context,
                    const TQkPropertyRow**, const TQkXmlTag**) {
  int result = EQkOk;
  *context = CreateFromElement(static_cast<TQkCommMgr*>(*context), attributes, &result);
  return EQkOk;
}

int ProtocolReader(const char*, TQkXmlAttribute* attributes, void** context,
                   const TQkPropertyRow**, const TQkXmlTag**) {
  auto* mgr = static_cast<TQkCommMgr*>(*context);
  int result = EQkOk;
  TQkCommObject* protocol = CreateFromElement(mgr, attributes, &result);
  // Only the not-found code gets this message; a missing NAME or TYPE gives the null-pointer code
  // and passes without one.
  if (result == EQkNotFound) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommXmlProtocol", "agy");
  }
  // Starts as success so that a protocol naming no interface still receives its PROPERTY children.
  // If this is negative after the loop, the children get null instead, while the protocol itself
  // stays in the manager.
  int attached = EQkOk;
  // Four attributes match the four links a protocol can hold. Gaps are allowed: INTERFACE2 alone
  // is linked just the same.
  for (const char* slot : {"INTERFACE", "INTERFACE2", "INTERFACE3", "INTERFACE4"}) {
    const char* interface = QkXmlAttributeGet(attributes, slot);
    if (protocol != nullptr && interface != nullptr) {
      // Linking goes by name, so the INTERFACE element must have been read before the protocol
      // that uses it.
      attached = QkCommAttachInterface(mgr, protocol->name, interface);
    }
  }
  *context = attached >= 0 ? protocol : nullptr;
  return EQkOk;
}

int MessageReader(const char*, TQkXmlAttribute* attributes, void** context,
                  const TQkPropertyRow**, const TQkXmlTag**) {
  auto* mgr = static_cast<TQkCommMgr*>(*context);
  const char* name = QkXmlAttributeGet(attributes, "NAME");
  const char* protocol = QkXmlAttributeGet(attributes, "PROTOCOL");
  const char* type = QkXmlAttributeGet(attributes, "TYPE");
  const char* direction = QkXmlAttributeGet(attributes, "DIRECTION");
  const char* handler = QkXmlAttributeGet(attributes, "HANDLER");
  intptr_t messageType = 0;
  // An unknown message name drops the whole element: no route is made and no handler is bound.
  if (QkLookupGet(gMessageType, name, nullptr, &messageType, nullptr) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkCommXmlMessage", "x4d,%s",
                          name != nullptr ? name : "");
    return EQkOk;
  }
  intptr_t messageClass = kQkMessageClassData;
  if (QkLookupGet(gMessageClass, type, nullptr, &messageClass, nullptr) < 0) {
    // Neither REQUEST nor DATA: taken as DATA, which is what most bindings are.
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkCommXmlMessage", "x4e,%s,%s", name,
                          type != nullptr ? type : "");
    // Restores DATA whatever the failed lookup left in the variable.
    messageClass = kQkMessageClassData;
  }
  // Without DIRECTION both flags are true, so one element can route and bind at once. "OUTGOING"
  // sets only the first flag, and a text such as "BOTH" sets neither and is rejected below. The
  // comparison is case-sensitive.
  bool outgoing = direction == nullptr || std::strcmp(direction, "OUTGOING") == 0;
  bool incoming = direction == nullptr || std::strcmp(direction, "INCOMING") == 0;
  if (!outgoing && !incoming) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkCommXmlMessage", "x4f,%s,%s", name,
                          direction);
    return EQkOk;
  }
  // The class travels separately and is not merged into bit 15 here: an EPHEMERIS REQUEST gives
  // word 1 and class 1.
  u16 word = static_cast<u16>(messageType);
  u32 cls = static_cast<u32>(messageClass);
  // Routing comes first, and its failure also skips the incoming binding of an element that covers
  // both directions.
  if (outgoing && QkCommAttachOutgoingMessage(mgr, word, protocol, cls) < 0) return EQkOk;
  if (incoming) QkCommAttachIncomingMessage(mgr, word, protocol, handler, cls);
  return EQkOk;
}

}  // namespace

// Because links and routes are looked up by name, a configuration has to list interfaces first,
// then protocols, then messages. The row with a null name ends the table.
const TQkXmlTag gCommMgrXmlTags[] = {
    {"INTERFACE", nullptr, InterfaceReader, nullptr, kObjectChildren, nullptr},
    {"PROTOCOL", nullptr, ProtocolReader, nullptr, kObjectChildren, nullptr},
    {"MESSAGE", nullptr, MessageReader, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
