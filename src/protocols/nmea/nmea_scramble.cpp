// Chained 7-bit XOR of compact-log batches; see nmea_scramble.h.
#include "protocols/nmea/nmea_scramble.h"

namespace {

constexpr u8 kDelete = 0x7F;

bool Delimiter(u8 c) { return c == '$' || c == '*' || c == kDelete; }

}  // namespace

void QkNmeaXLogScramble(char* text, u32 length) {
  if (text == nullptr) return;
  u8 chain = kQkXLogScrambleSeed;
  for (u32 i = 0; i < length; ++i) {
    const u8 d = static_cast<u8>(text[i]);
    if (d == chain) continue;  // left as it is, and so is the chain
    u8 e = static_cast<u8>((d ^ chain) & 0x7F);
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
    chain = static_cast<u8>(e & 0x0F);
  }
}
