// The mode machines' library: the satellites results list, aiding and measurement sorting,
// SNR corrections, channel padding, DOP checks and the navigation-bit helpers.
#include <cmath>
#include <limits>

#include "common/result_codes.h"
#include "dsp/complex_types.h"
#include "engine/results_lists.h"
#include "results_fixture.h"

namespace {

// Tests that pass d_ to the library use this fixture; those that hand in only their own
// structures, or nullptr, are plain TESTs. gtest builds a new fixture object and runs SetUp before
// each test, so limits and lists set on d_ in one test must not be relied on in another.
class ListsTest : public ResultsTest {
 protected:
  void SetUp() override { Start(false); }
};

// Twelve satellites go in out of order, 10 s old. In satellite order they are 2, 3, 5, 8, 11, 14,
// 17, 20, 23, 27, 30, 32, so the cap of nine drops the last three, whatever their place in the
// measurements.
TEST_F(ListsTest, TheResultsListKeepsTheFirstNineYoungSlotsInSatelliteOrder) {
  TQkRawResults raw = Raw(GpsTime(2300, 5000), {});
  for (int s : {30, 2, 17, 5, 11, 23, 8, 14, 27, 20, 3, 32}) {
    raw.measurements[raw.count].svid = static_cast<s8>(s);
    raw.measurements[raw.count++].snr = 30;
  }
  const TQkAgpsTime now = GpsTime(2300, 5010);
  ASSERT_EQ(QkRefreshSatellitesResultsList(d_, &raw, &now), 0);
  TQkSatResultsList list{};
  ASSERT_EQ(QkSatellitesResultsListGet(d_, &list), 0);
  EXPECT_EQ(list.count, 9);
  std::vector<int> kept;
  for (const TQkSatResultsSlot& slot : list.slots) {
    // A slot with svid 0 is empty, and slots are walked in array order, so the vector also proves
    // the ordering.
    if (slot.svid != 0) kept.push_back(slot.svid);
  }
  EXPECT_EQ(kept, (std::vector<int>{2, 3, 5, 8, 11, 14, 17, 20, 23}));
  // Old results are not added; slots older than 45 s are removed.
  const TQkRawResults old = Raw(GpsTime(2300, 4900), {{6, 30}});
  ASSERT_EQ(QkSatellitesResultsListAdd(d_, &old, &now), 0);
  ASSERT_EQ(QkSatellitesResultsListGet(d_, &list), 0);
  // The slot index is the satellite number minus one, so slots[5] belongs to satellite 6. Its
  // measurement is 110 s older than `now`, and the add still returns 0 when it skips it.
  EXPECT_EQ(list.slots[5].svid, 0);
  // 5056 lies 46 s after the first refresh and 56 s after the measurements, past the 45 s limit
  // counted from either. The empty result set adds nothing back, so the count must fall to 0.
  const TQkAgpsTime later = GpsTime(2300, 5056);
  const TQkRawResults none = Raw(later, {});
  ASSERT_EQ(QkRefreshSatellitesResultsList(d_, &none, &later), 0);
  ASSERT_EQ(QkSatellitesResultsListGet(d_, &list), 0);
  EXPECT_EQ(list.count, 0);
}

TEST_F(ListsTest, UpdateStoresOnlyStrongMeasurementsOfValidSatellites) {
  // Only satellite 4 passes: 9 is below the 25 dB limit, 12 has status 2, 7 is the satellite named
  // by the fourth argument, and 40 and -3 lie outside 1 to 32. The last three are strong, so SNR
  // alone would not keep them out.
  const TQkRawResults raw =
      Raw(GpsTime(2300, 100), {{4, 35}, {9, 20}, {12, 40, 2}, {7, 38}, {40, 45}, {-3, 45}});
  ASSERT_EQ(QkSatellitesResultsListUpdate(d_, &raw, 1500, 7, 25.0f), 0);
  TQkSatResultsList list{};
  ASSERT_EQ(QkSatellitesResultsListGet(d_, &list), 0);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.slots[3].svid, 4);
  // The stored time is the measurement time plus the 1500 ms argument: 100 s + 1.5 s = 101 s and
  // 500000000 ns.
  EXPECT_EQ(list.slots[3].time.seconds, 101u);
  EXPECT_EQ(list.slots[3].time.nanoseconds, 500000000u);
}

