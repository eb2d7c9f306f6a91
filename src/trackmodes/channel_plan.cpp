// The channel plan of a tracking snap (see the header).
#include "trackmodes/channel_plan.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "engine/results_lists.h"
#include "hardware/hw_snap.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "tracking/data_bits.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/track_common.h"

namespace {

using namespace trackcommon;

// A range taken modulo this length and divided by the chip length gives a code phase in chips,
// from 0 up to about 1023.
constexpr double kMsOfLightM = 299792.4375;     // m, one code period of range
constexpr double kChipM = 293.0522561;          // m per chip
// The speed of light, 299792458 m/s, rounded to single precision.
constexpr double kLightMps = 299792448.0;       // m/s, as the bit-edge offset takes it
// Nominal travel time that is subtracted from the expected one: a satellite at about 23983 km gets
// a bit-edge offset of 0.
constexpr double kBitEdgeLeadS = 0.08;
constexpr double kCodeChips = 1023.0;
constexpr double kL1Hz = 1.57542e9;
constexpr float kNcoFullScale = 16777215.0f;
constexpr u32 kLongSnapMs = 512;
constexpr s16 kBitEdgeLimit = 19;
constexpr u16 kAidedFlags = kQkAidingEphemeris | kQkAidingFurther | kQkAidingSaEphemeris;
constexpr u32 kMaxPlanSatellites = 13;
constexpr u32 kCandidatesMax = 16;
constexpr u32 kMinCoherentMs = 128;
constexpr u32 kSubframeS = 6;
constexpr u32 kNsPerMs = 1000000;
// HOW bits are chosen for snap starts from 678 ms up to, but not including, 901 ms; isHaveDataBits
// accepts only the first four of these milliseconds.
constexpr u32 kHowFirstMs = 678;
constexpr u32 kHowEndMs = 901;
constexpr u32 kHowDataLastMs = 681;
constexpr u32 kEphemerisEarlyMs = 280;
constexpr u8 kGridSixSeconds = 60;
constexpr u32 kUltraHighSnapMs = 1280;
constexpr s32 kCoherentMinBits = 10;
constexpr u32 kBitsEnableEphemeris = 0x2;
constexpr u32 kBitsTypeMask = 0x200;  // predicted-bits aiding type of the aiding manager
constexpr s32 kNoiseExponent = 5;

// Power rows from a satellite's hardware level: thresholds in dB.
constexpr double kLevelReference = 153.0412;
// The span from -159 to -123 dB is six steps of 6 dB, which PowerRow maps to rows 5 down to 0; at
// -159 and below the row is 6.
constexpr double kLevelStrong = -123.0;
constexpr double kLevelWeak = -159.0;
constexpr double kLevelStep = 6.0;
constexpr double kDownloadLevelOffset = 3.0;
constexpr double kNcfixLevelOffset = 7.52575 + 3.0 + 1.5;

// Power row of a satellite from its hardware level (0 without one).
u32 PowerRow(const TQkAgpsData* d, u8 svid, u8 type, u8* coherentClear) {
  // The level stays null when no estimate lists the satellite. The loop has no early exit, so with
  // a repeated svid the last entry counts.
  const TQkSnrEstimate* level = nullptr;
  const u32 n = d->snrEstimateCount < kQkSnrEstimates ? d->snrEstimateCount : kQkSnrEstimates;
  for (u32 i = 0; i < n; ++i)
    if (d->snrEstimates[i].svid == svid) level = &d->snrEstimates[i];
  double offset = 0.0;
  switch (type) {
    case kQkChannelTracking:
      break;
    case kQkChannelDownload:
    case kQkChannelVerifyHow:
    case kQkChannelDownloadAlmanac:
      offset = kDownloadLevelOffset;
      break;
    case kQkChannelNcfix:
      // The NCFIX search's own SNR joins the offset once that search runs while tracking; a
      // satellite without a usable level is integrated non-coherently at row 0.
      if (level == nullptr || static_cast<int>(level->snr) == 0) {
        *coherentClear = 1;
        return 0;
      }
      offset = kNcfixLevelOffset;
      break;
    default:
      return 0;
  }
  // Without an estimate the satellite takes the same row as the strongest signals.
  if (level == nullptr) return 0;
  const double x = level->snr - kLevelReference + offset;
  if (x >= kLevelStrong) return 0;
  if (x <= kLevelWeak) return 6;
  // A tracked satellite with level 13.0412 has x = -140, and 6 - 19 / 6 = 2.83 gives row 2. The
  // same level on an NCFIX channel gives x of about -127.97 and row 0.
  return static_cast<u32>(std::trunc(6.0 - (x - kLevelWeak) / kLevelStep));
}

// A noise or filler channel: no Doppler, no window move, no bits.
void AddEmptyChannel(TQkSnapChannel* c, u8 svid) {
  *c = TQkSnapChannel{};
  c->svid = svid;
  c->rangeMigration = kQkNoRangeMigration;
  c->exponent1 = kNoiseExponent;
  c->ncoWord = TrackChannelNcoWord(0.0f);
}

double WrapChips(double x) {
  // fmod keeps the sign of its argument, so a negative window start needs one period added: -0.5
  // becomes 1022.5.
  double r = std::fmod(x, kCodeChips);
  if (r < 0) r += kCodeChips;
  return r;
}

}  // namespace

