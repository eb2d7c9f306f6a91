// The aided cold start's coarse-time fix (see the header).
#include "coldstart/coarse_time.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "coldstart/aided_detect.h"
#include "coldstart/channel_settings.h"
#include "coldstart/refresh.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/os/os_math.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/calibration.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hardware.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "records/track_mode_state.h"
#include "records/tracking.h"
#include "tracking/range_gate.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_nc.h"
#include "tracknav/altitude_control.h"
#include "tracknav/tracking_api.h"

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;
constexpr float kLightMsF = 299792448.0f;  // the speed of light as the chip's 32-bit float
constexpr float kBitEdgeReferenceS = 0.08f;
constexpr u32 kNeedSats = 6;
constexpr u32 kNeedSatsHiMap = 5;
// Five satellites solve position, clock and time offset with the reference's height held as a
// sixth row (the type word 2): a sky with ephemeris for only five satellites, or a weak one
// whose detection stops at five, gets its coarse-time fix in seconds instead of going on to
// the fine time's 3.84-s snap and HOW search (some 8 s more).
constexpr u32 kNeedSatsHeld = 5;
constexpr u32 kAccurateErrorM = 500;
// The time a coarse-time fix sets is right to the fix's microsecond within the millisecond
// (the code phases), but its whole milliseconds rest on the time-offset solve, good to tens of
// ms (the range rates are its only lever). The calibration takes the microsecond, with FM
// state bit 0x800000 saying that the milliseconds are still to be verified (the tracking does
// that on the HOW words); the snapshot claims the whole-millisecond bound.
constexpr u32 kCorrectedUncertaintyUs = 1;
constexpr u32 kCorrectedMillisecondsClaimMs = 50;
constexpr double kClaimEdgeS = 0.1e-3;  // the fraction a coarse fix solves is good to microseconds
constexpr u32 kTypeHiMap = 4;
constexpr u32 kTypeHeld = 2;
constexpr u32 kTypeNormal = 1;
constexpr s32 kNoFix = 2;
constexpr u8 kTrackMsPerSample = 2;
constexpr u32 kSourcesAided = 10;
constexpr u32 kJobEndWaitMs = 3000;
// A fix is trusted only within this many claimed errors of the reference position (plus a
// floor), and with a time correction within this many claimed time uncertainties (plus the
// signal travel time and a floor). A position message states no accuracy: the engine assumes
// 500 m for it, while a network's cell position is off by some kilometres (at a 2-km floor the
// right fix of a reference 3 km off was refused and the start lost 8 s on the fine time). The
// floor stays well below what wrong aiding gives (a reference 100 km off, or a wrong whole
// millisecond of a range: 300 km).
constexpr double kPositionClaimFactor = 2.0;
constexpr double kPositionFloorM = 10000.0;
constexpr double kTimeClaimFactor = 2.0;
constexpr double kTimeFloorMs = 200.0;
// The clock error is the same at the detection snap and at the correlation snap a second or
// two later: a correlation fix whose time correction differs from the detection fix's by
// more than this did not converge (one of them is wrong) and is refused. Each solve's time
// offset scatters by some 10-20 ms (the range rates are its only lever), so the bound is the
// accuracy the accepted time claims.
constexpr double kCorrectionAgreementS = 0.050;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
bool Aborted(const TQkAgpsData* d) { return QkAgpsAbortGet(d) == 1; }
bool Leaving(const TQkAgpsData* d, int previous) { return previous == EQkExitMode || Aborted(d); }
u32 FmState(const TQkAgpsData* d) { return QkAgpsWordLoad(d->fmState); }
bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }

u16 RawCount(TQkAgpsData* d) {
  QkLock(d->aidedNcfixResultsLock);
  const u16 n = d->rawResults.count;
  QkLockRelease(d->aidedNcfixResultsLock);
  return n;
}

void ShiftCodePhases(TQkRawResults* r, double chips) {
  const u16 n = std::min<u16>(r->count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    TQkSatMeasurement& m = r->measurements[i];
    m.codePhase = static_cast<float>(QkMathMod(m.codePhase + chips, 1023.0));
  }
}

// The aiding's own claims against the fix: the distance from the reference position and the
// time correction. A fix beyond them means the aiding was wrong (or the fix is): refused.
bool FixWithinClaims(const TQkAgpsData* d, const TQkNavResult& nav) {
  const double dx = nav.ecef[0] - d->refEcef[0];
  const double dy = nav.ecef[1] - d->refEcef[1];
  const double dz = nav.ecef[2] - d->refEcef[2];
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double positionLimit = kPositionClaimFactor * d->refLocationError + kPositionFloorM;
  const double correctionMs = std::fabs(nav.clockBias) * 1000.0;
  const double timeLimit = kTimeClaimFactor * d->calibrationSnapshotUncertainty + kTimeFloorMs;
  const bool ok = std::isfinite(distance) && distance <= positionLimit &&
                  std::isfinite(correctionMs) && correctionMs <= timeLimit;
  if (!ok) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "HypothesisSolution", "aYb,%f,%f,%f,%f",
                          distance, positionLimit, correctionMs, timeLimit);
  }
  return ok;
}

