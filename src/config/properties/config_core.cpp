// CONFIG top-level rows and the CONFIG branches INITIAL-POSITION, INITIAL-TIME, HARDWARE,
// THRESHOLD, OUTPUT-SCHEDULER, FM-THREAD and DPM.
#include <cmath>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/event.h"
#include "common/log.h"
#include "common/props/lookup.h"
#include "common/thread.h"
#include "common/time.h"
#include "config/properties/accessor_rules.h"
#include "config/properties/properties.h"
#include "config/properties/tables.h"
#include "records/agps_defaults.h"
#include "config/properties/engine_calls.h"
#include "records/message_payloads.h"

using qkprops::Data;
using qkprops::Differs;
using qkprops::VariantFrom;
using qkprops::VariantText;

namespace {
// Elevation limits are typed in degrees but held in radians, so the setter multiplies by the first
// factor and the getter by the second.
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kRadiansToDegrees = 57.29577951308232;
// The limit is inclusive: an age of 15811199 seconds still passes in SetClockBias, while a full
// 183 days (183 * 86400 = 15811200) does not.
constexpr u32 kStoredTimeMaxAgeSec = 15811199;  // 183 days less one second
}  // namespace

// The numbers are what SetInitialPositionSource stores in a u8, so each must stay within 0 to 255.
// The null name ends the list.
const TQkLookupEntry gAgpsInitialPositionSourceLookup[] = {
    {"CONFIG", 0}, {"AIDING", 1}, {"LAST", 2}, {"AUTONOMOUS", 3}, {"NONE", 4}, {nullptr, 0}};
// SetRequestedMode and GetRequestedMode share these numbers and spell 1 and 2 out as literals, so
// a change here has to be made in both functions too.
const TQkLookupEntry gAgpsModes[] = {{"STANDBY", 2}, {"AUTOMATIC", 1}, {nullptr, 0}};

// The position in this list is the numeric priority level: index 0 is the lowest and index 8 the
// highest. The rows that use it carry the range "0" to "8", and the DPM level tables follow the
// same order, so an inserted or moved name would shift the meaning of stored levels.
const char* const kQkPriorityNames[] = {
    "EQkThreadPriorityLowest",      "EQkThreadPriorityVeryLow",     "EQkThreadPriorityLow",
    "EQkThreadPriorityBelowNormal", "EQkThreadPriorityNormal",      "EQkThreadPriorityAboveNormal",
    "EQkThreadPriorityHigh",        "EQkThreadPriorityVeryHigh",    "EQkThreadPriorityHighest",
    nullptr};

// ---- top level ------------------------------------------------------------------------

QK_PROP_RULE_D(UpdateSystemTime, updateSystemTime, EQkVariantBool)
QK_PROP_RULE_D(CancelSnapRecoveryUseClearOverrun, cancelSnapRecoveryUseClearOverrun, EQkVariantBool)
QK_PROP_RULE_M(SaveLastPositionPeriod, saveLastPositionPeriod, EQkVariantU16)
QK_PROP_RULE_M(MaxSpeed, maxSpeed, EQkVariantU32)

QK_PROP_SETTER(SetRequestedMode) {
  // The requested mode is acted on at once and is not stored here. A later read through
  // GetRequestedMode reports the engine state, not the text that was written.
  TQkAgpsData* d = Data(context);
  intptr_t mode = 0;
  // A text that is not in the table is logged and otherwise ignored. The caller still gets EQkOk,
  // unlike SetInitialPositionSource, which passes the lookup error on.
  if (QkLookupGet(gAgpsModes, value->value.text, nullptr, &mode, nullptr) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aOT,%s",
                          value->value.text ? value->value.text : "");
    return EQkOk;
  }
  // AUTOMATIC (1) only signals the mode switch event, and only if the event exists. The other
  // table entry, STANDBY (2), goes through the engine's command handler.
  if (mode == 1) {
    if (d->modeSwitchEvent != nullptr) QkEventSignal(d->modeSwitchEvent);
  } else {
    // Zero-initialised so that the fields other than the code reach the handler as zero.
    TQkCommandRequest command{};
    command.code = QKAGPS_CMD_STANDBY;
    const TQkPropEngineCalls* engine = QkPropEngineCalls();
    // The engine call table and its handler are both optional. With either one absent no command
    // is sent and the setter still returns EQkOk.
    if (engine != nullptr && engine->handleCommand != nullptr) engine->handleCommand(d, 0, 0, &command);
  }
  return EQkOk;
}
QK_PROP_GETTER(GetRequestedMode) {
  // The mode is derived from one bit of the state word: standby bit set gives 2 and so "STANDBY",
  // bit clear gives 1 and so "AUTOMATIC". The other bits of fmState have no influence on the
  // result.
  intptr_t mode = (QkAgpsWordLoad(Data(context)->fmState) & kQkFmStateStandby) != 0 ? 2 : 1;
  const char* text = nullptr;
  int result = QkLookupGetKey(gAgpsModes, mode, &text);
  VariantText(out, text);
  return result;
}

