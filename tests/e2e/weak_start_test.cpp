// End to end: hot restarts at 28 dB-Hz. At this level the 256-ms non-coherent snaps find too
// few satellites and the first fix comes from the coherent snap on the next subframe; its
// repair snap re-detects the satellites with 20-ms blocks. The cases below are starts whose
// first repair was once refused: blocks across the data-bit edges gave Dopplers a few hertz
// off, a velocity the navigation refused, and a subframe lost per refusal (13-19 s); with the
// trace Dopplers also off by the oscillator's drift, the next coherent snap found nothing
// until the trace aged (43 s or never). With the blocks on the bit edges they fix at the
// first coherent snap, and the fix is no noisier for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr double kWallLimitS = 300.0;
constexpr int kDayStart = 520200;
constexpr int kEarlierS = 60;  // the tracking run ends this long before the restart

// Output lines of one run of the scenario tool on the bundled scenario at seed, start (s of
// week) and 28 dB-Hz, with the given further arguments.
std::vector<std::string> RunAt28(const TempFolder& root, const std::string& name, int seed, int start,
                                 std::vector<std::string> arguments) {
  const std::string text = std::regex_replace(ScenarioVariantText(seed, start), std::regex("cn0=\"[0-9.]+\""),
                                              "cn0=\"28\"");
  const std::string path = root.Path(name);
  std::ofstream(path) << text;
  std::vector<std::string> argv = {SORVANE_SCENARIO_TOOL, path, "--root", root.Path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Child tool;
  Start(&tool, argv, {}, root.Path("stderr-" + name + ".txt"));
  std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  EXPECT_EQ(tool.Wait(60), 0) << name;
  return lines;
}

TEST(WeakStart, TheFirstRepairOfAWeakHotStartIsTaken) {
  struct Case {
    int seed, offset;
  };
  // Seeds and start offsets (s after the day's start) whose first repair was refused.
  const Case cases[] = {{1, 0}, {9, 10807}, {6, 25213}, {8, 25213}, {10, 25213}};
  std::vector<double> ttff, horizontal, vertical;
  std::string seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    TempFolder root;
    const int start = kDayStart + c.offset;
    RunAt28(root, "earlier.xml", c.seed, start - kEarlierS,
            {"--aiding", "ephemeris,almanac,position:3000,time:1.5", "--seconds", "40"});
    const std::vector<std::string> lines = RunAt28(root, "now.xml", c.seed, start, {"--until", "fix", "--seconds", "60"});
    bool hot = false;
    double at = -1, h = 0;
    for (const std::string& l : lines) {
      double t = 0, v = 0, clock = 0;
      if (l.find("status HS,") != std::string::npos) hot = true;
      if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf", &t, &h, &v, &clock) == 4) {
        at = t;
        vertical.push_back(std::fabs(v));
        EXPECT_LE(std::fabs(clock), 1e-5) << "the fix's clock";
        break;
      }
    }
    EXPECT_TRUE(hot) << "no hot start";
    ttff.push_back(at < 0 ? 1e9 : at);
    horizontal.push_back(at < 0 ? 1e9 : h);
    char one[48];
    std::snprintf(one, sizeof one, " %.2f s/%.1f m", at, h);
    seen += one;
  }
  // Measured: 7.0 s each (the first coherent snap on a subframe, its repair, the output),
  // horizontal 2-30 m, vertical 10-54 m; with blocks across the bit edges 13-19 s and
  // vertical to 134 m.
  EXPECT_LE(NearestRank(ttff, 1.0), 8.5) << seen;
  EXPECT_LE(NearestRank(horizontal, 0.5), 25.0) << seen;
  EXPECT_LE(NearestRank(horizontal, 1.0), 60.0) << seen;
  EXPECT_LE(NearestRank(vertical, 1.0), 80.0) << seen;
}

}  // namespace
