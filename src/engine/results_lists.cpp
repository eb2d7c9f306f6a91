// The mode machines' library over results (see the header).
#include "engine/results_lists.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "common/comm/comm_mgr.h"
#include "engine/fm_update.h"
#include "engine/messages.h"
#include "dsp/complex_types.h"
#include "position/geodesy.h"
#include "tracking/compress_raw.h"

namespace {

// Keeps the lists that the engine consults between snaps: aiding entries, raw results, the
// per-satellite results list, SNR estimates, download requests and decoding slots. Aiding flags
// drive the first group of functions, which count, check or reorder satellites by the ephemeris
// they have. The results list is shared between threads under satResultsLock, and its count must
// match the occupied slots. Decoded ephemeris passes from a slot claimed by FindDataIndex through
// SendEphemerisDataToAdm into the stored set, and DeleteExtractedData frees the slot again. Counts
// read from lists are clamped to the array size before use.
constexpr u16 kEphemerisAny = kQkAidingEphemeris | kQkAidingSaEphemeris;     // 0x11
constexpr u16 kAidedAny = kEphemerisAny | kQkAidingFurther;                   // 0x15
// One second below the removal limit, so a result accepted by QkSatellitesResultsListAdd is not
// dropped for its age by the removal that follows in QkRefreshSatellitesResultsList.
constexpr s32 kResultsListMaxAgeS = 44;
constexpr u32 kResultsListLimitS = 45;
constexpr int kDownloadKinds = 8;

bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }
u32 Bit(int svid) { return 1u << (svid - 1); }

// The first entry with this satellite wins; a later duplicate is never looked at.
const TQkSatAiding* FindAiding(const TQkAidingList* list, int svid) {
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    if (list->entries[i].svid == svid) return &list->entries[i];
  }
  return nullptr;
}

// Logs up to eight satellites of one group after its count, the requirement and the total.
void LogGroup(const char* format, const int* svids, int n, u32 required, u32 total) {
  // Unused places are logged as 0. The count n is logged in full even when it exceeds the eight
  // satellites shown.
  int s[8] = {};
  for (int i = 0; i < n && i < 8; ++i) s[i] = svids[i];
  qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "AidingCheckValidity", format, n,
                        static_cast<int>(required), static_cast<int>(total), s[0], s[1], s[2],
                        s[3], s[4], s[5], s[6], s[7]);
}

bool OverLimit(double value, double limit) { return !(value < limit); }  // NaN is over

// Stores one measurement in its satellite's slot; true when the slot was free.
bool StoreSlot(TQkSatResultsList* list, const TQkSatMeasurement& m, const TQkAgpsTime& time) {
  // The slot is svid - 1, so callers must have checked the range 1 to 32, and they hold
  // satResultsLock around the call.
  TQkSatResultsSlot& slot = list->slots[m.svid - 1];
  // Read before the slot is overwritten: callers raise the list's count on true, and an occupied
  // slot must not be counted twice.
  const bool wasFree = slot.svid == 0;
  slot.svid = static_cast<u8>(m.svid);
  slot.codePhase = m.codePhase;
  slot.doppler = m.doppler;
  slot.snr = m.snr;
  slot.time = time;
  return wasFree;
}

}  // namespace

// Sorts each listed satellite into one group, self-assisted before broadcast before further, and
// compares the sum with the requirement. Two broadcast, one further and one self-assisted give 4,
// which fails a requirement of 5. The optional outputs are filled in even when the check fails.
int AidingCheckValidity(const TQkAidingList* list, u32 required, u32* broadcastMaskOut,
                        u32* selfAssistedMaskOut, u32* countOut) {
  if (list == nullptr) return EQkInvalidArgument;
  int broadcast[kQkAidingEntries], further[kQkAidingEntries], self[kQkAidingEntries];
  int nb = 0, nf = 0, ns = 0;
  u32 broadcastMask = 0, selfMask = 0;
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatAiding& e = list->entries[i];
    if (!ValidSvid(e.svid)) continue;
    // An entry carrying both ephemeris flags counts as self-assisted alone, so the two masks
    // differ unless a satellite is listed twice.
    if ((e.flags & kQkAidingSaEphemeris) != 0) {
      self[ns++] = e.svid;
      selfMask |= Bit(e.svid);
    } else if ((e.flags & kQkAidingEphemeris) != 0) {
      broadcast[nb++] = e.svid;
      broadcastMask |= Bit(e.svid);
    } else if ((e.flags & kQkAidingFurther) != 0) {
      // Further satellites add to the total but appear in neither mask, so the total can exceed
      // the bits set in both.
      further[nf++] = e.svid;
    }
  }
  const u32 total = static_cast<u32>(nb + nf + ns);
  if (broadcastMaskOut != nullptr) *broadcastMaskOut = broadcastMask;
  if (selfAssistedMaskOut != nullptr) *selfAssistedMaskOut = selfMask;
  if (countOut != nullptr) *countOut = total;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "AidingCheckValidity", "c1C,%d,%d,%d,%d,%d",
                        n, nb, nf, ns, static_cast<int>(required));
  if (nb > 0) LogGroup("dX,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", broadcast, nb, required, total);
  if (nf > 0) LogGroup("dW,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", further, nf, required, total);
  if (ns > 0) LogGroup("dV,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", self, ns, required, total);
  if (total >= required) return EQkOk;
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "AidingCheckValidity", "dB,%d,%d,%d,%d,%d",
                        static_cast<int>(total), static_cast<int>(required), nb, nf, ns);
  return EQkSpBadEphemeris;
}

