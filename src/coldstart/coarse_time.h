// The aided cold start's coarse-time fix: with enough detected satellites the position, the
// clock bias and the time offset are solved together on the raw detection snap; that fix
// corrects the time and shifts the code phases, a correlation snap on the detected satellites
// measures them again, and only a fix on a correlation snap is accepted (FM state bit
// 0x800000). At most three correlation attempts. A fix that lies farther from the reference
// position, or moves the clock further, than the aiding claims is refused: wrong aiding then
// ends the path without a fix instead of publishing a wrong one.
// Code and carrier relations of IS-GPS-200 (C/A 1023 chips per ms).
#pragma once
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkNavResult;
struct TQkRawResults;

inline constexpr u32 kQkCoarseSnapMaxMs = 4096;
inline constexpr u32 kQkCoarseSnapStepMs = 256;
inline constexpr u32 kQkCoarseAttempts = 3;
inline constexpr u32 kQkCoarseStrictIntegrationMs = 513;
inline constexpr u32 kQkFineTimeChannelsMin = 6;
inline constexpr u32 kQkCoarseSolverFlags = 0xC12;
inline constexpr u32 kQkCoarseSolverRaw = 0x2000;
inline constexpr u32 kQkCoarseSolverStrict = 0x10000;

// Snap length of a coarse-time tracking attempt for results: the k-th smallest integration
// length (k = min(count, 6)) rounded up to a multiple of 256 ms (256 for 0), at most 4096.
u32 CoarseSnapLength(const TQkRawResults* results);
// Solver flags of the coarse-time navigation for a snap of captureMode and coarse-time mode.
u32 CoarseSolverFlags(u8 captureMode, u8 coarseTimeMode);
// The channel record's millisecond word for an expected range (m): whole ms of travel time
// relative to 80 ms, rounded half away from zero (single precision, as the chip's word).
s16 FineTimeMillisecondWord(float rangeM);
// A coarse-time fix's time correction (s) with its whole milliseconds moved, by whole
// milliseconds, to within the time's claimed uncertainty (ms) when that claim is better than
// the fix's own whole milliseconds; unchanged otherwise.
double CoarseCorrectionWithinClaim(double correctionS, u32 claimedMs);
// Applies a coarse-time fix (time correction in s in nav's clock bias): last fix and reference
// position stored; a correlation-snap fix sets bit 0x800000, a new time calibration at the
// corrected time and shifts the code phases by the correction's fraction of a millisecond
// (the detection fix moves neither: the next snaps are placed on the unmoved time). The
// result of applying the new data.
int HotStartUpdatePosition(TQkAgpsData* data, const TQkNavResult* nav, bool correlation);

// The snap aiding helper of the coarse-time and fine-time correlation snaps: one channel per
// raw result (at most 15), predicted from the raw results' time, with its millisecond word;
// noise channels to an even count and then up to 6 channels. 0; -1 for null.
int FineTimeSyncAidingHelper(TQkAgpsData* data);
// The channels of a correlation snap on the raw results (at most satellitesMax, never more
// than 15): the fine-time noise (1 or 2 to an even count, then up to 6 channels) or a single
// noise channel. 0; -1 for null.
int QkAidedRawChannels(TQkAgpsData* data, u16 satellitesMax, bool fineTimeNoise);

// Cancels job 15 and waits (up to 3 s) until it has ended.
void QkAidedStopDetectionJob(TQkAgpsData* data);
// The non-coherent search of ms of correlation rows at block (the snap request's channels,
// gates and ms per row) with the cross-correlations removed, into found: stamped with the
// snap's start and length and the non-coherent byte. The search's result.
int QkAidedCorrelationSearch(TQkAgpsData* data, const u8* block, u16 ms, TQkAgpsTime blockTime,
                             TQkRawResults* found);

// Conditions (user, engine context, pass, previous).
int CoarseTimeSyncCond(void* user, void* context, int pass, int previous);
int HypothesisSolutionCond(void* user, void* context, int pass, int previous);
int CoarseTrackSatellitesSMCond(void* user, void* context, int pass, int previous);
// Actions (user, engine context, previous result).
int CoarseTimeSyncInitialize(void* user, void* context, int previous);
int HypothesisSolution(void* user, void* context, int previous);
int CoarseDetermineSnapLength(void* user, void* context, int previous);
int SatellitesTrackPrepareSnap(void* user, void* context, int previous);
int SatellitesTrackRequestSnap(void* user, void* context, int previous);
int SatellitesTrackStcNc(void* user, void* context, int previous);
int CoarseTimeSyncTerminate(void* user, void* context, int previous);

extern const TQkStateMachine CoarseTrackSatellitesSM;
extern const TQkStateMachine CoarseTimeSyncSM;
