// Stand-ins of the tracking modes (see the header).
#include "trackmodes/standins.h"


#include "common/result_codes.h"
#include "records/agps_data.h"
#include "engine/standins.h"

int HandlerAlmanacSubFrame(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }
int HandleNcfixProcess(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }
int HandleTlmProcess(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }

