// The eight interface types under the comm manager, with a recording protocol on top: SERIAL
// over a pseudo-terminal, TCP against a loopback listener, STDIO over pipes, TRACE, IFILE,
// CALLBACK and LOG.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comm_test_support.h"
#include "common/comm/comm_mgr.h"
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/file.h"
#include "common/props/context.h"
#include "common/props/property.h"
#include "common/result_codes.h"
#include "common/serial_port.h"
#include "support/temp_root.h"

namespace {

// What the recording protocol received from its interfaces, one entry per HandleIncoming.
std::mutex gIncomingLock;
std::vector<std::string> gIncoming;

// Hands out a copy made under the lock, because receiver threads may append while the test looks
// at it.
std::vector<std::string> Incoming() {
  std::lock_guard<std::mutex> hold(gIncomingLock);
  return gIncoming;
}

// For checks on a byte stream, where the split into deliveries is not fixed: "$PQK" and "CMD\r\n"
// count the same as one piece.
std::string IncomingJoined() {
  std::string all;
  for (const std::string& s : Incoming()) all += s;
  return all;
}

// Copies the bytes at once, by length, so the record neither depends on the interface's buffer
// afterwards nor stops at a NUL.
int ProtocolIncoming(TQkCommObject*, const void* bytes, u32 length) {
  std::lock_guard<std::mutex> hold(gIncomingLock);
  gIncoming.emplace_back(static_cast<const char*>(bytes), length);
  return 0;
}

int ProtocolRun(TQkCommObject*) { return 0; }
int ProtocolDestroy(TQkCommObject**) { return 0; }
int ProtocolCreate(TQkCommObject*, void*) { return 0; }
// Nothing is sent through the protocol: the tests call the interface's own send function instead.
int ProtocolSend(TQkCommObject*, TQkCommMessage*) { return 0; }

// SetUp registers this under "NMEA", the type Make asks for. The object needs no fields of its
// own, since what it receives goes to gIncoming.
const TQkCommObjectDescriptor kRecorder = {
    .instanceSize = sizeof(TQkCommObject),
    .kind = kQkCommKindProtocol,
    .properties = nullptr,
    .create = ProtocolCreate,
    .start = ProtocolRun,
    .stop = ProtocolRun,
    .destroy = ProtocolDestroy,
    .send = {.protocol = ProtocolSend},
    .incoming = {.handleIncoming = ProtocolIncoming},
    .connect = nullptr,
    .disconnect = nullptr,
};

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Interfaces : public ::testing::Test {
 protected:
  // Descriptors are registered before the manager is used, because Make creates its objects by
  // type name.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(gIncomingLock);
      gIncoming.clear();
    }
    QkContextClear();
    ASSERT_EQ(QkCommInterfacesRegister(), 0);
    ASSERT_EQ(QkCommMgrRegisterDescriptor("NMEA", &kRecorder), 0);
    ASSERT_EQ(QkCommCreate(&mgr_, nullptr), 0);
  }
  // The factory table, the serial ports and the context are global and outlive the manager, so
  // they are reset here or the next test would start with this one's entries. A row with a null
  // name ends the table.
  void TearDown() override {
    QkCommStop(mgr_);
    QkCommDestroy(&mgr_);
    // Every descriptor the registration put in the factory table, and the serial ports.
    for (TQkLookupEntry* row = qkCommMgrFactoryObj; row->name != nullptr; ++row) {
      QkCommMgrRegisterDescriptor(row->name, nullptr);
    }
    QkSerialPortTableReset();
    QkContextClear();
  }
  // Creates interface "IF" of the type and protocol "P" on it.
  TQkCommObject* Make(const char* type) {
    // These are EXPECT and not ASSERT because a fatal assertion needs a function returning void.
    // If the lookup fails the result can be null.
    EXPECT_EQ(QkCommCreateObject(mgr_, "IF", type, nullptr), 0);
    EXPECT_EQ(QkCommCreateObject(mgr_, "P", "NMEA", nullptr), 0);
    EXPECT_EQ(QkCommAttachInterface(mgr_, "P", "IF"), 0);
    TQkCommObject* object = nullptr;
    EXPECT_EQ(FindObject(mgr_, "IF", kQkCommKindInterface, &object), 0);
    return object;
  }
  // Values go in as text through the property table, numbers included, the way "101" sets
  // PortNumber. The result is the property's own code, so a test can check a refusal.
  static int Set(TQkCommObject* object, const char* name, const char* text) {
    TQkVariant v{};
    v.kind = EQkVariantText;
    v.value.text = text;
    return QkPropertySet(object->properties, name, &v, object);
  }
  static std::string GetText(TQkCommObject* object, const char* name) {
    TQkVariant v{};
    // "?" stands for a failed read or a value that is not text; it matches none of the values the
    // tests expect.
    if (QkPropertyGet(object->properties, name, &v, object) < 0 || v.kind != EQkVariantText) return "?";
    return v.value.text;
  }
  // Calls the interface directly, past the manager and the protocol, so the test sees the
  // interface's own result code.
  static int Send(TQkCommObject* object, const std::string& bytes) {
    return object->descriptor->send.interface(object, bytes.data(), static_cast<u32>(bytes.size()));
  }
  TQkCommMgr* mgr_ = nullptr;
};

