// Aiding record serial forms in memory buffers (tagged and raw), field by field.
#include "config/aiding/aiding_codecs.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"

namespace {

// A cursor over an output buffer in one byte order.
struct Out {
  // Borrowed from the caller and held without a capacity, so size checks belong in the functions
  // that create the cursor.
  u8* buffer;
  bool bigEndian;
  // Callers initialise only the buffer and the byte order, so each cursor starts at 0 and later
  // equals the number of bytes written.
  int cursor = 0;
  void B(u8 v) { BufWriteByte(buffer, &cursor, v); }
  void W(u16 v) {
    if (bigEndian) {
      BufWriteWordFlip(buffer, &cursor, v);
    } else {
      BufWriteWord(buffer, &cursor, v);
    }
  }
  void L(u32 v) {
    if (bigEndian) {
      BufWriteLongFlip(buffer, &cursor, v);
    } else {
      BufWriteLong(buffer, &cursor, v);
    }
  }
};

// A cursor over an input buffer in one byte order.
struct In {
  const u8* buffer;
  bool bigEndian;
  int cursor = 0;
  u8 B() { return BufReadByte(buffer, &cursor); }
  u16 W() { return bigEndian ? BufReadWordFlip(buffer, &cursor) : BufReadWord(buffer, &cursor); }
  u32 L() { return bigEndian ? BufReadLongFlip(buffer, &cursor) : BufReadLong(buffer, &cursor); }
  // The signed readers fetch the unsigned pattern and reinterpret it, so byte 0xFF becomes -1.
  // They undo the unsigned casts made by the writers.
  s8 SB() { return static_cast<s8>(B()); }
  s16 SW() { return static_cast<s16>(W()); }
  s32 SL() { return static_cast<s32>(L()); }
};

bool BigEndian(const TQkBinaryDataFile* descriptor) { return descriptor->littleEndian == 0; }

// The 58 raw bytes after the satellite byte; the week goes after t_oc when asked.
void WriteEphemerisRaw(Out& o, const TQkEphemerisRecord& r, bool withWeek) {
  // The order of these calls is the format itself. ReadEphemerisRaw must list the same fields with
  // the same widths, or each field after the first difference is read from the wrong offset.
  o.B(r.health);
  o.B(r.iode);
  o.W(r.t_oc);
  if (withWeek) o.W(r.week);
  // Signed fields are cast to the unsigned type of the same width, which keeps their bit pattern:
  // -2 goes out as 0xFFFE.
  o.W(static_cast<u16>(r.C_rc));
  o.W(static_cast<u16>(r.C_rs));
  o.W(static_cast<u16>(r.C_ic));
  o.W(static_cast<u16>(r.C_is));
  o.W(static_cast<u16>(r.C_uc));
  o.W(static_cast<u16>(r.C_us));
  o.L(r.e);
  o.L(static_cast<u32>(r.M0));
  o.L(r.sqrtA);
  o.W(static_cast<u16>(r.deltaN));
  o.L(static_cast<u32>(r.OMEGA0));
  o.L(static_cast<u32>(r.OMEGAdot));
  o.L(r.i0);
  o.W(static_cast<u16>(r.IDOT));
  o.L(static_cast<u32>(r.omega));
  o.B(static_cast<u8>(r.T_GD));
  o.W(r.t_oe);
  o.L(static_cast<u32>(r.a_f0));
  o.W(static_cast<u16>(r.a_f1));
  o.B(static_cast<u8>(r.a_f2));
}

// Mirrors WriteEphemerisRaw call for call and advances the cursor by 58 bytes, or by 60 with the
// week. The satellite number is left to the caller, because some forms hold it outside this block.
void ReadEphemerisRaw(In& i, TQkEphemerisRecord& r, bool withWeek) {
  r.health = i.B();
  r.iode = i.B();
  r.t_oc = i.W();
  // Without a week in the data, r.week is left untouched, so the caller has to set it.
  if (withWeek) r.week = i.W();
  r.C_rc = i.SW();
  r.C_rs = i.SW();
  r.C_ic = i.SW();
  r.C_is = i.SW();
  r.C_uc = i.SW();
  r.C_us = i.SW();
  r.e = i.L();
  r.M0 = i.SL();
  r.sqrtA = i.L();
  r.deltaN = i.SW();
  r.OMEGA0 = i.SL();
  r.OMEGAdot = i.SL();
  r.i0 = i.L();
  r.IDOT = i.SW();
  r.omega = i.SL();
  r.T_GD = i.SB();
  r.t_oe = i.W();
  r.a_f0 = i.SL();
  r.a_f1 = i.SW();
  r.a_f2 = i.SB();
}

// Almanac fields after t_oa, common to every form.
void WriteAlmanacOrbit(Out& o, const TQkAlmanacSlot& s) {
  // The orbit takes 2 + 7 * 4 + 2 = 32 bytes. With satellite, health and t_oa before it, that
  // makes the 35-byte raw record, or 37 bytes with the week.
  o.W(s.e);
  o.L(static_cast<u32>(s.deltaI));
  o.L(static_cast<u32>(s.M0));
  o.L(s.sqrtA);
  o.L(static_cast<u32>(s.OMEGA0));
  o.L(static_cast<u32>(s.OMEGAdot));
  o.L(static_cast<u32>(s.omega));
  o.L(static_cast<u32>(s.a_f0));
  o.W(static_cast<u16>(s.a_f1));
}

// Must stay in step with WriteAlmanacOrbit. It also serves the packed list reader, whose records
// differ only in the bytes before the orbit.
void ReadAlmanacOrbit(In& i, TQkAlmanacSlot& s) {
  s.e = i.W();
  s.deltaI = i.SL();
  s.M0 = i.SL();
  s.sqrtA = i.L();
  s.OMEGA0 = i.SL();
  s.OMEGAdot = i.SL();
  s.omega = i.SL();
  s.a_f0 = i.SL();
  s.a_f1 = i.SW();
}

// Satellite, health, [week], t_oa and the orbit: the raw record, with the week the tagged slot.
void WriteAlmanacSlot(Out& o, const TQkAlmanacSlot& s, u8 health, bool withWeek) {
  o.B(s.satellite);
  o.B(health);
  if (withWeek) o.W(s.week);
  o.B(s.t_oa);
  WriteAlmanacOrbit(o, s);
}

// Reads the slot; with weekInData the week follows the health byte, else the given week is
// stored.
void ReadAlmanacSlot(In& i, TQkAlmanacSlot& s, u16 week, bool weekInData) {
  s.satellite = i.B();
  s.health = i.B();
  // When the week is supplied by the caller no bytes are consumed for it, so t_oa directly follows
  // the health byte.
  s.week = weekInData ? i.W() : week;
  s.t_oa = i.B();
  ReadAlmanacOrbit(i, s);
}

// Satellite s is held in bit s - 1: satellite 5 tests mask 0x10. The range test comes first
// because satellite 0 would give a negative shift count, and a number above the highest PRN has no
// bit in the mask.
bool IsMarked(u8 satellite, u32 mask) {
  return satellite >= 1 && satellite <= kQkAidingMaxPrn && (mask >> (satellite - 1) & 1U) != 0;
}

}  // namespace

