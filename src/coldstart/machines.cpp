// The machine tables of the unaided cold start's search, refresh, verification and result
// saving, built from the actions and conditions of their modules and the shared steps of the
// engine. A condition's target is the row taken when it is false; a transition of -39 matches
// every negative result and 0 every result of 0 or more.
#include "coldstart/refresh.h"
#include "coldstart/search.h"
#include "coldstart/shared_steps.h"
#include "coldstart/verification.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/snap_service.h"

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;

constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;
constexpr u32 kNested = EQkStateKindNested;

// The helper field of a row is an untyped pointer, so the function pointer has to be cast; whoever
// reads the field must cast it back to TQkAidingHelper before calling. In these tables only the
// RequestNoneTrackingSnap rows carry a helper.
void* Helper(TQkAidingHelper helper) { return reinterpret_cast<void*>(helper); }

// SaveSnapResultsSM.
const Cond kSaveHistory[] = {{SaveMeasureHistoryCond, 1}};
const Cond kSaveBest[] = {{SaveBestSnapResultsCond, 2}};
// Each condition leads to the row right after its own, so the two saves are skipped independently
// of each other and the termination row is reached either way.
const Row kSaveSnapResultsRows[] = {
    {kAction, {.action = SaveMeasureHistory}, 1, kSaveHistory, 0, nullptr, nullptr, "SaveMeasureHistory"},
    {kAction, {.action = SaveBestSnapResults}, 1, kSaveBest, 0, nullptr, nullptr, "SaveBestSnapResults"},
    {kAction, {.action = StateMachineTermination}, 0, nullptr, 0, nullptr, nullptr, "StateMachineTermination"},
};

// SnapProcessSM.
const Tr kTo6[] = {{kQkStateAnyFailure, 6}};
// Targets are row indexes counted from 0 within the table that uses them, and these arrays are
// shared: row 7 is the terminating row of kSnapProcessRows but the hardware recovery of
// kSearchRows. Inserting or moving a row therefore means checking the targets of every condition
// and transition used by that table.
const Tr kTo7[] = {{kQkStateAnyFailure, 7}};
// A failure up to the snap wait (rows 0 to 3) goes to the hardware recovery in row 6 and then to
// the termination. A failure in building the satellite list or sending the snap (rows 4 and 5)
// goes straight to row 7, past the recovery.
const Row kSnapProcessRows[] = {
    {kActionTr, {.action = SatellitesSearchInitialize}, 0, nullptr, 1, kTo6, nullptr, "SatellitesSearchInitialize"},
    {kActionTr, {.action = SearchSatellitesPrepareSnap}, 0, nullptr, 1, kTo6, nullptr, "SearchSatellitesPrepareSnap"},
    {kActionTr, {.action = RequestNoneTrackingSnap}, 0, nullptr, 1, kTo6,
     Helper(DetectAutonomousSatellitesAidingHelper), "RequestNoneTrackingSnap"},
    {kActionTr, {.action = FmServiceSnapWait}, 0, nullptr, 1, kTo6, nullptr, "FmServiceSnapWait"},
    {kActionTr, {.action = CreateRequiredSatellitesList}, 0, nullptr, 1, kTo7, nullptr, "CreateRequiredSatellitesList"},
    {kActionTr, {.action = SendSnapToProcess}, 0, nullptr, 1, kTo7, nullptr, "SendSnapToProcess"},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = FindingSatellitesSMTerminate}, 0, nullptr, 0, nullptr, nullptr, "FindingSatellitesSMTerminate"},
};

