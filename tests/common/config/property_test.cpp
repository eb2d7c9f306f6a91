// Property engine: path resolution, text conversion with the checks of the rows, variant
// conversions between kinds, get, and the text dump.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "common/props/context.h"
#include "common/string.h"
#include "config_fixture.h"

namespace {

using namespace config_test;

// The numeric value a slot holds, whatever its integer or floating kind.
double AsNumber(const TQkVariant& v) {
  // Integer kinds are widened to double, which holds every 32-bit value exactly, so one
  // expected-value column can serve all the numeric rows without loss.
  switch (v.kind) {
    case EQkVariantU32: return v.value.u32Value;
    case EQkVariantU16: return v.value.u16Value;
    case EQkVariantU8: return v.value.u8Value;
    case EQkVariantS32: return v.value.s32Value;
    case EQkVariantS16: return v.value.s16Value;
    case EQkVariantS8: return v.value.s8Value;
    case EQkVariantFloat: return v.value.floatValue;
    case EQkVariantDouble: return v.value.doubleValue;
    case EQkVariantBool: return v.value.boolValue;
    // Far outside every number in the table, so a slot that ends up with a non-numeric kind fails
    // the comparison instead of passing as an expected 0.
    default: return -1e300;
  }
}

// One set by text and its expected outcome. The return code and the setter call are separate
// columns because a value refused by the range check returns 0 and still does not reach the
// setter: LEVEL = "10" gives result 0 with called false. When called is false, slot and value are
// not looked at.
struct TextCase {
  const char* path;
  const char* text;
  int result;
  bool called;
  Slot slot;
  double value;  // checked when called
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TextCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.path << " = \"" << c.text << "\""; }

class PropertyTextSet : public ::testing::TestWithParam<TextCase> {};

// Every case gets a fresh Recorder, so the call count starts anew and a setter that ran twice
// would fail as surely as one that did not run. The slot is read only after an expected call,
// since otherwise nothing was written to it.
TEST_P(PropertyTextSet, ConvertsChecksAndCallsTheSetter) {
  const TextCase& c = GetParam();
  Recorder r;
  EXPECT_EQ(SetText(&r, c.path, c.text), c.result) << c.path << " = " << c.text;
  EXPECT_EQ(r.calls, c.called ? 1 : 0) << c.path << " = " << c.text;
  if (c.called) {
    EXPECT_DOUBLE_EQ(AsNumber(r.slots[c.slot]), c.value) << c.text;
  }
}

// A step left over after a value row gives EQkBadConfiguration ("CONFIG/U16/"), while one left
// over after a branch gives EQkNotFound ("CONFIG/INITIAL-TIME/"). Width is treated differently by
// sign: "65536" is refused for U16, but "70000" for S16 wraps to 70000 - 65536 = 4464 and is
// stored. LEVEL shows that a listed name can pass where its number cannot: QKLOG_MAX_LEVEL stores
// 10, while the text "10" is dropped with result 0. "0xFFFFFFFF" on RANGE must compare as a large
// unsigned number, not as -1.
INSTANTIATE_TEST_SUITE_P(
    Table, PropertyTextSet,
    ::testing::Values(
        // Paths: exact, case-sensitive steps; a trailing slash or empty step finds nothing.
        TextCase{"CONFIG/INITIAL-TIME/", "1", EQkNotFound, false, kU16, 0},
        TextCase{"CONFIG/U16/", "1", EQkBadConfiguration, false, kU16, 0},
        TextCase{"CONFIG//U16", "1", EQkNotFound, false, kU16, 0},
        TextCase{"config/u16", "1", EQkNotFound, false, kU16, 0},
        TextCase{"CONFIG/U1", "1", EQkNotFound, false, kU16, 0},
        TextCase{"CONFIG/U16/X", "1", EQkBadConfiguration, false, kU16, 0},
        TextCase{"CONFIG/RO", "1", EQkReadOnlyProperty, false, kReadOnly, 0},
        TextCase{"CONFIG/INITIAL-TIME/UTC-GPS-TIME/DIFF", "18", 0, true, kDiff, 18},
        // Unsigned rows: the width is the parser's business.
        TextCase{"CONFIG/U16", "65535", 0, true, kU16, 65535},
        TextCase{"CONFIG/U16", "65536", EQkInvalidArgument, false, kU16, 0},
        TextCase{"CONFIG/U8", "EQkThreadPriorityHigh", 0, true, kU8, 6},
        TextCase{"CONFIG/U32", "0x10", 0, true, kU32, 16},
        // Signed rows: this module's unit words, "M" is a minute, other words a factor of 1.
        TextCase{"CONFIG/S32", "1M", 0, true, kS32, 60},
        TextCase{"CONFIG/S32", "2 H", 0, true, kS32, 7200},
        TextCase{"CONFIG/S32", "-1D", 0, true, kS32, -86400},
        TextCase{"CONFIG/S32", "12 apples", 0, true, kS32, 12},
        TextCase{"CONFIG/S32", "3SEC", 0, true, kS32, 3},
        TextCase{"CONFIG/S32", "x12", EQkNotSupported, false, kS32, 0},
        TextCase{"CONFIG/S32", "QKLOG_INFO", 0, true, kS32, 4},
        TextCase{"CONFIG/S16", "70000", 0, true, kS16, 70000 - 65536},
        TextCase{"CONFIG/S8", "-1", 0, true, kS8, -1},
        // Bool: exact upper-case words only.
        TextCase{"CONFIG/BOOL", "on", EQkNotSupported, false, kBool, 0},
        TextCase{"CONFIG/BOOL", "ON", 0, true, kBool, 1},
        TextCase{"CONFIG/BOOL", "FALSE", 0, true, kBool, 0},
        TextCase{"CONFIG/BOOL", "1", EQkNotSupported, false, kBool, 0},
        // Range 0..9 with the level names: inside the range or in the list.
        TextCase{"CONFIG/LEVEL", "QKLOG_DEBUG1", 0, true, kLevel, 5},
        TextCase{"CONFIG/LEVEL", "9", 0, true, kLevel, 9},
        TextCase{"CONFIG/LEVEL", "0", 0, true, kLevel, 0},
        TextCase{"CONFIG/LEVEL", "10", 0, false, kLevel, 0},
        TextCase{"CONFIG/LEVEL", "QKLOG_MAX_LEVEL", 0, true, kLevel, 10},
        // Inclusive bounds, unsigned and signed comparisons.
        TextCase{"CONFIG/RANGE", "49", 0, false, kRange, 0},
        TextCase{"CONFIG/RANGE", "50", 0, true, kRange, 50},
        TextCase{"CONFIG/RANGE", "1000", 0, true, kRange, 1000},
        TextCase{"CONFIG/RANGE", "1001", 0, false, kRange, 0},
        TextCase{"CONFIG/RANGE", "0xFFFFFFFF", 0, false, kRange, 0},
        TextCase{"CONFIG/SRANGE", "-6", 0, false, kSignedRange, 0},
        TextCase{"CONFIG/SRANGE", "-5", 0, true, kSignedRange, -5},
        TextCase{"CONFIG/SRANGE", "5", 0, true, kSignedRange, 5},
        TextCase{"CONFIG/SRANGE", "6", 0, false, kSignedRange, 0},
        // Floating rows: a text that is not a number is refused, not taken as 0.
        TextCase{"CONFIG/FLOAT", "2.5", 0, true, kFloat, 2.5},
        TextCase{"CONFIG/FLOAT", "1.5x", EQkInvalidCharacter, false, kFloat, 0},
        TextCase{"CONFIG/DOUBLE", "-0.125", 0, true, kDouble, -0.125},
        TextCase{"CONFIG/DOUBLE", "abc", EQkInvalidCharacter, false, kDouble, 0}));

// One time text and the fields it should give. For a negative result the three fields are not
// compared, so the zeros there are only filler.
struct TimeCase {
  const char* text;
  int result;
  u16 week;
  u32 seconds;
  u32 nanoseconds;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class PropertyTimeSet : public ::testing::TestWithParam<TimeCase> {};

// "week:seconds.nanoseconds": the part after the point is a count of nanoseconds.
TEST_P(PropertyTimeSet, ReadsTheDumpPattern) {
  // ASSERT rather than EXPECT on the result, because the time slot has no meaning to check once
  // the return code differs from the expected one.
  const TimeCase& c = GetParam();
  Recorder r;
  ASSERT_EQ(SetText(&r, "CONFIG/TIME", c.text), c.result) << c.text;
  // A refused text must not reach the setter at all, so no half-read time is stored, and there is
  // no slot to compare afterwards.
  if (c.result < 0) {
    EXPECT_EQ(r.calls, 0);
    return;
  }
  const TQkAgpsTime& t = r.slots[kTime].value.timeValue;
  EXPECT_EQ(t.week, c.week) << c.text;
  EXPECT_EQ(t.seconds, c.seconds) << c.text;
  EXPECT_EQ(t.nanoseconds, c.nanoseconds) << c.text;
}

// "100:5.5" means 5 nanoseconds, not half a second. Missing parts count as zero, so "100" is the
// start of week 100. The limits are one week, 7 * 86400 = 604800 seconds, of which 604799 is the
// last accepted, and 999999999 nanoseconds. Weeks must fit 16 bits, which rules out -1 and 70000.
// A number out of its range gives EQkInvalidData, a text that does not start with a number gives
// EQkNotSupported.
INSTANTIATE_TEST_SUITE_P(Table, PropertyTimeSet,
                         ::testing::Values(TimeCase{"100:5.5", 0, 100, 5, 5},
                                           TimeCase{"2190:604799.999999999", 0, 2190, 604799,
                                                    999999999},
                                           TimeCase{"100", 0, 100, 0, 0},
                                           TimeCase{"100:7", 0, 100, 7, 0},
                                           TimeCase{"x100:7", EQkNotSupported, 0, 0, 0},
                                           TimeCase{"100:604800.0", EQkInvalidData, 0, 0, 0},
                                           TimeCase{"100:1.1000000000", EQkInvalidData, 0, 0, 0},
                                           TimeCase{"-1:0.0", EQkInvalidData, 0, 0, 0},
                                           TimeCase{"70000:0.0", EQkInvalidData, 0, 0, 0}));

// Each of the four calls has exactly one null argument and is otherwise valid, so the code can
// only come from that argument. The count of 0 afterwards shows that the arguments are checked
// before a setter runs.
TEST(PropertySet, NullArgumentsAndContextTexts) {
  Recorder r;
  TQkVariant v = Text("1");
  EXPECT_EQ(QkPropertySet(nullptr, "CONFIG/U16", &v, &r), EQkInvalidArgument);
  EXPECT_EQ(QkPropertySet(kRoot, nullptr, &v, &r), EQkInvalidArgument);
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/U16", nullptr, &r), EQkInvalidArgument);
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/U16", &v, nullptr), EQkInvalidArgument);
  EXPECT_EQ(r.calls, 0);

  // Only the address of this variable matters: the context row must hand the setter the registered
  // pointer itself.
  static int target = 0;
  // The context registry is reached without a handle and so is shared by the tests in this
  // process. It is emptied before use, so that earlier names cannot interfere, and again at the
  // end, so that no name is left for later tests.
  QkContextClear();
  ASSERT_EQ(QkContextRegister("PROPTEST", &target), 0);
  EXPECT_EQ(SetText(&r, "CONFIG/CTX", "PROPTEST"), 0);
  EXPECT_EQ(r.slots[kContext].value.context, &target);
  // An unknown name fails during conversion, before the setter, so the count stays at the 1 call
  // made for PROPTEST.
  EXPECT_EQ(SetText(&r, "CONFIG/CTX", "NOT-THERE"), EQkNotFound);
  EXPECT_EQ(r.calls, 1);
  QkContextClear();
}

// A value already in the row's kind skips conversion but not the range check; a variant of
// another kind goes through the conversion list.
TEST(PropertySet, VariantsOfOtherKinds) {
  Recorder r;
  TQkVariant v{};
  v.kind = EQkVariantU32;
  // 2000 lies above the upper bound of 1000, so the set returns 0 without calling the setter, just
  // as an out-of-range text does.
  v.value.u32Value = 2000;
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/RANGE", &v, &r), 0);
  EXPECT_EQ(r.calls, 0);
  // Narrowing a variant keeps the low bits and reports no error: 0x12345 becomes 0x45 in the 8-bit
  // row. This differs from unsigned texts, which are refused when too wide.
  v.value.u32Value = 0x12345;
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/U8", &v, &r), 0);
  EXPECT_EQ(r.slots[kU8].value.u8Value, 0x45);

  // The signed source keeps its sign when it is widened: -1 in 8 bits becomes 0xFFFF in 16 bits,
  // where zero extension would give 0x00FF, and -1.0 as a double, not 255.
  v = {};
  v.kind = EQkVariantS8;
  v.value.s8Value = -1;
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/U16", &v, &r), 0);
  EXPECT_EQ(r.slots[kU16].value.u16Value, 0xFFFF);
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/DOUBLE", &v, &r), 0);
  EXPECT_EQ(r.slots[kDouble].value.doubleValue, -1.0);

  // The counterpart for an unsigned source: with all 32 bits set it must become 4294967295.0. A
  // conversion that went through a signed integer would give -1.0.
  v = {};
  v.kind = EQkVariantU32;
  v.value.u32Value = 0xFFFFFFFFu;
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/DOUBLE", &v, &r), 0);
  EXPECT_EQ(r.slots[kDouble].value.doubleValue, 4294967295.0);

  // The sets above already called setters, so the refused ones below are checked against this
  // saved count instead of against 0.
  int calls = r.calls;
  v = {};
  v.kind = EQkVariantFloat;
  v.value.floatValue = 1.5f;
  // Float to double is refused although it would lose nothing: a pair of kinds converts only if it
  // is in the conversion list.
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/DOUBLE", &v, &r), EQkNotSupported);
  v.kind = EQkVariantU32;
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/TIME", &v, &r), EQkNotSupported);
  EXPECT_EQ(QkPropertySet(kRoot, "CONFIG/TEXT", &v, &r), EQkNotSupported);
  EXPECT_EQ(r.calls, calls);
}

// The caller chooses the conversion by filling in target.kind before the call, so every block here
// sets both kinds first and resets the variants with {} to drop what the previous block left.
TEST(VariantConvert, PairsOutsideTheList) {
  TQkVariant source{}, target{};
  EXPECT_EQ(QkVariantConvert(nullptr, &target), EQkInvalidArgument);
  EXPECT_EQ(QkVariantConvert(&source, nullptr), EQkInvalidArgument);
  source = Text("CONFIG");
  target.kind = EQkVariantTable;
  EXPECT_EQ(QkVariantConvert(&source, &target), EQkNotSupported);
  target.kind = EQkVariantText;
  EXPECT_EQ(QkVariantConvert(&source, &target), 0);
  // This compares pointers, not characters: the target refers to the same text as the source, so
  // that text has to outlive both variants.
  EXPECT_EQ(target.value.text, source.value.text);
  source = {};
  source.kind = EQkVariantBool;
  target = {};
  target.kind = EQkVariantU32;
  EXPECT_EQ(QkVariantConvert(&source, &target), EQkNotSupported);
  // Unsigned texts follow the unsigned parsers' rules, whatever those say of "1M".
  u32 parsed = 0;
  // The expected code is taken from the parser itself, so this test keeps holding if the parser's
  // rules for unit letters change. It fixes only that the conversion passes on the parser's code
  // and, on success, its value.
  int parser = QkStringToU32("1M", &parsed);
  source = Text("1M");
  target = {};
  target.kind = EQkVariantU32;
  EXPECT_EQ(QkVariantConvert(&source, &target), parser);
  if (parser == 0) {
    EXPECT_EQ(target.value.u32Value, parsed);
  }
}

// A branch and a write-only row both end in EQkMissingGetMethod, since neither has a getter. A
// step below a value row gives EQkMissingLevel here, where setting the same path gives
// EQkBadConfiguration.
TEST(PropertyGet, BranchesWriteOnlyRowsAndGetterErrors) {
  Recorder r;
  TQkVariant out{};
  EXPECT_EQ(QkPropertyGet(kRoot, "CONFIG", &out, &r), EQkMissingGetMethod);
  EXPECT_EQ(QkPropertyGet(kRoot, "CONFIG/WO", &out, &r), EQkMissingGetMethod);
  EXPECT_EQ(QkPropertyGet(kRoot, "CONFIG/U16/X", &out, &r), EQkMissingLevel);
  EXPECT_EQ(QkPropertyGet(kRoot, "CONFIG/NONE", &out, &r), EQkNotFound);
  EXPECT_EQ(QkPropertyGet(kRoot, "CONFIG/U16", nullptr, &r), EQkInvalidArgument);
  // Makes the fixture's getter for this row fail, to show that its code comes back to the caller
  // unchanged.
  r.getterResult[kU16] = EQkDataNotValid;
  EXPECT_EQ(QkPropertyGet(kRoot, "CONFIG/U16", &out, &r), EQkDataNotValid);
  // A round trip through the same Recorder: the value set here is the one the getter reads back,
  // and the kind of the result comes from the row, not from the text that was set.
  ASSERT_EQ(SetText(&r, "CONFIG/S32", "-7"), 0);
  ASSERT_EQ(QkPropertyGet(kRoot, "CONFIG/S32", &out, &r), 0);
  EXPECT_EQ(out.kind, EQkVariantS32);
  EXPECT_EQ(out.value.s32Value, -7);
}

TEST(PropertyCheckRange, EnumerationWithoutRangeAndUntextedValues) {
  // The null pointer ends the list, so new words go before it.
  static const char* const kWords[] = {"NMEA", "FILE", nullptr};
  const TQkPropertyRow row{EQkPropertyCheckEnumeration, "KIND", EQkVariantText, nullptr, nullptr,
                           nullptr, 0, 0, nullptr, nullptr, kWords};
  // The check answers 1 for accepted and 0 for refused, not an error code. Words are compared with
  // case, so "FILE" passes and "file" does not.
  TQkVariant v = Text("FILE");
  EXPECT_EQ(QkPropertyCheckRange(&row, &v, nullptr), 1);
  v = Text("file");
  EXPECT_EQ(QkPropertyCheckRange(&row, &v, nullptr), 0);
  // A value that arrives in a non-text kind carries no text to compare.
  const TQkPropertyRow level{EQkPropertyCheckEnumeration, "N", EQkVariantU8, nullptr, nullptr,
                             nullptr, 0, 0, nullptr, nullptr, kWords};
  v = {};
  v.kind = EQkVariantU8;
  EXPECT_EQ(QkPropertyCheckRange(&level, &v, nullptr), 1);
}

// The dump example of the engine's tree, written out by hand: a line feed before every tag
// and line; path steps one tab deeper, the last step's branch two, its lines two more.
TEST(PropertySerialize, PathDumpMatchesTheLayoutByteForByte) {
  Recorder r;
  ASSERT_EQ(SetText(&r, "CONFIG/INITIAL-TIME/UTC-GPS-TIME/DIFF", "16"), 0);
  ASSERT_EQ(SetText(&r, "CONFIG/INITIAL-TIME/UTC-GPS-TIME/WEEK-NUMBER", "0"), 0);
  char buffer[1024];
  // Receives the number of characters written without the terminating zero, which is why it can be
  // compared with the size of a std::string.
  u32 length = 0;
  ASSERT_EQ(QkPropertySerialize(kRoot, "CONFIG/INITIAL-TIME/UTC-GPS-TIME", 0, buffer,
                                sizeof(buffer), &length, &r),
            0);
  // In tabs the opening tags stand at 0, 1, 2 and 4, and the rows at 6. Each closing tag repeats
  // the indent of its opening tag, and no line feed follows the last one.
  const std::string expected =
      "\n<SORVANE>"
      "\n\t<CONFIG>"
      "\n\t\t<INITIAL-TIME>"
      "\n\t\t\t\t<UTC-GPS-TIME>"
      "\n\t\t\t\t\t\t<PROPERTY NAME = \"DIFF\" VALUE = \"16\"/>"
      "\n\t\t\t\t\t\t<PROPERTY NAME = \"WEEK-NUMBER\" VALUE = \"0\"/>"
      "\n\t\t\t\t</UTC-GPS-TIME>"
      "\n\t\t</INITIAL-TIME>"
      "\n\t</CONFIG>"
      "\n</SORVANE>";
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_EQ(length, expected.size());

  // A single row at the end of the path, and a path that leaves the tree below its first
  // step (empty enclosing elements, result 0).
  ASSERT_EQ(QkPropertySerialize(kRoot, "CONFIG/INITIAL-TIME/UTC-GPS-TIME/DIFF", 0, buffer,
                                sizeof(buffer), &length, &r),
            0);
  // UTC-GPS-TIME now stands at three tabs instead of four, because it is no longer the last step
  // of the path. The row is the last step and takes the two extra tabs, 3 + 2 = 5.
  EXPECT_EQ(std::string(buffer),
            "\n<SORVANE>\n\t<CONFIG>\n\t\t<INITIAL-TIME>\n\t\t\t<UTC-GPS-TIME>"
            "\n\t\t\t\t\t<PROPERTY NAME = \"DIFF\" VALUE = \"16\"/>"
            "\n\t\t\t</UTC-GPS-TIME>\n\t\t</INITIAL-TIME>\n\t</CONFIG>\n</SORVANE>");
  ASSERT_EQ(QkPropertySerialize(kRoot, "CONFIG/MISSING/X", 0, buffer, sizeof(buffer), &length,
                                &r),
            0);
  EXPECT_EQ(std::string(buffer), "\n<SORVANE>\n\t<CONFIG>\n\t</CONFIG>\n</SORVANE>");
  EXPECT_EQ(QkPropertySerialize(kRoot, "NOPE", 0, buffer, sizeof(buffer), &length, &r),
            EQkNotFound);
  // The root tag is written before the path is resolved, so the buffer is not empty after this
  // error. Callers have to go by the return code, not by the content.
  EXPECT_EQ(std::string(buffer), "\n<SORVANE>");
}

// The extremes show the formatting: 4294967295 must not print as -1, and -2147483648 must keep its
// sign. Floats get six decimals. Nanoseconds are padded to nine digits, so "100:5.5" is written as
// 100:5.000000005, which reads back as the same 5 nanoseconds.
TEST(PropertySerialize, ValueTextsSkippedRowsAndShortBuffers) {
  Recorder r;
  ASSERT_EQ(SetText(&r, "CONFIG/U32", "4294967295"), 0);
  ASSERT_EQ(SetText(&r, "CONFIG/S32", "-2147483648"), 0);
  ASSERT_EQ(SetText(&r, "CONFIG/FLOAT", "0.5"), 0);
  ASSERT_EQ(SetText(&r, "CONFIG/BOOL", "TRUE"), 0);
  ASSERT_EQ(SetText(&r, "CONFIG/TIME", "100:5.5"), 0);
  ASSERT_EQ(SetText(&r, "CONFIG/TEXT", "say \"hi\""), 0);
  r.getterResult[kU16] = EQkDataNotValid;  // a failing getter writes no line
  char buffer[4096];
  u32 length = 0;
  ASSERT_EQ(QkPropertySerialize(kRoot, "CONFIG", 0, buffer, sizeof(buffer), &length, &r), 0);
  const std::string dump(buffer);
  // CONFIG is the last step of this path and so stands at two tabs, its rows and branches at four,
  // and the branches inside those at six.
  EXPECT_NE(dump.find("\n\t\t\t\t<PROPERTY NAME = \"U32\" VALUE = \"4294967295\"/>"), std::string::npos);
  EXPECT_NE(dump.find("NAME = \"S32\" VALUE = \"-2147483648\"/>"), std::string::npos);
  EXPECT_NE(dump.find("NAME = \"FLOAT\" VALUE = \"0.500000\"/>"), std::string::npos);
  EXPECT_NE(dump.find("NAME = \"BOOL\" VALUE = \"TRUE\"/>"), std::string::npos);
  EXPECT_NE(dump.find("NAME = \"TIME\" VALUE = \"100:5.000000005\"/>"), std::string::npos);
  EXPECT_NE(dump.find("\n\t\t\t\t<INITIAL-TIME>\n\t\t\t\t\t\t<UTC-GPS-TIME>"), std::string::npos);
  // The search text includes the quotes around the name, so that it matches a whole NAME and not a
  // part of another one.
  EXPECT_EQ(dump.find("\"WO\""), std::string::npos);
  EXPECT_EQ(dump.find("\"U16\""), std::string::npos);
  EXPECT_EQ(dump.find("\"TEXT\""), std::string::npos);  // a double quote cannot be written
  EXPECT_EQ(length, dump.size());

  // Too small: -5, and the buffer holds a terminated prefix of the full text.
  char small[40];
  u32 smallLength = 0;
  EXPECT_EQ(QkPropertySerialize(kRoot, "CONFIG", 0, small, sizeof(small), &smallLength, &r),
            EQkNoMemory);
  // A length below the buffer size proves that the terminating zero is inside the buffer. The
  // comparison after it proves that the cut text matches the start of the full dump.
  EXPECT_LT(std::strlen(small), sizeof(small));
  EXPECT_EQ(dump.compare(0, std::strlen(small), small), 0);
  EXPECT_EQ(QkPropertySerialize(kRoot, nullptr, 0, buffer, sizeof(buffer), nullptr, &r),
            EQkInvalidArgument);
}

}  // namespace
