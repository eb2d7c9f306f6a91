// The plain acquisition manager: the request check and its log codes, the pad rules, the
// Doppler grid chosen from the frequency uncertainty, the extra passes at +-1000 Hz, the
// comparison and merge of pass lists, and the request fields after a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "common/result_codes.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/ncfix_call.h"

namespace {

using Call = NcfixCall;

// The 15 blocks come to 491520 bytes, so 94520 of the 586040 lie outside the profile: 94516, the
// smallest size that the request check below lets through, rounded up to a multiple of 8. Raising
// the profiles to 3 moves the profile size to 17 blocks, and the total must stay a multiple of 8.
TEST(NcfixManagerSizes, ProfileAndPad) {
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  EXPECT_EQ(NCFIX_ProfileSize(&t), 15u * 32768u);
  EXPECT_EQ(NCFIX_MemSize(&t), 586040u);
  t.profiles = 3;
  EXPECT_EQ(NCFIX_ProfileSize(&t), 17u * 32768u);
  EXPECT_EQ(NCFIX_MemSize(&t) % 8, 0u);
}

// Each case starts from a valid two-satellite request and spoils a single thing, so the logged
// code can be tied to that one fault. A refusal has three parts: the return value -6, the code in
// the log, and a pad that nobody has written to.
TEST(NcfixManagerCheck, BadRequestsAreRefusedWithTheirCode) {
  std::vector<u8> raw(16 * 512, 0);
  struct Case {
    const char* code;
    // The raw pointer, the pad pointer and the size are passed by reference because they are
    // arguments of the manager call, not fields of the request. A case can thus replace them
    // without touching the buffers themselves.
    std::function<void(Call&, const u8*&, u8*&, u32&)> spoil;
  };
  // The number after the comma is the rejected value, except for x2x, which logs the needed size
  // 94516 when 94515 is given. Lengths are tried just outside both ends, at 15 and 8193. Some
  // cases spoil entry 1, to prove that the check goes past the first aiding entry.
  const Case cases[] = {
      {"x2x,94516", [](Call&, const u8*&, u8*&, u32& size) { size = 94515; }},
      {"aUl", [](Call& c, const u8*&, u8*&, u32&) { c.request.captureMode = 1; }},
      {"aUk,15", [](Call& c, const u8*&, u8*&, u32&) { c.request.snapLength = 15; }},
      {"aUk,8193", [](Call& c, const u8*&, u8*&, u32&) { c.request.snapLength = 8193; }},
      {"aUj,15", [](Call& c, const u8*&, u8*&, u32&) { c.request.requestedLength = 15; }},
      {"aUj,8193", [](Call& c, const u8*&, u8*&, u32&) { c.request.requestedLength = 8193; }},
      {"aUh,0", [](Call& c, const u8*&, u8*&, u32&) { c.request.aiding.count = 0; }},
      {"aUg,38", [](Call& c, const u8*&, u8*&, u32&) { c.request.aiding.entries[1].svid = 38; }},
      {"aUg,0", [](Call& c, const u8*&, u8*&, u32&) { c.request.aiding.entries[0].svid = 0; }},
      {"aUf,100001", [](Call& c, const u8*&, u8*&, u32&) { c.request.aiding.entries[0].doppler = 100001.0f; }},
      {"aUf,-100001", [](Call& c, const u8*&, u8*&, u32&) { c.request.aiding.entries[1].doppler = -100001.0f; }},
      {"aUe", [](Call&, const u8*& r, u8*&, u32&) { r = nullptr; }},
      {"aUd", [](Call&, const u8*&, u8*& p, u32&) { p = nullptr; }},
  };
  for (const auto& c : cases) {
    // A new Call for each case keeps one case's damage out of the next. Two satellites are aided
    // because some cases change the second entry.
    Call call(16, 2);
    call.Aid(5, 100);
    call.Aid(6, -100);
    // A known byte pattern makes a stray write visible afterwards. In the null-pad case the buffer
    // still exists and is compared as well, since only the local pointer was cleared.
    std::fill(call.pad.begin(), call.pad.end(), 0xA5);
    const u8* r = raw.data();
    u8* p = call.pad.data();
    u32 size = static_cast<u32>(call.pad.size());
    c.spoil(call, r, p, size);
    LogCapture log;
    EXPECT_EQ(NCFIX_Mngr(0, &call.request, r, p, size, &call.thresholds, &call.count, call.results, &call.state,
                         &call.offset, 0, 0, &call.abort),
              -6)
        << c.code;
    EXPECT_TRUE(log.Has(c.code)) << c.code;
    EXPECT_TRUE(std::all_of(call.pad.begin(), call.pad.end(), [](u8 b) { return b == 0xA5; })) << c.code;
  }
  // Missing outputs, one at a time.
  const char* codes[] = {"aUc", "aUb", "aUa", "aU9", "aU8"};
  // Here k is both the argument replaced by null and the index of its code: thresholds, count,
  // results, state, offset. The other four stay valid, so a code that appears belongs to its own
  // argument.
  for (int k = 0; k < 5; ++k) {
    Call call(16, 2);
    call.Aid(5, 100);
    LogCapture log;
    EXPECT_EQ(NCFIX_Mngr(0, &call.request, raw.data(), call.pad.data(), static_cast<u32>(call.pad.size()),
                         k == 0 ? nullptr : &call.thresholds, k == 1 ? nullptr : &call.count,
                         k == 2 ? nullptr : call.results, k == 3 ? nullptr : &call.state,
                         k == 4 ? nullptr : &call.offset, 0, 0, &call.abort),
              -6)
        << codes[k];
    EXPECT_TRUE(log.Has(codes[k])) << codes[k];
  }
  // A null request gives the same -6. The size of 600000 is above the full 586040, so the refusal
  // cannot come from a short pad.
  EXPECT_EQ(NCFIX_Mngr(0, nullptr, raw.data(), nullptr, 600000, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                       nullptr),
            -6);
}

// Too many entries are no error: the call succeeds on the first ten and logs the reduced count.
// The cut is made in the caller's own request and stays there after the call.
TEST(NcfixManagerCheck, ElevenEntriesAreCutToTen) {
  std::vector<u8> raw(16 * 512, 0x5A);
  Call call(16, 2);
  for (int i = 0; i < 11; ++i) call.Aid(i + 1, 0);
  LogCapture log;
  EXPECT_EQ(call.Run(raw.data()), 0);
  EXPECT_EQ(call.request.aiding.count, 10);
  EXPECT_TRUE(log.Has("aUi,10"));
}

// 94516 bytes pass the request check but leave no room for the profile, which gives -3 and not -6.
// An abort flag raised before the call gives -22, and no pass is started.
TEST(NcfixManagerCheck, ShortPadAndAbort) {
  std::vector<u8> raw(16 * 512, 0x5A);
  Call call(16, 2);
  call.Aid(3, 0);
  EXPECT_EQ(NCFIX_Mngr(0, &call.request, raw.data(), call.pad.data(), 94516, &call.thresholds, &call.count,
                       call.results, &call.state, &call.offset, 0, 0, &call.abort),
            -3);
  call.abort = 1;
  EXPECT_EQ(call.Run(raw.data()), -22);
  EXPECT_EQ(call.Passes(), 0u);
}

// 35 and 36 get through the request check, unlike 38 above, yet there is no code to search them
// with. Each is logged and left out, and the call still returns 0 with an empty result list.
TEST(NcfixManagerCheck, SatelliteOutsideTheCodesIsSkipped) {
  std::vector<u8> raw(16 * 512, 0x5A);
  Call call(16, 2);
  call.Aid(35, 0);
  call.Aid(36, 10);
  LogCapture log;
  EXPECT_EQ(call.Run(raw.data()), 0);
  EXPECT_EQ(call.count, 0);
  EXPECT_TRUE(log.Has("a11Z,35"));
  EXPECT_TRUE(log.Has("a11Z,36"));
}

// One bit per part gives 1024 x 2 / 8 = 256 bytes a millisecond, so 16 ms fill 4096 bytes. The
// return value alone would not reveal a read past the end; the exact heap allocation lets a memory
// checker see it.
TEST(NcfixManager, ShortOneBitSnapInAnExactlySizedBuffer) {
  const std::vector<TSkySatTruth> none;
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 4));
  ASSERT_TRUE(sky);
  TSkyTruth truth{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &truth), 0);
  const std::vector<u8> rendered = chipsnap::RenderSnap(sky.get(), 16, 1);
  ASSERT_EQ(rendered.size(), 4096u);
  std::unique_ptr<u8[]> raw(new u8[4096]);  // nothing beyond the snap to read into
  std::memcpy(raw.get(), rendered.data(), 4096);
  Call call(16, 1);
  // Stopping at ten keeps the list within the limit, so the manager has nothing to cut.
  for (int i = 0; i < truth.count && call.request.aiding.count < 10; ++i)
    if (truth.sat[i].visible) call.Aid(truth.sat[i].prn, truth.sat[i].doppler);
  EXPECT_EQ(call.Run(raw.get()), 0);
}

