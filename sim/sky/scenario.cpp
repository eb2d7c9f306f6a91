// Scenario reader of the simulated sky: a small reader of the XML dialect the scenario files
// use (elements with attributes in double quotes, comments, a declaration; no text content),
// a table of elements and their attributes, and the track file of the moving receiver.
#include "sim/sky/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/result_codes.h"
#include "sim/sky/orbit.h"

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;
constexpr int kMaxAttributes = 8;

struct TAttribute {
  char name[32];
  char value[512];
};

// One element as read: name, attributes and the line it starts on.
struct TElement {
  char name[32];
  int count;
  TAttribute attributes[kMaxAttributes];
  int line;
};

// The parse in progress: the text, the cursor, the line and where errors go.
struct TParser {
  const char* text;
  u32 length;
  u32 pos;
  int line;
  const char* name;
  TSkyError* error;
};

int Fail(TParser* p, int line, const char* what, const char* detail) {
  return SkyErrorSet(p->error, EQkInvalidData, "%s:%d: %s%s", p->name, line, what, detail);
}

bool AtEnd(const TParser* p) { return p->pos >= p->length; }
char Peek(const TParser* p, u32 ahead = 0) {
  return p->pos + ahead < p->length ? p->text[p->pos + ahead] : '\0';
}
void Advance(TParser* p) {
  if (p->text[p->pos] == '\n') ++p->line;
  ++p->pos;
}
bool StartsWith(const TParser* p, const char* s) {
  const u32 n = static_cast<u32>(std::strlen(s));
  return p->pos + n <= p->length && std::memcmp(p->text + p->pos, s, n) == 0;
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
void SkipSpace(TParser* p) {
  while (!AtEnd(p) && IsSpace(Peek(p))) Advance(p);
}

// Skips from the cursor past the terminator; false when the text ends first.
bool SkipPast(TParser* p, const char* terminator) {
  while (!AtEnd(p)) {
    if (StartsWith(p, terminator)) {
      for (size_t i = 0; i < std::strlen(terminator); ++i) Advance(p);
      return true;
    }
    Advance(p);
  }
  return false;
}

int ReadName(TParser* p, char* out, u32 size) {
  u32 n = 0;
  while (!AtEnd(p) && IsNameChar(Peek(p))) {
    if (n + 1 >= size) return Fail(p, p->line, "name too long", "");
    out[n++] = Peek(p);
    Advance(p);
  }
  out[n] = '\0';
  return n > 0 ? EQkOk : Fail(p, p->line, "expected a name", "");
}

// Skips blanks, comments and declarations. Result 0, or an error for an unterminated one.
int SkipMisc(TParser* p) {
  for (;;) {
    SkipSpace(p);
    const int line = p->line;
    if (StartsWith(p, "<!--")) {
      if (!SkipPast(p, "-->")) return Fail(p, line, "comment not closed", "");
    } else if (StartsWith(p, "<?")) {
      if (!SkipPast(p, "?>")) return Fail(p, line, "declaration not closed", "");
    } else {
      return EQkOk;
    }
  }
}

// Reads "<name a="v" ...>" or ".../>" at the cursor. *empty is true for the self-closed form.
int ReadStartTag(TParser* p, TElement* e, bool* empty) {
  e->line = p->line;
  e->count = 0;
  if (Peek(p) != '<') return Fail(p, p->line, "expected an element", "");
  Advance(p);
  int rc = ReadName(p, e->name, sizeof(e->name));
  if (rc < 0) return rc;
  for (;;) {
    SkipSpace(p);
    if (AtEnd(p)) return Fail(p, e->line, "element not closed: ", e->name);
    if (Peek(p) == '/' && Peek(p, 1) == '>') {
      Advance(p);
      Advance(p);
      *empty = true;
      return EQkOk;
    }
    if (Peek(p) == '>') {
      Advance(p);
      *empty = false;
      return EQkOk;
    }
    if (e->count >= kMaxAttributes) return Fail(p, p->line, "too many attributes in ", e->name);
    TAttribute& a = e->attributes[e->count];
    rc = ReadName(p, a.name, sizeof(a.name));
    if (rc < 0) return rc;
    for (int i = 0; i < e->count; ++i)
      if (std::strcmp(e->attributes[i].name, a.name) == 0)
        return Fail(p, p->line, "attribute given twice: ", a.name);
    SkipSpace(p);
    if (Peek(p) != '=') return Fail(p, p->line, "expected '=' after ", a.name);
    Advance(p);
    SkipSpace(p);
    if (Peek(p) != '"') return Fail(p, p->line, "expected a quoted value for ", a.name);
    Advance(p);
    u32 n = 0;
    while (!AtEnd(p) && Peek(p) != '"') {
      if (Peek(p) == '<' || Peek(p) == '&') return Fail(p, p->line, "'<' or '&' in the value of ", a.name);
      if (n + 1 >= sizeof(a.value)) return Fail(p, p->line, "value too long: ", a.name);
      a.value[n++] = Peek(p);
      Advance(p);
    }
    if (AtEnd(p)) return Fail(p, p->line, "value not closed: ", a.name);
    Advance(p);
    a.value[n] = '\0';
    ++e->count;
  }
}

// Number of an attribute; false when it is not a finite number.
bool ParseNumber(const char* s, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  if (end == s || errno == ERANGE || !std::isfinite(v)) return false;
  while (IsSpace(*end)) ++end;
  if (*end != '\0') return false;
  *out = v;
  return true;
}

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

// Context of one element's attributes: the scenario, the element and the parser for errors.
struct TApply {
  TParser* p;
  const TElement* e;
  TSkyScenario* s;
};

int Number(TApply* a, const TAttribute& at, double lo, double hi, double* out) {
  double v = 0.0;
  if (!ParseNumber(at.value, &v))
    return SkyErrorSet(a->p->error, EQkInvalidData, "%s:%d: %s: '%s' is not a number", a->p->name,
                       a->e->line, at.name, at.value);
  if (v < lo || v > hi)
    return SkyErrorSet(a->p->error, EQkInvalidData, "%s:%d: %s %s outside %g..%g", a->p->name,
                       a->e->line, at.name, at.value, lo, hi);
  *out = v;
  return EQkOk;
}

int Integer(TApply* a, const TAttribute& at, double lo, double hi, double* out) {
  const int rc = Number(a, at, lo, hi, out);
  if (rc == EQkOk && *out != std::floor(*out))
    return SkyErrorSet(a->p->error, EQkInvalidData, "%s:%d: %s: '%s' is not a whole number",
                       a->p->name, a->e->line, at.name, at.value);
  return rc;
}

int Switch(TApply* a, const TAttribute& at, bool* out) {
  if (ParseSwitch(at.value, out)) return EQkOk;
  return SkyErrorSet(a->p->error, EQkInvalidData, "%s:%d: %s: '%s' is not on or off", a->p->name,
                     a->e->line, at.name, at.value);
}

// Joins a file name to the folder of the scenario unless it is absolute.
int ResolvePath(TApply* a, const char* file, char* out, u32 size) {
  const char* base = a->s->path;
  const char* slash = std::strrchr(base, '/');
  int n = 0;
  if (file[0] == '/' || slash == nullptr)
    n = std::snprintf(out, size, "%s", file);
  else
    n = std::snprintf(out, size, "%.*s/%s", static_cast<int>(slash - base), base, file);
  if (n < 0 || static_cast<u32>(n) >= size)
    return SkyErrorSet(a->p->error, EQkInvalidData, "%s:%d: file name too long", a->p->name,
                       a->e->line);
  return EQkOk;
}

int ReadTrack(TApply* a, const char* path);

// Attribute handlers, one per element attribute.
int AEphemerisFile(TApply* a, const TAttribute& at) {
  return ResolvePath(a, at.value, a->s->ephemerisPath, sizeof(a->s->ephemerisPath));
}
int AStartWeek(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Integer(a, at, 0, 9999, &v);
  if (rc < 0) return rc;
  a->s->start = SkyTimeMake(static_cast<s32>(v), SkyTimeSecondsOfWeek(a->s->start));
  return EQkOk;
}
int AStartSeconds(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Number(a, at, 0, 604799.999999, &v);
  if (rc < 0) return rc;
  a->s->start = SkyTimeMake(a->s->start.week, v);
  return EQkOk;
}
int ALatitude(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Number(a, at, -90, 90, &v);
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
  return rc < 0 ? rc : ReadTrack(a, path);
}
int AClockOffset(TApply* a, const TAttribute& at) { return Number(a, at, -1, 1, &a->s->clockOffset); }
int AClockDrift(TApply* a, const TAttribute& at) { return Number(a, at, -100, 100, &a->s->tcxoPpm); }
int ASignalCn0(TApply* a, const TAttribute& at) { return Number(a, at, 0, 60, &a->s->cn0Default); }
int ASignalNoise(TApply* a, const TAttribute& at) { return Switch(a, at, &a->s->noise); }
int ASignalSeed(TApply* a, const TAttribute& at) {
  double v = 0;
  const int rc = Integer(a, at, 0, 9007199254740992.0, &v);
  a->s->seed = static_cast<u64>(v);
  return rc;
}
int ASignalIono(TApply* a, const TAttribute& at) { return Switch(a, at, &a->s->ionosphere); }
int ASignalTropo(TApply* a, const TAttribute& at) { return Switch(a, at, &a->s->troposphere); }
// The satellite element's prn comes first in the table, so cn0 knows which one it sets.
int ASatellitePrn(TApply* a, const TAttribute& at) {
  double v = 0;
  return Integer(a, at, 1, 32, &v);
}
int ASatelliteCn0(TApply* a, const TAttribute& at) {
  double prn = 0, cn0 = 0;
  for (int i = 0; i < a->e->count; ++i)
    if (std::strcmp(a->e->attributes[i].name, "prn") == 0) ParseNumber(a->e->attributes[i].value, &prn);
  const int rc = Number(a, at, 0, 60, &cn0);
  if (rc == EQkOk) a->s->cn0[static_cast<int>(prn)] = cn0;
  return rc;
}
int AExcludePrn(TApply* a, const TAttribute& at) {
  const char* s = at.value;
  while (*s != '\0') {
    while (IsSpace(*s) || *s == ',') ++s;
    if (*s == '\0') break;
    char* end = nullptr;
    const long prn = std::strtol(s, &end, 10);
    if (end == s || prn < 1 || prn > 32 || (*end != '\0' && !IsSpace(*end) && *end != ','))
      return SkyErrorSet(a->p->error, EQkInvalidData, "%s:%d: exclude: '%s' is not a list of PRNs 1..32",
                         a->p->name, a->e->line, at.value);
    a->s->exclude[prn] = true;
    s = end;
  }
  return EQkOk;
}

struct TAttributeRow {
  const char* name;
  bool required;
  int (*apply)(TApply*, const TAttribute&);
};

struct TElementRow {
  const char* name;
  TAttributeRow attributes[6];  // a null name ends the list
};

// Elements of a scenario and their attributes, in the order they are applied.
constexpr TElementRow kElements[] = {
    {"ephemeris", {{"file", true, AEphemerisFile}}},
    {"start", {{"week", true, AStartWeek}, {"seconds", true, AStartSeconds}}},
    {"receiver",
     {{"latitude", true, ALatitude}, {"longitude", true, ALongitude}, {"height", false, AHeight}}},
    {"track", {{"file", true, ATrackFile}}},
    {"clock", {{"offset", false, AClockOffset}, {"drift-ppm", false, AClockDrift}}},
    {"signal",
     {{"cn0", false, ASignalCn0},
      {"noise", false, ASignalNoise},
      {"seed", false, ASignalSeed},
      {"ionosphere", false, ASignalIono},
      {"troposphere", false, ASignalTropo}}},
    {"satellite", {{"prn", true, ASatellitePrn}, {"cn0", true, ASatelliteCn0}}},
    {"exclude", {{"prn", true, AExcludePrn}}},
};

int ApplyElement(TParser* p, const TElement& e, TSkyScenario* s, u32* seen) {
  int row = -1;
  for (u32 i = 0; i < sizeof(kElements) / sizeof(kElements[0]); ++i)
    if (std::strcmp(kElements[i].name, e.name) == 0) row = static_cast<int>(i);
  if (row < 0) return Fail(p, e.line, "unknown element: ", e.name);
  const TElementRow& r = kElements[row];
  // Every attribute must be known.
  for (int i = 0; i < e.count; ++i) {
    bool known = false;
    for (const TAttributeRow& a : r.attributes)
      if (a.name != nullptr && std::strcmp(a.name, e.attributes[i].name) == 0) known = true;
    if (!known)
      return SkyErrorSet(p->error, EQkInvalidData, "%s:%d: unknown attribute '%s' of %s", p->name,
                         e.line, e.attributes[i].name, e.name);
  }
  const bool repeatable = std::strcmp(e.name, "satellite") == 0 || std::strcmp(e.name, "exclude") == 0;
  if (!repeatable && (*seen & (1u << row)) != 0) return Fail(p, e.line, "element given twice: ", e.name);
  *seen |= 1u << row;
  TApply apply{p, &e, s};
  for (const TAttributeRow& a : r.attributes) {
    if (a.name == nullptr) break;
    const TAttribute* found = nullptr;
    for (int i = 0; i < e.count; ++i)
      if (std::strcmp(a.name, e.attributes[i].name) == 0) found = &e.attributes[i];
    if (found == nullptr) {
      if (a.required)
        return SkyErrorSet(p->error, EQkInvalidData, "%s:%d: %s needs attribute '%s'", p->name,
                           e.line, e.name, a.name);
      continue;
    }
    const int rc = a.apply(&apply, *found);
    if (rc < 0) return rc;
  }
  return EQkOk;
}

// Track file: rows "seconds latitude longitude height" (s, degrees, degrees, m), times rising;
// blank lines and lines starting with '#' are skipped.
int ReadTrack(TApply* a, const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr)
    return SkyErrorSet(a->p->error, EQkFileNotFound, "%s:%d: cannot open track file %s", a->p->name,
                       a->e->line, path);
  char line[256];
  int number = 0;
  int rc = EQkOk;
  a->s->trackCount = 0;
  while (rc == EQkOk && std::fgets(line, sizeof(line), f) != nullptr) {
    ++number;
    char* s = line;
    while (IsSpace(*s)) ++s;
    if (*s == '\0' || *s == '#') continue;
    double v[4];
    int n = 0;
    char* end = s;
    for (; n < 4; ++n) {
      char* next = nullptr;
      v[n] = std::strtod(end, &next);
      if (next == end || !std::isfinite(v[n])) break;
      end = next;
    }
    while (IsSpace(*end)) ++end;
    TSkyTrackPoint* pts = a->s->track;
    const int k = a->s->trackCount;
    if (n != 4 || *end != '\0' || v[1] < -90 || v[1] > 90 || v[2] < -180 || v[2] > 180 ||
        v[3] < -1000 || v[3] > 100000 || (k > 0 && !(v[0] > pts[k - 1].t)))
      rc = SkyErrorSet(a->p->error, EQkInvalidData,
                       "%s:%d: malformed track row (seconds, latitude, longitude, height; times rising)",
                       path, number);
    else if (k >= kSkyMaxTrackPoints)
      rc = SkyErrorSet(a->p->error, EQkTableFull, "%s:%d: more than %d track rows", path, number,
                       kSkyMaxTrackPoints);
    else {
      pts[k] = TSkyTrackPoint{v[0], v[1] * kDegree, v[2] * kDegree, v[3]};
      ++a->s->trackCount;
    }
  }
  std::fclose(f);
  if (rc == EQkOk && a->s->trackCount == 0)
    rc = SkyErrorSet(a->p->error, EQkInvalidData, "%s: track file has no rows", path);
  if (rc == EQkOk) a->s->hasTrack = true;
  return rc;
}

}  // namespace

