// Feeds arbitrary bytes to the aiding stores as a stored file (tagged and raw loads of the
// ephemeris, almanac, ionosphere, TLM, bits and position stores) and as tagged buffers of the
// aiding-update interface. Each set starts from a known content; a load that fails must leave
// it as it was where the store promises so, and every load must end in a result code.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config/aiding/almanac_store.h"
#include "config/aiding/bits_store.h"
#include "config/aiding/ephemeris_store.h"
#include "config/aiding/ionosphere_store.h"
#include "config/aiding/position_store.h"
#include "config/aiding/tlm_store.h"
#include "fuzz_support.h"

namespace {

// A set filled with a byte pattern, and a copy to compare against after a failed load.
template <typename T>
struct Held {
  std::unique_ptr<T> set = std::make_unique<T>();
  std::unique_ptr<T> before = std::make_unique<T>();
  Held() {
    std::memset(static_cast<void*>(set.get()), 0x3C, sizeof(T));
    std::memcpy(static_cast<void*>(before.get()), set.get(), sizeof(T));
  }
  bool Unchanged() const { return std::memcmp(set.get(), before.get(), sizeof(T)) == 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 15) return 0;
  static char path[64];
  if (path[0] == '\0') std::snprintf(path, sizeof path, "/tmp/sorvane-fuzz-aiding-%d.bin", getpid());
  // Buffers of exactly the input's size, so a read past the data shows.
  std::vector<u8> bytes(data, data + size);
  const u8* p = size == 0 ? nullptr : bytes.data();
  const u32 n = static_cast<u32>(size);

  if (FuzzWriteFile(path, data, size)) {
    for (int type : {0, 1}) {
      {
        Held<TQkEphemerisData> h;
        const int rc = QkAidingEphemerisLoad(h.set.get(), path, type);
        Check(rc <= 0);
        if (rc != 0) Check(h.Unchanged());
      }
      {
        Held<TQkAlmanacData> h;
        const int rc = QkAidingAlmanacLoad(h.set.get(), path, type);
        Check(rc <= 0);
        if (rc == -17 || rc == -35 || (type == 1 && rc == -3)) Check(h.Unchanged());
      }
      {
        Held<TQkBitsData> h;
        const int rc = QkAidingBitsLoad(h.set.get(), path, type);
        Check(rc <= 0);
        if (rc == -3) Check(h.Unchanged());
      }
    }
    {
      Held<TQkIonosphereData> h;
      const int rc = QkAidingIonosphereLoad(h.set.get(), path, 0);
      Check(rc <= 0);
      if (rc == -3) Check(h.Unchanged());
    }
    {
      Held<TQkTlmData> h;
      const int rc = QkAidingTlmLoad(h.set.get(), path, 0);
      Check(rc <= 0);
      if (rc != 0) Check(h.Unchanged());
    }
    {
      Held<TQkPositionData> h;
      const int rc = QkAidingPositionLoad(h.set.get(), path, 0);
      Check(rc <= 0);
      if (rc == -3) Check(h.Unchanged());
    }
    std::remove(path);
  }

  if (p == nullptr) return 0;
  {
    Held<TQkEphemerisData> h;
    Check(QkAidingEphemerisLoadQkBinaryFromBuf(h.set.get(), p, n) <= 0);
    Held<TQkEphemerisData> raw;
    if (QkAidingEphemerisLoadRawBinaryFromBuf(raw.set.get(), p, n) != 0) Check(raw.Unchanged());
  }
  {
    Held<TQkAlmanacData> h;
    Check(QkAidingAlmanacLoadFromBuf(h.set.get(), p, n, 0) <= 0);
    Check(QkAidingAlmanacLoadFromBuf(h.set.get(), p, n, 1) <= 0);
  }
  {
    Held<TQkIonosphereData> h;
    const int rc = QkAidingIonosphereLoadFromBuf(h.set.get(), p, n);
    Check(rc <= 0);
    if (rc == -3) Check(h.Unchanged());
  }
  {
    Held<TQkTlmData> h;
    Check(QkAidingTlmLoadQkBinaryFromBuf(h.set.get(), p, n) <= 0);
    Check(h.set->count <= kQkTlmMaxSatellite);
  }
  {
    Held<TQkBitsData> h;
    const int rc = QkAidingBitsLoadFromBuf(h.set.get(), p, n);
    Check(rc <= 0);
    if (rc == -3) Check(h.Unchanged());
  }
  {
    Held<TQkPositionData> h;
    const int rc = QkAidingPositionLoadFromBuf(h.set.get(), p, n);
    Check(rc <= 0);
    if (rc == -3) Check(h.Unchanged());
  }
  return 0;
}
