// The FILE protocol on a real comm manager: a DUMMY interface, the protocol routed for the
// aiding REQUEST and DATA types, and a capture handler bound where the engine's store handlers
// would be. Requests and data are sent the way the maintenance thread and the data saver send
// them, and files live under a temporary root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "config/aiding/almanac_store.h"
#include "config/aiding/bits_store.h"
#include "config/aiding/ephemeris_store.h"
#include "config/aiding/ionosphere_store.h"
#include "config/aiding/position_store.h"
#include "config/aiding/tlm_store.h"
#include "protocols/file/file_protocol.h"
#include "protocols/protocols.h"
#include "records/aiding_records.h"
#include "support/log_capture.h"
#include "support/save_faults.h"
#include "support/temp_root.h"
#include "samples.h"

namespace {

using filetest::AlmanacSet;

// Tests how the file protocol names, writes and reads aiding files, and how it reports what it
// cannot serve. Request and Data send one-entry messages through the manager to the protocol,
// which works on the file named by its path property; what it reads comes back through Capture
// into gAnswers, where the tests inspect it. The path must therefore be set before a message is
// sent, and gAnswers emptied before answers are counted. Log lines starting with a4p are the
// second result, since a send can return 0 although an entry failed. The expression and object
// tests call the protocol's functions directly, without a manager.
TQkEphemerisData EphemerisSet(u16 week) { return filetest::EphemerisSet(week, 100); }

// GPS time of a UTC date and time, counted here from the GPS epoch (6 January 1980) with the
// leap seconds of that date, independently of the engine's calendar code.
TQkAgpsTime GpsOf(int year, unsigned month, unsigned day, int hour, int minute, int leap) {
  using namespace std::chrono;
  // Calendar arithmetic from the standard library, so a mistake in the engine's own calendar code
  // cannot hide in the expected values.
  const sys_days date = sys_days{std::chrono::year{year} / std::chrono::month{month} /
                                 std::chrono::day{day}};
  const sys_days epoch = sys_days{std::chrono::year{1980} / January / 6};
  const long days = (date - epoch).count();
  // Adding the leap seconds turns UTC into GPS time. For 3 July 2014, 12:00 with 16 leap seconds,
  // 12597 days give week 1799 and day 4, so 4 * 86400 + 43200 + 16 = 388816 s. There is no carry
  // into the week, so times in the last seconds of a Saturday are outside what this helper
  // handles.
  const long seconds = (days % 7) * 86400L + hour * 3600L + minute * 60L + leap;
  return TQkAgpsTime{static_cast<u16>(days / 7), 0, static_cast<u32>(seconds), 0};
}

// One call of Capture, copied so it can be checked after the send has returned.
struct Answer {
  u16 type;
  // Filled from the message's kind field; 1 marks a valid set.
  u8 valid;
  u8 source;
  // Also empty for a type SizeOf does not know, which is why hasSet is kept separately.
  std::vector<u8> bytes;
  bool hasSet;  // false: the source answered "not available"
};

// Global because Capture is bound with a null context and has no other way to reach the running
// test. SetUp empties it.
std::vector<Answer> gAnswers;

// Tells Capture how many bytes lie behind the untyped data pointer. A type not listed gives 0, so
// nothing is copied for it; a new answer type needs a row here before its bytes can be compared.
u32 SizeOf(u16 type) {
  switch (type) {
    case EQkMsgEphemeris: return sizeof(TQkEphemerisData);
    case EQkMsgAlmanac:
    case EQkMsgHca: return sizeof(TQkAlmanacData);
    case EQkMsgIonosphere: return sizeof(TQkIonosphereData);
    case EQkMsgTlm: return sizeof(TQkTlmData);
    case EQkMsgBits: return sizeof(TQkBitsData);
    default: return 0;
  }
}

// Stands where the engine's store handlers are bound: copies what it is given.
int Capture(void*, u16 type, u8, void* payload) {
  const auto* d = static_cast<const TQkCommMessageData*>(payload);
  // Null when the source had nothing to give, so it must be tested before any bytes are copied.
  const u8* p = static_cast<const u8*>(d->data);
  gAnswers.push_back({type, d->kind, d->source,
                      p != nullptr ? std::vector<u8>(p, p + SizeOf(type)) : std::vector<u8>{},
                      p != nullptr});
  return 0;
}

// Padding is copied along with the fields, so two sets compare equal only if their padding matches
// too.
template <typename T>
std::vector<u8> BytesOf(const T& v) {
  const u8* p = reinterpret_cast<const u8*>(&v);
  return std::vector<u8>(p, p + sizeof v);
}

// 16 characters with the closing slash; PathProperties counts on that length.
constexpr const char* kOnline = "/data/qk/online/";
// SetUp routes these with the request bit added. The initial types get no handler of their own,
// because their answers arrive under the plain type.
constexpr u16 kRequestTypes[] = {EQkMsgEphemeris,        EQkMsgAlmanac,         EQkMsgIonosphere,
                                 EQkMsgTlm,              EQkMsgBits,            EQkMsgHca,
                                 EQkMsgSaEphemeris,      EQkMsgInitialEphemeris,
                                 EQkMsgInitialAlmanac,   EQkMsgInitialIonosphere,
                                 EQkMsgInitialTlm,       EQkMsgInitialBits,     EQkMsgLtEphemeris};
// Each of these is both routed to the protocol for saving and bound to Capture for answers.
constexpr u16 kDataTypes[] = {EQkMsgEphemeris, EQkMsgAlmanac,     EQkMsgIonosphere, EQkMsgTlm,
                              EQkMsgBits,      EQkMsgSaEphemeris, EQkMsgPosition,   EQkMsgHca,
                              EQkMsgLtEphemeris, EQkMsgTime};

class FileProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    gAnswers.clear();
    QkContextClear();
    // Week 1800 with 16 leap seconds, the value that the 2014 dates in these tests are built with.
    ASSERT_EQ(QkTimeUtcGpsSet(TQkUtcGpsTime{1800, 16, 0}), 0);
    // One level at a time, since mkdir does not create missing parents.
    ASSERT_EQ(mkdir(root_.Host("/data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(root_.Host("/data/qk").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(root_.Host("/data/qk/online").c_str(), 0700), 0);
    // Interfaces and protocols must be registered before the manager can create objects from their
    // type names below.
    ASSERT_EQ(QkCommInterfacesRegister(), 0);
    ASSERT_EQ(QkProtocolsRegister(), 0);
    ASSERT_EQ(QkCommCreate(&mgr_, nullptr), 0);
    ASSERT_EQ(QkCommCreateObject(mgr_, "AIDING", "DUMMY", nullptr), 0);
    ASSERT_EQ(QkCommCreateObject(mgr_, "FILE", "FILE", nullptr), 0);
    ASSERT_EQ(QkCommAttachInterface(mgr_, "FILE", "AIDING"), 0);
    for (u16 type : kRequestTypes) {
      ASSERT_EQ(QkCommAttachProtocol(mgr_, type | kQkMessageRequest, "FILE"), 0);
    }
    for (u16 type : kDataTypes) {
      ASSERT_EQ(QkCommAttachProtocol(mgr_, type, "FILE"), 0);
      ASSERT_EQ(QkCommSetMsgHandler(mgr_, "FILE", type, Capture, nullptr), 0);
    }
    ASSERT_EQ(QkCommStart(mgr_), 0);
    TQkCommObject* o = nullptr;
    ASSERT_EQ(QkCommGetProtocolByName(mgr_, "FILE", &o), 0);
    // The cast relies on the comm object being the first part of the file protocol's structure.
    // The manager owns the object, so this pointer ends with QkCommDestroy.
    file_ = reinterpret_cast<TQkCommProtocolFile*>(o);
  }
  void TearDown() override {
    QkCommStop(mgr_);
    QkCommDestroy(&mgr_);
    // The factory table is global and outlives the manager; emptying each row up to the null name
    // keeps registrations from reaching later tests.
    for (TQkLookupEntry* row = qkCommMgrFactoryObj; row->name != nullptr; ++row) {
      QkCommMgrRegisterDescriptor(row->name, nullptr);
    }
    QkContextClear();
  }

  // Returns the code instead of asserting, because several tests expect a property to be refused.
  int Set(const char* name, const std::string& value) {
    return QkCommPropertySet(mgr_, "FILE", name, value.c_str());
  }
  // The ASSERT leaves only this helper, so a test goes on after a failed path change.
  void Path(const std::string& name) { ASSERT_EQ(Set("FULL-PATH", kOnline + name), 0); }
  // The real location under the temporary root, for stat, fopen and other direct access by the
  // test. Store functions and the path property take the Handset form instead.
  std::string Host(const std::string& name) { return root_.Host(kOnline + name); }
  std::string Handset(const std::string& name) { return kOnline + name; }

  // Tests look at gAnswers as soon as this returns, so they depend on the request being served
  // within the send. A missing file also gives 0; only the answer and the log show it.
  int Request(u16 type) {
    TQkCommMessage m{};
    m.count = 1;
    m.entries[0].type = type | kQkMessageRequest;
    return QkCommMgrSend(mgr_, &m, nullptr);
  }
  // The message and its payload live on this stack frame, so the protocol has to be done with them
  // when the send returns. The const_cast only satisfies the payload's pointer type.
  int Data(u16 type, const void* set, u8 valid = 1) {
    TQkCommMessageData d{valid, 1, const_cast<void*>(set)};
    TQkCommMessage m{};
    m.count = 1;
    m.entries[0].type = type;
    m.entries[0].payload = &d;
    return QkCommMgrSend(mgr_, &m, nullptr);
  }
  bool Exists(const std::string& name) {
    struct stat s{};
    return stat(Host(name).c_str(), &s) == 0;
  }

  // Declared first and so destroyed last, after TearDown has stopped the manager that uses the
  // files.
  TempRoot root_;
  LogCapture log_;
  TQkCommMgr* mgr_ = nullptr;
  TQkCommProtocolFile* file_ = nullptr;
};

struct ExpansionCase {
  const char* expression;
  TQkAgpsTime time;
  // Must be the same leap value the time was built with, or the name is formed from a shifted UTC
  // time.
  int leap;
  const char* expected;
};

TEST(FileExpression, TokensAtFixedTimes) {
  // Besides the dates, the rows fix how odd input is treated: an unknown short name such as XYZ
  // vanishes, while a ten-character name, an unclosed bracket or a lone star is copied as plain
  // text.
  const ExpansionCase cases[] = {
      {"Eph*[YYYY]*[MM]*[DD].qk", GpsOf(2014, 7, 3, 12, 0, 16), 16, "Eph20140703.qk"},
      {"w*[GW]", GpsOf(2014, 7, 7, 12, 0, 16), 16, "w1800"},           // week 1800 began 6 July
      {"*[DW]", GpsOf(2014, 7, 6, 12, 0, 16), 16, "0"},                // a Sunday
      {"*[DW]", GpsOf(2014, 7, 5, 12, 0, 16), 16, "6"},                // a Saturday
      {"*[DY]", GpsOf(2015, 1, 1, 12, 0, 16), 16, "1"},
      {"*[DY]", GpsOf(2016, 12, 31, 12, 0, 17), 17, "366"},            // leap year
      {"*[DY]", GpsOf(2015, 3, 1, 12, 0, 16), 16, "60"},
      {"*[YY]-*[M]-*[D]_*[H24]*[MIN]", GpsOf(2014, 7, 3, 9, 5, 16), 16, "14-7-3_0905"},
      {"a*[XYZ]b", GpsOf(2014, 7, 3, 12, 0, 16), 16, "ab"},
      {"*x*", GpsOf(2014, 7, 3, 12, 0, 16), 16, "*x*"},
      {"/data/qk/online/Almanac.qk", GpsOf(2014, 7, 3, 12, 0, 16), 16,
       "/data/qk/online/Almanac.qk"},
      {"[a]*[ABCDEFGHIJ]c", GpsOf(2014, 7, 3, 12, 0, 16), 16, "[a]*[ABCDEFGHIJ]c"},  // 10: text
      {"*[YYYY", GpsOf(2014, 7, 3, 12, 0, 16), 16, "*[YYYY"},
      {"*[*[DD]]", GpsOf(2014, 7, 3, 12, 0, 16), 16, "]"},  // "*[DD" is no token name
  };
  for (const ExpansionCase& c : cases) {
    // Expansion takes the leap seconds off again. One second too many would turn 09:05:00 into
    // 09:04:59 and the expected 0905 into 0904.
    ASSERT_EQ(QkTimeUtcGpsSet(TQkUtcGpsTime{c.time.week, static_cast<s8>(c.leap), 0}), 0);
    char name[kQkFilePathMax];
    const int n = QkFileGetNameByExpressionAt(c.expression, name, &c.time);
    EXPECT_STREQ(name, c.expected) << c.expression;
    // The return value is the length without the terminator.
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected))) << c.expression;
  }
}