// One satellite at 38 dB-Hz, its aiding Doppler off by a chosen amount (stronger signals leak
// into the grid a whole kHz away through the code's cross-correlation with its shifted self).
struct OneSatellite {
  // 0 means that no satellite has been picked yet.
  int prn = 0;
  double doppler = 0;
  // Stays empty when either sky cannot be made or evaluated; the tests assert on this before they
  // use the other fields.
  std::vector<u8> raw;
  // Two skies are needed: the first only tells which satellites are up, the second holds the
  // chosen one alone at 38 dB-Hz.
  explicit OneSatellite(int ms) {
    const skytest::SkyPtr probe = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
    TSkyTruth truth{};
    if (!probe || SkyTruthAt(probe.get(), 0.0, &truth) != 0) return;
    // The first visible satellite is taken as a fallback, and each later visible one above 0.5
    // elevation replaces it. The last such satellite wins, not the highest: elevations 0.3, 0.9,
    // 0.6 give the third.
    for (int i = 0; i < truth.count; ++i)
      if (truth.sat[i].visible && (prn == 0 || truth.sat[i].elevation > 0.5)) prn = truth.sat[i].prn;
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{prn, 38.0}}, 0.0, 9));
    if (!sky || SkyTruthAt(sky.get(), 0.0, &truth) != 0) return;
    doppler = truth.sat[0].doppler;
    raw = chipsnap::RenderSnap(sky.get(), ms, 2);
  }
};

