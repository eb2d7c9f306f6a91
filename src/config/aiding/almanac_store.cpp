// The almanac store over TQkAlmanacData (IS-GPS-200 almanac pages, one slot per satellite).
#include "config/aiding/almanac_store.h"

#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/almanac_defined.h"
#include "config/aiding/store_common.h"

namespace {

// Keeps one almanac slot per satellite, indexed by satellite number, and moves whole sets between
// files, buffers and the callbacks that update and query them. The file loaders and the raw buffer
// loader decode into a local set and assign it only on success, so a damaged input does not leave
// a mixture. Updates pass through one helper that checks a slot, moves its mark into the set's
// mask and leaves count and valid for the caller to refresh. Requests and answers about satellites
// are bit masks in which bit s - 1 stands for satellite s.
constexpr const char* kTag = "ALMN";
constexpr u32 kToaSeconds = 4096;  // t_oa is held in units of 2^12 s
// The single byte between the header and the slots is the count. All 33 slots are present whatever
// its value.
constexpr u32 kTaggedBufSize = kQkAgpsHeaderSize + 1 + kQkAidingSlots * kQkAlmanacTaggedSize;

// Combines week and t_oa for the age tests: a t_oa of 147 means 147 x 4096 = 602112 s into the
// week.
TQkAgpsTime SlotTime(const TQkAlmanacSlot& s) { return StoreRefTime(s.week, s.t_oa, kToaSeconds); }

// Needs s from 1 to 32, since slot 0 would shift by -1. The callers' loops start at 1.
bool Marked(const TQkAlmanacData& set, int s) { return ((set.markedMask >> (s - 1)) & 1u) != 0; }

// Counts slots that name a satellite and have health 0. An unhealthy slot stays stored without
// being counted, so the result can be lower than the number of occupied slots.
void Recount(TQkAlmanacData* set) {
  u8 count = 0;
  for (const TQkAlmanacSlot& s : set->slots) {
    if (s.satellite != 0 && s.health == 0) ++count;
  }
  set->count = count;
}

// Stores one slot into the slot of its satellite. -27 (nothing stored) for an invalid one.
int SetOneAlmanac(TQkAlmanacData* set, TQkAlmanacSlot slot) {
  // Has to precede the shift below, which is defined only for satellites 1 to 32, and the use of
  // the number as an index.
  int rc = StoreCheckRecord(slot.satellite, slot.week, kQkAidingMaxPrn, "SetOneAlmanac");
  if (rc < 0) return rc;
  const u32 bit = 1u << (slot.satellite - 1);
  // slot is a by-value copy, so changing its health leaves the caller's data alone. With health 0
  // the marked satellite is counted by Recount as a healthy one.
  if (slot.health == kQkAlmanacMarkedHealth) {
    // Health 25 marks a satellite whose almanac is kept but still wanted; the savers write
    // the 25 back.
    slot.health = 0;
    set->markedMask |= bit;
  } else {
    // An ordinary health value ends an earlier mark, so a fresh almanac stops the satellite from
    // being reported as still wanted.
    set->markedMask &= ~bit;
  }
  set->slots[slot.satellite] = slot;
  // The set's week follows the slot stored last, even if that week is older than the one before.
  set->week = slot.week;
  return EQkOk;
}

}  // namespace

int QkAidingAlmanacLoad(TQkAlmanacData* set, const char* path, int fileType) {
  if (set == nullptr || path == nullptr || path[0] == '\0') return EQkInvalidArgument;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY: return QkAidingAlmanacLoadQkBinary(set, path);
    case QKAIDING_FILE_RAW_BINARY: return QkAidingAlmanacLoadRawBinary(set, path);
    case QKAIDING_FILE_TEXT: return QkAidingAlmanacLoadText(set, path);
    default: return EQkInvalidArgument;
  }
}

