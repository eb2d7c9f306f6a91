// The hot start (see the header).
#include "trackmodes/hot_start.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/spot_cfix.h"
#include "common/event.h"
#include "common/history.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"
#include "hardware/hardware.h"
#include "position/aiding.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "tracking/data_bits.h"
#include "engine/calibration.h"
#include "engine/dpm.h"
#include "engine/drift.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/low_quality.h"
#include "trackmodes/track_common.h"
#include "trackmodes/track_filters.h"
#include "tracknav/output_prediction.h"
#include "tracknav/tracking_api.h"

namespace {

using namespace trackcommon;

// An aiding entry counts as backed by orbit data when at least one of these three flag bits (0x01,
// 0x04, 0x10) is set.
constexpr u16 kEphOrAlm = 0x15;
// Type 8 is used for scheduling only: a snap taken at its time is recorded and processed as type
// 7, so the rest of the hot start sees just a coherent or an NCFIX snap.
constexpr u32 kSnapSoon = 8;  // the 100-ms grid from the whole second
constexpr u32 kSnapCoherent = 6;
constexpr u32 kSnapNcfix = 7;
// A grid snap at least this far away is not waited for when nothing is searched or waiting and
// no hot-start snap was taken for the NCFIX grid period (3 s): the snap is taken on the 100-ms
// grid instead, as an NCFIX snap (it needs no data-bit alignment).
constexpr u32 kSoonSnapMinWaitMs = 300;
constexpr double kSoonSnapSpacingS = 3.0;
// The early snap must end this long before the coherent one starts: the pass that sends its
// job and schedules the next snap needs 70-80 ms (less, and the coherent snap's slot on the
// HOW word is lost: six seconds where only the coherent search finds the satellites). When
// its full length does not end in time, 128 ms may (with more than five aided satellites the
// NCFIX job searches 64 ms of it either way).
constexpr u32 kSoonSnapCoherentGapMs = 100;
constexpr u32 kFmStateRegressionEnable = 0x400;  // bit 10
constexpr u32 kFmStateTerrainHeight = 0x200000;
constexpr float kResultsListThreshold = 5.0f;
constexpr double kStrongTimeSyncSnr = 30.0;
constexpr u32 kSearchPrefixMs = 64;
constexpr u32 kVerifyMs = 128;
constexpr u32 kNcfixMs = 256;
constexpr u32 kWaitMarginMs = 500;

void Log(u32 level, const char* fn, const char* format, auto... args) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format, args...);
}

// An all-zero time stands for "not set yet" in ncfixReference and lastSnap.
bool IsZero(const TQkAgpsTime& t) { return t.week == 0 && t.seconds == 0 && t.nanoseconds == 0; }

// Turns week and second into one scale, so that gaps across a week change come out right. Around
// week 2000 a double still resolves about 0.24 microseconds, far finer than the second-scale
// limits it is compared with.
double Seconds(const TQkAgpsTime& t) {
  return static_cast<double>(t.week) * 604800.0 + static_cast<double>(t.seconds) +
         static_cast<double>(t.nanoseconds) * 1e-9;
}

// With a hardware buffer the request's snapBuffer is an offset into it; otherwise the engine's own
// buffer is used. The result can be null, which HotStartSendJobToProcess tests.
const u8* SnapSamples(const TQkAgpsData* d) {
  const TQkHardware* hw = d->hardware;
  if (hw == nullptr || hw->snapBuffer == nullptr) return d->snapBuffer;
  return hw->snapBuffer + d->snapRequest.snapBuffer;
}

// A job is matched by its address, so only a descriptor that lives inside one of the slots is
// accepted. Slots 0 and 1 are coherent, 2 and 3 are NCFIX, and the handlers refuse a slot of the
// other pair.
int SlotOf(const TQkAgpsData* d, const TQkJobDescriptor* job) {
  for (u32 i = 0; i < kQkHotStartSlots; ++i) {
    if (job == &d->hotStart.jobs[i].job) return static_cast<int>(i);
  }
  return -1;
}

// Drops measurements failing keep(m), keeping the order. The count kept.
template <class Keep>
u16 Compact(TQkRawResults* r, Keep keep) {
  const u16 n = std::min<u16>(r->count, kQkRawMeasurements);
  u16 out = 0;
  for (u16 i = 0; i < n; ++i) {
    if (keep(r->measurements[i])) r->measurements[out++] = r->measurements[i];
  }
  for (u16 i = out; i < n; ++i) r->measurements[i] = TQkSatMeasurement{};
  r->count = out;
  return out;
}

// Finite code phases and Dopplers only: a broken search result never reaches the fix.
u16 DropNonFinite(TQkRawResults* r, const char* fn) {
  return Compact(r, [fn](const TQkSatMeasurement& m) {
    if (std::isfinite(m.codePhase) && std::isfinite(m.doppler) && std::isfinite(m.snr)) return true;
    Log(QKLOG_WARNING, fn, "aJh,%d", static_cast<int>(m.svid));
    return false;
  });
}

const TQkSatAiding* AidingOf(const TQkAidingList* list, int svid) {
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    if (list->entries[i].svid == svid) return &list->entries[i];
  }
  return nullptr;
}

// An NCFIX job queued or searching whose results are not stored yet.
bool NcfixSearchRunning(const TQkHotStartState& s) {
  const u32 found = QkHotStartFoundLoad(s);
  for (u32 i = 2; i < kQkHotStartSlots; ++i) {
    const TQkHotStartJob& j = s.jobs[i];
    if (QkHotStartBusyGet(j) != 0 && (found & j.kind) == 0) return true;
  }
  return false;
}

// The coherent handler calls this after its SNR filter, the NCFIX handler before its aiding
// filter, so satellites found outside the aiding list also reach the results list.
void StampAndEnter(TQkAgpsData* d, TQkRawResults* r, const TQkHotStartJob& j) {
  r->time = j.request.snapStart.time;
  QkSatellitesResultsListUpdate(d, r, 0, 0, kResultsListThreshold);
}

}  // namespace

