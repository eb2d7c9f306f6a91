// Subframe merging and the raw ephemeris record (IS-GPS-200 Rev. N, 20.3.3.3).
#include "tracking/nav_merge.h"

#include <cstring>

#include "common/log.h"

namespace {

// Accumulators are signed sums in which a negative value votes for a differential bit of 1 and a
// positive value for 0. The cap keeps the magnitude inside the u8 of mergedQualities and stops a
// long history from outweighing later receptions without bound.
constexpr s16 kAccumulatorLimit = 120;
// Word 3 starts 30 bits after the HOW, hence at local bit 4, and local bits 2 and 3 are the last
// two bits of the HOW, which the polarity and the parity of word 3 need.
constexpr int kLocalFromHow = 26;  // local bit 0 is this many bits after the HOW start
constexpr s32 kLocalBits = kQkMergeBits;

void Log(u32 level, const char* stage, const char* format, int a, int b = 0, int c = 0, int d = 0) {
  qkxlog_with_arguments(level, kQkLogModuleSp, stage, format, a, b, c, d);
}

void ClearEntry(TQkSubframeMergeEntry* e) { std::memset(e, 0, sizeof *e); }

// Clears the three subframe entries only; merge->iode and merge->satellite keep their values.
void ClearAll(TQkSubframeMergeRecord* m) {
  for (TQkSubframeMergeEntry& e : m->subframes) ClearEntry(&e);
}

void ClearEphemeris(TQkEphemerisRecord* eph, s32 satellite) {
  std::memset(eph, 0, sizeof *eph);
  eph->satellite = static_cast<u8>(satellite);
}

// Starts a subframe record afresh from one reception (245 bits from bits, qualities).
void LoadFirstReception(TQkSubframeMergeEntry* e, const u8* bits, const u8* qualities) {
  // The clear also sets status to 0, so a caller that accepts the reception sets status
  // afterwards. bits and qualities must not point into e, as they would be erased here before they
  // are read.
  ClearEntry(e);
  for (int j = 0; j < kLocalBits; ++j) {
    const s16 q = static_cast<s16>(qualities[j] > kQkMaxQuality ? kQkMaxQuality : qualities[j]);
    // Quality 7 with bit 1 gives -7 and with bit 0 gives +7, the sign rule that Accumulate goes on
    // with.
    e->accumulators[j] = bits[j] != 0 ? static_cast<s16>(-q) : q;
    e->mergedBits[j] = bits[j] != 0 ? 1 : 0;
    e->mergedQualities[j] = static_cast<u8>(q);
    e->latestBits[j] = e->mergedBits[j];
    e->latestQualities[j] = static_cast<u8>(q);
  }
  e->receptions = 1;
}

// Element k takes element k + shift of the same array; the elements without a source clear.
template <typename T>
void ShiftArray(T* a, s32 shift) {
  // A copy is needed because a negative shift would otherwise read elements that were already
  // overwritten.
  T out[kLocalBits] = {};
  for (s32 k = 0; k < kLocalBits; ++k) {
    const s32 from = k + shift;
    // With shift 2, element 0 takes element 2 and elements 243 and 244 clear; with shift -1,
    // element 0 clears and element 1 takes element 0.
    if (from >= 0 && from < kLocalBits) out[k] = a[from];
  }
  std::memcpy(a, out, sizeof out);
}

void ShiftEntry(TQkSubframeMergeEntry* e, s32 shift) {
  // All five arrays move together so that sums, merged bits and latest bits keep describing the
  // same bit positions; status and receptions are not touched.
  if (e->receptions == 0 || shift == 0) return;
  ShiftArray(e->accumulators, shift);
  ShiftArray(e->mergedBits, shift);
  ShiftArray(e->mergedQualities, shift);
  ShiftArray(e->latestBits, shift);
  ShiftArray(e->latestQualities, shift);
}

// Builds 245 local differential bits and fixes their polarity at the start of word 3 (shift d).
void BuildLocal(TQkNavBitBuffer* b, const u8* bits, s32 d, const char* stage) {
  // The stored bits are differential, so they are integrated first and come out either true or
  // wholly complemented. The two bits before word 3, which are 0 in every HOW, then tell which. If
  // they differ from each other the bits stay as they are and only a log line is written; the
  // parity checks decide later.
  SvDataBuildActualBits(b, bits, kLocalBits);
  if (DeterminePolarity(b, d + 4, kLocalBits) != 0) Log(QKLOG_DEBUG1, stage, "a142,%i,%i", d, 0);
}

// The eight words of local bits at shift d into b's slots: 0 or -2557.
int DecodeLocal(TQkNavBitBuffer* b, const u8* bits, const u8* qualities, s32 d,
                const TQkDecodeLimits* limits) {
  BuildLocal(b, bits, d, "DecodeLocal");
  // The start passed on is that of the HOW, which is negative here. That works because only words
  // 3 to 10 are read: word 3 lies at d - 26 + 30 = d + 4.
  return SvBuildRawData(b, limits, qualities, kLocalBits, d - kLocalFromHow);
}

// Returns true when the call must be refused. The null checks come first because *howOffset is
// read further down, and the manager relies on the ranges checked here when it indexes subframes
// and sizes its shift search.
bool ArgumentsBad(TQkNavBitBuffer* buffers, u32 workSize, TQkSubframeMergeRecord* merge,
                  TQkEphemerisRecord* ephemeris, const TQkDecodeLimits* limits,
                  const u8* diffBits, const u8* qualities, const u16* howOffset, s32 searchRange,
                  s32 bitCount, s32 satellite, s32 subframe, const u8* pendingMask,
                  const u8* reset) {
  const char* stage = "MergePageBitsValidityCheck";
  if (buffers == nullptr || merge == nullptr || ephemeris == nullptr || limits == nullptr ||
      diffBits == nullptr || qualities == nullptr || howOffset == nullptr ||
      pendingMask == nullptr || reset == nullptr) {
    Log(QKLOG_ERROR, stage, "a15w,%i,%i,%i", merge != nullptr, diffBits != nullptr,
        qualities != nullptr);
    return true;
  }
  // Every one of the three bit buffers must lie inside the pad.
  if (workSize < kQkMergeBuffers * sizeof(TQkNavBitBuffer)) {
    Log(QKLOG_ERROR, stage, "a15v,%i,%i", static_cast<int>(workSize),
        static_cast<int>(kQkMergeBuffers * sizeof(TQkNavBitBuffer)));
    return true;
  }
  // A searchRange of at most 2 gives at most five shifts, -2 to 2, which is exactly what the
  // candidate list holds.
  if (bitCount < *howOffset || bitCount <= 239 || bitCount > kQkNavBufferBits || searchRange < 0 ||
      searchRange > 2) {
    Log(QKLOG_ERROR, stage, "a15u,%i,%i,%i,%i", bitCount, *howOffset, searchRange, 239);
    return true;
  }
  if (satellite < 1 || satellite > 32 || subframe < 0 || subframe > 2) {
    Log(QKLOG_ERROR, stage, "a15t,%i,%i,%i", satellite, subframe, 0);
    return true;
  }
  return false;
}

// Adds one reception (in the merged arrays) to the accumulators and rebuilds the merged bits.
void Accumulate(TQkSubframeMergeEntry* e) {
  // mergedBits and mergedQualities are input and output at once: on entry they hold the new
  // reception, on return the merged result. A second call without copying a reception in again
  // would count the merged result as one more reception.
  for (int j = 0; j < kLocalBits; ++j) {
    const s32 q = e->mergedQualities[j];
    // Differential bits can be summed across receptions without knowing the polarity of any of
    // them. For example, a sum of +5 and a new bit 1 of quality 8 give -3, that is merged bit 1
    // with quality 3.
    s32 acc = e->accumulators[j] + (e->mergedBits[j] != 0 ? -q : q);
    if (acc > kAccumulatorLimit) acc = kAccumulatorLimit;
    if (acc < -kAccumulatorLimit) acc = -kAccumulatorLimit;
    e->accumulators[j] = static_cast<s16>(acc);
    // A sum of exactly 0 yields bit 1 with quality 0, which counts as weak under any positive
    // quality threshold.
    e->mergedBits[j] = acc < 1 ? 1 : 0;
    e->mergedQualities[j] = static_cast<u8>(acc < 0 ? -acc : acc);
  }
}

// Words are numbered from 1 as in the standard, while slots count from 0, so word 3 is words[2];
// first is the data bit number, from 1.
u32 F(const TQkNavBitBuffer* b, int word, int first, int n) {
  return NavWordField(b->words[word - 1], first, n);
}
// A 32-bit parameter is split over two words: its upper 8 bits are data bits 17 to 24 of the
// first, its lower 24 bits all the data bits of the second. Parts 0x12 and 0x345678 join to
// 0x12345678.
u32 Join8And24(const TQkNavBitBuffer* b, int wordHigh, int wordLow) {
  return (F(b, wordHigh, 17, 8) << 24) | F(b, wordLow, 1, 24);
}

// Table 20-III fields of subframes 1, 2, 3 (decoded into b1, b2, b3) into the raw record.
void FillEphemeris(const TQkNavBitBuffer* b1, const TQkNavBitBuffer* b2,
                   const TQkNavBitBuffer* b3, TQkEphemerisRecord* r) {
  // Fields of 8, 16 or 32 bits get their sign from the cast to the signed type of the same width.
  // Those of 14, 22 and 24 bits have no such type and pass through SignExtend with the number of
  // their top bit, which is the width minus 1.
  r->health = static_cast<u8>(F(b1, 3, 17, 6));
  r->iode = static_cast<u8>(F(b1, 8, 1, 8));
  r->t_oc = static_cast<u16>(F(b1, 8, 9, 16));
  r->t_oe = static_cast<u16>(F(b2, 10, 1, 16));
  r->week = static_cast<u16>(F(b1, 3, 1, 10));  // as broadcast: the caller resolves rollovers
  r->C_rc = static_cast<s16>(F(b3, 7, 1, 16));
  r->C_rs = static_cast<s16>(F(b2, 3, 9, 16));
  r->C_ic = static_cast<s16>(F(b3, 3, 1, 16));
  r->C_is = static_cast<s16>(F(b3, 5, 1, 16));
  r->C_uc = static_cast<s16>(F(b2, 6, 1, 16));
  r->C_us = static_cast<s16>(F(b2, 8, 1, 16));
  r->e = Join8And24(b2, 6, 7);
  r->M0 = static_cast<s32>(Join8And24(b2, 4, 5));
  r->sqrtA = Join8And24(b2, 8, 9);
  r->deltaN = static_cast<s16>(F(b2, 4, 1, 16));
  r->OMEGA0 = static_cast<s32>(Join8And24(b3, 3, 4));
  r->OMEGAdot = SignExtend(F(b3, 9, 1, 24), 23);
  r->i0 = Join8And24(b3, 5, 6);
  r->IDOT = static_cast<s16>(SignExtend(F(b3, 10, 9, 14), 13));
  r->omega = static_cast<s32>(Join8And24(b3, 7, 8));
  r->T_GD = static_cast<s8>(F(b1, 7, 17, 8));
  // The field is 22 bits wide, so its sign is bit 21: 0x3FFFFF becomes -1 and 0x200000 becomes
  // -2097152.
  r->a_f0 = SignExtend(F(b1, 10, 1, 22), 21);
  r->a_f1 = static_cast<s16>(F(b1, 9, 9, 16));
  r->a_f2 = static_cast<s8>(F(b1, 9, 1, 8));
}

// All three subframes decoded: decode them once more, check the issue of data, fill the record.
int ExtractEphemerisAllSubframes(TQkNavBitBuffer* buffers, TQkSubframeMergeRecord* merge,
                                 TQkEphemerisRecord* ephemeris, const TQkDecodeLimits* limits) {
  const char* stage = "ExtractEphemerisAllSubframes";
  // Bits, words and flags of earlier trials in this call are wiped, so the record is filled from
  // this decoding alone.
  std::memset(buffers, 0, kQkMergeBuffers * sizeof(TQkNavBitBuffer));
  for (int s = 0; s < 3; ++s) {
    const TQkSubframeMergeEntry& e = merge->subframes[s];
    // The shift is 0 because each entry was moved into place when its own reception was aligned,
    // which leaves word 3 at local bit 4.
    const int rc = DecodeLocal(&buffers[s], e.mergedBits, e.mergedQualities, 0, limits);
    if (rc != 0) {
      Log(QKLOG_DEBUG1, stage, "a14v,%i", s);
      return rc;
    }
  }
  // The upper two bits of the IODC are in another word; these 8 are the ones that must equal the
  // IODE of subframes 2 and 3.
  const u32 iodc = F(&buffers[0], 8, 1, 8);
  const u32 iode2 = F(&buffers[1], 3, 1, 8);
  const u32 iode3 = F(&buffers[2], 10, 1, 8);
  // Subframes from two issues of data would give a mixed orbit, so the ephemeris record is left
  // unfilled unless all three values agree.
  if (iodc != iode2 || iodc != iode3) {
    Log(QKLOG_WARNING, stage, "a14u,%i,%i,%i", static_cast<int>(iodc), static_cast<int>(iode2),
        static_cast<int>(iode3));
    return kSpNavIodeChanged;
  }
  FillEphemeris(&buffers[0], &buffers[1], &buffers[2], ephemeris);
  return 0;
}

// Acts on the issue of data of a reception: a change restarts the merge (every subframe record
// when restartAll, else the other two, and the ephemeris record); the first value is taken.
// Returns false for a code that ends the reception.
bool ApplyIode(TQkSubframeMergeRecord* merge, TQkEphemerisRecord* ephemeris, s32 satellite,
               s32 s, int rc, s32 iode, bool restartAll, const char* stage) {
  switch (rc) {
    case kSpNavIodeChanged:
      for (int k = 0; k < 3; ++k)
        if (restartAll || k != s) ClearEntry(&merge->subframes[k]);
      ClearEphemeris(ephemeris, satellite);
      merge->iode = static_cast<s16>(iode);
      merge->satellite = static_cast<s16>(satellite);
      Log(QKLOG_INFO, stage, restartAll ? "a145,%i,%i" : "a13Y,%i,%i", satellite, iode);
      return true;
    case kSpNavIodeFirst:
      merge->satellite = static_cast<s16>(satellite);
      merge->iode = static_cast<s16>(iode);
      return true;
    // An undetermined value is no reason to stop: the IODE word may be too damaged in this
    // reception and still come out of the sums.
    case kSpNavIodeSame:
    case kSpNavIodeUndetermined:
      return true;
    default:
      if (rc == kSpNavTooFewBits) Log(QKLOG_DEBUG1, stage, "a141,%i,%i", satellite, s);
      Log(QKLOG_WARNING, stage, "a13X,%i,%i", rc, satellite);
      return false;
  }
}

}  // namespace