// The tagged form is the raw form with the week, in descriptor order.
int EphemerisDataWriteToBufEx(u8* buffer, const TQkEphemerisRecord* record,
                              const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || record == nullptr || descriptor == nullptr) return 0;
  Out o{buffer, BigEndian(descriptor)};
  o.B(record->satellite);
  WriteEphemerisRaw(o, *record, true);
  return o.cursor;
}

int EphemerisDataReadFromBufEx(const u8* buffer, TQkEphemerisRecord* record,
                               const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || record == nullptr || descriptor == nullptr) return 0;
  In i{buffer, BigEndian(descriptor)};
  record->satellite = i.B();
  ReadEphemerisRaw(i, *record, true);
  return i.cursor;
}

// Unlike the tagged writer, this returns a result code and hands the size back through length,
// which is set only on success. The byte order is fixed, so no descriptor is needed.
int QkAidingEphemerisSingleSatelliteBufWriteRawBinary(const TQkEphemerisRecord* record,
                                                      u8* buffer, int withWeek, int* length) {
  if (record == nullptr || buffer == nullptr || length == nullptr) return EQkInvalidArgument;
  Out o{buffer, true};
  o.B(record->satellite);
  WriteEphemerisRaw(o, *record, withWeek != 0);
  *length = o.cursor;
  return EQkOk;
}

