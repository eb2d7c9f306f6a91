// End to end: the unaided first fix. The engine starts from an empty root, without aiding
// files and with its clock an hour off, on the open-sky scenario (virtual clock): it has to
// find the satellites, recover the time of week, download ephemerides from the sky and reach
// a first fix. The scenario tool reports each fix against the scenario's position, the engine
// clock against the sky's GPS time and the oscillator estimate; the daemon's NMEA goes to
// gpsd, which has to see a 3-D fix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "support/gpsd_feed.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr double kVirtualLimitS = 120.0;
constexpr double kWallLimitS = 600.0;
constexpr double kScenarioDriftPpm = 0.8;

struct FirstFix {
  bool found = false;
  double at = 0, horizontal = 0, vertical = 0, clock = 0, drift = 0;
};

// The first "fix" line of the scenario tool and whether the time sync ("TS") came before it.
FirstFix FindFirstFix(const std::vector<std::string>& lines, bool* timeSyncBefore) {
  FirstFix f;
  *timeSyncBefore = false;
  for (const std::string& l : lines) {
    double t = 0;
    char status[64] = {};
    // Status lines carry the text and its time stamp: "7.596 status TS,1007595".
    if (std::sscanf(l.c_str(), "%lf status %63[^,]", &t, status) == 2 && std::string(status) == "TS") {
      *timeSyncBefore = true;
    }
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf s drift %lf",
                    &f.at, &f.horizontal, &f.vertical, &f.clock, &f.drift) == 5) {
      f.found = true;
      return f;
    }
  }
  return f;
}

// GGA sentences whose quality field (the sixth after the name) is 1, a GPS fix.
int QualityOneGga(const std::vector<std::string>& lines) {
  int fixed = 0;
  for (const std::string& g : Gga(lines)) {
    std::vector<std::string> f;
    size_t from = 0;
    for (size_t c = g.find(','); c != std::string::npos; c = g.find(',', from)) {
      f.push_back(g.substr(from, c - from));
      from = c + 1;
    }
    if (f.size() > 6 && f[6] == "1") ++fixed;
  }
  return fixed;
}

TEST(UnaidedFirstFix, FromNoAidingWithTheClockAnHourOffWithinTheBounds) {
  TempFolder root;
  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, kScenario, "--root", root.Path(), "--clock-error", "3600",
         "--until", "fix", "--seconds", "120"},
        {}, root.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  EXPECT_EQ(tool.Wait(60), 0) << "the scenario tool did not reach a fix";
  bool synced = false;
  const FirstFix f = FindFirstFix(lines, &synced);
  ASSERT_TRUE(f.found) << "no fix; last line: " << (lines.empty() ? "" : lines.back());
  EXPECT_TRUE(synced) << "no time sync before the fix";
  EXPECT_LE(f.at, kVirtualLimitS);
  EXPECT_LE(f.horizontal, 30.0);
  EXPECT_LE(f.vertical, 50.0);
  EXPECT_LE(std::fabs(f.clock), 10e-6) << "engine GPS time against the sky's";
  EXPECT_NEAR(f.drift, kScenarioDriftPpm, 0.05);
}

