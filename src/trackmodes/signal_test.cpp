// The signal test (see the header).
#include "trackmodes/signal_test.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/jobs_executor.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "records/agps_data.h"
#include "records/sat_info_list.h"
#include "tracking/bit_sync.h"
#include "tracking/range_gate.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_nc.h"
#include "engine/dpm.h"
#include "engine/hw_recovery.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/mode_tables.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/machine_rows.h"
#include "trackmodes/track_common.h"
#include "tracknav/tracking_api.h"

// Drives a measurement mode that finds satellites with a short raw snap, then repeats correlation
// snaps and reports one satellite with a smoothed level after each. The steps are rows of nested
// state machines that share one engine context: a prepare step fills the snap request, the
// detection turns the captured block into raw results, and the report functions send those to the
// clients. A negative result picks the next row, so a failure ends the nested machine, goes
// through hardware recovery and starts again at the initialisation, while an abort leads to the
// terminate step. The block counter ties the steps together: preparing sets it to 0, and each
// detection that gets past its abort test raises it by one.
void SignalTestReportReset(TQkSignalTestReport* r) {
  r->reported = -1.0f;
  r->average = 0.0f;
}

// The negative reported value set by the reset means "no level yet", so the first SNR seeds both
// fields. With SNRs 15, 16 and 20 the shifted levels are 35, 36 and 40. The first reports 35. The
// second moves the average to 35.5 but differs from 35 by only 1, so 35 stays. The third makes the
// average 37.75 and differs by 5, so 37.75 is reported.
float SignalTestSmooth(TQkSignalTestReport* r, float snr) {
  const float v = snr + kQkSignalTestLevelOffset;
  if (r->reported < 0.0f) {
    r->reported = v;
    r->average = v;
    return r->reported;
  }
  // The average moves on every call, even when the reported level is held, so a later jump picks
  // up the history gathered in between.
  r->average = (v + r->average) / 2.0f;
  // The threshold compares the new level, not the average, with the reported one; what is then
  // reported is the average, which damps a single outlier by half.
  if (std::fabs(v - r->reported) >= kQkSignalTestHysteresis) r->reported = r->average;
  return r->reported;
}

namespace {

using namespace trackcommon;

// Times of the report: raw results, fix and message all take now; the used count is the
// number of measurements reported (0 or 1).
TQkAgpsTime Stamp(TQkAgpsData* d, u16 used) {
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  d->rawResults.time = now;
  d->navResult.time = now;
  d->navResult.satellitesUsed = used;
  return now;
}

}  // namespace

// The list goes out empty whatever the raw count is. The count is only capped at one and copied
// into the navigation result's used count.
int SendEmptyOutputMsg(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  d->rawResults.count = std::min<u16>(d->rawResults.count, 1);
  Stamp(d, d->rawResults.count);
  TQkSatInfoList list{};
  return FmSendMessage(d->commMgr, EQkMsgSatInfoResult, &list);
}

int SendOutputMsg(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkRawResults& raw = d->rawResults;
  // The cut is made in the shared raw results, not in a copy, so whatever runs after this call
  // sees at most one measurement. Publishing the full set therefore has to come first.
  if (raw.count > 1) raw.count = 1;
  TQkSatInfoList list{};
  Stamp(d, raw.count);
  if (raw.count == 1) {
    const TQkSatMeasurement& m = raw.measurements[0];
    TQkSatInfo& e = list.entries[list.count++];
    e.svid = static_cast<u8>(m.svid);
    d->navResult.svids[0] = static_cast<u8>(m.svid);
    // A non-finite SNR is no level: it is not fed into the average.
    e.snr = std::isfinite(m.snr) ? SignalTestSmooth(&d->signalTestReport, m.snr)
                                 : std::max(d->signalTestReport.reported, 0.0f);
    e.elevation = 0;
    e.azimuth = 0;
  }
  return FmSendMessage(d->commMgr, EQkMsgSatInfoResult, &list);
}

// ---------------------------------------------------------------------------------------------
// The mode's steps

namespace {

constexpr u32 kEngineBits = kQkFmStateExit | kQkFmStateInitialised | kQkFmStateHiMapEnabled;

void Log(u32 level, const char* fn, const char* format, auto... args) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format, args...);
}

