// Scenario reader of the simulated sky: the engine's configuration XML reader with a tag table
// of the scenario's elements, a table of each element's attributes and their handlers, and
// the track file of the moving receiver.
#include "sim/sky/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "common/props/xml.h"
#include "common/result_codes.h"
#include "sim/sky/orbit.h"

namespace {

// Angles arrive in degrees and are stored in radians, so the scenario and track hold radians from
// parsing onwards; latitude 90 becomes about 1.5708.
constexpr double kDegree = 3.14159265358979323846 / 180.0;

// The read in progress: the scenario filled, the elements seen, where errors go and the
// reader's line counter (line feeds passed), for messages.
struct TRead {
  // The caller's scenario, filled in place while parsing; after a failed read it may hold part of
  // the values.
  TSkyScenario* s;
  const char* name;
  TSkyError* error;
  // Points at the counter the XML reader advances, so a handler called in mid-parse sees the
  // current position rather than a copy.
  const u32* line;
  bool root;  // <scenario> was read
  // Bit i stands for kElements[i]. SkyScenarioParse tests the first four bits by position, and 32
  // rows are the most this mask can track.
  u32 seen;   // bit per row of kElements
  bool clockDrift = false;  // <clock> gave drift-ppm
  int clockOffsetLine = 0;  // line of a <clock> that gave offset, 0 none
};

int LineOf(const TRead* r) { return static_cast<int>(*r->line) + 1; }

// Carriage return counts as space, so rows of a track file with CR LF line ends parse like those
// with plain line feeds.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Number of an attribute; false when it is not a finite number.
bool ParseNumber(const char* s, double* out) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const double v = std::strtod(s, &end);
  // strtod accepts "inf" and "nan", hence the finite test. A NaN let through here would also pass
  // the range test in Number, as both of its comparisons are false for NaN.
  if (end == s || errno == ERANGE || !std::isfinite(v)) return false;
  while (IsSpace(*end)) ++end;
  // Trailing space is allowed but nothing else: "12 " gives 12 and "12abc" fails. *out is written
  // on success alone, so callers keep their initial value on failure.
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// The comparison is case-sensitive and takes no surrounding space: "on" passes, "On" and " on" do
// not. *out stays as it was when the text is none of the six words.
bool ParseSwitch(const char* s, bool* out) {
  if (std::strcmp(s, "on") == 0 || std::strcmp(s, "true") == 0 || std::strcmp(s, "1") == 0) {
    *out = true;
    return true;
  }
  if (std::strcmp(s, "off") == 0 || std::strcmp(s, "false") == 0 || std::strcmp(s, "0") == 0) {
    *out = false;
    return true;
  }
  return false;
}

// One attribute as the reader gives it.
struct TAttribute {
  const char* name;
  const char* value;
};

// Context of one element's attributes: the read, the element's name and attributes, its line.
struct TApply {
  // The attribute list is kept whole so that a handler can look up a sibling, as cn0 does with
  // prn. The last three fields repeat members of the read, or point where it points, to keep the
  // handlers short.
  TRead* r;
  const char* element;
  const TQkXmlAttribute* attributes;
  int line;
  TSkyScenario* s;
  TSkyError* error;
  const char* file;
};

// Reads a number and checks it against lo..hi, both ends included. On failure the error names the
// scenario's file, line and attribute, and *out is left untouched.
int Number(TApply* a, const TAttribute& at, double lo, double hi, double* out) {
  double v = 0.0;
  if (!ParseNumber(at.value, &v))
    return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: %s: '%s' is not a number", a->file,
                       a->line, at.name, at.value);
  if (v < lo || v > hi)
    return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: %s %s outside %g..%g", a->file,
                       a->line, at.name, at.value, lo, hi);
  *out = v;
  return EQkOk;
}

// Builds on Number, so whole values in any notation strtod knows are accepted: "3e2" gives 300.
// For "2.5" the value is already in *out when the error is returned, so callers must go by the
// result code.
int Integer(TApply* a, const TAttribute& at, double lo, double hi, double* out) {
  const int rc = Number(a, at, lo, hi, out);
  if (rc == EQkOk && *out != std::floor(*out))
    return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: %s: '%s' is not a whole number",
                       a->file, a->line, at.name, at.value);
  return rc;
}

int Switch(TApply* a, const TAttribute& at, bool* out) {
  if (ParseSwitch(at.value, out)) return EQkOk;
  return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: %s: '%s' is not on or off", a->file,
                     a->line, at.name, at.value);
}

// Joins a file name to the folder of the scenario unless it is absolute.
int ResolvePath(TApply* a, const char* file, char* out, u32 size) {
  // For a scenario at "/a/b/s.xml" the file "x.nav" becomes "/a/b/x.nav". A scenario name without
  // a slash leaves the file name as given, relative to the working directory.
  const char* base = a->s->path;
  const char* slash = std::strrchr(base, '/');
  int n = 0;
  if (file[0] == '/' || slash == nullptr)
    n = std::snprintf(out, size, "%s", file);
  else
    n = std::snprintf(out, size, "%.*s/%s", static_cast<int>(slash - base), base, file);
  // snprintf returns the length the whole name needs, so a value of size or more means it was cut;
  // that is reported here rather than opening some other, shorter name.
  if (n < 0 || static_cast<u32>(n) >= size)
    return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: file name too long", a->file,
                       a->line);
  return EQkOk;
}

// Declared ahead because the track handler below calls it, while its body needs ReadLine and
// stands further down.
int ReadTrack(TApply* a, const char* path);

