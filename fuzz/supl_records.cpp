// The SUPL pipe's record reader and payload decoders on arbitrary bytes: the first byte picks
// the size of the reads the source hands out (1..16 bytes, as a writer splitting records
// would), the rest is the pipe's content.
#include <cstdint>
#include <cstring>

#include "protocols/supl/supl_records.h"

namespace {
struct Memory {
  const uint8_t* data;
  size_t size;
  size_t at;
  u32 piece;
};

int Read(void* context, u8* buffer, u32 size, int) {
  auto* m = static_cast<Memory*>(context);
  if (m->at >= m->size) return -17;
  size_t n = m->size - m->at;
  if (n > size) n = size;
  if (n > m->piece) n = m->piece;
  std::memcpy(buffer, m->data + m->at, n);
  m->at += n;
  return static_cast<int>(n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Memory memory{data + 1, size - 1, 0, static_cast<u32>(data[0] % 16) + 1};
  TQkSuplByteSource source{Read, &memory};
  static TQkSuplRecord record;
  for (;;) {
    const int rc = QkSuplRecordRead(&source, 0, &record);
    if (rc < 0 && rc != -37) break;
    if (rc <= 0) continue;
    if (record.length != static_cast<u32>(QkSuplRecordPayloadSize(record.tag))) __builtin_trap();
    switch (record.tag) {
      case 'T': {
        TQkSuplTimeRecord time{};
        if (QkSuplDecodeTime(record.payload, 0, &time) == 0 &&
            (time.time.seconds > 604799 || time.time.nanoseconds >= 1000000000u ||
             time.time.week < 1024)) {
          __builtin_trap();
        }
        break;
      }
      case 'L': {
        TQkSuplPosition position{};
        if (QkSuplDecodeLocation(record.payload, &position) == 0 &&
            !(position.latitude >= -90 && position.latitude <= 90 &&
              position.longitude >= -180 && position.longitude <= 180)) {
          __builtin_trap();
        }
        break;
      }
      case 'M': {
        TQkEphemerisData set{};
        if (QkSuplDecodeModel(record.payload, &set) == 0 && set.count > 32) __builtin_trap();
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