// The engine clock takes the corrected calibration: read at the counter now.
void AdoptEngineClock(TQkAgpsData* d) {
  TQkHwTimePoint now{};
  if (FmGetHardwareTime(d, &d->calibrationPoint, &now) < 0) return;
  QkTimeSystemSet(&now.time, 1);
  QkAgpsLastTimeStore(d, now.time);
  UpdateRtcBias(d, now.time, now.ticks);
  if (d->updateSystemTime != 0) QkTimeSystemUpdate();
}

// The non-coherent search sums the power of 18-ms blocks, which mostly straddle a data-bit
// edge. Two things follow, and each found measurement is mended here on the snap's rows.
// - Its Doppler: a bit change inside a block splits the block's spectrum, the sum's peak comes
//   out flat and the noise moves it: at 28 dB-Hz the Dopplers of a 256-ms snap scattered by
//   some 15 Hz (3 m/s, twice the detection's), and the coarse-time fix's velocity was refused
//   on every attempt. The Doppler is measured again on 20-ms blocks aligned to the satellite's
//   bit edges, the alignment being the one of most power (a bit change then falls between
//   blocks).
// - Its code phase: the search refers the peak's code phase from the middle of the integration
//   back to the snap start along the Doppler, as if every block weighed the same; a block with
//   a bit change weighs less, so the peak lies where the code was at the blocks' power-weighted
//   mean time, up to some 20 ms from the middle. The bits change at nearly the same instants on
//   every satellite (their words are alike), so the shift is common: the coarse-time fix took
//   it for a clock error of up to 25 ms. The code phase is moved along its Doppler from the
//   middle to that weighted time, the blocks' powers read at the Doppler on the gates about the
//   peak, less the far gates' floor.
constexpr int kBlockMs = 18;       // the search's blocks
constexpr int kBitMs = 20;         // a data bit
constexpr u32 kPeakSide = 2;       // gates either side of the peak that hold its power
constexpr u32 kFloorDistance = 4;  // gates at least this far from the peak make the floor
constexpr double kDopplerSpanHz = 40.0;   // searched either side of the search's Doppler
constexpr double kDopplerGridHz = 2.0;    // its grid, then halved three times about the best
constexpr int kWeightedBlocksMax = kQkCoarseSnapMaxMs / kBlockMs + 1;

// The rows of one channel of a correlation snap.
struct TChannelRows {
  const u8* data;
  TQkRangeGateLayout layout;
  u32 channel;
  int msPerRow;
  int rows;  // rows in the snap
};

// Power of rows first.. first + count - 1 of gate g at frequency f (Hz).
double RowsPower(const TChannelRows& c, u32 g, int first, int count, double f) {
  const double turn = -2.0 * std::numbers::pi * f * c.msPerRow * 1e-3;
  const double sc = std::cos(turn), ss = std::sin(turn);
  double wr = 1.0, wi = 0.0, re = 0.0, im = 0.0;
  const u32 slot = QkRangeGateSlot(c.layout, c.channel, g);
  for (int k = 0; k < count; ++k) {
    const TQkComplexS8 v = QkRangeGateValue(c.data + static_cast<size_t>(first + k) * c.layout.rowStride, slot);
    re += v.I * wr - v.Q * wi;
    im += v.I * wi + v.Q * wr;
    const double t = wr * sc - wi * ss;
    wi = wr * ss + wi * sc;
    wr = t;
  }
  return re * re + im * im;
}

// Power at f summed over gates peak - 1 .. peak + 1 and blocks of length rows from offset on.
double AlignedPower(const TChannelRows& c, u32 gates, u32 peak, int offset, int length, int blocks, double f) {
  double sum = 0.0;
  for (u32 g = peak > 0 ? peak - 1 : 0; g <= peak + 1 && g < gates; ++g) {
    for (int j = 0; j < blocks; ++j) sum += RowsPower(c, g, offset + j * length, length, f);
  }
  return sum;
}

