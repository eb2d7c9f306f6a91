// Message handlers and sending functions of the engine (see the header).
#include "engine/messages.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/os/os_android_log.h"
#include "common/os/os_clock.h"
#include "common/props/variant.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "config/aiding/adm.h"
#include "config/aiding/aiding_convert.h"
#include "config/aiding/ephemeris_store.h"
#include "config/properties/properties.h"
#include "records/agps_data.h"
#include "engine/calibration.h"
#include "engine/drift.h"
#include "engine/fm_update.h"
#include "engine/maintenance.h"
#include "engine/standins.h"

namespace {

constexpr s64 kNsPerMs = 1000000;

// Includes the terminating null, so the text, comma and marker share 99 characters.
constexpr u32 kStatusSize = 100;
// Serves both as the size of the allocation and as the limit given to the serialiser, so the two
// cannot drift apart.
constexpr u32 kSubtreeSize = 5120;
constexpr double kRequestTimeAccuracyMs = 750.0;
constexpr u32 kSnapDurationLong = 1280;
constexpr u8 kSourceEngine = 1;
// This and the next constant tell the ephemeris handler how to read the data pointer: a whole set
// or a single record.
constexpr u8 kKindWholeSet = 1;
constexpr u8 kKindOneRecord = 2;
// Uncertainty of the very first time setting (ms).
constexpr u32 kFirstSettingUncertaintyMs = 3000;
constexpr u32 kMicroPerUnit = 1000000;

// Does no check of its own: a null context comes back as null, and the handlers or the function
// they call test for it.
TQkAgpsData* Engine(void* context) { return static_cast<TQkAgpsData*>(context); }

// A null thread is skipped, so data can be stored and marked even while the thread that would
// apply it does not exist.
void Wake(TQkThread* thread) {
  if (thread != nullptr) QkThreadEventSignal(thread);
}

// Goes through the property API rather than writing the engine's fields, so an internal change
// takes the same path as one from a PROP-SET-REQUEST.
int SetBool(TQkAgpsData* d, const char* path, bool on) {
  TQkVariant v{};
  v.kind = EQkVariantBool;
  v.value.boolValue = on ? 1 : 0;
  return QkApiGpsPropertySet(d, path, &v);
}

int SetU32(TQkAgpsData* d, const char* path, u32 value) {
  TQkVariant v{};
  v.kind = EQkVariantU32;
  v.value.u32Value = value;
  return QkApiGpsPropertySet(d, path, &v);
}

// The value of a variant as an unsigned number; false when it has none.
bool AsU32(const TQkVariant* value, u32* out) {
  TQkVariant n{};
  // The wanted kind is filled in first because the conversion reads its target type from it. On
  // failure the caller's number keeps its old value.
  n.kind = EQkVariantU32;
  if (QkVariantConvert(value, &n) < 0) return false;
  *out = n.value.u32Value;
  return true;
}

// The mask comes from the handler that was called, not from the message. Null checks are left to
// QkAgpsSetAssistanceData.
int HandleAiding(void* context, u32 typeMask, void* payload) {
  return QkAgpsSetAssistanceData(Engine(context), typeMask,
                                 static_cast<const TQkCommMessageData*>(payload));
}

// Uncertainty (ms) of a time setting elapsed ms after the previous one: the RTC's drift over
// that time plus its resolution, or 3000 ms plus the resolution for a first setting. The
// product is split when elapsed x ppm would pass 32 bits.
u32 SettingUncertainty(u32 elapsedMs, bool first, u32 ppm, u32 resolution) {
  u32 base = kFirstSettingUncertaintyMs;
  if (!first) {
    // Testing ppm first avoids a division by zero; a ppm of 0 falls to the other branch and gives
    // 0. With 20 ppm the limit is 53687091 ms, about 14.9 hours. Below it the product stays under
    // 2^30: an hour gives 3600000 * 20 / 1000000 = 72 ms.
    if (ppm != 0 && elapsedMs >= (1u << 30) / ppm) {
      // Dividing by 1000 on both sides of the product replaces the division by a million. At
      // 53687091 ms and 20 ppm this is 20 * 53687 / 1000 = 1073 ms. The part of a second dropped
      // first costs less than ppm / 1000 ms.
      base = ppm * (elapsedMs / 1000u) / 1000u;
    } else {
      base = elapsedMs * ppm / kMicroPerUnit;
    }
  }
  return base + resolution;
}

// Parks a fine time for the flow-manager thread instead of applying it here. The sender's message
// is stamped and shifted in place before it is copied. The result is EQkOk even when the time is
// turned down.
int HandleTimeWithDrift(TQkAgpsData* d, TQkTimeMessage* message) {
  u8 valid = 0;
  DriftValid(d, &valid, message->time);
  // The class field holds the uncertainty in ms that HandleTimeAccuracy stored, so a fine time is
  // taken only while the clock is known to no better than 1 ms and the drift check has accepted
  // the time.
  if (d->timeAccuracyClass > 1 && valid != 0) {
    // Stamped in milliseconds: a fine time held until the next check must be advanced by its
    // true age, which whole seconds would miss by up to a second. The time is moved back to
    // the start of the stamp's millisecond, so that the age, taken to the nanosecond when it is
    // adopted, is not a millisecond short.
    const s64 ns = QkOsClockMonotonicNs();
    // The marker keeps the low 32 bits of the millisecond count and so wraps after about 49.7
    // days; ages must be taken as unsigned differences.
    message->marker = static_cast<u32>(static_cast<u64>(ns / kNsPerMs));
    // For a clock of 1234567890 ns the marker is 1234 and this remainder is 567890 ns, which is
    // then taken off the time so that it matches the start of millisecond 1234.
    const u32 intoMs = static_cast<u32>(ns % kNsPerMs);
    QkTimeDecrementSecFrac(&message->time, &intoMs);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkApgsHandleNewTime",
                          "c4r,%d,%f,%d,%d,%d,%d", message->time.week, message->accuracy,
                          message->time.seconds, message->time.nanoseconds, message->marker,
                          d->timeAccuracyClass);
    // Copied by value because the payload belongs to the sender. There is a single slot, so a
    // newer time replaces one that has not been taken yet.
    d->pendingTime = *message;
    d->pendingTimeValid = 1;
    QkAgpsAbortSet(d, 1);
    Wake(d->fmThread);  // a first pass may be waiting for the time handed over
  } else {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "QkApgsHandleNewTime", "d29,%d,%d",
                          d->timeAccuracyClass, valid);
  }
  return EQkOk;
}

