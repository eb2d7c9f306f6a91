// Snap start, wait and cancel against the simulated chip: sizes and alignment, the timer
// margin, refused requests, the cancel table, the normalisation read-back and a raw snap of a
// synthesised satellite signal found again at its code phase.
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

#include "common/result_codes.h"
#include "dsp/packing.h"
#include "records/snap_request.h"
#include "hardware/hw_sim_fixture.h"
#include "hardware/hw_snap.h"
#include "sim/driver/sim_driver_fixture.h"

namespace {

// Snap requests built by Raw and Corr are started on a simulated chip, and what they did is read
// back from the return codes, the log lines, the simulator's record of ioctls and registers, and
// the fields of hw_. Requests start a fixed 163680 ticks ahead of the counter as it stood when
// they were built, so a request must be started before the simulated clock has moved far. The
// signal source is one global that the render callback reaches through its context pointer, so a
// test can shape it after SetUp but before starting its snap.
constexpr u32 kBufferBytes = 1 << 20;

// One PRN with a known code phase and Doppler (the simulator tests' signal).
TTestSignal gSignal;

class Snap : public HwSimTest {
 public:
  void Adjust(TSimDrvConfig* c) override { c->source = TSimDrvSource{};
    c->source.context = &gSignal;
    c->source.render = TTestSignal::Render;
    c->source.noise = true; }
  // The signal is reset before the base SetUp, so the satellite one test configures cannot carry
  // over into the next. The buffer comes last because it needs an initialised hw_.
  void SetUp() override {
    gSignal = TTestSignal{};
    HwSimTest::SetUp();
    Initialise();
    ASSERT_EQ(QkHardwareAllocateBuffer(hw_, kBufferBytes, &buffer_), 0);
  }
  // googletest runs TearDown even when SetUp failed fatally, hence the null check. The buffer is
  // freed first, while hw_ is still there to free it with.
  void TearDown() override {
    if (buffer_ != nullptr) QkHardwareFreeBuffer(hw_, kBufferBytes, &buffer_);
    HwSimTest::TearDown();
  }
  u64 Now() { return SimDrvCounterNow(Sim()) & ((u64{1} << 45) - 1); }
  TQkSnapRequest Raw(u8 format, u16 spm, u32 ms, u32 blockMs = 0) {
    TQkSnapRequest r{};
    r.captureMode = kQkCaptureRaw;
    r.sampleFormat = format;
    r.sampleRate = spm;
    r.snapLength = ms;
    r.blockLength = blockMs;
    r.snapStart.ticks = Now() + 163680;  // 10 ms ahead
    return r;
  }
  // A and B share the sampleRate field, A in the low byte and B in the high one: A 2, B 1 gives
  // 0x0102. The loop stops at 16 channels so that a request for 17 can be built without writing
  // past the filled entries.
  TQkSnapRequest Corr(u32 a, u32 b, u16 channels, u32 ms) {
    TQkSnapRequest r{};
    r.captureMode = kQkCaptureCorrelation;
    r.sampleRate = static_cast<u16>(a | b << 8);
    r.channelCount = channels;
    r.snapLength = ms;
    for (u16 c = 0; c < channels && c < 16; ++c) {
      r.channels[c].svid = static_cast<u8>(1 + c);
      r.channels[c].codePhase = 10.0 * c;
      r.channels[c].rangeMigration = 0x7fff;
    }
    r.snapStart.ticks = Now() + 163680;
    return r;
  }
  // An ASSERT cannot be used in a function that returns a value, so an empty log is reported
  // without stopping and a blank entry is returned.
  TSimDrvLogEntry LastPrepare() {
    const auto p = Log(QKX_IOCTL_PREPARE_RECEIVE);
    EXPECT_FALSE(p.empty());
    return p.empty() ? TSimDrvLogEntry{} : p.back();
  }

