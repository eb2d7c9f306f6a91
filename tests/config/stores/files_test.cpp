// Load and Save of every store and form on disk: round trips, files cut at every record
// boundary and in the middle of records, saves that fail part-way through the file layer's
// write seam, and files of another store's tag.
#include <gtest/gtest.h>

#include <functional>

#include "common/result_codes.h"
#include "config/aiding/agps_file.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/almanac_defined.h"
#include "config/aiding/almanac_store.h"
#include "config/aiding/bits_store.h"
#include "config/aiding/ephemeris_store.h"
#include "config/aiding/ionosphere_store.h"
#include "config/aiding/position_store.h"
#include "config/aiding/tlm_store.h"
#include "store_fixture.h"
#include "support/save_faults.h"
#include "support/log_capture.h"

using namespace storetest;

namespace {

// The copy takes the whole object representation, padding included, so two sets compare equal only
// when they match byte for byte. That is why the samples below start from `{}` before their fields
// are filled in.
template <typename T>
std::vector<u8> BytesOf(const T& v) {
  const u8* p = reinterpret_cast<const u8*>(&v);
  return std::vector<u8>(p, p + sizeof v);
}

// One store and file form: how to save a sample, load into a set given as bytes, what the
// loaded set must be, where a cut file must fail, and the log line of a failed load.
struct Form {
  const char* name;
  std::function<int(const std::string& path, bool other)> save;  // other: a different sample
  std::function<int(const std::string& path, std::vector<u8>& set)> load;
  std::vector<u8> expected;  // the set after loading the sample into a zeroed set
  // File lengths, in bytes, that are too short for this form. The whole length must not be listed,
  // because the cut test expects a load of each of these to fail.
  std::vector<u32> cuts;
  // Only the start of the log line, up to the first comma, so it matches whatever arguments
  // follow.
  const char* failLine;
};

// A tagged set file is a 16-byte header, a count byte at offset 16 and 33 entries from offset 17.
// The cut at 16 drops the count byte; after that, each entry is cut at its start and in its
// middle. With 61-byte entries the cuts run 17, 47, 78, 108 and end at 1969 and 1999, short of the
// whole 2030 bytes.
std::vector<u32> SetCuts(u32 entry) {
  std::vector<u32> cuts = {16};
  for (u32 k = 0; k < 33; ++k) {
    cuts.push_back(17 + k * entry);
    cuts.push_back(17 + k * entry + entry / 2);
  }
  return cuts;
}

// For a file holding a single record: nothing after the header, one byte of the record, half of
// it, and all but its last byte. A header of 16 and a record of 11 give 16, 17, 21 and 26 of 27
// bytes; a header of 0 makes the first cut an empty file.
std::vector<u32> RecordCuts(u32 header, u32 size) {
  return {header, header + 1, header + size / 2, header + size - 1};
}

// Hides the set's type so that one loop can drive every store. The bytes are copied into a real
// Set before the load and copied back afterwards even when it fails, which lets a test see what a
// failed load did to the set. The vector must hold at least sizeof(Set) bytes; callers size it
// from `expected`.
template <typename Set>
std::function<int(const std::string&, std::vector<u8>&)> Loader(
    int (*load)(Set*, const char*, int), int type) {
  return [load, type](const std::string& path, std::vector<u8>& bytes) {
    Set set;
    std::memcpy(&set, bytes.data(), sizeof set);
    int rc = load(&set, path.c_str(), type);
    bytes = BytesOf(set);
    return rc;
  };
}

template <typename Set>
std::function<int(const std::string&, bool)> Saver(int (*save)(const Set*, const char*, int),
                                                    int type, Set sample, Set other) {
  // Captured by value, since both samples are locals of Forms() and are gone by the time a test
  // calls this.
  return [=](const std::string& path, bool useOther) {
    return save(useOther ? &other : &sample, path.c_str(), type);
  };
}

// Slot 0 stays empty, and satellite 7 is made unhealthy so that a round trip covers both kinds of
// record. The count is derived from the records, and must be set after the health change.
TQkEphemerisData EphemerisSample(u16 week) {
  TQkEphemerisData set{};
  for (u8 s = 1; s <= 32; ++s) set.records[s] = Ephemeris(s, week, static_cast<u16>(100 + s));
  set.records[7].health = 1;
  SetEphCollCount(&set);
  return set;
}

TQkAlmanacData AlmanacSample(u16 week) {
  TQkAlmanacData set{};
  for (u8 s = 1; s <= 32; ++s) set.slots[s] = Almanac(s, week, static_cast<u8>(s));
  set.count = 32;
  set.week = week;
  set.markedMask = 1u << 5;  // satellite 6 arrived with health 25
  return set;
}

// TLM entries are indexed from satellite 1 at entry 0, unlike the ephemeris and almanac slots,
// whose index is the satellite number. Steps of four from 1 to 33 fill nine entries, including the
// last one, and leave gaps between them.
TQkTlmData TlmSample(u32 word) {
  TQkTlmData set{};
  for (u8 s = 1; s <= 33; s += 4) {
    set.entries[s - 1] = TQkTlmEntry{s, 1, {}, word + s, Time(2100, 1000u * s, 5000)};
  }
  set.count = 9;
  return set;
}

// The mask names satellites 1, 3 and 32, its lowest bit standing for satellite 1. The pattern
// varies with satellite, subframe and byte, so a block read from the wrong place shows up. The sum
// may pass 255 and wrap: seed 2 at the last byte gives 2 + 224 + 2 + 29 = 257, stored as 1.
TQkBitsData BitsSample(u8 seed) {
  TQkBitsData set{};
  set.time = Time(2100, 7777, 12);
  set.satelliteMask = 0x80000005u;
  for (int s = 0; s < 33; ++s)
    for (int k = 0; k < 3; ++k)
      for (int b = 0; b < 30; ++b) set.subframes[s][k][b] = static_cast<u8>(seed + s * 7 + k + b);
  return set;
}

// For each form the second sample differs from the first, which the save tests need to tell an old
// file from a new one. `expected` is adjusted wherever a form does not give back exactly what was
// saved.
std::vector<Form> Forms() {
  std::vector<Form> forms;
  {
    TQkEphemerisData a = EphemerisSample(2100), b = EphemerisSample(2101);
    forms.push_back({"ephemeris tagged", Saver(&QkAidingEphemerisSave, 0, a, b),
                     Loader(&QkAidingEphemerisLoad, 0), BytesOf(a), SetCuts(61), "adK,"});
    TQkEphemerisData expected = a;
    expected.records[0].week = 2100;  // the empty entry takes the file's week
    // The raw form has 3 bytes in front of 33 records of 59 bytes, two fewer than a tagged entry.
    // Cuts fall inside those 3 bytes, at each record's start and 30 bytes into it; the last is 3 +
    // 32 * 59 + 30 = 1921 of 1950 bytes.
    std::vector<u32> cuts = {0, 2};
    for (u32 k = 0; k < 33; ++k) {
      cuts.push_back(3 + k * 59);
      cuts.push_back(3 + k * 59 + 30);
    }
    forms.push_back({"ephemeris raw", Saver(&QkAidingEphemerisSave, 1, a, b),
                     Loader(&QkAidingEphemerisLoad, 1), BytesOf(expected), cuts, "adK,"});
  }
  {
    TQkAlmanacData a = AlmanacSample(2100), b = AlmanacSample(2101);
    TQkAlmanacData expected = a;
    // The mark is not restored by a load. The tagged form carries it as health 25 in the slot
    // itself, while the raw form below loses it and keeps the slot's stored health.
    expected.markedMask = 0;
    expected.slots[6].health = 25;  // written back as it arrived
    forms.push_back({"almanac tagged", Saver(&QkAidingAlmanacSave, 0, a, b),
                     Loader(&QkAidingAlmanacLoad, 0), BytesOf(expected), SetCuts(37), "acS,"});
    TQkAlmanacData raw = a;
    raw.markedMask = 0;
    raw.slots[0].week = 2100;
    // Same pattern with 13 bytes in front and 35-byte records, so a whole file is 13 + 33 * 35 =
    // 1168 bytes.
    std::vector<u32> cuts = {0, 12};
    for (u32 k = 0; k < 33; ++k) {
      cuts.push_back(13 + k * 35);
      cuts.push_back(13 + k * 35 + 17);
    }
    forms.push_back({"almanac raw", Saver(&QkAidingAlmanacSave, 1, a, b),
                     Loader(&QkAidingAlmanacLoad, 1), BytesOf(raw), cuts, "acZ,"});
  }
  {
    TQkIonosphereData a{2100, 9, {1, -2, 3, -4}, {5, -6, 7, -8}, 0};
    TQkIonosphereData b{2101, 9, {1, 1, 1, 1}, {1, 1, 1, 1}, 0};
    forms.push_back({"ionosphere tagged", Saver(&QkAidingIonosphereSave, 0, a, b),
                     Loader(&QkAidingIonosphereLoad, 0), BytesOf(a), RecordCuts(16, 11), "aeh,"});
  }
  {
    TQkTlmData a = TlmSample(0x22C00000u), b = TlmSample(0x11);
    forms.push_back({"tlm tagged", Saver(&QkAidingTlmSave, 0, a, b), Loader(&QkAidingTlmLoad, 0),
                     BytesOf(a), SetCuts(16), "afA,"});
  }
  {
    TQkBitsData a = BitsSample(1), b = BitsSample(2);
    // The subframes take 33 * 3 * 30 = 2970 of the 2984 bytes. The raw form has the same record
    // with no header, hence the cuts from 0.
    forms.push_back({"bits tagged", Saver(&QkAidingBitsSave, 0, a, b),
                     Loader(&QkAidingBitsLoad, 0), BytesOf(a), RecordCuts(16, 2984), "ai3,"});
    forms.push_back({"bits raw", Saver(&QkAidingBitsSave, 1, a, b), Loader(&QkAidingBitsLoad, 1),
                     BytesOf(a), RecordCuts(0, 2984), "ai3,"});
  }
  {
    // The file gives the three coordinates 12 bytes, four for each, while the set holds doubles.
    // Whole numbers of this size survive the narrower form exactly, so the byte comparison still
    // holds.
    TQkPositionData a{{-2694000.0, -4293000.0, 3857000.0}}, b{{1.0, 2.0, 3.0}};
    forms.push_back({"position tagged", Saver(&QkAidingPositionSave, 0, a, b),
                     Loader(&QkAidingPositionLoad, 0), BytesOf(a), RecordCuts(16, 12), "aig,"});
  }
  return forms;
}

class StoreFiles : public Folder {};

}  // namespace