// Subframes are counted from 0, six seconds each in a 30 s frame: (seconds % 30) / 6. The last
// second of the week, 604799, leaves 29, which gives 4.
TEST(FrameNumber, SubframeOfTheSecondsOfWeek) {
  struct {
    u32 seconds;
    u8 subframe;
  } const cases[] = {{0, 0}, {5, 0}, {6, 1}, {29, 4}, {30, 0}, {604799, 4}};
  for (const auto& c : cases) {
    // 9 is no valid subframe, so a call that returns 0 without writing its output is caught.
    u8 subframe = 9;
    ASSERT_EQ(CalcFrameNumber(nullptr, c.seconds, 0, &subframe), 0);
    EXPECT_EQ(subframe, c.subframe) << c.seconds;
  }
  TQkAgpsTime out{};
  u8 subframe = 9;
  // 28.5 s + 1.75 s = 30.25 s: the nanoseconds carry into the seconds, and second 30 opens a new
  // frame at subframe 0. The tolerance allows for the offset being a double.
  const TQkAgpsTime t = GpsTime(2300, 28, 500000000);
  ASSERT_EQ(GetSubFrameStartTimeAndNumber(nullptr, &t, 1.75, &out, &subframe), 0);
  EXPECT_EQ(out.week, 2300);
  EXPECT_EQ(out.seconds, 30u);
  EXPECT_NEAR(out.nanoseconds, 250000000.0, 1000.0);
  EXPECT_EQ(subframe, 0);
  // 1 s - 5 s falls before the start of the week; this is reported as -1, not wrapped into week
  // 2299.
  const TQkAgpsTime early = GpsTime(2300, 1);
  EXPECT_EQ(GetSubFrameStartTimeAndNumber(nullptr, &early, -5.0, &out, &subframe), -1);
}

TEST(Padding, ChannelCountsPadToTheNextStep) {
  struct {
    // `missing` is the number of channels to add, not the padded total. Mode 0 takes 11 to 13,
    // mode 1 takes 1 to 7 and mode 2 takes 11 to 14, while 14 in mode 0 and 15 in mode 2 are
    // already past those steps and get 0.
    u32 n, mode, missing;
  } const cases[] = {{11, 0, 2}, {7, 0, 0}, {1, 1, 6}, {14, 0, 0}, {15, 2, 0}, {11, 2, 3}, {10, 3, 0}};
  for (const auto& c : cases) {
    u32 missing = 99;
    ASSERT_EQ(AlignSatellitesNumber(c.n, &missing, c.mode), 0);
    EXPECT_EQ(missing, c.missing) << c.n << " mode " << c.mode;
  }
}

TEST(AidingLists, SortingKeepsTheNineHighestAidedSatellites) {
  TQkAidingList list{};
  const double elevations[] = {12, 80, 33, 5, 61, 47, 25, 70, 18, 55, 40, 9};
  for (int i = 0; i < 12; ++i) {
    // Satellites 1, 4, 7 and 10 carry 0x10 and the others 0x01. Both kinds rank together by
    // elevation alone, so 10 at 55 degrees sits between 5 at 61 and 6 at 47.
    list.entries[list.count++] = Aid({i + 1, elevations[i], 0, static_cast<u16>(i % 3 == 0 ? 0x10 : 0x01)});
  }
  list.entries[list.count++] = Aid({20, 89, 0, 0x08});  // almanac only: after every aided one
  ASSERT_EQ(SortByEphemerisAndElavation(&list, 9), 0);
  ASSERT_EQ(list.count, 9);
  std::vector<int> svids;
  for (int i = 0; i < 9; ++i) svids.push_back(list.entries[i].svid);
  EXPECT_EQ(svids, (std::vector<int>{2, 8, 5, 10, 6, 11, 3, 7, 9}));
}

