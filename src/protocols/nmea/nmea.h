// The NMEA protocol of the comm manager: navigation results, satellite reports, status texts,
// property values, command echoes and compact-log batches out as NMEA 0183 (version 2.3
// field layouts) and proprietary sentences; sentences in, checked and turned into messages.
// Records: TQkCommProtocolNmea (the object), TQkNmeaSchedule, TQkNmeaInput, TQkNmeaSentence;
// tables gCommNmeaTable, gNmeaMsgParsers, gNmeaCmdType; descriptor QkCommProtocolNmeaObject.
// Standard: NMEA 0183 (checksum: XOR of the characters between "$" and "*", two upper-case
// hexadecimal digits; sentences end with CR LF).
#pragma once
#include <cstddef>

#include "common/comm/comm_mgr.h"
#include "common/lock.h"
#include "common/props/lookup.h"
#include "common/props/property.h"
#include "common/time.h"
#include "common/types.h"

inline constexpr u32 kQkNmeaSentenceMax = 1024;  // a sentence, checksum and line end included
inline constexpr u32 kQkNmeaChecksumTail = 5;    // "*HH\r\n"
inline constexpr u32 kQkNmeaFieldsMax = 50;
inline constexpr u32 kQkNmeaPayloadSize = 88;
inline constexpr u32 kQkNmeaGsvOrder = 33;
inline constexpr u32 kQkNmeaGsvMaxSatellites = 16;
inline constexpr u32 kQkNmeaVersionPeriod = 60;  // navigation entries between version sentences

// Indexes of the sentence schedule (and param1 of the rate rows).
enum EQkNmeaSentence : u32 {
  EQkNmeaGga = 0,
  EQkNmeaGsv = 1,
  EQkNmeaGsa = 2,
  EQkNmeaRmc = 3,
  EQkNmeaGll = 4,
  EQkNmeaVtg = 5,
  EQkNmeaZda = 6,
};
inline constexpr u32 kQkNmeaScheduled = 7;

// Rate 0: never; n > 0: on the 1st, (n+1)th, (2n+1)th ... opportunity.
struct TQkNmeaSchedule {
  u32 rate;
  u32 counter;
};

// Parser states.
inline constexpr u32 kQkNmeaIdle = 0;      // waiting for "$"
inline constexpr u32 kQkNmeaBody = 1;      // in the sentence up to "*"
inline constexpr u32 kQkNmeaChecksum = 2;  // reading the two checksum characters

// The sentence being assembled from received bytes. The split turns commas and "*" of buffer
// into terminators; copy keeps the sentence whole for the payloads' sentence texts.
struct TQkNmeaInput {
  char buffer[kQkNmeaSentenceMax + 1];
  u32 count;
  char* fields[kQkNmeaFieldsMax];
  u32 fieldCount;
  u32 state;
  u8 checksumChars;
  char copy[kQkNmeaSentenceMax + 1];
};

struct TQkCommProtocolNmea {
  TQkCommObject head;
  double lastSpeed;  // knots, of the current navigation entry
  char timeText[16];  // "hhmmss.ss" of the current fix
  char sentence[kQkNmeaSentenceMax + 1];
  TQkSystemTime calendar;  // UTC of the current fix
  double lastLongitude;    // degrees
  double lastLatitude;     // degrees
  TQkNmeaInput input;
  u8 gsvOrder[kQkNmeaGsvOrder];  // satellites in the order of the last GSV set; 0 ends it
  u8 gsvReadPosition;
  TQkLock lock;  // "NmeaSend", held for the whole of Send
  u8 drReport;   // 1: predicted fixes are reported as estimated
  TQkNmeaSchedule schedule[kQkNmeaScheduled];
  u8 fixValid;        // 1 while the last navigation result had status 0
  u8 versionCounter;  // 0..59
  char version[kQkNmeaSentenceMax];  // the whole "PQKDV" sentence, built at Start
  u16 lastSatelliteCount;
};