// Stricter than AidingCheckValidity: an entry with only the further flag does not count towards
// the requirement.
int AidingCheckEphemValidity(const TQkAidingList* list, u32 required) {
  if (list == nullptr) return EQkInvalidArgument;
  u32 count = 0;
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    if ((list->entries[i].flags & kEphemerisAny) != 0) ++count;
  }
  if (count >= required) return EQkOk;
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "AidingCheckEphemValidity", "aIh,%d,%d",
                        static_cast<int>(count), static_cast<int>(required));
  return EQkSpBadEphemeris;
}

// Returns the entry's index, not a yes or no: 0 is a valid hit and callers must test for a
// negative value. The first entry of the satellite decides, even if a later duplicate has the
// almanac flag.
int IsAidingByAlmanac(int svid, const TQkAidingList* list) {
  if (list == nullptr) return -1;
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    if (list->entries[i].svid == svid) {
      return (list->entries[i].flags & kQkAidingAlmanac) != 0 ? i : -1;
    }
  }
  qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "IsAidingByAlmanac", "aIc,%d", svid);
  return -1;
}

// Adds bits to the mask without clearing it, so the caller sets the starting value.
int AddValidEphemerisMask(TQkAgpsData* d, u32* maskInOut) {
  if (d == nullptr || maskInOut == nullptr) return EQkInvalidArgument;
  const TQkAidingList& list = d->snapRequest.aiding;
  const u16 n = std::min<u16>(list.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatAiding& e = list.entries[i];
    if (ValidSvid(e.svid) && (e.flags & kAidedAny) != 0) *maskInOut |= Bit(e.svid);
  }
  return EQkOk;
}

// The three counters are increased, not set, so the caller must zero them first. The first two add
// up to the entries seen; the third overlaps them, as an entry with only the further flag raises
// both the second and the third.
int CalculateNumSatsInAiding(TQkAidingList list, u32* withEphemerisOut, u32* withoutOut,
                             u32* furtherOut) {
  if (withEphemerisOut == nullptr || withoutOut == nullptr || furtherOut == nullptr) {
    return EQkInvalidArgument;
  }
  const u16 n = std::min<u16>(list.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    const u16 flags = list.entries[i].flags;
    if ((flags & kEphemerisAny) != 0) {
      ++*withEphemerisOut;
    } else {
      ++*withoutOut;
    }
    if ((flags & kQkAidingFurther) != 0) ++*furtherOut;
  }
  return EQkOk;
}

// Counts measurements rather than satellites, so a satellite measured twice counts twice.
int CalculateNumSatsWithEphemerisInSnap(const TQkRawResults* results, const TQkAidingList* list,
                                        u32* countOut) {
  if (results == nullptr || list == nullptr || countOut == nullptr) return EQkInvalidArgument;
  u32 count = 0;
  const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatAiding* a = FindAiding(list, results->measurements[i].svid);
    if (a != nullptr && (a->flags & kAidedAny) != 0) ++count;
  }
  *countOut = count;
  return EQkOk;
}

// Puts aided satellites first, each group by falling elevation, and cuts the list to max entries.
// Ties keep their order because the sort is stable. With 12 entries and max 8, the four ranked
// last are lost.
int SortByEphemerisAndElavation(TQkAidingList* list, u32 max) {
  if (list == nullptr) return EQkInvalidArgument;
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  TQkSatAiding sorted[kQkAidingEntries];
  std::copy(list->entries, list->entries + n, sorted);
  std::stable_sort(sorted, sorted + n, [](const TQkSatAiding& a, const TQkSatAiding& b) {
    const bool aa = (a.flags & kAidedAny) != 0;
    const bool ba = (b.flags & kAidedAny) != 0;
    // The aided test outranks elevation: an aided satellite at 10 degrees comes before an unaided
    // one at 80.
    if (aa != ba) return aa;
    return a.elevation > b.elevation;
  });
  const u32 kept = std::min<u32>({n, max, static_cast<u32>(kQkAidingEntries)});
  // Clearing the whole array first leaves no stale entries behind the new count.
  std::memset(list->entries, 0, sizeof list->entries);
  std::copy(sorted, sorted + kept, list->entries);
  list->count = static_cast<u16>(kept);
  return EQkOk;
}

