// End to end: the engine's GPS time over an hour of tracking on the virtual clock. The scenario
// tool runs variants of the bundled open-sky scenario (noise seed, start, oscillator drift)
// from an aided start (ephemeris, position, time) for 3,600 s; each fix line gives the error of
// the engine clock and of the snaps' time tags (the snapshot every snap start is counted from)
// against the sky's GPS time. The tags are counted on from snap to snap at the drift the fixes
// measure, so whatever a snap loses adds up over the hour: half a nanosecond a snap is 1.8 us,
// a drift 3e-4 ppm off the oscillator's 1.1 us. The drifts are picked against the chip's NCO
// steps (6.2e-4 ppm apart): 0.8 ppm sits near the middle between two step drifts, 0.80033 just
// above one (its drift 0.800272), -1.3698 near the middle on the other side of zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr double kWallLimitS = 900.0;
constexpr double kRunS = 3600.0;
// Bounds at the end of the hour. The tags: the fixes' drift estimate is noisy (some 2e-4 ppm
// from fix to fix) and its mean over an hour stays within about 1e-4 ppm of the oscillator's,
// 0.36 us an hour, plus the last start's rounding. The engine clock is set from the tags at each
// fix through the millisecond marker and runs on the host clock between fixes: it reads up to a
// few microseconds off them.
constexpr double kTagBoundS = 0.6e-6;
constexpr double kClockBoundS = 4e-6;

struct Case {
  int seed, start;
  double ppm;
};

struct TRunEnd {
  int exitCode = -1;
  int fixes = 0;
  double lastAt = 0, tags = NAN, clock = NAN;
};

void RunCase(const TempFolder& root, const Case& c, TRunEnd* out) {
  std::string text = ScenarioVariantText(c.seed, c.start);
  char drift[40];
  std::snprintf(drift, sizeof drift, "drift-ppm=\"%.5f\"", c.ppm);
  text = std::regex_replace(text, std::regex("drift-ppm=\"[-0-9.]+\""), drift);
  const std::string name = "sky-" + std::to_string(c.seed) + "-" + std::to_string(c.start);
  const std::string path = root.Path(name + ".xml");
  std::ofstream(path) << text;
  Child tool;
  Start(&tool, {SORVANE_SCENARIO_TOOL, path, "--aiding", "ephemeris,position,time", "--seconds",
                std::to_string(static_cast<int>(kRunS))},
        {}, root.Path(name + ".err"));
  const std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  out->exitCode = tool.Wait(60);
  for (const std::string& l : lines) {
    double at = 0, h = 0, v = 0, clock = 0;
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf s", &at, &h, &v,
                    &clock) != 4) {
      continue;
    }
    const size_t tags = l.find(" tags ");
    if (tags == std::string::npos) continue;
    ++out->fixes;
    out->lastAt = at;
    out->clock = clock;
    out->tags = std::strtod(l.c_str() + tags + 6, nullptr);
  }
}

TEST(TimeTags, AnHourOfTrackingKeepsTheEngineOnGpsTime) {
  const Case cases[] = {{7, 520200, 0.8}, {11, 531007, 0.80033}, {23, 545413, -1.3698}};
  TempFolder root;
  std::vector<TRunEnd> runs(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] { RunCase(root, cases[i], &runs[i]); });
  }
  for (std::thread& t : threads) t.join();
  std::vector<double> tags, clocks;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    const TRunEnd& r = runs[i];
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << " start " << c.start << " drift " << c.ppm);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_GE(r.fixes, static_cast<int>(kRunS * 0.95));
    EXPECT_GE(r.lastAt, kRunS - 5.0);
    std::printf("seed %d start %d drift %+.5f ppm: %d fixes, after %.0f s tags %+.3f us, engine clock %+.3f us\n",
                c.seed, c.start, c.ppm, r.fixes, r.lastAt, r.tags * 1e6, r.clock * 1e6);
    tags.push_back(std::fabs(r.tags));
    clocks.push_back(std::fabs(r.clock));
  }
  EXPECT_LE(NearestRank(tags, 1.0), kTagBoundS);
  EXPECT_LE(NearestRank(clocks, 1.0), kClockBoundS);
}

}  // namespace