// RefreshSatellitesSM.
const Tr kTo5[] = {{kQkStateAnyFailure, 5}};
const Cond kNotInitialPosition5[] = {{NotInitialPositionCond, 5}};
// The snap has to be prepared, requested and waited for before the detection in row 3 can use it;
// a failure in any of these four rows ends the machine without saving. After a good detection the
// nested save runs only while NotInitialPositionCond holds, else row 5 follows directly.
const Row kRefreshRows[] = {
    {kActionTr, {.action = RefreshSatellitesPrepareSnap}, 0, nullptr, 1, kTo5, nullptr, "RefreshSatellitesPrepareSnap"},
    {kActionTr, {.action = RequestNoneTrackingSnap}, 0, nullptr, 1, kTo5,
     Helper(RefreshSatellitesAidingHelper), "RequestNoneTrackingSnap"},
    {kActionTr, {.action = RefreshSatellitesSnapWait}, 0, nullptr, 1, kTo5, nullptr, "RefreshSatellitesSnapWait"},
    {kActionTr, {.action = RefreshSatellitesSnapDetect}, 0, nullptr, 1, kTo5, nullptr, "RefreshSatellitesSnapDetect"},
    {kNested, {.machine = &SaveSnapResultsSM}, 1, kNotInitialPosition5, 0, nullptr, nullptr, ""},
    {kAction, {.action = StateMachineTermination}, 0, nullptr, 0, nullptr, nullptr, "StateMachineTermination"},
};

// SearchSatellitesSM.
const Cond kResetRequired[] = {{HardwareResetRequiredCond, 1}};
const Cond kNotInProcess3[] = {{SearchNotInProcessCond, 3}};
const Cond kRefreshDue[] = {{RefreshSatellitesCond, 6}};
// One pass of the search: an optional hardware reset, a new snap when no search is in process, a
// refresh when due, then the wait for results. A false refresh condition jumps from row 4 to row 6
// and so skips the nested refresh machine as well as the RefreshSatellites action. A failed reset,
// snap or refresh goes to row 7, leaving out the wait, and the terminating row 8 comes after the
// recovery.
const Row kSearchRows[] = {
    {kActionTr, {.action = HardwareReset}, 1, kResetRequired, 1, kTo7, nullptr, "HardwareReset"},
    {kAction, {.action = DummyState}, 0, nullptr, 0, nullptr, nullptr, "DummyState"},
    {kNested, {.machine = &SnapProcessSM}, 1, kNotInProcess3, 1, kTo7, nullptr, ""},
    {kAction, {.action = DummyState}, 0, nullptr, 0, nullptr, nullptr, "DummyState"},
    {kAction, {.action = RefreshSatellites}, 1, kRefreshDue, 0, nullptr, nullptr, "RefreshSatellites"},
    {kNested, {.machine = &RefreshSatellitesSM}, 0, nullptr, 1, kTo7, nullptr, ""},
    {kAction, {.action = WaitForResults}, 0, nullptr, 0, nullptr, nullptr, "WaitForResults"},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = SearchSatellitesSMTerminate}, 0, nullptr, 0, nullptr, nullptr, "SearchSatellitesSMTerminate"},
};

// SendTimeSyncNcfixSM.
const Row kSendTimeSyncRows[] = {
    {kAction, {.action = SatellitesSearchInitialize}, 0, nullptr, 0, nullptr, nullptr, "SatellitesSearchInitialize"},
    {kAction, {.action = SendAdditionSearchJob}, 0, nullptr, 0, nullptr, nullptr, "SendAdditionSearchJob"},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
};

// VerificationSnapProcessSM.
const Cond kNotInProcess5[] = {{SearchNotInProcessCond, 5}};
// When SearchNotInProcessCond is false, row 0 leads to row 5: the machine waits for results
// without taking another snap. A failure in rows 0 to 4 goes to row 6 instead, past that wait,
// since no snap was sent for processing.
const Row kVerificationSnapRows[] = {
    {kActionTr, {.action = DetectSatellitesPrepareSnap}, 1, kNotInProcess5, 1, kTo6, nullptr, "DetectSatellitesPrepareSnap"},
    {kActionTr, {.action = RequestNoneTrackingSnap}, 0, nullptr, 1, kTo6,
     Helper(VerificationSnapProcessAidingHelper), "RequestNoneTrackingSnap"},
    {kActionTr, {.action = FmServiceSnapWait}, 0, nullptr, 1, kTo6, nullptr, "FmServiceSnapWait"},
    {kActionTr, {.action = CreateReqSatsList}, 0, nullptr, 1, kTo6, nullptr, "CreateReqSatsList"},
    {kActionTr, {.action = SendSnapToProcess}, 0, nullptr, 1, kTo6, nullptr, "SendSnapToProcess"},
    {kAction, {.action = WaitForResults}, 0, nullptr, 0, nullptr, nullptr, "WaitForResults"},
    {kAction, {.action = DetectSatellitesTerminate}, 0, nullptr, 0, nullptr, nullptr, "DetectSatellitesTerminate"},
};

