// Bounded copies, comparisons, formatting and the in-place tokenizer. The Qk tier checks
// arguments and applies the engine's conventions; the OS tier is the C library.
#include "common/string.h"

#include "common/os/os_string.h"
#include "common/result_codes.h"

// Null counts as empty text; the functions below that call the OS length directly test for null
// first.
u32 QkStringLength(const char* text) { return text ? QkOsStringLength(text) : 0; }

const char* QkStringFindChar(const char* text, char c) {
  return text ? QkOsStringFindChar(text, c) : nullptr;
}

const char* QkStringFindLastChar(const char* text, char c) {
  return text ? QkOsStringFindLastChar(text, c) : nullptr;
}

const char* QkStringFindCharSet(const char* text, const char* set) {
  return (text && set) ? QkOsStringFindCharSet(text, set) : nullptr;
}

const char* QkStringFindString(const char* text, const char* pattern) {
  return (text && pattern) ? QkOsStringFindString(text, pattern) : nullptr;
}

int QkStringCopy(char* destination, const char* source, u32 n) {
  if (destination == nullptr || source == nullptr) return EQkInvalidArgument;
  // The source is measured even for a partial copy, so it must be terminated in every case.
  const u32 length = QkOsStringLength(source);
  // A count inside the source copies just those characters; callers use it to splice.
  const u32 count = (n == 0 || n > length) ? length + 1 : n;
  // Bytes move upwards, so in an overlapping copy the destination must lie below the source.
  for (u32 i = 0; i < count; ++i) destination[i] = source[i];
  return EQkOk;
}

char* QkStringConcat(char* destination, const char* source) {
  if (destination == nullptr || source == nullptr) return nullptr;
  QkStringCopy(destination + QkOsStringLength(destination), source, 0);
  return destination;
}

// Zero means equal, so test the result against 0; a null argument also reads as unequal.
int QkStringEqual(const char* a, const char* b, u32 n) {
  if (a == nullptr || b == nullptr) return EQkInvalidArgument;
  if (n == 0) {
    const u32 la = QkOsStringLength(a);
    const u32 lb = QkOsStringLength(b);
    // The greater length takes in the shorter text's terminator: "ab" and "abc" are compared over
    // 3 characters and differ, where 2 would make them equal.
    n = la > lb ? la : lb;
    if (n == 0) return EQkOk;
  }
  const int c = QkOsStringCompare(a, b, n);
  return c == 0 ? EQkOk : (c > 0 ? EQkGreater : EQkSmaller);
}

int QkStringFormatV(char* buffer, u32 size, const char* format, va_list arguments) {
  if (buffer == nullptr || format == nullptr) return 0;
  const int n = QkOsStringFormatV(buffer, size, format, arguments);
  // An error becomes 0, so a caller that adds results to an offset, as QkStringGpsTimeToString
  // does, never moves backwards.
  return n < 0 ? 0 : n;
}

int QkStringFormat(char* buffer, u32 size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int n = QkStringFormatV(buffer, size, format, arguments);
  va_end(arguments);
  return n;
}

namespace {

// Copies at most 15 characters of a set and terminates it.
void CopySet(char (&to)[16], const char* from) {
  // A null set becomes an empty one that matches nothing; characters past the fifteenth are
  // dropped.
  u32 i = 0;
  if (from) {
    for (; i < sizeof to - 1 && from[i] != '\0'; ++i) to[i] = from[i];
  }
  to[i] = '\0';
}

// The terminator is never a member, so the tokenizer tests for it separately.
bool InSet(const char* set, char c) {
  for (; *set != '\0'; ++set) {
    if (*set == c) return true;
  }
  return false;
}

}  // namespace

int QkStringTokenizerInit(TQkStringTokenizer* tokenizer, char* text, const char* delimiters,
                          const char* quotes) {
  if (tokenizer == nullptr || text == nullptr || delimiters == nullptr) return EQkInvalidArgument;
  tokenizer->text = text;
  tokenizer->length = QkOsStringLength(text);
  CopySet(tokenizer->delimiters, delimiters);
  CopySet(tokenizer->quotes, quotes);
  tokenizer->position = 0;
  tokenizer->saved = '\0';
  return EQkOk;
}

// Each token is terminated inside the text, and the character overwritten is put back by the next
// call. With "a,b" and a comma delimiter, the first call stores the comma and position 1; the
// second restores it, returns "b" and sets position 3; the third gives EQkOutOfBounds. The text
// must therefore stay in place between calls.
int QkStringTokenizerNext(TQkStringTokenizer* tokenizer, char** token) {
  if (tokenizer == nullptr || token == nullptr) return EQkInvalidArgument;
  TQkStringTokenizer& t = *tokenizer;
  if (t.position >= t.length) return EQkOutOfBounds;
  char* text = t.text;
  u32 i = t.position;
  // Position 0 means no token has been cut yet, so there is nothing to restore.
  if (i != 0) {
    text[i] = t.saved;  // undo the previous token's terminator
    // A quoted token ended on its closing quote: step over it.
    if (text[i] != '\0' && InSet(t.quotes, text[i]) && !InSet(t.delimiters, text[i])) ++i;
  }
  // A terminator counts as a delimiter.
  while (i < t.length && (text[i] == '\0' || InSet(t.delimiters, text[i]))) ++i;
  // Trailing delimiters end here once: after "a" in "a,", this call gives EQkNotFound and the next
  // EQkOutOfBounds.
  if (i >= t.length) {
    t.position = t.length;
    return EQkNotFound;
  }
  u32 end = i;
  if (InSet(t.quotes, text[i])) {
    const char quote = text[i];
    *token = text + i + 1;
    // The search starts past the opening quote so that it cannot match itself; two adjacent quotes
    // give an empty token.
    end = i + 1;
    while (end < t.length && text[end] != quote) ++end;
  } else {
    *token = text + i;
    while (end < t.length && text[end] != '\0' && !InSet(t.delimiters, text[end])) ++end;
  }
  // A token that reaches the end already has the text's own terminator, so nothing is saved.
  if (end >= t.length) {
    t.position = t.length;
  } else {
    t.saved = text[end];
    text[end] = '\0';
    t.position = end;
  }
  return EQkOk;
}