TEST(FileExpression, NeverWritesPast259Characters) {
  const TQkAgpsTime t = GpsOf(2014, 7, 3, 12, 0, 16);
  ASSERT_EQ(QkTimeUtcGpsSet(TQkUtcGpsTime{t.week, 16, 0}), 0);
  struct {
    std::string expression;
    std::string expected;
  } cases[] = {
      {std::string(300, 'a'), std::string(259, 'a')},
      {std::string(257, 'a') + "*[YYYY]", std::string(257, 'a') + "20"},
      {std::string(258, 'a') + "*x", std::string(258, 'a') + "*"},
      {std::string(250, 'a') + "*[GW]*[GW]*[GW]", std::string(250, 'a') + "179917991"},
  };
  // A token is cut in the middle of its value, not dropped: after 257 letters only the 20 of 2014
  // fits, and after 250 letters two full weeks and one more digit make 259.
  for (const auto& c : cases) {
    char name[kQkFilePathMax + 8];
    // The eight bytes past the limit keep this pattern unless the function writes beyond the
    // buffer size it is meant for.
    std::memset(name, 0x55, sizeof(name));
    const int n = QkFileGetNameByExpressionAt(c.expression.c_str(), name, &t);
    EXPECT_EQ(n, 259);
    EXPECT_EQ(std::string(name), c.expected);
    for (u32 i = kQkFilePathMax; i < sizeof(name); ++i) EXPECT_EQ(static_cast<u8>(name[i]), 0x55);
  }
  char name[kQkFilePathMax];
  EXPECT_EQ(QkFileGetNameByExpressionAt(nullptr, name, &t), EQkInvalidArgument);
  EXPECT_EQ(QkFileGetNameByExpression("x", nullptr), EQkInvalidArgument);
}

