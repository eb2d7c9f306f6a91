// Entry points of the tracking navigation and its solution machines.
#include "tracknav/tracking_api.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/aiding_codecs.h"
#include "position/coarse_time_fix.h"
#include "position/delays.h"
#include "position/fix_prediction.h"
#include "position/height_lookup.h"
#include "position/predicted_sat_info.h"
#include "position/snapshot_fix.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "records/raw_results.h"
#include "tracknav/kalman_model.h"
#include "tracknav/measurement_prep.h"
#include "tracknav/standing.h"

namespace {
constexpr u32 kModule = kQkKalmanLogModule;
constexpr float kTropoHumidity = 60.0f;  // %
constexpr float kErrorAfterCreate = 30.0f;       // m
// Replaces the solution's own error estimate when a run ends with a drift decision or an altitude
// recalculation, so the caller sees 1,000 m whatever the filter computed.
constexpr float kErrorOfFailedSolution = 1000.0f;  // m
constexpr double kDopNotComputed = 99.0;
constexpr u16 kPositionDelayMaxMs = 1000;
constexpr u32 kStartModeKeepDecisions = 6;
constexpr double kHalfWeek = 302400.0;
// Two folds of kHalfWeek make one week, 604,800 s. Only a difference within 50 s of a full week
// counts as a week rollover; smaller jumps are kept as real intervals.
constexpr double kFoldAbove = 604750.0;

// Output flags of a tracking solution.
constexpr u32 kOutBiasReported = 0x4;
// Raised from altitudeRecalculation, not from a regression field.
constexpr u32 kOutRegressionReset = 0x20;
constexpr u32 kOutDriftDecision = 0x1000;
constexpr u32 kOutCoarseMarker = 0x8000;
constexpr u8 kNavFlagCourseInvalid = 0x10;
constexpr s32 kNavStatusNoFix = 2;

// The three regression thresholds' bounds (single precision) and the fixed fourth.
constexpr float kThresholdLow[3] = {0.7f, 1.6f, 3.6f};
// The ranges do not overlap: 0.7..1.5, 1.6..3.5, 3.6..6.5, then the fixed 7.0. The four clamped
// thresholds therefore always rise strictly, whatever the caller passes; keep the gaps when
// changing a bound.
constexpr float kThresholdHigh[3] = {1.5f, 3.5f, 6.5f};
constexpr float kThresholdFourth = 7.0f;

bool Bit(u32 word, int bit) { return ((word >> bit) & 1u) != 0; }

// Copies each bit of the flags word into its own field.
void UnpackFlags(TQkTracking* t, u32 flags) {
  // The whole word is kept beside the single fields, so bits without a field here (0, 2 and 5
  // among the low ones) can still be read from it.
  t->flagsWord = flags;
  t->flagReportBias = Bit(flags, 1);
  t->flagStartTraject = Bit(flags, 3);
  t->flagResetAllowed = Bit(flags, 4);
  t->flagStanding = Bit(flags, 6);
  t->flag7 = Bit(flags, 7);
  t->flag8 = Bit(flags, 8);
  t->flagWideMode = Bit(flags, 9);
  t->flag10 = Bit(flags, 10);
  t->flag11 = Bit(flags, 11);
}

// The coarse-time variants also read bits 13 and 16 and keep the word with bit 0 set.
void UnpackCoarseFlags(TQkTracking* t, u32 flags) {
  UnpackFlags(t, flags | 1u);
  t->flagCoarseAccept = Bit(flags, 13);
  t->flagCoarseKeep = Bit(flags, 16);
  // The fix reads them as the coarse-time bytes "accept/keep without velocity".
  t->coarseTime[0] = t->flagCoarseAccept;
  t->coarseTime[3] = t->flagCoarseKeep;
}

// The finite test comes first, so NaN and both infinities give the low bound. For i = 0, 0.2 gives
// 0.7, 1.0 stays 1.0 and 2.0 gives 1.5.
float ClampThreshold(float v, int i) {
  if (!std::isfinite(v) || v < kThresholdLow[i]) return kThresholdLow[i];
  return v > kThresholdHigh[i] ? kThresholdHigh[i] : v;
}

// Folds "no engine" and "engine without a context" into one null, so the entry points need a
// single test.
TQkTracking* TrackingOf(TQkAgpsData* engine) {
  return engine != nullptr ? engine->tracking : nullptr;
}

// Clears the whole pad; false when it is missing or short of the solutions' requirement.
bool ClearPad(TQkTracking* t) {
  // The null test must precede the memset. A pad that is too short is still zeroed over its own
  // length before the size test reports it.
  if (t->workPad == nullptr) return false;
  std::memset(t->workPad, 0, t->workPadSize);
  return t->workPadSize >= kQkTrackingMngrMemSize;
}

// Warns and lets the run go on, which is how the coarse-time entry points treat a missing or short
// pad; QkTrackingNavigationPosition calls ClearPad itself and stops instead.
void Pad(TQkTracking* t, const char* fn, const char* format) {
  if (ClearPad(t)) return;
  qkxlog_with_arguments(QKLOG_WARNING, kModule, fn, format,
                        static_cast<int>(kQkTrackingMngrMemSize), static_cast<int>(t->workPadSize));
}

// The coarse-time fix row: the fix steps take the tracking context and the quality control.
int CoarseTimeFFixRow(void* user, void* engine, int previous) {
  // Adapts the fix to the state-machine signature: the machine hands over the engine, while the
  // fix expects a TQkFixContext. That context lives on this stack frame and is valid only during
  // the call.
  TQkAgpsData* d = static_cast<TQkAgpsData*>(engine);
  if (d == nullptr || d->tracking == nullptr) return EQkGeneralError2;
  const TQkFixContext context{d->tracking, &d->navQc};
  return CoarseTimeFFixSolution(user, &context, previous);
}

// Selects three things in CoarsePosition: the log format, the state machine and the
// initial-position mode.
enum EPositionVariant { kOffboard, kGeoTag, kInitialPosition };

// Common body of the coarse-time entry points.
void CoarsePosition(EPositionVariant variant, TQkAgpsData* engine, const TQkRawResults* raw,
                    TQkNavResult* result, float* errorEstimate, u32 altitudeMode, u32 flags,
                    u16 positionDelayMs, u32* outputFlags, const char* fn) {
  // Takes a private copy of the snap, resets the per-run fields, runs the variant's state machine
  // and hands back the error estimate and marker. The machine's return code is not passed on, so
  // callers learn the outcome from the navigation result, the error estimate and the output flags.
  TQkTracking* t = TrackingOf(engine);
  if (t == nullptr || raw == nullptr || result == nullptr || errorEstimate == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "a1dB");
    return;
  }
  // Here the output flags start from zero on each call, whereas QkTrackingNavigationPosition
  // updates the word the caller passes in.
  if (outputFlags != nullptr) *outputFlags = 0;
  TQkRawResults copy{};
  // The context only borrows the caller's result. Unlike rawResults, this pointer stays set after
  // the run, until the next call replaces it.
  t->navResult = result;
  CopyRawResults(raw, &copy);
  t->rawResults = &copy;
  // The delay goes from milliseconds to seconds: 250 gives 0.25 and 1,000 gives 1.0. Anything
  // above the limit is dropped rather than clamped, so 1,001 gives 0.
  t->positionDelay = positionDelayMs <= kPositionDelayMaxMs ? positionDelayMs / 1000.0 : 0.0;
  const char* padFormat = variant == kOffboard ? "e2i,%i,%i"
                          : variant == kGeoTag ? "d34,%i,%i"
                                               : "d36,%i,%i";
  Pad(t, fn, padFormat);
  t->altitudeAidingMode = altitudeMode;
  t->preparationFailure[0] = 0;
  t->preparationFailure[1] = 0;
  UnpackCoarseFlags(t, flags);
  // Cleared before the run, so that a non-zero marker afterwards can only come from this run.
  t->coarseTimeMarker = 0;
  // The machine names do not match the variants: the offboard variant keeps this three-row
  // coarse-time machine, with its Kalman initialisation, while the geotag variant takes the
  // two-row machine named OffBoard.
  const TQkStateMachine* machine = &kQkCoarseTimeNavSolutionSM;
  if (variant == kOffboard) {
    t->coarseTimeInitialPositionMode = 0;
  } else {
    // Bit 14 is read for the geotag and initial-position variants only; an offboard run leaves the
    // field as it was.
    t->flagCoarseBit14 = Bit(flags, 14);
    t->coarseTimeInitialPositionMode = variant == kInitialPosition ? 1 : 0;
    machine = variant == kInitialPosition ? &kQkCoarseTimeInitialPositionSM
                                          : &kQkOffBoardNavSolutionSM;
  }
  QkStateMachineRun(machine, engine, 0);
  // The copy is a local of this function, so the context must drop its pointer before returning.
  t->rawResults = nullptr;
  *errorEstimate = t->errorEstimate;
  if (outputFlags != nullptr && t->coarseTimeMarker != 0) *outputFlags |= kOutCoarseMarker;
}

