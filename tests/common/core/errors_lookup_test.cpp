// Error texts of the result codes, lookup tables and the context registry.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/props/context.h"
#include "common/props/lookup.h"
#include "common/result_codes.h"
#include "support/log_capture.h"

namespace {

// Compares a text that may be null against an expected text, byte for byte.
void ExpectText(int code, const char* expected) {
  const char* text = QkErrorGetText(code);
  // A null expectation is a real case: 1024, -3100 and 7167 must give a null pointer, not an empty
  // text.
  if (expected == nullptr) {
    EXPECT_EQ(text, nullptr) << code;
  } else {
    // ASSERT_NE leaves this helper when the text is null, so std::string below is never built from
    // a null pointer. The calling test still goes on to its next code.
    ASSERT_NE(text, nullptr) << code;
    EXPECT_EQ(std::string(text), std::string(expected)) << code;
  }
}

}  // namespace

// Rows sit on both sides of the range edges: 1023 and -1023 still get a fallback text while 1024
// and -1024 give null, and 7167 gives null while 7168 gets the text for codes outside. The sign
// counts too: 6147 and -6147 have different texts, and 6149 gives null where -6149 has one.
// Spelling, tabs and trailing blanks belong to the expected bytes.
TEST(CoreErrorText, FamiliesAndTheirFallbacks) {
  struct Case { int code; const char* text; };
  const Case cases[] = {
      {0, "OK"},
      {-3, "General error"},
      {-6, "General error"},
      {-4, "Init Failure"},
      {-7, "Init Failure"},
      {-18, "Invalid charcter encountered"},
      {-108, "EqkInSufficientWorkPadSize"},
      {-23, "<Error text not defined>"},
      {-39, "<Error text not defined>"},
      {1, "<Error text not defined>"},
      {1023, "<Error text not defined>"},
      {-1023, "<Error text not defined>"},
      {1024, nullptr},
      {-1024, nullptr},
      {-1029, "EAgpsDspInitFailure"},
      {-1143, "EAgpsErrWriteFailedAgpsIni"},
      {2048, "Unknown SP error code"},
      {-2049, "SP ?"},
      {-2152, "Coherent search: coherent length below the Doppler span"},
      {-2150, "Unknown SP error code"},
      {-52, "The iteration reached its step limit without converging"},
      {-2451, "EColdStartERROR\t\t\t\t\t"},
      {-2449, "EColdStartBadData\t \t\t\t"},
      {-2551, "EphExtractPage_BitMerge_IODE_diff "},
      {-3100, nullptr},
      {4096, "<Unknown error code>"},
      {-4111, "Did not get Ack"},
      {-5200, nullptr},
      {6149, nullptr},
      {-6149, "EAgpsTlmUpdatedBad"},
      {6147, "Time synched succesfuly"},
      {-6147, "Time synchronized"},
      {7167, nullptr},
      {7168, "<Error code not in getErrorText()>"},
      {-7168, "<Error code not in getErrorText()>"},
      {INT_MAX, "<Error code not in getErrorText()>"},
      {INT_MIN, "<Error code not in getErrorText()>"},
  };
  for (const Case& c : cases) ExpectText(c.code, c.text);
}

// The third line carries the code in decimal and hex, its magnitude in hex, and that magnitude
// divided by 1024: 7168 is 1C00 and gives 7. INT_MIN has no positive int, so its magnitude must be
// formed unsigned: 80000000, which divided by 1024 is 2097152. The middle line is the same for all
// three codes.
TEST(CoreErrorText, CodesOutsideTheFamiliesWriteThreeWarningLines) {
  struct Case { int code; const char* lines[3]; };
  const Case cases[] = {
      {7168, {"anK,1C00,1C00", "ao4,FFFFE800,1800", "anJ,7168,1C00,1C00,7"}},
      {-7168, {"anK,FFFFE400,FFFFE400", "ao4,FFFFE800,1800", "anJ,-7168,FFFFE400,1C00,7"}},
      {INT_MIN, {"anK,80000000,80000000", "ao4,FFFFE800,1800",
                 "anJ,-2147483648,80000000,80000000,2097152"}},
  };
  for (const Case& c : cases) {
    // A new capture for each code keeps the count of three tied to that code alone.
    LogCapture log;
    ExpectText(c.code, "<Error code not in getErrorText()>");
    const std::vector<TQkCapturedLine> lines = log.Lines();
    // The loop below indexes three lines, so a shorter log has to stop the test here.
    ASSERT_EQ(lines.size(), 3u) << c.code;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].text, c.lines[i]) << c.code;
  }
  LogCapture log;
  // 7167 is the last code before the warnings begin: it has no text, yet it must stay silent.
  for (int code : {0, -1029, 2048, 4096, -6149, 7167}) QkErrorGetText(code);
  EXPECT_TRUE(log.Lines().empty());  // codes inside the families write nothing
}

