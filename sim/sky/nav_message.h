// GPS LNAV navigation message of the simulated sky (IS-GPS-200 Rev. N, 20.3.2 to 20.3.5):
// 30-bit words with parity (20.3.5.2, D29*/D30* chaining and the data inversion it implies),
// TLM and HOW, subframes 1 to 3 from the broadcast ephemeris with the scale factors of
// Tables 20-I and 20-III, and the 25 pages of subframes 4 and 5 (almanac of Table 20-VI derived
// from the ephemeris, page 18 ionosphere and UTC, page 25 health, A-S and almanac week).
#pragma once
#include "common/types.h"
#include "sim/sky/rinex_nav.h"

// Almanac of one satellite in the units of the message (seconds, metres, semicircles).
struct TSkyAlmanac {
  bool present;       // false: the page carries a dummy satellite
  int prn;
  int weekFull;       // full GPS week of toa
  double toa;         // s of weekFull
  double e;
  double deltaI;      // semicircles, inclination minus 0.30
  double omegaDot;    // semicircles/s
  double sqrtA;       // m^(1/2)
  double omega0;      // semicircles
  double omega;       // semicircles
  double m0;          // semicircles
  double af0, af1;    // s, s/s
  int health;         // 8-bit almanac health
};

// Records a satellite switches to after the start that are kept: a day of 2-h uploads with
// the odd extra one, and a second day.
constexpr int kSkyMaxLaterRecords = 32;

// What the message of every satellite is built from.
struct TSkyNavData {
  bool present[33];           // index prn: an ephemeris exists
  TSkyEphemeris eph[33];      // index prn: the broadcast ephemeris
  TSkyAlmanac alm[33];        // index prn
  double ionAlpha[4], ionBeta[4];
  double utcA0, utcA1;
  int utcTot, utcWeek;        // s, full week
  int leapSeconds, leapSecondsFuture, leapWeek, leapDay;  // delta t LS, delta t LSF, WN LSF, DN
  int almanacWeek;            // full week of the almanac reference time
  double almanacToa;          // s, multiple of 4096
  s32 towShift[33];           // index prn: added to the HOW's TOW count (a faulty satellite)
  u16 tlmMessage[33];         // index prn: the 14-bit TLM message of its subframes
  bool page25HealthSet[33];   // index prn: page 25 gives page25Health, not the ephemeris health
  u8 page25Health[33];
  // index prn: the records broadcast after eph[prn], in their order: laterEph[prn][i] from GPS
  // second laterFrom[prn][i] (since the GPS epoch) on, until the next one takes over. The
  // signal's orbit and clock and subframes 1-3 both follow them.
  int laterCount[33];
  s64 laterFrom[33][kSkyMaxLaterRecords];
  TSkyEphemeris laterEph[33][kSkyMaxLaterRecords];
};

// The record prn broadcasts at GPS second gpsSecond (since the GPS epoch): eph[prn] before its
// first later record's cut-over. Null when prn (1..32) has no ephemeris.
const TSkyEphemeris* SkyNavBroadcastAt(const TSkyNavData* data, int prn, s64 gpsSecond);

// 30-bit words: bit 29 holds D1 (sent first), bit 0 holds D30.
// Encodes 24 data bits d1..d24 (bit 23 = d1) after a word whose D29, D30 are the low two bits of
// previous: D1..D24 = d xor D30*, D25..D30 by the parity equations of 20.3.5.2.
u32 SkyNavWordEncode(u32 data24, u32 previous);

// Fills data24 bits d23, d24 so that the encoded word ends with D29 = D30 = 0 (the words 2 and
// 10 of every subframe) and returns the encoded word.
u32 SkyNavWordEncodeSolved(u32 data24, u32 previous);

// Almanac of ephemeris e referred to toa (GPS week toaWeek, toa seconds, multiple of 4096).
void SkyNavAlmanacFromEphemeris(const TSkyEphemeris& e, int toaWeek, double toa,
                                TSkyAlmanac* out);

// Builds the 10 encoded words of the subframe of prn that starts at seconds of week sow
// (a multiple of 6) of GPS week week (full count; subframe 1 carries it modulo 1024);
// subframes 1-3 come from the record broadcast at the subframe's start (SkyNavBroadcastAt).
// Result 0, -1 for a bad prn, week or sow, -9 when prn has no ephemeris.
int SkyNavSubframe(const TSkyNavData* data, int prn, s32 week, s32 sow, u32 words[10]);

// Fills *out for GPS time t from the navigation file: for every PRN 1..32 the record that
// SkyRinexNavSelect picks at t (present false when none) and the records it picks later, each
// from the instant the pick changes (a record's cut-over, or the start or end of a fit
// interval), the almanac of each referred to the multiple of 4096 s nearest t, the header's
// ionosphere and UTC terms (zero when the file leaves them out) and its leap seconds (no change
// announced). Result 0, -1 for null pointers.
int SkyNavDataBuild(const TSkyNavFile* file, const TSkyTime& t, TSkyNavData* out);

// The URA index (0..15) for an accuracy in metres (IS-GPS-200 20.3.3.3.1.3).
int SkyNavUraIndex(double accuracy);
