// End to end: faults of the chip during tracking. The scenario tool runs the engine on the
// simulated receiver (virtual clock) from an aided start, injects one fault once tracking has
// settled, and the engine has to go through its hardware recovery (the status text it sends)
// and keep giving fixes, without a restart, while every stored file stays whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr double kWallLimitS = 300.0;
constexpr double kFaultAtS = 30.0;
constexpr double kLostSpanS = 5.0;
constexpr double kBackWithinS = 10.0;
constexpr const char* kRunSeconds = "50";

struct TFault {
  const char* kind;
  const char* status;  // the recovery's status text
  double span;         // s the fault lasts
};

const TFault kFaults[] = {
    {"hang", "Handle WatchDog !", 0.0},
    {"status", "Handle WatchDog !", 0.0},
    {"lost", "Handle WatchDog !", kLostSpanS},
    {"overrun", "Handle Overrun !", 0.0},
    {"restart", "SR", 0.0},
};

struct TRun {
  int exitCode = -1;
  bool tracking = false;
  double recoveredAt = -1;  // the recovery's status
  double firstFixAfter = -1;
};

TRun Parse(const std::vector<std::string>& lines, const TFault& f) {
  TRun r;
  const double end = kFaultAtS + f.span;
  for (const std::string& l : lines) {
    double t = 0;
    char status[64] = {};
    if (std::sscanf(l.c_str(), "%lf status %63[^,]", &t, status) == 2) {
      if (std::string(status) == "TRK") r.tracking = true;
      if (t >= kFaultAtS && r.recoveredAt < 0 && std::string(status) == f.status) r.recoveredAt = t;
    }
    double h = 0;
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf", &t, &h) == 2 && t > end &&
        r.firstFixAfter < 0) {
      r.firstFixAfter = t;
    }
  }
  return r;
}

// Every XML save under the data folder ends with its root's closing tag, and no temporary
// file of an interrupted save is left behind.
void ExpectStoredFilesWhole(const std::string& root) {
  const std::filesystem::path data = std::filesystem::path(root) / "data";
  ASSERT_TRUE(std::filesystem::exists(data));
  int xml = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << e.path();
    EXPECT_GT(e.file_size(), 0u) << e.path();
    if (e.path().extension() != ".xml") continue;
    ++xml;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    const size_t open = s.find('<', s.rfind("?>") == std::string::npos ? 0 : s.rfind("?>"));
    ASSERT_NE(open, std::string::npos) << e.path();
    const std::string rootTag = s.substr(open + 1, s.find_first_of(" >/", open + 1) - open - 1);
    const std::string closing = "</" + rootTag + ">";
    EXPECT_TRUE(s.size() >= closing.size() && s.compare(s.size() - closing.size(), closing.size(), closing) == 0)
        << e.path() << " is not whole";
  }
  EXPECT_GT(xml, 0);
}

class FaultDuringTracking : public ::testing::TestWithParam<TFault> {};

TEST_P(FaultDuringTracking, RecoversAndFixesAgainWithFilesWhole) {
  const TFault& f = GetParam();
  TempFolder root;
  std::string fault = std::string(f.kind) + "@" + std::to_string(static_cast<int>(kFaultAtS));
  if (f.span > 0) fault += ":" + std::to_string(static_cast<int>(f.span));
  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, kScenario, "--root", root.Path(), "--aiding",
         "ephemeris,almanac,position:3000,time:1.5", "--seconds", kRunSeconds, "--fault", fault},
        {}, root.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  const TRun r = Parse(lines, f);
  EXPECT_EQ(tool.Wait(60), 0);
  EXPECT_TRUE(r.tracking) << "no tracking before the fault";
  EXPECT_GE(r.recoveredAt, kFaultAtS) << "no \"" << f.status << "\" after the fault";
  ASSERT_GT(r.firstFixAfter, 0) << "no fix after the fault";
  EXPECT_LE(r.firstFixAfter - (kFaultAtS + f.span), kBackWithinS);
  ExpectStoredFilesWhole(root.Path());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultDuringTracking, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<TFault>& i) { return std::string(i.param.kind); });

// A kill -9 while tracking: the saves written so far are whole, and the next start on the same
// folder, with the time kept (the device's clock runs on) and no aiding, takes the hot start
// from the stored ephemeris, last position and drift and tracks again.
bool TrackingForAWhile(const std::vector<std::string>& lines) {
  bool tracking = false;
  int fixes = 0;
  for (const std::string& l : lines) {
    if (l.find(" status TRK,") != std::string::npos) tracking = true;
    if (tracking && l.find(" fix horizontal ") != std::string::npos) ++fixes;
  }
  return fixes >= 8;
}

TEST(KillDuringTracking, LeavesTheSavesWholeAndTheNextStartIsHot) {
  TempFolder root;
  {
    Child tool;
    Start(&tool,
          {SORVANE_SCENARIO_TOOL, kScenario, "--root", root.Path(), "--aiding",
           "ephemeris,almanac,position:3000,time:1.5", "--seconds", "600"},
          {}, root.Path("stderr.txt"));
    const std::vector<std::string> lines = ReadLines(&tool, kWallLimitS, TrackingForAWhile);
    ASSERT_TRUE(TrackingForAWhile(lines)) << "no tracking to interrupt";
    ASSERT_EQ(kill(tool.pid, SIGKILL), 0);
    EXPECT_EQ(tool.Wait(10), -1000 - SIGKILL);
  }
  ExpectStoredFilesWhole(root.Path());
  for (const char* name : {"data/Sorvanelastpos.xml", "data/qk/online/Ephemeris.qk", "data/qk/online/drift.xml"}) {
    EXPECT_TRUE(std::filesystem::exists(root.Path(name))) << name;
  }

  // The device restarts ten minutes on (beyond the first run's end, so its clock never reads
  // earlier than a time it stored) with no aiding at all: the stored files and the time the
  // RTC kept are all it has.
  std::ifstream in(kScenario);
  std::stringstream whole;
  whole << in.rdbuf();
  std::string later = std::regex_replace(whole.str(), std::regex("seconds=\"520200\""), "seconds=\"520800\"");
  later = std::regex_replace(later, std::regex("file=\"\\.\\./"), "file=\"" SORVANE_SOURCE_DIR "/data/");
  std::ofstream(root.Path("later.xml")) << later;
  Child next;
  Start(&next,
        {SORVANE_SCENARIO_TOOL, root.Path("later.xml"), "--root", root.Path(), "--until", "status:TRK",
         "--seconds", "30"},
        {}, root.Path("stderr2.txt"));
  const std::vector<std::string> lines =
      ReadLines(&next, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  EXPECT_EQ(next.Wait(60), 0);
  std::vector<std::string> statuses;
  for (const std::string& l : lines) {
    double t = 0;
    char status[64] = {};
    if (std::sscanf(l.c_str(), "%lf status %63[^,]", &t, status) == 2) statuses.push_back(status);
  }
  const auto has = [&statuses](const char* s) {
    return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
  };
  EXPECT_TRUE(has("HS")) << "the next start is not a hot start";
  EXPECT_FALSE(has("CS-Unified")) << "the next start fell back to a cold start";
  EXPECT_TRUE(has("TRK"));
}

}  // namespace
