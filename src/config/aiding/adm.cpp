// The aiding data manager: registration, the per-type clocks and the mask operations.
#include "config/aiding/adm.h"

#include <bit>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "config/aiding/store_common.h"

namespace {

// Keeps one slot per aiding data type with its buffer, the store's callbacks, its periods and the
// times at which its data expire or fall due. After AdmInit, QkAdmSet registers a type and
// AdmSetDataTypesAllowed opens it; operations that go through Chosen pass over a type lacking
// either. An update runs from AdmStartUpdate through AdmPrepareRequest and AdmSetData to
// AdmEndUpdate, which works out the next due times; a refresh has its own start and end. The
// pending, refresh and save masks are shared by the slots, and after AdmInit they are read and
// changed under the manager's lock.
constexpr const char* kBufferOwner = "ActiveData";
constexpr u16 kForcedWeek = 1;  // a start or refresh at week 1 lies long past

// Holds the manager's lock for one operation and every callback it runs.
using AdmHold = TQkAdmDataHold;

// The types of mask an operation acts on: allowed and registered. An allowed type that was
// never registered (long-term ephemeris) has an empty slot and nothing to do.
u32 Chosen(const TQkAgpsAdm* adm, u32 mask) {
  // A slot's bit stays 0 until QkAdmSet fills it, so OR-ing the bits of the whole table yields the
  // registered types.
  u32 registered = 0;
  for (const TQkAdmDataType& t : adm->types) registered |= t.bit;
  return mask & adm->allowed & registered;
}

// The types whose periods an operation sets or reads: every allowed type, registered or
// not. An allowed type without a slot (long-term ephemeris) still keeps its periods, so the
// configuration can set them and read them back; with no data buffer nothing else changes.
u32 ChosenForPeriods(const TQkAgpsAdm* adm, u32 mask) { return mask & adm->allowed; }

// Runs step(slot) for every chosen type of mask, ascending, stopping after the highest set
// bit; the result of the last step (0 when none ran).
template <typename Step>
int DoForTypes(TQkAgpsAdm* adm, u32 mask, Step step) {
  int rc = EQkOk;
  for (int i = 0; i < kQkAdmTypes && (mask >> i) != 0; ++i) {
    // Each step overwrites rc, so a failure of a lower type is hidden when a higher one succeeds.
    // A caller that needs the outcome per type reads the bits the step sets.
    if ((mask >> i) & 1u) rc = step(adm->types[i]);
  }
  return rc;
}

template <typename Step>
int DoForTypesChosen(TQkAgpsAdm* adm, u32 mask, Step step) {
  return DoForTypes(adm, Chosen(adm, mask), step);
}

TQkAgpsTime Plus(const TQkAgpsTime& t, u32 seconds) { return StoreAddPeriod(t, seconds); }

// due - now in seconds: the single-precision difference truncated toward zero, at least 0.
u32 SecondsUntil(const TQkAgpsTime& due, const TQkAgpsTime& now) {
  float d = 0;
  QkTimeDiff(&due, &now, &d);
  // Written as a negated test so that a NaN difference also counts as due now, along with zero and
  // overdue times.
  if (!(d > 0)) return 0;
  // The cap comes before the cast, because converting a float beyond the range of u32 is
  // undefined. Below it the fraction is dropped: 7.9 s left gives 7.
  if (d >= static_cast<float>(kQkAdmNoDeadline)) return kQkAdmNoDeadline;
  return static_cast<u32>(d);
}

// Due time = the data's own time + period, the zero time when the store has none.
TQkAgpsTime DueFromData(TQkAdmDataType& t, u32 period) {
  TQkAgpsTime own{};
  // A store without a time callback, or one whose callback fails, gives the zero time. Comparisons
  // against the present then find the deadline already passed.
  if (t.getTime == nullptr || t.getTime(t.data, &own) < 0) return TQkAgpsTime{};
  return Plus(own, period);
}

// Type numbers count from 1 while slots and mask bits count from 0: type 3 lives in types[2] and
// has bit 0x4.
bool ValidType(int type) { return type >= 1 && type <= kQkAdmTypes; }

// Moves the last refresh and the next due time together, so that the due time stays one refresh
// period after the refresh it belongs to.
int SetRefreshTimes(TQkAdmDataType& t, const TQkAgpsTime& from) {
  t.lastRefresh = from;
  t.refreshDue = Plus(from, t.refreshPeriod);
  return EQkOk;
}

// The single type of the chosen mask an operation addresses: 0 and *type; -2 (none) or -1 (several, with the
// error line code). The several-types case still reports the second type in *type.
int ChooseOne(TQkAgpsAdm* adm, u32 chosen, TQkAdmDataType** type) {
  if (chosen == 0) return EQkNotSupported;
  u32 rest = chosen;
  *type = &adm->types[std::countr_zero(rest)];
  // Clears the lowest set bit. With chosen 0b0110 the first pick is types[1], 0b0100 remains, and
  // the call ends with types[2] and -1; with 0b0100 nothing remains and types[2] is the answer.
  rest &= rest - 1;
  if (rest == 0) return EQkOk;
  *type = &adm->types[std::countr_zero(rest)];
  return EQkInvalidArgument;
}

// Reads one period through a member pointer, which lets the four getters share the choice of type
// and its error codes.
template <typename Field>
int GetPeriod(TQkAgpsAdm* adm, u32 mask, u32* out, Field field) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  TQkAdmDataType* t = nullptr;
  const int rc = ChooseOne(adm, ChosenForPeriods(adm, mask), &t);
  // Tests the pointer rather than rc: with several types the second one's period is still written
  // although -1 is returned. With none, *out keeps its old value.
  if (t != nullptr) *out = t->*field;
  return rc;
}

