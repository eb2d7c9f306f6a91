// The unaided acquisition: SNR ranking helpers, work size, argument checks, hypothesis count,
// the status rules between hypotheses, the blind groups, the plain path, and a blind search of
// a simulated-sky snap whose satellites must come out at their true code phase and Doppler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_sort.h"
#include "common/result_codes.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/sky_visible.h"

namespace {

// Sets the code phase to ten times the svid, so svid 3 carries 30.0; a test can then tell that a
// whole record moved and not just its svid.
TQkSatMeasurement Entry(int svid, float snr, u16 status = 0, float doppler = 0.0f) {
  TQkSatMeasurement m{};
  m.svid = static_cast<s8>(svid);
  m.snr = snr;
  m.status = status;
  m.doppler = doppler;
  m.codePhase = static_cast<float>(svid) * 10.0f;
  return m;
}

TEST(AutoNcfixSort, StrongestFirstAndTheFirstWeakIndex) {
  TQkSatMeasurement src[5] = {Entry(1, 5.0f), Entry(2, 12.0f), Entry(3, 9.0f), Entry(4, 20.0f), Entry(5, 7.0f)};
  TQkSatMeasurement dst[5]{};
  s16 order[5];
  float floats[5];
  // Of the SNRs 5, 12, 9, 20 and 7, the first lies under the 6 dB floor, and the limit of three
  // leaves out svid 5 at 7 dB. What remains is 20, 12 and 9 dB, hence svids 4, 2 and 3.
  EXPECT_EQ(sortRawResultsBySNR(5, 6.0f, 3, src, dst, order, floats), 3);
  const int expected[3] = {4, 2, 3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dst[i].svid, expected[i]);
    // The source list is reordered as well as the destination, so a caller may go on with either;
    // the code phase proves that complete entries were moved.
    EXPECT_EQ(src[i].svid, expected[i]);
    EXPECT_EQ(src[i].codePhase, static_cast<float>(expected[i]) * 10.0f);
  }
  EXPECT_EQ(order[0], 2);  // 9 dB is the first kept SNR below 6 + 3.5
  TQkSatMeasurement one[1] = {Entry(7, 30.0f)};
  EXPECT_EQ(sortRawResultsBySNR(1, 6.0f, 5, one, dst, order, floats), 1);
  // The only entry has 30 dB, well above the 9.5 dB level, so there is no weak index and the first
  // element reads -1.
  EXPECT_EQ(order[0], -1);
}

TEST(AutoNcfixSort, FoundOnlyWithStatusFourAndResets) {
  const TQkSatMeasurement list[3] = {Entry(3, 9.0f, 6), Entry(8, 9.0f, 4), Entry(9, 9.0f, 4)};
  // An entry counts as found only with status 4 and gives 32767. Svid 3 is in the list but has
  // status 6, so it gives 0 like an absent one.
  EXPECT_EQ(searchSVidFound(8, list, 3), 32767);
  EXPECT_EQ(searchSVidFound(3, list, 3), 0);
  EXPECT_EQ(searchSVidFound(9, list, 2), 0);  // beyond n
  TQkSatMeasurement m[2] = {Entry(4, 9.0f, 4), Entry(5, 9.0f, 3)};
  m[0].kind = 7;
  m[0].integrationMs = 128;
  // The reset clears svid, SNR and status but leaves kind and integration time alone, so those two
  // may be stale afterwards. With a length of 1 the second entry must stay untouched.
  QkAgpsMeasureReset(m, 1);
  EXPECT_EQ(m[0].svid, 0);
  EXPECT_EQ(m[0].snr, 0.0f);
  EXPECT_EQ(m[0].status, 0);
  EXPECT_EQ(m[0].kind, 7);
  EXPECT_EQ(m[0].integrationMs, 128);
  EXPECT_EQ(m[1].svid, 5);
  TQkAidingList a{};
  a.count = 3;
  // Entry 32 lies far beyond the count of 3; the reset has to clear the whole array and not just
  // the entries in use.
  a.entries[32].svid = 9;
  AgpsAidingReset(&a);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.entries[32].svid, 0);
}

