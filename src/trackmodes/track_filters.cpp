// Tracking-mode bookkeeping around the snaps (see the header).
#include "trackmodes/track_filters.h"
#include "trackmodes/track_common.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "engine/results_lists.h"
#include "position/aiding.h"
#include "records/agps_data.h"

namespace {

using namespace trackcommon;

// Keeps the satellite lists of the tracking modes in step between snaps: which satellites still
// need a download, which measurements are too low to use, and for which an ephemeris should be
// requested. The functions share the snap's aiding list, the per-subframe request flags and the
// trackMode state. checkAWTRequiredflags rebuilds the download list first and then clears flags
// and merge records against it. FilterByElevation moves measurements from the raw results to a
// side list, while LookForNewSatsAbove raises the request flags that the download list is later
// filtered by.
constexpr u16 kAidedFlags = kQkAidingEphemeris | kQkAidingFurther | kQkAidingSaEphemeris;
constexpr u16 kEphemerisFlags = kQkAidingEphemeris | kQkAidingSaEphemeris;
constexpr u32 kFewAided = 3;
constexpr u32 kKeptMeasurements = 6;
constexpr u32 kRawSlots = 33;
constexpr u32 kEphemerisType = 0x2;
constexpr u32 kAidingDisableLook = 0x2;
constexpr u32 kEphemerisDue = 2;
constexpr u32 kWeekSeconds = 604800;
constexpr u32 kAidingRequestEphemeris = 0x2;

const char* Flag(bool b) { return b ? "1" : "0"; }

// Returns the first entry of the satellite, or null when it is not listed; the download list
// treats null as not above the horizon.
const TQkSatAiding* FindAiding(const TQkAidingList& list, int svid) {
  for (u32 i = 0; i < Listed(list); ++i)
    if (list.entries[i].svid == svid) return &list.entries[i];
  return nullptr;
}

bool InDownloadList(const TQkRawResults& list, int svid) {
  // The count is capped at the 33 slots, so a larger value cannot lead the search past them.
  const u32 n = std::min<u32>(list.count, kRawSlots);
  for (u32 i = 0; i < n; ++i)
    if (list.measurements[i].svid == svid) return true;
  return false;
}

// True while at least one of the three subframe requests (indexes 0 to 2) is still open.
bool NeedsSubframe(TQkAgpsData* d, int svid) {
  return IsSatReq(d, svid, 0) != 0 || IsSatReq(d, svid, 1) != 0 || IsSatReq(d, svid, 2) != 0;
}

bool HasMeasurement(const TQkRawResults& raw, int svid) {
  const u32 n = std::min<u32>(raw.count, kRawSlots);
  for (u32 i = 0; i < n; ++i)
    if (raw.measurements[i].svid == svid) return true;
  return false;
}

}  // namespace

// Switches the forced factor on at three or fewer aided satellites and off again at four or more.
// With factor 1, three aided satellites give forced with factor 2, and a fourth brings back factor
// 1.
int UpdateHalfRangesFactor(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = data->trackMode;
  const TQkAidingList& list = data->snapRequest.aiding;
  u32 n = 0;
  for (u32 i = 0; i < Listed(list); ++i)
    if ((list.entries[i].flags & kAidedFlags) != 0) ++n;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMD,%s,%d,%d",
                        t.halfRangesForced != 0 ? "TRUE" : "FALSE", t.halfRangesFactor, n);
  // A factor above 2 is left alone, as is an NCFIX snap. The snap type blocks only the switch to
  // forced, not the way back.
  if (t.halfRangesForced == 0 && t.halfRangesFactor <= 2 && n <= kFewAided &&
      t.chosenSnapType != kQkTrackSnapNcfix) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMC");
    t.halfRangesForced = 1;
    t.halfRangesFactor = std::max<u16>(t.halfRangesFactor, 2);
  } else if (t.halfRangesForced != 0 && n > kFewAided) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMB");
    t.halfRangesForced = 0;
    t.halfRangesFactor = 1;
  }
  return EQkOk;
}

// Refills the list from a copy of itself, since entries are written from the front while the old
// ones are still being read. An entry stays only if its satellite is above the horizon, has no
// ephemeris by either the aiding flags or the mask, and still has a subframe requested. The list
// can only shrink here.
int updateAWTDownloadList_Updated(TQkAgpsData* data, const TQkAidingList* above) {
  if (data == nullptr || above == nullptr) return EQkInvalidArgument;
  TQkRawResults& list = data->trackMode.downloadList;
  const TQkRawResults old = list;
  list = TQkRawResults{};
  const u32 valid = data->aidingEphemerisMask;
  const u32 n = std::min<u32>(old.count, kRawSlots);
  for (u32 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = old.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    const TQkSatAiding* a = FindAiding(*above, m.svid);
    if (a == nullptr || (a->flags & kEphemerisFlags) != 0) continue;
    if ((valid & Bit(m.svid)) != 0 || !NeedsSubframe(data, m.svid)) continue;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aMv,%d,%d", m.svid, list.count);
    list.measurements[list.count++] = m;
  }
  list.state = list.count != 0 ? 1 : 0;
  return EQkOk;
}

