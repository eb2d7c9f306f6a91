// XML reader: the dialect rules with their codes, property paths through generic elements,
// the reader and object callbacks of tag rows, nesting limits, and damaged copies of a
// sample configuration that must end in a code, never a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/props/xml.h"
#include "config_fixture.h"

namespace {

using namespace config_test;

// Root element SORVANE over the test tree: its sections are generic elements, so a PROPERTY
// in CONFIG sets "CONFIG/<NAME>".
const TQkXmlTag kRootTags[] = {
    {"SORVANE", nullptr, QkXmlDefaultReader, nullptr, nullptr, kRoot},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The parser takes a writable, zero-terminated buffer, so it works on a private copy and the
// caller's string stays intact. The copy is gone on return: whatever a test checks later must have
// been stored in the Recorder by then. A zero byte inside the text ends it early.
int Parse(const std::string& text, Recorder* r, const TQkXmlTag* tags = kRootTags) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  return QkXmlParseText(copy.data(), tags, r);
}

// Puts the content where a PROPERTY named U16 resolves to the path CONFIG/U16.
std::string Config(const std::string& content) {
  return "<SORVANE><CONFIG>" + content + "</CONFIG></SORVANE>";
}

// The count is the total for the element, including the NAME and VALUE that the caller adds.
// Attributes(10) therefore writes eight, A0 to A7, and a count of 2 or less writes none.
std::string Attributes(int count) {
  std::string text;
  for (int i = 0; i < count - 2; ++i) text += " A" + std::to_string(i) + "=\"x\"";
  return text;
}

// The result and the stored value are separate columns because a read that fails keeps what it has
// already set. -1 works as a marker since no 16-bit unsigned value can equal it.
struct DialectCase {
  const char* what;
  std::string text;
  int result;
  int u16;  // value the U16 row ends with; -1: never set
};

void PrintTo(const DialectCase& c, std::ostream* os) { *os << c.what; }

class XmlDialect : public ::testing::TestWithParam<DialectCase> {};

TEST_P(XmlDialect, ResultAndWhatWasSet) {
  const DialectCase& c = GetParam();
  Recorder r;
  EXPECT_EQ(Parse(c.text, &r), c.result) << c.text;
  // The marker is checked strictly: no setter of any row may have run, not just the one of U16.
  if (c.u16 < 0) {
    EXPECT_EQ(r.calls, 0) << c.text;
  } else {
    EXPECT_EQ(r.slots[kU16].value.u16Value, c.u16) << c.text;
  }
}

// Every case that expects a value expects this 7, so any other number in the slot means the wrong
// attribute was used.
const std::string kSet = "<PROPERTY NAME=\"U16\" VALUE=\"7\"/>";

// Ten attributes fit in an element, and the eleventh gives EQkInvalidCharacter. Anything that
// starts with "<!" runs to the next "-->", which is how the DOCTYPE line passes as a comment. An
// XML declaration gets the same code as an unknown root element. Text cut inside a tag name gives
// EQkGeneralError, while a cut in attributes, values, content or closing tags gives EQkEndOfFile.
// A closing tag at the top level ends the read with 0, so the configuration after it is not
// applied.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlDialect,
    ::testing::Values(
        DialectCase{"plain", Config(kSet), 0, 7},
        DialectCase{"blanks around =", Config("<PROPERTY NAME = \"U16\"\n\tVALUE =\"7\"/>"), 0, 7},
        DialectCase{"blank before />", Config("<PROPERTY NAME=\"U16\" VALUE=\"7\" />"), 0, 7},
        DialectCase{"value before name", Config("<PROPERTY VALUE=\"7\" NAME=\"U16\"/>"), 0, 7},
        DialectCase{"last of repeated", Config("<PROPERTY NAME=\"U8\" VALUE=\"9\" NAME=\"U16\" VALUE=\"7\"/>"), 0, 7},
        DialectCase{"property with content", Config("<PROPERTY NAME=\"U16\" VALUE=\"7\"></PROPERTY>"), 0, 7},
        DialectCase{"no value sets nothing", Config("<PROPERTY NAME=\"U16\"/>"), 0, -1},
        DialectCase{"unquoted value", Config("<PROPERTY NAME=\"U16\" VALUE=7/>"), 0, -1},
        DialectCase{"empty element directly", "<SORVANE><CONFIG/><CONFIG>" + kSet + "</CONFIG></SORVANE>", 0, 7},
        DialectCase{"mismatched closing tag", "<SORVANE><CONFIG>" + kSet + "</OTHER></SORVANE>", 0, 7},
        DialectCase{"line feed in closing tag", "<SORVANE><CONFIG>" + kSet + "</CONFIG\n></SORVANE>", 0, 7},
        DialectCase{"comments between", "<!DOCTYPE x --><SORVANE><!-- a\n--><CONFIG><!---->" + kSet + "</CONFIG></SORVANE>", 0, 7},
        DialectCase{"hidden by a comment", Config("<!-- " + kSet + " -->"), 0, -1},
        DialectCase{"unclosed comment", Config("<!-- " + kSet), EQkEndOfFile, -1},
        DialectCase{"kept before a failure", Config(kSet + "<!-- never closed"), EQkEndOfFile, 7},
        DialectCase{"stray text", "<SORVANE>oops" + Config(kSet), EQkInvalidCharacter, -1},
        DialectCase{"stray text after a set", "<SORVANE><CONFIG>" + kSet + " word</CONFIG></SORVANE>", EQkInvalidCharacter, 7},
        DialectCase{"declaration", "<?xml version=\"1.0\"?>" + Config(kSet), EQkNullPointer, -1},
        DialectCase{"unknown root", "<OTHER>" + kSet + "</OTHER>", EQkNullPointer, -1},
        DialectCase{"closing tag at the top ends", "</SORVANE>" + Config(kSet), 0, -1},
        DialectCase{"two top-level elements", Config("") + Config(kSet), 0, 7},
        DialectCase{"ten attributes", Config("<PROPERTY" + Attributes(10) + " NAME=\"U16\" VALUE=\"7\"/>"), 0, 7},
        DialectCase{"eleven attributes", Config("<PROPERTY" + Attributes(11) + " NAME=\"U16\" VALUE=\"7\"/>"), EQkInvalidCharacter, -1},
        DialectCase{"stray slash in a tag", Config("<PROPERTY / NAME=\"U16\" VALUE=\"7\"/>"), EQkInvalidCharacter, -1},
        DialectCase{"cut in a tag name", "<SORVANE><CONF", EQkGeneralError, -1},
        DialectCase{"cut in attributes", "<SORVANE><CONFIG A=\"x\"", EQkEndOfFile, -1},
        DialectCase{"cut in a value", "<SORVANE><CONFIG A=\"x", EQkEndOfFile, -1},
        DialectCase{"cut in content", "<SORVANE><CONFIG>" + kSet, EQkEndOfFile, 7},
        DialectCase{"cut in a closing tag", "<SORVANE><CONFIG>" + kSet + "</CONFIG", EQkEndOfFile, 7},
        DialectCase{"empty text", "", 0, -1},
        DialectCase{"blanks only", " \r\n\t", 0, -1}));

