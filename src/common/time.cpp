// GPS time arithmetic on TQkAgpsTime values and spans (IS-GPS-200 week and seconds of week).
// Results stay normalised: 0..999,999,999 ns and 0..604,799 s; weeks are u16 and wrap.
#include <cmath>

#include "common/result_codes.h"
#include "common/time.h"

namespace {

constexpr u32 kNsPerMs = 1000000;
constexpr u32 kNsPerUs = 1000;

// Stores week/seconds/ns given in wide counts, carrying ns into seconds and seconds into
// weeks.
void StoreNormalised(TQkAgpsTime* t, u64 week, u64 seconds, u64 nanoseconds) {
  // The arguments are 64-bit so that a caller can add two u32 fields without losing the carry.
  // Nanoseconds must be carried before seconds, because that carry can itself complete a week:
  // 604,799 s plus 1,000,000,000 ns becomes the next week at 0 s.
  seconds += nanoseconds / kQkNanosecondsPerSecond;
  week += seconds / kQkSecondsPerWeek;
  t->week = static_cast<u16>(week);
  t->seconds = static_cast<u32>(seconds % kQkSecondsPerWeek);
  t->nanoseconds = static_cast<u32>(nanoseconds % kQkNanosecondsPerSecond);
}

// Adds (or subtracts) whole seconds and a nanosecond fraction below one second. The
// subtraction borrows step by step; passing week 0 gives -3 with the time partly changed.
int AddParts(TQkAgpsTime* t, bool negative, u32 whole, u32 fractionNs) {
  if (!negative) {
    StoreNormalised(t, t->week, static_cast<u64>(t->seconds) + whole,
                    static_cast<u64>(t->nanoseconds) + fractionNs);
    return EQkOk;
  }
  // The fraction goes first, since it may take a second that the whole-second step below then
  // counts from. With 200 ns less 500 ns, the field becomes 999,999,700 and one second is
  // borrowed, or one week when seconds are already 0.
  if (t->nanoseconds < fractionNs) {
    t->nanoseconds += kQkNanosecondsPerSecond - fractionNs;
    if (t->seconds > 0) {
      t->seconds -= 1;
    } else if (t->week == 0) {
      return EQkGeneralError;
    } else {
      t->seconds = kQkSecondsPerWeek - 1;
      t->week -= 1;
    }
  } else {
    t->nanoseconds -= fractionNs;
  }
  // The count may span many weeks (a u32 holds up to 7101), so full weeks come off first and leave
  // a rest below one week. One further borrow is then enough: 10 s less 20 s gives 604,790 s in
  // the week before.
  const u32 weeks = whole / kQkSecondsPerWeek;
  if (t->week < weeks) return EQkGeneralError;
  t->week = static_cast<u16>(t->week - weeks);
  const u32 rest = whole % kQkSecondsPerWeek;
  if (t->seconds >= rest) {
    t->seconds -= rest;
  } else {
    if (t->week == 0) return EQkGeneralError;
    t->seconds += kQkSecondsPerWeek - rest;
    t->week -= 1;
  }
  return EQkOk;
}

s32 SaturateS32(s64 v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<s32>(v);
}

u32 SaturateU32(u64 v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<u32>(v); }

}  // namespace

int QkTimeZERO(TQkAgpsTime* t) {
  if (t == nullptr) return EQkInvalidArgument;
  *t = TQkAgpsTime{};
  return EQkOk;
}

// A null time gives 255, which is neither answer, so callers should compare with 1 instead of
// testing for non-zero.
int QkTimeIsZERO(const TQkAgpsTime* t) {
  if (t == nullptr) return 255;
  return (t->week == 0 && t->seconds == 0 && t->nanoseconds == 0) ? 1 : 0;
}

// Seconds and nanoseconds need not be normalised: 2,500,000,000 ns is stored as 2 s and
// 500,000,000 ns, and 604,801 s moves on to the next week at 1 s.
int QkTimeSet(TQkAgpsTime* t, u16 week, u32 seconds, u32 nanoseconds) {
  if (t == nullptr) return EQkInvalidArgument;
  *t = TQkAgpsTime{};
  StoreNormalised(t, week, seconds, nanoseconds);
  return EQkOk;
}

