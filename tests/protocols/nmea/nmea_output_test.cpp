// Sentences the NMEA protocol writes, read back as a client reads NMEA 0183: the expected
// texts are written by hand from the standard's field layouts, and the checksum of every
// sentence is recomputed here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "support/log_capture.h"
#include "nmea_fixture.h"
#include "protocols/nmea/nmea_scramble.h"

namespace nmeatest {
namespace {

// Fields of each sentence, the address included (NMEA 0183 2.3 layouts).
const std::map<std::string, size_t> kFieldCounts = {
    {"GPGGA", 15}, {"GPGSA", 18}, {"GPRMC", 13}, {"GPGLL", 8}, {"GPVTG", 10}, {"GPZDA", 7},
};

// Checks the checksum of every line and the field count of the addresses in the table; others pass
// on their checksum alone. GSV varies in length: after the address, the number of sentences, the
// sentence's own number and the satellites in view come groups of four, so the fields beyond the
// first four must divide by 4.
void ExpectWellFormed(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    EXPECT_TRUE(NmeaChecksumOk(l)) << l;
    const std::vector<std::string> f = NmeaFields(l);
    auto count = kFieldCounts.find(f[0]);
    if (count != kFieldCounts.end()) {
      EXPECT_EQ(f.size(), count->second) << l;
    }
    if (f[0] == "GPGSV") {
      EXPECT_EQ((f.size() - 4) % 4, 0u) << l;
    }
  }
}

// The record is made by a function, so each case starts from a fresh one; sending can change the
// status in the record it is given. An address missing from expected is checked for its form only.
struct NavCase {
  const char* name;
  TQkNavResult (*make)();
  std::map<std::string, std::string> expected;  // address -> body
};

// The angles are written as degrees and minutes: 48.1173 has .1173 * 60 = 7.038 minutes and
// becomes 4807.0380. VTG gives the speed twice, 22.4 knots being 41.5 km/h. GSA pads its satellite
// list with empty fields up to twelve.
const NavCase kNavCases[] = {
    {"all six sentences of a valid fix",
     [] { return Fix(48.1173, 11.516666666666667, 545.4); },
     {{"GPGGA", "GPGGA,123519.50,4807.0380,N,01131.0000,E,1,08,0.7,545.4,M,,M,,0000"},
      {"GPGSA", "GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.5"},
      {"GPRMC", "GPRMC,123519.50,A,4807.0380,N,01131.0000,E,22.40,84.40,010122,,,A"},
      {"GPGLL", "GPGLL,4807.0380,N,01131.0000,E,123519.50,A,A"},
      {"GPVTG", "GPVTG,84.4,T,,,22.4,N,41.5,K,A"},
      {"GPZDA", "GPZDA,123519.50,01,01,2022,,"}}},
    {"south and west hemispheres",
     [] { return Fix(-33.5, 350.0, 100.0); },
     {{"GPGGA", "GPGGA,123519.50,3330.0000,S,01000.0000,W,1,08,0.7,100.0,M,,M,,0000"},
      {"GPGLL", "GPGLL,3330.0000,S,01000.0000,W,123519.50,A,A"}}},
    {"valid fix at 0/0",
     [] { return Fix(0.0, 0.0, 0.0); },
     {{"GPGGA", "GPGGA,123519.50,0000.0000,N,00000.0000,E,1,08,0.7,0.0,M,,M,,0000"}}},
    {"no fix at 0/0",
     [] {
       TQkNavResult n = Fix(0.0, 0.0, 0.0);
       // With status 2 a position of 0/0 is left out, whereas the valid fix at the same place
       // above is written with its zeros.
       n.status = 2;
       return n;
     },
     {{"GPGGA", "GPGGA,123519.50,,,,,0,0,0.7,0.0,M,,M,,0000"},
      {"GPGSA", "GPGSA,A,1,,,,,,,,,,,,,1.8,0.9,1.5"},
      {"GPRMC", "GPRMC,123519.50,V,,,,,0.00,84.40,010122,,,N"},
      {"GPGLL", "GPGLL,,,,,123519.50,V,N"},
      {"GPVTG", "GPVTG,84.4,T,,,0.0,N,0.0,K,N"}}},
    {"a held position (the navigation's other statuses) is published as no fix",
     [] {
       TQkNavResult n = Fix(48.1173, 11.516666666666667, 545.4);
       // Unlike 0/0, a real position is still written without a fix. Quality 0, mode N and status
       // V mark it, and the speed and the number of satellites go to zero.
       n.status = 9;
       // GSA carries the 99.0 as it is; the value written to GGA comes out as 40.0.
       n.hdop = 99.0;
       return n;
     },
     {{"GPGGA", "GPGGA,123519.50,4807.0380,N,01131.0000,E,0,0,40.0,545.4,M,,M,,0000"},
      {"GPGSA", "GPGSA,A,1,,,,,,,,,,,,,1.8,99.0,1.5"},
      {"GPRMC", "GPRMC,123519.50,V,4807.0380,N,01131.0000,E,0.00,84.40,010122,,,N"},
      {"GPGLL", "GPGLL,4807.0380,N,01131.0000,E,123519.50,V,N"},
      {"GPVTG", "GPVTG,84.4,T,,,0.0,N,0.0,K,N"}}},
    {"HDOP 2.0 compressed in GGA only",
     [] {
       TQkNavResult n = Fix(48.1173, 11.516666666666667, 545.4);
       n.hdop = 2.0;
       return n;
     },
     {{"GPGGA", "GPGGA,123519.50,4807.0380,N,01131.0000,E,1,08,1.2,545.4,M,,M,,0000"},
      {"GPGSA", "GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,2.0,1.5"}}},
    {"HDOP 0.005 leaves GGA empty, all DOPs 0 leave GSA empty",
     [] {
       TQkNavResult n = Fix(48.1173, 11.516666666666667, 545.4);
       // GGA leaves the field empty for so small a value, while its other fields are written as
       // usual.
       n.hdop = 0.005;
       n.pdop = n.vdop = 0.0;
       return n;
     },
     {{"GPGGA", "GPGGA,123519.50,4807.0380,N,01131.0000,E,1,08,,545.4,M,,M,,0000"},
      {"GPGSA", "GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,,,"}}},
    {"height of 16000.5 m is no fix",
     [] { return Fix(48.1173, 11.516666666666667, 16000.5); },
     {{"GPGGA", "GPGGA,123519.50,4807.0380,N,01131.0000,E,0,0,0.7,16000.5,M,,M,,0000"},
      {"GPGSA", "GPGSA,A,1,,,,,,,,,,,,,1.8,0.9,1.5"},
      {"GPRMC", "GPRMC,123519.50,V,4807.0380,N,01131.0000,E,0.00,84.40,010122,,,N"},
      {"GPGLL", "GPGLL,4807.0380,N,01131.0000,E,123519.50,V,N"},
      {"GPVTG", "GPVTG,84.4,T,,,0.0,N,0.0,K,N"}}},
    {"predicted fix reported as estimated, course not valid, three satellites",
     [] {
       TQkNavResult n = Fix(48.1173, 11.516666666666667, 545.4);
       n.flags = 0x01 | 0x10;
       // GSA takes only the first three satellites of the fix and reports type 2 instead of 3.
       n.satellitesUsed = 3;
       // VTG turns the negative heading into 270.0, while RMC leaves its course field empty for
       // this record.
       n.heading = -90.0;
       return n;
     },
     {{"GPGGA", "GPGGA,123519.50,4807.0380,N,01131.0000,E,6,03,0.7,545.4,M,,M,,0000"},
      {"GPGSA", "GPGSA,A,2,04,05,09,,,,,,,,,,1.8,0.9,1.5"},
      {"GPRMC", "GPRMC,123519.50,A,4807.0380,N,01131.0000,E,22.40,,010122,,,E"},
      {"GPGLL", "GPGLL,4807.0380,N,01131.0000,E,123519.50,A,E"},
      {"GPVTG", "GPVTG,270.0,T,,,22.4,N,41.5,K,A"}}},
    {"positions and values no receiver reports are written as no fix",
     [] {
       TQkNavResult n = Fix(0.0, 0.0, 0.0);
       // Values that are not numbers, or far out of range, must not reach the text: position and
       // HDOP stay empty, and height, speed and course are written as zero.
       n.latitude = std::nan("");
       n.longitude = 1e300;
       n.height = std::nan("");
       n.hdop = std::nan("");
       n.heading = std::nan("");
       n.velocity[0] = std::nan("");
       return n;
     },
     {{"GPGGA", "GPGGA,123519.50,,,,,0,0,,0.0,M,,M,,0000"},
      {"GPRMC", "GPRMC,123519.50,V,,,,,0.00,0.00,010122,,,N"}}},
};

TEST_F(NmeaProtocol, NavigationSentencesMatchTheirHandWrittenForms) {
  // VTG and ZDA are off by default and have to be enabled for the list of six addresses below to
  // match. Rate 1 writes a sentence with every entry.
  ASSERT_EQ(SetRate("VTG", "1"), 0);
  ASSERT_EQ(SetRate("ZDA", "1"), 0);
  for (const NavCase& c : kNavCases) {
    SCOPED_TRACE(c.name);
    TQkNavResult nav = c.make();
    // The start value differs from 0, so a result that was never filled in cannot pass for
    // success.
    int result = -100;
    const std::vector<std::string> lines = Sent(EQkMsgNavResult, &nav, &result);
    EXPECT_EQ(result, 0);
    ExpectWellFormed(lines);
    std::vector<std::string> addresses;
    for (const std::string& l : lines) addresses.push_back(NmeaFields(l)[0]);
    // The order of the sentences is fixed. The table's ten entries stay short of the sixtieth,
    // where a version sentence would be placed in front of them.
    EXPECT_EQ(addresses, (std::vector<std::string>{"GPGGA", "GPGSA", "GPRMC", "GPGLL", "GPVTG",
                                                   "GPZDA"}));
    for (const auto& [address, body] : c.expected) {
      EXPECT_EQ(NmeaBody(Find(lines, address)), body) << address;
    }
  }
}

TEST_F(NmeaProtocol, ImplausibleRecordsTurnIntoNoFixWithTheirLogLines) {
  struct Case {
    double latitude, longitude, height;
    u32 seconds;
    const char* code;
  };
  // Each row breaks one limit and keeps its other values plausible. 604800 is the number of
  // seconds in a week and thus the first time outside it; no log line is checked for that row.
  const Case cases[] = {
      {48.0, 11.0, 16000.5, 1000, "a5Y"}, {48.0, 11.0, -600.5, 1000, "a5X"},
      {90.5, 11.0, 100.0, 1000, "a5V"},   {48.0, -180.5, 100.0, 1000, "a5V"},
      {48.0, 360.5, 100.0, 1000, "a5V"},  {48.0, 11.0, 100.0, 604800, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    TQkNavResult nav = Fix(c.latitude, c.longitude, c.height);
    nav.time.seconds = c.seconds;
    const std::vector<std::string> lines = Sent(EQkMsgNavResult, &nav);
    // Sending writes the new status into the caller's record, which is how the test sees that the
    // record was judged implausible.
    EXPECT_EQ(nav.status, 2) << c.height << " " << c.seconds;
    EXPECT_EQ(NmeaFields(Find(lines, "GPRMC"))[2], "V");
    if (c.code != nullptr) {
      EXPECT_EQ(log.Count(c.code), 1u) << c.code;
    }
  }
  // Just inside the limits, with 15999 m and the last second of the week, the status must stay 0.
  TQkNavResult plausible = Fix(48.0, 11.0, 15999.0);
  plausible.time.seconds = 604799;
  Sent(EQkMsgNavResult, &plausible);
  EXPECT_EQ(plausible.status, 0);
}

TEST_F(NmeaProtocol, HelpersOfTheSentences) {
  char buffer[32];
  struct Angle {
    double degrees;
    s32 status;
    bool longitude;
    const char* text;
  };
  // The sign or a longitude beyond 180 chooses the hemisphere, and 180 itself counts as east. A
  // status other than 0 at 0/0 leaves only the commas. 89.99999999 has 59.9999994 minutes, which
  // are cut to 59.9999; rounding would give the impossible 60.0000.
  const Angle angles[] = {
      {-33.5, 0, false, "3330.0000,S,"}, {350.0, 0, true, "01000.0000,W,"},
      {-0.5, 0, true, "00030.0000,W,"},  {180.0, 0, true, "18000.0000,E,"},
      {0.0, 0, false, "0000.0000,N,"},   {0.0, 5, false, ",,"},
      {89.99999999, 0, false, "8959.9999,N,"},
  };
  for (const Angle& a : angles) {
    const int n = a.longitude ? FormatLongitude(a.degrees, buffer, sizeof(buffer), a.status)
                              : FormatLatitude(a.degrees, buffer, sizeof(buffer), a.status);
    EXPECT_EQ(std::string(buffer), a.text) << a.degrees;
    // The return value is the number of characters written, without the terminating zero.
    EXPECT_EQ(n, static_cast<int>(std::strlen(a.text)));
  }
  // "4830.0000,N," needs 12 characters and a zero, so a size of 8 is refused with an error.
  EXPECT_EQ(FormatLatitude(48.5, buffer, 8, 0), EQkOutOfBounds);

  const double east[3] = {0.0, 10.0, 0.0};
  // 10 m/s gives 19.438452 knots, so the factor in use is 1.9438452. The tolerance is tight enough
  // that 3600/1852 in its place would fail.
  EXPECT_NEAR(CalculateVelocity(east), 19.438452, 1e-9);
  // 0.004 m/s, under a hundredth of a knot, counts as standing still. At the other end 6000 m/s
  // would be about 11660 knots and is held at 10000.
  const double slow[3] = {0.004, 0.0, 0.0};
  EXPECT_EQ(CalculateVelocity(slow), 0.0);
  const double fast[3] = {6000.0, 0.0, 0.0};
  EXPECT_EQ(CalculateVelocity(fast), 10000.0);

  // The first argument is the number of satellites, the second the status. Four satellites give 3,
  // three give 2, and a status other than 0 gives 1 whatever the number.
  EXPECT_EQ(TypeOfSolution(8, 2), 1);
  EXPECT_EQ(TypeOfSolution(4, 0), 3);
  EXPECT_EQ(TypeOfSolution(3, 0), 2);
  EXPECT_EQ(TypeOfSolution(3, 5), 1);  // only status 0 is a fix
}

// ---- schedule ---------------------------------------------------------------------------

// The entries (1-based) among count navigation entries that carried a sentence of address.
std::vector<int> EntriesWith(NmeaProtocol* t, int count, const char* address,
                             std::vector<s32> statuses = {}) {
  std::vector<int> entries;
  for (int i = 1; i <= count; ++i) {
    // The record is built anew for each entry, since a send may change its status. Entries beyond
    // the end of statuses keep the status that Fix gives.
    TQkNavResult nav = Fix(48.0, 11.0, 100.0);
    if (static_cast<size_t>(i - 1) < statuses.size()) nav.status = statuses[i - 1];
    // The capture is cleared before each send, so a sentence found afterwards belongs to this
    // entry.
    gCaptured.clear();
    t->SendOne(EQkMsgNavResult, &nav);
    if (!Find(NmeaSplitLines(gCaptured), address).empty()) entries.push_back(i);
  }
  return entries;
}

TEST_F(NmeaProtocol, RatesScheduleTheSentences) {
  ASSERT_EQ(SetRate("GGA", "2"), 0);
  // A sentence whose rate has just been set is due at once and then every second entry, hence 1, 3
  // and 5.
  EXPECT_EQ(EntriesWith(this, 5, "GPGGA"), (std::vector<int>{1, 3, 5}));
  EXPECT_TRUE(EntriesWith(this, 3, "GPVTG").empty());  // rate 0 by default
  EXPECT_EQ(EntriesWith(this, 3, "GPRMC"), (std::vector<int>{1, 2, 3}));

  ASSERT_EQ(SetRate("RMC", "3"), 0);
  // With rate 3 the sentence would be due again at entry 4. The test stops after 2, so the next
  // one can only come from setting the rate anew.
  EXPECT_EQ(EntriesWith(this, 2, "GPRMC"), (std::vector<int>{1}));
  ASSERT_EQ(SetRate("RMC", "3"), 0);  // setting a rate makes it go out with the next entry
  EXPECT_EQ(EntriesWith(this, 1, "GPRMC"), (std::vector<int>{1}));

  // A change of validity writes every enabled sentence whatever the counters were.
  ASSERT_EQ(SetRate("GLL", "4"), 0);
  // Entry 1 follows from setting the rate, entry 3 from the status going from 0 to 2. Entry 4
  // keeps that status and is not due, and by rate alone the next would have been entry 5.
  EXPECT_EQ(EntriesWith(this, 4, "GPGLL", {0, 0, 2, 2}), (std::vector<int>{1, 3}));

  TQkVariant v{};
  ASSERT_EQ(QkCommGetParam(mgr_, "NMEA", "GLL", &v), 0);
  EXPECT_EQ(v.kind, static_cast<u32>(EQkVariantU32));
  EXPECT_EQ(v.value.u32Value, 4u);
  ASSERT_EQ(QkCommPropertySet(mgr_, "NMEA", "DR-REPORT", "OFF"), 0);
  EXPECT_EQ(nmea_->drReport, 0);
  ASSERT_EQ(QkCommPropertySet(mgr_, "NMEA", "DR-REPORT", "TRUE"), 0);
  EXPECT_EQ(nmea_->drReport, 1);

  TQkVariant rate{};
  rate.kind = EQkVariantU32;
  rate.value.u32Value = 1;
  // The setter and getter are taken from the table and called directly to reach their argument
  // checks: a 7 in the fifth place is out of bounds, and a null object gets a different code.
  EXPECT_EQ(gCommNmeaTable[0].setter(nmea_, "GGA", &rate, nullptr, 7, 0), EQkOutOfBounds);
  EXPECT_EQ(gCommNmeaTable[0].getter(nmea_, "GGA", &rate, nullptr, 7, 0), EQkOutOfBounds);
  EXPECT_EQ(gCommNmeaTable[0].setter(nullptr, "GGA", &rate, nullptr, 0, 0), EQkInvalidArgument);
}

TEST_F(NmeaProtocol, VersionSentenceAtStartAndBeforeEverySixtiethEntry) {
  // What was written at the start is exactly one sentence. It also serves below as the pattern by
  // which a later version sentence is recognised.
  const std::vector<std::string> start = NmeaSplitLines(startup_);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_TRUE(NmeaChecksumOk(start[0])) << start[0];
  EXPECT_EQ(NmeaBody(start[0]), "PQKDV,Version 0.0 Build 3 Date 13/05/2013 ");
  for (int entry = 1; entry <= 120; ++entry) {
    TQkNavResult nav = Fix(48.0, 11.0, 100.0);
    const std::vector<std::string> lines = Sent(EQkMsgNavResult, &nav);
    ASSERT_FALSE(lines.empty());
    const bool version = lines[0] == start[0];
    // Over 120 entries the version appears at 60 and 120 only, as the first line and ahead of that
    // entry's own GGA.
    EXPECT_EQ(version, entry % 60 == 0) << entry;
    if (version) {
      EXPECT_EQ(NmeaFields(lines[1])[0], "GPGGA");
    }
  }
}

// ---- GSV ----------------------------------------------------------------------------------

TQkSatInfoList Satellites(std::vector<int> svids) {
  // The values follow from the place in the list: entry i gets SNR 30+i, elevation 10+i and
  // azimuth 100+i, so a written sentence can be traced back to its entry. The count is taken from
  // svids even when there are more than the array holds; only the filling stops at its end.
  TQkSatInfoList list{};
  list.count = static_cast<u16>(svids.size());
  for (size_t i = 0; i < svids.size() && i < kQkSatInfoEntries; ++i) {
    list.entries[i] = TQkSatInfo{static_cast<u8>(svids[i]), 30.0f + static_cast<float>(i),
                                 10 + static_cast<s32>(i), 100 + static_cast<s32>(i)};
  }
  return list;
}

std::vector<int> GsvOrder(const std::vector<std::string>& lines) {
  std::vector<int> order;
  for (const std::string& l : lines) {
    const std::vector<std::string> f = NmeaFields(l);
    // The satellite ids stand in field 4 and in every fourth field after it; the fields before
    // them are the header.
    for (size_t i = 4; i < f.size(); i += 4) order.push_back(std::stoi(f[i]));
  }
  return order;
}

TEST_F(NmeaProtocol, GsvSetsKeepEachSatellitesPlace) {
  TQkSatInfoList first = Satellites({5, 12, 20});
  EXPECT_EQ(GsvOrder(Sent(EQkMsgSatInfoResult, &first)), (std::vector<int>{5, 12, 20}));
  // Satellite 5 is gone, 12 and 20 move up in their old order, and the new 3 goes to the end
  // although it was listed before 20.
  TQkSatInfoList second = Satellites({12, 3, 20});
  EXPECT_EQ(GsvOrder(Sent(EQkMsgSatInfoResult, &second)), (std::vector<int>{12, 20, 3}));
  // Satellites already known stay in front as 12, 20, 3. The two new ones are appended in
  // ascending order, 1 before 30, and not in the order of the list.
  TQkSatInfoList third = Satellites({30, 3, 1, 20, 12});
  EXPECT_EQ(GsvOrder(Sent(EQkMsgSatInfoResult, &third)), (std::vector<int>{12, 20, 3, 1, 30}));
}

TEST_F(NmeaProtocol, GsvSentencesAndTheirLimits) {
  // Five satellites need two sentences and come out by ascending id. An elevation of -5 is written
  // as 00, an azimuth of -10 as 350, an SNR of 300.9 as 44 (300 - 256) and one that is not a
  // number as 00.
  TQkSatInfoList five = Satellites({7, 2, 9, 4, 1});
  five.entries[1].elevation = -5;   // below the horizon
  five.entries[2].azimuth = -10;
  five.entries[3].snr = 300.9f;      // written from the low 8 bits of 300
  five.entries[4].snr = std::nanf("");
  std::vector<std::string> lines = Sent(EQkMsgSatInfoResult, &five);
  ASSERT_EQ(lines.size(), 2u);
  ExpectWellFormed(lines);
  EXPECT_EQ(NmeaBody(lines[0]), "GPGSV,2,1,05,01,14,104,00,02,00,101,31,04,13,103,44,07,10,100,30");
  EXPECT_EQ(NmeaBody(lines[1]), "GPGSV,2,2,05,09,12,350,32");

  // An empty list is still reported, with one sentence that says 00 satellites, so a client learns
  // that none are left.
  TQkSatInfoList none = Satellites({});
  lines = Sent(EQkMsgSatInfoResult, &none);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], NmeaWithChecksum("GPGSV,1,1,00,"));