TEST_F(Interfaces, SerialPadsShortWritesAndDeliversWhatItReads) {
  TempRoot root;
  ::mkdir(root.Host("/dev").c_str(), 0755);
  // The link has to be there before QkCommStart opens the port. In this test port 101 goes with
  // ttyV1 and 102 with ttyV2.
  Pty pty(root.Host("/dev/ttyV1"));
  TQkCommObject* serial = Make("SERIAL");
  ASSERT_NE(serial, nullptr);
  ASSERT_EQ(Set(serial, "PortNumber", "101"), 0);
  ASSERT_EQ(Set(serial, "OUT-MIN-LEN", "80"), 0);
  ASSERT_EQ(Set(serial, "OUT-PAD-CHAR", "*"), 0);
  ASSERT_EQ(Set(serial, "ParityBit", "EVEN"), 0);
  EXPECT_EQ(Set(serial, "ParityBit", "SIDEWAYS"), 0);  // unknown: setting kept
  EXPECT_EQ(GetText(serial, "ParityBit"), "EVEN");
  ASSERT_EQ(Set(serial, "StopBit", "1.5"), 0);
  EXPECT_EQ(GetText(serial, "StopBit"), "1.5");
  ASSERT_EQ(QkCommStart(mgr_), 0);
  ASSERT_TRUE(QkCommIfStarted(serial));

  const std::string shortLine(70, 'a');
  ASSERT_EQ(Send(serial, shortLine), 0);
  // 70 characters against a minimum of 80 give 10 pad characters; the 90 sent next are over the
  // minimum and go out unchanged.
  EXPECT_EQ(pty.ReadMaster(80, kPatienceMs), shortLine + std::string(10, '*'));
  const std::string longLine(90, 'b');
  ASSERT_EQ(Send(serial, longLine), 0);
  EXPECT_EQ(pty.ReadMaster(90, kPatienceMs), longLine);
  // A larger minimum set later gets a larger pad.
  ASSERT_EQ(Set(serial, "OUT-MIN-LEN", "120"), 0);
  ASSERT_EQ(Send(serial, shortLine), 0);
  EXPECT_EQ(pty.ReadMaster(120, kPatienceMs), shortLine + std::string(50, '*'));
  EXPECT_EQ(serial->descriptor->send.interface(serial, "x", 0), EQkInvalidArgument);

  pty.WriteMaster("$PQKCMD,1*00\r\n");
  EXPECT_TRUE(WaitFor([] { return IncomingJoined() == "$PQKCMD,1*00\r\n"; }, kPatienceMs)) << IncomingJoined();
  EXPECT_EQ(QkCommStart(mgr_), 0);  // started already

  // A new port number while started moves the interface to that device.
  Pty second(root.Host("/dev/ttyV2"));
  ASSERT_EQ(Set(serial, "PortNumber", "102"), 0);
  // The move is complete when Set returns, so the next Send can follow without a wait.
  EXPECT_EQ(QkCommFlags(serial) & kQkCommSerialRecreating, 0u);
  ASSERT_EQ(Send(serial, longLine), 0);
  // 90 characters plus 30 make 120: the minimum and the pad character survive the move to the new
  // port.
  EXPECT_EQ(second.ReadMaster(120, kPatienceMs), longLine + std::string(30, '*'));  // minimum 120 now
  second.WriteMaster("$PQKCMD,2*00\r\n");
  EXPECT_TRUE(WaitFor([] { return IncomingJoined() == "$PQKCMD,1*00\r\n$PQKCMD,2*00\r\n"; }, kPatienceMs))
      << IncomingJoined();
}

