// Text log sinks: FILE buffering, flush thresholds and file roll-over under a temporary PATH,
// TRACE keeping the first lines, STDOUT bytes through a pipe, the TCP reporter against a
// loopback listener, and the factory rows QkLogInit builds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "comm_test_support.h"
#include "common/file.h"
#include "common/log.h"
#include "common/log_sinks.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "support/temp_root.h"

namespace {

// A path that cannot be opened gives an empty string, the same as an empty file; HostSize tells
// the two apart.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The -1 marks a file that does not exist yet, which a size of 0 could not.
off_t HostSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Each test gets its own FILE sink and an empty context, so the sink has no PATH until the test
// calls UsePath.
class FileSink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context outlives a single test, so an entry left by an earlier one would already give
    // the sink a PATH.
    QkContextClear();
    ASSERT_EQ(QkLogToFileCreate(&sink_), 0);
    // The same object seen as its full type, which gives the tests the used and fileBytes
    // counters.
    file_ = reinterpret_cast<TQkLogToFile*>(sink_);
  }
  void TearDown() override {
    sink_->stop(sink_);
    QkContextClear();
  }
  void UsePath() { ASSERT_EQ(QkContextRegister("PATH", const_cast<char*>(path_)), 0); }
  // The line holds exactly length bytes with no line end, so the counters can be checked exactly:
  // Print(20, 'c') adds 20 to used.
  int Print(u32 length, char fill, u32 flags = 0) {
    std::string line(length, fill);
    return sink_->print.text(sink_, line.c_str(), flags);
  }
  // The index is padded to five digits: LogFile(1) is the host path of /data/Logs/log00001.txt.
  std::string LogFile(int index) {
    char name[32];
    std::snprintf(name, sizeof(name), "/data/Logs/log%05d.txt", index);
    return root_.Host(name);
  }
  TempRoot root_;
  const char* path_ = "/data/";
  TQkLogSink* sink_ = nullptr;
  TQkLogToFile* file_ = nullptr;
};

// A missing sink, a missing text and an empty text each have their own code. A fresh FILE sink has
// no flag set, yet its print function already accepts lines in the other tests.
TEST_F(FileSink, ArgumentsAndEmptyLines) {
  EXPECT_EQ(sink_->print.text(nullptr, "x", 0), EQkInvalidArgument);
  EXPECT_EQ(sink_->print.text(sink_, nullptr, 0), EQkNullPointer);
  EXPECT_EQ(sink_->print.text(sink_, "", 0), EQkGeneralError);
  EXPECT_STREQ(sink_->name, "FILE");
  EXPECT_EQ(sink_->flags.load(), 0u);
}

TEST_F(FileSink, FlushesBeforePassingTheThresholdUnlessSuspended) {
  UsePath();
  ASSERT_EQ(Print(399990, 'a'), 0);
  EXPECT_EQ(file_->used, 399990u);
  ASSERT_EQ(Print(20, 'b', kQkLogFlagFlushSuspended), 0);  // suspended: appended
  EXPECT_EQ(file_->used, 400010u);
  EXPECT_EQ(HostSize(LogFile(1)), -1);
  ASSERT_EQ(Print(20, 'c'), 0);  // flushes the 400,010 first
  EXPECT_EQ(file_->used, 20u);
  EXPECT_EQ(HostSize(LogFile(1)), 400010);
  const std::string content = ReadHost(LogFile(1));
  // The suspended line sits behind the 399,990 earlier bytes, so the flush kept the order of
  // printing.
  EXPECT_EQ(content.substr(399990), std::string(20, 'b'));
  // Above 500,000 a suspended flush refuses the line.
  file_->used = 499990;
  // 499,990 + 20 = 500,010 bytes would pass the limit. Setting used by hand gets close to it
  // without printing that much.
  EXPECT_EQ(Print(20, 'd', kQkLogFlagFlushSuspended), EQkGeneralError);
}