QK_PROP_SETTER(SetElvationLimit) {
  TQkAgpsData* d = Data(context);
  // The new limit goes into the pending settings, while GetElvationLimit reads from config. A
  // value just written is therefore not visible through the getter until config itself has been
  // updated. Writing 90 stores about 1.5708.
  d->pending.elevationLimit = value->value.doubleValue * kDegreesToRadians;
  d->configChanged = 1;
  return EQkOk;
}
QK_PROP_GETTER(GetElvationLimit) {
  double degrees = Data(context)->config.elevationLimit * kRadiansToDegrees;
  // The conversion cuts the fraction off instead of rounding, and only the low eight bits of the
  // whole degrees are kept. A limit of 12.7 degrees is reported as 12.0, still as a double because
  // the row is declared that way.
  s64 whole = static_cast<s64>(degrees);
  VariantFrom(out, EQkVariantDouble, static_cast<double>(static_cast<u8>(whole & 0xFF)));
  return EQkOk;
}

QK_PROP_SETTER(SetAgpsElvationLimitDeg) {
  TQkAgpsData* d = Data(context);
  // Both entries receive the same limit, which is why GetAgpsElvationLimitDeg can answer from
  // entry 0 alone. The value stays in whole degrees, unlike the elevation limit above, and
  // configChanged is not raised.
  d->agpsElevationLimitDeg[0] = value->value.u8Value;
  d->agpsElevationLimitDeg[1] = value->value.u8Value;
  return EQkOk;
}
QK_PROP_GETTER(GetAgpsElvationLimitDeg) {
  VariantFrom(out, EQkVariantU8, Data(context)->agpsElevationLimitDeg[0]);
  return EQkOk;
}

// ---- INITIAL-POSITION -----------------------------------------------------------------

namespace {

// Shared by the latitude, longitude and altitude setters; the member pointer selects the
// coordinate. A value that Differs regards as equal to the stored one is dropped without raising a
// flag, so repeating the same write causes no further work.
int SetPositionValue(TQkAgpsData* d, double TQkAgpsPosition::*member, double v) {
  if (!Differs(d->lastPosition.*member, v)) return EQkOk;
  d->lastPosition.*member = v;
  // The coordinate is stored whatever the source is, but the reference location is flagged as
  // updated only while the configured position is the one in use. If the source is switched to
  // another value later, SetInitialPositionSource raises the same bit itself. The bit is ORed in
  // so that other pending update bits survive.
  if (d->initialPositionSource == kQkPositionSourceConfig) QkAgpsWordOr(d->dataUpdated, kQkDataUpdatedRefLocation);
  return EQkOk;
}

// Copies the whole time in one assignment without comparing it to the old value, and raises no
// change flag. The target must point into the data behind context, since the null test on context
// is the only check that covers it.
int SetTimeValue(void* context, TQkAgpsTime* target, const TQkVariant* value) {
  if (context == nullptr || value == nullptr) return EQkNullPointer;
  *target = value->value.timeValue;
  return EQkOk;
}
int GetTimeValue(void* context, const TQkAgpsTime* source, TQkVariant* out) {
  if (context == nullptr || out == nullptr) return EQkNullPointer;
  // The kind is set together with the payload, because a reader of the variant needs it to know
  // which member of the union-like value is filled.
  out->kind = EQkVariantGpsTime;
  out->value.timeValue = *source;
  return EQkOk;
}

}  // namespace

QK_PROP_SETTER(SetInitialLatitude) {
  return SetPositionValue(Data(context), &TQkAgpsPosition::latitude, value->value.doubleValue);
}
QK_PROP_SETTER(SetInitialLongitude) {
  return SetPositionValue(Data(context), &TQkAgpsPosition::longitude, value->value.doubleValue);
}
QK_PROP_SETTER(SetInitialAltitude) {
  return SetPositionValue(Data(context), &TQkAgpsPosition::altitude, value->value.doubleValue);
}
QK_PROP_GETTER(GetInitialLatitude) {
  VariantFrom(out, EQkVariantDouble, Data(context)->lastPosition.latitude);
  return EQkOk;
}
QK_PROP_GETTER(GetInitialLongitude) {
  VariantFrom(out, EQkVariantDouble, Data(context)->lastPosition.longitude);
  return EQkOk;
}
QK_PROP_GETTER(GetInitialAltitude) {
  VariantFrom(out, EQkVariantDouble, Data(context)->lastPosition.altitude);
  return EQkOk;
}
QK_PROP_SETTER(SetInitialTimestamp) {
  // The check has to come before the call: the address of the timestamp is computed from context
  // while the arguments are being prepared, so the same test inside SetTimeValue would be too late
  // for it.
  if (context == nullptr) return EQkNullPointer;
  return SetTimeValue(context, &Data(context)->lastPosition.timestamp, value);
}
QK_PROP_GETTER(GetInitialTimestamp) {
  // Tested here for the same reason as in the setter, before a member address is formed from
  // context.
  if (context == nullptr) return EQkNullPointer;
  return GetTimeValue(context, &Data(context)->lastPosition.timestamp, out);
}
QK_PROP_RULE_M(InitialMaxErr, initialMaxErr, EQkVariantU32)

QK_PROP_SETTER(SetInitialPositionSource) {
  TQkAgpsData* d = Data(context);
  intptr_t source = 0;
  int result = QkLookupGet(gAgpsInitialPositionSourceLookup, value->value.text, nullptr, &source,
                           nullptr);
  // An unknown source name leaves the current source and both change markers untouched, and the
  // caller sees the lookup error.
  if (result < 0) return result;
  // Only a real change has consequences. Going from "CONFIG" (0) to "LAST" (2) stores 2, flags the
  // reference location and marks the configuration as changed; writing "LAST" again does nothing.
  if (d->initialPositionSource != static_cast<u8>(source)) {
    d->initialPositionSource = static_cast<u8>(source);
    QkAgpsWordOr(d->dataUpdated, kQkDataUpdatedRefLocation);
    d->configChanged = 1;
  }
  return EQkOk;
}
QK_PROP_GETTER(GetInitialPositionSource) {
  const char* text = nullptr;
  int result = QkLookupGetKey(gAgpsInitialPositionSourceLookup,
                              Data(context)->initialPositionSource, &text);
  // A stored number without a table entry still yields a readable text, but the negative lookup
  // result is returned along with it, so callers can tell "Unknown" from a real source name.
  VariantText(out, result < 0 ? "Unknown" : text);
  return result;
}
QK_PROP_RULE_M(InitialPositionSave, initialPositionSave, EQkVariantBool)

