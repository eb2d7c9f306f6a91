// Tagged aiding files on disk: header, value transfers, texts, seeking, record forms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "config/aiding/agps_file.h"
#include "config/aiding/aiding_codecs.h"
#include "golden.h"
#include "support/temp_root.h"

namespace {

// Writes and reads tagged binary files in a temporary folder and compares them with bytes that
// golden::Bytes builds separately. Opening writes or parses the 16-byte header, the transfer calls
// then move values at the current position, and closing ends the use of the descriptor. The tests
// cover both byte orders, failed opens and short data, then whole records, where the file and
// buffer forms have to agree byte for byte. Values carry no type marks, so reads have to follow
// the order of the writes.
class AidingFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }
  std::string Path(const char* name) const { return folder_.Path(name); }
  // A file that cannot be opened gives an empty vector, so the caller's comparison of content or
  // size fails instead of the helper.
  std::vector<u8> Contents(const std::string& path) const {
    std::vector<u8> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    // The variable has to be an int: in a char, a data byte of 0xFF could not be told from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<u8>(c));
    std::fclose(f);
    return out;
  }
  void Put(const std::string& path, const golden::Bytes& bytes) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  TempFolder folder_;
};

}  // namespace

TEST_F(AidingFile, WritesAHeaderAndValuesInEitherOrder) {
  for (bool big : {false, true}) {
    std::string path = Path(big ? "be.bin" : "le.bin");
    TQkBinaryDataFile d{};
    // The order is chosen before the open, because the open call already writes the header that
    // names it.
    d.littleEndian = big ? 0 : 1;
    ASSERT_EQ(QkBinaryDataFileOpen(&d, path.c_str(), "IONO", 1), 0);
    EXPECT_EQ(d.open, 1);
    EXPECT_EQ(QkBinaryDataFileWriteByte(&d, 0xAB), 0);
    EXPECT_EQ(QkBinaryDataFileWriteWord(&d, 0x1234), 0);
    EXPECT_EQ(QkBinaryDataFileWriteLong(&d, 0x89ABCDEF), 0);
    EXPECT_EQ(QkBinaryDataFileWriteDouble(&d, 1.5), 0);
    EXPECT_EQ(QkBinaryDataFileWriteString(&d, "GPS", 3), 0);
    EXPECT_EQ(QkBinaryDataFileClose(&d), 0);
    EXPECT_EQ(d.open, 0);

    golden::Bytes expected = golden::Header(big ? "BE" : "LE", "IONO", "001");
    expected.bigEndian = big;
    u64 bits;
    double one5 = 1.5;
    // Copying the double into an integer lets Put lay out its eight bytes in the file's order, as
    // for any other number.
    std::memcpy(&bits, &one5, 8);
    expected.Put(0xAB, 1).Put(0x1234, 2).Put(0x89ABCDEF, 4).Put(bits, 8);
    // A text is a count byte followed by one 16-bit unit per character, so in little-endian order
    // the G is stored as 47 00.
    expected.Put(3, 1).Put('G', 2).Put('P', 2).Put('S', 2);
    EXPECT_EQ(Contents(path), expected.data);

    // Read back; the tag asked for is not compared with the file's.
    TQkBinaryDataFile r{};
    ASSERT_EQ(QkBinaryDataFileOpen(&r, path.c_str(), "EPHE", 0), 0);
    EXPECT_STREQ(r.tag, "IONO");
    // r started out zeroed, so the little-endian pass shows that this flag comes from the header.
    EXPECT_EQ(r.littleEndian, big ? 0 : 1);
    u8 b = 0;
    u16 w = 0;
    u32 l = 0;
    double x = 0;
    char text[3];
    EXPECT_EQ(QkBinaryDataFileReadByte(&r, &b), 0);
    EXPECT_EQ(QkBinaryDataFileReadWord(&r, &w), 0);
    EXPECT_EQ(QkBinaryDataFileReadLong(&r, &l), 0);
    EXPECT_EQ(QkBinaryDataFileReadDouble(&r, &x), 0);
    EXPECT_EQ(QkBinaryDataFileReadString(&r, text, sizeof text), 0);
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(l, 0x89ABCDEFu);
    EXPECT_EQ(x, 1.5);
    EXPECT_STREQ(text, "GP");  // capacity 3 holds two characters and the terminator
    EXPECT_EQ(QkBinaryDataFileReadLong(&r, &l), EQkEndOfFile);
    QkBinaryDataFileClose(&r);
  }
}