TEST_F(StoreFiles, EveryFormRoundTrips) {
  for (const Form& f : Forms()) {
    const std::string path = Path("data.qk");
    ASSERT_EQ(f.save(path, false), 0) << f.name;
    EXPECT_FALSE(Exists(path + ".tmp")) << f.name;
    // Zeroed because `expected` is defined for that start: a field that the file does not carry
    // must come back as 0.
    std::vector<u8> set(f.expected.size(), 0);
    ASSERT_EQ(f.load(path, set), 0) << f.name;
    EXPECT_EQ(set, f.expected) << f.name;
  }
}

TEST_F(StoreFiles, ACutFileIsAnErrorAndLeavesTheSetAlone) {
  for (const Form& f : Forms()) {
    const std::string whole = Path("whole.qk");
    ASSERT_EQ(f.save(whole, false), 0) << f.name;
    const std::vector<u8> bytes = Contents(whole);
    for (u32 cut : f.cuts) {
      ASSERT_LT(cut, bytes.size()) << f.name;
      const std::string path = Path("cut.qk");
      Put(path, std::vector<u8>(bytes.begin(), bytes.begin() + cut));
      // Created anew for each cut, so the count below cannot be met by a line from an earlier
      // load.
      LogCapture log;
      // The filler is neither zero nor a plausible record, so clearing the set or storing the
      // first few entries before the failure would both be noticed.
      std::vector<u8> set(f.expected.size(), 0xA5);
      const std::vector<u8> before = set;
      EXPECT_LT(f.load(path, set), 0) << f.name << " cut at " << cut;
      EXPECT_EQ(set, before) << f.name << " cut at " << cut;
      EXPECT_GE(log.Count(f.failLine), 1u) << f.name << " cut at " << cut;
    }
  }
}

