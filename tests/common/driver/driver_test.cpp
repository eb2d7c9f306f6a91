// Driver requests against a recording backend, and the device backend chosen under a root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/driver.h"
#include "common/os/os_driver.h"
#include "common/result_codes.h"
#include "support/temp_root.h"

namespace {

// Recording backend: keeps each call's command and input words, answers `answer` bytes of a
// pattern (status word 0), or fails every call when `fail` is set.
struct Recorder {
  // The words are copied out before the answer overwrites the shared buffer; length is the full
  // transfer length, which may exceed the 24 bytes kept here.
  struct Call {
    u32 code;
    u32 words[6];
    u32 length;
  };
  // Failed calls are kept too, so an empty list proves that a request was refused before it
  // reached the backend.
  std::vector<Call> calls;
  u32 answer = kQkDriverOutputSize;
  bool fail = false;
  int opened = 0;
  int closed = 0;
};
// Global because the backend table holds plain function pointers, which carry no state of their
// own.
Recorder gRecorder;

// Only the exact joined path gives 42, so a load that returns 42 also proves how the folder and
// the name were put together.
int RecOpen(const char* path, int) {
  ++gRecorder.opened;
  return std::strcmp(path, "/dev/qkxdrv") == 0 ? 42 : EQkFileNotFound;
}
int RecIoctl(int, u32 code, void* buffer, u32 length) {
  Recorder::Call call{code, {}, length};
  // Six words at most; a shorter buffer leaves the remaining words at the zero set above.
  std::memcpy(call.words, buffer, length < 24 ? length : 24);
  // Must come before the fail check and before the pattern is written, since input and answer use
  // the same buffer.
  gRecorder.calls.push_back(call);
  if (gRecorder.fail) return EQkGeneralError;
  auto* bytes = static_cast<u8*>(buffer);
  const u32 n = gRecorder.answer < length ? gRecorder.answer : length;
  // Byte 4 becomes 13 and byte 16 becomes 49; the value wraps at 256, so byte 85 is 0.
  for (u32 i = 0; i < n; ++i) bytes[i] = static_cast<u8>(i * 3 + 1);
  if (n >= 4) std::memset(bytes, 0, 4);  // status 0
  return 0;
}
int RecClose(int) {
  ++gRecorder.closed;
  return 0;
}
int RecMap(int, u32, void**) { return EQkNotSupported; }
int RecUnmap(void*, u32) { return EQkNotSupported; }
const TQkOsDriverBackend kRecording{"recording", RecOpen, RecIoctl, RecClose, RecMap, RecUnmap};

// Lines written to stderr while body runs.
template <typename F>
std::vector<std::string> StderrLines(F body) {
  char path[] = "/tmp/sorvane-driver-XXXXXX";
  const int fd = mkstemp(path);
  // Text buffered earlier must go to the real stderr, not into the capture.
  fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  body();
  // Flushed while descriptor 2 still points at the temporary file; later the text would miss the
  // capture.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  unlink(path);
  return lines;
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears fail, answer and the counters as well as the calls, so no test sees settings from the
    // one before.
    gRecorder = Recorder{};
    QkOsDriverBackendOverride(&kRecording);
  }
  void TearDown() override { QkOsDriverBackendOverride(nullptr); }
};

