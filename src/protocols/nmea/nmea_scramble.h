// The scramble of compact-log batches in "PQKXL" sentences: a chained 7-bit XOR that keeps
// the sentence delimiters "$" and "*" (and DEL) out of the scrambled text. The sender and
// every reader of a capture (tools/sorvane_xlog.cpp) start the chain at the same seed.
#pragma once
#include "common/types.h"

inline constexpr u8 kQkXLogScrambleSeed = 0x5;  // 4 bits

// Scrambles (descrambles) length characters of text in place. Plain text that holds "$",
// "*" or DEL does not come back unchanged: the scramble cannot tell them apart.
void QkNmeaXLogScramble(char* text, u32 length);
void QkNmeaXLogDescramble(char* text, u32 length);

// The plain batch text of one "$PQKXL,<scrambled>*HH" sentence (a line end after it is
// allowed) into out, terminated. The text's length; -35 when the line is no such sentence,
// -3 when its checksum does not match, -8 when out is too small; -1 null argument.
int QkNmeaXLogPayload(const char* line, u32 length, char* out, u32 size);
