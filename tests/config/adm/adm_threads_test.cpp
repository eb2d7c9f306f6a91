// The manager used from four threads at once, each on its own data type, as the flow
// manager, the maintenance thread, the job threads and the message handlers use it. Run
// under ThreadSanitizer this shows the lock covers every mask and slot.
#include <gtest/gtest.h>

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
