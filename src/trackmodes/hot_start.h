// The hot start: a first fix from good aiding (time to a millisecond, a position to 125 km,
// ephemeris or almanac of at least three high satellites). Coherent snaps (type 6, 2-bit,
// the configured integration length) go to job 9 on "JOBE" (spot or full coherent search),
// non-coherent snaps (type 7, 1-bit, 256 ms) to job 10 on "JENF" (NCFIX); the jobs hand
// their results to "_FM_" through the found mask of the hot-start state and
// "HotStartEvent", and "_FM_" runs the navigation on the first results it sees. Every few
// minutes the aiding itself is checked by a blind search; wrong aiding ends the hot start
// with a request for the unaided cold start.
// Machines run on "_FM_"; actions have the runner's form and return -22 at once for a
// previous -22 or a raised abort byte.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkAidingList;
struct TQkRawResults;
struct TQkHwTimePoint;

// Owner id of the executors while the hot start runs.
inline constexpr s32 kQkHotStartOwner = 3;
// Coherent searches keep measurements above these (dB): below 4 found / from 4 found.
inline constexpr float kQkHotStartKeepFew = 12.5f;
inline constexpr float kQkHotStartKeepMany = 13.0f;
// An NCFIX result of exactly three aided satellites keeps only those above this (dB).
inline constexpr float kQkHotStartNcfixThreeMin = 16.0f;
// Entries the coherent search examines at most, and the NCFIX search's list.
inline constexpr u32 kQkHotStartCoherentMaxEntries = 12;
inline constexpr u32 kQkHotStartNcfixMaxEntries = 10;
// More than this between two NCFIX snaps forces the next one (s).
inline constexpr double kQkHotStartNcfixForceS = 12.0;
// Light-speed value the drift conversion uses (as the stored configuration has it).
inline constexpr double kQkHotStartDriftLightSpeed = 299792448.0;
// Coherent SNR brought to the non-coherent scale: 10 log10 32 (dB).
inline constexpr float kQkHotStartCoherentSnrOffset = 15.0515f;

extern const TQkStateMachine HotStartSM;
extern const TQkStateMachine HotStartSolutionSM;

// Snap choice. The type-7 snap when it comes first, or (1 in *useType6Start) at the type-6
// start when the NCFIX snap is due; else type 6. Returns 6 or 7.
// True when the next snap is taken on the 100-ms grid instead of waiting for the 6/3-s grids;
// soon is the start that grid offers (timeToSoon ms out), on the clock the last snap's start
// was scheduled on. *lengthMs gets the snap's length: the NCFIX length, or 128 ms when only
// that ends in time for the coherent snap; never when no early snap would.
bool HotStartSnapSoon(const TQkAgpsData* data, u32 timeToSnap6, u32 timeToSnap7,
                      const TQkAgpsTime& soon, u32 timeToSoon, u32* lengthMs);
u32 HotStartChooseSnap(TQkAgpsData* data, u32 timeToSnap6, u32 timeToSnap7,
                       const TQkAgpsTime& time6, u8* useType6Start);
// 1 when more than 12 s separate time from the last NCFIX snap; the first call records the
// time and gives 0.
int HotStartForceNcfixSnap(TQkAgpsData* data, const TQkAgpsTime& time);

// Result keeping (in place). Coherent: SNR above 12.5 dB with fewer than 4 found, else 13.0.
// NCFIX: only satellites with ephemeris or almanac aiding in list; exactly three left keep
// only those above 16 dB. The count kept.
u16 HotStartKeepCoherent(TQkRawResults* results, u16 found);
u16 HotStartKeepNcfix(TQkRawResults* results, const TQkAidingList* list);
// The coherent aiding list: entries with ephemeris or almanac aiding, trace-refreshed ones
// first, the rest by elevation; at most 12. The count.
u16 HotStartFilterCoherentAiding(TQkAidingList* list);
// Spot rotation: with more entries than limit, position limit - 1 takes the entry at the
// rotation index, which then moves on and wraps back to limit - 1. A limit of 0 or below
// (or not below the count) rotates nothing.
void HotStartSpotRotate(TQkAidingList* list, s32 limit, u32* index);