// The daemon binary's NMEA, fed to gpsd: a GGA of quality 1 and a 3-D TPV.
TEST(UnaidedFirstFix, DaemonNmeaGivesGpsdAThreeDimensionalFix) {
  const std::string missing = GpsdFeed::Missing();
  if (!missing.empty()) GTEST_SKIP() << "gpsd check skipped: " << missing;
  GpsdFeed feed;
  std::string error;
  ASSERT_TRUE(feed.Start(2, &error)) << error;
  ASSERT_TRUE(feed.Watch(400, &error)) << error;
  TempFolder root;
  std::filesystem::create_directories(root.Path("system/etc"));
  std::filesystem::copy_file(SORVANE_SOURCE_DIR "/data/SorvaneEngine.xml",
                             root.Path("system/etc/SorvaneEngine.xml"));
  Child daemon;
  Start(&daemon, {SORVANE_DAEMON},
        {"SORVANE_ROOT=" + root.Path(), "SORVANE_CLOCK=virtual", "SORVANE_DRIVER=sim",
         std::string("SORVANE_SCENARIO=") + kScenario, "SORVANE_SIM_CLOCK_ERROR=3600"},
        root.Path("stderr.txt"));
  close(daemon.input);
  daemon.input = -1;
  const std::vector<std::string> lines =
      ReadLines(&daemon, kWallLimitS, [](const std::vector<std::string>& l) {
        // The first fix and a few seconds after it, so that gpsd sees whole cycles.
        const std::vector<std::string> gga = Gga(l);
        for (size_t i = 0; i < gga.size(); ++i) {
          if (QualityOneGga({gga[i]}) == 1) return gga.size() >= i + 5;
        }
        return false;
      });
  kill(daemon.pid, SIGTERM);
  daemon.Wait(60);
  EXPECT_GE(QualityOneGga(lines), 1) << "no GGA of quality 1 from the daemon";
  std::string nmea;
  for (const std::string& l : lines) {
    if (!l.empty() && l[0] == '$') nmea += l + "\r\n";
  }
  ASSERT_TRUE(feed.Write(nmea));
  const std::vector<std::string> reports = feed.Reports(20000, [](const auto& r) {
    for (const std::string& t : r) {
      if (GpsdText(t, "class") == "TPV" && GpsdNumber(t, "mode") == 3) return true;
    }
    return false;
  });
  bool threeD = false;
  for (const std::string& t : reports) {
    threeD = threeD || (GpsdText(t, "class") == "TPV" && GpsdNumber(t, "mode") == 3);
  }
  EXPECT_TRUE(threeD) << "gpsd reported no 3-D fix from " << Gga(lines).size() << " GGA";
}

// ---- after the first fix: tracking ----------------------------------------------------------

struct Fix {
  double at = 0, horizontal = 0, clock = 0;
};

struct ToolRun {
  std::vector<Fix> fixes;
  double trackingAt = -1;  // the first "TRK" status
  int exit = -1;
};

ToolRun ParseRun(const std::vector<std::string>& lines) {
  ToolRun r;
  for (const std::string& l : lines) {
    double t = 0, h = 0, v = 0, clock = 0;
    char status[64] = {};
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf", &t, &h, &v,
                    &clock) == 4) {
      r.fixes.push_back({t, h, clock});
    }
    if (std::sscanf(l.c_str(), "%lf status %63[^,]", &t, status) == 2 && r.trackingAt < 0 &&
        std::string(status) == "TRK") {
      r.trackingAt = t;
    }
  }
  return r;
}

