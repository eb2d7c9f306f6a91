// Verify-HOW while tracking: now and then the track loop takes a 3,840-ms correlation snap in
// blocks (512, 1,024 or 2,048 ms), cuts a three-gate strip around each tracked satellite's
// code phase into a strip job slot, and on "JOBE" correlates each strip with the predicted HOW
// bits of the subframe that starts inside the snap. The best lag is the satellite's time bias
// against the engine clock; its expected value is 920 ms (the snap starts 320 ms before the
// subframe edge, the HOW follows the 600-ms TLM). Fine tracking confirms the time with two
// biases within 1.5 ms of it (or one whose HOW word also decodes); coarse tracking collects
// every bias and the track loop's end sets the clock from the largest agreeing group.
//
// The verify-HOW state is the hand-over between "_FM_" and "JOBE": 2 from the snap set-up until
// the pass's jobs are done; the jobs write the candidates, the failures and the HOW-block
// counter and then move the state with a release store; "_FM_" reads them only after an
// acquire load has seen a state other than 2. Block steps run on "_FM_".
#pragma once
#include <atomic>

#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/types.h"
#include "records/agps_data.h"

extern const TQkStateMachine VerifyHowSM;
extern const TQkStateMachine ProcessVHBlockSM;
extern const TQkStateMachine VHProcessAndNavSolution;

inline constexpr u32 kQkVerifyHowSnapMs = 3840;
inline constexpr u8 kQkVerifyHowJobType = 13;
inline constexpr double kQkVerifyHowWindowMs = 1.5;
// A measurement this strong (dB) makes its block count and its strip worth a job.
inline constexpr float kQkVerifyHowStrongDb = 6.0f;

inline s32 QkVerifyHowStateGet(const TQkAgpsData* d) {
  return std::atomic_ref<s32>(const_cast<s32&>(d->trackMode.verifyHowState))
      .load(std::memory_order_acquire);
}
inline void QkVerifyHowStateSet(TQkAgpsData* d, s32 state) {
  std::atomic_ref<s32>(d->trackMode.verifyHowState).store(state, std::memory_order_release);
}
inline u32 QkVerifyHowFailuresGet(const TQkAgpsData* d) {
  return std::atomic_ref<u32>(const_cast<u32&>(d->trackMode.verifyHowFailures)).load();
}
inline void QkVerifyHowFailuresSet(TQkAgpsData* d, u32 value) {
  std::atomic_ref<u32>(d->trackMode.verifyHowFailures).store(value);
}

// Block length (ms) of a verify-HOW snap for the third-shortest integration length of the
// previous snap's measurements (0 = none): 512 up to 512 ms (also for none), 1,024 up to
// 1,024, else 2,048.
u32 QkVerifyHowBlockLength(s32 integrationMs);

// Track-loop row 4's condition: 1 when not leaving and the chosen snap type is 9.
int VerifyHowCond(void* user, void* context, int loopCount, int previous);

// VerifyHowSM rows.
// Snap request of the verify-HOW snap; state 2, the block plan, the slots freed. The power
// step's result; 0 when leaving.
int VerifyHowPrepareSnap(void* user, void* context, int previous);
// The snap with VerifyHowAidingHelper. The request's result; 0 when leaving.
int VerifyHowRequestSnap(void* user, void* context, int previous);
int VerifyHowPreSnapProcessCond(void* user, void* context, int loopCount, int previous);
// 1 while the block counter (= loopCount) is below the number of blocks and not leaving.
int ProcessVHBlockSMCond(void* user, void* context, int loopCount, int previous);
// 1 when not aborted and every block was processed.
int VerifyHowSendJobsCond(void* user, void* context, int loopCount, int previous);
// Posts the strong strips as job 13; state 1 when none could be posted. 0; -22.
int VerifyHowSendJobs(void* user, void* context, int previous);
// A snap cut before its last block leaves the verification due (state 1). previous.
int VerifyHowSMTerminate(void* user, void* context, int previous);

// ProcessVHBlockSM rows.
int VerifyHowSnapWait(void* user, void* context, int previous);
// Non-coherent detection of the block; the per-satellite table of this block. 0; -1 without
// block data.
int DetectSatellitesForVerifyHow(void* user, void* context, int previous);
// Cuts the three gates around each measured satellite's peak into its slot. 0; -1 without
// block data.
int VHSaveCodePhase(void* user, void* context, int previous);
// previous when the block failed (the snap is cut), else 0.
int ProcessVHBlockSMTerminate(void* user, void* context, int previous);

// Channel plan of the verify-HOW snap (aiding callback): the ephemeris-aided satellites with
// one or two windows each (no wipe-off bits), download channels in what is left, then one or
// two noise channels. 0; -1 null.
int VerifyHowAidingHelper(TQkAgpsData* data);

// Job 13: correlates one strip with the predicted HOW bits and updates the candidates; the
// pass's last job settles the state. 0 (a cancelled job writes nothing).
int HandleVerifyHow(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
// Decodes the HOW word at the correlation peak of a strip (biasMs: the correlation's time
// from the strip's first row,
// gateOffset -1..1 its channel offset). The extraction's result; -8 for biasMs <= 60 ms or
// samples past the strip; -5 (logged) when the bit-detection block cannot be allocated.
int VerifyHowDecode(TQkAgpsData* data, const TQkStripJobSlot* slot, double biasMs, s32 gateOffset);