void SkyScenarioDefaults(TSkyScenario* s) {
  std::memset(s, 0, sizeof(*s));
  s->cn0Default = 45.0;
  for (double& c : s->cn0) c = -1.0;
  s->noise = true;
  s->ionosphere = true;
  s->troposphere = true;
  s->seed = 1;
}

int SkyScenarioParse(const char* text, u32 length, const char* name, TSkyScenario* out,
                     TSkyError* error) {
  SkyErrorClear(error);
  if (out == nullptr || (text == nullptr && length > 0))
    return SkyErrorSet(error, EQkInvalidArgument, "scenario: no text or no output");
  if (name == nullptr) name = "(scenario)";
  SkyScenarioDefaults(out);
  std::snprintf(out->path, sizeof(out->path), "%s", name);
  TParser p{text, length, 0, 1, name, error};
  int rc = SkipMisc(&p);
  if (rc < 0) return rc;
  TElement root{};
  bool empty = false;
  rc = ReadStartTag(&p, &root, &empty);
  if (rc < 0) return rc;
  if (std::strcmp(root.name, "scenario") != 0 || root.count != 0 || empty)
    return Fail(&p, root.line, "expected <scenario> without attributes, found ", root.name);
  u32 seen = 0;
  for (;;) {
    rc = SkipMisc(&p);
    if (rc < 0) return rc;
    if (AtEnd(&p)) return Fail(&p, p.line, "scenario not closed", "");
    if (StartsWith(&p, "</")) {
      const int line = p.line;
      Advance(&p);
      Advance(&p);
      char closing[32];
      rc = ReadName(&p, closing, sizeof(closing));
      if (rc < 0) return rc;
      SkipSpace(&p);
      if (std::strcmp(closing, "scenario") != 0 || Peek(&p) != '>')
        return Fail(&p, line, "unexpected closing tag ", closing);
      Advance(&p);
      break;
    }
    if (Peek(&p) != '<') return Fail(&p, p.line, "text outside an element", "");
    TElement e{};
    rc = ReadStartTag(&p, &e, &empty);
    if (rc < 0) return rc;
    if (!empty) return Fail(&p, e.line, "expected a self-closed element: ", e.name);
    if (std::strcmp(e.name, "start") == 0) out->startLine = e.line;
    rc = ApplyElement(&p, e, out, &seen);
    if (rc < 0) return rc;
  }
  rc = SkipMisc(&p);
  if (rc < 0) return rc;
  if (!AtEnd(&p)) return Fail(&p, p.line, "content after </scenario>", "");
  const u32 ephemerisBit = 1u << 0, startBit = 1u << 1, receiverBit = 1u << 2, trackBit = 1u << 3;
  if ((seen & ephemerisBit) == 0) return Fail(&p, root.line, "scenario needs <ephemeris file=...>", "");
  if ((seen & startBit) == 0) return Fail(&p, root.line, "scenario needs <start week=... seconds=...>", "");
  if (((seen & receiverBit) != 0) == ((seen & trackBit) != 0))
    return Fail(&p, root.line, "scenario needs one of <receiver> or <track>", "");
  return EQkOk;
}