// The table may be null and so may its hooks. Callers test both before a call.
const TQkColdStartModes* ColdStart() { return QkFmColdStartModes(); }

// The current block's correlator rows.
const u8* BlockSamples(const TQkAgpsData* d) {
  // The request's snapBuffer is a byte offset into the hardware's buffer, not a pointer. Without a
  // hardware buffer the engine's own buffer is used from its start, and that may be null as well,
  // which the detection tests for.
  const TQkHardware* hw = d->hardware;
  if (hw != nullptr && hw->snapBuffer != nullptr) return hw->snapBuffer + d->snapRequest.snapBuffer;
  return d->snapBuffer;
}

// The raw detection snap of the search (lengths in ms).
void PrepareRawSnap(TQkSnapRequest& r, u16 requested) {
  r.captureMode = kQkCaptureRaw;
  r.blockLength = 0;
  r.sampleRate = 1024;
  r.sampleFormat = 2;
  // The capture is 64 ms for both callers; only the searched part differs, 16 ms for the first
  // search and all 64 ms for the verification.
  r.snapLength = 64;
  r.requestedLength = requested;
  // The period counts tenths of a second: 1 is the 0.1-s grid, and the 10 of the correlation snap
  // is the 1-s grid.
  r.gridPeriod = 1;
  r.gridOffset = 0.68f;
}

void PrepareCorrelationSnap(TQkAgpsData* d, u32 snapLength, u16 requested) {
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = snapLength;
  r.requestedLength = requested;
  r.blockLength = 0;
  r.gridPeriod = 10;
  r.gridOffset = 0.0f;
  // The field packs two values for correlation snaps: the low byte is the number of range gates,
  // the high byte the milliseconds per row. Only the high byte is replaced here, so 8 gates give
  // 0x0208.
  r.sampleRate = static_cast<u16>((r.sampleRate & 0x00FFu) | (u32{kQkSignalTestCorrelationMode} << 8));
  r.sampleFormat = 0;
  // A counter of 0 is also what makes the next detection pair the windows, so every newly prepared
  // snap has to start from it.
  d->signalTest.blockCounter = 0;
}

// The HOW aiding plans two windows side by side for each satellite; the detection reads each
// pair as one channel of twice the gates (the second window's power class in exponent2).
// A plan that already has the double gates is left alone.
void PairWindows(TQkSnapRequest& r) {
  const u32 gates = r.sampleRate & 0xFFu;
  if (gates * 2 > kQkDoubleRangeGates) {
    Log(QKLOG_WARNING, "SyncSystemBitDetectSatellites", "aJE,%d", static_cast<int>(gates));
    return;
  }
  // Only whole pairs survive: 6 channels become 3, and 5 become 2 with the last one dropped.
  const u16 count = std::min<u16>(r.detectorChannelCount, kQkCorrChannels);
  const u16 pairs = static_cast<u16>(count / 2);
  for (u16 k = 0; k < pairs; ++k) {
    const s32 second = r.channels[2 * k + 1].exponent1;
    // Compacting in place works because the loop runs upwards: slot k is written from slots 2k and
    // 2k+1, which no earlier turn has overwritten. Running downwards would destroy windows not yet
    // read.
    r.channels[k] = r.channels[2 * k];
    r.channels[k].exponent2 = second;
  }
  // Clears the slots behind the pairs, which still hold windows already merged. With 6 channels
  // these are slots 3 to 5.
  for (u16 k = pairs; k < count; ++k) r.channels[k] = TQkSnapChannel{};
  // The gate count has to follow the merge, since the detection reads it from here: 0x0208 with 8
  // gates becomes 0x0210 with 16, the row length unchanged.
  r.sampleRate = static_cast<u16>((r.sampleRate & 0xFF00u) | (gates * 2));
  r.detectorChannelCount = pairs;
}

}  // namespace

// Has no abort test and hands the incoming result on. Either executor may be absent and is then
// skipped.
int SignalTestCleanJobs(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  u8 changed = 0;
  if (d->jobsExecutor != nullptr) QkJobsExecutorSetOwner(d->jobsExecutor, kQkSignalTestOwner, &changed);
  if (d->jobsExecutorNcfix != nullptr) {
    QkJobsExecutorSetOwner(d->jobsExecutorNcfix, kQkSignalTestOwner, &changed);
  }
  return previous;
}

