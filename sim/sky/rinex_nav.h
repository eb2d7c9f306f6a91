// RINEX 2 GPS navigation files (RINEX 2.11, navigation message file, tables A3 and A4): the
// broadcast ephemeris records per PRN and the header's ION ALPHA, ION BETA, DELTA-UTC and LEAP
// SECONDS lines. The simulator's own reader: every fault names the file and line.
#pragma once
#include "common/types.h"
#include "sim/sky/sky_error.h"
#include "sim/sky/sky_time.h"

// One broadcast ephemeris record, in the units of the file (seconds, metres, radians).
struct TSkyEphemeris {
  int prn;               // 1..32
  TSkyTime toc;          // clock reference time (from the record's epoch)
  double af0, af1, af2;  // s, s/s, s/s^2
  double iode, crs, deltaN, m0;
  double cuc, e, cus, sqrtA;
  double toe, cic, omega0, cis;  // toe: seconds of the GPS week `week`
  double i0, crc, omega, omegaDot;
  double idot, l2Codes;
  int week;              // GPS week of toe, full count
  double l2pFlag;
  double accuracy;       // SV accuracy, m
  int health;            // the 6-bit SV health of subframe 1
  double tgd, iodc;
  double transmitTime;   // transmission time of message, seconds of `week`
  double fitHours;       // fit interval, hours (0 when the file leaves it out)
  int line;              // line of the record's first line in its file
};

constexpr int kSkyMaxEphemerisRecords = 2048;

struct TSkyNavFile {
  int count;                          // records in use
  bool hasIonAlpha, hasIonBeta, hasUtc, hasLeap;
  double ionAlpha[4];                 // s, s/semicircle, s/semicircle^2, s/semicircle^3
  double ionBeta[4];                  // s, s/semicircle, ...
  double utcA0, utcA1;                // s, s/s
  int utcTot, utcWeek;                // reference time of UTC data (s) and its full week
  int leapSeconds;                    // delta t LS, s
  TSkyEphemeris records[kSkyMaxEphemerisRecords];
};

// Parses the text of a RINEX 2 navigation file (length bytes, need not be terminated); name is
// used in error texts. Result 0; -35 (EQkInvalidData) for a malformed line or a record cut
// short, -34 (EQkTableFull) beyond kSkyMaxEphemerisRecords records; error names file and line.
int SkyRinexNavParse(const char* text, u32 length, const char* name, TSkyNavFile* out,
                     TSkyError* error);

// Reads and parses the file at path. Result as SkyRinexNavParse, or -31 (EQkFileNotFound)
// when the file cannot be opened, -13 when it cannot be read, -5 without memory.
int SkyRinexNavRead(const char* path, TSkyNavFile* out, TSkyError* error);

// The instant a record's satellite starts broadcasting it: the start of the 30-s frame that
// holds its transmission time (a station logs the time it collected the record, some seconds
// into the frame the upload took over at), so a frame's subframes 1-3 carry one record.
TSkyTime SkyRinexNavCutover(const TSkyEphemeris& e);

// Half the fit interval of e in seconds (4 h when the file leaves the interval out).
double SkyRinexNavHalfFit(const TSkyEphemeris& e);

// Picks for prn the record a satellite broadcasts at GPS time t: among the records whose fit
// interval covers t (|t - toe| <= half the fit interval, 4 h when not given), the one with the
// latest cut-over (SkyRinexNavCutover) not after t, else the one with toe nearest to t.
// Result: the record index, or -9 (EQkNotFound) when no record of prn covers t.
int SkyRinexNavSelect(const TSkyNavFile* file, int prn, const TSkyTime& t);
