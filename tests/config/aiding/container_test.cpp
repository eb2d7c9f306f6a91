// Tagged container header, cursor codecs, byte-order conversions and file types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/props/variant.h"
#include "common/result_codes.h"
#include "config/aiding/agps_container.h"
#include "golden.h"

namespace {

// Checks the low-level pieces that tagged aiding files are built from: the 16-byte header, the
// cursor-based reads and writes, the byte-flipping loads, the time form, the file type codes and
// the variant codec. The codecs return the number of bytes handled and 0 on refusal, and those
// that take a cursor move it by that number. The header calls that take a cursor differ: they
// return a result code and set the cursor to an absolute position. Byte order travels in the
// descriptor's littleEndian flag, which Descriptor fills in here together with a four-character
// tag and a version.
TQkBinaryDataFile Descriptor(u8 littleEndian, const char* tag, u16 version) {
  TQkBinaryDataFile d{};
  d.littleEndian = littleEndian;
  std::memcpy(d.tag, tag, 4);
  d.version = version;
  return d;
}

TEST(AgpsHeader, WritesGoldenBytesAndReadsThemBack) {
  TQkBinaryDataFile d = Descriptor(1, "EPHE", 1);
  u8 buffer[16] = {};
  ASSERT_EQ(WriteQkAgpsHeaderToBuf(buffer, &d), 16);
  // The version number 1 is stored as three decimal digits with leading zeros.
  golden::Bytes expected = golden::Header("LE", "EPHE", "001");
  ASSERT_EQ(expected.size(), 16u);
  EXPECT_EQ(0, std::memcmp(buffer, expected.data.data(), 16));

  TQkBinaryDataFile back{};
  ASSERT_EQ(ReadQkAgpsHeaderFromBuf(buffer, &back), 16);
  EXPECT_EQ(back.littleEndian, 1);
  EXPECT_STREQ(back.tag, "EPHE");
  EXPECT_EQ(back.version, 1);
}

// A header is accepted with 16 or refused with 0. The order mark must be exactly LE or BE in
// capitals, and a mix such as LB is refused.
TEST(AgpsHeader, ReaderJudgesMagicAndByteOrder) {
  struct Case {
    const char* name;
    golden::Bytes bytes;
    int result;
    u8 littleEndian;
    u16 version;
  } cases[] = {
      {"big-endian", golden::Header("BE", "ALMN", "001"), 16, 0, 1},
      {"digits 1 2 3", golden::Header("LE", "TLM_", "123"), 16, 1, 123},
      {"bad magic", golden::Header("LE", "EPHE", "001"), 0, 0, 0},
      {"lower-case le", golden::Header("le", "EPHE", "001"), 0, 0, 0},
      {"lower-case be", golden::Header("be", "EPHE", "001"), 0, 0, 0},
      {"other order", golden::Header("LB", "EPHE", "001"), 0, 0, 0},
  };
  // Breaks the second byte of the case at index 2, the one named "bad magic"; reordering the table
  // means changing this index too.
  cases[2].bytes.data[1] = 'X';
  for (auto& c : cases) {
    // The descriptor starts with values no accepted case expects, so a field that the reader
    // forgets to set cannot pass by chance.
    TQkBinaryDataFile d = Descriptor(7, "????", 9);
    EXPECT_EQ(ReadQkAgpsHeaderFromBuf(c.bytes.data.data(), &d), c.result) << c.name;
    if (c.result == 16) {
      EXPECT_EQ(d.littleEndian, c.littleEndian) << c.name;
      EXPECT_EQ(d.version, c.version) << c.name;
    }
  }
}

// 999 is the largest version that fits the three digits at offset 8. For 1000 the writer returns 0
// and leaves the first byte as it was.
TEST(AgpsHeader, VersionAboveThreeDigitsIsRefused) {
  u8 buffer[16] = {};
  TQkBinaryDataFile d = Descriptor(1, "EPHE", 999);
  EXPECT_EQ(WriteQkAgpsHeaderToBuf(buffer, &d), 16);
  EXPECT_EQ(0, std::memcmp(buffer + 8, "999", 3));
  u8 untouched[16];
  std::memset(untouched, 0xEE, sizeof untouched);
  d.version = 1000;
  EXPECT_EQ(WriteQkAgpsHeaderToBuf(untouched, &d), 0);
  EXPECT_EQ(untouched[0], 0xEE);
  EXPECT_EQ(WriteQkAgpsHeaderToBuf(nullptr, &d), 0);
  EXPECT_EQ(ReadQkAgpsHeaderFromBuf(buffer, nullptr), 0);
}

TEST(AgpsHeader, BufferHeaderCodesAndCursor) {
  u8 buffer[16] = {};
  TQkBinaryDataFile d{};
  d.littleEndian = 0;
  // The odd starting value shows that the call sets the cursor to 16 and does not add 16 to what
  // it held.
  int cursor = 99;
  ASSERT_EQ(QkBinaryBufHeaderWrite(&d, buffer, "GPOS", &cursor), EQkOk);
  EXPECT_EQ(cursor, 16);
  EXPECT_EQ(d.open, 1);
  // The descriptor's version was 0, yet the header says 001: this call supplies the version
  // itself, just as it takes the tag from its argument.
  EXPECT_EQ(0, std::memcmp(buffer, golden::Header("BE", "GPOS", "001").data.data(), 16));

  TQkBinaryDataFile r{};
  cursor = 99;
  ASSERT_EQ(QkBinaryBufHeaderRead(&r, buffer, &cursor), EQkOk);
  EXPECT_EQ(cursor, 16);
  EXPECT_EQ(r.open, 1);
  EXPECT_EQ(r.littleEndian, 0);
  EXPECT_STREQ(r.tag, "GPOS");

  // r is still marked open from the good read, so the checks below show that a failed read clears
  // the flag and puts the cursor back to 0.
  buffer[0] = 'q';
  cursor = 99;
  EXPECT_EQ(QkBinaryBufHeaderRead(&r, buffer, &cursor), EQkBadConfiguration);
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(r.open, 0);
  EXPECT_EQ(QkBinaryBufHeaderRead(nullptr, buffer, &cursor), EQkInvalidArgument);
  EXPECT_EQ(QkBinaryBufHeaderWrite(&d, buffer, nullptr, &cursor), EQkInvalidArgument);
  d.version = 0;
}

TEST(CursorCodecs, ByteOrdersOfWordsAndLongs) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to one plain function pointer type, which lets writers with
    // different parameters share a table.
    int (*write)(u8*, int*, u32);
    u8 expected[4];
  } cases[] = {
      {"BufWriteLong", [](u8* b, int* c, u32 v) { return BufWriteLong(b, c, v); },
       {0x04, 0x03, 0x02, 0x01}},
      {"BufWriteLongFlip", [](u8* b, int* c, u32 v) { return BufWriteLongFlip(b, c, v); },
       {0x01, 0x02, 0x03, 0x04}},
      {"BufWriteLongEx BE",
       [](u8* b, int* c, u32 v) {
         // A zeroed descriptor means big-endian, because littleEndian is 0.
         TQkBinaryDataFile d{};
         return BufWriteLongEx(b, c, v, &d);
       },
       {0x01, 0x02, 0x03, 0x04}},
      {"BufWriteLongEx LE",
       [](u8* b, int* c, u32 v) {
         TQkBinaryDataFile d{};
         d.littleEndian = 1;
         return BufWriteLongEx(b, c, v, &d);
       },
       {0x04, 0x03, 0x02, 0x01}},
  };
  for (auto& c : cases) {
    u8 buffer[4] = {};
    int cursor = 0;
    EXPECT_EQ(c.write(buffer, &cursor, 0x01020304u), 4) << c.name;
    EXPECT_EQ(cursor, 4) << c.name;
    EXPECT_EQ(0, std::memcmp(buffer, c.expected, 4)) << c.name;
  }

  const u8 bytes[] = {0x12, 0x34, 0x56, 0x78};
  TQkBinaryDataFile be{};
  TQkBinaryDataFile le{};
  le.littleEndian = 1;
  int cursor = 0;
  // The plain read takes the low byte first, so 12 34 gives 0x3412. The flipped read continues at
  // the moved cursor and takes 56 78 as 0x5678.
  EXPECT_EQ(BufReadWord(bytes, &cursor), 0x3412);
  EXPECT_EQ(BufReadWordFlip(bytes, &cursor), 0x5678);
  EXPECT_EQ(cursor, 4);
  cursor = 0;
  EXPECT_EQ(BufReadLongEx(bytes, &cursor, &be), 0x12345678u);
  cursor = 0;
  EXPECT_EQ(BufReadLongEx(bytes, &cursor, &le), 0x78563412u);
  cursor = 0;
  // Without a descriptor the long is read as little-endian. The word writer below treats a null
  // descriptor differently: it writes nothing and leaves the cursor alone.
  EXPECT_EQ(BufReadLongEx(bytes, &cursor, nullptr), 0x78563412u);
  cursor = 0;
  u8 out[2] = {};
  EXPECT_EQ(BufWriteWordEx(out, &cursor, 0xBEEF, nullptr), 0);
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(BufWriteWordEx(out, &cursor, 0xBEEF, &be), 2);
  EXPECT_EQ(out[0], 0xBE);
}