// Takes one connection through its life: refused at first, up after a port change, dropped by
// failed sends, made again, and at last closed by the peer with nobody listening.
TEST_F(Interfaces, TcpConnectsDropsAfterFourFailedSendsAndReconnects) {
  Listener listener;
  unsigned closedPort = 0;
  {
    // A listener opened and closed again yields a port number on which nothing listens, so the
    // first connection attempts are refused.
    Listener gone;
    closedPort = gone.port();
  }
  TQkCommObject* tcp = Make("TCP");
  auto* t = reinterpret_cast<TQkCommIfTcp*>(tcp);
  // A short pause between attempts lets the connection follow soon after the port changes.
  t->retryPauseMs = 50;
  EXPECT_EQ(Set(tcp, "IP", "0123456789.12345"), EQkOutOfBounds);  // 16 characters
  EXPECT_EQ(Set(tcp, "IP", ""), 0);
  EXPECT_STREQ(t->ip, "");
  ASSERT_EQ(Set(tcp, "IP", "127.0.0.1"), 0);
  ASSERT_EQ(Set(tcp, "PORT", std::to_string(closedPort).c_str()), 0);
  EXPECT_EQ(Send(tcp, "early"), EQkGeneralError);  // not started
  ASSERT_EQ(QkCommStart(mgr_), 0);
  // The code tells the two states apart: EQkGeneralError before the start, EQkExitMode once
  // started but without a connection.
  EXPECT_EQ(Send(tcp, "early"), EQkExitMode);  // no connection yet

  // The port is changed while the interface runs; a later attempt picks it up without a restart.
  ASSERT_EQ(Set(tcp, "PORT", std::to_string(listener.port()).c_str()), 0);
  const int peer = listener.Accept(kPatienceMs);
  ASSERT_GE(peer, 0);
  // Accept can return before the interface has noted its connection, because the kernel completes
  // the handshake. Sending before the flag is set could still give EQkExitMode.
  ASSERT_TRUE(WaitFor([&] { return (QkCommFlags(tcp) & kQkCommTcpConnected) != 0; }, kPatienceMs));
  ASSERT_EQ(Send(tcp, "$GPRMC\r\n"), 0);
  EXPECT_EQ(Listener::ReadSome(peer, 8, kPatienceMs), "$GPRMC\r\n");
  ASSERT_EQ(::send(peer, "$PQKCMD\r\n", 9, 0), 9);
  EXPECT_TRUE(WaitFor([] { return IncomingJoined() == "$PQKCMD\r\n"; }, kPatienceMs));

  // Our side can no longer send (the peer still reads): sends fail without SIGPIPE.
  ::shutdown(std::atomic_ref<TQkSocket>(t->socket).load(), SHUT_WR);
  // Only the sending half is shut, so the peer sees no reason to close and the drop must come from
  // the count of failures: three leave the flag set, the fourth ends the connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(tcp, "lost"), EQkGeneralError);
  EXPECT_NE(QkCommFlags(tcp) & kQkCommTcpConnected, 0u);
  EXPECT_EQ(Send(tcp, "lost"), EQkGeneralError);  // the fourth drops the connection
  const int again = listener.Accept(kPatienceMs);
  EXPECT_GE(again, 0) << "the receiver did not connect again";
  EXPECT_TRUE(WaitFor([&] { return (QkCommFlags(tcp) & kQkCommTcpConnected) != 0; }, kPatienceMs));
  ::close(peer);
  // The peer closes: sends fail (-3 while the link still counts as up, -22 once the receiver
  // dropped it) and the process lives on.
  listener.Close();  // no reconnection this time
  if (again >= 0) ::close(again);
  int rc = 0;
  // The first sends after the peer has closed may still succeed, since the kernel takes the bytes
  // before a reset comes back. The loop retries up to 100 times, 10 ms apart, until one fails.
  for (int i = 0; i < 100 && rc >= 0; ++i) {
    rc = Send(tcp, "after close");
    if (rc >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(rc == EQkGeneralError || rc == EQkExitMode) << rc;
}

// Standard input and output replaced by pipes for the life of the object.
class StdPipes {
 public:
  StdPipes() {
    // Duplicates of the real descriptors, kept so that they can be put back. After the swap,
    // descriptors 0 and 1 are the sole copies of the pipe ends they stand for.
    savedIn_ = ::dup(STDIN_FILENO);
    savedOut_ = ::dup(STDOUT_FILENO);
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) std::abort();
    ::dup2(in_[0], STDIN_FILENO);
    ::close(in_[0]);
    // Text still buffered from before the swap would otherwise come out in the pipe and be taken
    // for the interface's output.
    fflush(stdout);
    ::dup2(out_[1], STDOUT_FILENO);
    ::close(out_[1]);
  }
  // Putting standard output back again after TakeOutput does no harm, as savedOut_ stays open
  // until here.
  ~StdPipes() {
    CloseInput();
    ::dup2(savedIn_, STDIN_FILENO);
    ::dup2(savedOut_, STDOUT_FILENO);
    ::close(savedIn_);
    ::close(savedOut_);
    ::close(out_[0]);
  }
  void Write(const std::string& s) {
    if (::write(in_[1], s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  }
  // in_[1] is the pipe's one write end, so closing it gives the reader end of input. The -1 keeps
  // the destructor from closing it twice.
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // Standard output is put back first because descriptor 1 is the pipe's last write end: while it
  // is open, the read loop would block and not reach end of file. Nothing written afterwards is
  // captured, so call it once, after the last send.
  std::string TakeOutput() {
    ::dup2(savedOut_, STDOUT_FILENO);
    std::string all;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out_[0], buffer, sizeof(buffer))) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
  }

 private:
  int savedIn_ = -1, savedOut_ = -1;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
};

TEST_F(Interfaces, StdioDeliversEachLineOnceAndIdlesAtEndOfInputUntilStopped) {
  StdPipes pipes;
  TQkCommObject* stdio = Make("STDIO");
  ASSERT_EQ(QkCommStart(mgr_), 0);
  pipes.Write("$PQKA,1\r\n$PQKB");
  // Completes the line begun by the write before, which must arrive as one delivery and not two.
  pipes.Write(",2\r\n");
  const std::string longLine(1500, 'x');
  pipes.Write(longLine);
  pipes.Write("\nlast");
  pipes.CloseInput();
  TQkThread* receiver = stdio->interface.receiver;
  ASSERT_NE(receiver, nullptr);
  // Five deliveries are due: two short lines, the long line in two pieces, and the last text,
  // which has no newline.
  ASSERT_TRUE(WaitFor([&] { return Incoming().size() >= 5; }, kPatienceMs))
      << "the input was not delivered";
  // The receiver stays (a thread that ended would read as dead to the watchdog) until its
  // interface is stopped.
  EXPECT_EQ(receiver->stateFlags.load() & kQkThreadEnded, 0u);
  const std::vector<std::string> lines = Incoming();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "$PQKA,1\r\n");
  EXPECT_EQ(lines[1], "$PQKB,2\r\n");
  EXPECT_EQ(lines[2], std::string(1023, 'x'));  // at most 1023 characters per line
  // 1500 characters split into 1023 and 477, and the newline comes with the second piece.
  EXPECT_EQ(lines[3], std::string(477, 'x') + "\n");
  EXPECT_EQ(lines[4], "last");

  // Output ends at a NUL or at the given length, whichever is first: 11 bytes give the 6 of
  // "$GPGGA", and a length of 3 cuts "abcdef" to "abc".
  ASSERT_EQ(stdio->descriptor->send.interface(stdio, "$GPGGA\0junk", 11), 0);
  ASSERT_EQ(stdio->descriptor->send.interface(stdio, "abcdef", 3), 0);
  EXPECT_EQ(pipes.TakeOutput(), "$GPGGAabc");
  // The receiver is gone before pipes leaves scope and puts the real standard input back.
  EXPECT_EQ(QkCommReceiverDestroy(stdio), 0);
  EXPECT_EQ(stdio->interface.receiver, nullptr);
}

