// End to end: the daemon binary on the simulated receiver in a temporary root, on the virtual
// clock, read through its standard output; and the scenario tool's contract.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

int ReadStatus(const std::string& root) {
  std::ifstream in(root + "/data/qk/online/stasync", std::ios::binary);
  int value = -1;
  in.read(reinterpret_cast<char*>(&value), sizeof value);
  return in ? value : -1;
}

// The daemon on the open-sky scenario: a GGA a second for 60 virtual seconds, in less than
// the wall time the same minute would take, and an orderly stop on SIGTERM.
TEST(DaemonE2E, SixtyVirtualSecondsThenSigtermStopsWithExitZeroAndTheStoppedStatus) {
  TempFolder root;
  std::filesystem::create_directories(root.Path("system/etc"));
  std::filesystem::copy_file(SORVANE_SOURCE_DIR "/data/SorvaneEngine.xml",
                             root.Path("system/etc/SorvaneEngine.xml"));
  Child daemon;
  const Clock::time_point start = Clock::now();
  Start(&daemon, {SORVANE_DAEMON},
        {"SORVANE_ROOT=" + root.Path(), "SORVANE_CLOCK=virtual", "SORVANE_DRIVER=sim",
         std::string("SORVANE_SCENARIO=") + kScenario},
        root.Path("stderr.txt"));
  // Standard input at its end from the start, as for a daemon started without a terminal:
  // the commands end, the engine runs on.
  close(daemon.input);
  daemon.input = -1;
  // A guard against a hang only: a sanitizer build on a loaded machine takes minutes.
  const double guard = kSanitized ? 900.0 : 300.0;
  const std::vector<std::string> lines = ReadLines(&daemon, guard, [](const std::vector<std::string>& l) {
    const std::vector<std::string> gga = Gga(l);
    return gga.size() >= 2 && GgaSeconds(gga.back()) - GgaSeconds(gga.front()) >= 60.0;
  });
  const double wall = SecondsSince(start);
  const std::vector<std::string> gga = Gga(lines);
  ASSERT_GE(gga.size(), 2u) << "no NMEA from the daemon";
  EXPECT_GE(GgaSeconds(gga.back()) - GgaSeconds(gga.front()), 60.0);
  EXPECT_GE(gga.size(), 60u) << "one GGA a second";
  // On the real clock the same minute takes 60 s; on the virtual one it takes what the work
  // costs, which a loaded machine stretches, so only "less than real time" is asserted.
  if (!kSanitized) {
    EXPECT_LT(wall, 60.0) << "60 virtual seconds took " << wall << " s: not on the virtual clock?";
  }
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(120), 0);
  EXPECT_EQ(ReadStatus(root.Path()), 1005);
}

