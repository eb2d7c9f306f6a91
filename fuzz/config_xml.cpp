// Feeds arbitrary text to the configuration XML reader over a small property tree with rows
// of every kind, a known section whose reader swaps tables, and generic nesting: the reader
// must stop at the terminator, stay inside its path buffer and keep to its result codes.
// A COMM section drives the comm manager's element readers over a fresh manager.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/props/xml.h"
#include "common/result_codes.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Store {
  TQkVariant values[8];
  char text[64];
  TQkCommMgr* manager;
};

int Get(void* context, const char*, TQkVariant* out, const TQkPropertyRow*, int param1, int) {
  *out = static_cast<Store*>(context)->values[param1];
  return 0;
}

int Set(void* context, const char*, const TQkVariant* value, const TQkPropertyRow*, int param1,
        int) {
  auto* store = static_cast<Store*>(context);
  store->values[param1] = *value;
  if (value->kind == EQkVariantText) {
    std::strncpy(store->text, value->value.text != nullptr ? value->value.text : "", 63);
    store->values[param1].value.text = store->text;
  }
  return 0;
}

const char* const kWords[] = {"ON", "OFF", nullptr};

const TQkPropertyRow kLeaves[] = {
    {EQkPropertyReadWrite, "U16", EQkVariantU16, Get, Set, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite | EQkPropertyCheckRange | EQkPropertyCheckEnumeration, "S8", EQkVariantS8,
     Get, Set, nullptr, 1, 0, "-5", "5", kWords},
    {EQkPropertyReadWrite, "TEXT", EQkVariantText, Get, Set, nullptr, 2, 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "TIME", EQkVariantGpsTime, Get, Set, nullptr, 3, 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "FLOAT", EQkVariantFloat, Get, Set, nullptr, 4, 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "BOOL", EQkVariantBool, Get, Set, nullptr, 5, 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "CTX", EQkVariantContext, Get, Set, nullptr, 6, 0, nullptr, nullptr, nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};
const TQkPropertyRow kTree[] = {
    {EQkPropertyReadWrite, "CONFIG", EQkVariantTable, nullptr, nullptr, kLeaves, 0, 0, nullptr,
     nullptr, nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

int SectionReader(const char*, TQkXmlAttribute* attributes, void**,
                  const TQkPropertyRow** properties, const TQkXmlTag**) {
  for (u32 i = 0; i < kQkXmlAttributeSlots && attributes[i].name != nullptr; ++i) {
    Check(i < kQkXmlAttributeSlots - 1);
  }
  *properties = kLeaves;
  return QkXmlAttributeGet(attributes, "FAIL") != nullptr ? EQkDataNotValid : 0;
}

// Comm objects of one fake type per kind, with the leaf table as their settings.
struct CommFake {
  TQkCommObject head;
  TQkVariant values[8];
  char text[64];
};
int CommCreate(TQkCommObject*, void*) { return 0; }
int CommDestroy(TQkCommObject**) { return 0; }
int CommSend(TQkCommObject*, TQkCommMessage* message) {
  Check(message->count >= 1 && message->count <= kQkCommMessageEntries);
  return 0;
}
int CommHandler(void*, u16, u8, void*) { return 0; }
const TQkLookupEntry kHandlers[] = {{"H", reinterpret_cast<intptr_t>(&CommHandler)},
                                    {nullptr, 0}};

TQkCommObjectDescriptor CommDescriptor(u32 kind) {
  TQkCommObjectDescriptor d{};
  d.instanceSize = sizeof(CommFake);
  d.kind = kind;
  d.create = CommCreate;
  d.destroy = CommDestroy;
  if (kind == kQkCommKindProtocol) d.send.protocol = CommSend;
  return d;
}
const TQkCommObjectDescriptor kCommProtocol = CommDescriptor(kQkCommKindProtocol);
const TQkCommObjectDescriptor kCommInterface = CommDescriptor(kQkCommKindInterface);

// The COMM section works on the manager whatever the context of the root.
int ChooseObject(void** context, const char* element) {
  if (std::strcmp(element, "COMM") == 0) *context = static_cast<Store*>(*context)->manager;
  return 0;
}

const TQkXmlTag kCommSection[] = {
    {"SECTION", nullptr, SectionReader, nullptr, nullptr, nullptr},
    {"COMM", nullptr, QkXmlDefaultReader, nullptr, gCommMgrXmlTags, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
const TQkXmlTag kRoot[] = {
    {"SORVANE", nullptr, QkXmlDefaultReader, ChooseObject, kCommSection, kTree},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool KnownCode(int rc) {
  return rc == 0 || rc == EQkGeneralError || rc == EQkOutOfBounds || rc == EQkNullPointer ||
         rc == EQkEndOfFile || rc == EQkInvalidCharacter || rc == EQkDataNotValid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A writable copy with its terminator right after the data, as the file reader makes it.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  static const bool registered = [] {
    QkCommMgrRegisterDescriptor("NMEA", &kCommProtocol);
    QkCommMgrRegisterDescriptor("FILE", &kCommProtocol);
    QkCommMgrRegisterDescriptor("DUMMY", &kCommInterface);
    return true;
  }();
  Check(registered);
  Store store{};
  Check(QkCommCreate(&store.manager, kHandlers) == 0);
  Check(KnownCode(QkXmlParseText(text.data(), kRoot, &store)));
  // Whatever the section set up routes a container without failing.
  TQkCommMessage message{};
  message.count = 2;
  message.entries[0].type = 0x8003;
  message.entries[1].type = 22;
  Check(QkCommMgrSend(store.manager, &message, nullptr) >= 0);
  QkCommDestroy(&store.manager);
  return 0;
}