// Puts the question to each store's own callback, handing it the matching period, and gathers the
// answers as type bits. The two member pointers select the update or the expiration question.
template <typename Callback>
int Judge(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime& now, u32* out, u32 satelliteMask,
          Callback TQkAdmDataType::*callback, u32 TQkAdmDataType::*period) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  *out = 0;
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    *out &= ~t.bit;
    // A type without this callback leaves its bit clear and counts as success.
    if (t.*callback == nullptr) return EQkOk;
    u32 result = 0;
    const int rc = (t.*callback)(t.data, &now, t.*period, satelliteMask, &result);
    // The bit follows the callback's answer and not its return code, which goes back to the caller
    // separately.
    if (result != 0) *out |= t.bit;
    return rc;
  });
}

// Lowers *out to the seconds until each chosen type's deadline, for the types `has` accepts.
template <typename Has, typename Deadline>
int LowerToDeadline(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now, u32* out, Has has,
                    Deadline deadline) {
  if (adm == nullptr || now == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  *out = kQkAdmNoDeadline;
  // Keeps the smallest remaining time: deadlines in 120 s and 45 s give 45, and one overdue type
  // brings the result to 0. Without an eligible type *out stays at kQkAdmNoDeadline.
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    if (t.data == nullptr || !has(t)) return EQkOk;
    const u32 s = SecondsUntil(deadline(t), *now);
    if (s < *out) *out = s;
    return EQkOk;
  });
}

}  // namespace

u32 QkAgpsAdmGetMemSize() { return sizeof(TQkAgpsAdm); }

int AdmInit(TQkAgpsAdm* adm) {
  if (adm == nullptr) return EQkInvalidArgument;
  // Has to come before the lock is created, since it would wipe the handle. It also clears the
  // allowed mask, so operations on chosen types do nothing until AdmSetDataTypesAllowed is called.
  // On a manager in use it would lose the buffers.
  std::memset(static_cast<void*>(adm), 0, sizeof *adm);
  return QkLockCreate(&adm->lock, "AdmLock");
}

int AdmDestroy(TQkAgpsAdm* adm) {
  if (adm == nullptr) return EQkInvalidArgument;
  {
    // The inner scope releases the lock before QkLockDestroy below; otherwise the hold's
    // destructor would release a lock that no longer exists.
    AdmHold hold(adm);
    for (TQkAdmDataType& t : adm->types) {
      // Buffers handed in through AdmSetDataPtr belong to their provider and are merely forgotten
      // here.
      if (t.data != nullptr && t.ownsData != 0) QkMemoryFree(&t.data);
      t.data = nullptr;
      t.ownsData = 0;
    }
  }
  if (adm->lock != nullptr) QkLockDestroy(&adm->lock);
  return EQkOk;
}

