// CONFIG branches NAV, TRACKING, HOT-START, COLD-START and UNIFIED-HOT-START.
#include <cstring>

#include "common/log.h"
#include "common/props/lookup.h"
#include "common/string.h"
#include "config/properties/accessor_rules.h"
#include "config/properties/properties.h"
#include "config/properties/tables.h"
#include "records/agps_defaults.h"

using qkprops::Data;
using qkprops::VariantFrom;
using qkprops::VariantText;

// Used in both directions: SetNavPlatform goes from name to number, GetNavPlatform from number to
// name. The numbers are stored in navPlatform and skip 1. The end entry also holds 0, the value of
// PEDESTRIAN, so the null name is what marks the end.
const TQkLookupEntry gNavPlatformType[] = {{"PEDESTRIAN", 0}, {"VEHICLE", 2}, {nullptr, 0}};

// ---- NAV ------------------------------------------------------------------------------

QK_PROP_RULE_A(NavAveraging, navAveraging, EQkVariantU16)
QK_PROP_RULE_A(PosDelayMs, posDelayMs, EQkVariantU16)

QK_PROP_SETTER(SetNavPlatform) {
  TQkAgpsData* d = Data(context);
  intptr_t platform = 0;
  // A negative lookup result means the name is not in the table. Nothing has been stored by then,
  // so a refused name leaves pending, config and configChanged as they were.
  if (QkLookupGet(gNavPlatformType, value->value.text, nullptr, &platform, nullptr) < 0) {
    // Starts as an empty string and is checked again in the call below, so the message has
    // something to print even if the current number has no name.
    const char* current = "";
    QkLookupGetKey(gNavPlatformType, d->config.navPlatform, &current);
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "SetNavPlatform", "aP4,%s,%s",
                          value->value.text ? value->value.text : "", current ? current : "");
    return EQkNotSupported;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SetNavPlatform", "aP3,%s", value->value.text);
  d->pending.navPlatform = static_cast<u8>(platform);
  // pending is written in any case, but the flag is raised only when it differs from the copy in
  // use. With VEHICLE (2) in use, PEDESTRIAN stores 0 and raises it; going back to VEHICLE stores
  // 2 and leaves the flag as it stands.
  if (d->pending.navPlatform != d->config.navPlatform) d->configChanged = 1;
  return EQkOk;
}
QK_PROP_GETTER(GetNavPlatform) {
  // Stays null if the lookup finds no name and leaves it alone, as for a stored 1. The lookup
  // result is passed on, so the caller can tell this from a valid name.
  const char* text = nullptr;
  int result = QkLookupGetKey(gNavPlatformType, Data(context)->config.navPlatform, &text);
  VariantText(out, text);
  return result;
}

namespace {
// Static-navigation values live in both copies and act at once.
template <auto M>
int SetStaticNavParam(void* context, const TQkVariant* value) {
  // M is a pointer to a tunables member, and T is that member's own type, so the variant is
  // converted once and both copies get the identical value.
  TQkAgpsData* d = Data(context);
  using T = typename qkprops::MemberOf<decltype(M)>::type;
  T v = qkprops::VariantTo<T>(value);
  // Writing pending as well keeps the copies in step; with config alone changed, pending would
  // still hold the old value. Since nothing is left to take over, configChanged is not raised.
  d->pending.*M = v;
  d->config.*M = v;
  return EQkOk;
}
}  // namespace

QK_PROP_SETTER(SetStaticNavEntrySpeed) {
  // The field is fixed at compile time, so the three static-navigation setters differ in nothing
  // but the member they name.
  return SetStaticNavParam<&TQkAgpsTunables::staticNavEntrySpeed>(context, value);
}
QK_PROP_SETTER(SetStaticNavExitSpeed) {
  return SetStaticNavParam<&TQkAgpsTunables::staticNavExitSpeed>(context, value);
}
QK_PROP_SETTER(SetStaticNavRange) {
  return SetStaticNavParam<&TQkAgpsTunables::staticNavRange>(context, value);
}
QK_PROP_GETTER(GetStaticNavEntrySpeed) {
  // The variant type matches the row in the NAV table: U16 for the two speeds, U32 for the range.
  return qkprops::GetApplied<&TQkAgpsTunables::staticNavEntrySpeed>(context, out, EQkVariantU16);
}
QK_PROP_GETTER(GetStaticNavExitSpeed) {
  return qkprops::GetApplied<&TQkAgpsTunables::staticNavExitSpeed>(context, out, EQkVariantU16);
}
QK_PROP_GETTER(GetStaticNavRange) {
  return qkprops::GetApplied<&TQkAgpsTunables::staticNavRange>(context, out, EQkVariantU32);
}

QK_PROP_SETTER(SetInitialAlt) {
  TQkAgpsData* d = Data(context);
  // A nonzero week means the last valid position carries a time, and such a position is not
  // overwritten by a configured altitude. The call still returns success, so a caller must read
  // the value back to see whether it was taken.
  if (d->lastValidPosition.timestamp.week != 0) return EQkOk;
  d->lastValidPosition.altitude = value->value.s16Value;
  return EQkOk;
}
QK_PROP_GETTER(GetInitialAlt) {
  // The cast brings altitude to the s16 that both the variant type and the INITIAL-ALT row state.
  VariantFrom(out, EQkVariantS16, static_cast<s16>(Data(context)->lastValidPosition.altitude));
  return EQkOk;
}

QK_PROP_SETTER(SetHiMapEnable) {
  TQkAgpsData* d = Data(context);
  if (value->value.boolValue != 0) {
    // The switch is one bit of fmState, a word that also holds the OUTPUT-FIRST-FIX bit, so it is
    // set and cleared by mask and not by assigning the word. It acts at once, without pending or
    // configChanged.
    QkAgpsWordOr(d->fmState, kQkFmStateHiMapEnabled);
  } else {
    QkAgpsWordClear(d->fmState, kQkFmStateHiMapEnabled);
  }
  return EQkOk;
}
QK_PROP_GETTER(GetHiMapEnable) {
  // Loads the word through the same family of helpers that the setter uses, then reduces the
  // masked bit to true or false.
  VariantFrom(out, EQkVariantBool, (QkAgpsWordLoad(Data(context)->fmState) & kQkFmStateHiMapEnabled) != 0);
  return EQkOk;
}