TEST_F(FileProtocol, NameFollowsTheEngineClock) {
  const TQkAgpsTime t = GpsOf(2014, 7, 3, 12, 0, 16);
  double bias = 0;
  // The clock bias is global state that outlasts the test, so it is read before the clock is moved
  // and put back after the name is made.
  ASSERT_EQ(QkTimeClockBiasGet(&bias), 0);
  ASSERT_EQ(QkTimeSystemSet(&t, 0), 0);
  char name[kQkFilePathMax];
  QkFileGetNameByExpression("Eph*[YYYY]*[MM]*[DD].qk", name);
  QkTimeClockBiasSet(&bias);
  EXPECT_STREQ(name, "Eph20140703.qk");
}

TEST_F(FileProtocol, EphemerisSavedThenServedOnceFromTheFile) {
  Path("Ephemeris.qk");
  const TQkEphemerisData set = EphemerisSet(1800);
  EXPECT_EQ(Data(EQkMsgEphemeris, &set), 0);
  ASSERT_TRUE(Exists("Ephemeris.qk"));
  // The temporary name must be gone once a save has succeeded.
  EXPECT_FALSE(Exists("Ephemeris.qk.tmp"));
  EXPECT_TRUE(gAnswers.empty());  // saving answers nothing

  // Both forms of the request are answered once, under the plain type.
  for (u16 request : {EQkMsgEphemeris, EQkMsgInitialEphemeris}) {
    gAnswers.clear();
    EXPECT_EQ(Request(request), 0);
    ASSERT_EQ(gAnswers.size(), 1u) << request;
    EXPECT_EQ(gAnswers[0].type, EQkMsgEphemeris);
    EXPECT_EQ(gAnswers[0].valid, 1);
    // Source 2 marks the set as coming from the file; the Data helper sends its sets with source
    // 1.
    EXPECT_EQ(gAnswers[0].source, 2);
    EXPECT_EQ(gAnswers[0].bytes, BytesOf(set));
  }
  gAnswers.clear();
  EXPECT_EQ(Request(EQkMsgSaEphemeris), 0);
  // Another week than the saved set, so the last request of this test would reveal an overwritten
  // file.
  TQkEphemerisData other = EphemerisSet(1801);
  EXPECT_EQ(Data(EQkMsgSaEphemeris, &other), 0);  // kept by nobody
  EXPECT_TRUE(gAnswers.empty());
  EXPECT_EQ(log_.Count("a4p,"), 0u);
  gAnswers.clear();
  EXPECT_EQ(Request(EQkMsgEphemeris), 0);
  ASSERT_EQ(gAnswers.size(), 1u);
  EXPECT_EQ(gAnswers[0].bytes, BytesOf(set));
}

