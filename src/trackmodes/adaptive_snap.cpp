// Adaptive snap length (see the header).
#include "trackmodes/adaptive_snap.h"
#include "trackmodes/track_common.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "records/tracking.h"

namespace {

using namespace trackcommon;

// Chooses the length of the next tracking snap from recent signal strength and the position error
// estimate. After a snap, AdaptiveSnapGetData stores one SNR from the sorted list in a ring of
// recent values. AdaptiveSnapAdjustLength later takes the lowest of them, compares it with the
// thresholds of the current ladder row and its shorter neighbour, and writes the result to the
// snap request. There is one ladder for coherent and one for non-coherent snaps, each with its own
// current length, and trackMode holds these along with the ring. Rows run from longest to
// shortest, so a lower row index means a longer snap.
constexpr u16 kLadderLengths[kQkAdaptiveLadderRows] = {512, 256, 128, 80, 64};
constexpr u32 kMinAided = 3;
constexpr u32 kMaxAided = 16;
// The range is half open, and an estimate below 1 m does not count as good either.
constexpr float kGoodErrorLowM = 1.0f;
constexpr float kGoodErrorHighM = 6.0f;
constexpr float kDegradedErrorM = 500.0f;
constexpr float kFailedErrorM = 1000.0f;
constexpr u32 kEphemerisBitsEnable = 0x2;
constexpr u32 kVerificationSecond = 8;

// True while the coarse-time bit is clear. The verification, condition and data functions all do
// nothing further without it.
bool Fine(const TQkAgpsData* d) {
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) == 0;
}

const TQkAdaptiveSnapRow* Ladder(const TQkAgpsData* d, u8 coherent) {
  return coherent != 0 ? d->trackMode.coherentLadder : d->trackMode.nonCoherentLadder;
}

u16 CurrentLength(const TQkAgpsData* d, u8 coherent) {
  return static_cast<u16>(coherent != 0 ? d->trackMode.coherentLength
                                        : d->trackMode.nonCoherentLength);
}

// Needs an exact match. A length that is not on the ladder gives -1, which callers must test
// before they index.
int RowOf(const TQkAdaptiveSnapRow* ladder, u16 length) {
  for (u32 i = 0; i < kQkAdaptiveLadderRows; ++i) {
    if (ladder[i].length == length) return static_cast<int>(i);
  }
  return -1;
}

// The history length in use: the setting, at most the 10 slots.
u32 BufferLength(const TQkAgpsData* d) {
  return std::min<u32>(d->adaptiveSnapBufferLength, kQkAdaptiveHistorySlots);
}

// Aided-satellite count clamped into the tables' range; 0 below it.
u32 AidedIndex(const TQkAgpsData* d) {
  // The result indexes adaptiveSnapOK and adaptiveSnapUP directly: 2 satellites give 0, which
  // callers treat as too few, 9 give 9 and 20 give 16.
  const u32 n = d->trackMode.aidedCount;
  if (n < kMinAided) return 0;
  return std::min(n, kMaxAided);
}

const char* Kind(u8 coherent) { return coherent != 0 ? "C" : "NC"; }

// Equal lengths also tell the adjustment that the two ladders are interchangeable, so a change of
// bits mode afterwards needs no conversion.
void SetBoth512(TQkAgpsData* d) {
  d->trackMode.coherentLength = kQkAdaptiveLongestMs;
  d->trackMode.nonCoherentLength = kQkAdaptiveLongestMs;
}

}  // namespace

// AdaptiveSnapAdjustLength calls this while laddersBuilt is 0. SNR settings changed after that
// reach the ladders when this runs again.
int AdaptiveSnapLaddersBuild(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  for (u32 i = 0; i < kQkAdaptiveLadderRows; ++i) {
    t.coherentLadder[i] = {kLadderLengths[i], static_cast<f32>(d->integrationSnrCoherent[i])};
    t.nonCoherentLadder[i] = {kLadderLengths[i],
                              static_cast<f32>(d->integrationSnrNoneCoherent[i])};
  }
  t.laddersBuilt = 1;
  return EQkOk;
}

