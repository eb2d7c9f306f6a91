// The library's second half: page bits from the simulated sky's encoder merged into a decoding
// slot and stored as ephemeris, strip detection input, the clock-bias correction of the
// measurement history, the NCFIX tracking list, initial-position candidates and the aiding
// checks against results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "../../tracking/nav/nav_fixture.h"
#include "common/history.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "dsp/complex_types.h"
#include "engine/results_lists.h"
#include "records/aiding_records.h"
#include "results_fixture.h"
#include "tracking/nav_merge.h"

namespace {

constexpr int kLead = 40;
// The handover word is the second 30-bit word of a subframe, so it begins 30 bits after the lead,
// at bit 70.
constexpr u16 kHow = kLead + 30;
constexpr double kChipsPerSecond = 1.023e6;  // C/A chipping rate
// Length of one chip in metres, about 293.05.
constexpr double kChipM = 299792458.0 / kChipsPerSecond;

class BitsTest : public ResultsTest {
 protected:
  void SetUp() override { Start(false); }
};

// Subframe 1 + s of the sky's message, error free, after kLead bits.
void Page(int s, std::vector<u8>* diff, std::vector<u8>* quality) {
  // The lead bits put the subframe at a known offset from the start of the data, which is what
  // kHow counts on.
  std::vector<u8> bits(kLead, 0);
  // The wanted subframe is followed by the next one; a subframe lasts 6 s, hence the step in the
  // time of week.
  for (int k = 0; k < 2; ++k) navtest::AppendBits(navtest::Subframe(navtest::kSow + 6 * (s + k)), &bits);
  *diff = navtest::Diff(bits);
  quality->assign(bits.size(), 40);
}

// Follows one satellite from raw bits to the store: three pages go into one decoding slot, the
// third completes it, and the merged record is then sent on under the decoded week.
TEST_F(BitsTest, ThreePagesMergeIntoTheSlotAndTheEphemerisReachesTheStore) {
  auto pad = std::make_unique<TQkNavBitBuffer[]>(kQkMergeBuffers);
  // These outlive the loop because each call continues from what the previous one left: the
  // alignment, the pending state and the slot index.
  u16 word = kHow;
  u8 flag = 0, pending = 0, complete = 0, reset = 0;
  int index = -1;
  for (int s = 0; s < 3; ++s) {
    std::vector<u8> diff, quality;
    Page(s, &diff, &quality);
    const TQkPageBits bits{diff.data(), quality.data(), static_cast<s32>(diff.size()), pad.get(),
                           kQkMergeBuffers * sizeof(TQkNavBitBuffer)};
    ASSERT_EQ(BitsMergerHandler(d_, navtest::kPrn, s, &bits, &reset, &word, &pending, &index,
                                &flag, &complete),
              0)
        << s;
    EXPECT_EQ(flag, 1);  // the first decoded page fixes the alignment
    EXPECT_EQ(word, kHow);
    EXPECT_EQ(complete, s == 2 ? 1 : 0);
  }
  // The index started at -1, so this shows that the merger chose a slot. It must be an ASSERT,
  // since the value is used as a subscript just below.
  ASSERT_GE(index, 0);
  const TSkyEphemeris& truth = navtest::NavData().eph[navtest::kPrn];
  const TQkEphemerisRecord& merged = d_->decodingSlots[index].ephemeris;
  EXPECT_EQ(merged.satellite, navtest::kPrn);
  EXPECT_EQ(merged.iode, static_cast<u8>(truth.iode));

  // Decoded time early in the week with a clock reference of the same week: the week as decoded.
  const TQkDecodedTime decoded{static_cast<u8>(navtest::kPrn), static_cast<u16>(navtest::kWeek),
                               static_cast<u32>(navtest::kSow)};
  ASSERT_EQ(SendEphemerisDataToAdm(d_, &decoded, 0), 0);
  void* stored = nullptr;
  ASSERT_EQ(AdmGetDataPtr(d_->adm, 0x2, &stored), 0);
  const auto* set = static_cast<const TQkEphemerisData*>(stored);
  const TQkEphemerisRecord& record = set->records[navtest::kPrn];
  EXPECT_EQ(record.satellite, navtest::kPrn);
  EXPECT_EQ(record.iode, static_cast<u8>(truth.iode));
  const u16 week = record.week;
  EXPECT_EQ(week, navtest::kWeek);
  u32 presence = 0;
  // The presence mask is put together from four bytes, lowest first, with satellite n at bit n -
  // 1. Equality with a single bit shows that no other satellite was marked.
  for (int i = 0; i < 4; ++i) presence |= static_cast<u32>(set->reserved[i]) << (8 * i);
  EXPECT_EQ(presence, 1u << (navtest::kPrn - 1));
}

// A later upload of the satellite's ephemeris (another issue of data) reaching a slot that
// holds a merged set is reported to the clients.
TEST_F(BitsTest, ANewIssueOfDataIsReportedAsAStatusText) {
  auto later = std::make_unique<TSkyNavData>();
  int laterSow = 0;
  // Tries the times 2, 4 and up to 12 hours later and stops at the first where the satellite has
  // another issue of data. The loop ends right after that build, so later still holds the set that
  // belongs to laterSow.
  for (int hours = 2; hours <= 12 && laterSow == 0; hours += 2) {
    const int sow = navtest::kSow + hours * 3600;
    ASSERT_EQ(SkyNavDataBuild(&skytest::BundledNav(), SkyTimeMake(navtest::kWeek, sow), later.get()), 0);
    if (later->present[navtest::kPrn] &&
        later->eph[navtest::kPrn].iode != navtest::NavData().eph[navtest::kPrn].iode) {
      laterSow = sow;
    }
  }
  ASSERT_NE(laterSow, 0) << "no second upload in the bundled file";
  auto pad = std::make_unique<TQkNavBitBuffer[]>(kQkMergeBuffers);
  u16 word = kHow;
  u8 flag = 0, pending = 0, complete = 0;
  int index = -1;
  // Does the work of Page for a chosen data set and time, then merges the result. The state is
  // captured by reference, so the later upload meets the same slot and alignment as the first
  // three pages.
  auto receive = [&](const TSkyNavData* data, int sow, int s) {
    std::vector<u8> bits(kLead, 0);
    for (int k = 0; k < 2; ++k) {
      navtest::Words w{};
      EXPECT_EQ(SkyNavSubframe(data, navtest::kPrn, navtest::kWeek, sow + 6 * (s + k), w.data()), 0);
      navtest::AppendBits(w, &bits);
    }
    const std::vector<u8> diff = navtest::Diff(bits);
    const std::vector<u8> quality(diff.size(), 40);
    const TQkPageBits page{diff.data(), quality.data(), static_cast<s32>(diff.size()), pad.get(),
                           kQkMergeBuffers * sizeof(TQkNavBitBuffer)};
    return BitsMergerHandler(d_, navtest::kPrn, s, &page, nullptr, &word, &pending, &index, &flag,
                             &complete);
  };
  for (int s = 0; s < 3; ++s) ASSERT_EQ(receive(&navtest::NavData(), navtest::kSow, s), 0);
  ASSERT_EQ(complete, 1);
  // Texts sent while the first set was merged are counted beforehand, so the check below sees
  // exactly one new one.
  const int before = StatusTexts().size();
  receive(later.get(), laterSow, 0);
  const std::vector<std::string> texts = StatusTexts();
  ASSERT_EQ(static_cast<int>(texts.size()), before + 1);
  EXPECT_EQ(texts.back(), "Sat 5-IODE change");
  // The slot has moved on to the new issue and does not keep the old one beside the report.
  EXPECT_EQ(d_->decodingSlots[index].bits.iode, later->eph[navtest::kPrn].iode);
}

TEST_F(BitsTest, MergerRefusesTooFewBitsAndAFullSlotTable) {
  auto pad = std::make_unique<TQkNavBitBuffer[]>(kQkMergeBuffers);
  std::vector<u8> diff(100, 0), quality(100, 40);
  // With the handover word at bit 70, 100 bits leave only 30 from there on, far less than a
  // subframe.
  const TQkPageBits bits{diff.data(), quality.data(), 100, pad.get(),
                         kQkMergeBuffers * sizeof(TQkNavBitBuffer)};
  u16 word = kHow;
  u8 flag = 0, pending = 0, complete = 0;
  int index = -1;
  EXPECT_LT(BitsMergerHandler(d_, 7, 0, &bits, nullptr, &word, &pending, &index, &flag, &complete),
            0);
  EXPECT_EQ(flag, 0);
  // One slot fewer than the table holds is taken here; the refused call for satellite 7 still
  // occupies the remaining one, so satellite 30 finds none.
  for (int s = 8; s < 8 + kQkDecodingSlots - 1; ++s) {
    int taken = -1;
    ASSERT_EQ(FindDataIndex(d_, &taken, s), 0);
  }
  EXPECT_EQ(BitsMergerHandler(d_, 30, 0, &bits, nullptr, &word, &pending, &index, &flag, &complete),
            -3);
  // Pages are numbered 0 to 2; page 3 is turned down with a code different from that of the full
  // table.
  EXPECT_EQ(BitsMergerHandler(d_, 7, 3, &bits, nullptr, &word, &pending, &index, &flag, &complete),
            -1);
}

TEST_F(BitsTest, DetectionInputSkipsTheOffsetAndDecimationHalvesIt) {
  std::vector<TQkComplexS8> strip(40);
  // The real part equals the index, so a wrong offset or a wrong pair shows up in the values.
  for (size_t i = 0; i < strip.size(); ++i) strip[i] = {static_cast<s8>(i), static_cast<s8>(-1)};
  // One sample per ms over 40 ms, 4 skipped (the detector refuses the missing work area; 32
  // samples or fewer are too short for it).
  EXPECT_EQ(DetectOnAllData(d_, nullptr, 0, 40, 3, 4, strip.data(), 1, nullptr, 0), -3);
  // The input points into the caller's strip without a copy, so the strip must outlive the
  // detection. The fields are filled in before the detector refuses, which is why they can be
  // checked after an error.
  EXPECT_EQ(d_->bitDetect.samples, static_cast<const void*>(&strip[4]));
  EXPECT_EQ(d_->bitDetect.count, 36u);
  // A navigation bit lasts 20 ms, which is 20 samples at one per millisecond.
  EXPECT_EQ(d_->bitDetect.samplesPerBit, 20u);
  EXPECT_EQ(d_->bitDetect.start, 3u);
  // Decimated: pairs summed in place, both counts halved.
  EXPECT_EQ(DetectOnAllData(d_, nullptr, 0, 40, 0, 4, strip.data(), 1, nullptr, 1), -27);
  EXPECT_EQ(d_->bitDetect.count, 18u);
  EXPECT_EQ(d_->bitDetect.samplesPerBit, 10u);
  // Sums are written from the offset onwards: samples 4 and 5 go to index 4, samples 6 and 7 to
  // index 5. The strip is changed by this, so the calls after it check only counts and codes.
  EXPECT_EQ(strip[4], (TQkComplexS8{4 + 5, -2}));
  EXPECT_EQ(strip[5], (TQkComplexS8{6 + 7, -2}));
  // Two ms per sample: 20 samples over 40 ms, 10 per bit.
  EXPECT_EQ(DetectOnAllData(d_, nullptr, 0, 40, 0, 0, strip.data(), 2, nullptr, 0), -27);
  EXPECT_EQ(d_->bitDetect.count, 20u);
  EXPECT_EQ(d_->bitDetect.samplesPerBit, 10u);
  EXPECT_EQ(DetectOnAllData(d_, nullptr, 0, 40, 0, 0, strip.data(), 0, nullptr, 0), -23);
  // An offset as long as the data leaves no samples.
  EXPECT_EQ(DetectOnAllData(d_, nullptr, 0, 40, 0, 40, strip.data(), 1, nullptr, 0), -1);
}

// 1 us of clock bias is 1.023 chips of code; the history's times move back by the bias.
TEST_F(BitsTest, ClockBiasMovesCodePhasesOfTheCurrentResultsAndTheHistory) {
  ASSERT_NE(d_->measureHistory, nullptr);
  d_->calibrationSnapshot.time = GpsTime(2300, 100);
  // The older entry is pushed first, so it is the one found at age -1 below.
  TQkRawResults older = Raw(GpsTime(2300, 99), {{4, 30}, {9, 30}});
  older.measurements[0].codePhase = 0.5f;
  older.measurements[1].codePhase = 800.25f;
  TQkRawResults newer = older;
  newer.time = GpsTime(2300, 100);
  ASSERT_EQ(QkHistoryPush(d_->measureHistory, &older, sizeof older), 0);
  ASSERT_EQ(QkHistoryPush(d_->measureHistory, &newer, sizeof newer), 0);
  d_->rawResults = newer;
  // The bias is 1000 ns and the last argument 2 ms. Two milliseconds are two whole code periods,
  // so they move the times but leave the code phases alone.
  ASSERT_EQ(UpdateResults(d_, 1000, 2), 0);
  const double shift = 1e-6 * kChipsPerSecond;
  // The first phase falls below zero, 0.5 - 1.023 = -0.523, and wraps round the 1023-chip code to
  // 1022.477; the second simply drops to 799.227.
  const double want[2] = {0.5 - shift + 1023.0, 800.25 - shift};
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(d_->rawResults.measurements[i].codePhase, want[i], 1e-3);
  }
  for (s32 age : {0, -1}) {
    void* entry = nullptr;
    ASSERT_EQ(QkHistoryGet(d_->measureHistory, age, &entry), 0);
    const auto* r = static_cast<const TQkRawResults*>(entry);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(r->measurements[i].codePhase, want[i], 1e-3);
    EXPECT_EQ(r->time.week, 2300);
    const double t = r->time.seconds + r->time.nanoseconds * 1e-9;
    // The newest time becomes 99.997999 s, below the full second, so seconds and nanoseconds are
    // compared as one value.
    EXPECT_NEAR(t, (age == 0 ? 100.0 : 99.0) - 0.002 - 1e-6, 2e-9) << age;  // 1-ns steps
  }
}

