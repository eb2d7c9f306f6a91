// The tracking benches' recorded engine: the tracking benches' engine (bench_tracking.h) on the
// bundled scenario with every satellite, and the tracking mode entered with one pass taken, so
// its snap is in the snap buffer and its channel plan in the request.
#pragma once
#include <string>

#include "bench_tracking.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "trackmodes/tracking.h"

namespace trackbench {

struct Recorded {
  benchtrack::Tracking tracking;
  TQkAgpsData* d = nullptr;
  bool ok = false;

  // jobThreads false: posted jobs stay queued (the bench runs them itself).
  explicit Recorded(bool jobThreads = true) {
    modeharness::TConfig c;
    c.jobThreads = jobThreads;
    if (!tracking.Enter(chipsnap::ScenarioBody({}, 0.0, 1), c)) return;
    d = tracking.d;
    ok = QkStateMachineRun(&TrackLoop, d, 0) >= 0 && d->rawResults.count >= 4;
  }
};

}  // namespace trackbench
