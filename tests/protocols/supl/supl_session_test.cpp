// The SUPL protocol on an engine made by the create call, answered by the library stand-in
// through the FIFO, on the process virtual clock: sessions from requests, their spacing, the
// pending expiry, the server file's ENABLE, the ephemeris file, faults of the library and of
// the records, and the reader's end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "config/aiding/agps_container.h"
#include "config/aiding/ephemeris_store.h"
#include "protocols/supl/supl_protocol.h"
#include "protocols/supl/supl_records.h"
#include "records/agps_data.h"
#include "records/message_payloads.h"
#include "sim/supl/sim_supl.h"
#include "support/engine_context.h"
#include "support/log_capture.h"

namespace {

constexpr const char* kEnabledFile =
    "<SUPL>\n<PROPERTY NAME=\"SERVER-ADDRESS\" VALUE=\"supl.example.net\"/>\n"
    "<PROPERTY NAME=\"SERVER-PORT\" VALUE=\"7275\"/>\n"
    "<PROPERTY NAME=\"ENABLE\" VALUE=\"TRUE\"/>\n</SUPL>\n";

// The server file the next engine root gets (the prepare hook takes no state of its own).
std::string gServerFile;

// Runs as the engine context is being built, so the file is there before the protocol first looks
// for it. An empty text leaves the root without a server file.
void PrepareRoot(const std::string& root) {
  if (gServerFile.empty()) return;
  mkdir((root + "/productinfo").c_str(), 0700);
  std::ofstream(root + "/productinfo/supl.xml") << gServerFile;
}

// Reference values of the answers: a scenario's time (week 1814 as broadcast, 790) and a
// receiver position, and two ephemeris records as a navigation model.
constexpr u16 kWeek = 1814;
// Four whole days into the week, 4 x 86400.
constexpr u32 kSeconds = 345600;
constexpr u32 kNanoseconds = 125000000;
constexpr double kLatitude = 48.137154;
constexpr double kLongitude = 11.576124;
constexpr double kAltitude = 519.5;

// Builds two records whose fields depend on the satellite number, so mixed-up records would show.
// The reference time tells one set from another: 1000 gives t_oc 1005 and 1012, 1100 gives 1105
// and 1112.
TQkEphemerisData Model(u16 referenceTime) {
  TQkEphemerisData set{};
  for (u8 s : {5, 12}) {
    TQkEphemerisRecord& r = set.records[s];
    r.satellite = s;
    r.health = 3;  // the server's sets are taken as healthy
    r.iode = static_cast<u8>(60 + s);
    r.t_oc = r.t_oe = static_cast<u16>(referenceTime + s);
    // Stored as 790, the broadcast form, which the protocol has to turn back into 1814.
    r.week = kWeek % 1024;
    r.e = 0x00123456u + s;
    r.sqrtA = 2702000000u + s;
    r.M0 = -1000000 * s;
  }
  set.count = 2;
  return set;
}

// One captured message, copied by value so that it can be examined after the handler has returned.
// Only the member that matches type is filled; the others stay zero.
struct Delivered {
  u16 type;
  TQkTimeMessage time{};
  TQkAgpsPosition position{};
  TQkEphemerisData ephemeris{};
  u8 kind = 0;
  u8 source = 0;
};

class SuplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkOsClockUseVirtual(), 0);
    ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
    // Must be set before the next line, because PrepareRoot reads it while the engine context is
    // constructed.
    gServerFile = serverFile_;
    engine_ = std::make_unique<EngineContext>(PrepareRoot);
    ASSERT_EQ(engine_->CreateResult(), 0);
    // The engine's clock in the scenario's week, against which broadcast weeks are resolved.
    const TQkAgpsTime now{kWeek, 0, kSeconds - 60, 0};
    ASSERT_EQ(QkTimeSystemSet(&now, 1), 0);
    ASSERT_EQ(SimSuplInstall(), 0);
    SetModel(Model(1000));
    TSimSuplFaults faults;
    // Leaves 1.5 s of virtual time between a session's start and its answers, in which a test can
    // look at the pending state or send another request.
    faults.sessionDelayMs = 1500;
    SimSuplSetFaults(&faults);
    TQkCommMgr* mgr = engine_->Data()->commMgr;
    ASSERT_EQ(QkCommCreateObject(mgr, "SUPL", "SUPL", nullptr), 0);
    ASSERT_EQ(QkCommGetProtocolByName(mgr, "SUPL", &supl_), 0);
    // This property belongs to the protocol object and is separate from ENABLE in the server file:
    // with it set to TRUE, a file that says otherwise still prevents sessions.
    ASSERT_EQ(QkCommPropertySet(mgr, "SUPL", "ENABLE", "TRUE"), 0);
    for (u16 type : {EQkMsgTime, EQkMsgPosition, EQkMsgEphemeris}) {
      ASSERT_EQ(QkCommSetMsgHandler(mgr, "SUPL", type, Capture, this), 0);
    }
  }
  void TearDown() override {
    engine_.reset();
    SimSuplUninstall();
    QkTimeClockRestorePreviousBias();
    QkOsClockThreadUnregister();
    EXPECT_EQ(QkOsClockUseHost(), 0);
  }

  // Sets the complete answer again, not just the model, and may be called in the middle of a test
  // to change what later sessions deliver.
  void SetModel(const TQkEphemerisData& set) {
    assistance_.week = kWeek;
    assistance_.seconds = kSeconds;
    assistance_.nanoseconds = kNanoseconds;
    assistance_.latitudeDeg = kLatitude;
    assistance_.longitudeDeg = kLongitude;
    assistance_.altitudeM = kAltitude;
    assistance_.haveModel = true;
    QkSuplEncodeModel(&set, assistance_.model);
    SimSuplSetAssistance(&assistance_);
  }
  void SetFaults(const TSimSuplFaults& faults) { SimSuplSetFaults(&faults); }

  // Stands in for the engine's own handlers. The type can carry flag bits, so it is masked before
  // it decides how the data pointer is cast.
  static int Capture(void* context, u16 type, u8, void* payload) {
    auto* self = static_cast<SuplTest*>(context);
    const auto* data = static_cast<const TQkCommMessageData*>(payload);
    Delivered d{static_cast<u16>(type & kQkMessageTypeMask)};
    d.kind = data->kind;
    d.source = data->source;
    if (d.type == EQkMsgTime) d.time = *static_cast<const TQkTimeMessage*>(data->data);
    if (d.type == EQkMsgPosition) d.position = *static_cast<const TQkAgpsPosition*>(data->data);
    if (d.type == EQkMsgEphemeris) {
      d.ephemeris = *static_cast<const TQkEphemerisData*>(data->data);
    }
    // The lock is taken after the payload has been copied and covers just the shared list.
    std::lock_guard<std::mutex> hold(self->lock_);
    self->delivered_.push_back(d);
    return 0;
  }

  // Returns copies in order of arrival, so the result stays valid while further messages come in.
  std::vector<Delivered> Of(u16 type) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Delivered> out;
    for (const Delivered& d : delivered_) {
      if (d.type == type) out.push_back(d);
    }
    return out;
  }

  // A container of one REQUEST entry.
  int Request(u16 type) {
    TQkCommMessage message{};
    message.count = 1;
    // The request bit makes the entry ask for data of this type; without it the entry would carry
    // the plain type.
    message.entries[0].type = static_cast<u16>(type | kQkMessageRequest);
    return QkCommProtocolRxSUPLSend(supl_, &message);
  }

  // Status texts sent so far that start with prefix.
  size_t Statuses(const std::string& prefix) {
    size_t n = 0;
    for (const TCapturedMessage& m : engine_->Sent(EQkMsgStatus)) {
      if (m.text.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  // Seconds to the microseconds of QkTimeSleep; a u32 holds up to about 4294 s.
  static void Sleep(double seconds) { QkTimeSleep(static_cast<u32>(seconds * 1e6)); }

  // Copied into the engine root by SetUp, so a derived fixture has to change it before calling
  // that.
  std::string serverFile_ = kEnabledFile;
  std::unique_ptr<EngineContext> engine_;
  TQkCommObject* supl_ = nullptr;
  TSimSuplAssistance assistance_;
  std::mutex lock_;
  std::vector<Delivered> delivered_;
};

TEST_F(SuplTest, TimeRequestStartsOneSessionWhoseAnswersArrive) {
  ASSERT_EQ(Request(EQkMsgTime), 0);
  EXPECT_EQ(SimSuplGetLog().sessions, 1u);
  // A request for time alone opens a session that also brings position and ephemeris. The mask is
  // the same one SuplBlockedTest finds left in pending.
  EXPECT_EQ(SimSuplGetLog().lastMask, 0x130);
  EXPECT_EQ(Statuses("SUPL START"), 1u);
  // The start-up configured the library from the server file.
  EXPECT_STREQ(SimSuplGetLog().fqdn, "supl.example.net");
  EXPECT_EQ(SimSuplGetLog().port, 7275);
  EXPECT_EQ(SimSuplGetLog().version[0], 1);

  Sleep(1.0);
  // A request too soon after a session still succeeds, but starts nothing.
  EXPECT_EQ(Request(EQkMsgTime), 0);  // 1 s after the session: no new one
  EXPECT_EQ(SimSuplGetLog().sessions, 1u);
  EXPECT_TRUE(Of(EQkMsgTime).empty());

  Sleep(1.5);  // the answers come 1.5 s after the start, while they are pending
  const std::vector<Delivered> times = Of(EQkMsgTime);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].kind, 1);
  EXPECT_EQ(times[0].source, 2);
  EXPECT_EQ(times[0].time.time.week, kWeek);  // broadcast 790 near the engine's week
  EXPECT_EQ(times[0].time.time.seconds, kSeconds);
  EXPECT_EQ(times[0].time.time.nanoseconds, kNanoseconds);
  EXPECT_DOUBLE_EQ(times[0].time.accuracy, 0.01);

  const std::vector<Delivered> positions = Of(EQkMsgPosition);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_DOUBLE_EQ(positions[0].position.latitude, kLatitude);
  EXPECT_DOUBLE_EQ(positions[0].position.longitude, kLongitude);
  EXPECT_DOUBLE_EQ(positions[0].position.altitude, kAltitude);
  // The location payload holds no time of its own. The expected stamp is that of the time answer,
  // not of the engine clock, which was set 60 s earlier.
  EXPECT_EQ(positions[0].position.timestamp.seconds, kSeconds);

  const std::vector<Delivered> models = Of(EQkMsgEphemeris);
  ASSERT_EQ(models.size(), 1u);
  const TQkEphemerisData sent = Model(1000);
  for (u8 s : {5, 12}) {
    // Two fields differ from what was sent: the week goes from 790 to 1814 and health from 3 to 0.
    // The others must arrive unchanged.
    const TQkEphemerisRecord& r = models[0].ephemeris.records[s];
    EXPECT_EQ(+r.week, kWeek);
    EXPECT_EQ(+r.health, 0);
    EXPECT_EQ(+r.t_oc, +sent.records[s].t_oc);
    EXPECT_EQ(+r.sqrtA, +sent.records[s].sqrtA);
    EXPECT_EQ(+r.M0, +sent.records[s].M0);
  }
  // With the three answers in, nothing is left pending.
  EXPECT_EQ(gSuplGlue.pending.load(), 0);

  char timeText[64];
  std::snprintf(timeText, sizeof timeText, "SUPL TIME RECEIVED, %d.%d.%d,", kWeek, kSeconds,
                kNanoseconds);
  EXPECT_EQ(Statuses(timeText), 1u);
  // The text gives the angles with six decimals and the altitude with two, so 519.5 appears as
  // 519.50.
  EXPECT_EQ(Statuses("SUPL LOCATION RECEIVED, 48.137154, 11.576124, 519.50"), 1u);
  EXPECT_EQ(Statuses("SUPL EPHEMERIS RECEIVED, 02"), 1u);
  EXPECT_EQ(Statuses("SUPL DeliverAssistData End"), 1u);

  // The set is kept in the ephemeris file, weeks resolved and healthy.
  TQkEphemerisData file{};
  ASSERT_EQ(QkAidingEphemerisLoad(&file, kQkSuplEphemerisFile, QKAIDING_FILE_QK_BINARY), 0);
  EXPECT_EQ(+file.records[12].week, kWeek);
  EXPECT_EQ(+file.records[12].sqrtA, +sent.records[12].sqrtA);
}