TEST_F(BitsTest, NcfixTrackListHoldsDifferencesOfAlmanacAidedSatellitesOnly) {
  // Satellite 6: expected 100 chips into the code period (three whole periods before it).
  TQkAidingList list = Aiding({{6, 30, 0, 0x08, 1000.0f}, {9, 30, 0, 0x01, 500.0f}});
  // Light covers 299792.458 m in one 1-ms code period, so whole periods drop out and the expected
  // phase is 100 chips; the measured 150.5 leaves a difference of 50.5.
  list.entries[0].range = static_cast<float>(3 * 299792.458 + 100 * kChipM);
  TQkRawResults raw = Raw(GpsTime(2300, 200), {{6, 33}, {9, 40}});
  raw.measurements[0].codePhase = 150.5f;
  raw.measurements[0].doppler = 1200.0f;
  raw.measurements[1].codePhase = 10.0f;
  TQkAgpsTime times[32] = {};
  // The table is indexed by satellite number less one. The entry's time is expected to be this
  // 200.5 s and not the 200 s of the results as a whole.
  times[5] = GpsTime(2300, 200, 500000000);
  d_->calibrationSnapshot.time = GpsTime(2300, 190);
  d_->ncfixTrack.listMask = 1u << 20;  // an entry of an earlier pass stays listed
  ASSERT_EQ(UpdateNcfixTrackList(d_, &raw, &list, times, 0, 0), 0);
  // Satellite 9 is measured and listed too, but its aiding kind is 0x01, so just the bit of
  // satellite 6 is set.
  EXPECT_EQ(d_->ncfixTrack.updatedMask, 1u << 5);
  EXPECT_EQ(d_->ncfixTrack.listMask, (1u << 5) | (1u << 20));
  const TQkNcfixTrackEntry& e = d_->ncfixTrack.entries[5];
  EXPECT_NEAR(e.codePhaseDiff, 50.5, 0.05);  // float range: 0.05 chip = 15 m
  EXPECT_FLOAT_EQ(e.dopplerDiff, 200.0f);
  EXPECT_FLOAT_EQ(e.snr, 33.0f);
  EXPECT_NEAR(e.time.seconds + e.time.nanoseconds * 1e-9, 200.5, 2e-9);
  // A bias of 1 us removes 1.023 chips from the measured code phase.
  ASSERT_EQ(UpdateNcfixTrackList(d_, &raw, &list, times, 1000, 0), 0);
  EXPECT_NEAR(d_->ncfixTrack.entries[5].codePhaseDiff, 50.5 - 1.023, 0.05);
}

