/*
 * Gives callers the tracking record's byte size without its layout.
 */
#include "tracknav/tracking.h"

u32 QkTrackingSizeOf() { return sizeof(TQkTracking); }