// The start-up's trace (server file values, the library calls) goes to stderr, off the NMEA
// of standard output, as tagged lines of the system log.
TEST_F(SuplTest, StartUpTraceIsTaggedSystemLogLines) {
  // Capturing starts after SetUp and still catches the trace, because the library is started by
  // the first request and not when the protocol is created.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Request(EQkMsgTime), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SorvaneEngine: read supl server is supl.example.net\n"), std::string::npos);
  EXPECT_NE(err.find("SorvaneEngine: read port num is 7275\n"), std::string::npos);
  std::istringstream lines(err);
  // Checks line by line, so a single untagged print during the start-up fails the test.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("SorvaneEngine: ", 0), 0u) << line;
  }
}

TEST_F(SuplTest, EphemerisRequestAloneStartsNoSession) {
  // Both requests are accepted with 0, yet neither is entered in the pending set nor opens a
  // session.
  EXPECT_EQ(Request(EQkMsgEphemeris), 0);
  EXPECT_EQ(Request(EQkMsgInitialEphemeris), 0);
  EXPECT_EQ(SimSuplGetLog().sessions, 0u);
  EXPECT_EQ(gSuplGlue.pending.load(), 0);
  EXPECT_EQ(Statuses("SUPL START"), 0u);
}

TEST_F(SuplTest, AnswersAfterThePendingExpiryAreDropped) {
  TSimSuplFaults faults;
  // Longer than the 2000 ms for which a request stays pending, so the answers are bound to come
  // too late.
  faults.sessionDelayMs = 5000;
  SetFaults(faults);
  ASSERT_EQ(Request(EQkMsgTime), 0);
  Sleep(3.0);
  // A request 3 s on finds the pending set older than 2000 ms and erases it.
  ASSERT_EQ(Request(EQkMsgEphemeris), 0);
  EXPECT_EQ(gSuplGlue.pending.load(), 0);
  EXPECT_EQ(SimSuplGetLog().sessions, 1u);
  Sleep(4.0);
  EXPECT_EQ(SimSuplGetLog().answered, 1u);
  EXPECT_TRUE(Of(EQkMsgTime).empty());
  EXPECT_TRUE(Of(EQkMsgPosition).empty());
  EXPECT_TRUE(Of(EQkMsgEphemeris).empty());
  EXPECT_EQ(Statuses("SUPL DeliverAssistData End"), 1u);
}

