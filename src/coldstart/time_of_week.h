// Time of week of the unaided cold start from the HOW words of correlation strips: the rules
// by which a HOW becomes the GPS time of the snap start, the snap length kept once a HOW was
// seen, the pairing of the candidates' times and the setting of the engine clock from them,
// and the hand-shake conditions between the flow-manager thread and the HOW jobs. The state
// is TQkColdStartState::tow.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkRawResults;

inline constexpr double kQkHowTravelTimeS = 0.075;  // stands for the signal travel time
inline constexpr double kQkTimePairWindowS = 0.025;
inline constexpr u32 kQkTimeCalibrationMs = 10;

// Brings a HOW at bit offset *bitOffset (subframe start *seconds) in line with the first HOW
// found (firstBitOffset, -1 none): more than 3 bits apart, whole subframes (300 bits, 6 s) are
// taken off. 0; -3 when still more than 3 bits apart.
int QkHowAlignToFirst(s16 firstBitOffset, s16* bitOffset, u32* seconds);

// GPS time of the snap start from a subframe start (seconds, ns of week), the first-bit delta
// (ms), the subframe's bit offset in the strip and the AGC time (s): T - delta - (b + 1) x 20 ms
// + 75 ms - agc, folded into the week; *weekShift is -1 when it lies in the week before, +1 in
// the week after, else 0.
void QkHowSnapStart(u32 seconds, u32 nanoseconds, float deltaMs, s32 bitOffset, double agcS,
                    TQkAgpsTime* out, s32* weekShift);

// The snap length kept after a HOW at bitOffset in subframe index 0..4: the rest of that
// subframe (6220 ms past the HOW for subframes 1-3, else 3072 ms; 3072 ms when enough
// ephemeris is held), at least 128 ms into the last block.
struct TQkHowKeep {
  u32 keepMs;
  u16 lastBlockDetectionMs;  // 128 when the cut falls early in its block, else 512
  u16 blockCount;
};
TQkHowKeep QkHowKeepLength(s32 bitOffset, u8 subframeIndex, bool enoughEphemeris);

// The first pair (in index order) of the n results closer than 25 ms, averaged into *time
// (one result pairs with itself). 0; -6 when none pairs.
int QkTimePairResults(const double* results, u32 n, double* time);

// Sets the engine clock from the candidates' results (see the source). 0; -6 without a pair
// (clock untouched); -22 on abort.
int AnalyzeTimeResults(void* user, void* context, int previous);
// Appends the current candidate's time to the results: 0; -3 when four are held.
int SaveTimeResults(void* user, void* context, int previous);

// The time decoding of the candidates, in the time-machine pad: its 27,960-byte head holds the
// detected bits (from byte 8) and their qualities (from byte 680), the rest is detector work.
inline constexpr u32 kQkTimeBitsOffset = 8;
inline constexpr u32 kQkTimeSoftOffset = 680;
int CalculateTimeInitilize(void* user, void* context, int previous);
// Bit edge of the current candidate's strip (first 2048 ms while fewer than 3072 ms are cut).
int FindDeltaForTheFirstBit(void* user, void* context, int previous);
// Bits of the candidate's strip from its edge: the blocks cut so far, the rest read as zeros.
int DetectingTheBitsNew(void* user, void* context, int previous);
// The candidate's snap-start time from the first HOW in its bits.
int DecodeTheBits(void* user, void* context, int previous);
// Older steps of the decoding that no machine runs. The condition: true while no HOW was
// found. RemoveDeltaForFirstBit: the request starts at the current candidate's first bit edge
// in its strip, 1600 samples of 20 a bit (0; -3 without the candidate's strip).
// DetectingTheBits: the request's bits into the pad's head (the count less the edge, at most
// the blocks available once the HOW was found); the detector's result.
int CopyStripFromBlockCond(void* user, void* context, int pass, int previous);
int RemoveDeltaForFirstBit(void* user, void* context, int previous);
int DetectingTheBits(void* user, void* context, int previous);
// The machines: the candidates' decoding, and the whole calculation with its analysis.
extern const struct TQkStateMachine CalculateTimeDecodingSM;
extern const struct TQkStateMachine CalculateTimeSM;

