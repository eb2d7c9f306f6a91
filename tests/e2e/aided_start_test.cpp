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

// open-sky.xml with its ephemeris path made absolute, its noise seed, its start and (when
// given) its C/N0 replaced.
std::string ScenarioCopy(const TempFolder& root, const TCase& c, int cn0 = 0) {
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
  if (cn0 != 0) {
    EXPECT_TRUE(replace("cn0=\"45\"", "cn0=\"" + std::to_string(cn0) + "\""));
  }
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

// An accurate reference and a time off by tens of ms or 1.5 s: the coarse-time fix gives the
// first fix within seconds, its time is right but for whole milliseconds, and the engine
// tracks with a fix for every second while the tracking settles those milliseconds by the HOW
// words; from then on the engine clock is as good as the fine start's.
struct TAccurateCase {
  int seed;
  long startSeconds;
  int referenceErrorM;
  double timeErrorS;
};

struct TFixLine {
  double at, horizontal, clock;
};

struct TAccurateRun {
  int exitCode = -1;
  bool coarsePath = false;
  std::vector<TFixLine> fixes;
  std::vector<double> fixSeconds;  // UTC second of day of each GGA with a position
};

constexpr double kCoarseFirstFixS = 5.0;
constexpr double kCoarseWindowS = 30.0;
constexpr double kCoarseRunS = 45.0;
// The whole milliseconds are settled by the verification of the HOW words in the first HOW
// slot after the first fix: the next subframe start, its 3.84-s snap and the correlation jobs.
// These starts lie on a subframe start, so that slot opens some 3 s after the first fix and the
// clock is right about 9 s after it (for any start: at most some 14 s). Waiting for four
// tracking snaps first, the verification missed that slot and the fixes kept the whole
// milliseconds for 15-17 s.
constexpr double kClockSettledS = 13.0;
// The engine clock is set at tracking fixes and runs on the host clock between them: a few
// microseconds of the oscillator's drift come on top of the fix's microsecond.
constexpr double kFineClockP95S = 10e-6;
constexpr double kFineClockMaxS = 20e-6;

TAccurateRun RunAccurate(const TAccurateCase& c, int cn0 = 0) {
  TempFolder root;
  const std::string scenario = ScenarioCopy(root, {c.seed, c.startSeconds}, cn0);
  char aiding[96];
  std::snprintf(aiding, sizeof aiding, "ephemeris,almanac,position:%d,time:%g", c.referenceErrorM,
                c.timeErrorS);
  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, scenario, "--root", root.Path(), "--aiding", aiding, "--nmea",
         "--seconds", std::to_string(static_cast<int>(kCoarseRunS))},
        {}, root.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  TAccurateRun r;
  r.exitCode = tool.Wait(60);
  for (const std::string& l : lines) {
    double t = 0, v = 0;
    TFixLine f{};
    char status[64] = {};
    if (std::sscanf(l.c_str(), "%lf status %63[^,]", &t, status) == 2 &&
        std::string(status) == "COARSE-TS") {
      r.coarsePath = true;
    }
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf s", &f.at,
                    &f.horizontal, &v, &f.clock) == 4) {
      r.fixes.push_back(f);
    }
  }
  for (const std::string& g : Gga(lines)) {
    // Field 6 is the fix quality: 0 is no position.
    size_t at = 0;
    for (int k = 0; k < 6 && at != std::string::npos; ++k) at = g.find(',', at + 1);
    if (at != std::string::npos && g.compare(at + 1, 2, "0,") != 0) r.fixSeconds.push_back(GgaSeconds(g));
  }
  return r;
}

