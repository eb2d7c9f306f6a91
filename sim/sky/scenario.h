// Scenario of the simulated sky: a small XML file naming the broadcast ephemeris, the start
// GPS time, the receiver's position or track, the receiver clock (offset and TCXO frequency
// error), the signal levels and the switches for noise and the delay models.
//
//   <scenario>
//     <ephemeris file="../brdc0010.22n"/>            (relative to the scenario's folder)
//     <start week="2190" seconds="520200"/>
//     <receiver latitude="46.5" longitude="6.6" height="400"/>   (degrees, metres)
//     <track file="walk.txt"/>                        (instead of receiver)
//     <track file="loop.txt" repeat="on"/>            (a closed loop driven again and again:
//                                                      after its last row the track starts
//                                                      over from its first, period last - first)
//     <clock offset="0.00025" drift-ppm="0.8"/>      (s, ppm: + runs fast)
//     <signal cn0="45" noise="on" seed="7" ionosphere="on" troposphere="on"/>
//     <satellite prn="12" cn0="38"/>                  (per-satellite C/N0, dB-Hz)
//     <satellite prn="5" how-offset="6"/>             (s, multiple of 6: a HOW running off)
//     <satellite prn="7" tlm-message="4660" page25-health="63"/>
//                                    (the 14-bit TLM message of every subframe, default 0; the
//                                     6-bit health page 25 gives the satellite, default the
//                                     ephemeris health)
//     <message leap-seconds="19"/>                    (GPS-UTC of page 18, default the file's)
//     <satellite prn="7" new-iode-at="60"/>           (s from the start: subframes 1-3 from then
//                                                      on carry the PRN's next record, a new
//                                                      issue of data; the orbit stays)
//     <exclude prn="3 17"/>                           (satellites left out)
//     <profile prn="12 14" points="0:45 60:30 120:20 180:14 240:45"/>
//                                    (C/N0 over time: "seconds-from-start:dB-Hz" pairs, times
//                                     rising, linear between them, held before the first and
//                                     after the last; prn "all" for every satellite)
//     <block prn="all" from="100" to="160"/>          (no signal from ... to, s from the start)
//   </scenario>
//
// A scenario may play a recording instead of synthesising the sky:
//
//   <scenario>
//     <recording file="roof.iq8" week="2190" seconds="520199.99975"/>
//                                    (interleaved 8-bit I/Q at 1.024 Msps, zero IF, relative to
//                                     the scenario's folder; the GPS time of its first sample,
//                                     which is the scenario's start: no <start>)
//     <receiver latitude="46.5" longitude="6.6" height="400"/>   (optional: the truth, when known)
//     <clock drift-ppm="0.8"/>                        (optional: the recorder's TCXO, when known;
//                                                      no offset: the first sample is the start)
//     <ephemeris file="../brdc0010.22n"/>             (optional: for aiding from the scenario)
//   </scenario>
//
// The sky's own elements (signal, satellite, exclude, profile, block, message) do not change a
// recording.
//
// The dialect is the engine's configuration XML, read by its reader (attributes in double
// quotes, comments, no text content); a track file holds rows "seconds-from-start latitude
// longitude height" (s, degrees, degrees, m).
#pragma once
#include "common/types.h"
#include "sim/sky/sky_error.h"
#include "sim/sky/sky_time.h"

constexpr int kSkyMaxTrackPoints = 4096;
constexpr int kSkyMaxProfilePoints = 16;
constexpr int kSkyMaxBlockages = 16;
// The C/N0 of a satellite while it is blocked: no signal power at all.
constexpr double kSkyBlockedCn0 = -300.0;

struct TSkyCn0Point {
  double t;    // s from the scenario start (GPS time)
  double cn0;  // dB-Hz
};

constexpr s16 kSkyLeapFromFile = -1000;

// A satellite's level over time; no points: the constant level of the scenario.
struct TSkyCn0Profile {
  int count;
  TSkyCn0Point points[kSkyMaxProfilePoints];
};

// Satellites without signal over [from, to) s from the start.
struct TSkyBlockage {
  double from, to;
  bool prn[33];  // index prn
};

struct TSkyTrackPoint {
  double t;          // s from the scenario start (GPS time)
  double lat, lon;   // rad
  double height;     // m above the WGS-84 ellipsoid
};

struct TSkyScenario {
  char path[512];           // the scenario file, as given
  char ephemerisPath[512];  // resolved path of the RINEX 2 navigation file
  bool uploads;             // satellites switch to their later records (default); off: the start's stay
  TSkyTime start;           // true GPS time of the scenario start
  int startLine;            // line of the start element, for error texts
  bool hasTrack;            // false: a fixed position
  bool trackRepeat;         // the track starts over after its last row
  double lat, lon, height;  // fixed position (rad, rad, m)
  int trackCount;
  TSkyTrackPoint track[kSkyMaxTrackPoints];
  double clockOffset;       // s, receiver time minus GPS time at the start
  double tcxoPpm;           // ppm, TCXO frequency error (+ runs fast)
  double cn0Default;        // dB-Hz
  double cn0[33];           // index prn; negative: the default
  bool exclude[33];         // index prn
  TSkyCn0Profile profile[33];  // index prn
  int blockageCount;
  TSkyBlockage blockage[kSkyMaxBlockages];
  s32 howOffset[33];        // s, index prn: the satellite's HOW time of week runs this far off
  u16 tlmMessage[33];       // index prn: the TLM message (14 bits)
  s16 page25Health[33];     // index prn: health on page 25, -1 = the ephemeris health
  s16 leapSeconds;          // GPS-UTC on page 18, kSkyLeapFromFile = the file's
  double newIodeAt[33];     // s from the start, index prn: next record broadcast; negative none
  bool noise;
  u64 seed;
  bool ionosphere;
  bool troposphere;
  // Playback of a recording (the <recording> element).
  bool hasRecording;
  char recordingPath[512];  // resolved path of the 8-bit I/Q file
  bool positionKnown;       // a <receiver> or <track> was given (always so without a recording)
  bool tcxoKnown;           // tcxoPpm is the truth (always so without a recording)
};

// Sets the defaults: no files, start and position zero, C/N0 45 dB-Hz for all, noise,
// ionosphere and troposphere on, seed 1, clock exact.
void SkyScenarioDefaults(TSkyScenario* s);

// Parses scenario text (length bytes, need not be terminated); name is used in error texts and
// as the base of relative file names. Reads the track file when one is named.
// Result 0; -35 (EQkInvalidData) for a malformed file, an unknown element or attribute, or a
// value out of range (C/N0 outside 0..60 dB-Hz, a PRN outside 1..32, ...); -31 for a missing
// track file. The error names the file and line.
int SkyScenarioParse(const char* text, u32 length, const char* name, TSkyScenario* out,
                     TSkyError* error);

// Reads the scenario file at path: as SkyScenarioParse, -31 when it cannot be opened.
int SkyScenarioRead(const char* path, TSkyScenario* out, TSkyError* error);

// C/N0 (dB-Hz) of satellite prn at t seconds from the start: kSkyBlockedCn0 inside a
// blockage, else its profile, else its constant level (the per-satellite one or the default).
double SkyScenarioCn0At(const TSkyScenario* s, int prn, double t);

// Receiver position at t seconds from the start: fixed, or linear in latitude, longitude and
// height between track rows (held before the first row, and after the last unless the track
// repeats: then t runs on from the first row modulo the track's span). vel gets the ECEF
// velocity (m/s) of the segment.
void SkyScenarioPosition(const TSkyScenario* s, double t, double* lat, double* lon,
                         double* height, double ecef[3], double vel[3]);
