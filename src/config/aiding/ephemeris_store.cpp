// The ephemeris store over TQkEphemerisData (records of IS-GPS-200 subframes 1..3).
#include "config/aiding/ephemeris_store.h"

#include <cmath>
#include <cstring>

#include "common/file.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/store_common.h"

namespace {

// Keeps one ephemeris record per satellite, indexed by satellite number, and moves the set between
// files, buffers and callback payloads. Records arriving through Set pass StoreOne, which refuses
// invalid ones and leaves out healthy ones clearly older than what is held; the loaders replace
// the set without that comparison. A satellite number of zero marks an empty slot. The set's count
// covers held, healthy records and is refreshed by SetEphCollCount after changes, because the
// saver and IsExpired read it instead of scanning.
constexpr const char* kTag = "EPHE";
constexpr u32 kTocSeconds = 16;  // t_oc is held in units of 2^4 s
constexpr u32 kOlderUploadS = 600;  // older by more than this: an earlier upload
constexpr int kMinValidRecords = 5;
// Header, one count byte, then a record for every slot, empty ones included.
constexpr u32 kTaggedBufSize = kQkAgpsHeaderSize + 1 + kQkAidingSlots * kQkEphemerisTaggedSize;

// A t_oc of 450 stands for 450 * 16 = 7200 s into the record's week.
TQkAgpsTime RecordTime(const TQkEphemerisRecord& r) {
  return StoreRefTime(r.week, r.t_oc, kTocSeconds);
}

bool Holds(const TQkEphemerisRecord& r) { return r.satellite != 0; }

// Stores one record into the slot of its own satellite. -27 for an invalid record. A healthy
// record whose clock reference lies more than kOlderUploadS before the healthy one held is left
// out (*kept 0): aiding read back from an old file, or a network behind the sky, must not undo
// an upload the engine already read from the satellite. An extra upload may date its toc a few
// seconds before the one it replaces (16 s on the bundled day), so a near time goes in.
int StoreOne(TQkEphemerisData* set, const TQkEphemerisRecord& incoming, const TQkAgpsTime* time,
             bool* kept) {
  *kept = false;
  // This must stay ahead of everything else, since the satellite number is used as an array index
  // below.
  if (CheckEphemerisValidity(&incoming) < 0) return EQkDataNotValid;
  TQkEphemerisRecord r = incoming;
  if (r.health != 0 && time != nullptr) {
    // An unhealthy satellite carries no usable clock data: date it by the data's arrival.
    r.week = time->week;
    // The shift converts seconds to 16 s units, rounding down: 7210 >> 4 = 450, which reads back
    // as 7200 s. The largest second of a week, 604799, gives 37799 and fits the u16.
    r.t_oc = static_cast<u16>(time->seconds >> 4);
  }
  const TQkEphemerisRecord& held = set->records[r.satellite];
  float older = 0;  // s the incoming clock reference lies before the held one
  const TQkAgpsTime heldTime = RecordTime(held), incomingTime = RecordTime(r);
  // Positive when the held record is the later one. With 16 s steps, a record 592 s older still
  // goes in and one 608 s older is left out.
  QkTimeDiff(&heldTime, &incomingTime, &older);
  // Only healthy against healthy is compared by age. An unhealthy record replaces a healthy one
  // whatever its date, so a satellite's failure is not held back, and an unhealthy record held
  // never blocks a new one.
  if (Holds(held) && held.satellite == r.satellite && held.health == 0 && r.health == 0 &&
      older > static_cast<float>(kOlderUploadS)) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleData, "StoreOne", "adZ,%d,%d,%d", r.satellite,
                          r.iode, held.iode);
    // Leaving a record out is a success; the caller can tell it from a stored one only by *kept.
    return EQkOk;
  }
  set->records[r.satellite] = r;
  *kept = true;
  return EQkOk;
}

}  // namespace

int CheckEphemerisValidity(const TQkEphemerisRecord* record) {
  if (record == nullptr) return EQkInvalidArgument;
  return StoreCheckRecord(record->satellite, record->week, kQkAidingMaxPrn, __func__);
}

// Returns the count as well as storing it, so a negative result means a null set and zero means no
// healthy record.
int SetEphCollCount(TQkEphemerisData* set) {
  if (set == nullptr) return EQkInvalidArgument;
  u8 count = 0;
  for (const TQkEphemerisRecord& r : set->records) {
    if (Holds(r) && r.health == 0) ++count;
  }
  set->count = count;
  return count;
}

