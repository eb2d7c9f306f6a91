// Leaving tracking (see the header).
#include "trackmodes/exit_track.h"

#include <algorithm>
#include <atomic>

#include "common/comm/comm_mgr.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "config/aiding/adm.h"
#include "engine/calibration.h"
#include "hardware/hardware.h"
#include "position/aiding.h"
#include "position/predicted_sat_info.h"
#include "records/agps_data.h"
#include "records/aiding_records.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_common.h"

namespace {

using namespace trackcommon;

constexpr u32 kSecondsPerWeek = 604800;
constexpr u32 kNavResetOutputFilterOn = 4;
constexpr u32 kMaxFailedPasses = 5;
constexpr u32 kMaxVerifyHowFailures = 2;
constexpr u8 kMaxBadFixes = 9;
constexpr u32 kAdmAlmanac = 0x1;
constexpr u32 kAdmEphemeris = 0x2;
constexpr u32 kAdmIonosphere = 0x4;
constexpr u32 kAdmBuiltInAlmanac = 0x800;
constexpr u32 kEverySatellite = 0xFFFFFFFFu;
constexpr u32 kAlmanacSources = 1;
constexpr u32 kEphemerisSources = 10;
constexpr double kEphemerisMaskRad = 0.05235987755982989;  // 3 degrees
constexpr int kSaveStoppedBetweenSnaps = 1;
constexpr int kSaveRunning = 2;

// During these snap types UpdateExitTrackTable neither resets the half-ranges factor to 1, nor
// widens it, nor leaves tracking. The score itself still moves, so a threshold passed meanwhile
// takes effect on the first later snap of another type, if the score is still that high.
bool DownloadSnap(s32 type) {
  return type == kQkTrackSnapDownload || type == 1 || type == 2 || type == 3;
}

bool Holds(const TQkAidingList* list, s8 svid) {
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    if (list->entries[i].svid == svid) return true;
  }
  return false;
}

// True for a record that names this satellite and has not expired at the snap start. svid must be
// 1..32, because it indexes the records and selects the bit of the expiry mask;
// CheckAlmanacValidation tests the range before calling. Without a store or its data the answer is
// false, which the caller takes as unknown rather than as a contradiction.
bool EphemerisKnows(TQkAgpsData* d, int svid) {
  void* p = nullptr;
  if (d->adm == nullptr || AdmGetDataPtr(d->adm, kAdmEphemeris, &p) < 0 || p == nullptr) return false;
  if (static_cast<const TQkEphemerisData*>(p)->records[svid].satellite != svid) return false;
  u32 expired = 0;
  AdmIsExpired(d->adm, kAdmEphemeris, d->snapRequest.snapStart.time, &expired, 1u << (svid - 1));
  return expired == 0;
}

// The elevation predictions are cleared together with the almanac, so that none worked out from
// the dropped data stays in use.
void ClearAlmanacAndIonosphere(TQkAgpsData* d) {
  AdmClearData(d->adm, kAdmAlmanac, kEverySatellite);
  AdmClearData(d->adm, kAdmIonosphere, kEverySatellite);
  if (d->predictedSatInfo != nullptr) QkPredictedSatInfoElevetionClearAll(d->predictedSatInfo);
}

// Compares the almanac with the ephemeris once: *matched, *consistent.
void Compare(TQkAgpsData* d, u8* matched, u8* consistent) {
  TQkAidingList almanac{};
  TQkAidingList ephemeris{};
  CalcAidingByAlmanacAndEphemeris(d, &almanac, &ephemeris);
  *matched = 0;
  *consistent = 1;
  CheckAlmanacValidation(d, &almanac, &ephemeris, matched, consistent);
}

}  // namespace

// With steps 300, 600, 200 and 100 the thresholds are 300, 900, 1100 and 1200 for factors 1 to 4.
// They are cumulative because the score is not restarted when the factor grows.
u32 ExitTrackThreshold(u32 factor) {
  const u32 f = std::clamp<u32>(factor, 1, 4);
  u32 sum = 0;
  for (u32 i = 0; i < f; ++i) sum += kQkExitScoreStep[i];
  return sum;
}

