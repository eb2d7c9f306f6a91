// The kit's refusals: each returns its code and writes its coded lines (module "UTIL") in
// the order given, with the values in the order given.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "dsp/math_fixed.h"
#include "dsp/math_fixed_complex.h"
#include "dsp/math_init.h"
#include "support/log_capture.h"

namespace {

// Drives calls that the fixed-point routines must refuse, plus one print call that succeeds,
// through a single table. A case pairs a callable with its expected return code and the full text
// of its expected log lines. The test initialises the maths once, then opens a separate capture
// for each case before running its call, so one case's lines cannot count towards the next.
struct LogCase {
  const char* name;
  std::function<int()> call;
  int rc;
  std::vector<std::string> lines;
};

// The callables capture nothing and run after Cases() has returned, so the buffers they use need
// static storage.
TQkFixedComplex gIn[8] = {{16384, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}};
TQkFixedComplex gOut[8];
s32 gStep, gCount, gKey;

// Where two lines are listed, both must appear in that order. The angle limits are 2*pi in the
// given scale, floored: 25735.9 in Q12 gives 25735, and 1608.5 in Q8 gives 1608.
std::vector<LogCase> Cases() {
  return {
      {"RampStep", [] { return QkMathFixedComplexExponentMult(gOut, &gStep, gIn, 8, 1025, 10); },
       EQkInvalidArgument, {"ak6,1025,1024"}},
      {"RampFewBits", [] { return QkMathFixedComplexExponentMult(gOut, &gStep, gIn, 8, 1, 2); },
       EQkInvalidArgument, {"ak4,2,8"}},
      {"AnyRampStep",
       [] {
         // The logged limit 1024 is 2^10, taken from the final argument; step 2000 lies above it.
         return QkMathFixedExponentMult(gOut, &gStep, gIn, QkMathFixedComplexS16Get,
                                        QkMathFixedComplexS16Set, 4, 4, 8, 2000, 10);
       },
       EQkInvalidArgument, {"ak3,2000,1024"}},
      {"AnyRampFewBits",
       [] {
         // Step 3 is within 2^7, so only the bit count of 7, below the minimum of 8, causes the
         // refusal.
         return QkMathFixedExponentMult(gOut, &gStep, gIn, QkMathFixedComplexS16Get,
                                        QkMathFixedComplexS16Set, 4, 4, 2, 3, 7);
       },
       EQkInvalidArgument, {"ak1,7,8"}},
      {"AngleBits", [] { return QkMathFixedExponentConstMult(gOut, gIn, 8, 100, 13); },
       EQkInvalidArgument, {"ajZ,13,12", "ajS"}},
      {"AngleRange", [] { return QkMathFixedExponentConstMult(gOut, gIn, 8, 25736, 12); },
       EQkInvalidArgument, {"ajY,25736,0,25735", "ajS"}},
      {"AngleRangeQ8", [] { return QkMathFixedExponentConstMult(gOut, gIn, 8, -1, 8); },
       EQkInvalidArgument, {"ajY,-1,0,1608", "ajS"}},
      {"FirShort", [] { return QkMathFixedComplexFIR(gOut, &gCount, gIn, 4, gIn, 5, 0); },
       EQkInvalidArgument, {"ak9", "ak8,4,5"}},
      {"FirShift", [] { return QkMathFixedComplexFIR(gOut, &gCount, gIn, 8, gIn, 2, -1); },
       EQkInvalidArgument, {"ak7,-1"}},
      {"KeyRange", [] { return QkMathFixedGetTableKey(&gKey, 5, 10, 20, 18, 100, 12); },
       EQkInvalidArgument, {"akd,5,10,20"}},
      {"KeySize", [] { return QkMathFixedGetTableKey(&gKey, 15, 10, 20, 300, 100, 8); },
       EQkInvalidArgument, {"akc,255,300"}},
      {"Factor", [] {
         // The ratio 4096 / 1.0 is compared with 2^(31-20) - 1 = 2047; in Q20 it would be 2^32,
         // too wide for an s32.
         s32 f = 0;
         return QkMathFixedInitTableFactor(&f, 0.0, 1.0, 4096, 20);
       },
       EQkInvalidArgument, {"ake,2047.000000,4096.000000"}},
      {"PrintReal", [] {
         const TQkFixedComplex c{5, 0};
         QkMathFixedComplexPrint(&c);
         const TQkFixedComplex d{5, 1};
         QkMathFixedComplexPrint(&d);  // nothing for a complex value
         return 0;
       },
       0, {"aka,5"}},
  };
}

TEST(DspFixedLog, RefusalsWriteTheirCodedLines) {
  ASSERT_EQ(QkMathInit(), 0);
  for (const LogCase& c : Cases()) {
    LogCapture log;
    EXPECT_EQ(c.call(), c.rc) << c.name;
    // Comparing whole vectors makes a missing, extra or reordered line fail the case.
    std::vector<std::string> got;
    for (const auto& l : log.Lines()) got.push_back(l.text);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

}  // namespace
