// The coarse-time chain of an aided cold start on one raw snap: the snap's samples from any
// sample source (the simulated sky or a recorded file), acquisition aiding predicted from a
// reference position and an assumed time, the plain NCFIX search, the measurement
// preparation, and the coarse-time fix.
#pragma once
#include <functional>
#include <vector>

#include "common/time.h"
#include "records/sat_measurement.h"
#include "records/aiding_records.h"
#include "position/geodesy.h"
#include "records/nav_result.h"
#include "sim/sky/sky_source.h"

struct TQkPredictedSatInfo;

namespace coarsechain {

struct Input {
  TQkPredictedSatInfo* info = nullptr;  // satellites' orbits and clocks
  TQkEcef reference{};                  // the position hypothesis
  TQkAgpsTime assumedTime{};            // the coarse time of the snap start
  double clockDrift = 0.0;              // m/s, the oscillator's known offset
  TQkIonosphereParams ionosphere{};
  int ms = 256;
  int bits = 2;
  // The snapshot fix at the assumed time (a fine time) in place of the coarse-time fix.
  bool snapshot = false;
  // When set, sees (and may change) each search result before the measurement preparation.
  std::function<void(TQkSatMeasurement&)> measured;
};

struct Satellite {
  int svid;
  float codePhase;  // chips, as the search reports it
  float doppler;    // Hz
  float snr;        // dB
};

struct Result {
  int aiding = 0;       // CalcAidingTracking's result
  int acquisition = 0;  // NCFIX_Mngr's result
  int fix = 0;          // FindCoarseTimeFFix's (or SolveFirstFix's) result
  std::vector<Satellite> found;
  TQkEcef position{};
  double timeCorrection = 0.0;  // s, to add to the assumed time
  double heading = 0.0;
  bool velocityAccepted = false;
  TQkNavResult nav{};  // the navigation result the fix wrote
};

// Runs the chain on the first in.ms milliseconds of source. 0 when every step ran (the steps'
// results are in *out), negative when the samples could not be had or packed.
int Run(TSkySource* source, const Input& in, Result* out);

}  // namespace coarsechain
