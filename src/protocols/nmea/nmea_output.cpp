// The sending half of the NMEA protocol: the comm object's slots, the sentence schedule and
// its properties, and the sentences written from NAV-RESULT (GGA, GSA, RMC, GLL, VTG, ZDA),
// SAT-INFO-RESULT (GSV) and the texts of the proprietary sentences ("PQKDS", "PQKDP",
// "PQKDC", "PQKXL", "PQKDV"). Field layouts follow NMEA 0183 version 2.3.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/props/variant.h"
#include "common/result_codes.h"
#include "common/comm/interfaces/comm_if_common.h"
#include "config/properties/tables.h"
#include "records/message_payloads.h"
#include "records/nav_result.h"
#include "records/sat_info_list.h"
#include "protocols/nmea/nmea.h"
#include "protocols/nmea/nmea_scramble.h"

namespace {

// Turns comm-manager message entries into NMEA sentences and writes them to the attached
// interfaces. Send takes the lock and picks a builder by entry type; the builder grows its text in
// the object's single sentence buffer through Text, and Finish passes it to CalcChecksumAndSend,
// which adds the checksum and the line end. Navigation entries first refresh the shared position,
// speed and calendar, which the scheduled sentences then read, so that preparation must come
// before any of them is built. Schedule counters decide which sentences are due. Property
// accessors take the same lock, because they change settings the builders read.
constexpr u32 kModule = kQkLogModuleComm;
constexpr double kRadiansToDegrees = 57.29577951308232;
constexpr double kMetresPerSecondToKnots = 1.9438452;
constexpr double kKnotsToKmh = 1.852;  // NMEA 0183: 1 knot = 1.852 km/h
constexpr double kHeightMax = 16000.0;  // m, above which a fix is implausible
constexpr double kHeightMin = -600.0;
// This is 1024 - 5 = 1019 characters. With the five-character tail and the terminator it fills the
// 1025-byte sentence buffer exactly.
constexpr u32 kTextMax = kQkNmeaSentenceMax - kQkNmeaChecksumTail;  // text before "*HH\r\n"
constexpr u8 kFlagPredicted = 0x01;
constexpr u8 kFlagCourseNotValid = 0x10;
constexpr s32 kStatusFix = 0;  // every other status is published as no fix
constexpr s32 kStatusNoFix = 2;

// The cast relies on the comm object being the first member of the NMEA object.
TQkCommProtocolNmea* Nmea(TQkCommObject* object) {
  return reinterpret_cast<TQkCommProtocolNmea*>(object);
}

// A sentence text growing in the object's buffer. Every piece is bounded: a piece that would
// leave no room for the checksum marks the text overlong, and an overlong text is never sent.
class Text {
 public:
  // Every Text clears and writes the same object buffer, so only one may be in use at a time, and
  // no piece added to it may point into that buffer.
  explicit Text(TQkCommProtocolNmea* object) : buffer_(object->sentence) {
    std::memset(object->sentence, 0, sizeof(object->sentence));
  }
  // The format attribute counts the hidden object pointer as argument 1, hence 2 and 3. With 1000
  // characters written, 19 more fit: a piece of 20 is cut off again at position 1000 and marks the
  // text overlong, and later pieces are then ignored.
  __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
    if (overlong_) return;
    va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(buffer_ + length_, kTextMax + 1 - length_, format, arguments);
    va_end(arguments);
    if (n < 0 || static_cast<u32>(n) > kTextMax - length_) {
      overlong_ = true;
      buffer_[length_] = '\0';
      return;
    }
    length_ += static_cast<u32>(n);
  }
  u32 Length() const { return length_; }
  bool Overlong() const { return overlong_; }

 private:
  char* buffer_;
  u32 length_ = 0;
  bool overlong_ = false;
};

// Sends a finished text, or refuses an overlong one with a log line.
int Finish(TQkCommProtocolNmea* object, const Text& text, const char* address, u8 scramble) {
  // The address serves only the log line. Clearing the buffer leaves no partial sentence behind
  // for a later step to pick up.
  if (text.Overlong()) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "CalcChecksumAndSend", "a6c,%s,%u", address,
                          kTextMax);
    std::memset(object->sentence, 0, sizeof(object->sentence));
    return EQkOutOfBounds;
  }
  return CalcChecksumAndSend(object, text.Length(), scramble);
}

// A zeroed counter makes each sentence with a non-zero rate due at its next opportunity.
void ResetCounters(TQkCommProtocolNmea* object) {
  for (TQkNmeaSchedule& s : object->schedule) s.counter = 0;
}

// Asking also counts the opportunity, so this must be called just once per sentence and entry; a
// second call would shift the schedule.
bool Due(TQkCommProtocolNmea* object, EQkNmeaSentence which) {
  TQkNmeaSchedule& s = object->schedule[which];
  return TimeToSendNmeaMessage(s.rate, &s.counter) == 1;
}

// A value the sentences can print: NaN and infinities count as 0.
double Finite(double v) { return std::isfinite(v) ? v : 0.0; }

// A NaN fails both comparisons and comes back unchanged, so values have to pass through Finite
// before they get here.
double Limit(double v, double low, double high) { return v < low ? low : (v > high ? high : v); }

// ---- proprietary sentences ----------------------------------------------------------------

