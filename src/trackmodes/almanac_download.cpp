// Almanac, health and ionosphere/UTC download while tracking (see the header).
#include "trackmodes/almanac_download.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "hardware/hw_snap.h"
#include "records/bit_detect.h"
#include "tracking/bit_detect.h"
#include "tracking/bit_sync.h"
#include "tracking/nav_almanac.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/machine_rows.h"
#include "trackmodes/sensitivity.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_common.h"

namespace {

using namespace trackcommon;

// Subframes are counted from 0, as in the job slot's kind, so index 3 is subframe 4 and index 4 is
// subframe 5.
constexpr u8 kSubframe4 = 3;
constexpr u8 kSubframe5 = 4;
constexpr u8 kPageIono = 18;
constexpr u8 kPageHealth = 25;
constexpr u8 kMarkedUnhealthy = 25;  // almanac health of a satellite page 25 marks unhealthy
// Room for twelve 30-bit words, 7.2 s at 20 ms a bit: a 300-bit subframe plus a margin. It sizes
// both the bit and the quality array of the page job.
constexpr u32 kRecoverBits = 360;
constexpr u32 kWordBits = 30;
constexpr u32 kBitMs = 20;
constexpr u32 kSampleMs = 2;
// The broadcast toa counts steps of 4096 s, so toa 147 stands for second 602112 of the week.
constexpr u32 kToaSeconds = 4096;
// The almanac week arrives as 8 bits and repeats after 256 weeks; QkAwtAlmanacWeek restores the
// full number.
constexpr u32 kWeekCycle = 256;
// The three states tell which pages 25 of one sender have been decoded. They are not ordered: 2
// and 3 are the halves, 1 is the complete pair, so compare them for equality only.
constexpr u8 kStateSf4 = 2;  // page state after page 25 of subframe 4
constexpr u8 kStateSf5 = 3;  // after page 25 of subframe 5
constexpr u8 kStateBoth = 1;
constexpr u16 kStatusOk = kQkMeasGood;
constexpr u16 kStatusFoundOnce = kQkMeasWeak;
constexpr u32 kReqAlmanac = kQkDataUpdatedAlmanac;
constexpr u32 kReqEphemeris = kQkDataUpdatedEphemeris;

// IS-GPS-200 Table 20-V: the almanac satellites of subframe 4 pages 1..10.
constexpr u8 kSatsInFrame3[10] = {0, 25, 26, 27, 28, 0, 29, 30, 31, 32};

const char* const kFn = "AlmanacSF";
const char* const kHealthFn = "CheckAndUpdateSatellilteStatus";

// The toa bytes of the references and the pending entries, and the counters beside them, are
// cleared by "_FM_" while the page jobs write them on "JOBE".
u8 LoadToa(const u8& toa) { return std::atomic_ref<u8>(const_cast<u8&>(toa)).load(); }
// The default ordering is sequentially consistent, so data written before this store is visible to
// a reader that loads the new toa. Pending entries and references are published that way: contents
// first, toa last.
void StoreToa(u8& toa, u8 value) { std::atomic_ref<u8>(toa).store(value); }

// The week must already be the full one, not the 8-bit broadcast value, because the result is
// compared with other full times.
TQkAgpsTime ReferenceTime(u16 week, u8 toa) {
  TQkAgpsTime t{};
  QkTimeSet(&t, week, static_cast<u32>(toa) * kToaSeconds, 0);
  return t;
}

// Strictly later by whole seconds. Equal times and a failed subtraction both give false, so
// callers then leave their stored time as it is.
bool Later(const TQkAgpsTime& a, const TQkAgpsTime& b) {
  s32 s = 0;
  if (QkTimeDiffSec(&a, &b, &s) < 0) return false;
  return s > 0;
}

// Empties the satellite's pending place and keeps pendingCount in step. An already empty place
// returns early, so a repeated call does not count down twice, and the zero check keeps the
// unsigned counter from wrapping.
void DropPending(TQkAwtState& a, int svid) {
  if (LoadToa(a.pending[svid].entry.t_oa) == kQkAlmanacToaUnknown) return;
  StoreToa(a.pending[svid].entry.t_oa, kQkAlmanacToaUnknown);
  std::atomic_ref<u32> count(a.pendingCount);
  if (count.load() != 0) count.fetch_sub(1);
}

// The two pages 25 split the constellation: satellite 24 is the last element of the first array,
// satellite 25 is element 0 of the second. The satellite must be within 1..32, as nothing is
// checked here.
u8 HealthOf(const TQkSatHealthPages& h, int svid) {
  return svid <= 24 ? h.health1to24[svid - 1] : h.health25to32[svid - 25];
}

// The channel of a satellite among the plan's channels, or -1.
int ChannelOf(const TQkSnapRequest& r, u32 plan, int svid) {
  // The position found doubles as the channel index for the strip cut, so plan must not exceed the
  // filled channels; SaveCodePhase limits it beforehand.
  for (u32 k = 0; k < plan; ++k)
    if (r.channels[k].svid == svid) return static_cast<int>(k);
  return -1;
}

}  // namespace

