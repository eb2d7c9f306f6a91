// Text handling: bounded copies and comparisons with the engine's own conventions, formatting
// into fixed buffers, an in-place tokenizer, and the parsers that turn configuration and
// protocol text into numbers (with unit words: 10KB, 2H) and durations (1H30M) that become
// TQkAgpsTime spans. Records: TQkStringTokenizer; table gValueType.
#pragma once
#include <cstdarg>

#include "common/props/lookup.h"
#include "common/time.h"
#include "common/types.h"

// Caller-owned tokenizer; the text is modified in place while tokens are handed out.
struct TQkStringTokenizer {
  char* text;
  u32 length;          // length of the text at init
  char delimiters[16];  // up to 15, terminated
  char quotes[16];      // up to 15, terminated; empty when none
  u32 position;         // index where the next search starts
  char saved;           // the character the last token's terminator replaced
};

// Unit words of numbers and durations, in row order: Y W D H M S GB MB KB SEC MSEC USEC NSEC.
// For integers the value is a multiplier; for durations MSEC, USEC and NSEC are unit codes.
extern const TQkLookupEntry gValueType[];

// Characters before the terminator; 0 for null.
u32 QkStringLength(const char* text);
// First (last) occurrence of c, null when absent or text is null; c = '\0' finds the end.
const char* QkStringFindChar(const char* text, char c);
const char* QkStringFindLastChar(const char* text, char c);
// First character of text that belongs to set; null when none or an argument is null.
const char* QkStringFindCharSet(const char* text, const char* set);
// First occurrence of pattern; null when absent or an argument is null.
const char* QkStringFindString(const char* text, const char* pattern);
// Modifiable-text forms of the finders.
inline char* QkStringFindChar(char* text, char c) {
  return const_cast<char*>(QkStringFindChar(static_cast<const char*>(text), c));
}
inline char* QkStringFindString(char* text, const char* pattern) {
  return const_cast<char*>(QkStringFindString(static_cast<const char*>(text), pattern));
}

// 0 < n <= length of source: exactly n characters, no terminator. n = 0 or n > length: the
// whole source and its terminator. No destination bound. -1 for a null argument.
int QkStringCopy(char* destination, const char* source, u32 n);
// Appends source to the terminated destination (no bound); the destination, null for null.
char* QkStringConcat(char* destination, const char* source);
// Byte-order comparison over n characters, n = 0 meaning the greater of the two lengths:
// 0 equal, -100 a sorts after b, -101 a sorts before b; -1 for a null argument.
int QkStringEqual(const char* a, const char* b, u32 n);
// printf into buffer, always terminated within size; the length the whole text has (even
// when cut); 0 for a formatting error or a null buffer or format.
int QkStringFormat(char* buffer, u32 size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int QkStringFormatV(char* buffer, u32 size, const char* format, va_list arguments);

// Stores text, its length, at most 15 delimiters and 15 quotes (quotes may be null).
// -1 when the tokenizer, text or delimiters are null.
int QkStringTokenizerInit(TQkStringTokenizer* tokenizer, char* text, const char* delimiters,
                          const char* quotes);
// Next token into *token: -1 null argument, -8 when the text was used up before the call,
// -9 when only delimiters were left. A token opening with a quote character runs to the
// matching quote (delimiters inside are kept) or, without a match, to the end of the text.
int QkStringTokenizerNext(TQkStringTokenizer* tokenizer, char** token);

// Digit value of c in base (8, 10 or 16); -18 when c is not a digit of the base.
int QkStringCharToDigit(char c, u32 base, u32* out);

// Number parsers. Common to all: -1 for a null argument or a value that does not fit the
// result (overflow); -18 for an invalid character (junk); the digits' value read before
// the junk is stored. Leading and trailing blanks and tabs are allowed; "0x"/"0X" selects
// hexadecimal for the integers.
// Unsigned 32 bits with an optional unit word multiplier from gValueType (10KB, 10 KB, 5M);
// '-' and a fraction give -18.
int QkStringToU32(const char* text, u32* out);
int QkStringToU16(const char* text, u16* out);
int QkStringToU8(const char* text, u8* out);
// Signed 32 bits, no unit words. Hexadecimal accepts any 32-bit pattern ("0xFFFFFFFF" = -1).
int QkStringToS32(const char* text, s32* out);
// Unsigned 64 bits, no unit words.
int QkStringToU64(const char* text, u64* out);
// Decimal floating values with optional fraction and exponent (1e5, 2.5E-3). Junk after the
// number stores 0 and gives -18. QkStringToFloat does not skip leading blanks.
int QkStringToFloat(const char* text, float* out);
int QkStringToDouble(const char* text, double* out);
// Duration: terms of a number and a unit word (none = ms, MSEC, USEC, NSEC, S, SEC, M, H, D,
// W, Y of 52 weeks) added into *out; a further term follows only when the next character is
// a digit (1H30M), and a blank ends the terms (1H 30M is one hour, result 0). -9 when any
// unit word is unknown (that term counts as ms), -18 for a term without a
// number or junk straight after a term, -1 when a term is out of range, -3 when the sum
// falls before week 0.
int QkStringToGpsTime(const char* text, TQkAgpsTime* out);
// "%dW" (non-zero week), "%dSEC" (non-zero seconds), "%dNSEC" (non-zero ns), or "0NSEC";
// buffer of at least 34 bytes. -1 for a null buffer.
int QkStringGpsTimeToString(TQkAgpsTime time, char* buffer);
