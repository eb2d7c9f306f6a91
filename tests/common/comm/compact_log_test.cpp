// The compact-log sink: batch header and entries, elapsed ticks, thread fields, thresholds,
// the 71-character XLOG pieces through a comm manager, and a protocol that logs under its own
// lock while another thread logs without pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/log.h"
#include "common/log_to_nmea.h"
#include "common/props/context.h"
#include "common/result_codes.h"

namespace {

std::mutex gPiecesLock;
std::vector<std::string> gPieces;
std::recursive_mutex gProtocolLock;  // the recording protocol's own lock (recursive, as the engine's)
std::atomic<bool> gLogInSend{false};

std::vector<std::string> Pieces() {
  std::lock_guard<std::mutex> hold(gPiecesLock);
  return gPieces;
}

int PieceSend(TQkCommObject*, TQkCommMessage* message) {
  std::lock_guard<std::recursive_mutex> hold(gProtocolLock);
  if (message->count == 1 && message->entries[0].type == EQkMsgXlog) {
    std::lock_guard<std::mutex> pieces(gPiecesLock);
    gPieces.emplace_back(static_cast<const char*>(message->entries[0].payload));
  }
  // A protocol that logs while it sends: the sending thread's own line is dropped.
  if (gLogInSend.load()) qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleComm, "PieceSend", "zz,%d", 1);
  return 0;
}
// A protocol's own thread that logs while it holds the protocol's lock: lines "e1,0".."e1,2999".
void LogUnderTheProtocolLock(std::atomic<int>& finished) {
  for (int i = 0; i < 3000; ++i) {
    std::lock_guard<std::recursive_mutex> hold(gProtocolLock);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleComm, "H", "e1,%d", i);
  }
  finished.fetch_add(1);
}
int Run(TQkCommObject*) { return 0; }
int Create(TQkCommObject*, void*) { return 0; }
int Destroy(TQkCommObject**) { return 0; }
int Incoming(TQkCommObject*, const void*, u32) { return 0; }

const TQkCommObjectDescriptor kPieceRecorder = {
    .instanceSize = sizeof(TQkCommObject),
    .kind = kQkCommKindProtocol,
    .properties = nullptr,
    .create = Create,
    .start = Run,
    .stop = Run,
    .destroy = Destroy,
    .send = {.protocol = PieceSend},
    .incoming = {.handleIncoming = Incoming},
    .connect = nullptr,
    .disconnect = nullptr,
};

TQkAgpsTime At(u16 week, u32 seconds) {
  TQkAgpsTime t{};
  t.week = week;
  t.seconds = seconds;
  return t;
}

class CompactSink : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(gPiecesLock);
      gPieces.clear();
    }
    gLogInSend.store(false);
    QkContextClear();
    ASSERT_EQ(QkXLogToNmeaCreate(&sink_), 0);
    s_ = reinterpret_cast<TQkXLogToNmea*>(sink_);
  }
  void TearDown() override {
    if (mgr_ != nullptr) {
      QkCommDestroy(&mgr_);
      QkCommMgrRegisterDescriptor("NMEA", nullptr);
    }
    sink_->stop(sink_);
    QkContextClear();
  }
  // A comm manager registered as "COMMMGR" whose "X" protocol records XLOG pieces.
  void UseManager() {
    ASSERT_EQ(QkCommMgrRegisterDescriptor("NMEA", &kPieceRecorder), 0);
    ASSERT_EQ(QkCommCreate(&mgr_, nullptr), 0);
    ASSERT_EQ(QkCommCreateObject(mgr_, "X", "NMEA", nullptr), 0);
    ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgXlog, "X"), 0);
    ASSERT_EQ(QkContextRegister("COMMMGR", mgr_), 0);
  }
  int Print(const char* line, TQkAgpsTime t, const char* thread = "_FM_") {
    return QkXLogToNmeaPrint(sink_, line, &t, 0, thread, 0);
  }
  std::string Batch() { return std::string(s_->batch, s_->length); }
  // Every line of every module goes to this sink.
  TQkLogControl* ReportEveryLine() {
    TQkLogControl* c = QkLogControlPtr();
    c->level.store(9);
    c->moduleFilter.store(0xFFFFFFFFu);
    c->flags.store(kQkLogInitFlags);
    sink_->flags.fetch_or(kQkLogSinkEnabled);
    c->compactSink.store(sink_);
    c->compactReporterOn.store(1);
    return c;
  }
  // Joins the two threads once both counted themselves finished; a deadlock ends the run (the
  // threads could not be joined).
  static void JoinBoth(std::thread& a, std::thread& b, const std::atomic<int>& finished,
                       const char* what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finished.load() < 2 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (finished.load() < 2) {
      ADD_FAILURE() << what << " deadlocked";
      std::_Exit(1);
    }
    a.join();
    b.join();
  }
  TQkLogSink* sink_ = nullptr;
  TQkXLogToNmea* s_ = nullptr;
  TQkCommMgr* mgr_ = nullptr;
};