TEST_F(Interfaces, TraceWrapsAndReadsItsFile) {
  TQkCommObject* trace = Make("TRACE");
  auto* t = reinterpret_cast<TQkCommIfTrace*>(trace);
  ASSERT_EQ(Set(trace, "BUFFER-SIZE", "100"), 0);
  // Unlike ParityBit, which answers 0 to an unknown word, this property returns an error; both
  // keep the old setting.
  EXPECT_LT(Set(trace, "FILEACCESS", "Sideways"), 0);  // refused
  EXPECT_EQ(GetText(trace, "FILEACCESS"), "Append");
  ASSERT_EQ(QkCommStart(mgr_), 0);
  ASSERT_EQ(Send(trace, std::string(60, 'a')), 0);
  ASSERT_EQ(Send(trace, std::string(60, 'b')), 0);
  // 60 + 60 is more than 100, so the second write starts over at the front instead of being split
  // across the end, and writePos is 60 again.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t->buffer), 60), std::string(60, 'b'));
  EXPECT_EQ(t->writePos, 60u);
  std::string big(150, 'c');
  big.replace(100, 50, std::string(50, 'd'));
  ASSERT_EQ(Send(trace, big), 0);  // longer than the trace: its last 100 bytes
  // big is 100 c's and 50 d's; its last 100 bytes are 50 of each.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t->buffer), 100), big.substr(50));
  // A larger size set before the next start gets a buffer of that size.
  ASSERT_EQ(trace->descriptor->stop(trace), 0);
  ASSERT_EQ(Set(trace, "BUFFER-SIZE", "300"), 0);
  ASSERT_EQ(trace->descriptor->start(trace), 0);
  EXPECT_EQ(t->allocated, 300u);
  ASSERT_EQ(Send(trace, big), 0);
  ASSERT_EQ(Send(trace, big), 0);
  // Two writes of 150 fill the 300 bytes exactly. The position stays at the end and does not go
  // back to 0 on a full buffer.
  EXPECT_EQ(t->writePos, 300u);
}

