// An engine made by the create call, optionally on the virtual process clock with the test's
// thread known to it, and builders of the records a snap publishes: raw results, navigation
// results and aiding lists. Decoders read NAV-RESULT and SAT-INFO-RESULT back at their fixed
// byte offsets, independently of the records' declarations.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/os/os_clock.h"
#include "common/time.h"
#include "engine/output_thread.h"
#include "engine/results.h"
#include "records/agps_data.h"
#include "support/engine_context.h"

inline TQkAgpsTime GpsTime(u16 week, u32 seconds, u32 ns = 0) {
  TQkAgpsTime t{};
  t.week = week;
  t.seconds = seconds;
  t.nanoseconds = ns;
  return t;
}

// One measured satellite for Raw. The defaults give an ordinary measurement, so {3, 30} is enough;
// output tests pass kind 0 explicitly to reach the other SNR correction.
struct MeasSpec {
  int svid;
  float snr;
  u16 status = 0;
  u8 kind = 1;
};

// Puts the integration time both in the record and in each measurement. The count is not checked
// against the array, so the list has to fit it.
inline TQkRawResults Raw(TQkAgpsTime time, std::initializer_list<MeasSpec> measurements,
                         u16 integrationMs = 1024) {
  TQkRawResults raw{};
  raw.time = time;
  raw.integrationMs = integrationMs;
  for (const MeasSpec& m : measurements) {
    TQkSatMeasurement& out = raw.measurements[raw.count++];
    out.svid = static_cast<s8>(m.svid);
    out.snr = m.snr;
    out.status = m.status;
    out.kind = m.kind;
    out.integrationMs = static_cast<s16>(integrationMs);
  }
  return raw;
}

// The position and ECEF values are fixed and independent of each other: a test that changes
// latitude afterwards still reads 3.9e6 back from ecef[0]. Fields not set here stay zero, pdop and
// flags among them.
inline TQkNavResult Nav(s32 status, TQkAgpsTime time, std::initializer_list<int> used = {}) {
  TQkNavResult nav{};
  nav.status = status;
  nav.time = time;
  nav.latitude = 0.9;
  nav.longitude = 0.2;
  nav.height = 120;
  nav.ecef[0] = 3.9e6;
  nav.ecef[1] = 0.8e6;
  nav.ecef[2] = 4.9e6;
  for (int s : used) nav.svids[nav.satellitesUsed++] = static_cast<u8>(s);
  nav.hdop = 1.5;
  return nav;
}

struct AidSpec {
  int svid;
  double elevationDeg = 30;
  double azimuthDeg = 0;
  u16 flags = 0x01;
  float doppler = 0;
};

// Converts degrees to the record's integer angles.
inline TQkSatAiding Aid(const AidSpec& a) {
  TQkSatAiding e{};
  e.svid = static_cast<s8>(a.svid);
  e.flags = a.flags;
  e.doppler = a.doppler;
  const double rad = M_PI / 180.0;
  // The factor is 65535 / (pi/2), so 90 degrees gives 65535 and 30 degrees gives 21845.
  e.elevation = static_cast<u16>(std::lround(a.elevationDeg * rad * 41720.876782109444));
  // The factor is 65535 / (2 pi) and the result is signed: -90 degrees gives -16384. Keep the
  // angle inside +/-180, since 180 itself rounds to 32768, one more than s16 holds.
  e.azimuth = static_cast<s16>(std::lround(a.azimuthDeg * rad * 10430.219195527361));
  return e;
}

inline TQkAidingList Aiding(std::initializer_list<AidSpec> entries) {
  TQkAidingList list{};
  for (const AidSpec& a : entries) list.entries[list.count++] = Aid(a);
  return list;
}