int QkEphemerisInvalidateSatellites(TQkEphemerisData* set) {
  if (set == nullptr) return EQkInvalidArgument;
  for (int s = 0; s < kQkAidingSlots; ++s) {
    // Each slot gets its own number, so slots 1 to 32 count as held but unhealthy while slot 0
    // stays empty. The count therefore becomes 0, and StoreOne accepts any valid record over these
    // entries.
    set->records[s].satellite = static_cast<u8>(s);
    set->records[s].health = 1;
  }
  SetEphCollCount(set);
  return EQkOk;
}

void QkEphemerisCollecationEnableDisable(TQkEphemerisData* set, u8 flag) {
  if (set != nullptr) set->saEphemeris = flag;
}

int QkAidingEphemerisLoad(TQkEphemerisData* set, const char* path, int fileType) {
  if (set == nullptr) return EQkInvalidArgument;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY: return QkAidingEphemerisLoadQkBinary(set, path);
    case QKAIDING_FILE_RAW_BINARY: return QkAidingEphemerisLoadRawBinary(set, path);
    case QKAIDING_FILE_TEXT: return QkAidingEphemerisLoadText(set, path);
    default: return EQkInvalidArgument;
  }
}

int QkAidingEphemerisLoadQkBinary(TQkEphemerisData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  TQkEphemerisData read{};
  bool opened = false;
  // Records are read into a local set, so a file that fails part of the way leaves the caller's
  // set unchanged. The count is the one the helper puts into read.count; it is not worked out
  // again here.
  const int rc = StoreLoadTaggedSet(
      path, kTag, &read.count, kQkEphemerisTaggedSize, {QKLOG_INFO, "adL"}, {QKLOG_INFO, "adK"},
      __func__, &opened, [&](TQkBinaryDataFile& d, int s) {
        return EphemerisDataReadFromFileEx(d.file, &read.records[s], &d);
      });
  if (rc < 0) return rc;
  *set = read;
  return EQkOk;
}

int QkAidingEphemerisLoadRawBinary(TQkEphemerisData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  u8 bytes[kQkEphemerisRawFileSize + 1];
  u32 size = 0;
  int rc = StoreReadFile(path, bytes, kQkEphemerisRawFileSize, &size);
  if (rc < 0) return rc;
  TQkEphemerisData read{};
  // The writer always puts out all 33 entries; fewer means the file was cut.
  if (EphemerisRawFileReadFromBuf(bytes, size, &read, kQkAidingSlots) != kQkAidingSlots) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleData, __func__, "adK,%s", path);
    return EQkInvalidData;
  }
  // The count is worked out from the records before the copy, so the caller's set never holds new
  // records with an old count.
  SetEphCollCount(&read);
  *set = read;
  return EQkOk;
}

int QkAidingEphemerisLoadText(TQkEphemerisData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "adF,%s", path);
  return EQkNotSupported;
}

int QkAidingEphemerisSave(const TQkEphemerisData* set, const char* path, int fileType) {
  if (set == nullptr) return EQkInvalidArgument;
  switch (fileType) {
    case QKAIDING_FILE_QK_BINARY: return QkAidingEphemerisSaveQkBinary(set, path);
    case QKAIDING_FILE_RAW_BINARY: return QkAidingEphemerisSaveRawBinary(set, path);
    case QKAIDING_FILE_TEXT: return QkAidingEphemerisSaveText(set, path);
    default: return EQkInvalidArgument;
  }
}

int QkAidingEphemerisSaveQkBinary(const TQkEphemerisData* set, const char* path) {
  if (set == nullptr) return EQkInvalidArgument;
  return StoreSaveTaggedSet(path, kTag, set->count, kQkEphemerisTaggedSize,
                            {QKLOG_ERROR, "adH"}, {QKLOG_ERROR, "adG"}, __func__,
                            [&](TQkBinaryDataFile& d, int s) {
                              return EphemerisDataWriteToFileEx(d.file, &set->records[s], &d);
                            });
}

int QkAidingEphemerisSaveRawBinary(const TQkEphemerisData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  u8 bytes[kQkEphemerisRawFileSize];
  EphemerisRawFileWriteToBuf(bytes, sizeof bytes, set);
  int rc = StoreWriteFile(path, bytes, sizeof bytes);
  // The write error is logged here but returned unchanged, so the caller still sees the cause.
  if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "adG,%s", path);
  return rc;
}