// The satellite number comes from the caller, so buffer must point just past the satellite byte.
// Zero serves as the marker for a week held in the data, which means a caller cannot use this
// function to state that the week really is 0.
int _ReadSingleSateliteRawBinaryFromBuf(const u8* buffer, u8 satellite, u16 week,
                                        TQkEphemerisRecord* record) {
  if (buffer == nullptr || record == nullptr) return 0;
  record->satellite = satellite;
  record->week = week;
  In i{buffer, true};
  ReadEphemerisRaw(i, *record, week == 0);
  return i.cursor;
}

int QkAidingSingleSatelliteBufReadRawBinary(const u8* buffer, TQkEphemerisRecord* record) {
  if (buffer == nullptr || record == nullptr) return EQkInvalidArgument;
  // Byte 0 is the satellite number and the record starts at byte 1. Passing week 0 selects the
  // form that carries its own week, so 1 + 60 = 61 bytes are read.
  _ReadSingleSateliteRawBinaryFromBuf(buffer + 1, buffer[0], 0, record);
  return EQkOk;
}

// The size is checked once against the whole layout, 3 + 33 * 59 = 1950 bytes, and the loops below
// then write without further checks. Unused slots are written too, which keeps the length
// constant.
int EphemerisRawFileWriteToBuf(u8* buffer, u32 size, const TQkEphemerisData* set) {
  if (buffer == nullptr || set == nullptr || size < static_cast<u32>(kQkEphemerisRawFileSize)) {
    return 0;
  }
  u16 week = 0;
  for (const TQkEphemerisRecord& r : set->records) {
    // The layout has room for a single week, so the newest one wins: records of weeks 2200 and
    // 2201 are all read back as 2201. Records without a satellite number have no say in it.
    if (r.satellite != 0 && r.week > week) week = r.week;
  }
  Out o{buffer, true};
  o.W(week);
  o.B(set->count);
  for (const TQkEphemerisRecord& r : set->records) {
    o.B(r.satellite);
    WriteEphemerisRaw(o, r, false);
  }
  return o.cursor;
}

int EphemerisRawFileReadFromBuf(const u8* buffer, u32 size, TQkEphemerisData* set,
                                int maxEntries) {
  if (buffer == nullptr || set == nullptr) return EQkInvalidArgument;
  if (size < 3) return EQkInvalidData;
  In i{buffer, true};
  u16 week = i.W();
  i.B();  // the count byte is recounted by the store
  // The smaller of the two limits applies, and a zero or negative maxEntries reads no entries.
  int limit = maxEntries < kQkAidingSlots ? maxEntries : kQkAidingSlots;
  int entries = 0;
  // An entry is started only if its satellite byte and all 58 record bytes fit. The first one, at
  // cursor 3, needs a size of at least 62; a partial entry at the end is ignored without an error.
  while (entries < limit && static_cast<u32>(i.cursor) + 1 + kQkEphemerisRawSize <= size) {
    u8 satellite = i.B();
    ++entries;
    if (satellite > kQkAidingMaxPrn) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, __func__, "adO,%d", satellite);
      // The satellite byte is already consumed, so skipping the 58 record bytes lands on the next
      // entry. The skipped entry still counts towards the limit and the return value.
      i.cursor += kQkEphemerisRawSize;
      continue;
    }
    TQkEphemerisRecord& r = set->records[satellite];
    r.satellite = satellite;
    // The file's week is stored even when it is 0. ReadEphemerisRaw is called directly because
    // _ReadSingleSateliteRawBinaryFromBuf would take week 0 as a sign to read two more bytes.
    r.week = week;
    ReadEphemerisRaw(i, r, false);
  }
  return entries;
}

// The tagged slot is the raw record with the week, in descriptor order.
int AlmanacDataWriteToBufEx(u8* buffer, const TQkAlmanacSlot* slot,
                            const TQkBinaryDataFile* descriptor, u32 markedMask) {
  if (buffer == nullptr || slot == nullptr || descriptor == nullptr) return 0;
  u8 health = slot->health;
  // Only a health of 0 is replaced, so a slot that already reports a problem keeps its own code.
  // The change is made on a local copy and the caller's slot stays as it was.
  if (health == 0 && IsMarked(slot->satellite, markedMask)) health = kQkAlmanacMarkedHealth;
  Out o{buffer, BigEndian(descriptor)};
  WriteAlmanacSlot(o, *slot, health, true);
  return o.cursor;
}

