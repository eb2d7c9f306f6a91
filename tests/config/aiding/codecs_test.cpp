// Serial forms of the aiding records against bytes laid out field by field from the record
// tables, and the conversions against the IS-GPS-200 scale factors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/result_codes.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/aiding_convert.h"
#include "config/aiding/almanac_text.h"
#include "golden.h"

namespace {

// Fills aiding records with known values, encodes them with the codecs and compares the result
// with bytes assembled separately through golden::Bytes. Decoding mostly starts from those
// assembled bytes or from output already compared with them, so a matching mistake in writer and
// reader cannot hide. The Distinct helpers supply the records, the Put helpers spell out the
// expected layout, and Order supplies the descriptor that selects the byte order. The last test
// drops layout checks and feeds pseudo-random input of varying length to the readers that take a
// size.
TQkBinaryDataFile Order(bool bigEndian) {
  TQkBinaryDataFile d{};
  d.littleEndian = bigEndian ? 0 : 1;
  return d;
}

// A record whose every field has its own value, so a swapped or shifted field shows.
TQkEphemerisRecord DistinctEphemeris(u8 satellite) {
  // Neighbouring fields differ byte by byte. Negative values exercise sign handling, while sqrtA
  // and i0 have the top bit set to show that they stay unsigned.
  TQkEphemerisRecord r{};
  r.satellite = satellite;
  r.health = 0x02;
  r.iode = 0x03;
  r.t_oc = 0x0405;
  r.week = 0x0834;
  r.C_rc = -0x0708;
  r.C_rs = 0x090A;
  r.C_ic = -0x0B0C;
  r.C_is = 0x0D0E;
  r.C_uc = 0x0F10;
  r.C_us = -0x1112;
  r.e = 0x13141516;
  r.M0 = -0x1718191A;
  r.sqrtA = 0xA1A2A3A4;
  r.deltaN = 0x1B1C;
  r.OMEGA0 = 0x1D1E1F20;
  r.OMEGAdot = -0x21222324;
  r.i0 = 0xB5B6B7B8;
  r.IDOT = -0x2526;
  r.omega = 0x2728292A;
  r.T_GD = -0x2B;
  r.t_oe = 0x2C2D;
  r.a_f0 = 0x2E2F3031;
  r.a_f1 = -0x3233;
  r.a_f2 = 0x34;
  return r;
}

// Every field after the satellite number in table order; the week after t_oc when asked.
void PutEphemerisFields(golden::Bytes& b, const TQkEphemerisRecord& r, bool withWeek) {
  // The caller writes the satellite number first. With it the fields come to 59 bytes, or 61 with
  // the two-byte week; the raw file leaves the week out of its entries because its header carries
  // one.
  b.Put(r.health, 1).Put(r.iode, 1).Put(r.t_oc, 2);
  if (withWeek) b.Put(r.week, 2);
  // The casts go to the unsigned type of the same width, so a negative value keeps its
  // two's-complement bits: C_rc = -0x0708 becomes 0xF8F8.
  b.Put(static_cast<u16>(r.C_rc), 2).Put(static_cast<u16>(r.C_rs), 2)
      .Put(static_cast<u16>(r.C_ic), 2).Put(static_cast<u16>(r.C_is), 2)
      .Put(static_cast<u16>(r.C_uc), 2).Put(static_cast<u16>(r.C_us), 2)
      .Put(r.e, 4).Put(static_cast<u32>(r.M0), 4).Put(r.sqrtA, 4)
      .Put(static_cast<u16>(r.deltaN), 2).Put(static_cast<u32>(r.OMEGA0), 4)
      .Put(static_cast<u32>(r.OMEGAdot), 4).Put(r.i0, 4).Put(static_cast<u16>(r.IDOT), 2)
      .Put(static_cast<u32>(r.omega), 4).Put(static_cast<u8>(r.T_GD), 1).Put(r.t_oe, 2)
      .Put(static_cast<u32>(r.a_f0), 4).Put(static_cast<u16>(r.a_f1), 2)
      .Put(static_cast<u8>(r.a_f2), 1);
}

TQkAlmanacSlot DistinctAlmanac(u8 satellite) {
  TQkAlmanacSlot s{};
  s.satellite = satellite;
  // Zero health lets the tests tell the slot's own value from the mark that the writer adds from
  // its satellite mask.
  s.health = 0;
  s.week = 0x0834;
  s.t_oa = 0x90;
  s.e = 0x1234;
  s.deltaI = -0x01020304;
  s.M0 = 0x05060708;
  s.sqrtA = 0x00A10B0C;
  s.OMEGA0 = -0x0D0E0F10;
  s.OMEGAdot = 0x11121314;
  s.omega = -0x15161718;
  s.a_f0 = 0x191A1B1C;
  s.a_f1 = -0x1D1E;
  return s;
}

// Health is a separate argument because the byte written can differ from the one in the slot. The
// layout takes 37 bytes with the week and 35 without.
void PutAlmanacFields(golden::Bytes& b, const TQkAlmanacSlot& s, u8 health, bool withWeek) {
  b.Put(s.satellite, 1).Put(health, 1);
  if (withWeek) b.Put(s.week, 2);
  b.Put(s.t_oa, 1).Put(s.e, 2).Put(static_cast<u32>(s.deltaI), 4).Put(static_cast<u32>(s.M0), 4)
      .Put(s.sqrtA, 4).Put(static_cast<u32>(s.OMEGA0), 4).Put(static_cast<u32>(s.OMEGAdot), 4)
      .Put(static_cast<u32>(s.omega), 4).Put(static_cast<u32>(s.a_f0), 4)
      .Put(static_cast<u16>(s.a_f1), 2);
}

bool SameBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace

TEST(EphemerisForms, TaggedRecordInBothOrdersAndTheWholeSet) {
  for (bool big : {false, true}) {
    TQkBinaryDataFile d = Order(big);
    TQkEphemerisRecord r = DistinctEphemeris(17);
    golden::Bytes expected;
    expected.bigEndian = big;
    expected.Put(r.satellite, 1);
    PutEphemerisFields(expected, r, true);
    ASSERT_EQ(expected.size(), 61u);
    // The buffer is exactly one record long, so a writer that runs past 61 bytes shows up in a
    // sanitizer build.
    u8 buffer[61] = {};
    ASSERT_EQ(EphemerisDataWriteToBufEx(buffer, &r, &d), 61);
    EXPECT_TRUE(SameBytes(buffer, expected.data.data(), 61)) << (big ? "BE" : "LE");
    // The little-endian form is the in-memory record byte for byte.
    if (!big) {
      EXPECT_TRUE(SameBytes(buffer, &r, 61));
    }
    TQkEphemerisRecord back{};
    // Reads the assembled bytes, not the writer's output, which keeps this check independent of
    // the writer.
    ASSERT_EQ(EphemerisDataReadFromBufEx(expected.data.data(), &back, &d), 61);
    EXPECT_TRUE(SameBytes(&back, &r, 61));
  }

  // The "EPHE" form: header, count, 33 records of slots 0..32; nothing else of the set.
  TQkEphemerisData set{};
  set.count = 2;
  set.records[3] = DistinctEphemeris(3);
  set.records[32] = DistinctEphemeris(32);
  // These two members are set to non-zero values so that the checks at the end can show they do
  // not travel with the form.
  set.reserved[1] = 0x55;
  set.saEphemeris = 1;
  TQkBinaryDataFile d = Order(false);
  // 16 header bytes, 1 count byte and 33 records of 61 bytes: 16 + 1 + 2013 = 2030.
  std::vector<u8> form(2030);
  int cursor = 0;
  ASSERT_EQ(QkBinaryBufHeaderWrite(&d, form.data(), "EPHE", &cursor), 0);
  BufWriteByte(form.data(), &cursor, set.count);
  // Empty slots are written too, so a record's place depends on its slot and not on the count.
  for (const TQkEphemerisRecord& r : set.records) {
    cursor += EphemerisDataWriteToBufEx(form.data() + cursor, &r, &d);
  }
  ASSERT_EQ(cursor, 2030);
  golden::Bytes expected = golden::Header("LE", "EPHE", "001");
  expected.Put(2, 1);
  for (const TQkEphemerisRecord& r : set.records) {
    expected.Put(r.satellite, 1);
    PutEphemerisFields(expected, r, true);
  }
  EXPECT_TRUE(SameBytes(form.data(), expected.data.data(), 2030));

  TQkEphemerisData back{};
  // This descriptor starts blank. The header read fills in the byte order, so it must come before
  // any record is decoded.
  TQkBinaryDataFile in{};
  cursor = 0;
  ASSERT_EQ(QkBinaryBufHeaderRead(&in, form.data(), &cursor), 0);
  back.count = BufReadByte(form.data(), &cursor);
  for (TQkEphemerisRecord& r : back.records) {
    cursor += EphemerisDataReadFromBufEx(form.data() + cursor, &r, &in);
  }
  EXPECT_EQ(back.count, 2);
  EXPECT_TRUE(SameBytes(back.records, set.records, sizeof set.records));
  EXPECT_EQ(back.reserved[1], 0);
  EXPECT_EQ(back.saEphemeris, 0);
}

// The raw file is big-endian and has a 3-byte header, the week and then the count, followed by 33
// entries of 59 bytes: 3 + 1947 = 1950. No descriptor is passed, so the byte order is fixed.
TEST(EphemerisForms, RawFileAndSingleRecords) {
  TQkEphemerisData set{};
  set.records[9] = DistinctEphemeris(9);
  set.records[9].week = 2100;
  set.count = 1;
  std::vector<u8> file(1950);
  ASSERT_EQ(EphemerisRawFileWriteToBuf(file.data(), 1950, &set), 1950);
  // The set is given no week of its own here; the header week comes from the filled record. The
  // empty set further down therefore yields a week of 0.
  EXPECT_EQ(file[0], 0x08);  // week 2100 = 0x0834, high byte first
  EXPECT_EQ(file[1], 0x34);
  EXPECT_EQ(file[2], 1);
  golden::Bytes entry;
  entry.bigEndian = true;
  entry.Put(9, 1);
  PutEphemerisFields(entry, set.records[9], false);
  ASSERT_EQ(entry.size(), 59u);
  // Entries sit at their slot index, so satellite 9 starts at 3 + 9 * 59 = 534 even though it is
  // the one filled record.
  EXPECT_TRUE(SameBytes(file.data() + 3 + 9 * 59, entry.data.data(), 59));
  // A buffer one byte too small gives 0, not a partial file.
  EXPECT_EQ(EphemerisRawFileWriteToBuf(file.data(), 1949, &set), 0);

  TQkEphemerisData back{};
  EXPECT_EQ(EphemerisRawFileReadFromBuf(file.data(), 1950, &back, 33), 33);
  // The 59-byte entry holds no week, so equality over all 61 bytes shows that the reader copies
  // the header week into the record.
  EXPECT_TRUE(SameBytes(&back.records[9], &set.records[9], 61));

  // An entry numbered above 32 is skipped; a cut-off file yields only its whole entries.
  file[3 + 4 * 59] = 40;
  TQkEphemerisData skipped{};
  // The length covers the header, ten entries and 20 bytes of an eleventh. The result is 10
  // although entry 4 was skipped: it counts the whole entries gone through, not the records
  // stored.
  EXPECT_EQ(EphemerisRawFileReadFromBuf(file.data(), 3 + 10 * 59 + 20, &skipped, 33), 10);
  // The unary plus passes a promoted copy, so the macro does not bind a reference to a field at an
  // odd offset; the week starts at byte 5 of the record.
  EXPECT_EQ(+skipped.records[9].week, 2100);
  // Two bytes cannot hold the 3-byte header, which is an error and not a count of zero entries.
  EXPECT_EQ(EphemerisRawFileReadFromBuf(file.data(), 2, &skipped, 33), EQkInvalidData);

  TQkEphemerisData empty{};
  ASSERT_EQ(EphemerisRawFileWriteToBuf(file.data(), 1950, &empty), 1950);
  EXPECT_EQ(file[0], 0);
  EXPECT_EQ(file[1], 0);

  // The 61-byte single record carries the week after t_oc.
  u8 single[61] = {};
  int length = 0;
  // The third argument chooses the form: 1 includes the week and gives 61 bytes, 0 leaves it out
  // and gives 59. The size comes back through the last argument, while the return value is a
  // status.
  ASSERT_EQ(QkAidingEphemerisSingleSatelliteBufWriteRawBinary(&set.records[9], single, 1, &length),
            0);
  EXPECT_EQ(length, 61);
  golden::Bytes withWeek;
  withWeek.bigEndian = true;
  withWeek.Put(9, 1);
  PutEphemerisFields(withWeek, set.records[9], true);
  EXPECT_TRUE(SameBytes(single, withWeek.data.data(), 61));
  // The week follows satellite, health, iode and the two bytes of t_oc, hence offset 5.
  EXPECT_EQ(single[5], 0x08);
  EXPECT_EQ(single[6], 0x34);
  ASSERT_EQ(QkAidingEphemerisSingleSatelliteBufWriteRawBinary(&set.records[9], single, 0, &length),
            0);
  EXPECT_EQ(length, 59);
  TQkEphemerisRecord one{};
  // This reader receives no length, so the caller must supply a complete record. It gets the form
  // with the week here and returns 0 for success, not a byte count.
  EXPECT_EQ(QkAidingSingleSatelliteBufReadRawBinary(withWeek.data.data(), &one), 0);
  EXPECT_TRUE(SameBytes(&one, &set.records[9], 61));
}

TEST(AlmanacForms, TaggedSlotMarksHealthAndTheSetIs1238Bytes) {
  TQkAlmanacSlot s = DistinctAlmanac(7);
  for (bool big : {false, true}) {
    TQkBinaryDataFile d = Order(big);
    golden::Bytes expected;
    expected.bigEndian = big;
    PutAlmanacFields(expected, s, 0, true);
    ASSERT_EQ(expected.size(), 37u);
    u8 buffer[37] = {};
    // Satellite n uses bit n - 1 of the mask. Bit 5 belongs to satellite 6, so the record of
    // satellite 7 keeps its health of 0; bit 6 in the next call is its own and turns the health
    // byte into 25.
    ASSERT_EQ(AlmanacDataWriteToBufEx(buffer, &s, &d, 1U << 5), 37);  // bit of satellite 6
    EXPECT_TRUE(SameBytes(buffer, expected.data.data(), 37));
    ASSERT_EQ(AlmanacDataWriteToBufEx(buffer, &s, &d, 1U << 6), 37);
    EXPECT_EQ(buffer[1], 25);
    TQkAlmanacSlot back{};
    ASSERT_EQ(AlmanacDataReadFromBufEx(expected.data.data(), &back, &d), 37);
    EXPECT_TRUE(SameBytes(&back, &s, sizeof s));
  }

  TQkBinaryDataFile d = Order(false);
  // 16 header bytes, 1 count byte and 33 slots of 37 bytes: 17 + 1221 = 1238.
  std::vector<u8> form(1238);
  int cursor = 0;
  ASSERT_EQ(QkBinaryBufHeaderWrite(&d, form.data(), "ALMN", &cursor), 0);
  BufWriteByte(form.data(), &cursor, 1);
  TQkAlmanacData set{};
  set.slots[7] = s;
  for (const TQkAlmanacSlot& slot : set.slots) {
    cursor += AlmanacDataWriteToBufEx(form.data() + cursor, &slot, &d, 0);
  }
  EXPECT_EQ(cursor, 1238);
}

// The raw almanac has a 13-byte header and 33 records of 35 bytes, 13 + 1155 = 1168, all
// big-endian. Its file reader returns bytes consumed, unlike the ephemeris reader, which returns a
// count of entries.
TEST(AlmanacForms, RawFileRecordsAndCountLimit) {
  TQkAlmanacData set{};
  set.week = 2100;
  set.count = 1;
  set.slots[7] = DistinctAlmanac(7);
  set.slots[7].week = 2100;
  std::vector<u8> file(1168);
  ASSERT_EQ(AlmanacRawFileWriteToBuf(file.data(), 1168, &set), 1168);
  golden::Bytes head;
  head.bigEndian = true;
  // The week value appears twice, at offsets 0 and 3, with the count between them at offset 2.
  head.Put(2100, 2).Put(1, 1).Put(2100, 2).Zeros(8);
  EXPECT_TRUE(SameBytes(file.data(), head.data.data(), 13));
  golden::Bytes record;
  record.bigEndian = true;
  PutAlmanacFields(record, set.slots[7], 0, false);
  ASSERT_EQ(record.size(), 35u);
  EXPECT_TRUE(SameBytes(file.data() + 13 + 7 * 35, record.data.data(), 35));

  TQkAlmanacData back{};
  EXPECT_EQ(AlmanacRawFileReadFromBuf(file.data(), 1168, &back), 1168);
  EXPECT_EQ(back.week, 2100);
  // The 35-byte record has no week, so a full match means the slot's week was restored from the
  // header.
  EXPECT_TRUE(SameBytes(&back.slots[7], &set.slots[7], sizeof(TQkAlmanacSlot)));
  // One missing byte rejects the whole file, whereas the raw ephemeris reader accepts a cut-off
  // file and returns its whole entries.
  EXPECT_EQ(AlmanacRawFileReadFromBuf(file.data(), 1167, &back), EQkGeneralError);

  // A header week of 0 does not make the records carry one.
  std::vector<u8> noWeek(file);
  // Clears both copies of the week and leaves the count at offset 2 alone.
  noWeek[0] = noWeek[1] = noWeek[3] = noWeek[4] = 0;
  TQkAlmanacData zero{};
  EXPECT_EQ(AlmanacRawFileReadFromBuf(noWeek.data(), 1168, &zero), 1168);
  // sqrtA lies behind the place a week would take, so a reader that expected two more bytes per
  // record would get a shifted value here.
  EXPECT_EQ(zero.slots[7].sqrtA, set.slots[7].sqrtA);
  // This reader goes by the count in the header: one record needs 13 + 35 = 48 bytes. The file
  // reader above consumes the full 1168 bytes with the same count.
  EXPECT_EQ(AlmanacRawBufReadFromBuf(noWeek.data(), 13 + 35, &zero), 13 + 35);  // count 1

  // One more than the 33 slots of the set, so the count has to be refused before it is used to
  // index them.
  file[2] = 34;
  EXPECT_EQ(AlmanacRawFileReadFromBuf(file.data(), 1168, &back), EQkGeneralError);

  // The 37-byte single record carries the week after the health byte.
  u8 single[37] = {};
  int length = 0;
  ASSERT_EQ(QkAidingSingleAlmanacBufWriteRawBinary(&set.slots[7], single, 1, &length), 0);
  EXPECT_EQ(length, 37);
  EXPECT_EQ(single[2], 0x08);
  EXPECT_EQ(single[3], 0x34);
  TQkAlmanacSlot one{};
  ASSERT_EQ(QkAidingSingleAlmanacBufReadRawBinary(single, &one), 0);
  EXPECT_TRUE(SameBytes(&one, &set.slots[7], sizeof one));
}

TEST(SmallForms, IonosphereTlmBitsPositionAndUtcDifference) {
  TQkIonosphereData iono{};
  iono.week = 0x0102;
  iono.t_ot = 0x90;
  const s8 alpha[4] = {-1, 2, -3, 4};
  const s8 beta[4] = {5, -6, 7, 1};
  std::memcpy(iono.alpha, alpha, 4);
  std::memcpy(iono.beta, beta, 4);
  TQkBinaryDataFile be = Order(true);
  // Sized for the largest form in this test, the 2984 bytes of the bits data, and reused for the
  // smaller ones.
  u8 buffer[2984] = {};
  ASSERT_EQ(IonosphereWriteToBufEx(buffer, &iono, &be), 11);
  // Two bytes of week, one of t_ot and eight coefficients. The negative ones appear in two's
  // complement: -1 is 0xFF, -3 is 0xFD and -6 is 0xFA.
  const u8 ionoBytes[11] = {0x01, 0x02, 0x90, 0xFF, 2, 0xFD, 4, 5, 0xFA, 7, 1};
  EXPECT_TRUE(SameBytes(buffer, ionoBytes, 11));
  TQkIonosphereParams p{};
  ASSERT_EQ(IonosphereParamsScale(&iono, &p), 0);
  // The factors are powers of two, so the products are exact in a double and plain equality is
  // right. For instance, beta[1] is -6 * 2^14 = -98304.
  EXPECT_EQ(p.alpha[0], -std::ldexp(1.0, -30));
  EXPECT_EQ(p.alpha[1], 2 * std::ldexp(1.0, -27));
  EXPECT_EQ(p.alpha[3], 4 * std::ldexp(1.0, -24));
  EXPECT_EQ(p.beta[0], 5 * 2048.0);
  EXPECT_EQ(p.beta[1], -6 * 16384.0);
  EXPECT_EQ(p.beta[3], 65536.0);
  EXPECT_EQ(p.week, 0x0102);

  // TLM: the word follows the descriptor, the time is little-endian whatever it says.
  TQkTlmEntry tlm{};
  tlm.satellite = 4;
  tlm.state = 1;
  tlm.word = 0x8B123456;
  tlm.time.week = 0x0834;
  tlm.time.seconds = 0x00070809;
  tlm.time.nanoseconds = 0x0A0B0C0D;
  ASSERT_EQ(TLMDataWriteToBufEx(buffer, &tlm, &be), 16);
  golden::Bytes t;
  t.Put(4, 1).Put(1, 1);
  // The expected byte order is switched for the four bytes of the word and then switched back for
  // the time.
  t.bigEndian = true;
  t.Put(0x8B123456, 4);
  t.bigEndian = false;
  t.Put(0x0834, 2).Put(0x00070809, 4).Put(0x0A0B0C0D, 4);
  EXPECT_TRUE(SameBytes(buffer, t.data.data(), 16));
  TQkTlmEntry tlmBack{};
  ASSERT_EQ(TLMDataReadFromBufEx(buffer, &tlmBack, &be), 16);
  EXPECT_EQ(tlmBack.word, tlm.word);
  EXPECT_EQ(tlmBack.time.nanoseconds, tlm.time.nanoseconds);
  EXPECT_EQ(16 + 1 + 33 * 16, 545);

  TQkBitsData bits{};
  bits.time.week = 2100;
  bits.time.seconds = 345600;
  bits.satelliteMask = 0x80000001;
  for (size_t n = 0; n < sizeof bits.subframes; ++n) {
    // The factor 7 is odd, so any 256 consecutive bytes are distinct and a block copied to the
    // wrong offset shows.
    reinterpret_cast<u8*>(bits.subframes)[n] = static_cast<u8>(n * 7);
  }
  // 10 bytes of time, 4 of satellite mask and 33 blocks of 90 bytes: 14 + 2970 = 2984.
  ASSERT_EQ(BitsWriteToBuf(buffer, &bits), 2984);
  golden::Bytes b;
  b.Put(2100, 2).Put(345600, 4).Put(0, 4).Put(0x80000001, 4);
  EXPECT_TRUE(SameBytes(buffer, b.data.data(), 14));
  // Byte 150 of the subframes holds 150 * 7 = 1050, which is 26 after truncation to eight bits.
  EXPECT_EQ(buffer[14 + 90 * 1 + 30 * 2], static_cast<u8>((90 + 60) * 7));  // satellite 1, k 2
  TQkBitsData bitsBack{};
  ASSERT_EQ(BitsReadFromBuf(buffer, &bitsBack), 2984);
  EXPECT_TRUE(SameBytes(bitsBack.subframes, bits.subframes, sizeof bits.subframes));

  TQkPositionData pos{{12.9, -5.9, 0.4}};
  TQkBinaryDataFile le = Order(false);
  ASSERT_EQ(PositionWriteToBufEx(buffer, &pos, &le), 12);
  golden::Bytes pb;
  // Coordinates become signed 32-bit integers cut toward zero: -5.9 gives -5, where rounding down
  // would give -6. A round trip therefore loses the fraction.
  pb.Put(12, 4).Put(static_cast<u32>(-5), 4).Put(0, 4);
  EXPECT_TRUE(SameBytes(buffer, pb.data.data(), 12));
  TQkPositionData posBack{};
  ASSERT_EQ(PositionReadFromBufEx(buffer, &posBack, &le), 12);
  EXPECT_EQ(posBack.value[0], 12.0);
  EXPECT_EQ(posBack.value[1], -5.0);
  EXPECT_EQ(posBack.value[2], 0.0);
  // None of these fits a signed 32-bit integer, and converting such a double is undefined in C++.
  // The bad value sits in the middle, so the untouched first byte shows that the values are
  // checked before any is written.
  for (double bad : {std::nan(""), 3e9, -3e9}) {
    std::memset(buffer, 0xEE, 12);
    TQkPositionData out{{1.0, bad, 2.0}};
    EXPECT_EQ(PositionWriteToBufEx(buffer, &out, &le), 0);
    EXPECT_EQ(buffer[0], 0xEE);
  }

  golden::Bytes utc = golden::Header("LE", "UTC_", "001");
  // The form is the 16-byte header followed by one byte with the number of seconds.
  utc.Put(18, 1);
  int seconds = 0;
  EXPECT_EQ(QkAidingUtcGpsDiffSecLoadFromBuf(&seconds, utc.data.data()), 0);
  EXPECT_EQ(seconds, 18);
  utc.data[0] = 'q';
  EXPECT_EQ(QkAidingUtcGpsDiffSecLoadFromBuf(&seconds, utc.data.data()), EQkBadConfiguration);
}

// Every whole-buffer reader on random and truncated input: error codes, never a read past the
// given length (the sanitizer build checks that, the buffers are exactly sized).
TEST(AidingReaders, RandomAndTruncatedInput) {
  u32 state = 12345;
  auto next = [&state] {
    // A fixed seed makes failures repeatable. The top byte is used because the low bits of such a
    // generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    return static_cast<u8>(state >> 24);
  };
  for (int round = 0; round < 200; ++round) {
    // Every fortieth round uses an empty buffer. The others have 1 to 1276 bytes, on both sides of
    // the 1168 of a raw almanac but short of the 1950 of a raw ephemeris file.
    u32 size = round % 40 == 0 ? 0 : 1 + next() * 5;
    std::vector<u8> data(size);
    for (u8& v : data) v = next();
    // Offset 2 is the count in both raw headers. Values 0 to 39 fall on both sides of the limit of
    // 33, while a plain random byte would mostly exceed it.
    if (size > 2) data[2] = next() % 40;  // counts near the limit
    // data() of an empty vector may be null, so a valid pointer stands in and the readers face a
    // zero length, not a null argument.
    const u8* p = size ? data.data() : reinterpret_cast<const u8*>("");
    TQkEphemerisData eph{};
    TQkAlmanacData alm{};
    int r1 = EphemerisRawFileReadFromBuf(p, size, &eph, 33);
    int r2 = AlmanacRawFileReadFromBuf(p, size, &alm);
    int r3 = AlmanacRawBufReadFromBuf(p, size, &alm);
    int r4 = QkAidingAlmanacLoadRawFromBuf(&alm, p, size);
    // Random bytes may happen to be acceptable, so only upper bounds are checked: at most 33
    // entries, at most size bytes, and a status no greater than 0.
    EXPECT_LE(r1, 33);
    EXPECT_LE(r2, static_cast<int>(size));
    EXPECT_LE(r3, static_cast<int>(size));
    EXPECT_LE(r4, 0);
    // No terminator is appended, so the text readers must stop at the given size and cannot rely
    // on a closing zero.
    std::vector<char> text(data.begin(), data.end());
    const char* tp = size ? text.data() : "";
    EXPECT_LE(QkAidingAlmanacLoadSemFromBuf(&alm, tp, size), 0);
    EXPECT_EQ(QkAidingAlmanacLoadYumaFromBuf(&alm, tp, size), 0);
  }
}