// Packs aided measurements from the front and listed but unaided ones from the back, in reverse
// order; satellites missing from the list are dropped. With 6 aided, 3 unaided and 1 unlisted,
// count becomes 6 and unaidedCount 3. The two ends cannot meet, since no more measurements are
// read than the array holds.
int SortResultsByEphemeris(TQkRawResults* results, const TQkAidingList* list) {
  if (results == nullptr || list == nullptr) return EQkInvalidArgument;
  const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
  TQkSatMeasurement out[kQkRawMeasurements] = {};
  int front = 0;
  int back = kQkRawMeasurements - 1;
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = results->measurements[i];
    const TQkSatAiding* a = FindAiding(list, m.svid);
    if (a == nullptr) {
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "SortResultsByEphemeris", "xD,%d",
                            m.svid);
    } else if ((a->flags & kAidedAny) != 0) {
      out[front++] = m;
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "SortResultsByEphemeris", "xE,%d",
                            m.svid);
      out[back--] = m;
    }
  }
  std::copy(out, out + kQkRawMeasurements, results->measurements);
  // count now covers the front part alone, so the unaided ones are found only from the array's
  // end. A second call would read just the front part and clear the rest.
  results->count = static_cast<u16>(front);
  results->unaidedCount = static_cast<u16>(kQkRawMeasurements - 1 - back);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SortResultsByEphemeris", "e1n,%d,%d,%d", n,
                        front, results->unaidedCount);
  return EQkOk;
}

// The index is 1-based and picks the k-th shortest integration length. For 80, 1024 and 256 ms,
// index 2 gives 256, and an index beyond the count gives the longest, 1024. The results themselves
// are not reordered.
int SortAndGetIntegLengthByIndex(const TQkRawResults* results, u32 index) {
  const u16 n = results == nullptr ? 0 : std::min<u16>(results->count, kQkRawMeasurements);
  if (index == 0 || n == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "SortAndGetIntegLengthByIndex",
                          "c4p,%d,%d", static_cast<int>(index), n);
    return 0;
  }
  s16 lengths[kQkRawMeasurements];
  for (u16 i = 0; i < n; ++i) lengths[i] = results->measurements[i].integrationMs;
  std::sort(lengths, lengths + n);
  const u32 k = std::min<u32>(index, n);
  qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "SortAndGetIntegLengthByIndex", "c4p,%d,%d",
                        static_cast<int>(index), lengths[k - 1]);
  return lengths[k - 1];
}

// Subtracts the shift and wraps each code phase back into one code period. A phase of 0.5 with a
// shift of 1.023 becomes -0.523 and then 1022.477.
int UpdateSnapResults(TQkRawResults* results, double shiftChips) {
  if (results == nullptr) return EQkInvalidArgument;
  const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    double c = results->measurements[i].codePhase - shiftChips;
    if (c < 0) c += kQkCaCodeLength;
    c = std::fmod(c, static_cast<double>(kQkCaCodeLength));
    // Needed for shifts longer than one period: -1500 is -477 after the first addition, fmod
    // leaves it negative, and this step gives 546.
    if (c < 0) c += kQkCaCodeLength;
    results->measurements[i].codePhase = static_cast<float>(c);
  }
  return EQkOk;
}

// Gives the amount CalcAvgSnr adds to a measured SNR. Kind 0 gets 18 whatever the length; other
// kinds depend on the exact integration length, and a length not listed adds nothing.
int CalculateSNRfactor(const TQkSatMeasurement* measurement, u32 integrationMs) {
  if (measurement == nullptr) return 0;
  if (measurement->kind == 0) return 18;
  switch (integrationMs) {
    case 64: return 13;
    case 80: return 12;
    case 128: return 10;
    case 256:
    case 512:
    case 1280: return 7;
    case 1024: return 1;
    default: return 0;
  }
}

// Rebuilds the tracking SNR list and averages the stronger satellites. At 80 ms, a kind 0
// measurement of 5 becomes 23 and enters the mean, while another kind becomes 17 and is listed but
// not averaged.
int CalcAvgSnr(TQkAgpsData* d, const TQkRawResults* results, float* meanOut, u32* countOut) {
  if (d == nullptr || results == nullptr) return EQkInvalidArgument;
  std::memset(&d->trackingSnr, 0, sizeof d->trackingSnr);
  double sum = 0;
  u32 count = 0;
  const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = results->measurements[i];
    if (!ValidSvid(m.svid)) continue;
    const float snr = m.snr + static_cast<float>(CalculateSNRfactor(&m, results->integrationMs));
    // A full list stops taking entries, but the mean still covers the remaining satellites.
    if (d->trackingSnr.count < kQkTrackingSnrEntries) {
      d->trackingSnr.entries[d->trackingSnr.count++] = {static_cast<u8>(m.svid), snr};
    }
    if (snr >= 18) {
      sum += snr;
      ++count;
    }
  }
  if (countOut != nullptr) *countOut = count;
  // The mean is left unwritten when no satellite reaches 18, so the caller must preset it or check
  // the count.
  if (meanOut != nullptr && count != 0) *meanOut = static_cast<float>(sum / count);
  return EQkOk;
}

// Strongest first, in place. CalcAvgSnr refills the list in measurement order, so the sort has to
// be repeated after it.
int SortTrackingSNRListBySnr(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackingSnrList& list = d->trackingSnr;
  const u8 n = std::min<u8>(list.count, kQkTrackingSnrEntries);
  std::stable_sort(list.entries, list.entries + n,
                   [](const TQkSnrEntry& a, const TQkSnrEntry& b) { return a.snr > b.snr; });
  return EQkOk;
}