// The 4 is an index into kSolutionRows, where row 4 is the terminate action. Inserting or removing
// a row before it means changing this number too.
constexpr TQkStateMachineTransition kToTerminate[] = {{kQkStateAnyFailure, 4}};

const TQkStateMachineState kPrepareRows[] = {
    {EQkStateKindAction, {PrepareForNavSolutionCalculation}, 0, nullptr, 0, nullptr, nullptr,
     "PrepareForNavSolutionCalculation"}};

// A failure in the initialisation or in either filter skips the remaining steps, fusion included,
// and goes straight to the terminate row. Termination therefore also sees failed snaps and can
// count them and still write a status to the result.
const TQkStateMachineState kSolutionRows[] = {
    {EQkStateKindActionWithTransitions, {TrackingNavSolutionInit}, 0, nullptr, 1, kToTerminate,
     nullptr, "TrackingNavSolutionInit"},
    {EQkStateKindActionWithTransitions, {RunKalmanVelocity}, 0, nullptr, 1, kToTerminate,
     nullptr, "RunKalmanVelocity"},
    {EQkStateKindActionWithTransitions, {RunKalmanCombinedRangeVelocity}, 0, nullptr, 1,
     kToTerminate, nullptr, "RunKalmanCombinedRangeVelocity"},
    {EQkStateKindAction, {FusionKalmanFilters}, 0, nullptr, 0, nullptr, nullptr,
     "FusionKalmanFilters"},
    {EQkStateKindAction, {TrackingNavSolutionManagerTerminate}, 0, nullptr, 0, nullptr, nullptr,
     "TrackingNavSolutionManagerTerminate"}};

