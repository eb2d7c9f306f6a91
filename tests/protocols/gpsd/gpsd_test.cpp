// gpsd reads the NMEA protocol's output as it reads any GPS on a serial line: seven one-second
// epochs of a known fix and its satellites, written by the protocol on a CALLBACK interface
// into a pseudo-terminal, come back from gpsd as 3-D fixes at the written position, time,
// speed and track, and as sky views of the written satellites, with no sentence refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/props/context.h"
#include "common/time.h"
#include "protocols/protocols.h"
#include "records/nav_result.h"
#include "records/sat_info_list.h"
#include "support/gpsd_feed.h"

namespace {

constexpr double kDegrees = 57.29577951308232;
constexpr double kLatitude = 48.1173;  // degrees
constexpr double kLongitude = 11.516666666666667;
constexpr double kHeight = 545.4;          // m
constexpr double kSpeed = 11.52;           // m/s
constexpr double kTrack = 84.4;            // degrees
constexpr int kEpochs = 7;
// GPS week 2190, second 563737: 2022-01-01 12:35:19 UTC with 18 leap seconds.
constexpr u32 kFirstSecond = 563737;
const u8 kUsed[8] = {4, 5, 9, 12, 24, 25, 29, 31};
const u8 kInView[10] = {2, 4, 5, 9, 12, 17, 24, 25, 29, 31};

GpsdFeed* gFeed = nullptr;
int ToGpsd(const void* bytes, u32 length) {
  gFeed->Write(std::string(static_cast<const char*>(bytes), length));
  return 0;
}

TQkNavResult Epoch(int k) {
  TQkNavResult n{};
  n.status = 0;
  n.time = TQkAgpsTime{2190, 0, kFirstSecond + static_cast<u32>(k), 0};
  n.latitude = kLatitude / kDegrees;
  n.longitude = kLongitude / kDegrees;
  n.height = kHeight;
  n.velocity[0] = kSpeed * std::cos(kTrack / kDegrees);
  n.velocity[1] = kSpeed * std::sin(kTrack / kDegrees);
  n.heading = kTrack;
  n.satellitesUsed = 8;
  std::memcpy(n.svids, kUsed, sizeof(kUsed));
  n.pdop = 1.8;
  n.hdop = 0.9;
  n.vdop = 1.5;
  return n;
}

TQkSatInfoList Sky() {
  TQkSatInfoList list{};
  list.count = 10;
  for (int i = 0; i < 10; ++i) {
    list.entries[i] = TQkSatInfo{kInView[i], 30.0f + static_cast<float>(i), 10 + 7 * i, 20 + 33 * i};
  }
  return list;
}

std::string IsoTime(int k) {
  char text[40];
  std::snprintf(text, sizeof(text), "2022-01-01T12:35:%02d.000Z", 19 + k);
  return text;
}

class Gpsd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = GpsdFeed::Missing();
    if (!missing.empty()) GTEST_SKIP() << "gpsd test skipped: " << missing;
    QkContextClear();
    ASSERT_EQ(QkTimeUtcGpsSet(TQkUtcGpsTime{2190, 18, 0}), 0);
    ASSERT_EQ(QkCommInterfacesRegister(), 0);
    ASSERT_EQ(QkProtocolsRegister(), 0);
    ASSERT_EQ(QkCommCreate(&mgr_, nullptr), 0);
    ASSERT_EQ(QkContextRegister("GPSD", reinterpret_cast<void*>(&ToGpsd)), 0);
    ASSERT_EQ(QkCommCreateObject(mgr_, "GPSD", "CALLBACK", nullptr), 0);
    ASSERT_EQ(QkCommCreateObject(mgr_, "NMEA", "NMEA", nullptr), 0);
    ASSERT_EQ(QkCommAttachInterface(mgr_, "NMEA", "GPSD"), 0);
    ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgNavResult, "NMEA"), 0);
    ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgSatInfoResult, "NMEA"), 0);
    std::string error;
    ASSERT_TRUE(feed_.Start(5, &error)) << error;
    gFeed = &feed_;
  }
  void TearDown() override {
    gFeed = nullptr;
    if (mgr_ != nullptr) {
      QkCommStop(mgr_);
      QkCommDestroy(&mgr_);
    }
    for (TQkLookupEntry* row = qkCommMgrFactoryObj; row->name != nullptr; ++row) {
      QkCommMgrRegisterDescriptor(row->name, nullptr);
    }
    QkContextClear();
  }
  int Send(u16 type, void* payload) {
    TQkCommMessage m{};
    m.count = 1;
    m.entries[0].type = type;
    m.entries[0].payload = payload;
    return QkCommMgrSend(mgr_, &m, nullptr);
  }

  TQkCommMgr* mgr_ = nullptr;
  GpsdFeed feed_;
};

std::vector<std::string> OfClass(const std::vector<std::string>& lines, const char* name) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (GpsdText(l, "class") == name) out.push_back(l);
  }
  return out;
}

