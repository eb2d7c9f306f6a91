// Sub-tables of the engine property tree shared between the modules that build it.
#pragma once
#include "common/props/property.h"

// Lets one module hang a table built in another as a branch of its own. Sources defining these
// arrays need this header first: without a prior extern, a C++ const array is private to its
// source file. The bounds are unknown here, so sizeof cannot give a row count.
extern const TQkPropertyRow gSorvaneConfigLog[];
extern const TQkPropertyRow gSorvaneConfigHardware[];
extern const TQkPropertyRow gSorvaneConfigNav[];
extern const TQkPropertyRow gSorvaneConfigInitialPosition[];
extern const TQkPropertyRow gSorvaneConfigInitialTime[];
extern const TQkPropertyRow gSorvaneConfigDebug[];
extern const TQkPropertyRow gSorvaneConfigSpThresholds[];
extern const TQkPropertyRow gSorvaneConfigUnifiedHotStart[];
extern const TQkPropertyRow gSorvaneConfigColdStart[];
extern const TQkPropertyRow gSorvaneConfigTracking[];
extern const TQkPropertyRow gSorvaneConfigHotStart[];
extern const TQkPropertyRow gSorvaneConfigFmThread[];
extern const TQkPropertyRow gSorvaneConfigDpm[];
extern const TQkPropertyRow gSorvaneConfigAutomatic[];
extern const TQkPropertyRow gSorvaneConfigAiding[];
extern const TQkPropertyRow gSorvaneConfigThreshold[];
extern const TQkPropertyRow gSorvaneConfigOutputScheduler[];
extern const TQkPropertyRow gPropertiesSoftwareTable[];
// Shared by the three BASE-PRIORITY rows, which allow values 0 to 8.
extern const char* const kQkPriorityNames[];
