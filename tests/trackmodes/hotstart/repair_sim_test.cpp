// The repair snap of a hot-start fix on the simulated sky at 28 dB-Hz: the channels come from
// hot-start results a few hertz off the truth, the chip correlates 512 ms, and the detection
// must return code phases and Dopplers close enough to the sky's truth for the fix's position
// and velocity. The Dopplers set the velocity the navigation judges; a few hertz of error on
// each satellite give a vertical speed that it refuses, and each refusal costs the start a
// subframe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/hw_recovery.h"
#include "engine/snap_service.h"
#include "records/agps_data.h"
#include "support/chip_snap.h"
#include "trackmodes/low_quality.h"
#include "trackmodes/track_engine.h"

namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

TEST(HotStartRepairSim, WeakSatellitesComeBackNearTheirTrueDopplerAndCodePhase) {
  std::vector<double> doppler, code;
  size_t asked = 0;
  for (int seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    trackengine::TrackEngine e;
    e.startSeconds = 520200 + 611 * seed;  // spread over the hours: other data bits
    ASSERT_TRUE(e.Start(seed, 0.8, false, trackengine::OpenSkyBody(seed, 28)));
    TQkAgpsData* d = e.d;
    const u64 ticks = e.harness->TicksNow();
    TSkyTruth truth{};
    ASSERT_TRUE(e.harness->TruthAtTicks(ticks, &truth));
    TQkAgpsTime now{};
    ASSERT_EQ(QkFmGetHardwareTime(d, &now), 0);
    // The hot-start results: every satellite above 10 degrees, its Doppler up to 2 Hz off; the
    // chip runs at no drift with the oscillator 0.8 ppm fast, as in a hot start.
    TQkRawResults& raw = d->rawResults;
    raw = TQkRawResults{};
    raw.time = now;
    for (int i = 0; i < truth.count && raw.count < 8; ++i) {
      const TSkySatTruth& t = truth.sat[i];
      if (!t.visible || t.elevation < 10.0 * M_PI / 180.0) continue;
      TQkSatMeasurement& m = raw.measurements[raw.count];
      m.svid = static_cast<s8>(t.prn);
      m.doppler = static_cast<float>(t.doppler + ((seed + raw.count) % 5) - 2.0);
      m.codePhase = static_cast<float>(chipsnap::EpochCodePhase(t));
      m.snr = 20.0f;
      m.status = kQkMeasGood;
      ++raw.count;
    }
    ASSERT_GE(raw.count, 5);
    d->hotStart.resultsCopy = raw;
    ASSERT_EQ(HandleLowQualitySolutionPrepareSnap(nullptr, d, 0), 0);
    ASSERT_EQ(LowQualitySolutionRequestSnap(nullptr, d, 0), 0);
    ASSERT_GE(FmServiceSnapWait(nullptr, d, 0), 0);
    TSkyTruth atSnap{};
    ASSERT_TRUE(e.harness->TruthAtTicks(d->snapRequest.snapStart.ticks, &atSnap));
    const u16 channels = static_cast<u16>(d->snapRequest.channelCount - 1);
    asked += channels;
    ASSERT_GE(LowQualityDoStcNc(nullptr, d, 0), 0);
    for (u16 i = 0; i < raw.count; ++i) {
      const TQkSatMeasurement& m = raw.measurements[i];
      for (int k = 0; k < atSnap.count; ++k) {
        if (atSnap.sat[k].prn != m.svid) continue;
        doppler.push_back(std::fabs(m.doppler - atSnap.sat[k].doppler));
        code.push_back(std::fabs(chipsnap::CodeDifference(m.codePhase, chipsnap::EpochCodePhase(atSnap.sat[k]))));
      }
    }
  }
  // Blocks that straddle the data-bit edges measured p50 3.1 Hz, p90 9.2 Hz, worst 25 Hz and
  // p90 0.115 chips; blocks aligned to each satellite's edges 1.5, 4.3, 7.5 Hz and 0.075 chips.
  EXPECT_GE(doppler.size(), asked * 9 / 10) << "the weak satellites are found again";
  EXPECT_LE(Percentile(doppler, 0.5), 2.0);
  EXPECT_LE(Percentile(doppler, 0.9), 5.0);
  EXPECT_LE(Percentile(doppler, 1.0), 10.0);
  EXPECT_LE(Percentile(code, 0.9), 0.09);
}

}  // namespace