TEST(AidedStart, AccurateReferenceFixesEverySecondAndSettlesTheClock) {
  const std::vector<std::pair<int, long>> skies = {{7, 520200}, {11, 521400}, {23, 523800}};
  const std::vector<std::pair<int, double>> aidings = {{30, 0.05}, {30, 1.5}, {300, 0.05}, {300, 1.5}};
  std::vector<double> horizontal, settledClock;
  long fewestSeconds = static_cast<long>(kCoarseWindowS);
  for (const auto& sky : skies) {
    for (const auto& aiding : aidings) {
      const TAccurateCase c{sky.first, sky.second, aiding.first, aiding.second};
      SCOPED_TRACE("seed " + std::to_string(c.seed) + " start " + std::to_string(c.startSeconds) +
                   " reference " + std::to_string(c.referenceErrorM) + " m time " +
                   std::to_string(c.timeErrorS) + " s");
      const TAccurateRun r = RunAccurate(c);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_TRUE(r.coarsePath) << "the coarse-time path was not taken";
      ASSERT_FALSE(r.fixes.empty()) << "no fix";
      ASSERT_FALSE(r.fixSeconds.empty());
      const double first = r.fixes.front().at;
      EXPECT_LE(first, kCoarseFirstFixS) << "time to first fix";
      for (const TFixLine& f : r.fixes) {
        horizontal.push_back(f.horizontal);
        // The coarse fix's time is right to microseconds but for whole milliseconds.
        const double ms = f.clock * 1000.0;
        EXPECT_LE(std::fabs(ms - std::round(ms)) * 1e-3, kFineClockMaxS) << "at " << f.at;
        if (f.at - first >= kClockSettledS) settledClock.push_back(std::fabs(f.clock));
      }
      // Each second of the window after the first fix has its own position sentence.
      const double from = r.fixSeconds.front();
      std::vector<bool> covered(static_cast<size_t>(kCoarseWindowS), false);
      for (double s : r.fixSeconds) {
        const double k = std::floor(s - from);
        if (k >= 0 && k < kCoarseWindowS) covered[static_cast<size_t>(k)] = true;
      }
      const long seconds = std::count(covered.begin(), covered.end(), true);
      fewestSeconds = std::min(fewestSeconds, seconds);
      EXPECT_GE(seconds, std::ceil(0.95 * kCoarseWindowS)) << "seconds with a fix";
      EXPECT_GT(r.fixes.back().at - first, kClockSettledS) << "the fixes stopped";
    }
  }
  // The verification snap falls into the tracking's first seconds, while its filter is young:
  // its blocks' measurements have to be right there (blocks ranged off by the range rate times
  // their offset pulled the fixes to 22 m).
  std::sort(horizontal.begin(), horizontal.end());
  ASSERT_FALSE(horizontal.empty());
  EXPECT_LE(horizontal.back(), 15.0) << "a published fix beyond 15 m";
  EXPECT_LE(horizontal[horizontal.size() / 2], 5.0);
  EXPECT_LE(horizontal[horizontal.size() * 95 / 100], 10.0);
  // Against the sky's GPS time once the milliseconds are settled.
  std::sort(settledClock.begin(), settledClock.end());
  ASSERT_FALSE(settledClock.empty());
  EXPECT_LE(settledClock[settledClock.size() * 95 / 100], kFineClockP95S);
  EXPECT_LE(settledClock.back(), kFineClockMaxS);
  std::printf("coarse-time starts: fewest seconds with a fix %ld of %.0f, horizontal p50 %.1f "
              "p95 %.1f max %.1f m, settled clock p95 %.1f max %.1f us\n",
              fewestSeconds, kCoarseWindowS, horizontal[horizontal.size() / 2],
              horizontal[horizontal.size() * 95 / 100], horizontal.back(),
              settledClock[settledClock.size() * 95 / 100] * 1e6, settledClock.back() * 1e6);
}