TEST_F(FileProtocol, OnlyValidDataIsSavedButPositionAlways) {
  Path("Almanac.qk");
  const TQkAlmanacData almanac = AlmanacSet(1800);
  EXPECT_EQ(Data(EQkMsgAlmanac, &almanac, 0), 0);
  EXPECT_FALSE(Exists("Almanac.qk"));
  // Only the value 1 counts as valid: 2 is passed over just like 0, and neither leaves a log line.
  EXPECT_EQ(Data(EQkMsgAlmanac, &almanac, 2), 0);
  EXPECT_FALSE(Exists("Almanac.qk"));
  EXPECT_EQ(log_.Count("a4p,"), 0u);

  Path("Position.qk");
  const TQkPositionData position{{-2694000.0, -4293000.0, 3857000.0}};
  // The same flag of 0 that stopped the almanac does not stop a position.
  EXPECT_EQ(Data(EQkMsgPosition, &position, 0), 0);
  ASSERT_TRUE(Exists("Position.qk"));
  TQkPositionData back{};
  EXPECT_EQ(QkAidingPositionLoad(&back, Handset("Position.qk").c_str(), 0), 0);
  EXPECT_EQ(BytesOf(back), BytesOf(position));
}

TEST_F(FileProtocol, BinaryFileTypeChangesOnlyTheAlmanacForm) {
  ASSERT_EQ(Set("FILE-TYPE", "BINARY"), 0);
  EXPECT_EQ(file_->formatCode, 0);
  const TQkAlmanacData almanac = AlmanacSet(1800);
  // The stores number the forms differently from the protocol: 1 asks the store for the raw
  // almanac form, while the protocol's own code for BINARY is 0.
  ASSERT_EQ(QkAidingAlmanacSave(&almanac, Handset("alm.bin").c_str(), 1), 0);
  const TQkEphemerisData eph = EphemerisSet(1800);
  ASSERT_EQ(QkAidingEphemerisSave(&eph, Handset("eph.qk").c_str(), 0), 0);
  const TQkIonosphereData iono{1800, 9, {1, -2, 3, -4}, {5, -6, 7, -8}, 0};
  ASSERT_EQ(QkAidingIonosphereSave(&iono, Handset("iono.qk").c_str(), 0), 0);
  TQkTlmData tlm{};
  tlm.entries[2] = TQkTlmEntry{3, 1, {}, 0x22C00003u, TQkAgpsTime{1800, 0, 3000, 0}};
  tlm.count = 1;
  ASSERT_EQ(QkAidingTlmSave(&tlm, Handset("tlm.qk").c_str(), 0), 0);
  TQkBitsData bits{};
  bits.time = TQkAgpsTime{1800, 0, 7777, 12};
  bits.satelliteMask = 0x80000005u;
  for (int b = 0; b < 30; ++b) bits.subframes[0][1][b] = static_cast<u8>(b * 3);
  // Written raw and still served below, whatever the file type property says about the almanac.
  ASSERT_EQ(QkAidingBitsSave(&bits, Handset("bits.raw").c_str(), 1), 0);

  struct {
    const char* file;
    u16 request;
    u16 answer;
  } rows[] = {
      {"alm.bin", EQkMsgAlmanac, EQkMsgAlmanac},
      {"alm.bin", EQkMsgInitialAlmanac, EQkMsgAlmanac},
      {"alm.bin", EQkMsgHca, EQkMsgHca},
      {"eph.qk", EQkMsgEphemeris, EQkMsgEphemeris},
      {"iono.qk", EQkMsgInitialIonosphere, EQkMsgIonosphere},
      {"tlm.qk", EQkMsgTlm, EQkMsgTlm},
      {"bits.raw", EQkMsgInitialBits, EQkMsgBits},
  };
  // The path changes with each row while the file type stays BINARY, so one setting has to serve
  // all these files. The same almanac file answers an HCA request under the HCA type.
  for (const auto& row : rows) {
    gAnswers.clear();
    Path(row.file);
    EXPECT_EQ(Request(row.request), 0);
    ASSERT_EQ(gAnswers.size(), 1u) << row.file << " " << row.request;
    EXPECT_EQ(gAnswers[0].type, row.answer);
  }
  // The answers carry the sets as they were written.
  gAnswers.clear();
  Path("alm.bin");
  Request(EQkMsgAlmanac);
  ASSERT_EQ(gAnswers.size(), 1u);
  TQkAlmanacData got{};
  // Copying into a real structure avoids reading it through a byte buffer that need not be aligned
  // for it.
  std::memcpy(&got, gAnswers[0].bytes.data(), sizeof got);
  // Slots are indexed by satellite number, so the loop starts at 1.
  for (u8 s = 1; s <= 32; ++s) {
    EXPECT_EQ(got.slots[s].sqrtA, almanac.slots[s].sqrtA);
    EXPECT_EQ(got.slots[s].M0, almanac.slots[s].M0);
  }
  gAnswers.clear();
  Path("bits.raw");
  Request(EQkMsgBits);
  ASSERT_EQ(gAnswers.size(), 1u);
  EXPECT_EQ(gAnswers[0].bytes, BytesOf(bits));

  // Back on the tagged form the raw almanac file is refused; an unknown word changes nothing.
  EXPECT_EQ(Set("FILE-TYPE", "ZIP"), EQkNotFound);
  EXPECT_EQ(file_->formatCode, 0);
  ASSERT_EQ(Set("FILE-TYPE", "QK"), 0);
  gAnswers.clear();
  Path("alm.bin");
  EXPECT_EQ(Request(EQkMsgAlmanac), 0);
  ASSERT_EQ(gAnswers.size(), 1u);
  EXPECT_FALSE(gAnswers[0].hasSet);
  // The log is not cleared in this test, so the one line also shows that the earlier requests
  // succeeded without any.
  EXPECT_EQ(log_.Count("a4p,"), 1u);
}