// Results, time point and aiding are written before the bit is published (release): a reader
// that sees the bit (acquire) sees the whole slot.
int HotStartPublishSlot(TQkAgpsData* d, int slot, const TQkRawResults& results, u8 signal) {
  // The slot stays busy after this call: its data must not be overwritten until
  // HotStartNavSolution has copied it and freed the slot. The event is left alone once a result
  // has been taken in this pass, since the flow manager no longer waits then.
  if (d == nullptr || slot < 0 || slot >= static_cast<int>(kQkHotStartSlots)) return EQkInvalidArgument;
  TQkHotStartState& s = d->hotStart;
  TQkHotStartJob& j = s.jobs[slot];
  s.results[slot] = results;
  s.timePoints[slot] = j.request.snapStart;
  s.aiding[slot] = j.request.aiding;
  QkHotStartFoundPublish(s, j.kind);
  if (signal != 0 && QkHotStartByteGet(s.resultsTaken) == 0) QkEventSignal(d->hotStartEvent);
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Snap choice and result keeping

int HotStartForceNcfixSnap(TQkAgpsData* d, const TQkAgpsTime& time) {
  TQkHotStartState& s = d->hotStart;
  if (IsZero(s.ncfixReference)) {
    s.ncfixReference = time;
    return 0;
  }
  const double gap = Seconds(time) - Seconds(s.ncfixReference);
  if (gap > kQkHotStartNcfixForceS) {
    Log(QKLOG_INFO, "HotStartForceNcfixSnap", "a1yi,%d,%d,%d,%d", static_cast<int>(time.week),
        static_cast<int>(time.seconds), static_cast<int>(s.ncfixReference.week),
        static_cast<int>(s.ncfixReference.seconds));
    return 1;
  }
  return 0;
}

// The early snap is refused if a slot is busy or results wait, because its purpose is to fill idle
// time. Example: with the early grid at 80 ms and the coherent snap at 400 ms, 80 + 256 + 100 =
// 436 is too long, but 80 + 128 + 100 = 308 fits, so 128 ms is taken.
bool HotStartSnapSoon(const TQkAgpsData* d, u32 timeToSnap6, u32 timeToSnap7,
                      const TQkAgpsTime& now, u32 timeToSoon, u32* lengthMs) {
  const TQkHotStartState& s = d->hotStart;
  if (std::min(timeToSnap6, timeToSnap7) < kSoonSnapMinWaitMs) return false;
  // The sum is made in 64 bits, so a very large time to snap cannot wrap around and look like an
  // early end.
  const auto endsInTime = [&](u32 length) {
    return static_cast<u64>(timeToSoon) + length + kSoonSnapCoherentGapMs <= timeToSnap6;
  };
  u32 length = s.verifyState == kQkHsVerifyDue ? kVerifyMs : kNcfixMs;
  if (!endsInTime(length)) length = kVerifyMs;
  if (!endsInTime(length)) return false;
  if (QkHotStartFoundLoad(s) != 0) return false;
  for (const TQkHotStartJob& j : s.jobs) {
    if (QkHotStartBusyGet(j) != 0) return false;
  }
  // Both times are snap starts scheduled on the engine clock: a clock moved back since the
  // last snap gives no early snap.
  if (!IsZero(s.lastSnap) && Seconds(now) - Seconds(s.lastSnap) < kSoonSnapSpacingS) return false;
  if (lengthMs != nullptr) *lengthMs = length;
  return true;
}

// The earlier snap wins and a tie goes to the coherent one. When NCFIX has been left out for too
// long, the coherent start time is kept but used for an NCFIX snap, which is what *useType6Start
// tells the caller.
u32 HotStartChooseSnap(TQkAgpsData* d, u32 timeToSnap6, u32 timeToSnap7, const TQkAgpsTime& time6,
                       u8* useType6Start) {
  *useType6Start = 0;
  if (timeToSnap7 < timeToSnap6) return kSnapNcfix;
  if (HotStartForceNcfixSnap(d, time6) != 0) {
    *useType6Start = 1;
    Log(QKLOG_WARNING, "HotStartPrepareMultipuleSnap", "a1yg,%d", static_cast<int>(time6.seconds));
    return kSnapNcfix;
  }
  return kSnapCoherent;
}

// found is the count before this filter. With fewer than four satellites a different SNR floor
// applies than with four or more, so the caller must not pass a count that is already reduced.
u16 HotStartKeepCoherent(TQkRawResults* r, u16 found) {
  const float floor = found < 4 ? kQkHotStartKeepFew : kQkHotStartKeepMany;
  return Compact(r, [floor](const TQkSatMeasurement& m) { return m.snr > floor; });
}

// Measurements without orbit data behind them cannot serve the fix and go first. If exactly three
// remain there is no spare satellite, so each must also pass an SNR minimum; one weak satellite
// leaves two, and the job then publishes nothing. Four or more are kept without that test.
u16 HotStartKeepNcfix(TQkRawResults* r, const TQkAidingList* list) {
  const u16 n = Compact(r, [list](const TQkSatMeasurement& m) {
    const TQkSatAiding* a = AidingOf(list, m.svid);
    return a != nullptr && (a->flags & kEphOrAlm) != 0;
  });
  if (n != 3) return n;
  const u16 kept =
      Compact(r, [](const TQkSatMeasurement& m) { return m.snr > kQkHotStartNcfixThreeMin; });
  if (kept < 3) Log(QKLOG_INFO, "HandleHotStartNoneCoherentSnap", "aIX,%d", 3 - kept);
  return kept;
}

u16 HotStartFilterCoherentAiding(TQkAidingList* list) {
  TQkAidingList out{};
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    if ((list->entries[i].flags & kEphOrAlm) != 0) out.entries[out.count++] = list->entries[i];
  }
  // The order is changed only when the list is too long. Stable sorting keeps equal entries in
  // their given order, so the same input is cut in the same way; the entries past the limit are
  // zeroed before the count is lowered.
  if (out.count > kQkHotStartCoherentMaxEntries) {
    // "SortByElavation": trace-refreshed entries keep their place in front, the rest by
    // elevation, highest first.
    auto* first = out.entries;
    auto* mid = std::stable_partition(first, first + out.count, [](const TQkSatAiding& a) {
      return (a.flags & kQkAidingTraceDoppler) != 0;
    });
    std::stable_sort(mid, first + out.count, [](const TQkSatAiding& a, const TQkSatAiding& b) {
      return a.elevation > b.elevation;
    });
    Log(QKLOG_INFO, "HandleHotStartCoherentSnap", "aJg,%d,%d", static_cast<int>(out.count),
        static_cast<int>(kQkHotStartCoherentMaxEntries));
    for (u16 i = kQkHotStartCoherentMaxEntries; i < out.count; ++i) out.entries[i] = TQkSatAiding{};
    out.count = kQkHotStartCoherentMaxEntries;
  }
  *list = out;
  return out.count;
}

// Lets the satellites past the limit take turns in the last place within it. With 8 entries and a
// limit of 5, position 4 holds entry 4 in the first job, then entries 5, 6 and 7, and then entry 4
// again. The index lives in the hot-start state, so the rotation goes on from job to job.
void HotStartSpotRotate(TQkAidingList* list, s32 limit, u32* index) {
  const u32 count = std::min<u32>(list->count, kQkAidingEntries);
  // A limit of 0 would name position -1: it means no limit, as one at or past the count.
  if (limit <= 0 || static_cast<u32>(limit) >= count) return;
  const u32 last = static_cast<u32>(limit) - 1;
  if (*index < last || *index >= count) {
    *index = last;  // first use (or a list that shrank): the list as it stands
  } else {
    std::swap(list->entries[last], list->entries[*index]);
  }
  *index = *index + 1 >= count ? last : *index + 1;
}

// ---------------------------------------------------------------------------------------------
// Jobs

int GetHotStartJobIndex(TQkAgpsData* d, int ncfix) {
  TQkHotStartState& s = d->hotStart;
  const int base = ncfix != 0 ? 2 : 0;
  for (int i = base; i < base + 2; ++i) {
    if (QkHotStartBusyGet(s.jobs[i]) == 0) return i;
  }
  TQkJobsExecutor* ex = ncfix != 0 ? d->jobsExecutorNcfix : d->jobsExecutor;
  s32 id = -1;
  if (ex != nullptr) QkJobsExecutorSearchAndRemove(ex, EQkJobStateQueued, &id);
  if (id < 0) return EQkGeneralError;
  // The removed job must belong to the pair asked for; an id found in neither slot gives an error
  // rather than a slot another search may be using.
  for (int i = base; i < base + 2; ++i) {
    if (s.jobs[i].job.id == id) {
      Log(QKLOG_INFO, "GetHotStartJobIndex", "aIP");
      Log(QKLOG_INFO, "GetHotStartJobIndex", "aIO,%d,%d", i, static_cast<int>(id));
      return i;
    }
  }
  return EQkGeneralError;
}