int SendStatus(TQkCommProtocolNmea* object, const char* text) {
  if (text == nullptr) return EQkInvalidArgument;
  Text t(object);
  // The text is passed as an argument and not as the format, so a percent sign in it is printed as
  // it stands.
  t.Add("$%s,%s", "PQKDS", text);
  return Finish(object, t, "PQKDS", 0);
}

// Text values are used in place, so the 64-byte buffer limits only converted kinds. A missing
// value, a null text or a failed conversion leaves the last field empty, as in "$PQKDP,GET,GGA,".
int SendProperty(TQkCommProtocolNmea* object, const void* payload, const char* operation) {
  const auto* request = static_cast<const TQkPropertyRequest*>(payload);
  if (request == nullptr || request->name == nullptr) return EQkInvalidArgument;
  // Values of other kinds go out in their dump text.
  char converted[64] = {};
  const char* value = "";
  if (request->value != nullptr) {
    if (request->value->kind == EQkVariantText) {
      if (request->value->value.text != nullptr) value = request->value->value.text;
    } else if (QkVariantToText(request->value, converted, sizeof(converted)) >= 0) {
      value = converted;
    }
  }
  Text t(object);
  t.Add("$%s,%s,%s,%s", "PQKDP", operation, request->name, value);
  return Finish(object, t, "PQKDP", 0);
}

int SendCommand(TQkCommProtocolNmea* object, const void* payload) {
  const auto* command = static_cast<const TQkCommandRequest*>(payload);
  if (command == nullptr) return EQkInvalidArgument;
  const char* word = nullptr;
  // The word is found by searching the command table backwards from code to word. A code without a
  // row returns the lookup's error and nothing is sent.
  const int found = QkLookupGetKey(gNmeaCmdType, static_cast<intptr_t>(command->code), &word);
  if (found < 0) return found;
  Text t(object);
  // Codes 18 and 21 are the BIASINC and BIASDEC rows. Their fourth field is the argument text,
  // which QkCmdParser reads back as a time, while the other commands carry a number there.
  if (command->code == 18 || command->code == 21) {
    t.Add("$%s,%s,%d,%s", "PQKDC", word, static_cast<int>(command->value),
          command->argument != nullptr ? command->argument : "");
  } else {
    t.Add("$%s,%s,%d,%d", "PQKDC", word, static_cast<int>(command->value),
          static_cast<int>(command->parameter));
  }
  return Finish(object, t, "PQKDC", 0);
}

int SendXLog(TQkCommProtocolNmea* object, const char* text) {
  if (text == nullptr) return EQkInvalidArgument;
  Text t(object);
  t.Add("$%s,%s", "PQKXL", text);
  // The last argument asks for scrambling. It starts after the first comma, so the address stays
  // readable and the receiver can still find its parser.
  return Finish(object, t, "PQKXL", 1);
}

// ---- navigation sentences -----------------------------------------------------------------

// The parts of one angle as the sentences print it: whole degrees, whole minutes and four
// decimals of the minute, each truncated. The truncation works on a count of 1e-4 minutes,
// nudged by a millionth of a unit so that a value whose binary form falls just short of a
// decimal (48.1173 degrees is 48 degrees 7.0379999... minutes) is not cut one unit short.
struct TAngle {
  int degrees;
  int minutes;
  int fraction;
  char letter;
};

// The value must not be negative, or the remainders would be negative too; callers strip the sign
// first. For 48.1173 the count is 28870380: 48 degrees, with 70380 units left, which are 7 minutes
// and a fraction of 380, printed as 4807.0380. Working on one whole count means the minutes cannot
// reach 60.
TAngle SplitAngle(double value, char letter) {
  constexpr s64 kUnitsPerMinute = 10000;
  constexpr s64 kUnitsPerDegree = 60 * kUnitsPerMinute;
  const s64 units = static_cast<s64>(std::floor(value * kUnitsPerDegree + 1e-6));
  TAngle a{};
  a.letter = letter;
  a.degrees = static_cast<int>(units / kUnitsPerDegree);
  a.minutes = static_cast<int>(units % kUnitsPerDegree / kUnitsPerMinute);
  a.fraction = static_cast<int>(units % kUnitsPerMinute);
  return a;
}

int WriteAngle(const TAngle& a, const char* format, char* buffer, u32 size, s32 status) {
  int n = 0;
  // The test looks at the truncated parts, so an angle too small to print counts as zero. The two
  // commas stand for the empty number and letter, which keeps the later fields in place. With
  // status 0 a zero angle is printed in full.
  if (status != 0 && a.degrees == 0 && a.minutes == 0 && a.fraction == 0) {
    n = std::snprintf(buffer, size, ",,");
  } else {
    n = std::snprintf(buffer, size, format, a.degrees, a.minutes, a.fraction, a.letter);
  }
  // snprintf returns the length it needed, so a result equal to size already means that the text
  // was cut.
  return n < 0 || static_cast<u32>(n) >= size ? EQkOutOfBounds : n;
}

// Positions outside the plausible range are printed as 0: the sentences then carry an
// empty position with the no-fix status the sanity test set.
double Printable(double degrees, double limit) {
  return std::isfinite(degrees) && std::fabs(degrees) <= limit ? degrees : 0.0;
}

