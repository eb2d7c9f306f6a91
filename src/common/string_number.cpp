// Parsers of numbers and durations in configuration and protocol text, and the unit words
// they accept. Every parser stops at the text's terminator: nothing past it is read.
#include <charconv>
#include <cmath>

#include "common/result_codes.h"
#include "common/string.h"

const TQkLookupEntry gValueType[] = {
    {"Y", 31449600},  // 52 weeks
    {"W", 604800},
    {"D", 86400},
    {"H", 3600},
    {"M", 60},
    {"S", 1},
    {"GB", 1073741824},
    {"MB", 1048576},
    {"KB", 1024},
    {"SEC", 1},
    {"MSEC", 2},  // unit codes of the duration parser, not multipliers
    {"USEC", 3},
    {"NSEC", 4},
    {nullptr, 0},
};

namespace {

constexpr intptr_t kUnitMsec = 2;
constexpr intptr_t kUnitUsec = 3;
constexpr intptr_t kUnitNsec = 4;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// Finds the unit word [word, word + length) in gValueType (exact, case-sensitive).
bool FindUnit(const char* word, u32 length, intptr_t* value) {
  for (const TQkLookupEntry* row = gValueType; row->name != nullptr; ++row) {
    if (QkStringLength(row->name) == length && QkStringEqual(row->name, word, length) == 0) {
      *value = row->value;
      return true;
    }
  }
  return false;
}

// The integer head shared by the integer parsers: an optional "0x"/"0X", then the digits of
// the base accumulated into *value while they fit below `limit`. Returns the first character
// after the digits; sets *overflow when the digits exceed the limit and *digits to their count.
const char* ScanInteger(const char* p, u64 limit, u64* value, bool* overflow, u32* digits) {
  u32 base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  u64 v = 0;
  u32 n = 0;
  *overflow = false;
  for (u32 d = 0; QkStringCharToDigit(*p, base, &d) == EQkOk; ++p, ++n) {
    if (v > (limit - d) / base) *overflow = true;
    if (!*overflow) v = v * base + d;
  }
  *value = v;
  *digits = n;
  return p;
}

bool HexPrefix(const char* p) { return p[0] == '0' && (p[1] == 'x' || p[1] == 'X'); }

// After the digits: the end or trailing blanks give 0; anything else is junk.
int TrailingBlanksOnly(const char* p) {
  return *SkipBlanks(p) == '\0' ? EQkOk : EQkInvalidCharacter;
}

// A decimal floating number: sign, digits, optional fraction, optional exponent (e/E, an
// optional sign, at least one digit). Gives the end of the number, or null when it has no
// digit before the exponent.
const char* ScanDecimal(const char* p) {
  if (*p == '-' || *p == '+') ++p;
  u32 digits = 0;
  for (; IsDecimal(*p); ++p) ++digits;
  if (*p == '.') {
    for (++p; IsDecimal(*p); ++p) ++digits;
  }
  if (digits == 0) return nullptr;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '-' || *q == '+') ++q;
    if (IsDecimal(*q)) {
      while (IsDecimal(*q)) ++q;
      p = q;
    }
  }
  return p;
}

// Converts the number [begin, end) found by ScanDecimal, correctly rounded.
template <typename T>
int ConvertDecimal(const char* begin, const char* end, T* value) {
  if (*begin == '+') ++begin;  // from_chars takes only '-'
  T v = 0;
  const auto r = std::from_chars(begin, end, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != end) return EQkInvalidArgument;  // out of range
  *value = v;
  return EQkOk;
}

template <typename T>
int ParseFloating(const char* text, bool skipLeading, T* out) {
  if (text == nullptr || out == nullptr) return EQkInvalidArgument;
  *out = 0;
  const char* p = skipLeading ? SkipBlanks(text) : text;
  if (*p == '\0') return EQkOk;
  const char* end = ScanDecimal(p);
  if (end == nullptr || TrailingBlanksOnly(end) != EQkOk) return EQkInvalidCharacter;
  T v = 0;
  const int rc = ConvertDecimal(p, end, &v);
  if (rc == EQkOk) *out = v;
  return rc;
}

}  // namespace