// Runs on the executor that HotStartSendJobToProcess chose. It narrows the slot's own copy of the
// aiding, searches, and publishes when at least three satellites are left. The exits after the
// found-bit check that do not publish clear the busy flag; without that the slot could not take
// another snap.
int HandleHotStartCoherentSnap(void* engine, TQkJobDescriptor* job, void* workPad, u32 padSize) {
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  const char* fn = "HandleHotStartCoherentSnap";
  const int slot = SlotOf(d, job);
  if (slot < 0 || slot > 1) return EQkInvalidArgument;
  TQkHotStartState& s = d->hotStart;
  TQkHotStartJob& j = s.jobs[slot];
  // Results of this slot are still waiting, so the busy flag is left set: freeing the slot here
  // would let a new snap overwrite them.
  if ((QkHotStartFoundLoad(s) & j.kind) != 0) {
    Log(QKLOG_WARNING, fn, "aJf,%X", j.kind);
    return EQkOk;
  }
  if (QkJobCancelGet(job) != 0) {
    QkHotStartBusySet(j, 0);
    Log(QKLOG_INFO, fn, "aJe");
    return EQkOk;
  }
  Log(QKLOG_INFO, fn, "aJd,%d,%X,%d", static_cast<int>(j.request.snapStart.time.seconds), j.kind,
      static_cast<int>(job->id));
  if (workPad == nullptr || padSize < SpotCfix_MemSize()) {
    Log(QKLOG_ERROR, fn, "aJb,%u,%u", padSize, SpotCfix_MemSize());
    QkHotStartBusySet(j, 0);
    return EQkNoMemory;
  }
  TQkRawResults results{};
  const TQkAgpsTime& t = j.request.snapStart.time;
  // Unless the normalisation flag is set, the aiding is brought to this snap's start time before
  // entries are chosen from it. The change goes into the slot's copy, which is also what
  // HotStartPublishSlot hands on with the results.
  if (d->snapRequest.normalisationFlag == 0) {
    QkAgpsUpdateAiding(d, &j.request.aiding, t);
  }
  HotStartFilterCoherentAiding(&j.request.aiding);
  Log(QKLOG_INFO, fn, "aJc,%d", static_cast<int>(j.request.aiding.count));
  HotStartSpotRotate(&j.request.aiding, static_cast<s32>(d->config.spotSearchSatLimit), &s.spotIndex);
  const int force = 0;
  Log(QKLOG_INFO, fn, "x1k,%s", force != 0 ? "Use Cfix" : "Use Spot");
  s16 codeIndex[kQkAidingEntries] = {};
  s16 reliable = 0;
  const u16 length = static_cast<u16>(std::min<u32>(j.request.snapLength, kQkHotStartMaxCoherentMs));
  const int rc = SpotCFixMngr(0, workPad, padSize, j.samples, &j.request, length,
                              d->measurementTrace, t.week, t.seconds, t.nanoseconds, &results,
                              &d->spThresholds, codeIndex, j.request.tcxoDrift, 0, &reliable,
                              &job->cancel, force);
  // A cancel can arrive during the search, so it is tested again before the results are looked at.
  // An interrupted search is not an error: the slot is freed and EQkOk returned.
  if (QkJobCancelGet(job) != 0 || rc == EQkExitMode) {
    QkHotStartBusySet(j, 0);
    Log(QKLOG_INFO, fn, "aJ5");
    return EQkOk;
  }
  DropNonFinite(&results, fn);
  const u16 found = results.count;
  const u16 kept = HotStartKeepCoherent(&results, found);
  Log(QKLOG_INFO, fn, "aJ7,%d", static_cast<int>(found));
  Log(QKLOG_INFO, fn, "aJ6,%d,%X,%d", static_cast<int>(kept), j.kind, rc);
  StampAndEnter(d, &results, j);
  // A fix needs three satellites. With fewer, the slot is freed and nothing is published, although
  // the satellites that were found have already been entered in the results list.
  if (kept < 3) {
    QkHotStartBusySet(j, 0);
    return rc;
  }
  HotStartPublishSlot(d, slot, results, found > 2 ? 1 : 0);
  return rc;
}

u32 HotStartNcfixMemSize(const TQkAgpsData* d) {
  return NCFIX_MemSize(&d->spThresholds.ncfix);
}

// Looks for strong satellites that the aiding does not account for. Those marked in the table
// (aided or unhealthy) are excluded and the rest are searched without aiding. The number above the
// threshold is returned, and one is enough for the caller to request the exit, because a strong
// unpredicted satellite contradicts the aiding.
int HandleHotStartVerifyAiding(TQkAgpsData* d, TQkJobDescriptor* job, const u8* table,
                               void* workPad, u32 padSize) {
  const char* fn = "HandleHotStartVerifyAiding";
  const int slot = SlotOf(d, job);
  if (slot < 2) return EQkInvalidArgument;
  TQkHotStartJob& j = d->hotStart.jobs[slot];
  Log(QKLOG_INFO, fn, "aJ4");
  // The blind search has a scratch size of its own, so the caller's check does not cover it. Too
  // little scratch gives 0, which the caller takes as no contradiction.
  if (workPad == nullptr || padSize < AutonomousNCFIX_MemSize(&d->spThresholds.ncfix)) {
    Log(QKLOG_ERROR, fn, "aJb,%u,%u", padSize, AutonomousNCFIX_MemSize(&d->spThresholds.ncfix));
    return 0;
  }
  // The search works on a copy with an empty aiding list and at most 128 ms. The slot's request
  // must stay as it is, since its aiding is still needed to filter and publish the results.
  TQkSnapRequest search = j.request;
  search.aiding.count = 0;
  search.snapLength = std::min<u32>(search.snapLength, kVerifyMs);
  search.requestedLength = static_cast<u16>(std::min<u32>(search.requestedLength, kVerifyMs));
  double limit = 0.0;
  QkApiGpsDriftErrLimitGet(d, &limit, j.request.snapStart.time);
  TQkRequiredSats candidates{};
  for (int sv = 1; sv <= kQkRequiredSatEntries && sv <= 32; ++sv) {
    candidates.svid[sv - 1] = static_cast<u16>(sv);
    candidates.excluded[sv - 1] = table[sv] != 0 ? 1 : 0;
    if (table[sv] == 0) ++candidates.count;
  }
  TQkNcfixThresholds thr = d->spThresholds.ncfix;
  TQkSatMeasurement found[kQkRawMeasurements] = {};
  u16 count = 0;
  u8 rawState = 0;
  float offset = 0.0f;
  u8 wanted = 3;
  TQkAidingList none{};
  AutonomousNCFix_Mngr(0, &search, j.samples, static_cast<u8*>(workPad), padSize, &thr,
                       static_cast<float>(limit), &count, found, &rawState, &offset, &wanted, &none,
                       &candidates, &job->cancel, 0, 0, 1);
  int strong = 0;
  const TQkSatMeasurement* best = nullptr;
  for (u16 i = 0; i < count && i < kQkRawMeasurements; ++i) {
    const TQkSatMeasurement& m = found[i];
    // The table is tested again on the results, so a marked satellite is not counted even if the
    // search reports it. The range test comes first because svid indexes the 33-entry table.
    if (m.svid < 1 || m.svid > 32 || table[m.svid] != 0 || !std::isfinite(m.snr)) continue;
    if (m.snr > d->verifyAidingThreshold) {
      ++strong;
      if (best == nullptr || m.snr > best->snr) best = &m;
    }
  }
  if (best != nullptr) {
    Log(QKLOG_ERROR, fn, "aJ3,%d,%f,%f,%d", static_cast<int>(best->svid),
        static_cast<double>(best->snr), static_cast<double>(best->doppler), strong);
  } else {
    Log(QKLOG_INFO, fn, "aJ2,%d,%d", static_cast<int>(count), static_cast<int>(candidates.count));
  }
  return strong;
}