// A file the source cannot serve is answered at once as "not available" (no set, not valid)
// under the type a loaded one would have been: the engine waits for no answer that never comes.
TEST_F(FileProtocol, BadFilesAnswerNotAvailableAndStayOnDisk) {
  const TQkEphemerisData eph = EphemerisSet(1800);
  ASSERT_EQ(QkAidingEphemerisSave(&eph, Handset("whole.qk").c_str(), 0), 0);
  const std::string whole = save_faults::ReadWhole(Host("whole.qk"));
  const TQkAlmanacData almanac = AlmanacSet(1800);
  ASSERT_EQ(QkAidingAlmanacSave(&almanac, Handset("almanac.qk").c_str(), 0), 0);
  {
    FILE* f = std::fopen(Host("cut.qk").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Half of a valid file keeps a proper beginning, so the fault shows up only while the records
    // are being read.
    std::fwrite(whole.data(), 1, whole.size() / 2, f);
    // Closing flushes the buffered bytes; the request must not run before that.
    std::fclose(f);
  }
  struct {
    const char* file;
    u16 request;
    // Zero means the error code in the log line is not checked for this row.
    int code;
    u16 answer;
  } rows[] = {
      {"cut.qk", EQkMsgEphemeris, 0, EQkMsgEphemeris},  // cut in the middle of a record
      {"almanac.qk", EQkMsgEphemeris, EQkBadConfiguration, EQkMsgEphemeris},  // another tag
      {"missing.qk", EQkMsgInitialEphemeris, 0, EQkMsgEphemeris},  // no file
      {"missing.qk", EQkMsgAlmanac, 0, EQkMsgAlmanac},  // the built-in almanac is no answer
      {"missing.qk", EQkMsgInitialTlm, 0, EQkMsgTlm},
      {"missing.qk", EQkMsgInitialIonosphere, 0, EQkMsgIonosphere},
  };
  for (const auto& row : rows) {
    // State and content are noted before the request, so the end of the loop can show that a
    // refused file was neither removed nor rewritten.
    const bool existed = Exists(row.file);
    const std::string before = existed ? save_faults::ReadWhole(Host(row.file)) : "";
    gAnswers.clear();
    log_.Clear();
    Path(row.file);
    EXPECT_EQ(Request(row.request), 0);
    ASSERT_EQ(gAnswers.size(), 1u) << row.file << " " << row.request;
    EXPECT_EQ(gAnswers[0].type, row.answer);
    EXPECT_EQ(gAnswers[0].valid, 0);
    EXPECT_FALSE(gAnswers[0].hasSet);
    std::vector<TQkCapturedLine> lines = log_.Lines();
    int a4p = 0;
    for (const TQkCapturedLine& l : lines) {
      if (l.text.find("a4p,") == std::string::npos) continue;
      ++a4p;
      char head[64];
      // The type is logged in hexadecimal with the request bit, so an ephemeris request, type 1,
      // starts with a4p,8001.
      std::snprintf(head, sizeof head, "a4p,%X,", row.request | kQkMessageRequest);
      EXPECT_NE(l.text.find(head), std::string::npos) << l.text;
      EXPECT_NE(l.text.find(Handset(row.file)), std::string::npos) << l.text;
      if (row.code != 0) {
        // The log line gives the code in decimal, followed by a comma and its text.
        EXPECT_NE(l.text.find(std::to_string(row.code) + "," + QkErrorGetText(row.code)),
                  std::string::npos)
            << l.text;
      }
    }
    // One refusal makes exactly one line, which the log clearing above makes countable per row.
    EXPECT_EQ(a4p, 1) << row.file;
    EXPECT_EQ(Exists(row.file), existed);
    if (existed) {
      EXPECT_EQ(save_faults::ReadWhole(Host(row.file)), before) << row.file;
    }
  }
}

TEST_F(FileProtocol, FailedSaveKeepsThePreviousFile) {
  Path("Ephemeris.qk");
  const TQkEphemerisData first = EphemerisSet(1800);
  ASSERT_EQ(Data(EQkMsgEphemeris, &first), 0);
  const std::string before = save_faults::ReadWhole(Host("Ephemeris.qk"));
  const TQkEphemerisData second = EphemerisSet(1801);
  TQkCommMessageData d{1, 1, const_cast<TQkEphemerisData*>(&second)};
  // The handler is called directly because a send would return 0 even for a failed entry. The
  // limit of half the first file's size makes the second save break off while writing.
  const int rc = save_faults::SaveUnderFileSizeLimit(
      before.size() / 2, [&] { return HandleDataMsg(file_, EQkMsgEphemeris, &d); });
  EXPECT_LT(rc, 0);
  // The first set must survive byte for byte; a save that wrote straight into the target would
  // have destroyed it.
  EXPECT_EQ(save_faults::ReadWhole(Host("Ephemeris.qk")), before);
}

TEST_F(FileProtocol, EntriesFailOneByOne) {
  // An empty path refuses the whole container, silently.
  TQkCommMessage m{};
  m.count = 1;
  m.entries[0].type = EQkMsgEphemeris | kQkMessageRequest;
  // No path has been set yet, and a new object starts with an empty one. Calling the protocol
  // itself shows its own return code.
  EXPECT_EQ(QkCommProtocolFileSend(&file_->head, &m), EQkGeneralError);
  EXPECT_EQ(log_.Count("a4p,"), 0u);
  EXPECT_EQ(QkCommProtocolFileSend(nullptr, &m), EQkNullPointer);

  Path("Ephemeris.qk");
  const TQkEphemerisData eph = EphemerisSet(1800);
  ASSERT_EQ(QkAidingEphemerisSave(&eph, Handset("Ephemeris.qk").c_str(), 0), 0);
  TQkAgpsTime t{};
  TQkCommMessageData timeData{1, 1, &t};
  TQkCommMessageData noData{1, 1, nullptr};
  m.count = 5;
  m.entries[0] = {EQkMsgTime, {}, &timeData};                         // no file for TIME
  m.entries[1] = {u16(EQkMsgTime | kQkMessageRequest), {}, nullptr};  // nor a request
  m.entries[2] = {EQkMsgEphemeris, {}, &noData};                      // a valid flag, no set
  m.entries[3] = {u16(EQkMsgLtEphemeris | kQkMessageRequest), {}, nullptr};  // not in this build
  m.entries[4] = {u16(EQkMsgEphemeris | kQkMessageRequest), {}, nullptr};
  // The return value is 0 although four of the five entries fail, so a caller cannot tell their
  // fate from it.
  EXPECT_EQ(QkCommProtocolFileSend(&file_->head, &m), 0);
  // The long-term request is answered "not available"; the last entry is still served.
  ASSERT_EQ(gAnswers.size(), 2u);
  // Answers come in the order of the entries: first the refused long-term request, then the
  // ephemeris.
  EXPECT_EQ(gAnswers[0].type, EQkMsgLtEphemeris);
  EXPECT_FALSE(gAnswers[0].hasSet);
  EXPECT_EQ(gAnswers[1].bytes, BytesOf(eph));
  EXPECT_EQ(log_.Count("a4p,3,"), 1u);
  EXPECT_EQ(log_.Count("a4p,8003,"), 1u);
  EXPECT_EQ(log_.Count("a4p,1,"), 1u);
  EXPECT_EQ(log_.Count("a4p,8005,"), 1u);
  // Four lines for the four failed entries; the served one adds none. TIME is type 3 and the
  // long-term ephemeris type 5, each with 8000 added when requested.
  EXPECT_EQ(log_.Count("a4p,"), 4u);
  EXPECT_TRUE(log_.Has("a4p,3,/data/qk/online/Ephemeris.qk,-2," +
                       std::string(QkErrorGetText(EQkNotSupported))));
}

TEST_F(FileProtocol, PathProperties) {
  // FULL-PATH keeps 259 characters.
  ASSERT_EQ(Set("FULL-PATH", std::string(300, 'p')), 0);
  // 259 characters and the terminator are what the path holds; the rest is cut without an error.
  EXPECT_EQ(std::string(file_->path), std::string(259, 'p'));
  TQkVariant v{};
  ASSERT_EQ(QkCommGetParam(mgr_, "FILE", "FULL-PATH", &v), 0);
  EXPECT_EQ(std::string(v.value.text), std::string(259, 'p'));
  EXPECT_LT(QkCommGetParam(mgr_, "FILE", "FILE-TYPE", &v), 0);  // write only

  // RELATIVE-PATH needs the data folder and then joins it, cut at 259.
  Path("keep.qk");
  // The data folder is not registered yet, so the property is refused and the earlier path stays
  // in force.
  EXPECT_LT(Set("RELATIVE-PATH", "Ephemeris.qk"), 0);
  EXPECT_STREQ(file_->path, "/data/qk/online/keep.qk");
  // Static storage keeps the text valid after the test body ends, up to the QkContextClear in
  // TearDown.
  static char folder[] = "/data/qk/online/";
  ASSERT_EQ(QkContextRegister("ROOT", folder), 0);
  ASSERT_EQ(Set("RELATIVE-PATH", "Eph*[GW].qk"), 0);
  // The expression is stored as written, so the week is not fixed when the property is set.
  EXPECT_STREQ(file_->path, "/data/qk/online/Eph*[GW].qk");
  ASSERT_EQ(QkCommGetParam(mgr_, "FILE", "RELATIVE-PATH", &v), 0);
  // Reading the relative property gives the joined path, not the part that was set.
  EXPECT_STREQ(v.value.text, "/data/qk/online/Eph*[GW].qk");
  ASSERT_EQ(Set("RELATIVE-PATH", std::string(300, 'r')), 0);
  // The folder takes 16 characters, which leaves 259 - 16 = 243 for the name.
  EXPECT_EQ(std::string(file_->path), std::string(folder) + std::string(259 - 16, 'r'));
}

TEST(FileObject, LifecycleAndFormats) {
  EXPECT_EQ(QkCommProtocolFileCreate(nullptr, nullptr), EQkNullPointer);
  EXPECT_EQ(QkCommProtocolFileStart(nullptr), EQkNullPointer);
  EXPECT_EQ(QkCommProtocolFileStop(nullptr), EQkNullPointer);
  TQkCommProtocolFile f{};
  // Filled without any terminator, so the empty path checked below must have been written by the
  // create call.
  std::memset(f.path, 'x', sizeof f.path);
  ASSERT_EQ(QkCommProtocolFileCreate(&f.head, nullptr), 0);
  EXPECT_EQ(f.formatCode, 2);
  EXPECT_STREQ(f.path, "");
  EXPECT_EQ(QkCommProtocolFileStart(&f.head), 0);
  // Starting or stopping twice in a row is no error, and the started flag follows the last call.
  EXPECT_EQ(QkCommProtocolFileStart(&f.head), 0);
  EXPECT_EQ(QkCommFlags(&f.head) & kQkCommStarted, kQkCommStarted);
  EXPECT_EQ(QkCommProtocolFileStop(&f.head), 0);
  EXPECT_EQ(QkCommProtocolFileStop(&f.head), 0);
  EXPECT_EQ(QkCommFlags(&f.head) & kQkCommStarted, 0u);
  // Incoming bytes are accepted with 0, even on a stopped object.
  EXPECT_EQ(QkCommProtocolFileHandleIncoming(&f.head, "x", 1), 0);

  struct {
    u16 type;
    s32 code;
    int expected;
  } rows[] = {
      {EQkMsgEphemeris, 2, 0},  {EQkMsgEphemeris, 0, -2},
      {u16(EQkMsgAlmanac | kQkMessageRequest), 2, 0}, {EQkMsgHca, 1, -2},
      {EQkMsgBits, 0, 0},       {EQkMsgInitialBits, 2, 0}, {EQkMsgBits, 1, -2},
      {EQkMsgTlm, 7, 0},        {EQkMsgPosition, 1, 0},   {36, 0, 0},
      {37, 2, -2},
  };
  // The table covers the format code per message type: ephemeris takes 2 but not 0, BITS takes 0
  // and 2 but not 1, and TLM and position pass with codes refused elsewhere. A request bit on the
  // type does not prevent a match, as the almanac row shows, and type 37 is refused even with 2.
  for (const auto& r : rows) {
    EXPECT_EQ(IsAidingFormatSupported(&r.code, r.type), r.expected) << r.type << " " << r.code;
  }
}

}  // namespace
