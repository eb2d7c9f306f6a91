// Bounded copies and comparisons, formatting, the tokenizer, and the number and duration
// parsers of configuration and protocol text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>

#include "common/result_codes.h"
#include "common/string.h"

// Pins the behaviour of the string helpers: bounded copy and compare, formatting, a tokenizer that
// works inside the caller's text, and parsers for integers, floating numbers and durations. The
// parsers return a code and also store a value, and the tables check both, since a refused text
// may still store what was read before the bad character. In the parser tables -18 stands for text
// that does not parse and -1 for a number out of range. Each parser fixture takes one row, presets
// the output, parses the text and compares.
TEST(CoreString, CopyCountsAndTerminator) {
  // An n of 0 copies the whole text with its terminator; otherwise at most n bytes are copied.
  // With n = 6 the six letters fill the count and no terminator follows, while n = 7 has room for
  // it.
  struct Case { u32 n; const char* written; bool terminated; };
  for (Case c : {Case{3, "abc", false}, Case{6, "abcdef", false}, Case{0, "abcdef", true},
                 Case{7, "abcdef", true}, Case{100, "abcdef", true}}) {
    char buffer[16];
    // The fill of 'X' tells a byte that was never written from a terminator.
    std::memset(buffer, 'X', sizeof buffer);
    ASSERT_EQ(QkStringCopy(buffer, "abcdef", c.n), 0);
    const size_t len = std::strlen(c.written);
    EXPECT_EQ(std::string(buffer, len), c.written) << c.n;
    EXPECT_EQ(buffer[len], c.terminated ? '\0' : 'X') << c.n;
  }
  EXPECT_EQ(QkStringCopy(nullptr, "a", 0), EQkInvalidArgument);
}

// -101 means the first text sorts lower, -100 that it sorts higher, and an n of 0 compares the
// whole texts. A text that is a prefix of the other sorts lower, as ORM does before ORMEL. The
// "\xff" row requires unsigned bytes: as a signed char it would sort below 'a'.
TEST(CoreString, EqualOrdersBytesOverTheLongerLength) {
  struct Case { const char* a; const char* b; u32 n; int rc; };
  for (Case c : {Case{"abc", "abd", 0, -101}, Case{"abd", "abc", 0, -100},
                 Case{"abc", "abcd", 3, 0}, Case{"abc", "abcd", 0, -101},
                 Case{"", "", 0, 0}, Case{"\xff", "a", 0, -100}, Case{"ORM", "ORMEL", 0, -101}}) {
    EXPECT_EQ(QkStringEqual(c.a, c.b, c.n), c.rc) << c.a << " " << c.b << " " << c.n;
  }
  EXPECT_EQ(QkStringEqual(nullptr, "a", 0), EQkInvalidArgument);
}

TEST(CoreString, FormatCutsButReportsTheWholeLength) {
  // Ten bytes hold nine characters and the terminator. The return value is still 20, so a caller
  // can detect the cut by comparing it with the size.
  char buffer[10];
  EXPECT_EQ(QkStringFormat(buffer, sizeof buffer, "%s", "01234567890123456789"), 20);
  EXPECT_STREQ(buffer, "012345678");
  EXPECT_EQ(QkStringFormat(nullptr, 10, "x"), 0);
  char big[8] = "ab";
  EXPECT_EQ(QkStringConcat(big, "cd"), big);
  EXPECT_STREQ(big, "abcd");
  const char* abc = "abc";
  EXPECT_EQ(QkStringFindChar(abc, '\0'), abc + 3);  // the terminator is found
  // The result is the first character of the text that is in the set, whatever the order of the
  // set.
  EXPECT_EQ(QkStringFindCharSet(abc, "xc"), abc + 2);
  EXPECT_EQ(QkStringFindString("hello", nullptr), nullptr);
  EXPECT_EQ(QkStringLength(nullptr), 0u);
}

TEST(CoreTokenizer, SkipsRunsOfDelimitersAndRestoresTheText) {
  // A writable array is needed, because the tokenizer puts terminators into the text while it
  // hands out tokens.
  char text[] = "a,,b";
  TQkStringTokenizer t;
  ASSERT_EQ(QkStringTokenizerInit(&t, text, ",", nullptr), 0);
  char* token = nullptr;
  ASSERT_EQ(QkStringTokenizerNext(&t, &token), 0);
  EXPECT_STREQ(token, "a");
  ASSERT_EQ(QkStringTokenizerNext(&t, &token), 0);
  EXPECT_STREQ(token, "b");
  EXPECT_EQ(QkStringTokenizerNext(&t, &token), EQkOutOfBounds);
  EXPECT_STREQ(text, "a,,b");  // every terminator put back

  char trailing[] = "x, ,";
  ASSERT_EQ(QkStringTokenizerInit(&t, trailing, ", ", nullptr), 0);
  ASSERT_EQ(QkStringTokenizerNext(&t, &token), 0);
  EXPECT_STREQ(token, "x");
  // Blanks and commas are still left after "x", so the first call finds no token in them and the
  // next one reports the end. In "a,,b" the last token reaches the end of the text, so
  // EQkOutOfBounds comes straight away.
  EXPECT_EQ(QkStringTokenizerNext(&t, &token), EQkNotFound);
  EXPECT_EQ(QkStringTokenizerNext(&t, &token), EQkOutOfBounds);
  EXPECT_EQ(QkStringTokenizerNext(&t, nullptr), EQkInvalidArgument);
}