// The scenario tool: 30 virtual seconds and its summary line; a --until that is not met gives
// 1 and a bad command line (an unknown --until or --fault among them) 2.
TEST(ScenarioTool, RunsTheAskedSecondsAndPrintsItsSummary) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* summary;  // start of the summary line; null: no summary expected
  };
  const std::vector<Case> cases = {
      {{kScenario, "--seconds", "30"}, 0, "summary: 30.0 s, "},
      {{kScenario, "--seconds", "3", "--until", "status:NO-SUCH-TEXT"}, 1, "summary: 3.0 s, "},
      {{kScenario, "--until", "sometime"}, 2, nullptr},
      {{kScenario, "--fault", "meltdown@3"}, 2, nullptr},
      {{kScenario, "--fault", "overrun@3:2"}, 2, nullptr},  // only a lost chip has a span
      {{"/nonexistent/scenario.xml"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    TempFolder scratch;
    std::vector<std::string> argv = {SORVANE_SCENARIO_TOOL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Child tool;
    Start(&tool, argv, {}, scratch.Path("stderr.txt"));
    const std::vector<std::string> lines =
        ReadLines(&tool, kSanitized ? 900 : 300, [](const std::vector<std::string>&) { return false; });
    const std::string what = c.arguments.back();
    EXPECT_EQ(tool.Wait(kSanitized ? 900 : 300), c.status) << what;
    std::string summary;
    for (const std::string& l : lines) {
      if (l.rfind("summary: ", 0) == 0) summary = l;
    }
    if (c.summary == nullptr) {
      EXPECT_EQ(summary, "") << what;
      continue;
    }
    EXPECT_EQ(summary.rfind(c.summary, 0), 0u) << what << ": " << summary;
    for (const char* part : {" events, ", " fixes, ", "engine clock error "}) {
      EXPECT_NE(summary.find(part), std::string::npos) << what << ": " << summary;
    }
  }
}

}  // namespace

namespace {

// The time-to-first-fix table: a row per start and level with its runs counted and its target
// beside it; the unaided start's physical limit from the sky: the scenario starts as subframe 1
// leaves the satellites, so subframe 3 is whole 18 s later plus the transit of the fourth
// nearest satellite (67 ms at the zenith, 86 ms at the horizon); a bad table option is a bad
// command line.
TEST(ScenarioTool, TtffTablePrintsARowPerStartAndLevel) {
  TempFolder scratch;
  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, kScenario, "--ttff", "--seeds", "2", "--starts", "1", "--kinds", "coarse,unaided",
         "--levels", "45"},
        {}, scratch.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, 300, [](const std::vector<std::string>&) { return false; });
  EXPECT_EQ(tool.Wait(60), 0);
  std::vector<std::string> coarse, unaided;
  for (const std::string& l : lines) {
    if (l.rfind("coarse ", 0) == 0) coarse.push_back(l);
    if (l.rfind("unaided ", 0) == 0) unaided.push_back(l);
  }
  ASSERT_EQ(coarse.size(), 1u);
  ASSERT_EQ(unaided.size(), 1u);
  char kind[16] = {}, level[16] = {}, fixed[16] = {};
  double median = 0, worst = 0, target = 0;
  ASSERT_EQ(std::sscanf(coarse[0].c_str(), "%15s %15s %15s %lf %lf - / %lf", kind, level, fixed, &median, &worst,
                        &target),
            6)
      << coarse[0];
  EXPECT_STREQ(level, "45");
  EXPECT_STREQ(fixed, "2/2");
  EXPECT_LE(median, worst);
  EXPECT_DOUBLE_EQ(target, 3.0);
  double limit = 0, limitWorst = 0;
  ASSERT_EQ(std::sscanf(unaided[0].c_str(), "%15s %15s %15s %lf %lf %lf/%lf / %lf", kind, level, fixed, &median,
                        &worst, &limit, &limitWorst, &target),
            8)
      << unaided[0];
  EXPECT_GE(limit, 18.067);
  EXPECT_LE(limit, 18.09);
  EXPECT_DOUBLE_EQ(limitWorst, limit);
  EXPECT_NEAR(target, limit + 3.0, 0.011);
  EXPECT_GE(median, limit);

  // A moving receiver's scenario names its track file relative to itself, as it names the
  // ephemeris: the runs' copies must still find both.
  Child moving;
  Start(&moving,
        {SORVANE_SCENARIO_TOOL, SORVANE_SOURCE_DIR "/data/scenarios/loop.xml", "--ttff", "--seeds", "1", "--starts",
         "1", "--kinds", "coarse", "--levels", "45"},
        {}, scratch.Path("moving.txt"));
  const std::vector<std::string> loop = ReadLines(&moving, 300, [](const std::vector<std::string>&) { return false; });
  EXPECT_EQ(moving.Wait(60), 0);
  const auto row = std::find_if(loop.begin(), loop.end(), [](const std::string& l) { return l.rfind("coarse ", 0) == 0; });
  ASSERT_NE(row, loop.end());
  ASSERT_EQ(std::sscanf(row->c_str(), "%15s %15s %15s", kind, level, fixed), 3) << *row;
  EXPECT_STREQ(fixed, "1/1") << *row;

  Child bad;
  Start(&bad, {SORVANE_SCENARIO_TOOL, kScenario, "--ttff", "--kinds", "lukewarm"}, {}, scratch.Path("e2.txt"));
  ReadLines(&bad, 30, [](const std::vector<std::string>&) { return false; });
  EXPECT_EQ(bad.Wait(30), 2);
}

}  // namespace

namespace {

// The CPU report: the engine's threads by name, the simulated chip's rendering on its own, and
// the engine's total against its target.
TEST(ScenarioTool, CpuReportNamesTheEngineThreadsAndTheChipApart) {
  TempFolder scratch;
  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, kScenario, "--aiding", "ephemeris,almanac,position:3000,time:1.5", "--seconds",
         "20", "--cpu"},
        {}, scratch.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, 300, [](const std::vector<std::string>&) { return false; });
  EXPECT_EQ(tool.Wait(60), 0);
  bool fm = false, chip = false, total = false;
  for (const std::string& l : lines) {
    fm |= l.rfind("cpu thread _FM_ ", 0) == 0;
    chip |= l.rfind("cpu simulated chip ", 0) == 0;
    total |= l.rfind("cpu engine total ", 0) == 0 && l.find("(target 1.0 %)") != std::string::npos;
  }
  EXPECT_TRUE(fm);
  EXPECT_TRUE(chip);
  EXPECT_TRUE(total);
}

}  // namespace