int AlmanacDataReadFromBufEx(const u8* buffer, TQkAlmanacSlot* slot,
                             const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || slot == nullptr || descriptor == nullptr) return 0;
  In i{buffer, BigEndian(descriptor)};
  // The 0 passed as the week is not used, since the tagged form always carries its own.
  ReadAlmanacSlot(i, *slot, 0, true);
  return i.cursor;
}

int QkAidingSingleAlmanacBufWriteRawBinary(const TQkAlmanacSlot* slot, u8* buffer, int withWeek,
                                           int* length) {
  if (slot == nullptr || buffer == nullptr || length == nullptr) return EQkInvalidArgument;
  Out o{buffer, true};
  WriteAlmanacSlot(o, *slot, slot->health, withWeek != 0);
  *length = o.cursor;
  return EQkOk;
}

int _ReadSingleAlamancRawBinaryFromBuf(const u8* buffer, TQkAlmanacSlot* slot, u16 week) {
  if (buffer == nullptr || slot == nullptr) return 0;
  In i{buffer, true};
  // A single test of week decides both where the week comes from and how long the record is: 0
  // reads 37 bytes, any other value reads 35.
  ReadAlmanacSlot(i, *slot, week, week == 0);
  return i.cursor;
}

int QkAidingSingleAlmanacBufReadRawBinary(const u8* buffer, TQkAlmanacSlot* slot) {
  if (buffer == nullptr || slot == nullptr) return EQkInvalidArgument;
  _ReadSingleAlamancRawBinaryFromBuf(buffer, slot, 0);
  return EQkOk;
}

// The one size check covers the 13 header bytes and 33 records of 35 bytes, 1168 in all. Every
// slot is written in array order, whatever set->count says, because AlmanacRawFileReadFromBuf
// finds a slot by its position.
int AlmanacRawFileWriteToBuf(u8* buffer, u32 size, const TQkAlmanacData* set) {
  if (buffer == nullptr || set == nullptr || size < static_cast<u32>(kQkAlmanacRawFileSize)) {
    return 0;
  }
  Out o{buffer, true};
  o.W(set->week);
  o.B(set->count);
  o.W(set->week);
  BufFillByte(buffer, &o.cursor, 0, 8);
  for (const TQkAlmanacSlot& s : set->slots) {
    int length = 0;
    // The record writer starts its own cursor at 0, so it is given the address of the next free
    // byte, and the length it reports is added to the outer cursor. Its arguments cannot be null
    // here, so its result code needs no check.
    QkAidingSingleAlmanacBufWriteRawBinary(&s, buffer + o.cursor, 0, &length);
    o.cursor += length;
  }
  return o.cursor;
}

namespace {

// The 13-byte raw almanac header: week, count, week again, 8 zero bytes.
int ReadAlmanacRawHeader(In& i, u32 size, TQkAlmanacData* set, u8* count, const char* code) {
  // This check covers all 13 bytes, so the reads and the skip below need none of their own.
  if (size < static_cast<u32>(kQkAlmanacRawHeaderSize)) return EQkGeneralError;
  set->week = i.W();
  *count = i.B();
  // The count is limited to the 33 slots before it is stored in the set or used as a loop bound.
  // The week has been stored by then, so a refused header still changes set->week.
  if (*count > kQkAidingSlots) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, __func__, code, *count);
    return EQkGeneralError;
  }
  set->count = *count;
  // The second copy of the week overwrites the first, so it is the one the records receive if the
  // two differ.
  set->week = i.W();
  i.cursor += 8;
  return EQkOk;
}

}  // namespace

int AlmanacRawFileReadFromBuf(const u8* buffer, u32 size, TQkAlmanacData* set) {
  if (buffer == nullptr || set == nullptr) return EQkInvalidArgument;
  In i{buffer, true};
  u8 count = 0;
  int rc = ReadAlmanacRawHeader(i, size, set, &count, "acZ,%d");
  if (rc < 0) return rc;
  // Runs over every slot and not over count, since this layout always holds 33 records. A buffer
  // that ends early gives an error, but slots read before that point keep their new contents.
  for (TQkAlmanacSlot& s : set->slots) {
    if (static_cast<u32>(i.cursor) + kQkAlmanacRawSize > size) return EQkGeneralError;
    // The records carry no week, also when the header's week is 0.
    ReadAlmanacSlot(i, s, set->week, false);
  }
  return i.cursor;
}