// Runs at the start of the test and again after each hardware recovery, so it must cope with a
// test already in progress. A hardware or work-pad failure does not cut it short: the state is
// still cleared, and the failure is returned at the end.
int SignalTestInitilize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const char* fn = "SignalTestInitilize";
  TQkSignalTestState& st = d->signalTest;
  FmSetBasePriority(d, d->basePriority1);
  QkAgpsWordOr(d->fmState, kQkFmStateSignalTest);
  st.bitSyncDone = 0;
  SignalTestReportReset(&d->signalTestReport);
  // Sent before the reset, so clients drop their old satellites without waiting for the hardware.
  SendEmptyOutputMsg(d);
  Log(QKLOG_INFO, fn, "aJK");
  Log(QKLOG_INFO, fn, "aJJ");

  // The drift is passed as the raw bit pattern of the float, not as a converted number. This has
  // to come before the drift is zeroed further down, or the chip would be given 0.
  int rc = QkHardwareSemiReset(d->hardware, std::bit_cast<u32>(d->snapRequest.tcxoDrift),
                               &d->resumePending);
  // The result of the full reset replaces that of the semi-reset, so a successful fallback counts
  // as success.
  if (rc < 0) rc = FmHardwareReset(d);

  // The prediction of the output thread has no share in the pad while the test runs.
  if (st.workPadHeld == 0 && d->tracking != nullptr) {
    st.workPadHeld = 1;
    d->workPadSizeInUse = d->workPadSize;
    const int pad = QkTrackingSetWorkPadParams(d->tracking, d->workPad, d->workPadSize,
                                               d->predictedSatInfo, d->navigationHistory, d);
    // An earlier hardware failure takes precedence over the result of the pad change.
    if (rc >= 0) rc = pad;
    Log(QKLOG_INFO, fn, "aJI,%d", static_cast<int>(d->workPadSize));
  }

  QkAgpsWordClear(d->fmState, kQkFmStateRegression);
  d->regressionState = 0;
  d->regressionMode = 0;
  d->rawResults.driftEstimate = 0.0f;
  d->snapRequest.tcxoDrift = 0.0f;
  d->snapRequest.freqUncertainty = 0;
  d->currentSnapType = kQkSnapTypeNone;
  for (TQkSignalTestBitEdge& e : st.bitEdges) e = TQkSignalTestBitEdge{};
  ClearNavResults(d);
  d->hotStart.snapTimeTag = TQkHwTimePoint{};
  st.emptySnapCount = 0;
  return rc < 0 ? rc : EQkOk;
}

int SignalTestPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  PrepareRawSnap(d->snapRequest, 16);
  QkAgpsWordClear(d->fmState, kQkFmStateAidedDetection);
  return EQkOk;
}

int SignalTestDetectSatellites(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const TQkColdStartModes* cold = ColdStart();
  if (cold == nullptr || cold->detectAutonomousSatellites == nullptr) {
    Log(QKLOG_ERROR, "SignalTestDetectSatellites", "aJD");
    return EQkNotSupported;
  }
  // The unaided detection searches blind only while its "wanted" byte (the saved-aiding
  // marker) asks for a satellite; at 0 it searches the test's empty aiding list and can never
  // find one. The marker is the engine's: it is asked for during this search only.
  const u8 marker = d->savedAidingMarker;
  d->savedAidingMarker = 1;
  const int rc = QkStateMachineRun(cold->detectAutonomousSatellites, d, 0);
  // Restored before the result is looked at, so a failed search leaves the engine's marker as it
  // was too.
  d->savedAidingMarker = marker;
  return rc;
}

// Publishes the whole set found by the search, not just the one satellite of the tracking reports.
// An empty search returns a failure, which ends the find machine and leads through recovery to a
// new search.
int FindSatellitesCheckResults(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkRawResults& raw = d->rawResults;
  raw.count = std::min<u16>(raw.count, kQkRawMeasurements);
  if (raw.count == 0) {
    Log(QKLOG_WARNING, " FindSatellitesCheckResults", "aJH");
    SendEmptyOutputMsg(d);
    return EQkGeneralError;
  }
  TQkNavResult& nav = d->navResult;
  // The satellite list may be shorter than the measurement array, so the copy has its own limit,
  // while satellitesUsed keeps the full count.
  const u16 listed = std::min<u16>(raw.count, kQkNavResultSvids);
  nav.satellitesUsed = raw.count;
  for (u16 i = 0; i < listed; ++i) nav.svids[i] = static_cast<u8>(raw.measurements[i].svid);
  return QkAgpsHandleResults(d, &raw, &nav, &d->snapRequest.aiding, 0);
}

int SignalTestPrepareVerifySnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  PrepareRawSnap(d->snapRequest, 64);
  QkAgpsWordClear(d->fmState, kQkFmStateAidedDetection);
  d->modeSteps.verification = 1;
  // Despite its name this field carries the snap period in milliseconds. SignalTestInitilize puts
  // it back to 0 before a new search.
  d->snapRequest.freqUncertainty = 1000;
  return EQkOk;
}

int SignalTestUpdateDownloadList(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const TQkColdStartModes* cold = ColdStart();
  // A missing download-list hook is no error: the incoming result passes through and the tracking
  // loop goes on.
  if (cold == nullptr || cold->updateDownloadList == nullptr) return previous;
  return cold->updateDownloadList(user, context, previous);
}

int TrackSatellitesPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  PrepareCorrelationSnap(d, kQkSignalTestTrackMs, kQkSignalTestTrackMs);
  return EQkOk;
}

// Takes the engine data directly and has no abort test, because it is not a row of its own: the
// machines hand it to RequestNoneTrackingSnap as that row's argument.
int SignalTestFindHowAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  const TQkColdStartModes* cold = ColdStart();
  if (cold == nullptr || cold->findHowAidingHelper == nullptr) {
    Log(QKLOG_ERROR, "SignalTestFindHowAidingHelper", "aJC");
    return EQkNotSupported;
  }
  return cold->findHowAidingHelper(d);
}

// Turns one captured block into raw results, publishes them, reports the first and traces it. The
// order matters, since the report cuts the shared results to one entry and restamps their time. An
// empty block returns a failure, which takes the tracking machines to their terminate rows.
int SyncSystemBitDetectSatellites(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkSignalTestState& st = d->signalTest;
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  // Cleared first, so that a detection skipped for lack of a buffer, work pad or channels counts
  // as an empty block and does not repeat the last one.
  raw.count = 0;
  std::memset(raw.measurements, 0, sizeof raw.measurements);
  s32 agcMs = 0;
  if (d->coldStart.agcTimeSwitch != 0) QkHardwareAgcTime(d->hardware, &agcMs, r.captureMode, 1);
  // Done on the first block only: the pairs stay in the request, and a second merge would join
  // windows of different satellites.
  if (st.blockCounter == 0) PairWindows(r);

  const u8* block = BlockSamples(d);
  const u16 channels = std::min<u16>(r.detectorChannelCount, kQkCorrChannels);
  const int mode = static_cast<int>(r.sampleRate >> 8);
  const TQkAgpsTime snapTime = r.snapStart.time;
  // This value remains when the detection is skipped. It reaches the log only; the return value
  // depends on the measurement count.
  int rc = EQkInvalidArgument;
  if (block != nullptr && d->workPad != nullptr && channels >= 2 && mode >= 1) {
    u16 usedMs = 0;
    std::memset(d->workPad, 0, d->workPadSizeInUse);
    // Where this block starts in the snap, in milliseconds: with 3 ms of AGC time, block 0 starts
    // at 3 and block 1 at 3 + 512 = 515.
    const s16 offset = static_cast<s16>(agcMs + st.blockCounter * kQkSignalTestTrackMs);
    rc = STC_NC(r.sampleRate & 0xFFu, &raw.count, raw.measurements, r.channels, channels,
                r.channelCount, block, r.requestedLength, r.requestedLength, st.bitSyncDone,
                mode, d->workPad, d->workPadSizeInUse, &d->spThresholds.ncfix, snapTime, offset,
                0, &usedMs);
    if (rc >= 0) {
      // The filter works in the same pad as the detection, so the detection's leftovers are wiped
      // first.
      std::memset(d->workPad, 0, d->workPadSizeInUse);
      SpFindSmearedSVs(raw.measurements, &raw.count, mode, &d->spThresholds.ncfix, d->workPad,
                       d->workPadSizeInUse);
    } else {
      raw.count = 0;
    }
  }
  raw.count = std::min<u16>(raw.count, kQkRawMeasurements);
  raw.time = snapTime;
  // Has to come before SendOutputMsg, which cuts the shared count to one; in the other order only
  // one measurement would be published.
  const int published = QkAgpsHandleResults(d, &raw, &d->navResult, &r.aiding, 0);
  SendOutputMsg(d);
  // The trace is given the snap time separately, because SendOutputMsg has by now overwritten
  // raw.time with the current time.
  if (published >= 0) QkAgpsSaveMasurmentTrace(d, raw.measurements, &snapTime, raw.count);
  raw.unaidedCount = 1;
  raw.integrationMs = static_cast<u16>(r.snapLength);
  // Counted for an empty block too, so from here on the block just handled is the counter minus
  // one.
  ++st.blockCounter;
  Log(QKLOG_DEBUG1, "SyncSystemBitDetectSatellites", "aJB,%d,%d,%d", static_cast<int>(raw.count),
      static_cast<int>(channels), rc);

  if (raw.count == 0) {
    ++st.emptySnapCount;
    SendEmptyOutputMsg(d);
    return EQkGeneralError;
  }
  raw.state = 1;
  raw.count = 1;
  // Reached only with a measurement present, so an empty block does not touch the scale table.
  UpdateHardwareScaleFactorSNR(d->snrEstimateCount, d->snrEstimates, &raw, d);
  return EQkOk;
}