TEST(InitialPositions, CandidatesRejectEmptyScoresAndAccumulateHypotheses) {
  TQkPositionHypothesis h{12, 3, {1e6, 2e6, 3e6}, {0.5f, 0.25f}};
  TQkInitialPosCandidate c{};
  struct Case {
    s16 score;
    float quality;
    int result;
  };
  // A score of 0, a score of -255 and a quality close to zero are each turned down with 0, and the
  // candidate stays unused.
  for (const Case& k : {Case{0, 1.0f, 0}, Case{-255, 1.0f, 0}, Case{5, 1e-7f, 0}}) {
    EXPECT_EQ(QkUpdateInitialPosList(&c, &h, k.score, k.quality, 1), k.result) << k.score;
    EXPECT_EQ(c.used, 0);
  }
  ASSERT_EQ(QkUpdateInitialPosList(&c, &h, 5, 0.75f, 42), 1);
  EXPECT_EQ(c.svid, 12);
  EXPECT_EQ(c.hypothesisMask, 1u << 3);
  EXPECT_EQ(c.used, 1);
  EXPECT_DOUBLE_EQ(c.position[2], 3e6);
  // The combined score is 20 times the score plus the quality: 20 * 5 + 0.75 = 100.75.
  EXPECT_FLOAT_EQ(c.combinedScore, 100.75f);
  EXPECT_EQ(c.value, 42);
  // A second hypothesis of the same satellite adds its bit to the mask, while the score is
  // overwritten even though it is lower: 20 * -3 + 2 = -58.
  h.index = 0;
  ASSERT_EQ(QkUpdateInitialPosList(&c, &h, -3, 2.0f, 7), 1);
  EXPECT_EQ(c.hypothesisMask, (1u << 3) | 1u);
  EXPECT_EQ(c.score, -3);
  EXPECT_FLOAT_EQ(c.combinedScore, -58.0f);
  EXPECT_EQ(QkUpdateInitialPosList(nullptr, &h, 5, 1.0f, 0), -1);
}