// Job slot for a snap of the kind (0 coherent, 1 NCFIX): a free slot, else the slot of the
// executor's newest still-queued job taken back; -3 when both slots run.
int GetHotStartJobIndex(TQkAgpsData* data, int ncfix);

// A job's results into its slot, visible to "_FM_" only once complete: results, time point
// and aiding first, then the slot's bit (release); "HotStartEvent" is signalled when signal
// is set and results were not taken yet. 0; -1 for a null context or a bad slot.
int HotStartPublishSlot(TQkAgpsData* data, int slot, const TQkRawResults& results, u8 signal);

// Jobs 9 ("JOBE", SpotCfix_MemSize pad) and 10 ("JENF", AutonomousNCFIX_MemSize pad).
int HandleHotStartCoherentSnap(void* engine, TQkJobDescriptor* job, void* workPad,
                               u32 workPadSize);
int HandleHotStartNoneCoherentSnap(void* engine, TQkJobDescriptor* job, void* workPad,
                                   u32 workPadSize);
// Blind search of the satellites unmarked in table (by number, 1..32) over 128 ms of the
// job's snap. The number found above the verify SNR (0 when the aiding looks right).
int HandleHotStartVerifyAiding(TQkAgpsData* data, TQkJobDescriptor* job, const u8* table,
                               void* workPad, u32 workPadSize);
// Pad the NCFIX job needs for its aided search (the verification needs the blind search's).
u32 HotStartNcfixMemSize(const TQkAgpsData* data);

// Machine steps.
int HotStartCleanJobs(void* user, void* context, int previous);
int HotStartInitilize(void* user, void* context, int previous);
int HotStartPrepareMultipuleSnap(void* user, void* context, int previous);
int HotStartWaitForSolution(void* user, void* context, int previous);
int HotStartSendJobToProcess(void* user, void* context, int previous);
int HotStartNavSolution(void* user, void* context, int previous);
int HotStartInternalSolution(void* user, void* context, int previous);
int HotStartSMTerminate(void* user, void* context, int previous);
int CheckExitToColdStartCriteria(TQkAgpsData* data);
// Re-creates the tracking navigation for a second call on the snap just solved: the history
// loses that snap's epoch.
int HotStartRecreateTracking(TQkAgpsData* data);
int HotStartNavSolutionCond(void* user, void* context, int loopCount, int previous);
int HandleLowQualitySolutionSMCond(void* user, void* context, int loopCount, int previous);
int HotStartSolutionSMCond(void* user, void* context, int loopCount, int previous);
int HotStartCallTBDCond(void* user, void* context, int loopCount, int previous);
// Aiding callback of the coherent snap: the aiding list above the elevation mask at the snap
// time; -22 with too few aided satellites.
int SingleCFixAidingHelper(TQkAgpsData* data);

// Takes a fix for time synchronisation: the clock bias out of the snap time tag, the drift
// into the three-value average, the position, the SNR table; mode 1 also calibrates the time
// (1 µs), sets the reference error to 500 m and publishes the results. 0; -1 for null.
int UseNavSolutionForSync(TQkAgpsData* data, int mode);
// Clock drift of the hot-start fix (m/s): the navigation's, or (for the first epoch of a
// re-created navigation, which reports none) the fix's velocity fit. The hot start measures
// with the chip at no drift, so this is the oscillator's whole error.
double HotStartFixDrift(const TQkAgpsData* data);

// Row of the block machines of multi-block snaps: the snap start time moves on by one block
// length (ms), carrying into seconds and weeks (604,800 s). 0; -1 for null; -22 aborts.
int PredictNextBlockSnapTime(void* user, void* context, int previous);
