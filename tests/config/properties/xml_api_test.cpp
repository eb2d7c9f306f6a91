// Configuration text and files through the engine's tag tables, and the save and restore of
// the subtrees the engine writes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/props/property.h"
#include "fixture.h"
#include "hardware/hardware.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "protocols/file/file_protocol.h"

namespace {

// The length passed is the string's size without its terminating zero, and the engine's result
// code comes back untouched, so callers can test for 0 or for a negative error.
int SetXml(TQkAgpsData* data, const std::string& text) {
  return QkApiGpsPropertySetXML(data, text.c_str(), static_cast<u32>(text.size()));
}

// Rows under CONFIG land in the pending copy, so a test reading config straight after SetXml would
// still see the old period. Copying the whole struct stands in for the apply step, and it replaces
// every other field of config as well.
u16 TrackingPeriodAfterApply(TQkAgpsData* data) {
  data->config = data->pending;
  return data->config.trackingPeriod;
}

TEST_F(EngineProps, FlatAndNestedPathsSetTheSameRow) {
  ASSERT_EQ(SetXml(Data(), "<SORVANE><CONFIG><PROPERTY NAME=\"TRACKING/PERIOD\" VALUE=\"3\"/>"
                           "</CONFIG></SORVANE>"),
            0);
  EXPECT_EQ(TrackingPeriodAfterApply(Data()), 3);
  // The second text uses a different value, 4 instead of 3, so a nested path that set nothing
  // would leave 3 behind and fail the check below.
  ASSERT_EQ(SetXml(Data(), "<SORVANE><CONFIG><TRACKING><PROPERTY NAME=\"PERIOD\" VALUE=\"4\"/>"
                           "</TRACKING></CONFIG></SORVANE>"),
            0);
  EXPECT_EQ(TrackingPeriodAfterApply(Data()), 4);
}

TEST_F(EngineProps, SystemSectionAndPriorityNames) {
  ASSERT_EQ(SetXml(Data(), "<SORVANE><SYSTEM><PROPERTY NAME=\"BASE-PRIORITY\" "
                           "VALUE=\"EQkThreadPriorityHigh\"/></SYSTEM></SORVANE>"),
            0);
  // The priority is given by its enumerator name in the text, and the row turns that name into the
  // number 6.
  EXPECT_EQ(Data()->basePriority, 6u);
}

TEST_F(EngineProps, LengthShorterThanTheTextIsHonoured) {
  std::string first = "<SORVANE><CONFIG><PROPERTY NAME=\"TRACKING/PERIOD\" VALUE=\"5\"/></CONFIG></SORVANE>";
  std::string text = first + "<SORVANE><CONFIG><PROPERTY NAME=\"MAX-SPEED\" VALUE=\"7\"/></CONFIG></SORVANE>";
  // The buffer holds two complete documents, but the length covers only the first. A parser that
  // ran on to the terminating zero would also apply the second and turn maxSpeed from 100 into 7.
  ASSERT_EQ(QkApiGpsPropertySetXML(Data(), text.c_str(), static_cast<u32>(first.size())), 0);
  EXPECT_EQ(TrackingPeriodAfterApply(Data()), 5);
  EXPECT_EQ(Data()->maxSpeed, 100u);
}

TEST_F(EngineProps, SyntaxErrorIsReturnedAndEarlierRowsStay) {
  LogCapture log;
  // The stray word sits between two properties. Rows are applied as they are parsed and are not
  // rolled back: MAX-SPEED before the error becomes 7, while the learning period after it keeps 5
  // instead of taking 9.
  int result = SetXml(Data(), "<SORVANE><CONFIG><PROPERTY NAME=\"MAX-SPEED\" VALUE=\"7\"/>\n oops "
                              "<PROPERTY NAME=\"DPM/LEARNING-PERIOD\" VALUE=\"9\"/></CONFIG></SORVANE>");
  EXPECT_LT(result, 0);
  EXPECT_EQ(Data()->maxSpeed, 7u);
  EXPECT_EQ(Data()->dpmLearningPeriod, 5u);
}

TEST_F(EngineProps, BadArgumentsOfTheTextCall) {
  EXPECT_EQ(QkApiGpsPropertySetXML(nullptr, "<SORVANE/>", 10), -1);
  EXPECT_EQ(QkApiGpsPropertySetXML(Data(), nullptr, 10), -1);
  // An empty length has its own code, distinct from the -1 that a null context or null text gives.
  EXPECT_EQ(QkApiGpsPropertySetXML(Data(), "<SORVANE/>", 0), -27);
}

TEST_F(EngineProps, AidingAndRunTimeSectionsSetNothing) {
  LogCapture log;
  // The result is deliberately not asserted; what matters is that the position stays zero, no
  // 0x8003 message goes out and at least one line is logged.
  SetXml(Data(), "<SORVANE><RUN-TIME><PROPERTY NAME=\"LAST-POSITION/LATITUDE\" VALUE=\"12\"/>"
                 "</RUN-TIME><AIDING><PROPERTY NAME=\"TIME/REFRESH\" VALUE=\"TRUE\"/></AIDING>"
                 "</SORVANE>");
  EXPECT_EQ(Data()->lastPosition.latitude, 0.0);
  EXPECT_TRUE(Engine().Sent(0x8003).empty());
  EXPECT_GE(log.Lines().size(), 1u);
}

TEST_F(EngineProps, SavedSubtreesReadBackThroughTheMainTables) {
  TempRoot root;
  std::filesystem::create_directories(root.Host("/data"));
  Data()->lastPosition = {32.0853, 34.7818, 41.5, {2201, 0, 3600, 0}};
  Data()->initialPositionSource = 2;
  // A recent stored time: restoring DELTA afterwards clears a stored time that is too old.
  TQkAgpsTime stored{};
  ASSERT_EQ(QkTimeSystemGet(&stored), 0);
  // One day back keeps the time recent enough to survive the restore, yet different from the
  // present, so a restored value cannot be confused with the current clock.
  QkTimeAddDay(&stored, -1);
  // A fixed fraction gives the nanoseconds check at the end a known, nonzero value.
  stored.nanoseconds = 250;
  Data()->storedTime = stored;
  Data()->initialDrift = 0.125f;
  Data()->lastCalibrationTime = {2200, 0, 100, 0};
  struct {
    const char* path;
    const char* file;
  } saved[] = {{"CONFIG/INITIAL-POSITION", "/data/lastpos.xml"},
               {"CONFIG/INITIAL-TIME", "/data/timestamp.xml"},
               {"CONFIG/HARDWARE/TCXO/CALIBRATION", "/data/drift.xml"}};
  for (const auto& s : saved) {
    ASSERT_EQ(QkPropertySave(gSorvane, s.path, 0, s.file, 1024, Data()), 0) << s.path;
  }
  // Without this reset the checks below would pass on the values still in memory. The files
  // outlive it because root stays in scope until the test ends.
  EngineProps::SetUp();  // a fresh engine context
  for (const auto& s : saved) {
    ASSERT_EQ(QkXmlRead(s.file, gAgpsXmlRootTagMainConfig, Data()), 0) << s.file;
  }
  // The coordinates travel through the file as text, so they are compared within a tolerance. The
  // drift of 0.125 is an exact binary fraction.
  EXPECT_NEAR(Data()->lastPosition.latitude, 32.0853, 1e-6);
  EXPECT_NEAR(Data()->lastPosition.longitude, 34.7818, 1e-6);
  EXPECT_NEAR(Data()->lastPosition.altitude, 41.5, 1e-6);
  EXPECT_EQ(Data()->lastPosition.timestamp.week, 2201);
  EXPECT_EQ(Data()->lastPosition.timestamp.seconds, 3600u);
  EXPECT_EQ(Data()->initialPositionSource, 2);
  EXPECT_EQ(Data()->storedTime.week, stored.week);
  EXPECT_EQ(Data()->storedTime.seconds, stored.seconds);
  EXPECT_EQ(Data()->storedTime.nanoseconds, 250u);
  EXPECT_FLOAT_EQ(Data()->initialDrift, 0.125f);
  EXPECT_EQ(Data()->lastCalibrationTime.week, 2200);
  EXPECT_EQ(Data()->lastCalibrationTime.seconds, 100u);
}

TEST_F(EngineProps, LoadConfigFileReadsFromTheDataFolder) {
  TempRoot root;
  LogCapture log;
  std::snprintf(Data()->dataFolder, sizeof(Data()->dataFolder), "%s", "/data/Sorvane/");
  // The folder does not exist yet, so the load fails. The logged path shows how the name is built:
  // data folder with its trailing slash, then the name, then ".xml".
  EXPECT_LT(LoadConfigFile(Data(), "timestamp"), 0);
  EXPECT_EQ(log.Count("aPu,/data/Sorvane/timestamp.xml"), 1u);
  std::filesystem::create_directories(root.Host("/data/Sorvane"));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before LoadConfigFile opens it.
  std::ofstream(root.Host("/data/Sorvane/timestamp.xml"))
      << "<SORVANE><CONFIG><INITIAL-TIME><GPS-TIME><PROPERTY NAME=\"WEEK-NUMBER\" VALUE=\"2222\"/>"
         "</GPS-TIME></INITIAL-TIME></CONFIG></SORVANE>";
  EXPECT_EQ(LoadConfigFile(Data(), "timestamp"), 0);
  EXPECT_EQ(Data()->storedTime.week, 2222);
}

TEST_F(EngineProps, PropertiesSaveKeepsTheOldFileAsTheSaveFile) {
  TempRoot root;
  std::filesystem::create_directories(root.Host("/data/Sorvane"));
  std::snprintf(Data()->dataFolder, sizeof(Data()->dataFolder), "%s", "/data/Sorvane/");
  std::ofstream(root.Host("/data/Sorvane/SorvaneEngine.xml")) << "<SORVANE></SORVANE>";
  // The save must move the old content to the .sav name, put a new file under the .xml name and
  // leave no .tmp behind. The three streams below check these in turn.
  ASSERT_EQ(QkAgpsPropertiesSave(Data()), 0);
  std::ifstream saved(root.Host("/data/Sorvane/SorvaneEngine.sav"));
  std::stringstream old;
  old << saved.rdbuf();
  EXPECT_EQ(old.str(), "<SORVANE></SORVANE>");
  std::ifstream fresh(root.Host("/data/Sorvane/SorvaneEngine.xml"));
  EXPECT_TRUE(fresh.good());
  // Opening a file that does not exist sets the stream's fail bit, so good() being false means the
  // temporary name is gone.
  std::ifstream temp(root.Host("/data/Sorvane/SorvaneEngine.xml.tmp"));
  EXPECT_FALSE(temp.good());
}

}  // namespace