// Job 11 on "JOBE": bit edge, bits and HOW of a growing strip copy; the first job that finds
// the HOW runs the time calculation (when it takes the pending flag) and shortens the snap to
// the rest of the HOW's subframe, or stops it at once for a HOW at bit offset 4 or less. 0.
int HandleDetectHow(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);

// Waits for the HOW jobs while the time is not synchronised: 0 once it is, else -3; an early
// HOW drops every strip slot.
int CheckIfTimeSynchronize(void* user, void* context, int previous);

// Conditions (user, engine context, pass, previous result).
// True once, for whoever takes the pending flag while the time is not analysed.
int CalculateTimeSMCond(void* user, void* context, int pass, int previous);
// The pass becomes the candidate index; true below min(channels - 1, 4).
int CalculateTimeDecodingSMCond(void* user, void* context, int pass, int previous);
// The current candidate is accepted for decoding.
int SatelliteValidationCond(void* user, void* context, int pass, int previous);
int AnalyzeTimeResultsCond(void* user, void* context, int pass, int previous);
// HOW jobs follow blocks 2..12 (block index + 1 not 0, 1 or 13) while no HOW was found.
int SendDetectHowJobCond(void* user, void* context, int pass, int previous);

// The candidate of svid enters (rejected 0) when its strip was cut with a detection; the
// satellite in the HOW-invalid mask, or fewer than 2 blocks in its strip, rejects it again.
void QkTimeCandidateAccept(TQkAgpsData* data, u8 svid);
void QkTimeCandidatesReview(TQkAgpsData* data);

// ---- the find-HOW snap ----------------------------------------------------------------------
// One 13,312-ms correlation snap in 1024-ms blocks, one channel per satellite of the results
// list. Per block on "_FM_": wait, detect (512 ms; 128 ms in a last block cut early), cut one
// complex sample per ms of each satellite into its strip slot, post a HOW job (job 11) on a
// copy of the strongest satellite's strip after blocks 2..12, and detect again for the first
// fix and the measurement history.

// The state the mode's initialisation gives the time-of-week recovery: 13 blocks (count and
// available), last-block detection 512 ms, no HOW (offset -1), every candidate free and
// rejected. The reprocessing-stage word is kept.
void QkTimeOfWeekReset(TQkAgpsData* data);
// Strongest SNR first, by the exchange order the channel order follows (see the source).
void QkFindHowSortBySnr(TQkRawResults* raw);

// Actions (user, engine context, previous result).
// Raw results and aiding list from the satellites results list (R1-R3 requested for each),
// sorted by SNR; the snap request of the find-HOW snap; block index 0. 0; -22 on abort.
int FindHowPrepareSnapNew(void* user, void* context, int previous);
// The wait for the current block (time to snap + 1024 + 300 ms); the sync time on success.
// Blocks kept by a shortening after the HOW count as received. The wait's result.
int FmWaitBlockCompletion(void* user, void* context, int previous);
// Detection over the block into the raw results, published when it succeeded. Nothing
// detected before the HOW was found: the snap is stopped at once and -3.
int FindHowDetectSatellites(void* user, void* context, int previous);
// Cuts each satellite's strip for the block (slot from block 0 on), entering candidates as
// their satellites are detected. The last cut's result; -5 without a pad big enough.
int SaveCodePhaseFromBlock(void* user, void* context, int previous);
// Posts job 11 on a copy of the strip of the block's first detected satellite. 0.
int SendDetectHowJob(void* user, void* context, int previous);
// Detection of the current block (d->snapBlockIndex) with the first-fix flag, over at most
// what remains of the snap. The detector's result.
int DetectSatellitesForFirstFixSolution(void* user, void* context, int previous);
int FindHowBlockDataSMTerminate(void* user, void* context, int previous);  // previous
// The pass becomes the block index; false once the snap was stopped, after a hardware
// failure (-4110, -4104, -4107), on abort, or past the block count.
int FindHowBlockDataSMCond(void* user, void* context, int pass, int previous);

// One pass per block, and the whole snap (row 2 repeats the block machine; a block wait that
// times out ends it with -15 without the cancel recovery).
extern const TQkStateMachine FindHowBlockDataSM;
extern const TQkStateMachine FindHowSM;
