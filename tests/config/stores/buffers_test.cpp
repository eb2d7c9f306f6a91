// The stores' tagged buffer forms: what the savers write is what the loaders read back, a
// buffer cut short or too small is refused, and the header is the one the form requires.
#include <gtest/gtest.h>

#include <functional>

#include "common/result_codes.h"
#include "config/aiding/agps_container.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/almanac_store.h"
#include "config/aiding/bits_store.h"
#include "config/aiding/ephemeris_store.h"
#include "config/aiding/ionosphere_store.h"
#include "config/aiding/position_store.h"
#include "config/aiding/tlm_store.h"
#include "store_fixture.h"
#include "support/log_capture.h"

using namespace storetest;

namespace {

// One row per stored form, so a single loop can run the same checks on them all. The load function
// returns the loader's negative code on failure, 0 when the result equals the sample and 1 when it
// loaded but differs.
struct BufferForm {
  const char* name;
  u32 size;            // bytes the saver writes
  const char* order;   // byte order text of the header, "" for a headerless form
  std::function<int(u8* buffer, u32 capacity, int* cursor)> save;
  std::function<int(const u8* buffer, u32 length)> load;  // loads and compares with the sample
};

TQkEphemerisData gEph = [] {
  TQkEphemerisData s{};
  // Satellites 1, 4, 7 up to 31 are filled, each at the index equal to its number; the gaps check
  // that empty records survive too.
  for (u8 n = 1; n <= 32; n += 3) s.records[n] = Ephemeris(n, 2100, static_cast<u16>(n * 10));
  SetEphCollCount(&s);
  return s;
}();
TQkAlmanacData gAlm = [] {
  TQkAlmanacData s{};
  // Odd numbers from 1 to 31 fill sixteen slots, which is the count set below.
  for (u8 n = 1; n <= 32; n += 2) s.slots[n] = Almanac(n, 2100, n);
  s.count = 16;
  return s;
}();
TQkTlmData gTlm = [] {
  TQkTlmData s{};
  // The numbers 1, 9, 17, 25 and 33 give five entries, stored at n - 1, so at indices 0 to 32. The
  // count below must agree with this step.
  for (u8 n = 1; n <= 33; n += 8) {
    s.entries[n - 1] = TQkTlmEntry{n, 1, {}, 0x22C00000u + n, Time(2100, n)};
  }
  s.count = 5;
  s.valid = 1;
  return s;
}();
// Mixed signs in both coefficient groups make a lost sign or a swapped position show up in the
// comparison.
TQkIonosphereData gIono{2100, 7, {-1, 2, -3, 4}, {9, -8, 7, -6}, 0};
TQkPositionData gPos{{-2694000.0, -4293000.0, 3857000.0}};
TQkBitsData gBits = [] {
  TQkBitsData s{};
  s.time = Time(2100, 99);
  s.satelliteMask = 0x6;
  // A single byte at three different nonzero indices reveals a form that mixes up the order of the
  // dimensions.
  s.subframes[2][1][5] = 0x5A;
  return s;
}();

// The comparison covers the whole object, not chosen fields, so samples and load targets both
// start from {} to keep untouched fields equal.
template <typename T>
bool Same(const T& a, const T& b) {
  return SameBytes(&a, &b, sizeof a);
}

// The lambdas capture nothing because the samples are globals. The sizes are written out by hand,
// so a change in a stored layout fails here instead of passing unnoticed.
std::vector<BufferForm> Forms() {
  return {
      {"ephemeris", 2030, "LE",
       [](u8* b, u32 c, int* k) { return QkAidingEphemerisSaveQkBinaryToBuf(&gEph, b, c, k); },
       [](const u8* b, u32 n) {
         TQkEphemerisData s{};
         int rc = QkAidingEphemerisLoadQkBinaryFromBuf(&s, b, n);
         return rc < 0 ? rc : Same(s, gEph) ? 0 : 1;
       }},
      {"almanac", 1238, "LE",
       [](u8* b, u32 c, int* k) { return QkAidingAlmanacSaveQkBinaryToBuf(&gAlm, b, c, k); },
       [](const u8* b, u32 n) {
         TQkAlmanacData s{};
         int rc = QkAidingAlmanacLoadFromBuf(&s, b, n, 0);
         return rc < 0 ? rc : Same(s, gAlm) ? 0 : 1;
       }},
      {"tlm", 545, "LE",
       [](u8* b, u32 c, int* k) { return QkAidingTlmSaveQkBinaryToBuf(&gTlm, b, c, k); },
       [](const u8* b, u32 n) {
         TQkTlmData s{};
         int rc = QkAidingTlmLoadQkBinaryFromBuf(&s, b, n);
         return rc < 0 ? rc : Same(s, gTlm) ? 0 : 1;
       }},
      {"ionosphere", 27, "BE",
       [](u8* b, u32 c, int* k) { return QkAidingIonosphereSaveToBuf(&gIono, b, c, k); },
       [](const u8* b, u32 n) {
         TQkIonosphereData s{};
         int rc = QkAidingIonosphereLoadFromBuf(&s, b, n);
         return rc < 0 ? rc : Same(s, gIono) ? 0 : 1;
       }},
      {"position", 28, "LE",
       [](u8* b, u32 c, int* k) { return QkAidingPositionSaveToBuf(&gPos, b, c, k); },
       [](const u8* b, u32 n) {
         TQkPositionData s{};
         int rc = QkAidingPositionLoadFromBuf(&s, b, n);
         return rc < 0 ? rc : Same(s, gPos) ? 0 : 1;
       }},
      {"bits", 2984, "",
       [](u8* b, u32 c, int* k) { return QkAidingBitsSaveToBuf(&gBits, b, c, k); },
       [](const u8* b, u32 n) {
         TQkBitsData s{};
         int rc = QkAidingBitsLoadFromBuf(&s, b, n);
         return rc < 0 ? rc : Same(s, gBits) ? 0 : 1;
       }},
  };
}

}  // namespace