// The three terminate steps return what they were given; returning 0 instead would turn a failure
// routed to the last row into a success.
int FindSatellitesTerminate(void*, void*, int previous) { return previous; }
int TrackSatellitesTerminate(void*, void*, int previous) { return previous; }
int TrackSatellitesHandleBlockTerminate(void*, void*, int previous) { return previous; }

// Has no abort test, because an abort is one of the ways to get here and the clean-up must still
// run. The result of the hardware reset is not returned, so the caller sees why the test ended.
int SignalTestTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  // Every mode bit goes; the engine's own bits stay: a shutdown requested meanwhile, the
  // finished initialisation and the configured terrain-height switch.
  QkAgpsWordClear(d->fmState, ~kEngineBits);
  d->signalTest.bitSyncDone = 0;
  d->signalTest.workPadHeld = 0;
  FmHardwareReset(d);
  FmSetBasePriority(d, d->basePriority2);
  Log(QKLOG_INFO, "SignalTestTerminate", "aJA,%d", previous);
  return previous;
}

// ---------------------------------------------------------------------------------------------
// The bit-synchronisation table

int SyncSystemToTheBitPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  // Captures twice the length that one detection searches.
  PrepareCorrelationSnap(d, 1024, kQkSignalTestTrackMs);
  return EQkOk;
}

int SyncSystemToBitSaveCph(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const TQkColdStartModes* cold = ColdStart();
  if (cold == nullptr || cold->saveBits == nullptr) {
    Log(QKLOG_ERROR, "SyncSystemToBitSaveCph", "aJ9");
    return EQkNotSupported;
  }
  // The detection has already raised the counter, so the block it handled is one lower: a counter
  // of 1 means block 0. The test for 0 keeps the unsigned subtraction from wrapping when no
  // detection has run.
  const u32 block = d->signalTest.blockCounter > 0 ? d->signalTest.blockCounter - 1u : 0u;
  return cold->saveBits(d, block, BlockSamples(d));
}

