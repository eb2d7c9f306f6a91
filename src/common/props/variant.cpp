// Conversion of tagged values between kinds and their dump texts.
#include "common/props/variant.h"

#include <cstdio>
#include <cstring>

#include "common/props/context.h"
#include "common/result_codes.h"
#include "common/string.h"

// Converts tagged values from one kind to another and prints them as dump text. QkVariantConvert
// picks a route by the source's kind: texts are parsed by ConvertFromText, 8 to 32 bit integers
// are widened and cut again by ConvertFromInteger, and the remaining kinds are copied to a target
// of the same kind. The kind the caller preset in the target decides which parser or cast runs.
// QkVariantToText goes the other way, and the time text it prints can be read back by
// TextToGpsTime. The two lookup tables are constant and end with a null name.
const TQkLookupEntry gOptionalTextValues[] = {
    {"QKLOG_NONE", 0},
    {"QKLOG_FATAL", 1},
    {"QKLOG_ERROR", 2},
    {"QKLOG_WARNING", 3},
    {"QKLOG_INFO", 4},
    {"QKLOG_DEBUG1", 5},
    {"QKLOG_DEBUG2", 6},
    {"QKLOG_DEBUG3", 7},
    {"QKLOG_DEBUG4", 8},
    {"QKLOG_DEBUG5", 9},
    {"QKLOG_MAX_LEVEL", 10},
    {"EQkThreadPriorityLowest", 0},
    {"EQkThreadPriorityVeryLow", 1},
    {"EQkThreadPriorityLow", 2},
    {"EQkThreadPriorityBelowNormal", 3},
    {"EQkThreadPriorityNormal", 4},
    {"EQkThreadPriorityAboveNormal", 5},
    {"EQkThreadPriorityHigh", 6},
    {"EQkThreadPriorityVeryHigh", 7},
    {"EQkThreadPriorityHighest", 8},
    {"EEphemShortTerm", 1},
    {"EEphemLongTerm", 2},
    {"QkIdleModePriority", 0},
    {"QkIdleModeStandby", 1},
    {nullptr, 0},
};