TEST_F(SuplTest, SameReferenceTimeIsDeliveredButNotSavedAgain) {
  TSimSuplFaults faults;
  faults.sessionDelayMs = 500;
  SetFaults(faults);
  const std::string file = engine_->Host(kQkSuplEphemerisFile);
  ASSERT_EQ(Request(EQkMsgTime), 0);
  Sleep(1.0);
  ASSERT_EQ(Of(EQkMsgEphemeris).size(), 1u);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // With the file removed, its presence after the next delivery tells whether the set was written
  // again.
  ASSERT_EQ(std::remove(file.c_str()), 0);

  // Brings the next request to 3.5 s after the first, far enough for a new session; the request
  // made after 1 s in the first test got none.
  Sleep(2.5);
  ASSERT_EQ(Request(EQkMsgPosition), 0);
  Sleep(1.0);
  EXPECT_EQ(Of(EQkMsgEphemeris).size(), 2u);
  EXPECT_NE(stat(file.c_str(), &info), 0);  // same set: not written again

  // New reference times make this a different set, which has to be written even though the
  // satellites are the same.
  SetModel(Model(1100));
  Sleep(2.5);
  ASSERT_EQ(Request(EQkMsgTime), 0);
  Sleep(1.0);
  EXPECT_EQ(Of(EQkMsgEphemeris).size(), 3u);
  EXPECT_EQ(stat(file.c_str(), &info), 0);  // a new set is saved
}