// Copies a text into a 260-character member, truncating a longer one (with a warning).
int QkPropCopyPath(char* target, const char* text, const char* function) {
  // A missing text is refused before target is touched, so the old path survives. An empty text is
  // valid and clears the path.
  if (text == nullptr) return EQkInvalidArgument;
  size_t length = std::strlen(text);
  // The comparison includes equality because the terminator needs a place too: 259 characters fit,
  // while 260 are cut to 259 with the terminator at index 259.
  if (length >= kQkAgpsPathSize) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, function, "aPv,%u",
                          static_cast<unsigned>(length));
    length = kQkAgpsPathSize - 1;
  }
  // memmove also copes with a text that lies inside target itself, which memcpy would not allow.
  std::memmove(target, text, length);
  // The copy above leaves out the terminator, so it has to be written separately for cut and uncut
  // texts alike.
  target[length] = '\0';
  return EQkOk;
}

QK_PROP_SETTER(SetHiMapName) {
  // The last argument is the function name that a truncation warning is logged under, so the
  // shared helper still shows which setting was cut.
  return QkPropCopyPath(Data(context)->hiMapName, value->value.text, "SetHiMapName");
}
QK_PROP_GETTER(GetHiMapName) {
  // hiMapName sits in the data record itself, outside the pending and config copies, so a new name
  // is visible here right after the setter.
  VariantText(out, Data(context)->hiMapName);
  return EQkOk;
}

// These rules supply the Get and Set pairs for the DOP and HEADING-REPORT tables. The type in the
// last argument must be the same as in the row that uses the pair.
QK_PROP_RULE_M(MaxSatForDopLimit, maxSatForDopLimit, EQkVariantU16)
QK_PROP_RULE_M(GdopLimit, gdopLimit, EQkVariantFloat)
QK_PROP_RULE_M(HdopLimit, hdopLimit, EQkVariantFloat)
QK_PROP_RULE_M(VdopLimit, vdopLimit, EQkVariantFloat)
QK_PROP_RULE_M(HdopLimit3Sats, hdopLimit3Sats, EQkVariantFloat)
QK_PROP_RULE_M(HdopLimit4Sats, hdopLimit4Sats, EQkVariantFloat)
QK_PROP_RULE_M(FilterHeadingReport, filterHeadingReport, EQkVariantBool)
QK_PROP_RULE_M(MaxAllowedSpeedToDisableBasedOnNavQuality, maxAllowedSpeedToDisableBasedOnNavQuality,
               EQkVariantU32)
QK_PROP_RULE_M(MaxAllowedSpeedToDisableOnVehicleMode, maxAllowedSpeedToDisableOnVehicleMode,
               EQkVariantU32)
QK_PROP_RULE_M(MaxAllowedSpeedToDisableOnPedestrianMode, maxAllowedSpeedToDisableOnPedestrianMode,
               EQkVariantU32)

// Low-velocity thresholds 1..3 of the position regression; another index gives -8.
QK_PROP_SETTER(SetRegressPosLowVelThresh) {
  if (param1 < 1 || param1 > 3) return EQkOutOfBounds;
  // The index counts from 1 and the array from 0, so LOW_VELOCITY_THRESHOLD_2 passes 2 and reaches
  // element 1. The range check above has to come first, as it keeps 0 and 4 from reaching outside
  // the three elements.
  Data(context)->spThresholds.regressPosLowVelThresh[param1 - 1] = qkprops::VariantTo<float>(value);
  return EQkOk;
}
QK_PROP_GETTER(GetRegressPosLowVelThresh) {
  // Same range as in the setter. out is not written when the index is refused.
  if (param1 < 1 || param1 > 3) return EQkOutOfBounds;
  VariantFrom(out, EQkVariantFloat, Data(context)->spThresholds.regressPosLowVelThresh[param1 - 1]);
  return EQkOk;
}
QK_PROP_SETTER(SetDisplayParamsSpeedFilter) {
  // Goes straight into spThresholds, the record that also holds the low-velocity thresholds, and
  // not through pending.
  Data(context)->spThresholds.speedFilterThreshold = qkprops::VariantTo<u8>(value);
  return EQkOk;
}
QK_PROP_GETTER(GetDisplayParamsSpeedFilter) {
  VariantFrom(out, EQkVariantU8, Data(context)->spThresholds.speedFilterThreshold);
  return EQkOk;
}

namespace {
// Names offered by the STATIC-NAV-PLATFORM-TYPE row. They must also exist in gNavPlatformType,
// which SetNavPlatform searches; a name added here alone would be refused. The order differs from
// that table and says nothing about the stored numbers.
const char* const kPlatformNames[] = {"VEHICLE", "PEDESTRIAN", nullptr};
}

// The navigation-output parameters in the thresholds record, handed to the tracking solution.
const TQkPropertyRow gSorvaneConfigNavRegressionPosition[] = {
    QK_ROW_P("LOW_VELOCITY_THRESHOLD_1", EQkVariantFloat, GetRegressPosLowVelThresh,
             SetRegressPosLowVelThresh, 1),
    QK_ROW_P("LOW_VELOCITY_THRESHOLD_2", EQkVariantFloat, GetRegressPosLowVelThresh,
             SetRegressPosLowVelThresh, 2),
    QK_ROW_P("LOW_VELOCITY_THRESHOLD_3", EQkVariantFloat, GetRegressPosLowVelThresh,
             SetRegressPosLowVelThresh, 3),
    QK_ROW_END};
// The nesting makes the path: REGRESSION, then POSITION, then the threshold name. Child tables
// have to be defined before the table that refers to them, so the order in this section runs from
// the leaves to the root.
const TQkPropertyRow gSorvaneConfigNavRegression[] = {
    QK_BRANCH("POSITION", gSorvaneConfigNavRegressionPosition), QK_ROW_END};
const TQkPropertyRow gSorvaneConfigNavDisplaySpeed[] = {
    QK_ROW("SPEED_FILTER_THRESHOLD", EQkVariantU8, GetDisplayParamsSpeedFilter,
           SetDisplayParamsSpeedFilter),
    QK_ROW_END};
const TQkPropertyRow gSorvaneConfigNavDisplay[] = {
    QK_BRANCH("SPEED", gSorvaneConfigNavDisplaySpeed), QK_ROW_END};
// The two rows keep their state in different places, ENABLE as a bit in fmState and DB-FILE-NAME
// as text in the data record, so setting one does not affect the other.
const TQkPropertyRow gSorvaneConfigNavHiMap[] = {
    QK_ROW_BOOL("ENABLE", GetHiMapEnable, SetHiMapEnable, 0),
    QK_ROW("DB-FILE-NAME", EQkVariantText, GetHiMapName, SetHiMapName),
    QK_ROW_END};