int checkAWTRequiredflags(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = data->trackMode;
  // Without a tracking object this list stays empty, and the update below then drops every
  // satellite from the download list.
  TQkAidingList above{};
  if (data->tracking != nullptr) {
    FindSatsAboveHorizon(data->tracking, &data->calibrationPoint.time, data->config.elevationLimit,
                         &above, 11);
  }
  updateAWTDownloadList_Updated(data, &above);
  const TQkRawResults& list = t.downloadList;
  const u32 n = std::min<u32>(list.count, kRawSlots);
  for (u32 i = 0; i < n; ++i) {
    const int svid = list.measurements[i].svid;
    if (!ValidSvid(svid) || (data->aidingEphemerisMask & Bit(svid)) != 0) continue;
    // A request ends once its subframe has been received. A satellite that loses its last request
    // here stays in the list until the next call rebuilds it.
    for (u32 k = 0; k < 3; ++k) {
      if (IsSatReq(data, svid, k) != 0 && (t.subframeReceived[k] & Bit(svid)) != 0) {
        QkAgpsReqFlagForSatSet(data, svid, k, 0);
      }
    }
  }
  for (TQkSubframeMergeRecord& r : t.collections) {
    if (r.satellite == 0) continue;
    // The record of a satellite no longer being downloaded is wiped for reuse. The iode is then
    // set to -1, because 0 is a possible IODE and would look like a received one.
    if (!InDownloadList(list, r.satellite)) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMu,%02d", r.satellite);
      std::memset(&r, 0, sizeof r);
      r.iode = -1;
      continue;
    }
    bool cleared[3] = {};
    // Subframes still requested are cleared so that their collection starts afresh. This must
    // follow the flag loop above: if only index 1 was received, its request is already gone and
    // its data stays, while 0 and 2 are wiped.
    for (u32 k = 0; k < 3; ++k) {
      if (IsSatReq(data, r.satellite, k) == 0) continue;
      std::memset(&r.subframes[k], 0, sizeof r.subframes[k]);
      cleared[k] = true;
    }
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMt,%02d,%s,%s,%s", r.satellite,
                          Flag(cleared[0]), Flag(cleared[1]), Flag(cleared[2]));
  }
  for (u32 i = 0; i < n; ++i) {
    const int svid = list.measurements[i].svid;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMs,%d,%s,%d,%d,%d", svid,
                          (data->aidingEphemerisMask & Bit(svid)) != 0 ? "TRUE" : "FALSE",
                          IsSatReq(data, svid, 0), IsSatReq(data, svid, 1), IsSatReq(data, svid, 2));
  }
  return EQkOk;
}

int FilterByElevationCond(void*, void* context, int, int) {
  const TQkAgpsData* d = Data(context);
  return d != nullptr && d->rawResults.count > kKeptMeasurements ? 1 : 0;
}

