// The SUPL pipe's record reader and codecs, the week resolution, the server file's values and
// the FIFO services, without an engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/os/os_fifo.h"
#include "common/result_codes.h"
#include "protocols/supl/supl_protocol.h"
#include "protocols/supl/supl_records.h"
#include "sim/supl/sim_supl.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace {

// A byte source over memory handing out the bytes in the given pieces (one piece per read at
// most), then the end.
struct Pieces {
  // Each inner vector bounds what one read may return; piece and at together mark the next byte to
  // hand out.
  std::vector<std::vector<u8>> pieces;
  size_t piece = 0;
  size_t at = 0;
  // Copies at most size bytes and never crosses into the next piece, so a caller wanting more has
  // to read again. The time-out argument is ignored because the data is either there or finished.
  static int Read(void* context, u8* buffer, u32 size, int) {
    auto* self = static_cast<Pieces*>(context);
    // A loop, not a single test, so that empty pieces are passed over and do not show up as reads
    // of zero bytes.
    while (self->piece < self->pieces.size() && self->at == self->pieces[self->piece].size()) {
      ++self->piece;
      self->at = 0;
    }
    if (self->piece == self->pieces.size()) return EQkEndOfFile;
    const std::vector<u8>& p = self->pieces[self->piece];
    const u32 n = std::min<u32>(size, static_cast<u32>(p.size() - self->at));
    std::memcpy(buffer, p.data() + self->at, n);
    self->at += n;
    return static_cast<int>(n);
  }
  // The source keeps a pointer to this object, which must therefore stay in place and outlive it.
  TQkSuplByteSource Source() { return {Read, this}; }
};

// Gives the payload without its tag byte. Values out of range are encoded as they are, which lets
// the decoder tests feed them in.
std::vector<u8> TimePayload(u16 week, u32 seconds, u32 nanoseconds) {
  std::vector<u8> p(kQkSuplTimeRecordSize);
  const TQkAgpsTime t{week, 0, seconds, nanoseconds};
  QkSuplEncodeTime(&t, p.data());
  return p;
}

std::vector<u8> LocationPayload(double latitude, double longitude, double altitude) {
  std::vector<u8> p(kQkSuplLocationRecordSize);
  const TQkSuplPosition position{latitude, longitude, altitude};
  QkSuplEncodeLocation(&position, p.data());
  return p;
}

// IS-GPS-200: the broadcast week is the full week modulo 1024; the full week is the one
// nearest the receiver's own.
TEST(SuplWeeks, TenBitWeeksResolvedNearTheEngineWeek) {
  struct Case {
    u16 week, engineWeek, expected;
  };
  // A week of 1024 or more counts as full already and comes back unchanged, as 2400 does near
  // 1814. Smaller ones gain multiples of 1024: for 100 near 2560 the candidates 2148 and 3172 lie
  // 412 and 612 weeks away, so 2148 wins; for 600 near 2100, 1624 at 476 beats 2648 at 548.
  const Case cases[] = {
      {790, 1814, 1814},   {352, 2400, 2400},  {2400, 1814, 2400}, {1024, 2400, 1024},
      {1023, 2048, 2047},  {0, 2047, 2048},    {100, 2560, 2148},  {600, 2100, 1624},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QkSuplResolveWeek(c.week, c.engineWeek), c.expected)
        << c.week << " near " << c.engineWeek;
  }
  // Without engine time the pivot week decides: the result is the nearest full week to it.
  const u16 resolved = QkSuplResolveWeek(790, 0);
  // The two checks hold for whatever pivot is configured: the same ten-bit week, and no further
  // from the pivot than half of the 1024-week cycle.
  EXPECT_EQ(resolved % 1024, 790);
  EXPECT_LE(std::abs(static_cast<int>(resolved) - kQkSuplPivotWeek), 512);
}

