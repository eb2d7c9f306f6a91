// End to end: the unaided start on the virtual clock gives the same events, at the same virtual
// times, whether the engine searches its satellite groups on acquisition workers (one per core
// the process may use, at most 4) or on one thread (a process bound to a single core starts no
// workers). The run is the open-sky scenario with the clock an hour off: its blind searches are
// the ones the workers take.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

// The scenario tool's lines of an unaided start to the first fix, the tool bound to `cores`
// cores of the test's own set (0: all of them): the events before the fix, the fix and its
// satellites. Lines of one virtual instant may come in either order (threads), so they are
// sorted; the other events of the fix's instant are left out (the run stops at that instant,
// with or without them).
std::vector<std::string> UnaidedStart(int cores) {
  cpu_set_t all;
  CPU_ZERO(&all);
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (cores > 0) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &some);
        ++taken;
      }
    EXPECT_EQ(sched_setaffinity(0, sizeof some, &some), 0);  // the child inherits it
  }
  TempFolder root;
  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, kScenario, "--root", root.Path(), "--clock-error", "3600", "--until", "fix",
         "--seconds", "120"},
        {}, root.Path("stderr.txt"));
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  const std::vector<std::string> lines =
      ReadLines(&tool, 600, [](const std::vector<std::string>&) { return false; });
  EXPECT_EQ(tool.Wait(60), 0);
  double fixAt = -1;
  for (const std::string& l : lines)
    if (double t = 0; std::sscanf(l.c_str(), "%lf fix ", &t) == 1 && l.find(" fix ") != std::string::npos) {
      fixAt = t;
      break;
    }
  std::vector<std::string> kept;
  for (const std::string& l : lines) {
    double t = 0;
    if (std::sscanf(l.c_str(), "%lf", &t) != 1) continue;
    if (t < fixAt || l.find(" fix ") != std::string::npos || l.find(" used ") != std::string::npos) kept.push_back(l);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

TEST(AcquisitionWorkers, TheUnaidedStartGivesTheSameEventsOnOneThreadAsOnTheWorkers) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core: the engine starts no workers";
  const std::vector<std::string> single = UnaidedStart(1);
  const auto fix = std::find_if(single.begin(), single.end(),
                                [](const std::string& l) { return l.find(" fix horizontal ") != std::string::npos; });
  ASSERT_NE(fix, single.end()) << "no first fix on one core";
  ASSERT_GE(single.size(), 6u) << "the start's events";
  for (const int cores : {2, 0}) {
    const std::vector<std::string> spread = UnaidedStart(cores);
    EXPECT_EQ(spread, single) << (cores == 0 ? "all cores" : "two cores");
  }
}

}  // namespace
