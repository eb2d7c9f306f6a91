// The unaided cold start's top machine on the simulated receiver.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "coldstart/autonomous.h"
#include "coldstart/search.h"
#include "common/jobs_executor.h"
#include "common/result_codes.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

TEST(AutonomousExplore, Run) {
  const auto vis = skytest::VisibleSatellites(0.4);
  std::vector<std::pair<int, double>> sats;
  for (size_t k = 0; k < 8 && k < vis.size(); ++k) sats.push_back({vis[k].prn, 45.0});
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.8, 1)).release();
  c.tcxoPpm = 0.8;
  c.engineClockOffsetS = 3600.0;
  modeharness::ModeHarness h(c);
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  QkAgpsWordOr(d->fmState, kQkFmStateNoFirstPosition);
  LogCapture log;
  const int rc = h.Run(&AutonomousNew);
  std::printf("rc %d\n", rc);
  for (const auto& l : log.Lines()) std::printf("%s\n", l.text.c_str());
}

}  // namespace