int SkyScenarioRead(const char* path, TSkyScenario* out, TSkyError* error) {
  SkyErrorClear(error);
  if (path == nullptr || out == nullptr) return SkyErrorSet(error, EQkInvalidArgument, "scenario: no path");
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return SkyErrorSet(error, EQkFileNotFound, "%s: cannot open", path);
  char text[16384];
  const size_t n = std::fread(text, 1, sizeof(text), f);
  const bool tooLong = n == sizeof(text);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return SkyErrorSet(error, EQkFileRead, "%s: cannot read", path);
  if (tooLong) return SkyErrorSet(error, EQkInvalidData, "%s: longer than %zu bytes", path, sizeof(text) - 1);
  return SkyScenarioParse(text, static_cast<u32>(n), path, out, error);
}

void SkyScenarioPosition(const TSkyScenario* s, double t, double* lat, double* lon,
                         double* height, double ecef[3], double vel[3]) {
  double la = s->lat, lo = s->lon, h = s->height;
  double rate[3] = {0, 0, 0};  // lat, lon, height per second
  if (s->hasTrack) {
    const TSkyTrackPoint* p = s->track;
    const int n = s->trackCount;
    if (t <= p[0].t || n == 1) {
      la = p[0].lat, lo = p[0].lon, h = p[0].height;
    } else if (t >= p[n - 1].t) {
      la = p[n - 1].lat, lo = p[n - 1].lon, h = p[n - 1].height;
    } else {
      int k = 0;
      while (k + 1 < n && p[k + 1].t <= t) ++k;
      const double span = p[k + 1].t - p[k].t;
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
  if (rate[0] == 0 && rate[1] == 0 && rate[2] == 0) {
    vel[0] = vel[1] = vel[2] = 0;
    return;
  }
  // Velocity of the segment: the difference of two positions one millisecond apart.
  double ahead[3];
  const double dt = 1e-3;
  SkyGeodeticToEcef(la + rate[0] * dt, lo + rate[1] * dt, h + rate[2] * dt, ahead);
  for (int i = 0; i < 3; ++i) vel[i] = (ahead[i] - ecef[i]) / dt;
}