// Attribute handlers, one per element attribute.
int AEphemerisFile(TApply* a, const TAttribute& at) {
  return ResolvePath(a, at.value, a->s->ephemerisPath, sizeof(a->s->ephemerisPath));
}
int AEphemerisUploads(TApply* a, const TAttribute& at) { return Switch(a, at, &a->s->uploads); }
int AStartWeek(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Integer(a, at, 0, 9999, &v);
  if (rc < 0) return rc;
  // Replaces the week and keeps the seconds already in start, as AStartSeconds does the reverse.
  // The two can therefore run in either order, and <recording> shares both handlers with <start>.
  a->s->start = SkyTimeMake(static_cast<s32>(v), SkyTimeSecondsOfWeek(a->s->start));
  return EQkOk;
}
int AStartSeconds(TApply* a, const TAttribute& at) {
  double v = 0;
  // Parsed without Number because that treats both bounds as allowed, and here 604800 itself is
  // out: it would be second 0 of the next week.
  if (!ParseNumber(at.value, &v))
    return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: %s: '%s' is not a number", a->file,
                       a->line, at.name, at.value);
  // The week's last second is excluded: a bound printed as "0..604800" would say otherwise.
  if (!(v >= 0.0 && v < 604800.0))
    return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: %s %s outside 0 <= seconds < 604800",
                       a->file, a->line, at.name, at.value);
  a->s->start = SkyTimeMake(a->s->start.week, v);
  return EQkOk;
}
int ALatitude(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Number(a, at, -90, 90, &v);
  // On failure v is still 0 or out of use: the negative result stops the read before the scenario
  // is accepted.
  a->s->lat = v * kDegree;
  return rc;
}
int ALongitude(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Number(a, at, -180, 180, &v);
  a->s->lon = v * kDegree;
  return rc;
}
int AHeight(TApply* a, const TAttribute& at) { return Number(a, at, -1000, 100000, &a->s->height); }
int ATrackFile(TApply* a, const TAttribute& at) {
  char path[512];
  const int rc = ResolvePath(a, at.value, path, sizeof(path));
  // The track is read at once, while the element is being applied, so a fault in the track file
  // ends the scenario read with an error naming the track file's own row.
  return rc < 0 ? rc : ReadTrack(a, path);
}
// After the file: a loop needs two rows at least, so that its span is not empty.
int ATrackRepeat(TApply* a, const TAttribute& at) {
  const int rc = Switch(a, at, &a->s->trackRepeat);
  // Relies on trackCount from the file handler, which the table puts first. With a single row the
  // span used for wrapping in SkyScenarioPosition would be zero, and fmod by zero yields NaN.
  if (rc == EQkOk && a->s->trackRepeat && a->s->trackCount < 2)
    return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: track: repeat needs two rows at least",
                       a->file, a->line);
  return rc;
}
int AClockOffset(TApply* a, const TAttribute& at) { return Number(a, at, -1000, 1000, &a->s->clockOffset); }
int AClockDrift(TApply* a, const TAttribute& at) { return Number(a, at, -100, 100, &a->s->tcxoPpm); }
int ASignalCn0(TApply* a, const TAttribute& at) { return Number(a, at, 0, 60, &a->s->cn0Default); }
int ASignalNoise(TApply* a, const TAttribute& at) { return Switch(a, at, &a->s->noise); }
int ASignalSeed(TApply* a, const TAttribute& at) {
  double v = 0;
  // The upper bound is 2^53. Attributes pass through a double, which represents each whole number
  // up to there exactly; larger seeds could be rounded to a neighbour.
  const int rc = Integer(a, at, 0, 9007199254740992.0, &v);
  a->s->seed = static_cast<u64>(v);
  return rc;
}
int ASignalIono(TApply* a, const TAttribute& at) { return Switch(a, at, &a->s->ionosphere); }
int ASignalTropo(TApply* a, const TAttribute& at) { return Switch(a, at, &a->s->troposphere); }
// The satellite element's prn comes first in the table, so cn0 knows which one it sets.
int ASatellitePrn(TApply* a, const TAttribute& at) {
  double v = 0;
  // Checks the number and stores nothing. The later handlers of the same element parse prn again
  // from the attribute list and use it as an array index, relying on this check having passed
  // first.
  return Integer(a, at, 1, 32, &v);
}
int ASatelliteCn0(TApply* a, const TAttribute& at) {
  double prn = 0, cn0 = 0;
  const char* prnText = QkXmlAttributeGet(a->attributes, "prn");
  if (prnText != nullptr) ParseNumber(prnText, &prn);
  const int rc = Number(a, at, 0, 60, &cn0);
  // The index is within 1..32 because prn is a required attribute and its row comes first, so a
  // missing or bad one ends the element before this handler runs.
  if (rc == EQkOk) a->s->cn0[static_cast<int>(prn)] = cn0;
  return rc;
}
// A faulty satellite: its HOW carries a time of week off by whole subframes.
int ASatelliteHowOffset(TApply* a, const TAttribute& at) {
  double prn = 0, offset = 0;
  const char* prnText = QkXmlAttributeGet(a->attributes, "prn");
  if (prnText != nullptr) ParseNumber(prnText, &prn);
  int rc = Integer(a, at, -604800, 604800, &offset);
  // An HOW counts in 6-second subframes, so the offset must be a multiple of 6: 12 leaves
  // remainder 0 and passes, 10 leaves 4 and is refused. Negative offsets work too, as -12 also
  // leaves zero.
  if (rc == EQkOk && std::fmod(offset, 6.0) != 0.0)
    rc = SkyErrorSet(a->error, EQkInvalidData, "%s:%d: how-offset: '%s' is not a multiple of 6 s",
                     a->file, a->line, at.value);
  if (rc == EQkOk) a->s->howOffset[static_cast<int>(prn)] = static_cast<s32>(offset);
  return rc;
}
// Gives the PRN of the element being applied, or 0 when it is absent or not a number. Callers
// index arrays with it, so they must stand after prn in the table row.
int SatellitePrnOf(TApply* a) {
  double prn = 0;
  const char* prnText = QkXmlAttributeGet(a->attributes, "prn");
  if (prnText != nullptr) ParseNumber(prnText, &prn);
  return static_cast<int>(prn);
}
int ASatelliteTlm(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Integer(a, at, 0, 16383, &v);
  // The upper limit 16383 is the largest 14-bit value, so the cast to 16 bits loses nothing.
  if (rc == EQkOk) a->s->tlmMessage[SatellitePrnOf(a)] = static_cast<u16>(v);
  return rc;
}
int ASatellitePage25Health(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Integer(a, at, 0, 63, &v);
  // All of 0..63 are real health values, which is why the default for a satellite without this
  // attribute is -1 and not 0.
  if (rc == EQkOk) a->s->page25Health[SatellitePrnOf(a)] = static_cast<s16>(v);
  return rc;
}
int AMessageLeap(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Integer(a, at, -127, 127, &v);
  if (rc == EQkOk) a->s->leapSeconds = static_cast<s16>(v);
  return rc;
}
// A new issue of data: from this time on the satellite broadcasts its next record.
int ASatelliteNewIode(TApply* a, const TAttribute& at) {
  double prn = 0, t = 0;
  const char* prnText = QkXmlAttributeGet(a->attributes, "prn");
  if (prnText != nullptr) ParseNumber(prnText, &prn);
  const int rc = Number(a, at, 0, 604800, &t);
  // A time of 0 is valid here, so "not given" is kept as -1 by SkyScenarioDefaults.
  if (rc == EQkOk) a->s->newIodeAt[static_cast<int>(prn)] = t;
  return rc;
}
// Marks the listed PRNs: "3, 17" sets entries 3 and 17. Flags are added and not cleared, so
// several <exclude> elements accumulate.
int AExcludePrn(TApply* a, const TAttribute& at) {
  const char* s = at.value;
  while (*s != '\0') {
    while (IsSpace(*s) || *s == ',') ++s;
    if (*s == '\0') break;
    char* end = nullptr;
    const long prn = std::strtol(s, &end, 10);
    // The character after the number must be a separator or the end, so "3;4" and "3x" are
    // refused. A number too large for long comes back from strtol as its limit and fails the range
    // test.
    if (end == s || prn < 1 || prn > 32 || (*end != '\0' && !IsSpace(*end) && *end != ','))
      return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: exclude: '%s' is not a list of PRNs 1..32",
                         a->file, a->line, at.value);
    // The range test above keeps this index within 1..32.
    a->s->exclude[prn] = true;
    s = end;
  }
  return EQkOk;
}