// One search serves two ends: satellites for a fix, and evidence on whether the aiding can be
// right. The evidence is judged first, on what the search found, and may set exitRequest, which
// HotStartSMTerminate acts on. After that the results are reduced to aided satellites and
// published if three remain.
int HandleHotStartNoneCoherentSnap(void* engine, TQkJobDescriptor* job, void* workPad,
                                   u32 padSize) {
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  const char* fn = "HandleHotStartNoneCoherentSnap";
  const int slot = SlotOf(d, job);
  if (slot < 2) return EQkInvalidArgument;
  TQkHotStartState& s = d->hotStart;
  TQkHotStartJob& j = s.jobs[slot];
  if ((QkHotStartFoundLoad(s) & j.kind) != 0) {
    Log(QKLOG_WARNING, fn, "aJ1,%X", j.kind);
    return EQkOk;
  }
  if (QkJobCancelGet(job) != 0) {
    QkHotStartBusySet(j, 0);
    Log(QKLOG_INFO, fn, "aJ0");
    return EQkOk;
  }
  if (workPad == nullptr || padSize < HotStartNcfixMemSize(d)) {
    Log(QKLOG_ERROR, fn, "aJb,%u,%u", padSize, HotStartNcfixMemSize(d));
    QkHotStartBusySet(j, 0);
    return EQkNoMemory;
  }
  // Marked satellites are not searched blind: the unhealthy ones and the aided ones.
  u8 table[33] = {};
  const TQkAlmanacData& almanac = d->workAlmanac;
  for (u32 i = 0; i < kQkAidingSlots; ++i) {
    const TQkAlmanacSlot& a = almanac.slots[i];
    if (a.satellite >= 1 && a.satellite <= 32 && a.week != 0 && a.health != 0) {
      table[a.satellite] = 1;
      Log(QKLOG_DEBUG1, fn, "aIZ,%d,%d", static_cast<int>(a.satellite), static_cast<int>(a.health));
    }
  }
  TQkSnapRequest& req = j.request;
  u32 aided = 0;
  // Each listed satellite is marked, but only those with orbit data count as aided. Both are taken
  // from the list as it was sent, before the sort below gets it.
  const u16 listed = std::min<u16>(req.aiding.count, kQkAidingEntries);
  for (u16 i = 0; i < listed; ++i) {
    const TQkSatAiding& a = req.aiding.entries[i];
    if (a.svid >= 1 && a.svid <= 32) table[a.svid] = 1;
    if ((a.flags & kEphOrAlm) != 0) ++aided;
  }
  if (req.aiding.count > kQkHotStartNcfixMaxEntries) {
    SortByEphemerisAndElavation(&req.aiding, kQkHotStartNcfixMaxEntries);
  }
  const u32 verify = s.verifyState;
  TQkSnapRequest search = req;
  // With six or more aided satellites 64 ms are enough to search, so a 256 ms snap is cut to its
  // first quarter. A snap meant for verification keeps its full length. Only the copy is
  // shortened, so the slot's request still describes the whole snap.
  if (aided > 5 && verify != kQkHsVerifySent) {
    search.snapLength = std::min<u32>(search.snapLength, kSearchPrefixMs);
    search.requestedLength = static_cast<u16>(std::min<u32>(search.requestedLength, kSearchPrefixMs));
  }
  TQkNcfixThresholds thr = d->spThresholds.ncfix;
  TQkRawResults results{};
  u16 count = 0;
  u8 rawState = 0;
  float offset = 0.0f;
  // Every aided satellite the search finds is kept: a search that stops once its score is
  // reached ends at two strong satellites in open sky, and a hot-start fix needs three.
  const int rc = NCFIX_Mngr(0, &search, j.samples, static_cast<u8*>(workPad), padSize, &thr,
                            &count, results.measurements, &rawState, &offset, 1, 1, &job->cancel);
  results.count = std::min<u16>(count, kQkRawMeasurements);
  // The length really searched is recorded, since CheckExitToColdStartCriteria corrects the SNR by
  // it.
  results.integrationMs = search.requestedLength;
  if (QkJobCancelGet(job) != 0 || rc == EQkExitMode) {
    QkHotStartBusySet(j, 0);
    Log(QKLOG_INFO, fn, "aJ5");
    return EQkOk;
  }
  DropNonFinite(&results, fn);
  u32 aidedOut = 0;
  u32 foundAided = 0;
  VerifyAiding(d, &results, &req.aiding, nullptr, 0, 0, 0, &aidedOut, &foundAided);
  // Weak results: the aided satellites are few and most of what was found is not among them.
  if (aided < 6 && foundAided + 1 < results.count) {
    ++s.failureCounter;
    if (s.failureCounter >= d->verifyAidingMaxFaliure) {
      QkHotStartByteSet(s.exitRequest, 1);
      Log(QKLOG_ERROR, fn, "aIY,%d,%d", static_cast<int>(s.failureCounter),
          static_cast<int>(d->verifyAidingMaxFaliure));
    }
  } else {
    s.failureCounter = 0;
    if (d->verifyAidingMaxFaliure == 0) QkHotStartByteSet(s.exitRequest, 1);
  }
  // The blind check is made only when fewer than six satellites were found. The verification
  // period then restarts at this snap. A job cancelled or refused before this point leaves the
  // state at kQkHsVerifySent, so the next NCFIX search that completes does the check.
  if (verify == kQkHsVerifySent) {
    if (results.count < 6 && HandleHotStartVerifyAiding(d, job, table, workPad, padSize) > 0) {
      QkHotStartByteSet(s.exitRequest, 1);
    }
    s.verifyStart = req.snapStart.time;
    s.verifyState = kQkHsVerifyRunning;
  }
  StampAndEnter(d, &results, j);
  const u16 kept = HotStartKeepNcfix(&results, &req.aiding);
  if (kept < 3) {
    QkHotStartBusySet(j, 0);
    // The flow manager may be waiting for this search: it takes the next snap now.
    if (QkHotStartByteGet(s.resultsTaken) == 0) QkEventSignal(d->hotStartEvent);
    return rc;
  }
  HotStartPublishSlot(d, slot, results, 1);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Machine steps

int SingleCFixAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  FmCreateTracking(d);
  d->aidedCount = 0;
  TQkSnapRequest& r = d->snapRequest;
  const double mask = static_cast<double>(d->agpsElevationLimitDeg[0]) * M_PI / 180.0;
  TQkAidingList list{};
  const int rc = CalcAidingTracking(d->tracking, &r.snapStart.time, mask, &list, 11, 1, 0);
  if (rc < 0) return rc;
  r.aiding = list;
  u32 b = 0, sa = 0, n = 0;
  // The setting can raise the number of satellites required but not lower it below the three a
  // hot-start fix needs.
  const u32 required = std::max<u32>(d->config.hotstartMinSatsNavSolution, 3);
  if (AidingCheckValidity(&list, required, &b, &sa, &n) == -2050) return EQkExitMode;
  d->aidedCount = static_cast<u8>(std::min<u32>(n, 255));
  // The coherent search wipes the data bits off: a snap that starts on the HOW of a
  // subframe gets the HOW's predicted bits, any other snap none (all zero).
  std::memset(r.wipeOffBits, 0, sizeof r.wipeOffBits);
  if (isHaveDataBits(&r.snapStart.time) != 0) {
    s8 bits[kQkPredictedBytes] = {};
    u8 valid = 0;
    const int generated = DataBitsGenerator(r.snapStart.time.seconds,
                                            static_cast<u8>(d->config.spoofBit), 0, 0, nullptr,
                                            bits, &valid);
    // The predicted bits are copied only when the generator marks them valid; otherwise the zeros
    // written above stay, and the search gets no bits rather than wrong ones.
    if (generated >= 0 && valid != 0) std::memcpy(r.wipeOffBits, bits, sizeof bits);
  }
  return EQkOk;
}

// Both executors are claimed before any test for an abort, and the previous result is passed on
// unchanged, so the next row still sees a failure.
int HotStartCleanJobs(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  u8 changed = 0;
  if (d->jobsExecutor != nullptr) QkJobsExecutorSetOwner(d->jobsExecutor, kQkHotStartOwner, &changed);
  if (d->jobsExecutorNcfix != nullptr) {
    QkJobsExecutorSetOwner(d->jobsExecutorNcfix, kQkHotStartOwner, &changed);
  }
  return previous;
}

