// The output thread (see the header).
#include "engine/output_thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "records/nav_info.h"
#include "tracknav/output_prediction.h"

namespace {

// Reports the newest entry of the navigation history about once a second and fills the gaps by
// extrapolation. The thread alternates NavOutputCycle with an event wait, and NavOutputWaitDone
// records whether that wait timed out; a time-out makes the next cycle predict from the last
// entry, while a signal makes it report the entry as stored. The cycle works on the ring in place
// under the sharedResults lock and undoes a prediction before it ages the ring. It also chooses
// the next wait, so the output state must persist from one cycle to the next.
constexpr const char* kFn = "NavOutputThread";
constexpr u32 kStackSize = 0x4000;
constexpr u32 kSecondUs = 1000000;
constexpr u32 kStartWaitUs = 1000000;
constexpr u32 kSlackUs = 450000;
constexpr u32 kMultiBlockSlackUs = 700000;
constexpr u32 kShortWaitUs = 600000;
constexpr u32 kWeekWrap = 604798;
constexpr s32 kAgeWindowMs = 30000;
constexpr u32 kFmStateNoSatelliteReports = 0x40;

bool GoodStatus(s32 status) {
  return status == kQkNavFix || status == kQkNavRegressionCollecting ||
         status == kQkNavRegressionSolution;
}

const TQkSatMeasurement* FindMeasurement(const TQkRawResults& raw, int svid) {
  const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    if (raw.measurements[i].svid == svid) return &raw.measurements[i];
  }
  return nullptr;
}

// Appends to the report the satellites that older entries used and measured.
void MergeUsedSatellites(const TQkAgpsData* d, TQkNavResult* report) {
  const int depth = std::min<int>(d->navInfoCount, d->blinkingMaxDepth);
  for (int e = 0; e < depth; ++e) {
    const TQkNavInfo& entry = d->navInfoHistory[e];
    const u16 used = std::min<u16>(entry.nav.satellitesUsed, kQkNavResultSvids);
    for (u16 i = 0; i < used; ++i) {
      const u8 svid = entry.nav.svids[i];
      // Slot value 0 is empty, and a satellite counts only if the same entry also holds a
      // measurement of it.
      if (svid == 0 || FindMeasurement(entry.raw, svid) == nullptr) continue;
      const u16 have = std::min<u16>(report->satellitesUsed, kQkNavResultSvids);
      if (std::find(report->svids, report->svids + have, svid) != report->svids + have) continue;
      if (have >= kQkNavResultSvids) break;
      report->svids[have] = svid;
      report->satellitesUsed = static_cast<u16>(have + 1);
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "CreateNavResultsMsg", "a1yU,%d,%d",
                            svid, report->time.seconds);
    }
  }
}

// Removes expired entries from the front (append time outside the depth window).
void AgeRing(TQkAgpsData* d, const TQkAgpsTime& cycleTime) {
  const int count = d->navInfoCount;
  if (count <= 0) return;
  TQkAgpsTime reference = cycleTime;
  QkTimeAddSec(&reference, -static_cast<s32>(d->outputDepth));
  int expired = 0;
  for (; expired < count; ++expired) {
    // The scan stops at the first entry inside the window, so only a run of expired entries at the
    // front is removed.
    s32 age = 0;
    QkTimeDiffMS(&d->navInfoHistory[expired].appendTime, &reference, &age);
    if (age >= 0 && age < kAgeWindowMs) break;
  }
  const int newest = count - 1;
  int remove = expired;
  // A lone expired entry is dropped, but when several have all expired the newest survives: with 4
  // expired, 3 go and the last moves to index 0, to be judged alone in a later cycle.
  if (count == 1 && expired == 1) {
    remove = 1;
  } else if (expired == count) {
    remove = count - 1;
  }
  if (remove > 0) {
    std::memmove(d->navInfoHistory, d->navInfoHistory + remove,
                 sizeof(TQkNavInfo) * static_cast<u32>(count - remove));
    std::memset(d->navInfoHistory + (count - remove), 0, sizeof(TQkNavInfo) * static_cast<u32>(remove));
    d->navInfoCount = static_cast<s8>(count - remove);
  }
  if (d->navInfoHistory[newest].aiding.count != 0) {
    d->savedAidingList = d->navInfoHistory[newest].aiding;
  }
}