// Subframe 5 carries satellite n on page n. Subframe 4 goes through the table, so page 2 gives 25
// and page 7 gives 29. The result 0 means that the page holds no satellite almanac, as for pages 1
// and 6 of subframe 4.
int QkAwtAlmanacSatOfPage(u32 subframeIndex, u32 page) {
  if (subframeIndex == kSubframe5 && page >= 1 && page <= 24) return static_cast<int>(page);
  if (subframeIndex == kSubframe4 && page >= 1 && page <= 10) return kSatsInFrame3[page - 1];
  return 0;
}

// Example: snap week 2300 and broadcast week 3. The cycle starts at 2048, so the base is 2051, 249
// weeks away; 2307 is only 7 away and wins over 1795.
u16 QkAwtAlmanacWeek(u8 week8, u16 snapWeek) {
  // Of the three candidates around the snap week's 256-week cycle, the nearest.
  const s32 base = static_cast<s32>(snapWeek & ~(kWeekCycle - 1)) | week8;
  s32 best = base;
  for (s32 c : {base - static_cast<s32>(kWeekCycle), base + static_cast<s32>(kWeekCycle)}) {
    // Negative candidates, possible in the first cycle, are skipped. The strict comparison keeps
    // the earlier choice on a tie.
    if (c >= 0 && std::abs(c - snapWeek) < std::abs(best - snapWeek)) best = c;
  }
  return static_cast<u16>(std::max(best, 0));
}

// ---------------------------------------------------------------------------------------------
// Small functions

int SendAlmanacToAdm(TQkAgpsData* data, const TQkAgpsTime* time, const TQkAlmanacSlot* entry) {
  // The message points at a local copy, so the caller's const entry cannot be changed through it.
  // That pointer ends with this function.
  if (data == nullptr || time == nullptr || entry == nullptr) return EQkInvalidArgument;
  TQkAlmanacSlot copy = *entry;
  TQkCommMessageData message{};
  message.kind = 2;
  message.source = 1;
  message.data = &copy;
  const int rc = FmSetData(data, kQkDataUpdatedAlmanac, &message, time, 1);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "auH,%d,%d", entry->satellite, entry->t_oa);
  return rc;
}

// Gate for the constellation health pass: a reference time equal to the last one handled gives 0,
// so the same pair of pages from a second sender does not repeat the pass.
int AlmanacPage25UpdateCond(TQkAgpsData* data, const TQkAgpsTime* time) {
  if (data == nullptr || time == nullptr) return 0;
  return Later(*time, data->awt.page25UpdateTime) ? 1 : 0;
}

// Forgets the senders' reference toas, so later almanac entries wait as pending until a new page
// 25 of subframe 5 arrives. The reference weeks stay but mean nothing without a toa. Pending
// entries are dropped only when all is exactly 1.
int ClearAlmanacPage25Data(TQkAgpsData* data, int all) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkAwtState& a = data->awt;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avZ");
  for (TQkAlmanacReference& r : a.references) StoreToa(r.toa, kQkAlmanacToaUnknown);
  QkAgpsWordClear(a.page25Seen, 1u);
  if (all == 1) {
    for (int s = 1; s <= kLastSvid; ++s) StoreToa(a.pending[s].entry.t_oa, kQkAlmanacToaUnknown);
    std::atomic_ref<u32>(a.pendingCount).store(0);
  }
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Blocks

int AWTDetectSatellites(void*, void* context, int previous) {
  // Runs the detection for the current block. Failures other than an invalid argument are logged
  // and turned into EQkOk, so the machine goes on to SaveCodePhase instead of skipping to the
  // prediction row.
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  const int rc = QkAwtDetectBlock(d, ~0u, false);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avy,%d,%d", d->snapBlockIndex, rc);
  }
  // The detection's failure only leaves the block without strips.
  return rc == EQkInvalidArgument ? rc : EQkOk;
}