TEST(CursorCodecs, FlipConversions) {
  const u8 bytes[8] = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0};  // 1.5 as a big-endian double
  EXPECT_EQ(FlipU16(bytes), 0x3FF8);
  EXPECT_EQ(FlipU32(bytes), 0x3FF80000u);
  EXPECT_EQ(FlipU64(bytes), 0x3FF8000000000000ull);
  EXPECT_EQ(FlipDouble(bytes), 1.5);
  EXPECT_EQ(FlipFloat("\x3f\xc0\x00\x00"), 1.5f);
  // A null source gives 0, which a caller cannot tell from four zero bytes.
  EXPECT_EQ(FlipU32(nullptr), 0u);
  u8 reversed[3] = {};
  const u8 run[3] = {1, 2, 3};
  FlipEx(run, reversed, 3);
  EXPECT_EQ(reversed[0], 3);
  EXPECT_EQ(reversed[2], 1);
  FlipEx(nullptr, reversed, 3);
}

// Two bytes of week, four of seconds and four of nanoseconds. There is no descriptor argument, so
// this form does not follow the byte order of the file around it.
TEST(CursorCodecs, TimeSerialFormIsTenLittleEndianBytes) {
  TQkAgpsTime t{};
  t.week = 2190;
  t.seconds = 518400;
  t.nanoseconds = 123456789;
  u8 buffer[10] = {};
  ASSERT_EQ(AgpsTimeWriteToBuf(buffer, &t), 10);
  golden::Bytes expected;
  expected.Put(2190, 2).Put(518400, 4).Put(123456789, 4);
  EXPECT_EQ(0, std::memcmp(buffer, expected.data.data(), 10));
  TQkAgpsTime back{};
  ASSERT_EQ(AgpsTimeReadFromBuf(buffer, &back), 10);
  EXPECT_EQ(back.week, 2190);
  EXPECT_EQ(back.seconds, 518400u);
  EXPECT_EQ(back.nanoseconds, 123456789u);
  EXPECT_EQ(AgpsTimeReadFromBuf(buffer, nullptr), 0);
}

