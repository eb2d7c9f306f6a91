// The aiding data manager (ADM): for each of up to 32 aiding data types the active data
// buffer, the store's callbacks and the type's clock (data time, update due, expiry, the
// outstanding request and its time-out, refresh). It knows no data format: everything
// data-specific goes through the callbacks. Records: TQkAdmDataType, TQkAgpsAdm.
// Type t (1..32) lives in slot t - 1 and owns mask bit 1 << (t - 1); every multi-type
// operation takes such a mask, ANDed with the allowed mask and the registered types, and
// visits the types in ascending order. One recursive lock in the record is held by every
// operation and the callbacks it runs, so the manager may be used from any thread, and a
// callback may call back into it on the same thread.
#pragma once
#include "common/lock.h"
#include "common/time.h"
#include "common/types.h"

struct TQkCommMessage;      // common/comm/comm_mgr.h
struct TQkCommMessageData;  // common/comm/comm_mgr.h

inline constexpr int kQkAdmTypes = 32;
inline constexpr u32 kQkAdmNoDeadline = 0x7FFFFFFF;  // "seconds until" when nothing is due

// The allowed-types mask the engine sets: almanac 0x1, ephemeris 0x2, ionosphere 0x4,
// long-term ephemeris 0x8, bits 0x200, TLM 0x400, hard-coded almanac 0x800, and the
// SA ephemeris 0x2000 (type 14), which the message handler, the collection switch and the
// mode steps address and expect to be stored and served like the broadcast set. Without
// 0x2000 (the mask 0xE0F) every operation on the registered self-assisted ephemeris would
// fail; the bit is set to mend that.
inline constexpr u32 kQkAdmDataTypesAllowed = 0x2E0F;

// Store callbacks; negative results are failures.
using TQkAdmGetTimeFn = int (*)(void* data, TQkAgpsTime* out);
using TQkAdmSetFn = int (*)(void* data, u8 kind, const void* payload, const TQkAgpsTime* time,
                            u32 expirationPeriod, u8* stored);
using TQkAdmClearFn = int (*)(void* data, u32 argument);
using TQkAdmIsRequiredFn = int (*)(void* data, const TQkAgpsTime* now, u32 period,
                                   u32 satelliteMask, u32* out);
using TQkAdmIsExpiredFn = TQkAdmIsRequiredFn;
using TQkAdmRefreshFn = int (*)(void* data, const TQkAgpsTime* now, const TQkAgpsTime* again);

// The slot of one data type.
struct TQkAdmDataType {
  const char* name;  // also the memory tag of the buffer
  void* data;        // active data buffer (owner "ActiveData"); null for a type without one
  u8 ownsData;       // 1: data is the buffer the manager allocated (freed by it), 0: the caller's
  u32 size;
  u32 bit;
  TQkAgpsTime dataTime;  // week 0 = no data time
  TQkAgpsTime updateDue;
  TQkAgpsTime expiry;
  u32 expirationPeriod;  // seconds
  u32 updatePeriod;
  TQkAgpsTime pendingStart;  // week 0 = no request outstanding
  u32 pendingPeriod;
  TQkAdmGetTimeFn getTime;
  TQkAdmSetFn set;
  TQkAdmClearFn clear;
  TQkAdmIsRequiredFn isRequired;
  TQkAdmIsExpiredFn isExpired;
  u16 requestId;
  u8 initialRequestSent;
  u16 initialRequestId;
  u32 refreshPeriod;  // 0 = never refreshed
  TQkAgpsTime lastRefresh;  // week 0 = never
  TQkAgpsTime refreshDue;
  TQkAdmRefreshFn refresh;
  TQkAgpsTime refreshStart;
};

// The manager: six masks, the 32 slots and the lock.
struct TQkAgpsAdm {
  u32 validTypes;      // read only by AdmValidState
  u32 pending;         // types with a request outstanding
  u32 allowed;         // every multi-type operation is limited to these
  u32 initialUpdate;   // types that received their initial update
  u32 refreshPending;  // types refreshed or being refreshed
  u32 saveRequired;    // types whose data must be saved
  TQkAdmDataType types[kQkAdmTypes];
  TQkLock lock;
};