TEST(StoreBuffers, SavedFormsLoadBackAndShortBuffersAreRefused) {
  for (const BufferForm& f : Forms()) {
    // Eight spare bytes with a known filler let the check on buffer[f.size] notice a saver that
    // runs past its form.
    std::vector<u8> buffer(f.size + 8, 0xEE);
    // Starting at -1 shows that the saver sets the cursor itself: one that merely added to it
    // would end at size - 1.
    int cursor = -1;
    ASSERT_EQ(f.save(buffer.data(), static_cast<u32>(buffer.size()), &cursor), 0) << f.name;
    EXPECT_EQ(cursor, static_cast<int>(f.size)) << f.name;
    EXPECT_EQ(buffer[f.size], 0xEE) << f.name << ": nothing written past the form";
    if (f.order[0] != '\0') {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 4), std::string("QK") + f.order)
          << f.name;
    }
    EXPECT_EQ(f.load(buffer.data(), f.size), 0) << f.name;
    EXPECT_LT(f.load(buffer.data(), f.size - 1), 0) << f.name;
    // Three bytes cannot hold even the four-character header start, so the loader must check the
    // length before it reads.
    EXPECT_LT(f.load(buffer.data(), 3), 0) << f.name;
    // One byte too few must be noticed before anything is written, which is why the first byte has
    // to keep its filler.
    std::vector<u8> small(f.size - 1, 0xEE);
    EXPECT_EQ(f.save(small.data(), static_cast<u32>(small.size()), &cursor), EQkGeneralError)
        << f.name;
    EXPECT_EQ(small[0], 0xEE) << f.name << ": a refused save writes nothing";
  }
}