// Produces one SNR estimate per aiding entry from the last estimate and the new measurement. The
// array is rewritten in aiding-list order and its unused tail cleared, so it must hold
// kQkSnrEstimates entries however small count is.
int UpdateHardwareScaleFactorSNR(u8 count, TQkSnrEstimate* estimates, const TQkRawResults* results,
                                 TQkAgpsData* d) {
  if (estimates == nullptr || results == nullptr || d == nullptr || count > kQkSnrEstimates) {
    return EQkInvalidArgument;
  }
  if (results->integrationMs == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "UpdateHardwareScaleFactorSNR", "c2E");
    return EQkOutOfBounds;
  }
  TQkSnrEstimate previous[kQkSnrEstimates];
  // Old estimates are looked up by satellite while new ones are written by list position, so
  // without this copy an old value could be overwritten before it is read.
  std::copy(estimates, estimates + count, previous);
  const TQkAidingList& list = d->snapRequest.aiding;
  const u16 listed = std::min<u16>(list.count, kQkSnrEstimates);
  for (u16 i = 0; i < listed; ++i) {
    const TQkSatAiding& sat = list.entries[i];
    float p = 0;
    for (u8 k = 0; k < count; ++k) {
      if (previous[k].svid == sat.svid) p = previous[k].snr;
    }
    // An old estimate of exactly 0 is treated as none, which also covers the cleared tail entries.
    const bool hasPrevious = p != 0;
    const bool aided = (sat.flags & (kEphemerisAny | kQkAidingFurther)) != 0;
    const TQkSatMeasurement* m = nullptr;
    const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
    for (u16 k = 0; k < n; ++k) {
      // There is no early exit here, so the last measurement of a duplicated satellite is the one
      // used.
      if (results->measurements[k].svid == sat.svid) m = &results->measurements[k];
    }
    float estimate = 0;
    if (m != nullptr) {
      const float t = m->kind != 0 ? m->snr - 15.0515f : m->snr;
      if (!hasPrevious) {
        estimate = t;
      } else if (m->status == kQkMeasNotFound) {
        // A satellite that was searched for but not found has its estimate raised, up to a
        // ceiling: 20 becomes 38, and 30 becomes 42.
        estimate = std::min(p + 18.0f, 42.0f);
      } else if (t > p) {
        // A stronger value is taken over at once, a weaker one is blended in. With an old estimate
        // of 20, a new 30 gives 30 and a new 15 gives 0.3 * 15 + 0.7 * 20 = 18.5.
        estimate = t;
      } else if (t > 13) {
        estimate = 0.3f * t + 0.7f * p;
      } else {
        // 3.9 is 0.3 * 13, so weak measurements act as if they were 13 and the formula joins the
        // branch above without a jump. An old 20 gives 17.9, and repeated steps settle at 13.
        estimate = 0.7f * p + 3.9f;
      }
    } else if (!hasPrevious) {
      // Without measurement or old estimate, an aided satellite starts at the 42 ceiling and an
      // unaided one at 0.
      estimate = aided ? 42.0f : 0.0f;
    } else {
      // An aided satellite that was not measured drifts towards 13, while an unaided one keeps its
      // old estimate.
      estimate = aided ? 0.7f * p + 3.9f : p;
    }
    estimates[i] = {static_cast<u8>(sat.svid), estimate};
  }
  for (u16 i = listed; i < kQkSnrEstimates; ++i) estimates[i] = {};
  d->snrEstimateCount = static_cast<u8>(listed);
  return EQkOk;
}

// Tells how many satellites are missing to the next step of the mode's table. For 11 satellites,
// modes 0 and 1 give 13 - 11 = 2 and higher modes give 14 - 11 = 3; beyond the last step the
// answer is 0.
int AlignSatellitesNumber(u32 n, u32* missingOut, u32 mode) {
  if (missingOut == nullptr) return EQkInvalidArgument;
  static constexpr u32 kLow[] = {7, 10, 13};
  static constexpr u32 kHigh[] = {10, 14};
  const u32* first = mode < 2 ? kLow : kHigh;
  const u32* last = mode < 2 ? kLow + 3 : kHigh + 2;
  *missingOut = 0;
  for (const u32* v = first; v != last; ++v) {
    if (*v >= n) {
      *missingOut = *v - n;
      break;
    }
  }
  return EQkOk;
}