TEST_F(Interfaces, TraceReadAccessFeedsTheFileInPieces) {
  TempRoot root;
  const std::string content(250, 'r');
  {
    // The inner scope closes the stream, so the content is in the file before the interface starts
    // to read.
    std::ofstream out(root.Host("/trace.txt"), std::ios::binary);
    out << content;
  }
  TQkCommObject* trace = Make("TRACE");
  ASSERT_EQ(Set(trace, "FILE-NAME", "/trace.txt"), 0);
  ASSERT_EQ(Set(trace, "FILEACCESS", "Read"), 0);
  ASSERT_EQ(Set(trace, "SLEEPTIME", "20"), 0);
  ASSERT_EQ(QkCommStart(mgr_), 0);
  ASSERT_TRUE(WaitFor([&] { return IncomingJoined() == content; }, kPatienceMs));
  // Pieces hold at most 100 bytes, so the 250 bytes take at least three deliveries.
  for (const std::string& piece : Incoming()) EXPECT_LE(piece.size(), 100u);
}

TEST_F(Interfaces, IFileWithFlushKeepsNoFileOpenBetweenWrites) {
  TempRoot root;
  // The full path is this context entry followed by RELATIVE-PATH, so it has to be registered
  // before the start.
  ASSERT_EQ(QkContextRegister("PATH", const_cast<char*>("/data/")), 0);
  TQkCommObject* file = Make("IFILE");
  auto* f = reinterpret_cast<TQkCommIfFile*>(file);
  ASSERT_EQ(Set(file, "RELATIVE-PATH", "nmea/out.txt"), 0);
  ASSERT_EQ(Set(file, "FLUSH", "TRUE"), 0);
  ASSERT_EQ(QkCommStart(mgr_), 0);
  EXPECT_STREQ(f->fullPath, "/data/nmea/out.txt");
  ASSERT_EQ(Send(file, "$GPGGA\r\n"), 0);
  // With FLUSH set, each send leaves the file closed. The next one has to open it for appending,
  // or the first sentence would be missing from the comparison below.
  EXPECT_EQ(f->file, nullptr);
  ASSERT_EQ(Send(file, "$GPRMC\r\n"), 0);
  EXPECT_EQ(f->file, nullptr);
  EXPECT_EQ(ReadHost(root.Host("/data/nmea/out.txt")), "$GPGGA\r\n$GPRMC\r\n");
}