// MAX-SAT is an integer limit, while the DOP limits are floats. The rows for 3 and 4 satellites
// have fields of their own and do not share the general HDOP-LIMIT value.
const TQkPropertyRow gSorvaneConfigNavDop[] = {
    QK_ROW("MAX-SAT", EQkVariantU16, GetMaxSatForDopLimit, SetMaxSatForDopLimit),
    QK_ROW("GDOP-LIMIT", EQkVariantFloat, GetGdopLimit, SetGdopLimit),
    QK_ROW("HDOP-LIMIT", EQkVariantFloat, GetHdopLimit, SetHdopLimit),
    QK_ROW("VDOP-LIMIT", EQkVariantFloat, GetVdopLimit, SetVdopLimit),
    QK_ROW("HDOP-LIMIT-3-SATS", EQkVariantFloat, GetHdopLimit3Sats, SetHdopLimit3Sats),
    QK_ROW("HDOP-LIMIT-4-SATS", EQkVariantFloat, GetHdopLimit4Sats, SetHdopLimit4Sats),
    QK_ROW_END};
// ENABLE maps to filterHeadingReport; the speed rows are separate U32 fields, one of them for each
// platform mode.
const TQkPropertyRow gSorvaneConfigNavHeading[] = {
    QK_ROW_BOOL("ENABLE", GetFilterHeadingReport, SetFilterHeadingReport, 0),
    QK_ROW("MAX-ALLOWED-SPEED-TO-DISABLE-BASED-ON-NAV-QUALITY", EQkVariantU32,
           GetMaxAllowedSpeedToDisableBasedOnNavQuality, SetMaxAllowedSpeedToDisableBasedOnNavQuality),
    QK_ROW("MAX-ALLOWED-SPEED-TO-DISABLE-ON-VEHICLE-MODE", EQkVariantU32,
           GetMaxAllowedSpeedToDisableOnVehicleMode, SetMaxAllowedSpeedToDisableOnVehicleMode),
    QK_ROW("MAX-ALLOWED-SPEED-TO-DISABLE-ON-PEDESTRIAN-MODE", EQkVariantU32,
           GetMaxAllowedSpeedToDisableOnPedestrianMode, SetMaxAllowedSpeedToDisableOnPedestrianMode),
    QK_ROW_END};
// Root of the NAV branch. Its settings do not all take effect in the same way: the platform type
// waits in pending, the static-navigation values go into both copies at once, and INITIAL-ALT is
// ignored once the last position has a week number.
const TQkPropertyRow gSorvaneConfigNav[] = {
    QK_BRANCH("REGRESSION", gSorvaneConfigNavRegression),
    QK_BRANCH("DISPLAY_PARAMS", gSorvaneConfigNavDisplay),
    QK_ROW("AVERAGE-COUNT", EQkVariantU16, GetNavAveraging, SetNavAveraging),
    QK_ROW_LIST("STATIC-NAV-PLATFORM-TYPE", EQkVariantText, GetNavPlatform, SetNavPlatform, 0,
                kPlatformNames),
    QK_ROW("STATIC-NAV-ENTRY-SPEED", EQkVariantU16, GetStaticNavEntrySpeed, SetStaticNavEntrySpeed),
    QK_ROW("STATIC-NAV-EXIT-SPEED", EQkVariantU16, GetStaticNavExitSpeed, SetStaticNavExitSpeed),
    QK_ROW("STATIC-NAV-RANGE", EQkVariantU32, GetStaticNavRange, SetStaticNavRange),
    QK_ROW("INITIAL-ALT", EQkVariantS16, GetInitialAlt, SetInitialAlt),
    QK_ROW("POS-DELAY-MS", EQkVariantU16, GetPosDelayMs, SetPosDelayMs),
    QK_BRANCH("HI-MAP", gSorvaneConfigNavHiMap),
    QK_BRANCH("DOP", gSorvaneConfigNavDop),
    QK_BRANCH("HEADING-REPORT", gSorvaneConfigNavHeading),
    QK_ROW_END};

// ---- TRACKING -------------------------------------------------------------------------

QK_PROP_RULE_A(TrackingPeriod, trackingPeriod, EQkVariantU16)
QK_PROP_RULE_A(TrackingSnapDurationMilisec, trackingSnapDuration, EQkVariantU16)
QK_PROP_RULE_A(LookForNewSatsPeriod, lookForNewSatsPeriod, EQkVariantU32)
QK_PROP_RULE_A(MaxHalfRangesFactor, maxHalfRangesFactor, EQkVariantU16)
QK_PROP_RULE_D(DriftUpdateMinSatsInUse, driftUpdateMinSatsInUse, EQkVariantU32)
QK_PROP_RULE_D(DriftUpdateMaxSnaps, driftUpdateMaxSnaps, EQkVariantU32)
QK_PROP_RULE_D(DriftUpdateMinDiffForExitToHs, driftUpdateMinDiffForExitToHs, EQkVariantFloat)
QK_PROP_RULE_D(DriftUpdateMinDiffForSave, driftUpdateMinDiffForSave, EQkVariantU32)
QK_PROP_RULE_A(MinNumSatFirstCoherentTrack, minNumSatFirstCoherentTrack, EQkVariantU16)
QK_PROP_RULE_A(FirstCoherentTrackFactor, firstCoherentTrackFactor, EQkVariantFloat)
QK_PROP_RULE_A(MinNumSatFirstNoneCoherentTrack, minNumSatFirstNoneCoherentTrack, EQkVariantU16)
QK_PROP_RULE_A(FirstNoneCoherentTrackFactor, firstNoneCoherentTrackFactor, EQkVariantFloat)
QK_PROP_RULE_A(DeadReckoningMaxPointsValue, deadReckoningMaxPointsValue, EQkVariantU8)

QK_PROP_SETTER(SetDeadReckoningNumOfPoints) {
  TQkAgpsData* d = Data(context);
  u8 v = value->value.u8Value;
  // Clipped to the pending maximum, not the one in use, so two values staged together fit each
  // other. With a maximum of 10, a request for 15 stores 10 and one for 7 stores 7. The order of
  // calls counts: raising the maximum afterwards does not bring the 15 back.
  d->pending.deadReckoningNumOfPoints = v < d->pending.deadReckoningMaxPointsValue
                                            ? v
                                            : d->pending.deadReckoningMaxPointsValue;
  // Raised even if the stored number did not change, unlike the setters that compare first.
  d->configChanged = 1;
  return EQkOk;
}
QK_PROP_GETTER(GetDeadReckoningNumOfPoints) {
  // Reads the copy in use, so it can differ from the clipped value just staged.
  return qkprops::GetApplied<&TQkAgpsTunables::deadReckoningNumOfPoints>(context, out, EQkVariantU8);
}

