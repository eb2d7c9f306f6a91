// Configuration files: the atomic save of a dump and its read-back, file reading with its
// limits and log lines, configuration file names, and the writer side.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/props/xml.h"
#include "config_fixture.h"
#include "support/log_capture.h"
#include "support/save_faults.h"
#include "support/temp_root.h"

namespace {

using namespace config_test;

const TQkXmlTag kRootTags[] = {
    {"SORVANE", QkXmlDefaultWriter, QkXmlDefaultReader, nullptr, nullptr, kRoot},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A fresh root with its /data folder.
struct DataRoot : TempRoot {
  DataRoot() { mkdir(Host("/data").c_str(), 0700); }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One value of every kind that has a text form.
void Fill(Recorder* r) {
  const char* sets[][2] = {
      {"CONFIG/U32", "4000000000"}, {"CONFIG/U16", "65535"},   {"CONFIG/U8", "200"},
      {"CONFIG/S32", "-2000000000"}, {"CONFIG/S16", "-32768"}, {"CONFIG/S8", "-128"},
      {"CONFIG/FLOAT", "-1234.25"},  {"CONFIG/DOUBLE", "0.125"}, {"CONFIG/BOOL", "TRUE"},
      {"CONFIG/TIME", "2190:604799.000000007"}, {"CONFIG/TEXT", "a <b> & c"},
      {"CONFIG/LEVEL", "7"},         {"CONFIG/RANGE", "999"},  {"CONFIG/SRANGE", "-4"},
      {"CONFIG/INITIAL-TIME/UTC-GPS-TIME/DIFF", "18"},
      {"CONFIG/INITIAL-TIME/UTC-GPS-TIME/WEEK-NUMBER", "2190"},
  };
  for (auto& s : sets) ASSERT_EQ(SetText(r, s[0], s[1]), 0) << s[0];
}

TEST(PropertySave, RoundTripThroughTheReader) {
  DataRoot root;
  Recorder saved;
  Fill(&saved);
  ASSERT_EQ(QkPropertySave(kRoot, "CONFIG", 0, "/data/config.xml", 8192, &saved), 0);
  EXPECT_FALSE(std::ifstream(root.Host("/data/config.xml.tmp")).good());

  Recorder loaded;
  ASSERT_EQ(QkXmlRead("/data/config.xml", kRootTags, &loaded), 0);
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slot == kContext || slot == kWriteOnly || slot == kReadOnly || slot == kQuoted) continue;
    const TQkVariant& a = saved.slots[slot];
    const TQkVariant& b = loaded.slots[slot];
    ASSERT_EQ(a.kind, b.kind) << slot;
    if (a.kind == EQkVariantText) {
      EXPECT_STREQ(a.value.text, b.value.text) << slot;
    } else if (a.kind == EQkVariantGpsTime) {
      EXPECT_EQ(a.value.timeValue.week, b.value.timeValue.week);
      EXPECT_EQ(a.value.timeValue.seconds, b.value.timeValue.seconds);
      EXPECT_EQ(a.value.timeValue.nanoseconds, b.value.timeValue.nanoseconds);
    } else {
      EXPECT_EQ(std::memcmp(&a.value, &b.value, 8), 0) << "slot " << slot;
    }
  }
  // The skip-write flag serializes and creates nothing.
  EXPECT_EQ(QkPropertySave(kRoot, "CONFIG", 1, "/data/other.xml", 8192, &saved), 0);
  EXPECT_FALSE(std::ifstream(root.Host("/data/other.xml")).good());
  EXPECT_EQ(QkPropertySave(kRoot, "CONFIG", 0, "/data/small.xml", 64, &saved), EQkNoMemory);
  EXPECT_FALSE(std::ifstream(root.Host("/data/small.xml")).good());
}

// A save that cannot be completed leaves the previous file as it was and no temporary file.
TEST(PropertySave, FailuresKeepTheOldFile) {
  DataRoot root;
  Recorder r;
  Fill(&r);
  const std::string old = "<SORVANE><CONFIG><PROPERTY NAME=\"U16\" VALUE=\"1\"/></CONFIG></SORVANE>";
  WriteFile(root.Host("/data/keep.xml"), old);

  // The temporary name is taken by a folder: the open fails.
  ASSERT_EQ(mkdir(root.Host("/data/keep.xml.tmp").c_str(), 0700), 0);
  EXPECT_LT(QkPropertySave(kRoot, "CONFIG", 0, "/data/keep.xml", 8192, &r), 0);
  EXPECT_EQ(ReadFile(root.Host("/data/keep.xml")), old);
  ASSERT_EQ(rmdir(root.Host("/data/keep.xml.tmp").c_str()), 0);

  // A short write (the file size limit cuts it): -3.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  tight.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  int rc = QkPropertySave(kRoot, "CONFIG", 0, "/data/keep.xml", 8192, &r);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(rc, EQkGeneralError);
  EXPECT_EQ(ReadFile(root.Host("/data/keep.xml")), old);
  EXPECT_FALSE(std::ifstream(root.Host("/data/keep.xml.tmp")).good());

  // The rename fails (the target is a folder that is not empty): the error, nothing left.
  ASSERT_EQ(mkdir(root.Host("/data/dir.xml").c_str(), 0700), 0);
  WriteFile(root.Host("/data/dir.xml/inside"), "x");
  EXPECT_LT(QkPropertySave(kRoot, "CONFIG", 0, "/data/dir.xml", 8192, &r), 0);
  EXPECT_EQ(ReadFile(root.Host("/data/dir.xml/inside")), "x");
  EXPECT_FALSE(std::ifstream(root.Host("/data/dir.xml.tmp")).good());
}

// The saved position, time and drift files are property dumps: a save killed anywhere leaves
// the whole old or the whole new dump.
TEST(PropertySave, KilledAnywhereLeavesTheOldOrTheNewDump) {
  DataRoot root;
  Recorder r;
  Fill(&r);
  const auto outcome = save_faults::KillDuringSaves(root.Host("/data/lastpos.xml"), [&](int v) {
    if (SetText(&r, "CONFIG/TEXT", v == 0 ? "short" : std::string(200, 'x').c_str()) < 0) {
      return -1;
    }
    return QkPropertySave(kRoot, "CONFIG", 0, "/data/lastpos.xml", 8192, &r);
  }, 200);
  EXPECT_EQ(outcome.rounds, 200);
  EXPECT_EQ(outcome.bad, 0) << outcome.firstBad;
}

TEST(XmlFile, MissingEmptyOversizedAndMalformedFiles) {
  DataRoot root;
  LogCapture log;
  Recorder r;
  EXPECT_EQ(QkConfigureFromXML(&r, "/data/", "absent", kRootTags), EQkFileNotFound);
  EXPECT_TRUE(log.Has("d18,/data/absent.xml"));
  EXPECT_LT(QkXmlRead("/data/absent.xml", kRootTags, &r), 0);

  WriteFile(root.Host("/data/empty.xml"), "");
  EXPECT_EQ(QkConfigureFromXML(&r, "/data/", "empty", kRootTags), 0);
  EXPECT_TRUE(log.Has("d17,/data/empty.xml"));
  EXPECT_EQ(r.calls, 0);

  // Refused before any allocation.
  ASSERT_EQ(truncate(root.Host("/data/empty.xml").c_str(), 16 * 1024 * 1024 + 1), 0);
  EXPECT_EQ(QkXmlRead("/data/empty.xml", kRootTags, &r), EQkInvalidData);

  // A parse error: the line and column of the failure, then the file; the result stays 0
  // and what was set before the error stays set.
  WriteFile(root.Host("/data/bad.xml"),
            "<SORVANE>\n<CONFIG>\n  <PROPERTY NAME=\"U16\" VALUE=\"9\"/>\n  oops\n</CONFIG>\n</SORVANE>");
  log.Clear();
  EXPECT_EQ(QkConfigure(&r, nullptr, "/data/bad", kRootTags), 0);
  EXPECT_EQ(r.slots[kU16].value.u16Value, 9);
  EXPECT_TRUE(log.Has("an0,o,3,2"));
  EXPECT_EQ(log.Count("an"), 1u);
  EXPECT_TRUE(log.Has("amQ,/data/bad.xml"));
  // Other failures name their code with the place where the text gave out.
  WriteFile(root.Host("/data/cut.xml"), "<SORVANE>\n<!-- never\nclosed");
  log.Clear();
  EXPECT_EQ(QkXmlRead("/data/cut.xml", kRootTags, &r), 0);
  EXPECT_TRUE(log.Has("an1,-17,2,6"));
  EXPECT_EQ(log.Count("an"), 1u);

  // A file name longer than 259 characters is refused rather than cut.
  const std::string longName(260, 'n');
  EXPECT_EQ(QkConfigureFromXML(&r, "/data/", longName.c_str(), kRootTags), EQkInvalidArgument);
  EXPECT_EQ(QkXmlRead(nullptr, kRootTags, &r), EQkInvalidArgument);
  EXPECT_EQ(QkConfigureFromXML(&r, "/data/", "x", nullptr), EQkInvalidArgument);
}

// A folder named like the file reads nothing: an error, and the settings stay as they were.
TEST(XmlFile, AFolderNamedLikeTheFileIsAReadError) {
  DataRoot root;
  ASSERT_EQ(mkdir(root.Host("/data/folder.xml").c_str(), 0700), 0);
  Recorder r;
  ASSERT_EQ(SetText(&r, "CONFIG/U16", "9"), 0);
  LogCapture log;
  EXPECT_EQ(QkXmlRead("/data/folder.xml", kRootTags, &r), EQkFileRead);
  EXPECT_EQ(QkConfigureFromXML(&r, "/data/", "folder", kRootTags), EQkFileRead);
  EXPECT_EQ(log.Count("amR,/data/folder.xml,"), 2u);
  EXPECT_EQ(r.slots[kU16].value.u16Value, 9);
}

// Cut copies of the sample configuration read from files: each read returns 0 (parse errors
// are only logged), with no crash and no leak under the sanitizers.
TEST(XmlFile, TruncatedCopiesOfTheSample) {
  DataRoot root;
  const std::string sample = ReadFile(std::string(SORVANE_SOURCE_DIR) +
                                      "/tests/common/config/data/sample.xml");
  ASSERT_FALSE(sample.empty());
  for (size_t n = 0; n <= sample.size(); n += 3) {
    WriteFile(root.Host("/data/cut.xml"), sample.substr(0, n));
    Recorder r;
    ASSERT_EQ(QkXmlRead("/data/cut.xml", kRootTags, &r), 0) << n;
  }
}

// The writer: the root's properties one level deeper, no blanks around "=", GPS times
// written empty; the text reads back through the reader.
TEST(XmlWrite, WritesTheDialect) {
  DataRoot root;
  Recorder r;
  Fill(&r);
  ASSERT_EQ(SetText(&r, "CONFIG/TEXT", "bad \"quote\""), 0);
  ASSERT_EQ(QkXmlWrite("/data/written.xml", kRootTags, &r), 0);
  const std::string text = ReadFile(root.Host("/data/written.xml"));
  EXPECT_EQ(text.rfind("<SORVANE>\n\t<CONFIG>\n\t\t<PROPERTY NAME=\"U32\" VALUE=\"4000000000\"/>\n", 0),
            0u);
  EXPECT_NE(text.find("\t\t<PROPERTY NAME=\"FLOAT\" VALUE=\"-1234.250000\"/>\n"), std::string::npos);
  EXPECT_NE(text.find("\t\t<PROPERTY NAME=\"TIME\" VALUE=\"\"/>\n"), std::string::npos);
  EXPECT_NE(text.find("\t\t<INITIAL-TIME>\n\t\t\t<UTC-GPS-TIME>\n\t\t\t\t<PROPERTY NAME=\"DIFF\" VALUE=\"18\"/>\n"),
            std::string::npos);
  EXPECT_EQ(text.find("\"TEXT\""), std::string::npos);
  EXPECT_EQ(text.find("\"WO\""), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 11), "</SORVANE>\n");

  Recorder back;
  ASSERT_EQ(QkXmlRead("/data/written.xml", kRootTags, &back), 0);
  EXPECT_EQ(back.slots[kU32].value.u32Value, 4000000000u);
  EXPECT_EQ(back.slots[kDiff].value.s8Value, 18);

  const TQkXmlTag noWriter[] = {{"SORVANE", nullptr, QkXmlDefaultReader, nullptr, nullptr, kRoot},
                                {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
  EXPECT_EQ(QkXmlWrite("/data/none.xml", noWriter, &r), EQkGeneralError);
}

}  // namespace