u32 WaitAfterReport(const TQkAgpsData* d, const TQkNavOutputState* s, u32 cycleMs) {
  // What is left of the second after the cycle's own work, in signed 64 bits so that a long cycle
  // cannot wrap: 40 ms leaves 960000 µs, while 1200 ms would be negative and gives a whole second.
  const s64 r64 = static_cast<s64>(kSecondUs) - static_cast<s64>(cycleMs) * 1000;
  const u32 r = r64 <= 0 ? kSecondUs : static_cast<u32>(r64);
  if (QkAgpsPositionUnknownLoad(d) != 0) return r;
  // The flow manager's snap plan as it published it at the last snap start or block wait.
  const TQkSnapPlanView plan = QkAgpsSnapPlanLoad(d);
  if (s->timedOut != 0) {
    // After a time-out the wait normally has no slack, which keeps predictions one second apart.
    // The exception is a snap as long as the silence so far: after 2 time-outs a requested length
    // of 3 * 1024 = 3072 gets the extra 450 ms for its result to arrive.
    if (s->consecutiveTimeouts >= 2 &&
        plan.requestedLength == (s->consecutiveTimeouts + 1u) * 1024u) {
      return r + kSlackUs;
    }
    return r;
  }
  if (plan.snapType != 0 && plan.blockIndex == 0 && plan.blockCount != 0) {
    return r + kMultiBlockSlackUs;
  }
  return r + kSlackUs;
}

u32 WaitWithoutReport(const TQkNavOutputState* s) {
  // nextWaitUs still holds the previous wait here, so this must run before the caller overwrites
  // it. After a wait of at most 1 s, a last wait of 200 ms gives 1.2 s; after a longer one, 250 ms
  // gives the remaining 350 ms of 600.
  const u32 lastUs = s->lastWaitMs * 1000;
  if (s->nextWaitUs <= kSecondUs) return kSecondUs + std::min(lastUs, kSlackUs);
  return lastUs >= kShortWaitUs ? kShortWaitUs : kShortWaitUs - lastUs;
}

}  // namespace

int NavOutputBuildSatInfo(const TQkNavInfo* entries, int count, TQkSatInfoList* out) {
  // A count of 0 is valid even with null entries and yields an empty list.
  if (out == nullptr || (entries == nullptr && count > 0)) return EQkInvalidArgument;
  std::memset(out, 0, sizeof *out);
  for (int e = 0; e < count; ++e) {
    const TQkNavInfo& entry = entries[e];
    const u16 listed = std::min<u16>(entry.aiding.count, kQkAidingEntries);
    for (u16 a = 0; a < listed; ++a) {
      const TQkSatAiding& sat = entry.aiding.entries[a];
      if (sat.svid < 1 || sat.svid > 32) continue;
      TQkSatInfo* info = nullptr;
      for (u16 k = 0; k < out->count; ++k) {
        if (out->entries[k].svid == sat.svid) info = &out->entries[k];
      }
      if (info == nullptr) {
        // A full list skips only new satellites; the loop goes on because later ones may already
        // have a row to update.
        if (out->count >= kQkSatInfoEntries) continue;
        info = &out->entries[out->count++];
        info->svid = static_cast<u8>(sat.svid);
      }
      // In whole degrees, truncated. The scales are 65535 per quarter and per whole turn, so
      // the ratios are taken in that form: through radians a satellite at 60 degrees would
      // come out at 59.999... and be shown at 59.
      info->azimuth = static_cast<s32>(sat.azimuth * 360.0 / 65535.0);
      info->elevation = static_cast<s32>(sat.elevation * 90.0 / 65535.0);
      float snr = 0;
      if (const TQkSatMeasurement* m = FindMeasurement(entry.raw, sat.svid)) {
        snr = m->snr;
        if (m->status != kQkMeasNotFound) {
          snr += static_cast<float>(CalculateSNRfactor(m, entry.raw.integrationMs));
        }
        // Short integrations get a small rising correction: 30 dB gains 1.43, and from about 39 dB
        // the gain stays at 1.8.
        if (entry.raw.integrationMs <= 512) snr += std::min(0.0412f * snr + 0.194f, 1.8f);
        // The limit is tested after the corrections above, so 9.5 dB from a short integration
        // becomes about 10.09 and still earns the 3 dB.
        if (entry.nav.status != kQkNavFix && snr > 10) snr += 3;
      }
      info->snr = std::max(info->snr, snr);
    }
  }
  return EQkOk;
}