int QkAidingAlmanacLoadQkBinary(TQkAlmanacData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  // Starts from zero because only count, slots and week are filled in here. The assignment at the
  // end therefore also resets the set's valid flag and markedMask.
  TQkAlmanacData read{};
  bool opened = false;
  const int rc = StoreLoadTaggedSet(
      path, kTag, &read.count, kQkAlmanacTaggedSize, {QKLOG_DEBUG1, "acT"},
      {QKLOG_DEBUG1, "acS"}, __func__, &opened, [&](TQkBinaryDataFile& d, int s) {
        // The index serves twice: it picks the destination slot and, for a slot without an orbit,
        // the built-in entry of the same satellite.
        return AlmanacDataReadFromFileEx(d.file, &read.slots[s], &d, s);
      });
  // opened tells a file that could not be used from one that broke off later. Only the first case
  // falls back to the built-in almanac; a truncated file leaves the set untouched.
  if (rc < 0 && !opened) {
    // No usable file: the built-in almanac stands in for every satellite.
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleData, __func__, "acT");
    *set = TQkAlmanacData{};
    // Fills only the slots of satellites 1 to 32, so count, valid and week keep the zeros of the
    // line above.
    QkAlmanacFillDefined(set);
  }
  // The open error is returned even after the fallback, so an error code here does not mean that
  // the set is empty.
  if (rc < 0) return rc;
  // The count byte comes from the file: never index past the 33 slots with it.
  const int counted = read.count < kQkAidingSlots ? read.count : kQkAidingSlots;
  for (int s = 0; s < counted; ++s) {
    const TQkAlmanacSlot& slot = read.slots[s];
    // Each healthy slot overwrites the week, so the last one wins: weeks 1757 and then 1758 give
    // 1758. With no healthy slot it stays 0.
    if (slot.satellite != 0 && slot.health == 0) read.week = slot.week;
  }
  *set = read;
  return EQkOk;
}

int QkAidingAlmanacLoadRawBinary(TQkAlmanacData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  u8 bytes[kQkAlmanacRawFileSize + 1];
  u32 size = 0;
  int rc = StoreReadFile(path, bytes, kQkAlmanacRawFileSize, &size);
  if (rc < 0) return rc;
  TQkAlmanacData read{};
  // Receives the number of bytes actually read, which lets the decoder reject a short file. Its
  // errors all become EQkGeneralError, while a read error above is passed on unchanged.
  rc = AlmanacRawFileReadFromBuf(bytes, size, &read);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "acZ,%u", size);
    return EQkGeneralError;
  }
  *set = read;
  return EQkOk;
}

int QkAidingAlmanacLoadText(TQkAlmanacData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  // The refused load still withdraws validity, although the slots keep their contents.
  set->valid = 0;
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "acN");
  return EQkNotSupported;
}

int QkAidingAlmanacSave(const TQkAlmanacData* set, const char* path, int fileType) {
  if (set == nullptr || path == nullptr || path[0] == '\0') return EQkInvalidArgument;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY: return QkAidingAlmanacSaveQkBinary(set, path);
    case QKAIDING_FILE_RAW_BINARY: return QkAidingAlmanacSaveRawBinary(set, path);
    case QKAIDING_FILE_TEXT: return QkAidingAlmanacSaveText(set, path);
    default: return EQkInvalidArgument;
  }
}

int QkAidingAlmanacSaveQkBinary(const TQkAlmanacData* set, const char* path) {
  if (set == nullptr) return EQkInvalidArgument;
  return StoreSaveTaggedSet(
      path, kTag, set->count, kQkAlmanacTaggedSize, {QKLOG_DEBUG1, "acP"}, {QKLOG_ERROR, "acO"},
      __func__, [&](TQkBinaryDataFile& d, int s) {
        // Stored slots hold health 0 for marked satellites, so the mask must accompany each slot
        // for the 25 to reappear in the file.
        return AlmanacDataWriteToFileEx(d.file, &set->slots[s], &d, set->markedMask);
      });
}

int QkAidingAlmanacSaveRawBinary(const TQkAlmanacData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  u8 bytes[kQkAlmanacRawFileSize];
  // The complete fixed-size image is built in memory before the file is touched, so the write is a
  // single block.
  AlmanacRawFileWriteToBuf(bytes, sizeof bytes, set);
  int rc = StoreWriteFile(path, bytes, sizeof bytes);
  if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "acO,%s", path);
  return rc;
}

int QkAidingAlmanacSaveText(const TQkAlmanacData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  // Refused before any file access, so whatever exists at path stays as it is.
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "acM");
  return EQkNotSupported;
}

int QkAidingAlmanacLoadFromBuf(TQkAlmanacData* set, const u8* buffer, u32 length, int form) {
  if (set == nullptr) return EQkInvalidArgument;
  switch (form) {
    case 0: return QkAidingAlmanacLoadQkBinaryFromBuf(set, buffer, length);
    case 1: return QkAidingAlmanacLoadRawBinaryFromBuf(set, buffer, length);
    // Accepted as a request to do nothing: the set is unchanged and buffer is not looked at.
    case 2: return EQkOk;
    default: return EQkInvalidArgument;
  }
}