// Tokens come back without their quotes. The blank inside 'a b' does not split it, and the quote
// before d has no partner, so that token takes the rest of the text.
TEST(CoreTokenizer, QuotedTokensKeepDelimitersAndUnmatchedQuotesRunToTheEnd) {
  char text[] = "'a b' c 'd e";
  TQkStringTokenizer t;
  ASSERT_EQ(QkStringTokenizerInit(&t, text, " ", "'"), 0);
  char* token = nullptr;
  ASSERT_EQ(QkStringTokenizerNext(&t, &token), 0);
  EXPECT_STREQ(token, "a b");
  ASSERT_EQ(QkStringTokenizerNext(&t, &token), 0);
  EXPECT_STREQ(token, "c");
  ASSERT_EQ(QkStringTokenizerNext(&t, &token), 0);
  EXPECT_STREQ(token, "d e");
  EXPECT_EQ(QkStringTokenizerNext(&t, &token), EQkOutOfBounds);

  // Sets longer than 15 characters are cut, never copied past the fields.
  char other[] = "a";
  ASSERT_EQ(QkStringTokenizerInit(&t, other, "0123456789abcdefghij", "0123456789abcdefghij"), 0);
  EXPECT_EQ(std::strlen(t.delimiters), 15u);
  EXPECT_EQ(std::strlen(t.quotes), 15u);
}

// The base sets the limit for a digit: '7' passes in base 8 and '8' does not. Hex letters are
// taken in both cases. The stored value is compared just for accepted characters.
TEST(CoreString, CharToDigitByBase) {
  struct Case { char c; u32 base; int rc; u32 value; };
  for (Case c : {Case{'7', 8, 0, 7}, Case{'8', 8, -18, 0}, Case{'9', 10, 0, 9},
                 Case{'a', 10, -18, 0}, Case{'f', 16, 0, 15}, Case{'F', 16, 0, 15},
                 Case{'g', 16, -18, 0}, Case{' ', 10, -18, 0}}) {
    u32 v = 0;
    EXPECT_EQ(QkStringCharToDigit(c.c, c.base, &v), c.rc) << c.c;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.c;
    }
  }
}

// ---- integer parsers: {text, code, stored value} -----------------------------------------
struct IntCase {
  const char* text;
  int rc;
  // Wide enough for all three integer parsers; the signed test casts it back to s32.
  u64 value;
};
// GoogleTest finds this overload by the argument type and shows the text in test output in place
// of the raw bytes of the row.
void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CoreParseU32 : public testing::TestWithParam<IntCase> {};
TEST_P(CoreParseU32, Parses) {
  const IntCase& c = GetParam();
  // No row expects 12345, so an unchanged value always fails: the parser has to store something
  // even when it refuses the text.
  u32 v = 12345;
  EXPECT_EQ(QkStringToU32(c.text, &v), c.rc);
  EXPECT_EQ(v, c.value);
}
// Unit words scale the number: KB by 1024, GB by 1024 cubed, M by 60 and H by 3600, so "5M" gives
// 300. They are case-sensitive, and a blank may stand before them. When the unit causes the
// overflow, the plain number stays stored: "4GB" leaves 4, while "4294967296" leaves 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreParseU32,
    testing::Values(IntCase{" 0x1F", 0, 31}, IntCase{"10KB", 0, 10240},
                    IntCase{"10 KB", 0, 10240}, IntCase{"10 KB ", 0, 10240},
                    IntCase{"2 H", 0, 7200}, IntCase{"5M", 0, 300}, IntCase{"3GB", 0, 3221225472u},
                    IntCase{"-5", -18, 0}, IntCase{"12.5", -18, 12}, IntCase{"7XY", -18, 7},
                    IntCase{"1.5x", -18, 1}, IntCase{"4294967295", 0, 4294967295u},
                    IntCase{"4294967296", -1, 0}, IntCase{"0x100000000", -1, 0},
                    IntCase{"4GB", -1, 4}, IntCase{"10kb", -18, 10}, IntCase{"10MSEC", -18, 10},
                    IntCase{"10SEC", 0, 10}, IntCase{"0", 0, 0}, IntCase{"+8", 0, 8},
                    IntCase{"+", -18, 0}, IntCase{"0x", -18, 0}, IntCase{"\t 42 \t", 0, 42},
                    IntCase{"", 0, 0}));