// LAST-VALID: stored without comparison, marked as changed.
#define QK_LAST_VALID(fn, member)                                        \
  QK_PROP_SETTER(SetLastValid##fn) {                                     \
    TQkAgpsData* d = Data(context);                                      \
    d->lastValidPosition.member = value->value.doubleValue;              \
    d->configChanged = 1;                                                \
    return EQkOk;                                                        \
  }                                                                      \
  QK_PROP_GETTER(GetLastValid##fn) {                                     \
    VariantFrom(out, EQkVariantDouble, Data(context)->lastValidPosition.member); \
    return EQkOk;                                                        \
  }
QK_LAST_VALID(Latitude, latitude)
QK_LAST_VALID(Longitude, longitude)
QK_LAST_VALID(Altitude, altitude)
#undef QK_LAST_VALID
QK_PROP_SETTER(SetLastValidTimestamp) {
  // The timestamp takes the path through SetTimeValue rather than the macro above, because its
  // payload is a time structure and not a double. Context is tested first since a member address
  // is derived from it.
  if (context == nullptr) return EQkNullPointer;
  return SetTimeValue(context, &Data(context)->lastValidPosition.timestamp, value);
}
QK_PROP_GETTER(GetLastValidTimestamp) {
  if (context == nullptr) return EQkNullPointer;
  return GetTimeValue(context, &Data(context)->lastValidPosition.timestamp, out);
}

// The accessors behind these rows work on lastValidPosition, which is separate from the
// lastPosition behind the rows of the same names one level up. Writing here never flags the
// reference location as updated.
const TQkPropertyRow gSorvaneConfigInitialPositionLastValid[] = {
    QK_ROW("LATITUDE", EQkVariantDouble, GetLastValidLatitude, SetLastValidLatitude),
    QK_ROW("LONGITUDE", EQkVariantDouble, GetLastValidLongitude, SetLastValidLongitude),
    QK_ROW("ALTITUDE", EQkVariantDouble, GetLastValidAltitude, SetLastValidAltitude),
    QK_ROW("TIMESTAMP", EQkVariantGpsTime, GetLastValidTimestamp, SetLastValidTimestamp),
    QK_ROW_END};

// The three coordinates share the change handling of SetPositionValue, while TIMESTAMP is copied
// unconditionally. SOURCE decides whether a coordinate write is announced, so the order of writes
// affects when the update flag is raised but not what is stored.
const TQkPropertyRow gSorvaneConfigInitialPosition[] = {
    QK_ROW("LATITUDE", EQkVariantDouble, GetInitialLatitude, SetInitialLatitude),
    QK_ROW("LONGITUDE", EQkVariantDouble, GetInitialLongitude, SetInitialLongitude),
    QK_ROW("ALTITUDE", EQkVariantDouble, GetInitialAltitude, SetInitialAltitude),
    QK_ROW("TIMESTAMP", EQkVariantGpsTime, GetInitialTimestamp, SetInitialTimestamp),
    QK_ROW("MAX-ERR", EQkVariantU32, GetInitialMaxErr, SetInitialMaxErr),
    QK_ROW("SOURCE", EQkVariantText, GetInitialPositionSource, SetInitialPositionSource),
    QK_ROW_BOOL("SAVE", GetInitialPositionSave, SetInitialPositionSave, 0),
    QK_BRANCH("LAST-VALID", gSorvaneConfigInitialPositionLastValid),
    QK_ROW_END};

// ---- INITIAL-TIME ---------------------------------------------------------------------

QK_PROP_SETTER(SetWeekNumber) {
  TQkAgpsData* d = Data(context);
  // The guard covers both the comparison and the write, so the week cannot be replaced between the
  // two. It is released when the function returns.
  TQkAgpsTimeGuard hold(d);  // the notification thread writes the whole time
  // Just the week changes; seconds and nanoseconds keep their values. Setting a complete time
  // takes three separate property writes, and between them the stored time is a mixture of old and
  // new fields.
  if (d->storedTime.week != value->value.u16Value) {
    d->storedTime.week = value->value.u16Value;
    d->configChanged = 1;
  }
  return EQkOk;
}
QK_PROP_GETTER(GetWeekNumber) {
  // The complete time is loaded and one field is taken from it. Week, second and fraction are read
  // by separate calls, so they can belong to different times if an update falls in between.
  VariantFrom(out, EQkVariantU16, QkAgpsLastTimeLoad(Data(context)).week);
  return EQkOk;
}
QK_PROP_SETTER(SetSecond) {
  TQkAgpsData* d = Data(context);
  // Same pattern as SetWeekNumber: compare and write under one guard, and mark the configuration
  // only when the seconds really change.
  TQkAgpsTimeGuard hold(d);  // the notification thread writes the whole time
  if (d->storedTime.seconds != value->value.u32Value) {
    d->storedTime.seconds = value->value.u32Value;
    d->configChanged = 1;
  }
  return EQkOk;
}
QK_PROP_GETTER(GetSecond) {
  VariantFrom(out, EQkVariantU32, QkAgpsLastTimeLoad(Data(context)).seconds);
  return EQkOk;
}
QK_PROP_SETTER(SetSecondFrac) {
  TQkAgpsData* d = Data(context);
  TQkAgpsTimeGuard hold(d);  // the notification thread writes the whole time
  if (d->storedTime.nanoseconds != value->value.u32Value) {
    // The fraction is held in nanoseconds and is stored as given; no carry into the seconds field
    // takes place here.
    d->storedTime.nanoseconds = value->value.u32Value;
    d->configChanged = 1;
  }
  return EQkOk;
}
QK_PROP_GETTER(GetSecondFrac) {
  VariantFrom(out, EQkVariantU32, QkAgpsLastTimeLoad(Data(context)).nanoseconds);
  return EQkOk;
}

