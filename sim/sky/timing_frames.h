// Per-satellite timing frames as a receiver's time recovery measures them: at a chosen static
// receiver position, true GPS time and receiver clock bias and drift, each satellite's true
// travel time (light-time iteration with the Earth's rotation in transit, IS-GPS-200
// 20.3.3.4.3 orbits and 20.3.3.3.3.1 satellite clock, no atmosphere) gives the pseudo travel time
// t_rx(receiver clock) - t_sv(satellite clock), split into the 600-ms window's bit count, the time
// within the 20-ms bit and the code phase (delay of the code epoch, chips), with the carrier
// Doppler the receiver sees. The fix tests' independent truth: sim's own orbit code only.
// The receiver counts the bits of a window from 1: the bit in which the window's first bit
// edge (a word boundary, IS-GPS-200 20.3.2) is being received is bit 1. Its HOW, which begins
// 600 ms after the start of its subframe, arrives 640 ms + travel into a strip that starts
// 40 ms before the 6-s mark, at bit index bitCount + 31; so 20 x bitCount + timeInBitMs is the
// travel modulo 600 ms plus one bit.
#pragma once
#include "sim/sky/nav_message.h"
#include "sim/sky/sky_time.h"

struct TSkyTimingFrame {
  int prn;
  TSkyTime frameTime;  // receiver clock reading at the measurement: GPS time + clock bias
  double travel;       // s, receiver clock at reception - satellite clock at transmission
  double totalMs;      // travel modulo 600 ms, ms
  int bitCount;        // the bit being received, counted from 1: whole bits of totalMs + 1
  double timeInBitMs;  // ms into that bit: totalMs - 20 x (bitCount - 1)
  double countedMs;    // 20 x bitCount + timeInBitMs = totalMs + 20: the receiver's count
  double codePhase;    // chips, 0 <= codePhase < 1023: fraction of a millisecond of travel
  double doppler;      // Hz, carrier at baseband: -L1 x d(travel)/dt
  double range;        // m, geometric, in the Earth-fixed frame of reception
  double rangeRate;    // m/s, geometric
  double elevation;    // rad
  double satPos[3];    // m, ECEF of the reception instant
  double satVel[3];    // m/s, ECEF (rotating frame)
  double satClock;     // s, satellite clock minus GPS time at transmission
};

struct TSkyReceiverClock {
  double bias;   // s, receiver clock minus GPS time at the instant asked for
  double drift;  // s/s
};

// A static receiver: WGS-84 geodetic latitude and longitude (rad) and ellipsoidal height (m).
struct TSkyReceiverSite {
  double lat, lon, height;
};

// Frames of every satellite of nav with an ephemeris and an elevation of at least
// elevationMask (rad) seen from site at true GPS time gps, highest first, at most max.
// Result: the number written, or -1 for bad arguments.
int SkyTimingFrames(const TSkyNavData* nav, const TSkyReceiverSite& site, const TSkyTime& gps,
                    const TSkyReceiverClock& clock, double elevationMask, TSkyTimingFrame* out,
                    int max);

// The frame of one satellite (any elevation). 0, or -6 when its orbit cannot be computed or it
// has no ephemeris.
int SkyTimingFrameOf(const TSkyNavData* nav, int prn, const TSkyReceiverSite& site,
                     const TSkyTime& gps, const TSkyReceiverClock& clock, TSkyTimingFrame* out);
