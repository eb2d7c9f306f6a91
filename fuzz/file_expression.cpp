// File-name expansion of the file protocol on arbitrary expressions and times: the name stays
// inside its 260 bytes, is terminated, and its length is what was returned.
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocols/file/file_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first six bytes, when present, pick the GPS week and seconds of week.
  TQkAgpsTime t{2190, 0, 563737, 0};
  if (size >= 6) {
    t.week = static_cast<u16>(data[0] | data[1] << 8);
    t.seconds = static_cast<u32>(data[2] | data[3] << 8 | data[4] << 16 | data[5] << 24) % 604800u;
    data += 6;
    size -= 6;
  }
  std::vector<char> expression(data, data + size);
  expression.push_back('\0');
  // Guard bytes after the name catch a write past its end.
  char name[kQkFilePathMax + 16];
  std::memset(name, 0x5A, sizeof(name));
  const int n = QkFileGetNameByExpressionAt(expression.data(), name, &t);
  if (n < 0 || n > static_cast<int>(kQkFileNameChars)) __builtin_trap();
  if (name[n] != '\0' || std::strlen(name) != static_cast<size_t>(n)) __builtin_trap();
  for (size_t i = kQkFilePathMax; i < sizeof(name); ++i) {
    if (static_cast<u8>(name[i]) != 0x5A) __builtin_trap();
  }
  return 0;
}