TEST_F(Driver, EachCommandSendsSixWordsAndGets644Bytes) {
  // A null name means that no log line is expected; an empty name means a line with nothing
  // between the colon and " ret".
  struct Case { u32 code; const char* name; };
  const Case cases[] = {{QKX_IOCTL_INIT, "QKX_IOCTL_INIT"},
                        {QKX_IOCTL_PREPARE_RECEIVE, "QKX_IOCTL_PREPARE_RECEIVE"},
                        {QKX_IOCTL_STATUS, "QKX_IOCTL_STATUS"},
                        {QKX_IOCTL_WAIT_RCV, "QKX_IOCTL_WAIT_RCV"},
                        {QKX_IOCTL_READ_REG, nullptr},
                        {QKX_IOCTL_WRITE_REG, nullptr},
                        {QKX_IOCTL_RF_WRITE_CONTROL, "QKX_IOCTL_RF_WRITE_CONTROL"},
                        {77, ""}};
  s32 handle = 0;
  ASSERT_EQ(QkDriverLoad("qkx", "/dev/", 0, nullptr, 0, &handle), 0);
  EXPECT_EQ(handle, 42);
  for (const Case& c : cases) {
    TQkDriverRequest request{};
    // Each command gets its own words, 7700 to 7705 for code 77, so a swapped word or one left
    // from the previous command shows.
    for (u32 i = 0; i < 6; ++i) request.input.words[i] = c.code * 100 + i;
    std::vector<std::string> lines = StderrLines([&] {
      EXPECT_EQ(QkDriverRequest(handle, c.code, &request.input, sizeof(request.input),
                                &request.output, sizeof(request.output), nullptr),
                0);
    });
    const Recorder::Call& call = gRecorder.calls.back();
    EXPECT_EQ(call.code, c.code);  // the plain command code
    // The input is 24 bytes and the output 644; the one transfer buffer takes the larger size.
    EXPECT_EQ(call.length, kQkDriverOutputSize);
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(call.words[i], c.code * 100 + i);
    EXPECT_EQ(QkDriverOutputS32(&request.output, kQkDriverOutStatus), 0);
    // Starts at 4 because the recorder overwrites the first four pattern bytes with the status.
    for (u32 i = 4; i < kQkDriverOutputSize; ++i) {
      ASSERT_EQ(request.output.bytes[i], static_cast<u8>(i * 3 + 1)) << i;
    }
    if (c.name == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.code;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.code;
      EXPECT_EQ(lines[0], std::string("SorvaneEngine: ====>>>>qkdriver request:") + c.name + " ret = 0");
    }
  }
  EXPECT_EQ(QkDriverUnLoad("qkx", &handle), 0);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(gRecorder.closed, 1);
  // The handle is already -1, so the second unload succeeds without another close reaching the
  // backend.
  EXPECT_EQ(QkDriverUnLoad("qkx", &handle), 0);
  EXPECT_EQ(gRecorder.closed, 1);
}

TEST_F(Driver, FailedCallLeavesTheOutputUntouched) {
  gRecorder.fail = true;
  TQkDriverRequest request{};
  // A non-zero filling tells an untouched block from one that was cleared.
  std::memset(&request.output, 0x5A, sizeof(request.output));
  std::vector<std::string> lines = StderrLines([&] {
    EXPECT_EQ(QkDriverRequest(42, QKX_IOCTL_STATUS, &request.input, 24, &request.output, 644, nullptr),
              EQkGeneralError);
  });
  for (u8 b : request.output.bytes) ASSERT_EQ(b, 0x5A);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "SorvaneEngine: ====>>>>qkdriver request:QKX_IOCTL_STATUS ret = -3");
}

TEST_F(Driver, ShortAnswerLeavesTheRestZero) {
  gRecorder.answer = 16;
  TQkDriverRequest request{};
  // Old bytes that must not survive: past the 16 answered bytes the caller has to read 0, not
  // 0x77.
  std::memset(&request.output, 0x77, sizeof(request.output));
  ASSERT_EQ(QkDriverRequest(42, QKX_IOCTL_GET_VERSION, &request.input, 24, &request.output, 644,
                            nullptr),
            0);
  for (u32 i = 16; i < kQkDriverOutputSize; ++i) ASSERT_EQ(request.output.bytes[i], 0) << i;
  // A larger input than output: the transfer buffer takes the input's length.
  u8 input[64];
  std::memset(input, 1, sizeof(input));
  u8 small[8] = {};
  ASSERT_EQ(QkDriverRequest(42, QKX_IOCTL_POWER_OFF, input, sizeof(input), small, sizeof(small), nullptr), 0);
  EXPECT_EQ(gRecorder.calls.back().length, 64u);
}