// A list of PRNs 1..32 separated by spaces or commas, or "all"; false when malformed.
bool ParsePrnList(const char* text, bool prn[33]) {
  // Entry 0 is cleared and stays false, so the array can be indexed directly by PRN.
  for (int p = 0; p <= 32; ++p) prn[p] = false;
  const char* s = text;
  while (IsSpace(*s)) ++s;
  if (std::strncmp(s, "all", 3) == 0) {
    s += 3;
    while (IsSpace(*s)) ++s;
    // "all" must stand alone apart from space: "all 5" is malformed rather than read as every
    // satellite.
    if (*s != '\0') return false;
    for (int p = 1; p <= 32; ++p) prn[p] = true;
    return true;
  }
  bool any = false;
  while (*s != '\0') {
    while (IsSpace(*s) || *s == ',') ++s;
    if (*s == '\0') break;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || v < 1 || v > 32 || (*end != '\0' && !IsSpace(*end) && *end != ',')) return false;
    prn[v] = true;
    any = true;
    s = end;
  }
  // A list of nothing but spaces and commas is malformed, so an element cannot silently apply to
  // no satellite.
  return any;
}

// Wraps ParsePrnList with an error naming the element. After a failure prn may be partly filled
// and must not be used.
int PrnList(TApply* a, const char* text, bool prn[33]) {
  if (text != nullptr && ParsePrnList(text, prn)) return EQkOk;
  return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: %s: prn '%s' is not \"all\" or a list of PRNs 1..32",
                     a->file, a->line, a->element, text != nullptr ? text : "");
}

// Checks the list and discards it. The handler that stores the element's data, AProfilePoints or
// ABlockTo, parses the same text again.
int APrnList(TApply* a, const TAttribute& at) {
  bool prn[33];
  return PrnList(a, at.value, prn);
}

