// End to end: the aided cold start. The scenario tool runs the engine in-process on the
// simulated receiver with ephemeris and almanac, a reference position 20 km off and a time
// 1.5 s off (virtual clock). The engine has to take the aided path, settle the time by HOW
// correlation and reach a first fix, then go on to tracking. Each case is a copy of the
// open-sky scenario with another noise seed and start time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr double kWallLimitS = 300.0;
constexpr double kVirtualLimitS = 25.0;

struct TCase {
  int seed;
  long startSeconds;  // GPS seconds of week 2190
};

// open-sky.xml with its ephemeris path made absolute, its noise seed and its start replaced.
std::string ScenarioCopy(const TempFolder& root, const TCase& c) {
  std::ifstream in(kScenario);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  auto replace = [&s](const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return at != std::string::npos;
  };
  EXPECT_TRUE(replace("file=\"../brdc0010.22n\"",
                      "file=\"" SORVANE_SOURCE_DIR "/data/brdc0010.22n\""));
  EXPECT_TRUE(replace("seed=\"7\"", "seed=\"" + std::to_string(c.seed) + "\""));
  EXPECT_TRUE(replace("seconds=\"520200\"", "seconds=\"" + std::to_string(c.startSeconds) + "\""));
  const std::string path = root.Path("scenario.xml");
  std::ofstream(path) << s;
  return path;
}

struct TRunResult {
  int exitCode = -1;
  bool aidedPath = false;    // "Unifie-HS" reported
  bool tracking = false;     // "TRK" reported
  bool fix = false;
  double at = 0, horizontal = 0, vertical = 0, clock = 0;
};

TRunResult RunAided(const TCase& c) {
  TempFolder root;
  const std::string scenario = ScenarioCopy(root, c);
  Child tool;
  TRunResult r;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, scenario, "--root", root.Path(), "--aiding",
         "ephemeris,almanac,position:20000,time:1.5", "--until", "status:TRK", "--seconds", "60"},
        {}, root.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  r.exitCode = tool.Wait(60);
  for (const std::string& l : lines) {
    double t = 0;
    char status[64] = {};
    if (std::sscanf(l.c_str(), "%lf status %63[^,]", &t, status) == 2) {
      if (std::string(status) == "Unifie-HS") r.aidedPath = true;
      if (std::string(status) == "TRK") r.tracking = true;
    }
    if (!r.fix && std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf s",
                              &r.at, &r.horizontal, &r.vertical, &r.clock) == 4) {
      r.fix = true;
    }
  }
  return r;
}

TEST(AidedStart, CoarseTimeAndFarReferenceReachAFirstFixAndTracking) {
  const std::vector<TCase> cases = {{7, 520200}, {11, 521400}, {23, 523800},
                                    {7, 525600}, {11, 527400}, {23, 529200}};
  std::vector<double> horizontal;
  for (const TCase& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + " start " + std::to_string(c.startSeconds));
    const TRunResult r = RunAided(c);
    EXPECT_EQ(r.exitCode, 0) << "the run did not reach tracking";
    EXPECT_TRUE(r.aidedPath) << "the aided cold start was not taken";
    ASSERT_TRUE(r.fix) << "no first fix";
    // (The status and GGA lines of one second may come in either order.)
    EXPECT_TRUE(r.tracking) << "no tracking after the first fix";
    EXPECT_LE(r.at, kVirtualLimitS) << "time to first fix";
    EXPECT_LE(r.vertical, 75.0);
    EXPECT_LE(std::fabs(r.clock), 10e-6) << "engine GPS time against the sky's";
    horizontal.push_back(r.horizontal);
  }
  // Every first fix within 50 m, most well inside it.
  std::sort(horizontal.begin(), horizontal.end());
  ASSERT_EQ(horizontal.size(), cases.size());
  EXPECT_LE(horizontal.back(), 50.0);
  EXPECT_LE(horizontal[horizontal.size() / 2], 25.0);
}

}  // namespace
