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
// week, to the ms) and 28 dB-Hz, with the given further arguments.
std::vector<std::string> RunAt28(const TempFolder& root, const std::string& name, int seed, double start,
                                 std::vector<std::string> arguments) {
  char seconds[48];
  std::snprintf(seconds, sizeof seconds, "seconds=\"%.3f\"", start);
  const std::string whole = std::regex_replace(ScenarioVariantText(seed, static_cast<int>(start)),
                                               std::regex("seconds=\"[0-9]+\""), seconds);
  const std::string text = std::regex_replace(whole, std::regex("cn0=\"[0-9.]+\""), "cn0=\"28\"");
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

// The first fix of a hot restart at 28 dB-Hz (seed, start s of week): its time (s, 1e9 for
// none) and errors (m); the restart follows a tracking run that ended a minute earlier.
struct THotFix {
  double at = 1e9, horizontal = 1e9, vertical = 1e9;
};
THotFix HotRestartAt28(int seed, double start) {
  TempFolder root;
  RunAt28(root, "earlier.xml", seed, start - kEarlierS,
          {"--aiding", "ephemeris,almanac,position:3000,time:1.5", "--seconds", "40"});
  const std::vector<std::string> lines = RunAt28(root, "now.xml", seed, start, {"--until", "fix", "--seconds", "60"});
  bool hot = false;
  THotFix f;
  for (const std::string& l : lines) {
    double t = 0, h = 0, v = 0, clock = 0;
    if (l.find("status HS,") != std::string::npos) hot = true;
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf", &t, &h, &v, &clock) == 4) {
      f = THotFix{t, h, std::fabs(v)};
      EXPECT_LE(std::fabs(clock), 1e-5) << "the fix's clock";
      break;
    }
  }
  EXPECT_TRUE(hot) << "no hot start";
  return f;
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
    const THotFix f = HotRestartAt28(c.seed, kDayStart + c.offset);
    ttff.push_back(f.at);
    horizontal.push_back(f.horizontal);
    vertical.push_back(f.vertical);
    char one[64];
    std::snprintf(one, sizeof one, " %.2f s/%.1f/%.1f m", f.at, f.horizontal, f.vertical);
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

// Starts 0.16-0.3 s into a subframe: the hot start's first snap, an early NCFIX snap, would
// still run when the coherent snap on the HOW word is due (0.68 s in). At 28 dB-Hz only that
// coherent snap finds the satellites; taken as it was, the start waited for the next
// subframe's.
TEST(WeakStart, AStartJustBeforeTheHowWordKeepsItsCoherentSnap) {
  const double phases[] = {0.16, 0.2, 0.3};
  std::string seen;
  for (const double phase : phases) {
    SCOPED_TRACE(phase);
    const THotFix f = HotRestartAt28(3, kDayStart + phase);
    char one[48];
    std::snprintf(one, sizeof one, " %.2f s/%.1f m", f.at, f.horizontal);
    seen += one;
    // Measured 1.72-1.86 s, 16-30 m; taking the early snap 7.7-7.9 s.
    EXPECT_LE(f.at, 2.5) << seen;
    EXPECT_LE(f.horizontal, 60.0) << seen;
  }
}

}  // namespace