int QkAdmSet(TQkAgpsAdm* adm, int type, const char* name, u32 size, TQkAdmGetTimeFn getTime,
             TQkAdmSetFn set, TQkAdmClearFn clear, TQkAdmIsRequiredFn isRequired,
             TQkAdmIsExpiredFn isExpired, TQkAdmRefreshFn refresh) {
  if (adm == nullptr) return EQkInvalidArgument;
  if (!ValidType(type)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleAdm, __func__, "aQy,%d,%d", type, kQkAdmTypes);
    return EQkInvalidArgument;
  }
  AdmHold hold(adm);
  TQkAdmDataType& t = adm->types[type - 1];
  // A type registered again gives up its old buffer (only when the manager allocated it).
  if (t.data != nullptr && t.ownsData != 0) QkMemoryFree(&t.data);
  // Resets the entire slot, including periods, request ids and times. QkAdmPeriodsSet and
  // QkAdmCommSet therefore have to follow the registration, not precede it.
  t = TQkAdmDataType{};
  t.name = name;
  t.size = size;
  t.bit = 1u << (type - 1);
  t.getTime = getTime;
  t.set = set;
  t.clear = clear;
  t.isRequired = isRequired;
  t.isExpired = isExpired;
  t.refresh = refresh;
  // Size 0 registers a type without a buffer; AdmSetDataPtr can supply one later.
  if (size == 0) return EQkOk;
  const int rc = QkMemoryAllocate(&t.data, size, name, kBufferOwner);
  // After a failed allocation the type stays registered with a null buffer, which is why the
  // operations below test t.data.
  if (rc < 0) return rc;
  t.ownsData = 1;
  return EQkOk;
}

// Stores the periods by type number, whether or not the type is allowed. Unlike the mask setters
// further down it leaves existing due times as they are, which suits setup before any data has
// arrived.
int QkAdmPeriodsSet(TQkAgpsAdm* adm, int type, u32 expiration, u32 update, u32 pending,
                    u32 refresh) {
  if (adm == nullptr) return EQkInvalidArgument;
  if (!ValidType(type)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleAdm, __func__, "aQx,%d,%d", type, kQkAdmTypes);
    return EQkInvalidArgument;
  }
  AdmHold hold(adm);
  TQkAdmDataType& t = adm->types[type - 1];
  t.expirationPeriod = expiration;
  t.updatePeriod = update;
  t.pendingPeriod = pending;
  t.refreshPeriod = refresh;
  return EQkOk;
}

// Sets the ids AdmPrepareRequest puts into a message: initialRequestId for the type's first
// request and requestId for those after it.
int QkAdmCommSet(TQkAgpsAdm* adm, int type, u16 requestId, u16 initialRequestId) {
  if (adm == nullptr) return EQkInvalidArgument;
  if (!ValidType(type)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleAdm, __func__, "aQw,%d,%d", type, kQkAdmTypes);
    return EQkInvalidArgument;
  }
  AdmHold hold(adm);
  adm->types[type - 1].requestId = requestId;
  adm->types[type - 1].initialRequestId = initialRequestId;
  return EQkOk;
}

int AdmSetDataTypesAllowed(TQkAgpsAdm* adm, u32 mask) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  // Replaces the whole mask instead of adding to it. Types left out keep their slots, data and
  // pending bits but drop out of the chosen masks.
  adm->allowed = mask;
  return EQkOk;
}

int AdmGetDataTypesAllowed(TQkAgpsAdm* adm, u32* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  *out = adm->allowed;
  return EQkOk;
}

// ---- Periods ----------------------------------------------------------------------------

int AdmSetExpirationPeriod(TQkAgpsAdm* adm, u32 mask, u32 seconds) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  return DoForTypes(adm, ChosenForPeriods(adm, mask), [&](TQkAdmDataType& t) -> int {
    t.expirationPeriod = seconds;
    // Data already held get a new expiry at once, counted from the data's own time and not from
    // the moment of this call.
    if (t.data != nullptr) t.expiry = DueFromData(t, seconds);
    return EQkOk;
  });
}

