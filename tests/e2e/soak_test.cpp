// End to end: long tracking on a car that drives a 10-km loop at 50 km/h again and again while
// the satellites rise and set (the bundled ephemeris day). The scenario tool runs the engine
// from an aided start on the virtual clock and prints every fix against the scenario's
// position at the fix's time, the NMEA it gets (GSA: the satellites used) and, every few
// minutes, its resident memory, descriptors, threads and the bytes of its root and log folder.
// The satellites in view and the rising ones come from the simulated sky itself. A position
// the engine only predicted (GGA quality 6, no satellite measured) counts in the accuracy but
// is no fix: a long prediction stretch shows in the fix share.
//
// One virtual hour by default; SORVANE_SOAK_HOURS=24 (make soak) runs the day, with the
// resource baseline after the first hour instead of the first ten minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_sinks.h"
#include "e2e_process.h"
#include "sim/sky/sky.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr const char* kLoop = SORVANE_SOURCE_DIR "/data/scenarios/loop.xml";
constexpr double kDegree = 3.14159265358979323846 / 180.0;
// The engine's elevation limit in the bundled configuration; "rising" means above 10 degrees.
constexpr double kInViewElevation = 5.0 * kDegree;
constexpr double kRisingElevation = 10.0 * kDegree;
constexpr double kRisingUsedWithinS = 240.0;
constexpr double kFixShare = 0.99;
constexpr double kMedianLimitM = 10.0;
constexpr double kP95LimitM = 25.0;
constexpr long kRssGrowthKiB = 1024;
constexpr int kGgaEstimated = 6;  // GGA quality of a position the engine predicted

struct TResources {
  double at = -1;
  long rssKiB = 0;
  int descriptors = 0, threads = 0;
  long long rootBytes = 0, logBytes = 0, logLargest = 0;
  long heapKiB = -1;  // what the allocator has handed out: a growing heap is a kept allocation
};

struct TSoak {
  double seconds = 0;
  std::vector<double> fixAt, horizontal;  // arrival (s from the start) and error of each position
  std::set<int> fixSeconds;                // whole seconds of the satellite fixes (their GGA time)
  // Whole seconds the engine only predicted (GGA quality 6, no satellite measured): a position
  // is output, but it is not a fix.
  std::set<int> predictedSeconds;
  std::map<int, double> firstUsed;            // PRN -> first fix time it was used at
  std::vector<std::pair<double, int>> used;   // (fix time, PRN) of every GSA
  std::vector<TResources> resources;
  int exitCode = -1;
};

double HoursFromEnvironment() {
  const char* text = std::getenv("SORVANE_SOAK_HOURS");
  const double h = text != nullptr ? std::atof(text) : 1.0;
  return h > 0 ? h : 1.0;
}

// The PRNs of a GSA sentence (fields 3 to 14).
std::vector<int> GsaPrns(const std::string& line) {
  std::vector<int> out;
  std::stringstream in(line.substr(0, line.find('*')));
  std::string field;
  for (int i = 0; std::getline(in, field, ','); ++i) {
    if (i >= 3 && i <= 14 && !field.empty()) out.push_back(std::atoi(field.c_str()));
  }
  return out;
}

// The fix quality of a GGA sentence (field 6), -1 when absent.
int GgaQuality(const std::string& line) {
  std::stringstream in(line);
  std::string field;
  for (int i = 0; std::getline(in, field, ','); ++i) {
    if (i == 6) return field.empty() ? -1 : std::atoi(field.c_str());
  }
  return -1;
}

