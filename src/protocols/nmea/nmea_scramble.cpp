// Chained 7-bit XOR of compact-log batches; see nmea_scramble.h.
#include "protocols/nmea/nmea_scramble.h"

#include <cstring>

#include "common/result_codes.h"
#include "common/string.h"

namespace {

// Scrambles and descrambles batch text in place, and extracts the plain text from a whole
// sentence. Both directions run the same chain, taken from the low four bits of each scrambled
// byte, so they stay in step from a shared seed. The extractor checks framing and checksum before
// it descrambles.
constexpr u8 kDelete = 0x7F;

bool Delimiter(u8 c) { return c == '$' || c == '*' || c == kDelete; }

}  // namespace

void QkNmeaXLogScramble(char* text, u32 length) {
  if (text == nullptr) return;
  u8 chain = kQkXLogScrambleSeed;
  for (u32 i = 0; i < length; ++i) {
    const u8 d = static_cast<u8>(text[i]);
    // The XOR would give zero here, a NUL inside the text.
    if (d == chain) continue;  // left as it is, and so is the chain
    u8 e = static_cast<u8>((d ^ chain) & 0x7F);
    // With chain 5, '!' (0x21) would become '$' (0x24), so '!' is kept and the chain becomes 1.
    if (Delimiter(e)) e = static_cast<u8>(e ^ chain);  // the plain 7-bit character
    text[i] = static_cast<char>(e);
    chain = static_cast<u8>(e & 0x0F);
  }
}

void QkNmeaXLogDescramble(char* text, u32 length) {
  if (text == nullptr) return;
  u8 chain = kQkXLogScrambleSeed;
  for (u32 i = 0; i < length; ++i) {
    const u8 e = static_cast<u8>(text[i]);
    if (e == chain) continue;
    // A plain character whose scramble would have been a delimiter was sent as it is.
    const u8 x = static_cast<u8>((e ^ chain) & 0x7F);
    text[i] = static_cast<char>(Delimiter(x) ? e : x);
    // Taken from the byte as received, before decoding, to match the sender's chain.
    chain = static_cast<u8>(e & 0x0F);
  }
}

int QkNmeaXLogPayload(const char* line, u32 length, char* out, u32 size) {
  if (line == nullptr || out == nullptr || size == 0) return EQkInvalidArgument;
  static constexpr char kHead[] = "$PQKXL,";
  constexpr u32 kHeadLength = sizeof(kHead) - 1;
  while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) --length;
  if (length < kHeadLength + 3 || std::memcmp(line, kHead, kHeadLength) != 0 ||
      line[length - 3] != '*') {
    return EQkInvalidData;
  }
  u8 checksum = 0;
  // Covers the still scrambled bytes between '$' and '*', so it must precede descrambling.
  for (u32 i = 1; i < length - 3; ++i) checksum ^= static_cast<u8>(line[i]);
  u32 high = 0;
  u32 low = 0;
  if (QkStringCharToDigit(line[length - 2], 16, &high) < 0 ||
      QkStringCharToDigit(line[length - 1], 16, &low) < 0) {
    return EQkInvalidData;
  }
  if (high * 16 + low != checksum) return EQkGeneralError;
  const u32 n = length - 3 - kHeadLength;
  // Counts the terminator; an empty payload needs size 1 and returns 0.
  if (n + 1 > size) return EQkOutOfBounds;
  std::memcpy(out, line + kHeadLength, n);
  out[n] = '\0';
  QkNmeaXLogDescramble(out, n);
  return static_cast<int>(n);
}
