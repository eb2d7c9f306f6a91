// The mode machines' library, part two: bit detection over a whole strip, merging of page bits
// into a satellite's decoding slot, the bias correction of the measurement history, the NCFIX
// tracking list, the initial-position candidates and the checks of aiding against results.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/gps_constants.h"
#include "common/history.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/complex_types.h"
#include "engine/calibration.h"
#include "engine/messages.h"
#include "engine/results_lists.h"
#include "position/geodesy.h"
#include "tracking/bit_detect.h"
#include "tracking/nav_merge.h"

namespace {

// Compares measurements with the aiding list, applies clock biases to stored measurements, and
// carries sample strips and page bits into the engine's decoding state. A bias given in
// nanoseconds acts twice: BiasChips turns it into a code shift, and the same value is added to the
// times kept beside the phases. On the bit side, DetectOnAllData cuts and optionally halves a
// strip before handing it to the detector, while BitsMergerHandler merges one page into the
// satellite's decoding slot and tells the caller when no page is left.
constexpr u16 kAidedAny = kQkAidingEphemeris | kQkAidingSaEphemeris | kQkAidingFurther;  // 0x15
// One code period of light divided by its chips: 299792.458 m / 1023 = 293.0522561 m.
constexpr double kChipMeters = 293.0522561;
constexpr double kCodePeriodMeters = 299792.458;  // one code period (1 ms) of light
constexpr double kCodeChips = 1023.0;
constexpr s32 kMergeMaxReceptions = 10;
// Range 0 is passed once an earlier page has fixed the word position; until then range 2 is
// passed.
constexpr s32 kMergeRangeAligned = 0;
constexpr s32 kMergeRangeSearch = 2;
constexpr int kMergeDetectMode = 1;
constexpr int kStatusTextMax = 30;
constexpr u32 kBitMs = 20;
// The code the strip detections answer for a strip without a sample rate.
constexpr int kDetectNoRate = EQkPeerGone;  // -23

bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }
u32 Bit(int svid) { return 1u << (svid - 1); }

bool InResults(const TQkRawResults* results, int svid) {
  const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    if (results->measurements[i].svid == svid) return true;
  }
  return false;
}

// 1000 ns of bias is 299.79 m of light, or about 1.023 chips.
double BiasChips(s32 biasNs) { return biasNs * 1e-9 * kQkSpeedOfLight / kChipMeters; }

// fmod keeps the sign of its argument, so a negative phase needs one more period: -3 becomes 1020.
double WrapChips(double chips) {
  double c = std::fmod(chips, kCodeChips);
  if (c < 0) c += kCodeChips;
  return c;
}

}  // namespace

// The table is indexed by the satellite number itself, so it needs 33 entries with entry 0 unused.
// A satellite counts when it is aided and its table entry is nonzero, and a duplicate in the list
// counts once because the mask is tested first. Both outputs stay untouched on an error.
int CalculateNumSatsWithEphemerisInList(const u8* table, const TQkAidingList* list, u32* countOut,
                                        u32* maskOut) {
  if (table == nullptr || list == nullptr || countOut == nullptr || maskOut == nullptr) {
    return EQkInvalidArgument;
  }
  u32 count = 0, mask = 0;
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatAiding& e = list->entries[i];
    if (!ValidSvid(e.svid) || (e.flags & kAidedAny) == 0 || table[e.svid] == 0) continue;
    if ((mask & Bit(e.svid)) == 0) ++count;
    mask |= Bit(e.svid);
  }
  *countOut = count;
  *maskOut = mask;
  return EQkOk;
}

// Counts the aided satellites of the list and how many of them were measured. The table is indexed
// by satellite number, as in CalculateNumSatsWithEphemerisInList; a and b are only logged.
int VerifyAiding(TQkAgpsData*, const TQkRawResults* results, const TQkAidingList* list, u8* table,
                 u8 mark, int a, int b, u32* aidedOut, u32* foundOut) {
  if (results == nullptr || list == nullptr || aidedOut == nullptr || foundOut == nullptr) {
    return EQkInvalidArgument;
  }
  u32 aided = 0, found = 0;
  const u16 n = std::min<u16>(list->count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatAiding& e = list->entries[i];
    if (!ValidSvid(e.svid)) continue;
    const bool present = InResults(results, e.svid);
    // Marking comes before the flag test, so listed satellites without ephemeris get a table entry
    // too. Satellites absent from the list keep their old entry.
    if (mark == 1 && table != nullptr) table[e.svid] = present ? 1 : 0;
    if ((e.flags & kAidedAny) == 0) continue;
    ++aided;
    if (present) ++found;
  }
  *aidedOut = aided;
  *foundOut = found;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "VerifyAiding", "aHC,%d,%d,%d,%d,%d,%d",
                        results->count, found, aided, list->count, a, b);
  return EQkOk;
}

