// The main configuration file across crashes, full disks and damage: the save replaces it in
// one step and keeps a backup, and the load falls back to the backup.
#include <filesystem>
#include <fstream>
#include <string>

#include "common/result_codes.h"
#include "fixture.h"
#include "support/log_capture.h"
#include "support/save_faults.h"
#include "support/temp_root.h"

namespace {

using save_faults::ReadWhole;

class ConfigFiles : public EngineProps {
 protected:
  void SetUp() override {
    EngineProps::SetUp();
    std::filesystem::create_directories(root_.Host("/data/Sorvane"));
    std::snprintf(Data()->dataFolder, sizeof(Data()->dataFolder), "%s", "/data/Sorvane/");
  }
  std::string Main() { return root_.Host("/data/Sorvane/SorvaneEngine.xml"); }
  std::string Backup() { return root_.Host("/data/Sorvane/SorvaneEngine.sav"); }
  // Two configurations that differ in one row.
  int SaveVersion(int v) {
    if (Set("CONFIG/TRACKING/PERIOD", v == 0 ? "3" : "7") < 0) return -1;
    Apply();
    return QkAgpsPropertiesSave(Data());
  }
  TempRoot root_;
};

TEST_F(ConfigFiles, SaveKilledAnywhereLeavesAWholeMainFile) {
  const auto outcome =
      save_faults::KillDuringSaves(Main(), [&](int v) { return SaveVersion(v); }, 200);
  EXPECT_EQ(outcome.rounds, 200);
  EXPECT_EQ(outcome.bad, 0) << outcome.firstBad;
}

TEST_F(ConfigFiles, SaveUnderTheFileSizeLimitFailsAndKeepsBothFiles) {
  ASSERT_EQ(SaveVersion(0), 0);
  ASSERT_EQ(SaveVersion(1), 0);
  const std::string main = ReadWhole(Main());
  const std::string backup = ReadWhole(Backup());
  ASSERT_GT(main.size(), 600u);
  const int rc =
      save_faults::SaveUnderFileSizeLimit(main.size() / 2, [&] { return SaveVersion(0); });
  EXPECT_EQ(rc, EQkGeneralError);
  EXPECT_EQ(ReadWhole(Main()), main);
  EXPECT_FALSE(std::filesystem::exists(Main() + ".tmp"));
  // The text could not be written, so the backup was not touched either.
  EXPECT_EQ(ReadWhole(Backup()), backup);
}

// A damaged main file whose replacement cannot be written: the backup is the only good copy,
// so the failed save must not replace it with the damaged text.
TEST_F(ConfigFiles, FailedSaveOverADamagedMainFileKeepsTheGoodBackup) {
  ASSERT_EQ(SaveVersion(1), 0);
  ASSERT_EQ(SaveVersion(1), 0);  // main and backup: period 7
  const std::string backup = ReadWhole(Backup());
  const std::string damaged = "<SORVANE><CONFIG><TRACK";
  std::ofstream(Main(), std::ios::trunc) << damaged;
  const int rc = save_faults::SaveUnderFileSizeLimit(backup.size() / 2,
                                                     [&] { return SaveVersion(0); });
  EXPECT_EQ(rc, EQkGeneralError);
  EXPECT_EQ(ReadWhole(Main()), damaged);
  EXPECT_EQ(ReadWhole(Backup()), backup);
  EXPECT_FALSE(std::filesystem::exists(Main() + ".tmp"));
  ASSERT_EQ(Set("CONFIG/TRACKING/PERIOD", "1"), 0);
  Apply();
  EXPECT_EQ(QkAgpsPropertiesLoad(Data()), 0);
  Apply();
  EXPECT_EQ(Data()->config.trackingPeriod, 7);
}

// The backup is read when the main file is missing, cut to nothing readable, or does not parse.
TEST_F(ConfigFiles, LoadFallsBackToTheBackup) {
  ASSERT_EQ(SaveVersion(1), 0);
  ASSERT_EQ(SaveVersion(0), 0);  // main: period 3, backup: period 7
  const std::string good = ReadWhole(Main());
  struct Case {
    const char* what;
    int damage;  // 0 none, 1 removed, 2 a folder in its place, 3 text that does not parse
    u16 period;
  };
  const Case cases[] = {{"intact", 0, 3}, {"missing", 1, 7}, {"folder", 2, 7}, {"garbled", 3, 7}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(Main());
    if (c.damage == 0) std::ofstream(Main()) << good;
    if (c.damage == 2) std::filesystem::create_directory(Main());
    if (c.damage == 3) std::ofstream(Main()) << "<SORVANE><CONFIG><TRACKING><PROPERTY NAME=";
    ASSERT_EQ(Set("CONFIG/TRACKING/PERIOD", "1"), 0);
    Apply();
    LogCapture log;
    EXPECT_EQ(QkAgpsPropertiesLoad(Data()), 0) << c.what;
    Apply();
    EXPECT_EQ(Data()->config.trackingPeriod, c.period) << c.what;
    EXPECT_EQ(log.Count("aPw,") > 0, c.damage != 0) << c.what;
  }
  // Neither file: the main file's error and the settings as they were.
  std::filesystem::remove_all(Main());
  std::filesystem::remove(Backup());
  EXPECT_LT(QkAgpsPropertiesLoad(Data()), 0);
}

}  // namespace