// The score and the factor move separately: the fix first changes the score, then the score is
// compared with the threshold of the current factor. The factor rises by at most one a call, so a
// score of 950 at factor 1 gives 2 now and 3 on the next call if it is still 900 or more.
int UpdateExitTrackTable(TQkAgpsData* d, u32* score, const TQkNavResult* nav, u32 period) {
  if (d == nullptr || score == nullptr || nav == nullptr) return 1;
  TQkTrackModeState& t = d->trackMode;
  u32 f = std::clamp<u32>(t.halfRangesFactor, 1, 4);
  const u32 step = kQkExitScoreStep[f - 1];

  // Tenths of a second become whole seconds, at least 1: a period of 25 gives 2 and one of 5 gives
  // 1. While the grace time lasts it is counted down by this amount and the amount is then
  // doubled, also on the call that brings the grace to 0.
  u32 e = period < 10 ? 1 : period / 10;
  if (t.exitGrace != 0) {
    t.exitGrace = static_cast<u8>(t.exitGrace > e ? t.exitGrace - e : 0);
    e *= 2;
  }
  // Seconds between snap starts, across a week rollover as well.
  const u32 now = d->snapRequest.snapStart.time.seconds % kSecondsPerWeek;
  // From 604799 to second 1 this gives (1 + 604800 - 604799) % 604800 = 2. The stored 604800 that
  // stands for second 0 is reduced to 0 first, and a snap in the same second gives 0, which adds
  // nothing to the score.
  const u32 dt = t.exitPreviousSeconds == 0
                     ? 1
                     : (now + kSecondsPerWeek - t.exitPreviousSeconds % kSecondsPerWeek) %
                           kSecondsPerWeek;
  // 0 marks "no previous snap": second 0 of the week is kept as 604800.
  t.exitPreviousSeconds = now == 0 ? kSecondsPerWeek : now;

  const u32 n = nav->satellitesUsed;
  // Three satellites pay the score off in thirds of the current step: at factor 2 a score of 500
  // falls to 300, then to 100, then to 0, since 100 is not above 200. Four or more clear it at
  // once. The bound of 2 also keeps n inside the weights used here.
  if (n <= 2) {
    *score += e * dt * d->exitTrackFilterWeight[n];
  } else if (n == 3 && t.navResetState != kNavResetOutputFilterOn && *score > step / 3) {
    *score -= step / 3;
  } else {
    *score = 0;
  }

  const bool download = DownloadSnap(t.chosenSnapType);
  // The windows go back to normal only when the score is fully paid off and nothing else holds
  // them wide: an active output filter (unless the reset state is kNavResetOutputFilterOn), a
  // forced factor or a download snap.
  if (*score == 0 && (t.outputFilterActive == 0 || t.navResetState == kNavResetOutputFilterOn) &&
      t.halfRangesForced == 0 && !download) {
    f = 1;
  }
  if (*score >= ExitTrackThreshold(f) && !download) {
    // The setting is held to at least 1 and at most 3, so the 1200 of factor 4 is reached only if
    // the factor was already 4 on entry. At the maximum the factor is stored unchanged and 0 tells
    // the caller to leave tracking.
    const u32 maxFactor =
        std::clamp<u32>(d->config.maxHalfRangesFactor, 1, kQkMaxHalfRangesFactorLimit);
    if (f >= maxFactor) {
      t.halfRangesFactor = static_cast<u16>(f);
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aNv,%d", *score);
      return 0;
    }
    ++f;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aNw,%d", f);
    if (t.halfRangesForced != 0 && f > 2) t.halfRangesForced = 0;
  }
  t.halfRangesFactor = static_cast<u16>(f);
  return 1;
}

// Clears the failed-pass counter on a good snap, which UpdateFailureCounter relies on, since it
// only counts up. The score is updated for a failed snap as well, from whatever navResult holds,
// and an exhausted score overrides the snap's own result.
int SingleTrackCheckCriteria(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  if (previous >= 0 && t.lastDetectionResult >= 0) t.failedSnapCounter = 0;
  const int r = previous < 0 ? previous : t.lastDetectionResult;
  if (UpdateExitTrackTable(d, &t.exitScore, &d->navResult, d->config.trackingPeriod) == 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aMX");
    return EQkFatal;
  }
  return r;
}

// The exits are tried in a fixed order: verify-HOW failures, failed passes, a fatal result, bad
// fixes. Each prepares its next mode before EQkFatal is returned. A failed pass below the limits
// still returns EQkOk, so tracking goes on.
int UpdateFailureCounter(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  int r = previous;
  // The verify-HOW jobs count the failures on "JOBE".
  const u32 failures = std::atomic_ref<u32>(t.verifyHowFailures).load();
  // The third failure leaves tracking. The count is reset here, so that a later tracking session
  // does not start with the old failures.
  if (failures > kMaxVerifyHowFailures) {
    qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, __func__, "aMW,%d,%d", failures,
                          kMaxVerifyHowFailures + 1);
    ExitToAutonomous(d);
    std::atomic_ref<u32>(t.verifyHowFailures).store(0);
    return EQkFatal;
  }
  if (r >= 0 && t.lastDetectionResult >= 0) {
    if (QkAgpsAbortGet(d) == 0) {
      const bool powerDown = d->hardware != nullptr && QkHardwareIsPowerDown(d->hardware) == 1;
      CheckAndSaveInitialParams(d, powerDown ? kSaveStoppedBetweenSnaps : kSaveRunning);
    }
  } else {
    if (r >= 0) r = t.lastDetectionResult;
    ++t.failedSnapCounter;
    // Five failed passes in a row are tolerated and the sixth leaves for hot start. EQkFatal,
    // which SingleTrackCheckCriteria gives for an exhausted score, does not wait for the count.
    if (t.failedSnapCounter > kMaxFailedPasses) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aMV,%d",
                            t.failedSnapCounter);
      ExitToHotStart(d);
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMT");
      return EQkFatal;
    }
    if (r == EQkFatal) {
      ExitToHotStart(d);
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMT");
      return EQkFatal;
    }
  }
  if (t.badFixCounter > kMaxBadFixes) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aMU,%d", t.badFixCounter);
    ExitToUnifiedColdStart(d);
    return EQkFatal;
  }
  return EQkOk;
}

