// What the stores' Set, Clear and judgement callbacks do with incoming records: placement by
// satellite number, refusals, the almanac's health-25 marking, TLM counting and the bits
// mask, with the built-in almanac checked against its published rows.
#include <gtest/gtest.h>

#include "common/result_codes.h"
#include "config/aiding/almanac_defined.h"
#include "config/aiding/almanac_store.h"
#include "config/aiding/bits_store.h"
#include "config/aiding/ephemeris_store.h"
#include "config/aiding/ionosphere_store.h"
#include "config/aiding/tlm_store.h"
#include "store_fixture.h"
#include "support/log_capture.h"

using namespace storetest;

// The accepted range is tested at both ends, 1 and 32, with 0 and 33 just outside it. A zero week
// is refused even for a valid satellite and has its own log code.
TEST(EphemerisSet, OneRecordGoesToItsSatellitesSlotOrIsRefused) {
  struct Case {
    u8 satellite;
    u16 week;
    int rc;
    const char* line;
  } cases[] = {
      {0, 2100, EQkDataNotValid, "adD,0"},
      {33, 2100, EQkDataNotValid, "adD,33"},
      {5, 0, EQkDataNotValid, "adC,5"},
      {32, 2100, EQkOk, nullptr},
      {1, 2100, EQkOk, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    TQkEphemerisData set{};
    TQkEphemerisRecord r = Ephemeris(c.satellite, c.week, 100);
    // Neither 0 nor 1, so the check below fails if Set leaves the flag unwritten on either
    // outcome.
    u8 stored = 7;
    const TQkAgpsTime t = Time(2100, 3600);
    // The second argument selects the form of the payload: 2 is one record, 1 is a whole set.
    EXPECT_EQ(QkAidingEphemerisSet(&set, 2, &r, &t, 0, &stored), c.rc) << int(c.satellite);
    EXPECT_EQ(stored, c.rc == 0 ? 1 : 0);
    if (c.rc == 0) {
      EXPECT_TRUE(SameBytes(&set.records[c.satellite], &r, sizeof r));
      EXPECT_EQ(set.count, 1);
    } else {
      TQkEphemerisData empty{};
      EXPECT_TRUE(SameBytes(&set, &empty, sizeof set)) << "nothing stored";
      EXPECT_TRUE(log.Has(c.line)) << c.line;
    }
  }
}

// In a whole set the record's own satellite number decides the slot, not its position in the
// payload. A record with an impossible number is dropped without failing the rest, so the call
// still succeeds for satellites 7 and 9.
TEST(EphemerisSet, WholeSetPlacesByNumberAndDatesUnhealthyRecordsByArrival) {
  TQkEphemerisData payload{};
  payload.records[3] = Ephemeris(7, 2100, 200);           // slot 3 carries satellite 7
  payload.records[9] = Ephemeris(9, 2100, 200, 1);        // unhealthy
  payload.records[12] = Ephemeris(40, 2100, 200);         // no such satellite
  TQkEphemerisData set{};
  u8 stored = 0;
  const TQkAgpsTime t = Time(2100, 100000);
  EXPECT_EQ(QkAidingEphemerisSet(&set, 1, &payload, &t, 0, &stored), EQkOk);
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(set.records[7].satellite, 7);
  EXPECT_EQ(set.records[3].satellite, 0);
  EXPECT_EQ(int{set.records[9].week}, 2100);
  // The record came with t_oc 200, but an unhealthy one is dated by its arrival time in units of
  // 16 s: 100000 / 16 = 6250.
  EXPECT_EQ(int{set.records[9].t_oc}, 6250);  // 100000 s >> 4
  EXPECT_EQ(set.count, 1);               // only healthy records count

  // A set whose only record has week 0 is an error, while a wholly empty set is accepted with
  // nothing stored. Callers need both the return code and the flag to tell these apart.
  TQkEphemerisData bad{};
  bad.records[4] = Ephemeris(4, 0, 1);
  EXPECT_EQ(QkAidingEphemerisSet(&set, 1, &bad, &t, 0, &stored), EQkDataNotValid);
  EXPECT_EQ(stored, 0);
  TQkEphemerisData none{};
  EXPECT_EQ(QkAidingEphemerisSet(&set, 1, &none, &t, 0, &stored), EQkOk);
  EXPECT_EQ(stored, 0);
  LogCapture log;
  EXPECT_EQ(QkAidingEphemerisSet(&set, 3, &none, &t, 0, &stored), EQkNotSupported);
  EXPECT_TRUE(log.Has("ade,3"));
  EXPECT_EQ(QkAidingEphemerisSet(&set, 1, nullptr, &t, 0, &stored), EQkInvalidArgument);
}

// A satellite's next upload, read from the sky, is not undone by older aiding (the engine's own
// file read back on a request, a network behind the sky): a healthy record 2 h older stays out;
// a later one, an extra upload dated seconds earlier, or anything over an unhealthy record goes
// in.
TEST(EphemerisSet, AnOlderRecordDoesNotReplaceANewerOne) {
  TQkEphemerisData set{};
  u8 stored = 0;
  const TQkAgpsTime t = Time(2190, 533000);
  // Times are in units of 16 s, so this is 33750. The older record is 33300, which is 450 units or
  // 7200 s behind.
  TQkEphemerisRecord newer = Ephemeris(5, 2190, 540000 / 16);
  newer.iode = 85;
  ASSERT_EQ(QkAidingEphemerisSet(&set, 2, &newer, &t, 0, &stored), EQkOk);
  TQkEphemerisRecord older = Ephemeris(5, 2190, 532800 / 16);
  older.iode = 71;
  {
    LogCapture log;
    EXPECT_EQ(QkAidingEphemerisSet(&set, 2, &older, &t, 0, &stored), EQkOk);
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(set.records[5].iode, 85);
    // The logged numbers are the satellite, the iode that was refused and the iode that stays.
    EXPECT_TRUE(log.Has("adZ,5,71,85"));
  }
  TQkEphemerisData file{};
  file.records[5] = older;
  file.records[6] = Ephemeris(6, 2190, 532800 / 16);
  EXPECT_EQ(QkAidingEphemerisSet(&set, 1, &file, &t, 0, &stored), EQkOk);
  EXPECT_EQ(stored, 1);  // satellite 6 went in
  EXPECT_EQ(set.records[5].iode, 85);
  EXPECT_EQ(set.records[6].satellite, 6);
  // With satellite 6 removed, the older record is the only one left in the payload, so nothing
  // goes in and the flag must be 0.
  file.records[6] = TQkEphemerisRecord{};
  EXPECT_EQ(QkAidingEphemerisSet(&set, 1, &file, &t, 0, &stored), EQkOk) << "valid, only older";
  EXPECT_EQ(stored, 0);
  // 33749 against the held 33750: one unit earlier and still accepted. The rule therefore
  // tolerates a small step back, and a plain "not earlier than" test would lose this upload.
  TQkEphemerisRecord extra = Ephemeris(5, 2190, 539984 / 16);  // an extra upload, toc 16 s early
  extra.iode = 86;
  EXPECT_EQ(QkAidingEphemerisSet(&set, 2, &extra, &t, 0, &stored), EQkOk);
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(set.records[5].iode, 86);
  TQkEphemerisRecord later = Ephemeris(5, 2190, 547200 / 16);
  later.iode = 89;
  EXPECT_EQ(QkAidingEphemerisSet(&set, 2, &later, &t, 0, &stored), EQkOk);
  EXPECT_EQ(set.records[5].iode, 89);
  // Its t_oc of 0 is below the held 34200, so the comparison has to include the week; on t_oc
  // alone this record would look days old.
  TQkEphemerisRecord across = Ephemeris(5, 2191, 0);  // the next week's first upload
  across.iode = 90;
  EXPECT_EQ(QkAidingEphemerisSet(&set, 2, &across, &t, 0, &stored), EQkOk);
  EXPECT_EQ(set.records[5].iode, 90);
  // The health is changed directly in the store. The same record that was refused twice above now
  // goes in, because an unhealthy one does not hold its place.
  set.records[5].health = 1;
  EXPECT_EQ(QkAidingEphemerisSet(&set, 2, &older, &t, 0, &stored), EQkOk);
  EXPECT_EQ(set.records[5].iode, 71);
}

// Clear takes a mask in which bit 4 is satellite 5. It empties only that slot but sets the whole
// count to 0, and expiry goes by the count: satellite 9 is still present and exactly as old as
// `now` (100 * 16 = 1600 s), yet all 32 bits come back although only bit 8 was asked for.
TEST(EphemerisSet, ClearEmptiesSlotsAndCountSoEverythingExpires) {
  TQkEphemerisData set{};
  for (u8 s : {5, 9}) {
    TQkEphemerisRecord r = Ephemeris(s, 2100, 100);
    // Both the arrival time and the stored flag may be null here.
    QkAidingEphemerisSet(&set, 2, &r, nullptr, 0, nullptr);
  }
  EXPECT_EQ(set.count, 2);
  EXPECT_EQ(QkAidingEphemerisClear(&set, 1u << 4), EQkOk);
  EXPECT_EQ(set.records[5].satellite, 0);
  EXPECT_EQ(set.records[9].satellite, 9);
  EXPECT_EQ(set.count, 0);
  u32 out = 0;
  const TQkAgpsTime now = Time(2100, 1600);
  EXPECT_EQ(QkAidingEphemerisIsExpired(&set, &now, 14400, 1u << 8, &out), EQkOk);
  EXPECT_EQ(out, 0xFFFFFFFFu);
}

TEST(EphemerisSet, EmptySetHasNoTimeAndEverySatelliteRequired) {
  TQkEphemerisData set{};
  // A non-zero start, so the test fails if GetTime leaves its output untouched for an empty set.
  TQkAgpsTime t = Time(5, 5);
  EXPECT_EQ(QkAidingEphemerisGetTime(&set, &t), EQkOk);
  EXPECT_EQ(QkTimeIsZERO(&t), 1);
  u32 out = 0;
  const TQkAgpsTime now = Time(2100, 0);
  // For an empty set IsRequired answers with the requested mask, unlike IsExpired above, which set
  // bits outside it.
  EXPECT_EQ(QkAidingEphemerisIsRequired(&set, &now, 7200, 0x3, &out), EQkOk);
  EXPECT_EQ(out, 0x3u);
}

// The week is compared before the seconds: record 3 is at 37000 * 16 = 592000 s, far beyond record
// 2's 8000 s, but one week earlier. The count is left at 0, so the time comes from the records
// themselves.
TEST(EphemerisSet, DataTimeIsTheEarliestHealthyRecord) {
  TQkEphemerisData set{};
  set.records[2] = Ephemeris(2, 2100, 500);
  set.records[3] = Ephemeris(3, 2099, 37000);
  set.records[4] = Ephemeris(4, 2090, 1, 1);  // unhealthy: not counted
  TQkAgpsTime t{};
  QkAidingEphemerisGetTime(&set, &t);
  EXPECT_EQ(t.week, 2099);
  EXPECT_EQ(t.seconds, 37000u * 16);
}

TEST(BuiltInAlmanac, RowsOneAndThirtyAsPublished) {
  TQkAlmanacSlot s{};
  ASSERT_EQ(QkAlmDefinedToSlot(1, &s), EQkOk);
  EXPECT_EQ(s.satellite, 1);
  EXPECT_EQ(s.health, 0);
  EXPECT_EQ(s.week, 1758);
  EXPECT_EQ(s.t_oa, 15);
  EXPECT_EQ(s.e, 4883);
  EXPECT_EQ(s.deltaI, 3062);
  EXPECT_EQ(s.M0, 2381862);
  EXPECT_EQ(s.sqrtA, 10554665u);
  EXPECT_EQ(s.OMEGA0, 7519490);
  EXPECT_EQ(s.OMEGAdot, -679);
  EXPECT_EQ(s.omega, 994817);
  EXPECT_EQ(s.a_f0, 78);
  EXPECT_EQ(s.a_f1, 1);
  ASSERT_EQ(QkAlmDefinedToSlot(30, &s), EQkOk);
  EXPECT_EQ(s.satellite, 30);
  // Satellite 30 has a row but no orbit: health 63 and a zero sqrtA.
  EXPECT_EQ(s.health, 63);
  EXPECT_EQ(s.t_oa, 36);
  EXPECT_EQ(s.sqrtA, 0u);
  int week1757 = 0;
  for (int i = 0; i < kQkAlmDefinedCount; ++i) {
    // Rows are in satellite order without gaps, row 0 being satellite 1.
    EXPECT_EQ(QkAlmDefined[i].satellite, i + 1);
    // Week and t_oa must change together. In units of 4096 s, 144 is 589824 s, close to the end of
    // week 1757, while 15 is 61440 s, early in week 1758; mixing the pairs would move an almanac
    // by nearly a week.
    if (QkAlmDefined[i].week == 1757) {
      ++week1757;
      EXPECT_EQ(QkAlmDefined[i].t_oa, 144);
    } else {
      EXPECT_EQ(QkAlmDefined[i].week, 1758);
      EXPECT_TRUE(QkAlmDefined[i].t_oa == 15 || QkAlmDefined[i].t_oa == 36);
    }
  }
  EXPECT_EQ(week1757, 3);
  EXPECT_EQ(QkAlmDefinedToSlot(0, &s), EQkInvalidArgument);
  EXPECT_EQ(QkAlmDefinedToSlot(33, &s), EQkInvalidArgument);
}

// Health 25 is stored as 0 with the satellite's bit set in markedMask, so the slot looks healthy
// but is still asked for again. The conversion is made on the store's copy, not on the caller's
// record.
TEST(AlmanacSet, HealthTwentyFiveIsMarkedAndStaysRequired) {
  TQkAlmanacData set{};
  TQkAlmanacSlot slot = Almanac(6, 2100, 10, 25);
  const TQkAlmanacSlot sent = slot;
  u8 stored = 0;
  EXPECT_EQ(QkAidingAlmanacSet(&set, 2, &slot, nullptr, 0, &stored), EQkOk);
  EXPECT_TRUE(SameBytes(&slot, &sent, sizeof slot)) << "the caller's record is not changed";
  EXPECT_EQ(set.slots[6].health, 0);
  EXPECT_EQ(set.markedMask, 1u << 5);
  EXPECT_EQ(set.week, 2100);
  EXPECT_EQ(set.count, 1);
  // One satellite is not enough for the valid flag; it turns to 1 further down, once a second one
  // is stored.
  EXPECT_EQ(set.valid, 0);
  u32 out = 0;
  // Exactly the slot's own time, 10 units of 4096 s, so its age is 0 and only the mark can make it
  // required.
  const TQkAgpsTime fresh = Time(2100, 10 * 4096);
  EXPECT_EQ(QkAidingAlmanacIsRequired(&set, &fresh, 1814400, 1u << 5, &out), EQkOk);
  EXPECT_EQ(out, 1u << 5);
  // The same satellite arriving with another health is no longer marked.
  TQkAlmanacSlot again = Almanac(6, 2100, 10, 0);
  QkAidingAlmanacSet(&set, 2, &again, nullptr, 0, &stored);
  EXPECT_EQ(set.markedMask, 0u);
  QkAidingAlmanacIsRequired(&set, &fresh, 1814400, 1u << 5, &out);
  EXPECT_EQ(out, 0u);
  TQkAlmanacSlot other = Almanac(7, 2100, 10);
  QkAidingAlmanacSet(&set, 2, &other, nullptr, 0, &stored);
  EXPECT_EQ(set.count, 2);
  EXPECT_EQ(set.valid, 1);
}

// Three refusals in turn: a satellite past 32, a zero week and an unknown type. The comparison
// with an empty set after them shows that none of them changed a byte, the count and week
// included.
TEST(AlmanacSet, RefusalsAndClear) {
  TQkAlmanacData set{};
  TQkAlmanacSlot slot = Almanac(33, 2100, 10);
  u8 stored = 9;
  EXPECT_EQ(QkAidingAlmanacSet(&set, 2, &slot, nullptr, 0, &stored), EQkDataNotValid);
  EXPECT_EQ(stored, 0);
  slot = Almanac(3, 0, 10);
  EXPECT_EQ(QkAidingAlmanacSet(&set, 2, &slot, nullptr, 0, &stored), EQkDataNotValid);
  EXPECT_EQ(QkAidingAlmanacSet(&set, 4, &slot, nullptr, 0, &stored), EQkNotSupported);
  TQkAlmanacData empty{};
  EXPECT_TRUE(SameBytes(&set, &empty, sizeof set));

  TQkAlmanacData payload{};
  payload.slots[1] = Almanac(1, 2100, 10, 25);
  payload.slots[2] = Almanac(2, 2100, 10);
  EXPECT_EQ(QkAidingAlmanacSet(&set, 1, &payload, nullptr, 0, &stored), EQkOk);
  EXPECT_EQ(set.valid, 1);
  // Clearing satellite 1 also drops its mark and works out the valid flag again, which falls to 0
  // with one satellite left. The count stays, whereas the ephemeris Clear resets it.
  EXPECT_EQ(QkAidingAlmanacClear(&set, 0x1), EQkOk);
  EXPECT_EQ(set.slots[1].satellite, 0);
  EXPECT_EQ(set.markedMask, 0u);
  EXPECT_EQ(set.valid, 0);
  EXPECT_EQ(set.count, 2) << "Clear leaves the count";
}

// Satellite 1 is healthy with age 0, satellite 2 is unhealthy and satellite 3 has no slot, so mask
// 0x7 gives 0x6. The answer stays within the requested mask, and a mask of 0 gives 0.
TEST(AlmanacSet, ExpiryCountsMissingAndUnhealthySatellites) {
  TQkAlmanacData set{};
  set.slots[1] = Almanac(1, 2100, 10);
  set.slots[2] = Almanac(2, 2100, 10, 1);
  u32 out = 0;
  const TQkAgpsTime now = Time(2100, 10 * 4096);
  EXPECT_EQ(QkAidingAlmanacIsExpired(&set, &now, 31449600, 0x7, &out), EQkOk);
  EXPECT_EQ(out, 0x6u);
  EXPECT_EQ(QkAidingAlmanacIsExpired(&set, &now, 31449600, 0, &out), EQkOk);
  EXPECT_EQ(out, 0u);
}

// Each of these callbacks must refuse a null set with an error code instead of reading through it.
TEST(AlmanacSet, HardCodedTypeWithoutBufferAnswersMinusOne) {
  u32 out = 0;
  TQkAgpsTime t{};
  TQkAlmanacSlot slot = Almanac(1, 2100, 1);
  EXPECT_EQ(QkAidingAlmanacGetTime(nullptr, &t), EQkInvalidArgument);
  EXPECT_EQ(QkAidingAlmanacSet(nullptr, 2, &slot, &t, 0, nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkAidingAlmanacClear(nullptr, 1), EQkInvalidArgument);
  EXPECT_EQ(QkAidingAlmanacIsRequired(nullptr, &t, 1, 1, &out), EQkInvalidArgument);
  EXPECT_EQ(QkAidingAlmanacIsExpired(nullptr, &t, 1, 1, &out), EQkInvalidArgument);
}

// A count byte of 200 is cut to 33, so the scan ends at slot 32 and does not run past the array.
// IsValid also changes the set: a slot holding satellite 40 is emptied. One good slot is enough
// here, although Set needs two for its own valid flag.
TEST(AlmanacSet, IsValidClampsTheCountByte) {
  TQkAlmanacData set{};
  set.count = 200;
  set.slots[4] = Almanac(4, 2100, 1);
  set.slots[32] = Almanac(40, 2100, 1);
  u8 flag = 0;
  EXPECT_EQ(QkAidingAlmanacIsValid(&set, &flag), EQkOk);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(set.slots[32].satellite, 0) << "slot 32 examined, emptied";
  // The flag is still 1 from the call above, so this also shows that it is written on failure.
  TQkAlmanacData none{};
  EXPECT_EQ(QkAidingAlmanacIsValid(&none, &flag), EQkBadConfiguration);
  EXPECT_EQ(flag, 0);
}

// TLM accepts satellites 1 to 33 and stores them at the number minus one, so 33 lands in the last
// entry. It counts as an entry, but a 32-bit mask cannot name it, and the required mask still
// reports all 32 satellites.
TEST(TlmSet, CountValidFlagAndPlacement) {
  TQkTlmData set{};
  auto entry = [](u8 satellite) {
    TQkTlmEntry e{};
    e.satellite = satellite;
    e.state = 1;
    e.word = 0x22C00000u | satellite;
    e.time = Time(2100, 1000);
    return e;
  };
  u8 stored = 0;
  TQkTlmEntry e = entry(33);
  EXPECT_EQ(QkAidingTlmSet(&set, 2, &e, nullptr, 0, &stored), EQkOk);
  EXPECT_EQ(set.entries[32].satellite, 33);
  EXPECT_EQ(set.count, 1);
  EXPECT_EQ(set.valid, 0);
  u32 out = 0;
  const TQkAgpsTime now = Time(2100, 1000);
  QkAidingTlmIsRequired(&set, &now, 900, 0xFFFFFFFFu, &out);
  EXPECT_EQ(out, 0xFFFFFFFFu) << "satellite 33 has no mask bit";
  e = entry(4);
  QkAidingTlmSet(&set, 2, &e, nullptr, 0, &stored);
  EXPECT_EQ(set.count, 2);
  EXPECT_EQ(set.valid, 1);
  QkAidingTlmIsRequired(&set, &now, 900, 0xF, &out);
  // Satellite 4 has a word of age 0, so only bits 0 to 2 of the requested 0xF remain.
  EXPECT_EQ(out, 0x7u);

  const TQkTlmData before = set;
  // The numbers just outside both ends. An unchecked 0 would index entry -1 and 34 would index
  // entry 33, one past the last.
  for (u8 bad : {0, 34}) {
    LogCapture log;
    e = entry(bad);
    EXPECT_EQ(QkAidingTlmSet(&set, 2, &e, nullptr, 0, &stored), EQkDataNotValid);
    EXPECT_EQ(stored, 0);
    EXPECT_TRUE(log.Count("adD,") == 1);
  }
  EXPECT_TRUE(SameBytes(&set, &before, sizeof set));
  EXPECT_EQ(QkAidingTlmSet(&set, 5, &e, nullptr, 0, &stored), EQkNotSupported);
  TQkTlmData empty{};
  // An empty whole set is an error here, while the ephemeris store accepts one and reports nothing
  // stored.
  EXPECT_EQ(QkAidingTlmSet(&set, 1, &empty, nullptr, 0, &stored), EQkDataNotValid);
  QkAidingTlmIsRequired(&empty, &now, 900, 0xF, &out);
  EXPECT_EQ(out, 0xFu);
}

// The third entry is by far the oldest, but its state is 0 and it is skipped. Of the other two,
// the earlier week wins even though its seconds are larger.
TEST(TlmSet, DataTimeIsTheEarliestValidWord) {
  TQkTlmData set{};
  set.entries[0] = TQkTlmEntry{1, 1, {}, 1, Time(2100, 500)};
  set.entries[1] = TQkTlmEntry{2, 1, {}, 1, Time(2099, 600000)};
  set.entries[2] = TQkTlmEntry{3, 0, {}, 1, Time(2000, 1)};  // no valid word
  TQkAgpsTime t{};
  EXPECT_EQ(QkAidingTlmGetTime(&set, &t), EQkOk);
  EXPECT_EQ(t.week, 2099);
  EXPECT_EQ(t.seconds, 600000u);
  // Even with a mask of 0, no timed word is left after Clear.
  QkAidingTlmClear(&set, 0);
  QkAidingTlmGetTime(&set, &t);
  EXPECT_EQ(QkTimeIsZERO(&t), 1);
}

// Subframes are indexed by the satellite number itself, while the mask uses the number minus one:
// satellite 4 writes subframes[4] and sets bit 3.
TEST(BitsSet, SubframesMaskAndRefusals) {
  TQkBitsData set{};
  TQkBitsRecord r{};
  r.satellite = 4;
  r.subframe = 2;
  for (int i = 0; i < kQkBitsSubframeBytes; ++i) r.bits[i] = static_cast<u8>(i + 1);
  u8 stored = 0;
  const TQkAgpsTime t1 = Time(2100, 10);
  EXPECT_EQ(QkAidingBitsSet(&set, 2, &r, &t1, 0, &stored), EQkOk);
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(set.satelliteMask, 1u << 3);
  EXPECT_EQ(set.subframes[4][2][29], 30);
  struct Case {
    u8 satellite, subframe;
    int rc;
    bool timeTaken;
  } cases[] = {{4, 3, EQkNotSupported, true}, {4, 5, EQkGeneralError, true},
               {0, 0, EQkDataNotValid, false}, {33, 0, EQkDataNotValid, false}};
  u16 week = 2101;
  for (const Case& c : cases) {
    r.satellite = c.satellite;
    r.subframe = c.subframe;
    const TQkBitsData before = set;
    // A new week for each case, so a stored time cannot be mistaken for the one already held.
    const TQkAgpsTime t = Time(week++, 20);
    EXPECT_EQ(QkAidingBitsSet(&set, 2, &r, &t, 0, &stored), c.rc);
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(set.time.week, c.timeTaken ? t.week : before.time.week);
    EXPECT_TRUE(SameBytes(set.subframes, before.subframes, sizeof set.subframes));
    EXPECT_EQ(set.satelliteMask, before.satelliteMask);
  }
  // Satellites 1 and 3 are held, so of the requested 0xF the answer is 0xA, satellites 2 and 4.
  // Required and expired agree here.
  set.satelliteMask = 0x5;
  u32 out = 0;
  EXPECT_EQ(QkAidingBitsIsRequired(&set, &t1, 0, 0xF, &out), EQkOk);
  EXPECT_EQ(out, 0xAu);
  QkAidingBitsIsExpired(&set, &t1, 0, 0xF, &out);
  EXPECT_EQ(out, 0xAu);
  EXPECT_EQ(QkAidingBitsSet(&set, 9, &r, &t1, 0, &stored), EQkNotSupported);
}

// Week 0 means no data in this store: such a record is refused and the one held stays in place.
// GetTime gives the zero time for it.
TEST(IonosphereSet, WeekZeroIsRefusedAndAlwaysRequired) {
  TQkIonosphereData record{};
  TQkIonosphereData in{2100, 3, {1, 2, 3, 4}, {5, 6, 7, 8}, 0};
  u8 stored = 0;
  EXPECT_EQ(QkAidingIonosphereSet(&record, 1, &in, nullptr, 0, &stored), EQkOk);
  EXPECT_EQ(stored, 1);
  EXPECT_TRUE(SameBytes(&record, &in, sizeof in));
  TQkIonosphereData zero{};
  LogCapture log;
  EXPECT_EQ(QkAidingIonosphereSet(&record, 2, &zero, nullptr, 0, &stored), EQkDataNotValid);
  EXPECT_TRUE(log.Has("aer"));
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(record.week, 2100);
  TQkAgpsTime t{};
  QkAidingIonosphereGetTime(&zero, &t);
  EXPECT_EQ(QkTimeIsZERO(&t), 1);
  u32 out = 0;
  const TQkAgpsTime now = Time(1, 0);
  // There is one record and no satellites, so the output is a plain 1 even with a request mask of
  // 0.
  QkAidingIonosphereIsRequired(&zero, &now, 7200, 0, &out);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(QkAidingIonosphereSet(&record, 3, &in, nullptr, 0, &stored), EQkNotSupported);
}