// Moves the current raw results and the measurement history onto the corrected clock. For history
// records the phases and the time change together; for the current raw results only the phases are
// changed here. The return value is that of the last bias addition, or of the phase update when
// there is no history record.
int UpdateResults(TQkAgpsData* d, s32 biasNs, s32 biasMs) {
  if (d == nullptr) return EQkInvalidArgument;
  const double shift = BiasChips(biasNs);
  int rc = UpdateSnapResults(&d->rawResults, shift);
  if (d->measureHistory == nullptr) return rc;
  u32 count = 0;
  QkHistoryCount(d->measureHistory, &count);
  const TQkAgpsTime reference = d->calibrationSnapshot.time;
  for (u32 k = 0; k < count; ++k) {
    void* entry = nullptr;
    // The history is walked with offsets 0, -1, -2 and so on; the first one that cannot be fetched
    // ends the walk, leaving the remaining records uncorrected.
    if (QkHistoryGet(d->measureHistory, -static_cast<s32>(k), &entry) < 0) break;
    auto* record = static_cast<TQkRawResults*>(entry);
    UpdateSnapResults(record, shift);
    // The week is settled against the calibration time before the bias is added to the record's
    // time.
    AutonomousWeekUpdateRollover(&record->time, &reference);
    rc = ClkAddBias(&record->time, biasNs, biasMs, 0.0);
  }
  return rc;
}

// Records, for measured satellites with almanac aiding, how far code phase and Doppler lie from
// the aiding's prediction. The times array is indexed by satellite number minus one. updatedMask
// covers this call alone, while listMask keeps the satellites of earlier calls.
int UpdateNcfixTrackList(TQkAgpsData* d, const TQkRawResults* results, const TQkAidingList* list,
                         const TQkAgpsTime* times, s32 biasNs, s32 biasMs) {
  static const char* const kFn = "UpdateNcfixTrackList";
  if (d == nullptr || results == nullptr || list == nullptr || times == nullptr) {
    return EQkInvalidArgument;
  }
  const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aHi,%d", results->count);
  TQkNcfixTrackList& track = d->ncfixTrack;
  track.updatedMask = 0;
  const double biasChips = BiasChips(biasNs);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = results->measurements[i];
    if (!ValidSvid(m.svid)) continue;
    const int index = IsAidingByAlmanac(m.svid, list);
    if (index < 0) continue;
    const TQkSatAiding& aiding = list->entries[index];
    // The bias is removed first, so that measured and predicted phase refer to the same clock. The
    // predicted one is the range modulo one code period, in chips: 22000000 m leaves about
    // 115150.6 m, which is 392.9 chips.
    const double c = WrapChips(m.codePhase - biasChips);
    const double expected = std::fmod(static_cast<double>(aiding.range), kCodePeriodMeters) /
                            kChipMeters;
    const float codeDiff = static_cast<float>(c - expected);
    const float dopplerDiff = m.doppler - aiding.doppler;
    TQkAgpsTime time = times[m.svid - 1];
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aHh,%d,%f,%f,%d", m.svid,
                          static_cast<double>(codeDiff), static_cast<double>(dopplerDiff),
                          time.seconds);
    // The list bit is off while the entry is rewritten and comes back only after its fields are
    // filled.
    track.listMask &= ~Bit(m.svid);
    AutonomousWeekUpdateRollover(&time, &d->calibrationSnapshot.time);
    ClkAddBias(&time, biasNs, biasMs, 0.0);
    TQkNcfixTrackEntry& e = track.entries[m.svid - 1];
    e.codePhaseDiff = codeDiff;
    e.dopplerDiff = dopplerDiff;
    e.time = time;
    e.snr = m.snr;
    track.listMask |= Bit(m.svid);
    track.updatedMask |= Bit(m.svid);
  }
  return EQkOk;
}

// Returns 1 when the entry was updated, 0 when the hypothesis was turned down and the entry left
// alone. Scores 0 and -255 mean no usable score, and the negated comparison also turns down a NaN
// quality.
int QkUpdateInitialPosList(TQkInitialPosCandidate* entry, const TQkPositionHypothesis* hypothesis,
                           s16 score, float quality, s32 value) {
  if (entry == nullptr || hypothesis == nullptr) return EQkInvalidArgument;
  if (score == 0 || score == -255 || !(quality > 1e-7f)) return 0;
  entry->svid = hypothesis->svid;
  std::memcpy(entry->position, hypothesis->position, sizeof entry->position);
  entry->terms[0] = hypothesis->terms[0];
  entry->terms[1] = hypothesis->terms[1];
  // The mask gathers hypotheses over repeated calls, whereas the other fields hold the latest one.
  // It has eight bits, so a higher index leaves no mark.
  if (hypothesis->index < 8) entry->hypothesisMask |= static_cast<u8>(1u << hypothesis->index);
  entry->used = 1;
  entry->quality = quality;
  entry->value = value;
  if (entry->score != score && entry->score != 0 && entry->score != -255) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "QkUpdateInitialPosList", "aHL,%d,%d,%d",
                          entry->svid, entry->score, score);
  }
  entry->score = score;
  // The score dominates the quality: score 12 with quality 3.5 gives 243.5.
  entry->combinedScore = static_cast<float>(score) * 20.0f + quality;
  return 1;
}

