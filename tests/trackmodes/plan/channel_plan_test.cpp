// The channel plan of a tracking snap: the chip's words for a channel (NCO word against the
// simulated chip's own rule, the window-move step against the code Doppler), and the plan of
// a snap of the simulated sky held against the sky's truth at the snap start: every tracked
// satellite's true code phase inside its window of gates, the bit edge from the true
// pseudorange, the channel budget with the noise and filler channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "common/result_codes.h"
#include "engine/snap_service.h"
#include "hardware/hardware.h"
#include "records/agps_data.h"
#include "sim/driver/sim_driver.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

constexpr double kLight = 299792458.0;  // m/s (IS-GPS-200)
constexpr double kL1 = 1575.42e6;       // Hz

TEST(ChannelWords, NcoWordMatchesTheChipsRule) {
  EXPECT_EQ(TrackChannelNcoWord(0.0f), 0u);
  EXPECT_EQ(TrackChannelNcoWord(-1023.0f), 16777u);
  EXPECT_EQ(TrackChannelNcoWord(1023.0f), 16760438u);
  for (float hz : {-4999.5f, -3000.0f, -1.0f, 0.5f, 250.0f, 4321.0f}) {
    const long diff = static_cast<long>(TrackChannelNcoWord(hz)) -
                      static_cast<long>(SimDrvChannelNcoStep(hz));
    EXPECT_LE(std::labs(diff), 1) << hz;
  }
}

// The window moves one gate (half a chip) per 0.5 / code Doppler seconds; the code Doppler is
// the carrier Doppler x 1.023 MHz / L1.
TEST(ChannelWords, RangeMigrationStepFollowsTheCodeDoppler) {
  for (float hz : {1000.0f, -1000.0f, 3456.0f, -250.0f}) {
    const double codeDoppler = hz * 1.023e6 / kL1;
    const double ms = 0.5 / codeDoppler * 1000.0;
    EXPECT_NEAR(TrackChannelRangeMigration(hz, 1280), ms, 1.0) << hz;
  }
  struct Case {
    float hz;
    u32 snapMs;
  } still[] = {{0.0f, 1280}, {1000.0f, 512}, {0.01f, 2048},
               {std::numeric_limits<float>::quiet_NaN(), 1280}};
  for (const Case& c : still) EXPECT_EQ(TrackChannelRangeMigration(c.hz, c.snapMs), 0x7FFF) << c.hz;
}

TEST(ChannelWords, BitEdgeOffsetOutsideTheBitIsZero) {
  EXPECT_EQ(TrackChannelBitEdge(3, 0.066 * 299792448.0), -14);
  EXPECT_EQ(TrackChannelBitEdge(3, 0.0845 * 299792448.0), 5);  // 4.5 rounds away from zero
  EXPECT_EQ(TrackChannelBitEdge(3, 0.120 * 299792448.0), 0);   // 40 ms: a wrong range
  EXPECT_EQ(TrackChannelBitEdge(3, -1.0), 0);
}

TEST(ChannelWords, SeventeenthChannelIsRefused) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  d->snapRequest.aiding.count = 1;
  d->snapRequest.aiding.entries[0] = {5, 0, 1, -1200.0f, 2.2e7f, 30000, 0};
  const u8 index[1] = {0};
  u16 count = 15;
  EXPECT_EQ(SetSatelliteParams(d, index, 0, 0.0f, 1, 0, &count), 0);
  EXPECT_EQ(count, 16);
  EXPECT_EQ(SetSatelliteParams(d, index, 0, 0.0f, 1, 0, &count), -8);
  EXPECT_EQ(count, 16);
  count = 0;
  EXPECT_EQ(SetSatelliteParams(d, index, 16, 0.0f, 1, 0, &count), -8);
}

// A snap of the track loop's grid (the 1-s tracking grid) with its plan.
struct Planned {
  u64 ticks = 0;
  int rc = 0;
};
Planned PlanSnap(TQkAgpsData* d, u16 factor, u32 snapMs) {
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = snapMs;
  r.sampleRate = static_cast<u16>(15 | (2 << 8));
  d->trackMode.halfRangesFactor = factor;
  d->snapTypeMask = 0x0001;
  Planned p;
  if (FmMultiCallClock(d) < 0) return p;
  r.snapStart = r.scheduled.start[0];
  p.ticks = r.snapStart.ticks;
  p.rc = SingleTrackAidingHelper(d);
  return p;
}

