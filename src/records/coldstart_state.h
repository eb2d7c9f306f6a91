// The cold-start modes' part of the engine context: the time-synchronisation satellite table
// and the counters, mode bytes and per-pass words that the top-level mode control resets
// between mode passes. The cold-start modes give these members their meaning; the mode control
// and the shared mode steps only clear or age them.
// Records: TQkTimeSyncSatSlot, TQkColdStartState.
#pragma once
#include <cstddef>
#include <cstring>

#include "common/event.h"
#include "common/time.h"
#include "common/types.h"
#include "records/coldstart_jobs.h"
#include "records/earlier_coldstart_state.h"
#include "records/frame_store.h"
#include "records/fine_time_state.h"
#include "records/first_position_state.h"
#include "records/raw_results.h"
#include "records/required_sats.h"
#include "records/sat_measurement.h"
#include "records/time_of_week_state.h"

// One slot of the time-synchronisation satellite table. The shared validity step touches only
// svid, valid and age; the modes own the rest of the slot and write the ages.
struct TQkTimeSyncSatSlot {
  u8 svid;   // 1..32; other values mark a free slot
  u8 valid;  // cleared when age reaches the table's age limit or the table is all-invalid
  u16 age;   // s since the satellite's last measurement
};
static_assert(sizeof(TQkTimeSyncSatSlot) == 4);
static_assert(offsetof(TQkTimeSyncSatSlot, age) == 2);

// As many slots as a correlation snap has channels.
inline constexpr u32 kQkTimeSyncSatSlots = 16;
inline constexpr u32 kQkColdStartPassWords = 3;
inline constexpr u32 kQkColdStartPassBytes = 2;

struct TQkColdStartState {
  // Time-synchronisation state word: cleared by mode-request bit 0x200.
  u32 timeSyncState;
  // Cleared at the start of every pass of the top-level machine.
  u32 searchAttempts;  // attempts of the unaided satellite search
  u8 modeByte;         // the cold-start modes' mode byte
  // Per-pass bookkeeping, cleared by the pass initialisation when no command is pending.
  u32 passWords[kQkColdStartPassWords];
  u8 passBytes[kQkColdStartPassBytes];
  // The time-synchronisation satellite table.
  TQkTimeSyncSatSlot timeSyncSats[kQkTimeSyncSatSlots];
  u8 timeSyncAllInvalid;  // non-zero: every slot counts as invalid
  u16 timeSyncAgeLimit;   // s: a slot whose age reaches it is no longer valid