int AdaptiveSnapHistoryClear(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "AdaptiveSnapHistoryClear", "x1M,%d,%d",
                        t.snrHistoryIndex, t.snrHistoryCount);
  // The slots are overwritten as well as the counters, because the adjustment takes its minimum
  // over the slots without looking at the count.
  std::fill(std::begin(t.snrHistory), std::end(t.snrHistory), kQkAdaptiveHistoryEmpty);
  t.snrHistoryIndex = 0;
  t.snrHistoryCount = 0;
  return EQkOk;
}

int IsSnapEphemerisBitsVerification(const TQkAgpsData* d) {
  if (d == nullptr) return 0;
  if ((d->config.bitsEnable & kEphemerisBitsEnable) == 0 || !Fine(d)) return 0;
  // Matches snaps that start at second 8 or 38 of a minute-aligned time. AdaptiveSnapLengthCond
  // keeps adaptation away from them.
  return d->snapRequest.snapStart.time.seconds % 30 == kVerificationSecond ? 1 : 0;
}

int AdaptiveSnapLengthCond(void*, void* context, int, int) {
  const TQkAgpsData* d = Data(context);
  if (d == nullptr || !Fine(d)) return 0;
  if (d->trackMode.chosenSnapType != kQkTrackSnapTracking) return 0;
  // Snaps longer than the top ladder row are left alone.
  if (d->snapRequest.snapLength > kQkAdaptiveLongestMs) return 0;
  return IsSnapEphemerisBitsVerification(d) == 0 ? 1 : 0;
}

// which selects a row relative to the current length: 0 the longer neighbour, 2 the shorter,
// anything else the row itself. At either end the row stands in for its missing neighbour, so at
// 64 ms a which of 2 returns the threshold of 64 ms. A length off the ladder gives 0.
f32 AdaptiveSnapSNRByIntegrationGet(const TQkAgpsData* d, u8 coherent, int which) {
  if (d == nullptr) return 0.0f;
  const TQkAdaptiveSnapRow* ladder = Ladder(d, coherent);
  const int row = RowOf(ladder, CurrentLength(d, coherent));
  if (row < 0) return 0.0f;
  int pick = row;
  if (which == 2) pick = std::min<int>(row + 1, kQkAdaptiveLadderRows - 1);
  if (which == 0) pick = std::max(row - 1, 0);
  return ladder[pick].minSnr;
}

// Carries the current length of one ladder over to the other by threshold. If the other ladder's
// row asks for 20 and this one holds 15, 18, 22, 26 and 30, the first value of at least 20 is in
// the third row, so the length becomes 128. With no match the fallback stays, the result is 0 and
// thrTo is not written.
int AdaptiveSnapNextIntegrationSwitchBitsModeGet(const TQkAgpsData* d, u8 coherent, u16 fallback,
                                                 u16* length, f32* thrFrom, f32* thrTo) {
  if (d == nullptr || length == nullptr) return EQkInvalidArgument;
  const u8 other = coherent != 0 ? 0 : 1;
  const TQkAdaptiveSnapRow* from = Ladder(d, other);
  const int fromRow = RowOf(from, CurrentLength(d, other));
  const f32 t = fromRow >= 0 ? from[fromRow].minSnr : 0.0f;
  if (thrFrom != nullptr) *thrFrom = t;
  *length = fallback;
  if (fromRow < 0) return 0;
  const TQkAdaptiveSnapRow* to = Ladder(d, coherent);
  for (u32 i = 0; i < kQkAdaptiveLadderRows; ++i) {
    if (to[i].minSnr >= t) {
      *length = to[i].length;
      if (thrTo != nullptr) *thrTo = to[i].minSnr;
      return 1;
    }
  }
  return 0;
}

