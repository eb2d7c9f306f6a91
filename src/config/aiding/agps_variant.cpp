// The variant buffer codec.
#include <cstdio>
#include <cstring>

#include "common/props/variant.h"
#include "config/aiding/agps_container.h"

namespace {

// Converts a tagged value to and from a byte buffer: a four-byte kind comes first, then a payload
// whose shape the kind selects. Integers and GPS time are stored in binary, while text,
// floating-point and boolean values share one string form of length, characters and a zero byte.
// The writer builds that form through WriteText and the reader checks the same length limit and
// terminator, so both sides must change together.
constexpr u32 kMaxText = 255;

// Returns the bytes added, 4 + n + 1, so "TRUE" gives 9 and a null or empty text gives 5. Zero
// therefore means only that the text was too long, and nothing was written.
int WriteText(u8* buffer, int* cursor, const char* text) {
  const size_t n = text == nullptr ? 0 : std::strlen(text);
  if (n > kMaxText) return 0;
  const int start = *cursor;
  BufWriteLong(buffer, cursor, static_cast<u32>(n));
  if (n > 0) std::memcpy(buffer + *cursor, text, n);
  *cursor += static_cast<int>(n);
  BufWriteByte(buffer, cursor, 0);
  return *cursor - start;
}

}  // namespace

int BufWriteVariant(u8* buffer, int* cursor, const TQkVariant* variant) {
  if (buffer == nullptr || cursor == nullptr || variant == nullptr) return 0;
  // Working on a copy keeps the caller's cursor in place if a text is refused after the kind was
  // written.
  int at = *cursor;
  BufWriteLong(buffer, &at, variant->kind);
  char text[64];
  int value = 0;
  switch (variant->kind) {
    case EQkVariantU32:
    case EQkVariantS32:
      value = BufWriteLong(buffer, &at, variant->value.u32Value);
      break;
    case EQkVariantU16:
    case EQkVariantS16:
      value = BufWriteWord(buffer, &at, variant->value.u16Value);
      break;
    case EQkVariantU8:
    case EQkVariantS8:
      value = BufWriteByte(buffer, &at, variant->value.u8Value);
      break;
    case EQkVariantGpsTime:
      value = BufWriteAgpsTime(buffer, &at, &variant->value.timeValue);
      break;
    case EQkVariantText:
      value = WriteText(buffer, &at, variant->value.text);
      if (value == 0) return 0;
      break;
    case EQkVariantFloat:
      std::snprintf(text, sizeof text, "%f", static_cast<double>(variant->value.floatValue));
      value = WriteText(buffer, &at, text);
      if (value == 0) return 0;
      break;
    case EQkVariantDouble:
      // "%f" keeps six decimals, so 0.1234567 is stored as "0.123457".
      std::snprintf(text, sizeof text, "%f", variant->value.doubleValue);
      value = WriteText(buffer, &at, text);
      if (value == 0) return 0;
      break;
    case EQkVariantBool:
      value = WriteText(buffer, &at, variant->value.boolValue ? "TRUE" : "FALSE");
      break;
    default:
      break;
  }
  const int written = at - *cursor;
  *cursor = at;
  return written;
}

int BufReadVariant(const u8* buffer, TQkVariant* variant) {
  if (buffer == nullptr || variant == nullptr) return 0;
  int at = 0;
  const u32 kind = BufReadLong(buffer, &at);
  if (kind >= kQkVariantKindCount) return 0;
  variant->kind = kind;
  switch (kind) {
    case EQkVariantU32:
    case EQkVariantS32:
      variant->value.u32Value = BufReadLong(buffer, &at);
      break;
    case EQkVariantU16:
    case EQkVariantS16:
      variant->value.u16Value = BufReadWord(buffer, &at);
      break;
    case EQkVariantU8:
    case EQkVariantS8:
      variant->value.u8Value = BufReadByte(buffer, &at);
      break;
    case EQkVariantGpsTime:
      BufReadAgpsTime(buffer, &at, &variant->value.timeValue);
      break;
    case EQkVariantText:
    case EQkVariantFloat:
    case EQkVariantDouble:
    case EQkVariantBool: {
      const u32 n = BufReadLong(buffer, &at);
      // The limit is tested first, which also bounds the index used to look for the terminator.
      if (n > kMaxText || buffer[at + static_cast<int>(n)] != 0) return 0;
      const char* text = reinterpret_cast<const char*>(buffer + at);
      at += static_cast<int>(n) + 1;
      if (kind == EQkVariantText) {
        // The text is not copied: it points into buffer, which must outlive the variant's use of
        // it.
        variant->value.text = text;
      } else if (kind == EQkVariantFloat) {
        float f = 0;
        if (std::sscanf(text, "%f", &f) != 1) return 0;
        variant->value.floatValue = f;
      } else if (kind == EQkVariantDouble) {
        double d = 0;
        if (std::sscanf(text, "%lf", &d) != 1) return 0;
        variant->value.doubleValue = d;
      } else {
        variant->value.boolValue = std::strncmp(text, "TRUE", 4) == 0 ? 1 : 0;
      }
      break;
    }
    default:
      break;
  }
  return at;
}
