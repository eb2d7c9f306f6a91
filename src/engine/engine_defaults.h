// The engine's compiled defaults written into the engine context, and the registration of the
// aiding data types with the aiding data manager.
#pragma once
#include "records/agps_data.h"
#include "records/sp_thresholds.h"

struct TQkAgpsAdm;

// Writes every default of the record (the regression thresholds become 0). -1 for null.
int QkDefaultsThresholds(TQkSpThresholds* thresholds);
// Writes the compiled defaults into the configuration members of the context, the thresholds
// record included (the record is zero-filled before). -1 for a null record.
int QkAgpsDefaultsConfig(TQkAgpsData* data);
// Registers the aiding data types with the aiding data manager (names, sizes, the stores'
// callbacks, periods, request ids) and sets the allowed types, so that the CONFIG/AIDING
// period rows read the engine's defaults. The refresh callbacks join with the maintenance
// thread. The first failing registration's code, -1 for a null manager.
int QkAgpsAdmRegisterDataTypes(TQkAgpsAdm* adm);