// Picks the measured satellites at or below the elevation limit, moves them to the side list and
// closes the gaps, without going below six measurements. When nothing is removed the previous
// result is passed through.
int FilterByElevation(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkTrackModeState& t = d->trackMode;
  TQkRawResults& raw = d->rawResults;
  // The limit is brought to the integer scale of the aiding list's elevations, with the fraction
  // cut off.
  const u32 mask = static_cast<u32>(std::trunc(d->config.elevationLimit * kQkAidingElevationScale));
  t.removedCount = 0;

  // The candidates (at most as many as the side list holds), in aiding-list order.
  struct Candidate {
    int svid;
    u16 elevation;
  };
  Candidate candidates[kQkElevationSideList];
  u32 count = 0;
  const TQkAidingList& aiding = d->snapRequest.aiding;
  // The candidate limit also protects the removed list, because each candidate moves at most one
  // measurement there.
  for (u32 i = 0; i < Listed(aiding) && count < kQkElevationSideList; ++i) {
    const TQkSatAiding& a = aiding.entries[i];
    if (a.elevation <= mask && HasMeasurement(raw, a.svid)) candidates[count++] = {a.svid, a.elevation};
  }
  if (count == 0) return previous;
  const u32 held = std::min<u32>(raw.count, kRawSlots);
  // When removing all candidates would leave fewer than six, only the lowest go. With 8
  // measurements and 4 candidates, 8 - 4 = 4 is too few, so the list is sorted and cut to 8 - 6 =
  // 2. With 12 measurements all 4 go and no sort is needed.
  if (held - std::min(held, count) < kKeptMeasurements) {
    std::stable_sort(candidates, candidates + count,
                     [](const Candidate& a, const Candidate& b) { return a.elevation < b.elevation; });
    count = held > kKeptMeasurements ? std::min<u32>(count, held - kKeptMeasurements) : 0;
  }
  if (count == 0) return previous;

  for (u32 c = 0; c < count; ++c) {
    for (u32 i = 0; i < held; ++i) {
      if (raw.measurements[i].svid != candidates[c].svid) continue;
      t.removed[t.removedCount++] = raw.measurements[i];
      raw.measurements[i] = TQkSatMeasurement{};
      break;
    }
  }
  // Compact: holes filled from the end, trailing empties dropped.
  u32 n = held;
  while (n > 0 && raw.measurements[n - 1].svid == 0) --n;
  // Each hole takes the last measurement, so the order is not kept. With 8 entries and holes at 2
  // and 5, entry 7 moves to 2, entry 6 to 5, and n ends at 6.
  for (u32 i = 0; i < n; ++i) {
    if (raw.measurements[i].svid != 0) continue;
    raw.measurements[i] = raw.measurements[n - 1];
    raw.measurements[n - 1] = TQkSatMeasurement{};
    --n;
    while (n > 0 && raw.measurements[n - 1].svid == 0) --n;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "c2u,%d", t.removedCount);
  int rc = previous;
  const u32 extra = raw.unaidedCount;
  // The unaided measurements lie directly behind the counted ones and must follow them down. With
  // held 8, n 6 and extra 3, slots 8, 9 and 10 move to 6, 7 and 8. Going upwards is required, as
  // source and target overlap.
  if (n != held && extra != 0) {
    if (held + extra > kRawSlots) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "c2v");
      rc = EQkOutOfBounds;
    } else {
      for (u32 e = 0; e < extra; ++e) {
        raw.measurements[n + e] = raw.measurements[held + e];
        raw.measurements[held + e] = TQkSatMeasurement{};
      }
    }
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "e1q,%d,%d,%d", held, n, extra);
  raw.count = static_cast<u16>(n);
  return rc;
}

// At most once per period in normal running, looks for satellites above the elevation limit that
// have no aiding and no open request, and asks for their ephemeris when the aiding manager reports
// it due.
int LookForNewSatsAbove(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  const u32 period = d->config.lookForNewSatsPeriod;
  const TQkAgpsTime now = d->snapRequest.snapStart.time;
  if ((d->config.aidingDisable & kAidingDisableLook) != 0) return previous;
  // With the last look at second 1000 and a period of 300, calls before second 1300 return at
  // once.
  if (t.lookForNewSatsSecond + period > now.seconds) return previous;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aLT");
  int rc = previous;
  const u32 mask = static_cast<u32>(std::trunc(d->config.elevationLimit * kQkAidingElevationScale));
  const TQkAidingList& aiding = d->snapRequest.aiding;
  for (u32 i = 0; i < Listed(aiding); ++i) {
    const TQkSatAiding& a = aiding.entries[i];
    if (!ValidSvid(a.svid) || (a.flags & (0x11 | kQkAidingFurther)) != 0) continue;
    // The comparison is the opposite of the one in FilterByElevation, so a satellite low enough to
    // be removed there is not requested here.
    if (a.elevation <= mask || NeedsSubframe(d, a.svid) || d->adm == nullptr) continue;
    u32 state = 0;
    rc = AdmIsUpdateRequired(d->adm, kEphemerisType, now, &state, Bit(a.svid));
    if (state != kEphemerisDue) continue;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aLS,%d", a.svid);
    // All three subframes are requested together, which makes NeedsSubframe true and keeps the
    // next look from asking again for the same satellite.
    for (u32 k = 0; k < 3; ++k) rc = QkAgpsReqFlagForSatSet(d, a.svid, k, 1);
    QkAgpsWordOr(d->refreshRequestMask, kAidingRequestEphemeris);
  }
  // Seconds restart at each new week. A stored 604600 with a period of 300 would wait for second
  // 604900, which never comes, so 0 is stored and the new week's look is due from second 300.
  t.lookForNewSatsSecond = now.seconds + period > kWeekSeconds ? 0 : now.seconds;
  return rc;
}