int QkAidingEphemerisSaveText(const TQkEphemerisData* set, const char* path) {
  if (set == nullptr || path == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "adE");
  return EQkNotSupported;
}

int QkAidingEphemerisLoadQkBinaryFromBuf(TQkEphemerisData* set, const u8* buffer, u32 length) {
  if (set == nullptr || buffer == nullptr) return EQkInvalidArgument;
  *set = TQkEphemerisData{};
  // Unlike the file loader, this one resets the set before it looks at the buffer. After a failed
  // load the caller is left with no healthy records rather than with the old ones.
  QkEphemerisInvalidateSatellites(set);
  TQkBinaryDataFile d{};
  int cursor = 0;
  if (StoreBufHeaderRead(&d, buffer, length, kTag, &cursor) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "adU");
    return EQkBadConfiguration;
  }
  // The loop below has no length check of its own and depends on this one, which covers the count
  // byte and all the slots.
  if (length < kTaggedBufSize) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "adU");
    return EQkInvalidData;
  }
  TQkEphemerisData read{};
  // The byte has to be read to move the cursor on to the first record. Its value does not last, as
  // SetEphCollCount replaces it at the end.
  read.count = BufReadByte(buffer, &cursor);
  for (TQkEphemerisRecord& r : read.records) {
    // Each reader call returns the bytes it used, which places the cursor on the next record.
    cursor += EphemerisDataReadFromBufEx(buffer + cursor, &r, &d);
  }
  *set = read;
  SetEphCollCount(set);
  return EQkOk;
}

int QkAidingEphemerisSaveQkBinaryToBuf(const TQkEphemerisData* set, u8* buffer, u32 capacity,
                                       int* cursor) {
  if (set == nullptr || buffer == nullptr || cursor == nullptr) return EQkInvalidArgument;
  const int rc = StoreSaveSetToBuf(
      buffer, capacity, cursor, kTag, set->count, kQkEphemerisTaggedSize,
      [&](u8* b, const TQkBinaryDataFile* d, int s) {
        return EphemerisDataWriteToBufEx(b, &set->records[s], d);
      });
  if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "adS");
  return rc;
}

int QkAidingEphemerisLoadRawBinaryFromBuf(TQkEphemerisData* set, const u8* buffer, u32 length) {
  if (set == nullptr || buffer == nullptr) return EQkInvalidArgument;
  TQkEphemerisData read{};
  // The third byte gives the number of records, so this form may hold fewer than the full set that
  // the raw file loader insists on. With fewer than 3 bytes the reader is not called at all.
  const int count = length >= 3 ? buffer[2] : 0;
  if (length < 3 || EphemerisRawFileReadFromBuf(buffer, length, &read, count) != count) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "adU");
    return EQkInvalidData;
  }
  SetEphCollCount(&read);
  *set = read;
  return EQkOk;
}

// Yields the earliest clock reference among the healthy records held, so the set is as old as its
// oldest usable record. With none, the result is a zero time and still EQkOk.
int QkAidingEphemerisGetTime(const TQkEphemerisData* set, TQkAgpsTime* out) {
  if (set == nullptr || out == nullptr) return EQkInvalidArgument;
  TQkAgpsTime best{};
  bool have = false;
  for (const TQkEphemerisRecord& r : set->records) {
    if (!Holds(r) || r.health != 0) continue;
    const TQkAgpsTime t = RecordTime(r);
    // have is false until a first record has been seen, which tells the zero start value of best
    // apart from a real time.
    if (StoreIsEarlier(t, best, have)) best = t;
    have = true;
  }
  *out = best;
  return EQkOk;
}

