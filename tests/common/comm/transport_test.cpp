// Byte transports: the cyclic buffer, serial ports over pseudo-terminals under a temporary
// root, and client sockets against a listener on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "comm_test_support.h"
#include "common/cyclic_buffer.h"
#include "common/network.h"
#include "common/result_codes.h"
#include "common/serial_port.h"
#include "support/temp_root.h"

namespace {

// All 8 bytes of the storage can be used: 6 + 2 fill it. A write that does not fit is refused
// whole and leaves the filled count as it was, while a read returns what it can get in one piece.
TEST(CyclicBuffer, AllOrNothingWritesAndReadsUpToTheEnd) {
  TQkCyclicBuffer* b = nullptr;
  EXPECT_EQ(QkCyclicBufferCreate(&b, 0), EQkGeneralError);
  EXPECT_EQ(QkCyclicBufferCreate(nullptr, 8), EQkInvalidArgument);
  ASSERT_EQ(QkCyclicBufferCreate(&b, 8), 0);
  ASSERT_EQ(QkCyclicBufferWrite(b, "ABCDEF", 6), 0);
  EXPECT_EQ(QkCyclicBufferWrite(b, "xyz", 3), EQkDataOverrun);  // 2 free
  EXPECT_EQ(QkCyclicBufferFilled(b), 6u);
  EXPECT_EQ(QkCyclicBufferWrite(b, "GH", 2), 0);
  char out[16] = {};
  u32 count = 0;
  ASSERT_EQ(QkCyclicBufferRead(b, out, 6, &count), 0);
  EXPECT_EQ(std::string(out, count), "ABCDEF");
  ASSERT_EQ(QkCyclicBufferWrite(b, "1234", 4), 0);  // wraps: "12" then "34" at the start
  ASSERT_EQ(QkCyclicBufferRead(b, out, 8, &count), 0);
  // GH occupies the last two places, so the read stops after 2 of the 8 bytes asked for although
  // 1234 is already waiting; a reader has to call again.
  EXPECT_EQ(std::string(out, count), "GH");  // up to the end of the storage first
  ASSERT_EQ(QkCyclicBufferRead(b, out, 8, &count), 0);
  EXPECT_EQ(std::string(out, count), "1234");
  ASSERT_EQ(QkCyclicBufferRead(b, out, 8, &count), 0);
  // An empty buffer is no error: the result is 0 and the count is 0. The reader loop of the next
  // test relies on this to tell waiting from failing.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(QkCyclicBufferDestroy(&b), 0);
  EXPECT_EQ(b, nullptr);
}

// One writer and one reader on their own threads: every byte arrives once and in order, and
// the totals keep working past many wraps (over 300 of the 61-byte storage). Both sides spin
// with a yield, which on a loaded machine gives up a whole time slice: the deadline is
// generous, and the writer stops with the reader, so a slow run fails instead of hanging.
TEST(CyclicBuffer, OneWriterOneReaderKeepTheStream) {
  TQkCyclicBuffer* b = nullptr;
  // 61 is prime, so the chunks of 17 keep meeting the end of the storage at different offsets.
  ASSERT_EQ(QkCyclicBufferCreate(&b, 61), 0);
  constexpr u32 kTotal = 20000;
  std::atomic<bool> stop{false};
  std::thread writer([b, &stop] {
    u32 next = 0;
    while (next < kTotal && !stop.load()) {
      u8 chunk[17];
      // 20,000 is 1,176 chunks of 17 plus a last one of 8.
      const u32 n = kTotal - next < 17 ? kTotal - next : 17;
      // The pattern repeats every 251 bytes, longer than the storage and with no common factor, so
      // bytes lost, doubled or left from an earlier wrap break the sequence.
      for (u32 i = 0; i < n; ++i) chunk[i] = static_cast<u8>((next + i) % 251);
      // next moves only after a successful write. A refused chunk is built again from the same
      // position, which is right only because writes are all or nothing.
      if (QkCyclicBufferWrite(b, chunk, n) == 0) next += n;
      else std::this_thread::yield();
    }
  });
  u32 got = 0;
  bool inOrder = true;
  int rc = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (got < kTotal && rc == 0 && std::chrono::steady_clock::now() < end) {
    u8 out[40];
    u32 count = 0;
    rc = QkCyclicBufferRead(b, out, sizeof(out), &count);
    for (u32 i = 0; i < count; ++i) inOrder = inOrder && out[i] == (got + i) % 251;
    got += count;
    if (count == 0) std::this_thread::yield();
  }
  // Has to come before the join: if the reader gave up early, the writer would spin on a full
  // buffer and the join would never return.
  stop = true;
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(inOrder);
  QkCyclicBufferDestroy(&b);
}

// Each group of numbers has its own name pattern. The ttyp group counts in hexadecimal digits from
// 200: 205 gives ttyp5 and 210, ten above the start, gives ttypa.
TEST(SerialPort, DeviceNamesOfPortNumbers) {
  struct Case { u8 port; const char* name; };
  const Case cases[] = {{0, "/dev/ttySAC0"},   {49, "/dev/ttySAC49"}, {50, "/dev/tcc-uart0"},
                        {100, "/dev/ttyV0"},   {101, "/dev/ttyV1"},   {126, "/dev/ttyV26"},
                        {130, "/dev/AMA30"},   {200, "/dev/ttyp0"},   {205, "/dev/ttyp5"},
                        {210, "/dev/ttypa"}};
  for (const Case& c : cases) {
    char name[32];
    ASSERT_EQ(QkOsSerialPortCreateKeyFromPortNumber(c.port, name, sizeof(name)), 0) << int(c.port);
    EXPECT_STREQ(name, c.name);
  }
  // Numbers between the groups are refused, among them 199 and 211, the direct neighbours of the
  // ttyp group.
  for (u8 refused : {u8{140}, u8{150}, u8{199}, u8{211}, u8{255}}) {
    char name[32];
    EXPECT_EQ(QkOsSerialPortCreateKeyFromPortNumber(refused, name, sizeof(name)), EQkInvalidArgument);
  }
  u32 speed = 0;
  EXPECT_EQ(QkOsSerialPortSpeed(230400, &speed), 0);
  // A rate without an entry is refused and not rounded to a near one.
  EXPECT_EQ(QkOsSerialPortSpeed(250000, &speed), EQkInvalidArgument);
}

TEST(SerialPort, TableOfFourSharedRecords) {
  // The table is shared by the whole process, so a record left by another test would take one of
  // the four places.
  QkSerialPortTableReset();
  TQkSerialPort* a = nullptr;
  TQkSerialPort* again = nullptr;
  ASSERT_EQ(QkSerialPortCreate(&a, 1, 115200, 8, 0, 0, nullptr), 0);
  ASSERT_EQ(QkSerialPortCreate(&again, 1, 9600, 8, 0, 0, nullptr), 0);
  EXPECT_EQ(a, again);
  EXPECT_STREQ(a->name, "/dev/ttySAC1");
  TQkSerialPort* p = nullptr;
  EXPECT_EQ(QkSerialPortCreate(&p, 150, 115200, 8, 0, 0, nullptr), EQkInvalidArgument);
  ASSERT_EQ(QkSerialPortCreate(&p, 0, 115200, 8, 0, 0, "/dev/gps-uart"), 0);
  // A port created by name ignores the number passed with it and carries 255, so it cannot be
  // mistaken for port 0.
  EXPECT_EQ(p->portNumber, 255);
  TQkSerialPort* byName = nullptr;
  ASSERT_EQ(QkSerialPortCreate(&byName, 0, 115200, 8, 0, 0, "gps-uart"), 0);  // contains
  EXPECT_EQ(byName, p);
  ASSERT_EQ(QkSerialPortCreate(&p, 2, 115200, 8, 0, 0, nullptr), 0);
  ASSERT_EQ(QkSerialPortCreate(&p, 3, 115200, 8, 0, 0, nullptr), 0);
  // Port 1, /dev/gps-uart, port 2 and port 3 hold the four records. The two repeated lookups and
  // the refused port 150 took none.
  EXPECT_EQ(QkSerialPortCreate(&p, 4, 115200, 8, 0, 0, nullptr), EQkTableFull);
  // The reset gives every record back.
  QkSerialPortTableReset();
  ASSERT_EQ(QkSerialPortCreate(&p, 4, 115200, 8, 0, 0, nullptr), 0);
  ASSERT_EQ(QkSerialPortCreate(&again, 1, 9600, 8, 0, 0, nullptr), 0);
  // Shows a record filled anew from this call, as port 1 was first created with 115200.
  EXPECT_EQ(again->baudRate, 9600u);
  QkSerialPortTableReset();
}

// Port number 101 means /dev/ttyV1, so the pseudo-terminal created under that name in the
// temporary root plays the device.
class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    QkSerialPortTableReset();
    ::mkdir(root_.Host("/dev").c_str(), 0755);
    pty_ = std::make_unique<Pty>(root_.Host("/dev/ttyV1"));
  }
  void TearDown() override { QkSerialPortTableReset(); }
  // The port takes a plain function and a context pointer, hence a static member with the ByteSink
  // as context. Received bytes arrive on the input thread, so the tests wait for them with
  // WaitFor.
  static int Handler(void* context, const u8* bytes, u32 length) {
    static_cast<ByteSink*>(context)->Add(bytes, length);
    return 0;
  }
  TempRoot root_;
  std::unique_ptr<Pty> pty_;
};

