// Atmospheric delay records kept per satellite: the troposphere model prepared from a relative
// humidity and the caches of delays and look angles.
#pragma once
#include "common/time.h"

struct TQkTropoModel {
  double dryRefractivity;  // N_d at the surface
  double wetRefractivity;  // N_w at the surface
  double dryHeight;        // h_d, km
  double wetHeight;        // h_w, km
};

// One satellite's cached delays; time 0 = empty.
struct TQkDelayCacheEntry {
  float ionosphere;   // m
  float troposphere;  // m
  double time;        // seconds of week of the computation
};

// One satellite's cached look angles; week 0 = empty.
struct TQkLookAngleEntry {
  float azimuth;    // rad
  float elevation;  // rad
  TQkAgpsTime time;
};