// At 35 dB-Hz the tracking snap (1,024 ms) outlasts the 1-s grid: the passes come every other
// second and see the HOW slot either 1 s or 3 s and 5 s ahead. A window for that slot shorter
// than the pass's own snap missed it on every pass of a loop whose phase fell in the gap, and
// the coarse time stayed whole milliseconds off for as long as the engine tracked (seed 3,
// start 563357: 28 ms for good). Taken then, the verification's measurements were navigated by
// the next pass against the previous tracking snap's counter value, seconds older than their
// time, and the engine clock jumped by those seconds until the next fix set it again.
TEST(AidedStart, WeakerSkySettlesTheClockInTheFirstHowSlots) {
  const std::vector<std::pair<int, long>> skies = {
      {3, 563357}, {1, 520200}, {5, 545413}, {7, 531007}, {9, 585029}, {2, 563357}};
  std::vector<double> settledClock;
  for (const auto& sky : skies) {
    const TAccurateCase c{sky.first, sky.second, 3000, 1.5};
    SCOPED_TRACE("seed " + std::to_string(c.seed) + " start " + std::to_string(c.startSeconds));
    const TAccurateRun r = RunAccurate(c, 35);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_FALSE(r.fixes.empty()) << "no fix";
    const double first = r.fixes.front().at;
    EXPECT_LE(first, kCoarseFirstFixS) << "time to first fix";
    for (const TFixLine& f : r.fixes) {
      // Whole milliseconds within the coarse fix's claim until they are settled; never seconds.
      EXPECT_LE(std::fabs(f.clock), 0.050) << "at " << f.at;
      if (f.at - first >= kClockSettledS) settledClock.push_back(std::fabs(f.clock));
    }
    EXPECT_GT(r.fixes.back().at - first, kClockSettledS) << "the fixes stopped";
  }
  std::sort(settledClock.begin(), settledClock.end());
  ASSERT_FALSE(settledClock.empty());
  EXPECT_LE(settledClock[settledClock.size() * 95 / 100], kFineClockP95S);
  EXPECT_LE(settledClock.back(), kFineClockMaxS);
}

// A first fix from coarse aiding, as the time-to-first-fix table runs it: ephemeris, a
// reference 3 km off in a position message (which states no accuracy) and a time 1.5 s off
// (or a time message a millisecond off), up to the first fix.
struct TFirstFix {
  bool fixed = false;
  bool finePath = false;  // "Fine-TS" reported: the coarse-time fix was not taken
  int aidedStarts = 0;    // "Unifie-HS" reported
  int unaidedStarts = 0;  // "CS-Unified" reported: the start was chosen without the time
  double at = 0, horizontal = 0, clock = 0;
};

