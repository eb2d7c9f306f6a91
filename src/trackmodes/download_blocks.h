// Download snaps while tracking: the 5,320-ms correlation snap of a subframe download taken in
// 512-ms blocks (10 full blocks and a last of 200 ms) that keeps the navigation going. Holds
// the snap set-up, the channel plans of the three download branches (nav channels, download
// channels, noise channels), the block wait and its time step, the in-snap detection and
// navigation (ProcessAndNavSolution), the bias hand-over at the end and the posting of the
// filled strip jobs to "JOBE". Runs on "_FM_".
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

extern const TQkStateMachine ProcessAndNavSolution;

// The subframe a download snap catches spans 5,320 ms of it (from inside the HOW to the end
// of word 10); the chip delivers whole blocks only, so the snap is taken as the 11 whole
// blocks that hold those 5,320 ms.
inline constexpr u32 kQkDownloadSubframeMs = 5320;
inline constexpr u32 kQkDownloadBlockMs = 512;
inline constexpr u32 kQkDownloadLastBlock = 10;  // passes 0..10
inline constexpr u32 kQkDownloadSnapMs = (kQkDownloadLastBlock + 1) * kQkDownloadBlockMs;
inline constexpr u8 kQkDownloadGates = 15;
inline constexpr u8 kQkNoiseChannelMode = 5;

// Snap request of a subframe-download snap, started at the scheduled type-10 snap. The
// lookup's result (0, or -3 when type 10 is not scheduled).
int PrepareSnap(void* user, void* context, int previous);
// The snap with the branch's aiding helper (user). The request's result.
int RequestSnap(void* user, void* context, int previous);
// True when this pass computed its fix before its snap; a pending hardware error makes it
// false (and is consumed).
int AWTPreSnapProcessCond(void* user, void* context, int loopCount, int previous);
// True for blocks 0..10 while no abort and no hardware error; sets the block index.
int ProcessBlockSMCond(void* user, void* context, int loopCount, int previous);
// Waits for the current block ("FN, %02d" at block 0). The wait's result.
int SnapWait(void* user, void* context, int previous);
// True on the blocks where the navigation runs (every second block for a 1-s period).
int ProcessEveryTrackingPeriodCond(void* user, void* context, int loopCount, int previous);
// Posts every filled strip slot to "JOBE" (job type = its subframe index). The last post's
// result; -8 for a slot with a kind of 5 or more (not posted); -22.
int ProcessJobs(void* user, void* context, int previous);
// Takes the clock bias the in-snap fixes accumulated off the calibration time. 0.
int UpdateBias(void* user, void* context, int previous);

// ProcessAndNavSolution rows.
int DetectSatellitesForNavSolution(void* user, void* context, int previous);
int UpdateExitTrackingTables(void* user, void* context, int previous);
int PrepareForNavSolution(void* user, void* context, int previous);
int WhileTrackingEphemerisBitsVerificationCond(void* user, void* context, int loopCount,
                                               int previous);
int NavSolution(void* user, void* context, int previous);

// The downloading satellites not in the results list join it (kind 0, status 0, their SNR)
// so that the next snap keeps them in its aiding. The unlock's result.
int UpdateDownloadingSatsSNR(TQkAgpsData* data);
// Downloading list entries: svid in the low byte, SNR (dB, unsigned) in the high byte.
inline u16 QkDownloadingEntry(u8 svid, u8 snr) { return static_cast<u16>(svid | (snr << 8)); }
inline u8 QkDownloadingSvid(u16 entry) { return static_cast<u8>(entry & 0xFF); }
inline u8 QkDownloadingSnr(u16 entry) { return static_cast<u8>(entry >> 8); }

// Channel plans of the download snaps (aiding callbacks of FmRequestSnap): nav channels,
// the download channels of the download list, noise channels. 0; -8 for a target subframe of
// 5 or more (ephemeris) or a channel beyond 16.
int AidingWhileTrackingAidingHelper(TQkAgpsData* data);
int AidingWhileTrackingAlmanacAidingHelper(TQkAgpsData* data);
int AidingWhileTrackingTlmAidingHelper(TQkAgpsData* data);
// Channel budget of a download snap: min(chip maximum, 13) less 2 for one window per
// satellite, else less 1.
u32 QkAwtChannelCapacity(u32 chipMax, u32 halfRangesFactor);
// Nav satellites of an ephemeris download snap for the candidates and the capacity.
u32 QkAwtNavSatellites(u32 candidates, u32 capacity, u32 halfRangesFactor, bool downloadListEmpty);
// Noise channels after count plan channels: 2 when count is even, else 1.
u32 QkAwtNoiseStep(u32 count);
