// The configure call's files: the shipped main configuration, the settings saved in the data
// folder over it, the root override's main configuration last, and the drift calibration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/result_codes.h"

#include "common/comm/comm_mgr.h"
#include "engine/engine_api.h"
#include "records/agps_data.h"
#include "support/engine_context.h"
#include "support/log_capture.h"

namespace {

std::string Period(int period) {
  return "<SORVANE><CONFIG><TRACKING><PROPERTY NAME=\"PERIOD\" VALUE=\"" + std::to_string(period) +
         "\"/></TRACKING></CONFIG></SORVANE>\n";
}

void Write(const std::string& hostPath, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
  std::ofstream(hostPath) << text;
}

TEST(Configure, LaterFilesWinAndTheDriftFileMarksTheDriftValid) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  const std::string savedPath = std::string(d->dataFolder) + d->mainConfigFileName;

  Write(engine.Host("/system/etc/SorvaneEngine.xml"), Period(10));
  ASSERT_EQ(QkApiGpsConfig(d, nullptr), 0);
  EXPECT_EQ(d->pending.trackingPeriod, 10) << "the shipped file";
  EXPECT_EQ(d->driftValid, 0) << "no drift file";
  EXPECT_EQ(d->lastPositionMissing, 1) << "no lastpos file";

  Write(engine.Host(savedPath), Period(20));
  ASSERT_EQ(QkApiGpsConfig(d, nullptr), 0);
  EXPECT_EQ(d->pending.trackingPeriod, 20) << "the saved settings over the shipped ones";

  Write(engine.Host("/inand/override/SorvaneEngine.xml"), Period(30));
  ASSERT_EQ(QkApiGpsRootSet(d, "/inand/override/"), 0);
  ASSERT_EQ(QkApiGpsConfig(d, nullptr), 0);
  EXPECT_EQ(d->pending.trackingPeriod, 30) << "the root override last";

  Write(engine.Host("/data/qk/online/drift.xml"),
        "<SORVANE><CONFIG><HARDWARE><PROPERTY NAME=\"TCXO/CALIBRATION/INITIAL-DRIFT\" "
        "VALUE=\"0.25\"/></HARDWARE></CONFIG></SORVANE>\n");
  ASSERT_EQ(QkApiGpsConfig(d, nullptr), 0);
  EXPECT_EQ(d->driftValid, 1);
  EXPECT_FLOAT_EQ(d->savedDrift, 0.25f);
}

// A protocol of a type no factory knows is logged and skipped; the objects after it are made.
TEST(Configure, AnUnknownProtocolTypeIsLoggedAndTheRestGoesOn) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  Write(engine.Host("/system/etc/SorvaneEngine.xml"),
        "<SORVANE><COMM><PROTOCOL NAME=\"ODD\" TYPE=\"NO-SUCH-TYPE\"/>"
        "<INTERFACE NAME=\"AFTER\" TYPE=\"DUMMY\"/></COMM>" +
            Period(20).substr(9));
  LogCapture log;
  ASSERT_EQ(QkApiGpsConfig(d, nullptr), 0);
  EXPECT_EQ(log.Count("agy"), 1u);
  TQkCommObject* after = nullptr;
  EXPECT_EQ(FindObject(d->commMgr, "AFTER", kQkCommKindInterface, &after), 0);
  EXPECT_EQ(FindObject(d->commMgr, "ODD", 0, &after), EQkNotFound);
  EXPECT_EQ(d->pending.trackingPeriod, 20);
}

// With one folder for the shipped and the saved settings, a main file cut by a crash or a full
// disk gives way to the backup the save made before it.
TEST(Configure, OneFolderForBothFallsBackToTheBackupOfADamagedMainFile) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  std::snprintf(d->configFolder, sizeof d->configFolder, "%s", d->dataFolder);
  const std::string folder = d->dataFolder;
  Write(engine.Host(folder + d->saveFileName), Period(20));
  Write(engine.Host(folder + d->mainConfigFileName), Period(40).substr(0, 30));
  LogCapture log;
  ASSERT_EQ(QkApiGpsConfig(d, nullptr), 0);
  EXPECT_EQ(d->pending.trackingPeriod, 20) << "the backup";
  EXPECT_GE(log.Count("aPw"), 1u);
}

}  // namespace