// Bytes of the record for the engine's single allocation.
u32 QkAgpsAdmGetMemSize();

// Registration and set-up. 0; -1 for a null manager.
int AdmInit(TQkAgpsAdm* adm);     // clears the record and creates its lock
int AdmDestroy(TQkAgpsAdm* adm);  // frees the buffers it allocated and the lock
// A type outside 1..32: "aQy,%d,%d" (type, 32) and -1. Clears the slot (freeing a buffer it
// held), stores name, size, callbacks and bit, and allocates a zeroed buffer when size > 0
// (its failure is the result).
int QkAdmSet(TQkAgpsAdm* adm, int type, const char* name, u32 size, TQkAdmGetTimeFn getTime,
             TQkAdmSetFn set, TQkAdmClearFn clear, TQkAdmIsRequiredFn isRequired,
             TQkAdmIsExpiredFn isExpired, TQkAdmRefreshFn refresh);
// Stores the four periods (s) without recomputing due times; "aQx,%d,%d" and -1 off range.
int QkAdmPeriodsSet(TQkAgpsAdm* adm, int type, u32 expiration, u32 update, u32 pending,
                    u32 refresh);
// "aQw,%d,%d" and -1 off range.
int QkAdmCommSet(TQkAgpsAdm* adm, int type, u16 requestId, u16 initialRequestId);
int AdmSetDataTypesAllowed(TQkAgpsAdm* adm, u32 mask);
int AdmGetDataTypesAllowed(TQkAgpsAdm* adm, u32* out);

// Periods. The setters store; for a type with a buffer they recompute expiry, update due or
// refresh due from the data's own time (zero when GetTime fails).
int AdmSetExpirationPeriod(TQkAgpsAdm* adm, u32 mask, u32 seconds);
int AdmSetUpdatePeriod(TQkAgpsAdm* adm, u32 mask, u32 seconds);
int AdmSetPendingExpirationPeriod(TQkAgpsAdm* adm, u32 mask, u32 seconds);
int AdmSetRefreshPeriod(TQkAgpsAdm* adm, u32 mask, u32 seconds);
// One type: its period and 0; none: -2; several: -1 with the second type's period.
int AdmGetExpirationPeriod(TQkAgpsAdm* adm, u32 mask, u32* out);
int AdmGetUpdatePeriod(TQkAgpsAdm* adm, u32 mask, u32* out);
int AdmGetPendingExpirationPeriod(TQkAgpsAdm* adm, u32 mask, u32* out);
int AdmGetRefreshPeriod(TQkAgpsAdm* adm, u32 mask, u32* out);

// Updates. Results are those of the last callback or step run (0 when none); -1 for a null
// manager or output.
int AdmIsUpdateRequired(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out,
                        u32 satelliteMask);
int AdmIsExpired(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out, u32 satelliteMask);
int AdmPendingUpdate(TQkAgpsAdm* adm, u32 mask, u32* out);
int AdmPendingExpiredState(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out);
int AdmStartUpdate(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now);
// Ends the update with the data's time (week 0: the store's own time): pending cleared,
// update due and expiry from the data's own time ("aQn" and zero when it has none), refresh
// from the given time. A type without buffer gives -11.
int AdmEndUpdate(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* time, u32* out);
int AdmCancelUpdate(TQkAgpsAdm* adm, u32 mask);
int AdmForceUpdate(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now);
// Seconds until the earliest due time (float difference truncated, at least 0), or 0x7FFFFFFF.
int AdmUpdateRequiredIn(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now, u32* out);
int AdmPendingExpiresIn(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now, u32* out);
int AdmExpiresIn(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now, u32* out);
// The earliest expiry (week 0x7FFF when none); a type without data time: warning "aQ1".
int AdmExpiresAt(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime* out);
int AdmUpdateRequired(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out);
// 1 when every allowed type of the mask is pending, else 0 (a null manager: "aQb", 0).
int AdmIsPendingUpdate(TQkAgpsAdm* adm, u32 mask);

