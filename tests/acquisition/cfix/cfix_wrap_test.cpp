// The full coherent search at the wraps: a peak at code 0 or 1023 takes its snippet across the
// end of the millisecond, a Doppler at bin 0 or the last bin takes its neighbour row across the
// end of the kHz; the simulated code phase and Doppler come out either way.
#include <gtest/gtest.h>

#include "cfix_sky.h"

namespace {

TEST(CfixWrap, PeaksAtTheWrapGiveTheSimulatedValues) {
  cfixtest::ExpectWrapCases({{"code 0, bin 0", 0.6, 0.3},
                             {"code 1023, bin 511", 998.9, 1022.7},
                             {"code 1023, bin 0", 0.6, 1022.7},
                             {"code 0, bin 511", 998.9, 0.3}},
                            [](cfixtest::TSkySnap& snap, int prn, s16* codeIndex) {
                              cfixtest::TSearch s;
                              CFixInitSnap(s.work.get(), CFixMemSize(), snap.request.get(), &s.results);
                              EXPECT_EQ(CFix(0, s.work.get(), CFixMemSize(), snap.raw.data(), snap.request.get(),
                                             cfixtest::kSnapMs, &s.results, &s.thresholds, s.codeIndex, 0, nullptr),
                                        0);
                              *codeIndex = s.codeIndex[0];
                              const TQkSatMeasurement* m = s.Find(prn);
                              return m != nullptr ? *m : TQkSatMeasurement{};
                            });
}

}  // namespace