QK_PROP_SETTER(SetUtcGpsTimeDiff) {
  TQkUtcGpsTime record{};
  // The record is read first because QkTimeUtcGpsSet takes it as a whole. If the record holds week
  // 2200 and 18 is written, the call sends back week 2200 with a difference of 18 instead of
  // wiping the week.
  QkTimeUtcGpsGet(&record);
  record.gpsMinusUtc = value->value.s8Value;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aOj,%d", record.gpsMinusUtc);
  return QkTimeUtcGpsSet(record);
}
QK_PROP_GETTER(GetUtcGpsTimeDiff) {
  TQkUtcGpsTime record{};
  // The variant is filled whatever the result is, and the result of the read goes to the caller,
  // who should check it before using the value.
  int result = QkTimeUtcGpsGet(&record);
  VariantFrom(out, EQkVariantS8, record.gpsMinusUtc);
  return result;
}
QK_PROP_SETTER(SetUtcGpsTimeWeekNumber) {
  TQkUtcGpsTime record{};
  // The counterpart of SetUtcGpsTimeDiff: the read keeps gpsMinusUtc and the other fields in place
  // while the week is replaced.
  QkTimeUtcGpsGet(&record);
  record.week = value->value.u16Value;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aOi,%d", record.week);
  return QkTimeUtcGpsSet(record);
}
QK_PROP_GETTER(GetUtcGpsTimeWeekNumber) {
  TQkUtcGpsTime record{};
  int result = QkTimeUtcGpsGet(&record);
  VariantFrom(out, EQkVariantU16, record.week);
  return result;
}

QK_PROP_SETTER(SetRtcBias) {
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aOk,%f", value->value.doubleValue);
  // The bias is handed to the time module and not kept in the AGPS data, so configChanged is not
  // touched and the caller gets the module's own result.
  return QkTimeRtcBiasSet(value->value.doubleValue);
}
QK_PROP_GETTER(GetRtcBias) {
  double bias = 0.0;
  // The local starts at 0.0 so that the variant has a defined value even if the read fails without
  // writing to it.
  int result = QkTimeRtcBiasGet(&bias);
  VariantFrom(out, EQkVariantDouble, bias);
  return result;
}

QK_PROP_SETTER(SetClockBias) {
  TQkAgpsData* d = Data(context);
  // The pending RTC drift figure acts as a precondition: it must already lie between 1 and 999
  // when this property is written. With 0 or with 1000 and more, the bias is discarded after a
  // warning, and the caller still receives EQkOk.
  u16 ppm = d->pending.rtcPpm;
  if (ppm == 0 || ppm >= 1000) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "SetClockBias", "aPg,%d", ppm);
    return EQkOk;
  }
  double bias = value->value.doubleValue;
  // The current and the previous bias are set to the same value, and this happens before the
  // system time is read, so the age check below runs with the new bias already in place.
  QkTimeClockBiasSet(&bias);
  QkTimeClockPreviousBiasSet(&bias);
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  s32 age = 0;
  // A copy is taken once, so the age is worked out from one consistent time even if another thread
  // stores a new one meanwhile.
  const TQkAgpsTime stored = QkAgpsLastTimeLoad(d);
  QkTimeDiffSec(&now, &stored, &age);
  // The cast folds two tests into one. A negative age turns into a very large number, for instance
  // -1 becomes 4294967295, and so fails the same limit as an age that is too old. An age of 182
  // days (15724800) passes.
  u32 ageUnsigned = static_cast<u32>(age);
  if (ageUnsigned > kStoredTimeMaxAgeSec) {
    // When the age is out of range everything that depended on it is reset: the stored time, both
    // clock biases and the RTC bias. No time message is sent on this path, and storedTimeInvalid
    // records that the stored time was thrown away.
    QkAgpsLastTimeStore(d, TQkAgpsTime{});
    double zero = 0.0;
    QkTimeClockBiasSet(&zero);
    QkTimeClockPreviousBiasSet(&zero);
    // This result becomes the result of the whole setter, so discarding an outdated time counts as
    // success as long as the RTC bias could be reset.
    int result = QkTimeRtcBiasSet(0.0);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "SetClockBias", "aPf,%d,%d", age,
                          age / 86400);
    d->storedTimeInvalid = 1;
    return result;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SetClockBias", "aPe,%f", bias);
  TQkTimeMessage message{};
  message.time = now;
  // Dividing by 1000.0 keeps the fraction that an integer division would lose: a resolution of 500
  // gives an accuracy of 0.5, not 0.
  message.accuracy = d->pending.rtcResolution / 1000.0;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "SetClockBias", "aPd,%f", message.accuracy);
  TQkCommMessageData data{};
  data.kind = kQkTimeKindAccuracy;
  data.source = 1;
  // The payload is a local variable, so this pointer is valid only until the handler call below
  // returns.
  data.data = &message;
  const TQkPropEngineCalls* engine = QkPropEngineCalls();
  // Here a missing handler is reported to the caller, in contrast to SetRequestedMode. The biases
  // set above stay in force in that case.
  if (engine == nullptr || engine->handleNewTime == nullptr) return EQkNotSupported;
  return engine->handleNewTime(d, kQkMessageTypeTime, 0, &data);
}
QK_PROP_GETTER(GetClockBias) {
  double bias = 0.0;
  // Reads the current bias from the time module; the previous bias that SetClockBias also writes
  // is not exposed by this property.
  int result = QkTimeClockBiasGet(&bias);
  VariantFrom(out, EQkVariantDouble, bias);
  return result;
}
QK_PROP_RULE_M(InitialTimeSave, initialTimeSave, EQkVariantBool)