int QkAidingAlmanacLoadQkBinaryFromBuf(TQkAlmanacData* set, const u8* buffer, u32 length) {
  // Only a null argument leaves the set alone. It is cleared before the header is examined, so any
  // later failure returns an empty set, unlike the file loader.
  if (set == nullptr || buffer == nullptr) return EQkInvalidArgument;
  *set = TQkAlmanacData{};
  TQkBinaryDataFile d{};
  int cursor = 0;
  // Besides checking the tag, this fills d for the slot decoder and moves cursor to the count
  // byte.
  if (StoreBufHeaderRead(&d, buffer, length, kTag, &cursor) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "ad5");
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleData, __func__, "ad4");
    return EQkBadConfiguration;
  }
  // One test covers the header, the count byte and all 33 slots, so the decoding loop needs no
  // check of its own.
  if (length < kTaggedBufSize) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "ad5");
    return EQkInvalidData;
  }
  // Reading the byte moves cursor on to the first slot. Its value does not last: Recount replaces
  // it with the number of healthy slots actually decoded.
  set->count = BufReadByte(buffer, &cursor);
  // The decoder returns the bytes it consumed, which places cursor at the next slot.
  for (TQkAlmanacSlot& s : set->slots) cursor += AlmanacDataReadFromBufEx(buffer + cursor, &s, &d);
  Recount(set);
  return EQkOk;
}

int QkAidingAlmanacLoadRawBinaryFromBuf(TQkAlmanacData* set, const u8* buffer, u32 length) {
  if (set == nullptr || buffer == nullptr) return EQkGeneralError;
  TQkAlmanacData read{};
  // Decodes into a local set, so bad data leaves the caller's set as it was.
  if (AlmanacRawBufReadFromBuf(buffer, length, &read) < 0) return EQkGeneralError;
  *set = read;
  return EQkOk;
}

int QkAidingAlmanacSaveQkBinaryToBuf(const TQkAlmanacData* set, u8* buffer, u32 capacity,
                                     int* cursor) {
  if (set == nullptr || buffer == nullptr || cursor == nullptr) return EQkInvalidArgument;
  const int rc = StoreSaveSetToBuf(
      buffer, capacity, cursor, kTag, set->count, kQkAlmanacTaggedSize,
      [&](u8* b, const TQkBinaryDataFile* d, int s) {
        // The slot is encoded straight into the caller's buffer, with the same mask as in the file
        // form so that the marks survive.
        return AlmanacDataWriteToBufEx(b, &set->slots[s], d, set->markedMask);
      });
  if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "ad8");
  return rc;
}

int QkAlmanacInvalidateSatellites(TQkAlmanacData* set) {
  if (set == nullptr) return EQkInvalidArgument;
  for (int s = 0; s < kQkAidingSlots; ++s) {
    // Slot 0 receives satellite 0 and so remains an empty slot. The others look occupied but
    // unhealthy, which makes the recount below give 0.
    set->slots[s].satellite = static_cast<u8>(s);
    set->slots[s].health = 1;
  }
  set->valid = 0;
  Recount(set);
  return EQkOk;
}

int QkAidingAlmanacGetTime(const TQkAlmanacData* set, TQkAgpsTime* out) {
  if (set == nullptr || out == nullptr) return EQkInvalidArgument;
  TQkAgpsTime best{};
  bool have = false;
  for (const TQkAlmanacSlot& s : set->slots) {
    if (s.satellite == 0) continue;
    const TQkAgpsTime t = SlotTime(s);
    // Keeps the earliest reference time, so the answer reflects the oldest slot. have tells the
    // comparison whether best holds a real time yet; with no occupied slot the result is a zero
    // time and still EQkOk.
    if (StoreIsEarlier(t, best, have)) best = t;
    have = true;
  }
  *out = best;
  return EQkOk;
}