// The navigation record as the builders read it. SendNavResult fills it after SanityTests, so
// status is the corrected one and the numbers are finite.
struct TNavView {
  s32 status;
  double height;
  double hdop;
  double pdop;
  double vdop;
  double course;  // degrees 0..360
  bool predicted;
  bool courseNotValid;
};

// Sanity tests of a navigation record: an implausible one is reported as no fix (status 2
// written into the caller's record).
void SanityTests(TQkCommProtocolNmea* object, TQkNavResult* nav) {
  const char* fn = "SendNavResultNmeaMessages";
  if (!(nav->height <= kHeightMax)) {  // NaN fails too
    qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "a5Y,%lf,%lf", nav->height, kHeightMax);
    nav->status = kStatusNoFix;
  } else if (nav->height < kHeightMin) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "a5X,%lf,%lf", nav->height, kHeightMin);
    nav->status = kStatusNoFix;
  }
  // The degrees stay in the object because AddPosition reads them for GGA, RMC and GLL. This has
  // to run before any of those is built.
  object->lastLatitude = nav->latitude * kRadiansToDegrees;
  object->lastLongitude = nav->longitude * kRadiansToDegrees;
  const double lat = object->lastLatitude;
  const double lon = object->lastLongitude;
  // Longitudes up to 360 are accepted because FormatLongitude turns those above 180 into west. The
  // test is written as a negated range so that a NaN fails it.
  if (!(lat <= 90.0 && lat >= -90.0 && lon >= -180.0 && lon <= 360.0)) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "a5V,%f,%f", lat, lon);
    nav->status = kStatusNoFix;
    object->lastLatitude = Printable(lat, 90.0);
    object->lastLongitude = Printable(lon, 360.0);
  }
  // A time of week equal to the week's length is already out of range. Only the status changes,
  // and the caller still tries to convert the time.
  if (nav->time.seconds >= kQkSecondsPerWeek) nav->status = kStatusNoFix;
}

void AddPosition(TQkCommProtocolNmea* object, Text& t, s32 status) {
  char lat[32];
  char lon[32];
  if (FormatLatitude(object->lastLatitude, lat, sizeof(lat), status) < 0) lat[0] = '\0';
  if (FormatLongitude(object->lastLongitude, lon, sizeof(lon), status) < 0) lon[0] = '\0';
  // Both helpers end their text with a comma, so the next field follows directly. A zero position
  // without a fix gives four commas, the same number of fields as a full position.
  t.Add("%s%s", lat, lon);
}

int SendGga(TQkCommProtocolNmea* object, const TNavView& v, u16 used) {
  float h = static_cast<float>(v.hdop);
  // Above 0.6 the value grows at 0.4 of its rate, with no jump at the joint: an HDOP of 1.6
  // becomes 0.6 + 0.4 * 1.0 = 1.0. The scaling comes before the limits, so the cap of 99 applies
  // to the printed value.
  if (h >= 0.6f) h = 0.6f + 0.4f * (h - 0.6f);  // the horizontal error scale of GGA
  h = static_cast<float>(Limit(h, 0.001, 99.0));
  Text t(object);
  t.Add("$GPGGA,%s,", object->timeText);
  AddPosition(object, t, v.status);
  if (v.status != kStatusFix) {
    t.Add("0,0,");
  } else if (v.predicted && object->drReport == 1) {
    t.Add("6,%02d,", used);
  } else {
    t.Add("1,%02d,", used);
  }
  // An HDOP of 0 was raised to 0.001 by the lower limit, so it ends up here as an empty field.
  if (h > 0.01f) {
    t.Add("%01.1f,", static_cast<double>(h));
  } else {
    t.Add(",");
  }
  // The height is above the WGS-84 ellipsoid; the geoid separation stays empty.
  t.Add("%03.1f,", static_cast<double>(static_cast<float>(v.height)));
  // These are the height's unit, the empty geoid separation with its unit, an empty age of
  // corrections and the station number.
  t.Add("M,,M,,0000");
  return Finish(object, t, "GPGGA", 0);
}

int SendGsa(TQkCommProtocolNmea* object, const TNavView& v, const TQkNavResult* nav) {
  Text t(object);
  t.Add("$GPGSA,A,%1d,", TypeOfSolution(nav->satellitesUsed, v.status));
  // Twelve fields are written however few satellites there are, so the DOPs stay in fields 15 to
  // 17, behind the range GpgsaParser reads. Each svids entry is read before the count is tested,
  // so the array must hold at least 12.
  for (u32 i = 0; i < 12; ++i) {
    const u8 svid = nav->svids[i];
    if (i < nav->satellitesUsed && svid != 0 && v.status == kStatusFix) {
      t.Add("%02d,", svid);
    } else {
      t.Add(",");
    }
  }
  const double p = std::min(v.pdop, 99.0);
  const double h = Limit(v.hdop, 0.001, 99.0);
  const double d = std::min(v.vdop, 99.0);
  // One usable value is enough to print all three, in the order PDOP, HDOP, VDOP. Otherwise two
  // commas make three empty fields, as the last satellite field has already ended with a comma.
  if (h > 0.01 || p > 0.01 || d > 0.01) {
    t.Add("%01.1f,%01.1f,%01.1f", p, h, d);
  } else {
    t.Add(",,");
  }
  return Finish(object, t, "GPGSA", 0);
}