  LogCapture log;
  TQkSatInfoList seventeen = Satellites({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // The count is raised by hand to one more than the 16 entries of the list. The set is refused
  // whole and not cut down to 16.
  seventeen.count = 17;
  int result = 0;
  EXPECT_TRUE(Sent(EQkMsgSatInfoResult, &seventeen, &result).empty());
  EXPECT_EQ(result, EQkOutOfBounds);
  EXPECT_EQ(log.Count("a5U,17,16"), 1u);

  // One id out of range discards the set, the good satellite 3 included.
  TQkSatInfoList bad = Satellites({3, 33});
  EXPECT_TRUE(Sent(EQkMsgSatInfoResult, &bad, &result).empty());
  EXPECT_EQ(result, EQkOutOfBounds);
  EXPECT_EQ(log.Count("c2W,33"), 1u);
  EXPECT_EQ(SendOne(EQkMsgSatInfoResult, nullptr), EQkInvalidArgument);

  // A corrupt order memory stops the set.
  TQkSatInfoList one = Satellites({3});
  nmea_->gsvOrder[0] = 40;
  EXPECT_TRUE(Sent(EQkMsgSatInfoResult, &one, &result).empty());
  EXPECT_EQ(result, EQkOutOfBounds);
  // The entry is put back before the read position is spoilt, so each of the two refusals has a
  // single cause, and the two log lines counted below belong to one each.
  nmea_->gsvOrder[0] = 0;
  nmea_->gsvReadPosition = 33;
  EXPECT_TRUE(Sent(EQkMsgSatInfoResult, &one, &result).empty());
  EXPECT_EQ(result, EQkOutOfBounds);
  EXPECT_EQ(log.Count("c2V"), 2u);
  nmea_->gsvReadPosition = 0;

  // A satellite listed twice is written once.
  TQkSatInfoList twice = Satellites({8, 8, 6});
  // The number in view is 02 although the list counts three. The compared text stops after the
  // first digit of the first id, so it does not depend on which satellite leads.
  EXPECT_EQ(NmeaBody(Sent(EQkMsgSatInfoResult, &twice)[0]).substr(0, 14), "GPGSV,1,1,02,0");
}

TEST_F(NmeaProtocol, GrowingOrVanishingSatellitesRestartTheSchedule) {
  // With rate 3 the set would go out with the first, fourth and seventh entry; the checks below
  // show which changes break into that rhythm.
  ASSERT_EQ(SetRate("GSV", "3"), 0);
  TQkSatInfoList two = Satellites({1, 2});
  TQkSatInfoList three = Satellites({1, 2, 3});
  TQkSatInfoList none = Satellites({});
  EXPECT_FALSE(Sent(EQkMsgSatInfoResult, &two).empty());
  EXPECT_TRUE(Sent(EQkMsgSatInfoResult, &two).empty());
  EXPECT_FALSE(Sent(EQkMsgSatInfoResult, &three).empty());  // more satellites
  EXPECT_TRUE(Sent(EQkMsgSatInfoResult, &two).empty());     // fewer: no restart
  // The third entry restarted the count, so by rate the next set would be due with the sixth. This
  // fifth one goes out only because the satellites vanished.
  EXPECT_FALSE(Sent(EQkMsgSatInfoResult, &none).empty());   // none left
}

// ---- proprietary sentences ------------------------------------------------------------------

TEST_F(NmeaProtocol, ProprietarySentences) {
  // A property value can be held as text or as a number, and both kinds have to appear as plain
  // text in the sentence.
  TQkVariant five{};
  five.kind = EQkVariantText;
  five.value.text = "5";
  TQkVariant seven{};
  seven.kind = EQkVariantU32;
  seven.value.u32Value = 7;
  TQkPropertyRequest textValue{"CONFIG/TRACKING/PERIOD", &five};
  TQkPropertyRequest numberValue{"GGA", &seven};
  TQkCommandRequest acs{};
  acs.code = 31;
  acs.value = 2;
  TQkCommandRequest echo{};
  echo.code = 23;
  echo.value = 7;
  TQkCommandRequest clear{};
  clear.code = 19;
  clear.parameter = 6;
  TQkCommandRequest bias{};
  // For the bias commands the text in argument takes the place of the numeric parameter. With no
  // argument set, as in biasDown, the field stays empty and the comma in front of it remains.
  bias.code = 18;
  bias.argument = "5S";
  TQkCommandRequest biasDown{};
  biasDown.code = 21;
  char status[] = "FN, 03,1234";
  struct Case {
    u16 type;
    void* payload;
    const char* body;
  };
  // The type picks the verb, VAL, SET or GET. A command code is written by its name, followed by
  // value and parameter: code 19 with parameter 6 gives "CLE,0,6".
  const Case cases[] = {
      {EQkMsgStatus, status, "PQKDS,FN, 03,1234"},
      {EQkMsgProperty, &textValue, "PQKDP,VAL,CONFIG/TRACKING/PERIOD,5"},
      {EQkMsgProperty, &numberValue, "PQKDP,VAL,GGA,7"},
      {EQkMsgPropSet, &textValue, "PQKDP,SET,CONFIG/TRACKING/PERIOD,5"},
      {u16(EQkMsgPropGet | kQkMessageRequest), &numberValue, "PQKDP,GET,GGA,7"},
      {EQkMsgCommand, &acs, "PQKDC,ACS,2,0"},
      {EQkMsgCommand, &echo, "PQKDC,REC,7,0"},
      {EQkMsgCommand, &clear, "PQKDC,CLE,0,6"},
      {EQkMsgCommand, &bias, "PQKDC,BIASINC,0,5S"},
      {EQkMsgCommand, &biasDown, "PQKDC,BIASDEC,0,"},
  };
  for (const Case& c : cases) {
    int result = -100;
    const std::vector<std::string> lines = Sent(c.type, c.payload, &result);
    EXPECT_EQ(result, 0) << c.body;
    ASSERT_EQ(lines.size(), 1u) << c.body;
    EXPECT_EQ(lines[0], NmeaWithChecksum(c.body));
  }
  // The splitter hands out lines without their ends, so the "\r\n" is looked for in the raw
  // capture.
  EXPECT_EQ(gCaptured.substr(gCaptured.size() - 2), "\r\n");

  TQkCommandRequest unknown{};
  // A code without a name cannot be written: the send reports EQkNotFound and the capture stays
  // empty.
  unknown.code = 99;
  int result = 0;
  EXPECT_TRUE(Sent(EQkMsgCommand, &unknown, &result).empty());
  EXPECT_EQ(result, EQkNotFound);
  for (u16 type : {EQkMsgProperty, EQkMsgPropSet, EQkMsgCommand, EQkMsgStatus, EQkMsgXlog,
                   EQkMsgNavResult}) {
    EXPECT_EQ(SendOne(type, nullptr), EQkInvalidArgument) << type;
  }
}

TEST_F(NmeaProtocol, OverlongTextsAreRefusedWhole) {
  LogCapture log;
  // "$PQKDS," and 1012 characters end at 1019, which leaves exactly "*HH\r\n" of the 1024.
  std::string fits(1012, 'x');
  std::vector<std::string> lines = Sent(EQkMsgStatus, fits.data());
  ASSERT_EQ(lines.size(), 1u);
  // The 2 stands for the "\r\n" that splitting took off the line.
  EXPECT_EQ(lines[0].size() + 2, 1024u);
  // One character more leaves no room for the checksum and the line end, and nothing is sent, not
  // even a shortened sentence.
  std::string overlong(1013, 'x');
  int result = 0;
  EXPECT_TRUE(Sent(EQkMsgStatus, overlong.data(), &result).empty());
  EXPECT_EQ(result, EQkOutOfBounds);
  // Counted before the next text is sent, so the line belongs to the text of 1013 characters
  // alone.
  EXPECT_EQ(log.Count("a6c"), 1u);
  std::string huge(5000, 'y');
  TQkVariant v{};
  v.kind = EQkVariantText;
  v.value.text = huge.c_str();
  TQkPropertyRequest request{"CONFIG/X", &v};
  EXPECT_TRUE(Sent(EQkMsgProperty, &request, &result).empty());
  EXPECT_EQ(result, EQkOutOfBounds);
}

TEST_F(NmeaProtocol, ScrambledLogBatchesCarryNoDelimitersAndComeBack) {
  // The fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 random(38);
  std::vector<std::string> texts = {"VER,0.0,3,88e0123;05,a5Y,16000.500000,16000.000000;",
                                    "\x05\x05 plain", ""};
  for (int i = 0; i < 200; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(random() % 71);
    while (static_cast<int>(t.size()) < n) {
      // The characters run from 0x20 to 0x7E. "$" and "*" are passed over, because a text that
      // holds them does not survive the round trip.
      const char c = static_cast<char>(0x20 + random() % 0x5F);
      if (c != '$' && c != '*') t.push_back(c);
    }
    texts.push_back(t);
  }
  for (std::string& text : texts) {
    if (text.empty()) continue;
    // The payload is a separate, writable and zero-terminated copy, so text stays available for
    // the comparison.
    std::vector<char> payload(text.begin(), text.end());
    payload.push_back('\0');
    const std::vector<std::string> lines = Sent(EQkMsgXlog, payload.data());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(NmeaChecksumOk(lines[0])) << lines[0];
    ASSERT_EQ(lines[0].compare(0, 7, "$PQKXL,"), 0);
    // The body has no "$", so the scrambled part begins after the six characters of "PQKXL,".
    std::string scrambled = NmeaBody(lines[0]).substr(6);
    EXPECT_EQ(scrambled.find_first_of("$*\x7f"), std::string::npos) << text;
    // Descrambling works in place and keeps the length, so the string can be compared without
    // being resized.
    QkNmeaXLogDescramble(scrambled.data(), static_cast<u32>(scrambled.size()));
    EXPECT_EQ(scrambled, text);
    // What the capture reader recovers from the line as it was written.
    const std::string written = lines[0] + "\r\n";
    char plain[1024];
    // The reader takes the complete line with its line end, checks it, and returns the length of
    // the plain text.
    EXPECT_EQ(QkNmeaXLogPayload(written.c_str(), static_cast<u32>(written.size()), plain,
                                sizeof(plain)),
              static_cast<int>(text.size()));
    EXPECT_EQ(std::string(plain), text);
  }
  char plain[16];
  // Position 7 is the first character after "$PQKXL,". Changing it while the checksum stays as it
  // was makes the line fail the checksum test; the two cases below have valid checksums and fail
  // for their address and their length.
  const std::string flipped = NmeaWithChecksum("PQKXL,abc").replace(7, 1, "x");
  EXPECT_EQ(QkNmeaXLogPayload(flipped.c_str(), static_cast<u32>(flipped.size()), plain, 16),
            EQkGeneralError);
  const std::string other = NmeaWithChecksum("PQKDS,abc");
  EXPECT_EQ(QkNmeaXLogPayload(other.c_str(), static_cast<u32>(other.size()), plain, 16),
            EQkInvalidData);
  const std::string longer = NmeaWithChecksum("PQKXL," + std::string(20, 'a'));
  EXPECT_EQ(QkNmeaXLogPayload(longer.c_str(), static_cast<u32>(longer.size()), plain, 16),
            EQkOutOfBounds);
  // Text that holds the delimiters is sent without them, but cannot be restored.
  std::string delimiters = "a$b*c";
  QkNmeaXLogScramble(delimiters.data(), 5);
  EXPECT_EQ(delimiters.find_first_of("$*"), std::string::npos);
}

TEST_F(NmeaProtocol, ContainersAndOtherTypes) {
  LogCapture log;
  TQkNavResult nav = Fix(48.0, 11.0, 100.0);
  TQkSatInfoList sats = Satellites({3, 4});
  int notification = 6145;
  TQkCommMessage m{};
  // The message holds four entries, of which only the navigation and the satellite entry produce
  // sentences. The other two types are passed over, with their payloads null or not, and do not
  // turn the result into an error.
  m.count = 4;
  m.entries[0] = {EQkMsgNavResult, {}, &nav};
  m.entries[1] = {EQkMsgSatInfoResult, {}, &sats};
  m.entries[2] = {EQkMsgRawResult, {}, nullptr};
  m.entries[3] = {EQkMsgNotification, {}, &notification};
  gCaptured.clear();
  EXPECT_EQ(QkCommProtocolNmeaSend(&nmea_->head, &m), 0);
  const std::vector<std::string> lines = NmeaSplitLines(gCaptured);
  ASSERT_EQ(lines.size(), 5u);  // GGA, GSA, RMC, GLL, then one GSV
  EXPECT_EQ(NmeaFields(lines[4])[0], "GPGSV");
  EXPECT_EQ(log.Count("a61,14"), 1u);
  // A message without entries is valid and has nothing to write; it differs from a null message,
  // which is refused below.
  m.count = 0;
  EXPECT_EQ(QkCommProtocolNmeaSend(&nmea_->head, &m), 0);
  EXPECT_EQ(QkCommProtocolNmeaSend(nullptr, &m), EQkInvalidArgument);
  EXPECT_EQ(QkCommProtocolNmeaSend(&nmea_->head, nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkCommProtocolNmeaCreate(nullptr, nullptr), EQkNullPointer);
  EXPECT_EQ(QkCommProtocolNmeaStart(nullptr), EQkNullPointer);
  EXPECT_EQ(QkCommProtocolNmeaStop(nullptr), EQkNullPointer);
  EXPECT_EQ(CalcChecksumAndSend(nmea_, 0, 0), EQkInvalidArgument);
}

TEST_F(NmeaProtocol, StoppedInterfacesAreNotWritten) {
  ASSERT_EQ(QkCommStop(mgr_), 0);
  EXPECT_EQ(QkCommStop(mgr_), 0);  // stopping twice is harmless
  TQkNavResult nav = Fix(48.0, 11.0, 100.0);
  // The send is still called after the stop, but nothing may reach the capture.
  EXPECT_TRUE(Sent(EQkMsgNavResult, &nav).empty());
}

}  // namespace
}  // namespace nmeatest

#ifdef SORVANE_XLOG_TOOL
namespace nmeatest {
namespace {

std::string ReadFile(const std::string& path) {
  std::string text;
  // A file that cannot be opened gives an empty text, so the comparison in the test fails instead
  // of the read.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// sorvane-xlog on a capture of the protocol's own output: two compact-log batches in 71-character
// pieces among navigation sentences come back whole, one a line; a damaged piece is reported.
TEST_F(NmeaProtocol, TheLogReaderRestoresTheBatchesOfACapture) {
  // The first batch has 125 characters and is sent in pieces of 71 and 54; the second has 28 and
  // fits in one. The reader has to join the first two and keep the batches apart.
  const std::string batches[2] = {
      "VER,0.0,3,88e0123;05,a5Y,16000.500000,16000.000000;0a,a66,48;0b,c2W,33;11,aE5,1,34;"
      "14,d1P,3,QKAGPS_CMD_RESET_TO_WARM_START,1;",
      "VER,0.0,3,88e0124;00,a61,14;"};
  std::string capture;
  for (const std::string& batch : batches) {
    TQkNavResult nav = Fix(48.0, 11.0, 100.0);
    // Each batch is preceded by navigation sentences, which the reader must pass over.
    for (const std::string& l : Sent(EQkMsgNavResult, &nav)) capture += l + "\r\n";
    for (size_t at = 0; at < batch.size(); at += 71) {
      std::string piece = batch.substr(at, 71);
      const std::vector<std::string> lines = Sent(EQkMsgXlog, piece.data());
      ASSERT_EQ(lines.size(), 1u);
      capture += lines[0] + "\r\n";
    }
  }
  std::string damaged = NmeaSplitLines(capture).back();
  // Index 9 lies inside the scrambled text. Choosing between 'x' and 'y' makes sure that the
  // character really changes, while the checksum stays the old one.
  damaged[9] = damaged[9] == 'x' ? 'y' : 'x';
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  char folder[] = "/tmp/sorvane-xlog-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  {
    FILE* f = std::fopen((dir + "/capture.nmea").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(capture.data(), 1, capture.size(), f);
    std::fclose(f);
  }
  // The output and the error texts go to separate files, so the restored batches can be compared
  // exactly. The same command is used again for the damaged capture.
  const std::string run = std::string(SORVANE_XLOG_TOOL) + " " + dir + "/capture.nmea >" + dir +
                          "/out.txt 2>" + dir + "/err.txt";
  EXPECT_EQ(std::system(run.c_str()), 0);
  EXPECT_EQ(ReadFile(dir + "/out.txt"), batches[0] + "\n" + batches[1] + "\n");

  {
    // The damaged line is appended to the good capture, so it alone accounts for the different
    // exit status.
    FILE* f = std::fopen((dir + "/capture.nmea").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::string line = damaged + "\r\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  EXPECT_NE(std::system(run.c_str()), 0);
  EXPECT_NE(ReadFile(dir + "/err.txt").find("checksum does not match"), std::string::npos);
  // The files have to go first, because rmdir removes only an empty directory.
  for (const char* name : {"/capture.nmea", "/out.txt", "/err.txt"}) {
    std::remove((dir + name).c_str());
  }
  ::rmdir(folder);
}

}  // namespace
}  // namespace nmeatest
#endif

namespace nmeatest {
namespace {

TEST_F(NmeaProtocol, EveryStartedInterfaceGetsTheSentenceAndTheWorstResultIsKept) {
  // A second interface is attached next to the one the fixture already uses, and QkCommStart is
  // called again so that it is started too.
  ASSERT_EQ(QkCommCreateObject(mgr_, "SECOND", "CALLBACK", nullptr), 0);
  ASSERT_EQ(QkCommAttachInterface(mgr_, "NMEA", "SECOND"), 0);
  ASSERT_EQ(QkCommStart(mgr_), 0);
  char text[] = "two lines";
  int result = 0;
  // The second line has no target yet: its failure is the sentence's result, the first still
  // gets the sentence.
  EXPECT_EQ(Sent(EQkMsgStatus, text, &result).size(), 1u);
  EXPECT_EQ(result, EQkNotFound);
  // The target is registered under the name of the interface. It is the same Capture the first one
  // writes to, so one send now leaves the sentence twice in the captured text.
  ASSERT_EQ(QkContextRegister("SECOND", reinterpret_cast<void*>(&Capture)), 0);
  const std::vector<std::string> lines = Sent(EQkMsgStatus, text, &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
}

}  // namespace
}  // namespace nmeatest
