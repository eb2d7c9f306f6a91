// RINEX 2 navigation file reader (RINEX 2.11, A3 header labels in columns 61..80, A4 records
// of eight lines: the epoch line with the clock terms and seven lines of four D19.12 fields).
#include "sim/sky/rinex_nav.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/result_codes.h"

namespace {

// A cursor over the file's lines; a line excludes its CR/LF.
struct TLineReader {
  // Borrowed, not copied: the lines handed out point into this buffer, which must outlive them. It
  // needs no terminating zero because length bounds every access.
  const char* text;
  u32 length;
  u32 pos;
  int number;  // 1-based number of the line last returned
};

// Empty lines are returned too, with *len = 0, and so is a last line that has no newline. False
// means that the text is used up.
bool NextLine(TLineReader* r, const char** line, u32* len) {
  if (r->pos >= r->length) return false;
  const char* start = r->text + r->pos;
  u32 n = 0;
  while (r->pos + n < r->length && start[n] != '\n') ++n;
  // The newline is skipped only if there is one, so pos never passes length. It advances by the
  // raw length n, before carriage returns are trimmed from the reported length.
  r->pos += n + (r->pos + n < r->length ? 1 : 0);
  u32 used = n;
  while (used > 0 && (start[used - 1] == '\r')) --used;
  *line = start;
  *len = used;
  ++r->number;
  return true;
}

// A range of length zero counts as blank.
bool IsBlank(const char* s, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (s[i] != ' ' && s[i] != '\t') return false;
  return true;
}

// Reads columns [col, col + width) (0-based) of the line as a Fortran real (D or E exponent).
// Result: 1 read, 0 blank or beyond the line's end, -1 not a finite number.
int ReadReal(const char* line, u32 len, u32 col, u32 width, double* out) {
  if (col >= len) return 0;
  // A field that starts inside the line but runs past its end is clipped here and still read;
  // callers that must refuse a cut field compare len themselves.
  const u32 n = (col + width <= len) ? width : len - col;
  if (IsBlank(line + col, n)) return 0;
  // strtod needs a terminated string, which a field in the middle of a line is not. The widest
  // field read here has 19 columns, so 40 bytes hold it whole.
  char buf[40];
  u32 k = 0;
  for (u32 i = 0; i < n && k + 1 < sizeof(buf); ++i) {
    char c = line[col + i];
    // strtod knows no D exponent: 1.5D-05 is converted as 1.5E-05.
    if (c == 'D' || c == 'd') c = 'E';
    buf[k++] = c;
  }
  buf[k] = '\0';
  // Only digits, signs, a point, an exponent letter and blanks belong in a field.
  for (u32 i = 0; i < k; ++i) {
    // Without this filter strtod would also accept words such as nan and inf, and hexadecimal
    // numbers.
    const char c = buf[i];
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e' ||
          c == ' '))
      return -1;
  }
  char* end = nullptr;
  const double v = std::strtod(buf, &end);
  if (end == buf) return -1;
  while (*end == ' ') ++end;
  // Text left after the number, as in "1.0 2.0", makes the field malformed, and so does an
  // overflow to infinity such as 1E999.
  if (*end != '\0' || !std::isfinite(v)) return -1;
  *out = v;
  return 1;
}

// Reads an integer field; same results as ReadReal.
int ReadInt(const char* line, u32 len, u32 col, u32 width, int* out) {
  double v = 0.0;
  const int rc = ReadReal(line, len, col, width, &v);
  if (rc <= 0) return rc;
  // 7 and 7.0 are both taken as 7, while 7.5 is refused. The magnitude limit keeps the conversion
  // to int in range.
  if (v != std::floor(v) || std::fabs(v) > 1e9) return -1;
  *out = static_cast<int>(v);
  return 1;
}

