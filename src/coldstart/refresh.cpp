// The refresh of found satellites (see the header).
#include "coldstart/refresh.h"

#include <algorithm>
#include <cstring>

#include "coldstart/channel_settings.h"
#include "coldstart/search.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/hw_recovery.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hw_snap.h"
#include "records/agps_data.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_nc.h"

namespace {

// Keeps the satellites already in the results list up to date by measuring them again in a short
// correlation snap. A condition limits how often this happens; the steps then refresh the list to
// the current hardware time, prepare a request, place one channel per listed satellite around its
// known code phase, wait for the block and correlate it. The steps work through the snap request
// and the block pointer in the cold-start state, so detection depends on the wait having stored a
// block. The new measurements go to the last results, the download measurements, the result
// handler and back into the list.
constexpr u32 kWaitMarginMs = 300;
constexpr u8 kRefreshMsPerSample = 2;
constexpr u8 kAgcOn = 1;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

bool Leaving(const TQkAgpsData* d, int previous) {
  return previous == EQkExitMode || QkAgpsAbortGet(d) == 1;
}

bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }

bool HasChannel(const TQkSnapRequest& r, int svid) {
  // The count is capped at the size of the channel array before it is used as a bound.
  const u16 n = std::min<u16>(r.channelCount, kQkCorrChannels);
  for (u16 i = 0; i < n; ++i) {
    // The noise reference has a channel too but is no satellite to report, so it does not count.
    if (r.channels[i].svid == svid && svid != r.noiseReferenceSvid) return true;
  }
  return false;
}

}  // namespace

int RefreshSatellitesCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  TQkSatResultsList list{};
  QkSatellitesResultsListGet(d, &list);
  TQkAgpsTime now{};
  // With an empty list or no hardware time the stored time stays as it was, so the next call may
  // try again at once.
  if (list.count == 0 || QkFmGetHardwareTime(d, &now) < 0) return 0;
  TQkColdStartState& s = d->coldStart;
  s32 since = 0;
  // A zero time means there has been no refresh yet, and the first one is then due without a wait.
  const bool never = QkTimeIsZERO(&s.lastRefreshTime) == 1;
  if (!never) QkTimeDiffSec(&now, &s.lastRefreshTime, &since);
  // The period must be exceeded: a difference equal to it is still refused.
  if (!never && since <= static_cast<s32>(kQkRefreshPeriodS)) return 0;
  // The time is stored when the refresh is granted, not when it succeeds, so a failed one also
  // waits out the full period.
  s.lastRefreshTime = now;
  return 1;
}

int RefreshSatellites(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkAgpsTime now{};
  const int rc = QkFmGetHardwareTime(d, &now);
  if (rc < 0) return rc;
  // The job record is the job's while bit 0x1000 is set (it adds its own results at its end).
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateSearchJob) == 0) {
    QkRefreshSatellitesResultsList(d, &d->coldStart.searchJob.results, &now);
  }
  return rc;
}

int RefreshSatellitesPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.sampleFormat = 0;
  r.normalisationFlag = kAgcOn;
  // The gate count goes in the low byte and the milliseconds per sample, 2, in the high byte;
  // RefreshSatellitesSnapDetect takes them apart again.
  r.sampleRate = static_cast<u16>(kQkChannelGates | kRefreshMsPerSample << 8);
  r.snapLength = kQkRefreshSnapMs;
  r.requestedLength = kQkRefreshSnapMs;
  r.blockLength = 0;
  d->snapBlockIndex = 0;
  r.gridPeriod = 10;
  r.gridOffset = 0.0f;
  // With no snap type in the mask there is no scheduled start to choose, and the request keeps its
  // present start and delay.
  if (d->snapTypeMask == 0) return EQkOk;
  u32 index = 0;
  const int rc = QkAgpsGetSnapTypeIndex(d, 0, &index);
  if (rc < 0) return rc;
  r.snapStart = r.scheduled.start[index];
  r.timeToSnap = r.scheduled.timeToSnap[index];
  d->currentSnapType = 0;
  return EQkOk;
}

int RefreshSatellitesAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  std::memset(r.channels, 0, sizeof r.channels);
  r.wipeOffState = 0;
  // Only the low byte is set again; the milliseconds per sample in the high byte are kept and read
  // on the next line.
  r.sampleRate = static_cast<u16>((r.sampleRate & 0xFF00u) | kQkChannelGates);
  const u8 msPerSample = static_cast<u8>(r.sampleRate >> 8);
  TQkSatResultsList list{};
  QkSatellitesResultsListGet(d, &list);
  u16 used = 0;
  for (const TQkSatResultsSlot& e : list.slots) {
    // The whole slot array is walked, so slots without a svid from 1 to 32 are passed over.
    if (!ValidSvid(e.svid) || used >= kQkChannelSatellitesMax) continue;
    u32 gain = 0;
    // RefreshSatellitesPrepareSnap sets this flag, and the gains then stay 0; they are worked out
    // only for a request with the flag cleared.
    if (r.normalisationFlag == 0) {
      const float snr = QkChannelSnrEstimate(d, e.svid);
      gain = snr != 0.0f ? QkChannelGainCode(snr, msPerSample) : QkChannelGainRow0(msPerSample);
    }
    const TQkChannelSource s{e.svid, e.codePhase, e.doppler, e.time, gain};
    QkChannelFill(&r.channels[used++], s, r.snapStart.time, r.snapLength, 2.5, false, false,
                  nullptr);
  }
  // A second noise channel is added when the satellite count is even, which keeps the total even:
  // 4 satellites give 4 + 1 + 1 = 6 channels, and 5 give 5 + 1 = 6.
  const u8 two = used % 2 == 0 ? 1 : 0;
  r.noiseReferenceSvid = AddSnapFalseSatellites(&list, &r.aiding, &r.channels[used], two);
  d->coldStart.noiseChannels = static_cast<u8>(1 + two);
  r.channelCount = static_cast<u16>(used + 1 + two);
  r.detectorChannelCount = r.channelCount;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aRa,%u,%u,%u", used,
                        r.channelCount, r.noiseReferenceSvid);
  return EQkOk;
}

