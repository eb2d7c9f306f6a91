// RF front-end programming through the simulated front end: the Ormel stream as the front end
// decodes it, acknowledge retries and cancel, the "THIRD_PARTY" control bytes, and the soft
// serial writer's framing.
#include <cmath>
#include <vector>

#include "common/result_codes.h"
#include "hardware/hw_sim_fixture.h"
#include "hardware/rf_front_end.h"
#include "hardware/soft_serial.h"

namespace {

class Rf : public HwSimTest {
 public:
  void SetUp() override {
    HwSimTest::SetUp();
    ASSERT_EQ(QkHardwareInit(hw_, 0), 0);
  }
  std::vector<std::vector<u8>> Sequences() {
    std::vector<std::vector<u8>> out;
    for (u32 i = 0; i < SimDrvRfSequenceCount(Sim()); ++i) {
      u8 bytes[64];
      const int n = SimDrvRfSequence(Sim(), i, bytes, sizeof bytes);
      out.emplace_back(bytes, bytes + (n > 0 ? n : 0));
    }
    return out;
  }
  // Sends of a stream: each starts by pulling the reset line low once.
  size_t Sends() {
    size_t n = 0;
    for (const auto& e : Log(QKX_IOCTL_GPIO_SET)) n += (e.words[0] == 385 && e.words[1] == 0);
    return n;
  }
};

// The data words of a programming stream's sequences.
std::vector<std::vector<u8>> StreamSequences(const u32* stream) {
  std::vector<std::vector<u8>> out;
  u32 at = 1;
  for (u32 q = 0; q < stream[0]; ++q) {
    const u32 c = stream[at];
    out.emplace_back();
    for (u32 w = 1; w < c; ++w) out.back().push_back(static_cast<u8>(stream[at + w]));
    at += c + 1;
  }
  return out;
}

TEST_F(Rf, OrmelStreamLayout) {
  u32 words = 0;
  ASSERT_EQ(QkRfOrmelStreamLength(hw_, hw_->rfFrontEnd, 1, &words), 0);
  EXPECT_EQ(words, 75u);
  EXPECT_EQ(QkRfOrmelStreamLength(hw_, hw_->rfFrontEnd, 3, &words), EQkNotSupported);
  u32 s[75];
  EXPECT_EQ(QkRfOrmelStreamBuild(hw_, hw_->rfFrontEnd, 1, s, 74), EQkGeneralError);
  ASSERT_EQ(QkRfOrmelStreamBuild(hw_, hw_->rfFrontEnd, 2, s, 75), 0);
  const u32 first[21] = {9, 19, 136, 0, 24, 31, 0, 64, 2, 0, 0, 11, 0, 144, 255, 19, 8, 177, 151, 255, 0};
  for (u32 i = 0; i < 21; ++i) EXPECT_EQ(s[i], first[i]) << i;
  EXPECT_EQ(s[21], 5u);
  EXPECT_EQ(s[26], 18u);  // pause after the second sequence
  EXPECT_EQ(s[68], 0u);
  for (u32 i = 69; i < 75; ++i) EXPECT_EQ(s[i], 0u) << i;
  const auto seqs = StreamSequences(s);
  ASSERT_EQ(seqs.size(), 9u);
  EXPECT_EQ(seqs[8], (std::vector<u8>{136, 14, 134, 96}));
  // An oscillator without a configuration.
  LogCapture log;
  hw_->tcxoHz = 20000000;
  EXPECT_EQ(QkRfOrmelStreamBuild(hw_, hw_->rfFrontEnd, 1, s, 75), EQkNotFound);
  EXPECT_EQ(log.Count("a1vP,20000000"), 1u);
  EXPECT_EQ(log.Count("a1vO,2"), 1u);
  const auto lines = log.Lines();
  std::vector<std::string> known;
  for (const auto& l : lines) {
    if (l.text.rfind("a1vN,", 0) == 0) known.push_back(l.text);
  }
  EXPECT_EQ(known, (std::vector<std::string>{"a1vN,26000000", "a1vN,16368000"}));
}

TEST_F(Rf, FrontEndDecodesTheOrmelStream) {
  for (u32 hz : {16368000u, 26000000u}) {
    hw_->tcxoHz = hz;
    u32 s[75];
    ASSERT_EQ(QkRfOrmelStreamBuild(hw_, hw_->rfFrontEnd, 1, s, 75), 0);
    const auto expected = StreamSequences(s);
    const u32 before = SimDrvRfSequenceCount(Sim());
    const volatile u8 cancel = 0;
    ASSERT_EQ(QkHardwareInitRfFrontEnd(hw_, 1, &cancel), 0) << hz;
    auto got = Sequences();
    got.erase(got.begin(), got.begin() + before);
    EXPECT_EQ(got, expected) << hz;
  }
  EXPECT_EQ(Reg(0x0C8) & 0xF00000u, 0xF00000u);  // pre-init: IO bits 20..23 set
}

TEST_F(Rf, RetriesOnMissingAcknowledge) {
  struct Case {
    u32 refused;
    u8 cancel;
    int rc;
    size_t sends;
  };
  LogCapture log;
  for (const Case& c : {Case{3, 0, 0, 4}, Case{100000, 0, kQkHwRfNoAck, 21},
                        Case{100000, 1, kQkHwRfNoAck, 1}}) {
    TSimDrvFaults f{};
    f.refusedAcks = c.refused;
    SimDrvFaultsSet(Sim(), &f);
    ClearLog();
    log.Clear();
    const volatile u8 cancel = c.cancel;
    EXPECT_EQ(QkHardwareInitRfFrontEnd(hw_, 1, &cancel), c.rc) << c.refused;
    EXPECT_EQ(Sends(), c.sends) << c.refused;
    EXPECT_EQ(log.Count("a1wQ"), 1u);
    EXPECT_EQ(log.Count("a1wR,0"), c.cancel != 0 ? 1u : 0u);
    if (c.rc < 0) {
      EXPECT_GE(log.Count("a1vF"), 1u);
    }
  }
}

TEST_F(Rf, ThirdPartyAndUnmanaged) {
  ASSERT_EQ(QkHardwareSelectRfFrontEnd(hw_, "THIRD_PARTY"), 0);
  ASSERT_EQ(QkHardwareRfSerialInit(hw_), 0);
  EXPECT_EQ(QkHardwareRfInitSequenceSet(hw_, "1A:2B,$,1500"), 0);
  EXPECT_EQ(QkHardwareRfInitSequenceSet(hw_, "1A:2B,$,2000000"), EQkInvalidData);
  ASSERT_EQ(QkHardwareInitRfFrontEnd(hw_, 1, nullptr), 0);
  std::vector<int> bytes;
  for (u32 i = 0; i < SimDrvRfControlCount(Sim()); ++i) bytes.push_back(SimDrvRfControlByte(Sim(), i));
  EXPECT_EQ(bytes, (std::vector<int>{0x1A, 0, 0x2B, 0}));
  const char* name = nullptr;
  EXPECT_EQ(QkHardwareGetRfFrontEnd(hw_, &name), 0);
  EXPECT_STREQ(name, "THIRD_PARTY");
  // The built-in descriptor is untouched: the object holds its own copy.
  const TQkRfFrontEnd* builtIn = nullptr;
  ASSERT_EQ(QkRfFrontEndGet("THIRD_PARTY", &builtIn), 0);
  EXPECT_EQ(builtIn->streamCount, 0u);

  LogCapture log;
  ASSERT_EQ(QkHardwareSelectRfFrontEnd(hw_, "UNMANAGED"), 0);
  ClearLog();
  EXPECT_EQ(QkHardwareInitRfFrontEnd(hw_, 1, nullptr), 0);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(log.Count("c4h,3"), 1u);
  EXPECT_EQ(QkHardwareSelectRfFrontEnd(hw_, "NOPE"), EQkNotFound);
  EXPECT_EQ(log.Count("d25,NOPE,-9"), 1u);
  EXPECT_EQ(QkHardwareSelectRfFrontEnd(hw_, "ormel"), 0);
  EXPECT_STREQ(hw_->rfFrontEnd->name, "ORMEL");
}

TEST_F(Rf, WriterFramingAndBitOrder) {
  // A word is clocked out most significant bit first.
  const u32 one[4] = {1, 2, 0x88, 0};
  const u32 before = SimDrvRfSequenceCount(Sim());
  ASSERT_EQ(QkSoftSerialWrite(hw_->softSerial, one, 4, 8, 0), 0);
  auto got = Sequences();
  ASSERT_EQ(got.size(), before + 1u);
  EXPECT_EQ(got.back(), (std::vector<u8>{0x88}));
  // No sequences: stream start and stop only.
  const u32 none[1] = {0};
  ClearLog();
  ASSERT_EQ(QkSoftSerialWrite(hw_->softSerial, none, 1, 8, 0), 0);
  EXPECT_EQ(SimDrvRfSequenceCount(Sim()), before + 1u);
  EXPECT_EQ(Log(QKX_IOCTL_GPIO_SET).size(), 6u + 2u);
  // A sequence that runs past the stream is refused before it is sent.
  const u32 torn[4] = {1, 10, 0x88, 0};
  EXPECT_EQ(QkSoftSerialWrite(hw_->softSerial, torn, 4, 8, 0), EQkInvalidData);
  EXPECT_EQ(SimDrvRfSequenceCount(Sim()), before + 1u);
  EXPECT_EQ(QkSoftSerialWrite(nullptr, one, 4, 8, 0), EQkInvalidArgument);
}

TEST_F(Rf, OrmelOnChipLines) {
  ASSERT_EQ(QkHardwareRfCsSet(hw_, "QKO9"), 0);
  ASSERT_EQ(QkHardwareRfClkSet(hw_, "QKO2"), 0);
  ASSERT_EQ(QkHardwareRfDataSet(hw_, "QKO3"), 0);
  ASSERT_EQ(QkHardwareRfResetSet(hw_, "QKO4"), 0);
  ASSERT_EQ(QkHardwareRfSerialInit(hw_), 0);
  u32 s[75];
  ASSERT_EQ(QkRfOrmelStreamBuild(hw_, hw_->rfFrontEnd, 1, s, 75), 0);
  const u32 before = SimDrvRfSequenceCount(Sim());
  ASSERT_EQ(QkHardwareInitRfFrontEnd(hw_, 1, nullptr), 0);
  auto got = Sequences();
  got.erase(got.begin(), got.begin() + before);
  EXPECT_EQ(got, StreamSequences(s));
}

TEST_F(Rf, MainNcoStepBothSides) {
  u32 step = 0;
  ASSERT_EQ(QkRfGetMainNCOStep(hw_, &hw_->tcxoHz, 0.0f, &step), 0);
  EXPECT_EQ(step, 4194304u);  // IF 4.092 MHz, LO above L1
  EXPECT_EQ(step, SimDrvMainNcoStep(Sim(), 0.0));
  ASSERT_EQ(QkRfGetMainNCOStep(hw_, &hw_->tcxoHz, 2.0f, &step), 0);
  EXPECT_NEAR(static_cast<double>(step), SimDrvMainNcoStep(Sim(), 2.0), 1.0);
  ASSERT_EQ(QkHardwareRfFloSet(hw_, 1571328000), 0);  // LO 4.092 MHz below L1
  ASSERT_EQ(QkRfGetMainNCOStep(hw_, &hw_->tcxoHz, 0.0f, &step), 0);
  EXPECT_EQ(step, 12582912u);
  EXPECT_EQ(QkRfGetMainNCOStep(hw_, nullptr, 0.0f, &step), EQkInvalidArgument);
}

// The drift the chip takes off is that of its whole NCO step, as the simulated chip applies it:
// within half a step (3.1e-4 ppm) of the one asked for. 0.8 ppm is the step 4,195,603, which
// stands for 0.800272 ppm: fixes taken as if 0.8 came off are 0.43 Hz off at L1.
TEST_F(Rf, TheChipTakesOffTheDriftOfItsWholeNcoStep) {
  for (const f32 ppm : {0.8f, -1.37f, 0.0f, 2.4f, -9.5f, 0.800272f}) {
    SCOPED_TRACE(ppm);
    ASSERT_EQ(QkHardwareDriftSet(hw_, ppm), 0);
    const double chip = SimDrvMainNcoDrift(Sim());
    EXPECT_NEAR(QkHardwareDriftApplied(hw_, ppm), chip, 1e-8);
    EXPECT_LE(std::fabs(chip - ppm), 3.1e-4);
  }
  EXPECT_NEAR(QkHardwareDriftApplied(hw_, 0.8f), 0.800272, 1e-6);
  u32 step = 0;
  double back = 0.0;
  ASSERT_EQ(QkRfGetMainNCOStep(hw_, &hw_->tcxoHz, 0.8f, &step), 0);
  EXPECT_EQ(step, 4195603u);
  ASSERT_EQ(QkRfGetMainNCODrift(hw_, &hw_->tcxoHz, step, &back), 0);
  EXPECT_NEAR(back, 0.800272, 1e-6);
  EXPECT_EQ(QkRfGetMainNCODrift(hw_, &hw_->tcxoHz, step, nullptr), EQkInvalidArgument);
  // Without a front end the drift asked for is all there is.
  const TQkRfFrontEnd* fe = hw_->rfFrontEnd;
  hw_->rfFrontEnd = nullptr;
  EXPECT_DOUBLE_EQ(QkHardwareDriftApplied(hw_, 0.8f), static_cast<double>(0.8f));
  hw_->rfFrontEnd = fe;
}

}  // namespace