// "t:cn0" pairs, times rising, levels 0..60 dB-Hz; applied to every PRN of the element.
int AProfilePoints(TApply* a, const TAttribute& at) {
  bool prn[33];
  int rc = PrnList(a, QkXmlAttributeGet(a->attributes, "prn"), prn);
  if (rc < 0) return rc;
  // Built in a local and copied out at the end, so a malformed list leaves the profiles already
  // stored unchanged.
  TSkyCn0Profile profile{};
  const char* s = at.value;
  while (true) {
    while (IsSpace(*s)) ++s;
    if (*s == '\0') break;
    char* end = nullptr;
    const double t = std::strtod(s, &end);
    // Takes one pair apart: in "60:30" the first strtod stops at the colon with t = 60, the second
    // starts after it and gives 30. Text after the level must be space or the end, so
    // "60:30,90:40" is refused.
    bool ok = end != s && *end == ':' && std::isfinite(t) && t >= 0.0;
    double cn0 = 0.0;
    if (ok) {
      const char* c = end + 1;
      cn0 = std::strtod(c, &end);
      // Strictly rising times keep the divisor b.t - a.t in SkyScenarioCn0At above zero; two
      // points at the same time are therefore an error.
      ok = end != c && std::isfinite(cn0) && cn0 >= 0.0 && cn0 <= 60.0 &&
           (*end == '\0' || IsSpace(*end)) &&
           (profile.count == 0 || t > profile.points[profile.count - 1].t);
    }
    // The capacity test comes before the store below, so a full table ends in an error and not in
    // a write past its end.
    if (!ok || profile.count >= kSkyMaxProfilePoints)
      return SkyErrorSet(a->error, EQkInvalidData,
                         "%s:%d: profile: points need at most %d pairs seconds:dB-Hz (0..60), times rising",
                         a->file, a->line, kSkyMaxProfilePoints);
    profile.points[profile.count++] = TSkyCn0Point{t, cn0};
    s = end;
  }
  if (profile.count == 0)
    return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: profile: no points", a->file, a->line);
  // Each named satellite gets its own copy. A later <profile> naming the same PRN replaces the
  // earlier one as a whole.
  for (int p = 1; p <= 32; ++p)
    if (prn[p]) a->s->profile[p] = profile;
  return EQkOk;
}

// The recording's file, then the GPS time of its first sample: the scenario's start.
int ARecordingFile(TApply* a, const TAttribute& at) {
  // This flag changes the final checks in SkyScenarioParse: with it <start> and a clock offset are
  // refused, and ephemeris and position become optional.
  a->s->hasRecording = true;
  return ResolvePath(a, at.value, a->s->recordingPath, sizeof(a->s->recordingPath));
}

// Checks the range early and stores nothing; ABlockTo fetches the value again when it builds the
// interval.
int ABlockFrom(TApply* a, const TAttribute& at) {
  double v = 0;
  return Number(a, at, 0, 1e9, &v);
}

// The interval's end comes last in the table: it adds the blockage.
int ABlockTo(TApply* a, const TAttribute& at) {
  TSkyBlockage b{};
  int rc = PrnList(a, QkXmlAttributeGet(a->attributes, "prn"), b.prn);
  // The handler has just one attribute in hand, so the sibling "from" is looked up and wrapped as
  // an attribute of its own, which lets Number name it in an error.
  if (rc == EQkOk) rc = Number(a, TAttribute{"from", QkXmlAttributeGet(a->attributes, "from")}, 0, 1e9, &b.from);
  if (rc == EQkOk) rc = Number(a, at, 0, 1e9, &b.to);
  if (rc < 0) return rc;
  // An interval must have length: from 10 to 10 is refused. SkyScenarioCn0At counts the start as
  // blocked and the end as clear.
  if (!(b.to > b.from))
    return SkyErrorSet(a->error, EQkInvalidData, "%s:%d: block: to must follow from", a->file, a->line);
  if (a->s->blockageCount >= kSkyMaxBlockages)
    return SkyErrorSet(a->error, EQkTableFull, "%s:%d: more than %d blocks", a->file, a->line,
                       kSkyMaxBlockages);
  a->s->blockage[a->s->blockageCount++] = b;
  return EQkOk;
}

struct TAttributeRow {
  const char* name;
  bool required;
  // Returns a negative code on failure, with the error text already set; ElementReader then stops
  // and passes the code on.
  int (*apply)(TApply*, const TAttribute&);
};

struct TElementRow {
  const char* name;
  // Entries not listed are zero-initialised, so their null name ends the row. A row may also use
  // all eight, as the loops are bounded by the array.
  TAttributeRow attributes[8];  // a null name ends the list
};

// Elements of a scenario and their attributes, in the order they are applied.
constexpr TElementRow kElements[] = {
    {"ephemeris", {{"file", true, AEphemerisFile}, {"uploads", false, AEphemerisUploads}}},
    {"start", {{"week", true, AStartWeek}, {"seconds", true, AStartSeconds}}},
    {"receiver",
     {{"latitude", true, ALatitude}, {"longitude", true, ALongitude}, {"height", false, AHeight}}},
    {"track", {{"file", true, ATrackFile}, {"repeat", false, ATrackRepeat}}},
    {"clock", {{"offset", false, AClockOffset}, {"drift-ppm", false, AClockDrift}}},
    {"signal",
     {{"cn0", false, ASignalCn0},
      {"noise", false, ASignalNoise},
      {"seed", false, ASignalSeed},
      {"ionosphere", false, ASignalIono},
      {"troposphere", false, ASignalTropo}}},
    {"satellite",
     {{"prn", true, ASatellitePrn},
      {"cn0", false, ASatelliteCn0},
      {"how-offset", false, ASatelliteHowOffset},
      {"tlm-message", false, ASatelliteTlm},
      {"page25-health", false, ASatellitePage25Health},
      {"new-iode-at", false, ASatelliteNewIode}}},
    {"message", {{"leap-seconds", false, AMessageLeap}}},
    {"exclude", {{"prn", true, AExcludePrn}}},
    {"profile", {{"prn", true, APrnList}, {"points", true, AProfilePoints}}},
    {"block", {{"prn", true, APrnList}, {"from", true, ABlockFrom}, {"to", true, ABlockTo}}},
    {"recording", {{"file", true, ARecordingFile}, {"week", true, AStartWeek}, {"seconds", true, AStartSeconds}}},
};