int QkTimeSecondsToGPS(u32 gpsSeconds, TQkAgpsTime* t) { return QkTimeSet(t, 0, gpsSeconds, 0); }

// The nanoseconds are dropped. The result wraps from week 7102 on, so only earlier times survive a
// round trip through QkTimeSecondsToGPS.
int QkTimeGpsTimeToSeconds(const TQkAgpsTime* t, u32* out) {
  if (t == nullptr || out == nullptr) return EQkInvalidArgument;
  *out = static_cast<u32>(t->week) * kQkSecondsPerWeek + t->seconds;  // modulo 2^32
  return EQkOk;
}

// The sums are formed before anything is stored, so span may be the same object as t, which
// doubles it.
int QkTimeIncrement(TQkAgpsTime* t, const TQkAgpsTime* span) {
  if (t == nullptr || span == nullptr) return EQkInvalidArgument;
  StoreNormalised(t, static_cast<u64>(t->week) + span->week,
                  static_cast<u64>(t->seconds) + span->seconds,
                  static_cast<u64>(t->nanoseconds) + span->nanoseconds);
  return EQkOk;
}

int QkTimeAdd(TQkAgpsTime* t, double seconds) {
  if (t == nullptr) return EQkInvalidArgument;
  // Offsets that a u32 count of seconds cannot hold have no defined conversion.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 4294967296.0) return EQkInvalidArgument;
  const bool negative = seconds < 0;
  const double magnitude = negative ? -seconds : seconds;
  const u32 whole = static_cast<u32>(magnitude);
  // The fraction is cut, not rounded, to whole nanoseconds and stays below one second, as AddParts
  // requires. An offset of -1.5 becomes negative, 1 and 500,000,000.
  const u32 fraction = static_cast<u32>((magnitude - whole) * 1e9);
  return AddParts(t, negative, whole, fraction);
}

int QkTimeAddMs(TQkAgpsTime* t, s32 milliseconds) {
  if (t == nullptr) return EQkInvalidArgument;
  // Widened before negating, because the magnitude of the lowest s32 does not fit in an s32. For
  // -1500 the parts are 1 s and 500,000,000 ns, both subtracted.
  const s64 ms = milliseconds;
  const u64 magnitude = static_cast<u64>(ms < 0 ? -ms : ms);
  return AddParts(t, ms < 0, static_cast<u32>(magnitude / 1000),
                  static_cast<u32>(magnitude % 1000) * kNsPerMs);
}

// A double holds every s32 exactly, so the detour loses nothing; QkTimeAdd also does the null
// check.
int QkTimeAddSec(TQkAgpsTime* t, s32 seconds) { return QkTimeAdd(t, static_cast<double>(seconds)); }

int QkTimeAddDay(TQkAgpsTime* t, s32 days) {
  if (t == nullptr) return EQkInvalidArgument;
  if (days == 0) return EQkOk;
  // Division truncates toward zero, so weeks and remainder share the sign of days: -10 gives -1
  // week and -3 days, or -259,200 s. The week is stored before the seconds are applied, so an
  // error from the second step leaves it already moved.
  const s32 weeks = days / 7;
  if (weeks < 0 && t->week < -weeks) return EQkGeneralError;  // would pass week 0
  t->week = static_cast<u16>(t->week + weeks);
  return QkTimeAddSec(t, (days % 7) * 86400);
}

int QkTimeRoundUpSec(TQkAgpsTime* t) {
  if (t == nullptr) return EQkInvalidArgument;
  if (t->nanoseconds == 0) return EQkOk;
  // Adding a full second before clearing the fraction lets the carry reach the week: 604,799 s and
  // 1 ns becomes the next week at 0 s.
  const int rc = QkTimeAdd(t, 1.0);
  if (rc == EQkOk) t->nanoseconds = 0;
  return rc;
}