TEST_F(SerialPty, BytesBothWaysAndTheWriteRules) {
  TQkSerialPort* port = nullptr;
  ASSERT_EQ(QkSerialPortCreate(&port, 101, 115200, 8, 0, 0, nullptr), 0);
  EXPECT_EQ(QkSerialPortWrite(port, "x", 1), EQkGeneralError);  // not open yet
  ByteSink sink;
  ASSERT_EQ(QkSerialPortInputSettings(port, 4096), 0);
  ASSERT_EQ(QkSerialPortDataHandlerAdd(port, Handler, &sink), 0);
  EXPECT_EQ(QkSerialPortDataHandlerAdd(port, Handler, &sink), 0);  // already there
  // Every close in these tests passes the same pointer as its open.
  ASSERT_EQ(QkSerialPortOpen(port, &sink), 0);

  pty_->WriteMaster("$GPGGA,1*00\r\n");
  EXPECT_TRUE(WaitFor([&] { return sink.Get() == "$GPGGA,1*00\r\n"; }, kPatienceMs)) << sink.Get();

  const std::string out = "$PQKXL,hello\r\n";
  ASSERT_EQ(QkSerialPortWrite(port, out.data(), static_cast<u32>(out.size())), 0);
  EXPECT_EQ(pty_->ReadMaster(out.size(), kPatienceMs), out);
  EXPECT_EQ(QkSerialPortWrite(port, out.data(), 0), EQkInvalidArgument);
  EXPECT_EQ(QkSerialPortWrite(port, nullptr, 3), EQkNullPointer);
  // The bytes are 0, a and b: a leading zero byte is refused in spite of the length of 3.
  EXPECT_EQ(QkSerialPortWrite(port, "\0ab", 3), EQkGeneralError);
  EXPECT_EQ(QkSerialPortWrite(nullptr, "ab", 2), EQkInvalidArgument);
  EXPECT_EQ(QkOsSerialPortWrite(nullptr, "ab", 2), EQkFatal);
  EXPECT_EQ(QkSerialPortClose(port, &sink), 0);
  // The input thread must not outlive the local sink its handler writes to, so the close has to
  // have given it up.
  EXPECT_EQ(port->inputThread, nullptr);
}

