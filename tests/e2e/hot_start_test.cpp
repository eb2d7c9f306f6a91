// End to end: the restart of a daemon that tracked before. A first run of the scenario tool
// tracks from an aided start (ephemeris, almanac, a position 3 km off, the time 1.5 s off, a
// calibrated oscillator) and leaves its stored files; a later run on the same folder gets no
// aiding at all: the stored ephemeris, the last position, the time the RTC kept and the saved
// drift must make it a hot start with a quick, right first fix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
constexpr int kStartSeconds = 520200;
constexpr int kRestartAfterS = 60;  // the second run starts this long after the first
constexpr const char* kPrepSeconds = "40";
// Bounds of the restart's time to first fix (s of signal) over the cases: the first search
// snap (on the 100-ms grid, ~0.2 s), its search, the repair snap and the fix; no wait for the
// stored types the earlier run had none of (TLM, ionosphere): the file source answers them
// missing at once (they cost a second each). Measured: 1.15-1.21 s, one start 5.7 s (its
// first snaps find too few satellites).
constexpr double kHotMedianS = 1.4;
constexpr double kHotWorstS = 7.0;

// The bundled scenario with the noise seed, the start (s of week), the signal level (dB-Hz)
// and the TCXO error (ppm) replaced.
std::string Scenario(const TempFolder& root, const std::string& name, int seed, int start,
                     int cn0, double ppm) {
  std::string text = ScenarioVariantText(seed, start);
  text = std::regex_replace(text, std::regex("cn0=\"[0-9.]+\""), "cn0=\"" + std::to_string(cn0) + "\"");
  char drift[32];
  std::snprintf(drift, sizeof drift, "drift-ppm=\"%.3f\"", ppm);
  text = std::regex_replace(text, std::regex("drift-ppm=\"[-0-9.]+\""), drift);
  const std::string path = root.Path(name);
  std::ofstream(path) << text;
  return path;
}

std::vector<std::string> RunTool(const TempFolder& root, const std::vector<std::string>& args,
                             int* exitCode) {
  Child tool;
  std::vector<std::string> argv = {SORVANE_SCENARIO_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  Start(&tool, argv, {}, root.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  *exitCode = tool.Wait(60);
  return lines;
}

struct TFirstFix {
  double at = -1, horizontal = 0, vertical = 0, clock = 0;
  bool hot = false, unified = false;
};

TFirstFix FirstFix(const std::vector<std::string>& lines) {
  TFirstFix f;
  for (const std::string& l : lines) {
    double t = 0;
    char status[64] = {};
    if (std::sscanf(l.c_str(), "%lf status %63[^,]", &t, status) == 2) {
      if (std::string(status) == "HS") f.hot = true;
      if (std::string(status) == "CS-Unified" || std::string(status) == "Unifie-HS") f.unified = true;
    }
    TFirstFix g;
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf", &g.at, &g.horizontal,
                    &g.vertical, &g.clock) == 4) {
      f.at = g.at;
      f.horizontal = g.horizontal;
      f.vertical = g.vertical;
      f.clock = g.clock;
      break;
    }
  }
  return f;
}

TEST(HotRestart, TheRestartIsAHotStartWithAQuickRightFirstFix) {
  struct Case {
    int seed, start;
  };
  const Case cases[] = {{1, kStartSeconds}, {2, kStartSeconds + 10807}, {3, kStartSeconds + 25213},
                        {4, kStartSeconds + 3611},  {5, kStartSeconds + 17993}, {6, kStartSeconds + 43217}};
  std::vector<double> ttff, horizontal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    TempFolder root;
    int code = -1;
    RunTool(root,
        {Scenario(root, "earlier.xml", c.seed, c.start - kRestartAfterS, 45, 0.8), "--root", root.Path(),
         "--aiding", "ephemeris,almanac,position:3000,time:1.5", "--seconds", kPrepSeconds},
        &code);
    ASSERT_EQ(code, 0);
    const std::vector<std::string> lines =
        RunTool(root, {Scenario(root, "now.xml", c.seed, c.start, 45, 0.8), "--root", root.Path(), "--until", "fix",
                   "--seconds", "30"},
            &code);
    const TFirstFix f = FirstFix(lines);
    EXPECT_TRUE(f.hot) << "no hot start";
    EXPECT_FALSE(f.unified) << "the restart took the aided cold start";
    ASSERT_GE(f.at, 0) << "no fix";
    EXPECT_LE(std::fabs(f.clock), 1e-5);
    ttff.push_back(f.at);
    horizontal.push_back(f.horizontal);
  }
  std::string seen;
  for (size_t i = 0; i < ttff.size(); ++i) {
    char one[48];
    std::snprintf(one, sizeof one, " %.2f s/%.1f m", ttff[i], horizontal[i]);
    seen += one;
  }
  EXPECT_LE(NearestRank(ttff, 0.5), kHotMedianS) << seen;
  EXPECT_LE(NearestRank(ttff, 1.0), kHotWorstS) << seen;
  EXPECT_LE(NearestRank(horizontal, 0.5), 15.0) << seen;
  EXPECT_LE(NearestRank(horizontal, 1.0), 50.0) << seen;
}

}  // namespace
