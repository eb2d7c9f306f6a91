// The sensitivity switch of tracking (see the header).
#include "trackmodes/sensitivity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_common.h"

namespace {

using namespace trackcommon;

// Decides when tracking changes between high and ultra-high sensitivity, and makes the change. The
// condition picks a check by the current mode: in high it counts weak snaps in a row, in
// ultra-high good ones, and a snap that breaks the run sets the counter back to zero. The switch
// flips the mode, clears both counters and the filter's sums, and may measure the last snap again.
// The counters live in the track mode state, so a separate decision check can act later on a count
// gathered earlier.
constexpr u16 kAidedMask = kQkAidingEphemeris | kQkAidingFurther | kQkAidingSaEphemeris;
constexpr u16 kSensitivityPeriod = 10;  // 1 s
constexpr u32 kVeryWeakSnapMs = 1280;
constexpr u32 kRedetectMaxMs = 512;
constexpr u32 kRedetectEmptyMs = 500;
constexpr u32 kRedetectStepMs = 20;
constexpr u8 kPlatformVehicle = 2;

bool Aided(const TQkAidingList& list, u8 svid) {
  // The count is limited to the array size, so a bad count cannot run past the entries. A listed
  // satellite without one of the aiding flags is not aided.
  const u16 n = std::min<u16>(list.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatAiding& e = list.entries[i];
    if (e.svid == static_cast<s8>(svid) && (e.flags & kAidedMask) != 0) return true;
  }
  return false;
}

// High sensitivity: 1 when the weak snaps reached the limit and the caller may switch up.
int UpCheck(TQkAgpsData* d, bool mayAct) {
  TQkTrackModeState& t = d->trackMode;
  // While switching is not allowed the counter is left alone, neither raised nor cleared.
  if (t.sensitivitySwitchAllowed == 0) return 0;
  const u32 m = d->rawResults.count;
  // Enough measured satellites end the run of bad snaps, whatever their strength.
  if (m >= d->highMinSatsInUse) {
    t.badSnaps = 0;
    if (t.halfRangesFactor != 1) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SwitchSensitivityCond", "aMg,%d",
                            t.halfRangesFactor);
    }
    return 0;
  }
  // A snap taken with another half-range factor says nothing about signal strength here, so it
  // breaks the run as well.
  if (t.halfRangesFactor != 1) {
    t.badSnaps = 0;
    return 0;
  }
  u32 withTlm = 0;
  for (const TQkTlmEntry& e : d->workTlm.entries) {
    if (e.satellite == 0 || e.state != 1 || !Aided(d->snapRequest.aiding, e.satellite)) continue;
    ++withTlm;
    // The verdict falls as soon as the required number of aided satellites with TLM is reached,
    // and the rest of the entries are not looked at. The logged number is therefore where the loop
    // stopped, not the full total.
    if (withTlm < d->highMinSatsWithTlm) continue;
    float mean = 0.0f;
    u32 counted = 0;
    CalcAvgSnr(d, &d->rawResults, &mean, &counted);
    const bool weak = static_cast<float>(d->highMinAvrSnr) > mean;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SwitchSensitivityCond",
                          "aMi,%s,%d,%s,%s,%d,%f",
                          d->config.navPlatform == kPlatformVehicle ? "VEHICLE" : "PEDESTRIAN", m,
                          weak ? "TRUE" : "FALSE", mayAct ? "TRUE" : "FALSE", withTlm,
                          static_cast<double>(mean));
    if (!weak) {
      t.badSnaps = 0;
      return 0;
    }
    ++t.badSnaps;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SwitchSensitivityCond", "aMj,%d,%d,%s",
                          t.badSnaps, d->highMaxBadSnaps, mayAct ? "TRUE" : "FALSE");
    // With a limit of 3, the third weak snap in a row returns 1 if the caller may act. Otherwise 0
    // is returned but the count is kept, which is what SwitchSensitivityCheckDecision reads.
    return t.badSnaps >= d->highMaxBadSnaps && mayAct ? 1 : 0;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SwitchSensitivityCond", "aMe,%d,%d",
                        withTlm, d->highMinSatsWithTlm);
  // Reached when too few satellites have both TLM and aiding: ultra-high sensitivity depends on
  // them, so the run starts over.
  t.badSnaps = 0;
  return 0;
}

// Ultra-high sensitivity: 1 to switch back.
int DownCheck(TQkAgpsData* d) {
  TQkTrackModeState& t = d->trackMode;
  // A factor above 1 sends tracking back to high sensitivity at once, without waiting for a run of
  // good snaps.
  if (t.halfRangesFactor > 1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SwitchSensitivityCond", "aMg,%d",
                          t.halfRangesFactor);
    return 1;
  }
  const TQkRawResults& r = d->rawResults;
  const u32 m = std::min<u32>(r.count, kQkRawMeasurements);
  if (m <= d->ultraHighMaxSatsInUse) {
    t.goodSnaps = 0;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SwitchSensitivityCond", "aMf,%d", m);
    return 0;
  }
  u32 strong = 0;
  for (u32 i = 0; i < m; ++i) {
    const TQkSatMeasurement& s = r.measurements[i];
    // The measured SNR is adjusted for the integration time before it is compared, so snaps of
    // different length are held to one limit.
    const float corrected = s.snr + static_cast<float>(CalculateSNRfactor(&s, r.integrationMs));
    if (corrected > static_cast<float>(d->ultraHighMinSnr)) ++strong;
    // One satellite more than the maximum must be strong: with a maximum of 2, the third strong
    // one makes the snap good and ends the loop.
    if (strong > d->ultraHighMaxSatsInUse) {
      ++t.goodSnaps;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SwitchSensitivityCond", "aMc,%d",
                            t.goodSnaps);
      return t.goodSnaps >= d->ultraHighMinGoodSnaps ? 1 : 0;
    }
  }
  t.goodSnaps = 0;
  return 0;
}

}  // namespace

