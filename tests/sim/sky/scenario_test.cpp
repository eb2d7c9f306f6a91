// Scenario reader of the simulated sky: the bundled scenario, every element, and bad input
// that must end in an error naming the file and line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "sky_fixture.h"

namespace {

// Feeds scenario XML to the reader, from disk or from strings, and checks the parsed fields,
// return codes and error texts. Parsing fills a caller-owned TSkyScenario; SkyCreate then builds a
// sky from it, and SkyScenarioPosition evaluates its track at a time. Some faults show up while
// parsing and others only in SkyCreate, so the tests check which stage reports them. Several tests
// parse repeatedly into one scenario object, which works only if a parse leaves nothing behind for
// the next.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Covers the whole path from a file on disk to a created sky, so the bundled scenario must parse
// and its ephemeris must also cover the start time.
TEST(SkyScenario, ReadsTheBundledScenario) {
  auto s = std::make_unique<TSkyScenario>();
  TSkyError error{};
  const std::string path = skytest::SourcePath("data/scenarios/open-sky.xml");
  ASSERT_EQ(SkyScenarioRead(path.c_str(), s.get(), &error), 0) << error.text;
  EXPECT_EQ(s->start.week, 2190);
  EXPECT_EQ(s->start.second, 520200);
  // The relative file name is appended to the scenario's directory as written; the ".." stays in
  // the path and is not resolved.
  EXPECT_EQ(std::string(s->ephemerisPath), skytest::SourcePath("data/scenarios/../brdc0010.22n"));
  EXPECT_NEAR(s->lat, 46.5197 * kDeg, 1e-12);
  // A tolerance of 0 demands the exact value, which 450 allows because a double holds it without
  // rounding.
  EXPECT_NEAR(s->height, 450.0, 0);
  EXPECT_DOUBLE_EQ(s->clockOffset, 0.00025);
  EXPECT_DOUBLE_EQ(s->tcxoPpm, 0.8);
  EXPECT_TRUE(s->noise && s->ionosphere && s->troposphere);
  EXPECT_EQ(s->seed, 7u);
  TSky* sky = nullptr;
  ASSERT_EQ(SkyCreate(s.get(), &sky, &error), 0) << error.text;
  // SkyDestroy takes the address of the handle because it also resets the caller's pointer to
  // null.
  SkyDestroy(&sky);
  EXPECT_EQ(sky, nullptr);
}

// Attributes left out on purpose (height, seed, the whole clock element) show the defaults, while
// satellites 12 and 5 each set just one of their two optional values.
TEST(SkyScenario, EveryElementAndTheDefaults) {
  // The three switches use three spellings of off ("off", "false", "0"), and the exclude list
  // mixes a space with a comma followed by two spaces, so both separators are exercised.
  const char* text =
      "<!-- a comment -->\n<scenario>\n"
      "  <ephemeris file=\"nav.22n\"/>\n"
      "  <start week=\"2190\" seconds=\"520200.5\"/>\n"
      "  <receiver latitude=\"-33.9\" longitude=\"151.2\"/>\n"
      "  <signal cn0=\"40\" noise=\"off\" ionosphere=\"false\" troposphere=\"0\"/>\n"
      "  <satellite prn=\"12\" cn0=\"38.5\"/>\n"
      "  <satellite prn=\"5\" how-offset=\"-6\"/>\n"
      "  <exclude prn=\"3 17,  30\"/>\n"
      "</scenario>\n";
  auto s = std::make_unique<TSkyScenario>();
  TSkyError error{};
  // The name passed here serves for messages and for resolving relative paths; the text itself
  // comes from memory, so /x/y need not exist.
  ASSERT_EQ(SkyScenarioParse(text, static_cast<u32>(std::strlen(text)), "/x/y/a.xml", s.get(), &error), 0)
      << error.text;
  EXPECT_STREQ(s->ephemerisPath, "/x/y/nav.22n");
  EXPECT_NEAR(s->start.fraction, 0.5, 0);
  EXPECT_EQ(s->height, 0.0);
  EXPECT_EQ(s->cn0Default, 40.0);
  EXPECT_EQ(s->cn0[12], 38.5);
  // A negative entry means the PRN has no C/N0 of its own. PRN 11 has no element at all, and PRN 5
  // has one that sets only how-offset; both must look the same.
  EXPECT_LT(s->cn0[11], 0);
  EXPECT_LT(s->cn0[5], 0);
  EXPECT_EQ(s->howOffset[5], -6);
  EXPECT_EQ(s->howOffset[12], 0);
  EXPECT_TRUE(s->exclude[3] && s->exclude[17] && s->exclude[30]);
  EXPECT_FALSE(s->exclude[4]);
  EXPECT_FALSE(s->noise || s->ionosphere || s->troposphere);
  EXPECT_EQ(s->seed, 1u);
  EXPECT_EQ(s->clockOffset, 0.0);
}

// A recording: its file beside the scenario, its first sample's GPS time as the start, the
// truth only when given, and no sky to synthesise.
TEST(SkyScenario, ARecordingStartsAtItsFirstSample) {
  // The start lies 0.25 ms before second 520200, so it must split into second 520199 and fraction
  // 0.99975, not round up. Doubles of this size are about 6e-11 apart, hence the 1e-9 tolerance on
  // the fraction below.
  const std::string bare = "<scenario><recording file=\"roof.iq8\" week=\"2190\" seconds=\"520199.99975\"/></scenario>";
  auto s = std::make_unique<TSkyScenario>();
  TSkyError error{};
  ASSERT_EQ(SkyScenarioParse(bare.data(), static_cast<u32>(bare.size()), "/x/y/p.xml", s.get(), &error), 0)
      << error.text;
  EXPECT_TRUE(s->hasRecording);
  EXPECT_STREQ(s->recordingPath, "/x/y/roof.iq8");
  EXPECT_EQ(s->start.week, 2190);
  EXPECT_EQ(s->start.second, 520199);
  EXPECT_NEAR(s->start.fraction, 0.99975, 1e-9);
  EXPECT_FALSE(s->positionKnown);
  EXPECT_FALSE(s->tcxoKnown);
  TSky* sky = nullptr;
  // The parse accepts a recording; it is SkyCreate that refuses it, since there is no ephemeris to
  // compute satellites from.
  EXPECT_EQ(SkyCreate(s.get(), &sky, &error), -35);
  EXPECT_NE(std::strstr(error.text, "no sky to synthesise"), nullptr) << error.text;

  // The absolute path must be kept as it is instead of being joined to /x. Receiver and drift are
  // allowed beside a recording and mark the position and the TCXO error as known.
  const std::string known = "<scenario><recording file=\"/r.iq8\" week=\"2190\" seconds=\"0\"/>"
                            "<receiver latitude=\"46.5\" longitude=\"6.6\"/><clock drift-ppm=\"0.8\"/></scenario>";
  ASSERT_EQ(SkyScenarioParse(known.data(), static_cast<u32>(known.size()), "/x/p.xml", s.get(), &error), 0)
      << error.text;
  EXPECT_STREQ(s->recordingPath, "/r.iq8");
  EXPECT_TRUE(s->positionKnown && s->tcxoKnown);
  EXPECT_DOUBLE_EQ(s->tcxoPpm, 0.8);
  // Without a recording both are the scenario's own.
  const std::string open = skytest::SourcePath("data/scenarios/open-sky.xml");
  // The same object held a recording a moment ago, so the check on hasRecording also proves that a
  // new read clears the old state.
  ASSERT_EQ(SkyScenarioRead(open.c_str(), s.get(), &error), 0) << error.text;
  EXPECT_TRUE(s->positionKnown && s->tcxoKnown && !s->hasRecording);
}

// One faulty scenario body with the outcome it must produce. The message is matched as a
// substring, so a row can give just the part that matters.
struct TBad {
  const char* body;      // elements after <scenario>
  // Return value of the parse: -35 for content that is rejected, -31 for a file that cannot be
  // opened.
  int code;
  const char* message;   // expected in the error text
};

// Runs each body through the parser inside a <scenario> element and compares both the return code
// and the error text.
TEST(SkyScenario, BadInputNamesFileAndLine) {
  const TBad cases[] = {
      {"<ephemeris file=\"n\"/>\n<start week=\"1\" seconds=\"0\"/>\n<receiver latitude=\"1\" longitude=\"2\"/>\n<bogus a=\"1\"/>\n",
       -35, "s.xml:5: unknown element: bogus"},
      {"<ephemeris file=\"n\" colour=\"red\"/>\n", -35, "s.xml:2: unknown attribute 'colour' of ephemeris"},
      {"<ephemeris file=\"n\"/>\n<signal cn0=\"61\"/>\n", -35, "s.xml:3: cn0 61 outside 0..60"},
      {"<ephemeris file=\"n\"/>\n<satellite prn=\"5\" cn0=\"-1\"/>\n", -35, "s.xml:3: cn0 -1 outside 0..60"},
      {"<ephemeris file=\"n\"/>\n<satellite prn=\"33\" cn0=\"40\"/>\n", -35, "s.xml:3: prn 33 outside 1..32"},
      {"<satellite prn=\"5\" how-offset=\"3\"/>\n", -35, "s.xml:2: how-offset: '3' is not a multiple of 6 s"},
      {"<start week=\"2190.5\" seconds=\"0\"/>\n", -35, "s.xml:2: week: '2190.5' is not a whole number"},
      {"<start week=\"2190\" seconds=\"abc\"/>\n", -35, "s.xml:2: seconds: 'abc' is not a number"},
      {"<start week=\"2190\"/>\n", -35, "s.xml:2: start needs attribute 'seconds'"},
      {"<signal noise=\"maybe\"/>\n", -35, "s.xml:2: noise: 'maybe' is not on or off"},
      {"<exclude prn=\"3 x\"/>\n", -35, "s.xml:2: exclude: '3 x' is not a list of PRNs 1..32"},
      {"<receiver latitude=\"91\" longitude=\"0\"/>\n", -35, "s.xml:2: latitude 91 outside -90..90"},
      {"<clock offset=\"0.1\"/>\n<clock offset=\"0.2\"/>\n", -35, "s.xml:3: element given twice: clock"},
      {"<ephemeris file=\"n\"/>\n<start week=\"1\" seconds=\"0\"/>\n", -35, "scenario needs one of <receiver> or <track>"},
      {"<start week=\"1\" seconds=\"0\"/>\n", -35, "scenario needs <ephemeris"},
      {"<track file=\"/nonexistent/track.txt\"/>\n", -31, "s.xml:2: cannot open track file /nonexistent/track.txt"},
      {"<ephemeris file=\"n\"><x/></ephemeris>\n", -35, "s.xml:2: unexpected element x inside an element"},
      {"<ephemeris file=n/>\n", -35, "s.xml:2: ephemeris: value of 'file' not in double quotes"},
      {"<ephemeris file=\"n\"/>\n<ephemeris file=\"m\"/>\n", -35, "s.xml:3: element given twice: ephemeris"},
      {"<ephemeris file=\"n/>\n", -35, "s.xml:3: malformed scenario XML (text ends inside an element"},
      {"<!-- open comment\n", -35, "malformed scenario XML (text ends inside an element"},
      {"", -35, "s.xml:2: malformed scenario XML (text ends inside an element"},
      {"text\n", -35, "s.xml:2: malformed scenario XML (unexpected character"},
      {"<recording file=\"r\" week=\"1\"/>\n", -35, "s.xml:2: recording needs attribute 'seconds'"},
      {"<recording file=\"r\" week=\"1\" seconds=\"0\"/>\n<start week=\"1\" seconds=\"0\"/>\n", -35,
       "a <recording> starts at its first sample: no <start>"},
      {"<recording file=\"r\" week=\"1\" seconds=\"0\"/>\n<clock offset=\"0.1\"/>\n", -35,
       "s.xml:3: clock offset: a recording's first sample is its start"},
      {"<recording file=\"r\" week=\"1\" seconds=\"604800\"/>\n", -35, "s.xml:2: seconds 604800 outside"},
  };
  // Shared by the cases on purpose: a receiver left over from the first one could hide the later
  // "needs one of <receiver> or <track>" error.
  auto s = std::make_unique<TSkyScenario>();
  for (const TBad& c : cases) {
    // Cases about text that ends too early leave the closing tag out.
    const bool open = std::strstr(c.message, "text ends") != nullptr;
    const std::string closed = std::string("<scenario>\n") + c.body + (open ? "" : "</scenario>\n");
    TSkyError error{};
    EXPECT_EQ(SkyScenarioParse(closed.data(), static_cast<u32>(closed.size()), "s.xml", s.get(), &error), c.code)
        << c.body;
    EXPECT_NE(std::strstr(error.text, c.message), nullptr) << c.body << " -> " << error.text;
  }
  TSkyError error{};
  const char* notScenario = "<configuration/>";
  // 16 is the length of the text without its terminating zero; the parser is given a length, as in
  // the calls above.
  EXPECT_EQ(SkyScenarioParse(notScenario, 16, "c.xml", s.get(), &error), -35);
  EXPECT_NE(std::strstr(error.text, "c.xml:1: malformed scenario XML (unknown element"), nullptr) << error.text;
  EXPECT_EQ(SkyScenarioRead("/nonexistent/s.xml", s.get(), &error), -31);
  EXPECT_NE(std::strstr(error.text, "/nonexistent/s.xml"), nullptr);
}

// Two faults that a parse cannot see, because it stores the ephemeris path without opening the
// file. They surface in SkyCreate with different codes: -31 for the missing file, -16 for a start
// time no record covers.
TEST(SkyScenario, MissingEphemerisAndTimesOutsideEveryEphemeris) {
  auto s = std::make_unique<TSkyScenario>();
  TSkyError error{};
  TSky* sky = nullptr;
  const std::string missing = "<scenario><ephemeris file=\"/nonexistent/nav.22n\"/><start week=\"2190\" "
                              "seconds=\"520200\"/><receiver latitude=\"0\" longitude=\"0\"/></scenario>";
  ASSERT_EQ(SkyScenarioParse(missing.data(), static_cast<u32>(missing.size()), "m.xml", s.get(), &error), 0);
  EXPECT_EQ(SkyCreate(s.get(), &sky, &error), -31);
  EXPECT_NE(std::strstr(error.text, "/nonexistent/nav.22n: cannot open"), nullptr) << error.text;
  const std::string late = "<scenario>\n<ephemeris file=\"" + skytest::SourcePath("data/brdc0010.22n") +
                           "\"/>\n<start week=\"2200\" seconds=\"0\"/>\n<receiver latitude=\"0\" longitude=\"0\"/>\n</scenario>";
  ASSERT_EQ(SkyScenarioParse(late.data(), static_cast<u32>(late.size()), "late.xml", s.get(), &error), 0);
  EXPECT_EQ(SkyCreate(s.get(), &sky, &error), -16);
  EXPECT_NE(std::strstr(error.text, "late.xml:3: start (week 2200, 0 s) outside every ephemeris' validity"), nullptr)
      << error.text;
  // Neither failed call may leave a handle behind.
  EXPECT_EQ(sky, nullptr);
}

// Unlike the ephemeris, the track file is read during the parse, so each change to the file below
// is followed by a new parse of the same text.
TEST(SkyScenario, TrackIsInterpolatedLinearly) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/skytrackXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string track = std::string(dir) + "/walk.txt";
  std::FILE* f = std::fopen(track.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The comment and the blank line must be skipped, leaving two rows at 0 s and 10 s.
  std::fputs("# t lat lon h\n0 46.0 6.0 400\n\n10 46.001 6.0 420\n", f);
  std::fclose(f);
  const std::string text = "<scenario>\n<ephemeris file=\"n\"/>\n<start week=\"2190\" seconds=\"0\"/>\n"
                           "<track file=\"walk.txt\"/>\n</scenario>\n";
  auto s = std::make_unique<TSkyScenario>();
  TSkyError error{};
  // No t.xml is ever written; its name only supplies the directory in which walk.txt is looked up.
  const std::string name = std::string(dir) + "/t.xml";
  ASSERT_EQ(SkyScenarioParse(text.data(), static_cast<u32>(text.size()), name.c_str(), s.get(), &error), 0)
      << error.text;
  ASSERT_EQ(s->trackCount, 2);
  double lat, lon, h, p[3], v[3];
  // At 5 s, halfway between the rows, latitude is 46.0 + 0.001 / 2 = 46.0005 degrees and height
  // 400 + 20 / 2 = 410 m.
  SkyScenarioPosition(s.get(), 5.0, &lat, &lon, &h, p, v);
  EXPECT_NEAR(lat, 46.0005 * kDeg, 1e-12);
  EXPECT_NEAR(h, 410.0, 1e-9);
  // About 111 m of latitude and 20 m of height in 10 s: 11.3 m/s.
  EXPECT_NEAR(std::hypot(v[0], v[1], v[2]), std::hypot(111.2, 20.0) / 10.0, 0.05);
  // Past the last row the receiver stays at that row's position, and its velocity drops to zero
  // instead of continuing the last segment.
  SkyScenarioPosition(s.get(), 99.0, &lat, &lon, &h, p, v);
  EXPECT_NEAR(h, 420.0, 1e-9);
  EXPECT_EQ(v[0], 0.0);
  // A row out of order names the track file and its line.
  f = std::fopen(track.c_str(), "w");
  std::fputs("0 46 6 400\n5 46 6 400\n4 46 6 400\n", f);
  std::fclose(f);
  EXPECT_EQ(SkyScenarioParse(text.data(), static_cast<u32>(text.size()), name.c_str(), s.get(), &error), -35);
  EXPECT_NE(std::strstr(error.text, "walk.txt:3: malformed track row"), nullptr) << error.text;
  // A comment longer than any buffer is one line: the rows after it keep their numbers, and
  // a bad row after it is named by its own line.
  f = std::fopen(track.c_str(), "w");
  // The four numbers at the end of the comment are bait: a reader that took the long line in
  // pieces could mistake the tail for a track row, and the count would no longer be 2.
  std::fputs(("# " + std::string(1000, 'c') + " 1 2 3 4\n0 46 6 400\n5 46 6 400\n").c_str(), f);
  std::fclose(f);
  ASSERT_EQ(SkyScenarioParse(text.data(), static_cast<u32>(text.size()), name.c_str(), s.get(), &error), 0)
      << error.text;
  EXPECT_EQ(s->trackCount, 2);
  f = std::fopen(track.c_str(), "w");
  std::fputs(("# " + std::string(1000, 'c') + "\n0 46 6 400\nbad\n").c_str(), f);
  std::fclose(f);
  EXPECT_EQ(SkyScenarioParse(text.data(), static_cast<u32>(text.size()), name.c_str(), s.get(), &error), -35);
  EXPECT_NE(std::strstr(error.text, "walk.txt:3: malformed track row"), nullptr) << error.text;
  // The file goes first because rmdir removes only an empty directory.
  std::remove(track.c_str());
  rmdir(dir);
}

// The range is half open: 604800 = 7 * 86400 is already second 0 of the following week, so it is
// refused just like -1. The text has no receiver either, yet the range error must be the one
// reported.
TEST(SkyScenario, StartSecondsExcludeTheWeeksEnd) {
  for (const char* seconds : {"604800", "-1"}) {
    const std::string text = std::string("<scenario>\n<ephemeris file=\"n\"/>\n<start week=\"2190\" seconds=\"") +
                             seconds + "\"/>\n</scenario>\n";
    auto s = std::make_unique<TSkyScenario>();
    TSkyError error{};
    EXPECT_EQ(SkyScenarioParse(text.data(), static_cast<u32>(text.size()), "w.xml", s.get(), &error), -35);
    EXPECT_NE(std::strstr(error.text, "outside 0 <= seconds < 604800"), nullptr) << error.text;
  }
}

}  // namespace