TEST_F(StoreFiles, AFailedSaveLeavesThePreviousFileByteForByte) {
  for (const Form& f : Forms()) {
    const std::string path = Path("kept.qk");
    ASSERT_EQ(f.save(path, false), 0) << f.name;
    const std::vector<u8> previous = Contents(path);
    const long size = static_cast<long>(previous.size());
    // The write stops before the first byte, inside a tagged header, right after it, one byte
    // later, half-way, and one byte short of the end. The last one catches a save that replaces
    // the old file before the final write is known to have succeeded.
    for (long budget : {0L, 10L, 16L, 17L, size / 2, size - 1}) {
      if (budget < 0) continue;
      int rc = 0;
      {
        // The inner scope lifts the limit before the file is checked and before the next save.
        WriteBudget limit(budget);
        rc = f.save(path, true);
      }
      EXPECT_EQ(rc, EQkGeneralError) << f.name << " budget " << budget;
      EXPECT_EQ(Contents(path), previous) << f.name << " budget " << budget;
      EXPECT_FALSE(Exists(path + ".tmp")) << f.name << " budget " << budget;
    }
    // With room for everything the new data replaces the old.
    ASSERT_EQ(f.save(path, true), 0) << f.name;
    // Shows that the two samples really produce different files; otherwise the comparisons in the
    // loop would prove nothing.
    EXPECT_NE(Contents(path), previous) << f.name;
  }
}

