// The TLM store over TQkTlmData.
#include "config/aiding/tlm_store.h"

#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/store_common.h"

namespace {

// Keeps the TLM words of a set in one slot per satellite and moves the set between tagged files,
// tagged buffers and the aiding data callbacks. QkAidingTlmSet puts each entry into its
// satellite's slot through SetOneTlm, which recounts after every store. A slot counts as filled
// only by the test in HoldsWord, which the count, the time query and the satellite mask queries
// share. QkAidingTlmIsValid goes further: it also tests the age and empties the slots that fail.
constexpr const char* kTag = "TLM_";
// The header, the count byte and every slot, filled or not; the buffer loader refuses anything
// shorter.
constexpr u32 kTaggedBufSize = kQkAgpsHeaderSize + 1 + kQkAidingSlots * kQkTlmTaggedSize;
constexpr u32 kPeriodText = 50;

// The satellite number alone proves nothing, since QkTlmInvalidateSatellites leaves it in place
// and clears only the state.
bool HoldsWord(const TQkTlmEntry& e) { return e.satellite != 0 && e.state == 1; }

TQkAgpsTime EntryTime(const TQkTlmEntry& e) { return StoreRefTime(e.time.week, e.time.seconds, 1); }

// Count of the entries holding a valid word; the valid flag is set (never cleared) above 1.
void Recount(TQkTlmData* set) {
  u8 count = 0;
  for (const TQkTlmEntry& e : set->entries) {
    if (HoldsWord(e)) ++count;
  }
  set->count = count;
  // A single word leaves the flag as it was; the second one sets it.
  if (count > 1) set->valid = 1;
}

// The entry of satellite s goes to entries[s - 1]; other numbers have no place (-27).
int SetOneTlm(TQkTlmData* set, const TQkTlmEntry& entry) {
  // The number becomes an index below, so 0 would reach entries[-1]; 33 is the last that fits, at
  // entries[32].
  if (entry.satellite < 1 || entry.satellite > kQkTlmMaxSatellite) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, "SetOneTlm", "adD,%u",
                          entry.satellite);
    return EQkDataNotValid;
  }
  set->entries[entry.satellite - 1] = entry;
  Recount(set);
  return EQkOk;
}

// Satellites 1..32 have mask bit s - 1; entry 32 (satellite 33) has none.
int Judge(const TQkTlmData* set, const TQkAgpsTime* now, u32 period, u32 satelliteMask,
          u32* out) {
  if (set == nullptr || out == nullptr || now == nullptr) return EQkInvalidArgument;
  *out = 0;
  for (int i = 0; i < kQkAidingMaxPrn; ++i) {
    // Slot and bit share the index: i = 4 is satellite 5 and bit 0x10. The shift is only defined
    // while i stays below 32.
    const u32 bit = 1u << i;
    if ((satelliteMask & bit) == 0) continue;
    *out |= bit;
    const TQkTlmEntry& e = set->entries[i];
    // A bit starts as needed and is dropped only for a word that is present and not late. With
    // mask 0x3, a fresh satellite 1 and a late satellite 2, the result is 0x2.
    if (HoldsWord(e) && !StoreIsLate(*now, EntryTime(e), period)) *out &= ~bit;
  }
  return EQkOk;
}

}  // namespace

int QkAidingTlmLoad(TQkTlmData* set, const char* path, int fileType) {
  if (path == nullptr || path[0] == '\0') return EQkInvalidArgument;
  if (fileType == QKAIDING_FILE_QK_BINARY) return QkAidingTlmLoadQkBinary(set, path);
  if (fileType == QKAIDING_FILE_RAW_BINARY || fileType == QKAIDING_FILE_TEXT) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "aft");
  }
  return EQkInvalidArgument;
}

