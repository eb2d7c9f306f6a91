// Aiding while tracking on the simulated sky under the virtual clock: after a few tracking
// passes one tracked satellite's ephemeris subframes are asked for, and the aiding passes run
// until the download snap has been taken. The download snap is waited for block by block,
// navigates on every second block (a 1-s tracking period; the chip keeps the short last
// block) and the published results keep
// their 1-s cadence through it; its channel plan carries the nav satellites and the noise
// channels; the filled strips are posted as subframe jobs that decode on "JOBE".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/jobs_executor.h"
#include "common/os/os_clock.h"
#include "records/agps_data.h"
#include "support/log_capture.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

int Enter(TQkAgpsData* d) {
  int rc = UpdateRequiredFlags(nullptr, d, 0);
  rc = TrackingCleanJobs(nullptr, d, rc);
  return GlobalTrackInit(nullptr, d, rc);
}

// Only the ephemeris of svid is wanted: no almanac, ionosphere or TLM download, no recompute.
void WantOnlyEphemerisOf(TQkAgpsData* d, int svid) {
  d->requestedDataMask = 0;
  d->almanacRequestMask = 0;
  d->ionosphereRequest = 0;
  d->tlmRequestMask = 0;
  for (auto& k : d->subframeRequest) k[1] = 0;
  for (u32 k = 0; k < 3; ++k) d->subframeRequest[k][1] = 1u << (svid - 1);
}

int FirstEphemerisAided(const TQkAgpsData* d) {
  const TQkAidingList& l = d->snapRequest.aiding;
  for (u32 i = 0; i < l.count && i < kQkAidingEntries; ++i) {
    if ((l.entries[i].flags & kQkAidingEphemeris) != 0) return l.entries[i].svid;
  }
  return 0;
}

TEST(AwtSim, AwtDownloadSnapNavigatesEverySecondBlockAndKeepsTheOneSecondCadence) {
  for (int seed : {3, 8}) {
    SCOPED_TRACE(seed);
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed));
    TQkAgpsData* d = e.d;
    d->trackingActive = 1;
    ASSERT_EQ(Enter(d), 0);
    for (int pass = 0; pass < 8; ++pass) ASSERT_EQ(QkStateMachineRun(&TrackLoop, d, 0), 0);
    ASSERT_GT(d->trackMode.trackingSnapCounter, 4u);
    // The harness registered the handlers before the tracking modes were installed.
    ASSERT_NE(d->jobsExecutor, nullptr);
    for (u32 type = 0; type <= 2; ++type) {
      ASSERT_EQ(QkJobsExecutorSetHandler(d->jobsExecutor, type, HandlerEphSubFrame, d,
                                         d->jobsExecutor->padSize, 8, 0, 0), 0);
    }
    const int svid = FirstEphemerisAided(d);
    ASSERT_NE(svid, 0);
    WantOnlyEphemerisOf(d, svid);

    LogCapture log;
    u16 channels = 0;
    u8 nav = 0;
    u8 noise = 0;
    int after = -1;
    for (int pass = 0; pass < 40 && after < 3; ++pass) {
      ASSERT_GE(QkStateMachineRun(&AidingWhileTracking, d, 0), 0) << pass;
      if (after < 0 && log.Count("avm,") > 0) {
        after = 0;
        channels = d->snapRequest.channelCount;
        nav = d->awt.navChannelCount;
        noise = d->awt.noiseStep;
      } else if (after >= 0) {
        ++after;
      }
    }
    ASSERT_GE(after, 0) << "no download snap in 40 periods";
    // The blocks whose detection fed the navigation, and the times of every published fix.
    std::vector<int> blocks;
    std::vector<double> published;
    for (const TQkCapturedLine& l : log.Lines()) {
      int block = 0;
      if (std::sscanf(l.text.c_str(), "avo,%d,", &block) == 1) blocks.push_back(block);
      char kind[8] = {};
      int a = 0, b = 0, c = 0, seconds = 0, ms = 0;
      if (std::sscanf(l.text.c_str(), "aNy,%7[^,],%d,%d,%d,%d,%d", kind, &a, &b, &c, &seconds, &ms) == 6 ||
          std::sscanf(l.text.c_str(), "aNz,%d,%d,%d,%d,%d,%d", &block, &a, &b, &c, &seconds, &ms) == 6) {
        published.push_back(seconds + ms * 1e-3);
      }
    }
    // The simulated chip delivers whole blocks only: the short last block (200 ms) never
    // arrives, so the last navigation of the snap is that of block 8.
    EXPECT_EQ(blocks, (std::vector<int>{0, 2, 4, 6, 8}));
    EXPECT_EQ(log.Count("avN,10,"), 1u);
    EXPECT_EQ(channels, nav + noise);
    EXPECT_EQ(noise, nav % 2 == 0 ? 2 : 1);
    EXPECT_GE(nav, 4);
    ASSERT_GE(published.size(), 10u);
    for (size_t i = 1; i < published.size(); ++i) {
      EXPECT_GT(published[i], published[i - 1]) << i;
      EXPECT_LE(published[i] - published[i - 1], 2.0) << i;
    }
    // The satellite's strips were posted as subframe jobs.
    if (d->jobsExecutor != nullptr) {
      for (u8 type = 0; type <= 2; ++type) QkJobsExecutorWaitForJobs(d->jobsExecutor, type, kQkJobTypeNone);
    }
    EXPECT_GE(log.Count("auO,") + log.Count("auP,"), 1u);
    std::printf("seed %d: sat %d, %zu results, %zu blocks navigated, %u channels\n", seed, svid,
                published.size(), blocks.size(), static_cast<unsigned>(channels));
    QkAgpsAbortSet(d, 1);
    TrackingTerminate(nullptr, d, EQkExitMode);
  }
}

}  // namespace
