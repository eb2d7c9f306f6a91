// The refresh of found satellites on the simulated receiver: satellites put into the results
// list from the sky's truth 10 s before are measured again by a 512-ms correlation snap, and
// the new code phases and Dopplers are held against the sky's truth at the snap start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "coldstart/channel_settings.h"
#include "coldstart/refresh.h"
#include "common/lock.h"
#include "common/result_codes.h"
#include "engine/hw_recovery.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "records/agps_data.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 1e9 : v[static_cast<size_t>(p * (v.size() - 1))];
}

// Fills the results list with the sky's truth of prns now (engine time of the same instant).
void ListFromTruth(modeharness::ModeHarness& h, const std::vector<int>& prns) {
  TQkAgpsData* d = h.Data();
  TQkAgpsTime now{};
  ASSERT_GE(QkFmGetHardwareTime(d, &now), 0);
  const u64 ticks = h.TicksNow();
  QkLock(d->satResultsLock);
  for (int prn : prns) {
    double code = 0, doppler = 0;
    ASSERT_TRUE(h.SatAtTicks(ticks, prn, &code, &doppler));
    TQkSatResultsSlot& s = d->satResults.slots[prn - 1];
    s.svid = static_cast<u8>(prn);
    s.codePhase = static_cast<float>(code);
    s.doppler = static_cast<float>(doppler);
    s.snr = 20.0f;
    s.time = now;
    ++d->satResults.count;
  }
  QkLockRelease(d->satResultsLock);
}

int RunRefresh(TQkAgpsData* d) {
  int rc = RefreshSatellitesPrepareSnap(nullptr, d, 0);
  if (rc >= 0) rc = RequestNoneTrackingSnap(reinterpret_cast<void*>(&RefreshSatellitesAidingHelper), d, rc);
  if (rc >= 0) rc = RefreshSatellitesSnapWait(nullptr, d, rc);
  if (rc >= 0) rc = RefreshSatellitesSnapDetect(nullptr, d, rc);
  return rc;
}

TEST(Refresh, SixSatellitesMeasuredAgainAgainstTruth) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_GE(vis.size(), 6u);
  std::vector<int> prns;
  std::vector<std::pair<int, double>> sats;
  for (int k = 0; k < 6; ++k) {
    prns.push_back(vis[k].prn);
    sats.push_back({vis[k].prn, 45.0});
  }
  std::vector<double> code, doppler;
  for (int seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    modeharness::TConfig c;
    c.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.2, seed)).release();
    c.tcxoPpm = 0.2;
    modeharness::ModeHarness h(c);
    ASSERT_TRUE(h.ok());
    TQkAgpsData* d = h.Data();
    ListFromTruth(h, prns);
    h.Advance(10000 + 1000 * static_cast<u32>(seed));
    // Through the machine; without a first position its results also go to the history.
    const bool noPosition = seed % 2 == 0;
    if (noPosition) QkAgpsWordOr(d->fmState, kQkFmStateNoFirstPosition);
    const int rc = h.Run(&RefreshSatellitesSM);
    ASSERT_EQ(rc, noPosition ? 0 : 6);
    ASSERT_EQ(d->rawResults.count, 6);
    const TQkSnapRequest& r = d->snapRequest;
    EXPECT_EQ(r.channelCount, 8);  // six satellites, two noise channels
    const u64 start = r.snapStart.ticks;
    const TQkRawResults& raw = d->rawResults;
    for (int prn : prns) {
      const TQkSatMeasurement* m = nullptr;
      for (u16 i = 0; i < raw.count; ++i)
        if (raw.measurements[i].svid == prn) m = &raw.measurements[i];
      ASSERT_NE(m, nullptr) << prn;
      double truthCode = 0, truthDoppler = 0;
      ASSERT_TRUE(h.SatAtTicks(start, prn, &truthCode, &truthDoppler));
      code.push_back(std::fabs(chipsnap::CodeDifference(m->codePhase, truthCode)));
      doppler.push_back(std::fabs(m->doppler - truthDoppler));
      EXPECT_LE(code.back(), 0.25) << prn;
      EXPECT_LE(doppler.back(), 30.0) << prn;
    }
    // The noise channel's satellite is never reported, and the list's times are the snap's.
    for (u16 i = 0; i < raw.count; ++i) EXPECT_NE(raw.measurements[i].svid, r.noiseReferenceSvid);
    TQkSatResultsList list{};
    QkSatellitesResultsListGet(d, &list);
    EXPECT_EQ(list.count, 6);
    for (int prn : prns) {
      EXPECT_EQ(list.slots[prn - 1].time.seconds, r.snapStart.time.seconds);
      EXPECT_EQ(list.slots[prn - 1].time.nanoseconds, r.snapStart.time.nanoseconds);
    }
    EXPECT_EQ(list.slots[r.noiseReferenceSvid - 1].svid, 0);
  }
  std::printf("refresh: code error p90 %.3f chips, Doppler error p90 %.1f Hz over %zu\n",
              Percentile(code, 0.9), Percentile(doppler, 0.9), code.size());
}

// Due more than 14 s after the last refresh: not at 14 s, at 15 s; never with an empty list.
TEST(Refresh, DueAfterFourteenSeconds) {
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody({{1, 45.0}}, 0.0, 1)).release();
  modeharness::ModeHarness h(c);
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  EXPECT_EQ(RefreshSatellitesCond(nullptr, d, 0, 0), 0);  // empty list
  d->satResults.slots[0].svid = 1;
  d->satResults.count = 1;
  EXPECT_EQ(RefreshSatellitesCond(nullptr, d, 0, 0), 1);  // never refreshed
  const TQkAgpsTime last = d->coldStart.lastRefreshTime;
  h.Advance(14000);
  EXPECT_EQ(RefreshSatellitesCond(nullptr, d, 0, 0), 0);
  h.Advance(1000);
  EXPECT_EQ(RefreshSatellitesCond(nullptr, d, 0, 0), 1);
  EXPECT_EQ(d->coldStart.lastRefreshTime.seconds, last.seconds + 15);
  QkAgpsAbortSet(d, 1);
  h.Advance(20000);
  EXPECT_EQ(RefreshSatellitesCond(nullptr, d, 0, 0), 0);
}

// Satellites that are no longer in the sky give nothing: -3, the list keeps its entries.
TEST(Refresh, NothingFoundGivesMinusThree) {
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody({{1, 45.0}}, 0.0, 1)).release();
  c.signal = false;
  modeharness::ModeHarness h(c);
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  for (int prn : {3, 4, 5}) {
    d->satResults.slots[prn - 1] = TQkSatResultsSlot{static_cast<u8>(prn), 100.0f, 0.0f, 20.0f, {}};
    QkFmGetHardwareTime(d, &d->satResults.slots[prn - 1].time);
  }
  d->satResults.count = 3;
  EXPECT_EQ(RunRefresh(d), EQkGeneralError);
  EXPECT_EQ(d->rawResults.count, 0);
  EXPECT_EQ(d->satResults.count, 3);
  EXPECT_EQ(d->rawResults.integrationMs, 512);
}

}  // namespace