TEST_F(SuplTest, SplitRecordsAndStrayBytesAreDecodedWhole) {
  TSimSuplFaults faults;
  faults.sessionDelayMs = 200;
  faults.splitRecords = true;
  // Together with the split records this makes the reader both reassemble payloads and find the
  // next tag again.
  faults.strayBytes = true;
  SetFaults(faults);
  ASSERT_EQ(Request(EQkMsgTime), 0);
  Sleep(1.8);
  ASSERT_EQ(Of(EQkMsgTime).size(), 1u);
  EXPECT_EQ(Of(EQkMsgTime)[0].time.time.seconds, kSeconds);
  ASSERT_EQ(Of(EQkMsgPosition).size(), 1u);
  EXPECT_DOUBLE_EQ(Of(EQkMsgPosition)[0].position.longitude, kLongitude);
  ASSERT_EQ(Of(EQkMsgEphemeris).size(), 1u);
  EXPECT_EQ(+Of(EQkMsgEphemeris)[0].ephemeris.records[5].sqrtA, +Model(1000).records[5].sqrtA);
}

TEST_F(SuplTest, RecordsOutOfRangeGiveNoDataButALogLine) {
  LogCapture log;
  TSimSuplFaults faults;
  faults.sessionDelayMs = 200;
  faults.badValues = true;
  SetFaults(faults);
  ASSERT_EQ(Request(EQkMsgTime), 0);
  Sleep(2.0);
  EXPECT_TRUE(Of(EQkMsgTime).empty());
  EXPECT_TRUE(Of(EQkMsgPosition).empty());
  EXPECT_TRUE(Of(EQkMsgEphemeris).empty());
  // Each refused record leaves exactly one line, with the same codes the decoders log when called
  // directly. The 40 in the model's line is above the 32 that the decoder accepts.
  EXPECT_EQ(log.Count("x3b"), 1u);
  EXPECT_EQ(log.Count("x3c"), 1u);
  EXPECT_EQ(log.Count("x3d,40"), 1u);
  struct stat info {};
  // A refused model must not reach the ephemeris file either.
  EXPECT_NE(stat(engine_->Host(kQkSuplEphemerisFile).c_str(), &info), 0);
}