// Prepares one pass. Per-pass flags are cleared here, while the verify state, the failure counters
// and the slots carry over, because a search may last longer than the pass that started it.
int HotStartInitilize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const char* fn = "HotStartInitilize";
  TQkHotStartState& s = d->hotStart;
  FmSetBasePriority(d, d->basePriority2);
  Log(QKLOG_INFO, fn, "aIV");
  QkAgpsSendStatus(d, "HS");
  Log(QKLOG_INFO, fn, "aIU,%f", static_cast<double>(d->initialAltitude));
  s.hasResults = 0;
  QkHotStartByteSet(s.resultsTaken, 0);
  s.solutionReady = 0;
  s.fromCoherent = 0;
  s.success = 0;
  // A search of an earlier pass may still run on its slot and read these: they are written
  // only while they differ (the first pass), never under a running job.
  for (u32 i = 0; i < kQkHotStartSlots; ++i) {
    TQkHotStartJob& j = s.jobs[i];
    u8* samples = i < 2 ? s.coherentSamples[i] : s.ncfixSamples[i - 2];
    if (j.kind != (1u << i)) j.kind = 1u << i;
    if (j.samples != samples) j.samples = samples;
  }
  ClearNavResults(d);
  TQkHwTimePoint now{};
  const int rc = FmGetHardwareTime(d, nullptr, &now);
  if (rc == EQkSystemResumes) return rc;
  s.now = now.time;
  // Idle marks the first pass, and HotStartSMTerminate sets it again after an exit. The drift must
  // be taken over in this pass only and before it is zeroed: a second run would read the 0 written
  // here and the searches would lose the calibrated value.
  if (s.verifyState == kQkHsVerifyIdle) {
    s.verifyState = kQkHsVerifyRunning;
    s.verifyStart = s.now;
    QkHotStartByteSet(s.exitRequest, 0);
    // The chip takes the request's drift off every snap, while the searches add it to the
    // expected Doppler: the hot start runs the chip at none (its Dopplers and the fix's
    // drift are then absolute) and hands the calibrated drift to the searches alone.
    s.searchDrift = d->driftOutOfDate == 0 && std::isfinite(d->snapRequest.tcxoDrift)
                        ? d->snapRequest.tcxoDrift
                        : 0.0f;
    d->snapRequest.tcxoDrift = 0.0f;
  } else if (s.verifyState == kQkHsVerifyRunning &&
             Seconds(s.now) - Seconds(s.verifyStart) > static_cast<double>(d->verifyAidingPeriodSec)) {
    s.verifyState = kQkHsVerifyDue;
    Log(QKLOG_INFO, fn, "aIT,%d", static_cast<int>(s.verifyStart.seconds));
  }
  const int power = FMPowerDownUp(d, 0, d->snapRequest.tcxoDrift);
  QkAgpsHandleResults(d, nullptr, nullptr, nullptr, 1);
  return power;
}

// Runs twice in a pass that takes a snap: first to learn how long HotStartWaitForSolution may
// wait, then again after the wait, when the first schedule is out of date. It chooses the type,
// start and length, and writes them into the shared request.
int HotStartPrepareMultipuleSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const char* fn = "HotStartPrepareMultipuleSnap";
  TQkHotStartState& s = d->hotStart;
  TQkSnapRequest& r = d->snapRequest;
  d->snapTypeMask = (1u << kSnapSoon) | (1u << kSnapCoherent) | (1u << kSnapNcfix);
  int rc = FmMultiCallClock(d);
  // The failure is returned after a sleep, so that repeated passes do not spin on a counter that
  // cannot be read.
  if (rc == EQkHwCounterFailure) {
    QkTimeSleep(10000);
    return rc;
  }
  if (rc < 0) return rc;
  u32 row4 = kQkSnapTypeNone, row6 = kQkSnapTypeNone, row7 = kQkSnapTypeNone;
  if (QkAgpsGetSnapTypeIndex(d, kSnapSoon, &row4) < 0 ||
      QkAgpsGetSnapTypeIndex(d, kSnapCoherent, &row6) < 0 ||
      QkAgpsGetSnapTypeIndex(d, kSnapNcfix, &row7) < 0) {
    return EQkGeneralError;
  }
  const u32 tts6 = r.scheduled.timeToSnap[row6];
  const u32 tts7 = r.scheduled.timeToSnap[row7];
  Log(QKLOG_INFO, fn, "a1yh,%d,%d", static_cast<int>(tts6), static_cast<int>(tts7));
  u8 useType6Start = 0;
  // The defaults describe the early snap: NCFIX type at the start of the 100-ms row. They are
  // replaced when that snap is refused; a forced NCFIX snap then takes the start of row 6, not its
  // own row.
  u32 type = kSnapNcfix;
  u32 row = row4;
  u32 soonLength = 0;
  if (HotStartSnapSoon(d, tts6, tts7, r.scheduled.start[row4].time, r.scheduled.timeToSnap[row4],
                       &soonLength)) {
    Log(QKLOG_INFO, fn, "a1yZ,%d", static_cast<int>(r.scheduled.timeToSnap[row4]));
  } else {
    type = HotStartChooseSnap(d, tts6, tts7, r.scheduled.start[row6].time, &useType6Start);
    row = (type == kSnapCoherent || useType6Start != 0) ? row6 : row7;
  }
  r.snapStart = r.scheduled.start[row];
  r.timeToSnap = r.scheduled.timeToSnap[row];
  d->currentSnapType = type;
  s.chosenType = type;
  Log(QKLOG_INFO, fn, "aIQ,%d", static_cast<int>(r.timeToSnap));
  r.captureMode = kQkCaptureRaw;
  r.blockLength = 0;
  r.sampleRate = 1024;
  if (type == kSnapCoherent) {
    // The coherent buffer holds 512 ms of 2-bit samples; a longer configured length would
    // run past it.
    u32 length = d->config.hotStartIntegrationLength != 0 ? d->config.hotStartIntegrationLength : 512u;
    if (length > kQkHotStartMaxCoherentMs) {
      Log(QKLOG_WARNING, fn, "aIR,%d", static_cast<int>(length));
      length = kQkHotStartMaxCoherentMs;
    }
    r.snapLength = length;
    r.requestedLength = static_cast<u16>(length);
    r.gridPeriod = 60;
    r.sampleFormat = 2;
  } else {
    // An early snap brings its own length, which HotStartSnapSoon has fitted in before the
    // coherent start. Otherwise a due verification takes 128 ms and a normal NCFIX snap 256 ms.
    const u32 length = soonLength != 0              ? soonLength
                       : s.verifyState == kQkHsVerifyDue ? kVerifyMs
                                                         : kNcfixMs;
    r.snapLength = length;
    r.requestedLength = static_cast<u16>(length);
    r.gridPeriod = 10;
    r.sampleFormat = 1;
  }
  return EQkOk;
}

// Uses the time until the next snap to wait for a search. EQkOk sends the machine straight to the
// solution, EQkTimeout on to taking a snap. The found bits are tested before and after the wait,
// because an NCFIX search that ended without a fix signals the same event.
int HotStartWaitForSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkHotStartState& s = d->hotStart;
  if (QkHotStartFoundLoad(s) != 0) {
    s.solutionReady = 1;
    return EQkOk;
  }
  const u32 remaining = d->snapRequest.timeToSnap;
  // An NCFIX search still running ends well before a snap would: its results are waited for
  // up to the snap's start instead of being left behind a snap that keeps the thread.
  const u32 waitMs = NcfixSearchRunning(s) ? remaining
                     : remaining > kWaitMarginMs ? remaining - kWaitMarginMs
                                                 : 0;
  if (waitMs > 0) {
    Log(QKLOG_INFO, "HotStartWaitForSolution", "aIo,%d", static_cast<int>(remaining));
    const int rc = QkEventWait(d->hotStartEvent, waitMs * 1000u);
    if (rc == EQkOk && QkHotStartFoundLoad(s) != 0) {
      s.solutionReady = 1;
      return rc;
    }
  }
  s.solutionReady = 0;
  return EQkTimeout;
}