// Needs the strip that the bit store leaves in the work pad, so it must follow that step with
// nothing else using the pad in between.
int CalculateBitSync(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const char* fn = "CalculateBitSync";
  const TQkRawResults& raw = d->rawResults;
  const TQkSnapRequest& r = d->snapRequest;
  if (raw.count == 0) return EQkGeneralError;
  // The strip (one signed I, Q pair a row) lies at the start of the work pad, the search's
  // work area behind it.
  const int msPerSample = std::max(1, static_cast<int>(r.sampleRate >> 8));
  const int span = static_cast<int>(r.requestedLength);
  const u32 stripBytes = static_cast<u32>(span / msPerSample) * 2u;
  // The pad has to hold the strip and the search's work area together, as the two lie one behind
  // the other.
  if (d->workPad == nullptr || d->workPadSizeInUse < stripBytes + BitSync_MemSize()) {
    return EQkOutOfBounds;
  }
  const int svid = raw.measurements[0].svid;
  s16 quality = 1;
  const float edge = BitSync(d->workPad, svid, 0, 0.0f, span, msPerSample, d->workPad + stripBytes,
                             &quality);
  Log(QKLOG_INFO, fn, "aJG,%d,%f", static_cast<int>(quality), static_cast<double>(edge));
  TQkHwTimePoint tag = r.snapStart;
  // The tag moves by whole milliseconds while the stored bit edge keeps its fraction: an edge of
  // 7.6 ms moves the tag by 8 ms and is stored as 7.6.
  QkTimeAddMs(&tag.time, static_cast<s32>(std::lround(edge)));
  d->hotStart.snapTimeTag = tag;
  TQkSignalTestBitEdge& e = d->signalTest.bitEdges[0];
  e.svid = static_cast<u8>(svid);
  e.edgeMs = edge;
  // Later detections pass this byte on to the non-coherent detection; the initialisation and the
  // terminate step clear it.
  d->signalTest.bitSyncDone = 1;
  Log(QKLOG_INFO, fn, "aJF,%f", static_cast<double>(tag.time.nanoseconds) * 1e-9);
  return EQkOk;
}

int SyncSystemBitTerminate(void*, void*, int previous) { return previous; }
// Returns 0 whatever came in, unlike the terminate steps, so an earlier failure is not carried on.
int SyncSystemToBitInitialize(void*, void*, int) { return EQkOk; }

