// The detectors' argument validation, the interference-line test, the window correction and
// the smeared-satellite filter with its list helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "records/sat_measurement.h"
#include "engine/engine_defaults.h"
#include "records/sp_thresholds.h"
#include "support/log_capture.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_checks.h"
#include "tracking/stc_nc.h"

namespace {

// Arguments both detector entry points accept as they stand, so a refusal in a test comes from the
// one field that test spoils. Pointers are replaced by null through flags, since the arrays are
// members and cannot be null themselves.
struct TArgs {
  u32 gates = 15;
  u16 count = 77;
  TQkSatMeasurement results[33]{};
  TQkSnapChannel records[20]{};
  u32 channels = 3;
  // Sized for the default ms, channels and gates with two bytes per sample. Cases that raise one
  // of these (ms 4097, 21 channels, 31 gates) depend on the refusal coming before the samples are
  // read.
  std::vector<u8> data = std::vector<u8>(1000 * 3 * 15 * 2, 0);
  int ms = 1000, bitSync = 1, mode = 2;
  std::vector<u8> work = std::vector<u8>(51600);
  u32 workSize = 51600;
  TQkSpThresholds thresholds{};
  bool nullCount = false, nullResults = false, nullRecords = false, nullData = false,
       nullWork = false, nullThresholds = false;
  TArgs() {
    QkDefaultsThresholds(&thresholds);
    // The three records match channels = 3 and carry svids 3, 4 and 5. Most record errors log the
    // svid, so "aW9,5,21" points at records[2].
    for (int i = 0; i < 3; ++i) {
      records[i].svid = static_cast<u8>(3 + i);
      records[i].codePhase = 10.0;
      records[i].rangeMigration = 0x7fff;
    }
    // A marker, like count = 77: a refused call must leave both as they are.
    results[0].svid = 42;
  }
  // Runs the whole non-coherent detector, so a call that passes validation goes on to process the
  // data.
  int CallNc() {
    u16 used = 5;
    return STC_NC(gates, nullCount ? nullptr : &count, nullResults ? nullptr : results,
                  nullRecords ? nullptr : records, static_cast<u16>(channels), static_cast<u16>(channels),
                  nullData ? nullptr : data.data(), ms, 0, bitSync, mode, nullWork ? nullptr : work.data(),
                  workSize, nullThresholds ? nullptr : &thresholds.ncfix, TQkAgpsTime{}, 0, 0, &used);
  }
  // Runs just the argument check of the coherent detector. It takes no work size, so the short-pad
  // case has no counterpart here.
  int CallC() {
    return Test_STC_C_Parameter_Validity(gates, nullCount ? nullptr : &count, nullResults ? nullptr : results,
                                         nullRecords ? nullptr : records, channels,
                                         nullData ? nullptr : data.data(), ms, bitSync, mode,
                                         nullWork ? nullptr : work.data(),
                                         nullThresholds ? nullptr : &thresholds.ncfix);
  }
};

TEST(StcValidation, EachBadArgumentIsRefusedWithItsCode) {
  struct Case {
    const char* name;
    // Applied to a fresh TArgs for each detector, so no change carries over between calls or rows.
    void (*spoil)(TArgs&);
    const char* ncCode;
    const char* cCode;  // nullptr: the coherent rules accept it
    // A refused offset is also overwritten in the caller's record, a side effect on the input.
    // With -1 the row skips that check, which is made after the non-coherent call.
    int offsetRecord = -1;  // record whose bit-edge offset becomes 1
  };
  const Case cases[] = {
      {"gates 0", [](TArgs& a) { a.gates = 0; }, "aWf,0", "aW2,0"},
      {"gates 31: the strides end at 30", [](TArgs& a) { a.gates = 31; }, "aWf,31", "aW2,31"},
      {"null count", [](TArgs& a) { a.nullCount = true; }, "aWe", "aW1"},
      {"null results", [](TArgs& a) { a.nullResults = true; }, "aWd", "aW0"},
      {"null records", [](TArgs& a) { a.nullRecords = true; }, "aWc", "aVZ"},
      {"one channel", [](TArgs& a) { a.channels = 1; }, "aWb,1", nullptr},
      {"21 channels", [](TArgs& a) { a.channels = 21; }, "aWb,21", "aVY,21"},
      {"svid 38", [](TArgs& a) { a.records[1].svid = 38; }, "aWa,38", "aVX,38"},
      {"bit-edge offset 21 in the noise record", [](TArgs& a) { a.records[2].bitEdgeOffset = 21; },
       "aW9,5,21", "aVW,5,21", 2},
      {"bit-edge offset -21", [](TArgs& a) { a.records[0].bitEdgeOffset = -21; }, "aW9,3,-21", "aVW,3,-21", 0},
      {"Doppler not a number",
       [](TArgs& a) { a.records[1].doppler = std::numeric_limits<float>::quiet_NaN(); }, "aWg,4", "aVO,4"},
      {"infinite code phase",
       [](TArgs& a) { a.records[0].codePhase = std::numeric_limits<double>::infinity(); }, "aWg,3", "aVO,3"},
      {"null data", [](TArgs& a) { a.nullData = true; }, "aW8", "aVV"},
      {"ms 19", [](TArgs& a) { a.ms = 19; }, "aW7,19", "aVU,19"},
      {"ms 4097", [](TArgs& a) { a.ms = 4097; }, "aW7,4097", "aVU,4097"},
      {"bitSync 2", [](TArgs& a) { a.bitSync = 2; }, "aW6,2", "aVT,2"},
      {"mode 3", [](TArgs& a) { a.mode = 3; }, "aW5,3", "aVS,3"},
      {"null work", [](TArgs& a) { a.nullWork = true; }, "aW4", "aVR"},
      {"null thresholds", [](TArgs& a) { a.nullThresholds = true; }, "aW3", "aVQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // This capture and its arguments end with the inner block, before the coherent half creates
      // its own.
      LogCapture log;
      TArgs a;
      c.spoil(a);
      EXPECT_EQ(a.CallNc(), -1);
      // The expected text includes the offending value where there is one, such as "aW7,19" for ms
      // 19, so the right rule must fire on the right value, and once.
      EXPECT_EQ(log.Count(c.ncCode), 1u);
      EXPECT_EQ(a.count, 77) << "count untouched";
      EXPECT_EQ(a.results[0].svid, 42) << "results untouched";
      if (c.offsetRecord >= 0) {
        EXPECT_EQ(a.records[c.offsetRecord].bitEdgeOffset, 1);
      }
    }
    LogCapture log;
    TArgs a;
    c.spoil(a);
    if (c.cCode == nullptr) {
      EXPECT_EQ(a.CallC(), 0);
    } else {
      EXPECT_EQ(a.CallC(), -1);
      EXPECT_EQ(log.Count(c.cCode), 1u);
    }
  }
  // A pad one byte short of the work size is refused after a valid argument check.
  LogCapture log;
  TArgs a;
  a.workSize = 51599;
  // The short pad has its own return code, distinct from the -1 of the argument check, and still
  // leaves the count alone.
  EXPECT_EQ(a.CallNc(), -108);
  EXPECT_EQ(log.Count("a17Y,51599,51600"), 1u);
  EXPECT_EQ(a.count, 77);
  EXPECT_EQ(STCNC_MemSize(), 51600u);
  a.workSize = 51600;
  // The unspoiled arguments succeed, which shows that the refusals above were due to the spoiled
  // field. All-zero samples give no detection, and the count marker 77 is replaced by 0.
  EXPECT_EQ(a.CallNc(), 0);
  EXPECT_EQ(a.count, 0);
}

// A peak counts as interference when more than the allowed number of gates in its Doppler bin
// exceed the level, leaving out the peak gate and its direct neighbours. Cells are stored gate by
// gate, at gate * 4 + bin.
TEST(StcChecks, InterferenceLineTest) {
  // 5 gates x 4 bins; the peak at gate 2, bin 1.
  auto matrix = [] {
    std::vector<u32> m(20, 10);
    m[2 * 4 + 1] = 1000;
    m[1 * 4 + 1] = 500;
    m[3 * 4 + 1] = 500;
    return m;
  };
  struct Case {
    const char* name;
    s32 gate;
    std::vector<int> highGates;  // further gates of column 1 raised to 400
    s32 allowed;
    int result;
  } cases[] = {
      {"two others above, two allowed", 2, {0, 4}, 2, 0},
      {"three others above, two allowed", 2, {0, 4, 1}, 2, 0},  // gate 1 is a neighbour: excluded
      {"two others above, one allowed", 2, {0, 4}, 1, 1},
      {"peak on gate 0: neighbours 0 and 1 left out", 0, {2, 3, 4}, 2, 1},
      {"peak on the last gate: gates 1 and 2 above", 4, {}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u32> m = matrix();
    for (int g : c.highGates) m[static_cast<size_t>(g) * 4 + 1] = 400;
    const std::vector<u32> before = m;
    const TQkStcPeak p{5, 4, c.gate, 1, 300, c.allowed};
    EXPECT_EQ(FindInterfearence(m.data(), &p, 4), c.result);
    for (int g = 0; g < 5; ++g) {
      for (int b = 0; b < 4; ++b) {
        // A detected line sets its bin to 1 in every gate, the peak included, and leaves the other
        // bins alone. Without a detection the matrix must be unchanged.
        const u32 want = c.result == 1 && b == 1 ? 1u : before[static_cast<size_t>(g) * 4 + b];
        EXPECT_EQ(m[static_cast<size_t>(g) * 4 + b], want) << g << "," << b;
      }
    }
  }
  u32 cell = 5;
  const TQkStcPeak none{0, 1, 0, 0, 0, -1};
  EXPECT_EQ(FindInterfearence(&cell, &none, 1), 1) << "no gates: only a negative allowance";
}

// Mean displacement of the window over the integration, integrated in 1/64-ms steps: moves at
// every multiple of |step| ms after the reference.
double WindowMean(int step, int start, int ms, bool before) {
  // Step 0 is treated as step 1, which also avoids dividing by zero; the {0, 0, 100, 0} row
  // expects the same of the code under test.
  const int m = step == 0 ? 1 : std::abs(step);
  const double sign = step < 0 ? -1.0 : 1.0;
  // Moves already made when the window opens. They are subtracted from each sample and added back
  // to the mean when before is set.
  const int k0 = start / m;
  double sum = 0.0;
  constexpr int kSub = 64;
  for (int i = 0; i < ms * kSub; ++i) {
    // Sampling at the middle of each 1/64 ms keeps t off the whole milliseconds where moves
    // happen, so the floor is unambiguous.
    const double t = start + (i + 0.5) / kSub;
    sum += std::floor(t / m) - k0;
  }
  // Each move counts one half. For step 200, start 0 and 1000 ms, the count is 0, 1, 2, 3 and 4
  // for 200 ms each, mean 2, result 1.0; a negative step flips the sign.
  return 0.5 * sign * (sum / (ms * kSub) + (before ? k0 : 0));
}

TEST(StcChecks, WindowCorrectionAgreesWithTheMeanDisplacement) {
  struct Case {
    s16 step, start;
    int ms, flag;
  } cases[] = {{200, 0, 1000, 0}, {-257, 0, 2000, 0}, {200, 150, 600, 1}, {-40, 35, 260, 1},
               {32767, 0, 4096, 0}, {1, 0, 20, 0},  {300, 299, 20, 0},   {0, 0, 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << " " << c.start << " " << c.ms << " " << c.flag);
    // A value far from the expected ones, so an output left unwritten fails the comparison.
    float out = -99.0f;
    EXPECT_EQ(RangeMigrationCorrectionII(c.step, c.start, c.ms, c.flag, &out), 1);
    EXPECT_NEAR(out, WindowMean(c.step, c.start, c.ms, c.flag == 1), 2e-3);
  }
}

TQkSatMeasurement Entry(int svid, int kind, float doppler, float snr, s16 ms = 0) {
  TQkSatMeasurement m{};
  m.svid = static_cast<s8>(svid);
  m.kind = static_cast<u8>(kind);
  m.doppler = doppler;
  m.snr = snr;
  m.integrationMs = ms;
  return m;
}

// A weak entry is removed when a strong one lies close in Doppler, with differences taken across a
// 500 Hz fold: -480 + 500 = 20, which is 5 Hz from 15. Both SNR limits are strict.
TEST(SmearedSvs, WeakEntriesAtAStrongDopplerGo) {
  std::vector<u8> pad(256);
  struct Case {
    const char* name;
    int mode;
    std::vector<TQkSatMeasurement> in;
    std::vector<int> kept;  // svids in order
  } cases[] = {
      {"mode 2: -480 Hz and +15 Hz are 5 Hz apart", 2,
       {Entry(1, 0, -480.0f, 4.0f), Entry(2, 0, 15.0f, 31.0f)}, {2}},
      {"SNR equal to the strong limit is not strong (last set: above 18)", 2,
       {Entry(1, 0, -480.0f, 4.0f), Entry(2, 0, 15.0f, 18.0f)}, {1, 2}},
      {"SNR equal to the weak limit is not weak (last set: 6 dB, strong above 18)", 2,
       {Entry(1, 0, 100.0f, 6.0f), Entry(2, 0, 140.0f, 19.0f)}, {1, 2}},
      {"just below the weak limit goes", 2,
       {Entry(1, 0, 100.0f, 5.99f), Entry(2, 0, 140.0f, 19.0f)}, {2}},
      {"a coherent weak entry is spared by the non-coherent sets", 2,
       {Entry(1, 1, 15.0f, 15.0f), Entry(2, 0, 15.0f, 31.0f)}, {1, 2}},
      {"far Dopplers stay, order kept", 1,
       {Entry(1, 0, 100.0f, 4.0f), Entry(2, 0, 400.0f, 35.0f), Entry(3, 0, 405.0f, 4.0f),
        Entry(4, 0, -300.0f, 9.0f)},
       {1, 2, 4}},
      {"one entry", 2, {Entry(7, 0, 0.0f, 4.0f)}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TQkSatMeasurement> list = c.in;
    // Tags each entry by its input position: 100, 200, 300 and so on.
    for (size_t i = 0; i < list.size(); ++i) list[i].integrationMs = static_cast<s16>(100 * (i + 1));
    u16 count = static_cast<u16>(list.size());
    ASSERT_EQ(SpFindSmearedSVs(list.data(), &count, c.mode, nullptr, pad.data(), 256), 0);
    // Must stop the test on a mismatch, because the loop below indexes the list by the expected
    // length.
    ASSERT_EQ(count, c.kept.size());
    for (size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(list[i].svid, c.kept[i]);
      // Each kept entry keeps its own integration length.
      for (size_t j = 0; j < c.in.size(); ++j) {
        if (c.in[j].svid == c.kept[i]) {
          // Closing the gaps must move whole entries. CopySTCMeasure leaves integrationMs behind,
          // so a filter relying on it alone would leave a kept entry with the length of the one it
          // replaced.
          EXPECT_EQ(list[i].integrationMs, 100 * static_cast<int>(j + 1));
        }
      }
    }
  }
  LogCapture log;
  // The first entry is weak and shares its Doppler with a strong one, so a filter that ran despite
  // the 8-byte pad would change the count.
  std::vector<TQkSatMeasurement> list = {Entry(1, 0, 0.0f, 4.0f), Entry(2, 0, 0.0f, 40.0f)};
  u16 count = 2;
  EXPECT_EQ(SpFindSmearedSVs(list.data(), &count, 2, nullptr, pad.data(), 8), -3);
  EXPECT_EQ(log.Count("m1"), 1u);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(SpFindSmearedSVs(list.data(), &count, 0, nullptr, pad.data(), 256), -1);
  EXPECT_EQ(SpFindSmearedSVs(nullptr, &count, 2, nullptr, pad.data(), 256), -1);
}

TEST(SmearedSvs, ListHelpers) {
  TQkSatMeasurement from[2] = {Entry(3, 1, 12.5f, 20.0f, 300), Entry(4, 0, -7.0f, 9.0f, 500)};
  from[0].codePhase = 11.0f;
  // The 77 in integrationMs shows below which fields the copy leaves alone.
  TQkSatMeasurement to[2] = {Entry(9, 0, 0, 0, 77), Entry(9, 0, 0, 0, 77)};
  CopySTCMeasure(from, to, 2);
  EXPECT_EQ(to[0].svid, 3);
  EXPECT_EQ(to[0].codePhase, 11.0f);
  EXPECT_EQ(to[1].doppler, -7.0f);
  EXPECT_EQ(to[0].integrationMs, 77) << "later fields are not copied";
  s32 a[3] = {1, 2, 3}, b[3] = {};
  EXPECT_EQ(copyVec(a, b, 3), 0);
  EXPECT_EQ(b[2], 3);
  LogCapture log;
  EXPECT_EQ(copyVec(a, nullptr, 3), -6);
  EXPECT_EQ(log.Count("aVP"), 1u);
  // Negative input wraps up into the range from 0 to the modulus: -1.5 + 20 = 18.5, where
  // std::fmod would return -1.5.
  EXPECT_FLOAT_EQ(mod_float(-1.5f, 20.0f), 18.5f);
  EXPECT_FLOAT_EQ(mod_float(45.0f, 20.0f), 5.0f);
  EXPECT_FLOAT_EQ(mod_float(1e9f, 7.0f), std::fmod(1e9f, 7.0f)) << "no loop of 1e8 steps";
  // A zero modulus returns the value unchanged, where std::fmod would give NaN.
  EXPECT_FLOAT_EQ(mod_float(3.0f, 0.0f), 3.0f);
}

}  // namespace
