// Signal levels over time in the simulated sky: piecewise-linear C/N0 profiles and blockage
// intervals read from the scenario, the truth and the rendered samples that follow them
// millisecond by millisecond, and malformed profiles and blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "sky_fixture.h"

namespace {

std::unique_ptr<TSkyScenario> Parse(const std::string& body, int* rc, TSkyError* error) {
  const std::string text = "<scenario>\n<ephemeris file=\"n\"/>\n<start week=\"2190\" seconds=\"0\"/>\n<receiver latitude=\"0\" longitude=\"0\"/>\n" + body + "</scenario>\n";
  auto s = std::make_unique<TSkyScenario>();
  *rc = SkyScenarioParse(text.data(), static_cast<u32>(text.size()), "p.xml", s.get(), error);
  return s;
}

TEST(SkyCn0Profile, LevelsFollowTheProfilesAndBlocks) {
  int rc = 0;
  TSkyError error{};
  const auto s = Parse(
      "<signal cn0=\"40\"/>\n<satellite prn=\"5\" cn0=\"33\"/>\n"
      "<profile prn=\"8 10\" points=\"10:45 70:30 130:20 190:14 250:45\"/>\n"
      "<block prn=\"10\" from=\"100\" to=\"110\"/>\n<block prn=\"all\" from=\"300\" to=\"360\"/>\n",
      &rc, &error);
  ASSERT_EQ(rc, 0) << error.text;
  struct Level {
    int prn;
    double t;
    double cn0;
  };
  // Between points the level is interpolated: PRN 8 at 40 s lies halfway from 10:45 to 70:30,
  // giving 37.5. Before the first point and after the last, the end level holds. Blocks include
  // their start and exclude their end, so PRN 10 is back on its profile at 110 s and PRN 8 at 360
  // s. Without a profile, PRN 5 keeps its own 33 and PRN 7 the common 40.
  const Level levels[] = {
      {8, 0.0, 45.0},    {8, 10.0, 45.0},  {8, 40.0, 37.5},  {8, 70.0, 30.0},
      {8, 160.0, 17.0},  {8, 220.0, 29.5}, {8, 280.0, 45.0}, {10, 105.0, kSkyBlockedCn0},
      {10, 110.0, 30.0 - 10.0 * 40.0 / 60.0}, {8, 105.0, 30.0 - 10.0 * 35.0 / 60.0}, {5, 50.0, 33.0},  {7, 50.0, 40.0},
      {7, 300.0, kSkyBlockedCn0}, {5, 359.9, kSkyBlockedCn0}, {8, 360.0, 45.0},
  };
  for (const Level& l : levels) {
    EXPECT_NEAR(SkyScenarioCn0At(s.get(), l.prn, l.t), l.cn0, 1e-9) << l.prn << " at " << l.t;
  }
}

// A single satellite without noise: its truth takes the profile's level, and the rendered
// power per sample is 10^((C/N0 - 10 log10 1.024 MHz) / 10) in every millisecond.
TEST(SkyCn0Profile, TruthAndSamplesFollowTheProfileEachMillisecond) {
  // Excluding every PRN but 8 makes sat[0] the profiled satellite and leaves its signal alone in
  // the measured power.
  std::string exclude;
  for (int p = 1; p <= 32; ++p) {
    if (p != 8) exclude += " " + std::to_string(p);
  }
  const skytest::SkyPtr sky = skytest::MakeSky(
      "<receiver latitude=\"46.5197\" longitude=\"6.6323\" height=\"450\"/>\n"
      "<signal cn0=\"45\" noise=\"off\"/>\n<exclude prn=\"" + exclude + "\"/>\n"
      "<profile prn=\"8\" points=\"0:50 2:30\"/>\n<block prn=\"8\" from=\"1.5\" to=\"1.6\"/>\n");
  ASSERT_TRUE(sky);
  std::vector<float> iq(2 * 1024);
  for (int ms : {0, 1, 500, 999, 1200, 1550, 1700}) {
    // The truth is taken at the middle of the millisecond that is rendered below, so a level
    // changing within it is compared at its mean.
    const double r = ms * 1e-3 + 0.5e-3;
    TSkyTruth truth{};
    ASSERT_EQ(SkyTruthAt(sky.get(), r, &truth), 0);
    ASSERT_EQ(truth.count, 1);
    // Profile and block times count in GPS time, so the receiver time is converted before the
    // expected level is worked out.
    const double g = SkyGpsFromReceiver(sky.get(), r);
    const bool blocked = g >= 1.5 && g < 1.6;
    const double level = blocked ? kSkyBlockedCn0 : 50.0 - 10.0 * g;
    EXPECT_NEAR(truth.sat[0].cn0, level, 1e-6) << ms;
    // At 1.024 MHz a millisecond is 1024 samples, so millisecond ms starts at sample ms * 1024.
    ASSERT_EQ(SkyRender(sky.get(), static_cast<s64>(ms) * 1024, 1024, iq.data()), 1024);
    double power = 0.0;
    for (int i = 0; i < 1024; ++i) power += iq[2 * i] * iq[2 * i] + iq[2 * i + 1] * iq[2 * i + 1];
    power /= 1024.0;
    // With noise off a blocked millisecond is practically silent, so it gets an absolute bound
    // instead of a ratio.
    if (blocked) {
      EXPECT_LT(power, 1e-20) << ms;
    } else {
      // A level of 50 gives 10^((50 - 60.1) / 10), about 0.098 per sample.
      const double expected = std::pow(10.0, (level - 10.0 * std::log10(1.024e6)) / 10.0);
      EXPECT_NEAR(power / expected, 1.0, 0.02) << ms;  // the millisecond's level, within 0.1 dB
    }
  }
}

TEST(SkyCn0Profile, MalformedProfilesAndBlocksNameTheLine) {
  struct Bad {
    const char* body;
    const char* message;
  };
  const Bad cases[] = {
      {"<profile prn=\"3\" points=\"0:45 10\"/>\n", "p.xml:5: profile: points"},
      {"<profile prn=\"3\" points=\"10:45 5:30\"/>\n", "times rising"},
      {"<profile prn=\"3\" points=\"0:61\"/>\n", "profile: points"},
      {"<profile prn=\"3\" points=\"\"/>\n", "profile: no points"},
      {"<profile prn=\"none\" points=\"0:30\"/>\n", "prn 'none' is not"},
      {"<profile prn=\"33\" points=\"0:30\"/>\n", "list of PRNs 1..32"},
      {"<block prn=\"4\" from=\"10\" to=\"10\"/>\n", "p.xml:5: block: to must follow from"},
      {"<block prn=\"4\" from=\"-1\" to=\"10\"/>\n", "from -1 outside"},
      {"<block prn=\"4\" to=\"10\"/>\n", "block needs attribute 'from'"},
  };
  for (const Bad& c : cases) {
    int rc = 0;
    TSkyError error{};
    Parse(c.body, &rc, &error);
    EXPECT_EQ(rc, -35) << c.body;
    // The expected text may be any fragment of the message; only the cases with "p.xml:5" also pin
    // the line.
    EXPECT_NE(std::strstr(error.text, c.message), nullptr) << c.body << " -> " << error.text;
  }
  // Seventeen well-formed blocks that touch without overlapping: their number alone is refused,
  // with -34 where malformed input gives -35.
  std::string many;
  for (int i = 0; i < 17; ++i) many += "<block prn=\"4\" from=\"" + std::to_string(i) + "\" to=\"" +
                                       std::to_string(i + 1) + "\"/>\n";
  int rc = 0;
  TSkyError error{};
  Parse(many, &rc, &error);
  EXPECT_EQ(rc, -34);
}

}  // namespace