TEST_F(AidingFile, FailuresLeaveTheDescriptorClosed) {
  TQkBinaryDataFile d{};
  // Set beforehand so that the failing open has something to clear.
  d.open = 1;
  EXPECT_EQ(QkBinaryDataFileOpen(&d, Path("missing").c_str(), "EPHE", 0), EQkFileNotFound);
  EXPECT_EQ(d.open, 0);
  EXPECT_EQ(d.file, nullptr);
  EXPECT_EQ(QkBinaryDataFileOpen(&d, "", "EPHE", 0), EQkInvalidArgument);
  EXPECT_EQ(QkBinaryDataFileOpen(nullptr, Path("x").c_str(), "EPHE", 0), EQkInvalidArgument);
  EXPECT_EQ(QkBinaryDataFileOpen(&d, Path("x").c_str(), "EPHE", 2), EQkBadConfiguration);

  // Bad magic, lower-case order, a header cut short.
  golden::Bytes bad = golden::Header("le", "EPHE", "001");
  golden::Bytes cut = golden::Header("LE", "EPHE", "001");
  // Ten bytes end inside the header's version digits, before the closing 0x1A at offset 15.
  cut.data.resize(10);
  for (const golden::Bytes* b : {&bad, &cut}) {
    Put(Path("bad"), *b);
    EXPECT_EQ(QkBinaryDataFileOpen(&d, Path("bad").c_str(), "EPHE", 0), EQkBadConfiguration);
    EXPECT_EQ(d.open, 0);
    EXPECT_EQ(d.file, nullptr);
  }

  // Transfers on a closed descriptor; a value cut short is no value.
  u32 l = 7;
  EXPECT_EQ(QkBinaryDataFileReadLong(&d, &l), EQkInvalidArgument);
  EXPECT_EQ(QkBinaryDataFileWriteLong(&d, 1), EQkInvalidArgument);
  EXPECT_EQ(QkBinaryDataFileReadLong(nullptr, &l), EQkInvalidArgument);
  golden::Bytes shortValue = golden::Header("LE", "EPHE", "001");
  // Only two bytes follow the header, while a long needs four.
  shortValue.Put(0x0102, 2);
  Put(Path("short"), shortValue);
  ASSERT_EQ(QkBinaryDataFileOpen(&d, Path("short").c_str(), "EPHE", 0), 0);
  EXPECT_EQ(QkBinaryDataFileReadLong(&d, &l), EQkEndOfFile);
  QkBinaryDataFileClose(&d);
  EXPECT_EQ(QkBinaryDataFileClose(nullptr), EQkInvalidArgument);

  // A text longer than its length byte can say is refused.
  ASSERT_EQ(QkBinaryDataFileOpen(&d, Path("t").c_str(), "TEXT", 1), 0);
  // The count is a single byte, so 255 characters is the longest text it can describe and 256 is
  // the first length to be refused.
  std::string longText(256, 'x');
  EXPECT_EQ(QkBinaryDataFileWriteString(&d, longText.c_str(), 256), EQkInvalidArgument);
  EXPECT_EQ(QkBinaryDataFileWriteString(&d, longText.c_str(), 255), 0);
  QkBinaryDataFileClose(&d);
  // The total of 527 bytes also shows that the refused text left nothing behind, not even its
  // count byte.
  EXPECT_EQ(Contents(Path("t")).size(), 16u + 1 + 2 * 255);
}

TEST_F(AidingFile, SeekOriginsAndRecordForms) {
  std::string path = Path("eph.bin");
  TQkBinaryDataFile d{};
  d.littleEndian = 0;
  ASSERT_EQ(QkBinaryDataFileOpen(&d, path.c_str(), "EPHE", 1), 0);
  TQkEphemerisRecord r{};
  r.satellite = 12;
  // The two bytes of each time differ, so a field written in the wrong order would change the
  // file.
  r.t_oc = 0x1234;
  r.t_oe = 0x5678;
  r.week = 2190;
  r.sqrtA = 0xA1B2C3D4;
  TQkTlmEntry tlm{};
  tlm.satellite = 3;
  tlm.state = 1;
  tlm.word = 0x8B000000;
  tlm.time.week = 2190;
  EXPECT_EQ(EphemerisDataWriteToFileEx(d.file, &r, &d), 61);
  EXPECT_EQ(TlmDataWriteToFileEx(d.file, &tlm, &d), 16);
  QkBinaryDataFileClose(&d);

  u8 buffer[61];
  // The closed descriptor is passed again so that both forms work from the same byte order.
  EphemerisDataWriteToBufEx(buffer, &r, &d);
  std::vector<u8> file = Contents(path);
  ASSERT_EQ(file.size(), 16u + 61 + 16);
  EXPECT_EQ(0, std::memcmp(file.data() + 16, buffer, 61));

  TQkBinaryDataFile in{};
  ASSERT_EQ(QkBinaryDataFileOpen(&in, path.c_str(), "EPHE", 0), 0);
  TQkEphemerisRecord back{};
  EXPECT_EQ(EphemerisDataReadFromFileEx(in.file, &back, &in), 61);
  EXPECT_EQ(0, std::memcmp(&back, &r, 61));
  // Back to the record from the end, then skip it from the current position.
  EXPECT_EQ(QkBinaryDataFileSeek(in.file, -(61 + 16), 2), 0);
  // The two seeks together move from the start of the ephemeris record to the start of the entry
  // after it, at offset 77.
  EXPECT_EQ(QkBinaryDataFileSeek(in.file, 61, 1), 0);
  // Origin 3 is refused without moving the position; the entry read below depends on that.
  EXPECT_EQ(QkBinaryDataFileSeek(in.file, 0, 3), EQkInvalidArgument);
  TQkTlmEntry tlmBack{};
  // The entry's time went out little-endian; read in the big-endian order of this file.
  EXPECT_EQ(TlmDataReadFromFileEx(in.file, &tlmBack, &in), 16);
  EXPECT_EQ(tlmBack.word, 0x8B000000u);
  // 2190 is 0x088E, so with its bytes exchanged the week reads as 0x8E08, which is 36360.
  EXPECT_EQ(tlmBack.time.week, static_cast<u16>((2190 >> 8) | ((2190 & 0xFF) << 8)));
  // At the end: nothing read, the record stays as it was.
  TQkEphemerisRecord untouched{};
  untouched.satellite = 99;
  EXPECT_EQ(EphemerisDataReadFromFileEx(in.file, &untouched, &in), 0);
  EXPECT_EQ(untouched.satellite, 99);
  QkBinaryDataFileClose(&in);
}