TEST(NcfixManager, GridWidthFollowsTheUncertainty) {
  // Static, so the snap is rendered once, not for each call.
  static const OneSatellite sat(128);
  ASSERT_FALSE(sat.raw.empty());
  struct {
    // The rows bracket each grid's reach: 250 finds an error of 100 but not 220, 500 finds 220 but
    // not 400, 1000 finds 400 but not 700. An uncertainty of 0 does not mean a grid of no width,
    // as 420 is still found.
    u32 uncertainty;
    double aidingError;  // aiding minus true Doppler
    bool found;
  } cases[] = {{250, 100, true},   {250, 220, false}, {500, 220, true},  {500, -400, false},
               {1000, -400, true}, {0, 420, true},    {1000, 700, false}};
  for (const auto& c : cases) {
    Call call(128, 2);
    call.request.freqUncertainty = c.uncertainty;
    call.Aid(sat.prn, sat.doppler + c.aidingError);
    ASSERT_EQ(call.Run(sat.raw.data()), 0);
    EXPECT_EQ(call.Found(sat.prn), c.found) << c.uncertainty << " Hz, aiding off by " << c.aidingError;
    // Up to 1000 Hz the grid is widened within a single pass; further passes are seen only at 3000
    // in the next test.
    EXPECT_EQ(call.Passes(), 1u) << c.uncertainty;
  }
}