namespace {

// Unit words of signed integer texts: a year of 364 days, "M" for minutes. Unlike the table
// of the unsigned parsers it has no duration codes (SEC, MSEC, USEC, NSEC).
const TQkLookupEntry gValueType[] = {
    {"Y", 31449600}, {"W", 604800},   {"D", 86400},       {"H", 3600},  {"M", 60},
    {"S", 1},        {"GB", 1073741824}, {"MB", 1048576}, {"KB", 1024}, {nullptr, 0},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a named constant when the whole text is one.
bool NamedConstant(const char* text, intptr_t* value) {
  // A null text is simply not a name, so callers fall through to their parser or null handling;
  // value counts only when this returns true.
  return text != nullptr && QkLookupGet(gOptionalTextValues, text, nullptr, value, nullptr) == 0;
}

// Signed decimal text with an optional unit word: the number times the unit's factor, taken
// modulo 2^32. An unknown or absent word is a factor of 1; no leading number gives -2.
int TextToSigned(const char* text, u32* out) {
  if (text == nullptr) return EQkNotSupported;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  // The sign must touch the number: "- 5" fails the digit test below.
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  if (!IsDigit(*p)) return EQkNotSupported;
  u32 number = 0;
  while (IsDigit(*p)) number = number * 10u + static_cast<u32>(*p++ - '0');
  while (IsBlank(*p)) ++p;
  // Zero-filled, and the loop below stops at 23 characters, so the word is terminated however long
  // the text is.
  char word[24] = {};
  u32 n = 0;
  while (p[n] != '\0' && !IsBlank(p[n]) && n + 1 < sizeof(word)) {
    word[n] = p[n];
    ++n;
  }
  int factor = 1;
  // A word cut off at 23 characters is not looked up and leaves the factor at 1. Text after the
  // word is ignored: "5 M x" gives 300.
  if (n > 0 && (p[n] == '\0' || IsBlank(p[n]))) {
    intptr_t unit = 0;
    if (QkLookupGet(gValueType, word, nullptr, &unit, nullptr) == 0) factor = static_cast<int>(unit);
  }
  // Unsigned arithmetic keeps the wrap well defined. "-2 M" gives 120, negated to 4294967176,
  // which the caller's signed cast turns into -120; "3 GB" wraps to -1073741824 as an s32.
  u32 product = number * static_cast<u32>(factor);
  *out = negative ? 0u - product : product;
  return EQkOk;
}

// One decimal field of a GPS time text; false when no digit starts it or it is negative.
bool TimeField(const char** cursor, u64* value, bool* present) {
  // Works on a copy, so the caller's cursor moves only when a number was read.
  const char* p = *cursor;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  if (!IsDigit(*p)) {
    *present = false;
    // An absent field is no error here: present tells the caller, which decides whether the field
    // was required.
    return true;
  }
  u64 v = 0;
  while (IsDigit(*p)) {
    // Once the value reaches 2^40 - 1, further digits are consumed but not added. The u64
    // therefore cannot wrap, and an overlong number stays far above the limits checked by
    // TextToGpsTime instead of coming back as a small valid one.
    if (v < 0xFFFFFFFFFFull) v = v * 10u + static_cast<u64>(*p - '0');
    ++p;
  }
  *cursor = p;
  *present = true;
  *value = v;
  // "-0" passes as 0; other negative numbers are refused.
  return !(negative && v != 0);
}

// "week:seconds.nanoseconds" as the dump writes it; the part after the point is an integer
// count of nanoseconds. Missing trailing parts are 0. A time that could not be a normalised
// GPS time (week above 65535, seconds past the week, 10^9 ns or more, a minus sign) is
// refused with -35 rather than handed to a setter.
int TextToGpsTime(const char* text, TQkAgpsTime* out) {
  if (text == nullptr) return EQkNotSupported;
  const char* p = text;
  u64 week = 0, seconds = 0, nanoseconds = 0;
  bool present = false;
  if (!TimeField(&p, &week, &present)) return EQkInvalidData;
  // Only the week is required. A text without one is unsupported (-2), while a number out of range
  // is invalid data (-35).
  if (!present) return EQkNotSupported;
  if (*p == ':') {
    ++p;
    if (!TimeField(&p, &seconds, &present)) return EQkInvalidData;
    // The point counts only after a seconds number, so "2000:.5" is week 2000 with 0 seconds.
    // Leading zeros carry the scale: "2000:5.000000500" is 500 ns, but "2000:5.5" is 5 ns.
    if (present && *p == '.') {
      ++p;
      if (!TimeField(&p, &nanoseconds, &present)) return EQkInvalidData;
    }
  }
  // Compared in 64 bits before the casts below, otherwise week 65536 would be stored as week 0.
  if (week > 0xFFFF || seconds >= kQkSecondsPerWeek || nanoseconds >= kQkNanosecondsPerSecond) {
    return EQkInvalidData;
  }
  *out = TQkAgpsTime{};
  out->week = static_cast<u16>(week);
  out->seconds = static_cast<u32>(seconds);
  out->nanoseconds = static_cast<u32>(nanoseconds);
  return EQkOk;
}

// An unsigned text: a named constant (whole text), else the width's own parser.
template <typename T>
int TextToUnsigned(const char* text, T* out, int (*parse)(const char*, T*)) {
  intptr_t constant = 0;
  // Names are tried first, since the numeric parser is the fallback for whatever is not in the
  // table.
  if (NamedConstant(text, &constant)) {
    *out = static_cast<T>(static_cast<u32>(constant));
    return EQkOk;
  }
  return parse(text, out);
}

int ConvertFromText(const TQkVariant* source, TQkVariant* target) {
  const char* text = source->value.text;
  intptr_t constant = 0;
  switch (target->kind) {
    // Copies the pointer, not the characters, so the source's text must outlive the target.
    case EQkVariantText:
      *target = *source;
      return EQkOk;
    case EQkVariantU32: return TextToUnsigned(text, &target->value.u32Value, QkStringToU32);
    case EQkVariantU16: return TextToUnsigned(text, &target->value.u16Value, QkStringToU16);
    case EQkVariantU8: return TextToUnsigned(text, &target->value.u8Value, QkStringToU8);
    case EQkVariantU64: return TextToUnsigned(text, &target->value.u64Value, QkStringToU64);
    // The signed kinds share one 32-bit result and keep its low bits without a range check: "200"
    // into an S8 becomes -56.
    case EQkVariantS32:
    case EQkVariantS16:
    case EQkVariantS8: {
      u32 bits = 0;
      if (NamedConstant(text, &constant)) {
        bits = static_cast<u32>(constant);
      } else {
        int result = TextToSigned(text, &bits);
        if (result < 0) return result;
      }
      if (target->kind == EQkVariantS32) target->value.s32Value = static_cast<s32>(bits);
      if (target->kind == EQkVariantS16) target->value.s16Value = static_cast<s16>(bits);
      if (target->kind == EQkVariantS8) target->value.s8Value = static_cast<s8>(bits);
      return EQkOk;
    }
    case EQkVariantFloat:
      return QkStringToFloat(text, &target->value.floatValue);
    case EQkVariantDouble:
      return QkStringToDouble(text, &target->value.doubleValue);
    case EQkVariantBool:
      if (text == nullptr) return EQkNotSupported;
      // The comparison is exact and case-sensitive: "true" or "1" gives -2.
      if (std::strcmp(text, "TRUE") == 0 || std::strcmp(text, "ON") == 0) {
        target->value.boolValue = 1;
        return EQkOk;
      }
      if (std::strcmp(text, "FALSE") == 0 || std::strcmp(text, "OFF") == 0) {
        target->value.boolValue = 0;
        return EQkOk;
      }
      return EQkNotSupported;
    case EQkVariantGpsTime:
      return TextToGpsTime(text, &target->value.timeValue);
    // The text is the name under which the pointer is looked up; a null name gives -1, not the -2
    // of the other null checks here.
    case EQkVariantContext:
      if (text == nullptr) return EQkInvalidArgument;
      return QkContextGet(text, &target->value.context);
    default:
      return EQkNotSupported;
  }
}

// Relies on the enum order, U32 (1) to S8 (6) without a gap. U64 is 13 and falls outside, so a U64
// source converts only to U64.
bool IsIntegerKind(u32 kind) { return kind >= EQkVariantU32 && kind <= EQkVariantS8; }

// The numeric value of an integer variant: unsigned kinds zero-extended, signed ones
// sign-extended.
s64 Widen(const TQkVariant* v) {
  switch (v->kind) {
    case EQkVariantU32: return v->value.u32Value;
    case EQkVariantU16: return v->value.u16Value;
    case EQkVariantU8: return v->value.u8Value;
    case EQkVariantS32: return v->value.s32Value;
    case EQkVariantS16: return v->value.s16Value;
    // Callers check IsIntegerKind first, which leaves only S8 for this branch.
    default: return v->value.s8Value;
  }
}

int ConvertFromInteger(const TQkVariant* source, TQkVariant* target) {
  s64 wide = Widen(source);
  // Narrower targets take the low bits of this two's complement pattern: 70000 into a U16 gives
  // 4464, and -1 into a U32 gives 4294967295.
  u64 bits = static_cast<u64>(wide);
  switch (target->kind) {
    case EQkVariantU32: target->value.u32Value = static_cast<u32>(bits); return EQkOk;
    case EQkVariantU16: target->value.u16Value = static_cast<u16>(bits); return EQkOk;
    case EQkVariantU8: target->value.u8Value = static_cast<u8>(bits); return EQkOk;
    case EQkVariantS32: target->value.s32Value = static_cast<s32>(static_cast<u32>(bits)); return EQkOk;
    case EQkVariantS16: target->value.s16Value = static_cast<s16>(static_cast<u16>(bits)); return EQkOk;
    case EQkVariantS8: target->value.s8Value = static_cast<s8>(static_cast<u8>(bits)); return EQkOk;
    // Uses the signed value, not the bits, so -1 becomes -1.0. A float holds 24 significant bits,
    // so 16777217 is stored as 16777216.
    case EQkVariantFloat: target->value.floatValue = static_cast<float>(wide); return EQkOk;
    case EQkVariantDouble: target->value.doubleValue = static_cast<double>(wide); return EQkOk;
    case EQkVariantBool: target->value.boolValue = static_cast<u8>(bits); return EQkOk;
    default: return EQkNotSupported;
  }
}

}  // namespace

int QkVariantConvert(const TQkVariant* source, TQkVariant* target) {
  if (source == nullptr || target == nullptr) return EQkInvalidArgument;
  if (target->kind >= kQkVariantKindCount) return EQkNotSupported;
  if (source->kind == EQkVariantText) return ConvertFromText(source, target);
  if (IsIntegerKind(source->kind)) return ConvertFromInteger(source, target);
  // Neither text nor integer from here on: no conversion exists, so even float to double is
  // refused.
  if (source->kind != target->kind || source->kind >= kQkVariantKindCount) return EQkNotSupported;
  // Copies the whole value area whatever the kind; a pointer in it is shared, not duplicated.
  std::memcpy(&target->value, &source->value, sizeof(target->value));
  return EQkOk;
}

int QkVariantToText(const TQkVariant* value, char* buffer, u32 size) {
  if (value == nullptr || buffer == nullptr) return EQkInvalidArgument;
  // Later paths write buffer[0], which needs at least one byte.
  if (size == 0) return EQkNoMemory;
  const auto& v = value->value;
  int n = 0;
  switch (value->kind) {
    case EQkVariantText: n = std::snprintf(buffer, size, "%s", v.text ? v.text : ""); break;
    case EQkVariantU32: n = std::snprintf(buffer, size, "%lu", static_cast<unsigned long>(v.u32Value)); break;
    case EQkVariantU16: n = std::snprintf(buffer, size, "%u", static_cast<unsigned>(v.u16Value)); break;
    case EQkVariantU8: n = std::snprintf(buffer, size, "%d", static_cast<int>(v.u8Value)); break;
    case EQkVariantS32: n = std::snprintf(buffer, size, "%ld", static_cast<long>(v.s32Value)); break;
    case EQkVariantS16: n = std::snprintf(buffer, size, "%d", static_cast<int>(v.s16Value)); break;
    case EQkVariantS8: n = std::snprintf(buffer, size, "%d", static_cast<int>(v.s8Value)); break;
    // Six decimals are printed, so smaller fractions are lost: 0.0000001 becomes "0.000000".
    case EQkVariantFloat: n = std::snprintf(buffer, size, "%f", static_cast<double>(v.floatValue)); break;
    case EQkVariantDouble: n = std::snprintf(buffer, size, "%f", v.doubleValue); break;
    case EQkVariantBool: n = std::snprintf(buffer, size, "%s", v.boolValue ? "TRUE" : "FALSE"); break;
    case EQkVariantGpsTime:
      // The nine-digit padding keeps the nanoseconds in decimal place: 500 ns in week 2000, second
      // 5, prints as "2000:5.000000500".
      n = std::snprintf(buffer, size, "%d:%d.%09d", static_cast<int>(v.timeValue.week),
                        static_cast<int>(v.timeValue.seconds),
                        static_cast<int>(v.timeValue.nanoseconds));
      break;
    case EQkVariantU64: n = std::snprintf(buffer, size, "%llu", static_cast<unsigned long long>(v.u64Value)); break;
    // The buffer is left as an empty string, so it is terminated on this failure too.
    default: buffer[0] = '\0'; return EQkNotSupported;
  }
  if (n < 0) {
    buffer[0] = '\0';
    return EQkGeneralError;
  }
  // snprintf returns the full length without the terminator, so n equal to size is already cut:
  // "1234" with size 4 leaves "123" and returns -5.
  return static_cast<u32>(n) < size ? EQkOk : EQkNoMemory;
}