TEST_F(CompactSink, CreatedDisabledWithTheFirstThreshold) {
  EXPECT_STREQ(sink_->name, "NMEA");
  EXPECT_EQ(sink_->flags.load(), 0u);
  EXPECT_EQ(s_->threshold, kQkXLogFirstThreshold);
  EXPECT_EQ(QkXLogToNmeaPrint(nullptr, "x", nullptr, 0, nullptr, 0), EQkInvalidArgument);
  EXPECT_EQ(QkXLogToNmeaPrint(sink_, nullptr, nullptr, 0, nullptr, 0), EQkNullPointer);
  EXPECT_EQ(QkXLogToNmeaPrint(sink_, "", nullptr, 0, nullptr, 0), EQkGeneralError);
}

TEST_F(CompactSink, HeaderAndEntryOfTheExample) {
  ASSERT_EQ(Print("d6,Timer Roundup,-4107,EAgpsHwSyncTimerRoundup", At(2000, 345600)), 0);
  EXPECT_EQ(Batch(), "VER,0.0,3,7d054600;00,_FM_,d6,Timer Roundup,-4107,EAgpsHwSyncTimerRoundup;");
}

TEST_F(CompactSink, ThreadFields) {
  struct Case { const char* name; const char* field; };
  const Case cases[] = {{"_FM_", "_FM_"}, {"MaintenanceThread", "Main"}, {"OT", "OT"}, {nullptr, "NONE"}};
  for (const Case& c : cases) {
    s_->length = 0;
    s_->head.flags.fetch_or(kQkXLogHeaderDue);
    ASSERT_EQ(Print("a1", At(2000, 10), c.name), 0);
    EXPECT_EQ(Batch(), std::string("VER,0.0,3,7d00000a;00,") + c.field + ",a1;");
  }
}

TEST_F(CompactSink, ElapsedTicksAndNewHeaders) {
  UseManager();
  ASSERT_EQ(Print("a1", At(2000, 1000)), 0);
  ASSERT_EQ(Print("a2", At(2000, 1255)), 0);  // 255 s later
  EXPECT_EQ(Batch(), "VER,0.0,3,7d0003e8;00,_FM_,a1;ff,_FM_,a2;");
  ASSERT_EQ(Print("a3", At(2000, 900)), 0);   // earlier than the header
  EXPECT_EQ(Batch().substr(Batch().size() - 11), "00,_FM_,a3;");
  ASSERT_EQ(Print("a4", At(2000, 1256)), 0);  // 256 s: the batch goes, a new one starts
  EXPECT_EQ(Batch(), "VER,0.0,3,7d0004e8;00,_FM_,a4;");
  std::string sent;
  for (const std::string& p : Pieces()) sent += p;
  EXPECT_EQ(sent, "VER,0.0,3,7d0003e8;00,_FM_,a1;ff,_FM_,a2;00,_FM_,a3;");
  EXPECT_EQ(s_->threshold, kQkXLogThreshold);
  // Across a week: elapsed counts the weeks.
  ASSERT_EQ(Print("a5", At(2001, 0)), 0);
  EXPECT_EQ(Batch().substr(0, 19), "VER,0.0,3,7d100000;");
}

TEST_F(CompactSink, BatchGoesOutIn71CharacterPieces) {
  UseManager();
  std::string batch(300, 'x');
  std::memcpy(s_->batch, batch.data(), batch.size());
  s_->length = 300;
  ASSERT_EQ(QkXLogSendMessages(sink_), 0);
  const std::vector<std::string> pieces = Pieces();
  ASSERT_EQ(pieces.size(), 5u);
  const size_t sizes[] = {71, 71, 71, 71, 16};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(pieces[i].size(), sizes[i]);
  EXPECT_EQ(s_->length, 0u);
  EXPECT_NE(sink_->flags.load() & kQkXLogHeaderDue, 0u);
  EXPECT_EQ(QkXLogSendMessages(sink_), 0);  // empty: nothing sent
  EXPECT_EQ(Pieces().size(), 5u);
}

