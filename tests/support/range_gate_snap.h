// Correlation snaps of the simulated sky taken the way the engine takes them: a snap request
// with its channel records is programmed through the hardware (QkHardwareSnapStart and
// QkHardwareSnapWait) on the simulated driver under its virtual clock, and the range-gate
// bytes come back with the normalisation exponents read back into the records. With each snap
// comes the sky's truth at its start, per channel: code phase, Doppler, C/N0 and the first
// data-bit edge, the independent values the tracking detectors are judged against.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/time.h"
#include "common/types.h"
#include "records/snap_request.h"
#include "sim/sky/sky_time.h"

struct TQkHardware;
struct TSky;

namespace rgsnap {

// One channel to plan. prn 0 asks for a noise channel (a PRN the sky does not hold).
struct TChannelPlan {
  int prn = 0;
  double windowOffset = 3.5;  // chips from the true code phase to the window's last gate
  double dopplerOffset = 0.0; // Hz added to the true Doppler for the record (the chip wipes it)
  int dopplerOf = 0;          // PRN whose true Doppler the record takes (0: its own)
  s16 rangeMigration = 0x7fff;
  bool follow = false;        // the window step from the true Doppler, as the tracking modes
};

struct TSnapPlan {
  u8 gates = 15;   // odd, up to 15
  u8 rowMs = 2;    // 1, 2 or 4
  u32 ms = 1000;
  u8 readBack = 1; // normalisation read-back
  std::vector<TChannelPlan> channels;  // the last one is the detectors' noise channel
};

// The sky's truth of one channel at the snap start.
struct TChannelTruth {
  int prn = 0;
  bool present = false;  // the PRN is in the sky
  double codePhase = 0;  // chips 0..1023 of the code epoch after the snap start
  double doppler = 0;    // Hz at baseband
  double cn0 = 0;        // dB-Hz
  double bitEdgeMs = 0;  // ms from the snap start to the first data-bit edge (0..20)
  TSkyTime edgeTime{};   // satellite time at that edge (for the sky's bits from there on)
};

struct TCapture {
  int rc = -1;                  // 0 when the snap was taken
  TQkSnapRequest request{};     // as programmed; exponents read back
  std::vector<u8> data;         // the range-gate bytes
  TQkAgpsTime snapTime{};       // true GPS time of the snap start
  std::vector<TChannelTruth> truth;
};

// The simulated receiver over a sky (owned from here on; skytest::MakeSky(body).release() of a
// chipsnap::ScenarioBody, for instance). fromTruth: correlation rows from the sky's truth (fast); else from the rendered samples
// (slower, and the only way in which one PRN's signal leaks into another PRN's channel).
class RangeGateSky {
 public:
  explicit RangeGateSky(TSky* sky, bool fromTruth = true);
  ~RangeGateSky();
  RangeGateSky(const RangeGateSky&) = delete;
  RangeGateSky& operator=(const RangeGateSky&) = delete;

  bool ok() const { return ok_; }
  // Takes one snap starting startMs after the previous one ended (or the sky's start).
  TCapture Capture(const TSnapPlan& plan, u32 startMs = 50);
  // A PRN the sky does not hold.
  int AbsentPrn() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool ok_ = false;
};

// The tracking modes' window step for a snap of ms: ms per half-chip move of a satellite at
// doppler Hz (positive: towards lower code phase); no move for snaps up to 512 ms.
s16 MigrationStep(double doppler, u32 ms);

// Bit-edge offset of a record from the truth, as the tracking modes program it: the bit edge
// against the snap's 20-ms GPS-time grid, -20..20.
s16 BitEdgeOffset(double bitEdgeMs, const TQkAgpsTime& snapTime);

}  // namespace rgsnap