TEST_F(SuplTest, LibraryMayCallTheDeliveriesItself) {
  TSimSuplFaults faults;
  faults.sessionDelayMs = 200;
  faults.directCalls = true;
  SetFaults(faults);
  // A position request, like one for time, brings all three kinds of answer.
  ASSERT_EQ(Request(EQkMsgPosition), 0);
  Sleep(1.0);
  EXPECT_EQ(Of(EQkMsgTime).size(), 1u);
  EXPECT_EQ(Of(EQkMsgPosition).size(), 1u);
  EXPECT_EQ(Of(EQkMsgEphemeris).size(), 1u);
}

TEST_F(SuplTest, FailedStartUpIsRetriedByALaterRequest) {
  TSimSuplFaults faults;
  faults.neverReady = true;
  SetFaults(faults);
  // The wait for the library runs out and the error reaches the requester. The started flag stays
  // clear, which is what lets a later request try the start-up again.
  EXPECT_EQ(Request(EQkMsgTime), EQkTimeout);
  EXPECT_EQ(QkCommFlags(supl_) & kQkCommStarted, 0u);
  EXPECT_EQ(SimSuplGetLog().sessions, 0u);

  SetFaults(TSimSuplFaults{});
  Sleep(3.0);
  EXPECT_EQ(Request(EQkMsgTime), 0);
  EXPECT_NE(QkCommFlags(supl_) & kQkCommStarted, 0u);
  EXPECT_EQ(SimSuplGetLog().sessions, 1u);
  EXPECT_EQ(SimSuplGetLog().enables, 1u);  // the client is started once
}