int AdmSetUpdatePeriod(TQkAgpsAdm* adm, u32 mask, u32 seconds) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  return DoForTypes(adm, ChosenForPeriods(adm, mask), [&](TQkAdmDataType& t) -> int {
    t.updatePeriod = seconds;
    // Also overwrites a due time set by AdmForceUpdate, so a forced update has to be requested
    // again after a change of period.
    if (t.data != nullptr) t.updateDue = DueFromData(t, seconds);
    return EQkOk;
  });
}

int AdmSetPendingExpirationPeriod(TQkAgpsAdm* adm, u32 mask, u32 seconds) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  return DoForTypes(adm, ChosenForPeriods(adm, mask), [&](TQkAdmDataType& t) -> int {
    // No due time is stored for a pending request; it is worked out from pendingStart at each
    // query, so the new period applies to requests already under way.
    t.pendingPeriod = seconds;
    return EQkOk;
  });
}

int AdmSetRefreshPeriod(TQkAgpsAdm* adm, u32 mask, u32 seconds) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  return DoForTypes(adm, ChosenForPeriods(adm, mask), [&](TQkAdmDataType& t) -> int {
    t.refreshPeriod = seconds;
    // Counts from the data's own time, whereas SetRefreshTimes counts from the moment of the
    // refresh; the next completed refresh replaces this value.
    if (t.data != nullptr) t.refreshDue = DueFromData(t, seconds);
    return EQkOk;
  });
}

int AdmGetExpirationPeriod(TQkAgpsAdm* adm, u32 mask, u32* out) {
  return GetPeriod(adm, mask, out, &TQkAdmDataType::expirationPeriod);
}
int AdmGetUpdatePeriod(TQkAgpsAdm* adm, u32 mask, u32* out) {
  return GetPeriod(adm, mask, out, &TQkAdmDataType::updatePeriod);
}
int AdmGetPendingExpirationPeriod(TQkAgpsAdm* adm, u32 mask, u32* out) {
  return GetPeriod(adm, mask, out, &TQkAdmDataType::pendingPeriod);
}
int AdmGetRefreshPeriod(TQkAgpsAdm* adm, u32 mask, u32* out) {
  return GetPeriod(adm, mask, out, &TQkAdmDataType::refreshPeriod);
}

// ---- Updates ----------------------------------------------------------------------------

int AdmIsUpdateRequired(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out,
                        u32 satelliteMask) {
  // The store decides here, with the satellite mask at hand. AdmUpdateRequired instead compares
  // the slot's due time with the clock.
  return Judge(adm, mask, now, out, satelliteMask, &TQkAdmDataType::isRequired,
               &TQkAdmDataType::updatePeriod);
}

int AdmIsExpired(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out, u32 satelliteMask) {
  return Judge(adm, mask, now, out, satelliteMask, &TQkAdmDataType::isExpired,
               &TQkAdmDataType::expirationPeriod);
}

int AdmPendingUpdate(TQkAgpsAdm* adm, u32 mask, u32* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  *out = mask & adm->pending;
  return EQkOk;
}

int AdmPendingExpiredState(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  *out = 0;
  // Restricting the mask to pending types keeps a start time left from a finished request from
  // being reported as expired.
  return DoForTypesChosen(adm, mask & adm->pending, [&](TQkAdmDataType& t) -> int {
    // Week 0 in a start time means that no request was started.
    if (t.pendingStart.week == 0) return EQkOk;
    const TQkAgpsTime deadline = Plus(t.pendingStart, t.pendingPeriod);
    float d = 0;
    QkTimeDiff(&now, &deadline, &d);
    // The deadline itself counts as expired: a request started at second 100 with a period of 30
    // is reported from second 130 on.
    if (d >= 0) *out |= t.bit;
    return EQkOk;
  });
}