int QkAidingTlmLoadQkBinary(TQkTlmData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  // Reading into a copy keeps a failed load from leaving the caller with a half-replaced set.
  TQkTlmData read = *set;  // loaded over the present content
  bool opened = false;
  const int rc = StoreLoadTaggedSet(
      path, kTag, &read.count, kQkTlmTaggedSize, {QKLOG_DEBUG1, "afC"}, {QKLOG_ERROR, "afA"},
      __func__, &opened, [&](TQkBinaryDataFile& d, int i) {
        return TlmDataReadFromFileEx(d.file, &read.entries[i], &d);
      });
  // Only EQkInvalidData is translated; other errors, such as a failed open, reach the caller
  // unchanged.
  if (rc < 0) return rc == EQkInvalidData ? EQkGeneralError : rc;
  *set = read;
  return EQkOk;
}

int QkAidingTlmSave(const TQkTlmData* set, const char* path, int fileType) {
  if (path == nullptr || path[0] == '\0') return EQkInvalidArgument;
  if (fileType == QKAIDING_FILE_QK_BINARY) return QkAidingTlmSaveQkBinary(set, path);
  if (fileType == QKAIDING_FILE_RAW_BINARY || fileType == QKAIDING_FILE_TEXT) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "afs");
  }
  return EQkInvalidArgument;
}

int QkAidingTlmSaveQkBinary(const TQkTlmData* set, const char* path) {
  if (set == nullptr) return EQkInvalidArgument;
  return StoreSaveTaggedSet(path, kTag, set->count, kQkTlmTaggedSize, {QKLOG_ERROR, "afx"},
                            {QKLOG_ERROR, "afv"}, __func__, [&](TQkBinaryDataFile& d, int i) {
                              return TlmDataWriteToFileEx(d.file, &set->entries[i], &d);
                            });
}

int QkAidingTlmSet(TQkTlmData* set, u8 kind, const void* payload, const TQkAgpsTime* /*time*/,
                   u32 /*period*/, u8* stored) {
  // Cleared before the argument check, so the caller reads 0 after any failure.
  if (stored != nullptr) *stored = 0;
  if (set == nullptr || payload == nullptr) return EQkInvalidArgument;
  int rc = EQkOk;
  bool any = false;
  if (kind == 2) {
    TQkTlmEntry incoming;
    // No length comes with the payload, so the caller must supply a whole entry for kind 2 and a
    // whole set for kind 1. Copying it out puts no alignment demand on the pointer.
    std::memcpy(&incoming, payload, sizeof incoming);
    rc = SetOneTlm(set, incoming);
    any = rc >= 0;
  } else if (kind == 1) {
    TQkTlmData incoming;
    std::memcpy(&incoming, payload, sizeof incoming);
    for (const TQkTlmEntry& e : incoming.entries) {
      // Merges by satellite number, not by position, and an empty incoming entry erases nothing.
      // One stored entry is enough for success: with satellites 5 and 40, 5 is stored, 40 is
      // refused with a warning, and the result is EQkOk.
      if (e.satellite != 0 && SetOneTlm(set, e) >= 0) any = true;
    }
    rc = any ? EQkOk : EQkDataNotValid;
  } else {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "afc,%d", kind);
    rc = EQkNotSupported;
  }
  if (any && stored != nullptr) *stored = 1;
  return rc;
}

int QkAidingTlmClear(TQkTlmData* set, u32 /*argument*/) {
  if (set == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleData, __func__, "afb");
  for (TQkTlmEntry& e : set->entries) {
    e.satellite = 0;
    e.state = 0;
  }
  set->count = 0;
  return EQkOk;
}

int QkAidingTlmGetTime(const TQkTlmData* set, TQkAgpsTime* out) {
  if (set == nullptr || out == nullptr) return EQkInvalidArgument;
  TQkAgpsTime best{};
  bool have = false;
  for (const TQkTlmEntry& e : set->entries) {
    if (!HoldsWord(e)) continue;
    const TQkAgpsTime t = EntryTime(e);
    // The zero time in best is no entry's time, so have tells the helper whether there is anything
    // to compare with yet.
    if (StoreIsEarlier(t, best, have)) best = t;
    have = true;
  }
  *out = best;
  return EQkOk;
}