int CheckAndUpdateAlmanacDataCond(void*, void* context, int, int) {
  const TQkAgpsData* d = Data(context);
  return d != nullptr && d->trackMode.firstTrackLoop == 1 ? 1 : 0;
}

int CalcAidingByAlmanacAndEphemeris(TQkAgpsData* d, TQkAidingList* almanac,
                                    TQkAidingList* ephemeris) {
  if (d == nullptr || almanac == nullptr || ephemeris == nullptr) return EQkInvalidArgument;
  *almanac = TQkAidingList{};
  *ephemeris = TQkAidingList{};
  // Without a tracking context both lists stay empty. CheckAlmanacValidation then finds nothing to
  // compare, and CheckAndUpdateAlmanacData requests the almanac without clearing it.
  if (d->tracking == nullptr) return EQkOk;
  const TQkAgpsTime time = d->calibrationPoint.time;
  CalcAidingTracking(d->tracking, &time, 0.0, almanac, kAlmanacSources, 1, 0);
  CalcAidingTracking(d->tracking, &time, kEphemerisMaskRad, ephemeris, kEphemerisSources, 1, 0);
  return EQkOk;
}

// The caller must set *matched to 0 and *consistent to 1 first, as Compare does: the flags are
// only changed one way here, and a *consistent of 0 on entry skips the walk. Satellites outside
// 1..32 are passed over.
int CheckAlmanacValidation(TQkAgpsData* d, const TQkAidingList* almanac,
                           const TQkAidingList* ephemeris, u8* matched, u8* consistent) {
  if (d == nullptr || almanac == nullptr || ephemeris == nullptr || matched == nullptr ||
      consistent == nullptr) {
    return EQkInvalidArgument;
  }
  const u16 n = std::min<u16>(almanac->count, kQkAidingEntries);
  for (u16 i = 0; i < n && *consistent != 0; ++i) {
    const s8 svid = almanac->entries[i].svid;
    if (svid <= 0 || svid > 32) continue;
    if (ephemeris->count != 0 && Holds(ephemeris, svid)) {
      *matched = 1;
      continue;
    }
    // Only a satellite the ephemeris store knows can contradict the almanac: one without a
    // current record (a rising satellite, aiding for part of the sky) is merely unknown.
    if (!EphemerisKnows(d, svid)) continue;
    u32 expired = 0;
    AdmIsExpired(d->adm, kAdmAlmanac, d->snapRequest.snapStart.time, &expired,
                 1u << (svid - 1));
    if (expired == 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMJ,%d", svid);
      *matched = 1;
      *consistent = 0;
    }
  }
  return EQkOk;
}

// There are three outcomes: agreement ends the check, a contradiction clears the almanac and
// ionosphere before they are requested, and a comparison without a match keeps them but requests
// them too.
int CheckAndUpdateAlmanacData(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  u8 matched = 0;
  u8 consistent = 1;
  Compare(d, &matched, &consistent);
  if (matched == 1 && consistent == 1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aME");
    return EQkOk;
  }
  if (consistent == 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aMF");
    ClearAlmanacAndIonosphere(d);
  } else {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMG");
  }

  // Ask for the almanac again; the downloads while tracking collect every page meanwhile.
  TQkCommMessage message{};
  bool sent = false;
  if (d->adm != nullptr && AdmPrepareRequest(d->adm, kAdmBuiltInAlmanac, &message) >= 0 &&
      message.count != 0 && d->commMgr != nullptr) {
    sent = QkCommMgrSend(d->commMgr, &message, nullptr) >= 0;
  }
  d->almanacRequestMask = kEverySatellite;
  QkAgpsWordOr(d->refreshRequestMask, kAdmAlmanac);
  QkAgpsWordOr(d->refreshRequestMask, kAdmIonosphere);
  d->ionosphereRequest = 1;
  AdmSaveRequest(d->adm, kAdmAlmanac | kAdmIonosphere);

  // A sent request may have changed the stored almanac, so it is compared again and cleared if it
  // still contradicts the ephemeris. When nothing was sent, the request masks set above remain for
  // the maintenance thread woken below.
  if (sent) {
    Compare(d, &matched, &consistent);
    if (consistent == 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aMH");
      ClearAlmanacAndIonosphere(d);
    } else if (matched == 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMI");
    }
  }
  if (d->maintenanceThread != nullptr) QkThreadEventSignal(d->maintenanceThread);
  return EQkOk;
}