bool LabelIs(const char* line, u32 len, const char* label) {
  // This test must come first: len is unsigned, and len - 60 would wrap round on a shorter line.
  if (len <= 60) return false;
  const u32 n = static_cast<u32>(std::strlen(label));
  return len - 60 >= n && std::strncmp(line + 60, label, n) == 0;
}

// On success the reader stands just behind END OF HEADER, where SkyRinexNavParse goes on with the
// records. The version line must be the very first line; the other labels may come in any order.
int ParseHeader(TLineReader* r, const char* name, TSkyNavFile* out, TSkyError* error) {
  const char* line = nullptr;
  u32 len = 0;
  bool first = true;
  while (NextLine(r, &line, &len)) {
    if (first) {
      first = false;
      double version = 0.0;
      if (!LabelIs(line, len, "RINEX VERSION / TYPE") || ReadReal(line, len, 0, 9, &version) != 1)
        return SkyErrorSet(error, EQkInvalidData, "%s:%d: not a RINEX file (no RINEX VERSION / TYPE)",
                           name, r->number);
      if (version < 2.0 || version >= 3.0 || len < 21 || (line[20] != 'N' && line[20] != 'n'))
        return SkyErrorSet(error, EQkInvalidData,
                           "%s:%d: not a RINEX 2 GPS navigation file (version %.2f, type '%c')",
                           name, r->number, version, len > 20 ? line[20] : ' ');
      continue;
    }
    if (LabelIs(line, len, "END OF HEADER")) return EQkOk;
    if (LabelIs(line, len, "ION ALPHA") || LabelIs(line, len, "ION BETA")) {
      const bool alpha = LabelIs(line, len, "ION ALPHA");
      double* dst = alpha ? out->ionAlpha : out->ionBeta;
      // The four values start at columns 2, 14, 26 and 38, counted from 0.
      for (u32 i = 0; i < 4; ++i)
        if (ReadReal(line, len, 2 + 12 * i, 12, &dst[i]) != 1)
          return SkyErrorSet(error, EQkInvalidData, "%s:%d: malformed %s value %u", name,
                             r->number, alpha ? "ION ALPHA" : "ION BETA", i + 1);
      (alpha ? out->hasIonAlpha : out->hasIonBeta) = true;
    } else if (LabelIs(line, len, "DELTA-UTC: A0,A1,T,W")) {
      if (ReadReal(line, len, 3, 19, &out->utcA0) != 1 ||
          ReadReal(line, len, 22, 19, &out->utcA1) != 1 ||
          ReadInt(line, len, 41, 9, &out->utcTot) != 1 ||
          ReadInt(line, len, 50, 9, &out->utcWeek) != 1 || out->utcTot < 0 ||
          out->utcTot > 604800 || out->utcWeek < 0)
        return SkyErrorSet(error, EQkInvalidData, "%s:%d: malformed DELTA-UTC line", name,
                           r->number);
      // Set only once all four values have been read and checked; SkyNavDataBuild looks at this
      // flag before it uses them.
      out->hasUtc = true;
    } else if (LabelIs(line, len, "LEAP SECONDS")) {
      if (ReadInt(line, len, 0, 6, &out->leapSeconds) != 1 || out->leapSeconds < 0 ||
          out->leapSeconds > 255)
        return SkyErrorSet(error, EQkInvalidData, "%s:%d: malformed LEAP SECONDS line", name,
                           r->number);
      out->hasLeap = true;
    } else if (len <= 60) {
      // Unknown labels are skipped without an error, but a line too short to hold one, even an
      // empty line, ends the parse.
      return SkyErrorSet(error, EQkInvalidData, "%s:%d: header line without a label", name,
                         r->number);
    }
  }
  return SkyErrorSet(error, EQkInvalidData, "%s:%d: no END OF HEADER", name, r->number);
}

