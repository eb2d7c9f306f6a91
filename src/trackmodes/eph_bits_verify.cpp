// Ephemeris-bit verification while tracking (see the header).
#include "trackmodes/eph_bits_verify.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "config/aiding/adm.h"
#include "engine/mode_common.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "records/agps_data.h"
#include "tracking/stc_nc.h"
#include "trackmodes/adaptive_snap.h"
#include "trackmodes/track_common.h"

namespace {

using namespace trackcommon;

constexpr u32 kBitsStoreType = 0x200;
// A channel with fewer predicted bits than this is switched off by SelectChannels, so the shortest
// length a counted channel can ask for is (11 + 1) x 20 = 240 ms, before the cap at the snap's own
// length.
constexpr s32 kMinBits = 11;
constexpr u32 kBitMs = 20;
constexpr s32 kJobPriority = 3;

bool Coarse(const TQkAgpsData* d) {
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0;
}
const TQkSatMeasurement* FindResult(const TQkRawResults& r, int svid) {
  // The count is capped at the array's size before the walk, so a count above the capacity cannot
  // lead the search past the last measurement.
  const u16 n = std::min<u16>(r.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i)
    if (r.measurements[i].svid == svid) return &r.measurements[i];
  return nullptr;
}
// The list with the measurements the unaided acquisition appended counted in.
void CountExtra(TQkRawResults* r) {
  // The sum is formed in 32 bits so that two u16 counts cannot wrap before the cap. Clearing
  // unaidedCount afterwards makes a second call on the same results harmless.
  r->count = static_cast<u16>(std::min<u32>(u32{r->count} + r->unaidedCount, kQkRawMeasurements));
  r->unaidedCount = 0;
}

// Switches off the channels with too few predicted bits; the coherent length of the others
// (the longest their bits allow within the snap). The number of channels left.
u32 SelectChannels(TQkSnapChannel* channels, u32 n, u32 snapMs, u32* lengthMs) {
  // Works in place: a rejected channel gets svid 0 in the caller's array. A caller that needs the
  // plan afterwards must keep its own copy of the svids. When no channel qualifies, *lengthMs is
  // left as it came in.
  u32 counted = 0;
  for (u32 k = 0; k < n; ++k) {
    TQkSnapChannel& c = channels[k];
    if (c.svid == 0 || c.ncoWord == 0) continue;
    if (c.dataBitCount < kMinBits) {
      c.svid = 0;
      continue;
    }
    *lengthMs = std::min<u32>(snapMs, (static_cast<u32>(c.dataBitCount) + 1) * kBitMs);
    ++counted;
  }
  return counted;
}

}  // namespace

void QkEphBitsMasks(TQkAgpsData* d, u32* suspect, u32* unverified) {
  *suspect = 0;
  *unverified = 0;
  // The outputs are already zero here, so null data and a verification snap both hand back empty
  // masks. The condition is called directly with the data as its context; its other arguments are
  // unused.
  if (d == nullptr || EphemerisBitsVerificationCond(nullptr, d, 0, 0) != 0) return;
  *suspect = QkAgpsWordLoad(d->trackMode.ephBitsSuspectMask);
  *unverified = QkAgpsWordLoad(d->trackMode.ephBitsUnverifiedMask);
}