// Chips c lies in the window of gates half a chip apart that ends at `last` (mod 1023).
bool InWindow(double c, double last, u32 gates) {
  double below = std::fmod(last - c, 1023.0);
  if (below < 0) below += 1023.0;
  return below <= (gates - 1) * 0.5 + 0.25;
}

TEST(ChannelPlan, EveryTrackedSatelliteLiesInItsWindowOverSeedsAndTimes) {
  for (int seed = 1; seed <= 3; ++seed) {
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed));
    TQkAgpsData* d = e.d;
    for (u16 factor : {1, 2, 3}) {
      e.harness->Advance(7000 * static_cast<u32>(seed) + 1000 * factor);
      const Planned p = PlanSnap(d, factor, 512);
      ASSERT_EQ(p.rc, 0);
      const TQkSnapRequest& r = d->snapRequest;
      std::set<int> tracked;
      for (u32 k = 0; k < r.channelCount; ++k) {
        const TQkSnapChannel& c = r.channels[k];
        if (c.svid == r.noiseReferenceSvid) continue;
        tracked.insert(c.svid);
        double code = 0.0, doppler = 0.0;
        ASSERT_TRUE(e.harness->SatAtTicks(p.ticks, c.svid, &code, &doppler)) << int(c.svid);
        EXPECT_NEAR(c.doppler, doppler, 15.0) << int(c.svid);
        EXPECT_EQ(c.ncoWord, TrackChannelNcoWord(c.doppler));
        EXPECT_EQ(c.rangeMigration, 0x7FFF);  // a 512-ms snap keeps its windows still
        // The satellite's windows together cover the true code phase.
        bool covered = false;
        for (u32 j = 0; j < r.channelCount; ++j)
          if (r.channels[j].svid == c.svid) covered |= InWindow(code, r.channels[j].codePhase, 15);
        EXPECT_TRUE(covered) << "seed " << seed << " f " << factor << " prn " << int(c.svid);
        // Bit edge from the true pseudorange.
        TSkyTruth truth{};
        ASSERT_TRUE(e.harness->TruthAtTicks(p.ticks, &truth));
        for (int i = 0; i < truth.count; ++i) {
          if (truth.sat[i].prn != c.svid) continue;
          const double ms = (truth.sat[i].pseudorange / kLight - 0.08) * 1000.0;
          if (std::fabs(ms - std::trunc(ms)) > 0.45 && std::fabs(ms - std::trunc(ms)) < 0.55) break;
          EXPECT_EQ(c.bitEdgeOffset, static_cast<s16>(std::round(ms))) << int(c.svid);
        }
      }
      // M = 13 on this chip: room for 12 (one or two windows) or 11 (three) channels.
      u32 aided = 0;
      for (u32 i = 0; i < r.aiding.count; ++i) aided += (r.aiding.entries[i].flags & 0x15) != 0;
      const u32 room = factor == 3 ? 11 / 3 : 12 / factor;
      EXPECT_EQ(tracked.size(), std::min(aided, room)) << factor;
    }
  }
}