u32 TrackChannelNcoWord(float doppler) {
  // The scale is 1.023 MHz for the full 24-bit range, about 16.4 counts per Hz. A zero or negative
  // Doppler counts up from 0 and a positive one counts down from full scale: -1000 Hz gives 16400,
  // +1000 Hz about 16760815.
  const float q = std::fabs(doppler) / 1023.0f / 1000.0f * kNcoFullScale;
  if (doppler <= 0.0f) return static_cast<u32>(std::trunc(q));
  const float up = kNcoFullScale - q;
  return static_cast<u32>(std::trunc(up));
}

s16 TrackChannelRangeMigration(float doppler, u32 snapLengthMs) {
  if (snapLengthMs <= kLongSnapMs || doppler == 0.0f || !std::isfinite(doppler)) {
    return kQkNoRangeMigration;
  }
  // The Doppler scaled by 1023 / L1 is the code drift in chips per ms, so the quotient is the time
  // in ms for a drift of half a chip, with 0.5 added before truncation. It reduces to 770000 /
  // Doppler: 1000 Hz gives 770 ms, 3000 Hz gives 257 ms.
  const double step = 1.0 / (2.0 * doppler * kCodeChips / kL1Hz) + 0.5;
  const double t = std::trunc(step);
  // Dopplers below about 23.5 Hz in size need a step that no longer fits the signed 16-bit field,
  // so the window stays where it is.
  if (std::fabs(t) > 32767.0) return kQkNoRangeMigration;
  return static_cast<s16>(t);
}

s16 TrackChannelBitEdge(u8 svid, double range) {
  // A range of 21000 km takes 70.05 ms, 9.95 ms less than the nominal 80 ms, and gives -10.
  const double ms = std::round((range / kLightMps - kBitEdgeLeadS) * 1000.0);
  // The comparison is written in the negative so that a NaN range also ends in the logged branch.
  if (!(ms >= -kBitEdgeLimit && ms <= kBitEdgeLimit)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aNu,%d,%f", svid, range);
    return 0;
  }
  return static_cast<s16>(ms);
}