// Turns the block's measurements into strips for the page jobs. Each usable satellite is matched
// to its channel and to its reserved job slot; block 0 fills in the slot's description, and every
// block, the first included, is then cut into it by QkAwtCutBlock.
int SaveCodePhase(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkAwtState& a = d->awt;
  TQkSnapRequest& r = d->snapRequest;
  if (a.blockData == nullptr || d->workPad == nullptr) return EQkInvalidArgument;
  const u32 block = d->snapBlockIndex;
  // Both limits are needed: the plan may name more channels than the snap request really holds,
  // and ChannelOf reads that many entries.
  const u32 plan = std::min<u32>(a.planChannelCount, r.detectorChannelCount);
  const TQkRawResults& results = a.blockResults;
  int rc = EQkOk;
  for (u16 i = 0; i < std::min<u16>(results.count, kQkRawMeasurements); ++i) {
    const TQkSatMeasurement& m = results.measurements[i];
    if (m.svid == 0 || m.svid == r.noiseReferenceSvid || !ValidSvid(m.svid)) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "av5,%d", m.svid);
      continue;
    }
    const int k = ChannelOf(r, plan, m.svid);
    if (k < 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "av7,%d", m.svid);
      continue;
    }
    // A measurement needs a good or weak status, a non-zero SNR and a channel with a code phase;
    // zero marks a channel without one, and there would be no position to cut at.
    if ((m.status != kStatusOk && m.status != kStatusFoundOnce) || m.snr == 0.0f ||
        r.channels[k].codePhase == 0.0) {
      continue;
    }
    const int index = GetJobIndex(d, m.svid, static_cast<int>(block));
    if (index < 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "av3,%d,%d", m.svid, block);
      continue;
    }
    TQkStripJobSlot& s = d->modeSteps.stripJobs[index];
    // Only a slot still reserved for this snap may be written. In any other state its contents may
    // belong to a job.
    if (QkJobStateGet(&s.job) != EQkJobStateReserved) continue;
    // These fields describe the whole snap, so they are set once and stay fixed while later blocks
    // are cut into the same slot.
    if (block == 0) {
      s.kind = a.targetSubframe;
      // The page of the frame that holds the subframe the snap was placed for.
      const double start = r.snapStart.time.seconds + r.snapStart.time.nanoseconds * 1e-9;
      // Rounding to the nearest 6 s boundary, not down, handles a snap that starts slightly early:
      // 1229.9 s gives 1230, where truncation would give 1224 and could select the previous
      // frame's page.
      s.page = QkAwtPageOf(static_cast<u32>(std::lround(start / 6.0) * 6));
      s.snapTime = r.snapStart.time;
      s.svid = static_cast<u8>(m.svid);
      s.range = a.predictedRange[m.svid];
      s.snapLength = r.snapLength;
      // Kept as the difference from the channel's Doppler, since the channel's own value belongs
      // to the snap request and not to the slot.
      s.dopplerOffset = m.doppler - r.channels[k].doppler;
    }
    rc = QkAwtCutBlock(d, s, k, m);
  }
  return rc;
}

// ---------------------------------------------------------------------------------------------
// The page job

