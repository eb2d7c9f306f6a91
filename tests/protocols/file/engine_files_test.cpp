// The bundled configuration's file protocols on an engine made by the create call: the
// aiding requests the maintenance thread sends are answered from the files into the engine's
// own store handlers, and the data the engine saves lands in the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "common/comm/comm_mgr.h"
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/props/xml.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "config/aiding/ephemeris_store.h"
#include "engine/fm_update.h"
#include "protocols/file/file_protocol.h"
#include "records/agps_data.h"
#include "records/aiding_records.h"
#include "support/engine_context.h"
#include "support/log_capture.h"
#include "samples.h"

namespace {

using filetest::EphemerisSet;

// The COMM section of the bundled file without its standard-input/output transport (a test
// must not read the terminal): the aiding interfaces, file protocols and their routes.
std::string BundledFileSection() {
  std::ifstream in(SORVANE_SOURCE_DIR "/data/SorvaneEngine.xml");
  std::string line;
  std::string out;
  bool inComm = false;
  while (std::getline(in, line)) {
    if (line.find("<COMM>") != std::string::npos) inComm = true;
    if (inComm && line.find("NMEA") == std::string::npos &&
        line.find("STDOUT") == std::string::npos) {
      out += line + "\n";
    }
    if (line.find("</COMM>") != std::string::npos) break;
  }
  return out;
}

void PrepareEphemeris(const std::string& root) {
  mkdir((root + "/data").c_str(), 0700);
  mkdir((root + "/data/qk").c_str(), 0700);
  mkdir((root + "/data/qk/online").c_str(), 0700);
  const TQkEphemerisData set = EphemerisSet(2190, 3600);
  ASSERT_EQ(QkAidingEphemerisSave(&set, "/data/qk/online/Ephemeris.qk", 0), 0);
}

TEST(BundledFiles, RequestsAnsweredIntoTheEngineAndDataSaved) {
  EngineContext engine(PrepareEphemeris);
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  TQkCommMgr* mgr = d->commMgr;
  // The fixture's capture took the factory row of the file protocol; the file protocols of
  // the configuration are the real ones.
  ASSERT_EQ(QkCommMgrRegisterDescriptor("FILE", &QkCommProtocolFileObject), 0);
  ASSERT_EQ(QkCommInterfacesRegister(), 0);
  std::string section = BundledFileSection();
  ASSERT_NE(section.find("FILE-ALMANAC"), std::string::npos);
  const TQkXmlTag root[] = {
      {"COMM", nullptr, QkXmlDefaultReader, nullptr, gCommMgrXmlTags, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  LogCapture log;
  ASSERT_EQ(QkXmlParseText(section.data(), root, mgr), 0);
  for (const char* code : {"amW", "x4b", "x4d", "agy", "ahr"}) {
    EXPECT_EQ(log.Count(code), 0u) << code;
  }
  // The engine's handlers work on the engine context.
  for (u16 type : {EQkMsgAlmanac, EQkMsgEphemeris, EQkMsgIonosphere, EQkMsgTlm, EQkMsgBits,
                   EQkMsgSaEphemeris}) {
    ASSERT_EQ(QkCommSetMsgHandler(mgr, nullptr, type, nullptr, d), 0);
  }
  ASSERT_EQ(QkCommStart(mgr), 0);
  engine.ClearSent();

  // As the maintenance thread asks at start.
  for (u16 type : {EQkMsgInitialAlmanac, EQkMsgInitialEphemeris, EQkMsgInitialIonosphere}) {
    TQkCommMessage m{};
    m.count = 1;
    m.entries[0].type = type | kQkMessageRequest;
    EXPECT_EQ(QkCommMgrSend(mgr, &m, nullptr), 0) << type;
  }
  // No ionosphere file yet: refused with its line, nothing stored.
  EXPECT_EQ(log.Count("a4p,801A,/data/qk/online/Ionosphere.qk,"), 1u);
  EXPECT_EQ(log.Count("a4p,"), 1u);
  EXPECT_EQ(d->dataUpdated & kQkDataUpdatedIonosphere, 0u);

  d->fmState |= kQkFmStateInitialised;
  ASSERT_EQ(FmUpdateData(d), 0);
  std::vector<std::string> statuses;
  for (const TCapturedMessage& m : engine.Sent(EQkMsgStatus)) statuses.push_back(m.text);
  auto has = [&](const std::string& prefix) {
    for (const std::string& s : statuses) {
      if (s.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Almanac received")) << ::testing::PrintToString(statuses);
  EXPECT_TRUE(has("Ephemeris received")) << ::testing::PrintToString(statuses);
  std::vector<int> notes;
  for (const TCapturedMessage& m : engine.Sent(EQkMsgNotification)) notes.push_back(m.code);
  EXPECT_NE(std::find(notes.begin(), notes.end(), EQkNotifAlmanacUpdated), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), EQkNotifEphemerisUpdated), notes.end());
  void* stored = nullptr;
  ASSERT_EQ(AdmGetDataPtr(d->adm, kQkDataUpdatedAlmanac, &stored), 0);
  EXPECT_EQ(static_cast<const TQkAlmanacData*>(stored)->slots[7].satellite, 7);

  // What the engine learns is saved, as the data saver sends it.
  const TQkEphemerisData learned = EphemerisSet(2190, 7200);
  TQkCommMessageData data{1, 1, const_cast<TQkEphemerisData*>(&learned)};
  TQkCommMessage m{};
  m.count = 1;
  m.entries[0].type = EQkMsgEphemeris;
  m.entries[0].payload = &data;
  EXPECT_EQ(QkCommMgrSend(mgr, &m, nullptr), 0);
  TQkEphemerisData back{};
  ASSERT_EQ(QkAidingEphemerisLoad(&back, "/data/qk/online/Ephemeris.qk", 0), 0);
  EXPECT_EQ(std::memcmp(&back, &learned, sizeof back), 0);
  QkCommStop(mgr);
}

}  // namespace