// Judges one satellite and keeps the two-strike state in ephBitsSuspectMask: a pass clears the
// satellite's bit, a first failure sets it, and a second failure with the bit still set removes
// the satellite's bits from the store.
int QkEphBitsTest(TQkAgpsData* d, int svid, float nonCoherentSnr, const TQkSatMeasurement* coherent) {
  static const char* const kFn = "EphemerisBitsTest";
  if (d == nullptr || !ValidSvid(svid)) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  const u32 bit = Bit(svid);
  // With a non-coherent SNR of 20 dB the coherent one must reach 27 dB; exactly 27 passes. A
  // satellite without a coherent measurement cannot pass and goes on to the failure path.
  if (coherent != nullptr && coherent->snr >= nonCoherentSnr + kQkEphBitsGainDb) {
    QkAgpsWordClear(t.ephBitsSuspectMask, bit);
    QkAgpsWordClear(t.ephBitsUnverifiedMask, bit);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "c4t,%d", svid);
    return 1;
  }
  if (coherent == nullptr) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "c4w,%d", svid);
  } else {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "c4v,%d,%d,%f,%f,%d", svid, 0,
                          static_cast<double>(coherent->snr), static_cast<double>(nonCoherentSnr),
                          static_cast<int>(coherent->snr - nonCoherentSnr));
  }
  // The first failure only leaves a mark. The stored bits stay in use, so a single bad detection
  // does not cost the satellite its prediction.
  if ((QkAgpsWordLoad(t.ephBitsSuspectMask) & bit) == 0) {
    QkAgpsWordOr(t.ephBitsSuspectMask, bit);
    return 0;
  }
  // Suspect twice: the predicted bits go and the ephemeris is asked for again.
  void* store = nullptr;
  // Leaves before anything is changed: the suspect bit stays set, so the next failure comes
  // straight back here and tries the store again.
  if (d->adm == nullptr || AdmGetDataPtr(d->adm, kBitsStoreType, &store) < 0 || store == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "c4s,%d", svid);
    return EQkNotFound;
  }
  // Clearing the satellite's bit in the store's mask is what withdraws its predicted bits. The
  // suspect bit is cleared as well, so that the count of failures starts afresh, while the
  // unverified bit is left as it is.
  QkAgpsWordClear(static_cast<TQkBitsData*>(store)->satelliteMask, bit);
  QkAgpsWordOr(d->requestedDataMask, kQkDataUpdatedEphemeris);
  QkAgpsWordClear(t.ephBitsSuspectMask, bit);
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c4u,%d,%d", svid,
                        QkAgpsWordLoad(static_cast<TQkBitsData*>(store)->satelliteMask) != 0);
  // The thread is signalled after the request bit is set, so the request is already in the mask
  // when it wakes.
  if (d->maintenanceThread != nullptr) QkThreadEventSignal(d->maintenanceThread);
  return EQkOk;
}

int EphemerisBitsVerificationCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const int verify = IsSnapEphemerisBitsVerification(d);
  qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, __func__, "c3b,%d", verify);
  if (Coarse(d)) qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, __func__, "e26");
  // A snap of 439 ms gives 0 even when verification is due; from 440 ms on the answer is that of
  // IsSnapEphemerisBitsVerification. The coarse-time state above is logged and does not change the
  // result.
  if (verify != 0 && d->snapRequest.snapLength < kQkEphBitsMinSnapMs) return 0;
  return verify;
}

int SendVerifyEphBitsJob(void*, void* context, int previous) {
  static const char* const kFn = "SendVerifyEphBitsJob";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkEphBitsJob& j = d->ephBitsJob;
  // The job record holds the one copy of request, results and data. Unless it is free an earlier
  // job may still be reading it, so this snap's verification is dropped and the mode carries on
  // with previous.
  if (QkJobStateGet(&j.job) != EQkJobStateFree) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c4z");
    return previous;
  }
  const TQkHardware* hw = d->hardware;
  const TQkSnapRequest& r = d->snapRequest;
  const TQkTrackModeState& t = d->trackMode;
  // snapBuffer in the request is a byte offset into the hardware buffer. It must lie below the
  // buffer's size, or the subtraction that gives the room further down would wrap.
  if (hw == nullptr || hw->snapBuffer == nullptr || r.snapBuffer >= hw->snapBufferBytes) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "c4r");
    return previous;
  }
  // The detectors' view of the channels travels with the copy.
  j.request = r;
  // Must follow the copy of the whole request, which would otherwise overwrite the detector's
  // channel records. The next two lines replace the gate count and the channel count in the same
  // way.
  std::memcpy(j.request.channels, t.detectorRecords, sizeof j.request.channels);
  j.request.sampleRate = static_cast<u16>((r.sampleRate & 0xFF00u) | (t.detectorGates & 0xFFu));
  j.request.detectorChannelCount = t.detectorChannels;
  j.results = d->rawResults;
  // Only the bytes the snap filled are copied (rows of H x G gate values).
  const u32 rowMs = std::max<u32>(r.sampleRate >> 8, 1);
  // Example: sample rate 0x0211 means rows of 2 ms and 17 gates. A 440 ms snap with 10 channels is
  // then 220 x 10 x 17 x 2 = 74,800 bytes. The 64-bit product cannot wrap before the smallest of
  // the three limits is taken.
  const u64 snapBytes = u64{r.snapLength / rowMs} * r.channelCount * (r.sampleRate & 0xFFu) * sizeof(s16);
  const u64 room = hw->snapBufferBytes - r.snapBuffer;
  j.dataBytes = static_cast<u32>(std::min<u64>({snapBytes, room, kQkEphBitsJobDataBytes}));
  std::memcpy(j.data, hw->snapBuffer + r.snapBuffer, j.dataBytes);
  j.job.type = kQkEphBitsJobType;
  j.job.priority = kJobPriority;
  // A cancel left over from an earlier round is cleared before the job is queued, because the
  // handler returns at once when it finds the flag set.
  QkJobCancelSet(&j.job, 0);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "c4y");
  // The state is set before the executor gets the job, so a worker that starts at once already
  // finds it queued. If the add fails it goes back to free, and a later snap can use the record.
  QkJobStateSet(&j.job, EQkJobStateQueued);
  const int rc = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &j.job) : EQkNullPointer;
  if (rc < 0) {
    QkJobStateSet(&j.job, EQkJobStateFree);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c4q,%d", rc);
    return EQkTableFull;
  }
  return previous;
}