// Reads the four fields of orbit line k (1..7) into v; fields from `required` on may be blank.
int ReadOrbitLine(const char* line, u32 len, int required, double v[4]) {
  // A failure is returned as minus the 1-based field number, which the caller negates for its
  // message.
  for (int i = 0; i < 4; ++i) {
    v[i] = 0.0;
    const int rc = ReadReal(line, len, 3 + 19 * static_cast<u32>(i), 19, &v[i]);
    if (rc < 0) return -(i + 1);
    if (rc == 0 && i < required) return -(i + 1);
    // A field the line ends inside was cut and is not taken as a shorter number.
    const u32 end = 3 + 19 * static_cast<u32>(i + 1);
    // The fields end at columns 22, 41, 60 and 79, so a fourth number on a line of 75 characters
    // is refused even if its visible part reads well.
    if (rc == 1 && len < end) return -(i + 1);
  }
  return 0;
}

// The caller has already read the epoch line; the other seven are taken from r. After an error *e
// may be partly filled, but the caller does not count it.
int ParseRecord(TLineReader* r, const char* line, u32 len, const char* name, TSkyEphemeris* e,
                TSkyError* error) {
  const int first = r->number;
  int prn = 0, yy = 0, mo = 0, dd = 0, hh = 0, mi = 0;
  double ss = 0.0;
  if (ReadInt(line, len, 0, 2, &prn) != 1 || ReadInt(line, len, 2, 3, &yy) != 1 ||
      ReadInt(line, len, 5, 3, &mo) != 1 || ReadInt(line, len, 8, 3, &dd) != 1 ||
      ReadInt(line, len, 11, 3, &hh) != 1 || ReadInt(line, len, 14, 3, &mi) != 1 ||
      ReadReal(line, len, 17, 5, &ss) != 1)
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: malformed PRN / epoch", name, first);
  if (prn < 1 || prn > 32)
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: PRN %d outside 1..32", name, first, prn);
  // Two-digit years pivot at 80: 79 is 2079, 80 is 1980.
  const int year = yy < 80 ? 2000 + yy : (yy < 100 ? 1900 + yy : yy);
  if (SkyTimeFromCalendar(year, mo, dd, hh, mi, ss, &e->toc) < 0)
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: invalid epoch", name, first);
  double clk[3] = {0, 0, 0};
  for (u32 i = 0; i < 3; ++i) {
    const u32 end = 22 + 19 * (i + 1);
    if (ReadReal(line, len, 22 + 19 * i, 19, &clk[i]) != 1 || len < end)
      return SkyErrorSet(error, EQkInvalidData, "%s:%d: malformed clock field %u", name, first,
                         i + 1);
  }
  e->prn = prn;
  e->af0 = clk[0];
  e->af1 = clk[1];
  e->af2 = clk[2];
  e->line = first;
  double v[7][4];
  for (int k = 0; k < 7; ++k) {
    const char* l = nullptr;
    u32 n = 0;
    if (!NextLine(r, &l, &n))
      return SkyErrorSet(error, EQkInvalidData,
                         "%s:%d: record of PRN %d (line %d) cut short: %d of 8 lines", name,
                         r->number, prn, first, k + 1);
    // The last line must hold only the transmission time. A blank fit interval becomes 0, which
    // SkyRinexNavHalfFit treats as 4 hours.
    const int rc = ReadOrbitLine(l, n, k == 6 ? 1 : 4, v[k]);
    if (rc < 0)
      return SkyErrorSet(error, EQkInvalidData, "%s:%d: malformed or missing field %d", name,
                         r->number, -rc);
  }
  // v[k] comes from file line first + k + 1, which is how the messages below find the line to
  // name: the week in v[4] is on first + 5.
  e->iode = v[0][0];
  e->crs = v[0][1];
  e->deltaN = v[0][2];
  e->m0 = v[0][3];
  e->cuc = v[1][0];
  e->e = v[1][1];
  e->cus = v[1][2];
  e->sqrtA = v[1][3];
  e->toe = v[2][0];
  e->cic = v[2][1];
  e->omega0 = v[2][2];
  e->cis = v[2][3];
  e->i0 = v[3][0];
  e->crc = v[3][1];
  e->omega = v[3][2];
  e->omegaDot = v[3][3];
  e->idot = v[4][0];
  e->l2Codes = v[4][1];
  e->l2pFlag = v[4][3];
  e->accuracy = v[5][0];
  e->tgd = v[5][2];
  e->iodc = v[5][3];
  e->transmitTime = v[6][0];
  e->fitHours = v[6][1];
  // Week and health stay doubles until their range and whole-number checks have passed; only then
  // are they converted to int.
  const double week = v[4][2];
  const double health = v[5][1];
  // Values the orbit and the message fields cannot hold are faults of the file.
  if (week < 0 || week > 9999 || week != std::floor(week))
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: PRN %d: invalid GPS week", name, first + 5,
                       prn);
  // 63 is the largest value of the 6-bit health field in subframe 1.
  if (health < 0 || health > 63 || health != std::floor(health))
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: PRN %d: SV health outside 0..63", name,
                       first + 6, prn);
  // SkyOrbitCompute divides by powers of sqrtA and by 1 - e cos E, and these bounds keep both well
  // away from zero.
  if (!(e->e >= 0.0 && e->e < 0.9) || !(e->sqrtA > 1000.0 && e->sqrtA < 10000.0))
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: PRN %d: implausible orbit (e %g, sqrtA %g)",
                       name, first + 2, prn, e->e, e->sqrtA);
  // IODE and IODC are limited to the 8 and 10 bits that the subframes give them. A toe of exactly
  // 604800 is accepted.
  if (e->toe < 0 || e->toe > 604800 || e->fitHours < 0 || e->iode < 0 || e->iode > 255 ||
      e->iodc < 0 || e->iodc > 1023)
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: PRN %d: toe, IODE, IODC or fit out of range",
                       name, first, prn);
  e->week = static_cast<int>(week);
  e->health = static_cast<int>(health);
  return EQkOk;
}

}  // namespace