int HandlePage25Data(TQkAgpsData* d, const TQkStripJobSlot* slot, u8 stateBefore,
                     const TQkAlmanacSlot* entry, u8* done) {
  // Acts on the sender's page state after decoding. It first dates the almanac from subframe 5 and
  // releases the pending entries that match, then, with both pages known, applies the health bits
  // to the stored ephemeris and almanac. done becomes 1 for a page 25 slot, which tells the caller
  // to try no other page type.
  if (d == nullptr || slot == nullptr || entry == nullptr || done == nullptr) return EQkInvalidArgument;
  TQkAwtState& a = d->awt;
  const int sender = slot->svid;
  *done = slot->page == kPageHealth ? 1 : 0;
  const u8 state = a.healthPages[sender].state;
  const u32 page25 = 1u << (kPageHealth - 1);
  // pageMask[0] belongs to subframe 4 and pageMask[1] to subframe 5; page 25 is bit 24. This runs
  // before the done check, so even another page of this sender clears a page 25 it has already
  // delivered.
  if (state == kStateSf4 || state == kStateBoth) QkAgpsWordClear(a.pageMask[0], page25);
  if (state == kStateSf5 || state == kStateBoth) QkAgpsWordClear(a.pageMask[1], page25);
  if (*done != 1) return EQkOk;
  int rc = EQkOk;
  TQkAlmanacReference& ref = a.references[sender];

  // Page 25 of subframe 5 just decoded: the sender's reference time of the almanac.
  if (state == kStateSf5 || (state == kStateBoth && stateBefore == kStateSf4)) {
    if (entry->t_oa < kQkAlmanacToaLimit) {
      // The week is written before the toa, because readers test the toa and then use the week.
      // The snap's own week selects the 256-week cycle.
      ref.week = QkAwtAlmanacWeek(static_cast<u8>(entry->week), slot->snapTime.week);
      StoreToa(ref.toa, entry->t_oa);
      QkAgpsWordOr(a.page25Seen, 1u);
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "auw,%d,%d,%d", sender, ref.week, ref.toa);
      // The loop ends early once nothing is pending. An entry is released only if it came from
      // this same sender with this same toa, as another sender may be broadcasting a different
      // almanac set.
      for (int s = 1; s <= kLastSvid && std::atomic_ref<u32>(a.pendingCount).load() != 0; ++s) {
        TQkPendingAlmanac& p = a.pending[s];
        if (LoadToa(p.entry.t_oa) != ref.toa || p.sender != sender) continue;
        // Dated in a copy, so the pending place keeps its broadcast contents until DropPending
        // empties it.
        TQkAlmanacSlot stored = p.entry;
        stored.week = ref.week;
        UpdateFlagsAlmanac(d, s);
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "auv,%d,%d,%d,%d", s, sender,
                              stored.week, stored.t_oa);
        const int sent = SendAlmanacToAdm(d, &slot->snapTime, &stored);
        if (sent < 0) rc = sent;
        DropPending(a, s);
        QkAgpsWordOr(d->requestedDataMask, kReqEphemeris);
      }
      const TQkAgpsTime t = ReferenceTime(ref.week, ref.toa);
      // The newest reference time moves only forward; a sender still broadcasting an older set
      // does not pull it back.
      if (Later(t, a.lastReferenceTime)) a.lastReferenceTime = t;
    } else {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aut,%d,%d,%d", sender, entry->t_oa,
                            entry->week);
    }
    // With subframe 5 alone, the health of satellites 25 to 32 is still missing, so the health
    // pass waits for page 25 of subframe 4.
    if (state == kStateSf5) return rc;
  }

  // Both pages 25 known: the health of the constellation, once per reference time.
  const u8 toa = LoadToa(ref.toa);
  if (state != kStateBoth || ref.week == 0 || toa >= kQkAlmanacToaLimit) return rc;
  const TQkAgpsTime refTime = ReferenceTime(ref.week, toa);
  if (AlmanacPage25UpdateCond(d, &refTime) == 0) return rc;
  void* ephPtr = nullptr;
  void* almPtr = nullptr;
  AdmGetDataPtr(d->adm, kQkDataUpdatedEphemeris, &ephPtr);
  AdmGetDataPtr(d->adm, kQkDataUpdatedAlmanac, &almPtr);
  auto* eph = static_cast<TQkEphemerisData*>(ephPtr);
  auto* alm = static_cast<TQkAlmanacData*>(almPtr);
  const TQkSatHealthPages& pages = a.healthPages[sender];
  // Each satellite's page 25 health is compared with what is stored. Healthy satellites lose
  // records that say otherwise and new data is requested; unhealthy ones get their almanac marked
  // and stop waiting for an almanac page. Either store may be missing, hence the null checks.
  for (int i = 1; i <= kLastSvid; ++i) {
    const u8 h = HealthOf(pages, i);
    const TQkEphemerisRecord* e = eph != nullptr ? &eph->records[i] : nullptr;
    TQkAlmanacSlot* s = alm != nullptr ? &alm->slots[i] : nullptr;
    if (h == 0) {
      if (e != nullptr && e->satellite == i && e->health != 0) {
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kHealthFn, "auz,%d,%d", i, e->health);
        AdmClearData(d->adm, kQkDataUpdatedEphemeris, Bit(i));
        QkAgpsWordOr(d->requestedDataMask, kReqEphemeris);
      }
      // The value 25 was set by an earlier pass and not by the satellite's own almanac, so the
      // rest of the record is still usable: resetting the health is enough. Any other non-zero
      // health came with the record, which is therefore cleared.
      if (s != nullptr && s->satellite == i && s->health == kMarkedUnhealthy) {
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kHealthFn, "auF,%d", i);
        s->health = 0;
        alm->markedMask &= ~Bit(i);
        QkAgpsWordOr(d->requestedDataMask, kReqAlmanac);
      } else if (s != nullptr && s->satellite == i && s->health != 0) {
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kHealthFn, "auG,%d,%d", i, s->health);
        AdmClearData(d->adm, kQkDataUpdatedAlmanac, Bit(i));
        QkAgpsWordOr(d->requestedDataMask, kReqAlmanac);
      }
      continue;
    }
    if (e != nullptr && e->satellite == i && e->health == 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kHealthFn, "auD,%d,%d", i, h);
      // The stored ephemeris still says healthy, so all three of its subframes, indices 0 to 2,
      // are asked for again.
      for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, i, k, 1);
    }
    if (s != nullptr && s->health == 0) {
      if (s->satellite == i) {
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kHealthFn, "auA,%d,%d", i, h);
        s->health = kMarkedUnhealthy;
      } else {
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kHealthFn, "auC,%d,%d", i, h);
        // No almanac is held for this satellite, so a record with only its health and date is
        // stored. It carries the broadcast health h, not the marker 25.
        TQkAlmanacSlot minimal{};
        minimal.satellite = static_cast<u8>(i);
        minimal.health = h;
        minimal.week = ref.week;
        minimal.t_oa = toa;
        const int sent = SendAlmanacToAdm(d, &slot->snapTime, &minimal);
        if (sent < 0) rc = sent;
      }
    } else if (s != nullptr) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kHealthFn, "auE,%d,%d", i, s->health);
      // Already unhealthy: the health value stays, and only the date moves to the new reference.
      s->week = ref.week;
      s->t_oa = toa;
    }
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kHealthFn, "auB,%d", i);
    UpdateFlagsAlmanac(d, i);
    if (alm != nullptr) alm->markedMask |= Bit(i);
  }
  // Set after the loop, this closes the gate in AlmanacPage25UpdateCond until a later reference
  // time arrives.
  a.page25UpdateTime = refTime;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kHealthFn, "aus,%d", sender);
  return rc;
}