int QkStringCharToDigit(char c, u32 base, u32* out) {
  if (out == nullptr) return EQkInvalidArgument;
  if (c >= '0' && c <= '7') {
    *out = static_cast<u32>(c - '0');
  } else if ((c == '8' || c == '9') && (base == 10 || base == 16)) {
    *out = static_cast<u32>(c - '0');
  } else if (base == 16 && c >= 'a' && c <= 'f') {
    *out = static_cast<u32>(c - 'a' + 10);
  } else if (base == 16 && c >= 'A' && c <= 'F') {
    *out = static_cast<u32>(c - 'A' + 10);
  } else {
    return EQkInvalidCharacter;
  }
  return EQkOk;
}

int QkStringToU32(const char* text, u32* out) {
  if (text == nullptr || out == nullptr) return EQkInvalidArgument;
  *out = 0;
  const char* p = SkipBlanks(text);
  if (*p == '-') return EQkInvalidCharacter;
  const bool signOrPrefix = *p == '+' || HexPrefix(p + (*p == '+'));
  if (*p == '+') ++p;
  u64 v = 0;
  bool overflow = false;
  u32 digits = 0;
  p = ScanInteger(p, 0xFFFFFFFFu, &v, &overflow, &digits);
  if (overflow) return EQkInvalidArgument;
  *out = static_cast<u32>(v);
  if (digits == 0 && signOrPrefix) return EQkInvalidCharacter;
  if (*p == '.') return EQkInvalidCharacter;
  p = SkipBlanks(p);
  if (*p == '\0') return EQkOk;
  // The rest, without trailing blanks, is one unit word.
  u32 length = QkStringLength(p);
  while (length > 0 && IsBlank(p[length - 1])) --length;
  intptr_t multiplier = 0;
  // SEC is a plain multiplier of 1; MSEC, USEC and NSEC only mean something to durations.
  if (!FindUnit(p, length, &multiplier) || multiplier == kUnitMsec ||
      multiplier == kUnitUsec || multiplier == kUnitNsec) {
    return EQkInvalidCharacter;
  }
  const u64 product = v * static_cast<u64>(multiplier);
  if (product > 0xFFFFFFFFu) return EQkInvalidArgument;
  *out = static_cast<u32>(product);
  return EQkOk;
}

namespace {

// Parses with the next wider parser and keeps the low bits; -1 when the value does not fit,
// else the inner result (so junk after the digits still gives -18 with the value stored).
template <typename Narrow, typename Wide>
int ParseNarrow(const char* text, Narrow* out, int (*wider)(const char*, Wide*)) {
  if (text == nullptr || out == nullptr) return EQkInvalidArgument;
  Wide v = 0;
  const int rc = wider(text, &v);
  if (v > static_cast<Wide>(static_cast<Narrow>(~Narrow{0}))) return EQkInvalidArgument;
  *out = static_cast<Narrow>(v);
  return rc;
}

}  // namespace

int QkStringToU16(const char* text, u16* out) { return ParseNarrow(text, out, QkStringToU32); }

int QkStringToU8(const char* text, u8* out) { return ParseNarrow(text, out, QkStringToU16); }

int QkStringToS32(const char* text, s32* out) {
  if (text == nullptr || out == nullptr) return EQkInvalidArgument;
  *out = 0;
  const char* p = SkipBlanks(text);
  const bool negative = *p == '-';
  const bool sign = *p == '-' || *p == '+';
  if (sign) ++p;
  const bool hex = HexPrefix(p);
  // Decimal values keep to the signed range; hexadecimal ones may spell any 32-bit pattern.
  const u64 limit = hex ? 0xFFFFFFFFu : (negative ? 0x80000000u : 0x7FFFFFFFu);
  u64 v = 0;
  bool overflow = false;
  u32 digits = 0;
  p = ScanInteger(p, limit, &v, &overflow, &digits);
  if (overflow) return EQkInvalidArgument;
  u32 bits = static_cast<u32>(v);
  if (negative) bits = 0u - bits;
  *out = static_cast<s32>(bits);
  if (digits == 0 && (sign || hex)) return EQkInvalidCharacter;
  return TrailingBlanksOnly(p);
}

