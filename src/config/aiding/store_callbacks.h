// The stores' callbacks in the form the aiding data manager registers them: each store's
// GetTime, Set, Clear, IsRequired and IsExpired taking the data buffer as void*.
#pragma once
#include "config/aiding/adm.h"

struct TQkAdmStoreCallbacks {
  TQkAdmGetTimeFn getTime;
  TQkAdmSetFn set;
  TQkAdmClearFn clear;
  TQkAdmIsRequiredFn isRequired;
  TQkAdmIsExpiredFn isExpired;
};

// Ephemeris (types 2 and 14), almanac (1 and 12), ionosphere (3), bits (10), TLM (11).
extern const TQkAdmStoreCallbacks gQkEphemerisAdmCallbacks;
extern const TQkAdmStoreCallbacks gQkAlmanacAdmCallbacks;
extern const TQkAdmStoreCallbacks gQkIonosphereAdmCallbacks;
extern const TQkAdmStoreCallbacks gQkBitsAdmCallbacks;
extern const TQkAdmStoreCallbacks gQkTlmAdmCallbacks;
