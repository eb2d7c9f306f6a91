// Aiding while tracking (see the header).
#include "trackmodes/aiding_while_tracking.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/jobs_executor.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "engine/calibration.h"
#include "engine/fm_update.h"
#include "engine/maintenance.h"
#include "engine/mode_common.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "records/agps_data.h"
#include "trackmodes/almanac_download.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/ncfix_track.h"
#include "trackmodes/tlm_download.h"
#include "trackmodes/track_common.h"
#include "trackmodes/track_filters.h"
#include "trackmodes/machine_rows.h"
#include "trackmodes/tracking.h"
#include "trackmodes/verify_how.h"

namespace {

using namespace trackcommon;

constexpr u32 kFrameS = 30;
constexpr u32 kSubframeS = 6;
constexpr u32 kPages = 25;
// Pages are numbered from 1, while the page masks use bit page - 1: page 18 is bit 17 and page 25
// is bit 24.
constexpr u8 kPageIono = 18;
constexpr u8 kPageHealth = 25;
// Counted from 0, so index 3 is subframe 4; pageMask has entries for these two only and is indexed
// by subframe - kSubframe4.
constexpr u8 kSubframe4 = 3;  // subframe indices
constexpr u8 kSubframe5 = 4;
constexpr s32 kNcfixKeepMs = 360000;  // 6 min
// A trackingPeriod of 10 gives 10 * 100 = 1000 ms, the unit of timeToSnap.
constexpr u32 kPeriodFactor = 100;    // tracking period (0.1 s) to ms
// Bits of snapTypeMask, which CheckAndUpdateSnapMask builds for each pass and
// AidingWhileTrackingTerminate sets back to 0.
constexpr u16 kMaskDownload = 1u << 10;
constexpr u16 kMaskTlm = 1u << 3;
constexpr u16 kMaskNcfix = 1u << 4;
constexpr u16 kMaskTracking = 1u << 0;
constexpr u16 kMaskAlternative = 1u << 8;
constexpr u16 kEphemerisFlags = kQkAidingEphemeris | kQkAidingSaEphemeris;
// Bounds of the index into ncfixMinInterval; the satellite count is clamped to them before the
// lookup.
constexpr u32 kNcfixRowMin = 3;
constexpr u32 kNcfixRowMax = 14;
constexpr u32 kRoundupPauseUs = 10000;
constexpr u32 kReqAlmanac = 0x1;
constexpr u32 kReqEphemeris = 0x2;
constexpr u32 kReqIonosphere = 0x4;
constexpr u32 kReqTlm = 0x400;
constexpr u32 kRawSlots = 33;

// IS-GPS-200 Table 20-V: subframe 4 pages of the almanacs of satellites 25..32.
constexpr u8 kPageOf25To32[8] = {2, 3, 4, 5, 7, 8, 9, 10};

void Log(int level, const char* fn, const char* format) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format);
}

// k is 0 to 2, one request word for each ephemeris subframe, with one bit per satellite.
u32 NeedMask(const TQkAgpsData* d, u32 k) { return QkAgpsWordLoad(d->subframeRequest[k][1]); }
// The three words are loaded one after the other, so the union is not a single snapshot if another
// thread changes them meanwhile.
u32 AnyEphemerisNeed(const TQkAgpsData* d) {
  return NeedMask(d, 0) | NeedMask(d, 1) | NeedMask(d, 2);
}

// The type's scheduled row when its time-to-snap is set and this pass is the last one that can
// take it: it starts within the tracking period, or before the tracking snap that follows this
// pass's own. The next pass runs only after this pass's tracking snap and schedules no snap
// closer than its lead, so a start just beyond one period (a pass that came early after a
// short tracking snap) would be out of reach of every pass; a subframe on that grid point was
// never downloaded. False otherwise.
bool SnapTypeDue(TQkAgpsData* d, u32 type, u32* index) {
  // The index is also checked against the table size, because the callers use it on the scheduled
  // rows once this returns true.
  if (QkAgpsGetSnapTypeIndex(d, type, index) < 0 || *index >= kQkScheduledSnapRows) return false;
  const TQkScheduledSnaps& s = d->snapRequest.scheduled;
  const u32 timeToSnap = s.timeToSnap[*index];
  if (timeToSnap == 0) return false;
  const u32 period = d->config.trackingPeriod * kPeriodFactor;
  // With a period of 1000 ms and the tracking snap 700 ms away, the limit becomes 1700 ms, so a
  // download snap 1500 ms away is taken in this pass.
  u32 limit = period;
  u32 tracking = 0;
  // The tracking type keeps the plain period; adding its own time to the limit would make it due
  // at any distance.
  if (type != kQkTrackSnapTracking &&
      QkAgpsGetSnapTypeIndex(d, kQkTrackSnapTracking, &tracking) >= 0 &&
      tracking < kQkScheduledSnapRows) {
    limit = std::max(limit, s.timeToSnap[tracking] + period);
  }
  return SnapTimePeriodCheck(d, timeToSnap, limit) != 0;
}