// One full tracking snap: the measurements are prepared by a nested machine, then the filter is
// initialised, then the nested solution machine runs to its own termination.
const TQkStateMachineState kTrackingRows[] = {
    {EQkStateKindNested, {.machine = &kQkPrepareForNavSolutionSM}, 0, nullptr, 0, nullptr,
     nullptr, ""},
    {EQkStateKindAction, {TrackingNavSolutionKalInit}, 0, nullptr, 0, nullptr, nullptr,
     "TrackingNavSolutionKalInit"},
    {EQkStateKindNested, {.machine = &kQkTrackingNavSolution}, 0, nullptr, 0, nullptr, nullptr,
     ""}};

// These rows are copied by value from the tables above and copied again into the tables below.
// Within one file initialisers run in order of definition, so this order has to stay.
const TQkStateMachineState kPrepareRow = kPrepareRows[0];
const TQkStateMachineState kKalInitRow = kTrackingRows[1];
const TQkStateMachineState kCoarseFixRow = {
    EQkStateKindAction, {CoarseTimeFFixRow}, 0, nullptr, 0, nullptr, nullptr,
    "CoarseTimeFFixSolution"};

const TQkStateMachineState kCoarseTimeRows[] = {kPrepareRow, kKalInitRow, kCoarseFixRow};
// Differs from the coarse-time rows only in leaving out the Kalman initialisation.
const TQkStateMachineState kOffBoardRows[] = {kPrepareRow, kCoarseFixRow};
const TQkStateMachineState kInitialPositionRows[] = {
    kPrepareRow,
    {EQkStateKindAction, {CoarseTimeInitialPosition}, 0, nullptr, 0, nullptr, nullptr,
     "CoarseTimeInitialPosition"},
    kPrepareRow, kCoarseFixRow};
}  // namespace