TEST(SuplRecords, DecodersRefuseValuesOutOfRange) {
  LogCapture log;
  TQkSuplTimeRecord time{};
  struct TimeCase {
    u32 seconds, nanoseconds;
    int expected;
  };
  // A week has 7 x 86400 = 604800 seconds, so 604799 with 999999999 ns is the last valid time; the
  // other two cases are each one past a limit.
  for (const TimeCase& c : {TimeCase{604799, 999999999, 0}, TimeCase{604800, 0, EQkInvalidData},
                            TimeCase{0, 1000000000, EQkInvalidData}}) {
    const std::vector<u8> p = TimePayload(1814, c.seconds, c.nanoseconds);
    EXPECT_EQ(QkSuplDecodeTime(p.data(), 1814, &time), c.expected) << c.seconds;
  }
  // One log line for each of the two refusals and none for the accepted time.
  EXPECT_EQ(log.Count("x3b"), 2u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct LocationCase {
    double latitude, longitude, altitude;
    int expected;
  };
  // The first row shows that the limits themselves are accepted. NaN compares false with every
  // number, so a check of the form "below the minimum or above the maximum" would let it through;
  // the decoder has to refuse it explicitly.
  const LocationCase locations[] = {
      {90, -180, -400, 0},    {-90.0001, 0, 0, EQkInvalidData}, {0, 180.5, 0, EQkInvalidData},
      {nan, 0, 0, EQkInvalidData}, {0, inf, 0, EQkInvalidData},   {0, 0, nan, EQkInvalidData},
  };
  for (const LocationCase& c : locations) {
    const std::vector<u8> p = LocationPayload(c.latitude, c.longitude, c.altitude);
    // The starting values 1, 2, 3 make any write by a refused decode visible.
    TQkSuplPosition out{1, 2, 3};
    EXPECT_EQ(QkSuplDecodeLocation(p.data(), &out), c.expected) << c.latitude << "," << c.longitude;
    if (c.expected == 0) {
      EXPECT_EQ(out.longitude, c.longitude);
    } else {
      EXPECT_EQ(out.latitude, 1);  // untouched
    }
  }
  EXPECT_EQ(log.Count("x3c"), 5u);

  std::vector<u8> model(kQkSuplModelRecordSize, 0);
  TQkEphemerisData set{};
  // 32 is the largest first byte accepted and 33 the first refused. The rest of the record stays
  // zero, so nothing else can cause the refusal.
  model[0] = 32;
  EXPECT_EQ(QkSuplDecodeModel(model.data(), &set), 0);
  model[0] = 33;
  EXPECT_EQ(QkSuplDecodeModel(model.data(), &set), EQkInvalidData);
  EXPECT_EQ(log.Count("x3d"), 1u);
}

TEST(SuplRecords, ModelCodecKeepsEveryFieldInPlace) {
  TQkEphemerisData set{};
  set.count = 2;
  // Satellite 31 lies far into the array, where an error in the record stride would have added up.
  for (u8 s : {3, 31}) {
    TQkEphemerisRecord& r = set.records[s];
    r.satellite = s;
    r.health = 1;
    r.t_oc = static_cast<u16>(0x1234 + s);
    r.week = 790;
    // A value with its top bit set and distinct bytes, followed by negative ones, exposes errors
    // in byte order and sign.
    r.e = 0x89ABCDEFu;
    r.M0 = -123456789;
    r.a_f2 = -5;
  }
  set.saEphemeris = 1;
  u8 bytes[kQkSuplModelRecordSize];
  ASSERT_EQ(QkSuplEncodeModel(&set, bytes), static_cast<int>(kQkSuplModelRecordSize));
  // The record of satellite 3 starts at 5 + 3 x 61; its t_oc little-endian at bytes 3-4.
  const u8* r3 = bytes + 5 + 3 * 61;
  EXPECT_EQ(r3[0], 3);
  EXPECT_EQ(r3[3] | (r3[4] << 8), 0x1234 + 3);
  // The week is still 790 here: the codec carries the ten-bit value and leaves resolving it to
  // others.
  EXPECT_EQ(r3[5] | (r3[6] << 8), 790);
  TQkEphemerisData back{};
  ASSERT_EQ(QkSuplDecodeModel(bytes, &back), 0);
  // Comparing the whole set also covers the records left at zero, so a field written into a
  // neighbouring record would be noticed.
  EXPECT_EQ(std::memcmp(&back, &set, sizeof set), 0);
}

TEST(SuplRecords, ReaderAssemblesSplitRecordsAndSkipsStrayBytes) {
  const std::vector<u8> time = TimePayload(790, 345600, 250000000);
  Pieces source;
  // Two stray bytes come first, then a time record whose tag and payload arrive in four pieces,
  // then another stray byte and the tag E.
  source.pieces = {{0x00, '?'}, {'T'},
                   {time.begin(), time.begin() + 4},
                   {time.begin() + 4, time.begin() + 9},
                   {time.begin() + 9, time.end()},
                   {0xFF, 'E'}};
  TQkSuplByteSource s = source.Source();
  TQkSuplRecord record{};
  std::vector<int> results;
  // The bound keeps a reader that never reports the end from hanging the test; six calls are
  // expected.
  for (int i = 0; i < 8; ++i) {
    const int rc = QkSuplRecordRead(&s, 10, &record);
    results.push_back(rc);
    if (rc == 'T') {
      EXPECT_EQ(record.length, kQkSuplTimeRecordSize);
      EXPECT_EQ(std::memcmp(record.payload, time.data(), time.size()), 0);
    }
    if (rc < 0) break;
  }
  // Each stray byte costs one call that returns 0, so the caller gets control back between them. E
  // is complete with its tag alone, and the end of the source is reported on the call after it.
  EXPECT_EQ(results, (std::vector<int>{0, 0, 'T', 0, 'E', EQkEndOfFile}));
}

TEST(SuplRecords, ShortRecordDroppedWithALogLine) {
  LogCapture log;
  const std::vector<u8> location = LocationPayload(48.1, 11.6, 520);
  Pieces source;
  source.pieces = {{'L'}, {location.begin(), location.begin() + 10}};
  TQkSuplByteSource s = source.Source();
  TQkSuplRecord record{};
  EXPECT_EQ(QkSuplRecordRead(&s, 10, &record), EQkNotEnoughData);
  // The line names the tag, the bytes received and the bytes needed: 10 of the 24 that three
  // doubles take.
  EXPECT_TRUE(log.Has("x3a,L,10,24"));
}

class ServerFile : public ::testing::Test {
 protected:
  // A second call finds the directory already there, which is harmless, and replaces the previous
  // file. The stream is a temporary, so the text is flushed and closed before the function
  // returns.
  void Write(const std::string& text) {
    mkdir(root_.Host("/productinfo").c_str(), 0700);
    std::ofstream(root_.Host(kQkSuplServerFile), std::ios::binary) << text;
  }
  TempRoot root_;
};

TEST_F(ServerFile, ValuesAreBoundedToTheFirst500BytesAnd31Characters) {
  char value[kQkSuplValueMax + 1];
  // The results are told apart below: 255 when the file cannot be read, 2 when the key is not
  // found, 0 when it is. In the failing cases the value becomes an empty string.
  EXPECT_EQ(get_xml_value("ENABLE", value), 255);  // no file
  EXPECT_STREQ(value, "");

  const std::string longName(40, 'a');
  const std::string head = "<SUPL>\n<PROPERTY NAME=\"SERVER-ADDRESS\" VALUE=\"supl.example.net\"/>\n"
                           "<PROPERTY NAME=\"SERVER-PORT\" VALUE=\"7275\"/>\n"
                           "<PROPERTY NAME=\"LONG\" VALUE=\"" + longName + "\"/>\n";
  // Pads the head to exactly 500 bytes, so the ENABLE property starts at the first byte that is
  // not read. The head must stay shorter than 500, as the unsigned subtraction would wrap.
  const std::string padding(500 - head.size(), ' ');
  Write(head + padding + "<PROPERTY NAME=\"ENABLE\" VALUE=\"TRUE\"/>\n");
  struct Case {
    const char* key;
    int result;
    std::string value;
  };
  const Case cases[] = {
      {"SERVER-ADDRESS", 0, "supl.example.net"},
      {"SERVER-PORT", 0, "7275"},
      {"LONG", 0, longName.substr(0, 31)},
      {"ENABLE", 2, ""},   // beyond the 500 bytes
      {"MISSING", 2, ""},
  };
  for (const Case& c : cases) {
    // Filling the buffer first shows that each call writes its own terminator and leaves nothing
    // from the previous key.
    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(get_xml_value(c.key, value), c.result) << c.key;
    EXPECT_EQ(std::string(value), c.value) << c.key;
  }
  // A value whose closing quote lies beyond the bytes read ends with them.
  Write(std::string(470, ' ') + "<P NAME=\"ENABLE\" VALUE=\"TRUEXXXXXXXXXXXX");
  // The 470 spaces and the 24 characters up to the opening quote make 494, which leaves 6 of the
  // 500 bytes for the value: TRUEXX.
  EXPECT_EQ(get_xml_value("ENABLE", value), 0);
  EXPECT_EQ(std::string(value), "TRUEXX");
}

TEST(SuplPort, TextsGiveThePortOrARefusal) {
  struct Case {
    const char* text;
    int port;
  };
  // An empty text gives 0, one with a character other than a digit gives 1, and a number above
  // 65535 gives EQkOutOfBounds. The eleven-digit case does not fit in 32 bits, so it must not wrap
  // round into the valid range.
  for (const Case& c : {Case{"", 0}, Case{"7275", 7275}, Case{"65535", 65535}, Case{"7a", 1},
                        Case{"-1", 1}, Case{"65536", EQkOutOfBounds},
                        Case{"99999999999", EQkOutOfBounds}}) {
    EXPECT_EQ(QkSuplParsePort(c.text), c.port) << c.text;
  }
}

// The pipe is made for its owner to read and write, whether the daemon runs as root or not.
TEST(SuplFifo, OwnerCanCreateAndOpenThePipe) {
  TempRoot root;
  const std::string path = "/data/qk/supl/s2efifo";
  ASSERT_EQ(QkOsMakeParentFolders(path.c_str()), 0);
  ASSERT_EQ(QkOsFifoCreate(path.c_str(), kQkOsFifoPermissions), 0);
  // An existing pipe is reported, not replaced.
  EXPECT_EQ(QkOsFifoCreate(path.c_str(), kQkOsFifoPermissions), EQkAlreadyExists);
  struct stat info {};
  ASSERT_EQ(stat(root.Host(path).c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int fd = -1;
  // The same descriptor writes and reads below, so the test needs no second process at the other
  // end.
  ASSERT_EQ(QkOsFifoOpen(path.c_str(), 0, &fd), 0);
  const u8 bytes[] = {'E', 'T'};
  EXPECT_EQ(QkOsFifoWrite(fd, bytes, 2), 2);
  u8 back[2] = {};
  EXPECT_EQ(QkOsFifoRead(fd, back, 2, 100), 2);
  EXPECT_EQ(QkOsFifoRead(fd, back, 2, 10), 0);  // nothing more: the time-out
  QkOsFifoClose(&fd);

  // Only root can switch to another user; for anyone else the steps above were already made as an
  // ordinary user.
  if (geteuid() != 0) return;
  // Run as an ordinary user: a pipe made by that user is opened by that user.
  const uid_t user = 65534;
  // The user must own the root folder to be able to create a pipe in it.
  ASSERT_EQ(chown(root.Path().c_str(), user, user), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, 3 to 5 naming the step that failed, because a test
  // failure recorded in it would not reach the parent. _exit skips the destructors, so the child
  // does not remove the folder the parent still uses.
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(user) != 0 || setuid(user) != 0) _exit(3);
    const char* own = "/own-fifo";
    if (QkOsFifoCreate(own, kQkOsFifoPermissions) != 0) _exit(4);
    int mine = -1;
    _exit(QkOsFifoOpen(own, 0, &mine) == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

TEST(SimSuplFaults, EnvironmentWordsSetTheFaults) {
  TSimSuplFaults faults;
  setenv("SORVANE_SUPL_FAULTS", "delay=2500,split,stray,direct", 1);
  EXPECT_EQ(SimSuplFaultsFromEnvironment(&faults), 0);
  EXPECT_EQ(faults.sessionDelayMs, 2500u);
  EXPECT_TRUE(faults.splitRecords && faults.strayBytes && faults.directCalls);
  EXPECT_FALSE(faults.neverReady || faults.refuseSession || faults.badValues);
  TSimSuplFaults other;
  setenv("SORVANE_SUPL_FAULTS", "refuse,sometimes", 1);
  EXPECT_EQ(SimSuplFaultsFromEnvironment(&other), EQkInvalidArgument);
  EXPECT_TRUE(other.refuseSession);  // the words before the unknown one hold
  // Cleared both for the last case and for later tests in this process, which would otherwise
  // inherit the faults.
  unsetenv("SORVANE_SUPL_FAULTS");
  TSimSuplFaults none;
  EXPECT_EQ(SimSuplFaultsFromEnvironment(&none), 0);
  // Without the variable the defaults stay, so the comparison is with a fresh object and not with
  // a fixed number.
  EXPECT_EQ(none.sessionDelayMs, TSimSuplFaults{}.sessionDelayMs);
}

}  // namespace