TEST_F(SuplTest, RefusedSessionGivesGeneralError) {
  TSimSuplFaults faults;
  faults.refuseSession = true;
  SetFaults(faults);
  // The library's refusal is passed back to the requester as an error, unlike a request that
  // merely comes too soon, which returns 0.
  EXPECT_EQ(Request(EQkMsgTime), EQkGeneralError);
  EXPECT_EQ(SimSuplGetLog().refused, 1u);
}

TEST_F(SuplTest, DestroyEndsTheBlockedReaderAtOnce) {
  ASSERT_EQ(Request(EQkMsgTime), 0);  // reader started, waiting for a tag byte
  struct stat info {};
  ASSERT_EQ(stat(engine_->Host(kQkSuplFifoPath).c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Measured on the host's clock, not the virtual one: a reader that only ended when a blocking
  // read timed out would show up as real time spent.
  const auto begin = std::chrono::steady_clock::now();
  TQkCommObject* handle = supl_;
  EXPECT_EQ(QkCommProtocolRxSUPLDestroy(&handle), 0);
  const auto spent = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(spent, std::chrono::seconds(1));
  // The shared descriptor is back at -1, so nothing can go on using the closed pipe.
  EXPECT_EQ(gSuplGlue.pipe.load(), -1);
  EXPECT_EQ(SimSuplGetLog().disables, 1u);
}

TEST_F(SuplTest, PortPropertyRefusesValuesAbove65535) {
  TQkCommMgr* mgr = engine_->Data()->commMgr;
  LogCapture log;
  EXPECT_EQ(QkCommPropertySet(mgr, "SUPL", "SERVER-PORT", "7276"), 0);
  // The refused value is logged and leaves the property alone, so the port is still the 7276 set
  // just before.
  EXPECT_LT(QkCommPropertySet(mgr, "SUPL", "SERVER-PORT", "70000"), 0);
  EXPECT_EQ(log.Count("x3e,70000"), 1u);
  // The cast relies on the protocol's structure beginning with the comm object that the handle
  // points to.
  EXPECT_EQ(reinterpret_cast<TQkCommProtocolRxSupl*>(supl_)->serverPort, 7276);
}

// The server file decides: ENABLE other than "TRUE", or no ENABLE at all, keeps the requests
// pending without a session.
class SuplBlockedTest : public SuplTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The parameter has to be in place before the base SetUp, which copies it into the engine root.
  void SetUp() override {
    serverFile_ = GetParam();
    SuplTest::SetUp();
  }
};

TEST_P(SuplBlockedTest, RequestsStayPendingWithoutASession) {
  // The request itself succeeds; that it was held back shows only in the shared state checked
  // next.
  EXPECT_EQ(Request(EQkMsgTime), 0);
  // The full mask stays set because no session was started to answer it.
  EXPECT_EQ(gSuplGlue.pending.load(), 0x130);
  EXPECT_EQ(gSuplGlue.blocked.load(), 1);
  EXPECT_EQ(SimSuplGetLog().sessions, 0u);
  EXPECT_EQ(Statuses("SUPL START"), 0u);
}

// Each text gives a separate run with its own engine: one file switches ENABLE off, the other has
// a server address but no ENABLE.
INSTANTIATE_TEST_SUITE_P(
    ServerFiles, SuplBlockedTest,
    ::testing::Values("<PROPERTY NAME=\"ENABLE\" VALUE=\"FALSE\"/>\n",
                      "<PROPERTY NAME=\"SERVER-ADDRESS\" VALUE=\"supl.example.net\"/>\n"));

}  // namespace