TEST(NcfixManager, ExtraPassesAtTheWidestUncertainty) {
  static const OneSatellite sat(128);
  ASSERT_FALSE(sat.raw.empty());
  for (const u8 merge : {0, 1}) {
    // 1.3 kHz above the aiding: outside the grid of the first pass, inside the +1000 pass.
    Call wide(128, 2);
    wide.merge = merge;
    wide.request.freqUncertainty = 3000;
    // The +1000 pass leaves 1300 - 1000 = 300 Hz between its centre and the signal, which its grid
    // covers.
    wide.Aid(sat.prn, sat.doppler - 1300);
    ASSERT_EQ(wide.Run(sat.raw.data()), 0);
    EXPECT_EQ(wide.Passes(), 3u);
    ASSERT_TRUE(wide.Found(sat.prn)) << "merge " << int(merge);
    // 31 Hz is about half of a 62.5 Hz bin. The bound also proves that the pass's 1000 Hz shift is
    // included in the reported Doppler, since leaving it out would miss by far more.
    EXPECT_NEAR(wide.results[0].doppler, sat.doppler, 31.0);
    Call narrow(128, 2);
    narrow.merge = merge;
    // The counterpart: same error in the aiding, but at 1000 Hz there are no extra passes, so the
    // satellite must be missed.
    narrow.request.freqUncertainty = 1000;
    narrow.Aid(sat.prn, sat.doppler - 1300);
    ASSERT_EQ(narrow.Run(sat.raw.data()), 0);
    EXPECT_FALSE(narrow.Found(sat.prn));
  }
  // A first pass that reaches the exit score needs no further pass.
  Call early(128, 2);
  early.exhaustive = 0;
  // With a slice of 0.5 the nine slices ask for only 4.5, which the first pass can reach because
  // the aiding is exact.
  early.thresholds.slice = 0.5f;  // one strong satellite fills the score of 9 slices
  early.request.freqUncertainty = 3000;
  early.Aid(sat.prn, sat.doppler);
  ASSERT_EQ(early.Run(sat.raw.data()), 0);
  EXPECT_TRUE(early.Found(sat.prn));
  EXPECT_EQ(early.Passes(), 1u);
}

// The request's lengths and aiding, the thresholds and the offset are the caller's again after
// every exit: the normal end, and an abort seen before the second or the third pass.
TEST(NcfixManager, CallerRecordsComeBackOnEveryExit) {
  std::vector<u8> raw(512 * 512, 0x69);
  struct Case {
    const char* exit;
    u32 abortAfterPass;  // 0: never
    int rc;
    u32 passes;
  };
  const Case cases[] = {{"normal", 0, 0, 3}, {"abort after pass 1", 1, EQkExitMode, 1},
                        {"abort after pass 2", 2, EQkExitMode, 2}};
  for (const Case& c : cases) {
    Call call(512, 2);
    // 1000 differs from the requested 512, so a working length left in the request would show up
    // in the comparison below.
    call.request.snapLength = 1000;
    call.request.freqUncertainty = 3000;  // three passes unless the first reaches the score
    call.Aid(7, 0);
    call.Aid(9, 1500);
    // Copies are taken after the last change to the request and before the call, so the byte
    // comparison covers every field, not just the ones named.
    const TQkSnapRequest request = call.request;
    const TQkNcfixThresholds thresholds = call.thresholds;
    LogCapture log;
    // The search logs "aUF" at each of its exit checks: abort once the pass is under way.
    std::function<void()> arm = [&] {
      // Traced for abortAfterPass 2: while the pass count is 1 the hook only re-arms itself, and
      // the first "aUF" seen with a count of 2 raises the abort. The manager then returns before
      // pass 3, leaving the count at 2.
      if (call.Passes() >= c.abortAfterPass) {
        call.abort = 1;
      } else {
        // The hook has to be registered again each time it declines to abort. It refers to itself
        // by reference, so arm must outlive the call to Run.
        log.OnFirst("aUF", arm);
      }
    };
    if (c.abortAfterPass > 0) log.OnFirst("aUF", arm);
    EXPECT_EQ(call.Run(raw.data()), c.rc) << c.exit;
    EXPECT_EQ(call.Passes(), c.passes) << c.exit;
    EXPECT_EQ(call.request.snapLength, 1000u) << c.exit;
    EXPECT_EQ(call.request.requestedLength, 512) << c.exit;
    EXPECT_EQ(std::memcmp(&call.request, &request, sizeof request), 0) << c.exit;
    EXPECT_EQ(std::memcmp(&call.thresholds, &thresholds, sizeof thresholds), 0) << c.exit;
    EXPECT_EQ(call.offset, 0.25f) << c.exit;
  }
}

