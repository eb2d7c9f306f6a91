// Ephemeris download while tracking: satellites whose subframes 1-3 are needed (the need
// masks, the NCFIX download list) get them read from the tracked signal. The HandleEphSF
// branch takes the download snap in blocks, detects the due satellites in each block and cuts
// their strips into strip job slots; at the end every filled slot becomes a job of type 0, 1
// or 2 (the subframe index) on "JOBE", whose handler detects the strip's bits, merges them
// into the satellite's decoding slot (IS-GPS-200 20.3.5 parity) and, once subframes 1-3
// agree, stores the ephemeris and the subframe's bits. Block steps run on "_FM_".
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/types.h"
#include "records/sat_measurement.h"
#include "records/snap_request.h"

struct TQkAgpsData;
struct TQkStripJobSlot;

extern const TQkStateMachine HandleEphSF;
extern const TQkStateMachine ProcessEphBlock;
extern const TQkStateMachine ProcessForSatellitesWithoutEphemeris;

// Scratch of one subframe job (bytes, tag "AWT").
inline constexpr u32 kQkEphJobScratchBytes = 1020;

// Appends download channels of the download-list satellites that are in the aiding list and
// have no channel yet, up to capacity (makeRoom 1 takes channels from the nav plan when it is
// full). Candidates needing fewer subframes (key 1, 2, 4 for subframes 1, 2, 3 summed) come
// first, equal keys the stronger first. The download list is read under "SatList". 0; -1 null.
int EphemerisAidingHelper(TQkAgpsData* data, u32 capacity, u16* channelCount, u8 makeRoom);
// The order key of a download candidate: need bits (1, 2, 4 for subframes 1-3) and the SNR.
// true when a goes before b.
bool QkEphCandidateBefore(u32 needA, s32 snrA, u32 needB, s32 snrB);

// Where the bits of a download strip stand: the sample offset (2 ms a sample) of its first
// bit edge, and the first bit of word `word` (0 TLM, 1 HOW) of the subframe the snap was
// placed for, counted in the bits detected from that offset (negative when the strip starts
// after it).
s32 QkAwtStripBitOffset(const TQkStripJobSlot& slot);
s32 QkAwtSubframeWordBit(const TQkStripJobSlot& slot, u32 offsetSamples, u32 word);

// Non-coherent detection of the current block over the plan's channels into the block
// results and the engine's results list; a nav channel of a satellite outside keep is left out
// (keep ~0 keeps every one), and with downloading the downloading list takes the detections.
// Block 0 of a plan with two windows a satellite first merges each pair. The detection's (or
// the unlock's) result; -1 without block data.
int QkAwtDetectBlock(TQkAgpsData* data, u32 keep, bool downloading);

// The channel as the chip holds it at the start of block `block`: the window's last gate moved
// half a chip for every range-migration step (every |step| ms, direction sign(step), counted
// from -agcMs) before the block, as the detector counts them.
TQkSnapChannel QkAwtChannelAtBlock(const TQkSnapChannel& channel, u32 block, s32 agcMs);

// Cuts the current block of the satellite of channel `channel` (measurement m: its code phase
// at the block start) into the slot's strip and counts the block. The cut's result.
int QkAwtCutBlock(TQkAgpsData* data, TQkStripJobSlot& slot, int channel, const TQkSatMeasurement& m);

// Block rows. -8 for a target subframe of 5 or more; else the detection's or unlock's result.
int DetectSatellitesWithoutEphemeris(void* user, void* context, int previous);
// -8 for a target subframe of 5 or more; else 0.
int SaveEphemerisCodePhase(void* user, void* context, int previous);

// Job handler of types 0, 1 and 2 on "JOBE" (job: the slot's descriptor).
int HandlerEphSubFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
// Decodes one ephemeris strip slot. A cancelled job returns 0 and writes nothing; any failure
// before the merge, and a merge that rejects the subframe, keep the subframe required. 0; -1
// for bad arguments; -5 without scratch; the detection's or merge's error.
int EphemerisSFHandler(TQkAgpsData* data, TQkStripJobSlot* slot, void* workPad, u32 workPadSize);