int SetSatelliteParams(TQkAgpsData* data, const u8* indexList, int index, float dopplerOffset,
                       u8 flag, u8 type, u16* channelCount) {
  if (data == nullptr || indexList == nullptr || channelCount == nullptr) return EQkInvalidArgument;
  // The current count names the slot to fill and is advanced only at the end. The caller must
  // therefore write the code phase into this slot before the call, and a refused call leaves both
  // the channel and the count untouched.
  const u32 k = *channelCount;
  if (k >= kQkCorrChannels || index < 0 || index >= kQkCorrChannels) return EQkOutOfBounds;
  TQkSnapRequest& r = data->snapRequest;
  const u32 entry = indexList[index];
  if (entry >= kQkAidingEntries) return EQkOutOfBounds;
  const TQkSatAiding& a = r.aiding.entries[entry];
  TQkSnapChannel& c = r.channels[k];
  c.svid = static_cast<u8>(a.svid);
  c.doppler = a.doppler + dopplerOffset;
  c.rangeMigration = TrackChannelRangeMigration(c.doppler, r.snapLength);
  c.bitEdgeOffset = TrackChannelBitEdge(c.svid, a.range);
  int rc = EQkOk;
  // The old bits are cleared first, so a channel for which no bits are asked, or whose generator
  // gives none, has a count of 0.
  c.dataBitCount = 0;
  std::memset(c.dataBits, 0, sizeof c.dataBits);
  const TQkTrackModeState& t = data->trackMode;
  if (t.dataBitsType != kQkDataBitsNone && flag == 1) {
    // A failure here does not stop the programming: the channel is still completed and counted.
    // That is why the callers end their plan only on EQkOutOfBounds and ignore other results.
    rc = GetRelevantBits(data, t.dataBitsType, &c.dataBitCount, c.dataBits, c.svid,
                         &r.snapStart.time);
  }
  u8 coherentClear = 0;
  // The high byte of sampleRate is the row period: 2 ms selects column 1, and columns past the
  // last are clipped to 2.
  const u32 column = (r.sampleRate >> 8) / 2;
  // With the AGC on, the level table is bypassed and the exponent is 0.
  if (t.agc != 0) {
    c.exponent1 = 0;
  } else {
    const u32 row = PowerRow(data, c.svid, type, &coherentClear);
    c.exponent1 = gPowerManagmentTable[row][column < 3 ? column : 2];
  }
  if (coherentClear != 0) c.coherent = 0;
  c.ncoWord = TrackChannelNcoWord(c.doppler);
  *channelCount = static_cast<u16>(k + 1);
  return rc;
}

int GetNextBestSatIndex(TQkAgpsData* data, int start, u32 mask) {
  if (data == nullptr) return -1;
  const TQkAidingList& list = data->snapRequest.aiding;
  const int n = list.count < kQkAidingEntries ? list.count : kQkAidingEntries;
  if (start < 0 || start >= n) return -1;
  // One pass keeps two minima, one over all entries and one over the masked ones. The masked
  // minimum wins whenever it exists, even when an unmasked satellite has a smaller Doppler.
  int best = -1;
  int bestMasked = -1;
  for (int i = start; i < n; ++i) {
    const TQkSatAiding& e = list.entries[i];
    const float d = std::fabs(e.doppler);
    if (best < 0 || d < std::fabs(list.entries[best].doppler)) best = i;
    // The svid range is checked before Bit, so an entry outside it can win only as an unmasked
    // one.
    const bool masked = e.svid >= 1 && e.svid <= kLastSvid && (mask & Bit(e.svid)) != 0;
    if (masked && (bestMasked < 0 || d < std::fabs(list.entries[bestMasked].doppler))) {
      bestMasked = i;
    }
  }
  return bestMasked >= 0 ? bestMasked : best;
}

int SortSatsByPriority(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  if (data->trackMode.halfRangesFactor <= 1) return EQkOk;
  u32 mask = 0;
  for (u32 m : data->trackMode.usedMasks) mask |= m;
  TQkAidingList& list = data->snapRequest.aiding;
  const int n = list.count < kQkAidingEntries ? list.count : kQkAidingEntries;
  // A selection sort by swapping. For A (2000 Hz), B (1500 Hz, used in a fix) and C (-300 Hz), the
  // first step brings B to the front; no used satellite is left then, so the second step takes C
  // and the order is B, C, A.
  for (int i = 0; i < n; ++i) {
    const int b = GetNextBestSatIndex(data, i, mask);
    if (b > 0 && b != i) {
      const TQkSatAiding held = list.entries[i];
      list.entries[i] = list.entries[b];
      list.entries[b] = held;
    }
  }
  return EQkOk;
}