// All fields not passed in are zero, so comparisons depend only on the satellite, SNR and
// integration time given.
TQkSatMeasurement Meas(int svid, float snr, int ms = 0) {
  TQkSatMeasurement m{};
  m.svid = static_cast<s8>(svid);
  m.snr = snr;
  m.integrationMs = static_cast<s16>(ms);
  return m;
}

// The return value says whether a measurement was written, not which one was chosen: it is 1 for
// either winner and 0 when neither SNR is above zero. In the latter case the output keeps its old
// contents.
TEST(NcfixManagerLists, BetterMeasurementFirstOnTies) {
  TQkSatMeasurement a = Meas(4, 9.0f), b = Meas(4, 9.0f), out = Meas(0, -1.0f);
  // Satellite and SNR are equal, so the code phase serves as the mark of which input was copied.
  a.codePhase = 1.0f;
  b.codePhase = 2.0f;
  EXPECT_EQ(Compare_2_Measure_SNR(&a, &b, &out), 1);
  EXPECT_EQ(out.codePhase, 1.0f);
  b.snr = 9.5f;
  EXPECT_EQ(Compare_2_Measure_SNR(&a, &b, &out), 1);
  EXPECT_EQ(out.codePhase, 2.0f);
  TQkSatMeasurement z1 = Meas(4, 0.0f), z2 = Meas(4, -1.0f), keep = Meas(9, 3.0f);
  EXPECT_EQ(Compare_2_Measure_SNR(&z1, &z2, &keep), 0);
  EXPECT_EQ(keep.svid, 9);
}

// The result is the index of the better list: 0 for A, 1 for B, and 2 for the third list of the
// three-way form. An empty list loses from either side. Thresholds are set here so that the
// outcomes do not move with the defaults.
TEST(NcfixManagerLists, HypothesisComparison) {
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  t.lowSnr = 5.0f;
  t.slice = 3.0f;
  t.nSlices = 9.0f;
  TQkSatMeasurement weak2[2] = {Meas(1, 8), Meas(2, 8)};
  // Mean SNR 8.25, just above the 8 of the first list.
  TQkSatMeasurement weak2b[2] = {Meas(3, 8), Meas(4, 8.5f)};
  TQkSatMeasurement strong3[3] = {Meas(1, 15), Meas(2, 15), Meas(3, 15)};
  // A lone satellite is marked down by 2, so 9.5 counts as 7.5 and loses to two satellites at 8.
  TQkSatMeasurement one[1] = {Meas(1, 9.5f)};
  // The longer integrations add 1.5 to the mean of 7.5, giving 9.0, enough to beat both weak lists
  // despite the lower SNR.
  TQkSatMeasurement longer[2] = {Meas(1, 7.5f, 1024), Meas(2, 7.5f, 2048)};
  const u16 n0 = 0, n1 = 1, n2 = 2, n3 = 3;
  EXPECT_EQ(Compare2_Hypothesis_Results(&n0, weak2, &n2, weak2b, &t), 1);
  EXPECT_EQ(Compare2_Hypothesis_Results(&n2, weak2, &n0, weak2b, &t), 0);
  EXPECT_EQ(Compare2_Hypothesis_Results(&n2, weak2, &n3, strong3, &t), 1);  // only B reached the score
  EXPECT_EQ(Compare2_Hypothesis_Results(&n3, strong3, &n2, weak2, &t), 0);
  EXPECT_EQ(Compare2_Hypothesis_Results(&n2, weak2, &n2, weak2b, &t), 1);   // 8 < 8.25
  EXPECT_EQ(Compare2_Hypothesis_Results(&n2, weak2, &n2, weak2, &t), 1);    // ties go to B
  EXPECT_EQ(Compare2_Hypothesis_Results(&n1, one, &n2, weak2, &t), 1);      // 9.5 - 2 < 8
  EXPECT_EQ(Compare2_Hypothesis_Results(&n2, longer, &n2, weak2, &t), 0);   // 7.5 + 1.5 > 8
  EXPECT_EQ(Compare3_Hypothesis_Results(&n2, weak2, &n2, weak2b, &n3, strong3, &t), 2);
  // Here 9.0 stands against 8.25 and 7.5, so the first list wins.
  EXPECT_EQ(Compare3_Hypothesis_Results(&n2, longer, &n2, weak2b, &n1, one, &t), 0);
}

// Every coprocessor function answers -2, even with a null handle. The dispatcher still completes a
// normal one-pass search and returns 0, so it does not depend on the coprocessor being there.
TEST(NcfixDispatch, StandInsAndDispatch) {
  void* handle = nullptr;
  void* memory = nullptr;
  u32 size = 0;
  EXPECT_EQ(QkCoprocessorCreate(), -2);
  EXPECT_EQ(QkCoprocessorOpen(), -2);
  EXPECT_EQ(QkCoprocessorDestroy(&handle), -2);
  EXPECT_EQ(QkCoprocessorGetMemory(handle, &memory, &size), -2);
  EXPECT_EQ(QkCoprocessorExecute(handle, 0), -2);
  std::vector<u8> raw(16 * 512, 0x5A);
  Call call(16, 2);
  call.Aid(2, 0);
  EXPECT_EQ(DoNCFIX_Mngr(0, &call.request, raw.data(), call.pad.data(), static_cast<u32>(call.pad.size()),
                         &call.thresholds, &call.count, call.results, &call.state, &call.offset, 0, nullptr, 0),
            0);
  EXPECT_EQ(call.Passes(), 1u);
}

}  // namespace

// Rows packed by one manager call are kept in the tail of a larger pad and taken by the later
// passes and calls on the same samples; the measurements are those of a pad without the store
// bit for bit, a slot whose bytes were overwritten or a new snap is packed again.
TEST(NcfixManagerRowStore, LaterCallsOnTheSameSamplesTakeTheRowsWithIdenticalResults) {
  // A row covers 16 ms, so the snap has 8 rows, and three passes use 8 x 3 = 24 rows per call.
  // Packed and taken rows add up to 24 in every step below.
  constexpr int kMs = 128, kRows = kMs / 16;
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 5));
  const skytest::SkyPtr other = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 6));
  ASSERT_TRUE(sky && other);
  TSkyTruth truth{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &truth), 0);
  const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), kMs, 2);
  const std::vector<u8> raw2 = chipsnap::RenderSnap(other.get(), kMs, 2);
  // Two aiding lists: the visible satellites at their Doppler, and ten absent ones.
  std::vector<std::pair<int, double>> lists[2];
  for (int i = 0; i < truth.count; ++i)
    if (truth.sat[i].visible && lists[0].size() < 10) lists[0].push_back({truth.sat[i].prn, truth.sat[i].doppler});
  // Satellites that are not up give a list with nothing in common with the first, which shows that
  // stored rows depend on the samples and not on the aiding.
  for (int prn = 1; prn <= 32 && lists[1].size() < 10; ++prn) {
    bool visible = false;
    for (int i = 0; i < truth.count; ++i) visible = visible || (truth.sat[i].prn == prn && truth.sat[i].visible);
    if (!visible) lists[1].push_back({prn, 250.0 * prn});
  }
  ASSERT_GE(lists[0].size(), 4u);
  Call stored(kMs, 2);
  // The extra bytes go behind the normal pad size. Only this Call gets them; the plain ones keep
  // the usual pad and serve as the reference.
  stored.pad.resize(stored.pad.size() + NcfixRowStoreBytes(kRows));
  const auto header = [&stored] {
    return NcfixRowStoreAt(stored.pad.data(), static_cast<u32>(stored.pad.size()), NCFIX_MemSize(&stored.thresholds))
        .header;
  };
  const auto expectSame = [](const Call& a, const Call& b) {
    // An ASSERT in a lambda leaves only the lambda, but that is enough to keep the loop from
    // comparing lists of different length.
    ASSERT_EQ(a.count, b.count);
    for (int i = 0; i < a.count; ++i) {
      EXPECT_EQ(a.results[i].svid, b.results[i].svid);
      // Exact equality of floats is intended: a row from the store must give the same result as a
      // freshly packed one.
      EXPECT_EQ(a.results[i].codePhase, b.results[i].codePhase);
      EXPECT_EQ(a.results[i].doppler, b.results[i].doppler);
      EXPECT_EQ(a.results[i].snr, b.results[i].snr);
    }
  };
  // The steps build on one another's store and cannot be reordered. The first packs 8 rows and
  // reuses them in two passes; the second takes all 24; the third repacks the one damaged row and
  // takes 23; the fourth has new samples and packs 8 again.
  struct Step {
    int list;
    const std::vector<u8>* snap;
    bool spoil;  // overwrite one stored row first
    u32 packed, taken;  // rows packed and taken by the call's three passes
  } steps[] = {{0, &raw, false, kRows, 2 * kRows},
               {1, &raw, false, 0, 3 * kRows},
               {0, &raw, true, 1, 3 * kRows - 1},
               {0, &raw2, false, kRows, 2 * kRows}};
  int found = 0;
  for (const Step& s : steps) {
    Call plain(kMs, 2);
    plain.request.freqUncertainty = 3000;
    // Copying the request also empties the aiding list of the previous step, so it has to come
    // before the Aid calls; otherwise the entries would pile up from step to step.
    stored.request = plain.request;
    stored.count = 0;
    for (const auto& [prn, doppler] : lists[s.list]) {
      plain.Aid(prn, doppler);
      stored.Aid(prn, doppler);
    }
    // The header sits at the very end of the pad, so 100 bytes before it is row data. XOR with a
    // nonzero value is certain to change the byte.
    if (s.spoil) stored.pad[stored.pad.size() - sizeof(TQkNcfixRowStoreHeader) - 100] ^= 0x5A;
    // The counters run on over the calls, so each step compares differences.
    const u32 packed0 = header()->stores, taken0 = header()->hits;
    ASSERT_EQ(plain.Run(s.snap->data()), 0);
    ASSERT_EQ(stored.Run(s.snap->data()), 0);
    expectSame(plain, stored);
    EXPECT_EQ(header()->stores - packed0, s.packed);
    EXPECT_EQ(header()->hits - taken0, s.taken);
    // Only the first and third steps count here, as they aim at satellites present in this snap.
    if (s.list == 0 && s.snap == &raw) found += plain.count;
  }
  EXPECT_GE(found, 6);  // the visible satellites are found (twice over the two calls)
  // A pad without room for one row keeps no store.
  EXPECT_EQ(NcfixRowStoreAt(stored.pad.data(), NCFIX_MemSize(&stored.thresholds) + 1000,
                            NCFIX_MemSize(&stored.thresholds))
                .capacity,
            0);
}