int MergePageBitsDataShift(TQkSubframeMergeRecord* merge, s32 shift) {
  for (TQkSubframeMergeEntry& e : merge->subframes) ShiftEntry(&e, shift);
  return 0;
}

int RecoverUndiffBits(const u8* diffBits, u8* bits, s32 count) {
  // With no elements to write, bits[0] must not be touched either.
  if (count <= 0) return 0;
  bits[0] = 0;
  // The index is one off from SvDataBuildActualBits: diffBits[k] leads to bits[k + 1], so diffBits
  // {1, 0, 1} with count 3 gives bits {0, 1, 1} and the last element is not used.
  for (s32 k = 0; k + 1 < count; ++k) bits[k + 1] = diffBits[k] != 0 ? (bits[k] == 0 ? 1 : 0) : bits[k];
  return 0;
}

// Statuses 1, 0, 1 give mask 2: only the second subframe is pending. The mask follows status
// alone, not the number of receptions.
int CheckPageMergeBits(const TQkSubframeMergeRecord* merge, u8* pendingMask) {
  u8 mask = 0;
  for (int s = 0; s < 3; ++s) {
    const TQkSubframeMergeEntry& e = merge->subframes[s];
    if (e.status == 0) {
      mask |= static_cast<u8>(1u << s);
      Log(QKLOG_DEBUG2, __func__, "a15y,%i,%i,%i,%i", s, e.status, e.receptions, mask);
    } else {
      Log(QKLOG_DEBUG2, __func__, "a15x,%i,%i,%i,%i", s, e.status, e.receptions, mask);
    }
  }
  *pendingMask = mask;
  return 0;
}

