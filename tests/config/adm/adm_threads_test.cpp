// The manager used from four threads at once, each on its own data type, as the flow
// manager, the maintenance thread, the job threads and the message handlers use it. Run
// under ThreadSanitizer this shows the lock covers every mask and slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "config/aiding/ephemeris_store.h"
#include "config/aiding/tlm_store.h"
#include "adm_fixture.h"

using namespace admtest;

namespace {
constexpr int kIterations = 10000;
}

TEST_F(Manager, FourThreadsOnDifferentTypes) {
  const TQkAgpsTime now = At(2100, 1000);
  std::vector<std::thread> threads;
  // Starts and cancels ionosphere updates; ends pending.
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      AdmStartUpdate(&adm_, kIonosphere, &now);
      if (i + 1 < kIterations) AdmCancelUpdate(&adm_, kIonosphere);
    }
  });
  // Starts and ends almanac updates; ends not pending.
  threads.emplace_back([&] {
    u32 out = 0;
    for (int i = 0; i < kIterations; ++i) {
      AdmStartUpdate(&adm_, kAlmanac, &now);
      AdmEndUpdate(&adm_, kAlmanac, &now, &out);
    }
  });
  // Requests and ends TLM saves; ends requested.
  threads.emplace_back([&] {
    u32 out = 0;
    for (int i = 0; i < kIterations; ++i) {
      AdmSaveRequest(&adm_, kTlm);
      AdmSaveRequired(&adm_, kTlm, &out);
      if (i + 1 < kIterations) AdmSaveEnd(&adm_, kTlm);
    }
  });
  // Stores ephemeris records as the message handlers do, and judges them.
  threads.emplace_back([&] {
    u32 out = 0;
    for (int i = 0; i < kIterations; ++i) {
      TQkEphemerisRecord r{};
      r.satellite = static_cast<u8>(1 + i % 32);
      r.week = 2100;
      r.t_oc = static_cast<u16>(i);
      TQkCommMessageData data{2, 2, &r};
      u8 stored = 0;
      AdmSetData(&adm_, kEphemeris, 0, &data, &now, &stored);
      AdmIsUpdateRequired(&adm_, kEphemeris, now, &out, 0xFFFFFFFFu);
    }
  });
  for (std::thread& t : threads) t.join();
  u32 out = 0;
  AdmPendingUpdate(&adm_, 0xFFFFFFFFu, &out);
  EXPECT_EQ(out, kIonosphere);
  AdmSaveRequired(&adm_, 0xFFFFFFFFu, &out);
  EXPECT_EQ(out, kTlm);
  EXPECT_EQ(Data<TQkEphemerisData>(kEphemeris)->count, 32);
}

namespace {
TQkAgpsAdm* gReentered = nullptr;
int SaveOnRefresh(void*, const TQkAgpsTime*, const TQkAgpsTime*) {
  // A refresh action that asks for a save re-enters the manager on the same thread.
  return AdmSaveRequest(gReentered, kEphemeris);
}
}  // namespace

TEST_F(Manager, ARefreshCallbackMayCallBackIn) {
  adm_.types[1].refresh = &SaveOnRefresh;
  gReentered = &adm_;
  const TQkAgpsTime now = At(2100, 1000);
  std::thread other([&] {
    u32 out = 0;
    for (int i = 0; i < 1000; ++i) AdmRefreshRequired(&adm_, kEphemeris, now, &out);
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(AdmRefreshData(&adm_, kEphemeris, &now), 0);
  other.join();
  u32 out = 0;
  AdmSaveRequired(&adm_, kEphemeris, &out);
  EXPECT_EQ(out, kEphemeris);
  gReentered = nullptr;
}

namespace {
// A store whose Set writes its record in two halves with a pause between them, long enough
// for a reader on another thread to arrive in the middle of the write.
constexpr u32 kPausedSize = 64;
std::atomic<int> gHalfWritten{0};
int SetInTwoHalves(void* data, u8 kind, const void*, const TQkAgpsTime*, u32, u8* stored) {
  auto* bytes = static_cast<u8*>(data);
  std::memset(bytes, kind, kPausedSize / 2);
  gHalfWritten = kind;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::memset(bytes + kPausedSize / 2, kind, kPausedSize / 2);
  *stored = 1;
  return 0;
}
}  // namespace

TEST_F(Manager, ACopyNeverSeesARecordHalfWritten) {
  constexpr int kLongTerm = 4;
  constexpr u32 kLongTermMask = 0x8;
  ASSERT_EQ(QkAdmSet(&adm_, kLongTerm, "Paused", kPausedSize, nullptr, &SetInTwoHalves, nullptr,
                     nullptr, nullptr, nullptr),
            0);
  const TQkAgpsTime now = At(2100, 1000);
  for (u8 round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    gHalfWritten = 0;
    std::thread writer([&] {
      u8 payload = 0;
      TQkCommMessageData data{round, 1, &payload};
      u8 stored = 0;
      AdmSetData(&adm_, kLongTermMask, 0, &data, &now, &stored);
    });
    while (gHalfWritten != round) std::this_thread::yield();
    u8 copy[kPausedSize];
    ASSERT_EQ(AdmCopyData(&adm_, kLongTermMask, 0, kPausedSize, copy), 0);
    writer.join();
    for (u32 i = 0; i < kPausedSize; ++i) ASSERT_EQ(copy[i], round) << "byte " << i;
  }
}

TEST_F(Manager, ACopyStaysInsideTheOneBufferItNames) {
  u8 out[16] = {};
  struct Case {
    u32 mask, offset, length;
    int rc;
  };
  const Case cases[] = {
      {kIonosphere, 0, 12, 0},           // the whole record
      {kIonosphere, 4, 8, 0},            // its tail
      {kIonosphere, 5, 8, -1},           // one byte past the end
      {kIonosphere, 0xFFFFFFF8u, 8, -1}, // an offset that wraps
      {kHardCoded, 0, 1, -35},           // a type without a buffer
      {kIonosphere | kAlmanac, 0, 1, -1},
      {0x10000, 0, 1, -1},               // no allowed type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(AdmCopyData(&adm_, c.mask, c.offset, c.length, out), c.rc);
  }
  EXPECT_EQ(AdmCopyData(nullptr, kIonosphere, 0, 1, out), -1);
  EXPECT_EQ(AdmCopyData(&adm_, kIonosphere, 0, 1, nullptr), -1);
}
