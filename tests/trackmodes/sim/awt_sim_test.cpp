// Aiding while tracking on the simulated sky under the virtual clock: after a few tracking
// passes one tracked satellite's ephemeris subframes are asked for, and the aiding passes run
// until the download snap has been taken. The download snap is waited for block by block,
// navigates on every second block (a 1-s tracking period) and the published results keep
// their 1-s cadence through it; its channel plan carries the nav satellites and the noise
// channels; the filled strips are posted as subframe jobs that decode on "JOBE".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/jobs_executor.h"
#include "common/os/os_clock.h"
#include "config/aiding/adm.h"
#include "engine/results_lists.h"
#include "dsp/math_init.h"
#include "records/agps_data.h"
#include "support/log_capture.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"
#include "trackmodes/sim/awt_sim.h"

namespace {

TEST(AwtSim, AwtDownloadSnapNavigatesEverySecondBlockAndKeepsTheOneSecondCadence) {
  awtsim::ForEachSeed({3, 8}, 8, [](trackengine::TrackEngine& e, int seed, int svid) {
    TQkAgpsData* d = e.d;
    ASSERT_GT(d->trackMode.trackingSnapCounter, 4u);

    LogCapture log;
    u16 channels = 0;
    u8 nav = 0;
    u8 noise = 0;
    awtsim::RunPastTheDownloadSnap(d, log, nullptr, [&] {
      channels = d->snapRequest.channelCount;
      nav = d->awt.navChannelCount;
      noise = d->awt.noiseStep;
    });
    if (HasFatalFailure()) return;
    // The blocks whose detection fed the navigation, and the times of every published fix.
    std::vector<int> blocks;
    std::vector<double> published;
    for (const TQkCapturedLine& l : log.Lines()) {
      int block = 0;
      if (std::sscanf(l.text.c_str(), "avo,%d,", &block) == 1) blocks.push_back(block);
      double at = 0;
      if (awtsim::PublishedAt(l.text, &at)) published.push_back(at);
    }
    EXPECT_EQ(blocks, (std::vector<int>{0, 2, 4, 6, 8, 10}));
    EXPECT_EQ(channels, nav + noise);
    EXPECT_EQ(noise, nav % 2 == 0 ? 2 : 1);
    EXPECT_GE(nav, 4);
    awtsim::ExpectOneSecondCadence(published);
    if (HasFatalFailure()) return;
    awtsim::ExpectSubframeJobsPosted(d, log);
    std::printf("seed %d: sat %d, %zu results, %zu blocks navigated, %u channels\n", seed, svid,
                published.size(), blocks.size(), static_cast<unsigned>(channels));
    awtsim::EndTracking(d);
  });
}

// A satellite whose stored ephemeris is out of date (its issue of data and one correction
// term changed) gets subframes 1-3 read from the sky while tracking goes on; the stored record
// then equals the broadcast parameters of the scenario, field by field in the IS-GPS-200
// units, within 3 min of simulated tracking.
TEST(AwtSim, EphDownloadStoresTheBroadcastEphemerisOfAStaleSatellite) {
  for (int seed : {4, 9}) {
    SCOPED_TRACE(seed);
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed));
    ASSERT_EQ(QkMathInit(), 0);
    TQkAgpsData* d = e.d;
    d->trackingActive = 1;
    ASSERT_EQ(trackengine::EnterTracking(d), 0);
    for (int pass = 0; pass < 6; ++pass) ASSERT_EQ(QkStateMachineRun(&TrackLoop, d, 0), 0);
    for (u32 type = 0; type <= 2; ++type) {
      ASSERT_EQ(QkJobsExecutorSetHandler(d->jobsExecutor, type, HandlerEphSubFrame, d,
                                         d->jobsExecutor->padSize, 8, 0, 0), 0);
    }
    const int svid = trackengine::FirstEphemerisAided(d);
    ASSERT_NE(svid, 0);
    void* store = nullptr;
    ASSERT_EQ(AdmGetDataPtr(d->adm, trackengine::kEphemerisType, &store), 0);
    auto* eph = static_cast<TQkEphemerisData*>(store);
    const TQkEphemerisRecord broadcast = eph->records[svid];
    // Stale: another issue of data and no orbit-radius correction (the aiding stays usable).
    eph->records[svid].iode = static_cast<u8>(broadcast.iode + 1);
    eph->records[svid].C_rc = 0;
    trackengine::WantOnlyEphemerisOf(d, svid);

    LogCapture log;
    const s64 start = QkOsClockMonotonicNs();
    while (log.Count("auN,") == 0 && (QkOsClockMonotonicNs() - start) * 1e-9 < 180.0) {
      ASSERT_GE(QkStateMachineRun(&AidingWhileTracking, d, 0), 0);
    }
    QkJobsExecutorWaitForJobs(d->jobsExecutor, kQkJobTypeNone, kQkJobTypeNone);
    ASSERT_GE(log.Count("auN,"), 1u) << "not stored within 3 min";
    const TQkEphemerisRecord& got = eph->records[svid];
    // The record is packed: each field is compared by value.
    const auto same = [&](const char* name, long long a, long long b) { EXPECT_EQ(a, b) << name; };
    same("satellite", got.satellite, broadcast.satellite);
    same("iode", got.iode, broadcast.iode);
    same("t_oc", got.t_oc, broadcast.t_oc);
    same("t_oe", got.t_oe, broadcast.t_oe);
    same("C_rc", got.C_rc, broadcast.C_rc);
    same("C_rs", got.C_rs, broadcast.C_rs);
    same("C_ic", got.C_ic, broadcast.C_ic);
    same("C_is", got.C_is, broadcast.C_is);
    same("C_uc", got.C_uc, broadcast.C_uc);
    same("C_us", got.C_us, broadcast.C_us);
    same("e", got.e, broadcast.e);
    same("M0", got.M0, broadcast.M0);
    same("sqrtA", got.sqrtA, broadcast.sqrtA);
    same("deltaN", got.deltaN, broadcast.deltaN);
    same("OMEGA0", got.OMEGA0, broadcast.OMEGA0);
    same("OMEGAdot", got.OMEGAdot, broadcast.OMEGAdot);
    same("i0", got.i0, broadcast.i0);
    same("IDOT", got.IDOT, broadcast.IDOT);
    same("omega", got.omega, broadcast.omega);
    same("T_GD", got.T_GD, broadcast.T_GD);
    same("a_f0", got.a_f0, broadcast.a_f0);
    same("a_f1", got.a_f1, broadcast.a_f1);
    same("a_f2", got.a_f2, broadcast.a_f2);
    same("week", got.week, broadcast.week);
    // The satellite's decoding slot is free again.
    for (const TQkDecodingSlot& slot : d->decodingSlots) EXPECT_NE(slot.ephemeris.satellite, svid);
    std::printf("seed %d: sat %d stored after %.0f s\n", seed, svid,
                (QkOsClockMonotonicNs() - start) * 1e-9);
    QkAgpsAbortSet(d, 1);
    TrackingTerminate(nullptr, d, EQkExitMode);
  }
}

}  // namespace
