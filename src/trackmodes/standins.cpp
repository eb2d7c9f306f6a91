// Stand-ins of the tracking modes (see the header).
#include "trackmodes/standins.h"


#include "common/result_codes.h"
#include "records/agps_data.h"
#include "engine/standins.h"