// Takes the ionosphere and UTC parts of a decoded page. stored becomes 1 whenever either part was
// found, even if the ionosphere is not kept, so it means that the page was handled and the caller
// stops there.
int HandleIonosphereData(TQkAgpsData* d, const TQkStripJobSlot* slot, u8 found,
                         const TQkUtcParams* utc, const void* ionosphere, u8* stored) {
  if (d == nullptr || slot == nullptr || utc == nullptr || ionosphere == nullptr || stored == nullptr) {
    return EQkInvalidArgument;
  }
  *stored = 0;
  const TQkAgpsTime& now = slot->snapTime;
  int rc = EQkOk;
  bool storeIono = false;
  if ((found & kQkFoundIonosphere) != 0) {
    storeIono = true;
    // A pending request forces the ionosphere to be stored. Without one the ADM is asked, and data
    // that is not due gives EQkGeneralError, though the UTC part below is still processed.
    if (std::atomic_ref<u8>(d->ionosphereRequest).load() == 0) {
      u32 due = 0;
      const int asked = AdmIsUpdateRequired(d->adm, kQkDataUpdatedIonosphere, now, &due, 0);
      if (asked < 0 || due == 0) {
        storeIono = false;
        rc = asked < 0 ? asked : EQkGeneralError;
      }
    }
    *stored = 1;
  }
  if ((found & (kQkFoundUtc | kQkFoundIonosphere)) != 0) {
    TQkUtcGpsTime record{};
    QkTimeUtcGpsGet(&record);
    // Zero stands for no leap second value, whether no UTC part was found or the broadcast field
    // itself is 0.
    const s8 broadcast = (found & kQkFoundUtc) != 0 ? utc->deltaTLS : 0;
    bool replaced = false;
    // A differing value replaces both offset and week. With 17 held, a broadcast 18 is taken over;
    // a broadcast 0 or 17 leaves the offset and at most moves the week forward.
    if (broadcast != 0 && broadcast != record.gpsMinusUtc) {
      record.week = now.week;
      record.gpsMinusUtc = broadcast;
      replaced = true;
    } else if (record.week == 0 || record.week < now.week) {
      record.week = now.week;
      replaced = true;
    }
    if (replaced) {
      QkTimeUtcGpsReplace(record);
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aur,%d", record.gpsMinusUtc);
      char text[32];
      std::snprintf(text, sizeof text, "UTC GPS TIME DIFF, %02d", record.gpsMinusUtc);
      QkAgpsSendStatus(d, text);
    }
    *stored = 1;
  }
  if (!storeIono) return rc;
  TQkIonosphereData iono{};
  std::memcpy(&iono, ionosphere, sizeof iono);
  iono.week = now.week;
  // The time comes from the snap, not from the broadcast, in whole 4096 s steps: second 345600
  // gives 84. The largest value in a week is 147, so it fits a byte.
  iono.t_ot = static_cast<u8>(now.seconds / kToaSeconds);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "auq,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", iono.week,
                        iono.t_ot, iono.alpha[0], iono.alpha[1], iono.alpha[2], iono.alpha[3],
                        iono.beta[0], iono.beta[1], iono.beta[2], iono.beta[3]);
  TQkCommMessageData message{};
  message.kind = 1;
  message.source = 1;
  message.data = &iono;
  rc = FmSetData(d, kQkDataUpdatedIonosphere, &message, &now, 1);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aup,%d,%d", slot->svid, rc);
  // The request stays set when storing fails, so the next ionosphere page is stored without asking
  // the ADM.
  if (rc >= 0) std::atomic_ref<u8>(d->ionosphereRequest).store(0);
  return rc;
}