TEST(AutoNcfixSizes, MemSizeAndHypotheses) {
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  // This equals 15 * 32768 + 235224, so the two-profile setting below needs one more block of
  // 32768 bytes than the default.
  EXPECT_EQ(AutonomousNCFIX_MemSize(&t), 726744u);
  t.profiles = 2;
  EXPECT_EQ(AutonomousNCFIX_MemSize(&t), 16u * 32768u + 235224u);
  // With span 0 the drift error limit in ppm decides the count: 13, 19 and 25 are the centre plus
  // 6, 9 and 12 pairs. A non-zero span is taken as the count itself, capped at 29.
  EXPECT_EQ(AutonomousNcfixHypotheses(0, 0.0f), 13);
  EXPECT_EQ(AutonomousNcfixHypotheses(0, 4.3f), 25);
  EXPECT_EQ(AutonomousNcfixHypotheses(0, 2.0f), 19);
  EXPECT_EQ(AutonomousNcfixHypotheses(9, 0.0f), 9);
  EXPECT_EQ(AutonomousNcfixHypotheses(40, 0.0f), 29);
  // Hypotheses are numbered from 1 and alternate around zero in 1000 Hz steps, the positive side
  // first, so k = 6 gives +3000 Hz. The status rules further down depend on this numbering.
  const float offsets[6] = {0.0f, 1000.0f, -1000.0f, 2000.0f, -2000.0f, 3000.0f};
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(AutonomousNcfixHypothesisOffset(k), offsets[k - 1]) << k;
}

// A call of the unaided manager with its own request, pad, candidate table and lists.
struct AutoCall {
  TQkSnapRequest request{};
  TQkNcfixThresholds thresholds = QkNcfixThresholdsDefault();
  std::vector<u8> pad;
  std::vector<u8> raw;
  TQkSatMeasurement results[33]{};
  u16 count = 0;
  u8 state = 1;
  // 0.25 is exact in binary, so tests can compare the returned offset with plain equality.
  float offset = 0.25f;
  // Input and output: a run replaces the number asked for by the number delivered, so it must be
  // set again before the next run.
  u8 wanted = 4;
  u8 abort = 0;
  float driftLimit = 0.0f;
  s8 span = 0;
  u8 sort = 0;
  TQkAidingList aiding{};
  TQkRequiredSats candidates{};

  AutoCall(int ms, int bits) {
    request.snapLength = static_cast<u32>(ms);
    request.requestedLength = static_cast<u16>(ms);
    request.sampleFormat = static_cast<u8>(bits);
    // The pad is sized for the thresholds as they are at construction; a test that raises the
    // number of profiles afterwards has to resize it.
    pad.resize(AutonomousNCFIX_MemSize(&thresholds));
    // One millisecond holds 1024 complex samples, which is 2048 values: 256 bytes at 1 bit and 512
    // at 2 bits. A 64-ms snap of 2-bit samples takes 32768 bytes.
    raw.assign(static_cast<size_t>(ms) * (bits == 1 ? 256u : 512u), 0);
    Candidates(1, 32);
  }
  // Keeps all 32 svids in the table and marks those outside first..last as excluded; the count
  // covers only the rest. Candidates(1, 20) gives a count of 20 with 12 entries excluded.
  void Candidates(int first, int last) {
    candidates = {};
    for (int i = 0; i < 32; ++i) {
      candidates.svid[i] = static_cast<u16>(i + 1);
      candidates.excluded[i] = (i + 1 < first || i + 1 > last) ? 1 : 0;
    }
    candidates.count = static_cast<u16>(last - first + 1);
  }
  // Appends without checking the limit of ten entries, which lets a test build a list that the
  // argument check must refuse.
  void Aid(int svid, double doppler) {
    TQkSatAiding& a = request.aiding.entries[request.aiding.count++];
    a.svid = static_cast<s8>(svid);
    a.doppler = static_cast<float>(doppler);
  }
  // The aiding list is copied afresh from the request on each run, so the two lists agree at
  // entry. Pad address and size are read here too, so a pad resized by a test takes effect. Count,
  // results and wanted keep what the previous run left in them.
  int Run(void* coprocessor = nullptr) {
    aiding = request.aiding;
    return DoAutonomousNCFix(0, nullptr, &request, raw.data(), pad.data(), static_cast<u32>(pad.size()), &thresholds,
                             driftLimit, &count, results, &state, &offset, &wanted, &aiding, &candidates, &abort,
                             span, coprocessor, 0, 0, sort);
  }
  const TQkSatMeasurement* Find(int svid) const {
    for (int i = 0; i < count; ++i)
      if (results[i].svid == svid) return &results[i];
    return nullptr;
  }
};