int ChecksumAmbigBuff(TQkNavBitBuffer* buffer, s32 range, const u8* qualities, s32 howOffset,
                      s32 candidates[kQkAmbigCandidates], s32* count,
                      const TQkDecodeLimits* limits) {
  // The lower bound keeps the start of word 3, howOffset + 30 + d, at bit 2 or later, so both bits
  // its parity depends on exist. With howOffset -26 and range 3 the first shift is -2, not -3.
  const s32 first = -(howOffset + 28) > -range ? -(howOffset + 28) : -range;
  s32 n = 0;
  for (s32 d = first; d <= range; ++d) {
    // The polarity fixed for one shift stays for the next, as the stream is shared.
    (void)DeterminePolarity(buffer, d + 4, kLocalBits);
    if (SvBuildRawData(buffer, limits, qualities, kLocalBits, d - kLocalFromHow) != 0) continue;
    // n goes on counting after the list is full, so a caller must not index the list by *count
    // without a bound; the manager reads entry 0 only when the count is 1.
    if (n < kQkAmbigCandidates) candidates[n] = d;
    ++n;
  }
  *count = n;
  return 0;
}

// The issue of data is checked first, then the reception is tried alone and, if that gives no
// unique alignment, added to the sums and tried again. An alignment moves the entry into place and
// checks the issue once more on the merged bits. When no subframe is pending, the ephemeris is
// extracted. The three buffers are scratch space that successive steps overwrite.
int MergePageBitsManager(TQkNavBitBuffer* buffers, u32 workSize, TQkSubframeMergeRecord* merge,
                         TQkEphemerisRecord* ephemeris, const TQkDecodeLimits* limits,
                         const u8* diffBits, const u8* qualities, u16* howOffset,
                         s32 searchRange, s32 bitCount, s32 satellite, s32 maxReceptions,
                         s32 subframe, u8* pendingMask, u8* reset) {
  const char* stage = "MergePageBitsManager";
  if (ArgumentsBad(buffers, workSize, merge, ephemeris, limits, diffBits, qualities, howOffset,
                   searchRange, bitCount, satellite, subframe, pendingMask, reset)) {
    Log(QKLOG_ERROR, stage, "a147,%i,%i", satellite, subframe);
    return kSpNavBadArguments;
  }
  *reset = 0;
  // All steps work from this starting offset; *howOffset is written only once a shift has been
  // accepted.
  const s32 how = *howOffset;
  const s32 s = subframe;
  TQkSubframeMergeEntry* e = &merge->subframes[s];
  TQkNavBitBuffer* b0 = &buffers[0];
  TQkNavBitBuffer* b1 = &buffers[1];
  TQkNavBitBuffer* b2 = &buffers[2];
  // Checked before anything changes, so that a short reception leaves the record as it was.
  const s32 local0 = how + kLocalFromHow;
  // With how = 30 the local bits start at 56 and end before 301, so bitCount must be at least 301.
  if (local0 + kLocalBits > bitCount) {
    Log(QKLOG_DEBUG1, stage, "a144,%i,%i,%i", satellite, s, bitCount);
    return kSpNavTooFewBits;
  }
  bool quiet = true;
  // Looks for a stretch without a single bit change from word 3 on. It only leads to a warning;
  // the merge goes on.
  for (s32 k = how + 30; k < bitCount - 13 && quiet; ++k) quiet = diffBits[k] == 0;
  if (quiet) Log(QKLOG_WARNING, stage, "a15s,%i,%i,%i", satellite, s, bitCount);
  // Filled here already so that the caller has a valid mask when the issue of data check returns
  // early.
  CheckPageMergeBits(merge, pendingMask);

  // The issue of data of this reception against the merged one.
  SvDataBuildActualBits(b0, diffBits, bitCount);
  if (DeterminePolarity(b0, how + 30, bitCount) != 0) Log(QKLOG_DEBUG1, stage, "a142,%i,%i", satellite, s);
  s32 iode = -1;
  const int iodeRc =
      CheckIODEWord(b0, limits, qualities, bitCount, how, searchRange, s, merge->iode, &iode);
  // This must come before the copy below: a changed issue clears this entry as well, which would
  // erase bits already copied into it.
  if (!ApplyIode(merge, ephemeris, satellite, s, iodeRc, iode, true, stage)) return iodeRc;
  const u8* recBits = diffBits + local0;
  const u8* recQualities = qualities + local0;
  // The reception takes the place of the merged bits, both for the trial alone and as input for
  // Accumulate. The earlier receptions are not lost, as they live on in the accumulators.
  std::memcpy(e->mergedBits, recBits, kLocalBits);
  std::memcpy(e->mergedQualities, recQualities, kLocalBits);
  for (int j = 0; j < kLocalBits; ++j) {
    if (e->mergedBits[j] != 0) e->mergedBits[j] = 1;
    if (e->mergedQualities[j] > kQkMaxQuality) e->mergedQualities[j] = kQkMaxQuality;
  }

  s32 candidates[kQkAmbigCandidates];
  s32 found = 0;
  s32 shift = 0;
  bool aligned = false;
  // The reception alone.
  SvDataBuildActualBits(b1, e->mergedBits, kLocalBits);
  ChecksumAmbigBuff(b1, searchRange, e->mergedQualities, how, candidates, &found, limits);
  // Exactly one passing shift is needed: none means damaged words, and several leave the position
  // open.
  if (found == 1) {
    shift = candidates[0];
    Log(QKLOG_DEBUG1, stage, "a14e,%i", shift);
    // A reception that decodes by itself replaces the history, so older noisy sums cannot spoil it
    // later. Status is set after this call because the call clears it.
    LoadFirstReception(e, recBits, recQualities);
    e->status = 1;
    aligned = true;
  } else {
    const char* merging = "IterativeDecodingLogic";
    if (e->receptions > 0) {
      // Keeps the new reception apart from the sums, since Accumulate overwrites the merged arrays
      // and the check further down compares the two.
      std::memcpy(e->latestBits, e->mergedBits, kLocalBits);
      std::memcpy(e->latestQualities, e->mergedQualities, kLocalBits);
    }
    // The count saturates one above the limit: a merge that keeps aligning goes on merging,
    // and the first failure after the limit still resets it.
    if (e->receptions <= maxReceptions) ++e->receptions;
    Accumulate(e);
    SvDataBuildActualBits(b1, e->mergedBits, kLocalBits);
    ChecksumAmbigBuff(b1, searchRange, e->mergedQualities, how, candidates, &found, limits);
    if (found == 1) {
      const char* current = "CurrentSubframeLogic";
      shift = candidates[0];
      const s32 d = shift;
      // Start of the IODE word in local bits: the HOW lies at d - 26 and the table counts words
      // from it.
      const s32 iodeLocal = d - kLocalFromHow + 30 * IODEWordIdxGlobal[s];
      u32 w = 0;
      BuildLocal(b1, e->latestBits, d, current);
      // Tells whether the newest reception, without help from the sums, has a valid IODE word at
      // this shift.
      const int latestRc = Build30bitWord(b1, limits, iodeLocal, &w, 0, e->latestQualities,
                                          kLocalBits, 1);
      SvDataBuildActualBits(b2, diffBits, bitCount);
      (void)DeterminePolarity(b2, how + d + 30, bitCount);
      const s32 wholeAt = how + d + 30 * IODEWordIdxGlobal[s];
      const int wholeRc = Build30bitWord(b2, limits, wholeAt, &w, 0, qualities, bitCount, 1);
      // Covers the two bits before the word and its first 11; a single one below quality 40 makes
      // this false.
      const bool strong = QualityThreshold(qualities, bitCount, wholeAt - 2, 13, 40, 1) == 0;
      // The merge is accepted unless the newest reception decodes its IODE word from the local
      // bits, fails on it in the whole stream and is weak there. Only that case goes on to the
      // word comparison.
      if (latestRc != 0 || wholeRc == 0 || strong) {
        Log(QKLOG_DEBUG1, current, "a14i,%i", d);
        Log(QKLOG_DEBUG1, current, "a14b,%i", d);
        e->status = 1;
        aligned = true;
      } else {
        // The latest reception alone decodes its IODE word but the reception does not: when its
        // good words contradict the merge, the merge holds another issue of data.
        DecodeLocal(b1, e->latestBits, e->latestQualities, d, limits);
        DecodeLocal(b0, e->mergedBits, e->mergedQualities, d, limits);
        bool differs = false;
        for (int slot = 2; slot < kQkNavWordSlots && !differs; ++slot)
          differs = b1->flags[slot - 2] == 1 && b1->words[slot] != b0->words[slot];
        if (differs) {
          ClearAll(merge);
          const s32 from = how + d + kLocalFromHow;
          // The shift can push the 245 bits past the end: with how = 30 and d = 2 they need 303
          // bits. The entry then stays empty.
          if (from >= 0 && from + kLocalBits <= bitCount)
            LoadFirstReception(e, diffBits + from, qualities + from);
          Log(QKLOG_DEBUG1, current, "a14h,%i", d);
        } else {
          Log(QKLOG_DEBUG1, current, "a14g,%i", d);
        }
        Log(QKLOG_DEBUG1, current, "a14a,%i", d);
      }
    } else if (found == 0) {
      // The merged arrays now hold sums that do not decode, so a subframe decoded before becomes
      // pending again. The accumulators stay for the next reception.
      e->status = 0;
      Log(QKLOG_DEBUG1, merging, "a14c,%i", s);
    } else {
      // Several shifts pass, so the sums cannot be placed and are dropped. The count returns to 0
      // with them, which keeps the reset test below from firing.
      ClearEntry(e);
      Log(QKLOG_DEBUG1, merging, "a14d,%i,%i", s, found);
    }
    // With maxReceptions 4, the fifth merge raises the count to 5, and if it does not align
    // everything is reset.
    if (!aligned && e->receptions > maxReceptions) {
      const s16 keep = merge->satellite;
      std::memset(merge, 0, sizeof *merge);
      merge->satellite = keep;
      // No IODE is marked by -1 because 0 is a possible broadcast value; CheckIODEWord then takes
      // the next one as the first.
      merge->iode = -1;
      *reset = 1;
      Log(QKLOG_INFO, "SubframeFailedProcessing", "a148,%i,%i", satellite, s);
    }
  }

  if (aligned) {
    // Only this subframe's record moves: the others were aligned by their own receptions.
    *howOffset = static_cast<u16>(how + shift);
    // After the move word 3 is at local bit 4, so the next reception, cut out with the corrected
    // offset, adds up bit on bit.
    ShiftEntry(e, shift);
    BuildLocal(b0, e->mergedBits, 0, stage);
    // The HOW lies 26 bits before local bit 0, hence the negative offset; the range is 0 because
    // the position is now known.
    const int rc = CheckIODEWord(b0, limits, e->mergedQualities, kLocalBits, -kLocalFromHow, 0, s,
                                 merge->iode, &iode);
    if (!ApplyIode(merge, ephemeris, satellite, s, rc, iode, false, stage)) return rc;
  }

  // Computed again because status has changed and a new issue of data may have cleared the other
  // two entries.
  CheckPageMergeBits(merge, pendingMask);
  if (*pendingMask != 0) return 0;
  return ExtractEphemerisAllSubframes(buffers, merge, ephemeris, limits);
}