// Payload of an incoming NMEA message: the address, the whole sentence as received, then the
// decoded fields of that sentence. Angles are split into degrees, minutes and the minute's
// fraction in thousandths of an arc-second.
struct TQkNmeaGga {
  u32 time;  // hhmmss
  u8 latitudeDegrees;
  u8 latitudeMinutes;
  u32 latitudeFraction;
  char northSouth;
  u8 longitudeDegrees;
  u8 longitudeMinutes;
  u32 longitudeFraction;
  char eastWest;
  u8 quality;
  u8 satellitesUsed;
  float hdop;
  s32 altitude;  // decimetres, truncated
};
struct TQkNmeaGll {
  u32 time;
  u8 valid;
  u8 latitudeDegrees;
  u8 latitudeMinutes;
  u32 latitudeFraction;
  char northSouth;
  u8 longitudeDegrees;
  u8 longitudeMinutes;
  u32 longitudeFraction;
  char eastWest;
};
struct TQkNmeaRmc {
  u32 time;
  u8 valid;
  u8 latitudeDegrees;
  u8 latitudeMinutes;
  u32 latitudeFraction;
  char northSouth;
  u8 longitudeDegrees;
  u8 longitudeMinutes;
  u32 longitudeFraction;
  char eastWest;
  float speed;    // knots
  double course;  // degrees
};
inline constexpr u32 kQkNmeaGsaSatellites = 13;
struct TQkNmeaGsa {
  u8 count;  // satellite numbers stored
  u8 automatic;
  u8 fixType;
  u8 satellites[kQkNmeaGsaSatellites];
};
struct TQkNmeaGsvSatellite {
  u8 svid;
  float snr;
};
struct TQkNmeaGsv {
  u32 inView;
  u8 first;
  u8 last;
  TQkNmeaGsvSatellite satellites[4];
};
struct TQkNmeaVtg {
  float course;   // true, degrees
  float knots;
  float kmh;
};
struct TQkNmeaZda {
  u32 time;
  u8 day;
  u8 month;
  u16 year;
};
struct TQkNmeaSentence {
  char address[7];
  const char* sentence;
  union {
    TQkNmeaGga gga;
    TQkNmeaGll gll;
    TQkNmeaRmc rmc;
    TQkNmeaGsa gsa;
    TQkNmeaGsv gsv;
    TQkNmeaVtg vtg;
    TQkNmeaZda zda;
  };
};
static_assert(sizeof(TQkNmeaSentence) <= kQkNmeaPayloadSize);

// Payload of an incoming STATUS message ("PQKDS", "PQKDV").
struct TQkNmeaStatus {
  const char* text;
  const char* sentence;
};

// A parser of one sentence address: fills the zeroed payload area and names the message type
// word; 0 or a negative code.
using TQkNmeaParser = int (*)(TQkCommProtocolNmea* object, void* payload, u16* type);

extern const TQkPropertyRow gCommNmeaTable[];     // "GGA".."ZDA", "DR-REPORT"
extern const TQkLookupEntry gNmeaMsgParsers[];    // address -> TQkNmeaParser
extern const TQkLookupEntry gNmeaCmdType[];       // command word -> engine command code
extern const TQkCommObjectDescriptor QkCommProtocolNmeaObject;

// ---- the comm object ----------------------------------------------------------------------
// Defaults (rates 1, 1, 1, 1, 1, 0, 0; DR-REPORT 1) and the lock "NmeaSend". -11 null object;
// the lock's error.
int QkCommProtocolNmeaCreate(TQkCommObject* object, void* context);
// Sets the started bit, builds the version sentence and sends it once. 0; -11 null object.
int QkCommProtocolNmeaStart(TQkCommObject* object);
// Clears the started bit. 0; -11 null object.
int QkCommProtocolNmeaStop(TQkCommObject* object);
// Destroys the lock. 0; -11 null handle.
int QkCommProtocolNmeaDestroy(TQkCommObject** handle);
// Writes the sentences of every entry of the container to the started interfaces, under
// "NmeaSend". The result of the last entry that set one (0 for an empty container); -1 null
// object or container.
int QkCommProtocolNmeaSend(TQkCommObject* object, TQkCommMessage* message);
// Feeds every received byte to the sentence parser and delivers the decoded messages through
// QkCommProtocolHandleMsg. The first negative result of the chunk, else the last result; a
// zero byte drops only the sentence being assembled (-3).
int QkCommProtocolNmeaHandleIncoming(TQkCommObject* object, const void* bytes, u32 length);

// ---- output helpers -----------------------------------------------------------------------
// 1 when the sentence of this rate goes out now (counter counts the opportunities), else 0.
int TimeToSendNmeaMessage(u32 rate, u32* counter);
// Horizontal speed in knots from north and east velocity (m/s); 0 below 0.01, at most 10000.
double CalculateVelocity(const double* velocity);
// GSA fix mode: 1 no fix (status 2), 3 for more than three satellites, else 2.
int TypeOfSolution(u16 satellitesUsed, s32 status);
// "ddmm.mmmm,N," / "dddmm.mmmm,E," (minutes truncated to four decimals); ",," for a zero
// position of a non-valid fix. The characters written (without terminator); -8 when it does
// not fit in size.
int FormatLatitude(double degrees, char* buffer, u32 size, s32 status);
int FormatLongitude(double degrees, char* buffer, u32 size, s32 status);
// Appends "*HH\r\n" to the first length characters of the sentence buffer (scrambling the
// text after the first comma first when scramble is 1) and writes the sentence to every
// started interface. The smallest interface result (0 when none is attached); -1 null object
// or length 0; -8 a text that leaves no room for the checksum.
int CalcChecksumAndSend(TQkCommProtocolNmea* object, u32 length, u8 scramble);
// Writes the stored version sentence to every interface that can send. 0; -1 null object.
int SendVersionMessage(TQkCommProtocolNmea* object);

// ---- input steps --------------------------------------------------------------------------
// One character of the sentence state machine: 0 while a sentence is incomplete, else the
// result of handling it.
int NmeaProcessCmdChar(TQkCommProtocolNmea* object, char character);
// Runs the parser of a complete, checked sentence and delivers its message.
int NmeaMsgHandler(TQkCommProtocolNmea* object);
