// Satellites that rise while the engine tracks, with their ephemeris left out of the aiding:
// the scenario tool runs the daemon on the virtual clock, and each rising satellite must be
// found, have its ephemeris read from its own signal and be used in the fixes (GSA) within
// 4 min of crossing the engine's 5-degree elevation limit, and so within 4 min of rising above
// 10 degrees. The crossing times come from the sky's truth; the runs cover a table of noise
// seeds and signal levels and starts of the bundled ephemeris day (each with a healthy
// satellite rising).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_process.h"
#include "sim/sky/nav_message.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "support/temp_root.h"

namespace {

constexpr double kLimitDeg = 5.0;  // the engine's elevation limit (data/SorvaneEngine.xml)
constexpr double kDegToRad = M_PI / 180.0;
constexpr double kMaxLagS = 240.0;

struct TRising {
  int start;  // s of GPS week 2190
  int prn;
};

// Starts at which a healthy satellite lies just below the limit and crosses it within about
// 3 min: data/scenarios/rising.xml itself (PRN 3) and four more over the day. (The sky also
// has PRN 28 at 522480 and PRN 11 at 538080 rising, but marked unhealthy: never used.)
constexpr TRising kRisings[] = {{521520, 3}, {524640, 17}, {527760, 4}, {531840, 9}, {541320, 26}};
// Each start is run with each of these noise seeds and signal levels (dB-Hz, every satellite).
struct TSignal {
  int seed;
  int cn0;
};
constexpr TSignal kSignals[] = {{3, 45}, {7, 38}};

// data/scenarios/rising.xml with the start, the noise seed, the signal level and the ephemeris
// path replaced.
std::string ScenarioText(int start, TSignal signal) {
  std::ifstream in(SORVANE_SOURCE_DIR "/data/scenarios/rising.xml");
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  text = std::regex_replace(text, std::regex("seconds=\"[0-9]+\""),
                            "seconds=\"" + std::to_string(start) + "\"");
  text = std::regex_replace(text, std::regex("seed=\"[0-9]+\""),
                            "seed=\"" + std::to_string(signal.seed) + "\"");
  text = std::regex_replace(text, std::regex("cn0=\"[0-9.]+\""),
                            "cn0=\"" + std::to_string(signal.cn0) + "\"");
  return std::regex_replace(text, std::regex("file=\"[^\"]*\""),
                            "file=\"" SORVANE_SOURCE_DIR "/data/brdc0010.22n\"");
}

struct SkyDeleter {
  void operator()(TSky* s) const { SkyDestroy(&s); }
};

// The receiver second at which the satellite's true elevation crosses limitDeg upwards in
// (from, to], by bisection to 0.1 s; -1 when it does not. *healthy: its almanac health is 0.
double Crossing(const std::string& path, int prn, double limitDeg, double from, double to,
                bool* healthy) {
  auto scenario = std::make_unique<TSkyScenario>();
  TSkyError error{};
  TSky* raw = nullptr;
  if (SkyScenarioRead(path.c_str(), scenario.get(), &error) < 0 ||
      SkyCreate(scenario.get(), &raw, &error) < 0) {
    ADD_FAILURE() << error.text;
    return -1;
  }
  std::unique_ptr<TSky, SkyDeleter> sky(raw);
  const TSkyNavData* nav = SkyNavDataOf(sky.get());
  *healthy = nav->alm[prn].present && nav->alm[prn].health == 0;
  const auto elevation = [&](double t) {
    TSkyTruth truth{};
    SkyTruthAt(sky.get(), t, &truth);
    for (int i = 0; i < truth.count; ++i) {
      if (truth.sat[i].prn == prn) return truth.sat[i].elevation / kDegToRad;
    }
    return -90.0;
  };
  if (elevation(from) >= limitDeg || elevation(to) < limitDeg) return -1;
  double lo = from, hi = to;
  while (hi - lo > 0.1) {
    const double mid = 0.5 * (lo + hi);
    (elevation(mid) < limitDeg ? lo : hi) = mid;
  }
  return hi;
}

// The tool's first "used" line (a change of the GSA set) that names prn: its second; -1 none.
double FirstUsed(const std::string& outputPath, int prn) {
  std::ifstream in(outputPath);
  std::string line;
  const std::string want = " " + std::to_string(prn);
  while (std::getline(in, line)) {
    const size_t at = line.find(" used ");
    const size_t colon = line.find(':', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || colon == std::string::npos) continue;
    const std::string prns = line.substr(colon + 1) + " ";
    if (prns.find(want + " ") != std::string::npos) return std::stod(line.substr(0, at));
  }
  return -1;
}

struct TRun {
  TRising rising;
  TSignal signal;
  std::string scenario, output;
  double cross5 = -1, cross10 = -1, used = -1;
  bool healthy = false;
  pid_t pid = -1;
};

// The scenario tool with its output into a file.
pid_t StartTool(const TRun& r, double seconds) {
  const std::vector<std::string> argv = {SORVANE_SCENARIO_TOOL,
                                         r.scenario,
                                         "--aiding",
                                         "ephemeris,almanac,position,time",
                                         "--withhold-ephemeris",
                                         std::to_string(r.rising.prn),
                                         "--seconds",
                                         std::to_string(static_cast<int>(seconds))};
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int out = open(r.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int null = open("/dev/null", O_WRONLY);
  if (out < 0 || null < 0) _exit(126);
  dup2(out, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

TEST(RisingSatellites, EachIsUsedWithinFourMinutesOfCrossingTheElevationLimit) {
  TempFolder scratch;
  std::vector<TRun> runs;
  for (const TRising& rising : kRisings) {
    for (const TSignal& signal : kSignals) {
      TRun r;
      r.rising = rising;
      r.signal = signal;
      const std::string name = std::to_string(rising.start) + "-" + std::to_string(signal.seed);
      r.scenario = scratch.Path(name + ".xml");
      r.output = scratch.Path(name + ".txt");
      std::ofstream(r.scenario) << ScenarioText(rising.start, signal);
      r.cross5 = Crossing(r.scenario, rising.prn, kLimitDeg, 30.0, 240.0, &r.healthy);
      r.cross10 = Crossing(r.scenario, rising.prn, 10.0, 30.0, 3600.0, &r.healthy);
      ASSERT_TRUE(r.healthy) << name << ": PRN " << rising.prn << " is not healthy";
      ASSERT_GT(r.cross5, 0.0) << name << ": PRN " << rising.prn << " does not cross the limit";
      // (PRN 26 of the last start peaks at 6.6 degrees: only the limit applies to it.)
      if (r.cross10 >= 0) {
        ASSERT_GT(r.cross10, r.cross5) << name;
      }
      runs.push_back(r);
    }
  }
  // A few runs at a time: each is a daemon with its own threads.
  const size_t parallel = 4;
  for (size_t first = 0; first < runs.size(); first += parallel) {
    const size_t last = std::min(runs.size(), first + parallel);
    for (size_t i = first; i < last; ++i) {
      runs[i].pid = StartTool(runs[i], runs[i].cross5 + kMaxLagS + 30.0);
      ASSERT_GT(runs[i].pid, 0);
    }
    for (size_t i = first; i < last; ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(runs[i].pid, &status, 0), runs[i].pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << runs[i].output;
    }
  }
  std::vector<double> lags;
  for (TRun& r : runs) {
    r.used = FirstUsed(r.output, r.rising.prn);
    std::printf(
        "start %d seed %d %d dB-Hz: PRN %d crosses 5 deg at %.0f s, 10 deg at %.0f s, used from "
        "%.0f s\n",
        r.rising.start, r.signal.seed, r.signal.cn0, r.rising.prn, r.cross5, r.cross10, r.used);
    EXPECT_GT(r.used, r.cross5 - 30.0) << r.rising.start << ": used before it rose?";
    if (r.used < 0) {
      ADD_FAILURE() << "start " << r.rising.start << " seed " << r.signal.seed << ": PRN "
                    << r.rising.prn << " never used";
      lags.push_back(1e9);
      continue;
    }
    lags.push_back(r.used - r.cross5);
    if (r.cross10 >= 0) {
      EXPECT_LE(r.used - r.cross10, kMaxLagS);
    }
  }
  std::printf("lag after crossing the limit: median %.0f s, worst %.0f s\n", e2e::NearestRank(lags, 0.5),
              e2e::NearestRank(lags, 1.0));
  EXPECT_LE(e2e::NearestRank(lags, 0.5), 120.0);
  EXPECT_LE(e2e::NearestRank(lags, 1.0), kMaxLagS);
}

}  // namespace