TEST_F(Driver, NoDriverAndBadBlocks) {
  TQkDriverRequest request{};
  // Handle 0 counts as no driver; the empty call list below shows that both refusals happen before
  // the backend is asked.
  EXPECT_EQ(QkDriverRequest(0, QKX_IOCTL_INIT, &request.input, 24, &request.output, 644, nullptr),
            EQkInvalidArgument);
  EXPECT_EQ(QkDriverRequest(42, QKX_IOCTL_INIT, nullptr, 24, &request.output, 644, nullptr),
            EQkInvalidArgument);
  EXPECT_TRUE(gRecorder.calls.empty());
  EXPECT_EQ(QkDriverLoad(nullptr, nullptr, 0, nullptr, 0, nullptr), EQkInvalidArgument);
}

TEST(DriverStatusRecord, SitsAt288) {
  TQkDriverOutput out{};
  const u32 value = 0xA1B2C3D4u;
  // The record starts at 288, so offset 44 is byte 332 of the block.
  std::memcpy(out.bytes + 288 + 44, &value, 4);
  EXPECT_EQ(QkDriverStatusRecordU32(&out, 44), value);
  // 288 + 356 is 644, the end of the block, so nothing is left to read and the result is 0.
  EXPECT_EQ(QkDriverStatusRecordU32(&out, 356), 0u);
  // Four bytes from 641 would end at 645, one past the block; this also reads as 0.
  EXPECT_EQ(QkDriverOutputU32(&out, 641), 0u);
  EXPECT_STREQ(QkDriverCommandName(QKX_IOCTL_READ_REG), "");
  EXPECT_STREQ(QkDriverCommandName(QKX_IOCTL_TCXO_ENABLE), "QKX_IOCTL_TCXO_ENABLE");
}

TEST(DriverBackend, DeviceNodeUnderTheRootOrTheSimulator) {
  TempRoot root;
  unsetenv("SORVANE_DRIVER");
  // The recorder enters here only as the registered simulator, so comparing pointers tells which
  // backend was chosen.
  QkOsDriverSimulatedRegister(&kRecording);
  EXPECT_EQ(QkOsDriverBackend(), &kRecording);  // no node: the simulator
  ASSERT_EQ(mkdir(root.Host("/dev").c_str(), 0755), 0);
  std::ofstream(root.Host("/dev/qkxdrv")) << "";
  EXPECT_EQ(QkOsDriverBackend(), QkOsDriverDeviceBackend());
  // The variable wins even though the device node now exists.
  setenv("SORVANE_DRIVER", "sim", 1);
  EXPECT_EQ(QkOsDriverBackend(), &kRecording);
  unsetenv("SORVANE_DRIVER");

  // The device: opened above descriptor 0 even when 0 is free; a plain file answers no
  // request, which gives -3 with the block unchanged.
  const int savedStdin = dup(0);
  // An open takes the lowest free descriptor, so freeing 0 makes it the one a plain open would
  // return.
  close(0);
  s32 handle = 0;
  ASSERT_EQ(QkDriverLoad("qkx", nullptr, 0, nullptr, 0, &handle), 0);
  dup2(savedStdin, 0);
  close(savedStdin);
  EXPECT_GT(handle, 2);
  TQkDriverRequest request{};
  std::memset(&request.output, 0x33, sizeof(request.output));
  EXPECT_EQ(QkDriverRequest(handle, QKX_IOCTL_STATUS, &request.input, 24, &request.output, 644, nullptr),
            EQkGeneralError);
  EXPECT_EQ(request.output.bytes[0], 0x33);
  QkDriverUnLoad("qkx", &handle);
  // Without a node and without a simulator the device fails to open: -12 and handle -1.
  unlink(root.Host("/dev/qkxdrv").c_str());
  // Otherwise the recorder would be chosen again once the node is gone, as at the start of this
  // test.
  QkOsDriverSimulatedRegister(nullptr);
  EXPECT_EQ(QkDriverLoad("qkx", nullptr, 0, nullptr, 0, &handle), EQkFileOpen);
  EXPECT_EQ(handle, -1);
}

}  // namespace
