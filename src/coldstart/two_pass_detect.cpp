// Two-pass detection and the reprocessing states (see the header).
#include "coldstart/two_pass_detect.h"

#include <cstring>

#include "coldstart/search.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/snap_service.h"
#include "records/agps_data.h"

namespace {

constexpr u8 kRawGridPeriod = 1;        // 0.1 s
constexpr float kRawGridOffsetS = 0.68f;
constexpr u16 kRawSamplesPerMs = 1024;
constexpr u32 kMostForAdditionSearch = 8;
constexpr u16 kStage1LengthMs = 64;
constexpr u32 kFewSatellites = 2;

// The cast is unchecked: the context handed to each action must be the engine's TQkAgpsData. Null
// passes through, so callers test the result before using it.
TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
// Looks at the count alone; the state byte of the results is a separate test, made only where both
// matter.
bool Holds(const TQkRawResults& raw) { return raw.count != 0; }

void SetLengths(TQkSnapRequest& r, u16 ms) {
  r.snapLength = ms;
  r.requestedLength = ms;
}

}  // namespace

// Each stage is four times the one before. 0 is a marker, not a length, so callers test for it
// before storing the value.
u16 QkReprocessingLength(u32 stage) {
  switch (stage) {
    case 0: return 16;
    case 1: return 64;
    case 2: return 256;
    default: return 0;
  }
}

// Returns the previous result instead of 0, so the row adds no outcome of its own; it must run
// before the aided detection to affect it.
int SetUncertaintyRangePreProcessing(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  d->snapRequest.freqUncertainty = kQkAidedPassUncertaintyHz;
  return previous;
}

int SetUncertaintyRangePostProcessing(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  d->snapRequest.freqUncertainty = kQkConfiguredUncertaintyHz;
  const TQkRawResults& raw = d->rawResults;
  // Recorded here because the flag describes the aided pass only. Both a nonzero state and at
  // least one measurement are needed, the exact opposite of DetectSatelliteWithoutAidingCond.
  d->coldStart.earlier.aidedDetectionFound = raw.state != 0 && Holds(raw) ? 1 : 0;
  return previous;
}

int PrepareToDetectSatellitesWithoutUsingAiding(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkColdStartState& cs = d->coldStart;
  r.aiding = TQkAidingList{};
  // The detection searches aided while the aided-detection bit stands, and an aided search of
  // an empty list finds nothing: the second pass is unaided only with the bit cleared.
  QkAgpsWordClear(d->fmState, kQkFmStateAidedDetection);
  // With the flag left at 1, an empty result of this unaided pass would look to
  // TimeSyncCheckReProcessingReq like aided satellites that were lost, and would request another
  // reprocessing.
  cs.earlier.aidedDetectionFound = 0;
  cs.satsToCollect = d->config.coldStartMaxSatellitesForSearch;
  // Only the requested length changes, since the samples are already captured and snapLength still
  // describes them. Stage 1, for example, asks for 64 ms.
  const u16 length = QkReprocessingLength(cs.tow.reprocessingStage);
  if (length != 0) r.requestedLength = length;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aKv,%d,%d,%d",
                        static_cast<int>(cs.tow.reprocessingStage), r.requestedLength,
                        cs.satsToCollect);
  return EQkOk;
}

// An abort gives false, as a successful aided pass does, so in the two-pass machine either one
// skips rows 7 to 9 and lands on the terminating row.
int DetectSatelliteWithoutAidingCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  return d->rawResults.state == 0 || !Holds(d->rawResults) ? 1 : 0;
}

// Leaves both length fields alone, so the snap uses what the request already holds, for example
// the lengths set by ReProcessingCond.
int FindingSatellitesPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  r.aiding = r.searchAiding;
  r.captureMode = kQkCaptureRaw;
  r.sampleRate = kRawSamplesPerMs;
  r.blockLength = 0;
  r.gridPeriod = kRawGridPeriod;
  r.gridOffset = kRawGridOffsetS;
  r.sampleFormat = 1;
  return EQkOk;
}

int FindingSatelitesSMCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  return Holds(d->rawResults) ? 0 : 1;
}

int VerifySatelitesSMCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  return d->coldStart.earlier.verification == 0 ? 1 : 0;
}

// The condition has a side effect: each true evaluation overwrites the saved pair with the current
// lengths. With 8 satellites they are saved; with 9 the earlier pair stays. The previous result is
// ignored.
int SendAdditionNcfixSMCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  if (d->rawResults.count > kMostForAdditionSearch) return 0;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aL5");
  d->coldStart.savedSnapLength = d->snapRequest.snapLength;
  d->coldStart.savedRequestedLength = d->snapRequest.requestedLength;
  return 1;
}

int TimeSyncCheckResults(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  if (Holds(d->rawResults)) return EQkOk;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aKZ,%d,%d", d->rawResults.state,
                        d->snapRequest.requestedLength);
  return EQkGeneralError;
}

// Acts when the aided pass had found satellites but the results are now empty. The stage stays as
// it is; the reprocess flag set here is consumed by ReProcessingCond, which picks the length.
// Clearing the found flag makes a second call return 0.
int TimeSyncCheckReProcessingReq(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  if (cs.earlier.aidedDetectionFound != 1 || Holds(d->rawResults)) return EQkOk;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aKY,%d",
                        static_cast<int>(cs.tow.reprocessingStage));
  cs.earlier.aidedDetectionFound = 0;
  cs.earlier.reprocess = 1;
  d->snapRequest.aiding = TQkAidingList{};
  cs.satsToCollect = d->config.coldStartMaxSatellitesForSearch;
  return EQkGeneralError;
}

int ReProcessingCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  TQkColdStartState& cs = d->coldStart;
  TQkSnapRequest& r = d->snapRequest;
  // Taken at stage 0 only, and it raises the stage, so it cannot repeat until the stage is reset.
  // With 2 satellites and both flags 0, the lengths become 64 ms; the next call, at stage 1
  // without the flag, returns false.
  if (d->rawResults.count <= kFewSatellites && cs.tow.reprocessingStage == 0 &&
      cs.earlier.aidedDetectionFound == 0 && cs.earlier.reprocess == 0) {
    cs.tow.reprocessingStage = 1;
    SetLengths(r, kStage1LengthMs);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aKQ");
    return 1;
  }
  // The explicit request is used up here, so one request gives one repeat. It keeps the stage: at
  // stage 0 both lengths become 16 ms. A stage without a length keeps the old lengths and still
  // returns true.
  if (cs.earlier.reprocess != 1) return 0;
  cs.earlier.reprocess = 0;
  const u16 length = QkReprocessingLength(cs.tow.reprocessingStage);
  if (length != 0) SetLengths(r, length);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aKQ");
  return 1;
}

int DetectWithoutAidingInSnap(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  // The engine's detection hands its search the saved-aiding marker as the number of
  // satellites wanted; with 0 it searches only the (now empty) aiding list.
  const u8 marker = d->savedAidingMarker;
  // satsToCollect comes from PrepareToDetectSatellitesWithoutUsingAiding, which must have run
  // first. A count of 0 is raised to 1, because 0 would limit the search to the aiding list. The
  // marker is borrowed for this call and put back whatever the result.
  d->savedAidingMarker = d->coldStart.satsToCollect != 0 ? d->coldStart.satsToCollect : 1;
  const int rc = DetectAutonomousSatellitesInSnap(user, context, previous);
  d->savedAidingMarker = marker;
  return rc;
}

// Turns any previous result except an abort into 0, so an earlier -3 does not travel further.
int CheckTimeSyncModeExit(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  return EQkOk;
}

int CalculateAidingCond(void*, void*, int, int) { return 0; }

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;
constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;

// The row stores the helper as an untyped pointer; it must be cast back to TQkAidingHelper before
// it is called.
void* Helper(TQkAidingHelper helper) { return reinterpret_cast<void*>(helper); }

// Targets are zero-based row indices, so inserting or removing a row means renumbering these
// tables. Row 10 terminates the detection, which is why failures go there instead of leaving the
// machine directly.
const Tr kTo10[] = {{kQkStateAnyFailure, 10}};
// A false condition falls through to the next row: rows 7-9 run only after an aided pass
// that found nothing.
const Cond kTo8[] = {{DetectSatelliteWithoutAidingCond, 8}};
// Rows 8 and 9 repeat the test of row 7 because a false condition skips just one row; without it,
// row 8 would run after a successful aided pass.
const Cond kTo9[] = {{DetectSatelliteWithoutAidingCond, 9}};
const Cond kToEnd[] = {{DetectSatelliteWithoutAidingCond, 10}};
// CreateReqSatsList appears twice because row 7 empties the aiding list and changes the number of
// satellites wanted, so the list from row 3 no longer fits. Row 9 bears the name of the engine
// action it wraps, so rows 5 and 9 cannot be told apart by name.
const Row kTwoPassRows[] = {
    {kActionTr, {.action = DetectSatellitesPrepareSnap}, 0, nullptr, 1, kTo10, nullptr, "DetectSatellitesPrepareSnap"},
    {kActionTr, {.action = RequestNoneTrackingSnap}, 0, nullptr, 1, kTo10,
     Helper(DetectAutonomousSatellitesAidingHelper), "RequestNoneTrackingSnap"},
    {kActionTr, {.action = FmServiceSnapWait}, 0, nullptr, 1, kTo10, nullptr, "FmServiceSnapWait"},
    {kActionTr, {.action = CreateReqSatsList}, 0, nullptr, 1, kTo10, nullptr, "CreateReqSatsList"},
    {kAction, {.action = SetUncertaintyRangePreProcessing}, 0, nullptr, 0, nullptr, nullptr, "SetUncertaintyRangePreProcessing"},
    {kActionTr, {.action = DetectAutonomousSatellitesInSnap}, 0, nullptr, 1, kTo10, nullptr, "DetectAutonomousSatellitesInSnap"},
    {kAction, {.action = SetUncertaintyRangePostProcessing}, 0, nullptr, 0, nullptr, nullptr, "SetUncertaintyRangePostProcessing"},
    {kActionTr, {.action = PrepareToDetectSatellitesWithoutUsingAiding}, 1, kTo8, 1, kTo10, nullptr,
     "PrepareToDetectSatellitesWithoutUsingAiding"},
    {kActionTr, {.action = CreateReqSatsList}, 1, kTo9, 1, kTo10, nullptr, "CreateReqSatsList"},
    {kAction, {.action = DetectWithoutAidingInSnap}, 1, kToEnd, 0, nullptr, nullptr, "DetectAutonomousSatellitesInSnap"},
    {kAction, {.action = DetectSatellitesTerminate}, 0, nullptr, 0, nullptr, nullptr, "DetectSatellitesTerminate"},
};

}  // namespace

// The extern declaration in the included header gives this const object external linkage; without
// it the name would be local to this source.
const TQkStateMachine DetectAidingAndAutonomousSatellitesSM = {
    "DetectAidingAndAutonomousSatellitesSM", kTwoPassRows, QkStateMachineRows(kTwoPassRows)};