// Texts are taken as they stand, angle brackets included; a failed set is skipped.
TEST(XmlRead, ValuesPathsAndFailedSets) {
  // NOPE has no row and 70000 does not fit 16 bits. Both are skipped and the read goes on, which
  // leaves the three calls for TEXT, DIFF and S32. The empty X must leave no step on the path, or
  // DIFF would be looked up below X and not be found.
  Recorder r;
  ASSERT_EQ(Parse(Config("<PROPERTY NAME=\"TEXT\" VALUE=\"a <b> c\"/>"
                         "<PROPERTY NAME=\"NOPE\" VALUE=\"1\"/>"
                         "<PROPERTY NAME=\"U16\" VALUE=\"70000\"/>"
                         "<INITIAL-TIME><X/><UTC-GPS-TIME>"
                         "<PROPERTY NAME=\"DIFF\" VALUE=\"18\"/></UTC-GPS-TIME></INITIAL-TIME>"
                         "<PROPERTY NAME=\"S32\" VALUE=\"5\"/>"),
                  &r),
            0);
  EXPECT_STREQ(r.texts[kText], "a <b> c");
  EXPECT_EQ(r.slots[kDiff].value.s8Value, 18);
  EXPECT_EQ(r.slots[kS32].value.s32Value, 5);
  EXPECT_EQ(r.calls, 3);
}