int SkyRinexNavParse(const char* text, u32 length, const char* name, TSkyNavFile* out,
                     TSkyError* error) {
  SkyErrorClear(error);
  if (name == nullptr) name = "(navigation)";
  if (out == nullptr || (text == nullptr && length > 0))
    return SkyErrorSet(error, EQkInvalidArgument, "%s: no text or no output", name);
  // Only the count and the flags are reset. Ionosphere, UTC and leap second values keep their old
  // contents unless the header supplies them, so readers must test the flags.
  out->count = 0;
  out->hasIonAlpha = out->hasIonBeta = out->hasUtc = out->hasLeap = false;
  TLineReader r{text, length, 0, 0};
  int rc = ParseHeader(&r, name, out, error);
  if (rc < 0) return rc;
  const char* line = nullptr;
  u32 len = 0;
  while (NextLine(&r, &line, &len)) {
    // Blank lines may stand between records but not inside one, where they would count as an orbit
    // line with missing fields.
    if (IsBlank(line, len)) continue;
    // Tested before the slot is used, and after the blank-line test, so a full table followed by
    // blank lines still parses.
    if (out->count >= kSkyMaxEphemerisRecords)
      return SkyErrorSet(error, EQkTableFull, "%s:%d: more than %d ephemeris records", name,
                         r.number, kSkyMaxEphemerisRecords);
    rc = ParseRecord(&r, line, len, name, &out->records[out->count], error);
    if (rc < 0) return rc;
    // Counted only after success, so when a later record fails, count still covers just the
    // complete records before it.
    ++out->count;
  }
  return EQkOk;
}

