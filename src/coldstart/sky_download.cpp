// The sky download of the unaided cold start (see the header).
#include "coldstart/sky_download.h"

#include <cstring>

#include "coldstart/search.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/spin_guard.h"
#include "engine/calibration.h"
#include "records/agps_data.h"

namespace {

// Any svid outside 1 to 32, the 0 of an empty slot included, gives an empty mask, so callers can
// test the result against 0 and the shift count stays within 0 to 31.
u32 SatBit(int svid) { return svid >= 1 && svid <= 32 ? 1u << (svid - 1) : 0; }

// The cast only meets std::atomic_ref's need for a non-const object; the mask is just read here.
u32 LoadMask(const u32* mask) {
  return mask != nullptr ? std::atomic_ref<u32>(*const_cast<u32*>(mask)).load() : 0;
}

s32 WholeSeconds(const TQkAgpsTime& a, const TQkAgpsTime& b) {
  s32 s = 0;
  QkTimeDiffSec(&a, &b, &s);
  return s;
}

}  // namespace

// The block machine rounds the length up to 512 ms blocks: 6220 takes 13 blocks with 76 ms in the
// last, 5020 takes 10, and 3072 exactly 6.
u16 DownloadSubFrameSnapLength(u8 index, bool due) {
  if (!due || index >= 3) return 3072;
  return index == 0 ? 6220 : 5020;
}

int SnapTimePeriodCheck(u32 timeToSnapMs, u32 windowMs) { return timeToSnapMs <= windowMs; }

EQkDownloadSnap DownloadSnapChoice(u32 type, u8 index, u32 timeToSnapMs, const u32 due[3],
                                   u32 initialMask) {
  if ((type != 1 && type != 2) || index > 4 ||
      !SnapTimePeriodCheck(timeToSnapMs, kQkDownloadDueWindowMs)) {
    return EQkDownloadSnapNone;
  }
  // Type 2 starts on subframe 1 of the grid, type 1 on subframes 2 and 3.
  const bool subframeIndex = type == 2 ? index == 0 : index == 1 || index == 2;
  // A due subframe wins over bit edges. CheckWhichSubFrameRequired passes an empty initialMask and
  // CheckBitSyncSnapRequired empty due masks, so each can get only its own kind of answer.
  if (subframeIndex && due[index] != 0) return EQkDownloadSnapSubframe;
  // Between them the two types cover all five indexes. Type 1 at index 3, for example, can serve
  // bit edges but not a subframe.
  const bool bitSyncIndex = type == 2 ? index == 0 || index == 4 : index >= 1 && index <= 3;
  if (bitSyncIndex && initialMask != 0) return EQkDownloadSnapBitSync;
  return EQkDownloadSnapNone;
}

int RemoveOldSatellitesFromDownloadList(TQkAgpsData* d, const TQkAgpsTime& snapStart) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkColdStartState& cs = d->coldStart;
  TQkRawResults& list = cs.lastResults;
  const u32 sync = LoadMask(&cs.frames.syncSatMask);
  const u16 count = list.count < kQkRawMeasurements ? list.count : kQkRawMeasurements;
  int removed = 0;
  for (u16 i = 0; i < count; ++i) {
    TQkSatMeasurement& m = list.measurements[i];
    const int s = m.svid;
    if (SatBit(s) == 0 || (sync & SatBit(s)) != 0) continue;
    const s32 unseen = WholeSeconds(snapStart, cs.resultTimes[s - 1]);
    // With a recorded age of 10 s, a satellite unseen for 55 s stays and one unseen for 56 s goes.
    // downloadAge is indexed by svid, resultTimes by svid - 1.
    if (unseen - cs.downloadAge[s] <= kQkDownloadMaxAge) continue;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aKa,%d,%d,%d", s, unseen,
                          cs.downloadAge[s]);
    TQkAidingList& aiding = d->snapRequest.aiding;
    for (u16 k = 0; k < aiding.count && k < kQkAidingEntries; ++k) {
      // The entry is blanked in place and the count kept; AidingPut later reuses entries with svid
      // 0.
      if (aiding.entries[k].svid == s) aiding.entries[k] = TQkSatAiding{};
    }
    cs.resultTimes[s - 1] = TQkAgpsTime{};
    cs.downloadAge[s] = 0;
    m = TQkSatMeasurement{};
    ++removed;
  }
  // One compaction step per removed satellite: the last occupied entry fills the first gap.
  for (int r = 0; r < removed && list.count > 0; ++r) {
    // With slots A, 0, C, 0 and two removals, the first step moves C into slot 1 and the second
    // finds no occupied slot after the gap, so only the count drops, ending at 2. List order may
    // change.
    int gap = -1, last = -1;
    for (int i = 0; i < list.count; ++i) {
      if (list.measurements[i].svid == 0 && gap < 0) gap = i;
      if (list.measurements[i].svid != 0) last = i;
    }
    if (gap >= 0 && last > gap) {
      list.measurements[gap] = list.measurements[last];
      list.measurements[last] = TQkSatMeasurement{};
    }
    --list.count;
  }
  return removed;
}