// A write cut short (a full disk) is an error, never a success, and the next whole write
// goes on.
TEST_F(Interfaces, IFileWithFlushReportsAShortWrite) {
  TempRoot root;
  ASSERT_EQ(QkContextRegister("PATH", const_cast<char*>("/data/")), 0);
  TQkCommObject* file = Make("IFILE");
  ASSERT_EQ(Set(file, "RELATIVE-PATH", "nmea/cut.txt"), 0);
  ASSERT_EQ(Set(file, "FLUSH", "TRUE"), 0);
  ASSERT_EQ(QkCommStart(mgr_), 0);
  // Lets half of a write through: 4 of the 8 bytes of "$GPGGA\r\n". The hook belongs to no single
  // file object, so it is taken out before the next send, which must be whole.
  QkFileSetWriteLimitHook([](FILE*, u32, u32 count) -> u32 { return count / 2; });
  const int cut = Send(file, "$GPGGA\r\n");
  QkFileSetWriteLimitHook(nullptr);
  EXPECT_EQ(cut, EQkGeneralError);
  EXPECT_EQ(Send(file, "$GPRMC\r\n"), 0);
  // The half already written stays in the file, and the next sentence follows straight after it.
  EXPECT_EQ(ReadHost(root.Host("/data/nmea/cut.txt")), "$GPG$GPRMC\r\n");
}

TEST_F(Interfaces, IFileWithFlushAndNoPathStaysStopped) {
  TQkCommObject* file = Make("IFILE");
  ASSERT_EQ(Set(file, "FLUSH", "ON"), 0);
  // Started through the descriptor and not the manager, to see the interface's own code. SetUp
  // cleared the context, so there is neither a PATH nor a relative path.
  EXPECT_EQ(file->descriptor->start(file), EQkNotFound);
  EXPECT_FALSE(QkCommIfStarted(file));
}

// A global, because the target is a plain function that gets the bytes and their length but no
// object.
std::string gCallbackBytes;
int CallbackTarget(const void* bytes, u32 length) {
  gCallbackBytes.append(static_cast<const char*>(bytes), length);
  return 0;
}

TEST_F(Interfaces, CallbackLooksItsTargetUpByName) {
  gCallbackBytes.clear();
  TQkCommObject* callback = Make("CALLBACK");
  EXPECT_EQ(Send(callback, "one"), EQkNotFound);  // nothing registered yet
  // The target is registered under the interface's own name, "IF". It comes after creation and
  // after a failed send, so the lookup must happen at the send.
  ASSERT_EQ(QkContextRegister("IF", reinterpret_cast<void*>(&CallbackTarget)), 0);
  EXPECT_EQ(Send(callback, "two"), 0);
  EXPECT_EQ(gCallbackBytes, "two");
  EXPECT_EQ(callback->descriptor->incoming.receive(callback), EQkNotSupported);
}

TEST_F(Interfaces, LogAndDummyAcceptEverything) {
  TQkCommObject* log = Make("LOG");
  EXPECT_EQ(Send(log, "text"), 0);
  EXPECT_EQ(log->descriptor->send.interface(log, "", 0), EQkGeneralError);
  // A null pointer has its own code, even when the length is 0 as well.
  EXPECT_EQ(log->descriptor->send.interface(log, nullptr, 0), EQkNullPointer);
  EXPECT_EQ(Set(log, "LEVEL", "7"), 0);
  EXPECT_EQ(reinterpret_cast<TQkCommIfLog*>(log)->level, 7);
  EXPECT_EQ(Set(log, "FUNC-NAME", "NMEAOUT"), 0);
  EXPECT_STREQ(reinterpret_cast<TQkCommIfLog*>(log)->functionName, "NMEAOUT");
  ASSERT_EQ(QkCommCreateObject(mgr_, "D", "DUMMY", nullptr), 0);
  TQkCommObject* dummy = nullptr;
  ASSERT_EQ(FindObject(mgr_, "D", kQkCommKindInterface, &dummy), 0);
  // The dummy has no protocol attached and is not started yet, and still takes the bytes.
  EXPECT_EQ(Send(dummy, "anything"), 0);
  EXPECT_EQ(dummy->descriptor->start(dummy), 0);
}

}  // namespace