TEST(CoreParse, NarrowIntegersRefuseWhatDoesNotFit) {
  u8 b = 0;
  EXPECT_EQ(QkStringToU8("300", &b), EQkInvalidArgument);
  EXPECT_EQ(QkStringToU8("255", &b), 0);
  EXPECT_EQ(b, 255);
  u16 h = 0;
  EXPECT_EQ(QkStringToU16("65536", &h), EQkInvalidArgument);
  // The unit is applied before the range check: 64 * 1024 = 65536 is one more than a u16 holds.
  EXPECT_EQ(QkStringToU16("64KB", &h), EQkInvalidArgument);
  EXPECT_EQ(QkStringToU16("12a", &h), -18);
  EXPECT_EQ(h, 12);
  EXPECT_EQ(QkStringToU16(nullptr, &h), EQkInvalidArgument);
}

class CoreParseS32 : public testing::TestWithParam<IntCase> {};
TEST_P(CoreParseS32, Parses) {
  const IntCase& c = GetParam();
  s32 v = 12345;
  EXPECT_EQ(QkStringToS32(c.text, &v), c.rc);
  // The cast keeps the low 32 bits, so the stored static_cast<u64>(-42) becomes -42 again and
  // 0xFFFFFFFF becomes -1.
  EXPECT_EQ(v, static_cast<s32>(c.value));
}
// Decimal text must lie within the s32 range, but hex text may fill all 32 bits: "2147483648" is
// refused while "0xFFFFFFFF" is accepted as -1. Units are not known here, so "10KB" stops at the K
// with 10 stored.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreParseS32,
    testing::Values(IntCase{"-42 ", 0, static_cast<u64>(-42)}, IntCase{"42a", -18, 42},
                    IntCase{"+7", 0, 7}, IntCase{"-0x10", 0, static_cast<u64>(-16)},
                    IntCase{"2147483647", 0, 2147483647}, IntCase{"2147483648", -1, 0},
                    IntCase{"-2147483648", 0, 0x80000000u}, IntCase{"-2147483649", -1, 0},
                    IntCase{"0xFFFFFFFF", 0, 0xFFFFFFFFu}, IntCase{"1.5", -18, 1},
                    IntCase{"10KB", -18, 10}, IntCase{"-", -18, 0},
                    IntCase{"99999999999999999999", -1, 0}));

class CoreParseU64 : public testing::TestWithParam<IntCase> {};
TEST_P(CoreParseU64, Parses) {
  const IntCase& c = GetParam();
  u64 v = 12345;
  EXPECT_EQ(QkStringToU64(c.text, &v), c.rc);
  EXPECT_EQ(v, c.value);
}
// The first two rows are the largest u64 and the number after it, which has to be refused rather
// than wrap to a small value.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreParseU64,
    testing::Values(IntCase{"18446744073709551615", 0, ~0ull},
                    IntCase{"18446744073709551616", -1, 0},
                    IntCase{"0xFFFFFFFFFFFFFFFF", 0, ~0ull}, IntCase{" 123 ", 0, 123},
                    IntCase{"-1", -18, 0}, IntCase{"12.5", -18, 12}, IntCase{"9z", -18, 9}));

// ---- floating parsers: {text, code, stored value} ----------------------------------------
struct FloatCase {
  const char* text;
  int rc;
  double value;
};
void PrintTo(const FloatCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CoreParseDouble : public testing::TestWithParam<FloatCase> {};
TEST_P(CoreParseDouble, Parses) {
  const FloatCase& c = GetParam();
  // The preset 99 is not in the table. Refused texts must store 0.0, unlike the integer parsers,
  // which keep the digits read so far: "1.5x" gives 0.0 here.
  double v = 99;
  EXPECT_EQ(QkStringToDouble(c.text, &v), c.rc);
  EXPECT_EQ(v, c.value);
  float f = 99;
  if (c.text[0] != ' ') {  // the float parser does not skip leading blanks
    EXPECT_EQ(QkStringToFloat(c.text, &f), c.rc);
    EXPECT_EQ(f, static_cast<float>(c.value));
  }
}
// At least one digit is needed around the point, so "+.5" and "7." pass and "." does not. An
// exponent mark needs digits after it. "nan", "inf" and hex text are refused, although strtod of
// the C library would take them.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreParseDouble,
    testing::Values(FloatCase{"  -1.5e+2", 0, -150.0}, FloatCase{"1.5x", -18, 0.0},
                    FloatCase{"0.1", 0, 0.1}, FloatCase{"1e5", 0, 1e5},
                    FloatCase{"2.5E-3", 0, 2.5e-3}, FloatCase{"+.5", 0, 0.5},
                    FloatCase{"7.", 0, 7.0}, FloatCase{"1e", -18, 0.0},
                    FloatCase{"1e+", -18, 0.0}, FloatCase{".", -18, 0.0},
                    FloatCase{"-", -18, 0.0}, FloatCase{"nan", -18, 0.0},
                    FloatCase{"inf", -18, 0.0}, FloatCase{"0x10", -18, 0.0},
                    FloatCase{"1e999", -1, 0.0}, FloatCase{"3.25 ", 0, 3.25}));