TSoak Parse(const std::vector<std::string>& lines) {
  TSoak s;
  double lastFix = -1;
  int quality = -1;  // of the GGA the tool's next fix line judges
  for (const std::string& l : lines) {
    double t = 0, h = 0, at = 0;
    TResources r;
    if (l.rfind("$GPGGA,", 0) == 0) {
      quality = GgaQuality(l);
    } else if (std::sscanf(l.c_str(), "%lf fix horizontal %lf", &t, &h) == 2) {
      s.fixAt.push_back(t);
      s.horizontal.push_back(h);
      const size_t a = l.rfind(" at ");
      if (a != std::string::npos && std::sscanf(l.c_str() + a, " at %lf", &at) == 1) {
        const int second = static_cast<int>(std::lround(at));
        (quality == kGgaEstimated ? s.predictedSeconds : s.fixSeconds).insert(second);
      }
      lastFix = t;
    } else if (l.rfind("$GPGSA,", 0) == 0 && lastFix >= 0) {
      for (int prn : GsaPrns(l)) {
        s.used.emplace_back(lastFix, prn);
        if (s.firstUsed.count(prn) == 0) s.firstUsed[prn] = lastFix;
      }
    } else if (std::sscanf(l.c_str(), "%lf resources rss %ld KiB descriptors %d threads %d root %lld bytes log %lld bytes largest %lld heap %ld",
                           &r.at, &r.rssKiB, &r.descriptors, &r.threads, &r.rootBytes, &r.logBytes,
                           &r.logLargest, &r.heapKiB) >= 7) {
      s.resources.push_back(r);
    } else if (std::sscanf(l.c_str(), "summary: %lf s", &t) == 1) {
      s.seconds = t;
    }
  }
  return s;
}

// Elevations of every healthy satellite of the sky, one row per second of the run.
struct TSkyView {
  std::vector<std::vector<double>> elevation;  // [second][prn]
};

TSkyView ViewOf(const char* scenario, int seconds) {
  TSkyView v;
  TSky* sky = nullptr;
  TSkyError error{};
  EXPECT_EQ(SkyOpen(scenario, &sky, &error), 0) << error.text;
  if (sky == nullptr) return v;
  TSkyTruth truth{};
  for (int t = 0; t <= seconds; ++t) {
    std::vector<double> row(33, -kDegree * 90);
    if (SkyTruthAt(sky, t, &truth) == 0) {
      // A satellite that broadcasts itself unhealthy is rightly left out of the fixes.
      for (int i = 0; i < truth.count; ++i) {
        if (truth.sat[i].health == 0) row[truth.sat[i].prn] = truth.sat[i].elevation;
      }
    }
    v.elevation.push_back(row);
  }
  SkyDestroy(&sky);
  return v;
}