// The last member of each machine is its row count, written by hand. It must change together with
// the array, or the machine would miss rows or read past the end.
const TQkStateMachine kQkPrepareForNavSolutionSM = {"PrepareForNavSolutionSM", kPrepareRows, 1};
const TQkStateMachine kQkTrackingNavSolution = {"TrackingNavSolution", kSolutionRows, 5};
const TQkStateMachine kQkTrackingNavSolutionSM = {"TrackingNavSolutionSM", kTrackingRows, 3};
const TQkStateMachine kQkCoarseTimeNavSolutionSM = {"CoarseTimeNavSolutionSM", kCoarseTimeRows,
                                                    3};
const TQkStateMachine kQkOffBoardNavSolutionSM = {"OffBoardNavSolutionSM", kOffBoardRows, 2};
const TQkStateMachine kQkCoarseTimeInitialPositionSM = {"CoarseTimeInitialPositionSM",
                                                        kInitialPositionRows, 4};

int CoarseTimeInitialPosition(void*, void*, int) { return EQkNotSupported; }

// Stores the pointers and takes no ownership. Only the context itself is checked: a null or short
// pad is accepted here and noticed when a solution clears the pad.
int QkTrackingSetWorkPadParams(TQkTracking* t, u8* pad, u32 padSize,
                               TQkPredictedSatInfo* predicted, TQkHistory* history, void* user) {
  if (t == nullptr) return EQkInvalidArgument;
  t->workPad = pad;
  t->workPadSize = padSize;
  t->predicted = predicted;
  t->history = history;
  t->user = user;
  return EQkOk;
}