int RefreshSatellitesSnapWait(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  // The pointer starts as null and is stored even when the wait fails, so a block from an earlier
  // snap cannot be taken for this one.
  u8* block = nullptr;
  const int rc = FmWaitSnapCompletion(d, r.timeToSnap + r.snapLength + kWaitMarginMs, &block,
                                      &r, 0);
  d->coldStart.blockBuffer = block;
  return rc;
}

int RefreshSatellitesSnapDetect(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkColdStartState& s = d->coldStart;
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  const u8 gates = static_cast<u8>(r.sampleRate & 0xFF);
  const u8 mode = static_cast<u8>(r.sampleRate >> 8);
  s32 agcMs = 0;
  // The AGC time is asked for only when switched on; otherwise it adds nothing to the offset
  // below.
  if (s.agcTimeSwitch != 0) QkHardwareAgcTime(d->hardware, &agcMs, r.captureMode, r.normalisationFlag);
  raw.count = 0;
  if (d->workPad == nullptr || s.blockBuffer == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aRb");
    return EQkInvalidArgument;
  }
  std::memset(d->workPad, 0, d->workPadSize);
  const u32 done = r.blockLength * d->snapBlockIndex;
  // The milliseconds left are held at 0 instead of wrapping: with 100-ms blocks and index 3, a
  // 350-ms snap has 50 ms left, and a 250-ms one has 0.
  const u32 left = r.snapLength > done ? r.snapLength - done : 0;
  const u32 integration = std::min<u32>(r.requestedLength, left);
  if (integration != r.requestedLength) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aRc,%u,%u", integration,
                          r.requestedLength);
  }
  // The results keep the time of the snap's start; this offset says how far into the snap the
  // block begins, AGC time included.
  const s16 offsetMs = static_cast<s16>(done + static_cast<u32>(agcMs));
  const TQkAgpsTime snapTime = r.snapStart.time;
  u16 usedMs = 0;
  int rc = STC_NC(gates, &raw.count, raw.measurements, r.channels, r.channelCount,
                  r.channelCount, s.blockBuffer, static_cast<int>(integration), 0, 0, mode,
                  d->workPad, d->workPadSize, &d->spThresholds.ncfix, snapTime, offsetMs, 0,
                  &usedMs);
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "RefreshSatellitesSnapDetect:\n");
  if (rc >= 0) {
    const int smeared = SpFindSmearedSVs(raw.measurements, &raw.count, mode,
                                         &d->spThresholds.ncfix, d->workPad, d->workPadSize);
    if (smeared >= 0) QkAgpsSaveMasurmentTrace(d, raw.measurements, &snapTime, raw.count);
  }
  raw.reserved = 1;  // non-coherent results
  raw.time = snapTime;
  raw.integrationMs = static_cast<u16>(r.snapLength);
  // Finding nothing still moves the time of the last results but leaves the measurements and the
  // satellites list alone. The result is then negative or EQkGeneralError, not a count of 0.
  if (raw.count == 0) {
    s.lastResults.time = snapTime;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aRd,%d", rc);
    return rc < 0 ? rc : EQkGeneralError;
  }
  raw.state = 1;
  // The SNR scaling comes before the copies below, so that they hold the scaled values.
  if (rc >= 0) UpdateHardwareScaleFactorSNR(d->snrEstimateCount, d->snrEstimates, &raw, d);
  const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    // This only replaces satellites already among the last results and adds none; a measurement
    // with an SNR of 0 does not overwrite an older one.
    for (u16 k = 0; k < std::min<u16>(s.lastResults.count, kQkRawMeasurements); ++k) {
      TQkSatMeasurement& e = s.lastResults.measurements[k];
      if (e.svid != m.svid || m.snr == 0.0f) continue;
      e = m;
      // downloadAge is indexed by the svid itself, while resultTimes and downloadMeasurements use
      // the svid minus 1.
      s.downloadAge[m.svid] = 0;
      s.resultTimes[m.svid - 1] = snapTime;
    }
    if (HasChannel(r, m.svid)) s.downloadMeasurements[m.svid - 1] = m;
  }
  s.lastResults.time = snapTime;
  if (rc >= 0) {
    // The results go out once per tracking period of blocks (a period below 1 s counts as 1).
    u32 every = 2u * (d->config.trackingPeriod / 10u);
    if (every == 0) every = 1;
    if (d->snapBlockIndex % every == 0) {
      QkAgpsHandleResults(d, &raw, &d->navResult, &r.aiding, LastPositionIsKnown(d) == 1 ? 1 : 0);
    }
  }
  QkSatellitesResultsListUpdate(d, &raw, offsetMs, r.noiseReferenceSvid, 0.0f);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aRe,%d,%u", rc, raw.count);
  return rc < 0 ? rc : static_cast<int>(raw.count);
}