// Every store form, killed at spread points while saving its two samples in turn, leaves one
// of them whole; and a save past the file-size limit fails and keeps the previous file.
TEST_F(StoreFiles, CrashesAndTheFileSizeLimitLeaveAWholeFile) {
  for (const Form& f : Forms()) {
    const std::string path = Path("durable.qk");
    const auto outcome = save_faults::KillDuringSaves(
        path, [&](int v) { return f.save(path, v == 1); }, 200);
    EXPECT_EQ(outcome.rounds, 200) << f.name;
    EXPECT_EQ(outcome.bad, 0) << f.name << ": " << outcome.firstBad.size() << " bytes";

    // The killed saves may have left either sample in place, so a known one is written before the
    // size-limit check.
    ASSERT_EQ(f.save(path, false), 0) << f.name;
    const std::vector<u8> previous = Contents(path);
    const int rc = save_faults::SaveUnderFileSizeLimit(previous.size() / 2,
                                                       [&] { return f.save(path, true); });
    EXPECT_EQ(rc, EQkGeneralError) << f.name;
    EXPECT_EQ(Contents(path), previous) << f.name;
    EXPECT_FALSE(Exists(path + ".tmp")) << f.name;
  }
}

TEST_F(StoreFiles, AnotherStoresTagIsRefused) {
  const std::string path = Path("Almanac.qk");
  TQkAlmanacData almanac = AlmanacSample(2100);
  ASSERT_EQ(QkAidingAlmanacSave(&almanac, path.c_str(), 0), 0);
  TQkBinaryDataFile d{};
  // Opening does not compare the tag, so each Load has to do it. The sample of week 2000 differs
  // from the file's week 2100, and any partial load would change it.
  EXPECT_EQ(QkBinaryDataFileOpen(&d, path.c_str(), "EPHE", 0), 0) << "the open itself accepts it";
  QkBinaryDataFileClose(&d);
  LogCapture log;
  TQkEphemerisData set = EphemerisSample(2000);
  const TQkEphemerisData before = set;
  EXPECT_EQ(QkAidingEphemerisLoad(&set, path.c_str(), 0), EQkBadConfiguration);
  EXPECT_TRUE(log.Has("adL," + path));
  EXPECT_TRUE(SameBytes(&set, &before, sizeof set));
  TQkTlmData tlm{};
  EXPECT_EQ(QkAidingTlmLoad(&tlm, path.c_str(), 0), EQkBadConfiguration);
  TQkIonosphereData iono{};
  EXPECT_EQ(QkAidingIonosphereLoad(&iono, path.c_str(), 0), EQkBadConfiguration);
}