int QkTimeDecrementSec(TQkAgpsTime* t, const u32* seconds) {
  if (t == nullptr || seconds == nullptr) return EQkInvalidArgument;
  if (t->seconds >= *seconds) {
    t->seconds -= *seconds;
    return EQkOk;
  }
  // Borrow as many weeks as the count needs (one for any normalised count).
  const u64 deficit = static_cast<u64>(*seconds) - t->seconds;
  // Rounds the deficit up to whole weeks. From 10 s, taking 700,000 s leaves a deficit of 699,990
  // s, so two weeks are borrowed and 509,610 s remain. The week check comes before any store, so a
  // failure leaves t unchanged.
  const u64 weeks = (deficit + kQkSecondsPerWeek - 1) / kQkSecondsPerWeek;
  if (t->week < weeks) return EQkInvalidData;
  t->week = static_cast<u16>(t->week - weeks);
  t->seconds = static_cast<u32>(t->seconds + weeks * kQkSecondsPerWeek - *seconds);
  return EQkOk;
}

int QkTimeDecrementSecFrac(TQkAgpsTime* t, const u32* nanoseconds) {
  if (t == nullptr || nanoseconds == nullptr) return EQkInvalidArgument;
  // All borrowing happens on a copy, so t changes only when both the fraction and the whole
  // seconds (at most 4 from a u32) could be taken.
  TQkAgpsTime r = *t;
  const u32 whole = *nanoseconds / kQkNanosecondsPerSecond;
  const u32 fraction = *nanoseconds % kQkNanosecondsPerSecond;
  if (r.nanoseconds >= fraction) {
    r.nanoseconds -= fraction;
  } else {
    if (r.seconds > 0) {
      r.seconds -= 1;
    } else if (r.week == 0) {
      return EQkInvalidData;
    } else {
      r.seconds = kQkSecondsPerWeek - 1;
      r.week -= 1;
    }
    r.nanoseconds = r.nanoseconds + kQkNanosecondsPerSecond - fraction;
  }
  if (whole != 0) {
    const int rc = QkTimeDecrementSec(&r, &whole);
    if (rc < 0) return rc;
  }
  *t = r;
  return EQkOk;
}

int QkTimeDecrement(TQkAgpsTime* a, const TQkAgpsTime* b) {
  if (a == nullptr || b == nullptr) return EQkInvalidArgument;
  if (a->week < b->week) return EQkInvalidData;
  // Work on a copy so that a failed borrow leaves a as it was.
  TQkAgpsTime r = *a;
  r.week = static_cast<u16>(r.week - b->week);
  // Seconds and nanoseconds borrow from the week difference, so b later than a within the same
  // week fails here with EQkInvalidData. Week 2 at 0 s less week 1 at 0 s and 1 ns gives week 0,
  // 604,799 s and 999,999,999 ns.
  int rc = QkTimeDecrementSec(&r, &b->seconds);
  if (rc == EQkOk) rc = QkTimeDecrementSecFrac(&r, &b->nanoseconds);
  if (rc == EQkOk) *a = r;
  return rc;
}

int QkTimeDiff(const TQkAgpsTime* a, const TQkAgpsTime* b, float* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return EQkInvalidArgument;
  // The s16 cast takes the shorter way round the u16 week counter: week 0 minus week 65535 is 1.
  const s16 weeks = static_cast<s16>(a->week - b->week);
  const s32 seconds = static_cast<s32>(a->seconds - b->seconds);
  *out = static_cast<float>(weeks) * static_cast<float>(kQkSecondsPerWeek) +
         static_cast<float>(seconds) + static_cast<float>(a->nanoseconds) * 1e-9f -
         static_cast<float>(b->nanoseconds) * 1e-9f;
  return EQkOk;
}

// Same week wrap as QkTimeDiff, but a double still resolves nanoseconds across a week, where a
// float moves in steps of 1/16 s.
int QkTimeDiffDouble(const TQkAgpsTime* a, const TQkAgpsTime* b, double* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return EQkInvalidArgument;
  const s16 weeks = static_cast<s16>(a->week - b->week);
  const s32 seconds = static_cast<s32>(a->seconds - b->seconds);
  *out = static_cast<double>(weeks) * kQkSecondsPerWeek + static_cast<double>(seconds) +
         a->nanoseconds * 1e-9 - b->nanoseconds * 1e-9;
  return EQkOk;
}