// Requests and data (the comm manager's containers).
// Fills message with one REQUEST entry per type: the initial-request id with the pending
// start the first time, afterwards the request id with the last refresh; no payload. At most
// ten entries: -34 when more types remain. 0; -1 null.
int AdmPrepareRequest(TQkAgpsAdm* adm, u32 mask, TQkCommMessage* message);
// Stores data into the one type of mask through its Set callback (kind and record from the
// data): -3 null data; -1 null manager or stored flag; -2 no allowed type or no Set; "aPN" and
// -1 for several types. The Set result otherwise (*stored from the store).
int AdmSetData(TQkAgpsAdm* adm, u32 mask, u32 argument, const TQkCommMessageData* data,
               const TQkAgpsTime* time, u8* stored);

// Data access: the mask must name exactly one allowed type (none: -1 / -2; several: the
// error line "aPS" / "aPQ" and -1).
int AdmGetDataPtr(TQkAgpsAdm* adm, u32 mask, void** out);
// Points each chosen type at the caller's buffer: a buffer the manager allocated for it is
// freed first, and the caller's buffer stays the caller's (AdmDestroy and a new QkAdmSet
// never free it). -1 null manager or data, the choice errors of the mask.
int AdmSetDataPtr(TQkAgpsAdm* adm, u32 mask, void* data);
// Copies length bytes from offset of the one type's buffer into out, under the manager's
// lock: the stores are written on the thread that receives aiding and read on others, and a
// copy taken under the lock is never a record half-written by a Set. 0; -1 null manager or
// out, or a range outside the buffer's size; -35 for a type without a buffer; the choice
// errors of the mask.
int AdmCopyData(TQkAgpsAdm* adm, u32 mask, u32 offset, u32 length, void* out);
// Holds the manager's lock over a short read or change of a store in place (a few bytes,
// nothing kept past the hold) by a thread other than the one running Set.
class TQkAdmDataHold {
 public:
  explicit TQkAdmDataHold(TQkAgpsAdm* adm);
  ~TQkAdmDataHold();
  TQkAdmDataHold(const TQkAdmDataHold&) = delete;
  TQkAdmDataHold& operator=(const TQkAdmDataHold&) = delete;

 private:
  TQkLock lock_;
};
int AdmGetDataTime(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime* out);
// "aPK,%08X"; Clear(data, argument) for each type with a buffer ("aPM" for one without).
int AdmClearData(TQkAgpsAdm* adm, u32 mask, u32 argument);

// Initial update: 0 when any type of the mask received it, else -35.
int AdmGetInitilizeUpdate(TQkAgpsAdm* adm, u32 mask);
int AdmSetInitilizeUpdate(TQkAgpsAdm* adm, u32 mask);
int AdmResetInitilizeUpdate(TQkAgpsAdm* adm, u32 mask);

// Refresh.
int AdmRefreshRequired(TQkAgpsAdm* adm, u32 mask, TQkAgpsTime now, u32* out);
int AdmRefreshData(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now);
int AdmForceRefresh(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now);
int AdmRefreshRequiredIn(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now, u32* out);
int AdmStartRefresh(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* now);
int AdmEndRefresh(TQkAgpsAdm* adm, u32 mask, const TQkAgpsTime* time, u32* out);
int AdmCancelRefresh(TQkAgpsAdm* adm, u32 mask);
int AdmPendingRefresh(TQkAgpsAdm* adm, u32 mask, u32* out);

// Saving.
int AdmSaveRequest(TQkAgpsAdm* adm, u32 mask);
int AdmSaveRequired(TQkAgpsAdm* adm, u32 mask, u32* out);
int AdmSaveEnd(TQkAgpsAdm* adm, u32 mask);
int AdmValidState(TQkAgpsAdm* adm, u32 mask, u32* out);