TEST_F(StoreFiles, AlmanacFallsBackToTheBuiltInAlmanac) {
  TQkAlmanacData builtIn{};
  QkAlmanacFillDefined(&builtIn);
  // A missing file: the open error, the built-in slots, count 0.
  TQkAlmanacData set = AlmanacSample(2100);
  LogCapture log;
  const std::string missing = Path("none.qk");
  // Unlike a cut file, a missing one does overwrite the set: the caller gets the error and the
  // built-in slots together.
  EXPECT_EQ(QkAidingAlmanacLoad(&set, missing.c_str(), 0), EQkFileNotFound);
  EXPECT_TRUE(log.Has("acT," + missing));
  EXPECT_TRUE(SameBytes(&set, &builtIn, sizeof set));
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.slots[0].satellite, 0);

  // A file of empty slots: every slot 1..32 from the built-in almanac, slot 0 empty.
  const std::string empty = Path("empty.qk");
  TQkAlmanacData none{};
  ASSERT_EQ(QkAidingAlmanacSave(&none, empty.c_str(), 0), 0);
  set = AlmanacSample(2000);
  EXPECT_EQ(QkAidingAlmanacLoad(&set, empty.c_str(), 0), 0);
  for (int s = 1; s <= 32; ++s) EXPECT_TRUE(SameBytes(&set.slots[s], &builtIn.slots[s], 40)) << s;
  EXPECT_EQ(set.slots[0].satellite, 0);

  // Per slot: a slot without orbit takes the built-in entry, the others are kept.
  TQkAlmanacData mixed = AlmanacSample(2100);
  // These two values sit on either side of the limit: 100 counts as no orbit and is replaced, 101
  // is kept.
  mixed.slots[5].sqrtA = 100;
  mixed.slots[6].sqrtA = 101;
  const std::string part = Path("part.qk");
  ASSERT_EQ(QkAidingAlmanacSave(&mixed, part.c_str(), 0), 0);
  EXPECT_EQ(QkAidingAlmanacLoad(&set, part.c_str(), 0), 0);
  EXPECT_TRUE(SameBytes(&set.slots[5], &builtIn.slots[5], 40));
  EXPECT_EQ(set.slots[6].sqrtA, 101u);
}

// Save writes the count byte as given, so the file claims 255 entries. Load must stop at 33, yet
// still reach index 32: that slot alone has week 2222, and one entry fewer would leave the set's
// week at 2100.
TEST_F(StoreFiles, AlmanacCountByteAboveThirtyThreeIsClamped) {
  TQkAlmanacData sample = AlmanacSample(2100);
  sample.slots[32].week = 2222;
  sample.count = 255;
  const std::string path = Path("count.qk");
  ASSERT_EQ(QkAidingAlmanacSave(&sample, path.c_str(), 0), 0);
  TQkAlmanacData set{};
  EXPECT_EQ(QkAidingAlmanacLoad(&set, path.c_str(), 0), 0);
  EXPECT_EQ(set.week, 2222) << "the last healthy slot of all 33";
}