// Codes 0 to 2 and 3 to 5 name the same three store types, the second group under names ending in
// .Z, so code 4 gives the same type as code 1.
TEST(AidingFileType, ProtocolCodesMapToStoreTypes) {
  const struct {
    int code;
    int result;
    TQkAidingFileType type;
  } cases[] = {
      {0, 0, QKAIDING_FILE_RAW_BINARY}, {1, 0, QKAIDING_FILE_TEXT},
      {2, 0, QKAIDING_FILE_QK_BINARY},  {3, 0, QKAIDING_FILE_RAW_BINARY},
      {4, 0, QKAIDING_FILE_TEXT},       {5, 0, QKAIDING_FILE_QK_BINARY},
      {6, 0, QKAIDING_FILE_SEM},        {7, 0, QKAIDING_FILE_YUMA},
      {8, -2, QKAIDING_FILE_YUMA},      {-1, -2, QKAIDING_FILE_YUMA},
  };
  for (const auto& c : cases) {
    // Preset so that the rows for codes 8 and -1 can show that a refused code leaves the output
    // unchanged.
    TQkAidingFileType out = QKAIDING_FILE_YUMA;
    EXPECT_EQ(QkAidingConvertFileType(c.code, &out), c.result) << c.code;
    EXPECT_EQ(out, c.type) << c.code;
  }
  const char* names[] = {"BINARY", "TEXT", "QK", "BIN.Z", "TXT.Z", "QK.Z", "SEM", "YUMA"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_STREQ(gAidingFileType[i].name, names[i]);
    EXPECT_EQ(gAidingFileType[i].code, i);
  }
  // The entry after the eight types has a null name, which marks the end for code that walks the
  // table.
  EXPECT_EQ(gAidingFileType[8].name, nullptr);
}

}  // namespace

