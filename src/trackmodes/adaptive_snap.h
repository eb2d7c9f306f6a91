// Adaptive length of the tracking snaps: while the fix is good and the signals are strong the
// integration steps down a ladder of lengths (512, 256, 128, 80, 64 ms; never below 128 ms
// coherent or 80 ms non-coherent) and steps back up, or straight back to 512 ms, as soon as the
// weakest useful satellite no longer carries the shorter length. One ladder serves snaps with
// wipe-off bits (coherent), one the others, each with its own minimum SNR per length. The
// history holds the SNR of the OK[n]-th strongest satellite of the last good passes. Runs on
// "_FM_".
#pragma once
#include "common/types.h"

struct TQkAgpsData;

inline constexpr u16 kQkAdaptiveLongestMs = 512;
inline constexpr u16 kQkAdaptiveMinCoherentMs = 128;
inline constexpr u16 kQkAdaptiveMinNonCoherentMs = 80;

// Builds both ladders from the configured minimum SNRs (u8 dB per length). Called once when
// the engine starts; later changes of those settings do not reach the ladders. 0; -1 null.
int AdaptiveSnapLaddersBuild(TQkAgpsData* data);

// Condition of the single-track length row: 1 (adjust) in fine tracking for a tracking snap
// (type 0) of at most 512 ms that is not an ephemeris-bits verification snap; else 0.
int AdaptiveSnapLengthCond(void* user, void* context, int loopCount, int previous);
// Chooses the length of the coming snap from the SNR history, the aided-satellite count, the
// tracking SNR list and the error estimate of the last fix. 0; -1 null.
int AdaptiveSnapAdjustLength(void* user, void* context, int previous);
// After the detection: pushes the SNR of the OK[n]-th strongest satellite into the history.
// -1 null; -22 when aborting; -8 (history cleared) with fewer than 3 aided satellites; 0.
int AdaptiveSnapGetData(void* user, void* context, int previous);
// Empties the history ("x1M"). 0; -1 null.
int AdaptiveSnapHistoryClear(TQkAgpsData* data);

// Minimum SNR beside the current length of one ladder: which 2 the next shorter row (the
// same row at 64 ms), 1 the row itself, 0 the next longer row (the same row at 512 ms).
// 0 when the current length is not a rung (or for null).
f32 AdaptiveSnapSNRByIntegrationGet(const TQkAgpsData* data, u8 coherent, int which);
// One step up from *length in the ladder of `coherent`: the next longer rung, or, when the
// other ladder was the last one used and stands elsewhere, the ladder switch. snr and
// threshold are only logged. 1 when *length changed, else 0 (at 512 ms, or not a rung).
int GetAdaptiveSnapIntegrationUp(TQkAgpsData* data, f32 snr, f32 threshold, u8 coherent,
                                 u16* length);
// Ladder switch into `coherent`'s ladder: *thrFrom = the minimum SNR of the other ladder's
// current rung, *length = the longest rung of this ladder that needs at least as much
// (*thrTo its SNR); fallback when none does. 1 when a rung qualified, else 0; -1 null.
int AdaptiveSnapNextIntegrationSwitchBitsModeGet(const TQkAgpsData* data, u8 coherent,
                                                 u16 fallback, u16* length, f32* thrFrom,
                                                 f32* thrTo);
// 1 when ephemeris wipe-off bits are enabled (bit 0x2 of the bits setting), tracking is fine
// and the snap starts 8 s into the 30-s frame; else 0.
int IsSnapEphemerisBitsVerification(const TQkAgpsData* data);