const TQkPropertyRow gSorvaneConfigInitialTimeGps[] = {
    QK_ROW("WEEK-NUMBER", EQkVariantU16, GetWeekNumber, SetWeekNumber),
    QK_ROW("SECOND", EQkVariantU32, GetSecond, SetSecond),
    QK_ROW("SECOND-FRAC", EQkVariantU32, GetSecondFrac, SetSecondFrac),
    QK_ROW_END};
// Both rows edit the same record in the time module, each replacing one field and keeping the
// other.
const TQkPropertyRow gSorvaneConfigInitialTimeUtcGps[] = {
    QK_ROW("DIFF", EQkVariantS8, GetUtcGpsTimeDiff, SetUtcGpsTimeDiff),
    QK_ROW("WEEK-NUMBER", EQkVariantU16, GetUtcGpsTimeWeekNumber, SetUtcGpsTimeWeekNumber),
    QK_ROW_END};
// RTC-DELTA merely passes a value on, whereas writing DELTA checks the age of the last stored time
// and may clear it. The time it judges is the one present at that moment, so GPS-TIME fields
// written afterwards play no part in the check.
const TQkPropertyRow gSorvaneConfigInitialTime[] = {
    QK_BRANCH("GPS-TIME", gSorvaneConfigInitialTimeGps),
    QK_BRANCH("UTC-GPS-TIME", gSorvaneConfigInitialTimeUtcGps),
    QK_ROW("RTC-DELTA", EQkVariantDouble, GetRtcBias, SetRtcBias),
    QK_ROW("DELTA", EQkVariantDouble, GetClockBias, SetClockBias),
    QK_ROW_BOOL("SAVE", GetInitialTimeSave, SetInitialTimeSave, 0),
    QK_ROW_END};

// ---- HARDWARE (receiver settings of the configuration) --------------------------------

QK_PROP_RULE_A(RtcPpm, rtcPpm, EQkVariantU16)
QK_PROP_RULE_A(RtcResolution, rtcResolution, EQkVariantU16)

QK_PROP_SETTER(SetInitialDrift) {
  TQkAgpsData* d = Data(context);
  // The comparison is against the base value alone, not against the sum the getter reports. With a
  // base of 1.5 and an offset of 0.25 the property reads 1.75; writing 1.5 changes nothing, while
  // writing 2.0 replaces the base.
  if (Differs(d->initialDrift, value->value.floatValue)) {
    d->initialDrift = value->value.floatValue;
    // The offset belongs to the old base. Without this reset the getter would add it to the new
    // value and return something other than what was written.
    d->driftOffset = 0.0f;
    d->configChanged = 1;
  }
  return EQkOk;
}
QK_PROP_GETTER(GetInitialDrift) {
  TQkAgpsData* d = Data(context);
  // The reported drift is the configured base plus the offset gathered since, so it can move
  // without any write to this property.
  VariantFrom(out, EQkVariantFloat, d->initialDrift + d->driftOffset);
  return EQkOk;
}
QK_PROP_SETTER(SetLastCalibrationTime) {
  // As with the other timestamps, context is tested before the address of a member is taken from
  // it.
  if (context == nullptr) return EQkNullPointer;
  return SetTimeValue(context, &Data(context)->lastCalibrationTime, value);
}
QK_PROP_GETTER(GetLastCalibrationTime) {
  if (context == nullptr) return EQkNullPointer;
  return GetTimeValue(context, &Data(context)->lastCalibrationTime, out);
}
QK_PROP_RULE_M(TcxoAgeingErr, tcxoAgeingErr, EQkVariantFloat)
QK_PROP_RULE_M(TcxoProductionErr, tcxoProductionErr, EQkVariantFloat)
QK_PROP_RULE_M(TcxoTemperatureErr, tcxoTemperatureErr, EQkVariantFloat)
QK_PROP_RULE_M(TcxoCalExpPeriod, tcxoCalExpPeriod, EQkVariantU32)
QK_PROP_RULE_M(UseCoprocessor, useCoprocessor, EQkVariantBool)

extern const TQkPropertyRow gSorvaneConfigHardwareRf[];  // with the hardware rows

const TQkPropertyRow gSorvaneConfigHardwareTcxoCalibration[] = {
    QK_ROW("INITIAL-DRIFT", EQkVariantFloat, GetInitialDrift, SetInitialDrift),
    QK_ROW("TIME", EQkVariantGpsTime, GetLastCalibrationTime, SetLastCalibrationTime),
    QK_ROW_END};