// An almanac page gives a toa but no week. If the toa equals the sender's reference, the entry
// takes that week and is sent at once; otherwise it waits in pending for HandlePage25Data.
int HandleAlmanacEntry(TQkAgpsData* d, const TQkStripJobSlot* slot, TQkAlmanacSlot* entry) {
  if (d == nullptr || slot == nullptr || entry == nullptr || !ValidSvid(entry->satellite)) {
    return EQkInvalidArgument;
  }
  TQkAwtState& a = d->awt;
  const int sender = slot->svid;
  const int svid = entry->satellite;
  const TQkAlmanacReference& ref = a.references[sender];
  if (entry->t_oa == LoadToa(ref.toa)) {
    entry->week = ref.week;
    UpdateFlagsAlmanac(d, svid);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aum,%d,%d,%d,%d", svid, sender,
                          entry->week, entry->t_oa);
    const int rc = SendAlmanacToAdm(d, &slot->snapTime, entry);
    QkAgpsWordOr(d->requestedDataMask, kReqEphemeris);
    DropPending(a, svid);
    return rc;
  }
  // Not datable yet: held until a page 25 of the sender gives the week of its toa.
  TQkPendingAlmanac& p = a.pending[svid];
  const u8 held = LoadToa(p.entry.t_oa);
  // One entry is held per satellite, the one with the larger toa: 147 replaces 90, while 80 is
  // dropped.
  if (held == kQkAlmanacToaUnknown || held < entry->t_oa) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aul,%d,%d,%d,%d,%d", svid, sender,
                          entry->t_oa, held, a.pendingCount);
    // Only filling an empty place counts; overwriting a held entry must leave the count alone,
    // since DropPending will subtract one once.
    if (held == kQkAlmanacToaUnknown) std::atomic_ref<u32>(a.pendingCount).fetch_add(1);
    TQkAlmanacSlot body = *entry;
    // The body is copied with an unknown toa, so a reader on another thread sees the place as
    // empty while the rest of it is being written.
    body.t_oa = kQkAlmanacToaUnknown;
    p.entry = body;
    p.sender = static_cast<u8>(sender);
    StoreToa(p.entry.t_oa, entry->t_oa);  // the entry is complete once its toa is set
  }
  return EQkOk;
}

