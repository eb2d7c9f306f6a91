// SEM and YUMA almanac text parsers.
#include "config/aiding/almanac_text.h"

#include <charconv>
#include <numbers>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/aiding_convert.h"

namespace {

// Turns SEM or YUMA almanac text into slots of scaled integer words, one slot per satellite. Each
// loader walks the text with its own cursor, Tokens for SEM and Lines for YUMA, parses the
// numbers, scales them into an AlmanacWords and leaves range checks and truncation to FillSlot.
// Slots gather in a local copy that replaces the caller's set at the end, so an early error return
// leaves that set as it was. Tokens, lines and values are views into the caller's buffer, which
// must stay unchanged during the call.
constexpr double kPi = std::numbers::pi;
// Almanac scale factors as the text formats fix them (2^-21, pi 2^-38, pi 2^-23, 2^-20, 2^-38).
constexpr double kEccentricity = 4.768371582e-7;
// kRate and kAngle contain pi, so they divide radians directly; an angle in semicircles has to be
// multiplied by pi first.
constexpr double kRate = 1.142904749398656e-11;
constexpr double kAngle = 3.7450702844701815e-7;
constexpr double kClock0 = 9.536743164e-7;
constexpr double kClock1 = 3.637978807e-12;
// This factor and kDeltaI are reciprocals of the word's unit, so they multiply where the others
// divide: 5153.5 * 2048 = 10554368.
constexpr double kSqrtA = 2048.0;
constexpr double kDeltaI = 524288.0;  // 2^19
constexpr double kInclinationReference = 0.3;  // semicircles
// The t_oa word counts units of 2^12 = 4096 s: 405504 s becomes 99.
constexpr int kToaShift = 12;

// A whole token as a number (a leading '+' allowed); false when anything is left over.
template <typename T>
bool ParseNumber(std::string_view token, T* out) {
  // std::from_chars does not accept a leading plus sign, so it is cut off here.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return false;
  T v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // from_chars stops without an error at the first character it cannot use, so the end is compared
  // too: "12a" yields 12 but is refused for the "a" left over.
  if (ec != std::errc() || end != token.data() + token.size()) return false;
  *out = v;
  return true;
}
bool ParseDouble(std::string_view token, double* out) { return ParseNumber(token, out); }
bool ParseInt(std::string_view token, long* out) { return ParseNumber(token, out); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whitespace tokens over a bounded text.
struct Tokens {
  std::string_view text;
  size_t position = 0;
  static bool IsDelimiter(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }
  // Leaves position just behind the token, so successive calls walk the text once. At the end of
  // the text it returns false and does not touch *token.
  bool Next(std::string_view* token) {
    while (position < text.size() && IsDelimiter(text[position])) ++position;
    if (position >= text.size()) return false;
    size_t start = position;
    while (position < text.size() && !IsDelimiter(text[position])) ++position;
    *token = text.substr(start, position - start);
    return true;
  }
  bool NextDouble(double* out) {
    std::string_view t;
    return Next(&t) && ParseDouble(t, out);
  }
  // The token is consumed even when it is not an integer, so a failed call cannot be retried as
  // another type.
  bool NextInt(long* out) {
    std::string_view t;
    return Next(&t) && ParseInt(t, out);
  }
};

// One record's words before truncation, each already divided by its scale factor.
struct AlmanacWords {
  long prn = 0;
  long health = 0;
  // Kept as doubles so that FillSlot can still detect a value too large for its field before it is
  // narrowed.
  double e = 0, deltaI = 0, OMEGAdot = 0, sqrtA = 0, OMEGA0 = 0, omega = 0, M0 = 0;
  double a_f0 = 0, a_f1 = 0;
};

// Truncates the words into a slot; false (slot untouched) when the PRN is outside 1..32 or a
// word does not fit.
bool FillSlot(const AlmanacWords& w, u16 week, u8 t_oa, TQkAlmanacSlot* slot) {
  TQkAlmanacSlot s{};
  // The first failure stops the chain, and the words go into the local s, so a record is stored
  // whole or not at all. The narrowing casts further down rely on this range check.
  bool ok = w.prn >= 1 && w.prn <= kQkAidingMaxPrn && w.health >= 0 && w.health <= 255;
  ok = ok && QkAidingTruncToField(w.e, &s.e);
  ok = ok && QkAidingTruncToField(w.deltaI, &s.deltaI);
  ok = ok && QkAidingTruncToField(w.OMEGAdot, &s.OMEGAdot);
  ok = ok && QkAidingTruncToField(w.sqrtA, &s.sqrtA);
  ok = ok && QkAidingTruncToField(w.OMEGA0, &s.OMEGA0);
  ok = ok && QkAidingTruncToField(w.omega, &s.omega);
  ok = ok && QkAidingTruncToField(w.M0, &s.M0);
  ok = ok && QkAidingTruncToField(w.a_f0, &s.a_f0);
  ok = ok && QkAidingTruncToField(w.a_f1, &s.a_f1);
  if (!ok) return false;
  s.satellite = static_cast<u8>(w.prn);
  s.health = static_cast<u8>(w.health);
  s.week = week;
  s.t_oa = t_oa;
  *slot = s;
  return true;
}

// The text after the colon of a "label: value" line; false when there is no colon.
bool SplitYumaLine(std::string_view line, std::string_view* value) {
  // Only the first colon splits the line. The label is not compared with anything, so a value is
  // known by its place in the record alone.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  *value = Trim(line.substr(colon + 1));
  return true;
}

// Lines over a bounded text; the line feed ends a line, a carriage return before it is cut.
struct Lines {
  std::string_view text;
  size_t position = 0;
  bool Next(std::string_view* line) {
    if (position >= text.size()) return false;
    size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    *line = Trim(text.substr(position, end - position));
    // Steps over the line feed. After a last line without one, position ends up one past the text
    // size, which is why the end tests use >=.
    position = end + 1;
    return true;
  }
  bool AtEnd() const { return position >= text.size(); }
};

}  // namespace

int QkAidingAlmanacLoadSemFromBuf(TQkAlmanacData* set, const char* text, u32 length) {
  if (set == nullptr) return EQkGeneralError;
  if (text == nullptr) return EQkInvalidArgument;
  Tokens tokens{std::string_view(text, length)};
  long count = 0, week = 0, toa = 0;
  std::string_view title;
  // The title is taken as a single token, so a title containing blanks would put its second word
  // where the week is expected.
  if (!tokens.NextInt(&count) || !tokens.Next(&title) || !tokens.NextInt(&week) ||
      !tokens.NextInt(&toa)) {
    return EQkNotFound;
  }
  if (count < 0 || count > kQkAidingMaxPrn || week < 0 || toa < 0 ||
      (toa >> kToaShift) > 255) {
    return EQkInvalidData;
  }
  TQkAlmanacData copy{};
  copy.count = static_cast<u8>(count);
  // The week is reduced to its 10-bit form before it is resolved: 2200 % 1024 = 152. The check
  // above has already ruled out a negative remainder.
  copy.week = QkAidingResolveWeek(static_cast<u16>(week % 1024));
  u8 t_oa = static_cast<u8>(toa >> kToaShift);
  for (long n = 0; n < count; ++n) {
    AlmanacWords w;
    double e = 0, inclination = 0, rate = 0, sqrtA = 0, node = 0, perigee = 0, anomaly = 0;
    double af0 = 0, af1 = 0;
    std::string_view skip;
    // The order of these calls is the record layout. The tokens read into skip are not used, but
    // they must be consumed to keep the later fields in step.
    bool read = tokens.NextInt(&w.prn) && tokens.Next(&skip) && tokens.Next(&skip) &&
                tokens.NextDouble(&e) && tokens.NextDouble(&inclination) &&
                tokens.NextDouble(&rate) && tokens.NextDouble(&sqrtA) &&
                tokens.NextDouble(&node) && tokens.NextDouble(&perigee) &&
                tokens.NextDouble(&anomaly) && tokens.NextDouble(&af0) &&
                tokens.NextDouble(&af1) && tokens.NextInt(&w.health) && tokens.Next(&skip);
    // After a missing or malformed token the start of the next record is unknown, so reading ends
    // here. Records stored so far are kept, and count stays as the header gave it.
    if (!read) break;
    // SEM angles are semicircles; the inclination is the offset from 0.3 semicircles.
    w.e = e / kEccentricity;
    w.deltaI = ((inclination + kInclinationReference) * kPi / kPi - kInclinationReference) * kDeltaI;
    w.OMEGAdot = rate * kPi / kRate;
    w.sqrtA = sqrtA * kSqrtA;
    // Half a semicircle gives 0.5 * pi / (pi * 2^-23) = 2^22 = 4194304.
    w.OMEGA0 = node * kPi / kAngle;
    w.omega = perigee * kPi / kAngle;
    w.M0 = anomaly * kPi / kAngle;
    w.a_f0 = af0 / kClock0;
    w.a_f1 = af1 / kClock1;
    TQkAlmanacSlot slot{};
    if (!FillSlot(w, copy.week, t_oa, &slot)) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, __func__, "adW,%ld", w.prn);
      continue;
    }
    // The PRN is the index, so a second record for the same satellite replaces the first.
    copy.slots[slot.satellite] = slot;
  }
  *set = copy;
  return EQkOk;
}