TFirstFix RunToFirstFix(const TCase& c, int cn0, const std::string& aiding, int seconds,
                        const std::string& withheld = "") {
  TempFolder root;
  const std::string scenario = ScenarioCopy(root, c, cn0);
  Child tool;
  std::vector<std::string> args = {SORVANE_SCENARIO_TOOL, scenario, "--root", root.Path(), "--aiding", aiding,
                                   "--until", "fix", "--seconds", std::to_string(seconds)};
  if (!withheld.empty()) {
    args.push_back("--withhold-ephemeris");
    args.push_back(withheld);
  }
  Start(&tool, args, {}, root.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  tool.Wait(60);
  TFirstFix r;
  for (const std::string& l : lines) {
    double t = 0, v = 0;
    char status[64] = {};
    if (std::sscanf(l.c_str(), "%lf status %63[^,]", &t, status) == 2) {
      if (std::string(status) == "Fine-TS") r.finePath = true;
      if (std::string(status) == "Unifie-HS") ++r.aidedStarts;
      if (std::string(status) == "CS-Unified") ++r.unaidedStarts;
    }
    if (!r.fixed && std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf s", &r.at,
                                &r.horizontal, &v, &r.clock) == 4) {
      r.fixed = true;
    }
  }
  return r;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

// Over start times spread across the ephemeris day and noise seeds: the coarse-time fix gives
// the first fix in about a second (the target is 3 s at 45 dB-Hz), in about two at 35 dB-Hz,
// with the engine clock right to microseconds within the millisecond and its whole
// milliseconds within the 50 ms the coarse fix claims. The time the network hands over with
// the ephemeris is taken before the start is chosen: no unaided start first (left only after
// its first snap, it cost 1.6 s, and the start chosen again then fixed 227 m and 193 ms off).
// Measured: 45 dB-Hz median 0.93 s, 90th percentile 1.17 s; 35 dB-Hz 1.73 s, 2.23 s (the first
// pass used to wait 2 s for stored files the file source never answered).
TEST(AidedStart, CoarseAidingFirstFixWithinSecondsOverTheDay) {
  const long starts[] = {520200, 531007, 545413, 563417, 585029};
  const struct {
    int cn0;
    double medianS, p90S, horizontalM;
  } levels[] = {{45, 1.5, 2.0, 15.0}, {35, 2.5, 3.5, 60.0}};
  for (const auto& level : levels) {
    std::vector<double> ttff;
    int coarse = 0;
    for (long start : starts) {
      for (int seed : {1, 2}) {
        SCOPED_TRACE("C/N0 " + std::to_string(level.cn0) + " seed " + std::to_string(seed) + " start " +
                     std::to_string(start));
        const TFirstFix r = RunToFirstFix({seed, start}, level.cn0, "ephemeris,almanac,position:3000,time:1.5", 30);
        ASSERT_TRUE(r.fixed) << "no first fix in 30 s";
        ttff.push_back(r.at);
        EXPECT_LE(r.horizontal, level.horizontalM);
        const double ms = r.clock * 1e3;
        EXPECT_LE(std::fabs(ms - std::round(ms)) * 1e-3, 20e-6) << "clock " << r.clock;
        EXPECT_LE(std::fabs(r.clock), 0.050) << "whole milliseconds beyond the claim";
        EXPECT_EQ(r.unaidedStarts, 0) << "the start was chosen before the handed-over time";
        EXPECT_EQ(r.aidedStarts, 1);
        if (!r.finePath) ++coarse;
      }
    }
    const double median = Percentile(ttff, 0.5), p90 = Percentile(ttff, 0.9);
    std::printf("coarse aiding at %d dB-Hz: first fix median %.2f s, 90th percentile %.2f s, worst %.2f s, "
                "coarse-time fix in %d of %zu\n",
                level.cn0, median, p90, Percentile(ttff, 1.0), coarse, ttff.size());
    EXPECT_LE(median, level.medianS);
    EXPECT_LE(p90, level.p90S);
  }
}

// A time message some tenths of a millisecond off, claiming about a millisecond: the coarse-time
// fix is taken once and the engine goes on to tracking (it used to fall to the fine time every
// 6 s, its fixes published with the message's error), and the fix's whole milliseconds stay
// within the message's claim instead of the coarse fix's tens of milliseconds.
//
// Seeds 2, 3 and 4 at 520200: the first correlation solve fails on every satellite (its Doppler
// solve does not converge on that snap's noise); that no longer ends the coarse-time attempts,
// which went to the fine time and a first fix at 9 s: the next snap fixes.
TEST(AidedStart, TimeMessageAMillisecondOffTakesTheCoarseFixOnce) {
  const struct {
    int seed;
    long start;
    double error;
  } rows[] = {
      {7, 520200, 0.0006}, {7, 545413, 0.0006}, {7, 520200, 0.0009},  {7, 545413, 0.0009},
      {7, 520200, -0.0007}, {7, 545413, -0.0007}, {2, 520200, 0.0006}, {3, 520200, 0.0006},
      {4, 520200, 0.0009},
  };
  for (const auto& row : rows) {
    const double error = row.error;
    SCOPED_TRACE("time " + std::to_string(error) + " s seed " + std::to_string(row.seed) + " start " +
                 std::to_string(row.start));
    // The message claims the error and half a millisecond.
    char aiding[96];
    std::snprintf(aiding, sizeof aiding, "ephemeris,almanac,position,time:%g:%g", error, std::fabs(error) + 0.0005);
    const TFirstFix r = RunToFirstFix({row.seed, row.start}, 0, aiding, 20);
    ASSERT_TRUE(r.fixed);
    EXPECT_FALSE(r.finePath) << "the coarse-time fix was not taken";
    EXPECT_EQ(r.aidedStarts, 1);
    // About 2 s; under a loaded machine a run now and then takes 4-5 s (the detection job's
    // pace against the snap blocks), still without the fine time.
    EXPECT_LE(r.at, 6.0);
    const double ms = r.clock * 1e3;
    EXPECT_LE(std::fabs(ms - std::round(ms)) * 1e-3, 20e-6) << "clock " << r.clock;
    // The claim: the error and half a millisecond, in whole milliseconds.
    EXPECT_LE(std::fabs(r.clock), std::ceil((std::fabs(error) + 0.0005) * 1e3) * 1e-3 + 0.5e-3);
  }
}

// A time 2 s off that says so ("within 2 s") is still a coarse time: the coarse-time fix, not
// the unaided start (stated with half a millisecond on top, such a time was taken for one
// worse than 2 s: first fix at 14-19 s instead of about 1 s).
TEST(AidedStart, TimeTwoSecondsOffTakesTheCoarseFix) {
  const struct {
    int seed;
    long start;
    double error;
  } rows[] = {{1, 520200, 2.0}, {2, 545413, 2.0}, {1, 545413, -2.0}, {3, 520200, -2.0}};
  for (const auto& row : rows) {
    SCOPED_TRACE("time " + std::to_string(row.error) + " s seed " + std::to_string(row.seed) + " start " +
                 std::to_string(row.start));
    char aiding[96];
    std::snprintf(aiding, sizeof aiding, "ephemeris,almanac,position:3000,time:%g", row.error);
    const TFirstFix r = RunToFirstFix({row.seed, row.start}, 0, aiding, 30);
    ASSERT_TRUE(r.fixed);
    EXPECT_EQ(r.unaidedStarts, 0) << "the time was taken for one worse than 2 s";
    EXPECT_EQ(r.aidedStarts, 1);
    EXPECT_FALSE(r.finePath) << "the coarse-time fix was not taken";
    EXPECT_LE(r.at, 6.0);  // about 1 s, as at 1.5 s off; see the millisecond-off starts above
    EXPECT_LE(std::fabs(r.clock), 0.050) << "the coarse fix's time";
  }
}

// Ephemeris for only five of the nine satellites in view: the coarse-time fix holds the
// reference's height as a sixth row and gives the first fix in about two seconds (it used to
// need six and went on to the fine time, first fix at some 9 s), its position against the
// sky's and its clock right but for whole milliseconds.
TEST(AidedStart, FiveSatellitesWithEphemerisTakeTheCoarseFixOnTheHeldHeight) {
  const char* const withheld[] = {"1,8,10,14", "16,21,23,27", "1,10,21,32"};
  std::vector<double> ttff;
  for (const char* prns : withheld) {
    for (int seed : {1, 2}) {
      SCOPED_TRACE(std::string("withheld ") + prns + " seed " + std::to_string(seed));
      const TFirstFix r = RunToFirstFix({seed, 520200}, 0, "ephemeris,almanac,position:3000,time:1.5", 30, prns);
      ASSERT_TRUE(r.fixed) << "no first fix in 30 s";
      EXPECT_FALSE(r.finePath) << "the coarse-time fix was not taken";
      EXPECT_LE(r.horizontal, 30.0);
      const double ms = r.clock * 1e3;
      EXPECT_LE(std::fabs(ms - std::round(ms)) * 1e-3, 20e-6) << "clock " << r.clock;
      EXPECT_LE(std::fabs(r.clock), 0.050) << "whole milliseconds beyond the claim";
      ttff.push_back(r.at);
    }
  }
  EXPECT_LE(Percentile(ttff, 0.5), 3.0);
  EXPECT_LE(Percentile(ttff, 1.0), 6.0);
}

// A weak sky (28 dB-Hz, seed 3, start 520200): the detection fix is 167 ms off and the three
// correlation fixes come out 25, 58 and 30 ms off. Each was compared with the last refused one
// only, so the first and the third, which agree, were never paired and the start went to the
// fine time (first fix at 26 s). Measured now: 3.8 s, 42 m, clock 30 ms.
TEST(AidedStart, WeakSkyPairsAnyTwoAgreeingCorrelationFixes) {
  const TFirstFix r = RunToFirstFix({3, 520200}, 28, "ephemeris,almanac,position:3000,time:1.5", 30);
  ASSERT_TRUE(r.fixed) << "no first fix in 30 s";
  EXPECT_FALSE(r.finePath) << "the coarse-time fix was not taken";
  EXPECT_LE(r.at, 5.0);
  EXPECT_LE(r.horizontal, 75.0);
  EXPECT_LE(std::fabs(r.clock), 0.050) << "whole milliseconds beyond the claim";
}

}  // namespace