int AdmStartUpdate(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now) {
  if (adm == nullptr || now == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  const int rc = DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    t.pendingStart = *now;
    return EQkOk;
  });
  // Marks the same types whose start time was just set, so a type that is not allowed or not
  // registered does not become pending.
  adm->pending |= Chosen(adm, mask);
  return rc;
}

int AdmEndUpdate(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* time, u32* out) {
  if (adm == nullptr || time == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  // Just the bits of chosen types change in *out, so the caller's other bits survive. A type with
  // no buffer ends with its bit clear and stays pending.
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    *out &= ~t.bit;
    if (t.data == nullptr) return EQkNullPointer;
    t.dataTime = *time;
    adm->pending &= ~t.bit;
    TQkAgpsTime own{};
    if (t.getTime != nullptr && t.getTime(t.data, &own) >= 0) {
      // A week of 0 in the caller's time means it has none to give, and the store's own time
      // stands in.
      if (time->week == 0) t.dataTime = own;
      // Update and expiry run from the age of the data, not from their arrival: data stamped at
      // second 1000 and received at 1600 with an update period of 900 fall due at 1900.
      t.updateDue = Plus(own, t.updatePeriod);
      t.expiry = Plus(own, t.expirationPeriod);
    } else {
      // With no time from the store, zero due times make the type count as due and expired, so
      // that it is asked for again.
      t.updateDue = TQkAgpsTime{};
      t.expiry = TQkAgpsTime{};
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleAdm, __func__, "aQn");
    }
    // The refresh clock, in contrast, starts at the time the caller passed, as fresh data also
    // count as a refresh.
    const int rc = SetRefreshTimes(t, *time);
    *out |= t.bit;
    return rc;
  });
}

int AdmCancelUpdate(TQkAgpsAdm* adm, u32 mask) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  const int rc = DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    t.pendingStart = TQkAgpsTime{};
    return EQkOk;
  });
  // Clears the pending bits together with the start times, so both records agree that no request
  // is open. Due times stay, and a type that was due is still due.
  adm->pending &= ~Chosen(adm, mask);
  return rc;
}

int AdmForceUpdate(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    // From this time on AdmUpdateRequired reports the type, because it treats a due time equal to
    // the present as reached.
    t.updateDue = now;
    // A request sent at week 1 has timed out whatever the pending period.
    QkTimeSet(&t.pendingStart, kForcedWeek, 0, 0);
    return EQkOk;
  });
}

int AdmUpdateRequiredIn(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now, u32* out) {
  // Types whose data never got a time are left out, so before the first update the answer is
  // kQkAdmNoDeadline.
  return LowerToDeadline(
      adm, mask, now, out, [](const TQkAdmDataType& t) { return t.dataTime.week != 0; },
      [](const TQkAdmDataType& t) { return t.updateDue; });
}

int AdmPendingExpiresIn(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now, u32* out) {
  return LowerToDeadline(
      adm, mask, now, out, [](const TQkAdmDataType& t) { return t.pendingStart.week != 0; },
      [](const TQkAdmDataType& t) { return Plus(t.pendingStart, t.pendingPeriod); });
}

int AdmExpiresIn(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now, u32* out) {
  // Every chosen type with a buffer takes part, even one without data: its zero expiry reads as
  // overdue and makes the result 0.
  return LowerToDeadline(
      adm, mask, now, out, [](const TQkAdmDataType&) { return true; },
      [](const TQkAdmDataType& t) { return t.expiry; });
}

int AdmExpiresAt(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  // Starts from a far future week that the first earlier expiry replaces. A caller who gets week
  // 0x7FFF back knows that no chosen type supplied an expiry before it.
  QkTimeSet(out, 0x7FFF, 0, 0);
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    if (t.dataTime.week == 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleAdm, __func__, "aQ1");
      return EQkOk;
    }
    if (QkTimeGreater(out, &t.expiry) == 1) *out = t.expiry;
    return EQkOk;
  });
}

int AdmUpdateRequired(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  *out = 0;
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    float d = 0;
    QkTimeDiff(&now, &t.updateDue, &d);
    // A slot that was never updated has a zero due time, so it is reported as required without a
    // special case.
    if (d >= 0) *out |= t.bit;
    return EQkOk;
  });
}