// The download snap catches the subframe that starts at its 6-s grid point: its scheduled
// start lies the row's offset ahead of that point.
int SubframeDue(TQkAgpsData* d, int isEphemeris, const char* fn, const char* format) {
  // Returns 0 when the subframe is due and 1 when it is not. This reversed sense is what the
  // choice table needs, where a condition of 0 jumps to the branch.
  u32 index = 0;
  if (!SnapTypeDue(d, kQkTrackSnapDownload, &index)) return 1;
  const TQkScheduledSnaps& s = d->snapRequest.scheduled;
  if (CheckIfSubFrameRequired(d, &s.start[index].time, -s.gridOffset[index], isEphemeris) < 0) {
    return 1;
  }
  // CheckIfSubFrameRequired has stored targetSubframe by now, so the log line below shows the
  // subframe this snap is meant for.
  d->trackMode.chosenSnapType = kQkTrackSnapDownload;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, fn, format, d->awt.targetSubframe,
                        s.timeToSnap[index]);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pages, small functions

u8 QkAwtPageOf(u32 seconds) {
  // The 25 pages repeat every 12.5 min, page 1 in the week's first frame (20.3.3.5.1).
  return static_cast<u8>(static_cast<u32>(std::trunc(static_cast<float>(seconds) / kFrameS)) %
                             kPages +
                         1);
}

// Second 47 of the week lies 17 s into its frame, and 17 / 6 gives index 2, the third subframe.
u8 QkAwtSubframeOf(u32 seconds) { return static_cast<u8>((seconds % kFrameS) / kSubframeS); }

// Satellites 1 to 24 use the page of their own number at subframe index 4; 25 to 32 go through the
// table at index 3. Satellite 29 takes table entry 4, page 7. The outputs stay untouched when an
// argument is invalid.
int QkAwtAlmanacPage(int svid, u8* subframeIndex, u8* page) {
  if (!ValidSvid(svid) || subframeIndex == nullptr || page == nullptr) return EQkInvalidArgument;
  if (svid <= 24) {
    *subframeIndex = kSubframe5;
    *page = static_cast<u8>(svid);
  } else {
    *subframeIndex = kSubframe4;
    *page = kPageOf25To32[svid - 25];
  }
  return EQkOk;
}

int QkAgpsReqTlmFlagForSatSet(TQkAgpsData* data, u8 svid, int on) {
  if (data == nullptr || !ValidSvid(svid)) return EQkInvalidArgument;
  if (on != 0) {
    QkAgpsWordOr(data->tlmRequestMask, Bit(svid));
  } else {
    QkAgpsWordClear(data->tlmRequestMask, Bit(svid));
  }
  return EQkOk;
}

int IsSatTlmReq(TQkAgpsData* data, u8 svid) {
  if (data == nullptr || !ValidSvid(svid)) return 0;
  return (QkAgpsWordLoad(data->tlmRequestMask) & Bit(svid)) != 0 ? 1 : 0;
}

// Marks subframe index k of one satellite as no longer wanted. A negative k is an invalid
// argument, while a k above 4 is logged and reported as out of bounds.
int UpdateFlagsEphemeris(TQkAgpsData* data, int svid, int k) {
  if (data == nullptr || !ValidSvid(svid) || k < 0) return EQkInvalidArgument;
  if (k > 4) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "c2,%d", k);
    return EQkOutOfBounds;
  }
  // Only the ephemeris subframes have a request per satellite. It must go together with the due
  // bit, or UpdateEphemerisFlags would raise that bit again in the next pass.
  if (k <= 2) QkAgpsReqFlagForSatSet(data, svid, static_cast<u32>(k), 0);
  QkAgpsWordClear(data->awt.dueWord[k], Bit(svid));
  return EQkOk;
}

// Clears both the request bit and the page bit. The page masks are rebuilt from almanacRequestMask
// in each pass, so clearing the page alone would not last. Satellite 30 maps to index 3, page 8,
// and so clears bit 7 of pageMask[0].
int UpdateFlagsAlmanac(TQkAgpsData* data, int svid) {
  if (data == nullptr || !ValidSvid(svid)) return EQkInvalidArgument;
  TQkAwtState& a = data->awt;
  QkAgpsWordClear(data->almanacRequestMask, Bit(svid));
  u8 subframe = 0;
  u8 page = 0;
  QkAwtAlmanacPage(svid, &subframe, &page);
  QkAgpsWordClear(a.pageMask[subframe - kSubframe4], 1u << (page - 1));
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avW,%d,%x,%d,%x,%x", svid,
                        QkAgpsWordLoad(data->almanacRequestMask), page, a.pageMask[0],
                        a.pageMask[1]);
  return EQkOk;
}

