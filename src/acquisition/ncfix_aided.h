// Aided non-coherent FFT acquisition run as a job while the snap is still arriving: the search
// processes the snap one 16-ms row at a time, waits before each detection point until the flow
// manager reports enough of the snap in memory, signals each newly found satellite, writes the
// integration length reached, and stops on the wanted count, the exit score or its abort byte.
// The hand-shake with the flow manager goes through TQkNcfixControl.
#pragma once
#include "records/ncfix_thresholds.h"
#include "acquisition/ncfix_work.h"
#include "records/sat_measurement.h"
#include "common/event.h"
#include "common/lock.h"
#include "common/types.h"
#include "dsp/complex_types.h"
#include "records/snap_request.h"

// Control flags.
inline constexpr s32 kNcfixCtlExitScore = 1;    // exit when the exit score is reached
inline constexpr s32 kNcfixCtlExitWanted = 2;   // exit when the count reaches the wanted count
inline constexpr s32 kNcfixCtlWaitGate = 4;     // wait for the data gate before each detection point
inline constexpr s32 kNcfixCtlLock = 8;         // lock around detections and the final copy/sort
inline constexpr s32 kNcfixCtlSort = 16;        // sort (and with flag 1 cut) the list at the end
inline constexpr s32 kNcfixCtlPollAbort = 32;   // poll the abort byte inside the loop
inline constexpr s32 kNcfixCtlSignalNew = 64;   // signal the new-satellite event on each growth

// The gate, the abort byte and the progress word are single words written by one thread and read
// by the other; both sides access them through std::atomic_ref.
struct TQkNcfixRowStore;

struct TQkNcfixControl {
  TQkLock lock;          // taken with flag 8
  TQkEvent dataEvent;    // signalled by the flow manager when more of the snap arrived
  u32* gate;             // ms of snap in memory
  u8* abort;             // the job's cancel flag
  TQkEvent newSvEvent;   // signalled by the search when its result count grew
  s32* progress;         // integration length reached at each detection point
  u8 wanted;             // satellites after which the search may stop
  s32 flags;             // kNcfixCtl*
  const TQkNcfixRowStore* store;  // the pad's row store, or null (acquisition/ncfix_prepare.h)
};

inline constexpr int kNcfixExitPoints = 9;
inline constexpr s16 kNcfixGuardLimit = 16384;  // accumulators above this are halved

// Detection point index 0..8: 64, 128, 256, 512, 1024, 2048, 3072, 4096, 8192 ms. -1 ("a12a")
// for another index.
int NcfixExitPointGet(int* ms, int index);
// Waits in 1-ms steps on the data event until the gate reaches ms. 0; -22 when the abort byte is
// set while waiting; the event's error when the wait fails other than by a time-out.
int NcfixExitPointHandle(const TQkNcfixControl* control, int ms);
// Threshold margin (dB) of a detection at length ms of a search of total ms.
float NcfixDetectionMargin(int ms, int total);
// Overflow guard of one entry's 16 x 1024 accumulators: when any exceeds 16384 all are halved
// and *shift grows by one. 1 when halved, else 0.
int NcfixAccumulatorGuard(s16* acc, u8* shift);

// Control record of a manager mode: 0 -> flags 0x66 with the given wanted count, 1 -> 0x16 with
// wanted = aidingCount; anything else logs "aUC" and leaves every field zero (-6). A lock handle
// adds flag 8. 0 on success.
int NcfixControlInit(TQkNcfixControl* control, int mode, u8 wanted, int aidingCount, TQkLock lock, TQkEvent dataEvent,
                     u32* gate, u8* abort, TQkEvent newSvEvent, s32* progress);

int NCFixExitCriteria_NEW(u16 count, const TQkSatMeasurement* results, const TQkNcfixThresholds* thresholds,
                          const TQkNcfixControl* control);
void UpdateSVList_NEW(u16* count, TQkSatMeasurement* results, const TQkNcfixThresholds* thresholds,
                      const TQkNcfixControl* control);

// The chunked search loop (mode 2 only). 0 ran to its end; 1 an exit condition held or the
// search was aborted; -1 check or detection-point failure; -3 for modes 0/1 or a total below
// 128 ms ("x2J"); a failed new-satellite signal gives its result.
int NcfixAided(const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile, int* retry,
               const float* offset, int mode, TQkNcfixThresholds* thresholds, int subBins, u16* count,
               TQkSatMeasurement* results, u8* flag, TQkComplexS16* cache, s16 cacheMode,
               const TQkNcfixControl* control);

// One offset pass of the aided loop. The reused-matrix passes of a zero offset cannot run in the
// aided loop, so a zero offset gives the one chunked pass only. Always 1.
int NCFixProcessChunk_NEW(void* context, const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile,
                          TQkNcfixThresholds* thresholds, void* spare, int subBins, u16* count,
                          TQkSatMeasurement* results, u8* flag, float* offset, int mode, TQkComplexS16* cache,
                          s16 cacheMode, const TQkNcfixControl* control);

// One pass; 1 when NCFixExitCriteria_NEW holds afterwards.
int NCFixHypothesis_NEW(int context, const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile,
                        TQkNcfixThresholds* thresholds, int subBins, u16* count, TQkSatMeasurement* results,
                        u8* flag, float* offset, const TQkNcfixControl* control);

// The aided manager: the first ten arguments as NCFIX_Mngr's. 0; -22 aborted; -6 request check
// failed or unknown mode; -3 pad too small or a lock operation failed. The request's lengths,
// the offset and the thresholds are restored on return 0.
int NcfixManagerAided(int context, TQkSnapRequest* request, const u8* raw, u8* pad, u32 padSize,
                      TQkNcfixThresholds* thresholds, u16* count, TQkSatMeasurement* results, u8* flag, float* offset,
                      u8 mode, u8* abort, TQkLock lock, TQkEvent dataEvent, u32* gate, u8 wanted, TQkEvent newSvEvent,
                      s32* progress);