int QkTimeDiffMS(const TQkAgpsTime* a, const TQkAgpsTime* b, s32* out) {
  if (out == nullptr) return EQkInvalidArgument;
  float x = 0;
  // QkTimeDiff checks a and b for null. Its float result limits the precision here: at one week
  // apart the milliseconds move in steps of 62.5.
  const int rc = QkTimeDiff(a, b, &x);
  if (rc < 0) return rc;
  constexpr float kLimit = 134217728.0f;  // 2^27 s
  if (x > kLimit) {
    *out = 134217727;
  } else if (x < -kLimit) {
    *out = -134217727;
  } else {
    *out = SaturateS32(static_cast<s64>(static_cast<double>(x) * 1000.0));
  }
  return rc;
}

int QkTimeDiffSec(const TQkAgpsTime* a, const TQkAgpsTime* b, s32* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return EQkInvalidArgument;
  // Weeks are subtracted in 64 bits without the wrap of QkTimeDiff, so week 0 against week 65535
  // saturates at the negative limit. Nanoseconds are ignored.
  const s64 d = (static_cast<s64>(a->week) - b->week) * kQkSecondsPerWeek +
                (static_cast<s64>(a->seconds) - b->seconds);
  *out = SaturateS32(d);
  return EQkOk;
}

int QkTimeDiffDay(const TQkAgpsTime* a, const TQkAgpsTime* b, s32* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return EQkInvalidArgument;
  // The unsigned difference cast to s32 gives a signed count within the week. Week 2 at 0 s
  // against week 1 at 518,400 s is 7 - 6, or 1 day.
  const s32 seconds = static_cast<s32>(a->seconds - b->seconds);
  *out = SaturateS32(static_cast<s64>(a->week) * 7 + seconds / 86400 -
                     static_cast<s64>(b->week) * 7);
  return EQkOk;
}

// Three outcomes: negative for a null argument, 1 when a is later, 0 when it is equal or earlier.
// Through the week wrap, week 0 counts as later than week 65535.
int QkTimeGreater(const TQkAgpsTime* a, const TQkAgpsTime* b) {
  double d = 0;
  const int rc = QkTimeDiffDouble(a, b, &d);
  if (rc < 0) return rc;
  return d > 0 ? 1 : 0;
}

// Seven weeks still fit in the u32 result; eight saturate.
int QkTimeOffsetGetMS(const TQkAgpsTime* span, u32* out) {
  if (span == nullptr || out == nullptr) return EQkInvalidArgument;
  // Exact integer truncation; spans beyond the u32 range saturate.
  const u64 seconds = static_cast<u64>(span->week) * kQkSecondsPerWeek + span->seconds;
  *out = SaturateU32(seconds * 1000 + span->nanoseconds / kNsPerMs);
  return EQkOk;
}

int QkTimeOffsetGetUS(const TQkAgpsTime* span, u32* out) {
  if (span == nullptr || out == nullptr) return EQkInvalidArgument;
  // Kept in 64 bits so the product below cannot overflow before it is saturated; the u32 result is
  // full after about 4,294 s.
  const u64 seconds = static_cast<u64>(span->week) * kQkSecondsPerWeek + span->seconds;
  *out = SaturateU32(seconds * 1000000 + span->nanoseconds / kNsPerUs);
  return EQkOk;
}

int QkTimeOffsetSetMS(s32 milliseconds, TQkAgpsTime* span) {
  if (span == nullptr) return EQkInvalidArgument;
  // QkTimeAddMs adds to what is there, so the span must be cleared first. A negative count then
  // fails, as week 0 has nothing to borrow, and the span may be left partly changed.
  QkTimeZERO(span);
  return QkTimeAddMs(span, milliseconds);
}

int QkTimeOffsetSetUS(u32 microseconds, TQkAgpsTime* span) {
  if (span == nullptr) return EQkInvalidArgument;
  QkTimeZERO(span);
  // The split keeps the fraction below one second: 2,500,000 us gives 2 s and 500,000,000 ns.
  return AddParts(span, false, microseconds / 1000000, (microseconds % 1000000) * kNsPerUs);
}