// The mode letter of RMC and GLL: A autonomous, E estimated (a predicted fix reported as dead
// reckoning), N not valid.
char ModeLetter(TQkCommProtocolNmea* object, const TNavView& v, bool valid) {
  if (!valid) return 'N';
  return v.predicted && object->drReport == 1 ? 'E' : 'A';
}

int SendRmc(TQkCommProtocolNmea* object, const TNavView& v) {
  const bool valid = v.status == 0;
  Text t(object);
  t.Add("$GPRMC,%s,%c,", object->timeText, valid ? 'A' : 'V');
  // This changes the object and not just this sentence: the stored speed stays 0 until the next
  // navigation entry sets it again.
  if (!valid) object->lastSpeed = 0.0;
  AddPosition(object, t, v.status);
  const TQkSystemTime& c = object->calendar;
  // The calendar counts days and months from 0, so both get 1 added: day 22 and month 2 of 1994
  // print as 230394.
  const int day = c.day + 1;
  const int month = c.month + 1;
  const int year = c.year % 100;
  // An invalid course leaves its field empty but keeps the comma, so the date stays in field 9.
  // The commas after the date hold the empty magnetic variation and its letter.
  if (v.courseNotValid) {
    t.Add("%2.2f,,%02d%02d%02d,,,%c", object->lastSpeed, day, month, year,
          ModeLetter(object, v, valid));
  } else {
    t.Add("%2.2f,%3.2f,%02d%02d%02d,,,%c", object->lastSpeed, v.course, day, month, year,
          ModeLetter(object, v, valid));
  }
  return Finish(object, t, "GPRMC", 0);
}

int SendGll(TQkCommProtocolNmea* object, const TNavView& v) {
  Text t(object);
  t.Add("$GPGLL,");
  AddPosition(object, t, v.status);
  if (v.status != kStatusFix) {
    t.Add("%s,V,N", object->timeText);
  } else if (v.predicted && object->drReport == 1) {
    t.Add("%s,A,E", object->timeText);
  } else {
    t.Add("%s,A,A", object->timeText);
  }
  return Finish(object, t, "GPGLL", 0);
}

int SendVtg(TQkCommProtocolNmea* object, const TNavView& v) {
  const double knots = v.status == 0 ? object->lastSpeed : 0.0;
  Text t(object);
  // The two empty fields after T are the magnetic course and its letter. Speed is given twice, in
  // fields 5 and 7: 10 knots print as 10.0 and 18.5.
  t.Add("$GPVTG,%03.1f,T,,,%03.1f,N,%03.1f,K,", v.course, knots, knots * kKnotsToKmh);
  t.Add("%c", v.status != kStatusFix ? 'N' : 'A');
  return Finish(object, t, "GPVTG", 0);
}

int SendZda(TQkCommProtocolNmea* object) {
  const TQkSystemTime& c = object->calendar;
  Text t(object);
  t.Add("$GPZDA,%s,", object->timeText);
  t.Add("%02d,%02d,%02d", c.day + 1, c.month + 1, static_cast<int>(c.year));
  // The two commas open the empty local-zone hours and minutes.
  t.Add(",,");
  return Finish(object, t, "GPZDA", 0);
}

int SendNavResult(TQkCommProtocolNmea* object, void* payload) {
  // Every 60th navigation entry first repeats the version sentence. It has to go out before any
  // sentence is built, because SendVersionMessage overwrites the shared buffer.
  if (++object->versionCounter % kQkNmeaVersionPeriod == 0) {
    SendVersionMessage(object);
    object->versionCounter = 0;
  }
  auto* nav = static_cast<TQkNavResult*>(payload);
  if (nav == nullptr) return EQkInvalidArgument;
  // Gaining or losing the fix restarts all schedules, so the change is reported at once even at
  // slow rates. This looks at the status as received, before SanityTests may change it in the
  // caller's record.
  if (nav->status == 0 && object->fixValid == 0) {
    object->fixValid = 1;
    ResetCounters(object);
  } else if (nav->status != 0 && object->fixValid == 1) {
    object->fixValid = 0;
    ResetCounters(object);
  }
  SanityTests(object, nav);

  object->lastSpeed = CalculateVelocity(nav->velocity);
  // The UTC of the fix's GPS time with the leap seconds it was made with; a result that does
  // not carry them takes the count the record gives its time.
  const s32 gpsMinusUtc = nav->utcKnown == 1 ? nav->gpsMinusUtc : QkTimeUtcGpsCountAt(&nav->time);
  const int converted = QkTimeGpsToUtc(&nav->time, gpsMinusUtc, &object->calendar);
  // Leaving here, before any Due call, sends no navigation sentence and leaves the counters where
  // they were.
  if (converted < 0) return converted;
  const TQkSystemTime& c = object->calendar;
  // The remainders keep each part to two digits, so the nine characters fit the 16-byte field.
  // Hundredths are truncated: 999999 microseconds print as .99 and never carry into the seconds.
  std::snprintf(object->timeText, sizeof(object->timeText), "%02d%02d%02d.%02d", c.hour % 100,
                c.minute % 100, c.second % 100, static_cast<int>(c.microseconds / 10000 % 100));

  TNavView v{};
  v.status = nav->status;
  v.height = Finite(nav->height);
  v.hdop = Finite(nav->hdop);
  v.pdop = Finite(nav->pdop);
  v.vdop = Finite(nav->vdop);
  v.course = static_cast<float>(Limit(Finite(nav->heading), -360.0, 360.0));
  // A heading of -90 becomes 270.
  if (v.course < 0) v.course = static_cast<float>(v.course + 360.0);
  v.predicted = (nav->flags & kFlagPredicted) != 0;
  v.courseNotValid = (nav->flags & kFlagCourseNotValid) != 0;

  // The builders' results are not kept, so one failed sentence does not hold back the next, and
  // the entry's result stays 0.
  if (Due(object, EQkNmeaGga)) SendGga(object, v, nav->satellitesUsed);
  if (Due(object, EQkNmeaGsa)) SendGsa(object, v, nav);
  if (Due(object, EQkNmeaRmc)) SendRmc(object, v);
  if (Due(object, EQkNmeaGll)) SendGll(object, v);
  if (Due(object, EQkNmeaVtg)) SendVtg(object, v);
  if (Due(object, EQkNmeaZda)) SendZda(object);
  return EQkOk;
}

