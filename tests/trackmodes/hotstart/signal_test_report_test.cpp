// The signal test's report level: SNR + 20 dB, averaged, moved only by steps of 3 dB.
#include <gtest/gtest.h>

#include <memory>

#include "records/agps_data.h"
#include "trackmodes/signal_test.h"

namespace {

TEST(SignalTestReport, SmoothingHoldsSmallStepsAndFollowsLargeOnes) {
  TQkSignalTestReport r{};
  SignalTestReportReset(&r);
  struct Step {
    // A level is SNR + 20; the first is taken whole, later ones are averaged half and half with
    // the previous average. At 24 dB the average of 42.625 is only 2.625 above the reported 40 but
    // still goes out, since the new level, 44, is 4 away.
    float snr, reported, average;
  } steps[] = {{20, 40, 40}, {21, 40, 40.5f}, {22, 40, 41.25f}, {24, 42.625f, 42.625f},
               {21.5f, 42.625f, 42.0625f}, {18, 40.03125f, 40.03125f}};
  for (const Step& s : steps) {
    EXPECT_FLOAT_EQ(SignalTestSmooth(&r, s.snr), s.reported) << s.snr;
    EXPECT_FLOAT_EQ(r.average, s.average) << s.snr;
  }
  // A +6 dB step is followed by at least 3 dB within three reports.
  SignalTestReportReset(&r);
  for (int i = 0; i < 5; ++i) SignalTestSmooth(&r, 20.0f);
  float level = 0;
  // The level of 46 lifts the average from 40 to 43 on the first pass, so the bound is met exactly
  // there.
  for (int i = 0; i < 3; ++i) level = SignalTestSmooth(&r, 26.0f);
  EXPECT_GE(level - 40.0f, 3.0f);
}

TEST(SignalTestReport, OnlyTheFirstDetectionIsReported) {
  std::unique_ptr<TQkAgpsData> d(new TQkAgpsData{});
  SignalTestReportReset(&d->signalTestReport);
  for (int sv : {7, 9, 11}) {
    TQkSatMeasurement& m = d->rawResults.measurements[d->rawResults.count++];
    m.svid = static_cast<s8>(sv);
    // Equal SNRs, so satellite 7 can win only by its place in the list.
    m.snr = 20.0f;
  }
  SendOutputMsg(d.get());
  EXPECT_EQ(d->rawResults.count, 1);
  EXPECT_EQ(d->navResult.satellitesUsed, 1);
  EXPECT_EQ(d->navResult.svids[0], 7);
  // First level after the reset, hence 20 + 20 unaveraged.
  EXPECT_FLOAT_EQ(d->signalTestReport.reported, 40.0f);
  d->rawResults.count = 0;
  SendEmptyOutputMsg(d.get());
  EXPECT_EQ(d->navResult.satellitesUsed, 0);
}

}  // namespace
