// An aiding data manager registered as the engine registers it at create: types 1, 12, 2, 3,
// 10, 11 and 14 with their names, sizes, store callbacks, periods and request ids, and the
// allowed mask the engine sets. Refresh is counted by a test callback.
#pragma once
#include <gtest/gtest.h>

#include <atomic>

#include "config/aiding/adm.h"
#include "config/aiding/store_callbacks.h"
#include "records/aiding_records.h"

namespace admtest {

inline std::atomic<int> gRefreshes{0};
// What CountRefresh returns; a test sets it to a negative value to play a failing refresh.
inline std::atomic<int> gRefreshResult{0};

// Counts the call before answering, so failed refreshes are counted as well.
inline int CountRefresh(void*, const TQkAgpsTime*, const TQkAgpsTime*) {
  ++gRefreshes;
  return gRefreshResult.load();
}

// One row of the set-up. The periods are in seconds, and a size of 0 registers a type that has no
// buffer.
struct Registration {
  int type;
  const char* name;
  u32 size;
  const TQkAdmStoreCallbacks* callbacks;
  u32 expiration, update, pending, refresh;
  u16 request, initialRequest;
};

inline const Registration kRegistrations[] = {
    {1, "Almanac", 1328, &gQkAlmanacAdmCallbacks, 31449600, 1814400, 300, 3600, 0x8002, 0x8019},
    {12, "HardCodedAlmanac", 0, &gQkAlmanacAdmCallbacks, 31449600, 1814400, 300, 3600, 0x801E,
     0x801E},
    {2, "Ephemeris", 2019, &gQkEphemerisAdmCallbacks, 14400, 7200, 300, 600, 0x8001, 0x8018},
    {3, "Ionosphere", 12, &gQkIonosphereAdmCallbacks, 94348800, 7200, 300, 600, 0x8006, 0x801A},
    {10, "Bits", 2988, &gQkBitsAdmCallbacks, 604800, 604800, 300, 0, 0x800F, 0x801B},
    {11, "TLM", 664, &gQkTlmAdmCallbacks, 14400, 900, 300, 300, 0x8009, 0x801C},
    {14, "SAEphemeris", 2019, &gQkEphemerisAdmCallbacks, 14400, 7200, 300, 600, 0x8010, 0x8010},
};

// The bit of a type is 1 << (type - 1): type 12 gives 0x800 and type 14 gives 0x2000.
inline constexpr u32 kAlmanac = 0x1, kEphemeris = 0x2, kIonosphere = 0x4, kBits = 0x200,
                     kTlm = 0x400, kHardCoded = 0x800, kSaEphemeris = 0x2000;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    gRefreshes = 0;
    gRefreshResult = 0;
    ASSERT_EQ(AdmInit(&adm_), 0);
    // Each type is registered before its periods and request ids are set. A fatal failure ends
    // SetUp, and gtest then skips the test body.
    for (const Registration& r : kRegistrations) {
      ASSERT_EQ(QkAdmSet(&adm_, r.type, r.name, r.size, r.callbacks->getTime, r.callbacks->set,
                         r.callbacks->clear, r.callbacks->isRequired, r.callbacks->isExpired,
                         &CountRefresh),
                0);
      ASSERT_EQ(QkAdmPeriodsSet(&adm_, r.type, r.expiration, r.update, r.pending, r.refresh), 0);
      ASSERT_EQ(QkAdmCommSet(&adm_, r.type, r.request, r.initialRequest), 0);
    }
    ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, kQkAdmDataTypesAllowed), 0);
  }
  void TearDown() override { AdmDestroy(&adm_); }

  // Gives the type's buffer as a T. The mask must name exactly one type, the caller must pick the
  // T that matches it, and a type without a buffer yields null.
  template <typename T>
  T* Data(u32 mask) {
    void* p = nullptr;
    EXPECT_EQ(AdmGetDataPtr(&adm_, mask, &p), 0);
    return static_cast<T*>(p);
  }

  TQkAgpsAdm adm_{};
};

inline TQkAgpsTime At(u16 week, u32 seconds, u32 ns = 0) {
  TQkAgpsTime t{};
  QkTimeSet(&t, week, seconds, ns);
  return t;
}

// A healthy ephemeris record with the given clock reference (t_oc, 16 s units).
inline TQkEphemerisRecord Record(u8 satellite, u16 week, u16 toc) {
  // Fields not set below stay zero. The same toc goes into both reference times; the clock time in
  // seconds is toc * 16, so 1000 means 16000 s.
  TQkEphemerisRecord r{};
  r.satellite = satellite;
  r.week = week;
  r.t_oc = toc;
  r.t_oe = toc;
  r.sqrtA = 2702000000u;
  return r;
}

// Works on its own copy, so the caller's time is left as it was.
inline TQkAgpsTime Later(TQkAgpsTime t, s32 seconds) {
  QkTimeAddSec(&t, seconds);
  return t;
}

}  // namespace admtest
