// Token reading from streams and the /proc stat line parser on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/file.h"
#include "common/os/os_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> bytes(data, data + size);
  // The first byte picks the token buffer length (1..64).
  const u32 length = static_cast<u32>(data[0] % 64) + 1;
  if (FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb")) {
    char token[64];
    for (int i = 0; i < 64; ++i) {
      std::memset(token, 0, sizeof(token));
      const int rc = QkFileReadToken(stream, token, length, " ,\t\r\n");
      if (rc == -9) break;
      if (std::strlen(token) >= length) __builtin_trap();
    }
    std::rewind(stream);
    s32 i = 0;
    double d = 0;
    QkFileScanInt(stream, &i);
    QkFileScanDouble(stream, &d);
    std::fclose(stream);
  }
  std::vector<char> line(data, data + size);
  line.push_back('\0');
  u64 user = 0, system = 0;
  QkOsThreadParseStat(line.data(), &user, &system);
  return 0;
}
