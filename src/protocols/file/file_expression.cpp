// Expansion of the FILE protocol's path expressions: "*[TOKEN]" becomes a piece of the
// current date or GPS time, everything else is copied. The name never passes 259 characters.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/result_codes.h"
#include "protocols/file/file_protocol.h"

namespace {

constexpr u32 kSecondsPerDay = 86400;

__attribute__((format(printf, 3, 4))) int Put(char* name, u32 room, const char* format, ...) {
  if (name == nullptr || room == 0) return 0;
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(name, room, format, arguments);
  va_end(arguments);
  if (n < 0) {
    name[0] = '\0';
    return 0;
  }
  // What vsnprintf could not fit was cut; count only what stands in the buffer.
  return static_cast<u32>(n) < room ? n : static_cast<int>(room - 1);
}

bool IsLeap(u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Day of the year, 1 on 1 January, from the calendar's month 0..11 and day 0..30.
u32 DayOfYear(const TQkSystemTime* utc) {
  static constexpr u16 kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const u32 month = utc->month < 12 ? utc->month : 11;
  u32 day = kBefore[month] + utc->day + 1;
  if (month > 1 && IsLeap(utc->year)) ++day;
  return day;
}

}  // namespace

int QkFileExpYear(const TQkSystemTime* utc, const TQkAgpsTime*, char* name, u32 room) {
  return Put(name, room, "%02d", static_cast<int>(utc->year) - 2000);
}
int QkFileExpYearWide(const TQkSystemTime* utc, const TQkAgpsTime*, char* name, u32 room) {
  return Put(name, room, "%04d", static_cast<int>(utc->year));
}
int QkFileExpMonthWide(const TQkSystemTime* utc, const TQkAgpsTime*, char* name, u32 room) {
  return Put(name, room, "%02d", utc->month + 1);
}
int QkFileExpDayWide(const TQkSystemTime* utc, const TQkAgpsTime*, char* name, u32 room) {
  return Put(name, room, "%02d", utc->day + 1);
}
int QkFileExpMonth(const TQkSystemTime* utc, const TQkAgpsTime*, char* name, u32 room) {
  return Put(name, room, "%d", utc->month + 1);
}
int QkFileExpDay(const TQkSystemTime* utc, const TQkAgpsTime*, char* name, u32 room) {
  return Put(name, room, "%d", utc->day + 1);
}
int QkFileExpMinute(const TQkSystemTime* utc, const TQkAgpsTime*, char* name, u32 room) {
  return Put(name, room, "%02d", static_cast<int>(utc->minute));
}
int QkFileExpHour24(const TQkSystemTime* utc, const TQkAgpsTime*, char* name, u32 room) {
  return Put(name, room, "%02d", static_cast<int>(utc->hour));
}
int QkFileExpDayInWeek(const TQkSystemTime*, const TQkAgpsTime* gps, char* name, u32 room) {
  return Put(name, room, "%d", static_cast<int>(gps->seconds / kSecondsPerDay));
}
int QkFileExpDayInYear(const TQkSystemTime* utc, const TQkAgpsTime*, char* name, u32 room) {
  return Put(name, room, "%d", static_cast<int>(DayOfYear(utc)));
}
int QkFileExpGpsWeek(const TQkSystemTime*, const TQkAgpsTime* gps, char* name, u32 room) {
  return Put(name, room, "%02d", static_cast<int>(gps->week));
}

const TQkLookupEntry gExpressionType[] = {
    {"YY", reinterpret_cast<intptr_t>(&QkFileExpYear)},
    {"YYYY", reinterpret_cast<intptr_t>(&QkFileExpYearWide)},
    {"MM", reinterpret_cast<intptr_t>(&QkFileExpMonthWide)},
    {"DD", reinterpret_cast<intptr_t>(&QkFileExpDayWide)},
    {"M", reinterpret_cast<intptr_t>(&QkFileExpMonth)},
    {"D", reinterpret_cast<intptr_t>(&QkFileExpDay)},
    {"MIN", reinterpret_cast<intptr_t>(&QkFileExpMinute)},
    {"H24", reinterpret_cast<intptr_t>(&QkFileExpHour24)},
    {"DW", reinterpret_cast<intptr_t>(&QkFileExpDayInWeek)},
    {"DY", reinterpret_cast<intptr_t>(&QkFileExpDayInYear)},
    {"GW", reinterpret_cast<intptr_t>(&QkFileExpGpsWeek)},
    {nullptr, 0},
};

int QkFileGetNameByExpressionAt(const char* expression, char* name, const TQkAgpsTime* gps) {
  if (expression == nullptr || name == nullptr || gps == nullptr) return EQkInvalidArgument;
  TQkSystemTime utc{};
  // A time the calendar cannot hold leaves the date tokens at year 0, January 1.
  QkTimeGpsToSystem(gps, &utc);

  u32 length = 0;
  auto add = [&](char c) {
    if (length < kQkFileNameChars) name[length++] = c;
  };
  const char* p = expression;
  while (*p != '\0' && length < kQkFileNameChars) {
    if (p[0] != '*') {
      add(*p++);
      continue;
    }
    if (p[1] != '[') {
      // "*x" is two ordinary characters; a closing "*" one.
      add(*p++);
      if (*p != '\0') add(*p++);
      continue;
    }
    // "*[NAME]": a name of up to 9 characters ended by "]" is a token.
    const char* token = p + 2;
    const char* close = token;
    while (*close != '\0' && *close != ']' && close - token <= static_cast<long>(kQkFileTokenMax)) {
      ++close;
    }
    if (*close != ']' || close - token > static_cast<long>(kQkFileTokenMax)) {
      // Not a token: the opener is copied as text and the rest follows as it stands.
      add(*p++);
      add(*p++);
      continue;
    }
    char tokenName[kQkFileTokenMax + 1] = {};
    std::memcpy(tokenName, token, static_cast<size_t>(close - token));
    intptr_t function = 0;
    if (QkLookupGet(gExpressionType, tokenName, nullptr, &function, nullptr) >= 0) {
      const auto write = reinterpret_cast<TQkFileExpression>(function);
      const u32 room = kQkFilePathMax - length;
      const int n = write(&utc, gps, name + length, room);
      if (n > 0) length += static_cast<u32>(n);
      if (length > kQkFileNameChars) length = kQkFileNameChars;
    }
    p = close + 1;
  }
  name[length] = '\0';
  return static_cast<int>(length);
}

int QkFileGetNameByExpression(const char* expression, char* name) {
  if (expression == nullptr || name == nullptr) return EQkInvalidArgument;
  TQkAgpsTime now{};
  if (QkTimeSystemGet(&now) < 0) QkTimeZERO(&now);
  return QkFileGetNameByExpressionAt(expression, name, &now);
}