// Copies the snap and its request into a slot and queues the job. The copies are needed because
// the next pass overwrites the shared request and the snap buffer while the search is still
// running.
int HotStartSendJobToProcess(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const char* fn = "HotStartSendJobToProcess";
  TQkHotStartState& s = d->hotStart;
  const int ncfix = s.chosenType == kSnapNcfix ? 1 : 0;
  TQkJobsExecutor* ex = ncfix != 0 ? d->jobsExecutorNcfix : d->jobsExecutor;
  if (ex == nullptr) return EQkGeneralError;
  const int slot = GetHotStartJobIndex(d, ncfix);
  if (slot < 0) {
    Log(QKLOG_WARNING, fn, "aIS,%d", ncfix);
    return EQkGeneralError;
  }
  TQkHotStartJob& j = s.jobs[slot];
  j.kind = 1u << slot;  // the slot is free: no search reads it
  j.samples = slot < 2 ? s.coherentSamples[slot] : s.ncfixSamples[slot - 2];
  TQkSnapRequest& r = d->snapRequest;
  if (ncfix != 0) {
    r.freqUncertainty = 1000;
    if (s.verifyState == kQkHsVerifyDue) s.verifyState = kQkHsVerifySent;
  }
  j.request = r;
  // The shared request holds the drift the chip runs at. Only the job's copy gets the calibrated
  // drift, so it must be set after the copy is made.
  j.request.tcxoDrift = s.searchDrift;
  const u32 perMs = (ncfix != 0 || r.sampleFormat != 2) ? 256u : 512u;
  const u32 capacity = ncfix != 0 ? kQkHotStartNcfixBytes : kQkHotStartCoherentBytes;
  // A snap takes 512 bytes a millisecond in the 2-bit coherent format and 256 otherwise, so 256 ms
  // of NCFIX are 65536 bytes. If the buffer is smaller, the length is worked out again from the
  // bytes kept, so that the search does not read past them.
  j.sampleBytes = std::min<u32>(r.snapLength * perMs, capacity);
  j.request.snapLength = j.sampleBytes / perMs;
  const u8* samples = SnapSamples(d);
  if (samples == nullptr) return EQkGeneralError;
  std::memcpy(j.samples, samples, j.sampleBytes);
  // Types 9 and 10 must match those HotStartSMTerminate cancels, or an aborted hot start would
  // leave its searches running.
  j.job.type = ncfix != 0 ? 10 : 9;
  j.job.priority = 3;
  j.job.cancel = 0;
  // The flag is set before the job is added: the executor may run the job at once, and a flag set
  // afterwards could mark a slot busy that its handler had already freed.
  QkHotStartBusySet(j, 1);
  QkJobStateSet(&j.job, EQkJobStateQueued);
  const int rc = QkJobsExecutorAdd(ex, &j.job);
  if (rc < 0) {
    QkHotStartBusySet(j, 0);
    return rc;
  }
  // These times are moved only once the job is queued, so a failed hand-over neither postpones the
  // forced NCFIX snap nor blocks an early one.
  if (ncfix != 0) s.ncfixReference = r.snapStart.time;
  s.lastSnap = r.snapStart.time;
  Log(QKLOG_INFO, fn, ncfix != 0 ? "aIM,%d,%d,%d" : "aIN,%d,%d,%d",
      static_cast<int>(r.snapStart.time.seconds), slot, static_cast<int>(j.job.id));
  return EQkOk;
}

// Takes the first published slot, so coherent results are preferred to NCFIX ones. The results,
// aiding and time are copied into the engine's records, where the solution steps expect them.
int HotStartNavSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  static const char* const kLogs[kQkHotStartSlots] = {"aIA,%d,%d", "aIz,%d,%d", "aIy,%d,%d",
                                                      "aIx,%d,%d"};
  TQkHotStartState& s = d->hotStart;
  int rc = EQkGeneralError;
  const u32 mask = QkHotStartFoundLoad(s);
  for (u32 i = 0; i < kQkHotStartSlots; ++i) {
    const u32 bit = 1u << i;
    if ((mask & bit) == 0) continue;
    const TQkHwTimePoint& tp = s.timePoints[i];
    Log(QKLOG_INFO, "HotStartNavSolution", kLogs[i], static_cast<int>(tp.time.week),
        static_cast<int>(tp.time.seconds));
    // Week 0 means that the snap had no usable time. The slot is released and the next one tried;
    // if none is left, an error is returned.
    if (tp.time.week == 0) {
      QkHotStartFoundClear(s, bit);
      QkHotStartBusySet(s.jobs[i], 0);
      rc = EQkGeneralError;
      continue;
    }
    d->rawResults = s.results[i];
    d->snapRequest.aiding = s.aiding[i];
    s.snapTimeTag = tp;
    d->snapRequest.snapStart = tp;
    d->rawResults.time = tp.time;
    s.resultsCopy = d->rawResults;
    s.hasResults = 1;
    s.secondChance = 0;
    s.fromCoherent = i < 2 ? 1 : 0;
    FmUpdateData(d);
    // Results of other slots present now are dropped with their slots freed.
    const u32 all = QkHotStartFoundLoad(s);
    // The found bits are cleared before the slots are freed. The other way round, a new job on a
    // freed slot could still see the old bit and return without searching.
    QkHotStartFoundClear(s, all);
    for (u32 k = 0; k < kQkHotStartSlots; ++k) {
      if ((all & (1u << k)) != 0 || k == i) QkHotStartBusySet(s.jobs[k], 0);
    }
    QkHotStartByteSet(s.resultsTaken, 1);
    return EQkOk;
  }
  return rc;
}

int HotStartRecreateTracking(TQkAgpsData* d) {
  const int rc = FmCreateTracking(d);
  // The first call's epoch leaves the history: the same snap again would be an interval of
  // zero, which the filter refuses.
  if (d->tracking != nullptr && d->tracking->history != nullptr) QkHistoryClear(d->tracking->history);
  return rc;
}

// Solves the same snap twice. The first fix gives a position from which the altitude handling is
// chosen; the context is then built anew and the second solution, run with that choice, gives the
// pass its fix.
int HotStartInternalSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const char* fn = "HotStartInternalSolution";
  FmCreateTracking(d);
  const u32 fm = QkAgpsWordLoad(d->fmState);
  (void)kFmStateRegressionEnable;
  if (FilterByElevationCond(nullptr, d, 0, previous) != 0) FilterByElevation(nullptr, d, previous);
  // The wish is mode 4 with terrain heights and mode 1 without. A first fix that fails or uses
  // fewer than three satellites gives no position to check it against, so mode 2 is used;
  // otherwise FmCheckAndSetAltParams may still change it.
  u32 altitudeMode = (fm & kFmStateTerrainHeight) != 0 ? 4u : 1u;
  d->navControl = (d->navControl & ~0xFu) | 4u;
  int rc = FmCallNavSolution(d, 1);
  if (rc < 0 || d->navResult.satellitesUsed < 3) {
    Log(QKLOG_INFO, fn, "a1yb");
    altitudeMode = 2;
  } else {
    const double pos[3] = {d->navResult.latitude * 180.0 / M_PI,
                           d->navResult.longitude * 180.0 / M_PI, d->navResult.height};
    u8 mode = static_cast<u8>(altitudeMode);
    FmCheckAndSetAltParams(d, pos, 0.0, d->navResult.errorEstimate,
                           d->navResult.secondUncertainty, &mode);
    altitudeMode = mode;
  }
  if (d->tracking != nullptr) d->tracking->altitudeMode = altitudeMode;
  HotStartRecreateTracking(d);
  // The mode is written again because HotStartRecreateTracking may have replaced the context that
  // held it.
  if (d->tracking != nullptr) d->tracking->altitudeMode = altitudeMode;
  d->navControl &= ~0xFu;
  rc = FmCallNavSolution(d, 2);
  // Status 11 marks a rejected fix. HotStartSolutionSMCond tests the same value, so the solution
  // machine is skipped and the aiding is questioned instead.
  if (d->navResult.status == 11) {
    CheckExitToColdStartCriteria(d);
    Log(QKLOG_WARNING, fn, "a1ya");
    return EQkGeneralError;
  }
  Log(QKLOG_INFO, fn, "a1y9");
  return rc < 0 ? rc : EQkOk;
}