TEST(CoreParse, FloatDoesNotSkipLeadingBlanks) {
  float f = 1;
  EXPECT_EQ(QkStringToFloat(" 1.5", &f), -18);
  EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(QkStringToFloat("0.1", &f), 0);
  EXPECT_EQ(f, 0.1f);  // correctly rounded in single precision
}

// ---- durations: {text, code, week, seconds, nanoseconds} ----------------------------------
struct DurationCase {
  const char* text;
  int rc;
  u16 week;
  u32 seconds;
  u32 nanoseconds;
};
void PrintTo(const DurationCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CoreParseDuration : public testing::TestWithParam<DurationCase> {};
TEST_P(CoreParseDuration, Parses) {
  const DurationCase& c = GetParam();
  // Week 7 and seconds 7 are expected by no row, so both must be overwritten even when the text is
  // refused.
  TQkAgpsTime t{7, 0, 7, 7};
  EXPECT_EQ(QkStringToGpsTime(c.text, &t), c.rc);
  EXPECT_EQ(t.week, c.week);
  EXPECT_EQ(t.seconds, c.seconds);
  EXPECT_EQ(t.nanoseconds, c.nanoseconds);
}
// A number without a unit counts as milliseconds: "1500" is 1.5 s. Terms add up, so "1H30M" is
// 3600 + 1800 = 5400 s, and a year is taken as 52 weeks. An unknown upper-case unit gives -9 and
// leaves its number counted as milliseconds, so "10FOO" stores 10,000,000 ns. In the last row ten
// terms reach 60000 weeks; another would make 66000, past the u16 limit of 65535, so the sum stays
// at 60000.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreParseDuration,
    testing::Values(DurationCase{"1500", 0, 0, 1, 500000000},
                    DurationCase{"2W3D", 0, 2, 259200, 0},
                    DurationCase{"1.5S", 0, 0, 1, 500000000},
                    DurationCase{"10FOO", -9, 0, 0, 10000000},
                    DurationCase{"1H30M", 0, 0, 5400, 0},
                    DurationCase{"1H 30M", 0, 0, 3600, 0},  // a blank ends the terms
                    DurationCase{"2SEC250MSEC", 0, 0, 2, 250000000},
                    DurationCase{"3USEC", 0, 0, 0, 3000}, DurationCase{"7NSEC", 0, 0, 0, 7},
                    DurationCase{"1Y", 0, 52, 0, 0}, DurationCase{" 5S ", 0, 0, 5, 0},
                    DurationCase{"1.5x", -18, 0, 0, 1500000}, DurationCase{"5s", -18, 0, 0, 5000000},
                    DurationCase{"5ABCDEFGHIJKLMNOPQRSTUVWXY", -9, 0, 0, 5000000},
                    DurationCase{"-5S", -3, 0, 0, 0}, DurationCase{"1e30S", -1, 0, 0, 0},
                    DurationCase{"S", -18, 0, 0, 0}, DurationCase{"", 0, 0, 0, 0},
                    DurationCase{"6000W6000W6000W6000W6000W6000W6000W6000W6000W6000W6000W",
                                 -1, 60000, 0, 0}));

TEST(CoreString, GpsTimeToString) {
  // In this form the largest week, seconds and nanoseconds take 6 + 13 + 14 = 33 characters, and
  // the terminator makes 34.
  char buffer[34];
  EXPECT_EQ(QkStringGpsTimeToString(TQkAgpsTime{2, 0, 3, 4}, buffer), 0);
  EXPECT_STREQ(buffer, "2W3SEC4NSEC");
  // Parts that are zero are left out, but a zero time must still give a text that parses, hence
  // "0NSEC".
  EXPECT_EQ(QkStringGpsTimeToString(TQkAgpsTime{}, buffer), 0);
  EXPECT_STREQ(buffer, "0NSEC");
  EXPECT_EQ(QkStringGpsTimeToString(TQkAgpsTime{}, nullptr), EQkInvalidArgument);
}