const TQkPropertyRow gSorvaneConfigHardwareTcxoParams[] = {
    QK_ROW("AGEING-ERR", EQkVariantFloat, GetTcxoAgeingErr, SetTcxoAgeingErr),
    QK_ROW("PRODUCTION-ERR", EQkVariantFloat, GetTcxoProductionErr, SetTcxoProductionErr),
    QK_ROW("TEMPERATURE-ERR", EQkVariantFloat, GetTcxoTemperatureErr, SetTcxoTemperatureErr),
    QK_ROW("EXPIRATION-PERIOD", EQkVariantU32, GetTcxoCalExpPeriod, SetTcxoCalExpPeriod),
    QK_ROW_END};
const TQkPropertyRow gSorvaneConfigHardwareTcxo[] = {
    QK_BRANCH("CALIBRATION", gSorvaneConfigHardwareTcxoCalibration),
    QK_BRANCH("CALIBRATION-PARAMS", gSorvaneConfigHardwareTcxoParams),
    QK_ROW_END};
// ORMEL-SUPPORT and SUBCORE-BIN-PATH have null accessors: the rows give a name and a type, but no
// function here reads or stores a value for them.
const TQkPropertyRow gSorvaneConfigHardware[] = {
    QK_ROW_BOOL("ORMEL-SUPPORT", nullptr, nullptr, 0),
    QK_BRANCH("RF", gSorvaneConfigHardwareRf),
    QK_ROW("RTC-PPM", EQkVariantU16, GetRtcPpm, SetRtcPpm),
    QK_ROW("RTC-RESOLUTION", EQkVariantU16, GetRtcResolution, SetRtcResolution),
    QK_BRANCH("TCXO", gSorvaneConfigHardwareTcxo),
    QK_ROW_BOOL("USE-COPROCESSOR", GetUseCoprocessor, SetUseCoprocessor, 0),
    QK_ROW("SUBCORE-BIN-PATH", EQkVariantText, nullptr, nullptr),
    QK_ROW_END};

// ---- THRESHOLD, OUTPUT-SCHEDULER ------------------------------------------------------

QK_PROP_RULE_A(MinSatellitesInEphemeris, minSatsInEphemeris, EQkVariantU8)

QK_PROP_SETTER(SetOutputThreadPriority) {
  TQkAgpsData* d = Data(context);
  u8 level = value->value.u8Value;
  // Writing the level already in use ends here, without a log line or a call into the thread
  // layer.
  if (level == d->outputThreadPriority) return EQkOk;
  // The handle is cut to an unsigned for %X, so on a 64-bit platform only its low 32 bits appear
  // in the log. The level is widened to match %ld.
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "SetThreadPriority", "aP1,%X,%ld",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(d->outputThread)),
                        static_cast<long>(level));
  // The level is stored even when there is no output thread yet, and only an existing thread is
  // adjusted immediately. In that case the result of the priority call is returned.
  d->outputThreadPriority = level;
  if (d->outputThread != nullptr) return QkThreadSetPriority(d->outputThread, level);
  return EQkOk;
}
QK_PROP_GETTER(GetOutputThreadPriority) {
  VariantFrom(out, EQkVariantU16, Data(context)->outputThreadPriority);
  return EQkOk;
}
QK_PROP_SETTER(SetOutputDepth) {
  u8 depth = value->value.u8Value;
  // Depths from 1 to 10 are kept and anything else is replaced by the default instead of being
  // rejected. The row's own range goes up to 255, so a write of 40 succeeds but reads back as the
  // default depth.
  Data(context)->outputDepth = (depth >= 1 && depth <= 10) ? depth : QKAGPS_DEFAULT_NAV_HISTORY_DEPTH;
  return EQkOk;
}
QK_PROP_GETTER(GetOutputDepth) {
  VariantFrom(out, EQkVariantU8, Data(context)->outputDepth);
  return EQkOk;
}
QK_PROP_RULE_M(BlinkingMaxDepth, blinkingMaxDepth, EQkVariantU8)

const TQkPropertyRow gSorvaneConfigThresholdEphemeris[] = {
    QK_ROW("MIN-COUNT", EQkVariantU8, GetMinSatellitesInEphemeris, SetMinSatellitesInEphemeris),
    QK_ROW_END};
const TQkPropertyRow gSorvaneConfigThreshold[] = {
    QK_BRANCH("EPHEMERIS", gSorvaneConfigThresholdEphemeris), QK_ROW_END};
// Range limits are given as text. For the thread priority they are also the first and last index
// of kQkPriorityNames.
const TQkPropertyRow gSorvaneConfigOutputScheduler[] = {
    QK_ROW_RANGE_LIST("OUTPUT-THREAD-PRIORITY", EQkVariantU8, GetOutputThreadPriority,
                      SetOutputThreadPriority, 0, "0", "8", kQkPriorityNames),
    QK_ROW_RANGE("SATELLITES-INFO-DEPTH", EQkVariantU8, GetOutputDepth, SetOutputDepth, 0, "1",
                 "255"),
    QK_ROW_RANGE("BLINKING-SATELLITES-DEPTH", EQkVariantU8, GetBlinkingMaxDepth,
                 SetBlinkingMaxDepth, 0, "1", "10"),
    QK_ROW_END};

// ---- FM-THREAD, DPM -------------------------------------------------------------------