// Judges whether a rejected fix points to wrong aiding. If two strong satellites were measured and
// the measurement count equals the count of satellites with valid ephemeris, the exit is requested
// at once. If one is missing, as with 5 of 6, it takes the third such call.
int CheckExitToColdStartCriteria(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkHotStartState& s = d->hotStart;
  const u32 n = std::min<u16>(d->rawResults.count, kQkRawMeasurements);
  const u32 a = d->validEphemerisForAidingCount;
  // The counter stops at 3 and is not cleared by calls in between, so the three cases need not
  // follow one another. HotStartSMTerminate resets it when it carries out the exit.
  if (a == n + 1 && s.exitCriteriaCounter < 3) ++s.exitCriteriaCounter;
  int strong = 0;
  // The walk stops at the second strong satellite, as two are enough for the test below. The SNR
  // is first corrected for the integration time, so that snaps of different lengths meet the same
  // limit.
  for (u32 i = 0; i < n && strong < 2; ++i) {
    const TQkSatMeasurement& m = d->rawResults.measurements[i];
    const double snr = static_cast<double>(m.snr) +
                       CalculateSNRfactor(&m, d->rawResults.integrationMs);
    if (snr > kStrongTimeSyncSnr) {
      ++strong;
      Log(QKLOG_INFO, "IsSnapGoodForTimeSync", "a1yf,%d,%0.2f,%d", static_cast<int>(m.svid), snr,
          strong);
    }
  }
  if (n > 0 && strong >= 2 && (s.exitCriteriaCounter > 2 || a == n)) {
    QkHotStartByteSet(s.exitRequest, 1);
  }
  Log(QKLOG_INFO, "CheckExitToColdStartCriteria", "a1ye,%d,%d,%s,%d", static_cast<int>(n),
      static_cast<int>(a), QkHotStartByteGet(s.exitRequest) != 0 ? "TRUE" : "FALSE", strong);
  return EQkOk;
}

// Carries out a requested exit and cleans up after an abort. The exit sets the abort flag itself,
// so the clean-up below runs in the same call. An exit request in a pass that succeeded is not
// carried out.
int HotStartSMTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  const char* fn = "HotStartSMTerminate";
  TQkHotStartState& s = d->hotStart;
  const u8 exit = QkHotStartByteGet(s.exitRequest);
  Log(QKLOG_INFO, fn, "a1yc,%s,%d,%d", exit != 0 ? "TRUE" : "FALSE",
      static_cast<int>(s.failureCounter), static_cast<int>(s.exitCriteriaCounter));
  if (exit != 0 && s.success == 0) {
    Log(QKLOG_ERROR, fn, "aIv");
    // Idle makes the next hot start treat its first pass as new: it restarts the verification
    // period and takes over the calibrated drift again.
    s.verifyState = kQkHsVerifyIdle;
    s.failureCounter = 0;
    s.exitCriteriaCounter = 0;
    s.ncfixReference = TQkAgpsTime{};
    QkHotStartByteSet(s.exitRequest, 0);
    ExitToAutonomous(d);
    QkAgpsAbortSet(d, 1);
  }
  if (QkAgpsAbortGet(d) == 1) {
    if (d->jobsExecutor != nullptr) {
      QkJobsExecutorRemoveJobs(d->jobsExecutor, EQkJobStateQueued);
      QkJobsExecutorCancelJobs(d->jobsExecutor, 9);
    }
    if (d->jobsExecutorNcfix != nullptr) {
      QkJobsExecutorRemoveJobs(d->jobsExecutorNcfix, EQkJobStateQueued);
      QkJobsExecutorCancelJobs(d->jobsExecutorNcfix, 10);
    }
    // Queued jobs have been removed, so their handlers will not free the slots and it is done
    // here. A job still running keeps its slot, because it reads the slot's samples and request;
    // its handler frees it when it sees the cancel.
    for (u32 i = 0; i < kQkHotStartSlots; ++i) {
      if (QkJobStateGet(&s.jobs[i].job) != EQkJobStateQueued &&
          QkJobStateGet(&s.jobs[i].job) != EQkJobStateRunning) {
        QkHotStartBusySet(s.jobs[i], 0);
      }
    }
  }
  return previous;
}

int HotStartNavSolutionCond(void*, void* context, int, int) {
  const TQkAgpsData* d = static_cast<const TQkAgpsData*>(context);
  return d != nullptr && QkHotStartFoundLoad(d->hotStart) != 0 ? 1 : 0;
}

// Both flags are needed: hasResults says that measurements were copied, resultsTaken that
// HotStartNavSolution finished with the slots. Both are cleared at the start of a pass, so the
// results of an earlier pass do not count.
int HandleLowQualitySolutionSMCond(void*, void* context, int, int) {
  const TQkAgpsData* d = static_cast<const TQkAgpsData*>(context);
  if (d == nullptr) return 0;
  return d->hotStart.hasResults == 1 && QkHotStartByteGet(d->hotStart.resultsTaken) == 1 ? 1 : 0;
}

int HotStartSolutionSMCond(void* user, void* context, int loop, int previous) {
  const TQkAgpsData* d = static_cast<const TQkAgpsData*>(context);
  if (HandleLowQualitySolutionSMCond(user, context, loop, previous) == 0) return 0;
  return d->navResult.status != 11 ? 1 : 0;
}

// Bits 0 and 1 are the two coherent slots, so this is true only while a coherent result waits to
// be taken.
int HotStartCallTBDCond(void*, void* context, int, int) {
  const TQkAgpsData* d = static_cast<const TQkAgpsData*>(context);
  return d != nullptr && (QkHotStartFoundLoad(d->hotStart) & 0x3u) != 0 ? 1 : 0;
}

double HotStartFixDrift(const TQkAgpsData* d) {
  if (d == nullptr) return 0.0;
  // The navigation reports a freshly created context's drift (none) for its first epoch;
  // the fix's own velocity fit holds the drift the snap measured.
  if (d->tracking != nullptr && d->navResult.clockDrift == 0.0) {
    const TQkUserPosTraject* fix = &d->tracking->solutionTraject;
    const double fit = QkTrajectTerm(fix, 11);
    if (std::isfinite(fit)) return fit;
  }
  return d->navResult.clockDrift;
}