// Noise of the chip's 2-bit packing: a sky with no satellite in it.
std::vector<u8> NoiseSnap(int ms, int seed) {
  // The scenario still names PRN 1, but at 0 dB-Hz it is far too weak to be detected. The seed
  // selects the noise.
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{1, 0.0}}, 0.0, seed));
  // If the sky cannot be built the vector is empty, which the caller must expect.
  return sky ? chipsnap::RenderSnap(sky.get(), ms, 2) : std::vector<u8>{};
}

struct BadCase {
  const char* name;
  // A plain function pointer is enough because the spoiling lambdas capture nothing; each gets the
  // call object as its argument.
  void (*spoil)(AutoCall*);
  const char* code;
};

TEST(AutoNcfixChecks, BadArgumentBlocksRefusedWithTheirCodes) {
  const BadCase cases[] = {
      {"pad", [](AutoCall* c) { c->pad.resize(94515); }, "aT2,94515,94516"},
      {"capture", [](AutoCall* c) { c->request.captureMode = 1; }, "aT0"},
      {"short", [](AutoCall* c) { c->request.requestedLength = 8; }, "aSZ,8"},
      {"long", [](AutoCall* c) { c->request.requestedLength = 8192; }, "aSZ,8192"},
      {"entries", [](AutoCall* c) { for (int i = 0; i < 11; ++i) c->Aid(i + 1, 0.0); }, "aSX,11"},
      {"svid", [](AutoCall* c) { c->Aid(38, 0.0); }, "aSW,38"},
      {"doppler", [](AutoCall* c) { c->Aid(3, 100001.0); }, "aSV,100001"},
      {"raw", [](AutoCall* c) { c->raw.clear(); c->raw.shrink_to_fit(); }, "aSU"},
      {"wanted", [](AutoCall* c) { c->wanted = 33; }, "aSN,33,32"},
  };
  // Each case starts from a fresh valid call and spoils one thing, so the logged code belongs to
  // that fault alone. Several values sit just past their limit, such as 94515 bytes where 94516
  // are needed.
  for (const BadCase& bad : cases) {
    AutoCall c(64, 2);
    bad.spoil(&c);
    LogCapture log;
    // Taken after the spoiling, so the comparison shows that a refused call leaves the requested
    // length as the caller set it, even when that length is the bad value.
    const TQkSnapRequest before = c.request;
    EXPECT_EQ(c.Run(), kAutoNcfixBadArguments) << bad.name;
    EXPECT_TRUE(log.Has(bad.code)) << bad.name;
    EXPECT_TRUE(log.Has("aU2")) << bad.name;
    EXPECT_EQ(c.request.requestedLength, before.requestedLength) << bad.name;
    EXPECT_EQ(c.count, 0) << bad.name;
  }
  // A missing request and a missing candidate table.
  AutoCall c(64, 2);
  LogCapture log;
  // The manager is called directly because Run() passes the addresses of its own members and so
  // cannot hand over a null request or candidate table.
  EXPECT_EQ(AutonomousNCFix_Mngr(0, nullptr, c.raw.data(), c.pad.data(), static_cast<u32>(c.pad.size()),
                                 &c.thresholds, 0.0f, &c.count, c.results, &c.state, &c.offset, &c.wanted, nullptr,
                                 &c.candidates, &c.abort, 0, 0, 0),
            kAutoNcfixBadArguments);
  EXPECT_TRUE(log.Has("aT1,0"));
  EXPECT_EQ(AutonomousNCFix_Mngr(0, &c.request, c.raw.data(), c.pad.data(), static_cast<u32>(c.pad.size()),
                                 &c.thresholds, 0.0f, &c.count, c.results, &c.state, &c.offset, &c.wanted, nullptr,
                                 nullptr, &c.abort, 0, 0, 0),
            kAutoNcfixBadArguments);
  // The drift error limit is capped at 4.3 ppm; no failure.
  float limit = 6.0f;
  u16 n = 0;
  // The limit is passed by address and capped in place, while the log keeps the value that came
  // in. The pad size of 94516 is the smallest accepted, one byte more than the refused case above.
  EXPECT_EQ(Validity_Check_AutonomousNCFix(&c.request, c.raw.data(), c.pad.data(), 94516, &c.thresholds, &limit, &n,
                                           c.results, &c.state, &c.offset, &c.wanted, nullptr),
            0);
  EXPECT_EQ(limit, 4.3f);
  EXPECT_TRUE(log.Has("aSJ,6"));
}