int QkAidingEphemerisSet(TQkEphemerisData* set, u8 kind, const void* payload,
                         const TQkAgpsTime* time, u32 /*period*/, u8* stored) {
  if (set == nullptr || payload == nullptr) return EQkInvalidArgument;
  int rc = EQkOk;
  bool any = false;    // a record went into the set
  bool valid = false;  // a record passed the checks (an older one is valid but left out)
  if (kind == 1) {
    TQkEphemerisData incoming;
    std::memcpy(&incoming, payload, sizeof incoming);
    bool held = false;
    for (const TQkEphemerisRecord& r : incoming.records) {
      if (!Holds(r)) continue;
      held = true;
      bool kept = false;
      // Records are filed by their own satellite number, not by their place in the payload, and
      // one invalid record does not stop the rest.
      if (StoreOne(set, r, time, &kept) >= 0) {
        valid = true;
        any = any || kept;
      }
    }
    // A payload with no records is accepted, and so is one with a single valid record among
    // invalid ones. Only when every record present fails the check is the result EQkDataNotValid.
    rc = valid || !held ? EQkOk : EQkDataNotValid;
  } else if (kind == 2) {
    TQkEphemerisRecord incoming;
    std::memcpy(&incoming, payload, sizeof incoming);
    bool kept = false;
    rc = StoreOne(set, incoming, time, &kept);
    any = rc >= 0 && kept;
  } else {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleData, __func__, "ade,%d", kind);
    rc = EQkNotSupported;
  }
  if (any) SetEphCollCount(set);
  // Success does not imply a change: if all valid records were older than those held, the result
  // is EQkOk and *stored is 0.
  if (stored != nullptr) *stored = any ? 1 : 0;
  return rc;
}

int QkAidingEphemerisClear(TQkEphemerisData* set, u32 satelliteMask) {
  if (set == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleData, __func__, "add,%x", satelliteMask);
  for (int s = 1; s <= kQkAidingMaxPrn; ++s) {
    // Bit 0 stands for satellite 1. Zeroing the number is enough to empty the slot, since Holds
    // looks at nothing else; the other fields stay in memory.
    if ((satelliteMask >> (s - 1)) & 1u) set->records[s].satellite = 0;
  }
  set->count = 0;
  return EQkOk;
}

int QkAidingEphemerisIsRequired(const TQkEphemerisData* set, const TQkAgpsTime* now,
                                u32 updatePeriod, u32 satelliteMask, u32* out) {
  if (set == nullptr || out == nullptr || now == nullptr) return EQkInvalidArgument;
  *out = 0;
  for (int s = 1; s <= kQkAidingMaxPrn; ++s) {
    const u32 bit = 1u << (s - 1);
    if ((satelliteMask & bit) == 0) continue;
    *out |= bit;
    const TQkEphemerisRecord& r = set->records[s];
    // Each requested satellite starts as required and is struck off when a record is held and not
    // yet late. Health is not asked for: StoreOne dates an unhealthy record by its arrival, so the
    // satellite is not requested again at once.
    if (Holds(r) && !StoreIsLate(*now, RecordTime(r), updatePeriod)) *out &= ~bit;
  }
  return EQkOk;
}

int QkAidingEphemerisIsExpired(const TQkEphemerisData* set, const TQkAgpsTime* now,
                               u32 expirationPeriod, u32 satelliteMask, u32* out) {
  if (set == nullptr || out == nullptr || now == nullptr) return EQkInvalidArgument;
  if (set->count == 0) {
    *out = 0xFFFFFFFFu;
    return EQkOk;
  }
  // The loop ends once no requested satellite is left: for a mask of 0x5 it stops at s = 4. The
  // limit on s must be tested first, because a shift by 32 would be undefined.
  for (int s = 1; s <= kQkAidingMaxPrn && (satelliteMask >> (s - 1)) != 0; ++s) {
    const u32 bit = 1u << (s - 1);
    const TQkEphemerisRecord& r = set->records[s];
    // A requested satellite without a record is passed over here; IsRequired is the call that
    // reports it.
    if ((satelliteMask & bit) == 0 || !Holds(r)) continue;
    const TQkAgpsTime t = RecordTime(r);
    float d = 0;
    QkTimeDiff(now, &t, &d);
    // The absolute value makes a record too far ahead of now expire as well. With a period of 7200
    // s, a distance of 7300 s either way counts and exactly 7200 s does not.
    if (std::fabs(d) > static_cast<float>(expirationPeriod)) *out |= bit;
  }
  return EQkOk;
}

int QkAidingEphemerisIsValid(const TQkEphemerisData* set, u8* out) {
  if (set == nullptr || out == nullptr) return EQkInvalidArgument;
  int valid = 0;
  for (const TQkEphemerisRecord& r : set->records) {
    // The records are checked one by one instead of using set->count, because the count does not
    // include the validity check.
    if (Holds(r) && r.health == 0 && CheckEphemerisValidity(&r) >= 0) ++valid;
  }
  *out = valid >= kMinValidRecords ? 1 : 0;
  // The flag and the return code agree: four good records give 0 with EQkTimeNotValid, five give 1
  // with EQkOk.
  return valid >= kMinValidRecords ? EQkOk : EQkTimeNotValid;
}