// Decodes one almanac page from a slot's strip: detect the bits, extract the page, then hand it to
// the page 25, ionosphere or almanac step. A cancelled job returns EQkOk without touching
// anything.
int AlmanacSFHandler(TQkAgpsData* d, TQkStripJobSlot* slot, void* workPad, u32 workPadSize) {
  if (d == nullptr || slot == nullptr) return EQkInvalidArgument;
  if (QkJobCancelGet(&slot->job) != 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "auR,%d", slot->svid);
    return EQkOk;
  }
  const int sender = slot->svid;
  // The pad serves two uses in turn, the bit detector and then the word buffer, and the size check
  // asks for the sum of both.
  if (!ValidSvid(sender) || (slot->kind != kSubframe4 && slot->kind != kSubframe5) ||
      workPad == nullptr || workPadSize < BitDetectMngMemSize() + sizeof(TQkNavBitBuffer)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "auS,%d,%d,%u", sender, slot->kind,
                          workPadSize);
    return EQkInvalidArgument;
  }
  TQkAwtState& a = d->awt;
  void* stored = nullptr;
  int rc = AdmGetDataPtr(d->adm, kQkDataUpdatedAlmanac, &stored);
  if (rc < 0) return rc;
  if (stored == nullptr) return EQkInvalidData;
  const auto* almanac = static_cast<const TQkAlmanacData*>(stored);
  const TQkAgpsTime now = slot->snapTime;
  const u8 page = slot->page;
  const int s = QkAwtAlmanacSatOfPage(slot->kind, page);

  // A stored almanac as new as the sender's reference needs no decoding.
  const bool special = page == kPageHealth || (slot->kind == kSubframe4 && page == kPageIono);
  if (!special && s != 0) {
    const TQkAlmanacSlot& have = almanac->slots[s];
    const TQkAlmanacReference& ref = a.references[sender];
    const u8 refToa = LoadToa(ref.toa);
    u32 due = 1;
    // Skipping needs a healthy stored record, a known sender reference, no explicit request,
    // nothing due in the ADM, and a date not older than the reference. With reference week 2307
    // and toa 90, a record of week 2307 and toa 90 is enough. The skip returns EQkGeneralError,
    // but the need flags are cleared first.
    if (have.satellite == s && have.health == 0 && refToa != kQkAlmanacToaUnknown &&
        (QkAgpsWordLoad(d->almanacRequestMask) & Bit(s)) == 0 &&
        AdmIsUpdateRequired(d->adm, kQkDataUpdatedAlmanac, now, &due, Bit(s)) >= 0 && due == 0 &&
        (have.week > ref.week || (have.week == ref.week && have.t_oa >= refToa))) {
      UpdateFlagsAlmanac(d, s);
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "auo,%d,%d", s, sender);
      return EQkGeneralError;
    }
  }

  u8* scratch = nullptr;
  if (QkMemoryAllocate(&scratch, kQkAlmanacJobScratchBytes, "AWT", "AlmanacSF") < 0 || scratch == nullptr) {
    return EQkNoMemory;
  }
  std::memset(scratch, 0, kQkAlmanacJobScratchBytes);
  // One zeroed allocation holds both arrays: 360 bytes of bits, then the qualities. The zeros also
  // serve as the no-quality bits in front.
  u8* diffBits = scratch;
  u8* qualities = scratch + kRecoverBits;
  TQkAlmanacSlot entry{};
  TQkIonosphereData iono{};
  TQkUtcParams utc{};
  u8 found = 0;
  // Read before the extraction updates the state: HandlePage25Data needs the old value to tell
  // which of the two pages completed the pair.
  const u8 stateBefore = a.healthPages[sender].state;
  bool failed = true;

  const s32 offset = QkAwtStripBitOffset(*slot);
  // The snap starts inside the HOW: its first bits get no-quality bits in front, so that the
  // words are counted from the HOW's start; its last two (D29, D30 for word 3) are detected.
  const s32 how = QkAwtSubframeWordBit(*slot, static_cast<u32>(offset), 1);
  // Example: a HOW that began 4 bits before the strip gives how -4 and front 4. Detected bits then
  // start at index 4, and how + front is 0.
  const s32 front = how < 0 ? -how : 0;
  std::memset(workPad, 0, workPadSize);
  TQkBitDetectOutput out{};
  // The limit of 30 keeps the pointers inside the scratch memory even when front is too large,
  // which is rejected only further down.
  out.bits = diffBits + std::min<s32>(front, kWordBits);
  out.qualities = reinterpret_cast<s8*>(qualities + std::min<s32>(front, kWordBits));
  // At most 330 bits, 6600 ms, are detected; with up to 30 bits in front they just fill the 360
  // places.
  const u32 length = std::min<u32>(slot->snapLength != 0 ? slot->snapLength : kQkDownloadSnapMs,
                                   (kRecoverBits - kWordBits) * kBitMs);
  // At most 28 of the HOW's 30 bits may be missing, because its last two are needed to check and
  // decode word 3.
  rc = front > static_cast<s32>(kWordBits) - 2 ? EQkOutOfBounds : EQkOk;
  if (rc >= 0) {
    rc = DetectOnAllData(d, workPad, workPadSize, length, static_cast<u32>(offset),
                         static_cast<u32>(offset), slot->strip.iq, kSampleMs, &out, 0);
  }
  if (rc >= 0 && (out.flag == 0 || out.count == 0)) rc = EQkGeneralError;
  if (rc >= 0) {
    // The detection is done with the pad: the page's words are built in it.
    std::memset(workPad, 0, workPadSize);
    auto* buffer = static_cast<TQkNavBitBuffer*>(workPad);
    const s32 count = std::min<s32>(out.count + front, static_cast<s32>(kRecoverBits));
    rc = SpSvExtractAlmanac(buffer, &d->decodeLimits, diffBits, qualities, count, &entry, how + front,
                            &found, &iono, &utc, &a.healthPages[sender]);
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "auM,%d,%d,%d,%d,%d,%d,%d", sender,
                        slot->kind, page, rc, how, entry.satellite, found);
  // Runs at most once, since each path through the body breaks; the loop form only gives the steps
  // a common exit to the freeing below. Page 25 is tried first, then ionosphere and UTC, and a
  // satellite almanac last.
  while (rc >= 0) {
    u8 done = 0;
    rc = HandlePage25Data(d, slot, stateBefore, &entry, &done);
    if (rc < 0) break;
    if (done == 1) {
      failed = false;
      break;
    }
    u8 handled = 0;
    rc = HandleIonosphereData(d, slot, found, &utc, &iono, &handled);
    if (handled == 1) {
      failed = rc < 0;
      break;
    }
    const int svid = entry.satellite;
    // An entry without a valid satellite leaves rc as it was, so the job ends without an error
    // code but with the warning below.
    if (!ValidSvid(svid)) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "auk,%d,%d", s, sender);
      break;
    }
    rc = HandleAlmanacEntry(d, slot, &entry);
    failed = rc < 0;
    break;
  }
  if (failed && (found & (kQkFoundUtc | kQkFoundIonosphere)) == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "auj,%d,%d", s, sender);
  }
  // No path returns between the allocation and this point, so the scratch memory is released on
  // failure too. An earlier error takes priority over the result of freeing.
  const int freed = QkMemoryFree(&scratch);
  return rc < 0 ? rc : freed;
}

int HandlerAlmanacSubFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  // The descriptor heads the slot.
  return AlmanacSFHandler(d, reinterpret_cast<TQkStripJobSlot*>(job), workPad, workPadSize);
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

using trackrows::Act;
using trackrows::C;
using trackrows::Nest;
using trackrows::T;

// Binds the almanac helper to the common snap request, because a table row can pass only the user,
// context and previous result.
int RequestAlmanacSnap(void*, void* context, int previous) {
  return RequestSnap(reinterpret_cast<void*>(&AidingWhileTrackingAlmanacAidingHelper), context, previous);
}

// The numbers in these tables are row indices of kAlmanacRows: 8 is TempTermination, where
// failures end.
constexpr T kToEnd[] = {{kQkStateAnyFailure, 8}};
constexpr C kPreSnap[] = {{AWTPreSnapProcessCond, 3}};
constexpr C kBlocks[] = {{ProcessBlockSMCond, 5}};
// A result of 0 returns to row 4, so the block machine repeats until ProcessBlockSMCond leads on
// to row 5, ProcessJobs.
constexpr T kBlockAgain[] = {{kQkStateAnyFailure, 8}, {0, 4}};
constexpr C kSwitchDecision[] = {{SwitchSensitivityCheckDecision, 8}};
// Order matters: the snap is prepared before it is requested, and ProcessJobs comes after the
// block loop because the job strips are put together block by block.
constexpr TQkStateMachineState kAlmanacRows[] = {
    Act(PrepareSnap, "PrepareSnap", kToEnd, 1),
    Act(RequestAlmanacSnap, "RequestSnap", kToEnd, 1),
    Act(DisableBiasNavSolution, "DisableBiasNavSolution", nullptr, 0, kPreSnap, 1),
    Act(DummyState, "DummyState"),
    Nest(&ProcessAlmanacBlock, kBlockAgain, 2, kBlocks, 1),
    Act(ProcessJobs, "ProcessJobs", kToEnd, 1),
    Act(UpdateBias, "UpdateBias"),
    Act(SwitchSensitivity, "SwitchSensitivity", nullptr, 0, kSwitchDecision, 1),
    Act(TempTermination, "TempTermination"),
};

// Here the numbers index kBlockRows: 6 is TempTermination and 5 is PredictNextBlockSnapTime.
constexpr T kBlockToEnd[] = {{kQkStateAnyFailure, 6}};
constexpr C kFirstBlock[] = {{FirstBlockCond, 2}};
// A failed detection or cut goes to the prediction row instead of the end, so the time of the next
// block is still worked out.
constexpr T kToPredict[] = {{kQkStateAnyFailure, 5}};
constexpr C kEveryPeriod[] = {{ProcessEveryTrackingPeriodCond, 5}};
// SaveCodePhase reads the block's results, so it has to follow AWTDetectSatellites.
constexpr TQkStateMachineState kBlockRows[] = {
    Act(SnapWait, "SnapWait", kBlockToEnd, 1),
    Act(CheckSnapHoldupTime, "CheckSnapHoldupTime", kBlockToEnd, 1, kFirstBlock, 1),
    Act(AWTDetectSatellites, "AWTDetectSatellites", kToPredict, 1),
    Act(SaveCodePhase, "SaveCodePhase", kToPredict, 1),
    Nest(&ProcessAndNavSolution, nullptr, 0, kEveryPeriod, 1),
    Act(PredictNextBlockSnapTime, "PredictNextBlockSnapTime"),
    Act(TempTermination, "TempTermination"),
};

}  // namespace

const TQkStateMachine HandleAlmanacSF = {"HandleAlmanacSF", kAlmanacRows, QkStateMachineRows(kAlmanacRows)};
const TQkStateMachine ProcessAlmanacBlock = {"ProcessAlmanacBlock", kBlockRows, QkStateMachineRows(kBlockRows)};
// The transitions above are plain row numbers. Adding or removing a row breaks these checks, a
// reminder to renumber the targets too.
static_assert(QkStateMachineRows(kAlmanacRows) == 9);
static_assert(QkStateMachineRows(kBlockRows) == 7);