// The measurement m mended on the snap's rows (see above).
void MendCorrelationMeasurement(const TQkSnapRequest& r, const u8* data, u16 ms, TQkSatMeasurement* m) {
  const int msPerRow = static_cast<int>(r.sampleRate >> 8);
  const u32 gates = r.sampleRate & 0xFFu;
  if (msPerRow <= 0 || kBlockMs % msPerRow != 0 || kBitMs % msPerRow != 0 ||
      gates < 2 * kFloorDistance + 1 || m->integrationMs <= 0) {
    return;
  }
  u32 ch = 0;
  while (ch < r.channelCount && r.channels[ch].svid != static_cast<u8>(m->svid)) ++ch;
  if (ch >= r.channelCount) return;
  const int blockRows = kBlockMs / msPerRow;
  const int blocks = std::min({static_cast<int>(m->integrationMs) / kBlockMs,
                               static_cast<int>(ms) / kBlockMs, kWeightedBlocksMax});
  if (blocks < 2) return;
  const TChannelRows c{data, QkRangeGateLayout(gates, r.channelCount, r.channelCount), ch, msPerRow,
                       static_cast<int>(ms) / msPerRow};
  double f = static_cast<double>(m->doppler) - r.channels[ch].doppler;
  // The sign of the residual frequency as the rows carry it, and the peak's gate: the largest
  // sum over the search's blocks.
  double best = -1.0, sign = 1.0;
  u32 peak = 0;
  for (const double s : {1.0, -1.0}) {
    for (u32 g = 0; g < gates; ++g) {
      double sum = 0.0;
      for (int j = 0; j < blocks; ++j) sum += RowsPower(c, g, j * blockRows, blockRows, s * f);
      if (sum > best) {
        best = sum;
        sign = s;
        peak = g;
      }
    }
  }
  // The Doppler on bit-aligned blocks over the rows the search used.
  const int bitRows = kBitMs / msPerRow;
  const int usedRows = std::min(blocks * blockRows, c.rows);
  const int bitBlocks = (usedRows - (bitRows - 1)) / bitRows;
  if (bitBlocks >= 2) {
    double x = sign * f, strongest = -1.0;
    int offset = 0;
    const int steps = static_cast<int>(kDopplerSpanHz / kDopplerGridHz);
    for (int o = 0; o < bitRows; ++o) {
      for (int k = -steps; k <= steps; ++k) {
        const double p = AlignedPower(c, gates, peak, o, bitRows, bitBlocks, sign * f + k * kDopplerGridHz);
        if (p > strongest) {
          strongest = p;
          x = sign * f + k * kDopplerGridHz;
          offset = o;
        }
      }
    }
    for (double step = 0.5 * kDopplerGridHz; step >= 0.25 * 0.5 * kDopplerGridHz; step *= 0.5) {
      const double below = AlignedPower(c, gates, peak, offset, bitRows, bitBlocks, x - step);
      const double above = AlignedPower(c, gates, peak, offset, bitRows, bitBlocks, x + step);
      if (below > strongest && below >= above) {
        strongest = below;
        x -= step;
      } else if (above > strongest) {
        strongest = above;
        x += step;
      }
    }
    f = sign * x;
    m->doppler = static_cast<float>(r.channels[ch].doppler + f);
  }
  // The code phase from the search's blocks' weighted time.
  double weighted = 0.0, total = 0.0;
  for (int j = 0; j < blocks; ++j) {
    double near = 0.0, floorPower = 0.0;
    u32 nearCount = 0, floorCount = 0;
    for (u32 g = 0; g < gates; ++g) {
      const u32 distance = g > peak ? g - peak : peak - g;
      if (distance > kPeakSide && distance < kFloorDistance) continue;
      const double p = RowsPower(c, g, j * blockRows, blockRows, sign * f);
      if (distance <= kPeakSide) {
        near += p;
        ++nearCount;
      } else {
        floorPower += p;
        ++floorCount;
      }
    }
    const double w = std::max(0.0, near - (floorCount != 0 ? floorPower / floorCount * nearCount : 0.0));
    weighted += w * (j * kBlockMs + 0.5 * kBlockMs);
    total += w;
  }
  if (!(total > 0.0)) return;
  const double shiftMs = weighted / total - 0.5 * blocks * kBlockMs;
  // The search's own rule of referring the code back along the Doppler, from the weighted time
  // instead of the middle.
  const double chips = -shiftMs * 1e-3 * m->doppler / kQkStcCyclesPerMetre / kQkStcMetresPerChip;
  m->codePhase = static_cast<float>(QkMathMod(m->codePhase + chips, 1023.0));
}

}  // namespace