// ---- the GSV set ----------------------------------------------------------------------------

int SendGsvSet(TQkCommProtocolNmea* object, const TQkSatInfoList* list) {
  const char* fn = "PrepareAndSendNmeaGSV";
  // Entry of each present satellite, by satellite number; -1 absent.
  int present[33];
  for (int& p : present) p = -1;
  u32 distinct = 0;
  for (u32 i = 0; i < list->count; ++i) {
    const u8 svid = list->entries[i].svid;
    // The number indexes the table of 33 places, so one satellite outside 1 to 32 refuses the
    // whole list before anything is sent.
    if (svid < 1 || svid > 32) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "c2W,%d", svid);
      return EQkOutOfBounds;
    }
    // A satellite listed twice is written once, and the count says so.
    if (present[svid] < 0) {
      present[svid] = static_cast<int>(i);
      ++distinct;
    }
  }
  // Four satellites go into a sentence, rounded up: 9 need (9 + 3) / 4 = 3 sentences. An empty
  // list still sends one, with a count of 00.
  const u32 sentences = distinct == 0 ? 1 : (distinct + 3) / 4;
  u8 order[kQkNmeaGsvOrder] = {};
  u32 ordered = 0;
  if (object->gsvReadPosition >= kQkNmeaGsvOrder) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "c2V");
    return EQkOutOfBounds;
  }
  u32 read = object->gsvReadPosition;
  u32 nextNew = 1;  // the satellites not in the old order are taken by increasing number
  for (u32 j = 1; j <= sentences; ++j) {
    Text t(object);
    t.Add("$GPGSV,%1d,%1d,%02d,", static_cast<int>(sentences), static_cast<int>(j),
          static_cast<int>(distinct));
    for (u32 k = 0; k < 4 && ordered < distinct; ++k) {
      int svid = 0;
      // Satellites keep their places from the previous set, and those no longer present are
      // skipped. After an old order of 5, 9, 12, a list of 12, 9, 3 goes out as 9, 12, 3: the old
      // order gives 9 and 12, and the search by number below adds 3.
      while (svid == 0 && read < kQkNmeaGsvOrder && object->gsvOrder[read] != 0) {
        const u8 old = object->gsvOrder[read];
        if (old > 32) {
          qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "c2V");
          return EQkOutOfBounds;
        }
        ++read;
        if (present[old] >= 0) svid = old;
      }
      while (svid == 0 && nextNew <= 32) {
        if (present[nextNew] >= 0) svid = static_cast<int>(nextNew);
        ++nextNew;
      }
      if (svid == 0) break;
      const TQkSatInfo& s = list->entries[present[svid]];
      // Marking the satellite as written keeps the search by number from taking it a second time.
      present[svid] = -1;
      order[ordered++] = static_cast<u8>(svid);
      const long elevation = s.elevation < 0 ? 0 : s.elevation;
      // An azimuth of -90 is printed as 270.
      const long azimuth = s.azimuth < 0 ? static_cast<long>(s.azimuth) + 360 : s.azimuth;
      const float snr = s.snr;
      u32 whole = 0;
      // A float beyond the range of u32 has no defined conversion, so it is capped first. NaN and
      // negative values pass neither test and stay 0; 41.7 becomes 41.
      if (snr >= 4294967295.0f) {
        whole = 0xFFFFFFFFu;
      } else if (snr > 0.0f) {
        whole = static_cast<u32>(snr);
      }
      t.Add("%02d,%02ld,%03ld,%02d", svid, elevation, azimuth, static_cast<int>(whole & 0xFF));
      // Commas go only between satellite blocks, so neither the fourth block nor the last
      // satellite is followed by one.
      if (k != 3 && ordered != distinct) t.Add(",");
    }
    Finish(object, t, "GPGSV", 0);
  }
  // The new order replaces the old one only after the loop, which was still reading it. At most 16
  // places are filled, so a 0 always ends the list.
  std::memcpy(object->gsvOrder, order, sizeof(order));
  object->gsvReadPosition = 0;
  return EQkOk;
}