int QkAidingAlmanacLoadYumaFromBuf(TQkAlmanacData* set, const char* text, u32 length) {
  if (set == nullptr) return EQkGeneralError;
  if (text == nullptr) return EQkInvalidArgument;
  constexpr int kFields = 13;
  Lines lines{std::string_view(text, length)};
  TQkAlmanacData copy{};
  std::string_view pending;  // a line that ended the previous record and may be a title
  bool havePending = false;
  while (havePending || !lines.AtEnd()) {
    std::string_view title;
    if (havePending) {
      title = pending;
      havePending = false;
    } else if (!lines.Next(&title)) {
      break;
    }
    // Drops the blank lines between records, and also a blank line that cut a record short and
    // came back through pending.
    if (title.empty()) continue;
    std::string_view value[kFields];
    int got = 0;
    while (got < kFields) {
      std::string_view line;
      if (!lines.Next(&line)) break;
      // A line without a colon before all 13 values are in ends the record. It is kept for the
      // next round, because it may be the title of the following satellite and Lines cannot step
      // back.
      if (!SplitYumaLine(line, &value[got])) {
        pending = line;
        havePending = true;
        break;
      }
      ++got;
    }
    if (got < kFields) continue;
    AlmanacWords w;
    double e = 0, toa = 0, inclination = 0, rate = 0, sqrtA = 0, node = 0, perigee = 0;
    double anomaly = 0, af0 = 0, af1 = 0, week = 0;
    bool read = ParseInt(value[0], &w.prn) && ParseInt(value[1], &w.health) &&
                ParseDouble(value[2], &e) && ParseDouble(value[3], &toa) &&
                ParseDouble(value[4], &inclination) && ParseDouble(value[5], &rate) &&
                ParseDouble(value[6], &sqrtA) && ParseDouble(value[7], &node) &&
                ParseDouble(value[8], &perigee) && ParseDouble(value[9], &anomaly) &&
                ParseDouble(value[10], &af0) && ParseDouble(value[11], &af1) &&
                ParseDouble(value[12], &week);
    // YUMA angles are radians; the inclination is the full angle.
    w.e = e / kEccentricity;
    // The full angle is turned into semicircles before the reference is taken off: 0.96 rad is
    // about 0.30558, which leaves 0.00558 and a word near 2924.
    w.deltaI = (inclination / kPi - kInclinationReference) * kDeltaI;
    w.OMEGAdot = rate / kRate;
    w.sqrtA = sqrtA * kSqrtA;
    w.OMEGA0 = node / kAngle;
    w.omega = perigee / kAngle;
    w.M0 = anomaly / kAngle;
    w.a_f0 = af0 / kClock0;
    w.a_f1 = af1 / kClock1;
    u8 t_oa = 0;
    u16 week10 = 0;
    // Both values were parsed as doubles, so they pass through the same fit check as the other
    // words before they are narrowed.
    read = read && QkAidingTruncToField(toa / (1 << kToaShift), &t_oa) &&
           QkAidingTruncToField(week, &week10);
    TQkAlmanacSlot slot{};
    // read is tested first, so words computed from values that failed to parse never reach
    // FillSlot.
    if (!read || !FillSlot(w, QkAidingResolveWeek(static_cast<u16>(week10 % 1024)), t_oa, &slot)) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, __func__, "adX,%ld", w.prn);
      continue;
    }
    copy.slots[slot.satellite] = slot;
    // The set takes the week of the last record accepted, and count rises once for each accepted
    // record.
    copy.week = slot.week;
    ++copy.count;
  }
  *set = copy;
  return EQkOk;
}