int AdmIsPendingUpdate(TQkAgpsAdm* adm, u32 mask) {
  if (adm == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleAdm, __func__, "aQb");
    // The result is a yes or no, so a null manager answers 0 where other operations return an
    // error code.
    return 0;
  }
  AdmHold hold(adm);
  const u32 chosen = Chosen(adm, mask);
  // All chosen types must be pending: with pending 0b0101, mask 0b0101 gives 1 and 0b0111 gives 0
  // if all three are registered and allowed. An empty choice gives 0, not a vacuous yes.
  return chosen != 0 && (adm->pending & chosen) == chosen ? 1 : 0;
}

// ---- Requests and data ------------------------------------------------------------------

int AdmPrepareRequest(TQkAgpsAdm* adm, u32 mask, TQkCommMessage* message) {
  if (adm == nullptr || message == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  message->count = 0;
  // When more types are chosen than fit, the steps go on and the last one returns EQkTableFull,
  // while the entries already filled remain usable. A type left out keeps its initialRequestSent
  // flag, so its first request still uses the initial id.
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    // The container holds ten entries: the types beyond them wait for the next request.
    if (message->count >= kQkCommMessageEntries) return EQkTableFull;
    TQkCommMessageEntry& e = message->entries[message->count++];
    if (t.initialRequestSent == 0) {
      // The flag is set when the entry is built, not when the message is sent, so a message that
      // is dropped still uses up the initial id.
      t.initialRequestSent = 1;
      e.type = t.initialRequestId;
      // Taken from the slot, so AdmStartUpdate has to run first for the entry to carry the time of
      // this request.
      e.time = t.pendingStart;
    } else {
      e.type = t.requestId;
      e.time = t.lastRefresh;
    }
    e.payload = nullptr;
    return EQkOk;
  });
}

// Hands one received block to the store of the single addressed type. The clocks and the pending
// mask stay untouched; AdmEndUpdate moves them once the data are complete.
int AdmSetData(TQkAgpsAdm* adm, u32 mask, u32 /*argument*/, const TQkCommMessageData* data,
               const TQkAgpsTime* time, u8* stored) {
  if (data == nullptr) return EQkGeneralError;
  if (adm == nullptr || stored == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  TQkAdmDataType* t = nullptr;
  const int rc = ChooseOne(adm, Chosen(adm, mask), &t);
  if (rc == EQkInvalidArgument) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleAdm, __func__, "aPN");
  }
  if (rc < 0) return rc;
  if (t->set == nullptr) return EQkNotSupported;
  *stored = 0;
  // The store gets the expiration period as well, and reports through stored, cleared beforehand.
  return t->set(t->data, data->kind, data->data, time, t->expirationPeriod, stored);
}

// ---- Data access ------------------------------------------------------------------------

namespace {

// The one type of mask whose buffer a data access call reads: 0, or -1 (the error line
// "aPS" for several types).
int ChooseForData(TQkAgpsAdm* adm, u32 mask, const char* function, TQkAdmDataType** type) {
  const int rc = ChooseOne(adm, Chosen(adm, mask), type);
  if (rc == EQkInvalidArgument) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleAdm, function, "aPS");
  }
  // Folds the "no type" result -2 into -1, so data access callers have one error for a mask that
  // does not name exactly one type.
  return rc < 0 ? EQkInvalidArgument : EQkOk;
}

}  // namespace

// Hands out the buffer itself, which may be null. The lock is released on return, and a later
// QkAdmSet, AdmSetDataPtr or AdmDestroy can free the buffer behind the pointer; AdmCopyData copies
// under the lock instead.
int AdmGetDataPtr(TQkAgpsAdm* adm, u32 mask, void** out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  TQkAdmDataType* t = nullptr;
  if (ChooseForData(adm, mask, __func__, &t) < 0) return EQkInvalidArgument;
  *out = t->data;
  return EQkOk;
}