QK_PROP_STUB(FmThreadSlotPeriod)
QK_PROP_SETTER(SetFmThreadHighPriorityLevel) {
  // This only records the level; unlike SetOutputThreadPriority it makes no call that changes a
  // running thread.
  Data(context)->fmThreadHighPriorityLevel = value->value.u8Value;
  return EQkOk;
}
QK_PROP_GETTER(GetFmThreadHighPriorityLevel) { return EQkOk; }
QK_PROP_SETTER(SetFmThreadLowPriorityLevel) {
  Data(context)->fmThreadLowPriorityLevel = value->value.u8Value;
  return EQkOk;
}
QK_PROP_GETTER(GetFmThreadLowPriorityLevel) { return EQkOk; }

// Both priority rows use the same 0 to 8 scale and name list as the output thread, so a level has
// the same name in each place.
const TQkPropertyRow gSorvaneConfigFmThreadScheduling[] = {
    QK_ROW_RANGE("SLOT-PERIOD", EQkVariantU8, GetFmThreadSlotPeriod, SetFmThreadSlotPeriod, 0,
                 "10", "100"),
    QK_ROW_RANGE_LIST("HIGH-PRIORITY-LEVEL", EQkVariantU8, GetFmThreadHighPriorityLevel,
                      SetFmThreadHighPriorityLevel, 0, "0", "8", kQkPriorityNames),
    QK_ROW_RANGE_LIST("LOW-PRIORITY-LEVEL", EQkVariantU8, GetFmThreadLowPriorityLevel,
                      SetFmThreadLowPriorityLevel, 0, "0", "8", kQkPriorityNames),
    QK_ROW_END};
const TQkPropertyRow gSorvaneConfigFmThread[] = {
    QK_BRANCH("SCHEDULING", gSorvaneConfigFmThreadScheduling), QK_ROW_END};

QK_PROP_RULE_D(DPMLearningPeriodInSec, dpmLearningPeriod, EQkVariantU32)
#define QK_DPM_CONFIG(fn, field, kind)                                       \
  QK_PROP_SETTER(SetDPM##fn) {                                               \
    Data(context)->dpmConfig[param1].field = qkprops::VariantTo<decltype(TQkDpmConfig::field)>(value); \
    return EQkOk;                                                            \
  }                                                                          \
  QK_PROP_GETTER(GetDPM##fn) {                                               \
    VariantFrom(out, kind, Data(context)->dpmConfig[param1].field);          \
    return EQkOk;                                                            \
  }
QK_DPM_CONFIG(MinUsage, minUsage, EQkVariantU32)
QK_DPM_CONFIG(MaxUsage, maxUsage, EQkVariantU32)
QK_DPM_CONFIG(HighPriorityLevel, highPriorityLevel, EQkVariantU8)
#undef QK_DPM_CONFIG
QK_PROP_SETTER(SetDPMPriorityLowSlotPeriod) {
  // One accessor pair serves all nine priority tables, with param1 selecting the entry. It must be
  // a valid index of dpmSlotPeriods; the tables below pass 0 to 8. A write of 200 under VERY-HIGH,
  // level 7, lands in dpmSlotPeriods[7].low.
  Data(context)->dpmSlotPeriods[param1].low = value->value.u32Value;
  return EQkOk;
}
QK_PROP_GETTER(GetDPMPriorityLowSlotPeriod) {
  VariantFrom(out, EQkVariantU32, Data(context)->dpmSlotPeriods[param1].low);
  return EQkOk;
}
QK_PROP_SETTER(SetDPMPriorityHighSlotPeriod) {
  // Low and high periods of one level are stored independently; no relation between the two is
  // checked.
  Data(context)->dpmSlotPeriods[param1].high = value->value.u32Value;
  return EQkOk;
}
QK_PROP_GETTER(GetDPMPriorityHighSlotPeriod) {
  VariantFrom(out, EQkVariantU32, Data(context)->dpmSlotPeriods[param1].high);
  return EQkOk;
}

// The tables made from this macro share their accessors and differ only in the index, which
// selects the dpmConfig entry. The minimum and maximum usage each have a range of 0 to 100, but
// the setters do not compare them with each other.
#define QK_DPM_CONFIG_TABLE(table, index)                                                     \
  const TQkPropertyRow table[] = {                                                            \
      QK_ROW_RANGE("MIN-USAGE", EQkVariantU32, GetDPMMinUsage, SetDPMMinUsage, index, "0",    \
                   "100"),                                                                    \
      QK_ROW_RANGE("MAX-USAGE", EQkVariantU32, GetDPMMaxUsage, SetDPMMaxUsage, index, "0",    \
                   "100"),                                                                    \
      QK_ROW_RANGE_LIST("HIGH-PRIORITY-LEVEL", EQkVariantU8, GetDPMHighPriorityLevel,          \
                        SetDPMHighPriorityLevel, index, "0", "8", kQkPriorityNames),           \
      QK_ROW_END};
// The names count from 1 and the array from 0, so CONFIG1 is entry 0 and CONFIG2 is entry 1.
QK_DPM_CONFIG_TABLE(gSorvaneConfigDpmConfig1, 0)
QK_DPM_CONFIG_TABLE(gSorvaneConfigDpmConfig2, 1)
#undef QK_DPM_CONFIG_TABLE

#define QK_DPM_LEVEL_TABLE(table, level)                                                      \
  const TQkPropertyRow table[] = {                                                            \
      QK_ROW_RANGE("LOW-PRIORITY-SLOT-PERIOD", EQkVariantU32, GetDPMPriorityLowSlotPeriod,     \
                   SetDPMPriorityLowSlotPeriod, level, "50", "1000"),                         \
      QK_ROW_RANGE("HIGH-PRIORITY-SLOT-PERIOD", EQkVariantU32, GetDPMPriorityHighSlotPeriod,   \
                   SetDPMPriorityHighSlotPeriod, level, "50", "1000"),                        \
      QK_ROW_END};