// Follows the table by itself, but the tag table kElementTags must gain or lose the same element
// by hand.
constexpr u32 kElementCount = sizeof(kElements) / sizeof(kElements[0]);

// The returned index doubles as the element's bit number in TRead::seen; -1 means the name has no
// row.
int FindElement(const char* name) {
  for (u32 i = 0; i < kElementCount; ++i)
    if (std::strcmp(kElements[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

// Reader of every scenario element: checks its attributes against its row and applies them.
int ElementReader(const char* tagName, TQkXmlAttribute* attributes, void** context,
                  const TQkPropertyRow** /*propertyTable*/, const TQkXmlTag** /*childTags*/) {
  TRead* r = static_cast<TRead*>(*context);
  const int line = LineOf(r);
  const int row = FindElement(tagName);
  if (row < 0)  // not reached: the tag table holds only the rows of kElements
    return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: unknown element: %s", r->name, line, tagName);
  const TElementRow& er = kElements[row];
  // All attributes are checked before any is applied, so an unknown, unquoted or repeated one is
  // reported before a handler changes the scenario or opens a file.
  for (u32 i = 0; i < kQkXmlAttributeSlots && attributes[i].name != nullptr; ++i) {
    bool known = false;
    for (const TAttributeRow& a : er.attributes)
      if (a.name != nullptr && std::strcmp(a.name, attributes[i].name) == 0) known = true;
    if (!known)
      return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: unknown attribute '%s' of %s", r->name,
                         line, attributes[i].name, tagName);
    if (attributes[i].value == nullptr)
      return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: %s: value of '%s' not in double quotes",
                         r->name, line, tagName, attributes[i].name);
    // Compares with the attributes already passed; the list is bounded by the reader's slot count,
    // so the nested loop stays small.
    for (u32 j = 0; j < i; ++j)
      if (std::strcmp(attributes[j].name, attributes[i].name) == 0)
        return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: attribute given twice: %s", r->name,
                           line, attributes[i].name);
  }
  // These four may occur many times because each adds to or sets per-satellite data. An element
  // outside this list is refused the second time.
  const bool repeatable = std::strcmp(tagName, "satellite") == 0 || std::strcmp(tagName, "exclude") == 0 ||
                          std::strcmp(tagName, "profile") == 0 || std::strcmp(tagName, "block") == 0;
  if (!repeatable && (r->seen & (1u << row)) != 0)
    return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: element given twice: %s", r->name, line, tagName);
  r->seen |= 1u << row;
  // The line is kept in the scenario itself, where it outlives the parse for later messages about
  // the start.
  if (std::strcmp(tagName, "start") == 0 || std::strcmp(tagName, "recording") == 0) r->s->startLine = line;
  // Presence has to be noted apart from the value: a given drift of 0 and a missing one leave the
  // same number in tcxoPpm, yet for a recording only the first makes the oscillator known.
  if (std::strcmp(tagName, "clock") == 0 && QkXmlAttributeGet(attributes, "drift-ppm") != nullptr)
    r->clockDrift = true;
  if (std::strcmp(tagName, "clock") == 0 && QkXmlAttributeGet(attributes, "offset") != nullptr)
    r->clockOffsetLine = line;
  TApply apply{r, tagName, attributes, line, r->s, r->error, r->name};
  // Walks the table row, not the file's attribute order. With cn0="40" prn="7" the prn check still
  // runs first, which the satellite, track, profile and block handlers rely on.
  for (const TAttributeRow& a : er.attributes) {
    if (a.name == nullptr) break;
    const char* value = QkXmlAttributeGet(attributes, a.name);
    if (value == nullptr) {
      if (a.required)
        return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: %s needs attribute '%s'", r->name,
                           line, tagName, a.name);
      continue;
    }
    const TAttribute at{a.name, value};
    const int rc = a.apply(&apply, at);
    if (rc < 0) return rc;
  }
  return EQkOk;
}

// Called for every element inside <scenario>: those without a row are errors. NoContent:
// any element inside a scenario element.
int ScenarioChild(void** context, const char* elementName) {
  // Looks the name up in kElements, so the message can give the name and line instead of the
  // general malformed-XML text.
  TRead* r = static_cast<TRead*>(*context);
  if (FindElement(elementName) >= 0) return EQkOk;
  return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: unknown element: %s", r->name, LineOf(r), elementName);
}
// Refuses whatever it is called for: the scenario's elements carry their data in attributes and
// have no children.
int NoContent(void** context, const char* elementName) {
  TRead* r = static_cast<TRead*>(*context);
  return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: unexpected element %s inside an element",
                     r->name, LineOf(r), elementName);
}

int ScenarioReader(const char* /*tagName*/, TQkXmlAttribute* attributes, void** context,
                   const TQkPropertyRow** /*propertyTable*/, const TQkXmlTag** /*childTags*/) {
  TRead* r = static_cast<TRead*>(*context);
  // The root has no row in kElements and so no bit in seen; its own flag catches a second one and
  // later shows whether there was one at all.
  if (r->root) return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: a second <scenario>", r->name, LineOf(r));
  r->root = true;
  if (attributes[0].name != nullptr)
    return SkyErrorSet(r->error, EQkInvalidData, "%s:%d: unknown attribute '%s' of scenario",
                       r->name, LineOf(r), attributes[0].name);
  return EQkOk;
}