// Nesting is capped: 64 levels at most, and a path that no longer fits 1024 characters
// stops the read with -8 instead of overflowing.
TEST(XmlRead, NestingLimits) {
  Recorder r;
  // Builds the given number of nested elements inside SORVANE, which adds one more. nest(62) thus
  // opens 63 elements and passes, nest(63) opens 64 and is refused.
  auto nest = [](int levels, const std::string& name) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<" + name + ">";
      close += "</" + name + ">";
    }
    return "<SORVANE>" + open + close + "</SORVANE>";
  };
  EXPECT_EQ(Parse(nest(62, "A"), &r), 0);
  EXPECT_EQ(Parse(nest(63, "A"), &r), EQkOutOfBounds);
  // The cap has to stop the descent while it is going down: at this depth, a check made only on
  // the way back would come too late for the stack.
  EXPECT_EQ(Parse(nest(100000, "A"), &r), EQkOutOfBounds);
  // Twelve names of 80 characters make 960 plus the slashes and still fit, thirteen make 1040 and
  // do not. Both are far below the depth cap, so only the path length decides here.
  EXPECT_EQ(Parse(nest(12, std::string(80, 'N')), &r), 0);
  EXPECT_EQ(Parse(nest(13, std::string(80, 'N')), &r), EQkOutOfBounds);
  EXPECT_EQ(Parse("<SORVANE><" + std::string(1030, 'N') + "/></SORVANE>", &r), EQkOutOfBounds);
  // A NAME longer than 128 characters is cut to its first 128.
  const std::string longName(200, 'U');
  EXPECT_EQ(Parse(Config("<PROPERTY NAME=\"" + longName + "\" VALUE=\"1\"/>"), &r), 0);
  // The cut name matches no row, so nothing is set and the read still returns 0.
  EXPECT_EQ(r.calls, 0);
}

// A known section whose reader hands its content another property table, under a root
// whose object callback chooses the object of each section.
struct Pair {
  Recorder first;
  Recorder second;
  std::vector<std::string> seen;  // "object:<element>" per object callback
};

// Puts the rows of kConfig in place for the section, so U16 is found without the CONFIG step. Null
// child tags make the elements inside the section generic. FAIL counts by its presence, so even
// FAIL="" returns the error.
int SectionReader(const char*, TQkXmlAttribute* attributes, void**,
                  const TQkPropertyRow** properties, const TQkXmlTag** childTags) {
  *properties = kConfig;
  *childTags = nullptr;
  return QkXmlAttributeGet(attributes, "FAIL") != nullptr ? EQkDataNotValid : 0;
}

// The cast holds only while the context is still the Pair. That is so for the sections directly
// under ROOT, but an entry further down would receive a Recorder, so this callback must not be
// attached there.
int ChooseObject(void** context, const char* element) {
  auto* pair = static_cast<Pair*>(*context);
  pair->seen.push_back(std::string("object:") + element);
  *context = std::strcmp(element, "SECOND") == 0 ? &pair->second : &pair->first;
  return 0;
}