// SatellitesVerificationSM.
const Cond kSearchRequired[] = {{SearchRequiredCond, 1}};
// The first transition makes the loop: a snap that ended with 0 or more returns to row 0, where
// SearchRequiredCond is tested again. The loop is left for CheckResults when that condition
// becomes false, or for the recovery in row 2 on a negative result. The two codes match separate
// ranges, so their order does not matter.
const Tr kVerifyAgain[] = {{0, 0}, {kQkStateAnyFailure, 2}};
const Tr kTo3[] = {{kQkStateAnyFailure, 3}};
// A negative result of CheckResults goes to row 3 and so skips the hardware recovery, which
// otherwise runs before the termination.
const Row kVerificationRows[] = {
    {kNested, {.machine = &VerificationSnapProcessSM}, 1, kSearchRequired, 2, kVerifyAgain, nullptr, ""},
    {kActionTr, {.action = CheckResults}, 0, nullptr, 1, kTo3, nullptr, "CheckResults"},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = VerifySatelitesSMTerminate}, 0, nullptr, 0, nullptr, nullptr, "VerifySatelitesSMTerminate"},
};

// DetectAutonomousSatellitesSM.
const Row kDetectRows[] = {
    {kActionTr, {.action = DetectSatellitesPrepareSnap}, 0, nullptr, 1, kTo5, nullptr, "DetectSatellitesPrepareSnap"},
    {kActionTr, {.action = RequestNoneTrackingSnap}, 0, nullptr, 1, kTo5,
     Helper(DetectAutonomousSatellitesAidingHelper), "RequestNoneTrackingSnap"},
    {kActionTr, {.action = FmServiceSnapWait}, 0, nullptr, 1, kTo5, nullptr, "FmServiceSnapWait"},
    {kActionTr, {.action = CreateReqSatsList}, 0, nullptr, 1, kTo5, nullptr, "CreateReqSatsList"},
    {kActionTr, {.action = DetectAutonomousSatellitesInSnap}, 0, nullptr, 1, kTo5, nullptr, "DetectAutonomousSatellitesInSnap"},
    {kAction, {.action = DetectSatellitesTerminate}, 0, nullptr, 0, nullptr, nullptr, "DetectSatellitesTerminate"},
};

}  // namespace

// The nested rows above take the addresses of these machines before they are defined, which relies
// on their declarations in the included headers. An extern declaration there also gives these
// const objects external linkage; without it a const at namespace scope would be local to this
// source.
const TQkStateMachine SaveSnapResultsSM = {"SaveSnapResultsSM", kSaveSnapResultsRows, QkStateMachineRows(kSaveSnapResultsRows)};
const TQkStateMachine SnapProcessSM = {"SnapProcessSM", kSnapProcessRows, QkStateMachineRows(kSnapProcessRows)};
const TQkStateMachine RefreshSatellitesSM = {"RefreshSatellitesSM", kRefreshRows, QkStateMachineRows(kRefreshRows)};
const TQkStateMachine SearchSatellitesSM = {"SearchSatellitesSM", kSearchRows, QkStateMachineRows(kSearchRows)};
const TQkStateMachine SendTimeSyncNcfixSM = {"SendTimeSyncNcfixSM", kSendTimeSyncRows, QkStateMachineRows(kSendTimeSyncRows)};
const TQkStateMachine VerificationSnapProcessSM = {"VerificationSnapProcessSM", kVerificationSnapRows,
                                                   QkStateMachineRows(kVerificationSnapRows)};
const TQkStateMachine SatellitesVerificationSM = {"SatellitesVerificationSM", kVerificationRows,
                                                  QkStateMachineRows(kVerificationRows)};
const TQkStateMachine DetectAutonomousSatellitesSM = {"DetectAutonomousSatellitesSM", kDetectRows, QkStateMachineRows(kDetectRows)};