// For length 1000, a 1 ms sample and offset 40, 960 samples remain at 20 per bit; with decimation
// the detector gets 480 at 10 per bit. Decimation writes over the caller's strip, so the same
// samples must not be passed for decimation twice.
int DetectOnAllData(TQkAgpsData* d, void* workPad, u32 workPadSize, u32 length, u32 start,
                    u32 offset, void* samples, u32 samplesPerBit, void* out, u8 decimate) {
  static const char* const kFn = "DetectOnAllData";
  if (d == nullptr || samples == nullptr) return EQkInvalidArgument;
  if (samplesPerBit == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "%s", "c2A");
    return kDetectNoRate;
  }
  // samplesPerBit is the duration of one sample in ms here: length ms hold length / rate
  // samples, of which the first offset are skipped.
  const u32 held = length / samplesPerBit;
  if (held <= offset) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "c2B,%d,%d,%d", length, samplesPerBit,
                          offset);
    return EQkInvalidArgument;
  }
  u8* first = static_cast<u8*>(samples) + static_cast<size_t>(offset) * sizeof(TQkComplexS8);
  TQkBitDetectInput& in = d->bitDetect;
  in.samples = first;
  in.count = held - offset;
  in.samplesPerBit = kBitMs / samplesPerBit;
  in.start = start;
  if (decimate != 0) {
    // Only the samples the strip holds are decimated.
    const int rc = HandleFrameStripDecimate(first, first, in.count);
    if (rc < 0) return rc;
    in.count /= 2;
    in.samplesPerBit /= 2;
  }
  // The detector's own input record; the context's input carries no residual frequency.
  const TQkBitDetectParams params{static_cast<const u8*>(in.samples), static_cast<s32>(in.count), 0.0f,
                                  static_cast<s32>(in.samplesPerBit)};
  return BitDetectMngr(workPad, workPadSize, &params, kMergeDetectMode,
                       static_cast<TQkBitDetectOutput*>(out));
}

// Merges one page, 0 to 2, into the satellite's slot, claiming a free slot if it has none. A bit
// still set in pageMask is a page yet to be merged; completeOut becomes 1 when the merge succeeds
// and none is left.
int BitsMergerHandler(TQkAgpsData* d, int svid, int page, const TQkPageBits* data, u8* resetOut,
                      u16* wordInOut, u8* pageMask, int* indexOut, u8* flagInOut,
                      u8* completeOut) {
  static const char* const kFn = "BitsMergerHandler";
  if (d == nullptr || data == nullptr || wordInOut == nullptr || pageMask == nullptr ||
      indexOut == nullptr || flagInOut == nullptr || completeOut == nullptr || page < 0 ||
      page > 2) {
    return EQkInvalidArgument;
  }
  int index = -1;
  const int found = FindDataIndex(d, &index, svid);
  if (found < 0) return found;
  *indexOut = index;
  *completeOut = 0;
  TQkDecodingSlot& slot = d->decodingSlots[index];
  const s16 oldIode = slot.bits.iode;
  // The merge works on a copy of the word position, so a failed attempt does not disturb the
  // position the caller holds.
  u16 word = *wordInOut;
  u8 reset = 0;
  const s32 range = *flagInOut == 1 ? kMergeRangeAligned : kMergeRangeSearch;
  const int rc = MergePageBitsManager(static_cast<TQkNavBitBuffer*>(data->workPad),
                                      data->workPadSize, &slot.bits, &slot.ephemeris,
                                      &d->decodeLimits, data->diffBits, data->qualities, &word,
                                      range, data->bitCount, svid, kMergeMaxReceptions, page,
                                      pageMask, &reset);
  if (resetOut != nullptr) *resetOut = reset;
  if (rc == 0 && *pageMask == 0) {
    *completeOut = 1;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aHl,%d,%d", svid, page);
  }
  if (rc < 0) return rc;
  // Once the page's bit is off, its word position is kept and the flag makes later pages use the
  // aligned range instead of searching.
  if ((*pageMask & (1u << page)) == 0) {
    *flagInOut = 1;
    *wordInOut = word;
  }
  // A negative old IODE means the slot held none yet, so the first one decoded is not reported as
  // a change.
  if (oldIode >= 0 && slot.bits.iode != oldIode) {
    char text[kStatusTextMax + 1];
    std::snprintf(text, sizeof text, "Sat %d-IODE change", slot.ephemeris.satellite);
    QkAgpsSendStatus(d, text);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aHk,%d,%d,%d", svid, oldIode,
                          slot.bits.iode);
  }
  return rc;
}