int QkAidingTlmIsRequired(const TQkTlmData* set, const TQkAgpsTime* now, u32 updatePeriod,
                          u32 satelliteMask, u32* out) {
  return Judge(set, now, updatePeriod, satelliteMask, out);
}

int QkAidingTlmIsExpired(const TQkTlmData* set, const TQkAgpsTime* now, u32 expirationPeriod,
                         u32 satelliteMask, u32* out) {
  return Judge(set, now, expirationPeriod, satelliteMask, out);
}

int QkAidingTlmLoadQkBinaryFromBuf(TQkTlmData* set, const u8* buffer, u32 length) {
  if (set == nullptr || buffer == nullptr) return EQkInvalidArgument;
  *set = TQkTlmData{};
  TQkBinaryDataFile d{};
  int cursor = 0;
  if (StoreBufHeaderRead(&d, buffer, length, kTag, &cursor) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "af9");
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, __func__, "af8");
    return EQkBadConfiguration;
  }
  // The entry loop does not check the length itself, so this test must come before it.
  if (length < kTaggedBufSize) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "af9");
    return EQkInvalidData;
  }
  // This read moves the cursor past the count byte; the value itself is replaced by Recount below.
  set->count = BufReadByte(buffer, &cursor);
  for (TQkTlmEntry& e : set->entries) cursor += TLMDataReadFromBufEx(buffer + cursor, &e, &d);
  Recount(set);
  return EQkOk;
}

int QkAidingTlmSaveQkBinaryToBuf(const TQkTlmData* set, u8* buffer, u32 capacity, int* cursor) {
  if (set == nullptr || buffer == nullptr || cursor == nullptr) return EQkInvalidArgument;
  const int rc = StoreSaveSetToBuf(buffer, capacity, cursor, kTag, set->count, kQkTlmTaggedSize,
                                   [&](u8* b, const TQkBinaryDataFile* d, int i) {
                                     return TLMDataWriteToBufEx(b, &set->entries[i], d);
                                   });
  if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "af6");
  return rc;
}

int QkAidingTlmIsValid(TQkTlmData* set, const TQkAgpsTime* now, u32 period, u8* flag) {
  if (set == nullptr || now == nullptr || flag == nullptr) return EQkInvalidArgument;
  int counted = 0;
  for (TQkTlmEntry& e : set->entries) {
    if (e.satellite == 0) continue;  // already empty
    const TQkAgpsTime t = EntryTime(e);
    float age = 0;
    QkTimeDiff(now, &t, &age);
    if (e.satellite > kQkTlmMaxSatellite) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, __func__, "afq,%d", e.satellite);
    } else if (e.state != 1) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, __func__, "afp,%d,%d", e.satellite,
                            e.state);
    } else if (age > static_cast<float>(period)) {
      char text[kPeriodText] = {};
      QkTimeFormatPeriod(age, text, sizeof text);
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, __func__, "afo,%d,%s", e.satellite,
                            text);
    } else {
      ++counted;
      // Skips the emptying below, which the three warning branches fall through to.
      continue;
    }
    e.satellite = 0;
    e.state = 0;
  }
  // Here one remaining word is enough, and the flag can also go back to 0, unlike in Recount.
  set->valid = counted > 0 ? 1 : 0;
  *flag = set->valid;
  return counted > 0 ? EQkOk : EQkBadConfiguration;
}

int QkTlmInvalidateSatellites(TQkTlmData* set) {
  if (set == nullptr) return EQkInvalidArgument;
  // The satellite number and time stay, but HoldsWord now fails, so the mask queries report every
  // requested satellite until new words are stored.
  for (TQkTlmEntry& e : set->entries) e.state = 0;
  set->count = 0;
  set->valid = 0;
  return EQkOk;
}