// Copies with memcpy because an offset need not be aligned for T. EXPECT_LE does not stop the
// function, so the range is tested again; a short payload fails the test and reads as zero.
template <typename T>
T At(const std::vector<u8>& bytes, size_t offset) {
  T v{};
  EXPECT_LE(offset + sizeof(T), bytes.size());
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// NAV-RESULT as a client reads it.
struct NavReport {
  s32 status;
  u16 week;
  u32 seconds, ns;
  double lat, lon, height, ecef[3], clockBias;
  u16 used;
  u8 flags;
  std::vector<int> svids;
  double pdop, hdop, vdop, quality;
};
inline NavReport DecodeNav(const std::vector<u8>& b) {
  NavReport r{};
  r.status = At<s32>(b, 0);
  r.week = At<u16>(b, 4);
  r.seconds = At<u32>(b, 8);
  r.ns = At<u32>(b, 12);
  r.lat = At<double>(b, 16);
  r.lon = At<double>(b, 24);
  r.height = At<double>(b, 32);
  for (int i = 0; i < 3; ++i) r.ecef[i] = At<double>(b, 40 + 8 * i);
  r.clockBias = At<double>(b, 96);
  r.used = At<u16>(b, 128);
  r.flags = At<u8>(b, 130);
  // The list has room for 29 ids, bytes 131 to 159, just before pdop at 160. The used field keeps
  // the count as sent, even when it is larger.
  for (int i = 0; i < r.used && i < 29; ++i) r.svids.push_back(At<u8>(b, 131 + i));
  r.pdop = At<double>(b, 160);
  r.hdop = At<double>(b, 168);
  r.vdop = At<double>(b, 176);
  r.quality = At<double>(b, 184);
  return r;
}

// SAT-INFO-RESULT as a client reads it.
struct SatReport {
  int svid;
  float snr;
  u32 elevation;
  s32 azimuth;
};
inline std::vector<SatReport> DecodeSatInfo(const std::vector<u8>& b) {
  std::vector<SatReport> out;
  const u16 n = At<u16>(b, 0);
  EXPECT_LE(n, 16);
  for (u16 k = 0; k < n && k < 16; ++k) {
    // Entries are 16 bytes long and start at byte 4, so entry 1 has its svid at 20 and its SNR at
    // 24.
    out.push_back({At<u8>(b, 4 + 16 * k), At<float>(b, 8 + 16 * k), At<u32>(b, 12 + 16 * k),
                   At<s32>(b, 16 + 16 * k)});
  }
  return out;
}

class ResultsTest : public ::testing::Test {
 protected:
  // virtualClock: the process clock runs virtual for the test, and the test's thread is known.
  void Start(bool virtualClock) {
    // Set before the assertions, so TearDown puts the host clock back even when a later step of
    // Start fails.
    virtual_ = virtualClock;
    if (virtual_) {
      ASSERT_EQ(QkOsClockUseVirtual(), 0);
      ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
    }
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
    ASSERT_NE(d_, nullptr);
    ASSERT_NE(d_->navInfoHistory, nullptr);
  }
  void TearDown() override {
    // The output thread works on the engine's data, so it is stopped before the engine is
    // destroyed. The clock goes back to the host last.
    if (d_ != nullptr) QkNavOutputThreadStop(d_);
    engine_.reset();
    if (virtual_) {
      QkOsClockThreadUnregister();
      EXPECT_EQ(QkOsClockUseHost(), 0);
    }
  }
  // Lets virtual time run while the test's thread sleeps.
  static void Sleep(double seconds) { QkTimeSleep(static_cast<u32>(seconds * 1e6)); }
  std::vector<NavReport> NavReports() {
    std::vector<NavReport> out;
    for (const TCapturedMessage& m : engine_->Sent(EQkMsgNavResult)) out.push_back(DecodeNav(m.payload));
    return out;
  }
  std::vector<std::string> StatusTexts() {
    std::vector<std::string> out;
    for (const TCapturedMessage& m : engine_->Sent(EQkMsgStatus)) {
      // Keeps the text before the first comma; without a comma find gives npos and the whole text
      // stays.
      out.push_back(m.text.substr(0, m.text.find(',')));
    }
    return out;
  }
  EngineContext& Engine() { return *engine_; }
  // Points into the engine owned by engine_ and is valid only until TearDown resets it.
  TQkAgpsData* d_ = nullptr;

 private:
  std::unique_ptr<EngineContext> engine_;
  bool virtual_ = false;
};