// NOREADER is a listed element without a reader, which ends the read with EQkNullPointer. This
// differs from an element with no entry at all inside a section, which is taken as generic.
const TQkXmlTag kSections[] = {
    {"FIRST", nullptr, SectionReader, nullptr, nullptr, nullptr},
    {"SECOND", nullptr, SectionReader, nullptr, nullptr, nullptr},
    {"NOREADER", nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The callback stands in the entry of ROOT but is called for the children of ROOT, with the
// child's name.
const TQkXmlTag kObjectRoot[] = {
    {"ROOT", nullptr, QkXmlDefaultReader, ChooseObject, kSections, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Works like Parse, but the context must be a Pair here. It travels as an untyped pointer, so the
// compiler would not notice a Recorder passed with these tags.
int ParsePair(const std::string& text, Pair* pair) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  return QkXmlParseText(copy.data(), kObjectRoot, pair);
}

TEST(XmlRead, ReadersAndObjectCallbacksChooseTablesAndObjects) {
  Pair pair;
  ASSERT_EQ(ParsePair("<ROOT><FIRST A=\"1\" B=\"2\"><PROPERTY NAME=\"U16\" VALUE=\"1\"/></FIRST>"
                      "<SECOND><G><PROPERTY NAME=\"U16\" VALUE=\"2\"/></G></SECOND></ROOT>",
                      &pair),
            0);
  EXPECT_EQ(pair.first.slots[kU16].value.u16Value, 1);
  // Inside the generic G the path is "G/U16", which the section's table does not hold.
  EXPECT_EQ(pair.second.calls, 0);
  // G does not appear, since the callback is asked only for direct children of ROOT. SECOND is
  // given the Pair again, not the recorder chosen for FIRST.
  EXPECT_EQ(pair.seen, (std::vector<std::string>{"object:FIRST", "object:SECOND"}));

  Pair failing;
  EXPECT_EQ(ParsePair("<ROOT><FIRST><PROPERTY NAME=\"U16\" VALUE=\"1\"/></FIRST>"
                      "<SECOND FAIL=\"\"><PROPERTY NAME=\"U16\" VALUE=\"2\"/></SECOND>"
                      "<FIRST><PROPERTY NAME=\"U8\" VALUE=\"3\"/></FIRST></ROOT>",
                      &failing),
            EQkDataNotValid);
  // The one call is U16 from the first section. The failing reader stops the read before the
  // content of SECOND and before the last FIRST, whose U8 would have made it two.
  EXPECT_EQ(failing.first.calls, 1);
  EXPECT_EQ(failing.second.calls, 0);
  Pair noReader;
  EXPECT_EQ(ParsePair("<ROOT><NOREADER/></ROOT>", &noReader), EQkNullPointer);
}

// Binary mode keeps the bytes of the file unchanged, line ends included. A file that cannot be
// opened gives an empty string and no error, so the tests have to notice that themselves.
std::string ReadSample() {
  std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/tests/common/config/data/sample.xml",
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The expected values belong to sample.xml and have to change together with it. An empty sample
// would also parse with 0, so it is the value checks that show the file was really read.
TEST(XmlRead, SampleConfiguration) {
  Recorder r;
  ASSERT_EQ(Parse(ReadSample(), &r), 0);
  EXPECT_EQ(r.slots[kU16].value.u16Value, 1200);
  EXPECT_EQ(r.slots[kS32].value.s32Value, -3 * 3600);
  EXPECT_STREQ(r.texts[kText], "a <b> c");
  EXPECT_EQ(r.slots[kU8].value.u8Value, 0);
  EXPECT_EQ(r.slots[kDiff].value.s8Value, 18);
  EXPECT_EQ(r.slots[kWeek].value.u16Value, 2190);
  EXPECT_EQ(r.slots[kLevel].value.u8Value, 5);
  EXPECT_EQ(r.slots[kTime].value.timeValue.seconds, 345600u);
  EXPECT_EQ(r.slots[kTime].value.timeValue.nanoseconds, 250u);
  EXPECT_EQ(r.slots[kBool].value.boolValue, 1);
  EXPECT_EQ(r.slots[kDouble].value.doubleValue, 0.25);
}

// Codes of failed property sets, such as EQkNotFound or EQkInvalidArgument, are left out on
// purpose: the reader skips those failures, so seeing one here means it leaked out.
bool ParserCode(int rc) {
  return rc == 0 || rc == EQkGeneralError || rc == EQkOutOfBounds || rc == EQkNullPointer ||
         rc == EQkEndOfFile || rc == EQkInvalidCharacter;
}

// Every prefix and every single-byte change of the sample ends in one of the parser's codes
// (the sanitizer build checks that nothing is read or written out of bounds).
TEST(XmlRead, TruncatedAndFlippedSamplesEndInCodes) {
  const std::string sample = ReadSample();
  // Without this guard a missing sample would let both loops pass with almost nothing tested.
  ASSERT_GT(sample.size(), 500u);
  // The bound is inclusive, so the run covers the empty text as well as the complete sample.
  for (size_t n = 0; n <= sample.size(); ++n) {
    Recorder r;
    int rc = Parse(sample.substr(0, n), &r);
    ASSERT_TRUE(ParserCode(rc)) << "prefix " << n << " gave " << rc;
  }
  // Markup characters, blanks, a plain letter, a zero that ends the text early, and 0xFF, which is
  // negative where char is signed and would expose its use as an index.
  const char replacements[] = {'<', '>', '/', '"', '=', '!', '-', ' ', '\n', 'x', '\0', '\xff'};
  for (size_t i = 0; i < sample.size(); ++i) {
    for (char c : replacements) {
      // Starts from the intact sample each time, so that a text differs from it in one byte at
      // most and a failure can be traced to that byte.
      std::string damaged = sample;
      damaged[i] = c;
      Recorder r;
      int rc = Parse(damaged, &r);
      ASSERT_TRUE(ParserCode(rc)) << "byte " << i << " as " << int(c) << " gave " << rc;
    }
  }
}

}  // namespace