TEST(CoreErrorText, EveryCodeHasAnAnswer) {
  // Walks a wide range so a table or dispatch slip that crashes or reads out of bounds shows.
  for (int code = -9000; code <= 9000; ++code) {
    const char* text = QkErrorGetText(code);
    // From -1023 to 1023 a text is required; further out null is an accepted answer.
    if (code > -1024 && code < 1024) {
      ASSERT_NE(text, nullptr) << code;
    }
    if (text != nullptr) {
      // Besides refusing empty texts, strlen reads each one to its end, so a bad table pointer is
      // likely to show here.
      ASSERT_GT(std::strlen(text), 0u) << code;
    }
  }
}

// ---- lookup tables -------------------------------------------------------------------------
namespace {
// FAST and QUICK share the value 2 to show which row a search by value returns. The terminator is
// marked by its null name, and its 99 is there to prove that it is never matched.
const TQkLookupEntry kModes[] = {
    {"ORMEL", 1}, {"ormel", 1}, {"FAST", 2}, {"SLOW", 3}, {"QUICK", 2}, {nullptr, 99},
};
const TQkLookupEntry kEmpty[] = {{nullptr, 0}};
}  // namespace

// Value and index start at -5, a number no row can produce, so the failing rows also show that a
// failed lookup writes neither. "ORM" and "ORMELX" rule out matches on a prefix in either
// direction.
TEST(CoreLookup, NamesMatchExactlyAndWhole) {
  struct Case { const char* name; int rc; intptr_t value; int index; };
  for (Case c : {Case{"ORMEL", 0, 1, 0}, Case{"ormel", 0, 1, 1}, Case{"Ormel", -9, -5, -5},
                 Case{"ORM", -9, -5, -5}, Case{"ORMELX", -9, -5, -5}, Case{"QUICK", 0, 2, 4},
                 Case{"", -9, -5, -5}}) {
    const char* rowName = nullptr;
    intptr_t value = -5;
    int index = -5;
    EXPECT_EQ(QkLookupGet(kModes, c.name, &rowName, &value, &index), c.rc) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(rowName, kModes[c.index].name);  // the row's own pointer
    }
  }
  EXPECT_EQ(QkLookupGet(kModes, "FAST", nullptr, nullptr, nullptr), 0);
  // A null name counts as not found, while a null table is an invalid argument.
  EXPECT_EQ(QkLookupGet(kModes, nullptr, nullptr, nullptr, nullptr), EQkNotFound);
  EXPECT_EQ(QkLookupGet(nullptr, "FAST", nullptr, nullptr, nullptr), EQkInvalidArgument);
}