TEST(AidingLists, ClassificationCountsSelfAssistedBroadcastAndFurtherKinds) {
  // Bit svid - 1 stands for a satellite in the masks. Four entries count as valid, all but the
  // almanac-only 0x08, so asking for five fails. The ephemeris check is stricter: it passes for
  // three and fails for four, because 0x04 does not count there either.
  const TQkAidingList list =
      Aiding({{1, 30, 0, 0x11}, {2, 30, 0, 0x01}, {3, 30, 0, 0x04}, {4, 30, 0, 0x08}, {5, 30, 0, 0x10}});
  u32 broadcast = 0, self = 0, count = 0;
  EXPECT_EQ(AidingCheckValidity(&list, 4, &broadcast, &self, &count), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(self, (1u << 0) | (1u << 4));  // 0x11 counts as self-assisted
  EXPECT_EQ(broadcast, 1u << 1);
  EXPECT_EQ(AidingCheckValidity(&list, 5, &broadcast, &self, &count), EQkSpBadEphemeris);
  EXPECT_EQ(AidingCheckEphemValidity(&list, 3), 0);
  EXPECT_EQ(AidingCheckEphemValidity(&list, 4), EQkSpBadEphemeris);
  // The result is the entry's index in the list, not the satellite number; -1 covers both a
  // satellite with better aiding and one that is not listed.
  EXPECT_EQ(IsAidingByAlmanac(4, &list), 3);
  EXPECT_EQ(IsAidingByAlmanac(2, &list), -1);
  EXPECT_EQ(IsAidingByAlmanac(9, &list), -1);
  // `with` starts at 1, so the 4 expected below means three entries were added. Callers must clear
  // the counters themselves.
  u32 with = 1, without = 0, further = 0;  // counters are added to
  ASSERT_EQ(CalculateNumSatsInAiding(list, &with, &without, &further), 0);
  EXPECT_EQ(with, 4u);
  EXPECT_EQ(without, 2u);
  EXPECT_EQ(further, 1u);
}

TEST(MeasurementLists, AidedMeasurementsFirstOthersFromTheBackUnlistedDropped) {
  // Satellites 1 and 3 have usable aiding and move to the front in measurement order. Satellites 2
  // and 4 have almanac only and fill the array from index 32 downwards, so `count` does not cover
  // them. Satellite 9 is not in the list and disappears.
  const TQkAidingList list = Aiding({{1, 30, 0, 0x01}, {2, 30, 0, 0x08}, {3, 30, 0, 0x04}, {4, 30, 0, 0x08}});
  TQkRawResults raw = Raw(GpsTime(2300, 1), {{2, 30}, {1, 30}, {9, 30}, {4, 30}, {3, 30}});
  ASSERT_EQ(SortResultsByEphemeris(&raw, &list), 0);
  EXPECT_EQ(raw.count, 2);
  EXPECT_EQ(raw.unaidedCount, 2);
  EXPECT_EQ(raw.measurements[0].svid, 1);
  EXPECT_EQ(raw.measurements[1].svid, 3);
  EXPECT_EQ(raw.measurements[32].svid, 2);
  EXPECT_EQ(raw.measurements[31].svid, 4);
  EXPECT_EQ(raw.measurements[2].svid, 0);
  const TQkAidingList empty{};
  ASSERT_EQ(SortResultsByEphemeris(&raw, &empty), 0);
  EXPECT_EQ(raw.count, 0);
}

TEST(MeasurementLists, IntegrationLengthByIndexAndItsBadIndices) {
  TQkRawResults raw = Raw(GpsTime(2300, 1), {{1, 30}, {2, 30}, {3, 30}, {4, 30}});
  // The index is a rank from 1 in ascending order: 64, 256, 512, 1280. Rank 3 is therefore 512, a
  // rank past the end gives the longest length, and rank 0, no measurements or a null pointer give
  // 0.
  const s16 lengths[] = {512, 64, 1280, 256};
  for (int i = 0; i < 4; ++i) raw.measurements[i].integrationMs = lengths[i];
  EXPECT_EQ(SortAndGetIntegLengthByIndex(&raw, 1), 64);
  EXPECT_EQ(SortAndGetIntegLengthByIndex(&raw, 3), 512);
  EXPECT_EQ(SortAndGetIntegLengthByIndex(&raw, 9), 1280);
  EXPECT_EQ(SortAndGetIntegLengthByIndex(&raw, 0), 0);
  raw.count = 0;
  EXPECT_EQ(SortAndGetIntegLengthByIndex(&raw, 2), 0);
  EXPECT_EQ(SortAndGetIntegLengthByIndex(nullptr, 2), 0);
}

TEST(MeasurementLists, CodePhasesShiftModuloTheCodeLength) {
  TQkRawResults raw = Raw(GpsTime(2300, 1), {{1, 30}, {2, 30}, {3, 30}});
  raw.measurements[0].codePhase = 100.5f;
  raw.measurements[1].codePhase = 2.0f;
  raw.measurements[2].codePhase = 1022.0f;
  // The shift is subtracted, and a negative result wraps by the 1023 chips of the code: 2.0 -
  // 10.25 = -8.25, stored as 1014.75.
  ASSERT_EQ(UpdateSnapResults(&raw, 10.25), 0);
  EXPECT_FLOAT_EQ(raw.measurements[0].codePhase, 90.25f);
  EXPECT_FLOAT_EQ(raw.measurements[1].codePhase, 1014.75f);
  EXPECT_FLOAT_EQ(raw.measurements[2].codePhase, 1011.75f);
}

TEST(Snr, CorrectionByKindAndIntegrationLength) {
  TQkSatMeasurement m{};
  m.kind = 1;
  // Lengths are matched exactly: 100 lies between 80 and 128 yet gives 0. The values do not simply
  // fall with length either, as 1024 gives 1 but 1280 gives 7.
  const struct {
    u32 ms;
    int factor;
  } cases[] = {{64, 13}, {80, 12}, {128, 10}, {256, 7}, {512, 7}, {1280, 7}, {1024, 1}, {100, 0}};
  for (const auto& c : cases) EXPECT_EQ(CalculateSNRfactor(&m, c.ms), c.factor) << c.ms;
  m.kind = 0;
  EXPECT_EQ(CalculateSNRfactor(&m, 1024), 18);
}

TEST_F(ListsTest, AverageSnrCountsCorrectedValuesFromEighteenDecibels) {
  TQkRawResults raw = Raw(GpsTime(2300, 1), {{1, 17}, {2, 25}, {3, 16, 0, 0}, {50, 40}}, 1024);
  float mean = 0;
  u32 count = 0;
  ASSERT_EQ(CalcAvgSnr(d_, &raw, &mean, &count), 0);
  // 17 + 1 = 18 (counted from 18 dB on), 25 + 1, kind 0: 16 + 18; 50 is no satellite.
  EXPECT_EQ(count, 3u);
  EXPECT_FLOAT_EQ(mean, (18 + 26 + 34) / 3.0f);
  // The averaging call also leaves the corrected values in d_->trackingSnr, and the sort then
  // works on that list. Strongest first, it becomes 34, 26, 18, that is satellites 3, 2, 1.
  EXPECT_EQ(d_->trackingSnr.count, 3);
  ASSERT_EQ(SortTrackingSNRListBySnr(d_), 0);
  EXPECT_EQ(d_->trackingSnr.entries[0].svid, 3);
  EXPECT_EQ(d_->trackingSnr.entries[2].svid, 1);
}

TEST_F(ListsTest, HardwareSnrEstimatesFollowTheMeasurementsAndTheirBadInputs) {
  d_->snapRequest.aiding = Aiding({{1, 30, 0, 0x01}, {2, 30, 0, 0x01}, {3, 30, 0, 0x08}, {4, 30, 0, 0x04}, {5, 30, 0, 0x01}});
  const TQkRawResults raw = Raw(GpsTime(2300, 1), {{1, 45.0515f}, {2, 20, 2}, {5, 10}}, 1024);
  // The array is both input and output: three estimates go in and five come out, one for each
  // aiding entry, so it needs room beyond the count passed.
  TQkSnrEstimate estimates[16] = {{2, 30}, {4, 20}, {5, 20}};
  ASSERT_EQ(UpdateHardwareScaleFactorSNR(3, estimates, &raw, d_), 0);
  EXPECT_EQ(d_->snrEstimateCount, 5);
  EXPECT_FLOAT_EQ(estimates[0].snr, 30.0f);        // measured, no estimate: 45.0515 - 15.0515
  EXPECT_FLOAT_EQ(estimates[1].snr, 42.0f);        // status 2: min(30 + 18, 42)
  EXPECT_FLOAT_EQ(estimates[2].snr, 0.0f);         // almanac only, never estimated
  EXPECT_FLOAT_EQ(estimates[3].snr, 0.7f * 20 + 3.9f);  // aided, not measured
  EXPECT_FLOAT_EQ(estimates[4].snr, 0.7f * 20 + 3.9f);  // weak measurement
  // 17 is more than the 16 elements of the array, so the count must be refused before the
  // estimates are walked.
  EXPECT_EQ(UpdateHardwareScaleFactorSNR(17, estimates, &raw, d_), -1);
  TQkRawResults noLength = raw;
  noLength.integrationMs = 0;
  EXPECT_EQ(UpdateHardwareScaleFactorSNR(3, estimates, &noLength, d_), -8);
}

TEST_F(ListsTest, DopChecksRejectPoorGeometryAndCountNanAsOverTheLimit) {
  d_->gdopLimit = 10;
  d_->hdopLimit = 5;
  d_->vdopLimit = 8;
  d_->maxSatForDopLimit = 0;
  const double position[3] = {1, 2, 3};
  // Each DOP is a pair. Both values over the limit reject the position with -3, and one bad kind
  // among the three is enough.
  const double good[2] = {2, 2}, bad[2] = {20, 20}, nan[2] = {std::nan(""), std::nan("")};
  EXPECT_EQ(CheckInitialPositionDops(d_, 5, position, 0, good, good, good), 0);
  EXPECT_EQ(CheckInitialPositionDops(d_, 5, position, 0, bad, good, good), -3);
  EXPECT_EQ(CheckInitialPositionDops(d_, 5, position, 0, good, good, nan), -3);
  EXPECT_EQ(CheckInitialPositionDops(d_, 5, position, 1, bad, bad, bad), 0);  // skipped
  // Over the first limits only: regression is asked for instead.
  const double firstOnly[2] = {20, 2};
  // Cleared first so that the 4 read below can only come from this call.
  d_->regressionMode = 0;
  EXPECT_EQ(CheckInitialPositionDops(d_, 5, position, 0, firstOnly, good, good), 0);
  EXPECT_EQ(d_->regressionMode, 4);
  EXPECT_EQ(CheckDopsLimits(1, 1, 1, 2, 2, 2), 0);
  // A value equal to its limit already counts as over it. NaN must too, though it compares false
  // with everything: a plain `value >= limit` would let it through.
  EXPECT_EQ(CheckDopsLimits(1, 2, 1, 2, 2, 2), 1);
  EXPECT_EQ(CheckDopsLimits(1, 1, std::nan(""), 2, 2, 2), 1);
}

TEST_F(ListsTest, RequestMasksBitsAndTheDownloadingList) {
  // Satellites 32 and 1 are the two ends of the mask. Clearing 32 must leave 1 set, and a request
  // under kind 2 must not show under kind 1.
  ASSERT_EQ(QkAgpsReqFlagForSatSet(d_, 32, 2, 1), 0);
  ASSERT_EQ(QkAgpsReqFlagForSatSet(d_, 1, 2, 1), 0);
  EXPECT_EQ(IsSatReq(d_, 32, 2), 1);
  EXPECT_EQ(IsSatReq(d_, 32, 1), 0);
  ASSERT_EQ(QkAgpsReqFlagForSatSet(d_, 32, 2, 0), 0);
  EXPECT_EQ(IsSatReq(d_, 32, 2), 0);
  EXPECT_EQ(IsSatReq(d_, 1, 2), 1);
  EXPECT_EQ(QkAgpsReqFlagForSatSet(d_, 33, 2, 1), -1);
  EXPECT_EQ(QkAgpsReqFlagForSatSet(d_, 0, 2, 1), -1);

  // Two bits per byte from the second source byte on.
  u8 source[61] = {};
  source[1] = 1;    // byte 4, bit 0
  source[4] = 1;    // byte 5, bit 1
  source[60] = 1;   // byte 33, bit 1
  u8 bits[34] = {};
  // Source entry k, from 1 to 60, lands in byte 4 + (k - 1) / 2 at bit (k - 1) % 2. For k = 60
  // that is byte 33, bit 1, so the output needs 34 bytes.
  ASSERT_EQ(ConvertBitsArray(source, bits, 60), 0);
  EXPECT_EQ(bits[4], 1);
  EXPECT_EQ(bits[5], 2);
  EXPECT_EQ(bits[33], 2);
  EXPECT_EQ(bits[6], 0);

  d_->downloadingCount = 3;
  d_->downloading[0] = 5;
  d_->downloading[1] = 9;
  d_->downloading[2] = 14;
  // The last entry fills the gap, so {5, 9, 14} becomes {14, 9} and the order is not kept.
  // Removing a satellite that is not in the list succeeds and changes nothing.
  ASSERT_EQ(RemoveDownloadingSatsSNR(d_, 5), 0);
  EXPECT_EQ(d_->downloadingCount, 2);
  EXPECT_EQ(d_->downloading[0], 14);
  ASSERT_EQ(RemoveDownloadingSatsSNR(d_, 7), 0);
  EXPECT_EQ(d_->downloadingCount, 2);
}

TEST(SmallFunctions, RoundingAndTheKnownLastPosition) {
  // Zero stays 0 and does not become -1.
  EXPECT_EQ(QkMathRoundDownToOdd(0), 0);
  EXPECT_EQ(QkMathRoundDownToOdd(7), 7);
  EXPECT_EQ(QkMathRoundDownToOdd(8), 7);
  EXPECT_EQ(QkMathRoundDownToEven(7), 6);
  EXPECT_EQ(QkMathRoundDownToEven(8), 8);
  TQkAgpsData* d = new TQkAgpsData{};
  EXPECT_EQ(LastPositionIsKnown(d), 0);
  // One coordinate of sufficient size makes the position known, whatever its sign; 0.9 mm still
  // counts as zero, 2 mm does not.
  d->lastPositionEcef[1] = 0.0009;
  EXPECT_EQ(LastPositionIsKnown(d), 0);
  d->lastPositionEcef[2] = -0.002;
  EXPECT_EQ(LastPositionIsKnown(d), 1);
  delete d;
}

}  // namespace