int NavOutputCycle(TQkAgpsData* d, TQkNavOutputState* s) {
  if (s == nullptr) return EQkInvalidArgument;
  if (d == nullptr || d->navInfoHistory == nullptr) {
    s->nextWaitUs = kSecondUs;  // nothing to report from: never spin
    return EQkInvalidArgument;
  }
  // 1. the cycle's time and the missed seconds
  u32 cycleMarker = 0;
  // Taken before the lock, so time spent waiting for it also shortens the next wait.
  QkTimeGetMarker(&cycleMarker);
  QkLock(d->sharedResults);
  const u8 positionUnknown = d->positionUnknown;
  s->previousMissed = s->missed;
  // Counts the seconds without a fresh entry; a signalled wait or an unknown position restarts it
  // at 0.
  s->missed = (s->timedOut != 0 && positionUnknown == 0) ? s->missed + 1 : 0;
  const u32 n = s->missed;
  TQkAgpsTime cycleTime{};
  QkTimeSystemGet(&cycleTime);
  const int ringCount = d->navInfoCount;

  // 2. the entry and its report time
  TQkNavInfo empty{};
  TQkNavInfo* entry = ringCount > 0 ? &d->navInfoHistory[ringCount - 1] : &empty;
  TQkAgpsTime reportTime = entry->nav.status == kQkNavFix ? entry->nav.time : entry->raw.time;
  if (n == 1) s->rememberedReport = reportTime;
  // The stored entry keeps its own time, so the whole gap is added each cycle: an entry at second
  // 100 is reported for 103 on the third miss.
  QkTimeAddSec(&reportTime, static_cast<s32>(n));

  // 3. prediction, not predictable, no fix, or the fresh entry as it is
  TQkNavResult before = entry->nav;
  bool modified = false;
  bool noFix = false;
  if (ringCount > 0 && s->timedOut != 0 && positionUnknown == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aJC,%d,%d", reportTime.seconds,
                          reportTime.nanoseconds);
    modified = true;
    TQkNavResult& nav = entry->nav;
    const bool predictable =
        nav.status == kQkNavFix ||
        (nav.status == kQkNavRegressionCollecting && (nav.flags & kQkNavFlagVelocityRegression) == 0);
    const u8 counter = QkAgpsPredictionCounterLoad(d);
    const u8 limit = QkAgpsConfigLoad(d).deadReckoningNumOfPoints;  // a copy: _FM_ applies
    // A counter of 0 is not advanced here, so the second test still allows five predictions when
    // the limit is 0. A non-zero counter rises with each one: starting at 1 with a limit of 10,
    // nine pass before it reaches the limit.
    if (predictable && (counter < limit || (counter == 0 && n <= 5))) {
      // Copied because nav is also the output of the prediction.
      const double ecef[3] = {nav.ecef[0], nav.ecef[1], nav.ecef[2]};
      const u32 fixSeconds = nav.time.seconds;
      if (d->predictionScratch != nullptr) {
        TrackPredictNonKalmanStateUpdate2(d->predictionScratch, d->predictionScratchSize, ecef,
                                          nullptr, static_cast<double>(n), &nav, nullptr,
                                          &reportTime, static_cast<u8>(nav.satellitesUsed));
      }
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "a1y5,%d,%d,%f,%d", fixSeconds,
                            reportTime.seconds, static_cast<double>(n), nav.status);
      if (counter != 0) {
        QkAgpsPredictionCounterStore(d, static_cast<u8>(counter < 255 ? counter + 1 : counter));
        nav.flags |= kQkNavFlagPredicted;
      }
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aJz");
      reportTime = s->rememberedReport;
      QkTimeAddSec(&reportTime, static_cast<s32>(n));
      nav.status = kQkNavNoFix;
      nav.flags = static_cast<u8>((nav.flags & ~kQkNavFlagPredicted) | kQkNavFlagNotPredictable);
    }
  } else if (positionUnknown != 0 || ringCount == 0) {
    // Unlike a prediction this change is not undone, since modified stays false: with a non-empty
    // ring the newest entry itself loses its position and status.
    noFix = true;
    entry->nav.latitude = 0;
    entry->nav.longitude = 0;
    entry->nav.height = 0;
    entry->nav.status = kQkNavNoFix;
    entry->nav.time = cycleTime;
  }
  if (!noFix) {
    QkTimeRoundUpSec(&reportTime);
    entry->nav.time = reportTime;
  }

  // 4. send only a new whole second
  const u32 sSec = entry->nav.time.seconds;
  const u32 uSec = s->lastReported.seconds;
  // Besides a later second, this accepts the week rollover: last 604799 and now 0 sum to 604799,
  // above 604798. An unknown position may also step back in time, and the first good status after
  // one goes out even for a second already reported.
  const bool send = sSec > uSec || (sSec <= 9 && uSec + sSec > kWeekWrap) ||
                    s->previousMissed + uSec > kWeekWrap ||
                    (positionUnknown == 1 && sSec != uSec) ||
                    (s->previousPositionUnknown == 1 && GoodStatus(entry->nav.status));
  if (!send) {
    qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, kFn, "a1y1,%d", s->previousMissed);
    const u8 counter = QkAgpsPredictionCounterLoad(d);
    // Takes back a prediction count when at most 2 satellites were used; stopping at 1 keeps the
    // counter from reaching 0, which means counting is off.
    if (counter > 1 && entry->nav.satellitesUsed <= 2) {
      QkAgpsPredictionCounterStore(d, static_cast<u8>(counter - 1));
    }
    // A prediction that is not reported must not become the base of the next one.
    if (modified) entry->nav = before;
    s->nextWaitUs = WaitWithoutReport(s);
    if (ringCount > 0) AgeRing(d, cycleTime);
    QkLockRelease(d->sharedResults);
    s->previousPositionUnknown = positionUnknown;
    return EQkOk;
  }

  // 5. the report and the satellites used over the last entries
  s->lastReported = entry->nav.time;
  TQkNavResult report = entry->nav;
  // Only the outgoing copy is extended, so the ring's own satellite lists stay as they were.
  if (QkAgpsPredictionCounterLoad(d) == 0 && ringCount > 0) MergeUsedSatellites(d, &report);

  // 6. status text of the flags
  const u8 flags = entry->nav.flags;
  // The first matching flag wins, and the entry must still hold the prediction here because its
  // flags are among those tested.
  const char* text = (flags & kQkNavFlagNotPredictable) != 0     ? "EPR"
                     : (flags & kQkNavFlagPredicted) != 0         ? "IPR"
                     : (flags & kQkNavFlagPositionRegression) != 0 ? "PRG"
                     : (flags & kQkNavFlagVelocityRegression) != 0 ? "VRG"
                                                                   : nullptr;
  if (text != nullptr) QkAgpsSendStatus(d, text);

  // 7. satellites in view
  const bool satReports = (QkAgpsWordLoad(d->fmState) & kFmStateNoSatelliteReports) == 0;
  TQkSatInfoList satInfo{};
  if (satReports) {
    if (ringCount > 0) {
      NavOutputBuildSatInfo(d->navInfoHistory, ringCount, &satInfo);
    } else {
      // With an empty ring the last saved aiding list is shown once, with zero signal strengths as
      // it has no measurements, and then cleared.
      TQkNavInfo saved{};
      saved.aiding = d->savedAidingList;
      NavOutputBuildSatInfo(&saved, 1, &satInfo);
      d->savedAidingList.count = 0;
    }
  }

  // 8. send
  FmSendMessage(d->commMgr, EQkMsgNavResult, &report);
  if (report.status != d->lastSentNavStatus) {
    QkAgpsSendStatus(d, report.status != kQkNavFix ? "PNV" : "PVA");
    d->lastSentNavStatus = report.status;
  }
  if (satReports) FmSendMessage(d->commMgr, EQkMsgSatInfoResult, &satInfo);
  // Must come before AgeRing, which shifts the ring and can leave entry pointing at a cleared
  // slot.
  if (modified) entry->nav = before;

  // 9. ageing
  if (ringCount > 0) AgeRing(d, cycleTime);
  QkLockRelease(d->sharedResults);
  s->previousPositionUnknown = positionUnknown;

  // 10. the next wait
  u32 age = 0;
  QkTimeGetMarkerAge(&cycleMarker, &age);
  s->nextWaitUs = WaitAfterReport(d, s, age);
  return EQkOk;
}

