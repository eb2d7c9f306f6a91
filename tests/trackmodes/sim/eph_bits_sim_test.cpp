// Ephemeris-bit verification while tracking on the simulated sky under the virtual clock. The
// bits store holds subframes 1-3 as the sky broadcasts them at the start; one satellite then
// switches to its next broadcast record (a new issue of data), so the bits the tracking snaps
// wipe off no longer match what it sends. The verification snaps at second 8 of each frame
// must find that satellite out, twice, and only then drop its bits and ask for its ephemeris.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/jobs_executor.h"
#include "config/aiding/adm.h"
#include "dsp/math_init.h"
#include "records/agps_data.h"
#include "sim/sky/nav_message.h"
#include "support/log_capture.h"
#include "trackmodes/eph_bits_verify.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"
#include "trackmodes/verify_how.h"

namespace {

constexpr u32 kBitsType = 0x200;
constexpr u32 kEphemerisBits = 0x2;
constexpr int kFrameS = 30;

// The sky's subframes 1-3 of the frame starting at sow as the store keeps them: words 3..10,
// transmitted bit order, bit i of the record at byte i / 8, bit i % 8.
void PackFrame(const TSkyNavData* nav, int prn, int sow, TQkBitsData* store) {
  for (int k = 0; k < 3; ++k) {
    u32 words[10] = {};
    ASSERT_EQ(SkyNavSubframe(nav, prn, 2190, sow + 6 * k, words), 0);
    u8* record = store->subframes[prn][k];
    std::memset(record, 0, kQkBitsSubframeBytes);
    for (int w = 2; w < 10; ++w) {
      for (int b = 0; b < 30; ++b) {
        const int i = (w - 2) * 30 + b;
        record[i / 8] = static_cast<u8>(record[i / 8] | (((words[w] >> (29 - b)) & 1u) << (i % 8)));
      }
    }
  }
  store->satelliteMask |= 1u << (prn - 1);
}

// The visible satellite highest in the sky at the start.
int HighestPrn(TSky* sky) {
  TSkyTruth truth{};
  if (SkyTruthAt(sky, 0.0, &truth) != 0) return 0;
  int best = 0;
  double elevation = -1.0;
  for (int i = 0; i < truth.count; ++i) {
    if (truth.sat[i].visible && truth.sat[i].elevation > elevation) {
      elevation = truth.sat[i].elevation;
      best = truth.sat[i].prn;
    }
  }
  return best;
}

struct BitsEngine {
  trackengine::TrackEngine e;
  TQkAgpsData* d = nullptr;
  TQkBitsData* store = nullptr;
  int prn = 0;

  // newIodeAt < 0: no switch.
  bool Start(int seed, double newIodeAt) {
    const std::string plain = chipsnap::ScenarioBody({}, 0.0, seed);
    const skytest::SkyPtr probe = skytest::MakeSky(plain, e.startSeconds);
    if (!probe) return false;
    prn = HighestPrn(probe.get());
    if (prn == 0) return false;
    std::string body = plain;
    if (newIodeAt >= 0) {
      body += "<satellite prn=\"" + std::to_string(prn) + "\" new-iode-at=\"" + std::to_string(newIodeAt) + "\"/>\n";
    }
    if (!e.Start(seed, 0.0, true, body)) return false;
    if (QkMathInit() != 0) return false;
    d = e.d;
    void* p = nullptr;
    if (AdmGetDataPtr(d->adm, kBitsType, &p) != 0 || p == nullptr) return false;
    store = static_cast<TQkBitsData*>(p);
    const TSkyNavData* nav = SkyNavDataOf(probe.get());
    const int frame = e.startSeconds / kFrameS * kFrameS;
    for (int s = 1; s <= 32; ++s) {
      if (!nav->present[s]) continue;
      PackFrame(nav, s, frame, store);
      if (::testing::Test::HasFatalFailure()) return false;
    }
    if (AdmSetUpdatePeriod(d->adm, kBitsType, trackengine::kDayS) != 0) return false;
    d->config.bitsEnable |= kEphemerisBits;
    for (u32 type : {13u, 19u}) {
      if (QkJobsExecutorSetHandler(d->jobsExecutor, type, type == 13 ? HandleVerifyHow : HandleVerifyEphBits,
                                   d, d->jobsExecutor->padSize, 8, 0, 0) != 0) {
        return false;
      }
    }
    d->trackingActive = 1;
    int rc = UpdateRequiredFlags(nullptr, d, 0);
    rc = TrackingCleanJobs(nullptr, d, rc);
    if (GlobalTrackInit(nullptr, d, rc) != 0) return false;
    d->trackMode.verifyHowState = kQkVerifyHowDone;  // time trusted: no verify-HOW snaps
    return true;
  }