// Frees slots that are too old or exceed the number to keep, then recounts the list. It takes no
// lock, so for the shared list the caller must hold satResultsLock, as
// QkRefreshSatellitesResultsList does.
int SatellitesResultsListRemove(TQkSatResultsList* list, const TQkAgpsTime* time, u32 allowance,
                                u32 limit) {
  if (list == nullptr || time == nullptr) return EQkInvalidArgument;
  u8 kept = 0;
  for (TQkSatResultsSlot& slot : list->slots) {
    if (slot.svid == 0) continue;
    s32 age = 0;
    QkTimeDiffSec(time, &slot.time, &age);
    // The allowance is taken off only from ages above it. With allowance 10 and limit 45, an age
    // of 50 counts as 40 and stays, 60 counts as 50 and goes, and 8 remains 8.
    if (age > static_cast<s32>(allowance)) age -= static_cast<s32>(allowance);
    // Slots are visited in satellite order, so when too many are fresh enough the higher satellite
    // numbers are the ones dropped.
    if (age > static_cast<s32>(limit) || kept >= kQkSatResultsKept) {
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "SatellitesResultsListRemove",
                            "aHA,%d,%d,%d,%d", slot.svid, age, static_cast<int>(limit), kept);
      slot = TQkSatResultsSlot{};
    } else {
      ++kept;
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "SatellitesResultsListRemove",
                            "aHz,%d,%d,%d,%d,%d", slot.svid, age, static_cast<int>(limit), kept,
                            static_cast<int>(allowance));
    }
  }
  list->count = kept;
  return EQkOk;
}

// Stores the measurements under the results' own time, not the time passed in, which serves only
// to judge age. Results that are empty or older than 44 s are skipped and still reported as
// success.
int QkSatellitesResultsListAdd(TQkAgpsData* d, const TQkRawResults* results,
                               const TQkAgpsTime* time) {
  if (d == nullptr || results == nullptr || time == nullptr) return EQkInvalidArgument;
  const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
  if (n == 0) return EQkOk;
  s32 age = 0;
  QkTimeDiffSec(time, &results->time, &age);
  if (age > kResultsListMaxAgeS) return EQkOk;
  QkLock(d->satResultsLock);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = results->measurements[i];
    if (!ValidSvid(m.svid)) continue;
    // A satellite already listed is overwritten and the count stays as it is.
    if (StoreSlot(&d->satResults, m, results->time)) {
      ++d->satResults.count;
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "QkSatellitesResultsListAdd", "aHy,%d",
                            m.svid);
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "QkSatellitesResultsListAdd", "aHx,%d",
                            m.svid);
    }
  }
  return QkLockRelease(d->satResultsLock);
}

// Adds the new results, then prunes against the same time.
int QkRefreshSatellitesResultsList(TQkAgpsData* d, const TQkRawResults* results,
                                   const TQkAgpsTime* time) {
  int rc = QkSatellitesResultsListAdd(d, results, time);
  if (rc < 0) return rc;
  // The add has already taken and released the lock itself, so it is taken anew here, and another
  // thread may change the list between the two steps.
  QkLock(d->satResultsLock);
  rc = SatellitesResultsListRemove(&d->satResults, time, 0, kResultsListLimitS);
  QkLockRelease(d->satResultsLock);
  return rc;
}

// Stores measurements with their time moved by offsetMs. Unlike QkSatellitesResultsListAdd it does
// not look at age, but it leaves out skipSvid, satellites not found and those whose SNR is not
// above the threshold.
int QkSatellitesResultsListUpdate(TQkAgpsData* d, const TQkRawResults* results, s32 offsetMs,
                                  int skipSvid, float threshold) {
  if (d == nullptr || results == nullptr) return EQkInvalidArgument;
  TQkAgpsTime time = results->time;
  QkTimeAddMs(&time, offsetMs);
  const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
  QkLock(d->satResultsLock);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = results->measurements[i];
    if (!ValidSvid(m.svid) || m.svid == skipSvid || m.status == kQkMeasNotFound) continue;
    if (!(m.snr > threshold)) continue;
    if (StoreSlot(&d->satResults, m, time)) ++d->satResults.count;
  }
  return QkLockRelease(d->satResultsLock);
}

// Moves the times of the occupied slots by the same correction, so that ages computed against the
// corrected clock stay right. Free slots are skipped and remain zeroed.
int QkSatellitesListBiasUpdate(TQkAgpsData* d, s32 biasNs, s32 biasMs, double seconds) {
  if (d == nullptr) return EQkInvalidArgument;
  QkLock(d->satResultsLock);
  for (TQkSatResultsSlot& slot : d->satResults.slots) {
    if (slot.svid != 0) ClkAddBias(&slot.time, biasNs, biasMs, seconds);
  }
  QkLockRelease(d->satResultsLock);
  qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, "QkSatellitesListBiasUpdate", "aHu,%d,%d,%f",
                        biasNs, biasMs, seconds);
  return EQkOk;
}

int FmSatResultsListClear(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  QkLock(d->satResultsLock);
  // Slots and count are cleared together under the lock, so no reader that takes it sees a count
  // without its slots.
  std::memset(&d->satResults, 0, sizeof d->satResults);
  return QkLockRelease(d->satResultsLock);
}

// Hands out a copy taken under the lock, which the caller can then read without holding it.
int QkSatellitesResultsListGet(TQkAgpsData* d, TQkSatResultsList* out) {
  if (d == nullptr || out == nullptr) return EQkInvalidArgument;
  QkLock(d->satResultsLock);
  *out = d->satResults;
  return QkLockRelease(d->satResultsLock);
}

