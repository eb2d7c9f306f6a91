// Feeds arbitrary bytes to every reader of outside aiding data that takes a length: raw
// ephemeris and almanac files and buffers, the packed almanac list, SEM and YUMA texts, the
// engineering-unit ephemeris and the tagged headers. Each input is copied into a buffer of
// exactly its size so the address sanitizer sees any read past the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/aiding/agps_container.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/aiding_convert.h"
#include "config/aiding/almanac_text.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<u8> bytes(data, data + size);
  const u8* p = size == 0 ? reinterpret_cast<const u8*>("") : bytes.data();
  const u32 n = static_cast<u32>(size);

  TQkEphemerisData eph{};
  Check(EphemerisRawFileReadFromBuf(p, n, &eph, 33) <= 33);
  TQkAlmanacData alm{};
  Check(AlmanacRawFileReadFromBuf(p, n, &alm) <= static_cast<int>(n));
  Check(AlmanacRawBufReadFromBuf(p, n, &alm) <= static_cast<int>(n));
  Check(QkAidingAlmanacLoadRawFromBuf(&alm, p, n) <= 0);
  const char* text = reinterpret_cast<const char*>(p);
  Check(QkAidingAlmanacLoadSemFromBuf(&alm, text, n) <= 0);
  Check(QkAidingAlmanacLoadYumaFromBuf(&alm, text, n) == 0);
  TQkEphemerisRecord record{};
  const int rc = QkDmbEphemerisReadFromBuf(p, n, &record);
  Check(rc == 0 || rc == -1 || rc == -6 || rc == -35);
  if (size >= 16) {
    TQkBinaryDataFile d{};
    Check(ReadQkAgpsHeaderFromBuf(p, &d) == 0 || d.tag[4] == '\0');
  }
  if (size >= 17) {
    int seconds = -1;
    const int utc = QkAidingUtcGpsDiffSecLoadFromBuf(&seconds, p);
    Check(utc == 0 ? (seconds >= 0 && seconds <= 255) : utc == -20);
  }
  return 0;
}
