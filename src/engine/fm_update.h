// What the flow-manager thread applies between mode passes of what the message handlers
// stored: reference location, almanac, ephemeris, TLM, long-term and self-assisted
// ephemeris, and the pending configuration; and the queries the SUPL glue asks.
#pragma once
#include "common/types.h"

struct TQkAgpsData;

// Takes the data-updated mask and applies each marked kind, then the pending configuration
// when the configuration-changed byte is set. The last result (0 when nothing failed).
int FmUpdateData(TQkAgpsData* data);
// Adopts the pending or configured position as the reference location (ECEF in whole
// metres) and recreates the tracking navigation. 0; -3 when there is no usable position (the
// previous reference stays); -1 for null.
int FmUpdateDataRefLocation(TQkAgpsData* data);
// Copies the stored almanac into the engine's working almanac (once initialised) and reports
// it. 0; -1 for null.
int FmUpdateDataAlmanac(TQkAgpsData* data);
// Switches the collection of self-assisted ephemeris when its setting changed. 0 or the
// store's error.
int FmUpdateDataSAEphemeris(TQkAgpsData* data);

// 1 while standby is requested and the receiver idles, else 0.
int QkAgpsIsIdleOnAndModeStandby(TQkAgpsData* data);
// 1 when a tracking mode runs or ephemeris is wanted and some aided satellite lacks valid
// ephemeris, else 0.
int QkAgpsIsEphemerisRequested(TQkAgpsData* data);
// Sets bit s - 1 of *invalidMask for each satellite s of the snap's aiding list whose
// ephemeris is expired, missing or unhealthy (each logged). The aiding data manager's
// result; -1 for null arguments.
int CheckValidEphemeris(TQkAgpsData* data, u32* invalidMask);
// With self-assisted ephemeris available: requests a save of the ephemeris and wakes the
// maintenance thread. 0; -1 for null.
int SendBroadCastEphemeris(TQkAgpsData* data);