int GetAdaptiveSnapIntegrationUp(TQkAgpsData* d, f32 snr, f32 threshold, u8 coherent,
                                 u16* length) {
  if (d == nullptr || length == nullptr) return EQkInvalidArgument;
  const TQkTrackModeState& t = d->trackMode;
  // A conversion is needed just when the bits mode changed since the last adjustment and the two
  // lengths differ.
  const bool sameLadder = (t.adaptiveCoherent != 0) == (coherent != 0) ||
                          t.coherentLength == t.nonCoherentLength;
  if (!sameLadder) {
    f32 from = 0.0f;
    f32 to = 0.0f;
    // *length goes in by value as the fallback before it is overwritten, so a failed conversion
    // keeps it. The result is 1 either way.
    AdaptiveSnapNextIntegrationSwitchBitsModeGet(d, coherent, *length, length, &from, &to);
    return 1;
  }
  const TQkAdaptiveSnapRow* ladder = Ladder(d, coherent);
  const int row = RowOf(ladder, *length);
  // Covers both the longest row and a length that is not on the ladder; *length stays as it was.
  if (row <= 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "GetAdaptiveSnapIntegrationUp", "x1P,%d",
                          *length);
    return 0;
  }
  const u16 longer = ladder[row - 1].length;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "GetAdaptiveSnapIntegrationUp",
                        "x1Q,%d,%d,%d,%s,%0.2f,%0.2f", t.coherentLength, t.nonCoherentLength,
                        longer, Kind(coherent), static_cast<double>(snr),
                        static_cast<double>(threshold));
  *length = longer;
  return 1;
}

int AdaptiveSnapAdjustLength(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  if (t.laddersBuilt == 0) AdaptiveSnapLaddersBuild(d);
  // Any data bits type makes the snap coherent, which selects the ladder, the stored length and
  // the minimum used from here on.
  const u8 c = t.dataBitsType != kQkDataBitsNone ? 1 : 0;
  const u16 minimum = c != 0 ? kQkAdaptiveMinCoherentMs : kQkAdaptiveMinNonCoherentMs;

  if (t.trackingSnapCounter == 0) {
    t.adaptiveCoherent = c;
    SetBoth512(d);
    // Old SNR values stay in the slots, but a count of 0 blocks their use in the good case until
    // enough new ones have been stored.
    t.snrHistoryCount = 0;
    return EQkOk;
  }

  const u16 current = CurrentLength(d, c);
  u16 next = current;
  const u32 buffer = BufferLength(d);
  f32 h = 0.0f;
  if (buffer != 0) {
    // The minimum makes the weakest recent snap decide, so one strong snap cannot shorten the
    // length by itself.
    h = *std::min_element(t.snrHistory, t.snrHistory + buffer);
    if (h == kQkAdaptiveHistoryEmpty) h = 0.0f;
  }

  const u32 n = AidedIndex(d);
  // With too few aided satellites the tables do not apply, and the current length goes on to the
  // final step.
  if (n != 0) {
    const u32 ok = d->adaptiveSnapOK[n];
    const u32 up = d->adaptiveSnapUP[n];
    const u32 listed = d->trackingSnr.count;
    // A context without a tracking solution has no usable fix.
    const f32 e = d->tracking != nullptr ? d->tracking->errorEstimate : kFailedErrorM;
    const bool good = e >= kGoodErrorLowM && e < kGoodErrorHighM && listed >= ok;
    if (good) {
      // A decision waits for a full ring. Changes made here do not clear it, so the next call can
      // act on much the same values.
      if (buffer != 0 && t.snrHistoryCount >= buffer) {
        const f32 down = AdaptiveSnapSNRByIntegrationGet(d, c, 2);
        const f32 own = AdaptiveSnapSNRByIntegrationGet(d, c, 1);
        if (h > down && current > minimum) {
          if (c != t.adaptiveCoherent && t.coherentLength != t.nonCoherentLength) {
            AdaptiveSnapNextIntegrationSwitchBitsModeGet(d, c, current, &next, nullptr, nullptr);
          } else {
            const TQkAdaptiveSnapRow* ladder = Ladder(d, c);
            const int row = RowOf(ladder, current);
            const u16 shorter =
                row >= 0 && row + 1 < static_cast<int>(kQkAdaptiveLadderRows)
                    ? ladder[row + 1].length
                    : current;
            // From 256 the candidate is 128. A candidate below the minimum is dropped and the
            // length holds; on the last row the candidate is the current length.
            if (shorter < minimum) {
              qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "x1N,%d", shorter);
            } else {
              next = shorter;
            }
          }
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__,
                                "x1O,%d,%d,%d,%s,%0.2f,%0.2f", t.coherentLength,
                                t.nonCoherentLength, next, Kind(c), static_cast<double>(h),
                                static_cast<double>(down));
        } else if (h <= own && current < kQkAdaptiveLongestMs) {
          // An SNR above the row's own threshold but not above that of the shorter row changes
          // nothing, which keeps the length from swinging between two rows.
          GetAdaptiveSnapIntegrationUp(d, h, own, c, &next);
        }
      }
    } else if ((e >= kDegradedErrorM && e < kFailedErrorM) || listed >= up) {
      if (current < kQkAdaptiveLongestMs) {
        // This path does not wait for a full ring. The history is cleared afterwards because its
        // values were measured at the old length.
        GetAdaptiveSnapIntegrationUp(d, h, AdaptiveSnapSNRByIntegrationGet(d, c, 1), c, &next);
        AdaptiveSnapHistoryClear(d);
        if (listed < up) {
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "x1F,%d", next);
        } else {
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "x1G,%d,%d,%d", next,
                                listed, up);
        }
      }
    } else {
      // Estimates from 500 to just below 1000 were handled above, so the first test is left with
      // exactly 1000, the value used when there is no tracking solution.
      if ((e > kDegradedErrorM && e <= kFailedErrorM) || current < kQkAdaptiveLongestMs) {
        // Goes straight to the top and returns early, so both request fields are set here and
        // adaptiveCoherent keeps its value.
        SetBoth512(d);
        d->snapRequest.snapLength = kQkAdaptiveLongestMs;
        d->snapRequest.requestedLength = kQkAdaptiveLongestMs;
        AdaptiveSnapHistoryClear(d);
        if (e == kFailedErrorM) {
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "x1E,%f,%d,%d,%d",
                                static_cast<double>(e), current, listed, up);
        } else {
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "x1D,%d,%d,%d", current,
                                listed, up);
        }
        return EQkOk;
      }
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "x1C,%d,%d,%d", current,
                            listed, up);
      return EQkOk;
    }
  }

  if (next < minimum) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "x1B,%d,%d", next, minimum);
    next = minimum;
  }
  // The mode is kept so that the next call can notice a change. The other mode's length is left as
  // it was, and a conversion starts from it.
  t.adaptiveCoherent = c;
  d->snapRequest.snapLength = next;
  d->snapRequest.requestedLength = next;
  if (c != 0) {
    t.coherentLength = next;
  } else {
    t.nonCoherentLength = next;
  }
  return EQkOk;
}