TEST(ChannelPlan, BudgetNoiseAndFillerChannels) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  const u32 tcxo = d->hardware->tcxoHz;
  d->hardware->tcxoHz = 14000000;  // M = 12
  Planned p = PlanSnap(d, 2, 512);
  ASSERT_EQ(p.rc, 0);
  const TQkSnapRequest& r = d->snapRequest;
  ASSERT_GE(r.aiding.count, 6);
  // 5 satellites of two windows, 2 noise channels, 2 fillers: 14.
  EXPECT_EQ(r.channelCount, 14);
  EXPECT_EQ(r.detectorChannelCount, 14);
  std::set<int> tracked;
  for (u32 k = 0; k < 10; ++k) tracked.insert(r.channels[k].svid);
  EXPECT_EQ(tracked.size(), 5u);
  for (u32 k = 0; k < 10; k += 2) {
    EXPECT_EQ(r.channels[k].svid, r.channels[k + 1].svid);
    // Two adjacent windows: the second ends a half chip below the first one's start.
    const double gap = std::fmod(r.channels[k].codePhase - r.channels[k + 1].codePhase + 1023.0, 1023.0);
    EXPECT_NEAR(gap, 7.5, 1e-9);
  }
  bool listed = false;
  for (u32 i = 0; i < r.aiding.count; ++i) listed |= r.aiding.entries[i].svid == r.noiseReferenceSvid;
  EXPECT_FALSE(listed);
  for (u32 k = 10; k < 14; ++k) {
    EXPECT_EQ(r.channels[k].svid, r.noiseReferenceSvid);
    EXPECT_EQ(r.channels[k].ncoWord, 0u);
    EXPECT_EQ(r.channels[k].rangeMigration, 0x7FFF);
    EXPECT_EQ(r.channels[k].exponent1, 5);
    EXPECT_EQ(r.channels[k].dataBitCount, 0);
  }
  EXPECT_EQ(d->trackMode.dummySvid, r.noiseReferenceSvid);

  // Default chip: M = 13, one window each: 12 satellites at most, one noise channel, padded
  // to 13.
  d->hardware->tcxoHz = tcxo;
  p = PlanSnap(d, 1, 512);
  ASSERT_EQ(p.rc, 0);
  const u32 sats = std::min<u32>(r.aiding.count, 12);
  EXPECT_EQ(r.channelCount, sats + 1 <= 7 ? 7 : sats + 1 <= 10 ? 10 : 13);

  // A 1280-ms snap moves the windows with the Doppler; a HOW snap carries no noise channel.
  d->trackMode.dataBitsType = 1;
  p = PlanSnap(d, 1, 1280);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(r.noiseReferenceSvid, 0);
  for (u32 k = 0; k < sats; ++k) {
    EXPECT_EQ(r.channels[k].rangeMigration, TrackChannelRangeMigration(r.channels[k].doppler, 1280));
  }
}

TEST(ChannelPlan, UltraHighOnASubframeEdgeTakesOneWindowPerSatellite) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  d->trackMode.sensitivityMode = 1;
  TQkSnapRequest& r = d->snapRequest;
  Planned p = PlanSnap(d, 2, 512);
  ASSERT_EQ(p.rc, 0);
  // Put the start on a whole multiple of 6 s and plan again.
  r.snapStart.time.seconds -= r.snapStart.time.seconds % 6;
  ASSERT_EQ(SingleTrackAidingHelper(d), 0);
  for (u32 k = 0; k + 1 < r.channelCount; ++k) {
    if (r.channels[k].svid == r.noiseReferenceSvid) break;
    EXPECT_NE(r.channels[k].svid, r.channels[k + 1].svid);
  }
}

// Aiding without any aided entry: no tracked channels, the plan still holds its noise and
// filler channels; too few aided satellites for the validity check fail the request (-22).
TEST(ChannelPlan, NoAidedEntryAndTooFewAided) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  TQkAgpsData* saved = d;
  TQkTracking* tracking = d->tracking;
  d->tracking = nullptr;  // the aiding list stays empty
  d->config.minSatsInEphemeris = 0;
  Planned p = PlanSnap(d, 1, 512);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(d->snapRequest.channelCount, 7);
  for (u32 k = 0; k < 7; ++k) EXPECT_EQ(d->snapRequest.channels[k].svid, 1);
  d->config.minSatsInEphemeris = 3;
  p = PlanSnap(d, 1, 512);
  EXPECT_EQ(p.rc, -22);
  saved->tracking = tracking;
}

TEST(ChannelPlan, PriorityPutsRecentlyUsedSatellitesFirst) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  TQkAidingList& list = d->snapRequest.aiding;
  list = TQkAidingList{};
  const struct {
    s8 svid;
    float doppler;
  } entries[] = {{3, 10.0f}, {7, -3000.0f}, {9, 500.0f}, {12, -20.0f}};
  for (const auto& x : entries) list.entries[list.count++] = {x.svid, 0, 1, x.doppler, 2.2e7f, 30000, 0};
  EXPECT_EQ(GetNextBestSatIndex(d, 0, 0), 0);          // smallest |Doppler|
  EXPECT_EQ(GetNextBestSatIndex(d, 0, 1u << 6), 1);    // the masked one at 3000 Hz wins
  EXPECT_EQ(GetNextBestSatIndex(d, 4, 0), -1);
  d->trackMode.halfRangesFactor = 2;
  d->trackMode.usedMasks[3] = (1u << 6) | (1u << 8);  // 7 and 9 used in a recent fix
  ASSERT_EQ(SortSatsByPriority(d), 0);
  const s8 order[] = {9, 7, 3, 12};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list.entries[i].svid, order[i]) << i;
}

}  // namespace
