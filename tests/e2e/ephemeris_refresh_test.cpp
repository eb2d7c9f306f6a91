// End to end: the engine reads the satellites' next upload from the sky while it tracks. The
// run starts five minutes before the 02:00-hour uploads of the bundled day take over (nearly
// every satellite switches at 532800 s of week 2190) with the ephemeris of the start as aiding;
// the engine's ephemeris update period is set to two minutes (the refresh period likewise) so
// that the stored records come due soon after the switch instead of two hours after it (the
// selection of the records on air is the sky's own, from the file). The
// fixes must go on through the switch and the store must end with the new issue of data of the
// satellites tracked, as the navigation file gives it. Virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/aiding/ephemeris_store.h"
#include "e2e_process.h"
#include "records/aiding_records.h"
#include "sim/sky/rinex_nav.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr int kStart = 532500;
constexpr int kSwitch = 532800;  // the frame the uploads take over at
constexpr double kRunS = 900.0;
constexpr double kWallLimitS = 600.0;
constexpr double kFixErrorM = 30.0;

// The bundled open-sky scenario started at kStart.
std::string Scenario(TempFolder& root) {
  std::ifstream in(kScenario);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return at != std::string::npos;
  };
  EXPECT_TRUE(replace("file=\"../brdc0010.22n\"", "file=\"" SORVANE_SOURCE_DIR "/data/brdc0010.22n\""));
  EXPECT_TRUE(replace("seconds=\"520200\"", "seconds=\"" + std::to_string(kStart) + "\""));
  const std::string path = root.Path("scenario.xml");
  std::ofstream(path) << s;
  return path;
}

// The bundled engine configuration as the scenario tool writes it (NMEA on the tool's own
// interface), with short ephemeris update and refresh periods.
void Configuration(TempFolder& root) {
  std::ifstream in(SORVANE_SOURCE_DIR "/data/SorvaneEngine.xml");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"<INTERFACE NAME=\"STDOUT\" TYPE=\"STDIO\"/>",
                                            "<INTERFACE NAME=\"SCENARIO-NMEA\" TYPE=\"CALLBACK\"/>"},
        {"INTERFACE=\"STDOUT\"", "INTERFACE=\"SCENARIO-NMEA\""}}) {
    const size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
  }
  const std::string anchor = "<PROPERTY NAME=\"EPHEMERIS-TYPE\" VALUE=\"BROADCAST\"/>";
  const size_t at = s.find(anchor);
  ASSERT_NE(at, std::string::npos);
  s.insert(at + anchor.size(),
           "\n\t\t\t<PROPERTY NAME=\"EPHEMERIS/UPDATE-PERIOD\" VALUE=\"120\"/>"
           "\n\t\t\t<PROPERTY NAME=\"EPHEMERIS/REFRESH-PERIOD\" VALUE=\"120\"/>");
  std::filesystem::create_directories(root.Path("engine/system/etc"));
  std::ofstream(root.Path("engine/system/etc/SorvaneEngine.xml")) << s;
}

// IODE of the record prn broadcasts from the switch on, for a satellite that takes it up at the
// switch and whose record before it came due (clock reference at the switch or before, plus the
// update period); -1 for the others (PRN 4 held a record of 537280 s, a few switched 90 s later).
int IodeAfterSwitch(const TSkyNavFile& file, int prn) {
  const int before = SkyRinexNavSelect(&file, prn, SkyTimeMake(2190, kSwitch - 1));
  const int after = SkyRinexNavSelect(&file, prn, SkyTimeMake(2190, kSwitch));
  if (before < 0 || after < 0 || before == after) return -1;
  const TSkyEphemeris& b = file.records[before];
  const TSkyEphemeris& a = file.records[after];
  if (b.toe > kSwitch || SkyTimeDiff(SkyRinexNavCutover(a), SkyTimeMake(2190, kSwitch)) != 0.0) return -1;
  return static_cast<int>(a.iode);
}

TEST(EphemerisRefresh, TrackingTakesUpTheNextUploadAndKeepsFixing) {
  TempFolder root;
  Configuration(root);
  const std::string scenario = Scenario(root);
  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, scenario, "--root", root.Path("engine"), "--aiding",
         "ephemeris,almanac,position:30,time:0.05", "--seconds", std::to_string(static_cast<int>(kRunS))},
        {}, root.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  ASSERT_EQ(tool.Wait(60), 0);

  // Fixes: every second from the first one on, within the bound, through the switch.
  std::set<int> fixSeconds;
  std::set<int> used;
  double first = -1;
  for (const std::string& l : lines) {
    double t = 0, h = 0, v = 0, clock = 0, at = 0;
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf s", &t, &h, &v,
                    &clock) == 4) {
      const size_t a = l.find(" at ");
      if (a != std::string::npos) at = std::atof(l.c_str() + a + 4);
      if (first < 0) first = t;
      EXPECT_LE(h, kFixErrorM) << l;
      fixSeconds.insert(static_cast<int>(std::lround(at)));
    }
    int n = 0, offset = 0;
    if (std::sscanf(l.c_str(), "%lf used %d:%n", &t, &n, &offset) == 2 && t > kSwitch - kStart) {
      std::stringstream prns(l.substr(static_cast<size_t>(offset)));
      for (int prn = 0; prns >> prn;) used.insert(prn);
    }
  }
  ASSERT_GE(first, 0) << "no fix";
  int missing = 0;
  for (int s = static_cast<int>(std::ceil(first)) + 1; s < static_cast<int>(kRunS) - 1; ++s) {
    missing += fixSeconds.count(s) == 0 ? 1 : 0;
  }
  EXPECT_LE(missing, static_cast<int>(0.01 * kRunS)) << "seconds without a fix";
  ASSERT_GE(used.size(), 4u);

  // The store: the satellites used after the switch hold the upload broadcast since then.
  TSkyNavFile* file = new TSkyNavFile;
  TSkyError error{};
  ASSERT_EQ(SkyRinexNavRead(SORVANE_SOURCE_DIR "/data/brdc0010.22n", file, &error), 0) << error.text;
  TQkEphemerisData stored{};
  ASSERT_EQ(QkAidingEphemerisLoad(&stored, root.Path("engine/data/qk/online/Ephemeris.qk").c_str(), 0), 0);
  int renewed = 0;
  for (int prn : used) {
    const int expected = IodeAfterSwitch(*file, prn);
    if (expected < 0) continue;
    EXPECT_EQ(stored.records[prn].satellite, prn);
    EXPECT_EQ(static_cast<int>(stored.records[prn].iode), expected) << "PRN " << prn;
    renewed += static_cast<int>(stored.records[prn].iode) == expected ? 1 : 0;
  }
  EXPECT_GE(renewed, 4);
  delete file;
}

}  // namespace