// The lines in which gpsd refuses or doubts a sentence: checksum failures and the warnings of
// its NMEA 0183 driver, less the one it gives for a GGA before it has seen a date.
std::string Refusals(const std::string& log) {
  std::string out;
  std::stringstream s(log);
  std::string line;
  while (std::getline(s, line)) {
    const bool refusal = line.find("bad checksum") != std::string::npos ||
                         line.find("WARN: NMEA0183") != std::string::npos;
    if (refusal && line.find("can't use GGA time until after ZDA or RMC") == std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// The log scan sees what gpsd refuses: a flipped checksum and a GSV whose count is wrong.
TEST_F(Gpsd, ItsLogShowsTheSentencesItRefuses) {
  std::string error;
  ASSERT_TRUE(feed_.Watch(5, &error)) << error;
  const std::string good = "$GPGSV,1,1,01,02,10,020,30*4A\r\n";
  ASSERT_TRUE(feed_.Write(good + "$GPGSV,1,1,01,02,10,020,31*4A\r\n" +
                          "$GPGSV,1,1,04,02,10,020,30,04*67\r\n" + good));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string refused;
  while (std::chrono::steady_clock::now() < end) {
    refused = Refusals(feed_.Log());
    if (refused.find("bad checksum") != std::string::npos &&
        refused.find("WARN: NMEA0183") != std::string::npos) {
      break;
    }
    ::usleep(20000);
  }
  EXPECT_NE(refused.find("bad checksum"), std::string::npos) << feed_.Log();
  EXPECT_NE(refused.find("WARN: NMEA0183"), std::string::npos) << feed_.Log();
}

TEST_F(Gpsd, ReadsOurSentencesAsANormalGps) {
  std::string error;
  ASSERT_TRUE(feed_.Watch(60, &error)) << error;
  ASSERT_EQ(QkCommStart(mgr_), 0);  // the version sentence first, as at engine start
  for (int k = 0; k < kEpochs; ++k) {
    TQkNavResult nav = Epoch(k);
    TQkSatInfoList sky = Sky();
    ASSERT_EQ(Send(EQkMsgNavResult, &nav), 0);
    ASSERT_EQ(Send(EQkMsgSatInfoResult, &sky), 0);
  }
  const std::vector<std::string> lines = feed_.Reports(20000, [](const auto& l) {
    std::set<std::string> times;
    for (const std::string& t : OfClass(l, "TPV")) {
      if (GpsdNumber(t, "mode") == 3 && !GpsdText(t, "time").empty()) {
        times.insert(GpsdText(t, "time"));
      }
    }
    return times.size() >= 5 && !OfClass(l, "SKY").empty();
  });
  const std::string log = feed_.Log();

  // The reports of whole cycles: those that carry the time (gpsd reports the first
  // sentences of a cycle as they come, before it has the time and the speed).
  std::set<std::string> times;
  for (const std::string& tpv : OfClass(lines, "TPV")) {
    if (GpsdNumber(tpv, "mode") != 3 || GpsdText(tpv, "time").empty()) continue;
    SCOPED_TRACE(tpv);
    times.insert(GpsdText(tpv, "time"));
    EXPECT_NEAR(GpsdNumber(tpv, "lat"), kLatitude, 2e-6);
    EXPECT_NEAR(GpsdNumber(tpv, "lon"), kLongitude, 2e-6);
    EXPECT_NEAR(GpsdNumber(tpv, "speed"), kSpeed, 0.006);  // 0.01 knot of the sentence
    EXPECT_NEAR(GpsdNumber(tpv, "track"), kTrack, 0.006);
  }
  std::set<std::string> written;
  for (int k = 0; k < kEpochs; ++k) written.insert(IsoTime(k));
  EXPECT_GE(times.size(), 5u) << log;
  for (const std::string& t : times) EXPECT_EQ(written.count(t), 1u) << t;

  const std::vector<std::string> skies = OfClass(lines, "SKY");
  ASSERT_FALSE(skies.empty()) << log;
  const TQkSatInfoList sky = Sky();
  for (const std::string& view : skies) {
    const std::vector<std::string> sats = GpsdSatellites(view);
    if (sats.empty()) continue;  // a report of DOPs only
    SCOPED_TRACE(view);
    EXPECT_EQ(sats.size(), 10u);
    for (const std::string& s : sats) {
      const int prn = static_cast<int>(GpsdNumber(s, "PRN"));
      const TQkSatInfo* e = nullptr;
      for (u16 i = 0; i < sky.count; ++i) {
        if (sky.entries[i].svid == prn) e = &sky.entries[i];
      }
      ASSERT_NE(e, nullptr) << prn;
      EXPECT_EQ(GpsdNumber(s, "el"), e->elevation);
      EXPECT_EQ(GpsdNumber(s, "az"), e->azimuth);
      EXPECT_EQ(GpsdNumber(s, "ss"), std::floor(e->snr));
      const bool used = std::find(std::begin(kUsed), std::end(kUsed), prn) != std::end(kUsed);
      EXPECT_EQ(GpsdText(s, "used"), used ? "true" : "false") << prn;
    }
  }
  EXPECT_EQ(Refusals(log), "") << log;
}

}  // namespace