// Gives each element the same pair of callbacks: ElementReader for its attributes and NoContent
// for anything nested. The differences between elements live in kElements.
#define SKY_ELEMENT_TAG(name) {name, nullptr, ElementReader, NoContent, nullptr, nullptr}
constexpr TQkXmlTag kElementTags[] = {
    SKY_ELEMENT_TAG("ephemeris"), SKY_ELEMENT_TAG("start"),     SKY_ELEMENT_TAG("receiver"),
    SKY_ELEMENT_TAG("track"),     SKY_ELEMENT_TAG("clock"),     SKY_ELEMENT_TAG("signal"),
    SKY_ELEMENT_TAG("satellite"), SKY_ELEMENT_TAG("exclude"),   SKY_ELEMENT_TAG("profile"),
    SKY_ELEMENT_TAG("block"),     SKY_ELEMENT_TAG("message"),   SKY_ELEMENT_TAG("recording"),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef SKY_ELEMENT_TAG
// Compares the number of entries, the extra one being the null terminator. It does not compare
// names, so a new element must be spelled alike in both tables; their order may differ.
static_assert(sizeof(kElementTags) / sizeof(kElementTags[0]) == kElementCount + 1);

// Entry point of the parse: ScenarioReader handles the root, ScenarioChild screens the names
// inside it, and kElementTags leads on to ElementReader.
constexpr TQkXmlTag kRootTags[] = {
    {"scenario", nullptr, ScenarioReader, ScenarioChild, kElementTags, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One line of f without its line feed into *line; false at the end of the file.
bool ReadLine(std::FILE* f, std::string* line) {
  line->clear();
  // Kept as int because EOF lies outside the range of a byte; stored in a char, a byte 0xFF could
  // be taken for the end of the file.
  int c = 0;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
  // A last line without a line feed still counts, and so does an empty line that ended in one.
  // False is returned when the end is met with nothing collected.
  return c != EOF || !line->empty();
}

// Track file: rows "seconds latitude longitude height" (s, degrees, degrees, m), times rising;
// blank lines and lines starting with '#' are skipped.
int ReadTrack(TApply* a, const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr)
    return SkyErrorSet(a->error, EQkFileNotFound, "%s:%d: cannot open track file %s", a->file,
                       a->line, path);
  // Whole lines of any length: a long comment is one line, never a row made of its tail.
  std::string text;
  // Counts skipped lines too, so the number in an error matches what an editor shows for the track
  // file.
  int number = 0;
  int rc = EQkOk;
  a->s->trackCount = 0;
  while (rc == EQkOk && ReadLine(f, &text)) {
    ++number;
    char* s = text.data();
    while (IsSpace(*s)) ++s;
    if (*s == '\0' || *s == '#') continue;
    double v[4];
    int n = 0;
    char* end = s;
    // Each strtod starts where the last one stopped. For "0 47.5 8.5 400" n reaches 4; a row with
    // three numbers breaks off at n = 3 and is refused below.
    for (; n < 4; ++n) {
      char* next = nullptr;
      v[n] = std::strtod(end, &next);
      if (next == end || !std::isfinite(v[n])) break;
      end = next;
    }
    while (IsSpace(*end)) ++end;
    TSkyTrackPoint* pts = a->s->track;
    const int k = a->s->trackCount;
    // The count is tested first, so the values in v are not looked at unless all four were read.
    // Strictly rising times are needed by the search and the division in SkyScenarioPosition.
    if (n != 4 || *end != '\0' || v[1] < -90 || v[1] > 90 || v[2] < -180 || v[2] > 180 ||
        v[3] < -1000 || v[3] > 100000 || (k > 0 && !(v[0] > pts[k - 1].t)))
      rc = SkyErrorSet(a->error, EQkInvalidData,
                       "%s:%d: malformed track row (seconds, latitude, longitude, height; times rising)",
                       path, number);
    else if (k >= kSkyMaxTrackPoints)
      rc = SkyErrorSet(a->error, EQkTableFull, "%s:%d: more than %d track rows", path, number,
                       kSkyMaxTrackPoints);
    else {
      // Stored in radians, the same unit as the fixed receiver position, so SkyScenarioPosition
      // can treat both alike.
      pts[k] = TSkyTrackPoint{v[0], v[1] * kDegree, v[2] * kDegree, v[3]};
      ++a->s->trackCount;
    }
  }
  std::fclose(f);
  if (rc == EQkOk && a->s->trackCount == 0)
    rc = SkyErrorSet(a->error, EQkInvalidData, "%s: track file has no rows", path);
  // Set after a complete read with at least one row, so SkyScenarioPosition may use row 0 without
  // testing the count.
  if (rc == EQkOk) a->s->hasTrack = true;
  return rc;
}

}  // namespace

void SkyScenarioDefaults(TSkyScenario* s) {
  // Zero already means "none" for the counts, flags, offsets and exclusions; the lines below set
  // the fields whose default is something else.
  std::memset(s, 0, sizeof(*s));
  s->cn0Default = 45.0;
  // -1 marks a satellite without a level of its own. Zero cannot serve, because 0 is an accepted
  // cn0; SkyScenarioCn0At falls back to cn0Default for negative values.
  for (double& c : s->cn0) c = -1.0;
  for (s16& h : s->page25Health) h = -1;
  s->leapSeconds = kSkyLeapFromFile;
  s->uploads = true;
  for (double& t : s->newIodeAt) t = -1.0;
  s->noise = true;
  s->ionosphere = true;
  s->troposphere = true;
  s->seed = 1;
}

// Sets defaults, parses a private copy of the text so that the handlers fill *out, then checks
// which elements belong together. Returns 0 or a negative code; error may be null. Files named in
// the scenario are resolved against name, so it should be the scenario's path.
int SkyScenarioParse(const char* text, u32 length, const char* name, TSkyScenario* out,
                     TSkyError* error) {
  SkyErrorClear(error);
  if (out == nullptr || (text == nullptr && length > 0))
    return SkyErrorSet(error, EQkInvalidArgument, "scenario: no text or no output");
  if (name == nullptr) name = "(scenario)";
  SkyScenarioDefaults(out);
  // Must come after the defaults, which clear the whole structure, and before the parse, since
  // ResolvePath takes the folder from here.
  std::snprintf(out->path, sizeof(out->path), "%s", name);
  // The reader writes terminators into its text: a terminated copy, with room for them.
  char* copy = nullptr;
  TQkXmlParseState* state = nullptr;
  if (QkMemoryAllocate(&copy, length + 2, "Sky", "scenario") < 0 ||
      QkMemoryAllocate(&state, sizeof(TQkXmlParseState), "Sky", "scenario") < 0) {
    // The second allocation may fail after the first succeeded, so the copy is released here.
    if (copy != nullptr) QkMemoryFree(&copy);
    return SkyErrorSet(error, EQkNoMemory, "%s: no memory", name);
  }
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = copy[length + 1] = '\0';
  std::memset(state, 0, sizeof(*state));
  state->cursor = copy;
  u32 column = 0, line = 0;
  // Stands in when the caller passes no error. The handlers and the test of r.error->code below
  // need a real object to tell a reported fault from a plain XML fault.
  TSkyError own{};
  // Initialised by position, so a field added to TRead in the middle needs its value here as well.
  // The address of line is also passed to the XML reader, which keeps LineOf current.
  TRead r{out, name, error != nullptr ? error : &own, &line, false, 0, false, 0};
  // A zero byte inside the text would look like its terminator and hide what follows, so such
  // input is refused without being parsed.
  bool nul = std::memchr(text, '\0', length) != nullptr;
  int rc = nul ? EQkInvalidCharacter
               : QkXmlParserDoRead(kRootTags, state, 0, &column, &line, &r, nullptr, nullptr, nullptr);
  // Both buffers are released before the result is examined, so no path below has to free them.
  // The messages use line, column and name, none of which lies in the freed memory.
  QkMemoryFree(&state);
  QkMemoryFree(&copy);
  if (rc < 0) {
    if (r.error->code == 0)  // a fault of the XML itself: the reader saw where
      SkyErrorSet(r.error, EQkInvalidData, "%s:%d: malformed scenario XML (%s at column %u)", name,
                  static_cast<int>(line) + 1,
                  rc == EQkNullPointer ? "unknown element" : rc == EQkEndOfFile ? "text ends inside an element"
                                                                                : "unexpected character",
                  column + 1);
    // Returns the code of the recorded error, so a fault found by a handler keeps its own code,
    // such as EQkTableFull or EQkFileNotFound.
    return r.error->code;
  }
  // Missing elements have no line of their own, so their messages name the line where reading
  // ended.
  const int last = static_cast<int>(line) + 1;
  // The shifts are the row numbers of these elements in kElements. Moving one of the first four
  // rows or inserting a row before them needs a change here.
  const u32 ephemerisBit = 1u << 0, startBit = 1u << 1, receiverBit = 1u << 2, trackBit = 1u << 3;
  if (!r.root) return SkyErrorSet(error, EQkInvalidData, "%s:%d: no <scenario> element", name, last);
  // For a simulated scenario this ends up true, since the last check demands a position; for a
  // recording it may stay false.
  out->positionKnown = (r.seen & (receiverBit | trackBit)) != 0;
  // A simulated oscillator is known even by default, with drift 0. A recording's is known when
  // <clock> gave drift-ppm.
  out->tcxoKnown = !out->hasRecording || r.clockDrift;
  if (out->hasRecording) {
    // A recording brings its own start; its position and oscillator are known or not.
    if ((r.seen & startBit) != 0)
      return SkyErrorSet(error, EQkInvalidData,
                         "%s:%d: a <recording> starts at its first sample: no <start> with it", name, last);
    if (r.clockOffsetLine != 0)
      return SkyErrorSet(error, EQkInvalidData,
                         "%s:%d: clock offset: a recording's first sample is its start", name, r.clockOffsetLine);
    if ((r.seen & receiverBit) != 0 && (r.seen & trackBit) != 0)
      return SkyErrorSet(error, EQkInvalidData, "%s:%d: scenario takes <receiver> or <track>, not both", name, last);
    return EQkOk;
  }
  if ((r.seen & ephemerisBit) == 0)
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: scenario needs <ephemeris file=...>", name, last);
  if ((r.seen & startBit) == 0)
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: scenario needs <start week=... seconds=...>", name, last);
  // Comparing the two tests for equality catches both faults at once: neither element given, or
  // both.
  if (((r.seen & receiverBit) != 0) == ((r.seen & trackBit) != 0))
    return SkyErrorSet(error, EQkInvalidData, "%s:%d: scenario needs one of <receiver> or <track>", name, last);
  return EQkOk;
}

// Loads the file into a fixed buffer and hands it to SkyScenarioParse, with the path as name so
// that relative files are found beside the scenario.
int SkyScenarioRead(const char* path, TSkyScenario* out, TSkyError* error) {
  SkyErrorClear(error);
  if (path == nullptr || out == nullptr) return SkyErrorSet(error, EQkInvalidArgument, "scenario: no path");
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return SkyErrorSet(error, EQkFileNotFound, "%s: cannot open", path);
  char text[16384];
  const size_t n = std::fread(text, 1, sizeof(text), f);
  // A full buffer means the file may go on, so it counts as too long. The largest accepted file is
  // thus 16383 bytes, the figure the message prints.
  const bool tooLong = n == sizeof(text);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return SkyErrorSet(error, EQkFileRead, "%s: cannot read", path);
  if (tooLong) return SkyErrorSet(error, EQkInvalidData, "%s: longer than %zu bytes", path, sizeof(text) - 1);
  return SkyScenarioParse(text, static_cast<u32>(n), path, out, error);
}

// Gives position and velocity at time t, on the time scale of the track's rows. Without a track
// the fixed receiver position is returned with zero velocity.
void SkyScenarioPosition(const TSkyScenario* s, double t, double* lat, double* lon,
                         double* height, double ecef[3], double vel[3]) {
  double la = s->lat, lo = s->lon, h = s->height;
  double rate[3] = {0, 0, 0};  // lat, lon, height per second
  if (s->hasTrack) {
    const TSkyTrackPoint* p = s->track;
    const int n = s->trackCount;
    if (s->trackRepeat && n > 1 && t > p[n - 1].t) {
      const double span = p[n - 1].t - p[0].t;
      // Wraps a time past the last row back into the track. With rows from 10 to 110 s, t = 260
      // gives 10 + (250 mod 100) = 60.
      t = p[0].t + std::fmod(t - p[0].t, span);
    }
    // Outside its rows the track stands still at the nearest end. The rates stay 0 there, so the
    // velocity comes out as zero.
    if (t <= p[0].t || n == 1) {
      la = p[0].lat, lo = p[0].lon, h = p[0].height;
    } else if (t >= p[n - 1].t) {
      la = p[n - 1].lat, lo = p[n - 1].lon, h = p[n - 1].height;
    } else {
      // The segment [k, k + 1] holding t: the last row at or before t.
      int lowRow = 0, highRow = n - 1;  // p[lowRow].t <= t < p[highRow].t
      // Halves the range until the two rows are neighbours. With five rows and t between rows 2
      // and 3, mid = 2 raises lowRow, then mid = 3 lowers highRow, leaving k = 2.
      while (highRow - lowRow > 1) {
        const int mid = lowRow + (highRow - lowRow) / 2;
        if (p[mid].t <= t)
          lowRow = mid;
        else
          highRow = mid;
      }
      const int k = lowRow;
      const double span = p[k + 1].t - p[k].t;
      // Fraction of the segment passed, from 0 up to but not including 1. span is above zero
      // because ReadTrack accepts strictly rising times.
      const double f = (t - p[k].t) / span;
      rate[0] = (p[k + 1].lat - p[k].lat) / span;
      rate[1] = (p[k + 1].lon - p[k].lon) / span;
      rate[2] = (p[k + 1].height - p[k].height) / span;
      la = p[k].lat + f * (p[k + 1].lat - p[k].lat);
      lo = p[k].lon + f * (p[k + 1].lon - p[k].lon);
      h = p[k].height + f * (p[k + 1].height - p[k].height);
    }
  }
  *lat = la;
  *lon = lo;
  *height = h;
  SkyGeodeticToEcef(la, lo, h, ecef);
  // Covers the fixed receiver, the ends of a track and a segment between two equal positions; the
  // result is then exactly zero, without the second conversion.
  if (rate[0] == 0 && rate[1] == 0 && rate[2] == 0) {
    vel[0] = vel[1] = vel[2] = 0;
    return;
  }
  // Velocity of the segment: the difference of two positions one millisecond apart.
  double ahead[3];
  const double dt = 1e-3;
  SkyGeodeticToEcef(la + rate[0] * dt, lo + rate[1] * dt, h + rate[2] * dt, ahead);
  // Differencing the converted positions turns angular and height rates into an ECEF velocity
  // without separate derivatives. A climb of 10 m/s moves the point 0.01 m in the millisecond, and
  // dividing by dt gives 10 m/s again.
  for (int i = 0; i < 3; ++i) vel[i] = (ahead[i] - ecef[i]) / dt;
}

// Picks the level by precedence: a blockage wins over a profile, a profile over the satellite's
// own cn0, and that over the scenario default. The range test on prn guards the array indexing
// below.
double SkyScenarioCn0At(const TSkyScenario* s, int prn, double t) {
  if (s == nullptr || prn < 1 || prn > 32) return kSkyBlockedCn0;
  for (int i = 0; i < s->blockageCount; ++i) {
    const TSkyBlockage& b = s->blockage[i];
    if (b.prn[prn] && t >= b.from && t < b.to) return kSkyBlockedCn0;
  }
  const TSkyCn0Profile& p = s->profile[prn];
  if (p.count == 0) return s->cn0[prn] >= 0 ? s->cn0[prn] : s->cn0Default;
  // Before its first point a profile holds the first level, and after its last point the last one.
  if (t <= p.points[0].t) return p.points[0].cn0;
  for (int i = 1; i < p.count; ++i) {
    const TSkyCn0Point& a = p.points[i - 1];
    const TSkyCn0Point& b = p.points[i];
    // Linear between neighbouring points: with "0:45 60:30" and t = 20 the level is 45 + (30 - 45)
    // * 20 / 60 = 40. The first point at or after t ends the search, so t always lies between a
    // and b here.
    if (t <= b.t) return a.cn0 + (b.cn0 - a.cn0) * (t - a.t) / (b.t - a.t);
  }
  return p.points[p.count - 1].cn0;
}
