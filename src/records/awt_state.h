// The engine-context members of the downloads while tracking (trackmodes/): what is due from
// which satellite in the current tracking period (the due words of subframes 1-5, the page
// masks of subframes 4 and 5, the TLM due mask), the NCFIX findings and their per-satellite
// records, the page and subframe on the air, the choice bookkeeping of the download snaps,
// the channel plan of a download snap and the per-satellite detections of its blocks.
// The need masks of subframes 1-3 are the engine's subframe request words; the almanac, TLM
// and ionosphere needs are the engine's request members. Words the jobs change go through
// std::atomic_ref (QkAgpsWord*). Records: TQkAwtState, TQkNcfixSatRecord.
#pragma once
#include <cstddef>
#include <cstring>

#include "common/jobs_executor.h"
#include "common/time.h"
#include "common/types.h"
#include "records/aiding_records.h"
#include "records/nav_decode_records.h"
#include "records/raw_results.h"
#include "records/sat_measurement.h"
#include "records/snap_request.h"

inline constexpr u32 kQkAwtSubframes = 5;
inline constexpr u32 kQkAwtSatSlots = 33;
inline constexpr u8 kQkAwtNoPage = 30;      // page at last NCFIX before the first one
inline constexpr u8 kQkAwtNoSubframe = 5;   // target subframe: none

// What NCFIX found of one satellite while tracking (28 bytes).
struct TQkNcfixSatRecord {
  f32 codePhaseOffset;  // chips: measured minus predicted code phase
  f32 dopplerOffset;    // Hz: measured minus predicted Doppler
  TQkAgpsTime time;     // snap time of the finding
  u32 spare;
  f32 snr;              // dB
};
static_assert(sizeof(TQkNcfixSatRecord) == 28);
static_assert(offsetof(TQkNcfixSatRecord, time) == 8 && offsetof(TQkNcfixSatRecord, snr) == 24);

// Almanac reference of a transmitting satellite, from its page 25 (toa in 4096 s, 255 unknown).
struct TQkAlmanacReference {
  u8 toa;
  u8 pad;
  u16 week;  // full week
};
static_assert(sizeof(TQkAlmanacReference) == 4);
inline constexpr u8 kQkAlmanacToaUnknown = 255;

// A decoded almanac entry waiting for the reference week of its toa (44 bytes): entry.t_oa
// 255 = empty.
struct TQkPendingAlmanac {
  TQkAlmanacSlot entry;
  u8 sender;  // svid of the satellite that broadcast the page
  u8 pad[3];
};
static_assert(sizeof(TQkPendingAlmanac) == 44);

// The NCFIX job while tracking: a copy of the snap and its request, and the prediction of the
// satellites searched. The flow manager owns it while the descriptor's state is free, the
// "JENF" worker from posting until the executor frees it.
inline constexpr u32 kQkAwtNcfixSnapBytes = 262144;  // 512 ms of 2-bit I/Q at 1,024 samples/ms
struct TQkAwtNcfixJob {
  TQkJobDescriptor job;
  TQkSnapRequest request;
  u8 samples[kQkAwtNcfixSnapBytes];
  f32 predictedRange[kQkAwtSatSlots];    // m, by svid
  f32 predictedDoppler[kQkAwtSatSlots];  // Hz, by svid
};
static_assert(offsetof(TQkAwtNcfixJob, job) == 0 && offsetof(TQkAwtNcfixJob, request) == 16);

// The satellites-used snapshot of the in-snap navigation (full blocks), restored at the short
// last block when it used more satellites.
struct TQkAwtNavSnapshot {
  u16 satsUsed;
  u8 usedSvids[29];           // the navigation result's used list
  double fields[3];  // the first, third and fourth 8-byte fields after the used list
};

struct TQkAwtState {
  // due now: subframes 1-3 a satellite mask each, subframes 4 and 5 a flag 0/1
  u32 dueWord[kQkAwtSubframes];
  u32 tlmDueMask;              // TLM needs of satellites that need no ephemeris subframe
  u32 pageMask[2];             // bit page - 1; [0] subframe 4, [1] subframe 5
  // NCFIX while tracking
  u32 ncfixFoundMask;          // found, data still awaited (jobs write it: QkAgpsWord*)
  u32 ncfixFoundAgainMask;
  TQkNcfixSatRecord ncfix[kQkAwtSatSlots];  // by svid - 1
  TQkAwtNcfixJob ncfixJob;     // state 0 = free
  u8 ncfixJobIdle;             // the NCFIX job was free at the start of the pass
  u8 ncfixChosen;
  u8 pageAtLastNcfix;          // kQkAwtNoPage before the first
  TQkAgpsTime lastNcfixTime;   // engine clock when the last NCFIX snap was chosen
  // page and subframe on the air at the snap start
  u8 currentPage;              // 1..25
  u8 currentSubframe;          // 0..4
  // download-snap choice
  u8 alternativeRequest;       // ask for an alternative tracking snap next
  u8 targetSubframe;           // 0..4, kQkAwtNoSubframe = none
  u8 lastDownloadSubframe;
  u8 trackingFlag;             // the second tracking flag, set with the power saving
  u32 queuedJobs[2];           // "JOBE", "JENF" at the last terminate
  u64 lastPassSnapTicks;       // snap start (counter ticks) at the end of the last pass
  u8 idlePass;                 // the last pass took no snap: the mode hands back to the loop
  u8 switchedOff;              // 1: the track loop never enters aiding while tracking
  // the download snap's channel plan
  u8 navSatCount;
  u8 downloadChannelCount;
  u8 noiseStep;
  u8 usableSatCount;
  u8 mergedPlan;               // block 0 merged the two windows of each satellite
  u8 navChannelCount;          // channels of the nav satellites (detector channels)
  u8 planChannelCount;         // nav and download channels, before the noise channels
  f32 predictedRange[kQkAwtSatSlots];  // m, by svid
  // blocks
  u32 blockMarker;             // ms marker of the last block
  u8* blockData;               // range-gate data of the current block
  u64 snapTicks;               // counter ticks of the snap start (the time moves per block)
  s32 accumulatedBias;         // ns, clock-bias corrections of the in-snap fixes
  s32 secondBias;
  TQkAwtNavSnapshot navSnapshot;
  u8 navSnapshotValid;
  TQkSatMeasurement detections[kQkAwtSatSlots];  // by svid - 1, the last of each satellite
  TQkRawResults blockResults;  // detections of the satellites without ephemeris, this block
  u32 decodedBitsMask;         // satellites with decoded data bits (jobs write it)
  // almanac, health and ionosphere pages (the almanac jobs write these, "_FM_" reads them)
  TQkSatHealthPages healthPages[kQkAwtSatSlots];    // by sender svid
  TQkAlmanacReference references[kQkAwtSatSlots];   // by sender svid
  u32 page25Seen;                                   // bit 0: a reference was taken
  TQkPendingAlmanac pending[kQkAwtSatSlots];        // by almanac svid, entry 0 unused
  u32 pendingCount;
  TQkAgpsTime lastReferenceTime;                    // newest {week, toa x 4096 s}
  TQkAgpsTime page25UpdateTime;                     // reference time of the last health update
};
static_assert(sizeof(TQkSatMeasurement) * kQkAwtSatSlots == 792);

// Clears the record in place (it holds the NCFIX snap copy: no temporary of it) and keeps the
// switch.
inline void QkAwtStateClear(TQkAwtState* a) {
  const u8 off = a->switchedOff;
  std::memset(static_cast<void*>(a), 0, sizeof *a);
  a->switchedOff = off;
}