int CheckDopsLimits(double a, double b, double c, double limitA, double limitB, double limitC) {
  return (OverLimit(a, limitA) || OverLimit(b, limitB) || OverLimit(c, limitC)) ? 1 : 0;
}

// Judges two sets of DOPs, index 0 and index 1. If set 0 fails but set 1 passes, the position is
// accepted and regressionMode becomes 4; if both fail, an error is returned before the later
// requests are touched. A nonzero skip only logs the values.
int CheckInitialPositionDops(TQkAgpsData* d, u32 type, const double position[3], u8 skip,
                             const double dopA[2], const double dopB[2], const double dopC[2]) {
  static const char* const kFn = "CheckInitialPositionDops";
  if (d == nullptr || position == nullptr || dopA == nullptr || dopB == nullptr ||
      dopC == nullptr) {
    return EQkInvalidArgument;
  }
  const double gdop = d->gdopLimit, hdop = d->hdopLimit, vdop = d->vdopLimit;
  const bool four = type == 4;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aHH,%d,%0.2f,%0.2f,%0.2f,%0.2f,%0.2f,%0.2f",
                        static_cast<int>(type), dopA[0], dopB[0], dopC[0], dopA[1], dopB[1],
                        dopC[1]);
  if (skip != 0) return EQkOk;
  // Type 4 is held to a fixed 7.0 for set 0, while set 1 uses the configured limits for every
  // type.
  if (CheckDopsLimits(dopA[0], dopC[0], dopB[0], four ? 7.0 : gdop, four ? 7.0 : hdop,
                      four ? 7.0 : vdop) == 1) {
    if (CheckDopsLimits(dopA[1], dopC[1], dopB[1], gdop, hdop, vdop) == 1) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aHF,%f,%f,%f", position[0],
                            position[1], position[2]);
      return EQkGeneralError;
    }
    d->regressionMode = 4;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aHG,%d,%0.2f,%0.2f,%0.2f,%0.2f",
                          static_cast<int>(type), dopA[0], dopB[0], dopC[0], dopB[1]);
  }
  if (d->extraSnapCounter == 2) {
    d->furtherSnaps = 0;
    // The levels are tried from 3 down, and the first whose limit is reached is kept. With limits
    // 2, 4 and 6 for levels 1 to 3 and a worst value of 5, level 3 passes and furtherSnaps becomes
    // 2.
    for (int level = 3; level >= 1; --level) {
      const double limit = d->extraSnapDopLimit[level - 1];
      if (CheckDopsLimits(dopA[1], dopC[1], dopB[1], limit, limit, limit) == 1) {
        d->furtherSnaps = static_cast<u8>(level);
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "e13,%0.2f,%d", limit, level);
        break;
      }
    }
  }
  if (type <= d->maxSatForDopLimit) {
    const double limit = type == 3 ? d->hdopLimit3Sats : d->hdopLimit4Sats;
    if (!(dopB[1] <= limit)) {  // NaN counts as over
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aHE,%d,%f,%f",
                            static_cast<int>(type), dopB[1], limit);
      d->navResetPending = 1;
      // The request carries the satellite number one above the current type, so type 3 asks for 4.
      d->navResetRequest = static_cast<u16>(type + 1);
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aHD,%d", d->navResetRequest);
    }
  }
  return EQkOk;
}

// A 30 s frame has five subframes of 6 s, numbered from 0 here: second 47 is 17 s into its frame
// and gives 2.
int CalcFrameNumber(void*, u32 seconds, u32, u8* subframeOut) {
  if (subframeOut == nullptr) return EQkInvalidArgument;
  *subframeOut = static_cast<u8>((seconds % 30) / 6);
  return EQkOk;
}

int GetSubFrameStartTimeAndNumber(void*, const TQkAgpsTime* time, double offsetSeconds,
                                  TQkAgpsTime* out, u8* subframeOut) {
  if (time == nullptr || out == nullptr || subframeOut == nullptr) return EQkInvalidArgument;
  const double t = time->seconds + time->nanoseconds * 1e-9 + offsetSeconds;
  // Converting a double outside the range of u32 is undefined in C++, so such sums, NaN and
  // infinity are refused first.
  if (!std::isfinite(t) || t < 0 || t >= 4294967296.0) return EQkInvalidArgument;
  out->week = time->week;
  out->seconds = static_cast<u32>(std::floor(t));
  // Dividing a fraction just below 1 by 1e-9 can round up to 1000000000, which the cap brings back
  // into the valid range.
  out->nanoseconds = std::min<u32>(static_cast<u32>(std::fmod(t, 1.0) / 1e-9), 999999999u);
  *subframeOut = static_cast<u8>((out->seconds % 30) / 6);
  return EQkOk;
}

// Sets or clears one satellite's bit in the request word of a download kind, leaving the other
// satellites' bits alone. IsSatReq reads the same word.
int QkAgpsReqFlagForSatSet(TQkAgpsData* d, int svid, u32 kind, u8 set) {
  if (d == nullptr || !ValidSvid(svid) || kind >= kDownloadKinds) return EQkInvalidArgument;
  if (set != 0) {
    QkAgpsWordOr(d->subframeRequest[kind][1], Bit(svid));
  } else {
    QkAgpsWordClear(d->subframeRequest[kind][1], Bit(svid));
  }
  return EQkOk;
}