int QkStringToU64(const char* text, u64* out) {
  if (text == nullptr || out == nullptr) return EQkInvalidArgument;
  *out = 0;
  const char* p = SkipBlanks(text);
  if (*p == '-') return EQkInvalidCharacter;
  const bool signOrPrefix = *p == '+' || HexPrefix(p + (*p == '+'));
  if (*p == '+') ++p;
  u64 v = 0;
  bool overflow = false;
  u32 digits = 0;
  p = ScanInteger(p, ~u64{0}, &v, &overflow, &digits);
  if (overflow) return EQkInvalidArgument;
  *out = v;
  if (digits == 0 && signOrPrefix) return EQkInvalidCharacter;
  return TrailingBlanksOnly(p);
}

int QkStringToFloat(const char* text, float* out) { return ParseFloating(text, false, out); }

int QkStringToDouble(const char* text, double* out) { return ParseFloating(text, true, out); }

int QkStringToGpsTime(const char* text, TQkAgpsTime* out) {
  if (text == nullptr || out == nullptr) return EQkInvalidArgument;
  QkTimeZERO(out);
  int rc = EQkOk;
  const char* p = SkipBlanks(text);
  if (*p == '\0') return EQkOk;
  for (;;) {
    p = SkipBlanks(p);
    const char* end = ScanDecimal(p);
    if (end == nullptr) return EQkInvalidCharacter;
    double number = 0;
    const int converted = ConvertDecimal(p, end, &number);
    if (converted < 0) return converted;
    p = end;
    const char* word = p;
    while (*p >= 'A' && *p <= 'Z') ++p;
    const u32 length = static_cast<u32>(p - word);
    double scale = 0.001;  // a bare number is milliseconds
    intptr_t unit = 0;
    if (length == 0) {
      scale = 0.001;
    } else if (!FindUnit(word, length, &unit)) {
      rc = EQkNotFound;  // unknown word (of any length): the term counts as milliseconds
    } else if (unit == kUnitMsec) {
      scale = 0.001;
    } else if (unit == kUnitUsec) {
      scale = 1e-6;
    } else if (unit == kUnitNsec) {
      scale = 1e-9;
    } else {
      scale = static_cast<double>(unit);
    }
    const double seconds = number * scale;
    // Sums past the last representable week would wrap the week count.
    if (std::isfinite(seconds) &&
        out->week + seconds / kQkSecondsPerWeek + 1.0 > 65535.0) {
      return EQkInvalidArgument;
    }
    const int added = QkTimeAdd(out, seconds);
    if (added < 0) return added;
    if (!IsDecimal(*p)) break;
  }
  // A blank ends the terms and what follows it is not read (1H 30M is one hour); anything
  // else straight after a term is junk.
  if (*p != '\0' && !IsBlank(*p)) return EQkInvalidCharacter;
  return rc;
}

int QkStringGpsTimeToString(TQkAgpsTime time, char* buffer) {
  if (buffer == nullptr) return EQkInvalidArgument;
  constexpr u32 kSize = 34;  // room for unnormalised fields too
  int n = 0;
  buffer[0] = '\0';
  if (time.week != 0) n += QkStringFormat(buffer + n, kSize - n, "%dW", time.week);
  if (time.seconds != 0) n += QkStringFormat(buffer + n, kSize - n, "%uSEC", time.seconds);
  if (time.nanoseconds != 0) {
    n += QkStringFormat(buffer + n, kSize - n, "%uNSEC", time.nanoseconds);
  }
  if (n == 0) QkStringFormat(buffer, kSize, "0NSEC");
  return EQkOk;
}