// Sets up a context for its first use or again for a restart. The order matters: surviving values
// are saved, the record is optionally cleared, services and defaults are written, and only then
// are the saved values put back. A platform type above 2 is logged and treated as 0, not refused.
int QkTrackingCreate(TQkTracking* t, u8* pad, u32 padSize, TQkPredictedSatInfo* predicted,
                     float clockDrift, TQkEcef startPosition, TQkHistory* history,
                     u32 platformType, u16 entrySpeed, void* user, s16 clearAll,
                     s16 initialAltitude, u32 createFlags, u32 startMode, void* heightDatabase) {
  static const char* const kFn = "QkTrackingCreate";
  if (t == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dB");
    return EQkInvalidArgument;
  }
  // 1. what survives a re-creation
  const double clockBias = t->carriedClockBias;
  // These values go into locals because the clear below wipes the whole record; they are written
  // back in step 6.
  const double drift = t->clockDrift;
  const u8 velocityMarker = t->coarseTime[2];
  const s16 arm = t->altitudeArm;
  const s16 largeChange = t->altitudeLargeChange;
  const s16 regressionBase = t->altitudeRegressionBase;
  const s32 collection = t->altitudeCollection;
  const s32 modeWord = t->altitudeModeWord;
  // 2.
  if (clearAll == 1) {
    // Happens only for exactly 1. With any other value, members that are not assigned below keep
    // what the previous run left in them.
    std::memset(static_cast<void*>(t), 0, sizeof(TQkTracking));
    t->epochCounter = 0;
    t->kalmanPhaseCounter = 0;
  }
  // 3. position and services
  t->userEcef = startPosition;
  t->previousFusedEcef = startPosition;
  t->fallbackEcef = startPosition;
  // The aiding predicts about the reference point: before a first fix moves it, it is the
  // start position (a cleared point would predict from the Earth's centre).
  if (t->referencePoint.x == 0.0 && t->referencePoint.y == 0.0 && t->referencePoint.z == 0.0) {
    // A point that is exactly zero on all three axes counts as unset. On a re-creation without
    // clearing, an existing reference point is kept even if the start position differs.
    t->referencePoint = startPosition;
  }
  QkTrackingSetWorkPadParams(t, pad, padSize, predicted, history, user);
  // The history is kept, but what it holds so far was solved by the context before this one.
  t->ownHistoryRecords = 0;
  t->heightDatabase = static_cast<TQkHeightDatabase*>(heightDatabase);
  t->clockDriftF = clockDrift;
  // 4. static navigation
  if (platformType > 2) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dG,%i", static_cast<int>(platformType));
    platformType = 0;
  }
  QkTrackingStaticNavParamsSet(t, platformType, entrySpeed);
  // 5. defaults
  t->initialisationRequest = 1;
  // Set on every creation, with or without a clear, so failure counts and thresholds of an earlier
  // run do not carry over.
  t->failedSolutions = 0;
  t->emptySnaps = 0;
  t->filterReinitialised = 0;
  t->lsqRejected = 0;
  t->rangeFailure = 0;
  t->outlierThreshold = 200.0f;
  t->dopplerJump = 3.0;
  t->errorEstimate = kErrorAfterCreate;
  t->altitudeEstimate = 50.0f;
  t->rememberedSatellites = -1;
  t->databaseQuality = -1;
  t->flagResetAllowed = 1;
  t->altitudeMode = kQkDefaultAltitudeMode;
  t->hdop = 0.0;
  t->pdop = 0.0;
  t->vdop = 0.0;
  // 6. clock terms and the decisions of a kept start
  t->carriedClockBias = clockBias;
  // Bit 0 makes a difference only after a clear: when set, the drift stays at zero; when not set,
  // the old drift returns. The clockDrift argument goes into clockDriftF and does not touch this
  // value.
  if ((createFlags & 1u) == 0) t->clockDrift = drift;
  t->coarseTime[2] = velocityMarker;
  // Start mode 6 continues with the altitude decisions saved in step 1 and asks for no
  // reinitialisation. Other modes do not write them back, so after a clear they begin at zero.
  if (startMode == kStartModeKeepDecisions) {
    t->altitudeArm = arm;
    t->altitudeLargeChange = largeChange;
    t->altitudeRegressionBase = regressionBase;
    t->altitudeCollection = collection;
    t->altitudeModeWord = modeWord;
    t->reinitialisationDecision = 0;
  } else {
    t->reinitialisationDecision = 1;
  }
  // The fixes read the altitude mode from the word (1, 2 or 4). Left cleared it named no
  // mode, and a three-satellite fix ran without its altitude row: three equations in four
  // unknowns, solved to a point kilometres from the receiver.
  const s32 word = t->altitudeModeWord;
  // Must follow the restore above, so that a word carried over from the last run is checked as
  // well: a restored 4 stays, while 0 or 3 becomes the default.
  if (word != 1 && word != 2 && word != 4) t->altitudeModeWord = static_cast<s32>(kQkDefaultAltitudeMode);
  // 7. initial altitude
  t->initialAltitude = initialAltitude;
  t->initialAltitudeF[0] = initialAltitude;
  t->initialAltitudeF[1] = initialAltitude;
  t->altitudeCorrection = initialAltitude;
  // The altitude row of the snapshot and coarse-time fixes holds the height to the aiding
  // altitude unless the terrain database answers: it starts at the initial altitude (left at
  // 0 it pulled every altitude-aided fix towards sea level).
  t->aidingAltitude = initialAltitude;
  t->aidingAltitudeQuality = kQkHeightQualityNone;
  // 8. atmosphere
  TQkIonosphereData ionoCopy{};
  // Points at the copy until the read fails; then null is passed on, so that the zeroed copy is
  // not taken for real ionosphere data.
  const TQkIonosphereData* iono = &ionoCopy;
  if (QkPredictedSatInfoGetIonoData(predicted, &ionoCopy) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dE");
    iono = nullptr;
  }
  // This is the return value of the whole creation. By this point the context is already filled,
  // and the troposphere model is still set up when the scaling fails.
  const int result = IonosphereParamsScale(iono, &t->ionosphere);
  InitTropo(&t->tropo, kTropoHumidity);
  return result;
}