// Feeds the fix back into the engine's time, drift and position. The time tag, drift, last
// position and SNR list are updated in either mode; mode 1 also moves the calibration point and
// reports the results.
int UseNavSolutionForSync(TQkAgpsData* d, int mode) {
  if (d == nullptr) return EQkInvalidArgument;
  const char* fn = "UseNavSolutionForSync";
  TQkHotStartState& s = d->hotStart;
  const TQkNavResult& nav = d->navResult;
  Log(QKLOG_INFO, fn, "aIL,%d,%d,%d", 0, static_cast<int>(nav.satellitesUsed),
      static_cast<int>(d->rawResults.time.seconds));
  Log(QKLOG_INFO, fn, "aIK,%d",
      static_cast<int>(d->tracking != nullptr ? d->tracking->altitudeMode : 0));
  // The clock bias (m) out of the time tag: whole milliseconds are left to the navigation,
  // the rest is applied in nanoseconds.
  const double biasNsFull = nav.clockBias / kQkHotStartDriftLightSpeed * 1e9;
  // A bias worth 1.5 ms leaves 500000 ns to apply and one of -1.5 ms leaves -500000, since fmod
  // keeps the sign. A bias that is not finite changes nothing.
  const double biasNs = std::isfinite(biasNsFull) ? std::fmod(biasNsFull, 1e6) : 0.0;
  ClkAddBiasNS(&s.snapTimeTag.time, static_cast<s32>(std::lround(biasNs)));
  if (std::isfinite(nav.clockDrift)) {
    const float ppm = static_cast<float>(nav.clockDrift * 1e6 / kQkHotStartDriftLightSpeed);
    float out = ppm;
    const float mean = ClkCalcAverageDrift(s.driftHistory, ppm, &out);
    // The drift is averaged in parts per million with the earlier ones. An average of exactly 0 is
    // taken as no value and the request keeps the drift it had.
    if (mean != 0.0f) d->snapRequest.tcxoDrift = mean;
  }
  for (int k = 0; k < 3; ++k) d->lastPositionEcef[k] = nav.ecef[k];
  const u16 n = std::min<u16>(d->rawResults.count, kQkRawMeasurements);
  s.snrCount = n;
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = d->rawResults.measurements[i];
    s.snr[i].svid = m.svid;
    // The offset is taken off coherent SNRs so that the stored list puts both kinds of search on
    // one scale.
    s.snr[i].snr = m.kind == 1 ? m.snr - kQkHotStartCoherentSnrOffset : m.snr;
  }
  d->rawResults.driftEstimate = d->snapRequest.tcxoDrift;
  if (mode == 1) {
    UpdateCalibrationTimeUS(d, s.snapTimeTag, 1);
    // Snap starts are scheduled from the snapshot: the corrected time reaches them only there.
    d->calibrationSnapshot = s.snapTimeTag;
    d->calibrationSnapshotUncertainty = 1;
    d->refLocationError = 500;
    QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding, 0);
  }
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Machines

namespace {

using C = TQkStateMachineCondition;
using T = TQkStateMachineTransition;
constexpr u32 kAct = EQkStateKindActionWithTransitions;
constexpr u32 kNest = EQkStateKindNested;

// The rows hold their helper as a plain pointer, so the function pointer is cast here; it has to
// be cast back to TQkAidingHelper before it is called.
void* Helper(TQkAidingHelper helper) { return reinterpret_cast<void*>(helper); }

const T kNegTo8[] = {{kQkStateAnyFailure, 8}};
const T kNegTo12[] = {{kQkStateAnyFailure, 12}};
const T kWait[] = {{0, 8}, {kQkStateAnyFailure, 4}};
const T kEnd[] = {{0, kQkStateEnd}, {kQkStateAnyFailure, kQkStateEnd}};
const C kNavCond[] = {{HotStartNavSolutionCond, 12}};
const C kRepairCond[] = {{HandleLowQualitySolutionSMCond, 12}};
const C kSolutionCond[] = {{HotStartSolutionSMCond, 12}};

}  // namespace

namespace {
const C kSolRepairCond[] = {{HandleLowQualitySolutionSMCond, 1}};
// A failure runs the first row again with its condition tested anew. Once the condition no longer
// holds, the machine moves on to hardware recovery and ends.
const T kSolRepair[] = {{kQkStateAnyFailure, 0}};

const TQkStateMachineState kSolutionRows[] = {
    {kNest, {.machine = &HandleLowQualitySolutionSM}, 1, kSolRepairCond, 1, kSolRepair, nullptr, ""},
    {kAct, {.action = HandleHardwareRecovery}, 0, nullptr, 1, kEnd, nullptr, "HandleHardwareRecovery"},
};

// Rows are addressed by position, so inserting one means renumbering the targets above. Row 3
// jumps to 8 when a search has delivered and to 4 when a snap is needed. Failures while taking a
// snap go to recovery in row 12, and a failed start goes to row 8, whose condition still lets
// finished results be used. Row 13 ends the pass either way.
const TQkStateMachineState kHotStartRows[] = {
    {kAct, {.action = HotStartCleanJobs}, 0, nullptr, 0, nullptr, nullptr, "HotStartCleanJobs"},
    {kAct, {.action = HotStartInitilize}, 0, nullptr, 1, kNegTo8, nullptr, "HotStartInitilize"},
    {kAct, {.action = HotStartPrepareMultipuleSnap}, 0, nullptr, 1, kNegTo12, nullptr,
     "HotStartPrepareMultipuleSnap"},
    {kAct, {.action = HotStartWaitForSolution}, 0, nullptr, 2, kWait, nullptr, "HotStartWaitForSolution"},
    {kAct, {.action = HotStartPrepareMultipuleSnap}, 0, nullptr, 1, kNegTo12, nullptr,
     "HotStartPrepareMultipuleSnap"},
    {kAct, {.action = RequestNoneTrackingSnap}, 0, nullptr, 1, kNegTo12,
     Helper(SingleCFixAidingHelper), "RequestNoneTrackingSnap"},
    {kAct, {.action = FmServiceSnapWait}, 0, nullptr, 1, kNegTo12, nullptr, "FmServiceSnapWait"},
    {kAct, {.action = HotStartSendJobToProcess}, 0, nullptr, 1, kNegTo12, nullptr,
     "HotStartSendJobToProcess"},
    {kAct, {.action = HotStartNavSolution}, 1, kNavCond, 0, nullptr, nullptr, "HotStartNavSolution"},
    {kAct, {.action = EnableRegression}, 0, nullptr, 0, nullptr, nullptr, "EnableRegression"},
    {kAct, {.action = HotStartInternalSolution}, 1, kRepairCond, 0, nullptr, nullptr,
     "HotStartInternalSolution"},
    {kNest, {.machine = &HotStartSolutionSM}, 1, kSolutionCond, 0, nullptr, nullptr, ""},
    {kAct, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAct, {.action = HotStartSMTerminate}, 0, nullptr, 1, kEnd, nullptr, "HotStartSMTerminate"},
};
}  // namespace

const TQkStateMachine HotStartSolutionSM = {"HotStartSolutionSM", kSolutionRows, 2};
// The counts must match the tables: a row added without raising its count would not be part of the
// machine.
const TQkStateMachine HotStartSM = {"HotStartSM", kHotStartRows, 14};

// Moves the snap start on by one block, carrying into seconds and weeks. From week 2200, second
// 604799 and 900000000 ns, a 200 ms block gives week 2201, second 0 and 100000000 ns. The sum is
// made in 64 bits because blocks of 4295 ms or more exceed 32 bits in nanoseconds.
int PredictNextBlockSnapTime(void*, void* context, int previous) {
  TQkAgpsData* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkAgpsTime& t = d->snapRequest.snapStart.time;
  constexpr u64 kNsPerMs = 1000000;
  constexpr u32 kWeekS = 604800;
  const u64 ns = t.nanoseconds + u64{d->snapRequest.blockLength} * kNsPerMs;
  u64 seconds = t.seconds + ns / kQkNanosecondsPerSecond;
  t.nanoseconds = static_cast<u32>(ns % kQkNanosecondsPerSecond);
  t.week = static_cast<u16>(t.week + seconds / kWeekS);
  t.seconds = static_cast<u32>(seconds % kWeekS);
  return EQkOk;
}