// Two lines of 250,000 fill the buffer to exactly 500,000, which is still accepted, and one flush
// puts them all in file 1. That file has then had its half million, so the next 100,000 bytes open
// file 2.
TEST_F(FileSink, RollsToTheNextFileAfterHalfAMillionBytes) {
  UsePath();
  ASSERT_EQ(Print(250000, 'a', kQkLogFlagFlushSuspended), 0);
  ASSERT_EQ(Print(250000, 'b', kQkLogFlagFlushSuspended), 0);
  ASSERT_EQ(sink_->flush(sink_), 0);
  ASSERT_EQ(Print(100000, 'c', kQkLogFlagFlushSuspended), 0);
  ASSERT_EQ(sink_->flush(sink_), 0);
  EXPECT_EQ(HostSize(LogFile(1)), 500000);
  EXPECT_EQ(HostSize(LogFile(2)), 100000);
  EXPECT_EQ(file_->used, 0u);
}

// A full disk cuts the flush: the error, not a success, and the bytes that did reach the
// file are counted towards its roll-over.
TEST_F(FileSink, ACutFlushIsAnError) {
  UsePath();
  ASSERT_EQ(Print(12000, 'a', kQkLogFlagFlushSuspended), 0);
  // The hook halves the count of each write. Of 12,000 buffered bytes only 2,500 arrive, which
  // fits a flush that asks for 5,000 at a time and stops at the first short write.
  QkFileSetWriteLimitHook([](FILE*, u32, u32 count) -> u32 { return count / 2; });
  const int rc = sink_->flush(sink_);
  // Removed before the first check, because the hook belongs to no sink and would go on cutting
  // the writes of later tests.
  QkFileSetWriteLimitHook(nullptr);
  EXPECT_EQ(rc, EQkGeneralError);
  EXPECT_EQ(HostSize(LogFile(1)), 2500);
  EXPECT_EQ(file_->fileBytes, 2500u);
  ASSERT_EQ(Print(10, 'b', kQkLogFlagFlushSuspended), 0);
  EXPECT_EQ(sink_->flush(sink_), 0);
  // 2,500 + 10 = 2,510: only the new line is added, so the bytes the cut flush could not write are
  // gone from the buffer and are not tried again.
  EXPECT_EQ(HostSize(LogFile(1)), 2510);
}

// A flush that finds no PATH reports it and keeps the 100 bytes, so lines logged before the path
// is known reach the file with the first flush after UsePath.
TEST_F(FileSink, WithoutPathTheTextStaysBuffered) {
  ASSERT_EQ(Print(100, 'a'), 0);
  EXPECT_EQ(sink_->flush(sink_), EQkBadConfiguration);
  EXPECT_EQ(file_->used, 100u);
  UsePath();
  EXPECT_EQ(sink_->flush(sink_), 0);
  EXPECT_EQ(ReadHost(LogFile(1)), std::string(100, 'a'));
}

// Where FILE would flush, TRACE closes itself: with 400,010 bytes held, the next ordinary line
// sets full and is dropped. Print still returns 0, so the result does not tell a kept line from a
// dropped one.
TEST(TraceSink, KeepsTheFirstLinesOnlyWhileFlushesRunFree) {
  TQkLogSink* sink = nullptr;
  ASSERT_EQ(QkLogToFileTraceCreate(&sink), 0);
  auto* trace = reinterpret_cast<TQkLogToTrace*>(sink);
  EXPECT_STREQ(sink->name, "FILE-TRACE");
  const std::string big(399990, 'a');
  ASSERT_EQ(sink->print.text(sink, big.c_str(), 0), 0);
  ASSERT_EQ(sink->print.text(sink, std::string(20, 'b').c_str(), kQkLogFlagFlushSuspended), 0);
  EXPECT_EQ(trace->used, 400010u);
  ASSERT_EQ(sink->print.text(sink, "late line", 0), 0);  // marks it full
  EXPECT_EQ(trace->full, 1);
  // The suspended flag let 20 bytes in earlier; once full is set it no longer helps.
  ASSERT_EQ(sink->print.text(sink, "later", kQkLogFlagFlushSuspended), 0);
  EXPECT_EQ(trace->used, 400010u);  // a full trace ignores everything
  EXPECT_EQ(sink->flush(sink), 0);
  sink->stop(sink);
}

