// The simulated sky: GPS L1 C/A signal as a receiver's front end delivers it at complex
// baseband, 1024 samples per millisecond of receiver time, for a scenario (sim/sky/scenario.h).
// Owns TSky (the scenario, its navigation data and one channel per satellite) and the truth
// record of any instant. Standards: IS-GPS-200 Rev. N (signal, orbits, message), WGS-84.
//
// Time: receiver time r counts seconds of the receiver's clock from the scenario start; sample
// k is taken at r = k / 1.024 MHz. The receiver clock reads GPS time plus a bias
// b(g) = offset + drift * g, g being GPS seconds from the start, so r = g + b(g); the TCXO
// error also shifts the local oscillator, so every carrier moves by -1575.42 Hz per ppm.
#pragma once
#include "common/types.h"
#include "sim/sky/nav_message.h"
#include "sim/sky/rinex_nav.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky_error.h"
#include "sim/sky/sky_time.h"

// What the signal of one satellite is at one instant of receiver time.
struct TSkySatTruth {
  int prn;
  bool visible;        // above the horizon (elevation mask 0 degrees)
  double codePhase;    // chips, 0 <= codePhase < 1023: the chip arriving at this instant
  double codeRate;     // chips per second of receiver time (1.023e6 plus code Doppler)
  double doppler;      // Hz: carrier frequency at baseband per receiver second
  double carrierPhase; // cycles, fraction 0..1 of the baseband carrier at this instant
  double cn0;          // dB-Hz
  double tow;          // s: satellite time of week of the code arriving at this instant
  double bitPhase;     // s into the current 20 ms data bit (satellite time)
  int bit;             // value 0/1 of the data bit arriving
  double elevation;    // rad
  double azimuth;      // rad, from north through east
  double range;        // m, geometric, with the Earth's rotation during transit
  double pseudorange;  // m, c * (receiver time - satellite time of transmission)
  double ionoDelay;    // m, code delay (the carrier is advanced by the same)
  double tropoDelay;   // m
  int health;          // the 6-bit SV health its subframe 1 broadcasts now (0 healthy)
};

struct TSkyTruth {
  double receiverTime;  // s, r
  TSkyTime gpsTime;     // true GPS time of the instant
  double lat, lon, height;  // rad, rad, m
  double pos[3];        // m, ECEF
  double vel[3];        // m/s, ECEF
  double clockBias;     // s, receiver clock minus GPS time
  double clockDrift;    // s/s
  int count;            // satellites in sat (every PRN with an ephemeris, not left out)
  TSkySatTruth sat[32];
};

struct TSky;  // opaque: the scenario, the navigation file and the channels

// Builds a sky for scenario s: reads its ephemeris file, picks for every PRN the record valid
// at the start and the records it broadcasts after (each from its cut-over on, for the signal
// and the message alike; none with uploads="off"), builds the navigation data. *out gets the sky (free with SkyDestroy).
// Result 0; -31 for a missing file, -35 for a malformed one, -16 (EQkTimeNotValid) when no
// satellite has an ephemeris valid at the start, -5 without memory; error names file and line.
int SkyCreate(const TSkyScenario* s, TSky** out, TSkyError* error);

// SkyScenarioRead and SkyCreate in one.
int SkyOpen(const char* scenarioPath, TSky** out, TSkyError* error);

// Frees the sky; null is allowed. *sky becomes null.
void SkyDestroy(TSky** sky);

const TSkyScenario* SkyScenarioOf(const TSky* sky);
const TSkyNavData* SkyNavDataOf(const TSky* sky);

// Writes count complex samples, interleaved I, Q as float (2 * count values), from sample
// firstSample of receiver time on: every visible satellite plus unit-power complex white
// Gaussian noise when the scenario has noise on. No allocation. The same sky and arguments
// give the same values whatever was rendered before. Result: count, or -1 for bad arguments.
int SkyRender(TSky* sky, s64 firstSample, u32 count, float* iq);

// Truth at receiver time r (s): the geometry of the 10-ms anchors around r (cached per
// satellite), interpolated as for the rendered signal; the same values whatever was asked
// before. Result 0, -1 for bad arguments.
int SkyTruthAt(TSky* sky, double receiverTime, TSkyTruth* out);

// Converts receiver time to GPS seconds from the start and back (see the header comment).
double SkyGpsFromReceiver(const TSky* sky, double receiverTime);