// Job 15 reads the detection snap in place and rewrites the raw results at its end: the
// later snaps go into the same buffer and new measurements into the raw results, so the job
// is stopped and waited out first.
void QkAidedStopDetectionJob(TQkAgpsData* d) {
  if (d == nullptr) return;
  TQkJobDescriptor& job = d->coldStart.aidedJob.job;
  if (QkJobStateGet(&job) == EQkJobStateFree) return;
  QkJobCancelSet(&job, 1);
  if (d->aidedNcfixEvent != nullptr) QkEventSignal(d->aidedNcfixEvent);
  for (u32 waited = 0; QkJobStateGet(&job) != EQkJobStateFree && waited < kJobEndWaitMs; ++waited) {
    QkTimeSleep(1000);
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aYa,%u", QkJobStateGet(&job));
}

int QkAidedCorrelationSearch(TQkAgpsData* d, const u8* block, u16 ms, TQkAgpsTime blockTime,
                             TQkRawResults* found) {
  if (d == nullptr || found == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  if (d->workPad == nullptr || block == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aYk");
    return EQkInvalidArgument;
  }
  const u8 gates = static_cast<u8>(r.sampleRate & 0xFF);
  const u8 mode = static_cast<u8>(r.sampleRate >> 8);
  std::memset(found, 0, sizeof *found);
  std::memset(d->workPad, 0, d->workPadSize);
  u16 usedMs = 0;
  int rc = STC_NC(gates, &found->count, found->measurements, r.channels, r.channelCount,
                  r.channelCount, block, ms, 0, 0, mode, d->workPad, d->workPadSize,
                  &d->spThresholds.ncfix, blockTime, 0, 0, &usedMs);
  if (rc >= 0) {
    std::memset(d->workPad, 0, d->workPadSize);
    rc = SpFindSmearedSVs(found->measurements, &found->count, mode, &d->spThresholds.ncfix,
                          d->workPad, d->workPadSize);
  }
  if (rc >= 0) {
    const u16 n = std::min<u16>(found->count, kQkRawMeasurements);
    for (u16 i = 0; i < n; ++i) MendCorrelationMeasurement(r, block, ms, &found->measurements[i]);
  }
  found->time = r.snapStart.time;
  found->integrationMs = static_cast<u16>(r.snapLength);
  found->reserved = 1;  // non-coherent results
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aYl,%d,%u,%u", rc, found->count, usedMs);
  return rc;
}

u32 CoarseSnapLength(const TQkRawResults* r) {
  if (r == nullptr || r->count == 0) return kQkCoarseSnapStepMs;
  const u32 k = std::min<u32>(r->count, kNeedSats);
  const int l = SortAndGetIntegLengthByIndex(r, k);
  if (l <= 0) return kQkCoarseSnapStepMs;
  const u32 up = (static_cast<u32>(l) + kQkCoarseSnapStepMs - 1) / kQkCoarseSnapStepMs * kQkCoarseSnapStepMs;
  return std::min(up, kQkCoarseSnapMaxMs);
}

u32 CoarseSolverFlags(u8 captureMode, u8 coarseTimeMode) {
  u32 flags = kQkCoarseSolverFlags;
  if (captureMode == kQkCaptureRaw) flags |= kQkCoarseSolverRaw;
  if (coarseTimeMode == 1) flags |= kQkCoarseSolverStrict;
  return flags;
}

s16 FineTimeMillisecondWord(float range) {
  const float ms = (range / kLightMsF - kBitEdgeReferenceS) * 1000.0f;
  return static_cast<s16>(std::round(std::clamp(ms, -32768.0f, 32767.0f)));
}

double CoarseCorrectionWithinClaim(double correctionS, u32 claimedMs) {
  if (!std::isfinite(correctionS) || claimedMs >= kCorrectedMillisecondsClaimMs) return correctionS;
  // The code phases fix the correction's fraction of a millisecond; of its whole milliseconds
  // the engine's own time knows better: they are moved into its claim, by whole milliseconds.
  const double claim = claimedMs * 1e-3;
  const double target = std::clamp(correctionS, -claim, claim);
  double moved = correctionS + std::round((target - correctionS) * 1000.0) * 1e-3;
  // The nearest such value may lie just beyond the claim while the next one lies within it.
  // A time off by just its claim gives a value beyond it by the solve's microseconds: kept.
  if (moved > claim + kClaimEdgeS && moved - 1e-3 >= -claim) moved -= 1e-3;
  if (moved < -claim - kClaimEdgeS && moved + 1e-3 <= claim) moved += 1e-3;
  return moved;
}

int HotStartUpdatePosition(TQkAgpsData* d, const TQkNavResult* nav, bool correlation) {
  if (d == nullptr || nav == nullptr) return EQkInvalidArgument;
  TQkColdStartState& s = d->coldStart;
  // 1. The correction in whole ms and ns.
  const double b = nav->clockBias * 1000.0;
  const double whole = std::trunc(b);
  const double fraction = b - whole;
  s.fineTimeMs = static_cast<s32>(whole);
  s.fineTimeNs = static_cast<s32>(fraction * 1e6);
  // 2. The fraction of a code period moves every code phase, together with the time: only a
  // correlation fix moves the engine's time (below). The detection fix leaves it as it was, so
  // the next snaps are placed on the old time and their code phases stay as measured (shifted
  // alone, a time 0.6 ms off put every channel 409 chips beside its satellite: the correlation
  // snap found none and the start fell to the fine time, every 6 s).
  double shift = correlation ? fraction * 1023.0 : 0.0;
  if (shift < 0.0) shift += 1023.0;
  QkLock(d->aidedNcfixResultsLock);
  d->rawResults.state = 2;
  if (shift != 0.0) {
    ShiftCodePhases(&d->rawResults, shift);
    ShiftCodePhases(&s.ncfixShared, shift);
  }
  QkLockRelease(d->aidedNcfixResultsLock);
  // 3. The corrected time of the snap the fix was made on.
  TQkHwTimePoint point = d->snapRequest.snapStart;
  QkTimeAdd(&point.time, nav->clockBias);
  // 4. The fix becomes the last fix and the reference position.
  d->lastFix.latitude = nav->latitude * kRadToDeg;
  d->lastFix.longitude = nav->longitude * kRadToDeg;
  d->lastFix.altitude = nav->height;
  d->lastFix.timestamp = nav->time;
  d->lastFixValid = 1;
  for (int i = 0; i < 3; ++i) d->refEcef[i] = nav->ecef[i];
  d->rawResults.driftEstimate = d->snapRequest.driftOffset;
  d->initialPositionSource = kQkPositionSourceLast;
  s.fineTimeMs = 0;
  // 5. Only a fix on a correlation snap is accepted and sets the time.
  if (correlation) {
    QkAgpsWordOr(d->fmState, kQkFmStateCoarseTimeTracking);
    UpdateCalibrationTimeUS(d, point, kCorrectedUncertaintyUs);
    d->calibrationSnapshot = point;
    d->calibrationSnapshotUncertainty = kCorrectedMillisecondsClaimMs;
    d->refLocationError = kAccurateErrorM;
    AdoptEngineClock(d);
    // The tracking navigation created below starts from the last position: the accepted fix,
    // not the reference it was searched from (that may lie kilometres off).
    d->lastPosition = d->lastFix;
    for (int i = 0; i < 3; ++i) d->lastPositionEcef[i] = nav->ecef[i];
    d->positionSource = kQkPositionSourceLast;
    // The whole milliseconds are still to be verified by the HOW words: the verification is
    // due from the tracking's first pass (left at done, that pass counted a failure of a
    // verification never tried).
    std::atomic_ref<s32>(d->trackMode.verifyHowState).store(kQkVerifyHowDue, std::memory_order_release);
  }
  // 6. The new reference location.
  QkAgpsWordOr(d->dataUpdated, kQkDataUpdatedRefLocation);
  int rc = FmUpdateData(d);
  // 7. Publication; a good fix hands the work pad back to the tracking navigation, less the
  // prediction's part, once.
  if ((FmState(d) & kQkFmStateOutputFirstFix) != 0 || correlation) {
    const int p = QkAgpsHandleResults(d, &d->rawResults, nav, &d->snapRequest.aiding, 1);
    if (rc >= 0) rc = p;
    TQkFirstPositionState& fp = s.firstPosition;
    if (fp.trackingPadAttach == 1 && nav->status == kQkNavFix && d->tracking != nullptr) {
      const u32 prediction = TrackingPredictionMemSize();
      if (d->workPadSizeInUse == d->workPadSize && d->workPadSize > prediction) {
        d->workPadSizeInUse = d->workPadSize - prediction;
      }
      QkTrackingSetWorkPadParams(d->tracking, d->workPad, d->workPadSizeInUse, d->predictedSatInfo,
                                 d->navigationHistory, d);
      fp.trackingPadAttach = 0;
    }
  }
  // 8. The tracking navigation starts again from the fix.
  FmCreateTracking(d);
  s.aidingTrackingInit = 1;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aYc,%d,%f,%f,%d", correlation ? 1 : 0,
                        b, shift, rc);
  return rc;
}

int QkAidedRawChannels(TQkAgpsData* d, u16 satellitesMax, bool fineTimeNoise) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  const double mask = d->agpsElevationLimitDeg[0] * kDegToRad;
  QkAidedReferencePoint(d);
  const int a = CalcAidingTracking(d->tracking, &r.snapStart.time, mask, &r.aiding, kSourcesAided, 0, 0);
  if (a < 0) qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aYd,%d", a);
  std::memset(r.channels, 0, sizeof r.channels);
  r.wipeOffState = 0;
  r.sampleRate = static_cast<u16>((r.sampleRate & 0x00FFu) | (static_cast<u32>(kTrackMsPerSample) << 8));
  const TQkRawResults& raw = d->rawResults;
  const bool agc = r.normalisationFlag != 0;
  u16 used = 0;
  const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
  // At most 15 satellites: with the noise channels the snap keeps to its 16 records.
  const u16 most = std::min<u16>(satellitesMax, kQkChannelSatellitesMax);
  for (u16 i = 0; i < n && used < most; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    u32 gain = 0;
    if (!agc) {
      const float snr = QkChannelSnrEstimate(d, m.svid);
      gain = snr != 0.0f ? QkChannelGainCode(snr, kTrackMsPerSample) : QkChannelGainRow0(kTrackMsPerSample);
    }
    const TQkChannelSource src{static_cast<u8>(m.svid), m.codePhase, m.doppler, raw.time, gain};
    TQkSnapChannel& ch = r.channels[used++];
    QkChannelFill(&ch, src, r.snapStart.time, r.snapLength, 2.5, false, false, nullptr);
    const u16 na = std::min<u16>(r.aiding.count, kQkAidingEntries);
    for (u16 k = 0; k < na; ++k) {
      if (r.aiding.entries[k].svid == m.svid) ch.bitEdgeOffset = FineTimeMillisecondWord(r.aiding.entries[k].range);
    }
  }
  u16 count = used;
  if (fineTimeNoise) {
    const u8 two = used % 2 == 0 ? 1 : 0;
    r.noiseReferenceSvid = AddSnapFalseSatellites(nullptr, &r.aiding, &r.channels[used], two);
    count = static_cast<u16>(used + 1 + two);
    while (count < kQkFineTimeChannelsMin) SetFalseSatellite(&r.channels[count++], r.noiseReferenceSvid);
  } else {
    r.noiseReferenceSvid = AddSnapFalseSatellites(nullptr, &r.aiding, &r.channels[used], 0);
    count = static_cast<u16>(used + 1);
  }
  d->coldStart.noiseChannels = static_cast<u8>(count - used);
  r.channelCount = count;
  r.detectorChannelCount = count;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aYe,%u,%u,%u", used, count,
                        r.noiseReferenceSvid);
  return EQkOk;
}