// Invalid arguments give 0, meaning not requested, rather than an error code, so the result can be
// used directly as a condition.
int IsSatReq(TQkAgpsData* d, int svid, u32 kind) {
  if (d == nullptr || !ValidSvid(svid) || kind >= kDownloadKinds) return 0;
  return (QkAgpsWordLoad(d->subframeRequest[kind][1]) & Bit(svid)) != 0 ? 1 : 0;
}

// Turns 30 rows of k values into 30 bytes, where value j of a row becomes bit j. For length 60, k
// is 2: source[1] and source[2] become bits 0 and 1 of destination[4], and source[3] starts
// destination[5].
int ConvertBitsArray(const u8* source, u8* destination, u32 length) {
  if (source == nullptr || destination == nullptr) return EQkInvalidArgument;
  const u32 k = length / 30;
  // A destination byte has room for eight bits, hence at most eight values per row.
  if (k > 8) return EQkOutOfBounds;
  const u8* next = source + 1;
  for (u32 i = 0; i < 30; ++i) {
    for (u32 j = 0; j < k; ++j) {
      // Bits are only added, so the caller must clear bytes 4 to 33 of the destination beforehand.
      // A source value other than 1 counts as 0.
      if (*next++ == 1) destination[4 + i] |= static_cast<u8>(1u << j);
    }
  }
  return EQkOk;
}

namespace {
void GetS8(TQkFixedComplex* out, const void* element) {
  const auto* e = static_cast<const TQkComplexS8*>(element);
  out->re = e->I;
  out->im = e->Q;
}
// Clamps instead of truncating, because a plain narrowing would turn 130 into -126.
s8 Saturate8(s32 v) { return static_cast<s8>(std::clamp<s32>(v, -128, 127)); }
void SetS8(void* element, const TQkFixedComplex* in) {
  auto* e = static_cast<TQkComplexS8*>(element);
  e->I = Saturate8(in->re);
  e->Q = Saturate8(in->im);
}
// 128 is 1.0 with seven fractional bits, matching the 7 passed to the decimation, so the signal
// level is not scaled by it.
constexpr TQkFixedComplex kUnitQ7 = {128, 0};
}  // namespace

// Reduces the strip by a factor of 2. DetectOnAllData passes the same buffer as source and
// destination and halves its sample count afterwards.
int HandleFrameStripDecimate(const void* source, void* destination, u32 length) {
  if (source == nullptr || destination == nullptr) return EQkInvalidArgument;
  return SpCompressRawDecimate(destination, source, static_cast<int>(length), &kUnitQ7, 2, GetS8,
                               SetS8, sizeof(TQkComplexS8), sizeof(TQkComplexS8), 7);
}

// Removes a satellite from the download list by moving the last entry into its place, so the order
// is not kept: removing 5 from 5, 9, 12 leaves 12, 9. A satellite that is not listed changes
// nothing.
int RemoveDownloadingSatsSNR(TQkAgpsData* d, int svid) {
  if (d == nullptr) return EQkInvalidArgument;
  QkLock(d->satListLock);
  const u16 n = std::min<u16>(d->downloadingCount, 16);
  for (u16 i = 0; i < n; ++i) {
    // Entries hold the svid in their low byte and the SNR in the high byte.
    if ((d->downloading[i] & 0xFF) == svid) {
      d->downloading[i] = d->downloading[n - 1];
      d->downloading[n - 1] = 0;
      d->downloadingCount = static_cast<u16>(n - 1);
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "RemoveDownloadingSatsSNR", "e1A,%d",
                            svid);
      break;
    }
  }
  return QkLockRelease(d->satListLock);
}

namespace {
// Satellite 0 marks a free slot, so asking for 0 finds the first free one.
int SlotOf(const TQkAgpsData* d, int svid) {
  for (int i = 0; i < kQkDecodingSlots; ++i) {
    if (d->decodingSlots[i].ephemeris.satellite == svid) return i;
  }
  return -1;
}
// The two bounds are two hours from either end of the 604800 s week; SendEphemerisDataToAdm uses
// them to detect a week boundary between two times.
constexpr u32 kEarlyInWeekS = 7200;
constexpr u32 kLateInWeekS = 597600;
constexpr u32 kTocUnitS = 16;

// The stored ephemeris set keeps a presence mask of decoded satellites (bit s - 1) in its four
// bytes after the count, little-endian.
void MarkEphemerisPresent(TQkAgpsData* d, int svid) {
  void* stored = nullptr;
  // Without a store or a stored set there is nothing to mark, and the function returns silently.
  if (d->adm == nullptr || AdmGetDataPtr(d->adm, kQkDataUpdatedEphemeris, &stored) < 0 ||
      stored == nullptr) {
    return;
  }
  // The set is written by the aiding messages' thread: the change is made under its lock.
  TQkAdmDataHold hold(d->adm);
  u8* bytes = static_cast<TQkEphemerisData*>(stored)->reserved;
  u32 mask = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 |
             static_cast<u32>(bytes[2]) << 16 | static_cast<u32>(bytes[3]) << 24;
  mask |= Bit(svid);
  // Satellite 10 is bit 9 of the mask and so ends up as 0x02 in the second byte.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<u8>(mask >> (8 * i));
}

}  // namespace