int AdmCopyData(TQkAgpsAdm* adm, u32 mask, u32 offset, u32 length, void* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  TQkAdmDataType* t = nullptr;
  if (ChooseForData(adm, mask, __func__, &t) < 0) return EQkInvalidArgument;
  if (t->data == nullptr) return EQkInvalidData;
  // Checking offset first keeps the subtraction from wrapping, where offset + length could
  // overflow. With size 100 and offset 96, length 4 passes and 5 is refused.
  if (offset > t->size || length > t->size - offset) return EQkInvalidArgument;
  std::memcpy(out, static_cast<const u8*>(t->data) + offset, length);
  return EQkOk;
}

// Copies the lock handle so that the destructor releases the same lock it took. A null manager or
// a missing lock makes the hold do nothing.
TQkAdmDataHold::TQkAdmDataHold(TQkAgpsAdm* adm) : lock_(adm != nullptr ? adm->lock : nullptr) {
  if (lock_ != nullptr) QkLock(lock_);
}
TQkAdmDataHold::~TQkAdmDataHold() {
  if (lock_ != nullptr) QkLockRelease(lock_);
}

// Replaces a type's buffer with the caller's, which must outlive its use here and be at least as
// large as the registered size, since AdmCopyData checks against that.
int AdmSetDataPtr(TQkAgpsAdm* adm, u32 mask, void* data) {
  if (adm == nullptr || data == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    // Without this test, passing the current buffer again would free it and then keep the dangling
    // pointer.
    if (t.data == data) return EQkOk;
    if (t.data != nullptr && t.ownsData != 0) QkMemoryFree(&t.data);
    t.data = data;
    t.ownsData = 0;
    return EQkOk;
  });
}

int AdmGetDataTime(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  TQkAdmDataType* t = nullptr;
  const int rc = ChooseOne(adm, Chosen(adm, mask), &t);
  if (rc == EQkInvalidArgument) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleAdm, __func__, "aPQ");
  }
  if (rc < 0) return rc;
  // Asks the store for its own time rather than returning dataTime. The callback's result is not
  // passed on, and without a callback *out keeps the caller's value.
  if (t->getTime != nullptr) t->getTime(t->data, out);
  return EQkOk;
}

int AdmClearData(TQkAgpsAdm* adm, u32 mask, u32 argument) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleAdm, __func__, "aPK,%08X", mask);
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    if (t.data == nullptr) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleAdm, __func__, "aPM");
      return EQkOk;
    }
    // The store empties its own buffer; the slot's times and pending bits stay as they were.
    return t.clear != nullptr ? t.clear(t.data, argument) : EQkOk;
  });
}

// ---- Initial update ---------------------------------------------------------------------

int AdmGetInitilizeUpdate(TQkAgpsAdm* adm, u32 mask) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  // Answers through the result code: EQkOk when at least one type of the mask is marked,
  // EQkInvalidData when none is.
  return (adm->initialUpdate & mask) != 0 ? EQkOk : EQkInvalidData;
}

int AdmSetInitilizeUpdate(TQkAgpsAdm* adm, u32 mask) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  adm->initialUpdate |= mask;
  return EQkOk;
}

int AdmResetInitilizeUpdate(TQkAgpsAdm* adm, u32 mask) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  adm->initialUpdate &= ~mask;
  return EQkOk;
}

// ---- Refresh ----------------------------------------------------------------------------

int AdmRefreshRequired(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  *out = 0;
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    if (t.data == nullptr || t.refreshPeriod == 0) return EQkOk;
    s32 d = 0;
    QkTimeDiffSec(&t.refreshDue, &now, &d);  // whole seconds, nanoseconds ignored
    // The due second itself does not count yet: due at 1000, the type is reported from 1001 on.
    // AdmUpdateRequired, by contrast, includes equality.
    if (d < 0) *out |= t.bit;
    return EQkOk;
  });
}

int AdmRefreshData(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now) {
  if (adm == nullptr || now == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    if (t.refresh == nullptr) return EQkOk;
    // The clocks advance only after a successful refresh, so a failed one stays due. The failure
    // shows nowhere else, as the function returns EQkOk regardless.
    if (t.refresh(t.data, now, now) >= 0) SetRefreshTimes(t, *now);
    return EQkOk;
  });
  adm->refreshPending |= mask;
  return EQkOk;
}