int SendSatInfoResult(TQkCommProtocolNmea* object, const void* payload) {
  const auto* list = static_cast<const TQkSatInfoList*>(payload);
  if (list == nullptr) return EQkInvalidArgument;
  // More satellites than last time, or a list that has just become empty, restarts all schedules
  // and not only that of GSV, so the change shows without waiting for the rate.
  if (list->count > object->lastSatelliteCount ||
      (list->count == 0 && object->lastSatelliteCount != 0)) {
    ResetCounters(object);
  }
  object->lastSatelliteCount = list->count;
  // A list that is too long is refused before Due, so it does not use up an opportunity. Its count
  // has already been stored for the next comparison.
  if (list->count > kQkNmeaGsvMaxSatellites) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "SendSatInfoResultNmeaMessages", "a5U,%d,%d",
                          static_cast<int>(list->count),
                          static_cast<int>(kQkNmeaGsvMaxSatellites));
    return EQkOutOfBounds;
  }
  if (!Due(object, EQkNmeaGsv)) return EQkOk;
  return SendGsvSet(object, list);
}

// ---- properties -------------------------------------------------------------------------------

// The settings are also changed from the receiving thread (a "PQKDP,SET" sentence) while
// another thread sends: they are read and written under "NmeaSend" as Send reads them.
class Held {
 public:
  // The lock is held until the end of the enclosing scope, whichever return is taken. Copying is
  // forbidden because a copy would release it a second time.
  explicit Held(TQkCommProtocolNmea* object) : lock_(object->lock) { QkLock(lock_); }
  ~Held() { QkLockRelease(lock_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  TQkLock lock_;
};

int GetNmeaMessagesRate(void* context, const char*, TQkVariant* out, const TQkPropertyRow*,
                        int index, int) {
  if (context == nullptr || out == nullptr) return EQkInvalidArgument;
  // The index is the one RateRow put into the property row; it is checked before it reaches the
  // schedule array.
  if (index < 0 || index >= static_cast<int>(kQkNmeaScheduled)) return EQkOutOfBounds;
  TQkCommProtocolNmea* n = Nmea(static_cast<TQkCommObject*>(context));
  Held held(n);
  out->kind = EQkVariantU32;
  out->value.u32Value = n->schedule[index].rate;
  return EQkOk;
}

int SetNmeaMessagesRate(void* context, const char*, const TQkVariant* value,
                        const TQkPropertyRow*, int index, int) {
  if (context == nullptr || value == nullptr) return EQkInvalidArgument;
  if (index < 0 || index >= static_cast<int>(kQkNmeaScheduled)) return EQkOutOfBounds;
  TQkCommProtocolNmea* n = Nmea(static_cast<TQkCommObject*>(context));
  Held held(n);
  // The number is read without a look at the variant's kind, so the caller must pass a U32, the
  // kind the row declares.
  n->schedule[index].rate = value->value.u32Value;
  n->schedule[index].counter = 0;  // the sentence goes out with the next entry
  return EQkOk;
}

int GetDeadReckoningReport(void* context, const char*, TQkVariant* out, const TQkPropertyRow*,
                           int, int) {
  if (context == nullptr || out == nullptr) return EQkInvalidArgument;
  TQkCommProtocolNmea* n = Nmea(static_cast<TQkCommObject*>(context));
  Held held(n);
  out->kind = EQkVariantBool;
  out->value.boolValue = n->drReport;
  return EQkOk;
}

int SetDeadReckoningReport(void* context, const char*, const TQkVariant* value,
                           const TQkPropertyRow*, int, int) {
  if (context == nullptr || value == nullptr) return EQkInvalidArgument;
  TQkCommProtocolNmea* n = Nmea(static_cast<TQkCommObject*>(context));
  Held held(n);
  // Any non-zero value is stored as 1, because the builders compare the setting with exactly 1.
  n->drReport = value->value.boolValue != 0 ? 1 : 0;
  return EQkOk;
}

constexpr u32 kRateFlags = EQkPropertyReadWrite;

// Each row carries its schedule index, so the table's order does not matter: GSA stands before GSV
// there although its index is higher.
constexpr TQkPropertyRow RateRow(const char* name, EQkNmeaSentence index) {
  return {kRateFlags, name, EQkVariantU32, GetNmeaMessagesRate, SetNmeaMessagesRate,
          nullptr, static_cast<int>(index), 0, nullptr, nullptr, nullptr};
}

}  // namespace

const TQkPropertyRow gCommNmeaTable[] = {
    RateRow("GGA", EQkNmeaGga),
    RateRow("GSA", EQkNmeaGsa),
    RateRow("GSV", EQkNmeaGsv),
    RateRow("RMC", EQkNmeaRmc),
    RateRow("GLL", EQkNmeaGll),
    RateRow("VTG", EQkNmeaVtg),
    RateRow("ZDA", EQkNmeaZda),
    {EQkPropertyCheckEnumeration | EQkPropertyReadWrite, "DR-REPORT", EQkVariantBool,
     GetDeadReckoningReport, SetDeadReckoningReport, nullptr, 0, 0, nullptr, nullptr,
     kQkCommIfBoolTexts},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

// ---- helpers ----------------------------------------------------------------------------------

int TimeToSendNmeaMessage(u32 rate, u32* counter) {
  // Rate 0 leaves before the remainder below, which would divide by it, and does not count the
  // opportunity.
  if (rate == 0 || counter == nullptr) return 0;
  // The count before the increment is tested, so a zeroed counter sends at once: rate 3 sends at
  // counts 0, 3 and 6.
  const u32 before = (*counter)++;
  return before % rate == 0 ? 1 : 0;
}

double CalculateVelocity(const double* velocity) {
  if (velocity == nullptr) return 0.0;
  // Only the first two components count, not the vertical one: 3 and 4 m/s give 5 m/s, about 9.72
  // knots.
  const double knots = std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1]) *
                       kMetresPerSecondToKnots;
  if (!(knots >= 0.01)) return 0.0;  // NaN too
  return knots > 10000.0 ? 10000.0 : knots;
}