int SingleTrackAidingHelper(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = data->trackMode;
  TQkSnapRequest& r = data->snapRequest;
  t.downloadChannel = 0;
  t.aidedCount = 0;

  u16 chipMax = 0;
  // If the chip gives no limit, 14 is assumed, which the next step cuts to 13.
  if (QkHardwareSnapMaxSats(data->hardware, &r, &chipMax) < 0 || chipMax == 0) {
    chipMax = kMaxPlanSatellites + 1;
  }
  const u32 m = chipMax < kMaxPlanSatellites ? chipMax : kMaxPlanSatellites;
  // f is a local copy: the change to one window at a subframe start below holds for this plan
  // only, and SortSatsByPriority still reads the stored factor.
  u32 f = t.halfRangesFactor;
  u32 budget = m - 1;
  if (f == 1) {
    budget = m - 2;
  } else if (f >= 2 && t.sensitivityMode == kQkSensitivityUltraHigh &&
             r.snapStart.time.seconds % kSubframeS == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aNe,%u", f);
    f = 1;
    budget = m - 2;
  }

  std::memset(r.channels, 0, sizeof r.channels);
  r.aiding = TQkAidingList{};
  int rc = EQkOk;
  if (data->tracking != nullptr) {
    rc = CalcAidingTracking(data->tracking, &r.snapStart.time, 0.0, &r.aiding, 11, 1, 0);
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aNf,%d", rc);
      // A failed prediction leaves an empty list, and the validity check below then decides
      // whether the mode goes on.
      r.aiding.count = 0;
    }
  }
  // The order must be final here, because the candidates kept below are indexes into this list.
  SortSatsByPriority(data);
  u32 aided = 0;
  if (AidingCheckValidity(&r.aiding, data->config.minSatsInEphemeris, nullptr, nullptr, &aided) ==
      EQkSpBadEphemeris) {
    t.aidedCount = static_cast<u8>(aided);
    return EQkExitMode;
  }
  t.aidedCount = static_cast<u8>(aided);

  // The low byte, the gate count, is kept; the high byte becomes the row period. Nine gates give 9
  // + 512 = 521.
  r.sampleRate = static_cast<u16>((r.sampleRate & 0xFFu) | (kQkTrackRowPeriod << 8));
  const u32 gates = r.sampleRate & 0xFFu;
  u8 candidates[kCandidatesMax] = {};
  u32 candidateCount = 0;
  const u32 listed = r.aiding.count < kQkAidingEntries ? r.aiding.count : kQkAidingEntries;
  for (u32 i = 0; i < listed && candidateCount < kCandidatesMax; ++i) {
    const TQkSatAiding& e = r.aiding.entries[i];
    if ((e.flags & kAidedFlags) == 0) continue;
    if (!std::isfinite(e.doppler) || !std::isfinite(e.range)) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aNg,%d", e.svid);
      continue;
    }
    candidates[candidateCount++] = static_cast<u8>(i);
  }

  // A factor of 0 plans like 1 for the room per satellite (no windows are opened for it).
  const u32 room = f <= 2 ? m - 1 : m + 1 - f;
  const u32 perSat = f == 0 ? 1 : f;
  // With m = 13, one window per satellite allows 12 satellites, two windows allow 6 (12 channels)
  // and three allow 3 (9 channels).
  const u32 tracked = candidateCount < room / perSat ? candidateCount : room / perSat;
  u16 count = 0;
  for (u32 s = 0; s < tracked; ++s) {
    const TQkSatAiding& e = r.aiding.entries[candidates[s]];
    const double x = std::fmod(static_cast<double>(e.range), kMsOfLightM) / kChipM;
    // The phase is rounded to the nearest half chip, the gate spacing: 100.3 becomes 100.5.
    const double c = std::floor(2.0 * x + 0.5) / 2.0;
    // Gates reach down from the start. With 9 gates, one window covers c + 2 to c - 2; two cover c
    // + 4 to c and c - 0.5 to c - 4.5; three start at c + 6.5, c + 2 and c - 2.5, so that the
    // middle one is centred on c.
    double starts[3] = {};
    u32 windows = 0;
    if (f == 1) {
      starts[0] = c + (gates - 1) * 0.25;
      windows = 1;
    } else if (f == 2) {
      starts[0] = c + (gates - 1) * 0.5;
      starts[1] = c - 0.5;
      windows = 2;
    } else if (f == 3) {
      starts[0] = c + (gates - 1) * 0.25 + gates * 0.5;
      starts[1] = starts[0] - gates * 0.5;
      starts[2] = starts[1] - gates * 0.5;
      windows = 3;
    } else {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aNh,%u", f);
    }
    for (u32 w = 0; w < windows; ++w) {
      if (count >= kQkCorrChannels) return EQkOk;
      r.channels[count].codePhase = WrapChips(starts[w]);
      // Only the last window of a satellite carries the expected phase, unrounded; the others keep
      // 0 from the clearing above.
      if (w + 1 == windows) r.channels[count].expectedCodePhase = static_cast<float>(x);
      rc = SetSatelliteParams(data, candidates, static_cast<int>(s), 0.0f, 1, kQkChannelTracking,
                              &count);
      if (rc == EQkOutOfBounds) return rc;
    }
  }
  // Channels still free within the budget are offered to the ephemeris download before noise and
  // filler channels are added.
  if (count < budget) EphemerisAidingHelper(data, budget, &count, 0);

  const u8 absent = LowestAbsentSvid(r.aiding);
  const u32 noise = perSat;
  r.noiseReferenceSvid = 0;
  // One noise channel is added per window of a satellite, with a svid that the aiding list does
  // not hold. A snap with HOW bits gets none, and its reference svid stays 0.
  if (t.dataBitsType != kQkDataBitsHow) {
    for (u32 i = 0; i < noise && count < kQkCorrChannels; ++i) AddEmptyChannel(&r.channels[count++], absent);
    r.noiseReferenceSvid = absent;
  }
  u32 pad = 0;
  AlignSatellitesNumber(count, &pad, f);
  t.dummySvid = pad != 0 ? absent : 0;
  for (u32 i = 0; i < pad && count < kQkCorrChannels; ++i) AddEmptyChannel(&r.channels[count++], absent);
  r.channelCount = count;
  r.detectorChannelCount = count;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aNi,%u,%u,%u,%u", tracked, f,
                        count, r.noiseReferenceSvid);
  return EQkOk;
}