int AdaptiveSnapGetData(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (previous == EQkExitMode || QkAgpsAbortGet(d) == 1) return EQkExitMode;
  TQkTrackModeState& t = d->trackMode;
  if (t.powerSaveBetweenSnaps != 1 || t.trackingSnapCounter == 0 || !Fine(d)) return EQkOk;
  const u32 n = AidedIndex(d);
  if (n == 0) {
    AdaptiveSnapHistoryClear(d);
    return EQkOutOfBounds;
  }
  const u32 k = d->adaptiveSnapOK[n];
  const u32 listed = std::min<u32>(d->trackingSnr.count, kQkTrackingSnrEntries);
  // A k below 3 is refused along with a short list, which also keeps k - 1 from wrapping when the
  // table holds 0.
  if (listed < k || k < kMinAided) {
    AdaptiveSnapHistoryClear(d);
    return EQkOk;
  }
  // Has to come before the read, because k - 1 is a place in the sorted order: with k = 5 the
  // fifth entry is recorded.
  SortTrackingSNRListBySnr(d);
  const f32 snr = d->trackingSnr.entries[k - 1].snr;
  // A NaN would spoil the minimum, as comparisons with it are false, so the snap adds nothing to
  // the ring.
  if (!std::isfinite(snr)) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "x1K,%d",
                          d->trackingSnr.entries[k - 1].svid);
    return EQkOk;
  }
  const u32 buffer = BufferLength(d);
  if (buffer == 0) return EQkOk;
  // The index can lie past the end if the buffer setting has shrunk since the last snap.
  if (t.snrHistoryIndex >= buffer) t.snrHistoryIndex = 0;
  t.snrHistory[t.snrHistoryIndex] = snr;
  ++t.snrHistoryCount;
  t.snrHistoryIndex = static_cast<u8>((t.snrHistoryIndex + 1) % buffer);
  return EQkOk;
}