void NavOutputWaitDone(TQkNavOutputState* s, int waitResult, u32 waitMs) {
  if (s == nullptr) return;
  s->lastWaitMs = waitMs;
  // Any other result, an error included, counts as a signal and ends the run of time-outs.
  if (waitResult == EQkTimeout) {
    s->timedOut = 1;
    if (s->consecutiveTimeouts < 255) ++s->consecutiveTimeouts;
  } else {
    s->timedOut = 0;
    s->consecutiveTimeouts = 0;
  }
}

int NavOutputThread(TQkThread* thread) {
  if (thread == nullptr || thread->context == nullptr) return EQkInvalidArgument;
  auto* d = static_cast<TQkAgpsData*>(thread->context);
  TQkNavOutputState state{};
  int rc = QkThreadEventWait(thread, kStartWaitUs);
  while ((QkAgpsWordLoad(d->fmState) & kQkFmStateExit) == 0) {
    // The result can be ignored because the cycle sets nextWaitUs on its failure path too, so the
    // loop still sleeps.
    NavOutputCycle(d, &state);
    u32 start = 0;
    QkTimeGetMarker(&start);
    rc = QkThreadEventWait(thread, state.nextWaitUs);
    u32 waited = 0;
    QkTimeGetMarkerAge(&start, &waited);
    NavOutputWaitDone(&state, rc, waited);
  }
  return rc;
}

int QkNavOutputThreadStart(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  return QkThreadStart(&d->outputThread, "OTPT", NavOutputThread, kStackSize, d, 0,
                       d->outputThreadPriority, 8);
}

int QkNavOutputThreadStop(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  if (d->outputThread == nullptr) return EQkOk;
  // The exit bit is set before the signal; in the other order the thread could wake, find no bit
  // and sleep through another full wait.
  QkAgpsWordOr(d->fmState, kQkFmStateExit);
  QkThreadEventSignal(d->outputThread);
  return QkThreadDestroy(&d->outputThread);
}