int FineTimeSyncAidingHelper(TQkAgpsData* d) {
  return QkAidedRawChannels(d, kQkChannelSatellitesMax, true);
}

// ---- conditions ----------------------------------------------------------------------------

int CoarseTimeSyncCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  const double at[3] = {d->lastPosition.latitude, d->lastPosition.longitude, d->lastPosition.altitude};
  const int database = IsDatabaseLatitudeValid(d, at);
  if (Aborted(d)) return 0;
  TQkColdStartState& s = d->coldStart;
  const u16 n = RawCount(d);
  const u32 need = (FmState(d) & kQkFmStateHiMapEnabled) != 0 ? kNeedSatsHiMap : kNeedSatsHeld;
  bool take = n >= need && s.coarseFailures == 0;
  if (take && s.coarseTimeMode == 1) {
    const int fourth = SortAndGetIntegLengthByIndex(&d->rawResults, std::min<u32>(4, n));
    if (fourth < static_cast<int>(kQkCoarseStrictIntegrationMs)) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aYf,%d", fourth);
      take = false;
    }
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aYg,%d,%u,%u,%d", take ? 1 : 0, n,
                        s.coarseFailures, database);
  QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding, 1);
  return take ? 1 : 0;
}

int HypothesisSolutionCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  return RawCount(d) >= d->minSatsForSuccess ? 1 : 0;
}

int CoarseTrackSatellitesSMCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (Aborted(d) || (FmState(d) & kQkFmStateCoarseTimeTracking) != 0) return 0;
  return d->coldStart.coarseAttempts++ < kQkCoarseAttempts ? 1 : 0;
}

// ---- actions -------------------------------------------------------------------------------

int CoarseTimeSyncInitialize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  QkAidedStopDetectionJob(d);
  d->snapBlockIndex = 0;
  d->coldStart.coarseAttempts = 0;
  d->coldStart.coarseRawFixed = 0;
  d->coldStart.coarseRefusedFixed = 0;
  QkAgpsSendStatus(d, "COARSE-TS");
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                 "***** ***** ***** ***** Starting Coarse Time Sync ***** ***** ***** *****\n");
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aYh,%u,%u", d->refLocationError,
                        d->minSatsForSuccess);
  return EQkOk;
}

int HypothesisSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkColdStartState& s = d->coldStart;
  TQkNavResult& nav = d->navResult;
  std::memset(&nav, 0, sizeof nav);
  nav.status = kNoFix;  // only a solution's report makes it a fix
  const bool correlation = d->snapRequest.captureMode == kQkCaptureCorrelation;
  const u32 flags = CoarseSolverFlags(d->snapRequest.captureMode, s.coarseTimeMode);
  if ((FmState(d) & kQkFmStateHiMapEnabled) != 0) s.initialPositionType = kTypeHiMap;
  if (s.initialPositionType == 0) s.initialPositionType = kTypeNormal;
  TQkRawResults raw{};
  QkLock(d->aidedNcfixResultsLock);
  raw = d->rawResults;
  QkLockRelease(d->aidedNcfixResultsLock);
  // The type word is the tracking navigation's altitude mode word (1 free, 2 held, 4 database):
  // it decides how many satellites a coarse-time fix needs. Below six satellites (no height
  // map) this solve holds the reference's height; the stored word is left as it is.
  u32 type = s.initialPositionType;
  if (type == kTypeNormal && raw.count < kNeedSats) type = kTypeHeld;
  if (d->tracking != nullptr) d->tracking->altitudeModeWord = static_cast<s32>(type);
  float error = 0.0f;
  QkOffboardNavigationPosition(d, 0, &raw, &nav, &error, type, flags, d->config.posDelayMs);
  const bool solved = nav.status == 0 && std::isfinite(nav.clockBias);
  bool fixed = solved && FixWithinClaims(d, nav);
  if (fixed && correlation) {
    auto agrees = [&nav](u8 have, double correction) {
      return have != 0 && std::fabs(nav.clockBias - correction) <= kCorrectionAgreementS;
    };
    // Two solves on different snaps that agree: the detection fix and this one, or, on a weak
    // sky where the detection's measurements are the poorer ones, two correlation fixes (any
    // two of the attempts: at 28 dB-Hz the second of three may be the stray one).
    constexpr u8 kRefusedKept = sizeof s.coarseRefusedCorrectionS / sizeof s.coarseRefusedCorrectionS[0];
    bool agreesRefused = false;
    for (u8 k = 0; k < std::min(s.coarseRefusedFixed, kRefusedKept); ++k) {
      agreesRefused = agreesRefused || agrees(1, s.coarseRefusedCorrectionS[k]);
    }
    if (!agrees(s.coarseRawFixed, s.coarseRawCorrectionS) && !agreesRefused) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aYn,%u,%f,%f", s.coarseRawFixed,
                            s.coarseRawCorrectionS, nav.clockBias);
      if (s.coarseRawFixed != 0 && s.coarseRefusedFixed < kRefusedKept) {
        s.coarseRefusedCorrectionS[s.coarseRefusedFixed++] = nav.clockBias;
      }
      fixed = false;
    }
  }
  if (fixed && !correlation) {
    s.coarseRawFixed = 1;
    s.coarseRawCorrectionS = nav.clockBias;
  }
  if (!fixed) {
    // A failed solve on every satellite with ephemeris: more snaps will not help once it has
    // failed on two of them. One such failure may be the snap's noise (a Doppler solve that
    // does not converge on one correlation snap fixes on the next: stopping there sent the
    // start to the fine time, 8 s later). A fix only refused (beyond the claims, or in
    // disagreement) may be followed by a good one.
    if (correlation && !solved && raw.count >= d->validEphemerisCount && s.coarseAttempts >= 2) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aYi,%u,%u", raw.count,
                            d->validEphemerisCount);
      s.coarseAttempts = kQkCoarseAttempts;
    }
    nav.status = kNoFix;
    return EQkAgpsErrNav;
  }
  if (type == kTypeNormal) {
    const double at[3] = {nav.latitude * kRadToDeg, nav.longitude * kRadToDeg, nav.height};
    u8 mode = 0;
    FmCheckAndSetAltParams(d, at, nav.height, nav.errorEstimate, nav.secondUncertainty, &mode);
  }
  if (correlation) nav.clockBias = CoarseCorrectionWithinClaim(nav.clockBias, d->calibrationSnapshotUncertainty);
  // The report tags the fix with the snap time as the engine believed it; the fix itself says
  // how far off that was. Published (and kept as the last fix) at the corrected time: an output
  // second tagged seconds ahead would be skipped by every later fix.
  QkTimeAdd(&nav.time, nav.clockBias);
  const int rc = HotStartUpdatePosition(d, &nav, correlation);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aYj,%d,%u,%x", rc, raw.count, flags);
  return rc;
}