// Results-filter window lengths: 0 is stored as 1, above 32 as 32.
#define QK_WINDOW_LENGTH(fn, member, index)                                                 \
  QK_PROP_SETTER(Set##fn) {                                                                 \
    TQkAgpsData* d = Data(context);                                                         \
    u16 v = value->value.u16Value;                                                          \
    d->pending.member[index] = v == 0 ? 1 : (v > 32 ? 32 : v);                              \
    d->configChanged = 1;                                                                   \
    return EQkOk;                                                                           \
  }                                                                                         \
  QK_PROP_GETTER(Get##fn) {                                                                 \
    VariantFrom(out, EQkVariantU16, Data(context)->config.member[index]);                   \
    return EQkOk;                                                                           \
  }
// The names count windows from 1, the arrays from 0. A length of 40 is staged as 32, and the
// getter goes on showing the length in use until config takes it over. These setters raise
// configChanged on each call, whereas the weight setters below raise it only for a different
// value.
QK_WINDOW_LENGTH(ActivateResultsFilterLength1, activateFilterLength, 0)
QK_WINDOW_LENGTH(ActivateResultsFilterLength2, activateFilterLength, 1)
QK_WINDOW_LENGTH(DeactivateResultsFilterLength1, deactivateFilterLength, 0)
QK_WINDOW_LENGTH(DeactivateResultsFilterLength2, deactivateFilterLength, 1)
QK_WINDOW_LENGTH(DeactivateResultsFilterLength3, deactivateFilterLength, 2)
#undef QK_WINDOW_LENGTH

#define QK_WINDOW_WEIGHT(fn, member, index)                                                 \
  QK_PROP_SETTER(Set##fn) {                                                                 \
    TQkAgpsData* d = Data(context);                                                         \
    if (d->pending.member[index] != value->value.u16Value) {                                \
      d->pending.member[index] = value->value.u16Value;                                     \
      d->configChanged = 1;                                                                 \
    }                                                                                       \
    return EQkOk;                                                                           \
  }                                                                                         \
  QK_PROP_GETTER(Get##fn) {                                                                 \
    VariantFrom(out, EQkVariantU16, Data(context)->config.member[index]);                   \
    return EQkOk;                                                                           \
  }
QK_WINDOW_WEIGHT(ActivateResultsFilterWeight1, activateFilterWeight, 0)
QK_WINDOW_WEIGHT(ActivateResultsFilterWeight2, activateFilterWeight, 1)
QK_WINDOW_WEIGHT(DeactivateResultsFilterWeight1, deactivateFilterWeight, 0)
QK_WINDOW_WEIGHT(DeactivateResultsFilterWeight2, deactivateFilterWeight, 1)
#undef QK_WINDOW_WEIGHT
QK_PROP_RULE_A(DeactivateResultsFilterSingleWeight3, deactivateFilterSingleWeight3, EQkVariantU16)
QK_PROP_RULE_A(DeactivateResultsFilterCount3, deactivateFilterCount3, EQkVariantU16)

QK_PROP_RULE_D(HighMaxBadSnaps, highMaxBadSnaps, EQkVariantU32)
QK_PROP_RULE_D(HighMinSatsInUse, highMinSatsInUse, EQkVariantU32)
QK_PROP_RULE_D(HighMinAvrSnr, highMinAvrSnr, EQkVariantU32)
QK_PROP_RULE_D(HighMinSatsWithTlm, highMinSatsWithTlm, EQkVariantU32)
QK_PROP_RULE_D(UltraHighMinGoodSnaps, ultraHighMinGoodSnaps, EQkVariantU32)
QK_PROP_RULE_D(UltraHighMaxSatsInUse, ultraHighMaxSatsInUse, EQkVariantU32)
QK_PROP_RULE_D(UltraHighMinSnr, ultraHighMinSnr, EQkVariantU32)
QK_PROP_STUB(NumOfSnapsToDrop)
QK_PROP_STUB(SnapsToDropDivFactor)
QK_PROP_RULE_D_AT(ExitTrackFilterWeigth, exitTrackFilterWeight, EQkVariantU8, 0)
QK_PROP_STUB(PowerSaveBetweenSnaps)
QK_PROP_RULE_D(AdaptiveSnapHistoryBufferMaxLen, adaptiveSnapBufferLength, EQkVariantU8)
QK_PROP_RULE_D_AT(AdaptiveSnapOKTable, adaptiveSnapOK, EQkVariantU8, 0)
QK_PROP_RULE_D_AT(AdaptiveSnapUPTable, adaptiveSnapUP, EQkVariantU8, 0)
QK_PROP_STUB(MinNonCoherentIntegrationLength)
QK_PROP_STUB(MinCoherentIntegrationLength)
QK_PROP_RULE_D_AT(IntegrationLengthSNRNoneCoherentTable, integrationSnrNoneCoherent, EQkVariantU8, 0)
QK_PROP_RULE_D_AT(IntegrationLengthSNRCoherentTable, integrationSnrCoherent, EQkVariantU8, 0)

const TQkPropertyRow gSorvaneConfigTrackingDriftUpdate[] = {
    QK_ROW("MIN-SATS-IN-USE", EQkVariantU32, GetDriftUpdateMinSatsInUse, SetDriftUpdateMinSatsInUse),
    QK_ROW("MAX-SNAPS", EQkVariantU32, GetDriftUpdateMaxSnaps, SetDriftUpdateMaxSnaps),
    QK_ROW("MIN-DIFF-FOR-HS-PPM", EQkVariantFloat, GetDriftUpdateMinDiffForExitToHs,
           SetDriftUpdateMinDiffForExitToHs),
    QK_ROW("MIN-DIFF-TO-SAVE-HZ", EQkVariantU32, GetDriftUpdateMinDiffForSave,
           SetDriftUpdateMinDiffForSave),
    QK_ROW_END};
