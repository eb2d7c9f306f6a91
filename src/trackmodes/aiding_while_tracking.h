// Aiding while tracking: once per tracking period decides whether the next snap is an
// ordinary tracking snap or one that also downloads (ephemeris subframes 1-3, almanac pages of
// subframes 4 and 5, TLM words, an NCFIX search for satellites the tracking lacks), from what
// is required of which satellite now: the due words, the almanac page masks (IS-GPS-200
// 20.3.3.5.1, Table 20-V: the page of a frame and the page carrying each satellite), the TLM
// due mask and the download list. Owns FmAidingWhileTrackingMode (track-loop row 0) and
// AidingWhileTracking (one pass). Runs on "_FM_"; the download jobs change the need masks
// through atomic bit operations. Records: TQkAwtState (records/awt_state.h).
#pragma once
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkAidingList;
struct TQkRawResults;
struct TQkSatMeasurement;

extern const TQkStateMachine FmAidingWhileTrackingMode;
extern const TQkStateMachine AidingWhileTracking;

// The page (1..25) of subframes 4 and 5 broadcast in the frame that holds seconds of week t,
// and the subframe index (0..4) of t.
u8 QkAwtPageOf(u32 seconds);
u8 QkAwtSubframeOf(u32 seconds);
// Where the almanac of satellite svid (1..32) is broadcast: subframe index (3 = subframe 4,
// 4 = subframe 5) and page. -1 for a satellite outside 1..32.
int QkAwtAlmanacPage(int svid, u8* subframeIndex, u8* page);

// TLM need mask: sets (on != 0) or clears bit svid - 1. 0; -1 for a null context or a
// satellite outside 1..32.
int QkAgpsReqTlmFlagForSatSet(TQkAgpsData* data, u8 svid, int on);
// 1 when the satellite's TLM word is needed, else 0.
int IsSatTlmReq(TQkAgpsData* data, u8 svid);
// Clears the satellite in both words of subframe index k (0..4). 0; -8 ("c2") for k above 4.
int UpdateFlagsEphemeris(TQkAgpsData* data, int svid, int subframeIndex);
// The satellite's almanac arrived: out of the almanac need mask and its page mask. 0.
int UpdateFlagsAlmanac(TQkAgpsData* data, int svid);
// Every satellite 1..32 absent from list (its first 33 entries) needs no TLM and no ephemeris
// subframe any more. 0; -1 for null.
int CleanEphRequireFlags(TQkAgpsData* data, const TQkAidingList* list);
// Puts the measurement into the download list: over an entry of the same satellite, else
// appended when its SNR is above 0 and the list has room. 0; -1 null; -34 when full.
int InsertSatelliteToDownload(const TQkSatMeasurement* measurement, TQkRawResults* list);
// The gate of aiding while tracking: 1 open, 0 closed.
int SatsCondForAiding(TQkAgpsData* data);
// Condition of track-loop row 0: 1 (enter aiding while tracking) in fine tracking at high
// sensitivity with the gate open, no verify-HOW pending, after the first loop and more than
// four tracking snaps, unless switched off (awt.switchedOff); else 0.
int AidingWhileTrackingCond(void* user, void* context, int loopCount, int previous);
// Returns 0 when aiding while tracking has nothing to do (and drops the request bits it
// needs no more), 1 otherwise. No engine path calls it.
int EnterAidingWhileTrackingSM(TQkAgpsData* data, int previous);

// Per-pass bookkeeping (all return 0 unless stated).
int PrepareFlags(void* user, void* context, int previous);  // -22 aborts; else 0
int CalculateCurrentPage(TQkAgpsData* data);
int CheckAndUpdateNcfixFlags(TQkAgpsData* data);
// Drops the download-list entries that need no ephemeris subframe; held under "SatList".
int CheckAndUpdateEphemerisDownloadList(TQkAgpsData* data);
int CheckAndUpdateSFamesFlags(TQkAgpsData* data);
int CheckAndUpdateNeededPages(TQkAgpsData* data);
int CheckAndUpdateTlmFlags(TQkAgpsData* data);
int CheckAndUpdateSnapMask(TQkAgpsData* data);

// Snap-type choice.
// Subframe index at start + offsetS; target subframe = it when its due word is set and it is
// a subframe of the kind asked (ephemeris 0..2, else 3..4). 0; -3 otherwise.
int CheckIfSubFrameRequired(TQkAgpsData* data, const TQkAgpsTime* start, double offsetS,
                            int isEphemeris);
// Conditions of the choice row: 0 takes the branch (and sets the chosen snap type), 1 not.
int NotEphemerisCond(void* user, void* context, int loopCount, int previous);
int NotAlmanacCond(void* user, void* context, int loopCount, int previous);
int NotTlmCond(void* user, void* context, int loopCount, int previous);
int NotNcfixCond(void* user, void* context, int loopCount, int previous);
// Tracking (0) or, when both are scheduled on different seconds, alternative tracking (8). 0.
int ChooseTrackingSnapType(void* user, void* context, int previous);
int CalculateMultiSnapsTime(void* user, void* context, int previous);
// End of a pass: queued jobs, half-ranges factor, request recomputation, new aiding, the exit
// request. -22 aborts, -19 on a tracking exit, else previous.
int AidingWhileTrackingTerminate(void* user, void* context, int previous);
int AidingWhileTrackingInitilize(void* user, void* context, int previous);
// The mode's loop condition: the gate, and a last pass that took a snap (a pass that took none
// hands back to the track loop, whose own rows take the next snap, so the loop never runs
// without time passing).
int AidingWhileTrackingSMCond(void* user, void* context, int loopCount, int previous);
int AidingWhileTrackingLoopTermination(void* user, void* context, int previous);