int HandleVerifyEphBits(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  static const char* const kFn = "HandleVerifyEphBits";
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  if (QkJobCancelGet(job) != 0) return EQkOk;
  // This cast holds only as long as the job descriptor is the first member of TQkEphBitsJob.
  auto* j = reinterpret_cast<TQkEphBitsJob*>(job);
  TQkSnapRequest& r = j->request;
  CountExtra(&j->results);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "c4x");
  const u32 gates = r.sampleRate & 0xFFu;
  const u32 rowMs = std::max<u32>(r.sampleRate >> 8, 1);
  const u16 channels = std::min<u16>(r.detectorChannelCount, kQkCorrChannels);
  u32 length = r.snapLength;
  const u32 counted = SelectChannels(r.channels, channels, r.snapLength, &length);
  if (counted == 0) return EQkOk;
  // Never past the copied rows.
  const u32 rowBytes = static_cast<u32>(channels) * gates * sizeof(s16);
  // Whole rows only: 74,800 copied bytes at 10 channels of 17 gates are 340 bytes a row, 220 rows,
  // and 440 ms at 2 ms a row. No gates or no channels gives 0, which ends in the error exit below.
  const u32 available = rowBytes != 0 ? j->dataBytes / rowBytes * rowMs : 0;
  length = std::min(length, available);
  if (workPad == nullptr || workPadSize < STCNC_MemSize() || length == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "c4p,%u,%u", workPadSize, length);
    return EQkNoMemory;
  }
  TQkRawResults second{};
  u16 used = 0;
  std::memset(workPad, 0, STCNC_MemSize());
  int rc = STC_NC(gates, &second.count, second.measurements, r.channels, channels, r.channelCount,
                  j->data, static_cast<int>(length), 0, 1, static_cast<int>(rowMs), workPad,
                  workPadSize, &d->spThresholds.ncfix, r.snapStart.time, 0, 1, &used);
  if (rc < 0) return rc;
  const u16 n = std::min<u16>(second.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = second.measurements[i];
    if (!ValidSvid(m.svid) || m.svid == r.noiseReferenceSvid) continue;
    bool live = false;
    // A satellite is tested only if its channel survived SelectChannels. One that was switched off
    // for too few bits must not collect a strike.
    for (u16 k = 0; k < channels; ++k) live |= r.channels[k].svid == m.svid && r.channels[k].ncoWord != 0;
    if (!live) continue;
    const int tested = QkEphBitsTest(d, m.svid, m.snr, FindResult(j->results, m.svid));
    // A failing test is remembered and the loop goes on, so the remaining satellites are still
    // judged; the last failure is returned.
    if (tested < 0) rc = tested;
  }
  return rc;
}