int AlmanacRawBufReadFromBuf(const u8* buffer, u32 size, TQkAlmanacData* set) {
  if (buffer == nullptr || set == nullptr) return EQkInvalidArgument;
  In i{buffer, true};
  u8 count = 0;
  int rc = ReadAlmanacRawHeader(i, size, set, &count, "adb,%d");
  if (rc < 0) return rc;
  for (int n = 0; n < count; ++n) {
    if (static_cast<u32>(i.cursor) + kQkAlmanacRawSize > size) return EQkGeneralError;
    // The satellite number is known only after reading, so the record goes through a local slot
    // before its place is chosen. A number out of range is dropped with its bytes consumed, which
    // keeps the next record aligned. If a satellite occurs twice, the later record stays.
    TQkAlmanacSlot slot{};
    ReadAlmanacSlot(i, slot, set->week, false);
    if (slot.satellite <= kQkAidingMaxPrn) set->slots[slot.satellite] = slot;
  }
  return i.cursor;
}

int QkAidingAlmanacLoadRawFromBuf(TQkAlmanacData* set, const u8* buffer, u32 length) {
  if (set == nullptr || buffer == nullptr) return EQkInvalidArgument;
  constexpr u32 kFirstRecord = 16;
  constexpr u32 kRecordSize = sizeof(TQkAlmanacSlot);
  if (length < 3) return EQkInvalidData;
  int cursor = 0;
  u16 week = BufReadWord(buffer, &cursor);
  u8 count = BufReadByte(buffer, &cursor);
  // A count that is too large is cut to the number of slots here, whereas the raw almanac header
  // reader rejects it.
  if (count > kQkAidingSlots) count = kQkAidingSlots;
  for (u32 n = 0; n < count; ++n) {
    // The position is computed anew for each record, so the padding at its end needs no skipping:
    // with 40-byte records, record 2 starts at 16 + 2 * 40 = 96.
    u32 at = kFirstRecord + n * kRecordSize;
    if (at + kRecordSize > length) return EQkInvalidData;
    In i{buffer + at, false};
    TQkAlmanacSlot slot{};
    slot.satellite = i.B();
    slot.health = i.B();
    // These two bytes still have to be read to bring the cursor to t_oa. The byte skipped after
    // t_oa likewise brings it to offset 6, where the orbit begins.
    i.W();  // the list's week stands for every record
    slot.t_oa = i.B();
    i.B();
    ReadAlmanacOrbit(i, slot);
    slot.week = week;
    if (slot.satellite <= kQkAidingMaxPrn) set->slots[slot.satellite] = slot;
  }
  // Set only after every record was read, so a list that is cut short leaves the set's old week in
  // place.
  set->week = week;
  return EQkOk;
}

int IonosphereWriteToBufEx(u8* buffer, const TQkIonosphereData* data,
                           const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || data == nullptr || descriptor == nullptr) return 0;
  Out o{buffer, BigEndian(descriptor)};
  o.W(data->week);
  o.B(data->t_ot);
  // The coefficients are single bytes, so the descriptor's byte order affects only the week.
  for (s8 a : data->alpha) o.B(static_cast<u8>(a));
  for (s8 b : data->beta) o.B(static_cast<u8>(b));
  return o.cursor;
}

int IonosphereReadFromBufEx(const u8* buffer, TQkIonosphereData* data,
                            const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || data == nullptr || descriptor == nullptr) return 0;
  In i{buffer, BigEndian(descriptor)};
  data->week = i.W();
  data->t_ot = i.B();
  for (s8& a : data->alpha) a = i.SB();
  for (s8& b : data->beta) b = i.SB();
  return i.cursor;
}

int IonosphereParamsScale(const TQkIonosphereData* data, TQkIonosphereParams* params) {
  if (data == nullptr || params == nullptr) return EQkInvalidArgument;
  // IS-GPS-200 Table 20-X: alpha_n scale 2^-30, 2^-27, 2^-24, 2^-24; beta_n 2^11, 2^14, 2^16, 2^16.
  constexpr int kAlphaExponent[4] = {-30, -27, -24, -24};
  constexpr int kBetaExponent[4] = {11, 14, 16, 16};
  params->week = data->week;
  params->t_ot = data->t_ot;
  for (int n = 0; n < 4; ++n) {
    // ldexp multiplies by a power of two, so the scaling adds no rounding error. A raw alpha[0] of
    // 8 gives 8 * 2^-30 = 2^-27, and a raw beta[0] of 40 gives 40 * 2^11 = 81920.
    params->alpha[n] = std::ldexp(static_cast<double>(data->alpha[n]), kAlphaExponent[n]);
    params->beta[n] = std::ldexp(static_cast<double>(data->beta[n]), kBetaExponent[n]);
  }
  return EQkOk;
}