int TypeOfSolution(u16 satellitesUsed, s32 status) {
  if (status != kStatusFix) return 1;
  return satellitesUsed > 3 ? 3 : 2;
}

int FormatLatitude(double degrees, char* buffer, u32 size, s32 status) {
  if (buffer == nullptr || size == 0) return EQkInvalidArgument;
  degrees = Printable(degrees, 90.0);
  const char letter = degrees < 0 ? 'S' : 'N';
  return WriteAngle(SplitAngle(std::fabs(degrees), letter), "%02d%02d.%04d,%c,", buffer, size,
                    status);
}

int FormatLongitude(double degrees, char* buffer, u32 size, s32 status) {
  if (buffer == nullptr || size == 0) return EQkInvalidArgument;
  degrees = Printable(degrees, 360.0);
  char letter = 'E';
  // An angle of 237.5 becomes 122.5 west, printed as 12230.0000,W. The result is never negative,
  // so the next test handles only longitudes that came in below zero.
  if (degrees > 180.0) {
    degrees = 360.0 - degrees;
    letter = 'W';
  }
  if (degrees < 0) {
    degrees = -degrees;
    letter = 'W';
  }
  return WriteAngle(SplitAngle(degrees, letter), "%03d%02d.%04d,%c,", buffer, size, status);
}

int CalcChecksumAndSend(TQkCommProtocolNmea* object, u32 length, u8 scramble) {
  if (object == nullptr || length == 0) return EQkInvalidArgument;
  if (length > kTextMax) return EQkOutOfBounds;
  char* text = object->sentence;
  // Scrambling comes before the checksum, so that the checksum covers the characters as they are
  // sent.
  if (scramble == 1) {
    const char* comma = static_cast<const char*>(std::memchr(text, ',', length));
    if (comma != nullptr) {
      const u32 start = static_cast<u32>(comma - text) + 1;
      QkNmeaXLogScramble(text + start, length - start);
    }
  }
  u8 checksum = 0;
  // The sum starts at 1 to leave out the "$".
  for (u32 i = 1; i < length; ++i) checksum ^= static_cast<u8>(text[i]);
  const int n = std::snprintf(text + length, sizeof(object->sentence) - length, "*%02X\r\n",
                              checksum);
  const u32 total = length + static_cast<u32>(n);
  int result = EQkOk;
  const TQkCommProtocolBlock& block = object->head.protocol;
  for (u32 i = 0; i < block.interfaceCount && i < kQkCommMaxLinks; ++i) {
    TQkCommObject* interface = block.interfaces[i];
    if (interface == nullptr || interface->descriptor->send.interface == nullptr) continue;
    if ((QkCommFlags(interface) & kQkCommStarted) == 0) continue;
    const int sent = interface->descriptor->send.interface(interface, text, total);
    // Only negative results are kept, so byte counts do not show. A failing interface does not
    // stop the others from being served.
    if (sent < result) result = sent;
  }
  return result;
}

int SendVersionMessage(TQkCommProtocolNmea* object) {
  if (object == nullptr) return EQkInvalidArgument;
  std::memset(object->sentence, 0, sizeof(object->sentence));
  // The stored text already has its checksum and line end, so it bypasses CalcChecksumAndSend. It
  // passes through the shared sentence buffer, so the caller must hold the lock and have no text
  // under construction.
  std::snprintf(object->sentence, sizeof(object->sentence), "%s", object->version);
  const u32 length = static_cast<u32>(std::strlen(object->sentence));
  if (length == 0) return EQkOk;
  const TQkCommProtocolBlock& block = object->head.protocol;
  for (u32 i = 0; i < block.interfaceCount && i < kQkCommMaxLinks; ++i) {
    TQkCommObject* interface = block.interfaces[i];
    if (interface == nullptr || interface->descriptor->send.interface == nullptr) continue;
    interface->descriptor->send.interface(interface, object->sentence, length);
  }
  return EQkOk;
}

// ---- the comm object ----------------------------------------------------------------------

namespace {

// Builds "$PQKDV,Version v Build b Date d *HH\r\n" from the software rows.
void BuildVersion(TQkCommProtocolNmea* object) {
  std::memset(object->version, 0, sizeof(object->version));
  const char* texts[3] = {"", "", ""};
  const char* rows[3] = {"VERSION", "BUILD", "DATE"};
  for (u32 i = 0; i < 3; ++i) {
    TQkVariant v{};
    // A row that fails or is not text leaves its place in the sentence empty. Only the pointer is
    // kept, so the text must live on after this variant is gone.
    if (QkPropertyGet(gPropertiesSoftwareTable, rows[i], &v, object) >= 0 &&
        v.kind == EQkVariantText && v.value.text != nullptr) {
      texts[i] = v.value.text;
    }
  }
  const u32 room = sizeof(object->version) - kQkNmeaChecksumTail;
  int n = std::snprintf(object->version, room, "$%s,Version %s Build %s Date %s ", "PQKDV",
                        texts[0], texts[1], texts[2]);
  if (n < 0) n = 0;
  // snprintf returns the wanted length even when it cuts the text. The length is therefore held to
  // the 1018 characters really written, which leaves room for the tail and the terminator in the
  // 1024 bytes.
  u32 length = static_cast<u32>(n) < room ? static_cast<u32>(n) : room - 1;
  u8 checksum = 0;
  for (u32 i = 1; i < length; ++i) checksum ^= static_cast<u8>(object->version[i]);
  std::snprintf(object->version + length, sizeof(object->version) - length, "*%02X\r\n",
                checksum);
}

}  // namespace