int EphemerisBitsVerification(void*, void* context, int previous) {
  static const char* const kFn = "EphemerisBitsVerification";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkAwtState& a = d->awt;
  if (a.blockData == nullptr || d->workPad == nullptr) return previous;
  CountExtra(&d->rawResults);
  s32 agcMs = 0;
  if (d->trackMode.agc != 0) QkHardwareAgcTime(d->hardware, &agcMs, 1, 1);
  const u16 channels = std::min<u16>(r.detectorChannelCount, kQkCorrChannels);
  const u32 nav = std::min<u32>(a.navChannelCount, channels);
  u8 held[kQkCorrChannels] = {};
  // The svids are saved because the next steps zero some of them in the live request. They are put
  // back just before the return, so a new early return between the two places would leave channels
  // switched off.
  for (u16 k = 0; k < channels; ++k) held[k] = r.channels[k].svid;
  const u16 requested = r.requestedLength;
  // Only the nav channels (with their predicted bits) are detected a second time.
  for (u16 k = static_cast<u16>(nav); k < channels; ++k) r.channels[k].svid = 0;
  const u32 block = d->snapBlockIndex;
  // The comparison keeps the unsigned subtraction from wrapping. A 1000 ms snap in blocks of 400
  // ms leaves 200 ms for block 2 and nothing for block 3.
  const u32 remaining = r.snapLength > block * r.blockLength ? r.snapLength - block * r.blockLength : 0;
  u32 length = std::min<u32>(r.blockLength != 0 ? r.blockLength : r.snapLength, remaining);
  const u32 counted = SelectChannels(r.channels, nav, length, &length);
  int rc = EQkOk;
  TQkRawResults second{};
  if (counted != 0 && length != 0) {
    u16 used = 0;
    std::memset(d->workPad, 0, d->workPadSizeInUse);
    rc = STC_NC(r.sampleRate & 0xFFu, &second.count, second.measurements, r.channels, channels,
                r.channelCount, a.blockData, static_cast<int>(length), 0, 1, r.sampleRate >> 8,
                d->workPad, d->workPadSizeInUse, &d->spThresholds.ncfix, r.snapStart.time,
                static_cast<s16>(agcMs + block * r.blockLength), 1, &used);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "e1v,%d,%d,%d", block, second.count, rc);
  }
  TQkRawResults& live = d->rawResults;
  u32 covered = 0;
  // After a failed detection no measurement is tested. The live results then keep their coherent
  // measurements.
  const u16 n = rc >= 0 ? std::min<u16>(second.count, kQkRawMeasurements) : 0;
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = second.measurements[i];
    if (!ValidSvid(m.svid) || m.svid == r.noiseReferenceSvid) continue;
    // Marked before the verdict: a satellite that was tested, whatever the outcome, keeps the mask
    // state QkEphBitsTest gave it and is passed over by the clearing loop below.
    covered |= Bit(m.svid);
    const int tested = QkEphBitsTest(d, m.svid, m.snr, FindResult(live, m.svid));
    if (tested < 0) rc = tested;
    if (tested == 1) continue;
    // Not confirmed: the non-coherent measurement stands for the satellite.
    TQkSatMeasurement* entry = const_cast<TQkSatMeasurement*>(FindResult(live, m.svid));
    if (entry != nullptr) {
      *entry = m;
    } else if (live.count < kQkRawMeasurements) {
      live.measurements[live.count++] = m;
    }
  }
  for (u16 i = 0; i < std::min<u16>(live.count, kQkRawMeasurements); ++i) {
    const int svid = live.measurements[i].svid;
    if (!ValidSvid(svid) || (covered & Bit(svid)) != 0) continue;
    // A satellite in the results that the second detection did not cover loses both marks, so an
    // old suspicion does not count towards a later one.
    QkAgpsWordClear(d->trackMode.ephBitsSuspectMask, Bit(svid));
    QkAgpsWordClear(d->trackMode.ephBitsUnverifiedMask, Bit(svid));
  }
  r.requestedLength = requested;
  for (u16 k = 0; k < channels; ++k) r.channels[k].svid = held[k];
  return rc < 0 ? rc : previous;
}