// Returns the satellite's slot, or claims a free one by writing the satellite number into it. When
// no slot is left it fails and indexOut stays unchanged.
int FindDataIndex(TQkAgpsData* d, int* indexOut, int svid) {
  if (d == nullptr || indexOut == nullptr || !ValidSvid(svid)) return EQkInvalidArgument;
  // Download jobs of several satellites run at once: a free slot is taken under "SatList".
  if (d->satListLock != nullptr) QkLock(d->satListLock);
  int index = SlotOf(d, svid);
  // Search and claim must happen in one hold of the lock; otherwise two jobs could find the same
  // free slot.
  if (index < 0) index = SlotOf(d, 0);
  if (index >= 0) d->decodingSlots[index].ephemeris.satellite = static_cast<u8>(svid);
  if (d->satListLock != nullptr) QkLockRelease(d->satListLock);
  if (index < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "FindDataIndex", "aHn,%d", svid);
    return EQkGeneralError;
  }
  *indexOut = index;
  return EQkOk;
}

// Frees the satellite's slot, since zeroing sets its satellite number to 0, and clears its bits in
// the extraction masks. The masks are cleared even when the satellite had no slot.
int DeleteExtractedData(TQkAgpsData* d, int svid) {
  if (d == nullptr || !ValidSvid(svid)) return EQkInvalidArgument;
  const int index = SlotOf(d, svid);
  if (index >= 0) {
    TQkDecodingSlot& slot = d->decodingSlots[index];
    std::memset(&slot, 0, sizeof slot);
    // Zero would pass for a decoded IODE, and BitsMergerHandler would then report a change on the
    // next merge; -1 stands for none.
    slot.bits.iode = -1;
  }
  for (u32& mask : d->extractionMasks) QkAgpsWordClear(mask, Bit(svid));
  return EQkOk;
}

// Completes the decoded record with its week and hands it to the data store. It needs a slot
// already claimed for the satellite and fails without one.
int SendEphemerisDataToAdm(TQkAgpsData* d, const TQkDecodedTime* decoded, u32) {
  if (d == nullptr || decoded == nullptr) return EQkInvalidArgument;
  const int index = ValidSvid(decoded->svid) ? SlotOf(d, decoded->svid) : -1;
  if (index < 0) return EQkGeneralError;
  TQkEphemerisRecord& record = d->decodingSlots[index].ephemeris;
  const u32 toc = static_cast<u32>(record.t_oc) * kTocUnitS;
  u16 week = decoded->week;
  // The decoded time and the clock reference may lie on either side of a week change. At second
  // 3600 with a reference of 37500 * 16 = 600000, the reference belongs to the week before; at
  // second 604000 with a reference of 0, it belongs to the next.
  if (decoded->timeOfWeek < kEarlyInWeekS && toc > kLateInWeekS) {
    --week;  // the clock reference lies in the week before
  } else if (decoded->timeOfWeek > kLateInWeekS && toc < kEarlyInWeekS) {
    ++week;
  }
  record.week = week;
  TQkCommMessageData message{};
  message.kind = 2;    // one record
  message.source = 1;  // made by the engine
  message.data = &record;
  TQkAgpsTime time{};
  // The message time keeps the week of decoding; only the record carries the adjusted one.
  time.week = decoded->week;
  time.seconds = decoded->timeOfWeek;
  const int rc = FmSetData(d, kQkDataUpdatedEphemeris, &message, &time, 1);
  // The satellite is marked present only if the store accepted the record.
  if (rc >= 0) MarkEphemerisPresent(d, decoded->svid);
  if (d->saEphemerisSwitchActive != 0) SendBroadCastEphemeris(d);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "SendEphemerisDataToAdm", "el,%d,%d,%d",
                        decoded->svid, week, rc);
  // The download entry is removed even when storing failed, and the caller learns of the failure
  // through rc.
  RemoveDownloadingSatsSNR(d, decoded->svid);
  return rc;
}

// A position counts as known once one coordinate is more than 0.001 m from zero; all three near
// zero would be the Earth's centre, the cleared state.
int LastPositionIsKnown(const TQkAgpsData* d) {
  if (d == nullptr) return 0;
  for (double v : d->lastPositionEcef) {
    if (!(std::fabs(v) <= 0.001)) return 1;
  }
  return 0;
}

// Zero stays zero although it is even; otherwise 8 gives 7 and -4 gives -5.
int QkMathRoundDownToOdd(int a) { return (a == 0 || (a & 1) != 0) ? a : a - 1; }

// Clearing the lowest bit rounds towards minus infinity, so 7 gives 6 and -3 gives -4.
int QkMathRoundDownToEven(int a) { return a & ~1; }