TEST(CoreLookup, KeyIndexAndCount) {
  const char* name = nullptr;
  EXPECT_EQ(QkLookupGetKey(kModes, 2, &name), 0);
  EXPECT_STREQ(name, "FAST");  // the earlier of two rows with the value
  EXPECT_EQ(QkLookupGetKey(kModes, 99, &name), EQkNotFound);  // the terminator is not a row
  EXPECT_EQ(QkLookupGetKey(nullptr, 2, &name), EQkInvalidArgument);

  // The preset 7 is neither expected count, so both results must really have been written.
  u32 count = 7;
  EXPECT_EQ(QkLookupCount(kModes, &count), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(QkLookupCount(kEmpty, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(QkLookupCount(kModes, nullptr), EQkInvalidArgument);

  intptr_t value = 0;
  EXPECT_EQ(QkLookupGetByIndex(kModes, 4, &value, &name), 0);
  EXPECT_EQ(value, 2);
  EXPECT_STREQ(name, "QUICK");
  value = -5;
  // Index 5 is the terminator of kModes, and index 0 is already the terminator of kEmpty. All
  // three refused calls must leave value at -5, which is checked once at the end.
  EXPECT_EQ(QkLookupGetByIndex(kModes, 5, &value, &name), EQkNotFound);
  EXPECT_EQ(QkLookupGetByIndex(kModes, -1, &value, &name), EQkNotFound);
  EXPECT_EQ(QkLookupGetByIndex(kEmpty, 0, &value, &name), EQkNotFound);
  EXPECT_EQ(value, -5);
}

// The value column is an intptr_t, so a row can carry an address and give it back unchanged
// through a cast.
TEST(CoreLookup, RowsHoldPointers) {
  static int target = 0;
  const TQkLookupEntry table[] = {{"T", reinterpret_cast<intptr_t>(&target)}, {nullptr, 0}};
  intptr_t value = 0;
  ASSERT_EQ(QkLookupGet(table, "T", nullptr, &value, nullptr), 0);
  EXPECT_EQ(reinterpret_cast<int*>(value), &target);
}

// ---- context registry ----------------------------------------------------------------------
class CoreContext : public testing::Test {
 protected:
  // The registry is reached without a handle and is shared by the whole process, so entries of one
  // test would otherwise take up slots in the next.
  void SetUp() override { QkContextClear(); }
  void TearDown() override { QkContextClear(); }
  // Just the addresses matter, as distinct pointers to register: ten for the slots, [10] for the
  // refused name and [11] for the replacement.
  int slots_[12] = {};
};

TEST_F(CoreContext, TenSlotsThenFullAndReRegistrationReplaces) {
  for (int i = 0; i < 10; ++i) {
    const std::string name = "SLOT" + std::to_string(i);
    ASSERT_EQ(QkContextRegister(name.c_str(), &slots_[i]), 0) << name;
  }
  LogCapture log;
  EXPECT_EQ(QkContextRegister("ELEVENTH", &slots_[10]), EQkNotFound);
  EXPECT_TRUE(log.Has("ahA,ELEVENTH"));
  void* p = nullptr;
  EXPECT_EQ(QkContextGet("ELEVENTH", &p), EQkNotFound);

  // An existing name has to be looked for before the check for a free slot, or this call would
  // fail on the full registry.
  EXPECT_EQ(QkContextRegister("SLOT3", &slots_[11]), 0);  // full, but the name is there
  EXPECT_TRUE(log.Has("ahB,SLOT3"));
  ASSERT_EQ(QkContextGet("SLOT3", &p), 0);
  EXPECT_EQ(p, &slots_[11]);
  // Replacing SLOT3 must not disturb the entry in the last slot.
  ASSERT_EQ(QkContextGet("SLOT9", &p), 0);
  EXPECT_EQ(p, &slots_[9]);
}

TEST_F(CoreContext, NamesUpToSixteenCharactersAndExactMatch) {
  EXPECT_EQ(QkContextRegister("ABCDEFGHIJKLMNOP", &slots_[0]), 0);   // 16
  LogCapture log;
  EXPECT_EQ(QkContextRegister("ABCDEFGHIJKLMNOPQ", &slots_[1]), -1);  // 17
  EXPECT_TRUE(log.Has("ahC,ABCDEFGHIJKLMNOPQ"));
  EXPECT_EQ(QkContextRegister(nullptr, &slots_[1]), -1);
  EXPECT_EQ(QkContextRegister("AGPS", nullptr), -1);
  EXPECT_EQ(QkContextRegister("", &slots_[1]), -1);

  // A non-null preset makes it visible if a failed lookup clears the caller's pointer.
  void* p = &slots_[5];
  EXPECT_EQ(QkContextGet("PATH", &p), EQkNotFound);
  EXPECT_EQ(p, &slots_[5]);  // left as it was
  ASSERT_EQ(QkContextGet("ABCDEFGHIJKLMNOP", &p), 0);
  EXPECT_EQ(p, &slots_[0]);
  EXPECT_EQ(QkContextGet("ABCDEFGHIJKLMNO", &p), EQkNotFound);  // a prefix is not the name
  EXPECT_EQ(QkContextGet("abcdefghijklmnop", &p), EQkNotFound);
  EXPECT_EQ(QkContextGet("", &p), EQkNotFound);  // free slots have empty names
  EXPECT_EQ(QkContextGet("AGPS", nullptr), -1);
  EXPECT_EQ(QkContextGet(nullptr, &p), -1);
}
