// Aiding while tracking with every code-phase window doubled (half-ranges factor 2, as when few
// satellites are aided, or after an exit score raised it) on the simulated sky under the virtual
// clock. The download snap's plan gives each satellite two neighbouring windows, at most
// (M - 1) / 2 nav satellites on a chip of M channels, and an even channel count with two noise
// channels; block 0 merges each pair into one channel of twice the gates. The merged channels must still hold the signals: every second
// block navigates on at least four satellites with a fix, and the published results keep their
// 1-s cadence through the snap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/jobs_executor.h"
#include "dsp/math_init.h"
#include "hardware/hw_snap.h"
#include "records/agps_data.h"
#include "support/log_capture.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"
#include "trackmodes/sim/awt_sim.h"

namespace {

struct NavBlock {
  int block, status, used;
  double seconds;
};

TEST(AwtSim, AwtWideWindowsMergeIntoOneChannelPerSatelliteAndStillNavigate) {
  awtsim::ForEachSeed({5, 9}, 8, [](trackengine::TrackEngine& e, int seed, int) {
    TQkAgpsData* d = e.d;

    LogCapture log;
    u16 channels = 0;
    u8 nav = 0, navSats = 0, noise = 0, downloads = 0;
    u16 factor = 0;
    awtsim::RunPastTheDownloadSnap(
        d, log,
        [&] {
          // Wide until the download snap is planned, as a raised exit score leaves it (the
          // tracking snaps between narrow it again while their fixes are good).
          d->trackMode.halfRangesFactor = 2;
          d->trackMode.halfRangesForced = 0;
        },
        [&] {
          factor = d->trackMode.halfRangesFactor;
          channels = d->snapRequest.channelCount;
          nav = d->awt.navChannelCount;
          navSats = d->awt.navSatCount;
          noise = d->awt.noiseStep;
          downloads = d->awt.downloadChannelCount;
        });
    if (HasFatalFailure()) return;
    EXPECT_EQ(factor, 2);
    // The chip's channel budget M (13 at most are planned): one channel is kept free, and with
    // two windows a satellite at most (M - 1) / 2 nav satellites fit.
    u16 chipMax = 0;
    ASSERT_GE(QkHardwareSnapMaxSats(d->hardware, &d->snapRequest, &chipMax), 0);
    const int budget = std::min<int>(chipMax, 13) - 1;
    EXPECT_GE(navSats, 4);
    EXPECT_LE(2 * navSats, budget);
    EXPECT_LE(2 * (navSats + downloads), budget);
    // The plan's channels: two windows for each nav and download satellite, then the noise.
    EXPECT_EQ(channels, 2 * (navSats + downloads) + noise);
    // After the snap the nav channels are the merged ones: one a satellite.
    EXPECT_EQ(nav, navSats);
    EXPECT_EQ(noise, 2);

    int mergedNav = -1, mergedChannels = -1;
    std::vector<NavBlock> blocks;
    std::vector<double> published;
    for (const TQkCapturedLine& l : log.Lines()) {
      unsigned keep = 0;
      int a = 0, b = 0;
      if (mergedNav < 0 && std::sscanf(l.text.c_str(), "avC,%x,%d,%d", &keep, &a, &b) == 3) {
        mergedNav = a;
        mergedChannels = b;
      }
      int block = 0, status = 0, used = 0, count = 0, seconds = 0, ms = 0;
      if (std::sscanf(l.text.c_str(), "aNz,%d,%d,%d,%d,%d,%d", &block, &status, &used, &count, &seconds, &ms) == 6 &&
          mergedNav >= 0) {
        // The download snap's own blocks: those after block 0 merged its windows.
        blocks.push_back(NavBlock{block, status, used, seconds + ms * 1e-3});
      }
      double at = 0;
      if (awtsim::PublishedAt(l.text, &at)) published.push_back(at);
    }
    // Block 0 merged each pair of windows: one nav channel a satellite, half of every channel.
    EXPECT_EQ(mergedNav, navSats);
    EXPECT_EQ(mergedChannels, channels / 2);
    ASSERT_EQ(blocks.size(), 6u);
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].block, static_cast<int>(2 * i));
      EXPECT_EQ(blocks[i].status, 0) << "block " << blocks[i].block;
      EXPECT_GE(blocks[i].used, 4) << "block " << blocks[i].block;
    }
    awtsim::ExpectOneSecondCadence(published);
    if (HasFatalFailure()) return;
    const double off = std::sqrt(std::pow(d->navResult.ecef[0] - e.receiver.x, 2) +
                                 std::pow(d->navResult.ecef[1] - e.receiver.y, 2) +
                                 std::pow(d->navResult.ecef[2] - e.receiver.z, 2));
    EXPECT_LT(off, 100.0);
    std::printf("seed %d: chip budget %d, %u nav satellites and %u downloads in %u channels, %d merged, last fix "
                "%.1f m off\n",
                seed, budget, static_cast<unsigned>(navSats), static_cast<unsigned>(downloads),
                static_cast<unsigned>(channels), mergedChannels, off);
    // The wanted satellite's strips, read through its merged channel, were posted as jobs.
    awtsim::ExpectSubframeJobsPosted(d, log);
    awtsim::EndTracking(d);
  });
}

}  // namespace