int InitialPositionRefreshFlags(TQkAgpsData* d, const TQkAgpsTime& snapStart) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkFrameStore& f = d->coldStart.frames;
  const TQkInitialPosList& list = f.initialPos;
  for (const TQkInitialPosEntry& e : list.entries) {
    u8 svid = 0;
    TQkAgpsTime frameTime{};
    {
      // The frame jobs write the entries meanwhile: satellite and time are copied whole.
      TQkSpinGuard hold(f.initialPosLock);
      svid = e.svid;
      frameTime = e.frames[0].frameTime;
    }
    if (SatBit(svid) == 0) continue;
    const s32 age = WholeSeconds(snapStart, frameTime);
    // An age of 59 s is still accepted, 60 s is not. Bits are only added here, so requests set
    // elsewhere survive.
    if (age > kQkDownloadRefreshAge || (LoadMask(&list.unresolvedMask) & SatBit(svid)) != 0) {
      QkAgpsWordOr(f.initialPosSatMask, SatBit(svid));
    }
  }
  return EQkOk;
}

int DownloadClockCheck(TQkAgpsData* d, const TQkAgpsTime& now) {
  static const char* const kFn = "DownloadDataSMCond";
  if (d == nullptr) return 0;
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  const s32 elapsed = WholeSeconds(now, fp.downloadStart);
  if (elapsed < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aKb,%d", elapsed);
    // Only the start moves; the pass still goes on to the state test below.
    fp.downloadStart = now;
  } else if (elapsed >= kQkDownloadLimit) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aKc,%d", elapsed);
    d->coldStart.saEphemerisState = 0;
    ExitToAutonomous(d);
    return 0;
  }
  const u32 fm = QkAgpsWordLoad(d->fmState);
  // Bit 0x40000 must be set and bit 0x2000 clear: 0x40000 continues, while 0x42000 and 0 both end
  // the download.
  return (fm & 0x42000u) == 0x40000u ? 1 : 0;
}

int CheckEphemerisDownload(TQkAgpsData* d) {
  if (d == nullptr) return 0;
  return d->furtherSnaps == 0 && d->coldStart.lastResults.count != 0 ? 1 : 0;
}

int CheckNcfixRequest(TQkAgpsData* d) {
  if (d == nullptr) return 0;
  const TQkColdStartState& cs = d->coldStart;
  // The job bit is tested before additionResults.count because the record belongs to the job while
  // that bit is set. A list of 8 may still ask for a search, one of 9 may not.
  return cs.additionSearchRequested == 0 &&
                 (QkAgpsWordLoad(d->fmState) & kQkFmStateSearchJob) == 0 &&
                 cs.additionResults.count == 0 &&
                 cs.lastResults.count < kQkDownloadNcfixListLimit && d->furtherSnaps == 0
             ? 1
             : 0;
}

// Runs after InitialPositionRefreshFlags in DownloadDataPrepareFlags, so newly set bits count in
// the same pass. Tracking stays in the mask as the fallback snap; a list of 5 with a search
// allowed and no further snaps gives 0x0017.
int DownloadDataCheckAndUpdateSnapMask(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  u16 mask = kQkSnapTypeMaskTracking;
  if (CheckEphemerisDownload(d) != 0 ||
      (d->furtherSnaps == 0 && LoadMask(&d->coldStart.frames.initialPosSatMask) != 0)) {
    mask |= kQkSnapTypeMaskSubframe;
  }
  if (CheckNcfixRequest(d) != 0) mask |= kQkSnapTypeMaskNcfix;
  d->snapTypeMask = mask;
  return EQkOk;
}