TEST_F(CompactSink, FirstBatchAt568ThenAt284) {
  UseManager();
  const std::string text(40, 't');  // entries of 49 characters
  std::vector<size_t> batches;       // characters of each batch sent
  size_t sentBefore = 0;
  for (int i = 0; i < 40 && batches.size() < 3; ++i) {
    ASSERT_EQ(Print(text.c_str(), At(2000, 100)), 0);
    size_t sent = 0;
    for (const std::string& p : Pieces()) sent += p.size();
    if (sent > sentBefore) batches.push_back(sent - sentBefore);
    sentBefore = sent;
  }
  ASSERT_GE(batches.size(), 2u);
  EXPECT_GE(batches[0], kQkXLogFirstThreshold);
  EXPECT_LT(batches[0], kQkXLogFirstThreshold + 49);
  EXPECT_GE(batches[1], kQkXLogThreshold);
  EXPECT_LT(batches[1], kQkXLogThreshold + 49);
}

// One thread logs without pause; another logs while holding the protocol's lock, which the
// sending path needs too. Neither may wait on the other, and what was sent must still parse.
TEST_F(CompactSink, LoggingWhileAProtocolLogsUnderItsLockDoesNotDeadlock) {
  UseManager();
  TQkLogControl* c = ReportEveryLine();
  gLogInSend.store(true);

  std::atomic<int> finished{0};
  std::thread logger([&] {
    for (int i = 0; i < 3000; ++i) qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "L", "d6,%d,line", i);
    finished.fetch_add(1);
  });
  std::thread holder(LogUnderTheProtocolLock, std::ref(finished));
  JoinBoth(logger, holder, finished, "the two logging threads");
  c->compactReporterOn.store(0);
  c->compactSink.store(nullptr);

  std::string all;
  for (const std::string& p : Pieces()) {
    EXPECT_LE(p.size(), kQkXLogPiece);
    all += p;
  }
  ASSERT_FALSE(all.empty());
  const std::regex header("VER,0\\.0,3,[0-9a-f]+");
  const std::regex entry("[0-9a-f]{2},[^,;]{1,4},(d6,[0-9]+,line|e1,[0-9]+)");
  size_t start = 0;
  int entries = 0;
  ASSERT_EQ(all.back(), ';');
  while (start < all.size()) {
    const size_t end = all.find(';', start);
    const std::string token = all.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(token, header) || std::regex_match(token, entry)) << token;
    entries += std::regex_match(token, entry) ? 1 : 0;
    start = end + 1;
  }
  EXPECT_GT(entries, 100);
  EXPECT_EQ(all.find("zz,"), std::string::npos);  // lines logged from inside the send
}

// One thread sends other messages through the manager (it holds the manager's lock and then
// waits for the protocol's); another holds the protocol's lock and logs. The log sink must
// not wait for the manager then, and the lines it could not send go out later.
TEST_F(CompactSink, ASenderWaitingForAProtocolThatLogsUnderItsLockDoesNotDeadlock) {
  UseManager();
  ASSERT_EQ(QkCommAttachProtocol(mgr_, EQkMsgPosition, "X"), 0);
  TQkLogControl* c = ReportEveryLine();

  std::atomic<int> finished{0};
  std::thread sender([&] {
    for (int i = 0; i < 3000; ++i) {
      TQkCommMessage message{};
      message.count = 1;
      message.entries[0].type = EQkMsgPosition;
      QkCommMgrSend(mgr_, &message, nullptr);
    }
    finished.fetch_add(1);
  });
  std::thread holder(LogUnderTheProtocolLock, std::ref(finished));
  JoinBoth(sender, holder, finished, "the sender and the logging protocol");
  // With the manager free again, the next send takes what waited.
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleComm, "H", "e1,%d", 3000);
  c->compactReporterOn.store(0);
  c->compactSink.store(nullptr);
  EXPECT_EQ(QkXLogSendMessages(sink_), EQkOk);
  EXPECT_EQ(s_->outboxCount, 0u);
  std::string all;
  for (const std::string& p : Pieces()) all += p;
  EXPECT_NE(all.find("e1,3000;"), std::string::npos);
}

}  // namespace