// Drops the TLM and ephemeris requests of satellites that are not in the aiding list; almanac
// requests stay. An empty list therefore drops them for all satellites.
int CleanEphRequireFlags(TQkAgpsData* data, const TQkAidingList* list) {
  if (data == nullptr || list == nullptr) return EQkInvalidArgument;
  // Indexed directly by satellite number, hence one element more than the last number; element 0
  // stays unused.
  bool listed[kLastSvid + 1] = {};
  for (u32 i = 0; i < Listed(*list); ++i) {
    if (ValidSvid(list->entries[i].svid)) listed[list->entries[i].svid] = true;
  }
  for (int s = 1; s <= kLastSvid; ++s) {
    if (listed[s]) continue;
    if (IsSatTlmReq(data, static_cast<u8>(s)) != 0) QkAgpsReqTlmFlagForSatSet(data, static_cast<u8>(s), 0);
    for (u32 k = 0; k < 3; ++k) {
      if (IsSatReq(data, s, k) != 0) QkAgpsReqFlagForSatSet(data, s, k, 0);
    }
  }
  return EQkOk;
}

// Keeps one entry per satellite: a repeated satellite overwrites its old measurement. It takes no
// lock itself, so a caller that passes the shared download list must already hold "SatList".
int InsertSatelliteToDownload(const TQkSatMeasurement* m, TQkRawResults* list) {
  if (m == nullptr || list == nullptr || !ValidSvid(m->svid)) return EQkInvalidArgument;
  const u32 n = std::min<u32>(list->count, kRawSlots);
  for (u32 i = 0; i < n; ++i) {
    // The search comes before the SNR and space checks, so a satellite already listed is updated
    // even in a full list or with an SNR of zero.
    if (list->measurements[i].svid == m->svid) {
      list->measurements[i] = *m;
      return EQkOk;
    }
  }
  // Written as a negated comparison so that a NaN SNR is refused as well. A new satellite without
  // signal is skipped without an error.
  if (!(m->snr > 0.0f)) return EQkOk;
  if (n >= kRawSlots) return EQkTableFull;
  list->measurements[n] = *m;
  list->count = static_cast<u16>(n + 1);
  list->state = 1;
  return EQkOk;
}

// Common gate of the mode: AidingWhileTrackingCond asks it before entry and
// AidingWhileTrackingSMCond before each pass. Returns 1 when aiding may run.
int SatsCondForAiding(TQkAgpsData* data) {
  if (data == nullptr) return 0;
  const TQkTrackModeState& t = data->trackMode;
  const TQkAidingList& list = data->snapRequest.aiding;
  u32 further = 0;
  for (u32 i = 0; i < Listed(list); ++i) {
    if ((list.entries[i].flags & kQkAidingFurther) != 0) ++further;
  }
  // The verify-HOW job on "JOBE" stores its state while "_FM_" reads it here.
  if (t.sensitivityMode == kQkSensitivityUltraHigh || t.outputFilterActive != 0 ||
      QkVerifyHowStateGet(data) > 0) {
    return 0;
  }
  // Factors 0 and 1 pass. Factor 2 passes only while the further satellites are below the minimum:
  // with a minimum of 5, three pass and five are refused. From 3 upwards the gate is closed
  // whatever the count.
  if (t.halfRangesFactor >= 2 &&
      !(t.halfRangesFactor == 2 && further < data->aidingFilterMinSats)) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "av0,%d,%d", t.halfRangesFactor,
                          further);
    return 0;
  }
  if (t.navResetRequestWord == 1) {
    Log(QKLOG_DEBUG1, __func__, "a1xX");
    return 0;
  }
  // Missing raw results are only logged; they do not close the gate.
  if (data->rawResults.state == 0) Log(QKLOG_DEBUG1, __func__, "auZ");
  return 1;
}

// Entry condition, stricter than the gate kept during the passes: it also asks for fine tracking,
// high sensitivity, a finished first loop and at least five tracking snaps.
int AidingWhileTrackingCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const bool coarse = (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0;
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "%s\n",
                 coarse ? "COARSE_TRACKING" : "FINE_TRACKING");
  if (coarse) {
    Log(QKLOG_DEBUG1, __func__, "e2b");
    return 0;
  }
  const TQkTrackModeState& t = d->trackMode;
  // The verify-HOW state must be exactly 0 here, whereas SatsCondForAiding refuses only positive
  // states.
  return d->awt.switchedOff == 0 && QkVerifyHowStateGet(d) == 0 && SatsCondForAiding(d) == 1 &&
                 t.sensitivityMode == kQkSensitivityHigh && t.firstTrackLoop == 0 &&
                 t.trackingSnapCounter > 4
             ? 1
             : 0;
}

