// End to end: the unaided first fix of a moving receiver. On the loop scenario (a car at
// 50 km/h) the engine starts from nothing and downloads the sky for half a minute while it
// moves some 400 m; the first position it publishes has to be where the car is at the fix's
// time, not somewhere along the road it drove during the download, and the fixes that follow
// must not have to walk back from there. Errors are the scenario tool's, against the
// scenario's position at each fix's time (virtual clock).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr const char* kLoop = SORVANE_SOURCE_DIR "/data/scenarios/loop.xml";
constexpr double kWallLimitS = 600.0;
constexpr double kFollowingSpanS = 10.0;

struct Fix {
  double at = 0, horizontal = 0;
};

std::vector<Fix> Fixes(const std::vector<std::string>& lines) {
  std::vector<Fix> fixes;
  for (const std::string& l : lines) {
    Fix f;
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m", &f.at, &f.horizontal) == 2) {
      fixes.push_back(f);
    }
  }
  return fixes;
}

// Over seeds and start times: the first fixes' median and worst horizontal error, and every
// fix of the ten seconds after the first. (A first position fitted as if the car stood still
// lands about 220 m back along the road, and the filter, started from it as standing, needs
// ten seconds to come within 30 m.)
TEST(MovingUnaidedFirstFix, FirstFixIsWhereTheCarIsAtItsTime) {
  struct Case {
    int seed, start;
  };
  const Case cases[] = {{3, 520200}, {5, 531000}, {9, 546000}, {13, 527000}};
  TempFolder root;
  std::vector<std::string> scenarios;
  for (size_t i = 0; i < std::size(cases); ++i) {
    scenarios.push_back(root.Path("loop-" + std::to_string(i) + ".xml"));
    std::ofstream(scenarios.back()) << ScenarioVariantText(cases[i].seed, cases[i].start, kLoop);
  }
  const std::vector<ToolOutput> runs = RunScenarioTools(scenarios, {"--seconds", "50"}, kWallLimitS, [&](size_t i) {
    return root.Path("stderr-" + std::to_string(i) + ".txt");
  });
  std::vector<double> first;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "seed " << cases[i].seed << " start " << cases[i].start);
    EXPECT_EQ(runs[i].exit, 0);
    const std::vector<Fix> fixes = Fixes(runs[i].lines);
    ASSERT_FALSE(fixes.empty()) << "no fix in 50 s";
    first.push_back(fixes.front().horizontal);
    for (const Fix& f : fixes) {
      if (f.at <= fixes.front().at || f.at > fixes.front().at + kFollowingSpanS) continue;
      EXPECT_LE(f.horizontal, 30.0) << "fix at " << f.at << " s after a first fix "
                                    << fixes.front().horizontal << " m off";
    }
  }
  EXPECT_LE(NearestRank(first, 0.5), 25.0) << "first fixes' median horizontal error, m";
  EXPECT_LE(NearestRank(first, 1.0), 50.0) << "first fixes' worst horizontal error, m";
}

}  // namespace