int QkAidingAlmanacSet(TQkAlmanacData* set, u8 kind, const void* payload,
                       const TQkAgpsTime* /*time*/, u32 /*period*/, u8* stored) {
  if (set == nullptr || payload == nullptr) return EQkInvalidArgument;
  int rc = EQkOk;
  bool any = false;
  // The payload is the caller's: it is copied, never changed.
  if (kind == 1) {
    TQkAlmanacData incoming;
    std::memcpy(&incoming, payload, sizeof incoming);
    for (const TQkAlmanacSlot& s : incoming.slots) {
      if (s.satellite == 0) continue;
      rc = SetOneAlmanac(set, s);
      // One stored slot is enough for success: if the first of three is accepted and the last
      // refused, rc holds the refusal until it is reset below. If all are refused, the last error
      // is returned. A payload of empty slots gives EQkOk with stored 0.
      if (rc >= 0) any = true;
    }
  } else if (kind == 2) {
    TQkAlmanacSlot incoming;
    std::memcpy(&incoming, payload, sizeof incoming);
    rc = SetOneAlmanac(set, incoming);
    any = rc >= 0;
  } else {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "acD,%d", kind);
    rc = EQkNotSupported;
  }
  if (any) {
    // Runs once after the whole batch, because SetOneAlmanac leaves count stale.
    Recount(set);
    // Validity needs at least two healthy slots. With one, the flag keeps its earlier value; it is
    // not cleared here.
    if (set->count > 1) set->valid = 1;
    rc = EQkOk;
  }
  if (stored != nullptr) *stored = any ? 1 : 0;
  return rc;
}

int QkAidingAlmanacClear(TQkAlmanacData* set, u32 satelliteMask) {
  if (set == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleData, __func__, "acC,%x", satelliteMask);
  for (int s = 1; s <= kQkAidingMaxPrn; ++s) {
    // Satellite 0 alone makes a slot empty for the queries below, so its other fields can keep
    // their old values.
    if ((satelliteMask >> (s - 1)) & 1u) set->slots[s].satellite = 0;
  }
  set->valid = 0;
  // Without this a cleared satellite would keep its mark, and a later save would still pass it to
  // the encoder.
  set->markedMask &= ~satelliteMask;
  return EQkOk;
}

int QkAidingAlmanacIsRequired(const TQkAlmanacData* set, const TQkAgpsTime* now,
                              u32 updatePeriod, u32 satelliteMask, u32* out) {
  if (set == nullptr || out == nullptr || now == nullptr) return EQkInvalidArgument;
  *out = 0;
  for (int s = 1; s <= kQkAidingMaxPrn; ++s) {
    const u32 bit = 1u << (s - 1);
    if ((satelliteMask & bit) == 0) continue;
    *out |= bit;
    const TQkAlmanacSlot& slot = set->slots[s];
    // A satellite is wanted until its slot proves otherwise: present, unmarked and not late for
    // updatePeriod. Health is not tested, so a recent unhealthy slot is not requested again.
    if (slot.satellite != 0 && !Marked(*set, s) &&
        !StoreIsLate(*now, SlotTime(slot), updatePeriod)) {
      *out &= ~bit;
    }
  }
  return EQkOk;
}

int QkAidingAlmanacIsExpired(const TQkAlmanacData* set, const TQkAgpsTime* now,
                             u32 expirationPeriod, u32 satelliteMask, u32* out) {
  if (set == nullptr || out == nullptr || now == nullptr) return EQkInvalidArgument;
  *out = 0;
  // Stops once no higher bit is left: mask 0x5 is handled for s = 1 to 3, and at s = 4 the shift
  // gives 0. The range test comes first, which keeps the shift below 32.
  for (int s = 1; s <= kQkAidingMaxPrn && (satelliteMask >> (s - 1)) != 0; ++s) {
    const u32 bit = 1u << (s - 1);
    if ((satelliteMask & bit) == 0) continue;
    *out |= bit;
    const TQkAlmanacSlot& slot = set->slots[s];
    // Stricter than the requirement query in that health must be 0, but a mark plays no part: a
    // marked satellite with a timely slot is not expired.
    if (slot.satellite != 0 && slot.health == 0 &&
        !StoreIsLate(*now, SlotTime(slot), expirationPeriod)) {
      *out &= ~bit;
    }
  }
  return EQkOk;
}

int QkAidingAlmanacIsValid(TQkAlmanacData* set, u8* out) {
  if (set == nullptr || out == nullptr) return EQkInvalidArgument;
  int counted = 0;
  // count can come from a file byte, so it is capped at the 33 slots before it bounds the loop.
  const int n = set->count < kQkAidingSlots ? set->count : kQkAidingSlots;
  for (int s = 0; s < n; ++s) {
    TQkAlmanacSlot& slot = set->slots[s];
    if (slot.satellite < 1 || slot.satellite > kQkAidingMaxPrn || slot.week == 0) {
      // The check changes the set: a rejected slot loses its satellite number, so later queries
      // treat it as empty. Slot 0 normally ends up here, as 0 is outside 1 to 32.
      slot.satellite = 0;
    } else {
      ++counted;
    }
  }
  set->valid = counted > 0 ? 1 : 0;
  *out = set->valid;
  return counted > 0 ? EQkOk : EQkBadConfiguration;
}
