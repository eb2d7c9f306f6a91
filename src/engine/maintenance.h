// The maintenance thread "MANT" and the aiding requests it sends (declarations used by other
// modules).
#pragma once

struct TQkAgpsData;

// Sends one TIME request to the aiding source.
int QkAgpsRequestTime(TQkAgpsData* data);