// Solves one tracking snap: it loads the inputs into the context, runs the tracking machine and
// copies the outcome back. Outputs are written whatever code the machine returns. The altitude is
// cut towards zero and held in the s16 range, since converting an out-of-range float is undefined:
// 123.9 gives 123, -3.7 gives -3 and 40,000 gives 32,767. A non-finite altitude leaves the
// caller's value as it was.
int QkTrackingNavigationPosition(TQkAgpsData* engine, u32, const TQkRawResults* raw,
                                 TQkNavResult* result, float* errorEstimate,
                                 TQkStartTrajectory start, u32 altitudeMode, u32 flags,
                                 u32 dopWord, u16 positionDelayMs, u32* altitudeDecision,
                                 s16* altitude, u32* outputFlags, const void* regressionParams) {
  static const char* const kFn = "QkTrackingNavigationPosition";
  TQkTracking* t = TrackingOf(engine);
  // Every pointer named here is required; regressionParams alone may be null.
  if (t == nullptr || raw == nullptr || result == nullptr || errorEstimate == nullptr ||
      altitudeDecision == nullptr || altitude == nullptr || outputFlags == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dB");
    return EQkInvalidArgument;
  }
  // 1. the working copy of the snap
  TQkRawResults copy{};
  t->navResult = result;
  CopyRawResults(raw, &copy);
  t->rawResults = &copy;
  // 2. inputs
  t->driftDecision = 0;
  t->startTraject = TQkStartTrajectory{};
  // Copies the nine terms that are used; the other eight stay zero, whatever the caller put there.
  for (int i : {0, 1, 2, 6, 7, 8, 12, 14, 16}) t->startTraject.terms[i] = start.terms[i];
  // An in-and-out value: the caller's decision enters the context here and the context's decision
  // is written back after the run.
  t->altitudeDecision = *altitudeDecision;
  t->altitudeAidingMode = altitudeMode;
  // 3. regression thresholds
  const auto* params = static_cast<const TQkNavOutputParams*>(regressionParams);
  // Without parameters each threshold is fed 0.0 and ends at its low bound: 0.7, 1.6 and 3.6.
  for (int i = 0; i < 3; ++i) {
    t->speedThreshold[i] =
        ClampThreshold(params != nullptr ? params->lowVelocityThreshold[i] : 0.0f, i);
  }
  t->speedThreshold[3] = kThresholdFourth;
  if (params != nullptr) SetNavOutputParams(t, params);
  // 4.
  t->positionDelay = positionDelayMs <= kPositionDelayMaxMs ? positionDelayMs / 1000.0 : 0.0;
  // 5. the work pad
  if (!ClearPad(t)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dC,%i,%i",
                          static_cast<int>(kQkTrackingMngrMemSize),
                          static_cast<int>(t->workPadSize));
    // On this early exit the caller's result, error estimate, altitude and output flags are all
    // left unwritten.
    t->rawResults = nullptr;
    return EQkNoMemory;
  }
  // 6.
  if (t->epochCounter == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1dA,%6.6f,%6.6f,%6.6f", t->userEcef.x,
                          t->userEcef.y, t->userEcef.z);
  }
  // 7.
  t->preparationFailure[0] = 0;
  t->preparationFailure[1] = 0;
  UnpackFlags(t, flags);
  t->dopWord = dopWord;
  // The run starts with 99 in both the context and the result, so a snap that ends before its DOPs
  // are computed does not show those of an earlier one.
  t->bcEphemerisHdop = kDopNotComputed;
  t->bcEphemerisPdop = kDopNotComputed;
  result->hdop = kDopNotComputed;
  result->pdop = kDopNotComputed;
  // 8.
  const int rc = QkStateMachineRun(&kQkTrackingNavSolutionSM, engine, 0);
  t->rawResults = nullptr;
  // 9. outputs
  if (std::isfinite(t->altitude)) {
    *altitude = static_cast<s16>(std::clamp(std::trunc(t->altitude), -32768.0f, 32767.0f));
  }
  *altitudeDecision = t->altitudeDecision;
  // Starts from the caller's word. The drift and regression bits are only ever added, the bias bit
  // is set or cleared to match this run, and all other bits pass through.
  u32 out = *outputFlags;
  if (t->driftDecision != 0) {
    out |= kOutDriftDecision;
    t->errorEstimate = kErrorOfFailedSolution;
  }
  if (t->altitudeRecalculation == 1) {
    out |= kOutRegressionReset;
    // Resetting the request here makes it reported once, not again on the next snap.
    t->altitudeRecalculation = 0;
    t->errorEstimate = kErrorOfFailedSolution;
  }
  if (t->clockBiasReported == 1) {
    out |= kOutBiasReported;
  } else {
    out &= ~kOutBiasReported;
  }
  *outputFlags = out;
  // Added after the run, on top of the flags the solution has left in the result.
  if (t->badVelocityState == 1 || t->covarianceReset == 1) result->flags |= kNavFlagCourseInvalid;
  *errorEstimate = t->errorEstimate;
  return rc;
}