TEST_F(SerialPty, OutputThreadDrainsTheRing) {
  TQkSerialPort* port = nullptr;
  ASSERT_EQ(QkSerialPortCreate(&port, 101, 115200, 8, 0, 0, nullptr), 0);
  ASSERT_EQ(QkSerialPortOutputSettings(port, 1024), 0);
  ASSERT_EQ(QkSerialPortOpen(port, this), 0);
  std::string sent;
  // The 20 lines are ten of 8 bytes and ten of 9, 170 in all. They fit the ring of 1,024 even if
  // the output thread has not run yet, so no write can fail for lack of room.
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r\n";
    ASSERT_EQ(QkSerialPortWrite(port, line.data(), static_cast<u32>(line.size())), 0);
    sent += line;
  }
  EXPECT_EQ(pty_->ReadMaster(sent.size(), kPatienceMs), sent);
  EXPECT_EQ(QkSerialPortFlush(port), EQkNotEnoughData);  // nothing waits any more
  QkSerialPortClose(port, this);
}

// The rate is looked up only when the port opens, so creating it with 12345 succeeds and the open
// reports the error.
TEST_F(SerialPty, RateOutsideTheTableLeavesThePortClosed) {
  TQkSerialPort* port = nullptr;
  ASSERT_EQ(QkSerialPortCreate(&port, 101, 12345, 8, 0, 0, nullptr), 0);
  EXPECT_EQ(QkSerialPortOpen(port, this), EQkInvalidArgument);
  EXPECT_EQ(port->open.load(), 0);
  EXPECT_EQ(QkSerialPortWrite(port, "ab", 2), EQkGeneralError);
}

