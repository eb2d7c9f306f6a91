// A test engine on the simulated receiver for running mode machines: the engine context made
// by the create call, the simulated chip fed by a sky of chosen satellites on the process
// virtual clock, a snap buffer, the mode tables installed, and the job executors "JENF" and
// "JOBE" with the modes' real job handlers. A machine runs through QkStateMachineRun on the
// test thread, which plays "_FM_". The sky's truth is given per snap (by counter ticks) and
// per PRN.
#pragma once
#include <memory>
#include <utility>
#include <vector>

#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"
#include "sim/sky/sky.h"
#include "support/engine_context.h"

struct TQkAgpsData;
struct TQkJobsExecutor;

namespace modeharness {

struct TConfig {
  TSky* sky = nullptr;            // owned from here on (skytest::MakeSky(...).release())
  double tcxoPpm = 0.0;           // true oscillator error of the chip (the sky's clock drift)
  bool signal = true;             // false: the chip has no source (a constant snap)
  bool correlationFromTruth = true;
  double engineClockOffsetS = 0.0;  // the engine clock against true GPS time
  bool jobThreads = true;         // false: jobs are only queued (RunJob runs them)
  u32 jobQueue = 8;               // capacity of each executor
};

class ModeHarness {
 public:
  explicit ModeHarness(const TConfig& config);
  ~ModeHarness();
  ModeHarness(const ModeHarness&) = delete;
  ModeHarness& operator=(const ModeHarness&) = delete;

  bool ok() const { return ok_; }
  TQkAgpsData* Data() const;
  TQkJobsExecutor* Jenf() const;
  TQkJobsExecutor* Jobe() const;
  // Runs machine from row 0 on the test thread.
  int Run(const TQkStateMachine* machine);
  // As Run, but the engine's abort byte is set once limitS virtual seconds have passed; the
  // machine's result, *stopped whether the limit ended it.
  int RunFor(const TQkStateMachine* machine, double limitS, bool* stopped);
  // Runs the next job of the executor (for queued-only executors). Its result.
  int RunJob(TQkJobsExecutor* executor);
  // Sleeps ms of virtual time.
  void Advance(u32 ms);
  // The sky's truth at the instant the chip's counter reads ticks; false when it has none.
  bool TruthAtTicks(u64 ticks, TSkyTruth* out) const;
  // One PRN of the truth at ticks (engine code-phase convention: the chip where the code
  // epoch after the instant begins, 0..1023); false when the PRN is not in view.
  bool SatAtTicks(u64 ticks, int prn, double* codePhase, double* doppler) const;
  // The counter value at which the engine's clock (its calibration snapshot) reads time.
  u64 TicksAtEngineTime(const TQkAgpsTime& time) const;
  // The counter now.
  u64 TicksNow() const;
  // PRNs of the sky above the horizon at ticks.
  std::vector<int> VisiblePrns(u64 ticks) const;
  // A PRN the sky does not hold.
  int AbsentPrn() const;
  // What the engine sent through its comm manager, of one message-type word (bit 15: request).
  std::vector<TCapturedMessage> Sent(u16 type) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool ok_ = false;
};

}  // namespace modeharness