TEST(Soak, TracksTheLoopWithFlatResources) {
  const double hours = HoursFromEnvironment();
  const char* chosen = std::getenv("SORVANE_SOAK_SCENARIO");  // make soak: the day scenario
  const std::string scenario = chosen != nullptr && chosen[0] != '\0' ? chosen : kLoop;
  const int seconds = static_cast<int>(hours * 3600.0);
  const double baselineAt = hours >= 24.0 ? 3600.0 : 600.0;
  TempFolder root;
  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, scenario, "--root", root.Path("engine"), "--aiding",
         "ephemeris,almanac,position:3000,time:1.5", "--seconds", std::to_string(seconds), "--nmea",
         "--resources", std::to_string(static_cast<int>(baselineAt))},
        {}, root.Path("stderr.txt"));
  // Wall-time guard only: the run itself is on the virtual clock.
  const double wallLimit = 900.0 * hours * (kSanitized ? 4.0 : 1.0);
  const std::vector<std::string> lines =
      ReadLines(&tool, wallLimit, [](const std::vector<std::string>& l) {
        return !l.empty() && l.back().rfind("tracking:", 0) == 0;
      });
  TSoak s = Parse(lines);
  s.exitCode = tool.Wait(60);
  ASSERT_EQ(s.exitCode, 0);
  ASSERT_GE(s.seconds, seconds - 1.0) << "the run ended early";
  ASSERT_FALSE(s.fixAt.empty()) << "no fix";

  // Fixes on the seconds with four or more satellites in view, from the first fix on.
  const TSkyView view = ViewOf(scenario.c_str(), seconds);
  ASSERT_EQ(view.elevation.size(), static_cast<size_t>(seconds) + 1);
  int covered = 0, withFix = 0;
  for (int t = static_cast<int>(std::ceil(s.fixAt.front())); t < seconds; ++t) {
    int inView = 0;
    for (int prn = 1; prn <= 32; ++prn) inView += view.elevation[t][prn] >= kInViewElevation ? 1 : 0;
    if (inView < 4) continue;
    ++covered;
    withFix += s.fixSeconds.count(t) != 0 ? 1 : 0;
  }
  ASSERT_GT(covered, 0);
  // The longest run of predicted seconds: the engine measured no satellite for that long.
  int longest = 0, longestFrom = -1, run = 0, previous = -2;
  for (int t : s.predictedSeconds) {
    run = t == previous + 1 ? run + 1 : 1;
    if (run > longest) {
      longest = run;
      longestFrom = t - run + 1;
    }
    previous = t;
  }
  std::printf("soak: %zu seconds predicted without satellites, the longest stretch %d s from %d s\n",
              s.predictedSeconds.size(), longest, longestFrom);
  EXPECT_GE(withFix, kFixShare * covered)
      << withFix << " of " << covered << " seconds with a fix; " << s.predictedSeconds.size()
      << " seconds predicted, the longest stretch " << longest << " s from " << longestFrom << " s";

  const double median = NearestRank(s.horizontal, 0.5), p95 = NearestRank(s.horizontal, 0.95);
  EXPECT_LE(median, kMedianLimitM);
  EXPECT_LE(p95, kP95LimitM);
  std::printf("soak: %zu fixes over %d s (%d of %d seconds in view with a fix), horizontal median "
              "%.1f m, 95th percentile %.1f m, worst %.1f m\n",
              s.fixAt.size(), seconds, withFix, covered, median, p95, NearestRank(s.horizontal, 1.0));

  // Satellites that rise above 10 degrees during the run, with time left to judge them.
  for (int prn = 1; prn <= 32; ++prn) {
    for (int t = 1; t + kRisingUsedWithinS <= seconds; ++t) {
      if (!(view.elevation[t - 1][prn] < kRisingElevation && view.elevation[t][prn] >= kRisingElevation))
        continue;
      const double from = std::max<double>(t, s.fixAt.front());
      double usedAt = -1;
      for (const auto& [at, p] : s.used) {
        if (p == prn && at >= from) {
          usedAt = at;
          break;
        }
      }
      // Seconds between the rise and the use in which the engine measured no satellite at all.
      const int until = usedAt >= 0 ? static_cast<int>(usedAt) : seconds;
      const auto blind = std::distance(s.predictedSeconds.lower_bound(t), s.predictedSeconds.lower_bound(until));
      std::printf("soak: PRN %d above 10 degrees at %d s, used at %.0f s (%ld s of it predicted)\n", prn, t,
                  usedAt, static_cast<long>(blind));
      if (std::getenv("SORVANE_SOAK_RISING") != nullptr) {
        EXPECT_GE(usedAt, 0) << "PRN " << prn << " rose at " << t << " s and was never used";
        EXPECT_LE(usedAt - from, kRisingUsedWithinS)
            << "PRN " << prn << " rose at " << t << " s; " << blind << " s of the wait the engine measured no satellite";
      }
    }
  }

  // Resources: the first line at or after the baseline against the last one.
  ASSERT_GE(s.resources.size(), 2u);
  const TResources* base = nullptr;
  for (const TResources& r : s.resources) {
    if (base == nullptr && r.at >= baselineAt - 1.0) base = &r;
  }
  ASSERT_NE(base, nullptr);
  const TResources& end = s.resources.back();
  ASSERT_GT(end.at, base->at);
  std::printf("soak: at %.0f s rss %ld KiB, heap %ld KiB, %d descriptors, %d threads, root %lld bytes; at "
              "%.0f s rss %ld KiB, heap %ld KiB, %d descriptors, %d threads, root %lld bytes, log folder %lld "
              "bytes\n",
              base->at, base->rssKiB, base->heapKiB, base->descriptors, base->threads, base->rootBytes, end.at,
              end.rssKiB, end.heapKiB, end.descriptors, end.threads, end.rootBytes, end.logBytes);
  // The sanitizers' quarantine holds freed blocks back (up to 256 MiB), so resident memory
  // says nothing there; their leak check at the tool's exit stands in for it.
  if (!kSanitized) {
    EXPECT_LE(end.rssKiB - base->rssKiB, kRssGrowthKiB);
  }
  EXPECT_EQ(end.descriptors, base->descriptors);
  EXPECT_EQ(end.threads, base->threads);
  EXPECT_LE(end.logBytes, static_cast<long long>(kQkLogLastFileIndex) * kQkLogBytesPerFile);
  EXPECT_LE(end.logLargest, static_cast<long long>(kQkLogBytesPerFile) + kQkLogBufferLimit);
}

}  // namespace