int DataBitsType(TQkAgpsData* data, u16, u32 seconds, u32 nanoseconds) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = data->trackMode;
  const TQkSnapRequest& r = data->snapRequest;
  // The type is reset before the first return, so an early exit or a failed frame number leaves no
  // type from an earlier snap.
  t.dataBitsType = kQkDataBitsNone;
  if (r.snapLength < kMinCoherentMs) return EQkOk;
  if ((QkAgpsWordLoad(data->fmState) & kQkFmStateCoarseTimeTracking) != 0) return EQkOk;
  const u32 ms = nanoseconds / kNsPerMs;
  if (t.sensitivityMode == kQkSensitivityUltraHigh && r.gridPeriod == kGridSixSeconds &&
      r.snapLength == kUltraHighSnapMs) {
    t.dataBitsType = kQkDataBitsTlm;
    return EQkOk;
  }
  // Second 12 with 680 ms gets HOW bits; second 12 with 100 ms gets none, because this branch
  // returns without trying the ephemeris.
  if (seconds % kSubframeS == 0) {
    if (ms >= kHowFirstMs && ms < kHowEndMs) t.dataBitsType = kQkDataBitsHow;
    return EQkOk;
  }
  u8 subframe = 0;
  const int rc = CalcFrameNumber(nullptr, seconds, 0, &subframe);
  if (rc < 0) return rc;
  // The first two words of a subframe, TLM and HOW, last 1.2 s, so a start up to 1.280 s into the
  // subframe gets no ephemeris bits.
  if (subframe <= 2 && !(seconds % kSubframeS == 1 && ms <= kEphemerisEarlyMs)) {
    t.dataBitsType = kQkDataBitsEphemeris;
  }
  return EQkOk;
}