TEST(AutoNcfixChecks, ShortCheck) {
  struct Row {
    int svid;
    float doppler;
    int entries;
    int rc;
    const char* code;
  };
  // The rows sit on both sides of each limit: 10 entries pass and 11 fail, svid 37 passes while 0
  // and 38 fail, and 100000 Hz passes while -100001 Hz fails.
  const Row rows[] = {{5, 0.0f, 10, 0, nullptr},      {5, 0.0f, 11, -1, "aT5,11"},
                      {0, 0.0f, 1, -1, "aT4,0"},       {38, 0.0f, 1, -1, "aT4,38"},
                      {37, 100000.0f, 1, 0, nullptr},  {3, -100001.0f, 1, -1, "aT3,-100001"}};
  for (const Row& r : rows) {
    TQkSnapRequest q{};
    q.aiding.count = static_cast<u16>(r.entries);
    // All entries are the same, so the accepted row with ten of them also shows that this check
    // does not object to a repeated svid.
    for (int i = 0; i < r.entries; ++i) q.aiding.entries[i] = {static_cast<s8>(r.svid), 0, 0, r.doppler, 0, 0, 0};
    LogCapture log;
    EXPECT_EQ(Short_Validity_Check_NCFix(&q), r.rc) << r.svid << " " << r.entries;
    if (r.code != nullptr) {
      EXPECT_TRUE(log.Has(r.code)) << r.code;
    }
  }
}

