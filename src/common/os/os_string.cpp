// Operating-system tier of text handling over the C library.
#include "common/os/os_string.h"

#include <cstdio>
#include <cstring>

u32 QkOsStringLength(const char* text) { return static_cast<u32>(std::strlen(text)); }

// Searching for '\0' yields a pointer to the terminator, not null.
const char* QkOsStringFindChar(const char* text, char c) { return std::strchr(text, c); }

const char* QkOsStringFindLastChar(const char* text, char c) { return std::strrchr(text, c); }

const char* QkOsStringFindCharSet(const char* text, const char* set) {
  return std::strpbrk(text, set);
}

const char* QkOsStringFindString(const char* text, const char* pattern) {
  return std::strstr(text, pattern);
}

// Stops at the first difference, at a shared terminator or after n bytes; n of 0 compares equal.
int QkOsStringCompare(const char* a, const char* b, u32 n) { return std::strncmp(a, b, n); }

int QkOsStringFormatV(char* buffer, u32 size, const char* format, va_list arguments) {
  // Returns the untruncated length, so 8 characters into size 8 return 8 with only 7 kept.
  return std::vsnprintf(buffer, size, format, arguments);
}