// Replaces standard output by a pipe for the life of the object.
class StdoutPipe {
 public:
  StdoutPipe() {
    // Text still waiting in the stdio buffer would otherwise come out into the pipe and mix with
    // the captured bytes.
    fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (::pipe(fds_) != 0) std::abort();
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
  }
  // Also restores standard output when a failed ASSERT leaves the test before Take.
  ~StdoutPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
  }
  // Works once per object, since standard output is the real one again afterwards. Nothing reads
  // the pipe before this call, so the captured text must fit the pipe's capacity or the writer
  // blocks.
  std::string Take() {
    ::dup2(saved_, STDOUT_FILENO);  // ends the write side so the read sees the end
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

TEST(StdoutSink, WritesTheLinesUnchanged) {
  TQkLogSink* sink = nullptr;
  ASSERT_EQ(QkLogToStdoutCreate(&sink), 0);
  EXPECT_STREQ(sink->name, "STDIO");
  EXPECT_EQ(sink->flags.load(), kQkLogSinkEnabled);
  // gtest reports failures on standard output too, so a failed check between here and Take would
  // show up in the captured text.
  StdoutPipe pipe;
  ASSERT_EQ(sink->print.text(sink, "first $GP*1\r\n", 0), 0);
  ASSERT_EQ(sink->print.text(sink, "second\r\n", 0), 0);
  EXPECT_EQ(sink->print.text(sink, "", 0), EQkGeneralError);
  EXPECT_EQ(pipe.Take(), "first $GP*1\r\nsecond\r\n");
  sink->stop(sink);
}

TEST(UartSink, PortNumberAtLoadMeansNoSink) {
  ASSERT_EQ(gLogToSerial_PortNumber, 255);
  // Starts as a non-null value so that the null check below proves that the failed call cleared
  // it.
  TQkLogSink* sink = reinterpret_cast<TQkLogSink*>(1);
  EXPECT_LT(QkLogToUartCreate(&sink), 0);
  EXPECT_EQ(sink, nullptr);
}

// Port 102 means /dev/ttyV2, the name under which the Pty appears in the temporary root, so the
// sink opens the pseudo-terminal like a real port.
TEST(UartSink, LinesReachThePort) {
  TempRoot root;
  ::mkdir(root.Host("/dev").c_str(), 0755);
  Pty pty(root.Host("/dev/ttyV2"));
  gLogToSerial_PortNumber = 102;
  TQkLogSink* sink = nullptr;
  ASSERT_EQ(QkLogToUartCreate(&sink), 0);
  // Put back as soon as the sink exists, because the factory test expects no SERIAL sink; the open
  // sink keeps its port.
  gLogToSerial_PortNumber = 255;
  EXPECT_STREQ(sink->name, "SERIAL");
  ASSERT_EQ(sink->print.text(sink, "text line\r\n", 0), 0);
  EXPECT_EQ(pty.ReadMaster(11, kPatienceMs), "text line\r\n");
  EXPECT_EQ(sink->flush(sink), 0);
  sink->stop(sink);
}

class TcpSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkLogToTcpCreate(&sink_), 0);
    tcp_ = reinterpret_cast<TQkLogToTcp*>(sink_);
    // Port and pause have to be set before the first enabled line, which starts the reporter on
    // its own thread.
    tcp_->peerPort = listener_.port();
    tcp_->retryPauseMs = 20;
  }
  void TearDown() override {
    if (sink_ != nullptr) sink_->stop(sink_);
  }
  u32 Flags() { return sink_->flags.load(); }
  Listener listener_;
  TQkLogSink* sink_ = nullptr;
  TQkLogToTcp* tcp_ = nullptr;
};

// A disabled sink answers 0 and starts nothing. The first enabled line only triggers the
// connection, so the first bytes the peer sees are those of the second line.
TEST_F(TcpSink, ConnectsOnTheFirstLineAndSendsLaterOnes) {
  EXPECT_EQ(sink_->print.text(sink_, "dropped\r\n", 0), 0);  // disabled
  EXPECT_EQ(tcp_->reporter, nullptr);
  sink_->flags.fetch_or(kQkLogTcpEnabled);
  ASSERT_EQ(sink_->print.text(sink_, "first\r\n", 0), 0);  // starts the reporter, dropped
  const int peer = listener_.Accept(kPatienceMs);
  ASSERT_GE(peer, 0);
  // Accept returning does not mean the reporter has noticed its connection yet; a line printed
  // before the flag is up could be dropped like the first.
  ASSERT_TRUE(WaitFor([&] { return (Flags() & kQkLogTcpConnected) != 0; }, kPatienceMs));
  EXPECT_NE(Flags() & kQkLogTcpThreadStarted, 0u);
  ASSERT_EQ(sink_->print.text(sink_, "second\r\n", 0), 0);
  EXPECT_EQ(Listener::ReadSome(peer, 8, kPatienceMs), "second\r\n");
  // The peer goes: the reporter's receives fail and it switches itself off, closing the socket.
  ::close(peer);
  ASSERT_TRUE(WaitFor([&] { return (Flags() & (kQkLogTcpEnabled | kQkLogTcpConnected)) == 0; }, kPatienceMs));
  // The flags drop first; the reporter closes the socket on its way out, a moment later.
  EXPECT_TRUE(WaitFor([&] { return tcp_->socket.load() == 0; }, kPatienceMs));
}