TEST(AutoNcfixStatus, RulesBetweenHypotheses) {
  const float low = 8.2f;
  // Found at +1000 Hz (k = 2, once: 3), again at -1000 Hz (k = 3) weaker: the new entry goes.
  {
    // The first list holds everything gathered so far with the new detection at its end; the
    // second holds the current hypothesis alone. Status 0 is new, 3 seen once, 4 confirmed, 5
    // discarded and 6 seen more than once.
    TQkSatMeasurement a[2] = {Entry(5, 15.0f, 3, 1020.0f), Entry(5, 12.0f, 0, -980.0f)};
    TQkSatMeasurement b[1] = {Entry(5, 12.0f, 0, -980.0f)};
    AutonomousNcfixCheckLists(a, 2, b, 1, 3, -1000.0f, low, 0.0f);
    EXPECT_EQ(a[0].status, 6);
    EXPECT_EQ(a[1].status, 5);
  }
  // The same with the second detection stronger: the old entry goes.
  {
    // The position in the list does not decide: the stronger entry survives with status 6, here
    // the later one at 15 dB against 12 dB.
    TQkSatMeasurement a[2] = {Entry(5, 12.0f, 3, 1020.0f), Entry(5, 15.0f, 0, -980.0f)};
    TQkSatMeasurement b[1] = {Entry(5, 15.0f, 0, -980.0f)};
    AutonomousNcfixCheckLists(a, 2, b, 1, 3, -1000.0f, low, 0.0f);
    EXPECT_EQ(a[0].status, 5);
    EXPECT_EQ(a[1].status, 6);
  }
  // One detection of 29 dB is confirmed at once; with the 16-ms bonus of 2 dB it is not.
  {
    TQkSatMeasurement a[1] = {Entry(7, 29.0f)};
    TQkSatMeasurement b[1] = {Entry(7, 29.0f)};
    AutonomousNcfixCheckLists(a, 1, b, 1, 1, 0.0f, low, 0.0f);
    EXPECT_EQ(a[0].status, 4);
    // A new pair of lists is needed because the call above has already written status 4 into the
    // first one.
    TQkSatMeasurement a2[1] = {Entry(7, 29.0f)};
    TQkSatMeasurement b2[1] = {Entry(7, 29.0f)};
    AutonomousNcfixCheckLists(a2, 1, b2, 1, 1, 0.0f, low, 2.0f);
    EXPECT_EQ(a2[0].status, 3);
  }
  // Not seen again: the window around the hypothesis confirms, only from k = 3 on.
  struct Row {
    u16 status;
    float doppler, snr;
    int k;
    float o;
    u16 expected;
  };
  // Worked from the rows: 1900 Hz is 100 Hz from 2000 and 9 dB exceeds 8.2, so it is confirmed,
  // while 8 dB is not. -2600 is 1600 Hz from -1000, outside 1501; -4400 is 2400 Hz from -2000,
  // inside 2501. Status 3 keeps the narrow window at 2000 Hz too. Statuses 4 and 5 are final,
  // whatever the SNR.
  const Row rows[] = {
      {6, 1900.0f, 9.0f, 4, 2000.0f, 4},   {6, 1900.0f, 9.0f, 2, 1000.0f, 6},  // k = 2: no window
      {6, 1900.0f, 8.0f, 4, 2000.0f, 6},   {6, -2600.0f, 9.0f, 3, -1000.0f, 6},  // 1501 Hz at -1000
      {6, -4400.0f, 9.0f, 5, -2000.0f, 4}, {6, -4600.0f, 9.0f, 5, -2000.0f, 6},  // 2501 Hz elsewhere
      {3, 1900.0f, 9.0f, 4, 2000.0f, 4},   {3, 400.0f, 9.0f, 4, 2000.0f, 3},  // status 3: 1501 Hz
      {4, 0.0f, 1.0f, 9, 0.0f, 4},         {5, 0.0f, 99.0f, 9, 0.0f, 5},
  };
  // The current hypothesis found only svid 30, so svid 9 counts as not seen again and the window
  // rule applies to it.
  TQkSatMeasurement other[1] = {Entry(30, 12.0f)};
  for (const Row& r : rows) {
    TQkSatMeasurement a[1] = {Entry(9, r.snr, r.status, r.doppler)};
    AutonomousNcfixCheckLists(a, 1, other, 1, r.k, r.o, low, 0.0f);
    EXPECT_EQ(a[0].status, r.expected) << r.status << " " << r.doppler << " k " << r.k;
  }
}