// Counters 0 to 23 give 1; 24 and a null context give 0.
int TrackSatellitesHandleBlockCond(void*, void* context, int, int) {
  const TQkAgpsData* d = Data(context);
  return d != nullptr && d->signalTest.blockCounter < kQkSignalTestMaxBlocks ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Machines

namespace {

using trackrows::Act;
using trackrows::Nest;
using T = TQkStateMachineTransition;

// The row stores its argument as an untyped pointer, so the function pointer has to be cast; the
// step that receives it must cast it back to the same type before calling it.
void* Helper(TQkAidingHelper helper) { return reinterpret_cast<void*>(helper); }

// The targets are row indexes counted from 0. Inserting or removing a row in a table means
// renumbering the transitions that point past it.
const T kNegTo3[] = {{kQkStateAnyFailure, 3}};
// Shared by two tables with different meanings: row 4 is the terminate row of the block machine,
// but the hardware recovery of the signal test.
const T kNegTo4[] = {{kQkStateAnyFailure, 4}};
const T kNegTo6[] = {{kQkStateAnyFailure, 6}};
const T kNegTo9[] = {{kQkStateAnyFailure, 9}};
// Success returns to row 3, the tracking machine itself, which makes the endless loop; an abort
// goes to the terminate row 5 and other failures to the recovery row 4.
const T kTrackLoop[] = {{EQkExitMode, 5}, {kQkStateAnyFailure, 4}, {0, 3}};
// Success and failure both restart at row 1, the initialisation, so a recovery that fails is
// simply followed by another attempt. Only an abort leaves the cycle, and the executors' owner in
// row 0 is not set again.
const T kRecovered[] = {{EQkExitMode, 5}, {kQkStateAnyFailure, 1}, {0, 1}};
const T kEnd[] = {{0, kQkStateEnd}, {kQkStateAnyFailure, kQkStateEnd}};

// The wait has to come first, since the detection reads the block it waits for. A failure in any
// of the first four rows skips to row 4, which passes the code on.
const TQkStateMachineState kHandleBlockRows[] = {
    Act(FmServiceSnapWait, "FmServiceSnapWait", kNegTo4, 1),
    Act(SyncSystemBitDetectSatellites, "SyncSystemBitDetectSatellites", kNegTo4, 1),
    Act(SignalTestUpdateDownloadList, "UpdateDownloadList", kNegTo4, 1),
    Act(PredictNextBlockSnapTime, "PredictNextBlockSnapTime", kNegTo4, 1),
    Act(TrackSatellitesHandleBlockTerminate, "TrackSatellitesHandleBlockTerminate", kEnd, 2),
};

}  // namespace

const TQkStateMachine TrackSatellitesHandleBlockSM = {
    "TrackSatellitesHandleBlockSM", kHandleBlockRows, QkStateMachineRows(kHandleBlockRows)};

namespace {

// The nested row has no transitions of its own; the terminate row behind it hands its incoming
// result on.
const TQkStateMachineState kTrackRows[] = {
    Act(TrackSatellitesPrepareSnap, "TrackSatellitesPrepareSnap", kNegTo3, 1),
    Act(RequestNoneTrackingSnap, "RequestNoneTrackingSnap", kNegTo3, 1, nullptr, 0,
        Helper(SignalTestFindHowAidingHelper)),
    Nest(&TrackSatellitesHandleBlockSM),
    Act(TrackSatellitesTerminate, "TrackSatellitesTerminate", kEnd, 2),
};

// The results are checked before aiding is copied from them, so an empty search yields no aiding.
// The verification settings come after the search and are not used for a snap here;
// TrackSatellitesPrepareSnap then replaces the capture settings but leaves the snap period and the
// verification flag in place.
const TQkStateMachineState kFindRows[] = {
    Act(SignalTestPrepareSnap, "SignalTestPrepareSnap", kNegTo6, 1),
    Act(SignalTestDetectSatellites, "DetectAutonomousSatellitesSM", kNegTo6, 1),
    Act(FindSatellitesCheckResults, "FindSatellitesCheckResults", kNegTo6, 1),
    Act(CopyAidingFromResults, "CopyAidingFromResults", kNegTo6, 1),
    Act(SignalTestPrepareVerifySnap, "SignalTestPrepareVerifySnap", kNegTo6, 1),
    Act(SignalTestUpdateDownloadList, "UpdateDownloadList", kNegTo6, 1),
    Act(FindSatellitesTerminate, "FindSatellitesTerminate", kEnd, 2),
};

}  // namespace

const TQkStateMachine TrackSatellitesSM = {"TrackSatellitesSM", kTrackRows,
                                           QkStateMachineRows(kTrackRows)};
const TQkStateMachine FindSatellitesSM = {"FindSatellitesSM", kFindRows,
                                          QkStateMachineRows(kFindRows)};

namespace {

// The search runs once per start and the tracking row repeats until it fails or is aborted. After
// a recovery the search runs again, because the initialisation has cleared the results it would
// need.
const TQkStateMachineState kSignalTestRows[] = {
    Act(SignalTestCleanJobs, "SignalTestCleanJobs"),
    Act(SignalTestInitilize, "SignalTestInitilize", kNegTo4, 1),
    Nest(&FindSatellitesSM, kNegTo4, 1),
    Nest(&TrackSatellitesSM, kTrackLoop, 3),
    Act(HandleHardwareRecovery, "HandleHardwareRecovery", kRecovered, 3),
    Act(SignalTestTerminate, "SignalTestTerminate", kEnd, 2),
};

// The first three rows leave for row 9 on a failure; the others run on whatever happens.
const TQkStateMachineState kSyncToBitRows[] = {
    Act(SyncSystemToTheBitPrepareSnap, "SyncSystemToTheBitPrepareSnap", kNegTo9, 1),
    Act(RequestNoneTrackingSnap, "RequestNoneTrackingSnap", kNegTo9, 1, nullptr, 0,
        Helper(SignalTestFindHowAidingHelper)),
    Act(FmServiceSnapWait, "FmServiceSnapWait", kNegTo9, 1),
    Act(SyncSystemBitDetectSatellites, "SyncSystemBitDetectSatellites"),
    Act(SignalTestUpdateDownloadList, "UpdateDownloadList"),
    Act(SyncSystemToBitSaveCph, "SyncSystemToBitSaveCph"),
    Act(UpdateValidSatAndSafeBits, "UpdateValidSatAndSafeBits"),
    Act(CalculateBitSync, "CalculateBitSync"),
    Act(HandleHardwareRecovery, "HandleHardwareRecovery"),
    Act(SyncSystemBitTerminate, "SyncSystemBitTerminate"),
};

}  // namespace

const TQkStateMachine SignalTestSM = {"SignalTestSM", kSignalTestRows,
                                      QkStateMachineRows(kSignalTestRows)};
const TQkStateMachine SyncSystemToBitSM = {"SyncSystemToBitSM", kSyncToBitRows,
                                           QkStateMachineRows(kSyncToBitRows)};