int SwitchSensitivityCond(void* user, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  if (d->trackMode.sensitivityMode == kQkSensitivityUltraHigh) return DownCheck(d);
  // The user pointer is used as a flag: a row without one only counts weak snaps, a row with one
  // may also switch up.
  return UpCheck(d, user != nullptr);
}

int SwitchSensitivityCondSingleTrack(void*, void* context, int loopCount, int previous) {
  // The value 1 is just a non-null marker and is not dereferenced; the check compares it with
  // null.
  return SwitchSensitivityCond(reinterpret_cast<void*>(uintptr_t{1}), context, loopCount, previous);
}

int SwitchSensitivityCheckDecision(void*, void* context, int, int) {
  const TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const TQkTrackModeState& t = d->trackMode;
  // Reads the count without changing it, so asking again gives the same answer until another snap
  // is counted or the switch clears it.
  if (t.sensitivitySwitchAllowed == 0 || t.sensitivityMode != kQkSensitivityHigh) return 0;
  if (t.badSnaps < d->highMaxBadSnaps) return 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMk");
  return 1;
}

int UltraHighCond(void*, void* context, int, int) {
  const TQkAgpsData* d = Data(context);
  if (d == nullptr || d->trackMode.sensitivityMode != kQkSensitivityUltraHigh) return 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aM8");
  return 1;
}

// The shortest window move among the used channels limits the integration, capped at 512 ms and
// cut down to a multiple of 20 ms. Moves of 400 and -333 give 333, hence 320; moves all beyond 512
// give 500. No request or no used channel gives 500 as well.
u32 SensitivityRedetectLength(const TQkSnapRequest* r) {
  if (r == nullptr) return kRedetectEmptyMs;
  const u32 n = std::min<u32>(r->detectorChannelCount, kQkCorrChannels);
  u32 shortest = kRedetectMaxMs;
  bool any = false;
  for (u32 i = 0; i < n; ++i) {
    if (r->channels[i].svid == 0) continue;
    any = true;
    shortest = std::min<u32>(shortest, static_cast<u32>(std::abs(r->channels[i].rangeMigration)));
  }
  if (!any) shortest = kRedetectEmptyMs;
  return shortest / kRedetectStepMs * kRedetectStepMs;
}

int SwitchSensitivity(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  if (t.sensitivityMode == kQkSensitivityUltraHigh) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aMb");
    t.sensitivityMode = kQkSensitivityHigh;
    // Entering ultra-high sensitivity overwrites this setting, so leaving it takes the value back
    // from the pending configuration.
    d->config.aidingDisable = d->pending.aidingDisable;
    QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "SWITCHING TO HIGH\n");
  } else {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aMa");
    t.sensitivityMode = kQkSensitivityUltraHigh;
    d->config.aidingDisable = kQkUltraHighAidingDisable;
    t.bestFix = TQkTrackBestFix{};
    QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "SWITCHING TO ULTRA-HIGH\n");
  }
  d->config.trackingPeriod = kSensitivityPeriod;
  // Both runs start from zero in the new mode; a count left over could trigger the next switch too
  // early.
  t.goodSnaps = 0;
  t.badSnaps = 0;
  t.activateSum = 0;
  t.deactivateSum = 0;
  std::memset(t.countHistory, 0, sizeof t.countHistory);
  t.outputFilterCountdown = 0;
  // Looked up with the mode just entered, so this has to follow the flip above. A filter that is
  // already active gets no new countdown.
  if (t.outputFilterActive == 0) {
    t.outputFilterCountdown = d->config.activateFilterLength[t.sensitivityMode];
  }

  // A very-weak-signal snap that ends the ultra-high mode is measured again non-coherently
  // at the integration its channels' window moves allow.
  TQkSnapRequest& r = d->snapRequest;
  // The mode has already been flipped, so high here means that ultra-high was just left.
  if (t.sensitivityMode == kQkSensitivityHigh && t.chosenSnapType == kQkTrackSnapVeryWeak &&
      r.snapLength == kVeryWeakSnapMs) {
    const u32 length = SensitivityRedetectLength(&r);
    // The new length goes into both the results and the request before the detection runs, so the
    // two agree on the integration time.
    d->rawResults.integrationMs = static_cast<u16>(length);
    r.requestedLength = static_cast<u16>(length);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aM9,%d", length);
    // Drops the measurements of the very weak detection, so the new one starts from an empty list.
    d->rawResults.count = 0;
    DoStcNc(d, &d->rawResults);
  }
  // The very-weak runs belong to the mode just left or to an earlier stay in it, so they must not
  // count towards releasing the filter later.
  t.veryWeakFailures = 0;
  t.veryWeakSuccesses = 0;
  return EQkOk;
}
