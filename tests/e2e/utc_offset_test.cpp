// End to end: the leap seconds come from the sky while tracking (subframe 4 page 18, about
// 84 s after the bundled start). The engine assumes 16 until then; the page says 18
// (2022-01-01). Taking it up must leave the engine's GPS time where the satellites put it and
// move only the UTC of the NMEA: UTC = GPS - delta t LS (IS-GPS-200 20.3.3.5.2.4; A0 and A1
// of the day are nanoseconds), each fix's with the count known when it was measured: 16 for
// a fix before the page was taken up, even one written just after it, 18 for every later one.
// Virtual clock, aided start (coarse time).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr double kRunS = 130.0;
constexpr double kWallLimitS = 300.0;
constexpr int kStartSecondOfDay = 1800;  // the bundled start: Saturday 00:30:00 GPS
constexpr int kLeapSeconds = 18;       // the file's LEAP SECONDS and the page's delta t LS
constexpr double kClockBoundS = 20e-6;
constexpr double kSettledS = 30.0;

// Field 6 of a GGA sentence, the fix quality (0: no position); -1 when missing.
int Quality(const std::string& gga) {
  size_t at = 0;
  for (int k = 0; k < 6 && at != std::string::npos; ++k) at = gga.find(',', at + 1);
  return at == std::string::npos ? -1 : std::atoi(gga.c_str() + at + 1);
}

TEST(UtcOffset, TheLeapSecondsFromTheSkyMoveTheUtcAndNotTheGpsTime) {
  TempFolder root;
  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, kScenario, "--root", root.Path(), "--aiding",
         "ephemeris,almanac,position:30,time:0.05", "--nmea", "--seconds",
         std::to_string(static_cast<int>(kRunS))},
        {}, root.Path("stderr.txt"));
  const std::vector<std::string> lines =
      ReadLines(&tool, kWallLimitS, [](const std::vector<std::string>&) { return false; });
  ASSERT_EQ(tool.Wait(60), 0);
  double pageAt = -1;
  int fixesBefore = 0, fixesAfter = 0, ggaAfter = 0, oldCountAfter = 0;
  std::string pending;  // a GGA sentence: the tool prints it before the fix line of its arrival
  for (const std::string& l : lines) {
    double t = 0, h = 0, v = 0, clock = 0;
    char status[64] = {};
    if (!pending.empty() && l.rfind('$', 0) != 0 && std::sscanf(l.c_str(), "%lf", &t) == 1) {
      // The fix's GPS second from its UTC: a whole second within a second of the sentence's
      // arrival (the published fix is referred to the next whole second); a UTC off by the
      // two leap seconds lands 2 s away. Its count follows from its time: the old one for a
      // fix measured before the page was taken up.
      double gps = GgaSeconds(pending) + kLeapSeconds - kStartSecondOfDay;  // s from the start
      if (gps >= t + 1.0 && gps - 2.0 > t - 1.5) {
        // With 16: a fix measured before the page (its time is that of the next whole second).
        gps -= 2.0;
        ++oldCountAfter;
        EXPECT_LT(gps, pageAt + 1.0) << pending << " before " << l;
      } else {
        EXPECT_GT(gps, pageAt) << pending << " before " << l;
      }
      EXPECT_LT(gps, t + 1.0) << pending << " before " << l;
      EXPECT_GT(gps, t - 1.5) << pending << " before " << l;
      ++ggaAfter;
      pending.clear();
    }
    if (std::sscanf(l.c_str(), "%lf status %63[^,]", &t, status) == 2 &&
        std::string(status) == "UTC GPS TIME DIFF") {
      EXPECT_NE(l.find("UTC GPS TIME DIFF, 18"), std::string::npos) << l;
      if (pageAt < 0) pageAt = t;
    }
    if (std::sscanf(l.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf s", &t, &h, &v,
                    &clock) == 4) {
      // The engine clock against the sky's GPS time once the coarse start has settled it (the
      // HOW check, some 15-20 s in), before and after the page alike.
      if (t >= kSettledS) {
        EXPECT_LE(std::fabs(clock), kClockBoundS) << l;
        if (pageAt < 0) ++fixesBefore;
      }
      if (pageAt >= 0) ++fixesAfter;
    }
    if (pageAt >= 0 && l.rfind("$GPGGA,", 0) == 0 && Quality(l) > 0) pending = l;
  }
  ASSERT_GT(pageAt, 0) << "the UTC page was not decoded";
  EXPECT_GE(fixesBefore, 20);
  EXPECT_GE(fixesAfter, 30);
  EXPECT_GE(ggaAfter, 30);
  EXPECT_LE(oldCountAfter, 1);
}

}  // namespace
