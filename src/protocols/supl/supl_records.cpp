// The SUPL pipe's records (see the header).
#include "protocols/supl/supl_records.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/agps_container.h"
#include "config/aiding/aiding_codecs.h"

namespace {

constexpr u32 kModule = kQkLogModuleComm;
constexpr u32 kSecondsPerWeek = 604800;
constexpr u32 kNanosecondsPerSecond = 1000000000;
// Byte 0 is the count and bytes 1-4 are reserved, so record s starts at 5 + 61 * s. The last one,
// s = 32, covers bytes 1957-2017, which leaves byte 2018 for the flag.
constexpr u32 kModelRecords = 5;  // offset of the first ephemeris record

// Built from single bytes, so neither the host's byte order nor the buffer's alignment matters.
u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 Le32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) |
         (static_cast<u32>(p[2]) << 16) | (static_cast<u32>(p[3]) << 24);
}
double LeDouble(const u8* p) {
  u64 bits = 0;
  // Goes from the highest byte down, so p[0] ends in the lowest bits; memcpy then reinterprets the
  // pattern without breaking the aliasing rules.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void PutDouble(u8* p, double value) {
  u64 bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(bits >> (8 * i));
}

// Shared by the model decoder and encoder, so both use the same record form.
const TQkBinaryDataFile kLittleEndian = {1, "EPHE", 0, nullptr, 0};

}  // namespace

int QkSuplRecordPayloadSize(u8 tag) {
  switch (tag) {
    case kQkSuplTagTime: return kQkSuplTimeRecordSize;
    case kQkSuplTagLocation: return kQkSuplLocationRecordSize;
    case kQkSuplTagModel: return kQkSuplModelRecordSize;
    case kQkSuplTagEnd: return 0;
    default: return EQkInvalidArgument;
  }
}

int QkSuplRecordRead(const TQkSuplByteSource* source, int payloadTimeoutMs, TQkSuplRecord* out) {
  if (source == nullptr || source->read == nullptr || out == nullptr) return EQkInvalidArgument;
  u8 tag = 0;
  const int got = source->read(source->context, &tag, 1, -1);
  // A source result of 0 is turned into EQkTimeout because 0 from this function means a skipped
  // byte.
  if (got <= 0) return got < 0 ? got : EQkTimeout;
  const int size = QkSuplRecordPayloadSize(tag);
  // Only this one byte is consumed; the next call tries the following byte as a tag.
  if (size < 0) return 0;
  // A writer may hand the payload over in pieces: read on to its full size.
  u32 have = 0;
  // The end tag has size 0 and skips the loop. The time-out applies to each read, so a payload
  // arriving in pieces may take longer than payloadTimeoutMs in total.
  while (have < static_cast<u32>(size)) {
    const int n = source->read(source->context, out->payload + have,
                               static_cast<u32>(size) - have, payloadTimeoutMs);
    if (n <= 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkSuplRecordRead", "x3a,%c,%d,%d", tag,
                            static_cast<int>(have), size);
      // The bytes read so far are gone from the source, and out->payload may be partly overwritten
      // while tag and length keep their former values.
      return EQkNotEnoughData;
    }
    have += static_cast<u32>(n);
  }
  out->tag = tag;
  out->length = have;
  return tag;
}

u16 QkSuplResolveWeek(u16 week, u16 engineWeek) {
  if (week >= kQkGpsWeekRollover) return week;
  const int reference = engineWeek != 0 ? engineWeek : kQkSuplPivotWeek;
  // Puts the week into the reference's 1024-week block, then moves it one block if it lies more
  // than 512 weeks away. Reference 2050, week 1020: 2048 + 1020 = 3068 is 1018 ahead, giving 2044.
  // Reference 3070, week 3: 2051 is 1019 behind, giving 3075.
  int full = reference - reference % kQkGpsWeekRollover + week;
  if (full - reference > static_cast<int>(kQkGpsWeekRollover / 2)) full -= kQkGpsWeekRollover;
  if (reference - full > static_cast<int>(kQkGpsWeekRollover / 2)) full += kQkGpsWeekRollover;
  // Near week 0 the step back can go negative, which the u16 cast would turn into a huge week.
  // Reference 100, week 1000 gives -24, so 1000 is restored.
  if (full < week) full = week;
  return static_cast<u16>(full);
}

