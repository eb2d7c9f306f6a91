// The navigation result of one snap (240 bytes): the payload of NAV-RESULT, so its offsets are
// fixed. The fields past the shared ones are filled by the tracking navigation and the
// snapshot fixes.
#pragma once
#include <cstddef>
#include "common/time.h"
#include "common/types.h"

inline constexpr int kQkNavResultSvids = 29;

struct TQkNavResult {
  s32 status;        // 0 fix; 2 no fix; 5 lower quality; 7..11 regression and reset states
  TQkAgpsTime time;  // fix time
  double latitude;   // rad
  double longitude;  // rad
  double height;     // m
  double ecef[3];    // m
  double velocity[3];  // local frame: north, east, up (m/s)
  double heading;      // degrees 0..360
  double clockBias;    // m (the coarse-time report puts the time correction in s here)
  double clockDrift;   // m/s
  double errorEstimate;        // m
  double secondUncertainty;    // m
  u16 satellitesUsed;
  u8 flags;  // 1 predicted, 2 not predictable, 4 velocity regression, 8 position regression, 0x10 low speed
  u8 svids[kQkNavResultSvids];
  double pdop;
  double hdop;
  double vdop;
  double quality;        // above 3 asks for altitude aiding
  double pdopSecond;
  double vdopCurrent;
  double meanSquareResidual;
  double ellipseSemiMajor;  // m
  float error3d;            // m
  float horizontalError;    // m
  float verticalError;      // m
  // GPS minus UTC (s) known when the fix was made, valid when utcKnown is 1: its sentences'
  // UTC does not depend on when they are written.
  s8 gpsMinusUtc;
  u8 utcKnown;
  u8 reserved[2];
};
static_assert(sizeof(TQkNavResult) == 240);
static_assert(offsetof(TQkNavResult, time) == 4);
static_assert(offsetof(TQkNavResult, latitude) == 16);
static_assert(offsetof(TQkNavResult, ecef) == 40);
static_assert(offsetof(TQkNavResult, velocity) == 64);
static_assert(offsetof(TQkNavResult, clockBias) == 96);
static_assert(offsetof(TQkNavResult, clockDrift) == 104);
static_assert(offsetof(TQkNavResult, satellitesUsed) == 128);
static_assert(offsetof(TQkNavResult, flags) == 130);
static_assert(offsetof(TQkNavResult, svids) == 131);
static_assert(offsetof(TQkNavResult, pdop) == 160);
static_assert(offsetof(TQkNavResult, hdop) == 168);
static_assert(offsetof(TQkNavResult, vdop) == 176);
static_assert(offsetof(TQkNavResult, quality) == 184);
static_assert(offsetof(TQkNavResult, gpsMinusUtc) == 236);