// Has no output-flags parameter and passes null, so the coarse marker is not reported for this
// variant.
void QkOffboardNavigationPosition(TQkAgpsData* engine, u32, const TQkRawResults* raw,
                                  TQkNavResult* result, float* errorEstimate, u32 altitudeMode,
                                  u32 flags, u16 positionDelayMs) {
  CoarsePosition(kOffboard, engine, raw, result, errorEstimate, altitudeMode, flags,
                 positionDelayMs, nullptr, "QkOffboardNavigationPosition");
}

void QkCoarseTimeInitialPosition(TQkAgpsData* engine, u32, const TQkRawResults* raw,
                                 TQkNavResult* result, float* errorEstimate, u32 altitudeMode,
                                 u32 flags, u16 positionDelayMs, u32* outputFlags) {
  CoarsePosition(kInitialPosition, engine, raw, result, errorEstimate, altitudeMode, flags,
                 positionDelayMs, outputFlags, "QkCoarseTimeInitialPosition");
}

void QkGeoTagNavigationPosition(TQkAgpsData* engine, u32, const TQkRawResults* raw,
                                TQkNavResult* result, float* errorEstimate, u32 altitudeMode,
                                u32 flags, u16 positionDelayMs, u32* outputFlags) {
  CoarsePosition(kGeoTag, engine, raw, result, errorEstimate, altitudeMode, flags,
                 positionDelayMs, outputFlags, "QkGeoTagNavigationPosition");
}

// Copies the context's state out without changing it. Each of the three outputs is optional and
// skipped when null; a null context is the only error.
int QkCTSetNavData(const TQkTracking* t, TQkCTNavData* data, TQkMeasTable* table, double* dt) {
  if (t == nullptr) return EQkInvalidArgument;
  if (data != nullptr) {
    // The lengths are those of the destination arrays, so these must not be larger than the
    // 33-entry tables of the context.
    std::memcpy(data->satPositionLocal, t->satPositionLocal, sizeof data->satPositionLocal);
    std::memcpy(data->satVelocityLocal, t->satVelocityLocal, sizeof data->satVelocityLocal);
    std::memcpy(data->satPositionEcef, t->satPositionEcef, sizeof data->satPositionEcef);
    std::memcpy(data->satVelocityEcef, t->satVelocityEcef, sizeof data->satVelocityEcef);
    data->userEcef = t->userEcef;
    data->userLla = t->userLla;
    data->clockBias = t->carriedClockBias;
    data->clockDrift = t->clockDrift;
  }
  if (table != nullptr) *table = t->measTable;
  if (dt != nullptr) {
    // Each part becomes a double before subtracting, so a step backwards gives a negative interval
    // instead of wrapping in integer arithmetic.
    double d = static_cast<double>(t->snapTime.seconds) -
               static_cast<double>(t->previousSnapTime.seconds) +
               (static_cast<double>(t->snapTime.nanoseconds) -
                static_cast<double>(t->previousSnapTime.nanoseconds)) * 1e-9;
    if (d > kFoldAbove) d -= 2.0 * kHalfWeek;
    // From second 604,799 to second 1 of the next week the raw difference is -604,798; adding
    // 604,800 gives the true 2 s.
    if (d < -kFoldAbove) d += 2.0 * kHalfWeek;
    *dt = d;
  }
  return EQkOk;
}
