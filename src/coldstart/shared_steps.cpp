// Shared routines and small states of the unaided cold start (see the header).
#include "coldstart/shared_steps.h"

#include <cstring>

#include "coldstart/first_position.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/hw_recovery.h"
#include "records/agps_data.h"
#include "tracking/nav_words.h"

namespace {

// Provides small building blocks for the cold start's state machines: keeping the time of the
// current snap block, checking a satellite's decoded time word, compacting raw results, and simple
// conditions and end steps. The conditions only read bits of fmState, while the end steps and the
// reset action clear the bits they have dealt with. The invalid mask and its counter are changed
// atomically.
constexpr u32 kBitsPerWord = 30;
constexpr u32 kSubframeSnapShortMs = 3072;
constexpr u32 kLastSubframeWaitUs = 500000;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

bool Leaving(const TQkAgpsData* d, int previous) {
  return previous == EQkExitMode || QkAgpsAbortGet(d) == 1;
}

}  // namespace

void AutonomousSyncTimeSave(TQkAgpsData* d) {
  if (d == nullptr) return;
  TQkAgpsTime block = d->snapRequest.snapStart.time;
  // The block's time is the snap start plus the blocks before it: 512-ms blocks at index 3 add
  // 1536 ms. The sum is made on a copy, so the snap's own start time stays unchanged.
  QkTimeAddMs(&block, static_cast<s32>(d->snapRequest.blockLength * d->snapBlockIndex));
  TQkColdStartState& s = d->coldStart;
  if (s.ownWeek == 1) {
    const u16 week = s.syncTime.week;
    // With its own week count, the engine ignores the week of the snap time and carries on from
    // the last saved one. Seconds that run backwards mean the week has turned: after 604799, a
    // value of 3 belongs to week + 1. This holds while saves are less than a week apart.
    if (block.seconds < s.syncTime.seconds) {
      block.week = static_cast<u16>(week + 1);
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aWr,%u,%u,%u", week,
                            s.syncTime.seconds, block.seconds);
    } else {
      block.week = week;
    }
  }
  s.syncTime = block;
}

void HowValidation(TQkAgpsData* d, const TQkHowBits* bits, u8 svid, TQkAgpsTime time,
                   s16 bitOffset, u8 mode) {
  if (d == nullptr || bits == nullptr || svid < 1 || svid > 32) return;
  TQkColdStartState& s = d->coldStart;
  const u32 bit = 1u << (svid - 1);
  // A satellite once marked invalid is not examined again here.
  if ((std::atomic_ref<u32>(s.howInvalidMask).load() & bit) != 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aWh,%d", svid);
    return;
  }
  QkTimeAddSec(&time, 1);
  const int margin = mode == 1 ? 0 : 2;
  const int offset = mode == 0 ? 4 : (bitOffset & 0xFF);
  // Mode 0 gives 4 + 30 - 2 - 2 = 30, and positions 30 to 34 are tried. Mode 1 trusts the given
  // offset: with 10 it tries position 38 alone.
  const int start = offset + static_cast<int>(kBitsPerWord) - 2 - margin;
  if (start <= 0) return;
  u8 least = kQkHowStartQuality;
  for (int tried = 0; tried <= 2 * margin; ++tried) {
    const int pos = start + tried;
    const s32 remaining = bits->count - pos;
    int rc = EQkInvalidArgument;
    u8 quality = kQkHowStartQuality;
    if (remaining > 0) {
      TQkAgpsTime decoded{};
      s16 at = 0;
      rc = QKExtractHOWWordOnly(bits->buffer, bits->workSize, &d->decodeLimits, time.seconds,
                                remaining, bits->diffBits + pos,
                                bits->qualities != nullptr ? bits->qualities + pos : nullptr,
                                &decoded, &at, &quality);
    }
    // One position that decodes is enough to accept the satellite, and its mask bit stays clear.
    if (rc == 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aWi,%d,%u,%d", svid,
                            time.seconds, pos);
      return;
    }
    // The lowest quality over the positions tried so far decides. Once it is weak, a failed decode
    // proves nothing, so the satellite is left unmarked.
    if (quality < least) least = quality;
    if (least <= kQkHowWeakQuality) return;  // too weak for a verdict
  }
  std::atomic_ref<u32>(s.howInvalidMask).fetch_or(bit);
  std::atomic_ref<s32>(s.howInvalidCount).fetch_add(1);
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aWj,%d,%u,%d", svid,
                        time.seconds, least);
}

int RemoveSatellitesWithoutEphemeris(TQkRawResults* r, u32 mask) {
  if (r == nullptr) return EQkInvalidArgument;
  const u16 n = r->count > kQkRawMeasurements ? kQkRawMeasurements : r->count;
  u16 kept = 0;
  for (u16 i = 0; i < n; ++i) {
    TQkSatMeasurement& m = r->measurements[i];
    // The range check comes before the shift, which would be undefined for a satellite number
    // outside 1 to 32.
    const bool keep = m.svid >= 1 && m.svid <= 32 && (mask & (1u << (m.svid - 1))) != 0;
    if (!keep) {
      m.svid = 0;
      continue;
    }
    // Kept entries move down within the same array, and the write position never passes the read
    // position. Satellites 3, 9 and 12 with a mask for 3 and 12 become 3 and 12 with a count of 2,
    // and the vacated entry gets svid 0.
    if (kept != i) {
      r->measurements[kept] = m;
      m.svid = 0;
    }
    ++kept;
  }
  r->count = kept;
  return EQkOk;
}

// Only these four fields are written. The others, such as the status, keep what the caller's
// measurement held.
void CopySatelliteToRawResults(TQkSatMeasurement* m, const TQkSatResultsSlot* e) {
  if (m == nullptr || e == nullptr) return;
  m->svid = static_cast<s8>(e->svid);
  m->codePhase = e->codePhase;
  m->doppler = e->doppler;
  m->snr = e->snr;
}

// Opposite of NotInitialPositionCond, except that both give 0 on an abort, so neither branch is
// taken then.
int PassInitialPositionCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateNoFirstPosition) == 0 ? 1 : 0;
}

int NotInitialPositionCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateNoFirstPosition) != 0 ? 1 : 0;
}

int HardwareResetRequiredCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateHardwareResetRequired) != 0 ? 1 : 0;
}

int StateMachineTermination(void*, void*, int previous) { return previous; }

int DownloadSubFrameTermination(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  const u8 index = d->coldStart.requiredSubframe;
  // The snap is over: a first position stored from now on has none to cancel.
  const u32 fm = QkAgpsWordClear(d->fmState, kQkFmStateSubframeSnapPending);
  // The wait lets the last subframe's jobs reach a first position; one already stored needs none.
  if ((fm & kQkFmStateNoFirstPosition) == 0) return previous;
  // The half-second wait applies to subframe index 3 or 4, or to a 3072-ms snap whatever its
  // index.
  if (index == 3 || index == 4 || d->snapRequest.snapLength == kSubframeSnapShortMs) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aWk,%d,%u", index,
                          d->snapRequest.snapLength);
    QkTimeSleep(kLastSubframeWaitUs);
  }
  return previous;
}

// Runs whatever the previous result was, an abort included.
int HardwareReset(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  const int rc = FmHardwareReset(d);
  d->coldStart.searchAttempts = 0;
  // Cleared even if the reset failed, so that the condition does not repeat it until the bit is
  // set again. The failure still reaches the caller through the returned code.
  QkAgpsWordClear(d->fmState, kQkFmStateHardwareResetRequired);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aWl,%d", rc);
  return rc;
}