// Returns 1 as soon as one kind of data is still wanted. Each kind found to need nothing has its
// refresh bit cleared on the way, so the refresh bits of the kinds after the first open need stay
// as they were.
int EnterAidingWhileTrackingSM(TQkAgpsData* data, int previous) {
  if (data == nullptr) return 0;
  if (previous == EQkExitMode || previous == EQkFatal || QkAgpsAbortGet(data) != 0) return 0;
  if (data->trackMode.sensitivityMode != 0) {
    Log(QKLOG_DEBUG1, __func__, "av2");
    return 0;
  }
  if (AnyEphemerisNeed(data) != 0) return 1;
  QkAgpsWordClear(data->refreshRequestMask, kReqEphemeris);
  if (QkAgpsWordLoad(data->almanacRequestMask) != 0) return 1;
  QkAgpsWordClear(data->refreshRequestMask, kReqAlmanac);
  if (QkAgpsWordLoad(data->tlmRequestMask) != 0) return 1;
  QkAgpsWordClear(data->refreshRequestMask, kReqTlm);
  if (std::atomic_ref<u8>(data->ionosphereRequest).load() != 0) return 1;
  QkAgpsWordClear(data->refreshRequestMask, kReqIonosphere);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Per-pass bookkeeping

int CalculateCurrentPage(TQkAgpsData* data) {
  // Stores page and subframe index for this pass. CheckAndUpdateNeededPages compares its masks
  // with this page, so it has to run later.
  if (data == nullptr) return EQkInvalidArgument;
  u32 t = data->snapRequest.snapStart.time.seconds;
  // The extra second can cross a frame edge: a start at 29 s is page 1, index 4, but counted as 30
  // s it is page 2, index 0.
  if (data->trackMode.preSnapProcessing == 0) ++t;
  data->awt.currentPage = QkAwtPageOf(t);
  data->awt.currentSubframe = QkAwtSubframeOf(t);
  return EQkOk;
}

// Forgets NCFIX finds older than 6 minutes. The satellite then counts as not found, so
// CheckAndUpdateSnapMask may ask for a new NCFIX snap for it.
int CheckAndUpdateNcfixFlags(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkAwtState& a = data->awt;
  const u32 found = QkAgpsWordLoad(a.ncfixFoundMask);
  for (int s = 1; s <= kLastSvid; ++s) {
    if ((found & Bit(s)) == 0) continue;
    s32 ms = 0;
    // When the age cannot be computed, the find is kept.
    if (QkTimeDiffMS(&data->snapRequest.snapStart.time, &a.ncfix[s - 1].time, &ms) < 0) continue;
    // An age of exactly 360000 ms is still kept.
    if (ms > kNcfixKeepMs) {
      QkAgpsWordClear(a.ncfixFoundMask, Bit(s));
      RemoveDownloadingSatsSNR(data, s);
    }
  }
  return EQkOk;
}

// Removes satellites for which no ephemeris subframe is requested any more, keeping the order of
// the rest.
int CheckAndUpdateEphemerisDownloadList(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  // The NCFIX job writes the download list: every access holds "SatList".
  QkLock(data->satListLock);
  TQkRawResults& list = data->trackMode.downloadList;
  const u32 need = AnyEphemerisNeed(data);
  const u32 n = std::min<u32>(list.count, kRawSlots);
  u32 kept = 0;
  for (u32 i = 0; i < n; ++i) {
    // Copied out before the write below. The write position never passes the read position, so no
    // unread entry is overwritten.
    const TQkSatMeasurement m = list.measurements[i];
    if (!ValidSvid(m.svid) || (need & Bit(m.svid)) == 0) continue;
    list.measurements[kept++] = m;
  }
  // Blanks the slots behind the new end, so no old measurement stays beyond count.
  for (u32 i = kept; i < n; ++i) list.measurements[i] = TQkSatMeasurement{};
  list.count = static_cast<u16>(kept);
  // Counterpart of InsertSatelliteToDownload, which sets state to 1 when it adds an entry.
  if (kept == 0) list.state = 0;
  return QkLockRelease(data->satListLock);
}

namespace {

void UpdateEphemerisFlags(TQkAgpsData* d) {
  TQkAwtState& a = d->awt;
  // Cleared before the early return, so due bits of the last pass do not survive once nothing is
  // needed.
  for (u32 k = 0; k < 3; ++k) std::atomic_ref<u32>(a.dueWord[k]).store(0);
  if (AnyEphemerisNeed(d) == 0) return;
  const u32 found = QkAgpsWordLoad(a.ncfixFoundMask);
  const TQkAidingList& list = d->snapRequest.aiding;
  for (u32 i = 0; i < Listed(list); ++i) {
    const TQkSatAiding& e = list.entries[i];
    if (!ValidSvid(e.svid)) continue;
    // A request alone does not make a satellite due: it must also have been found by NCFIX or
    // carry an ephemeris flag in the aiding list. Others wait for an NCFIX snap.
    if ((found & Bit(e.svid)) == 0 && (e.flags & kEphemerisFlags) == 0) continue;
    for (u32 k = 0; k < 3; ++k) {
      if ((NeedMask(d, k) & Bit(e.svid)) != 0) QkAgpsWordOr(a.dueWord[k], Bit(e.svid));
    }
  }
}

}  // namespace

// Rebuilds the wanted pages of subframe indices 3 and 4 from the requests, then decides whether
// the current page is among them.
int CheckAndUpdateNeededPages(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkAwtState& a = data->awt;
  u32 pages[2] = {0, 0};
  const u32 almanac = QkAgpsWordLoad(data->almanacRequestMask);
  for (int s = 1; s <= kLastSvid; ++s) {
    if ((almanac & Bit(s)) == 0) continue;
    u8 subframe = 0;
    u8 page = 0;
    QkAwtAlmanacPage(s, &subframe, &page);
    pages[subframe - kSubframe4] |= 1u << (page - 1);
  }
  if (std::atomic_ref<u8>(data->ionosphereRequest).load() != 0) pages[0] |= 1u << (kPageIono - 1);
  // The health page is wanted in both subframes even without any almanac request, so a download
  // becomes due whenever page 25 is on the air.
  pages[0] |= 1u << (kPageHealth - 1);
  pages[1] |= 1u << (kPageHealth - 1);
  std::atomic_ref<u32>(a.pageMask[0]).store(pages[0]);
  std::atomic_ref<u32>(a.pageMask[1]).store(pages[1]);
  // Page 0, set when the loop ends, gives an empty mask; without the range check the shift count
  // would be negative.
  const u32 current = a.currentPage >= 1 && a.currentPage <= kPages ? 1u << (a.currentPage - 1) : 0;
  // For these two subframes the due word is a plain 0 or 1, not a satellite mask as for indices 0
  // to 2.
  a.dueWord[kSubframe4] = (pages[0] & current) != 0 ? 1 : 0;
  a.dueWord[kSubframe5] = (pages[1] & current) != 0 ? 1 : 0;
  // Index 2 is the subframe just ahead of the two that carry page 25, so the clearing comes before
  // the new page arrives.
  if (a.currentPage == kPageHealth && a.currentSubframe == 2) ClearAlmanacPage25Data(data, 0);
  return EQkOk;
}

int CheckAndUpdateSFamesFlags(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  UpdateEphemerisFlags(data);
  return CheckAndUpdateNeededPages(data);
}

// A satellite that still needs ephemeris is left out here; it becomes due for TLM only when its
// three ephemeris requests are gone.
int CheckAndUpdateTlmFlags(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  data->awt.tlmDueMask = QkAgpsWordLoad(data->tlmRequestMask) & ~AnyEphemerisNeed(data);
  return EQkOk;
}

// Turns the due words and tlmDueMask into the snap types allowed in this pass, so those must be up
// to date first. The Not...Cond functions for TLM and NCFIX read the result.
int CheckAndUpdateSnapMask(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkAwtState& a = data->awt;
  const TQkTrackModeState& t = data->trackMode;
  u16 mask = 0;
  const bool ephemerisDue = (a.dueWord[0] | a.dueWord[1] | a.dueWord[2]) != 0;
  const bool almanacDue = a.dueWord[kSubframe4] != 0 || a.dueWord[kSubframe5] != 0;
  if (ephemerisDue || almanacDue) mask |= kMaskDownload;
  // TLM gives way to any due download, even one for another satellite.
  if (!ephemerisDue && !almanacDue && a.tlmDueMask != 0) mask |= kMaskTlm;

  const TQkAidingList& list = data->snapRequest.aiding;
  const u32 need = AnyEphemerisNeed(data);
  // An NCFIX snap is considered only at high sensitivity, with the NCFIX job free, an ephemeris
  // request open and a non-empty aiding list.
  if (t.sensitivityMode == kQkSensitivityHigh && a.ncfixJobIdle != 0 && need != 0 &&
      !(a.lastDownloadSubframe == kSubframe5 && a.dueWord[0] != 0) && Listed(list) != 0) {
    const u32 found = QkAgpsWordLoad(a.ncfixFoundMask);
    const u32 again = QkAgpsWordLoad(a.ncfixFoundAgainMask);
    for (u32 i = 0; i < Listed(list); ++i) {
      const TQkSatAiding& e = list.entries[i];
      // Looks for a satellite that needs ephemeris but has no ephemeris aiding yet.
      if (!ValidSvid(e.svid) || (e.flags & kEphemerisFlags) != 0 || (need & Bit(e.svid)) == 0) {
        continue;
      }
      // One already found needs no further search unless it is also marked in the found-again
      // mask.
      if ((found & Bit(e.svid)) != 0 && (again & Bit(e.svid)) == 0) continue;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avU,%d", e.svid);
      // Brings the configured limit to the scale of the list's elevation values, dropping the
      // fraction.
      const u16 limit = static_cast<u16>(
          std::trunc(data->config.elevationLimit * kQkAidingElevationScale));
      u32 n = 0;
      for (u32 j = 0; j < Listed(list); ++j) {
        if ((list.entries[j].flags & kEphemerisFlags) != 0 && list.entries[j].elevation > limit) ++n;
      }
      // Picks the table row: 1 satellite uses row 3, 5 use row 5, and 20 use row 14.
      n = std::clamp(n, kNcfixRowMin, kNcfixRowMax);
      const u32 interval = data->ncfixMinInterval[n];
      // An interval of 0 means no waiting time between NCFIX snaps.
      if (interval == 0) {
        mask |= kMaskNcfix;
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avS,%d,%d", n, interval);
      } else {
        s32 since = 0;
        QkTimeDiffSec(&data->snapRequest.snapStart.time, &a.lastNcfixTime, &since);
        // The sign is tested first, because a negative difference cast to u32 would become huge
        // and pass as a long wait.
        if (since >= 0 && static_cast<u32>(since) >= interval) {
          mask |= kMaskNcfix;
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avT,%d,%d,%d", n,
                                interval, since);
        }
      }
      // One satellite in need is enough. The count and the interval do not depend on which one it
      // is, so going on would only repeat the same decision.
      break;
    }
  }
  mask |= kMaskTracking;
  a.ncfixChosen = 0;
  // Raised by NotNcfixCond when an NCFIX snap is chosen, and used up here, so the alternative type
  // is allowed for one later pass only.
  if (a.alternativeRequest != 0) {
    mask |= kMaskAlternative;
    a.alternativeRequest = 0;
  }
  data->snapTypeMask = mask;
  return EQkOk;
}