// Fixes published in (from, from + span]: the output runs at 1 Hz, so a fix in nearly every
// second of the span means nearly span of them (their spacing wanders with the snaps).
int FixesIn(const ToolRun& r, double from, int span) {
  return static_cast<int>(std::count_if(r.fixes.begin(), r.fixes.end(), [&](const Fix& f) {
    return f.at > from && f.at <= from + span;
  }));
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The bundled scenario with another noise seed and start (s of its GPS week).
std::string ScenarioVariant(const TempFolder& root, int seed, int start) {
  const std::string text = ScenarioVariantText(seed, start);
  const std::string path = root.Path("scenario-" + std::to_string(seed) + "-" + std::to_string(start) + ".xml");
  std::ofstream(path) << text;
  return path;
}

// The scenario tool on each scenario side by side (each child runs its own virtual clock).
std::vector<ToolRun> RunTools(const TempFolder& root, const std::vector<std::string>& scenarios,
                          const std::vector<std::string>& options) {
  std::vector<ToolRun> runs;
  for (const ToolOutput& o : RunScenarioTools(scenarios, options, kWallLimitS, [&](size_t i) {
         return root.Path("stderr-" + std::to_string(i) + ".txt");
       })) {
    runs.push_back(ParseRun(o.lines));
    runs.back().exit = o.exit;
  }
  return runs;
}

constexpr int kTrackSpanS = 30;
constexpr int kTrackFixes = 29;  // 95 % of the span's seconds, rounded up
constexpr double kTrackedHorizontalM = 30.0;

struct Case {
  int seed, start;
};

// From nothing with the clock an hour off: once the first fix is out the engine hands over
// into tracking and publishes a fix nearly every second, each near the receiver, with the
// engine clock on the sky's GPS time (no whole millisecond or data bit off: the hand-over of a
// fix over a snap started early for the AGC settling once left it 20 ms off).
TEST(UnaidedFirstFix, TrackingGoesOnAfterTheFirstFix) {
  const Case cases[] = {{7, 520200}, {11, 520200}, {23, 520200}, {31, 520500}};
  TempFolder root;
  std::vector<std::string> scenarios;
  for (const Case& c : cases) scenarios.push_back(ScenarioVariant(root, c.seed, c.start));
  const std::vector<ToolRun> runs =
      RunTools(root, scenarios, {"--clock-error", "3600", "--seconds", "110"});
  std::vector<double> pooled, clocks;
  for (size_t i = 0; i < runs.size(); ++i) {
    const ToolRun& r = runs[i];
    SCOPED_TRACE(testing::Message() << "seed " << cases[i].seed << " start " << cases[i].start);
    EXPECT_EQ(r.exit, 0);
    ASSERT_FALSE(r.fixes.empty()) << "no first fix";
    const double first = r.fixes.front().at;
    EXPECT_GE(r.trackingAt, 0.0) << "tracking never entered";
    EXPECT_GE(FixesIn(r, first, kTrackSpanS), kTrackFixes)
        << "fixes over the " << kTrackSpanS << " s after the first fix at " << first;
    for (const Fix& f : r.fixes) {
      if (f.at <= first || f.at > first + kTrackSpanS) continue;
      EXPECT_LE(f.horizontal, kTrackedHorizontalM) << "fix at " << f.at;
      EXPECT_LT(std::fabs(f.clock), 0.5e-3) << "engine clock at the fix at " << f.at << ", s";
      pooled.push_back(f.horizontal);
      clocks.push_back(std::fabs(f.clock));
    }
    EXPECT_LT(std::fabs(r.fixes.front().clock), 0.5e-3) << "engine clock at the first fix, s";
  }
  EXPECT_LE(Percentile(pooled, 0.5), 10.0) << "pooled horizontal median, m";
  EXPECT_LE(Percentile(clocks, 0.5), 10e-6) << "pooled engine clock error's median, s";
}

// Seconds from a start at tow until subframes 1, 2 and 3 have each been broadcast whole once
// (IS-GPS-200 20.3.2: subframe k of every 30-s frame begins at 6 (k - 1) s).
double SubframesWholeAfter(double tow) {
  double last = 0;
  for (int k = 0; k < 3; ++k) {
    const double begin = 6.0 * k;
    last = std::max(last, 30.0 * std::ceil((tow - begin) / 30.0) + begin + 6.0);
  }
  return last - tow;
}

// Starts a few seconds after a subframe 1 begins: the search and the time of week take some
// 8 s, so the subframes the engine can first catch are that frame's 2 and 3 (the second among
// them cut from the time-of-week snap itself) and the next frame's 1. The first fix follows
// the last of them by a second or so, a subframe or a frame late only for a reason: each fault
// mended here cost one (a time-of-week strip whose blocks were overwritten by the shortened
// snap, a download snap that ran on after the first position, a good first position refused
// because the coarse point lay 200 km off; a satellite whose bit edge crossed the end of its
// bit between the time of week and a subframe snap counted that bit twice, 20 ms off, and the
// first position never converged: seed 8 at 563417 had no fix at all).
// A start on a subframe 1 (or a second before one) loses it to the search and the time of
// week: the next frame's subframe 1 ends 18 s after the limit, and the fix follows it as
// closely. A first position stored while the next subframe snap was being asked for once let
// that snap run on: a subframe (6 s) late.
TEST(UnaidedFirstFix, FirstFixSecondsAfterTheSubframesThatCompleteTheEphemeris) {
  struct LateCase {
    int seed, start;
    double lost;  // s the start's lost subframe 1 costs
  };
  const LateCase cases[] = {{1, 563417, 0}, {9, 563417, 0},  {3, 531007, 0},  {4, 545413, 0},
                            {6, 563417, 0}, {10, 531007, 0}, {8, 563417, 0},  {2, 520200, 18},
                            {5, 585029, 18}};
  TempFolder root;
  std::vector<std::string> scenarios;
  for (const LateCase& c : cases) scenarios.push_back(ScenarioVariant(root, c.seed, c.start));
  const std::vector<ToolRun> runs = RunTools(
      root, scenarios, {"--clock-error", "3600", "--until", "fix", "--seconds", "110"});
  std::vector<double> late;
  for (size_t i = 0; i < runs.size(); ++i) {
    const ToolRun& r = runs[i];
    SCOPED_TRACE(testing::Message() << "seed " << cases[i].seed << " start " << cases[i].start);
    EXPECT_EQ(r.exit, 0);
    ASSERT_FALSE(r.fixes.empty()) << "no first fix";
    const double limit = SubframesWholeAfter(cases[i].start) + cases[i].lost;
    EXPECT_LE(r.fixes.front().at, limit + 2.0) << "limit " << limit << " s";
    late.push_back(r.fixes.front().at - limit);
  }
  EXPECT_LE(NearestRank(late, 0.5), 1.5) << "median seconds after the subframes";
}

// A start whose time comes from the system clock only, with ephemeris, a reference 3 km off and
// a saved oscillator calibration, as a device without network time: no fix is published beyond
// 100 m, the engine reaches tracking and, settled, fixes every second, on GPS time. A first
// position handed over straight from the time-sync snap (whether a tracking snap comes first
// depends on which of the frame job and the flow manager runs first) once tied its clock term
// to a snap start left on the clock before the time sync: the engine clock stayed 4 ms off.
TEST(SystemClockStart, NoFixBeyondAHundredMetresAndTrackingIsReached) {
  const Case cases[] = {{7, 520200}, {11, 520200}};
  constexpr int kSeconds = 90;
  TempFolder root;
  std::vector<std::string> scenarios;
  for (const Case& c : cases) scenarios.push_back(ScenarioVariant(root, c.seed, c.start));
  const std::vector<ToolRun> runs =
      RunTools(root, scenarios, {"--aiding", "ephemeris,almanac,position:3000,drift", "--seconds",
                                 std::to_string(kSeconds)});
  for (size_t i = 0; i < runs.size(); ++i) {
    const ToolRun& r = runs[i];
    SCOPED_TRACE(testing::Message() << "seed " << cases[i].seed << " start " << cases[i].start);
    EXPECT_EQ(r.exit, 0);
    ASSERT_FALSE(r.fixes.empty()) << "no fix";
    for (const Fix& f : r.fixes) EXPECT_LE(f.horizontal, 100.0) << "fix at " << f.at;
    EXPECT_GE(r.trackingAt, 0.0) << "tracking never entered";
    const double from = kSeconds - kTrackSpanS - 1;
    EXPECT_GE(FixesIn(r, from, kTrackSpanS), kTrackFixes)
        << "fixes over the last " << kTrackSpanS << " s";
    // Tracking holds the engine clock on GPS time; a hand-over that took a time point off its
    // counter value by a settling lead leaves it a whole data bit (20 ms) off.
    std::vector<double> clock;
    for (const Fix& f : r.fixes) {
      if (f.at > from) clock.push_back(std::fabs(f.clock));
    }
    EXPECT_LE(Percentile(clock, 0.5), 10e-6) << "engine clock error's median, s";
  }
}

}  // namespace