TEST(VariantCodec, EveryKindRoundTrips) {
  u8 buffer[512] = {};
  int cursor = 0;
  TQkVariant in[6] = {};
  in[0].kind = EQkVariantS16;
  in[0].value.s16Value = -1234;
  in[1].kind = EQkVariantText;
  in[1].value.text = "GPS";
  in[2].kind = EQkVariantDouble;
  in[2].value.doubleValue = -12.5;
  in[3].kind = EQkVariantBool;
  in[3].value.boolValue = 1;
  in[4].kind = EQkVariantGpsTime;
  in[4].value.timeValue.week = 2190;
  in[4].value.timeValue.seconds = 518400;
  // This kind carries no value, so its serial form is just the four bytes of the kind.
  in[5].kind = EQkVariantContext;
  int offsets[6];
  for (int n = 0; n < 6; ++n) {
    // Forms differ in length and stand back to back, so each start is noted for the separate reads
    // below.
    offsets[n] = cursor;
    EXPECT_GT(BufWriteVariant(buffer, &cursor, &in[n]), 0) << n;
  }
  // Kind, then the value: s16 as two little-endian bytes; a text with length and terminator.
  const u8 s16Bytes[6] = {5, 0, 0, 0, 0x2E, 0xFB};
  EXPECT_EQ(0, std::memcmp(buffer, s16Bytes, 6));
  // The length 3 leaves out the terminator, but the terminator is written too: 4 + 4 + 3 + 1 = 12
  // bytes.
  const u8 textBytes[12] = {0, 0, 0, 0, 3, 0, 0, 0, 'G', 'P', 'S', 0};
  EXPECT_EQ(0, std::memcmp(buffer + offsets[1], textBytes, 12));
  TQkVariant out{};
  EXPECT_EQ(BufReadVariant(buffer, &out), 6);
  EXPECT_EQ(out.value.s16Value, -1234);
  EXPECT_EQ(BufReadVariant(buffer + offsets[1], &out), 12);
  EXPECT_STREQ(out.value.text, "GPS");
  EXPECT_GT(BufReadVariant(buffer + offsets[2], &out), 0);
  EXPECT_EQ(out.value.doubleValue, -12.5);
  EXPECT_GT(BufReadVariant(buffer + offsets[3], &out), 0);
  EXPECT_EQ(out.value.boolValue, 1);
  // Four bytes of kind and the ten bytes of the time form.
  EXPECT_EQ(BufReadVariant(buffer + offsets[4], &out), 14);
  EXPECT_EQ(out.value.timeValue.seconds, 518400u);
  EXPECT_EQ(BufReadVariant(buffer + offsets[5], &out), 4);
  EXPECT_EQ(out.kind, static_cast<u32>(EQkVariantContext));
  const u8 unknown[4] = {99, 0, 0, 0};
  EXPECT_EQ(BufReadVariant(unknown, &out), 0);
  // With kind, length and terminator this text would need 265 bytes and would fit the 512-byte
  // buffer, so the refusal comes from a limit on the text itself. The cursor stays at 0.
  std::string tooLong(256, 'x');
  TQkVariant big{};
  big.kind = EQkVariantText;
  big.value.text = tooLong.c_str();
  int c2 = 0;
  EXPECT_EQ(BufWriteVariant(buffer, &c2, &big), 0);
  EXPECT_EQ(c2, 0);
}