QK_DPM_LEVEL_TABLE(gSorvaneConfigDpmLowest, 0)
QK_DPM_LEVEL_TABLE(gSorvaneConfigDpmVeryLow, 1)
QK_DPM_LEVEL_TABLE(gSorvaneConfigDpmLow, 2)
QK_DPM_LEVEL_TABLE(gSorvaneConfigDpmBelowNormal, 3)
QK_DPM_LEVEL_TABLE(gSorvaneConfigDpmNormal, 4)
QK_DPM_LEVEL_TABLE(gSorvaneConfigDpmAboveNormal, 5)
QK_DPM_LEVEL_TABLE(gSorvaneConfigDpmHigh, 6)
QK_DPM_LEVEL_TABLE(gSorvaneConfigDpmVeryHigh, 7)
QK_DPM_LEVEL_TABLE(gSorvaneConfigDpmHighest, 8)
#undef QK_DPM_LEVEL_TABLE

const TQkPropertyRow gSorvaneConfigDpmPriorities[] = {
    QK_BRANCH("LOWEST", gSorvaneConfigDpmLowest),
    QK_BRANCH("VERY-LOW", gSorvaneConfigDpmVeryLow),
    QK_BRANCH("LOW", gSorvaneConfigDpmLow),
    QK_BRANCH("BELOW-NORMAL", gSorvaneConfigDpmBelowNormal),
    QK_BRANCH("NORMAL", gSorvaneConfigDpmNormal),
    QK_BRANCH("ABOVE-NORMAL", gSorvaneConfigDpmAboveNormal),
    QK_BRANCH("HIGH", gSorvaneConfigDpmHigh),
    QK_BRANCH("VERY-HIGH", gSorvaneConfigDpmVeryHigh),
    QK_BRANCH("HIGHEST", gSorvaneConfigDpmHighest),
    QK_ROW_END};
// LEARNING-PERIOD is a single value for the whole branch, while the CONFIG branches and PRIORITIES
// lead to indexed entries.
const TQkPropertyRow gSorvaneConfigDpm[] = {
    QK_ROW("LEARNING-PERIOD", EQkVariantU32, GetDPMLearningPeriodInSec, SetDPMLearningPeriodInSec),
    QK_BRANCH("CONFIG1", gSorvaneConfigDpmConfig1),
    QK_BRANCH("CONFIG2", gSorvaneConfigDpmConfig2),
    QK_BRANCH("PRIORITIES", gSorvaneConfigDpmPriorities),
    QK_ROW_END};

// ---- CONFIG ---------------------------------------------------------------------------

const TQkPropertyRow gSorvaneConfig[] = {
    QK_ROW_BOOL("UPDATE-SYSTEM-TIME", GetUpdateSystemTime, SetUpdateSystemTime, 0),
    QK_ROW_BOOL("CANCEL-SNAP-RECOVERY-USE-CLEAR-OVERRUN", GetCancelSnapRecoveryUseClearOverrun,
                SetCancelSnapRecoveryUseClearOverrun, 0),
    QK_BRANCH("LOG", gSorvaneConfigLog),
    QK_BRANCH("HARDWARE", gSorvaneConfigHardware),
    QK_BRANCH("NAV", gSorvaneConfigNav),
    QK_BRANCH("INITIAL-POSITION", gSorvaneConfigInitialPosition),
    QK_BRANCH("INITIAL-TIME", gSorvaneConfigInitialTime),
    QK_BRANCH("DEBUG", gSorvaneConfigDebug),
    QK_BRANCH("SP-THRESHOLDS", gSorvaneConfigSpThresholds),
    QK_BRANCH("UNIFIED-HOT-START", gSorvaneConfigUnifiedHotStart),
    QK_BRANCH("COLD-START", gSorvaneConfigColdStart),
    QK_BRANCH("TRACKING", gSorvaneConfigTracking),
    QK_BRANCH("HOT-START", gSorvaneConfigHotStart),
    QK_BRANCH("FM-THREAD", gSorvaneConfigFmThread),
    QK_BRANCH("DPM", gSorvaneConfigDpm),
    QK_BRANCH("AUTOMATIC", gSorvaneConfigAutomatic),
    QK_BRANCH("AIDING", gSorvaneConfigAiding),
    QK_BRANCH("THRESHOLD", gSorvaneConfigThreshold),
    QK_BRANCH("OUTPUT-SCHEDULER", gSorvaneConfigOutputScheduler),
    QK_ROW("SAVE-LAST-POSITION-PERIOD", EQkVariantU16, GetSaveLastPositionPeriod,
           SetSaveLastPositionPeriod),
    QK_ROW("MODE", EQkVariantText, GetRequestedMode, SetRequestedMode),
    QK_ROW("MAX-SPEED", EQkVariantU32, GetMaxSpeed, SetMaxSpeed),
    QK_ROW("ELEVATION-LIMIT", EQkVariantDouble, GetElvationLimit, SetElvationLimit),
    QK_ROW("ELEVATION-VALIDITY-PERIOD", EQkVariantU32, nullptr, nullptr),
    QK_ROW("AGPS-ELEVATION-LIMIT-DEG", EQkVariantU8, GetAgpsElvationLimitDeg,
           SetAgpsElvationLimitDeg),
    QK_ROW_END};
