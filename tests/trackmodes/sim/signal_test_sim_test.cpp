// The signal test on the simulated receiver under the virtual clock, entered as the flow
// manager enters it: the "ST" command, then the top-level machine. The sky's C/N0 profile
// (every satellite steps up by 6 dB at a known second) and the virtual clock are the truth:
// one report of one satellite a second, the level follows the step, and "ST" while another
// mode runs ends that mode through the abort byte and starts exactly one test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/comm/comm_mgr.h"
#include "common/os/os_clock.h"
#include "engine/messages.h"
#include "engine/mode_control.h"
#include "records/agps_data.h"
#include "records/message_payloads.h"
#include "records/sat_info_list.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "trackmodes/signal_test.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

constexpr u32 kSignalTestCommand = 22;  // "ST"
constexpr double kStepS = 24.0;         // the level step, s after the sky's start
constexpr double kLowCn0 = 40.0;
constexpr double kStepDb = 6.0;

struct Report {
  double t;  // s of the engine clock after the sky's start
  TQkSatInfoList list;
};

std::vector<Report> Reports(const modeharness::ModeHarness& h, double startSeconds) {
  std::vector<Report> out;
  for (const TCapturedMessage& m : h.Sent(EQkMsgSatInfoResult)) {
    Report r{};
    if (m.payload.size() < sizeof r.list) continue;
    std::memcpy(&r.list, m.payload.data(), sizeof r.list);
    r.t = static_cast<double>(m.time.seconds) + m.time.nanoseconds * 1e-9 - startSeconds;
    out.push_back(r);
  }
  return out;
}

void SendCommand(TQkAgpsData* d, u32 code) {
  TQkCommandRequest request{};
  request.code = code;
  ASSERT_EQ(QkAgpsHandleCommandRequest(d, EQkMsgCommand, 0, &request), 0);
}

// The flow manager's pass: abort byte down, the top-level machine from its first row.
int Pass(TQkAgpsData* d) {
  QkAgpsAbortSet(d, 0);
  return QkStateMachineRun(&AutomaticModeSM, d, 0);
}

std::string StepBody(int seed) {
  const std::string low = std::to_string(kLowCn0);
  const std::string high = std::to_string(kLowCn0 + kStepDb);
  return chipsnap::ScenarioBody({}, 0.0, seed) + "<profile prn=\"all\" points=\"0:" + low + " " +
         std::to_string(kStepS) + ":" + low + " " + std::to_string(kStepS + 0.01) + ":" + high +
         "\"/>\n";
}

TEST(SignalTestSim, OneSatelliteReportASecondFollowsALevelStep) {
  for (int seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed, 0.0, true, StepBody(seed)));
    TQkAgpsData* d = e.d;
    const double start = e.startSeconds;
    LogCapture log;
    // Every line of the test ("aJ...": starts, searches, tracking blocks) checks the clock:
    // ten seconds after the step the test is switched away. A line count far beyond the
    // run's seconds ends it too, should the clock stand still.
    int lines = 0;
    std::function<void()> onLine = [&] {
      TQkAgpsTime now{};
      QkTimeSystemGet(&now);
      if (now.seconds - start >= kStepS + 10 || ++lines > 1000) {
        QkAgpsAbortSet(d, 1);
      } else {
        log.OnFirst("aJ", onLine);
      }
    };
    log.OnFirst("aJ", onLine);
    SendCommand(d, kSignalTestCommand);
    EXPECT_EQ(Pass(d), EQkExitMode);
    EXPECT_EQ(QkAgpsWordLoad(d->fmState) & kQkFmStateSignalTest, 0u);

    std::vector<Report> track;
    for (const Report& r : Reports(*e.harness, start)) {
      if (r.list.count != 0) track.push_back(r);
    }
    ASSERT_GE(track.size(), 12u);
    const u8 svid = track.front().list.entries[0].svid;
    for (size_t i = 0; i < track.size(); ++i) {
      const TQkSatInfoList& l = track[i].list;
      ASSERT_EQ(l.count, 1) << i;
      EXPECT_EQ(l.entries[0].svid, svid) << i;
      EXPECT_EQ(l.entries[0].elevation, 0);
      EXPECT_EQ(l.entries[0].azimuth, 0);
      if (i > 0) {
        EXPECT_NEAR(track[i].t - track[i - 1].t, 1.0, 0.05) << i;
      }
    }
    // The level of the last report before the step, and the best of the first three whose
    // snap (512 ms before the report) began after it.
    float before = -1, after = -1;
    int counted = 0;
    for (const Report& r : track) {
      if (r.t < kStepS) before = r.list.entries[0].snr;
      if (r.t >= kStepS + 0.6 && counted < 3) {
        after = std::max(after, r.list.entries[0].snr);
        ++counted;
      }
    }
    ASSERT_GT(before, 0);
    ASSERT_EQ(counted, 3);
    EXPECT_GE(after - before, 3.0f) << before << " -> " << after;
  }
}

TEST(SignalTestSim, StWhileTrackingSwitchesThroughTheAbortByte) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start(1));
  TQkAgpsData* d = e.d;
  d->navResult.satellitesUsed = 8;
  LogCapture log;
  // "ST" at the end of the first tracking pass ("aMl" opens its last row).
  log.OnFirst("aMl", [&] { SendCommand(d, kSignalTestCommand); });
  EXPECT_EQ(QkStateMachineRun(&Tracking, d, 0), EQkExitMode);
  EXPECT_EQ(QkAgpsAbortGet(d), 1);
  EXPECT_NE(QkAgpsWordLoad(d->modeRequest) & kQkModeRequestSignalTest, 0u);
  EXPECT_EQ(log.Count("aJK"), 0u);

  // The next pass takes the request and runs the test; "ST" again during its third report
  // ends it through the abort byte, and the request waits for the pass after.
  int reports = 0;
  std::function<void()> onBlock = [&] {
    if (++reports == 3) {
      EXPECT_NE(QkAgpsWordLoad(d->fmState) & kQkFmStateSignalTest, 0u);
      SendCommand(d, kSignalTestCommand);
    } else {
      log.OnFirst("aJB", onBlock);
    }
  };
  log.OnFirst("aJB", onBlock);
  EXPECT_EQ(Pass(d), EQkExitMode);
  EXPECT_EQ(log.Count("aJK"), 1u);
  EXPECT_EQ(log.Count("aJA"), 1u);
  EXPECT_EQ(QkAgpsWordLoad(d->fmState) & kQkFmStateSignalTest, 0u);
  EXPECT_NE(QkAgpsWordLoad(d->modeRequest) & kQkModeRequestSignalTest, 0u);

  // That pass starts one new test, which a plain abort ends.
  log.OnFirst("aJB", [&] { QkAgpsAbortSet(d, 1); });
  EXPECT_EQ(Pass(d), EQkExitMode);
  EXPECT_EQ(log.Count("aJK"), 2u);
  EXPECT_EQ(log.Count("aJA"), 2u);
  EXPECT_EQ(QkAgpsWordLoad(d->modeRequest) & kQkModeRequestSignalTest, 0u);
}

}  // namespace