// First step of a pass: resets the pass state and derives all flags the snap choice reads. Only
// the result of the TLM step is returned; the other results are ignored.
int PrepareFlags(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkAwtState& a = d->awt;
  a.ncfixJobIdle = 0;
  a.targetSubframe = 0;
  a.lastDownloadSubframe = 0;
  d->trackMode.chosenSnapType = kQkTrackSnapTracking;
  d->trackMode.lastDetectionResult = 0;
  // The flag was lowered above, so a job that is queued or running blocks a new NCFIX snap for
  // this pass.
  if (QkJobStateGet(&a.ncfixJob.job) == EQkJobStateFree) a.ncfixJobIdle = 1;
  // The order matters: the page is needed by the page masks, expired finds must go before the
  // ephemeris due words are built, and the snap mask comes last because it reads all of these.
  CalculateCurrentPage(d);
  CheckAndUpdateNcfixFlags(d);
  CheckAndUpdateEphemerisDownloadList(d);
  CheckAndUpdateSFamesFlags(d);
  const int rc = CheckAndUpdateTlmFlags(d);
  CheckAndUpdateSnapMask(d);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Snap-type choice

int CheckIfSubFrameRequired(TQkAgpsData* data, const TQkAgpsTime* start, double offsetS,
                            int isEphemeris) {
  if (data == nullptr || start == nullptr) return EQkInvalidArgument;
  TQkAgpsTime at{};
  u8 s = 0;
  const int rc = GetSubFrameStartTimeAndNumber(nullptr, start, offsetS, &at, &s);
  // The range check protects the dueWord index on the next line.
  if (rc < 0 || s >= kQkAwtSubframes) return EQkGeneralError;
  if (std::atomic_ref<u32>(data->awt.dueWord[s]).load() == 0) return EQkGeneralError;
  // With isEphemeris 1 only indices 0 to 2 match, with 0 only 3 and 4; any other value matches
  // none.
  const bool kindOk = isEphemeris == 1 ? s <= 2 : (isEphemeris == 0 && s >= kSubframe4);
  if (!kindOk) return EQkGeneralError;
  // Written only on success, so a refused check leaves the target of the pass as it was.
  data->awt.targetSubframe = s;
  return rc;
}

int NotEphemerisCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 1;
  return SubframeDue(d, 1, __func__, "avl,%d,%d");
}

int NotAlmanacCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 1;
  return SubframeDue(d, 0, __func__, "avk,%d,%d");
}

int NotTlmCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 1;
  u32 index = 0;
  // Both are needed: the row must start in time, and the mask must have allowed TLM for this pass.
  if (!SnapTypeDue(d, kQkTrackSnapTlmHow, &index) || (d->snapTypeMask & kMaskTlm) == 0) return 1;
  d->trackMode.chosenSnapType = kQkTrackSnapTlmHow;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avj,%d",
                        d->snapRequest.scheduled.timeToSnap[index]);
  return 0;
}

// Unlike a plain condition it changes state when it returns 0: it restarts the NCFIX interval and
// requests the alternative type. Calling it a second time in a pass just to test would disturb
// both.
int NotNcfixCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 1;
  u32 index = 0;
  if (!SnapTypeDue(d, kQkTrackSnapNcfix, &index) || (d->snapTypeMask & kMaskNcfix) == 0) return 1;
  TQkAwtState& a = d->awt;
  const TQkScheduledSnaps& s = d->snapRequest.scheduled;
  // The power saving between snaps must not meet an NCFIX snap on a subframe edge.
  if (d->trackMode.powerSaveBetweenSnaps == 1 && s.start[index].time.seconds % kSubframeS == 0) {
    Log(QKLOG_DEBUG1, __func__, "avi");
    return 1;
  }
  d->trackMode.chosenSnapType = kQkTrackSnapNcfix;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avh,%d", s.timeToSnap[index]);
  a.pageAtLastNcfix = a.currentPage;
  // The minimum interval counts from this choice, not from the end of the snap, so an NCFIX branch
  // that fails also uses up its interval.
  QkTimeSystemGet(&a.lastNcfixTime);
  a.ncfixChosen = 1;
  a.alternativeRequest = 1;
  return 0;
}

