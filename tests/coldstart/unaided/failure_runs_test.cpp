// Unaided cold starts that cannot reach a first position, on the simulated sky and the process
// virtual clock. Satellites whose HOW runs 6 s off the sky's time (IS-GPS-200 20.3.3.2: the
// TOW count of the HOW names the next subframe) make the mode give up with "IVHO" and ask for
// a fresh unaided start, with nothing left of the run. A sky of two satellites gives no
// position: the download ends at its limit, and the starts after it end at once (-3) without
// the heap growing.
#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coldstart/autonomous.h"
#include "common/jobs_executor.h"
#include "common/result_codes.h"
#include "dsp/math_init.h"
#include "engine/calibration.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

// `count` satellites of the sky, the first `off` of them with a HOW 6 s off.
std::string SkyBody(size_t count, int off, std::vector<int>* offPrns) {
  const auto vis = skytest::VisibleSatellites(0.4);
  std::vector<std::pair<int, double>> sats;
  for (size_t k = 0; k < count && k < vis.size(); ++k) sats.push_back({vis[k].prn, 44.0 + static_cast<double>(k % 3)});
  std::string body = chipsnap::ScenarioBody(sats, 0.8, 1);
  for (int k = 0; k < off; ++k) {
    const std::string element = "<satellite prn=\"" + std::to_string(sats[k].first) + "\" ";
    const size_t at = body.find(element);
    body.insert(body.find("/>", at), " how-offset=\"6\"");
    offPrns->push_back(sats[k].first);
  }
  return body;
}

// An engine on the sky of body, its clock an hour off, before its first position.
std::unique_ptr<modeharness::ModeHarness> Start(const std::string& body) {
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(body).release();
  c.tcxoPpm = 0.8;
  c.engineClockOffsetS = 3600.0;
  auto h = std::make_unique<modeharness::ModeHarness>(c);
  if (h->ok() && QkMathInit() == 0) QkAgpsWordOr(h->Data()->fmState, kQkFmStateNoFirstPosition);
  return h;
}

TEST(UnaidedFailure, TwoSatellitesWithTheHowOffGiveIvhoAndAFreshStart) {
  std::vector<int> off;
  const auto h = Start(SkyBody(8, 2, &off));
  ASSERT_TRUE(h->ok());
  TQkAgpsData* d = h->Data();
  LogCapture log;
  bool aborted = false;
  h->RunFor(&AutonomousNew, 150.0, &aborted);
  EXPECT_FALSE(aborted) << "the mode did not give up within 150 s";
  EXPECT_EQ(log.Count("aqg,TS,"), 1u);
  EXPECT_EQ(log.Count("aqg,IVHO,"), 1u);
  // Exactly the two satellites whose HOW runs off are judged invalid.
  for (int prn = 1; prn <= 32; ++prn) {
    const bool isOff = prn == off[0] || prn == off[1];
    EXPECT_EQ((d->coldStart.howInvalidMask >> (prn - 1) & 1u) != 0, isOff) << "PRN " << prn;
  }
  // No first position; the fresh start is asked for: time unknown, no last position, an empty
  // satellites list, and no frame buffer or job left of the run.
  EXPECT_NE(QkAgpsWordLoad(d->fmState) & kQkFmStateNoFirstPosition, 0u);
  EXPECT_EQ(d->timeAccuracyClass, kQkTimeAccuracyUnknown);
  EXPECT_EQ(d->lastPositionMissing, 1);
  for (const TQkSatResultsSlot& s : d->satResults.slots) EXPECT_EQ(s.svid, 0);
  EXPECT_EQ(d->coldStart.frames.bitBuffer, nullptr);
  for (const TQkStripJobSlot& s : d->modeSteps.stripJobs) {
    EXPECT_NE(QkJobStateGet(&s.job), EQkJobStateQueued);
  }
}

TEST(UnaidedFailure, TwoSatellitesGiveNoPositionAndRestartsThatHoldTheHeap) {
  std::vector<int> none;
  const auto h = Start(SkyBody(2, 0, &none));
  ASSERT_TRUE(h->ok());
  TQkAgpsData* d = h->Data();
  LogCapture log;
  // The first start syncs the time and downloads both ephemerides, but job 17 refuses two
  // satellites every time, until the download limit (900 s) ends the mode.
  bool aborted = false;
  const int first = h->RunFor(&AutonomousNew, 1100.0, &aborted);
  ASSERT_FALSE(aborted) << "the download limit did not end the mode";
  EXPECT_GE(first, 0);
  EXPECT_EQ(log.Count("aqg,TS,"), 1u);
  EXPECT_GE(log.Count("aId,2"), 3u) << "job 17 refuses two satellites";
  EXPECT_EQ(log.Count("aIm,"), 0u) << "a position was stored";
  EXPECT_EQ(log.Count("aKc,"), 1u) << "the download limit";
  log.Clear();
  // The starts after it begin some 1912 s into the sky, where both satellites' Doppler lies
  // about 500 Hz from the search's 1-kHz steps: the search finds neither, the find-HOW snap's
  // first block shows no satellite, and the start ends (-3) without a time sync, giving back
  // what it took. The watcher of RunFor holds the virtual clock, so every run begins at the
  // same virtual time whatever the host's load. The heap is read once
  // a start has returned, with the captured lines counted and dropped first: the capture's
  // text is no memory of the engine (its vector keeps its capacity, so no growth of it lands
  // between two readings either).
  size_t heap[3] = {};
  size_t stored = 0;
  for (size_t k = 0; k < 3; ++k) {
    const int rc = h->RunFor(&AutonomousNew, 60.0, &aborted);
    ASSERT_FALSE(aborted) << k;
    EXPECT_EQ(rc, EQkGeneralError) << k;
    EXPECT_EQ(d->coldStart.frames.bitBuffer, nullptr) << k;
    EXPECT_EQ(log.Count("aqg,TS,"), 0u) << k;
    stored += log.Count("aIm,");
    log.Clear();
    heap[k] = mallinfo2().uordblks;
  }
  EXPECT_NE(QkAgpsWordLoad(d->fmState) & kQkFmStateNoFirstPosition, 0u);
  EXPECT_EQ(stored, 0u) << "a position was stored";
  // Two starts move the engine's heap by a few hundred bytes at most; one leaked detection
  // strip of a start (two bytes per millisecond of the find-HOW snap) is well above the bound.
  EXPECT_LE(heap[2], heap[0] + 16 * 1024) << "the heap grows from start to start";
}

}  // namespace