int TLMDataWriteToBufEx(u8* buffer, const TQkTlmEntry* entry, const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || entry == nullptr || descriptor == nullptr) return 0;
  Out o{buffer, BigEndian(descriptor)};
  o.B(entry->satellite);
  o.B(entry->state);
  o.L(entry->word);
  // The time codec counts from the start of the pointer it is given, so it gets the current
  // position and its byte count is added to the cursor. It takes no descriptor, so only the word
  // follows the descriptor's byte order.
  o.cursor += AgpsTimeWriteToBuf(buffer + o.cursor, &entry->time);
  return o.cursor;
}

int TLMDataReadFromBufEx(const u8* buffer, TQkTlmEntry* entry, const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || entry == nullptr || descriptor == nullptr) return 0;
  In i{buffer, BigEndian(descriptor)};
  entry->satellite = i.B();
  entry->state = i.B();
  entry->word = i.L();
  i.cursor += AgpsTimeReadFromBuf(buffer + i.cursor, &entry->time);
  return i.cursor;
}

int BitsWriteToBuf(u8* buffer, const TQkBitsData* bits) {
  if (buffer == nullptr || bits == nullptr) return 0;
  int cursor = 0;
  BufWriteAgpsTime(buffer, &cursor, &bits->time);
  BufWriteLong(buffer, &cursor, bits->satelliteMask);
  // The subframes are a plain byte block and are copied as they are held. The reader must use the
  // same order of time, mask and block.
  std::memcpy(buffer + cursor, bits->subframes, sizeof bits->subframes);
  return cursor + static_cast<int>(sizeof bits->subframes);
}

int BitsReadFromBuf(const u8* buffer, TQkBitsData* bits) {
  if (buffer == nullptr || bits == nullptr) return 0;
  int cursor = 0;
  BufReadAgpsTime(buffer, &cursor, &bits->time);
  bits->satelliteMask = BufReadLong(buffer, &cursor);
  std::memcpy(bits->subframes, buffer + cursor, sizeof bits->subframes);
  return cursor + static_cast<int>(sizeof bits->subframes);
}

int PositionWriteToBufEx(u8* buffer, const TQkPositionData* position,
                         const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || position == nullptr || descriptor == nullptr) return 0;
  // Truncation of a NaN or of a value beyond s32 is undefined: refuse it before writing.
  for (double v : position->value) {
    // The bounds are open and lie one beyond the s32 limits because the fraction is cut off:
    // 2147483647.9 passes and becomes 2147483647. The test is written as a negated "in range" so
    // that a NaN, which fails every comparison, is refused too. All values are checked before the
    // first byte is written.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;
  }
  Out o{buffer, BigEndian(descriptor)};
  for (double v : position->value) o.L(static_cast<u32>(static_cast<s32>(v)));
  return o.cursor;
}

int PositionReadFromBufEx(const u8* buffer, TQkPositionData* position,
                          const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || position == nullptr || descriptor == nullptr) return 0;
  In i{buffer, BigEndian(descriptor)};
  // Only whole numbers come back: a value of -3.7 was written as -3 and is read as -3.0.
  for (double& v : position->value) v = i.SL();
  return i.cursor;
}

// The byte is unsigned, so the result lies between 0 and 255. The descriptor is only checked for
// null, as a single byte has no byte order.
int UtcGpsDiffSecReadFromBufEx(const u8* buffer, int* seconds, const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || seconds == nullptr || descriptor == nullptr) return 0;
  *seconds = buffer[0];
  return 1;
}

int QkAidingUtcGpsDiffSecLoadFromBuf(int* seconds, const u8* buffer) {
  if (seconds == nullptr || buffer == nullptr) return EQkInvalidArgument;
  TQkBinaryDataFile descriptor{};
  int cursor = 0;
  // Reading the header moves cursor to the payload, so it has to come before the payload is read.
  // If it fails, seconds is left unchanged.
  if (QkBinaryBufHeaderRead(&descriptor, buffer, &cursor) != EQkOk) return EQkBadConfiguration;
  if (UtcGpsDiffSecReadFromBufEx(buffer + cursor, seconds, &descriptor) != 1) {
    return EQkGeneralError;
  }
  return EQkOk;
}
