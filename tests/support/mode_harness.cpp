// The mode-machine test engine (see the header).
#include "support/mode_harness.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/spot_cfix.h"
#include "coldstart/modes.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/mode_tables.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"
#include "records/snap_request.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_driver.h"
#include "sim/driver/sim_sky_link.h"
#include "sim/sky/sky_source.h"
#include "support/chip_snap.h"
#include "support/engine_context.h"
#include "tracking/stc_nc.h"

namespace modeharness {

namespace {

// The chip configuration the engine fixture installs: the harness's sky link and oscillator
// (the fixture takes a plain function).
TSimDrvSource gSource{};
// The constructor fills these before it passes Shape to the engine context. They are shared by the
// whole process, so making another harness overwrites them.
double gTruePpm = 0.0;
bool gFromTruth = true;
void Shape(TSimDrvConfig* c) {
  c->source = gSource;
  c->truePpm = gTruePpm;
  c->correlationFromTruth = gFromTruth;
}

constexpr u32 kSnapBufferBytes = 4u << 20;
constexpr u32 kHarnessTimeUncertaintyMs = 5;

}  // namespace

// What the harness has made so far. Members stay null or false until their construction step
// succeeds, and the destructor relies on that to undo a partial start.
struct ModeHarness::State {
  TSky* sky = nullptr;
  TSkySource* source = nullptr;
  TSimDrvSkyLink* link = nullptr;
  std::unique_ptr<EngineContext> engine;
  TQkJobsExecutor* jenf = nullptr;
  TQkJobsExecutor* jobe = nullptr;
  bool clock = false;
};

// Builds from the clock upwards: virtual clock, sky, link, engine, hardware, engine time, then
// executors. A failing step returns at once and leaves ok_ false, so a test must check ok() before
// it runs a machine.
ModeHarness::ModeHarness(const TConfig& config) : s_(std::make_unique<State>()) {
  if (QkOsClockUseVirtual() != 0 || QkOsClockThreadRegister("TEST") != 0) return;
  s_->clock = true;
  gSource = TSimDrvSource{};
  gTruePpm = config.tcxoPpm;
  gFromTruth = config.correlationFromTruth;
  s_->sky = config.sky;
  if (s_->sky == nullptr) return;
  if (SkySourceFromSky(s_->sky, &s_->source) != 0) return;
  TSimDrvConfig c;
  SimDrvConfigDefaults(&c);
  c.virtualClock = true;
  // The link gets the same oscillator error here as the chip gets through Shape. Keep the two
  // equal, because TruthAtTicks converts counter ticks to receiver time through the link.
  c.truePpm = config.tcxoPpm;
  if (SimDrvSkyLinkCreate(s_->source, &c, SkyScenarioOf(s_->sky), &s_->link) != 0) return;
  // Without signal the chip keeps the empty source, but the link still exists, so the truth
  // queries go on working.
  if (config.signal) gSource = SimDrvSkyLinkSource(s_->link);
  s_->engine = std::make_unique<EngineContext>(nullptr, Shape);
  TQkAgpsData* d = s_->engine->Data();
  if (s_->engine->CreateResult() != 0 || d == nullptr) return;
  if (FmInitializeHardware(d) < 0) return;
  // The engine starts with zero drift whatever tcxoPpm is, so a non-zero oscillator error is not
  // given to it in advance.
  QkHardwareDriftSet(d->hardware, 0.0f);
  d->snapRequest.tcxoDrift = 0.0f;
  d->snapRequest.driftOffset = 0.0f;
  if (QkHardwareAllocateBuffer(d->hardware, kSnapBufferBytes, &d->snapBuffer) != 0) return;
  d->driverBuffer[0] = 0;
  d->driverBuffer[1] = 0;
  d->currentSnapType = kQkSnapTypeNone;
  d->snapTypeMask = 0;

  // The engine clock: true GPS time now plus the configured offset.
  TSkyTruth truth{};
  if (!TruthAtTicks(TicksNow(), &truth)) return;
  const double gps = truth.gpsTime.second + truth.gpsTime.fraction + config.engineClockOffsetS;
  TQkAgpsTime now{};
  now.week = static_cast<u16>(truth.gpsTime.week);
  // Floor keeps the fraction non-negative even when the offset makes gps negative: 345600.25 gives
  // 345600 and 250000000 ns, while -0.25 gives -1 and 750000000 ns. The whole seconds go through
  // QkTimeAdd, as a negative value could not be cast to the unsigned field.
  double whole = std::floor(gps);
  now.seconds = 0;
  now.nanoseconds = static_cast<u32>((gps - whole) * 1e9);
  QkTimeAdd(&now, whole);
  if (QkAgpsSetTime(d, now, kHarnessTimeUncertaintyMs) < 0) return;

  // The mode tables and the executors with the modes' handlers.
  QkColdStartModesInstall();
  const u8 noThread = config.jobThreads ? 0 : 1;
  if (QkJobsExecutorCreate(&s_->jenf, config.jobQueue, nullptr, nullptr) != 0 ||
      QkJobsExecutorCreate(&s_->jobe, config.jobQueue, nullptr, nullptr) != 0) {
    return;
  }
  const u32 pad = AutonomousNCFIX_MemSize(&d->spThresholds.ncfix);
  for (u32 type = 0; type < kQkJobTypeCount; ++type) {
    const TQkJobHandler h = QkFmModeJobHandler(type);
    // Job types without a mode handler are left unset on both executors.
    if (h == nullptr) continue;
    // As the daemon: the hot start's NCFIX job on "JENF", its coherent job with the pad of
    // the spot search.
    TQkJobsExecutor* ex =
        (type == 7 || type == 10 || type == 15 || type == 16) ? s_->jenf : s_->jobe;
    QkJobsExecutorSetHandler(ex, type, h, d, type == 9 ? std::max(pad, SpotCfix_MemSize()) : pad,
                             8, 0, 0);
  }
  if (QkJobsExecutorStart(s_->jenf, 0, noThread, "JENF", 3, 8) != 0 ||
      QkJobsExecutorStart(s_->jobe, 0, noThread, "JOBE", 3, 8) != 0) {
    return;
  }
  // The engine data gets the executors only after both have started.
  d->jobsExecutorNcfix = s_->jenf;
  d->jobsExecutor = s_->jobe;
  ok_ = true;
}

// Takes things down against the order of their making. The executors go first because their
// handlers were given the engine data, the snap buffer is freed while the hardware still exists,
// and the link goes before the source and sky it was built on. The host clock returns last.
ModeHarness::~ModeHarness() {
  TQkAgpsData* d = s_->engine ? s_->engine->Data() : nullptr;
  if (s_->jenf != nullptr) QkJobsExecutorDestroy(&s_->jenf);
  if (s_->jobe != nullptr) QkJobsExecutorDestroy(&s_->jobe);
  if (d != nullptr) {
    d->jobsExecutorNcfix = nullptr;
    d->jobsExecutor = nullptr;
    // By now both executors are gone, so none of their jobs can still use the event.
    if (d->coldStart.resultsEvent != nullptr) QkEventDestroy(&d->coldStart.resultsEvent);
    if (d->snapBuffer != nullptr) QkHardwareFreeBuffer(d->hardware, kSnapBufferBytes, &d->snapBuffer);
  }
  QkApiGpsSetColdStartModes(nullptr);
  s_->engine.reset();
  SimDrvSkyLinkDestroy(&s_->link);
  SkySourceClose(&s_->source);
  SkyDestroy(&s_->sky);
  if (s_->clock) {
    QkOsClockThreadUnregister();
    QkOsClockUseHost();
  }
}

TQkAgpsData* ModeHarness::Data() const { return s_->engine ? s_->engine->Data() : nullptr; }
TQkJobsExecutor* ModeHarness::Jenf() const { return s_->jenf; }
TQkJobsExecutor* ModeHarness::Jobe() const { return s_->jobe; }

int ModeHarness::Run(const TQkStateMachine* machine) {
  return QkStateMachineRun(machine, Data(), 0);
}

int ModeHarness::RunFor(const TQkStateMachine* machine, double limitS, bool* stopped) {
  TQkAgpsData* d = Data();
  // The watcher is a known thread of the virtual clock, registered before the machine starts
  // and until it has said that it is done: time cannot pass the limit while it runs, however
  // late the host schedules it. It waits on the clock for the limit or for the machine's end,
  // whichever comes first; once it is woken it holds the clock, so the test thread can join
  // it with a plain join (which holds the clock as well).
  struct TWatch {
    std::mutex lock;
    TQkOsCondition ended;
    bool done = false;
    bool limited = false;
  } watch;
  watch.ended.name = "RunFor";
  std::atomic<bool> known{false};
  // Fixed before the watcher thread is created, so its start-up does not extend the limit. A
  // limitS of 1.5 puts the deadline 1500000000 ns after the present clock reading.
  const s64 limitNs = QkOsClockMonotonicNs() + static_cast<s64>(limitS * 1e9);
  std::thread watcher([&] {
    QkOsClockThreadRegister("LIMIT");
    known.store(true);
    std::unique_lock<std::mutex> hold(watch.lock);
    // A wake-up with done still false just waits again for the same absolute deadline; a result
    // other than EQkOk ends the loop.
    while (!watch.done && QkOsConditionWait(&watch.ended, hold, limitNs) == EQkOk) {
    }
    // Tested again because the machine may have ended just as the wait timed out. In that case no
    // abort is set and the run does not count as limited.
    if (!watch.done) {
      watch.limited = true;
      QkAgpsAbortSet(d, 1);
    }
    hold.unlock();
    QkOsClockThreadUnregister();
  });
  while (!known.load()) std::this_thread::yield();
  const int rc = Run(machine);
  {
    std::lock_guard<std::mutex> hold(watch.lock);
    // Set under the lock, so the watcher cannot miss the notification between testing done and
    // starting to wait.
    watch.done = true;
    QkOsConditionNotifyAll(&watch.ended);
  }
  watcher.join();
  // Read without the lock, which is fine only after the join.
  if (stopped != nullptr) *stopped = watch.limited;
  return rc;
}

int ModeHarness::RunJob(TQkJobsExecutor* executor) { return QkJobsExecutorRunNextJob(executor); }

// Widened before multiplying, since 5000 ms is already 5000000000 ns and would overflow 32 bits.
void ModeHarness::Advance(u32 ms) { QkOsClockSleepNs(static_cast<s64>(ms) * 1000000); }

// Extrapolates in a straight line from the calibration snapshot at the hardware's tcxoHz. With a
// rate of 10000000 Hz, a time 0.5 s after the snapshot lies 5000000 ticks past the snapshot's
// count. Needs a constructed engine, as Data() is used unchecked.
u64 ModeHarness::TicksAtEngineTime(const TQkAgpsTime& time) const {
  const TQkAgpsData* d = Data();
  double seconds = 0.0;
  QkTimeDiffDouble(&time, &d->calibrationSnapshot.time, &seconds);
  return static_cast<u64>(static_cast<double>(d->calibrationSnapshot.ticks) +
                          seconds * d->hardware->tcxoHz);
}

u64 ModeHarness::TicksNow() const { return SimDrvCounterNow(SimDrvInstalled()); }

// Goes from ticks to receiver time through the link, then asks the sky for that instant. Also
// false when construction stopped before the link was made.
bool ModeHarness::TruthAtTicks(u64 ticks, TSkyTruth* out) const {
  if (s_->link == nullptr || s_->sky == nullptr) return false;
  const double r = SimDrvSkyLinkReceiverTime(s_->link, static_cast<double>(ticks));
  return SkyTruthAt(s_->sky, r, out) == 0;
}

// Either output pointer may be null. The outputs are written only on success, so after false they
// keep their earlier values.
bool ModeHarness::SatAtTicks(u64 ticks, int prn, double* codePhase, double* doppler) const {
  TSkyTruth t{};
  if (!TruthAtTicks(ticks, &t)) return false;
  for (int i = 0; i < t.count; ++i) {
    if (t.sat[i].prn != prn || !t.sat[i].visible) continue;
    if (codePhase != nullptr) *codePhase = chipsnap::EpochCodePhase(t.sat[i]);
    if (doppler != nullptr) *doppler = t.sat[i].doppler;
    return true;
  }
  return false;
}

// An empty list can mean that no satellite is in view or that there is no truth at ticks.
std::vector<int> ModeHarness::VisiblePrns(u64 ticks) const {
  std::vector<int> out;
  TSkyTruth t{};
  if (!TruthAtTicks(ticks, &t)) return out;
  for (int i = 0; i < t.count; ++i)
    if (t.sat[i].visible) out.push_back(t.sat[i].prn);
  return out;
}

// Returns the lowest PRN from 1 to 32 that is not visible now: with 1, 2 and 5 in view it gives 3.
// A satellite below the horizon counts as absent, so the answer holds for this instant and may
// change as time advances. 0 means no truth or no free PRN.
int ModeHarness::AbsentPrn() const {
  TSkyTruth t{};
  if (!TruthAtTicks(TicksNow(), &t)) return 0;
  for (int prn = 1; prn <= 32; ++prn) {
    bool held = false;
    for (int i = 0; i < t.count; ++i) held |= t.sat[i].prn == prn && t.sat[i].visible;
    if (!held) return prn;
  }
  return 0;
}

std::vector<TCapturedMessage> ModeHarness::Sent(u16 type) const {
  return s_->engine != nullptr ? s_->engine->Sent(type) : std::vector<TCapturedMessage>{};
}

}  // namespace modeharness