// Refusals must come before the file is touched, which the final Exists check proves. The code
// differs by store: type 2 is not supported for ephemeris but an invalid argument for TLM, and an
// empty path is an invalid argument for the almanac but a general error for bits.
TEST_F(StoreFiles, UnsupportedTypesAnswerWithoutFiles) {
  const std::string path = Path("x.qk");
  TQkEphemerisData eph{};
  TQkAlmanacData alm{};
  TQkIonosphereData iono{2100, 1, {}, {}, 0};
  TQkTlmData tlm{};
  TQkBitsData bits{};
  TQkPositionData pos{};
  LogCapture log;
  EXPECT_EQ(QkAidingEphemerisSave(&eph, path.c_str(), 2), EQkNotSupported);
  EXPECT_EQ(QkAidingEphemerisLoad(&eph, path.c_str(), 2), EQkNotSupported);
  EXPECT_EQ(QkAidingEphemerisLoad(&eph, path.c_str(), 3), EQkInvalidArgument);
  EXPECT_EQ(QkAidingAlmanacSave(&alm, path.c_str(), 2), EQkNotSupported);
  EXPECT_EQ(QkAidingAlmanacLoad(&alm, "", 0), EQkInvalidArgument);
  EXPECT_EQ(QkAidingIonosphereSave(&iono, path.c_str(), 1), EQkNotSupported);
  EXPECT_EQ(QkAidingIonosphereLoad(&iono, path.c_str(), 2), EQkNotSupported);
  // The refused load still cleared the record, which started at week 2100.
  EXPECT_EQ(iono.week, 0);
  EXPECT_EQ(QkAidingTlmSave(&tlm, path.c_str(), 1), EQkInvalidArgument);
  EXPECT_EQ(QkAidingTlmLoad(&tlm, path.c_str(), 2), EQkInvalidArgument);
  EXPECT_EQ(QkAidingBitsLoad(&bits, "", 0), EQkGeneralError);
  EXPECT_EQ(QkAidingBitsSave(&bits, path.c_str(), 2), EQkNotSupported);
  EXPECT_EQ(QkAidingPositionSave(&pos, path.c_str(), 1), EQkNotSupported);
  EXPECT_EQ(QkAidingLongTermEphemerisLoad(nullptr, path.c_str(), 0), EQkNotSupported);
  EXPECT_EQ(QkAidingLongTermEphemerisSave(nullptr, path.c_str(), 0), EQkNotSupported);
  EXPECT_EQ(QkLongTermEphemerisSizeOfGlobals(), 0);
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(log.Has("adE") && log.Has("adF," + path) && log.Has("aij") && log.Has("aft"));
}

// The buffer loader differs from the file loader on failure: a file that is cut leaves the set
// alone, while a short buffer leaves it invalidated, with count 0 and the satellite numbers kept
// but health set to 1.
TEST(EphemerisBuffer, RecordsFromOffsetSeventeenAndCutBuffersRefused) {
  TQkEphemerisData sample = EphemerisSample(2100);
  std::vector<u8> buffer(16 + 1 + 33 * 61);
  TQkBinaryDataFile d{};
  d.littleEndian = 0;  // big-endian payload
  int cursor = 0;
  ASSERT_EQ(QkBinaryBufHeaderWrite(&d, buffer.data(), "EPHE", &cursor), 0);
  // A wrong count that the loader must replace with its own, as the comparison with the sample's
  // count shows.
  buffer[16] = 99;  // the count byte is recounted
  for (int s = 0; s < 33; ++s) {
    EphemerisDataWriteToBufEx(buffer.data() + 17 + 61 * s, &sample.records[s], &d);
  }
  TQkEphemerisData set{};
  EXPECT_EQ(QkAidingEphemerisLoadQkBinaryFromBuf(&set, buffer.data(), buffer.size()), 0);
  EXPECT_TRUE(SameBytes(set.records, sample.records, sizeof set.records));
  EXPECT_EQ(set.count, sample.count);

  LogCapture log;
  EXPECT_EQ(QkAidingEphemerisLoadQkBinaryFromBuf(&set, buffer.data(), buffer.size() - 1),
            EQkInvalidData);
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.records[9].satellite, 9) << "left invalidated";
  EXPECT_EQ(set.records[9].health, 1);
  // Spoils the header at full length, so the refusal comes from the header and not from the size.
  // Both failures log the same code, hence the count of 2.
  buffer[0] = 'X';
  EXPECT_EQ(QkAidingEphemerisLoadQkBinaryFromBuf(&set, buffer.data(), buffer.size()),
            EQkBadConfiguration);
  EXPECT_EQ(log.Count("adU"), 2u);
}