// Once the reporter gives up, the enabled, connected and thread-started flags are all down, and
// attempts keeps the final count.
TEST_F(TcpSink, FourFailedAttemptsSwitchTheReporterOff) {
  listener_.Close();  // nobody listens on the port any more
  sink_->flags.fetch_or(kQkLogTcpEnabled);
  ASSERT_EQ(sink_->print.text(sink_, "line\r\n", 0), 0);
  ASSERT_TRUE(WaitFor([&] { return (Flags() & kQkLogTcpEnabled) == 0; }, kPatienceMs));
  EXPECT_EQ(tcp_->attempts.load(), 4u);
  EXPECT_EQ(Flags() & (kQkLogTcpThreadStarted | kQkLogTcpConnected), 0u);
}

TEST(LogFactory, InitBuildsTheTextSinksAndServerModeAccessors) {
  ASSERT_EQ(QkLogInit(), 0);
  TQkLogControl* c = QkLogControlPtr();
  // The order matters as well: the next test picks FILE-TRACE and STDIO by their indexes 1 and 2.
  const char* names[] = {"FILE", "FILE-TRACE", "STDIO", "TCP"};  // no SERIAL at port 255
  for (u32 i = 0; i < 4; ++i) {
    ASSERT_NE(c->textSinks[i].load(), nullptr);
    EXPECT_STREQ(c->textSinks[i].load()->name, names[i]);
  }
  EXPECT_EQ(c->textSinks[4].load(), nullptr);
  TQkLogSink* tcp = c->textSinks[3].load();
  tcp->flags.fetch_or(kQkLogTcpEnabled);
  // Starts at 9 so that reading 0 proves the getter wrote it.
  u8 on = 9;
  ASSERT_EQ(GetLogTCPReporterServer(&on), 0);
  EXPECT_EQ(on, 0);
  ASSERT_EQ(SetLogTCPReporterServer(1), 0);
  ASSERT_EQ(GetLogTCPReporterServer(&on), 0);
  EXPECT_EQ(on, 1);
  ASSERT_EQ(SetLogTCPReporterServer(0), 0);
  EXPECT_EQ(tcp->flags.load(), kQkLogTcpEnabled);  // only the server bit changed
  EXPECT_EQ(QkLogStop(), 0);
  EXPECT_EQ(GetLogTCPReporterServer(&on), EQkNotFound);
}

TEST(LogFactory, TextLinesReachEnabledSinks) {
  ASSERT_EQ(QkLogInit(), 0);
  TQkLogControl* c = QkLogControlPtr();
  // Level 9 and a filter with every bit set let the line through, so only the sinks' own flags
  // decide where it goes.
  c->level.store(9);
  c->moduleFilter.store(0xFFFFFFFFu);
  c->flags.store(kQkLogFlagSystem | kQkLogFlagLevel);
  c->textReporterOn.store(1);
  TQkLogSink* trace = c->textSinks[1].load();
  trace->flags.fetch_or(kQkLogSinkEnabled);
  c->textSinks[2].load()->flags.store(0);  // keep the test's stdout clean
  qklog_with_arguments(QKLOG_INFO, kQkLogModuleComm, "Fn", "ab,%d\r\n", 7);
  auto* t = reinterpret_cast<TQkLogToTrace*>(trace);
  // The two control flags put module and level before the text, and the function name Fn stays
  // out. The string is built from used, so the check does not depend on a terminating zero.
  EXPECT_EQ(std::string(t->buffer, t->used), "COMM    INFO : ab,7\r\n");
  QkLogStop();
}

}  // namespace