TEST(StoreBuffers, AnotherTagIsRefused) {
  std::vector<u8> buffer(2030);
  int cursor = 0;
  ASSERT_EQ(QkAidingEphemerisSaveQkBinaryToBuf(&gEph, buffer.data(), 2030, &cursor), 0);
  LogCapture log;
  TQkTlmData tlm{};
  // The ephemeris form starts with the same QKLE as the telemetry and almanac forms, so those four
  // bytes alone cannot tell them apart.
  EXPECT_EQ(QkAidingTlmLoadQkBinaryFromBuf(&tlm, buffer.data(), 2030), EQkBadConfiguration);
  EXPECT_TRUE(log.Has("af9") && log.Has("af8"));
  TQkAlmanacData alm{};
  EXPECT_EQ(QkAidingAlmanacLoadQkBinaryFromBuf(&alm, buffer.data(), 2030), EQkBadConfiguration);
  EXPECT_TRUE(log.Has("ad5") && log.Has("ad4"));
  TQkIonosphereData iono{};
  EXPECT_EQ(QkAidingIonosphereLoadFromBuf(&iono, buffer.data(), 2030), EQkBadConfiguration);
}

TEST(StoreBuffers, RawEphemerisBufferTakesExactlyItsCount) {
  u8 raw[1950];
  // Unlike the other savers, this one returns the number of bytes: 3 + 33 * 59 = 1950.
  ASSERT_EQ(EphemerisRawFileWriteToBuf(raw, sizeof raw, &gEph), 1950);
  // Byte 2 holds the entry count. Of slots 0 to 4 only 1 and 4 are filled in the sample, so the
  // loaded count is 2, not 5, and satellite 7 is left out.
  raw[2] = 5;  // five entries: slots 0..4 of the layout
  TQkEphemerisData set{};
  ASSERT_EQ(QkAidingEphemerisLoadRawBinaryFromBuf(&set, raw, sizeof raw), 0);
  EXPECT_EQ(set.records[1].satellite, 1);
  EXPECT_EQ(set.records[4].satellite, 4);
  EXPECT_EQ(set.records[7].satellite, 0) << "beyond the count";
  EXPECT_EQ(set.count, 2);
  const TQkEphemerisData before = set;
  // Five entries need 3 + 5 * 59 = 298 bytes, but only 239 are offered. The refusal must leave the
  // set already loaded as it was.
  EXPECT_EQ(QkAidingEphemerisLoadRawBinaryFromBuf(&set, raw, 3 + 4 * 59), EQkInvalidData);
  EXPECT_TRUE(SameBytes(&set, &before, sizeof set));
}

TEST(StoreBuffers, TlmValidityEmptiesStaleAndBadEntries) {
  TQkTlmData set{};
  // This entry is 1000 behind now, well inside the limit of 14400, so it is the one that survives.
  set.entries[0] = TQkTlmEntry{1, 1, {}, 1, Time(2100, 1000)};
  set.entries[1] = TQkTlmEntry{2, 0, {}, 1, Time(2100, 1000)};   // no valid word
  set.entries[2] = TQkTlmEntry{3, 1, {}, 1, Time(2099, 1000)};   // a week old
  set.entries[3] = TQkTlmEntry{40, 1, {}, 1, Time(2100, 1000)};  // no such satellite
  const TQkAgpsTime now = Time(2100, 2000);
  LogCapture log;
  u8 flag = 0;
  EXPECT_EQ(QkAidingTlmIsValid(&set, &now, 14400, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(set.entries[0].satellite, 1);
  // The satellite numbers are unsigned, so their sum is 0 only if all three entries were emptied.
  EXPECT_EQ(set.entries[1].satellite + set.entries[2].satellite + set.entries[3].satellite, 0);
  EXPECT_TRUE(log.Has("afp,2,0") && log.Has("afq,40"));
  EXPECT_EQ(log.Count("afo,3,"), 1u);
  const TQkAgpsTime later = Time(2101, 2000);
  // The check works on the set the first call already reduced. A week later its last entry is
  // stale too, and with none left the call fails and clears the flag.
  EXPECT_EQ(QkAidingTlmIsValid(&set, &later, 14400, &flag), EQkBadConfiguration);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(set.valid, 0);
}
