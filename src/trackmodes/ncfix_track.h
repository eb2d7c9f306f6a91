// NCFIX search while tracking: a satellite that rises during tracking has no ephemeris, so the
// tracking detectors cannot follow it and its subframes cannot be read. Now and then aiding
// while tracking takes a 512-ms raw-sample snap, hands a copy of it and of its request to job 5
// on "JENF" and goes on tracking at once. The job searches the predicted satellites that still
// need an ephemeris (non-coherent acquisition over the drift's Doppler hypotheses) and puts each
// one found into the download list with its code-phase and Doppler offsets from the
// prediction, where the ephemeris download places its download channels. The snap rows run on
// "_FM_"; the job record changes hands by its descriptor's state byte.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkAidingList;
struct TQkRawResults;
struct TQkSnapRequest;

extern const TQkStateMachine Ncfix;

inline constexpr u32 kQkNcfixTrackSnapMs = 512;
inline constexpr u16 kQkNcfixTrackSamplesPerMs = 1024;
inline constexpr u32 kQkNcfixTrackJobType = 5;
// Added to a result's SNR (dB) in the downloading list.
inline constexpr float kQkNcfixDownloadingBonusDb = 3.0f;

// Snap request of the NCFIX snap (raw 2-bit samples), started at the scheduled type-4 snap.
// The lookup's result; 0 when no snap type is asked for.
int NCFixPrepareSnap(void* user, void* context, int previous);
// The snap with the aiding helper of the row (user). The request's result.
int RequestNcfixSnap(void* user, void* context, int previous);
// After the snap: clears the job record and fills its prediction and the snap's aiding list
// with the predicted satellites that have no ephemeris aiding and still need a subframe. 0; -3
// when none is to be searched.
int NCFixCreateReqSatsList(void* user, void* context, int previous);
// The search list of the predicted satellites (and their prediction, by svid): those without
// ephemeris aiding (0x01, 0x10) that still need a subframe, and not found by an NCFIX already
// unless found again. The count searched; -1 for null.
int QkNcfixSearchList(TQkAgpsData* data, const TQkAidingList* predicted, TQkAidingList* search,
                      float* predictedRange, float* predictedDoppler);
// The downloading list takes the results: svid and SNR + 3 dB, clamped to 0..255. The unlock's
// result.
int QkNcfixDownloadingFill(TQkAgpsData* data, const TQkRawResults* results);
// Copies the snap and its request into the job record and posts job 5. The post's result;
// -22 when leaving; -3 when the record is not free.
int SendNcfixJob(void* user, void* context, int previous);
// Job handler of type 5 on "JENF" (job: the record's descriptor). The search's error or the
// entering's result.
int HandleNcfixProcess(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
// The search over the samples of request's aiding list; the results and the downloading list
// (SNR + 3 dB, clamped to 0..255) take what it found. 0; -3 when nothing was found; the
// search's error.
int NCFixProcess(TQkAgpsData* data, const u8* samples, void* workPad, u32 workPadSize,
                 TQkRawResults* results, int context, TQkSnapRequest* request);
// Enters every result of svid 1..32 into the download list and the NCFIX records (offsets
// from the prediction, found mask), under "SatList". The last insertion's result.
int ProcessResults(TQkAgpsData* data, const TQkRawResults* results, const TQkSnapRequest* request,
                   const float* predictedRange, const float* predictedDoppler);