// The leaf names here are the same as in the next table. The parent branch, FIRST-COHERENT or
// FIRST-NONE-COHERENT, decides which pair of fields is meant.
const TQkPropertyRow gSorvaneConfigTrackingFirstCoherent[] = {
    QK_ROW("MIN-SAT-COUNT", EQkVariantU16, GetMinNumSatFirstCoherentTrack,
           SetMinNumSatFirstCoherentTrack),
    QK_ROW("MIN-SAT-FACTOR", EQkVariantFloat, GetFirstCoherentTrackFactor,
           SetFirstCoherentTrackFactor),
    QK_ROW_END};
const TQkPropertyRow gSorvaneConfigTrackingFirstNoneCoherent[] = {
    QK_ROW("MIN-SAT-COUNT", EQkVariantU16, GetMinNumSatFirstNoneCoherentTrack,
           SetMinNumSatFirstNoneCoherentTrack),
    QK_ROW("MIN-SAT-FACTOR", EQkVariantFloat, GetFirstNoneCoherentTrackFactor,
           SetFirstNoneCoherentTrackFactor),
    QK_ROW_END};
// The two rows depend on each other: SetDeadReckoningNumOfPoints clips against the pending
// maximum, so a larger maximum has to be in place before a larger number of points is set.
const TQkPropertyRow gSorvaneConfigTrackingDeadReckoning[] = {
    QK_ROW("NUMBER-OF-POINTS", EQkVariantU8, GetDeadReckoningNumOfPoints, SetDeadReckoningNumOfPoints),
    QK_ROW("MAX-POINTS-VALUE", EQkVariantU8, GetDeadReckoningMaxPointsValue,
           SetDeadReckoningMaxPointsValue),
    QK_ROW_END};