int QkCommProtocolNmeaCreate(TQkCommObject* object, void*) {
  if (object == nullptr) return EQkNullPointer;
  TQkCommProtocolNmea* n = Nmea(object);
  static constexpr u32 kDefaultRates[kQkNmeaScheduled] = {1, 1, 1, 1, 1, 0, 0};
  // The rates follow the enumeration order, so VTG and ZDA are off by default. The fix state, the
  // GSV read position and the version text are not set here, so the instance must arrive zeroed.
  for (u32 i = 0; i < kQkNmeaScheduled; ++i) n->schedule[i] = {kDefaultRates[i], 0};
  n->drReport = 1;
  n->versionCounter = 0;
  n->lastSatelliteCount = 0;
  n->input.state = kQkNmeaIdle;
  return QkLockCreate(&n->lock, "NmeaSend");
}

int QkCommProtocolNmeaStart(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  std::atomic_ref<u32>(object->flags).fetch_or(kQkCommStarted);
  TQkCommProtocolNmea* n = Nmea(object);
  // The version is built and sent under the lock because both steps write buffers that a
  // concurrent Send also uses.
  QkLock(n->lock);
  BuildVersion(n);
  SendVersionMessage(n);
  QkLockRelease(n->lock);
  return EQkOk;
}

int QkCommProtocolNmeaStop(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  std::atomic_ref<u32>(object->flags).fetch_and(~kQkCommStarted);
  return EQkOk;
}

int QkCommProtocolNmeaDestroy(TQkCommObject** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  // No thread may still be sending or changing a property at this point, as both use this lock.
  QkLockDestroy(&Nmea(*handle)->lock);
  return EQkOk;
}

int QkCommProtocolNmeaSend(TQkCommObject* object, TQkCommMessage* message) {
  if (object == nullptr || message == nullptr) return EQkInvalidArgument;
  TQkCommProtocolNmea* n = Nmea(object);
  QkLock(n->lock);
  int result = EQkOk;
  const u32 count = message->count < kQkCommMessageEntries ? message->count : kQkCommMessageEntries;
  for (u32 e = 0; e < count; ++e) {
    std::memset(n->sentence, 0, sizeof(n->sentence));
    TQkCommMessageEntry& entry = message->entries[e];
    void* payload = entry.payload;
    switch (entry.type) {
      case EQkMsgProperty: result = SendProperty(n, payload, "VAL"); break;
      case EQkMsgStatus: result = SendStatus(n, static_cast<const char*>(payload)); break;
      case EQkMsgPropSet: result = SendProperty(n, payload, "SET"); break;
      case EQkMsgPropGet:
      // Only the property request is accepted with and without its REQUEST bit; the other types
      // must match exactly.
      case EQkMsgPropGet | kQkMessageRequest: result = SendProperty(n, payload, "GET"); break;
      case EQkMsgCommand: result = SendCommand(n, payload); break;
      // Raw results have no sentence here. They are passed over without the warning below, and the
      // result of the entry before them stands.
      case EQkMsgRawResult: break;
      case EQkMsgNavResult:
      case EQkMsgGeoCollectingNavResult:
      case EQkMsgGeoFilteringNavResult: result = SendNavResult(n, payload); break;
      case EQkMsgSatInfoResult:
      case EQkMsgGeoCollectingSatInfoResult:
      case EQkMsgGeoFilteringSatInfoResult: result = SendSatInfoResult(n, payload); break;
      case EQkMsgXlog: result = SendXLog(n, static_cast<const char*>(payload)); break;
      default:
        qkxlog_with_arguments(QKLOG_WARNING, kModule, "QkCommProtocolNmeaSend", "a61,%d",
                              static_cast<int>(entry.type));
        break;
    }
  }
  QkLockRelease(n->lock);
  return result;
}

// Send holds the protocol form here, while the attached interfaces fill the interface form that
// CalcChecksumAndSend calls.
const TQkCommObjectDescriptor QkCommProtocolNmeaObject = {
    .instanceSize = sizeof(TQkCommProtocolNmea),
    .kind = kQkCommKindProtocol,
    .properties = gCommNmeaTable,
    .create = QkCommProtocolNmeaCreate,
    .start = QkCommProtocolNmeaStart,
    .stop = QkCommProtocolNmeaStop,
    .destroy = QkCommProtocolNmeaDestroy,
    .send = {.protocol = QkCommProtocolNmeaSend},
    .incoming = {.handleIncoming = QkCommProtocolNmeaHandleIncoming},
    .connect = nullptr,
    .disconnect = nullptr,
};