// Sizes of the searched groups in log order: the a11Y lines of each search up to its a11V.
std::vector<int> GroupSizes(LogCapture& log, std::vector<int>* searchedSvids) {
  // Relies on the log keeping its order: each a11Y line adds one satellite to the running group,
  // and a11V closes the group. Lines after the last a11V are not reported. Svids are appended to
  // the caller's vector, which is not cleared first.
  std::vector<int> sizes;
  int run = 0;
  for (const TQkCapturedLine& line : log.Lines()) {
    const size_t y = line.text.find("a11Y,");
    if (y != std::string::npos) {
      ++run;
      if (searchedSvids != nullptr) searchedSvids->push_back(std::stoi(line.text.substr(y + 5)));
    }
    if (line.text.find("a11V,") != std::string::npos) {
      sizes.push_back(run);
      run = 0;
    }
  }
  return sizes;
}

TEST(AutoNcfixGroups, GroupsOfSevenAndUnfoundAidingExcluded) {
  AutoCall c(64, 2);
  // Noise alone gives no detections, so no candidate drops out and no wanted count is reached;
  // each hypothesis then runs over the full candidate set and the group counts are exact.
  c.raw = NoiseSnap(64, 3);
  c.Candidates(1, 20);
  c.wanted = 2;
  {
    LogCapture log;
    ASSERT_EQ(c.Run(), 0);
    EXPECT_EQ(log.Count("aTJ"), 13u);  // drift error limit 0
    std::vector<int> sizes = GroupSizes(log, nullptr);
    // 20 candidates split into 7, 7 and 6, and three groups for each of 13 hypotheses make 39
    // searches.
    ASSERT_EQ(sizes.size(), 39u);
    for (size_t i = 0; i < sizes.size(); i += 3) {
      EXPECT_EQ(sizes[i], 7);
      EXPECT_EQ(sizes[i + 1], 7);
      EXPECT_EQ(sizes[i + 2], 6);
    }
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.wanted, 0);
  }
  // 15 candidates and one of them in the aiding list, not found there: an aided search, then
  // two groups of 7 per hypothesis without it.
  c.Candidates(1, 15);
  // The first run left 0 here, so the wanted count has to be restored before the second.
  c.wanted = 2;
  c.driftLimit = 4.3f;
  c.Aid(4, 1200.0);
  {
    LogCapture log;
    ASSERT_EQ(c.Run(), 0);
    EXPECT_EQ(log.Count("aTJ"), 25u);
    std::vector<int> svids;
    std::vector<int> sizes = GroupSizes(log, &svids);
    // One aided search comes first. The 14 candidates left without svid 4 then form two groups of
    // 7 in each of the 25 hypotheses, 51 searches in all.
    ASSERT_EQ(sizes.size(), 1u + 2u * 25u);
    EXPECT_EQ(sizes[0], 1);
    // Svid 4 appears once, in the aided search; a second appearance would mean that the blind
    // groups had not excluded it.
    EXPECT_EQ(std::count(svids.begin(), svids.end(), 4), 1);
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 7);
  }
  // The request comes back as it went in.
  EXPECT_EQ(c.request.aiding.count, 1);
  // The aiding entry must survive although its satellite was not found and was left out of the
  // blind groups.
  EXPECT_EQ(c.request.aiding.entries[0].svid, 4);
  EXPECT_EQ(c.request.aiding.entries[0].doppler, 1200.0f);
  EXPECT_EQ(c.request.requestedLength, 64);
  EXPECT_EQ(c.offset, 0.25f);
  EXPECT_EQ(c.thresholds.lowSnr, QkNcfixThresholdsDefault().lowSnr);
  EXPECT_EQ(c.thresholds.nSlices, QkNcfixThresholdsDefault().nSlices);
}

TEST(AutoNcfixGroups, AbortAtTheFirstHypothesisAndNoCoprocessor) {
  AutoCall c(64, 2);
  c.abort = 1;
  LogCapture log;
  EXPECT_EQ(c.Run(), -22);
  EXPECT_TRUE(log.Has("aT9"));
  // The abort is cleared so that the next result can only come from the coprocessor handle; any
  // non-null address serves as the handle here.
  c.abort = 0;
  int handle = 0;
  EXPECT_EQ(c.Run(&handle), -2);
}

