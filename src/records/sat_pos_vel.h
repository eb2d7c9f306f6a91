// The predicted state of one satellite at a GPS time, as the satellite model writes it and the
// navigation keeps it (arrays of 33 indexed by satellite number).
#pragma once
#include "common/time.h"
#include "records/geodesy_records.h"

struct TQkSatPosVel {
  TQkAgpsTime time;           // requested time; the predictions rewrite it (see the orbit code)
  TQkAgpsTime fullSolutionTime;
  TQkAgpsTime referenceTime;  // time the position belongs to; start of the next extrapolation
  TQkEcef position;           // m
  TQkEcef velocity;           // m/s
  TQkEcef acceleration;       // m/s^2, from successive full solutions
  TQkEcef previousPosition;
  TQkEcef previousVelocity;
  TQkEcef savedVelocity;      // velocity of the last full solution
  double elevation;           // rad
  double extrapolationStep;   // s
  double previousStep;        // s
  double clockCorrection;     // s: a_f0 + a_f1 dt + a_f2 dt^2 + relativistic term - T_GD
  double relativisticTerm;    // s
  double travelTime;          // s
  u8 usable;                  // 1 when the ephemeris health byte is 0 or 3
  u8 satellite;
};
static_assert(sizeof(TQkSatPosVel) == 240);