  // Track-loop passes until `count` more verification jobs of the satellite have ended.
  bool RunVerifications(LogCapture& log, int count) {
    auto tested = [&] {
      size_t n = 0;
      for (const TQkCapturedLine& l : log.Lines()) {
        for (const char* p : {"c4t,", "c4w,", "c4v,"}) {
          const std::string head = std::string(p) + std::to_string(prn);
          if (l.text == head || l.text.rfind(head + ",", 0) == 0) ++n;
        }
      }
      return n;
    };
    const size_t target = tested() + static_cast<size_t>(count);
    for (int pass = 0; pass < 3 * kFrameS * count && tested() < target; ++pass) {
      if (QkStateMachineRun(&TrackLoop, d, 0) < 0) return false;
      QkJobsExecutorWaitForJobs(d->jobsExecutor, kQkEphBitsJobType, kQkJobTypeNone);
    }
    return tested() >= target;
  }

  u32 Bit() const { return 1u << (prn - 1); }

  ~BitsEngine() {
    if (d != nullptr) {
      QkAgpsAbortSet(d, 1);
      TrackingTerminate(nullptr, d, EQkExitMode);
    }
  }
};

// Before the switch the satellite's bits are confirmed; after it the satellite fails the
// 7-dB test, becomes suspect, and failing again loses its bits and has its ephemeris asked for.
TEST(EphBitsSim, EphBitsNewIodeDropsTheBitsAfterTwoFailures) {
  for (int seed : {2, 5}) {
    SCOPED_TRACE(seed);
    BitsEngine b;
    ASSERT_TRUE(b.Start(seed, 45.0));
    TQkTrackModeState& t = b.d->trackMode;
    LogCapture log;
    ASSERT_TRUE(b.RunVerifications(log, 1)) << "no verification before the switch";
    EXPECT_EQ(QkAgpsWordLoad(t.ephBitsUnverifiedMask) & b.Bit(), 0u) << "not confirmed";
    EXPECT_EQ(QkAgpsWordLoad(t.ephBitsSuspectMask) & b.Bit(), 0u);
    // Run on past the switch: the first failure makes it suspect, the store keeps its bits.
    while (log.Count("c4w,") + log.Count("c4v,") == 0) {
      ASSERT_TRUE(b.RunVerifications(log, 1)) << "no failing verification";
    }
    EXPECT_NE(QkAgpsWordLoad(t.ephBitsSuspectMask) & b.Bit(), 0u);
    EXPECT_NE(QkAgpsWordLoad(b.store->satelliteMask) & b.Bit(), 0u);
    EXPECT_EQ(log.Count("c4u,"), 0u);
    ASSERT_TRUE(b.RunVerifications(log, 1));
    EXPECT_EQ(log.Count("c4u," + std::to_string(b.prn) + ","), 1u);
    EXPECT_EQ(QkAgpsWordLoad(b.store->satelliteMask) & b.Bit(), 0u) << "bits kept";
    EXPECT_EQ(QkAgpsWordLoad(t.ephBitsSuspectMask) & b.Bit(), 0u);
    // A pass's end turns the request into the satellite's subframe requests.
    ASSERT_GE(QkStateMachineRun(&TrackLoop, b.d, 0), 0);
    bool asked = false;
    for (u32 k = 0; k < 3; ++k) asked |= (b.d->subframeRequest[k][1] & b.Bit()) != 0;
    EXPECT_TRUE(asked) << "ephemeris of " << b.prn << " not asked for";
  }
}

// A satellite whose stored bits are wrong for one frame fails once (suspect) and, with the
// right bits back, passes: it leaves the suspect mask and keeps its bits.
TEST(EphBitsSim, EphBitsOneFailureThenPassClearsTheSuspect) {
  BitsEngine b;
  ASSERT_TRUE(b.Start(3, -1.0));
  TQkTrackModeState& t = b.d->trackMode;
  u8 (&frame)[kQkBitsSubframes][kQkBitsSubframeBytes] = b.store->subframes[b.prn];
  u8 saved[kQkBitsSubframes][kQkBitsSubframeBytes];
  std::memcpy(saved, frame, sizeof saved);
  // Subframe 2 scrambled by a fixed pseudo-random pattern: the wipe-off no longer matches.
  // (A regular pattern would only move the signal to another Doppler bin.)
  u32 x = 12345;
  for (u8& byte : frame[1]) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<u8>(byte ^ (x >> 16));
  }
  LogCapture log;
  ASSERT_TRUE(b.RunVerifications(log, 1));
  EXPECT_NE(QkAgpsWordLoad(t.ephBitsSuspectMask) & b.Bit(), 0u);
  std::memcpy(frame, saved, sizeof saved);
  ASSERT_TRUE(b.RunVerifications(log, 1));
  EXPECT_EQ(QkAgpsWordLoad(t.ephBitsSuspectMask) & b.Bit(), 0u);
  EXPECT_EQ(QkAgpsWordLoad(t.ephBitsUnverifiedMask) & b.Bit(), 0u);
  EXPECT_NE(QkAgpsWordLoad(b.store->satelliteMask) & b.Bit(), 0u);
  EXPECT_EQ(log.Count("c4u,"), 0u);
}

}  // namespace
