// Feeds arbitrary text to the configuration XML reader over a small property tree with rows
// of every kind, a known section whose reader swaps tables, and generic nesting: the reader
// must stop at the terminator, stay inside its path buffer and keep to its result codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/props/xml.h"
#include "common/result_codes.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Store {
  TQkVariant values[8];
  char text[64];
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

const TQkXmlTag kSections[] = {
    {"SECTION", nullptr, SectionReader, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
const TQkXmlTag kRoot[] = {
    {"SORVANE", nullptr, QkXmlDefaultReader, QkXmlDefaultObject, kSections, kTree},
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
  Store store{};
  Check(KnownCode(QkXmlParseText(text.data(), kRoot, &store)));
  return 0;
}
