// The moving receiver of a repeating track: the bundled 10-km loop driven at 50 km/h, lap
// after lap, measured with WGS-84 distances between positions of the track, and a repeat
// that cannot be one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "sim/sky/scenario.h"

namespace {

constexpr double kSpeed = 50.0 / 3.6;  // m/s
constexpr double kLapS = 720.0;

double Distance(const double a[3], const double b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(SkyTrackLoop, TheBundledLoopIsTenKilometresAtFiftyAndRepeats) {
  auto s = std::make_unique<TSkyScenario>();
  TSkyError error{};
  ASSERT_EQ(SkyScenarioRead(SORVANE_SOURCE_DIR "/data/scenarios/loop.xml", s.get(), &error), 0) << error.text;
  ASSERT_TRUE(s->trackRepeat);
  double lat, lon, h, p[3], v[3], q[3], w[3];
  // One lap: the path length (chords 1 s apart) and the speed on each second.
  SkyScenarioPosition(s.get(), 0.0, &lat, &lon, &h, p, v);
  const double start[3] = {p[0], p[1], p[2]};
  double length = 0;
  for (double t = 0.5; t <= kLapS; t += 1.0) {
    SkyScenarioPosition(s.get(), t, &lat, &lon, &h, q, w);
    length += Distance(p, q);
    EXPECT_NEAR(std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]), kSpeed, 0.01) << t;
    std::memcpy(p, q, sizeof p);
  }
  SkyScenarioPosition(s.get(), kLapS, &lat, &lon, &h, q, w);
  length += Distance(p, q);
  EXPECT_NEAR(length, 10000.0, 5.0);
  EXPECT_LT(Distance(q, start), 0.01);
  // Laps later the car is where it was on the first lap, and it does not stop after the
  // track's last row.
  for (double t : {37.25, 400.0, 719.9}) {
    SkyScenarioPosition(s.get(), t, &lat, &lon, &h, p, v);
    SkyScenarioPosition(s.get(), t + 30 * kLapS, &lat, &lon, &h, q, w);
    EXPECT_LT(Distance(p, q), 1e-3) << t;
    EXPECT_NEAR(std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]), kSpeed, 0.01) << t;
  }
}

TEST(SkyTrackLoop, RepeatNeedsTwoRowsAndASwitch) {
  char dir[] = "/tmp/skyloopXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string track = std::string(dir) + "/one.txt";
  std::FILE* f = std::fopen(track.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("0 46.0 6.0 400\n", f);
  std::fclose(f);
  const std::string name = std::string(dir) + "/t.xml";
  auto s = std::make_unique<TSkyScenario>();
  TSkyError error{};
  const auto parse = [&](const char* repeat) {
    const std::string text = std::string("<scenario>\n<ephemeris file=\"n\"/>\n<start week=\"2190\" seconds=\"0\"/>\n"
                                         "<track file=\"one.txt\" repeat=\"") + repeat + "\"/>\n</scenario>\n";
    return SkyScenarioParse(text.data(), static_cast<u32>(text.size()), name.c_str(), s.get(), &error);
  };
  EXPECT_EQ(parse("on"), -35);
  EXPECT_NE(std::strstr(error.text, "t.xml:4: track: repeat needs two rows"), nullptr) << error.text;
  EXPECT_EQ(parse("often"), -35);
  EXPECT_NE(std::strstr(error.text, "'often' is not on or off"), nullptr) << error.text;
  // Off: a single row is a parked receiver.
  EXPECT_EQ(parse("off"), 0) << error.text;
  EXPECT_FALSE(s->trackRepeat);
  unlink(track.c_str());
  rmdir(dir);
}

}  // namespace