int GetRelevantBits(TQkAgpsData* data, u32 type, s32* count, s8* bits, u8 svid,
                    const TQkAgpsTime* time) {
  if (data == nullptr || count == nullptr || bits == nullptr || time == nullptr) {
    return EQkInvalidArgument;
  }
  *count = 0;
  const u8 spoof = static_cast<u8>(data->config.spoofBit);
  u8 valid = 0;
  switch (type) {
    case kQkDataBitsHow:
      return HowDataBitsGenerator1(time->seconds, time->nanoseconds, spoof, bits, &valid, count);
    case kQkDataBitsTlm: {
      u8 tlm = 0;
      u8 how = 0;
      // The TLM word fills the first 30 bits and the HOW the next 30. The count is set only when
      // both words are valid and the checksum step succeeded; otherwise it stays 0 and the written
      // bits must not be used.
      int rc = GetAgpsTLMBits(svid, &data->workTlm, bits, &tlm);
      if (rc >= 0) rc = HowDataBitsGenerator(time->seconds, spoof, bits + 30, &how);
      if (rc >= 0) rc = CalcCheckSum(bits, tlm);
      if (rc >= 0 && tlm != 0 && how != 0) *count = kQkPredictedBytes;
      return rc;
    }
    case kQkDataBitsEphemeris: {
      if ((data->config.bitsEnable & kBitsEnableEphemeris) == 0 || data->adm == nullptr) {
        return EQkOk;
      }
      void* store = nullptr;
      int rc = AdmGetDataPtr(data->adm, kBitsTypeMask, &store);
      if (rc < 0 || store == nullptr) return rc < 0 ? rc : EQkOk;
      const TQkSnapRequest& r = data->snapRequest;
      const u32 length = r.blockLength != 0 ? r.blockLength : r.snapLength;
      // The maintenance thread stores new bits into the same store: the manager's lock keeps
      // the read whole.
      TQkAdmDataHold hold(data->adm);
      return GetEphemerisFrameBits(time->seconds, time->nanoseconds, svid,
                                   static_cast<const TQkBitsData*>(store), bits,
                                   static_cast<s32>(length), count);
    }
    default:
      return EQkOk;
  }
}

int isCoherentIntegration(TQkAgpsData* data, int k, u32 suspectMask, u32 unverifiedMask) {
  if (data == nullptr || k < 0 || k >= kQkCorrChannels) return 0;
  const TQkSnapChannel& c = data->snapRequest.channels[k];
  // The limit itself is not enough: 10 bits stay non-coherent, 11 are integrated coherently.
  if (c.dataBitCount <= kCoherentMinBits) return 0;
  // The two masks concern ephemeris bits only; HOW and TLM bits are accepted without them.
  if (data->trackMode.dataBitsType != kQkDataBitsEphemeris) return 1;
  if (c.svid < 1 || c.svid > kLastSvid) return 0;
  return ((suspectMask | unverifiedMask) & Bit(c.svid)) == 0 ? 1 : 0;
}

int isHaveDataBits(const TQkAgpsTime* time) {
  if (time == nullptr) return 0;
  const u32 ms = time->nanoseconds / kNsPerMs;
  return (time->seconds % kSubframeS == 0 && ms >= kHowFirstMs && ms <= kHowDataLastMs) ? 1 : 0;
}