// Builds a two-row table for one window. Get and Set are pasted onto the function names, so the
// arguments are given without a prefix, and an accessor pair of exactly that name must exist.
#define QK_WINDOW_TABLE(table, lengthFn, weightFn)                                  \
  const TQkPropertyRow table[] = {                                                  \
      QK_ROW("LENGTH", EQkVariantU16, Get##lengthFn, Set##lengthFn),                \
      QK_ROW("WEIGHT", EQkVariantU16, Get##weightFn, Set##weightFn), QK_ROW_END};
// Length and weight must carry the same window number. A mixed pair would compile just as well and
// would tie the weight of one window to the length of another.
QK_WINDOW_TABLE(gTrackingActivateWindow1, ActivateResultsFilterLength1, ActivateResultsFilterWeight1)
QK_WINDOW_TABLE(gTrackingActivateWindow2, ActivateResultsFilterLength2, ActivateResultsFilterWeight2)
QK_WINDOW_TABLE(gTrackingDeactivateWindow1, DeactivateResultsFilterLength1,
                DeactivateResultsFilterWeight1)
QK_WINDOW_TABLE(gTrackingDeactivateWindow2, DeactivateResultsFilterLength2,
                DeactivateResultsFilterWeight2)
#undef QK_WINDOW_TABLE
const TQkPropertyRow gTrackingDeactivateWindow3[] = {
    QK_ROW("LENGTH", EQkVariantU16, GetDeactivateResultsFilterLength3,
           SetDeactivateResultsFilterLength3),
    QK_ROW("SINGLE-WEIGHT", EQkVariantU16, GetDeactivateResultsFilterSingleWeight3,
           SetDeactivateResultsFilterSingleWeight3),
    QK_ROW("COUNT", EQkVariantU16, GetDeactivateResultsFilterCount3, SetDeactivateResultsFilterCount3),
    QK_ROW_END};
// Activation has two windows and deactivation three, in line with the sizes that the accessor
// indexes above need: 0 and 1 here, up to 2 for the deactivation lengths.
const TQkPropertyRow gTrackingOutputActivate[] = {
    QK_BRANCH("WINDOW1", gTrackingActivateWindow1), QK_BRANCH("WINDOW2", gTrackingActivateWindow2),
    QK_ROW_END};
// WINDOW3 has a table of its own form, with SINGLE-WEIGHT and COUNT in place of WEIGHT, which is
// why the window macro is not used for it.
const TQkPropertyRow gTrackingOutputDeactivate[] = {
    QK_BRANCH("WINDOW1", gTrackingDeactivateWindow1),
    QK_BRANCH("WINDOW2", gTrackingDeactivateWindow2),
    QK_BRANCH("WINDOW3", gTrackingDeactivateWindow3), QK_ROW_END};
// Collects the windows below OUTPUT, so a full path within the branch reads FILTER, OUTPUT,
// DEACTIVATE, WINDOW3, COUNT.
const TQkPropertyRow gTrackingFilterOutput[] = {
    QK_BRANCH("ACTIVATE", gTrackingOutputActivate), QK_BRANCH("DEACTIVATE", gTrackingOutputDeactivate),
    QK_ROW_END};
// MIN-SATS-IN-USE also appears under DRIFT-UPDATE, but here it stands for highMinSatsInUse, a
// separate field.
const TQkPropertyRow gTrackingSensitivityHigh[] = {
    QK_ROW("MAX-BAD-SNAPS", EQkVariantU32, GetHighMaxBadSnaps, SetHighMaxBadSnaps),
    QK_ROW("MIN-SATS-IN-USE", EQkVariantU32, GetHighMinSatsInUse, SetHighMinSatsInUse),
    QK_ROW("MIN-AVR-SNR", EQkVariantU32, GetHighMinAvrSnr, SetHighMinAvrSnr),
    QK_ROW("MIN-SATS-WITH-TLM", EQkVariantU32, GetHighMinSatsWithTlm, SetHighMinSatsWithTlm),
    QK_ROW_END};
// The limits face the other way from the HIGH table: good snaps have a minimum and satellites in
// use a maximum, where HIGH has a maximum of bad snaps and a minimum of satellites.
const TQkPropertyRow gTrackingSensitivityUltraHigh[] = {
    QK_ROW("MIN-GOOD-SNAPS", EQkVariantU32, GetUltraHighMinGoodSnaps, SetUltraHighMinGoodSnaps),
    QK_ROW("MAX-SATS-IN-USE", EQkVariantU32, GetUltraHighMaxSatsInUse, SetUltraHighMaxSatsInUse),
    QK_ROW("MIN-SNR", EQkVariantU32, GetUltraHighMinSnr, SetUltraHighMinSnr),
    QK_ROW_END};
const TQkPropertyRow gTrackingSensitivity[] = {
    QK_BRANCH("HIGH", gTrackingSensitivityHigh), QK_BRANCH("ULTRA-HIGH", gTrackingSensitivityUltraHigh),
    QK_ROW_END};

// Takes two indexes because the rows of one table do not have to use the same one: gTrackingDrop8
// passes 5 for DROP-RESULTS and 7 for DIV-FACTOR.
#define QK_DROP_TABLE(table, p1, p2)                                                          \
  const TQkPropertyRow table[] = {                                                            \
      QK_ROW_P("DROP-RESULTS", EQkVariantU8, GetNumOfSnapsToDrop, SetNumOfSnapsToDrop, p1),    \
      QK_ROW_P("DIV-FACTOR", EQkVariantFloat, GetSnapsToDropDivFactor, SetSnapsToDropDivFactor, \
               p2),                                                                           \
      QK_ROW_END};
// p1 is the satellite count in the table name minus 3, so gTrackingDrop3 passes 0 and
// gTrackingDrop10 passes 7.
QK_DROP_TABLE(gTrackingDrop3, 0, 0)
QK_DROP_TABLE(gTrackingDrop4, 1, 1)
QK_DROP_TABLE(gTrackingDrop5, 2, 2)
QK_DROP_TABLE(gTrackingDrop6, 3, 3)
QK_DROP_TABLE(gTrackingDrop7, 4, 4)
QK_DROP_TABLE(gTrackingDrop8, 5, 7)
QK_DROP_TABLE(gTrackingDrop9, 6, 7)
QK_DROP_TABLE(gTrackingDrop10, 7, 7)
#undef QK_DROP_TABLE
const TQkPropertyRow gTrackingToDrop[] = {
    QK_BRANCH("F3SATS", gTrackingDrop3), QK_BRANCH("F4SATS", gTrackingDrop4),
    QK_BRANCH("F5SATS", gTrackingDrop5), QK_BRANCH("F6SATS", gTrackingDrop6),
    QK_BRANCH("F7SATS", gTrackingDrop7), QK_BRANCH("F8SATS", gTrackingDrop8),
    QK_BRANCH("F9SATS", gTrackingDrop9), QK_BRANCH("F10SATS", gTrackingDrop10), QK_ROW_END};
// The four rows share one accessor pair, and param1 is the number of satellites in the row name,
// from 0 to 3.
const TQkPropertyRow gTrackingExit[] = {
    QK_ROW_P("WEIGHT-0SATS", EQkVariantU8, GetExitTrackFilterWeigth, SetExitTrackFilterWeigth, 0),
    QK_ROW_P("WEIGHT-1SATS", EQkVariantU8, GetExitTrackFilterWeigth, SetExitTrackFilterWeigth, 1),
    QK_ROW_P("WEIGHT-2SATS", EQkVariantU8, GetExitTrackFilterWeigth, SetExitTrackFilterWeigth, 2),
    QK_ROW_P("WEIGHT-3SATS", EQkVariantU8, GetExitTrackFilterWeigth, SetExitTrackFilterWeigth, 3),
    QK_ROW_END};
// Collects the track filter settings. FIRST-COHERENT, FIRST-NONE-COHERENT and DEAD-RECKONING lead
// straight to values, while OUTPUT, SENSITIVITY and TO-DROP have a further level of branches.
const TQkPropertyRow gTrackingFilter[] = {
    QK_BRANCH("FIRST-COHERENT", gSorvaneConfigTrackingFirstCoherent),
    QK_BRANCH("FIRST-NONE-COHERENT", gSorvaneConfigTrackingFirstNoneCoherent),
    QK_BRANCH("DEAD-RECKONING", gSorvaneConfigTrackingDeadReckoning),
    QK_BRANCH("OUTPUT", gTrackingFilterOutput),
    QK_BRANCH("SENSITIVITY", gTrackingSensitivity),
    QK_BRANCH("TO-DROP", gTrackingToDrop),
    QK_BRANCH("EXIT", gTrackingExit),
    QK_ROW_END};

// Adjacent string literals are joined by the compiler, so the prefix \"OK\" yields names such as
// \"OK-16SATS\". param1 is the satellite count itself, from 16 down to 3, which makes fourteen
// rows. The last row has no comma, so the place of use adds it.
#define QK_SNAP_ROWS(prefix, fn)                                                               \
  QK_ROW_P(prefix "-16SATS", EQkVariantU8, Get##fn, Set##fn, 16),                              \
      QK_ROW_P(prefix "-15SATS", EQkVariantU8, Get##fn, Set##fn, 15),                          \
      QK_ROW_P(prefix "-14SATS", EQkVariantU8, Get##fn, Set##fn, 14),                          \
      QK_ROW_P(prefix "-13SATS", EQkVariantU8, Get##fn, Set##fn, 13),                          \
      QK_ROW_P(prefix "-12SATS", EQkVariantU8, Get##fn, Set##fn, 12),                          \
      QK_ROW_P(prefix "-11SATS", EQkVariantU8, Get##fn, Set##fn, 11),                          \
      QK_ROW_P(prefix "-10SATS", EQkVariantU8, Get##fn, Set##fn, 10),                          \
      QK_ROW_P(prefix "-9SATS", EQkVariantU8, Get##fn, Set##fn, 9),                            \
      QK_ROW_P(prefix "-8SATS", EQkVariantU8, Get##fn, Set##fn, 8),                            \
      QK_ROW_P(prefix "-7SATS", EQkVariantU8, Get##fn, Set##fn, 7),                            \
      QK_ROW_P(prefix "-6SATS", EQkVariantU8, Get##fn, Set##fn, 6),                            \
      QK_ROW_P(prefix "-5SATS", EQkVariantU8, Get##fn, Set##fn, 5),                            \
      QK_ROW_P(prefix "-4SATS", EQkVariantU8, Get##fn, Set##fn, 4),                            \
      QK_ROW_P(prefix "-3SATS", EQkVariantU8, Get##fn, Set##fn, 3)
// With both expansions the table has 29 rows before the end mark: the buffer length, fourteen for
// OK and fourteen for UP. The same satellite count selects a value in two different arrays,
// depending on the prefix.
const TQkPropertyRow gTrackingAdaptiveSnap[] = {
    QK_ROW("BUFFER-LENGTH", EQkVariantU8, GetAdaptiveSnapHistoryBufferMaxLen,
           SetAdaptiveSnapHistoryBufferMaxLen),
    QK_SNAP_ROWS("OK", AdaptiveSnapOKTable),
    QK_SNAP_ROWS("UP", AdaptiveSnapUPTable),
    QK_ROW_END};
#undef QK_SNAP_ROWS
// The number in a row name is not the index. 512, 256, 128, 80 and 64 map to 0, 1, 2, 3 and 4, and
// the coherent rows use the same order over their own array. Inserting a length in the middle
// would shift the meaning of stored values.
const TQkPropertyRow gTrackingIntegrationLength[] = {
    QK_ROW("MIN_NONE_COHERENT_INTEGRATION", EQkVariantU16, GetMinNonCoherentIntegrationLength,
           SetMinNonCoherentIntegrationLength),
    QK_ROW("MIN_COHERENT_INTEGRATION", EQkVariantU16, GetMinCoherentIntegrationLength,
           SetMinCoherentIntegrationLength),
    QK_ROW_P("512-NONE-COHERENT", EQkVariantU8, GetIntegrationLengthSNRNoneCoherentTable,
             SetIntegrationLengthSNRNoneCoherentTable, 0),
    QK_ROW_P("256-NONE-COHERENT", EQkVariantU8, GetIntegrationLengthSNRNoneCoherentTable,
             SetIntegrationLengthSNRNoneCoherentTable, 1),
    QK_ROW_P("128-NONE-COHERENT", EQkVariantU8, GetIntegrationLengthSNRNoneCoherentTable,
             SetIntegrationLengthSNRNoneCoherentTable, 2),
    QK_ROW_P("80-NONE-COHERENT", EQkVariantU8, GetIntegrationLengthSNRNoneCoherentTable,
             SetIntegrationLengthSNRNoneCoherentTable, 3),
    QK_ROW_P("64-NONE-COHERENT", EQkVariantU8, GetIntegrationLengthSNRNoneCoherentTable,
             SetIntegrationLengthSNRNoneCoherentTable, 4),
    QK_ROW_P("512-COHERENT", EQkVariantU8, GetIntegrationLengthSNRCoherentTable,
             SetIntegrationLengthSNRCoherentTable, 0),
    QK_ROW_P("256-COHERENT", EQkVariantU8, GetIntegrationLengthSNRCoherentTable,
             SetIntegrationLengthSNRCoherentTable, 1),
    QK_ROW_P("128-COHERENT", EQkVariantU8, GetIntegrationLengthSNRCoherentTable,
             SetIntegrationLengthSNRCoherentTable, 2),
    QK_ROW_P("80-COHERENT", EQkVariantU8, GetIntegrationLengthSNRCoherentTable,
             SetIntegrationLengthSNRCoherentTable, 3),
    QK_ROW_P("64-COHERENT", EQkVariantU8, GetIntegrationLengthSNRCoherentTable,
             SetIntegrationLengthSNRCoherentTable, 4),
    QK_ROW_END};
// Groups the power settings; a single switch stands beside the adaptive-snap and
// integration-length tables.
const TQkPropertyRow gTrackingPowerMng[] = {
    QK_ROW_BOOL("POWER-SAVE-BETWEEN-SNAPS", GetPowerSaveBetweenSnaps, SetPowerSaveBetweenSnaps, 0),
    QK_BRANCH("ADAPTIVE-SNAP", gTrackingAdaptiveSnap),
    QK_BRANCH("INTEGRATION-LENGTH", gTrackingIntegrationLength),
    QK_ROW_END};

// Root of the TRACKING branch. Field widths differ between the plain rows, so
// LOOK-FOR-NEW-SATS-PERIOD is U32 while the other three are U16; a row and its rule line have to
// be changed together.
const TQkPropertyRow gSorvaneConfigTracking[] = {
    QK_ROW("PERIOD", EQkVariantU16, GetTrackingPeriod, SetTrackingPeriod),
    QK_ROW("SNAP-DURATION", EQkVariantU16, GetTrackingSnapDurationMilisec,
           SetTrackingSnapDurationMilisec),
    QK_ROW("LOOK-FOR-NEW-SATS-PERIOD", EQkVariantU32, GetLookForNewSatsPeriod,
           SetLookForNewSatsPeriod),
    QK_ROW("MAX-HALFRANGES-FACTOR", EQkVariantU16, GetMaxHalfRangesFactor, SetMaxHalfRangesFactor),
    QK_BRANCH("DRIFT-UPDATE", gSorvaneConfigTrackingDriftUpdate),
    QK_BRANCH("FILTER", gTrackingFilter),
    QK_BRANCH("POWER-MNG", gTrackingPowerMng),
    QK_ROW_END};

// ---- HOT-START ------------------------------------------------------------------------

QK_PROP_RULE_A(HotStartIntegrationLength, hotStartIntegrationLength, EQkVariantU16)
QK_PROP_RULE_A(HotstartMinimumSatsNavSolution, hotstartMinSatsNavSolution, EQkVariantU8)
QK_PROP_RULE_A(HotstartMinimumhDop, hotstartMinHdop, EQkVariantDouble)
QK_PROP_RULE_A(SpotSearchSatLimit, spotSearchSatLimit, EQkVariantU16)
QK_PROP_RULE_D(VerifyAidingMinSats, verifyAidingMinSats, EQkVariantU32)
QK_PROP_RULE_D(VerifyAidingMaxFaliure, verifyAidingMaxFaliure, EQkVariantU32)
QK_PROP_RULE_D(VerifyAidingPeriodSec, verifyAidingPeriodSec, EQkVariantU32)
QK_PROP_RULE_D(VerifyAidingThreshold, verifyAidingThreshold, EQkVariantFloat)

const TQkPropertyRow gHotStartFilterOutput[] = {QK_ROW_END};
// OUTPUT leads to a table that holds nothing but the end mark, so the path exists but has no
// settings under it.
const TQkPropertyRow gHotStartFilter[] = {QK_BRANCH("OUTPUT", gHotStartFilterOutput), QK_ROW_END};
// Some row names differ from the fields behind them: COUNT stands for verifyAidingMaxFaliure and
// SNR for verifyAidingThreshold, the one float among U32 values.
const TQkPropertyRow gHotStartVerifyAiding[] = {
    QK_ROW("MIN-SATS", EQkVariantU32, GetVerifyAidingMinSats, SetVerifyAidingMinSats),
    QK_ROW("COUNT", EQkVariantU32, GetVerifyAidingMaxFaliure, SetVerifyAidingMaxFaliure),
    QK_ROW("PERIOD", EQkVariantU32, GetVerifyAidingPeriodSec, SetVerifyAidingPeriodSec),
    QK_ROW("SNR", EQkVariantFloat, GetVerifyAidingThreshold, SetVerifyAidingThreshold),
    QK_ROW_END};
// MIN-HDOP is a double here, unlike the float DOP limits of the NAV branch, so the two types must
// not be mixed up when rows are copied. NAV-SOLUTION-MIN-SAT stands for
// hotstartMinSatsNavSolution.
const TQkPropertyRow gSorvaneConfigHotStart[] = {
    QK_ROW("INTEGRATION-LENGTH", EQkVariantU16, GetHotStartIntegrationLength,
           SetHotStartIntegrationLength),
    QK_ROW("NAV-SOLUTION-MIN-SAT", EQkVariantU8, GetHotstartMinimumSatsNavSolution,
           SetHotstartMinimumSatsNavSolution),
    QK_ROW("MIN-HDOP", EQkVariantDouble, GetHotstartMinimumhDop, SetHotstartMinimumhDop),
    QK_ROW("SPOT-SEARCH-SAT-LIMIT", EQkVariantU16, GetSpotSearchSatLimit, SetSpotSearchSatLimit),
    QK_BRANCH("FILTER", gHotStartFilter),
    QK_BRANCH("VERIFY-AIDING", gHotStartVerifyAiding),
    QK_ROW_END};

// ---- COLD-START, UNIFIED-HOT-START ----------------------------------------------------

QK_PROP_RULE_A(ColdStartMaxSatellitesForSearch, coldStartMaxSatellitesForSearch, EQkVariantU8)
QK_PROP_RULE_A(ColdStartMaxMeasuresHistory, coldStartMaxMeasuresHistory, EQkVariantU8)
QK_PROP_RULE_A(AidedColdStartRetries, aidedColdStartRetries, EQkVariantBool)
QK_PROP_RULE_M(AltValidationRadius, altValidationRadius, EQkVariantU32)
QK_PROP_RULE_D(AgpsForceIniPos, agpsForceIniPos, EQkVariantBool)

QK_PROP_SETTER(SetOutputFirstFix) {
  TQkAgpsData* d = Data(context);
  if (value->value.boolValue != 0) {
    // Same handling as SetHiMapEnable: one bit of the shared fmState word is changed by mask,
    // leaving the HI-MAP bit alone, and the change counts at once.
    QkAgpsWordOr(d->fmState, kQkFmStateOutputFirstFix);
  } else {
    QkAgpsWordClear(d->fmState, kQkFmStateOutputFirstFix);
  }
  return EQkOk;
}
QK_PROP_GETTER(GetOutputFirstFix) {
  // The precedence of the operators makes the inner parentheses necessary; without them != would
  // bind before & and the test would use the wrong mask.
  VariantFrom(out, EQkVariantBool, (QkAgpsWordLoad(Data(context)->fmState) & kQkFmStateOutputFirstFix) != 0);
  return EQkOk;
}
QK_PROP_SETTER(SetExtraSnapDopLimit) {
  // The index counts from 0 here, unlike the low-velocity thresholds of the NAV branch. One
  // outside 0 to 2 stores nothing, yet the call returns success.
  if (param1 >= 0 && param1 <= 2) Data(context)->extraSnapDopLimit[param1] = value->value.floatValue;
  return EQkOk;
}
QK_PROP_GETTER(GetExtraSnapDopLimit) {
  // An index out of range also returns success, but out is left unwritten, so the caller's variant
  // keeps its earlier content.
  if (param1 < 0 || param1 > 2) return EQkOk;
  VariantFrom(out, EQkVariantFloat, Data(context)->extraSnapDopLimit[param1]);
  return EQkOk;
}
QK_PROP_SETTER(SetMaxSnapLengthInSec) {
  if (value == nullptr) return EQkGeneralError;
  // The remainder keeps the product within 32 bits: the largest case, 4095 * 524288, is
  // 2146959360. A value of 4096 or more wraps around, so 4096 itself counts as 0.
  u32 size = (value->value.u32Value % 4096u) * 524288u;
  // The size has a floor of 1048576. Values 0 and 1 are lifted to it, 2 reaches it exactly, and 20
  // gives 10485760.
  Data(context)->snapBufferSize = size < 1048576u ? 1048576u : size;
  return EQkOk;
}

// The row names count from 1 and param1 from 0, so DOP-LIMIT3 passes 2, the highest index the
// accessors accept.
const TQkPropertyRow gColdStartExtraSnaps[] = {
    QK_ROW_P("DOP-LIMIT1", EQkVariantFloat, GetExtraSnapDopLimit, SetExtraSnapDopLimit, 0),
    QK_ROW_P("DOP-LIMIT2", EQkVariantFloat, GetExtraSnapDopLimit, SetExtraSnapDopLimit, 1),
    QK_ROW_P("DOP-LIMIT3", EQkVariantFloat, GetExtraSnapDopLimit, SetExtraSnapDopLimit, 2),
    QK_ROW_END};
// The rows mix kinds of state: OUTPUT-FIRST-FIX is a bit in fmState, the EXTRA-SNAPS limits are an
// array in the data record, and the others come from rule lines.
const TQkPropertyRow gSorvaneConfigColdStart[] = {
    QK_ROW("MAX-SATELLITES-FOR-SEARCH", EQkVariantU8, GetColdStartMaxSatellitesForSearch,
           SetColdStartMaxSatellitesForSearch),
    QK_ROW("MAX-MEASURES-HISTORY", EQkVariantU8, GetColdStartMaxMeasuresHistory,
           SetColdStartMaxMeasuresHistory),
    QK_ROW_BOOL("AIDED-COLD-START-RETRIES", GetAidedColdStartRetries, SetAidedColdStartRetries, 0),
    QK_ROW("ALT-VALIDATION-RADIUS", EQkVariantU32, GetAltValidationRadius, SetAltValidationRadius),
    QK_ROW_BOOL("AGPS-FORCE-INI-POS", GetAgpsForceIniPos, SetAgpsForceIniPos, 0),
    QK_ROW_BOOL("OUTPUT-FIRST-FIX", GetOutputFirstFix, SetOutputFirstFix, 0),
    QK_BRANCH("EXTRA-SNAPS", gColdStartExtraSnaps),
    QK_ROW_END};
// The getter is null, so the setting can be written but has no accessor for reading it back. What
// the setter stores is the buffer size derived from the value, not the value itself.
const TQkPropertyRow gSorvaneConfigUnifiedHotStart[] = {
    QK_ROW("MAX_SNAP_LENGTH_IN_SEC", EQkVariantU32, nullptr, SetMaxSnapLengthInSec), QK_ROW_END};