namespace {

TEST_F(EngineProps, HardwareSectionAndApiWriteTheSameHardwareWord) {
  TQkHardware hardware{};
  // The local hardware is declared before the swap, so it is destroyed after it and stays valid
  // for as long as the swap exists.
  HardwareSwap swap(Data(), &hardware);
  ASSERT_EQ(SetXml(Data(), "<SORVANE><HARDWARE><TCXO><DIV2><PROPERTY NAME=\"N\" VALUE=\"7\"/>"
                           "</DIV2></TCXO></HARDWARE></SORVANE>"),
            0);
  EXPECT_EQ(hardware.dividers[2].N, 7u);
  // DIV2 selects index 2 directly; the neighbour at index 1 staying 0 rules out an index shifted
  // by one.
  EXPECT_EQ(hardware.dividers[1].N, 0u);
  TQkVariant v{};
  // The kind says which member of the value union is in use, so it is set together with u32Value.
  v.kind = EQkVariantU32;
  v.value.u32Value = 9;
  ASSERT_EQ(QkApiGpsPropertySet(Data(), "HARDWARE/TCXO/DIV2/N", &v), 0);
  EXPECT_EQ(hardware.dividers[2].N, 9u);
  TQkVariant out{};
  ASSERT_EQ(QkApiGpsPropertyGet(Data(), "HARDWARE/TCXO/DIV2/N", &out), 0);
  EXPECT_EQ(out.value.u32Value, 9u);
  ASSERT_EQ(Set("HARDWARE/TCXO/FREQ", "26000000"), 0);
  EXPECT_EQ(hardware.tcxoHz, 26000000u);
}

TEST_F(EngineProps, TheBundledConfigurationLoadsWithoutWarnings) {
  // The fixture's capture holds the factory row of the file protocol; the configuration's file
  // protocols need the real one, whose FULL-PATH rows they set.
  ASSERT_EQ(QkCommMgrRegisterDescriptor("FILE", &QkCommProtocolFileObject), 0);
  // Capture starts after the registration above, so the counts below cover only what loading the
  // configuration logs.
  LogCapture log;
  TQkHardware hardware{};
  HardwareSwap swap(Data(), &hardware);
  ASSERT_EQ(QkXmlRead(BundledConfiguration(Engine()).c_str(), gAgpsXmlRootTagMainConfig,
                      Data()),
            0);
  EXPECT_EQ(log.Count("aOe"), 0u);
  EXPECT_EQ(log.Count("amQ"), 0u);
  for (const char* code : {"amW", "amV", "an0", "an1"}) EXPECT_EQ(log.Count(code), 0u) << code;
  EXPECT_EQ(hardware.tcxoHz, 16368000u);
  EXPECT_EQ(Data()->basePriority, 3u);
  EXPECT_EQ(Data()->outputThreadPriority, 6);
  EXPECT_EQ(Data()->pending.trackingPeriod, 10);  // 1 s
}

}  // namespace