int AdmForceRefresh(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now) {
  if (adm == nullptr || now == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleAdm, __func__, "aPC,%08X", mask);
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    t.refreshDue = *now;
    // A non-zero week makes AdmRefreshRequiredIn use the due time just set instead of the full
    // period, and later requests carry this old time as their last refresh.
    t.lastRefresh.week = kForcedWeek;
    return EQkOk;
  });
}

int AdmRefreshRequiredIn(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now, u32* out) {
  if (adm == nullptr || now == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleAdm, __func__, "aPB,%08X", mask);
  *out = kQkAdmNoDeadline;
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    // A refresh period of 0 means the type is never refreshed: it sets no deadline.
    if (t.data == nullptr || t.refreshPeriod == 0) return EQkOk;
    // A type that was never refreshed is given its full period, since its due time means nothing
    // yet.
    u32 s = t.refreshPeriod;
    if (t.lastRefresh.week != 0) {
      float d = 0;
      // This difference feeds the log line alone; the result comes from SecondsUntil.
      QkTimeDiff(&t.refreshDue, now, &d);
      s = SecondsUntil(t.refreshDue, *now);
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleAdm, __func__,
                            "aPE,%s,%.2f,%d,%d,%d,%d,%d,%d", t.name != nullptr ? t.name : "",
                            static_cast<double>(d), t.refreshDue.week, static_cast<int>(t.refreshDue.seconds),
                            static_cast<int>(t.refreshDue.nanoseconds), now->week,
                            static_cast<int>(now->seconds), static_cast<int>(now->nanoseconds));
    }
    if (s < *out) *out = s;
    return EQkOk;
  });
}

int AdmStartRefresh(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now) {
  if (adm == nullptr || now == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  const int rc = DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    t.refreshStart = *now;
    return EQkOk;
  });
  adm->refreshPending |= Chosen(adm, mask);
  return rc;
}

int AdmEndRefresh(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* time, u32* out) {
  if (adm == nullptr || time == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleAdm, __func__, "aPG,%08X", mask);
  return DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    *out &= ~t.bit;
    // Without a buffer the refresh stays pending and its bit in *out remains clear.
    if (t.data == nullptr) return EQkNullPointer;
    adm->refreshPending &= ~t.bit;
    const int rc = SetRefreshTimes(t, *time);
    *out |= t.bit;
    return rc;
  });
}

int AdmCancelRefresh(TQkAgpsAdm* adm, u32 mask) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleAdm, __func__, "aPF,%08X", mask);
  const int rc = DoForTypesChosen(adm, mask, [&](TQkAdmDataType& t) -> int {
    t.refreshStart = TQkAgpsTime{};
    return EQkOk;
  });
  // The last refresh and the due time stay, so a type that was due before the cancelled refresh is
  // still due.
  adm->refreshPending &= ~Chosen(adm, mask);
  return rc;
}

int AdmPendingRefresh(TQkAgpsAdm* adm, u32 mask, u32* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleAdm, __func__, "aPD,%08X", mask);
  *out = mask & adm->refreshPending;
  return EQkOk;
}

// ---- Saving -----------------------------------------------------------------------------

int AdmSaveRequest(TQkAgpsAdm* adm, u32 mask) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  // Adds the mask as given, with no check against allowed or registered types; requests accumulate
  // until AdmSaveEnd removes their bits.
  adm->saveRequired |= mask;
  return EQkOk;
}

int AdmSaveRequired(TQkAgpsAdm* adm, u32 mask, u32* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  *out = mask & adm->saveRequired;
  return EQkOk;
}

int AdmSaveEnd(TQkAgpsAdm* adm, u32 mask) {
  if (adm == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  if (mask != 0) qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleAdm, __func__, "aPy,%x", mask);
  // Removes just the bits that were saved, which leaves requests for other types standing for the
  // next save.
  adm->saveRequired &= ~mask;
  return EQkOk;
}

int AdmValidState(TQkAgpsAdm* adm, u32 mask, u32* out) {
  if (adm == nullptr || out == nullptr) return EQkInvalidArgument;
  AdmHold hold(adm);
  *out = mask & adm->validTypes;
  return EQkOk;
}