// Settles the type when none of the four branches was taken.
int ChooseTrackingSnapType(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  d->trackMode.chosenSnapType = kQkTrackSnapTracking;
  u32 tracking = 0;
  u32 alternative = 0;
  const bool haveTracking =
      QkAgpsGetSnapTypeIndex(d, kQkTrackSnapTracking, &tracking) >= 0 && tracking < kQkScheduledSnapRows;
  const bool haveAlternative = QkAgpsGetSnapTypeIndex(d, kQkTrackSnapAlternative, &alternative) >= 0 &&
                               alternative < kQkScheduledSnapRows;
  const TQkScheduledSnaps& s = d->snapRequest.scheduled;
  // Only whole seconds are compared: tracking and alternative rows both at second 100 keep the
  // tracking type, while 100 and 101 select the alternative.
  if (haveTracking && haveAlternative &&
      s.start[tracking].time.seconds != s.start[alternative].time.seconds) {
    d->trackMode.chosenSnapType = kQkTrackSnapAlternative;
  }
  if (!haveTracking) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "auf,%d", kQkScheduledSnapRows);
  }
  return previous;
}

int CalculateMultiSnapsTime(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  const int rc = FmMultiCallClock(d);
  // A pause of 10 ms before the failure is returned, so the loop does not retry the counter at
  // full speed.
  if (rc == EQkHwCounterFailure) QkTimeSleep(kRoundupPauseUs);
  return rc;
}

// Last step of a pass, reached from each branch. It judges whether the pass took a snap, clears
// the choice, recomputes requested flags and handles a pending exit.
int AidingWhileTrackingTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkAwtState& a = d->awt;
  int r = previous;
  // Zeroed first, so an executor that does not exist is reported with no queued jobs.
  a.queuedJobs[0] = 0;
  a.queuedJobs[1] = 0;
  if (d->jobsExecutor != nullptr) QkJobsExecutorGetNumJobInQ(d->jobsExecutor, &a.queuedJobs[0]);
  if (d->jobsExecutorNcfix != nullptr) QkJobsExecutorGetNumJobInQ(d->jobsExecutorNcfix, &a.queuedJobs[1]);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aug,%d,%d", a.queuedJobs[0],
                        a.queuedJobs[1]);
  UpdateHalfRangesFactor(d);
  // A pass that took no snap (its branch failed before the request, or nothing was due) must
  // not be repeated at once: nothing would have changed.
  a.idlePass = d->snapRequest.snapStart.ticks == a.lastPassSnapTicks ? 1 : 0;
  a.lastPassSnapTicks = d->snapRequest.snapStart.ticks;
  d->snapTypeMask = 0;
  d->trackMode.chosenSnapType = kQkTrackSnapNone;
  // The aiding manager's ephemeris refresh ("MANT", every refresh period): the stored records
  // are weighed again against their update period, so a satellite whose record comes to the
  // end of its fit is read again from the sky while tracking (its new issue of data replaces
  // the record). Without it the weighing ran only after an almanac page or a health change.
  if ((QkAgpsWordLoad(d->refreshRequestMask) & kReqEphemeris) != 0) {
    // Moving the request into requestedDataMask before the loop below lets the ephemeris flags be
    // recomputed in this same pass.
    QkAgpsWordClear(d->refreshRequestMask, kReqEphemeris);
    QkAgpsWordOr(d->requestedDataMask, kReqEphemeris);
  }
  struct Recompute {
    u32 bit;
    int (*update)(TQkAgpsData*);
  };
  static constexpr Recompute kRecompute[] = {{kReqEphemeris, FmUpdateReqEphemerisFlags},
                                             {kReqTlm, FmUpdateReqTlmFlags},
                                             {kReqAlmanac, FmUpdateReqAlmanacFlags},
                                             {kReqIonosphere, FmUpdateReqIonosphereFlags}};
  for (const Recompute& step : kRecompute) {
    if ((QkAgpsWordLoad(d->requestedDataMask) & step.bit) == 0) continue;
    step.update(d);
    QkAgpsWordClear(d->requestedDataMask, step.bit);
  }
  FmUpdateData(d);
  // Bit 0 of exitWord asks to leave tracking; the result of the exit then replaces the result of
  // the pass.
  if ((d->trackMode.exitWord & 1u) != 0) r = FmTrackingExit(d, d->trackMode.exitCalibrationPoint);
  return Leaving(d, r) ? EQkExitMode : r;
}

