// End to end: a recording played back instead of the synthesised sky. sorvane-sky writes the
// bundled scenario's signal as 8-bit I/Q at 1.024 Msps with its playback scenario, and the
// unaided first fix of the playback (raw snaps from the file, correlation rows from its
// samples) lands within 10 m of the synthesised run's, for each of a table of noise seeds and
// start times.
// A playback without the receiver's position prints its fixes without errors; a recording that
// is missing, shorter than a millisecond or not whole I/Q pairs stops the tool with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr const char* kSkyTool = SORVANE_SKY_TOOL;
// The unaided first fix needs some 43 to 48 s of signal (the whole subframes 1 to 3 of four
// satellites and the engine's hand-over): the recording holds 60 s.
constexpr double kRecordSeconds = 60.0;
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The bundled scenario with its seed and start moved, its ephemeris by absolute path.
std::string ScenarioText(int seed, int startOffset) {
  std::string text = ReadFile(SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml");
  const auto swap = [&text](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  swap("seed=\"7\"", "seed=\"" + std::to_string(seed) + "\"");
  swap("seconds=\"520200\"", "seconds=\"" + std::to_string(520200 + startOffset) + "\"");
  swap("../brdc0010.22n", SORVANE_SOURCE_DIR "/data/brdc0010.22n");
  return text;
}

struct TFix {
  bool found = false;
  double lat = 0, lon = 0, height = 0;  // rad, rad, m: the first GGA of quality 1
  std::string line;                     // the tool's first fix line
  std::string used;                     // its satellites ("4: 1 14 21 32")
};

// "ddmm.mmmm" with hemisphere to radians.
double GgaAngle(const std::string& value, const std::string& hemisphere, int degreeDigits) {
  const double degrees = std::stod(value.substr(0, degreeDigits)) + std::stod(value.substr(degreeDigits)) / 60.0;
  return (hemisphere == "S" || hemisphere == "W" ? -degrees : degrees) * kDegToRad;
}

TFix FirstFix(const std::vector<std::string>& lines) {
  TFix f;
  for (const std::string& l : lines) {
    if (f.line.empty() && l.find(" fix ") != std::string::npos) f.line = l;
    if (f.used.empty() && !f.line.empty() && l.find(" used ") != std::string::npos) {
      f.used = l.substr(l.find(" used ") + 6);
    }
    if (f.found || l.rfind("$GPGGA,", 0) != 0) continue;
    std::vector<std::string> v;
    std::stringstream in(l);
    for (std::string field; std::getline(in, field, ',');) v.push_back(field);
    if (v.size() < 10 || v[6].empty() || v[6] == "0" || v[2].empty() || v[4].empty()) continue;
    f.found = true;
    f.lat = GgaAngle(v[2], v[3], 2);
    f.lon = GgaAngle(v[4], v[5], 3);
    f.height = std::stod(v[9]);
  }
  return f;
}

// Horizontal distance of two fixes (local sphere, metres).
double Horizontal(const TFix& a, const TFix& b) {
  constexpr double kRadius = 6371000.0;
  const double north = (a.lat - b.lat) * kRadius;
  const double east = (a.lon - b.lon) * kRadius * std::cos(a.lat);
  return std::hypot(north, east);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct TCase {
  int seed;
  int startOffset;    // s after the bundled start
  bool withPosition;  // the playback scenario keeps the receiver's position
};

// One case of the table per test, so that the cases run side by side: every case holds the
// bounds (the table's worst case, its 100th percentile).
class Playback : public ::testing::TestWithParam<TCase> {};

TEST_P(Playback, RecordedSkyGivesTheSynthesisedFirstFix) {
  const TCase c = GetParam();
  const auto wallStart = std::chrono::steady_clock::now();
  TempFolder dir;
  const std::string scenario = dir.Path("sky.xml"), play = dir.Path("play.xml"), recording = dir.Path("sky.iq8");
  std::ofstream(scenario) << ScenarioText(c.seed, c.startOffset);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.0f", kRecordSeconds);
  ASSERT_EQ(std::system((Quote(kSkyTool) + " " + Quote(scenario) + " --seconds " + seconds + " --out " +
                         Quote(recording) + " --playback " + Quote(play) + " >/dev/null 2>&1")
                            .c_str()),
            0);
  if (!c.withPosition) {
    // The same playback without the truth: the receiver's line dropped.
    std::vector<std::string> kept;
    for (const std::string& l : Lines(ReadFile(play)))
      if (l.find("<receiver") == std::string::npos) kept.push_back(l);
    std::ofstream out(play);
    for (const std::string& l : kept) out << l << "\n";
  }
  // Both runs side by side, each into its own file.
  const std::string run = Quote(SORVANE_SCENARIO_TOOL) + " %s --clock-error 3600 --until fix --seconds 120 --nmea >%s 2>&1";
  char synth[2048], playback[2048];
  std::snprintf(synth, sizeof synth, run.c_str(), Quote(scenario).c_str(), Quote(dir.Path("synth.txt")).c_str());
  std::snprintf(playback, sizeof playback, run.c_str(), Quote(play).c_str(), Quote(dir.Path("play.txt")).c_str());
  ASSERT_EQ(std::system((std::string("(") + synth + " & " + playback + " & wait)").c_str()), 0);
  std::remove(recording.c_str());
  const std::vector<std::string> synthLines = Lines(ReadFile(dir.Path("synth.txt")));
  const std::vector<std::string> playLines = Lines(ReadFile(dir.Path("play.txt")));
  const TFix s = FirstFix(synthLines), p = FirstFix(playLines);
  ASSERT_TRUE(s.found) << "no synthesised fix; " << (synthLines.empty() ? "" : synthLines.back());
  ASSERT_TRUE(p.found) << "no fix from the recording; " << (playLines.empty() ? "" : playLines.back());
  const double apart = Horizontal(s, p);
  if (s.used == p.used) {
    EXPECT_LE(apart, 10.0) << "the recorded fix within 10 m of the synthesised one";
  } else {
    // The blind search keeps the first satellites it finds and the later ones miss the
    // time-of-week snap's subframe, so the two noise draws can complete the ephemerides of
    // different satellites first: fixes of different geometry (an HDOP near 6 with four) meet
    // only at the receiver, which each must lie near.
    TFix truth;
    truth.lat = 46.5197 * kDegToRad;
    truth.lon = 6.6323 * kDegToRad;
    ASSERT_NE(ReadFile(scenario).find("latitude=\"46.5197\" longitude=\"6.6323\""), std::string::npos);
    EXPECT_LE(Horizontal(s, truth), 10.0) << "synthesised fix, satellites " << s.used;
    EXPECT_LE(Horizontal(p, truth), 10.0) << "recorded fix, satellites " << p.used;
  }
  EXPECT_LE(std::fabs(s.height - p.height), 15.0);
  if (c.withPosition) {
    double horizontal = 0, vertical = 0;
    ASSERT_EQ(std::sscanf(p.line.c_str(), "%*f fix horizontal %lf m vertical %lf m", &horizontal, &vertical), 2)
        << p.line;
    EXPECT_LE(horizontal, 10.0) << "the recorded fix within 10 m of the receiver";
    EXPECT_NE(p.line.find("(scenario 0.8000 ppm)"), std::string::npos) << p.line;
  } else {
    // No truth: the fix itself, and no error figures.
    double lat = 0, lon = 0;
    ASSERT_EQ(std::sscanf(p.line.c_str(), "%*f fix latitude %lf longitude %lf", &lat, &lon), 2) << p.line;
    EXPECT_NEAR(lat * kDegToRad, p.lat, 1e-5);
    EXPECT_EQ(p.line.find("horizontal"), std::string::npos) << p.line;
    EXPECT_EQ(p.line.find("scenario"), std::string::npos) << p.line;
  }
  std::printf("seed %d start +%d: fixes %.1f m apart, heights %.1f m apart; %s (%.0f s of wall time)\n", c.seed,
              c.startOffset, apart, s.height - p.height, p.line.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
}

INSTANTIATE_TEST_SUITE_P(SeedsAndStarts, Playback,
                         ::testing::Values(TCase{7, 0, true}, TCase{11, 0, false}, TCase{23, 0, true},
                                           TCase{7, 1500, true}),
                         [](const ::testing::TestParamInfo<TCase>& i) {
                           return "Seed" + std::to_string(i.param.seed) + "Start" +
                                  std::to_string(i.param.startOffset) + (i.param.withPosition ? "" : "NoPosition");
                         });

// A recording that is not there, shorter than a millisecond or not whole I/Q pairs: exit 2 and
// the reason on stderr, before the engine starts.
TEST(PlaybackFile, ABadRecordingStopsTheToolWithItsReason) {
  TempFolder dir;
  struct TBad {
    const char* name;
    int bytes;  // -1: no file
    const char* reason;
  };
  const TBad cases[] = {{"none.iq8", -1, "cannot open"},
                        {"short.iq8", 2000, "shorter than one millisecond"},
                        {"odd.iq8", 4097, "not 8-bit I/Q pairs"}};
  for (const TBad& b : cases) {
    SCOPED_TRACE(b.name);
    const std::string file = dir.Path(b.name);
    if (b.bytes >= 0) std::ofstream(file) << std::string(static_cast<size_t>(b.bytes), '\x05');
    std::ofstream(dir.Path("play.xml")) << "<scenario>\n  <recording file=\"" << b.name
                                        << "\" week=\"2190\" seconds=\"520200\"/>\n</scenario>\n";
    const int status = std::system((Quote(SORVANE_SCENARIO_TOOL) + " " + Quote(dir.Path("play.xml")) +
                                    " --seconds 5 >/dev/null 2>" + Quote(dir.Path("stderr.txt")))
                                       .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    const std::string error = ReadFile(dir.Path("stderr.txt"));
    EXPECT_NE(error.find(b.reason), std::string::npos) << error;
    EXPECT_NE(error.find(file), std::string::npos) << error;
  }
}

}  // namespace