int CoarseDetermineSnapLength(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  QkLock(d->aidedNcfixResultsLock);
  const u32 length = CoarseSnapLength(&d->rawResults);
  QkLockRelease(d->aidedNcfixResultsLock);
  d->snapRequest.snapLength = length;
  d->snapRequest.requestedLength = static_cast<u16>(length);
  return previous;
}

int SatellitesTrackPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.gridPeriod = 1;
  r.gridOffset = 0.68f;
  r.sampleFormat = 0;
  r.sampleRate = static_cast<u16>((r.sampleRate & 0xFF00u) | kQkChannelGates);
  r.normalisationFlag = d->coldStart.agcTimeSwitch;
  r.blockLength = 0;
  d->snapBlockIndex = 0;
  d->currentSnapType = kQkSnapTypeNone;
  return EQkOk;
}

int SatellitesTrackRequestSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  return FmRequestSnap(d, 1, FineTimeSyncAidingHelper);
}

int SatellitesTrackStcNc(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  // The channel flag: 1 on channels without predicted data bits, 0 where bits are wiped off.
  for (u16 k = 0; k < std::min<u16>(r.channelCount, kQkCorrChannels); ++k) {
    r.channels[k].coherent = r.channels[k].dataBitCount == 0 ? 1 : 0;
  }
  const TQkHardware* hw = d->hardware;
  if (hw == nullptr || hw->snapBuffer == nullptr || r.snapBuffer >= hw->snapBufferBytes) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aYk");
    return EQkInvalidArgument;
  }
  TQkRawResults found{};
  const int rc = QkAidedCorrelationSearch(d, hw->snapBuffer + r.snapBuffer, r.requestedLength,
                                          r.snapStart.time, &found);
  if (rc >= 0) {
    found.state = d->rawResults.state;
    found.driftEstimate = d->rawResults.driftEstimate;
    QkLock(d->aidedNcfixResultsLock);
    d->rawResults = found;
    QkLockRelease(d->aidedNcfixResultsLock);
    QkAgpsSaveMasurmentTrace(d, found.measurements, &found.time, found.count);
  }
  return rc;
}

int CoarseTimeSyncTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  const bool accepted = (FmState(d) & kQkFmStateCoarseTimeTracking) != 0;
  if (accepted && previous >= 0) return previous;
  TQkColdStartState& s = d->coldStart;
  ++s.coarseFailures;
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aYm,%u,%d", s.coarseFailures, previous);
  return accepted ? previous : EQkGeneralError;
}

// ---- machines ------------------------------------------------------------------------------

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;
constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;
constexpr u32 kNested = EQkStateKindNested;

const Tr kTo6[] = {{kQkStateAnyFailure, 6}};
const Tr kTo7[] = {{kQkStateAnyFailure, 7}};
const Cond kSolve6[] = {{HypothesisSolutionCond, 6}};
const Row kTrackRows[] = {
    {kActionTr, {.action = CoarseDetermineSnapLength}, 0, nullptr, 1, kTo7, nullptr, "CoarseDetermineSnapLength"},
    {kActionTr, {.action = SatellitesTrackPrepareSnap}, 0, nullptr, 1, kTo7, nullptr, "SatellitesTrackPrepareSnap"},
    {kActionTr, {.action = SatellitesTrackRequestSnap}, 0, nullptr, 1, kTo6, nullptr, "SatellitesTrackRequestSnap"},
    {kActionTr, {.action = FmServiceSnapWait}, 0, nullptr, 1, kTo6, nullptr, "FmServiceSnapWait"},
    {kActionTr, {.action = SatellitesTrackStcNc}, 0, nullptr, 1, kTo6, nullptr, "SatellitesTrackStcNc"},
    {kActionTr, {.action = HypothesisSolution}, 1, kSolve6, 1, kTo6, nullptr, "HypothesisSolution"},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = TempTermination}, 0, nullptr, 0, nullptr, nullptr, "Terminate"},
};

const Tr kTo3[] = {{kQkStateAnyFailure, 3}};
const Tr kTrackAgain[] = {{EQkExitMode, 3}, {kQkStateAnyFailure, 2}};
const Cond kSolve3[] = {{HypothesisSolutionCond, 3}};
const Cond kTrack3[] = {{CoarseTrackSatellitesSMCond, 3}};
const Row kCoarseRows[] = {
    {kActionTr, {.action = CoarseTimeSyncInitialize}, 0, nullptr, 1, kTo3, nullptr, "CoarseTimeSyncInitialize"},
    {kActionTr, {.action = HypothesisSolution}, 1, kSolve3, 1, kTo3, nullptr, "HypothesisSolution"},
    {kNested, {.machine = &CoarseTrackSatellitesSM}, 1, kTrack3, 2, kTrackAgain, nullptr, ""},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = CoarseTimeSyncTerminate}, 0, nullptr, 0, nullptr, nullptr, "CoarseTimeSyncTerminate"},
};

}  // namespace

const TQkStateMachine CoarseTrackSatellitesSM = {"CoarseTrackSatellitesSM", kTrackRows, QkStateMachineRows(kTrackRows)};
const TQkStateMachine CoarseTimeSyncSM = {"CoarseTimeSyncSM", kCoarseRows, QkStateMachineRows(kCoarseRows)};