u16 QkSuplEngineWeek() {
  TQkAgpsTime now{};
  // QkSuplResolveWeek takes 0 as "no engine time" and falls back to the pivot week.
  if (QkTimeSystemGet(&now) < 0) return 0;
  return now.week;
}

int QkSuplDecodeTime(const u8* bytes, u16 engineWeek, TQkSuplTimeRecord* out) {
  if (bytes == nullptr || out == nullptr) return EQkInvalidArgument;
  const u16 week = Le16(bytes);
  const u32 seconds = Le32(bytes + 4);
  const u32 nanoseconds = Le32(bytes + 8);
  if (seconds >= kSecondsPerWeek || nanoseconds >= kNanosecondsPerSecond) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkSuplDecodeTime", "x3b,%d,%u,%u", week,
                          seconds, nanoseconds);
    return EQkInvalidData;
  }
  out->time.week = QkSuplResolveWeek(week, engineWeek);
  out->time.seconds = seconds;
  out->time.nanoseconds = nanoseconds;
  // Overlaps the nanoseconds: bytes 10-11 are their upper half and form the marker's lower half.
  out->marker = Le32(bytes + 10);
  return EQkOk;
}

int QkSuplDecodeLocation(const u8* bytes, TQkSuplPosition* out) {
  if (bytes == nullptr || out == nullptr) return EQkInvalidArgument;
  const double latitude = LeDouble(bytes);
  const double longitude = LeDouble(bytes + 8);
  const double altitude = LeDouble(bytes + 16);
  // The finite tests are needed because a NaN compares false with both limits and would pass them.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(altitude) ||
      std::fabs(latitude) > 90.0 || std::fabs(longitude) > 180.0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkSuplDecodeLocation", "x3c");
    return EQkInvalidData;
  }
  *out = {latitude, longitude, altitude};
  return EQkOk;
}

int QkSuplDecodeModel(const u8* bytes, TQkEphemerisData* out) {
  if (bytes == nullptr || out == nullptr) return EQkInvalidArgument;
  if (bytes[0] > kQkAidingMaxPrn) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkSuplDecodeModel", "x3d,%d", bytes[0]);
    return EQkInvalidData;
  }
  out->count = bytes[0];
  std::memcpy(out->reserved, bytes + 1, sizeof out->reserved);
  // Every slot is decoded whatever the count says, as the payload has a fixed size.
  for (int s = 0; s < kQkAidingSlots; ++s) {
    EphemerisDataReadFromBufEx(bytes + kModelRecords + s * kQkEphemerisTaggedSize,
                               &out->records[s], &kLittleEndian);
  }
  out->saEphemeris = bytes[kQkSuplModelRecordSize - 1];
  return EQkOk;
}

int QkSuplEncodeTime(const TQkAgpsTime* time, u8* bytes) {
  if (time == nullptr || bytes == nullptr) return 0;
  // Bytes 2-3 and 12-13 are not written below, so clearing keeps stale buffer contents out of the
  // record. A marker decoded from it is then just the upper half of the nanoseconds: 500000000
  // gives 7629.
  std::memset(bytes, 0, kQkSuplTimeRecordSize);
  Put16(bytes, time->week);
  Put32(bytes + 4, time->seconds);
  Put32(bytes + 8, time->nanoseconds);
  return kQkSuplTimeRecordSize;
}

// Values are written without a range check; that is done on decoding. The buffer must hold 24
// bytes.
int QkSuplEncodeLocation(const TQkSuplPosition* position, u8* bytes) {
  if (position == nullptr || bytes == nullptr) return 0;
  PutDouble(bytes, position->latitude);
  PutDouble(bytes + 8, position->longitude);
  PutDouble(bytes + 16, position->altitude);
  return kQkSuplLocationRecordSize;
}

int QkSuplEncodeModel(const TQkEphemerisData* set, u8* bytes) {
  if (set == nullptr || bytes == nullptr) return 0;
  bytes[0] = set->count;
  std::memcpy(bytes + 1, set->reserved, sizeof set->reserved);
  for (int s = 0; s < kQkAidingSlots; ++s) {
    EphemerisDataWriteToBufEx(bytes + kModelRecords + s * kQkEphemerisTaggedSize,
                              &set->records[s], &kLittleEndian);
  }
  // The flag takes the byte right after the last slot and completes the 2019 bytes the buffer must
  // hold.
  bytes[kQkSuplModelRecordSize - 1] = set->saEphemeris;
  return kQkSuplModelRecordSize;
}