// The simulated sky's satellites with |Doppler| below 5 kHz, the largest |Doppler| first, so
// that the strongest signals need the outer hypotheses.
std::vector<TSkySatTruth> LowDopplerSatellites(double drift) {
  std::vector<TSkySatTruth> out;
  // The 5 kHz bound keeps the satellites inside the default search, whose 13 hypotheses reach 6
  // kHz to either side.
  for (const TSkySatTruth& t : skytest::VisibleSatellites(drift))
    if (std::fabs(t.doppler) < 5000.0) out.push_back(t);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return std::fabs(a.doppler) > std::fabs(b.doppler); });
  return out;
}

// A 64-ms snap of six satellites at 38..45 dB-Hz, the strongest at the largest |Doppler|.
struct BlindSnap {
  std::vector<std::pair<int, double>> sats;
  TSkyTruth truth{};
  std::vector<u8> raw;
};

const BlindSnap& SixSatelliteSnap() {
  // Built on first use and shared by the blind tests, so the costly rendering is done once; tests
  // copy the raw data and leave the shared snap unchanged.
  static const BlindSnap snap = [] {
    BlindSnap b;
    const std::vector<TSkySatTruth> visible = LowDopplerSatellites(0.0);
    // With fewer than six usable satellites the list stays empty, which the size assertion in each
    // caller turns into a clear failure.
    if (visible.size() < 6) return b;
    const double cn0[6] = {45, 44, 42, 41, 39, 38};
    for (int i = 0; i < 6; ++i) b.sats.push_back({visible[i].prn, cn0[i]});
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody(b.sats, 0.0, 7));
    if (!sky || SkyTruthAt(sky.get(), 0.0, &b.truth) != 0) return b;
    b.raw = chipsnap::RenderSnap(sky.get(), 64, 2);
    return b;
  }();
  return snap;
}

TEST(AutoNcfixBlind, SkySnapWithoutAidingGivesTrueSatellites) {
  const BlindSnap& snap = SixSatelliteSnap();
  ASSERT_EQ(snap.sats.size(), 6u);
  const std::vector<std::pair<int, double>>& sats = snap.sats;
  const TSkyTruth& truth = snap.truth;
  AutoCall c(64, 2);
  c.raw = snap.raw;
  // Fewer than the six satellites present, so the test does not fix which four are delivered or in
  // what order; each is looked up by its PRN.
  c.wanted = 4;
  ASSERT_EQ(c.Run(), 0);
  ASSERT_EQ(c.count, 4);
  EXPECT_EQ(c.wanted, 4);
  for (int i = 0; i < c.count; ++i) {
    const TQkSatMeasurement& m = c.results[i];
    const TSkySatTruth* t = nullptr;
    for (int k = 0; k < truth.count; ++k)
      if (truth.sat[k].prn == m.svid) t = &truth.sat[k];
    bool inSky = false;
    for (const auto& s : sats) inSky = inSky || s.first == m.svid;
    ASSERT_TRUE(inSky && t != nullptr) << "false PRN " << static_cast<int>(m.svid);
    // 40 Hz is far finer than the 1000 Hz hypothesis step, so the delivered Doppler must be an
    // estimate of the signal and not just the hypothesis centre.
    EXPECT_LE(std::fabs(m.doppler - t->doppler), 40.0) << t->prn;
    EXPECT_LE(std::fabs(chipsnap::CodeDifference(m.codePhase, chipsnap::EpochCodePhase(*t))), 0.5) << t->prn;
    // Confirmed, or found more than once without confirmation (both are delivered).
    EXPECT_TRUE(m.status == 4 || m.status == 6) << t->prn;
    std::printf("PRN %2d: code %8.3f (true %8.3f) Doppler %8.1f (true %8.1f) SNR %5.2f\n", t->prn, m.codePhase,
                chipsnap::EpochCodePhase(*t), m.doppler, t->doppler, m.snr);
  }
  for (int i = 1; i < c.count; ++i) EXPECT_NE(c.results[i].svid, c.results[0].svid);
  EXPECT_EQ(c.request.aiding.count, 0);
  EXPECT_EQ(c.request.requestedLength, 64);
}