TEST_F(BitsTest, AidingAgainstResultsAndTheOccupiedTable) {
  // 0x15 kinds count as aided; almanac-only 0x08 does not.
  const TQkAidingList list = Aiding({{3, 30, 0, 0x01}, {7, 30, 0, 0x10}, {11, 30, 0, 0x04},
                                     {14, 30, 0, 0x08}, {21, 30, 0, 0x11}});
  const TQkRawResults raw = Raw(GpsTime(2300, 10), {{7, 30}, {14, 30}, {21, 30}, {25, 30}});
  u8 table[33] = {};
  // Old marks of 9 show that listed entries are rewritten: 3 is not in the results and drops to 0,
  // while 14 and 21 become 1.
  table[3] = table[21] = table[14] = 9;
  u32 aided = 0, found = 0;
  ASSERT_EQ(VerifyAiding(d_, &raw, &list, table, 1, 0, 0, &aided, &found), 0);
  // Satellites 3, 7, 11 and 21 have a kind within 0x15; of these only 7 and 21 were measured.
  EXPECT_EQ(aided, 4u);
  EXPECT_EQ(found, 2u);
  const std::vector<u8> marked(table + 1, table + 26);
  std::vector<u8> want(25, 0);
  want[7 - 1] = want[14 - 1] = want[21 - 1] = 1;
  EXPECT_EQ(marked, want);  // listed satellites marked by presence; satellite 25 is unlisted
  u32 count = 0, mask = 0;
  // A satellite must be marked in the table and have one of the aided kinds: 14 is marked but
  // almanac-only, which leaves 7 and 21, bits 6 and 20.
  ASSERT_EQ(CalculateNumSatsWithEphemerisInList(table, &list, &count, &mask), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(mask, (1u << 6) | (1u << 20));
}

}  // namespace
