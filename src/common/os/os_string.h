// Operating-system tier of text handling: the C library's string functions.
#pragma once
#include <cstdarg>

#include "common/types.h"

u32 QkOsStringLength(const char* text);
const char* QkOsStringFindChar(const char* text, char c);
const char* QkOsStringFindLastChar(const char* text, char c);
const char* QkOsStringFindCharSet(const char* text, const char* set);
const char* QkOsStringFindString(const char* text, const char* pattern);
int QkOsStringCompare(const char* a, const char* b, u32 n);  // strncmp sign
int QkOsStringFormatV(char* buffer, u32 size, const char* format, va_list arguments);