TEST(AutoNcfixBlind, SpanNineDeliversConfirmedSatellitesOnly) {
  const BlindSnap& snap = SixSatelliteSnap();
  ASSERT_EQ(snap.sats.size(), 6u);
  AutoCall c(64, 2);
  c.raw = snap.raw;
  c.wanted = 4;
  c.span = 9;  // 0, +-1 .. +-4 kHz
  LogCapture log;
  ASSERT_EQ(c.Run(), 0);
  // An upper bound and not an equality, because the search may end before all nine hypotheses are
  // used.
  EXPECT_LE(log.Count("aTJ"), 9u);
  // Only one is demanded: the snap admits Dopplers up to 5 kHz, beyond the outermost centres of 4
  // kHz, and unconfirmed detections do not count here.
  EXPECT_GE(c.count, 1);
  for (int i = 0; i < c.count; ++i) {
    EXPECT_EQ(c.results[i].status, 4) << static_cast<int>(c.results[i].svid);
    bool inSky = false;
    for (const auto& s : snap.sats) inSky = inSky || s.first == c.results[i].svid;
    EXPECT_TRUE(inSky) << static_cast<int>(c.results[i].svid);
  }
}

TEST(AutoNcfixPlain, NineAidingEntriesRunTwoSearches) {
  const std::vector<TSkySatTruth> visible = skytest::VisibleSatellites(0.0);
  ASSERT_GE(visible.size(), 9u);
  std::vector<std::pair<int, double>> sats;
  for (int i = 0; i < 9; ++i) sats.push_back({visible[i].prn, 45.0});
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, 9));
  ASSERT_TRUE(sky);
  AutoCall c(64, 2);
  c.raw = chipsnap::RenderSnap(sky.get(), 64, 2);
  c.request.snapLength = 100;  // the second search integrates as long as the first
  // Nine entries exceed the group size of seven, so the list is searched as seven and then two. It
  // still stays under the limit of ten that the argument check accepts.
  for (int i = 0; i < 9; ++i) c.Aid(visible[i].prn, visible[i].doppler);
  // With nothing wanted beyond the aided satellites no blind search follows, and the two plain
  // searches are all that is logged.
  c.wanted = 0;
  LogCapture log;
  ASSERT_EQ(c.Run(), 0);
  EXPECT_EQ(log.Count("aUn"), 2u);  // two plain searches
  ASSERT_EQ(c.count, 9);
  // The first seven come from the first search, the last two from the second.
  for (int i = 0; i < 7; ++i) {
    bool first = false;
    // Membership is tested instead of position because the order within one search is not fixed;
    // only the boundary between the two searches is.
    for (int k = 0; k < 7; ++k) first = first || c.results[i].svid == visible[k].prn;
    EXPECT_TRUE(first) << i;
  }
  for (int i = 7; i < 9; ++i)
    EXPECT_TRUE(c.results[i].svid == visible[7].prn || c.results[i].svid == visible[8].prn) << i;
  for (int i = 0; i < 9; ++i) {
    const TSkySatTruth* t = nullptr;
    for (const auto& v : visible)
      if (v.prn == c.results[i].svid) t = &v;
    ASSERT_NE(t, nullptr);
    EXPECT_LE(std::fabs(c.results[i].doppler - t->doppler), 40.0) << t->prn;
  }
  // The list was split for the two searches, so the full count of nine shows that the request was
  // put back together. The snap length of 100 and requested length of 64 must also still differ.
  EXPECT_EQ(c.request.aiding.count, 9);
  EXPECT_EQ(c.request.snapLength, 100u);
  EXPECT_EQ(c.request.requestedLength, 64);
  EXPECT_EQ(c.offset, 0.25f);
}

}  // namespace