int AidingWhileTrackingInitilize(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  d->trackMode.powerSaveBetweenSnaps = 1;
  d->awt.trackingFlag = 1;
  d->awt.pageAtLastNcfix = kQkAwtNoPage;
  // Start value for the idle test: if the first pass takes no snap, its ticks still match and it
  // counts as idle.
  d->awt.lastPassSnapTicks = d->snapRequest.snapStart.ticks;
  d->awt.idlePass = 0;
  Log(QKLOG_DEBUG1, __func__, "av3");
  return EQkOk;
}

// Gate ahead of each pass; 0 ends the loop and leads to AidingWhileTrackingLoopTermination.
int AidingWhileTrackingSMCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Leaving(d, previous)) return 0;
  if (SatsCondForAiding(d) == 0) {
    Log(QKLOG_DEBUG1, __func__, "auX");
    return 0;
  }
  // The idle mark is used up when it closes the gate, so it stops one entry only.
  if (d->awt.idlePass != 0) {
    d->awt.idlePass = 0;
    Log(QKLOG_DEBUG1, __func__, "auI");
    return 0;
  }
  return 1;
}

int AidingWhileTrackingLoopTermination(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  // While almanac requests are open, the collected page 25 data is kept for the next time the mode
  // runs.
  if (QkAgpsWordLoad(d->almanacRequestMask) == 0) ClearAlmanacPage25Data(d, 1);
  CheckAndUpdateEphemerisDownloadList(d);
  // Outside the loop no page is current; CheckAndUpdateNeededPages finds no due page for 0.
  d->awt.currentPage = 0;
  return previous;
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

using trackrows::Act;
using trackrows::C;
using trackrows::Nest;
using trackrows::T;


// FmAidingWhileTrackingMode: one pass per tracking period while the gate holds; -19 leaves.
constexpr T kInitFailed[] = {{kQkStateAnyFailure, 2}};
// A gate of 0 jumps to row 2, the loop termination.
constexpr C kAwtGate[] = {{AidingWhileTrackingSMCond, 2}};
// The fatal entry stands ahead of the any-failure entry, which would cover it too. Success and
// other failures go back to row 1, where the gate is asked again.
constexpr T kAwtAgain[] = {{EQkFatal, 2}, {0, 1}, {kQkStateAnyFailure, 1}};
constexpr TQkStateMachineState kModeRows[] = {
    Act(AidingWhileTrackingInitilize, "AidingWhileTrackingInitilize", kInitFailed, 1),
    Nest(&AidingWhileTracking, kAwtAgain, 3, kAwtGate, 1),
    Act(AidingWhileTrackingLoopTermination, "AidingWhileTrackingLoopTermination"),
};

// AidingWhileTracking: the choice of the period's snap and its branch.
constexpr T kToRecovery[] = {{kQkStateAnyFailure, 8}};
// The conditions guard the ChooseTrackingSnapType row: the one that returns 0 sends the pass to
// the row beside it, 4 for ephemeris, 5 for almanac, 6 for TLM, 7 for NCFIX. Listing ephemeris
// first gives it precedence. Only when all return 1 does the row run, followed by SingleTrack.
constexpr C kChoice[] = {{NotEphemerisCond, 4}, {NotAlmanacCond, 5}, {NotTlmCond, 6}, {NotNcfixCond, 7}};
// SingleTrack skips the recovery in row 8 and goes straight to the terminate row, whether it
// succeeded or failed.
constexpr T kToTerminate[] = {{0, 9}, {kQkStateAnyFailure, 9}};
constexpr T kBranchDone[] = {{0, 8}, {kQkStateAnyFailure, 8}};
// The transition tables address these rows by position, counted from 0. Ncfix needs no table,
// since the recovery row follows it directly.
constexpr TQkStateMachineState kPassRows[] = {
    Act(PrepareFlags, "PrepareFlags", kToRecovery, 1),
    Act(CalculateMultiSnapsTime, "CalculateMultiSnapsTime", kToRecovery, 1),
    Act(ChooseTrackingSnapType, "ChooseTrackingSnapType", nullptr, 0, kChoice, 4),
    Nest(&SingleTrack, kToTerminate, 2),
    Nest(&HandleEphSF, kBranchDone, 2),
    Nest(&HandleAlmanacSF, kBranchDone, 2),
    Nest(&DownloadTlm, kBranchDone, 2),
    Nest(&Ncfix),
    Act(HandleHardwareRecovery, "HandleHardwareRecovery"),
    Act(AidingWhileTrackingTerminate, "AidingWhileTrackingTerminate"),
};

}  // namespace

const TQkStateMachine FmAidingWhileTrackingMode = {"FmAidingWhileTrackingMode", kModeRows,
                                                   QkStateMachineRows(kModeRows)};
const TQkStateMachine AidingWhileTracking = {"AidingWhileTracking", kPassRows,
                                             QkStateMachineRows(kPassRows)};
// These counts catch an added or removed row, but not a changed order; the row numbers in the
// tables above must then be adapted by hand.
static_assert(QkStateMachineRows(kModeRows) == 3);
static_assert(QkStateMachineRows(kPassRows) == 10);