  u8* buffer_ = nullptr;
};

TEST_F(Snap, SizesAndAlignment) {
  struct Case {
    const char* name;
    TQkSnapRequest request;
    u32 snapBytes, blockBytes, aligned;
  };
  // Every row's start tick is fixed here, before the loop runs. With a margin of 61440 ticks, the
  // loop may use up at most 102240 ticks (about 6.2 ms) of simulated time before the later rows
  // are refused.
  const Case cases[] = {
      {"raw 2-bit 2048 sps 100 ms", Raw(2, 2048, 100), 102400, 0, 114688},
      {"raw with 20 ms blocks", Raw(2, 2048, 100, 20), 102400, 20480, 114688},
      {"raw 1-bit 1024 sps 64 ms", Raw(1, 1024, 64), 16384, 0, 16384},
      {"correlation A2 B1 8 ch 40 ms", Corr(2, 1, 8, 40), 1280, 0, 16384},
  };
  for (Case c : cases) {
    u32 snap = 0, block = 0, unit = 0;
    ASSERT_EQ(QkHardwareSnapSizes(&c.request, &snap, &block, &unit), 0) << c.name;
    EXPECT_EQ(snap, c.snapBytes) << c.name;
    EXPECT_EQ(block, c.blockBytes) << c.name;
    // Without the clearing, a start that issued no prepare call would be judged by the previous
    // row's entry.
    ClearLog();
    ASSERT_EQ(QkHardwareSnapStart(hw_, &c.request, 0, 0, 0), 0) << c.name;
    const TSimDrvLogEntry p = LastPrepare();
    EXPECT_EQ(p.words[0], c.aligned) << c.name;
    EXPECT_EQ(p.words[1], c.blockBytes) << c.name;
    EXPECT_EQ(p.words[2], 2u) << c.name;
    EXPECT_EQ(hw_->splitFlag, c.blockBytes != 0 ? 1 : 0) << c.name;
    EXPECT_EQ(hw_->blockBytes, c.blockBytes != 0 ? c.blockBytes : c.snapBytes) << c.name;
    // NumOfSnapBuffers splits the aligned bytes over the object's 16 buffers.
    EXPECT_EQ(Reg(0x030), (c.aligned / 16) | 15u << 24) << c.name;
    EXPECT_EQ(Reg(0x088), 6u) << c.name;
    QkHardwareSnapCancel(hw_, 0, nullptr);
  }
}

// A request the sizes refuse changes nothing: the capture mode a later cancel reads stays
// that of the capture before it, and no register is written.
TEST_F(Snap, RefusedRequestLeavesTheHardwareAlone) {
  TQkSnapRequest good = Corr(2, 1, 8, 40);
  ASSERT_EQ(QkHardwareSnapStart(hw_, &good, 0, 0, 0), 0);
  const u8 mode = hw_->captureMode;
  // The capture in place is a correlation and both bad requests are raw, so a capture mode stored
  // before the sizes are checked would show up as a change.
  for (TQkSnapRequest bad : {Raw(3, 2048, 100), Raw(2, 0, 100)}) {
    ClearLog();
    EXPECT_EQ(QkHardwareSnapStart(hw_, &bad, 0, 0, 0), EQkInvalidArgument);
    EXPECT_EQ(hw_->captureMode, mode);
    EXPECT_TRUE(Log(QKX_IOCTL_PREPARE_RECEIVE).empty());
  }
  TQkSnapRequest unknown = good;
  unknown.captureMode = 7;
  EXPECT_EQ(QkHardwareSnapStart(hw_, &unknown, 0, 0, 0), EQkNotSupported);
  EXPECT_EQ(hw_->captureMode, mode);
  QkHardwareSnapCancel(hw_, 0, nullptr);
}

// The margin is exact: 61439 ticks ahead is refused and 61440 is accepted, which holds only while
// the simulated counter stands still between Now() and the call. Too close and already past log
// different lines, then share a1x7.
TEST_F(Snap, TimerNeedsItsMargin) {
  LogCapture log;
  const u64 now = Now();
  const auto arm = [this](u64 s) {
    return TimerTriggerSet(hw_, static_cast<u32>(s), static_cast<u32>(s >> 32));
  };
  EXPECT_EQ(arm(now + 61439), EQkTimeout);
  EXPECT_EQ(log.Count("a1xa,"), 1u);
  EXPECT_EQ(arm(now - 5), EQkTimeout);
  EXPECT_EQ(log.Count("a1xb,"), 1u);
  EXPECT_EQ(log.Count("a1x7,"), 2u);
  ClearLog();
  EXPECT_EQ(arm(now + 61440), 0);
  EXPECT_EQ(Reg(0x024), static_cast<u32>(now + 61440));
  EXPECT_EQ(Reg(0x004) & 0x70u, 0x70u);
  EXPECT_EQ(Reg(0x000) & 0x70u, 0x70u);
  // Through a snap request too.
  TQkSnapRequest r = Raw(2, 1024, 4);
  r.snapStart.ticks = Now() + 61439;
  EXPECT_EQ(QkHardwareSnapStart(hw_, &r, 0, 0, 0), EQkTimeout);
  EXPECT_EQ(log.Count("a1wA,"), 1u);
}

TEST_F(Snap, RefusedRequestsWriteNoRegister) {
  struct Bad {
    const char* name;
    TQkSnapRequest request;
    int rc;
  };
  TQkSnapRequest mode2 = Raw(2, 1024, 4);
  mode2.captureMode = 2;
  const Bad cases[] = {
      {"mode 2", mode2, EQkNotSupported},
      {"format 3", Raw(3, 1024, 4), EQkInvalidArgument},
      {"format 0", Raw(0, 1024, 4), EQkInvalidArgument},
      {"0 samples per ms", Raw(2, 0, 4), EQkInvalidArgument},
      {"A 0", Corr(0, 1, 4, 10), EQkInvalidArgument},
      {"A 16", Corr(16, 1, 4, 10), EQkInvalidArgument},
      {"B 0", Corr(2, 0, 4, 10), EQkInvalidArgument},
      {"B 3", Corr(2, 3, 4, 10), EQkInvalidArgument},
      {"0 channels", Corr(2, 1, 0, 10), EQkInvalidArgument},
      {"17 channels", Corr(2, 1, 17, 10), EQkInvalidArgument},
  };
  for (Bad c : cases) {
    ClearLog();
    EXPECT_EQ(QkHardwareSnapStart(hw_, &c.request, 0, 0, 0), c.rc) << c.name;
    EXPECT_TRUE(Log(QKX_IOCTL_WRITE_REG).empty()) << c.name;
  }
  EXPECT_EQ(QkHardwareSnapStart(hw_, nullptr, 0, 0, 0), EQkInvalidArgument);
}

// Kept milliseconds turn into bytes at the rate of the stored capture: 2048 samples of 4 bits are
// 1024 bytes per ms, so keeping 10 ms gives 10240. A correlation keeping 2 ms with B 4 keeps
// nothing. The test sets the fields of hw_ directly, with no snap running.
TEST_F(Snap, CancelKeepsBytesAndAsksForAWait) {
  struct Case {
    const char* name;
    u8 mode;
    u8 format;
    u16 spm;
    u8 a, b;
    u16 channels;
    u32 keepMs;
    u32 bytes, waitMs;
  };
  const Case cases[] = {
      {"raw keep 10", 0, 2, 2048, 0, 0, 0, 10, 10240, 80},
      {"raw keep 100", 0, 2, 2048, 0, 0, 0, 100, 102400, 132},
      {"correlation keep 10", 1, 0, 0, 2, 1, 8, 10, 320, 266},
      {"correlation keep 0", 1, 0, 0, 2, 1, 8, 0, 0, 394},
      {"correlation keep less than B", 1, 0, 0, 2, 4, 8, 2, 0, 1546},
      {"correlation W below B", 1, 0, 0, 1, 4, 1, 0, 0, 200},
      {"no capture", 7, 0, 0, 0, 0, 0, 10, 0, 55},
  };
  LogCapture log;
  for (const Case& c : cases) {
    hw_->captureMode = c.mode;
    hw_->rawSampleFormat = c.format;
    hw_->rawSamplesPerMs = c.spm;
    hw_->corrA = c.a;
    hw_->corrB = c.b;
    hw_->corrChannels = c.channels;
    ClearLog();
    // The last row expects this same 55 back: with an unknown capture mode the cancel still
    // succeeds but leaves the caller's wait time alone.
    u32 wait = 55;
    EXPECT_EQ(QkHardwareSnapCancel(hw_, c.keepMs, &wait), 0) << c.name;
    EXPECT_EQ(wait, c.waitMs) << c.name;
    const auto cancel = Log(QKX_IOCTL_CANCEL_RECEIVE);
    ASSERT_EQ(cancel.size(), 1u) << c.name;
    EXPECT_EQ(cancel[0].words[0], c.bytes) << c.name;
  }
  EXPECT_EQ(log.Count("c37,10,80"), 1u);
}

TEST_F(Snap, MaxSatsAndAgcTime) {
  TQkSnapRequest r = Corr(2, 1, 8, 10);
  u16 n = 0;
  EXPECT_EQ(QkHardwareSnapMaxSats(hw_, &r, &n), 0);
  EXPECT_EQ(n, 15);
  r.sampleRate = 2 | 2 << 8;
  EXPECT_EQ(QkHardwareSnapMaxSats(hw_, &r, &n), 0);
  EXPECT_EQ(n, 14);
  TQkSnapRequest raw = Raw(2, 1024, 4);
  EXPECT_EQ(QkHardwareSnapMaxSats(hw_, &raw, &n), EQkInvalidArgument);
  raw.captureMode = 2;
  EXPECT_EQ(QkHardwareSnapMaxSats(hw_, &raw, &n), EQkNotSupported);
  s32 ms = -1;
  EXPECT_EQ(QkHardwareAgcTime(hw_, &ms, 1, 1), 0);
  EXPECT_EQ(ms, 20);
  EXPECT_EQ(QkHardwareAgcTime(hw_, &ms, 1, 0), 0);
  EXPECT_EQ(ms, 0);
  EXPECT_EQ(QkHardwareAgcTime(hw_, &ms, 0, 1), 0);
  EXPECT_EQ(ms, 0);
  hw_->variantDef = nullptr;
  EXPECT_EQ(QkHardwareAgcTime(hw_, &ms, 1, 1), EQkInvalidArgument);
}

// The request needs 2048 bytes but 16384 are transferred, which at 512 bytes per ms takes 32 ms,
// well inside the 100 ms advanced. The injected timeout is therefore forgiven, because the logged
// transferred and expected sizes agree. The flag starts at 9 to show that the wait writes it.
TEST_F(Snap, WaitTimeoutOfACompleteTransferSucceeds) {
  TQkSnapRequest r = Raw(2, 1024, 4);
  ASSERT_EQ(QkHardwareSnapStart(hw_, &r, 0, 0, 0), 0);
  SimDrvAdvance(Sim(), 100000000);  // 100 ms: the (aligned, 32 ms) snap is over
  TSimDrvFaults f{};
  f.waitTimeouts = 1;
  SimDrvFaultsSet(Sim(), &f);
  LogCapture log;
  u8* block = nullptr;
  u8 flag = 9;
  EXPECT_EQ(QkHardwareSnapWait(hw_, &r, 10, &block, 0, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(log.Count("a1xw,16384,16384,"), 1u);
}

TEST_F(Snap, NormalisationIsReadBackIntoTheChannels) {
  TQkSnapRequest r = Corr(3, 1, 4, 10);
  r.normalisationFlag = 1;
  for (int c = 0; c < 4; ++c) r.channels[c].exponent1 = 5;
  ASSERT_EQ(QkHardwareSnapStart(hw_, &r, 0, 0, 0), 0);
  u8* block = nullptr;
  ASSERT_EQ(QkHardwareSnapWait(hw_, &r, 2000, &block, 0, nullptr), 0);
  ASSERT_EQ(block, buffer_);
  // The two registers form one 64-bit word with three bits per channel from the bottom up, so
  // channel 3 sits in bits 9 to 11.
  const u64 norm = u64{Reg(0x054)} << 32 | Reg(0x050);
  for (u32 c = 0; c < 4; ++c) {
    EXPECT_EQ(r.channels[c].exponent1, static_cast<s32>(norm >> (3 * c) & 7)) << c;
  }
}

TEST_F(Snap, RawSnapHoldsTheSignalAtItsCodePhase) {
  gSignal.prn = 7;
  gSignal.Init();
  gSignal.codePhase = 300.25;
  gSignal.dopplerHz = 1500.0;
  gSignal.amplitude = 0.5;
  ASSERT_EQ(QkHardwareDriftSet(hw_, 0.0f), 0);  // as before every snap
  TQkSnapRequest r = Raw(2, 1024, 4);
  // Tying the signal's time origin to the start tick makes codePhase the phase at the first
  // sample, which is what the search below measures.
  gSignal.t0 = static_cast<double>(r.snapStart.ticks);
  ASSERT_EQ(QkHardwareSnapStart(hw_, &r, 0, 0, 0), 0);
  u8* block = nullptr;
  ASSERT_EQ(QkHardwareSnapWait(hw_, &r, 2000, &block, 0, nullptr), 0);
  ASSERT_NE(block, nullptr);
  const int samples = 4 * 1024;
  std::vector<TQkComplexS16> s(samples);
  // The chip's word order: in each little-endian 16-bit word the high byte holds the earlier
  // samples (the engine's readers take it so). The plain row unpacker reads bytes in address
  // order, so the halfwords are swapped into time order first.
  std::vector<u8> timeOrder(block, block + samples / 2);
  for (size_t i = 0; i + 1 < timeOrder.size(); i += 2) std::swap(timeOrder[i], timeOrder[i + 1]);
  unpack_rows_2BitIII(timeOrder.data(), s.data(), 0, samples / 4);
  const double fs = 1.024e6;
  double best = 0.0, bestPhase = -1.0;
  for (int half = 0; half < 2046; ++half) {
    const double p = half * 0.5;
    std::complex<double> sum = 0.0;
    for (int k = 0; k < samples; ++k) {
      // The remainder keeps the sign of a negative dividend, so early samples need the wrap:
      // sample 0 at phase 300 gives -300, which becomes chip 723.
      long chip = static_cast<long>(std::floor(k * 1.023e6 / fs - p)) % 1023;
      if (chip < 0) chip += 1023;
      const double c = gSignal.code[chip] ? -1.0 : 1.0;
      // The carrier has to be taken off before summing: 1500 Hz over the 4 ms snap is six whole
      // turns, and the sum would cancel even at the right phase.
      const double ph = -2.0 * std::numbers::pi * gSignal.dopplerHz * k / fs;
      sum += std::complex<double>(s[k].I, s[k].Q) * c * std::polar(1.0, ph);
    }
    if (std::abs(sum) > best) {
      best = std::abs(sum);
      bestPhase = p;
    }
  }
  // The search steps by half a chip, so 300.25 is never tried. Only its neighbours 300.0 and 300.5
  // lie within the tolerance.
  EXPECT_NEAR(bestPhase, gSignal.codePhase, 0.5);
}

}  // namespace
