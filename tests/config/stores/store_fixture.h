// Shared helpers of the store tests: a scratch folder, file bytes, an injected write budget
// through the file layer's seam, and records built field by field.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/file.h"
#include "support/temp_root.h"
#include "records/aiding_records.h"

namespace storetest {

// Bytes QkFileWrite may still write while the limit is installed.
inline std::atomic<long> gWriteBudget{0};

// Grants whole items only: with 10 bytes left, itemSize 4 and count 5, allowed is 2, so it returns
// 2 and 2 bytes remain in the budget. itemSize must not be zero because it divides.
inline u32 LimitWrites(FILE*, u32 itemSize, u32 count) {
  long allowed = gWriteBudget.load() / static_cast<long>(itemSize);
  // The comparison is signed, so a negative budget yields 0 items instead of turning into a huge
  // u32.
  u32 n = allowed < static_cast<long>(count) ? static_cast<u32>(allowed < 0 ? 0 : allowed) : count;
  gWriteBudget -= static_cast<long>(n) * itemSize;
  return n;
}

// Installs a write budget of `bytes` for its lifetime.
class WriteBudget {
 public:
  explicit WriteBudget(long bytes) {
    // The budget is set before the hook goes in, so the first limited write already sees it.
    gWriteBudget = bytes;
    QkFileSetWriteLimitHook(&LimitWrites);
  }
  // Clears the hook rather than restoring an earlier one, so the lifetimes of two budgets must not
  // overlap.
  ~WriteBudget() { QkFileSetWriteLimitHook(nullptr); }
  WriteBudget(const WriteBudget&) = delete;
  WriteBudget& operator=(const WriteBudget&) = delete;
};

class Folder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }
  std::string Path(const char* name) const { return folder_.Path(name); }
  // A file that cannot be opened and an empty file both give an empty vector; Exists tells a
  // missing one apart.
  static std::vector<u8> Contents(const std::string& path) {
    std::vector<u8> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    // An int keeps EOF distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<u8>(c));
    std::fclose(f);
    return out;
  }
  static void Put(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // A failed ASSERT returns from Put only; the calling test goes on with its failure recorded.
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  TempFolder folder_;
};

// Most fields are offset by the satellite number, so records of different satellites differ. toc
// is in units of 16 s and fills both t_oc and t_oe: 37750 means 604000 s.
inline TQkEphemerisRecord Ephemeris(u8 satellite, u16 week, u16 toc, u8 health = 0) {
  TQkEphemerisRecord r{};
  r.satellite = satellite;
  r.health = health;
  r.iode = static_cast<u8>(satellite + 40);
  r.t_oc = toc;
  r.week = week;
  r.C_rs = static_cast<s16>(-100 - satellite);
  r.e = 0x00123456u + satellite;
  r.M0 = -123456789 + satellite;
  r.sqrtA = 2702000000u + satellite;
  r.OMEGA0 = 987654321 - satellite;
  r.i0 = 0x26000000u + satellite;
  r.omega = -55555 * satellite;
  r.T_GD = -3;
  r.t_oe = toc;
  r.a_f0 = -1000 * satellite;
  r.a_f1 = 7;
  r.a_f2 = 1;
  return r;
}

// toa counts units of 4096 s, so 147 means 602112 s.
inline TQkAlmanacSlot Almanac(u8 satellite, u16 week, u8 toa, u8 health = 0) {
  TQkAlmanacSlot s{};
  s.satellite = satellite;
  s.health = health;
  s.week = week;
  s.t_oa = toa;
  s.e = static_cast<u16>(4000 + satellite);
  s.deltaI = 3000 + satellite;
  s.M0 = -2000000 + satellite;
  s.sqrtA = 10554000u + satellite;
  s.OMEGA0 = 7000000 - satellite;
  s.OMEGAdot = -680;
  s.omega = 990000 + satellite;
  s.a_f0 = 70 + satellite;
  s.a_f1 = static_cast<s16>(-satellite);
  return s;
}

// Stores the values as given; seconds past 604799 are not carried into the week.
inline TQkAgpsTime Time(u16 week, u32 seconds, u32 ns = 0) {
  TQkAgpsTime t{};
  t.week = week;
  t.seconds = seconds;
  t.nanoseconds = ns;
  return t;
}

// Compares padding bytes too, not just the fields.
inline bool SameBytes(const void* a, const void* b, size_t n) {
  return std::memcmp(a, b, n) == 0;
}

}  // namespace storetest
