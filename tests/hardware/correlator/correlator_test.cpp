// Correlator register layouts: the field table of the chip's registers as the simulated chip
// holds them, the gold-code register against an IS-GPS-200 shift-register generator, and the
// refusal of correlation parameters that name no capture.
#include <cmath>
#include <functional>
#include <string>

#include "common/result_codes.h"
#include "hardware/hw_sim_fixture.h"
#include "hardware/rf_front_end.h"
#include "sim/driver/sim_capture.h"
#include "support/gps_ca_reference.h"

namespace {

// Adds QkHardwareInit to the base setup because that call selects the RF front end, without which
// the defaults are refused. Members are public so that the table's lambdas can reach them through
// a Correlator reference.
class Correlator : public HwSimTest {
 public:
  void SetUp() override {
    HwSimTest::SetUp();
    ASSERT_EQ(QkHardwareInit(hw_, 0), 0);
  }
  // The high word is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  u64 Reg64(u32 low, u32 high) { return u64{Reg(high)} << 32 | Reg(low); }
};

// One row of the table: observe performs the register operation and returns the bits of interest,
// already masked or moved, to be compared with expected. Checks inside it must be EXPECTs, since a
// fatal ASSERT cannot be used in a function that returns a value.
struct FieldCase {
  const char* name;
  std::function<u64(Correlator&, TQkHardware*)> observe;
  u64 expected;
};

// All rows run in order on one hardware object, so a row sees what earlier ones left behind. A row
// that changes shared settings must restore them or be followed by rows that allow for it.
TEST_F(Correlator, FieldTable) {
  const FieldCase cases[] = {
      {"WinSel 16.368 MHz",
       [](Correlator& t, TQkHardware* hw) {
         EXPECT_EQ(QKX7100_SetWindowsSel(hw), 0);
         return u64{t.Reg(0x00C)};
       },
       15u | 10u << 8},
      {"WinSel 26 MHz capped",
       [](Correlator& t, TQkHardware* hw) {
         hw->tcxoHz = 26000000;
         EXPECT_EQ(QKX7100_SetWindowsSel(hw), 0);
         // Restored because later rows, such as the main NCO step, are worked out for 16.368 MHz.
         hw->tcxoHz = 16368000;
         return u64{t.Reg(0x00C)};
       },
       20u | 15u << 8},
      {"NormSat channel 10 value 5",
       [](Correlator&, TQkHardware*) {
         // Each channel has three bits, so channel 10 starts at bit 30 and its field crosses into
         // the high word. Value 5 (binary 101) sets bits 30 and 32. Starting from all ones proves
         // that bit 31 is cleared as well.
         u64 v = ~u64{0};
         EXPECT_EQ(QKX7100_BuildNormCorrelationData(10, 5, &v), 0);
         return v & (u64{7} << 30);
       },
       u64{1} << 30 | u64{1} << 32},
      {"NormSat read back channel 10",
       [](Correlator&, TQkHardware*) {
         u32 v = 0;
         // The reverse of the row above: bit 30 of the low word gives 1 and bit 0 of the high word
         // gives 4, together 5.
         EXPECT_EQ(QKX7100_ExtractNormCorrelationData(10, 1u << 30, 1u, &v), 0);
         return u64{v};
       },
       5},
      {"range migration -3",
       [](Correlator& t, TQkHardware* hw) {
         // The register holds the magnitude less one, with bit 31 set for a positive value: -3
         // gives 2, and +3 gives 2 with bit 31. Zero is written as plain 0.
         EXPECT_EQ(QKX7100_SetRangeMigrationReg(hw, 1, -3), 0);
         return u64{t.Reg(0x1C4)};
       },
       2},
      {"range migration +3",
       [](Correlator& t, TQkHardware* hw) {
         EXPECT_EQ(QKX7100_SetRangeMigrationReg(hw, 1, 3), 0);
         return u64{t.Reg(0x1C4)};
       },
       2u | 1u << 31},
      {"range migration 0",
       [](Correlator& t, TQkHardware* hw) {
         EXPECT_EQ(QKX7100_SetRangeMigrationReg(hw, 1, 0), 0);
         return u64{t.Reg(0x1C4)};
       },
       0},
      {"NumOfSnapBuffers 65536 in 16",
       [](Correlator& t, TQkHardware* hw) {
         // 65536 bytes in 16 buffers is 4096 (0x1000) each, in the low bits; the count less one,
         // 15, sits from bit 24.
         EXPECT_EQ(QKX7100_SetSnapBufferData(hw, 65536, 16), 0);
         return t.Reg64(0x030, 0x034);
       },
       0x0F001000},
      {"CyclesInMs at 1.5 ppm",
       [](Correlator& t, TQkHardware* hw) {
         // 163680000 times 1.5e-6 is 245.52, which rounds to 246 and is added to the nominal
         // count.
         EXPECT_EQ(QkHardwareDriftSet(hw, 1.5f), 0);
         return u64{t.Reg(0x020)};
       },
       163680246},
      {"CyclesInMs after a reset",
       [](Correlator& t, TQkHardware* hw) {
         // Depends on the row before it: the drift of 1.5 ppm is still in the register, and the
         // defaults must bring back the nominal 163680000.
         EXPECT_EQ(QkHardwareSetDefaults(hw), 0);
         return u64{t.Reg(0x020)};
       },
       163680000},
      {"main NCO step at drift 0",
       [](Correlator& t, TQkHardware* hw) {
         // The step is a 24-bit fraction of the oscillator rate: 4.092 / 16.368 is a quarter, and
         // a quarter of 2^24 is 4194304.
         EXPECT_EQ(QkHardwareDriftSet(hw, 0.0f), 0);
         return u64{t.Reg(0x008)};
       },
       4194304},
      {"channel NCO data C",
       [](Correlator& t, TQkHardware* hw) {
         // The 24-bit value is placed at the top of the 48-bit register, that is, shifted left by
         // 24, so 0x1234 lands in the high word and 0x56 in the top byte of the low one.
         EXPECT_EQ(QKX7100_HwSetNCOReg(hw, 2, 0x123456), 0);
         return t.Reg64(0x108, 0x148);
       },
       u64{0x1234} << 32 | 0x56000000},
      {"sample size 2046",
       [](Correlator& t, TQkHardware* hw) {
         EXPECT_EQ(QKX7100_SetSampleSize(hw, 2, 2046, 0), 0);
         return u64{t.Reg(0x000) >> 9 & 3};
       },
       2},
      {"sample size 1000",
       [](Correlator& t, TQkHardware* hw) {
         EXPECT_EQ(QKX7100_SetSampleSize(hw, 1, 1000, 0), 0);
         // Two fields are packed into one result: bits 9 and 10 stay as the low value, and bit 1
         // of Control is moved to bit 8.
         return u64{t.Reg(0x000) >> 9 & 3} | u64{t.Reg(0x000) >> 1 & 1} << 8;
       },
       1 | 1 << 8},
      {"correlation Control fields",
       [](Correlator& t, TQkHardware* hw) {
         // Control is cleared first so that only this call's fields remain. The 0x70 that every
         // Control write adds to the high word is masked out of the result below.
         EXPECT_EQ(QKX7100_WriteRegister(hw, QKREG_CONTROL, 0, 0), 0);
         EXPECT_EQ(QKX7100_HwEnhanceControlRegSetting(hw, 5, 2, 8, 1, 1), 0);
         return t.Reg64(0x000, 0x004) & ~(u64{0x70} << 32);
       },
       (u64{1} << 8) | (u64{2} << 9) | (u64{1} << 25) | (u64{2} << 27) |
           (u64{7} << 32) | (u64{1} << 47)},
      {"Control default", [](Correlator& t, TQkHardware* hw) {
         // Bits 7 and 11 are set beforehand to show that the default setting clears them and does
         // not merely add its own.
         EXPECT_EQ(QKX7100_WriteRegister(hw, QKREG_CONTROL, 0x80 | 0x800, 0), 0);
         EXPECT_EQ(QKX7100_ControlRegSetDefault(hw), 0);
         return t.Reg64(0x000, 0x004);
       },
       1u | 1u << 9 | u64{0x70} << 32 | u64{1} << 40},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(c.observe(*this, hw_), c.expected) << c.name;
  }
}

TEST(RfNames, GpioIdsAndTextStream) {
  struct Name {
    const char* text;
    int rc;
    u32 id;
  };
  // A port letter counts 128 lines with A as 1, so GPB17 is 2 * 128 + 17 = 273 and GPD1 is 4 * 128
  // + 1 = 513. "QKO" names add their number to 0x8000000. "NA" succeeds with id 0, so 0 is not an
  // error.
  const Name names[] = {{"GPD1", 0, 513},     {"GPG2", 0, 898},  {"GPB17", 0, 273},
                        {"QKO5", 0, 0x8000005}, {"NA", 0, 0},    {"XYZ", EQkInvalidData, 0},
                        {"GPx1", EQkInvalidData, 0}, {"GP11", EQkInvalidData, 0},
                        {"QKOn", EQkInvalidData, 0}, {"GPD", EQkInvalidData, 0},
                        {"", EQkInvalidData, 0}};
  LogCapture log;
  for (const Name& n : names) {
    u32 id = 12345;
    EXPECT_EQ(QkHardwareGpioNameToId(n.text, &id), n.rc) << n.text;
    if (n.rc == 0) {
      EXPECT_EQ(id, n.id) << n.text;
    }
  }
  EXPECT_EQ(log.Count("a1vW,GPx1"), 1u);
  EXPECT_EQ(log.Count("a1vW,GP11"), 1u);

  TQkRfFrontEnd fe{};
  ASSERT_EQ(QkRfFrontEndInitStreamStringParse(&fe, "1A:2B,$,1500"), 0);
  ASSERT_EQ(fe.streamCount, 5u);
  // One sequence; 3 words follow its count: the two hexadecimal bytes and the pause, 1500 us
  // rounded up to 2 ms.
  const u32 expected[5] = {1, 3, 0x1A, 0x2B, 2};
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(fe.stream[i], expected[i]) << i;
}

TEST(RfNames, MalformedTextLeavesTheStreamAlone) {
  TQkRfFrontEnd fe{};
  ASSERT_EQ(QkRfFrontEndInitStreamStringParse(&fe, "1:2,$,0,3:4,$,1"), 0);
  // Nine words: the sequence count, then for each of the two sequences a length, two bytes and a
  // pause.
  EXPECT_EQ(fe.streamCount, 9u);
  EXPECT_EQ(fe.stream[0], 2u);
  EXPECT_EQ(fe.stream[8], 1u);  // 1 us rounds up to 1 ms
  std::string long_text;
  // 130 well-formed pairs, so the text can only be refused for its length.
  for (int i = 0; i < 130; ++i) long_text += "1:2,";
  long_text += "$,10";
  // Signs and leading blanks are among the refused forms, although the C library's number parsing
  // would accept them.
  const char* bad[] = {"1A:2B",         "1A,$,1",   "1A:2B,$,2000000", "1A:2B,$",  "1A:2B,$,x",
                       "G1:2,$,1",      "1:2;$,1",  "-1:2,$,1",        " 1:2,$,1", long_text.c_str()};
  LogCapture log;
  for (const char* text : bad) {
    EXPECT_EQ(QkRfFrontEndInitStreamStringParse(&fe, text), EQkInvalidData) << text;
    // The descriptor still holds the stream parsed first, so a refused text must not overwrite any
    // part of it.
    EXPECT_EQ(fe.streamCount, 9u) << text;
    EXPECT_EQ(fe.stream[0], 2u) << text;
  }
  EXPECT_GE(log.Count("a1vM,"), 10u);
  ASSERT_EQ(QkRfFrontEndInitStreamStringParse(&fe, "1A:2B,$,1999999"), 0);
  EXPECT_EQ(fe.stream[4], 2000u);
}

// A 10-stage register of IS-GPS-200 (taps 1-based), advanced k chips; its state read with
// stage 10 (the next output) as the most significant bit.
u32 RegisterState(const std::vector<int>& taps, int k) {
  int r[11];
  for (int& v : r) v = 1;
  for (int i = 0; i < k; ++i) {
    int f = 0;
    for (int t : taps) f ^= r[t];
    // Stages move from the top down so that each takes its neighbour's old value; the feedback was
    // computed before the shift for the same reason.
    for (int s = 10; s > 1; --s) r[s] = r[s - 1];
    r[1] = f;
  }
  u32 state = 0;
  for (int s = 10; s >= 1; --s) state = state << 1 | static_cast<u32>(r[s]);
  return state;
}

TEST(GoldCode, StatesFollowTheCodeGenerators) {
  TSimGoldTables sim;
  SimGoldTablesBuild(&sim);
  // Chosen around the rounding: 100.49 goes down to 100, 100.5 up to 101, and 1022.6 up to 1023,
  // which wraps to 0.
  const double phases[] = {0.0, 100.49, 100.5, 1022.6};
  for (int prn = 1; prn <= 32; ++prn) {
    const int delay = kGpsCaTable[prn - 1].g2Delay;
    for (double c : phases) {
      u32 v = 0;
      ASSERT_EQ(QKX7100_GoldCodeValue(static_cast<u32>(prn), c, &v), 0);
      const int e = static_cast<int>(std::floor(c + 0.5)) % 1023;
      const u32 g1 = RegisterState({3, 10}, (1023 - e) % 1023);
      // G2 starts later by the PRN's delay, so the delay comes off its step count. The second wrap
      // keeps the count from going negative once delay plus phase passes 1023, since % keeps the
      // sign in C++.
      const u32 g2 = RegisterState({2, 3, 6, 8, 9, 10}, ((1023 - delay - e) % 1023 + 1023) % 1023);
      EXPECT_EQ(v >> 10 & 0x3FF, g1) << prn << " " << c;
      EXPECT_EQ(v & 0x3FF, g2) << prn << " " << c;
      // The bits above the two 10-bit states flag a half chip. 100.5 is stored as chip 101 with
      // the flag set, and the decoder takes the half off again.
      EXPECT_EQ(v >> 20, c == 100.5 ? 1u : 0u) << prn << " " << c;
      // The simulated chip reads the same PRN and code phase back.
      int decodedPrn = 0;
      double decodedPhase = -1;
      ASSERT_EQ(SimGoldDecode(&sim, v, &decodedPrn, &decodedPhase), 0);
      EXPECT_EQ(decodedPrn, prn);
      EXPECT_NEAR(decodedPhase, std::fmod(std::floor(c + 0.5), 1023.0) - (c == 100.5 ? 0.5 : 0.0),
                  1e-9);
    }
  }
  u32 v = 7;
  EXPECT_EQ(QKX7100_GoldCodeValue(0, 12.0, &v), 0);
  // PRN 0 is accepted and yields an all-zero register value, not an error.
  EXPECT_EQ(v, 0u);
  // The table holds 1023 less the G2 delay, so the 5-chip delay of PRN 1 appears as 1018.
  EXPECT_EQ(SatCodeDelay[0], 1018);
  EXPECT_EQ(SatCodeDelay[31], 161);
}

TEST_F(Correlator, BadCorrelationParametersWriteNothing) {
  struct Bad {
    u32 a, b, channels;
  };
  LogCapture log;
  // Each row spoils one value and keeps the other two usable, so the refusal can be traced to that
  // value.
  for (const Bad& c : {Bad{0, 1, 8}, Bad{16, 1, 8}, Bad{2, 0, 8}, Bad{2, 3, 8}, Bad{2, 8, 8},
                       Bad{2, 1, 0}, Bad{2, 1, 17}}) {
    ClearLog();
    EXPECT_EQ(QKX7100_HwEnhanceControlRegSetting(hw_, c.a, c.b, c.channels, 1, 0),
              EQkInvalidArgument);
    EXPECT_TRUE(Log(QKX_IOCTL_WRITE_REG).empty());
    // Not even a read is logged: the parameters are checked before the Control update begins, so
    // Control cannot be left half changed.
    EXPECT_TRUE(Log(QKX_IOCTL_READ_REG).empty());
  }
  EXPECT_EQ(log.Count("a1wC,"), 7u);
  EXPECT_EQ(QKX7100_SetSnapBufferData(hw_, 65536, 0), EQkInvalidArgument);
}

TEST_F(Correlator, DefaultsInOrder) {
  ClearLog();
  ASSERT_EQ(QkHardwareSetDefaults(hw_), 0);
  std::vector<u32> firsts;
  for (const auto& e : Log(QKX_IOCTL_WRITE_REG)) {
    const u32 a = e.words[0];
    // Dropping the second words leaves one address per register, which makes the order easy to
    // compare. 0x140 to 0x17F are the high words of the sixteen channel registers from 0x100.
    if (a == 0x004 || a == 0x054 || (a >= 0x140 && a < 0x180)) continue;  // second words
    firsts.push_back(a);
  }
  std::vector<u32> expected = {0x000, 0x008, 0x00C, 0x02C, 0x020, 0x050};
  // The channel registers are filled one kind at a time, all sixteen channels of a kind before the
  // next kind starts.
  for (u32 base : {0x100u, 0x180u, 0x1C0u}) {
    for (u32 c = 0; c < 16; ++c) expected.push_back(base + 4 * c);
  }
  EXPECT_EQ(firsts, expected);
  // The defaults put 16368000 here, not an NCO step; the 4194304 seen in FieldTable appears once
  // QkHardwareDriftSet has run.
  EXPECT_EQ(Reg(0x008), 16368000u & 0xFFFFFFu);
  // In the range migration encoding of FieldTable these are +32768 for channel 0 and +1 for
  // channel 15.
  EXPECT_EQ(Reg(0x1C0), 32767u | 1u << 31);
  EXPECT_EQ(Reg(0x1FC), 1u << 31);
  hw_->rfFrontEnd = nullptr;
  EXPECT_EQ(QkHardwareSetDefaults(hw_), EQkInvalidArgument);
}

}  // namespace
