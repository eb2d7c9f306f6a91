// The engine-context members of the steps that the mode machines share (engine/mode_steps.h):
// the unaided search list and Doppler-span increment, the snap holdup check and its cancel
// word, the detection time, the best-results store of multi-block snaps and the strip job
// slots.
// Records: TQkModeStepsState.
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "records/hw_time_point.h"
#include "records/raw_results.h"
#include "records/required_sats.h"
#include "records/strip_job_slot.h"

struct TQkModeStepsState {
  // Satellites of an unaided search: 1..32 in order, the marker byte set for those that have
  // an almanac entry; count is how many the search should try.
  TQkRequiredSats searchList;
  s8 dopplerSpanIncrement;  // of the next unaided search; above 9 asks for the wide search
  u8 fixedSearch;           // configuration: every search 256 ms / 192 ms, increment 11
  u8 verification;          // verify the hypotheses of unaided detections
  u8 additionSearch;        // the cold-start modes' addition-search byte (cleared per search)
  // Snap holdup check: the last snap point and the cancel word. The cancel word also holds
  // the wait (ms) that the hardware asked for before a cancelled snap's buffer is read; it is
  // non-zero while a snap cancel waits for its recovery.
  TQkHwTimePoint lastSnapPoint;
  u32 cancelWord;
  TQkAgpsTime detectionTime;  // hardware time read when a detection snap is prepared
  // Ephemeris request masks (broadcast, self-assisted), bit svid - 1: the satellites whose
  // ephemeris the cold start is collecting.
  u32 ephemerisRequestMask[2];
  // The best results of the snaps of one pass, shared with jobs under the engine's
  // "MaintenanceSnapResultsLock", and the hardware point they were taken at.
  TQkRawResults bestResults;
  TQkHwTimePoint bestResultsPoint;
  // Sample pointer of the tracking strips of the last snap wait.
  u8* trackSnapBuffer;
  // Strip job slots: owned by "_FM_" in state 0 and 1, by the executor in 2 and 3.
  TQkStripJobSlot stripJobs[kQkStripJobSlots];
};