// Counts the CPU time of all threads, so a busy input thread shows up while the test's own thread
// sleeps.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The port gets over a hang-up without any call from its user: the input thread gives up the
// descriptor, opens the device again and goes on with the same handler, which is why the sink ends
// with both texts joined.
TEST_F(SerialPty, HungUpLineIdlesAndReadsAgainAfterReopen) {
  TQkSerialPort* port = nullptr;
  ASSERT_EQ(QkSerialPortCreate(&port, 101, 115200, 8, 0, 0, nullptr), 0);
  ByteSink sink;
  QkSerialPortInputSettings(port, 4096);
  QkSerialPortDataHandlerAdd(port, Handler, &sink);
  ASSERT_EQ(QkSerialPortOpen(port, &sink), 0);
  pty_->WriteMaster("one");
  ASSERT_TRUE(WaitFor([&] { return sink.Get() == "one"; }, kPatienceMs));

  pty_->HangUp();
  // The input thread sees the hang-up and drops the device; only then is its idling measured
  // (a guessed pause would measure the drop itself on a loaded machine).
  ASSERT_TRUE(WaitFor([&] { return port->fd.load() < 0; }, kPatienceMs)) << "the hang-up was never seen";
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double used = ProcessCpuSeconds() - before;
  // A thread spinning on the dead line would use the whole two seconds.
  EXPECT_LT(used, 0.5) << "the input thread spins on a hung-up line";

  pty_->Reopen();
  // The input thread opens the device again after its 1-s pause.
  ASSERT_TRUE(WaitFor([&] { return port->open.load() != 0 && port->fd.load() >= 0; }, kPatienceMs));
  // Sent only after the wait above, since bytes written while the port has no descriptor might
  // never reach the handler.
  pty_->WriteMaster("two");
  EXPECT_TRUE(WaitFor([&] { return sink.Get() == "onetwo"; }, kPatienceMs)) << sink.Get();
  QkSerialPortClose(port, &sink);
}

TEST(Network, ConnectSendReceiveAndAClosedPeer) {
  Listener listener;
  TQkSocket s = 0;
  EXPECT_EQ(QkNetworkSocketConnect("127.0.0.1", listener.port(), 7, &s), EQkInvalidArgument);
  EXPECT_EQ(QkNetworkSocketConnect("127.0.0.1", listener.port(), 1, nullptr), EQkNullPointer);
  ASSERT_EQ(QkNetworkSocketConnect("127.0.0.1", listener.port(), kQkNetworkModeTcp, &s), 0);
  ASSERT_GT(s, 0);
  const int peer = listener.Accept(kPatienceMs);
  ASSERT_GE(peer, 0);
  int sent = 0;
  ASSERT_EQ(QkNetworkSend(s, "hello", 5, 0, &sent), 0);
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(Listener::ReadSome(peer, 5, kPatienceMs), "hello");
  ASSERT_EQ(::send(peer, "back", 4, 0), 4);
  char buffer[16];
  int count = 0;
  ASSERT_EQ(QkNetworkReceive(s, buffer, sizeof(buffer), 0, &count), 0);
  // The receive returns with the 4 bytes that have arrived and does not wait to fill the 16.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "back");

  ::close(peer);
  // A peer that closed in good order is reported as an error, not as a success with 0 bytes.
  EXPECT_EQ(QkNetworkReceive(s, buffer, sizeof(buffer), 0, &count), EQkNetworkSocketNotConnected);
  // Sending to the closed peer fails without SIGPIPE ending the process.
  int rc = 0;
  // The first sends after the close can still succeed, because the kernel accepts the bytes before
  // the peer's reset comes back. Hence up to 20 tries, 10 ms apart.
  for (int i = 0; i < 20 && rc >= 0; ++i) {
    rc = QkNetworkSend(s, "late", 4, 0, &sent);
    if (rc >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(rc, 0);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(QkNetworkCloseSocket(&s), 0);
}

TEST(Network, RefusedConnectionLeavesNoSocket) {
  // The listener finds a free port and gives it up at the end of the block, which leaves a number
  // where nobody listens.
  unsigned port = 0;
  {
    Listener gone;
    port = gone.port();
  }
  // Starts at 99 so that the 0 below proves that the failed connect reset it.
  TQkSocket s = 99;
  EXPECT_LT(QkNetworkSocketConnect("127.0.0.1", port, kQkNetworkModeTcp, &s), 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(QkNetworkIsValidIP(""), 0);
  EXPECT_EQ(QkNetworkIsValidIP("anything"), 1);
  TQkSocket none = 5;
  EXPECT_EQ(QkNetworkSocketServer(5000, &none), 0);
  EXPECT_EQ(none, 0);
}

}  // namespace