// Recalibrates from the system clock once a source reports that it is accurate enough. Only the
// accuracy of the message is used; its time is not read.
int HandleTimeAccuracy(TQkAgpsData* d, const TQkTimeMessage* message) {
  const char* fn = "QkApgsHandleNewTime";
  // The message gives seconds, while the limit it is compared with is in milliseconds.
  const double accuracyMs = message->accuracy * 1000.0;
  // Written as a negated comparison so that a NaN accuracy is refused too; a plain "greater than"
  // would let it through. A refusal is not an error for the sender.
  if (!(accuracyMs <= static_cast<double>(d->timeSettingAccuracy))) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, fn, "x3T,%d,%d",
                          static_cast<int>(accuracyMs), d->timeSettingAccuracy);
    return EQkOk;
  }
  TQkAgpsTime now{};
  // The time and the marker are read one after the other so that they describe nearly the same
  // moment.
  QkTimeSystemGet(&now);
  u32 marker = 0;
  QkTimeGetMarker(&marker);
  // For example, from 4294967290 to 10 the unsigned difference is 16 ms.
  const u32 elapsed = marker - d->timeSettingMarker;  // wraps with the marker
  // A stored marker of 0 stands for "no setting yet". A second setting within the same millisecond
  // counts as a first one too and gets the 3000 ms base.
  const bool first = d->timeSettingMarker == 0 || elapsed < 1;
  const u32 uncertainty = SettingUncertainty(elapsed, first, d->config.rtcPpm,
                                             d->config.rtcResolution);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, fn, "aEc");
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, fn, "aEa,%d", uncertainty);
  // HandleTimeWithDrift tests this value to decide whether a finer time is still wanted.
  d->timeAccuracyClass = uncertainty;
  const int calibration = UpdateCalibrationTime(d, now, uncertainty);
  if (calibration >= 0) {
    // Moved forward only when the calibration was taken, so after a failure the next uncertainty
    // covers the drift since the last setting that succeeded.
    d->timeSettingMarker = marker;
    d->calibrationSnapshot = d->calibrationPoint;
  }
  // An atomic store on a plain field, since handlers run on other threads than the readers. It
  // comes after the calibration, so a thread that atomically loads 1 also sees what was written
  // above.
  std::atomic_ref<u8>(d->timeSync).store(1);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, fn, "aE9");
  // With a maintenance thread the result is that of the signal; the calibration's own code is
  // returned only without one.
  if (d->maintenanceThread != nullptr) return QkThreadEventSignal(d->maintenanceThread);
  return calibration;
}

}  // namespace