namespace {

class DecodingTest : public ResultsTest {
 protected:
  void SetUp() override { Start(false); }
};

TEST_F(DecodingTest, SlotsAreFoundTakenFreedAndRunOutAtEighteen) {
  int index = -1;
  ASSERT_EQ(FindDataIndex(d_, &index, 7), 0);
  EXPECT_EQ(index, 0);
  ASSERT_EQ(FindDataIndex(d_, &index, 9), 0);
  EXPECT_EQ(index, 1);
  ASSERT_EQ(FindDataIndex(d_, &index, 7), 0);
  EXPECT_EQ(index, 0);
  // With 7 and 9 already placed, these sixteen satellites bring the total to eighteen. The next
  // new one gets -3, which is distinct from the -1 for a number outside the satellite range.
  for (int s = 10; s < 26; ++s) ASSERT_EQ(FindDataIndex(d_, &index, s), 0) << s;
  EXPECT_EQ(FindDataIndex(d_, &index, 30), -3);
  EXPECT_EQ(FindDataIndex(d_, &index, 33), -1);
  d_->extractionMasks[1] = 0xFFFFFFFFu;
  ASSERT_EQ(DeleteExtractedData(d_, 9), 0);
  EXPECT_EQ(d_->decodingSlots[1].bits.iode, -1);
  // Only bit 8, satellite 9 minus one, is cleared; the other satellites' bits must survive. The
  // freed slot 1 is then the one handed to satellite 30.
  EXPECT_EQ(d_->extractionMasks[1], ~(1u << 8));
  ASSERT_EQ(FindDataIndex(d_, &index, 30), 0);
  EXPECT_EQ(index, 1);
}

TEST_F(DecodingTest, TheStoredEphemerisWeekFollowsTheClockReferenceTime) {
  struct {
    u32 timeOfWeek;
    u32 tocSeconds;
    u16 week;
  } const cases[] = {
      {100, 600000, 2299},     // decoded early in the week, reference late: the week before
      {604000, 3600, 2301},    // decoded late, reference early: the next week
      {300000, 302400, 2300},  // same week
      {100, 3600, 2300},
  };
  for (const auto& c : cases) {
    int index = -1;
    ASSERT_EQ(FindDataIndex(d_, &index, 12), 0);
    // t_oc is held in units of 16 s so that a whole week fits 16 bits, and it carries no week. The
    // week nearest the decoding time is taken: at second 100, a reference of 600000 is 4900 s back
    // in week 2299 but 599900 s ahead in week 2300.
    d_->decodingSlots[index].ephemeris.t_oc = static_cast<u16>(c.tocSeconds / 16);
    const TQkDecodedTime decoded{12, 2300, c.timeOfWeek};
    SendEphemerisDataToAdm(d_, &decoded, 0);
    const u16 week = d_->decodingSlots[index].ephemeris.week;  // a packed member: read by value
    EXPECT_EQ(week, c.week) << c.timeOfWeek;
  }
  // Satellite 5 never got a slot from FindDataIndex, so there is no ephemeris to send.
  const TQkDecodedTime unknown{5, 2300, 100};
  EXPECT_EQ(SendEphemerisDataToAdm(d_, &unknown, 0), -3);
}

}  // namespace

namespace {

TEST(Decimate, PairsOfEightBitSamplesAreSummedAndSaturated) {
  TQkComplexS8 strip[6] = {{10, -3}, {5, 4}, {100, -100}, {60, -60}, {-7, 0}, {7, 1}};
  // Six samples give three: 100 + 60 = 160 is held at 127 and -160 at -128 instead of wrapping.
  // Working in place needs each pair read before its sum is written, which holds going upwards
  // because result i comes from samples 2i and 2i + 1.
  ASSERT_EQ(HandleFrameStripDecimate(strip, strip, 6), 0);  // in place
  EXPECT_EQ(strip[0], (TQkComplexS8{15, 1}));
  EXPECT_EQ(strip[1], (TQkComplexS8{127, -128}));
  EXPECT_EQ(strip[2], (TQkComplexS8{0, 1}));
  EXPECT_EQ(HandleFrameStripDecimate(nullptr, strip, 6), -1);
}

}  // namespace