int SkyRinexNavRead(const char* path, TSkyNavFile* out, TSkyError* error) {
  SkyErrorClear(error);
  if (path == nullptr || out == nullptr)
    return SkyErrorSet(error, EQkInvalidArgument, "navigation file: no path");
  // Binary mode makes the size from ftell match the bytes fread delivers; NextLine removes the
  // carriage returns.
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return SkyErrorSet(error, EQkFileNotFound, "%s: cannot open", path);
  char* text = nullptr;
  u32 size = 0;
  int rc = EQkOk;
  if (std::fseek(f, 0, SEEK_END) != 0) rc = EQkFileRead;
  const long end = rc == EQkOk ? std::ftell(f) : -1;
  // The 64 MiB limit also ensures that size + 1 fits in a u32.
  if (end < 0 || end > 64L * 1024 * 1024 || std::fseek(f, 0, SEEK_SET) != 0) rc = EQkFileRead;
  if (rc == EQkOk) {
    size = static_cast<u32>(end);
    // The extra byte keeps the request above zero for an empty file, which then fails in the
    // parser for want of a header.
    rc = QkMemoryAllocate(&text, size + 1, "Sky", "rinex");
    if (rc == EQkOk && size > 0 && std::fread(text, 1, size, f) != size) rc = EQkFileRead;
  }
  std::fclose(f);
  if (rc < 0) {
    // Allocation can succeed and the read still fail, so the buffer is released here as well as
    // after parsing.
    if (text != nullptr) QkMemoryFree(&text);
    return SkyErrorSet(error, rc == EQkNoMemory ? EQkNoMemory : EQkFileRead, "%s: cannot read",
                       path);
  }
  rc = SkyRinexNavParse(text, size, path, out, error);
  QkMemoryFree(&text);
  return rc;
}

TSkyTime SkyRinexNavCutover(const TSkyEphemeris& e) {
  // Some writers give the transmission time in the week before toe's week.
  double ttm = e.transmitTime;
  // Brings the time within half a week of toe. With toe = 7200 and a transmission time of 604500
  // the result is -300, five minutes before e.week begins.
  if (ttm - e.toe > 302400.0) ttm -= 604800.0;
  if (ttm - e.toe < -302400.0) ttm += 604800.0;
  // Rounded down to a 30 s boundary, the length of five 6 s subframes, so that a switch falls
  // between frames: 7206 becomes 7200.
  return SkyTimeMake(e.week, 30.0 * std::floor(ttm / 30.0));
}

double SkyRinexNavHalfFit(const TSkyEphemeris& e) {
  return 0.5 * 3600.0 * (e.fitHours > 0 ? e.fitHours : 4.0);
}

// Among the records whose fit interval covers t, the one with the latest cut-over not after t
// wins. If none has been cut over yet, the one with toe nearest to t stands in.
int SkyRinexNavSelect(const TSkyNavFile* file, int prn, const TSkyTime& t) {
  if (file == nullptr) return EQkNotFound;
  int best = -1;
  double bestTransmit = 0.0;
  int nearest = -1;
  double nearestDt = 0.0;
  for (int i = 0; i < file->count; ++i) {
    const TSkyEphemeris& e = file->records[i];
    if (e.prn != prn) continue;
    const double dt = SkyTimeDiff(t, SkyTimeMake(e.week, e.toe));
    // Both edges of the interval are included, which is why BuildLater looks for a change one
    // second after the end.
    if (std::fabs(dt) > SkyRinexNavHalfFit(e)) continue;
    const double transmit = SkyTimeDiff(t, SkyRinexNavCutover(e));
    // The smallest non-negative age wins even if another toe is nearer. At t = 8000, a record with
    // toe 14400 cut over at 7200 beats one with toe 7200 cut over at 0. On a tie the earlier
    // record in the file stays.
    if (transmit >= 0 && (best < 0 || transmit < bestTransmit)) {
      best = i;
      bestTransmit = transmit;
    }
    if (nearest < 0 || std::fabs(dt) < nearestDt) {
      nearest = i;
      nearestDt = std::fabs(dt);
    }
  }
  if (best >= 0) return best;
  // The not-found code is negative, so callers can tell it from an index by its sign.
  return nearest >= 0 ? nearest : EQkNotFound;
}