// The cast to an integer drops the function type, so every handler listed here must have the same
// signature as the others. The row with the null name ends the table, so new rows belong before
// it.
const TQkLookupEntry gCommMsgHandlers[] = {
    {"EPHEMERIS-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewEphemeris)},
    {"ALMANAC-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewAlmanac)},
    {"TIME-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewTime)},
    {"POSITION-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewPosition)},
    {"IONOSPHERE-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewIonosphere)},
    {"PROP-GET-REQUEST", reinterpret_cast<intptr_t>(&QkAgpsHandleNewPropGetRequest)},
    {"PROP-SET-REQUEST", reinterpret_cast<intptr_t>(&QkAgpsHandleNewPropSetRequest)},
    {"COMMAND-REQUEST", reinterpret_cast<intptr_t>(&QkAgpsHandleCommandRequest)},
    {"BITS-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewBits)},
    {"SMS-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewSms)},
    {"TLM-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewTlm)},
    {"LT-EPHEMERIS-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewLTEphemeris)},
    {"SA-EPHEMERIS-DATA", reinterpret_cast<intptr_t>(&QkApgsHandleNewSAEphemeris)},
    {nullptr, 0},
};

// ---- sending ---------------------------------------------------------------------------

int FmSendMessage(TQkCommMgr* manager, u16 type, void* payload) {
  if (manager == nullptr) return EQkInvalidArgument;
  TQkCommMessage message{};
  message.count = 1;
  message.entries[0].type = type;
  QkTimeSystemGet(&message.entries[0].time);
  // Only the address is stored. The senders below pass the addresses of their own locals, which
  // are valid until they return.
  message.entries[0].payload = payload;
  return QkCommMgrSend(manager, &message, nullptr);
}

int QkAgpsSendStatus(TQkAgpsData* d, const char* text) {
  if (d == nullptr || text == nullptr) return EQkInvalidArgument;
  char status[kStatusSize];
  u32 marker = 0;
  QkTimeGetMarker(&marker);
  // A long text is cut instead of overrunning the buffer, and the marker goes first: "READY" at
  // 1234 gives "READY,1234", but a text of 98 characters leaves room for the comma and no digits.
  std::snprintf(status, sizeof status, "%s,%u", text, marker);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aqg,%s", status);
  return FmSendMessage(d->commMgr, EQkMsgStatus, status);
}

int QkAgpsSendNotification(TQkAgpsData* d, int code) {
  if (d == nullptr) return EQkInvalidArgument;
  // The address is that of this function's own copy of the code, so a receiver must read it during
  // the send.
  return FmSendMessage(d->commMgr, EQkMsgNotification, &code);
}

int QkAgpsRequestTime(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkTimeMessage time{};
  // The request carries the engine's present time, giving the source an estimate to start from.
  QkTimeSystemGet(&time.time);
  time.accuracy = kRequestTimeAccuracyMs;
  TQkCommMessageData request{};
  request.kind = 1;
  request.data = &time;
  // The request bit is joined to the data type, so request and answer share one type number and
  // differ in that bit.
  return FmSendMessage(d->commMgr, kQkMessageRequest | EQkMsgTime, &request);
}

int QkAgpsRequestPosition(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  // Left zeroed with null data: unlike the time request, this one offers no estimate.
  TQkCommMessageData request{};
  return FmSendMessage(d->commMgr, kQkMessageRequest | EQkMsgPosition, &request);
}

// ---- storing aiding data ---------------------------------------------------------------

int FmSetData(TQkAgpsData* d, u32 typeMask, const TQkCommMessageData* message,
              const TQkAgpsTime* dataTime, u8 save) {
  // The message itself is not checked here; QkAgpsSetAssistanceData refuses a null one before
  // calling.
  if (d == nullptr || d->adm == nullptr || dataTime == nullptr) return EQkInvalidArgument;
  u8 isNew = 0;
  const int rc = AdmSetData(d->adm, typeMask, 0, message, dataTime, &isNew);
  if (rc < 0) return rc;
  u32 accepted = 0;
  AdmEndUpdate(d->adm, typeMask, dataTime, &accepted);
  // The bits are added to the mask, not assigned, so types stored earlier and not yet applied stay
  // marked.
  QkAgpsWordOr(d->dataUpdated, typeMask);
  // Data that the manager reports as not new causes no save, even when the caller asked for one.
  if (isNew != 0 && save == 1) AdmSaveRequest(d->adm, typeMask);
  return rc;
}

int QkAgpsSetAssistanceData(TQkAgpsData* d, u32 typeMask, const TQkCommMessageData* message) {
  if (d == nullptr) return EQkInvalidArgument;
  if (message == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEh,%08X", typeMask);
    return EQkInvalidArgument;
  }
  // Starts true so that an answer without data also completes the initial update for its type;
  // otherwise the type would stay open although its source has replied.
  bool accepted = true;
  if (message->data == nullptr) {
    // Nothing to store: the source answered the initial request without data.
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aEh,%08X,0", typeMask);
  } else {
    // The data is dated with the calibration point's time, not the moment of arrival. Save is 0,
    // so storing here requests no save; for ephemeris handed over by a host,
    // QkApiGpsAidingUpdateComplete does that.
    const int rc = FmSetData(d, typeMask, message, &d->calibrationPoint.time, 0);
    u32 bits = 0;
    if (rc >= 0) AdmEndUpdate(d->adm, typeMask, &d->calibrationPoint.time, &bits);
    // Both are needed: the store can succeed while the manager leaves this type's bit out of the
    // accepted ones.
    accepted = rc >= 0 && (bits & typeMask) != 0;
    if (!accepted) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aEg,%08X,%d", typeMask,
                            rc);
    }
  }
  if (accepted) AdmSetInitilizeUpdate(d->adm, typeMask);
  // Wakes the thread after a refusal or an empty answer too. The EQkOk that follows means the
  // message was handled, not that its data was accepted.
  Wake(d->fmThread);
  return EQkOk;
}

int QkApgsHandleNewEphemeris(void* c, u16, u8, void* p) {
  return HandleAiding(c, kQkDataUpdatedEphemeris, p);
}
int QkApgsHandleNewAlmanac(void* c, u16, u8, void* p) {
  return HandleAiding(c, kQkDataUpdatedAlmanac, p);
}
int QkApgsHandleNewIonosphere(void* c, u16, u8, void* p) {
  return HandleAiding(c, kQkDataUpdatedIonosphere, p);
}
int QkApgsHandleNewBits(void* c, u16, u8, void* p) { return HandleAiding(c, kQkDataUpdatedBits, p); }
int QkApgsHandleNewTlm(void* c, u16, u8, void* p) { return HandleAiding(c, kQkDataUpdatedTlm, p); }
int QkApgsHandleNewLTEphemeris(void* c, u16, u8, void* p) {
  return HandleAiding(c, kQkDataUpdatedLtEphemeris, p);
}
int QkApgsHandleNewSAEphemeris(void* c, u16, u8, void* p) {
  return HandleAiding(c, kQkDataUpdatedSaEphemeris, p);
}

// ---- time and position -----------------------------------------------------------------

int QkApgsHandleNewTime(void* context, u16, u8, void* payload) {
  TQkAgpsData* d = Engine(context);
  auto* data = static_cast<TQkCommMessageData*>(payload);
  if (d == nullptr || data == nullptr || data->data == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEi");
    return EQkInvalidArgument;
  }
  auto* message = static_cast<TQkTimeMessage*>(data->data);
  // The two kinds do different work: one hands a fine time to the flow-manager thread, the other
  // recalibrates from the system clock on the calling thread.
  switch (data->kind) {
    case kQkTimeKindWithDrift: return HandleTimeWithDrift(d, message);
    case kQkTimeKindAccuracy: return HandleTimeAccuracy(d, message);
    default:
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEj,%d", data->kind);
      return EQkNotSupported;
  }
}

int QkApgsHandleNewPosition(void* context, u16, u8, void* payload) {
  TQkAgpsData* d = Engine(context);
  auto* data = static_cast<TQkCommMessageData*>(payload);
  if (d == nullptr || data == nullptr || data->data == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEk");
    return EQkInvalidArgument;
  }
  // Set before the test below, so it records that a network position arrived even when that
  // position is not used.
  d->networkLocation = 1;
  // Week 0 means there is no last position yet. Once there is one, a network position can no
  // longer replace it as the starting point.
  if (d->lastPosition.timestamp.week != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "x3S,%d",
                          d->initialPositionSource);
    return EQkOk;
  }
  d->initialPositionSource = kQkPositionSourceNetwork;
  d->pendingPositionKind = data->kind;
  // Copies the full size of the pending position, so the payload must point to at least that much.
  std::memcpy(&d->pendingPosition, data->data, sizeof d->pendingPosition);
  QkAgpsWordOr(d->dataUpdated, kQkDataUpdatedRefLocation);
  // Called directly on the handler's thread, after the position and its bit are in place, rather
  // than by waking the flow manager.
  FmUpdateDataRefLocation(d);
  return EQkOk;
}

int QkApgsHandleNewRefLocation(void* context, u16, u8, void* payload) {
  TQkAgpsData* d = Engine(context);
  auto* data = static_cast<TQkCommMessageData*>(payload);
  if (d == nullptr || data == nullptr || data->data == nullptr) return EQkInvalidArgument;
  // The size comes from the destination array, so the payload must hold all three coordinates.
  std::memcpy(d->lastPositionEcef, data->data, sizeof d->lastPositionEcef);
  return EQkOk;
}

// ---- texts and properties --------------------------------------------------------------

int QkApgsHandleNewSms(void* context, u16, u8, void* payload) {
  TQkAgpsData* d = Engine(context);
  const char* text = static_cast<const char*>(payload);
  if (d == nullptr || text == nullptr) return EQkInvalidArgument;
  struct TSmsRow {
    const char* text;
    const char* path;
  };
  static constexpr TSmsRow kRows[] = {
      {"Ephem", "AIDING/EPHEMERIS/REFRESH"},   {"Almanac", "AIDING/ALMANAC/REFRESH"},
      {"Iono", "AIDING/IONOSPHERE/REFRESH"},   {"Bits", "AIDING/BITS/REFRESH"},
      {"LTE", "AIDING/LT-EPHEMERIS/REFRESH"},
  };
  int result = EQkOk;
  for (const TSmsRow& row : kRows) {
    // The whole text must match, including case. The row texts all differ, so at most one refresh
    // is set; a text that matches none changes nothing and returns EQkOk.
    if (std::strcmp(text, row.text) == 0) result = SetBool(d, row.path, true);
  }
  return result;
}

int QkAgpsHandleNewPropGetRequest(void* context, u16, u8, void* payload) {
  TQkAgpsData* d = Engine(context);
  auto* args = static_cast<const char* const*>(payload);
  if (d == nullptr || args == nullptr || args[0] == nullptr) return EQkInvalidArgument;
  const char* path = args[0];
  TQkVariant value{};
  int rc = QkApiGpsPropertyGet(d, path, &value);
  // A missing get method is not logged because it is the expected answer for a path that names a
  // subtree, which is handled further down.
  if (rc < 0 && rc != EQkMissingGetMethod) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aE8,%s,%d", path, rc);
  }
  if (rc >= 0) {
    TQkCommPropertySet answer{path, &value};
    // The send result is dropped: the return value tells whether the property could be read, not
    // whether the answer went out.
    FmSendMessage(d->commMgr, EQkMsgProperty, &answer);
    d->lastCommandCode = 13;
    return rc;
  }
  if (rc != EQkMissingGetMethod) return rc;
  // A subtree: answered as its serialised text, which must fit the answer buffer.
  char* text = nullptr;
  rc = QkMemoryAllocate(&text, kSubtreeSize, "FM", "get properties subtree");
  if (rc < 0) return rc;
  u32 length = 0;
  rc = QkPropertySerialize(gSorvane, path, 0, text, kSubtreeSize, &length, d);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aE8,%s,%d", path, rc);
    QkMemoryFree(&text);
    // Running out of room in the answer buffer gets its own code, so the caller can tell it from
    // other serialising errors.
    return rc == EQkNoMemory ? EQkInSufficientWorkPadSize : rc;
  }
  // Cleared because the failed get above was given the same variant and may have written to it.
  value = TQkVariant{};
  value.kind = EQkVariantText;
  value.value.text = text;
  TQkCommPropertySet answer{path, &value};
  FmSendMessage(d->commMgr, EQkMsgProperty, &answer);
  d->lastCommandCode = 13;
  // Freed only after the send, since the answer holds a pointer to the text and not a copy.
  QkMemoryFree(&text);
  return EQkOk;
}

int QkAgpsHandleNewPropSetRequest(void* context, u16, u8, void* payload) {
  TQkAgpsData* d = Engine(context);
  auto* set = static_cast<const TQkCommPropertySet*>(payload);
  if (d == nullptr || set == nullptr || set->name == nullptr || set->value == nullptr) {
    return EQkInvalidArgument;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aE7,%s", set->name);
  d->lastCommandCode = 12;
  const int rc = QkApiGpsPropertySet(d, set->name, set->value);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEe,%s,%d", set->name, rc);
  }
  // From here on only a successful change of the snap duration matters. The result stays that of
  // the requested set, whatever the settings that follow return.
  if (rc < 0 || std::strcmp(set->name, "CONFIG/TRACKING/SNAP-DURATION") != 0) return rc;
  u32 duration = 0;
  if (!AsU32(set->value, &duration)) return rc;
  // Example with a tracking period of 1: setting 1280 remembers 1 and sets 60, a second 1280 keeps
  // the remembered 1, and a later 20 brings the period back to 1.
  if (duration == kSnapDurationLong) {
    // Long snaps come with a slow tracking period and the bits server; the values in force
    // before are kept once, so a repeated long setting cannot overwrite them.
    if (d->trackingPeriodRemembered == 0) {
      TQkVariant v{};
      // The duration variable is reused for the tracking period here; its own value is no longer
      // needed once the branch is chosen.
      if (QkApiGpsPropertyGet(d, "CONFIG/TRACKING/PERIOD", &v) >= 0 && AsU32(&v, &duration)) {
        d->rememberedTrackingPeriod = duration;
        d->trackingPeriodRemembered = 1;
        TQkVariant bits{};
        if (QkApiGpsPropertyGet(d, "CONFIG/DEBUG/USE-BITS-SERVER", &bits) >= 0) {
          d->rememberedBitsServer = bits.value.boolValue;
        }
      }
    }
    TQkVariant cycle{};
    if (QkApiGpsPropertyGet(d, "CONFIG/OUTPUT-SCHEDULER/SATELLITES-INFO-CYCLE", &cycle) >= 0) {
      // These sets call the property API directly and not this handler, so they cannot trigger the
      // snap-duration logic again.
      SetU32(d, "CONFIG/TRACKING/PERIOD", 60);
      SetBool(d, "CONFIG/DEBUG/USE-BITS-SERVER", true);
    }
  } else if (d->trackingPeriodRemembered != 0) {
    SetU32(d, "CONFIG/TRACKING/PERIOD", d->rememberedTrackingPeriod);
    SetBool(d, "CONFIG/DEBUG/USE-BITS-SERVER", d->rememberedBitsServer != 0);
    // Cleared so that the next long setting remembers the values in force at that time. While it
    // is 0, a shorter duration leaves the period and the bits server as they are.
    d->trackingPeriodRemembered = 0;
  }
  return rc;
}

// ---- engine API ------------------------------------------------------------------------

int QkApiGpsAidingUpdate(TQkAgpsData* d, const u8* buffer, int length, int type) {
  // The length is tested while still signed; a negative one cast to u32 would become a huge size.
  if (d == nullptr || buffer == nullptr || length <= 0) return EQkInvalidArgument;
  TQkCommMessageData message{};
  message.source = kSourceEngine;
  if (type == 1) {
    TQkEphemerisRecord record{};
    const int rc = QkDmbEphemerisReadFromBuf(buffer, static_cast<u32>(length), &record);
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aAq,%d", rc);
      return rc;
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aAs,%d", record.satellite);
    message.kind = kKindOneRecord;
    message.data = &record;
    // The handler is called directly on the host's thread, so the record may live on this stack. A
    // well-formed record that the aiding data manager refuses still returns EQkOk.
    return QkApgsHandleNewEphemeris(d, EQkMsgEphemeris, 0, &message);
  }
  if (type == 2) {
    TQkEphemerisData set{};
    const int rc = QkAidingEphemerisLoadQkBinaryFromBuf(&set, buffer, static_cast<u32>(length));
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aAq,%d", rc);
      return rc;
    }
    message.kind = kKindWholeSet;
    message.data = &set;
    return QkApgsHandleNewEphemeris(d, EQkMsgEphemeris, 0, &message);
  }
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aAr,%d", type);
  return EQkNotSupported;
}

int QkApiGpsAidingUpdateComplete(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "t2");
  // The maintenance thread is woken only if the request was taken. Meant to follow one or more
  // QkApiGpsAidingUpdate calls, which store without requesting a save, so that a batch needs one
  // save.
  if (AdmSaveRequest(d->adm, kQkDataUpdatedEphemeris) >= 0) Wake(d->maintenanceThread);
  return EQkOk;
}