  // The unaided search, refresh and verification (coldstart/search.h, refresh.h,
  // verification.h). The job records are the executor's while FM state bit 0x1000 is set.
  TQkSearchSnapJob searchJob;        // job 16
  TQkAdditionSearchJob additionJob;  // job 7
  TQkRawResults additionResults;     // written by job 7
  u8 additionSearchRequested;        // read by the download list
  u8 additionSearchDone;
  u32 savedSnapLength;               // ms, of the last search snap (0: no additional search)
  u16 savedRequestedLength;          // ms
  TQkAgpsTime searchStartTime;       // hardware time of the last search snap; zero once aged
  u8 searchComplete;                 // 1 once the search found enough satellites
  TQkEvent resultsEvent;             // "SearchResults": signalled by job 16 at its end
  TQkRequiredSats requiredSats;      // the satellites job 16 searches blind
  u8 satsToCollect;                  // satellites a search should find
  u32 saEphemerisState;              // 0 allowed, 1 disabled, 2 enough ephemeris
  TQkAgpsTime lastRefreshTime;
  u8 agcTimeSwitch;                  // ask the AGC settling time of correlation snaps
  u8* blockBuffer;                   // samples of the current correlation block
  // The aided cold start (coldstart/aided_detect.h, coarse_time.h). ncfixShared is job 15's
  // and is read and written under "AidedNcfixResultsLock"; the gate and progress words are
  // single words shared with the job through std::atomic_ref.
  TQkAidedNcfixJob aidedJob;         // job 15
  TQkRawResults ncfixShared;         // what job 15 found so far
  u32 aidedAvailableMs;              // ms of the detection snap job 15 may read
  s32 aidedIntegrationMs;            // integration reached by job 15
  u8 aidedJobMinSats;                // job 15's copy of the minimum for success
  s32 aidingCheckCounter;            // read by the aiding verification
  u8 coarseAttempts;                 // tracking attempts of the coarse-time path (3: no more)
  u8 coarseFailures;                 // coarse-time passes that ended without a fix
  u8 coarseTimeMode;                 // 1: stricter checks and the extra solver flag
  u32 initialPositionType;           // 1 normal, 2, 4
  s32 fineTimeMs;                    // clock-bias correction: whole ms
  s32 fineTimeNs;                    // and the fraction in ns
  u8 aidingTrackingInit;             // also set by the aiding-while-tracking initialisation
  u8 coarseRawFixed;                 // the detection snap gave a coarse-time fix
  double coarseRawCorrectionS;       // its time correction
  // Correlation fixes refused for disagreeing with the detection fix (the first two): a later
  // correlation fix that agrees with one of them is accepted (the detection fix of a weak sky
  // is the worse one, and one of the refused may be as poor).
  u8 coarseRefusedFixed;             // how many corrections below are held
  double coarseRefusedCorrectionS[2];
  // The fine time synchronisation of the aided cold start (coldstart/fine_time.h).
  TQkFineTimeState fineTime;
  // The download list (last-results record) and its per-satellite tables.
  TQkRawResults lastResults;
  TQkAgpsTime resultTimes[kQkRawMeasurements];            // index svid - 1
  s32 downloadAge[kQkRawMeasurements];                    // s, index svid
  TQkSatMeasurement downloadMeasurements[kQkRawMeasurements];  // index svid - 1
  u8 requiredSubframe;               // subframe index (0..4) of the next subframe snap
  // The sync time, the HOW check and the noise channels of correlation snaps.
  TQkAgpsTime syncTime;              // GPS time of the latest snap block
  u8 ownWeek;                        // 1 once the week of the sync time is known
  u32 howInvalidMask;                // bit svid - 1: no valid HOW (atomic bit set)
  s32 howInvalidCount;
  u8 noiseChannels;                  // noise channels of the current correlation snap

  // The top machine of the unaided cold start and its sky download (coldstart/autonomous.h,
  // coldstart/sky_download.h).
  u32 dueMask[3];                    // D1..D3, bit svid - 1: subframe k + 1 due in a coming snap
  u8 downloadActive;                 // 1 from the download's start until its list runs empty
  u8 firstSubframeSnap;              // 1 until the first block of a subframe snap arrived
  s32 gridMsOffset;                  // ms of the first 6-s grid point inside the find-HOW snap
  u32 gridSubMsNs;                   // the sub-millisecond rest of it, ns
  TQkAgpsTime correctedSnapStart;    // snap start moved by the time correction
  u8 trackingPadAttached;            // the tracking context holds the work pad (first entry)
  u8 additionBeforeTimeSync;         // the additional search's snap carries the old clock

  // Subframe decoding of the frame jobs 8 and 12 (coldstart/frame_jobs.h).
  TQkFrameStore frames;
  // The time-of-week recovery (coldstart/time_of_week.h).
  TQkTimeOfWeekState tow;
  // The first position and its hand-over (coldstart/first_position.h, hand_over.h).
  TQkFirstPositionState firstPosition;
  TQkFirstPositionInputs firstInputs;
  // The earlier download, first-fix and time-of-week states (coldstart/earlier_*.h).
  TQkEarlierColdStartState earlier;
};

// What the start of a pass clears.
inline void QkColdStartStatePassStart(TQkColdStartState* state) {
  state->searchAttempts = 0;
  state->modeByte = 0;
}

// What the pass initialisation clears.
inline void QkColdStartStatePassInit(TQkColdStartState* state) {
  std::memset(state->passWords, 0, sizeof state->passWords);
  std::memset(state->passBytes, 0, sizeof state->passBytes);
}
